/*
 * Implements the builtin predicates of derive rules and the conversions they share.
 * ground_builtin_args turns a rule's terms and the current binding row into a BuiltinCall,
 * numbering the unbound variables as slots. The table pairs a predicate name with its modes, its
 * arity and a function, which call runs against a StoreView. The functions append rows with one
 * cell per free slot, so a call without free variables succeeds through a row with no cells and
 * fails by adding no row. Input that a function can't use also adds no row; there is no separate
 * error channel.
 */
#include "derive/builtin.h"

#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"

namespace quor::derive {

const char* arg_mode_text(ArgMode m) { return m == ArgMode::Bound ? "Bound" : "Free"; }

// Two arguments print as "[Bound, Free]", and an empty mode as "[]".
std::string mode_text(const Mode& mode) {
  std::string out = "[";
  for (size_t i = 0; i < mode.size(); ++i) {
    if (i) out += ", ";
    out += arg_mode_text(mode[i]);
  }
  return out + "]";
}

namespace builtin {

namespace {

using Kind = BuiltinArg::Kind;

// Reads the first n arguments without a size check and relies on the arity check in call. A
// wildcard counts as not bound, just like a free variable.
bool all_bound(const BuiltinCall& c, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (c.args[i].kind != Kind::Bound) return false;
  }
  return true;
}

// A row of free_count cells, all empty texts.
std::vector<Value> blank_row(const BuiltinCall& c) { return std::vector<Value>(c.free_count, Value::str("")); }

// Puts a computed text into the output argument at index k.
void emit_text(const BuiltinCall& c, size_t k, std::string text, BuiltinRows& rows) {
  const BuiltinArg& out = c.args[k];
  switch (out.kind) {
    case Kind::Free: {
      auto row = blank_row(c);
      // The slot counts free variables, not arguments: in concat("a", "b", X) the output is
      // argument 2, but X has slot 0.
      row[out.slot] = Value::str(std::move(text));
      rows.push_back(std::move(row));
      break;
    }
    case Kind::Bound:
      // A bound output turns the function into a test: concat("a", "b", "ab") adds one row,
      // concat("a", "b", "ac") none.
      if (text_form_equals(out.value, text)) rows.push_back(blank_row(c));
      break;
    case Kind::Any: rows.push_back(blank_row(c)); break;
  }
}

// ---------------------------------------------------------------- graph

void node_fn(const StoreView& view, const BuiltinCall& c, BuiltinRows& rows) {
  const BuiltinArg& id = c.args[0];
  const BuiltinArg& type = c.args[1];
  if (id.kind != Kind::Bound) {
    // With neither an id nor a type there is nothing to look up by, so the call gives no rows
    // instead of listing the whole store.
    if (type.kind != Kind::Bound) return;
    for (const ViewNode& n : view.nodes_of_type(text_form(type.value))) {
      auto row = blank_row(c);
      // A wildcard id fills no cell but still gets one row per node, so node(_, "T") can add
      // several equal rows.
      if (id.kind == Kind::Free) row[id.slot] = Value::id(n.id);
      rows.push_back(std::move(row));
    }
    return;
  }
  const auto node_id = id_form(id.value);
  if (!node_id) return;
  const auto node = view.node(*node_id);
  if (!node) return;
  switch (type.kind) {
    case Kind::Bound:
      if (text_form_equals(type.value, node->node_type)) rows.push_back(blank_row(c));
      break;
    case Kind::Free: {
      auto row = blank_row(c);
      row[type.slot] = Value::str(node->node_type);
      rows.push_back(std::move(row));
      break;
    }
    case Kind::Any: rows.push_back(blank_row(c)); break;
  }
}

// edge(Src, Dst, T) when !incoming; incoming(Dst, Src, T) otherwise. A Bound
// endpoint without an id form names no node, so it matches no edge.
void edge_common(const StoreView& view, const BuiltinCall& c, BuiltinRows& rows, bool incoming) {
  const BuiltinArg& a = c.args[0];
  const BuiltinArg& b = c.args[1];
  const BuiltinArg& t = c.args[2];
  // The type is needed for every lookup below, so a free or wildcard type gives no rows.
  if (t.kind != Kind::Bound) return;
  const std::string type = text_form(t.value);
  // These follow argument order, not edge direction: for incoming, first is the destination and
  // second the source.
  std::optional<u128> first, second;
  if (a.kind == Kind::Bound) {
    first = id_form(a.value);
    if (!first) return;
  }
  if (b.kind == Kind::Bound) {
    second = id_form(b.value);
    if (!second) return;
  }
  auto emit = [&](u128 first_end, u128 second_end) {
    if (first && *first != first_end) return;
    // When both ends are bound, the candidates were fetched by the first end alone, so this check
    // does the rest: for edge(1, 2, T), out_edges may return 1→2 and 1→3, and the latter is
    // dropped here.
    if (second && *second != second_end) return;
    auto row = blank_row(c);
    if (a.kind == Kind::Free) row[a.slot] = Value::id(first_end);
    if (b.kind == Kind::Free) row[b.slot] = Value::id(second_end);
    rows.push_back(std::move(row));
  };
  auto ends = [incoming](const ViewEdge& e) { return incoming ? std::pair(e.dst, e.src) : std::pair(e.src, e.dst); };
  std::vector<ViewEdge> candidates;
  if (first) {
    // For incoming, the first argument is the destination, so its edges are the node's in-edges;
    // the branch for the second argument mirrors this.
    candidates = incoming ? view.in_edges(*first, type) : view.out_edges(*first, type);
  } else if (second) {
    candidates = incoming ? view.out_edges(*second, type) : view.in_edges(*second, type);
  } else {
    candidates = view.edges_of_type(type, incoming);
  }
  for (const ViewEdge& e : candidates) {
    const auto [f, s] = ends(e);
    emit(f, s);
  }
}

void edge_fn(const StoreView& view, const BuiltinCall& c, BuiltinRows& rows) { edge_common(view, c, rows, false); }
void incoming_fn(const StoreView& view, const BuiltinCall& c, BuiltinRows& rows) { edge_common(view, c, rows, true); }

// Works in two directions. A bound id fetches one node and reads the attribute through
// node_attribute; otherwise a bound value searches the store for the nodes that carry it. The key
// must be bound either way, and an open id together with an open value gives no rows.
void attr_fn(const StoreView& view, const BuiltinCall& c, BuiltinRows& rows) {
  const BuiltinArg& id = c.args[0];
  const BuiltinArg& key = c.args[1];
  const BuiltinArg& value = c.args[2];
  if (key.kind != Kind::Bound) return;
  const std::string k = text_form(key.value);
  if (id.kind == Kind::Bound) {
    const auto node_id = id_form(id.value);
    if (!node_id) return;
    const auto node = view.node(*node_id);
    if (!node) return;
    const auto text = node_attribute(*node, k);
    if (!text) return;
    switch (value.kind) {
      case Kind::Bound:
        // attribute_matches is used here rather than plain text equality, because an id value has
        // to match by number.
        if (attribute_matches(value.value, *text)) rows.push_back(blank_row(c));
        break;
      case Kind::Free: {
        auto row = blank_row(c);
        row[value.slot] = Value::str(*text);
        rows.push_back(std::move(row));
        break;
      }
      case Kind::Any: rows.push_back(blank_row(c)); break;
    }
    return;
  }
  if (value.kind != Kind::Bound) return;
  for (const ViewNode& n : view.nodes_with_attr(k, text_form(value.value))) {
    auto row = blank_row(c);
    if (id.kind == Kind::Free) row[id.slot] = Value::id(n.id);
    rows.push_back(std::move(row));
  }
}

// ---------------------------------------------------------------- tests

template <class Pred>
void test2(const BuiltinCall& c, BuiltinRows& rows, Pred pred) {
  // A test binds nothing, so both sides must already have values; a wildcard makes it fail rather
  // than mean "some value".
  if (!all_bound(c, 2)) return;
  if (pred(text_form(c.args[0].value), text_form(c.args[1].value))) rows.push_back(blank_row(c));
}

// Both texts must read as numbers other than NaN, or the test fails. Hence gt and lte are not
// opposites: for "abc" and "1" neither holds. The comparison is made in doubles, so the text
// 9007199254740993 compares equal to 9007199254740992.
template <class Cmp>
void numeric_test(const BuiltinCall& c, BuiltinRows& rows, Cmp cmp) {
  test2(c, rows, [&](const std::string& a, const std::string& b) {
    const auto x = parse_number_text(a);
    const auto y = parse_number_text(b);
    if (!x || !y || std::isnan(*x) || std::isnan(*y)) return false;
    return cmp(*x, *y);
  });
}

// Compares texts, not numbers: "1" and "1.0" are unequal here, although gte and lte both hold for
// them.
void neq_fn(const StoreView&, const BuiltinCall& c, BuiltinRows& rows) {
  test2(c, rows, [](const std::string& a, const std::string& b) { return a != b; });
}
void gt_fn(const StoreView&, const BuiltinCall& c, BuiltinRows& rows) {
  numeric_test(c, rows, [](double a, double b) { return a > b; });
}
void lt_fn(const StoreView&, const BuiltinCall& c, BuiltinRows& rows) {
  numeric_test(c, rows, [](double a, double b) { return a < b; });
}
void gte_fn(const StoreView&, const BuiltinCall& c, BuiltinRows& rows) {
  numeric_test(c, rows, [](double a, double b) { return a >= b; });
}
void lte_fn(const StoreView&, const BuiltinCall& c, BuiltinRows& rows) {
  numeric_test(c, rows, [](double a, double b) { return a <= b; });
}
void starts_with_fn(const StoreView&, const BuiltinCall& c, BuiltinRows& rows) {
  test2(c, rows, [](const std::string& s, const std::string& p) { return s.starts_with(p); });
}
// Not the same as a failed starts_with: an unbound argument makes both of them fail.
void not_starts_with_fn(const StoreView&, const BuiltinCall& c, BuiltinRows& rows) {
  test2(c, rows, [](const std::string& s, const std::string& p) { return !s.starts_with(p); });
}
// An empty second text is found at position 0, so the test then holds for every first text.
void string_contains_fn(const StoreView&, const BuiltinCall& c, BuiltinRows& rows) {
  test2(c, rows, [](const std::string& s, const std::string& t) { return s.find(t) != std::string::npos; });
}
void ends_with_fn(const StoreView&, const BuiltinCall& c, BuiltinRows& rows) {
  test2(c, rows, [](const std::string& s, const std::string& t) { return s.ends_with(t); });
}

// ---------------------------------------------------------------- functions

// Calls fn(inputs) -> optional text when the first n arguments are Bound, and
// emits its text into argument n.
template <size_t N, class Fn>
void function(const BuiltinCall& c, BuiltinRows& rows, Fn fn) {
  // N is the number of inputs and also the index of the output argument. If fn returns nothing, no
  // row is added, even when the output is a wildcard.
  if (!all_bound(c, N)) return;
  std::string in[N];
  for (size_t i = 0; i < N; ++i) in[i] = text_form(c.args[i].value);
  std::optional<std::string> out = fn(in);
  if (out) emit_text(c, N, std::move(*out), rows);
}

using Opt = std::optional<std::string>;

void method_suffix_fn(const StoreView&, const BuiltinCall& c, BuiltinRows& rows) {
  function<1>(c, rows, [](std::string* in) -> Opt {
    const size_t dot = in[0].rfind('.');
    // "a.b.c" gives "c"; a text without a dot, or one ending in a dot such as "a.", gives no row.
    if (dot == std::string::npos || dot + 1 == in[0].size()) return std::nullopt;
    return in[0].substr(dot + 1);
  });
}

void concat_fn(const StoreView&, const BuiltinCall& c, BuiltinRows& rows) {
  function<2>(c, rows, [](std::string* in) -> Opt { return in[0] + in[1]; });
}

// Changes only the bytes A to Z, whatever the locale, so multi-byte UTF-8 characters pass through
// unaltered.
void str_lower_fn(const StoreView&, const BuiltinCall& c, BuiltinRows& rows) {
  function<1>(c, rows, [](std::string* in) -> Opt {
    std::string s = in[0];
    for (char& ch : s) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return s;
  });
}

// "src/a.js" gives "a.js" and a text without a slash gives itself, while "src/" has nothing after
// the slash and gives no row.
void basename_fn(const StoreView&, const BuiltinCall& c, BuiltinRows& rows) {
  function<1>(c, rows, [](std::string* in) -> Opt {
    const size_t slash = in[0].rfind('/');
    std::string r = slash == std::string::npos ? in[0] : in[0].substr(slash + 1);
    if (r.empty()) return std::nullopt;
    return r;
  });
}

// Removes one pair of equal quotes at most. A lone quote or a mismatched pair is returned as it
// came, and a text of just two equal quotes gives an empty text, which still counts as a result.
void strip_quotes_fn(const StoreView&, const BuiltinCall& c, BuiltinRows& rows) {
  function<1>(c, rows, [](std::string* in) -> Opt {
    const std::string& s = in[0];
    if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
      return s.substr(1, s.size() - 2);
    }
    return s;
  });
}

// A missing prefix gives no row rather than the unchanged text, so the call also works as a
// filter. If the prefix is the whole text, the result is an empty text.
void strip_prefix_fn(const StoreView&, const BuiltinCall& c, BuiltinRows& rows) {
  function<2>(c, rows, [](std::string* in) -> Opt {
    if (!in[0].starts_with(in[1])) return std::nullopt;
    return in[0].substr(in[1].size());
  });
}

void strip_suffix_fn(const StoreView&, const BuiltinCall& c, BuiltinRows& rows) {
  function<2>(c, rows, [](std::string* in) -> Opt {
    if (!in[0].ends_with(in[1])) return std::nullopt;
    return in[0].substr(0, in[0].size() - in[1].size());
  });
}

// The separator may be longer than one character: "a::b::c" with "::" gives "c". Without a match
// the whole text is returned; a text that ends in the separator gives no row.
void last_segment_fn(const StoreView&, const BuiltinCall& c, BuiltinRows& rows) {
  function<2>(c, rows, [](std::string* in) -> Opt {
    const std::string& s = in[0];
    const std::string& sep = in[1];
    if (sep.empty()) return std::nullopt;
    const size_t at = s.rfind(sep);
    std::string r = at == std::string::npos ? s : s.substr(at + sep.size());
    if (r.empty()) return std::nullopt;
    return r;
  });
}

void replace_all_fn(const StoreView&, const BuiltinCall& c, BuiltinRows& rows) {
  function<3>(c, rows, [](std::string* in) -> Opt {
    const std::string& from = in[1];
    // An empty search text would match at the same position forever, and the loop below would
    // never end.
    if (from.empty()) return std::nullopt;
    std::string out;
    size_t at = 0;
    while (true) {
      const size_t hit = in[0].find(from, at);
      if (hit == std::string::npos) break;
      out.append(in[0], at, hit - at);
      out += in[2];
      // The search resumes after the match in the source, so inserted text is never searched
      // again: replacing "aa" by "b" in "aaa" gives "ba".
      at = hit + from.size();
    }
    out.append(in[0], at, std::string::npos);
    return out;
  });
}

void path_resolve_fn(const StoreView&, const BuiltinCall& c, BuiltinRows& rows) {
  function<2>(c, rows, [](std::string* in) -> Opt { return resolve_path(in[0], in[1]); });
}

// Relies on the key standing directly before the output: argument 1 before 2 for node_attr, 3
// before 4 for edge_attr. Absent metadata or a member without a usable text adds no row.
void emit_json_member(const BuiltinCall& c, size_t out_index, const std::optional<std::string>& metadata,
                      BuiltinRows& rows) {
  if (!metadata) return;
  auto text = json_member_text(*metadata, text_form(c.args[out_index - 1].value));
  if (text) emit_text(c, out_index, std::move(*text), rows);
}

// Reads a member of the node's metadata JSON, whereas attr with a bound id sees just the fixed
// fields that node_attribute knows.
void node_attr_fn(const StoreView& view, const BuiltinCall& c, BuiltinRows& rows) {
  if (c.args[0].kind != Kind::Bound || c.args[1].kind != Kind::Bound) return;
  const auto id = id_form(c.args[0].value);
  if (!id) return;
  emit_json_member(c, 2, view.node_metadata(*id), rows);
}

void edge_attr_fn(const StoreView& view, const BuiltinCall& c, BuiltinRows& rows) {
  if (!all_bound(c, 4)) return;
  const auto src = id_form(c.args[0].value);
  const auto dst = id_form(c.args[1].value);
  if (!src || !dst) return;
  emit_json_member(c, 4, view.edge_metadata(*src, *dst, text_form(c.args[2].value)), rows);
}

constexpr ArgMode B = ArgMode::Bound;
constexpr ArgMode F = ArgMode::Free;

// Built on first use and never changed afterwards, so pointers and spans into it stay valid for
// callers. The arity of an entry must cover the highest argument index its function reads, because
// that is all call checks. The modes are not enforced there either; the functions themselves give
// no rows for a combination they can't serve.
const std::vector<BuiltinSpec>& table() {
  static const std::vector<BuiltinSpec> specs = {
      {"node", {{F, B}, {B, B}, {B, F}}, node_fn, 2, BuiltinKind::Graph},
      {"type", {{F, B}, {B, B}, {B, F}}, node_fn, 2, BuiltinKind::Graph},
      {"edge", {{F, F, B}, {B, F, B}, {F, B, B}, {B, B, B}}, edge_fn, 3, BuiltinKind::Graph},
      {"incoming", {{F, F, B}, {B, F, B}, {F, B, B}, {B, B, B}}, incoming_fn, 3, BuiltinKind::Graph},
      {"attr", {{B, B, F}, {B, B, B}, {F, B, B}}, attr_fn, 3, BuiltinKind::Function},
      {"neq", {{B, B}}, neq_fn, 2, BuiltinKind::Test},
      {"gt", {{B, B}}, gt_fn, 2, BuiltinKind::Test},
      {"lt", {{B, B}}, lt_fn, 2, BuiltinKind::Test},
      {"gte", {{B, B}}, gte_fn, 2, BuiltinKind::Test},
      {"lte", {{B, B}}, lte_fn, 2, BuiltinKind::Test},
      {"starts_with", {{B, B}}, starts_with_fn, 2, BuiltinKind::Test},
      {"not_starts_with", {{B, B}}, not_starts_with_fn, 2, BuiltinKind::Test},
      {"string_contains", {{B, B}}, string_contains_fn, 2, BuiltinKind::Test},
      {"method_suffix", {{B, F}, {B, B}}, method_suffix_fn, 2, BuiltinKind::Function},
      {"ends_with", {{B, B}}, ends_with_fn, 2, BuiltinKind::Test},
      {"concat", {{B, B, F}, {B, B, B}}, concat_fn, 3, BuiltinKind::Function},
      {"str_lower", {{B, F}, {B, B}}, str_lower_fn, 2, BuiltinKind::Function},
      {"basename", {{B, F}, {B, B}}, basename_fn, 2, BuiltinKind::Function},
      {"strip_quotes", {{B, F}, {B, B}}, strip_quotes_fn, 2, BuiltinKind::Function},
      {"strip_prefix", {{B, B, F}, {B, B, B}}, strip_prefix_fn, 3, BuiltinKind::Function},
      {"strip_suffix", {{B, B, F}, {B, B, B}}, strip_suffix_fn, 3, BuiltinKind::Function},
      {"last_segment", {{B, B, F}, {B, B, B}}, last_segment_fn, 3, BuiltinKind::Function},
      {"replace_all", {{B, B, B, F}, {B, B, B, B}}, replace_all_fn, 4, BuiltinKind::Function},
      {"path_resolve", {{B, B, F}, {B, B, B}}, path_resolve_fn, 3, BuiltinKind::Function},
      {"edge_attr", {{B, B, B, B, F}, {B, B, B, B, B}}, edge_attr_fn, 5, BuiltinKind::Function},
      {"node_attr", {{B, B, F}, {B, B, B}}, node_attr_fn, 3, BuiltinKind::Function},
  };
  return specs;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Folds only the first text, so the second must be given in lower case.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

}  // namespace

const BuiltinSpec* builtin_by_name(std::string_view name) {
  for (const BuiltinSpec& s : table()) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

std::span<const BuiltinSpec> builtin_table() { return table(); }

// A variable found in the row becomes a bound value; any other gets the next slot. An unbound
// variable that occurs twice gets two slots: edge(X, X, "T") lists X in free_vars under 0 and 1,
// and nothing here makes the two cells of a row agree.
BuiltinCall ground_builtin_args(const std::vector<datalog::Term>& terms, const BindingRow& row) {
  BuiltinCall call;
  for (const datalog::Term& t : terms) {
    switch (t.kind) {
      case datalog::Term::Kind::Var: {
        auto it = row.find(t.text);
        if (it != row.end()) {
          call.args.push_back(BuiltinArg::bound(it->second));
        } else {
          call.args.push_back(BuiltinArg::free(call.free_count));
          call.free_vars.emplace_back(call.free_count, t.text);
          ++call.free_count;
        }
        break;
      }
      case datalog::Term::Kind::Const: call.args.push_back(BuiltinArg::bound(const_value(t.text))); break;
      case datalog::Term::Kind::Lit: call.args.push_back(BuiltinArg::bound(t.value)); break;
      case datalog::Term::Kind::Wildcard: call.args.push_back(BuiltinArg::any()); break;
    }
  }
  return call;
}

// Protects the functions, which index their arguments unchecked. Surplus arguments pass and are
// not looked at. New rows are appended to whatever rows already holds.
void call(const BuiltinSpec& spec, const StoreView& view, const BuiltinCall& c, BuiltinRows& rows) {
  if (c.args.size() < spec.arity) return;
  spec.fn(view, c, rows);
}

// Knows exactly four keys, and any other gives nothing. An empty name or file still counts as
// present.
std::optional<std::string> node_attribute(const ViewNode& node, std::string_view key) {
  if (key == "id") return common::u128_to_decimal(node.id);
  if (key == "name") return node.name;
  if (key == "file") return node.file;
  if (key == "type") return node.node_type;
  return std::nullopt;
}

// An id is compared by number after parsing the text, so a text that is no node id never matches
// it. The other kinds compare as text.
bool attribute_matches(const Value& value, std::string_view text) {
  switch (value.kind()) {
    case Value::Kind::Id: {
      const auto id = datalog::parse_node_id_text(text);
      return id && *id == value.as_id();
    }
    case Value::Kind::Str: return value.as_str() == text;
    default: return text_form(value) == text;
  }
}

namespace {

// Reads one member of a JSON object as the parse events go by, without
// building the document: the whole text is still checked, and the answer is
// that of the parsed document (the last of repeated keys; nothing for a text
// that is not an object, for a malformed text, or for a member that is null,
// an array or an object).
class MemberScan final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit MemberScan(std::string_view key) : key_(key) {}

  bool top_is_object() const { return top_is_object_; }
  std::optional<std::string> take() { return std::move(found_); }

  bool null() override { return value(std::nullopt); }
  bool boolean(bool v) override { return value(std::string(v ? "true" : "false")); }
  // Numbers are written anew by the JSON library rather than quoted from the source: 1.50 becomes
  // "1.5" and 1e2 becomes "100.0".
  bool number_integer(number_integer_t v) override { return value(nlohmann::json(v).dump()); }
  bool number_unsigned(number_unsigned_t v) override { return value(nlohmann::json(v).dump()); }
  bool number_float(number_float_t v, const string_t&) override { return value(nlohmann::json(v).dump()); }
  bool string(string_t& v) override { return value(std::move(v)); }
  bool binary(binary_t&) override { return value(std::nullopt); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object_ = true;
    // A later repeat of the key wins even if its value is an object: {"a":1,"a":{}} must give
    // nothing, so the 1 found earlier is dropped.
    if (depth_ == 1 && matching_) found_.reset();
    matching_ = false;
    ++depth_;
    return true;
  }
  bool key(string_t& k) override {
    // Keys of nested objects are ignored: looking for "a" in {"b":{"a":1}} finds nothing.
    if (depth_ == 1) matching_ = k == key_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 1 && matching_) found_.reset();
    matching_ = false;
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  // Returning false ends the parse and makes sax_parse report failure, so malformed text raises no
  // exception.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value(std::optional<std::string> v) {
    if (depth_ == 1 && matching_) found_ = std::move(v);
    matching_ = false;
    return true;
  }

  // A view, so the key's text must outlive the scan.
  std::string_view key_;
  size_t depth_ = 0;
  bool top_is_object_ = false;
  bool matching_ = false;  // the value that comes next is the key's, at the top level
  std::optional<std::string> found_;
};

}  // namespace

