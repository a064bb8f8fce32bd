#include "storage_v2/manifest/manifest_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "storage_v2/manifest/manifest_files.h"

namespace quor::storage {

namespace fs = std::filesystem;

namespace {

Manifest first_manifest() {
  Manifest m;
  m.version = 1;
  m.created_at = unix_seconds_now();
  return m;
}

GraphError version_error(uint64_t version, uint64_t current) {
  return GraphError::invalid_format(fmt::format("Cannot commit version {} (current: {})", version, current));
}

}  // namespace

ManifestStore::ManifestStore() { publish(); }

ManifestStore::ManifestStore(ManifestStore&& other) noexcept
    : manifest(std::move(other.manifest)),
      manifest_index(std::move(other.manifest_index)),
      root(std::move(other.root)),
      tombstones(std::move(other.tombstones)),
      pins(std::move(other.pins)),
      next_segment_id(other.next_segment_id.load()),
      checkpoint_interval(other.checkpoint_interval),
      skip_sync(other.skip_sync.load()),
      published_(other.published()),
      departed_(std::move(other.departed_)),
      remembered_from_(other.remembered_from_) {}

ManifestStore& ManifestStore::operator=(ManifestStore&& other) noexcept {
  manifest = std::move(other.manifest);
  manifest_index = std::move(other.manifest_index);
  root = std::move(other.root);
  tombstones = std::move(other.tombstones);
  pins = std::move(other.pins);
  next_segment_id.store(other.next_segment_id.load());
  checkpoint_interval = other.checkpoint_interval;
  skip_sync.store(other.skip_sync.load());
  departed_ = std::move(other.departed_);
  remembered_from_ = other.remembered_from_;
  std::shared_ptr<const Published> moved = other.published();
  std::shared_ptr<const Published> replaced;  // released after the lock
  std::lock_guard lock(published_mu_);
  replaced = std::exchange(published_, std::move(moved));
  return *this;
}

GraphResult<ManifestStore> ManifestStore::create(const fs::path& root) {
  std::error_code ec;
  const bool exists = fs::exists(root / kCurrentFile, ec);
  if (ec) return common::fail(GraphError::io_errno(ec.value(), "stat " + (root / kCurrentFile).string()));
  if (exists) return common::fail(GraphError::invalid_format("Database already exists at path"));
  for (std::string_view dir : {kManifestsDir, kSegmentsDir, kGcDir}) {
    fs::create_directories(root / dir, ec);
    if (ec) return common::fail(GraphError::io_errno(ec.value(), "create directory " + (root / dir).string()));
  }
  ManifestStore store;
  store.manifest = first_manifest();
  store.manifest_index.record(store.manifest);
  store.root = root;
  TRY(write_manifest(manifest_path(root, 1), store.manifest, false));
  TRY(fsync_directory(root / kManifestsDir));
  TRY(write_index(root / kIndexFile, store.manifest_index, false));
  TRY(write_current(root, 1, false));
  store.remembered_from_ = 1;
  store.publish();
  return store;
}

ManifestStore ManifestStore::new_in_memory() {
  ManifestStore store;
  store.manifest = first_manifest();
  store.manifest_index.record(store.manifest);
  store.publish();
  return store;
}

GraphResult<ManifestStore> ManifestStore::from_state(const fs::path& root, Manifest manifest,
                                                     ManifestIndex index) {
  TRY_ASSIGN(const uint64_t next_id, seed_next_segment_id(root, manifest, index));
  ManifestStore store;
  store.manifest = std::move(manifest);
  store.manifest_index = std::move(index);
  store.root = root;
  store.next_segment_id.store(next_id);
  store.remembered_from_ = store.manifest.version;
  store.refresh_tombstones();
  return store;
}

void ManifestStore::refresh_tombstones() {
  tombstones = TombstoneView::from_manifest(manifest);
  publish();
}

void ManifestStore::publish() {
  auto state = std::make_shared<Published>();
  state->version = manifest.version;
  state->node_segments = manifest.node_segments;
  state->edge_segments = manifest.edge_segments;
  state->l1_node_segments = manifest.l1_node_segments;
  state->l1_edge_segments = manifest.l1_edge_segments;
  state->tombstones = tombstones ? tombstones : TombstoneView::empty();
  state->pins = pins;
  std::shared_ptr<const Published> replaced;  // released after the lock
  std::lock_guard lock(published_mu_);
  replaced = std::exchange(published_, std::move(state));
}

bool ManifestStore::is_checkpoint(uint64_t version) const {
  return version == 1 || (checkpoint_interval != 0 && version % checkpoint_interval == 0);
}

void ManifestStore::remember_departures(const Manifest& next) {
  if (!root || remembered_from_ == 0) return;
  const SegmentList* const before[] = {&manifest.node_segments, &manifest.edge_segments, &manifest.l1_node_segments,
                                       &manifest.l1_edge_segments};
  const SegmentList* const after[] = {&next.node_segments, &next.edge_segments, &next.l1_node_segments,
                                      &next.l1_edge_segments};
  // Lists are shared between versions until changed: only a replaced list
  // can have lost a segment.
  std::unordered_set<uint64_t> left;
  for (size_t i = 0; i < std::size(before); ++i) {
    if (*before[i] == *after[i]) continue;
    for (const SegmentDescriptor& d : **before[i]) left.insert(d.segment_id);
  }
  if (left.empty()) return;
  for (const SegmentList* list : after) {
    for (const SegmentDescriptor& d : **list) left.erase(d.segment_id);
  }
  // In id order, so that the list is the same whatever the set's order.
  std::vector<uint64_t> ids(left.begin(), left.end());
  std::sort(ids.begin(), ids.end());
  for (const uint64_t id : ids) departed_.push_back(Departed{id, manifest.version});
}

void ManifestStore::forget_departures_below(uint64_t oldest) {
  if (remembered_from_ == 0 || oldest <= remembered_from_) return;
  const auto first_kept = std::partition_point(departed_.begin(), departed_.end(),
                                               [oldest](const Departed& d) { return d.last_version < oldest; });
  departed_.erase(departed_.begin(), first_kept);
  remembered_from_ = oldest;
}

void ManifestStore::adopt(Manifest next, ManifestIndex next_index, bool publish_now) {
  remember_departures(next);
  manifest = std::move(next);
  manifest_index = std::move(next_index);
  tombstones = TombstoneView::from_manifest(manifest);
  if (publish_now) publish();
}

// Writes the version's manifest or edit file, the index and "current.json"
// under their temporary names at once (each synced unless skip_sync: the
// waits overlap), then renames them in the order that keeps every state a
// crash can leave readable: the version's file, the sync of its directory
// entry, the index and, as the commit point, "current.json". An edit file is
// written under its own name instead (InPlaceFile), with the sync of its
// directory beside its write: nothing reads an edit above the version that
// "current.json" names, and a stale one is removed before its version is
// written again. `beside`, when given, runs with the writes, and the renames
// wait for it: what the version names must be durable before it is. While
// "current.json" still names the previous version, a failure removes the new
// version's file and the temporaries again, so that no file of a version
// that was never committed lingers (a reopen that rebuilds the index would
// list it).
GraphStatus ManifestStore::publish_version(const std::filesystem::path& version_file,
                                           const std::function<std::string()>& version_text, bool in_place,
                                           const ManifestIndex& next_index, uint64_t version,
                                           const std::function<GraphStatus()>& beside) const {
  std::optional<StagedFile> staged_version, staged_index, staged_current;
  std::optional<InPlaceFile> direct;
  std::vector<std::function<GraphStatus()>> jobs;
  jobs.emplace_back([&]() -> GraphStatus {
    if (direct) return direct->write(version_text(), skip_sync);
    TRY_ASSIGN(staged_version, stage_file(version_file, version_text(), skip_sync));
    return {};
  });
  jobs.emplace_back([&]() -> GraphStatus {
    TRY_ASSIGN(staged_index, stage_record_file(*root / kIndexFile, next_index, skip_sync, ReplaceBy::Exchange));
    return {};
  });
  jobs.emplace_back([&]() -> GraphStatus {
    TRY_ASSIGN(staged_current,
               stage_record_file(*root / kCurrentFile, CurrentPointer{version}, skip_sync, ReplaceBy::Exchange));
    return {};
  });
  if (in_place && !skip_sync) jobs.emplace_back([&] { return fsync_directory(*root / kManifestsDir); });
  if (beside) jobs.emplace_back(beside);
  GraphStatus written = [&]() -> GraphStatus {
    if (in_place) {
      TRY_ASSIGN(InPlaceFile opened, InPlaceFile::open(version_file));
      direct.emplace(std::move(opened));
    }
    TRY(run_concurrently(jobs));
    if (!in_place) {
      TRY(install_file(*staged_version));
      if (!skip_sync) TRY(fsync_directory(*root / kManifestsDir));
    }
    TRY(install_file(*staged_index));
    return install_file(*staged_current);
  }();
  if (!written.ok()) {
    std::error_code ignored;
    fs::remove(version_file, ignored);
    for (const auto* staged : {&staged_version, &staged_index, &staged_current}) {
      if (*staged) fs::remove((*staged)->temporary, ignored);
    }
  }
  return written;
}

// Runs once "current.json" names the version and the store has adopted it:
// the directory sync makes the pointer durable (its failure is returned
// although the version is committed, in memory and on disk alike), then
// every tenth version prunes. `adopted` runs on the calling thread while the
// sync waits for the disk on another.
GraphStatus ManifestStore::after_commit(uint64_t version, const std::function<void()>& adopted) {
  if (skip_sync) {
    if (adopted) adopted();
  } else if (adopted) {
    const std::shared_ptr<StartedJob> pointer_sync = StartedJob::start_or_run_on_wait([dir = *root] { return fsync_directory(dir); });
    adopted();
    TRY(pointer_sync->wait());
  } else {
    TRY(fsync_directory(*root));
  }
  if (version % 10 == 0) return prune_versions();
  return {};
}

GraphStatus ManifestStore::commit_manifest(Manifest m) {
  if (!root) {
    manifest_index.record(m);
    manifest = std::move(m);
    refresh_tombstones();
    return {};
  }
  const uint64_t v = m.version;
  if (v != manifest.version + 1) return common::fail(version_error(v, manifest.version));
  TRY(remove_stale_version_files(v));
  const fs::path file = manifest_path(*root, v);
  ManifestIndex next_index = manifest_index;
  next_index.record(m);
  TRY(publish_version(file, [&] { return record_text(m); }, /*in_place=*/false, next_index, v));
  adopt(std::move(m), std::move(next_index));
  return after_commit(v);
}

GraphStatus ManifestStore::commit_edit(ManifestEdit edit, const std::vector<u128>& all_tombstoned_node_ids,
                                       const std::vector<EdgeKey>& all_tombstoned_edge_keys, bool publish_now,
                                       const std::function<GraphStatus()>& beside,
                                       const std::function<void()>& adopted) {
  const uint64_t current = manifest.version;
  if (edit.version != current + 1) return common::fail(version_error(edit.version, current));
  if (edit.parent_version != current) {
    return common::fail(GraphError::invalid_format(
        fmt::format("Edit parent {} != current version {}", edit.parent_version, current)));
  }
  edit.created_at = unix_seconds_now();
  const uint64_t v = edit.version;
  Manifest next = manifest;
  next.apply_edit(edit);

  if (!root) {
    if (beside) TRY(beside());
    ManifestIndex next_index = manifest_index;
    next_index.record(next);
    adopt(std::move(next), std::move(next_index), publish_now);
    if (adopted) adopted();
    return {};
  }

  TRY(remove_stale_version_files(v));
  ManifestIndex next_index = manifest_index;
  const bool checkpoint = is_checkpoint(v);
  const fs::path file = checkpoint ? manifest_path(*root, v) : edit_path(*root, v);
  if (checkpoint) {
    next.tombstoned_node_ids = all_tombstoned_node_ids;
    next.tombstoned_edge_keys = all_tombstoned_edge_keys;
    next_index.record(next);
    TRY(publish_version(file, [&] { return record_text(next); }, /*in_place=*/false, next_index, v, beside));
  } else {
    next_index.record_edit(edit);
    TRY(publish_version(file, [&] { return record_text(edit); }, /*in_place=*/true, next_index, v, beside));
  }
  adopt(std::move(next), std::move(next_index), publish_now);
  return after_commit(v, adopted);
}

GraphStatus ManifestStore::remove_stale_version_files(uint64_t version) const {
  // A process stopped after writing a version's file but before
  // "current.json" named it leaves that file behind. Were the same number
  // later committed as an edit, replay would start from the stale full
  // manifest, so both files of the version are removed before it is written.
  for (const fs::path& p : {manifest_path(*root, version), edit_path(*root, version)}) {
    std::error_code ec;
    fs::remove(p, ec);
    if (ec) return common::fail(GraphError::io_errno(ec.value(), "remove " + p.string()));
  }
  return {};
}

}  // namespace quor::storage
