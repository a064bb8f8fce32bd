/*
 * Turns the JSON syntax tree of one Python file into graph nodes, containment edges and an export
 * list. One recursive walk over the module keeps a stack of scopes, whose innermost named entry
 * decides what a new node belongs to and how its qualified name reads. The names a module, class
 * or function body binds are collected before that body is walked, because Python makes a name
 * local to the whole body, even above its first assignment. Calls are not linked to their targets
 * here: they carry hints such as where the receiver is bound and which class it was annotated with
 * or constructed from. Those types are gathered during the same walk, so the order in which
 * statements are visited matters.
 */
#include "languages/python/python_analyzer.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "languages/common/json_tree.h"
#include "languages/common/request_json.h"
#include "languages/common/semantic_id.h"

namespace tessary::python {
namespace {

using lang::Edge;
using lang::field;
using lang::Node;
using lang::text_of;
using lang::type_of;
using nlohmann::json;

struct Position {
  int64_t line = 0, column = 0, end_line = 0, end_column = 0;
};

// A missing span, or a line or column that is not an integer, reads as 0 and raises no error, so a
// node with an incomplete span still gets a position.
Position position_of(const json& node) {
  const json& span = field(node, "span");
  auto num = [](const json& v) { return v.is_number_integer() ? v.get<int64_t>() : int64_t{0}; };
  return {num(field(field(span, "start"), "line")), num(field(field(span, "start"), "col")),
          num(field(field(span, "end"), "line")), num(field(field(span, "end"), "col"))};
}

bool is_function_def(std::string_view t) { return t == "FunctionDef" || t == "AsyncFunctionDef"; }
bool is_comprehension(std::string_view t) {
  return t == "ListComp" || t == "SetComp" || t == "DictComp" || t == "GeneratorExp";
}

// Dotted text of a name chain (`a`, `a.b.c`); empty for anything else.
std::string chain_text(const json& e) {
  // The chain is built from the innermost name outwards: for `a.b.c` the recursion yields "a",
  // then "a.b", then "a.b.c". An empty base is passed up at once, so `f().b.c` gives an empty
  // result and not a partial ".b.c".
  const std::string_view t = type_of(e);
  if (t == "Name") return text_of(field(e, "id"));
  if (t == "Attribute") {
    std::string base = chain_text(field(e, "value"));
    if (base.empty()) return {};
    return base + "." + text_of(field(e, "attr"));
  }
  return {};
}

// The callee text of a call: the name chain, "super().m" for a method of
// the base class, "<expr>.m" for a method of another value, "<expr>".
std::string callee_text(const json& func, bool* super_call) {
  *super_call = false;
  // `a.b()` gives "a.b", `super(A, self).run()` gives "super().run" whatever arguments super
  // takes, `f(x).g()` gives "<expr>.g" and `fs[0]()` gives "<expr>". In `f().a.b()` the middle
  // attribute is dropped, which leaves "<expr>.b".
  std::string chain = chain_text(func);
  if (!chain.empty()) return chain;
  if (type_of(func) == "Attribute") {
    const json& base = field(func, "value");
    if (type_of(base) == "Call" && chain_text(field(base, "func")) == "super") {
      *super_call = true;
      return "super()." + text_of(field(func, "attr"));
    }
    return "<expr>." + text_of(field(func, "attr"));
  }
  return "<expr>";
}

// The class an annotation names (`T`, `m.T`, `"T"`, `Optional[T]`), or empty.
std::string annotated_type(const json& annotation) {
  const std::string_view t = type_of(annotation);
  if (t == "Name" || t == "Attribute") return chain_text(annotation);
  // A quoted annotation is accepted when it is a plain dotted name: "m.T" is returned as it
  // stands, while "list[T]" stops at the bracket and gives an empty result. The cast to unsigned
  // char is needed because isalnum is undefined for negative char values, which bytes outside
  // ASCII can be.
  if (t == "Constant") {
    const std::string s = text_of(field(annotation, "value"));
    for (char c : s) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return {};
    }
    return s;
  }
  // Matches `Optional[T]` as well as `typing.Optional[T]`, and recurses so that `Optional["T"]`
  // also yields "T". Other subscripts such as `list[T]` name the container and not the class of
  // the value, so they give an empty result.
  if (t == "Subscript" && chain_text(field(annotation, "value")).ends_with("Optional")) {
    return annotated_type(field(annotation, "slice"));
  }
  return {};
}

// Names a target binds: `x`, `(a, *b)`, `[c, d]`.
void target_names(const json& target, std::vector<std::string>& out) {
  // Attribute and subscript targets bind no name and add nothing: `self.x, y = ...` yields just
  // "y".
  const std::string_view t = type_of(target);
  if (t == "Name") {
    out.push_back(text_of(field(target, "id")));
  } else if (t == "Tuple" || t == "List") {
    for (const json& e : field(target, "elts")) target_names(e, out);
  } else if (t == "Starred") {
    target_names(field(target, "value"), out);
  }
}

// The first name an import alias binds: `import a.b` binds `a`.
std::string import_local(const json& alias) {
  const std::string as = text_of(field(alias, "asname"));
  if (!as.empty()) return as;
  const std::string name = text_of(field(alias, "name"));
  // Without a dot, find returns npos and substr keeps the whole name, so `import a` binds "a" just
  // as `import a.b` does.
  return name.substr(0, name.find('.'));
}

// Every name bound in one function or class body, without looking into the
// bodies of nested functions, classes, lambdas and comprehensions (which
// have scopes of their own) but with the names of the nested definitions.
void collect_bound(const json& node, std::unordered_set<std::string>& bound,
                   std::unordered_set<std::string>& declared_elsewhere) {
  if (node.is_array()) {
    for (const json& child : node) collect_bound(child, bound, declared_elsewhere);
    return;
  }
  if (!node.is_object()) return;
  const std::string_view t = type_of(node);
  // A nested definition binds its own name here while its body is left for its own scope. Its
  // decorators run in this body, so names they bind, as with `:=`, count here.
  if (is_function_def(t) || t == "ClassDef") {
    bound.insert(text_of(field(node, "name")));
    collect_bound(field(node, "decorator_list"), bound, declared_elsewhere);
    return;
  }
  if (t == "Lambda" || is_comprehension(t)) return;
  if (t == "Name") {
    const std::string ctx = text_of(field(node, "ctx"));
    if (ctx == "Store" || ctx == "Del") bound.insert(text_of(field(node, "id")));
    return;
  }
  if (t == "Global" || t == "Nonlocal") {
    // Kept apart from the bound names, because an assignment to a global or nonlocal name does not
    // make it local. The caller has to bring the two sets together.
    for (const json& n : field(node, "names")) declared_elsewhere.insert(text_of(n));
    return;
  }
  if (t == "Import" || t == "ImportFrom") {
    for (const json& alias : field(node, "names")) {
      // `import a.b` binds "a", `from m import a` binds "a" and `from m import a as b` binds "b".
      // What a star import binds cannot be told from this file, so it adds nothing.
      const std::string local = t == "Import" ? import_local(alias)
                                              : (text_of(field(alias, "asname")).empty()
                                                     ? text_of(field(alias, "name"))
                                                     : text_of(field(alias, "asname")));
      if (local != "*") bound.insert(local);
    }
    return;
  }
  // These nodes hold the name they bind as plain text and not as a Name node, so the generic
  // descent would miss it. There is no return here, because handler bodies and nested patterns
  // below may bind more names.
  if (t == "ExceptHandler" || t == "MatchAs" || t == "MatchStar") {
    const std::string name = text_of(field(node, "name"));
    if (!name.empty()) bound.insert(name);
  }
  if (t == "MatchMapping") {
    const std::string rest = text_of(field(node, "rest"));
    if (!rest.empty()) bound.insert(rest);
  }
  for (const auto& [key, value] : node.items()) {
    if (key != "span" && (value.is_object() || value.is_array())) collect_bound(value, bound, declared_elsewhere);
  }
}

struct Scope {
  // Lambdas and comprehensions are kFunction as well, with `anonymous` set, so that name lookup
  // treats them like functions.
  enum Kind { kModule, kClass, kFunction } kind = kModule;
  std::string qualname;     // "" for the module
  std::string contain_id;   // CONTAINS source of what sits directly inside
  // Stays empty for a function nested inside a method, whose calls therefore get no className and
  // whose attribute assignments are not recorded for the class.
  std::string class_qualname;  // functions: the class a method belongs to
  std::string self_name;    // methods: the name of `self` / `cls`
  bool anonymous = false;   // lambdas and comprehensions: no node of their own
  // Filled before the body is visited, so that a use above the first assignment is still seen as
  // local. For functions it also holds the parameters.
  std::unordered_set<std::string> bound;
  std::unordered_set<std::string> outer;  // global / nonlocal names
  // Reflects the assignments visited so far, unlike `bound`, which covers the whole body from the
  // start.
  std::unordered_map<std::string, std::string> types;  // local name -> class text
  std::unordered_set<std::string> declared;  // module/class names already given a node
};

// Holds the state of one walk over one file. `run` moves the result out at the end, so an instance
// serves for a single run.
class Analyzer {
 public:
  explicit Analyzer(const std::string& file) : ids_(file) {
    out_.file = file;
    out_.module_id = ids_.claim(lang::module_id(file));
  }

