/*
 * Pins down what the Datalog parser accepts, the exact message and position of its errors, and how
 * values print, copy and compare. Most checks of accepted queries go through query_debug, which
 * joins the debug texts of the parsed literals, so they depend on debug_text as well as on the
 * parser. Tests that call parse_rule or parse_atom read the Parser's position afterwards to see
 * how much input was consumed. The tests share no state and can run in any order.
 */
#include "datalog/parser.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quor::datalog {
namespace {

using parser::parse_atom;
using parser::parse_program;
using parser::parse_query;
using parser::parse_rule;
using parser::Parser;

// A parse failure becomes text too, so a comparison with expected output fails with the parser's
// message in view. Comparing two query_debug results shows only that they are alike, not that both
// parsed.
std::string query_debug(std::string_view text) {
  auto q = parse_query(text);
  if (!q.ok()) return "error: " + q.error().to_string();
  std::string out;
  for (const Literal& l : q.value()) {
    if (!out.empty()) out += " | ";
    out += debug_text(l);
  }
  return out;
}

// One refused input. as_query chooses parse_query over parse_program, and position is a zero-based
// byte offset.
struct ErrorCase {
  const char* text;
  bool as_query;
  const char* message;
  size_t position;
};

TEST(DatalogParser, RefusedFormsGiveExactMessageAndPosition) {
  // Positions count bytes: in the case with two non-ASCII arguments the first takes two bytes, so
  // the second starts at 6, not 5. White space and comments are skipped before a position is
  // reported, which is why the stray "r" after the comment is at 23. Input that ends too soon
  // reports its length, as "p(" does with 2. An unterminated string reports the byte after its
  // opening quote.
  const ErrorCase cases[] = {
      {"", true, "expected identifier", 0},
      {"edge(X, Y).", true, "unexpected input after query: '.'", 10},
      {"a:-b.", false, "expected '.'", 2},
      {"p(X Y).", false, "expected ')'", 4},
      {"p(X,).", false, "unexpected character ')'", 4},
      {"p(9223372036854775808).", false, "invalid integer literal", 2},
      {"p(+1).", false, "unexpected character '+'", 2},
      {"p(-x).", false, "unexpected character '-'", 2},
      {"p(\"a%b).", false, "unterminated string", 3},
      {"p(1.).", false, "expected ')'", 3},
      {"\\ +p(X)", true, "expected identifier", 0},
      {"p(", true, "unexpected end", 2},
      {"p(X", true, "expected ')'", 3},
      {"p(\xC3\xA9, \xE4\xB8\xAD)", true, "unexpected character '\xE4\xB8\xAD'", 6},
      {"q(\xC3\xA9tage) :- r(X) s", false, "expected '.'", 18},
      {"p(X) :- ", false, "expected identifier", 8},
      {"p(X) q(X).", false, "expected '.'", 5},
      {"p(X), q(X) % trailing\n r", true, "unexpected input after query: 'r'", 23},
  };
  for (const ErrorCase& c : cases) {
    // All cases share the same assertions, so the trace is what names the failing input.
    SCOPED_TRACE(c.text);
    parser::ParseError error;
    // The two parsers return different result types, so each branch copies its error into the
    // common variable.
    if (c.as_query) {
      auto r = parse_query(c.text);
      ASSERT_FALSE(r.ok());
      error = r.error();
    } else {
      auto r = parse_program(c.text);
      ASSERT_FALSE(r.ok());
      error = r.error();
    }
    EXPECT_EQ(error.message, c.message);
    EXPECT_EQ(error.position, c.position);
  }
}

TEST(DatalogParser, ErrorTextForm) {
  auto r = parse_program("p(X Y).");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Parse error at 4: expected ')'");
}

TEST(DatalogParser, EmptyAndCommentOnlyProgramsAreEmpty) {
  // The last text ends inside a comment with no newline. An empty program is valid, whereas an
  // empty query is refused in the table above.
  for (const char* text : {"", "   \n\t", "% note\n", "% a\n  % b"}) {
    auto r = parse_program(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_TRUE(r.value().empty());
  }
}

TEST(DatalogParser, TermKinds) {
  // Only a lone underscore is a wildcard; "_x" is a constant, and an upper-case first letter makes
  // a variable.
  EXPECT_EQ(query_debug("p(_, _x, X, x, 7, -7, 2.5, -0.5)"),
            "Positive(Atom { predicate: \"p\", args: [Wildcard, Const(\"_x\"), Var(\"X\"), Const(\"x\"), "
            "Lit(Int(7)), Lit(Int(-7)), Lit(Float(2.5)), Lit(Float(-0.5))] })");
  EXPECT_EQ(query_debug("p(\"x\")"), query_debug("p(x)"));
  // A percent sign inside quotes is text and does not start a comment.
  EXPECT_EQ(query_debug("p(\"a%b\")"), "Positive(Atom { predicate: \"p\", args: [Const(\"a%b\")] })");
  // The smallest 64-bit integer must parse although its digits without the sign are one too large,
  // so the sign has to take part in the range check. The same digits without the minus are refused
  // in the error table.
  EXPECT_EQ(query_debug("p(-9223372036854775808)"),
            "Positive(Atom { predicate: \"p\", args: [Lit(Int(-9223372036854775808))] })");
  EXPECT_EQ(query_debug("p(1.5)"), "Positive(Atom { predicate: \"p\", args: [Lit(Float(1.5))] })");
  EXPECT_EQ(query_debug("p(X, _, -3), \\+ q(X, ab)"),
            "Positive(Atom { predicate: \"p\", args: [Var(\"X\"), Wildcard, Lit(Int(-3))] }) | "
            "Negative(Atom { predicate: \"q\", args: [Var(\"X\"), Const(\"ab\")] })");
}

TEST(DatalogParser, NumbersStopAtSecondPoint) {
  auto r = parse_program("p(1). q(1.5).");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value().size(), 2u);
  EXPECT_EQ(r.value()[0].head.args[0], Term::lit(Value::integer(1)));
  EXPECT_EQ(r.value()[1].head.args[0], Term::lit(Value::flt(1.5)));
  // The number ends after "1.5", so the second point, at byte 5, stands where a closing
  // parenthesis is due.
  auto bad = parse_program("p(1.5.3).");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "expected ')'");
  EXPECT_EQ(bad.error().position, 5u);
}

