#include "languages/js/js_resolver.h"

#include "languages/common/resolver_reply.h"
#include "languages/common/stream_request.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace tessary::js {
// The index records of the resolver's state (not part of its interface).
namespace resolver_index {

using nlohmann::json;
using lang::StreamNode;

bool is_exported(const StreamNode& node) { return node.exported || lang::meta_text(node, "__exported") == "true"; }

// "a/b/../c/./d" -> "a/c/d"; false when it climbs above the root.
bool normalize(std::string_view path, std::string& out) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  out.clear();
  if (!path.empty() && path[0] == '/') out += '/';
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return true;
}

const char* const kExtensions[] = {".ts", ".tsx", ".d.ts", ".js", ".jsx", ".mjs", ".cjs", ".mts", ".cts"};
const char* const kIndexes[] = {"/index.ts", "/index.tsx", "/index.d.ts", "/index.js", "/index.jsx", "/index.mjs"};

struct Decl {
  std::string id;
  std::string type;
};

// What one file offers to importers.
struct FileExports {
  std::string module_id;
  std::unordered_map<std::string, Decl> declared;      // exported declarations by name
  std::unordered_map<std::string, Decl> all;           // every top-level declaration by name
  std::unordered_map<std::string, std::string> alias;  // exported name -> local name (export {a as b})
  std::string default_local;                           // export default <name>
  std::string default_export_id;                       // the EXPORT "default" node
  struct ReExport {
    std::string exported, local, source;
  };
  std::vector<ReExport> reexports;  // export {a as b} from "s"
  std::vector<std::string> stars;   // export * from "s"
  std::unordered_map<std::string, std::unordered_map<std::string, Decl>> methods;  // class -> method -> decl
  std::unordered_map<std::string, std::string> supers;  // class name -> base class text
};

enum class Found { kYes, kNotYet, kNever };

struct Binding {
  std::string id, local, imported, source;
};

struct Pending {
  enum Kind { kImport, kBinding, kCall, kExtends } kind;
  std::string file;   // the file the item is in
  std::string id;     // its node id
  std::string name;   // specifier, binding local name, call name, base class name
  std::string extra;  // binding: imported name, source
  std::string source;
};

// Package names (bare specifiers) are not files of the project.
bool is_relative(const std::string& spec) { return !spec.empty() && (spec[0] == '.' || spec[0] == '/'); }

bool is_declaration_type(std::string_view t) {
  return t == "FUNCTION" || t == "CLASS" || t == "VARIABLE" || t == "CONSTANT" || t == "INTERFACE" ||
         t == "TYPE_ALIAS" || t == "ENUM" || t == "NAMESPACE";
}

}  // namespace resolver_index

using namespace resolver_index;

struct Resolver::State {
  std::unordered_map<std::string, FileExports> files;
  std::unordered_map<std::string, std::unordered_map<std::string, Binding>> bindings;  // file -> local -> binding
  std::vector<Pending> pending;
  std::unordered_map<std::string, std::pair<std::string, std::string>> classes;  // class id -> (file, name)
  std::unordered_map<std::string, Pending> calls;  // CALLs passing callbacks, by file "#" callKey
  struct Callbacks {
    std::string file;
    // For each parameter index ("0", "1", ...) annotated with a function
    // type, the type name of each of that function's parameters.
    std::vector<std::pair<std::string, std::vector<std::string>>> types;
  };
  std::unordered_map<std::string, Callbacks> callbacks;  // function or method id -> its callback parameter types
  // The files an attempt looked for and did not find. An unsettled item can
  // only change its answer once one of them arrives, so it waits under
  // each of them instead of being tried again after every file.
  mutable std::vector<std::string> misses;
  std::unordered_map<std::string, std::vector<size_t>> waiting;  // missing file -> indexes into `pending`
  std::vector<size_t> free_slots;                                  // settled entries of `pending`

  void missed(const std::string& path) const { misses.push_back(path); }

