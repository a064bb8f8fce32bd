/*
 * Turns each rule into a plan: an order for its body literals, and for every literal a mode, a
 * source and a size estimate. plan_program walks the strata in the order given and plans the rules
 * of each in two passes, so that directly recursive rules see estimates gathered from the others.
 * plan_rule has order_body choose the order greedily, then replays it with a growing set of bound
 * variables to fix modes and reject unusable ones. Both steps rely on literal_bindings to say
 * whether a literal can run and what it binds. Estimates are saturating integers that flow from
 * earlier strata into later ones.
 */
#include "derive/plan.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <variant>
#include <vector>

#include <fmt/format.h>

namespace quor::derive::plan {

namespace {

using common::fail;
using datalog::Atom;
using datalog::Literal;
using datalog::Rule;
using datalog::Term;
using Estimates = std::unordered_map<std::string, uint64_t>;

// Predicates that only check values: literal_bindings lets them run once every argument is bound,
// and they bind nothing.
constexpr std::array<std::string_view, 9> kTests = {"gt", "lt", "neq", "gte", "lte", "starts_with",
                                                    "not_starts_with", "string_contains", "ends_with"};
// Predicates that compute their last argument from the ones before it, which must therefore all be
// bound first.
constexpr std::array<std::string_view, 11> kFunctions = {
    "concat",   "basename",     "str_lower",    "edge_attr",    "node_attr",   "replace_all",
    "strip_quotes", "strip_prefix", "strip_suffix", "last_segment", "path_resolve"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool is_bound(const Term& t, const VarSet& bound) { return !t.is_var() || bound.contains(t.text); }

void add_unbound(const Term& t, const VarSet& bound, VarSet& out) {
  if (t.is_var() && !bound.contains(t.text)) out.insert(t.text);
}

// Saturates instead of wrapping, so that a huge product cannot come out as a small estimate and
// pass the fact limit in plan_rule.
uint64_t sat_mul(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return UINT64_MAX;
  return r;
}

uint64_t sat_add(uint64_t a, uint64_t b) {
  uint64_t r;
  if (__builtin_add_overflow(a, b, &r)) return UINT64_MAX;
  return r;
}

// The square root rounded up.
uint64_t root(uint64_t x) {
  // The floating-point root may be off by a little, so the two loops correct it with 128-bit
  // products, which cannot overflow here. For 10 the first guess is 3; 9 is below 10, so the
  // result is 4.
  uint64_t r = static_cast<uint64_t>(std::sqrt(static_cast<long double>(x)));
  while (r > 0 && static_cast<unsigned __int128>(r) * r > x) --r;
  while (static_cast<unsigned __int128>(r) * r < x) ++r;
  return r;
}

// The number of binary digits, 0 for 0. order_body compares estimates by it first, so that sizes
// of the same magnitude count as equal: 600 and 1000 both give 10, 1024 gives 11.
uint64_t bit_length(uint64_t v) { return v == 0 ? 0 : 64 - static_cast<uint64_t>(std::countl_zero(v)); }

bool is_stored_name(std::string_view p) {
  return p == "node" || p == "type" || p == "edge" || p == "incoming" || p == "attr";
}

Mode mode_under(const std::vector<Term>& args, const VarSet& bound) {
  Mode mode;
  mode.reserve(args.size());
  for (const Term& t : args) mode.push_back(is_bound(t, bound) ? ArgMode::Bound : ArgMode::Free);
  return mode;
}

// The first stratum (in order) that lists the predicate.
const Stratum* stratum_of(const Strata& strata, const std::string& predicate) {
  for (const Stratum& s : strata) {
    // The binary search needs each stratum's predicates to be sorted.
    if (std::binary_search(s.predicates.begin(), s.predicates.end(), predicate)) return &s;
  }
  return nullptr;
}

// A negated literal binds nothing, so it is feasible only once all its arguments are bound; a
// positive one follows literal_bindings.
std::pair<bool, VarSet> bindings_of(const Literal& lit, const VarSet& bound) {
  if (!lit.is_negative()) return literal_bindings(lit.atom, bound);
  for (const Term& t : lit.atom.args) {
    if (!is_bound(t, bound)) return {false, {}};
  }
  return {true, {}};
}

DeriveError plan_error(PlanCode code, const Rule& rule, std::string message) {
  return DeriveError::plan(code, rule.head.predicate, std::move(message));
}

std::string quoted_names(const std::vector<const Literal*>& lits) {
  std::string out = "[";
  for (size_t i = 0; i < lits.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("\"{}\"", lits[i]->atom.predicate);
  }
  return out + "]";
}

// Phase 1: the bound-first order of the body.
DeriveResult<std::vector<const Literal*>> order_body(const Rule& rule, const PlanStats& stats) {
  // The result points into rule.body, so the rule must outlive it. Each round places the feasible
  // literal with the smallest key and adds what it binds, which may make others feasible in the
  // next round.
  std::vector<const Literal*> remaining;
  for (const Literal& l : rule.body) remaining.push_back(&l);
  std::vector<const Literal*> placed;
  VarSet bound;
  const Estimates none;
  while (!remaining.empty()) {
    std::optional<size_t> best;
    // Compared field by field: cross join, magnitude of the estimate, penalty, exact estimate.
    std::tuple<uint64_t, uint64_t, uint64_t, uint64_t> best_key{};
    VarSet best_binds;
    for (size_t i = 0; i < remaining.size(); ++i) {
      const Literal& lit = *remaining[i];
      auto [feasible, binds] = bindings_of(lit, bound);
      if (!feasible) continue;
      const bool positive = !lit.is_negative();
      // A literal that would join on no bound variable sorts after every one that does not,
      // because plan_rule rejects it when it is not first.
      const uint64_t cross = !placed.empty() && positive && is_unconstrained_predicate(lit.atom.predicate) &&
                                     shares_no_bound_var(lit.atom.args, bound)
                                 ? 1
                                 : 0;
      // Stays 0 for negated literals and for those that bind nothing new. Real estimates are at
      // least 1, so such filters run as soon as they are feasible, ahead of anything that adds
      // rows.
      uint64_t estimate = 0;
      if (positive && !binds.empty()) {
        const Mode mode = mode_under(lit.atom.args, bound);
        estimate = is_stored_name(lit.atom.predicate)
                       ? stored_estimate(lit.atom.predicate, lit.atom.args, mode, stats)
                       : relation_estimate(lit.atom.predicate, false, mode, stats.node_count, stats.edge_count, none,
                                           false, 0);
      }
      uint64_t penalty = 0;
      // Only the first choice has no bound variables to go by, so it favours literals whose
      // variables recur elsewhere. Each pair of a bound variable and another literal using it
      // counts once. With three literals, one that binds X, used by both others, has 2 connections
      // and penalty 1; one sharing nothing has penalty 3.
      if (placed.empty()) {
        uint64_t connections = 0;
        for (const std::string& v : binds) {
          for (size_t j = 0; j < remaining.size(); ++j) {
            if (j == i) continue;
            const auto& args = remaining[j]->atom.args;
            if (std::any_of(args.begin(), args.end(), [&](const Term& t) { return t.is_var() && t.text == v; })) {
              ++connections;
              break;
            }
          }
        }
        penalty = remaining.size() > connections ? remaining.size() - connections : 0;
      }
      const auto key = std::make_tuple(cross, bit_length(estimate), penalty, estimate);
      // The strict comparison keeps the earlier literal on a tie, and erase below preserves the
      // order of the rest, so ties follow the order of the rule's body.
      if (!best || key < best_key) {
        best = i;
        best_key = key;
        best_binds = std::move(binds);
      }
    }
    // Nothing left can run with the variables bound so far, and no further round could bind more,
    // so the rule has no valid order.
    if (!best) {
      return fail(plan_error(PlanCode::Plan002, rule,
                             fmt::format("cannot order bound-first: no feasible binding for {}", quoted_names(remaining))));
    }
    placed.push_back(remaining[*best]);
    remaining.erase(remaining.begin() + static_cast<ptrdiff_t>(*best));
    bound.insert(best_binds.begin(), best_binds.end());
  }
  return placed;
}

std::string positions_text(const std::vector<size_t>& positions) {
  std::string out = "[";
  for (size_t i = 0; i < positions.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(positions[i]);
  }
  return out + "]";
}

// Direct recursion only, through a positive or negated literal. A rule that reaches its head
// through another predicate of the stratum does not count and is planned in the first pass.
bool self_recursive(const Rule& rule) {
  return std::any_of(rule.body.begin(), rule.body.end(),
                     [&](const Literal& l) { return l.atom.predicate == rule.head.predicate; });
}

}  // namespace

// False for predicates that take their input from bound arguments; these are exempt from the
// cross-join check even when they share no bound variable, as with an attr literal whose key and
// value are constants.
bool is_unconstrained_predicate(std::string_view name) {
  if (listed(kTests, name) || listed(kFunctions, name)) return false;
  return name != "attr" && name != "parent_function" && name != "resolved_import";
}

// False when there is no variable at all, so a literal of constants only is not taken for a cross
// join.
bool shares_no_bound_var(const std::vector<Term>& args, const VarSet& bound) {
  bool any_var = false;
  for (const Term& t : args) {
    if (!t.is_var()) continue;
    any_var = true;
    if (bound.contains(t.text)) return false;
  }
  return any_var;
}

// Says whether the atom can run with these variables bound, and which new variables it then binds.
// The set is empty when it cannot run. Ordering and planning both use this, so a change to a
// predicate here affects its place in the body as well as later modes.
std::pair<bool, VarSet> literal_bindings(const Atom& atom, const VarSet& bound) {
  const auto& a = atom.args;
  VarSet binds;
  if (a.empty()) return {true, binds};
  const std::string_view p = atom.predicate;
  if (listed(kTests, p)) {
    for (const Term& t : a) {
      if (!is_bound(t, bound)) return {false, {}};
    }
    return {true, binds};
  }
  // The key must be bound in either direction: with the first argument it yields the value, with
  // the value it yields the first argument.
  if (p == "attr") {
    if (a.size() < 3) return {true, binds};
    if (is_bound(a[0], bound) && is_bound(a[1], bound)) {
      add_unbound(a[2], bound, binds);
      return {true, binds};
    }
    if (is_bound(a[1], bound) && is_bound(a[2], bound)) {
      add_unbound(a[0], bound, binds);
      return {true, binds};
    }
    return {false, {}};
  }
  if (p == "incoming") {
    if (!is_bound(a[0], bound)) return {false, {}};
    for (size_t i = 1; i < a.size(); ++i) add_unbound(a[i], bound, binds);
    return {true, binds};
  }
  if (p == "parent_function") {
    if (!is_bound(a[0], bound)) return {false, {}};
    if (a.size() > 1) add_unbound(a[1], bound, binds);
    return {true, binds};
  }
  // Works from either side, so one bound end of the first two is enough.
  if (p == "resolved_import") {
    if (a.size() < 2) return {true, binds};
    if (!is_bound(a[0], bound) && !is_bound(a[1], bound)) return {false, {}};
    for (const Term& t : a) add_unbound(t, bound, binds);
    return {true, binds};
  }
  if (listed(kFunctions, p)) {
    for (size_t i = 0; i + 1 < a.size(); ++i) {
      if (!is_bound(a[i], bound)) return {false, {}};
    }
    add_unbound(a.back(), bound, binds);
    return {true, binds};
  }
  // Everything else, derived relations and node, type and edge included, can be scanned with
  // nothing bound, so it is feasible at any point and binds all its variables.
  for (const Term& t : a) add_unbound(t, bound, binds);
  return {true, binds};
}

// Estimates the rows one use of a stored predicate yields under the mode, never less than 1. These
// are rough rules on the store's counts, with roots standing in for unknown selectivity.
uint64_t stored_estimate(std::string_view name, const std::vector<Term>& args, const Mode& mode,
                         const PlanStats& stats) {
  const bool first_bound = !mode.empty() && mode[0] == ArgMode::Bound;
  uint64_t e = 1;
  if (name == "node" || name == "type") {
    e = stats.node_count;
    // Without per-type counts the node count stands. With them, an unlisted type counts as 0,
    // which the final max raises to 1.
    if (args.size() >= 2 && args[1].is_const() && !stats.node_type_counts.empty()) {
      auto it = stats.node_type_counts.find(args[1].text);
      e = it == stats.node_type_counts.end() ? 0 : it->second;
    }
    if (first_bound) e = root(e);
  } else if (name == "attr") {
    if (first_bound) {
      e = 1;
    } else if (args.size() >= 3 && mode.size() >= 3 && mode[1] == ArgMode::Bound && mode[2] == ArgMode::Bound) {
      // The fourth root of the node count, each root rounded up: 10000 nodes give 100, then 10.
      e = root(root(stats.node_count));
    } else {
      e = stats.node_count;
    }
  } else {
    // Covers both edge and incoming: either of the first two arguments being bound counts as a
    // known end.
    const bool end_bound =
        first_bound || (!mode.empty() && mode[0] == ArgMode::Free && args.size() >= 2 && mode.size() >= 2 &&
                        mode[1] == ArgMode::Bound);
    if (!end_bound) {
      e = args.size() >= 3 && args[2].is_const() ? root(stats.edge_count) : stats.edge_count;
    } else {
      const uint64_t nodes = std::max<uint64_t>(stats.node_count, 1);
      // The average number of edges per node, rounded up: 250 edges over 100 nodes give 3.
      e = stats.edge_count / nodes + (stats.edge_count % nodes != 0 ? 1 : 0);
    }
  }
  return std::max<uint64_t>(e, 1);
}

// Estimates a derived relation from what its rules are expected to yield, or from the size of the
// store when nothing is known yet. A recursive use doubles the known figure to allow for growth.
// When any argument is bound, a known figure is divided by the node count: 5000 facts over 100
// nodes become 50.
uint64_t relation_estimate(const std::string& name, bool recursive, const Mode& mode, uint64_t node_count,
                           uint64_t edge_count, const Estimates& estimates, bool second_pass, uint64_t seed) {
  const bool all_free = std::all_of(mode.begin(), mode.end(), [](ArgMode m) { return m == ArgMode::Free; });
  const uint64_t nodes = std::max<uint64_t>(node_count, 1);
  auto narrow = [&](uint64_t r) { return all_free ? r : std::max<uint64_t>(r / nodes, 1); };
  auto doubled = [](uint64_t v) { return v == 0 ? uint64_t{1} : sat_mul(v, 2); };
  uint64_t d = std::max<uint64_t>({node_count, edge_count, 1});
  if (!mode.empty() && mode[0] == ArgMode::Bound) d = root(d);
  const auto it = estimates.find(name);
  if (recursive) {
    // An estimate already gathered for the predicate wins over the seed, which serves only
    // predicates of the stratum that have none by the second pass.
    if (it != estimates.end()) return narrow(doubled(it->second));
    if (second_pass) return narrow(doubled(seed));
    return d;
  }
  if (it != estimates.end()) return std::max<uint64_t>(narrow(it->second), 1);
  return d;
}

// Returns the mode when the spec lists exactly that one; a mode with more arguments bound than a
// listed one is not matched to it. Otherwise returns the zero-based positions that are free here
// but in no listed mode of the same length. That list can be empty and still means refusal: with
// bound-free and free-bound listed, free-free gives no single position to blame.
std::variant<Mode, std::vector<size_t>> select_builtin_mode(const BuiltinSpec& spec, const Mode& mode) {
  for (const Mode& m : spec.modes) {
    if (m == mode) return m;
  }
  std::vector<size_t> positions;
  for (size_t i = 0; i < mode.size(); ++i) {
    if (mode[i] != ArgMode::Free) continue;
    const bool some_free = std::any_of(spec.modes.begin(), spec.modes.end(), [&](const Mode& m) {
      return m.size() == mode.size() && m[i] == ArgMode::Free;
    });
    if (!some_free) positions.push_back(i);
  }
  return positions;
}

// Plans one rule. The estimates are those of predicates planned so far; second_pass and seed only
// affect recursive literals that have no estimate among them.
DeriveResult<RulePlan> plan_rule(const Rule& rule, const Strata& strata, const PlanStats& stats,
                                 const Estimates& estimates, bool second_pass, uint64_t seed,
                                 const PlanOptions& options) {
  TRY_ASSIGN(const std::vector<const Literal*> order, order_body(rule, stats));
  // Only a body literal asks for the head's stratum (a fact has none, and a
  // catalogue is thousands of facts).
  const Stratum* head_stratum = order.empty() ? nullptr : stratum_of(strata, rule.head.predicate);
  RulePlan plan;
  plan.head = rule.head.predicate;
  VarSet bound;
  uint64_t estimate = 1;
  for (size_t i = 0; i < order.size(); ++i) {
    const Literal& lit = *order[i];
    PlannedLiteral step;
    step.negated = lit.is_negative();
    step.atom = lit.atom;
    // Taken before this literal's own variables are added to bound, so the mode shows only what
    // earlier steps supply.
    step.mode = mode_under(lit.atom.args, bound);
    const std::string& p = lit.atom.predicate;
    // order_body picks such a literal only when no other is feasible, so reaching one here means
    // the remaining body does not connect to what was placed.
    if (i > 0 && !step.negated && is_unconstrained_predicate(p) && shares_no_bound_var(lit.atom.args, bound)) {
      return fail(plan_error(PlanCode::Plan003, rule,
                             fmt::format("cross-join: literal `{}` shares no bound variable with the preceding body", p)));
    }
    // The strata are asked first, so a predicate listed there is read as a relation even if a
    // builtin or stored predicate has the same name.
    if (const Stratum* s = stratum_of(strata, p)) {
      // Recursive means in the head's stratum, which takes in mutual recursion and is wider than
      // self_recursive.
      const bool recursive = head_stratum != nullptr && s->index == head_stratum->index;
      step.source = LiteralSource{LiteralSource::Kind::Relation, p, recursive};
      step.reference_kind = recursive ? 0 : 1;
      step.estimate = relation_estimate(p, recursive, step.mode, stats.node_count, stats.edge_count, estimates,
                                        second_pass, seed);
    } else {
      // The mode check comes before the stored case, so a stored predicate that also has a builtin
      // spec must match one of its modes too.
      if (const BuiltinSpec* spec = builtin::builtin_by_name(p)) {
        auto selected = select_builtin_mode(*spec, step.mode);
        if (auto* positions = std::get_if<std::vector<size_t>>(&selected)) {
          return fail(plan_error(PlanCode::Plan001, rule,
                                 fmt::format("builtin `{}` has no supported mode for pattern {}; bind positions {}", p,
                                             mode_text(step.mode), positions_text(*positions))));
        }
      }
      if (is_stored_name(p)) {
        step.source = LiteralSource{LiteralSource::Kind::Stored, {}, false};
        step.reference_kind = 1;
        step.estimate = stored_estimate(p, lit.atom.args, step.mode, stats);
      } else {
        step.source = LiteralSource{LiteralSource::Kind::Builtin, {}, false};
        step.reference_kind = 2;
        step.estimate = 1;
      }
    }
    if (!step.negated) {
      // Feasibility was settled by order_body under the same bound set, so only the bindings
      // matter here.
      auto [feasible, binds] = literal_bindings(lit.atom, bound);
      (void)feasible;
      // Only literals that bind something multiply the estimate; filters leave it unchanged rather
      // than shrink it. Steps of 1000, 3 and a bound test give 3000.
      if (!binds.empty()) estimate = sat_mul(estimate, step.estimate);
      bound.insert(binds.begin(), binds.end());
    }
    plan.steps.push_back(std::move(step));
  }
  if (options.enforce_estimate_limit && estimate > kMaxMaterializedFacts) {
    return fail(plan_error(PlanCode::Plan003, rule,
                           fmt::format("per-rule output estimate {} exceeds max_materialized_facts {}", estimate,
                                       kMaxMaterializedFacts)));
  }
  plan.estimate = estimate;
  return plan;
}

// Returns one plan per rule, in the order of the rules. Strata must come with dependencies first,
// since a stratum sees estimates only from those before it.
DeriveResult<ProgramPlan> plan_program(const std::vector<Rule>& rules, const Strata& strata, const PlanStats& stats,
                                       const PlanOptions& options) {
  std::vector<std::optional<RulePlan>> plans(rules.size());
  // Each rule's stratum looked up once: a pack's catalogue facts are
  // thousands of rules, and looking each up again for every stratum took
  // most of its compile.
  // The first stratum holding each predicate, as stratum_of finds it.
  std::unordered_map<std::string_view, uint64_t> index_of;
  for (const Stratum& s : strata) {
    // try_emplace keeps the first stratum for a repeated predicate. The keys are views into
    // strata, which outlives the map.
    for (const std::string& p : s.predicates) index_of.try_emplace(p, s.index);
  }
  std::map<uint64_t, std::vector<size_t>> members_of;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (auto it = index_of.find(rules[i].head.predicate); it != index_of.end()) members_of[it->second].push_back(i);
  }
  Estimates global;
  for (const Stratum& stratum : strata) {
    const auto found = members_of.find(stratum.index);
    if (found == members_of.end()) continue;
    const std::vector<size_t>& members = found->second;
    // A copy, so that the running sums of this stratum reach global only once all its rules are
    // planned.
    Estimates working = global;
    Estimates largest;
    for (size_t i : members) {
      if (self_recursive(rules[i])) continue;
      TRY_ASSIGN(RulePlan p, plan_rule(rules[i], strata, stats, working, false, 0, options));
      const std::string& head = rules[i].head.predicate;
      // The sum in working is the size of the whole predicate; this keeps its largest single rule,
      // the seed for the second pass.
      largest[head] = std::max(largest[head], p.estimate);
      working[head] = sat_add(working[head], p.estimate);
      plans[i] = std::move(p);
    }
    // The directly recursive rules, planned now that the others have given their heads an
    // estimate. If those sum to 100 for a head, a recursive use of it with all arguments free
    // counts 200, and with one bound over 50 nodes it counts 4.
    for (size_t i : members) {
      if (plans[i]) continue;
      const std::string& head = rules[i].head.predicate;
      const auto seed = largest.find(head);
      TRY_ASSIGN(RulePlan p, plan_rule(rules[i], strata, stats, working, true,
                                       seed == largest.end() ? 0 : seed->second, options));
      working[head] = sat_add(working[head], p.estimate);
      plans[i] = std::move(p);
    }
    for (size_t i : members) global[rules[i].head.predicate] = sat_add(global[rules[i].head.predicate], plans[i]->estimate);
  }
  ProgramPlan out;
  out.reserve(rules.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    // The head is in no stratum, so the rule is planned without estimates and none of its literals
    // counts as recursive.
    if (!plans[i]) {
      TRY_ASSIGN(RulePlan p, plan_rule(rules[i], strata, stats, Estimates{}, false, 0, options));
      plans[i] = std::move(p);
    }
    out.push_back(std::move(*plans[i]));
  }
  return out;
}

}  // namespace quor::derive::plan
