// Guarantee checks: a guarantee is a program whose "violation" predicate
// names the nodes that break it. The check evaluates the goal violation(X)
// over the program's rules and answers the rows that bind X; an evaluation
// that fails (deadline, cancellation, limits, storage) fails the check and is
// never reported as "no violations".
#pragma once

#include <string_view>

#include "datalog/eval.h"
#include "datalog/eval_explain.h"

namespace quor::datalog {

// The violation rows of a guarantee program. Errors: "Datalog parse error: {}"
// for a program that does not parse, "Internal error parsing violation query:
// {}" should the fixed goal not parse, and every evaluation error unchanged.
EvalResult<Rows> check_guarantee(const graph::GraphStore& store, std::string_view rule_source,
                                 const QueryLimits& limits);

// The same check through the explaining evaluator.
EvalResult<ExplainResult> explain_guarantee(const graph::GraphStore& store, std::string_view rule_source,
                                            const QueryLimits& limits);

}  // namespace quor::datalog
