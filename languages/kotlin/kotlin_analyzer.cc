/*
 * Walks the syntax tree of one Kotlin file and gathers declarations, imports and calls as graph
 * nodes and edges. Analyzer::run() reads the package, adds the module and imports, then sends the
 * other top-level children through statement(), which hands declarations to their handlers and
 * other code to walk_calls(). A Frame passed down holds the enclosing container, the dotted name
 * and the known types of names; a handler builds a new one or copies it for the code it encloses.
 * call() uses those types to describe receivers, but does not look up what is called. Results
 * collect in `out_`.
 */
#include "languages/kotlin/kotlin_analyzer.h"

#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "languages/common/compact_tree.h"
#include "languages/common/semantic_id.h"

namespace tessary::kotlin {
namespace {

using lang::Edge;
using lang::Node;
using nlohmann::json;
using Tn = lang::TreeNode;

// Nesting past this depth is not walked: generated code nests expressions
// thousands deep, and declarations never sit that deep.
constexpr int kMaxDepth = 600;

std::span<const Tn> kids(const Tn& n) { return n.kids(); }

std::string_view type_of(const Tn& n) { return n.type; }

std::string leaf(const Tn& n) { return std::string(n.text); }

bool has_token(const Tn& n, std::string_view token) { return n.has_token(token); }

// The first child of the given node type, or null.
const Tn* child(const Tn& n, std::string_view type) {
  for (const Tn& c : kids(n)) {
    if (c.type == type) return &c;
  }
  return nullptr;
}

struct Span {
  int64_t line = 0, column = 0, end_line = 0, end_column = 0;
};

Span span_of(const Tn& n) { return {n.line, n.column, n.end_line, n.end_column}; }

// Dotted text of an `identifier` (package and import paths): its simple names joined by ".".
std::string dotted(const Tn& n) {
  std::string out;
  // A node without children gives its own text, so the recursion ends at the simple names. The dot
  // is added only between parts, which leaves none at either end.
  if (kids(n).empty()) return leaf(n);
  for (const Tn& c : kids(n)) {
    if (!out.empty()) out += '.';
    out += dotted(c);
  }
  return out;
}

bool is_type_node(std::string_view t) {
  return t == "user_type" || t == "nullable_type" || t == "not_nullable_type" || t == "function_type" ||
         t == "parenthesized_type";
}

// The name of a type as written, without type arguments and nullability:
// `a.b.Foo` for `a.b.Foo<T>?`; empty for function types.
std::string type_name(const Tn& n) {
  // Only `type_identifier` children are joined, which leaves type arguments out, and wrappers are
  // peeled off by recursion. A nullable or parenthesized type around a function type therefore
  // ends up empty as well.
  const std::string_view t = type_of(n);
  if (t == "user_type") {
    std::string out;
    for (const Tn& c : kids(n)) {
      if (type_of(c) != "type_identifier") continue;
      if (!out.empty()) out += '.';
      out += leaf(c);
    }
    return out;
  }
  if (t == "nullable_type" || t == "parenthesized_type" || t == "not_nullable_type") {
    for (const Tn& c : kids(n)) {
      if (is_type_node(type_of(c))) return type_name(c);
    }
  }
  return {};
}

// The first type child of `n`, or null.
const Tn* type_child(const Tn& n) {
  for (const Tn& c : kids(n)) {
    if (is_type_node(type_of(c))) return &c;
  }
  return nullptr;
}

struct Modifiers {
  std::vector<std::string> words;  // "data", "private", "override", "const", ...
  bool has(std::string_view w) const {
    for (const std::string& x : words) {
      if (x == w) return true;
    }
    return false;
  }
};

// Annotations are skipped so that only keywords land in `words`. A modifier without text of its
// own is taken for a wrapper, and its first child's text is used. A declaration without modifiers
// gives an empty list, which visible() counts as visible.
Modifiers modifiers_of(const Tn& decl) {
  Modifiers m;
  const Tn* mods = child(decl, "modifiers");
  if (!mods) return m;
  for (const Tn& c : kids(*mods)) {
    if (type_of(c) == "annotation") continue;
    std::string w = leaf(c);
    if (w.empty() && !kids(c).empty()) w = leaf(kids(c)[0]);
    if (!w.empty()) m.words.push_back(std::move(w));
  }
  return m;
}

// Only `private` hides a declaration; `internal` and `protected` count as visible here.
bool visible(const Modifiers& m) { return !m.has("private"); }

// What one enclosing declaration gives the code inside it.
struct Frame {
  std::string container_id;  // node that CONTAINS what is declared here (MODULE, CLASS or SCOPE)
  std::string qual;          // dotted name of the enclosing declarations ("" at top level)
  std::string class_qual;    // the innermost enclosing class ("" outside classes)
  std::string owner;         // qualified name of the innermost function ("" outside functions)
  // This flag decides between METHOD and FUNCTION, and the next one whether a property is a local,
  // which gets no node. Entering a function clears the first and sets the second; entering a class
  // does the reverse.
  bool in_class_body = false;
  bool in_function = false;
  std::string extension_receiver;  // inside an extension function: its receiver type
  // Names with a known type: parameters, locals and properties in reach.
  std::unordered_map<std::string, std::string> types;
};

class Analyzer {
 public:
  // The tree is held by reference and must outlive the analyzer. The module id is claimed first
  // because imports and top-level declarations are attached to it.
  Analyzer(const std::string& file, const Tn& root) : ids_(file), root_(root) {
    out_.file = file;
    out_.module_id = ids_.claim(lang::module_id(file));
  }

