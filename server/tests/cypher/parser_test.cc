/*
 * Feeds query texts to CypherParser::parse_statement and checks the tree or the error that comes
 * back. The show() overloads call one another down the tree and turn a statement into one line of
 * text, which parse_shown() joins with the parse so that accepted queries can be compared as
 * strings. Refused queries are compared by message and position instead. The remaining tests build
 * oversized queries to find the parser's bounds, and use parsed expressions to check cloning,
 * equality and the names of result columns.
 */
#include "cypher/parser.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace quor::cypher {
namespace {

// A compact text of a tree, so that each case states its whole expected parse
// on one line.
std::string show(const CypherExpr& e);

// Floats are wrapped in Float(...) because fmt prints 1.0 as "1", which would look the same as the
// integer 1. The last branch takes whatever alternative is left, which is the null literal.
std::string show_literal(const CypherLiteral& l) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Quotes and backslashes inside the text are not escaped, so the string it's shows as
        // 'it's'. The expected trees are written the same way.
        if constexpr (std::is_same_v<T, std::string>) return "'" + v + "'";
        else if constexpr (std::is_same_v<T, int64_t>) return fmt::format("{}", v);
        else if constexpr (std::is_same_v<T, double>) return fmt::format("Float({})", v);
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else return "NULL";
      },
      l.value);
}

std::string show(const CypherExpr& e) {
  using K = CypherExpr::Kind;
  // Indexed by the numeric value of CompareOp, so the names must stand in the order of that enum;
  // a new operator needs its name at the matching place.
  static const char* kOps[] = {"Eq", "Ne", "Lt", "Gt", "Le", "Ge"};
  switch (e.kind) {
    case K::Property: return e.name + "." + e.property;
    case K::Literal: return show_literal(e.literal);
    case K::Compare: return fmt::format("{}({}, {})", kOps[static_cast<int>(e.op)], show(*e.left), show(*e.right));
    case K::And: return fmt::format("And({}, {})", show(*e.left), show(*e.right));
    case K::Or: return fmt::format("Or({}, {})", show(*e.left), show(*e.right));
    case K::Not: return fmt::format("Not({})", show(*e.left));
    case K::Contains: return fmt::format("Contains({}, {})", show(*e.left), show(*e.right));
    case K::StartsWith: return fmt::format("StartsWith({}, {})", show(*e.left), show(*e.right));
    case K::EndsWith: return fmt::format("EndsWith({}, {})", show(*e.left), show(*e.right));
    // The name is printed as the tree holds it, which lets the cases see the parser's
    // upper-casing. A star is an argument like any other, so COUNT(*) and COUNT() stay distinct.
    case K::FunctionCall: {
      std::string args;
      for (const CypherExpr& a : e.args) args += (args.empty() ? "" : ", ") + show(a);
      return fmt::format("{}({})", e.name, args);
    }
    case K::Variable: return "Var(" + e.name + ")";
    case K::Star: return "*";
    case K::IsNull: return fmt::format("IsNull({})", show(*e.left));
    case K::IsNotNull: return fmt::format("IsNotNull({})", show(*e.left));
    case K::Column: return fmt::format("Col({})", e.column);
  }
  // Reached only if the kind matches none of the cases; the "?" then makes the comparison fail
  // visibly.
  return "?";
}

std::string show(const NodePattern& n) {
  std::string out = "(" + n.variable.value_or("");
  // Each label gets its own bar, which shows how the parser split them: n:A:B is one label and
  // prints "|A:B", n:A :B is two and prints "|A|B".
  for (const std::string& l : n.labels) out += "|" + l;
  // An empty property map prints nothing, so (n {}) and (n) have the same text.
  if (!n.properties.empty()) {
    out += "{";
    for (size_t i = 0; i < n.properties.size(); ++i) {
      out += (i ? ", " : "") + n.properties[i].first + "=" + show(n.properties[i].second);
    }
    out += "}";
  }
  return out + ")";
}

std::string show(const RelationshipPattern& r) {
  std::string inner = r.variable.value_or("");
  // The colon stands before the first type and a bar before each later one, so X and Y give ":X|Y"
  // and no types give nothing.
  for (size_t i = 0; i < r.types.size(); ++i) inner += (i ? "|" : ":") + r.types[i];
  // An open upper end prints as 4294967295, the largest 32-bit value: *2.. becomes *2..4294967295
  // and *3 becomes *3..3. Without a range nothing is printed, which keeps a plain hop apart from
  // *1..1.
  if (r.range) inner += fmt::format("*{}..{}", r.range->min, r.range->max);
  switch (r.direction) {
    case RelDirection::Outgoing: return "-[" + inner + "]->";
    case RelDirection::Incoming: return "<-[" + inner + "]-";
    case RelDirection::Both: return "-[" + inner + "]-";
  }
  return "?";
}

