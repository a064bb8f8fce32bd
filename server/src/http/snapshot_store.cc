/*
 * Answers graph reads from one pinned snapshot, so results do not change while the store lives,
 * whatever is committed meanwhile. Point lookups, attribute queries and counts go to the
 * read-snapshot functions; the row scans instead work out which records are live and note them as
 * packed segment and record numbers, leaving the records in place. Both row scans list segments
 * newest first, hash the keys in parallel, keep the first record of each key and drop tombstoned
 * ones. The node rows are built once and shared by later scans. Operations outside this read set
 * return an error.
 */
#include "http/snapshot_store.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "http/first_of_each.h"
#include "storage_v2/snapshot/read_snapshot.h"
#include "storage_v2/snapshot/read_snapshot_endpoints.h"

namespace quor::http {

using graph::AttrQuery;
using graph::EngineEdge;
using graph::EngineNode;
namespace rs = storage::read_snapshot;

namespace {

// Refusing with an error keeps a caller from taking an unsupported operation for an empty result.
GraphError not_offered(std::string_view operation) {
  return GraphError::io_message(fmt::format("{} is not offered by a read-only snapshot", operation));
}

// An attribute query in the form the snapshot scans take; a node type that
// ends in "*" is a prefix without the stars, as in the engine.
rs::NodeQuery node_query(const AttrQuery& query) {
  rs::NodeQuery q;
  if (query.node_type) {
    const size_t end = query.node_type->find_last_not_of('*');
    // "FUNC*" becomes the prefix "FUNC", and "*" alone an empty prefix. "A*B" does not end in a
    // star and stays an exact type. For an empty type find_last_not_of gives npos, npos + 1 wraps
    // to 0 and equals the size, so it stays exact too.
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

// Every step can be undone (shifts folded in by xor, odd multipliers), so two different inputs
// never give the same result here; collisions arise only where callers fold more than 64 bits into
// one value.
uint64_t mix(uint64_t h) {
  h ^= h >> 31;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 29;
  h *= 0x94D049BB133111EBull;
  return h ^ (h >> 32);
}

// The high half is mixed before it meets the low one, so ids that differ only by swapped halves do
// not collide by construction.
uint64_t id_hash(u128 id) { return mix(static_cast<uint64_t>(id) ^ mix(static_cast<uint64_t>(id >> 64))); }

// Only one end is multiplied, so that a to b and b to a hash differently as a rule. The edge type
// is left out because the caller hashes edges of a single type.
uint64_t edge_hash(u128 src, u128 dst) { return mix(id_hash(src) + 0x9E3779B97F4A7C15ull * id_hash(dst)); }

constexpr int kRowBits = SnapshotStore::EdgeRows::kRowBits;
// A row packs two numbers: the segment's position above kRowBits and the record number below it.
// Shifting right gives the segment, and this mask gives the record.
constexpr uint64_t kRowMask = (uint64_t{1} << kRowBits) - 1;

}  // namespace

// The new store holds the snapshot guard, a share of the segment cache and a copy of the path, but
// no reference to the engine itself.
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
  // An id that is not found is an empty optional, not an error; errors from the lookup have
  // already returned through TRY_ASSIGN.
  if (!record) return std::optional<EngineNode>();
  return std::optional<EngineNode>(graph::node_from_record(*record));
}

GraphResult<std::vector<u128>> SnapshotStore::find_by_attr(const AttrQuery& query) const {
  std::vector<u128> ids;
  TRY(rs::query_nodes(source(), snapshot_.view(), node_query(query), [&](std::span<const u128> chunk) {
    ids.insert(ids.end(), chunk.begin(), chunk.end());
    // Returning true asks for the next chunk, so every match is collected.
    return true;
  }));
  return ids;
}

GraphStatus SnapshotStore::scan_nodes(const graph::NodeRecordSink& visit) const {
  // The returned pointer keeps the rows and their segments alive during the visits. A visitor that
  // returns false ends the scan, which still counts as success.
  TRY_ASSIGN(const auto found, live_node_rows());
  for (const uint64_t row : found->rows)
    if (!visit(found->segments[row >> kRowBits], row & kRowMask)) break;
  return {};
}

GraphResult<SnapshotStore::EdgeRows> SnapshotStore::edge_rows_of_type(std::string_view edge_type) const {
  // The walk of the type scan (newest segment first, the first record of a
  // key decides, tombstoned keys left out), noting records instead of
  // copying them; the records of the type are found per segment in
  // parallel, and the first of each key among them by first_of_each.
  const storage::ReadSnapshot& view = snapshot_.view();
  // This order has to survive up to first_of_each, which decides by position: a newer copy must
  // stand before the older ones it replaces.
  const auto order = rs::visibility_order(view.edge_segments, view.l1_edge_segments);
  const std::string wanted(edge_type);
  std::vector<storage::EdgeSegmentHandle> segments;
  for (const storage::SegmentDescriptor* d : order) {
    // An empty type set on the descriptor rules nothing out, so such a segment is opened and its
    // zone map asked. Skipping a segment without the type cannot change which copy wins, since the
    // type is part of an edge's key.
    if (!d->edge_types.empty() && !d->edge_types.contains(wanted)) continue;
    TRY_ASSIGN(storage::EdgeSegmentHandle segment, storage::resolve_edge_segment(source(), *d));
    if (!segment || !segment->zone_map().contains("edge_type", edge_type)) continue;
    segments.push_back(std::move(segment));
  }
  // The segment number must fit into the bits above kRowBits, or it would be cut off in the packed
  // row.
  if (segments.size() >= (size_t{1} << (64 - kRowBits)))
    return common::fail(GraphError::io_message("too many edge segments for one type scan"));
  // Each segment has its own list, so the parallel tasks write without a lock and the lists can be
  // joined in segment order, whichever task ends first.
  std::vector<std::vector<uint64_t>> found(segments.size());
  tbb::parallel_for(size_t{0}, segments.size(), [&](size_t k) {
    const storage::EdgeSegment& s = *segments[k];
    const uint64_t tag = static_cast<uint64_t>(k) << kRowBits;
    const uint64_t count = s.record_count();
    for (uint64_t i = 0; i < count; ++i)
      if (s.edge_type_at(i) == edge_type) found[k].push_back(tag | i);
  });
  size_t total = 0;
  for (const std::vector<uint64_t>& rows : found) total += rows.size();
  if (total > kMostFirstOfEachKeys)
    return common::fail(GraphError::io_message("too many edge records for one type scan"));
  std::vector<uint64_t> candidates;
  candidates.reserve(total);
  for (std::vector<uint64_t>& rows : found) {
    candidates.insert(candidates.end(), rows.begin(), rows.end());
    // Swapping with an empty vector gives the memory back at once, where clear would keep it;
    // otherwise both copies of the rows would stand side by side until the end.
    std::vector<uint64_t>().swap(rows);
  }
  // The ends are read where they are stored, for the hashes and for the
  // comparisons of equal hashes (a superseded copy, rarely a collision),
  // instead of copied out per record.
  const auto src_of = [&](uint64_t c) { return segments[c >> kRowBits]->src_at(c & kRowMask); };
  const auto dst_of = [&](uint64_t c) { return segments[c >> kRowBits]->dst_at(c & kRowMask); };
  std::vector<uint8_t> first;
  {
    // The inner block ends the life of the hashes before the result is built. Afterwards first
    // holds 1 for the first candidate of each key: keys A, B, A give 1, 1, 0.
    std::vector<uint64_t> hashes(candidates.size());
    tbb::parallel_for(tbb::blocked_range<size_t>(0, candidates.size(), 65536),
                      [&](const tbb::blocked_range<size_t>& r) {
                        for (size_t i = r.begin(); i != r.end(); ++i)
                          hashes[i] = edge_hash(src_of(candidates[i]), dst_of(candidates[i]));
                      });
    first = first_of_each(hashes, [&](size_t a, size_t b) {
      return src_of(candidates[a]) == src_of(candidates[b]) && dst_of(candidates[a]) == dst_of(candidates[b]);
    });
  }
  const storage::TombstoneView& tombstones = *view.tombstones;
  // Asked once up front, because each lookup below builds an EdgeKey with its own copy of the type
  // string.
  const bool any_tombstone = !tombstones.edge_keys.empty();
  // Only the segments that keep a live edge stay, renumbered.
  std::vector<uint32_t> kept_as(segments.size(), UINT32_MAX);
  EdgeRows out;
  // The count is an upper bound; tombstoned edges are still in it.
  out.rows.reserve(static_cast<size_t>(std::count(first.begin(), first.end(), uint8_t{1})));
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!first[i]) continue;
    if (any_tombstone &&
        tombstones.has_edge(storage::EdgeKey{src_of(candidates[i]), dst_of(candidates[i]), wanted}))
      continue;
    const size_t k = candidates[i] >> kRowBits;
    // Segments are numbered anew as their first live edge turns up. If only segments 1 and 3 keep
    // edges, they become 0 and 1, and record 7 of segment 3 is stored as segment 1, record 7.
    // Segments without a live edge are not held by the result.
    if (kept_as[k] == UINT32_MAX) {
      kept_as[k] = static_cast<uint32_t>(out.segments.size());
      out.segments.push_back(segments[k]);
    }
    out.rows.push_back((static_cast<uint64_t>(kept_as[k]) << kRowBits) | (candidates[i] & kRowMask));
  }
  return out;
}

