/*
 * Turns the syntax tree of one Java file into a graph of nodes and edges: its package, imports,
 * types, fields, methods, parameters and calls. A request is parsed into a compact tree and handed
 * to an Analyzer, which makes the module node, reads the package and then walks the tree with a
 * stack of its own. Each step pairs a tree node with a Context, the scope that says which class
 * and member it lies in and which names are known there. Declarations add names to these contexts
 * before the code using them is visited, and calls look their receivers up in them. Calls are not
 * linked to targets here: a call node carries the receiver's kind, declared type or source
 * position so that a later resolver can do it.
 */
#include "languages/java/java_analyzer.h"

#include <algorithm>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "languages/common/compact_tree.h"
#include "languages/common/semantic_id.h"

namespace tessary::java {
namespace {

using lang::Edge;
using lang::Node;
using nlohmann::json;

// ---- reading the compact tree ----

using Tn = lang::TreeNode;

std::span<const Tn> kids(const Tn& n) { return n.kids(); }

// The tree's fields by their key: "f" (the field the node fills), "x" (a leaf's text).
std::string_view str(const Tn& n, const char* key) {
  // Only these three keys are known; another key gives an empty view, the same as a node without
  // that field.
  const std::string_view k(key);
  if (k == "f") return n.field;
  if (k == "x") return n.text;
  if (k == "t") return n.type;
  return {};
}

std::string_view kind(const Tn& n) { return n.type; }
std::string_view leaf(const Tn& n) { return n.text; }

// The first named child filling `name`, or null.
const Tn* child(const Tn& n, std::string_view name) { return n.child(name); }

// The first named child of type `type`, or null.
const Tn* child_of_type(const Tn& n, std::string_view type) {
  for (const Tn& c : kids(n)) {
    if (c.type == type) return &c;
  }
  return nullptr;
}

bool has_token(const Tn& n, std::string_view token) { return n.has_token(token); }

// Position of a node as the tree gives it; the numbers are copied without shifting their base.
struct Span {
  int64_t line = 0, column = 0, end_line = 0, end_column = 0;
};

Span span_of(const Tn& n) { return {n.line, n.column, n.end_line, n.end_column}; }

// Names nest at most as deep as a dotted name is long; the bound keeps a
// pathological tree from running the helpers below deep.
constexpr int kMaxNameDepth = 64;

// The dotted text of a name (`a`, `a.b.c`): identifiers and scoped names.
std::string dotted(const Tn& n, int depth = 0) {
  // The simple kinds are answered before the depth check, so the bound only stops names that nest
  // further.
  const std::string_view t = kind(n);
  if (t == "identifier" || t == "type_identifier" || t == "this" || t == "super") return std::string(leaf(n));
  if (depth > kMaxNameDepth) return {};
  if (t == "scoped_identifier" || t == "field_access" || t == "scoped_type_identifier") {
    std::string out;
    for (const Tn& c : kids(n)) {
      const std::string_view ct = kind(c);
      if (ct == "annotation" || ct == "marker_annotation" || ct == "type_arguments") continue;
      std::string part = dotted(c, depth + 1);
      // One part without a dotted form empties the whole name. `f().x` has a call as its first
      // part, so the result is "" and not a misleading "x"; receiver_of relies on that to tell a
      // plain path from an expression.
      if (part.empty()) return {};
      if (!out.empty()) out += '.';
      out += part;
    }
    return out;
  }
  if (t == "generic_type") {
    // The first type name among the children is the generic type itself, since the arguments sit
    // in a node of their own: `Map<String, Integer>` gives "Map".
    for (const Tn& c : kids(n)) {
      if (kind(c) == "type_identifier" || kind(c) == "scoped_type_identifier") return dotted(c, depth + 1);
    }
  }
  return {};
}

// A type as written with its generic arguments and annotations dropped:
// `Map.Entry`, `int`, `String[]`.
std::string type_text(const Tn* n, int depth = 0) {
  // Null is accepted so that callers can pass the result of child() straight in; a missing type
  // reads as "".
  if (!n || depth > kMaxNameDepth) return {};
  const std::string_view t = kind(*n);
  if (t == "array_type") {
    std::string element = type_text(child(*n, "element"), depth + 1);
    if (element.empty()) return {};
    const Tn* dims = child(*n, "dimensions");
    // One pair is written for each '[' in the dimensions, whatever stands between them: a text of
    // "[][]" on `int` gives "int[][]". Without any readable '[' the type still counts as an array
    // of one dimension.
    std::string brackets = "[]";
    if (dims) {
      const std::string_view d = leaf(*dims);
      brackets.clear();
      for (char ch : d) {
        if (ch == '[') brackets += "[]";
      }
      if (brackets.empty()) brackets = "[]";
    }
    return element + brackets;
  }
  if (t == "type_identifier" || t == "scoped_type_identifier" || t == "generic_type") return dotted(*n, depth + 1);
  if (t == "integral_type" || t == "floating_point_type" || t == "boolean_type" || t == "void_type") {
    return std::string(leaf(*n));
  }
  if (t == "annotated_type") {
    for (const Tn& c : kids(*n)) {
      if (kind(c) != "annotation" && kind(c) != "marker_annotation") return type_text(&c, depth + 1);
    }
  }
  // A kind not handled above gives its own text, which is empty when the node carries none.
  return std::string(leaf(*n));
}

// The classes of java.lang most calls go to (every file sees them without
// an import): a call on one of them, or on a value declared as one, is a
// call of the standard library, not an unresolved name of the project.
bool is_java_lang_type(std::string_view name) {
  // Built once, on the first call; the views point at string literals, which live as long as the
  // program. The match is on the exact simple name, so "String" is found while "String[]" and
  // "java.lang.String" are not. Callers also check imported_, because a single-type import hides
  // the java.lang class of the same name.
  static const std::unordered_set<std::string_view> kTypes = {
      "String", "StringBuilder", "StringBuffer", "System", "Math", "StrictMath", "Integer", "Long", "Short",
      "Byte", "Character", "Boolean", "Double", "Float", "Number", "Object", "Class", "Thread", "Runtime",
      "Enum", "Throwable", "Exception", "RuntimeException", "Error", "Iterable", "CharSequence", "Comparable",
      "ClassLoader", "ThreadLocal", "Void", "Runnable", "AutoCloseable", "Cloneable", "Process", "ProcessBuilder",
      "StackTraceElement", "Module", "Record", "IllegalArgumentException", "IllegalStateException",
      "NullPointerException", "IndexOutOfBoundsException", "ArrayIndexOutOfBoundsException",
      "StringIndexOutOfBoundsException", "UnsupportedOperationException", "ClassCastException",
      "ArithmeticException", "NumberFormatException", "InterruptedException", "CloneNotSupportedException",
      "SecurityException", "ReflectiveOperationException", "ClassNotFoundException", "AssertionError",
      "InternalError", "OutOfMemoryError", "StackOverflowError", "LinkageError"};
  return kTypes.count(name) > 0;
}

bool is_type_declaration(std::string_view t) {
  // A kind added here also needs its case in node_type_of_declaration and declaration_kind, which
  // treat whatever they do not know as a class.
  return t == "class_declaration" || t == "interface_declaration" || t == "enum_declaration" ||
         t == "record_declaration" || t == "annotation_type_declaration";
}

const char* node_type_of_declaration(std::string_view t) {
  // Annotation types share the INTERFACE node type with interfaces; the "kind" metadata from
  // declaration_kind is what tells them apart.
  if (t == "interface_declaration" || t == "annotation_type_declaration") return "INTERFACE";
  if (t == "enum_declaration") return "ENUM";
  if (t == "record_declaration") return "RECORD";
  return "CLASS";
}

const char* declaration_kind(std::string_view t) {
  // These words are also stored in class_kinds_ and compared there with "interface" and
  // "annotation" to apply the rules for interface members, so changing one means changing those
  // comparisons.
  if (t == "interface_declaration") return "interface";
  if (t == "annotation_type_declaration") return "annotation";
  if (t == "enum_declaration") return "enum";
  if (t == "record_declaration") return "record";
  return "class";
}

// Modifier keywords and annotation names of a declaration.
struct Modifiers {
  std::vector<std::string> keywords;
  std::vector<std::string> annotations;
  // Compares whole keywords as they are written in the source, so the case and spelling must
  // match.
  bool has(std::string_view k) const {
    for (const std::string& w : keywords) {
      if (w == k) return true;
    }
    return false;
  }
};

Modifiers modifiers_of(const Tn& decl) {
  Modifiers m;
  const Tn* mods = child_of_type(decl, "modifiers");
  if (!mods) return m;
  for (std::string_view w : mods->tokens()) {
    // The "@" token is skipped because it introduces an annotation, which is collected by name
    // further down.
    if (w != "@") m.keywords.emplace_back(w);
  }
  // A modifiers node made of keywords only is a leaf: its text is the keywords.
  if (kids(*mods).empty() && m.keywords.empty()) {
    std::string word;
    // The space added at the end flushes the last word: "public static" becomes "public static ",
    // and both words are stored without a second check after the loop.
    for (char ch : std::string(leaf(*mods)) + " ") {
      if (ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r') {
        if (!word.empty()) m.keywords.push_back(word);
        word.clear();
      } else {
        word.push_back(ch);
      }
    }
  }
  for (const Tn& c : kids(*mods)) {
    if (kind(c) == "annotation" || kind(c) == "marker_annotation") {
      if (const Tn* name = child(c, "name")) m.annotations.push_back(dotted(*name));
    }
  }
  return m;
}

std::string visibility_of(const Modifiers& m) {
  // With none of the three keywords the answer is "package", Java's default access. That is not
  // the default inside an interface, so the callers for fields and methods settle that case
  // themselves.
  if (m.has("public")) return "public";
  if (m.has("protected")) return "protected";
  if (m.has("private")) return "private";
  return "package";
}

// ---- the walk ----

// What a name in scope is: a local (parameter, local variable) or a field
// of an enclosing class; `type` is its declared type ("" when `var` or
// untyped and not inferable).
struct Binding {
  std::string type;
  // True for fields, record components and enum constants. receiver_of turns it into the receiver
  // kind "field" or "local", and a compact constructor uses it to choose the names it takes over.
  bool field = false;
  // `var x = f()`: "<line>:<column>" of the call whose result x holds.
  std::string from_call;
};

// One lexical context: a class body or a member's body.
struct Context {
  // Null only for the file's top context. type_declaration tests this to tell a top-level type
  // from one declared inside a method body, as neither of them sits in a class context.
  const Context* parent = nullptr;
  std::string container;    // the node that CONTAINS what is found here
  std::string class_qual;   // dotted name of the innermost class in the file ("Outer.Inner")
  // Id of the innermost named class. An anonymous body keeps the id of the class around it, so
  // this may differ from `container`.
  std::string class_id;
  std::string owner;        // the id parent of calls here ("Outer.method", "Outer")
  std::string anonymous_super;  // inside an anonymous class body: the type it extends or implements
  // Also true for an anonymous body. A method's or initializer's context leaves it false, which is
  // how the walk knows that a block there is ordinary code.
  bool is_class = false;
  bool is_static = false;   // a static member's body
  std::unordered_map<std::string, Binding> names;

