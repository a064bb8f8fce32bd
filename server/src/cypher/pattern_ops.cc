#include "cypher/pattern_ops.h"

#include <deque>
#include <unordered_set>

#include "graph/engine_v2.h"
#include "storage_v2/segment/segment.h"

namespace quor::cypher {

namespace {

using common::fail;

constexpr size_t kScanChunk = 512;
constexpr uint64_t kScanCheckEvery = 1024;

CypherError store_error(const GraphError& error) { return CypherError::execution(error.message()); }

std::optional<std::vector<std::string>> type_filter(std::vector<std::string> types) {
  if (types.empty()) return std::nullopt;
  return types;
}

// The node the source variable of an expansion is bound to, or the error
// naming the variable.
common::Result<u128, CypherError> source_id(const CypherRow& row, const std::string& source) {
  const CypherValue* bound = row.find(source);
  if (!bound || bound->kind() != CypherValue::Kind::Node) {
    return fail(CypherError::execution(fmt::format("variable '{}' is not a node", source)));
  }
  return bound->as_node().id;
}

// The edges of one node in a direction: outgoing, incoming, or outgoing
// followed by incoming.
common::Result<std::vector<graph::EngineEdge>, CypherError> edges_of(
    const graph::GraphStore& store, u128 id, RelDirection direction,
    const std::optional<std::vector<std::string>>& types) {
  std::vector<graph::EngineEdge> edges;
  if (direction != RelDirection::Incoming) {
    auto out = store.get_outgoing_edges(id, types);
    if (!out.ok()) return fail(store_error(out.error()));
    edges = std::move(out).value();
  }
  if (direction != RelDirection::Outgoing) {
    auto in = store.get_incoming_edges(id, types);
    if (!in.ok()) return fail(store_error(in.error()));
    if (edges.empty()) {
      edges = std::move(in).value();
    } else {
      for (graph::EngineEdge& e : in.value()) edges.push_back(std::move(e));
    }
  }
  return edges;
}

// The end of an edge away from `from`; a self-loop leads back to `from`.
u128 other_end(const graph::EngineEdge& edge, u128 from) { return edge.src == from ? edge.dst : edge.src; }

// False when the row already binds the target to a different node.
bool target_allows(const CypherRow& row, const std::optional<std::string>& target, u128 id) {
  if (!target) return true;
  const CypherValue* bound = row.find(*target);
  return !bound || bound->kind() != CypherValue::Kind::Node || bound->as_node().id == id;
}

common::Result<std::optional<graph::EngineNode>, CypherError> fetch_node(const graph::GraphStore& store, u128 id) {
  auto node = store.get_node(id);
  if (!node.ok()) return fail(store_error(node.error()));
  return std::move(node).value();
}

// The node of a stored record as a value, read from its segment's columns.
// Metadata without an "__exported" member is taken as stored: the engine's
// reading of it (node_from_record) only re-encodes such text, which changes
// no member a query reads and is not part of a node's reply object.
// The metadata stays in the segment, which the node holds, and is read from
// there only when a query reads a member.
// Whether a stored record's node is read through the engine rather than
// from its columns: its metadata carries export data.
bool read_through_engine(const storage::NodeSegment& segment, uint64_t i) {
  return segment.memo().mentions_exported(segment) &&
         segment.metadata_at(i).find("__exported") != std::string_view::npos;
}

CypherNode node_from_columns(const std::shared_ptr<const storage::NodeSegment>& segment, uint64_t i,
                             const NodeFields& fields) {
  const std::string_view metadata = segment->metadata_at(i);
  if (read_through_engine(*segment, i)) return cypher_node_from_engine(graph::node_from_segment(*segment, i));
  CypherNode node;
  node.id = segment->id_at(i);
  if (fields.type) node.type = segment->node_type_at(i);
  if (fields.name) node.name = segment->name_at(i);
  if (fields.file) node.file = segment->file_at(i);
  if (fields.semantic_id) node.semantic_id = std::string(segment->semantic_id_at(i));
  if (!metadata.empty()) {
    node.segment = segment;
    node.record = i;
  }
  return node;
}

}  // namespace

// --- NodeScanOp -------------------------------------------------------------

NodeScanOp::NodeScanOp(std::vector<std::string> labels, std::vector<std::pair<std::string, CypherExpr>> properties,
                       std::optional<std::string> variable, OperatorLimits limits, const graph::GraphStore& store,
                       ScanPushdown pushdown)
    : labels_(std::move(labels)),
      variable_(std::move(variable)),
      limits_(std::move(limits)),
      store_(store),
      pushdown_(std::move(pushdown)) {
  for (auto& [key, expr] : properties) {
    // Only literals are known before a node is seen; anything else is
    // compared as Null.
    CypherValue expected = expr.kind == CypherExpr::Kind::Literal ? eval_cypher_expr(expr, CypherRow{})
                                                                  : CypherValue::null();
    if (key == "name" && expected.kind() == CypherValue::Kind::String) name_filter_ = expected.as_string();
    expected_.emplace_back(key, std::move(expected));
  }
  labels_typed_by_store_ = store_.as_any() != nullptr && !labels_.empty() && !labels_.front().ends_with('*');
  if (!labels_typed_by_store_ && !labels_.empty()) pushdown_.fields.type = true;
  if (labels_.size() > 1) pushdown_.fields.type = true;
  store_decides_ = expected_.empty() && pushdown_.predicates.empty() &&
                   labels_.size() <= (labels_typed_by_store_ ? 1u : 0u);
  // Typed tests only decide alone: no inline property and at most the one
  // label the store already selects by.
  if (!expected_.empty() || labels_.size() > 1 || !variable_) return;
  for (const CypherExpr& p : pushdown_.predicates) {
    using EKind = CypherExpr::Kind;
    const bool literal_left = p.kind == EKind::Compare && p.left->kind == EKind::Literal;
    const CypherExpr* property = p.kind == EKind::Compare ? (literal_left ? p.right.get() : p.left.get()) : nullptr;
    const CypherExpr* literal = p.kind == EKind::Compare ? (literal_left ? p.left.get() : p.right.get()) : nullptr;
    const bool typed = property && literal && property->kind == EKind::Property && property->name == *variable_ &&
                       literal->kind == EKind::Literal &&
                       (std::holds_alternative<int64_t>(literal->literal.value) ||
                        std::holds_alternative<double>(literal->literal.value)) &&
                       !is_fixed_node_property(property->property) && property->property != "__exported";
    if (!typed) {
      typed_tests_.clear();
      return;
    }
    typed_tests_.push_back(TypedTest{property->property, p.op, eval_cypher_expr(*literal, CypherRow{}), literal_left});
  }
}

std::optional<bool> NodeScanOp::typed_verdict(size_t i) const {
  if (typed_tests_.empty() || records_.empty()) return std::nullopt;
  const auto& [segment_index, record] = records_[i];
  if (typed_columns_.size() <= segment_index) typed_columns_.resize(segment_index + 1);
  std::vector<const storage::MetadataColumn*>& columns = typed_columns_[segment_index];
  if (columns.empty()) {
    for (const TypedTest& t : typed_tests_) columns.push_back(segments_[segment_index]->metadata_column(t.key));
  }
  using CKind = storage::MetadataColumn::Kind;
  for (size_t t = 0; t < typed_tests_.size(); ++t) {
    const storage::MetadataColumn* column = columns[t];
    if (column == nullptr) return std::nullopt;
    CypherValue value;
    switch (column->kind_at(record)) {
      case CKind::Absent:
      case CKind::Null: return false;  // a comparison with Null is never true
      case CKind::Bool: value = CypherValue::boolean(column->integer_at(record) != 0); break;
      case CKind::Int: value = CypherValue::integer(column->integer_at(record)); break;
      case CKind::Float: value = CypherValue::floating(column->floating_at(record)); break;
      case CKind::String:
      case CKind::Unsure: return std::nullopt;
    }
    const TypedTest& test = typed_tests_[t];
    const CypherValue& left = test.number_left ? test.number : value;
    const CypherValue& right = test.number_left ? value : test.number;
    if (cypher_truth(cypher_compare(test.op, left, right)) != Truth::True) return false;
  }
  return true;
}

std::optional<CypherError> NodeScanOp::gather() {
  if (auto stop = limits_.check()) return stop;
  graph::AttrQuery query;
  if (!labels_.empty()) query.node_type = labels_.front();
  query.name = name_filter_ ? name_filter_ : pushdown_.name;
  query.file = pushdown_.file;
  if (!query.name && !query.file && pushdown_.name_part) {
    // Substring matching applies to the file as well: the file stays unset.
    query.name = pushdown_.name_part;
    query.substring_match = true;
  }
  std::optional<CypherError> stopped;
  uint64_t delivered = 0;
  if (const graph::GraphEngineV2* engine = store_.as_any()) {
    // The bound forms ("k:min", "k:max") of metadata filters are the
    // engine's; another store gets none (the predicates decide alone).
    query.extra_filters = pushdown_.metadata_filters;
    // With a row count to stop at, each record is tested as it arrives and
    // only the passing ones are kept, so the scan ends once enough passed.
    checked_in_gather_ = pushdown_.stop_after.has_value();
    GraphStatus scanned = engine->find_node_records(
        query, [&](const std::shared_ptr<const storage::NodeSegment>& segment, uint64_t i) {
          if (++delivered % kScanCheckEvery == 0 && (stopped = limits_.check())) return false;
          if (segments_.empty() || segments_.back() != segment) segments_.push_back(segment);
          records_.emplace_back(static_cast<uint32_t>(segments_.size() - 1), i);
          if (!checked_in_gather_) return true;
          auto kept = candidate(records_.size() - 1);
          if (!kept.ok() || !kept.value()) {
            records_.pop_back();
            if (!kept.ok()) stopped = std::move(kept).error();
            return kept.ok();
          }
          return records_.size() < *pushdown_.stop_after;
        });
    if (stopped) return stopped;
    if (!scanned.ok()) return store_error(scanned.error());
    return std::nullopt;
  }
  GraphStatus scanned = store_.find_by_attr_streaming(query, kScanChunk, [&](std::vector<u128> ids) {
    candidates_.insert(candidates_.end(), ids.begin(), ids.end());
    stopped = limits_.check();
    return !stopped.has_value();
  });
  if (stopped) return stopped;
  if (!scanned.ok()) return store_error(scanned.error());
  return std::nullopt;
}

bool NodeScanOp::matches(const CypherValue& node) const {
  const std::string& type = node.as_node().type;
  // Records read from the engine have the first label as their type (the
  // store selected them by it), and their type is read only for more labels.
  for (size_t l = labels_typed_by_store_ ? 1 : 0; l < labels_.size(); ++l) {
    if (type != labels_[l]) return false;
  }
  for (const auto& [key, expected] : expected_) {
    if (!cypher_values_equal(cypher_node_property(node, key), expected)) return false;
  }
  if (pushdown_.predicates.empty()) return true;
  const std::string& name = variable_ ? *variable_ : std::string();
  scratch_row_.set(name, node);
  bool passed = true;
  for (const CypherExpr& predicate : pushdown_.predicates) {
    if (cypher_truth(eval_cypher_expr(predicate, scratch_row_)) != Truth::True) {
      passed = false;
      break;
    }
  }
  scratch_row_.set(name, CypherValue::null());  // holds no node past the test
  return passed;
}

// The node object is reused from record to record while nothing but this
// scan holds it (the operators above let go of a row before they ask for the
// next one, unless they keep it): a value handed on and kept stays as it was.
CypherValue NodeScanOp::record_node(size_t i) const {
  const auto& [segment, record] = records_[i];
  if (!scratch_node_ || scratch_node_.use_count() != 1) scratch_node_ = std::make_shared<CypherNode>();
  *scratch_node_ = node_from_columns(segments_[segment], record, pushdown_.fields);
  return CypherValue::node(NodeRef(scratch_node_));
}

bool NodeScanOp::record_passes(size_t i) const {
  if (store_decides_) return true;
  if (const std::optional<bool> verdict = typed_verdict(i)) return *verdict;
  return matches(record_node(i));
}

common::Result<std::optional<CypherValue>, CypherError> NodeScanOp::candidate(size_t i) const {
  std::optional<CypherValue> value;
  if (!records_.empty()) {
    if (const std::optional<bool> verdict = typed_verdict(i)) {
      if (!*verdict) return std::optional<CypherValue>();
      return std::optional<CypherValue>(record_node(i));
    }
    value = record_node(i);
  } else {
    TRY_ASSIGN(std::optional<graph::EngineNode> found, fetch_node(store_, candidates_[i]));
    if (!found) return std::optional<CypherValue>();
    value = CypherValue::node(cypher_node_from_engine(std::move(*found)));
  }
  CypherValue node = std::move(*value);
  if (!matches(node)) return std::optional<CypherValue>();
  return std::optional<CypherValue>(std::move(node));
}

OpResult NodeScanOp::next() {
  if (done_) return std::optional<CypherRow>();
  if (!gathered_) {
    gathered_ = true;
    if (auto error = gather()) return fail(std::move(*error));
  }
  while (position_ < candidate_count()) {
    const size_t i = position_++;
    if (position_ % kScanCheckEvery == 0) {
      if (auto stop = limits_.check()) return fail(std::move(*stop));
    }
    if (!pushdown_.bind && !records_.empty()) {
      if (!checked_in_gather_ && !record_passes(i)) continue;
      return std::optional<CypherRow>(CypherRow());
    }
    std::optional<CypherValue> node;
    if (checked_in_gather_) {
      node = record_node(i);
    } else {
      TRY_ASSIGN(node, candidate(i));
      if (!node) continue;
    }
    CypherRow row;
    if (variable_) row.set(*variable_, std::move(*node));
    return std::optional<CypherRow>(std::move(row));
  }
  done_ = true;
  candidates_ = {};
  records_ = {};
  segments_ = {};
  return std::optional<CypherRow>();
}

common::Result<bool, CypherError> NodeScanOp::visit_records(const RecordVisitor& record, const RowVisitor& row) {
  if (gathered_ || store_.as_any() == nullptr || !variable_ || !pushdown_.bind) return false;
  gathered_ = true;
  if (auto error = gather()) return fail(std::move(*error));
  CypherRow bound;
  for (size_t i = 0; i < records_.size(); ++i) {
    if ((i + 1) % kScanCheckEvery == 0) {
      if (auto stop = limits_.check()) return fail(std::move(*stop));
    }
    if (!checked_in_gather_ && !record_passes(i)) continue;
    const storage::NodeSegment& segment = *segments_[records_[i].first];
    const uint64_t at = records_[i].second;
    // Such a record's node is read through the engine (node_from_columns).
    if (read_through_engine(segment, at)) {
      bound.set(*variable_, record_node(i));
      const bool more = row(bound);
      bound.set(*variable_, CypherValue::null());
      if (!more) break;
      continue;
    }
    if (!record(segment, at)) break;
  }
  done_ = true;
  records_ = {};
  segments_ = {};
  return true;
}

// --- ExpandOp ---------------------------------------------------------------

ExpandOp::ExpandOp(std::string source, std::vector<std::string> types, std::optional<std::string> target,
                   std::optional<std::string> relationship, RelDirection direction, OperatorLimits limits,
                   OperatorPtr input, const graph::GraphStore& store)
    : source_(std::move(source)),
      types_(type_filter(std::move(types))),
      target_(std::move(target)),
      relationship_(std::move(relationship)),
      direction_(direction),
      limits_(std::move(limits)),
      input_(std::move(input)),
      store_(store) {}

OpResult ExpandOp::next() {
  for (;;) {
    while (current_ && position_ < edges_.size()) {
      const graph::EngineEdge& edge = edges_[position_++];
      const u128 end = other_end(edge, current_id_);
      if (!target_allows(*current_, target_, end)) continue;
      TRY_ASSIGN(std::optional<graph::EngineNode> found, fetch_node(store_, end));
      if (!found) continue;
      CypherRow row = *current_;
      if (target_) row.set(*target_, CypherValue::node(cypher_node_from_engine(std::move(*found))));
      if (relationship_) row.set(*relationship_, CypherValue::node(cypher_node_from_edge(edge)));
      return std::optional<CypherRow>(std::move(row));
    }
    current_.reset();
    TRY_ASSIGN(std::optional<CypherRow> input_row, input_->next());
    if (!input_row) return std::optional<CypherRow>();
    if (auto stop = limits_.check()) return fail(std::move(*stop));
    TRY_ASSIGN(current_id_, source_id(*input_row, source_));
    TRY_ASSIGN(edges_, edges_of(store_, current_id_, direction_, types_));
    position_ = 0;
    current_ = std::move(input_row);
  }
}

// --- VarLengthExpandOp ------------------------------------------------------

VarLengthExpandOp::VarLengthExpandOp(std::string source, std::vector<std::string> types,
                                     std::optional<std::string> target, uint32_t min_hops, uint32_t max_hops,
                                     RelDirection direction, OperatorLimits limits, OperatorPtr input,
                                     const graph::GraphStore& store)
    : source_(std::move(source)),
      types_(type_filter(std::move(types))),
      target_(std::move(target)),
      min_hops_(min_hops),
      max_hops_(max_hops),
      direction_(direction),
      limits_(std::move(limits)),
      input_(std::move(input)),
      store_(store) {}

OpResult VarLengthExpandOp::next() {
  for (;;) {
    // The search of the current input row goes on from where the last row
    // left it: the node emitted last is expanded first (its unvisited
    // neighbours join the back of the queue), then the next node is taken
    // from the queue and, from min_hops on, emitted. Expanding a node only
    // once it has been handed out keeps the breadth-first order and lets a
    // LIMIT end the search before it grows.
    while (current_ && (expand_next_ || !queue_.empty())) {
      if (expand_next_) {
        const auto [id, depth] = *expand_next_;
        expand_next_.reset();
        if (depth >= max_hops_) continue;
        if (auto stop = limits_.check()) return fail(std::move(*stop));
        TRY_ASSIGN(const std::vector<graph::EngineEdge> edges, edges_of(store_, id, direction_, types_));
        for (const graph::EngineEdge& edge : edges) {
          const u128 end = other_end(edge, id);
          if (!visited_.insert(end).second) continue;
          if (visited_.size() > limits_.max_results) return fail(limits_.result_limit_error());
          queue_.emplace_back(end, depth + 1);
        }
        continue;
      }
      const auto [id, depth] = queue_.front();
      queue_.pop_front();
      expand_next_.emplace(id, depth);
      if (depth < min_hops_ || !target_allows(*current_, target_, id)) continue;
      TRY_ASSIGN(std::optional<graph::EngineNode> found, fetch_node(store_, id));
      if (!found) continue;
      CypherRow row = *current_;
      if (target_) row.set(*target_, CypherValue::node(cypher_node_from_engine(std::move(*found))));
      return std::optional<CypherRow>(std::move(row));
    }
    current_.reset();
    visited_ = {};
    TRY_ASSIGN(std::optional<CypherRow> input_row, input_->next());
    if (!input_row) return std::optional<CypherRow>();
    if (auto stop = limits_.check()) return fail(std::move(*stop));
    TRY_ASSIGN(const u128 start, source_id(*input_row, source_));
    visited_.insert(start);
    queue_.emplace_back(start, 0);
    current_ = std::move(input_row);
  }
}

}  // namespace quor::cypher
