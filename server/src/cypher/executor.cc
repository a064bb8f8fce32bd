#include "cypher/executor.h"

#include <cmath>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "cypher/aggregate.h"
#include "cypher/parser.h"
#include "cypher/pattern_ops.h"
#include "cypher/row_ops.h"
#include "graph/engine_v2.h"
#include "storage_v2/segment/segment.h"

namespace quor::cypher {

namespace {

using common::fail;
using EKind = CypherExpr::Kind;
using Status = common::Result<bool, CypherError>;

// RETURN * becomes one item per named pattern variable, in pattern order.
Status expand_return_star(CypherStatement& stmt) {
  bool has_star = false;
  for (const ReturnItem& item : stmt.return_items) has_star = has_star || item.expr.kind == EKind::Star;
  if (!has_star) return true;

  std::vector<std::string> named;
  auto collect = [&](const std::optional<std::string>& v) {
    if (!v) return;
    for (const std::string& n : named) {
      if (n == *v) return;
    }
    named.push_back(*v);
  };
  collect(stmt.pattern.start.variable);
  for (const PatternHop& hop : stmt.pattern.hops) {
    collect(hop.relationship.variable);
    collect(hop.node.variable);
  }

  std::vector<ReturnItem> items;
  for (ReturnItem& item : stmt.return_items) {
    if (item.expr.kind != EKind::Star) {
      items.push_back(std::move(item));
      continue;
    }
    if (item.alias) return fail(CypherError::plan("RETURN * cannot be aliased (`RETURN * AS ...` is invalid)"));
    if (named.empty()) {
      return fail(CypherError::plan("RETURN * requires at least one named variable in the MATCH pattern"));
    }
    for (const std::string& n : named) items.push_back(ReturnItem{n, CypherExpr::make_variable(n)});
  }
  stmt.return_items = std::move(items);
  return true;
}

Status check_supported_functions(const CypherExpr& expr, const char* clause) {
  switch (expr.kind) {
    case EKind::Property:
    case EKind::Literal:
    case EKind::Variable:
    case EKind::Star:
    case EKind::Column: return true;
    case EKind::Not:
    case EKind::IsNull:
    case EKind::IsNotNull: return check_supported_functions(*expr.left, clause);
    case EKind::FunctionCall:
      if (!is_aggregate_name(expr.name)) {
        return fail(CypherError::plan(fmt::format(
            "Unsupported function '{}' in {} (supported: COUNT, SUM, AVG, MIN, MAX); scalar functions are not "
            "implemented",
            expr.name, clause)));
      }
      for (const CypherExpr& arg : expr.args) TRY(check_supported_functions(arg, clause));
      return true;
    default:  // the two-sided kinds
      TRY(check_supported_functions(*expr.left, clause));
      return check_supported_functions(*expr.right, clause);
  }
}

Status check_statement_functions(const CypherStatement& stmt) {
  for (const ReturnItem& item : stmt.return_items) TRY(check_supported_functions(item.expr, "RETURN"));
  if (stmt.where_clause) TRY(check_supported_functions(*stmt.where_clause, "WHERE"));
  if (stmt.order_by) {
    for (const OrderItem& item : *stmt.order_by) TRY(check_supported_functions(item.expr, "ORDER BY"));
  }
  for (const auto& [key, value] : stmt.pattern.start.properties) {
    TRY(check_supported_functions(value, "node pattern properties"));
  }
  for (const PatternHop& hop : stmt.pattern.hops) {
    for (const auto& [key, value] : hop.node.properties) {
      TRY(check_supported_functions(value, "node pattern properties"));
    }
  }
  return true;
}

std::vector<std::pair<std::string, CypherExpr>> clone_properties(
    const std::vector<std::pair<std::string, CypherExpr>>& properties) {
  std::vector<std::pair<std::string, CypherExpr>> out;
  out.reserve(properties.size());
  for (const auto& [key, value] : properties) out.emplace_back(key, value.clone());
  return out;
}

// The label and property tests of a hop's node: every label must equal the
// node's type, and every inline property must equal the written value.
std::vector<CypherExpr> hop_node_tests(const NodePattern& node, const std::string& target) {
  std::vector<CypherExpr> tests;
  for (const std::string& label : node.labels) {
    tests.push_back(CypherExpr::make_compare(CompareOp::Eq, CypherExpr::make_property(target, "type"),
                                             CypherExpr::make_literal(CypherLiteral{label})));
  }
  for (const auto& [key, value] : node.properties) {
    tests.push_back(CypherExpr::make_compare(CompareOp::Eq, CypherExpr::make_property(target, key), value.clone()));
  }
  return tests;
}

bool is_aggregate_query(const std::vector<ReturnItem>& items) {
  for (const ReturnItem& item : items) {
    if (item.expr.kind == EKind::FunctionCall && is_aggregate_name(item.expr.name)) return true;
  }
  return false;
}

// The AND-conjuncts of a WHERE expression, left to right.
void split_conjuncts(const CypherExpr& expr, std::vector<const CypherExpr*>& out) {
  if (expr.kind == EKind::And) {
    split_conjuncts(*expr.left, out);
    split_conjuncts(*expr.right, out);
    return;
  }
  out.push_back(&expr);
}

// Whether an expression reads no variable but `variable` and no aggregate
// or column, so that it can be evaluated on the start node alone.
bool reads_only(const CypherExpr& expr, const std::string& variable) {
  switch (expr.kind) {
    case EKind::Property: return expr.name == variable;
    case EKind::Variable: return expr.name == variable;
    case EKind::Literal: return true;
    case EKind::Star:
    case EKind::Column:
    case EKind::FunctionCall: return false;
    case EKind::Not:
    case EKind::IsNull:
    case EKind::IsNotNull: return reads_only(*expr.left, variable);
    default: return reads_only(*expr.left, variable) && reads_only(*expr.right, variable);
  }
}

bool is_fixed_property(const std::string& key) {
  return key == "id" || key == "type" || key == "name" || key == "file" || key == "exported" ||
         key == "semanticId" || key == "semantic_id";
}

CompareOp mirrored(CompareOp op) {
  switch (op) {
    case CompareOp::Lt: return CompareOp::Gt;
    case CompareOp::Gt: return CompareOp::Lt;
    case CompareOp::Le: return CompareOp::Ge;
    case CompareOp::Ge: return CompareOp::Le;
    default: return op;
  }
}

// The store-side filters implied by one conjunct on the start node. Each
// selects a superset of the nodes for which the conjunct is true (the
// conjunct itself is still checked on every node), so a filter the store
// reads differently from the evaluator (numbers as doubles, a text that
// looks like a boolean) can only let more nodes through, never fewer.
void add_store_filters(const CypherExpr& conjunct, const std::string& variable, ScanPushdown& pushdown) {
  const bool string_test =
      conjunct.kind == EKind::StartsWith || conjunct.kind == EKind::Contains || conjunct.kind == EKind::EndsWith;
  if (conjunct.kind != EKind::Compare && !string_test) return;
  const CypherExpr* property = conjunct.left.get();
  const CypherExpr* literal = conjunct.right.get();
  CompareOp op = conjunct.op;
  if (conjunct.kind == EKind::Compare && property->kind == EKind::Literal) {
    std::swap(property, literal);
    op = mirrored(op);
  }
  if (property->kind != EKind::Property || property->name != variable || literal->kind != EKind::Literal) return;
  const std::string& key = property->property;
  const CypherLiteral& value = literal->literal;
  const auto* text = std::get_if<std::string>(&value.value);
  if (string_test) {
    if (key == "name" && text && !pushdown.name_part) pushdown.name_part = *text;
    return;
  }
  if (key == "name" || key == "file") {
    if (op == CompareOp::Eq && text) (key == "name" ? pushdown.name : pushdown.file) = *text;
    return;
  }
  // Metadata members. "__exported" never reads as a member, and a key that
  // ends like a bound ("k:min") would be taken for one.
  if (is_fixed_property(key) || key == "__exported" || key.ends_with(":min") || key.ends_with(":max")) return;
  std::optional<std::string> number;
  if (const auto* i = std::get_if<int64_t>(&value.value)) number = std::to_string(*i);
  if (const auto* f = std::get_if<double>(&value.value)) number = fmt::format("{}", *f);
  if (number) {
    if (op == CompareOp::Eq || op == CompareOp::Ge || op == CompareOp::Gt) {
      pushdown.metadata_filters.emplace_back(key + ":min", *number);
    }
    if (op == CompareOp::Eq || op == CompareOp::Le || op == CompareOp::Lt) {
      pushdown.metadata_filters.emplace_back(key + ":max", *number);
    }
    return;
  }
  if (op != CompareOp::Eq) return;
  if (text) pushdown.metadata_filters.emplace_back(key, *text);
  if (const auto* b = std::get_if<bool>(&value.value)) pushdown.metadata_filters.emplace_back(key, *b ? "true" : "false");
}

// What of the WHERE clause goes down into the node scan: the conjuncts that
// read only the start node (and the store filters they imply) move there;
// the others stay in `rest`, checked above the pattern.
ScanPushdown plan_pushdown(const CypherStatement& stmt, const std::string& start, std::vector<CypherExpr>& rest) {
  ScanPushdown pushdown;
  if (!stmt.where_clause) return pushdown;
  // A relationship variable named like the start node would rebind it.
  bool rebound = false;
  for (const PatternHop& hop : stmt.pattern.hops) rebound = rebound || hop.relationship.variable == start;
  std::vector<const CypherExpr*> conjuncts;
  split_conjuncts(*stmt.where_clause, conjuncts);
  for (const CypherExpr* c : conjuncts) {
    if (rebound || !reads_only(*c, start)) {
      rest.push_back(c->clone());
      continue;
    }
    add_store_filters(*c, start, pushdown);
    pushdown.predicates.push_back(c->clone());
  }
  return pushdown;
}

// Notes in `fields` what the expression reads of the node bound to
// `variable`; false once it reads the node whole (returns it, counts it
// under another aggregate, compares it), which needs every field.
bool note_reads(const CypherExpr& expr, const std::string& variable, NodeFields& fields) {
  switch (expr.kind) {
    case EKind::Property:
      if (expr.name != variable) return true;
      if (expr.property == "type") fields.type = true;
      if (expr.property == "name") fields.name = true;
      if (expr.property == "file") fields.file = true;
      if (expr.property == "semanticId" || expr.property == "semantic_id") fields.semantic_id = true;
      return true;  // "id", "exported" and metadata members come along anyway
    case EKind::Variable: return expr.name != variable;
    case EKind::FunctionCall:
      // count(v) only asks whether v is bound.
      if (expr.name == "COUNT" && expr.args.size() == 1 && expr.args[0].kind == EKind::Variable) return true;
      break;
    default: break;
  }
  if (expr.left && !note_reads(*expr.left, variable, fields)) return false;
  if (expr.right && !note_reads(*expr.right, variable, fields)) return false;
  for (const CypherExpr& arg : expr.args) {
    if (!note_reads(arg, variable, fields)) return false;
  }
  return true;
}

// Whether the expression names `variable` at all (itself or a property).
bool names_variable(const CypherExpr& expr, const std::string& variable) {
  if ((expr.kind == EKind::Property || expr.kind == EKind::Variable) && expr.name == variable) return true;
  if (expr.left && names_variable(*expr.left, variable)) return true;
  if (expr.right && names_variable(*expr.right, variable)) return true;
  for (const CypherExpr& arg : expr.args) {
    if (names_variable(arg, variable)) return true;
  }
  return false;
}

// Whether anything above the scan reads the start variable: the hops (which
// expand from it), the WHERE conjuncts left above, RETURN and ORDER BY.
bool read_above_scan(const CypherStatement& stmt, const std::string& variable, const std::vector<CypherExpr>& where) {
  if (!stmt.pattern.hops.empty()) return true;
  for (const CypherExpr& c : where) {
    if (names_variable(c, variable)) return true;
  }
  for (const ReturnItem& item : stmt.return_items) {
    if (names_variable(item.expr, variable)) return true;
  }
  if (stmt.order_by) {
    for (const OrderItem& item : *stmt.order_by) {
      if (names_variable(item.expr, variable)) return true;
    }
  }
  return false;
}

// The fields of the start node the statement reads anywhere: in RETURN,
// ORDER BY, WHERE, the start pattern's labels and properties and the hops'
// inline properties (expansions read only its id).
NodeFields read_fields(const CypherStatement& stmt, const std::string& variable) {
  NodeFields fields{false, false, false, false};
  const NodeFields all;
  const NodePattern& start = stmt.pattern.start;
  // The labels' test reads the type where the scan needs it (NodeScanOp).
  for (const auto& [key, value] : start.properties) {
    if (!note_reads(CypherExpr::make_property(variable, key), variable, fields)) return all;
    if (!note_reads(value, variable, fields)) return all;
  }
  for (const PatternHop& hop : stmt.pattern.hops) {
    for (const auto& [key, value] : hop.node.properties) {
      if (!note_reads(value, variable, fields)) return all;
    }
  }
  for (const ReturnItem& item : stmt.return_items) {
    if (!note_reads(item.expr, variable, fields)) return all;
  }
  if (stmt.order_by) {
    for (const OrderItem& item : *stmt.order_by) {
      if (!note_reads(item.expr, variable, fields)) return all;
    }
  }
  if (stmt.where_clause && !note_reads(*stmt.where_clause, variable, fields)) return all;
  return fields;
}

// The scan, the expansions and the filters of the MATCH pattern and WHERE.
OperatorPtr build_match_pipeline(const CypherStatement& stmt, const OperatorLimits& limits,
                                 const graph::GraphStore& store) {
  const NodePattern& start = stmt.pattern.start;
  std::string previous = start.variable.value_or("__anon_0");
  std::vector<CypherExpr> where;
  ScanPushdown pushdown = plan_pushdown(stmt, previous, where);
  pushdown.fields = read_fields(stmt, previous);
  pushdown.bind = read_above_scan(stmt, previous, where);
  // A LIMIT that nothing stands between it and the scan ends the scan.
  if (stmt.limit && stmt.pattern.hops.empty() && where.empty() && !stmt.order_by &&
      !is_aggregate_query(stmt.return_items)) {
    pushdown.stop_after = *stmt.limit;
  }
  OperatorPtr top = std::make_unique<NodeScanOp>(start.labels, clone_properties(start.properties), previous, limits,
                                                 store, std::move(pushdown));
  for (size_t i = 0; i < stmt.pattern.hops.size(); ++i) {
    const PatternHop& hop = stmt.pattern.hops[i];
    const RelationshipPattern& rel = hop.relationship;
    std::string target = hop.node.variable.value_or(fmt::format("__anon_{}", i + 1));
    if (rel.range) {
      top = std::make_unique<VarLengthExpandOp>(previous, rel.types, target, rel.range->min, rel.range->max,
                                                rel.direction, limits, std::move(top), store);
    } else {
      top = std::make_unique<ExpandOp>(previous, rel.types, target, rel.variable, rel.direction, limits,
                                       std::move(top), store);
    }
    std::vector<CypherExpr> tests = hop_node_tests(hop.node, target);
    if (!tests.empty()) top = std::make_unique<FilterOp>(std::move(tests), std::move(top));
    previous = std::move(target);
  }
  if (!where.empty()) top = std::make_unique<FilterOp>(std::move(where), std::move(top));
  return top;
}

// A count of the start pattern's nodes answered from the store's counts by
// type: MATCH with one node of at most one label, no inline property, no
// WHERE, and a RETURN of count(*) or count(v) items, optionally grouped by
// v.type. Its rows are the aggregation's: without the group key one row;
// with it one per type, in the order the scan first meets each type (the
// scan stops once it has met them all), keyed by the RETURN items' names.
class NodeCountOp final : public CypherOperator {
 public:
  NodeCountOp(std::optional<std::string> label, AggregatePlan plan, OperatorLimits limits,
              const graph::GraphStore& store)
      : label_(std::move(label)), plan_(std::move(plan)), limits_(std::move(limits)), store_(store) {}

