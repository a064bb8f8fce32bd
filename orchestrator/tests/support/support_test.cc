#include <atomic>
#include <chrono>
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

}  // namespace
}  // namespace tessary::support
