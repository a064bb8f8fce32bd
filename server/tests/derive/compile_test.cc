// Stratification and the join planner: strata and their refusals, binding
// orders, modes, sources, estimates and the planner's refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "derive/exec.h"
#include "derive/parser_ext.h"
#include "derive/plan.h"
#include "derive/stratify.h"

namespace quor::derive {
namespace {

using ::testing::ElementsAre;

// Parses a program for the tests below. A parse error is recorded with its message and gives an
// empty list, so the caller can go on without touching a missing value.
std::vector<DeriveRule> rules_of(std::string_view text) {
  auto p = parser_ext::parse_program(text);
  EXPECT_TRUE(p.ok()) << text << ": " << (p.ok() ? "" : p.error().display());
  return p.ok() ? p.value().rules : std::vector<DeriveRule>{};
}

// Returns the predicate names of each stratum, lowest first, and checks on the way that the stored
// index of a stratum equals its position. A refusal is recorded as a failure and gives an empty
// list.
std::vector<std::vector<std::string>> strata_of(std::string_view text) {
  auto s = stratify::stratify(rules_of(text));
  EXPECT_TRUE(s.ok()) << text << ": " << (s.ok() ? "" : s.error().display());
  std::vector<std::vector<std::string>> out;
  if (!s.ok()) return out;
  for (size_t i = 0; i < s->size(); ++i) {
    EXPECT_EQ((*s)[i].index, i);
    out.push_back((*s)[i].predicates);
  }
  return out;
}

using Strats = std::vector<std::vector<std::string>>;

TEST(StratifyTest, StrataByLongestDependencyChain) {
  // Names within a stratum are expected in ascending order, whatever the order of the rules.
  struct Case {
    const char* text;
    Strats strata;
  };
  // A predicate stands one stratum above the highest one it reads outside its own cycle: p reads q
  // and r, which read only built-ins, so the result is {q, r} and then {p}. Mutually recursive
  // predicates share a stratum. A rule that materializes an edge or node type also comes before
  // the rules that read it. The type may be written "42" or 42, and a variable type could match
  // it, so it counts as a reader too. An edge literal with only two arguments has no type and adds
  // no dependency.
  const Case cases[] = {
      {"", {}},
      {"p(1).", {{"p"}}},
      {"p(X) :- node(X, \"F\"), neq(X, 3).", {{"p"}}},
      {"p(X) :- q(X). p(X) :- r(X). q(X) :- node(X, \"A\"). r(X) :- node(X, \"B\").", {{"q", "r"}, {"p"}}},
      {"a(X) :- b(X). b(X) :- c(X). c(X) :- edge(X, _, \"E\").", {{"c"}, {"b"}, {"a"}}},
      {"b(X) :- node(X, \"T\"). a(X) :- node(X, \"T\").", {{"a", "b"}}},
      {"r(X, Y) :- edge(X, Y, \"E\"). r(X, Z) :- r(X, Y), edge(Y, Z, \"E\").", {{"r"}}},
      {"p(X) :- q(X). q(X) :- p(X). q(X) :- node(X, \"T\").", {{"p", "q"}}},
      {"p(X) :- q(X), \\+ r(X). q(X) :- node(X, \"A\"). r(X) :- node(X, \"B\").", {{"q", "r"}, {"p"}}},
      // Through the store: reading a type that another rule materializes.
      {"@materialize(edge_type = \"DEPENDS_ON\") depends(A, B) :- edge(A, B, \"IMPORTS\").\n"
       "reader(A) :- edge(A, _, \"DEPENDS_ON\").",
       {{"depends"}, {"reader"}}},
      {"@materialize(edge_type = \"42\") m(A, B) :- edge(A, B, \"X\"). reader(A) :- edge(A, _, 42).", {{"m"}, {"reader"}}},
      {"@materialize(edge_type = \"T\") m(A, B) :- edge(A, B, \"X\"). reader(A) :- edge(A, _, T).", {{"m"}, {"reader"}}},
      {"@materialize(edge_type = \"T\") m(A, B) :- edge(A, B, \"X\"). reader(A) :- edge(A, _).", {{"m", "reader"}}},
      {"@materialize_node(node_type = \"N\") n(S, N, F) :- node(S, \"X\"), attr(S, \"name\", N), attr(S, \"file\", F)."
       "\nreader(A) :- node(A, T).",
       {{"n"}, {"reader"}}},
      // A head named edge makes every edge literal depend on it.
      {"edge(A, B, C) :- node(A, B), node(C, B). reader(A) :- edge(A, _, \"Z\").", {{"edge"}, {"reader"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(strata_of(c.text), c.strata) << c.text;
}

TEST(StratifyTest, NegationInsideACycleIsRefused) {
  struct Case {
    const char* text;
    std::string display;
  };
  // A negated literal is only meaningful once its predicate is complete, which can't happen inside
  // its own cycle. The cycle may also run through the store: reach materializes REACH edges and
  // tests for their absence. In the last case both b -> a and c -> b are negated within the cycle,
  // and b -> a is reported because its rule comes first.
  const Case cases[] = {
      {"p(X) :- node(X, \"T\"), \\+ p(X).",
       "stratify: E-STRAT-001 (cycle: p): negated dependency 'p' -> 'p' lies inside a recursive cycle; stratified "
       "negation requires the negated predicate in a strictly lower stratum"},
      {"p(X) :- node(X, \"T\"), \\+ r(X). r(X) :- p(X).",
       "stratify: E-STRAT-001 (cycle: p -> r): negated dependency 'p' -> 'r' lies inside a recursive cycle; "
       "stratified negation requires the negated predicate in a strictly lower stratum"},
      {"@materialize(edge_type = \"REACH\") reach(A, B) :- node(A, \"T\"), node(B, \"T\"), \\+ edge(A, B, \"REACH\").",
       "stratify: E-STRAT-001 (cycle: reach): negated dependency 'reach' -> 'reach' lies inside a recursive cycle; "
       "stratified negation requires the negated predicate in a strictly lower stratum"},
      // Members listed in ascending order; the first offending dependency in
      // rule and literal order is reported.
      {"c(X) :- a(X). a(X) :- b(X). b(X) :- c(X), \\+ a(X). c(X) :- node(X, \"T\"), \\+ b(X).",
       "stratify: E-STRAT-001 (cycle: a -> b -> c): negated dependency 'b' -> 'a' lies inside a recursive cycle; "
       "stratified negation requires the negated predicate in a strictly lower stratum"},
  };
  for (const Case& c : cases) {
    auto s = stratify::stratify(rules_of(c.text));
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error().display(), c.display);
  }
}

TEST(StratifyTest, LongChainsNeedNoDeepRecursion) {
  // 100,000 predicates, each reading the next: one stratum each.
  constexpr int kChain = 100'000;
  std::string text;
  // p0 reads p1, p1 reads p2 and so on, so the rules stand in the opposite order to the strata. A
  // search that recursed once for each predicate would need 100,000 nested calls.
  for (int i = 0; i < kChain; ++i) text += "p" + std::to_string(i) + "(X) :- p" + std::to_string(i + 1) + "(X).\n";
  // Ends the chain with a predicate that reads only a built-in. It becomes the lowest stratum and
  // brings the total to 100,001.
  text += "p" + std::to_string(kChain) + "(X) :- node(X, \"T\").\n";
  auto s = stratify::stratify(rules_of(text));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->size(), static_cast<size_t>(kChain + 1));
  EXPECT_THAT(s->front().predicates, ElementsAre("p" + std::to_string(kChain)));
  EXPECT_THAT(s->back().predicates, ElementsAre("p0"));
}

// ------------------------------------------------------------------ planner

struct Planned {
  std::vector<std::string> order;  // predicate names in step order
  std::vector<std::string> modes;
  ProgramPlan plans;
};

// Builds the counts that the planner estimates from. Leaving types out means that no counts by
// type are known, which is not the same as a type that is missing from a filled map.
PlanStats stats(uint64_t nodes, uint64_t edges, std::unordered_map<std::string, uint64_t> types = {}) {
  PlanStats s;
  s.node_count = nodes;
  s.edge_count = edges;
  s.node_type_counts = std::move(types);
  return s;
}

// Runs the stages in the order they depend on: parse, stratify, then plan the bare rules against
// the strata. Rules keep their source order, so entry i of the result belongs to clause i of the
// text. The planner's error is returned unchecked for the tests of refusals.
DeriveResult<ProgramPlan> plan_of(std::string_view text, const PlanStats& st, PlanOptions options = {}) {
  const auto rules = rules_of(text);
  auto strata = stratify::stratify(rules);
  EXPECT_TRUE(strata.ok());
  std::vector<datalog::Rule> plain;
  for (const auto& r : rules) plain.push_back(r.rule);
  return plan::plan_program(plain, *strata, st, options);
}

// Shows each step as its name followed by its mode, for example "node[Free, Bound]", so one
// comparison covers both the order and what is bound when a step runs.
std::vector<std::string> order_of(const RulePlan& p) {
  std::vector<std::string> out;
  for (const auto& s : p.steps) out.push_back(s.atom.predicate + mode_text(s.mode));
  return out;
}

TEST(PlanTest, BoundFirstOrders) {
  struct Case {
    const char* text;
    size_t rule;
    std::vector<std::string> order;
  };
  // Chosen to produce ties: an edge literal with both ends free is estimated at sqrt(4096) = 64,
  // the same as the 64 FUNCTION nodes, so the order has to come from the tie-breaking rules.
  const PlanStats st = stats(1000, 4096, {{"FUNCTION", 64}, {"ROOT", 1}});
  // Comparisons and negated literals have to wait until their variables are bound, so neq and q
  // move behind node although they are written first. In the three-literal bodies edge shares a
  // variable with both node literals while each of those shares one only with edge, so edge goes
  // first and the nodes become checks with both arguments bound.
  const Case cases[] = {
      {"p(X) :- neq(X, 1), node(X, \"FUNCTION\").", 0, {"node[Free, Bound]", "neq[Bound, Bound]"}},
      {"p(X) :- \\+ q(X), node(X, \"FUNCTION\"). q(X) :- node(X, \"ROOT\").", 0,
       {"node[Free, Bound]", "q[Bound]"}},
      // Equal keys keep source order.
      {"p(X, Y) :- node(X, \"FUNCTION\"), node(Y, \"FUNCTION\"), edge(X, Y, \"C\").", 0,
       {"edge[Free, Free, Bound]", "node[Bound, Bound]", "node[Bound, Bound]"}},
      // Of equal estimates, the literal whose variables more others share
      // is placed first.
      {"p(A) :- node(A, \"FUNCTION\"), edge(A, C, \"C\"), node(C, \"FUNCTION\").", 0,
       {"edge[Free, Free, Bound]", "node[Bound, Bound]", "node[Bound, Bound]"}},
      {"reach(Y) :- node(R, \"ROOT\"), edge(R, Y, \"CALLS\"). reach(Y) :- reach(X), edge(X, Y, \"CALLS\").", 1,
       {"edge[Free, Free, Bound]", "reach[Bound]"}},
      {"p(X) :- q().", 0, {"q[]"}},
  };
  for (const Case& c : cases) {
    auto plans = plan_of(c.text, st);
    ASSERT_TRUE(plans.ok()) << c.text << ": " << plans.error().display();
    // rule picks the clause whose plan is checked, which matters for reach, where the recursive
    // clause is the second one.
    EXPECT_EQ(order_of((*plans)[c.rule]), c.order) << c.text;
  }
}

TEST(PlanTest, SourcesKindsAndEstimates) {
  // 4000 edges over 1000 nodes give 4 edges per node, and sqrt(4000) is about 63.2, rounded up to
  // 64 below.
  const PlanStats st = stats(1000, 4000, {{"ROOT", 1}});
  auto plans = plan_of(
      "reach(Y) :- node(R, \"ROOT\"), edge(R, Y, \"CALLS\").\n"
      "reach(Y) :- reach(X), edge(X, Y, \"CALLS\").\n"
      "fact(1).\n"
      "other(X) :- reach(X), mystery(X).",
      st);
  ASSERT_TRUE(plans.ok()) << plans.error().display();
  const RulePlan& base = (*plans)[0];
  EXPECT_EQ(base.steps[0].source.kind, LiteralSource::Kind::Stored);
  EXPECT_EQ(base.steps[0].estimate, 1u);                       // one ROOT node
  EXPECT_EQ(base.steps[1].estimate, 4u);                       // ceil(4000 / 1000)
  EXPECT_EQ(base.estimate, 4u);
  const RulePlan& rec = (*plans)[1];
  EXPECT_EQ(rec.steps[0].estimate, 64u);  // ceil(sqrt(4000)), no end bound
  // The flag is true because reach is read inside its own recursion. In the plan of other the same
  // predicate has it false, since reach is finished in a lower stratum by then.
  EXPECT_EQ(rec.steps[1].source, (LiteralSource{LiteralSource::Kind::Relation, "reach", true}));
  // The kinds seen here are 0 for a recursive reference, 1 for a relation of a lower stratum and 2
  // for a built-in.
  EXPECT_EQ(rec.steps[1].reference_kind, 0u);
  EXPECT_EQ(rec.steps[1].estimate, 1u);  // twice the base estimate, narrowed by 1000 nodes
  // A fact has no body, so its plan has no steps, and its estimate is the one row it states.
  EXPECT_TRUE((*plans)[2].steps.empty());
  EXPECT_EQ((*plans)[2].estimate, 1u);
  const RulePlan& other = (*plans)[3];
  EXPECT_EQ(other.steps[0].source, (LiteralSource{LiteralSource::Kind::Relation, "reach", false}));
  EXPECT_EQ(other.steps[0].reference_kind, 1u);
  // No clause has mystery as its head, so the planner treats it as a built-in instead of refusing
  // the program.
  EXPECT_EQ(other.steps[1].source.kind, LiteralSource::Kind::Builtin);
  EXPECT_EQ(other.steps[1].reference_kind, 2u);
  EXPECT_EQ(other.steps[1].estimate, 1u);
}

TEST(PlanTest, Refusals) {
  struct Case {
    const char* text;
    std::string display;
  };
  // Positions count from 0, so [2] asks for the edge type. E-PLAN-002 lists the literals left over
  // once nothing more can be placed: node binds X, but nothing ever binds the Y that concat needs.
  // A negated literal can't bind its own variable, so \+ q(X) alone is stuck as well. Two node
  // literals without a common variable are refused here, while the same pair joined by an edge
  // literal is planned in BoundFirstOrders.
  const Case cases[] = {
      {"p(X, Y) :- edge(X, Y, T).",
       "plan: E-PLAN-001 (p): builtin `edge` has no supported mode for pattern [Free, Free, Free]; bind positions [2]"},
      {"p(X) :- node(X, \"A\"), concat(X, Y, Z).",
       "plan: E-PLAN-002 (p): cannot order bound-first: no feasible binding for [\"concat\"]"},
      {"p(X) :- \\+ q(X). q(1).", "plan: E-PLAN-002 (p): cannot order bound-first: no feasible binding for [\"q\"]"},
      {"p(X) :- attr(X, Y, Z), neq(X, Z).",
       "plan: E-PLAN-002 (p): cannot order bound-first: no feasible binding for [\"attr\", \"neq\"]"},
      {"p(X, Y) :- node(X, \"A\"), node(Y, \"B\").",
       "plan: E-PLAN-003 (p): cross-join: literal `node` shares no bound variable with the preceding body"},
  };
  for (const Case& c : cases) {
    // With only 10 nodes and 10 edges the estimates stay far below the output limit, so size can't
    // be the reason for a refusal.
    auto plans = plan_of(c.text, stats(10, 10));
    ASSERT_FALSE(plans.ok()) << c.text;
    EXPECT_EQ(plans.error().display(), c.display) << c.text;
  }
}

TEST(PlanTest, EstimateLimitAppliesToInteractiveRunsOnly) {
  // node with a constant type and no count map reads node_count: an estimate
  // of exactly node_count for one literal.
  const char* text = "p(X) :- node(X, \"F\").";
  // The limit is inclusive: exactly 10,000,000 passes, and one more is refused.
  EXPECT_TRUE(plan_of(text, stats(10'000'000, 0)).ok());
  auto refused = plan_of(text, stats(10'000'001, 0));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(),
            "plan: E-PLAN-003 (p): per-rule output estimate 10000001 exceeds max_materialized_facts 10000000");
  // The same estimate is accepted once the option is switched off, so the refusal above depends on
  // the option and not on the numbers alone.
  EXPECT_TRUE(plan_of(text, stats(10'000'001, 0), PlanOptions{false}).ok());
}

TEST(PlanTest, EstimatesOfStoredAtoms) {
  using plan::stored_estimate;
  const PlanStats st = stats(100, 1000, {{"F", 9}});
  // Parses one literal by making it the body of a rule, so the estimates see arguments in the form
  // the planner gets.
  auto atom = [](std::string_view text) { return rules_of(std::string("h :- ") + std::string(text) + ".")[0].rule.body[0].atom; };
  const ArgMode B = ArgMode::Bound, F = ArgMode::Free;
  // The mode is given separately from the atom, so the same text can be estimated with different
  // arguments bound.
  struct Case {
    const char* atom;
    Mode mode;
    uint64_t estimate;
  };
  // With 1000 edges and 100 nodes, a constant type and two free ends give sqrt(1000), rounded up
  // to 32, and one bound end gives 1000 / 100 = 10. If the type is a variable, even a bound one,
  // all 1000 edges are assumed. For nodes the count by type is used, 9 for F, and a type missing
  // from the filled map is estimated at 1 and not 0.
  const Case cases[] = {
      {"node(X, \"F\")", {F, B}, 9},    {"node(X, \"F\")", {B, B}, 3},   {"node(X, \"G\")", {F, B}, 1},
      {"node(X, T)", {F, F}, 100},      {"attr(X, K, V)", {B, B, F}, 1}, {"attr(X, K, V)", {F, B, B}, 4},
      {"attr(X, K, V)", {F, B, F}, 100}, {"edge(X, Y, \"C\")", {F, F, B}, 32},
      {"edge(X, Y, \"C\")", {B, F, B}, 10}, {"edge(X, Y, \"C\")", {F, B, B}, 10}, {"edge(X, Y, T)", {F, F, B}, 1000},
  };
  for (const Case& c : cases) {
    const auto a = atom(c.atom);
    EXPECT_EQ(stored_estimate(a.predicate, a.args, c.mode, st), c.estimate) << c.atom << mode_text(c.mode);
  }
  // Without any counts by type the estimate is the number of all nodes, 5, and not the 1 of an
  // unknown type.
  EXPECT_EQ(stored_estimate("node", atom("node(X, \"F\")").args, {F, B}, stats(5, 0)), 5u);
}

TEST(BindTest, HeadsKeepOneArity) {
  // Facts and rules count alike, so p(1) and p(X) agree on one argument.
  EXPECT_TRUE(exec::bind_program(rules_of("p(1). p(X) :- q(X).")).ok());
  // The first clause sets the arity of p to 1, and the second one, with two arguments, is refused.
  // The error carries the predicate name as a field of its own besides the message.
  auto bad = exec::bind_program(rules_of("p(X) :- q(X). p(X, Y) :- r(X, Y)."));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().predicate(), "p");
  EXPECT_EQ(bad.error().display(),
            "binding: E-BIND-002: predicate 'p' already bound at arity 1 but a clause binds it at arity 2");
}

}  // namespace
}  // namespace quor::derive
