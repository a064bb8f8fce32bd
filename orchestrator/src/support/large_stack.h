// Runs a function on a thread of its own with a large stack, for the
// recursive descent of syntax trees whose nesting the input decides. Only
// the pages the function touches are ever backed by memory.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

namespace tessary::support {

// Calls `fn(arg)` on a new thread with a stack of `stack_bytes` and waits
// for it. Throws std::runtime_error when the thread cannot be started.
inline void run_on_large_stack(size_t stack_bytes, void (*fn)(void*), void* arg) {
  struct Start {
    void (*fn)(void*);
    void* arg;
  } start{fn, arg};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) throw std::runtime_error("cannot set up a thread for deep nesting");
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
          auto* s = static_cast<Start*>(p);
          s->fn(s->arg);
          return nullptr;
        },
        &start);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::runtime_error(std::string("cannot start a thread for deep nesting: ") + std::strerror(rc));
  pthread_join(thread, nullptr);
}

// Runs `fn()` on a large stack; an exception it throws is rethrown here.
template <class F>
void call_on_large_stack(size_t stack_bytes, F&& fn) {
  struct Task {
    std::remove_reference_t<F>* fn;
    std::exception_ptr error;
  } task{&fn, nullptr};
  run_on_large_stack(
      stack_bytes,
      [](void* p) {
        auto* t = static_cast<Task*>(p);
        try {
          (*t->fn)();
        } catch (...) {
          t->error = std::current_exception();
        }
      },
      &task);
  if (task.error) std::rethrow_exception(task.error);
}

}  // namespace tessary::support
