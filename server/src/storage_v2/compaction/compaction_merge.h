// Compaction merge jobs: one shard's segments of a kind become one image.
//
// A job reads the shard's level-0 segments newest first and then its level-1
// segment, keeps the first (newest) record of each key, folds the record tags
// of repeated keys when any input carries a tag block, drops the keys the
// shard's tombstone view holds, sorts the survivors by key and writes them as
// one segment image in memory. The jobs only read the shard (which must not
// change meanwhile) and write no file; any number may run at once on
// different threads.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "error/graph_error.h"
#include "storage_v2/shard/shard.h"
#include "storage_v2/segment/writer.h"

namespace quor::storage {

// The image of a new segment and what the writer reported for it.
struct ShardMergeOutput {
  std::vector<uint8_t> image;
  SegmentWriteInfo info;
};

// Nothing when no record of the kind survives. Errors: UnknownSemiringId,
// MixedSemiringId, MalformedTag from the tags; the writer's InvalidFormat.
using MergeResult = GraphResult<std::optional<ShardMergeOutput>>;

// The node merge: key id, sorted by id (unsigned).
MergeResult merge_shard_nodes(const Shard& shard);

// The edge merge: key (src, dst, edge_type), sorted by src, dst, then type
// bytes (a proper prefix first). Only edge tombstones apply.
MergeResult merge_shard_edges(const Shard& shard);

// Both merges of one shard as the two halves of a fork-join on the current
// data-parallel pool (the edge half may run on another worker); the node
// result first. Each half reports its own error.
std::pair<MergeResult, MergeResult> compact_shard(const Shard& shard);

}  // namespace quor::storage
