// Background work: threads that run below the scheduling priority of the
// threads that answer requests.
//
// A commit spends most of its processor time encoding segments, syncing files
// and merging level 0, while reads beside it take tens of microseconds each.
// On a machine with few cores, a read that arrives while commits hold the
// processors waits in the run queue for longer than it takes to answer. Work
// handed to run_in_background runs on a thread of the SCHED_IDLE policy (the
// lowest priority of the normal policy where that is refused), set once when
// the thread starts, since a thread cannot raise its priority again without
// privilege: a request thread that wakes then takes the processor from it at
// once, and the background work runs on what request threads leave, which is
// all of the processors when nothing else runs. A background thread still
// holds the processor through a system call, which a kernel built without
// preemption does not interrupt.
//
// SCHED_IDLE alone does not keep background work off the processors that
// requests need. A waking request thread is placed on a processor that runs
// only background threads as readily as on an idle one, and there it waits
// for the system call in progress (a file sync, a rename, a page fault) to
// end; on a virtual machine that is often hundreds of microseconds, and the
// processors that background work has run on are those a burst of reads
// finds taken. So while requests are being answered (a request noted by
// note_foreground_request within the last kForegroundWindow), a background
// thread keeps to a reserved share of the processors, which it takes up at
// the start of each job; otherwise, as for a commit with no reads beside it,
// it may use every processor the process may.
//
// The caller waits for the work's result, so the work may use anything the
// caller holds (its locks, its stack); what the work promises its caller, it
// has done once run_in_background returns. An exception the work throws is
// rethrown to the caller. Locks that request threads share with background
// work must let their waiters sleep (a spinning waiter keeps the holder off
// the processor).
//
// Thread-safety: any thread may call these at once. The pool of background
// threads grows while every thread is busy, up to a bound; past it, or when no
// thread can be started, the work runs on the caller's thread.
#pragma once

#include <sched.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

namespace quor::sched {

// Threads kept between jobs, started as jobs need them up to a bound and
// never ended: idle threads wait on the pool's condition variable. Each
// thread names itself `name` (at most 15 characters) and, for a background
// pool, becomes a background thread before its first job. A pool lives as
// long as the process (make it with new and never delete it). A child of
// fork starts with a pool of no threads and no queued jobs (its parent's
// threads do not exist in it), so that its first job starts a thread of its
// own instead of waiting for one.
class ThreadPool {
 public:
  ThreadPool(const char* name, bool background);

  // Hands job to an idle thread or a new one. False when the bound is
  // reached or no thread can be started: job is then left to the caller.
  bool post(std::function<void()>& job);

 private:
  void work();
  static void before_fork();
  static void after_fork_in_parent();
  static void after_fork_in_child();

  const char* const name_;
  const bool background_;
  std::mutex mu_;
  // Never deleted: a child of fork replaces it, since the parent's waiters
  // would still count in its state.
  std::condition_variable* ready_ = new std::condition_variable();
  std::deque<std::function<void()>> queued_;
  size_t idle_ = 0;
  size_t threads_ = 0;
};

// How long after the last request noted background threads keep to their
// reserved share.
inline constexpr std::chrono::milliseconds kForegroundWindow{100};

// Requests noted within this long before a commit count as running beside
// it: about the time a batch of twenty files takes to commit.
inline constexpr std::chrono::milliseconds kReadsBesideCommit{10};

// Marks that a request thread is answering a request now. Cheap enough for
// every request: a coarse clock read and, at most once a millisecond and
// thread, a store.
void note_foreground_request();

// Whether a request was noted within the last `window`.
bool answering_requests(std::chrono::milliseconds window = kForegroundWindow);

// Whether a job of a background pool is running or one ended within the last
// kForegroundWindow. A relaxed read of two counters: cheap enough for every
// request.
bool background_work_running();

// The processors background threads keep to while requests are answered:
// the last max(1, n / 8) of the n processors in allowed (in the order given),
// all of them when there are fewer than two. An eighth: a commit stream
// beside reads keeps a processor or two busy with its syncs and merges, and
// each processor more that it may take is one more that a waking read can
// find taken.
std::vector<int> reserved_background_cpus(const std::vector<int>& allowed);

// The processors the process may run on (those of its main thread), as a
// set and in order; false when they cannot be read.
bool read_process_cpus(cpu_set_t& set, std::vector<int>& cpus);

// Whether the calling thread is a background thread (one of the pool's, or
// one that called become_background_thread).
bool on_background_thread();

// Lowers the calling thread's scheduling priority for the rest of its life
// and marks it a background thread. For threads that do nothing but
// background work; a request thread must not call it.
void become_background_thread();

// Runs job on a background thread and returns once it has ended; false when
// it ran on the calling thread instead (no background thread to be had). A
// background thread runs its own work inline. job must not throw (the
// wrapper below catches for it).
bool run_job_in_background(const std::function<void()>& job);

// Runs work on a background thread and returns its result.
template <class Work>
std::invoke_result_t<Work&> run_in_background(Work&& work) {
  using Result = std::invoke_result_t<Work&>;
  std::exception_ptr failure;
  if constexpr (std::is_void_v<Result>) {
    run_job_in_background([&] {
      try {
        work();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<Result> result;
    run_job_in_background([&] {
      try {
        result.emplace(work());
      } catch (...) {
        failure = std::current_exception();
      }
    });
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
}

}  // namespace quor::sched
