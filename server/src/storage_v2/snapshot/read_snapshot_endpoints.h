// Snapshot scans that read only the id and type columns of segments: the
// endpoint pairs of one edge type, the number of live edges, and the number
// of live nodes of each node type.
//
// They answer what the record scans of read_snapshot.h answer, reduced to
// endpoints or to a count, without building records (metadata is never
// copied). Visibility, tombstones, errors and thread-safety are those of the
// record scans.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/u128.h"
#include "error/graph_error.h"
#include "storage_v2/snapshot/read_snapshot.h"

namespace quor::storage::read_snapshot {

using EdgeEndpoints = std::pair<u128, u128>;

// The distinct (source, destination) pairs of the live edges of exactly one
// type, sorted by source then destination: the endpoints of what
// edges_by_type returns.
GraphResult<std::vector<EdgeEndpoints>> edge_pairs_by_type(const SegmentSource& source,
                                                           const ReadSnapshot& snapshot, std::string_view edge_type);

// The number of live edges: the length of what all_edges returns. The keys
// are split by their hash into `parts` counted side by side on the
// data-parallel pool (the calling thread waits, its processors widened for
// the pool's workers); 0 chooses: one part for a small snapshot, else one
// per processor of the pool, at most 16. The count is the same for any.
GraphResult<uint64_t> count_edges(const SegmentSource& source, const ReadSnapshot& snapshot, unsigned parts = 0);

// The number of live nodes of each node type (types without live nodes are
// absent): the types of what nodes_by_type_file returns unfiltered, counted.
// A count that passes over every record with a seen set (many segments not
// counted before) splits the ids into parts as count_edges does.
GraphResult<std::unordered_map<std::string, uint64_t>> count_node_types(const SegmentSource& source,
                                                                        const ReadSnapshot& snapshot,
                                                                        unsigned parts = 0);

}  // namespace quor::storage::read_snapshot