  // What a call reaches: through its receiver's class, an import binding,
  // or (with `same_file`) a function or class of its own file.
  Found call_target(const Pending& p, bool same_file, Decl& out) const {
    if (!p.extra.empty()) {
      Decl cls;
      const Found found = class_named(p.file, p.extra, cls);
      if (found != Found::kYes) return found;
      if (p.name == "super") {
        out = cls;
        return Found::kYes;
      }
      const size_t dot = p.name.rfind('.');
      if (dot == std::string::npos) return Found::kNever;
      return method_in_chain(cls, p.name.substr(dot + 1), out);
    }
    const size_t dot = p.name.find('.');
    const std::string head = p.name.substr(0, dot);
    const Binding* b = binding(p.file, head);
    if (!b) {
      if (!same_file || dot != std::string::npos) return Found::kNever;
      const auto fx = files.find(p.file);
      if (fx == files.end()) return Found::kNever;
      const auto d = fx->second.all.find(p.name);
      if (d == fx->second.all.end()) return Found::kNever;
      out = d->second;
      return Found::kYes;
    }
    if (!is_relative(b->source)) return Found::kNever;
    const auto d = through_binding(p.file, *b);
    if (!d) return Found::kNotYet;
    if (dot == std::string::npos) {
      if (d->type == "MODULE" || d->type == "EXPORT") return Found::kNever;
      out = *d;
      return Found::kYes;
    }
    const std::string rest = p.name.substr(dot + 1);
    if (rest.find('.') != std::string::npos) return Found::kNever;
    if (d->type == "MODULE") {
      for (const auto& [path, fx] : files) {
        if (fx.module_id != d->id) continue;
        const auto member = visible(path, rest);
        if (!member) return Found::kNotYet;
        if (member->type == "MODULE") return Found::kNever;
        out = *member;
        return Found::kYes;
      }
      return Found::kNever;
    }
    if (d->type == "CLASS") return method_in_chain(*d, rest, out);
    return Found::kNever;
  }

  // A call on a parameter of a callback: "<owner's callKey>|<argument>|<parameter>".
  Found callback_receiver(const Pending& p, Decl& out) const {
    const size_t bar1 = p.source.find('|');
    const size_t bar2 = p.source.find('|', bar1 + 1);
    if (bar1 == std::string::npos || bar2 == std::string::npos) return Found::kNever;
    const auto owner = calls.find(p.file + "#" + p.source.substr(0, bar1));
    if (owner == calls.end()) return Found::kNever;
    Decl callee;
    Found found = call_target(owner->second, true, callee);
    if (found != Found::kYes) return found;
    if (callee.type == "CLASS") {
      Decl ctor;
      found = method_in_chain(callee, "constructor", ctor);
      if (found != Found::kYes) return found;
      callee = ctor;
    }
    const auto cb = callbacks.find(callee.id);
    if (cb == callbacks.end()) return Found::kNever;
    const auto& types = cb->second.types;
    const std::string_view index = std::string_view(p.source).substr(bar1 + 1, bar2 - bar1 - 1);
    const auto arg = std::find_if(types.begin(), types.end(), [&](const auto& t) { return t.first == index; });
    if (arg == types.end()) return Found::kNever;
    const size_t param = std::strtoul(p.source.c_str() + bar2 + 1, nullptr, 10);
    if (param >= arg->second.size()) return Found::kNever;
    Decl cls;
    found = class_named(cb->second.file, arg->second[param], cls);
    if (found != Found::kYes) return found;
    const size_t dot = p.name.rfind('.');
    if (dot == std::string::npos) return Found::kNever;
    return method_in_chain(cls, p.name.substr(dot + 1), out);
  }

  // The class a type name of `file` denotes: a class of the file or an
  // imported one.
  Found class_named(const std::string& file, const std::string& type, Decl& out) const {
    const auto fx = files.find(file);
    if (fx == files.end()) {
      missed(file);
      return Found::kNotYet;
    }
    if (const auto d = fx->second.all.find(type); d != fx->second.all.end()) {
      if (d->second.type != "CLASS") return Found::kNever;
      out = d->second;
      return Found::kYes;
    }
    const Binding* b = binding(file, type);
    if (!b || !is_relative(b->source)) return Found::kNever;
    const auto d = through_binding(file, *b);
    if (!d) return Found::kNotYet;
    if (d->type != "CLASS") return Found::kNever;
    out = *d;
    return Found::kYes;
  }

