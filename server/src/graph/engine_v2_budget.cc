// Node identity, the memory probe and the flush budget.
#include <sched.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <thread>

#include "blake3_hash.h"
#include "graph/engine_v2.h"

namespace quor::graph {

// Derives node ids from a BLAKE3 digest of the semantic id, so equal strings get equal ids, and
// sizes flushes to the machine. system_memory_info gathers Linux memory and CPU figures, and
// FlushBudget::from_memory turns that snapshot into limits using arithmetic alone.
u128 node_id_from_semantic_id(std::string_view semantic_id) {
  const blake3::Digest digest = blake3::hash(semantic_id);
  return common::u128_from_le(digest.data());
}

MemoryInfo system_memory_info() {
  MemoryInfo info;
  std::ifstream in("/proc/meminfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key;
    uint64_t kib = 0;
    if (!(fields >> key >> kib)) continue;
    if (key == "MemTotal:") info.total_bytes = kib * 1024;
    if (key == "MemAvailable:") info.available_bytes = kib * 1024;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the CPUs this thread may run on, which can be fewer than the machine
  // has.
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    info.hardware_threads = static_cast<uint64_t>(CPU_COUNT(&set));
  } else {
    const unsigned n = std::thread::hardware_concurrency();
    info.hardware_threads = n == 0 ? 1 : n;
  }
  return info;
}

FlushBudget FlushBudget::from_memory(const MemoryInfo& info) {
  constexpr uint64_t kMinBytes = 10'485'760;
  constexpr uint64_t kMaxBytes = 104'857'600;
  FlushBudget budget;
  const double wanted = static_cast<double>(info.available_bytes) * 0.02;
  uint64_t bytes = 0;
  // Converting a double of 2^64 or more to uint64_t is undefined, so saturate first.
  if (wanted >= 18446744073709551615.0) {
    bytes = std::numeric_limits<uint64_t>::max();
  } else if (wanted > 0) {
    bytes = static_cast<uint64_t>(wanted);
  }
  // With 1 GiB available, 2% gives 21,474,836 bytes; under 500 MiB available the floor applies.
  budget.byte_budget = std::clamp(bytes, kMinBytes, kMaxBytes);
  budget.node_budget = budget.byte_budget / 220;
  // A zero total would be a zero divisor, so it counts as full pressure.
  if (info.total_bytes == 0) {
    budget.memory_pressure = 1.0;
  } else {
    const double used = 1.0 - static_cast<double>(info.available_bytes) / static_cast<double>(info.total_bytes);
    budget.memory_pressure = std::clamp(used, 0.0, 1.0);
  }
  if (info.total_bytes < 2'147'483'648ull || info.hardware_threads <= 1) {
    budget.suggested_shard_count = 1;
  } else {
    // Rounds up to a power of two, capped at 16: 6 threads give 8 shards.
    uint64_t shards = 1;
    while (shards < info.hardware_threads && shards < 16) shards <<= 1;
    budget.suggested_shard_count = static_cast<uint16_t>(shards);
  }
  return budget;
}

}  // namespace quor::graph
