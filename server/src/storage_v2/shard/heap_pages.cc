#include "storage_v2/shard/heap_pages.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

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
  // before and not yet made; `probe`, when given, is freed by that pass.
  void request(std::chrono::milliseconds quiet = std::chrono::milliseconds(0), void* probe = nullptr) {
    {
      std::lock_guard lock(mu_);
      const auto at = std::chrono::steady_clock::now() + quiet;
      if (!pending_ || at > not_before_) not_before_ = at;
      pending_ = true;
      if (probe != nullptr && probes_.size() < kMostProbes) {
        probes_.push_back(probe);
        probe = nullptr;
      }
    }
    std::free(probe);
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    std::vector<void*> probes;
    for (;;) {
      wake_.wait(lock, [this] { return pending_; });
      // A later request moves the pass on.
      while (!wake_.wait_until(lock, not_before_,
                               [this] { return std::chrono::steady_clock::now() >= not_before_; })) {
      }
      pending_ = false;
      probes.swap(probes_);
      lock.unlock();
      trim_tops(probes);
      return_free_heap_pages();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool pending_ = false;
  std::chrono::steady_clock::time_point not_before_;
  std::vector<void*> probes_;
};

HeapTrimmer& heap_trimmer() {
  static HeapTrimmer* const trimmer = new HeapTrimmer();
  return *trimmer;
}

}  // namespace

void return_free_heap_pages() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void return_free_heap_pages_soon() { heap_trimmer().request(); }

void return_free_heap_pages_after(std::chrono::milliseconds quiet) { heap_trimmer().request(quiet); }

void keep_free_heap_top(size_t bytes) {
  kept_top.store(bytes, std::memory_order_relaxed);
#if defined(__GLIBC__)
  (void)::mallopt(M_TRIM_THRESHOLD, static_cast<int>(bytes));
#endif
}

void return_own_heap_top_soon() { heap_trimmer().request(std::chrono::milliseconds(0), std::malloc(kProbeBytes)); }

}  // namespace quor::storage
