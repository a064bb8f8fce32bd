// Work handed off to threads of its own while the caller goes on, with a
// bound on how much of it may wait at once.
//
// The keepers of a run's committed nodes make each accepted batch's forms
// this way. Each task holds its whole batch until it is done, so when the
// forms are made slower than the commits come (a busy machine), the caller
// waits for the oldest task instead of the batches piling up.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <mutex>
#include <vector>

namespace tessary::plugin {

class BoundedTasks {
 public:
  explicit BoundedTasks(size_t limit) : limit_(limit == 0 ? 1 : limit) {}
  ~BoundedTasks() { wait(); }
  BoundedTasks(const BoundedTasks&) = delete;
  BoundedTasks& operator=(const BoundedTasks&) = delete;

  // Runs `task`, which must throw nothing, on a thread of its own; with
  // `limit` tasks already not waited for, first waits for the oldest. When
  // no thread can be had, the task runs here. Safe to call from several
  // threads.
  void run(const std::function<void()>& task);

  // Returns once every task run so far is done; a second caller meanwhile
  // waits for them too instead of reading what they make half made.
  void wait();

 private:
  const size_t limit_;
  std::mutex mu_;
  std::mutex wait_mu_;  // one wait() at a time
  std::vector<std::future<void>> pending_;
};

}  // namespace tessary::plugin
