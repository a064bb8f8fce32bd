// Evaluator: the top-down, goal-directed Datalog query evaluator.
//
// One evaluator serves one request: it is created with no rules, receives the
// request's rules, answers one query or atom and is dropped. It reads the
// store only, through GraphStore, on the caller's thread; the only value it
// shares with other threads is the cancel flag of its limits, which it reads
// at every limit check. Failures (limits, literal ordering, storage errors)
// are texts; a failed evaluation returns no rows.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "datalog/ast.h"
#include "datalog/builtins.h"
#include "datalog/explain_records.h"
#include "datalog/query_limits.h"
#include "datalog/rows.h"
#include "graph/graph_store.h"

namespace quor::datalog {

class ExplainEvaluator;

class Evaluator {
 public:
  // The store must outlive the evaluator.
  Evaluator(const graph::GraphStore& store, QueryLimits limits);

  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  // Appends a rule under its head predicate; no checks.
  void add_rule(Rule rule);

  // Orders and evaluates a conjunctive query. A query of several literals
  // whose first literal selects nodes by type or attribute is evaluated in
  // batches of candidate nodes; its final row count is not limited.
  EvalResult<Rows> query(const std::vector<Literal>& literals);

  // Evaluates one atom at a recursion depth: a built-in directly, any other
  // predicate through its rules one level deeper. Rows bind only the atom's
  // own variables.
  EvalResult<Rows> eval_atom(const Atom& atom, uint64_t depth);

  // Evaluates already ordered literals on a row list; bound holds the
  // variables the earlier literals bound (it decides batched edge joins).
  EvalResult<Rows> eval_body(const std::vector<Literal>& literals, Rows rows, VarSet bound,
                             uint64_t depth);

  // The first broken limit's text, or nothing.
  std::optional<std::string> check_limits(uint64_t depth, uint64_t count) const;

  // The atom with every variable bound in the row replaced by the constant of
  // its value's display text.
  static Atom substitute(const Atom& atom, const Bindings& row);

  // The row extended by result's bindings; nothing when a shared name has
  // different values.
  static std::optional<Bindings> merge_rows(const Bindings& row, const Bindings& result);

  // One row per id binding variable to Id.
  static Rows rows_for_ids(const std::vector<u128>& ids, const std::string& variable);

 private:
  friend class ExplainEvaluator;

  // The explaining form: records into trace and evaluates every query over
  // full row lists (no batched first literal).
  Evaluator(const graph::GraphStore& store, QueryLimits limits, ExplainTrace* trace);

  struct JoinKey {
    std::string var;
    size_t position = 0;
  };

  eval::BuiltinContext builtin_context() const { return {store_, limits_, trace_}; }

  EvalResult<Rows> eval_derived(const Atom& goal, uint64_t depth);
  EvalResult<Rows> join_row_by_row(const Atom& atom, const Rows& rows, uint64_t depth);
  EvalResult<Rows> negate_row_by_row(const Atom& atom, const Rows& rows, uint64_t depth);
  std::optional<JoinKey> hash_join_key(const Atom& atom, const VarSet& bound, size_t count) const;
  EvalResult<Rows> hash_join(const Atom& atom, const Rows& rows, const JoinKey& key, uint64_t depth);
  EvalResult<Rows> hash_anti_join(const Atom& atom, const Rows& rows, const JoinKey& key,
                                  uint64_t depth);
  EvalResult<std::vector<graph::EngineEdge>> edges_of_type(const std::string& type);

  EvalResult<std::optional<Rows>> query_streamed(const std::vector<Literal>& ordered);
  EvalResult<Rows> stream_ids(const graph::AttrQuery& query, const std::string& var,
                              const std::optional<std::pair<std::string, std::string>>& type_binding,
                              const std::vector<Literal>& rest, const VarSet& bound);
  EvalResult<Rows> query_batch(Rows rows, const std::vector<Literal>& rest, const VarSet& bound);

  const graph::GraphStore& store_;
  QueryLimits limits_;
  std::map<std::string, std::vector<Rule>> rules_;
  ExplainTrace* trace_ = nullptr;
  bool stream_first_literal_ = true;
};

}  // namespace quor::datalog
