// The operators that match a MATCH pattern against the graph: the node scan
// that starts a chain, the one-hop expansion and the variable-length
// expansion. They are the only operators that read the store and the only
// ones that watch the deadline and the cancel flag.
//
// They stream: none counts the rows it passes on against the result limit
// (that limit counts the rows a query must hold or return: the result rows,
// a sort's or an aggregation's buffer, and the visited set of a
// variable-length search). A candidate id
// or edge end without a live node is passed over; a store failure stops the
// query with an Execution error holding the store's message, so a read that
// fails never looks like a smaller answer.
//
// The store is borrowed for the whole query under the caller's read lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cypher/ast.h"
#include "cypher/operator.h"
#include "graph/graph_store.h"

namespace quor::storage {
class NodeSegment;
struct MetadataColumn;
}

namespace quor::cypher {

// What the planner hands down to the node scan beyond the start pattern:
// store-side filters that select a superset of the nodes the query keeps
// (so the store reads fewer records), the WHERE conjuncts that name only the
// start node (checked on each node before its row is made), and the number
// of rows after which nothing above the scan wants more (a LIMIT with no
// filter, expansion, sort or aggregation between).
// The fixed text fields of a node that the query reads of the scanned node
// (its id always comes along, and its metadata stays in the segment until a
// member is read); a field not listed is left empty in the node values the
// scan makes. All by default.
struct NodeFields {
  bool type = true;
  bool name = true;
  bool file = true;
  bool semantic_id = true;
};

struct ScanPushdown {
  std::optional<std::string> name;       // the node's name equals it
  std::optional<std::string> name_part;  // the node's name contains it
  std::optional<std::string> file;       // the node's file equals it
  // (key, value) pairs in the store's metadata filter form ("k:min",
  // "k:max" and plain equality), all of which must hold.
  std::vector<std::pair<std::string, std::string>> metadata_filters;
  std::vector<CypherExpr> predicates;
  std::optional<uint64_t> stop_after;
  NodeFields fields;
  // False when nothing above the scan reads the start variable (a count(*)
  // over the pattern): the scan then emits a row without bindings per node
  // that passes, and makes no node value to hand on.
  bool bind = true;
};

// Binds each node of the start pattern. The store is asked once, by the
// first label, the last inline string "name" and the pushed-down filters,
// for every candidate (the whole candidate list is gathered, however long,
// so no match is lost on a large graph); every candidate is then checked
// against all labels, all inline properties and the pushed-down predicates.
// Over the graph engine the candidates are the stored records themselves,
// read from their segments' columns without looking each id up again.
// Nothing here counts rows against the result limit: the scan holds ids or
// record positions, never rows. Checks the deadline and the cancel flag on
// the first call, per 1024 records delivered and per 1024 candidates.
class NodeScanOp final : public CypherOperator {
 public:
  NodeScanOp(std::vector<std::string> labels, std::vector<std::pair<std::string, CypherExpr>> properties,
             std::optional<std::string> variable, OperatorLimits limits, const graph::GraphStore& store,
             ScanPushdown pushdown = {});
  OpResult next() override;

  // Called on each record read from a segment whose columns give the node's
  // fields as they are (node records that carry export data in their metadata
  // are handed on as rows instead). Either returns false to end the visit.
  using RecordVisitor = std::function<bool(const storage::NodeSegment& segment, uint64_t record)>;
  using RowVisitor = std::function<bool(const CypherRow& row)>;
  // For an operator above that reads only a few columns of each node (an
  // aggregation grouped by the node's fixed fields): every node next() would
  // bind, in the same order, without making a row of it, each to `record`
  // or, when its columns are not its fields, as the row next() would give,
  // to `row`. False, with nothing read, when the scan does not read the
  // engine's records, binds no variable or was started; errors as next().
  common::Result<bool, CypherError> visit_records(const RecordVisitor& record, const RowVisitor& row);
  const std::optional<std::string>& variable() const { return variable_; }

 private:
  std::optional<CypherError> gather();
  // The candidate's node value, or nothing when it is gone or fails a test.
  common::Result<std::optional<CypherValue>, CypherError> candidate(size_t i) const;
  bool matches(const CypherValue& node) const;
  // Over the engine, when every pushed-down predicate compares a metadata
  // member of the node with a number: true or false when the segment's
  // typed columns decide every predicate for record i, nothing when the node
  // must be made and the predicates evaluated.
  std::optional<bool> typed_verdict(size_t i) const;
  // The node of record i, in a node object reused from record to record
  // while no one else holds it.
  CypherValue record_node(size_t i) const;
  // Whether record i passes every test.
  bool record_passes(size_t i) const;
  size_t candidate_count() const { return records_.empty() ? candidates_.size() : records_.size(); }

  std::vector<std::string> labels_;
  std::vector<std::pair<std::string, CypherValue>> expected_;  // inline properties, literals as values
  std::optional<std::string> name_filter_;
  std::optional<std::string> variable_;
  OperatorLimits limits_;
  const graph::GraphStore& store_;
  ScanPushdown pushdown_;
  std::vector<u128> candidates_;
  // Over the engine: the segments holding candidates and, per candidate,
  // the index of its segment and its record number.
  std::vector<std::shared_ptr<const storage::NodeSegment>> segments_;
  std::vector<std::pair<uint32_t, uint64_t>> records_;
  bool checked_in_gather_ = false;  // the records gathered already passed every test
  mutable std::shared_ptr<CypherNode> scratch_node_;
  bool labels_typed_by_store_ = false;  // the engine's records have the first label as type
  // Every record the store selects passes: no inline property, no pushed-down
  // predicate and no label beyond the one the store selects by.
  bool store_decides_ = false;
  // The predicates as `v.key OP number` tests (empty unless all are so).
  struct TypedTest {
    std::string key;
    CompareOp op = CompareOp::Eq;
    CypherValue number;
    bool number_left = false;  // written `number OP v.key`
  };
  std::vector<TypedTest> typed_tests_;
  // Per gathered segment, the columns of typed_tests_' keys (made on first use).
  mutable std::vector<std::vector<const storage::MetadataColumn*>> typed_columns_;
  mutable CypherRow scratch_row_;  // the row the pushed-down predicates are evaluated on
  bool gathered_ = false;
  bool done_ = false;
  uint64_t position_ = 0;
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
};

// Every node reachable from the node bound to `source` in min..max hops,
// each once at its shortest distance, in breadth-first order, bound to
// `target` (constrained like ExpandOp's). The search is lazy: it expands
// nodes only while rows are asked for, so a LIMIT above ends it early. It
// checks the deadline and the cancel flag for every node it expands, and
// fails with the result-limit error once its visited set (what it must
// hold) exceeds max_results nodes. No relationship variable is bound.
class VarLengthExpandOp final : public CypherOperator {
 public:
  VarLengthExpandOp(std::string source, std::vector<std::string> types, std::optional<std::string> target,
                    uint32_t min_hops, uint32_t max_hops, RelDirection direction, OperatorLimits limits,
                    OperatorPtr input, const graph::GraphStore& store);
  OpResult next() override;

 private:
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
  std::unordered_set<u128, common::U128Hash> visited_;
  std::deque<std::pair<u128, uint32_t>> queue_;
  std::optional<std::pair<u128, uint32_t>> expand_next_;  // taken from the queue, not yet expanded
};

}  // namespace quor::cypher
