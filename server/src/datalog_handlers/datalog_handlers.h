// The request handlers of the Datalog commands: executeDatalog, datalogQuery,
// checkGuarantee, datalogLoadRules and datalogClearRules.
//
// The dispatcher calls them after its guards (a database is attached) and
// while it holds the database's lock shared; each handler reads the store
// only, for its whole evaluation, and returns exactly one reply. Limits,
// evaluators and parsed programs live for one call.
//
// Evaluation path: every evaluating handler here answers through the
// top-down query evaluator (Evaluator, or ExplainEvaluator when the request
// asks for an explanation). The bottom-up derive engine, which requests
// without explain would take while QUOR_DERIVE_ENGINE is on, is not part of
// this server; its path belongs in front of the evaluator path of
// executeDatalog, datalogQuery and checkGuarantee, and never takes explain
// requests.
//
// Rules: the server keeps no Datalog rules between requests. Every request
// carries its whole program; datalogLoadRules only checks a program and
// counts its clauses, and datalogClearRules has nothing to clear. Hence no
// rule store exists and no handler depends on an earlier request.
//
// Errors are replies: an Error holding the parse error or the evaluator's
// limit, cancellation or storage text. No exception is thrown on purpose.
// Thread-safety: the handlers keep no state; any number may run at once. The
// cancel flag is only read (by the evaluator, at its limit checks).
#pragma once

#include <chrono>

#include "datalog/query_limits.h"
#include "graph/graph_store.h"
#include "protocol/command.h"
#include "protocol/reply_shapes.h"
#include "runtime/connection_state.h"

namespace quor::datalog_handlers {

// How a handler builds the limits of its evaluation: 100000 intermediate
// results, recursion depth 64, the connection's cancel flag and a deadline
// `timeout` after the moment of building (30 seconds for every request; a
// zero timeout gives a deadline that has already passed).
struct LimitPolicy {
  std::chrono::seconds timeout = datalog::QueryLimits::kDefaultTimeout;

  datalog::QueryLimits build(const runtime::CancelFlag& cancel) const;
};

// executeDatalog: a program whose FIRST rule's head is the query, evaluated
// over all of the program's rules; a source that is no program with a rule
// is run as a bare query. Replies DatalogResults (ExplainedResults with
// explain), or Error "Datalog parse error: {}" with the query parser's error
// when the source is neither, or the evaluator's error text.
protocol::Response handle_execute_datalog(const graph::GraphStore& store,
                                          const protocol::Request::ExecuteDatalog& request,
                                          const runtime::CancelFlag& cancel, const LimitPolicy& policy = {});

// datalogQuery: a conjunctive query evaluated without rules. Replies
// DatalogResults (ExplainedResults with explain), Error "Datalog query parse
// error: {}" or the evaluator's error text.
protocol::Response handle_datalog_query(const graph::GraphStore& store,
                                        const protocol::Request::DatalogQuery& request,
                                        const runtime::CancelFlag& cancel, const LimitPolicy& policy = {});

// checkGuarantee: the rows of violation(X) over the rule source's rules (zero
// rules allowed: no violations). Replies Violations (ExplainedResults with
// explain), Error "Datalog parse error: {}" or the evaluator's error text; a
// failed evaluation is never reported as "no violations".
protocol::Response handle_check_guarantee(const graph::GraphStore& store,
                                          const protocol::Request::CheckGuarantee& request,
                                          const runtime::CancelFlag& cancel, const LimitPolicy& policy = {});

// datalogLoadRules: parses the program and replies Count with its number of
// rules and facts, which are then dropped; Error "Datalog parse error: {}"
// when it does not parse. Reads no store (the dispatcher still requires an
// attached database).
protocol::Response handle_datalog_load_rules(const protocol::Request::DatalogLoadRules& request);

// datalogClearRules: Ok; there is nothing to clear.
protocol::Response handle_datalog_clear_rules(const protocol::Request::DatalogClearRules& request);

}  // namespace quor::datalog_handlers