  // The method `method` of class `cls` or of the nearest base class that has one.
  Found method_in_chain(const Decl& cls, const std::string& method, Decl& out, int depth = 0) const {
    if (depth > 16) return Found::kNever;
    const auto at = classes.find(cls.id);
    if (at == classes.end()) return Found::kNever;
    const auto& [file, name] = at->second;
    const FileExports& fx = files.at(file);
    if (const auto ms = fx.methods.find(name); ms != fx.methods.end()) {
      if (const auto m = ms->second.find(method); m != ms->second.end()) {
        out = m->second;
        return Found::kYes;
      }
    }
    const auto base = fx.supers.find(name);
    if (base == fx.supers.end()) return Found::kNever;
    Decl base_cls;
    const Found found = class_named(file, base->second, base_cls);
    if (found != Found::kYes) return found;
    return method_in_chain(base_cls, method, out, depth + 1);
  }

  // resolve_path's answers while one file is added (the files seen do not
  // change meanwhile), each with the files it looked for and did not find,
  // keyed by the directory and the specifier.
  struct PathAnswer {
    std::optional<std::string> path;
    std::vector<std::string> misses;
  };
  mutable std::unordered_map<std::string, PathAnswer> path_answers;

  // The file a specifier in `from` names, when it has been seen.
  std::optional<std::string> resolve_path(const std::string& from, const std::string& spec) const {
    if (spec.empty() || (spec[0] != '.' && spec[0] != '/')) return std::nullopt;
    const size_t slash = from.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : from.substr(0, slash + 1);
    std::string key = dir;
    key += '\0';
    key += spec;
    if (const auto known = path_answers.find(key); known != path_answers.end()) {
      misses.insert(misses.end(), known->second.misses.begin(), known->second.misses.end());
      return known->second.path;
    }
    const size_t missed_before = misses.size();
    std::optional<std::string> found = find_path(dir, spec);
    PathAnswer& answer = path_answers[std::move(key)];
    answer.path = found;
    answer.misses.assign(misses.begin() + static_cast<std::ptrdiff_t>(missed_before), misses.end());
    return found;
  }

  std::optional<std::string> find_path(const std::string& dir, const std::string& spec) const {
    std::string base;
    if (!normalize(spec[0] == '/' ? spec : dir + spec, base)) return std::nullopt;
    auto known = [&](const std::string& p) {
      if (files.count(p) > 0) return true;
      missed(p);
      return false;
    };
    if (known(base)) return base;
    // "./x.js" written in TypeScript names x.ts.
    for (const char* js : {".js", ".jsx", ".mjs", ".cjs"}) {
      const std::string_view e(js);
      if (base.size() > e.size() && base.compare(base.size() - e.size(), e.size(), e) == 0) {
        const std::string stem = base.substr(0, base.size() - e.size());
        for (const char* ts : {".ts", ".tsx", ".d.ts", ".mts", ".cts"}) {
          if (known(stem + ts)) return stem + ts;
        }
      }
    }
    for (const char* e : kExtensions) {
      if (known(base + e)) return base + e;
    }
    for (const char* e : kIndexes) {
      if (known(base + e)) return base + e;
    }
    return std::nullopt;
  }

  // What `file` exports under `name`; nullopt while the chain reaches a file
  // not seen yet or nothing is found. `depth` bounds re-export cycles.
  std::optional<Decl> visible(const std::string& file, const std::string& name, int depth = 0) const {
    if (depth > 16) return std::nullopt;
    const auto it = files.find(file);
    if (it == files.end()) {
      missed(file);
      return std::nullopt;
    }
    const FileExports& fx = it->second;
    if (name == "default") {
      if (!fx.default_local.empty()) {
        const auto d = fx.all.find(fx.default_local);
        if (d != fx.all.end()) return d->second;
        const auto b = bindings.find(file);
        if (b != bindings.end()) {
          const auto bb = b->second.find(fx.default_local);
          if (bb != b->second.end()) return through_binding(file, bb->second, depth + 1);
        }
      }
      if (!fx.default_export_id.empty()) return Decl{fx.default_export_id, "EXPORT"};
    }
    if (const auto d = fx.declared.find(name); d != fx.declared.end()) return d->second;
    if (const auto a = fx.alias.find(name); a != fx.alias.end()) {
      if (const auto d = fx.all.find(a->second); d != fx.all.end()) return d->second;
      const auto b = bindings.find(file);
      if (b != bindings.end()) {
        const auto bb = b->second.find(a->second);
        if (bb != b->second.end()) return through_binding(file, bb->second, depth + 1);
      }
    }
    // export { x } of an imported x
    if (const auto b = bindings.find(file); b != bindings.end()) {
      const auto bb = b->second.find(name);
      if (bb != b->second.end() && fx.alias.count(name)) return through_binding(file, bb->second, depth + 1);
    }
    for (const auto& r : fx.reexports) {
      if (r.exported != name) continue;
      const auto target = resolve_path(file, r.source);
      if (!target) return std::nullopt;
      if (r.local == "*") {
        const auto m = files.find(*target);
        return Decl{m->second.module_id, "MODULE"};
      }
      return visible(*target, r.local, depth + 1);
    }
    if (name != "default") {
      for (const auto& s : fx.stars) {
        const auto target = resolve_path(file, s);
        if (!target) continue;
        if (auto d = visible(*target, name, depth + 1)) return d;
      }
    }
    return std::nullopt;
  }

