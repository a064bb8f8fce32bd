// ExplainEvaluator: the explaining twin of Evaluator. It evaluates exactly
// as Evaluator does (same rules, built-ins, ordering, joins, negation and
// limits, but every query over full row lists) and hands back the rows as
// texts together with counters, numbered steps, per-predicate times and
// full-scan warnings. One per request, used for one call, on one thread.
#pragma once

#include <chrono>
#include <optional>
#include <vector>

#include "datalog/eval.h"
#include "datalog/explain_records.h"

namespace quor::datalog {

class ExplainEvaluator {
 public:
  // The store must outlive the evaluator.
  ExplainEvaluator(const graph::GraphStore& store, QueryLimits limits);

  ExplainEvaluator(const ExplainEvaluator&) = delete;
  ExplainEvaluator& operator=(const ExplainEvaluator&) = delete;

  void add_rule(Rule rule) { core_.add_rule(std::move(rule)); }

  // Orders and evaluates a query. Fails with the ordering error (before
  // anything is reset) or the first limit or storage error.
  EvalResult<ExplainResult> query(const std::vector<Literal>& literals);

  // Evaluates one atom (built-in or derived) at depth 0. A timed-out,
  // cancelled or limited evaluation fails with its text rather than
  // answering with no rows.
  EvalResult<ExplainResult> eval_atom(const Atom& atom);

 private:
  void reset();
  ExplainResult finish(const Rows& rows);

  ExplainTrace trace_;
  Evaluator core_;
  std::optional<std::chrono::steady_clock::time_point> start_;
};

}  // namespace quor::datalog
