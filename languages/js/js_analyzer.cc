/*
 * Turns the syntax tree of one JavaScript or TypeScript file into graph nodes, the edges between
 * them and a list of exports. analyze_request checks a request and hands its tree to
 * analyze_program, which runs a fresh Analyzer on it. The Analyzer first gathers the module's
 * top-level names, then goes through the statements in source order: statement() handles
 * declarations, walk() handles expressions, and each hands over to the other as they nest. A stack
 * of owners says which scope contains a new node, which name its id is built under and which local
 * types are known. Links that may point further down the file are queued during the walk and
 * settled in finish_exports, so that step has to come last.
 */
#include "languages/js/js_analyzer.h"

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "languages/common/semantic_id.h"
#include "languages/js/js_tree.h"

namespace tessary::js {
namespace {

using nlohmann::json;
using lang::Edge;
using lang::Node;
using Ast = JsValue;

bool flag(const Ast& node, const char* key) { return field(node, key).flag(); }

int64_t offset(const Ast& node, const char* key) { return field(node, key).integer(); }

// Expressions that only wrap another one for the type checker or grouping.
const Ast& unwrap(const Ast& e) {
  const Ast* cur = &e;
  // Wrappers nest, so this peels until something else turns up: `(a as T)!` loses the non-null
  // mark, the parentheses and the cast, and leaves `a`. The result refers into the tree and is not
  // a copy.
  for (;;) {
    const std::string_view t = type_of(*cur);
    if (t == "ParenthesizedExpression" || t == "TSAsExpression" || t == "TSNonNullExpression" ||
        t == "TSSatisfiesExpression" || t == "TSTypeAssertion" || t == "ChainExpression" ||
        t == "TSInstantiationExpression") {
      cur = &field(*cur, "expression");
    } else {
      return *cur;
    }
  }
}

// The name of an identifier, private name or string/number literal key.
std::optional<std::string> key_name(const Ast& key) {
  const std::string_view t = type_of(key);
  if (t == "Identifier" || t == "JSXIdentifier") return text_of(field(key, "name"));
  // The "#" keeps a private `#x` apart from a public `x` of the same class, which may both exist.
  if (t == "PrivateIdentifier") return "#" + text_of(field(key, "name"));
  if (t == "Literal") {
    const Ast& v = field(key, "value");
    if (v.is_string()) return text_of(v);
    // Numeric keys keep their source spelling, so `0x10` is named "0x10" and not "16".
    if (v.is_number()) return text_of(field(key, "raw"));
  }
  // No name for other keys; the callers pick their own fallback, often an empty string.
  return std::nullopt;
}

// Dotted text of a name chain: `a`, `this`, `a.b.c`; "<expr>" for anything else.
std::string chain_text(const Ast& e) {
  const Ast& x = unwrap(e);
  const std::string_view t = type_of(x);
  if (t == "Identifier") return text_of(field(x, "name"));
  if (t == "ThisExpression") return "this";
  if (t == "Super") return "super";
  if (t == "MemberExpression") {
    std::optional<std::string> prop;
    if (!flag(x, "computed")) {
      prop = key_name(field(x, "property"));
    } else if (type_of(field(x, "property")) == "Literal" && field(field(x, "property"), "value").is_string()) {
      prop = key_name(field(x, "property"));
    }
    // The '<' in this marker cannot occur in an identifier, so callers search for it to tell a
    // pure name chain from the rest. The marker can also start a longer text: `f().then` gives
    // "<expr>.then".
    if (!prop) return "<expr>";
    return chain_text(field(x, "object")) + "." + *prop;
  }
  if (t == "JSXMemberExpression") return chain_text(field(x, "object")) + "." + text_of(field(field(x, "property"), "name"));
  if (t == "JSXIdentifier") return text_of(field(x, "name"));
  return "<expr>";
}

// The string value of a literal or a template without expressions.
std::optional<std::string> string_literal(const Ast& e) {
  const Ast& x = unwrap(e);
  const std::string_view t = type_of(x);
  if (t == "Literal" && field(x, "value").is_string()) return text_of(field(x, "value"));
  // A template without expressions has exactly one text piece. Its cooked form has the escapes
  // already applied, so it compares equal to the same text in quotes.
  if (t == "TemplateLiteral" && field(x, "expressions").is_array() && field(x, "expressions").empty()) {
    const Ast& quasis = field(x, "quasis");
    if (quasis.is_array() && quasis.size() == 1) return text_of(field(field(quasis[0], "value"), "cooked"));
  }
  return std::nullopt;
}

// True for an arrow function or a function expression, also inside parentheses or a cast. Class
// expressions are not included; callers test for those separately.
bool is_function_value(const Ast& e) {
  const std::string_view t = type_of(unwrap(e));
  return t == "ArrowFunctionExpression" || t == "FunctionExpression";
}

// Matches `require("m")` with one argument whose text is known, and puts that text in *spec. *spec
// is written only when the result is true, so callers must not read it after false.
bool is_require_call(const Ast& e, std::string* spec) {
  const Ast& x = unwrap(e);
  if (type_of(x) != "CallExpression") return false;
  const Ast& callee = field(x, "callee");
  if (type_of(callee) != "Identifier" || text_of(field(callee, "name")) != "require") return false;
  const Ast& args = field(x, "arguments");
  if (!args.is_array() || args.size() != 1) return false;
  const auto s = string_literal(args[0]);
  if (!s) return false;
  *spec = *s;
  return true;
}

// Keys whose subtrees are types only: no calls, reads or declarations.
bool is_type_key(std::string_view key) {
  // "type", "start" and "end" are here because they hold a node's own tag and offsets, not child
  // nodes. walk() uses this list to decide which keys to leave out, so a key added here hides the
  // calls and reads beneath it.
  return key == "typeAnnotation" || key == "returnType" || key == "typeParameters" || key == "typeArguments" ||
         key == "superTypeArguments" || key == "superTypeParameters" || key == "implements" ||
         key == "extends" || key == "type" || key == "start" || key == "end";
}

// Declared early because callback_types needs it before its definition below.
std::string annotated_type(const Ast& annotation);

// Stands in a local's type for a parameter of a callback passed to a call:
// its type is the callee's, found by the resolver ("<call key>|<arg>|<param>",
// the key being the call's "callKey").
constexpr std::string_view kCallbackType = "\x01" "callback:";

// For each parameter of `fn` annotated with a function type, the class-like
// types of that function's own parameters: {"<index>": ["Observable", ...]}.
json callback_types(const Ast& fn) {
  // For `f(a: number, cb: (this: X, o: Observable) => void)` the result is {"1": ["Observable"]}:
  // `a` has no function type but still takes index 0, and `this` is left out because callers do
  // not pass it as an argument.
  json out = json::object();
  int64_t index = 0;
  for (const Ast& raw : field(fn, "params")) {
    const Ast* p = &raw;
    if (type_of(*p) == "TSParameterProperty") p = &field(*p, "parameter");
    if (type_of(*p) == "AssignmentPattern") p = &field(*p, "left");
    // The first step reaches the annotation wrapper, the second the type inside it.
    const Ast* t = &field(field(*p, "typeAnnotation"), "typeAnnotation");
    if (type_of(*t) == "TSFunctionType" || type_of(*t) == "TSConstructorType") {
      json types = json::array();
      bool any = false;
      for (const Ast& q : field(*t, "params")) {
        if (type_of(q) == "Identifier" && text_of(field(q, "name")) == "this") continue;
        std::string type = annotated_type(q);
        // A parameter without a class-like type keeps its place as "", so positions still match:
        // `(n: number, o: Obs)` gives ["", "Obs"]. A list with nothing but empty entries is
        // dropped below.
        any = any || !type.empty();
        types.push_back(std::move(type));
      }
      if (any) out[std::to_string(index)] = std::move(types);
    }
    ++index;
  }
  return out;
}

// One enclosing named entity: where its members are contained and what
// the ids of its members name as their parent.
struct Owner {
  std::string name;      // for "[in:...]"; empty at module level
  std::string scope_id;  // CONTAINS source for what sits inside
  std::string class_name;  // the enclosing class, when inside one
  bool module_level = false;  // declarations here are module-level (module or namespace body)
  std::unordered_map<std::string, std::string> types;  // local name -> declared class/interface name
};

// The class or interface a type annotation names: `T`, `T<U>`, `ns.T`.
std::string annotated_type(const Ast& annotation) {
  const Ast* t = &field(annotation, "typeAnnotation");
  // A parameter, variable or field holds its type inside a TSTypeAnnotation wrapper, so one more
  // step is needed to reach the type itself.
  if (type_of(*t) == "TSTypeAnnotation") t = &field(*t, "typeAnnotation");
  if (type_of(*t) == "TSUnionType") {
    // `C | null`, `C | D`: the first class-like member.
    const Ast* first = nullptr;
    for (const Ast& member : field(*t, "types")) {
      if (type_of(member) == "TSTypeReference") {
        first = &member;
        break;
      }
    }
    // A union such as `string | null` names no class, and an empty result means "type not known"
    // to the callers.
    if (!first) return {};
    t = first;
  }
  if (type_of(*t) != "TSTypeReference") return {};
  const std::string name = chain_text(field(*t, "typeName"));
  // A '<' here comes from chain_text's "<expr>" marker, so the type has no name that could be
  // looked up.
  return name.find('<') == std::string::npos ? name : std::string();
}

// Holds all state for one file. run() moves the result out, so an instance is good for a single
// run. Nodes are remembered by index or id and not by reference, because out_.nodes keeps growing
// and may move its elements.
class Analyzer {
 public:
  Analyzer(const std::string& file) : ids_(file) {
    out_.file = file;
    out_.module_id = ids_.claim(lang::module_id(file));
  }

