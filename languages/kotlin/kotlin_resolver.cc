#include "languages/kotlin/kotlin_resolver.h"

#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "languages/common/resolver_reply.h"
#include "languages/common/stream_request.h"

namespace tessary::kotlin {
namespace {

using nlohmann::json;
using lang::meta_flag;
using lang::meta_int;
using lang::meta_text;
using lang::StreamNode;
using lang::text;

enum class Lang { kOther, kKotlin, kJava };

Lang lang_of(std::string_view file) {
  if (file.ends_with(".kt") || file.ends_with(".kts")) return Lang::kKotlin;
  if (file.ends_with(".java")) return Lang::kJava;
  return Lang::kOther;
}

// Texts of a metadata value that is a text or an array of texts.
void meta_texts(const StreamNode& node, const char* key, std::vector<std::string>& out) {
  const lang::MetaValue* v = node.find(key);
  if (!v) return;
  if (v->kind == lang::MetaValue::kString) {
    if (!v->text.empty()) out.push_back(v->text);
  } else if (v->kind == lang::MetaValue::kList) {
    for (const std::string& t : v->list) {
      if (!t.empty()) out.push_back(t);
    }
  }
}

std::string parent_of(std::string_view qual) {
  const size_t dot = qual.rfind('.');
  return dot == std::string_view::npos ? std::string() : std::string(qual.substr(0, dot));
}

std::string last_of(std::string_view qual) {
  const size_t dot = qual.rfind('.');
  return std::string(dot == std::string_view::npos ? qual : qual.substr(dot + 1));
}

std::string join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "." + b; }

// Type arguments and nullability dropped: `a.B<C>?` -> `a.B`.
std::string bare_type(std::string t) {
  const size_t lt = t.find('<');
  if (lt != std::string::npos) t.resize(lt);
  while (!t.empty() && (t.back() == '?' || t.back() == ' ' || t.back() == '!')) t.pop_back();
  const size_t bracket = t.find('[');
  if (bracket != std::string::npos) t.resize(bracket);
  return t;
}

// The `in:` part of a semantic id's suffix, or empty.
std::string in_part(std::string_view id) {
  const size_t open = id.rfind("[in:");
  if (open == std::string_view::npos) return {};
  size_t end = id.find_first_of(",]", open + 4);
  if (end == std::string_view::npos) end = id.size();
  return std::string(id.substr(open + 4, end - open - 4));
}

std::string_view stem_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return base.substr(0, base.rfind('.'));
}

bool is_type(std::string_view t) {
  return t == "CLASS" || t == "INTERFACE" || t == "ENUM" || t == "RECORD" || t == "TYPE_ALIAS";
}

struct Decl {
  std::string id, type, name, file, package;
  std::string qual;   // dotted name inside the file (`Outer.Inner`, `Outer.method`)
  std::string owner;  // members: the enclosing class's qual
  std::string kind;
  Lang lang = Lang::kOther;
  std::vector<std::string> supers;
  std::set<std::string> delegates;
  std::string receiver_type;  // extension functions and properties
  std::string alias_of;       // type aliases
  std::string value_type;     // properties: their declared or constructed type
  std::string return_type;    // functions: their declared return type
  bool local = false;
  int64_t params = -1;    // functions: every parameter (-1: not known)
  int64_t required = -1;  // those without a default value
  bool vararg = false;
  bool facade = false;  // the `<File>Kt` class of a Kotlin file's top-level declarations
  std::string fqn() const { return join(package, qual); }
};

struct FileInfo {
  std::string module_id;
  std::string package;
  std::string jvm_name;  // `@file:JvmName`: the facade class's name
  Lang lang = Lang::kOther;
  std::unordered_map<std::string, std::vector<std::string>> explicit_imports;  // local name -> paths
  std::vector<std::string> stars;
};

struct Call {
  std::string id, file, method, receiver, receiver_type, class_qual, owner;
  std::string this_type;  // bare calls in an extension function: its receiver type
  std::string receiver_call;  // the receiver is the result of this call (`val x = make()`, `x.m()`)
  bool super_call = false;
  int64_t arg_count = -1;  // -1: not known
};

struct Import {
  std::string id, file, path;
  bool star = false;
  bool binding = false;
};

