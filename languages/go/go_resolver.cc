/*
 * Links the analysed Go nodes of a whole project with the edges that need more than one node to
 * decide: imports, calls, method values, embeddings, interface implementations and type-to-method
 * ownership. A Resolver is built from the full node list, which it indexes by package (folder plus
 * package clause), and its run() then walks the same list, looks names up in those indexes and
 * collects the edges. A type text is resolved with the imports of the file that wrote it, so the
 * indexed facts keep their file beside the text. What cannot be traced to a declaration in the
 * project yields no edge. The request handler wraps this for the "go-all" command and turns each
 * edge into an emit command.
 */
#include "languages/go/go_resolver.h"

#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "languages/common/resolver_reply.h"
#include "languages/common/stream_request.h"

namespace tessary::go {
namespace {

using lang::StreamNode;
using lang::text;
using nlohmann::json;

// A node's metadata, read through the accessors below.
struct Meta {
  // Held by reference, so a Meta must not outlive its node. The wrapper also picks the overload of
  // text(): given a StreamNode it reads the node's own field, given a Meta the metadata entry of
  // that key.
  const StreamNode& node;
};

Meta meta(const StreamNode& n) { return Meta{n}; }

std::string text(const Meta& m, const std::string& key) { return lang::meta_text(m.node, key); }

bool flag(const Meta& m, const std::string& key) { return lang::meta_flag(m.node, key); }

std::vector<std::string> texts(const Meta& m, const std::string& key) { return lang::meta_list(m.node, key); }

std::string dirname(std::string_view path) {
  // `a/b/x.go` gives `a/b`; a file at the root gives the empty string, which import_dir() looks up
  // as the module's root folder.
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

bool is_go_file(std::string_view path) { return path.ends_with(".go"); }

// `pkg.T` -> ("pkg", "T"); `T` -> ("", "T").
std::pair<std::string, std::string> split_qualified(const std::string& s) {
  // Without a dot the qualifier is empty, which type_ref() takes to mean the package of the file
  // the text was written in.
  const size_t dot = s.find('.');
  if (dot == std::string::npos) return {std::string(), s};
  return {s.substr(0, dot), s.substr(dot + 1)};
}

// A package: the files of one folder with one package clause.
using PackageKey = std::string;  // dir + '\n' + package name

struct ImportInfo {
  std::string id, path, alias, default_name;
};

struct FileInfo {
  std::string module_id, dir, package;
  bool test = false;
  std::vector<ImportInfo> imports;
  PackageKey key() const { return dir + '\n' + package; }
};

struct FieldInfo {
  std::string type_name, type_import;
  bool pointer = false;  // of type *T
};

struct TypeInfo {
  std::string id, node_type, file, kind;  // kind: "alias" / "defined" for TYPE_ALIAS
  std::vector<std::string> embeds;        // qualified texts as written
  std::map<std::string, std::string> methods;  // interfaces: name -> signature
  bool constraint = false;
  std::string base_type, base_import;  // TYPE_ALIAS
  std::unordered_map<std::string, FieldInfo> fields;
};

struct MethodInfo {
  std::string id, signature, file;
  bool pointer = false;
};

struct ValueInfo {  // package-level variable; function result
  // The type is kept as written in `file`, so it has to be resolved with that file's imports and
  // not with those of the file that uses the variable or result.
  std::string id, file, type_name, type_import;
};

// A named type of the project: its package and name.
struct TypeRef {
  PackageKey pkg;
  std::string name;
  // True means that a name was given, not that the project declares it: `string` written in
  // package p gives a true TypeRef, and type_info() returns null for it unless p declares such a
  // type.
  explicit operator bool() const { return !name.empty(); }
};

// The constructor fills the indexes and run() reads them. run() has to get the same nodes and be
// called once, since it moves the collected edges out. After construction the type and method maps
// gain no entries, so pointers handed out by type_info() and find_method() stay valid.
class Resolver {
 public:
  Resolver(const std::vector<StreamNode>& nodes, std::string module_path) : module_path_(std::move(module_path)) {
    // Modules are gathered in a pass of their own because add_node() needs the package of a node's
    // file, and this way a declaration may come before its MODULE node in the list. Nodes of a
    // file without a MODULE node are dropped.
    for (const StreamNode& n : nodes) {
      const std::string file = text(n, "file");
      if (!is_go_file(file) || text(n, "type") != "MODULE") continue;
      FileInfo& f = files_[file];
      f.module_id = text(n, "id");
      f.dir = dirname(file);
      f.package = text(meta(n), "package");
      f.test = flag(meta(n), "test") || file.ends_with("_test.go");
    }
    for (const auto& [file, f] : files_) {
      // Test files are left out, so they are not import targets and do not count in choosing a
      // folder's package. Their declarations are still indexed under their own package key.
      if (!f.test) package_files_[f.key()].push_back(file);
    }
    // The importable package of a folder: of the packages of its files that
    // are not tests, the one with the most files, a `main` package (as the
    // generator programs beside a package) only when there is no other.
    std::unordered_map<std::string, size_t> chosen;
    for (const auto& [key, members] : package_files_) {
      const std::string dir = key.substr(0, key.find('\n'));
      // The added 2^32 outweighs any realistic file count: a folder with three files of `main` and
      // one of `util` compares 3 with 2^32 + 1, so `util` is chosen.
      const size_t weight = members.size() + (package_name(key) == "main" ? 0 : size_t{1} << 32);
      const auto it = chosen.find(dir);
      // package_files_ has no fixed iteration order, so equal weights are settled by the smaller
      // key; otherwise the chosen package could change from run to run.
      if (it == chosen.end() || weight > it->second || (weight == it->second && key < importable_[dir])) {
        chosen[dir] = weight;
        importable_[dir] = key;
      }
    }
    for (const StreamNode& n : nodes) add_node(n);
  }

  std::vector<ResolvedEdge> run(const std::vector<StreamNode>& nodes) {
    // Has to come first: it also attaches the struct fields, which use() and the method set code
    // read.
    resolve_imports();
    for (const StreamNode& n : nodes) {
      const std::string type = text(n, "type");
      if (type == "CALL" || type == "PROPERTY_ACCESS") use(n, type == "CALL");
    }
    embeddings();
    implementations();
    method_owners();
    return std::move(out_);
  }

 private:
  void add_node(const StreamNode& n) {
    const std::string file = text(n, "file");
    const auto fit = files_.find(file);
    if (fit == files_.end()) return;
    FileInfo& f = fit->second;
    const std::string type = text(n, "type");
    const Meta m = meta(n);
    const std::string id = text(n, "id");
    const std::string name = text(n, "name");
    const PackageKey key = f.key();
    if (type == "IMPORT") {
      f.imports.push_back({id, name, text(m, "alias"), text(m, "packageName")});
    } else if (type == "FUNCTION") {
      // Files for other build targets (`x_windows.go` beside `x_unix.go`)
      // declare a name again: uses reach the declaration of the file whose
      // path sorts first, the same one in every run.
      const auto [it, fresh] = funcs_[key].emplace(name, id);
      // The earlier declaration's results_ entry was stored when its node was added, so its file
      // can be compared here. Each declaration keeps its own entry by id, even when it loses the
      // name.
      if (!fresh && file < results_[it->second].file) it->second = id;
      results_[id] = {id, file, text(m, "returnType"), text(m, "returnImport")};
    } else if (type == "METHOD") {
      MethodInfo mi{id, text(m, "signature"), file, flag(m, "pointerReceiver")};
      const auto [it, fresh] = methods_[key][text(m, "className")].emplace(name, mi);
      if (!fresh && file < it->second.file) it->second = mi;
      results_[id] = {id, file, text(m, "returnType"), text(m, "returnImport")};
    } else if (type == "STRUCT" || type == "INTERFACE" || type == "TYPE_ALIAS") {
      // Were it indexed, a type local to a function could take the place of a package-level type
      // of the same name.
      if (flag(m, "local")) return;  // a type declared in a function
      const auto existing = types_[key].find(name);
      // Of several declarations the file that sorts first wins, as for functions; within one file
      // the first node seen stays.
      if (existing != types_[key].end() && existing->second.file <= file) return;
      const bool replaced = existing != types_[key].end();
      TypeInfo& t = types_[key][name];
      // Clears the methods, embeds and fields of a declaration that is being replaced, so that the
      // two do not mix.
      t = TypeInfo{};
      t.id = id;
      t.node_type = type;
      t.file = file;
      t.kind = text(m, "kind");
      t.embeds = texts(m, "embeds");
      t.constraint = flag(m, "constraint");
      t.base_type = text(m, "baseType");
      t.base_import = text(m, "baseImport");
      if (const auto* methods = lang::meta_map(n, "methods")) {
        for (const auto& [mn, sig] : *methods) t.methods[mn] = sig;
      }
      // A replaced type keeps its one entry; a second would make embeddings() and
      // implementations() emit its edges twice.
      if (!replaced) type_order_.emplace_back(key, name);
    } else if (type == "RECORD_FIELD") {
      // Fields wait in a list because their type's node may come later or be replaced by one from
      // another file. Here text(m, "type") is the field's written type from the metadata, not the
      // node type read above, and a leading `*` marks a pointer field.
      pending_fields_.push_back({key, text(m, "className"), name, {text(m, "typeName"), text(m, "typeImport"), text(m, "type").starts_with("*")}});
    } else if (type == "VARIABLE") {
      const auto existing = vars_[key].find(name);
      if (existing == vars_[key].end() || file < existing->second.file) {
        vars_[key][name] = {id, file, text(m, "typeName"), text(m, "typeImport")};
      }
    }
  }

  void attach_fields() {
    for (auto& pf : pending_fields_) {
      const auto p = types_.find(pf.pkg);
      if (p == types_.end()) continue;
      const auto t = p->second.find(pf.type);
      // emplace keeps the first field of a name. Fields whose type is not in the index are
      // dropped.
      if (t != p->second.end()) t->second.fields.emplace(pf.name, pf.info);
    }
    pending_fields_.clear();
  }

  void emit(const std::string& src, const std::string& dst, const char* type, const char* via, bool pointer = false) {
    out_.push_back({src, dst, type, via, pointer});
  }

  // ---- packages and imports ----

  // The folder an import path names in this project, if any.
  std::optional<std::string> import_dir(const std::string& path) const {
    auto known = [&](const std::string& dir) { return importable_.count(dir) > 0; };
    if (!module_path_.empty()) {
      if (path == module_path_ && known("")) return std::string();
      // The check for '/' keeps a module `example.com/app` from claiming `example.com/apple`. With
      // that module, `example.com/app/util` gives the folder `util`.
      if (path.size() > module_path_.size() && path.starts_with(module_path_) && path[module_path_.size()] == '/') {
        const std::string dir = path.substr(module_path_.size() + 1);
        if (known(dir)) return dir;
      }
    }
    if (known("vendor/" + path)) return "vendor/" + path;
    // A path outside the module is another module's package.
    if (!module_path_.empty()) return std::nullopt;
    // No module path: the longest folder the path ends with.
    std::optional<std::string> best;
    for (const auto& [dir, key] : importable_) {
      if (dir.empty() || dir.size() > path.size()) continue;
      // For `example.com/a/b/util`, both `util` and `b/util` match and the longer is taken; the
      // '/' check rejects `til`. Two different folders of equal length cannot both be endings of
      // one path, so the map's order does not affect the result.
      if (path == dir || (path.ends_with(dir) && path[path.size() - dir.size() - 1] == '/')) {
        if (!best || dir.size() > best->size()) best = dir;
      }
    }
    return best;
  }

  std::optional<PackageKey> import_package(const std::string& path) {
    const auto cached = import_cache_.find(path);
    // Misses are cached too, as nullopt. This relies on importable_ being complete, which it is
    // once the constructor is done.
    if (cached != import_cache_.end()) return cached->second;
    std::optional<PackageKey> out;
    if (const auto dir = import_dir(path)) out = importable_.at(*dir);
    import_cache_.emplace(path, out);
    return out;
  }

  static std::string package_name(const PackageKey& key) { return key.substr(key.find('\n') + 1); }

  void resolve_imports() {
    attach_fields();
    for (auto& [file, f] : files_) {
      for (const ImportInfo& imp : f.imports) {
        const auto pkg = import_package(imp.path);
        if (!pkg) continue;
        // One edge goes to each non-test file of the package, since a Go import names a package
        // and not a file. The keys in importable_ come from package_files_, so the list exists.
        for (const std::string& target : package_files_[*pkg]) {
          emit(imp.id, files_.at(target).module_id, "IMPORTS_FROM", "import");
        }
      }
    }
  }

  // kExternal and kNone are kept apart because target() gives up on a package from outside the
  // project, but goes on to look for a package-level variable when no import has the name.
  enum class Qualified { kProject, kExternal, kNone };

  // The import of `file` that `qualifier` names, or null.
  const ImportInfo* import_named(const std::string& file, const std::string& qualifier) {
    const auto fit = files_.find(file);
    if (fit == files_.end()) return nullptr;
    // Explicit aliases are tried first. The second loop skips aliased imports because Go binds the
    // alias in place of the package's own name.
    for (const ImportInfo& imp : fit->second.imports) {
      if (imp.alias == qualifier) return &imp;
    }
    for (const ImportInfo& imp : fit->second.imports) {
      if (!imp.alias.empty()) continue;
      const auto p = import_package(imp.path);
      // For a project package the name in its package clause decides, which may differ from the
      // last part of its path; default_name serves for packages that are not in the project.
      if (p ? package_name(*p) == qualifier : imp.default_name == qualifier) return &imp;
    }
    return nullptr;
  }

  // What `qualifier` names in `file`: a project package, another package, or no import.
  Qualified qualifier_package(const std::string& file, const std::string& qualifier, PackageKey& pkg) {
    const ImportInfo* found = import_named(file, qualifier);
    if (!found) return Qualified::kNone;
    const auto p = import_package(found->path);
    if (!p) return Qualified::kExternal;
    pkg = *p;
    return Qualified::kProject;
  }

  // A signature text as written in `file` with its type names made the same
  // wherever it is written: `Command` in package cobra and `cobra.Command`
  // elsewhere both become "<package>.Command".
  std::string canonical(const std::string& file, const std::string& sig) {
    // The text is copied character by character, with names replaced. In package `cmd` of folder
    // `cmd`, `*Command` becomes `*`, the key `cmd\ncmd`, then `.Command`; a file importing that
    // package and writing `*cmd.Command` gets the same text. implementations() compares signatures
    // as plain strings, so both sides must pass through here.
    const auto fit = files_.find(file);
    if (fit == files_.end()) return sig;
    const PackageKey own = fit->second.key();
    const auto own_types = types_.find(own);
    auto ident_char = [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
             static_cast<unsigned char>(c) >= 0x80;
    };
    std::string out;
    size_t i = 0;
    while (i < sig.size()) {
      if (!ident_char(sig[i])) {
        out.push_back(sig[i++]);
        continue;
      }
      size_t j = i;
      while (j < sig.size() && ident_char(sig[j])) ++j;
      const std::string first = sig.substr(i, j - i);
      // A dot counts as a qualifier only between two names, so the dots of a variadic `...T` are
      // copied and T is then handled as a name of its own.
      if (j + 1 < sig.size() && sig[j] == '.' && ident_char(sig[j + 1])) {
        size_t k = j + 1;
        while (k < sig.size() && ident_char(sig[k])) ++k;
        const std::string name = sig.substr(j + 1, k - j - 1);
        const ImportInfo* imp = import_named(file, first);
        if (imp) {
          const auto p = import_package(imp->path);
          // A package outside the project is written as its full import path, so `ctx.Context`
          // with `ctx` as alias of `context` and a plain `context.Context` come out equal.
          out += (p ? *p : imp->path) + "." + name;
        } else {
          out += sig.substr(i, k - i);
        }
        i = k;
        continue;
      }
      // Predeclared names such as `error` stay as written, unless the package declares a type of
      // that name.
      if (own_types != types_.end() && own_types->second.count(first)) {
        out += own + "." + first;
      } else {
        out += first;
      }
      i = j;
    }
    return out;
  }

  // The project type `qualifier.name` written in `file` names.
  TypeRef type_ref(const std::string& file, const std::string& qualifier, const std::string& name) {
    if (name.empty()) return {};
    if (qualifier.empty()) {
      const auto fit = files_.find(file);
      return fit == files_.end() ? TypeRef{} : TypeRef{fit->second.key(), name};
    }
    PackageKey pkg;
    if (qualifier_package(file, qualifier, pkg) != Qualified::kProject) return {};
    return {pkg, name};
  }

  const TypeInfo* type_info(const TypeRef& ref) const {
    const auto p = types_.find(ref.pkg);
    if (p == types_.end()) return nullptr;
    const auto t = p->second.find(ref.name);
    return t == p->second.end() ? nullptr : &t->second;
  }

  // An alias `type A = B` stands for B.
  TypeRef unalias(TypeRef ref) {
    // The bound ends the walk on aliases that refer to each other. Each step resolves the base
    // type in the file that declares the alias.
    for (int i = 0; i < 8 && ref; ++i) {
      const TypeInfo* t = type_info(ref);
      // A defined type `type A B` stops here, since in Go it does not take over the methods of B.
      if (!t || t->kind != "alias" || t->base_type.empty()) break;
      ref = type_ref(t->file, t->base_import, t->base_type);
    }
    return ref;
  }

  // The method `name` of the type, its own or promoted through embedded fields
  // (shallowest first; depth bound).
  const MethodInfo* find_method(TypeRef ref, const std::string& name, bool* promoted, int depth = 0) {
    ref = unalias(ref);
    if (!ref || depth > 6) return nullptr;
    if (const auto p = methods_.find(ref.pkg); p != methods_.end()) {
      if (const auto t = p->second.find(ref.name); t != p->second.end()) {
        // The type's own method is returned before any embedded type is searched, so it hides
        // promoted ones. This index is built from METHOD nodes; the name-to-signature map of an
        // interface is not consulted.
        if (const auto m = t->second.find(name); m != t->second.end()) return &m->second;
      }
    }
    const TypeInfo* t = type_info(ref);
    if (!t || t->node_type != "STRUCT") return nullptr;
    for (const std::string& e : t->embeds) {
      const auto [q, n] = split_qualified(e);
      // `*promoted` is set when a method is found below and is not reset, so the caller has to
      // start it as false. The depth limit ends recursion through types that embed each other by
      // pointer.
      if (const MethodInfo* m = find_method(type_ref(t->file, q, n), name, promoted, depth + 1)) {
        *promoted = true;
        return m;
      }
    }
    return nullptr;
  }

  // The type of the field `name` of the type (promoted fields too).
  TypeRef find_field(TypeRef ref, const std::string& name, int depth = 0) {
    ref = unalias(ref);
    if (!ref || depth > 6) return {};
    const TypeInfo* t = type_info(ref);
    if (!t || t->node_type != "STRUCT") return {};
    // A field of the type itself ends the search even when its type cannot be named, since it
    // hides a promoted field of the same name.
    if (const auto f = t->fields.find(name); f != t->fields.end()) {
      return type_ref(t->file, f->second.type_import, f->second.type_name);
    }
    for (const std::string& e : t->embeds) {
      const auto [q, n] = split_qualified(e);
      if (TypeRef found = find_field(type_ref(t->file, q, n), name, depth + 1)) return found;
    }
    return {};
  }

  TypeRef through_fields(TypeRef ref, const std::vector<std::string>& fields) {
    for (const std::string& f : fields) {
      // One field that cannot be resolved makes the whole path unknown. An empty path returns the
      // starting type unchanged.
      if (!ref) return {};
      ref = find_field(ref, f);
    }
    return ref;
  }

  // The type a function or method returns (its first result, when named).
  TypeRef result_of(const std::string& target_id) {
    const auto it = results_.find(target_id);
    if (it == results_.end()) return {};
    return type_ref(it->second.file, it->second.type_import, it->second.type_name);
  }

  struct Found {
    std::string id;
    const char* via = nullptr;
  };

  // The function or method a use reaches: `prefix` picks the facts of the
  // use itself ("") or of the call its receiver comes from ("call").
  Found target(const std::string& file, const Meta& m, const std::string& name, const std::string& prefix,
               int depth = 0) {
    // With the prefix "call", `receiverType` becomes `callReceiverType`; with an empty prefix the
    // key is used as it is.
    auto key = [&](const char* k) {
      if (prefix.empty()) return std::string(k);
      std::string out = prefix + k;
      out[prefix.size()] = static_cast<char>(std::toupper(out[prefix.size()]));
      return out;
    };
    // A name bound in the function is a func value, so looking it up in the package could link the
    // call to an unrelated function of that name.
    if (flag(m, key("local").c_str()) || depth > 4) return {};
    const auto fit = files_.find(file);
    if (fit == files_.end()) return {};
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
      if (flag(m, key("builtin").c_str())) return {};
      // `F()`: a function of the same package.
      const auto p = funcs_.find(fit->second.key());
      if (p == funcs_.end()) return {};
      const auto f = p->second.find(name);
      return f == p->second.end() ? Found{} : Found{f->second, "package"};
    }
    const std::string member = name.substr(dot + 1);
    const std::vector<std::string> fields = texts(m, key("receiverFields").c_str());
    TypeRef receiver;
    const std::string receiver_type = text(m, key("receiverType").c_str());
    const std::string qualifier = text(m, key("qualifier").c_str());
    // A type already known from the function's own declarations comes before the qualifier lookup.
    // `s.conf.Load()` with s of type Server goes from Server through the field `conf` to the type
    // whose `Load` is sought.
    if (!receiver_type.empty()) {
      receiver = through_fields(type_ref(file, text(m, key("receiverImport").c_str()), receiver_type), fields);
    } else if (!qualifier.empty()) {
      PackageKey pkg;
      const Qualified q = qualifier_package(file, qualifier, pkg);
      if (q == Qualified::kExternal) return {};
      if (q == Qualified::kProject) {
        // Without fields this is `pkg.F`, so the member has to be a function of that package.
        if (fields.empty()) {
          const auto p = funcs_.find(pkg);
          if (p == funcs_.end()) return {};
          const auto f = p->second.find(member);
          return f == p->second.end() ? Found{} : Found{f->second, "import"};
        }
        // `pkg.Var.M()`, `pkg.Var.f.M()`.
        const auto v = vars_.find(pkg);
        if (v == vars_.end()) return {};
        // Here the first field is the variable itself: `pkg.Var.f.M` has the fields `Var` and `f`,
        // so the walk starts at the type of `Var` and goes through the remaining `f`.
        const auto var = v->second.find(fields.front());
        if (var == v->second.end()) return {};
        receiver = through_fields(type_ref(var->second.file, var->second.type_import, var->second.type_name),
                                  std::vector<std::string>(fields.begin() + 1, fields.end()));
      } else {
        // A package-level variable of this package.
        const auto v = vars_.find(fit->second.key());
        if (v == vars_.end()) return {};
        const auto var = v->second.find(qualifier);
        if (var == v->second.end()) return {};
        receiver = through_fields(type_ref(var->second.file, var->second.type_import, var->second.type_name), fields);
      }
    } else if (prefix.empty() && m.node.find("receiverCall")) {
      // For `New().Run()`, the inner lookup finds `New`, its result type becomes the receiver, and
      // `Run` is sought there. The inner lookup runs with the prefix "call" and so cannot enter
      // this branch again: one call level is followed.
      const Found inner = target(file, m, text(m, "receiverCall"), "call", depth + 1);
      if (inner.id.empty()) return {};
      receiver = through_fields(result_of(inner.id), fields);
    }
    if (!receiver) return {};
    bool promoted = false;
    const MethodInfo* method = find_method(receiver, member, &promoted);
    if (!method) return {};
    return {method->id, promoted ? "promoted" : "receiver"};
  }

  void use(const StreamNode& n, bool is_call) {
    const std::string file = text(n, "file");
    const Found f = target(file, meta(n), text(n, "name"), "");
    if (f.id.empty()) return;
    if (is_call) {
      emit(text(n, "id"), f.id, "CALLS", f.via);
    } else {
      emit(text(n, "id"), f.id, "READS_FROM", "method-value");
    }
  }

  // ---- types ----

  void embeddings() {
    for (const auto& [pkg, name] : type_order_) {
      const TypeInfo& t = types_[pkg][name];
      if (t.node_type != "STRUCT" && t.node_type != "INTERFACE") continue;
      for (const std::string& e : t.embeds) {
        const auto [q, n] = split_qualified(e);
        const TypeRef ref = type_ref(t.file, q, n);
        // An embedded type that the project does not declare has no node to point at and is
        // skipped.
        if (const TypeInfo* base = ref ? type_info(ref) : nullptr) emit(t.id, base->id, "EXTENDS", "embedding");
      }
    }
  }

  // An interface's whole method set (through embedded interfaces); false
  // when an embedded interface is not of the project or not an interface.
  bool interface_methods(TypeRef ref, std::map<std::string, std::string>& out, int depth = 0) {
    ref = unalias(ref);
    const TypeInfo* t = ref ? type_info(ref) : nullptr;
    // A constraint is refused because a type set such as `~int | ~string` cannot be checked by
    // comparing methods.
    if (!t || t->node_type != "INTERFACE" || t->constraint || depth > 6) return false;
    for (const auto& [n, sig] : t->methods) out.emplace(n, canonical(t->file, sig));
    for (const std::string& e : t->embeds) {
      const auto [q, n] = split_qualified(e);
      // `out` may be partly filled when this returns false, so callers must discard it then.
      if (!interface_methods(type_ref(t->file, q, n), out, depth + 1)) return false;
    }
    return true;
  }

  struct SetMethod {
    std::string signature;
    bool pointer;
  };

  // A concrete type's method set: name -> (signature, needs the pointer
  // type), with methods promoted through embedded fields. False when an
  // embedded type is unknown (its methods cannot be told).
  bool concrete_methods(TypeRef ref, bool embedded_by_pointer, std::map<std::string, SetMethod>& out,
                        int depth = 0) {
    ref = unalias(ref);
    if (!ref || depth > 6) return false;
    if (const auto p = methods_.find(ref.pkg); p != methods_.end()) {
      if (const auto t = p->second.find(ref.name); t != p->second.end()) {
        for (const auto& [n, m] : t->second) {
          // emplace keeps the first entry, and a type's own methods are added before those of its
          // embedded types, so outer methods hide promoted ones.
          out.emplace(n, SetMethod{canonical(m.file, m.signature), m.pointer && !embedded_by_pointer});
        }
      }
    }
    const TypeInfo* t = type_info(ref);
    if (!t) return false;
    if (t->node_type == "INTERFACE") {
      std::map<std::string, std::string> im;
      if (!interface_methods(ref, im)) return false;
      for (const auto& [n, sig] : im) out.emplace(n, SetMethod{sig, false});
      return true;
    }
    // A defined type that is not a struct promotes nothing, so its own methods are the complete
    // set.
    if (t->node_type != "STRUCT") return true;
    bool complete = true;
    for (const std::string& e : t->embeds) {
      const auto [q, n] = split_qualified(e);
      const auto fit = t->fields.find(n);
      // An embedded `*T` promotes T's pointer methods to the value too.
      const bool by_pointer = embedded_by_pointer || (fit != t->fields.end() && fit->second.pointer);
      // The loop goes on after an unknown embedded type, so the methods of the remaining ones are
      // still gathered.
      if (!concrete_methods(type_ref(t->file, q, n), by_pointer, out, depth + 1)) complete = false;
    }
    return complete;
  }

  void implementations() {
    struct Iface {
      std::string id;
      std::map<std::string, std::string> methods;
    };
    std::vector<Iface> ifaces;
    for (const auto& [pkg, name] : type_order_) {
      const TypeInfo& t = types_[pkg][name];
      if (t.node_type != "INTERFACE") continue;
      std::map<std::string, std::string> ms;
      // Every type satisfies an interface without methods, so linking those would add an edge from
      // each type and tell nothing.
      if (!interface_methods({pkg, name}, ms) || ms.empty()) continue;
      ifaces.push_back({t.id, std::move(ms)});
    }
    if (ifaces.empty()) return;
    for (const auto& [pkg, name] : type_order_) {
      const TypeInfo& t = types_[pkg][name];
      // `type A = B` is B itself, and an edge from it would repeat B's. A defined type such as
      // `type Celsius float64` may have methods of its own and is compared.
      if (t.node_type == "INTERFACE" || (t.node_type == "TYPE_ALIAS" && t.kind == "alias")) continue;
      std::map<std::string, SetMethod> set;
      // The result is not used: a type with an unknown embedded type is still compared by the
      // methods that were found.
      concrete_methods({pkg, name}, false, set);
      if (set.empty()) continue;
      for (const Iface& i : ifaces) {
        bool all = true, value = true;
        for (const auto& [mn, sig] : i.methods) {
          const auto it = set.find(mn);
          if (it == set.end() || it->second.signature != sig) {
            all = false;
            break;
          }
          // One matched method that needs the pointer is enough. With Read on the value and Close
          // on the pointer, `*T` implements the interface and T does not, so the edge carries
          // pointer = true.
          if (it->second.pointer) value = false;
        }
        if (all) emit(t.id, i.id, "IMPLEMENTS", "implements", !value);
      }
    }
  }

  // HAS_METHOD from a type to its methods in other files of its package.
  void method_owners() {
    for (const auto& [pkg, by_type] : methods_) {
      const auto p = types_.find(pkg);
      if (p == types_.end()) continue;
      for (const auto& [type_name, ms] : by_type) {
        const auto t = p->second.find(type_name);
        if (t == p->second.end()) continue;
        for (const auto& [mn, mi] : ms) {
          // methods_ holds one method per type and name, so a method declared again for another
          // build target gets no second edge.
          if (mi.file != t->second.file) emit(t->second.id, mi.id, "HAS_METHOD", "method-owner");
        }
      }
    }
  }

  struct PendingField {
    PackageKey pkg;
    std::string type, name;
    FieldInfo info;
  };

  std::string module_path_;
  std::map<std::string, FileInfo> files_;
  std::unordered_map<std::string, PackageKey> importable_;  // dir -> its non-test package
  std::unordered_map<PackageKey, std::vector<std::string>> package_files_;
  std::unordered_map<PackageKey, std::unordered_map<std::string, std::string>> funcs_;
  // Package, then receiver type name, then method name.
  std::unordered_map<PackageKey, std::unordered_map<std::string, std::unordered_map<std::string, MethodInfo>>> methods_;
  std::unordered_map<PackageKey, std::unordered_map<std::string, TypeInfo>> types_;
  // Types in the order their names were first seen. Walking this instead of types_, whose
  // iteration order is unspecified, keeps the order of type edges tied to the input.
  std::vector<std::pair<PackageKey, std::string>> type_order_;
  std::unordered_map<PackageKey, std::unordered_map<std::string, ValueInfo>> vars_;
  std::unordered_map<std::string, ValueInfo> results_;
  std::vector<PendingField> pending_fields_;
  std::unordered_map<std::string, std::optional<PackageKey>> import_cache_;
  std::vector<ResolvedEdge> out_;
};

}  // namespace

std::vector<ResolvedEdge> resolve_project(const json& nodes, const std::string& module_path) {
  const std::vector<StreamNode> records = lang::stream_nodes_of(nodes);
  return Resolver(records, module_path).run(records);
}

std::string handle_resolve_request(std::string_view payload) {
  return lang::answer_stream_request(payload, [](const lang::StreamRequest& request) {
    json commands = json::array();
    // Any other command is answered with an empty list.
    if (request.cmd != "go-all") return commands;
    std::string module_path;
    // The module path is the name of the first workspace package. If it is missing or not a string
    // the path stays empty, and import_dir() matches imports by the longest folder ending instead.
    if (const json& ws = request.field("workspace_packages"); ws.is_array() && !ws.empty() && ws[0].is_object()) {
      const auto name = ws[0].find("name");
      if (name != ws[0].end() && name->is_string()) module_path = name->get<std::string>();
    }
    for (const ResolvedEdge& e : Resolver(request.nodes, module_path).run(request.nodes)) {
      json metadata = {{"resolvedVia", "go-resolution"}, {"rule", e.via}};
      // Tells whether the pointer type is needed to implement the interface; other edge types do
      // not carry the key.
      if (e.type == "IMPLEMENTS") metadata["pointer"] = e.pointer;
      commands.push_back(lang::emit_edge(e.src, e.dst, e.type, metadata));
    }
    return commands;
  });
}

}  // namespace tessary::go