  lang::FileAnalysis run(const json& module) {
    Node m;
    m.id = out_.module_id;
    m.type = "MODULE";
    m.name = out_.file;
    m.file = out_.file;
    m.exported = true;
    const Position p = position_of(module);
    m.line = 1;
    m.end_line = p.end_line;
    m.end_column = p.end_column;
    out_.nodes.push_back(std::move(m));

    Scope scope;
    scope.contain_id = out_.module_id;
    const json& body = field(module, "body");
    std::unordered_set<std::string> ignored;
    // Both this and read_all must come before the visit: global statements inside functions ask
    // what the module binds, and exports are decided by `__all__` as soon as a declaration is met,
    // even if `__all__` stands at the end of the file.
    collect_bound(body, scope.bound, ignored);
    read_all(body);
    scopes_.push_back(std::move(scope));
    visit(body);
    scopes_.pop_back();
    finish_exports();
    return std::move(out_);
  }

 private:
  Scope& scope() { return scopes_.back(); }

  // Names the nearest scope that has a node, passing over lambdas and comprehensions; the module
  // gives no parent. The view points into a Scope on the stack, so it must be used before another
  // scope is pushed or this one is popped.
  std::optional<std::string_view> parent_name() {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (!it->anonymous) {
        if (it->qualname.empty()) return std::nullopt;
        return std::string_view(it->qualname);
      }
    }
    return std::nullopt;
  }