GraphResult<std::shared_ptr<const SnapshotStore::NodeRows>> SnapshotStore::live_node_rows() const {
  // The lock is held for the whole build, so callers that arrive meanwhile wait and then share the
  // result instead of building their own. The snapshot is fixed, so the rows never go stale.
  std::lock_guard<std::mutex> lock(node_rows_mu_);
  if (node_rows_) return node_rows_;
  // Newest segment first; a record is live when it is the first of its id
  // in that order and the id is not tombstoned: the order and records of a
  // scan of every node.
  const storage::ReadSnapshot& view = snapshot_.view();
  const auto order = rs::visibility_order(view.node_segments, view.l1_node_segments);
  auto rows = std::make_shared<NodeRows>();
  for (const storage::SegmentDescriptor* d : order) {
    // An error here, or at the limits below, returns before node_rows_ is set, so the next call
    // tries again.
    TRY_ASSIGN(storage::NodeSegmentHandle segment, storage::resolve_node_segment(source(), *d));
    if (segment) rows->segments.push_back(std::move(segment));
  }
  if (rows->segments.size() >= (size_t{1} << (64 - kRowBits)))
    return common::fail(GraphError::io_message("too many node segments for one scan"));
  // Entry k is the number of records before segment k. Counts of 3, 0 and 2 give 0, 3, 3, 5, so
  // record 3 overall is record 0 of the third segment.
  std::vector<size_t> offsets(rows->segments.size() + 1, 0);
  for (size_t k = 0; k < rows->segments.size(); ++k) offsets[k + 1] = offsets[k] + rows->segments[k]->record_count();
  const size_t total = offsets.back();
  if (total > kMostFirstOfEachKeys) return common::fail(GraphError::io_message("too many node records for one scan"));
  // Records are numbered across the segments in order; the ids are read
  // where they are stored, for the hashes and for the comparisons of equal
  // hashes (a superseded copy, rarely a collision), instead of copied out
  // per record.
  const auto segment_of = [&](size_t at) {
    // Finds the first offset above the number and steps back one. With offsets 0, 3, 3, 5 the
    // number 3 yields segment 2, passing over the empty segment 1.
    return static_cast<size_t>(std::upper_bound(offsets.begin(), offsets.end(), at) - offsets.begin()) - 1;
  };
  const auto id_of = [&](size_t at) {
    const size_t k = segment_of(at);
    return rows->segments[k]->id_at(at - offsets[k]);
  };
  std::vector<uint8_t> first;
  {
    std::vector<uint64_t> hashes(total);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, total, 65536), [&](const tbb::blocked_range<size_t>& r) {
      // Only the start of a range needs the binary search; from there the segment moves forward
      // with the records. The step is a loop because several empty segments may follow each other.
      size_t k = segment_of(r.begin());
      for (size_t at = r.begin(); at != r.end(); ++at) {
        while (at >= offsets[k + 1]) ++k;
        hashes[at] = id_hash(rows->segments[k]->id_at(at - offsets[k]));
      }
    });
    // The ids are compared for real because equal hashes do not prove equal ids. Each comparison
    // costs two segment searches, which is acceptable as long as few hashes are equal.
    first = first_of_each(hashes, [&](size_t a, size_t b) { return id_of(a) == id_of(b); });
  }
  const storage::TombstoneView& tombstones = *view.tombstones;
  const bool any_tombstone = !tombstones.node_ids.empty();
  rows->rows.reserve(static_cast<size_t>(std::count(first.begin(), first.end(), uint8_t{1})));
  // Unlike the edge rows, the segments keep their numbers here, even those left without a live
  // record, so the tag can use k directly.
  for (size_t k = 0; k < rows->segments.size(); ++k) {
    const storage::NodeSegment& s = *rows->segments[k];
    const uint64_t tag = static_cast<uint64_t>(k) << kRowBits;
    for (size_t at = offsets[k]; at < offsets[k + 1]; ++at) {
      if (!first[at]) continue;
      if (any_tombstone && tombstones.has_node(s.id_at(at - offsets[k]))) continue;
      rows->rows.push_back(tag | (at - offsets[k]));
    }
  }
  // Published only when complete; from now on the rows are read without the lock and must not be
  // changed.
  node_rows_ = std::move(rows);
  return node_rows_;
}

