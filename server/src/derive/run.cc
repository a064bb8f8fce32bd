// The evaluation run: binding, compilation, the semi-naive fixpoint of each
// stratum and evaluate_source, the entry from a program text to relations.
#include <cassert>
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "derive/exec.h"
#include "derive/parser_ext.h"

namespace quor::derive {

namespace {

// Each plan, in plan order, paired with its rule: the k-th plan of a head
// with the k-th rule of that head (a plan with no such rule is left out).
template <class Visit>
void pair_each_plan(const std::vector<datalog::Rule>& rules, const ProgramPlan& plans, Visit visit) {
  std::map<std::string_view, std::vector<size_t>> rules_by_head;
  for (size_t r = 0; r < rules.size(); ++r) rules_by_head[rules[r].head.predicate].push_back(r);
  std::map<std::string_view, size_t> counts;
  for (const RulePlan& plan : plans) {
    const size_t k = counts[plan.head]++;
    const auto& same_head = rules_by_head[plan.head];
    if (k < same_head.size()) visit(PlanRulePair{plan.head, &plan, &rules[same_head[k]], same_head[k]});
  }
}

}  // namespace

Program::Program(std::vector<datalog::Rule> rules, Strata strata, ProgramPlan plans, Arities arities)
    : rules_(std::move(rules)), strata_(std::move(strata)), plans_(std::move(plans)), arities_(std::move(arities)) {
  compiled_.reserve(rules_.size());
  for (size_t i = 0; i < rules_.size(); ++i) compiled_.push_back(compile_rule(plans_[i], rules_[i]));
  // Every plan paired with its rule once, then handed to the stratum of its head.
  std::map<std::string_view, size_t> stratum_of;
  for (size_t k = 0; k < strata_.size(); ++k) {
    for (const std::string& p : strata_[k].predicates) stratum_of.try_emplace(p, k);
  }
  stratum_pairs_.resize(strata_.size());
  pair_each_plan(rules_, plans_, [&](PlanRulePair pair) {
    if (auto in = stratum_of.find(pair.name); in != stratum_of.end()) {
      stratum_pairs_[in->second].push_back(std::move(pair));
    }
  });
}

namespace exec {

namespace {

using common::fail;

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("\"{}\"", names[i]);
  }
  return out + "]";
}

uint64_t relation_bytes(const RelationMap& relations) {
  uint64_t total = 0;
  for (const auto& [name, rel] : relations) total += rel.full.bytes() + rel.delta.bytes();
  return total;
}

using RoundMap = RoundFacts;

// Adds the tuples of one rule evaluation that its head's relation does not
// hold yet to the round's set of the head. The round's sets thus hold exactly
// the round's new facts: merged into the full relations they become the next
// deltas as they are. No count of raw tuples stops an evaluation: what it
// holds is bounded by the memory guard (check_memory, and the working rows'
// own check), and its time by the deadline (read at every fixpoint round,
// and for materialization after every rule evaluation as well), so a closure
// far larger than the result limit still answers.
DeriveStatus collect(EvalContext& ctx, const Program& program, const std::string& head, const HeadTuples& tuples,
                     const RelationMap& relations, RoundMap& round, uint64_t stratum) {
  auto [it, fresh] = round.try_emplace(head, program.arities().at(head));
  (void)fresh;
  const TupleSet& known = relations.at(head).full;
  for (size_t i = 0; i < tuples.count; ++i) {
    const auto t = tuples.at(i);
    const uint64_t h = hash_values(t);
    if (!known.contains(t, h)) it->second.insert(t, h);
  }
  if (!ctx.options.interactive_caps) TRY(check_cancel(ctx, stratum));
  return {};
}

DeriveStatus check_memory(const EvalContext& ctx, const RelationMap& relations, const RoundMap& round,
                          uint64_t stratum) {
  if (ctx.options.memory_limit_bytes == UINT64_MAX) return {};
  uint64_t total = relation_bytes(relations);
  for (const auto& [name, set] : round) total += set.bytes();
  const bool all_within = ctx.tally(total);
  if (total <= ctx.options.memory_limit_bytes && all_within) return {};
  return fail(DeriveError::exec(ExecCode::Exec001,
                                fmt::format("derived facts need more than the memory limit of {} bytes",
                                            ctx.options.memory_limit_bytes),
                                stratum));
}

// The facts of a stratum's first round (rules without a body) added to the
// round's sets as they are, without the rows a rule body is evaluated
// over: what evaluating each fact as a rule and collecting its one tuple
// adds, for catalogues of thousands of facts that would otherwise each take
// a rule evaluation, a look-up of their head's sets and a deadline read.
// Consecutive facts of one head share those look-ups.
struct FactSink {
  const std::string* head = nullptr;
  TupleSet* into = nullptr;
  const TupleSet* known = nullptr;
  std::vector<Value> cells;
  bool added = false;

