#include "cypher/executor.h"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "cypher/aggregate.h"
#include "cypher/parser.h"
#include "cypher/pattern_ops.h"
#include "cypher/row_ops.h"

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

// The scan, the expansions and the filters of the MATCH pattern and WHERE.
OperatorPtr build_match_pipeline(const CypherStatement& stmt, const OperatorLimits& limits,
                                 const graph::GraphStore& store) {
  const NodePattern& start = stmt.pattern.start;
  std::string previous = start.variable.value_or("__anon_0");
  OperatorPtr top = std::make_unique<NodeScanOp>(start.labels, clone_properties(start.properties), previous, limits,
                                                 store);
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
  if (stmt.where_clause) {
    std::vector<CypherExpr> where;
    where.push_back(stmt.where_clause->clone());
    top = std::make_unique<FilterOp>(std::move(where), std::move(top));
  }
  return top;
}

bool is_aggregate_query(const std::vector<ReturnItem>& items) {
  for (const ReturnItem& item : items) {
    if (item.expr.kind == EKind::FunctionCall && is_aggregate_name(item.expr.name)) return true;
  }
  return false;
}

OperatorPtr build_return_pipeline(const CypherStatement& stmt, const OperatorLimits& limits, OperatorPtr top) {
  if (!is_aggregate_query(stmt.return_items)) {
    if (stmt.order_by) {
      std::vector<SortKey> keys;
      for (const OrderItem& item : *stmt.order_by) {
        keys.push_back(SortKey{substitute_return_aliases(item.expr, stmt.return_items), item.descending});
      }
      top = std::make_unique<SortOp>(std::move(keys), limits.max_results, std::move(top));
    }
    std::vector<ReturnItem> items;
    for (const ReturnItem& item : stmt.return_items) items.push_back(item.clone());
    top = std::make_unique<ProjectOp>(std::move(items), std::move(top));
  } else {
    AggregatePlan plan = AggregatePlan::of(stmt.return_items);
    std::vector<SortKey> keys;
    if (stmt.order_by) {
      for (const OrderItem& item : *stmt.order_by) {
        keys.push_back(SortKey{rewrite_for_aggregate_output(item.expr, plan), item.descending});
      }
    }
    top = std::make_unique<AggregateOp>(std::move(plan), limits.max_results, std::move(top));
    if (stmt.order_by) top = std::make_unique<SortOp>(std::move(keys), limits.max_results, std::move(top));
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
  top = build_return_pipeline(stmt, op_limits, std::move(top));

  CypherResult result;
  for (const ReturnItem& item : stmt.return_items) {
    result.columns.push_back(item.alias ? *item.alias : cypher_column_name(item.expr));
  }
  // Result rows hold one entry per column, in column order: columns are read
  // by position, so two columns of the same name keep their own values.
  for (;;) {
    TRY_ASSIGN(std::optional<CypherRow> row, top->next());
    if (!row) break;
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