  OpResult next() override {
    if (!rows_) {
      if (auto error = build()) return fail(std::move(*error));
    }
    if (position_ >= rows_->size()) return std::optional<CypherRow>();
    return std::optional<CypherRow>(std::move((*rows_)[position_++]));
  }

 private:
  std::optional<CypherError> build() {
    rows_.emplace();
    if (auto stop = limits_.check()) return stop;
    std::optional<std::vector<std::string>> types;
    if (label_) types = std::vector<std::string>{*label_};
    auto counted = store_.count_nodes_by_type(types);
    if (!counted.ok()) return CypherError::execution(counted.error().message());
    std::map<std::string, uint64_t> counts;
    for (const auto& [type, n] : counted.value()) {
      if ((!label_ || type == *label_) && n > 0) counts.emplace(type, n);
    }
    if (plan_.keys.empty()) {
      uint64_t total = 0;
      for (const auto& [type, n] : counts) total += n;
      rows_->push_back(row_of(std::string(), total));
      return std::nullopt;
    }
    if (counts.size() > limits_.max_results) {
      return CypherError::execution(
          fmt::format("Aggregate intermediate result limit exceeded ({})", limits_.max_results));
    }
    // The types in the order the scan meets them first.
    std::vector<std::string> order;
    std::set<std::string> seen;
    std::optional<GraphError> failed;
    graph::AttrQuery query;
    query.node_type = label_;
    const auto meet = [&](const std::string& type) {
      if (counts.contains(type) && seen.insert(type).second) order.push_back(type);
      return seen.size() < counts.size();
    };
    GraphStatus scanned;
    if (const graph::GraphEngineV2* engine = store_.as_any()) {
      // The engine hands over each live record in scan order: its type is
      // read from the record's column, without decoding the whole node (a
      // type met late in the store's order makes this walk long).
      std::string type;
      scanned = engine->find_node_records(query, [&](const std::shared_ptr<const storage::NodeSegment>& segment,
                                                     uint64_t i) {
        type.assign(segment->node_type_at(i));
        return meet(type);
      });
    } else {
      scanned = store_.find_by_attr_streaming(query, 64, [&](std::vector<u128> ids) {
        for (const u128 id : ids) {
          auto node = store_.get_node(id);
          if (!node.ok()) {
            failed = node.error();
            return false;
          }
          if (!node.value()) continue;
          if (!meet(node.value()->node_type.value_or(std::string()))) return false;
        }
        return true;
      });
    }
    if (failed) return CypherError::execution(failed->message());
    if (!scanned.ok()) return CypherError::execution(scanned.error().message());
    for (const auto& [type, n] : counts) {
      if (!seen.contains(type)) order.push_back(type);  // counted, yet not met by the scan
    }
    for (const std::string& type : order) rows_->push_back(row_of(type, counts.at(type)));
    return std::nullopt;
  }

