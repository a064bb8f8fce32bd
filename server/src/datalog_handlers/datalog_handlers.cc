#include "datalog_handlers/datalog_handlers.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "datalog/eval.h"
#include "datalog/eval_explain.h"
#include "datalog/guarantee.h"
#include "datalog/parser.h"
#include "datalog_handlers/datalog_replies.h"

namespace quor::datalog_handlers {

namespace {

using datalog::EvalResult;
using datalog::Literal;
using datalog::QueryLimits;
using datalog::Rows;
using datalog::Rule;
using protocol::Response;

Response error_reply(std::string text) { return protocol::Error{std::move(text)}; }

Response results_reply(const EvalResult<Rows>& rows) {
  if (!rows.ok()) return error_reply(rows.error());
  return protocol::DatalogResults{to_datalog_results(rows.value())};
}

Response explained_reply(EvalResult<datalog::ExplainResult> result) {
  if (!result.ok()) return error_reply(std::move(result).error());
  return to_explained_results(std::move(result).value());
}

// The first rule's head is the query, whatever its predicate; every rule of
// the program (the first included) is available to answer it.
Response run_program(const graph::GraphStore& store, const std::vector<Rule>& rules, bool explain,
                     const QueryLimits& limits) {
  const datalog::Atom& goal = rules.front().head;
  if (explain) {
    datalog::ExplainEvaluator evaluator(store, limits);
    for (const Rule& rule : rules) evaluator.add_rule(rule);
    return explained_reply(evaluator.eval_atom(goal));
  }
  datalog::Evaluator evaluator(store, limits);
  for (const Rule& rule : rules) evaluator.add_rule(rule);
  return results_reply(evaluator.eval_atom(goal, 0));
}

// A query answered by an evaluator that holds no rules.
Response run_query(const graph::GraphStore& store, const std::vector<Literal>& literals, bool explain,
                   const QueryLimits& limits) {
  if (explain) {
    datalog::ExplainEvaluator evaluator(store, limits);
    return explained_reply(evaluator.query(literals));
  }
  datalog::Evaluator evaluator(store, limits);
  return results_reply(evaluator.query(literals));
}

}  // namespace

QueryLimits LimitPolicy::build(const runtime::CancelFlag& cancel) const {
  return QueryLimits::for_request(cancel, QueryLimits::Clock::now(), timeout);
}

// The derive engine's path, once it exists, goes in front of the evaluator
// path in the next three handlers (see the header).

Response handle_execute_datalog(const graph::GraphStore& store, const protocol::Request::ExecuteDatalog& request,
                                const runtime::CancelFlag& cancel, const LimitPolicy& policy) {
  auto program = datalog::parser::parse_program(request.source);
  if (program.ok() && !program.value().empty()) {
    return run_program(store, program.value(), request.explain, policy.build(cancel));
  }
  // Not a program with a rule: the source is a bare query. The program
  // parser's error is dropped; the query parser's error is the one reported.
  auto literals = datalog::parser::parse_query(request.source);
  if (!literals.ok()) return error_reply(fmt::format("Datalog parse error: {}", literals.error().to_string()));
  return run_query(store, literals.value(), request.explain, policy.build(cancel));
}

Response handle_datalog_query(const graph::GraphStore& store, const protocol::Request::DatalogQuery& request,
                              const runtime::CancelFlag& cancel, const LimitPolicy& policy) {
  auto literals = datalog::parser::parse_query(request.query);
  if (!literals.ok()) {
    return error_reply(fmt::format("Datalog query parse error: {}", literals.error().to_string()));
  }
  return run_query(store, literals.value(), request.explain, policy.build(cancel));
}

Response handle_check_guarantee(const graph::GraphStore& store, const protocol::Request::CheckGuarantee& request,
                                const runtime::CancelFlag& cancel, const LimitPolicy& policy) {
  const QueryLimits limits = policy.build(cancel);
  if (request.explain) return explained_reply(datalog::explain_guarantee(store, request.rule_source, limits));
  auto rows = datalog::check_guarantee(store, request.rule_source, limits);
  if (!rows.ok()) return error_reply(std::move(rows).error());
  return protocol::Violations{to_datalog_results(rows.value())};
}

Response handle_datalog_load_rules(const protocol::Request::DatalogLoadRules& request) {
  auto program = datalog::parser::parse_program(request.source);
  if (!program.ok()) return error_reply(fmt::format("Datalog parse error: {}", program.error().to_string()));
  return protocol::Count{program.value().size()};
}

Response handle_datalog_clear_rules(const protocol::Request::DatalogClearRules&) { return protocol::Ok{}; }

}  // namespace quor::datalog_handlers
