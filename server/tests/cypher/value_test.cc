/*
 * Checks how Cypher values are read, compared and judged true, mostly by running expression text.
 * eval_text parses the text inside a full MATCH statement and evaluates only its WHERE expression
 * on a hand-made row; show then turns the result into text that expect_values compares with the
 * table. Numbers, strings and nodes are shown with their kind in front, so "Int 2" and "Float 2"
 * can't pass for each other. The truth, equality and ordering functions are also called directly,
 * because some of their answers differ from those of the matching operators.
 */
#include "cypher/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "cypher/parser.h"

namespace quor::cypher {
namespace {

using Kind = CypherValue::Kind;

CypherValue I(int64_t v) { return CypherValue::integer(v); }
CypherValue F(double v) { return CypherValue::floating(v); }
CypherValue S(std::string v) { return CypherValue::string(std::move(v)); }
CypherValue B(bool v) { return CypherValue::boolean(v); }
CypherValue N() { return CypherValue::null(); }

// Every field but the id, metadata and semantic id is fixed, so tests can expect "run" or
// "src/a.rs" without setting them. A plain node(1) has neither metadata nor a semantic id.
CypherValue node(u128 id, std::optional<std::string> metadata = {}, std::optional<std::string> semantic = {}) {
  graph::EngineNode n;
  n.id = id;
  n.node_type = "FUNCTION";
  n.name = "run";
  n.file = "src/a.rs";
  n.metadata = std::move(metadata);
  n.semantic_id = std::move(semantic);
  n.exported = true;
  return CypherValue::node(cypher_node_from_engine(std::move(n)));
}

// A readable form of a value for table comparisons.
std::string show(const CypherValue& v) {
  switch (v.kind()) {
    case Kind::Null: return "NULL";
    case Kind::Bool: return v.as_bool() ? "true" : "false";
    case Kind::Int: return fmt::format("Int {}", v.as_int());
    case Kind::Float: return fmt::format("Float {}", v.as_float());
    case Kind::String: return "String " + v.as_string();
    case Kind::Node: return "Node " + common::u128_to_decimal(v.as_node().id);
  }
  // Reached only when kind() matches none of the cases above, as after a new kind is added.
  return "?";
}

// Evaluates the WHERE expression of "MATCH (n) WHERE <text> RETURN n" with n
// bound to `bound`, m to another node and s to the text x.
CypherValue eval_text(const std::string& text, const CypherValue& bound) {
  auto parsed = CypherParser::parse_statement("MATCH (n) WHERE " + text + " RETURN n");
  EXPECT_TRUE(parsed.ok()) << text << ": " << (parsed.ok() ? "" : parsed.error().to_string());
  // EXPECT_TRUE records a failure but carries on, so this return keeps value() from being read on
  // a failed parse.
  if (!parsed.ok()) return N();
  // Only n, m and s are bound. Another name, such as "unbound" in the first table, is not in the
  // row and must give NULL.
  CypherRow row;
  row.set("n", bound);
  row.set("m", node(2));
  row.set("s", S("x"));
  return eval_cypher_expr(*parsed.value().where_clause, row);
}

struct Case {
  const char* expr;
  const char* value;
};

void expect_values(const std::vector<Case>& cases, const CypherValue& bound) {
  for (const Case& c : cases) {
    // eval_text can fail on its own, and the trace then names the table row that was running.
    SCOPED_TRACE(c.expr);
    EXPECT_EQ(show(eval_text(c.expr, bound)), c.value);
  }
}

// JSON numbers become Int only when written as whole numbers that fit 64 signed bits. "big" is
// 2^63, one above the largest Int, so it turns into a Float, while "neg" is exactly the smallest
// Int and stays one. "e" is whole but written with an exponent, so 1e2 gives Float 100. Arrays and
// objects come back as compact JSON text with sorted keys, and the last of two equal keys wins.
TEST(CypherValue, NodePropertiesAndMetadataMembers) {
  const std::string meta =
      R"({"line": 12, "big": 9223372036854775808, "neg": -9223372036854775808, "nums": [1, 2],)"
      R"( "cfg": {"b": 1, "a": "x\"y"}, "f": 1.5, "e": 1e2, "nil": null, "t": true, "s": "caf\u00e9",)"
      R"( "dup": 1, "dup": 2, "name": "hidden", "semanticId": "hidden", "huge": 123456789012345678901234567890})";
  // The largest 128-bit id fits no Int, which is why n.id is a decimal String. Comparing it with
  // the number 5 is thus false by kind, and a match needs the quoted digits.
  const CypherValue n = node(common::kU128Max, meta);
  expect_values(
      {
          {"n.id", "String 340282366920938463463374607431768211455"},
          {"n.type", "String FUNCTION"},
          {"n.name", "String run"},
          {"n.file", "String src/a.rs"},
          {"n.exported", "true"},
          {"n.semanticId", "NULL"},  // fixed names win over metadata keys
          {"n.semantic_id", "NULL"},
          {"n.line", "Int 12"},
          {"n.big", "Float 9.223372036854776e+18"},
          {"n.neg", "Int -9223372036854775808"},
          {"n.huge", "Float 1.2345678901234568e+29"},
          {"n.nums", "String [1,2]"},
          {"n.cfg", "String {\"a\":\"x\\\"y\",\"b\":1}"},
          {"n.f", "Float 1.5"},
          {"n.e", "Float 100"},
          {"n.nil", "NULL"},
          {"n.t", "true"},
          {"n.s", "String caf\u00e9"},
          {"n.dup", "Int 2"},
          {"n.missing", "NULL"},
          {"n.Line", "NULL"},  // names are case-sensitive
          {"s.length", "NULL"},  // property of a non-node
          {"unbound.name", "NULL"},
          {"n.id = 5", "false"},
          {"n.id = '340282366920938463463374607431768211455'", "true"},
      },
      n);
}

