// Rule bodies: literal evaluation over derived relations (probe joins and
// negation), the seeded stored probe of incremental maintenance, the chain
// of one rule body with its head projection, and the cancel and deadline
// checks.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "derive/exec.h"
#include "derive/parallel.h"

namespace quor::derive::exec {

// Defined with the scan strategies.
Rows eval_generic_over(EvalContext& ctx, const Step& step, const Rows& rows, const StoreView& view);
std::optional<Rows> node_scan_by_attr(EvalContext& ctx, const Step& step, const Step& next, const Rows& rows);

namespace {

using common::fail;
using detail::for_rows;
using Kind = Arg::Kind;

constexpr const char* kCancelled = "query cancelled by client (disconnect or explicit cancel)";

DeriveError memory_error(const EvalContext& ctx) {
  return DeriveError::exec(ExecCode::Exec001,
                           fmt::format("derived facts need more than the memory limit of {} bytes",
                                       ctx.options.memory_limit_bytes),
                           ctx.current_stratum);
}

// Appends row i extended by tuple to out when they match: bound variables
// and constants must equal the tuple's values, unbound variables take them
// (a repeated one must agree with its first position).
void extend_into(const std::vector<Arg>& args, const Rows& rows, size_t i, std::span<const Value> tuple, Rows& out) {
  Value* row = out.push(rows.row(i));
  for (size_t p = 0; p < args.size(); ++p) {
    const Arg& a = args[p];
    bool ok = true;
    switch (a.kind) {
      case Kind::Var: {
        if (rows.holds(a.slot)) {
          ok = row[a.slot] == tuple[p];
          break;
        }
        bool earlier = false;
        for (size_t q = 0; q < p; ++q) earlier = earlier || (args[q].is_var() && args[q].slot == a.slot);
        if (earlier) {
          ok = row[a.slot] == tuple[p];
        } else {
          row[a.slot] = tuple[p];
        }
        break;
      }
      case Kind::Const:
      case Kind::Lit: ok = a.value == tuple[p]; break;
      case Kind::Wild: break;
    }
    if (!ok) {
      out.pop();
      return;
    }
  }
}

// The positions a row list knows the value of: constants, literal values
// and the variables the rows bind (wildcards never).
std::vector<uint32_t> known_positions(const std::vector<Arg>& args, const Rows& rows) {
  std::vector<uint32_t> out;
  for (size_t p = 0; p < args.size(); ++p) {
    const Arg& a = args[p];
    if (a.kind == Kind::Const || a.kind == Kind::Lit || (a.is_var() && rows.holds(a.slot))) {
      out.push_back(static_cast<uint32_t>(p));
    }
  }
  return out;
}

ProbeIndex& probe_index(EvalContext& ctx, const TupleSet& table, std::vector<uint32_t> positions) {
  auto& slot = ctx.probe_indexes[{&table, positions}];
  if (!slot) slot = std::make_unique<ProbeIndex>(std::move(positions));
  slot->update(table);
  return *slot;
}

void key_of(const std::vector<Arg>& args, const std::vector<uint32_t>& positions, const Rows& rows, size_t i,
            std::vector<Value>& key) {
  for (size_t k = 0; k < positions.size(); ++k) {
    const Arg& a = args[positions[k]];
    key[k] = a.is_var() ? rows.get(i, a.slot) : a.value;
  }
}

// The rows whose tuple (every position of args known) is in table (member)
// or is not, in the shape of shape.
Rows rows_by_membership(EvalContext& ctx, const std::vector<Arg>& args, const std::vector<uint32_t>& positions,
                        const Rows& rows, const Rows& shape, const TupleSet& table, bool member) {
  return for_rows(ctx, rows.size(), shape, [&](size_t i, Rows& out) {
    std::vector<Value> tuple(args.size(), Value::integer(0));
    key_of(args, positions, rows, i, tuple);
    if (table.contains(tuple) == member) out.push(rows.row(i));
  });
}

Rows relation_join(EvalContext& ctx, const Step& step, const Rows& rows, const TupleSet& table) {
  const auto& args = step.args;
  Rows shape = rows.shaped_for(args);
  if (table.arity() != args.size() || table.empty()) return shape;
  const std::vector<uint32_t> positions = known_positions(args, rows);
  if (positions.empty()) {
    Rows out = shape;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (ctx.cancelled()) break;
      for (size_t t = 0; t < table.size(); ++t) extend_into(args, rows, i, table.at(t), out);
    }
    return out;
  }
  if (positions.size() == args.size()) {
    // Every position known: a membership test of the whole tuple, without
    // an index over the relation (a maintenance's few rows would otherwise
    // index all of it).
    return rows_by_membership(ctx, args, positions, rows, shape, table, true);
  }
  const ProbeIndex& index = probe_index(ctx, table, positions);
  return for_rows(ctx, rows.size(), shape, [&](size_t i, Rows& out) {
    std::vector<Value> key(positions.size(), Value::integer(0));
    key_of(args, positions, rows, i, key);
    index.for_each_match(table, key, [&](uint32_t t) { extend_into(args, rows, i, table.at(t), out); });
  });
}

// A row survives when no tuple of the relation matches the literal at its
// non-wildcard positions (all variables are bound there). A wildcard thus
// means "any value": \+ p(X, _) drops the rows whose X occurs in p.
Rows relation_negation(EvalContext& ctx, const Step& step, const Rows& rows, const TupleSet& table) {
  const auto& args = step.args;
  for (const Arg& a : args) {
    if (a.is_var() && !rows.holds(a.slot)) return rows;  // the atom does not ground: every row survives
  }
  if (table.arity() != args.size() || table.empty()) return rows;
  std::vector<uint32_t> positions;
  for (size_t p = 0; p < args.size(); ++p) {
    if (args[p].kind != Kind::Wild) positions.push_back(static_cast<uint32_t>(p));
  }
  if (positions.size() == args.size()) {
    return rows_by_membership(ctx, args, positions, rows, rows.same_shape(), table, false);
  }
  if (positions.empty()) return rows.same_shape();  // some tuple exists
  const ProbeIndex& index = probe_index(ctx, table, positions);
  return for_rows(ctx, rows.size(), rows.same_shape(), [&](size_t i, Rows& out) {
    std::vector<Value> key(positions.size(), Value::integer(0));
    key_of(args, positions, rows, i, key);
    bool found = false;
    index.for_each_match(table, key, [&](uint32_t) { found = true; });
    if (!found) out.push(rows.row(i));
  });
}

Rows seeded_stored_probe(EvalContext& ctx, const Step& step, const Rows& rows) {
  if (ctx.seed_source == nullptr || step.spec == nullptr) return rows.shaped_for(step.args);
  return eval_generic_over(ctx, step, rows, *ctx.seed_source);
}

// ---------------------------------------------------------------- delta first

bool is_stored_endpoint_literal(const Step& s, const std::vector<size_t>& late_positions) {
  const auto& a = s.args;
  if (s.lit->negated || s.lit->source.kind != LiteralSource::Kind::Stored) return false;
  if (s.builtin_name == "edge" || s.builtin_name == "incoming") {
    if (a.size() != 3 || !(a[2].kind == Kind::Const || a[2].kind == Kind::Lit)) return false;
    return std::all_of(late_positions.begin(), late_positions.end(), [](size_t p) { return p < 2; });
  }
  if (s.builtin_name == "node") {
    if (a.size() != 2 || !(a[1].kind == Kind::Const || a[1].kind == Kind::Lit)) return false;
    return std::all_of(late_positions.begin(), late_positions.end(), [](size_t p) { return p == 0; });
  }
  if (s.builtin_name == "attr") {
    // attr(N, key, V) of a node's name, file or type binds N to node ids
    // only (its value position is never among the late ones).
    if (a.size() != 3 || !a[0].is_var() || a[1].kind != Kind::Const ||
        (a[1].text != "name" && a[1].text != "file" && a[1].text != "type") ||
        (a[2].is_var() && a[2].slot == a[0].slot)) {
      return false;
    }
    return std::all_of(late_positions.begin(), late_positions.end(), [](size_t p) { return p == 0; });
  }
  return false;
}

std::set<uint32_t> vars_of(const Step& s) {
  std::set<uint32_t> out;
  for (const Arg& a : s.args) {
    if (a.is_var()) out.insert(a.slot);
  }
  return out;
}

// The argument positions of step s whose variable the plan leaves for s to
// bind but which the moved literal binds first.
std::vector<size_t> late_positions(const Step& s, const std::set<uint32_t>& moved_vars) {
  std::vector<size_t> out;
  for (size_t p = 0; p < s.args.size(); ++p) {
    if (s.planned_free[p] && moved_vars.contains(s.args[p].slot)) out.push_back(p);
  }
  return out;
}

// Whether step e, planned before a step that would now bind the variables
// `early` ahead of it, still gives exactly its planned rows when it meets
// them bound: a derived relation compares them by value; a stored edge or
// node literal (or attr of a name, file or type) whose planned-free
// endpoints they are matches node ids alone, and the rows holding other
// values there are dropped before it runs (drop_rows_without_ids).
bool exact_with_early(const Step& e, const std::set<uint32_t>& early) {
  const auto late = late_positions(e, early);
  if (late.empty()) return true;
  if (!e.lit->negated && e.lit->source.kind == LiteralSource::Kind::Relation) return true;
  return is_stored_endpoint_literal(e, late);
}

// Whether evaluating step k first gives exactly the rows of the planned
// order. The steps before k then meet some of their variables bound already.
// A derived-relation literal compares them by value, as it would compare
// what it binds. A stored edge or node literal would bind node ids there, so
// only rows holding node ids can match: those steps are run after dropping
// the other rows. Any other literal could match a bound value that it would
// never have produced, so the planned order is kept.
bool exact_when_first(const CompiledRule& rule, size_t k) {
  const auto moved = vars_of(rule.steps[k]);
  for (size_t i = 0; i < k; ++i) {
    if (!exact_with_early(rule.steps[i], moved)) return false;
  }
  return true;
}

// Whether every step before k still shares a bound variable with what runs
// before it once step k runs first (no cross products).
bool connected_when_first(const CompiledRule& rule, size_t k) {
  std::set<uint32_t> bound = vars_of(rule.steps[k]);
  for (size_t i = 0; i < k; ++i) {
    const Step& s = rule.steps[i];
    const auto vars = vars_of(s);
    if (!s.lit->negated && !vars.empty() &&
        std::none_of(vars.begin(), vars.end(), [&](uint32_t v) { return bound.contains(v); })) {
      return false;
    }
    bound.insert(vars.begin(), vars.end());
  }
  return true;
}

// Whether the delta literal at k runs first. With a seed source, a stored
// delta literal goes first when the mode it would then run in (its
// variables free, its constants bound) is one its built-in supports;
// otherwise it reads the changed facts at its planned place. A
// derived-relation delta goes first whenever that stays exact and adds no
// cross product: its few new tuples then drive the join through indexes
// instead of the planned first literal scanning its whole slice every round.
bool delta_first(const EvalContext& ctx, const CompiledRule& rule, bool seeded, size_t k, bool as_positive = false) {
  if (!seeded || k == 0 || k >= rule.steps.size()) return false;
  const Step& d = rule.steps[k];
  if (d.lit->negated && !as_positive) return false;
  if (d.lit->source.kind == LiteralSource::Kind::Stored) {
    if (ctx.seed_source == nullptr || d.spec == nullptr) return false;
    Mode first;
    for (const Arg& a : d.args) first.push_back(a.is_var() ? ArgMode::Free : ArgMode::Bound);
    if (std::find(d.spec->modes.begin(), d.spec->modes.end(), first) == d.spec->modes.end()) return false;
    return exact_when_first(rule, k);
  }
  if (d.lit->source.kind == LiteralSource::Kind::Relation) {
    return exact_when_first(rule, k) && connected_when_first(rule, k);
  }
  return false;
}

// Changed nodes a stored delta literal always starts from by their ids.
constexpr size_t kMaxSeedNodeRows = 4096;

// How many changes a rule is walked back from, one row each, instead of
// its planned first steps reading their slices: past a few thousand, up to
// an eighth of the store's nodes (the first touched run after a full one
// sees every file's new diagnostics, and the planned steps would read a
// whole slice of the store). A view that cannot bound its node count keeps
// the few thousand.
uint64_t most_seed_rows(const EvalContext& ctx) {
  const bool bounded = ctx.view.node_count_bound() != UINT64_MAX;
  return bounded ? std::max<uint64_t>(kMaxSeedNodeRows, lookup_limit(ctx)) : kMaxSeedNodeRows;
}

// Whether a stored node literal at k (node, attr or node_attr, its node a
// variable) whose built-in has no mode with that variable free can still run
// first: its node bound to each node of the seed source, one row per node,
// in a mode it supports (seed_first_order then decides whether the steps
// before it can follow). Over the seed's few changed nodes this replaces the
// planned steps before k, which read their whole slice of the store.
bool seed_nodes_first(const EvalContext& ctx, const CompiledRule& rule, size_t k) {
  if (k == 0 || k >= rule.steps.size() || ctx.seed_source == nullptr) return false;
  const Step& d = rule.steps[k];
  if (d.lit->negated || d.lit->source.kind != LiteralSource::Kind::Stored || d.spec == nullptr) return false;
  if (d.builtin_name != "node" && d.builtin_name != "attr" && d.builtin_name != "node_attr") return false;
  const auto& a = d.args;
  if (a.empty() || !a[0].is_var()) return false;
  Mode bound_node;
  for (size_t p = 0; p < a.size(); ++p) {
    if (p > 0 && a[p].is_var() && a[p].slot == a[0].slot) return false;
    bound_node.push_back(p == 0 || !a[p].is_var() ? ArgMode::Bound : ArgMode::Free);
  }
  if (std::find(d.spec->modes.begin(), d.spec->modes.end(), bound_node) == d.spec->modes.end()) return false;
  const auto* overlay = dynamic_cast<const OverlayView*>(ctx.seed_source);
  return overlay != nullptr && overlay->node_count() != 0 && overlay->node_count() <= most_seed_rows(ctx);
}

// Whether a derived relation's change read at k (not first) is few enough
// to walk the rule back from it: as many tuples as seed_nodes_first would
// take changed nodes. Past that, one walk per change costs more than the
// planned first steps' scan of their slices (which then keep their order).
bool late_change_walks(const EvalContext& ctx, const CompiledRule& rule, const RelationMap& relations, size_t k) {
  if (k == 0 || k >= rule.steps.size()) return false;
  const PlannedLiteral& lit = *rule.steps[k].lit;
  if (lit.negated || lit.source.kind != LiteralSource::Kind::Relation) return false;
  auto it = relations.find(lit.source.name);
  if (it == relations.end()) return false;
  return it->second.delta.size() <= most_seed_rows(ctx);
}

// The slots that the relations of the rule hold node ids at, as far as one
// tuple of each tells (the change's own at k, else the full set when it is
// at hand): a guess for the walk back, which every order keeps exact.
std::vector<uint8_t> relation_id_slots(const CompiledRule& rule, const RelationMap& relations, size_t k) {
  std::vector<uint8_t> ids(rule.vars.size(), 0);
  for (size_t i = 0; i < rule.steps.size(); ++i) {
    const Step& s = rule.steps[i];
    if (s.lit->negated || s.lit->source.kind != LiteralSource::Kind::Relation) continue;
    auto it = relations.find(s.lit->source.name);
    if (it == relations.end()) continue;
    const TupleSet& set = i == k ? it->second.delta : it->second.full;
    if (set.empty() || set.arity() != s.args.size()) continue;
    const auto tuple = set.at(0);
    for (size_t p = 0; p < s.args.size(); ++p) {
      if (s.args[p].is_var() && tuple[p].kind() == Value::Kind::Id) ids[s.args[p].slot] = 1;
    }
  }
  return ids;
}

// A step whose fact count is not known (a stored literal's).
constexpr uint64_t kUnknownSize = UINT64_MAX;

// Per step, the fact count of the relation it reads, as the maintenance
// holds it (without filling a set not yet read); kUnknownSize for the others.
std::vector<uint64_t> relation_step_sizes(const LazyRelations& lazy, const CompiledRule& rule) {
  std::vector<uint64_t> sizes(rule.steps.size(), kUnknownSize);
  for (size_t i = 0; i < rule.steps.size(); ++i) {
    const PlannedLiteral& lit = *rule.steps[i].lit;
    if (lit.source.kind == LiteralSource::Kind::Relation) sizes[i] = lazy.size(lit.source.name);
  }
  return sizes;
}

// One row per node of the seed source, binding the node variable of step.
Rows seed_node_rows(const StoreView& source, const Step& step, uint32_t width) {
  std::vector<uint8_t> bound(width, 0);
  std::vector<Value> cells(width, Value::integer(0));
  bound[step.args[0].slot] = 1;
  Rows rows(width, bound);
  FactIter nodes = source.facts(false, kOrderNodes);
  while (auto f = nodes.next()) {
    if (const auto* n = std::get_if<ViewNode>(&*f)) {
      cells[step.args[0].slot] = Value::id(n->id);
      rows.push(cells);
    }
  }
  return rows;
}

// Keeps the rows whose values at the late endpoint positions of s are node
// ids (the only values s could have bound there).
Rows drop_rows_without_ids(const Step& s, const std::set<uint32_t>& moved, Rows rows) {
  const auto late = late_positions(s, moved);
  if (late.empty() || s.lit->source.kind != LiteralSource::Kind::Stored) return rows;
  Rows out = rows.same_shape();
  for (size_t i = 0; i < rows.size(); ++i) {
    bool ids = true;
    for (size_t p : late) ids = ids && rows.get(i, s.args[p].slot).kind() == Value::Kind::Id;
    if (ids) out.push(rows.row(i));
  }
  return out;
}

// The text tests a row loop can apply as it goes: two arguments compared as
// texts (the built-ins' text forms), no store access.
bool is_row_test(const Step& s) {
  if (s.lit->negated || s.spec == nullptr || s.args.size() != 2) return false;
  const std::string& p = s.builtin_name;
  return p == "neq" || p == "ends_with" || p == "starts_with" || p == "not_starts_with" || p == "string_contains";
}

// The row tests that directly follow the step at order[k]: each reads only
// slots that the step's output rows hold.
std::vector<const Step*> following_row_tests(const CompiledRule& rule, const std::vector<size_t>& order, size_t k,
                                             const Rows& output_shape) {
  std::vector<const Step*> out;
  for (size_t j = k + 1; j < order.size(); ++j) {
    const Step& s = rule.steps[order[j]];
    if (!is_row_test(s)) break;
    const bool bound = std::all_of(s.args.begin(), s.args.end(), [&](const Arg& a) {
      return a.kind == Kind::Const || a.kind == Kind::Lit || (a.is_var() && output_shape.holds(a.slot));
    });
    if (!bound) break;
    out.push_back(&s);
  }
  return out;
}

}  // namespace

