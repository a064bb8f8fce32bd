// CypherOperator: one stage of a query's pull-based pipeline. Each operator
// is asked for its next row by the stage above it and owns the stage below
// it, so dropping the top of a chain releases the whole chain.
//
// OperatorLimits is the part of a query's limits that operators enforce: the
// highest number of rows a query may hold or return (result rows, a sort's or
// an aggregation's buffer, a variable-length search's visited set; rows that
// only stream through an operator are not counted), the connection's cancel
// flag (shared with the thread that raises it; read with an atomic load) and
// the deadline on the monotonic clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "common/result.h"
#include "cypher/error.h"
#include "cypher/value.h"
#include "datalog/query_limits.h"

namespace quor::cypher {

// A row, the end of the rows (nullopt), or the error that stopped the query.
using OpResult = common::Result<std::optional<CypherRow>, CypherError>;

class CypherOperator {
 public:
  virtual ~CypherOperator() = default;
  // After the end, keeps answering the end. After an error the pipeline is
  // not asked again.
  virtual OpResult next() = 0;
};

using OperatorPtr = std::unique_ptr<CypherOperator>;

struct OperatorLimits {
  using Clock = std::chrono::steady_clock;

  uint64_t max_results = datalog::QueryLimits::kDefaultMaxResults;
  std::shared_ptr<const std::atomic<bool>> cancel;
  std::optional<Clock::time_point> deadline;

  static OperatorLimits of(const datalog::QueryLimits& limits) {
    return OperatorLimits{limits.max_results, limits.cancel, limits.deadline};
  }

  // Timeout once the clock reads strictly later than the deadline, else
  // Cancelled once the flag is raised, else nothing.
  std::optional<CypherError> check() const {
    if (deadline && Clock::now() > *deadline) return CypherError::timeout();
    if (cancel && cancel->load(std::memory_order_relaxed)) return CypherError::cancelled();
    return std::nullopt;
  }

  CypherError result_limit_error() const {
    return CypherError::execution(fmt::format("Intermediate result limit exceeded ({})", max_results));
  }
};

}  // namespace quor::cypher
