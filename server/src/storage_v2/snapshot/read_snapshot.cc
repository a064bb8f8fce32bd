#include "storage_v2/snapshot/read_snapshot.h"

#include <algorithm>
#include <unordered_map>

#include "storage_v2/snapshot/read_snapshot_id_set.h"
#include "storage_v2/snapshot/read_snapshot_segments.h"
#include "storage_v2/snapshot/read_snapshot_walk.h"

namespace quor::storage {

ReadSnapshot ReadSnapshot::of(const Manifest& manifest, std::shared_ptr<const TombstoneView> tombstones) {
  ReadSnapshot snapshot;
  snapshot.node_segments = manifest.node_segments;
  snapshot.edge_segments = manifest.edge_segments;
  snapshot.l1_node_segments = manifest.l1_node_segments;
  snapshot.l1_edge_segments = manifest.l1_edge_segments;
  snapshot.tombstones = tombstones ? std::move(tombstones) : TombstoneView::empty();
  snapshot.version = manifest.version;
  return snapshot;
}

namespace read_snapshot {

std::vector<const SegmentDescriptor*> visibility_order(const SegmentList& level0, const SegmentList& level1) {
  // Each shard's lowest level-0 id: its level-1 segment ranks below it.
  std::vector<uint64_t> lowest;
  for (const auto& d : *level0) {
    const uint16_t s = d.shard_id.value_or(0);
    if (lowest.size() <= s) lowest.resize(s + 1u, UINT64_MAX);
    lowest[s] = std::min(lowest[s], d.segment_id);
  }
  struct Ranked {
    uint64_t rank;
    bool level1;
    const SegmentDescriptor* d;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(level0->size() + level1->size());
  for (auto it = level0->rbegin(); it != level0->rend(); ++it) ranked.push_back({it->segment_id, false, &*it});
  for (const auto& d : *level1) ranked.push_back({level1_rank(d, lowest), true, &d});
  const auto before = [](const Ranked& a, const Ranked& b) {
    if (a.rank != b.rank) return a.rank > b.rank;
    return !a.level1 && b.level1;
  };
  // Level 0 is listed in publication order, which is id order outside of
  // concurrent commits, and level 1 is short: the check is usually all.
  if (!std::is_sorted(ranked.begin(), ranked.end(), before)) std::stable_sort(ranked.begin(), ranked.end(), before);
  std::vector<const SegmentDescriptor*> order;
  order.reserve(ranked.size());
  for (const Ranked& r : ranked) order.push_back(r.d);
  return order;
}

uint64_t level1_rank(const SegmentDescriptor& level1, std::span<const uint64_t> lowest_level0) {
  const uint16_t s = level1.shard_id.value_or(0);
  if (s >= lowest_level0.size() || lowest_level0[s] == UINT64_MAX) return level1.segment_id;
  const uint64_t below = lowest_level0[s] == 0 ? 0 : lowest_level0[s] - 1;
  return std::min(level1.segment_id, below);
}

}  // namespace read_snapshot

namespace read_snapshot_detail {

void PassedOverSegments::add(const SegmentDescriptor& descriptor, NodeSegmentHandle segment) {
  Entry entry;
  entry.descriptor = &descriptor;
  entry.resolved = segment != nullptr;
  entry.segment = std::move(segment);
  entries_.push_back(std::move(entry));
}

GraphResult<bool> PassedOverSegments::hold(u128 id) {
  for (Entry& entry : entries_) {
    if (!entry.resolved) {
      TRY_ASSIGN(entry.segment, resolve_node_segment(source_, *entry.descriptor));
      entry.resolved = true;
    }
    if (!entry.segment || !entry.segment->bloom().may_contain(id)) continue;
    if (entry.segment->find_id(id)) return true;
  }
  return false;
}

}  // namespace read_snapshot_detail

namespace read_snapshot {
namespace {

using read_snapshot_detail::FlatIdSet;
using read_snapshot_detail::newest_first;
using read_snapshot_detail::PassedOverSegments;
using read_snapshot_detail::FlatEdgeKeySet;

// The seen set of one edge scan with the snapshot's tombstones.
class SeenEdges {
 public:
  SeenEdges(const TombstoneView& tombstones, uint64_t expected) : tombstones_(tombstones), keys_(expected) {}

