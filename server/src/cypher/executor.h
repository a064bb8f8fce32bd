// cypher::execute_query: the single entry of the Cypher feature. It parses
// the query, expands RETURN *, plans a pull-based operator pipeline over the
// store, checks the function names used, pulls every row and converts each
// into one JSON value per column, in column order.
//
// The planner takes the WHERE conjuncts that read only the start node down
// into the node scan (with the store-side filters they imply), ends the scan
// at a LIMIT that nothing stands between, keeps only the first rows for an
// ORDER BY with a LIMIT, and answers plain counts of one node pattern (also
// grouped by its type) from the store's counts by type.
//
// The store is only read; the caller holds the database's read lock for the
// whole call. The limits are taken over for the call: the pattern operators
// watch the deadline and the cancel flag; the result limit counts what the
// query holds or returns (the result rows, the sort's buffer, the
// aggregation's groups, a walk's visited set), not the rows that stream
// through. The reference to the cancel flag is released when the call
// returns. Nothing is cached between calls; a failure returns no partial
// result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "cypher/error.h"
#include "cypher/value.h"
#include "datalog/query_limits.h"
#include "graph/graph_store.h"

namespace quor::cypher {

struct CypherResult {
  std::vector<std::string> columns;               // one per RETURN item after RETURN * expansion
  std::vector<std::vector<nlohmann::json>> rows;  // one value per column, in column order
  uint64_t row_count = 0;
};

common::Result<CypherResult, CypherError> execute_query(const graph::GraphStore& store, std::string_view query,
                                                        datalog::QueryLimits limits);

// A value as a reply cell: Null as null, integers (non-negative ones as
// unsigned), floats (NaN and the infinities as null), texts, and a node as
// an object of "exported", "file", "id" (decimal text), "name",
// "semanticId" (when present) and "type", without its metadata.
nlohmann::json cypher_value_to_json(const CypherValue& value);

}  // namespace quor::cypher
