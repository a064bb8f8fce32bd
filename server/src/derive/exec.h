// Evaluation of derive programs: the one call that turns a program text into
// its relations (evaluate_source), the stratum-by-stratum semi-naive run, the
// literal and rule-body evaluation the explain requests replay, and
// incremental maintenance of an earlier result.
//
// Results do not depend on hash order or thread timing: relations are
// sets, sorted when handed out. Large literal evaluations spread their rows
// over the data-parallel pool (TBB) in chunks whose outputs join in order.
// Every failure is one DeriveError; limits stop an evaluation with a coded
// error and never cut a result short. The cancel flag is only read; the
// deadline is read once per fixpoint round (and, for materialization, after
// every rule evaluation).
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/u128.h"
#include "datalog/query_limits.h"
#include "derive/context.h"
#include "derive/errors.h"
#include "derive/materialize_spec.h"
#include "derive/plan.h"
#include "derive/program.h"
#include "derive/relation.h"
#include "derive/rows.h"
#include "derive/store_view.h"

namespace quor::derive {

class Program;

struct EvalOutput {
  std::vector<MaterializeSpec> edge_specs;
  DerivedRelations relations;  // every stratum predicate, also empty ones
  std::vector<MaterializeSpec> node_specs;
  // The same relations as the evaluation held them (hashed sets, deltas
  // empty), when asked for (evaluate_source's keep_hashed).
  std::optional<RelationMap> hashed;
  // Some relation was left empty although its rules might derive tuples
  // (EvalOptions::needed_for): only the needed relations are the program's.
  bool partial = false;
  // The program as compiled for the evaluation, no rule skipped (what
  // compile_program gives for the same statistics), when asked for.
  std::shared_ptr<Program> compiled;
};

// A planned, compiled program. Not copyable or movable: its compiled rules
// point into its own plans and rules.
// (predicate, plan, rule) of one rule of a stratum.
struct PlanRulePair {
  std::string name;
  const RulePlan* plan = nullptr;
  const datalog::Rule* rule = nullptr;
  size_t index = 0;  // the rule's position in the program
};

class Program {
 public:
  Program(std::vector<datalog::Rule> rules, Strata strata, ProgramPlan plans, Arities arities);
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  const std::vector<datalog::Rule>& rules() const { return rules_; }
  const Strata& strata() const { return strata_; }
  const ProgramPlan& plans() const { return plans_; }
  const Arities& arities() const { return arities_; }
  const std::vector<CompiledRule>& compiled() const { return compiled_; }
  // The rules of strata()[k] paired with their plans, in plan order
  // (pair_plans_with_rules of its predicates), found once: a stratum's
  // evaluation asks for them in every round, and a program of thousands of
  // facts would pair every plan again each time.
  const std::vector<PlanRulePair>& stratum_pairs(size_t k) const { return stratum_pairs_[k]; }

  // Whether the evaluation passes over rule i: set for rules shown to
  // derive nothing over the view evaluated (skip_rules_deriving_nothing).
  bool skipped(size_t i) const { return i < skipped_.size() && skipped_[i]; }
  void set_skipped(std::vector<bool> skipped) { skipped_ = std::move(skipped); }

 private:
  std::vector<bool> skipped_;
  std::vector<datalog::Rule> rules_;
  Strata strata_;
  ProgramPlan plans_;
  Arities arities_;
  std::vector<CompiledRule> compiled_;
  std::vector<std::vector<PlanRulePair>> stratum_pairs_;
};

namespace exec {

// The rules that derive nothing over the view, whatever the rest of their
// body: one with a positive node(V, "T") of a type the statistics count
// no node of; one that takes a node's file with attr(V, "file", F) and
// tests ends_with(F, "S") where no file of the view ends with S; and one
// with a positive literal of a derived predicate all of whose rules derive
// nothing. Skipping them leaves every relation as it is.
std::vector<bool> rules_deriving_nothing(const std::vector<datalog::Rule>& rules, const PlanStats& stats,
                                         const StoreView& view);

// The rules, among those not marked in `skipped`, whose head none of the
// `needed` predicates reads, directly or through other such rules (a
// skipped rule reads nothing). Facts are never among them.
std::vector<bool> rules_not_needed(const std::vector<datalog::Rule>& rules, const std::vector<bool>& skipped,
                                   const std::vector<std::string>& needed);

}  // namespace exec


// The added and removed stored facts between two snapshots: node facts
// (Id, Str type, Str name, Str file), edge facts (Id src, Str type, Id dst).
// A list of facts that copies of a delta share instead of copying it: a
// delta's node facts go unchanged into the delta of every program that
// reads it (only_edge_types). Reads as a const vector; mutate() copies the
// list first when another copy shares it. Not thread-safe for writes.
class SharedTuples {
 public:
  SharedTuples() = default;
  SharedTuples(std::initializer_list<Tuple> tuples) : list_(std::make_shared<std::vector<Tuple>>(tuples)) {}