class Resolver {
 public:
  Resolver(const std::vector<StreamNode>& nodes, Scope scope) : scope_(scope) {
    for (const StreamNode& n : nodes) {
      const std::string& file = n.file;
      const Lang lang = lang_of(file);
      if (lang == Lang::kOther || (scope_ == Scope::kKotlin && lang != Lang::kKotlin)) continue;
      // Only the cross step asks which language a node is of.
      if (scope_ == Scope::kJvmCross) lang_of_id_[n.id] = lang;
      if (n.type == "MODULE") {
        FileInfo& f = files_[file];
        f.module_id = n.id;
        f.lang = lang;
        const std::string pkg = meta_text(n, "package");
        if (!pkg.empty()) f.package = pkg;
        f.jvm_name = meta_text(n, "jvmName");
      }
    }
    // Java modules may not carry the package: take it from the file's declarations.
    for (const StreamNode& n : nodes) {
      const auto it = files_.find(n.file);
      if (it == files_.end() || !it->second.package.empty()) continue;
      const std::string pkg = meta_text(n, "package");
      if (!pkg.empty()) it->second.package = pkg;
    }
    for (auto& [file, info] : files_) packages_[info.package].push_back(file);
    for (const StreamNode& n : nodes) add_node(n);
    for (Decl& d : decls_) index(d);
    add_facades();
  }

  std::vector<ResolvedEdge> run() {
    for (const Decl& d : decls_) {
      if (is_type(d.type) && d.type != "TYPE_ALIAS") supertypes(d);
    }
    for (const Import& i : imports_) import(i);
    for (const Call& c : calls_) call(c);
    return std::move(out_);
  }

 private:
  void add_node(const StreamNode& n) {
    const std::string& file = n.file;
    const auto fit = files_.find(file);
    if (fit == files_.end()) return;
    FileInfo& info = fit->second;
    const std::string& type = n.type;
    const std::string& id = n.id;
    const std::string& name = n.name;
    const std::string& semantic = n.semantic_id.empty() ? id : n.semantic_id;
    if (type == "IMPORT") {
      Import imp{id, file, "", false, false};
      import_path(n, name, imp);
      if (imp.path.empty()) return;
      if (imp.star) {
        info.stars.push_back(imp.path);
      } else {
        const std::string alias = meta_text(n, "alias");
        info.explicit_imports[alias.empty() ? last_of(imp.path) : alias].push_back(imp.path);
      }
      imports_.push_back(std::move(imp));
      return;
    }
    if (type == "IMPORT_BINDING") {
      Import imp{id, file, "", false, true};
      std::string source = meta_text(n, "source");
      std::string imported = meta_text(n, "importedName");
      if (imported == "*" || name == "*") return;  // star imports are resolved by their IMPORT
      if (source.empty()) return;
      if (info.lang == Lang::kJava && !imported.empty() && last_of(source) != imported) {
        source = join(source, imported);
      }
      if (source.starts_with("static ")) source = source.substr(7);
      imp.path = source;
      imports_.push_back(std::move(imp));
      return;
    }
    if (type == "CALL") {
      Call c;
      c.id = id;
      c.file = file;
      // Java calls name their method "calleeName" (their "method" is a flag).
      c.method = info.lang == Lang::kJava ? meta_text(n, "calleeName") : meta_text(n, "method");
      c.receiver = meta_text(n, "receiver");
      if (c.method.empty()) {
        c.method = last_of(name);
        if (name.find('.') != std::string::npos && c.receiver.empty()) c.receiver = parent_of(name);
      }
      c.receiver_type = bare_type(meta_text(n, "receiverType"));
      c.class_qual = meta_text(n, "className");
      c.this_type = bare_type(meta_text(n, "thisType"));
      // A Java "receiverCall" is the position of another CALL, not a callee.
      if (info.lang == Lang::kKotlin) c.receiver_call = meta_text(n, "receiverCall");
      c.arg_count = meta_int(n, "argCount", -1);
      c.owner = meta_text(n, "owner");
      c.super_call = meta_flag(n, "superCall") || c.receiver == "super";
      if (c.method.empty() || c.method == "<expr>") return;
      calls_.push_back(std::move(c));
      return;
    }
    const bool member_like = type == "METHOD" || type == "FUNCTION" || type == "VARIABLE" || type == "CONSTANT";
    if (!is_type(type) && !member_like) return;
    Decl d;
    d.id = id;
    d.type = type;
    d.name = name;
    d.file = file;
    d.lang = info.lang;
    d.package = meta_text(n, "package");
    if (d.package.empty()) d.package = info.package;
    d.kind = meta_text(n, "kind");
    d.local = meta_flag(n, "local");
    d.receiver_type = bare_type(meta_text(n, "receiverType"));
    d.alias_of = bare_type(meta_text(n, "aliasOf"));
    d.value_type = bare_type(meta_text(n, "type"));
    d.return_type = bare_type(meta_text(n, "returnType"));
    d.params = meta_int(n, "paramCount", -1);
    d.required = meta_int(n, "requiredParams", -1);
    d.vararg = meta_flag(n, "vararg") || meta_flag(n, "varargs");
    std::string qual = meta_text(n, "qualifiedName");
    std::string owner = meta_text(n, "className");
    // Qualified names have the package in front; inside the index a
    // declaration's name is the dotted name inside its file.
    if (!d.package.empty() && qual.starts_with(d.package + ".")) qual = qual.substr(d.package.size() + 1);
    if (!d.package.empty() && owner.starts_with(d.package + ".")) owner = owner.substr(d.package.size() + 1);
    if (d.lang == Lang::kJava) {
      if (owner.empty()) owner = in_part(semantic);
      if (qual.empty()) qual = join(is_type(type) ? in_part(semantic) : owner, name);
      // A Java type's "className" is its own dotted name: its owner is the one around it.
      if (is_type(type)) owner = parent_of(qual);
      if (type == "VARIABLE" || type == "CONSTANT" || type == "METHOD" || type == "FUNCTION") {
        if (owner.empty()) return;  // Java has no top-level members
      }
      if (is_type(type) && d.kind.empty()) d.kind = type == "INTERFACE" ? "interface" : "class";
    }
    if (qual.empty()) qual = join(owner, name);
    d.qual = qual;
    d.owner = owner;
    if (is_type(type)) {
      meta_texts(n, "supertypes", d.supers);
      if (d.supers.empty()) {
        for (const char* key : {"superClass", "extends", "interfaces", "implements"}) meta_texts(n, key, d.supers);
      }
      std::vector<std::string> delegates;
      meta_texts(n, "delegates", delegates);
      for (std::string& s : d.supers) s = bare_type(s);
      for (std::string& s : delegates) d.delegates.insert(bare_type(s));
    }
    decls_.push_back(std::move(d));
  }

