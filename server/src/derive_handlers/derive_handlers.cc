/*
 * Answers datalog requests by running programs on the derive engine and turning the resulting
 * relations into protocol replies. Queries and guarantee checks meet in run_derive_engine, which
 * filters the tuples of one predicate by a result atom; a bare query is first rewritten as a
 * one-rule program. The simulation evaluates one program twice over the same snapshot, without and
 * with an overlay, and replies with the rows that are new. The two explanations evaluate the
 * program through explain_run and then replay the planned steps of each candidate rule from the
 * requested key. Materialization is the path that takes the store as mutable. A failed step ends
 * its request with an error reply, so later steps may rely on the earlier results.
 */
#include "derive_handlers/derive_handlers.h"

#include <charconv>
#include <set>

#include <fmt/format.h>

#include "datalog/parser.h"
#include "datalog/query_limits.h"
#include "derive/exec.h"
#include "derive/materialize.h"
#include "derive/packs.h"
#include "derive/parser_ext.h"
#include "derive/rule_hash.h"
#include "derive/snapshot_view.h"
#include "graph/engine_v2.h"

namespace quor::derive_handlers {

namespace {

using common::fail;
using datalog::QueryLimits;
using derive::DeriveError;
using protocol::Response;

// Shared by the query and guarantee handlers, which reach the engine through run_derive_engine.
// The other handlers spell out a text that names their own command.
constexpr const char* kQueryBackendText =
    "QUOR_DERIVE_ENGINE: the derive engine requires a storage_v2 GraphEngineV2 backend";
// The head of the rule a bare query is evaluated as; no program can name
// it, since a bare query comes without rules.
constexpr const char* kQueryHead = "query";

Response error_reply(std::string text) { return protocol::Error{std::move(text)}; }

QueryLimits request_limits(const runtime::CancelFlag& cancel) { return QueryLimits::for_request(cancel); }

// The variables of literals in order of first appearance.
std::vector<std::string> query_variables(const std::vector<datalog::Literal>& literals) {
  std::vector<std::string> out;
  for (const auto& l : literals) {
    for (const auto& t : l.atom.args) {
      // The linear search keeps first-seen order, which fixes the argument positions of the
      // generated head: `edge(X, Y), node(Y, Z)` gives X, Y, Z, with Y listed once.
      if (t.is_var() && std::find(out.begin(), out.end(), t.text) == out.end()) out.push_back(t.text);
    }
  }
  return out;
}

// A bare query as a program of one rule whose head carries every variable.
Response run_bare_query(const graph::GraphStore& store, std::string_view query,
                        const std::vector<datalog::Literal>& literals, const runtime::CancelFlag& cancel) {
  datalog::Atom head;
  head.predicate = kQueryHead;
  // The returned vector is a temporary that lives for the whole loop, so its names can be moved
  // out.
  for (std::string& v : query_variables(literals)) head.args.push_back(datalog::Term::var(std::move(v)));
  // The head text is written from the same atom that is later passed as the result atom, so tuple
  // positions and variable names agree. The query `edge(X, Y)` becomes `query(X, Y) :- edge(X, Y)`
  // and a closing period; a query without variables gets the head `query()`.
  std::string program = head.predicate + "(";
  for (size_t i = 0; i < head.args.size(); ++i) program += (i ? ", " : "") + head.args[i].text;
  program += ") :- ";
  program += query;
  // The newline keeps the closing period apart from whatever the query text ends with.
  program += "\n.";
  auto rows = run_derive_engine(store, program, head, cancel);
  if (!rows.ok()) return error_reply(std::move(rows).error());
  return protocol::DatalogResults{std::move(rows).value()};
}

// Used for the facts in explanations and for comparing simulation rows, where two values count as
// equal when their text forms are equal.
std::vector<std::string> tuple_texts(std::span<const derive::Value> tuple) {
  std::vector<std::string> out;
  out.reserve(tuple.size());
  for (const auto& v : tuple) out.push_back(derive::text_form(v));
  return out;
}

// The engine behind store, or the command's backend text.
const graph::GraphEngineV2* engine_of(const graph::GraphStore& store) { return store.as_any(); }

// Resolves a pack reference; the error is the reply text.
common::Result<std::string, std::string> resolve(std::string_view source) {
  return derive::stdlib_pack_text(source);
}

// What the explanations share: the compiled program, the snapshot view and
// the evaluated relations.
struct Explained {
  // The parts are held by pointer so that their addresses stay the same when an Explained is
  // moved; ctx is built from a reference to *view. Members are destroyed in reverse order of
  // declaration, so ctx goes before the view it was built on.
  std::unique_ptr<derive::Program> program;
  std::unique_ptr<derive::SnapshotView> view;
  std::unique_ptr<derive::EvalContext> ctx;
  derive::RelationMap relations;
};

// Does by hand what the query path leaves to a single call, because the explanations need the
// compiled rules and the evaluation context afterwards, not just the resulting tuples.
derive::DeriveResult<Explained> explain_run(const graph::GraphEngineV2& engine, std::string_view text,
                                            const runtime::CancelFlag& cancel) {
  TRY_ASSIGN(derive::DeriveProgram parsed, derive::parser_ext::parse_program(text));
  Explained out;
  // The view comes first: the plan statistics are taken from its snapshot, so planning and
  // evaluation see the same state of the graph.
  out.view = std::make_unique<derive::SnapshotView>(engine, engine.snapshot());
  TRY_ASSIGN(derive::PlanStats stats, derive::plan_stats(engine, out.view->snapshot()));
  TRY_ASSIGN(out.program, derive::exec::compile_program(parsed, stats));
  derive::EvalOptions options;
  options.memory_limit_bytes = derive::default_memory_limit_bytes();
  out.ctx = std::make_unique<derive::EvalContext>(*out.view, request_limits(cancel), options);
  TRY_ASSIGN(derive::DerivedRelations result, derive::exec::run_program(*out.ctx, *out.program));
  // The handlers pass these relations to eval_literal when they replay a rule, so literals over
  // derived predicates are checked against the finished result.
  auto indexed = derive::exec::index_relations(result, out.program->strata(), out.program->arities());
  if (indexed) out.relations = std::move(*indexed);
  return out;
}

// One value per key component, in the given order; match_atom_tuple later lines them up with the
// arguments of a rule head.
derive::Tuple key_tuple(const std::vector<std::string>& key) {
  derive::Tuple out;
  for (const std::string& k : key) out.push_back(datalog::parse_decimal_u128(k));
  return out;
}

protocol::DerivedFact derived_fact(const std::string& predicate, const derive::Tuple& tuple) {
  return protocol::DerivedFact{predicate, tuple_texts(tuple)};
}

}  // namespace

common::Result<std::vector<protocol::DatalogResult>, std::string> run_derive_engine(
    const graph::GraphStore& store, std::string_view program, const datalog::Atom& result_atom,
    const runtime::CancelFlag& cancel) {
  const graph::GraphEngineV2* engine = engine_of(store);
  if (engine == nullptr) return fail(std::string(kQueryBackendText));
  // A query asked again after a small change (the orchestrator's unresolved
  // diagnostics, once per run) is maintained from its remembered result.
  auto relations = derive::evaluate_query(*engine, program, request_limits(cancel));
  if (!relations.ok()) return fail(relations.error().reply_text(derive::kQueryErrorPrefix));
  std::vector<protocol::DatalogResult> rows;
  auto it = relations->find(result_atom.predicate);
  // A predicate without a relation in the result is an empty answer, not an error.
  if (it == relations->end()) return rows;
  const auto& args = result_atom.args;
  for (const derive::Tuple& tuple : it->second) {
    // Only tuples that agree with the atom's constants and repeated
    // variables answer it.
    const size_t n = std::min(args.size(), tuple.size());
    // Holds the first value met for each variable name; the pointers refer into tuple, which
    // outlives the map. For the atom `p(X, Y, X)`, the tuple (1, 2, 1) binds X to 1 and Y to 2,
    // while (1, 2, 3) is rejected at the third position because X already holds 1.
    std::map<std::string, const derive::Value*> seen;
    bool match = true;
    for (size_t j = 0; j < n && match; ++j) {
      const datalog::Term& t = args[j];
      if (t.is_const()) {
        // A constant term holds text that has to be converted before the comparison, whereas a
        // literal term already carries its value.
        match = derive::const_value(t.text) == tuple[j];
      } else if (t.is_lit()) {
        match = t.value == tuple[j];
      } else if (t.is_var()) {
        // try_emplace leaves an existing entry alone, so a repeated variable is compared with its
        // first value instead of overwriting it. A term of none of the three kinds neither
        // restricts the tuple nor adds a binding.
        auto [at, fresh] = seen.try_emplace(t.text, &tuple[j]);
        match = fresh || *at->second == tuple[j];
      }
    }
    if (!match) continue;
    protocol::DatalogResult row;
    // An atom without variables still yields one row per matching tuple, with empty bindings, so a
    // caller can tell a match from no match.
    for (const auto& [name, value] : seen) row.bindings.emplace(name, derive::text_form(*value));
    rows.push_back(std::move(row));
  }
  return rows;
}

Response handle_execute_datalog(const graph::GraphStore& store, const protocol::Request::ExecuteDatalog& request,
                                const runtime::CancelFlag& cancel) {
  // The source is tried as a program first. A parse failure here is not reported, since the text
  // may still be a bare query; for a source that is neither, the client sees the error of the
  // query parser below.
  auto program = derive::parser_ext::parse_program(request.source);
  if (program.ok() && !program->rules.empty()) {
    auto rows = run_derive_engine(store, request.source, program->rules.front().rule.head, cancel);
    if (!rows.ok()) return error_reply(std::move(rows).error());
    return protocol::DatalogResults{std::move(rows).value()};
  }
  auto literals = datalog::parser::parse_query(request.source);
  if (!literals.ok()) return error_reply(fmt::format("Datalog parse error: {}", literals.error().to_string()));
  if (literals->empty()) return error_reply("derive engine: empty program (no rules or query)");
  return run_bare_query(store, request.source, *literals, cancel);
}

Response handle_datalog_query(const graph::GraphStore& store, const protocol::Request::DatalogQuery& request,
                              const runtime::CancelFlag& cancel) {
  auto literals = datalog::parser::parse_query(request.query);
  if (!literals.ok()) return error_reply(fmt::format("Datalog query parse error: {}", literals.error().to_string()));
  if (literals->empty()) return error_reply("derive engine: empty query (no literals)");
  return run_bare_query(store, request.query, *literals, cancel);
}

Response handle_check_guarantee(const graph::GraphStore& store, const protocol::Request::CheckGuarantee& request,
                                const runtime::CancelFlag& cancel) {
  // The atom has one variable, so each row binds X to the first column of a violation tuple;
  // further columns are not reported.
  datalog::parser::Parser p("violation(X)");
  auto atom = datalog::parser::parse_atom(p);
  if (!atom.ok()) return error_reply(fmt::format("Internal error parsing violation query: {}", atom.error().to_string()));
  auto rows = run_derive_engine(store, request.rule_source, *atom, cancel);
  if (!rows.ok()) return error_reply(std::move(rows).error());
  return protocol::Violations{std::move(rows).value()};
}

common::Result<common::u128, std::string> parse_sim_node_id(std::string_view id, std::string_view role) {
  // The role only shapes the error text, telling the client which field was wrong: "node", "edge
  // src" or "edge dst".
  if (auto n = datalog::parse_node_id_text(id)) return *n;
  return fail(fmt::format("sim: {} id must be a decimal u128 string, got {}", role, datalog::quote_debug(id)));
}

Response handle_sim_datalog(const graph::GraphStore& store, const protocol::Request::SimDatalog& request,
                            const runtime::CancelFlag& cancel, bool derive_enabled) {
  if (!derive_enabled) {
    return error_reply(
        "QUOR_DERIVE_ENGINE: sim is a derive-engine-only path; with the kill switch off there is no v2 what-if "
        "overlay");
  }
  const graph::GraphEngineV2* engine = engine_of(store);
  if (engine == nullptr) return error_reply("QUOR_DERIVE_ENGINE: sim requires a storage_v2 GraphEngineV2 backend");
  auto text = resolve(request.source);
  if (!text.ok()) return error_reply(std::move(text).error());
  // The overlay is filled before anything is evaluated, so one malformed id refuses the whole
  // request before a snapshot is taken.
  derive::OverlayView overlay;
  for (const auto& n : request.nodes) {
    auto id = parse_sim_node_id(n.id, "node");
    if (!id.ok()) return error_reply(std::move(id).error());
    overlay.insert_node(derive::ViewNode{*id, n.node_type, n.name, n.file});
  }
  for (const auto& e : request.edges) {
    auto src = parse_sim_node_id(e.src, "edge src");
    if (!src.ok()) return error_reply(std::move(src).error());
    auto dst = parse_sim_node_id(e.dst, "edge dst");
    if (!dst.ok()) return error_reply(std::move(dst).error());
    overlay.insert_edge(derive::ViewEdge{*src, *dst, e.edge_type});
  }
  // Both runs below receive this one limits object instead of each building its own.
  const QueryLimits limits = request_limits(cancel);
  // One snapshot serves the statistics and both runs, so a difference between their rows comes
  // from the overlay and not from another state of the graph.
  derive::SnapshotView base(*engine, engine->snapshot());
  auto sim_error = [](const DeriveError& e) { return error_reply(e.reply_text(derive::kSimErrorPrefix)); };
  // Taken from the base snapshot alone, without the overlay, and used to plan both runs.
  auto stats = derive::plan_stats(*engine, base.snapshot());
  if (!stats.ok()) return sim_error(stats.error());
  auto baseline = derive::run_derive_program(base, *text, *stats, limits);
  if (!baseline.ok()) return sim_error(baseline.error());
  // The baseline rows in text form, for lookup. If the baseline has no relation for the predicate,
  // the set stays empty and every simulated row counts as new.
  std::set<std::vector<std::string>> before;
  if (auto it = baseline->find(request.predicate); it != baseline->end()) {
    for (const auto& t : it->second) before.insert(tuple_texts(t));
  }
  // Takes over the overlay and is layered on base, which therefore has to stay alive until the
  // second run is done.
  const derive::LayeredView layered(base, std::move(overlay));
  auto simulated = derive::run_derive_program(layered, *text, *stats, limits);
  if (!simulated.ok()) return sim_error(simulated.error());
  protocol::SimRows reply;
  if (auto it = simulated->find(request.predicate); it != simulated->end()) {
    for (const auto& t : it->second) {
      auto texts = tuple_texts(t);
      // The difference goes one way: with baseline rows (1), (2) and simulated rows (2), (3), the
      // reply holds only (3). That (1) disappeared, as can happen through negation, is not
      // reported.
      if (!before.contains(texts)) reply.rows.push_back(std::move(texts));
    }
  }
  return reply;
}

// Replays each rule of the predicate with its head bound to the key and takes the first one whose
// whole body still holds. The program is evaluated in full beforehand, because body literals may
// refer to other derived predicates.
Response handle_explain_datalog_fact(const graph::GraphStore& store,
                                     const protocol::Request::ExplainDatalogFact& request,
                                     const runtime::CancelFlag& cancel, bool derive_enabled) {
  if (!derive_enabled) {
    return error_reply(
        "QUOR_DERIVE_ENGINE: explain_fact is a derive-engine-only path; with the kill switch off there is no v2 "
        "why() provenance");
  }
  const graph::GraphEngineV2* engine = engine_of(store);
  if (engine == nullptr) {
    return error_reply("QUOR_DERIVE_ENGINE: explain_fact requires a storage_v2 GraphEngineV2 backend");
  }
  auto text = resolve(request.source);
  if (!text.ok()) return error_reply(std::move(text).error());
  const derive::Tuple key = key_tuple(request.key);
  auto fail_reply = [](const DeriveError& e) { return error_reply(e.reply_text(derive::kExplainFactErrorPrefix)); };
  auto run = explain_run(*engine, *text, cancel);
  if (!run.ok()) return fail_reply(run.error());
  protocol::FactExplanation reply;
  for (const auto& pair : derive::exec::pair_plans_with_rules({request.predicate}, *run->program)) {
    // A head that does not fit the key cannot derive it, so the rule is skipped without running
    // its body.
    auto start = derive::exec::match_atom_tuple(pair.rule->head.args, key);
    if (!start) continue;
    // The replay starts from the single row given by the head match, and each step returns the
    // rows that survive it. For the key (7) and the rule `p(X) :- q(X, Y), r(Y)`, it starts with X
    // = 7, the q step adds the values of Y, and the r step keeps those that r contains.
    std::vector<derive::BindingRow> rows{*start};
    for (const derive::PlannedLiteral& step : pair.plan->steps) {
      auto next = derive::exec::eval_literal(*run->ctx, step, std::move(rows), run->relations, false);
      if (!next.ok()) return fail_reply(next.error());
      rows = std::move(next).value();
      if (rows.empty()) break;
    }
    if (rows.empty()) continue;
    protocol::FactWitness witness;
    witness.rule_ast_hash = derive::rule_source_hash(*pair.rule);
    // The body is walked in source order, not in plan order. Every fact is grounded with the same
    // first row, so together they form one consistent rule instance. Negated literals are left
    // out, as they hold by the absence of a fact.
    for (const datalog::Literal& lit : pair.rule->body) {
      if (lit.is_negative()) continue;
      if (auto t = derive::exec::ground_terms(lit.atom.args, rows.front())) {
        witness.body.push_back(derived_fact(lit.atom.predicate, *t));
      }
    }
    // The first rule that succeeds ends the search. If none does, the witness stays unset and the
    // reply goes out without one, not as an error.
    reply.witness = std::move(witness);
    break;
  }
  return reply;
}

// Replays the rules as the fact explanation does, but records how far each one gets before its
// rows run out, and keeps the one with the most satisfied facts.
Response handle_explain_datalog_gap(const graph::GraphStore& store,
                                    const protocol::Request::ExplainDatalogGap& request,
                                    const runtime::CancelFlag& cancel, bool derive_enabled) {
  if (!derive_enabled) {
    return error_reply(
        "QUOR_DERIVE_ENGINE: explain_gap is a derive-engine-only path; with the kill switch off there is no v2 "
        "why-not");
  }
  const graph::GraphEngineV2* engine = engine_of(store);
  if (engine == nullptr) {
    return error_reply("QUOR_DERIVE_ENGINE: explain_gap requires a storage_v2 GraphEngineV2 backend");
  }
  auto text = resolve(request.source);
  if (!text.ok()) return error_reply(std::move(text).error());
  const derive::Tuple key = key_tuple(request.key);
  auto fail_reply = [](const DeriveError& e) { return error_reply(e.reply_text(derive::kExplainGapErrorPrefix)); };
  auto run = explain_run(*engine, *text, cancel);
  if (!run.ok()) return fail_reply(run.error());
  std::optional<protocol::GapWitness> best;
  for (const auto& pair : derive::exec::pair_plans_with_rules({request.predicate}, *run->program)) {
    auto start = derive::exec::match_atom_tuple(pair.rule->head.args, key);
    if (!start) continue;
    std::vector<derive::BindingRow> rows{*start};
    // Filled in plan order, the order in which the steps are tried, so it lists what held before
    // the failing step.
    std::vector<protocol::DerivedFact> satisfied;
    const derive::PlannedLiteral* failed = nullptr;
    for (const derive::PlannedLiteral& step : pair.plan->steps) {
      auto next = derive::exec::eval_literal(*run->ctx, step, std::move(rows), run->relations, false);
      if (!next.ok()) return fail_reply(next.error());
      rows = std::move(next).value();
      if (rows.empty()) {
        failed = &step;
        break;
      }
      if (!step.negated) {
        // The fact is grounded with the first row that survived this particular step. Negated
        // steps that pass add nothing, so they do not count towards closeness either.
        if (auto t = derive::exec::ground_terms(step.atom.args, rows.front())) {
          satisfied.push_back(derived_fact(step.atom.predicate, *t));
        }
      }
    }
    // A rule that passed all its steps derives the key, so there is no gap to explain and whatever
    // earlier rules left in best is dropped.
    if (failed == nullptr) return protocol::GapExplanation{};  // derivable
    // The strict comparison keeps the earlier rule on a tie: with 1, 2 and 2 satisfied facts, the
    // second rule is reported.
    if (!best || satisfied.size() > best->satisfied.size()) {
      best = protocol::GapWitness{derive::rule_source_hash(*pair.rule), std::move(satisfied), failed->atom.predicate,
                                  failed->negated};
    }
  }
  // If no rule head fits the key, best is still unset and the reply carries no witness.
  return protocol::GapExplanation{std::move(best)};
}

uint64_t materialize_deadline_secs(const char* value) {
  constexpr uint64_t kDefault = 600;
  if (value == nullptr) return kDefault;
  std::string_view text(value);
  // std::from_chars does not accept a leading plus sign, so one is removed first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Only digits may remain, so "-5", "5s", " 5", "+" and "++5" all give the default. "0" is valid
  // and returns 0.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return kDefault;
  uint64_t secs = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), secs);
  // A number too large for 64 bits falls back to the default here; it is not clamped to the
  // maximum.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return kDefault;
  return secs;
}