// Fixed fields left unset read as empty strings, whereas a name looked up in metadata that isn't
// there reads as NULL.
TEST(CypherValue, NodesWithoutFieldsOrReadableMetadata) {
  graph::EngineNode bare;
  bare.id = 0;
  const CypherValue empty = CypherValue::node(cypher_node_from_engine(bare));
  expect_values({{"n.id", "String 0"}, {"n.name", "String "}, {"n.type", "String "}, {"n.x", "NULL"},
                 {"n.name CONTAINS ''", "true"}},
                empty);
  // Metadata counts only if the whole text is one JSON object. The third text starts with a good
  // object, yet the words after it make x unreadable too. The node's fixed fields must still
  // answer.
  for (const char* meta : {"not json", "[1, 2]", "{\"x\": 1} trailing", "", "\"x\""}) {
    SCOPED_TRACE(meta);
    expect_values({{"n.x", "NULL"}, {"n.name", "String run"}}, node(1, meta));
  }
  expect_values({{"n.semanticId", "String sem#1"}, {"n.semantic_id", "String sem#1"}}, node(1, {}, "sem#1"));

  // An edge is shown as a node whose type and name are both the edge type and whose id is 0. Its
  // metadata is read like a node's, hence line gives Int 4.
  graph::EngineEdge edge{1, 2, std::string("CALLS"), std::string(R"({"line": 4})")};
  const CypherValue rel = CypherValue::node(cypher_node_from_edge(edge));
  expect_values({{"n.type", "String CALLS"}, {"n.name", "String CALLS"}, {"n.id", "String 0"},
                 {"n.file", "String "}, {"n.exported", "false"}, {"n.line", "Int 4"}, {"n.semanticId", "NULL"}},
                rel);
}

// Kinds that don't match make "=" false but "<" NULL: '1' = 1 is false, 'a' < 1 is NULL. Int and
// Float do compare by value. The two largest Ints round to the same double, so the row with
// 9223372036854775807 passes only if Ints are compared as integers.
TEST(CypherValue, ComparisonsAndStringPredicates) {
  expect_values(
      {
          {"1 = 1.0", "true"},
          {"true = 1", "false"},
          {"'1' = 1", "false"},
          {"NULL = NULL", "NULL"},
          {"NULL IS NULL", "true"},
          {"1 IS NOT NULL", "true"},
          {"n.x IS NULL", "true"},
          {"1 <> 2", "true"},
          {"'a' < 1", "NULL"},
          {"n < m", "NULL"},
          {"n = m", "false"},
          {"n = n", "true"},
          {"'ab' < 'b'", "true"},
          {"'a' < 'ab'", "true"},
          {"false < true", "true"},
          {"2 <= 2.0", "true"},
          {"3 >= 2.5", "true"},
          {"1.5 > 2", "false"},
          {"9223372036854775807 > 9223372036854775806", "true"},
          {"5 CONTAINS '5'", "false"},
          {"NULL STARTS WITH 'a'", "NULL"},
          {"'abc' STARTS WITH 'ab'", "true"},
          {"'abc' ENDS WITH 'bc'", "true"},
          {"'abc' CONTAINS 'B'", "false"},
          {"'abc' ENDS WITH ''", "true"},
      },
      node(1));
}

