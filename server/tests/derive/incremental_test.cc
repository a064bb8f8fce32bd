// Incremental maintenance: eligibility, and maintained results equal to a
// scratch evaluation over random insert and delete deltas.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "derive/exec.h"
#include "derive/materialize.h"
#include "test_view.h"
#include "no_limits.h"

namespace quor::derive {
namespace {

using testing::TestView;

using testing::no_limits;

struct Graph {
  std::set<std::tuple<uint64_t, std::string, std::string>> nodes;  // id, type, name
  std::set<std::tuple<uint64_t, uint64_t, std::string>> edges;      // src, dst, type

  TestView view(uint64_t generation) const {
    TestView v;
    for (const auto& [id, type, name] : nodes) v.node(id, type, name, "f.js");
    for (const auto& [src, dst, type] : edges) v.edge(src, dst, type);
    v.set_generation(generation);
    return v;
  }
};

Graph random_graph(std::mt19937_64& rng) {
  Graph g;
  std::uniform_int_distribution<uint64_t> id(1, 14);
  std::uniform_int_distribution<int> pick(0, 2);
  const char* types[] = {"F", "ROOT", "C"};
  for (int i = 0; i < 12; ++i) g.nodes.emplace(id(rng), types[pick(rng)], "n" + std::to_string(pick(rng)));
  const char* edge_types[] = {"E", "E", "R"};
  for (int i = 0; i < 22; ++i) g.edges.emplace(id(rng), id(rng), edge_types[pick(rng)]);
  return g;
}

// Removes some facts and adds others.
Graph mutate(const Graph& g, std::mt19937_64& rng) {
  Graph out;
  std::bernoulli_distribution drop(0.25);
  for (const auto& n : g.nodes) {
    if (!drop(rng)) out.nodes.insert(n);
  }
  for (const auto& e : g.edges) {
    if (!drop(rng)) out.edges.insert(e);
  }
  const Graph extra = random_graph(rng);
  std::bernoulli_distribution keep(0.3);
  for (const auto& n : extra.nodes) {
    if (keep(rng)) out.nodes.insert(n);
  }
  for (const auto& e : extra.edges) {
    if (keep(rng)) out.edges.insert(e);
  }
  return out;
}

DerivedRelations scratch(const StoreView& view, std::string_view text) {
  auto out = exec::evaluate_source(view, text, PlanStats{{}, 14, 22}, no_limits());
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().display());
  return out.ok() ? out->relations : DerivedRelations{};
}

std::optional<DerivedRelations> maintained(const DerivedRelations& prior, const StoreView& before,
                                           const StoreView& after, std::string_view text) {
  auto program = exec::compile_program(text, PlanStats{{}, 14, 22});
  EXPECT_TRUE(program.ok());
  const BaseFactDelta delta = fact_delta(stored_facts(before), stored_facts(after));
  auto out = exec::maintain_incremental(prior, before, after, delta, **program, no_limits());
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().display());
  return out.ok() ? *out : std::nullopt;
}

TEST(IncrementalTest, MaintainedResultsEqualScratchOverRandomDeltas) {
  const char* programs[] = {
      // transitive closure, right and left recursive
      "tc(X, Y) :- edge(X, Y, \"E\"). tc(X, Z) :- tc(X, Y), edge(Y, Z, \"E\").",
      "tc(X, Y) :- edge(X, Y, \"E\"). tc(X, Z) :- edge(X, Y, \"E\"), tc(Y, Z).",
      // reachability from typed roots, through two edge types
      "r(Y) :- node(R, \"ROOT\"), edge(R, Y, \"E\"). r(Y) :- r(X), edge(X, Y, \"E\"). r(Y) :- r(X), edge(Y, X, \"R\").",
      // joins on stored facts with attributes and repeated variables
      "p(X, N) :- node(X, \"F\"), attr(X, \"name\", N), edge(X, X, \"E\").\n"
      "p(X, N) :- attr(X, \"name\", \"n1\"), attr(X, \"name\", N), edge(X, Y, \"R\"), edge(Y, X, \"R\").",
      // facts beside rules
      "q(3). q(X) :- node(X, \"C\"). q(Y) :- q(X), edge(X, Y, \"R\").",
  };
  std::mt19937_64 rng(7);
  int maintained_runs = 0;
  for (int round = 0; round < 60; ++round) {
    const Graph g0 = random_graph(rng);
    const Graph g1 = mutate(g0, rng);
    const TestView before = g0.view(1);
    const TestView after = g1.view(2);
    for (const char* text : programs) {
      const DerivedRelations prior = scratch(before, text);
      const auto result = maintained(prior, before, after, text);
      ASSERT_TRUE(result.has_value()) << text;
      EXPECT_EQ(*result, scratch(after, text)) << text << " round " << round;
      ++maintained_runs;
    }
  }
  EXPECT_EQ(maintained_runs, 300);
}

