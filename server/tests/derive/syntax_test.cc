// Program texts: error codes and display forms, the parser extension
// (pragmas, annotations, lattice heads, refusals, clause cutting), rule
// hashes, the materialize annotation checks and pack references.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "derive/errors.h"
#include "derive/materialize_spec.h"
#include "derive/packs.h"
#include "derive/parser_ext.h"
#include "derive/rule_hash.h"

namespace quor::derive {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// Parses text that is expected to be valid. A failure is recorded without stopping the test, and
// an empty program is returned, so a caller that indexes the rules should first assert their
// count, as the longer tests below do.
DeriveProgram parse_ok(std::string_view text) {
  auto p = parser_ext::parse_program(text);
  EXPECT_TRUE(p.ok()) << text << ": " << (p.ok() ? "" : p.error().display());
  // The program is moved out of the result. On failure the value must not be read, hence the
  // default-constructed program.
  return p.ok() ? std::move(p).value() : DeriveProgram{};
}

// Each section has its own way of showing where an error arose: parse errors give a position, plan
// errors the rule in parentheses, exec errors the stratum, and stratify errors the cycle joined by
// " -> ". A cycle of one predicate shows that name once, "(cycle: p)", not "p -> p".
TEST(DeriveErrorTest, DisplayAndReplyForms) {
  struct Case {
    DeriveError error;
    std::string display;
  };
  const Case cases[] = {
      {DeriveError::parse(ParseCode::Parse001, "rule clause missing terminating '.'", 120),
       "parse: E-PARSE-001 at 120: rule clause missing terminating '.'"},
      {DeriveError::parse(ParseCode::Pragma002, "m", 0), "parse: E-PRAGMA-002 at 0: m"},
      {DeriveError::parse(ParseCode::Annot002, "m", 3), "parse: E-ANNOT-002 at 3: m"},
      {DeriveError::parse(ParseCode::Agg001, "m", 3), "parse: E-AGG-001 at 3: m"},
      {DeriveError::stratify("m", {"p"}), "stratify: E-STRAT-001 (cycle: p): m"},
      {DeriveError::stratify("m", {"p", "q"}), "stratify: E-STRAT-001 (cycle: p -> q): m"},
      {DeriveError::plan(PlanCode::Plan001, "r", "m"), "plan: E-PLAN-001 (r): m"},
      {DeriveError::plan(PlanCode::Plan002, "r", "m"), "plan: E-PLAN-002 (r): m"},
      {DeriveError::plan(PlanCode::Plan003, "r", "m"), "plan: E-PLAN-003 (r): m"},
      {DeriveError::exec(ExecCode::Exec001, "m", 7), "exec: E-EXEC-001 (stratum 7): m"},
      {DeriveError::exec(ExecCode::Exec002, "m", 0), "exec: E-EXEC-002 (stratum 0): m"},
      {DeriveError::materialize("E-MAT-003", "m"), "materialize: E-MAT-003: m"},
      {DeriveError::binding("E-BIND-002", "p", "m"), "binding: E-BIND-002: m"},
      {DeriveError::store("m"), "store: E-STORE-001: m"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.display(), c.display);
  // The reply form sets the prefix and the bracketed code before the whole display form, so the
  // code appears twice in the text.
  const auto cancelled =
      DeriveError::exec(ExecCode::Exec003, "query cancelled by client (disconnect or explicit cancel)", 0);
  EXPECT_EQ(cancelled.reply_text(kQueryErrorPrefix),
            "derive engine error [E-EXEC-003]: exec: E-EXEC-003 (stratum 0): query cancelled by client "
            "(disconnect or explicit cancel)");
  // The display form of a binding error leaves out the predicate, so the accessor is the way to
  // learn which one failed.
  EXPECT_EQ(DeriveError::binding("E-BIND-002", "p", "m").predicate(), "p");
}

// A full stop ends a clause unless it is part of a number, a quoted string or a comment. Empty
// text and text holding just a comment are valid programs without rules.
TEST(ParserExtTest, ClausesAreCutAtTheirFullStop) {
  EXPECT_TRUE(parse_ok("").rules.empty());
  EXPECT_TRUE(parse_ok("  % only a comment").rules.empty());
  // The first dot stands between two digits and is a decimal point. Cutting there would leave
  // "p(1" and "5)." instead of one clause.
  EXPECT_EQ(parse_ok("p(1.5).").rules.size(), 1u);
  EXPECT_EQ(parse_ok("p(1). q(2).").rules.size(), 2u);
  // Of the four dots here, the one in "a.b" and the one in the comment must be passed over, which
  // leaves two clauses.
  EXPECT_EQ(parse_ok("p(\"a.b\"). % x.y\nq(X) :- p(X).").rules.size(), 2u);
  const auto p = parse_ok("p(1.5).");
  // The number must also come through the cutting whole: its printed value still has the fraction.
  EXPECT_EQ(datalog::fmt_to_string(p.rules[0].rule.head.args[0].value), "1.5");
}

TEST(ParserExtTest, QuotedTextHidesClauseMarks) {
  // A brace, a body mark or a lattice arrow inside a string is text.
  const auto fact = parse_ok("p(\"a{b\"). q(\"x :- y\"). r(X) :- q(X, \"=>\").");
  // Three clauses with one trap each: "{" could pass for an aggregate, ":-" for the start of a
  // body, and "=>" for a lattice head. The second must therefore remain a fact with an empty body.
  ASSERT_EQ(fact.rules.size(), 3u);
  EXPECT_TRUE(fact.rules[1].rule.body.empty());
  EXPECT_EQ(fact.rules[2].rule.body.size(), 1u);
  EXPECT_FALSE(fact.rules[2].lattice_var.has_value());
  // The marks are still found right after a string.
  EXPECT_EQ(parse_ok("best(K => V) :- q(K, V, \"=>\").").rules[0].lattice_var, "V");
  // No blank is needed around the body mark, even when the head ends in a quoted argument.
  EXPECT_EQ(parse_ok("p(\"a\"):-q(1).").rules[0].rule.body.size(), 1u);
}

// One faulty text with the exact error expected for it. The position is a byte offset into the
// whole text, and the message is compared in full, so rewording a message in the parser means
// changing it here too.
struct ErrorCase {
  const char* text;
  const char* code;
  uint64_t position;
  std::string message;
};

TEST(ParserExtTest, ErrorsCarryCodePositionAndMessage) {
  // Some rows pin down how text is split. "v(1).2" ends a clause at the dot, since no digit
  // precedes it, and leaves "2" unterminated at 5. "engine => 2" is split at ">", which makes the
  // key "engine =", while "engine == 2" is split at the first "=", which makes the value "= 2". A
  // number too large to hold gets the same message as one that is malformed.
  const ErrorCase cases[] = {
      {"p(X) :- q(X)", "E-PARSE-001", 0, "rule clause missing terminating '.'"},
      {"a(1).\np(X) :- q(X) % done", "E-PARSE-001", 6, "rule clause missing terminating '.'"},
      {"v(1).2", "E-PARSE-001", 5, "rule clause missing terminating '.'"},
      {"p(X) :- .", "E-PARSE-001", 8, "expected identifier"},
      {"p(X) :- agg{X}.", "E-AGG-001", 0, "aggregates (Var = agg { ... }) are not supported in Gate A"},
      {"p(1). #requires(engine >= 2)", "E-PRAGMA-001", 6, "#requires pragma must precede annotations and rules"},
      {"@tag(x) #requires(engine >= 2)", "E-PRAGMA-001", 8, "#requires pragma must precede annotations and rules"},
      {"#require(engine)", "E-PRAGMA-001", 0, "only '#requires' pragma is supported"},
      {"#requires engine", "E-PRAGMA-001", 10, "expected '(' after #requires"},
      {"#requires % c", "E-PRAGMA-001", 13, "expected '(' after #requires"},
      {"#requires(engine >= 2", "E-PRAGMA-001", 10, "unterminated #requires"},
      {"#requires(engine)", "E-PRAGMA-001", 10, "expected a comparison operator (>=, <=, >, <, =) in #requires"},
      {"#requires( >= 2)", "E-PRAGMA-001", 10, "missing key in #requires"},
      {"#requires(engine >= 3)", "E-PRAGMA-002", 10,
       "#requires(engine >= 3) cannot be satisfied: this engine is version 2"},
      {"#requires(engine => 2)", "E-PRAGMA-001", 10, "unknown #requires capability 'engine ='"},
      {"#requires(engine == 2)", "E-PRAGMA-001", 10, "expected an integer value in #requires, found '= 2'"},
      {"#requires(version >= 1)", "E-PRAGMA-001", 10, "unknown #requires capability 'version'"},
      {"#requires(engine >= -1)", "E-PRAGMA-001", 10, "expected an integer value in #requires, found '-1'"},
      {"#requires(engine >= 99999999999999999999)", "E-PRAGMA-001", 10,
       "expected an integer value in #requires, found '99999999999999999999'"},
      {"@(x) p.", "E-ANNOT-001", 0, "expected annotation name after '@'"},
      {"@tag x", "E-ANNOT-001", 5, "expected '(' after @tag"},
      {"@tag(x", "E-ANNOT-001", 5, "unterminated @tag(...)"},
      {"@tag(\")\"", "E-ANNOT-001", 5, "unterminated @tag(...)"},
      {"@bogus(x) p.", "E-ANNOT-001", 0, "unknown annotation '@bogus'"},
      {"p(1). @tag(x)", "E-ANNOT-001", 13,
       "annotations are not attached to any rule (trailing annotations at end of file)"},
      {"@tag_from(k) p.", "E-ANNOT-001", 10, "expected 'key = value' in annotation, found 'k'"},
      {"@lattice(= v) p.", "E-ANNOT-001", 9, "empty annotation key"},
      {"@materialize(meta(a) p.", "E-ANNOT-001", 13, "unterminated @materialize(...)"},
      {"@materialize(meta(a)x) p.", "E-ANNOT-001", 13, "unterminated meta(...) group in @materialize"},
      {"@materialize(meta(a), meta(b)) p.", "E-ANNOT-001", 13, "@materialize allows at most one meta(...) group"},
      {"@materialize(meta()) p.", "E-ANNOT-001", 13, "meta() group requires at least one field name"},
      {"@materialize(meta(a,)) p.", "E-ANNOT-001", 13, "meta(...) field name '' is not a plain identifier"},
      {"@materialize(meta(1a)) p.", "E-ANNOT-001", 13, "meta(...) field name '1a' is not a plain identifier"},
      {"@materialize(meta(a-b)) p.", "E-ANNOT-001", 13, "meta(...) field name 'a-b' is not a plain identifier"},
      {"@materialize_node(meta(_x)) p.", "E-ANNOT-001", 18,
       "meta(...) field name '_x' is reserved: '_'-prefixed keys belong to the provenance stamp "
       "(_source/_generation)"},
      {"@materialize(meta(a, a)) p.", "E-ANNOT-001", 13, "duplicate meta(...) field name 'a'"},
      {"best(K) => V :- q.", "E-ANNOT-002", 8, "lattice head '=>' must be inside the head atom's parentheses"},
      {"best(K => v) :- q.", "E-ANNOT-002", 9, "expected a single variable after '=>', found 'v'"},
      {"best(K => ) :- q.", "E-ANNOT-002", 9, "expected a single variable after '=>', found ''"},
      {"p(X) :- q(X => Y).", "E-ANNOT-002", 5, "'=>' may only appear in a rule head"},
  };
  for (const ErrorCase& c : cases) {
    auto p = parser_ext::parse_program(c.text);
    // Stops at the first text that parses, because the error read below exists on failure alone.
    ASSERT_FALSE(p.ok()) << c.text;
    EXPECT_EQ(p.error().section(), DeriveError::Section::Parse) << c.text;
    EXPECT_STREQ(p.error().code(), c.code) << c.text;
    EXPECT_EQ(p.error().position(), c.position) << c.text;
    EXPECT_EQ(p.error().message(), c.message) << c.text;
  }
}

TEST(ParserExtTest, ParseErrorPositionsCountBytesOfTheWholeText) {
  // A clause after a two-byte character: the Datalog parser's offset is
  // added to the clause's start.
  auto p = parser_ext::parse_program("p(\"\xc3\xa9\"). q(X) :- .");
  // The second clause starts at byte 9 and its stray full stop lies 8 bytes further on, which
  // gives 17. Counting characters instead of bytes would give 16.
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().position(), 17u);
  EXPECT_EQ(p.error().message(), "expected identifier");
}

TEST(ParserExtTest, PragmasAnnotationsAndLatticeHeads) {
  const auto program = parse_ok(
      "#requires(engine >= 2)\n#requires(engine < 3)\n"
      "@tag( hot path )\n"
      "@materialize(edge_type = \"CALLS\", mode = additive, meta(resolvedVia, receiverType))\n"
      "calls(A, B, V, R) :- edge(A, B, \"X\"), attr(A, \"name\", V), attr(B, \"name\", R).\n"
      "@tag_from(k = \"a,b\", , j = (1, 2),)\n"
      "@materialize_node(meta( a , b ), node_type = N)\n"
      "best(K => V) :- q(K, V).\n"
      "plain(1).");
  ASSERT_EQ(program.pragmas.size(), 2u);
  EXPECT_EQ(program.pragmas[0].op, RequiresOp::Ge);
  EXPECT_EQ(program.pragmas[1].op, RequiresOp::Lt);
  EXPECT_EQ(program.pragmas[1].value, 3u);
  ASSERT_EQ(program.rules.size(), 3u);

  const DeriveRule& calls = program.rules[0];
  ASSERT_EQ(calls.annotations.size(), 2u);
  EXPECT_EQ(calls.annotations[0].kind, Annotation::Kind::Tag);
  // Blanks at the ends of a tag are trimmed, while the one between its words stays.
  EXPECT_EQ(calls.annotations[0].tag, "hot path");
  EXPECT_EQ(calls.annotations[1].kind, Annotation::Kind::Materialize);
  // Quotes around a value are removed, so "CALLS" in quotes and a bare additive are stored alike.
  // The meta(...) group goes to its own list and does not appear among the pairs.
  EXPECT_THAT(calls.annotations[1].materialize.pairs, ElementsAre(Pair("edge_type", "CALLS"), Pair("mode", "additive")));
  EXPECT_THAT(calls.annotations[1].materialize.meta, ElementsAre("resolvedVia", "receiverType"));

  const DeriveRule& best = program.rules[1];
  ASSERT_EQ(best.annotations.size(), 2u);
  // Commas inside quotes or parentheses do not separate pairs, and the empty pieces left by the
  // doubled and the trailing comma are dropped. A parenthesized value keeps its parentheses.
  EXPECT_THAT(best.annotations[0].pairs, ElementsAre(Pair("k", "a,b"), Pair("j", "(1, 2)")));
  // The meta group may come before the pairs, and its field names are trimmed.
  EXPECT_THAT(best.annotations[1].materialize.meta, ElementsAre("a", "b"));
  EXPECT_THAT(best.annotations[1].materialize.pairs, ElementsAre(Pair("node_type", "N")));
  EXPECT_EQ(best.lattice_var, std::optional<std::string>("V"));
  // The variable after "=>" is taken out of the head and kept in lattice_var, so best(K => V) has
  // K as its single argument.
  EXPECT_EQ(best.rule.head.args.size(), 1u);
  EXPECT_EQ(best.rule.body.size(), 1u);

  // Annotations do not carry over: those before best end with that rule, and the fact after it has
  // none.
  EXPECT_TRUE(program.rules[2].annotations.empty());
  EXPECT_FALSE(program.rules[2].lattice_var.has_value());
}

TEST(ParserExtTest, SplitAndArgumentHelpers) {
  // Pieces keep their blanks and quotes, so trimming is left to the caller.
  EXPECT_THAT(parser_ext::split_top_level("a, \"b,c\", f(d, e)"), ElementsAre("a", " \"b,c\"", " f(d, e)"));
  EXPECT_THAT(parser_ext::split_top_level("x"), ElementsAre("x"));
  // Surplus closing parentheses must not push the nesting depth below zero. Otherwise the comma
  // after "a))" would count as nested and the text would stay in one piece.
  EXPECT_THAT(parser_ext::split_top_level("a)),b"), ElementsAre("a))", "b"));
  // The word meta opens a group when a parenthesis follows it. As a plain key, or as the beginning
  // of a longer key such as metadata, it forms an ordinary pair.
  auto args = parser_ext::parse_materialize_args("metadata = x, meta = y", 0);
  ASSERT_TRUE(args.ok());
  EXPECT_THAT(args->pairs, ElementsAre(Pair("metadata", "x"), Pair("meta", "y")));
  EXPECT_TRUE(args->meta.empty());
  // Blank arguments are an empty list, not an error.
  auto empty = parser_ext::parse_annotation_args("   ", 4);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

// Returns a copy of the first rule, without its annotations. If the text failed to parse, at(0)
// throws, which ends the test instead of hashing a rule that does not exist.
datalog::Rule rule_of(std::string_view text) { return parse_ok(text).rules.at(0).rule; }

TEST(RuleHashTest, CanonicalEncoding) {
  const std::string base = rule_source_hash(rule_of("p(X) :- q(X, Y)."));
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Variables count by their place and not by their name: X, Y and A, B follow the same pattern. A
  // renaming therefore keeps the hash, and so does a tag, which lies outside the rule itself.
  EXPECT_EQ(base, rule_source_hash(rule_of("p(A) :- q(A, B).")));
  EXPECT_EQ(base, rule_source_hash(rule_of("@tag(t) p(X) :- q(X, Y).")));
  // Each variant differs from the base in one respect that must change the hash: a wildcard for a
  // named variable, swapped arguments, negation, and a constant y for the variable Y.
  for (const char* other : {"p(X) :- q(X, _).", "p(X) :- q(Y, X).", "p(X) :- \\+ q(X, Y).", "p(X) :- q(X, y)."}) {
    EXPECT_NE(rule_source_hash(rule_of(other)), base) << other;
  }
  // The order of body atoms is part of the hash, even where both orders state the same condition.
  EXPECT_NE(rule_source_hash(rule_of("p(X) :- q(X, Y), r(Y).")), rule_source_hash(rule_of("p(X) :- r(Y), q(X, Y).")));
  // A constant 5 and the number 5 differ; the numbers 1 and 1.0 share a text.
  EXPECT_NE(rule_source_hash(rule_of("p(\"5\").")), rule_source_hash(rule_of("p(5).")));
  EXPECT_EQ(rule_source_hash(rule_of("p(1).")), rule_source_hash(rule_of("p(1.0).")));
}

TEST(MaterializeSpecTest, EdgeAndNodeChecks) {
  // The first rule carries two @materialize annotations, and the second has a bad mode. The edge
  // check takes the first one and raises no error for the other.
  const auto program = parse_ok(
      "@materialize(edge_type = \"CALLS\", meta(k))\n@materialize(edge_type = \"OTHER\", mode = bogus)\n"
      "c(A, B, K) :- e(A, B, K).\n"
      "@materialize_node(node_type = \"N\", mode = \"additive\")\nn(S, N, F) :- e(S, N, F).\n"
      "plain(X) :- e(X, X, X).");
  auto edges = check_materialize_edge(program.rules);
  ASSERT_TRUE(edges.ok()) << edges.error().display();
  ASSERT_EQ(edges->size(), 1u);
  // With no mode given, the spec is exclusive, so the last field is false. The hash in it is that
  // of the rule alone, as rule_source_hash gives it.
  EXPECT_EQ((*edges)[0], (MaterializeSpec{"c", "CALLS", rule_source_hash(program.rules[0].rule), {"k"}, false}));
  // Each check passes over rules without its own annotation, so c and plain add nothing here.
  auto nodes = check_materialize_node(program.rules);
  ASSERT_TRUE(nodes.ok());
  ASSERT_EQ(nodes->size(), 1u);
  EXPECT_EQ((*nodes)[0].type, "N");
  EXPECT_TRUE((*nodes)[0].additive);

  struct Case {
    const char* text;
    // Selects the check to run: true for the edge check, false for the node check.
    bool edge_check;
    const char* code;
    std::string message;
  };
  // The required key has a different code for edges, E-MAT-001, than for nodes, E-MAT-008, while a
  // bad mode gives E-MAT-006 for both. Modes are case-sensitive, so "Additive" is refused. A rule
  // with both annotations is refused even though each is complete in itself.
  const Case cases[] = {
      {"@materialize(mode = additive) p(X) :- q(X).", true, "E-MAT-001",
       "@materialize on predicate 'p' is missing the required edge_type= key"},
      {"@materialize(edge_type = E, mode = Additive) p(X) :- q(X).", true, "E-MAT-006",
       "@materialize on predicate 'p' has unknown mode 'Additive' (expected \"additive\" or \"exclusive\")"},
      {"@materialize_node(mode = x, node_type = N) p(X) :- q(X).", false, "E-MAT-006",
       "@materialize_node on predicate 'p' has unknown mode 'x' (expected \"additive\" or \"exclusive\")"},
      {"@materialize_node(name = N) p(X) :- q(X).", false, "E-MAT-008",
       "@materialize_node on predicate 'p' is missing the required node_type= key"},
      {"@materialize(edge_type = E) @materialize_node(node_type = N) p(X) :- q(X).", false, "E-MAT-011",
       "rule 'p' carries both @materialize and @materialize_node: one head cannot be both an edge projection (id "
       "endpoints in columns 0/1) and a node projection (semantic-id string in column 0)"},
  };
  for (const Case& c : cases) {
    const auto rules = parse_ok(c.text).rules;
    auto result = c.edge_check ? check_materialize_edge(rules) : check_materialize_node(rules);
    ASSERT_FALSE(result.ok()) << c.text;
    EXPECT_STREQ(result.error().code(), c.code) << c.text;
    EXPECT_EQ(result.error().message(), c.message) << c.text;
  }
}

TEST(PackTest, ReferencesResolveOrPassThrough) {
  // Text that is not a reference comes back unchanged, including its outer blanks.
  EXPECT_EQ(stdlib_pack_text(" p(1). ").value(), " p(1). ");
  EXPECT_EQ(stdlib_pack_text("@stdlibx").value(), "@stdlibx");
  for (const StdlibPack& pack : stdlib_packs()) {
    // Around a reference, by contrast, blanks and line breaks are ignored, and this must hold for
    // every pack in the table.
    EXPECT_EQ(stdlib_pack_text(std::string("\n @stdlib/") + std::string(pack.name) + " \n").value(), pack.text);
  }
  // Everything after the slash is taken as the name, including the inner blank, and is quoted back
  // as written in the error.
  auto unknown = stdlib_pack_text("@stdlib/Depends x");
  ASSERT_FALSE(unknown.ok());
  EXPECT_THAT(unknown.error(), ::testing::StartsWith("derive engine pack resolution error [E-MAT-007]: unknown stdlib "
                                                     "pack \"@stdlib/Depends x\"; known packs: "));
  // A reference with nothing after the slash is an unknown pack. It does not fall back to a
  // default pack.
  auto empty_name = stdlib_pack_text("@stdlib/");
  ASSERT_FALSE(empty_name.ok());
  EXPECT_THAT(empty_name.error(), ::testing::HasSubstr("unknown stdlib pack \"@stdlib/\""));
}

}  // namespace
}  // namespace quor::derive