  // Gives its result only once, since `out_` is moved from at the end.
  lang::FileAnalysis run() {
    std::string jvm_name;
    // Headers get a pass of their own: the package must be known before a declaration is visited,
    // because qualified() puts it in front of the name, and the MODULE node below carries both
    // values.
    for (const Tn& c : kids(root_)) {
      if (type_of(c) == "package_header") {
        if (const Tn* id = child(c, "identifier")) package_ = dotted(*id);
      } else if (type_of(c) == "file_annotation") {
        jvm_name = file_jvm_name(c);
      }
    }
    Node module;
    module.id = out_.module_id;
    module.type = "MODULE";
    module.name = out_.file;
    module.file = out_.file;
    module.line = 1;
    if (!package_.empty()) module.metadata["package"] = package_;
    module.metadata["language"] = "kotlin";
    if (!jvm_name.empty()) module.metadata["jvmName"] = jvm_name;
    out_.nodes.push_back(std::move(module));

    Frame top;
    top.container_id = out_.module_id;
    // With an ERROR root, the loop below takes the imports only. The rest goes to recovered() as
    // one stretch, because a class header can lie there split into sibling nodes that say little
    // one at a time.
    const bool broken = type_of(root_) == "ERROR";
    for (const Tn& c : kids(root_)) {
      const std::string_view t = type_of(c);
      if (t == "import_list") {
        for (const Tn& h : kids(c)) {
          if (type_of(h) == "import_header") import(h);
        }
      } else if (t == "import_header") {
        import(c);
      } else if (t != "package_header" && !broken) {
        statement(c, top, 0);
      }
    }
    if (broken) recovered(root_, top, 0);
    return std::move(out_);
  }

 private:
  // A declaration is placed at its name (`start`, when given): annotations
  // and modifiers on the lines before it are left out, as the `fun` or
  // `class` line is where a reader looks for it. Its end is the declaration's.
  Node& add(std::string type, std::string name, const Tn& at, std::optional<std::string_view> parent,
            std::optional<std::string_view> hash = std::nullopt, const Tn* start = nullptr) {
    // The returned reference points into the `out_.nodes` vector and may dangle once another node
    // is pushed, so callers copy the id into a string before they add more. `start` changes only
    // the line and column.
    Span s = span_of(at);
    if (start) {
      const Span from = span_of(*start);
      s.line = from.line;
      s.column = from.column;
    }
    Node n;
    // Has to come before the moves below, which empty `type` and `name`.
    n.id = ids_.make(type, name, parent, hash);
    n.type = std::move(type);
    n.name = std::move(name);
    n.file = out_.file;
    n.line = s.line;
    n.column = s.column;
    n.end_line = s.end_line;
    n.end_column = s.end_column;
    out_.nodes.push_back(std::move(n));
    return out_.nodes.back();
  }

  // `@file:JvmName("Name")`: the name Java gives the file's top-level declarations' class.
  static std::string file_jvm_name(const Tn& annotation) {
    for (const Tn& inv : kids(annotation)) {
      if (type_of(inv) != "constructor_invocation") continue;
      const Tn* ty = type_child(inv);
      const Tn* args = child(inv, "value_arguments");
      if (!ty || type_name(*ty) != "JvmName" || !args || kids(*args).empty()) continue;
      const Tn* str = child(kids(*args)[0], "string_literal");
      // A literal with another number of pieces, or with a piece of another type, gives no name,
      // so part of a name is not reported as the whole.
      if (str && kids(*str).size() == 1 && type_of(kids(*str)[0]) == "string_content") return leaf(kids(*str)[0]);
    }
    return {};
  }

  // A dotted name inside the file with the file's package in front, as the
  // JVM names the declaration (`a.b.Outer.Inner`).
  std::string qualified(const std::string& qual) const { return package_.empty() ? qual : package_ + "." + qual; }

  void edge(const std::string& src, const std::string& dst, const char* type) {
    out_.edges.push_back(Edge{src, dst, type, json::object()});
  }

  // The view refers to the frame's own string and must not be kept longer than the frame. Top
  // level is told by the absence of a parent, not by an empty name.
  static std::optional<std::string_view> parent_of(const Frame& f) {
    if (f.qual.empty()) return std::nullopt;
    return std::string_view(f.qual);
  }

  void exported(Node& n, const Frame& f, const Modifiers& m, const char* kind) {
    // An empty `qual` means top level. Members and declarations inside functions are not listed as
    // exports, even when they are visible.
    if (!f.qual.empty() || !visible(m)) return;
    n.exported = true;
    out_.exports.push_back(lang::Export{n.name, n.id, kind, std::nullopt});
  }

  void import(const Tn& h) {
    const Tn* id = child(h, "identifier");
    if (!id) return;
    const std::string path = dotted(*id);
    const bool star = child(h, "wildcard_import") != nullptr;
    const Tn* alias = child(h, "import_alias");
    std::string local;
    if (alias) {
      if (const Tn* t = child(*alias, "type_identifier")) local = leaf(*t);
    }
    // For `import a.b.Foo as Bar`, path is a.b.Foo, imported is Foo and local is Bar: the IMPORT
    // is named a.b.Foo, the binding Bar with importedName Foo. For `import a.b.*` the IMPORT is
    // named a.b.* and the binding *, with a.b as its source. A path without a dot is its own last
    // name.
    const std::string imported = path.substr(path.rfind('.') == std::string::npos ? 0 : path.rfind('.') + 1);
    const Span s = span_of(h);
    // Both nodes take the hash of the import's own position, which differs even where one path is
    // imported twice.
    const std::string hash = lang::position_hash(s.line, s.column);
    const std::string spec = star ? path + ".*" : path;
    Node& imp = add("IMPORT", spec, h, std::nullopt, hash);
    imp.metadata["kind"] = star ? "star" : "import";
    imp.metadata["path"] = path;
    if (!local.empty()) imp.metadata["alias"] = local;
    // Copied because the add() for the binding may move the nodes and leave `imp` dangling.
    const std::string imp_id = imp.id;
    edge(out_.module_id, imp_id, "CONTAINS");
    Node& b = add("IMPORT_BINDING", star ? "*" : (local.empty() ? imported : local), h, std::nullopt, hash);
    b.metadata["importedName"] = star ? "*" : imported;
    b.metadata["source"] = path;
    const std::string b_id = b.id;
    edge(imp_id, b_id, "CONTAINS");
  }