  void add(const Program& program, const std::string& name, const CompiledRule& rule, const RelationMap& relations,
           RoundMap& round) {
    added = true;
    cells.clear();
    for (const Arg& a : rule.head) {
      // A variable or wildcard is bound by no body: such a fact derives nothing.
      if (a.kind == Arg::Kind::Wild || a.is_var()) return;
      cells.push_back(a.value);
    }
    if (head == nullptr || *head != name) {
      head = &name;
      into = &round.try_emplace(name, program.arities().at(name)).first->second;
      known = &relations.at(name).full;
    }
    const uint64_t h = hash_values(cells);
    if (!known->contains(cells, h)) into->insert(cells, h);
  }
};

// Adds the round's new facts to the full relations and makes them the
// deltas (which the caller has emptied).
void merge_round(RelationMap& relations, RoundMap& round, bool room_to_grow) {
  for (auto& [head, set] : round) {
    Relation& rel = relations.at(head);
    const size_t n = rel.full.size() + set.size();
    rel.full.reserve(room_to_grow ? n + n / 4 + 16 : n);
    for (size_t i = 0; i < set.size(); ++i) rel.full.insert(set.at(i), set.hash_at(i));
    rel.delta = std::move(set);
  }
}

bool in_names(const std::vector<std::string>& names, const std::string& name) {
  return std::binary_search(names.begin(), names.end(), name);
}

// Whether a rule of the stratum that runs reads one of the stratum's own
// relations (positively): only then does the stratum take more than one
// round.
bool reads_itself(const Program& program, const Stratum& stratum) {
  const std::vector<std::string>& names = stratum.predicates;
  for (const PlanRulePair& pair : stratum_pairs(program, stratum)) {
    if (program.skipped(pair.index)) continue;
    const CompiledRule& rule = program.compiled()[pair.index];
    const bool reads = std::any_of(rule.steps.begin(), rule.steps.end(), [&](const Step& step) {
      const PlannedLiteral& lit = *step.lit;
      return !lit.negated && lit.source.kind == LiteralSource::Kind::Relation && lit.source.recursive &&
             in_names(names, lit.source.name);
    });
    if (reads) return true;
  }
  return false;
}

// The first round of a stratum that takes no second one, over relations
// that hold nothing yet: each round set becomes its relation as it is, with
// no delta (no later round reads one), instead of being copied into the
// relation and kept again as its delta.
void take_only_round(RelationMap& relations, RoundMap& round, bool room_to_grow) {
  for (auto& [head, set] : round) {
    Relation& rel = relations.at(head);
    const size_t n = set.size();
    rel.full = std::move(set);
    if (room_to_grow) rel.full.set_room(n + n / 4 + 16);
  }
}

// Empties a relation's delta and frees what it held (clear() keeps the
// room for the next round).
void release_delta(Relation& rel) { rel.delta = TupleSet(rel.full.arity()); }


}  // namespace

DeriveResult<Arities> bind_program(const std::vector<DeriveRule>& rules) {
  Arities arities;
  for (const DeriveRule& r : rules) {
    const std::string& p = r.rule.head.predicate;
    const auto a = static_cast<uint32_t>(r.rule.head.args.size());
    auto [it, fresh] = arities.try_emplace(p, a);
    if (!fresh && it->second != a) {
      return fail(DeriveError::binding(
          "E-BIND-002", p,
          fmt::format("predicate '{}' already bound at arity {} but a clause binds it at arity {}", p, it->second, a)));
    }
  }
  return arities;
}

