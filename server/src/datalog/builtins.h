// The 19 built-in predicates of Datalog queries and the operations they
// share with both evaluators. Built-ins answer from the graph through the
// GraphStore interface, or by comparing texts and numbers. Wrong arguments, a
// missing node or a missing attribute give no rows; the only failures are
// storage errors of the store and the limits that RowSink enforces while rows
// are produced. With an ExplainTrace the built-ins also count their store
// calls and note full scans as warnings; the rows are the same either way.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "datalog/ast.h"
#include "datalog/explain_records.h"
#include "datalog/rows.h"
#include "graph/graph_store.h"

namespace quor::datalog::eval {

// What a built-in reads: the store, the limits, and an optional trace that
// receives counters and warnings. The referenced objects outlive the call.
struct BuiltinContext {
  const graph::GraphStore& store;
  const QueryLimits& limits;
  ExplainTrace* trace = nullptr;
};

// True for the 19 built-in names (case-sensitive).
bool is_builtin(std::string_view predicate);

// Evaluates a built-in atom whose bound variables are already substituted.
// Unquoted numbers (Lit) are read as the constant of their display text.
EvalResult<Rows> eval_builtin(const BuiltinContext& ctx, const Atom& atom);

// Puts name = value into the row, replacing an earlier value.
void bind_value(Bindings& row, const std::string& name, Value value);

// Binds name when unbound and returns true; otherwise returns whether the
// bound value equals value (the row is left unchanged).
bool unify_value(Bindings& row, const std::string& name, const Value& value);

enum class CompareOp { Gt, Lt, Gte, Lte };

// Numeric comparison of two texts: as signed 128-bit integers, else unsigned
// 128-bit integers, else 64-bit floats. Nothing when undecided (not numbers,
// or a NaN).
std::optional<bool> compare_numeric_text(std::string_view a, std::string_view b, CompareOp op);

// The scalar text of a JSON member named key, or else of the value at the
// dotted path key; nothing for a missing member or a non-scalar value.
std::optional<std::string> json_lookup(const nlohmann::json& json, std::string_view key);

// "true"/"false", the JSON number text, or the string itself; nothing for
// null, arrays and objects.
std::optional<std::string> json_scalar_text(const nlohmann::json& value);

// The answer text of a built-in matched against the answering argument: a
// Var gets one row binding Str(text), a Wildcard one empty row, a Const or
// Lit one empty row when its text equals text.
Rows match_term_text(const Term& term, std::string_view text);

// As match_term_text for a node id: a Var gets Id(id); a Const or Lit must be
// node-id text of the same id.
Rows match_term_id(const Term& term, u128 id);

// The test of string_contains: both Consts, the second a contiguous part of
// the first.
Rows eval_string_contains(const std::vector<Term>& args);

// The ids of the nodes whose attribute name has exactly the given value text.
// Counted as one look-up by attribute in the trace.
EvalResult<std::vector<u128>> lookup_attr_nodes(const BuiltinContext& ctx, std::string_view name,
                                                std::string_view value);

// The store query that selects exactly the nodes whose attribute name has the
// value, when the store can answer it exactly ("name", "file", "type" without
// a trailing "*", "exported" with "true" or "false", plain metadata keys);
// nothing when a scan is needed instead.
std::optional<graph::AttrQuery> exact_attr_query(std::string_view name, std::string_view value);

// A storage failure as an evaluation error text naming the operation.
std::string storage_error_text(std::string_view operation, const GraphError& error);

}  // namespace quor::datalog::eval
