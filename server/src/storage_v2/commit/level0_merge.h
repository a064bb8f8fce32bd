// Level-0 merges: keeping the level 0 that concurrent commits fill short.
//
// Each concurrent commit adds a node segment and an edge segment to the level
// 0 of every shard it writes, and every read probes each level-0 segment of
// its snapshot, so reads slow down with every commit until a compaction,
// which needs the database's exclusive lock. A level-0 merge runs beside the
// commits instead, on a committing thread under the same shared lock: it
// takes the published version, picks a run of the newest level-0 segments of
// one kind in one shard, merges them into one segment outside every lock and
// hands the replacement to the group commit, which publishes it in its next
// pass as one manifest edit (the inputs removed, the merged segment added) or
// refuses it (group_commit.h says when).
//
// Readers see the same records before and after: the merged segment keeps the
// newest record of each key of its inputs, tombstoned ones included (the
// tombstones still hide them), and leaves out a record that another segment
// ranked above its input holds, since the merged segment, whose id is the
// newest, ranks above them all. Inputs with record tags are not merged.
//
// Durability: the merged segment is written and synced, and its directory
// synced, before the edit that names it is published (the syncs start once
// the file is written and the publishing pass waits for them beside its own
// writes); a crash before the edit leaves the previous version with its
// inputs, and the unnamed file is collected later.
//
// Thread-safety: any thread holding the database's lock shared may call
// these (or a thread whose work a StoreHold keeps); one merge of a group
// commit runs at a time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "error/graph_error.h"
#include "storage_v2/commit/group_commit.h"
#include "storage_v2/manifest/manifest_files.h"
#include "storage_v2/segment/segment.h"
#include "storage_v2/shard/multi_shard.h"

