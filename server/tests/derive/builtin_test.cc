// Built-in predicates: the table, grounding and each built-in's rows over a
// small graph.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "derive/builtin.h"
#include "derive/parser_ext.h"
#include "test_view.h"

namespace quor::derive {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Small graph behind the cases below. The metadata of node 1 holds one member of each JSON kind
// except an array, and its last argument marks it as exported. Node 3 is named "5" so that a name
// can be compared with a number, and node 42 can be addressed by the text "42". Only the edge from
// 1 to 2 has metadata.
testing::TestView graph() {
  testing::TestView v;
  v.node(1, "FUNCTION", "main", "src/a.js", R"({"async":true,"n":3,"f":2.5,"s":"x","z":null,"o":{}})", true)
      .node(2, "FUNCTION", "helper", "src/b.js")
      .node(3, "CLASS", "5", "src/b.js")
      .node(42, "MODULE", "m", "src/m.js")
      .edge(1, 2, "CALLS", R"({"via":"name","w":1})")
      .edge(1, 3, "CALLS")
      .edge(2, 3, "CALLS")
      .edge(3, 1, "EXTENDS");
  return v;
}

// Wraps a single literal into the rule "h :- literal." and takes it out of the parsed body, so the
// tests use the parser's own reading of quotes, numbers and variables. The text must come without
// its final period.
datalog::Atom atom_of(std::string_view text) {
  auto p = parser_ext::parse_program(std::string("h :- ") + std::string(text) + ".");
  EXPECT_TRUE(p.ok()) << text;
  return p.value().rules.at(0).rule.body.at(0).atom;
}

// Rows as texts: cells of each row joined by "|" (the kind in front:
// i for ids, s for texts); an empty row is "".
std::vector<std::string> run(std::string_view text, const BindingRow& row = {}) {
  // Follows the path of one body literal: parse it, look up the built-in, ground the arguments
  // against the row bound so far, then call it. An answer has one cell for each variable left
  // unbound. A test that holds with nothing to bind gives {""}, and one that fails gives {}.
  const auto a = atom_of(text);
  const BuiltinSpec* spec = builtin::builtin_by_name(a.predicate);
  // The failure is recorded and the function returns early, because the call below dereferences
  // spec.
  EXPECT_NE(spec, nullptr) << text;
  if (!spec) return {};
  BuiltinRows rows;
  const auto view = graph();
  builtin::call(*spec, view, builtin::ground_builtin_args(a.args, row), rows);
  std::vector<std::string> out;
  for (const auto& r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      if (i) line += "|";
      // Only ids get "i"; a value of another kind is marked "s". This tells id 1 from the text
      // "1", which have the same text form.
      line += (r[i].kind() == Value::Kind::Id ? "i" : "s") + text_form(r[i]);
    }
    out.push_back(line);
  }
  return out;
}

using Rows = std::vector<std::string>;

TEST(BuiltinTest, TableNamesAritiesAndModes) {
  EXPECT_EQ(builtin::builtin_table().size(), 26u);
  // Lookup is case-sensitive, so a capital letter makes the name unknown.
  EXPECT_EQ(builtin::builtin_by_name("Edge"), nullptr);
  const BuiltinSpec* attr = builtin::builtin_by_name("attr");
  ASSERT_NE(attr, nullptr);
  EXPECT_EQ(attr->arity, 3u);
  EXPECT_EQ(attr->kind, BuiltinKind::Function);
  // A mode lists which arguments are bound on entry. This one finds the nodes that have a given
  // attribute value.
  EXPECT_EQ(mode_text(attr->modes[2]), "[Free, Bound, Bound]");
  EXPECT_EQ(builtin::builtin_by_name("edge_attr")->arity, 5u);
  // type accepts exactly the binding patterns of node.
  EXPECT_EQ(builtin::builtin_by_name("type")->modes, builtin::builtin_by_name("node")->modes);
}