  // Supertypes of a class-like declaration into its metadata.
  void supertypes(const Tn& decl, Node& n) {
    json supers = json::array();
    json delegated = json::array();
    std::string super_class;
    for (const Tn& d : kids(decl)) {
      if (type_of(d) != "delegation_specifier") continue;
      for (const Tn& s : kids(d)) {
        const std::string_view t = type_of(s);
        if (t == "constructor_invocation") {
          if (const Tn* ty = type_child(s)) {
            super_class = type_name(*ty);
            supers.push_back(super_class);
          }
        } else if (t == "explicit_delegation") {
          if (const Tn* ty = type_child(s)) {
            const std::string name = type_name(*ty);
            if (!name.empty()) {
              supers.push_back(name);
              delegated.push_back(name);
            }
          }
        } else if (is_type_node(t)) {
          const std::string name = type_name(s);
          if (!name.empty()) supers.push_back(name);
        }
      }
    }
    if (!supers.empty()) n.metadata["supertypes"] = std::move(supers);
    if (!super_class.empty()) n.metadata["superClass"] = super_class;
    if (!delegated.empty()) n.metadata["delegates"] = std::move(delegated);
  }

  void class_like(const Tn& decl, const Frame& f, int depth) {
    const std::string_view t = type_of(decl);
    const Modifiers m = modifiers_of(decl);
    std::string name;
    const Tn* name_node = child(decl, "type_identifier");
    if (name_node) name = leaf(*name_node);
    std::string type = "CLASS";
    std::string kind = "class";
    if (t == "object_declaration") {
      kind = "object";
    } else if (t == "companion_object") {
      kind = "companion";
      if (name.empty()) {
        name = "Companion";
        // Unnamed, after annotations: placed where its header goes on (the
        // supertypes or the body), on the `companion object` line.
        if (child(decl, "modifiers")) {
          for (const Tn& c : kids(decl)) {
            if (type_of(c) != "modifiers") {
              name_node = &c;
              break;
            }
          }
        }
      }
    } else if (has_token(decl, "interface")) {
      type = "INTERFACE";
      kind = has_token(decl, "fun") ? "fun interface" : "interface";
    } else if (has_token(decl, "enum")) {
      type = "ENUM";
      kind = "enum";
    } else {
      // The earliest match in this list names the kind, whatever the order in the source. Words
      // that matter beyond the kind get flags of their own below.
      for (const char* k : {"data", "sealed", "value", "annotation"}) {
        if (m.has(k)) {
          kind = k;
          break;
        }
      }
    }
    if (name.empty()) return;
    Node& n = add(type, name, decl, parent_of(f), std::nullopt, name_node);
    const std::string qual = f.qual.empty() ? name : f.qual + "." + name;
    n.metadata["kind"] = kind;
    n.metadata["qualifiedName"] = qualified(qual);
    if (!f.class_qual.empty()) n.metadata["outerClass"] = f.class_qual;
    if (m.has("abstract")) n.metadata["abstract"] = true;
    if (m.has("sealed")) n.metadata["sealed"] = true;
    if (m.has("data")) n.metadata["data"] = true;
    if (m.has("inner")) n.metadata["inner"] = true;
    supertypes(decl, n);
    exported(n, f, m, "class");
    const std::string id = n.id;
    edge(f.container_id, id, "CONTAINS");

    // Built afresh and not copied from `f`: the types, owner and extension receiver of the
    // surroundings do not reach into the class. `in_function` is false again too, so properties of
    // a class declared inside a function get nodes.
    Frame inner;
    inner.container_id = id;
    inner.qual = qual;
    inner.class_qual = qual;
    inner.in_class_body = true;
    inner.types["this"] = qual;
    // Properties declared in the class (and `val`/`var` constructor
    // parameters) type the receivers of the calls in its members.
    const Tn* body = child(decl, "class_body");
    if (!body) body = child(decl, "enum_class_body");
    // `: I by make() { ... }` parses with the class body as a trailing
    // lambda of the delegate's call: take that lambda's statements as the body.
    const Tn* swallowed_call = nullptr;
    if (!body) {
      if (const Tn* lambda_call = body_in_delegate(decl)) {
        // Remembered for the delegation pass at the end. The lambda is handled as the class body
        // before that, and walking it again there would record its members' calls twice.
        swallowed_call = lambda_call;
        body = child(*child(*lambda_call_suffix(*lambda_call), "annotated_lambda"), "lambda_literal");
        body = body ? child(*body, "statements") : nullptr;
      }
    }
    if (const Tn* ctor = child(decl, "primary_constructor")) {
      for (const Tn& p : kids(*ctor)) {
        if (type_of(p) != "class_parameter") continue;
        const Tn* pid = child(p, "simple_identifier");
        if (!pid) continue;
        const Tn* pt = type_child(p);
        const std::string pname = leaf(*pid);
        // A parameter with a type is put in reach of the member code whether or not it is a
        // property. Only one marked `val` or `var` becomes a VARIABLE below, since a plain
        // parameter is no member of the class.
        if (pt) inner.types[pname] = type_name(*pt);
        if (const Tn* kind_node = child(p, "binding_pattern_kind")) {
          Node& v = add("VARIABLE", pname, p, qual);
          v.metadata["kind"] = leaf(*kind_node);
          v.metadata["className"] = qual;
          v.metadata["constructorParameter"] = true;
          if (pt) v.metadata["type"] = type_name(*pt);
          const std::string vid = v.id;
          edge(id, vid, "CONTAINS");
        }
      }
    }
    if (body) {
      // This pass only gathers types, so that a method can use a property declared further down. A
      // declared type wins, then a constructor call, then any other named call: `val r: Repo` and
      // `val r = Repo()` both give Repo, while `val r = make()` gives =make.
      for (const Tn& member : kids(*body)) {
        if (type_of(member) != "property_declaration") continue;
        const Tn* var = child(member, "variable_declaration");
        if (!var) continue;
        const Tn* vid = child(*var, "simple_identifier");
        if (!vid) continue;
        if (const Tn* vt = type_child(*var)) {
          inner.types[leaf(*vid)] = type_name(*vt);
        } else if (std::string made = constructed_type(member); !made.empty()) {
          inner.types[leaf(*vid)] = made;
        } else if (std::string from = initializer_call(member); !from.empty()) {
          inner.types[leaf(*vid)] = from;
        }
      }
      for (const Tn& member : kids(*body)) {
        if (type_of(member) == "enum_entry") {
          if (const Tn* eid = child(member, "simple_identifier")) {
            Node& e = add("CONSTANT", leaf(*eid), member, qual, std::nullopt, eid);
            e.metadata["kind"] = "enumerator";
            e.metadata["className"] = qual;
            const std::string eid_text = e.id;
            edge(id, eid_text, "CONTAINS");
          }
          // Calls in an entry's arguments are recorded with the enum as their container, because
          // the entry opens no frame of its own.
          walk_calls(member, inner, depth + 1);
          continue;
        }
        statement(member, inner, depth + 1);
      }
    }
    // Calls in supertype constructor arguments and delegation expressions.
    for (const Tn& d : kids(decl)) {
      if (type_of(d) != "delegation_specifier" && type_of(d) != "primary_constructor") continue;
      if (swallowed_call && type_of(d) == "delegation_specifier" && !kids(d).empty() &&
          type_of(kids(d)[0]) == "explicit_delegation") {
        for (const Tn& part : kids(kids(d)[0])) {
          if (&part == swallowed_call) {
            // Child 0 is the part before the trailing lambda, such as `make()` in `make() { ...
            // }`.
            walk_calls(kids(part)[0], inner, depth + 1);
          } else {
            walk_calls(part, inner, depth + 1);
          }
        }
        continue;
      }
      walk_calls(d, inner, depth + 1);
    }
  }