  void begin_segment(EdgeSegmentHandle segment) { keys_.begin_segment(std::move(segment)); }

  // Marks the key of record i of the current segment seen; true when this is
  // the key's first record and the key is not tombstoned.
  bool first_live(uint64_t i, u128 src, u128 dst, std::string_view type) {
    if (!keys_.insert(i, src, dst, type)) return false;
    return tombstones_.edge_keys.empty() || !tombstones_.has_edge(EdgeKey{src, dst, std::string(type)});
  }

 private:
  const TombstoneView& tombstones_;
  FlatEdgeKeySet keys_;
};

bool type_listed(std::span<const std::string> types, std::string_view type) {
  return std::find(types.begin(), types.end(), type) != types.end();
}

bool zone_map_holds_any(const EdgeSegment& segment, std::span<const std::string> types) {
  return std::any_of(types.begin(), types.end(),
                     [&](const std::string& t) { return segment.zone_map().contains("edge_type", t); });
}

enum class Endpoint { Src, Dst };

// Edges of one segment whose source (or destination) is id, once the
// segment's filter of that end has said it may hold id. The type is part of
// the key, so filtering by type never hides a record of another key.
void probe_endpoint_records(const EdgeSegment& segment, Endpoint endpoint, u128 id, const EdgeTypeFilter& types,
                            SeenEdges& seen, std::vector<EdgeRecord>& out) {
  if (types && (types->empty() || !zone_map_holds_any(segment, *types))) return;
  // The lookup yields the records of id in record order, as a scan would.
  auto visit = [&](uint64_t i) {
    const std::string_view type = segment.edge_type_at(i);
    if (!seen.first_live(i, segment.src_at(i), segment.dst_at(i), type)) return;
    if (types && !type_listed(*types, type)) return;
    out.push_back(segment.edge_at(i));
  };
  if (endpoint == Endpoint::Src) {
    segment.for_each_from(id, visit);
  } else {
    segment.for_each_to(id, visit);
  }
}

// The same with the filter test first.
void probe_endpoint(const EdgeSegment& segment, Endpoint endpoint, u128 id, const EdgeTypeFilter& types,
                    SeenEdges& seen, std::vector<EdgeRecord>& out) {
  const BloomFilter& bloom = endpoint == Endpoint::Src ? segment.src_bloom() : segment.dst_bloom();
  if (!bloom.may_contain(id)) return;
  probe_endpoint_records(segment, endpoint, id, types, seen, out);
}

// Every live edge of one segment, or only those of one type.
void scan_edges(const EdgeSegment& segment, std::optional<std::string_view> only_type, SeenEdges& seen,
                std::vector<EdgeRecord>& out) {
  if (only_type && !segment.zone_map().contains("edge_type", *only_type)) return;
  const uint64_t count = segment.record_count();
  for (uint64_t i = 0; i < count; ++i) {
    const std::string_view type = segment.edge_type_at(i);
    if (only_type && type != *only_type) continue;
    if (!seen.first_live(i, segment.src_at(i), segment.dst_at(i), type)) continue;
    out.push_back(segment.edge_at(i));
  }
}

// How a walk sizes its seen set and result up front.
enum class Sizing { None, SeenSet, SeenSetAndResult };

// Runs visit(segment, seen, out) over the edge segments of the snapshot in
// visibility order; skip(descriptor) passes a descriptor over unresolved.
template <class Skip, class Visit>
GraphResult<std::vector<EdgeRecord>> walk_edges(const SegmentSource& source, const ReadSnapshot& snapshot,
                                                Sizing sizing, Skip&& skip, Visit&& visit) {
  const auto order = newest_first(snapshot.edge_segments, snapshot.l1_edge_segments);
  uint64_t to_read = 0;
  if (sizing != Sizing::None) {
    for (const SegmentDescriptor* d : order) {
      if (!skip(*d)) to_read += d->record_count;
    }
  }
  std::vector<EdgeRecord> out;
  if (sizing == Sizing::SeenSetAndResult) out.reserve(to_read);
  SeenEdges seen(*snapshot.tombstones, to_read);
  for (const SegmentDescriptor* d : order) {
    if (skip(*d)) continue;
    TRY_ASSIGN(EdgeSegmentHandle segment, resolve_edge_segment(source, *d));
    if (!segment) continue;
    seen.begin_segment(segment);
    visit(*segment, seen, out);
  }
  return out;
}

bool skip_none(const SegmentDescriptor&) { return false; }

// The walk of edges_by_endpoint over segments already resolved, in the same
// order.
std::vector<EdgeRecord> resolved_edges_by_endpoint(const ResolvedSegments& segments, Endpoint endpoint, u128 id,
                                                   const EdgeTypeFilter& types) {
  std::vector<EdgeRecord> out;
  SeenEdges seen(*segments.snapshot.tombstones, 0);
  const std::vector<KeyFilter::View>& filters =
      endpoint == Endpoint::Src ? segments.edge_src_filters : segments.edge_dst_filters;
  KeyFilter::View::prefetch_all(filters, id);
  // Only a segment whose filter passes can add keys, so only those are shown
  // to the seen set.
  for (size_t k = 0; k < segments.edges.size(); ++k) {
    if (!filters[k].may_contain(id)) continue;
    seen.begin_segment(segments.edges[k]);
    probe_endpoint_records(*segments.edges[k], endpoint, id, types, seen, out);
  }
  return out;
}

GraphResult<std::vector<EdgeRecord>> edges_by_endpoint(const SegmentSource& source, const ReadSnapshot& snapshot,
                                                       Endpoint endpoint, u128 id, const EdgeTypeFilter& types) {
  return walk_edges(source, snapshot, Sizing::None, skip_none,
                    [&](const EdgeSegment& s, SeenEdges& seen, std::vector<EdgeRecord>& out) {
                      probe_endpoint(s, endpoint, id, types, seen, out);
                    });
}

// Whether a node segment can hold a record of type and file at all, by its
// descriptor (without resolving) or its zone map.
bool descriptor_may_hold(const SegmentDescriptor& d, std::optional<std::string_view> type,
                         std::optional<std::string_view> file) {
  return d.may_contain(type, file);
}

bool zone_map_may_hold(const NodeSegment& s, std::optional<std::string_view> type,
                       std::optional<std::string_view> file) {
  if (type && !s.zone_map().contains("node_type", *type)) return false;
  if (file && !s.zone_map().contains("file", *file)) return false;
  return true;
}

}  // namespace

GraphResult<std::vector<EdgeRecord>> edges_by_src(const SegmentSource& source, const ReadSnapshot& snapshot,
                                                  u128 src, EdgeTypeFilter types) {
  return edges_by_endpoint(source, snapshot, Endpoint::Src, src, types);
}

GraphResult<std::vector<EdgeRecord>> edges_by_dst(const SegmentSource& source, const ReadSnapshot& snapshot,
                                                  u128 dst, EdgeTypeFilter types) {
  return edges_by_endpoint(source, snapshot, Endpoint::Dst, dst, types);
}

std::vector<EdgeRecord> edges_from_over(const ResolvedSegments& segments, u128 src, EdgeTypeFilter types) {
  return resolved_edges_by_endpoint(segments, Endpoint::Src, src, types);
}

std::vector<EdgeRecord> edges_to_over(const ResolvedSegments& segments, u128 dst, EdgeTypeFilter types) {
  return resolved_edges_by_endpoint(segments, Endpoint::Dst, dst, types);
}

GraphResult<std::vector<EdgeRecord>> all_edges(const SegmentSource& source, const ReadSnapshot& snapshot) {
  return walk_edges(source, snapshot, Sizing::SeenSetAndResult, skip_none,
                    [](const EdgeSegment& s, SeenEdges& seen, std::vector<EdgeRecord>& out) {
                      scan_edges(s, std::nullopt, seen, out);
                    });
}

GraphResult<std::vector<EdgeRecord>> edges_by_type(const SegmentSource& source, const ReadSnapshot& snapshot,
                                                   std::string_view edge_type) {
  const std::string wanted(edge_type);
  return walk_edges(
      source, snapshot, Sizing::SeenSet,
      [&](const SegmentDescriptor& d) { return !d.edge_types.empty() && !d.edge_types.contains(wanted); },
      [&](const EdgeSegment& s, SeenEdges& seen, std::vector<EdgeRecord>& out) {
        scan_edges(s, edge_type, seen, out);
      });
}

namespace {

// Whether one of the segments holds a record of id.
bool held_by_any(const std::vector<NodeSegmentHandle>& segments, u128 id) {
  return std::any_of(segments.begin(), segments.end(), [&](const NodeSegmentHandle& s) {
    return s->bloom().may_contain(id) && s->find_id(id).has_value();
  });
}

}  // namespace

GraphResult<std::vector<NodeRecord>> nodes_by_type_file(const SegmentSource& source,
                                                        const ReadSnapshot& snapshot,
                                                        std::optional<std::string_view> node_type,
                                                        std::optional<std::string_view> file) {
  std::vector<NodeRecord> out;
  const auto order = newest_first(snapshot.node_segments, snapshot.l1_node_segments);
  PassedOverSegments passed_over(source);
  const TombstoneView& tombstones = *snapshot.tombstones;
  // Calls each(segment) for the segments that may hold a match, newest
  // first; the others are noted as passed over (their records still hide
  // older ones).
  auto walk = [&](auto&& each) -> GraphStatus {
    for (const SegmentDescriptor* d : order) {
      if (!descriptor_may_hold(*d, node_type, file)) {
        passed_over.add(*d, nullptr);
        continue;
      }
      TRY_ASSIGN(const NodeSegmentHandle segment, resolve_node_segment(source, *d));
      if (!segment) continue;
      if (!zone_map_may_hold(*segment, node_type, file)) {
        passed_over.add(*d, segment);
        continue;
      }
      TRY(each(segment));
    }
    return {};
  };
  if (node_type || file) {
    // The records that match are few beside those read (a type or a file of
    // a large compacted segment): each is looked up in the newer segments
    // read before it rather than every id read remembered.
    std::vector<NodeSegmentHandle> read;
    FlatIdSet taken;
    TRY(walk([&](const NodeSegmentHandle& segment) -> GraphStatus {
      const uint64_t count = segment->record_count();
      for (uint64_t i = 0; i < count; ++i) {
        if (node_type && segment->node_type_at(i) != *node_type) continue;
        if (file && segment->file_at(i) != *file) continue;
        const u128 id = segment->id_at(i);
        // An id held twice in one segment counts by its first record.
        if (const auto first = segment->find_id(id); first && *first != i) continue;
        if (tombstones.has_node(id) || !taken.insert(id)) continue;
        if (held_by_any(read, id)) continue;
        TRY_ASSIGN(const bool hidden, passed_over.hold(id));
        if (!hidden) out.push_back(segment->record_at(i));
      }
      read.push_back(segment);
      return {};
    }));
    return out;
  }
  // Every id of every segment read goes into the seen set: size it once.
  uint64_t to_read = 0;
  for (const SegmentDescriptor* d : order) to_read += d->record_count;
  FlatIdSet seen(to_read);
  TRY(walk([&](const NodeSegmentHandle& segment) -> GraphStatus {
    const uint64_t count = segment->record_count();
    for (uint64_t i = 0; i < count; ++i) {
      const u128 id = segment->id_at(i);
      if (!seen.insert(id) || tombstones.has_node(id)) continue;
      TRY_ASSIGN(const bool hidden, passed_over.hold(id));
      if (!hidden) out.push_back(segment->record_at(i));
    }
    return {};
  }));
  return out;
}

GraphResult<std::vector<NodeRecord>> nodes_of_files(const SegmentSource& source, const ReadSnapshot& snapshot,
                                                    std::span<const std::string> files) {
  std::vector<NodeRecord> out;
  if (files.empty()) return out;
  std::unordered_map<std::string_view, size_t> position;
  for (size_t i = 0; i < files.size(); ++i) position.try_emplace(files[i], i);
  auto descriptor_may_hold_any = [&](const SegmentDescriptor& d) {
    return std::any_of(files.begin(), files.end(),
                       [&](const std::string& f) { return descriptor_may_hold(d, std::nullopt, f); });
  };
  auto zone_map_may_hold_any = [&](const NodeSegment& s) {
    return std::any_of(files.begin(), files.end(),
                       [&](const std::string& f) { return zone_map_may_hold(s, std::nullopt, f); });
  };
  const auto order = newest_first(snapshot.node_segments, snapshot.l1_node_segments);
  PassedOverSegments passed_over(source);
  const TombstoneView& tombstones = *snapshot.tombstones;
  std::vector<std::vector<NodeRecord>> by_file(files.size());
  // The segments read so far, newest first. A record of a changed file
  // counts only when no newer record of its id exists: those are few, so
  // each is looked up in the newer segments (read or passed over) instead of
  // remembering every id read.
  std::vector<NodeSegmentHandle> read;
  FlatIdSet taken;
  for (const SegmentDescriptor* d : order) {
    if (!descriptor_may_hold_any(*d)) {
      passed_over.add(*d, nullptr);
      continue;
    }
    TRY_ASSIGN(const NodeSegmentHandle segment, resolve_node_segment(source, *d));
    if (!segment) continue;
    if (!zone_map_may_hold_any(*segment)) {
      passed_over.add(*d, segment);
      continue;
    }
    const uint64_t count = segment->record_count();
    const auto visit = [&](uint64_t i) -> GraphStatus {
      const auto at = position.find(segment->file_at(i));
      if (at == position.end()) return {};
      const u128 id = segment->id_at(i);
      // An id held twice in one segment counts by its first record.
      if (const auto first = segment->find_id(id); first && *first != i) return {};
      if (tombstones.has_node(id) || !taken.insert(id)) return {};
      if (held_by_any(read, id)) return {};
      TRY_ASSIGN(const bool hidden, passed_over.hold(id));
      if (!hidden) by_file[at->second].push_back(segment->record_at(i));
      return {};
    };
    if (count >= kMinFileIndexRecords) {
      // The records of the files, from the segment's file index, in
      // ascending order as the pass over every record meets them.
      const NodeFileRecords& index = file_records_of(*segment);
      RecordList records;
      for (const auto& [file, at] : position) {
        const auto it = index.by_file.find(std::string(file));
        if (it != index.by_file.end()) records.insert(records.end(), it->second.begin(), it->second.end());
      }
      std::sort(records.begin(), records.end());
      for (const uint64_t i : records) TRY(visit(i));
    } else {
      for (uint64_t i = 0; i < count; ++i) TRY(visit(i));
    }
    read.push_back(segment);
  }
  for (auto& records : by_file) {
    for (NodeRecord& r : records) out.push_back(std::move(r));
  }
  return out;
}

GraphResult<std::optional<NodeRecord>> node_by_id(const SegmentSource& source, const ReadSnapshot& snapshot,
                                                  u128 id) {
  if (snapshot.tombstones->has_node(id)) return std::optional<NodeRecord>{};
  for (const SegmentDescriptor* d : newest_first(snapshot.node_segments, snapshot.l1_node_segments)) {
    TRY_ASSIGN(const NodeSegmentHandle segment, resolve_node_segment(source, *d));
    if (!segment || !segment->bloom().may_contain(id)) continue;
    if (const auto at = segment->find_id(id)) return std::optional<NodeRecord>(segment->record_at(*at));
  }
  return std::optional<NodeRecord>{};
}

GraphResult<std::vector<std::optional<NodeRecord>>> nodes_by_id(const SegmentSource& source,
                                                                const ReadSnapshot& snapshot,
                                                                std::span<const u128> ids) {
  std::vector<std::optional<NodeRecord>> out(ids.size());
  // The positions still to find; a tombstoned id reads nothing.
  std::vector<size_t> open;
  open.reserve(ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    if (!snapshot.tombstones->has_node(ids[i])) open.push_back(i);
  }
  for (const SegmentDescriptor* d : newest_first(snapshot.node_segments, snapshot.l1_node_segments)) {
    if (open.empty()) break;
    TRY_ASSIGN(const NodeSegmentHandle segment, resolve_node_segment(source, *d));
    if (!segment) continue;
    size_t kept = 0;
    for (const size_t i : open) {
      const u128 id = ids[i];
      if (segment->bloom().may_contain(id)) {
        if (const auto at = segment->find_id(id)) {
          out[i] = segment->record_at(*at);
          continue;
        }
      }
      open[kept++] = i;
    }
    open.resize(kept);
  }
  return out;
}

}  // namespace read_snapshot
}  // namespace quor::storage
