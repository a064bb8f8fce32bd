/*
 * Tests a query against its limits, either all together in check_limits or step by step while
 * RowSink gathers rows.
 */
#include "datalog/rows.h"

#include <fmt/format.h>

namespace quor::datalog {

std::string result_limit_message(uint64_t max_results) {
  return fmt::format("Query exceeded intermediate result limit ({})", max_results);
}

std::string depth_limit_message(uint64_t max_depth) {
  return fmt::format("Query exceeded maximum recursion depth ({})", max_depth);
}

std::optional<std::string> check_limits(const QueryLimits& limits, uint64_t depth, uint64_t count) {
  if (limits.deadline_passed()) return std::string(kTimeoutMessage);
  if (count > limits.max_results) return result_limit_message(limits.max_results);
  if (depth > limits.max_depth) return depth_limit_message(limits.max_depth);
  if (limits.cancelled()) return std::string(kCancelledMessage);
  return std::nullopt;
}

EvalStatus RowSink::check_time() {
  if (limits_.deadline_passed()) return common::fail(std::string(kTimeoutMessage));
  if (limits_.cancelled()) return common::fail(std::string(kCancelledMessage));
  return {};
}

EvalStatus RowSink::add(Bindings row) {
  // Tested before the append, so exactly max_results rows fit, the same bound as in check_limits.
  if (rows_.size() >= limits_.max_results) return common::fail(result_limit_message(limits_.max_results));
  rows_.push_back(std::move(row));
  return tick();
}

EvalStatus RowSink::tick() {
  // add and tick share this counter, so the clock and the cancel flag are read on calls 256, 512
  // and so on, whichever of the two made them.
  if (++ticks_ % kCheckEvery == 0) return check_time();
  return {};
}

}  // namespace quor::datalog
