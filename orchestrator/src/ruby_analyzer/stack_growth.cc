/*
 * Measures how much of the current stack is left and runs a function on a separately mapped stack
 * by switching ucontexts. A thread-local record of the active segment takes precedence over the
 * thread's own limits, which are asked of pthreads once. StackSegment::run sets that record before
 * the switch and restores it afterwards, so measurements made inside the function refer to the
 * segment. An exception travels back as an exception_ptr, because unwinding cannot cross from one
 * stack to the other.
 */
#include "ruby_analyzer/stack_growth.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <exception>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define TESSARY_ASAN_FIBERS 1
#endif

namespace tessary::ruby_analyzer {

namespace {

struct Bounds {
  uintptr_t low = 0;
  uintptr_t high = 0;
};

// The stack the thread is on now: a segment while StackSegment::run is
// active, otherwise the thread's own stack (looked up once per thread).
thread_local Bounds segment_bounds;
thread_local bool thread_bounds_known = false;
thread_local Bounds thread_bounds;

Bounds thread_stack() {
  if (!thread_bounds_known) {
    // Set before the lookup, so a failed one is not repeated: the bounds then stay 0 and
    // remaining_stack() reports nothing.
    thread_bounds_known = true;
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
      void* addr = nullptr;
      size_t size = 0;
      if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr != nullptr) {
        size_t guard = 0;
        pthread_attr_getguardsize(&attr, &guard);
        // The guard size is taken off the low end: address 0x10000, size 0x8000 and guard 0x1000
        // give 0x11000 to 0x18000.
        thread_bounds.low = reinterpret_cast<uintptr_t>(addr) + guard;
        thread_bounds.high = reinterpret_cast<uintptr_t>(addr) + size;
      }
      pthread_attr_destroy(&attr);
    }
  }
  return thread_bounds;
}

Bounds current_bounds() { return segment_bounds.low != 0 ? segment_bounds : thread_stack(); }

// The frame address, not a local's: under ASan locals may live on a heap
// "fake stack".
__attribute__((noinline)) uintptr_t stack_pointer() {
  return reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
}

size_t page_size() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// What one switch to a segment carries across and back.
struct Switch {
  const std::function<void()>* fn = nullptr;
  std::exception_ptr error;
  ucontext_t caller;
  ucontext_t callee;
#ifdef TESSARY_ASAN_FIBERS
  void* fake_stack = nullptr;
  const void* caller_bottom = nullptr;
  size_t caller_size = 0;
#endif
};

void segment_entry(unsigned int high, unsigned int low) {
  // makecontext passes int arguments, so run() sends the pointer as two 32-bit halves that are
  // joined here.
  auto* sw = reinterpret_cast<Switch*>((static_cast<uintptr_t>(high) << 32) | low);
#ifdef TESSARY_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(nullptr, &sw->caller_bottom, &sw->caller_size);
#endif
  // Nothing may be thrown out of this function, as this stack holds no caller's frame to unwind
  // into.
  try {
    (*sw->fn)();
  } catch (...) {
    sw->error = std::current_exception();
  }
#ifdef TESSARY_ASAN_FIBERS
  // This segment's frames are done; nullptr lets ASan drop its fake stack.
  __sanitizer_start_switch_fiber(nullptr, sw->caller_bottom, sw->caller_size);
#endif
  // Control leaves through this switch and not by returning: uc_link is null, so a return would
  // end the thread.
  swapcontext(&sw->callee, &sw->caller);
}

}  // namespace

std::optional<size_t> remaining_stack() {
  const Bounds bounds = current_bounds();
  const uintptr_t sp = stack_pointer();
  if (bounds.low == 0 || sp < bounds.low || sp > bounds.high) return std::nullopt;
  return sp - bounds.low;
}

uintptr_t stack_low_bound() { return current_bounds().low; }

StackSegment::StackSegment(size_t bytes) {
  const size_t page = page_size();
  // With 4096-byte pages, 10000 bytes round up to 12288, and the mapping takes 16384 with the
  // guard page.
  size_ = (bytes + page - 1) / page * page;
  mapping_size_ = size_ + page;
  void* mapping = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mapping == MAP_FAILED) throw std::bad_alloc();
  // The lowest page stays inaccessible: running past the segment faults
  // instead of overwriting whatever lies below.
  if (mprotect(mapping, page, PROT_NONE) != 0) {
    // The destructor does not run when the constructor throws, so the mapping is released here.
    munmap(mapping, mapping_size_);
    throw std::bad_alloc();
  }
  mapping_ = mapping;
  low_ = static_cast<char*>(mapping) + page;
}

StackSegment::~StackSegment() {
  if (mapping_ != nullptr) munmap(mapping_, mapping_size_);
}

void StackSegment::run(const std::function<void()>& fn) {
  Switch sw;
  sw.fn = &fn;
  if (getcontext(&sw.callee) != 0) throw std::bad_alloc();
  sw.callee.uc_stack.ss_sp = low_;
  sw.callee.uc_stack.ss_size = size_;
  sw.callee.uc_link = nullptr;
  const auto address = reinterpret_cast<uintptr_t>(&sw);
  makecontext(&sw.callee, reinterpret_cast<void (*)()>(segment_entry), 2,
              static_cast<unsigned int>(address >> 32),
              static_cast<unsigned int>(address & 0xffffffffu));

  // Saved rather than cleared, so a run started from within another segment gives that segment's
  // bounds back.
  const Bounds saved = segment_bounds;
  segment_bounds = {reinterpret_cast<uintptr_t>(low_), reinterpret_cast<uintptr_t>(low_) + size_};
#ifdef TESSARY_ASAN_FIBERS
  __sanitizer_start_switch_fiber(&sw.fake_stack, low_, size_);
#endif
  swapcontext(&sw.caller, &sw.callee);
#ifdef TESSARY_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(sw.fake_stack, nullptr, nullptr);
#endif
  // Restored before the rethrow, so handlers further up measure the stack they are really on.
  segment_bounds = saved;
  if (sw.error) std::rethrow_exception(sw.error);
}

void run_on_new_stack(size_t bytes, const std::function<void()>& fn) {
  StackSegment segment(bytes);
  segment.run(fn);
}

}  // namespace tessary::ruby_analyzer
