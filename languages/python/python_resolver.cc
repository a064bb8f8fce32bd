/*
 * Turns the flat list of analyzer nodes into edges between names and the declarations they reach.
 * An index is built first in several passes, and its lookup tables are not changed after that. A
 * resolver then walks names over it segment by segment, going through scopes, imports and base
 * classes with functions that call one another and pass a growing depth to stop cycles. Last, each
 * node is asked what it imports, extends or calls, and edges come out in node order without
 * duplicates. A name that cannot be decided ends as an empty target, which yields no edge.
 */
#include "languages/python/python_resolver.h"

#include "languages/common/resolver_reply.h"
#include "languages/common/stream_request.h"

#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace tessary::python {
namespace {

using nlohmann::json;
using lang::meta_flag;
using lang::meta_list;
using lang::meta_map;
using lang::meta_int;
using lang::meta_text;
using lang::StreamNode;
using lang::text;

// Keeps empty pieces, so the result has at least one element: "" gives {""} and "a..b" gives {"a",
// "", "b"}. Code that reads the first segment without a check relies on this.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    const size_t j = s.find(sep, i);
    out.emplace_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// A path without a slash gives "", which stands for the project root in the code below.
std::string dirname(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
}

// An empty `dir` adds no leading slash, because the result is compared as text with the file paths
// in the nodes: "" and "m.py" must give "m.py", not "/m.py".
std::string join_path(const std::string& dir, std::string_view rest) {
  return dir.empty() ? std::string(rest) : dir + "/" + std::string(rest);
}

bool is_python_file(std::string_view path) { return path.ends_with(".py") || path.ends_with(".pyi"); }

// "..a.b" -> "a.b".
std::string without_dots(const std::string& source) {
  // A source made only of dots, as in `from .. import x`, becomes "", which module_file reads as
  // the package itself.
  const size_t first = source.find_first_not_of('.');
  return first == std::string::npos ? std::string() : source.substr(first);
}

// Cuts at the last dot of the last path part only: "pkg/a.b.py" gives "a.b". A name without a dot
// is kept whole.
std::string_view stem_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return base.substr(0, base.rfind('.'));
}

// What a name resolves to.
struct Target {
  // kNode is a node of the graph and can end an edge. kNamespace is a folder with no node behind
  // it: `id`, `type` and `file` stay empty, so it serves only as a step towards a member.
  enum Kind { kNone, kNode, kNamespace } kind = kNone;
  std::string id;
  std::string type;
  std::string file;
  std::string qualname;  // classes: their qualified name in `file`; namespaces: the dotted name
  explicit operator bool() const { return kind != kNone; }
};

// `imported` is "*" when the local name stands for the whole module, not for something inside it.
// `level` counts the leading dots of a relative import and is 0 for an absolute one.
struct Binding {
  std::string id, imported, source;
  int64_t level = 0;
};

// Only a MODULE node creates an entry of this kind, so having one is also the test for whether a
// file is part of the project.
struct FileFacts {
  std::string module_id;
  std::unordered_map<std::string, Target> decls;  // module-level declarations by name
  // Bindings by the scope that makes them ("" for the module) and local name.
  std::unordered_map<std::string, std::unordered_map<std::string, Binding>> bindings;
  std::vector<Binding> stars;  // `from m import *` at module level
  bool has_all = false;
};

class Index {
 public:
  // The order of the passes matters. Packages are found from the full set of files, dotted names
  // need the full set of packages, and add_node drops nodes whose file has no entry yet.
  explicit Index(const std::vector<StreamNode>& nodes) {
    for (const StreamNode& n : nodes) {
      const std::string file = text(n, "file");
      if (!is_python_file(file)) continue;
      if (text(n, "type") == "MODULE") {
        files_[file].module_id = text(n, "id");
      }
    }
    for (const auto& [file, facts] : files_) {
      if (stem_of(file) == "__init__") packages_.insert(dirname(file));
    }
    for (const auto& [file, facts] : files_) add_module_names(file);
    for (const StreamNode& n : nodes) add_node(n);
    link_methods();
  }

  const std::unordered_map<std::string, FileFacts>& files() const { return files_; }