  const Binding* lookup(const std::string& name) const {
    // The innermost context wins, so a parameter hides a field of the same name and a field hides
    // one of an outer class. Null means that no enclosing scope declares the name in this file; it
    // may still be a type or an inherited field.
    for (const Context* c = this; c; c = c->parent) {
      if (const auto it = c->names.find(name); it != c->names.end()) return &it->second;
    }
    return nullptr;
  }
};

// Holds the state for one file and is good for a single run, since run moves the result out. The
// order matters: the package is read first because qualified names need it, and a type's fields
// are entered before its body is walked because methods may use fields declared below them.
class Analyzer {
 public:
  Analyzer(const std::string& file) : ids_(file) {
    out_.file = file;
    out_.module_id = ids_.claim(lang::module_id(file));
  }

  lang::FileAnalysis run(const Tn& tree) {
    Node module;
    module.id = out_.module_id;
    module.type = "MODULE";
    module.name = out_.file;
    module.file = out_.file;
    const Span s = span_of(tree);
    module.line = 1;
    module.end_line = s.end_line;
    module.end_column = s.end_column;
    module.metadata["language"] = "java";
    // An index is kept instead of a reference because package_declaration adds a node, and growing
    // the vector may move the module node.
    const size_t module_index = out_.nodes.size();
    out_.nodes.push_back(std::move(module));

    Context& top = contexts_.emplace_back();
    top.container = out_.module_id;
    // The package comes first in a well-formed file; look for it before the walk.
    for (const Tn& c : kids(tree)) {
      if (kind(c) == "package_declaration") package_declaration(c, top);
    }
    if (!package_.empty()) {
      out_.nodes[module_index].metadata["package"] = package_;
      // Where the package tree starts (`src/main/java`): the folder above
      // the package's own folders, when the file lies where its package says.
      std::string tail = package_;
      std::replace(tail.begin(), tail.end(), '.', '/');
      const size_t slash = out_.file.rfind('/');
      const std::string folder = slash == std::string::npos ? std::string() : out_.file.substr(0, slash);
      // The file lies directly in its package's folders, so the root is the empty path. This is
      // different from leaving "sourceRoot" out, which happens when the folder does not match the
      // package.
      if (folder == tail) {
        out_.nodes[module_index].metadata["sourceRoot"] = "";
      } else if (folder.size() > tail.size() && folder.ends_with("/" + tail)) {
        out_.nodes[module_index].metadata["sourceRoot"] = folder.substr(0, folder.size() - tail.size() - 1);
      }
    }
    walk(tree, top);
    // A member is not moved on return by itself, so the move is spelled out; the Analyzer has no
    // usable result left afterwards.
    return std::move(out_);
  }

