// Incremental maintenance: eligibility, and maintained results equal to a
// scratch evaluation over random insert and delete deltas.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <map>
#include <random>
#include <set>

#include "derive/exec.h"
#include "derive/materialize.h"
#include "derive/packs.h"
#include "derive/parser_ext.h"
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

// The relations as text, for failure messages.
std::string show(const DerivedRelations& relations) {
  std::string out;
  for (const auto& [name, tuples] : relations) {
    out += name + ":";
    for (const Tuple& t : tuples) {
      out += " (";
      for (size_t i = 0; i < t.size(); ++i) out += (i ? ", " : "") + text_form(t[i]);
      out += ")";
    }
    out += "\n";
  }
  return out;
}

DerivedRelations scratch(const StoreView& view, const DeriveProgram& parsed) {
  auto out = exec::evaluate_program(view, parsed, PlanStats{{}, 14, 22}, no_limits());
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().display());
  return out.ok() ? out->relations : DerivedRelations{};
}

DeriveProgram parsed_program(std::string_view text) {
  auto parsed = parser_ext::parse_program(text);
  EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error().display());
  return parsed.ok() ? std::move(parsed).value() : DeriveProgram{};
}

DerivedRelations scratch(const StoreView& view, std::string_view text) { return scratch(view, parsed_program(text)); }

// Whether a node has an edge of the type at one end in the view.
exec::HasEdgeAt edges_at(const StoreView& view) {
  return [&view](u128 id, const std::string& type, bool at_dst) {
    return !(at_dst ? view.in_edges(id, type) : view.out_edges(id, type)).empty();
  };
}

std::optional<DerivedRelations> maintained(const DerivedRelations& prior, const StoreView& before,
                                           const StoreView& after, const DeriveProgram& parsed,
                                           const BaseFactDelta* given, bool readable = false) {
  auto program = exec::compile_program(parsed, PlanStats{{}, 14, 22});
  EXPECT_TRUE(program.ok());
  if (!program.ok()) return std::nullopt;
  BaseFactDelta delta = given != nullptr ? *given : fact_delta(stored_facts(before), stored_facts(after));
  if (readable) {
    if (auto part = exec::readable_part(delta, **program, edges_at(after))) delta = std::move(*part);
  }
  auto out = exec::maintain_incremental(prior, before, after, delta, **program, no_limits());
  EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error().display());
  return out.ok() ? *out : std::nullopt;
}

// Maintains prior into `after` over the given delta, or over the delta of
// every stored fact compared when none is given.
std::optional<DerivedRelations> maintained(const DerivedRelations& prior, const StoreView& before,
                                           const StoreView& after, std::string_view text,
                                           const BaseFactDelta* given = nullptr) {
  return maintained(prior, before, after, parsed_program(text), given);
}

// A maintenance over one delta: nullptr for the delta of every stored fact
// compared; the note is added to the context of a failure.
// With `readable`, over the part of the delta the program reads.
struct MaintainedOver {
  const BaseFactDelta* delta = nullptr;
  const char* note = "";
  bool readable = false;
};

// Derives `text` over `before`, maintains that result into `after` over each
// delta and checks each against a derivation from scratch over `after`. The
// text is parsed and both derivations from scratch are made once for all the
// deltas: under the sanitizers they are most of a check's time.
void expect_maintained_equals_scratch(const StoreView& before, const StoreView& after, std::string_view text,
                                      const std::string& context,
                                      std::initializer_list<MaintainedOver> deltas = {MaintainedOver{}}) {
  const DeriveProgram parsed = parsed_program(text);
  const DerivedRelations prior = scratch(before, parsed);
  const DerivedRelations expected = scratch(after, parsed);
  for (const MaintainedOver& over : deltas) {
    const auto result = maintained(prior, before, after, parsed, over.delta, over.readable);
    ASSERT_TRUE(result.has_value()) << context << over.note;
    EXPECT_TRUE(*result == expected) << context << over.note << "\nmaintained\n"
                                     << show(*result) << "scratch\n"
                                     << show(expected) << "prior\n"
                                     << show(prior);
  }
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
      // lower relations read positively and negated by strata above them,
      // some only there, some changed and read as they were while an upper
      // stratum over-deletes
      "a(X) :- node(X, \"F\"). k(X) :- node(X, \"C\"). b(X, Y) :- a(X), edge(X, Y, \"E\").\n"
      "c(Y) :- b(X, Y), \\+ a(Y). d(X) :- k(X), \\+ c(X), edge(X, Y, \"R\"), a(Y).",
      // a node type negated at a bound node, and facts with several
      // derivations that lose some of them (put back together)
      "s(X, Y) :- edge(X, Y, \"E\"), \\+ node(Y, \"C\"). s(X, Y) :- edge(X, Y, \"R\"), node(Y, \"F\").\n"
      "t(X, N) :- s(X, Y), attr(Y, \"name\", N), \\+ node(X, \"ROOT\"). t(X, N) :- node(X, \"C\"), attr(X, \"name\", N).",
      // bodies whose written order starts away from the head's variables
      "m(X) :- edge(Y, Z, \"R\"), node(Z, \"F\"), edge(X, Y, \"E\"). m(X) :- attr(Y, \"name\", \"n2\"), edge(X, Y, \"R\").\n"
      "v(X, N) :- m(Y), attr(Y, \"name\", N), edge(X, Y, \"E\"), \\+ m(X).",
      // facts put back from their head's values through a body planned to
      // reach them last: a stored literal or a lower relation at the end
      // binds the endpoints the planned first steps would have bound
      "w(D, N) :- edge(I, C, \"R\"), node(I, \"F\"), attr(C, \"name\", N), edge(D, I, \"E\").\n"
      "w(D, N) :- edge(D, C, \"R\"), attr(C, \"name\", N).",
      "u(X, Y) :- edge(X, Y, \"E\"). u(X, Y) :- edge(Y, X, \"R\").\n"
      "z(D, N) :- u(I, C), attr(C, \"name\", N), \\+ node(I, \"ROOT\"), u(D, I). z(D, N) :- edge(D, C, \"R\"), attr(C, \"name\", N).",
      // a lower relation's change read after steps that share none of its
      // variables, reached back from it through a relation and an edge
      "l(X, N) :- attr(X, \"name\", N), node(X, \"F\"). k(X, Y) :- edge(X, Y, \"R\").\n"
      "h(Y, N) :- k(W, Y), \\+ node(W, \"ROOT\"), edge(X, W, \"E\"), l(X, N). h(Y, N) :- h(X, N), edge(X, Y, \"E\"), l(Y, N).",
      // the same, the planned first step sharing nothing with the change:
      // the walk back from it reaches that step last
      "l(X, N) :- attr(X, \"name\", N), node(X, \"F\").\n"
      "h(Y, N) :- edge(W, V, \"E\"), edge(Y, W, \"R\"), edge(V, X, \"E\"), l(X, N).",
      // steps that bind a value a later step would bind first (a computed
      // text, an attribute's value, a node's type), and one moved past a
      // negation of what it binds
      "u(X, Y) :- edge(X, Y, \"E\"). g(X) :- edge(Y, Z, \"R\"), concat(Z, \"\", V), u(X, V).\n"
      "nm(X, N) :- node(X, \"C\"), attr(X, \"name\", N). f(X) :- node(Y, \"F\"), attr(Y, \"name\", N), nm(X, N).\n"
      "ty(X, T) :- edge(X, Y, \"E\"), node(X, T). e(X) :- edge(Y, Z, \"R\"), node(Z, T), ty(X, T).\n"
      "n(X) :- edge(Y, Z, \"R\"), \\+ node(Z, \"C\"), u(X, Z).",
  };
  std::mt19937_64 rng(7);
  int maintained_runs = 0;
  for (int round = 0; round < 60; ++round) {
    const Graph g0 = random_graph(rng);
    const Graph g1 = mutate(g0, rng);
    const TestView before = g0.view(1);
    const TestView after = g1.view(2);
    for (const char* text : programs) {
      expect_maintained_equals_scratch(before, after, text, fmt::format("{} round {}", text, round));
      ++maintained_runs;
    }
  }
  EXPECT_EQ(maintained_runs, 60 * static_cast<int>(std::size(programs)));
}