std::vector<bool> rules_deriving_nothing(const std::vector<datalog::Rule>& rules, const PlanStats& stats,
                                         const StoreView& view) {
  std::set<std::string_view> heads;
  for (const datalog::Rule& r : rules) heads.insert(r.head.predicate);
  // node, attr and ends_with are the stored and built-in ones only where
  // the program defines no predicate of that name.
  const bool stored_node = !heads.contains("node");
  const bool stored_attr = !heads.contains("attr");
  const bool builtin_ends_with = !heads.contains("ends_with");
  std::vector<bool> nothing(rules.size(), false);
  for (size_t i = 0; i < rules.size(); ++i) {
    const datalog::Rule& r = rules[i];
    std::set<std::string_view> file_vars;  // bound to a node's file by attr
    for (const datalog::Literal& l : r.body) {
      const datalog::Atom& a = l.atom;
      if (l.is_negative() || a.args.size() != 3 || !stored_attr || a.predicate != "attr") continue;
      if (a.args[1].is_const() && a.args[1].text == "file" && a.args[2].is_var()) file_vars.insert(a.args[2].text);
    }
    for (const datalog::Literal& l : r.body) {
      if (l.is_negative()) continue;
      const datalog::Atom& a = l.atom;
      if (stored_node && a.predicate == "node" && a.args.size() == 2 && a.args[1].is_const() &&
          !stats.node_type_counts.empty() && !stats.node_type_counts.contains(a.args[1].text)) {
        nothing[i] = true;
      } else if (builtin_ends_with && a.predicate == "ends_with" && a.args.size() == 2 && a.args[0].is_var() &&
                 file_vars.contains(a.args[0].text) && a.args[1].is_const() &&
                 !view.may_hold_file_ending(a.args[1].text)) {
        nothing[i] = true;
      }
      if (nothing[i]) break;
    }
  }
  // A predicate all of whose rules derive nothing has no tuples, and a rule
  // that needs one of its tuples derives nothing either. Facts always
  // derive: their heads are live once for all, and only the rules with a
  // body are gone over again (a catalogue of thousands of facts is not).
  std::set<std::string_view> fact_heads;
  std::vector<size_t> with_body;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (rules[i].body.empty()) {
      fact_heads.insert(rules[i].head.predicate);
    } else {
      with_body.push_back(i);
    }
  }
  for (bool changed = true; changed;) {
    changed = false;
    std::set<std::string_view> live = fact_heads;
    for (const size_t i : with_body) {
      if (!nothing[i]) live.insert(rules[i].head.predicate);
    }
    for (const size_t i : with_body) {
      if (nothing[i]) continue;
      for (const datalog::Literal& l : rules[i].body) {
        if (!l.is_negative() && heads.contains(l.atom.predicate) && !live.contains(l.atom.predicate)) {
          nothing[i] = true;
          changed = true;
          break;
        }
      }
    }
  }
  return nothing;
}

std::vector<bool> rules_not_needed(const std::vector<datalog::Rule>& rules, const std::vector<bool>& skipped,
                                   const std::vector<std::string>& needed) {
  std::set<std::string_view> heads;
  for (const datalog::Rule& r : rules) heads.insert(r.head.predicate);
  // The rules with a body by head (facts read nothing).
  std::map<std::string_view, std::vector<size_t>> by_head;
  for (size_t i = 0; i < rules.size(); ++i) {
    if (!rules[i].body.empty()) by_head[rules[i].head.predicate].push_back(i);
  }
  std::set<std::string_view> reached(needed.begin(), needed.end());
  std::vector<std::string_view> todo(needed.begin(), needed.end());
  while (!todo.empty()) {
    const std::string_view p = todo.back();
    todo.pop_back();
    auto of = by_head.find(p);
    if (of == by_head.end()) continue;
    for (const size_t i : of->second) {
      if (i < skipped.size() && skipped[i]) continue;
      for (const datalog::Literal& l : rules[i].body) {
        if (heads.contains(l.atom.predicate) && reached.insert(l.atom.predicate).second) todo.push_back(l.atom.predicate);
      }
    }
  }
  std::vector<bool> out(rules.size(), false);
  for (size_t i = 0; i < rules.size(); ++i) {
    // Facts cost next to nothing and are kept.
    out[i] = !rules[i].body.empty() && !(i < skipped.size() && skipped[i]) && !reached.contains(rules[i].head.predicate);
  }
  return out;
}

DeriveResult<std::unique_ptr<Program>> compile_program(const DeriveProgram& program, const PlanStats& stats,
                                                       const PlanOptions& options) {
  TRY_ASSIGN(Arities arities, bind_program(program.rules));
  TRY_ASSIGN(Strata strata, stratify::stratify(program.rules));
  std::vector<datalog::Rule> rules;
  rules.reserve(program.rules.size());
  for (const DeriveRule& r : program.rules) rules.push_back(r.rule);
  TRY_ASSIGN(ProgramPlan plans, plan::plan_program(rules, strata, stats, options));
  return std::make_unique<Program>(std::move(rules), std::move(strata), std::move(plans), std::move(arities));
}

DeriveResult<std::unique_ptr<Program>> compile_program(std::string_view text, const PlanStats& stats,
                                                       const PlanOptions& options) {
  TRY_ASSIGN(DeriveProgram program, parser_ext::parse_program(text));
  return compile_program(program, stats, options);
}