 private:
  // One pending visit. Both pointers are borrowed: the node from the tree, which must outlive the
  // walk, and the context from contexts_.
  struct Item {
    const Tn* node;
    Context* ctx;
  };

  // Visits nodes in source order with an explicit stack, so deeply nested code does not use up the
  // call stack. The order carries meaning: a local is bound when its declaration is reached, and
  // later calls see it. Nested blocks in a method share the method's context, so a later
  // declaration of the same name replaces the earlier binding.
  void walk(const Tn& root, Context& ctx) {
    std::vector<Item> stack;
    stack.push_back({&root, &ctx});
    while (!stack.empty()) {
      const Item item = stack.back();
      stack.pop_back();
      const Tn& n = *item.node;
      Context& c = *item.ctx;
      const std::string_view t = kind(n);
      std::vector<Item> next;  // children to visit, in source order
      // Queues the children of the current node in the given context, except those filling one of
      // the named fields, which the caller has already read.
      auto visit_children = [&](Context& in, std::initializer_list<std::string_view> skip_fields = {}) {
        for (const Tn& k : kids(n)) {
          bool skip = false;
          for (std::string_view f : skip_fields) skip = skip || str(k, "f") == f;
          if (!skip) next.push_back({&k, &in});
        }
      };
      if (t == "package_declaration") {
        // read before the walk
      } else if (t == "import_declaration") {
        import_declaration(n);
      } else if (is_type_declaration(t)) {
        Context& body = type_declaration(n, c);
        // Only the body is queued. The name, supertypes and record components are read by
        // type_declaration itself, and visiting the components again would treat them as plain
        // parameters.
        if (const Tn* b = child(n, "body")) next.push_back({b, &body});
      } else if (t == "class_body" || t == "interface_body" || t == "enum_body" || t == "enum_body_declarations" ||
                 t == "annotation_type_body") {
        // A body node opens no scope: the context made by its declaration is passed through as it
        // is.
        visit_children(c);
      } else if (t == "enum_constant") {
        enum_constant(n, c);
        if (const Tn* args = child(n, "arguments")) next.push_back({args, &c});
        if (const Tn* b = child(n, "body")) {
          // A constant with a body is an anonymous subclass of its enum, so the enum's own name is
          // given as the supertype. The constant's arguments are evaluated outside that body and
          // keep the enum's context.
          Context& body = anonymous_class(c, c.class_qual);
          next.push_back({b, &body});
        }
      } else if (t == "field_declaration" || t == "constant_declaration") {
        field_declaration(n, c);
        for (const Tn& k : kids(n)) {
          // Only the initializers are walked, since the declaration itself is done. In `int a =
          // f(), b = g();` each declarator adds its own value.
          if (str(k, "f") != "declarator") continue;
          if (const Tn* v = child(k, "value")) next.push_back({v, &member_context(c, n)});
        }
      } else if (t == "method_declaration" || t == "constructor_declaration" ||
                 t == "compact_constructor_declaration" || t == "annotation_type_element_declaration") {
        Context& body = method_declaration(n, c);
        if (const Tn* b = child(n, "body")) next.push_back({b, &body});
      } else if (t == "static_initializer" || (t == "block" && c.is_class)) {
        // Besides static initializers this takes a block met directly in a class context, such as
        // an instance initializer. It gets a context that is no class, so locals declared in it
        // stay out of the class's names and blocks nested in it are plain code. Its calls are
        // contained by the class and named after it.
        Context& body = contexts_.emplace_back();
        body.parent = &c;
        body.container = c.class_id;
        body.class_qual = c.class_qual;
        body.class_id = c.class_id;
        body.owner = c.class_qual;
        body.anonymous_super = c.anonymous_super;
        body.is_static = t == "static_initializer";
        visit_children(body);
      } else if (t == "local_variable_declaration") {
        const std::string type = type_text(child(n, "type"));
        for (const Tn& k : kids(n)) {
          if (str(k, "f") != "declarator") continue;
          const Tn* value = child(k, "value");
          std::string declared = type;
          std::string from_call;
          if (declared == "var" && value) {
            declared = created_type(*value);
            if (kind(*value) == "method_invocation") {
              if (const Tn* callee = child(*value, "name")) {
                const Span at = span_of(*callee);
                from_call = std::to_string(at.line) + ":" + std::to_string(at.column);
              }
            }
          }
          if (const Tn* name = child(k, "name")) {
            c.names[std::string(leaf(*name))] = {declared, false, std::move(from_call)};
          }
          if (value) next.push_back({value, &c});
        }
      } else if (t == "formal_parameter" || t == "catch_formal_parameter" || t == "resource" ||
                 t == "enhanced_for_statement" || t == "spread_parameter") {
        // The name is bound before the children are queued, so the body of a loop, for instance,
        // already knows its variable. Name and type are then left out, which leaves the parts that
        // can hold calls.
        bind_declared(n, c);
        visit_children(c, {"name", "type", "dimensions"});
      } else if (t == "lambda_expression") {
        if (const Tn* p = child(n, "parameters")) {
          // Parameters without a written type (`x -> ...`, `(a, b) -> ...`) are bound with an
          // empty type, which still matters: they hide a field of the same name, whose type would
          // otherwise be given to the call. Typed parameters are reached as formal_parameter nodes
          // through visit_children.
          if (kind(*p) == "identifier") c.names[std::string(leaf(*p))] = {"", false};
          for (const Tn& k : kids(*p)) {
            if (kind(k) == "identifier") c.names[std::string(leaf(k))] = {"", false};
          }
        }
        visit_children(c);
      } else if (t == "instanceof_expression") {
        // `x instanceof Foo f` binds f as a Foo.
        if (const Tn* name = child(n, "name")) c.names[std::string(leaf(*name))] = {type_text(child(n, "right")), false};
        visit_children(c);
      } else if (t == "method_invocation") {
        method_invocation(n, c);
        // The receiver and the arguments are visited too, so in `a.f(g()).h()` the calls of `h`,
        // `f` and `g` each get a node.
        visit_children(c, {"name"});
      } else if (t == "object_creation_expression") {
        object_creation(n, c);
        const Tn* body = child_of_type(n, "class_body");
        for (const Tn& k : kids(n)) {
          // The body is recognised by address, as it fills no field checked here. Only the body
          // sees the anonymous context; the constructor arguments belong to the code around it.
          if (&k == body) {
            Context& anon = anonymous_class(c, type_text(child(n, "type")));
            next.push_back({&k, &anon});
          } else if (str(k, "f") != "type") {
            next.push_back({&k, &c});
          }
        }
      } else if (t == "explicit_constructor_invocation") {
        constructor_invocation(n, c);
        visit_children(c);
      } else {
        visit_children(c);
      }
      // The stack gives back the last item first, so the children are pushed in reverse to be
      // visited in source order.
      for (auto it = next.rbegin(); it != next.rend(); ++it) stack.push_back(*it);
    }
  }