  CypherRow row_of(const std::string& type, uint64_t count) const {
    CypherRow row;
    for (const AggregatePlan::Column& column : plan_.columns) {
      if (column.aggregate) {
        row.append(plan_.specs[column.index].output, CypherValue::integer(static_cast<int64_t>(count)));
      } else {
        row.append(plan_.keys[column.index].name, CypherValue::string(type));
      }
    }
    return row;
  }

  std::optional<std::string> label_;
  AggregatePlan plan_;
  OperatorLimits limits_;
  const graph::GraphStore& store_;
  std::optional<std::vector<CypherRow>> rows_;
  size_t position_ = 0;
};

// Whether the statement is a count that NodeCountOp answers.
bool is_plain_node_count(const CypherStatement& stmt) {
  const NodePattern& start = stmt.pattern.start;
  if (!stmt.pattern.hops.empty() || stmt.where_clause || !start.properties.empty() || start.labels.size() > 1 ||
      !start.variable) {
    return false;
  }
  bool counts = false;
  bool keyed = false;
  for (const ReturnItem& item : stmt.return_items) {
    const CypherExpr& e = item.expr;
    if (e.kind == EKind::Property && e.name == *start.variable && e.property == "type" && !keyed) {
      keyed = true;
      continue;
    }
    if (e.kind != EKind::FunctionCall || e.name != "COUNT" || e.args.size() > 1) return false;
    counts = true;
    if (e.args.empty() || e.args[0].kind == EKind::Star) continue;
    // count(v) of the node itself: a node is never Null.
    if (e.args[0].kind != EKind::Variable || e.args[0].name != *start.variable) return false;
  }
  return counts;
}

// ORDER BY and LIMIT over the rows of an aggregation.
OperatorPtr sort_and_limit_aggregate(const CypherStatement& stmt, const AggregatePlan& plan,
                                     const OperatorLimits& limits, OperatorPtr top) {
  if (stmt.order_by) {
    std::vector<SortKey> keys;
    for (const OrderItem& item : *stmt.order_by) {
      keys.push_back(SortKey{rewrite_for_aggregate_output(item.expr, plan), item.descending});
    }
    top = std::make_unique<SortOp>(std::move(keys), limits.max_results, std::move(top), stmt.limit);
  }
  if (stmt.limit) top = std::make_unique<LimitOp>(*stmt.limit, std::move(top));
  return top;
}

OperatorPtr build_return_pipeline(const CypherStatement& stmt, const OperatorLimits& limits, OperatorPtr top) {
  if (!is_aggregate_query(stmt.return_items)) {
    if (stmt.order_by) {
      std::vector<SortKey> keys;
      for (const OrderItem& item : *stmt.order_by) {
        keys.push_back(SortKey{substitute_return_aliases(item.expr, stmt.return_items), item.descending});
      }
      top = std::make_unique<SortOp>(std::move(keys), limits.max_results, std::move(top), stmt.limit);
    }
    std::vector<ReturnItem> items;
    for (const ReturnItem& item : stmt.return_items) items.push_back(item.clone());
    top = std::make_unique<ProjectOp>(std::move(items), std::move(top));
  } else {
    AggregatePlan plan = AggregatePlan::of(stmt.return_items);
    top = std::make_unique<AggregateOp>(AggregatePlan::of(stmt.return_items), limits.max_results, std::move(top));
    return sort_and_limit_aggregate(stmt, plan, limits, std::move(top));
  }
  if (stmt.limit) top = std::make_unique<LimitOp>(*stmt.limit, std::move(top));
  return top;
}

}  // namespace

nlohmann::json cypher_value_to_json(const CypherValue& value) {
  using Kind = CypherValue::Kind;
  switch (value.kind()) {
    case Kind::Null: return nullptr;
    case Kind::Bool: return value.as_bool();
    case Kind::Int: {
      const int64_t i = value.as_int();
      if (i >= 0) return static_cast<uint64_t>(i);
      return i;
    }
    case Kind::Float: {
      const double f = value.as_float();
      if (!std::isfinite(f)) return nullptr;
      return f;
    }
    case Kind::String: return value.as_string();
    case Kind::Node: {
      const CypherNode& node = value.as_node();
      nlohmann::json object = nlohmann::json::object();
      object["exported"] = node.exported;
      object["file"] = node.file;
      object["id"] = common::u128_to_decimal(node.id);
      object["name"] = node.name;
      if (node.semantic_id) object["semanticId"] = *node.semantic_id;
      object["type"] = node.type;
      return object;
    }
  }
  return nullptr;
}

common::Result<CypherResult, CypherError> execute_query(const graph::GraphStore& store, std::string_view query,
                                                        datalog::QueryLimits limits) {
  auto parsed = CypherParser::parse_statement(query);
  if (!parsed.ok()) return fail(CypherError::parse(std::move(parsed).error()));
  CypherStatement stmt = std::move(parsed).value();
  TRY(expand_return_star(stmt));

  const OperatorLimits op_limits = OperatorLimits::of(limits);
  limits.cancel.reset();  // the operators hold their own references
  OperatorPtr top = build_match_pipeline(stmt, op_limits, store);
  TRY(check_statement_functions(stmt));
  if (is_plain_node_count(stmt)) {
    const std::vector<std::string>& labels = stmt.pattern.start.labels;
    AggregatePlan plan = AggregatePlan::of(stmt.return_items);
    top = std::make_unique<NodeCountOp>(labels.empty() ? std::nullopt : std::optional<std::string>(labels.front()),
                                        AggregatePlan::of(stmt.return_items), op_limits, store);
    top = sort_and_limit_aggregate(stmt, plan, op_limits, std::move(top));
  } else {
    top = build_return_pipeline(stmt, op_limits, std::move(top));
  }

  CypherResult result;
  for (const ReturnItem& item : stmt.return_items) {
    result.columns.push_back(item.alias ? *item.alias : cypher_column_name(item.expr));
  }
  // Result rows hold one entry per column, in column order: columns are read
  // by position, so two columns of the same name keep their own values.
  for (;;) {
    TRY_ASSIGN(std::optional<CypherRow> row, top->next());
    if (!row) break;
    // The result rows are what the query must hold and return: the only
    // count of rows against the limit besides the buffers of the sort and
    // the aggregation.
    if (result.rows.size() >= op_limits.max_results) return fail(op_limits.result_limit_error());
    std::vector<nlohmann::json> cells;
    cells.reserve(result.columns.size());
    for (size_t i = 0; i < result.columns.size(); ++i) {
      cells.push_back(i < row->size() ? cypher_value_to_json(row->value_at(i)) : nlohmann::json());
    }
    result.rows.push_back(std::move(cells));
  }
  result.row_count = result.rows.size();
  return result;
}

}  // namespace quor::cypher
