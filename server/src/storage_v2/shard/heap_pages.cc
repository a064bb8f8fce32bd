#include "storage_v2/shard/heap_pages.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <condition_variable>
#include <mutex>
#include <thread>

namespace quor::storage {
namespace {

// The thread behind return_free_heap_pages_soon: started on first use and
// kept for the life of the process (it is never destroyed, so no caller
// outlives it).
class HeapTrimmer {
 public:
  HeapTrimmer() { std::thread([this] { run(); }).detach(); }

  // A pass no earlier than `quiet` from now, nor than any pass asked for
  // before and not yet made.
  void request(std::chrono::milliseconds quiet = std::chrono::milliseconds(0)) {
    {
      std::lock_guard lock(mu_);
      const auto at = std::chrono::steady_clock::now() + quiet;
      if (!pending_ || at > not_before_) not_before_ = at;
      pending_ = true;
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return pending_; });
      // A later request moves the pass on.
      while (!wake_.wait_until(lock, not_before_,
                               [this] { return std::chrono::steady_clock::now() >= not_before_; })) {
      }
      pending_ = false;
      lock.unlock();
      return_free_heap_pages();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool pending_ = false;
  std::chrono::steady_clock::time_point not_before_;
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

}  // namespace quor::storage
