/*
 * Builds, copies, compares and names expression nodes. The factories take children by value and
 * move them into the new node, so a tree owns its whole subtree; fields that a kind does not use
 * keep their defaults. Cloning and equality both walk the tree recursively, through small helpers
 * that cope with absent children. The last two functions supply result column titles and tell
 * aggregate calls from other calls.
 */
#include "cypher/ast.h"

#include <array>

#include <fmt/format.h>

namespace quor::cypher {

namespace {

CypherExpr of_kind(CypherExpr::Kind kind) {
  CypherExpr e;
  e.kind = kind;
  return e;
}

std::unique_ptr<CypherExpr> boxed(CypherExpr e) { return std::make_unique<CypherExpr>(std::move(e)); }

// An absent child stays null, so leaves and one-operand nodes keep their shape in the copy.
std::unique_ptr<CypherExpr> clone_box(const std::unique_ptr<CypherExpr>& e) {
  return e ? boxed(CypherExpr::clone(*e)) : nullptr;
}

// Two absent children are equal, one absent child is a mismatch, and only two present ones are
// dereferenced.
bool boxes_equal(const std::unique_ptr<CypherExpr>& a, const std::unique_ptr<CypherExpr>& b) {
  if (!a || !b) return !a && !b;
  return cypher_exprs_equal(*a, *b);
}

// The index test comes first, so Int 3 and Float 3.0 differ here, and the std::get below cannot
// throw.
bool literals_equal(const CypherLiteral& a, const CypherLiteral& b) {
  if (a.value.index() != b.value.index()) return false;
  if (const double* x = std::get_if<double>(&a.value)) return *x == std::get<double>(b.value);
  return a.value == b.value;
}

}  // namespace

CypherExpr CypherExpr::make_property(std::string variable, std::string property) {
  CypherExpr e = of_kind(Kind::Property);
  e.name = std::move(variable);
  e.property = std::move(property);
  return e;
}

CypherExpr CypherExpr::make_literal(CypherLiteral literal) {
  CypherExpr e = of_kind(Kind::Literal);
  e.literal = std::move(literal);
  return e;
}

// make_binary leaves op at its default Eq, so it has to be set afterwards.
CypherExpr CypherExpr::make_compare(CompareOp op, CypherExpr left, CypherExpr right) {
  CypherExpr e = make_binary(Kind::Compare, std::move(left), std::move(right));
  e.op = op;
  return e;
}

CypherExpr CypherExpr::make_binary(Kind kind, CypherExpr left, CypherExpr right) {
  CypherExpr e = of_kind(kind);
  e.left = boxed(std::move(left));
  e.right = boxed(std::move(right));
  return e;
}

CypherExpr CypherExpr::make_unary(Kind kind, CypherExpr operand) {
  CypherExpr e = of_kind(kind);
  e.left = boxed(std::move(operand));
  return e;
}

// The name is stored as given: the caller must upper-case it, since the executor compares it
// directly with "COUNT".
CypherExpr CypherExpr::make_call(std::string upper_name, std::vector<CypherExpr> args) {
  CypherExpr e = of_kind(Kind::FunctionCall);
  e.name = std::move(upper_name);
  e.args = std::move(args);
  return e;
}

CypherExpr CypherExpr::make_variable(std::string name) {
  CypherExpr e = of_kind(Kind::Variable);
  e.name = std::move(name);
  return e;
}

CypherExpr CypherExpr::make_star() { return of_kind(Kind::Star); }

CypherExpr CypherExpr::make_column(size_t index) {
  CypherExpr e = of_kind(Kind::Column);
  e.column = index;
  return e;
}

// Copies every field whatever the kind. A field added to CypherExpr must be added here too, or
// clones silently lose it.
CypherExpr CypherExpr::clone(const CypherExpr& expr) {
  CypherExpr e;
  e.kind = expr.kind;
  e.name = expr.name;
  e.property = expr.property;
  e.literal = expr.literal;
  e.op = expr.op;
  e.left = clone_box(expr.left);
  e.right = clone_box(expr.right);
  e.args.reserve(expr.args.size());
  for (const CypherExpr& arg : expr.args) e.args.push_back(clone(arg));
  e.column = expr.column;
  return e;
}

// Operand order counts: n.x < 1 and 1 > n.x are different trees and compare unequal.
bool cypher_exprs_equal(const CypherExpr& a, const CypherExpr& b) {
  using Kind = CypherExpr::Kind;
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Kind::Property: return a.name == b.name && a.property == b.property;
    case Kind::Literal: return literals_equal(a.literal, b.literal);
    case Kind::Compare: return a.op == b.op && boxes_equal(a.left, b.left) && boxes_equal(a.right, b.right);
    case Kind::And:
    case Kind::Or:
    case Kind::Contains:
    case Kind::StartsWith:
    case Kind::EndsWith: return boxes_equal(a.left, b.left) && boxes_equal(a.right, b.right);
    case Kind::Not:
    case Kind::IsNull:
    case Kind::IsNotNull: return boxes_equal(a.left, b.left);
    case Kind::FunctionCall: {
      // Equal argument counts keep b.args[i] in range in the loop.
      if (a.name != b.name || a.args.size() != b.args.size()) return false;
      for (size_t i = 0; i < a.args.size(); ++i) {
        if (!cypher_exprs_equal(a.args[i], b.args[i])) return false;
      }
      return true;
    }
    case Kind::Variable: return a.name == b.name;
    case Kind::Star: return true;
    case Kind::Column: return a.column == b.column;
  }
  return false;
}

std::string cypher_column_name(const CypherExpr& expr) {
  using Kind = CypherExpr::Kind;
  switch (expr.kind) {
    case Kind::Property: return fmt::format("{}.{}", expr.name, expr.property);
    case Kind::Variable: return expr.name;
    case Kind::FunctionCall:
      // Only the first argument shows: COUNT(a, b) is titled "COUNT(a)".
      return fmt::format("{}({})", expr.name, expr.args.empty() ? std::string("*") : cypher_column_name(expr.args[0]));
    case Kind::Star: return "*";
    default: return "?";
  }
}

bool is_aggregate_name(const std::string& name) {
  static constexpr std::array<const char*, 5> kNames = {"COUNT", "SUM", "AVG", "MIN", "MAX"};
  std::string upper = name;
  for (char& c : upper) {
    // Shifts only a to z, independent of locale: "Count" becomes "COUNT", and other bytes stay as
    // they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const char* known : kNames) {
    if (upper == known) return true;
  }
  return false;
}

}  // namespace quor::cypher