  std::optional<Decl> through_binding(const std::string& file, const Binding& b, int depth = 0) const {
    const auto target = resolve_path(file, b.source);
    if (!target) return std::nullopt;
    if (b.imported == "*") return Decl{files.at(*target).module_id, "MODULE"};
    return visible(*target, b.imported, depth);
  }

  const Binding* binding(const std::string& file, const std::string& local) const {
    const auto b = bindings.find(file);
    if (b == bindings.end()) return nullptr;
    const auto bb = b->second.find(local);
    return bb == b->second.end() ? nullptr : &bb->second;
  }

  // Tries one pending item; true when it is settled (edge added or never resolvable).
  bool try_resolve(const Pending& p, std::vector<ResolvedEdge>& out) const {
    switch (p.kind) {
      case Pending::kImport: {
        if (!is_relative(p.name)) return true;
        const auto target = resolve_path(p.file, p.name);
        if (!target) return false;
        out.push_back({p.id, files.at(*target).module_id, "IMPORTS_FROM", "import"});
        return true;
      }
      case Pending::kBinding: {
        if (!is_relative(p.source)) return true;
        const Binding b{p.id, p.name, p.extra, p.source};
        const auto d = through_binding(p.file, b);
        if (!d) return false;
        out.push_back({p.id, d->id, "IMPORTS_FROM", "binding"});
        return true;
      }
      case Pending::kCall: {
        Decl target;
        const Found found = !p.source.empty() ? callback_receiver(p, target) : call_target(p, false, target);
        if (found == Found::kYes) {
          out.push_back({p.id, target.id, "CALLS", !p.source.empty() ? "callback" : !p.extra.empty() ? "receiver" : "call"});
        }
        return found != Found::kNotYet;
      }
      case Pending::kExtends: {
        const Binding* b = binding(p.file, p.name);
        if (!b || !is_relative(b->source)) return true;
        const auto d = through_binding(p.file, *b);
        if (!d) return false;
        if (d->type == "CLASS") out.push_back({p.id, d->id, "EXTENDS", "extends"});
        return true;
      }
    }
    return true;
  }
};

Resolver::Resolver() : state_(std::make_unique<State>()) {}
Resolver::~Resolver() = default;

std::vector<ResolvedEdge> Resolver::add_file(const json& nodes) { return add_file(lang::stream_nodes_of(nodes)); }

