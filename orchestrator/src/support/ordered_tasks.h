// run_ordered: runs one task per item on a bounded number of threads and
// gives the outcomes back in item order.
//
// This is how a language's analysis keeps at most max(jobs, 1) files in work
// while still reporting results in file-list order. A task that throws does
// not end the others: its outcome is a TaskFailure with the exception's
// description (the in-process counterpart of a task that panicked).
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace tessary::support {

// Why a task produced no value.
struct TaskFailure {
  std::string description;
};

template <class T>
using TaskOutcome = std::variant<T, TaskFailure>;

// The description of the exception being handled ("unknown panic" for one
// that is not a std::exception).
inline std::string current_exception_text() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown panic";
  }
}

// Calls `task(i)` for i in [0, count) on up to max(jobs, 1) threads (the
// calling thread included), items taken in increasing order. Returns the
// outcomes indexed by item.
template <class T>
std::vector<TaskOutcome<T>> run_ordered(size_t count, size_t jobs,
                                        const std::function<T(size_t)>& task) {
  std::vector<std::optional<TaskOutcome<T>>> slots(count);
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
      try {
        slots[i].emplace(std::in_place_index<0>, task(i));
      } catch (...) {
        slots[i].emplace(std::in_place_index<1>, TaskFailure{current_exception_text()});
      }
    }
  };
  const size_t threads = std::min(std::max<size_t>(jobs, 1), std::max<size_t>(count, 1));
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& thread : pool) thread.join();
  std::vector<TaskOutcome<T>> out;
  out.reserve(count);
  for (auto& slot : slots) out.push_back(std::move(*slot));
  return out;
}

// Outcomes per task thread that run_ordered_streaming lets wait for
// delivery before it starts another item.
inline constexpr size_t kStreamingLookahead = 2;

// Like run_ordered, but each outcome is handed to `deliver(i, outcome)` on
// the calling thread as soon as it and every earlier one are done, so the
// first results can be used while later items are still in work. The tasks
// run on up to max(jobs, 1) threads of their own. Item i starts only once
// item i - threads * lookahead (at least 1) is being delivered: a slow
// `deliver` holds the tasks back instead of letting outcomes pile up, and a
// long item at the head of the order leaves the other threads idle once
// they are that far ahead of it. When `deliver` returns false no further
// item is started or delivered (items in work finish).
//
// Every item passes one lock between the threads, so the hand-off is kept
// to the wake-ups it needs: a task thread takes an item only once it may
// start it (so one freed place wakes one thread, not all that wait), and
// the calling thread is woken only for the item it waits for. On a host
// with more runnable threads than processors each wake-up can cost a time
// slice: waking every waiting thread for each item lets the hand-off, not
// the tasks, set the pace.
template <class T>
void run_ordered_streaming(size_t count, size_t jobs, const std::function<T(size_t)>& task,
                           const std::function<bool(size_t, TaskOutcome<T>&&)>& deliver,
                           size_t lookahead = kStreamingLookahead) {
  if (count == 0) return;
  std::vector<std::optional<TaskOutcome<T>>> slots(count);
  std::mutex mutex;
  std::condition_variable head_done;  // the calling thread waits for slots[delivering]
  std::condition_variable room;       // task threads wait for an item they may start
  const size_t threads = std::min(std::max<size_t>(jobs, 1), count);
  const size_t window = threads * std::max<size_t>(lookahead, 1);
  // Guarded by `mutex`: the next item to start, the item the calling
  // thread delivers next, whether it waits for that one, the task threads
  // waiting for room, and whether delivery was refused.
  size_t next = 0;
  size_t delivering = 0;
  bool head_waited = false;
  size_t idle = 0;
  bool stop = false;
  const auto may_start = [&] { return stop || next >= count || next < delivering + window; };
  auto worker = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (!may_start()) {
        ++idle;
        room.wait(lock, may_start);
        --idle;
      }
      if (stop || next >= count) return;
      const size_t i = next++;
      lock.unlock();
      // The last item is taken: the threads still waiting for room end.
      if (i + 1 == count) room.notify_all();
      std::optional<TaskOutcome<T>> outcome;
      try {
        outcome.emplace(std::in_place_index<0>, task(i));
      } catch (...) {
        outcome.emplace(std::in_place_index<1>, TaskFailure{current_exception_text()});
      }
      lock.lock();
      slots[i] = std::move(outcome);
      if (i == delivering && head_waited) {
        head_waited = false;
        lock.unlock();
        head_done.notify_one();
        lock.lock();
      }
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads);
  for (size_t t = 0; t < threads; ++t) pool.emplace_back(worker);
  for (size_t i = 0; i < count; ++i) {
    std::optional<TaskOutcome<T>> outcome;
    bool wake = false;
    {
      std::unique_lock<std::mutex> lock(mutex);
      while (!slots[i].has_value()) {
        head_waited = true;
        head_done.wait(lock);
      }
      head_waited = false;
      outcome = std::move(slots[i]);
      slots[i].reset();
      delivering = i + 1;
      // One more item may start now: one waiting thread is enough.
      wake = idle > 0 && next < count;
    }
    if (wake) room.notify_one();
    if (!deliver(i, std::move(*outcome))) {
      {
        const std::lock_guard<std::mutex> lock(mutex);
        stop = true;
      }
      room.notify_all();
      break;
    }
  }
  for (std::thread& thread : pool) thread.join();
}

}  // namespace tessary::support