  // The context of a field's initializer: the class itself, marked static
  // for a static field.
  Context& member_context(Context& cls, const Tn& decl) {
    // An instance field's initializer needs no scope of its own, so the class context itself is
    // returned and nothing is created.
    if (!modifiers_of(decl).has("static")) return cls;
    Context& body = contexts_.emplace_back();
    body.parent = &cls;
    body.container = cls.class_id;
    body.class_qual = cls.class_qual;
    body.class_id = cls.class_id;
    body.owner = cls.class_qual;
    body.is_static = true;
    return body;
  }

  // An anonymous class body: its members' calls belong to the enclosing
  // class, and the type it extends is searched first.
  Context& anonymous_class(Context& outer, const std::string& super_type) {
    Context& body = contexts_.emplace_back();
    // Names of the enclosing code stay reachable through the parent, as a Java anonymous class may
    // use the locals around it. A non-empty anonymous_super together with is_class is what
    // method_declaration later reads as "member of an anonymous class".
    body.parent = &outer;
    body.container = outer.container;
    body.class_qual = outer.class_qual;
    body.class_id = outer.class_id;
    body.owner = outer.owner;
    body.anonymous_super = super_type;
    body.is_class = true;
    return body;
  }

  // The class of `new C(...)`, for `var x = new C()`; "" for anything else.
  static std::string created_type(const Tn& value) {
    // With a class body the object is of an unnamed subclass, so no type is claimed for it.
    if (kind(value) == "object_creation_expression" && !child_of_type(value, "class_body")) {
      return type_text(child(value, "type"));
    }
    if (kind(value) == "cast_expression") return type_text(child(value, "type"));
    return {};
  }

  void bind_declared(const Tn& n, Context& c) {
    const Tn* name = child(n, "name");
    std::string type;
    if (kind(n) == "catch_formal_parameter") {
      if (const Tn* ct = child_of_type(n, "catch_type")) {
        // A multi-catch has no one type.
        if (kids(*ct).size() == 1) type = type_text(&kids(*ct)[0]);
      }
    } else if (kind(n) == "spread_parameter") {
      // A varargs parameter keeps its name inside a declarator child, so the name looked up at the
      // top is replaced.
      for (const Tn& k : kids(n)) {
        if (kind(k) == "variable_declarator") name = child(k, "name");
      }
      type.clear();  // an array of the element type: no methods of ours
    } else {
      type = type_text(child(n, "type"));
      // A resource such as `var in = new Foo()` can be typed by its value. In `for (var x : xs)`
      // the value is the collection and not the element, so a plain name there leaves x untyped.
      if (type == "var") {
        if (const Tn* v = child(n, "value")) type = created_type(*v);
        else type.clear();
      }
    }
    // A resource that only mentions an existing variable, `try (r)`, declares no name and binds
    // nothing.
    if (name && kind(*name) == "identifier") c.names[std::string(leaf(*name))] = {type, false};
  }

  // The start is taken from `at`, mostly the declared name, and the end from `end`, the whole
  // declaration. The returned reference is good only until the next add_node, because the vector
  // may move its elements; callers copy the id first when they add more nodes.
  Node& add_node(std::string id, const char* type, std::string name, const Span& at, const Span& end) {
    Node& node = out_.nodes.emplace_back();
    node.id = std::move(id);
    node.type = type;
    node.name = std::move(name);
    node.file = out_.file;
    node.line = at.line;
    node.column = at.column;
    node.end_line = end.end_line;
    node.end_column = end.end_column;
    return node;
  }

  // Grows the edge list only, so a Node reference the caller holds stays valid across this call.
  void add_edge(const std::string& src, const std::string& dst, const char* type) {
    Edge& e = out_.edges.emplace_back();
    e.src = src;
    e.dst = dst;
    e.type = type;
  }

  void package_declaration(const Tn& n, Context&) {
    // The children are searched because annotations may stand before the name; the first name
    // found ends the method.
    for (const Tn& c : kids(n)) {
      if (kind(c) == "identifier" || kind(c) == "scoped_identifier") {
        package_ = dotted(c);
        const Span s = span_of(n);
        Node& ns = add_node(ids_.make("NAMESPACE", package_), "NAMESPACE", package_, s, s);
        ns.metadata["kind"] = "package";
        add_edge(out_.module_id, ns.id, "CONTAINS");
        return;
      }
    }
  }