  // The file of the module `dotted` imported from `from_file` with `level` dots.
  std::optional<std::string> module_file(const std::string& from_file, const std::string& dotted, int64_t level) const {
    if (level > 0) {
      // One dot means the folder of the importing file, and each further dot goes one folder up.
      // From "src/pkg/sub/m.py", level 2 with "util" starts at "src/pkg/sub", climbs once to
      // "src/pkg" and tries "src/pkg/util.py" first. Climbing above the root gives no file.
      std::string base = dirname(from_file);
      for (int64_t i = 1; i < level; ++i) {
        if (base.empty()) return std::nullopt;
        base = dirname(base);
      }
      if (dotted.empty()) return existing({join_path(base, "__init__.py"), join_path(base, "__init__.pyi")});
      std::string rel = dotted;
      std::replace(rel.begin(), rel.end(), '.', '/');
      const std::string stem = join_path(base, rel);
      return existing({stem + ".py", stem + "/__init__.py", stem + ".pyi", stem + "/__init__.pyi"});
    }
    // Absolute names ignore `from_file`. The name counted from the import root goes before the
    // looser path suffix, and an ambiguous suffix counts as not found.
    if (const auto it = by_name_.find(dotted); it != by_name_.end()) return it->second;
    if (const auto it = by_suffix_.find(dotted); it != by_suffix_.end() && !it->second.empty()) return it->second;
    return std::nullopt;
  }

  // Whether `dotted` names a folder of modules without __init__.py.
  bool is_namespace(const std::string& dotted) const { return namespaces_.count(dotted) > 0; }

  // Empty when the file is not in the index. The dotted name goes into `qualname` because the
  // resolver extends it to reach submodules; it stays empty for an `__init__.py` at the project
  // root.
  Target module_target(const std::string& file) const {
    const auto it = files_.find(file);
    if (it == files_.end() || it->second.module_id.empty()) return {};
    Target t;
    t.kind = Target::kNode;
    t.id = it->second.module_id;
    t.type = "MODULE";
    t.file = file;
    t.qualname = dotted_of_.count(file) ? dotted_of_.at(file) : std::string();
    return t;
  }

  // The newline in the key keeps the parts apart, so "ab" with "c" cannot collide with "a" with
  // "bc". This and the lookups below return pointers into the index, valid as long as it lives.
  const Target* nested(const std::string& file, const std::string& owner, const std::string& name) const {
    const auto it = nested_.find(file + '\n' + owner + '\n' + name);
    return it == nested_.end() ? nullptr : &it->second;
  }

  const Target* class_named(const std::string& file, const std::string& qualname) const {
    const auto it = classes_.find(file + '\n' + qualname);
    return it == classes_.end() ? nullptr : &it->second;
  }

  // Looks in the class itself only; Resolver::find_method adds the bases.
  const Target* method(const std::string& class_id, const std::string& name) const {
    const auto it = methods_.find(class_id);
    if (it == methods_.end()) return nullptr;
    const auto m = it->second.find(name);
    return m == it->second.end() ? nullptr : &m->second;
  }

  // Base class texts and the scope they are evaluated in.
  struct ClassInfo {
    std::vector<std::string> bases;
    std::string owner;
    std::unordered_map<std::string, std::string> attribute_types;  // self.<attr> -> class text
  };
  const ClassInfo* class_info(const std::string& class_id) const {
    const auto it = class_info_.find(class_id);
    return it == class_info_.end() ? nullptr : &it->second;
  }

 private:
  // Candidates are tried in the order given, so the caller's list sets the preference, such as
  // source before stub.
  std::optional<std::string> existing(std::initializer_list<std::string> candidates) const {
    for (const std::string& c : candidates) {
      if (files_.count(c)) return c;
    }
    return std::nullopt;
  }