  static const Tn* lambda_call_suffix(const Tn& call) {
    // Returns the suffix and not just a yes or no, so the caller can reach the lambda.
    // class_like() uses the result unchecked because body_in_delegate() returns only calls that
    // passed this test.
    if (type_of(call) != "call_expression" || kids(call).size() != 2) return nullptr;
    const Tn& suffix = kids(call)[1];
    if (type_of(suffix) != "call_suffix" || !child(suffix, "annotated_lambda")) return nullptr;
    return &suffix;
  }

  // The delegate call whose trailing lambda holds the class body, or null.
  static const Tn* body_in_delegate(const Tn& decl) {
    const Tn* found = nullptr;
    for (const Tn& d : kids(decl)) {
      if (type_of(d) != "delegation_specifier" || kids(d).empty()) continue;
      const Tn& del = kids(d)[0];
      if (type_of(del) != "explicit_delegation") continue;
      for (const Tn& part : kids(del)) {
        // When several delegates end in a lambda the last one is kept, as a class body comes after
        // all the supertypes.
        if (lambda_call_suffix(part)) found = &part;
      }
    }
    return found;
  }

  // `Foo(...)` or `a.b.Foo(...)` as an initializer: "Foo" when the callee
  // starts with an upper-case letter (a constructor call by Kotlin's naming).
  // The callee of a call initializer that is no constructor call, as
  // "=<callee>" (`val x = make()`, `val y = Foo.create()`): the receiver's
  // type is what that call returns, which the resolver finds.
  static std::string initializer_call(const Tn& decl) {
    // The first call among the direct children decides, and a bare `this` or `super` names no
    // function to look up. The leading `=` keeps the entry apart from a type name in Frame::types:
    // call() tests for it and writes receiverCall instead of receiverType.
    for (const Tn& c : kids(decl)) {
      if (type_of(c) != "call_expression" || kids(c).empty()) continue;
      const std::string callee = chain(kids(c)[0]);
      if (callee.empty() || callee == "this" || callee == "super") return {};
      return "=" + callee;
    }
    return {};
  }

  // Only a callee that is a single name starting with A to Z counts. For `a.b.Foo()` the callee is
  // a navigation expression, so this gives nothing, and callers that also ask initializer_call()
  // get =a.b.Foo from it.
  static std::string constructed_type(const Tn& decl) {
    for (const Tn& c : kids(decl)) {
      if (type_of(c) != "call_expression" || kids(c).empty()) continue;
      const Tn& callee = kids(c)[0];
      std::string name;
      if (type_of(callee) == "simple_identifier") name = leaf(callee);
      if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') return name;
    }
    return {};
  }