  // An IMPORT node's dotted path and whether it is a star import.
  static void import_path(const StreamNode& n, const std::string& name, Import& imp) {
    std::string path = meta_text(n, "path");
    const std::string kind = meta_text(n, "kind");
    imp.star = kind == "star" || kind == "wildcard" || kind == "on-demand" || kind == "static-on-demand" ||
               meta_flag(n, "star") ||
               meta_flag(n, "wildcard") || meta_flag(n, "onDemand");
    if (path.empty()) path = name;
    if (path.starts_with("static ")) path = path.substr(7);
    while (!path.empty() && (path.back() == ';' || path.back() == ' ')) path.pop_back();
    if (path.ends_with(".*")) {
      path.resize(path.size() - 2);
      imp.star = true;
    }
    imp.path = path;
  }

  void index(Decl& d) {
    if (d.local) {
      locals_[d.file + "|" + d.qual].push_back(&d);
      return;
    }
    if (is_type(d.type)) {
      types_.emplace(d.fqn(), &d);
      if (!d.owner.empty() || d.qual.find('.') != std::string::npos) {
        const std::string outer = join(d.package, parent_of(d.qual));
        if (d.kind == "companion") companion_[outer] = &d;
        members_[outer][d.name].push_back(&d);
      }
      return;
    }
    if (!d.receiver_type.empty()) extensions_[d.name].push_back(&d);
    if (d.owner.empty()) {
      top_[d.package][d.name].push_back(&d);
    } else {
      members_[join(d.package, d.owner)][d.name].push_back(&d);
    }
  }

