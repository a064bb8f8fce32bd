// Name search: nodes whose names resemble a query name, across all shards.
//
// Candidates come from each shard's level-1 token index, ranked there by the
// share of name tokens they have in common with the query (best_matches: at
// most 40 per shard, scoring at least 0.3). This step keeps, in shard order
// and each shard's rank order, the candidates that are not tombstoned in the
// snapshot and not already returned from an earlier shard; with a node type,
// only those whose live record in the snapshot has that type. Shards without
// a token index contribute nothing. Runs on the caller's thread; reads the
// shards' token indexes, which only compaction replaces (with the store held
// exclusively). Errors: those of the node lookups (an unreadable segment).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "error/graph_error.h"
#include "storage_v2/index/token.h"
#include "storage_v2/snapshot/read_snapshot.h"
#include "storage_v2/segment/segment_cache.h"

namespace quor::storage {

GraphResult<std::vector<NameMatch>> search_names(const SegmentSource& source, const ReadSnapshot& snapshot,
                                                 std::string_view query,
                                                 std::optional<std::string_view> node_type = std::nullopt);

}  // namespace quor::storage