  // The dotted names under which `file` can be imported.
  void add_module_names(const std::string& file) {
    // With `__init__.py` in "src/pkg" and "src/pkg/sub" but not in "src", the file
    // "src/pkg/sub/m.py" collects m, sub, pkg, which are joined in reverse to "pkg.sub.m". An
    // `__init__.py` adds no part of its own, so it takes the name of its folder.
    std::vector<std::string> parts;
    const std::string_view stem = stem_of(file);
    if (stem != "__init__") parts.emplace_back(stem);
    std::string dir = dirname(file);
    // Up through the packages: the import root is the first folder that is not one.
    while (!dir.empty() && packages_.count(dir)) {
      // The added ".x" gives stem_of a suffix to cut, so a folder name that holds a dot survives:
      // "v1.2" becomes "v1.2.x" and then "v1.2" again.
      parts.emplace_back(stem_of(dir + ".x"));
      dir = dirname(dir);
    }
    if (parts.empty()) return;  // an __init__.py outside any package root
    std::string dotted;
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) dotted += (dotted.empty() ? "" : ".") + *it;
    dotted_of_[file] = dotted;
    // The shortest path wins when two roots hold the same name.
    auto [it, fresh] = by_name_.emplace(dotted, file);
    // For "a.py" and "a.pyi" in one folder this keeps the source file, whose path is one character
    // shorter.
    if (!fresh && file.size() < it->second.size()) it->second = file;
    // Namespace packages: every dotted suffix of the path, kept when unique.
    std::vector<std::string> all = split(file, '/');
    all.back() = std::string(stem);
    if (stem == "__init__") all.pop_back();
    std::string suffix;
    // For "src/ns/m.py" the suffixes are "m", "ns.m" and "src.ns.m". The last two go into the
    // suffix table, and their parents "ns" and "src.ns" become namespaces.
    for (size_t i = all.size(); i-- > 0;) {
      suffix = suffix.empty() ? all[i] : all[i] + "." + suffix;
      // Folders that do have an `__init__.py` land here too, so module_file has to be asked before
      // is_namespace, as the resolver does.
      if (i + 1 < all.size()) namespaces_.insert(suffix.substr(0, suffix.rfind('.')));
      // Single names are left out: a folder's plain module is importable
      // by its bare name only from a root, which by_name_ already covers.
      if (i + 1 == all.size()) continue;
      auto [s, added] = by_suffix_.emplace(suffix, file);
      // The entry is emptied, not erased, so that a third file with the same suffix cannot claim
      // it. "a/ns/m.py" and "b/ns/m.py" spoil "ns.m", while "a.ns.m" still finds the first.
      if (!added && s->second != file) s->second.clear();  // ambiguous
    }
  }

  void add_node(const StreamNode& n) {
    const std::string file = text(n, "file");
    auto f = files_.find(file);
    if (f == files_.end()) return;
    const std::string type = text(n, "type");
    const std::string name = text(n, "name");
    const std::string owner = meta_text(n, "owner");
    Target t;
    t.kind = Target::kNode;
    t.id = text(n, "id");
    t.type = type;
    t.file = file;
    if (type == "FUNCTION" || type == "CLASS" || type == "VARIABLE" || type == "TYPE_ALIAS") {
      if (type == "CLASS") {
        t.qualname = meta_text(n, "qualname");
        if (t.qualname.empty()) t.qualname = name;
        // emplace keeps the first class of a qualified name, so methods of a second class with
        // that name are linked to the first one.
        classes_.emplace(file + '\n' + t.qualname, t);
        ClassInfo info;
        info.owner = owner;
        info.bases = meta_list(n, "bases");
        if (const auto* types = meta_map(n, "attributeTypes")) {
          for (const auto& [attr, type] : *types) {
            if (!type.empty()) info.attribute_types.emplace(attr, type);
          }
        }
        class_info_[t.id] = std::move(info);
      }
      // An empty owner means module level. Other declarations can be found only together with
      // their owner, so a function local to another one cannot be mistaken for a module member.
      if (owner.empty()) {
        f->second.decls.emplace(name, t);
      } else {
        nested_.emplace(file + '\n' + owner + '\n' + name, t);
      }
    } else if (type == "METHOD") {
      const std::string cls = meta_text(n, "className");
      // Methods go into neither table of plain names: a bare `save()` must not reach a method
      // called `save`.
      pending_methods_.push_back({file + '\n' + cls, name, t});
    } else if (type == "IMPORT_BINDING") {
      Binding b{t.id, meta_text(n, "importedName"), meta_text(n, "source"), meta_int(n, "level")};
      if (name == "*") {
        if (owner.empty()) f->second.stars.push_back(std::move(b));
      } else {
        // The scope is part of the key, so an import inside one function is not visible from
        // another. The first binding of a name in a scope is kept.
        f->second.bindings[owner].emplace(name, std::move(b));
      }
    }
  }

  // Methods name their class by qualified name, and the class node may
  // come after them: they are linked once every node is in.
  void link_methods() {
    for (const auto& [class_key, name, target] : pending_methods_) {
      const auto c = classes_.find(class_key);
      if (c == classes_.end()) continue;
      methods_[c->second.id].emplace(name, target);  // the first definition of a name wins
    }
  }

 private:
  struct PendingMethod {
    std::string class_key, name;
    Target target;
  };
  std::unordered_map<std::string, FileFacts> files_;
  // Paths of the folders that hold an `__init__.py` or `__init__.pyi`.
  std::unordered_set<std::string> packages_;
  std::unordered_map<std::string, std::string> by_name_;
  std::unordered_map<std::string, std::string> by_suffix_;  // empty value: ambiguous
  std::unordered_set<std::string> namespaces_;
  // The reverse of by_name_, but with an entry for each named file, including those that lost
  // their name to a shorter path.
  std::unordered_map<std::string, std::string> dotted_of_;
  // Declarations that have an owner, keyed by file, owner and name; classes_ is keyed by file and
  // qualified name.
  std::unordered_map<std::string, Target> nested_;
  std::unordered_map<std::string, Target> classes_;
  std::unordered_map<std::string, ClassInfo> class_info_;
  std::unordered_map<std::string, std::unordered_map<std::string, Target>> methods_;
  // Filled and used up within the constructor; later lookups go through methods_.
  std::vector<PendingMethod> pending_methods_;
};