std::vector<PlanRulePair> pair_plans_with_rules(const std::vector<std::string>& names, const Program& program) {
  std::vector<PlanRulePair> out;
  pair_each_plan(program.rules(), program.plans(), [&](PlanRulePair pair) {
    if (std::find(names.begin(), names.end(), pair.name) != names.end()) out.push_back(std::move(pair));
  });
  return out;
}

const std::vector<PlanRulePair>& stratum_pairs(const Program& program, const Stratum& stratum) {
  // Every caller passes a member of the program's own list.
  const Strata& strata = program.strata();
  assert(&stratum >= strata.data() && &stratum < strata.data() + strata.size());
  return program.stratum_pairs(static_cast<size_t>(&stratum - strata.data()));
}

DeriveStatus run_stratum(EvalContext& ctx, const Program& program, const Stratum& stratum, RelationMap& relations,
                         bool seeded) {
  const uint64_t k = stratum.index;
  const std::vector<std::string>& names = stratum.predicates;
  ctx.current_stratum = k;
  for (const std::string& p : names) {
    auto it = relations.find(p);
    if (it == relations.end()) it = relations.emplace(p, Relation(program.arities().at(p))).first;
    it->second.delta.clear();
  }
  const std::vector<PlanRulePair>& rules = stratum_pairs(program, stratum);

  RoundMap round;
  FactSink facts;
  for (const PlanRulePair& pair : rules) {
    if (program.skipped(pair.index)) continue;
    const CompiledRule& rule = program.compiled()[pair.index];
    if (!seeded && rule.steps.empty()) {
      facts.add(program, pair.name, rule, relations, round);
      continue;
    }
    if (!seeded) {
      TRY_ASSIGN(HeadTuples tuples, eval_seeded_step(ctx, rule, relations, false, 0));
      TRY(collect(ctx, program, pair.name, tuples, relations, round, k));
      continue;
    }
    for (size_t i = 0; i < rule.steps.size(); ++i) {
      const PlannedLiteral& lit = *rule.steps[i].lit;
      if (lit.negated || lit.source.kind != LiteralSource::Kind::Stored) continue;
      TRY_ASSIGN(HeadTuples tuples, eval_seeded_step(ctx, rule, relations, true, i));
      TRY(collect(ctx, program, pair.name, tuples, relations, round, k));
    }
  }
  if (facts.added && !ctx.options.interactive_caps) TRY(check_cancel(ctx, k));
  TRY(check_memory(ctx, relations, round, k));
  // Each stratum runs once, over relations of its own that start empty:
  // nothing of them is full before the first round merges.
  assert(std::all_of(names.begin(), names.end(), [&](const std::string& p) { return relations.at(p).full.empty(); }));
  if (!reads_itself(program, stratum)) {
    take_only_round(relations, round, ctx.options.room_to_grow);
    return {};
  }
  merge_round(relations, round, ctx.options.room_to_grow);
  return run_recursive_rounds(ctx, program, stratum, relations);
}

DeriveStatus collect_round_facts(EvalContext& ctx, const Program& program, const std::string& head,
                                 const HeadTuples& tuples, const RelationMap& relations, RoundFacts& round,
                                 uint64_t stratum) {
  return collect(ctx, program, head, tuples, relations, round, stratum);
}

DeriveStatus merge_round_facts(EvalContext& ctx, const Stratum& stratum, RelationMap& relations, RoundFacts& round) {
  TRY(check_memory(ctx, relations, round, stratum.index));
  for (const std::string& p : stratum.predicates) {
    if (auto it = relations.find(p); it != relations.end()) it->second.delta.clear();
  }
  merge_round(relations, round, ctx.options.room_to_grow);
  return {};
}