  // Adds the MODULE node first, so it has index 0, then walks the body with the module as the
  // bottom owner. The result is moved out explicitly because a member is not moved by a plain
  // return.
  lang::FileAnalysis run(const Ast& program) {
    Node module;
    module.id = out_.module_id;
    module.type = "MODULE";
    module.name = out_.file;
    module.file = out_.file;
    module.exported = true;
    // line and end_line hold source offsets here, not line numbers, as they do in add_node; 1
    // stands for the start of the file.
    module.line = 1;
    module.end_line = offset(program, "end");
    module.metadata["sourceType"] = text_of(field(program, "sourceType"));
    out_.nodes.push_back(std::move(module));
    // This owner stays at the bottom of the stack for the whole run. A stack of size 1 is how the
    // code tells the real module level from a namespace body, which also sets module_level.
    owners_.push_back(Owner{"", out_.module_id, "", true, {}});

    const Ast& body = field(program, "body");
    // Must run before the walk: reference() asks these sets, and a function may read a name that
    // is declared further down.
    collect_module_names(body);
    if (body.is_array()) {
      for (const Ast& stmt : body) statement(stmt);
    }
    // Needs the complete decls_ and class_ids_ tables, so it cannot move before the loop.
    finish_exports();
    return std::move(out_);
  }

 private:
  // The reference points into owners_ and may dangle once another owner is pushed, so use it at
  // once and do not keep it.
  const Owner& owner() const { return owners_.back(); }
  // The name that ids of new nodes are built under, or nothing at module level. The view borrows
  // the owner's string, so it is valid only while that owner stays in place.
  std::optional<std::string_view> parent() const {
    if (owner().name.empty()) return std::nullopt;
    return std::string_view(owner().name);
  }

  // ---- node and edge emission ----

  size_t add_node(std::string id, const char* type, std::string name, const Ast& at, json metadata = json::object()) {
    Node n;
    n.id = std::move(id);
    n.type = type;
    n.name = std::move(name);
    n.file = out_.file;
    // 0 means "no position" to the commit step, so byte 0 is given as 1.
    n.line = std::max<int64_t>(offset(at, "start"), 1);
    n.end_line = offset(at, "end");
    n.metadata = std::move(metadata);
    out_.nodes.push_back(std::move(n));
    // Nodes are only ever appended, so the index stays right however many nodes follow. A
    // reference to the node would not.
    return out_.nodes.size() - 1;
  }

  // Finds a node by its id, searching backwards because callers ask about nodes added a short
  // while ago. An unknown id gives 0, which is the MODULE node, so pass ids that add_node has
  // already received.
  size_t node_index(const std::string& id) const {
    for (size_t i = out_.nodes.size(); i-- > 0;) {
      if (out_.nodes[i].id == id) return i;
    }
    return 0;
  }

  void add_edge(const std::string& src, const std::string& dst, const char* type) {
    out_.edges.push_back(Edge{src, dst, type, json::object()});
  }

  // Tells apart nodes with equal type, name and parent, such as two calls of `f()` in one
  // function. Only the start offset goes in, so text inserted earlier in the file changes the
  // input for what follows.
  std::string hash_at(const Ast& at) { return lang::offset_hash(offset(at, "start")); }

  // A declaration: node, CONTAINS from the current container, module-level
  // name table, exported flag.
  std::string declare(const char* type, const std::string& name, const Ast& at, bool exported,
                      json metadata = json::object(), const std::string* container = nullptr) {
    std::string id = ids_.make(type, name, parent());
    const size_t index = add_node(id, type, name, at, std::move(metadata));
    // Methods pass the class node as their container; other declarations sit in the current scope.
    add_edge(container ? *container : owner().scope_id, id, "CONTAINS");
    // Both tests matter: a namespace body is module_level too, but its names are not visible by
    // bare name in the rest of the file and must stay out of decls_.
    if (owner().module_level && owners_.size() == 1) {
      decls_.emplace(name, index);  // the first declaration of a name wins
    }
    if (exported) export_node(index, name);
    return id;
  }

  // Marks a node as exported and lists it under `name`. The export kind is the node type in lower
  // case, so a TYPE_ALIAS is listed as "type_alias". The cast to unsigned char is needed because
  // tolower is undefined for negative values.
  void export_node(size_t index, const std::string& name) {
    Node& n = out_.nodes[index];
    n.exported = true;
    std::string kind = n.type;
    for (char& c : kind) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out_.exports.push_back(lang::Export{name, n.id, kind, std::nullopt});
  }

  // Opens the body scope of a function, method or class.
  void push_owner(const std::string& owner_id, const std::string& name, const char* kind, const Ast& at,
                  std::string class_name) {
    // The scope id is the owner's id plus a suffix and does not go through ids_, so it is as
    // unique as the owner's id.
    const std::string scope_id = owner_id + ":scope";
    add_node(scope_id, "SCOPE", kind, at, json{{"kind", kind}});
    // Methods get this edge here and namespaces add theirs themselves. For functions and classes
    // the shared id prefix alone ties the scope to its node.
    if (std::string_view(kind) == "method") add_edge(owner_id, scope_id, "HAS_SCOPE");
    // From here on new nodes land in this scope, until the matching pop_owner call. Each push
    // needs its pop, or the rest of the file is credited to the wrong owner.
    owners_.push_back(Owner{name, scope_id, std::move(class_name), false, {}});
  }
  // Also forgets the local types that were recorded for this owner.
  void pop_owner() { owners_.pop_back(); }

  // ---- module-level names, for REFERENCE and PROPERTY_ACCESS naming ----

  void collect_pattern_names(const Ast& pattern, std::vector<std::string>& names) {
    // Goes down through nested patterns and collects the names they bind, left to right: `{a, b:
    // {c = 1}, ...d}` gives a, c and d. The key `b` is not bound and is left out; default values
    // are not looked at here.
    const Ast& p = unwrap(pattern);
    const std::string_view t = type_of(p);
    if (t == "Identifier") {
      names.push_back(text_of(field(p, "name")));
    } else if (t == "ObjectPattern") {
      for (const Ast& prop : field(p, "properties")) {
        if (type_of(prop) == "RestElement") collect_pattern_names(field(prop, "argument"), names);
        else collect_pattern_names(field(prop, "value"), names);
      }
    } else if (t == "ArrayPattern") {
      for (const Ast& el : field(p, "elements")) collect_pattern_names(el, names);
    } else if (t == "AssignmentPattern") {
      collect_pattern_names(field(p, "left"), names);
    } else if (t == "RestElement") {
      collect_pattern_names(field(p, "argument"), names);
    }
  }