class Resolver {
 public:
  // Keeps a reference, so the index must outlive the resolver.
  explicit Resolver(const Index& index) : index_(index) {}

  // A module that is not a file of its dotted name but a module-valued
  // member of its parent: `os.path` is what `os` binds to `path`.
  Target module_by_members(const std::string& dotted, int depth) const {
    const std::vector<std::string> parts = split(dotted, '.');
    // A name without a dot has no parent to search.
    if (parts.size() < 2) return {};
    Target t;
    if (const auto first = index_.module_file("", parts[0], 0)) t = index_.module_target(*first);
    for (size_t i = 1; i < parts.size() && t; ++i) t = member(t, parts[i], depth + 1);
    // The walk may end on a class or a function, which is no module, so such a result is thrown
    // away.
    return t.type == "MODULE" ? t : Target{};
  }

  Target binding_target(const std::string& file, const Binding& b, int depth) const {
    if (depth > kMaxDepth) return {};
    auto mfile = index_.module_file(file, without_dots(b.source), b.level);
    if (!mfile && b.level == 0) {
      // Only the file is kept from the member walk; from here on the import goes the same way as
      // one that named its file directly.
      if (const Target m = module_by_members(b.source, depth + 1)) mfile = m.file;
    }
    // `import m` binds the module itself, so the answer is the module node, or the bare namespace
    // when a folder has no file of its own.
    if (b.imported == "*") {
      if (mfile) return index_.module_target(*mfile);
      if (b.level == 0 && index_.is_namespace(b.source)) return namespace_target(b.source);
      return {};
    }
    if (mfile) {
      // Once the module's file is known, a name missing from it stays unresolved; no other module
      // is tried.
      if (Target t = in_module(*mfile, b.imported, depth + 1)) return t;
      return {};
    }
    // `from ns import m` where `ns` is only a folder: `m` has to be a module or a deeper folder in
    // it.
    if (b.level == 0 && index_.is_namespace(b.source)) return member(namespace_target(b.source), b.imported, depth + 1);
    return {};
  }

