/*
 * Feeds latencies and error texts into ServerMetrics through record_query and count_request, then
 * reads everything back through snapshot. Counters, the latency window and the slow list build up
 * over the life of one object, so each test, and each row of a table, starts with a new
 * ServerMetrics.
 */
#include "runtime/metrics.h"

#include <string>

#include <gtest/gtest.h>

namespace quor::runtime {
namespace {

TEST(Metrics, EmptySnapshotIsZero) {
  // A start 2.5 s in the past must give an uptime of 2: the fraction is cut off, not rounded. That
  // leaves about half a second before the value would become 3.
  const ServerMetrics m(ServerMetrics::Clock::now() - std::chrono::milliseconds(2500));
  const auto s = m.snapshot();
  MetricsSnapshot expected;
  expected.uptime_secs = 2;
  EXPECT_EQ(s, expected);
}

TEST(Metrics, SlowThresholdIsOneHundredMilliseconds) {
  ServerMetrics m;
  // 99 and 100 sit on either side of the threshold, which is inclusive: both count as queries, and
  // just the second is listed as slow.
  m.record_query("GetNode", 99);
  m.record_query("Bfs", 100);
  const auto s = m.snapshot();
  EXPECT_EQ(s.query_count, 2u);
  EXPECT_EQ(s.slow_query_count, 1u);
  ASSERT_EQ(s.top_slow_queries.size(), 1u);
  EXPECT_EQ(s.top_slow_queries[0].operation, "Bfs");
  EXPECT_EQ(s.top_slow_queries[0].duration_ms, 100u);
}

TEST(Metrics, PercentilesUseSortedIndexes) {
  struct Case {
    std::vector<uint64_t> values;
    uint64_t p50, p95, p99;
  };
  std::vector<uint64_t> twenty;
  for (uint64_t v = 20; v >= 1; --v) twenty.push_back(v);  // sorted: 1..20
  const std::vector<Case> cases = {
      {{7}, 7, 7, 7},
      {twenty, 11, 20, 20},  // indexes 10, 19, 19
      {{5, 1, 3, 2}, 3, 5, 5},
  };
  for (const auto& c : cases) {
    ServerMetrics m;
    // The multi-value rows are recorded unsorted, so a percentile taken in arrival order would
    // fail. {5, 1, 3, 2} sorts to 1, 2, 3, 5: index 2 gives 3 for p50, index 3 gives 5 for the
    // other two.
    for (const auto v : c.values) m.record_query("Ping", v);
    const auto s = m.snapshot();
    EXPECT_EQ(s.query_p50_ms, c.p50);
    EXPECT_EQ(s.query_p95_ms, c.p95);
    EXPECT_EQ(s.query_p99_ms, c.p99);
  }
}

TEST(Metrics, WindowKeepsTheLastThousand) {
  ServerMetrics m;
  // With all 1011 values kept, p99 would be at index 1000, just past the thousand small values,
  // and would read 500.
  for (int i = 0; i < 11; ++i) m.record_query("Ping", 500);  // fall out of the window
  for (int i = 0; i < 1000; ++i) m.record_query("Ping", static_cast<uint64_t>(i % 10));
  const auto s = m.snapshot();
  EXPECT_EQ(s.query_count, 1011u);
  EXPECT_EQ(s.query_p99_ms, 9u);  // index 990 of the last 1000
  EXPECT_EQ(s.query_p50_ms, 5u);
}

TEST(Metrics, SlowRingKeepsTheLastTenOldestFirst) {
  ServerMetrics m;
  // Durations fall from 1000 to 990 as the names rise, so the dropped entry, Op0, is the slowest
  // one: the list goes by age, not by duration.
  for (uint64_t i = 0; i < 11; ++i) m.record_query("Op" + std::to_string(i), 1000 - i);
  const auto s = m.snapshot();
  EXPECT_EQ(s.slow_query_count, 11u);
  ASSERT_EQ(s.top_slow_queries.size(), 10u);
  EXPECT_EQ(s.top_slow_queries.front().operation, "Op1");
  EXPECT_EQ(s.top_slow_queries.back().operation, "Op10");
  EXPECT_EQ(s.top_slow_queries.back().duration_ms, 990u);
}

TEST(Metrics, ErrorTextsCountTimeoutsAndCancellations) {
  struct Case {
    const char* text;
    uint64_t timed_out, cancelled;
  };
  const Case cases[] = {
      {"Query execution timeout (deadline exceeded)", 1, 0},
      {"derive: wall-clock deadline exceeded", 1, 0},
      {"Query timed out", 1, 0},  // a Cypher query's time-out
      {"Query cancelled by client", 0, 1},
      {"Query cancelled", 0, 1},
      {"timeout and cancelled", 1, 0},
      {"Query Cancelled", 0, 0},  // the tests are case-sensitive
      {"Node not found: 1", 0, 0},
  };
  for (const auto& c : cases) {
    ServerMetrics m;
    const std::string text = c.text;
    // The pointer carries the error text of a failed request; null, as in the last call below,
    // means there was none.
    count_request(m, "DatalogQuery", 5, &text);
    const auto s = m.snapshot();
    EXPECT_EQ(s.query_count, 1u) << c.text;
    EXPECT_EQ(s.timed_out_count, c.timed_out) << c.text;
    EXPECT_EQ(s.cancelled_count, c.cancelled) << c.text;
  }
  ServerMetrics m;
  count_request(m, "Ping", 1, nullptr);
  EXPECT_EQ(m.snapshot().timed_out_count + m.snapshot().cancelled_count, 0u);
}

TEST(Metrics, FlushFieldsStayZero) {
  ServerMetrics m;
  // An operation that happens to be named "Flush" is counted as a query and leaves the flush
  // fields alone.
  for (int i = 0; i < 5; ++i) m.record_query("Flush", 200);
  const auto s = m.snapshot();
  EXPECT_EQ(s.flush_count, 0u);
  EXPECT_EQ(s.last_flush_ms, 0u);
  EXPECT_EQ(s.last_flush_nodes, 0u);
  EXPECT_EQ(s.last_flush_edges, 0u);
}

}  // namespace
}  // namespace quor::runtime
