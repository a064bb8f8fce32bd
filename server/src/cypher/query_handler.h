// The request handler of cypherQuery: runs the query through execute_query
// with the handler limits (100000 intermediate results, the connection's
// cancel flag and a deadline 30 seconds after the call starts) and replies
// CypherResult ("columns", "rows", "rowCount"), or an Error holding the
// CypherError's display text.
//
// The dispatcher calls it after its guards (a database is attached) while it
// holds the database's lock shared for the whole call. Keeps no state.
#pragma once

#include <chrono>

#include "datalog/query_limits.h"
#include "graph/graph_store.h"
#include "protocol/command.h"
#include "protocol/reply_shapes.h"
#include "runtime/connection_state.h"

namespace quor::cypher {

protocol::Response handle_cypher_query(const graph::GraphStore& store, const protocol::Request::CypherQuery& request,
                                       const runtime::CancelFlag& cancel,
                                       std::chrono::seconds timeout = datalog::QueryLimits::kDefaultTimeout);

}  // namespace quor::cypher
