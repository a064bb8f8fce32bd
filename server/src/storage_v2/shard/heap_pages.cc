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

  void request() {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    wake_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [this] { return pending_; });
      pending_ = false;
      lock.unlock();
      return_free_heap_pages();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  bool pending_ = false;
};

}  // namespace

void return_free_heap_pages() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void return_free_heap_pages_soon() {
  static HeapTrimmer* const trimmer = new HeapTrimmer();
  trimmer->request();
}

}  // namespace quor::storage