  // Makes an IMPORT node, and for an import of one name also an IMPORT_BINDING. `import static
  // java.lang.Math.max;` has the path "java.lang.Math.max", kind "static", and binds "max" from
  // source "java.lang.Math". `import java.util.*;` is named "java.util.*" with path "java.util",
  // kind "on-demand", and binds nothing.
  void import_declaration(const Tn& n) {
    const bool is_static = has_token(n, "static");
    std::string path;
    bool on_demand = false;
    for (const Tn& c : kids(n)) {
      if (kind(c) == "identifier" || kind(c) == "scoped_identifier") path = dotted(c);
      if (kind(c) == "asterisk") on_demand = true;
    }
    if (path.empty()) return;
    const Span s = span_of(n);
    const std::string hash = lang::position_hash(s.line, s.column);
    const std::string name = on_demand ? path + ".*" : path;
    Node& imp = add_node(ids_.make("IMPORT", name, std::nullopt, hash), "IMPORT", name, s, s);
    imp.metadata["kind"] = is_static ? (on_demand ? "static-on-demand" : "static") : (on_demand ? "on-demand" : "single");
    imp.metadata["path"] = path;
    imp.metadata["static"] = is_static;
    // For a path without a dot rfind gives npos, and npos + 1 wraps to 0, so the whole path is
    // taken. Imports stand before the types in Java, so the set is complete when the first call is
    // checked against it.
    if (!on_demand && !is_static) imported_.insert(path.substr(path.rfind('.') + 1));
    // Copied because adding the binding node below may move `imp`.
    const std::string import_id = imp.id;
    add_edge(out_.module_id, import_id, "CONTAINS");
    // A wildcard brings in no name that could be listed from this file alone.
    if (on_demand) return;
    const size_t dot = path.rfind('.');
    const std::string simple = dot == std::string::npos ? path : path.substr(dot + 1);
    const std::string source = dot == std::string::npos ? std::string() : path.substr(0, dot);
    Node& b = add_node(ids_.make("IMPORT_BINDING", simple, std::nullopt, hash), "IMPORT_BINDING", simple, s, s);
    b.metadata["importedName"] = simple;
    b.metadata["source"] = source;
    b.metadata["static"] = is_static;
    add_edge(import_id, b.id, "CONTAINS");
  }

  std::vector<std::string> type_list_texts(const Tn* holder) {
    std::vector<std::string> out;
    if (!holder) return out;
    // Accepts both shapes: a holder whose types are wrapped in a type_list and one that holds them
    // directly. A null holder, a type without such a clause, gives an empty list.
    for (const Tn& c : kids(*holder)) {
      if (kind(c) == "type_list") {
        for (const Tn& t : kids(c)) out.push_back(type_text(&t));
      } else {
        std::string text = type_text(&c);
        if (!text.empty()) out.push_back(text);
      }
    }
    return out;
  }

  Context& type_declaration(const Tn& n, Context& outer) {
    const std::string_view t = kind(n);
    const Tn* name_node = child(n, "name");
    const std::string name = name_node ? std::string(leaf(*name_node)) : std::string();
    const Span at = name_node ? span_of(*name_node) : span_of(n);
    const Modifiers mods = modifiers_of(n);
    // A class inside a method body is named after the member it sits in.
    const bool local = !outer.is_class && outer.parent != nullptr;
    // The id parent and the lookup name differ for local classes. `Inner` in class `Outer` has
    // parent "Outer" and the name "Outer.Inner"; `L` declared in method `run` of `Outer` has
    // parent "Outer.run" but is simply "L".
    const std::string parent = local ? outer.owner : outer.class_qual;
    const char* type = node_type_of_declaration(t);
    Node& node = add_node(ids_.make(type, name, parent.empty() ? std::nullopt : std::optional<std::string_view>(parent)),
                          type, name, at, span_of(n));
    const std::string qual = outer.class_qual.empty() || local ? name : outer.class_qual + "." + name;
    // Nested names for lookup: a local class is found by its own name.
    node.metadata["kind"] = declaration_kind(t);
    node.metadata["className"] = qual;
    node.metadata["qualifiedName"] = package_.empty() ? qual : package_ + "." + qual;
    node.metadata["visibility"] = visibility_of(mods);
    if (!outer.class_qual.empty() && !local) node.metadata["outerClass"] = outer.class_qual;
    if (local) node.metadata["local"] = true;
    if (mods.has("static")) node.metadata["static"] = true;
    if (mods.has("abstract")) node.metadata["abstract"] = true;
    if (mods.has("final")) node.metadata["final"] = true;
    if (!mods.annotations.empty()) node.metadata["annotations"] = mods.annotations;
    if (t == "class_declaration") {
      if (const Tn* sc = child(n, "superclass")) {
        for (const Tn& c : kids(*sc)) node.metadata["superClass"] = type_text(&c);
      }
      const std::vector<std::string> ifaces = type_list_texts(child(n, "interfaces"));
      if (!ifaces.empty()) node.metadata["interfaces"] = ifaces;
    } else if (t == "interface_declaration") {
      // An interface's `extends` list is found by node type and stored under the same "interfaces"
      // key as a class's `implements` list, so a reader handles both alike.
      const std::vector<std::string> ext = type_list_texts(child_of_type(n, "extends_interfaces"));
      if (!ext.empty()) node.metadata["interfaces"] = ext;
    } else if (t == "enum_declaration" || t == "record_declaration") {
      const std::vector<std::string> ifaces = type_list_texts(child(n, "interfaces"));
      if (!ifaces.empty()) node.metadata["interfaces"] = ifaces;
    }
    // Top-level public types are what the file gives out; interfaces'
    // members are public whatever they say.
    const bool exported = mods.has("public") || (outer.is_class && (class_kinds_[outer.class_id] == "interface" ||
                                                                     class_kinds_[outer.class_id] == "annotation"));
    node.exported = exported;
    const std::string id = node.id;
    add_edge(outer.container, id, "CONTAINS");
    // In an ordinary class body the container is the class itself and the edge above is enough. In
    // an anonymous body inside a method the container is the method's scope, so the named class
    // around it gets an edge as well.
    if (outer.is_class && !outer.class_id.empty() && outer.class_id != outer.container) {
      add_edge(outer.class_id, id, "CONTAINS");
    }
    if (outer.class_qual.empty() && exported) out_.exports.push_back({name, id, declaration_kind(t), std::nullopt});

    Context& body = contexts_.emplace_back();
    body.parent = &outer;
    body.container = id;
    body.class_qual = qual;
    body.class_id = id;
    body.owner = qual;
    body.is_class = true;
    // Recorded before the body is queued, because fields, methods and nested types look the kind
    // up by this id.
    class_kinds_[id] = declaration_kind(t);
    // Fields are in scope in the whole body, before their declarations too.
    if (const Tn* b = child(n, "body")) prescan_fields(*b, body, name);
    if (t == "record_declaration") record_components(n, body, qual);
    return body;
  }

