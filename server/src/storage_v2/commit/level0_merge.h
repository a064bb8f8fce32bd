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
// these; merge_level0 lets one merge of a group commit run at a time.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>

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
  // rewriting.
  uint64_t small_records = 1024;
};

// A merge written to disk and not yet handed to the group commit.
struct PreparedLevel0Merge {
  PendingCommit record;
  std::optional<std::filesystem::path> file;  // the merged segment's file, if one was written
};

// The merge of the kind of a shard with the most level-0 segments at or above
// the trigger: the newest small segments, extended to older ones while each is
// small and no larger than those taken so far (two at least, and then only
// once the kind holds twice the trigger). Nothing when no kind needs one or its run holds
// tagged records. Errors: a segment that cannot be resolved, the merge's, the
// writes and syncs of the file (Io).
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

// A merge prepared on a pool thread beside a commit of the caller's and
// published in the pass that publishes that commit (GroupCommit::commit_with):
// the merge's work overlaps the commit's preparation, and the commit's reply
// waits for no pass of the merge's own. Nothing is started while another
// merge of the group runs. The caller holds the database's lock shared for
// the object's whole life; the destructor waits for the preparation.
class Level0MergeBeside {
 public:
  Level0MergeBeside(MultiShardStore& store, GroupCommit& group, EngineState engine,
                    const Level0MergePolicy& policy = {});
  ~Level0MergeBeside();
  Level0MergeBeside(const Level0MergeBeside&) = delete;
  Level0MergeBeside& operator=(const Level0MergeBeside&) = delete;

  // Waits for the preparation and hands its record over to be queued with
  // the commit; nothing when no merge was prepared (a failure is kept for
  // finish) or the record was taken already.
  std::optional<PendingCommit> take();

  // Whether the merge was published: the result of the record taken (waited
  // for), or the merge published on its own when it was prepared and never
  // taken (the commit failed before its hand-over). A refused merge's file
  // is removed. Errors: the preparation's and the pass's, other than a
  // refusal.
  GraphResult<bool> finish();

 private:
  MultiShardStore& store_;
  GroupCommit& group_;
  EngineState engine_;
  bool running_ = false;  // this object holds the group's merge
  std::shared_ptr<StartedJob> job_;
  GraphResult<std::optional<PreparedLevel0Merge>> prepared_ = std::optional<PreparedLevel0Merge>{};
  std::shared_ptr<CommitSlot> taken_slot_;
  std::optional<std::filesystem::path> taken_file_;
};

// Whether two segments hold a record of a common key (node id; source,
// destination and type of an edge), each record of the smaller one looked up
// in the larger behind its bloom filter.
bool node_segments_share_key(const NodeSegment& a, const NodeSegment& b);
bool edge_segments_share_key(const EdgeSegment& a, const EdgeSegment& b);

}  // namespace quor::storage