std::string show(const CypherStatement& s) {
  std::string out = show(s.pattern.start);
  // Each hop holds the relationship and the node after it, so printing the start and then the hops
  // gives the pattern from left to right.
  for (const PatternHop& h : s.pattern.hops) out += show(h.relationship) + show(h.node);
  if (s.where_clause) out += " WHERE " + show(*s.where_clause);
  out += " RETURN ";
  for (size_t i = 0; i < s.return_items.size(); ++i) {
    out += (i ? ", " : "") + show(s.return_items[i].expr);
    if (s.return_items[i].alias) out += " AS " + *s.return_items[i].alias;
  }
  if (s.order_by) {
    out += " ORDER BY ";
    for (size_t i = 0; i < s.order_by->size(); ++i) {
      // Ascending order leaves no mark, so an explicit ASC and no direction at all read alike in
      // the expected text.
      out += (i ? ", " : "") + show((*s.order_by)[i].expr) + ((*s.order_by)[i].descending ? " DESC" : "");
    }
  }
  // Tests whether a limit is present, not its value, so LIMIT 0 is still printed.
  if (s.limit) out += fmt::format(" LIMIT {}", *s.limit);
  return out;
}

// A failed parse becomes text too, so an accepted case that breaks shows the parser's message in
// the mismatch and the remaining cases still run.
std::string parse_shown(std::string_view text) {
  auto r = CypherParser::parse_statement(text);
  if (!r.ok()) return "error: " + r.error().to_string();
  return show(r.value());
}

struct Accepted {
  const char* text;
  const char* tree;
};

