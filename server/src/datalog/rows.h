// Rows of a Datalog evaluation and the limit checks that bound them.
//
// A row (Bindings) maps variable names to values; row lists keep their order
// and are never de-duplicated. RowSink collects the rows one literal (or one
// built-in, or one rule expansion) produces and enforces the limits while the
// list grows, so that no single step can hold more than the intermediate
// result limit or run on past the deadline or a cancellation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "datalog/query_limits.h"
#include "datalog/value.h"

namespace quor::datalog {

using Bindings = std::map<std::string, Value>;
using Rows = std::vector<Bindings>;

// Evaluation failures are plain texts passed up unchanged.
template <class T>
using EvalResult = common::Result<T, std::string>;
using EvalStatus = common::Result<void, std::string>;

inline constexpr const char* kTimeoutMessage = "Query execution timeout (deadline exceeded)";
inline constexpr const char* kCancelledMessage = "Query cancelled by client";
std::string result_limit_message(uint64_t max_results);  // "Query exceeded intermediate result limit ({})"
std::string depth_limit_message(uint64_t max_depth);     // "Query exceeded maximum recursion depth ({})"

// The limit checks in their fixed order: deadline, row count, depth, cancel.
// Returns the text of the first broken limit.
std::optional<std::string> check_limits(const QueryLimits& limits, uint64_t depth, uint64_t count);

// Collects rows under the limits. Not thread-safe; one per producing step.
class RowSink {
 public:
  explicit RowSink(const QueryLimits& limits) : limits_(limits) {}

  // Appends a row; fails once the list would exceed the result limit, or
  // (tested every few rows) when the deadline has passed or the query was
  // cancelled.
  EvalStatus add(Bindings row);

  // For loops that read much and produce little: tests the deadline and the
  // cancel flag every few calls.
  EvalStatus tick();

  size_t size() const { return rows_.size(); }
  Rows take() { return std::move(rows_); }

 private:
  static constexpr uint64_t kCheckEvery = 256;
  EvalStatus check_time();

  const QueryLimits& limits_;
  Rows rows_;
  uint64_t ticks_ = 0;
};

}  // namespace quor::datalog