  operator const std::vector<Tuple>&() const { return list(); }
  const std::vector<Tuple>& list() const { return list_ ? *list_ : empty_list(); }
  auto begin() const { return list().begin(); }
  auto end() const { return list().end(); }
  size_t size() const { return list().size(); }
  bool empty() const { return list().empty(); }
  const Tuple& operator[](size_t i) const { return list()[i]; }

  std::vector<Tuple>& mutate() {
    if (!list_) {
      list_ = std::make_shared<std::vector<Tuple>>();
    } else if (list_.use_count() > 1) {
      list_ = std::make_shared<std::vector<Tuple>>(*list_);
    }
    return *list_;
  }
  void push_back(Tuple t) { mutate().push_back(std::move(t)); }

 private:
  static const std::vector<Tuple>& empty_list() {
    static const std::vector<Tuple> kEmpty;
    return kEmpty;
  }
  std::shared_ptr<std::vector<Tuple>> list_;
};

struct BaseFactDelta {
  SharedTuples added_nodes;
  SharedTuples removed_nodes;
  std::vector<Tuple> added_edges;
  std::vector<Tuple> removed_edges;
  // A node or edge live in both snapshots with equal facts and other
  // metadata; generation_only when the texts differ only in the digits of
  // their "_generation" member.
  struct NodeMetadataChange {
    u128 id = 0;
    std::string type;
    bool generation_only = false;
  };
  struct EdgeMetadataChange {
    EdgeFactKey key;
    bool generation_only = false;
  };
  // The metadata changes (ascending), when the delta's producer found them;
  // absent, maintenance compares the two views' metadata digests itself.
  std::optional<std::vector<NodeMetadataChange>> metadata_nodes;
  std::optional<std::vector<EdgeMetadataChange>> metadata_edges;
  // The metadata texts of the nodes above (added, removed or with changed
  // metadata) in the earlier and the later snapshot, where they are live
  // there, when the delta's producer kept them: maintenance leaves out the
  // metadata seeds that a lookup of a named key cannot match.
  struct NodeMetadataTexts {
    std::unordered_map<u128, std::string, common::U128Hash> before, after;
  };
  std::shared_ptr<const NodeMetadataTexts> node_metadata;
};

// The tuples one rule evaluation projected, flat, duplicates kept.
struct HeadTuples {
  uint32_t arity = 0;
  std::vector<Value> cells;
  size_t count = 0;