  // Sorts the names bound by top-level statements into imported_ and module_names_. Reads of both
  // kinds become REFERENCE nodes, but only an imported base changes how a property access is
  // named. Declarations inside blocks or functions are not looked at.
  void collect_module_names(const Ast& body) {
    if (!body.is_array()) return;
    for (const Ast& raw : body) {
      const Ast* stmt = &raw;
      const std::string_view st = type_of(*stmt);
      // Looks through the export wrapper, so `export const a` counts like `const a`. For `export
      // {a}` there is no declaration and nothing is added here.
      if (st == "ExportNamedDeclaration" || st == "ExportDefaultDeclaration") stmt = &field(*stmt, "declaration");
      const std::string_view t = type_of(*stmt);
      if (t == "ImportDeclaration") {
        for (const Ast& s : field(*stmt, "specifiers")) imported_.insert(text_of(field(field(s, "local"), "name")));
      } else if (t == "TSImportEqualsDeclaration") {
        imported_.insert(text_of(field(field(*stmt, "id"), "name")));
      } else if (t == "VariableDeclaration") {
        for (const Ast& d : field(*stmt, "declarations")) {
          std::string spec;
          std::vector<std::string> names;
          collect_pattern_names(field(d, "id"), names);
          // Both `const x = require("m")` and `const x = require("m").y` bind names that come from
          // another module, so they count as imported. This matches the two require cases in
          // variable_declaration.
          const bool required = is_require_call(field(d, "init"), &spec) ||
                                (type_of(unwrap(field(d, "init"))) == "MemberExpression" &&
                                 is_require_call(field(unwrap(field(d, "init")), "object"), &spec));
          for (auto& n : names) (required ? imported_ : module_names_).insert(std::move(n));
        }
      } else if (auto id = key_name(field(*stmt, "id")); id && !t.empty()) {
        // Functions, classes, interfaces, enums, type aliases and namespaces all keep their name
        // under "id", so one branch serves them.
        module_names_.insert(*id);
      }
    }
  }

  // ---- statements and declarations ----

  void statement(const Ast& stmt, bool exported = false) {
    // Sends each kind of declaration to its handler. `exported` is true when the statement stood
    // behind an `export` keyword. Order matters only at the end: what no handler takes falls
    // through to walk().
    const std::string_view t = type_of(stmt);
    if (t == "ImportDeclaration") return import_declaration(stmt);
    if (t == "ExportNamedDeclaration") return export_named(stmt);
    if (t == "ExportDefaultDeclaration") return export_default(stmt);
    if (t == "ExportAllDeclaration") return export_all(stmt);
    if (t == "TSExportAssignment") return export_assignment(stmt);
    if (t == "TSImportEqualsDeclaration") return import_equals(stmt, exported);
    if (t == "FunctionDeclaration" || t == "TSDeclareFunction") {
      function_like(stmt, key_name(field(stmt, "id")).value_or("default"), exported, "function");
      return;
    }
    if (t == "ClassDeclaration") {
      class_like(stmt, key_name(field(stmt, "id")).value_or("default"), exported);
      return;
    }
    if (t == "VariableDeclaration") return variable_declaration(stmt, exported);
    if (t == "TSInterfaceDeclaration") {
      interface_declaration(stmt, exported);
      return;
    }
    if (t == "TSTypeAliasDeclaration") {
      // Only the name is recorded. The aliased type has no calls or reads, so it is not walked.
      declare("TYPE_ALIAS", key_name(field(stmt, "id")).value_or(""), stmt, exported);
      return;
    }
    if (t == "TSEnumDeclaration") return enum_declaration(stmt, exported);
    if (t == "TSModuleDeclaration") return namespace_declaration(stmt, exported);
    if (t == "ExpressionStatement") {
      const Ast& e = field(stmt, "expression");
      // The CommonJS forms count only as whole statements. When the assignment is not one of them,
      // nothing has been emitted yet and the statement is walked like any other.
      if (type_of(e) == "AssignmentExpression" && commonjs_assignment(e)) return;
    }
    // Blocks, loops, conditions, returns and so on. walk() hands the declarations it meets inside
    // them back to this method.
    walk(stmt);
  }

  // Emits one IMPORT and, below it, one IMPORT_BINDING per local name. `import d, {a as b} from
  // "m"` gives the bindings d for "default" and b for "a"; `import "m"` gives the IMPORT alone.
  void import_declaration(const Ast& stmt) {
    const std::string spec = string_literal(field(stmt, "source")).value_or("");
    const bool type_only = text_of(field(stmt, "importKind")) == "type";
    const std::string import_id = add_import(spec, stmt, type_only ? "type" : "import");
    for (const Ast& s : field(stmt, "specifiers")) {
      const std::string_view st = type_of(s);
      std::string imported;
      if (st == "ImportDefaultSpecifier") imported = "default";
      else if (st == "ImportNamespaceSpecifier") imported = "*";
      else imported = key_name(field(s, "imported")).value_or("");
      add_binding(import_id, text_of(field(field(s, "local"), "name")), imported, spec, s);
    }
  }

  // An import always hangs on the module, even when a `require` or `import()` sits deep inside a
  // function. The offset hash keeps two imports of the same module apart.
  std::string add_import(const std::string& spec, const Ast& at, const char* kind) {
    std::string id = ids_.make("IMPORT", spec, std::nullopt, hash_at(at));
    add_node(id, "IMPORT", spec, at, json{{"kind", kind}});
    add_edge(out_.module_id, id, "CONTAINS");
    return id;
  }

  // Records a local name brought in by an import. `imported` is the name in the other module,
  // "default" for its default export, or "*" for the module as a whole. The binding is contained
  // in its IMPORT, not in the module directly.
  void add_binding(const std::string& import_id, const std::string& local, const std::string& imported,
                   const std::string& spec, const Ast& at) {
    std::string id = ids_.make("IMPORT_BINDING", local, std::nullopt, hash_at(at));
    add_node(id, "IMPORT_BINDING", local, at, json{{"importedName", imported}, {"source", spec}});
    add_edge(import_id, id, "CONTAINS");
  }

  // `import x = require("m")` is a real import that binds the whole module, while `import A = B.C`
  // only gives a new name to something reachable already and becomes a VARIABLE of kind "alias".
  void import_equals(const Ast& stmt, bool exported) {
    const Ast& ref = field(stmt, "moduleReference");
    const std::string local = text_of(field(field(stmt, "id"), "name"));
    if (type_of(ref) == "TSExternalModuleReference") {
      const std::string spec = string_literal(field(ref, "expression")).value_or("");
      add_binding(add_import(spec, stmt, "import-equals"), local, "*", spec, stmt);
    } else {
      declare("VARIABLE", local, stmt, exported, json{{"kind", "alias"}});
    }
  }

  // Covers three forms: `export const a = 1` passes the declaration on, `export {a as b} from "m"`
  // is complete at once because its target is in another module, and `export {a as b}` is queued,
  // since `a` may be declared later.
  void export_named(const Ast& stmt) {
    const Ast& decl = field(stmt, "declaration");
    if (decl.is_object()) return statement(decl, true);
    const auto source = string_literal(field(stmt, "source"));
    if (source) add_import(*source, stmt, "reexport");
    for (const Ast& s : field(stmt, "specifiers")) {
      const std::string local = key_name(field(s, "local")).value_or("");
      const std::string exported = key_name(field(s, "exported")).value_or(local);
      if (source) {
        json meta{{"exportedName", exported}, {"source", *source}};
        std::string id = ids_.make("EXPORT_BINDING", local, std::nullopt, hash_at(s));
        const size_t index = add_node(id, "EXPORT_BINDING", local, s, std::move(meta));
        add_edge(out_.module_id, id, "CONTAINS");
        out_.nodes[index].exported = true;
        out_.exports.push_back(lang::Export{exported, id, "reexport", *source});
      } else {
        pending_exports_.push_back(PendingExport{local, exported, &s});
      }
    }
  }

