/*
 * Measures how much stack the current thread has left and runs a callable on a thread with a stack
 * of a chosen size. The caller blocks in the join, so the two threads never run the callable's
 * work at once, but thread_local state seen by the callable is the new thread's own.
 */
#include "rust_analyzer/stack_growth.h"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

namespace tessary::rust_analyzer {
namespace {

// Lowest address of the current thread's stack, read once per thread;
// nullptr when the bounds are unknown.
const char* stack_low_bound() {
  struct Bound {
    const char* low = nullptr;
    Bound() {
      pthread_attr_t attr;
      if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = static_cast<const char*>(addr);
      pthread_attr_destroy(&attr);
    }
  };
  // Initialised on first use in each thread, so a new segment measures its own stack, not its
  // parent's.
  thread_local const Bound bound;
  return bound.low;
}

struct SegmentTask {
  const std::function<void()>* fn;
  std::exception_ptr error;
};

void* run_segment(void* arg) {
  auto* task = static_cast<SegmentTask*>(arg);
  try {
    (*task->fn)();
  } catch (...) {
    // An exception leaving a thread's start routine would end the process, so it is carried back
    // in the task.
    task->error = std::current_exception();
  }
  return nullptr;
}

}  // namespace

std::optional<size_t> remaining_stack() {
  const char* low = stack_low_bound();
  if (low == nullptr) return std::nullopt;
  const char* here = static_cast<const char*>(__builtin_frame_address(0));
  // Without this check a negative difference would become a huge size_t and look like ample stack.
  if (here <= low) return 0;
  return static_cast<size_t>(here - low);
}

void run_on_new_stack(size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw std::runtime_error("cannot set up a stack segment");
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  // Lives in this frame, which the join below keeps alive while the thread uses it.
  SegmentTask task{&fn, nullptr};
  pthread_t thread;
  // Skipped when the size was refused, so rc keeps the first error.
  if (rc == 0) rc = pthread_create(&thread, &attr, run_segment, &task);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    throw std::runtime_error(std::string("cannot start a stack segment thread: ") +
                             std::strerror(rc));
  }
  pthread_join(thread, nullptr);
  if (task.error) std::rethrow_exception(task.error);
}

}  // namespace tessary::rust_analyzer
