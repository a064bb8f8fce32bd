// Compaction driver support: the plan of a compaction taken apart, the
// machine probe and the choice of run mode.
//
// MultiShardStore::compact (multi_shard.h) merges each chosen shard with the
// jobs of compaction_merge.h, in three steps that may run apart: plan_compaction
// takes what the merge reads (exclusive access), CompactionPlan::merge runs
// the jobs and writes the new segment files without touching the store (any
// thread, while the store takes commits), and install_compaction publishes the
// result (exclusive access) unless the store no longer holds what was merged. It runs them one shard at a time on the
// process-wide pool, or, on a machine with enough memory and threads and with
// more than one chosen shard, all at once on a pool built for the call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quor::storage {

struct MultiShardStore;

// One compaction between its plan and its install. The merge reads only
// what the plan copied (segment handles, level-1 parts, tombstone views, the
// level-1 directory and the cross-shard keys), so it may run on another
// thread while the store changes; merge and abandon are not to be called
// from two threads at once (stop may be called beside either). Destroying a
// plan leaves the files its merge wrote (unnamed by any manifest, they go at
// the next collection).
class CompactionPlan {
 public:
  ~CompactionPlan();
  CompactionPlan(const CompactionPlan&) = delete;
  CompactionPlan& operator=(const CompactionPlan&) = delete;

  // Whether the plan chose no shard (its install then changes nothing).
  bool empty() const;
  // The chosen shards, in index order.
  const std::vector<uint16_t>& chosen() const;
  // The records of the chosen shards' segments: the merge's input.
  uint64_t input_records() const;
  // Runs the merge jobs of the chosen shards and writes (or, in memory,
  // parses) their new level-1 segments and indexes. Runs once; later calls
  // return at once. Its error is kept for install_compaction.
  void merge();
  // Removes the files the merge wrote; the plan then installs nothing.
  void abandon();
  // Asks the merge to begin no more jobs, from any thread, before or while
  // merge() runs: a merge about to be abandoned then ends once the jobs it
  // has begun are done instead of merging every chosen shard. A merge with
  // a job left out keeps an error, so the plan installs nothing; abandon()
  // still removes what the jobs that ran wrote.
  void stop();
  // Lets go of those files without removing them (their directory has been
  // emptied, and a later store there may reuse their names); the plan then
  // installs nothing.
  void disown();

  // Leaves the level-1 indexes out of the merge (the level-1 directory is
  // still made): the merged shards have none until they are built apart
  // (MultiShardStore::build_missing_level1_indexes) or merged again. For the
  // merges of a bulk load, which rewrite each shard several times before
  // anything reads it by those indexes. Before merge() only.
  void leave_out_indexes();

  // Runs the merge's jobs at the background priority, below every other
  // thread of the machine: for a merge beside reads and other programs'
  // work, which it should take no processor from. Before merge() only.
  void merge_below_requests();

  // A number its planner keeps with the plan (the engine: the generation of
  // the storage it was planned on).
  uint64_t planner_tag = 0;

 private:
  friend struct MultiShardStore;
  struct Work;
  CompactionPlan();
  std::unique_ptr<Work> work_;
};

// Memory and processor figures of the machine. Total and available bytes are
// 0 when they cannot be read; hardware_threads honours the processor affinity
// and a cgroup processor quota, and is at least 1.
struct MemoryInfo {
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
  uint32_t hardware_threads = 1;
};

// Reads the figures of this machine and process. Cannot fail.
MemoryInfo system_memory_info();

// The thread count of the dedicated pool of a parallel run (hardware threads
// / 2, at least 1), or 0 for a sequential run: a parallel run needs at least
// 4 GiB of memory, 4 hardware threads and 2 chosen shards.
size_t compaction_pool_threads(const MemoryInfo& machine, size_t chosen_shards);

}  // namespace quor::storage