  // The EXPORT node stands for the default slot, and an EXPORTS edge leads from it to the
  // declaration. A function, class or interface is declared on the spot; a bare name waits in
  // default_targets_ because it may be declared further down; other expressions are only walked.
  void export_default(const Ast& stmt) {
    const Ast& decl = field(stmt, "declaration");
    const std::string_view t = type_of(decl);
    std::string export_id = ids_.make("EXPORT", "default", std::nullopt, hash_at(stmt));
    const size_t index = add_node(export_id, "EXPORT", "default", stmt);
    out_.nodes[index].exported = true;
    add_edge(out_.module_id, export_id, "CONTAINS");
    std::optional<std::string> target;
    if (t == "FunctionDeclaration" || t == "FunctionExpression" || t == "ArrowFunctionExpression" ||
        t == "TSDeclareFunction") {
      target = function_like(decl, key_name(field(decl, "id")).value_or("default"), true, "function");
    } else if (t == "ClassDeclaration" || t == "ClassExpression") {
      target = class_like(decl, key_name(field(decl, "id")).value_or("default"), true);
    } else if (t == "TSInterfaceDeclaration") {
      target = interface_declaration(decl, true);
    } else if (t == "Identifier") {
      default_targets_.emplace_back(export_id, text_of(field(decl, "name")));
    } else {
      walk(decl);
    }
    if (target) {
      add_edge(export_id, *target, "EXPORTS");
      // Declaring the target may have added many nodes since `index` was taken, but it still names
      // the EXPORT node because nodes are only appended.
      out_.nodes[index].metadata["local"] = out_.nodes[node_index(*target)].name;
    } else if (t == "Identifier") {
      out_.nodes[index].metadata["local"] = text_of(field(decl, "name"));
    }
    out_.exports.push_back(lang::Export{"default", export_id, "default", std::nullopt});
  }

  void export_all(const Ast& stmt) {
    const std::string spec = string_literal(field(stmt, "source")).value_or("");
    add_import(spec, stmt, "reexport");
    const Ast& exported = field(stmt, "exported");
    // `export * as ns from "m"` creates one named export, so it becomes an EXPORT_BINDING called
    // ns. `export * from "m"` names nothing and is listed below under "*" with kind "star",
    // together with its source module.
    if (exported.is_object()) {
      const std::string name = key_name(exported).value_or("");
      std::string id = ids_.make("EXPORT_BINDING", "*", std::nullopt, hash_at(stmt));
      const size_t index = add_node(id, "EXPORT_BINDING", "*", stmt, json{{"exportedName", name}, {"source", spec}});
      out_.nodes[index].exported = true;
      add_edge(out_.module_id, id, "CONTAINS");
      out_.exports.push_back(lang::Export{name, id, "reexport", spec});
      return;
    }
    std::string id = ids_.make("EXPORT", "*:" + spec, std::nullopt, hash_at(stmt));
    const size_t index = add_node(id, "EXPORT", "*:" + spec, stmt, json{{"source", spec}});
    out_.nodes[index].exported = true;
    add_edge(out_.module_id, id, "CONTAINS");
    out_.exports.push_back(lang::Export{"*", id, "star", spec});
  }

  // TypeScript's `export = x` is recorded as the default export. A bare name is linked in
  // finish_exports, like the one of `export default x`.
  void export_assignment(const Ast& stmt) {
    const Ast& e = unwrap(field(stmt, "expression"));
    std::string export_id = ids_.make("EXPORT", "default", std::nullopt, hash_at(stmt));
    out_.nodes[add_node(export_id, "EXPORT", "default", stmt)].exported = true;
    add_edge(out_.module_id, export_id, "CONTAINS");
    out_.exports.push_back(lang::Export{"default", export_id, "default", std::nullopt});
    if (type_of(e) == "Identifier") {
      default_targets_.emplace_back(export_id, text_of(field(e, "name")));
      // The last node is still the EXPORT node, because nothing between its creation and this line
      // adds another.
      out_.nodes.back().metadata["local"] = text_of(field(e, "name"));
    } else {
      walk(e);
    }
  }

  // Functions: FUNCTION (or METHOD), SCOPE, PARAMETERs, body.
  std::string function_like(const Ast& fn, const std::string& name, bool exported, const char* kind_hint,
                            const char* type = "FUNCTION", json metadata = json::object(),
                            const std::string* container = nullptr, const std::string& class_name = "") {
    // The content is read from the unwrapped function, while the node's position comes from `fn`
    // with its wrappers.
    const Ast& f = unwrap(fn);
    const std::string_view t = type_of(f);
    // Methods arrive with their own kind, such as "get" or "constructor", which must not be
    // replaced. Other callers pass nothing and get a kind chosen from the syntax.
    if (metadata.empty()) {
      metadata["kind"] = t == "ArrowFunctionExpression" ? "arrow" : t == "FunctionExpression" ? "expression" : kind_hint;
    }
    if (flag(f, "async")) metadata["async"] = true;
    if (flag(f, "generator")) metadata["generator"] = true;
    if (json callbacks = callback_types(f); !callbacks.empty()) metadata["callbackTypes"] = std::move(callbacks);
    // The declaration comes before push_owner, so the function's node lands in the surrounding
    // scope and its parameters and body land in its own.
    const std::string id = declare(type, name, fn, exported, std::move(metadata), container);
    push_owner(id, name, std::string_view(type) == "METHOD" ? "method" : "function", fn,
               class_name.empty() ? owner().class_name : class_name);
    int64_t index = 0;
    for (const Ast& p : field(f, "params")) {
      const Ast* param = &p;
      // `constructor(private db: Db)` declares a field as well as a parameter. The field is
      // emitted here, and its type is stored further down so that `this.db.query()` can be tied to
      // Db.
      if (type_of(*param) == "TSParameterProperty") {
        param = &field(*param, "parameter");
        if (!class_name.empty()) {
          const Ast& id_node = type_of(*param) == "AssignmentPattern" ? field(*param, "left") : *param;
          class_member_property(key_name(id_node).value_or(""), *param, class_name, false, "parameter");
        }
      }
      const Ast& target = type_of(*param) == "AssignmentPattern" ? field(*param, "left") : *param;
      if (std::string type = annotated_type(target); !type.empty() && type_of(target) == "Identifier") {
        // The new owner is already on the stack, so the type belongs to this function and goes
        // away with it.
        owners_.back().types[text_of(field(target, "name"))] = type;
        if (type_of(p) == "TSParameterProperty" && !class_name.empty()) {
          field_types_[class_name + "\n" + text_of(field(target, "name"))] = type;
        }
      }
      // A destructured parameter gets no PARAMETER node but still uses up an index: in `({a}, b)`
      // the parameter b has index 1.
      if (type_of(target) == "Identifier") {
        declare("PARAMETER", text_of(field(target, "name")), *param, false, json{{"index", index}});
      }
      // A default value can hold calls and reads. They belong to this function's scope, as it
      // evaluates them when called.
      if (type_of(*param) == "AssignmentPattern") walk(field(*param, "right"));
      ++index;
    }
    const Ast& body = field(f, "body");
    // A block is taken statement by statement, an arrow's expression body is walked, and an
    // overload signature or abstract method has no body, so neither branch runs.
    if (type_of(body) == "BlockStatement") {
      for (const Ast& s : field(body, "body")) statement(s);
    } else if (body.is_object()) {
      walk(body);
    }
    pop_owner();
    return id;
  }

  std::string class_like(const Ast& cls, const std::string& name, bool exported) {
    json meta = json::object();
    const Ast& super_class = field(cls, "superClass");
    if (super_class.is_object()) {
      // Stored as written in the source: `ns.Base` stays "ns.Base", and a computed base such as
      // `mixin(A)` gives "<expr>".
      meta["superClass"] = chain_text(super_class);
      class_supers_[name] = chain_text(super_class);
    }
    if (flag(cls, "abstract")) meta["abstract"] = true;
    // The base expression and the decorators are walked before push_owner, so their calls are
    // credited to the scope around the class and not to the class itself.
    if (super_class.is_object()) walk(super_class);
    for (const Ast& d : field(cls, "decorators")) walk(d);
    const std::string id = declare("CLASS", name, cls, exported, std::move(meta));
    push_owner(id, name, "class", cls, name);
    // Must be set before the members are visited, because class_member_property looks the class up
    // here to find the container for its properties.
    class_ids_[name] = id;
    for (const Ast& member : field(field(cls, "body"), "body")) class_member(member, id, name);
    pop_owner();
    return id;
  }