  void function(const Tn& decl, const Frame& f, int depth) {
    const Modifiers m = modifiers_of(decl);
    const std::string_view t = type_of(decl);
    std::string name;
    std::string receiver;
    const Tn* params = child(decl, "function_value_parameters");
    std::string return_type;
    const Tn* name_node = nullptr;
    if (t == "secondary_constructor") {
      name = "constructor";
    } else {
      // The place of a type relative to the name tells its role: in `fun String.shout(): Int`,
      // String comes before the name and is the receiver, Int comes after it and is the return
      // type. Parameter types do not interfere, as they sit inside `function_value_parameters`.
      bool seen_name = false;
      for (const Tn& c : kids(decl)) {
        const std::string_view ct = type_of(c);
        if (ct == "simple_identifier" && !seen_name) {
          name = leaf(c);
          name_node = &c;
          seen_name = true;
        } else if (is_type_node(ct)) {
          (seen_name ? return_type : receiver) = type_name(c);
        }
      }
    }
    if (name.empty()) return;
    if (receiver == "interface" && t == "function_declaration") {
      // `fun interface F` (newer than the grammar) reads as a function with
      // the receiver type `interface`: the interface, without its body.
      Node& node = add("INTERFACE", name, decl, parent_of(f), std::nullopt, name_node);
      node.metadata["kind"] = "fun interface";
      node.metadata["qualifiedName"] = qualified(f.qual.empty() ? name : f.qual + "." + name);
      node.metadata["recovered"] = true;
      exported(node, f, m, "class");
      const std::string id = node.id;
      edge(f.container_id, id, "CONTAINS");
      return;
    }
    const bool method = f.in_class_body;
    Node& n = add(method ? "METHOD" : "FUNCTION", name, decl, parent_of(f), std::nullopt, name_node);
    const std::string qual = f.qual.empty() ? name : f.qual + "." + name;
    n.metadata["kind"] = t == "secondary_constructor" ? "constructor" : (method ? "method" : "function");
    n.metadata["qualifiedName"] = qualified(qual);
    if (method) n.metadata["className"] = f.class_qual;
    if (!receiver.empty()) {
      n.metadata["receiverType"] = receiver;
      n.metadata["extension"] = true;
    }
    if (return_type.empty()) {
      // `fun make() = Foo(...)`: the class constructed is what it returns.
      if (const Tn* fb = child(decl, "function_body")) return_type = constructed_type(*fb);
    }
    if (!return_type.empty()) n.metadata["returnType"] = return_type;
    for (const char* k : {"suspend", "override", "abstract", "open", "inline", "operator", "infix"}) {
      if (m.has(k)) n.metadata[k] = true;
    }
    if (!f.in_class_body && f.in_function) n.metadata["local"] = true;
    exported(n, f, m, "function");
    const std::string id = n.id;
    // Taken while the function is still the last node. Once the SCOPE is pushed `n` may dangle, so
    // the parameter counts are written through this index.
    const size_t node_index = out_.nodes.size() - 1;
    edge(f.container_id, id, "CONTAINS");
    if (method) edge(f.container_id, id, "HAS_METHOD");

    Node scope;
    // The SCOPE is filled in by hand and not through add(), because its id is derived from the
    // function's id instead of from a type, name and parent.
    scope.id = ids_.claim(id + ":scope");
    scope.type = "SCOPE";
    scope.name = method ? "method" : "function";
    scope.file = out_.file;
    const Span s = span_of(decl);
    scope.line = s.line;
    scope.column = s.column;
    scope.end_line = s.end_line;
    scope.end_column = s.end_column;
    scope.metadata["kind"] = scope.name;
    const std::string scope_id = scope.id;
    out_.nodes.push_back(std::move(scope));
    edge(id, scope_id, "HAS_SCOPE");

    // A copy, so types of parameters and locals end with this function, while those known around
    // it can still be looked up inside.
    Frame inner = f;
    inner.container_id = scope_id;
    inner.qual = qual;
    inner.owner = qual;
    inner.in_class_body = false;
    inner.in_function = true;
    // In an extension, `this` has the receiver's type. A local function without a receiver,
    // declared inside an extension, keeps the outer entry from the copied frame, since `this`
    // still means the outer receiver there.
    if (!receiver.empty()) {
      inner.types["this"] = receiver;
      inner.extension_receiver = receiver;
    } else if (method) {
      inner.extension_receiver.clear();
    }
    if (params) {
      // Arity, for telling overloads apart: every parameter, those without
      // a default value, and whether one is `vararg`.
      int64_t total = 0;
      int64_t required = 0;
      bool vararg = false;
      const auto ps = kids(*params);
      for (size_t i = 0; i < ps.size(); ++i) {
        const std::string_view pt = type_of(ps[i]);
        if (pt == "parameter_modifiers") {
          for (const Tn& pm : kids(ps[i])) vararg |= leaf(pm) == "vararg";
        } else if (pt == "parameter") {
          ++total;
          // A default value is not a child of its parameter but the sibling after it. In `(a: Int,
          // b: Int = 1, c: Int)` the children are parameter, parameter, the literal, parameter, so
          // total is 3 and required is 2. A `vararg` parameter without a default counts in both.
          const bool has_default = i + 1 < ps.size() && type_of(ps[i + 1]) != "parameter" &&
                                   type_of(ps[i + 1]) != "parameter_modifiers";
          if (!has_default) ++required;
        }
      }
      out_.nodes[node_index].metadata["paramCount"] = total;
      out_.nodes[node_index].metadata["requiredParams"] = required;
      if (vararg) out_.nodes[node_index].metadata["vararg"] = true;
      int64_t index = 0;
      for (const Tn& p : kids(*params)) {
        if (type_of(p) != "parameter") continue;
        const Tn* pid = child(p, "simple_identifier");
        if (!pid) continue;
        const std::string pname = leaf(*pid);
        Node& pn = add("PARAMETER", pname, p, qual);
        pn.metadata["index"] = index++;
        if (const Tn* pt = type_child(p)) {
          const std::string tn = type_name(*pt);
          if (!tn.empty()) {
            pn.metadata["type"] = tn;
            inner.types[pname] = tn;
          }
        }
        const std::string pid_text = pn.id;
        edge(scope_id, pid_text, "CONTAINS");
      }
      // Default values can contain calls. They are walked after the loop, so that the types of all
      // the parameters are known.
      walk_calls(*params, inner, depth + 1);
    }
    for (const Tn& c : kids(decl)) {
      const std::string_view ct = type_of(c);
      // Only children that hold the function's code are taken. The parameters were walked above,
      // and going through them again would record the calls in their defaults twice.
      if (ct == "function_body" || ct == "statements" || ct == "constructor_delegation_call") {
        body(c, inner, depth + 1);
      }
    }
  }