DeriveStatus check_cancel(const EvalContext& ctx, uint64_t stratum) {
  if (ctx.cancelled()) return fail(DeriveError::exec(ExecCode::Exec003, kCancelled, stratum));
  if (ctx.limits.deadline_passed()) {
    return fail(DeriveError::exec(ExecCode::Exec001, "wall-clock deadline exceeded", stratum));
  }
  return {};
}

DeriveResult<Rows> eval_step(EvalContext& ctx, const Step& step, Rows rows, const RelationMap& relations,
                             bool use_delta) {
  if (ctx.cancelled()) return fail(DeriveError::exec(ExecCode::Exec003, kCancelled, ctx.current_stratum));
  const PlannedLiteral& lit = *step.lit;
  switch (lit.source.kind) {
    case LiteralSource::Kind::Builtin: return eval_rule_join(ctx, step, std::move(rows));
    case LiteralSource::Kind::Stored:
      if (lit.negated || !use_delta) return eval_rule_join(ctx, step, std::move(rows));
      return seeded_stored_probe(ctx, step, rows);
    case LiteralSource::Kind::Relation: {
      if (ctx.lazy != nullptr && !rows.empty() && (lit.negated || !use_delta)) ctx.lazy->load(lit.source.name);
      auto it = relations.find(lit.source.name);
      if (it == relations.end()) return lit.negated ? std::move(rows) : rows.shaped_for(step.args);
      if (lit.negated) return relation_negation(ctx, step, rows, it->second.full);
      return relation_join(ctx, step, rows, use_delta ? it->second.delta : it->second.full);
    }
  }
  return rows;
}

