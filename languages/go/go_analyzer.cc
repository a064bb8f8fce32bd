/*
 * Turns the syntax tree of one Go source file into graph nodes and edges. A request is parsed and
 * checked, then a fresh Analyzer visits the top-level declarations in source order, so the import
 * table is filled before the first call is judged. Bodies are walked with an explicit stack, while
 * a stack of scopes remembers what is known about each local name. Nothing is resolved across
 * files: calls and value uses carry facts about their receiver as metadata. Methods are tied to
 * their types last, because a type may be declared below its methods.
 */
#include "languages/go/go_analyzer.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "languages/common/compact_tree.h"
#include "languages/common/semantic_id.h"

namespace tessary::go {
namespace {

using lang::Edge;
using lang::Node;
using nlohmann::json;

// ---- reading the compact tree ------------------------------------------

using Tn = lang::TreeNode;

std::string_view kind(const Tn& n) { return n.type; }
std::span<const Tn> kids(const Tn& n) { return n.kids(); }
std::string_view field_name(const Tn& n) { return n.field; }
// The node's own text (leaves only).
std::string_view leaf(const Tn& n) { return n.text; }
bool has_token(const Tn& n, std::string_view token) { return n.has_token(token); }
// The first child filling `name`, or null.
const Tn* child(const Tn& n, std::string_view name) { return n.child(name); }

std::vector<const Tn*> children(const Tn& n, std::string_view name) {
  std::vector<const Tn*> out;
  for (const Tn& c : kids(n)) {
    if (c.field == name) out.push_back(&c);
  }
  return out;
}

const Tn* first_kid(const Tn& n) { return n.kids().empty() ? nullptr : &n.kids()[0]; }

struct Span {
  int64_t line = 0, column = 0, end_line = 0, end_column = 0;
};

Span span_of(const Tn& n) { return {n.line, n.column, n.end_line, n.end_column}; }

// Every leaf text below `n`, in order, without separators (bounded walk).
std::string flat_text(const Tn& n, size_t limit = 256) {
  // The limit is tested before each leaf is added, so the result may run past it by part of one
  // leaf. Children are pushed last to first, which makes the leaves come off the stack in source
  // order.
  std::string out;
  std::vector<const Tn*> stack{&n};
  while (!stack.empty() && out.size() < limit) {
    const Tn* top = stack.back();
    stack.pop_back();
    const auto k = kids(*top);
    if (k.empty()) {
      out += leaf(*top);
      continue;
    }
    for (size_t i = k.size(); i-- > 0;) stack.push_back(&k[i]);
  }
  return out;
}

// Decoded text of a string literal (import paths): its content children.
std::string string_literal(const Tn& n) {
  const auto k = kids(n);
  // A literal without children still has its quotes or backquotes, which are cut here. With
  // children, only their texts are joined, so the delimiters do not show up.
  if (k.empty()) {
    std::string_view t = leaf(n);
    if (t.size() >= 2 && (t.front() == '"' || t.front() == '`')) t = t.substr(1, t.size() - 2);
    return std::string(t);
  }
  std::string out;
  for (const Tn& c : k) out += leaf(c);
  return out;
}

bool is_exported_name(std::string_view name) { return !name.empty() && name[0] >= 'A' && name[0] <= 'Z'; }

// ---- types as text -------------------------------------------------------

std::string type_text(const Tn& n, int depth = 0);

std::string param_types(const Tn& list, int depth) {
  std::string out = "(";
  bool first = true;
  for (const Tn& p : kids(list)) {
    const std::string_view t = kind(p);
    if (t != "parameter_declaration" && t != "variadic_parameter_declaration") continue;
    const Tn* type = child(p, "type");
    std::string text = type ? type_text(*type, depth + 1) : std::string();
    if (t == "variadic_parameter_declaration") text = "..." + text;
    // One type is written per declared name, so `a, b int` gives "(int,int)", the same text as
    // `int, int`. An unnamed parameter has no name child and still counts once.
    const size_t names = std::max<size_t>(1, children(p, "name").size());
    for (size_t i = 0; i < names; ++i) {
      if (!first) out += ",";
      out += text;
      first = false;
    }
  }
  return out + ")";
}

std::string result_text(const Tn* result, int depth) {
  if (!result) return {};
  if (kind(*result) != "parameter_list") return type_text(*result, depth + 1);
  std::string list = param_types(*result, depth);
  // "(error)" reads as "error": one result, parenthesized or not, is the same signature.
  if (list.find(',') == std::string::npos && list.size() > 2) return list.substr(1, list.size() - 2);
  // An empty result list reads like no result at all, so `func f() ()` and `func f()` get the same
  // signature.
  return list == "()" ? std::string() : list;
}

// Parameter types and results of a function, method or method element:
// "(string,int) error". Two methods with the same signature text have the same
// signature (types written the same way).
std::string signature_of(const Tn& decl, int depth = 0) {
  const Tn* params = child(decl, "parameters");
  std::string out = params ? param_types(*params, depth) : std::string("()");
  const std::string result = result_text(child(decl, "result"), depth);
  if (!result.empty()) out += " " + result;
  return out;
}

std::string type_text(const Tn& n, int depth) {
  // The cap bounds the recursion on deeply nested types; whatever lies below it is written as
  // "...".
  if (depth > 32) return "...";
  const std::string_view t = kind(n);
  // Plain names such as `int` or `T` are leaves and end the recursion here, which is why no branch
  // below handles them.
  if (kids(n).empty()) return std::string(leaf(n));
  if (t == "qualified_type") {
    const Tn* p = child(n, "package");
    const Tn* name = child(n, "name");
    return (p ? std::string(leaf(*p)) : std::string()) + "." + (name ? std::string(leaf(*name)) : std::string());
  }
  if (t == "pointer_type") return "*" + (first_kid(n) ? type_text(*first_kid(n), depth + 1) : std::string());
  if (t == "parenthesized_type") return first_kid(n) ? type_text(*first_kid(n), depth + 1) : std::string();
  if (t == "negated_type") return "~" + (first_kid(n) ? type_text(*first_kid(n), depth + 1) : std::string());
  if (t == "generic_type") {
    const Tn* base = child(n, "type");
    std::string out = base ? type_text(*base, depth + 1) : std::string();
    if (const Tn* args = child(n, "type_arguments")) {
      out += "[";
      bool first = true;
      for (const Tn& a : kids(*args)) {
        if (!first) out += ",";
        out += type_text(a, depth + 1);
        first = false;
      }
      out += "]";
    }
    return out;
  }
  if (t == "type_elem") {
    std::string out;
    for (const Tn& a : kids(n)) {
      if (!out.empty()) out += "|";
      out += type_text(a, depth + 1);
    }
    return out;
  }
  if (t == "slice_type") {
    const Tn* e = child(n, "element");
    return "[]" + (e ? type_text(*e, depth + 1) : std::string());
  }
  if (t == "array_type") {
    const Tn* len = child(n, "length");
    const Tn* e = child(n, "element");
    return "[" + (len ? flat_text(*len) : std::string()) + "]" + (e ? type_text(*e, depth + 1) : std::string());
  }
  if (t == "map_type") {
    const Tn* k = child(n, "key");
    const Tn* v = child(n, "value");
    return "map[" + (k ? type_text(*k, depth + 1) : std::string()) + "]" +
           (v ? type_text(*v, depth + 1) : std::string());
  }
  // `<-chan T` and `chan<- T` both carry the arrow token and come out as "<-chan T", while a
  // channel open both ways comes out as "chan T".
  if (t == "channel_type") {
    const Tn* v = child(n, "value");
    // The direction is not told apart: signatures compare equal either way.
    return std::string(has_token(n, "<-") ? "<-chan " : "chan ") + (v ? type_text(*v, depth + 1) : std::string());
  }
  if (t == "function_type") return "func" + signature_of(n, depth + 1);
  // Literal struct and interface types are not spelled out, so two signatures that differ only
  // inside such a type compare equal.
  if (t == "struct_type") return "struct{...}";
  if (t == "interface_type") return "interface{...}";
  return flat_text(n);
}

// The named type under pointers, parentheses and type arguments:
// `*pkg.T[int]` gives ("pkg", "T"); empty name when it is no named type.
struct NamedType {
  std::string qualifier;  // the package name it is written with, empty for this package
  std::string name;
  bool pointer = false;
};

NamedType named_type(const Tn* n) {
  NamedType out;
  // Each turn strips one layer. For `*List[int]` the pointer is noted, then the generic type leads
  // to its base, and "List" is returned. Slices, maps, functions and other forms end with an empty
  // name, though `pointer` may already be set by then, as with `*[]T`. Callers therefore test the
  // name first.
  for (int depth = 0; n && depth < 16; ++depth) {
    const std::string_view t = kind(*n);
    if (t == "pointer_type") {
      out.pointer = true;
      n = first_kid(*n);
    } else if (t == "parenthesized_type") {
      n = first_kid(*n);
    } else if (t == "generic_type") {
      n = child(*n, "type");
    } else if (t == "type_identifier") {
      out.name = std::string(leaf(*n));
      return out;
    } else if (t == "qualified_type") {
      const Tn* p = child(*n, "package");
      const Tn* name = child(*n, "name");
      if (p && name) {
        out.qualifier = std::string(leaf(*p));
        out.name = std::string(leaf(*name));
      }
      return out;
    } else {
      return out;
    }
  }
  return out;
}

// The named type of a value expression where its form tells it:
// `T{...}`, `&T{...}`, `new(T)`, `pkg.T{...}`, `x.(T)`.
NamedType value_type(const Tn* v, int depth = 0) {
  // An empty result means that the form of the expression does not give the type away, as with a
  // plain variable or an ordinary call. bind_list relies on this to tell `new(T)`, whose type is
  // known here, from calls whose result has to be looked up by callee.
  if (!v || depth > 16) return {};
  const std::string_view t = kind(*v);
  if (t == "composite_literal") return named_type(child(*v, "type"));
  // Only the address operator is followed; other unary expressions, such as `-x` or `<-ch`, fall
  // through to the empty result.
  if (t == "unary_expression" && has_token(*v, "&")) {
    NamedType inner = value_type(child(*v, "operand"), depth + 1);
    inner.pointer = true;
    return inner;
  }
  if (t == "parenthesized_expression") return value_type(first_kid(*v), depth + 1);
  if (t == "type_assertion_expression") return named_type(child(*v, "type"));
  if (t == "call_expression") {
    const Tn* f = child(*v, "function");
    const Tn* args = child(*v, "arguments");
    if (f && kind(*f) == "identifier" && leaf(*f) == "new" && args && first_kid(*args)) {
      NamedType inner = named_type(first_kid(*args));
      inner.pointer = true;
      return inner;
    }
  }
  return {};
}

const std::unordered_set<std::string_view>& builtins() {
  static const std::unordered_set<std::string_view> names = {
      "append", "cap",   "clear", "close",   "complex", "copy",  "delete", "imag", "len",
      "make",   "max",   "min",   "new",     "panic",   "print", "println", "real", "recover"};
  return names;
}

// The predeclared types: `int(x)` converts, it calls nothing.
const std::unordered_set<std::string_view>& predeclared_types() {
  static const std::unordered_set<std::string_view> names = {
      "any",   "bool",   "byte",   "comparable", "complex64", "complex128", "error",  "float32", "float64",
      "int",   "int8",   "int16",  "int32",      "int64",     "rune",       "string", "uint",    "uint8",
      "uint16", "uint32", "uint64", "uintptr"};
  return names;
}

// The local names the default package name of an import path may be:
// "gopkg.in/yaml.v3" -> "yaml", "github.com/x/go-foo" -> "foo", ".../v2" -> the element before.
std::string default_package_name(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The loop always stores at least one part, even for an empty path, so `parts.back()` below is
  // valid.
  while (i <= path.size()) {
    const size_t j = path.find('/', i);
    parts.push_back(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  std::string_view last = parts.back();
  auto is_version = [](std::string_view p) {
    if (p.size() < 2 || p[0] != 'v') return false;
    for (char c : p.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  // For "github.com/x/go-foo/v2" the last element "v2" is a version, so "go-foo" takes its place
  // and later loses its "go-". A path that is nothing but "v2" has no element before it and keeps
  // its name.
  if (is_version(last) && parts.size() > 1) last = parts[parts.size() - 2];
  // Here the version hangs on the element itself: in "yaml.v3" the text after the dot is "v3", so
  // the name is cut to "yaml". Something like "foo.view" is left whole, since "view" is no
  // version.
  if (const size_t dot = last.find(".v"); dot != std::string_view::npos && is_version(last.substr(dot + 1))) {
    last = last.substr(0, dot);
  }
  if (last.starts_with("go-")) last.remove_prefix(3);
  if (last.ends_with("-go") || last.ends_with(".go")) last.remove_suffix(3);
  std::string out(last);
  // A Go identifier can hold neither '-' nor '.', so "foo-bar" becomes "foo_bar". The result is a
  // guess from the path, used only when the import has no alias.
  for (char& c : out) {
    if (c == '-' || c == '.') c = '_';
  }
  return out;
}

// ---- the analysis --------------------------------------------------------

struct Local {
  // At most one of the two members carries facts. When both are empty the name is still known to
  // be local, which keeps it from being taken for a package or a package-level name.
  NamedType type;  // empty name: a value of unknown type
  nlohmann::json call = nlohmann::json::object();  // the call whose result it is (call_source)
};

// The scope kinds that open a block of local names.
bool opens_scope(std::string_view t) {
  // walk_body asks this both on entering and on leaving a node, and pushes or pops one scope
  // accordingly, so the answer must depend on the kind alone. Case clauses are listed because each
  // one is a block of its own in Go.
  return t == "block" || t == "func_literal" || t == "if_statement" || t == "for_statement" ||
         t == "expression_switch_statement" || t == "type_switch_statement" || t == "select_statement" ||
         t == "expression_case" || t == "type_case" || t == "default_case" || t == "communication_case";
}

// The positions where a selector that is not called is a value taken (a
// method value or a function of a package handed on).
// `parent_field` is the field the parent fills in its own parent: of the
// expression lists only a right-hand side or a returned list counts.
bool value_position(std::string_view parent, std::string_view parent_field) {
  // In `x.f = pkg.G` the left list is ignored and the right one counts. The empty field admits
  // lists whose parent gives them no role, such as the one after `return`.
  if (parent == "expression_list") return parent_field == "right" || parent_field == "value" || parent_field.empty();
  return parent == "argument_list" || parent == "literal_element";
}

// Holds the state for a single file. `run` moves the result out at its end, so an instance serves
// one run only. The scopes and type parameters belong to the body being walked, while the import,
// type and method tables last for the whole file.
class Analyzer {
 public:
  explicit Analyzer(const std::string& file) : file_(file), ids_(file) {}

  lang::FileAnalysis run(const Tn& tree) {
    out_.file = file_;
    out_.module_id = ids_.claim(lang::module_id(file_));
    Node module;
    module.id = out_.module_id;
    module.type = "MODULE";
    module.name = file_;
    module.file = file_;
    const Span s = span_of(tree);
    module.line = 1;
    module.end_line = s.end_line;
    module.end_column = s.end_column;
    // The package name is read in a pass of its own because the module node needs it and is stored
    // ahead of all the other nodes.
    for (const Tn& c : kids(tree)) {
      if (kind(c) == "package_clause" && first_kid(c)) package_ = std::string(leaf(*first_kid(c)));
    }
    module.metadata["package"] = package_;
    if (file_.ends_with("_test.go")) module.metadata["test"] = true;
    out_.nodes.push_back(std::move(module));

    // Go places imports ahead of all other declarations, so `imports_` is complete before any
    // function body or initialiser asks whether a call goes to the standard library.
    for (const Tn& c : kids(tree)) {
      const std::string_view t = kind(c);
      if (t == "import_declaration") {
        imports(c);
      } else if (t == "function_declaration") {
        function(c);
      } else if (t == "method_declaration") {
        method(c);
      } else if (t == "type_declaration") {
        types(c, std::nullopt, out_.module_id);
      } else if (t == "var_declaration" || t == "const_declaration") {
        values(c);
      }
    }
    link_methods();
    return std::move(out_);
  }

 private:
  // The returned reference points into a growing vector, and the next node added may move it.
  // Callers finish with it before adding another node, or keep an index or a copy of the id
  // instead.
  Node& add(std::string type, std::string name, const Tn& at, std::optional<std::string_view> parent = std::nullopt,
            std::optional<std::string_view> hash = std::nullopt) {
    Node n;
    // The id is made first because it needs the type and the name, which the next lines move away.
    n.id = ids_.make(type, name, parent, hash);
    n.type = std::move(type);
    n.name = std::move(name);
    n.file = file_;
    const Span s = span_of(at);
    n.line = s.line;
    n.column = s.column;
    n.end_line = s.end_line;
    n.end_column = s.end_column;
    out_.nodes.push_back(std::move(n));
    return out_.nodes.back();
  }

  void edge(const std::string& src, const std::string& dst, const char* type) {
    out_.edges.push_back(Edge{src, dst, type, json::object()});
  }

  // Adds only an edge and perhaps an export, never a node, so `n` and any index taken from the
  // node count stay valid after the call.
  void top_level(Node& n, const char* export_kind) {
    edge(out_.module_id, n.id, "CONTAINS");
    if (is_exported_name(n.name)) {
      n.exported = true;
      out_.exports.push_back({n.name, n.id, export_kind, std::nullopt});
    }
  }

  void imports(const Tn& decl) {
    std::vector<const Tn*> specs;
    // `import "fmt"` holds its spec directly, while the parenthesized form wraps its specs in a
    // list; both end up in one vector, in source order.
    for (const Tn& c : kids(decl)) {
      if (kind(c) == "import_spec") specs.push_back(&c);
      if (kind(c) == "import_spec_list") {
        for (const Tn& s : kids(c)) {
          if (kind(s) == "import_spec") specs.push_back(&s);
        }
      }
    }
    for (const Tn* spec : specs) {
      const Tn* path = child(*spec, "path");
      if (!path) continue;
      const std::string text = string_literal(*path);
      const Span s = span_of(*spec);
      // The position is part of the id, so a path imported twice under different aliases gives two
      // nodes.
      Node& n = add("IMPORT", text, *spec, std::nullopt, lang::position_hash(s.line, s.column));
      n.metadata["kind"] = "import";
      std::string alias;
      if (const Tn* name = child(*spec, "name")) {
        alias = kind(*name) == "dot" ? "." : kind(*name) == "blank_identifier" ? "_" : std::string(leaf(*name));
        n.metadata["alias"] = alias;
      }
      edge(out_.module_id, n.id, "CONTAINS");
      // The local name is what the code writes before the dot: `import yaml "gopkg.in/yaml.v3"`
      // uses its alias, and without one the name is derived from the path. The same key goes into
      // `imports_`, where standard_import looks it up.
      n.metadata["packageName"] = alias.empty() ? default_package_name(text) : alias;
      imports_[alias.empty() ? default_package_name(text) : alias] = text;
    }
  }

  void parameters(const Tn* list, const std::string& owner, const std::string& scope, int64_t& index,
                  bool receiver = false) {
    if (!list) return;
    for (const Tn& p : kids(*list)) {
      const std::string_view t = kind(p);
      if (t != "parameter_declaration" && t != "variadic_parameter_declaration") continue;
      const Tn* type = child(p, "type");
      // Inside the function `xs ...T` is a slice of T, so the name is bound without a type;
      // otherwise `xs` would be taken for a T receiver.
      const NamedType nt = t == "variadic_parameter_declaration" ? NamedType{} : named_type(type);
      const auto names = children(p, "name");
      if (names.empty()) {
        // Unnamed and blank parameters get no node but still use up their index, so the others
        // keep their real position: in `(a, _, b int)` the nodes for a and b carry 0 and 2.
        ++index;
        continue;
      }
      for (const Tn* name : names) {
        const std::string text(leaf(*name));
        if (text.empty() || text == "_") {
          ++index;
          continue;
        }
        Node& n = add("PARAMETER", text, *name, owner);
        n.metadata["index"] = index++;
        if (receiver) n.metadata["kind"] = "receiver";
        if (type) n.metadata["type"] = type_text(*type);
        edge(scope, n.id, "CONTAINS");
        bind(text, nt);
      }
    }
  }

  // A function's or method's SCOPE, parameters and body.
  void body_of(const Tn& decl, Node& owner_node, const std::string& owner, const std::string& class_name) {
    // `owner_node` lies in the node vector, which the scope node is about to extend. Its id is
    // copied and its position read before that happens, and the reference is not used afterwards.
    const std::string owner_id = owner_node.id;
    const std::string scope_id = ids_.claim(owner_id + ":scope");
    Node scope;
    scope.id = scope_id;
    scope.type = "SCOPE";
    scope.name = class_name.empty() ? "function" : "method";
    scope.file = file_;
    scope.line = owner_node.line;
    scope.column = owner_node.column;
    scope.end_line = owner_node.end_line;
    scope.end_column = owner_node.end_column;
    scope.metadata["kind"] = scope.name;
    out_.nodes.push_back(std::move(scope));
    edge(owner_id, scope_id, "HAS_SCOPE");

    // One outermost scope takes the receiver, the parameters and the named results. The body block
    // then opens its own scope on top, so a name declared there hides a parameter of the same
    // name.
    scopes_.clear();
    scopes_.emplace_back();
    int64_t index = 0;
    // Type parameters name no type of the package: `func F[T any](x T)`,
    // `func (l *List[T]) Push(v T)`.
    type_params_.clear();
    if (const Tn* tps = child(decl, "type_parameters")) {
      for (const Tn& d : kids(*tps)) {
        for (const Tn* name : children(d, "name")) type_params_.insert(std::string(leaf(*name)));
      }
    }
    if (const Tn* receiver = child(decl, "receiver")) {
      for (const Tn& p : kids(*receiver)) {
        // Searches the receiver type for type arguments at whatever depth they sit. In `*List[T]`
        // the walk passes the pointer and the generic type and records T, but not List, because
        // only names below the type arguments are taken.
        std::vector<const Tn*> stack{child(p, "type")};
        while (!stack.empty()) {
          const Tn* t = stack.back();
          stack.pop_back();
          if (!t) continue;
          if (kind(*t) == "type_arguments") {
            for (const Tn& a : kids(*t)) {
              for (const Tn& leaf_type : kids(a)) {
                if (kind(leaf_type) == "type_identifier") type_params_.insert(std::string(leaf(leaf_type)));
              }
            }
            continue;
          }
          for (const Tn& c : kids(*t)) stack.push_back(&c);
        }
      }
      parameters(receiver, owner, scope_id, index, true);
    }
    // The receiver was numbered from 0 by itself; starting again gives the first ordinary
    // parameter index 0 in methods and functions alike.
    index = 0;
    parameters(child(decl, "parameters"), owner, scope_id, index);
    // Named results are locals too.
    if (const Tn* result = child(decl, "result"); result && kind(*result) == "parameter_list") {
      for (const Tn& p : kids(*result)) {
        for (const Tn* name : children(p, "name")) bind(std::string(leaf(*name)), named_type(child(p, "type")));
      }
    }
    if (const Tn* body = child(decl, "body")) walk_body(*body, owner, class_name, scope_id);
    // Both are emptied so that nothing from this body reaches the next declaration: a type
    // parameter T left behind would hide a package type T.
    scopes_.clear();
    type_params_.clear();
  }

  void function(const Tn& decl) {
    const Tn* name = child(decl, "name");
    if (!name) return;
    const std::string text(leaf(*name));
    Node& n = add("FUNCTION", text, decl);
    n.metadata["kind"] = "function";
    n.metadata["signature"] = signature_of(decl);
    if (const NamedType rt = first_result(decl); !rt.name.empty()) result_type(n.metadata, rt);
    if (child(decl, "type_parameters")) n.metadata["generic"] = true;
    top_level(n, "function");
    // The node is addressed by index from here on. No node was added since, so it is still the
    // last one.
    const size_t at = out_.nodes.size() - 1;
    body_of(decl, out_.nodes[at], text, "");
  }

  // The named type of a function's first result (`T`, `(*T, error)`).
  static NamedType first_result(const Tn& decl) {
    const Tn* r = child(decl, "result");
    if (!r) return {};
    if (kind(*r) != "parameter_list") return named_type(r);
    // Only the first declaration counts: `(*T, error)` gives T with its pointer flag. The
    // qualifier, if there is one, is stored apart from the name so that a reader can follow it
    // through the imports.
    for (const Tn& p : kids(*r)) {
      if (kind(p) == "parameter_declaration") return named_type(child(p, "type"));
    }
    return {};
  }

  static void result_type(json& metadata, const NamedType& rt) {
    metadata["returnType"] = rt.name;
    if (!rt.qualifier.empty()) metadata["returnImport"] = rt.qualifier;
  }

  void method(const Tn& decl) {
    const Tn* name = child(decl, "name");
    const Tn* receiver = child(decl, "receiver");
    if (!name || !receiver) return;
    // A receiver list holds one declaration, so the search stops at the first. The type name
    // becomes the parent in the method's id, which keeps `A.Close` and `B.Close` apart.
    NamedType recv;
    for (const Tn& p : kids(*receiver)) {
      if (kind(p) == "parameter_declaration") {
        recv = named_type(child(p, "type"));
        break;
      }
    }
    const std::string text(leaf(*name));
    Node& n = add("METHOD", text, decl, recv.name);
    n.metadata["kind"] = "method";
    n.metadata["className"] = recv.name;
    n.metadata["pointerReceiver"] = recv.pointer;
    n.metadata["signature"] = signature_of(decl);
    if (const NamedType rt = first_result(decl); !rt.name.empty()) result_type(n.metadata, rt);
    // An exported method is marked as such but not entered in the file's exports, which hold
    // package-level names only.
    if (is_exported_name(text)) n.exported = true;
    edge(out_.module_id, n.id, "CONTAINS");
    const size_t at = out_.nodes.size() - 1;
    methods_.push_back(at);
    // The owner is written as "T.Close", so parameters and calls inside the body are told apart
    // from those of a like-named method on another type.
    body_of(decl, out_.nodes[at], recv.name + "." + text, recv.name);
  }

  // HAS_METHOD from a type of this file to its methods declared here.
  void link_methods() {
    for (const size_t m : methods_) {
      // Methods whose type is not declared at package level in this file get no edge here, but
      // they keep "className", which still names the type.
      const std::string class_name = out_.nodes[m].metadata.value("className", "");
      const auto it = type_ids_.find(class_name);
      if (it != type_ids_.end()) edge(it->second, out_.nodes[m].id, "HAS_METHOD");
    }
  }

  // Serves package-level declarations and those inside bodies. Without `owner` the type is a
  // top-level one and may be exported; with it the type is marked local, hangs on the given
  // container, and is not entered in `type_ids_`, so that methods cannot be linked to it.
  void types(const Tn& decl, std::optional<std::string> owner, const std::string& container) {
    for (const Tn& spec : kids(decl)) {
      const std::string_view t = kind(spec);
      if (t != "type_spec" && t != "type_alias") continue;
      const Tn* name = child(spec, "name");
      const Tn* type = child(spec, "type");
      if (!name) continue;
      const std::string text(leaf(*name));
      const std::string_view shape = type ? kind(*type) : std::string_view();
      const bool alias = t == "type_alias";
      // Both `type A = B` and `type ID int` become TYPE_ALIAS nodes; the "kind" entry separates
      // them as "alias" and "defined". An alias of a struct or interface literal keeps this node
      // type too, yet its members are still collected below.
      const char* node_type = alias ? "TYPE_ALIAS"
                              : shape == "struct_type" ? "STRUCT"
                              : shape == "interface_type" ? "INTERFACE"
                                                          : "TYPE_ALIAS";
      const Span s = span_of(spec);
      std::optional<std::string_view> parent;
      if (owner) parent = *owner;
      // The position hash keeps two local types of the same name apart when they stand in
      // different blocks of one function.
      Node& n = add(node_type, text, spec, parent,
                    owner ? std::optional<std::string>(lang::position_hash(s.line, s.column)) : std::nullopt);
      if (std::string_view(node_type) == "TYPE_ALIAS") {
        n.metadata["kind"] = alias ? "alias" : "defined";
        if (type) {
          n.metadata["underlying"] = type_text(*type);
          const NamedType base = named_type(type);
          if (!base.name.empty()) {
            n.metadata["baseType"] = base.name;
            if (!base.qualifier.empty()) n.metadata["baseImport"] = base.qualifier;
          }
        }
      }
      if (child(spec, "type_parameters")) n.metadata["generic"] = true;
      if (owner) n.metadata["local"] = true;
      // Copied now, because collecting the members adds nodes and may move the one `n` refers to.
      const std::string id = n.id;
      const size_t index = out_.nodes.size() - 1;
      if (!owner) {
        top_level(n, "type");
        type_ids_.emplace(text, id);
      } else {
        edge(container, id, "CONTAINS");
      }
      if (shape == "struct_type") struct_members(*type, index, text);
      if (shape == "interface_type") interface_members(*type, index, text);
    }
  }

  void struct_members(const Tn& type, size_t struct_index, const std::string& struct_name) {
    const std::string struct_id = out_.nodes[struct_index].id;
    json embeds = json::array();
    for (const Tn& list : kids(type)) {
      if (kind(list) != "field_declaration_list") continue;
      for (const Tn& f : kids(list)) {
        if (kind(f) != "field_declaration") continue;
        const Tn* ftype = child(f, "type");
        const NamedType nt = named_type(ftype);
        const auto names = children(f, "name");
        // Used for named and embedded fields alike. Both kinds get a CONTAINS and a HAS_FIELD
        // edge, and the named type under pointers is stored next to the full type text, so `next
        // *Node` has type "*Node" and typeName "Node".
        auto add_field = [&](const std::string& name, const Tn& at, bool embedded) {
          Node& n = add("RECORD_FIELD", name, at, struct_name);
          n.metadata["className"] = struct_name;
          // An embedded `*T` writes its star as a token of the field.
          if (ftype) n.metadata["type"] = (embedded && has_token(f, "*") ? "*" : "") + type_text(*ftype);
          if (!nt.name.empty()) {
            n.metadata["typeName"] = nt.name;
            if (!nt.qualifier.empty()) n.metadata["typeImport"] = nt.qualifier;
          }
          if (embedded) n.metadata["embedded"] = true;
          if (is_exported_name(name)) n.exported = true;
          edge(struct_id, n.id, "CONTAINS");
          edge(struct_id, n.id, "HAS_FIELD");
        };
        // A field without names is an embedded type and goes by the type's own name: `io.Reader`
        // makes a field "Reader" and an entry "io.Reader" in "embeds".
        if (names.empty()) {
          if (nt.name.empty()) continue;
          add_field(nt.name, f, true);
          embeds.push_back(nt.qualifier.empty() ? nt.name : nt.qualifier + "." + nt.name);
        } else {
          for (const Tn* name : names) add_field(std::string(leaf(*name)), *name, false);
        }
      }
    }
    // Reached by index, since the fields added above may have moved the struct's node.
    if (!embeds.empty()) out_.nodes[struct_index].metadata["embeds"] = embeds;
  }

  void interface_members(const Tn& type, size_t iface_index, const std::string& iface_name) {
    const std::string iface_id = out_.nodes[iface_index].id;
    json methods = json::object();
    json embeds = json::array();
    bool constraint = false;
    for (const Tn& m : kids(type)) {
      const std::string_view t = kind(m);
      if (t == "method_elem") {
        const Tn* name = child(m, "name");
        if (!name) continue;
        const std::string text(leaf(*name));
        Node& n = add("PROPERTY", text, m, iface_name);
        n.metadata["kind"] = "method";
        n.metadata["className"] = iface_name;
        n.metadata["signature"] = signature_of(m);
        // The interface node gets a table from method name to signature text, in the same form
        // that method nodes carry, so that the two can be compared as strings.
        methods[text] = signature_of(m);
        if (is_exported_name(text)) n.exported = true;
        edge(iface_id, n.id, "CONTAINS");
        edge(iface_id, n.id, "HAS_PROPERTY");
      } else if (t == "type_elem") {
        const auto parts = kids(m);
        const NamedType nt = parts.size() == 1 ? named_type(&parts[0]) : NamedType{};
        // A single plain name such as `io.Reader` is taken as an embedded interface. `A | B` has
        // two parts and `~int` yields no named type, so both mark a constraint; a lone generic
        // type such as `Set[int]` does so as well.
        if (parts.size() == 1 && !nt.name.empty() && !nt.pointer && kind(parts[0]) != "generic_type") {
          embeds.push_back(nt.qualifier.empty() ? nt.name : nt.qualifier + "." + nt.name);
        } else {
          constraint = true;  // a union or a ~T term: a constraint, implemented by no method set
        }
      }
    }
    // This reference is taken only after the loop, when no more nodes are added that could move
    // the interface's node.
    json& meta = out_.nodes[iface_index].metadata;
    meta["methods"] = methods;
    if (!embeds.empty()) meta["embeds"] = embeds;
    if (constraint) meta["constraint"] = true;
  }

  void values(const Tn& decl) {
    const bool constant = kind(decl) == "const_declaration";
    std::vector<const Tn*> specs;
    for (const Tn& c : kids(decl)) {
      if (kind(c) == "var_spec" || kind(c) == "const_spec") specs.push_back(&c);
      if (kind(c) == "var_spec_list") {
        for (const Tn& s : kids(c)) {
          if (kind(s) == "var_spec") specs.push_back(&s);
        }
      }
    }
    for (const Tn* spec : specs) {
      const Tn* type = child(*spec, "type");
      const Tn* value = child(*spec, "value");
      const auto names = children(*spec, "name");
      for (size_t i = 0; i < names.size(); ++i) {
        const std::string text(leaf(*names[i]));
        if (text.empty() || text == "_") continue;
        Node& n = add(constant ? "CONSTANT" : "VARIABLE", text, *names[i]);
        n.metadata["kind"] = constant ? "const" : "var";
        NamedType nt = named_type(type);
        // A written type wins over the value. Otherwise names and values are paired only if their
        // counts match: `var a, b = T{}, 1` gives a the type T, while `var a, b = f()` has one
        // value for two names and leaves both unknown.
        if (nt.name.empty() && value && kids(*value).size() == names.size()) nt = value_type(&kids(*value)[i]);
        if (type) n.metadata["type"] = type_text(*type);
        if (!nt.name.empty()) {
          n.metadata["typeName"] = nt.name;
          if (!nt.qualifier.empty()) n.metadata["typeImport"] = nt.qualifier;
        }
        top_level(n, constant ? "constant" : "variable");
      }
    }
    // Calls in package-level initialisers belong to the module.
    for (const Tn* spec : specs) {
      if (const Tn* value = child(*spec, "value")) {
        scopes_.clear();
        scopes_.emplace_back();
        // The empty owner leaves the calls without a parent in their ids and without "owner" in
        // their metadata; the module takes the place of the scope.
        walk_body(*value, "", "", out_.module_id);
        scopes_.clear();
      }
    }
  }

  // ---- bodies ----

  void bind(const std::string& name, NamedType type, json call = json::object()) {
    // With no scope open there is nothing to bind to, so a call outside a body has no effect.
    // Blank names are dropped because they can never be read.
    if (name.empty() || name == "_" || scopes_.empty()) return;
    // A value whose type is a type parameter is bound as unknown, since a package type of the same
    // name would be the wrong receiver. A qualified type such as `pkg.T` cannot be a type
    // parameter and is kept.
    if (type.qualifier.empty() && type_params_.count(type.name)) type = {};
    scopes_.back()[name] = Local{std::move(type), std::move(call)};
  }

  const Local* lookup(const std::string& name) const {
    // Searches from the innermost scope outwards, so a shadowing name wins. Null means that the
    // name is not local: an import, a package-level name, a builtin or something undeclared in
    // this file.
    for (size_t i = scopes_.size(); i-- > 0;) {
      const auto it = scopes_[i].find(name);
      if (it != scopes_[i].end()) return &it->second;
    }
    return nullptr;
  }

  void bind_list(const Tn* list, const Tn* values) {
    if (!list) return;
    // Both sides may be a list or a single node and are brought to vectors first. Null `values`
    // means that the names are bound without a type, which still marks them as local.
    std::vector<const Tn*> targets;
    if (kind(*list) == "expression_list") {
      for (const Tn& n : kids(*list)) targets.push_back(&n);
    } else {
      targets.push_back(list);
    }
    std::vector<const Tn*> vals;
    if (values && kind(*values) == "expression_list") {
      for (const Tn& v : kids(*values)) vals.push_back(&v);
    } else if (values) {
      vals.push_back(values);
    }
    // `v, ok := x.(T)`: the first name holds a T.
    if (vals.size() == 1 && targets.size() == 2 && kind(*vals[0]) == "type_assertion_expression" &&
        kind(*targets[0]) == "identifier") {
      // Two names stand against one value here, so the general rule below, which wants equal
      // counts, would leave `v` unknown.
      bind(std::string(leaf(*targets[0])), value_type(vals[0]));
      if (kind(*targets[1]) == "identifier") bind(std::string(leaf(*targets[1])), {});
      return;
    }
    // `x, err := F()`: the first name holds the call's first result.
    const bool from_call = vals.size() == 1 && kind(*vals[0]) == "call_expression" && value_type(vals[0]).name.empty();
    for (size_t i = 0; i < targets.size(); ++i) {
      if (kind(*targets[i]) != "identifier") continue;
      const std::string name(leaf(*targets[i]));
      if (from_call) {
        // Only the first name gets the call's facts. In `f, err := os.Open(p)`, f remembers the
        // callee "os.Open" and a later `f.Read` can refer to it, while err is known only to be
        // local.
        bind(name, {}, i == 0 ? call_source(*vals[0]) : json::object());
      } else {
        bind(name, vals.size() == targets.size() ? value_type(vals[i]) : NamedType{});
      }
    }
  }

  // The declarations that end at a node: they bind after their values.
  void declare(const Tn& n) {
    const std::string_view t = kind(n);
    if (t == "short_var_declaration") {
      bind_list(child(n, "left"), child(n, "right"));
    } else if (t == "var_spec") {
      const Tn* type = child(n, "type");
      const Tn* value = child(n, "value");
      const auto names = children(n, "name");
      for (size_t i = 0; i < names.size(); ++i) {
        NamedType nt = named_type(type);
        if (nt.name.empty() && value && kids(*value).size() == names.size()) nt = value_type(&kids(*value)[i]);
        bind(std::string(leaf(*names[i])), nt);
      }
    } else if (t == "const_spec") {
      for (const Tn* name : children(n, "name")) bind(std::string(leaf(*name)), {});
    }
  }

  // Bindings that open with the node: range variables, type-switch
  // aliases, receive-statement variables, a func literal's parameters.
  void open(const Tn& n) {
    const std::string_view t = kind(n);
    if (t == "for_statement") {
      for (const Tn& c : kids(n)) {
        // Only `:=` declares names; `for i = range xs` assigns to an existing variable, whose
        // binding must stay as it is. The element type is not derived, so range variables are
        // bound without one.
        if (kind(c) == "range_clause" && has_token(c, ":=")) bind_list(child(c, "left"), nullptr);
        if (kind(c) == "for_clause") {
          if (const Tn* init = child(c, "initializer")) declare(*init);
        }
      }
    } else if (t == "type_switch_statement") {
      if (const Tn* alias = child(n, "alias")) bind_list(alias, nullptr);
    } else if (t == "if_statement" || t == "expression_switch_statement") {
      if (const Tn* init = child(n, "initializer")) declare(*init);
    } else if (t == "communication_case") {
      if (const Tn* comm = child(n, "communication"); comm && kind(*comm) == "receive_statement") {
        bind_list(child(*comm, "left"), nullptr);
      }
    } else if (t == "func_literal") {
      // A literal's parameters are bound but get no PARAMETER nodes. A single unparenthesized
      // result is no parameter list and has no names to bind.
      for (const char* list : {"parameters", "result"}) {
        const Tn* params = child(n, list);
        if (!params || kind(*params) != "parameter_list") continue;
        for (const Tn& p : kids(*params)) {
          const NamedType nt = named_type(child(p, "type"));
          for (const Tn* name : children(p, "name")) bind(std::string(leaf(*name)), nt);
        }
      }
    }
  }

  // Each node is visited twice, first to open it and then, with `exit` set, after all of its
  // children. `parent` and `parent_field` are what value_position needs to judge a selector.
  struct Frame {
    const Tn* node;
    std::string_view parent;
    bool exit;
    std::string_view parent_field = {};
  };

  void walk_body(const Tn& body, const std::string& owner, const std::string& class_name,
                 const std::string& scope_id) {
    std::vector<Frame> stack{{&body, {}, false}};
    while (!stack.empty()) {
      const Frame f = stack.back();
      stack.pop_back();
      const Tn& n = *f.node;
      const std::string_view t = kind(n);
      if (f.exit) {
        // The scope goes first and the declaration second. The kinds that declare something open
        // no scope, so a binding made here lands in the scope around the statement and is visible
        // to the statements after it.
        if (opens_scope(t)) scopes_.pop_back();
        declare(n);
        continue;
      }
      if (opens_scope(t)) {
        scopes_.emplace_back();
        open(n);
      }
      // Pushed before the children, so it comes off the stack after the last of them.
      stack.push_back({&n, f.parent, true});
      if (t == "call_expression") {
        call(n, owner, class_name, scope_id);
      } else if (t == "selector_expression" && value_position(f.parent, f.parent_field)) {
        method_value(n, owner, class_name, scope_id);
      } else if (t == "type_declaration") {
        // The members of a local type are handled by `types`, so its children are skipped here.
        // Types inside package-level initialisers have no owner and are filed under "init",
        // because an owner is what marks a type as local.
        types(n, owner.empty() ? std::string("init") : owner, scope_id);
        continue;
      }
      const auto k = kids(n);
      for (size_t i = k.size(); i-- > 0;) {
        // An initializer is declared when its statement opens, not again on leaving it.
        const std::string_view fname = field_name(k[i]);
        // `open` has already bound the names of such an initializer. Its children are pushed in
        // its stead, so the calls inside are still recorded, but the declaration gets no exit
        // frame and is not bound a second time.
        if ((t == "if_statement" || t == "expression_switch_statement" || t == "for_clause") &&
            fname == "initializer" && (kind(k[i]) == "short_var_declaration" || kind(k[i]) == "var_spec")) {
          const Tn& init = k[i];
          for (size_t j = kids(init).size(); j-- > 0;) stack.push_back({&kids(init)[j], kind(init), false});
          continue;
        }
        stack.push_back({&k[i], t, false, field_name(n)});
      }
    }
  }

  // What a selector `a.b.c.m` says about its receiver: the callee text and the
  // receiver facts in `meta`.
  // `depth` bounds the calls followed through receivers (`a().b().c()`).
  std::string selector_facts(const Tn& sel, json& meta, int depth = 0) {
    const Tn* fieldn = child(sel, "field");
    const std::string member = fieldn ? std::string(leaf(*fieldn)) : std::string();
    std::vector<std::string> fields;
    const Tn* base = child(sel, "operand");
    // Steps inwards from the right, putting each field in front, so the list ends up in source
    // order. For `a.b.c.m` the member is "m", the fields are ["b","c"] and the base is `a`. After
    // 16 fields the base is still a selector and is treated as an unnamed expression.
    while (base && kind(*base) == "selector_expression" && fields.size() < 16) {
      const Tn* f = child(*base, "field");
      fields.insert(fields.begin(), f ? std::string(leaf(*f)) : std::string());
      base = child(*base, "operand");
    }
    if (!base || kind(*base) != "identifier") {
      if (base && kind(*base) == "call_expression") {
        // `F().m()` / `x.F().m()`: the receiver is what the inner call returns.
        json source = depth < 4 ? call_source(*base, depth + 1) : json::object();
        if (!source.empty()) {
          for (auto& [k, v] : source.items()) meta[k] = v;
          if (!fields.empty()) meta["receiverFields"] = fields;
        }
      }
      // For a base without a name the text starts with "<expr>", which callers test for:
      // `New().cfg.Load` reads "<expr>.cfg.Load" with "receiverCall" set to "New".
      std::string name = "<expr>";
      for (const std::string& f : fields) name += "." + f;
      return name + "." + member;
    }
    const std::string first(leaf(*base));
    std::string name = first;
    for (const std::string& f : fields) name += "." + f;
    name += "." + member;
    // What is known of the first name decides the facts. With `s` bound to a *Server, `s.db.Query`
    // gives receiverType "Server" and receiverFields ["db"]; a local that came from a call passes
    // on that call's facts; a local of unknown type is only marked "local".
    if (const Local* local = lookup(first)) {
      if (!local->call.empty()) {
        for (auto& [k, v] : local->call.items()) meta[k] = v;
        if (!fields.empty()) meta["receiverFields"] = fields;
      } else if (!local->type.name.empty()) {
        meta["receiverType"] = local->type.name;
        if (!local->type.qualifier.empty()) meta["receiverImport"] = local->type.qualifier;
        if (!fields.empty()) meta["receiverFields"] = fields;
      } else {
        meta["local"] = true;
      }
    } else {
      // The name is not local, so it may be an imported package or a package-level variable; it is
      // recorded as written and only checked against the imports later.
      meta["qualifier"] = first;
      if (!fields.empty()) meta["receiverFields"] = fields;
    }
    return name;
  }

  // The facts of a call whose result is a receiver: {"receiverCall": callee,
  // "callQualifier", "callReceiverType", ...: the callee's own facts}, or
  // empty when its callee is no name.
  json call_source(const Tn& call_expr, int depth = 0) {
    json out = json::object();
    const Tn* inner = child(call_expr, "function");
    if (!inner) return out;
    if (kind(*inner) == "identifier") {
      const std::string name(leaf(*inner));
      // A function held in a local variable has no callee name to follow, and the results of
      // builtins are not described, so both return an empty object.
      if (lookup(name) || builtins().count(name)) return out;
      out["receiverCall"] = name;
    } else if (kind(*inner) == "selector_expression") {
      json inner_meta = json::object();
      const std::string name = selector_facts(*inner, inner_meta, depth);
      // Only one call is followed back. If the inner receiver is itself a call's result or of
      // unknown type, nothing is reported, so in `a().b().c()` the call of c gets no receiver
      // facts.
      if (inner_meta.contains("local") || inner_meta.contains("receiverCall") || name.starts_with("<expr>")) return out;
      for (auto& [k, v] : inner_meta.items()) {
        // The callee's facts are renamed so that they do not collide with those of the outer
        // selector: "receiverType" becomes "callReceiverType". For `pkg.Open().Read` the outcome
        // is receiverCall "pkg.Open" and callQualifier "pkg".
        out["call" + std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(k[0])))) + k.substr(1)] = v;
      }
      out["receiverCall"] = name;
    }
    return out;
  }

  // Whether the package a file-level name imports is the standard library's
  // (its path's first element has no dot).
  bool standard_import(const std::string& local) const {
    const auto it = imports_.find(local);
    if (it == imports_.end()) return false;
    const std::string_view path = it->second;
    // "net/http" is judged by "net" and counts as standard, "github.com/x/y" by "github.com" and
    // does not. A name that is not in the import table was already answered with false.
    return path.substr(0, path.find('/')).find('.') == std::string_view::npos;
  }

  void call(const Tn& n, const std::string& owner, const std::string& class_name, const std::string& scope_id) {
    const Tn* fn = child(n, "function");
    if (!fn) return;
    json meta = json::object();
    std::string name;
    const std::string_view t = kind(*fn);
    if (t == "identifier") {
      name = std::string(leaf(*fn));
      // Locals are tested first because Go lets them shadow predeclared names: after `len := f`,
      // `len(x)` is a call through a variable and not the builtin.
      if (lookup(name)) {
        meta["local"] = true;
        meta["dynamicReceiver"] = true;
      } else if (builtins().count(name)) {
        meta["builtin"] = true;
      } else if (predeclared_types().count(name)) {
        // Returning adds no node for the conversion, but walk_body still visits its arguments, so
        // the call in `int(f())` is recorded.
        return;  // `int(x)`: a conversion, no call
      }
    } else if (t == "selector_expression") {
      name = selector_facts(*fn, meta);
      meta["method"] = true;
      // Calls into the standard library, and calls whose receiver is a
      // function value or of a type not known here.
      const std::string qualifier = meta.value("qualifier", "");
      // The package behind the receiver, from the most direct source available: the import of its
      // own type, the package of the function that returned it, or the import of that function's
      // receiver type. After `resp, err := http.Get(u)`, the call `resp.Write(w)` has
      // callQualifier "http" and is marked builtin through "net/http".
      const std::string via = meta.value("receiverImport", meta.value("callQualifier", meta.value("callReceiverImport", "")));
      if ((!qualifier.empty() && standard_import(qualifier)) || (!via.empty() && standard_import(via))) {
        meta["builtin"] = true;
      } else if (meta.contains("local") || (name.starts_with("<expr>") && !meta.contains("receiverCall"))) {
        meta["dynamicReceiver"] = true;
      }
    } else {
      // The callee is neither a name nor a selector, as with a function literal called on the spot
      // or `fs[i]()`, so there is no target to name.
      name = "<expr>";
      meta["local"] = true;
      meta["dynamicReceiver"] = true;
    }
    emit_use("CALL", std::move(name), n, std::move(meta), owner, class_name, scope_id);
  }

  void method_value(const Tn& n, const std::string& owner, const std::string& class_name,
                    const std::string& scope_id) {
    json meta = json::object();
    std::string name = selector_facts(n, meta);
    // Without a known receiver the selector is most likely a plain field read or cannot be matched
    // to anything, so it leaves no node. Calls in the same position are kept and marked dynamic
    // instead.
    if (meta.contains("local") || name.starts_with("<expr>")) return;
    const Tn* base = child(n, "operand");
    meta["base"] = base ? flat_text(*base) : std::string();
    emit_use("PROPERTY_ACCESS", std::move(name), n, std::move(meta), owner, class_name, scope_id);
  }

  void emit_use(const char* type, std::string name, const Tn& at, json meta, const std::string& owner,
                const std::string& class_name, const std::string& scope_id) {
    const Span s = span_of(at);
    std::optional<std::string_view> parent;
    if (!owner.empty()) parent = owner;
    // The position hash separates repeated uses: two calls of `f` in one function share type, name
    // and parent and would differ in nothing else.
    Node& c = add(type, std::move(name), at, parent, lang::position_hash(s.line, s.column));
    if (!owner.empty()) meta["owner"] = owner;
    if (!class_name.empty()) meta["className"] = class_name;
    c.metadata = std::move(meta);
    edge(scope_id, c.id, "CONTAINS");
  }

  std::string file_;
  lang::FileIds ids_;
  lang::FileAnalysis out_;
  std::string package_;
  // Maps the name of each package-level type to its node id; filled by `types` and read by
  // link_methods.
  std::unordered_map<std::string, std::string> type_ids_;
  std::unordered_map<std::string, std::string> imports_;  // local package name -> import path
  // Indices into the node list, not pointers, because that list keeps growing until the run ends.
  std::vector<size_t> methods_;
  // The innermost scope is last; empty whenever no body or initialiser is being walked.
  std::vector<std::unordered_map<std::string, Local>> scopes_;
  std::unordered_set<std::string> type_params_;  // of the function being walked
};

}  // namespace

lang::FileAnalysis analyze_tree(const std::string& file, const lang::TreeNode& tree) {
  return Analyzer(file).run(tree);
}

common::Result<lang::FileAnalysis, std::string> analyze_request(std::string_view request) {
  std::string error;
  // A request that cannot be parsed gives no tree and leaves its reason in `error`, which becomes
  // the failure. A tree with another root kind is refused as well, since the analyzer looks for
  // declarations directly below the root.
  const auto tree = lang::CompactTree::parse_request(std::string(request), &error);
  if (!tree) return common::fail(std::move(error));
  if (kind(tree->root()) != "source_file") {
    return common::fail(std::string("invalid request: \"ast\" is not a Go source_file"));
  }
  return analyze_tree(tree->file(), tree->root());
}

}  // namespace tessary::go