  void property(const Tn& decl, Frame& f, int depth) {
    const Modifiers m = modifiers_of(decl);
    std::string receiver;
    // A type directly under the declaration is the receiver of an extension property. The
    // property's own declared type sits inside its `variable_declaration` and is read further
    // down.
    for (const Tn& c : kids(decl)) {
      if (is_type_node(type_of(c))) receiver = type_name(c);
    }
    std::vector<const Tn*> vars;
    if (const Tn* v = child(decl, "variable_declaration")) vars.push_back(v);
    if (const Tn* mv = child(decl, "multi_variable_declaration")) {
      for (const Tn& v : kids(*mv)) {
        if (type_of(v) == "variable_declaration") vars.push_back(&v);
      }
    }
    std::string kind;
    if (const Tn* k = child(decl, "binding_pattern_kind")) kind = leaf(*k);
    const std::string made = constructed_type(decl);
    for (const Tn* v : vars) {
      const Tn* vid = child(*v, "simple_identifier");
      if (!vid) continue;
      const std::string name = leaf(*vid);
      std::string declared;
      if (const Tn* vt = type_child(*v)) declared = type_name(*vt);
      if (f.in_function) {
        // A local: its type serves the calls after it.
        if (!declared.empty()) {
          f.types[name] = declared;
        } else if (vars.size() == 1) {
          // If nothing is known about the value the name is erased, so that a parameter or
          // property it shadows does not lend its type to the new local.
          const std::string from = made.empty() ? initializer_call(decl) : made;
          if (from.empty()) f.types.erase(name);
          else f.types[name] = from;
        } else {
          // In `val (a, b) = pair()` the call gives the type of the whole and not of a or b, so
          // undeclared names lose whatever type they had.
          f.types.erase(name);
        }
        continue;
      }
      const bool constant = m.has("const");
      // Uses the variable's own position, so the node's range leaves out the initializer.
      Node& n = add(constant ? "CONSTANT" : "VARIABLE", name, *v, parent_of(f));
      n.metadata["kind"] = constant ? "const" : kind;
      if (!declared.empty()) n.metadata["type"] = declared;
      else if (!made.empty() && vars.size() == 1) n.metadata["type"] = made;
      if (!f.class_qual.empty()) n.metadata["className"] = f.class_qual;
      if (!receiver.empty()) {
        n.metadata["receiverType"] = receiver;
        n.metadata["extension"] = true;
      }
      exported(n, f, m, "variable");
      const std::string id = n.id;
      edge(f.container_id, id, "CONTAINS");
    }
    // Outside the loop, so it runs once for a declaration with several names, and also for locals,
    // which have no node but whose initializers may hold calls.
    for (const Tn& c : kids(decl)) walk_calls(c, f, depth + 1);
  }

  void type_alias(const Tn& decl, const Frame& f) {
    const Tn* id = child(decl, "type_identifier");
    if (!id) return;
    const Modifiers m = modifiers_of(decl);
    Node& n = add("TYPE_ALIAS", leaf(*id), decl, parent_of(f), std::nullopt, id);
    n.metadata["qualifiedName"] = qualified(f.qual.empty() ? n.name : f.qual + "." + n.name);
    // The aliased type is the type child after the alias's own name.
    bool seen = false;
    for (const Tn& c : kids(decl)) {
      // Compared by address: `id` points at one of these same children, and a type with equal text
      // elsewhere must not be taken for the alias's name.
      if (&c == id) seen = true;
      else if (seen && is_type_node(type_of(c))) {
        const std::string target = type_name(c);
        if (!target.empty()) n.metadata["aliasOf"] = target;
        break;
      }
    }
    exported(n, f, m, "type");
    const std::string nid = n.id;
    edge(f.container_id, nid, "CONTAINS");
  }

  // One statement or declaration at top level, in a class body or in a block.
  void statement(const Tn& n, Frame& f, int depth) {
    // A node past the limit is dropped with all that is under it, without an error. The depth
    // counts steps of this walk and not levels of source nesting: handing a node from statement()
    // to walk_calls() already adds one.
    if (depth > kMaxDepth) return;
    const std::string_view t = type_of(n);
    if (t == "class_declaration" || t == "object_declaration" || t == "companion_object") {
      class_like(n, f, depth);
    } else if (t == "function_declaration" || t == "secondary_constructor") {
      function(n, f, depth);
    } else if (t == "property_declaration") {
      property(n, f, depth);
    } else if (t == "type_alias") {
      if (!f.in_function) type_alias(n, f);
    } else if (t == "anonymous_initializer" || t == "statements") {
      body(n, f, depth + 1);
    } else if (t == "ERROR") {
      recovered(n, f, depth);
    } else {
      walk_calls(n, f, depth + 1);
    }
  }