  void class_member(const Ast& m, const std::string& class_id, const std::string& class_name) {
    const std::string_view t = type_of(m);
    for (const Ast& d : field(m, "decorators")) walk(d);
    if (t == "MethodDefinition" || t == "TSAbstractMethodDefinition") {
      if (flag(m, "computed")) walk(field(m, "key"));
      // Computed keys keep their brackets, so `[Symbol.iterator]() {}` is named
      // "[Symbol.iterator]". A literal in brackets is a fixed name and is treated like a plain
      // key.
      const std::string name = flag(m, "computed") && type_of(field(m, "key")) != "Literal"
                                   ? "[" + chain_text(field(m, "key")) + "]"
                                   : key_name(field(m, "key")).value_or("");
      json meta{{"kind", text_of(field(m, "kind"))}, {"className", class_name}};
      if (flag(m, "static")) meta["static"] = true;
      const std::string id =
          function_like(field(m, "value"), name, false, "method", "METHOD", std::move(meta), &class_id, class_name);
      // In addition to the CONTAINS edge that declare() draws from the class node.
      add_edge(class_id, id, "HAS_METHOD");
    } else if (t == "PropertyDefinition" || t == "TSAbstractPropertyDefinition" || t == "AccessorProperty" ||
               t == "TSAbstractAccessorProperty") {
      if (flag(m, "computed")) walk(field(m, "key"));
      const std::string name = key_name(field(m, "key")).value_or("");
      class_member_property(name, m, class_name, flag(m, "static"), "field");
      std::string type = annotated_type(m);
      // Without an annotation the initializer decides: `cache = new Map()` gives the field the
      // type Map. receiver_type uses this for `this.cache.get()`.
      if (type.empty() && type_of(unwrap(field(m, "value"))) == "NewExpression") {
        type = chain_text(field(unwrap(field(m, "value")), "callee"));
      }
      if (!type.empty()) field_types_[class_name + "\n" + name] = type;
      // The class scope is the current owner here, so calls in a field's initial value are
      // contained in the class and not in a method.
      if (field(m, "value").is_object()) walk(field(m, "value"));
    } else if (t == "StaticBlock") {
      for (const Ast& s : field(m, "body")) statement(s);
    } else {
      walk(m);
    }
  }

  // Emits a class's property the first time it is met, whether as a field, a constructor parameter
  // or a `this.x` assignment. Later mentions are dropped, so the first one sets the position and
  // kind. Unnamed properties are ignored.
  void class_member_property(const std::string& name, const Ast& at, const std::string& class_name,
                             bool is_static, const char* kind) {
    if (name.empty() || !class_properties_.insert(class_name + "\n" + name).second) return;
    json meta{{"className", class_name}, {"kind", kind}};
    if (is_static) meta["static"] = true;
    const auto cls = class_ids_.find(class_name);
    // A class may be unknown here: with `Foo.prototype.m = function () { this.x = 1; }` and Foo an
    // ordinary function, the property goes into the current scope instead.
    const std::string container = cls != class_ids_.end() ? cls->second : owner().scope_id;
    // The parent is the class name and not parent(), so the id does not depend on which method
    // mentioned the property first.
    std::string id = ids_.make("PROPERTY_ASSIGNMENT", name, class_name);
    add_node(id, "PROPERTY_ASSIGNMENT", name, at, std::move(meta));
    add_edge(container, id, "CONTAINS");
  }

  // Records the interface and its named properties and methods. Call signatures, index signatures
  // and members whose key has no fixed name are skipped. No owner is pushed, since there is no
  // body that could run.
  std::string interface_declaration(const Ast& decl, bool exported) {
    const std::string name = key_name(field(decl, "id")).value_or("");
    const std::string id = declare("INTERFACE", name, decl, exported);
    for (const Ast& m : field(field(decl, "body"), "body")) {
      const std::string_view t = type_of(m);
      if (t != "TSPropertySignature" && t != "TSMethodSignature") continue;
      const auto member = key_name(field(m, "key"));
      if (!member) continue;
      std::string pid = ids_.make("PROPERTY", *member, name);
      add_node(pid, "PROPERTY", *member, m, json{{"kind", t == "TSMethodSignature" ? "method" : "property"}});
      add_edge(id, pid, "CONTAINS");
      add_edge(id, pid, "HAS_PROPERTY");
    }
    return id;
  }

  // The members get no nodes of their own, but their initial values may call or read something and
  // are walked in the surrounding scope.
  void enum_declaration(const Ast& decl, bool exported) {
    declare("ENUM", key_name(field(decl, "id")).value_or(""), decl, exported);
    for (const Ast& m : field(decl, "members")) {
      if (field(m, "initializer").is_object()) walk(field(m, "initializer"));
    }
  }

  void namespace_declaration(const Ast& decl, bool exported) {
    const std::string name = key_name(field(decl, "id")).value_or(chain_text(field(decl, "id")));
    const std::string id = declare("NAMESPACE", name, decl, exported);
    const Ast& body = field(decl, "body");
    // `declare module "m";` has no body: the NAMESPACE node stands without a scope.
    if (!body.is_object()) return;
    const std::string scope_id = id + ":scope";
    add_node(scope_id, "SCOPE", "namespace", decl, json{{"kind", "namespace"}});
    add_edge(id, scope_id, "HAS_SCOPE");
    // module_level is true so that variables in the body get nodes, as at the top of the file. The
    // stack is now deeper than 1, which keeps them out of decls_.
    owners_.push_back(Owner{name, scope_id, "", true, {}});
    // `namespace A.B {}` may arrive as B nested in the body of A. The inner one is marked exported
    // because the dotted form makes it visible from outside.
    if (type_of(body) == "TSModuleDeclaration") {
      namespace_declaration(body, true);
    } else {
      for (const Ast& s : field(body, "body")) statement(s);
    }
    owners_.pop_back();
  }

  // Tries the special initial values first, because `require`, a function or a class decides what
  // the variable becomes. Otherwise, a module-level name gets a CONSTANT or VARIABLE node, while a
  // local gets no node and only its type is remembered.
  void variable_declaration(const Ast& stmt, bool exported) {
    const std::string kind = text_of(field(stmt, "kind"));
    for (const Ast& d : field(stmt, "declarations")) {
      const Ast& id = field(d, "id");
      const Ast& init = field(d, "init");
      std::string spec;
      if (is_require_call(init, &spec)) {
        require_bindings(id, init, spec, "*");
        continue;
      }
      const Ast& init_x = unwrap(init);
      if (type_of(init_x) == "MemberExpression" && is_require_call(field(init_x, "object"), &spec) &&
          !flag(init_x, "computed")) {
        // `const y = require("m").x` binds y to the export x; without a readable property name the
        // binding falls back to "*".
        require_bindings(id, init_x, spec, key_name(field(init_x, "property")).value_or("*"));
        continue;
      }
      if (type_of(id) == "Identifier" && is_function_value(init)) {
        // The function takes the variable's name, so `const f = () => {}` appears as the FUNCTION
        // f and not as a constant.
        function_like(init, text_of(field(id, "name")), exported, "function");
        continue;
      }
      if (type_of(id) == "Identifier" && type_of(init_x) == "ClassExpression") {
        class_like(init_x, text_of(field(id, "name")), exported);
        continue;
      }
      if (type_of(id) == "Identifier") {
        std::string type = annotated_type(id);
        // An annotation wins over the initial value; without one, `new C()` gives the type C.
        if (type.empty() && type_of(init_x) == "NewExpression") type = chain_text(field(init_x, "callee"));
        // An expression such as `new (pick())()` gives "<expr>", which names no class and is not
        // stored.
        if (!type.empty() && type.find('<') == std::string::npos) owners_.back().types[text_of(field(id, "name"))] = type;
      }
      if (owner().module_level) {
        std::vector<std::string> names;
        collect_pattern_names(id, names);
        const char* type = kind == "const" ? "CONSTANT" : "VARIABLE";
        // A pattern can bind several names: `const {a, b} = x` gives two nodes, both placed at the
        // whole declarator.
        for (const std::string& n : names) {
          const std::string vid = declare(type, n, d, exported, json{{"kind", kind}});
          if (type_of(init_x) == "NewExpression" && owners_.size() == 1) {
            // Only queued, since class_ids_ may not hold the class yet; finish_exports draws the
            // INSTANCE_OF edge.
            instances_.emplace_back(vid, chain_text(field(init_x, "callee")));
          }
        }
      }
      if (init.is_object()) walk(init);
    }
  }

