// The 26 built-in predicates of rule bodies: the stored graph (node, type,
// edge, incoming), attribute lookups (attr, node_attr, edge_attr), tests and
// text and path functions.
//
// A built-in is called with its arguments grounded under one binding row and
// appends result rows, one cell per Free argument (a row without cells means
// the atom holds). Built-ins never fail: a wrong kind, a missing node or
// edge, bad JSON or an unparsable number gives no row. They hold no state and
// read the graph only through the StoreView, so calls for different rows may
// run on different threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datalog/ast.h"
#include "derive/store_view.h"
#include "derive/values.h"

namespace quor::derive {

enum class ArgMode : uint8_t { Bound = 0, Free = 1 };
using Mode = std::vector<ArgMode>;

// "Bound" / "Free"; a mode as "[Bound, Free]".
const char* arg_mode_text(ArgMode m);
std::string mode_text(const Mode& mode);

enum class BuiltinKind : uint8_t { Graph = 0, Test = 1, Function = 2 };

// One grounded argument.
struct BuiltinArg {
  enum class Kind : uint8_t { Bound, Free, Any };

  Kind kind = Kind::Any;
  Value value = Value::integer(0);  // Bound
  uint32_t slot = 0;                // Free: the output cell

  static BuiltinArg bound(Value v) { return BuiltinArg{Kind::Bound, std::move(v), 0}; }
  static BuiltinArg free(uint32_t slot) { return BuiltinArg{Kind::Free, Value::integer(0), slot}; }
  static BuiltinArg any() { return BuiltinArg{}; }
};

struct BuiltinCall {
  std::vector<BuiltinArg> args;
  std::vector<std::pair<uint32_t, std::string>> free_vars;  // (slot, variable), slot order
  uint32_t free_count = 0;
};

using BuiltinRows = std::vector<std::vector<Value>>;
using BuiltinFn = void (*)(const StoreView& view, const BuiltinCall& call, BuiltinRows& rows);

struct BuiltinSpec {
  const char* name;
  std::vector<Mode> modes;  // supported binding patterns
  BuiltinFn fn;
  size_t arity;
  BuiltinKind kind;
};

namespace builtin {

// The entry named exactly `name`, or null.
const BuiltinSpec* builtin_by_name(std::string_view name);

// The whole table, in table order.
std::span<const BuiltinSpec> builtin_table();

// Grounds terms under a row: bound variables, constants and literal values
// become Bound, each unbound variable occurrence a fresh Free slot, a
// wildcard Any.
BuiltinCall ground_builtin_args(const std::vector<datalog::Term>& terms, const BindingRow& row);

// Calls the built-in; an argument list shorter than its arity gives no rows.
void call(const BuiltinSpec& spec, const StoreView& view, const BuiltinCall& call, BuiltinRows& rows);

// Exposed for the index joins, which answer "attr" and the JSON lookups from
// tables and must match exactly as the built-ins do.
// The attribute text of a node for key "id", "name", "file" or "type".
std::optional<std::string> node_attribute(const ViewNode& node, std::string_view key);
// Whether value matches an attribute text: an Id when the text's id form is
// that id, a Str byte for byte, a number when its text form is the text.
bool attribute_matches(const Value& value, std::string_view text);
// The scalar text of the top-level member `key` of a JSON object text:
// "true"/"false", a number's JSON text, a string's contents; nothing for
// null, arrays, objects, a missing member or text that is no JSON object.
std::optional<std::string> json_member_text(std::string_view json_text, std::string_view key);

// Numeric reading of a text form for gt/lt/gte/lte (sign, digits, fraction,
// exponent, or inf/infinity/nan in any case); nothing when it does not parse.
std::optional<double> parse_number_text(std::string_view text);

// path_resolve(base, rel): the relative module path resolved against the
// directory of base; nothing when rel is not relative or nothing is left.
std::optional<std::string> resolve_path(std::string_view base, std::string_view rel);

}  // namespace builtin
}  // namespace quor::derive
