/*
 * Answers built-in atoms from the graph store or by comparing texts. eval_builtin turns literals
 * into constants, creates a Builtins for that one atom, and run picks the method by predicate
 * name. Store results pass through read, which turns a storage error into a failed evaluation;
 * methods that loop over results emit rows into out_ and hand them over with done(). No rows means
 * no match, while one empty row means the atom holds without binding anything. lookup_attr_nodes
 * chooses between an exact store query, a direct look-up by id and a scan.
 */
#include "datalog/builtins.h"

#include <array>
#include <charconv>
#include <cmath>
#include <deque>
#include <unordered_set>

#include <fmt/format.h>

#include "common/bounded_json.h"

namespace quor::datalog::eval {

namespace {

using common::fail;
using graph::EngineEdge;
using graph::EngineNode;
using IdSet = std::unordered_set<u128, common::U128Hash>;

// is_builtin searches this list, and Builtins::run needs a branch for each name in it: a name
// listed here without a branch would be accepted as a built-in and then give no rows.
constexpr std::array<std::string_view, 19> kBuiltinNames = {
    "gt",   "lt",        "neq",          "gte",         "lte",
    "node", "type",      "edge",         "path",        "attr",
    "incoming", "attr_edge", "starts_with", "not_starts_with", "string_contains",
    "parent_function", "resolved_import", "same_dir_module", "shared_import_count"};

constexpr uint32_t kPathMaxDepth = 100;
// Nodes 0 to 20 steps above the start are expanded, so the furthest function that can be found is
// 21 steps away.
constexpr uint32_t kParentFunctionMaxSteps = 20;

template <class T>
EvalResult<T> read(std::string_view operation, GraphResult<T> result) {
  if (!result.ok()) return fail(storage_error_text(operation, result.error()));
  return std::move(result).value();
}

// A row without bindings is still a row: the atom is true but adds no variable. Returning Rows{}
// instead would mean false.
Rows one_empty_row() { return Rows(1); }

Rows holds(bool condition) { return condition ? one_empty_row() : Rows{}; }

// After this step the methods need to tell apart just Const, Var and Wildcard, and a number gives
// the same answer quoted or unquoted.
Term normalized(const Term& t) {
  return t.is_lit() ? Term::constant(fmt_to_string(t.value)) : t;
}

// Gives nothing both for a term that is not a constant and for a constant that is not node-id
// text, so callers treat the two alike.
std::optional<u128> const_id(const Term& t) {
  if (!t.is_const()) return std::nullopt;
  return parse_node_id_text(t.text);
}

bool is_function_type(const std::optional<std::string>& type) {
  return type == "FUNCTION" || type == "METHOD";
}

// "src/a/b.js" gives "src/a". A path without a slash gives an empty text, and so does "/b.js", so
// same_dir_module sees those two as being in one directory.
std::string directory_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// Signed 128-bit decimal text: optional sign, then digits, within range.
std::optional<__int128> parse_i128(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  auto magnitude = common::u128_from_decimal(text);
  if (!magnitude) return std::nullopt;
  constexpr u128 kMaxPositive = common::kU128Max >> 1;
  if (negative) {
    // The negative range reaches one further than the positive one, so a magnitude of exactly
    // 2^127 is accepted here and refused below.
    if (*magnitude > kMaxPositive + 1) return std::nullopt;
    // Negation is done in unsigned arithmetic because 2^127 has no positive signed form. For "-5",
    // ~5 + 1 is 2^128 - 5, which converts to -5.
    return static_cast<__int128>(~*magnitude + 1);
  }
  if (*magnitude > kMaxPositive) return std::nullopt;
  return static_cast<__int128>(*magnitude);
}

// Decimal float text with optional sign, fraction and exponent.
std::optional<double> parse_float_text(std::string_view text) {
  // std::from_chars would also read "inf" and "nan"; the character check keeps such words from
  // counting as numbers.
  if (text.empty() || text.find_first_not_of("0123456789+-.eE") != std::string_view::npos) {
    return std::nullopt;
  }
  // std::from_chars accepts a leading minus but not a leading plus.
  if (text.front() == '+') text.remove_prefix(1);
  double value = 0;
  auto res = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be consumed: "1-2" stops after the "1" and gives nothing. A value
  // outside the range of double, such as "1e999", is refused through the error code.
  if (res.ec != std::errc() || res.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// Gte and Lte are written as negations, which is right only for ordered values; with a NaN they
// would come out true. compare_numeric_text therefore rejects NaN before calling this.
template <class T>
bool apply(CompareOp op, const T& a, const T& b) {
  switch (op) {
    case CompareOp::Gt: return a > b;
    case CompareOp::Lt: return a < b;
    case CompareOp::Gte: return !(a < b);
    case CompareOp::Lte: return !(a > b);
  }
  return false;
}

// The built-ins over one context; counts into the trace when there is one.
class Builtins {
 public:
  // out_ collects rows under the limits of the context, so an instance is meant for one atom; a
  // second run would share the same sink.
  explicit Builtins(const BuiltinContext& ctx) : ctx_(ctx), out_(ctx.limits) {}

  EvalResult<Rows> run(const std::string& predicate, const std::vector<Term>& args);

 private:
  // The field is given as a pointer to a member of ExplainStats, so one helper serves every
  // counter. Without a trace it does nothing, which keeps the counting away from the rows.
  void count(uint64_t ExplainStats::*field, uint64_t n = 1) {
    if (ctx_.trace) ctx_.trace->stats.*field += n;
  }
  void warn(const char* text) {
    if (ctx_.trace) ctx_.trace->warnings.emplace_back(text);
  }
  EvalStatus emit(Bindings row) { return out_.add(std::move(row)); }
  EvalStatus emit_all(Rows rows) {
    for (Bindings& r : rows) TRY(emit(std::move(r)));
    return {};
  }
  EvalResult<Rows> done() { return out_.take(); }

  // The call is counted before the read, so a failed or empty look-up still counts as a call,
  // while nodes_visited grows only for a node that exists.
  EvalResult<std::optional<EngineNode>> get_node(u128 id) {
    count(&ExplainStats::get_node_calls);
    TRY_ASSIGN(auto node, read("get_node", ctx_.store.get_node(id)));
    if (node) count(&ExplainStats::nodes_visited);
    return node;
  }
  // add_visited is false for same_dir_module, which loads each module through get_node; that
  // already counts the visits, and adding the ids here would count them twice.
  EvalResult<std::vector<u128>> find_by_type(const std::string& type, bool add_visited) {
    count(&ExplainStats::find_by_type_calls);
    TRY_ASSIGN(auto ids, read("find_by_type", ctx_.store.find_by_type(type)));
    if (add_visited) count(&ExplainStats::nodes_visited, ids.size());
    return ids;
  }

  EvalResult<Rows> node(const std::vector<Term>& a);
  EvalResult<Rows> edge(const std::vector<Term>& a, bool incoming);
  EvalResult<Rows> path(const std::vector<Term>& a);
  EvalResult<Rows> attr(const std::vector<Term>& a);
  EvalResult<Rows> attr_edge(const std::vector<Term>& a);
  EvalResult<Rows> parent_function(const std::vector<Term>& a);
  EvalResult<Rows> resolved_import(const std::vector<Term>& a);
  EvalResult<Rows> same_dir_module(const std::vector<Term>& a);
  EvalResult<Rows> shared_import_count(const std::vector<Term>& a);

  EvalResult<std::vector<u128>> reach_from(u128 from);
  EvalResult<std::vector<u128>> reach_to(u128 to);
  EvalResult<std::optional<u128>> enclosing_function(const EngineNode& node);
  EvalResult<std::set<std::string>> import_binding_names(const std::string& file);

  const BuiltinContext& ctx_;
  RowSink out_;
};

// An undecided comparison gives no rows for any operator: with "abc" and "1", both gt and lte
// fail. So lte is not the complement of gt for texts that are not numbers.
Rows compare(const std::vector<Term>& a, CompareOp op) {
  if (a.size() < 2 || !a[0].is_const() || !a[1].is_const()) return {};
  return holds(compare_numeric_text(a[0].text, a[1].text, op).value_or(false));
}

// Both forms need two constants. With an unbound argument starts_with and not_starts_with alike
// give no rows, so neither is a plain negation of the other.
Rows text_test(const std::vector<Term>& a, bool want_prefix) {
  if (a.size() < 2 || !a[0].is_const() || !a[1].is_const()) return {};
  const bool starts = std::string_view(a[0].text).substr(0, a[1].text.size()) == a[1].text &&
                      a[0].text.size() >= a[1].text.size();
  return holds(starts == want_prefix);
}

// "type" is an alias of "node", and "edge" and "incoming" share one method with the direction as a
// flag. The methods check for a minimum number of arguments and ignore extra ones; a name without
// a branch ends in no rows.
EvalResult<Rows> Builtins::run(const std::string& p, const std::vector<Term>& a) {
  if (p == "node" || p == "type") return node(a);
  if (p == "edge") return edge(a, false);
  if (p == "incoming") return edge(a, true);
  if (p == "path") return path(a);
  if (p == "attr") return attr(a);
  if (p == "attr_edge") return attr_edge(a);
  if (p == "parent_function") return parent_function(a);
  if (p == "resolved_import") return resolved_import(a);
  if (p == "same_dir_module") return same_dir_module(a);
  if (p == "shared_import_count") return shared_import_count(a);
  if (p == "neq") {
    if (a.size() < 2 || !a[0].is_const() || !a[1].is_const()) return Rows{};
    return holds(a[0].text != a[1].text);
  }
  if (p == "gt") return compare(a, CompareOp::Gt);
  if (p == "lt") return compare(a, CompareOp::Lt);
  if (p == "gte") return compare(a, CompareOp::Gte);
  if (p == "lte") return compare(a, CompareOp::Lte);
  if (p == "starts_with") return text_test(a, true);
  if (p == "not_starts_with") return text_test(a, false);
  if (p == "string_contains") return eval_string_contains(a);
  return Rows{};
}

// The cheapest access the arguments allow is chosen: a constant id reads one node, a constant type
// reads the ids of that type, and with neither constant the types are walked one after another
// with a warning.
EvalResult<Rows> Builtins::node(const std::vector<Term>& a) {
  if (a.size() < 2) return Rows{};
  const Term& id = a[0];
  const Term& type = a[1];
  if (id.is_const()) {
    count(&ExplainStats::get_node_calls);
    auto node_id = parse_node_id_text(id.text);
    if (!node_id) return Rows{};
    TRY_ASSIGN(auto found, read("get_node", ctx_.store.get_node(*node_id)));
    if (!found) return Rows{};
    count(&ExplainStats::nodes_visited);
    if (type.is_const()) return holds(found->node_type == type.text);
    if (type.is_var()) {
      // A node without a type cannot bind the type variable and gives no row, whereas a wildcard
      // in that place still accepts the node.
      if (!found->node_type) return Rows{};
      return Rows{Bindings{{type.text, Value::str(*found->node_type)}}};
    }
    return one_empty_row();
  }
  // Shared by the look-up by type and the full scan. type_name is passed only by the scan, where
  // the type may be a variable to bind. In node(X, X) the id is bound first, and the row is
  // dropped when the type value differs from it.
  auto emit_ids = [&](const std::vector<u128>& ids, const std::optional<std::string>& type_name) -> EvalStatus {
    for (u128 x : ids) {
      Bindings row;
      if (id.is_var()) bind_value(row, id.text, Value::id(x));
      if (type_name && type.is_var() && !unify_value(row, type.text, Value::str(*type_name))) continue;
      TRY(emit(std::move(row)));
    }
    return {};
  };
  if (type.is_const()) {
    TRY_ASSIGN(auto ids, find_by_type(type.text, true));
    TRY(emit_ids(ids, std::nullopt));
    return done();
  }
  warn("Full node scan: consider binding type");
  TRY_ASSIGN(auto counts, read("count_nodes_by_type", ctx_.store.count_nodes_by_type(std::nullopt)));
  for (const auto& [type_name, n] : counts) {
    TRY_ASSIGN(auto ids, find_by_type(type_name, true));
    TRY(emit_ids(ids, type_name));
  }
  return done();
}

// The first argument is the end whose edges are fetched: the source for edge, the destination for
// incoming. For an edge from 1 to 2, edge("1", X) gives X = 2 and incoming("2", X) gives X = 1.
EvalResult<Rows> Builtins::edge(const std::vector<Term>& a, bool incoming) {
  if (a.size() < 2) return Rows{};
  const Term& fetch = a[0];
  const Term& other = a[1];
  const std::optional<Term> type = a.size() >= 3 ? std::optional<Term>(a[2]) : std::nullopt;
  const bool type_const = type && type->is_const();
  std::vector<EngineEdge> edges;
  if (fetch.is_const()) {
    auto id = parse_node_id_text(fetch.text);
    if (!id) return Rows{};
    std::optional<std::vector<std::string>> filter;
    // With a constant first argument the type filter is applied by the store, so the loop below
    // does not test a constant type again.
    if (type_const) filter = std::vector<std::string>{type->text};
    if (incoming) {
      count(&ExplainStats::incoming_edge_calls);
      TRY_ASSIGN(edges, read("get_incoming_edges", ctx_.store.get_incoming_edges(*id, filter)));
    } else {
      count(&ExplainStats::outgoing_edge_calls);
      TRY_ASSIGN(edges, read("get_outgoing_edges", ctx_.store.get_outgoing_edges(*id, filter)));
    }
  } else if (type_const) {
    count(&ExplainStats::edges_by_type_calls);
    TRY_ASSIGN(edges, read("get_edges_by_type", ctx_.store.get_edges_by_type(type->text)));
  } else {
    warn(incoming ? "Full edge scan: consider binding destination node"
                  : "Full edge scan: consider binding source node");
    count(&ExplainStats::all_edges_calls);
    TRY_ASSIGN(edges, read("get_all_edges", ctx_.store.get_all_edges()));
  }
  count(&ExplainStats::edges_traversed, edges.size());
  std::optional<u128> other_id;
  if (other.is_const()) {
    other_id = parse_node_id_text(other.text);
    if (!other_id) return Rows{};
  }
  for (const EngineEdge& e : edges) {
    const u128 fetch_end = incoming ? e.dst : e.src;
    const u128 other_end = incoming ? e.src : e.dst;
    Bindings row;
    if (fetch.is_var()) bind_value(row, fetch.text, Value::id(fetch_end));
    // When both ends are the same variable, as in edge(X, X), the first end is already bound here,
    // so only edges from a node to itself remain.
    if (other.is_var() && !unify_value(row, other.text, Value::id(other_end))) continue;
    if (other_id && *other_id != other_end) continue;
    // An edge without a type skips this test and is still emitted, with the type variable left out
    // of its row.
    if (type && type->is_var() && e.edge_type &&
        !unify_value(row, type->text, Value::str(*e.edge_type))) {
      continue;
    }
    TRY(emit(std::move(row)));
  }
  return done();
}

// The walk starts at the neighbours and not at the node itself, so a node counts as reachable from
// itself only when some edge leads back to it. A node without neighbours returns early, and no bfs
// call is counted.
EvalResult<std::vector<u128>> Builtins::reach_from(u128 from) {
  TRY_ASSIGN(auto first, read("neighbors", ctx_.store.neighbors(from, {})));
  if (first.empty()) return first;
  count(&ExplainStats::bfs_calls);
  TRY_ASSIGN(auto reached, read("bfs", ctx_.store.bfs(first, kPathMaxDepth, {})));
  count(&ExplainStats::nodes_visited, reached.size());
  return reached;
}

// Breadth-first over incoming edges of every type: the nodes 1 to 101 steps
// before the target, each once, whether or not a node exists for a source.
EvalResult<std::vector<u128>> Builtins::reach_to(u128 to) {
  std::vector<u128> result;
  std::deque<u128> queue;
  count(&ExplainStats::incoming_edge_calls);
  TRY_ASSIGN(auto start, read("get_incoming_edges", ctx_.store.get_incoming_edges(to, std::nullopt)));
  count(&ExplainStats::edges_traversed, start.size());
  for (const EngineEdge& e : start) queue.push_back(e.src);
  // The target is not marked as visited up front, so a cycle puts it into its own result. With
  // edges 2 to 1 and 1 to 2, reach_to(1) gives 2 and then 1.
  IdSet visited;
  for (uint32_t level = 0; !queue.empty(); ++level) {
    // n is fixed before the loop adds sources, so one round handles exactly one level and level
    // stays equal to the distance minus one.
    for (size_t n = queue.size(); n > 0; --n) {
      const u128 x = queue.front();
      queue.pop_front();
      // Nodes are marked when taken out, not when queued, so a node with several outgoing edges
      // can wait in the queue more than once; the later copies are dropped here.
      if (!visited.insert(x).second) continue;
      result.push_back(x);
      // The walk emits no rows yet, so the tick is what lets the limits stop it on a large graph.
      TRY(out_.tick());
      count(&ExplainStats::incoming_edge_calls);
      TRY_ASSIGN(auto edges, read("get_incoming_edges", ctx_.store.get_incoming_edges(x, std::nullopt)));
      count(&ExplainStats::edges_traversed, edges.size());
      for (const EngineEdge& e : edges) {
        if (!visited.count(e.src)) queue.push_back(e.src);
      }
    }
    // Level 100 has been expanded by now; the sources it queued lie 102 steps away and are
    // discarded.
    if (level == kPathMaxDepth) break;
  }
  return result;
}

// A constant start walks forward, otherwise a constant target walks backward. With neither end
// constant there are no rows, because listing all pairs is not attempted.
EvalResult<Rows> Builtins::path(const std::vector<Term>& a) {
  if (a.size() < 2) return Rows{};
  const Term& from = a[0];
  const Term& to = a[1];
  if (from.is_const()) {
    auto from_id = parse_node_id_text(from.text);
    if (!from_id) return Rows{};
    // The target is checked before the walk, so a malformed id costs no store reads and the
    // dereference after the walk always has a value.
    if (to.is_const() && !parse_node_id_text(to.text)) return Rows{};
    TRY_ASSIGN(auto reached, reach_from(*from_id));
    if (to.is_wildcard()) return holds(!reached.empty());
    if (to.is_const()) {
      const u128 target = *parse_node_id_text(to.text);
      return holds(std::find(reached.begin(), reached.end(), target) != reached.end());
    }
    for (u128 x : reached) TRY(emit(Bindings{{to.text, Value::id(x)}}));
    return done();
  }
  auto to_id = const_id(to);
  if (!to_id) return Rows{};
  TRY_ASSIGN(auto before, reach_to(*to_id));
  // The start is a variable or a wildcard here. A wildcard asks only whether any predecessor
  // exists, so it gets at most one row.
  if (from.is_wildcard()) return holds(!before.empty());
  for (u128 x : before) TRY(emit(Bindings{{from.text, Value::id(x)}}));
  return done();
}

// The attribute text of a node for a key; nothing when it has none. Nodes
// carry no version text, so "version" never has a value.
std::optional<std::string> node_attribute(const EngineNode& node, const std::string& key) {
  if (key == "id") return common::u128_to_decimal(node.id);
  if (key == "name") return node.name;
  if (key == "file") return node.file;
  if (key == "type") return node.node_type;
  if (key == "semantic_id") return node.semantic_id;
  if (key == "exported") return std::string(node.exported ? "true" : "false");
  // This comes after the built-in fields, so a metadata member called "name" or "file" is not
  // consulted, even when the node's own field is empty. Stopping at "version" likewise hides a
  // metadata member of that name.
  if (key == "version" || !node.metadata) return std::nullopt;
  nlohmann::json meta = common::parse_bounded_json(*node.metadata);
  // Metadata that does not parse counts as having no such attribute; it does not fail the query.
  if (meta.is_discarded()) return std::nullopt;
  return json_lookup(meta, key);
}

EvalResult<Rows> Builtins::attr(const std::vector<Term>& a) {
  if (a.size() < 3) return Rows{};
  const Term& id = a[0];
  const Term& key = a[1];
  const Term& value = a[2];
  if (id.is_const()) {
    auto node_id = parse_node_id_text(id.text);
    if (!node_id) return Rows{};
    TRY_ASSIGN(auto found, get_node(*node_id));
    if (!found || !key.is_const()) return Rows{};
    auto text = node_attribute(*found, key.text);
    if (!text) return Rows{};
    return match_term_text(value, *text);
  }
  // The reverse direction, from a value to its nodes, needs a variable to receive the id and both
  // key and value constant. A wildcard id gives no rows.
  if (!id.is_var() || !key.is_const() || !value.is_const()) return Rows{};
  TRY_ASSIGN(auto ids, lookup_attr_nodes(ctx_, key.text, value.text));
  for (u128 x : ids) TRY(emit(Bindings{{id.text, Value::id(x)}}));
  return done();
}

EvalResult<Rows> Builtins::attr_edge(const std::vector<Term>& a) {
  if (a.size() < 5) return Rows{};
  auto src = const_id(a[0]);
  auto dst = const_id(a[1]);
  if (!src || !dst || !a[2].is_const() || !a[3].is_const()) return Rows{};
  count(&ExplainStats::outgoing_edge_calls);
  TRY_ASSIGN(auto edges, read("get_outgoing_edges",
                              ctx_.store.get_outgoing_edges(*src, std::vector<std::string>{a[2].text})));
  count(&ExplainStats::edges_traversed, edges.size());
  // Only the first edge of this type that leads to dst is consulted. When it lacks the metadata or
  // the key, a parallel edge is not tried.
  auto match = std::find_if(edges.begin(), edges.end(), [&](const EngineEdge& e) { return e.dst == *dst; });
  if (match == edges.end() || !match->metadata) return Rows{};
  nlohmann::json meta = common::parse_bounded_json(*match->metadata);
  if (meta.is_discarded()) return Rows{};
  auto text = json_lookup(meta, a[3].text);
  if (!text) return Rows{};
  return match_term_text(a[4], *text);
}

// Finds the function around a node, or nothing. A parameter is resolved through its HAS_PARAMETER
// edges alone; other nodes climb the containment edges breadth-first, so a nearer function is
// found before a farther one.
EvalResult<std::optional<u128>> Builtins::enclosing_function(const EngineNode& node) {
  if (node.node_type == "PARAMETER") {
    count(&ExplainStats::incoming_edge_calls);
    TRY_ASSIGN(auto edges, read("get_incoming_edges", ctx_.store.get_incoming_edges(
                                                          node.id, std::vector<std::string>{"HAS_PARAMETER"})));
    count(&ExplainStats::edges_traversed, edges.size());
    for (const EngineEdge& e : edges) {
      TRY_ASSIGN(auto source, get_node(e.src));
      if (source && is_function_type(source->node_type)) return std::optional<u128>(e.src);
    }
    // A parameter without a function source ends here and does not fall back to the containment
    // walk.
    return std::optional<u128>();
  }
  count(&ExplainStats::bfs_calls);
  const std::vector<std::string> containment = {"CONTAINS", "HAS_SCOPE", "DECLARES"};
  std::deque<std::pair<u128, uint32_t>> queue = {{node.id, 0}};
  IdSet visited;
  while (!queue.empty()) {
    auto [x, d] = queue.front();
    queue.pop_front();
    // The start enters visited first, so the walk never answers with the start itself: for a
    // nested function the result is the function around it.
    if (d > kParentFunctionMaxSteps || !visited.insert(x).second) continue;
    TRY(out_.tick());
    count(&ExplainStats::incoming_edge_calls);
    TRY_ASSIGN(auto edges, read("get_incoming_edges", ctx_.store.get_incoming_edges(x, containment)));
    count(&ExplainStats::edges_traversed, edges.size());
    for (const EngineEdge& e : edges) {
      if (visited.count(e.src)) continue;
      TRY_ASSIGN(auto source, get_node(e.src));
      if (!source) continue;
      if (is_function_type(source->node_type)) return std::optional<u128>(e.src);
      // A class or module bounds the search. The first one met ends the whole walk, even if other
      // branches are still queued.
      if (source->node_type == "CLASS" || source->node_type == "MODULE") return std::optional<u128>();
      queue.emplace_back(e.src, d + 1);
    }
  }
  return std::optional<u128>();
}

EvalResult<Rows> Builtins::parent_function(const std::vector<Term>& a) {
  if (a.size() < 2) return Rows{};
  auto id = const_id(a[0]);
  if (!id) return Rows{};
  TRY_ASSIGN(auto start, get_node(*id));
  if (!start) return Rows{};
  TRY_ASSIGN(auto function, enclosing_function(*start));
  if (!function) return Rows{};
  return match_term_id(a[1], *function);
}

// Both directions read the full list of IMPORTS_FROM edges and filter it here. A constant target
// is tried first; then the file may be a constant, variable or wildcard. Otherwise the file has to
// be constant.
EvalResult<Rows> Builtins::resolved_import(const std::vector<Term>& a) {
  if (a.size() < 2) return Rows{};
  const Term& file = a[0];
  const Term& target = a[1];
  count(&ExplainStats::edges_by_type_calls);
  TRY_ASSIGN(auto edges, read("get_edges_by_type", ctx_.store.get_edges_by_type("IMPORTS_FROM")));
  if (target.is_const()) {
    auto target_id = parse_node_id_text(target.text);
    if (!target_id) return Rows{};
    for (const EngineEdge& e : edges) {
      if (e.dst != *target_id) continue;
      TRY_ASSIGN(auto source, get_node(e.src));
      if (!source || !source->file) continue;
      TRY(emit_all(match_term_text(file, *source->file)));
    }
    return done();
  }
  if (!file.is_const()) return Rows{};
  for (const EngineEdge& e : edges) {
    TRY_ASSIGN(auto source, get_node(e.src));
    // An importing node without a file compares unequal to every text, so it is skipped along with
    // those of other files.
    if (!source || source->file != file.text) continue;
    TRY(emit_all(match_term_id(target, e.dst)));
  }
  return done();
}

// For "src/a.js" a module in "src/b.js" matches, while "src/sub/c.js" does not, since the
// directory texts must be equal. The file itself is left out.
EvalResult<Rows> Builtins::same_dir_module(const std::vector<Term>& a) {
  if (a.size() < 2 || !a[0].is_const()) return Rows{};
  const std::string& file = a[0].text;
  const std::string dir = directory_of(file);
  TRY_ASSIGN(auto ids, find_by_type("MODULE", false));
  for (u128 id : ids) {
    TRY(out_.tick());
    TRY_ASSIGN(auto module, get_node(id));
    if (!module || !module->file || *module->file == file) continue;
    if (directory_of(*module->file) == dir) TRY(emit_all(match_term_text(a[1], *module->file)));
  }
  return done();
}

// A set is returned so that a name bound several times in one file counts once in
// shared_import_count.
EvalResult<std::set<std::string>> Builtins::import_binding_names(const std::string& file) {
  graph::AttrQuery q;
  q.node_type = "IMPORT_BINDING";
  q.file = file;
  count(&ExplainStats::find_by_type_calls);
  TRY_ASSIGN(auto ids, read("find_by_attr", ctx_.store.find_by_attr(q)));
  std::set<std::string> names;
  for (u128 id : ids) {
    TRY(out_.tick());
    TRY_ASSIGN(auto n, get_node(id));
    if (n && n->name) names.insert(*n->name);
  }
  return names;
}

EvalResult<Rows> Builtins::shared_import_count(const std::vector<Term>& a) {
  if (a.size() < 3 || !a[0].is_const() || !a[1].is_const()) return Rows{};
  TRY_ASSIGN(auto first, import_binding_names(a[0].text));
  TRY_ASSIGN(auto second, import_binding_names(a[1].text));
  // Looking up the smaller set in the larger keeps the work low: sets of 2 and 500 names need 2
  // look-ups. Each count is 0 or 1.
  const auto& small = first.size() <= second.size() ? first : second;
  const auto& large = first.size() <= second.size() ? second : first;
  uint64_t k = 0;
  for (const std::string& name : small) k += large.count(name);
  // The count is matched as text, so a variable receives Str("1") and not an integer. Files that
  // share nothing answer "0"; they do not give an empty result.
  return match_term_text(a[2], std::to_string(k));
}

// Full node scan for attributes the store cannot select exactly.
EvalResult<std::vector<u128>> scan_nodes(const BuiltinContext& ctx, std::string_view name,
                                         std::string_view value) {
  TRY_ASSIGN(auto all, read("find_by_attr", ctx.store.find_by_attr(graph::AttrQuery{})));
  // This sink receives no rows; it is here so that the scan ticks against the same limits as the
  // built-ins.
  RowSink ticker(ctx.limits);
  std::vector<u128> out;
  for (u128 id : all) {
    TRY(ticker.tick());
    TRY_ASSIGN(auto node, read("get_node", ctx.store.get_node(id)));
    if (!node) continue;
    auto text = node_attribute(*node, std::string(name));
    // A node without the attribute gives an empty optional, which equals no text, not even an
    // empty value.
    if (text == value) out.push_back(id);
  }
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::string storage_error_text(std::string_view operation, const GraphError& error) {
  return fmt::format("Datalog storage read failed ({}): {}", operation, error.message());
}

bool is_builtin(std::string_view predicate) {
  return std::find(kBuiltinNames.begin(), kBuiltinNames.end(), predicate) != kBuiltinNames.end();
}

// Builtins keeps a reference to ctx and lives only for this call, so the sink starts empty for
// each atom.
EvalResult<Rows> eval_builtin(const BuiltinContext& ctx, const Atom& atom) {
  std::vector<Term> args;
  args.reserve(atom.args.size());
  for (const Term& t : atom.args) args.push_back(normalized(t));
  Builtins builtins(ctx);
  return builtins.run(atom.predicate, args);
}

void bind_value(Bindings& row, const std::string& name, Value value) {
  row.insert_or_assign(name, std::move(value));
}

bool unify_value(Bindings& row, const std::string& name, const Value& value) {
  // try_emplace leaves an existing entry untouched, so a conflict is reported without changing the
  // row.
  auto [it, inserted] = row.try_emplace(name, value);
  return inserted || it->second == value;
}

// Both texts have to parse in the same step: "3" and "3.5" are compared as floats. Integers go
// first because a double cannot tell 9007199254740993 from 9007199254740992.
std::optional<bool> compare_numeric_text(std::string_view a, std::string_view b, CompareOp op) {
  auto sa = parse_i128(a);
  auto sb = parse_i128(b);
  if (sa && sb) return apply(op, *sa, *sb);
  auto ua = parse_node_id_text(a);
  auto ub = parse_node_id_text(b);
  if (ua && ub) return apply(op, *ua, *ub);
  auto fa = parse_float_text(a);
  auto fb = parse_float_text(b);
  if (!fa || !fb || std::isnan(*fa) || std::isnan(*fb)) return std::nullopt;
  return apply(op, *fa, *fb);
}

std::optional<std::string> json_scalar_text(const nlohmann::json& value) {
  if (value.is_boolean()) return std::string(value.get<bool>() ? "true" : "false");
  // The JSON form is kept, so a stored 1.0 reads "1.0" and does not equal the text "1".
  if (value.is_number()) return value.dump();
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

std::optional<std::string> json_lookup(const nlohmann::json& json, std::string_view key) {
  if (key.empty()) return std::nullopt;
  if (json.is_object()) {
    auto it = json.find(std::string(key));
    // A member whose name is the whole key wins over the path: in {"a.b": 1, "a": {"b": 2}} the
    // key "a.b" gives "1". If that member is an array, object or null, the path is not tried
    // either.
    if (it != json.end()) return json_scalar_text(*it);
  }
  if (key.find('.') == std::string_view::npos) return std::nullopt;
  const nlohmann::json* current = &json;
  size_t start = 0;
  // For "loc.start" the first round enters "loc" and moves start to 4; the second finds no further
  // dot, enters "start" and leaves the loop. An empty segment, as in "a..b" or "a.", gives
  // nothing.
  while (true) {
    const size_t dot = key.find('.', start);
    const std::string_view segment =
        key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (segment.empty() || !current->is_object()) return std::nullopt;
    auto it = current->find(std::string(segment));
    if (it == current->end()) return std::nullopt;
    current = &*it;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return json_scalar_text(*current);
}

Rows match_term_text(const Term& term, std::string_view text) {
  switch (term.kind) {
    case Term::Kind::Var: return Rows{Bindings{{term.text, Value::str(std::string(text))}}};
    case Term::Kind::Wildcard: return one_empty_row();
    case Term::Kind::Const: return holds(term.text == text);
    case Term::Kind::Lit: return holds(fmt_to_string(term.value) == text);
  }
  return {};
}

Rows match_term_id(const Term& term, u128 id) {
  switch (term.kind) {
    case Term::Kind::Var: return Rows{Bindings{{term.text, Value::id(id)}}};
    case Term::Kind::Wildcard: return one_empty_row();
    // Ids are compared as numbers and not as texts; a text that is no node id gives an empty
    // optional, which equals no id.
    case Term::Kind::Const: return holds(parse_node_id_text(term.text) == id);
    case Term::Kind::Lit: return holds(parse_node_id_text(fmt_to_string(term.value)) == id);
  }
  return {};
}

Rows eval_string_contains(const std::vector<Term>& args) {
  if (args.size() < 2) return {};
  // Normalizing again makes the function usable with raw arguments; a Const passes through
  // unchanged. An empty second text is contained in any first one.
  const Term a = normalized(args[0]);
  const Term b = normalized(args[1]);
  if (!a.is_const() || !b.is_const()) return {};
  return holds(a.text.find(b.text) != std::string::npos);
}

std::optional<graph::AttrQuery> exact_attr_query(std::string_view name, std::string_view value) {
  graph::AttrQuery q;
  q.fuzzy_name_fallback = false;
  if (name == "name") {
    q.name = std::string(value);
  } else if (name == "file") {
    q.file = std::string(value);
  } else if (name == "type") {
    // Left to the scan, which compares the type as plain text, star included.
    if (ends_with(value, "*")) return std::nullopt;
    q.node_type = std::string(value);
  } else if (name == "exported") {
    if (value != "true" && value != "false") return std::nullopt;
    q.exported = value == "true";
  } else if (name == "id" || name == "version" || name == "semantic_id" ||
             name.find('.') != std::string_view::npos || ends_with(name, ":min") ||
             ends_with(name, ":max") || name == "__exported" || name.empty()) {
    return std::nullopt;
  } else {
    q.extra_filters.emplace_back(std::string(name), std::string(value));
  }
  return q;
}

EvalResult<std::vector<u128>> lookup_attr_nodes(const BuiltinContext& ctx, std::string_view name,
                                                std::string_view value) {
  if (ctx.trace) ctx.trace->stats.find_by_type_calls += 1;
  if (auto q = exact_attr_query(name, value)) {
    TRY_ASSIGN(auto ids, read("find_by_attr", ctx.store.find_by_attr(*q)));
    if (ctx.trace) ctx.trace->stats.nodes_visited += ids.size();
    return ids;
  }
  // "exported" arrives here only with a value other than "true" or "false", and "version" has no
  // value on any node, so both are empty without a scan.
  if (name == "exported" || name == "version") return std::vector<u128>{};
  if (name == "id") {
    auto id = parse_node_id_text(value);
    if (!id) return std::vector<u128>{};
    TRY_ASSIGN(auto node, read("get_node", ctx.store.get_node(*id)));
    return node ? std::vector<u128>{*id} : std::vector<u128>{};
  }
  return scan_nodes(ctx, name, value);
}

}  // namespace quor::datalog::eval
