/*
 * Checks Datalog evaluation on small fake graphs: the order in which body literals are placed,
 * then joins, negation, recursion and the limits that stop a query. The graph tests hand query
 * text, and a rule program where one is needed, to run_query and compare rendered rows such as
 * "X=2 Y=3", or a single "error: ..." row when evaluation fails. EvalTest fills a common code
 * graph before each test, while tests that depend on exact row counts or edge shapes build a local
 * store. The remaining tests call literal reordering, limit checks, the row sink and the row
 * operations directly, without a graph.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "datalog/utils.h"
#include "fixture_graph.h"

namespace quor::datalog {
namespace {

using testing::build_code_fixture;
using testing::FakeGraphStore;
using testing::run_query;
using Expected = std::vector<std::string>;
using ::testing::ElementsAre;
using ::testing::SizeIs;

// A parse failure is recorded as a non-fatal test failure and yields an empty list, so the caller
// carries on instead of reading the value of a failed result.
std::vector<Literal> literals(std::string_view text) {
  auto q = parser::parse_query(text);
  EXPECT_TRUE(q.ok()) << text;
  return q.ok() ? q.value() : std::vector<Literal>{};
}

// Renders the chosen order as predicate names, with a negated literal marked by \+, so a test can
// compare one string. A failed reorder comes back with the prefix "error: " and cannot be mistaken
// for an order.
std::string order_of(std::string_view text) {
  auto ordered = utils::reorder_literals(literals(text));
  if (!ordered.ok()) return "error: " + ordered.error();
  std::string out;
  for (const Literal& l : ordered.value()) {
    if (!out.empty()) out += ", ";
    // The parentheses are needed because + binds tighter than ?:. Without them the predicate would
    // belong to the else branch, and a negated literal would be written as a bare \+ without its
    // name.
    out += (l.is_negative() ? "\\+" : "") + l.atom.predicate;
  }
  return out;
}

// A literal has to wait until the variables it needs are bound by literals placed before it. In
// the first case gt needs N and attr needs X, so node goes first and binds X, attr then binds N,
// and gt comes last. Literals that are ready keep their written order, as in edge before node, and
// constants or wildcards leave nothing to wait for, as in gt(1, 2).
TEST(LiteralOrdering, PlacementOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"gt(N, 3), attr(X, lines, N), node(X, T)", "node, attr, gt"},
      {"q(X), \\+ p(X)", "q, \\+p"},
      {"\\+ p(X), q(X)", "q, \\+p"},
      {"gt(1, 2)", "gt"},
      {"attr(_, name, V)", "attr"},
      {"parent_function", "parent_function"},
      {"edge(X, Y, T), node(X, K)", "edge, node"},
      {"attr(X, name, X), node(X, _)", "node, attr"},
      {"path(X, Y), node(Y, _)", "node, path"},
      {"shared_import_count(A, B, C), node(A, _), node(B, _)", "node, node, shared_import_count"},
      {"resolved_import(F, T), node(T, _)", "node, resolved_import"},
      {"attr_edge(A, B, T, K, V), edge(A, B, T), attr(A, name, K)", "edge, attr, attr_edge"},
  };
  for (const auto& [query, order] : cases) EXPECT_EQ(order_of(query), order) << query;
  // An empty body is a valid order of zero literals and must not be taken for a circular
  // dependency.
  auto empty = utils::reorder_literals({});
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty.value().empty());
}

TEST(LiteralOrdering, UnplaceableLiteralsGiveTheCircularDependencyText) {
  EXPECT_EQ(order_of("gt(X, 1)"),
            "error: datalog reorder: circular dependency, cannot place: "
            "[\"Positive(Atom { predicate: \\\"gt\\\", args: [Var(\\\"X\\\"), Lit(Int(1))] })\"]");
  // Each of these lacks an input that nothing else in the query supplies. A wildcard as the start
  // of path does not count as bound, and attr(X, name, X) cannot use the X it would produce as the
  // X it needs.
  for (const char* q : {"\\+ p(X)", "gt(X, Y)", "path(_, Y)", "same_dir_module", "attr(X, name, X)"}) {
    EXPECT_THAT(order_of(q), ::testing::StartsWith("error: datalog reorder: circular dependency")) << q;
  }
  // The message lists just the literals left over: q(X) can be placed and is missing from the
  // text, while gt and lt wait for Y and Z, which q does not bind.
  EXPECT_EQ(order_of("q(X), gt(Y, 1), lt(Z, 2)"),
            "error: datalog reorder: circular dependency, cannot place: "
            "[\"Positive(Atom { predicate: \\\"gt\\\", args: [Var(\\\"Y\\\"), Lit(Int(1))] })\", "
            "\"Positive(Atom { predicate: \\\"lt\\\", args: [Var(\\\"Z\\\"), Lit(Int(2))] })\"]");
}

// GoogleTest creates a new fixture object for each test, so a test may change store_ without
// affecting the others.
class EvalTest : public ::testing::Test {
 protected:
  void SetUp() override { build_code_fixture(store_); }
  FakeGraphStore store_;
};

// The functions in the fixture are nodes 2, 3 and 16. Nodes 2 and 3 both call 3, so the join gives
// two rows and the negation leaves 16. Within a row the variables appear in alphabetical order,
// and the rows are compared in text order, which puts N=helper before N=main.
TEST_F(EvalTest, JoinsAndNegation) {
  EXPECT_EQ(run_query(store_, R"(node(X, "FUNCTION"), edge(X, Y, "CALLS"))"), (Expected{"X=2 Y=3", "X=3 Y=3"}));
  EXPECT_EQ(run_query(store_, R"(node(X, "FUNCTION"), \+ edge(X, _, "CALLS"))"), Expected{"X=16"});
  EXPECT_EQ(run_query(store_, R"(edge(X, Y, "CALLS"), node(Y, T), attr(X, name, N))"),
            (Expected{"N=helper T=FUNCTION X=3 Y=3", "N=main T=FUNCTION X=2 Y=3"}));
  EXPECT_EQ(run_query(store_, R"(node(X, "CLASS"), \+ edge(X, _, "CALLS"))"), Expected{"X=4"});
  EXPECT_EQ(run_query(store_, "nothing(X)"), Expected{});
}

// Swapping the literals may change how a query is evaluated but must not change its rows, so both
// orders are compared with each other as well as with fixed values.
TEST_F(EvalTest, StreamedAndGeneralPathsAgree) {
  const Expected expected = run_query(store_, R"(node(X, "FUNCTION"), attr(X, name, N))");
  EXPECT_THAT(expected, SizeIs(3));
  EXPECT_EQ(run_query(store_, R"(attr(X, name, N), node(X, "FUNCTION"))"), expected);
  EXPECT_EQ(run_query(store_, "node(X, T), attr(X, name, N)").size(), 17u);
  EXPECT_EQ(run_query(store_, "node(X, _), attr(X, name, N)"), run_query(store_, "attr(X, name, N), node(X, _)"));
  EXPECT_EQ(run_query(store_, R"(attr(X, file, "src/b.rs"), node(X, T))"),
            (Expected{"T=CLASS X=4", "T=IMPORT_BINDING X=12", "T=METHOD X=5", "T=MODULE X=8"}));
  EXPECT_EQ(run_query(store_, R"(attr(X, "info.kind", fn), node(X, T))"), Expected{"T=FUNCTION X=2"});
  // One variable in both positions requires the id and the type of a node to be the same value,
  // which no node here satisfies.
  EXPECT_EQ(run_query(store_, "node(X, X), node(X, _)"), Expected{});
}

// A constant in a rule head filters a goal that has a constant in that position and binds a goal
// that has a variable there.
TEST_F(EvalTest, ConstantsInRuleHeadsFilterAndBind) {
  const char* facts = "color(red). color(blue).";
  EXPECT_EQ(run_query(store_, "color(X)", facts), (Expected{"X=blue", "X=red"}));
  EXPECT_EQ(run_query(store_, "color(green)", facts), Expected{});
  // A goal without variables that holds gives one row, while the failing goal above gives none.
  // The row count is what tells true from false.
  EXPECT_EQ(run_query(store_, "color(red)", facts), Expected{""});
  EXPECT_EQ(run_query(store_, "color(X), node(X, T)", facts), Expected{});
  const char* numbers = "size(2, 12). size(3, 5).";
  EXPECT_EQ(run_query(store_, "size(3, S)", numbers), Expected{"S=5"});
  // The number 2 from the fact binds X and then matches the node with id 2, so values from facts
  // can be joined with graph ids. In the color case above, red and blue match no node and the join
  // is empty.
  EXPECT_EQ(run_query(store_, "size(X, 12), node(X, T)", numbers), Expected{"T=FUNCTION X=2"});
}

// A variable used twice, in a goal or in a rule head, accepts only equal values.
TEST_F(EvalTest, RepeatedGoalVariablesMustAgree) {
  const char* facts = "pair(a, a). pair(a, b). pair(c, c).";
  EXPECT_EQ(run_query(store_, "pair(A, A)", facts), (Expected{"A=a", "A=c"}));
  EXPECT_EQ(run_query(store_, "pair(A, B)", facts), (Expected{"A=a B=a", "A=a B=b", "A=c B=c"}));
  const std::string program = std::string(facts) + " same(A, A) :- pair(A, _).";
  // Rows are not deduplicated. pair(A, _) matches both pair(a, a) and pair(a, b), so the row for a
  // appears twice and the row for c once.
  EXPECT_EQ(run_query(store_, "same(X, Y)", program), (Expected{"X=a Y=a", "X=a Y=a", "X=c Y=c"}));
  EXPECT_EQ(run_query(store_, "same(a, b)", program), Expected{});
  EXPECT_EQ(run_query(store_, "same(c, Y)", program), Expected{"Y=c"});
}

// Constants in a goal are passed into the rule body, and the quoted "2" and the bare 2 must select
// the same node. The last query does the same with an X that an earlier literal has bound.
TEST_F(EvalTest, GoalConstantsAndLiteralsBindHeadVariables) {
  const char* rule = R"(calls(A, B) :- edge(A, B, "CALLS").)";
  EXPECT_EQ(run_query(store_, R"(calls("2", B))", rule), Expected{"B=3"});
  EXPECT_EQ(run_query(store_, "calls(2, B)", rule), Expected{"B=3"});
  EXPECT_EQ(run_query(store_, "calls(A, B)", rule), (Expected{"A=2 B=3", "A=3 B=3"}));
  EXPECT_EQ(run_query(store_, R"(node(X, "FUNCTION"), calls(X, B))", rule), (Expected{"B=3 X=2", "B=3 X=3"}));
}

// The chain 1 to 5 has no cycle, so each recursive call moves one node forward and the recursion
// ends. The pairs number 4 + 3 + 2 + 1 = 10, four of them end at 5, and node 5 is the one that
// reaches nothing.
TEST_F(EvalTest, RecursiveReachability) {
  FakeGraphStore chain;
  for (uint64_t i = 1; i <= 5; ++i) chain.add_node(i, "FUNCTION");
  for (uint64_t i = 1; i < 5; ++i) chain.add_edge(i, i + 1, "CALLS");
  const char* program = R"(reach(X, Y) :- edge(X, Y, "CALLS").
                           reach(X, Y) :- edge(X, Z, "CALLS"), reach(Z, Y).)";
  EXPECT_EQ(run_query(chain, "reach(2, Y)", program), (Expected{"Y=3", "Y=4", "Y=5"}));
  EXPECT_EQ(run_query(chain, "reach(X, 5)", program).size(), 4u);
  EXPECT_EQ(run_query(chain, "reach(X, Y)", program).size(), 10u);
  EXPECT_EQ(run_query(chain, R"(node(X, "FUNCTION"), \+ reach(X, _))", program), Expected{"X=5"});
}

// The body asks for reach(2, Z) before any edge has been followed, which is the same kind of goal
// again. Nothing shrinks from call to call, so the depth limit has to end the query with an error.
TEST_F(EvalTest, LeftRecursionHitsTheDepthLimit) {
  const char* program = R"(reach(X, Y) :- reach(X, Z), edge(Z, Y, "CALLS").)";
  EXPECT_EQ(run_query(store_, "reach(2, Y)", program),
            Expected{"error: Query exceeded maximum recursion depth (64)"});
}

// A predicate that leaves Y unbound although it names it, so that Y counts as
// bound for the batched joins while the rows hold no value for it.
constexpr const char* kMaybe = "maybe(X, Y) :- node(X, _).";

// SMALL puts 16 rows into the join and LARGE puts 24, which lie on either side of the row count
// above which the explain tests see a hash join. Both sizes have to give the same answers.
TEST_F(EvalTest, BatchedJoinsGiveTheRowByRowResult) {
  FakeGraphStore g;
  for (uint64_t i = 1; i <= 40; ++i) g.add_node(i, i <= 16 ? "SMALL" : "LARGE");
  // The edges run from each odd node to the next even one, 20 in all, and none crosses from SMALL
  // to LARGE. In either type one half has an outgoing edge and the other half an incoming one,
  // hence n / 2 below.
  for (uint64_t i = 1; i <= 40; i += 2) g.add_edge(i, i + 1, "CALLS");
  for (const char* type : {"SMALL", "LARGE"}) {
    SCOPED_TRACE(type);
    const std::string node = fmt::format(R"(node(X, "{}"))", type);
    const Expected joined = run_query(g, node + R"(, edge(X, Y, "CALLS"))");
    const Expected incoming = run_query(g, node + R"(, incoming(X, Y, "CALLS"))");
    const Expected negated = run_query(g, node + R"(, \+ edge(X, _, "CALLS"))");
    const Expected negated_in = run_query(g, node + R"(, \+ incoming(X, _, "CALLS"))");
    const size_t n = std::string(type) == "SMALL" ? 16 : 24;
    EXPECT_EQ(joined.size(), n / 2);
    EXPECT_EQ(incoming.size(), n / 2);
    EXPECT_EQ(negated.size(), n / 2);
    EXPECT_EQ(negated_in.size(), n / 2);
    // The second edge literal finds X and Y already bound, so it merely confirms the rows and must
    // not multiply them.
    EXPECT_EQ(run_query(g, node + R"(, edge(X, Y, "CALLS"), edge(X, Y, "CALLS"))"), joined);
  }
  // Whether a row joins never depends on the number of rows: a row without a
  // value for the key is answered by the literal itself.
  for (const char* type : {"SMALL", "LARGE"}) {
    const std::string maybe = fmt::format(R"(node(X, "{}"), maybe(X, Y))", type);
    const size_t n = std::string(type) == "SMALL" ? 16 : 24;
    // Y has no value in these rows, so the edge literal matches all 20 edges for every row: 16 *
    // 20 = 320 and 24 * 20 = 480.
    EXPECT_EQ(run_query(g, maybe + R"(, edge(Y, Z, "CALLS"))", kMaybe).size(), n * 20) << type;
    // With Y unset the negated literal asks whether there is any CALLS edge at all. There is, so
    // every row is dropped.
    EXPECT_EQ(run_query(g, maybe + R"(, \+ edge(Y, _, "CALLS"))", kMaybe).size(), 0u) << type;
  }
}

// The graph is a ring of 20 nodes with one extra loop at 7. A batched join that finds edges by X
// must still compare the other end: edge(X, X) and the two-way query match only the loop, and the
// constant 8 matches only 7 -> 8.
TEST_F(EvalTest, BatchedJoinChecksBoundPartners) {
  FakeGraphStore g;
  for (uint64_t i = 1; i <= 20; ++i) g.add_node(i, "N");
  for (uint64_t i = 1; i <= 20; ++i) g.add_edge(i, i == 20 ? 1 : i + 1, "NEXT");
  g.add_edge(7, 7, "NEXT");
  EXPECT_EQ(run_query(g, R"(node(X, "N"), edge(X, X, "NEXT"))"), Expected{"X=7"});
  EXPECT_EQ(run_query(g, R"(node(X, "N"), edge(X, "8", "NEXT"))"), Expected{"X=7"});
  EXPECT_EQ(run_query(g, R"(node(X, "N"), edge(X, 8, "NEXT"))"), Expected{"X=7"});
  EXPECT_EQ(run_query(g, R"(node(X, "N"), edge(Y, X, "NEXT"), edge(X, Y, "NEXT"))"), Expected{"X=7 Y=7"});
}

QueryLimits limits_with(uint64_t max_results) {
  QueryLimits l;
  l.max_results = max_results;
  return l;
}

TEST_F(EvalTest, ResultLimitIsCheckedWhileRowsAreProduced) {
  EXPECT_EQ(run_query(store_, "node(X, _)", "", limits_with(3)),
            Expected{"error: Query exceeded intermediate result limit (3)"});
  EXPECT_EQ(run_query(store_, "node(X, _), edge(X, Y)", "", limits_with(17)),
            Expected{"error: Query exceeded intermediate result limit (17)"});
  // The limit is inclusive: 12 edges pass with a limit of 12, and an error needs one row more.
  EXPECT_EQ(run_query(store_, "edge(X, Y)", "", limits_with(12)).size(), 12u);
  EXPECT_EQ(run_query(store_, "all(X)", "all(X) :- node(X, _).", limits_with(5)),
            Expected{"error: Query exceeded intermediate result limit (5)"});
}

// Six rows come back under a limit of 1, so the limit does not apply to the final rows of a
// streamed query. A lone node literal, as in the test above, is held to it.
TEST_F(EvalTest, StreamedQueryResultIsNotLimited) {
  FakeGraphStore g;
  for (uint64_t i = 1; i <= 6; ++i) g.add_node(i, fmt::format("T{}", i), "n");
  EXPECT_EQ(run_query(g, "node(X, T), attr(X, name, N)", "", limits_with(1)).size(), 6u);
}

TEST_F(EvalTest, TypeSelectionIsJoinedBatchByBatch) {
  // 5000 candidates arrive in batches of at most 4096 rows, each joined with
  // the rest of the query before the next: a limit of 4096 intermediate rows
  // holds for the batched form, while the same literals over the full row
  // list exceed it.
  FakeGraphStore g;
  for (uint64_t i = 1; i <= 5000; ++i) g.add_node(i, "FUNCTION", "f");
  // With batches of at most 4096, the 5000 rows can be split into 4096 and 904. Neither part
  // passes the limit, although the final result is larger than it.
  EXPECT_EQ(run_query(g, R"(node(X, "FUNCTION"), attr(X, name, N))", "", limits_with(4096)).size(), 5000u);
  EXPECT_EQ(run_query(g, R"(node(X, _), attr(X, name, N))", "", limits_with(4096)),
            Expected{"error: Query exceeded intermediate result limit (4096)"});
}

TEST_F(EvalTest, DeadlineAndCancellation) {
  QueryLimits expired;
  expired.deadline = QueryLimits::Clock::now() - std::chrono::seconds(1);
  // A limit of zero rows would fail as well, so the expected text shows that the deadline is
  // reported first.
  expired.max_results = 0;
  EXPECT_EQ(run_query(store_, R"(node(X, "FUNCTION"))", "", expired),
            Expected{"error: Query execution timeout (deadline exceeded)"});
  auto flag = std::make_shared<std::atomic<bool>>(true);
  QueryLimits cancelled;
  cancelled.cancel = flag;
  EXPECT_EQ(run_query(store_, R"(node(X, "FUNCTION"), attr(X, name, N))", "", cancelled),
            Expected{"error: Query cancelled by client"});
  // The limits hold a shared pointer to the flag, so clearing it here takes effect in the next
  // query without building new limits.
  flag->store(false);
  EXPECT_THAT(run_query(store_, R"(node(X, "FUNCTION"), attr(X, name, N))", "", cancelled), SizeIs(3));
}

// When several limits are broken at once, the first in this order is reported: deadline, row
// count, depth, cancellation. Values equal to the limits pass, as depth 2 and 10 rows do here.
TEST(LimitChecks, OrderAndTexts) {
  QueryLimits l;
  l.max_results = 10;
  l.max_depth = 2;
  EXPECT_EQ(check_limits(l, 2, 10), std::nullopt);
  EXPECT_EQ(check_limits(l, 3, 11), "Query exceeded intermediate result limit (10)");
  EXPECT_EQ(check_limits(l, 3, 0), "Query exceeded maximum recursion depth (2)");
  l.cancel = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(check_limits(l, 3, 0), "Query exceeded maximum recursion depth (2)");
  EXPECT_EQ(check_limits(l, 0, 0), "Query cancelled by client");
  l.deadline = QueryLimits::Clock::now();
  EXPECT_EQ(check_limits(l, 3, 11), "Query execution timeout (deadline exceeded)");
}

// The sink counts rows even if they are empty, so the third add breaks a limit of 2.
TEST(LimitChecks, RowSinkStopsAtTheLimitAndOnTheDeadline) {
  QueryLimits small;
  small.max_results = 2;
  RowSink sink(small);
  EXPECT_TRUE(sink.add({}).ok());
  EXPECT_TRUE(sink.add({}).ok());
  auto third = sink.add({});
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error(), "Query exceeded intermediate result limit (2)");

  QueryLimits expired;
  expired.deadline = QueryLimits::Clock::now() - std::chrono::seconds(1);
  RowSink late(expired);
  EvalStatus status;
  size_t added = 0;
  while (status.ok() && added < 10000) {
    status = late.add({});
    ++added;
  }
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Query execution timeout (deadline exceeded)");
  // The sink need not look at the clock for every row, but it has to notice a passed deadline by
  // the 256th add. The bound of 10000 in the loop merely ends the test if it does not.
  EXPECT_LE(added, 256u);

  QueryLimits cancelled;
  cancelled.cancel = std::make_shared<std::atomic<bool>>(true);
  RowSink stopped(cancelled);
  // The status still holds the deadline error, and without this reset the loop below would not run
  // at all.
  status = {};
  // tick adds no row, so cancellation is noticed even by work that produces nothing. It may take
  // several calls, hence the loop.
  for (int i = 0; i < 1000 && status.ok(); ++i) status = stopped.tick();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error(), "Query cancelled by client");
}

TEST(QueryLimitsRecord, HandlerDefaults) {
  const auto now = QueryLimits::Clock::now();
  QueryLimits l = QueryLimits::for_request(nullptr, now);
  EXPECT_EQ(l.max_results, 100000u);
  EXPECT_EQ(l.max_depth, 64u);
  EXPECT_EQ(l.deadline, now + std::chrono::seconds(30));
  // Adding the largest duration to the current time would overflow, so the deadline is expected to
  // stop at the latest time point.
  QueryLimits far = QueryLimits::for_request(nullptr, now, std::chrono::seconds::max());
  EXPECT_EQ(far.deadline, QueryLimits::Clock::time_point::max());
}

// Substitution replaces the variables that the row binds, here X, and leaves Y and the wildcard as
// they are. Merging unites two rows and gives no row if they disagree on a shared variable.
TEST(RowOperations, SubstituteAndMerge) {
  const Atom atom{"edge", {Term::var("X"), Term::var("Y"), Term::constant("CALLS"), Term::wildcard()}};
  const Bindings row{{"X", Value::id(42)}, {"Z", Value::str("z")}};
  EXPECT_EQ(debug_text(Evaluator::substitute(atom, row)),
            "Atom { predicate: \"edge\", args: [Const(\"42\"), Var(\"Y\"), Const(\"CALLS\"), Wildcard] }");
  EXPECT_EQ(Evaluator::merge_rows(row, {{"Y", Value::id(1)}}),
            (Bindings{{"X", Value::id(42)}, {"Y", Value::id(1)}, {"Z", Value::str("z")}}));
  // The id 42 and the string "42" look alike as text but are different values, so the merge fails.
  EXPECT_EQ(Evaluator::merge_rows(row, {{"X", Value::str("42")}}), std::nullopt);
  // 0.0 and -0.0 are equal under the floating-point ==, yet they count as different values here,
  // so merging needs a stricter comparison than that operator.
  EXPECT_EQ(Evaluator::merge_rows({{"F", Value::flt(0.0)}}, {{"F", Value::flt(-0.0)}}), std::nullopt);
}

}  // namespace
}  // namespace quor::datalog