TEST(BuiltinTest, GroundingSlotsAndKinds) {
  // One argument of each sort: X is unbound, Y comes from the row, "_" wants no value, and the
  // rest are constants. The quoted "42" grounds to an id, the bare 7 to an integer and the bare c
  // to a text, so quoting a number changes what it can match.
  const auto call = builtin::ground_builtin_args(atom_of("p(X, Y, X, _, \"42\", 7, c)").args,
                                                 BindingRow{{"Y", Value::str("y")}});
  ASSERT_EQ(call.args.size(), 7u);
  EXPECT_EQ(call.args[0].kind, BuiltinArg::Kind::Free);
  EXPECT_EQ(call.args[2].slot, 1u);  // a repeated unbound variable gets a second slot
  EXPECT_EQ(call.args[1].value, Value::str("y"));
  EXPECT_EQ(call.args[3].kind, BuiltinArg::Kind::Any);
  EXPECT_EQ(call.args[4].value, Value::id(42));
  EXPECT_EQ(call.args[5].value, Value::integer(7));
  EXPECT_EQ(call.args[6].value, Value::str("c"));
  // Both entries come from the two uses of X. The wildcard takes no slot, and Y is already bound.
  EXPECT_EQ(call.free_vars.size(), 2u);
}

TEST(BuiltinTest, GraphBuiltins) {
  // The row holds what earlier literals have bound, and the expected rows hold only what this call
  // adds to it.
  struct Case {
    const char* atom;
    BindingRow row;
    Rows rows;
  };
  // A node is named by an id or by a text that reads as one, so "42" and even "+3" work, while the
  // integer 42 finds nothing. Attribute values are compared by text instead, so the name "5"
  // equals the number 5. A pattern without a supported mode, such as node(X, T) with both free,
  // gives no rows and no error. Looking up a node by attribute works for file and exported but not
  // for id. incoming lists the target first, which turns edge 1 to 2 into i2|i1.
  const Case cases[] = {
      {"node(X, \"FUNCTION\")", {}, {"i1", "i2"}},
      {"node(_, \"CLASS\")", {}, {""}},
      {"node(\"42\", T)", {}, {"sMODULE"}},
      {"node(\"x42\", T)", {}, {}},
      {"node(42, T)", {}, {}},
      {"node(X, T)", {{"X", Value::integer(-1)}}, {}},
      {"node(X, T)", {{"X", Value::flt(4.0)}}, {}},
      {"node(X, \"MODULE\")", {{"X", Value::str("42")}}, {""}},
      {"node(X, T)", {}, {}},
      {"edge(X, Y, \"CALLS\")", {}, {"i1|i2", "i1|i3", "i2|i3"}},
      {"edge(\"1\", Y, \"CALLS\")", {}, {"i2", "i3"}},
      {"edge(X, \"3\", \"CALLS\")", {}, {"i1", "i2"}},
      {"edge(\"1\", \"+3\", \"CALLS\")", {}, {""}},
      {"edge(X, Y, T)", {}, {}},
      // A bound endpoint without an id form names no node: no rows.
      {"edge(-7, Y, \"CALLS\")", {}, {}},
      {"edge(X, Y, \"CALLS\")", {{"X", Value::integer(1)}}, {}},
      {"edge(X, Y, \"CALLS\")", {{"Y", Value::str("abc")}}, {}},
      {"incoming(B, A, \"CALLS\")", {}, {"i2|i1", "i3|i1", "i3|i2"}},
      {"incoming(\"3\", A, \"CALLS\")", {}, {"i1", "i2"}},
      {"attr(N, \"name\", V)", {{"N", Value::id(1)}}, {"smain"}},
      {"attr(N, \"id\", V)", {{"N", Value::id(1)}}, {"s1"}},
      {"attr(N, \"color\", V)", {{"N", Value::id(1)}}, {}},
      {"attr(N, \"name\", 5)", {{"N", Value::id(3)}}, {""}},
      {"attr(N, \"name\", V)", {{"N", Value::integer(3)}, {"V", Value::str("5")}}, {}},
      {"attr(N, \"name\", \"5\")", {{"N", Value::id(3)}}, {""}},
      {"attr(\"3\", \"id\", 3)", {}, {""}},
      {"attr(X, \"file\", \"src/b.js\")", {}, {"i2", "i3"}},
      {"attr(X, \"exported\", \"true\")", {}, {"i1"}},
      {"attr(X, \"id\", \"1\")", {}, {}},
      {"attr(X, \"name\", V)", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.atom, c.row), c.rows) << c.atom;
}