  // `name` looked up in the module of `file`: its declarations, its
  // bindings (re-exports), a submodule, then its `*` imports.
  Target in_module(const std::string& file, const std::string& name, int depth) const {
    if (depth > kMaxDepth) return {};
    const auto f = index_.files().find(file);
    if (f == index_.files().end()) return {};
    const FileFacts& facts = f->second;
    if (const auto d = facts.decls.find(name); d != facts.decls.end()) return d->second;
    if (const auto scope = facts.bindings.find(""); scope != facts.bindings.end()) {
      if (const auto b = scope->second.find(name); b != scope->second.end()) {
        // A binding ends the search even when its own target is not found, as with an import from
        // a library outside the project. Going on could tie the name to an unrelated submodule.
        return binding_target(file, b->second, depth + 1);
      }
    }
    // `from pkg import sub` may mean the file "pkg/sub.py" although `pkg/__init__.py` does not
    // mention it. Only a package has submodules, hence the test.
    if (stem_of(file) == "__init__") {
      const std::string dir = dirname(file);
      for (const std::string& c : {join_path(dir, name + ".py"), join_path(dir, name + "/__init__.py"),
                                   join_path(dir, name + ".pyi")}) {
        if (index_.files().count(c)) return index_.module_target(c);
      }
    }
    for (const Binding& star : facts.stars) {
      // `*` imports do not carry names with a leading underscore by default, so such names are not
      // looked for there.
      if (name.empty() || name[0] == '_') break;
      const auto mfile = index_.module_file(file, without_dots(star.source), star.level);
      if (!mfile || *mfile == file) continue;
      if (Target t = in_module(*mfile, name, depth + 1)) return t;
    }
    return {};
  }

  // The member `name` of a resolved target.
  Target member(const Target& of, const std::string& name, int depth) const {
    if (!of || depth > kMaxDepth) return {};
    // A namespace has no declarations: the next name is either a module file in it or a folder
    // below. The file is tried first, because a package's folder is listed as a namespace too.
    if (of.kind == Target::kNamespace) {
      const std::string dotted = of.qualname + "." + name;
      if (const auto mfile = index_.module_file("", dotted, 0)) return index_.module_target(*mfile);
      if (index_.is_namespace(dotted)) return namespace_target(dotted);
      return {};
    }
    if (of.type == "MODULE") {
      if (Target t = in_module(of.file, name, depth + 1)) return t;
      // `import a` then `a.b.f()`: the submodule `a.b`, imported elsewhere.
      if (!of.qualname.empty()) {
        if (const auto mfile = index_.module_file("", of.qualname + "." + name, 0)) return index_.module_target(*mfile);
      }
      return {};
    }
    if (of.type == "CLASS") {
      // Methods are searched through the base classes, nested classes only in the class itself.
      // Functions and variables fall through to the empty result, since names alone do not tell
      // their members.
      if (const Target* m = find_method(of, name, depth + 1)) return *m;
      if (const Target* c = index_.class_named(of.file, of.qualname + "." + name)) return *c;
    }
    return {};
  }

  // A method of a class or of its bases, in base order, depth first.
  const Target* find_method(const Target& cls, const std::string& name, int depth,
                            std::unordered_set<std::string>* seen = nullptr) const {
    // The outermost call owns the set and the recursive calls share it, so a base reached by two
    // ways is searched once and an inheritance cycle ends. For D(B, C) with B(A), the order is D,
    // B, A, C.
    std::unordered_set<std::string> local_seen;
    if (!seen) seen = &local_seen;
    if (depth > kMaxDepth || !seen->insert(cls.id).second) return nullptr;
    if (const Target* m = index_.method(cls.id, name)) return m;
    for (const Target& base : bases(cls, depth + 1)) {
      // `base` lives in a temporary vector, but the returned pointer leads into the index, so it
      // stays valid after the loop.
      if (const Target* m = find_method(base, name, depth + 1, seen)) return m;
    }
    return nullptr;
  }

  // The class of `self.<attr>` in a method of `cls` (or of its bases).
  Target attribute_class(const Target& cls, const std::string& attr, int depth,
                         std::unordered_set<std::string>* seen = nullptr) const {
    std::unordered_set<std::string> local_seen;
    if (!seen) seen = &local_seen;
    if (depth > kMaxDepth || !seen->insert(cls.id).second) return {};
    if (const Index::ClassInfo* info = index_.class_info(cls.id)) {
      if (const auto it = info->attribute_types.find(attr); it != info->attribute_types.end()) {
        // The type text was written in the class's file, so it is resolved from there and not from
        // the file of the subclass that asked. The first class that lists the attribute decides:
        // if its type is not a known class, the bases are not tried.
        Target t = path(cls.file, info->owner.empty() ? std::nullopt : std::optional<std::string>(info->owner),
                        split(it->second, '.'), depth + 1, /*owner_may_miss=*/true);
        return t.type == "CLASS" ? t : Target{};
      }
    }
    for (const Target& base : bases(cls, depth + 1)) {
      if (Target t = attribute_class(base, attr, depth + 1, seen)) return t;
    }
    return {};
  }