  // Emits the IMPORT and the names it binds. In `const {a: b = 1} = require("m")` the local name
  // is b and the imported name is a. A pattern is read only for the whole module; behind
  // `require("m").x` its keys would be members of x and not exports. Rest elements and nested
  // patterns give no binding.
  void require_bindings(const Ast& pattern, const Ast& at, const std::string& spec, const std::string& imported) {
    const std::string import_id = add_import(spec, at, "require");
    const std::string_view t = type_of(pattern);
    if (t == "Identifier") {
      add_binding(import_id, text_of(field(pattern, "name")), imported, spec, pattern);
    } else if (t == "ObjectPattern" && imported == "*") {
      for (const Ast& prop : field(pattern, "properties")) {
        if (type_of(prop) != "Property") continue;
        const Ast& value = type_of(field(prop, "value")) == "AssignmentPattern" ? field(field(prop, "value"), "left")
                                                                                  : field(prop, "value");
        if (type_of(value) != "Identifier") continue;
        add_binding(import_id, text_of(field(value, "name")), key_name(field(prop, "key")).value_or(""), spec, prop);
      }
    }
  }

  // `module.exports = ...`, `exports.x = ...`, `module.exports.x = ...`,
  // `Foo.prototype.m = function ...`. True when handled completely.
  bool commonjs_assignment(const Ast& assign) {
    // Compound forms such as `||=` are left to the normal walk.
    if (text_of(field(assign, "operator")) != "=") return false;
    // chain_text also normalises the spelling, so `module["exports"]` is recognised like
    // `module.exports`.
    const std::string target = chain_text(field(assign, "left"));
    const Ast& right = unwrap(field(assign, "right"));
    if (target == "module.exports") {
      if (type_of(right) == "ObjectExpression") {
        for (const Ast& prop : field(right, "properties")) {
          // Spread elements and computed keys have no fixed export name, so they are only walked
          // for their calls and reads.
          if (type_of(prop) != "Property" || flag(prop, "computed")) {
            walk(prop);
            continue;
          }
          const std::string key = key_name(field(prop, "key")).value_or("");
          const Ast& value = unwrap(field(prop, "value"));
          commonjs_export(key, value, prop);
        }
        return true;
      }
      std::string export_id = ids_.make("EXPORT", "default", std::nullopt, hash_at(assign));
      out_.nodes[add_node(export_id, "EXPORT", "default", assign)].exported = true;
      add_edge(out_.module_id, export_id, "CONTAINS");
      out_.exports.push_back(lang::Export{"default", export_id, "default", std::nullopt});
      // Taken before the function or class below adds further nodes, while the EXPORT node is
      // still the last one.
      const size_t export_index = out_.nodes.size() - 1;
      if (type_of(right) == "Identifier") {
        default_targets_.emplace_back(export_id, text_of(field(right, "name")));
        out_.nodes[export_index].metadata["local"] = text_of(field(right, "name"));
      } else if (is_function_value(right) || type_of(right) == "ClassExpression") {
        const std::string name = key_name(field(right, "id")).value_or("default");
        add_edge(export_id,
                 is_function_value(right) ? function_like(right, name, true, "function") : class_like(right, name, true),
                 "EXPORTS");
        out_.nodes[export_index].metadata["local"] = name;
      } else {
        walk(right);
      }
      return true;
    }
    for (const char* prefix : {"exports.", "module.exports."}) {
      const std::string_view p(prefix);
      if (target.size() > p.size() && target.compare(0, p.size(), p) == 0 &&
          target.find('.', p.size()) == std::string::npos) {
        commonjs_export(target.substr(p.size()), right, assign);
        return true;
      }
    }
    const size_t proto = target.find(".prototype.");
    if (proto != std::string::npos && is_function_value(right) && target.find('<') == std::string::npos) {
      const std::string class_name = target.substr(0, proto);
      // 11 is the length of ".prototype.": for "Foo.prototype.bar" it is found at 3, so the class
      // is "Foo" and the method starts at 14, "bar".
      const std::string method = target.substr(proto + 11);
      if (class_name.find('.') == std::string::npos && method.find('.') == std::string::npos) {
        json meta{{"kind", "method"}, {"className", class_name}};
        const auto cls = class_ids_.find(class_name);
        // A temporary owner makes Foo the parent name in the method's id. It keeps the current
        // scope, so the method is still contained where the assignment stands.
        owners_.push_back(Owner{class_name, owner().scope_id, class_name, false, {}});
        const std::string id = function_like(right, method, false, "method", "METHOD", std::move(meta), nullptr,
                                             class_name);
        owners_.pop_back();
        if (cls != class_ids_.end()) add_edge(cls->second, id, "HAS_METHOD");
        return true;
      }
    }
    return false;
  }

  // Exports one value under a fixed name. Functions and classes are declared under the export's
  // name, a plain identifier is queued because its declaration may follow, and other values become
  // a VARIABLE at module level and are then walked.
  void commonjs_export(const std::string& name, const Ast& value, const Ast& at) {
    if (type_of(value) == "UnaryExpression" && text_of(field(value, "operator")) == "void") {
      // `exports.x = void 0;`: compiled modules announce their exports
      // first; the declaration of x comes later in the file.
      pending_exports_.push_back(PendingExport{name, name, &at});
      return;
    }
    if (is_function_value(value)) {
      function_like(value, name, true, "function");
    } else if (type_of(value) == "ClassExpression") {
      class_like(value, name, true);
    } else if (type_of(value) == "Identifier") {
      pending_exports_.push_back(PendingExport{text_of(field(value, "name")), name, &at});
    } else {
      if (owner().module_level) declare("VARIABLE", name, at, true, json{{"kind", "exports"}});
      walk(value);
    }
  }

  // ---- expressions ----

