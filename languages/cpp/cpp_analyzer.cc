#include "languages/cpp/cpp_analyzer.h"

#include <algorithm>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "languages/common/semantic_id.h"
#include "languages/cpp/type_names.h"

namespace tessary::cpp_analysis {

namespace {

using nlohmann::json;

std::string_view kind_of(const json& n) {
  const auto it = n.find("kind");
  return it != n.end() && it->is_string() ? std::string_view(it->get_ref<const std::string&>()) : std::string_view();
}

std::string text_of(const json& n, const char* key) {
  const auto it = n.find(key);
  return it != n.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag_of(const json& n, const char* key) {
  const auto it = n.find(key);
  return it != n.end() && it->is_boolean() && it->get<bool>();
}

int64_t int_of(const json& n, const char* key) {
  const auto it = n.find(key);
  return it != n.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

const json& children_of(const json& n) {
  static const json kNone = json::array();
  const auto it = n.find("children");
  return it != n.end() && it->is_array() ? *it : kNone;
}

// The child that the role key `key` names by its position, or null.
const json* role(const json& n, const char* key) {
  const auto it = n.find(key);
  if (it == n.end() || !it->is_number_unsigned()) return nullptr;
  const json& children = children_of(n);
  const size_t pos = it->get<size_t>();
  return pos < children.size() ? &children[pos] : nullptr;
}

bool has_role(const json& n, const char* key) { return role(n, key) != nullptr; }

// The node below implicit conversions and parentheses.
const json& unwrap(const json& n) {
  const json* at = &n;
  for (int guard = 0; guard < 64; ++guard) {
    const std::string_view k = kind_of(*at);
    const json& children = children_of(*at);
    if ((k == "UnexposedExpr" || k == "ParenExpr") && children.size() == 1) {
      at = &children[0];
      continue;
    }
    break;
  }
  return *at;
}

// Lines count from 1; columns from 0 in the analysis, from 1 in libclang.
int64_t column0(int64_t libclang_column) { return libclang_column > 0 ? libclang_column - 1 : 0; }

struct Context {
  std::string container_id;  // CONTAINS source for what is declared here
  std::string ns;            // qualified namespace ("" at file scope)
  std::string class_name;    // qualified class name inside a class body
  std::string class_id;      // that class's node id
  bool anonymous_ns = false;
};

// The locals of one function body: name -> type text.
using Locals = std::unordered_map<std::string, std::string>;

class Analyzer {
 public:
  explicit Analyzer(std::string file) : ids_(file), file_(std::move(file)) {}

  lang::FileAnalysis run(const json& root) {
    out_.file = file_;
    out_.module_id = ids_.claim(lang::module_id(file_));
    lang::Node module;
    module.id = out_.module_id;
    module.type = "MODULE";
    module.name = file_;
    module.file = file_;
    module.line = 1;
    module.exported = true;
    module.metadata["language"] = is_c_file(file_) ? "c" : "cpp";
    out_.nodes.push_back(std::move(module));
    Context top{out_.module_id, "", "", "", false};
    for (const json& child : children_of(root)) declaration(child, top);
    link_local_bases();
    return std::move(out_);
  }

 private:
  static bool is_c_file(std::string_view file) { return file.size() > 2 && file.substr(file.size() - 2) == ".c"; }

  lang::Node& add_node(std::string id, std::string type, std::string name, const json& at) {
    lang::Node n;
    n.id = std::move(id);
    n.type = std::move(type);
    n.name = std::move(name);
    n.file = file_;
    n.line = int_of(at, "line");
    n.column = column0(int_of(at, "column"));
    n.end_line = int_of(at, "endLine");
    n.end_column = column0(int_of(at, "endColumn"));
    out_.nodes.push_back(std::move(n));
    return out_.nodes.back();
  }

  void edge(const std::string& src, const std::string& dst, std::string type) {
    out_.edges.push_back(lang::Edge{src, dst, std::move(type), json::object()});
  }

  static std::string join(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "::" + name;
  }

  // The qualifier written before a declaration's name (ns::A:: in an
  // out-of-line definition): the chain of references that ends just before
  // the name, each followed by "::". A reference elsewhere among the
  // children (the return type) is not part of it. Only a member function's
  // chain may hold type and template references (`A<T>::f`, whose arguments
  // lie between it and the name); libclang names out-of-line members by
  // their kind, so a free function's chain is namespaces alone. So is a
  // function template's: in `std::vector<T> f()` the "> " after T looks
  // like the "::" of a qualifier (a member template defined out of line is
  // taken for a function of that name).
  struct Qualifier {
    std::string text;
    bool names_class = false;  // a type or template reference is in the chain
    bool full = false;         // a type reference: libclang spelled the whole qualified name
  };
  static Qualifier written_qualifier(const json& decl, bool member) {
    std::vector<const json*> refs;
    for (const json& c : children_of(decl)) {
      const std::string_view k = kind_of(c);
      if (k == "NamespaceRef" || k == "TypeRef" || k == "TemplateRef") refs.push_back(&c);
    }
    std::vector<const json*> chain;
    int64_t line = int_of(decl, "line");
    int64_t column = int_of(decl, "column");
    for (;;) {
      // The reference followed directly by "::", else (a member's class
      // template) the nearest template reference before the name.
      const json* next = nullptr;
      for (const json* r : refs) {
        const std::string_view k = kind_of(*r);
        if (int_of(*r, "endLine") != line || (k != "NamespaceRef" && !member)) continue;
        const int64_t end = int_of(*r, "endColumn");
        if (end + 2 == column) {
          next = r;
          break;
        }
        if (k == "TemplateRef" && member && end < column && column - end <= 64 &&
            (next == nullptr || end > int_of(*next, "endColumn"))) {
          next = r;
        }
      }
      if (next == nullptr) break;
      chain.insert(chain.begin(), next);
      column = int_of(*next, "column");
    }
    Qualifier q;
    for (const json* r : chain) {
      if (kind_of(*r) == "TypeRef") {
        // A type reference spells the whole qualified type ("class ns::A").
        q.text = base_type_name(text_of(*r, "name"));
        q.names_class = q.full = true;
      } else {
        q.text = join(q.text, text_of(*r, "name"));
        q.names_class = q.names_class || kind_of(*r) == "TemplateRef";
      }
    }
    return q;
  }

  // The children of an extern "C" block that are written in this file.
  // The block also holds what its #includes bring in, with the header's own
  // line numbers and no file, at the place of each #include: so this file's
  // own children come last (after the content of every #include before
  // them) and in line order. Read from the end, a child is this file's when
  // it lies within the block and ends before the one kept after it; a
  // header's declarations sit at lines past the block's own code that
  // follows their #include, and are passed over. (A header declaration
  // whose lines fall just between its #include and the next line of this
  // file is still taken.)
  // A block inside the block (a header's own extern "C") is held to the
  // outermost block's lines.
  std::vector<const json*> linkage_children(const json& block) {
    if (linkage_last_ == 0) {
      linkage_first_ = int_of(block, "line");
      linkage_last_ = int_of(block, "endLine");
    }
    const int64_t first = std::max(linkage_first_, int_of(block, "line"));
    const int64_t last = std::min(linkage_last_, int_of(block, "endLine"));
    const json& children = children_of(block);
    std::vector<const json*> out;
    int64_t limit = last;
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      const int64_t line = int_of(*it, "line");
      if (line < first || line > limit || int_of(*it, "endLine") > limit) continue;
      out.push_back(&*it);
      limit = line;
    }
    std::reverse(out.begin(), out.end());
    return out;
  }

  void declaration(const json& n, const Context& ctx) {
    const std::string_view k = kind_of(n);
    if (k == "IncludeDirective") return include(n, ctx);
    if (k == "MacroDefinition") return macro(n, ctx);
    if (k == "Namespace") return namespace_block(n, ctx);
    // extern "C" { ... } (libclang 14 names it an unexposed declaration).
    if (k == "LinkageSpec" || k == "UnexposedDecl") {
      const bool outermost = linkage_last_ == 0;
      for (const json* c : linkage_children(n)) declaration(*c, ctx);
      if (outermost) linkage_first_ = linkage_last_ = 0;
      return;
    }
    if (k == "StructDecl" || k == "ClassDecl" || k == "UnionDecl" || k == "ClassTemplate" ||
        k == "ClassTemplatePartialSpec") {
      return record(n, ctx);
    }
    if (k == "EnumDecl") return enumeration(n, ctx);
    if (k == "TypedefDecl" || k == "TypeAliasDecl" || k == "TypeAliasTemplateDecl") return alias(n, ctx);
    if (k == "FunctionDecl" || k == "MethodDecl" || k == "ConstructorDecl" || k == "DestructorDecl" ||
        k == "ConversionDecl" || k == "FunctionTemplate") {
      return function(n, ctx);
    }
    if (k == "FieldDecl") return field(n, ctx);
    if (k == "VarDecl") return variable(n, ctx);
  }

  void include(const json& n, const Context& ctx) {
    const std::string name = text_of(n, "name");
    lang::Node& node = add_node(ids_.make("IMPORT", name, std::nullopt, hash_at(n)), "IMPORT", name, n);
    node.metadata["kind"] = "include";
    const std::string path = text_of(n, "path");
    if (!path.empty()) node.metadata["resolvedPath"] = path;
    edge(ctx.container_id, node.id, "CONTAINS");
  }

  void macro(const json& n, const Context& ctx) {
    const std::string name = text_of(n, "name");
    if (name.empty()) return;
    lang::Node& node = add_node(ids_.make("MACRO", name, std::nullopt, hash_at(n)), "MACRO", name, n);
    node.metadata["functionLike"] = flag_of(n, "isFunctionLike");
    edge(ctx.container_id, node.id, "CONTAINS");
  }

  void namespace_block(const json& n, const Context& ctx) {
    const std::string name = text_of(n, "name");
    Context inner = ctx;
    if (name.empty() || flag_of(n, "isAnonymous")) {
      inner.anonymous_ns = true;
    } else {
      inner.ns = join(ctx.ns, name);
      auto known = namespaces_.find(inner.ns);
      if (known == namespaces_.end()) {
        lang::Node& node = add_node(ids_.make("NAMESPACE", inner.ns), "NAMESPACE", name, n);
        node.metadata["qualifiedName"] = inner.ns;
        edge(ctx.container_id, node.id, "CONTAINS");
        known = namespaces_.emplace(inner.ns, node.id).first;
      }
      inner.container_id = known->second;
    }
    for (const json& c : children_of(n)) declaration(c, inner);
  }

  // A struct, class or union, or the class of a class template. Only
  // definitions become nodes: `struct S;` only names the type.
  // An unnamed struct at namespace scope is named by the typedef that
  // holds it (`typedef struct {...} rect;`, the usual C form), which calls
  // this again with `typedef_name`; without one it is left out.
  void record(const json& n, const Context& ctx, const std::string& typedef_name = "") {
    const std::string_view k = kind_of(n);
    const std::string name = typedef_name.empty() ? text_of(n, "name") : typedef_name;
    if (name.empty() && ctx.class_name.empty()) return;
    const json& children = children_of(n);
    const int64_t name_end = int_of(n, "column") + static_cast<int64_t>(name.size());
    const bool defined = !children.empty() || int_of(n, "endLine") > int_of(n, "line") || int_of(n, "endColumn") > name_end;
    if (!defined) return;
    const std::string scope = ctx.class_name.empty() ? ctx.ns : ctx.class_name;
    const std::string qualified = join(scope, name);
    Context inner = ctx;
    if (!name.empty()) {
      lang::Node& node = add_node(ids_.make("CLASS", name, parent_of(ctx)), "CLASS", name, n);
      std::string kind = k == "StructDecl" ? "struct" : k == "UnionDecl" ? "union" : "class";
      if (k == "ClassTemplate" || k == "ClassTemplatePartialSpec") {
        node.metadata["template"] = true;
        if (const json* decl = role(n, "declaration")) kind = kind_of(*decl) == "StructDecl" ? "struct" : "class";
        json params = json::array();
        for (const json& c : children) {
          const std::string_view ck = kind_of(c);
          if (ck == "TemplateTypeParam" || ck == "TemplateNonTypeParam" || ck == "TemplateTemplateParam") {
            params.push_back(text_of(c, "name"));
          }
        }
        node.metadata["templateParams"] = std::move(params);
      }
      node.metadata["kind"] = kind;
      node.metadata["qualifiedName"] = qualified;
      if (flag_of(n, "isAbstract")) node.metadata["abstract"] = true;
      json bases = json::array();
      for (const json& c : children) {
        if (kind_of(c) == "BaseSpecifier") bases.push_back(base_type_name(text_of(c, "baseName")));
      }
      if (!bases.empty()) node.metadata["bases"] = bases;
      node.exported = !ctx.anonymous_ns;
      const std::string id = node.id;
      edge(ctx.container_id, id, "CONTAINS");
      classes_[qualified] = id;
      for (const json& base : bases) pending_bases_.emplace_back(id, base.get<std::string>(), scope);
      inner.container_id = id;
      inner.class_id = id;
      inner.class_name = qualified;
    } else {
      // An unnamed struct or union: its members belong to the enclosing one.
      inner.class_name = ctx.class_name.empty() ? qualified : ctx.class_name;
    }
    for (const json& c : children) declaration(c, inner);
  }

  void enumeration(const json& n, const Context& ctx) {
    const std::string name = text_of(n, "name");
    std::string container = ctx.container_id;
    if (!name.empty()) {
      lang::Node& node = add_node(ids_.make("ENUM", name, parent_of(ctx)), "ENUM", name, n);
      node.metadata["qualifiedName"] = join(ctx.class_name.empty() ? ctx.ns : ctx.class_name, name);
      node.metadata["scoped"] = flag_of(n, "isScoped");
      node.metadata["underlyingType"] = text_of(n, "underlyingType");
      node.exported = !ctx.anonymous_ns;
      container = node.id;
      edge(ctx.container_id, container, "CONTAINS");
    }
    for (const json& c : children_of(n)) {
      if (kind_of(c) != "EnumConstantDecl") continue;
      const std::string constant = text_of(c, "name");
      lang::Node& node = add_node(ids_.make("CONSTANT", constant, name.empty() ? parent_of(ctx) : std::optional(name)),
                                  "CONSTANT", constant, c);
      node.metadata["kind"] = "enumerator";
      node.metadata["value"] = int_of(c, "value");
      edge(container, node.id, "CONTAINS");
    }
  }

  void alias(const json& n, const Context& ctx) {
    const std::string name = text_of(n, "name");
    if (name.empty()) return;
    lang::Node& node = add_node(ids_.make("TYPE_ALIAS", name, parent_of(ctx)), "TYPE_ALIAS", name, n);
    node.metadata["qualifiedName"] = join(ctx.class_name.empty() ? ctx.ns : ctx.class_name, name);
    std::string underlying = text_of(n, "underlyingType");
    if (underlying.empty()) {
      // An alias template: the alias itself is its TypeAliasDecl child.
      for (const json& c : children_of(n)) {
        if (kind_of(c) == "TypeAliasDecl") underlying = text_of(c, "underlyingType");
      }
      node.metadata["template"] = true;
    }
    node.metadata["underlyingType"] = underlying;
    node.exported = !ctx.anonymous_ns;
    const std::string id = node.id;
    edge(ctx.container_id, id, "CONTAINS");
    // `typedef struct {...} name;`: the unnamed struct is the alias's child.
    for (const json& c : children_of(n)) {
      const std::string_view ck = kind_of(c);
      if ((ck == "StructDecl" || ck == "UnionDecl" || ck == "ClassDecl") && text_of(c, "name").empty() &&
          ctx.class_name.empty()) {
        record(c, ctx, name);
      }
    }
  }

  std::optional<std::string> parent_of(const Context& ctx) const {
    if (!ctx.class_name.empty()) return ctx.class_name;
    if (!ctx.ns.empty()) return ctx.ns;
    return std::nullopt;
  }

  static std::optional<std::string> hash_at(const json& n) {
    return lang::position_hash(int_of(n, "line"), column0(int_of(n, "column")));
  }

  void function(const json& n, const Context& ctx) {
    const std::string_view k = kind_of(n);
    const std::string name = text_of(n, "name");
    if (name.empty()) return;
    const bool is_template = k == "FunctionTemplate";
    // Where the function belongs: the class it is written in, or the class
    // its out-of-line definition names (`void A::f() {}`).
    // A qualifier written with namespace or template references only is
    // relative to the enclosing namespace.
    const bool member_kind = k == "MethodDecl" || k == "ConstructorDecl" || k == "DestructorDecl" || k == "ConversionDecl";
    // Inside a class body a declaration is never qualified: a reference
    // just before its name is the return type's (`const Child& operator[]`,
    // `std::optional<Exit> check()`).
    const Qualifier written = ctx.class_name.empty() ? written_qualifier(n, member_kind) : Qualifier{};
    std::string class_name = ctx.class_name;
    std::string scope = ctx.class_name.empty() ? ctx.ns : ctx.class_name;
    if (!written.text.empty()) {
      const std::string named = written.full ? written.text : join(ctx.ns, written.text);
      const bool member = member_kind;
      if (member) class_name = named;
      scope = named;
    }
    const bool method = !class_name.empty();
    const std::string type = method ? "METHOD" : "FUNCTION";
    const std::string qualified = join(scope, name);
    const bool defined = has_role(n, "body") || has_child_of_kind(n, "CompoundStmt");
    json params = json::array();
    for (const json& c : children_of(n)) {
      if (kind_of(c) == "ParamDecl") params.push_back(text_of(c, "type"));
    }
    const std::string signature = qualified + "(" + params.dump() + ")";
    lang::Node* node = nullptr;
    const auto seen = functions_.find(signature);
    if (seen != functions_.end()) {
      lang::Node& earlier = out_.nodes[seen->second];
      if (!defined || earlier.metadata.value("isDefinition", false)) {
        return walk_bodies(n, ctx, earlier.id, class_name);
      }
      // The definition of a function declared earlier in this file: the one
      // node moves to the definition.
      node = &earlier;
      node->line = int_of(n, "line");
      node->column = column0(int_of(n, "column"));
      node->end_line = int_of(n, "endLine");
      node->end_column = column0(int_of(n, "endColumn"));
    } else {
      const std::optional<std::string> parent = method ? std::optional(class_name) : (scope.empty() ? std::nullopt : std::optional(scope));
      node = &add_node(ids_.make(type, name, parent), type, name, n);
      functions_[signature] = out_.nodes.size() - 1;
      edge(ctx.container_id, node->id, "CONTAINS");
      if (method) {
        const auto cls = classes_.find(class_name);
        if (cls != classes_.end()) edge(cls->second, node->id, "HAS_METHOD");
      }
    }
    json& meta = node->metadata;
    meta["qualifiedName"] = qualified;
    if (method) meta["className"] = class_name;
    meta["isDefinition"] = defined;
    meta["paramCount"] = params.size();
    meta["paramTypes"] = params;
    meta["returnType"] = text_of(n, "returnType");
    const std::string storage = text_of(n, "storageClass");
    if (storage == "static") meta["static"] = true;
    if (is_template) meta["template"] = true;
    if (k == "ConstructorDecl") meta["kind"] = "constructor";
    else if (k == "DestructorDecl") meta["kind"] = "destructor";
    else if (method) meta["kind"] = "method";
    else meta["kind"] = "function";
    if (flag_of(n, "isVirtual")) meta["virtual"] = true;
    if (flag_of(n, "isPureVirtual")) meta["pureVirtual"] = true;
    node->exported = !ctx.anonymous_ns && storage != "static";
    const std::string id = node->id;
    if (node->exported && !method && ctx.class_name.empty()) out_.exports.push_back(lang::Export{name, id, "function", std::nullopt});
    walk_bodies(n, ctx, id, class_name);
  }

  static bool has_child_of_kind(const json& n, std::string_view kind) {
    for (const json& c : children_of(n)) {
      if (kind_of(c) == kind) return true;
    }
    return false;
  }

  // The body of a function (and its member initializers and default
  // arguments): a SCOPE holding the calls made there.
  void walk_bodies(const json& n, const Context& ctx, const std::string& owner_id, const std::string& class_name) {
    const json* body = role(n, "body");
    if (body == nullptr) {
      for (const json& c : children_of(n)) {
        if (kind_of(c) == "CompoundStmt") body = &c;
      }
    }
    Locals locals;
    for (const json& c : children_of(n)) {
      if (kind_of(c) == "ParamDecl") locals[text_of(c, "name")] = text_of(c, "type");
    }
    const bool any_calls = body != nullptr || has_child_of_kind(n, "MemberRef");
    if (!any_calls) return;
    std::string scope_id = owner_id + ":scope";
    if (scopes_.insert(scope_id).second) {
      lang::Node& scope = add_node(scope_id, "SCOPE", kind_of(n) == "FunctionDecl" ? "function" : "method", body != nullptr ? *body : n);
      scope.metadata["kind"] = "function";
      edge(owner_id, scope_id, "HAS_SCOPE");
    } else {
      return;
    }
    CallSite site{scope_id, text_of(n, "name"), class_name, ctx.ns};
    for (const json& c : children_of(n)) {
      const std::string_view k = kind_of(c);
      if (k == "ParamDecl" || k == "TypeRef" || k == "NamespaceRef" || k == "TemplateRef") continue;
      expressions(c, site, locals);
    }
  }

  struct CallSite {
    std::string container_id;
    std::string owner_name;
    std::string class_name;
    std::string ns;
  };

  // Every call below `n`, with the local declarations seen on the way.
  void expressions(const json& root, const CallSite& site, Locals& locals) {
    std::vector<const json*> stack = {&root};
    while (!stack.empty()) {
      const json& n = *stack.back();
      stack.pop_back();
      const std::string_view k = kind_of(n);
      if (k == "VarDecl" || k == "ParamDecl") {
        const std::string name = text_of(n, "name");
        if (!name.empty()) locals[name] = text_of(n, "type");
      } else if (k == "CallExpr") {
        call(n, site, locals);
      } else if (k == "LambdaExpr") {
        for (const json& c : children_of(n)) {
          if (kind_of(c) == "ParamDecl") locals[text_of(c, "name")] = text_of(c, "type");
        }
      }
      const json& children = children_of(n);
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(&*it);
    }
  }

  // The callee among a call's children: the reference that names the
  // called function (first child for ordinary calls; operator calls hold
  // it among their operands).
  static const json* callee_of(const json& call, const std::string& name) {
    const json& children = children_of(call);
    for (size_t i = 0; i < children.size(); ++i) {
      const json& c = unwrap(children[i]);
      const std::string_view k = kind_of(c);
      if ((k == "DeclRefExpr" || k == "MemberRefExpr" || k == "OverloadedDeclRef") && text_of(c, "name") == name) {
        return &c;
      }
      if (i == 0 && !name.starts_with("operator")) break;
    }
    return nullptr;
  }

  // What a member call or an operator is applied to.
  struct Receiver {
    std::string text;
    std::string kind;  // "this", "field", "local", "name", "call", "temporary", "expr"
    std::string type;  // the declared type, when known
    std::vector<std::string> fields;  // the fields read after the start
    std::string call_id;              // kind "call": the CALL node of that call
  };

  // The receiver `base` (null: an implicit this): a chain of member
  // accesses (a.b.c, this->b) down to where it starts, which is this, a
  // local or parameter, another name, or a call (whose result the resolver
  // types by the called function's return type).
  Receiver receiver_of(const json* base, const CallSite& site, const Locals& locals) {
    Receiver r;
    std::vector<std::string> fields;
    while (base != nullptr && kind_of(*base) == "MemberRefExpr") {
      fields.insert(fields.begin(), text_of(*base, "name"));
      const json& parts = children_of(*base);
      base = parts.empty() ? nullptr : &unwrap(parts[0]);
    }
    const std::string_view bk = base == nullptr ? std::string_view("ThisExpr") : kind_of(*base);
    if (bk == "ThisExpr") {
      r.kind = fields.empty() ? "this" : "field";
      r.type = fields.empty() ? site.class_name : std::string();
    } else if (bk == "DeclRefExpr") {
      const std::string name_read = text_of(*base, "name");
      const auto local = locals.find(name_read);
      if (local != locals.end()) {
        r.kind = "local";
        r.type = local->second;
      } else {
        r.kind = "name";
      }
      fields.insert(fields.begin(), name_read);
    } else if (bk == "CallExpr" && !text_of(*base, "name").empty()) {
      r.call_id = call(*base, site, locals);
      r.kind = r.call_id.empty() ? "expr" : "call";
      if (r.call_id.empty() && callee_of(*base, text_of(*base, "name")) == nullptr) {
        // A temporary (`Error(...).context()`): the constructor's class.
        r.kind = "temporary";
        r.type = text_of(*base, "name");
      }
    } else {
      r.kind = "expr";
    }
    const bool opaque = r.kind == "expr" || r.kind == "call" || r.kind == "temporary";
    r.text = fields.empty() ? (opaque ? "<" + r.kind + ">" : "this") : fields.front();
    for (size_t i = 1; i < fields.size(); ++i) r.text += "." + fields[i];
    if (opaque && !fields.empty()) r.text = "<" + r.kind + ">." + r.text;
    if (r.kind == "local" || r.kind == "name") fields.erase(fields.begin());
    if (!fields.empty() && r.kind != "expr") r.fields = std::move(fields);
    return r;
  }

  // The type an argument is known to have: a local's or parameter's
  // declared type, or a literal's; empty otherwise.
  static std::string argument_type(const json& arg, const Locals& locals) {
    const json& a = unwrap(arg);
    const std::string_view k = kind_of(a);
    if (k == "DeclRefExpr") {
      const auto local = locals.find(text_of(a, "name"));
      return local != locals.end() ? local->second : std::string();
    }
    if (k == "StringLiteral") return "const char *";
    if (k == "IntegerLiteral") return "int";
    if (k == "FloatingLiteral") return "double";
    if (k == "BoolLiteral") return "bool";
    if (k == "CharacterLiteral") return "char";
    return {};
  }

  // Emits the CALL node of the call `n` (once: a call that is another
  // call's receiver is emitted when that one is read) and answers its id,
  // or "" for a call that names no function.
  std::string call(const json& n, const CallSite& site, const Locals& locals) {
    const auto done = call_ids_.find(&n);
    if (done != call_ids_.end()) return done->second;
    call_ids_[&n] = "";
    const std::string name = text_of(n, "name");
    if (name.empty()) return "";  // a call through an expression names no function
    const json* callee = callee_of(n, name);
    const json& children = children_of(n);
    if (callee == nullptr && !children.empty()) return "";  // a constructor call
    std::string text = name;
    std::string qualifier;
    bool method = false;
    bool operator_call = false;
    Receiver receiver;
    // The arguments: the children after the callee; for an operator, the
    // operands other than the one it is applied to.
    std::vector<const json*> args;
    if (callee != nullptr && kind_of(*callee) == "MemberRefExpr") {
      method = true;
      const json* base = children_of(*callee).empty() ? nullptr : &unwrap(children_of(*callee)[0]);
      receiver = receiver_of(base, site, locals);
      const bool pointer = receiver.kind == "this" || is_pointer_like(receiver.type);
      text = receiver.text + (pointer ? "->" : ".") + name;
      for (size_t i = 1; i < children.size(); ++i) args.push_back(&children[i]);
    } else if (callee != nullptr && name.starts_with("operator") && &unwrap(children[0]) != callee) {
      // `a[i]`, `a == b`, `f(x)` on an object: libclang places the
      // operator's reference after the first operand, which is what the
      // operator is applied to when it is a member.
      method = operator_call = true;
      receiver = receiver_of(&unwrap(children[0]), site, locals);
      text = receiver.text + "." + name;
      for (size_t i = 1; i < children.size(); ++i) {
        if (&unwrap(children[i]) != callee) args.push_back(&children[i]);
      }
    } else if (callee != nullptr) {
      // The qualifier written before the name (ns::f, A::f); the type
      // references of explicit template arguments (f<T>) come after it.
      const Qualifier q = written_qualifier(*callee, /*member=*/true);
      qualifier = q.text;
      if (!qualifier.empty()) text = qualifier + "::" + name;
      for (size_t i = 1; i < children.size(); ++i) {
        if (&unwrap(children[i]) != callee) args.push_back(&children[i]);
      }
    }
    // What is known of the arguments' types: a local's declared type, a
    // literal's, or the call that gives the argument (the resolver types it
    // by that call's target).
    json types = json::array();
    json calls = json::array();
    bool any_type = false;
    bool any_call = false;
    for (const json* a : args) {
      types.push_back(argument_type(*a, locals));
      any_type = any_type || !types.back().get_ref<const std::string&>().empty();
      const json& inner = unwrap(*a);
      calls.push_back(kind_of(inner) == "CallExpr" ? call(inner, site, locals) : std::string());
      any_call = any_call || !calls.back().get_ref<const std::string&>().empty();
    }
    // Every call above may have added nodes: the reference is taken last.
    lang::Node& node =
        add_node(ids_.make("CALL", text, qualified_owner(site), hash_at(n)), "CALL", text, n);
    json& meta = node.metadata;
    meta["calleeName"] = name;
    if (!qualifier.empty()) meta["qualifier"] = qualifier;
    meta["method"] = method;
    if (operator_call) meta["operator"] = true;
    if (method) {
      meta["receiver"] = receiver.text;
      meta["receiverKind"] = receiver.kind;
      if (!receiver.type.empty()) meta["receiverType"] = receiver.type;
      if (!receiver.fields.empty()) meta["receiverFields"] = receiver.fields;
      if (!receiver.call_id.empty()) meta["receiverCall"] = receiver.call_id;
    }
    if (!site.class_name.empty()) meta["ownerClass"] = site.class_name;
    if (!site.ns.empty()) meta["namespace"] = site.ns;
    meta["argCount"] = args.size();
    if (any_type) meta["argTypes"] = std::move(types);
    if (any_call) meta["argCalls"] = std::move(calls);
    const std::string id = node.id;
    edge(site.container_id, id, "CONTAINS");
    call_ids_[&n] = id;
    return id;
  }

  static std::optional<std::string> qualified_owner(const CallSite& site) {
    if (site.owner_name.empty()) return std::nullopt;
    return site.owner_name;
  }

  void field(const json& n, const Context& ctx) {
    const std::string name = text_of(n, "name");
    if (name.empty() || ctx.class_name.empty()) return;
    lang::Node& node = add_node(ids_.make("RECORD_FIELD", name, ctx.class_name), "RECORD_FIELD", name, n);
    node.metadata["className"] = ctx.class_name;
    node.metadata["type"] = text_of(n, "type");
    if (n.contains("bitWidth")) node.metadata["bitWidth"] = n["bitWidth"];
    const std::string id = node.id;
    if (!ctx.class_id.empty()) {
      edge(ctx.class_id, id, "CONTAINS");
      edge(ctx.class_id, id, "HAS_FIELD");
    }
  }

  void variable(const json& n, const Context& ctx) {
    const std::string name = text_of(n, "name");
    if (name.empty()) return;
    const bool constant = flag_of(n, "isConst");
    const std::string type = constant ? "CONSTANT" : "VARIABLE";
    lang::Node& node = add_node(ids_.make(type, name, parent_of(ctx)), type, name, n);
    json& meta = node.metadata;
    meta["type"] = text_of(n, "type");
    meta["qualifiedName"] = join(ctx.class_name.empty() ? ctx.ns : ctx.class_name, name);
    const std::string storage = text_of(n, "storageClass");
    meta["storageClass"] = storage;
    if (!ctx.class_name.empty()) meta["className"] = ctx.class_name;
    meta["kind"] = constant ? "const" : "var";
    node.exported = !ctx.anonymous_ns && storage != "static";
    const std::string id = node.id;
    edge(ctx.container_id, id, "CONTAINS");
    // Calls in the initializer belong to the module.
    Locals locals;
    CallSite site{ctx.container_id, name, ctx.class_name, ctx.ns};
    for (const json& c : children_of(n)) expressions(c, site, locals);
  }

  // Links each class of this file to the bases of this file it names.
  void link_local_bases() {
    for (const auto& [class_id, base, scope] : pending_bases_) {
      std::string at = scope;
      for (;;) {
        const auto found = classes_.find(join(at, base));
        if (found != classes_.end()) {
          edge(class_id, found->second, "EXTENDS");
          break;
        }
        if (at.empty()) break;
        const size_t cut = at.rfind("::");
        at = cut == std::string::npos ? std::string() : at.substr(0, cut);
      }
    }
  }

 private:
  lang::FileIds ids_;
  std::string file_;
  lang::FileAnalysis out_;
  std::unordered_map<std::string, std::string> namespaces_;  // qualified name -> node id
  std::unordered_map<std::string, std::string> classes_;     // qualified name -> node id
  std::unordered_map<std::string, size_t> functions_;        // signature -> node index
  std::set<std::string> scopes_;
  std::unordered_map<const json*, std::string> call_ids_;  // calls read so far -> CALL node id ("" for none)
  std::vector<std::tuple<std::string, std::string, std::string>> pending_bases_;  // class id, base, scope
  int64_t linkage_first_ = 0;  // lines of the outermost extern "C" block being read; 0 outside one
  int64_t linkage_last_ = 0;
};

}  // namespace

common::Result<lang::FileAnalysis, std::string> analyze_request(std::string_view request) {
  json doc = json::parse(request, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return common::fail(std::string("request is not a JSON object"));
  const auto file = doc.find("file");
  if (file == doc.end() || !file->is_string()) return common::fail(std::string("request has no \"file\" text"));
  const auto ast = doc.find("ast");
  if (ast == doc.end() || !ast->is_object()) return common::fail(std::string("request has no \"ast\" object"));
  Analyzer analyzer(file->get<std::string>());
  lang::FileAnalysis out = analyzer.run(*ast);
  return out;
}

}  // namespace tessary::cpp_analysis