TEST(CypherParser, AcceptedFormsGiveTheirTree) {
  const Accepted cases[] = {
      // keywords in any case, white space and comments between any tokens
      {"match (n) return n", "(n) RETURN Var(n)"},
      {"MATCH (n) RETURN n", "(n) RETURN Var(n)"},
      {"// first line\nMATCH(n)RETURN n // trailing", "(n) RETURN Var(n)"},
      {"\u3000MATCH\u00a0(n)\tRETURN\nn", "(n) RETURN Var(n)"},
      {"MATCH (match) RETURN match", "(match) RETURN Var(match)"},
      // labels: ":" continues a label, white space separates two
      {"MATCH (n:A:B) RETURN n", "(n|A:B) RETURN Var(n)"},
      {"MATCH (n:A :B) RETURN n", "(n|A|B) RETURN Var(n)"},
      {"MATCH (:A) RETURN 1", "(|A) RETURN 1"},
      {"MATCH (n {name: 'x', line: 3, name: \"y\"}) RETURN n", "(n{name='x', line=3, name='y'}) RETURN Var(n)"},
      {"MATCH (n {}) RETURN n", "(n) RETURN Var(n)"},
      // relationships, directions and ranges
      {"MATCH (a)-[:X|Y*2..]->(b) RETURN a", "(a)-[:X|Y*2..4294967295]->(b) RETURN Var(a)"},
      {"MATCH (a)<--(b) RETURN a", "(a)<-[]-(b) RETURN Var(a)"},
      {"MATCH (a)--(b) RETURN a", "(a)-[]-(b) RETURN Var(a)"},
      {"MATCH (a)-[r]->(b)<-[s:T]-(c) RETURN a", "(a)-[r]->(b)<-[s:T]-(c) RETURN Var(a)"},
      {"MATCH (a)-[*]->(b) RETURN a", "(a)-[*1..4294967295]->(b) RETURN Var(a)"},
      {"MATCH (a)-[*3]->(b) RETURN a", "(a)-[*3..3]->(b) RETURN Var(a)"},
      {"MATCH (a)-[*..4]->(b) RETURN a", "(a)-[*1..4]->(b) RETURN Var(a)"},
      {"MATCH (a)-[*2..4]->(b) RETURN a", "(a)-[*2..4]->(b) RETURN Var(a)"},
      {"MATCH (a)-[*..]->(b) RETURN a", "(a)-[*1..4294967295]->(b) RETURN Var(a)"},
      {"MATCH (a)-[* 0 .. 0]->(b) RETURN a", "(a)-[*0..0]->(b) RETURN Var(a)"},
      {"MATCH (a)-[*4294967295]->(b) RETURN a", "(a)-[*4294967295..4294967295]->(b) RETURN Var(a)"},
      // expressions: precedence, folding, one comparison per level
      {"MATCH (a) WHERE NOT a.x = 1 AND b RETURN a", "(a) WHERE And(Not(Eq(a.x, 1)), Var(b)) RETURN Var(a)"},
      {"MATCH (a) WHERE a OR b OR c AND d RETURN a", "(a) WHERE Or(Or(Var(a), Var(b)), And(Var(c), Var(d))) RETURN Var(a)"},
      {"MATCH (a) WHERE NOT NOT a RETURN a", "(a) WHERE Not(Not(Var(a))) RETURN Var(a)"},
      {"MATCH (a) WHERE (a OR b) AND c RETURN a", "(a) WHERE And(Or(Var(a), Var(b)), Var(c)) RETURN Var(a)"},
      {"MATCH (a) WHERE a.x IS NULL OR a.y IS NOT NULL RETURN a",
       "(a) WHERE Or(IsNull(a.x), IsNotNull(a.y)) RETURN Var(a)"},
      {"MATCH (a) WHERE a.n CONTAINS 'x' AND a.n STARTS WITH 'y' AND a.n ENDS WITH 'z' RETURN a",
       "(a) WHERE And(And(Contains(a.n, 'x'), StartsWith(a.n, 'y')), EndsWith(a.n, 'z')) RETURN Var(a)"},
      {"MATCH (a) RETURN a<>1, a<=2, a>=3, a<4, a>5, a=6, a<-7",
       "(a) RETURN Ne(Var(a), 1), Le(Var(a), 2), Ge(Var(a), 3), Lt(Var(a), 4), Gt(Var(a), 5), Eq(Var(a), 6), "
       "Lt(Var(a), -7)"},
      {"MATCH (a) RETURN TRUE, false, Null, -5, 1., 2.50", "(a) RETURN true, false, NULL, -5, Float(1), Float(2.5)"},
      {"MATCH (a) RETURN a . name", "(a) RETURN a.name"},
      // function names are upper-cased with the full Unicode mapping
      {"MATCH (n) RETURN count(n), Count(*), COUNT(), max(n.x), stra\u00dfe(1, 2)",
       "(n) RETURN COUNT(Var(n)), COUNT(*), COUNT(), MAX(n.x), STRASSE(1, 2)"},
      // strings and their escapes
      {"MATCH (n) RETURN \"it's\", 'say \"hi\"'", "(n) RETURN 'it's', 'say \"hi\"'"},
      {"MATCH (n) RETURN 'a\\qb', '\\u00e9', '\\u12', '\\ud800', '\\\\\\'\\n'",
       "(n) RETURN 'a\\qb', '\u00e9', '\\u12', '\\ud800', '\\'\n'"},
      // RETURN, ORDER BY and LIMIT
      {"MATCH (n) RETURN n.name AS x, n ORDER BY x DESC, n ASC, n.y LIMIT 3",
       "(n) RETURN n.name AS x, Var(n) ORDER BY Var(x) DESC, Var(n), n.y LIMIT 3"},
      {"MATCH (n) RETURN n LIMIT 0", "(n) RETURN Var(n) LIMIT 0"},
      {"MATCH (n) RETURN n LIMIT +3", "(n) RETURN Var(n) LIMIT 3"},
      {"MATCH (n) RETURN *, n.name", "(n) RETURN *, n.name"},
  };
  for (const Accepted& c : cases) {
    // Adds the query to a failure message, which would otherwise show just the two trees.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_shown(c.text), c.tree);
  }
}

// An empty message marks a query that must be accepted; its position is then not looked at.
struct Refused {
  std::string text;
  std::string message;
  size_t position;
};