DeriveResult<HeadTuples> eval_seeded_step(EvalContext& ctx, const CompiledRule& rule, const RelationMap& relations,
                                          bool seeded, size_t delta_position) {
  const SeedSpec plain;
  return eval_seeded_rule(ctx, rule, relations, delta_position, seeded ? &plain : nullptr);
}

namespace {

bool in_seed_nodes(const SeedSpec& seed, const Value& v) {
  const auto id = id_form(v);
  return id && seed.nodes != nullptr && std::binary_search(seed.nodes->begin(), seed.nodes->end(), *id);
}

bool in_seed_edges(const SeedSpec& seed, const Value& src, const std::string& type, const Value& dst) {
  const auto s = id_form(src);
  const auto d = id_form(dst);
  if (!s || !d || seed.edges == nullptr) return false;
  return std::binary_search(seed.edges->begin(), seed.edges->end(), SeedEdge{*s, type, *d});
}

// The value of a bound argument under row i (a constant's value).
const Value& arg_value(const Arg& a, const Rows& rows, size_t i) { return a.is_var() ? rows.get(i, a.slot) : a.value; }

// Keeps the rows whose looked-up node (or edge) is one of the seed's.
Rows keep_seed_rows(const SeedSpec& seed, const Step& step, Rows rows) {
  const auto& a = step.args;
  Rows out = rows.same_shape();
  for (size_t i = 0; i < rows.size(); ++i) {
    bool keep;
    if (seed.kind == SeedSpec::Kind::Edges) {
      const auto unbound = [&](const Arg& x) { return x.is_var() && !rows.holds(x.slot); };
      keep = a.size() >= 3 && (unbound(a[0]) || unbound(a[1]) || unbound(a[2]));
      keep = keep || (a.size() >= 3 && a[2].kind != Kind::Wild && a[0].kind != Kind::Wild && a[1].kind != Kind::Wild &&
             in_seed_edges(seed, arg_value(a[0], rows, i), text_form(arg_value(a[2], rows, i)),
                           arg_value(a[1], rows, i)));
    } else if (!a.empty() && a[0].is_var() && !rows.holds(a[0].slot)) {
      keep = true;  // nothing to restrict by: every row is kept, which only widens the changed derivations
    } else {
      keep = !a.empty() && a[0].kind != Kind::Wild && in_seed_nodes(seed, arg_value(a[0], rows, i));
    }
    if (keep) out.push(rows.row(i));
  }
  return out;
}

// Whether the lookup at k can start from the seed's nodes or edges: its node
// (or both endpoints) a variable, the edge type a constant, and the steps
// before it exact and connected with those bound first.
bool seed_rows_first(const CompiledRule& rule, const SeedSpec& seed, size_t k) {
  if (k == 0) return false;
  const auto& a = rule.steps[k].args;
  if (seed.kind == SeedSpec::Kind::Edges) {
    if (a.size() < 3 || !a[0].is_var() || !a[1].is_var() || a[0].slot == a[1].slot ||
        !(a[2].kind == Kind::Const || a[2].kind == Kind::Lit)) {
      return false;
    }
  } else if (a.empty() || !a[0].is_var()) {
    return false;
  }
  return true;
}

// Whether step s can run once the variables of `bound` are bound: a
// negation or a text test only when all its variables are; a derived
// relation (joined on whatever is bound) or a stored edge or node literal
// of a constant type (whose built-in takes its endpoints bound or free, see
// exact_when_first) when it shares a bound variable. Nothing else is moved.
bool runs_after(const Step& s, const std::set<uint32_t>& bound) {
  const auto vars = vars_of(s);
  const bool all_bound = std::all_of(vars.begin(), vars.end(), [&](uint32_t v) { return bound.contains(v); });
  if (s.lit->negated) return all_bound;
  if (s.lit->source.kind == LiteralSource::Kind::Builtin) return is_row_test(s) && all_bound;
  if (std::none_of(vars.begin(), vars.end(), [&](uint32_t v) { return bound.contains(v); })) return false;
  if (s.lit->source.kind == LiteralSource::Kind::Relation) return true;
  std::vector<size_t> endpoints;
  for (size_t p = 0; p < s.args.size(); ++p) {
    if (s.args[p].is_var()) endpoints.push_back(p);
  }
  return is_stored_endpoint_literal(s, endpoints);
}

// Per slot, whether the variable holds node ids in every row that reaches
// the head: it stands at a node position (a node's id, an edge's endpoint)
// of a positive stored literal of the rule.
std::vector<uint8_t> node_id_slots(const CompiledRule& rule) {
  std::vector<uint8_t> ids(rule.vars.size(), 0);
  for (const Step& s : rule.steps) {
    if (s.lit->negated || s.lit->source.kind != LiteralSource::Kind::Stored) continue;
    const std::string& b = s.builtin_name;
    const size_t node_positions = b == "edge" || b == "incoming"                  ? 2
                                  : b == "node" || b == "attr" || b == "node_attr" ? 1
                                                                                   : 0;
    for (size_t p = 0; p < node_positions && p < s.args.size(); ++p) {
      if (s.args[p].is_var()) ids[s.args[p].slot] = 1;
    }
  }
  return ids;
}

// How narrow a guess step s is as the next step of a walk back with the
// variables bound so far: 0 when it only drops rows (a negation, or a step
// whose arguments are all bound; one with a wildcard may yield a row per
// match, so it is weighed as a join), 1 when it is joined on a node id (that
// node's few facts), 2 when it is joined only on a text (a method's name may
// yield every fact of that text across the project).
int join_rank(const Step& s, const std::set<uint32_t>& bound, const std::vector<uint8_t>& ids) {
  const auto vars = vars_of(s);
  const bool all_bound = std::all_of(vars.begin(), vars.end(), [&](uint32_t v) { return bound.contains(v); });
  const bool no_wildcard =
      std::none_of(s.args.begin(), s.args.end(), [](const auto& a) { return a.kind == Kind::Wild; });
  if (all_bound && (s.lit->negated || no_wildcard)) return 0;
  return std::any_of(vars.begin(), vars.end(), [&](uint32_t v) { return bound.contains(v) && ids[v]; }) ? 1 : 2;
}

// Whether, with step k run first, the step planned next is joined only on a
// text while another step that could run next, also joined only on a text,
// is known to read fewer facts: a deleted method's name planned against
// every call of it, where the receivers of its type are few. Only then does
// the walk back leave a planned order that can follow k: elsewhere the
// planner's order stands, as the rank of a join is only a guess.
bool smaller_text_join_waits(const CompiledRule& rule, size_t k, const std::set<uint32_t>& bound,
                             const std::vector<uint8_t>& ids, const std::vector<uint64_t>& sizes) {
  if (k == 0 || sizes.size() != rule.steps.size()) return false;
  const uint64_t planned = sizes[0];
  if (planned == kUnknownSize || join_rank(rule.steps[0], bound, ids) != 2) return false;
  for (size_t i = 1; i < k; ++i) {
    if (sizes[i] < planned && runs_after(rule.steps[i], bound) && join_rank(rule.steps[i], bound, ids) == 2) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The order of the steps when step k runs first, or nothing when that would
// not give exactly the planned rows. When the steps before k, in their
// planned order, stay exact and connected they follow in that order (unless
// step_sizes show a smaller join on a text waiting behind the planned next
// one); otherwise each next one is the narrowest of them that can run with
// what is bound so far (runs_after), so that a join reached from k's few
// rows walks back through the rule instead of the planned first steps
// reading their whole slices. The steps after k keep their places.
std::optional<std::vector<size_t>> seed_first_order(const CompiledRule& rule, size_t k,
                                                    const std::vector<uint8_t>* id_slots,
                                                    const std::vector<uint64_t>* step_sizes) {
  std::vector<size_t> order{k};
  const auto planned = [&] {
    for (size_t i = 0; i < rule.steps.size(); ++i) {
      if (i != k) order.push_back(i);
    }
    return order;
  };
  const bool follows = exact_when_first(rule, k) && connected_when_first(rule, k);
  if (follows && step_sizes == nullptr) return planned();
  std::vector<uint8_t> ids = node_id_slots(rule);
  if (id_slots != nullptr) {
    for (size_t v = 0; v < ids.size() && v < id_slots->size(); ++v) ids[v] |= (*id_slots)[v];
  }
  std::set<uint32_t> bound = vars_of(rule.steps[k]);
  if (follows && !smaller_text_join_waits(rule, k, bound, ids, *step_sizes)) return planned();
  std::vector<size_t> left;
  for (size_t i = 0; i < k; ++i) left.push_back(i);
  const auto size_of = [&](size_t i) {
    return step_sizes != nullptr && i < step_sizes->size() ? (*step_sizes)[i] : kUnknownSize;
  };
  while (!left.empty()) {
    // Of the steps that can run, the narrowest guess (join_rank) goes next.
    // Of two steps joined only on texts, the one over fewer facts goes first
    // when their counts are known (a type's receivers before every call of
    // a method name); other ties keep the planned order.
    auto next = left.end();
    int best = 3;
    for (auto it = left.begin(); it != left.end(); ++it) {
      if (!runs_after(rule.steps[*it], bound)) continue;
      const int rank = join_rank(rule.steps[*it], bound, ids);
      const bool fewer = rank == 2 && best == 2 && size_of(*it) < size_of(*next);
      if (rank < best || fewer) {
        best = rank;
        next = it;
      }
    }
    if (next == left.end()) return std::nullopt;
    const auto vars = vars_of(rule.steps[*next]);
    bound.insert(vars.begin(), vars.end());
    order.push_back(*next);
    left.erase(next);
  }
  for (size_t i = k + 1; i < rule.steps.size(); ++i) order.push_back(i);
  return order;
}

std::optional<size_t> fewer_rows_first(EvalContext& ctx, const CompiledRule& rule) {
  if (rule.steps.size() < 2) return std::nullopt;
  const Step& scan = rule.steps[0];
  const auto& e = scan.args;
  if (scan.lit->negated || scan.lit->source.kind != LiteralSource::Kind::Stored ||
      (scan.builtin_name != "edge" && scan.builtin_name != "incoming") || e.size() != 3 || !e[0].is_var() ||
      !e[1].is_var() || e[0].slot == e[1].slot || !(e[2].kind == Kind::Const || e[2].kind == Kind::Lit)) {
    return std::nullopt;
  }
  // The planned scan reads the pairs first thing; a short list stays.
  const size_t pairs = edge_pair_count(ctx, e[2].type_text(), scan.builtin_name == "incoming");
  if (pairs < kFewestMovedPairs) return std::nullopt;
  std::optional<size_t> best;
  uint64_t fewest = 0;
  for (size_t k = 1; k < rule.steps.size(); ++k) {
    const Step& s = rule.steps[k];
    const auto& a = s.args;
    if (s.lit->negated || s.lit->source.kind != LiteralSource::Kind::Stored || s.builtin_name != "node" ||
        a.size() != 2 || !a[0].is_var() || (a[0].slot != e[0].slot && a[0].slot != e[1].slot) ||
        !(a[1].kind == Kind::Const || a[1].kind == Kind::Lit)) {
      continue;
    }
    const std::optional<uint64_t> n = ctx.view.node_type_count(a[1].type_text());
    if (n && (!best || *n < fewest)) {
      best = k;
      fewest = *n;
    }
  }
  if (!best || fewest > pairs / kFewerFirstRows) return std::nullopt;
  return best;
}

namespace {

// One row per seed node (or edge of the lookup's type) binding the node
// variable (or both endpoint variables).
Rows seed_rows(const SeedSpec& seed, const Step& step, uint32_t width) {
  const auto& a = step.args;
  std::vector<uint8_t> bound(width, 0);
  std::vector<Value> cells(width, Value::integer(0));
  bound[a[0].slot] = 1;
  if (seed.kind == SeedSpec::Kind::Edges) bound[a[1].slot] = 1;
  Rows rows(width, bound);
  if (seed.kind == SeedSpec::Kind::Edges) {
    const std::string type = a[2].type_text();
    for (const SeedEdge& e : *seed.edges) {
      if (e.type != type) continue;
      cells[a[0].slot] = Value::id(e.src);
      cells[a[1].slot] = Value::id(e.dst);
      rows.push(cells);
    }
  } else {
    for (const u128 id : *seed.nodes) {
      cells[a[0].slot] = Value::id(id);
      rows.push(cells);
    }
  }
  return rows;
}

// The literal at the seed position over its changed facts.
DeriveResult<Rows> eval_seed_step(EvalContext& ctx, const Step& step, Rows rows, const RelationMap& relations,
                                  const SeedSpec& seed, bool rows_seeded) {
  const PlannedLiteral& lit = *step.lit;
  switch (seed.kind) {
    case SeedSpec::Kind::Delta: return eval_step(ctx, step, std::move(rows), relations, true);
    case SeedSpec::Kind::Join: {
      Rows joined = rows.shaped_for(step.args);
      if (lit.source.kind == LiteralSource::Kind::Relation) {
        auto it = relations.find(lit.source.name);
        if (it != relations.end()) joined = relation_join(ctx, step, rows, it->second.delta);
      } else if (lit.source.kind == LiteralSource::Kind::Stored && ctx.seed_source != nullptr && step.spec != nullptr) {
        joined = eval_generic_over(ctx, step, rows, *ctx.seed_source);
      }
      if (!lit.negated || !seed.recheck || joined.empty()) return joined;
      return eval_step(ctx, step, std::move(joined), relations, false);
    }
    case SeedSpec::Kind::Nodes:
    case SeedSpec::Kind::Edges:
      if (!rows_seeded) rows = keep_seed_rows(seed, step, std::move(rows));
      if (rows.empty()) return rows;
      return eval_step(ctx, step, std::move(rows), relations, false);
  }
  return rows;
}

}  // namespace

std::vector<size_t> head_bound_order(const CompiledRule& rule) {
  std::set<uint32_t> bound;
  for (const Arg& a : rule.head) {
    if (a.is_var()) bound.insert(a.slot);
  }
  std::vector<size_t> left(rule.steps.size());
  for (size_t i = 0; i < left.size(); ++i) left[i] = i;
  std::vector<size_t> order;
  while (!left.empty()) {
    // The first step left may always run: every step planned before it
    // has. It keeps its place when it shares a bound variable (or has none
    // left free): it is then joined on the rows so far, and a later step
    // moved ahead of it could only widen them (a recursive relation read
    // from its free side yields its whole closure per row). Only when it
    // would scan its whole slice of the store does the first later step
    // that can run from what is bound, and whose new variables leave every
    // step planned before it exact (exact_with_early), run instead: the walk
    // from the head's few bound rows then goes through the rule.
    const auto first_vars = vars_of(rule.steps[left[0]]);
    const bool first_scans = !first_vars.empty() && std::none_of(first_vars.begin(), first_vars.end(),
                                                                 [&](uint32_t v) { return bound.contains(v); });
    size_t pick = 0;
    for (size_t j = 1; first_scans && j < left.size(); ++j) {
      const Step& s = rule.steps[left[j]];
      if (!runs_after(s, bound)) continue;
      std::set<uint32_t> early;
      for (const uint32_t v : vars_of(s)) {
        if (!bound.contains(v)) early.insert(v);
      }
      bool exact = true;
      for (size_t e = 0; e < j && exact; ++e) exact = exact_with_early(rule.steps[left[e]], early);
      if (exact) {
        pick = j;
        break;
      }
    }
    const auto vars = vars_of(rule.steps[left[pick]]);
    bound.insert(vars.begin(), vars.end());
    order.push_back(left[pick]);
    left.erase(left.begin() + static_cast<ptrdiff_t>(pick));
  }
  return order;
}

DeriveResult<Rows> eval_head_bound(EvalContext& ctx, const CompiledRule& rule, const std::vector<size_t>& order,
                                   Rows rows, const RelationMap& relations) {
  // The variables bound ahead of the step the plan binds them in: a step
  // that meets one at a planned-free endpoint keeps only rows with node ids
  // there, as it would have bound only ids.
  std::set<uint32_t> early;
  for (size_t k = 0; k < order.size(); ++k) {
    if (rows.empty()) return rows;
    const Step& step = rule.steps[order[k]];
    rows = drop_rows_without_ids(step, early, std::move(rows));
    for (size_t p = 0; p < step.args.size(); ++p) {
      const Arg& a = step.args[p];
      if (a.is_var() && !step.planned_free[p] && !rows.holds(a.slot)) early.insert(a.slot);
    }
    TRY_ASSIGN(rows, eval_step(ctx, step, std::move(rows), relations, false));
    if (ctx.memory_exceeded) return fail(memory_error(ctx));
  }
  return rows;
}


DeriveResult<HeadTuples> eval_seeded_rule(EvalContext& ctx, const CompiledRule& rule, const RelationMap& relations,
                                          size_t delta_position, const SeedSpec* seed) {
  HeadTuples out;
  out.arity = static_cast<uint32_t>(rule.head.size());
  const bool seeded = seed != nullptr && delta_position < rule.steps.size();
  const SeedSpec::Kind kind = seeded ? seed->kind : SeedSpec::Kind::Delta;
  const bool reads_delta = seeded && (kind == SeedSpec::Kind::Delta || kind == SeedSpec::Kind::Join);
  if (seeded && kind == SeedSpec::Kind::Nodes && (seed->nodes == nullptr || seed->nodes->empty())) return out;
  if (seeded && kind == SeedSpec::Kind::Edges && (seed->edges == nullptr || seed->edges->empty())) return out;
  for (size_t i = 0; i < rule.steps.size(); ++i) {
    const PlannedLiteral& lit = *rule.steps[i].lit;
    if (lit.source.kind != LiteralSource::Kind::Relation) continue;
    const bool at_seed = reads_delta && i == delta_position;
    if (lit.negated && !(at_seed && kind == SeedSpec::Kind::Join)) continue;
    auto it = relations.find(lit.source.name);
    if (it == relations.end()) return out;
    if (at_seed ? it->second.delta.empty()
                : ctx.lazy != nullptr ? ctx.lazy->empty(lit.source.name) : it->second.full.empty()) {
      return out;
    }
  }

  bool first = false;
  // The step moved ahead of those planned before it, when first.
  size_t moved_step = delta_position;
  bool rows_first = false;
  bool node_rows_first = false;
  std::optional<std::vector<size_t>> moved_order;
  if (seeded) {
    switch (kind) {
      case SeedSpec::Kind::Delta:
        first = delta_first(ctx, rule, true, delta_position);
        if (!first && seed_nodes_first(ctx, rule, delta_position)) {
          moved_order = seed_first_order(rule, delta_position);
          first = node_rows_first = moved_order.has_value();
        } else if (ctx.lazy != nullptr && late_change_walks(ctx, rule, relations, delta_position)) {
          // Under maintenance, a lower or recursive relation's few changed
          // facts: the walk back from them (seed_first_order), narrowest
          // step first, instead of the steps planned before them reading
          // their whole slices for each change (they share none of its
          // variables). Where the planned order can follow the change
          // (first already) it is kept unless the counts show the planned
          // next step joining on a text that every fact of a common name
          // shares (a deleted method's name, against every call of it)
          // while a smaller one waits (the receivers of its type). A
          // scratch evaluation's rounds keep the planned order.
          const std::vector<uint8_t> ids = relation_id_slots(rule, relations, delta_position);
          const std::vector<uint64_t> sizes = relation_step_sizes(*ctx.lazy, rule);
          if (auto walk = seed_first_order(rule, delta_position, &ids, &sizes)) {
            moved_order = std::move(walk);
            first = true;
          }
        }
        break;
      case SeedSpec::Kind::Join: first = delta_first(ctx, rule, true, delta_position, true); break;
      case SeedSpec::Kind::Nodes:
      case SeedSpec::Kind::Edges:
        if (seed_rows_first(rule, *seed, delta_position)) {
          moved_order = seed_first_order(rule, delta_position);
          first = rows_first = moved_order.has_value();
        }
        break;
    }
  } else if (const auto k = ctx.fewer_rows_first ? fewer_rows_first(ctx, rule) : std::nullopt) {
    moved_order = seed_first_order(rule, *k);
    if (moved_order) {
      first = true;
      moved_step = *k;
    }
  }
  std::vector<size_t> order;
  if (moved_order) {
    order = std::move(*moved_order);
  } else {
    if (first) order.push_back(delta_position);
    for (size_t i = 0; i < rule.steps.size(); ++i) {
      if (!(first && i == delta_position)) order.push_back(i);
    }
  }
  // The variables bound before each step of the order runs.
  std::set<uint32_t> moved;

  const auto width = static_cast<uint32_t>(rule.vars.size());
  Rows rows = rows_first        ? seed_rows(*seed, rule.steps[delta_position], width)
              : node_rows_first ? seed_node_rows(*ctx.seed_source, rule.steps[delta_position], width)
                                : Rows::single_empty(width);
  for (size_t k = 0; k < order.size(); ++k) {
    const size_t i = order[k];
    if (rows.empty()) return out;
    const Step& step = rule.steps[i];
    if (first && i < moved_step) rows = drop_rows_without_ids(step, moved, std::move(rows));
    if (first) {
      const auto vars = vars_of(step);
      moved.insert(vars.begin(), vars.end());
    }
    const bool at_seed = seeded && i == delta_position;
    if (!at_seed && k + 1 < order.size() && !(seeded && order[k + 1] == delta_position)) {
      if (auto joined = node_scan_by_attr(ctx, step, rule.steps[order[k + 1]], rows)) {
        if (ctx.cancelled()) return fail(DeriveError::exec(ExecCode::Exec003, kCancelled, ctx.current_stratum));
        rows = std::move(*joined);
        if (ctx.memory_exceeded || rows.bytes() > ctx.options.memory_limit_bytes) return fail(memory_error(ctx));
        continue;
      }
    }
    // The text tests that follow drop rows as the literal produces them (they
    // are evaluated again at their own place, which keeps every row that
    // passed them).
    const bool plain = !at_seed || kind == SeedSpec::Kind::Delta;
    const std::vector<const Step*> tests = step.lit->negated || !ctx.early_row_tests || !plain
                                               ? std::vector<const Step*>{}
                                               : following_row_tests(rule, order, k, rows.shaped_for(step.args));
    ctx.row_tests = tests.empty() ? nullptr : &tests;
    auto evaluated = at_seed ? eval_seed_step(ctx, step, std::move(rows), relations, *seed, rows_first)
                             : eval_step(ctx, step, std::move(rows), relations, false);
    ctx.row_tests = nullptr;
    TRY_ASSIGN(rows, std::move(evaluated));
    if (ctx.memory_exceeded || rows.bytes() > ctx.options.memory_limit_bytes) return fail(memory_error(ctx));
  }

  for (const Arg& a : rule.head) {
    if (a.kind == Kind::Wild || (a.is_var() && !rows.holds(a.slot))) return out;
  }
  out.cells.reserve(rows.size() * out.arity);
  for (size_t r = 0; r < rows.size(); ++r) {
    for (const Arg& a : rule.head) out.cells.push_back(a.is_var() ? rows.get(r, a.slot) : a.value);
  }
  out.count = rows.size();
  return out;
}

DeriveResult<std::vector<BindingRow>> eval_literal(EvalContext& ctx, const PlannedLiteral& literal,
                                                   std::vector<BindingRow> rows, const RelationMap& relations,
                                                   bool use_delta) {
  if (ctx.cancelled()) return fail(DeriveError::exec(ExecCode::Exec003, kCancelled, ctx.current_stratum));
  std::vector<BindingRow> out;
  size_t begin = 0;
  // Rows that bind different variables are evaluated group by group.
  while (begin < rows.size()) {
    size_t end = begin + 1;
    auto same_keys = [](const BindingRow& a, const BindingRow& b) {
      return a.size() == b.size() &&
             std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) { return x.first == y.first; });
    };
    while (end < rows.size() && same_keys(rows[begin], rows[end])) ++end;
    std::vector<std::string> names;
    for (const auto& [name, value] : rows[begin]) names.push_back(name);
    const size_t held = names.size();
    const Step step = compile_step(literal, names);
    std::vector<uint8_t> bound(names.size(), 0);
    std::fill(bound.begin(), bound.begin() + static_cast<ptrdiff_t>(held), 1);
    Rows in(static_cast<uint32_t>(names.size()), bound);
    std::vector<Value> cells(names.size(), Value::integer(0));
    for (size_t r = begin; r < end; ++r) {
      size_t k = 0;
      for (const auto& [name, value] : rows[r]) cells[k++] = value;
      in.push(cells);
    }
    TRY_ASSIGN(Rows result, eval_step(ctx, step, std::move(in), relations, use_delta));
    if (ctx.memory_exceeded) return fail(memory_error(ctx));
    for (size_t r = 0; r < result.size(); ++r) {
      BindingRow row;
      for (uint32_t s = 0; s < names.size(); ++s) {
        if (result.holds(s)) row.emplace(names[s], result.get(r, s));
      }
      out.push_back(std::move(row));
    }
    begin = end;
  }
  return out;
}

}  // namespace quor::derive::exec

namespace quor::derive::detail {

namespace {

// The text form of an argument under row, without a copy for texts.
std::string_view arg_text(const Arg& a, std::span<const Value> row, std::string& scratch) {
  const Value& v = a.is_var() ? row[a.slot] : a.value;
  if (v.kind() == Value::Kind::Str) return v.as_str();
  scratch = text_form(v);
  return scratch;
}

}  // namespace

bool passes_row_tests(const std::vector<const Step*>& tests, std::span<const Value> row) {
  std::string x_scratch, y_scratch;
  for (const Step* t : tests) {
    const std::string_view x = arg_text(t->args[0], row, x_scratch);
    const std::string_view y = arg_text(t->args[1], row, y_scratch);
    const std::string& p = t->builtin_name;
    bool ok;
    if (p == "neq") ok = x != y;
    else if (p == "ends_with") ok = x.ends_with(y);
    else if (p == "starts_with") ok = x.starts_with(y);
    else if (p == "not_starts_with") ok = !x.starts_with(y);
    else ok = x.find(y) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace quor::derive::detail