  // A stretch the parser could not read: the declarations in it still
  // count. One that starts as a class (`class Name ...`) becomes that class,
  // with the rest of the stretch as its body.
  void recovered(const Tn& n, Frame& f, int depth) {
    // `i` is the first child that is not a list of modifiers. The class keywords are asked for on
    // the ERROR node itself, and the children are then searched for the name that goes with them.
    const auto c = kids(n);
    size_t i = 0;
    while (i < c.size() && type_of(c[i]) == "modifiers") ++i;
    const bool class_like = has_token(n, "class") || has_token(n, "interface") || has_token(n, "object");
    // Or a name followed by what only a class header has.
    auto header_at = [&](size_t j) {
      if (j + 1 >= c.size() || type_of(c[j]) != "simple_identifier") return false;
      const std::string_view next = type_of(c[j + 1]);
      return next == "primary_constructor" || next == "delegation_specifier" || next == "class_body" ||
             next == "type_parameters";
    };
    // The stretch starts with something other than a name, so a header is looked for further on.
    // What comes before it lies outside the class and is handled in the surrounding frame first;
    // `i` then points at the class name.
    if (class_like && !f.in_function && !(i < c.size() && type_of(c[i]) == "simple_identifier")) {
      for (size_t j = 0; j < c.size(); ++j) {
        if (header_at(j)) {
          for (size_t k = 0; k < j; ++k) statement(c[k], f, depth + 1);
          i = j;
          break;
        }
      }
    }
    if (class_like && !f.in_function && i < c.size() && type_of(c[i]) == "simple_identifier") {
      const std::string name = leaf(c[i]);
      const std::string type = has_token(n, "interface") ? "INTERFACE" : (has_token(n, "enum") ? "ENUM" : "CLASS");
      Node& node = add(type, name, n, parent_of(f), std::nullopt, &c[i]);
      const std::string qual = f.qual.empty() ? name : f.qual + "." + name;
      node.metadata["kind"] = type == "INTERFACE" ? "interface" : (type == "ENUM" ? "enum" : "class");
      node.metadata["qualifiedName"] = qualified(qual);
      node.metadata["recovered"] = true;
      // The stretch holds its `delegation_specifier` children directly, as a class declaration
      // does, so the same reader serves both. The loop below skips them for that reason.
      supertypes(n, node);
      const std::string id = node.id;
      edge(f.container_id, id, "CONTAINS");
      Frame inner;
      inner.container_id = id;
      inner.qual = qual;
      inner.class_qual = qual;
      inner.in_class_body = true;
      inner.types["this"] = qual;
      for (size_t j = i + 1; j < c.size(); ++j) {
        if (type_of(c[j]) == "delegation_specifier") continue;
        if (type_of(c[j]) == "class_body") {
          // The body is opened here so that its members go through statement(). Passed on whole it
          // would reach walk_calls(), which does not single out companion objects, secondary
          // constructors or type aliases.
          for (const Tn& member : kids(c[j])) statement(member, inner, depth + 1);
        } else {
          statement(c[j], inner, depth + 1);
        }
      }
      return;
    }
    // `fun interface F` (newer than the grammar): the interface, without its body.
    if (has_token(n, "fun") && i + 1 < c.size() && type_name(c[i]) == "interface" &&
        type_of(c[i + 1]) == "simple_identifier") {
      // The word `interface` was read as a type at child i, so the real name, which also gives the
      // position, is child i + 1.
      Node& node = add("INTERFACE", leaf(c[i + 1]), n, parent_of(f), std::nullopt, &c[i + 1]);
      node.metadata["kind"] = "fun interface";
      node.metadata["qualifiedName"] = qualified(f.qual.empty() ? node.name : f.qual + "." + node.name);
      node.metadata["recovered"] = true;
      const std::string id = node.id;
      edge(f.container_id, id, "CONTAINS");
      return;
    }
    // No header was recognised, so each part is tried by itself in the surrounding frame.
    for (const Tn& part : c) statement(part, f, depth + 1);
  }

  // A function body or block: its statements in order (locals typed as they come).
  void body(const Tn& n, Frame& f, int depth) {
    if (depth > kMaxDepth) return;
    const std::string_view t = type_of(n);
    if (t == "function_body" || t == "statements" || t == "anonymous_initializer" || t == "block") {
      // The children share `f`, which is how the type property() records for a local reaches the
      // statements after it.
      for (const Tn& c : kids(n)) body(c, f, depth + 1);
      return;
    }
    statement(n, f, depth);
  }

  // The calls (and nested declarations) inside an expression.
  void walk_calls(const Tn& n, Frame& f, int depth) {
    if (depth > kMaxDepth) return;
    const std::string_view t = type_of(n);
    // A declaration inside an expression goes back to statement(). That does not return the same
    // node here, since each of these types has a handler there, so the two functions cannot call
    // each other without end.
    if (t == "class_declaration" || t == "object_declaration" || t == "function_declaration" ||
        t == "property_declaration" || t == "statements") {
      statement(n, f, depth);
      return;
    }
    if (t == "call_expression") {
      // `f(a) { ... }` parses as a call of `f(a)` with the lambda: one call
      // of `f` with both arguments.
      if (const Tn* inner = lambda_wrapped_call(n)) {
        // In `run(a) { b() }` the inner call has one value argument and the 1 stands for the
        // lambda, so argCount is 2. The parts of both calls are then walked by hand and the inner
        // call itself is not, as it would be recorded a second time with the lower count.
        call(*inner, f, 1);
        for (const Tn& c : kids(*inner)) walk_calls(c, f, depth + 1);
        for (size_t i = 1; i < kids(n).size(); ++i) walk_calls(kids(n)[i], f, depth + 1);
        return;
      }
      // The walk goes on into the callee and arguments below, so `a().b()` gives `<expr>.b` first
      // and then `a`.
      call(n, f, 0);
    }
    if (t == "lambda_literal" || t == "anonymous_function" || t == "object_literal") {
      // Locals of a lambda stay inside it.
      Frame inner = f;
      // These flags apply to the children outside the object's body, such as its supertypes. The
      // body gets the separate frame built below.
      if (t == "object_literal") {
        inner.in_function = false;
        inner.in_class_body = false;
      }
      for (const Tn& c : kids(n)) {
        if (type_of(c) == "class_body") {
          // The members of an anonymous object are methods of "<anonymous>"
          // inside the enclosing declaration; the object has no node.
          Frame obj;
          obj.container_id = f.container_id;
          obj.qual = f.qual.empty() ? "<anonymous>" : f.qual + ".<anonymous>";
          obj.class_qual = obj.qual;
          obj.in_class_body = true;
          obj.types = f.types;
          // Inside the object `this` is the object itself, which has no type name here. Keeping
          // the outer entry would give calls on `this` the enclosing class as their receiver type.
          obj.types.erase("this");
          for (const Tn& member : kids(c)) statement(member, obj, depth + 2);
        } else {
          walk_calls(c, inner, depth + 1);
        }
      }
      return;
    }
    for (const Tn& c : kids(n)) walk_calls(c, f, depth + 1);
  }

  // Callee text of a name chain (`a.b.c`, `this.m`, `super.m`); empty otherwise.
  static std::string chain(const Tn& e) {
    // One part that is not a plain name empties the whole chain: `a.b.c` comes back complete,
    // `f().c` as an empty string. call() tells the two apart by that.
    const std::string_view t = type_of(e);
    if (t == "simple_identifier") return leaf(e);
    if (t == "this_expression") return "this";
    if (t == "super_expression") return "super";
    if (t == "navigation_expression" && kids(e).size() == 2) {
      std::string base = chain(kids(e)[0]);
      const Tn& suffix = kids(e)[1];
      const Tn* id = child(suffix, "simple_identifier");
      if (base.empty() || !id) return {};
      return base + "." + leaf(*id);
    }
    return {};
  }