TEST(DatalogParser, NonAsciiIdentifiers) {
  // Letter case is judged beyond ASCII: the capital A with diaeresis starts a variable, the small
  // e with acute a constant.
  EXPECT_EQ(query_debug("p(\xC3\x84rger, \xC3\xA9tage)"),
            "Positive(Atom { predicate: \"p\", args: [Var(\"\xC3\x84rger\"), Const(\"\xC3\xA9tage\")] })");
}

TEST(DatalogParser, RulesFactsAndNegation) {
  // Covers a body without arguments, a fact that holds variables, spaces around the comma and
  // after the negation sign, and an empty argument list. The space in "a :- b." matters: "a:-b."
  // is refused in the error table.
  auto r = parse_program("a :- b.\nedge(X, Y).\np(X) :- q(X) , \\+  r(X) .\ns() .");
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.value().size(), 4u);
  EXPECT_EQ(r.value()[0].head.predicate, "a");
  ASSERT_EQ(r.value()[0].body.size(), 1u);
  EXPECT_EQ(r.value()[0].body[0], Literal::positive(Atom{"b", {}}));
  EXPECT_TRUE(r.value()[1].body.empty());
  EXPECT_EQ(r.value()[2].body[1], Literal::negative(Atom{"r", {Term::var("X")}}));
  EXPECT_EQ(r.value()[3].head, (Atom{"s", {}}));
  EXPECT_EQ(query_debug("\\+p(X)"), query_debug("\\+  p(X)"));
}

TEST(DatalogParser, ParseRuleStopsAfterItsClause) {
  Parser p("p(X) :- q(X). garbage(");
  auto r = parse_rule(p);
  ASSERT_TRUE(r.ok());
  // Byte 13 is just past the full stop. The space after it is not consumed and the broken text
  // beyond is not looked at.
  EXPECT_EQ(p.position(), 13u);
}

TEST(DatalogParser, ParseAtomPositions) {
  Parser with_args("violation(X) rest");
  ASSERT_TRUE(parse_atom(with_args).ok());
  // With arguments, parsing stops right after the closing parenthesis and leaves the space unread.
  EXPECT_EQ(with_args.position(), 12u);
  Parser bare("flag  % c\n  next");
  auto atom = parse_atom(bare);
  ASSERT_TRUE(atom.ok());
  EXPECT_TRUE(atom.value().args.empty());
  // Without arguments, the search for an opening parenthesis has already skipped the spaces and
  // the comment, so the position is the start of "next".
  EXPECT_EQ(bare.position(), 12u);
}

TEST(DatalogParser, UnicodeWhiteSpaceIsSkipped) {
  // U+3000 and U+00A0 between tokens.
  auto r = parse_query("p(\xE3\x80\x80X,\xC2\xA0Y)");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()[0].atom.args.size(), 2u);
}

