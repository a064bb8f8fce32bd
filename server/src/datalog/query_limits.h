// QueryLimits: the limits record that request handlers build for every
// query, program, guarantee check, explanation and materialization, and that
// the evaluators honour. Plain value; the cancel flag is shared with the
// connection, which may set it from another thread (readers use an atomic
// load).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace quor::datalog {

struct QueryLimits {
  using Clock = std::chrono::steady_clock;

  static constexpr uint64_t kDefaultMaxResults = 100000;
  static constexpr uint64_t kDefaultMaxDepth = 64;
  static constexpr std::chrono::seconds kDefaultTimeout{30};

  uint64_t max_results = kDefaultMaxResults;  // largest number of intermediate rows
  uint64_t max_depth = kDefaultMaxDepth;      // deepest rule recursion
  std::shared_ptr<const std::atomic<bool>> cancel;  // absent: cannot be cancelled
  std::optional<Clock::time_point> deadline;        // absent: no deadline

  // The handlers' limits: default sizes, the given cancel flag and a deadline
  // timeout after now. A sum beyond the clock's range saturates at its
  // largest instant instead of wrapping into the past.
  static QueryLimits for_request(std::shared_ptr<const std::atomic<bool>> cancel,
                                 Clock::time_point now = Clock::now(),
                                 std::chrono::seconds timeout = kDefaultTimeout) {
    QueryLimits limits;
    limits.cancel = std::move(cancel);
    limits.deadline = saturating_add(now, timeout);
    return limits;
  }

  static Clock::time_point saturating_add(Clock::time_point now, std::chrono::seconds timeout) {
    if (timeout <= std::chrono::seconds::zero()) return now;
    const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now);
    if (timeout >= room) return Clock::time_point::max();
    return now + timeout;
  }

  bool deadline_passed() const { return deadline.has_value() && Clock::now() >= *deadline; }
  bool cancelled() const { return cancel && cancel->load(std::memory_order_relaxed); }
};

}  // namespace quor::datalog