// A few changed rows join and negate a large relation whose keys repeat:
// each maintained result equals the derivation from scratch, for one
// changed row and for several.
TEST(IncrementalTest, FewChangedRowsMatchALargeRelationAsAnIndexWould) {
  const char* text =
      "l(X, N) :- node(X, \"F\"), attr(X, \"name\", N).\n"
      "j(C, X) :- node(C, \"C\"), attr(C, \"name\", N), l(X, N).\n"
      "o(C) :- node(C, \"C\"), attr(C, \"name\", N), \\+ l(_, N).";
  Graph g0;
  for (uint64_t id = 1; id <= 300; ++id) g0.nodes.emplace(id, "F", "n" + std::to_string(id % 5));
  g0.nodes.emplace(1000, "C", "n1");
  for (const size_t changed : {size_t{1}, size_t{2}, size_t{4}, size_t{5}, size_t{9}}) {
    Graph g1 = g0;
    // Callers named as some functions are and as none is, one function of
    // a name gone and one more of another.
    for (size_t k = 0; k < changed; ++k) g1.nodes.emplace(2000 + k, "C", "n" + std::to_string(k % 7));
    g1.nodes.erase({5, "F", "n0"});
    g1.nodes.emplace(301, "F", "n6");
    expect_maintained_equals_scratch(g0.view(1), g1.view(2), text, fmt::format("{} changed callers", changed));
    expect_maintained_equals_scratch(g1.view(2), g0.view(3), text, fmt::format("{} callers gone", changed));
  }
}

// The compiled rule of `program` at `index` among those with head `head`.
const CompiledRule* rule_of(const Program& program, std::string_view head, size_t index) {
  for (const CompiledRule& rule : program.compiled()) {
    if (rule.plan->head == head && index-- == 0) return &rule;
  }
  return nullptr;
}

// The steps in `order`, as text, for failure messages.
std::string steps_text(const CompiledRule& rule, const std::vector<size_t>& order) {
  std::string out;
  for (const size_t i : order) {
    out += fmt::format(" {}:{}{}", i, rule.steps[i].lit->negated ? "\\+" : "", datalog::debug_text(rule.steps[i].lit->atom));
  }
  return out;
}

struct OrderCase {
  const char* program;
  const char* head;
  size_t rule;  // among the rules of head
  std::vector<size_t> order;
};

// A fact put back walks from its head's values: a planned first step that
// would scan its whole slice gives way to a later one joined on the head,
// and every step joined on what is bound keeps its planned place (a
// recursive relation read from its free side would yield its whole closure
// per row). A step is not moved ahead of one that would bind its variables
// to values other than node ids (a computed text, an attribute's value, a
// node's type).
TEST(IncrementalTest, HeadBoundOrderMovesOnlyPastScansItKeepsExact) {
  const OrderCase cases[] = {
      {"w(D, N) :- edge(I, C, \"R\"), node(I, \"F\"), attr(C, \"name\", N), edge(D, I, \"E\").", "w", 0, {3, 0, 1, 2}},
      {"tc(X, Y) :- edge(X, Y, \"E\"). tc(X, Z) :- edge(X, Y, \"E\"), tc(Y, Z).", "tc", 1, {0, 1}},
      {"tc(X, Y) :- edge(X, Y, \"E\"). tc(X, Z) :- tc(X, Y), edge(Y, Z, \"E\").", "tc", 1, {0, 1}},
      {"l(X, N) :- attr(X, \"name\", N), node(X, \"F\").\n"
       "h(Y, N) :- edge(W, V, \"E\"), edge(Y, W, \"R\"), edge(V, X, \"E\"), l(X, N).",
       "h", 0, {1, 0, 2, 3}},
      {"u(X, Y) :- edge(X, Y, \"E\"). g(X) :- edge(Y, Z, \"R\"), concat(Z, \"\", V), u(X, V).", "g", 0, {0, 1, 2}},
      {"nm(X, N) :- node(X, \"C\"), attr(X, \"name\", N). f(X) :- node(Y, \"F\"), attr(Y, \"name\", N), nm(X, N).",
       "f", 0, {0, 1, 2}},
      {"ty(X, T) :- edge(X, Y, \"E\"), node(X, T). e(X) :- edge(Y, Z, \"R\"), node(Z, T), ty(X, T).", "e", 0, {0, 1, 2}},
      {"u(X, Y) :- edge(X, Y, \"E\"). n(X) :- edge(Y, Z, \"R\"), \\+ node(Z, \"C\"), u(X, Z).", "n", 0, {2, 0, 1}},
  };
  for (const OrderCase& c : cases) {
    auto program = exec::compile_program(c.program, PlanStats{{}, 14, 22});
    ASSERT_TRUE(program.ok()) << c.program;
    const CompiledRule* rule = rule_of(**program, c.head, c.rule);
    ASSERT_NE(rule, nullptr) << c.program;
    const auto order = exec::head_bound_order(*rule);
    EXPECT_EQ(order, c.order) << c.program << "\ngot" << steps_text(*rule, order);
  }
}

// A relation's change read after steps that share none of its variables
// walks back from it through the steps it binds (the path the random
// deltas above take); one read after steps it joins straight on keeps their
// planned order behind it; and none starts from a change that a step before
// it cannot follow exactly.
TEST(IncrementalTest, SeedFirstOrderWalksBackFromALateChange) {
  const OrderCase cases[] = {
      {"l(X, N) :- attr(X, \"name\", N), node(X, \"F\").\n"
       "h(Y, N) :- edge(W, V, \"E\"), edge(Y, W, \"R\"), edge(V, X, \"E\"), l(X, N).",
       "h", 0, {3, 2, 0, 1}},
      {"tc(X, Y) :- edge(X, Y, \"E\"). tc(X, Z) :- edge(X, Y, \"E\"), tc(Y, Z).", "tc", 1, {1, 0}},
      {"u(X, Y) :- edge(X, Y, \"E\"). g(X) :- edge(Y, Z, \"R\"), concat(Z, \"\", V), u(X, V).", "g", 0, {}},
  };
  for (const OrderCase& c : cases) {
    auto program = exec::compile_program(c.program, PlanStats{{}, 14, 22});
    ASSERT_TRUE(program.ok()) << c.program;
    const CompiledRule* rule = rule_of(**program, c.head, c.rule);
    ASSERT_NE(rule, nullptr) << c.program;
    const size_t last = rule->steps.size() - 1;
    const auto order = exec::seed_first_order(*rule, last);
    EXPECT_EQ(order.value_or(std::vector<size_t>{}), c.order) << c.program << "\ngot" << (order ? steps_text(*rule, *order) : " nothing");
  }
}

// Walking back, a step that only drops rows goes first, then one joined on
// a node id (a stored literal's node, or a slot marked as holding ids), and
// a step joined only on a text (a method's name) last; ties keep the
// planned order.
TEST(IncrementalTest, SeedFirstOrderJoinsOnNodeIdsBeforeTexts) {
  struct Case {
    std::string program;
    std::vector<const char*> id_vars;  // known to hold node ids besides the stored literals' nodes
    const char* order;                 // from the change to rc(C, N) back
  };
  const std::string calls =
      "rc(C, N) :- node(C, \"CALL\"), attr(C, \"name\", N). rd(C, D) :- edge(C, D, \"R\").\n"
      "rt(D, T) :- edge(D, T, \"T\"). mt(T, N, M) :- edge(T, M, \"HAS\"), attr(M, \"name\", N).\n"
      "bad(C) :- node(C, \"BAD\"). many(C, X) :- edge(C, X, \"MANY\").\n";
  const Case cases[] = {
      {calls + "hit(C, M) :- rt(D, T), mt(T, N, M), rd(C, D), rc(C, N).", {"C", "D"}, "rc(C,N) rd(C,D) rt(D,T) mt(T,N,M)"},
      // Nothing known of the relations' values: the planned order.
      {calls + "hit(C, M) :- rt(D, T), mt(T, N, M), rd(C, D), rc(C, N).", {}, "rc(C,N) mt(T,N,M) rt(D,T) rd(C,D)"},
      {calls + "hit(C, M) :- rt(D, T), mt(T, N, M), \\+ bad(C), rd(C, D), rc(C, N).", {"C"},
       "rc(C,N) bad(C) rd(C,D) rt(D,T) mt(T,N,M)"},
      {calls + "hit(C, M) :- mt(T, N, M), edge(D, T, \"T\"), edge(C, D, \"R\"), rc(C, N).", {},
       "rc(C,N) edge(C,D,_) edge(D,T,_) mt(T,N,M)"},
      // A bound step with a wildcard may yield a row per match: weighed as
      // a join on its id, not moved first as a filter.
      {calls + "hit(C, M) :- rt(D, T), mt(T, N, M), rd(C, D), many(C, _), rc(C, N).", {"C", "D"},
       "rc(C,N) rd(C,D) rt(D,T) many(C,_) mt(T,N,M)"},
  };
  for (const Case& c : cases) {
    auto program = exec::compile_program(c.program, PlanStats{{}, 14, 22});
    ASSERT_TRUE(program.ok()) << c.program;
    const CompiledRule* rule = rule_of(**program, "hit", 0);
    ASSERT_NE(rule, nullptr) << c.program;
    std::vector<uint8_t> ids(rule->vars.size(), 0);
    for (const char* v : c.id_vars) {
      const auto at = std::find(rule->vars.begin(), rule->vars.end(), v);
      ASSERT_NE(at, rule->vars.end()) << v;
      ids[static_cast<size_t>(at - rule->vars.begin())] = 1;
    }
    size_t change = 0;
    while (change < rule->steps.size() && rule->steps[change].lit->atom.predicate != "rc") ++change;
    ASSERT_GT(change, 0u) << c.program;
    ASSERT_LT(change, rule->steps.size()) << c.program;
    const auto order = exec::seed_first_order(*rule, change, &ids);
    ASSERT_TRUE(order.has_value()) << c.program;
    std::string got;
    for (const size_t i : *order) {
      const Step& s = rule->steps[i];
      got += (got.empty() ? "" : " ") + s.lit->atom.predicate + "(";
      for (size_t p = 0; p < s.args.size(); ++p) {
        got += (p ? "," : "") + (s.args[p].is_var() ? rule->vars[s.args[p].slot] : std::string("_"));
      }
      got += ")";
    }
    EXPECT_EQ(got, c.order) << c.program;
  }
}

