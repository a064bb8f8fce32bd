// GroupCommit: the serial publication step of concurrent batch commits.
//
// Each committing thread prepares its batch on its own (commit_batch in
// concurrent_commit.h: old records found, new segment files written and
// opened) and hands it over as one PendingCommit. The first thread that finds
// nobody serving the queue becomes the leader and runs one pass; every other
// thread waits for its own result. A leader that finds commits queued after
// its pass hands the leadership to the oldest of their threads and returns
// at once with its own result, so that its client does not wait behind the
// commits of others; the new leader's pass holds its own commit. One pass takes every
// queued commit, refuses those that conflict, merges the others into one
// ManifestEdit, publishes it with ManifestStore::commit_edit and then makes
// the published segments part of the store's in-memory state: the segment
// cache, and the shards' own level-0 lists, tombstone views and placement maps
// (node_shards, file_nodes, edge_shards), so that flush, compaction, the
// serial ingest and edge routing see exactly what the manifest lists.
//
// Results: a commit gets its CommitSummary with the version that published
// it, a ConflictedCommit when its snapshot is older than the last commit of
// one of its files, when an earlier commit of the same pass changes one of
// its files, or when a level-0 merge published after its snapshot holds a
// key of one of its segments and outranks it (the retry writes segments that
// rank above the merge), or the real error of the step that failed (an I/O
// failure is an Io error, never a conflict).
//
// Level-0 merges (level0_merge.h) go through the same queue. A pass decides
// its merges after its commits: a merge is refused (ConflictedCommit with no
// files) when one of its inputs has left the level 0, or when a segment
// published since its snapshot, this pass's included, ranks below the merged
// segment and holds one of its keys; otherwise the edit removes the inputs
// and adds the merged segment, and the totals lose the inputs' records and
// gain its own. A commit reported as failed is never published:
// a waiter that gives up first withdraws its record from the queue, and once
// a pass has taken a record the waiter keeps waiting for the pass's result.
// A leader always hands every record it took its result and clears or passes
// on its leadership, also when a pass fails unexpectedly; a thread chosen to
// lead never withdraws its record.
//
// Thread-safety: commit() may be called from any number of threads at once.
// Locks: the queue mutex is never held together with another lock; the
// leader holds the engine's state mutex for a whole pass and inside it takes
// the store's file-version mutex and the segment-cache locks one at a time;
// slot mutexes are taken alone. Readers do not take that mutex: they capture
// the manifest store's published state, which a pass replaces only at its
// end, once the new version's segments are in the cache and the engine's read
// preparation (EngineState::prepare_reads) has run over it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/u128.h"
#include "error/graph_error.h"
#include "storage_v2/manifest/manifest.h"
#include "storage_v2/manifest/manifest_store.h"
#include "storage_v2/shard/multi_shard.h"
#include "storage_v2/shard/shard.h"
#include "storage_v2/segment/types.h"
#include "storage_v2/snapshot/read_snapshot.h"

namespace quor::storage {

// What readers of a new version would otherwise do first, done by the
// leader of the pass that publishes it: called with the version's read
// snapshot once its segments are in the store's memory and before readers can
// capture it, under the engine's state mutex. It must not take that mutex,
// and its failures are its own (the version is published regardless).
using ReadPreparation = std::function<void(const ReadSnapshot& next)>;

// What the engine may start for a commit still in preparation: called by the
// committing thread, before it writes its segments, with the snapshot the
// commit was prepared from and the node ids and edge keys it sends. It must
// not take the engine's state mutex, and its failures are its own.
using KeyPreparation =
    std::function<void(const ReadSnapshot& from, std::span<const u128> node_ids, std::span<const EdgeKey> edge_keys)>;

// The engine's state as the commit path reaches it: the state mutex and the
// manifest store it guards, and the engine's read and key preparations, if
// any. The same mutex guards the multi-shard store's shards and placement
// maps, which only the leader of a pass changes while commits run. Every
// reference must outlive every commit that uses it.
struct EngineState {
  std::mutex& mutex;
  ManifestStore& manifest_store;
  const ReadPreparation* prepare_reads = nullptr;
  const KeyPreparation* prepare_keys = nullptr;
};

// What a committing thread receives on success.
struct CommitSummary {
  std::vector<std::string> changed_files;   // request order
  std::vector<u128> removed_node_ids;       // the node tombstones
  std::set<std::string> changed_node_types;
  std::set<std::string> changed_edge_types;
  uint64_t nodes_added = 0;
  uint64_t nodes_removed = 0;
  uint64_t nodes_modified = 0;
  uint64_t edges_removed = 0;
  uint64_t committed_version = 0;  // set by the group commit
};

// An edge key whose type text is shared by every key of one batch.
struct InternedEdgeKey {
  u128 src = 0;
  u128 dst = 0;
  std::shared_ptr<const std::string> edge_type;

