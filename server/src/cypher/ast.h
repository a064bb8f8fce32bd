// The syntax tree of the read-only Cypher subset: one MATCH pattern chain, an
// optional WHERE, a RETURN list, an optional ORDER BY and an optional LIMIT.
//
// Every node owns its children outright; nothing inside a tree is shared.
// Expressions cannot be copied implicitly: clone() makes the deep copy that
// the planner hands to each operator, so a statement and its operator tree
// never share nodes. All functions here are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quor::cypher {

// No upper bound on a variable-length relationship: the largest 32-bit value.
inline constexpr uint32_t UNBOUNDED_HOPS = 4294967295u;

enum class CompareOp { Eq, Ne, Lt, Gt, Le, Ge };

// A literal: String, Int, Float, Bool or Null (variant indexes in that order).
struct CypherLiteral {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  std::variant<std::string, int64_t, double, bool, Null> value;
};

// One expression node. `kind` says which fields are in use:
//   Property      variable.property       (name, property)
//   Literal       a literal               (literal)
//   Compare       left op right           (op, left, right)
//   And, Or, Contains, StartsWith, EndsWith   (left, right)
//   Not, IsNull, IsNotNull                (left: the operand)
//   FunctionCall  NAME(args)              (name, stored upper-cased; args)
//   Variable      a bound name            (name)
//   Star          *
//   Column        the output column at `column`; made only by the planner,
//                 for ORDER BY keys that refer to a result column by position.
struct CypherExpr {
  enum class Kind {
    Property, Literal, Compare, And, Or, Not, Contains, StartsWith, EndsWith,
    FunctionCall, Variable, Star, IsNull, IsNotNull, Column,
  };

  Kind kind = Kind::Star;
  std::string name;
  std::string property;
  CypherLiteral literal;
  CompareOp op = CompareOp::Eq;
  std::unique_ptr<CypherExpr> left;
  std::unique_ptr<CypherExpr> right;
  std::vector<CypherExpr> args;
  size_t column = 0;

  static CypherExpr make_property(std::string variable, std::string property);
  static CypherExpr make_literal(CypherLiteral literal);
  static CypherExpr make_compare(CompareOp op, CypherExpr left, CypherExpr right);
  // Two-operand kinds other than Compare: And, Or, Contains, StartsWith, EndsWith.
  static CypherExpr make_binary(Kind kind, CypherExpr left, CypherExpr right);
  // One-operand kinds: Not, IsNull, IsNotNull.
  static CypherExpr make_unary(Kind kind, CypherExpr operand);
  static CypherExpr make_call(std::string upper_name, std::vector<CypherExpr> args);
  static CypherExpr make_variable(std::string name);
  static CypherExpr make_star();
  static CypherExpr make_column(size_t index);

  // A deep copy: sub-trees, texts and argument lists copied.
  static CypherExpr clone(const CypherExpr& expr);
  CypherExpr clone() const { return clone(*this); }
};

// Whether rewrites of an expression (ORDER BY aliases, aggregate output)
// rebuild it operand by operand: Compare, And, Or and Not carry nothing else.
inline bool rebuilt_by_rewrites(CypherExpr::Kind kind) {
  using K = CypherExpr::Kind;
  return kind == K::Compare || kind == K::And || kind == K::Or || kind == K::Not;
}

// Structural equality: same kind and equal parts; texts byte for byte,
// literals of the same kind with equal payloads (floats numerically, so NaN
// never equals), function calls by name bytes and pairwise equal arguments.
bool cypher_exprs_equal(const CypherExpr& a, const CypherExpr& b);

// The column name of a RETURN item without alias: "v.p" for a property,
// the name of a variable, "NAME(arg)" for a call ("NAME(*)" without
// arguments), "*" for a star and "?" for anything else.
std::string cypher_column_name(const CypherExpr& expr);

// The aggregate function names: COUNT, SUM, AVG, MIN and MAX (the name is
// compared after ASCII upper-casing).
bool is_aggregate_name(const std::string& name);

enum class RelDirection { Outgoing, Incoming, Both };

// Hop bounds of a variable-length relationship; min never exceeds max.
struct HopRange {
  uint32_t min = 1;
  uint32_t max = UNBOUNDED_HOPS;
};

struct NodePattern {
  std::vector<std::string> labels;
  std::vector<std::pair<std::string, CypherExpr>> properties;  // written order, duplicates kept
  std::optional<std::string> variable;
};

struct RelationshipPattern {
  std::vector<std::string> types;  // alternatives; empty: any type
  std::optional<std::string> variable;
  std::optional<HopRange> range;   // present exactly when "*" was written
  RelDirection direction = RelDirection::Outgoing;
};

// A relationship and the node it leads to in written order, whatever its
// direction.
struct PatternHop {
  RelationshipPattern relationship;
  NodePattern node;
};

struct PathPattern {
  NodePattern start;
  std::vector<PatternHop> hops;
};

struct ReturnItem {
  std::optional<std::string> alias;
  CypherExpr expr;

  ReturnItem clone() const { return ReturnItem{alias, expr.clone()}; }
};

struct OrderItem {
  CypherExpr expr;
  bool descending = false;
};

struct CypherStatement {
  std::optional<uint64_t> limit;
  PathPattern pattern;
  std::vector<ReturnItem> return_items;           // at least one
  std::optional<std::vector<OrderItem>> order_by;  // when present, at least one
  std::optional<CypherExpr> where_clause;
};

}  // namespace quor::cypher