DeriveStatus run_recursive_rounds(EvalContext& ctx, const Program& program, const Stratum& stratum,
                                  RelationMap& relations) {
  const uint64_t k = stratum.index;
  const std::vector<std::string>& names = stratum.predicates;
  std::vector<const PlanRulePair*> rules;
  for (const PlanRulePair& pair : stratum_pairs(program, stratum)) {
    if (!program.skipped(pair.index)) rules.push_back(&pair);
  }
  // A stratum whose rules read no relation of their own is done after its
  // first round: a further round would evaluate nothing.
  if (!reads_itself(program, stratum)) return {};
  RoundMap round;
  for (uint64_t iteration = 0;;) {
    const bool done = std::all_of(names.begin(), names.end(), [&](const std::string& p) {
      return relations.at(p).delta.empty();
    });
    if (done) return {};
    if (++iteration > ctx.iteration_cap) {
      return fail(DeriveError::exec(ExecCode::Exec002,
                                    fmt::format("stratum did not reach fixpoint within {} iterations (predicates {})",
                                                ctx.iteration_cap, quoted_list(names)),
                                    k));
    }
    TRY(check_cancel(ctx, k));
    round.clear();
    for (const PlanRulePair* pair : rules) {
      const CompiledRule& rule = program.compiled()[pair->index];
      for (size_t i = 0; i < rule.steps.size(); ++i) {
        const PlannedLiteral& lit = *rule.steps[i].lit;
        if (lit.negated || lit.source.kind != LiteralSource::Kind::Relation || !lit.source.recursive ||
            !in_names(names, lit.source.name)) {
          continue;
        }
        TRY_ASSIGN(HeadTuples tuples, eval_seeded_step(ctx, rule, relations, true, i));
        TRY(collect(ctx, program, pair->name, tuples, relations, round, k));
      }
    }
    TRY(check_memory(ctx, relations, round, k));
    for (const std::string& p : names) relations.at(p).delta.clear();
    merge_round(relations, round, ctx.options.room_to_grow);
  }
}

DeriveResult<DerivedRelations> run_program(EvalContext& ctx, const Program& program, RelationMap* hashed) {
  RelationMap relations;
  for (const Stratum& s : program.strata()) {
    TRY(run_stratum(ctx, program, s, relations, false));
    // Later strata read this stratum's relations whole: its last deltas (of
    // a stratum that is not recursive, a second copy of every fact it
    // derived) go now instead of staying beside the rest of the evaluation.
    for (const std::string& p : s.predicates) release_delta(relations.at(p));
  }
  if (ctx.cancelled()) {
    return fail(DeriveError::exec(ExecCode::Exec003, "query cancelled by client (disconnect or explicit cancel)",
                                  ctx.current_stratum));
  }
  if (auto failure = ctx.view.read_failure()) return fail(DeriveError::store(*failure));
  store_fact_cache(ctx);
  if (hashed != nullptr && (!ctx.options.keep_hashed_if || ctx.options.keep_hashed_if(relations))) {
    DerivedRelations out = to_derived(relations);
    *hashed = std::move(relations);
    return out;
  }
  return to_derived(std::move(relations));
}

DeriveResult<EvalOutput> evaluate_source(const StoreView& view, std::string_view text, const PlanStats& stats,
                                         datalog::QueryLimits limits, std::optional<FactCacheSlot> cache,
                                         EvalOptions options, bool keep_hashed) {
  TRY_ASSIGN(DeriveProgram parsed, parser_ext::parse_program(text));
  return evaluate_program(view, parsed, stats, std::move(limits), std::move(cache), std::move(options), keep_hashed);
}

DeriveResult<EvalOutput> evaluate_program(const StoreView& view, const DeriveProgram& parsed, const PlanStats& stats,
                                          datalog::QueryLimits limits, std::optional<FactCacheSlot> cache,
                                          EvalOptions options, bool keep_hashed, bool keep_compiled) {
  TRY_ASSIGN(auto program, compile_program(parsed, stats, PlanOptions{options.interactive_caps}));
  std::vector<bool> skipped = rules_deriving_nothing(program->rules(), stats, view);
  bool partial = false;
  if (!options.needed_for.empty()) {
    const std::vector<bool> unneeded = rules_not_needed(program->rules(), skipped, options.needed_for);
    for (size_t i = 0; i < skipped.size(); ++i) {
      partial = partial || unneeded[i];
      skipped[i] = skipped[i] || unneeded[i];
    }
  }
  program->set_skipped(std::move(skipped));
  // A partial result's hashed sets are never kept: they are not built.
  keep_hashed = keep_hashed && !partial;
  if (keep_hashed) options.room_to_grow = true;
  EvalContext ctx(view, std::move(limits), options);
  if (cache) load_fact_cache(ctx, *cache);
  std::optional<RelationMap> hashed;
  if (keep_hashed) hashed.emplace();
  TRY_ASSIGN(DerivedRelations relations, run_program(ctx, *program, hashed ? &*hashed : nullptr));
  TRY_ASSIGN(auto edge_specs, check_materialize_edge(parsed.rules));
  TRY_ASSIGN(auto node_specs, check_materialize_node(parsed.rules));
  std::shared_ptr<Program> compiled;
  if (keep_compiled) {
    program->set_skipped({});
    compiled = std::move(program);
  }
  return EvalOutput{std::move(edge_specs), std::move(relations), std::move(node_specs), std::move(hashed), partial,
                    std::move(compiled)};
}

}  // namespace exec
}  // namespace quor::derive
