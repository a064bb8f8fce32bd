/*
 * Checks the evaluator that explains a query: besides the rows it returns counters, numbered
 * steps, warnings and a profile, and the tests pin these down for known graphs. explain_query and
 * explain_atom parse the text, load the rules into a new evaluator and run it; ok unwraps the
 * result and binding_texts turns its rows into sorted lines. ExplainTest uses the common code
 * graph, and ExplainJoinTest a larger one with enough rows for hash joins. Further tests compare
 * the rows with those of run_query and exercise the guarantee functions, which apply the same
 * evaluation to a violation rule.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "datalog/eval_explain.h"
#include "datalog/guarantee.h"
#include "fixture_graph.h"

namespace quor::datalog {
namespace {

using testing::build_code_fixture;
using testing::FakeGraphStore;
using testing::render_rows;
using testing::run_query;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A new evaluator for each call makes the counters and step numbers start afresh. The query and
// the program must both parse, because their values are taken without a check.
EvalResult<ExplainResult> explain_query(const graph::GraphStore& store, std::string_view query,
                                        std::string_view program = {}, QueryLimits limits = {}) {
  ExplainEvaluator evaluator(store, std::move(limits));
  auto rules = parser::parse_program(program);
  for (Rule& r : rules.value()) evaluator.add_rule(std::move(r));
  return evaluator.query(parser::parse_query(query).value());
}

// Evaluates a single goal instead of a list of literals. The goal gets a step of its own, which
// follows the steps of the rule body that answered it.
EvalResult<ExplainResult> explain_atom(const graph::GraphStore& store, std::string_view atom,
                                       std::string_view program = {}, QueryLimits limits = {}) {
  ExplainEvaluator evaluator(store, std::move(limits));
  auto rules = parser::parse_program(program);
  for (Rule& r : rules.value()) evaluator.add_rule(std::move(r));
  parser::Parser p(atom);
  return evaluator.eval_atom(parser::parse_atom(p).value());
}

// Writes each row as "K=V" pairs separated by spaces and sorts the lines, so tests do not depend
// on the order in which rows were found and can compare them with the output of run_query.
std::vector<std::string> binding_texts(const ExplainResult& r) {
  std::vector<std::string> out;
  for (const auto& row : r.bindings) {
    std::string line;
    for (const auto& [k, v] : row) line += (line.empty() ? "" : " ") + k + "=" + v;
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Records a failed evaluation together with its error text and goes on with an empty result.
// error() is read only on failure and value() only on success.
ExplainResult ok(EvalResult<ExplainResult> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : ExplainResult{};
}

class ExplainTest : public ::testing::Test {
 protected:
  void SetUp() override { build_code_fixture(store_); }
  FakeGraphStore store_;
};

// With neither id nor type bound, the scan looks up each type in turn: A, B and C take three calls
// and visit 3 + 3 + 4 = 10 nodes.
TEST(ExplainCounters, FullNodeScan) {
  FakeGraphStore g;
  for (uint64_t i = 1; i <= 10; ++i) g.add_node(i, i <= 3 ? "A" : i <= 6 ? "B" : "C");
  ExplainResult r = ok(explain_query(g, "node(X, T)"));
  EXPECT_EQ(r.bindings.size(), 10u);
  EXPECT_THAT(r.warnings, ElementsAre("Full node scan: consider binding type"));
  EXPECT_EQ(r.stats.find_by_type_calls, 3u);
  EXPECT_EQ(r.stats.nodes_visited, 10u);
  EXPECT_EQ(r.stats.get_node_calls, 0u);
  EXPECT_EQ(r.stats.total_results, 10u);
  EXPECT_THAT(r.stats.intermediate_counts, ElementsAre(10u));
  ASSERT_EQ(r.explain_steps.size(), 1u);
  EXPECT_EQ(r.explain_steps[0].step, 1u);
  EXPECT_EQ(r.explain_steps[0].operation, "eval_atom");
  EXPECT_EQ(r.explain_steps[0].predicate, "node");
  EXPECT_THAT(r.explain_steps[0].args, ElementsAre("Var(\"X\")", "Var(\"T\")"));
  EXPECT_EQ(r.explain_steps[0].result_count, 10u);
  EXPECT_EQ(r.explain_steps[0].details, std::nullopt);
  EXPECT_EQ(r.profile.rule_eval_time_us, 0u);
  EXPECT_EQ(r.profile.projection_time_us, 0u);
  // Times differ from run to run, so only the presence of an entry for the predicate is checked.
  EXPECT_EQ(r.profile.predicate_times.count("node"), 1u);

  // A bound type needs one lookup, visits just the 3 nodes of that type and gives no warning.
  ExplainResult typed = ok(explain_query(g, R"(node(X, "A"))"));
  EXPECT_THAT(typed.warnings, IsEmpty());
  EXPECT_EQ(typed.stats.find_by_type_calls, 1u);
  EXPECT_EQ(typed.stats.nodes_visited, 3u);
}

TEST_F(ExplainTest, NodeAndAttrById) {
  ExplainResult bad = ok(explain_query(store_, "node(abc, T)"));
  EXPECT_THAT(bad.bindings, IsEmpty());
  // An id that is not a number still counts as a lookup for node, though no node is visited. For
  // attr, below, the same id is not counted as a lookup.
  EXPECT_EQ(bad.stats.get_node_calls, 1u);
  EXPECT_EQ(bad.stats.nodes_visited, 0u);
  EXPECT_EQ(ok(explain_query(store_, "attr(abc, name, V)")).stats.get_node_calls, 0u);
  ExplainResult module = ok(explain_query(store_, "node(8, T)"));
  EXPECT_THAT(binding_texts(module), ElementsAre("T=MODULE"));
  EXPECT_EQ(module.stats.get_node_calls, 1u);
  EXPECT_EQ(module.stats.nodes_visited, 1u);
}

// A scan of all edges is counted and warned about when neither the end nor the type is known.
// Naming the type avoids both and reads 2 edges instead of 12, and a known source reads just its
// own 5.
TEST_F(ExplainTest, EdgeScans) {
  ExplainResult all = ok(explain_query(store_, "edge(X, Y)"));
  EXPECT_THAT(all.warnings, ElementsAre("Full edge scan: consider binding source node"));
  EXPECT_EQ(all.stats.all_edges_calls, 1u);
  EXPECT_EQ(all.stats.edges_traversed, 12u);
  ExplainResult calls = ok(explain_query(store_, R"(edge(X, Y, "CALLS"))"));
  EXPECT_THAT(calls.warnings, IsEmpty());
  EXPECT_EQ(calls.stats.all_edges_calls, 0u);
  EXPECT_EQ(calls.stats.edges_traversed, 2u);
  ExplainResult in = ok(explain_query(store_, "incoming(X, Y)"));
  EXPECT_THAT(in.warnings, ElementsAre("Full edge scan: consider binding destination node"));
  EXPECT_EQ(in.stats.all_edges_calls, 1u);
  ExplainResult from = ok(explain_query(store_, "edge(2, Y)"));
  EXPECT_EQ(from.stats.outgoing_edge_calls, 1u);
  EXPECT_EQ(from.stats.edges_traversed, 5u);
  EXPECT_THAT(from.warnings, IsEmpty());
}

// The three literals share no variable, so the rows multiply to 3 * 12 * 12 = 432. However many
// rows lead to a scan, its warning is listed once.
TEST_F(ExplainTest, WarningsAreSortedAndListedOnce) {
  ExplainResult r = ok(explain_query(store_, R"(node(X, "FUNCTION"), incoming(Y, Z), edge(Q, W))"));
  EXPECT_EQ(r.bindings.size(), 3u * 12u * 12u);
  EXPECT_THAT(r.warnings, ElementsAre("Full edge scan: consider binding destination node",
                                      "Full edge scan: consider binding source node"));
}

TEST_F(ExplainTest, PathParentFunctionAndImports) {
  // Node 5 leads nowhere, and this shows in the counters too: no search and no visited node are
  // recorded. For node 1 one search is counted, and the visited nodes equal the rows found.
  ExplainResult none = ok(explain_query(store_, "path(5, Y)"));
  EXPECT_THAT(none.bindings, IsEmpty());
  EXPECT_EQ(none.stats.bfs_calls, 0u);
  EXPECT_EQ(none.stats.nodes_visited, 0u);
  ExplainResult reach = ok(explain_query(store_, "path(1, Y)"));
  EXPECT_EQ(reach.stats.bfs_calls, 1u);
  EXPECT_EQ(reach.stats.nodes_visited, reach.bindings.size());

  // Node 6 gets its function through one incoming edge and two node lookups, with no search. Node
  // 5, below, takes one search and finds no function.
  ExplainResult param = ok(explain_query(store_, "parent_function(6, F)"));
  EXPECT_THAT(binding_texts(param), ElementsAre("F=2"));
  EXPECT_EQ(param.stats.get_node_calls, 2u);
  EXPECT_EQ(param.stats.nodes_visited, 2u);
  EXPECT_EQ(param.stats.incoming_edge_calls, 1u);
  EXPECT_EQ(param.stats.bfs_calls, 0u);
  ExplainResult method = ok(explain_query(store_, "parent_function(5, F)"));
  EXPECT_THAT(method.bindings, IsEmpty());
  EXPECT_EQ(method.stats.bfs_calls, 1u);

  ExplainResult shared = ok(explain_query(store_, R"(shared_import_count("src/a.rs", "src/b.rs", C))"));
  EXPECT_EQ(shared.stats.find_by_type_calls, 2u);
  EXPECT_EQ(shared.stats.get_node_calls, 3u);
}

// The list mixes filters that hold with some that do not, such as lt("2", "1"). Comparing the
// whole record shows that every counter apart from the result counts keeps its default value,
// whichever way the filter goes.
TEST_F(ExplainTest, FiltersCountNothing) {
  for (const char* q : {R"(neq(a, b))", R"(gt("2", "1"))", R"(lt("2", "1"))", R"(gte(2, 2))", R"(lte(1, 2))",
                        R"(starts_with(ab, a))", R"(not_starts_with(ab, a))", R"(string_contains(ab, b))"}) {
    ExplainResult r = ok(explain_query(store_, q));
    ExplainStats expected;
    expected.total_results = r.bindings.size();
    expected.intermediate_counts = {r.bindings.size()};
    EXPECT_EQ(r.stats, expected) << q;
    EXPECT_THAT(r.warnings, IsEmpty());
  }
}

// An unknown predicate is no error: it gives no rows but still records one step with a count of
// zero, and no rule evaluation.
TEST_F(ExplainTest, PredicateWithoutRules) {
  ExplainResult r = ok(explain_atom(store_, "nothing(X)"));
  EXPECT_THAT(r.bindings, IsEmpty());
  ASSERT_EQ(r.explain_steps.size(), 1u);
  EXPECT_EQ(r.explain_steps[0].operation, "eval_atom");
  EXPECT_EQ(r.explain_steps[0].result_count, 0u);
  EXPECT_EQ(r.stats.rule_evaluations, 0u);
  EXPECT_THAT(r.stats.intermediate_counts, ElementsAre(0u));
}

// A failed evaluation returns only its error, and no partial rows or counters. The texts are those
// of the plain evaluator, without the "error: " prefix that run_query puts in front.
TEST_F(ExplainTest, FailedEvaluationsReturnTheirError) {
  auto atom = explain_atom(store_, "p(X)", "p(X) :- p(X).");
  ASSERT_FALSE(atom.ok());
  EXPECT_EQ(atom.error(), "Query exceeded maximum recursion depth (64)");
  auto query = explain_query(store_, "p(X)", "p(X) :- p(X).");
  ASSERT_FALSE(query.ok());
  EXPECT_EQ(query.error(), "Query exceeded maximum recursion depth (64)");

  QueryLimits expired;
  expired.deadline = QueryLimits::Clock::now() - std::chrono::seconds(1);
  auto timed_out = explain_atom(store_, "q(X)", R"(q(X) :- node(X, "FUNCTION").)", expired);
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), "Query execution timeout (deadline exceeded)");

  QueryLimits small;
  small.max_results = 5;
  // The node literal alone yields more than 5 rows, so the limit applies here even though the
  // plain evaluator can stream a query of this form past it.
  auto limited = explain_query(store_, "node(X, T), attr(X, name, N)", "", small);
  ASSERT_FALSE(limited.ok());
  EXPECT_EQ(limited.error(), "Query exceeded intermediate result limit (5)");

  auto unordered = explain_query(store_, "gt(X, 1)");
  ASSERT_FALSE(unordered.ok());
  EXPECT_THAT(unordered.error(), ::testing::StartsWith("datalog reorder: circular dependency"));
}

// A step is recorded when its evaluation finishes, so the body literals node and attr come before
// the goal q that called them.
TEST_F(ExplainTest, StepsAreNumberedInOrderOfCompletion) {
  ExplainResult r = ok(explain_atom(store_, "q(X)", R"(q(X) :- node(X, "CLASS"), attr(X, name, N).)"));
  EXPECT_THAT(binding_texts(r), ElementsAre("X=4"));
  ASSERT_EQ(r.explain_steps.size(), 3u);
  EXPECT_EQ(r.explain_steps[0].predicate, "node");
  EXPECT_EQ(r.explain_steps[1].predicate, "attr");
  // The step shows the arguments after substitution: X was bound to 4 by the node step and appears
  // as a constant, while N is still a variable.
  EXPECT_THAT(r.explain_steps[1].args, ElementsAre("Const(\"4\")", "Const(\"name\")", "Var(\"N\")"));
  EXPECT_EQ(r.explain_steps[2].predicate, "q");
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(r.explain_steps[i].step, i + 1);
  EXPECT_EQ(r.stats.rule_evaluations, 1u);
  EXPECT_THAT(r.stats.intermediate_counts, ElementsAre(1u, 1u, 1u));

  // No node has the type NONE, so evaluation ends after the first literal and edge gets no step.
  ExplainResult empty = ok(explain_query(store_, R"(node(X, "NONE"), edge(X, Y))"));
  EXPECT_EQ(empty.explain_steps.size(), 1u);
  EXPECT_EQ(empty.stats.total_results, 0u);
}

// A quoted number, a bare word and a bare number in the goal all reach the rule body as a text
// constant. A word that is not an id is no error there and simply finds nothing.
TEST_F(ExplainTest, GoalConstantsReachRuleBodies) {
  const char* rule = "p(N) :- node(N, _).";
  ExplainResult quoted = ok(explain_atom(store_, R"(p("2"))", rule));
  EXPECT_EQ(quoted.explain_steps[0].args[0], "Const(\"2\")");
  EXPECT_EQ(quoted.bindings.size(), 1u);
  ExplainResult text = ok(explain_atom(store_, "p(abc)", rule));
  EXPECT_EQ(text.explain_steps[0].args[0], "Const(\"abc\")");
  EXPECT_THAT(text.bindings, IsEmpty());
  ExplainResult number = ok(explain_atom(store_, "p(2)", rule));
  EXPECT_EQ(number.explain_steps[0].args[0], "Const(\"2\")");
  EXPECT_EQ(number.bindings.size(), 1u);
}

// A rule cannot replace or extend a builtin predicate. The goal gives only the class node 4, and
// the rule over edges is not evaluated.
TEST_F(ExplainTest, BuiltinHeadIsAnsweredByTheBuiltin) {
  ExplainResult r = ok(explain_atom(store_, R"(node(X, "CLASS"))", "node(X, Y) :- edge(X, Y)."));
  EXPECT_THAT(binding_texts(r), ElementsAre("X=4"));
  EXPECT_EQ(r.stats.rule_evaluations, 0u);
}

// Provides 16 SMALL and 24 LARGE nodes, so a join can be tried at exactly sixteen rows and above.
// The 20 edges run from each odd node to the next even one, which gives 12 of the LARGE nodes an
// outgoing edge and the other 12 an incoming one.
class ExplainJoinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (uint64_t i = 1; i <= 40; ++i) g_.add_node(i, i <= 16 ? "SMALL" : "LARGE");
    for (uint64_t i = 1; i <= 40; i += 2) g_.add_edge(i, i + 1, "CALLS");
  }
  FakeGraphStore g_;
};

// With more than sixteen rows and X as the source, the join reads the edges of the type once and
// records a single step for all 24 rows. At sixteen rows it still runs row by row.
TEST_F(ExplainJoinTest, HashJoinAboveSixteenRows) {
  ExplainResult large = ok(explain_query(g_, R"(node(X, "LARGE"), edge(X, Y, "CALLS"))"));
  ASSERT_EQ(large.explain_steps.size(), 2u);
  EXPECT_EQ(large.explain_steps[1].operation, "hash_join");
  EXPECT_EQ(large.explain_steps[1].details, "key_var=X, bindings_in=24");
  EXPECT_EQ(large.explain_steps[1].result_count, 12u);
  EXPECT_EQ(large.stats.hash_joins, 1u);
  EXPECT_EQ(large.stats.edges_by_type_calls, 1u);
  ExplainResult small = ok(explain_query(g_, R"(node(X, "SMALL"), edge(X, Y, "CALLS"))"));
  // One step for node and one edge step for each of the 16 rows.
  EXPECT_EQ(small.explain_steps.size(), 17u);
  EXPECT_EQ(small.stats.hash_joins, 0u);
  // Here the bound variable is the destination of the edge. No hash join is used for that even
  // with 24 rows, which leaves 1 + 24 = 25 steps.
  ExplainResult by_destination = ok(explain_query(g_, R"(node(Y, "LARGE"), edge(X, Y, "CALLS"))"));
  EXPECT_EQ(by_destination.explain_steps.size(), 25u);

  // Inside a rule body the same join is used, but its details name only the key and leave out the
  // number of incoming rows.
  ExplainResult in_rule = ok(explain_atom(g_, "r(X, Y)", R"(r(X, Y) :- node(X, "LARGE"), edge(X, Y, "CALLS").)"));
  EXPECT_EQ(in_rule.explain_steps[1].details, "key_var=X");
}

// The negated join keeps the rows whose key has no edge: the 12 even LARGE nodes for edge and the
// 12 odd ones for incoming. X is the first argument in both literals, so key_pos is 0 each time.
TEST_F(ExplainJoinTest, HashAntiJoin) {
  ExplainResult r = ok(explain_query(g_, R"(node(X, "LARGE"), \+ edge(X, _, "CALLS"))"));
  ASSERT_EQ(r.explain_steps.size(), 2u);
  EXPECT_EQ(r.explain_steps[1].operation, "hash_join_negation");
  EXPECT_EQ(r.explain_steps[1].details, "key_var=X, key_pos=0");
  EXPECT_EQ(r.bindings.size(), 12u);
  ExplainResult rev = ok(explain_query(g_, R"(node(X, "LARGE"), \+ incoming(X, _, "CALLS"))"));
  EXPECT_EQ(rev.explain_steps[1].details, "key_var=X, key_pos=0");
  EXPECT_EQ(rev.bindings.size(), 12u);
}

// Explaining a query must not change its answer. The list covers joins, negation, constants at
// either end of an edge, and constants of an unusual kind, such as the number 3 as an edge type.
TEST_F(ExplainTest, RowsEqualThePlainEvaluation) {
  const char* queries[] = {
      R"(node(X, "FUNCTION"), edge(X, Y, "CALLS"))",
      R"(node(X, "FUNCTION"), \+ edge(X, _, "CALLS"))",
      "path(X, 3)",
      "edge(X, 3, T)",
      "incoming(3, X, T)",
      R"(edge(X, "abc", T))",
      R"(edge(2, Y, 3))",
      "node(X, T), attr(X, name, N)",
      R"(attr(X, lines, N), gt(N, 6))",
      R"(resolved_import(F, 8))",
      R"(same_dir_module("src/a.rs", M))",
  };
  for (const char* q : queries) {
    auto explained = explain_query(store_, q);
    std::vector<std::string> plain = run_query(store_, q);
    // If the explained query fails, the plain one has to fail with the same text. The continue is
    // needed because a failed result has no rows to read.
    if (!explained.ok()) {
      EXPECT_EQ(plain, std::vector<std::string>{"error: " + explained.error()}) << q;
      continue;
    }
    std::vector<std::string> texts = binding_texts(explained.value());
    EXPECT_EQ(texts, plain) << q;
  }
}

// The rows of a guarantee check are the violations. Here that is node 16, the only function in the
// fixture without a CALLS edge, and the explained form has to report the same one.
TEST_F(ExplainTest, GuaranteeChecks) {
  const char* guarantee = R"(violation(X) :- node(X, "FUNCTION"), \+ edge(X, _, "CALLS").)";
  QueryLimits limits;
  auto rows = check_guarantee(store_, guarantee, limits);
  ASSERT_TRUE(rows.ok());
  EXPECT_THAT(render_rows(rows.value()), ElementsAre("X=16"));
  ExplainResult explained = ok(explain_guarantee(store_, guarantee, limits));
  EXPECT_THAT(binding_texts(explained), ElementsAre("X=16"));

  auto none = check_guarantee(store_, "", limits);
  ASSERT_TRUE(none.ok());
  EXPECT_THAT(none.value(), IsEmpty());

  auto bad = check_guarantee(store_, "violation(X) :- node(X", limits);
  ASSERT_FALSE(bad.ok());
  // The position is a zero-based offset into the rule text. The text has 22 characters, so 22 is
  // its end, where the closing parenthesis was expected.
  EXPECT_EQ(bad.error(), "Datalog parse error: Parse error at 22: expected ')'");

  QueryLimits expired;
  expired.deadline = QueryLimits::Clock::now() - std::chrono::seconds(1);
  // The limits passed in apply to both the plain and the explained form, and both report the same
  // error text.
  auto late = check_guarantee(store_, guarantee, expired);
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error(), "Query execution timeout (deadline exceeded)");
  auto late_explained = explain_guarantee(store_, guarantee, expired);
  ASSERT_FALSE(late_explained.ok());
  EXPECT_EQ(late_explained.error(), "Query execution timeout (deadline exceeded)");

  QueryLimits cancelled;
  cancelled.cancel = std::make_shared<std::atomic<bool>>(true);
  auto stopped = explain_guarantee(store_, guarantee, cancelled);
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error(), "Query cancelled by client");

  FakeGraphStore broken;
  build_code_fixture(broken);
  // A read failure in the store has to come back as an error. Returned as zero rows, it would look
  // as if there were no violations.
  broken.fail_operation("find_by_type");
  auto failed = check_guarantee(broken, guarantee, limits);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error(), ::testing::HasSubstr("injected read failure"));
}

}  // namespace
}  // namespace quor::datalog