  void walk(const Ast& node) {
    // Visits an expression and emits the calls, reads, accesses and imports found in it. Kinds
    // with a meaning of their own return early; the rest fall through to the loop at the end,
    // which visits their children.
    if (node.is_array()) {
      for (const Ast& child : node) walk(child);
      return;
    }
    if (!node.is_object()) return;
    const std::string_view t = type_of(node);
    if (t.empty()) return;
    // Names being declared and plain property keys are kept away from here, so an identifier that
    // arrives is a read.
    if (t == "Identifier") return reference(node);
    if (t == "CallExpression" || t == "NewExpression") return call(node, t == "NewExpression");
    if (t == "MemberExpression") return member(node);
    if (t == "ImportExpression") {
      // With a fixed text, `import("m")` is an import. With a computed one the module is unknown,
      // but the expression may still contain calls.
      if (auto spec = string_literal(field(node, "source"))) add_import(*spec, node, "dynamic");
      else walk(field(node, "source"));
      return;
    }
    if (t == "JSXElement") return jsx_element(node);
    if (t == "FunctionDeclaration" || t == "ClassDeclaration" || t == "VariableDeclaration" ||
        t == "TSInterfaceDeclaration" || t == "TSTypeAliasDeclaration" || t == "TSEnumDeclaration" ||
        t == "TSModuleDeclaration") {
      return statement(node);
    }
    if (t == "ClassExpression") {
      class_like(node, key_name(field(node, "id")).value_or("<anonymous>"), false);
      return;
    }
    if (t == "FunctionExpression" || t == "ArrowFunctionExpression") {
      // Anonymous functions open no scope of their own: their calls belong
      // to the enclosing named function (and an arrow's `this` is its).
      // Their parameters still type the receivers of their calls: by their
      // annotation, or, for a callback passed to a call, by the callee's
      // declaration (left to the resolver). The names are restored after
      // the body.
      const auto callback = std::exchange(callback_of_, std::nullopt);
      auto& types = owners_.back().types;
      std::vector<std::pair<std::string, std::optional<std::string>>> saved;
      int64_t index = 0;
      for (const Ast& p : field(node, "params")) {
        // A default value is walked before the parameter's own type is stored, so it still sees
        // the outer meaning of that name.
        if (type_of(p) == "AssignmentPattern") walk(field(p, "right"));
        if (type_of(p) == "Identifier") {
          const std::string name = text_of(field(p, "name"));
          std::string type = annotated_type(p);
          if (type.empty() && callback) {
            // For `xs.each((o) => o.run())` starting at offset 40, `o` gets the marker followed by
            // "40|0|0": call 40, argument 0, parameter 0. call() then finds it as the receiver
            // type of `o.run()`.
            type = std::string(kCallbackType) + callback->first + "|" + std::to_string(callback->second) + "|" +
                   std::to_string(index);
          }
          if (!type.empty()) {
            const auto old = types.find(name);
            // An empty entry records that the name had no type before, so the restore step knows
            // to erase it instead of setting it.
            saved.emplace_back(name, old == types.end() ? std::nullopt : std::optional<std::string>(old->second));
            types[name] = std::move(type);
          }
        }
        // Counts destructured parameters too, so the number is the true position in the parameter
        // list.
        ++index;
      }
      walk(field(node, "body"));
      // Backwards, so that if a name was saved twice its oldest value is put back last and wins.
      for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
        if (it->second) owners_.back().types[it->first] = *it->second;
        else owners_.back().types.erase(it->first);
      }
      return;
    }
    if (t == "Property") {
      // A plain key is not a read, but a computed one is evaluated. In the shorthand `{a}` the
      // value is the identifier a, so the read is still found.
      if (flag(node, "computed")) walk(field(node, "key"));
      walk(field(node, "value"));
      return;
    }
    if (t == "AssignmentExpression" && this_assignment(node)) return;
    // Labels and the two parts of `new.target` or `import.meta` are identifiers in the tree but
    // not reads of variables, so they are not visited.
    if (t == "MetaProperty" || t == "LabeledStatement" || t == "BreakStatement" || t == "ContinueStatement") {
      if (t == "LabeledStatement") walk(field(node, "body"));
      return;
    }
    // The kinds listed here wrap or contain expressions that run, so they go on to the loop below.
    // Other TS nodes exist only for the type checker.
    if (t.size() > 2 && t[0] == 'T' && t[1] == 'S' && t != "TSAsExpression" && t != "TSNonNullExpression" &&
        t != "TSSatisfiesExpression" && t != "TSTypeAssertion" && t != "TSInstantiationExpression" &&
        t != "TSExportAssignment" && t != "TSParameterProperty") {
      return;  // type-level syntax
    }
    for (const auto& [key, value] : node.items()) {
      // Besides types, this leaves out identifiers that name something instead of reading it:
      // declared names, keys and labels.
      if (is_type_key(key) || key == "id" || key == "key" || key == "label") continue;
      if (value.is_object() || value.is_array()) walk(value);
    }
  }

  // `this.x = ...` inside a class declares the property x.
  bool this_assignment(const Ast& assign) {
    // Returns false, having emitted nothing, when the target is not a fixed property of `this`
    // inside a class; the caller then walks the assignment normally. The operator is not looked
    // at, so `this.n += 1` counts too.
    const Ast& left = unwrap(field(assign, "left"));
    if (type_of(left) != "MemberExpression" || flag(left, "computed")) return false;
    if (type_of(unwrap(field(left, "object"))) != "ThisExpression" || owner().class_name.empty()) return false;
    class_member_property(key_name(field(left, "property")).value_or(""), left, owner().class_name, false, "this");
    // Only the right side is walked, so the assigned property does not also appear as a
    // PROPERTY_ACCESS.
    walk(field(assign, "right"));
    return true;
  }

  // Emits a REFERENCE for a name that the module declares or imports. Other names, such as
  // `console` or a local, give nothing.
  void reference(const Ast& id) {
    const std::string name = text_of(field(id, "name"));
    if (!module_names_.count(name) && !imported_.count(name)) return;
    std::string rid = ids_.make("REFERENCE", name, parent(), hash_at(id));
    add_node(rid, "REFERENCE", name, id);
    add_edge(owner().scope_id, rid, "CONTAINS");
  }

  std::string property_access(const Ast& m) {
    const std::string base = chain_text(field(m, "object"));
    std::string name = key_name(field(m, "property")).value_or("");
    if (name.empty()) return {};
    const bool imported_base = imported_.count(base) > 0;
    // With `fs` imported, `fs.readFile` is named "fs.readFile"; with a local `obj`, `obj.x` is
    // just "x" and the object is found only in "base".
    if (imported_base) name = base + "." + name;
    std::string id = ids_.make("PROPERTY_ACCESS", name, parent(), hash_at(m));
    json meta{{"base", base}};
    if (flag(m, "optional")) meta["optional"] = true;
    add_node(id, "PROPERTY_ACCESS", name, m, std::move(meta));
    add_edge(owner().scope_id, id, "CONTAINS");
    return id;
  }

  // Works from the outside in: `a.b.c` gives an access to c with base "a.b", then one to b with
  // base "a", then a read of a. `a[i]` names no member, so only a and i are walked.
  void member(const Ast& m) {
    if (!flag(m, "computed") || type_of(field(m, "property")) == "Literal") property_access(m);
    walk_receiver(field(m, "object"));
    if (flag(m, "computed")) walk(field(m, "property"));
  }

  // The object of a member chain: inner members become accesses too; a
  // bare identifier is a read.
  void walk_receiver(const Ast& object) { walk(object); }

  // The declared type of a local name, innermost function first.
  std::string local_type(const std::string& name) const {
    for (size_t i = owners_.size(); i-- > 0;) {
      const auto it = owners_[i].types.find(name);
      if (it != owners_[i].types.end()) return it->second;
    }
    return {};
  }

  // The class a call's receiver is known to be: `this` (the enclosing
  // class), `super` and `super.m` (its base), a parameter, local or field
  // with a declared class type, or a local made by `new C()`.
  std::string receiver_type(const Ast& callee) const {
    const std::string& cls = owner().class_name;
    // The callee is `super` itself, as in the constructor call `super(x)`.
    if (type_of(callee) == "Super") return super_of(cls);
    if (type_of(callee) != "MemberExpression") return {};
    const Ast& object = unwrap(field(callee, "object"));
    const std::string_view t = type_of(object);
    if (t == "ThisExpression") return cls;
    if (t == "Super") return super_of(cls);
    if (t == "Identifier") return local_type(text_of(field(object, "name")));
    // Covers one level of field only: for `this.db.query()` the type of db is looked up, while
    // `this.a.b.run()` gives nothing.
    if (t == "MemberExpression" && type_of(unwrap(field(object, "object"))) == "ThisExpression" && !cls.empty()) {
      const auto field_name = key_name(field(object, "property"));
      const auto it = field_types_.find(cls + "\n" + field_name.value_or(""));
      if (field_name && it != field_types_.end()) return it->second;
    }
    return {};
  }

  // The base as written in the class header, or an empty string if the class has none or its name
  // is not known.
  std::string super_of(const std::string& cls) const {
    const auto it = class_supers_.find(cls);
    return it == class_supers_.end() ? std::string() : it->second;
  }