  // The innermost named scope: where ids name their parent and members are contained.
  Scope& named_scope() {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (!it->anonymous) return *it;
    }
    return scopes_.front();
  }

  // The returned reference is meant for filling in metadata right away: the next add_node appends
  // to the same list and may move the nodes. Code that needs a node after visiting children has to
  // keep its index or its id.
  Node& add_node(std::string id, const char* type, std::string name, const json& at) {
    Node n;
    n.id = std::move(id);
    n.type = type;
    n.name = std::move(name);
    n.file = out_.file;
    const Position p = position_of(at);
    n.line = p.line;
    n.column = p.column;
    n.end_line = p.end_line;
    n.end_column = p.end_column;
    out_.nodes.push_back(std::move(n));
    return out_.nodes.back();
  }

  void add_edge(const std::string& src, const std::string& dst, const char* type) {
    out_.edges.push_back(Edge{src, dst, type, json::object()});
  }

  // __all__ = [...] / (...) of string constants at module level.
  void read_all(const json& body) {
    for (const json& stmt : body) {
      if (type_of(stmt) != "Assign") continue;
      const json& targets = field(stmt, "targets");
      if (targets.size() != 1 || chain_text(targets[0]) != "__all__") continue;
      const json& value = field(stmt, "value");
      if (type_of(value) != "List" && type_of(value) != "Tuple") continue;
      // Starts a fresh set, so a later `__all__` assignment replaces an earlier one. An empty list
      // still leaves a set behind, which makes no name public, whereas having no `__all__` leaves
      // the underscore rule in force.
      all_.emplace();
      for (const json& e : field(value, "elts")) {
        if (type_of(e) == "Constant") all_->insert(text_of(field(e, "value")));
      }
    }
  }

  bool is_public(const std::string& name) const {
    // `__all__` overrides the underscore rule both ways: a listed `_x` is public and an unlisted
    // `x` is not.
    if (all_) return all_->count(name) > 0;
    return !name.empty() && name[0] != '_';
  }

  // A module-level declaration goes into the export list.
  void maybe_export(Node& node, const char* kind) {
    // A stack of one entry means the walk stands directly in the module. A declaration must
    // therefore be exported before its own scope is pushed, or it would look nested.
    if (scopes_.size() != 1 || !is_public(node.name)) return;
    node.exported = true;
    exports_.push_back({node.name, node.id, kind, std::nullopt});
  }

  void finish_exports() { out_.exports = std::move(exports_); }

  // ---- the walk ----

  void visit(const json& node) {
    if (node.is_array()) {
      for (const json& child : node) visit(child);
      return;
    }
    if (!node.is_object()) return;
    const std::string_view t = type_of(node);
    if (is_function_def(t)) return function_def(node, t == "AsyncFunctionDef");
    if (t == "ClassDef") return class_def(node);
    if (t == "Import" || t == "ImportFrom") return import(node, t == "ImportFrom");
    if (t == "Assign") return assign(node);
    if (t == "AnnAssign") return ann_assign(node);
    if (t == "AugAssign") {
      // `x += 1` at module or class level goes through the same one-node-per-name check as an
      // assignment, so it adds a node just when the name has none yet.
      declare_names(field(node, "target"), node);
      visit(field(node, "target"));
      return visit(field(node, "value"));
    }
    if (t == "TypeAlias") return type_alias(node);
    if (t == "Global") return global(node);
    if (t == "Call") return call(node);
    if (t == "Lambda") return lambda(node, std::nullopt);
    if (is_comprehension(t)) return comprehension(node);
    // Statements without a handler above, such as `if` and `for`, are simply descended into.
    // nlohmann::json iterates the members of an object in key order and not in source order, so
    // where the order matters, as in an assignment, a handler of its own must visit the parts.
    for (const auto& [key, value] : node.items()) {
      if (key != "span" && (value.is_object() || value.is_array())) visit(value);
    }
  }

  void type_params(const json& params, const std::string& owner_id, const std::string& owner_name) {
    if (!params.is_array()) return;
    for (const json& p : params) {
      const std::string name = text_of(field(p, "name"));
      if (name.empty()) continue;
      Node& n = add_node(ids_.make("TYPE_PARAMETER", name, owner_name), "TYPE_PARAMETER", name, p);
      n.metadata["kind"] = std::string(type_of(p));
      add_edge(owner_id, n.id, "CONTAINS");
    }
  }

  std::vector<std::string> decorator_texts(const json& def) {
    std::vector<std::string> out;
    for (const json& d : field(def, "decorator_list")) {
      // A decorator with arguments is named by what is called: `@app.route("/x")` gives
      // "app.route". One that is not a name chain is kept as "<expr>", so the list still has one
      // entry per decorator.
      const json& e = type_of(d) == "Call" ? field(d, "func") : d;
      std::string text = chain_text(e);
      out.push_back(text.empty() ? "<expr>" : text);
    }
    return out;
  }

  // Inside class `A`, `run` becomes "A.run", and a function `inner` within that method becomes
  // "A.run.inner". At module level the name stays as it is.
  std::string qualify(const std::string& name) {
    const auto parent = parent_name();
    return parent ? std::string(*parent) + "." + name : name;
  }

  void function_def(const json& def, bool is_async) {
    const std::string name = text_of(field(def, "name"));
    // Decorators, defaults and annotations are evaluated where the def stands.
    visit(field(def, "decorator_list"));
    const json& args = field(def, "args");
    // Each entry of these lists wraps the parameter under "arg" next to its "default", while
    // "vararg" and "kwarg" are the parameter itself, which is why the two loops reach the
    // annotation differently.
    for (const char* key : {"posonlyargs", "args", "kwonlyargs"}) {
      for (const json& a : field(args, key)) {
        visit(field(a, "default"));
        visit(field(field(a, "arg"), "annotation"));
      }
    }
    for (const char* key : {"vararg", "kwarg"}) visit(field(field(args, key), "annotation"));
    visit(field(def, "returns"));

    // Taken after the visits above, since a lambda in a default value pushes a scope and can move
    // the stack's storage, which would leave this reference and the parent view dangling.
    Scope& outer = named_scope();
    // A function is a method when the class body is its direct surroundings. A function inside a
    // method has that method as its named scope and becomes a plain FUNCTION.
    const bool is_method = outer.kind == Scope::kClass && !scope().anonymous;
    const std::vector<std::string> decorators = decorator_texts(def);
    bool is_static = false, is_classmethod = false;
    std::string kind = is_method ? "method" : "function";
    // Static and class methods are recognised by the bare decorator name. For the kind, the last
    // matching decorator decides: `@functools.cached_property` gives "get" and `@x.setter` gives
    // "set". `__init__` is checked after the loop and so overrides them.
    for (const std::string& d : decorators) {
      if (d == "staticmethod") is_static = true;
      if (d == "classmethod") is_classmethod = true;
      if (is_method && (d == "property" || d.ends_with("cached_property"))) kind = "get";
      if (is_method && d.ends_with(".setter")) kind = "set";
      if (is_method && d.ends_with(".deleter")) kind = "delete";
    }
    if (is_method && name == "__init__") kind = "constructor";

    const std::string qualname = qualify(name);
    const auto parent = parent_name();
    const char* type = is_method ? "METHOD" : "FUNCTION";
    const std::string id = ids_.make(type, name, parent);
    {
      Node& n = add_node(id, type, name, def);
      n.metadata["kind"] = kind;
      n.metadata["qualname"] = qualname;
      if (parent) n.metadata["owner"] = std::string(*parent);
      if (is_async) n.metadata["async"] = true;
      if (!decorators.empty()) n.metadata["decorators"] = decorators;
      if (is_method) {
        n.metadata["className"] = outer.qualname;
        if (is_static) n.metadata["static"] = true;
        if (is_classmethod) n.metadata["classmethod"] = true;
      }
      maybe_export(n, "function");
    }
    outer.declared.insert(name);
    // A method gets two edges from its class, CONTAINS like any other member and HAS_METHOD in
    // addition. The class on top of class_ids_ is the one whose body is being visited.
    add_edge(outer.contain_id, id, "CONTAINS");
    if (is_method) add_edge(class_ids_.back(), id, "HAS_METHOD");

    // What the function holds hangs from this separate SCOPE node and not from the function node:
    // its parameters, type parameters, calls and nested definitions use scope_id as their
    // container.
    const std::string scope_id = ids_.claim(id + ":scope");
    {
      Node& s = add_node(scope_id, "SCOPE", is_method ? "method" : "function", def);
      s.metadata["kind"] = is_method ? "method" : "function";
    }
    add_edge(id, scope_id, "HAS_SCOPE");
    type_params(field(def, "type_params"), scope_id, qualname);

    Scope inner;
    inner.kind = Scope::kFunction;
    inner.qualname = qualname;
    inner.contain_id = scope_id;
    if (is_method) inner.class_qualname = outer.qualname;
    // Parameters are entered first, then the names bound by the body. The global and nonlocal
    // names are removed last, since collect_bound records `x` in both sets for `global x; x = 1`,
    // and left in `bound` it would pass for a local.
    parameters(args, id, scope_id, qualname, inner, is_method && !is_static);
    collect_bound(field(def, "body"), inner.bound, inner.outer);
    for (const std::string& n : inner.outer) inner.bound.erase(n);
    scopes_.push_back(std::move(inner));
    visit(field(def, "body"));
    scopes_.pop_back();
  }

  void parameters(const json& args, const std::string& function_id, const std::string& scope_id,
                  const std::string& qualname, Scope& inner, bool first_is_self) {
    int64_t index = 0;
    auto one = [&](const json& arg, const char* kind) {
      const std::string name = text_of(field(arg, "arg"));
      if (name.empty()) return;
      // The first parameter counts as the receiver whatever it is called, so `def run(this)` works
      // like `def run(self)`. A static method passes false and has no receiver name.
      if (index == 0 && first_is_self) inner.self_name = name;
      inner.bound.insert(name);
      const std::string type = annotated_type(field(arg, "annotation"));
      if (!type.empty()) inner.types[name] = type;
      Node& n = add_node(ids_.make("PARAMETER", name, qualname), "PARAMETER", name, arg);
      // One counter runs through all the groups in the order of the calls below: in `def m(self,
      // a, *b, c, **d)` the indexes are self 0, a 1, b 2, c 3 and d 4. Regrouping those calls
      // would renumber the parameters.
      n.metadata["index"] = index++;
      if (*kind) n.metadata["kind"] = kind;
      if (!type.empty()) n.metadata["annotation"] = type;
      add_edge(scope_id, n.id, "CONTAINS");
    };
    (void)function_id;
    for (const json& a : field(args, "posonlyargs")) one(field(a, "arg"), "");
    for (const json& a : field(args, "args")) one(field(a, "arg"), "");
    if (field(args, "vararg").is_object()) one(field(args, "vararg"), "vararg");
    for (const json& a : field(args, "kwonlyargs")) one(field(a, "arg"), "keyword");
    if (field(args, "kwarg").is_object()) one(field(args, "kwarg"), "kwarg");
  }

  void class_def(const json& def) {
    const std::string name = text_of(field(def, "name"));
    // Decorators, bases and keywords are evaluated outside the class body, so calls in them belong
    // to the enclosing scope and are visited before the class scope exists.
    visit(field(def, "decorator_list"));
    visit(field(def, "bases"));
    visit(field(def, "keywords"));
    Scope& outer = named_scope();
    const std::string qualname = qualify(name);
    const auto parent = parent_name();
    const std::string id = ids_.make("CLASS", name, parent);
    // The index is kept because the class node is written to again after its body, when many more
    // nodes may have been added and a reference would no longer be valid.
    const size_t class_node = out_.nodes.size();
    {
      Node& n = add_node(id, "CLASS", name, def);
      n.metadata["qualname"] = qualname;
      if (parent) n.metadata["owner"] = std::string(*parent);
      json bases = json::array();
      for (const json& b : field(def, "bases")) {
        const std::string text = chain_text(b);
        if (!text.empty()) bases.push_back(text);
      }
      if (!bases.empty()) {
        n.metadata["bases"] = bases;
        // The first base that is a name chain is taken, so a base such as `make_base()` is left
        // out and the next named one moves up.
        n.metadata["superClass"] = bases[0];
      }
      for (const json& k : field(def, "keywords")) {
        if (text_of(field(k, "arg")) == "metaclass") n.metadata["metaclass"] = chain_text(field(k, "value"));
      }
      const std::vector<std::string> decorators = decorator_texts(def);
      if (!decorators.empty()) n.metadata["decorators"] = decorators;
      maybe_export(n, "class");
    }
    outer.declared.insert(name);
    add_edge(outer.contain_id, id, "CONTAINS");
    type_params(field(def, "type_params"), id, qualname);

    Scope inner;
    inner.kind = Scope::kClass;
    inner.qualname = qualname;
    inner.contain_id = id;
    collect_bound(field(def, "body"), inner.bound, inner.outer);
    class_ids_.push_back(id);
    scopes_.push_back(std::move(inner));
    visit(field(def, "body"));
    scopes_.pop_back();
    class_ids_.pop_back();
    // What the methods assigned to `self.<attr>`: calls on such an
    // attribute go to that class.
    const auto types = attribute_types_.find(qualname);
    // This can be done only once the whole body has been visited, as any method may add or
    // contradict a type. Entries emptied by a conflict are left out, and erasing the record lets a
    // later class of the same qualified name start afresh.
    if (types != attribute_types_.end()) {
      json known = json::object();
      for (const auto& [attr, type] : types->second) {
        if (!type.empty()) known[attr] = type;
      }
      if (!known.empty()) out_.nodes[class_node].metadata["attributeTypes"] = std::move(known);
      attribute_types_.erase(types);
    }
  }

  // `self.<attr> = C(...)` or `self.<attr>: C = ...` in a method of a class.
  void remember_attribute_type(const json& target, const std::string& type) {
    if (type_of(target) != "Attribute") return;
    Scope& here = named_scope();
    // Just assignments made directly in a method with a receiver count, also from within its
    // comprehensions, since the named scope is then still the method.
    if (here.kind != Scope::kFunction || here.class_qualname.empty() || here.self_name.empty()) return;
    // Requires the attribute to sit directly on the receiver: for `self.a.b = C()` the text before
    // the last dot is "self.a", so nothing is recorded.
    if (chain_text(field(target, "value")) != here.self_name) return;
    const std::string attr = text_of(field(target, "attr"));
    auto& known = attribute_types_[here.class_qualname];
    // The first assignment sets the type and a different one clears it for good, as the empty text
    // differs from every later class. A value with no recognisable class arrives as empty text
    // too, so `self.db = None` followed by `self.db = Db()` ends as unknown.
    const auto [it, fresh] = known.emplace(attr, type);
    if (!fresh && it->second != type) it->second.clear();  // assigned objects of two classes: unknown
  }

  void import(const json& stmt, bool from) {
    Scope& owner = named_scope();
    const auto parent = parent_name();
    const Position p = position_of(stmt);
    const int64_t level = field(stmt, "level").is_number_integer() ? field(stmt, "level").get<int64_t>() : 0;
    auto add_import = [&](const std::string& spec, const json& at, const char* kind) {
      const Position q = position_of(at);
      const std::string id = ids_.make("IMPORT", spec, std::nullopt, lang::position_hash(q.line, q.column));
      // No parent is passed; the position goes in instead, because the same module may be imported
      // at several places in a file.
      Node& n = add_node(id, "IMPORT", spec, at);
      n.metadata["kind"] = kind;
      // Strips the leading dots of a relative import: "..pkg.mod" becomes "pkg.mod", and a spec of
      // dots alone becomes empty, since find_first_not_of then returns npos and the substring
      // starts at the end.
      n.metadata["module"] = spec.substr(spec.find_first_not_of('.') == std::string::npos
                                             ? spec.size()
                                             : spec.find_first_not_of('.'));
      n.metadata["level"] = from ? level : 0;
      if (parent) n.metadata["owner"] = std::string(*parent);
      add_edge(owner.contain_id, id, "CONTAINS");
      return id;
    };
    auto add_binding = [&](const std::string& import_id, const std::string& local, const std::string& imported,
                           const std::string& source, const json& at) {
      const Position q = position_of(at);
      const std::string id = ids_.make("IMPORT_BINDING", local, std::nullopt, lang::position_hash(q.line, q.column));
      Node& n = add_node(id, "IMPORT_BINDING", local, at);
      n.metadata["importedName"] = imported;
      n.metadata["source"] = source;
      n.metadata["level"] = from ? level : 0;
      if (parent) n.metadata["owner"] = std::string(*parent);
      add_edge(import_id, id, "CONTAINS");
    };
    if (!from) {
      // Each alias of a plain `import a, b` is a module of its own and gets its own IMPORT node,
      // whereas a `from` import below has one IMPORT node shared by all its bindings.
      for (const json& alias : field(stmt, "names")) {
        const std::string name = text_of(field(alias, "name"));
        const std::string import_id = add_import(name, alias, "import");
        const std::string as = text_of(field(alias, "asname"));
        // `import a.b` binds the package `a`; `import a.b as c` binds `a.b` itself.
        add_binding(import_id, import_local(alias), "*", as.empty() ? name.substr(0, name.find('.')) : name, alias);
      }
      return;
    }
    // Puts the dots back in front of the module: `from ..a import b` has level 2 and module "a",
    // which gives "..a".
    const std::string spec = std::string(static_cast<size_t>(level), '.') + text_of(field(stmt, "module"));
    (void)p;
    const std::string import_id = add_import(spec, stmt, "from");
    for (const json& alias : field(stmt, "names")) {
      const std::string name = text_of(field(alias, "name"));
      const std::string as = text_of(field(alias, "asname"));
      add_binding(import_id, as.empty() ? name : as, name, spec, alias);
    }
  }

  // A module- or class-level name bound by an assignment gets one node.
  void declare_names(const json& target, const json& stmt) {
    Scope& s = scope();
    // Local variables of functions, lambdas and comprehensions get no node; they are known just
    // through the scope's `bound` and `types`.
    if (s.anonymous || s.kind == Scope::kFunction) return;
    std::vector<std::string> names;
    target_names(target, names);
    for (const std::string& name : names) declare_variable(name, target, stmt);
  }

  void declare_variable(const std::string& name, const json& at, const json& stmt) {
    Scope& s = named_scope();
    Scope* where = &s;
    // From inside a function the name belongs to the module, so the module scope supplies the
    // container, the parent and the set of declared names.
    if (s.kind == Scope::kFunction) where = &scopes_.front();  // `global`
    // Functions, classes and type aliases enter their names in the same set, so `f = wrap(f)`
    // after `def f` adds no VARIABLE beside the FUNCTION.
    if (!where->declared.insert(name).second) return;
    const bool in_class = where->kind == Scope::kClass;
    const char* type = in_class ? "PROPERTY_ASSIGNMENT" : "VARIABLE";
    const std::optional<std::string_view> parent =
        where->qualname.empty() ? std::nullopt : std::optional<std::string_view>(where->qualname);
    Node& n = add_node(ids_.make(type, name, parent), type, name, at);
    n.metadata["kind"] = in_class ? "class" : "module";
    if (in_class) n.metadata["className"] = where->qualname;
    (void)stmt;
    if (where == &scopes_.front()) {
      // maybe_export refuses whenever an inner scope is open, so a variable declared by a `global`
      // statement has to be exported directly, under the same public-name rule.
      if (scopes_.size() == 1) {
        maybe_export(n, "variable");
      } else if (is_public(name)) {
        n.exported = true;
        exports_.push_back({n.name, n.id, "variable", std::nullopt});
      }
    }
    add_edge(where->contain_id, n.id, "CONTAINS");
  }

  void assign(const json& stmt) {
    const json& value = field(stmt, "value");
    const json& targets = field(stmt, "targets");
    // `f = lambda ...` names the lambda.
    if (type_of(value) == "Lambda" && targets.size() == 1 && type_of(targets[0]) == "Name") {
      // The value is visited before the targets take their new type, so in `x = x.clone()` the
      // call on `x` still sees the type `x` had before.
      lambda(value, text_of(field(targets[0], "id")));
    } else {
      visit(value);
    }
    for (const json& t : targets) {
      // lambda() has already created a FUNCTION node for this name, and a VARIABLE node would
      // duplicate it.
      if (!(type_of(value) == "Lambda" && targets.size() == 1 && type_of(t) == "Name")) declare_names(t, stmt);
      visit(t);
      remember_type(t, value);
    }
  }

  void ann_assign(const json& stmt) {
    const json& target = field(stmt, "target");
    visit(field(stmt, "annotation"));
    visit(field(stmt, "value"));
    // The declaration does not depend on a value, so a bare `x: int` in a class body also yields a
    // property node.
    declare_names(target, stmt);
    visit(target);
    if (type_of(target) == "Name" && scope().kind == Scope::kFunction) {
      const std::string type = annotated_type(field(stmt, "annotation"));
      if (!type.empty()) scope().types[text_of(field(target, "id"))] = type;
    }
    if (type_of(target) == "Attribute") {
      const std::string type = annotated_type(field(stmt, "annotation"));
      // A readable annotation wins over the constructed class: `self.db: Base = Db()` records
      // "Base". If the annotation names no single class, the constructor call is used.
      remember_attribute_type(target, type.empty() ? constructed_class(field(stmt, "value")) : type);
    }
  }

  // The class a constructor call names (`C(...)`, `m.C(...)`), or empty.
  static std::string constructed_class(const json& value) {
    if (type_of(value) != "Call") return {};
    const std::string callee = chain_text(field(value, "func"));
    // Tells a class from a function by the capital first letter of the last part: "m.Client" gives
    // "Client" and counts, "m.connect" gives "connect" and does not. Without a dot, rfind returns
    // npos, and adding 1 wraps to 0, which keeps the whole text.
    const std::string last = callee.substr(callee.rfind('.') + 1);
    return !last.empty() && std::isupper(static_cast<unsigned char>(last[0])) ? callee : std::string();
  }

  // `x = C(...)` in a function: calls on `x` go to the class `C`.
  void remember_type(const json& target, const json& value) {
    if (type_of(target) == "Attribute") {
      remember_attribute_type(target, constructed_class(value));
      return;
    }
    // Types are kept for function scopes alone, which is also as far as known_type looks.
    if (scope().kind != Scope::kFunction || type_of(target) != "Name" || type_of(value) != "Call") return;
    const std::string callee = chain_text(field(value, "func"));
    const std::string name = text_of(field(target, "id"));
    // The name now holds the result of a call that names no class, so a type from an earlier
    // assignment would mislead later calls and is dropped. The lower-case case below does the
    // same.
    if (callee.empty()) {
      scope().types.erase(name);
      return;
    }
    const std::string last = callee.substr(callee.rfind('.') + 1);
    if (!last.empty() && std::isupper(static_cast<unsigned char>(last[0]))) {
      scope().types[name] = callee;
    } else {
      scope().types.erase(name);
    }
  }

  void type_alias(const json& stmt) {
    const std::string name = chain_text(field(stmt, "name"));
    Scope& s = named_scope();
    const auto parent = parent_name();
    const std::string id = ids_.make("TYPE_ALIAS", name, parent);
    Node& n = add_node(id, "TYPE_ALIAS", name, stmt);
    if (parent) n.metadata["owner"] = std::string(*parent);
    maybe_export(n, "type");
    s.declared.insert(name);
    add_edge(s.contain_id, id, "CONTAINS");
    type_params(field(stmt, "type_params"), id, qualify(name));
    visit(field(stmt, "value"));
  }

  void global(const json& stmt) {
    for (const json& n : field(stmt, "names")) {
      const std::string name = text_of(n);
      // A function that assigns a global declares a module-level variable.
      if (scopes_.size() > 1 && !scopes_.front().bound.count(name)) declare_variable(name, stmt, stmt);
    }
  }

  void lambda(const json& node, std::optional<std::string> bound_name) {
    const json& args = field(node, "args");
    for (const char* key : {"posonlyargs", "args", "kwonlyargs"}) {
      // Defaults are evaluated where the lambda stands, so they are visited before its parameters
      // come into scope.
      for (const json& a : field(args, key)) visit(field(a, "default"));
    }
    Scope inner;
    inner.kind = Scope::kFunction;
    if (bound_name) {
      Scope& outer = named_scope();
      const std::string qualname = qualify(*bound_name);
      const auto parent = parent_name();
      const std::string id = ids_.make("FUNCTION", *bound_name, parent);
      Node& n = add_node(id, "FUNCTION", *bound_name, node);
      n.metadata["kind"] = "lambda";
      n.metadata["qualname"] = qualname;
      if (parent) n.metadata["owner"] = std::string(*parent);
      maybe_export(n, "function");
      outer.declared.insert(*bound_name);
      add_edge(outer.contain_id, id, "CONTAINS");
      const std::string scope_id = ids_.claim(id + ":scope");
      add_node(scope_id, "SCOPE", "function", node).metadata["kind"] = "function";
      add_edge(id, scope_id, "HAS_SCOPE");
      inner.qualname = qualname;
      inner.contain_id = scope_id;
      parameters(args, id, scope_id, qualname, inner, false);
    } else {
      Scope& outer = named_scope();
      // An unnamed lambda has no node, so what is inside it is contained by the enclosing named
      // scope, but its parameters still hide outer names. In `def f(): g(lambda x: x.run())` the
      // call `x.run` has owner "f" and boundIn "f.<lambda>".
      inner.anonymous = true;
      inner.qualname = outer.qualname + (outer.qualname.empty() ? "" : ".") + "<lambda>";
      inner.contain_id = outer.contain_id;
      for (const char* key : {"posonlyargs", "args", "kwonlyargs"}) {
        for (const json& a : field(args, key)) inner.bound.insert(text_of(field(field(a, "arg"), "arg")));
      }
      for (const char* key : {"vararg", "kwarg"}) inner.bound.insert(text_of(field(field(args, key), "arg")));
    }
    scopes_.push_back(std::move(inner));
    visit(field(node, "body"));
    scopes_.pop_back();
  }

  void comprehension(const json& node) {
    Scope& outer = named_scope();
    Scope inner;
    inner.kind = Scope::kFunction;
    inner.anonymous = true;
    inner.qualname = outer.qualname + (outer.qualname.empty() ? "" : ".") + "<comprehension>";
    inner.contain_id = outer.contain_id;
    inner.types = scope().types;
    const json& generators = field(node, "generators");
    // The targets of every generator are entered before anything inside is visited, because the
    // element expression may use any of them.
    for (const json& g : generators) {
      std::vector<std::string> names;
      target_names(field(g, "target"), names);
      inner.bound.insert(names.begin(), names.end());
    }
    // The first iterable is evaluated in the enclosing scope.
    if (!generators.empty()) visit(field(generators[0], "iter"));
    scopes_.push_back(std::move(inner));
    for (size_t i = 0; i < generators.size(); ++i) {
      if (i > 0) visit(field(generators[i], "iter"));
      visit(field(generators[i], "ifs"));
    }
    // A dict comprehension has "key" and "value" where the others have "elt"; visiting a field
    // that is not an object or array does nothing.
    visit(field(node, "elt"));
    visit(field(node, "key"));
    visit(field(node, "value"));
    scopes_.pop_back();
  }

  // Where the name `head` is bound, seen from the current scope: the
  // qualified name of the binding function or class body, or nothing for
  // the module level (and for names bound nowhere).
  std::optional<std::string> bound_in(const std::string& head) {
    // Walks from the innermost scope outwards, with lambdas and comprehensions taking part like
    // functions, and stops at the module with no result.
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (it->kind == Scope::kModule) return std::nullopt;
      // A class body's names are seen by the body itself, not by its methods.
      if (it->kind == Scope::kClass && it != scopes_.rbegin()) continue;
      if (it->outer.count(head)) {
        if (it->kind == Scope::kFunction) continue;  // nonlocal: look further out
        return std::nullopt;
      }
      if (it->bound.count(head)) return it->qualname;
    }
    return std::nullopt;
  }

  // The receiver's class text known in the current function scopes.
  std::string known_type(const std::string& head) {
    // The nearest scope that knows a type wins. A scope that binds the name without a known type
    // ends the search, because the outer variable of that name is hidden there. Class and module
    // scopes end it as well.
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (it->kind != Scope::kFunction) break;
      const auto t = it->types.find(head);
      if (t != it->types.end()) return t->second;
      if (it->bound.count(head)) break;
    }
    return {};
  }

  void call(const json& node) {
    const json& func = field(node, "func");
    bool super_call = false;
    const std::string name = callee_text(func, &super_call);
    const Position p = position_of(node);
    const auto parent = parent_name();
    // The same callee may be called many times under one parent, so the position goes into the id
    // to tell the calls apart.
    const std::string id = ids_.make("CALL", name, parent, lang::position_hash(p.line, p.column));
    Node& n = add_node(id, "CALL", name, node);
    if (parent) n.metadata["owner"] = std::string(*parent);
    const Scope& here = named_scope();
    if (!here.class_qualname.empty()) n.metadata["className"] = here.class_qualname;
    if (super_call) n.metadata["superCall"] = true;
    const std::string head = name.substr(0, name.find('.'));
    const bool dotted = name.find('.') != std::string::npos;
    if (dotted) n.metadata["method"] = true;
    if (!super_call && head != "<expr>") {
      // Comparing with the method's own qualified name makes sure the receiver was not rebound by
      // a lambda or comprehension in between. In a method of `A`, `self.x.go()` has head "self"
      // and is marked selfCall; in a function nested in that method it gets boundIn with the
      // method's name instead.
      if (!here.self_name.empty() && head == here.self_name && dotted &&
          bound_in(head) == std::optional<std::string>(here.qualname)) {
        n.metadata["selfCall"] = true;
      } else if (const auto where = bound_in(head)) {
        // With `def f(db: Db)`, the call `db.get()` gets boundIn "f" and receiverType "Db". When
        // boundIn and selfCall are both missing on a plain or dotted name, the name is bound at
        // module level or not at all in this file.
        n.metadata["boundIn"] = *where;
        if (dotted) {
          const std::string type = known_type(head);
          if (!type.empty()) n.metadata["receiverType"] = type;
        }
      }
    }
    add_edge(named_scope().contain_id, id, "CONTAINS");
    // Visited after the metadata is written, as nested calls add nodes and would invalidate `n`.
    // In `a().b()` the outer call is recorded first and `a` gets its CALL node here.
    visit(func);
    visit(field(node, "args"));
    visit(field(node, "keywords"));
  }

  lang::FileIds ids_;
  lang::FileAnalysis out_;
  // The front is the module and the back the innermost scope. Pushing may reallocate, so
  // references and views into it must not be kept across a visit of child nodes.
  std::vector<Scope> scopes_;
  // Ids of the classes whose bodies are open, innermost last, pushed and popped together with the
  // class scopes.
  std::vector<std::string> class_ids_;
  // No value means the file assigns no literal `__all__`, which is different from an empty set.
  std::optional<std::unordered_set<std::string>> all_;
  // class qualname -> attribute -> class text ("" when two disagree)
  std::unordered_map<std::string, std::unordered_map<std::string, std::string>> attribute_types_;
  std::vector<lang::Export> exports_;
};

}  // namespace

lang::FileAnalysis analyze_module(const std::string& file, const json& module) { return Analyzer(file).run(module); }

common::Result<lang::FileAnalysis, std::string> analyze_request(std::string_view request) {
  // Bad input is answered with an error text and not an exception: the request must parse to an
  // object, its "file" must be a string and its "ast" a Module node. The checks run in that order
  // and the first failure is the one reported.
  json parsed = lang::parse_request_json(request);
  if (parsed.is_discarded() || !parsed.is_object()) return common::fail(std::string("invalid request: not a JSON object"));
  const json& file = field(parsed, "file");
  const json& ast = field(parsed, "ast");
  if (!file.is_string()) return common::fail(std::string("invalid request: \"file\" is not a string"));
  if (type_of(ast) != "Module") return common::fail(std::string("invalid request: \"ast\" is not a Module"));
  return analyze_module(file.get<std::string>(), ast);
}

}  // namespace tessary::python
