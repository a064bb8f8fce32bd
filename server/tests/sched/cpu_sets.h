// The processor sets of the calling thread and of the process, as lists.
#pragma once

#include <sched.h>
#include <unistd.h>

#include <vector>

namespace quor::sched::cpu_sets {

inline std::vector<int> cpus_of(const cpu_set_t& set) {
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

// The processors the calling thread may run on.
inline std::vector<int> thread_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return {};
  return cpus_of(set);
}

// The processors the process may run on (its main thread's).
inline std::vector<int> process_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(::getpid(), sizeof set, &set) != 0) return {};
  return cpus_of(set);
}

}  // namespace quor::sched::cpu_sets