  void prescan_fields(const Tn& body, Context& cls, const std::string& class_name) {
    // Enters names only and makes no nodes; those come when the walk reaches each declaration.
    // Without this pass a method using `helper.go()` above the line `Helper helper;` would find no
    // binding for `helper`.
    for (const Tn& m : kids(body)) {
      const std::string_view mt = kind(m);
      if (mt == "enum_body_declarations") {
        // An enum keeps the members after its constants in a nested node, yet they belong to the
        // same class scope.
        prescan_fields(m, cls, class_name);
      } else if (mt == "field_declaration" || mt == "constant_declaration") {
        const std::string type = type_text(child(m, "type"));
        for (const Tn& k : kids(m)) {
          if (str(k, "f") != "declarator") continue;
          if (const Tn* name = child(k, "name")) cls.names[std::string(leaf(*name))] = {type, true};
        }
      } else if (mt == "enum_constant") {
        // A constant is a value of its own enum, so it is bound with the enum's simple name as its
        // type.
        if (const Tn* name = child(m, "name")) cls.names[std::string(leaf(*name))] = {class_name, true};
      }
    }
  }

  void record_components(const Tn& n, Context& body, const std::string& qual) {
    const Tn* params = child(n, "parameters");
    if (!params) return;
    int64_t index = 0;
    // A component becomes both a VARIABLE node and a name in the record's scope, marked as a
    // field. The second part lets methods type `x.f()` by it and gives a compact constructor its
    // parameters.
    for (const Tn& p : kids(*params)) {
      if (kind(p) != "formal_parameter") continue;
      const Tn* name = child(p, "name");
      if (!name) continue;
      const std::string field_name(leaf(*name));
      const std::string type = type_text(child(p, "type"));
      Node& v = add_node(ids_.make("VARIABLE", field_name, qual), "VARIABLE", field_name, span_of(*name), span_of(p));
      v.metadata["kind"] = "component";
      v.metadata["className"] = qual;
      v.metadata["type"] = type;
      v.metadata["index"] = index++;
      body.names[field_name] = {type, true};
      add_edge(body.class_id, v.id, "CONTAINS");
      add_edge(body.class_id, v.id, "HAS_FIELD");
    }
  }

  void enum_constant(const Tn& n, Context& c) {
    const Tn* name_node = child(n, "name");
    if (!name_node) return;
    const std::string name(leaf(*name_node));
    // The node starts at the constant's name and ends after its arguments and body, if it has
    // them.
    Node& k = add_node(ids_.make("CONSTANT", name, c.class_qual), "CONSTANT", name, span_of(*name_node), span_of(n));
    k.metadata["kind"] = "enum";
    k.metadata["className"] = c.class_qual;
    k.metadata["type"] = c.class_qual;
    k.metadata["static"] = true;
    k.exported = true;
    add_edge(c.class_id, k.id, "CONTAINS");
    add_edge(c.class_id, k.id, "HAS_FIELD");
  }

  void field_declaration(const Tn& n, Context& c) {
    const Modifiers mods = modifiers_of(n);
    // Interface fields are implicitly public, static and final in Java, so the values below are
    // set even when no such keyword is written.
    const bool in_interface = class_kinds_[c.class_id] == "interface" || class_kinds_[c.class_id] == "annotation";
    const std::string type = type_text(child(n, "type"));
    // One declaration can hold several variables: `int a, b;` gives two nodes that share type and
    // modifiers.
    for (const Tn& d : kids(n)) {
      if (str(d, "f") != "declarator") continue;
      const Tn* name_node = child(d, "name");
      if (!name_node) continue;
      const std::string name(leaf(*name_node));
      Node& v = add_node(ids_.make("VARIABLE", name, c.class_qual), "VARIABLE", name, span_of(*name_node), span_of(d));
      v.metadata["kind"] = "field";
      v.metadata["className"] = c.class_qual;
      v.metadata["type"] = type;
      v.metadata["visibility"] = in_interface ? "public" : visibility_of(mods);
      if (mods.has("static") || in_interface) v.metadata["static"] = true;
      if (mods.has("final") || in_interface) v.metadata["final"] = true;
      v.exported = in_interface || mods.has("public");
      const std::string id = v.id;
      if (!c.class_id.empty()) {
        add_edge(c.class_id, id, "CONTAINS");
        add_edge(c.class_id, id, "HAS_FIELD");
      }
    }
  }

