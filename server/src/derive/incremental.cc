// Incremental maintenance: delete-and-rederive over the stored facts that
// changed since an earlier result.
//
//   1. over-delete: every derived fact with a derivation that used a removed
//      stored fact, directly or through other derived facts, is removed;
//   2. re-derive: each removed fact that the current store still supports is
//      put back (passes repeat while one succeeds);
//   3. insert: the consequences of the added facts are derived semi-naively.
//
// Only single-stratum programs without negation and metadata lookups are
// maintained; anything else is left to a scratch evaluation.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "derive/exec.h"

namespace quor::derive::exec {

namespace {

using common::fail;
using Kind = Arg::Kind;

bool maintainable(const Program& program) {
  for (const datalog::Rule& rule : program.rules()) {
    for (const datalog::Literal& lit : rule.body) {
      if (lit.is_negative() || lit.atom.predicate == "node_attr" || lit.atom.predicate == "edge_attr") return false;
    }
  }
  // The stored-fact delta compares a node's id, type, name and file only, so
  // an attribute lookup is maintained only for those keys, whichever way it
  // is used: a change to another key (a metadata field) alone would never
  // reach the delta and the maintained result would go stale.
  for (const RulePlan& plan : program.plans()) {
    for (const PlannedLiteral& step : plan.steps) {
      if (step.atom.predicate != "attr" || step.atom.args.empty()) continue;
      const auto& args = step.atom.args;
      const bool delta_key = args.size() >= 2 && args[1].is_const() &&
                             (args[1].text == "name" || args[1].text == "file" || args[1].text == "type");
      if (!delta_key) return false;
    }
  }
  return program.strata().size() <= 1;
}

DeriveStatus check_count(const EvalContext& ctx, size_t count, uint64_t stratum) {
  if (!ctx.options.interactive_caps || count <= ctx.limits.max_results) return {};
  return fail(DeriveError::exec(
      ExecCode::Exec001,
      fmt::format("intermediate result count {} exceeds max_intermediate_results {}", count, ctx.limits.max_results),
      stratum));
}

using FactSets = std::map<std::string, TupleSet>;

TupleSet& set_of(FactSets& sets, const std::string& name, uint32_t arity) {
  return sets.try_emplace(name, arity).first->second;
}

// Adds the live tuples (in full, not yet deleted) to the frontier.
void collect_live(const HeadTuples& tuples, const std::string& head, const RelationMap& relations,
                  FactSets& deleted, FactSets& frontier) {
  const Relation& rel = relations.at(head);
  TupleSet& gone = set_of(deleted, head, rel.full.arity());
  TupleSet& next = set_of(frontier, head, rel.full.arity());
  for (size_t i = 0; i < tuples.count; ++i) {
    const auto t = tuples.at(i);
    const uint64_t h = hash_values(t);
    if (rel.full.contains(t, h) && !gone.contains(t, h)) next.insert(t, h);
  }
}

// Moves the frontier into the deleted sets and makes it the relations' deltas.
void merge_frontier(const Stratum& s, RelationMap& relations, FactSets& deleted, FactSets& frontier) {
  for (const std::string& q : s.predicates) {
    auto rel = relations.find(q);
    if (rel == relations.end()) continue;
    TupleSet fresh(rel->second.full.arity());
    if (auto it = frontier.find(q); it != frontier.end()) fresh = std::move(it->second);
    TupleSet& gone = set_of(deleted, q, fresh.arity());
    for (size_t i = 0; i < fresh.size(); ++i) gone.insert(fresh.at(i), fresh.hash_at(i));
    rel->second.delta = std::move(fresh);
  }
  frontier.clear();
}

// Whether the rule derives tuple in the current state: its head matched
// against the tuple, then its body from that one row.
DeriveResult<bool> derives(EvalContext& ctx, const CompiledRule& rule, std::span<const Value> tuple,
                           const RelationMap& relations) {
  if (rule.head.size() != tuple.size()) return false;
  const auto width = static_cast<uint32_t>(rule.vars.size());
  std::vector<uint8_t> bound(width, 0);
  std::vector<Value> cells(width, Value::integer(0));
  for (size_t p = 0; p < rule.head.size(); ++p) {
    const Arg& a = rule.head[p];
    if (a.is_var()) {
      if (bound[a.slot] && !(cells[a.slot] == tuple[p])) return false;
      bound[a.slot] = 1;
      cells[a.slot] = tuple[p];
    } else if (a.kind != Kind::Wild && !(a.value == tuple[p])) {
      return false;
    }
  }
  Rows rows(width, bound);
  rows.push(cells);
  for (const Step& step : rule.steps) {
    TRY_ASSIGN(rows, eval_step(ctx, step, std::move(rows), relations, false));
    if (ctx.memory_exceeded) {
      return fail(DeriveError::exec(
          ExecCode::Exec001,
          fmt::format("derived facts need more than the memory limit of {} bytes", ctx.options.memory_limit_bytes),
          ctx.current_stratum));
    }
    if (rows.empty()) return false;
  }
  return true;
}

DeriveStatus over_delete(EvalContext& ctx, const Program& program, const Stratum& s, RelationMap& relations,
                         FactSets& deleted) {
  const uint64_t i = s.index;
  ctx.current_stratum = i;
  const auto rules = pair_plans_with_rules(s.predicates, program);
  for (const std::string& p : s.predicates) {
    if (auto it = relations.find(p); it != relations.end()) it->second.delta.clear();
  }
  FactSets frontier;
  for (const PlanRulePair& pair : rules) {
    const CompiledRule& rule = program.compiled()[pair.index];
    for (size_t k = 0; k < rule.steps.size(); ++k) {
      const PlannedLiteral& lit = *rule.steps[k].lit;
      if (lit.negated || lit.source.kind != LiteralSource::Kind::Stored) continue;
      TRY_ASSIGN(HeadTuples tuples, eval_seeded_step(ctx, rule, relations, true, k));
      TRY(check_count(ctx, tuples.count, i));
      collect_live(tuples, pair.name, relations, deleted, frontier);
    }
  }
  merge_frontier(s, relations, deleted, frontier);
  for (uint64_t round = 0;;) {
    const bool pending = std::any_of(s.predicates.begin(), s.predicates.end(), [&](const std::string& p) {
      auto it = relations.find(p);
      return it != relations.end() && !it->second.delta.empty();
    });
    if (!pending) return {};
    if (++round > ctx.iteration_cap) {
      return fail(DeriveError::exec(
          ExecCode::Exec002, fmt::format("over-delete did not reach fixpoint within {} iterations", ctx.iteration_cap),
          i));
    }
    TRY(check_cancel(ctx, i));
    for (const PlanRulePair& pair : rules) {
      const CompiledRule& rule = program.compiled()[pair.index];
      for (size_t k = 0; k < rule.steps.size(); ++k) {
        const PlannedLiteral& lit = *rule.steps[k].lit;
        if (lit.negated || lit.source.kind != LiteralSource::Kind::Relation || !lit.source.recursive ||
            !std::binary_search(s.predicates.begin(), s.predicates.end(), lit.source.name)) {
          continue;
        }
        TRY_ASSIGN(HeadTuples tuples, eval_seeded_step(ctx, rule, relations, true, k));
        TRY(check_count(ctx, tuples.count, i));
        collect_live(tuples, pair.name, relations, deleted, frontier);
      }
    }
    merge_frontier(s, relations, deleted, frontier);
  }
}

DeriveStatus rederive(EvalContext& ctx, const Program& program, const Stratum& s, RelationMap& relations,
                      const FactSets& deleted) {
  ctx.current_stratum = s.index;
  const auto rules = pair_plans_with_rules(s.predicates, program);
  struct Candidate {
    const std::string* predicate;
    const TupleSet* set;
    size_t index;
  };
  std::vector<Candidate> candidates;
  for (const auto& [name, set] : deleted) {
    for (size_t t = 0; t < set.size(); ++t) candidates.push_back(Candidate{&name, &set, t});
  }
  bool progress = true;
  while (progress && !candidates.empty()) {
    progress = false;
    std::vector<Candidate> kept;
    for (const Candidate& c : candidates) {
      const auto tuple = c.set->at(c.index);
      bool back = false;
      for (const PlanRulePair& pair : rules) {
        if (pair.name != *c.predicate) continue;
        TRY_ASSIGN(back, derives(ctx, program.compiled()[pair.index], tuple, relations));
        if (back) break;
      }
      if (back) {
        relations.at(*c.predicate).full.insert(tuple, c.set->hash_at(c.index));
        progress = true;
      } else {
        kept.push_back(c);
      }
    }
    candidates = std::move(kept);
  }
  return {};
}

}  // namespace

DeriveResult<std::optional<DerivedRelations>> maintain_incremental(const DerivedRelations& prior,
                                                                   const StoreView& prior_view,
                                                                   const StoreView& current_view,
                                                                   const BaseFactDelta& delta, const Program& program,
                                                                   datalog::QueryLimits limits, EvalOptions options) {
  using Out = std::optional<DerivedRelations>;
  if (!maintainable(program)) return Out{};
  auto indexed = index_relations(prior, program.strata(), program.arities());
  if (!indexed) return Out{};
  RelationMap relations = std::move(*indexed);
  for (const Stratum& s : program.strata()) {
    for (const std::string& p : s.predicates) {
      if (!relations.contains(p)) return Out{};
    }
  }

  const bool removals = !delta.removed_nodes.empty() || !delta.removed_edges.empty();
  const bool additions = !delta.added_nodes.empty() || !delta.added_edges.empty();
  if (removals && !program.strata().empty()) {
    const OverlayView removed = OverlayView::from_facts(delta.removed_nodes, delta.removed_edges);
    EvalContext del(prior_view, limits, options);
    del.seed_source = &removed;
    const Stratum& s = program.strata().front();
    FactSets deleted;
    TRY(over_delete(del, program, s, relations, deleted));
    for (const auto& [name, set] : deleted) relations.at(name).full.erase_all(set);
    EvalContext re(current_view, limits, options);
    TRY(rederive(re, program, s, relations, deleted));
  }
  if (additions) {
    const OverlayView added = OverlayView::from_facts(delta.added_nodes, delta.added_edges);
    EvalContext ins(current_view, limits, options);
    ins.seed_source = &added;
    for (const Stratum& s : program.strata()) TRY(run_stratum(ins, program, s, relations, true));
  }
  if (limits.cancelled()) {
    return fail(DeriveError::exec(ExecCode::Exec003, "query cancelled by client (disconnect or explicit cancel)", 0));
  }
  if (auto failure = current_view.read_failure()) return fail(DeriveError::store(*failure));
  if (auto failure = prior_view.read_failure()) return fail(DeriveError::store(*failure));
  return Out{to_derived(relations)};
}

}  // namespace quor::derive::exec