  // Every Kotlin file's top-level functions and properties are the static
  // members of its facade class `<File>Kt`, which is how Java names them.
  void add_facades() {
    std::unordered_map<std::string, std::vector<Decl*>> by_file;
    for (Decl& d : decls_) {
      if (d.lang == Lang::kKotlin && d.owner.empty() && !d.local && !is_type(d.type)) by_file[d.file].push_back(&d);
    }
    for (auto& [file, list] : by_file) {
      const FileInfo& info = files_[file];
      std::string stem(stem_of(file));
      if (!stem.empty()) stem[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(stem[0])));
      Decl facade;
      facade.id = info.module_id;
      facade.type = "MODULE";
      facade.name = info.jvm_name.empty() ? stem + "Kt" : info.jvm_name;
      facade.file = file;
      facade.package = info.package;
      facade.qual = facade.name;
      facade.lang = Lang::kKotlin;
      facade.facade = true;
      decls_.push_back(std::move(facade));
      Decl* f = &decls_.back();
      facades_.emplace(f->fqn(), f);
      for (Decl* d : list) members_[f->fqn()][d->name].push_back(d);
    }
  }

  bool is_package(const std::string& p) const { return packages_.count(p) != 0; }

  // The type of that qualified name, or a Kotlin file's facade class (`a.b.UtilsKt`, as Java names it).
  const Decl* type_at(const std::string& fqn) const {
    const auto it = types_.find(fqn);
    if (it != types_.end()) return it->second;
    const auto fit = facades_.find(fqn);
    return fit == facades_.end() ? nullptr : fit->second;
  }

  const Decl* follow_alias(const Decl* t, int depth) {
    if (!t || t->type != "TYPE_ALIAS") return t;
    if (t->alias_of.empty() || depth > 4) return nullptr;
    return resolve_type(t->alias_of, t->file, parent_of(t->qual), depth + 1);
  }

  // The type a name as written denotes in `file`, inside class `class_qual`.
  const Decl* resolve_type(const std::string& written, const std::string& file, const std::string& class_qual,
                           int depth = 0) {
    const std::string name = bare_type(written);
    if (name.empty()) return nullptr;
    const auto fit = files_.find(file);
    if (fit == files_.end()) return nullptr;
    const FileInfo& info = fit->second;
    const size_t dot = name.find('.');
    const std::string first = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string rest = dot == std::string::npos ? std::string() : name.substr(dot + 1);
    auto finish = [&](const Decl* base) -> const Decl* {
      if (!base) return nullptr;
      base = follow_alias(base, depth);
      if (!base) return nullptr;
      if (rest.empty()) return base;
      return follow_alias(type_at(base->fqn() + "." + rest), depth);
    };
    // Nested types of the enclosing classes (and of their supertypes).
    for (std::string q = class_qual; !q.empty(); q = parent_of(q)) {
      if (const Decl* t = type_at(join(info.package, q + "." + first))) return finish(t);
    }
    if (const auto it = info.explicit_imports.find(first); it != info.explicit_imports.end()) {
      for (const std::string& path : it->second) {
        if (const Decl* t = type_at(path)) return finish(t);
      }
    }
    if (const Decl* t = type_at(join(info.package, first))) return finish(t);
    for (const std::string& star : info.stars) {
      if (const Decl* t = type_at(star + "." + first)) return finish(t);
    }
    if (!rest.empty()) {
      if (const Decl* t = type_at(name)) return follow_alias(t, depth);
    }
    return nullptr;
  }

  // The resolved supertypes of a type, with whether each is delegated.
  const std::vector<std::pair<const Decl*, bool>>& supers_of(const Decl* t) {
    const auto it = supers_cache_.find(t);
    if (it != supers_cache_.end()) return it->second;
    std::vector<std::pair<const Decl*, bool>> list;
    for (const std::string& s : t->supers) {
      const Decl* base = resolve_type(s, t->file, parent_of(t->qual));
      if (base && base != t && base->type != "TYPE_ALIAS") list.emplace_back(base, t->delegates.count(s) != 0);
    }
    return supers_cache_.emplace(t, std::move(list)).first->second;
  }

  // Members named `name` of the nearest type in the hierarchy of `t` that
  // declares any (itself first unless `skip_self`).
  std::vector<const Decl*> members(const Decl* t, const std::string& name, bool skip_self, bool callable_only) {
    std::vector<const Decl*> queue{t};
    std::unordered_set<const Decl*> seen{t};
    for (size_t i = 0; i < queue.size() && i < 256; ++i) {
      const Decl* cur = queue[i];
      if (!(skip_self && i == 0)) {
        std::vector<const Decl*> found;
        const auto mit = members_.find(cur->fqn());
        if (mit != members_.end()) {
          const auto nit = mit->second.find(name);
          if (nit != mit->second.end()) {
            for (const Decl* d : nit->second) {
              if (!callable_only || d->type == "METHOD" || d->type == "FUNCTION") found.push_back(d);
            }
          }
        }
        if (!found.empty()) return found;
      }
      for (const auto& [base, delegated] : supers_of(cur)) {
        if (seen.insert(base).second) queue.push_back(base);
      }
    }
    return {};
  }

  // `t` and every type above it.
  std::unordered_set<const Decl*> ancestors(const Decl* t) {
    std::vector<const Decl*> queue{t};
    std::unordered_set<const Decl*> seen{t};
    for (size_t i = 0; i < queue.size() && i < 256; ++i) {
      for (const auto& [base, delegated] : supers_of(queue[i])) {
        if (seen.insert(base).second) queue.push_back(base);
      }
    }
    return seen;
  }

  // What a top-level name denotes in `file`: explicit imports, then the
  // file's package, then star imports (first tier that has any).
  std::vector<const Decl*> lookup_name(const std::string& name, const std::string& file) {
    const FileInfo& info = files_[file];
    std::vector<const Decl*> found;
    auto add_path = [&](const std::string& path) {
      if (const Decl* t = type_at(path)) found.push_back(t);
      const std::string prefix = parent_of(path);
      const std::string last = last_of(path);
      if (const auto pit = top_.find(prefix); pit != top_.end()) {
        if (const auto nit = pit->second.find(last); nit != pit->second.end()) {
          found.insert(found.end(), nit->second.begin(), nit->second.end());
        }
      }
      if (!type_at(prefix) && !facades_.count(prefix)) return;
      if (const auto mit = members_.find(prefix); mit != members_.end()) {
        if (const auto nit = mit->second.find(last); nit != mit->second.end()) {
          found.insert(found.end(), nit->second.begin(), nit->second.end());
        }
      }
    };
    if (const auto it = info.explicit_imports.find(name); it != info.explicit_imports.end()) {
      for (const std::string& path : it->second) add_path(path);
      if (!found.empty()) return found;
    }
    add_path(join(info.package, name));
    if (!found.empty()) return found;
    for (const std::string& star : info.stars) add_path(star + "." + name);
    return found;
  }

  void emit(const std::string& src, const std::string& dst, const char* type, const char* via) {
    if (src.empty() || dst.empty()) return;
    if (scope_ == Scope::kJvmCross) {
      const auto s = lang_of_id_.find(src);
      const auto d = lang_of_id_.find(dst);
      if (s == lang_of_id_.end() || d == lang_of_id_.end() || s->second == d->second) return;
    }
    if (!emitted_.insert(src + "\n" + dst + "\n" + type).second) return;
    out_.push_back(ResolvedEdge{src, dst, type, via});
  }

  void supertypes(const Decl& t) {
    for (const auto& [base, delegated] : supers_of(&t)) {
      if (base->facade) continue;
      const bool interface_target = base->type == "INTERFACE";
      const char* type = interface_target && t.type != "INTERFACE" ? "IMPLEMENTS" : "EXTENDS";
      emit(t.id, base->id, type, delegated ? "delegation" : (interface_target ? "implements" : "extends"));
    }
  }

  const std::string& module_of(const std::string& file) { return files_[file].module_id; }

  void import(const Import& i) {
    if (i.star) {
      if (i.binding) return;
      if (is_package(i.path)) {
        for (const std::string& f : packages_[i.path]) {
          if (f != i.file) emit(i.id, module_of(f), "IMPORTS_FROM", "star-import");
        }
      } else if (const Decl* t = type_at(i.path)) {
        emit(i.id, module_of(t->file), "IMPORTS_FROM", "star-import");
      } else if (const auto fit = facades_.find(i.path); fit != facades_.end()) {
        emit(i.id, fit->second->id, "IMPORTS_FROM", "star-import");
      }
      return;
    }
    std::vector<const Decl*> targets;
    if (const Decl* t = type_at(i.path)) {
      targets.push_back(t);
    } else if (const auto fit = facades_.find(i.path); fit != facades_.end()) {
      targets.push_back(fit->second);
    } else {
      const std::string prefix = parent_of(i.path);
      const std::string last = last_of(i.path);
      if (const auto pit = top_.find(prefix); pit != top_.end()) {
        if (const auto nit = pit->second.find(last); nit != pit->second.end()) {
          targets.insert(targets.end(), nit->second.begin(), nit->second.end());
        }
      }
      if (targets.empty() && (type_at(prefix) || facades_.count(prefix))) {
        if (const auto mit = members_.find(prefix); mit != members_.end()) {
          if (const auto nit = mit->second.find(last); nit != mit->second.end()) {
            targets.insert(targets.end(), nit->second.begin(), nit->second.end());
          }
        }
      }
    }
    for (const Decl* t : targets) {
      if (i.binding) {
        emit(i.id, t->id, "IMPORTS_FROM", "binding");
      } else if (t->file != i.file) {
        emit(i.id, module_of(t->file), "IMPORTS_FROM", "import");
      }
    }
  }

  // Functions and methods of `found` (a construction for a class, following aliases).
  void call_targets(const std::vector<const Decl*>& found, const char* via) {
    for (const Decl* d : found) {
      if (d->type == "METHOD" || d->type == "FUNCTION") {
        hit(d, via);
      } else if (is_type(d->type)) {
        const Decl* t = follow_alias(d, 0);
        if (!t || (t->type != "CLASS" && t->type != "RECORD") || t->kind == "object" || t->kind == "companion") continue;
        // A Java class's constructors are METHODs named as the class; a
        // Kotlin class (whose primary constructor has no node) is the target itself.
        bool constructors = false;
        if (t->lang == Lang::kJava) {
          for (const Decl* m : members(t, t->name, false, true)) {
            if (m->kind == "constructor" && m->owner == t->qual) {
              hit(m, "constructor");
              constructors = true;
            }
          }
        }
        if (!constructors) hit(t, "constructor");
      }
    }
  }

  // The project type an extension function is declared for, or null (looked up once).
  const Decl* receiver_of(const Decl* e) {
    const auto it = receiver_cache_.find(e);
    if (it != receiver_cache_.end()) return it->second;
    const Decl* r = resolve_type(e->receiver_type, e->file, e->owner);
    receiver_cache_.emplace(e, r);
    return r;
  }

  // Extension functions named like the call whose receiver type is `t` or above it.
  bool extension_call(const Call& c, const Decl* t) {
    const auto it = extensions_.find(c.method);
    if (it == extensions_.end()) return false;
    const auto above = ancestors(t);
    std::vector<const Decl*> hits;
    for (const Decl* e : it->second) {
      if (e->type != "FUNCTION" && e->type != "METHOD") continue;
      const Decl* r = receiver_of(e);
      if (r && above.count(r)) hits.push_back(e);
    }
    for (const Decl* e : hits) hit(e, "extension");
    return !hits.empty();
  }

  // A receiver of a type from outside the project (`Double`, `View`): the
  // extension functions for a type of that name that the file sees (its
  // package, its imports).
  void foreign_extension_call(const Call& c) {
    const std::string type = last_of(c.receiver_type);
    for (const Decl* d : lookup_name(c.method, c.file)) {
      if ((d->type == "FUNCTION" || d->type == "METHOD") && !d->receiver_type.empty() &&
          last_of(d->receiver_type) == type && !receiver_of(d)) {
        hit(d, "extension");
      }
    }
  }

  // Methods of `t` and its hierarchy, else extension functions of it.
  bool instance_call(const Call& c, const Decl* t, const char* via) {
    const auto found = members(t, c.method, false, true);
    if (!found.empty()) {
      for (const Decl* d : found) hit(d, via);
      return true;
    }
    return extension_call(c, t);
  }

  const Decl* class_at(const Call& c, const std::string& qual) {
    const auto fit = files_.find(c.file);
    if (fit == files_.end() || qual.empty()) return nullptr;
    return type_at(join(fit->second.package, qual));
  }

  // A call's targets into `hits_` (cleared first), and the edges for them.
  void call(const Call& c) {
    hits_.clear();
    targets(c, 0);
    keep_fitting_overloads(c);
    for (const auto& [d, via] : hits_) emit(c.id, d->id, "CALLS", via);
  }

  // Of several functions of one name, those that take the call's number of
  // arguments (all of them when none does: the count may miss a spread).
  void keep_fitting_overloads(const Call& c) {
    if (hits_.size() < 2 || c.arg_count < 0) return;
    auto fits = [&](const Decl* d) {
      if (d->params < 0) return true;
      return c.arg_count >= d->required && (d->vararg || c.arg_count <= d->params);
    };
    std::vector<std::pair<const Decl*, const char*>> kept;
    for (const auto& h : hits_) {
      if (fits(h.first)) kept.push_back(h);
    }
    if (!kept.empty()) hits_.swap(kept);
  }

  void hit(const Decl* d, const char* via) { hits_.emplace_back(d, via); }

  // The type a call returns, when its targets agree on one: the declared
  // return type of the functions it reaches, or the class it constructs.
  const Decl* result_type(const Call& c, int depth) {
    if (depth > 3) return nullptr;
    std::vector<std::pair<const Decl*, const char*>> saved;
    saved.swap(hits_);
    targets(c, depth + 1);
    std::vector<std::pair<const Decl*, const char*>> found;
    found.swap(hits_);
    hits_.swap(saved);
    const Decl* type = nullptr;
    for (const auto& [d, via] : found) {
      const Decl* t = nullptr;
      if (is_type(d->type)) {
        t = d;
      } else if (!d->return_type.empty()) {
        t = resolve_type(d->return_type, d->file, d->owner);
      }
      if (!t || (type && t != type)) return nullptr;
      type = t;
    }
    return type;
  }

  // The callee text of a receiver call (`make`, `Foo.create`, `this.make`) as a call of its own.
  Call receiver_as_call(const Call& c) const {
    Call r;
    r.file = c.file;
    r.class_qual = c.class_qual;
    r.owner = c.owner;
    r.this_type = c.this_type;
    const std::string& text = c.receiver_call;
    const size_t dot = text.rfind('.');
    r.method = dot == std::string::npos ? text : text.substr(dot + 1);
    r.receiver = dot == std::string::npos ? std::string() : text.substr(0, dot);
    r.super_call = r.receiver == "super";
    return r;
  }

  void targets(const Call& c, int depth) {
    const Decl* here = class_at(c, c.class_qual);
    if (!c.receiver_call.empty()) {
      if (const Decl* t = result_type(receiver_as_call(c), depth)) instance_call(c, t, "receiver");
      return;
    }
    if (c.super_call) {
      if (here) {
        for (const Decl* d : members(here, c.method, true, true)) hit(d, "super");
      }
      return;
    }
    if (!c.receiver_type.empty()) {
      const Decl* t = resolve_type(c.receiver_type, c.file, c.class_qual);
      if (t) {
        instance_call(c, t, c.receiver == "this" ? "this" : "receiver");
      } else {
        foreign_extension_call(c);
      }
      return;
    }
    if (c.receiver.empty()) {
      bare_call(c, here);
      return;
    }
    if (c.receiver == "this") {
      if (here) instance_call(c, here, "this");
      return;
    }
    // A type or object name (`Foo.create()`, `Outer.Inner()`), a property
    // with a known type, or a package (`a.b.f()`).
    if (const Decl* t = resolve_type(c.receiver, c.file, c.class_qual)) {
      if (t->kind == "object" || t->kind == "companion") {
        instance_call(c, t, "static");
        return;
      }
      if (const Decl* nested = type_at(t->fqn() + "." + c.method)) {
        call_targets({nested}, "constructor");
        return;
      }
      const auto comp = companion_.find(t->fqn());
      if (comp != companion_.end()) {
        const auto found = members(comp->second, c.method, false, true);
        if (!found.empty()) {
          for (const Decl* d : found) hit(d, "static");
          return;
        }
      }
      // Java static methods and enum members.
      const auto found = members(t, c.method, false, true);
      for (const Decl* d : found) hit(d, "static");
      return;
    }
    if (c.receiver.find('.') == std::string::npos) {
      std::vector<const Decl*> vars;
      if (here) {
        for (const Decl* d : members(here, c.receiver, false, false)) vars.push_back(d);
      }
      if (vars.empty()) vars = lookup_name(c.receiver, c.file);
      if (vars.size() == 1 && (vars[0]->type == "VARIABLE" || vars[0]->type == "CONSTANT") &&
          !vars[0]->value_type.empty()) {
        if (const Decl* t = resolve_type(vars[0]->value_type, vars[0]->file, vars[0]->owner)) {
          instance_call(c, t, "receiver");
        }
      }
      return;
    }
    // `Kind.ROUND.m()`, `Obj.prop.m()`: an enum entry, or a property with a known type, of a type.
    if (const Decl* owner = resolve_type(parent_of(c.receiver), c.file, c.class_qual)) {
      for (const Decl* d : members(owner, last_of(c.receiver), false, false)) {
        if (d->kind == "enumerator") {
          instance_call(c, owner, "receiver");
          return;
        }
        if ((d->type == "VARIABLE" || d->type == "CONSTANT") && !d->value_type.empty()) {
          if (const Decl* t = resolve_type(d->value_type, d->file, d->owner)) instance_call(c, t, "receiver");
          return;
        }
      }
    }
    if (const auto pit = top_.find(c.receiver); pit != top_.end()) {
      if (const auto nit = pit->second.find(c.method); nit != pit->second.end()) {
        call_targets(nit->second, "qualified");
      }
    }
    if (const Decl* t = type_at(join(c.receiver, c.method))) call_targets({t}, "constructor");
  }

  void bare_call(const Call& c, const Decl* here) {
    if (!c.this_type.empty()) {
      if (const Decl* t = resolve_type(c.this_type, c.file, c.class_qual)) {
        const auto found = members(t, c.method, false, true);
        if (!found.empty()) {
          for (const Decl* d : found) hit(d, "this");
          return;
        }
      }
    }
    // Members of the enclosing classes (inherited ones too) and their companions.
    for (std::string q = c.class_qual; !q.empty(); q = parent_of(q)) {
      const Decl* cls = class_at(c, q);
      if (!cls) continue;
      auto found = members(cls, c.method, false, true);
      if (found.empty()) {
        if (const auto comp = companion_.find(cls->fqn()); comp != companion_.end()) {
          found = members(comp->second, c.method, false, true);
        }
      }
      if (!found.empty()) {
        for (const Decl* d : found) hit(d, "this");
        return;
      }
      if (cls->kind == "companion" || cls->kind == "object") continue;
    }
    // Local functions of the enclosing functions.
    for (std::string q = c.owner; !q.empty(); q = parent_of(q)) {
      const auto it = locals_.find(c.file + "|" + q + "." + c.method);
      if (it != locals_.end()) {
        for (const Decl* d : it->second) hit(d, "call");
        return;
      }
    }
    std::vector<const Decl*> found;
    for (const Decl* d : lookup_name(c.method, c.file)) {
      // An extension function needs a receiver; a bare call reaches it only
      // through the enclosing class.
      if (!d->receiver_type.empty()) continue;
      found.push_back(d);
    }
    if (!found.empty()) {
      call_targets(found, "call");
      return;
    }
    if (here) extension_call(c, here);
  }

  Scope scope_;
  std::deque<Decl> decls_;
  std::vector<Import> imports_;
  std::vector<Call> calls_;
  std::unordered_map<std::string, Lang> lang_of_id_;  // the cross step: each node's language
  std::unordered_map<std::string, FileInfo> files_;
  std::unordered_map<std::string, std::vector<std::string>> packages_;
  std::unordered_map<std::string, const Decl*> types_;
  std::unordered_map<std::string, const Decl*> facades_;
  std::unordered_map<std::string, const Decl*> companion_;
  std::unordered_map<std::string, std::unordered_map<std::string, std::vector<const Decl*>>> members_;
  std::unordered_map<std::string, std::unordered_map<std::string, std::vector<const Decl*>>> top_;
  std::unordered_map<std::string, std::vector<const Decl*>> locals_;
  std::unordered_map<std::string, std::vector<const Decl*>> extensions_;
  std::unordered_map<const Decl*, std::vector<std::pair<const Decl*, bool>>> supers_cache_;
  std::unordered_map<const Decl*, const Decl*> receiver_cache_;
  std::unordered_set<std::string> emitted_;
  std::vector<std::pair<const Decl*, const char*>> hits_;
  std::vector<ResolvedEdge> out_;
};

