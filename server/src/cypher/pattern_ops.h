// The operators that match a MATCH pattern against the graph: the node scan
// that starts a chain, the one-hop expansion and the variable-length
// expansion. They are the only operators that read the store and the only
// ones that watch the deadline and the cancel flag.
//
// Each counts the rows it returns itself and fails with "Intermediate result
// limit exceeded ({max_results})" on the row after the limit. A candidate id
// or edge end without a live node is passed over; a store failure stops the
// query with an Execution error holding the store's message, so a read that
// fails never looks like a smaller answer.
//
// The store is borrowed for the whole query under the caller's read lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cypher/ast.h"
#include "cypher/operator.h"
#include "graph/graph_store.h"

namespace quor::cypher {

// Binds each node of the start pattern. The store is asked once, by the
// first label and the last inline string "name", for every candidate id
// (the whole candidate list is gathered, however long, so no match is lost
// on a large graph); every candidate is then checked against all labels and
// all inline properties. Checks the deadline and the cancel flag on the
// first call, per delivered chunk of ids and once per 1024 candidates.
class NodeScanOp final : public CypherOperator {
 public:
  NodeScanOp(std::vector<std::string> labels, std::vector<std::pair<std::string, CypherExpr>> properties,
             std::optional<std::string> variable, OperatorLimits limits, const graph::GraphStore& store);
  OpResult next() override;

 private:
  std::optional<CypherError> gather();
  bool matches(const CypherValue& node) const;

  std::vector<std::string> labels_;
  std::vector<std::pair<std::string, CypherValue>> expected_;  // inline properties, literals as values
  std::optional<std::string> name_filter_;
  std::optional<std::string> variable_;
  OperatorLimits limits_;
  const graph::GraphStore& store_;
  std::vector<u128> candidates_;
  bool gathered_ = false;
  bool done_ = false;
  uint64_t position_ = 0;
  uint64_t produced_ = 0;
};

// One hop from the node bound to `source`: every live edge of the given
// types (any type when empty) in the direction (outgoing then incoming for
// Both), binding the other end to `target` and, when named, the edge as a
// node record to `relationship`. A target already bound to a node
// constrains the hop to that node.
class ExpandOp final : public CypherOperator {
 public:
  ExpandOp(std::string source, std::vector<std::string> types, std::optional<std::string> target,
           std::optional<std::string> relationship, RelDirection direction, OperatorLimits limits,
           OperatorPtr input, const graph::GraphStore& store);
  OpResult next() override;

 private:
  std::string source_;
  std::optional<std::vector<std::string>> types_;
  std::optional<std::string> target_;
  std::optional<std::string> relationship_;
  RelDirection direction_;
  OperatorLimits limits_;
  OperatorPtr input_;
  const graph::GraphStore& store_;
  std::optional<CypherRow> current_;
  u128 current_id_ = 0;
  std::vector<graph::EngineEdge> edges_;
  size_t position_ = 0;
  uint64_t produced_ = 0;
};

// Every node reachable from the node bound to `source` in min..max hops,
// each once at its shortest distance, in breadth-first order, bound to
// `target` (constrained like ExpandOp's). The search checks the deadline and
// the cancel flag for every node it expands, and fails with the result-limit
// error once it has visited more than max_results nodes, so one input row
// can neither run past the deadline nor grow without bound. No relationship
// variable is bound.
class VarLengthExpandOp final : public CypherOperator {
 public:
  VarLengthExpandOp(std::string source, std::vector<std::string> types, std::optional<std::string> target,
                    uint32_t min_hops, uint32_t max_hops, RelDirection direction, OperatorLimits limits,
                    OperatorPtr input, const graph::GraphStore& store);
  OpResult next() override;

 private:
  std::optional<CypherError> search(u128 start);

  std::string source_;
  std::optional<std::vector<std::string>> types_;
  std::optional<std::string> target_;
  uint32_t min_hops_;
  uint32_t max_hops_;
  RelDirection direction_;
  OperatorLimits limits_;
  OperatorPtr input_;
  const graph::GraphStore& store_;
  std::optional<CypherRow> current_;
  std::vector<u128> reached_;
  size_t position_ = 0;
  uint64_t produced_ = 0;
};

}  // namespace quor::cypher