std::vector<ResolvedEdge> Resolver::add_file(const std::vector<StreamNode>& nodes) {
  State& s = *state_;
  std::vector<ResolvedEdge> out;
  const auto named = std::find_if(nodes.begin(), nodes.end(), [](const StreamNode& n) { return !n.file.empty(); });
  if (named == nodes.end()) return out;
  const std::string& file = named->file;
  FileExports& fx = s.files[file];
  auto& file_bindings = s.bindings[file];
  std::vector<Pending> fresh;
  // In source order (then by id), whatever order the database hands the
  // nodes out in: where a name is declared more than once (overloads), the
  // first declaration is the one kept, the same one on every run.
  std::vector<const StreamNode*> ordered;
  ordered.reserve(nodes.size());
  for (const StreamNode& n : nodes) ordered.push_back(&n);
  std::sort(ordered.begin(), ordered.end(), [](const StreamNode* a, const StreamNode* b) {
    return std::tie(a->line, a->column, a->id) < std::tie(b->line, b->column, b->id);
  });
  for (const StreamNode* entry : ordered) {
    const StreamNode& n = *entry;
    const std::string& type = n.type;
    const std::string& id = n.id;
    const std::string& name = n.name;
    if (id.empty()) continue;
    if (type == "FUNCTION" || type == "METHOD") {
      if (const lang::MetaValue* cb = n.find("callbackTypes"); cb && cb->kind == lang::MetaValue::kMap) {
        State::Callbacks& entry_types = s.callbacks[id] = State::Callbacks{file, {}};
        for (const auto& [index, unused] : cb->members) {
          std::vector<std::string>& types = entry_types.types.emplace_back(index, std::vector<std::string>()).second;
          if (const lang::MetaMembers* list = lang::meta_map_list(n, "callbackTypes", index)) {
            for (const auto& [k, t] : *list) types.push_back(t);
          }
        }
      }
    }
    if (type == "MODULE") {
      fx.module_id = id;
    } else if (is_declaration_type(type)) {
      const std::string& sid = n.semantic_id;
      // Only top-level declarations: their ids carry no "[in:" parent.
      if (sid.find("%5Bin:") != std::string::npos || sid.find("[in:") != std::string::npos) continue;
      // A function or class wins over a variable of the same name
      // (`exports.f = void 0; function f() {}` in compiled modules).
      auto keep = [&](std::unordered_map<std::string, Decl>& table) {
        auto [at, added] = table.emplace(name, Decl{id, type});
        if (!added && (at->second.type == "VARIABLE" || at->second.type == "CONSTANT") &&
            (type == "FUNCTION" || type == "CLASS")) {
          at->second = Decl{id, type};
        }
      };
      keep(fx.all);
      if (is_exported(n)) keep(fx.declared);
      if (type == "CLASS") {
        s.classes[id] = {file, name};
        const std::string super_class = lang::meta_text(n, "superClass");
        if (!super_class.empty()) {
          fx.supers[name] = super_class;
          fresh.push_back({Pending::kExtends, file, id, super_class, "", ""});
        }
      }
    } else if (type == "METHOD") {
      const std::string cls = lang::meta_text(n, "className");
      if (!cls.empty()) fx.methods[cls].emplace(name, Decl{id, type});
    } else if (type == "EXPORT") {
      if (name == "default") {
        fx.default_export_id = id;
        fx.default_local = lang::meta_text(n, "local");
      } else if (name.rfind("*:", 0) == 0) {
        fx.stars.push_back(name.substr(2));
      }
    } else if (type == "EXPORT_BINDING") {
      std::string exported = lang::meta_text(n, "exportedName");
      std::string source = lang::meta_text(n, "source");
      if (!source.empty()) fx.reexports.push_back({std::move(exported), name, std::move(source)});
      else fx.alias.emplace(std::move(exported), name);
    } else if (type == "IMPORT") {
      fresh.push_back({Pending::kImport, file, id, name, "", ""});
    } else if (type == "IMPORT_BINDING") {
      Binding b{id, name, lang::meta_text(n, "importedName"), lang::meta_text(n, "source")};
      fresh.push_back({Pending::kBinding, file, id, name, b.imported, b.source});
      file_bindings.emplace(name, std::move(b));
    } else if (type == "CALL") {
      Pending call{Pending::kCall, file, id, name, lang::meta_text(n, "receiverType"),
                   lang::meta_text(n, "receiverCallback")};
      if (const std::string key = lang::meta_text(n, "callKey"); !key.empty()) s.calls.emplace(file + "#" + key, call);
      fresh.push_back(std::move(call));
    }
  }
  // Calls and base classes that name no import binding are same-file
  // matters, left to the rule packs.
  std::vector<size_t> to_try;
  for (Pending& p : fresh) {
    if ((p.kind == Pending::kCall || p.kind == Pending::kExtends) && p.extra.empty() && p.source.empty() &&
        !file_bindings.count(p.name.substr(0, p.name.find('.')))) {
      continue;
    }
    size_t slot;
    if (!s.free_slots.empty()) {
      slot = s.free_slots.back();
      s.free_slots.pop_back();
      s.pending[slot] = std::move(p);
    } else {
      slot = s.pending.size();
      s.pending.push_back(std::move(p));
    }
    to_try.push_back(slot);
  }
  // Settle what the new file can settle: its own items and those waiting
  // for it. Export chains are followed through the file indexes, not
  // through earlier answers, so an item settles once the last file of its
  // chain has arrived, whatever the order of the files.
  if (auto w = s.waiting.find(file); w != s.waiting.end()) {
    to_try.insert(to_try.end(), w->second.begin(), w->second.end());
    s.waiting.erase(w);
  }
  std::sort(to_try.begin(), to_try.end());
  to_try.erase(std::unique(to_try.begin(), to_try.end()), to_try.end());
  s.path_answers.clear();
  for (size_t slot : to_try) {
    Pending& p = s.pending[slot];
    if (p.id.empty()) continue;  // settled through an earlier entry of to_try
    s.misses.clear();
    if (s.try_resolve(p, out)) {
      p = Pending{};
      s.free_slots.push_back(slot);
      continue;
    }
    std::sort(s.misses.begin(), s.misses.end());
    s.misses.erase(std::unique(s.misses.begin(), s.misses.end()), s.misses.end());
    for (const std::string& path : s.misses) s.waiting[path].push_back(slot);
  }
  return out;
}

