// ResolvedSegments: the segments of one read snapshot, resolved once, and the
// point reads of a traversal over them.
//
// A traversal asks for the neighbours of many nodes on one snapshot, and each
// neighbour list tests every edge segment's source filter and every node
// segment's id filter. Resolving each descriptor through the segment cache
// for every such test costs more than the tests themselves, so the handles
// are resolved once, in the order the reads walk them, and kept with the
// snapshot they came from. The reads answer exactly what the record scans of
// read_snapshot.h answer for the same snapshot.
//
// Immutable once made: any number of threads may read one at once. Holding
// it keeps its segments mapped (the holder lets it go when compaction
// replaces them).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/u128.h"
#include "error/graph_error.h"
#include "storage_v2/snapshot/read_snapshot.h"
#include "storage_v2/segment/segment_cache.h"

namespace quor::storage {

struct ResolvedSegments {
  ReadSnapshot snapshot;
  // Both levels in visibility order (read_snapshot::visibility_order): the
  // order of node reads, and the order in which edges_by_src meets edges.
  std::vector<NodeSegmentHandle> nodes;
  std::vector<EdgeSegmentHandle> edges;
  // The in-memory key filters (KeyFilter) of the segments above, entry i of
  // segment i: a point read tests every segment's filter, and these tables
  // let it load each filter's line directly (made by `of`, which every maker
  // uses).
  std::vector<KeyFilter::View> node_filters;
  std::vector<KeyFilter::View> edge_src_filters;
  std::vector<KeyFilter::View> edge_dst_filters;

  // The resolution of snapshot with these handles, in visibility order, and
  // the filter tables of them.
  static std::shared_ptr<const ResolvedSegments> of(ReadSnapshot snapshot, std::vector<NodeSegmentHandle> nodes,
                                                    std::vector<EdgeSegmentHandle> edges);

  // Resolves every segment of snapshot. Errors: the first resolution error
  // (Io or InvalidFormat); a descriptor that an in-memory store does not
  // hold is left out, as the scans skip it.
  static GraphResult<std::shared_ptr<const ResolvedSegments>> resolve(const SegmentSource& source,
                                                                      const ReadSnapshot& snapshot);

  // Whether other lists the same segments with the same tombstones, so that
  // this resolution serves it.
  bool serves(const ReadSnapshot& other) const;
};

namespace read_snapshot {

// Whether id is live: the tombstones do not hold it and some node segment
// does (each segment's filter first).
bool node_live(const ResolvedSegments& segments, u128 id);

// The live record of id: nothing when the tombstones hold it, else the first
// record of id in the node segments' visibility order (each segment's filter
// first), as node_by_id answers over the same snapshot.
std::optional<NodeRecord> node_record(const ResolvedSegments& segments, u128 id);

// The live edges leaving src (edges_to_over: arriving at dst), as
// edges_by_src (edges_by_dst) answers over the same snapshot: the segments
// already resolved, instead of each resolved through the cache again.
std::vector<EdgeRecord> edges_from_over(const ResolvedSegments& segments, u128 src, EdgeTypeFilter types);
std::vector<EdgeRecord> edges_to_over(const ResolvedSegments& segments, u128 dst, EdgeTypeFilter types);

// Appends the destinations of the live edges leaving src, one per edge in the
// order edges_by_src returns the edges: each key once, tombstoned keys left
// out, only the listed types when a filter is given.
void destinations_from(const ResolvedSegments& segments, u128 src, EdgeTypeFilter types, std::vector<u128>& out);

// The neighbour lists of ids, one after another: for each id the
// destinations that destinations_from gives whose node is live (node_live),
// appended to out in that order, with ends[k] the end of id k's list in out
// (ends is replaced). The lookups of all ids are interleaved stage by stage
// (filters, then key columns, then records), so that their memory loads
// overlap instead of waiting one after another; the answers are those of the
// lookups one by one.
void live_neighbors(const ResolvedSegments& segments, std::span<const u128> ids, EdgeTypeFilter types,
                    std::vector<u128>& out, std::vector<size_t>& ends);

// The breadth-first walk from start over live_neighbors: every node met
// within max_depth levels, once, in visiting order (level by level, each
// level in queue order; a start id repeated or met again later counts once).
// The neighbours of the last level are not looked up.
std::vector<u128> breadth_first(const ResolvedSegments& segments, std::span<const u128> start, uint32_t max_depth,
                                EdgeTypeFilter types);

}  // namespace read_snapshot
}  // namespace quor::storage
