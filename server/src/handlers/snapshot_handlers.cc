/*
 * Tags, finds, lists and compares the versions kept by a manifest store. A tag is recorded in the
 * version's manifest file, in the index's lookup from key and value to version, and in the
 * snapshot's own tag list; tagging updates all of them, finding reads the lookup, and listing
 * reads the snapshots. Comparing loads two manifests and matches their segments by id. The reading
 * handlers take the optional manifest mutex through lock_of.
 */
#include "handlers/snapshot_handlers.h"

#include <set>

#include <fmt/format.h>

#include "handlers/replies.h"

namespace quor::handlers {

namespace {

// Holds the manifest mutex when one is given.
std::unique_lock<std::mutex> lock_of(const ManifestAccess& access) {
  // A default-constructed lock owns no mutex and does nothing when destroyed, so callers can hold
  // the result either way.
  return access.mutex ? std::unique_lock<std::mutex>(*access.mutex) : std::unique_lock<std::mutex>();
}

protocol::WireSnapshotInfo wire_info(const storage::SnapshotInfo& info) {
  // The values are positional and must follow the field order of WireSnapshotInfo.
  return protocol::WireSnapshotInfo{info.version, info.created_at, info.tags, info.stats.total_nodes,
                                    info.stats.total_edges};
}

// How many segments of `of` have an id missing from `in`.
uint64_t missing_from(const storage::SegmentList& of, const storage::SegmentList& in) {
  std::set<uint64_t> ids;
  for (const storage::SegmentDescriptor& d : *in) ids.insert(d.segment_id);
  uint64_t count = 0;
  // With ids 1, 2, 3 in `of` and 2, 3, 4 in `in`, only 1 is missing and the count is 1. Nothing
  // but the id is compared.
  for (const storage::SegmentDescriptor& d : *of) count += ids.count(d.segment_id) ? 0 : 1;
  return count;
}

}  // namespace

Response v2_required_reply(std::string_view command) {
  return protocol::CodedError{fmt::format("{} requires v2 engine", command), "V2_REQUIRED"};
}

Response handle_tag_snapshot(storage::ManifestStore& manifests, const Request::TagSnapshot& req) {
  // Without a root directory there is no manifest file to rewrite.
  if (!manifests.root) return error_reply(GraphError::invalid_format("Cannot tag ephemeral snapshot"));
  auto loaded = manifests.load_manifest(req.version);
  if (!loaded.ok()) return error_reply(loaded.error());
  storage::Manifest manifest = std::move(loaded).value();
  // A key already present takes the new value; the manifest's other tags stay.
  for (const auto& [key, value] : req.tags) manifest.tags[key] = value;
  const bool skip_sync = manifests.skip_sync;
  // The manifest file is written before memory is touched, so a failure here leaves the index and
  // the current manifest as they were.
  GraphStatus written = storage::ManifestStore::write_manifest(
      storage::ManifestStore::manifest_path(*manifests.root, req.version), manifest, skip_sync);
  if (!written.ok()) return error_reply(written.error());
  storage::ManifestIndex& index = manifests.manifest_index;
  for (const auto& [key, value] : req.tags) {
    // A key and value pair leads to one version: if it pointed to version 3 and version 7 is now
    // tagged with it, a lookup answers 7.
    index.tag_index[key][value] = req.version;
    for (storage::SnapshotInfo& info : index.snapshots) {
      if (info.version == req.version) info.tags[key] = value;
    }
  }
  const bool is_current = manifests.manifest.version == req.version;
  // The store holds its current manifest separately from the loaded copy, so without this it would
  // lack the new tags.
  if (is_current) manifests.manifest = manifest;
  written = storage::ManifestStore::write_index(*manifests.root / "manifest_index.json", index, skip_sync);
  if (!written.ok()) return error_reply(written.error());
  return protocol::Ok{};
}

Response handle_find_snapshot(ManifestAccess access, const Request::FindSnapshot& req) {
  const auto guard = lock_of(access);
  const storage::TagIndex& tags = access.store->manifest_index.tag_index;
  protocol::SnapshotVersion reply;
  // An unknown key or value leaves the version at its default; finding nothing is not an error.
  if (auto key = tags.find(req.tag_key); key != tags.end()) {
    if (auto value = key->second.find(req.tag_value); value != key->second.end()) reply.version = value->second;
  }
  return reply;
}

Response handle_list_snapshots(ManifestAccess access, const Request::ListSnapshots& req) {
  std::vector<storage::SnapshotInfo> copied;
  {
    // The mutex is held only while matching entries are copied; conversion to wire form happens
    // after its release.
    const auto guard = lock_of(access);
    for (const storage::SnapshotInfo& info : access.store->manifest_index.snapshots) {
      // The filter is a tag key: a snapshot passes if it has that key, whatever the value.
      if (!req.filter_tag || info.tags.count(*req.filter_tag)) copied.push_back(info);
    }
  }
  protocol::SnapshotList reply;
  reply.snapshots.reserve(copied.size());
  for (const storage::SnapshotInfo& info : copied) reply.snapshots.push_back(wire_info(info));
  return reply;
}

Response handle_diff_snapshots(ManifestAccess access, const Request::DiffSnapshots& req) {
  const auto guard = lock_of(access);
  auto from = access.store->load_manifest(req.from_version);
  if (!from.ok()) return error_reply(from.error());
  auto to = access.store->load_manifest(req.to_version);
  if (!to.ok()) return error_reply(to.error());
  const storage::Manifest& a = from.value();
  const storage::Manifest& b = to.value();
  protocol::SnapshotDiff diff;
  diff.from_version = a.version;
  diff.to_version = b.version;
  // Added and removed use the same helper with its arguments swapped. Going from segments 1, 2 to
  // 2, 3, segment 3 is added and segment 1 removed, one each.
  diff.added_node_segments = missing_from(b.node_segments, a.node_segments);
  diff.removed_node_segments = missing_from(a.node_segments, b.node_segments);
  diff.added_edge_segments = missing_from(b.edge_segments, a.edge_segments);
  diff.removed_edge_segments = missing_from(a.edge_segments, b.edge_segments);
  diff.stats_from = protocol::SnapshotTotals{a.stats.total_nodes, a.stats.total_edges};
  diff.stats_to = protocol::SnapshotTotals{b.stats.total_nodes, b.stats.total_edges};
  return protocol::SnapshotDiffReply{diff};
}

}  // namespace quor::handlers