TEST(CypherParser, RefusedFormsGiveMessageAndPosition) {
  // Positions count from 0 and mostly name the place where the parser got stuck: in "MATCH n
  // RETURN n" the "(" was due at 6. Others point elsewhere. An unterminated string reports 18,
  // just after its quote at 17; LIMIT -1 reports 24, right behind the keyword, while LIMIT x
  // reports the x at 25; a reversed hop range reports its star at 11. A second "=" or a "!=" ends
  // the expression, so the complaint is about the missing RETURN.
  const Refused cases[] = {
      {"", "expected keyword 'MATCH'", 0},
      {"   ", "expected keyword 'MATCH'", 3},
      {"MATCH n RETURN n", "expected '('", 6},
      {"MATCH (n) RETURNn", "expected keyword 'RETURN'", 10},
      {"MATCH (a), (b) RETURN a", "expected keyword 'RETURN'", 9},
      {"MATCH (a)<-[r]->(b) RETURN a", "expected '('", 15},
      {"MATCH (a)-[r]>(b) RETURN a", "expected '->' or '-' after relationship pattern", 13},
      {"MATCH (a)-[r:]->(b) RETURN a", "expected label", 13},
      {"MATCH (a)-[r:X|]->(b) RETURN a", "expected label", 15},
      {"MATCH (a)-[r*1 x]->(b) RETURN a", "expected ']'", 15},
      {"MATCH (a) WHERE a.x != 1 RETURN a", "expected keyword 'RETURN'", 20},
      {"MATCH (a) WHERE a = b = c RETURN a", "expected keyword 'RETURN'", 22},
      {"MATCH (a) WHERE a IS 1 RETURN a", "expected keyword 'RETURN'", 18},
      {"MATCH (a) WHERE a IS NOT 1 RETURN a", "expected keyword 'NULL'", 25},
      {"MATCH (a) WHERE a STARTS 'x' RETURN a", "expected keyword 'WITH'", 25},
      {"MATCH (a) RETURN a ORDER a", "expected keyword 'BY'", 25},
      {"MATCH (n) RETURN -5, -x", "unexpected character '-'", 21},
      {"MATCH (n) RETURN $x", "unexpected character '$'", 17},
      {"MATCH (n) RETURN [1]", "unexpected character '['", 17},
      {"MATCH (n) RETURN \u20ac", "unexpected character '\u20ac'", 17},
      {"MATCH (n) RETURN", "unexpected end of input", 16},
      {"MATCH (n) RETURN 'abc", "unterminated string", 18},
      {"MATCH (n) RETURN 'abc\\", "unterminated string", 18},
      {"MATCH (n) RETURN 9223372036854775808", "invalid integer", 17},
      {"MATCH (n) RETURN 1e5", "unexpected input after query: 'e5'", 18},
      {"MATCH (n) RETURN n AS", "expected identifier", 21},
      {"MATCH (n) RETURN n.", "expected identifier", 19},
      {"MATCH (n {name 'x'}) RETURN n", "expected ':'", 15},
      {"MATCH (n {a: 1) RETURN n", "expected '}'", 14},
      {"MATCH (n) RETURN count(n", "expected ')'", 24},
      {"MATCH (n) RETURN n LIMIT -1", "LIMIT must be a non-negative integer", 24},
      {"MATCH (n) RETURN n LIMIT", "expected integer", 24},
      {"MATCH (n) RETURN n LIMIT x", "expected integer", 25},
      {"MATCH (n) RETURN n LIMIT 9223372036854775808", "invalid integer", 25},
      {"MATCH (n) RETURN n SKIP 1", "unexpected input after query: 'SKIP 1'", 19},
      // hop bounds must fit 32 bits and be ordered
      {"MATCH (a)-[*4294967296]->(b) RETURN a", "invalid integer", 12},
      {"MATCH (a)-[*1..4294967297]->(b) RETURN a", "invalid integer", 15},
      {"MATCH (a)-[*99999999999999999999]->(b) RETURN a", "invalid integer", 12},
      {"MATCH (a)-[*3..2]->(b) RETURN a", "invalid hop range: minimum 3 exceeds maximum 2", 11},
      {"MATCH (a)-[*5..]->(b) RETURN a", "", 0},  // accepted: no upper bound
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = CypherParser::parse_statement(c.text);
    if (c.message.empty()) {
      EXPECT_TRUE(r.ok());
      continue;
    }
    // The error may be read only after a failed parse. If one is accepted by mistake, ASSERT
    // leaves the whole test, and the cases after it do not run.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().position, c.position);
  }
}

TEST(CypherParser, ErrorDisplayPutsThePositionFirst) {
  auto r = CypherParser::parse_statement("MATCH n RETURN n");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Parse error at 6: expected '('");
}

