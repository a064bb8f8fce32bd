#include "storage_v2/snapshot/read_snapshot_segments.h"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "storage_v2/snapshot/read_snapshot_id_set.h"
#include "storage_v2/snapshot/read_snapshot_walk.h"

namespace quor::storage {

std::shared_ptr<const ResolvedSegments> ResolvedSegments::of(ReadSnapshot snapshot,
                                                             std::vector<NodeSegmentHandle> nodes,
                                                             std::vector<EdgeSegmentHandle> edges) {
  auto made = std::make_shared<ResolvedSegments>();
  made->snapshot = std::move(snapshot);
  made->nodes = std::move(nodes);
  made->edges = std::move(edges);
  made->node_filters.reserve(made->nodes.size());
  for (const NodeSegmentHandle& segment : made->nodes) made->node_filters.push_back(segment->id_filter().view());
  made->edge_src_filters.reserve(made->edges.size());
  made->edge_dst_filters.reserve(made->edges.size());
  for (const EdgeSegmentHandle& segment : made->edges) {
    made->edge_src_filters.push_back(segment->src_filter().view());
    made->edge_dst_filters.push_back(segment->dst_filter().view());
  }
  return made;
}

GraphResult<std::shared_ptr<const ResolvedSegments>> ResolvedSegments::resolve(const SegmentSource& source,
                                                                               const ReadSnapshot& snapshot) {
  std::vector<NodeSegmentHandle> nodes;
  std::vector<EdgeSegmentHandle> edges;
  for (const SegmentDescriptor* d :
       read_snapshot_detail::newest_first(snapshot.node_segments, snapshot.l1_node_segments)) {
    TRY_ASSIGN(NodeSegmentHandle segment, resolve_node_segment(source, *d));
    if (segment) nodes.push_back(std::move(segment));
  }
  for (const SegmentDescriptor* d :
       read_snapshot_detail::newest_first(snapshot.edge_segments, snapshot.l1_edge_segments)) {
    TRY_ASSIGN(EdgeSegmentHandle segment, resolve_edge_segment(source, *d));
    if (segment) edges.push_back(std::move(segment));
  }
  return of(snapshot, std::move(nodes), std::move(edges));
}

bool ResolvedSegments::serves(const ReadSnapshot& other) const {
  return snapshot.node_segments == other.node_segments && snapshot.edge_segments == other.edge_segments &&
         snapshot.l1_node_segments == other.l1_node_segments && snapshot.l1_edge_segments == other.l1_edge_segments &&
         snapshot.tombstones == other.tombstones;
}

namespace read_snapshot {
namespace {

// The (destination, type) pairs met for one source: a short list searched in
// place (kept inside the object, so most sources allocate nothing), which
// becomes a hash set when a node has many edges. The types are views into
// the segments' string tables, which the caller keeps alive.
class DestinationKeys {
 public:
  // Adds the key; true when it was not there yet.
  bool insert(u128 dst, std::string_view type) {
    if (!spilled_.empty() || count_ == kFew) return insert_spilled(dst, type);
    for (size_t i = 0; i < count_; ++i) {
      if (few_[i].first == dst && few_[i].second == type) return false;
    }
    few_[count_++] = Key(dst, type);
    return true;
  }

 private:
  static constexpr size_t kFew = 16;
  using Key = std::pair<u128, std::string_view>;
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept {
      return common::U128Hash{}(k.first) ^ (std::hash<std::string_view>{}(k.second) * 0x9E3779B97F4A7C15ull);
    }
  };

  bool insert_spilled(u128 dst, std::string_view type) {
    if (spilled_.empty()) spilled_.insert(few_.begin(), few_.begin() + static_cast<std::ptrdiff_t>(count_));
    return spilled_.emplace(dst, type).second;
  }

