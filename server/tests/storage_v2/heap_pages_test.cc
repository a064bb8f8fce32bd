// When the pass that hands free heap pages back is due.
#include <gtest/gtest.h>

#include "storage_v2/shard/heap_pages.h"

#include <chrono>
#include <string>
#include <vector>

namespace quor::storage {
namespace {

using std::chrono::milliseconds;

struct Ask {
  int at_ms;     // when, from the start
  int quiet_ms;  // the quiet spell it asks for
};

struct ScheduleCase {
  std::string name;
  std::vector<Ask> asks;
  int due_ms;  // when the pass is due after the last ask
};

// Bound 250 ms throughout.
TEST(TrimScheduleTest, EachAskPutsThePassOffWithinTheBoundFromTheFirstWaitingAsk) {
  const std::vector<ScheduleCase> cases = {
      {"one ask at once", {{0, 0}}, 0},
      {"one ask with a quiet spell", {{10, 50}}, 60},
      {"a later ask moves the pass on", {{0, 50}, {30, 50}}, 80},
      {"an ask for sooner does not bring it forward", {{0, 50}, {20, 0}}, 50},
      {"a quiet spell beyond the bound is cut to it", {{0, 1000}}, 250},
      {"a steady stream ends at the bound", {{0, 50}, {40, 50}, {80, 50}, {120, 50}, {160, 50}, {200, 50}, {240, 50}},
       250},
      {"the bound counts from the first ask, not the last", {{100, 50}, {300, 50}}, 350},
  };
  const auto start = TrimSchedule::Clock::time_point{} + std::chrono::hours(1);
  for (const ScheduleCase& c : cases) {
    SCOPED_TRACE(c.name);
    TrimSchedule schedule(milliseconds(250));
    EXPECT_FALSE(schedule.pending());
    for (const Ask& ask : c.asks) schedule.ask(start + milliseconds(ask.at_ms), milliseconds(ask.quiet_ms));
    EXPECT_TRUE(schedule.pending());
    EXPECT_EQ(schedule.due(), start + milliseconds(c.due_ms));
  }
}

// A pass that has begun takes the asks before it; the next ask starts a new
// wait, with its bound counted from itself.
TEST(TrimScheduleTest, APassStartsTheNextWaitAfresh) {
  const auto start = TrimSchedule::Clock::time_point{} + std::chrono::hours(1);
  TrimSchedule schedule(milliseconds(250));
  schedule.ask(start, milliseconds(50));
  schedule.ask(start + milliseconds(240), milliseconds(50));
  EXPECT_EQ(schedule.due(), start + milliseconds(250));
  schedule.start_pass();
  EXPECT_FALSE(schedule.pending());
  schedule.ask(start + milliseconds(260), milliseconds(50));
  EXPECT_TRUE(schedule.pending());
  EXPECT_EQ(schedule.due(), start + milliseconds(310));
  schedule.ask(start + milliseconds(300), milliseconds(1000));
  EXPECT_EQ(schedule.due(), start + milliseconds(510));
}

}  // namespace
}  // namespace quor::storage