// The relations of text maintained from prior (before's) to after under a
// 2 MiB memory guard, far below what pairing a change with every fact of a
// common text would take; nothing, with a failure, when maintenance errs
// or declines.
std::optional<DerivedRelations> maintained_under_guard(const DerivedRelations& prior, const TestView& before,
                                                       const TestView& after, const std::string& text) {
  auto program = exec::compile_program(text, PlanStats{{}, 14, 22});
  if (!program.ok()) {
    ADD_FAILURE() << program.error().display();
    return std::nullopt;
  }
  const BaseFactDelta delta = fact_delta(stored_facts(before), stored_facts(after));
  EvalOptions guarded;
  guarded.memory_limit_bytes = 2 << 20;
  auto out = exec::maintain_incremental(prior, before, after, delta, **program, no_limits(), guarded);
  if (!out.ok()) {
    ADD_FAILURE() << out.error().display();
    return std::nullopt;
  }
  if (!out->has_value()) ADD_FAILURE() << "maintenance declined";
  return std::move(*out);
}

// New calls of a common method name, each on a declaration of one type:
// maintenance walks from them through their declarations to their type's
// one method of that name, instead of pairing each call with the method of
// that name of every type (2,000 rows a call, past the memory guard).
TEST(IncrementalTest, NewCallsReachTheirMethodsThroughTheirDeclarations) {
  const std::string text =
      "rc(C, N) :- node(C, \"CALL\"), attr(C, \"name\", N). rd(C, D) :- edge(C, D, \"R\").\n"
      "rt(D, T) :- edge(D, T, \"T\"). mt(T, N, M) :- edge(T, M, \"HAS\"), attr(M, \"name\", N).\n"
      "hit(C, M) :- rt(D, T), mt(T, N, M), rd(C, D), rc(C, N).";
  constexpr uint64_t kTypes = 2'000, kCalls = 40;
  TestView before, after;
  for (TestView* v : {&before, &after}) {
    for (uint64_t t = 0; t < kTypes; ++t) {
      const u128 type = 10'000 + t, method = 20'000 + t;
      v->node(type, "TYPE", "T" + std::to_string(t)).node(method, "FUNCTION", "new").edge(type, method, "HAS");
    }
    for (uint64_t c = 0; c < kCalls; ++c) {
      const u128 decl = 30'000 + c;
      v->node(decl, "DECL", "d").edge(decl, 10'000 + c * 7, "T");
      // The calls of the first half are there before, the rest come new.
      if (v == &after || c < kCalls / 2) v->node(40'000 + c, "CALL", "new").edge(40'000 + c, decl, "R");
    }
  }
  before.set_generation(1);
  after.set_generation(2);
  const DerivedRelations prior = scratch(before, text);
  ASSERT_EQ(prior.at("hit").size(), kCalls / 2);
  const std::optional<DerivedRelations> out = maintained_under_guard(prior, before, after, text);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(*out == scratch(after, text)) << show(*out);
  EXPECT_EQ(out->at("hit").size(), kCalls);
}

// The order maintenance evaluates a rule in from a small change, given the
// relations' counts. Walking back from a changed method (mt) whose type and
// name are texts, both the calls of its name (rc) and the receivers of its
// type (rt) join on a text only: the smaller goes first, even where the
// planned order could follow the change. Where the step planned next is
// joined on a node id, or no smaller join on a text waits, the planned
// order stands: a step joined on an id may still hold thousands of facts
// per id (q below), and the planner's order walked from d finds few X.
TEST(IncrementalTest, SeedFirstOrderJoinsTheSmallerRelationOnATextFirst) {
  const std::string methods =
      "rc(C, N) :- node(C, \"CALL\"), attr(C, \"name\", N). rd(C, D) :- edge(C, D, \"R\").\n"
      "rt(D, T) :- edge(D, X, \"T\"), attr(X, \"name\", T).\n"
      "mt(T, N, M) :- edge(X, M, \"HAS\"), attr(X, \"name\", T), attr(M, \"name\", N).\n"
      "hit(C, M) :- rc(C, N), rd(C, D), rt(D, T), mt(T, N, M).";
  const std::string ids_per_text =
      "p(T, X) :- edge(X, Y, \"P\"), attr(Y, \"name\", T). q(X, F) :- edge(X, F, \"Q\").\n"
      "d(T, F) :- edge(F, Y, \"D\"), attr(Y, \"name\", T).\n"
      "h(X, F) :- p(T, X), q(X, F), d(T, F).";
  struct Case {
    const std::string* text;
    const char* head;
    const char* change;
    std::vector<const char*> id_vars;
    std::vector<std::pair<const char*, uint64_t>> sizes;  // facts per relation
    const char* order;
  };
  const Case cases[] = {
      {&methods, "hit", "mt", {"C", "D", "M"}, {{"rc", 50'000}, {"rd", 50'000}, {"rt", 40}}, "mt rt rd rc"},
      {&methods, "hit", "mt", {"C", "D", "M"}, {{"rc", 40}, {"rd", 40}, {"rt", 50'000}}, "mt rc rd rt"},
      // A tie keeps the planned order.
      {&methods, "hit", "mt", {"C", "D", "M"}, {{"rc", 40}, {"rd", 40}, {"rt", 40}}, "mt rc rd rt"},
      // Only the planned next step (p) joins on a text: q, though joined on
      // the id F, holds thousands of facts per F.
      {&ids_per_text, "h", "d", {"X", "F"}, {{"p", 50}, {"q", 50'000}}, "d p q"},
      {&ids_per_text, "h", "d", {"X", "F"}, {{"p", 50'000}, {"q", 50}}, "d p q"},
      // Were F a text, q would be the smaller join on a text.
      {&ids_per_text, "h", "d", {"X"}, {{"p", 50'000}, {"q", 50}}, "d q p"},
  };
  for (const Case& c : cases) {
    auto program = exec::compile_program(*c.text, PlanStats{{}, 14, 22});
    ASSERT_TRUE(program.ok());
    const CompiledRule* rule = rule_of(**program, c.head, 0);
    ASSERT_NE(rule, nullptr);
    const auto step_of = [&](const std::string& predicate) {
      size_t i = 0;
      while (i < rule->steps.size() && rule->steps[i].lit->atom.predicate != predicate) ++i;
      return i;
    };
    const size_t change = step_of(c.change);
    ASSERT_LT(change, rule->steps.size());
    std::vector<uint8_t> ids(rule->vars.size(), 0);
    for (const char* v : c.id_vars) {
      const auto at = std::find(rule->vars.begin(), rule->vars.end(), v);
      ASSERT_NE(at, rule->vars.end()) << v;
      ids[static_cast<size_t>(at - rule->vars.begin())] = 1;
    }
    std::vector<uint64_t> sizes(rule->steps.size(), UINT64_MAX);
    for (const auto& [predicate, count] : c.sizes) sizes.at(step_of(predicate)) = count;
    std::string got;
    for (const size_t i : exec::seed_first_order(*rule, change, &ids, &sizes).value_or(std::vector<size_t>{})) {
      got += (got.empty() ? "" : " ") + rule->steps[i].lit->atom.predicate;
    }
    EXPECT_EQ(got, c.order) << c.head << " " << c.sizes.front().first << "=" << c.sizes.front().second;
  }
}

// A deleted file's types take their methods (all named `new`) with them:
// maintenance walks from each lost method to the few receivers declared of
// its type, instead of pairing it with every call of `new` in the project
// (thousands of rows per method, past the memory guard), and gives the
// scratch evaluation's facts.
TEST(IncrementalTest, DeletedMethodsReachOnlyTheCallsOnTheirTypesReceivers) {
  const std::string text =
      "rc(C, N) :- node(C, \"CALL\"), attr(C, \"name\", N). rd(C, D) :- edge(C, D, \"R\").\n"
      "rt(D, T) :- edge(D, X, \"T\"), attr(X, \"name\", T).\n"
      "mt(T, N, M) :- edge(X, M, \"HAS\"), attr(X, \"name\", T), attr(M, \"name\", N).\n"
      "hit(C, M) :- rc(C, N), rd(C, D), rt(D, T), mt(T, N, M).";
  constexpr uint64_t kKept = 200, kDeleted = 40, kCallsPerKept = 25;
  TestView before, after;
  for (TestView* v : {&before, &after}) {
    for (uint64_t t = 0; t < kKept + kDeleted; ++t) {
      const bool deleted = t >= kKept;
      const u128 type = 10'000 + t, method = 20'000 + t, decl = 30'000 + t;
      if (v == &before || !deleted) {
        v->node(type, "TYPE", "T" + std::to_string(t)).node(method, "FUNCTION", "new").edge(type, method, "HAS");
        v->edge(decl, type, "T");
      }
      v->node(decl, "DECL", "d");
      // The calls on the deleted types' receivers are in other files: they stay.
      const uint64_t calls = deleted ? 1 : kCallsPerKept;
      for (uint64_t c = 0; c < calls; ++c) {
        const u128 call = 100'000 + t * 100 + c;
        v->node(call, "CALL", "new").edge(call, decl, "R");
      }
    }
  }
  before.set_generation(1);
  after.set_generation(2);
  const DerivedRelations prior = scratch(before, text);
  ASSERT_EQ(prior.at("hit").size(), kKept * kCallsPerKept + kDeleted);
  const std::optional<DerivedRelations> out = maintained_under_guard(prior, before, after, text);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(*out == scratch(after, text)) << show(*out);
  EXPECT_EQ(out->at("hit").size(), kKept * kCallsPerKept);
}

// The receiver-typing pack over calls of one common method name, each on a
// declaration annotated with its type, when a file goes: the impls of some
// types (whose methods are lost) or the declarations of some receivers.
// The deleted types' receivers and a few others name their type in one form
// (a path or the bare name), the rest by the bare name. Maintenance reaches
// only the calls on those types' receivers and on receivers typed by a path
// (pairing a lost method with every call of its name is past the guard),
// reads no whole node type of the current state, and gives what a scratch
// evaluation gives.
TEST(IncrementalTest, ReceiverTypingPackMaintainsDeletionsWithinTheGuard) {
  const std::string text = stdlib_pack_text("@stdlib/rust_receiver_typing").value();
  struct Case {
    const char* form;   // what the annotation puts before the type's name
    const char* outer;  // what the impl's name puts before it (a name with colons)
    bool impls_go;      // the deleted types' impls go, else their receivers' declarations
  };
  const Case cases[] = {
      {"", "", true},         {"crate::m::", "", true},  {"self::", "", true},   {"super::m::", "", true},
      {"crate::", "m::", true}, {"", "", false},        {"crate::m::", "", false}, {"self::", "", false},
      {"super::m::", "", false}, {"crate::", "m::", false}};
  constexpr uint64_t kKept = 200, kDeleted = 40, kCallsPerKept = 25;
  for (const Case& c : cases) {
    const std::string context =
        fmt::format("form '{}', impl name '{}', {}", c.form, c.outer, c.impls_go ? "impls deleted" : "receivers deleted");
    TestView before, after;
    for (TestView* v : {&before, &after}) {
      for (uint64_t t = 0; t < kKept + kDeleted; ++t) {
        const bool deleted = t >= kKept && v == &after, formed = t >= kKept || t % 50 == 0;
        const u128 block = 10'000 + t, method = 20'000 + t, decl = 30'000 + t;
        const std::string type = (formed ? c.outer : "") + ("T" + std::to_string(t));
        const std::string file = "t" + std::to_string(t) + ".rs";
        if (!(deleted && c.impls_go)) {
          v->node(block, "IMPL_BLOCK", type, file).node(method, "FUNCTION", "new", file).edge(block, method, "HAS_METHOD");
        }
        if (!(deleted && !c.impls_go)) {
          const std::string annotation = fmt::format(R"({{"typeAnnotation":"{}{}"}})", formed ? c.form : "", type);
          v->node(decl, "VARIABLE", "v", "u" + std::to_string(t) + ".rs", annotation);
        }
        // The calls on the deleted receivers stay: only their declarations go.
        const uint64_t calls = t >= kKept ? 1 : kCallsPerKept;
        for (uint64_t k = 0; k < calls; ++k) {
          const u128 call = 100'000 + t * 100 + k;
          v->node(call, "CALL", "new", "c" + std::to_string(t % 7) + ".rs");
          if (!(deleted && !c.impls_go)) v->edge(call, decl, "READS_FROM");
        }
      }
    }
    before.set_generation(1);
    after.set_generation(2);
    const DerivedRelations prior = scratch(before, text);
    ASSERT_EQ(prior.at("typed_call").size(), kKept * kCallsPerKept + kDeleted) << context;
    // The current state is not read a whole node or edge type at a time:
    // each lost fact is asked again of its own nodes (a lost impl block's
    // too).
    const int reads = after.type_reads();
    const std::optional<DerivedRelations> out = maintained_under_guard(prior, before, after, text);
    ASSERT_TRUE(out.has_value()) << context;
    EXPECT_EQ(after.type_reads(), reads) << context;
    EXPECT_TRUE(*out == scratch(after, text)) << context;
    EXPECT_EQ(out->at("typed_call").size(), kKept * kCallsPerKept) << context;
  }
}

// The hashed relations as sorted lists, for comparing with a result's.
DerivedRelations lists_of(const RelationMap& hashed) {
  DerivedRelations out = to_derived(hashed);
  sort_relations(out);
  return out;
}

// Maintenance twice in a row, each time from the hashed relations the step
// before left (a scratch evaluation's, or none at first so that only the
// maintained strata are hashed), equals scratch at every step, and what it
// leaves hashed is exactly its result's lists.
TEST(IncrementalTest, MaintenanceFromKeptHashedRelationsEqualsScratch) {
  const char* programs[] = {
      "tc(X, Y) :- edge(X, Y, \"E\"). tc(X, Z) :- tc(X, Y), edge(Y, Z, \"E\").",
      "r(Y) :- node(R, \"ROOT\"), edge(R, Y, \"E\"). r(Y) :- r(X), edge(X, Y, \"E\").\n"
      "u(X) :- node(X, \"F\"), \\+ r(X). w(X, Y) :- u(X), edge(X, Y, \"R\"), r(Y).",
      "q(3). q(X) :- node(X, \"C\"). q(Y) :- q(X), edge(X, Y, \"R\"). s(X) :- q(X), \\+ node(X, \"F\").",
  };
  std::mt19937_64 rng(11);
  int steps = 0;
  for (const bool from_scratch_hashed : {true, false}) {
    for (int round = 0; round < 30; ++round) {
      const Graph g0 = random_graph(rng);
      const Graph g1 = mutate(g0, rng);
      const Graph g2 = mutate(g1, rng);
      const TestView views[] = {g0.view(1), g1.view(2), g2.view(3)};
      for (const char* text : programs) {
        const std::string context = fmt::format("{} round {}, scratch hashed {}", text, round, from_scratch_hashed);
        auto first = exec::evaluate_source(views[0], text, PlanStats{{}, 14, 22}, no_limits(), {}, {}, true);
        ASSERT_TRUE(first.ok()) << context;
        ASSERT_TRUE(first->hashed.has_value()) << context;
        EXPECT_EQ(lists_of(*first->hashed), first->relations) << context;
        DerivedRelations prior = first->relations;
        RelationMap hashed = from_scratch_hashed ? std::move(*first->hashed) : RelationMap{};
        auto program = exec::compile_program(text, PlanStats{{}, 14, 22});
        ASSERT_TRUE(program.ok()) << context;
        for (size_t step = 1; step < 3; ++step) {
          const BaseFactDelta delta = fact_delta(stored_facts(views[step - 1]), stored_facts(views[step]));
          auto out = exec::maintain_incremental_taking(prior, views[step - 1], views[step], delta, **program,
                                                       no_limits(), {}, std::nullopt, &hashed);
          ASSERT_TRUE(out.ok()) << context << (out.ok() ? "" : out.error().display());
          ASSERT_TRUE(out->has_value()) << context;
          EXPECT_TRUE(hashed.empty()) << context;
          const DerivedRelations expected = scratch(views[step], text);
          EXPECT_TRUE((*out)->relations == expected) << context << " step " << step << "\nmaintained\n"
                                                     << show((*out)->relations) << "scratch\n"
                                                     << show(expected);
          for (const auto& [name, list] : lists_of((*out)->hashed)) {
            EXPECT_EQ(list, (*out)->relations.at(name)) << context << " step " << step << ": " << name;
          }
          prior = std::move((*out)->relations);
          hashed = std::move((*out)->hashed);
          ++steps;
        }
      }
    }
  }
  EXPECT_EQ(steps, 2 * 30 * 3 * 2);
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
  // A reverse lookup by a metadata key finds its nodes through the key's
  // values, which the changed nodes cannot drive.
  const char* programs[] = {
      "p(X) :- attr(X, \"exported\", \"true\").",
  };
  for (const char* text : programs) {
    const DerivedRelations prior = scratch(v, text);
    auto program = exec::compile_program(text, PlanStats{});
    ASSERT_TRUE(program.ok()) << text << program.error().display();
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

// A graph whose nodes and edges carry metadata.
struct MetaGraph {
  std::map<uint64_t, std::tuple<std::string, std::string, std::string, std::string>> nodes;  // type, name, file, meta
  std::map<std::tuple<uint64_t, uint64_t, std::string>, std::string> edges;                  // -> metadata

  TestView view(uint64_t generation) const {
    TestView v;
    for (const auto& [id, n] : nodes) v.node(id, std::get<0>(n), std::get<1>(n), std::get<2>(n), std::get<3>(n));
    for (const auto& [key, meta] : edges) v.edge(std::get<0>(key), std::get<1>(key), std::get<2>(key), meta);
    v.set_generation(generation);
    return v;
  }
};

// Small random graphs over the vocabularies of the programs below: node
// types F, ROOT, C; edge types E, R; metadata members k and w.
struct MetaGraphs {
  std::mt19937_64 rng{11};

  std::string node_meta() {
    // Besides plain members: "k" spelt with an escape, and "k" only inside
    // a nested object (which a lookup of k does not find).
    const char* metas[] = {"", "{\"k\":\"1\"}", "{\"k\":\"2\"}", "{\"k\":\"1\",\"x\":1}", "{\"\\u006b\":\"1\"}",
                           "{\"x\":{\"k\":\"1\"}}"};
    return metas[std::uniform_int_distribution<int>(0, 5)(rng)];
  }
  std::string edge_meta() {
    const char* metas[] = {"", "{\"w\":\"1\"}", "{\"w\":\"2\"}"};
    return metas[std::uniform_int_distribution<int>(0, 2)(rng)];
  }
  void add_nodes(MetaGraph& g, int count) {
    const char* types[] = {"F", "ROOT", "C"};
    std::uniform_int_distribution<uint64_t> id(1, 14);
    std::uniform_int_distribution<int> pick(0, 2);
    for (int i = 0; i < count; ++i) {
      g.nodes[id(rng)] = {types[pick(rng)], "n" + std::to_string(pick(rng)), pick(rng) == 0 ? "a.rs" : "b.rs",
                          node_meta()};
    }
  }
  void add_edges(MetaGraph& g, int count) {
    const char* types[] = {"E", "E", "R"};
    std::uniform_int_distribution<uint64_t> id(1, 14);
    std::uniform_int_distribution<int> pick(0, 2);
    for (int i = 0; i < count; ++i) g.edges[{id(rng), id(rng), types[pick(rng)]}] = edge_meta();
  }
  MetaGraph random() {
    MetaGraph g;
    add_nodes(g, 12);
    add_edges(g, 22);
    return g;
  }
  void remove_some(MetaGraph& g) {
    std::bernoulli_distribution drop(0.25);
    std::erase_if(g.nodes, [&](const auto&) { return drop(rng); });
    std::erase_if(g.edges, [&](const auto&) { return drop(rng); });
  }
  // New metadata on some nodes and edges, every fact kept.
  void rewrite_metadata(MetaGraph& g) {
    std::bernoulli_distribution change(0.3);
    for (auto& [id, n] : g.nodes) {
      if (change(rng)) std::get<3>(n) = node_meta();
    }
    for (auto& [key, meta] : g.edges) {
      if (change(rng)) meta = edge_meta();
    }
  }
};

// The delta as the store's reader gives it (delta_of_candidates): the
// changed facts, the metadata changes of nodes and edges live in both with
// equal facts, and the metadata texts of the nodes among them.
BaseFactDelta keyed_delta(const MetaGraph& g0, const MetaGraph& g1) {
  BaseFactDelta d = fact_delta(stored_facts(g0.view(1)), stored_facts(g1.view(2)));
  d.metadata_nodes.emplace();
  d.metadata_edges.emplace();
  auto texts = std::make_shared<BaseFactDelta::NodeMetadataTexts>();
  std::set<uint64_t> ids;
  for (const auto& [id, n] : g0.nodes) ids.insert(id);
  for (const auto& [id, n] : g1.nodes) ids.insert(id);
  for (const uint64_t id : ids) {
    auto x = g0.nodes.find(id);
    auto y = g1.nodes.find(id);
    const bool in0 = x != g0.nodes.end(), in1 = y != g1.nodes.end();
    const bool same_fact = in0 && in1 && std::get<0>(x->second) == std::get<0>(y->second) &&
                           std::get<1>(x->second) == std::get<1>(y->second) &&
                           std::get<2>(x->second) == std::get<2>(y->second);
    if (same_fact && std::get<3>(x->second) == std::get<3>(y->second)) continue;
    if (same_fact) d.metadata_nodes->push_back({id, std::get<0>(y->second), false});
    if (in0) texts->before.emplace(id, std::get<3>(x->second));
    if (in1) texts->after.emplace(id, std::get<3>(y->second));
  }
  for (const auto& [key, meta] : g0.edges) {
    auto it = g1.edges.find(key);
    if (it != g1.edges.end() && it->second != meta) {
      d.metadata_edges->push_back({EdgeFactKey{std::get<0>(key), std::get<2>(key), std::get<1>(key)}, false});
    }
  }
  std::sort(d.metadata_edges->begin(), d.metadata_edges->end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  d.node_metadata = std::move(texts);
  return d;
}

TEST(IncrementalTest, StrataNegationAndMetadataLookupsAreMaintainedExactly) {
  const char* programs[] = {
      // two strata, no negation
      "p(X) :- node(X, \"F\"). q(X, Y) :- p(X), edge(X, Y, \"E\"). r(Y) :- q(_, Y), node(Y, \"C\").",
      // negation over a derived, recursive predicate
      "reach(Y) :- node(R, \"ROOT\"), edge(R, Y, \"E\"). reach(Y) :- reach(X), edge(X, Y, \"E\").\n"
      "cut(X) :- node(X, \"F\"), \\+ reach(X).",
      // negation over stored facts, with and without a wildcard
      "p(X) :- node(X, \"F\"), \\+ edge(X, _, \"E\"). q(X, Y) :- edge(X, Y, \"R\"), \\+ edge(Y, X, \"R\").",
      // negation over a relation stated by facts only
      "bad(\"n1\"). p(X) :- node(X, \"F\"), attr(X, \"name\", N), \\+ bad(N).",
      // node and edge metadata lookups, also from a bound node by another key
      "p(X, V) :- node(X, \"F\"), node_attr(X, \"k\", V). q(X) :- node(X, \"C\"), node_attr(X, \"k\", \"1\").",
      "e(X, Y) :- edge(X, Y, \"E\"), edge_attr(X, Y, \"E\", \"w\", \"1\"). f(X, V) :- e(X, Y), node_attr(Y, \"k\", V).",
      "p(X, V) :- node(X, \"F\"), attr(X, \"k\", V).",
      // recursion over a stratum that negates a metadata-derived predicate
      "bad(X) :- node(X, \"C\"), node_attr(X, \"k\", \"1\").\n"
      "tc(X, Y) :- edge(X, Y, \"E\"), \\+ bad(Y). tc(X, Z) :- tc(X, Y), edge(Y, Z, \"E\"), \\+ bad(Z).",
      // a changed node's lookup reached late in the rule: the join starts from
      // the changed nodes and walks back through the steps before it
      "p(X, N) :- node(X, \"F\"), edge(X, Y, \"E\"), attr(Y, \"name\", N).",
      "bad(X) :- node(X, \"C\"), attr(X, \"name\", \"n1\").\n"
      "r(D, V) :- edge(D, I, \"R\"), node(I, \"C\"), \\+ bad(I), edge(I, F, \"E\"), node_attr(F, \"k\", V).",
      // three strata: negation of a predicate that itself negates
      "a(X) :- node(X, \"F\"), \\+ edge(X, _, \"R\"). b(X) :- edge(X, _, \"E\"), \\+ a(X).\n"
      "c(X, N) :- attr(X, \"name\", N), node(X, _), \\+ b(X), \\+ a(X).",
      // a changed node's lookup whose node a lower relation types (F, then C
      // through two strata), and positions that are not typed: rules that
      // disagree, a position the rule leaves untyped, a recursion
      "m(X) :- node(X, \"F\"). p(Y, N) :- edge(X, Y, \"E\"), m(Y), attr(Y, \"name\", N).",
      "a(X) :- node(X, \"C\"). b(X, Y) :- a(X), edge(X, Y, \"E\"). c(X, V) :- b(X, _), node_attr(X, \"k\", V).",
      "m(X) :- node(X, \"F\"). m(X) :- node(X, \"C\"). p(X, N) :- m(X), attr(X, \"name\", N).",
      "m(X, Y) :- node(X, \"F\"), edge(X, Y, \"E\"). p(Y, N) :- m(_, Y), attr(Y, \"name\", N).",
      "t(X) :- node(X, \"ROOT\"). t(Y) :- t(X), edge(X, Y, \"E\"). p(X, N) :- t(X), attr(X, \"name\", N).",
  };
  enum class Change { Additions, Removals, Both, Metadata, All };
  const Change changes[] = {Change::Additions, Change::Removals, Change::Both, Change::Metadata, Change::All};
  MetaGraphs graphs;
  for (const Change change : changes) {
    for (int round = 0; round < 25; ++round) {
      const MetaGraph g0 = graphs.random();
      MetaGraph g1 = g0;
      if (change == Change::Removals || change == Change::Both || change == Change::All) graphs.remove_some(g1);
      if (change == Change::Additions || change == Change::Both || change == Change::All) {
        graphs.add_nodes(g1, 4);
        graphs.add_edges(g1, 7);
      }
      if (change == Change::Metadata || change == Change::All) graphs.rewrite_metadata(g1);
      const TestView before = g0.view(1);
      const TestView after = g1.view(2);
      // Over every fact compared, and over the delta the store's reader
      // gives (with which seeds are narrowed by node type and metadata key).
      const BaseFactDelta keyed = keyed_delta(g0, g1);
      for (const char* text : programs) {
        expect_maintained_equals_scratch(before, after, text,
                                         fmt::format("{} change {} round {}", text, int(change), round),
                                         {MaintainedOver{}, MaintainedOver{&keyed, ", keyed delta"},
                                          MaintainedOver{&keyed, ", the part of the keyed delta it reads", true}});
      }
    }
  }
}

// A negated edge over a maintenance's few seeds asks the store for the
// edges of those seeds only, in every form of the negation (either end a
// variable, both, and incoming edges), and the result is the one a scratch
// evaluation gives.
TEST(IncrementalTest, EdgeNegationsOfFewSeedsReadOnlyTheSeedsEdges) {
  const char* programs[] = {
      "p(X) :- node(X, \"F\"), \\+ edge(X, _, \"E\").",
      "p(X) :- node(X, \"F\"), \\+ edge(_, X, \"E\").",
      "p(X, Y) :- edge(X, Y, \"R\"), \\+ edge(Y, X, \"E\").",
      "p(X) :- node(X, \"C\"), \\+ incoming(X, _, \"R\").",
      "a(X) :- node(X, \"F\"), \\+ edge(X, _, \"R\"). b(X) :- edge(X, _, \"E\"), \\+ a(X), \\+ edge(_, X, \"R\").",
  };
  // Random graphs, their edges read by key.
  std::mt19937_64 rng(23);
  for (int round = 0; round < 40; ++round) {
    const Graph g0 = random_graph(rng);
    const Graph g1 = mutate(g0, rng);
    TestView before = g0.view(1);
    TestView after = g1.view(2);
    before.read_edges_by_key(true);
    after.read_edges_by_key(true);
    for (const char* text : programs) {
      expect_maintained_equals_scratch(before, after, text, fmt::format("{} round {}", text, round));
    }
  }
  // One node of many goes, with its edges: neither state is read a whole
  // edge type at a time.
  for (const char* text : programs) {
    TestView before, after;
    for (TestView* v : {&before, &after}) {
      for (uint64_t n = 1; n <= 300; ++n) {
        if (v == &after && n == 7) continue;
        v->node(n, n % 3 == 0 ? "C" : "F", "n");
        v->edge(n, n % 300 + 1, n % 2 == 0 ? "E" : "R");
      }
      v->read_edges_by_key(true);
    }
    before.set_generation(1);
    after.set_generation(2);
    const DerivedRelations prior = scratch(before, text);
    const int reads = before.type_reads() + after.type_reads();
    const std::optional<DerivedRelations> out = maintained(prior, before, after, text);
    ASSERT_TRUE(out.has_value()) << text;
    EXPECT_EQ(before.type_reads() + after.type_reads(), reads) << text;
    EXPECT_TRUE(*out == scratch(after, text)) << text;
  }
}

TEST(IncrementalTest, AMetadataChangeAloneReachesTheLookups) {
  MetaGraph g0;
  g0.nodes[1] = {"C", "call", "a.rs", "{\"macro\":\"true\"}"};
  g0.nodes[2] = {"C", "other", "a.rs", ""};
  g0.edges[{1, 2, "E"}] = "{\"w\":\"1\"}";
  MetaGraph g1 = g0;
  std::get<3>(g1.nodes[1]) = "";
  std::get<3>(g1.nodes[2]) = "{\"macro\":\"true\"}";
  g1.edges[{1, 2, "E"}] = "{\"w\":\"2\"}";
  const TestView before = g0.view(1), after = g1.view(2);
  EXPECT_TRUE(fact_delta(stored_facts(before), stored_facts(after)).removed_nodes.empty());
  const char* text =
      "m(C) :- node(C, \"C\"), node_attr(C, \"macro\", \"true\"). plain(C) :- node(C, \"C\"), \\+ m(C).\n"
      "w(X, V) :- edge(X, Y, \"E\"), edge_attr(X, Y, \"E\", \"w\", V).";
  const auto result = maintained(scratch(before, text), before, after, text);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, scratch(after, text));
  EXPECT_EQ(result->at("plain"), scratch(before, text).at("m"));
  EXPECT_EQ(result->at("w").size(), 1u);
}

// The node and edge types and the metadata members that a pack's text names.
struct PackConstants {
  std::vector<std::string> node_types, edge_types, keys;
};

// The quoted texts a pack passes to one of calls, at the argument after
// `before` plain-variable arguments: `node(X, "T")` gives T for
// {"node"}, 1 variable, closed. Read once per pack.
std::vector<std::string> quoted_arguments(std::string_view text, std::initializer_list<std::string_view> calls,
                                          int before, bool closed, bool colons) {
  const auto is_word = [](char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  std::vector<std::string> out;
  for (std::string_view call : calls) {
    const std::string open = std::string(call) + "(";
    for (size_t at = text.find(open); at != std::string_view::npos; at = text.find(open, at + 1)) {
      size_t i = at + open.size();
      const auto take = [&](auto&& ok) {
        const size_t from = i;
        while (i < text.size() && ok(text[i])) ++i;
        return i > from;
      };
      const auto literal = [&](std::string_view s) {
        if (text.substr(i, s.size()) != s) return false;
        i += s.size();
        return true;
      };
      bool shaped = true;
      for (int k = 0; k < before && shaped; ++k) shaped = take(is_word) && literal(", ");
      if (!shaped || !literal("\"")) continue;
      const size_t from = i;
      if (!take([&](char c) { return is_word(c) || (colons && c == ':'); })) continue;
      const size_t to = i;
      if (!literal("\"") || (closed && !literal(")"))) continue;
      out.emplace_back(text.substr(from, to - from));
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

PackConstants pack_constants(std::string_view text) {
  return PackConstants{quoted_arguments(text, {"node"}, 1, true, true),
                       quoted_arguments(text, {"edge", "incoming"}, 2, true, true),
                       quoted_arguments(text, {"node_attr"}, 1, false, false)};
}

// A random graph over what a pack reads (its constants), names and files
// from small pools.
MetaGraph pack_graph(const PackConstants& pack, std::mt19937_64& rng, const std::vector<std::string>& files) {
  const auto& node_types = pack.node_types;
  const auto& edge_types = pack.edge_types;
  const auto& keys = pack.keys;
  auto pick = [&](const auto& v) { return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)]; };
  const std::vector<std::string> names = {"new", "run", "Item", "Item::new", "crate::m::run", "self", "x"};
  const std::vector<std::string> values = {"true", "false", "Item", "crate::m", "*", "u64"};
  MetaGraph g;
  if (node_types.empty()) return g;
  for (uint64_t id = 1; id <= 60; ++id) {
    std::string meta;
    if (!keys.empty() && std::bernoulli_distribution(0.5)(rng)) {
      meta = "{\"" + pick(keys) + "\":\"" + pick(values) + "\"}";
    }
    g.nodes[id] = {pick(node_types), pick(names), pick(files), meta};
  }
  if (!edge_types.empty()) {
    std::uniform_int_distribution<uint64_t> id(1, 60);
    for (int i = 0; i < 120; ++i) g.edges[{id(rng), id(rng), pick(edge_types)}] = "";
  }
  return g;
}

TEST(IncrementalTest, RulePacksAreMaintainedExactlyWhenOneFileChanges) {
  // With the packs that materialize nodes, whose results are maintained too.
  const std::set<std::string_view> chosen = {"rust_calls",         "rust_cross_methods_ctor", "rust_receiver_typing",
                                             "rust_imports",       "rust_trait_resolve",      "js_local_refs",
                                             "js_builtins_nodes",  "js_runtime_globals_nodes", "shape_verifier",
                                             "axum_routes"};
  int maintained_packs = 0;
  std::mt19937_64 rng(5);
  for (const StdlibPack& pack : stdlib_packs()) {
    if (!chosen.contains(pack.name)) continue;
    const PackConstants constants = pack_constants(pack.text);
    for (int round = 0; round < 4; ++round) {
      const MetaGraph g0 = pack_graph(constants, rng, {"a.rs", "b.rs", "c.rs", "a.js"});
      // The file a.rs analysed again: its nodes replaced by new ones (some
      // ids kept, with new metadata), its edges redrawn.
      MetaGraph g1 = pack_graph(constants, rng, {"a.rs"});
      for (const auto& [id, n] : g0.nodes) {
        if (std::get<2>(n) != "a.rs") g1.nodes[id] = n;
      }
      std::erase_if(g1.nodes, [&](const auto& n) { return std::get<2>(n.second) == "a.rs" && n.first % 3 == 0; });
      std::erase_if(g1.edges, [&](const auto& e) {
        auto it = g1.nodes.find(std::get<0>(e.first));
        return it == g1.nodes.end() || std::get<2>(it->second) != "a.rs";
      });
      for (const auto& [key, meta] : g0.edges) {
        auto it = g0.nodes.find(std::get<0>(key));
        if (it != g0.nodes.end() && std::get<2>(it->second) != "a.rs") g1.edges[key] = meta;
      }
      const TestView before = g0.view(1), after = g1.view(2);
      const BaseFactDelta keyed = keyed_delta(g0, g1);
      expect_maintained_equals_scratch(before, after, pack.text, fmt::format("{} round {}", pack.name, round),
                                       {MaintainedOver{}, MaintainedOver{&keyed, ", keyed delta"},
                                        MaintainedOver{&keyed, ", the part of the keyed delta it reads", true}});
    }
    ++maintained_packs;
  }
  EXPECT_EQ(maintained_packs, 10);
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

// The part of a delta a program reads: what it leaves out, and that a
// maintenance over it gets what one over the whole delta gets. Node 1 is an
// F, node 2 a C; "I" is a type no program reads, as the diagnostics' issues
// are to most rule packs.
TEST(IncrementalTest, TheReadablePartLeavesOutWhatNoDerivationReads) {
  struct Case {
    const char* name;
    const char* text;
    std::function<void(MetaGraph&, MetaGraph&)> change;
    bool left_out;                 // something is left out
    size_t nodes = 0, edges = 0;   // node and edge changes kept (added and removed)
  };
  const char* typed = "p(X, N) :- node(X, \"F\"), attr(X, \"name\", N).";
  const char* anchored = "p(T, N) :- edge(S, T, \"E\"), attr(T, \"name\", N).";
  const char* ends = "q(S, D) :- edge(S, D, \"R\"), node(D, \"C\"). r(S) :- node(S, \"F\"), \\+ edge(S, _, \"R\").";
  // The node is held by a relation whose every rule holds it at an edge's
  // destination (through a second relation for g), or at either end.
  const char* via =
      "h(T) :- edge(S, T, \"E\"). g(T) :- h(T), \\+ node(T, \"C\"). p(T, N) :- g(T), attr(T, \"name\", N).";
  const char* either_end = "h(T) :- edge(S, T, \"E\"). h(T) :- edge(T, S, \"E\"). p(T, N) :- h(T), attr(T, \"name\", N).";
  const Case cases[] = {
      {"new nodes of a type no guard names", typed, [](MetaGraph&, MetaGraph& g1) {
         g1.nodes[20] = {"I", "i", "v", ""};
         g1.nodes[21] = {"F", "f", "a.rs", ""};
       }, true, 1, 0},
      {"a node that turns into a read type", typed, [](MetaGraph& g0, MetaGraph& g1) {
         g0.nodes[20] = {"I", "i", "v", ""};
         g1.nodes[20] = {"F", "i", "v", ""};
       }, false, 2, 0},
      {"new metadata of an unread node", typed, [](MetaGraph& g0, MetaGraph& g1) {
         g0.nodes[20] = {"I", "i", "v", "{\"k\":\"1\"}"};
         g1.nodes[20] = {"I", "i", "v", "{\"k\":\"2\"}"};
       }, true, 0, 0},
      {"a new node without the anchoring edge", anchored, [](MetaGraph&, MetaGraph& g1) {
         g1.nodes[20] = {"I", "i", "v", ""};
       }, true, 0, 0},
      {"a new node with a new anchoring edge", anchored, [](MetaGraph&, MetaGraph& g1) {
         g1.nodes[20] = {"I", "i", "v", ""};
         g1.edges[{1, 20, "E"}] = "";
       }, false, 1, 1},
      {"a new node under an edge that was there before it", anchored, [](MetaGraph& g0, MetaGraph& g1) {
         g0.edges[{1, 20, "E"}] = "";
         g1.edges[{1, 20, "E"}] = "";
         g1.nodes[20] = {"I", "i", "v", ""};
       }, false, 1, 0},
      {"a renamed node whose anchoring edge goes", anchored, [](MetaGraph& g0, MetaGraph& g1) {
         g0.nodes[20] = {"I", "i", "v", ""};
         g0.edges[{1, 20, "E"}] = "";
         g1.nodes[20] = {"I", "j", "v", ""};
       }, false, 2, 1},
      {"an anchor at the other end", anchored, [](MetaGraph&, MetaGraph& g1) {
         g1.nodes[20] = {"I", "i", "v", ""};
         g1.edges[{20, 1, "E"}] = "";
       }, true, 0, 1},
      {"a new node without the edge that anchors a relation's position", via, [](MetaGraph&, MetaGraph& g1) {
         g1.nodes[20] = {"I", "i", "v", ""};
       }, true, 0, 0},
      {"a new node with an edge that anchors a relation's position", via, [](MetaGraph&, MetaGraph& g1) {
         g1.nodes[20] = {"I", "i", "v", ""};
         g1.edges[{1, 20, "E"}] = "";
       }, false, 1, 1},
      {"a node that lost the edge that anchored a relation's position", via, [](MetaGraph& g0, MetaGraph& g1) {
         g0.nodes[20] = {"I", "i", "v", ""};
         g0.edges[{1, 20, "E"}] = "";
         g1.nodes[20] = {"I", "j", "v", ""};
       }, false, 2, 1},
      {"a relation's position anchored at either end", either_end, [](MetaGraph&, MetaGraph& g1) {
         g1.nodes[20] = {"I", "i", "v", ""};
       }, false, 1, 0},
      {"edges at ends of types their literals exclude", ends, [](MetaGraph&, MetaGraph& g1) {
         // 2 -> 20 is left to r (2 is of no type the delta tells), 20 -> 20
         // to neither literal.
         g1.nodes[20] = {"I", "i", "v", ""};
         g1.edges[{2, 20, "R"}] = "";
         g1.edges[{20, 20, "R"}] = "";
         g1.edges[{1, 2, "R"}] = "";
       }, true, 0, 2},
      {"edges removed with their end", ends, [](MetaGraph& g0, MetaGraph&) {
         g0.nodes[20] = {"I", "i", "v", ""};
         g0.edges[{20, 2, "R"}] = "";
         g0.edges[{20, 20, "R"}] = "";
       }, true, 0, 1},
      {"an unguarded node read", "p(X, T) :- edge(X, _, \"E\"), node(X, T).", [](MetaGraph&, MetaGraph& g1) {
         g1.nodes[20] = {"I", "i", "v", ""};
       }, false, 1, 0},
  };
  for (const Case& c : cases) {
    MetaGraph g0;
    g0.nodes[1] = {"F", "f", "a.rs", ""};
    g0.nodes[2] = {"C", "c", "a.rs", ""};
    g0.edges[{1, 2, "E"}] = "";
    MetaGraph g1 = g0;
    c.change(g0, g1);
    const TestView before = g0.view(1), after = g1.view(2);
    const BaseFactDelta keyed = keyed_delta(g0, g1);
    auto program = exec::compile_program(c.text, PlanStats{});
    ASSERT_TRUE(program.ok()) << c.name << program.error().display();
    const auto part = exec::readable_part(keyed, **program, edges_at(after));
    EXPECT_EQ(part.has_value(), c.left_out) << c.name;
    const BaseFactDelta& kept = part ? *part : keyed;
    EXPECT_EQ(kept.added_nodes.size() + kept.removed_nodes.size() + kept.metadata_nodes->size(), c.nodes) << c.name;
    EXPECT_EQ(kept.added_edges.size() + kept.removed_edges.size(), c.edges) << c.name;
    EXPECT_EQ(exec::delta_is_empty(kept), c.nodes == 0 && c.edges == 0) << c.name;
    expect_maintained_equals_scratch(before, after, c.text, c.name, {MaintainedOver{&keyed, "", true}});
    // With no lookup allowed, a node held only by an anchor counts as read.
    if (std::string_view(c.text) == anchored) {
      const auto unlooked = exec::readable_part(keyed, **program, [&](u128, const std::string&, bool) {
        ADD_FAILURE() << c.name << ": looked up";
        return false;
      }, 0);
      const BaseFactDelta& all = unlooked ? *unlooked : keyed;
      EXPECT_EQ(all.added_nodes.size() + all.removed_nodes.size(), keyed.added_nodes.size() + keyed.removed_nodes.size())
          << c.name;
    }
  }
}

// The relation positions that hold one node type in every state, which
// maintenance narrows the changed nodes of a seeded lookup to.
TEST(IncrementalTest, RelationPositionsAreTypedOnlyWhereEveryRuleAgrees) {
  struct Case {
    const char* text;
    exec::PositionTypes want;
  };
  const Case cases[] = {
      {"m(X, N) :- node(X, \"F\"), attr(X, \"name\", N).", {{{"m", 0}, "F"}}},
      {"m(X) :- node(X, \"F\"). m(X) :- node(X, \"F\"), edge(X, _, \"E\").", {{{"m", 0}, "F"}}},
      {"m(X) :- node(X, \"F\"). m(X) :- node(X, \"C\").", {}},
      {"m(X) :- node(X, \"F\"). m(X) :- edge(X, _, \"E\").", {}},
      {"m(\"1\"). m(X) :- node(X, \"F\").", {}},
      // through lower relations, not through a recursion
      {"a(X) :- node(X, \"C\"). b(Y, X) :- a(X), edge(X, Y, \"E\"). c(X) :- b(_, X).",
       {{{"a", 0}, "C"}, {{"b", 1}, "C"}, {{"c", 0}, "C"}}},
      {"t(X) :- node(X, \"ROOT\"). t(Y) :- t(X), edge(X, Y, \"E\").", {}},
      {"t(X) :- node(X, \"ROOT\"). t(X) :- t(X), node(X, \"ROOT\").", {{{"t", 0}, "ROOT"}}},
      // a negated literal types nothing
      {"m(X) :- edge(X, _, \"E\"), \\+ node(X, \"F\").", {}},
  };
  for (const Case& c : cases) {
    auto program = exec::compile_program(c.text, PlanStats{});
    ASSERT_TRUE(program.ok()) << c.text << program.error().display();
    EXPECT_EQ(exec::relation_position_types(**program), c.want) << c.text;
  }
}

// A relation's list after its net change: the cases that move where the
// lost facts stand and where the gained ones go (first, last, beside one
// another, every fact), and a list out of value order, which must still
// lose exactly its removed facts.
TEST(IncrementalTest, ChangedListsLoseAndGainExactlyTheirChange) {
  using Ints = std::vector<int64_t>;
  struct Case {
    const char* name;
    Ints prior, removed, added, want;
  };
  const Case cases[] = {
      {"nothing changes", {1, 3, 5}, {}, {}, {1, 3, 5}},
      {"the first and last go", {1, 3, 5, 7}, {1, 7}, {}, {3, 5}},
      {"neighbours go", {1, 3, 5, 7}, {3, 5}, {}, {1, 7}},
      {"every fact goes", {1, 3}, {1, 3}, {}, {}},
      {"gained before, between and after", {3, 5}, {}, {8, 1, 4}, {1, 3, 4, 5, 8}},
      {"gained into an empty list", {}, {}, {2, 1}, {1, 2}},
      {"a gained fact takes a lost one's place", {1, 3, 5}, {3}, {2, 4}, {1, 2, 4, 5}},
      {"all replaced", {1, 2}, {1, 2}, {0, 9}, {0, 9}},
      {"out of order", {5, 1, 4, 2}, {1, 2}, {3}, {3, 4, 5}},
  };
  auto tuple = [](int64_t v) { return Tuple{Value::integer(v), Value::str(fmt::format("t{}", v))}; };
  auto set = [&](const Ints& values) {
    TupleSet out(2);
    for (const int64_t v : values) out.insert(tuple(v));
    return out;
  };
  for (const Case& c : cases) {
    std::vector<Tuple> prior;
    for (const int64_t v : c.prior) prior.push_back(tuple(v));
    const bool ordered = std::is_sorted(c.prior.begin(), c.prior.end());
    std::vector<Tuple> want;
    for (const int64_t v : c.want) want.push_back(tuple(v));
    for (const bool taking : {false, true}) {
      std::vector<Tuple> take = prior;
      // Where each prior fact's values lie: a taken fact keeps them, moved
      // into the result instead of copied.
      std::map<int64_t, const Value*> held;
      for (size_t i = 0; i < take.size(); ++i) held[c.prior[i]] = take[i].data();
      std::vector<Tuple> got = exec::changed_list(taking ? &take : nullptr, take, set(c.removed), set(c.added));
      if (!ordered) std::sort(got.begin(), got.end(), tuple_less);
      EXPECT_EQ(got, want) << c.name << (taking ? ", taking" : "");
      for (const Tuple& t : got) {
        const auto it = held.find(t[0].as_int());
        if (it == held.end()) continue;  // a gained fact
        EXPECT_EQ(t.data() == it->second, taking) << c.name << (taking ? ", taking" : "") << ", fact " << it->first;
      }
    }
  }
}

}  // namespace
}  // namespace quor::derive
