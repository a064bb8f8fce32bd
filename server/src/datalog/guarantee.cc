/*
 * Checks a rule program by parsing it together with a fixed goal, loading the rules into a new
 * evaluator and evaluating the goal at depth 0. The plain and the explaining check share the
 * parsing and differ in the evaluator.
 */
#include "datalog/guarantee.h"

#include <fmt/format.h>

#include "datalog/parser.h"

namespace quor::datalog {

namespace {

constexpr std::string_view kViolationGoal = "violation(X)";

struct GuaranteeProgram {
  std::vector<Rule> rules;
  Atom goal;
};

EvalResult<GuaranteeProgram> parse_guarantee(std::string_view rule_source) {
  auto rules = parser::parse_program(rule_source);
  if (!rules.ok()) return common::fail(fmt::format("Datalog parse error: {}", rules.error().to_string()));
  parser::Parser p(kViolationGoal);
  auto goal = parser::parse_atom(p);
  if (!goal.ok()) {
    return common::fail(fmt::format("Internal error parsing violation query: {}", goal.error().to_string()));
  }
  return GuaranteeProgram{std::move(rules).value(), std::move(goal).value()};
}

}  // namespace

EvalResult<Rows> check_guarantee(const graph::GraphStore& store, std::string_view rule_source,
                                 const QueryLimits& limits) {
  // Parsing comes first, so a program that does not parse fails before the store is read.
  TRY_ASSIGN(auto program, parse_guarantee(rule_source));
  Evaluator evaluator(store, limits);
  for (Rule& rule : program.rules) evaluator.add_rule(std::move(rule));
  // A program without a rule for the goal's predicate gives an empty row list, the same answer as
  // one whose rules match nothing.
  return evaluator.eval_atom(program.goal, 0);
}

EvalResult<ExplainResult> explain_guarantee(const graph::GraphStore& store, std::string_view rule_source,
                                            const QueryLimits& limits) {
  TRY_ASSIGN(auto program, parse_guarantee(rule_source));
  ExplainEvaluator evaluator(store, limits);
  for (Rule& rule : program.rules) evaluator.add_rule(std::move(rule));
  return evaluator.eval_atom(program.goal);
}

}  // namespace quor::datalog
