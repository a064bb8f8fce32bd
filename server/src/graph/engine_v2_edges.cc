// Edge writes, deletions, edge reads and traversal.
#include <span>
#include <unordered_set>
#include <utility>


#include "graph/engine_v2.h"
#include "storage_v2/snapshot/read_snapshot_segments.h"

namespace quor::graph {

using storage::EdgeKey;
using storage::EdgeKeyHash;
using storage::EdgeRecord;
using storage::Shard;

namespace {

using KeySet = std::unordered_set<EdgeKey, EdgeKeyHash>;

// The live edge keys of one shard with the given end: the write buffer, then
// level 0 oldest first, then level 1, each segment behind its bloom filter
// and read through its lookup of that end.
void shard_edge_keys(const Shard& shard, u128 id, bool by_source, KeySet& out) {
  // Only the tombstones installed in the shard hide a key here. A tombstone covers a key wherever
  // its record lies, so the check needs the key alone and the order of the sources does not change
  // the resulting set.
  const auto& tombstones = *shard.tombstones;
  auto add = [&](EdgeKey key) {
    if (!tombstones.has_edge(key)) out.insert(std::move(key));
  };
  for (const EdgeRecord& e : shard.edge_buffer) {
    if ((by_source ? e.src : e.dst) == id) add(EdgeKey{e.src, e.dst, e.edge_type});
  }
  auto scan = [&](const storage::EdgeSegment& segment) {
    const storage::BloomFilter& bloom = by_source ? segment.src_bloom() : segment.dst_bloom();
    // A bloom filter can wrongly report an id as present but never as absent, so skipping the
    // segment here loses no key.
    if (!bloom.may_contain(id)) return;
    // The segment's lookup of that end finds the records of id directly.
    auto visit = [&](uint64_t i) {
      // The key owns a copy of its type name, so out stays valid after the segment is released.
      add(EdgeKey{segment.src_at(i), segment.dst_at(i), std::string(segment.edge_type_at(i))});
    };
    if (by_source) {
      segment.for_each_from(id, visit);
    } else {
      segment.for_each_to(id, visit);
    }
  };
  for (const storage::EdgeSegmentHandle& segment : shard.l0_edge_segments) {
    if (segment) scan(*segment);
  }
  if (shard.l1_edge_segment) scan(*shard.l1_edge_segment);
}

storage::read_snapshot::EdgeTypeFilter type_filter(const std::optional<std::vector<std::string>>& types) {
  // No list means no filter, while a list that is present but empty is passed on as an empty
  // filter, unlike in walk_filter. The span borrows the caller's vector, which must outlive the
  // read.
  if (!types) return std::nullopt;
  return std::span<const std::string>(*types);
}

// An empty list of edge types means every type.
storage::read_snapshot::EdgeTypeFilter walk_filter(const std::vector<std::string>& edge_types) {
  if (edge_types.empty()) return std::nullopt;
  return std::span<const std::string>(edge_types);
}

// A trailing run of "*" makes the entry a prefix: for "CALL*" end is 3, so "CALL" is compared with
// the start of the type. "*" alone matches everything. An empty entry is an exact one, because
// npos + 1 wraps to 0, its size. A star elsewhere is an ordinary character.
bool type_matches(const std::string& edge_type, const std::string& entry) {
  const size_t end = entry.find_last_not_of('*');
  if (end + 1 == entry.size()) return edge_type == entry;
  if (end == std::string::npos) return true;
  return std::string_view(edge_type).starts_with(std::string_view(entry).substr(0, end + 1));
}

}  // namespace

// A missing type is stored as "UNKNOWN" and so becomes part of the edge's key; deleting such an
// edge has to name that type.
EdgeRecord record_from_edge(EngineEdge edge) {
  EdgeRecord record;
  record.src = edge.src;
  record.dst = edge.dst;
  record.edge_type = edge.edge_type ? std::move(*edge.edge_type) : std::string("UNKNOWN");
  record.metadata = edge.metadata ? std::move(*edge.metadata) : std::string();
  return record;
}

std::vector<EngineEdge> edges_from_views(std::vector<EdgeRecord> records) {
  std::vector<EngineEdge> edges;
  edges.reserve(records.size());
  for (EdgeRecord& r : records) {
    EngineEdge e;
    e.src = r.src;
    e.dst = r.dst;
    e.edge_type = std::move(r.edge_type);
    // Empty metadata reads back as absent, the counterpart of record_from_edge storing absent
    // metadata as an empty string.
    if (!r.metadata.empty()) e.metadata = std::move(r.metadata);
    edges.push_back(std::move(e));
  }
  return edges;
}

// ---------------------------------------------------------------- writes

GraphStatus GraphEngineV2::add_edges(std::vector<EngineEdge> edges, bool /*skip_validation*/) {
  TRY(check_usable());
  reset_derive_fact_cache();
  std::vector<EdgeRecord> records;
  records.reserve(edges.size());
  KeySet keys;
  for (EngineEdge& edge : edges) {
    // The record is made first so that the key below carries the type as stored, with the
    // "UNKNOWN" default already applied.
    records.push_back(record_from_edge(std::move(edge)));
    const EdgeRecord& r = records.back();
    keys.insert(EdgeKey{r.src, r.dst, r.edge_type});
  }
  edges.clear();
  // Adding an edge again cancels a deletion of the same key that delete_edge or delete_node left
  // pending.
  for (const EdgeKey& key : keys) pending_edges_.erase(key);

  bool revived = false;
  {
    // The lock covers just the change to the manifest's list and is released before the derive
    // cache is invalidated and records are routed.
    std::lock_guard lock(state_mu_);
    auto& tombstoned = manifests_.manifest.tombstoned_edge_keys;
    if (!keys.empty() && !tombstoned.empty()) {
      const size_t before = tombstoned.size();
      std::erase_if(tombstoned, [&](const EdgeKey& key) { return keys.contains(key); });
      revived = tombstoned.size() != before;
      if (revived) {
        manifests_.refresh_tombstones();
        revivals_unpublished_ = true;
      }
    }
  }
  if (revived) invalidate_derive_cache();

  if (!keys.empty() && !store_.shards.empty()) {
    const auto& current = *store_.shards.front().tombstones;
    // The shards hold tombstone sets apart from the manifest's list, so the keys must leave both.
    // The set is copied, changed and installed anew rather than edited in place; the first shard's
    // set stands for that of all shards, and the node ids go back unchanged.
    auto edge_keys = current.edge_keys;
    size_t removed = 0;
    for (const EdgeKey& key : keys) removed += edge_keys.erase(key);
    if (removed > 0) install_tombstone_sets(store_.shards, current.node_ids, edge_keys);
  }
  TRY(store_.route_edges(std::move(records)));
  return flush_if_over_budget();
}

GraphStatus GraphEngineV2::delete_edge(u128 src, u128 dst, const std::string& edge_type) {
  TRY(check_usable());
  // The deletion is only noted here, without checking that the edge exists. A later add_edges of
  // the same key takes the note back.
  pending_edges_.insert(EdgeKey{src, dst, edge_type});
  return {};
}

GraphStatus GraphEngineV2::delete_node(u128 id) {
  TRY(check_usable());
  pending_nodes_.insert(id);
  std::set<uint16_t> chosen;
  if (auto it = store_.node_shards.find(id); it != store_.node_shards.end()) chosen.insert(it->second);
  if (auto it = store_.edge_shards.find(id); it != store_.edge_shards.end()) {
    chosen.insert(it->second.begin(), it->second.end());
  }
  // With no shard on record for the id, the search by source falls back to every shard.
  if (chosen.empty()) {
    for (size_t i = 0; i < store_.shards.size(); ++i) chosen.insert(static_cast<uint16_t>(i));
  }
  KeySet keys;
  for (uint16_t shard : chosen) {
    if (shard < store_.shards.size()) shard_edge_keys(store_.shards[shard], id, true, keys);
  }
  // The chosen shards narrow only the search by source. An edge pointing at the node is looked for
  // in every shard, and one from the node to itself, met by both searches, enters the set once.
  for (const Shard& shard : store_.shards) shard_edge_keys(shard, id, false, keys);
  pending_edges_.insert(keys.begin(), keys.end());
  return {};
}

// ---------------------------------------------------------------- reads

GraphResult<std::vector<EngineEdge>> GraphEngineV2::get_outgoing_edges(
    u128 id, const std::optional<std::vector<std::string>>& edge_types) const {
  const SnapshotGuard snap = snapshot();
  TRY_ASSIGN(const auto segments, resolved_segments(snap));
  // The views made from edge_types are used up within this call, so borrowing the caller's list is
  // enough.
  return edges_from_views(storage::read_snapshot::edges_from_over(*segments, id, type_filter(edge_types)));
}

GraphResult<std::vector<EngineEdge>> GraphEngineV2::get_incoming_edges(
    u128 id, const std::optional<std::vector<std::string>>& edge_types) const {
  const SnapshotGuard snap = snapshot();
  TRY_ASSIGN(const auto segments, resolved_segments(snap));
  return edges_from_views(storage::read_snapshot::edges_to_over(*segments, id, type_filter(edge_types)));
}

GraphResult<std::vector<EngineEdge>> GraphEngineV2::get_all_edges() const {
  const SnapshotGuard snap = snapshot();
  TRY_ASSIGN(auto records, storage::read_snapshot::all_edges(store_.segment_source(), snap.view()));
  return edges_from_views(std::move(records));
}

GraphResult<std::vector<EngineEdge>> GraphEngineV2::get_edges_by_type(const std::string& edge_type) const {
  const SnapshotGuard snap = snapshot();
  TRY_ASSIGN(auto records, storage::read_snapshot::edges_by_type(store_.segment_source(), snap.view(), edge_type));
  return edges_from_views(std::move(records));
}

GraphResult<std::vector<u128>> GraphEngineV2::neighbors(u128 id, const std::vector<std::string>& edge_types) const {
  const SnapshotGuard snap = snapshot();
  TRY_ASSIGN(const auto segments, resolved_segments(snap));
  std::vector<u128> out;
  std::vector<size_t> ends;
  // The call takes a batch of ids, so the single id is passed as a span of length one; ends is
  // needed by the call but not used here.
  storage::read_snapshot::live_neighbors(*segments, std::span<const u128>(&id, 1), walk_filter(edge_types), out, ends);
  return out;
}

GraphResult<std::map<std::string, uint64_t>> GraphEngineV2::count_edges_by_type(
    const std::optional<std::vector<std::string>>& edge_types) const {
  std::map<std::string, uint64_t> counts;
  if (edge_types) {
    for (const std::string& entry : *edge_types) {
      // Exact entries start at zero and so appear in the result even without edges, while a prefix
      // entry adds only the types it meets. With no edges, "CALLS" and "USES*" give just CALLS =
      // 0.
      if (!entry.ends_with('*')) counts.try_emplace(entry, 0);
    }
  }
  TRY_ASSIGN(std::vector<EngineEdge> edges, get_all_edges());
  for (const EngineEdge& edge : edges) {
    const std::string type = edge.edge_type.value_or("UNKNOWN");
    if (!edge_types) {
      ++counts[type];
      continue;
    }
    for (const std::string& entry : *edge_types) {
      if (type_matches(type, entry)) {
        ++counts[type];
        // Stopping at the first match counts an edge once, under its own type, even when several
        // entries match it.
        break;
      }
    }
  }
  return counts;
}

GraphResult<std::vector<u128>> GraphEngineV2::bfs(const std::vector<u128>& start, uint32_t max_depth,
                                                  const std::vector<std::string>& edge_types) const {
  // One snapshot for the whole walk: writers need the exclusive lock, so
  // every level sees the same published state anyway.
  const SnapshotGuard snap = snapshot();
  TRY_ASSIGN(const auto segments, resolved_segments(snap));
  // An empty edge_types walks edges of every type, by way of walk_filter.
  return storage::read_snapshot::breadth_first(*segments, start, max_depth, walk_filter(edge_types));
}

}  // namespace quor::graph
