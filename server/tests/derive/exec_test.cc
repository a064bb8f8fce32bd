// Evaluation over an in-memory view: evaluate_source end to end, fixpoints,
// limits, the scan, index-join and parallel strategies agreeing with the
// generic one, negation, the explain helpers, tuple sets and the fact cache.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include <tbb/task_arena.h>

#include "derive/exec.h"
#include "derive/parser_ext.h"
#include "test_view.h"
#include "no_limits.h"

namespace quor::derive {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TestView;

using testing::no_limits;

DeriveResult<EvalOutput> eval(const StoreView& view, std::string_view text,
                              datalog::QueryLimits limits = no_limits(), EvalOptions options = {}) {
  return exec::evaluate_source(view, text, PlanStats{{}, 1000, 1000}, std::move(limits), std::nullopt, options);
}

// A relation's tuples as texts "a,b".
std::vector<std::string> texts(const DerivedRelations& r, const std::string& name) {
  std::vector<std::string> out;
  auto it = r.find(name);
  if (it == r.end()) return out;
  for (const Tuple& t : it->second) {
    std::string line;
    for (size_t i = 0; i < t.size(); ++i) line += (i ? "," : "") + text_form(t[i]);
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> run_texts(const StoreView& view, std::string_view text, const std::string& name) {
  auto out = eval(view, text);
  EXPECT_TRUE(out.ok()) << text << ": " << (out.ok() ? "" : out.error().display());
  return out.ok() ? texts(out->relations, name) : std::vector<std::string>{};
}

TEST(EvaluateSourceTest, EmptyProgramsAndEveryStratumPredicate) {
  TestView v;
  for (const char* text : {"", "% nothing\n"}) {
    auto out = eval(v, text);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->relations.empty());
    EXPECT_TRUE(out->edge_specs.empty());
  }
  auto none = eval(v, "p(X) :- node(X, \"NONE\"). q(X) :- p(X).");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->relations.size(), 2u);
  EXPECT_THAT(none->relations.at("q"), IsEmpty());
}

TEST(EvaluateSourceTest, RecursionNegationAndSortedResults) {
  TestView v;
  v.node(1, "ROOT").node(2, "F").node(3, "F").node(4, "F").node(9, "F");
  v.edge(1, 2, "CALLS").edge(2, 3, "CALLS").edge(3, 2, "CALLS").edge(3, 4, "CALLS").edge(9, 4, "CALLS");
  const char* program =
      "reach(Y) :- node(R, \"ROOT\"), edge(R, Y, \"CALLS\").\n"
      "reach(Y) :- reach(X), edge(X, Y, \"CALLS\").\n"
      "unreached(X) :- node(X, \"F\"), \\+ reach(X).\n"
      "mixed(\"b\"). mixed(2). mixed(-1). mixed(1.5). mixed(\"a\"). mixed(7).";
  auto out = eval(v, program);
  ASSERT_TRUE(out.ok()) << out.error().display();
  EXPECT_THAT(texts(out->relations, "reach"), ElementsAre("2", "3", "4"));
  EXPECT_THAT(texts(out->relations, "unreached"), ElementsAre("9"));
  // Ids before texts before integers before floats.
  EXPECT_THAT(texts(out->relations, "mixed"), ElementsAre("a", "b", "-1", "2", "7", "1.5"));
}

// Hashed sets are asked for beside the lists, but a result that derived
// only the needed relations (partial) is never kept, so none are built
// for it; a whole result, needed_for asked or not, has them.
TEST(EvaluateSourceTest, HashedSetsOnlyForWholeResults) {
  TestView v;
  v.node(1, "F").node(2, "G");
  const char* program = "p(X) :- node(X, \"F\"). q(X) :- node(X, \"G\"). r(X) :- p(X).";
  const std::vector<std::string> none, all = {"p", "q", "r"}, only_r = {"r"};
  struct Case {
    const std::vector<std::string>* needed;
    bool partial;
  };
  for (const Case& c : {Case{&none, false}, Case{&all, false}, Case{&only_r, true}}) {
    EvalOptions options;
    options.needed_for = *c.needed;
    auto out = exec::evaluate_source(v, program, PlanStats{{}, 1000, 1000}, no_limits(), std::nullopt, options,
                                     /*keep_hashed=*/true);
    ASSERT_TRUE(out.ok()) << out.error().display();
    EXPECT_EQ(out->partial, c.partial) << c.needed->size();
    EXPECT_EQ(out->hashed.has_value(), !c.partial) << c.needed->size();
    EXPECT_THAT(texts(out->relations, "p"), ElementsAre("1"));
  }
}

TEST(EvaluateSourceTest, ErrorsOfEachStage) {
  TestView v;
  struct Case {
    const char* text;
    const char* code;
  };
  const Case cases[] = {
      {"p(X) :- q(X)", "E-PARSE-001"},
      {"p(X) :- q(X). p(X, Y) :- r(X, Y).", "E-BIND-002"},
      {"p(X) :- node(X, \"T\"), \\+ p(X).", "E-STRAT-001"},
      {"p(X, Y) :- edge(X, Y, T).", "E-PLAN-001"},
      {"@materialize(mode = additive) p(X, Y) :- edge(X, Y, \"T\").", "E-MAT-001"},
  };
  for (const Case& c : cases) {
    auto out = eval(v, c.text);
    ASSERT_FALSE(out.ok()) << c.text;
    EXPECT_STREQ(out.error().code(), c.code) << c.text;
  }
}

TEST(EvaluateSourceTest, EvaluationErrorsHideAnnotationErrors) {
  TestView v;
  v.node(1, "T");
  auto limits = no_limits();
  limits.deadline = datalog::QueryLimits::Clock::now();
  auto out = eval(v,
                  "@materialize(mode = additive) r(Y) :- node(Y, \"T\").\n"
                  "r(Y) :- r(X), edge(X, Y, \"E\").",
                  limits);
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().display(), "exec: E-EXEC-001 (stratum 0): wall-clock deadline exceeded");
}

