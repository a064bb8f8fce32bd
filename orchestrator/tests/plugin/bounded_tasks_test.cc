#include "plugin/bounded_tasks.h"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessary::plugin {
namespace {

TEST(BoundedTasks, EveryTaskRunBeforeAWaitIsDoneAfterIt) {
  // Many more tasks than the bound, from several callers at once: the
  // oldest-first waits must neither lose a task nor run one twice.
  constexpr int kCallers = 4;
  constexpr int kEach = 50;
  BoundedTasks tasks(3);
  std::vector<std::atomic<int>> runs(kCallers * kEach);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kEach; ++i) {
        tasks.run([&runs, n = c * kEach + i] { runs[n].fetch_add(1); });
      }
    });
  }
  for (std::thread& t : callers) t.join();
  tasks.wait();
  for (size_t n = 0; n < runs.size(); ++n) EXPECT_EQ(runs[n].load(), 1) << "task " << n;
}

TEST(BoundedTasks, AtTheBoundTheCallerWaitsForTheOldestBeforeStartingMore) {
  // With a bound of one, the second task starts only once the first is
  // done. The first looks out for the second for a while: a second task
  // started meanwhile means the bound was not kept. (On a slow machine the
  // look-out only finds less; it never fails a bounded run.)
  BoundedTasks tasks(1);
  std::promise<void> second_started;
  std::future<void> seen = second_started.get_future();
  std::atomic<bool> overlapped{false};
  std::atomic<bool> first_done{false};
  tasks.run([&] {
    if (seen.wait_for(std::chrono::milliseconds(300)) == std::future_status::ready) overlapped.store(true);
    first_done.store(true);
  });
  std::atomic<bool> second_saw_first_done{false};
  tasks.run([&] {
    second_saw_first_done.store(first_done.load());
    second_started.set_value();
  });
  tasks.wait();
  EXPECT_FALSE(overlapped.load());
  EXPECT_TRUE(second_saw_first_done.load());
}

TEST(BoundedTasks, WhatATaskHoldsGoesWhenItLetsItGo) {
  // The keepers hand each task its whole batch: the batch must go when the
  // task lets it go, not when the task is waited for.
  BoundedTasks tasks(2);
  auto batch = std::make_shared<std::vector<int>>(1000, 7);
  std::weak_ptr<std::vector<int>> watch = batch;
  std::promise<void> let_go;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  tasks.run([held = std::move(batch), &let_go, released]() mutable {
    EXPECT_EQ(held->size(), 1000u);
    held.reset();
    let_go.set_value();
    released.wait();
  });
  let_go.get_future().wait();
  EXPECT_TRUE(watch.expired());
  release.set_value();
  tasks.wait();
}

}  // namespace
}  // namespace tessary::plugin