namespace quor::storage {

struct Level0MergePolicy {
  // A kind of a shard is merged once it holds this many level-0 segments.
  size_t trigger = 8;
  // Only segments of at most this many records are merged: small commits'
  // segments become segments of the size a large commit writes, while large
  // commits, whose segments are few for the records they hold, cost no
  // rewriting. A merge removes one segment per input at the cost of
  // rewriting its records, so it pays most for the smallest ones; a batch of
  // twenty files of a hundred symbols writes about a thousand nodes to each
  // shard it touches, and rewriting those beside the next batches took a
  // fifth of a single writer's throughput while sparing the readers little.
  uint64_t small_records = 512;
  // The outputs of those merges grow past small_records and would stay in
  // the level 0, one more segment for every read to probe, every few dozen
  // small commits: a kind of a shard that small commits still write (its
  // newest segment is small) merges its medium segments, of more than
  // small_records and at most trigger times as many, once it holds this
  // many of them. The writes of batch commits, whose newest segment is not
  // small, are left alone as before.
  size_t medium_trigger = 4;
  // Segments of more than trigger times small_records (large commits, and
  // the outputs of medium merges) would otherwise stay in the level 0 for
  // good: a store that takes commits without compactions, replacing the same
  // files over and over, gains one such segment, mostly of records newer
  // ones shadow, every few dozen commits, and its files and the memory that
  // maps them grow on a graph of constant size. Once a kind of a shard holds
  // large_trigger of them within large_ratio of each other in records, those
  // are merged (the smallest such group): each record is rewritten about
  // once per size tier, and a shard keeps fewer than large_trigger large
  // segments per tier.
  size_t large_trigger = 4;
  uint64_t large_ratio = 4;
};

// The inputs one merge takes from the level-0 segments of one kind of one
// shard, given newest first: a group of its large segments when it holds one
// (see large_trigger); else its medium segments when the newest is small
// and they reach the medium trigger; otherwise the newest small segment,
// then each older small one no larger than those taken so far, passing over
// larger ones (two at least; when there are no two such, the newest two
// small ones once the kind holds twice the trigger). Nothing when they need
// no merge.
std::vector<const SegmentDescriptor*> level0_merge_run(const std::vector<const SegmentDescriptor*>& newest_first,
                                                       const Level0MergePolicy& policy = {});

// The merge of the kind of a shard with the most level-0 segments at or above
// the trigger, of the run level0_merge_run picks there. Nothing when no kind
// needs one or its run holds tagged records. Errors: a segment that cannot be
// resolved, the merge's, the writes and syncs of the file (Io).
GraphResult<std::optional<PreparedLevel0Merge>> prepare_level0_merge(MultiShardStore& store, EngineState engine,
                                                                     const Level0MergePolicy& policy = {});

// Publishes a prepared merge through the group commit: true when it was
// published, false when the pass refused it (its file is removed again).
GraphResult<bool> publish_level0_merge(MultiShardStore& store, GroupCommit& group, EngineState engine,
                                       PreparedLevel0Merge merge);

// Prepares and publishes one merge unless another merge of the group commit
// is running; whether one was published.
GraphResult<bool> merge_level0(MultiShardStore& store, GroupCommit& group, EngineState engine,
                               const Level0MergePolicy& policy = {});

// Keeps the store from exclusive use (a clear, a compaction, its close)
// while the token it returns lives, for work that goes on after the request
// that started it has returned; null when it cannot. Called by a thread that
// holds the database's lock shared; the token may be released on any thread.
using StoreHold = std::function<std::shared_ptr<void>()>;

// A merge prepared on a pool thread beside a commit of the caller's and
// published in the pass of a commit that hands over after it is ready
// (GroupCommit::commit_with): the merge's work overlaps the commits'
// preparation, and no commit's reply waits for a pass of the merge's own.
// Nothing is started while another merge of the group runs; the group's
// merge ends once the merge is published or refused (a refused merge's file
// is removed).
//
// With a hold (StoreHold) the commit never waits for the merge: take() gives
// the merge only when it is ready, and a merge still being prepared when its
// commit hands over goes on under the hold, which keeps the store from
// exclusive use until the merge is decided. Once ready it is parked in the
// group for a commit still in preparation to queue behind its own record
// (that commit then decides it), or published on its own when no commit
// starts within a short wait. Without a hold, or when the hold cannot be
// had, take() waits for the preparation and the object's life bounds the
// merge's.
//
// The caller holds the database's lock shared for the object's whole life.
// The destructor finishes what finish() has not, and without a hold waits
// for the preparation.
class Level0MergeBeside {
 public:
  // before_prepare, when given, runs on the merge's thread before it
  // prepares (tests hold a merge back with it).
  Level0MergeBeside(MultiShardStore& store, GroupCommit& group, EngineState engine,
                    const Level0MergePolicy& policy = {}, const StoreHold& hold = {},
                    std::function<void()> before_prepare = {});
  ~Level0MergeBeside();
  Level0MergeBeside(const Level0MergeBeside&) = delete;
  Level0MergeBeside& operator=(const Level0MergeBeside&) = delete;

  // Hands a ready merge over to be queued with the commit: this object's own
  // merge (waited for unless it runs under a hold) or one parked in the group
  // by an earlier commit's merge. Nothing when none is ready (a failure is
  // kept for finish) or after the first call.
  std::optional<PendingCommit> take();

  // Whether a merge was published by this object: the result of the record
  // taken (waited for), or a merge this object would have handed over
  // published on its own (the commit failed before its hand-over). A
  // refused merge's file is removed. Errors: the preparation's and the
  // pass's, other than a refusal.
  GraphResult<bool> finish();

  // For tests: waits until this object's own merge is prepared.
  void wait_prepared();

  struct Job;

 private:
  // The outcome of the merge record this object queued, once its pass has
  // decided it; the group's merge ends with it.
  GraphResult<bool> settle(GraphResult<CommitSummary> published);

  MultiShardStore& store_;
  GroupCommit& group_;
  EngineState engine_;
  std::shared_ptr<Job> job_;  // this object's own merge, if it started one
  std::shared_ptr<StartedJob> started_;
  bool handed_over_ = false;  // take() (or finish() in its place) has run
  std::shared_ptr<CommitSlot> taken_slot_;
  std::optional<std::filesystem::path> taken_file_;
  std::optional<GraphError> failure_;
};

// Whether two segments hold a record of a common key (node id; source,
// destination and type of an edge), each record of the smaller one looked up
// in the larger behind its bloom filter.
bool node_segments_share_key(const NodeSegment& a, const NodeSegment& b);
bool edge_segments_share_key(const EdgeSegment& a, const EdgeSegment& b);

}  // namespace quor::storage