TEST(BuiltinTest, TestsAndTextFunctions) {
  // The inputs are constants, apart from the last case, where an unbound input to concat gives no
  // rows. An output that is itself a constant turns the function into a check, as in concat("a",
  // "b", "ab").
  struct Case {
    const char* atom;
    Rows rows;
  };
  // Comparisons are numeric even for texts, so "10" is greater than "9", and a text that is no
  // number fails the test. replace_all goes from left to right without overlap: in "aaa" the first
  // two letters become "b" and the last one stays, giving "ba". path_resolve drops the file name
  // of the base first, so "../c.js" seen from src/a/b.js leads from src/a to src/c.js; climbing
  // above the top stays there, and a path without a leading dot gives no row. str_lower changes
  // ASCII letters only.
  const Case cases[] = {
      {"gt(\"10\", \"9\")", {""}},
      {"gt(\"abc\", 1)", {}},
      {"lt(\"-inf\", -3)", {""}},
      {"gte(\"1e2\", 100)", {""}},
      {"lte(\"NaN\", 1)", {}},
      {"gt(\"+5\", \"4.5\")", {""}},
      {"lt(\"1e999\", 1)", {}},
      {"neq(5, \"5\")", {}},
      {"neq(\"a\", \"b\")", {""}},
      {"starts_with(\"abc\", \"\")", {""}},
      {"not_starts_with(\"ab\", \"abc\")", {""}},
      {"string_contains(\"abc\", \"bc\")", {""}},
      {"ends_with(\"abc\", \"bc\")", {""}},
      {"method_suffix(\"a.b.c\", O)", {"sc"}},
      {"method_suffix(\"abc\", O)", {}},
      {"method_suffix(\"abc.\", O)", {}},
      {"concat(\"a\", 1, O)", {"sa1"}},
      {"concat(\"a\", \"b\", \"ab\")", {""}},
      {"concat(\"a\", \"b\", _)", {""}},
      {"str_lower(\"AbC-\xc3\x89\", O)", {"sabc-\xc3\x89"}},
      {"basename(\"a/b/\", O)", {}},
      {"basename(\"file\", O)", {"sfile"}},
      {"basename(\"a/b.js\", O)", {"sb.js"}},
      {"strip_quotes(\"''\", O)", {"s"}},
      {"strip_quotes(\"'\", O)", {"s'"}},
      {"strip_prefix(\"abc\", \"ab\", O)", {"sc"}},
      {"strip_prefix(\"abc\", \"x\", O)", {}},
      {"strip_suffix(\"abc\", \"bc\", O)", {"sa"}},
      {"last_segment(\"a::b\", \"::\", O)", {"sb"}},
      {"last_segment(\"ab\", \"::\", O)", {"sab"}},
      {"last_segment(\"a::\", \"::\", O)", {}},
      {"last_segment(\"a\", \"\", O)", {}},
      {"replace_all(\"aXbXc\", \"X\", \"--\", O)", {"sa--b--c"}},
      {"replace_all(\"aaa\", \"aa\", \"b\", O)", {"sba"}},
      {"replace_all(\"a\", \"\", \"b\", O)", {}},
      {"path_resolve(\"src/a/b.js\", \"../c.js\", O)", {"ssrc/c.js"}},
      {"path_resolve(\"/x/y.js\", \"./z.js\", O)", {"s/x/z.js"}},
      {"path_resolve(\"/y.js\", \"./z.js\", O)", {"sz.js"}},
      {"path_resolve(\"a.js\", \"b.js\", O)", {}},
      {"path_resolve(\"src/a.js\", \"../../b.js\", O)", {"sb.js"}},
      {"path_resolve(\"a.js\", \"./\", O)", {}},
      {"node_attr(\"1\", \"async\", O)", {"strue"}},
      {"node_attr(\"1\", \"n\", O)", {"s3"}},
      {"node_attr(\"1\", \"f\", O)", {"s2.5"}},
      {"node_attr(\"1\", \"s\", O)", {"sx"}},
      {"node_attr(\"1\", \"z\", O)", {}},
      {"node_attr(\"1\", \"o\", O)", {}},
      {"node_attr(\"1\", \"missing\", O)", {}},
      {"node_attr(\"2\", \"async\", O)", {}},
      {"edge_attr(\"1\", \"2\", \"CALLS\", \"via\", O)", {"sname"}},
      {"edge_attr(\"1\", \"2\", \"CALLS\", \"w\", 1)", {""}},
      {"edge_attr(\"1\", \"3\", \"CALLS\", \"via\", O)", {}},
      {"concat(X, \"b\", O)", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.atom), c.rows) << c.atom;
}

