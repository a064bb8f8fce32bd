/*
 * Gathers request counts, recent latencies and slow requests, and condenses them into a snapshot
 * on demand. Sessions enter through count_request, which records the duration first and then sorts
 * an error text into timed out or cancelled. The counters use relaxed atomics because no other
 * data is published through them; the two bounded queues drop their oldest entry when full.
 */
#include "runtime/metrics.h"

#include <algorithm>

namespace quor::runtime {

ServerMetrics::ServerMetrics() : ServerMetrics(Clock::now()) {}

ServerMetrics::ServerMetrics(Clock::time_point start) : start_(start) {}

void ServerMetrics::record_query(std::string_view operation, uint64_t milliseconds) {
  query_count_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(window_mutex_);
    while (window_.size() >= kLatencyWindow) window_.pop_front();
    window_.push_back(milliseconds);
  }
  // A request of 99 ms ends here; one of 100 ms goes on to the slow count and ring.
  if (milliseconds < kSlowMs) return;
  slow_query_count_.fetch_add(1, std::memory_order_relaxed);
  protocol::QueryStat stat{std::string(operation), milliseconds, elapsed_ms(start_)};
  std::lock_guard<std::mutex> lock(slow_mutex_);
  while (slow_.size() >= kSlowRing) slow_.pop_front();
  slow_.push_back(std::move(stat));
}

MetricsSnapshot ServerMetrics::snapshot() const {
  MetricsSnapshot s;
  s.query_count = query_count_.load(std::memory_order_relaxed);
  s.slow_query_count = slow_query_count_.load(std::memory_order_relaxed);
  {
    std::vector<uint64_t> values;
    {
      // Only the copy is made under the lock; sorting happens after it is released, so recording
      // sessions are not held up by it.
      std::lock_guard<std::mutex> lock(window_mutex_);
      values.assign(window_.begin(), window_.end());
    }
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    if (n > 0) {
      // The index is rounded down and stays below n: with n = 10 the three reads take sorted
      // positions 5, 9 and 9, with n = 1 all take position 0. An empty window leaves the zeros.
      s.query_p50_ms = values[n * 50 / 100];
      s.query_p95_ms = values[n * 95 / 100];
      s.query_p99_ms = values[n * 99 / 100];
    }
  }
  s.flush_count = flush_count_;
  s.last_flush_ms = last_flush_ms_;
  s.last_flush_nodes = last_flush_nodes_;
  s.last_flush_edges = last_flush_edges_;
  {
    std::lock_guard<std::mutex> lock(slow_mutex_);
    s.top_slow_queries.assign(slow_.begin(), slow_.end());
  }
  s.timed_out_count = timed_out_.load(std::memory_order_relaxed);
  s.cancelled_count = cancelled_.load(std::memory_order_relaxed);
  s.uptime_secs = elapsed_ms(start_) / 1000;
  return s;
}

void count_request(ServerMetrics& metrics, std::string_view operation, uint64_t milliseconds,
                   const std::string* error_text) {
  metrics.record_query(operation, milliseconds);
  if (!error_text) return;
  // A Cypher query that ran out of time answers "Query timed out", which
  // names neither word the other evaluators use.
  if (error_text->find("timeout") != std::string::npos ||
      error_text->find("deadline exceeded") != std::string::npos || *error_text == "Query timed out") {
    metrics.add_timed_out();
  } else if (error_text->find("cancelled") != std::string::npos) {
    metrics.add_cancelled();
  }
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  // Without this check a start in the future would give a negative count, which the unsigned cast
  // would turn into a huge duration.
  if (now < start) return 0;
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

}  // namespace quor::runtime