Response handle_materialize_datalog(graph::GraphStore& store, const protocol::Request::MaterializeDatalog& request,
                                    const runtime::CancelFlag& cancel, bool derive_enabled) {
  if (!derive_enabled) {
    return error_reply(
        "QUOR_DERIVE_ENGINE: @materialize write-back is a derive-engine-only path; with the kill switch disables ALL "
        "derivation \u2014 there is no legacy fallback since 0.4.0");
  }
  graph::GraphEngineV2* engine = store.as_any_mut();
  if (engine == nullptr) {
    return error_reply("QUOR_DERIVE_ENGINE: @materialize requires a storage_v2 GraphEngineV2 backend");
  }
  // Read on each request, not cached at startup.
  const uint64_t secs = materialize_deadline_secs(std::getenv("QUOR_MATERIALIZE_DEADLINE_SECS"));
  // Beyond the clock's range the deadline saturates at its latest instant.
  const auto timeout = secs > static_cast<uint64_t>(INT64_MAX / 2) ? std::chrono::seconds::max()
                                                                   : std::chrono::seconds(static_cast<int64_t>(secs));
  auto text = resolve(request.source);
  if (!text.ok()) return error_reply(std::move(text).error());
  // The deadline counts from this point, after the pack text has been resolved.
  QueryLimits limits = QueryLimits::for_request(cancel, QueryLimits::Clock::now(), timeout);
  auto counts = derive::materialize_program(*engine, *text, std::move(limits));
  // Its working sets are freed by now; they go back once the run's packs
  // are through (the next pack of a run reuses them meanwhile).
  graph::return_own_heap_top_after(std::chrono::milliseconds(50));
  // Looked at only after the heap call above, so that call is made for failed runs as well.
  if (!counts.ok()) return error_reply(counts.error().reply_text(derive::kMaterializeErrorPrefix));
  return protocol::Count{static_cast<uint32_t>(counts->added)};
}

}  // namespace quor::derive_handlers