  std::array<Key, kFew> few_;
  size_t count_ = 0;
  std::unordered_set<Key, KeyHash> spilled_;
};

bool type_in_list(std::span<const std::string> types, std::string_view type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

bool zone_map_lists_any(const EdgeSegment& segment, std::span<const std::string> types) {
  return std::any_of(types.begin(), types.end(),
                     [&](const std::string& t) { return segment.zone_map().contains("edge_type", t); });
}

// The first node segment from `from` on whose filter may hold id (or the
// segment count).
size_t next_node_candidate(const ResolvedSegments& segments, u128 id, size_t from) {
  for (size_t i = from; i < segments.nodes.size(); ++i) {
    if (segments.node_filters[i].may_contain(id)) return i;
  }
  return segments.nodes.size();
}

// node_live once id's filter words have been fetched and its first
// candidate segment found (next_node_candidate from 0): the filters before
// it are not tested again.
bool node_live_from(const ResolvedSegments& segments, u128 id, size_t candidate) {
  const TombstoneView& tombstones = *segments.snapshot.tombstones;
  if (!tombstones.node_ids.empty() && tombstones.has_node(id)) return false;
  for (size_t i = candidate; i < segments.nodes.size(); i = next_node_candidate(segments, id, i + 1)) {
    if (segments.nodes[i]->find_id(id)) return true;
  }
  return false;
}

// node_live once id's filter words have been fetched.
bool node_live_fetched(const ResolvedSegments& segments, u128 id) {
  return node_live_from(segments, id, next_node_candidate(segments, id, 0));
}

// The destinations of src's live edges in edge segment k, whose source
// filter may hold src (destinations_from over one segment; seen spans the
// segments of one source).
void destinations_in(const ResolvedSegments& segments, size_t k, u128 src, EdgeTypeFilter types,
                     DestinationKeys& seen, std::vector<u128>& out) {
  const TombstoneView& tombstones = *segments.snapshot.tombstones;
  const EdgeSegment& segment = *segments.edges[k];
  // A segment without a listed type holds no key that could be returned,
  // and so none that could hide one.
  if (types && !zone_map_lists_any(segment, *types)) return;
  segment.for_each_from(src, [&](uint64_t i) {
    const std::string_view type = segment.edge_type_at(i);
    const u128 dst = segment.dst_at(i);
    // The first record of a key decides, tombstoned or not.
    if (!seen.insert(dst, type)) return;
    if (!tombstones.edge_keys.empty() && tombstones.has_edge(EdgeKey{src, dst, std::string(type)})) return;
    if (types && !type_in_list(*types, type)) return;
    out.push_back(dst);
  });
}

}  // namespace

bool node_live(const ResolvedSegments& segments, u128 id) {
  KeyFilter::View::prefetch_all(segments.node_filters, id);
  return node_live_fetched(segments, id);
}

std::optional<NodeRecord> node_record(const ResolvedSegments& segments, u128 id) {
  if (segments.snapshot.tombstones->has_node(id)) return std::nullopt;
  KeyFilter::View::prefetch_all(segments.node_filters, id);
  for (size_t i = 0; i < segments.nodes.size(); ++i) {
    if (!segments.node_filters[i].may_contain(id)) continue;
    if (const auto at = segments.nodes[i]->find_id(id)) return segments.nodes[i]->record_at(*at);
  }
  return std::nullopt;
}

void destinations_from(const ResolvedSegments& segments, u128 src, EdgeTypeFilter types, std::vector<u128>& out) {
  if (types && types->empty()) return;
  DestinationKeys seen;
  for (size_t k = 0; k < segments.edges.size(); ++k) {
    if (segments.edge_src_filters[k].may_contain(src)) destinations_in(segments, k, src, types, seen, out);
  }
}

void live_neighbors(const ResolvedSegments& segments, std::span<const u128> ids, EdgeTypeFilter types,
                    std::vector<u128>& out, std::vector<size_t>& ends) {
  ends.clear();
  const size_t first = out.size();
  if (types && types->empty()) {
    ends.assign(ids.size(), first);
    return;
  }
  // Source filters of every id, then the source column where each holder
  // will be searched: by the time the lookups run, their lines are loaded.
  // The holders found are kept, so that their filters are not tested twice.
  for (const u128 id : ids) KeyFilter::View::prefetch_all(segments.edge_src_filters, id);
  std::vector<uint32_t> holders;
  std::vector<size_t> holder_ends;
  holder_ends.reserve(ids.size());
  for (const u128 id : ids) {
    for (size_t k = 0; k < segments.edges.size(); ++k) {
      if (!segments.edge_src_filters[k].may_contain(id)) continue;
      segments.edges[k]->prefetch_from(id);
      holders.push_back(static_cast<uint32_t>(k));
    }
    holder_ends.push_back(holders.size());
  }
  for (size_t n = 0, h = 0; n < ids.size(); ++n) {
    DestinationKeys seen;
    for (; h < holder_ends[n]; ++h) destinations_in(segments, holders[h], ids[n], types, seen, out);
    ends.push_back(out.size());
  }
  // The same two stages for the destinations' node filters and id columns;
  // each destination's first candidate segment is kept for the lookup.
  const std::span<const u128> found = std::span<const u128>(out).subspan(first);
  for (const u128 dst : found) KeyFilter::View::prefetch_all(segments.node_filters, dst);
  std::vector<uint32_t> candidates;
  candidates.reserve(found.size());
  for (const u128 dst : found) {
    const size_t k = next_node_candidate(segments, dst, 0);
    if (k < segments.nodes.size()) segments.nodes[k]->prefetch_id(dst);
    candidates.push_back(static_cast<uint32_t>(k));
  }
  size_t kept = first, at = first;
  for (size_t& end : ends) {
    for (; at < end; ++at) {
      if (node_live_from(segments, out[at], candidates[at - first])) out[kept++] = out[at];
    }
    end = kept;
  }
  out.resize(kept);
}

std::vector<u128> breadth_first(const ResolvedSegments& segments, std::span<const u128> start, uint32_t max_depth,
                                EdgeTypeFilter types) {
  read_snapshot_detail::FlatIdSet visited(start.size() * 8);
  std::vector<u128> result;
  std::vector<u128> level(start.begin(), start.end());
  std::vector<u128> expanded, found, next;
  std::vector<size_t> ends;
  for (uint64_t depth = 0; !level.empty(); ++depth) {
    // The ids of this level met for the first time, in queue order; a
    // repeat (or an id met earlier) is passed over.
    expanded.clear();
    for (const u128 id : level) {
      if (!visited.insert(id)) continue;
      result.push_back(id);
      expanded.push_back(id);
    }
    // The neighbours of the last level would only be queued, never visited.
    if (depth >= max_depth) break;
    // The neighbour lists of the whole level at once, so that their lookups
    // overlap; queued in the same order as one by one. A neighbour that is
    // this level's own would be passed over when its turn came, so it is
    // not queued at all.
    found.clear();
    live_neighbors(segments, expanded, types, found, ends);
    next.clear();
    for (const u128 n : found) {
      if (!visited.contains(n)) next.push_back(n);
    }
    level.swap(next);
  }
  return result;
}

}  // namespace read_snapshot
}  // namespace quor::storage
