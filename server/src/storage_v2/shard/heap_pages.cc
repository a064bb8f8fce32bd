#include "storage_v2/shard/heap_pages.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace quor::storage {
namespace {

// A block taken from the calling thread's arena and freed during a pass:
// glibc looks at the top of an arena (and trims it when it is above the
// trim threshold) when a free of at least 64 KiB happens in it. It stays
// below the allocator's default 128 KiB mapping threshold, so that it comes
// from the arena even where the thresholds were left as they are.
constexpr size_t kProbeBytes = 96 << 10;
// Arenas are few (the server allows eight); probes beyond this many are
// freed at once, without a trim.
constexpr size_t kMostProbes = 64;
// While a pass frees its probes, a top above this much goes back.
constexpr size_t kTrimmedTop = 1 << 20;

// However steady the requests to put a pass off, it comes no later than
// this after the first of them: a stream of materializations closer
// together than their quiet spell otherwise kept their freed working sets
// resident for as long as the stream lasted, and the server's memory rose
// with it. Not much shorter: a pass in the middle of a run of rule packs
// makes the next pack fault its working set in again.
constexpr std::chrono::milliseconds kLongestPutOff{1000};

std::atomic<size_t> kept_top{0};

// Frees `probes` while the trim threshold is lowered, so that each free
// trims the top of the probe's arena down to the allocator's top pad. Frees
// on other threads meanwhile trim theirs too, which is what a pass is for.
void trim_tops(std::vector<void*>& probes) {
  if (probes.empty()) return;
#if defined(__GLIBC__)
  const size_t kept = kept_top.load(std::memory_order_relaxed);
  if (kept > kTrimmedTop) (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimmedTop));
  for (void* probe : probes) std::free(probe);
  if (kept > kTrimmedTop) (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kept));
#else
  for (void* probe : probes) std::free(probe);
#endif
  probes.clear();
}

// The thread behind return_free_heap_pages_soon: started on first use and
// kept for the life of the process (it is never destroyed, so no caller
// outlives it).
class HeapTrimmer {
 public:
  HeapTrimmer() { std::thread([this] { run(); }).detach(); }

  // A pass no earlier than `quiet` from now, nor than any pass asked for
  // before and not yet made (within the schedule's bound); `probe`, when
  // given, is freed by that pass.
  void request(std::chrono::milliseconds quiet = std::chrono::milliseconds(0), void* probe = nullptr) {
    {
      std::lock_guard lock(mu_);
      schedule_.ask(std::chrono::steady_clock::now(), quiet);
      if (probe != nullptr && probes_.size() < kMostProbes) {
        probes_.push_back(probe);
        probe = nullptr;
      }
    }
    std::free(probe);
    wake_.notify_one();
  }

  // `probe` is freed by the next pass, whenever something asks for one.
  void keep_for_next_pass(void* probe) {
    {
      std::lock_guard lock(mu_);
      if (probes_.size() < kMostProbes) {
        probes_.push_back(probe);
        probe = nullptr;
      }
    }
    std::free(probe);
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    std::vector<void*> probes;
    for (;;) {
      wake_.wait(lock, [this] { return schedule_.pending(); });
      // A later request may move the pass on, up to the schedule's bound.
      while (!wake_.wait_until(lock, schedule_.due(),
                               [this] { return std::chrono::steady_clock::now() >= schedule_.due(); })) {
      }
      schedule_.start_pass();
      probes.swap(probes_);
      lock.unlock();
      trim_tops(probes);
      return_free_heap_pages();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  TrimSchedule schedule_{kLongestPutOff};
  std::vector<void*> probes_;
};

HeapTrimmer& heap_trimmer() {
  static HeapTrimmer* const trimmer = new HeapTrimmer();
  return *trimmer;
}

}  // namespace

void TrimSchedule::ask(Clock::time_point now, Clock::duration quiet) {
  const Clock::time_point at = now + quiet;
  if (!pending_) {
    pending_ = true;
    first_ = now;
    due_ = at;
  } else if (at > due_) {
    due_ = at;
  }
  due_ = std::min(due_, first_ + longest_put_off_);
}

void TrimSchedule::start_pass() { pending_ = false; }

void return_free_heap_pages() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void return_free_heap_pages_soon() { heap_trimmer().request(); }

void return_own_heap_top_after(std::chrono::milliseconds quiet) {
  heap_trimmer().request(quiet, std::malloc(kProbeBytes));
}

void keep_free_heap_top(size_t bytes) {
  kept_top.store(bytes, std::memory_order_relaxed);
#if defined(__GLIBC__)
  (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(bytes));
#endif
}

void return_own_heap_top_soon() { heap_trimmer().request(std::chrono::milliseconds(0), std::malloc(kProbeBytes)); }

void let_own_heap_top_go_with_next_pass() { heap_trimmer().keep_for_next_pass(std::malloc(kProbeBytes)); }

}  // namespace quor::storage