  std::span<const Value> at(size_t i) const { return {cells.data() + i * arity, arity}; }
};

namespace exec {

// Parse, bind, stratify, plan, run every stratum to its fixpoint, then check
// the materialize annotations. With a cache slot, the scan tables of earlier
// evaluations at the same store version are reused and this run's are kept.
// With keep_hashed, the output also holds the relations as hashed sets.
DeriveResult<EvalOutput> evaluate_source(const StoreView& view, std::string_view text, const PlanStats& stats,
                                         datalog::QueryLimits limits, std::optional<FactCacheSlot> cache = {},
                                         EvalOptions options = {}, bool keep_hashed = false);
// The same over a parsed program; with keep_compiled, the output holds the
// compiled program too.
DeriveResult<EvalOutput> evaluate_program(const StoreView& view, const DeriveProgram& program, const PlanStats& stats,
                                          datalog::QueryLimits limits, std::optional<FactCacheSlot> cache = {},
                                          EvalOptions options = {}, bool keep_hashed = false,
                                          bool keep_compiled = false);

// The bind step: one arity per head predicate (E-BIND-002 for a head used
// at two arities).
DeriveResult<Arities> bind_program(const std::vector<DeriveRule>& rules);

// Parses, binds, stratifies and plans a program text.
DeriveResult<std::unique_ptr<Program>> compile_program(std::string_view text, const PlanStats& stats,
                                                       const PlanOptions& options = {});
DeriveResult<std::unique_ptr<Program>> compile_program(const DeriveProgram& program, const PlanStats& stats,
                                                       const PlanOptions& options = {});

// Runs every stratum, lowest first, and returns the sorted relations; with a
// cache slot in the context, writes its scan tables back.
// The relations as hashed sets are moved into `hashed` when it is given.
DeriveResult<DerivedRelations> run_program(EvalContext& ctx, const Program& program, RelationMap* hashed = nullptr);

// Brings one stratum to its fixpoint over relations (seeded: the initial
// round evaluates each rule once per positive stored literal, reading the
// context's seed source there).
DeriveStatus run_stratum(EvalContext& ctx, const Program& program, const Stratum& stratum, RelationMap& relations,
                         bool seeded);

// The new facts of one fixpoint round, by head predicate.
using RoundFacts = std::map<std::string, TupleSet>;

// Checks one rule evaluation against the limits (and, for materialization,
// the deadline) and adds the tuples that the head's relation lacks to round.
DeriveStatus collect_round_facts(EvalContext& ctx, const Program& program, const std::string& head,
                                 const HeadTuples& tuples, const RelationMap& relations, RoundFacts& round,
                                 uint64_t stratum);

// After the memory check, empties the stratum's deltas, adds the round's
// facts to the full relations and makes them the deltas.
DeriveStatus merge_round_facts(EvalContext& ctx, const Stratum& stratum, RelationMap& relations, RoundFacts& round);

// The semi-naive rounds of a stratum from its relations' current deltas to
// the fixpoint (nothing for a stratum whose rules read none of its own
// relations).
DeriveStatus run_recursive_rounds(EvalContext& ctx, const Program& program, const Stratum& stratum,
                                  RelationMap& relations);

// The rules whose head is in names, paired with their plans, in plan order.
std::vector<PlanRulePair> pair_plans_with_rules(const std::vector<std::string>& names, const Program& program);
// The pairs of one of program.strata(): Program::stratum_pairs.
const std::vector<PlanRulePair>& stratum_pairs(const Program& program, const Stratum& stratum);

// Below how many distinct nodes a context that looks nodes up does so: an
// eighth of the store's nodes (effectively no limit when the view cannot
// bound its node count).
inline uint64_t lookup_limit(const EvalContext& ctx) { return ctx.view.node_count_bound() / 8; }

// E-EXEC-003 when cancelled, else E-EXEC-001 when the deadline has passed.
DeriveStatus check_cancel(const EvalContext& ctx, uint64_t stratum);

// One rule body, seeded at delta_position or not, projected on the head.
DeriveResult<HeadTuples> eval_seeded_step(EvalContext& ctx, const CompiledRule& rule, const RelationMap& relations,
                                          bool seeded, size_t delta_position);

// An edge a seed restricts an edge_attr lookup to.
using SeedEdge = EdgeFactKey;

// How the literal at the seed position of a rule reads the changes of
// incremental maintenance.
struct SeedSpec {
  enum class Kind : uint8_t {
    // A stored literal reads the context's seed source, a derived one its
    // relation's delta (eval_seeded_step's seeded mode).
    Delta,
    // A negated literal read as the positive one over the same changed facts;
    // with recheck the negation is then tested over the current state too.
    Join,
    // A metadata lookup (node_attr, attr by another key) evaluated as
    // planned, only for the nodes in `nodes`.
    Nodes,
    // edge_attr evaluated as planned, only for the edges in `edges`.
    Edges,
  };
  Kind kind = Kind::Delta;
  bool recheck = false;
  const std::vector<u128>* nodes = nullptr;    // ascending
  const std::vector<SeedEdge>* edges = nullptr;  // ascending
};

// The order of a rule's steps for its body evaluated from rows that bind the
// head's variables: planned order, except that a step that can start from
// what is bound (runs_after) goes ahead of the steps planned before it when
// those still give exactly their planned rows meeting its variables bound
// (a derived relation, or a stored edge, node or name/file/type attr
// literal at an endpoint it would bind). The rows are those of the planned
// order; a rule planned to start with a scan of its whole slice of the
// store starts from the bound head instead.
std::vector<size_t> head_bound_order(const CompiledRule& rule);

// The order of the steps when step k, reading its changed facts, runs
// first (the steps planned before k walked back from it when they do not
// follow in their planned order), or nothing when that would not give
// exactly the planned rows. Walking back, the next step is the narrowest
// guess among those that can run: one that only drops rows, then one joined
// on a node id, then the rest in planned order. id_slots, when given, marks
// further slots known to hold node ids (per slot, nonzero for an id).
// step_sizes, when given, holds per step the fact count of the relation it
// reads (UINT64_MAX when unknown): of the steps joined only on texts the
// one over fewer facts goes first, and the walk is taken even when the
// planned order could follow k if the step planned next is joined only on
// a text while another such step is known to read fewer facts.
std::optional<std::vector<size_t>> seed_first_order(const CompiledRule& rule, size_t k,
                                                    const std::vector<uint8_t>* id_slots = nullptr,
                                                    const std::vector<uint64_t>* step_sizes = nullptr);

// Of a plain evaluation of the whole body: the step that starts it instead
// of its planned first literal, when that literal scans every stored edge of
// its type (at least kFewestMovedPairs of them) while a later node(V, "T")
// literal at one of the edge's endpoints keeps only nodes of a type at
// least kFewerFirstRows times rarer (the type with the fewest nodes, as the
// view counts them without reading them), and starting from it gives
// exactly the planned rows (seed_first_order gives the order then). The
// planner guesses an edge type's count from all the store's edges, so a
// body planned to start from a type of hundreds of thousands of edges (the
// CONTAINS edges of a large project) would list one row per edge before
// the node literal dropped nearly all of them; from the nodes, the first
// list holds one row per node of the type and the edges are looked up by
// endpoint. Reads (and keeps in the evaluation's caches) the edge type's
// pairs, which the planned order reads first.
inline constexpr size_t kFewerFirstRows = 4;
inline constexpr size_t kFewestMovedPairs = 4096;
std::optional<size_t> fewer_rows_first(EvalContext& ctx, const CompiledRule& rule);

// How many stored facts a scan of one edge type lists: the evaluation's
// cached list (read now when not yet at hand).
size_t edge_pair_count(EvalContext& ctx, const std::string& type, bool incoming);

// The body's steps in a head_bound_order over rows binding the head's
// variables: the rows that come through.
DeriveResult<Rows> eval_head_bound(EvalContext& ctx, const CompiledRule& rule, const std::vector<size_t>& order,
                                   Rows rows, const RelationMap& relations);

// One rule body projected on the head, the literal at delta_position read
// as seed says (no seed: the plain evaluation of the whole body).
DeriveResult<HeadTuples> eval_seeded_rule(EvalContext& ctx, const CompiledRule& rule, const RelationMap& relations,
                                          size_t delta_position, const SeedSpec* seed);

// One literal over binding rows (the explain replay): the rows that survive
// it, extended by what it binds.
DeriveResult<std::vector<BindingRow>> eval_literal(EvalContext& ctx, const PlannedLiteral& literal,
                                                   std::vector<BindingRow> rows, const RelationMap& relations,
                                                   bool use_delta);

// The working form of eval_literal.
DeriveResult<Rows> eval_step(EvalContext& ctx, const Step& step, Rows rows, const RelationMap& relations,
                             bool use_delta);

// A built-in or stored literal over rows (never fails; a set cancel flag
// ends its loops early and the caller reports it).
Rows eval_rule_join(EvalContext& ctx, const Step& step, Rows rows);

// Where a relation's facts hold the ids of nodes of one type whatever the
// store: (relation, position) -> the type, when every rule of the relation
// binds that head position to a variable that a positive node(V, "T")
// literal of its body, or a typed position of a lower relation it reads
// positively, gives the same type T. Maintenance narrows the changed nodes
// that such a variable can take to that type.
using PositionTypes = std::map<std::pair<std::string, size_t>, std::string>;
PositionTypes relation_position_types(const Program& program);

// Whether the node has, in the later state of a delta, an edge of the type
// with the node at the given end (at_dst: as its destination).
using HasEdgeAt = std::function<bool(u128 node, const std::string& edge_type, bool at_dst)>;

// The part of a delta that the program can read: the changes of nodes and
// edges that some derivation of one of its rules, in the earlier or the
// later state, could bind. A literal that reads a node's facts (node, attr,
// node_attr) is guarded by the type its node variable has wherever the rule
// derives (a positive node(V, "T") literal or a typed relation position),
// else by a positive edge literal of a named type that holds the variable
// at one end: a changed node of no type the guards name, and with no edge
// of the guarding type at that end in either state (has_edge_after, or a
// removed edge of the delta), is read by no derivation. A changed edge is
// left out when every literal that reads its type holds an end whose type
// is guarded and which the delta shows of another type in the edge's state.
// Nothing when nothing is left out; node changes are narrowed only when the
// delta gives the types of its metadata changes. When more than most_lookups
// changed nodes would need an edge looked up, none is, and each of them
// counts as read. Maintaining over the part gives the result that the whole
// delta gives.
std::optional<BaseFactDelta> readable_part(const BaseFactDelta& delta, const Program& program,
                                           const HasEdgeAt& has_edge_after, size_t most_lookups = SIZE_MAX);

// Whether the delta tells of no change at all (its metadata changes known
// and none).
bool delta_is_empty(const BaseFactDelta& delta);

// The facts of a relation after its net change: prior (a duplicate-free
// list in value order) without the facts of removed, merged in value order
// with those of added (none of them in prior). The prior's tuples are moved
// out of take (the same list as prior) when it is given. The lost facts
// are looked up by binary search, so prior must be in value order and
// duplicate-free (as every relation list is); a lost fact the search does
// not find falls back to testing each prior fact against removed by hash.
std::vector<Tuple> changed_list(std::vector<Tuple>* take, const std::vector<Tuple>& prior, const TupleSet& removed,
                                const TupleSet& added);

// Delete-and-rederive over the base-fact changes between prior_view and
// current_view, stratum by stratum (negation and metadata lookups
// included; the metadata of records present in both views is compared
// here). Nothing when the program is not maintainable (a reverse attr lookup
// by a key other than name, file or type) or the prior result does not fit
// the program.
DeriveResult<std::optional<DerivedRelations>> maintain_incremental(const DerivedRelations& prior,
                                                                   const StoreView& prior_view,
                                                                   const StoreView& current_view,
                                                                   const BaseFactDelta& delta, const Program& program,
                                                                   datalog::QueryLimits limits,
                                                                   EvalOptions options = {},
                                                                   std::optional<FactCacheSlot> cache = std::nullopt);

// A maintained result and, for each relation whose facts differ from the
// prior's, the facts it lost and gained.
// `hashed` holds the relations that the maintenance held as hashed sets,
// after their change: each exactly the facts of its list in `relations`.
struct Maintained {
  DerivedRelations relations;
  std::map<std::string, std::vector<Tuple>> changed;
  RelationMap hashed;
};

// maintain_incremental, with the lists of the relations that did not
// change moved out of prior into the result instead of copied: on success
// prior is left with those lists empty (the caller replaces it); on failure
// or nothing it is untouched. `hashed`, when given, holds some of prior's
// relations as hashed sets, each exactly the facts of its prior list (a
// result's Maintained::hashed or EvalOutput::hashed): they are taken
// instead of hashing those lists again, and it is left empty either way.
DeriveResult<std::optional<Maintained>> maintain_incremental_taking(DerivedRelations& prior,
                                                                    const StoreView& prior_view,
                                                                    const StoreView& current_view,
                                                                    const BaseFactDelta& delta,
                                                                    const Program& program,
                                                                    datalog::QueryLimits limits, EvalOptions options,
                                                                    std::optional<FactCacheSlot> cache,
                                                                    RelationMap* hashed = nullptr);

}  // namespace exec
}  // namespace quor::derive
