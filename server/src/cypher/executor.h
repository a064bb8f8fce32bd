// cypher::execute_query: the single entry of the Cypher feature. It parses
// the query, expands RETURN *, plans a pull-based operator pipeline over the
// store, checks the function names used, pulls every row and converts each
// into one JSON value per column, in column order.
//
// The store is only read; the caller holds the database's read lock for the
// whole call. The limits are taken over for the call: every pattern
// operator, the sort and the aggregation enforce them, and the reference to
// the cancel flag is released when the call returns. Nothing is cached
// between calls; a failure returns no partial result.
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
