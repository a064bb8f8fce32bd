// The join planner: every rule of a stratified program becomes a RulePlan,
// its body literals in "bound-first" order (a literal is placed once what it
// needs is bound, the cheapest placeable one first), each with its binding
// mode, fact source and estimate.
//
// Refusals: a built-in in an unsupported binding pattern (E-PLAN-001), a
// body that cannot be ordered (E-PLAN-002), a literal that shares no bound
// variable with what precedes it, or a rule estimated above 10,000,000 facts
// (both E-PLAN-003; the estimate limit applies to interactive evaluations
// only, see PlanOptions). Pure functions of their inputs; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <variant>
#include <utility>
#include <vector>

#include "datalog/ast.h"
#include "derive/builtin.h"
#include "derive/errors.h"
#include "derive/stratify.h"

namespace quor::derive {

inline constexpr uint64_t kMaxMaterializedFacts = 10'000'000;

// The statistics of a store snapshot the estimates come from.
struct PlanStats {
  std::unordered_map<std::string, uint64_t> node_type_counts;
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
};

struct LiteralSource {
  enum class Kind { Stored, Builtin, Relation };

  Kind kind = Kind::Builtin;
  std::string name;        // Relation: the derived predicate
  bool recursive = false;  // Relation: it lies in the head's own stratum

  bool operator==(const LiteralSource&) const = default;
};

struct PlannedLiteral {
  bool negated = false;
  datalog::Atom atom;
  Mode mode;  // Free for a variable no earlier step binds; Bound otherwise
  LiteralSource source;
  uint64_t estimate = 1;
  uint8_t reference_kind = 2;  // 0 own-stratum relation, 1 stored or lower relation, 2 built-in
};

struct RulePlan {
  std::string head;
  std::vector<PlannedLiteral> steps;  // evaluation order; empty for a fact
  uint64_t estimate = 1;
};

using ProgramPlan = std::vector<RulePlan>;

struct PlanOptions {
  // Refuse rules whose estimate exceeds kMaxMaterializedFacts. Interactive
  // evaluations keep it; materialization does not, since a pack's output
  // grows with the graph and is bounded by its deadline and memory guard.
  bool enforce_estimate_limit = true;
};

namespace plan {

using datalog::VarSet;

// One plan per rule, in program order, or the first DeriveError::Plan.
DeriveResult<ProgramPlan> plan_program(const std::vector<datalog::Rule>& rules, const Strata& strata,
                                       const PlanStats& stats, const PlanOptions& options = {});

DeriveResult<RulePlan> plan_rule(const datalog::Rule& rule, const Strata& strata, const PlanStats& stats,
                                 const std::unordered_map<std::string, uint64_t>& estimates, bool second_pass,
                                 uint64_t seed, const PlanOptions& options = {});

// Whether a positive literal can be placed under bound, and what it binds.
std::pair<bool, VarSet> literal_bindings(const datalog::Atom& atom, const VarSet& bound);

// False exactly for the 23 constrained predicates (the tests, the functions,
// attr, parent_function and resolved_import).
bool is_unconstrained_predicate(std::string_view name);

// The arguments hold a variable and none of their variables is bound.
bool shares_no_bound_var(const std::vector<datalog::Term>& args, const VarSet& bound);

uint64_t stored_estimate(std::string_view name, const std::vector<datalog::Term>& args, const Mode& mode,
                         const PlanStats& stats);
uint64_t relation_estimate(const std::string& name, bool recursive, const Mode& mode, uint64_t node_count,
                           uint64_t edge_count, const std::unordered_map<std::string, uint64_t>& estimates,
                           bool second_pass, uint64_t seed);

// The supported mode equal to `mode`, or the ascending positions at which
// mode is Free while every supported mode of the same length is Bound.
std::variant<Mode, std::vector<size_t>> select_builtin_mode(const BuiltinSpec& spec, const Mode& mode);

}  // namespace plan
}  // namespace quor::derive