  EdgeKey owned() const { return EdgeKey{src, dst, *edge_type}; }
};

// The hand-off cell between a committing thread and the leader: a mutex
// around the optional result and a condition variable the thread waits on.
struct CommitSlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<GraphResult<CommitSummary>> result;
  bool lead = false;  // set when the waiting thread is to lead the next pass
};

// The placement a commit adds to the store's maps once it is published.
struct CommitPlacement {
  std::vector<std::pair<u128, uint16_t>> node_shards;             // input order, later wins
  // Every input node's id under its file, one entry per run of nodes of one
  // file in input order (a file may have several).
  std::vector<std::pair<std::string, std::vector<u128>>> file_nodes;
  std::vector<std::pair<std::string, u128>> removed_file_nodes;   // (file, id) of every node tombstone
  std::vector<std::pair<u128, uint16_t>> edge_shards;             // source -> shard of file-context edges
  uint64_t unroutable_edges = 0;  // input edges that went to no segment
};

// What a level-0 merge replaces (level0_merge.h): level-0 segments of one
// kind in one shard, by the merged segment that the record adds (none when
// every record of the inputs is superseded elsewhere).
struct Level0Replacement {
  SegmentType kind = SegmentType::Nodes;
  uint16_t shard = 0;
  std::vector<uint64_t> replaced;       // the input segment ids
  uint64_t replaced_records = 0;        // the sum of their record counts
  uint64_t segment_id = 0;              // the id of the merged segment (allocated even when none is written)
  std::vector<uint64_t> known;          // sorted: the level-0 ids of the kind in the merge's snapshot
};

// One prepared batch, moved into the queue whole.
struct PendingCommit {
  std::vector<std::string> changed_files;
  std::vector<SegmentDescriptor> added_node_segments;  // shard_id set on each
  std::vector<SegmentDescriptor> added_edge_segments;
  std::vector<u128> node_tombstones;
  std::vector<InternedEdgeKey> edge_tombstones;
  std::vector<u128> new_node_ids;
  std::vector<EdgeKey> new_edge_keys;
  // Parallel to added_node_segments / added_edge_segments.
  std::vector<std::pair<uint64_t, NodeSegmentHandle>> opened_node_segments;
  std::vector<std::pair<uint64_t, EdgeSegmentHandle>> opened_edge_segments;
  CommitSummary summary;
  Tags tags;
  std::shared_ptr<CommitSlot> result_slot = std::make_shared<CommitSlot>();
  uint64_t snapshot_version = 0;
  CommitPlacement placement;
  // The segment files written, and whether they and their directories were
  // synced: a record prepared while syncing was off is synced by the leader
  // when syncing is on by the time it is published.
  std::vector<std::filesystem::path> segment_files;
  bool segment_files_synced = false;
  // When set, the syncs of those files and their directories, started when
  // they were written: the pass that publishes the record waits for them
  // beside its own writes, before "current.json" names the version.
  std::shared_ptr<StartedJob> segment_sync;
  // The ids and keys the batch sent but left out because its snapshot held
  // them exactly as sent, and the sorted ids of every segment of that
  // snapshot: the commit is refused when a segment published since may hold
  // a newer record of one of them.
  std::vector<u128> unchanged_node_ids;
  std::vector<EdgeKey> unchanged_edge_keys;
  std::vector<uint64_t> snapshot_segments;
  // Set for a level-0 merge instead of a batch: it names no files and
  // tombstones nothing; its merged segment is its one added segment.
  std::optional<Level0Replacement> replaces;
};

// A level-0 merge written to disk and not yet handed to the group commit.
struct PreparedLevel0Merge {
  PendingCommit record;
  std::optional<std::filesystem::path> file;  // the merged segment's file, if one was written
};

// Where merges prepared beside commits (level0_merge.h) meet the commits
// that queue them: the commits between their start and their hand-over, and
// a ready merge parked for one of them. Guarded by mu; a merge is parked
// only while a commit is in preparation, and each commit looks for one when
// it hands over, so a parked merge is always taken. A ready merge with no
// commit in preparation waits a little on commit_started for one.
struct BesideMerges {
  std::mutex mu;
  std::condition_variable commit_started;  // preparing went up
  size_t preparing = 0;
  std::optional<PreparedLevel0Merge> parked;
};

