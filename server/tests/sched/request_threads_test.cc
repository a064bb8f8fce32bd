// Connection threads kept to one processor each, spread by count, and the
// threads they start left free of the pin.
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "sched/background_work.h"
#include "sched/request_threads.h"
#include "cpu_sets.h"

namespace quor::sched {
namespace {

using cpu_sets::process_cpus;
using cpu_sets::thread_cpus;

TEST(RequestThreads, RequestProcessorsLeaveTheReservedShareFromFourProcessorsOn) {
  struct Case {
    std::vector<int> allowed, request;
  };
  const Case cases[] = {
      {{}, {}},
      {{0}, {0}},
      {{0, 1}, {0, 1}},  // too few to give one up
      {{0, 1, 2}, {0, 1, 2}},
      {{0, 1, 2, 3}, {0, 1, 2}},
      {{0, 1, 2, 3, 4, 5, 6, 7}, {0, 1, 2, 3, 4, 5, 6}},
      {{2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30, 32}, {2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28}},
  };
  for (const Case& c : cases) EXPECT_EQ(request_cpus(c.allowed), c.request) << c.allowed.size();
}

// The process's processors in the order pins take them: the request
// processors first.
std::vector<int> pin_order(const std::vector<int>& all) {
  std::vector<int> order = request_cpus(all);
  for (const int c : all) {
    if (std::find(order.begin(), order.end(), c) == order.end()) order.push_back(c);
  }
  return order;
}

// Pins made at once go one to a processor, the request processors first, the
// next one to the first of them again, and a pin that ends frees its
// processor for the next.
TEST(RequestThreads, PinsAreSpreadOverTheProcessorsByCount) {
  const std::vector<int> all = process_cpus();
  if (all.size() < 2) GTEST_SKIP() << "one processor: nothing to spread";
  const std::vector<int> order = pin_order(all);
  const size_t n = order.size();
  std::vector<int> pinned(n + 1, -2);
  std::vector<std::vector<int>> seen(n + 1);
  std::barrier all_pinned(static_cast<std::ptrdiff_t>(n + 1));
  std::mutex one_at_a_time;
  size_t made = 0;  // pins made so far, in order
  std::vector<std::thread> threads;
  for (size_t i = 0; i <= n; ++i) {
    threads.emplace_back([&] {
      {
        // One after the other, so that the last finds every processor taken once.
        std::unique_lock lock(one_at_a_time);
        const RequestThreadPin pin;
        pinned[made] = pin.cpu();
        seen[made] = thread_cpus();
        ++made;
        lock.unlock();
        all_pinned.arrive_and_wait();
      }
      EXPECT_EQ(thread_cpus(), all) << "the pin is taken back when it ends";
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < n; ++i) EXPECT_EQ(pinned[i], order[i]) << i;
  EXPECT_EQ(pinned[n], order.front());
  for (size_t i = 0; i <= n; ++i) EXPECT_EQ(seen[i], std::vector<int>{pinned[i]}) << i;

  // Every pin has ended: the first request processor is the least held again.
  std::thread([&] {
    const RequestThreadPin pin;
    EXPECT_EQ(pin.cpu(), order.front());
    const RequestThreadPin second;  // one pin a thread
    EXPECT_EQ(second.cpu(), -1);
    EXPECT_EQ(thread_cpus(), std::vector<int>{order.front()});
  }).join();
}

// A thread pinned to a reserved processor stays there while no background
// work runs and moves to the least held request processor once some does.
TEST(RequestThreads, APinOnTheReservedShareMovesOffItOnceBackgroundWorkRuns) {
  const std::vector<int> all = process_cpus();
  const std::vector<int> request = request_cpus(all);
  if (request.size() == all.size()) GTEST_SKIP() << "fewer than four processors: none kept clear";
  // Every request processor held once, so that the next pin goes to the
  // reserved share.
  std::barrier held(static_cast<std::ptrdiff_t>(request.size() + 1));
  std::barrier done(static_cast<std::ptrdiff_t>(request.size() + 1));
  std::vector<std::thread> holders;
  for (size_t i = 0; i < request.size(); ++i) {
    holders.emplace_back([&] {
      const RequestThreadPin pin;
      held.arrive_and_wait();
      done.arrive_and_wait();
    });
  }
  held.arrive_and_wait();
  std::thread([&] {
    RequestThreadPin pin;
    const int reserved = pin.cpu();
    EXPECT_EQ(std::find(request.begin(), request.end(), reserved), request.end()) << reserved;
    for (int waited = 0; background_work_running() && waited < 100; ++waited)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_FALSE(background_work_running());
    pin.keep_clear_of_background_work();
    EXPECT_EQ(pin.cpu(), reserved) << "no background work: the pin stays";
    run_in_background([] {});
    ASSERT_TRUE(background_work_running()) << "a job ended just now";
    pin.keep_clear_of_background_work();
    EXPECT_EQ(pin.cpu(), request.front());
    EXPECT_EQ(thread_cpus(), std::vector<int>{request.front()});
  }).join();
  done.arrive_and_wait();
  for (std::thread& t : holders) t.join();
}

// A connection's thread is pinned for reads and runs on every processor for
// batch commits, in any order of the two; its end lets the pin go, and the
// processor a pin held is free for the next one.
TEST(RequestThreads, ConnectionsArePinnedForReadsAndFreeForCommits) {
  const std::vector<int> all = process_cpus();
  if (all.size() < 2) GTEST_SKIP() << "one processor: nothing to pin";
  std::thread([&] {
    ConnectionPlacement placement;
    struct Step {
      bool commit;
      bool pinned;
    };
    const Step steps[] = {{true, false}, {false, true}, {false, true}, {true, false},
                          {true, false}, {false, true}, {true, false}};
    int first_pin = -1;
    for (size_t i = 0; i < std::size(steps); ++i) {
      placement.before_request(steps[i].commit);
      if (!steps[i].pinned) {
        EXPECT_EQ(placement.cpu(), -1) << i;
        EXPECT_EQ(thread_cpus(), all) << i;
        continue;
      }
      ASSERT_GE(placement.cpu(), 0) << i;
      if (first_pin < 0) first_pin = placement.cpu();
      EXPECT_EQ(placement.cpu(), first_pin) << i << ": a freed processor is taken again";
      EXPECT_EQ(thread_cpus(), std::vector<int>{placement.cpu()}) << i;
    }
    placement.before_request(false);
    placement.end();
    EXPECT_EQ(placement.cpu(), -1);
    EXPECT_EQ(thread_cpus(), all) << "the end lets the pin go";
  }).join();
}

// A pinned thread opens every processor to the threads it starts; one that
// is not pinned is left as it is.
TEST(RequestThreads, ThreadsStartedByAPinnedThreadRunOnEveryProcessor) {
  const std::vector<int> all = process_cpus();
  if (all.size() < 2) GTEST_SKIP() << "one processor: nothing to pin";
  std::thread([&] {
    const RequestThreadPin pin;
    ASSERT_GE(pin.cpu(), 0);
    const std::vector<int> one{pin.cpu()};
    {
      const EveryProcessor outer;
      EXPECT_EQ(thread_cpus(), all);
      {
        const EveryProcessor inner;
        EXPECT_EQ(thread_cpus(), all);
      }
      EXPECT_EQ(thread_cpus(), all) << "the outer scope still holds";
      std::vector<int> started;
      std::thread([&] { started = thread_cpus(); }).join();
      EXPECT_EQ(started, all);
    }
    EXPECT_EQ(thread_cpus(), one);
    // A pool grows from the thread that posts to it.
    auto* pool = new ThreadPool("pin-test", false);  // pools live as long as the process
    std::promise<std::vector<int>> ran;
    std::function<void()> job = [&ran] { ran.set_value(thread_cpus()); };
    ASSERT_TRUE(pool->post(job));
    EXPECT_EQ(ran.get_future().get(), all);
    EXPECT_EQ(thread_cpus(), one);
  }).join();
  std::thread([&] {
    cpu_set_t first;
    CPU_ZERO(&first);
    CPU_SET(all.front(), &first);
    ASSERT_EQ(::sched_setaffinity(0, sizeof first, &first), 0);
    const EveryProcessor scope;
    EXPECT_EQ(thread_cpus(), std::vector<int>{all.front()}) << "a thread not pinned keeps its own set";
  }).join();
}

}  // namespace
}  // namespace quor::sched