  // Base texts are resolved where the class is declared. Bases outside the project, and a base
  // name that leads back to the class itself, are left out, so the list can be shorter than the
  // one in the source.
  std::vector<Target> bases(const Target& cls, int depth) const {
    std::vector<Target> out;
    const Index::ClassInfo* info = index_.class_info(cls.id);
    if (!info) return out;
    for (const std::string& base : info->bases) {
      Target t = path(cls.file, info->owner.empty() ? std::nullopt : std::optional<std::string>(info->owner),
                      split(base, '.'), depth + 1, /*owner_may_miss=*/true);
      if (t && t.type == "CLASS" && t.id != cls.id) out.push_back(std::move(t));
    }
    return out;
  }

  // A dotted name seen in `file`, whose first name is bound in the
  // function or class `bound_in` (module level when absent).
  Target path(const std::string& file, const std::optional<std::string>& bound_in,
              const std::vector<std::string>& segments, int depth, bool owner_may_miss = false) const {
    if (segments.empty() || depth > kMaxDepth) return {};
    Target t = head(file, bound_in, segments[0], depth, owner_may_miss);
    // Stops at the first segment that does not resolve. For "pkg.mod.run", head finds `pkg`, then
    // member finds `mod` in it and `run` in that.
    for (size_t i = 1; i < segments.size() && t; ++i) t = member(t, segments[i], depth + 1);
    return t;
  }

 private:
  // Ends cycles that no set of visited classes catches. If a.py takes `x` from b.py and b.py takes
  // it from a.py, binding_target and in_module call each other with depth 0, 1, 2 and so on, until
  // depth 25 returns an empty target. Calls between these functions must therefore keep passing
  // the depth on.
  static constexpr int kMaxDepth = 24;

  static Target namespace_target(const std::string& dotted) {
    Target t;
    t.kind = Target::kNamespace;
    t.qualname = dotted;
    return t;
  }

  Target head(const std::string& file, const std::optional<std::string>& bound_in, const std::string& name, int depth,
              bool owner_may_miss) const {
    const auto f = index_.files().find(file);
    if (f == index_.files().end()) return {};
    if (bound_in) {
      // Declarations inside the scope are tried before its imports.
      if (const Target* t = index_.nested(file, *bound_in, name)) return *t;
      if (const auto scope = f->second.bindings.find(*bound_in); scope != f->second.bindings.end()) {
        if (const auto b = scope->second.find(name); b != scope->second.end()) {
          return binding_target(file, b->second, depth + 1);
        }
      }
      // A local variable, parameter or loop name: nothing the names decide.
      if (!owner_may_miss) return {};
    }
    return in_module(file, name, depth + 1);
  }

  const Index& index_;
};

