// ServerMetrics: the optional request-metrics record shared by all sessions.
//
// Created once at start-up when --metrics is given. Sessions record every
// answered request (operation name and whole milliseconds); getStats reads a
// snapshot. Thread-safe: counters are atomic, the latency window and the
// slow-request ring each have their own mutex, never held together. A
// snapshot is not one atomic picture: counts and rings may differ by
// requests recorded meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/reply_records.h"

namespace quor::runtime {

// The values of getStats that come from the metrics record.
struct MetricsSnapshot {
  uint64_t query_count = 0;
  uint64_t slow_query_count = 0;
  uint64_t query_p50_ms = 0;
  uint64_t query_p95_ms = 0;
  uint64_t query_p99_ms = 0;
  uint64_t flush_count = 0;
  uint64_t last_flush_ms = 0;
  uint64_t last_flush_nodes = 0;
  uint64_t last_flush_edges = 0;
  std::vector<protocol::QueryStat> top_slow_queries;  // oldest first
  uint64_t timed_out_count = 0;
  uint64_t cancelled_count = 0;
  uint64_t uptime_secs = 0;

  bool operator==(const MetricsSnapshot&) const = default;
};

class ServerMetrics {
 public:
  static constexpr size_t kLatencyWindow = 1000;
  static constexpr size_t kSlowRing = 10;
  static constexpr uint64_t kSlowMs = 100;

  using Clock = std::chrono::steady_clock;

  ServerMetrics();
  // For tests: a record whose start instant is given.
  explicit ServerMetrics(Clock::time_point start);

  ServerMetrics(const ServerMetrics&) = delete;
  ServerMetrics& operator=(const ServerMetrics&) = delete;

  // Counts one answered request; a request of kSlowMs or more is also kept
  // in the slow ring with its time since the record's start.
  void record_query(std::string_view operation, uint64_t milliseconds);
  void add_timed_out() { timed_out_.fetch_add(1, std::memory_order_relaxed); }
  void add_cancelled() { cancelled_.fetch_add(1, std::memory_order_relaxed); }

  MetricsSnapshot snapshot() const;

 private:
  std::atomic<uint64_t> query_count_{0};
  std::atomic<uint64_t> slow_query_count_{0};
  mutable std::mutex window_mutex_;
  std::deque<uint64_t> window_;
  // Nothing in the server records flushes; these stay 0 and are reported.
  uint64_t flush_count_ = 0;
  uint64_t total_flush_ms_ = 0;
  uint64_t last_flush_ms_ = 0;
  uint64_t last_flush_nodes_ = 0;
  uint64_t last_flush_edges_ = 0;
  mutable std::mutex slow_mutex_;
  std::deque<protocol::QueryStat> slow_;
  std::atomic<uint64_t> timed_out_{0};
  std::atomic<uint64_t> cancelled_{0};
  Clock::time_point start_;
};

// Counts an answered request in the metrics: records its duration, then
// counts an uncoded Error reply whose text names a time-out ("timeout",
// "deadline exceeded") or else a cancellation ("cancelled"). Both sessions
// call it; `error_text` is the text of an uncoded Error reply, or null.
void count_request(ServerMetrics& metrics, std::string_view operation, uint64_t milliseconds,
                   const std::string* error_text);

// Whole milliseconds since `start` (0 when the clock reads earlier).
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// The bracketed tag of slow-request lines, written after the server prefix.
inline constexpr std::string_view kSlowTag = "[slow]";

}  // namespace quor::runtime