// Deep nesting and long chains would exhaust the stack of the evaluator and
// the operator pipeline; the parser refuses them with a positioned error.
TEST(CypherParser, NestingAndPatternLengthAreBounded) {
  // Puts `depth` pairs of parentheses around a literal. They add no node to the tree, so this
  // tries the parser's own recursion.
  auto nested = [](size_t depth) {
    return "MATCH (n) WHERE " + std::string(depth, '(') + "1" + std::string(depth, ')') + " RETURN n";
  };
  // Joins `terms` operands with terms - 1 operators: chain(900, "OR") has 899, below the bound of
  // 1000. The text looks flat, but a OR b OR c parses as Or(Or(a, b), c), so the tree gets one
  // level deeper with each term.
  auto chain = [](size_t terms, const char* op) {
    std::string where = "a";
    for (size_t i = 1; i < terms; ++i) where += fmt::format(" {} a", op);
    return "MATCH (a) WHERE " + where + " RETURN a";
  };
  auto nots = [](size_t count) {
    std::string text = "MATCH (a) WHERE ";
    for (size_t i = 0; i < count; ++i) text += "NOT ";
    return text + "a RETURN a";
  };
  // Each hop adds the five characters "-->()" behind the nine of "MATCH (a)"; the position check
  // at the end of the test relies on these lengths.
  auto hops = [](size_t count) {
    std::string text = "MATCH (a)";
    for (size_t i = 0; i < count; ++i) text += "-->()";
    return text + " RETURN a";
  };
  // Nesting and chains are tried somewhat below their bounds of 200 and 1000, the hops at exactly
  // kMaxHops, which must still be accepted.
  EXPECT_TRUE(CypherParser::parse_statement(nested(190)).ok());
  EXPECT_TRUE(CypherParser::parse_statement(nots(190)).ok());
  EXPECT_TRUE(CypherParser::parse_statement(chain(900, "OR")).ok());
  EXPECT_TRUE(CypherParser::parse_statement(chain(900, "AND")).ok());
  EXPECT_TRUE(CypherParser::parse_statement(hops(CypherParser::kMaxHops)).ok());

  // One input nests by parentheses and the other by NOT; both count against the same bound and
  // give the same message.
  for (const std::string& text : {nested(100000), nots(5000)}) {
    auto r = CypherParser::parse_statement(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "expression nested more than 200 levels deep");
  }
  for (const std::string& text : {chain(5000, "OR"), chain(5000, "AND")}) {
    auto r = CypherParser::parse_statement(text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "expression has more than 1000 nested operators");
  }
  auto long_pattern = CypherParser::parse_statement(hops(CypherParser::kMaxHops + 1));
  ASSERT_FALSE(long_pattern.ok());
  EXPECT_EQ(long_pattern.error().message, "pattern has more than 256 relationships");
  // The error points at the first hop too many: 9 characters of "MATCH (a)" plus 5 for each of the
  // 256 accepted hops gives 1289.
  EXPECT_EQ(long_pattern.error().position, 9 + 5 * CypherParser::kMaxHops);
}

TEST(CypherParser, CloneIsDeepAndStructurallyEqual) {
  auto r = CypherParser::parse_statement("MATCH (n) WHERE NOT n.x = 1 AND count(n.y, 2) > 1.5 RETURN n");
  ASSERT_TRUE(r.ok());
  // A reference into the parse result, so `r` has to stay alive while `where` is used.
  const CypherExpr& where = *r.value().where_clause;
  CypherExpr copy = where.clone();
  EXPECT_TRUE(cypher_exprs_equal(where, copy));
  // Equal content at different addresses: the copy has child nodes of its own.
  EXPECT_NE(copy.left.get(), where.left.get());
  EXPECT_EQ(show(copy), show(where));
  // The tree is And(Not(Eq(n.x, 1)), Gt(COUNT(n.y, 2), 1.5)), so right->right is the literal 1.5.
  // Changing it in the copy must leave the original alone; if the two shared the node, they would
  // still compare equal.
  copy.right->right->literal.value = 2.5;
  EXPECT_FALSE(cypher_exprs_equal(where, copy));
  // NaN literals never compare equal, even to themselves.
  CypherExpr nan = CypherExpr::make_literal(CypherLiteral{std::nan("")});
  EXPECT_FALSE(cypher_exprs_equal(nan, nan.clone()));
}

TEST(CypherParser, ColumnNames) {
  // A property, a variable or a function call gives a name, with the function in upper case.
  // count() and count(*) share "COUNT(*)" although their trees differ. A literal or a comparison
  // has no name and gives "?", even when a call stands inside it.
  const std::pair<const char*, const char*> cases[] = {
      {"n.name", "n.name"}, {"n", "n"},           {"count(*)", "COUNT(*)"}, {"count()", "COUNT(*)"},
      {"max(n.size)", "MAX(n.size)"}, {"sum(n)", "SUM(n)"}, {"1", "?"},  {"n.x = 1", "?"},
      {"count(n) > 5", "?"},
  };
  for (const auto& [item, name] : cases) {
    SCOPED_TRACE(item);
    auto r = CypherParser::parse_statement(std::string("MATCH (n) RETURN ") + item);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(cypher_column_name(r.value().return_items[0].expr), name);
  }
}

}  // namespace
}  // namespace quor::cypher