TEST(IncrementalTest, NoChangeKeepsThePriorResult) {
  Graph g;
  g.edges = {{1, 2, "E"}, {2, 3, "E"}};
  const TestView v = g.view(1);
  const char* text = "tc(X, Y) :- edge(X, Y, \"E\"). tc(X, Z) :- tc(X, Y), edge(Y, Z, \"E\").";
  const DerivedRelations prior = scratch(v, text);
  EXPECT_EQ(maintained(prior, v, v, text), prior);
}

TEST(IncrementalTest, ProgramsOutsideTheClassAreNotMaintained) {
  Graph g;
  g.nodes = {{1, "F", "main"}};
  const TestView v = g.view(1);
  const char* programs[] = {
      "p(X) :- node(X, \"F\"), \\+ edge(X, _, \"E\").",
      "p(X, V) :- node(X, \"F\"), node_attr(X, \"k\", V).",
      "p(X) :- attr(X, \"exported\", \"true\").",
      // A metadata key looked up from a bound node: a change of that field
      // alone is not in the stored-fact delta.
      "p(X, V) :- node(X, \"F\"), attr(X, \"exported\", V).",
      "p(X) :- node(X, \"F\"). q(X) :- p(X).",
  };
  for (const char* text : programs) {
    const DerivedRelations prior = scratch(v, text);
    auto program = exec::compile_program(text, PlanStats{});
    ASSERT_TRUE(program.ok()) << text;
    auto out = exec::maintain_incremental(prior, v, v, BaseFactDelta{}, **program, no_limits());
    ASSERT_TRUE(out.ok());
    EXPECT_FALSE(out->has_value()) << text;
  }
  // A reverse name lookup is maintained; a prior result naming a predicate
  // the program lacks is not.
  const char* by_name = "p(X) :- attr(X, \"name\", \"main\").";
  auto program = exec::compile_program(by_name, PlanStats{});
  ASSERT_TRUE(program.ok());
  DerivedRelations prior = scratch(v, by_name);
  EXPECT_TRUE(exec::maintain_incremental(prior, v, v, BaseFactDelta{}, **program, no_limits())->has_value());
  prior["gone"] = {};
  EXPECT_FALSE(exec::maintain_incremental(prior, v, v, BaseFactDelta{}, **program, no_limits())->has_value());
}

TEST(IncrementalTest, SupportedFactsSurviveTheRemovalOfOneDerivation) {
  Graph g0;
  g0.edges = {{1, 2, "E"}, {2, 3, "E"}, {1, 3, "E"}};
  Graph g1 = g0;
  g1.edges.erase({2, 3, "E"});
  const TestView before = g0.view(1), after = g1.view(2);
  const char* ids = "r(Y) :- edge(\"1\", Y, \"E\"). r(Y) :- r(X), edge(X, Y, \"E\").";
  const auto result = maintained(scratch(before, ids), before, after, ids);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->at("r").size(), 2u);  // 3 is still reached directly
}

}  // namespace
}  // namespace quor::derive