  // The inner call of `f(a) { ... }`, or null.
  static const Tn* lambda_wrapped_call(const Tn& n) {
    if (kids(n).size() != 2 || type_of(kids(n)[0]) != "call_expression") return nullptr;
    const Tn& suffix = kids(n)[1];
    if (type_of(suffix) != "call_suffix" || child(suffix, "value_arguments") || !child(suffix, "annotated_lambda")) {
      return nullptr;
    }
    const Tn& inner = kids(n)[0];
    // The inner call must have value arguments and no lambda of its own. Otherwise `f { } { }`,
    // which calls the result of the first call, would be taken for one call of `f`.
    if (kids(inner).size() != 2 || !child(kids(inner)[1], "value_arguments") ||
        child(kids(inner)[1], "annotated_lambda")) {
      return nullptr;
    }
    return &inner;
  }

  // Arguments of a call: its value arguments and a trailing lambda.
  static int64_t argument_count(const Tn& call_node, int extra) {
    // For `f(a, b) { }` the node counted is the inner call, without the lambda, so the caller
    // passes 1 in `extra` and the result is 3. In `f { }` the lambda is in the call's own suffix
    // and counts once here.
    int64_t count = extra;
    for (const Tn& suffix : kids(call_node)) {
      if (type_of(suffix) != "call_suffix") continue;
      if (const Tn* args = child(suffix, "value_arguments")) {
        for (const Tn& a : kids(*args)) count += type_of(a) == "value_argument" ? 1 : 0;
      }
      if (child(suffix, "annotated_lambda")) ++count;
    }
    return count;
  }

  void call(const Tn& n, const Frame& f, int extra_arguments) {
    if (kids(n).size() < 2) return;
    const Tn& callee = kids(n)[0];
    std::string name = chain(callee);
    std::string method;
    std::string receiver;
    if (type_of(callee) == "simple_identifier") {
      method = name;
    } else if (type_of(callee) == "navigation_expression" && kids(callee).size() == 2) {
      const Tn* id = child(kids(callee)[1], "simple_identifier");
      if (!id) return;
      method = leaf(*id);
      // `make().save()` is named `<expr>.save` and gets no receiver, while `a.b.save()` gets the
      // receiver a.b, which is everything before the last dot.
      if (name.empty()) {
        name = "<expr>." + method;
      } else {
        receiver = name.substr(0, name.rfind('.'));
      }
    } else {
      return;  // calls of lambdas, of call results (`f()()`), of indexing
    }
    if (method.empty()) return;
    const Span s = span_of(n);
    // The position is part of the id because one function can call the same name many times. The
    // range is that of the whole call expression, so `a().b()` and its inner `a()` start at the
    // same place but differ in name.
    Node& c = add("CALL", name, n, f.owner.empty() ? parent_of(f) : std::optional<std::string_view>(f.owner),
                  lang::position_hash(s.line, s.column));
    c.metadata["method"] = method;
    c.metadata["argCount"] = argument_count(n, extra_arguments);
    if (!receiver.empty()) c.metadata["receiver"] = receiver;
    if (!f.class_qual.empty()) c.metadata["className"] = f.class_qual;
    if (!f.owner.empty()) c.metadata["owner"] = f.owner;
    if (receiver.empty() && !f.extension_receiver.empty()) {
      c.metadata["thisType"] = f.extension_receiver;
    } else if (receiver == "super") {
      c.metadata["superCall"] = true;
    } else if (!receiver.empty()) {
      // The receiver's type from the first name of the chain: `x.m()` and `this.x.m()`.
      std::string first = receiver;
      // For `this.repo.save()` the receiver is this.repo; nothing after index 5 holds another dot,
      // so `repo` is looked up. A longer receiver such as `this.a.b` or `a.b` stays dotted and
      // gets no type, since only the types of single names are recorded.
      if (first.starts_with("this.") && first.find('.', 5) == std::string::npos) first = first.substr(5);
      if (first.find('.') == std::string::npos) {
        const auto it = f.types.find(first);
        if (it != f.types.end() && it->second.starts_with("=")) {
          // The stored text is `=make`, and the marker is cut off so that the node carries just
          // the callee, `make`.
          c.metadata["receiverCall"] = it->second.substr(1);
        } else if (it != f.types.end() && !it->second.empty()) {
          c.metadata["receiverType"] = it->second;
        }
      }
    }
    const std::string id = c.id;
    edge(f.container_id, id, "CONTAINS");
  }

  lang::FileIds ids_;
  const Tn& root_;
  lang::FileAnalysis out_;
  std::string package_;
};

}  // namespace

lang::FileAnalysis analyze_tree(const std::string& file, const lang::TreeNode& root) {
  return Analyzer(file, root).run();
}

// Fails with a text when the request does not parse or when its tree has no usable root. Syntax
// errors within the file are not reported as a failure; nodes built from such stretches carry the
// `recovered` mark where a class or interface was pieced together.
common::Result<lang::FileAnalysis, std::string> analyze_request(std::string_view request) {
  std::string error;
  const auto tree = lang::CompactTree::parse_request(std::string(request), &error);
  if (!tree) return common::fail(std::move(error));
  // A file the parser cannot read as a whole has an ERROR root; what it
  // could read is still analysed.
  if (!tree->has_tree() || (type_of(tree->root()) != "source_file" && type_of(tree->root()) != "ERROR")) {
    return common::fail(std::string("invalid request: \"ast\" is not a source_file"));
  }
  return analyze_tree(tree->file(), tree->root());
}

}  // namespace tessary::kotlin
