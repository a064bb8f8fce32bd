#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/bounded_channel.h"
#include "support/error.h"
#include "support/ordered_tasks.h"

namespace tessary::support {
namespace {

TEST(ErrorTest, ContextShowsOutermostAndKeepsChain) {
  Error e = Error("failed to read frame length").context("failed to spawn worker 2");
  EXPECT_EQ(e.display(), "failed to spawn worker 2");
  EXPECT_EQ(e.chain(), "failed to spawn worker 2: failed to read frame length");
}

TEST(BoundedChannelTest, DeliversInOrderAndEndsWhenSendersGone) {
  auto [sender, receiver] = BoundedChannel<int>::make(2);
  std::thread producer([s = std::move(sender)]() mutable {
    for (int i = 0; i < 100; ++i) ASSERT_FALSE(s.send(i).has_value());
  });
  std::vector<int> got;
  while (auto v = receiver.receive()) got.push_back(*v);
  producer.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
}

TEST(BoundedChannelTest, SendWaitsWhileFullAndFailsAfterReceiverCloses) {
  auto [sender, receiver] = BoundedChannel<std::string>::make(1);
  ASSERT_FALSE(sender.send("a").has_value());
  EXPECT_TRUE(sender.would_block());
  std::atomic<bool> returned{false};
  std::optional<std::string> handed_back;
  std::thread blocked([&, s = sender]() mutable {
    handed_back = s.send("b");
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(returned.load());
  receiver.close();
  blocked.join();
  ASSERT_TRUE(handed_back.has_value());
  EXPECT_EQ(*handed_back, "b");
}

TEST(RunOrderedTest, OutcomesKeepItemOrderAndFailuresStayApart) {
  std::atomic<int> in_work{0};
  std::atomic<int> most{0};
  auto outcomes = run_ordered<int>(50, 3, [&](size_t i) {
    int now = ++in_work;
    for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --in_work;
    if (i == 7) throw std::runtime_error("boom 7");
    return static_cast<int>(i) * 2;
  });
  ASSERT_EQ(outcomes.size(), 50u);
  EXPECT_LE(most.load(), 3);
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (i == 7) {
      ASSERT_EQ(outcomes[i].index(), 1u);
      EXPECT_EQ(std::get<1>(outcomes[i]).description, "boom 7");
    } else {
      ASSERT_EQ(outcomes[i].index(), 0u);
      EXPECT_EQ(std::get<0>(outcomes[i]), static_cast<int>(i) * 2);
    }
  }
  EXPECT_TRUE(run_ordered<int>(0, 4, [](size_t) { return 1; }).empty());
}

TEST(RunOrderedStreamingTest, DeliversInItemOrderAsSoonAsEachIsDone) {
  std::atomic<int> in_work{0};
  std::atomic<int> most{0};
  std::promise<void> first_delivered;
  std::shared_future<void> first = first_delivered.get_future().share();
  bool last_saw_first = false;
  std::vector<size_t> order;
  std::vector<std::string> failures;
  run_ordered_streaming<int>(
      20, 3,
      [&](size_t i) {
        int now = ++in_work;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        // The last item waits for the first delivery: with results held
        // back until every item is done it would wait out the time-out.
        if (i == 19) last_saw_first = first.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
        --in_work;
        if (i == 7) throw std::runtime_error("boom 7");
        return static_cast<int>(i) * 2;
      },
      [&](size_t i, TaskOutcome<int>&& outcome) {
        if (i == 0) first_delivered.set_value();
        order.push_back(i);
        if (outcome.index() == 1) {
          failures.push_back(std::get<1>(outcome).description);
        } else {
          EXPECT_EQ(std::get<0>(outcome), static_cast<int>(i) * 2);
        }
        return true;
      });
  std::vector<size_t> expected(20);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
  EXPECT_EQ(failures, std::vector<std::string>{"boom 7"});
  EXPECT_TRUE(last_saw_first);
  EXPECT_LE(most.load(), 3);
}

TEST(RunOrderedStreamingTest, ASlowDeliveryHoldsTheTasksBack) {
  std::atomic<size_t> started{0};
  size_t most_ahead = 0;
  run_ordered_streaming<int>(
      100, 2,
      [&](size_t) {
        ++started;
        return 1;
      },
      [&](size_t i, TaskOutcome<int>&&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        most_ahead = std::max(most_ahead, started.load() - i);
        return true;
      });
  // Delivering item i lets items up to i + 2 threads * look-ahead start.
  EXPECT_LE(most_ahead, 2 * kStreamingLookahead + 1);
  EXPECT_EQ(started.load(), 100u);
}

// A long item at the head of the order: the other thread runs on until
// threads * lookahead items are started, and no further, before the head
// is delivered.
TEST(RunOrderedStreamingTest, TheLookaheadBoundsHowFarALongHeadLetsTheOthersRun) {
  for (const size_t lookahead : {size_t{0}, size_t{1}, size_t{2}, size_t{6}}) {
    SCOPED_TRACE(lookahead);
    const size_t window = 2 * std::max<size_t>(lookahead, 1);
    std::atomic<size_t> started{0};
    std::mutex mutex;
    std::condition_variable more;
    bool head_saw_window = false;
    size_t started_before_head = 0;
    run_ordered_streaming<int>(
        40, 2,
        [&](size_t i) {
          {
            const std::lock_guard lock(mutex);
            ++started;
          }
          more.notify_all();
          if (i == 0) {
            // Waits on the others' starts, not on time: a window narrower
            // than `window` never gets there and the wait times out.
            std::unique_lock lock(mutex);
            head_saw_window = more.wait_for(lock, std::chrono::seconds(120), [&] { return started >= window; });
          }
          return 1;
        },
        [&](size_t i, TaskOutcome<int>&&) {
          if (i == 0) started_before_head = started.load();
          return true;
        },
        lookahead);
    EXPECT_TRUE(head_saw_window);
    // Item `window` may start only once the head is being delivered, so
    // at most one more is counted by then.
    EXPECT_LE(started_before_head, window + 1);
    EXPECT_EQ(started.load(), 40u);
  }
}

// Every item is delivered once, in order, and the call returns, however
// the threads, the items and the window compare: fewer items than threads,
// items ending just inside or past the window (the threads still waiting
// for room when the last item is taken must end), slow heads that leave
// the others waiting, and deliveries refused part way.
TEST(RunOrderedStreamingTest, EveryShapeDeliversInOrderAndEnds) {
  struct Case {
    size_t count;
    size_t jobs;
    size_t lookahead;
    size_t slow_every;   // items i % slow_every == 0 take a while (0: none)
    size_t refuse_after; // deliver returns false at this item (count: never)
  };
  const std::vector<Case> cases = {
      {1, 8, 2, 0, 1},    {3, 8, 2, 1, 3},    {16, 8, 2, 16, 16}, {17, 8, 2, 16, 17},
      {33, 8, 2, 8, 33},  {200, 8, 1, 50, 200}, {200, 3, 6, 7, 200}, {500, 8, 2, 0, 500},
      {200, 8, 2, 25, 60}, {200, 8, 1, 0, 0},  {64, 1, 2, 3, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "count " << c.count << " jobs " << c.jobs << " lookahead " << c.lookahead
                                    << " refuse at " << c.refuse_after);
    std::vector<size_t> order;
    std::atomic<size_t> started{0};
    run_ordered_streaming<size_t>(
        c.count, c.jobs,
        [&](size_t i) {
          ++started;
          if (c.slow_every != 0 && i % c.slow_every == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
          return i * 3;
        },
        [&](size_t i, TaskOutcome<size_t>&& outcome) {
          order.push_back(i);
          EXPECT_EQ(std::get<0>(outcome), i * 3);
          return i != c.refuse_after;
        },
        c.lookahead);
    const size_t delivered = std::min(c.count, c.refuse_after + 1);
    std::vector<size_t> expected(delivered);
    for (size_t i = 0; i < delivered; ++i) expected[i] = i;
    EXPECT_EQ(order, expected);
    if (c.refuse_after >= c.count) EXPECT_EQ(started.load(), c.count);
  }
}

TEST(RunOrderedStreamingTest, StopsDeliveringWhenRefused) {
  std::vector<size_t> order;
  run_ordered_streaming<int>(
      200, 2, [](size_t) { return 1; },
      [&](size_t i, TaskOutcome<int>&&) {
        order.push_back(i);
        return i < 2;
      });
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2}));
  run_ordered_streaming<int>(0, 4, [](size_t) { return 1; }, [](size_t, TaskOutcome<int>&&) {
    ADD_FAILURE() << "nothing to deliver";
    return true;
  });
}

}  // namespace
}  // namespace tessary::support