  Context& method_declaration(const Tn& n, Context& c) {
    const std::string_view t = kind(n);
    const Tn* name_node = child(n, "name");
    // A declaration without a name node falls back to "<init>", and the node is then placed at the
    // start of the declaration.
    const std::string name = name_node ? std::string(leaf(*name_node)) : std::string("<init>");
    const Modifiers mods = modifiers_of(n);
    const bool constructor = t == "constructor_declaration" || t == "compact_constructor_declaration";
    const std::string kind_of_class = class_kinds_[c.class_id];
    const bool in_interface = kind_of_class == "interface" || kind_of_class == "annotation";
    // A member of an anonymous class is no member of the class around it:
    // its id and its calls' ids are named after the member the class is in.
    const bool anonymous = c.is_class && !c.anonymous_super.empty();
    // For `run` of an anonymous class created in `App.start` the parent is "App.start", so the
    // calls inside it are named after "App.start.run". The reference into the context stays valid
    // when the body's context is added below, because a deque does not move its elements.
    const std::string& id_parent = anonymous ? c.owner : c.class_qual;
    Node& m = add_node(ids_.make("METHOD", name, id_parent.empty() ? std::nullopt : std::optional<std::string_view>(id_parent)),
                       "METHOD", name, name_node ? span_of(*name_node) : span_of(n), span_of(n));
    m.metadata["kind"] = constructor ? "constructor" : "method";
    m.metadata["className"] = c.class_qual;
    m.metadata["visibility"] = in_interface && !mods.has("private") ? "public" : visibility_of(mods);
    m.metadata["static"] = mods.has("static");
    // In an interface a method with neither a body nor `static` is abstract without saying so; a
    // `default` method has a body and is not.
    if (mods.has("abstract") || (in_interface && !child(n, "body") && !mods.has("static"))) m.metadata["abstract"] = true;
    if (mods.has("default")) m.metadata["default"] = true;
    if (!mods.annotations.empty()) m.metadata["annotations"] = mods.annotations;
    if (!constructor) m.metadata["returnType"] = type_text(child(n, "type"));
    m.exported = in_interface || mods.has("public");
    if (anonymous) m.metadata["anonymous"] = true;
    // Copied because the scope and parameter nodes added below may move `m`, which must not be
    // used after that.
    const std::string id = m.id;
    if (anonymous) {
      add_edge(c.container, id, "CONTAINS");
    } else if (!c.class_id.empty()) {
      add_edge(c.class_id, id, "CONTAINS");
      add_edge(c.class_id, id, "HAS_METHOD");
    }

    Context& body = contexts_.emplace_back();
    body.parent = &c;
    // A method without a body (abstract, native, an interface's) has no
    // scope: its parameters belong to the method itself.
    const bool has_body = child(n, "body") != nullptr;
    body.container = has_body ? id + ":scope" : id;
    body.class_qual = c.class_qual;
    body.class_id = c.class_id;
    body.owner = id_parent.empty() ? name : id_parent + "." + name;
    // Kept so that calls in this method can be marked with the supertype. is_class stays false, so
    // types and blocks inside are not taken for members of the anonymous class.
    body.anonymous_super = c.anonymous_super;
    body.is_static = mods.has("static");
    if (has_body) {
      const Span whole = span_of(n);
      Node& scope = add_node(ids_.claim(body.container), "SCOPE", "method", whole, whole);
      scope.metadata["kind"] = "method";
      add_edge(id, body.container, "HAS_SCOPE");
    }

    std::vector<std::string> param_types;
    bool varargs = false;
    const Tn* params = child(n, "parameters");
    if (t == "compact_constructor_declaration") {
      // Its parameters are the record's components.
      for (const auto& [pname, binding] : c.names) {
        // Bound as locals because inside a compact constructor the component's name means the
        // parameter and not yet the field.
        if (binding.field) body.names[pname] = {binding.type, false};
      }
    }
    int64_t index = 0;
    if (params) {
      for (const Tn& p : kids(*params)) {
        const std::string_view pt = kind(p);
        if (pt != "formal_parameter" && pt != "spread_parameter") continue;
        const Tn* pname = child(p, "name");
        std::string ptype = type_text(child(p, "type"));
        if (pt == "spread_parameter") {
          varargs = true;
          for (const Tn& k : kids(p)) {
            // The type of a varargs parameter is found by position: it is the first child that is
            // neither the modifiers nor the declarator. `String... args` is recorded as
            // "String...".
            if (kind(k) == "variable_declarator") pname = child(k, "name");
            else if (kind(k) != "modifiers" && ptype.empty()) ptype = type_text(&k);
          }
          ptype += "...";
        }
        // Stored before the name is checked, so "paramCount" and "paramTypes" also cover a
        // parameter that has no name node.
        param_types.push_back(ptype);
        if (!pname) continue;
        const std::string pn(leaf(*pname));
        Node& pnode = add_node(ids_.make("PARAMETER", pn, body.owner), "PARAMETER", pn, span_of(*pname), span_of(p));
        pnode.metadata["index"] = index++;
        pnode.metadata["type"] = ptype;
        add_edge(body.container, pnode.id, "CONTAINS");
        // Within the body a varargs name is an array, so its element type is withheld; otherwise a
        // call on it would be looked up in the element's class.
        body.names[pn] = {pt == "spread_parameter" ? std::string() : ptype, false};
      }
    }
    // `out_.nodes` may have grown: find the method again by position.
    for (auto it = out_.nodes.rbegin(); it != out_.nodes.rend(); ++it) {
      // Searched from the back, the method is found soon: only its own scope and parameters were
      // added after it.
      if (it->id == id) {
        it->metadata["paramCount"] = static_cast<int64_t>(param_types.size());
        it->metadata["paramTypes"] = param_types;
        if (varargs) it->metadata["varargs"] = true;
        break;
      }
    }
    return body;
  }

  // The receiver of a call: its text, how it is known, and its declared type.
  struct Receiver {
    std::string text;
    std::string kind;  // "this", "super", "local", "field", "name", "outer", "call", "expr"
    std::string type;
    std::string from_call;  // a `var` local's value: the position of the call that gave it
  };

  // Works out what stands before the dot of a call; without an object the fields stay empty.
  // Besides the kinds listed above it gives "chain" for a path starting at a variable, "new" for a
  // created object and "cast" for a cast in parentheses. Receivers that cannot be written as a
  // path have the text "<expr>".
  Receiver receiver_of(const Tn* object, const Context& c) {
    Receiver r;
    if (!object) return r;
    const std::string_view ot = kind(*object);
    if (ot == "this") return {"this", "this", {}};
    if (ot == "super") return {"super", "super", {}};
    if (ot == "identifier") {
      r.text = std::string(leaf(*object));
      if (const Binding* b = c.lookup(r.text)) {
        r.kind = b->field ? "field" : "local";
        r.type = b->type;
        if (r.type.empty() && !b->from_call.empty()) {
          // Typed by the call that gave the value, as a call's own receiver is.
          r.kind = "call";
          r.from_call = b->from_call;
        }
      } else {
        // Not declared in an enclosing scope of this file, so it may be a type name or an
        // inherited field; the call node records only the name.
        r.kind = "name";
      }
      return r;
    }
    if (ot == "field_access") {
      r.text = dotted(*object);
      // The path starts with something other than names, as in `f().x` or `a[0].x`.
      if (r.text.empty()) return {"<expr>", "expr", {}};
      if (r.text.starts_with("this.")) {
        const std::string rest = r.text.substr(5);
        // Only `this.a` with nothing after it is settled here. The nearest class context is asked
        // and the search stops there, since `this` never means an outer class. If that class does
        // not declare the field in its own body, the type stays empty while the kind is still
        // "field".
        if (rest.find('.') == std::string::npos) {
          r.kind = "field";
          for (const Context* k = &c; k; k = k->parent) {
            if (k->is_class) {
              if (const auto it = k->names.find(rest); it != k->names.end()) r.type = it->second.type;
              break;
            }
          }
          return r;
        }
      }
      // Cuts the five characters of ".this": `Outer.this` has the type "Outer".
      if (r.text.ends_with(".this")) return {r.text, "outer", r.text.substr(0, r.text.size() - 5)};
      if (r.text.starts_with("super.")) return {r.text, "expr", {}};
      // `a.b` where `a` is a variable: the resolver follows the field `b`.
      const std::string first = r.text.substr(0, r.text.find('.'));
      if (const Binding* b = c.lookup(first)) {
        // For `a.b.go()` the text is "a.b", but the type is that of `a`. The kind "chain" says
        // that the rest of the path still has to be followed from there.
        r.kind = "chain";
        r.type = b->type;
      } else {
        r.kind = "name";
      }
      return r;
    }
    // No type can be given here; method_invocation adds the position of the inner call instead.
    if (ot == "method_invocation") return {"<expr>", "call", {}};
    if (ot == "object_creation_expression" && !child_of_type(*object, "class_body")) {
      return {"<expr>", "new", type_text(child(*object, "type"))};
    }
    if (ot == "parenthesized_expression" && kids(*object).size() == 1 && kind(kids(*object)[0]) == "cast_expression") {
      return {"<expr>", "cast", type_text(child(kids(*object)[0], "type"))};
    }
    return {"<expr>", "expr", {}};
  }