namespace {

// The reply is written as MessagePack directly, in the shortest forms and
// with each map's keys in order, as the JSON document model encodes it.
void put_length(std::string& out, size_t n, uint8_t fix, size_t fix_limit, uint8_t eight, uint8_t sixteen,
                uint8_t thirty_two) {
  if (n < fix_limit) {
    out += static_cast<char>(fix | n);
  } else if (eight != 0 && n <= 0xff) {
    out += static_cast<char>(eight);
    out += static_cast<char>(n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(sixteen);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(thirty_two);
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift);
  }
}

void put_text(std::string& out, std::string_view s) {
  put_length(out, s.size(), 0xa0, 32, 0xd9, 0xda, 0xdb);
  out.append(s);
}

// An edge's metadata text for the rule that found it (a handful of rules:
// each text is made once).
const std::string& metadata_text(const std::string& via) {
  static std::unordered_map<std::string, std::string> texts;
  auto [at, added] = texts.try_emplace(via);
  if (added) at->second = json{{"resolvedVia", "js-resolution"}, {"rule", via}}.dump();
  return at->second;
}

// {"commands": [emit_edge ...], "status": "ok"}, each command as
// lang::emit_edge makes it: {"dst", "edge_type", "metadata", "src", "type"}.
std::string edges_reply(const std::vector<ResolvedEdge>& edges) {
  std::string out;
  out.reserve(32 + edges.size() * 200);
  out += static_cast<char>(0x82);
  put_text(out, "commands");
  put_length(out, edges.size(), 0x90, 16, 0, 0xdc, 0xdd);
  for (const ResolvedEdge& e : edges) {
    out += static_cast<char>(0x85);
    put_text(out, "dst");
    put_text(out, e.dst);
    put_text(out, "edge_type");
    put_text(out, e.type);
    put_text(out, "metadata");
    put_text(out, metadata_text(e.via));
    put_text(out, "src");
    put_text(out, e.src);
    put_text(out, "type");
    put_text(out, "emit_edge");
  }
  put_text(out, "status");
  put_text(out, "ok");
  return out;
}

}  // namespace

// The metadata members add_file reads; the others are passed over.
const lang::MetaKeys kResolverKeys = {"__exported", "callbackTypes", "superClass", "className", "local",
                                      "exportedName", "source", "importedName", "receiverType",
                                      "receiverCallback", "callKey"};

std::string handle_resolve_request(Resolver& resolver, std::string_view payload) {
  // The error replies are those of lang::answer_stream_request.
  lang::StreamRequest request;
  if (const std::string error = lang::read_stream_request(payload, request, &kResolverKeys); !error.empty()) {
    return lang::error_reply_text("invalid request: " + error);
  }
  if (!request.is_map || !request.has_cmd) return lang::error_reply_text("invalid request: not a map with \"cmd\"");
  try {
    return edges_reply(request.cmd == "resolve-file" ? resolver.add_file(request.nodes)
                                                     : std::vector<ResolvedEdge>());
  } catch (const std::exception& e) {
    return lang::error_reply_text(std::string("invalid request: ") + e.what());
  }
}

}  // namespace tessary::js
