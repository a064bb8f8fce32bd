// ShortMutex: a mutex for critical sections of a few instructions (copying a
// shared pointer, bumping a count) that request threads and background
// threads take many thousand times a second.
//
// A plain std::mutex puts a waiter to sleep at once, however short the
// holder's section, and waking it again costs the waiter a switch and, on a
// virtual machine, often a hundred microseconds or more: one collision in a
// hundred requests then sets a read's 99th percentile. This one first spins a
// bounded number of times (glibc's adaptive mutex, which waits for the owner
// to release before it tries again) and sleeps only when the holder does not
// let go within that time, as when it lost its processor. Not recursive;
// meets the Lockable requirements, so std::lock_guard and std::unique_lock
// take it (std::condition_variable does not; use condition_variable_any).
#pragma once

#include <pthread.h>

namespace common {

class ShortMutex {
 public:
  ShortMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mu_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~ShortMutex() { pthread_mutex_destroy(&mu_); }
  ShortMutex(const ShortMutex&) = delete;
  ShortMutex& operator=(const ShortMutex&) = delete;

  void lock() { pthread_mutex_lock(&mu_); }
  bool try_lock() { return pthread_mutex_trylock(&mu_) == 0; }
  void unlock() { pthread_mutex_unlock(&mu_); }

 private:
  pthread_mutex_t mu_;
};

}  // namespace common