TEST(BuiltinTest, NumberTexts) {
  using builtin::parse_number_text;
  // Digits are needed on just one side of the point, which is why "." alone is refused below.
  EXPECT_EQ(parse_number_text("1."), 1.0);
  EXPECT_EQ(parse_number_text(".5"), 0.5);
  EXPECT_EQ(parse_number_text("-2.5e1"), -25.0);
  EXPECT_EQ(parse_number_text("Infinity"), HUGE_VAL);
  // The whole text has to be a number. Spaces, hexadecimal and an exponent without digits are
  // refused, where the C library's strtod would accept some of them or stop early and return a
  // prefix.
  for (const char* bad : {"", "+", ".", "e5", "1e", "0x10", " 1", "1 ", "1e+"}) {
    EXPECT_FALSE(parse_number_text(bad).has_value()) << bad;
  }
}

// A member of a metadata text is what the parsed document holds there: the
// last of repeated keys, scalars only, nothing for a text that is not one
// well-formed object within the nesting bound.
TEST(BuiltinTest, JsonMemberTexts) {
  // The reference answer: parse the whole document, then look up the key. json_member_text has to
  // agree with it for each text and key, so the expected values need not be written out by hand.
  auto from_document = [](std::string_view text, std::string_view key) -> std::optional<std::string> {
    const nlohmann::json doc = common::parse_bounded_json(text);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto it = doc.find(key);
    if (it == doc.end()) return std::nullopt;
    if (it->is_boolean()) return it->get<bool>() ? "true" : "false";
    // Numbers take the JSON library's own text, so 1.0 stays "1.0" and the largest unsigned 64-bit
    // integer keeps all its digits.
    if (it->is_number()) return it->dump();
    if (it->is_string()) return it->get<std::string>();
    return std::nullopt;
  };
  // 600 nested arrays, used below as the value of a member that stands before the wanted key.
  // Nesting has to be respected even in a value that is only skipped.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  // The texts aim at a search that stops too early or looks too deep: a k inside an inner object
  // must not count, a later k replaces an earlier one even when it is an array and so gives
  // nothing, and broken text after a good member spoils the whole document.
  const std::vector<std::string> texts = {
      R"({"k":"v"})", R"({"k":true,"j":false})", R"({"k":-12,"u":18446744073709551615})",
      R"({"k":2.5e3,"f":1.0,"g":1e300,"h":-0.0})", R"({"k":null})", R"({"k":[1,"k",{"k":"in"}]})",
      R"({"o":{"k":"nested"},"k":"top"})", R"({"k":"first","k":"last"})", R"({"k":"first","k":[1]})",
      R"({"k":{},"k":"after"})", R"({"k":"é
"q""})", R"(["k","v"])", R"("k")", "7", "",
      R"({"k":"v")", R"({"k":"v"} x)", R"({"k":"v",})", R"({"a":)" + deep + R"(,"k":"v"})", " {\"k\" : \"s\" } ",
      R"({"K":"upper"})", R"({"k":"v","a":[[[{"k":1}]]]})"};
  for (const std::string& text : texts) {
    // Each key is tried on each text, so most pairs check that an absent member is reported as
    // absent. k and K are different keys.
    for (const char* key : {"k", "j", "u", "f", "g", "h", "o", "a", "K", "missing"}) {
      EXPECT_EQ(builtin::json_member_text(text, key), from_document(text, key)) << text << " / " << key;
    }
  }
}

}  // namespace
}  // namespace quor::derive
