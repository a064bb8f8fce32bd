#include "sched/request_threads.h"

#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <mutex>

#include "sched/background_work.h"

namespace quor::sched {

namespace {

// The process's processors, the request processors first, with the number
// of live pins on each. Not usable with fewer than two processors or when
// the process's set cannot be read.
struct RequestPlacement {
  cpu_set_t all{};
  std::vector<int> cpus;
  size_t request_count = 0;  // the first request_count of cpus are the request processors
  bool usable = false;
  std::mutex mu;
  std::vector<size_t> pins;  // by position in cpus
};

RequestPlacement& request_placement() {
  static RequestPlacement* const p = [] {
    auto* made = new RequestPlacement();
    std::vector<int> allowed;
    if (!read_process_cpus(made->all, allowed) || allowed.size() < 2) return made;
    made->cpus = request_cpus(allowed);
    made->request_count = made->cpus.size();
    for (const int c : allowed) {
      if (std::find(made->cpus.begin(), made->cpus.end(), c) == made->cpus.end()) made->cpus.push_back(c);
    }
    made->pins.assign(made->cpus.size(), 0);
    made->usable = true;
    return made;
  }();
  return *p;
}

// The processor the calling thread is pinned to (-1: none), and how many
// EveryProcessor scopes are open on it.
thread_local int pinned_cpu = -1;
thread_local int widened_depth = 0;

bool keep_to(int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return ::sched_setaffinity(0, sizeof one, &one) == 0;
}

size_t position_of(const RequestPlacement& p, int cpu) {
  return static_cast<size_t>(std::find(p.cpus.begin(), p.cpus.end(), cpu) - p.cpus.begin());
}

// Takes the least held of the first `count` processors for one more pin.
int take_slot(RequestPlacement& p, size_t count) {
  std::lock_guard lock(p.mu);
  const auto first = p.pins.begin();
  const size_t at = static_cast<size_t>(std::min_element(first, first + static_cast<std::ptrdiff_t>(count)) - first);
  ++p.pins[at];
  return p.cpus[at];
}

void release_slot(RequestPlacement& p, int cpu) {
  const size_t at = position_of(p, cpu);
  std::lock_guard lock(p.mu);
  --p.pins[at];
}

}  // namespace

std::vector<int> request_cpus(const std::vector<int>& allowed) {
  if (allowed.size() < 4) return allowed;
  const std::vector<int> reserved = reserved_background_cpus(allowed);
  std::vector<int> out;
  for (const int c : allowed) {
    if (std::find(reserved.begin(), reserved.end(), c) == reserved.end()) out.push_back(c);
  }
  return out;
}

RequestThreadPin::RequestThreadPin() {
  RequestPlacement& p = request_placement();
  if (!p.usable || pinned_cpu >= 0) return;
  const int cpu = take_slot(p, p.cpus.size());
  if (!keep_to(cpu)) {
    release_slot(p, cpu);
    return;
  }
  cpu_ = cpu;
  pinned_cpu = cpu;
  on_request_cpu_ = position_of(p, cpu) < p.request_count;
}

void RequestThreadPin::keep_clear_of_background_work() {
  if (on_request_cpu_ || !background_work_running()) return;
  RequestPlacement& p = request_placement();
  const int cpu = take_slot(p, p.request_count);
  if (!keep_to(cpu)) {
    release_slot(p, cpu);
    return;
  }
  release_slot(p, cpu_);
  cpu_ = cpu;
  pinned_cpu = cpu;
  on_request_cpu_ = true;
}

RequestThreadPin::~RequestThreadPin() {
  if (cpu_ < 0) return;
  RequestPlacement& p = request_placement();
  ::sched_setaffinity(0, sizeof p.all, &p.all);
  pinned_cpu = -1;
  release_slot(p, cpu_);
}

void ConnectionPlacement::before_request(bool commit) {
  if (commit) {
    pin_.reset();
    return;
  }
  if (!pin_) pin_.emplace();
  pin_->keep_clear_of_background_work();
}

EveryProcessor::EveryProcessor() {
  if (pinned_cpu < 0) return;
  widened_ = true;
  if (widened_depth++ > 0) return;
  const RequestPlacement& p = request_placement();
  ::sched_setaffinity(0, sizeof p.all, &p.all);
}

EveryProcessor::~EveryProcessor() {
  if (!widened_ || --widened_depth > 0) return;
  keep_to(pinned_cpu);
}

}  // namespace quor::sched