TEST(FixpointTest, IterationCap) {
  // A chain of n links: the stratum of r runs n rounds after its first.
  auto chain = [](int n) {
    std::string text;
    for (int i = 1; i <= n; ++i) text += "link(" + std::to_string(i) + ", " + std::to_string(i + 1) + ").\n";
    return text + "r(Y) :- link(1, Y).\nr(Z) :- r(Y), link(Y, Z).\n";
  };
  TestView v;
  auto ok = eval(v, chain(10'000));
  ASSERT_TRUE(ok.ok()) << ok.error().display();
  EXPECT_EQ(ok->relations.at("r").size(), 10'000u);
  auto capped = eval(v, chain(10'001));
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.error().display(),
            "exec: E-EXEC-002 (stratum 1): stratum did not reach fixpoint within 10000 iterations (predicates "
            "[\"r\"])");
}

// No count of raw tuples stops an evaluation, interactive or not: a rule
// yielding more tuples than the request's result limit answers, and so does
// a closure whose base rule alone holds more (the textbook program with
// `path` as its head). What an evaluation holds is bounded by the memory
// guard instead.
TEST(FixpointTest, ResultLimitDoesNotCapDerivedFactsButTheMemoryGuardDoes) {
  TestView v;
  // The request limit (100,000 for requests) scaled down to 1,000.
  for (u128 i = 1; i <= 1'001; ++i) v.node(i, i == 1 ? "ONE" : "T");
  for (u128 i = 1; i < 60; ++i) v.edge(i, i + 1, "link");
  auto limits = [] {
    auto l = no_limits();
    l.max_results = 1'000;
    return l;
  };
  auto over = eval(v, "p(X) :- node(X, \"T\"). p(X) :- node(X, \"ONE\"). q(X) :- p(X). q(X) :- node(X, \"ONE\").",
                   limits());
  ASSERT_TRUE(over.ok()) << over.error().display();
  EXPECT_EQ(over->relations.at("q").size(), 1'001u);
  auto closure = eval(v,
                      "path(X, Y) :- edge(X, Y, \"link\").\n"
                      "path(X, Z) :- path(X, Y), edge(Y, Z, \"link\").",
                      limits());
  ASSERT_TRUE(closure.ok()) << closure.error().display();
  EXPECT_EQ(closure->relations.at("path").size(), 59u * 60u / 2u);  // 1,770 pairs along the chain
  for (const bool interactive : {true, false}) {
    EvalOptions options;
    options.interactive_caps = interactive;
    options.memory_limit_bytes = 16'384;
    auto guarded = eval(v, "q(X) :- node(X, \"T\").", limits(), options);
    ASSERT_FALSE(guarded.ok());
    EXPECT_EQ(guarded.error().display(),
              "exec: E-EXEC-001 (stratum 0): derived facts need more than the memory limit of 16384 bytes");
  }
}

// The memory guard bounds the evaluations running at once together: what
// another one holds leaves less for this one, and is given back when it ends.
TEST(FixpointTest, MemoryGuardCountsEveryRunningEvaluation) {
  TestView v;
  for (u128 i = 1; i <= 1'000; ++i) v.node(i, "T");
  EvalOptions materialize;
  materialize.interactive_caps = false;
  materialize.memory_limit_bytes = 1 << 20;
  const char* program = "q(X) :- node(X, \"T\").";
  ASSERT_TRUE(eval(v, program, no_limits(), materialize).ok());
  {
    const EvalContext other(v, no_limits(), materialize);
    EXPECT_TRUE(other.tally(materialize.memory_limit_bytes - 1024));
    auto squeezed = eval(v, program, no_limits(), materialize);
    ASSERT_FALSE(squeezed.ok());
    EXPECT_EQ(squeezed.error().display(),
              "exec: E-EXEC-001 (stratum 0): derived facts need more than the memory limit of 1048576 bytes");
  }
  EXPECT_TRUE(eval(v, program, no_limits(), materialize).ok());
}

TEST(FixpointTest, CancelAndDeadline) {
  TestView v;
  v.node(1, "T").edge(1, 2, "E");
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  auto limits = no_limits();
  limits.cancel = cancel;
  auto empty = eval(v, "", limits);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().display(),
            "exec: E-EXEC-003 (stratum 0): query cancelled by client (disconnect or explicit cancel)");
  auto later = eval(v, "p(X) :- node(X, \"T\"). q(X) :- p(X).", limits);
  ASSERT_FALSE(later.ok());
  EXPECT_STREQ(later.error().code(), "E-EXEC-003");
  // A passed deadline does not stop a non-recursive stratum; it stops a
  // recursive one at its first round.
  auto passed = no_limits();
  passed.deadline = datalog::QueryLimits::Clock::now();
  EXPECT_TRUE(eval(v, "p(X) :- node(X, \"T\").", passed).ok());
  auto stopped = eval(v, "p(X) :- node(X, \"T\"). p(Y) :- p(X), edge(X, Y, \"E\").", passed);
  ASSERT_FALSE(stopped.ok());
  EXPECT_STREQ(stopped.error().code(), "E-EXEC-001");
  // Materialization also reads it after every rule evaluation.
  EvalOptions materialize;
  materialize.interactive_caps = false;
  EXPECT_FALSE(eval(v, "p(X) :- node(X, \"T\").", passed, materialize).ok());
}

// ------------------------------------------------------------------ strategies

// n nodes of type F named by number, a chain of E edges with metadata, a few
// G nodes, and every third node exported.
TestView strategy_graph(u128 n) {
  TestView v;
  for (u128 i = 1; i <= n; ++i) {
    // Metadata of a number, a text, another member only, or none.
    const uint64_t k = static_cast<uint64_t>(i % 4);
    const std::string metadata = k == 0   ? "{\"k\":" + std::to_string(static_cast<uint64_t>(i % 3)) + "}"
                                 : k == 1 ? "{\"k\":\"x\"}"
                                 : k == 2 ? "{\"other\":1}"
                                          : "";
    v.node(i, i % 5 == 0 ? "G" : "F", "n" + std::to_string(static_cast<uint64_t>(i % 7)), "f.js", metadata,
           i % 3 == 0);
    if (i < n) v.edge(i, i + 1, "E", "{\"w\":" + std::to_string(static_cast<uint64_t>(i % 4)) + "}");
    if (i % 2 == 0) v.edge(i, i, "E");
  }
  return v;
}

// Runs the program with the default strategies and with the generic one
// only (no index joins, one thread), and checks that both agree.
DerivedRelations run_both_ways(const StoreView& view, std::string_view text) {
  auto program = exec::compile_program(text, PlanStats{{}, 1000, 1000});
  EXPECT_TRUE(program.ok()) << text << (program.ok() ? "" : program.error().display());
  if (!program.ok()) return {};
  EvalContext fast(view, no_limits());
  auto a = exec::run_program(fast, **program);
  EvalContext slow(view, no_limits());
  slow.index_join_threshold = UINT64_MAX;
  slow.early_row_tests = false;
  DeriveResult<DerivedRelations> b = DerivedRelations{};
  tbb::task_arena single(1);
  single.execute([&] { b = exec::run_program(slow, **program); });
  EXPECT_TRUE(a.ok() && b.ok());
  if (!a.ok() || !b.ok()) return {};
  EXPECT_EQ(*a, *b) << text;
  return std::move(a).value();
}

TEST(StrategyTest, ScansIndexJoinsAndParallelLoopsAgreeWithGenericEvaluation) {
  const char* program =
      "pairs(X, Y) :- node(X, \"F\"), edge(X, Y, \"E\").\n"
      "back(X, Y) :- node(Y, \"F\"), incoming(Y, X, \"E\").\n"
      "loops(X) :- node(X, \"F\"), edge(X, X, \"E\").\n"
      "hit(X, Y) :- pairs(X, Y), edge(X, Y, \"E\").\n"
      "typed(Y) :- pairs(X, Y), node(Y, \"G\").\n"
      "named(X, N) :- node(X, \"F\"), attr(X, \"name\", N).\n"
      "ids(X, I) :- node(X, \"G\"), attr(X, \"id\", I).\n"
      "byname(X) :- attr(X, \"name\", \"n3\").\n"
      "weight(X, Y, W) :- pairs(X, Y), edge_attr(X, Y, \"E\", \"w\", W).\n"
      "heavy(X, Y) :- pairs(X, Y), edge_attr(X, Y, \"E\", \"w\", 3).\n"
      "leaf(X) :- node(X, \"F\"), \\+ edge(X, _, \"E\").\n"
      "nog :- \\+ node(_, \"NONE\").\n"
      "gone :- \\+ node(_, \"F\").\n"
      "exp(X) :- node(X, \"F\"), attr(X, \"exported\", \"true\").\n"
      "two(X, Z) :- pairs(X, Y), pairs(Y, Z).\n"
      "not_two(X) :- node(X, \"F\"), \\+ two(X, _).\n"
      "lower(X, L) :- named(X, N), str_lower(N, L), neq(L, \"n0\").\n"
      "infile(X) :- node(X, \"F\"), attr(X, \"file\", \"f.js\").\n"
      "types(Y, T) :- pairs(X, Y), attr(Y, \"type\", T).\n"
      "self(X) :- node(X, \"G\"), attr(X, \"id\", X).\n"
      "nokey(X) :- node(X, \"F\"), attr(X, \"color\", _).\n"
      "byfile(X) :- attr(X, \"file\", \"f.js\").\n"
      "bytype(X) :- attr(X, \"type\", \"G\").\n"
      "member(X, V) :- node(X, \"F\"), node_attr(X, \"k\", V).\n"
      "member_one(X, Y) :- pairs(X, Y), node_attr(Y, \"k\", 1).\n"
      "member_any(X) :- node(X, \"G\"), node_attr(X, \"k\", _).\n"
      "member_of(V) :- node_attr(\"4\", \"k\", V).\n"
      "member_same(X, V) :- member(X, V), node_attr(X, \"k\", V).";
  for (const u128 n : {u128{63}, u128{64}, u128{1023}, u128{1024}, u128{1025}}) {
    SCOPED_TRACE(static_cast<uint64_t>(n));
    const TestView v = strategy_graph(n);
    const DerivedRelations r = run_both_ways(v, program);
    size_t f = 0, pairs = 0, backs = 0, loops = 0, leaves = 0;
    for (u128 i = 1; i <= n; ++i) {
      if (i % 5 == 0) continue;
      ++f;
      backs += (i > 1 ? 1 : 0) + (i % 2 == 0 ? 1 : 0);
      pairs += (i < n ? 1 : 0) + (i % 2 == 0 ? 1 : 0);
      loops += i % 2 == 0 ? 1 : 0;
      leaves += (i == n && i % 2 == 1) ? 1 : 0;
    }
    EXPECT_EQ(r.at("pairs").size(), pairs);
    EXPECT_EQ(r.at("back").size(), backs);
    EXPECT_EQ(r.at("loops").size(), loops);
    EXPECT_EQ(r.at("hit"), r.at("pairs"));
    EXPECT_EQ(r.at("named").size(), f);
    EXPECT_EQ(r.at("leaf").size(), leaves);
    EXPECT_EQ(r.at("nog").size(), 1u);
    EXPECT_EQ(r.at("gone").size(), 0u);
    EXPECT_FALSE(r.at("typed").empty());
    EXPECT_FALSE(r.at("weight").empty());
    EXPECT_FALSE(r.at("heavy").empty());
    EXPECT_FALSE(r.at("exp").empty());
    EXPECT_FALSE(r.at("byname").empty());
    EXPECT_FALSE(r.at("not_two").empty());
    EXPECT_EQ(r.at("infile").size(), f);
    EXPECT_EQ(r.at("byfile").size(), static_cast<size_t>(n));
    EXPECT_EQ(r.at("self").size(), static_cast<size_t>(n / 5));
    EXPECT_EQ(r.at("bytype"), r.at("self"));
    std::set<std::string> targets;
    for (const Tuple& t : r.at("pairs")) targets.insert(text_form(t[1]));
    EXPECT_EQ(r.at("types").size(), targets.size());
    EXPECT_TRUE(r.at("nokey").empty());
    size_t members = 0, ones = 0, g_members = 0;
    for (u128 i = 1; i <= n; ++i) {
      const bool member = i % 4 == 0 || i % 4 == 1;
      if (i % 5 != 0) members += member ? 1 : 0;
      if (i % 5 == 0) g_members += member ? 1 : 0;
      // Y = i is reached from i - 1 and from itself when even.
      if (i % 4 == 0 && i % 3 == 1) ones += (i > 1 && (i - 1) % 5 != 0 ? 1 : 0) + (i % 5 != 0 ? 1 : 0);
    }
    EXPECT_EQ(r.at("member").size(), members);
    EXPECT_EQ(r.at("member_one").size(), ones);
    EXPECT_EQ(r.at("member_any").size(), g_members);
    EXPECT_EQ(r.at("member_of"), (std::vector<Tuple>{Tuple{Value::str("1")}}));
    EXPECT_EQ(r.at("member_same"), r.at("member"));
  }
}

TEST(StrategyTest, TextTestsAppliedByTheRowLoopsKeepTheSameRows) {
  // Tests right after a binding literal, over ids, texts and numbers, some
  // passing and some failing, below and above the parallel threshold.
  const char* program =
      "js(X, F) :- node(X, \"F\"), attr(X, \"file\", F), ends_with(F, \".js\").\n"
      "named(X, N) :- node(X, \"F\"), attr(X, \"name\", N), neq(N, \"n3\"), starts_with(N, \"n\"), "
      "not_starts_with(N, \"n5\"), string_contains(N, \"1\").\n"
      "not_ten(X) :- node(X, \"G\"), attr(X, \"id\", I), neq(I, \"10\").\n"
      "moving(X, Y) :- edge(X, Y, \"E\"), neq(X, Y).\n"
      "not_one(X, N) :- named(X, N), neq(N, 1), neq(X, 11).\n"
      "suffix(X, S) :- js(X, F), concat(F, \"!\", S), ends_with(S, \"s!\"), neq(S, \"\").\n"
      "also(X) :- node(X, \"F\"), attr(X, \"file\", F), neq(F, \"b.rs\"), attr(X, \"type\", T), neq(T, \"G\").\n"
      "not_seven(X) :- node(X, \"F\"), neq(X, 7).";
  for (const u128 n : {u128{63}, u128{1024}, u128{3000}}) {
    SCOPED_TRACE(static_cast<uint64_t>(n));
    TestView v;
    const char* files[] = {"a.js", "b.rs", "c.ts"};
    for (u128 i = 1; i <= n; ++i) {
      v.node(i, i % 5 == 0 ? "G" : "F", "n" + std::to_string(static_cast<uint64_t>(i % 13)), files[i % 3]);
      if (i < n) v.edge(i, i % 2 == 0 ? i : i + 1, "E");
    }
    const DerivedRelations r = run_both_ways(v, program);
    size_t js = 0, named = 0, not_ten = 0, moving = 0, also = 0, f_nodes = 0;
    for (u128 i = 1; i <= n; ++i) {
      const uint64_t k = static_cast<uint64_t>(i % 13);
      const bool f = i % 5 != 0;
      js += f && i % 3 == 0 ? 1 : 0;
      named += f && k != 3 && k != 5 && std::to_string(k).find('1') != std::string::npos ? 1 : 0;
      not_ten += !f && i != 10 ? 1 : 0;
      moving += i < n && i % 2 == 1 ? 1 : 0;
      also += f && i % 3 != 1 ? 1 : 0;
      f_nodes += f ? 1 : 0;
    }
    EXPECT_EQ(r.at("js").size(), js);
    EXPECT_EQ(r.at("named").size(), named);
    EXPECT_EQ(r.at("not_ten").size(), not_ten);
    EXPECT_EQ(r.at("moving").size(), moving);
    EXPECT_EQ(r.at("suffix").size(), js);
    EXPECT_EQ(r.at("also").size(), also);
    EXPECT_EQ(r.at("not_seven").size(), f_nodes - 1);
    // Values compare by their text forms: no name is the text 1, and node
    // 11 has the text form of the integer 11.
    EXPECT_EQ(r.at("not_one").size(), named - 1);
  }
}

TEST(StrategyTest, TypeAndNodeLiteralsMatchAlike) {
  TestView v = strategy_graph(10);
  EXPECT_EQ(run_texts(v, "p(X) :- type(X, \"G\").", "p"), (std::vector<std::string>{"5", "10"}));
  EXPECT_EQ(run_texts(v, "p(X) :- edge(X, _, \"E\"), \\+ type(X, \"G\").", "p"),
            run_texts(v, "p(X) :- edge(X, _, \"E\"), \\+ node(X, \"G\").", "p"));
}

TEST(NegationTest, WildcardsMeanAnyValue) {
  TestView v;
  // \+ q(X, _) drops every row whose X occurs in q, whatever the second
  // value; q(2, _) and q(_, _) likewise.
  EXPECT_THAT(run_texts(v, "q(1, 2). q(3, 4). s(1). s(2). s(3). p(X) :- s(X), \\+ q(X, _).", "p"), ElementsAre("2"));
  EXPECT_THAT(run_texts(v, "q(1, 2). s(1). s(2). p(X) :- s(X), \\+ q(_, X).", "p"), ElementsAre("1"));
  EXPECT_THAT(run_texts(v, "q(1, 2). s(1). p(X) :- s(X), \\+ q(X, 3).", "p"), ElementsAre("1"));
}

TEST(DeltaFirstTest, ReorderedRoundsMatchThePlannedOrder) {
  TestView v;
  v.node(1, "ROOT", "5").edge(1, 2, "E").edge(2, 3, "E").edge(5, 6, "E");
  // The text "5" names node 5 only for the built-ins; the edge literal
  // binds node ids, and an id never equals a text: 6 is not reached.
  EXPECT_THAT(run_texts(v,
                        "t(X) :- node(X, \"ROOT\"). t(S) :- node(R, \"ROOT\"), attr(R, \"name\", S).\n"
                        "t(Y) :- t(X), edge(X, Y, \"E\").",
                        "t"),
              ElementsAre("1", "2", "3", "5"));
}

// A body planned to start from every edge of a type (the planner guesses an
// edge type's count from all the store's edges) starts from the far rarer
// nodes of its node literal instead, with the planned order's rows: ten B
// nodes, each the target of three of the 5,029 C edges.
TEST(FewerRowsFirstTest, RareNodesStartTheBodyWithThePlannedRows) {
  TestView v;
  for (u128 i = 1; i <= 5'000; ++i) {
    v.node(i, "F", i == 1 ? "5001" : "f");
    if (i < 5'000) v.edge(i, i + 1, "C");
  }
  for (u128 b = 0; b < 10; ++b) {
    v.node(5'001 + b, "B", "b" + std::to_string(static_cast<uint64_t>(b)));
    for (u128 k = 1; k <= 3; ++k) v.edge(b * 3 + k, 5'001 + b, "C");
  }
  auto run = [&](std::string_view text, bool fewer_first, uint64_t memory_limit) {
    auto program = exec::compile_program(text, PlanStats{{}, 1000, 1000});
    EXPECT_TRUE(program.ok()) << text;
    EvalOptions options;
    if (memory_limit != 0) options.memory_limit_bytes = memory_limit;
    EvalContext ctx(v, no_limits(), options);
    ctx.fewer_rows_first = fewer_first;
    return exec::run_program(ctx, **program);
  };
  // Each under a memory guard of 64 KiB, which a list of every C edge
  // outgrows.
  struct Case {
    const char* text;
    size_t count;  // of p
    bool planned_fits;
    bool moved_fits;
  };
  const Case cases[] = {
      {"p(I, B) :- edge(I, B, \"C\"), node(B, \"B\").", 30, false, true},
      {"p(I, B) :- edge(I, B, \"C\"), node(I, \"B\").", 0, false, true},
      // Rows kept by later literals, and a name that is a node's id text.
      {"p(I, N) :- edge(I, B, \"C\"), node(B, \"B\"), attr(B, \"name\", N), neq(N, \"b3\").", 27, false, true},
      {"p(I, B) :- edge(I, B, \"C\"), node(B, \"B\"), attr(I, \"name\", S), edge(S, B, \"C\").", 0, false, true},
      {"p(I, B) :- edge(I, B, \"C\"), node(B, \"B\"), node(I, \"F\"), \\+ edge(B, _, \"C\").", 30, false, true},
      // Planned from the nodes already (incoming needs its node bound).
      {"p(I, B) :- incoming(B, I, \"C\"), node(B, \"B\").", 30, true, true},
      // Nodes as many as the edges, and a loop literal: the planned order.
      {"p(I, B) :- edge(I, B, \"C\"), node(B, \"F\").", 4'999, false, false},
      {"p(X) :- edge(X, X, \"C\"), node(X, \"B\").", 0, false, false},
  };
  for (const Case& c : cases) {
    auto planned = run(c.text, false, 0);
    auto moved = run(c.text, true, 0);
    ASSERT_TRUE(planned.ok() && moved.ok()) << c.text;
    EXPECT_EQ(*moved, *planned) << c.text;
    EXPECT_EQ(planned->at("p").size(), c.count) << c.text;
    EXPECT_EQ(run(c.text, false, 64 << 10).ok(), c.planned_fits) << c.text;
    auto guarded = run(c.text, true, 64 << 10);
    ASSERT_EQ(guarded.ok(), c.moved_fits) << c.text;
    if (guarded.ok()) EXPECT_EQ(*guarded, *planned) << c.text;
  }
  // A view that cannot count its node types without reading them keeps the
  // planned order.
  v.count_types(false);
  EXPECT_FALSE(run(cases[0].text, true, 64 << 10).ok());
}

// ------------------------------------------------------------------ pieces

TEST(TupleSetTest, EqualHashesAreToldApartByValue) {
  TupleSet set(1);
  const Tuple a{Value::id(1)}, b{Value::str("1")};
  EXPECT_TRUE(set.insert(a, 7));
  EXPECT_TRUE(set.insert(b, 7));
  EXPECT_FALSE(set.insert(a, 7));
  EXPECT_TRUE(set.contains(b, 7));
  EXPECT_EQ(set.size(), 2u);
  TupleSet removed(1);
  removed.insert(a, 7);
  const uint64_t before = set.generation();
  set.erase_all(removed);
  EXPECT_EQ(set.size(), 1u);
  EXPECT_NE(set.generation(), before);
}

// Erasing keeps the other tuples in their order and findable, whether a
// little or most of the set goes (most: its room shrinks) or nothing does.
TEST(TupleSetTest, ErasingKeepsTheRestInOrderAndFound) {
  // (12 tuples all gone: the hash table keeps its size, so it must be built
  // again all the same.)
  for (const size_t count : {size_t{3000}, size_t{12}}) {
    for (const size_t every : {size_t{1000}, size_t{7}, size_t{1}}) {  // every n-th tuple stays, or goes
      for (const bool most_go : {false, true}) {
        TupleSet set(2), removed(2);
        const auto tuple = [](size_t i) { return Tuple{Value::id(i), Value::str(std::string(30, 'a') + std::to_string(i))}; };
        for (size_t i = 0; i < count; ++i) set.insert(tuple(i));
        const auto goes = [&](size_t i) { return (i % every == 0) != most_go; };
        for (size_t i = 0; i < count; ++i) {
          if (goes(i)) removed.insert(tuple(i));
        }
        const uint64_t text = set.text_bytes();
        set.erase_all(removed);
        std::vector<size_t> left;
        for (size_t i = 0; i < count; ++i) {
          if (!goes(i)) left.push_back(i);
          EXPECT_EQ(set.contains(tuple(i)), !goes(i)) << every << " " << most_go << " " << i;
        }
        ASSERT_EQ(set.size(), left.size());
        for (size_t k = 0; k < left.size(); ++k) ASSERT_EQ(set.at(k)[0], Value::id(left[k]));
        TupleSet fresh(2);
        for (const size_t i : left) fresh.insert(tuple(i));
        EXPECT_EQ(set.text_bytes(), fresh.text_bytes());
        EXPECT_LE(set.text_bytes(), text);
        EXPECT_TRUE(set.insert(tuple(0)) == goes(0));
      }
    }
  }
}

// The array under a tuple set keeps its elements through every resize (a
// long text's shared block included: a byte-wise move must neither lose nor
// double a reference), and appending some of its own elements while it grows
// copies them before the old block goes.
TEST(TupleSetTest, ReallocArrayKeepsElementsThroughResizes) {
  const std::string long_text(40, 'x');
  ReallocArray<Value> a;
  for (int i = 0; i < 100; ++i) a.push_back(i % 2 == 0 ? Value::str(long_text + std::to_string(i)) : Value::integer(i));
  const auto expect = [&](const ReallocArray<Value>& arr, size_t n) {
    ASSERT_EQ(arr.size(), n);
    for (size_t i = 0; i < n; ++i) {
      const size_t k = i % 100;
      if (k % 2 == 0) {
        EXPECT_EQ(arr[i].as_str(), long_text + std::to_string(k)) << i;
      } else {
        EXPECT_EQ(arr[i], Value::integer(static_cast<int64_t>(k))) << i;
      }
    }
  };
  a.set_capacity(a.size());
  EXPECT_EQ(a.capacity(), 100u);
  a.append(std::span<const Value>(a.data(), a.size()));  // grows while reading itself
  expect(a, 200);
  a.set_capacity(5000);
  a.set_capacity(0);  // never below what it holds
  EXPECT_EQ(a.capacity(), 200u);
  ReallocArray<Value> copy(a);
  EXPECT_EQ(copy.capacity(), 200u);
  ReallocArray<Value> moved(std::move(a));
  EXPECT_TRUE(a.empty());
  expect(moved, 200);
  moved.clear();
  expect(copy, 200);
  copy = moved;
  EXPECT_TRUE(copy.empty());
}

// A set given its room afterwards is the set a reserve before its inserts
// makes: the same tuples in the same order, still found, and the same
// memory, whether it had more room or less (the evaluation moves a round's
// set in as its relation instead of copying it into a reserved one).
TEST(TupleSetTest, RoomSetAfterwardsEqualsRoomReservedBefore) {
  for (const size_t n : {size_t{0}, size_t{5}, size_t{300}, size_t{4096}}) {
    for (const size_t room : {n, n + n / 4 + 16, 3 * n + 40}) {
      TupleSet grown(2), reserved(2);
      reserved.reserve(room);
      for (size_t i = 0; i < n; ++i) {
        const Tuple t{Value::id(i * 31 % (n + 1)), Value::str("t" + std::to_string(i))};
        grown.insert(t);
        reserved.insert(t);
      }
      grown.set_room(room);
      EXPECT_EQ(grown.bytes(), reserved.bytes()) << n << " in " << room;
      ASSERT_EQ(grown.size(), reserved.size());
      for (size_t i = 0; i < grown.size(); ++i) {
        ASSERT_TRUE(std::equal(grown.at(i).begin(), grown.at(i).end(), reserved.at(i).begin())) << i;
        EXPECT_TRUE(grown.contains(reserved.at(i)));
      }
      EXPECT_FALSE(grown.contains(Tuple{Value::id(1), Value::str("none")}));
      EXPECT_TRUE(grown.insert(Tuple{Value::id(1), Value::str("new")}));
    }
  }
}

// Handed-out relations are in value order whatever their shape and size:
// tuples of one, two and three ids (rebuilt from the sort key or copied),
// mixed kinds, on the calling thread and, past 32,768 tuples, on the pool;
// several relations of 4,096 tuples or more in all are listed side by side.
TEST(TupleSetTest, ResultsComeOutInValueOrder) {
  struct Case {
    const char* name;
    uint32_t arity;
    bool mixed;  // some cells texts and integers
  };
  const Case cases[] = {{"ids/1", 1, false}, {"ids/2", 2, false}, {"ids/3", 3, false}, {"mixed/2", 2, true}};
  tbb::task_arena arena(4);
  for (const Case& c : cases) {
    for (const size_t n : {size_t{1000}, size_t{5000}, size_t{40000}}) {
      RelationMap relations;
      Relation& rel = relations.emplace("p", Relation(c.arity)).first->second;
      std::vector<Tuple> expected;
      for (size_t i = 0; i < n; ++i) {
        // Scrambled insertion order; few distinct first cells, so that
        // later cells decide.
        const uint64_t k = (i * 7919) % n;
        Tuple t;
        for (uint32_t p = 0; p < c.arity; ++p) {
          const uint64_t v = p == 0 ? k % 97 : k / (p == 1 ? 1 : 3);
          if (c.mixed && (k + p) % 5 == 0) t.push_back(Value::str("s" + std::to_string(v)));
          else if (c.mixed && (k + p) % 7 == 0) t.push_back(Value::integer(static_cast<int64_t>(v)));
          else t.push_back(Value::id(v));
        }
        if (rel.full.insert(t)) expected.push_back(t);
      }
      std::sort(expected.begin(), expected.end(), tuple_less);
      relations.emplace("p2", relations.at("p"));
      DerivedRelations got;
      arena.execute([&] { got = to_derived(relations); });
      EXPECT_EQ(got.at("p"), expected) << c.name << " n=" << n;
      EXPECT_EQ(got.at("p2"), expected) << c.name << " n=" << n;
      EXPECT_EQ(relations.at("p2").full.size(), expected.size());  // a map read, not taken
      // Handed out by moving the sets in: the same lists, and the sets gone.
      relations.emplace("q", Relation(c.arity));
      DerivedRelations taken;
      arena.execute([&] { taken = to_derived(std::move(relations)); });
      EXPECT_EQ(taken.at("p"), expected) << c.name << " n=" << n;
      EXPECT_EQ(taken.at("p2"), expected) << c.name << " n=" << n;
      EXPECT_TRUE(taken.at("q").empty());
      EXPECT_TRUE(relations.empty());
    }
  }
}

TEST(MatchTest, AtomsAgainstTuplesAndGrounding) {
  auto args = [](std::string_view atom) {
    return parser_ext::parse_program(std::string("h :- ") + std::string(atom) + ".").value().rules[0].rule.body[0].atom.args;
  };
  const Tuple calls{Value::id(1), Value::id(2), Value::str("CALLS")};
  auto m = exec::match_atom_tuple(args("edge(X, Y, \"CALLS\")"), calls);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->at("X"), Value::id(1));
  EXPECT_FALSE(exec::match_atom_tuple(args("edge(X, Y, \"READS\")"), calls));
  EXPECT_FALSE(exec::match_atom_tuple(args("edge(X, Y)"), calls));
  EXPECT_TRUE(exec::match_atom_tuple(args("p(X, X)"), Tuple{Value::id(5), Value::id(5)}));
  EXPECT_FALSE(exec::match_atom_tuple(args("p(X, X)"), Tuple{Value::id(5), Value::id(6)}));
  for (const char* c : {"p(\"7\")", "p(\"+7\")", "p(\"007\")"}) {
    EXPECT_TRUE(exec::match_atom_tuple(args(c), Tuple{Value::id(7)})) << c;
  }
  EXPECT_FALSE(exec::match_atom_tuple(args("p(\"7\")"), Tuple{Value::str("7")}));
  EXPECT_FALSE(exec::match_atom_tuple(args("p(7)"), Tuple{Value::id(7)}));
  EXPECT_TRUE(exec::match_atom_tuple(args("p(\"-7\")"), Tuple{Value::str("-7")}));
  EXPECT_TRUE(exec::match_atom_tuple(args("p(-7)"), Tuple{Value::integer(-7)}));
  EXPECT_FALSE(exec::match_atom_tuple(args("p(3)"), Tuple{Value::flt(3.0)}));
  EXPECT_FALSE(exec::ground_terms(args("p(X, _)"), BindingRow{{"X", Value::id(1)}}));
  auto g = exec::ground_terms(args("p(X, x)"), BindingRow{{"X", Value::integer(1)}});
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(*g, (Tuple{Value::integer(1), Value::str("x")}));
  EXPECT_EQ(exec::ground_terms(args("p()"), {}), Tuple{});
}

TEST(ExplainPiecesTest, ReplayALiteralAndReindexAResult) {
  TestView v;
  v.node(1, "T").edge(1, 2, "E").edge(1, 3, "E");
  auto program = exec::compile_program("p(Y) :- node(X, \"T\"), edge(X, Y, \"E\").", PlanStats{{}, 3, 2});
  ASSERT_TRUE(program.ok());
  EvalContext ctx(v, no_limits());
  auto result = exec::run_program(ctx, **program);
  ASSERT_TRUE(result.ok());
  auto relations = exec::index_relations(*result, (*program)->strata(), (*program)->arities());
  ASSERT_TRUE(relations.has_value());
  const auto pairs = exec::pair_plans_with_rules({"p"}, **program);
  ASSERT_EQ(pairs.size(), 1u);
  auto start = exec::match_atom_tuple(pairs[0].rule->head.args, Tuple{Value::id(3)});
  ASSERT_TRUE(start.has_value());
  std::vector<BindingRow> rows{*start};
  for (const PlannedLiteral& step : pairs[0].plan->steps) {
    auto next = exec::eval_literal(ctx, step, std::move(rows), *relations, false);
    ASSERT_TRUE(next.ok());
    rows = std::move(next).value();
  }
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("X"), Value::id(1));
  EXPECT_EQ(rows[0].at("Y"), Value::id(3));
  // A result predicate outside the program cannot be re-indexed.
  DerivedRelations foreign = *result;
  foreign["other"] = {};
  EXPECT_FALSE(exec::index_relations(foreign, (*program)->strata(), (*program)->arities()).has_value());
  EXPECT_TRUE(exec::index_relations({}, {}, {})->empty());
}

TEST(FactCacheTest, ScanTablesCarryOverAtTheSameGeneration) {
  TestView v = strategy_graph(200);
  std::mutex mu;
  std::shared_ptr<DeriveFactCache> cache;
  const FactCacheSlot slot{&mu, &cache};
  const char* text = "p(X, Y) :- node(X, \"F\"), edge(X, Y, \"E\").";
  auto run = [&] {
    auto out = exec::evaluate_source(v, text, PlanStats{{}, 200, 300}, no_limits(), slot);
    ASSERT_TRUE(out.ok());
  };
  run();
  const int reads = v.type_reads();
  ASSERT_TRUE(cache && cache->present);
  EXPECT_EQ(cache->version, 1u);
  run();
  EXPECT_EQ(v.type_reads(), reads);
  v.set_generation(2);
  run();
  EXPECT_GT(v.type_reads(), reads);
  EXPECT_EQ(cache->version, 2u);
  // An evaluation at a later generation lets the older tables go as it
  // starts, not only once it stores its own.
  const std::weak_ptr<DeriveFactCache> older = cache;
  v.set_generation(3);
  EvalContext later(v, no_limits());
  exec::load_fact_cache(later, slot);
  EXPECT_TRUE(older.expired());
  EXPECT_EQ(cache, nullptr);
}

// The metadata members read by one evaluation are kept for the next one at
// the same generation, and never used at another.
TEST(FactCacheTest, MetadataMembersCarryOverOnlyAtTheSameGeneration) {
  TestView v;
  for (u128 i = 1; i <= 100; ++i) v.node(i, "F", "f", "f.js", i == 7 ? R"({"flag":true})" : "");
  std::mutex mu;
  std::shared_ptr<DeriveFactCache> cache;
  const FactCacheSlot slot{&mu, &cache};
  auto flagged = [&] {
    auto out = exec::evaluate_source(v, "p(X) :- node(X, \"F\"), node_attr(X, \"flag\", \"true\").",
                                     PlanStats{{}, 100, 0}, no_limits(), slot);
    EXPECT_TRUE(out.ok());
    std::vector<uint64_t> ids;
    if (out.ok()) {
      for (const Tuple& t : out->relations["p"]) ids.push_back(static_cast<uint64_t>(t[0].as_id()));
    }
    return ids;
  };
  EXPECT_THAT(flagged(), ElementsAre(7));
  ASSERT_TRUE(cache && cache->tables.node_members);
  EXPECT_GT(cache->tables.node_members->bytes(), 0u);
  // Node 7's metadata changes and node 8 gains the flag. At the same
  // generation the answers kept are those of the facts they were read from.
  v.node(7, "F", "f", "f.js", R"({"flag":false})");
  v.node(8, "F", "f", "f.js", R"({"flag":true})");
  EXPECT_THAT(flagged(), ElementsAre(7));
  v.set_generation(2);
  EXPECT_THAT(flagged(), ElementsAre(8));
  EXPECT_EQ(cache->version, 2u);
}

// The node attribute table keeps each text once and names packed together:
// every row reads back as it was added, the first row of an id stays, and a
// copy keeps its rows while the original grows (and the other way round).
TEST(FactCacheTest, NodeAttributeTableRowsReadBackThroughCopiesAndAdditions) {
  struct Node {
    uint64_t id;
    std::string type, name, file;
  };
  const std::string long_text(100, 'x');
  const std::vector<Node> first{
      {1, "FUNCTION", "main", "src/main.rs"},
      {2, "FUNCTION", "", "src/main.rs"},                  // an empty name
      {3, "STRUCT", long_text, "src/lib.rs"},              // beyond a short string's own room
      {4, "src/lib.rs", "FUNCTION", "FUNCTION"},           // texts that are another row's type or file
      {1, "MODULE", "again", "src/other.rs"},              // an id met again: its first row stays
      {5, "", "", ""},
  };
  auto expect_rows = [](const NodeAttrTable& t, const std::vector<Node>& nodes) {
    std::set<uint64_t> seen;
    for (const Node& n : nodes) {
      if (!seen.insert(n.id).second) continue;
      const auto row = t.find(n.id);
      ASSERT_TRUE(row.has_value()) << n.id;
      EXPECT_EQ(row->node_type, n.type) << n.id;
      EXPECT_EQ(row->name, n.name) << n.id;
      EXPECT_EQ(row->file, n.file) << n.id;
    }
    EXPECT_EQ(t.size(), seen.size());
  };
  std::optional<NodeAttrTable> table(std::in_place);
  for (const Node& n : first) table->add(n.id, n.type, n.name, n.file);
  expect_rows(*table, first);
  EXPECT_FALSE(table->find(99).has_value());
  const uint32_t of_3 = *table->ids.find(3);
  EXPECT_TRUE(table->is_of_type(of_3, "STRUCT"));
  EXPECT_FALSE(table->is_of_type(of_3, "FUNCTION"));

  // Numbered for far more nodes than get rows, as a pass over the store
  // counts replaced versions and deleted nodes too: shrinking leaves the
  // numbering the room of its rows, and it still takes more.
  NodeAttrTable sized;
  sized.ids = IdNumbering(4000);
  for (const Node& n : first) sized.add(n.id, n.type, n.name, n.file);
  sized.shrink_to_fit();
  EXPECT_EQ(sized.ids.slot_count(), IdNumbering(sized.size()).slot_count());
  std::vector<Node> grown = first;
  for (uint64_t i = 10; i < 100; ++i) grown.push_back({i, "T", "n" + std::to_string(i), "f"});
  sized.reserve(grown.size() - first.size(), 0);
  for (const Node& n : grown) sized.add(n.id, n.type, n.name, n.file);
  expect_rows(sized, grown);

  NodeAttrTable copy(*table);
  // Enough new rows and texts that the original's buffers move.
  std::vector<Node> more = first;
  for (uint64_t i = 10; i < 2000; ++i) {
    more.push_back({i, "T" + std::to_string(i % 7), "n" + std::to_string(i) + long_text, "f" + std::to_string(i % 13)});
  }
  for (const Node& n : more) table->add(n.id, n.type, n.name, n.file);
  expect_rows(*table, more);
  expect_rows(copy, first);
  // The copy numbers texts of its own: once the original is gone, an
  // addition to it finds the texts it holds and adds those it does not.
  table.reset();
  std::vector<Node> copied = first;
  copied.push_back({6, "STRUCT", "main", "src/new.rs"});
  copy.add(6, "STRUCT", "main", "src/new.rs");
  copy.shrink_to_fit();
  expect_rows(copy, copied);
}

// The member memo answers each id it was told of under its key (a text, or
// that the node has none), keeps the first answer of an id told twice, and
// answers nothing for ids or keys it was not told of.
TEST(FactCacheTest, NodeMemberMemoAnswersWhatItWasToldByKeyAndId) {
  NodeMemberMemo memo;
  std::vector<u128> ids;
  std::vector<NodeMemberMemo::Answer> answers;
  for (uint64_t i = 1; i <= 3000; ++i) {
    ids.push_back(i * 7);
    answers.push_back(i % 3 == 0 ? NodeMemberMemo::Answer{} : NodeMemberMemo::Answer{std::to_string(i)});
  }
  memo.record("macro", ids, answers);
  const u128 again[] = {7, 8};
  const NodeMemberMemo::Answer other[] = {std::string("changed"), std::string("new")};
  memo.record("macro", again, other);
  memo.record("method", std::span<const u128>(ids).first(1), std::span<const NodeMemberMemo::Answer>(other).first(1));

  std::vector<u128> asked = {8, 14, 21, 7, 9, 21000};
  std::vector<std::optional<NodeMemberMemo::Answer>> found(asked.size());
  EXPECT_EQ(memo.find("macro", asked, found), 5u);
  EXPECT_EQ(found[0], std::optional<NodeMemberMemo::Answer>(std::string("new")));
  EXPECT_EQ(found[1], std::optional<NodeMemberMemo::Answer>(std::string("2")));
  EXPECT_EQ(found[2], std::optional<NodeMemberMemo::Answer>(NodeMemberMemo::Answer{}));  // told: no member
  EXPECT_EQ(found[3], std::optional<NodeMemberMemo::Answer>(std::string("1")));           // the first answer stays
  EXPECT_FALSE(found[4].has_value());
  EXPECT_EQ(found[5], std::optional<NodeMemberMemo::Answer>(NodeMemberMemo::Answer{}));
  std::vector<std::optional<NodeMemberMemo::Answer>> by_method(asked.size());
  EXPECT_EQ(memo.find("method", asked, by_method), 1u);
  EXPECT_EQ(by_method[3], std::optional<NodeMemberMemo::Answer>(std::string("changed")));
  std::vector<std::optional<NodeMemberMemo::Answer>> none(asked.size());
  EXPECT_EQ(memo.find("trait", asked, none), 0u);
}

// Texts handed from one buffer that is then overwritten, as a pass over the
// store meets the string tables of segments one after another at the same
// addresses: each row keeps the text its buffer held when it was added.
TEST(FactCacheTest, NodeAttributeTableRowsKeepTheTextsOfABufferThatChanged) {
  NodeAttrTable table;
  std::string type = "FUNCTION";
  std::string file = "src/aaaa.rs";
  const std::string_view type_view(type.data(), type.size());
  const std::string_view file_view(file.data(), file.size());
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"FUNCTION", "src/aaaa.rs"}, {"FUNCTION", "src/bbbb.rs"}, {"METHODS!", "src/bbbb.rs"},
      {"FUNCTION", "src/aaaa.rs"}, {"METHODS!", "src/cccc.rs"},
  };
  for (size_t i = 0; i < rows.size(); ++i) {
    // Same address and length each time, another text when the row says so.
    type.replace(0, type.size(), rows[i].first);
    file.replace(0, file.size(), rows[i].second);
    ASSERT_EQ(type_view.data(), type.data());
    table.add(i + 1, type_view, "n", file_view);
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto row = table.find(i + 1);
    ASSERT_TRUE(row.has_value()) << i;
    EXPECT_EQ(row->node_type, rows[i].first) << i;
    EXPECT_EQ(row->file, rows[i].second) << i;
  }
}

}  // namespace
}  // namespace quor::derive