  int64_t arg_count(const Tn& n) {
    const Tn* args = child(n, "arguments");
    return args ? static_cast<int64_t>(kids(*args).size()) : 0;
  }

  Node& call_node(const std::string& name, const Tn& n, const Span& at, Context& c) {
    // The position used is that of the called name and not of the whole expression. In `f().f()`
    // both expressions start at the same place, and only the name's position keeps the two calls
    // apart.
    const std::string hash = lang::position_hash(at.line, at.column);
    Node& call = add_node(ids_.make("CALL", name, c.owner.empty() ? std::nullopt : std::optional<std::string_view>(c.owner), hash),
                          "CALL", name, at, span_of(n));
    if (!c.class_qual.empty()) call.metadata["className"] = c.class_qual;
    if (!c.anonymous_super.empty()) call.metadata["anonymousSuper"] = c.anonymous_super;
    call.metadata["argCount"] = arg_count(n);
    add_edge(c.container, call.id, "CONTAINS");
    return call;
  }

  void method_invocation(const Tn& n, Context& c) {
    const Tn* name_node = child(n, "name");
    if (!name_node) return;
    const std::string method(leaf(*name_node));
    const Tn* object = child(n, "object");
    const Receiver r = receiver_of(object, c);
    // The node's name includes the receiver while "calleeName" holds the bare method:
    // `list.add(x)` gives "list.add" and "add", and `f().g()` gives "<expr>.g" and "g".
    const std::string name = object ? r.text + "." + method : method;
    Node& call = call_node(name, n, span_of(*name_node), c);
    call.metadata["method"] = object != nullptr;
    // The final methods of Object: whatever the class, they are the library's.
    if ((!object || r.kind == "this" || r.kind == "super") &&
        (method == "getClass" || method == "notify" || method == "notifyAll" || method == "wait")) {
      call.metadata["builtin"] = true;
    }
    call.metadata["calleeName"] = method;
    if (object) {
      call.metadata["receiver"] = r.text;
      call.metadata["receiverKind"] = r.kind;
      if (!r.type.empty()) call.metadata["receiverType"] = r.type;
      // For a bare name the first part is tested as a type: `System.out.println()` has the text
      // "System.out" and the root "System". Otherwise the declared type is tested, so `s.trim()`
      // on a String counts as well. An unknown type is "" and matches nothing.
      const std::string root = r.kind == "name" ? r.text.substr(0, r.text.find('.')) : r.type;
      if (is_java_lang_type(root) && !imported_.count(root)) call.metadata["builtin"] = true;
      if (r.kind == "call" && !r.from_call.empty()) {
        // The receiver is a `var` local, so the position is that of the call which filled it and
        // not of a call in this expression.
        call.metadata["receiverCall"] = r.from_call;
      } else if (r.kind == "call") {
        // The call that gives the receiver: the resolver types it by its target's return type.
        // The call that gives the receiver, by the position of its name: the
        // resolver types the receiver by that call's target's return type.
        if (const Tn* inner_name = child(*object, "name")) {
          const Span at = span_of(*inner_name);
          call.metadata["receiverCall"] = std::to_string(at.line) + ":" + std::to_string(at.column);
        }
      }
    }
  }

  void object_creation(const Tn& n, Context& c) {
    const Tn* type = child(n, "type");
    if (!type) return;
    // Generic arguments are dropped, so `new Box<>(1)` is recorded as a call of "Box" placed at
    // the type's name.
    const std::string name = type_text(type);
    Node& call = call_node(name, n, span_of(*type), c);
    call.metadata["new"] = true;
    if (is_java_lang_type(name) && !imported_.count(name)) call.metadata["builtin"] = true;
    call.metadata["calleeName"] = name;
    if (child_of_type(n, "class_body")) call.metadata["anonymous"] = true;
  }

  void constructor_invocation(const Tn& n, Context& c) {
    const Tn* ctor = child(n, "constructor");
    if (!ctor) return;
    // The text is the keyword `this` or `super`. It serves as node name, callee and receiver kind
    // alike, which tells whether the constructor belongs to the same class or to its superclass.
    const std::string name(leaf(*ctor));
    Node& call = call_node(name, n, span_of(*ctor), c);
    call.metadata["kind"] = "constructor";
    call.metadata["calleeName"] = name;
    call.metadata["receiverKind"] = name;
  }

  lang::FileIds ids_;
  lang::FileAnalysis out_;
  std::string package_;
  // A deque because its elements keep their address when more are added. Parent pointers, the
  // walk's pending items and the references returned by the declaration methods all point into it;
  // a vector would leave them dangling. Contexts stay until the Analyzer is destroyed.
  std::deque<Context> contexts_;
  std::unordered_set<std::string> imported_;  // simple names of the single-type imports
  // From a type's id to its declaration_kind word. Looking up an unknown id, such as the empty
  // one, adds an empty word, which counts as no interface.
  std::unordered_map<std::string, std::string> class_kinds_;
};

}  // namespace

lang::FileAnalysis analyze_tree(const std::string& file, const lang::TreeNode& tree) {
  // Each tree gets its own Analyzer, so names, imports and ids of one file cannot reach another.
  return Analyzer(file).run(tree);
}

common::Result<lang::FileAnalysis, std::string> analyze_request(std::string_view request) {
  std::string error;
  const auto tree = lang::CompactTree::parse_request(std::string(request), &error);
  // Null means the request could not be read, and the parser's message is passed on as the
  // failure.
  if (!tree) return common::fail(std::move(error));
  // has_tree is asked before root is used. The root must be a whole program, because run looks for
  // the package declaration among its direct children.
  if (!tree->has_tree() || kind(tree->root()) != "program") {
    return common::fail(std::string("invalid request: \"ast\" is not a Java program tree"));
  }
  return analyze_tree(tree->file(), tree->root());
}

}  // namespace tessary::java
