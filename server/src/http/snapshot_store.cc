#include "http/snapshot_store.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "storage_v2/snapshot/read_snapshot.h"
#include "storage_v2/snapshot/read_snapshot_endpoints.h"
#include "storage_v2/snapshot/read_snapshot_id_set.h"

namespace quor::http {

using graph::AttrQuery;
using graph::EngineEdge;
using graph::EngineNode;
namespace rs = storage::read_snapshot;

namespace {

GraphError not_offered(std::string_view operation) {
  return GraphError::io_message(fmt::format("{} is not offered by a read-only snapshot", operation));
}

// An attribute query in the form the snapshot scans take; a node type that
// ends in "*" is a prefix without the stars, as in the engine.
rs::NodeQuery node_query(const AttrQuery& query) {
  rs::NodeQuery q;
  if (query.node_type) {
    const size_t end = query.node_type->find_last_not_of('*');
    if (end + 1 == query.node_type->size()) {
      q.node_type = query.node_type;
    } else {
      q.type_prefix = end == std::string::npos ? std::string() : query.node_type->substr(0, end + 1);
    }
  }
  q.file = query.file;
  q.name = query.name;
  q.exported = query.exported;
  q.metadata_filters = query.extra_filters;
  q.substring = query.substring_match;
  return q;
}

}  // namespace

std::unique_ptr<SnapshotStore> SnapshotStore::capture(const graph::GraphEngineV2& engine) {
  return std::unique_ptr<SnapshotStore>(
      new SnapshotStore(engine.snapshot(), engine.store().segment_cache, engine.db_dir().value_or("")));
}

SnapshotStore::SnapshotStore(graph::SnapshotGuard snapshot, std::shared_ptr<storage::SegmentCache> cache,
                             std::filesystem::path db_dir)
    : snapshot_(std::move(snapshot)), cache_(std::move(cache)), db_dir_(std::move(db_dir)) {}

storage::SegmentSource SnapshotStore::source() const {
  // With a directory the segments come from the cache; the shards are not
  // consulted, so none are handed over.
  return storage::SegmentSource{db_dir_, {}, *cache_};
}

GraphResult<std::optional<EngineNode>> SnapshotStore::get_node(u128 id) const {
  TRY_ASSIGN(auto record, rs::node_by_id(source(), snapshot_.view(), id));
  if (!record) return std::optional<EngineNode>();
  return std::optional<EngineNode>(graph::node_from_record(*record));
}

GraphResult<std::vector<u128>> SnapshotStore::find_by_attr(const AttrQuery& query) const {
  std::vector<u128> ids;
  TRY(rs::query_nodes(source(), snapshot_.view(), node_query(query), [&](std::span<const u128> chunk) {
    ids.insert(ids.end(), chunk.begin(), chunk.end());
    return true;
  }));
  return ids;
}

GraphStatus SnapshotStore::scan_nodes(const graph::NodeRecordSink& visit) const {
  return rs::query_node_records(source(), snapshot_.view(), node_query(AttrQuery{}), visit);
}

GraphResult<SnapshotStore::EdgeRows> SnapshotStore::edge_rows_of_type(std::string_view edge_type) const {
  // The walk of the type scan (newest segment first, the first record of a
  // key decides, tombstoned keys left out), noting records instead of
  // copying them.
  const storage::ReadSnapshot& view = snapshot_.view();
  const auto order = rs::visibility_order(view.edge_segments, view.l1_edge_segments);
  const std::string wanted(edge_type);
  const auto skip = [&](const storage::SegmentDescriptor& d) {
    return !d.edge_types.empty() && !d.edge_types.contains(wanted);
  };
  uint64_t to_read = 0;
  for (const storage::SegmentDescriptor* d : order)
    if (!skip(*d)) to_read += d->record_count;
  EdgeRows out;
  storage::read_snapshot_detail::FlatEdgeKeySet seen(to_read);
  const uint64_t digest = storage::read_snapshot_detail::FlatEdgeKeySet::type_hash(edge_type);
  const storage::TombstoneView& tombstones = *view.tombstones;
  const bool any_tombstone = !tombstones.edge_keys.empty();
  for (const storage::SegmentDescriptor* d : order) {
    if (skip(*d)) continue;
    TRY_ASSIGN(storage::EdgeSegmentHandle segment, storage::resolve_edge_segment(source(), *d));
    if (!segment) continue;
    seen.begin_segment(segment);
    const storage::EdgeSegment& s = *segment;
    if (!s.zone_map().contains("edge_type", edge_type)) continue;
    if (out.segments.size() >= (size_t{1} << (64 - EdgeRows::kRowBits)))
      return common::fail(GraphError::io_message("too many edge segments for one type scan"));
    const uint64_t tag = static_cast<uint64_t>(out.segments.size()) << EdgeRows::kRowBits;
    bool used = false;
    const uint64_t count = s.record_count();
    for (uint64_t i = 0; i < count; ++i) {
      if (s.edge_type_at(i) != edge_type) continue;
      const u128 src = s.src_at(i);
      const u128 dst = s.dst_at(i);
      if (!seen.insert(i, src, dst, edge_type, digest)) continue;
      if (any_tombstone && tombstones.has_edge(storage::EdgeKey{src, dst, wanted})) continue;
      out.rows.push_back(tag | i);
      used = true;
    }
    if (used) out.segments.push_back(segment);
  }
  return out;
}

GraphStatus SnapshotStore::scan_nodes_of_type(const std::string& node_type, const graph::NodeRecordSink& visit) const {
  AttrQuery query;
  query.node_type = node_type;
  return rs::query_node_records(source(), snapshot_.view(), node_query(query), visit);
}

GraphResult<std::vector<u128>> SnapshotStore::find_by_type(const std::string& node_type) const {
  AttrQuery query;
  query.node_type = node_type;
  return find_by_attr(query);
}

GraphResult<std::vector<EngineEdge>> SnapshotStore::get_all_edges() const {
  TRY_ASSIGN(auto records, rs::all_edges(source(), snapshot_.view()));
  return graph::edges_from_views(std::move(records));
}

GraphResult<std::vector<EngineEdge>> SnapshotStore::get_edges_by_type(const std::string& edge_type) const {
  TRY_ASSIGN(auto records, rs::edges_by_type(source(), snapshot_.view(), edge_type));
  return graph::edges_from_views(std::move(records));
}

// The counts read only the id and type columns of the segments (the node
// types remembered per segment pair across commits), never the records.
GraphResult<uint64_t> SnapshotStore::node_count() const {
  TRY_ASSIGN(const auto types, rs::count_node_types(source(), snapshot_.view()));
  uint64_t count = 0;
  for (const auto& [type, n] : types) count += n;
  return count;
}

GraphResult<uint64_t> SnapshotStore::edge_count() const { return rs::count_edges(source(), snapshot_.view()); }

GraphResult<std::map<std::string, uint64_t>> SnapshotStore::count_nodes_by_type(
    const std::optional<std::vector<std::string>>& node_types) const {
  TRY_ASSIGN(const auto types, rs::count_node_types(source(), snapshot_.view()));
  std::map<std::string, uint64_t> counts;
  for (const auto& [type, n] : types) {
    if (n == 0) continue;
    if (node_types && std::find(node_types->begin(), node_types->end(), type) == node_types->end()) continue;
    counts[type] = n;
  }
  return counts;
}

GraphResult<bool> SnapshotStore::node_exists(u128) const { return common::fail(not_offered("node_exists")); }
GraphResult<std::optional<std::string>> SnapshotStore::get_node_identifier(u128) const {
  return common::fail(not_offered("get_node_identifier"));
}
GraphStatus SnapshotStore::find_by_attr_streaming(const AttrQuery&, size_t, const graph::NodeIdSink&) const {
  return common::fail(not_offered("find_by_attr_streaming"));
}
GraphResult<std::vector<u128>> SnapshotStore::neighbors(u128, const std::vector<std::string>&) const {
  return common::fail(not_offered("neighbors"));
}
GraphResult<std::vector<EngineEdge>> SnapshotStore::get_outgoing_edges(
    u128, const std::optional<std::vector<std::string>>&) const {
  return common::fail(not_offered("get_outgoing_edges"));
}
GraphResult<std::vector<EngineEdge>> SnapshotStore::get_incoming_edges(
    u128, const std::optional<std::vector<std::string>>&) const {
  return common::fail(not_offered("get_incoming_edges"));
}
GraphResult<std::map<std::string, uint64_t>> SnapshotStore::count_edges_by_type(
    const std::optional<std::vector<std::string>>&) const {
  return common::fail(not_offered("count_edges_by_type"));
}
GraphResult<std::vector<u128>> SnapshotStore::bfs(const std::vector<u128>&, uint32_t,
                                                  const std::vector<std::string>&) const {
  return common::fail(not_offered("bfs"));
}
GraphStatus SnapshotStore::add_nodes(std::vector<EngineNode>) { return common::fail(not_offered("add_nodes")); }
GraphStatus SnapshotStore::delete_node(u128) { return common::fail(not_offered("delete_node")); }
GraphStatus SnapshotStore::add_edges(std::vector<EngineEdge>, bool) { return common::fail(not_offered("add_edges")); }
GraphStatus SnapshotStore::delete_edge(u128, u128, const std::string&) {
  return common::fail(not_offered("delete_edge"));
}
GraphStatus SnapshotStore::flush() { return common::fail(not_offered("flush")); }
GraphStatus SnapshotStore::flush_if_needed() { return common::fail(not_offered("flush_if_needed")); }
GraphStatus SnapshotStore::rebuild_indexes() { return common::fail(not_offered("rebuild_indexes")); }
GraphStatus SnapshotStore::begin_bulk_load() { return common::fail(not_offered("begin_bulk_load")); }
GraphStatus SnapshotStore::end_bulk_load() { return common::fail(not_offered("end_bulk_load")); }
GraphStatus SnapshotStore::compact() { return common::fail(not_offered("compact")); }
GraphStatus SnapshotStore::clear() { return common::fail(not_offered("clear")); }
void SnapshotStore::declare_fields(std::vector<graph::FieldDecl>) {}
std::vector<graph::ShardDiagnostics> SnapshotStore::shard_diagnostics() const { return {}; }
uint64_t SnapshotStore::disk_bytes() const { return 0; }

}  // namespace quor::http