// A level-0 merge the group commit published, kept while commits prepared
// before it may still arrive: such a commit's segments rank below the merged
// one when their ids are lower, so one that holds a key of it is refused.
struct PublishedMerge {
  uint64_t version = 0;
  SegmentType kind = SegmentType::Nodes;
  uint64_t segment_id = 0;
  NodeSegmentHandle nodes;  // the merged segment of its kind
  EdgeSegmentHandle edges;
};

// The published merges that commits still in preparation may have missed,
// and the newest version of one that was let go although such a commit may
// still arrive (a commit prepared from an older version is refused).
struct MergeLog {
  std::deque<PublishedMerge> merges;
  uint64_t forgotten_version = 0;
};

// How long a waiting thread waits before it tries to withdraw its commit:
// `timed_out_waits` waits of `wait_slice` each that end without a result.
struct GroupCommitOptions {
  std::chrono::milliseconds wait_slice{5000};
  unsigned timed_out_waits = 9;
};

class GroupCommit {
 public:
  explicit GroupCommit(GroupCommitOptions options = {}) : options_(options) {}
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Publishes pending (see the file comment) and returns its result. The
  // caller holds no lock of the store or the engine. A waiter whose record is
  // still queued after the timed-out waits withdraws it and gets an empty
  // ConflictedCommit (files [], versions 0): nothing of it is published, so a
  // retry is safe. Counters of store: commit_conflicts per refused commit;
  // batches_committed, commit_rounds and largest_round per published pass.
  GraphResult<CommitSummary> commit(MultiShardStore& store, PendingCommit pending, EngineState engine);

  // The same, with a level-0 merge queued right behind pending under the same
  // lock, so that the pass that decides pending decides the merge too
  // (nothing is queued between them; the commit stays ahead, so its thread
  // is the one chosen to lead). The merge's result goes to its slot, which
  // the caller then reads with await().
  GraphResult<CommitSummary> commit_with(MultiShardStore& store, PendingCommit pending, PendingCommit merge,
                                         EngineState engine);

  // Waits for the result of a record queued by commit_with, as its thread
  // would (leading a pass when chosen, withdrawing it after the timed-out
  // waits). The caller holds no lock of the store or the engine.
  GraphResult<CommitSummary> await(MultiShardStore& store, const std::shared_ptr<CommitSlot>& slot,
                                   EngineState engine);

  // Introspection for tests and diagnostics (each takes the queue mutex).
  size_t queued() const;
  bool leader_active() const;

  // At most one level-0 merge of the store runs at a time: try_begin_merge
  // is true for the caller that may run one, which calls end_merge after.
  bool try_begin_merge() { return !merging_.exchange(true); }
  void end_merge() { merging_.store(false); }
  // The hand-over of merges prepared beside commits, for level0_merge.cc.
  BesideMerges& beside_merges() { return beside_merges_; }

 private:
  using Results = std::vector<GraphResult<CommitSummary>>;

  // Queues pending, and behind it under the same lock the record given, then
  // leads a pass or waits for pending's result (commit, commit_with).
  GraphResult<CommitSummary> submit(MultiShardStore& store, PendingCommit pending,
                                    std::optional<PendingCommit> behind, EngineState engine);
  GraphResult<CommitSummary> lead(MultiShardStore& store, const std::shared_ptr<CommitSlot>& own, EngineState engine);
  // Hands error to every record still waiting (the taken batch and the
  // queue), clears the leadership and returns error as the leader's own.
  GraphResult<CommitSummary> abandon(const std::shared_ptr<CommitSlot>& own, std::vector<PendingCommit>& batch,
                                     const GraphError& error);
  GraphResult<CommitSummary> follow(MultiShardStore& store, const std::shared_ptr<CommitSlot>& slot,
                                    EngineState engine);
  enum class Withdrawal { Withdrawn, Taken, Promoted };
  // Removes the queued record of slot unless a pass took it or its thread
  // was chosen to lead the next pass.
  Withdrawal withdraw(const std::shared_ptr<CommitSlot>& slot);
  // Takes every queued record; clears the leadership when there is none.
  std::vector<PendingCommit> drain_or_resign();
  // After a leader's pass: clears the leadership when nothing is queued, or
  // chooses the thread of the oldest queued record to lead next and wakes it.
  void pass_on();

  GroupCommitOptions options_;
  std::atomic<bool> merging_{false};
  BesideMerges beside_merges_;
  // Read and changed only by the leader of a pass, under the engine mutex.
  MergeLog merge_log_;
  mutable std::mutex mu_;
  std::deque<PendingCommit> queue_;
  bool leader_active_ = false;
  // The slot of the queued record whose thread is to lead next, until that
  // thread takes the leadership up.
  std::shared_ptr<CommitSlot> successor_;
};

}  // namespace quor::storage
