// The request handlers of the derive engine: the derive path of
// executeDatalog, datalogQuery and checkGuarantee, the what-if simulation,
// the explanations of why a fact holds or is missing, and materializeDatalog.
//
// The dispatcher calls them after its guards, with the database's lock held
// (shared, exclusive for materializeDatalog) for the whole call; each
// returns exactly one reply. Queries, simulations and explanations read one
// snapshot of the engine; a store other than GraphEngineV2 is refused with
// the command's backend text. Derive errors reply "{prefix} [{code}]:
// {display}". The cancel flag is only handed to the evaluation, which polls
// it. Thread-safety: the handlers keep no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "datalog/ast.h"
#include "graph/graph_store.h"
#include "protocol/command.h"
#include "protocol/reply_shapes.h"
#include "runtime/connection_state.h"

namespace quor::derive_handlers {

// executeDatalog on the derive path: a program's first rule head is the
// query atom; a source that holds no rule is a bare query, whose literals
// are evaluated as one rule body and answered with every variable bound.
protocol::Response handle_execute_datalog(const graph::GraphStore& store,
                                          const protocol::Request::ExecuteDatalog& request,
                                          const runtime::CancelFlag& cancel);

// datalogQuery on the derive path: the query's literals as one rule body.
protocol::Response handle_datalog_query(const graph::GraphStore& store, const protocol::Request::DatalogQuery& request,
                                        const runtime::CancelFlag& cancel);

// checkGuarantee on the derive path: the rows of violation(X).
protocol::Response handle_check_guarantee(const graph::GraphStore& store,
                                          const protocol::Request::CheckGuarantee& request,
                                          const runtime::CancelFlag& cancel);

// Runs program over a snapshot of the engine and turns the tuples of the
// result atom's predicate that match its constants and repeated variables
// into binding rows (its variables bound position by position).
common::Result<std::vector<protocol::DatalogResult>, std::string> run_derive_engine(
    const graph::GraphStore& store, std::string_view program, const datalog::Atom& result_atom,
    const runtime::CancelFlag& cancel);

// With derive_enabled false, the commands below answer their kill-switch
// text before anything else.

// simDatalog: the rows of the predicate that the simulated nodes and edges
// would add.
protocol::Response handle_sim_datalog(const graph::GraphStore& store, const protocol::Request::SimDatalog& request,
                                      const runtime::CancelFlag& cancel, bool derive_enabled);

// explainDatalogFact / explainDatalogGap: why the fact holds (the first rule
// instance that derives it), or which rule instance came closest to it.
protocol::Response handle_explain_datalog_fact(const graph::GraphStore& store,
                                               const protocol::Request::ExplainDatalogFact& request,
                                               const runtime::CancelFlag& cancel, bool derive_enabled);
protocol::Response handle_explain_datalog_gap(const graph::GraphStore& store,
                                              const protocol::Request::ExplainDatalogGap& request,
                                              const runtime::CancelFlag& cancel, bool derive_enabled);

// materializeDatalog after the dispatcher's guards (database attached,
// writable, exclusive lock): the kill switch, the backend, the deadline of
// QUOR_MATERIALIZE_DEADLINE_SECS, pack resolution, then the driver; Count
// holds the facts added (truncated to 32 bits).
protocol::Response handle_materialize_datalog(graph::GraphStore& store,
                                              const protocol::Request::MaterializeDatalog& request,
                                              const runtime::CancelFlag& cancel, bool derive_enabled);

// "sim: {role} id must be a decimal u128 string, got {quoted id}" or the id.
common::Result<common::u128, std::string> parse_sim_node_id(std::string_view id, std::string_view role);

// The materialize deadline in seconds: QUOR_MATERIALIZE_DEADLINE_SECS as an
// unsigned decimal (one leading plus sign allowed), 600 otherwise.
uint64_t materialize_deadline_secs(const char* value);

}  // namespace quor::derive_handlers