  // Adds the CALL node with what is known of its receiver, then visits the receiver and the
  // arguments. Calls nested in them come later in out_.nodes, but in the same scope.
  void call(const Ast& c, bool is_new) {
    const Ast& callee = unwrap(field(c, "callee"));
    std::string name = chain_text(callee);
    json meta = json::object();
    if (is_new) meta["new"] = true;
    // The mark can sit on the call, as in `f?.()`, or on the member, as in `a?.f()`.
    if (flag(c, "optional") || flag(callee, "optional")) meta["optional"] = true;
    if (type_of(callee) == "MemberExpression") meta["method"] = true;
    if (!owner().class_name.empty()) meta["className"] = owner().class_name;
    if (std::string receiver = receiver_type(callee); !receiver.empty()) {
      // The marker separates a reference to a callback's parameter from a class name. It is cut
      // off, and the rest goes under its own key for the resolver to look up.
      if (receiver.compare(0, kCallbackType.size(), kCallbackType) == 0) {
        meta["receiverCallback"] = receiver.substr(kCallbackType.size());
      } else {
        meta["receiverType"] = receiver;
      }
    }
    std::string spec;
    // Catches the `require` calls that variable_declaration does not consume, such as a bare
    // `require("m");` or one passed as an argument. They give both an IMPORT and a CALL.
    if (!is_new && is_require_call(c, &spec)) add_import(spec, c, "require");
    std::string id = ids_.make("CALL", name, parent(), hash_at(c));
    const size_t index = add_node(id, "CALL", name, c, std::move(meta));
    add_edge(owner().scope_id, id, "CONTAINS");
    if (type_of(callee) == "MemberExpression") {
      const Ast& object = unwrap(field(callee, "object"));
      if (type_of(object) == "Identifier") {
        const auto decl = decls_.find(text_of(field(object, "name")));
        // A method call on a module-level declaration also reads that declaration: with `const db
        // = new Db()` above, `db.query()` gets a READS_FROM edge to db in finish_exports.
        if (decl != decls_.end()) receiver_reads_.emplace_back(out_.nodes[index].id, out_.nodes[decl->second].id);
      }
      // Only the object is walked, not the whole member: the method's name is already in the CALL
      // and needs no PROPERTY_ACCESS. A plain `f()` gives no REFERENCE to f for the same reason.
      walk(field(callee, "object"));
      if (flag(callee, "computed")) walk(field(callee, "property"));
    } else if (type_of(callee) != "Identifier") {
      walk(callee);
    }
    // Calls that pass functions are named by their byte offset, which the
    // callbacks' parameters refer to: ids change form on commit.
    const std::string key = std::to_string(offset(c, "start"));
    int64_t arg = 0;
    for (const Ast& argument : field(c, "arguments")) {
      if (is_function_value(argument)) {
        out_.nodes[index].metadata["callKey"] = key;
        // Set just before the function is walked, which takes the value and clears it, so
        // functions nested in its body do not inherit it. The reset after the walk makes sure the
        // next argument starts without one.
        callback_of_ = std::make_pair(key, arg);
      }
      walk(argument);
      callback_of_.reset();
      ++arg;
    }
  }

  void jsx_element(const Ast& el) {
    const Ast& opening = field(el, "openingElement");
    const Ast& name_node = field(opening, "name");
    const std::string name = chain_text(name_node);
    // By JSX convention a capital letter or a dot means a component, so `<Panel/>` and
    // `<ui.Button/>` count as calls, while `<div>` is a plain element.
    const bool component = !name.empty() && (std::isupper(static_cast<unsigned char>(name[0])) ||
                                             name.find('.') != std::string::npos);
    if (component && name.find('<') == std::string::npos) {
      std::string id = ids_.make("CALL", name, parent(), hash_at(el));
      add_node(id, "CALL", name, el, json{{"jsx", true}});
      add_edge(owner().scope_id, id, "CONTAINS");
    }
    // A spread such as `{...props}` has no value but an argument. A bare attribute like `disabled`
    // has neither and adds nothing.
    for (const Ast& attr : field(opening, "attributes")) walk(field(attr, "value").is_object() ? field(attr, "value") : field(attr, "argument"));
    walk(field(el, "children"));
  }

  // ---- end of file ----

  void finish_exports() {
    // Settles `export {a as b}` and `exports.b = a` now that the file's declarations are known.
    for (const PendingExport& p : pending_exports_) {
      const auto decl = decls_.find(p.local);
      // `export {a}` with `a` declared here needs no extra node, as the declaration itself is
      // marked exported. A rename, or a name without a declaration such as an import, gets an
      // EXPORT_BINDING to carry it.
      if (p.local != p.exported || decl == decls_.end()) {
        std::string id = ids_.make("EXPORT_BINDING", p.local, std::nullopt, hash_at(*p.at));
        const size_t index = add_node(id, "EXPORT_BINDING", p.local, *p.at, json{{"exportedName", p.exported}});
        out_.nodes[index].exported = true;
        add_edge(out_.module_id, id, "CONTAINS");
      }
      if (decl != decls_.end()) {
        out_.nodes[decl->second].exported = true;
        out_.exports.push_back(lang::Export{p.exported, out_.nodes[decl->second].id, "binding", std::nullopt});
      }
    }
    for (const auto& [export_id, name] : default_targets_) {
      const auto decl = decls_.find(name);
      // The name may be an import or a global. The EXPORT node then stays without an EXPORTS edge,
      // and its "local" entry still gives the name.
      if (decl == decls_.end()) continue;
      add_edge(export_id, out_.nodes[decl->second].id, "EXPORTS");
      out_.nodes[decl->second].exported = true;
    }
    for (const auto& [call_id, decl_id] : receiver_reads_) add_edge(call_id, decl_id, "READS_FROM");
    for (const auto& [var_id, class_name] : instances_) {
      const auto cls = class_ids_.find(class_name);
      // Classes from other files are not in class_ids_, so such instances get no edge.
      if (cls != class_ids_.end()) add_edge(var_id, cls->second, "INSTANCE_OF");
    }
  }

  // An export whose local name is looked up at the end of the file. `at` points into the syntax
  // tree, which has to stay alive until finish_exports has run.
  struct PendingExport {
    std::string local;
    std::string exported;
    const Ast* at;
  };

  lang::FileIds ids_;
  lang::FileAnalysis out_;
  // The enclosing entities, outermost first: the module at the bottom, the current one at the
  // back.
  std::vector<Owner> owners_;
  // Filled before the walk and used to recognise reads, unlike decls_, which grows as declarations
  // are emitted.
  std::unordered_set<std::string> module_names_;
  std::unordered_set<std::string> imported_;
  std::unordered_map<std::string, size_t> decls_;  // module-level name -> node index of its first declaration
  // Class name to node id, for classes at all depths of the file; a later class of the same name
  // replaces the earlier one.
  std::unordered_map<std::string, std::string> class_ids_;
  // Holds class "\n" property for what has been emitted; the newline cannot occur in an
  // identifier, so the two parts do not run together.
  std::unordered_set<std::string> class_properties_;
  std::unordered_map<std::string, std::string> class_supers_;  // class name -> base class text
  std::unordered_map<std::string, std::string> field_types_;   // class "\n" field -> declared type
  std::optional<std::pair<std::string, int64_t>> callback_of_;  // (call key, argument index) of the next function walked
  std::vector<PendingExport> pending_exports_;
  // Pairs of an EXPORT node's id and the identifier it exports.
  std::vector<std::pair<std::string, std::string>> default_targets_;
  // Pairs of a CALL id and the id of the declaration its receiver names.
  std::vector<std::pair<std::string, std::string>> receiver_reads_;
  // Pairs of a variable's id and the class text after `new`.
  std::vector<std::pair<std::string, std::string>> instances_;
};

}  // namespace

// A new Analyzer for each program, so no names or types carry over from one file to the next.
lang::FileAnalysis analyze_program(const std::string& file, const JsValue& program) {
  return Analyzer(file).run(program);
}

// Checks the request's shape before any analysis, since the Analyzer takes a Program for granted,
// and reports the first check that fails as an error text. `file` and `ast` refer into `parsed`,
// which therefore has to live until the analysis is done.
common::Result<lang::FileAnalysis, std::string> analyze_request(std::string_view request) {
  const std::optional<JsTree> parsed = JsTree::parse(request);
  if (!parsed || !parsed->root().is_object()) {
    return common::fail(std::string("invalid request: not a JSON object"));
  }
  const JsValue& file = field(parsed->root(), "file");
  const JsValue& ast = field(parsed->root(), "ast");
  if (!file.is_string()) return common::fail(std::string("invalid request: \"file\" is not a string"));
  if (type_of(ast) != "Program") return common::fail(std::string("invalid request: \"ast\" is not a Program"));
  return analyze_program(text_of(file), ast);
}

}  // namespace tessary::js