std::vector<ResolvedEdge> resolve_nodes(const std::vector<StreamNode>& nodes) {
  const Index index(nodes);
  const Resolver resolver(index);
  std::vector<ResolvedEdge> out;
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  auto emit = [&](const std::string& src, const Target& dst, const char* type, const char* via) {
    // Namespaces have no node to point at, and a node gets no edge to itself, as a recursive
    // reference would give.
    if (!dst || dst.kind != Target::kNode || dst.id.empty() || dst.id == src) return;
    // `via` is not part of the key: if two rules find the same edge, the first one is kept.
    if (seen.emplace(src, dst.id, type).second) out.push_back({src, dst.id, type, via});
  };
  for (const StreamNode& n : nodes) {
    const std::string file = text(n, "file");
    if (!is_python_file(file) || !index.files().count(file)) continue;
    const std::string type = text(n, "type");
    const std::string id = text(n, "id");
    const std::string name = text(n, "name");
    if (type == "IMPORT") {
      const std::string module = meta_text(n, "module");
      const int64_t level = meta_int(n, "level");
      // A module that imports itself gets no edge, and the `!mfile` test below keeps that case out
      // of the member search.
      if (const auto mfile = index.module_file(file, module, level); mfile && *mfile != file) {
        emit(id, index.module_target(*mfile), "IMPORTS_FROM", "import");
      } else if (!mfile && level == 0) {
        const Target m = resolver.module_by_members(module, 0);
        // An unresolved target has an empty file and passes this test; emit then drops it.
        if (m.file != file) emit(id, m, "IMPORTS_FROM", "import");
      }
    } else if (type == "IMPORT_BINDING" && name != "*") {
      // `*` bindings are passed over because they name no single declaration; in_module uses them
      // when it looks up other names.
      const Binding b{id, meta_text(n, "importedName"), meta_text(n, "source"), meta_int(n, "level")};
      const Target t = resolver.binding_target(file, b, 0);
      // A name that leads back into its own file crosses no file border and gets no edge.
      if (t.file != file) emit(id, t, "IMPORTS_FROM", "binding");
    } else if (type == "CLASS") {
      // `bases` needs only the id and file of this target; the base texts and their scope come
      // from the index.
      for (const Target& base : resolver.bases(Target{Target::kNode, id, "CLASS", file, meta_text(n, "qualname")}, 0)) {
        emit(id, base, "EXTENDS", "extends");
      }
    } else if (type == "CALL") {
      const std::vector<std::string> segments = split(name, '.');
      const std::string cls = meta_text(n, "className");
      Target target;
      const char* via = "call";
      if (meta_flag(n, "selfCall") || meta_flag(n, "superCall")) {
        const Target* c = index.class_named(file, cls);
        // `self.repo.save` has three segments: the class of `repo` is found first, then `save` in
        // that class. Longer chains stay unresolved, and a failed `self` call does not fall back
        // to the plain name lookup below.
        if (c && segments.size() == 3 && meta_flag(n, "selfCall")) {
          via = "self-attribute";
          if (const Target a = resolver.attribute_class(*c, segments[1], 0)) {
            if (const Target* m = resolver.find_method(a, segments[2], 0)) target = *m;
          }
        } else if (c && segments.size() == 2) {
          if (meta_flag(n, "selfCall")) {
            via = "self";
            if (const Target* m = resolver.find_method(*c, segments[1], 0)) target = *m;
          } else {
            via = "super";
            // The search starts at the bases, so an override in the class itself is skipped. The
            // first base that has the method, or inherits it, wins.
            for (const Target& base : resolver.bases(*c, 0)) {
              if (const Target* m = resolver.find_method(base, segments[1], 0)) {
                target = *m;
                break;
              }
            }
          }
        }
      } else if (const std::string rt = meta_text(n, "receiverType"); !rt.empty() && segments.size() == 2) {
        // Covers only `x.method()`. A longer chain such as `x.a.b()` goes to the plain lookup
        // below even when the type of `x` is known.
        via = "receiver";
        // The class name is looked up where the receiver is bound, then at module level.
        const std::string bound = meta_text(n, "boundIn");
        const Target c = resolver.path(file, bound.empty() ? std::nullopt : std::optional<std::string>(bound),
                                       split(rt, '.'), 0, /*owner_may_miss=*/true);
        if (c && c.type == "CLASS") {
          if (const Target* m = resolver.find_method(c, segments[1], 0)) target = *m;
        }
      } else if (segments[0] != "<expr>") {
        const std::string bound = meta_text(n, "boundIn");
        // Here owner_may_miss stays false, so a local name does not fall through to module level.
        // Built-in functions such as `print` are not found unless the project declares the name,
        // and get no edge.
        target = resolver.path(file, bound.empty() ? std::nullopt : std::optional<std::string>(bound), segments, 0);
      }
      // A call may also lead to a variable, a type alias or a module; none of these tells what
      // code runs, so no edge is written.
      if (target.type == "FUNCTION" || target.type == "METHOD" || target.type == "CLASS") {
        emit(id, target, "CALLS", via);
      }
    }
  }
  return out;
}

}  // namespace

std::vector<ResolvedEdge> resolve_project(const json& nodes) { return resolve_nodes(lang::stream_nodes_of(nodes)); }

std::string handle_resolve_request(std::string_view payload) {
  return lang::answer_stream_request(payload, [](const lang::StreamRequest& request) {
    json commands = json::array();
    if (request.cmd != "python-all") return commands;
    for (const ResolvedEdge& e : resolve_nodes(request.nodes)) {
      // The rule travels in the edge's metadata, so a reader of the graph can tell a call found
      // through `self` from one found by a plain name.
      commands.push_back(lang::emit_edge(e.src, e.dst, e.type, {{"resolvedVia", "python-resolution"}, {"rule", e.via}}));
    }
    return commands;
  });
}

}  // namespace tessary::python
