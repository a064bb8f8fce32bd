/*
 * Answers Datalog queries and single atoms over a graph store, working from the goal down to rules
 * and built-ins. Literals are put in order, then eval_body passes a list of rows through them from
 * left to right: a positive literal extends rows, a negative one filters them. A derived atom runs
 * its rules' bodies through eval_body one depth deeper, so the two recurse into each other. Large
 * edge joins use one edge list instead of one evaluation per row. Rules must be added before
 * evaluation; a trace, when present, only records.
 */
#include "datalog/eval.h"

#include <chrono>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "datalog/utils.h"

namespace quor::datalog {

namespace {

using common::fail;
using Clock = std::chrono::steady_clock;

// The first row count that uses a batched edge join: hash_join_key rejects 16 rows and accepts 17.
constexpr size_t kHashJoinMinRows = 17;
constexpr size_t kStreamBatch = 4096;

EvalStatus as_status(std::optional<std::string> error) {
  if (error) return fail(std::move(*error));
  return {};
}

// The node id a row value names, read through its display text as a constant
// would be.
std::optional<u128> value_node_id(const Value& v) {
  if (v.kind() == Value::Kind::Id) return v.as_id();
  return parse_node_id_text(fmt_to_string(v));
}

// The constant text of a non-variable head or goal term.
std::optional<std::string> constant_text(const Term& t) {
  if (t.is_const()) return t.text;
  if (t.is_lit()) return fmt_to_string(t.value);
  return std::nullopt;
}

// Two constant texts name the same value: equal texts, or node-id texts of
// the same id ("42" and "+42").
bool constants_match(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto ia = parse_node_id_text(a);
  // The test on ia is needed because two empty optionals compare equal: without it, two different
  // texts that name no id would match.
  return ia && ia == parse_node_id_text(b);
}

// The starting row of a rule for a goal: head variables take the goal's
// constants, head constants must match goal constants. Nothing when the rule
// cannot answer the goal.
std::optional<Bindings> head_row(const Atom& head, const Atom& goal) {
  Bindings row;
  // Only positions that both atoms have are compared, so surplus arguments on either side add no
  // constraint and no binding.
  const size_t n = std::min(head.args.size(), goal.args.size());
  for (size_t i = 0; i < n; ++i) {
    const Term& h = head.args[i];
    auto g = constant_text(goal.args[i]);
    if (!g) continue;
    if (h.is_var()) {
      // A variable repeated in the head must take equal goal constants: head p(X, X) accepts the
      // goal p(1, 1) and rejects p(1, 2).
      if (!eval::unify_value(row, h.text, parse_decimal_u128(*g))) return std::nullopt;
    } else if (auto hc = constant_text(h); hc && !constants_match(*hc, *g)) {
      return std::nullopt;
    }
  }
  return row;
}

// A body row projected onto the goal's variables; a goal variable repeated at
// several positions keeps the row only when all of them agree.
std::optional<Bindings> project(const Atom& head, const Atom& goal, const Bindings& body_row) {
  Bindings out;
  const size_t n = std::min(head.args.size(), goal.args.size());
  for (size_t i = 0; i < n; ++i) {
    const Term& g = goal.args[i];
    if (!g.is_var()) continue;
    const Term& h = head.args[i];
    std::optional<Value> value;
    if (h.is_var()) {
      auto it = body_row.find(h.text);
      if (it != body_row.end()) value = it->second;
    } else if (auto hc = constant_text(h)) {
      value = parse_decimal_u128(*hc);
    }
    if (value && !eval::unify_value(out, g.text, *value)) return std::nullopt;
  }
  return out;
}

void add_vars(VarSet& bound, const Atom& atom) {
  VarSet vars = term_vars(atom.args);
  bound.insert(vars.begin(), vars.end());
}

// The second argument of a batched edge join accepts a partner node id.
bool partner_accepted(const Term& t, const Bindings& row, u128 partner) {
  switch (t.kind) {
    case Term::Kind::Var: {
      auto it = row.find(t.text);
      // An unbound variable accepts each partner. A value that names no id gives an empty
      // optional, which never equals a partner, so it is rejected. For edge(X, X, "T") with X
      // bound, this leaves self-loops only.
      return it == row.end() || value_node_id(it->second) == partner;
    }
    case Term::Kind::Const: return parse_node_id_text(t.text) == partner;
    case Term::Kind::Lit: return parse_node_id_text(fmt_to_string(t.value)) == partner;
    case Term::Kind::Wildcard: return true;
  }
  return false;
}

}  // namespace

Evaluator::Evaluator(const graph::GraphStore& store, QueryLimits limits)
    : store_(store), limits_(std::move(limits)) {}

Evaluator::Evaluator(const graph::GraphStore& store, QueryLimits limits, ExplainTrace* trace)
    : store_(store), limits_(std::move(limits)), trace_(trace), stream_first_literal_(false) {}

void Evaluator::add_rule(Rule rule) {
  std::string predicate = rule.head.predicate;
  rules_[predicate].push_back(std::move(rule));
}

std::optional<std::string> Evaluator::check_limits(uint64_t depth, uint64_t count) const {
  return datalog::check_limits(limits_, depth, count);
}

Atom Evaluator::substitute(const Atom& atom, const Bindings& row) {
  Atom out{atom.predicate, {}};
  out.args.reserve(atom.args.size());
  for (const Term& t : atom.args) {
    // row.end() stands both for a term that is no variable and for a variable without a value;
    // such terms are copied as they are. With X = 7, edge(X, Y, "T") becomes edge("7", Y, "T").
    auto it = t.is_var() ? row.find(t.text) : row.end();
    out.args.push_back(it != row.end() ? Term::constant(fmt_to_string(it->second)) : t);
  }
  return out;
}

std::optional<Bindings> Evaluator::merge_rows(const Bindings& row, const Bindings& result) {
  Bindings merged = row;
  for (const auto& [name, value] : result) {
    if (!eval::unify_value(merged, name, value)) return std::nullopt;
  }
  return merged;
}

Rows Evaluator::rows_for_ids(const std::vector<u128>& ids, const std::string& variable) {
  Rows rows;
  rows.reserve(ids.size());
  for (u128 id : ids) rows.push_back(Bindings{{variable, Value::id(id)}});
  return rows;
}

EvalResult<Rows> Evaluator::eval_atom(const Atom& atom, uint64_t depth) {
  TRY(as_status(check_limits(depth, 0)));
  const auto t0 = Clock::now();
  Rows rows;
  if (eval::is_builtin(atom.predicate)) {
    TRY_ASSIGN(rows, eval::eval_builtin(builtin_context(), atom));
  } else {
    TRY_ASSIGN(rows, eval_derived(atom, depth));
  }
  // Recorded after evaluation, so the steps of nested atoms come first and this duration includes
  // theirs. A failed atom returns earlier and leaves no step.
  if (trace_) trace_->record_step("eval_atom", atom, rows.size(), Clock::now() - t0, std::nullopt);
  return rows;
}

// Goals in progress are not remembered: a recursive rule stops when a body runs out of rows or a
// check fails, which is why each level passes on a greater depth.
EvalResult<Rows> Evaluator::eval_derived(const Atom& goal, uint64_t depth) {
  TRY(as_status(check_limits(depth + 1, 0)));
  auto found = rules_.find(goal.predicate);
  // A predicate without rules has no rows and is no error, so its negation keeps each row.
  if (found == rules_.end()) return Rows{};
  RowSink out(limits_);
  for (const Rule& rule : found->second) {
    auto start = head_row(rule.head, goal);
    if (!start) continue;
    if (trace_) trace_->stats.rule_evaluations += 1;
    TRY_ASSIGN(auto ordered, utils::reorder_literals(rule.body));
    // The goal's constants travel in the start row, but bound begins empty, so such a variable can
    // key a batched join only after an earlier body literal has mentioned it. This decides the
    // join method only.
    TRY_ASSIGN(auto body_rows, eval_body(ordered, Rows{std::move(*start)}, {}, depth + 1));
    for (const Bindings& r : body_rows) {
      if (auto projected = project(rule.head, goal, r)) TRY(out.add(std::move(*projected)));
    }
  }
  return out.take();
}

EvalResult<Rows> Evaluator::eval_body(const std::vector<Literal>& literals, Rows rows, VarSet bound,
                                      uint64_t depth) {
  for (const Literal& literal : literals) {
    TRY(as_status(check_limits(depth, rows.size())));
    const Atom& atom = literal.atom;
    const auto key = hash_join_key(atom, bound, rows.size());
    if (literal.is_negative()) {
      const size_t other = key ? 1 - key->position : 0;
      // The anti-join knows only whether the key has some edge of the type, so the other end must
      // be a wildcard. A variable or constant there has to be tested row by row.
      if (key && other < atom.args.size() && atom.args[other].is_wildcard()) {
        TRY_ASSIGN(rows, hash_anti_join(atom, rows, *key, depth));
      } else {
        TRY_ASSIGN(rows, negate_row_by_row(atom, rows, depth));
        // Negation adds no values to rows, so from here a name can be in bound while rows lack it.
        // hash_join and hash_anti_join therefore look the key up in each row and have a fallback.
        add_vars(bound, atom);
      }
    } else {
      // hash_join builds its map on the first argument, so a positive atom whose key is the second
      // one goes row by row.
      if (key && key->position == 0) {
        TRY_ASSIGN(rows, hash_join(atom, rows, *key, depth));
      } else {
        TRY_ASSIGN(rows, join_row_by_row(atom, rows, depth));
      }
      add_vars(bound, atom);
    }
    // No later literal can bring a row back, so the rest is skipped, along with the store reads
    // and errors it could have caused.
    if (rows.empty()) return Rows{};
  }
  return rows;
}

EvalResult<Rows> Evaluator::join_row_by_row(const Atom& atom, const Rows& rows, uint64_t depth) {
  RowSink out(limits_);
  for (const Bindings& r : rows) {
    TRY_ASSIGN(auto results, eval_atom(substitute(atom, r), depth));
    for (const Bindings& s : results) {
      if (auto merged = merge_rows(r, s)) TRY(out.add(std::move(*merged)));
    }
  }
  return out.take();
}

EvalResult<Rows> Evaluator::negate_row_by_row(const Atom& atom, const Rows& rows, uint64_t depth) {
  RowSink out(limits_);
  for (const Bindings& r : rows) {
    TRY_ASSIGN(auto results, eval_atom(substitute(atom, r), depth));
    // A variable still unbound here means "for no value": with Y open, a single result for p(X, Y)
    // drops the row.
    if (results.empty()) TRY(out.add(r));
  }
  return out.take();
}

std::optional<Evaluator::JoinKey> Evaluator::hash_join_key(const Atom& atom, const VarSet& bound,
                                                           size_t count) const {
  if (atom.predicate != "edge" && atom.predicate != "incoming") return std::nullopt;
  if (atom.args.size() < 3 || !atom.args[2].is_const() || count < kHashJoinMinRows) return std::nullopt;
  // Position 0 wins when both ends are bound: edge(X, Y, "T") is keyed on X, and partner_accepted
  // then checks Y.
  for (size_t pos : {size_t{0}, size_t{1}}) {
    const Term& t = atom.args[pos];
    if (t.is_var() && bound.count(t.text)) return JoinKey{t.text, pos};
  }
  return std::nullopt;
}

EvalResult<std::vector<graph::EngineEdge>> Evaluator::edges_of_type(const std::string& type) {
  auto edges = store_.get_edges_by_type(type);
  if (!edges.ok()) return fail(eval::storage_error_text("get_edges_by_type", edges.error()));
  if (trace_) {
    trace_->stats.edges_by_type_calls += 1;
    // Joins load edges when the first row with a value for the key comes, so a join whose rows all
    // lack it is not counted here.
    trace_->stats.hash_joins += 1;
    trace_->stats.edges_traversed += edges.value().size();
  }
  return std::move(edges).value();
}

// Rows whose key is bound are answered from one map of the edges of the
// atom's type; a row without a value for the key goes through the atom
// itself, so that the result never depends on how many rows there are.
EvalResult<Rows> Evaluator::hash_join(const Atom& atom, const Rows& rows, const JoinKey& key,
                                      uint64_t depth) {
  const auto t0 = Clock::now();
  const bool incoming = atom.predicate == "incoming";
  std::optional<std::unordered_map<u128, std::vector<u128>, common::U128Hash>> partners;
  RowSink out(limits_);
  const Term& second = atom.args[1];
  for (const Bindings& r : rows) {
    auto bound = r.find(key.var);
    if (bound == r.end()) {
      TRY_ASSIGN(auto results, eval_atom(substitute(atom, r), depth));
      for (const Bindings& s : results) {
        if (auto merged = merge_rows(r, s)) TRY(out.add(std::move(*merged)));
      }
      continue;
    }
    if (!partners) {
      TRY_ASSIGN(auto edges, edges_of_type(atom.args[2].text));
      partners.emplace();
      // An edge 3 -> 5 is stored as 3: [5] for edge and as 5: [3] for incoming, whose first
      // argument is the destination.
      for (const graph::EngineEdge& e : edges) {
        (*partners)[incoming ? e.dst : e.src].push_back(incoming ? e.src : e.dst);
      }
    }
    auto id = value_node_id(bound->second);
    if (!id) continue;
    auto list = partners->find(*id);
    if (list == partners->end()) continue;
    for (u128 partner : list->second) {
      if (!partner_accepted(second, r, partner)) continue;
      Bindings row = r;
      if (second.is_var()) eval::bind_value(row, second.text, Value::id(partner));
      TRY(out.add(std::move(row)));
    }
  }
  Rows result = out.take();
  if (trace_) {
    std::string details = depth == 0 ? fmt::format("key_var={}, bindings_in={}", key.var, rows.size())
                                     : fmt::format("key_var={}", key.var);
    trace_->record_step("hash_join", atom, result.size(), Clock::now() - t0, std::move(details));
  }
  return result;
}

EvalResult<Rows> Evaluator::hash_anti_join(const Atom& atom, const Rows& rows, const JoinKey& key,
                                           uint64_t depth) {
  const auto t0 = Clock::now();
  const bool incoming = atom.predicate == "incoming";
  // The edge end that the key names: for edge the source at position 0 and
  // the destination at 1; for incoming the reverse.
  const bool key_is_source = (key.position == 0) != incoming;
  std::optional<std::unordered_set<u128, common::U128Hash>> endpoints;
  RowSink out(limits_);
  for (const Bindings& r : rows) {
    auto bound = r.find(key.var);
    if (bound == r.end()) {
      TRY_ASSIGN(auto results, eval_atom(substitute(atom, r), depth));
      if (results.empty()) TRY(out.add(r));
      continue;
    }
    if (!endpoints) {
      TRY_ASSIGN(auto edges, edges_of_type(atom.args[2].text));
      endpoints.emplace();
      for (const graph::EngineEdge& e : edges) endpoints->insert(key_is_source ? e.src : e.dst);
    }
    auto id = value_node_id(bound->second);
    // The reverse of hash_join, which drops such rows: a value that names no id, or an id without
    // an edge, keeps the row.
    if (!id || !endpoints->count(*id)) TRY(out.add(r));
  }
  Rows result = out.take();
  if (trace_) {
    trace_->record_step("hash_join_negation", atom, result.size(), Clock::now() - t0,
                        fmt::format("key_var={}, key_pos={}", key.var, key.position));
  }
  return result;
}

EvalResult<Rows> Evaluator::query(const std::vector<Literal>& literals) {
  TRY_ASSIGN(auto ordered, utils::reorder_literals(literals));
  if (stream_first_literal_) {
    TRY_ASSIGN(auto streamed, query_streamed(ordered));
    // An empty optional means the query has another shape and goes on below; an empty row list is
    // a final answer.
    if (streamed) return std::move(*streamed);
  }
  // Rows(1) is one row without bindings, the seed that the first literal extends. An empty list
  // would yield no answers at all.
  return eval_body(ordered, Rows(1), {}, 0);
}

// Limits see the rows of this batch alone, since each call starts its own count; rows gathered
// from earlier batches are not included.
EvalResult<Rows> Evaluator::query_batch(Rows rows, const std::vector<Literal>& rest, const VarSet& bound) {
  TRY(as_status(check_limits(0, 0)));
  return eval_body(rest, std::move(rows), bound, 0);
}

EvalResult<Rows> Evaluator::stream_ids(const graph::AttrQuery& query, const std::string& var,
                                       const std::optional<std::pair<std::string, std::string>>& type_binding,
                                       const std::vector<Literal>& rest, const VarSet& bound) {
  Rows result;
  // The sink can return only a bool to the store, so the error text is kept here, and false asks
  // for the scan to end.
  std::optional<std::string> error;
  auto sink = [&](std::vector<u128> ids) {
    Rows batch;
    batch.reserve(ids.size());
    for (u128 id : ids) {
      Bindings row{{var, Value::id(id)}};
      // node(X, X) gives both bindings one name; the id and the type must then unify, or the node
      // is skipped.
      if (type_binding && !eval::unify_value(row, type_binding->first, Value::str(type_binding->second))) {
        continue;
      }
      batch.push_back(std::move(row));
    }
    auto rows = query_batch(std::move(batch), rest, bound);
    if (!rows.ok()) {
      error = std::move(rows).error();
      return false;
    }
    for (Bindings& r : rows.value()) result.push_back(std::move(r));
    return true;
  };
  auto status = store_.find_by_attr_streaming(query, kStreamBatch, sink);
  // Tested before status, since the batch's error is the cause whatever the store reports for a
  // scan cut short.
  if (error) return fail(std::move(*error));
  if (!status.ok()) return fail(eval::storage_error_text("find_by_attr_streaming", status.error()));
  return result;
}

// The batched evaluation of a query whose first literal selects nodes by type
// or by attribute; nothing when the query does not have that shape.
EvalResult<std::optional<Rows>> Evaluator::query_streamed(const std::vector<Literal>& ordered) {
  if (ordered.size() < 2 || ordered.front().is_negative()) return std::optional<Rows>();
  const Atom& first = ordered.front().atom;
  std::vector<Term> a;
  for (const Term& t : first.args) a.push_back(t.is_lit() ? Term::constant(fmt_to_string(t.value)) : t);
  const std::vector<Literal> rest(ordered.begin() + 1, ordered.end());
  const VarSet bound = term_vars(first.args);
  const bool node_like = first.predicate == "node" || first.predicate == "type";
  if (node_like && a.size() >= 2 && a[0].is_var() && a[1].is_const()) {
    graph::AttrQuery q;
    q.node_type = a[1].text;
    TRY_ASSIGN(auto rows, stream_ids(q, a[0].text, std::nullopt, rest, bound));
    return std::optional<Rows>(std::move(rows));
  }
  if (node_like && a.size() >= 2 && a[0].is_var() && a[1].is_var()) {
    auto counts = store_.count_nodes_by_type(std::nullopt);
    if (!counts.ok()) return fail(eval::storage_error_text("count_nodes_by_type", counts.error()));
    Rows result;
    // With the type unbound, each type is scanned on its own, so the value to bind is known from
    // the scan itself. Rows come out grouped by type.
    for (const auto& [type, n] : counts.value()) {
      graph::AttrQuery q;
      q.node_type = type;
      TRY_ASSIGN(auto rows, stream_ids(q, a[0].text, std::make_pair(a[1].text, type), rest, bound));
      for (Bindings& r : rows) result.push_back(std::move(r));
    }
    return std::optional<Rows>(std::move(result));
  }
  if (first.predicate == "attr" && a.size() >= 3 && a[0].is_var() && a[1].is_const() && a[2].is_const()) {
    if (auto q = eval::exact_attr_query(a[1].text, a[2].text)) {
      TRY_ASSIGN(auto rows, stream_ids(*q, a[0].text, std::nullopt, rest, bound));
      return std::optional<Rows>(std::move(rows));
    }
    // Without an exact query the matching ids are all fetched first and form one batch, which
    // kStreamBatch does not cap.
    TRY_ASSIGN(auto ids, eval::lookup_attr_nodes(builtin_context(), a[1].text, a[2].text));
    TRY_ASSIGN(auto rows, query_batch(rows_for_ids(ids, a[0].text), rest, bound));
    return std::optional<Rows>(std::move(rows));
  }
  return std::optional<Rows>();
}

}  // namespace quor::datalog
