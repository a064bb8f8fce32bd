// Compaction merge jobs: one shard's segments of a kind become one image.
//
// A job reads the shard's segments of a kind newest first (level 0 by
// segment id, then the level-1 segment), keeps the first (newest)
// record of each key, folds the record tags of repeated keys when any input
// carries a tag block, drops the keys the shard's tombstone view holds and
// the records that a segment of another shard with a higher id supersedes
// (the node or edge has moved to that shard since), sorts the survivors by
// key and writes them as one segment image in memory. The jobs only read the
// shards (which must not change meanwhile) and write no file; any number may
// run at once on different threads.
//
// Dropping superseded records keeps a rule the readers rely on: a level-1
// segment, whose id is higher than that of every segment published before
// it, holds no record older than one of the same key in a segment of another
// shard that ranks lower.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "error/graph_error.h"
#include "storage_v2/shard/cross_shard_keys.h"
#include "storage_v2/shard/shard.h"
#include "storage_v2/segment/writer.h"

namespace quor::storage {

// The image of a new segment and what the writer reported for it.
struct ShardMergeOutput {
  std::vector<uint8_t> image;
  SegmentWriteInfo info;
};

// The segments of the other shards of a store, each with its segment id, as
// the merge of one shard tests them. Views into the shards: valid while the
// shards do not change.
class OtherShardSegments {
 public:
  OtherShardSegments() = default;
  // The level-0 and level-1 segments of every shard but the one at except.
  static OtherShardSegments of(const std::vector<Shard>& shards, size_t except);
  // Given segments, each with its rank; the segments must outlive the result.
  static OtherShardSegments of(std::vector<std::pair<uint64_t, const NodeSegment*>> nodes,
                               std::vector<std::pair<uint64_t, const EdgeSegment*>> edges);

  // Whether a segment ranked above than holds a record of id (or key). A
  // segment ranks by its id, a level-1 segment below every level-0 segment
  // of its shard (as the readers order them).
  bool newer_node(u128 id, uint64_t than) const;
  bool newer_edge(const EdgeKey& key, uint64_t than) const;

  // Limits the tests to the keys keys may hold in more than one shard: any
  // other key has no record in another shard, so it is never newer there.
  // keys must outlive the tests; without it every key is tested.
  OtherShardSegments& only(const CrossShardKeys* keys) {
    keys_ = keys;
    return *this;
  }

 private:
  const CrossShardKeys* keys_ = nullptr;
  // Highest rank first, so a test stops at the first rank at or below than.
  std::vector<std::pair<uint64_t, const NodeSegment*>> nodes_;
  std::vector<std::pair<uint64_t, const EdgeSegment*>> edges_;
};

// Nothing when no record of the kind survives. Errors: UnknownSemiringId,
// MixedSemiringId, MalformedTag from the tags; the writer's InvalidFormat.
using MergeResult = GraphResult<std::optional<ShardMergeOutput>>;

// One input of a merge: a segment and the rank the readers give it.
template <class Segment>
struct RankedSegment {
  uint64_t rank = 0;
  const Segment* segment = nullptr;
};

// The merge of given inputs, highest rank first: the first record of each key
// wins, record tags of repeated keys are folded, keys that dropped holds (when
// given) are left out, and so is a record that a segment of others ranked
// above its input holds. The shard merges below are this over a shard's
// segments; a merge of some level-0 segments of a shard passes no tombstones
// and every other segment of the store as others.
MergeResult merge_node_inputs(const std::vector<RankedSegment<NodeSegment>>& inputs, const TombstoneView* dropped,
                              const OtherShardSegments& others);
MergeResult merge_edge_inputs(const std::vector<RankedSegment<EdgeSegment>>& inputs, const TombstoneView* dropped,
                              const OtherShardSegments& others);

// The node merge: key id, sorted by id (unsigned).
MergeResult merge_shard_nodes(const Shard& shard, const OtherShardSegments& others = {});

// The edge merge: key (src, dst, edge_type), sorted by src, dst, then type
// bytes (a proper prefix first). Only edge tombstones apply.
MergeResult merge_shard_edges(const Shard& shard, const OtherShardSegments& others = {});

// Both merges of one shard as the two halves of a fork-join on the current
// data-parallel pool (the edge half may run on another worker); the node
// result first. Each half reports its own error.
std::pair<MergeResult, MergeResult> compact_shard(const Shard& shard, const OtherShardSegments& others = {});

}  // namespace quor::storage
