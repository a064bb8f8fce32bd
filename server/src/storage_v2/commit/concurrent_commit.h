// The concurrent batch commit of a multi-shard store on disk.
//
// commit_batch replaces everything the store holds for a set of source files
// (the changed files) by a batch of new nodes and edges without the
// database's exclusive lock: the commit handler calls it under the shared
// lock, so several batches are prepared at once. Each call
//   1. captures a read snapshot of the current manifest (pinned) under the
//      engine's state mutex,
//   2. finds in that snapshot the old nodes of the changed files and the
//      edges that go with them (tombstones; protected node types survive),
//   3. routes the new records to shards and writes one node and one edge
//      segment file per shard that receives records, each with a segment id
//      taken under the engine's state mutex, and starts the syncs of the
//      files and their shard directories unless the manifest store skips
//      syncing (the group commit waits for them before "current.json" names
//      the version that lists the files; a node id
//      or edge key named twice in the batch is written once, as its later
//      record, which is what the serial commit keeps too),
//   4. hands it all to the group commit, whose result it returns, and
//      unpins the snapshot.
//
// How the engine calls it: with its state mutex and manifest store as an
// EngineState, the store's GroupCommit (one per store, owned beside the
// store by the engine), holding the database's shared lock and no other lock
// of the engine. The snapshot comes from the manifest store's published
// state and segment ids from its atomic counter, so the preparation takes no
// engine mutex; the group commit takes it for each pass, during which the
// leader also changes
// the store's shards and placement maps; every other user of those must hold
// the engine mutex while commits may run.
//
// Errors: Io for a segment file or shard directory that cannot be created,
// written or synced; the segment readers' errors; the group commit's results
// (ConflictedCommit for a stale or overlapping batch, which the handler
// retries with a fresh snapshot; any other error is final). InvalidFormat
// "commit_batch requires a disk-backed store" for a store without a
// directory. A failure before the hand-over publishes nothing; segment files
// already written stay on disk, named by no manifest, until garbage
// collection.
//
// Counters of the store: commits_in_flight while a call runs, and
// peak_commits_in_flight raised to the value reached.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "error/graph_error.h"
#include "storage_v2/commit/group_commit.h"
#include "storage_v2/manifest/manifest.h"
#include "storage_v2/shard/multi_shard.h"
#include "storage_v2/segment/types.h"

namespace quor::storage {

// A record to queue right behind the commit's own (a level-0 merge prepared
// beside it), asked for just before the hand-over; nothing when there is none.
using BesideRecord = std::function<std::optional<PendingCommit>()>;

// Takes the nodes, edges and tags; borrows the file lists. changed_files keep
// their order and duplicates. With `beside`, the record it gives is handed
// over with the commit's (GroupCommit::commit_with).
GraphResult<CommitSummary> commit_batch(MultiShardStore& store, GroupCommit& group, EngineState engine,
                                        const std::vector<std::string>& changed_files, std::vector<NodeRecord> nodes,
                                        std::vector<EdgeRecord> edges, Tags tags,
                                        const std::vector<std::string>& protected_types,
                                        const BesideRecord& beside = {});

// Takes the next segment id of the manifest store under the engine mutex.
uint64_t allocate_segment_id(EngineState engine);

}  // namespace quor::storage