// The nesting check runs before the parser sees the text. A successful parse is not enough: "[1]"
// is valid JSON but has no members, hence the check for an object at the top.
std::optional<std::string> json_member_text(std::string_view json_text, std::string_view key) {
  if (!common::json_nesting_within(json_text)) return std::nullopt;
  MemberScan scan(key);
  if (!nlohmann::json::sax_parse(json_text.begin(), json_text.end(), &scan) || !scan.top_is_object()) {
    return std::nullopt;
  }
  return scan.take();
}

// Checks the form by hand, since the whole text must be a number. "+3", ".5" and "5." are
// accepted; "", ".", "1e+" and " 1" are not. The sign is taken off first because from_chars
// rejects a leading plus.
std::optional<double> parse_number_text(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (equals_ignore_case(body, "nan")) return std::nan("");
  size_t i = 0, digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    size_t j = i + 1;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
    const size_t exp_start = j;
    while (j < body.size() && is_digit(body[j])) ++j;
    if (j == exp_start) return std::nullopt;
    i = j;
  }
  // from_chars would stop quietly at the first foreign character, so "12px" has to be turned away
  // here.
  if (i != body.size()) return std::nullopt;
  double value = 0;
  const auto res = std::from_chars(body.data(), body.data() + body.size(), value);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow reads as an infinity, underflow as zero, as a float parse does.
    const bool huge = body.find_first_of("eE") == std::string_view::npos ||
                      body.find('-', body.find_first_of("eE")) == std::string_view::npos;
    value = huge ? HUGE_VAL : 0.0;
  } else if (res.ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Works on the texts alone and treats base as a file path whose last segment is dropped. Base
// "src/app/a.js" with "../lib/b" starts from src and app, loses app to "..", and gives
// "src/lib/b". A rel without a leading "./" or "../" gives nothing.
std::optional<std::string> resolve_path(std::string_view base, std::string_view rel) {
  if (!rel.starts_with("./") && !rel.starts_with("../")) return std::nullopt;
  const size_t slash = base.rfind('/');
  const std::string_view dir = (slash == std::string_view::npos || slash == 0) ? std::string_view() : base.substr(0, slash);
  // Splitting at slashes loses a leading one, so it is remembered here and put back at the end:
  // "/src/a.js" with "./b" gives "/src/b".
  const bool rooted = !dir.empty() && dir.front() == '/';
  std::vector<std::string_view> kept;
  auto walk = [&](std::string_view path) {
    size_t at = 0;
    while (at <= path.size()) {
      const size_t next = path.find('/', at);
      const std::string_view seg = path.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at);
      if (seg == "..") {
        // A ".." with nothing left to remove is ignored: "a.js" with "../../x" gives "x".
        if (!kept.empty()) kept.pop_back();
      } else if (!seg.empty() && seg != ".") {
        kept.push_back(seg);
      }
      if (next == std::string_view::npos) break;
      at = next + 1;
    }
  };
  walk(dir);
  walk(rel);
  if (kept.empty()) return std::nullopt;
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  return out;
}

}  // namespace builtin
}  // namespace quor::derive
