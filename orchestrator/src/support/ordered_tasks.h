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
#include <cstddef>
#include <exception>
#include <functional>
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

}  // namespace tessary::support
