// Stack growth for deep recursion: how much stack the current thread has
// left, and running a function on a stack segment of its own.
//
// Recursive walks of syntax trees follow the nesting of the source, which
// has no bound; they check remaining_stack() before descending and continue
// on a fresh segment when it runs low. Segments are mapped memory with an
// inaccessible guard page below them; pages are committed as they are used.
// All functions are thread-safe; the bounds they report are per thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace tessary::ruby_analyzer {

// Bytes between the current stack pointer and the lowest usable address of
// the stack it is on, or nothing when the thread's stack cannot be told.
std::optional<size_t> remaining_stack();

// The lowest usable address of the current stack, or 0 when unknown.
uintptr_t stack_low_bound();

// A stack segment that functions can be run on, reused across runs.
// Owns its mapping; not copyable. A segment runs one function at a time, on
// the thread that calls run().
class StackSegment {
 public:
  // Maps `bytes` (rounded up to whole pages) plus a guard page. Throws
  // std::bad_alloc when the mapping fails.
  explicit StackSegment(size_t bytes);
  ~StackSegment();
  StackSegment(const StackSegment&) = delete;
  StackSegment& operator=(const StackSegment&) = delete;

  // Runs `fn` on this segment and returns when it has returned. An
  // exception thrown by `fn` is rethrown here, on the caller's stack.
  void run(const std::function<void()>& fn);

  size_t size() const { return size_; }

 private:
  void* mapping_ = nullptr;
  size_t mapping_size_ = 0;
  char* low_ = nullptr;  // lowest usable address, just above the guard page
  size_t size_ = 0;
};

// Runs `fn` on a new segment of `bytes`, released afterwards.
void run_on_new_stack(size_t bytes, const std::function<void()>& fn);

}  // namespace tessary::ruby_analyzer
