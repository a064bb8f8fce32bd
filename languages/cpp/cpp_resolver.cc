#include "languages/cpp/cpp_resolver.h"

#include <algorithm>
#include <future>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "languages/common/msgpack_cursor.h"
#include "languages/common/resolver_reply.h"
#include "languages/cpp/type_names.h"

namespace tessary::cpp_analysis {

namespace {

using nlohmann::json;

struct Entity {
  std::string id;
  std::string type;
  std::string name;
  std::string file;
  int64_t line = 0;
  const json* meta;
};

std::string meta_text(const Entity& e, const char* key) {
  const auto it = e.meta->find(key);
  return it != e.meta->end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool meta_flag(const Entity& e, const char* key) {
  const auto it = e.meta->find(key);
  return it != e.meta->end() && it->is_boolean() && it->get<bool>();
}

int64_t meta_int(const Entity& e, const char* key, int64_t fallback) {
  const auto it = e.meta->find(key);
  return it != e.meta->end() && it->is_number_integer() ? it->get<int64_t>() : fallback;
}

std::string join(const std::string& prefix, const std::string& name) {
  return prefix.empty() ? name : prefix + "::" + name;
}

std::string parent_scope(const std::string& scope) {
  const size_t cut = scope.rfind("::");
  return cut == std::string::npos ? std::string() : scope.substr(0, cut);
}

std::string directory_of(const std::string& file) {
  const size_t slash = file.rfind('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

// Whether `path` ends with the path `tail` at a component boundary.
bool ends_with_path(const std::string& path, const std::string& tail) {
  if (tail.empty() || path.size() < tail.size() || path.compare(path.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  return path.size() == tail.size() || path[path.size() - tail.size() - 1] == '/';
}

const json kNoMeta = json::object();

// What a call tells of its arguments: how many (-1 unknown) and the types
// of those the analyzer knew ("" for the others).
struct Arguments {
  int64_t count = -1;
  std::vector<std::string> types;
};

// A smart pointer or an optional: what "->" reaches is the type it holds.
bool is_holder(const std::string& type) {
  for (const char* holder : {"unique_ptr<", "shared_ptr<", "weak_ptr<", "optional<"}) {
    if (type.find(holder) != std::string::npos) return true;
  }
  return false;
}

bool is_header(const std::string& file) {
  const size_t dot = file.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = file.substr(dot + 1);
  return ext == "h" || ext == "hh" || ext == "hpp" || ext == "hxx" || ext == "H" || ext == "inl" || ext == "ipp";
}

// The path without "." components and with "dir/.." pairs folded, as
// libclang spells an included file through its includer's directory
// ("src/./array.h", "src/../include/a.h").
std::string normal_path(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    const size_t slash = path.find('/', at);
    const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    if (part == "..") {
      if (!parts.empty() && !parts.back().empty() && parts.back() != "..") {
        parts.pop_back();
      } else {
        parts.push_back(part);
      }
    } else if (part != "." && !(part.empty() && !parts.empty())) {
      parts.push_back(part);
    }
    if (slash == std::string::npos) break;
    at = slash + 1;
  }
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += '/';
    out += parts[i];
  }
  return out;
}

// What resolving the calls has found so far: calls resolved (a call whose
// receiver is another call needs that one's target first; null for none,
// absent while being resolved) and the files each file reaches. The calls
// are resolved on several threads at once, each with its own, emptied
// before and after its share.
struct Memo {
  std::unordered_map<const Entity*, const Entity*> call_targets;
  std::unordered_map<std::string, std::unordered_set<std::string>> reachable;
};
thread_local Memo t_memo;

class Index {
 public:
  explicit Index(const std::vector<const json*>& nodes) {
    entities_.reserve(nodes.size());
    for (const json* node : nodes) {
      const json& n = *node;
      if (!n.is_object()) continue;
      Entity e;
      e.id = text(n, "id");
      e.type = text(n, "type");
      e.name = text(n, "name");
      e.file = text(n, "file");
      const auto line = n.find("line");
      e.line = line != n.end() && line->is_number_integer() ? line->get<int64_t>() : 0;
      const auto meta = n.find("metadata");
      e.meta = meta != n.end() && meta->is_object() ? &*meta : &kNoMeta;
      if (e.id.empty()) continue;
      entities_.push_back(std::move(e));
    }
    for (const Entity& e : entities_) by_id_[e.id] = &e;
    for (const Entity& e : entities_) {
      if (e.type == "MODULE") {
        add_module(e);
      } else if (e.type == "FUNCTION" || e.type == "METHOD") {
        if (!meta_flag(e, "isDefinition")) continue;
        const std::string qualified = meta_text(e, "qualifiedName");
        by_qualified_[qualified.empty() ? e.name : qualified].push_back(&e);
        if (e.type == "METHOD") methods_by_name_[e.name].push_back(&e);
      } else if (e.type == "CLASS") {
        const std::string qualified = meta_text(e, "qualifiedName");
        classes_[qualified.empty() ? e.name : qualified].push_back(&e);
        classes_by_name_[e.name].push_back(&e);
      } else if (e.type == "RECORD_FIELD") {
        fields_[meta_text(e, "className") + "::" + e.name] = meta_text(e, "type");
      } else if (e.type == "TYPE_ALIAS") {
        const std::string qualified = meta_text(e, "qualifiedName");
        aliases_[qualified.empty() ? e.name : qualified] = meta_text(e, "underlyingType");
      }
    }
    for (const Entity& e : entities_) {
      if (e.type != "IMPORT") continue;
      if (const Entity* m = module_for(e)) includes_[e.file].insert(m->file);
    }
  }

  const std::vector<Entity>& entities() const { return entities_; }

  const Entity* module_for(const Entity& include) const {
    const std::string resolved = normal_path(meta_text(include, "resolvedPath"));
    const Entity* best = nullptr;
    if (!resolved.empty()) {
      // The module whose file is the longest tail of that path: its tails
      // from the longest down, each looked up.
      for (size_t at = 0; at < resolved.size(); ++at) {
        if (at != 0 && resolved[at - 1] != '/') continue;
        const auto found = module_at_.find(std::string_view(resolved).substr(at));
        if (found != module_at_.end()) return found->second;
      }
      return nullptr;
    }
    // Not found by libclang (no include path for it): the module of that
    // name nearest the including file.
    const std::string& written = include.name;
    size_t best_shared = 0;
    const auto named = modules_by_tail_.find(written);
    if (named == modules_by_tail_.end()) return nullptr;
    for (const Entity* m : named->second) {
      if (m->file == include.file) continue;
      const size_t shared = shared_prefix(directory_of(m->file), directory_of(include.file));
      if (best == nullptr || shared > best_shared) {
        best = m;
        best_shared = shared;
      }
    }
    return best;
  }

  // The definition a call reaches: a method through its receiver; an
  // operator applied to an object of no known class, the free operator
  // taking that object as its first operand.
  const Entity* call_target(const Entity& call) const {
    std::unordered_map<const Entity*, const Entity*>& call_targets = t_memo.call_targets;
    const auto known = call_targets.find(&call);
    if (known != call_targets.end()) return known->second;
    call_targets[&call] = nullptr;  // a receiver chain leading back here finds no target
    const Entity* target = nullptr;
    if (!meta_flag(call, "method")) {
      target = function_for(call, 0);
    } else {
      bool known_class = false;
      target = method_for(call, known_class);
      if (target == nullptr && !known_class && meta_flag(call, "operator")) target = function_for(call, 1);
    }
    call_targets[&call] = target;
    return target;
  }

  // The definition a free-function call reaches (`operand` more arguments
  // than the call counts: an operator's first operand).
  const Entity* function_for(const Entity& call, int64_t operand) const {
    const std::string name = meta_text(call, "calleeName");
    const std::string qualifier = meta_text(call, "qualifier");
    const std::string written = join(qualifier, name);
    // The caller's namespaces and class, innermost first, then the top.
    std::vector<std::string> scopes;
    for (std::string at = meta_text(call, "ownerClass"); !at.empty(); at = parent_scope(at)) scopes.push_back(at);
    for (std::string at = meta_text(call, "namespace"); !at.empty(); at = parent_scope(at)) scopes.push_back(at);
    scopes.emplace_back();
    const int64_t args = meta_int(call, "argCount", -1);
    const Arguments given{args < 0 ? args : args + operand, argument_types(call, operand)};
    for (const std::string& scope : scopes) {
      const auto found = by_qualified_.find(join(scope, written));
      if (found == by_qualified_.end()) continue;
      if (const Entity* pick = choose(found->second, call.file, given)) return pick;
      return nullptr;
    }
    return nullptr;
  }

  // The definition a method call reaches through its receiver's class.
  // `known_class` tells whether the receiver's type was known: a type
  // from outside the project then has no target here.
  const Entity* method_for(const Entity& call, bool& known_class) const {
    const std::string name = meta_text(call, "calleeName");
    const std::string kind = meta_text(call, "receiverKind");
    std::string type = kind == "field" ? meta_text(call, "ownerClass") : meta_text(call, "receiverType");
    if (kind == "call") {
      // The receiver is what another call returns.
      const auto inner = by_id_.find(meta_text(call, "receiverCall"));
      const Entity* target = inner == by_id_.end() ? nullptr : call_target(*inner->second);
      if (target == nullptr) return nullptr;  // most often a call of the standard library
      type = meta_text(*target, "returnType");
      if (type.empty()) return nullptr;
    }
    // Through the fields read on the way (a.b.c, this->b): each field's
    // declared type in the class reached so far.
    const auto fields = call.meta->find("receiverFields");
    if (fields != call.meta->end() && fields->is_array()) {
      for (const json& f : *fields) {
        if (type.empty() || !f.is_string()) break;
        const std::string cls = class_named(base_type_name(type), call);
        type = cls.empty() ? std::string() : field_type(cls, f.get<std::string>());
        if (type.empty()) return unique_method(call, kind == "call" ? "expr" : kind);
      }
    } else if (kind == "field") {
      type = field_type(type, meta_text(call, "receiver"));
    }
    const Arguments given{meta_int(call, "argCount", -1), argument_types(call, 0)};
    if (!type.empty()) {
      known_class = true;
      // "." on a smart pointer or an optional calls the holder's own member.
      if (call.name.find("->") == std::string::npos && is_holder(type)) return nullptr;
      const std::string cls = class_named(base_type_name(type), call);
      if (cls.empty()) {
        known_class = false;
        return nullptr;  // a type from outside the project
      }
      std::unordered_set<std::string> seen;
      return method_in(cls, name, call.file, given, seen);
    }
    return unique_method(call, kind);
  }

  // The argument types the analyzer knew ("" for the others), after
  // `skip` unknown leading ones (an operator's first operand).
  // An argument that another call gives has the return type of that
  // call's target.
  std::vector<std::string> argument_types(const Entity& call, int64_t skip) const {
    std::vector<std::string> out(static_cast<size_t>(skip));
    const auto types = call.meta->find("argTypes");
    const auto calls = call.meta->find("argCalls");
    const size_t count = std::max(types != call.meta->end() && types->is_array() ? types->size() : 0,
                                  calls != call.meta->end() && calls->is_array() ? calls->size() : 0);
    for (size_t i = 0; i < count; ++i) {
      std::string type;
      if (types != call.meta->end() && types->is_array() && i < types->size() && (*types)[i].is_string()) {
        type = (*types)[i].get<std::string>();
      }
      if (type.empty() && calls != call.meta->end() && calls->is_array() && i < calls->size() &&
          (*calls)[i].is_string()) {
        const auto inner = by_id_.find((*calls)[i].get<std::string>());
        const Entity* target = inner == by_id_.end() ? nullptr : call_target(*inner->second);
        if (target != nullptr) type = meta_text(*target, "returnType");
      }
      out.push_back(std::move(type));
    }
    return out;
  }

  // A receiver of unknown type (an expression, a field whose type is not
  // known): the one method of that name and arity in the graph. A name the
  // analyzer did not see declared (a structured binding, a global) is more
  // often of an outside type: no guess.
  const Entity* unique_method(const Entity& call, const std::string& kind) const {
    // Operators (==, [], bool) are defined by too many types to guess.
    if ((kind != "expr" && kind != "field") || meta_flag(call, "operator")) return nullptr;
    const std::string name = meta_text(call, "calleeName");
    const int64_t args = meta_int(call, "argCount", -1);
    const auto found = methods_by_name_.find(name);
    if (found == methods_by_name_.end()) return nullptr;
    std::vector<const Entity*> fits;
    for (const Entity* m : found->second) {
      if (args < 0 || meta_int(*m, "paramCount", args) == args) fits.push_back(m);
    }
    // Of several, the ones whose class the calling file sees (its own, or
    // one of a header it includes).
    if (fits.size() > 1) {
      std::vector<const Entity*> visible;
      for (const Entity* m : fits) {
        if (class_visible(meta_text(*m, "className"), call.file)) visible.push_back(m);
      }
      fits = std::move(visible);
    }
    return fits.size() == 1 ? fits[0] : nullptr;
  }

  // Whether a class of that qualified name is defined in `file` or in a
  // file it includes.
  bool class_visible(const std::string& cls, const std::string& file) const {
    const auto found = classes_.find(cls);
    if (found == classes_.end()) return false;
    const std::unordered_set<std::string>& seen = reachable(file);
    for (const Entity* c : found->second) {
      if (seen.count(c->file) != 0) return true;
    }
    return false;
  }

  // `file` and every file it includes, directly or not (kept per file).
  const std::unordered_set<std::string>& reachable(const std::string& file) const {
    std::unordered_map<std::string, std::unordered_set<std::string>>& reachable = t_memo.reachable;
    const auto known = reachable.find(file);
    if (known != reachable.end()) return known->second;
    std::unordered_set<std::string> seen = {file};
    std::vector<std::string> todo = {file};
    while (!todo.empty()) {
      const std::string at = std::move(todo.back());
      todo.pop_back();
      const auto next = includes_.find(at);
      if (next == includes_.end()) continue;
      for (const std::string& f : next->second) {
        if (seen.insert(f).second) todo.push_back(f);
      }
    }
    return reachable.emplace(file, std::move(seen)).first->second;
  }

  // The class a base name or a type names, from where `from` stands.
  std::string class_named(const std::string& type, const Entity& from) const {
    if (type.empty()) return {};
    std::string resolved = type;
    for (int guard = 0; guard < 4; ++guard) {
      const auto alias = aliases_.find(resolved);
      if (alias == aliases_.end()) break;
      const std::string next = base_type_name(alias->second);
      if (next.empty() || next == resolved) break;
      resolved = next;
    }
    if (classes_.count(resolved) != 0) return resolved;
    std::vector<std::string> scopes;
    for (std::string at = meta_text(from, "ownerClass"); !at.empty(); at = parent_scope(at)) scopes.push_back(at);
    for (std::string at = meta_text(from, "namespace"); !at.empty(); at = parent_scope(at)) scopes.push_back(at);
    for (std::string at = meta_text(from, "qualifiedName"); !at.empty(); at = parent_scope(at)) scopes.push_back(at);
    for (const std::string& scope : scopes) {
      if (classes_.count(join(scope, resolved)) != 0) return join(scope, resolved);
    }
    // A name written without its namespace: the one class of that name.
    const std::string bare = resolved.substr(resolved.rfind(':') == std::string::npos ? 0 : resolved.rfind(':') + 1);
    const auto named = classes_by_name_.find(bare);
    if (named != classes_by_name_.end()) {
      std::unordered_set<std::string> qualified;
      for (const Entity* c : named->second) {
        const std::string q = meta_text(*c, "qualifiedName");
        if (q == resolved || q.ends_with("::" + resolved)) qualified.insert(q);
      }
      if (qualified.size() == 1) return *qualified.begin();
    }
    return {};
  }

  const Entity* class_entity(const std::string& qualified, const std::string& prefer_file) const {
    const auto found = classes_.find(qualified);
    if (found == classes_.end()) return nullptr;
    for (const Entity* c : found->second) {
      if (c->file == prefer_file) return c;
    }
    return found->second.size() == 1 ? found->second[0] : nullptr;
  }

 private:
  static std::string text(const json& n, const char* key) {
    const auto it = n.find(key);
    return it != n.end() && it->is_string() ? it->get<std::string>() : std::string();
  }

  static size_t shared_prefix(const std::string& a, const std::string& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
  }

  // Whether `to` is `from` or a file `from` includes, directly or not.
  bool includes_file(const std::string& from, const std::string& to) const {
    std::vector<std::string> todo = {from};
    std::unordered_set<std::string> seen = {from};
    while (!todo.empty() && seen.size() < 4096) {
      const std::string at = std::move(todo.back());
      todo.pop_back();
      if (at == to) return true;
      const auto next = includes_.find(at);
      if (next == includes_.end()) continue;
      for (const std::string& f : next->second) {
        if (seen.insert(f).second) todo.push_back(f);
      }
    }
    return false;
  }

  // A header included inside another header's extern "C" block shows its
  // declarations in that header's tree too, so one definition may be
  // reported by several headers at the same line with the same parameters.
  // Of such copies the one kept is in the header the others include.
  std::vector<const Entity*> without_copies(const std::vector<const Entity*>& defs) const {
    std::vector<const Entity*> out;
    for (const Entity* d : defs) {
      bool copy = false;
      for (const Entity* o : defs) {
        if (o == d || o->name != d->name || o->line != d->line ||
            o->file == d->file || !is_header(d->file) || !is_header(o->file)) {
          continue;
        }
        const auto ot = o->meta->find("paramTypes");
        const auto dt = d->meta->find("paramTypes");
        const bool same = (ot == o->meta->end()) == (dt == d->meta->end()) && (ot == o->meta->end() || *ot == *dt);
        if (same && includes_file(d->file, o->file)) copy = true;
      }
      if (!copy) out.push_back(d);
    }
    return out;
  }

  // Among definitions of one qualified name: the caller's own file first,
  // then the others that are not static (a header's static functions are
  // seen by every file that includes it), narrowed by arity and then by
  // the argument types the analyzer knew.
  const Entity* choose(const std::vector<const Entity*>& all, const std::string& file, const Arguments& given) const {
    const std::vector<const Entity*> defs = all.size() > 1 ? without_copies(all) : all;
    std::vector<const Entity*> local;
    std::vector<const Entity*> other;
    for (const Entity* d : defs) {
      if (d->file == file) {
        local.push_back(d);
      } else if (!meta_flag(*d, "static") || is_header(d->file)) {
        other.push_back(d);
      }
    }
    // In each group the definitions of the call's arity; a call that fits
    // none (default arguments, an ellipsis) goes to a lone candidate.
    for (const std::vector<const Entity*>* group : {&local, &other}) {
      std::vector<const Entity*> fits;
      for (const Entity* d : *group) {
        if (given.count < 0 || meta_int(*d, "paramCount", given.count) == given.count) fits.push_back(d);
      }
      if (fits.size() > 1) fits = best_by_types(fits, given.types);
      if (fits.size() == 1) return fits[0];
      if (fits.size() > 1) return nullptr;
    }
    if (local.size() + other.size() == 1) return local.empty() ? other[0] : local[0];
    return nullptr;
  }

  // Of overloads of one arity, those whose parameter types agree best with
  // the known argument types: a parameter whose class is the argument's
  // counts for it, one naming another class rules the overload out.
  static std::vector<const Entity*> best_by_types(const std::vector<const Entity*>& fits,
                                                  const std::vector<std::string>& types) {
    std::vector<const Entity*> best;
    int best_score = -1;
    for (const Entity* d : fits) {
      const auto params = d->meta->find("paramTypes");
      if (params == d->meta->end() || !params->is_array()) continue;
      int score = 0;
      for (size_t i = 0; i < types.size() && i < params->size() && score >= 0; ++i) {
        if (types[i].empty() || !(*params)[i].is_string()) continue;
        const int agree = type_agreement(types[i], (*params)[i].get<std::string>());
        score = agree < 0 ? -1 : score + agree;
      }
      if (score < 0) continue;
      if (score > best_score) {
        best = {d};
        best_score = score;
      } else if (score == best_score) {
        best.push_back(d);
      }
    }
    return best;
  }

  // 1 when an argument of type `arg` fits a parameter of type `param` by
  // name, -1 when they name two different classes (or a class and a
  // built-in type), 0 when nothing can be told (built-in types convert).
  static int type_agreement(const std::string& arg, const std::string& param) {
    const std::string a = last_component(base_type_name(arg));
    const std::string p = last_component(base_type_name(param));
    if (a.empty() || p.empty()) return 0;
    if (a == p) return 1;
    if (is_builtin(a) && is_builtin(p)) return 0;
    // Strings convert to string views and back, from character pointers.
    if (is_text(a) && is_text(p)) return 0;
    return -1;
  }

  static std::string last_component(const std::string& name) {
    const size_t cut = name.rfind("::");
    return cut == std::string::npos ? name : name.substr(cut + 2);
  }

  static bool is_builtin(const std::string& t) {
    for (const char* b : {"bool", "char", "short", "int", "long", "unsignedint", "unsigned", "unsignedlong",
                          "longlong", "unsignedlonglong", "unsignedchar", "signedchar", "float", "double", "size_t",
                          "uint8_t", "uint16_t", "uint32_t", "uint64_t", "int8_t", "int16_t", "int32_t", "int64_t",
                          "ssize_t", "ptrdiff_t", "uintptr_t", "intptr_t", "char8_t", "char16_t", "char32_t"}) {
      if (t == b) return true;
    }
    return false;
  }

  static bool is_text(const std::string& t) { return t == "char" || t == "string" || t == "string_view"; }

  std::string field_type(const std::string& owner, const std::string& field) const {
    std::unordered_set<std::string> seen;
    for (std::string cls = owner; !cls.empty() && seen.insert(cls).second;) {
      const auto found = fields_.find(cls + "::" + field);
      if (found != fields_.end()) return found->second;
      cls = parent_scope(cls);  // a nested class sees its enclosing class's names only by qualification; stop there
      break;
    }
    return {};
  }

  const Entity* method_in(const std::string& cls, const std::string& name, const std::string& file,
                          const Arguments& given, std::unordered_set<std::string>& seen) const {
    if (!seen.insert(cls).second) return nullptr;
    const auto found = by_qualified_.find(join(cls, name));
    if (found != by_qualified_.end()) return choose(found->second, file, given);
    const auto cls_nodes = classes_.find(cls);
    if (cls_nodes == classes_.end()) return nullptr;
    for (const Entity* c : cls_nodes->second) {
      const auto bases = c->meta->find("bases");
      if (bases == c->meta->end() || !bases->is_array()) continue;
      for (const json& base : *bases) {
        if (!base.is_string()) continue;
        const std::string base_cls = class_named(base.get<std::string>(), *c);
        if (base_cls.empty()) continue;
        if (const Entity* m = method_in(base_cls, name, file, given, seen)) return m;
      }
    }
    return nullptr;
  }

  // A module, looked up by its file (the first of a file is kept) and by
  // each tail of its file's path at a component boundary, the whole
  // included: an include is matched to modules by those tails, and each
  // of a run's thousands of includes was compared with every module.
  void add_module(const Entity& m) {
    if (m.file.empty()) return;
    module_at_.emplace(m.file, &m);
    for (size_t at = 0; at < m.file.size(); ++at) {
      if (at == 0 || m.file[at - 1] == '/') modules_by_tail_[m.file.substr(at)].push_back(&m);
    }
  }

  // Lookups by a std::string_view of a std::string key.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  std::vector<Entity> entities_;
  std::unordered_map<std::string, const Entity*> by_id_;
  std::unordered_map<std::string, const Entity*, TextHash, std::equal_to<>> module_at_;  // file -> module
  // A tail of a module's file (see add_module) -> the modules with it, in order.
  std::unordered_map<std::string, std::vector<const Entity*>> modules_by_tail_;
  std::unordered_map<std::string, std::vector<const Entity*>> by_qualified_;     // defined functions and methods
  std::unordered_map<std::string, std::vector<const Entity*>> methods_by_name_;  // defined methods
  std::unordered_map<std::string, std::vector<const Entity*>> classes_;          // qualified name -> classes
  std::unordered_map<std::string, std::vector<const Entity*>> classes_by_name_;
  std::unordered_map<std::string, std::string> fields_;   // "Class::field" -> type
  std::unordered_map<std::string, std::string> aliases_;  // qualified alias -> underlying type
  std::unordered_map<std::string, std::unordered_set<std::string>> includes_;  // file -> files it includes
};

bool is_cpp_file(const std::string& file) {
  const size_t dot = file.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string ext = file.substr(dot + 1);
  for (const char* e : {"c", "h", "cc", "cpp", "cxx", "hpp", "hh", "hxx", "C", "H", "c++", "h++", "ipp", "inl"}) {
    if (ext == e) return true;
  }
  return false;
}

// The edges that start at one entity (or, for a method defined out of
// line, end there), added to `out`.
void edges_from(const Index& index, const Entity& e, std::vector<ResolvedEdge>& out) {
  if (e.type == "IMPORT") {
    if (const Entity* m = index.module_for(e)) out.push_back({e.id, m->id, "IMPORTS_FROM", "cpp-include"});
  } else if (e.type == "CALL") {
    const Entity* target = index.call_target(e);
    if (target != nullptr) out.push_back({e.id, target->id, "CALLS", meta_flag(e, "method") ? "cpp-method" : "cpp-function"});
  } else if (e.type == "CLASS") {
    const auto bases = e.meta->find("bases");
    if (bases == e.meta->end() || !bases->is_array()) return;
    for (const json& base : *bases) {
      if (!base.is_string()) continue;
      const std::string cls = index.class_named(base.get<std::string>(), e);
      const Entity* target = cls.empty() ? nullptr : index.class_entity(cls, e.file);
      // Bases in the same file were linked by the analyzer.
      if (target != nullptr && target->file != e.file) out.push_back({e.id, target->id, "EXTENDS", "cpp-base"});
    }
  } else if (e.type == "METHOD" && meta_flag(e, "isDefinition")) {
    const std::string cls = meta_text(e, "className");
    const Entity* owner = cls.empty() ? nullptr : index.class_entity(cls, e.file);
    if (owner != nullptr && owner->file != e.file) out.push_back({owner->id, e.id, "HAS_METHOD", "cpp-out-of-line"});
  }
}

}  // namespace

std::vector<ResolvedEdge> resolve(const std::vector<json>& nodes) {
  // The C/C++ nodes, not copied: a run's nodes with their metadata are
  // tens of megabytes of small allocations.
  std::vector<const json*> cpp_nodes;
  cpp_nodes.reserve(nodes.size());
  for (const json& n : nodes) {
    if (!n.is_object()) continue;
    const auto file = n.find("file");
    if (file != n.end() && file->is_string() && is_cpp_file(file->get_ref<const std::string&>())) cpp_nodes.push_back(&n);
  }
  const Index index(cpp_nodes);
  // The entities in shares on several threads, each share's edges in
  // their order.
  const std::vector<Entity>& all = index.entities();
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  const size_t per = std::max<size_t>(2048, (all.size() + threads - 1) / threads);
  std::vector<std::future<std::vector<ResolvedEdge>>> shares;
  for (size_t from = 0; from < all.size(); from += per) {
    const size_t to = std::min(all.size(), from + per);
    shares.push_back(std::async(from == 0 ? std::launch::deferred : std::launch::async, [&index, &all, from, to] {
      t_memo = Memo{};
      std::vector<ResolvedEdge> edges;
      for (size_t i = from; i < to; ++i) edges_from(index, all[i], edges);
      t_memo = Memo{};
      return edges;
    }));
  }
  std::vector<ResolvedEdge> out;
  for (std::future<std::vector<ResolvedEdge>>& share : shares) {
    std::vector<ResolvedEdge> edges = share.get();
    out.insert(out.end(), std::make_move_iterator(edges.begin()), std::make_move_iterator(edges.end()));
  }
  return out;
}

std::string error_reply(std::string_view message) { return lang::error_reply_text(message); }

namespace {

// The nodes of a request are most of its bytes: each is read into JSON on
// one of several threads, from the bytes the array's entries span.
// One node with the keys the resolver reads; the others (its semantic id,
// columns, end line and export flag, a fifth of its bytes) are passed over.
bool read_node(lang::MsgpackCursor& in, json& out) {
  const std::optional<uint32_t> keys = in.map_header();
  if (!keys) return in.to_json(out, 2);
  out = json::object();
  for (uint32_t k = 0; k < *keys; ++k) {
    const std::optional<std::string_view> key = in.text();
    if (!key) return in.failed() ? false : in.fail("a map key that is not a text");
    const bool read = *key == "id" || *key == "type" || *key == "name" || *key == "file" || *key == "line" ||
                      *key == "metadata";
    if (!(read ? in.to_json(out[std::string(*key)], 3) : in.skip(3))) return false;
  }
  return true;
}

bool decode_nodes(const std::vector<const char*>& starts, std::vector<json>& out) {
  out.assign(starts.size() > 0 ? starts.size() - 1 : 0, json());
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  const size_t per = std::max<size_t>(1024, (out.size() + threads - 1) / threads);
  std::vector<std::future<bool>> parts;
  for (size_t from = 0; from < out.size(); from += per) {
    const size_t to = std::min(out.size(), from + per);
    parts.push_back(std::async(from == 0 ? std::launch::deferred : std::launch::async, [&, from, to] {
      lang::MsgpackCursor in(std::string_view(starts[from], static_cast<size_t>(starts[to] - starts[from])));
      for (size_t i = from; i < to; ++i) {
        if (!read_node(in, out[i])) return false;
      }
      return in.at_end();
    }));
  }
  bool ok = true;
  for (std::future<bool>& part : parts) ok = part.get() && ok;
  return ok;
}

// A request's nodes are tens of megabytes of small allocations: they are
// freed on a thread of their own after the reply is made, while the
// orchestrator commits it. The next request (or the end of the program)
// waits for that.
class LaterFree {
 public:
  ~LaterFree() { wait(); }
  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  void free(std::vector<json> nodes) {
    wait();
    thread_ = std::thread([dropped = std::move(nodes)]() mutable { std::vector<json>().swap(dropped); });
  }

 private:
  std::thread thread_;
};

LaterFree& later_free() {
  static LaterFree freer;
  return freer;
}

}  // namespace

std::string handle_request(std::string_view request) {
  later_free().wait();
  // The request's own keys are read here; the entries of its "nodes" array
  // are only passed over, to be read on several threads.
  json doc = json::object();
  std::vector<const char*> starts;
  bool has_nodes = false;
  lang::MsgpackCursor in(request);
  const std::optional<uint32_t> keys = in.map_header();
  bool readable = keys.has_value();
  for (uint32_t k = 0; readable && k < *keys; ++k) {
    const std::optional<std::string_view> key = in.text();
    if (!key) {
      readable = false;
      break;
    }
    const std::optional<uint8_t> first = in.peek();
    const bool array = first && ((*first & 0xf0) == 0x90 || *first == 0xdc || *first == 0xdd);
    if (*key == "nodes" && array) {
      const std::optional<uint32_t> count = in.array_header();
      if (!count) {
        readable = false;
        break;
      }
      starts.clear();
      starts.reserve(size_t{*count} + 1);
      for (uint32_t i = 0; readable && i < *count; ++i) {
        starts.push_back(in.position());
        readable = in.skip(2);
      }
      starts.push_back(in.position());
      has_nodes = true;
      doc.erase("nodes");
    } else {
      if (*key == "nodes") {
        has_nodes = false;
        starts.clear();
      }
      readable = in.to_json(doc[std::string(*key)], 1);
    }
  }
  std::vector<json> nodes;
  if (readable && has_nodes) readable = decode_nodes(starts, nodes);
  if (!readable || !in.at_end()) return error_reply("request is not a MessagePack map");
  const auto cmd = doc.find("cmd");
  if (cmd == doc.end() || !cmd->is_string()) return error_reply("request has no \"cmd\" text");
  if (cmd->get<std::string>() != "cpp-all") return error_reply("unknown command: " + cmd->get<std::string>());
  json commands = json::array();
  for (const ResolvedEdge& e : resolve(nodes)) {
    commands.push_back(lang::emit_edge(e.src, e.dst, e.type, {{"resolvedVia", e.via}}));
  }
  later_free().free(std::move(nodes));
  return lang::to_msgpack_text({{"status", "ok"}, {"commands", std::move(commands)}});
}

}  // namespace tessary::cpp_analysis