TEST(DatalogValueText, DisplayAndDebugForms) {
  // The display form drops the fraction of a whole float, so it reads like an integer; the debug
  // form below keeps "1.0". The display form also writes 1e20 and 2.5e-5 out in digits, where the
  // debug form uses an exponent for 1e16 and 2.5e-5.
  EXPECT_EQ(fmt_to_string(Value::flt(1.0)), "1");
  EXPECT_EQ(fmt_to_string(Value::flt(0.25)), "0.25");
  EXPECT_EQ(fmt_to_string(Value::flt(1e20)), "100000000000000000000");
  EXPECT_EQ(fmt_to_string(Value::flt(2.5e-5)), "0.000025");
  EXPECT_EQ(fmt_to_string(Value::flt(std::nan(""))), "NaN");
  EXPECT_EQ(fmt_to_string(Value::flt(-INFINITY)), "-inf");
  EXPECT_EQ(fmt_to_string(Value::integer(-3)), "-3");
  EXPECT_EQ(fmt_to_string(Value::id(common::kU128Max)), "340282366920938463463374607431768211455");
  EXPECT_EQ(debug_text(Value::flt(1.0)), "Float(1.0)");
  EXPECT_EQ(debug_text(Value::flt(1e16)), "Float(1e16)");
  EXPECT_EQ(debug_text(Value::flt(2.5e-5)), "Float(2.5e-5)");
  EXPECT_EQ(debug_text(Value::flt(123.5)), "Float(123.5)");
  EXPECT_EQ(debug_text(Value::str("a\"b\\c\n\t\x01")), "Str(\"a\\\"b\\\\c\\n\\t\\u{1}\")");
}

TEST(DatalogValueText, ParseDecimalU128) {
  EXPECT_EQ(parse_decimal_u128("42"), Value::id(42));
  EXPECT_EQ(parse_decimal_u128("+42"), Value::id(42));
  EXPECT_EQ(parse_decimal_u128("340282366920938463463374607431768211455"), Value::id(common::kU128Max));
  // The first text is one more than the largest 128-bit value. Text that is not a plain decimal in
  // range comes back unchanged as a string value instead of an error, and a leading plus is the
  // only sign accepted.
  for (const char* text : {"340282366920938463463374607431768211456", "", "+", "-", "-1", "0x1f", " 1"}) {
    EXPECT_EQ(parse_decimal_u128(text), Value::str(text)) << text;
  }
}


TEST(DatalogValue, CopiesMovesAndEqualityKeepEachKindAndText) {
  // Texts up to and past the length a value holds in place.
  for (const std::string& text : {std::string(), std::string(16, 'a'), std::string(17, 'b'), std::string(300, 'c')}) {
    Value v = Value::str(text);
    const Value copy = v;
    // Starts as an integer so that the assignment has to change the kind as well as the content.
    Value assigned = Value::integer(1);
    assigned = copy;
    EXPECT_EQ(copy.as_str(), text);
    EXPECT_EQ(assigned, v);
    // A freshly built value must equal the copy, so equality has to go by content and not by
    // shared storage.
    EXPECT_EQ(Value::str(text), copy);
    EXPECT_NE(Value::str(text + "x"), copy);
    Value moved = std::move(v);
    EXPECT_EQ(moved.as_str(), text);
    v = Value::str("again");  // a moved-from value takes a new one
    EXPECT_EQ(v.as_str(), "again");
    // Here the target already holds a text, which the move has to replace.
    assigned = std::move(moved);
    EXPECT_EQ(assigned.as_str(), text);
    EXPECT_EQ(copy.as_str(), text);  // the copy outlives the others' changes
  }
  EXPECT_EQ(Value::id(common::kU128Max).as_id(), common::kU128Max);
  // Equality includes the kind: the id 1, the integer 1 and the text "1" are not interchangeable.
  EXPECT_NE(Value::id(1), Value::integer(1));
  EXPECT_NE(Value::str("1"), Value::id(1));
  EXPECT_EQ(Value::integer(-7).as_int(), -7);
  EXPECT_EQ(Value::flt(0.0), Value::flt(0.0));
  // Ordinary floating-point comparison treats the two zeros as equal, so value equality must tell
  // them apart in some other way.
  EXPECT_NE(Value::flt(0.0), Value::flt(-0.0));
  EXPECT_THROW((void)Value::integer(3).as_str(), std::bad_variant_access);
}

}  // namespace
}  // namespace quor::datalog
