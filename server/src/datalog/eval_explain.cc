/*
 * Runs a query or an atom through an inner Evaluator that writes into the trace held here, then
 * turns rows and trace into a result of texts. Each call resets the clock and trace, evaluates,
 * and ends in finish.
 */
#include "datalog/eval_explain.h"

#include <algorithm>

#include "datalog/utils.h"

namespace quor::datalog {

using Clock = std::chrono::steady_clock;

// The inner evaluator keeps a pointer to trace_, which is declared before core_ and so outlives
// it; deleted copying keeps that pointer valid.
ExplainEvaluator::ExplainEvaluator(const graph::GraphStore& store, QueryLimits limits)
    : core_(store, std::move(limits), &trace_) {}

void ExplainEvaluator::reset() {
  start_ = Clock::now();
  trace_.reset();
}

EvalResult<ExplainResult> ExplainEvaluator::query(const std::vector<Literal>& literals) {
  TRY_ASSIGN(auto ordered, utils::reorder_literals(literals));
  reset();
  TRY_ASSIGN(auto rows, core_.eval_body(ordered, Rows(1), {}, 0));
  return finish(rows);
}

EvalResult<ExplainResult> ExplainEvaluator::eval_atom(const Atom& atom) {
  reset();
  TRY_ASSIGN(auto rows, core_.eval_atom(atom, 0));
  return finish(rows);
}

ExplainResult ExplainEvaluator::finish(const Rows& rows) {
  ExplainResult result;
  trace_.stats.total_results = rows.size();
  result.profile.total_duration_us = start_ ? whole_micros(Clock::now() - *start_) : 0;
  result.bindings.reserve(rows.size());
  for (const Bindings& row : rows) {
    std::map<std::string, std::string> texts;
    for (const auto& [name, value] : row) texts.emplace(name, fmt_to_string(value));
    result.bindings.push_back(std::move(texts));
  }
  for (const auto& [predicate, duration] : trace_.predicate_times) {
    result.profile.predicate_times[predicate] = whole_micros(duration);
  }
  result.stats = trace_.stats;
  if (trace_.explain) result.explain_steps = trace_.steps;
  result.warnings = std::move(trace_.warnings);
  trace_.warnings.clear();
  std::sort(result.warnings.begin(), result.warnings.end());
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  result.warnings.erase(std::unique(result.warnings.begin(), result.warnings.end()), result.warnings.end());
  return result;
}

}  // namespace quor::datalog