GraphStatus SnapshotStore::scan_nodes_of_type(const std::string& node_type, const graph::NodeRecordSink& visit) const {
  // The live records of every node in scan order, those of the type kept:
  // the order of the type query, from the scan the views share.
  TRY_ASSIGN(const auto found, live_node_rows());
  for (const uint64_t row : found->rows) {
    const storage::NodeSegmentHandle& segment = found->segments[row >> kRowBits];
    // Liveness was decided before the type is looked at: a node whose newest record has another
    // type is not found through an older copy. The comparison is exact, so a trailing '*' has no
    // special meaning here.
    if (segment->node_type_at(row & kRowMask) != node_type) continue;
    if (!visit(segment, row & kRowMask)) break;
  }
  return {};
}

GraphResult<std::vector<u128>> SnapshotStore::find_by_type(const std::string& node_type) const {
  AttrQuery query;
  query.node_type = node_type;
  // Goes through node_query, so here a type ending in '*' selects by prefix.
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
  // The total is the sum over the types, so it comes from the same counts as count_nodes_by_type.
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
    // No list means every type, while a list that is present but empty lets nothing through. A
    // requested type without nodes is missing from the result rather than listed with 0.
    if (node_types && std::find(node_types->begin(), node_types->end(), type) == node_types->end()) continue;
    counts[type] = n;
  }
  return counts;
}

// The reads from here to bfs belong to the GraphStore interface but fail on every call, without
// looking at their arguments or the snapshot.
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
// Everything that would write, flush, compact or rebuild fails as well, since the store only shows
// a state that is already published.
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
// The signature has no status to return, so the declaration is dropped silently.
void SnapshotStore::declare_fields(std::vector<graph::FieldDecl>) {}
std::vector<graph::ShardDiagnostics> SnapshotStore::shard_diagnostics() const { return {}; }
// Like the empty shard list above, the zero is a fixed answer and not a measured size.
uint64_t SnapshotStore::disk_bytes() const { return 0; }

}  // namespace quor::http
