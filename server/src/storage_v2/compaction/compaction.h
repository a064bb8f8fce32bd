// Compaction driver support: the machine probe and the choice of run mode.
//
// MultiShardStore::compact (multi_shard.h) merges each chosen shard with the
// jobs of compaction_merge.h. It runs them one shard at a time on the
// process-wide pool, or, on a machine with enough memory and threads and with
// more than one chosen shard, all at once on a pool built for the call.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor::storage {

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
