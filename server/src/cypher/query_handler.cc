/*
 * Bounds one query by time and cancellation, executes it, and turns either outcome into a protocol
 * reply.
 */
#include "cypher/query_handler.h"

#include "cypher/executor.h"

namespace quor::cypher {

protocol::Response handle_cypher_query(const graph::GraphStore& store, const protocol::Request::CypherQuery& request,
                                       const runtime::CancelFlag& cancel, std::chrono::seconds timeout) {
  auto limits = datalog::QueryLimits::for_request(cancel, datalog::QueryLimits::Clock::now(), timeout);
  auto result = execute_query(store, request.query, std::move(limits));
  if (!result.ok()) return protocol::Error{result.error().display()};
  // Reached only on success; the columns and rows are moved out because result is not read again.
  CypherResult& r = result.value();
  return protocol::CypherResult{std::move(r.columns), std::move(r.rows), r.row_count};
}

}  // namespace quor::cypher
