// Stack growth for the recursive walk of syntax trees.
//
// The Rust visitor recurses once or more per level of nesting, so a file of
// thousands of nested blocks or parentheses would overflow a thread's stack.
// Instead of a fixed depth limit, each recursive step checks the stack left
// and, when it runs low, continues on a fresh thread with a large stack of
// its own and waits for it: the walk goes as deep as memory allows.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>

namespace tessary::rust_analyzer {

// Bytes of stack left below the caller's frame on the current thread, or
// nothing when the thread's stack bounds cannot be read.
std::optional<size_t> remaining_stack();

// Runs `fn` on a new thread with a stack of `stack_bytes` and waits for it.
// An exception thrown by `fn` is rethrown here; a thread that cannot be
// started throws std::runtime_error naming the system's reason.
void run_on_new_stack(size_t stack_bytes, const std::function<void()>& fn);

// Stack left below which grow_stack_if_needed moves on, and the size of the
// stack it moves to.
inline constexpr size_t kStackRedZone = 256 * 1024;
inline constexpr size_t kStackSegment = 8 * 1024 * 1024;

// Runs `fn` here while more than kStackRedZone bytes of stack remain (or the
// amount is unknown), otherwise on a new kStackSegment stack.
template <class F>
void grow_stack_if_needed(F&& fn) {
  const std::optional<size_t> left = remaining_stack();
  if (!left || *left > kStackRedZone) {
    fn();
    return;
  }
  run_on_new_stack(kStackSegment, std::function<void()>(std::forward<F>(fn)));
}

}  // namespace tessary::rust_analyzer
