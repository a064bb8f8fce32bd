// The write-then-publish step that flush and the serial commit share.
//
// write_all_buffers writes the buffers of every shard as new level-0 segments,
// the shards on several threads at once (ids from the manifest store's
// counter, taken first in shard order, node before edge),
// syncs the new files and their shard directories unless the store defers
// syncing or lives in memory, and returns the staged outputs without changing
// any shard. The caller commits a manifest version naming the descriptors
// and attaches the outputs only once published() says the version is in
// place. Exclusive access to the shards and the manifest store.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "error/graph_error.h"
#include "storage_v2/manifest/manifest_files.h"
#include "storage_v2/manifest/manifest_store.h"
#include "storage_v2/shard/multi_shard_flush.h"
#include "storage_v2/shard/node_shard_map.h"
#include "storage_v2/shard/shard.h"

namespace quor::storage {

struct MultiShardStore;

struct StagedFlush {
  std::vector<std::optional<ShardFlushOutput>> outputs;  // one slot per shard
  std::vector<SegmentDescriptor> node_descriptors;       // shard_id = shard index, shard order
  std::vector<SegmentDescriptor> edge_descriptors;
  size_t shards_written = 0;
};

// Errors: those of write_shard_buffers and of the sync (Io). Segment ids
// taken before a failure are not given back.
GraphResult<StagedFlush> write_all_buffers(std::span<const Shard> shards, ManifestStore& manifest_store);

// The same for records already gathered per shard (one node and one edge
// build per shard, in shard order; the builds are consumed): the segments go
// to each shard's directory, the shards themselves are not read otherwise.
GraphResult<StagedFlush> write_all_builds(std::span<const Shard> shards, std::vector<NodeSegmentBuild>& nodes,
                                          std::vector<EdgeSegmentBuild>& edges, ManifestStore& manifest_store);

// The node map of a store rebuilt with room for what a commit places, on
// another thread while the commit writes and publishes its version: only the
// committer changes the map, and only once the version is in place, so it is
// read meanwhile as the readers read it. The destructor waits for the job.
struct GrowingNodeShards {
  std::optional<NodeShardMap> map;
  std::shared_ptr<StartedJob> job;

  GrowingNodeShards(const NodeShardMap& from, size_t entries);
  ~GrowingNodeShards();
  GrowingNodeShards(const GrowingNodeShards&) = delete;
  GrowingNodeShards& operator=(const GrowingNodeShards&) = delete;

  // The grown map once the job has ended; null when it failed (the map then
  // grows in place).
  NodeShardMap* take();
};

// Before a commit that files up to `filed` ids in the store's node map in
// all: when the map lacks room, its grown copy starts in growing; seven
// eighths of the way to doubling, the next table is faulted in on another
// thread instead, so that the commit that doubles the map copies into memory
// that is ready rather than waiting for its faults (a doubling at a million
// nodes took 190 ms, 34 ms with its table ready; at 130,000 nodes in a
// loaded bulk load one took 365 ms). Not sooner: the block stays resident
// until the doubling takes it. The committer's thread only.
void prepare_node_map_growth(MultiShardStore& store, size_t filed, std::optional<GrowingNodeShards>& growing);

// Whether the manifest store's current version is version: a commit that
// fails after "current.json" named its version (a pruning error) still
// published it.
inline bool published(const ManifestStore& manifest_store, uint64_t version) {
  return manifest_store.manifest.version == version;
}

// Whether segment files must be synced before a manifest names them.
inline bool wants_sync(const ManifestStore& manifest_store) {
  return manifest_store.root.has_value() && !manifest_store.skip_sync;
}

}  // namespace quor::storage