// NULL stands for "unknown": it gives way when the other operand settles the result, so FALSE AND
// NULL is false and TRUE OR NULL is true. Otherwise it stays NULL.
TEST(CypherValue, ThreeValuedLogic) {
  // Left operand down, right across: T, F, U.
  const char* operands[] = {"TRUE", "FALSE", "NULL"};
  const char* and_table[3][3] = {{"true", "false", "NULL"}, {"false", "false", "false"}, {"NULL", "false", "NULL"}};
  const char* or_table[3][3] = {{"true", "true", "true"}, {"true", "false", "NULL"}, {"true", "NULL", "NULL"}};
  for (int l = 0; l < 3; ++l) {
    for (int r = 0; r < 3; ++r) {
      SCOPED_TRACE(fmt::format("{} / {}", operands[l], operands[r]));
      EXPECT_EQ(show(eval_text(fmt::format("{} AND {}", operands[l], operands[r]), node(1))), and_table[l][r]);
      EXPECT_EQ(show(eval_text(fmt::format("{} OR {}", operands[l], operands[r]), node(1))), or_table[l][r]);
    }
  }
  // NOT first takes the operand's truth, so it works on any kind: zero and '' are false, a node is
  // true. count(n) has no value in a single row, and its NULL passes through both the comparison
  // and NOT.
  expect_values({{"NOT NULL", "NULL"}, {"NOT 0", "true"}, {"NOT ''", "true"}, {"NOT 0.0", "true"},
                 {"NOT n", "false"}, {"NOT 'x'", "false"}, {"count(n)", "NULL"}, {"NOT count(n) > 1", "NULL"}},
                node(1));
}

// A Float is false only when it equals zero. That covers -0.0, while NaN equals nothing and is
// therefore true.
TEST(CypherValue, TruthOfEachKind) {
  const std::pair<CypherValue, Truth> cases[] = {
      {B(true), Truth::True},   {B(false), Truth::False},  {I(0), Truth::False},
      {I(-3), Truth::True},     {F(0.0), Truth::False},    {F(-0.0), Truth::False},
      {F(std::nan("")), Truth::True}, {S(""), Truth::False}, {S("a"), Truth::True},
      {node(1), Truth::True},   {N(), Truth::Unknown},
  };
  for (const auto& [value, truth] : cases) {
    SCOPED_TRACE(show(value));
    EXPECT_EQ(cypher_truth(value), truth);
  }
}

TEST(CypherValue, EqualityAndOrderingAcrossKinds) {
  const double nan = std::nan("");
  // Here two NULLs are equal, unlike the expression NULL = NULL, which gives NULL. The operator
  // can't simply pass this answer on.
  EXPECT_TRUE(cypher_values_equal(N(), N()));
  EXPECT_TRUE(cypher_values_equal(F(0.0), F(-0.0)));
  EXPECT_FALSE(cypher_values_equal(F(nan), F(nan)));
  EXPECT_TRUE(cypher_values_equal(I(3), F(3.0)));
  EXPECT_FALSE(cypher_values_equal(B(true), I(1)));
  EXPECT_FALSE(cypher_values_equal(N(), I(0)));

  EXPECT_EQ(compare_cypher_values(N(), N()), std::strong_ordering::equal);
  EXPECT_EQ(compare_cypher_values(N(), I(1)), std::strong_ordering::less);
  EXPECT_EQ(compare_cypher_values(S("a"), N()), std::strong_ordering::greater);
  EXPECT_EQ(compare_cypher_values(I(2), F(1.5)), std::strong_ordering::greater);
  // The first byte 0xC3 is 195, above 'z' at 122. Compared as signed chars it would be -61 and
  // sort first.
  EXPECT_EQ(compare_cypher_values(S("\xC3\xA9"), S("z")), std::strong_ordering::greater);  // bytes, unsigned
  // Pairs without an order give an empty optional, not "equal", so callers must check before using
  // the result.
  EXPECT_FALSE(compare_cypher_values(F(nan), I(1)).has_value());
  EXPECT_FALSE(compare_cypher_values(node(1), node(2)).has_value());
  EXPECT_FALSE(compare_cypher_values(B(true), I(1)).has_value());
  EXPECT_FALSE(compare_cypher_values(S("1"), I(1)).has_value());
}

TEST(CypherValue, MetadataIsReadThroughCopiesOfOneNode) {
  // Copies of a node value share its record; every read, first or later,
  // answers the same as the text says.
  const CypherValue original = node(7, R"({"a": 1, "b": "two"})");
  const CypherValue copy = original;
  // Equal addresses show that copying the value did not copy the node record.
  EXPECT_EQ(&original.as_node(), &copy.as_node());
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(show(cypher_node_property(copy, "a")), "Int 1");
    EXPECT_EQ(show(cypher_node_property(original, "b")), "String two");
  }
}

TEST(CypherRow, BindingAndColumns) {
  CypherRow row;
  EXPECT_EQ(row.find("a"), nullptr);
  row.set("a", I(1));
  row.set("a", I(2));  // a bound name is replaced
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(show(*row.find("a")), "Int 2");
  row.append("a", I(3));  // result columns may share a name
  ASSERT_EQ(row.size(), 2u);
  EXPECT_EQ(show(row.value_at(1)), "Int 3");
  // A column expression reads by position, counted from zero, so it reaches the second "a" that
  // shares its name with the first. A position past the end, such as 5 in a row of two, gives
  // NULL.
  EXPECT_EQ(show(eval_cypher_expr(CypherExpr::make_column(1), row)), "Int 3");
  EXPECT_EQ(show(eval_cypher_expr(CypherExpr::make_column(5), row)), "NULL");
}

}  // namespace
}  // namespace quor::cypher
