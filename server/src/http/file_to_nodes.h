// The file-to-nodes cache: the ids of every node of the default database,
// grouped by file, for the views that carry edges of hidden nodes onto
// visible nodes of the same file.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/u128.h"
#include "error/graph_error.h"
#include "graph/graph_store.h"
#include "http/versioned_slot.h"

namespace quor::http {

using common::u128;

// File path -> node ids of that file, in the order of the all-nodes query;
// nodes without a file under the empty path.
using FileToNodes = std::unordered_map<std::string, std::vector<u128>>;
using FileToNodesCache = VersionedSlot<FileToNodes>;

// The map for the store at `version`, built (and kept) when the cache holds
// none for that version: all node ids, each looked up (in parallel over
// slices of the id list; ids without a node are dropped) and grouped by file.
// A build logs "[http] built file_to_nodes cache: {} files, {} nodes, {}ms".
// Fails only when the store cannot be read.
GraphResult<std::shared_ptr<const FileToNodes>> build_file_to_nodes(FileToNodesCache& cache,
                                                                    const graph::GraphStore& store,
                                                                    const std::optional<DataVersion>& version);

// Looks every id up on the store, data-parallel over contiguous slices;
// result[i] is the node of ids[i] (absent when the store has none). Fails
// with the first read error.
GraphResult<std::vector<std::optional<graph::EngineNode>>> fetch_nodes(const graph::GraphStore& store,
                                                                       const std::vector<u128>& ids);

// Whole milliseconds since `start` on the monotonic clock.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace quor::http