// Every metadata member the resolver reads (of Kotlin and Java nodes): the
// request reader keeps no other. A CALL's positions, for one, are most of
// its members and never read here.
const lang::MetaKeys& read_keys() {
  static const lang::MetaKeys keys = {
      "package",  "jvmName",    "alias",      "source",      "importedName", "calleeName",     "method",
      "receiver", "receiverType", "className", "thisType",   "receiverCall", "argCount",       "owner",
      "superCall", "kind",      "local",      "aliasOf",     "type",         "returnType",     "paramCount",
      "requiredParams", "vararg", "varargs",  "qualifiedName", "superClass",  "extends",        "interfaces",
      "implements", "supertypes", "delegates", "path",       "star",         "wildcard",       "onDemand"};
  return keys;
}

std::string handle(std::string_view payload, const char* command, Scope scope, const char* producer) {
  return lang::answer_stream_request(
      payload,
      [&](const lang::StreamRequest& request) {
        json commands = json::array();
        if (request.cmd == command) {
          for (const ResolvedEdge& e : Resolver(request.nodes, scope).run()) {
            commands.push_back(lang::emit_edge(e.src, e.dst, e.type, {{"resolvedVia", producer}, {"rule", e.via}}));
          }
        }
        return commands;
      },
      &read_keys());
}

}  // namespace

std::vector<ResolvedEdge> resolve_project(const json& nodes, Scope scope) {
  return Resolver(lang::stream_nodes_of(nodes), scope).run();
}

std::string handle_resolve_request(std::string_view payload) {
  return handle(payload, "kotlin-all", Scope::kKotlin, "kotlin-resolution");
}

std::string handle_jvm_cross_request(std::string_view payload) {
  return handle(payload, "jvm-cross-all", Scope::kJvmCross, "jvm-cross-resolution");
}

}  // namespace tessary::kotlin
