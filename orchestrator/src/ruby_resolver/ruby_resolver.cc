/*
 * Turns the graph's nodes for Ruby code into IMPORTS_FROM, EXTENDS and CALLS edges.
 * resolve_ruby_imports queries the nodes by kind, groups them by project and hands each group to
 * resolve_imports and resolve_cross_file, which index the group by file and qualified name before
 * looking anything up. The indexes hold raw pointers into the node vectors, so those vectors must
 * outlive them and must not be resized meanwhile. Names, namespaces and owners come from each
 * node's JSON metadata, where a missing or malformed value leads to a skipped edge or a default,
 * not to an error.
 */
#include "ruby_resolver/ruby_resolver.h"

#include "ruby_analyzer/constant_candidates.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace tessary::ruby_resolver {

namespace {

// Position of the extension's "." in the last component, if it has one
// (a leading "." is part of the name).
std::optional<size_t> extension_dot(std::string_view path) {
  const size_t slash = path.rfind('/');
  const size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  const size_t dot = path.rfind('.');
  // Only a dot inside the last component counts: "lib/a.rb" gives 5, while "v1.2/run" and
  // "lib/.rb" give nothing.
  if (dot == std::string_view::npos || dot <= name_start) return std::nullopt;
  return dot;
}

struct ImportMeta {
  std::string kind;
  std::string source;
};

// Kind and source of an import's metadata; none when it has no usable source.
std::optional<ImportMeta> import_meta(const quor::WireNode& node) {
  if (!node.metadata) return std::nullopt;
  // Exceptions are switched off for the parse, so malformed text yields a discarded value, which
  // the object check below turns away.
  const nlohmann::json meta = nlohmann::json::parse(*node.metadata, nullptr, false);
  if (!meta.is_object()) return std::nullopt;
  const auto source = meta.find("source");
  if (source == meta.end() || !source->is_string() || source->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  const auto kind = meta.find("kind");
  // A kind that is missing or not a string counts as a plain `require`.
  return ImportMeta{kind != meta.end() && kind->is_string() ? kind->get<std::string>() : "require",
                    source->get<std::string>()};
}

// The result is an object even for absent or malformed metadata, so callers can search it without
// checking first.
nlohmann::json metadata_of(const quor::WireNode& node) {
  if (!node.metadata) return nlohmann::json::object();
  nlohmann::json meta = nlohmann::json::parse(*node.metadata, nullptr, false);
  return meta.is_object() ? meta : nlohmann::json::object();
}

// A missing field, a field of another type and an empty string all come back as "", and callers
// treat the three alike.
std::string text_field(const nlohmann::json& meta, const char* key) {
  const auto it = meta.find(key);
  return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Whether the node is the MODULE of its file rather than a `module X`
// declared in it: its semantic id names the file alone. Without a semantic
// id (older graphs, tests) any MODULE node may stand for its file.
enum class ModuleRole { kFile, kDeclared, kUnknown };
ModuleRole module_role(const quor::WireNode& node) {
  if (!node.semantic_id) return ModuleRole::kUnknown;
  const std::string& id = *node.semantic_id;
  return id.ends_with("#MODULE") || id.starts_with("MODULE#") ? ModuleRole::kFile : ModuleRole::kDeclared;
}

using ruby::constant_candidates;

// Declarations by qualified name; several nodes share one when the module
// or class is reopened in several files.
struct QualifiedIndex {
  std::unordered_map<std::string, std::vector<const quor::WireNode*>> by_name;

  void add(const std::string& qualified, const quor::WireNode* node) { by_name[qualified].push_back(node); }

  // The declaration `name` reaches from `name_space` in `file`: the one of
  // that file when the name has one there, else the first by file and id.
  const quor::WireNode* lookup(std::string_view name_space, std::string_view name, const std::string& file,
                               const std::string& self_id = "") const {
    // Candidates are tried in order and the first with a usable declaration decides. The
    // preference for `file` works within one candidate only: an earlier candidate declared
    // elsewhere beats a later one declared in `file`.
    for (const std::string& candidate : constant_candidates(name_space, name)) {
      const auto hit = by_name.find(candidate);
      if (hit == by_name.end()) continue;
      const quor::WireNode* best = nullptr;
      for (const quor::WireNode* node : hit->second) {
        // Skips the asking class itself, so a class whose superclass has the same short name goes
        // on to the next candidate instead of extending itself.
        if (node->id == self_id) continue;
        // `file` can be dereferenced because the indexes are filled from select_ruby_files, which
        // drops nodes without one.
        if (*node->file == file) return node;
        if (best == nullptr || std::tie(*node->file, node->id) < std::tie(*best->file, best->id)) best = node;
      }
      if (best != nullptr) return best;
    }
    return nullptr;
  }
};

// The indexes over the Ruby MODULE nodes.
struct ModuleIndexes {
  std::unordered_map<std::string, const quor::WireNode*> by_file;
  // Path endings without the extension, each with the files that have it, best match first.
  std::unordered_map<std::string, std::vector<std::string>> by_suffix;
  QualifiedIndex declared;

  // Works in two passes: the modules fill `by_file` and `declared`, then the keys of `by_file`, by
  // now one per file, fill `by_suffix`. Doing both at once would list a file again for each of its
  // modules.
  explicit ModuleIndexes(const std::vector<const quor::WireNode*>& modules) {
    for (const quor::WireNode* m : modules) {
      const std::string& file = *m->file;
      const ModuleRole role = module_role(*m);
      // A module of unknown role is entered both here and, if its name allows, in `declared`
      // below.
      if (role != ModuleRole::kDeclared) {
        // The file's own module wins over a stand-in; among stand-ins the
        // smallest id, whatever order the graph lists them in.
        auto [slot, inserted] = by_file.try_emplace(file, m);
        if (!inserted && module_role(*slot->second) == ModuleRole::kUnknown &&
            (role == ModuleRole::kFile || m->id < slot->second->id)) {
          slot->second = m;
        }
      }
      // A name with "." or "/" in it is a path rather than a constant and would be no use in a
      // lookup by qualified name.
      if (role != ModuleRole::kFile && m->name && m->name->find_first_of("./") == std::string::npos) {
        std::string qualified = text_field(metadata_of(*m), "qualifiedName");
        // Without a qualified name in the metadata the plain name serves as the key.
        declared.add(qualified.empty() ? *m->name : qualified, m);
      }
    }
    for (auto& [file, module] : by_file) {
      const auto dot = extension_dot(file);
      const std::string stem = dot ? file.substr(0, *dot) : file;
      by_suffix[stem].push_back(file);
      // Each directory boundary yields one more key: "app/lib/foo.rb" is filed under
      // "app/lib/foo", "lib/foo" and "foo".
      for (size_t slash = stem.find('/'); slash != std::string::npos; slash = stem.find('/', slash + 1)) {
        by_suffix[stem.substr(slash + 1)].push_back(file);
      }
    }
    // The listing order of the graph decides nothing: shorter paths first.
    for (auto& [suffix, files] : by_suffix) {
      std::sort(files.begin(), files.end(), [](const std::string& a, const std::string& b) {
        // Paths of equal length are ordered alphabetically, which leaves no ties. For "foo",
        // "foo.rb" comes before "lib/foo.rb".
        return std::make_pair(a.size(), a) < std::make_pair(b.size(), b);
      });
    }
  }
};

quor::WireEdge import_edge(const quor::WireNode& import, const std::string& module_id, const nlohmann::json& meta) {
  return quor::WireEdge{import.id, module_id, "IMPORTS_FROM", meta.dump()};
}

std::string parent_dir(std::string_view file) {
  const size_t slash = file.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(file.substr(0, slash));
}

}  // namespace

bool is_ruby_node(const quor::WireNode& node) {
  // Code that works on the selected nodes dereferences `file` unchecked and relies on this test.
  if (!node.file) return false;
  const std::string& f = *node.file;
  return f.ends_with(".rb") || f.ends_with(".rake") || f.ends_with(".gemspec");
}

std::vector<const quor::WireNode*> select_ruby_files(const std::vector<quor::WireNode>& nodes) {
  std::vector<const quor::WireNode*> out;
  for (const quor::WireNode& node : nodes) {
    // The pointers refer to elements of `nodes`, so the caller has to keep that vector alive and
    // unchanged while using them.
    if (is_ruby_node(node)) out.push_back(&node);
  }
  return out;
}

std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> kept;
  while (true) {
    const size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    // "a/./b/../c.rb" becomes "a/c.rb". A ".." with nothing left to drop is ignored, so "../x.rb"
    // becomes "x.rb".
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (segment != ".") {
      kept.push_back(segment);
    }
    // The last segment has no slash after it; it has been handled above by the time the loop ends
    // here.
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out;
}

std::vector<quor::WireEdge> resolve_imports(const std::vector<quor::WireNode>& module_nodes,
                                            const std::vector<quor::WireNode>& import_nodes) {
  const ModuleIndexes index(select_ruby_files(module_nodes));
  std::vector<quor::WireEdge> edges;
  for (const quor::WireNode* import : select_ruby_files(import_nodes)) {
    const auto meta = import_meta(*import);
    if (!meta) continue;
    if (meta->kind == "require_relative") {
      const std::string base = parent_dir(*import->file);
      // From "lib/a.rb", the source "../util/x" becomes "lib/../util/x", then gains ".rb" and
      // normalizes to "util/x.rb". An absolute source, or a file with no directory, uses the
      // source as it stands.
      std::string candidate = base.empty() || meta->source.starts_with('/') ? meta->source : base + "/" + meta->source;
      if (!extension_dot(candidate)) candidate += ".rb";
      // An exact path is needed here, unlike for `require`: if no module is known for that file,
      // the import gets no edge.
      const auto hit = index.by_file.find(normalize_path(candidate));
      if (hit != index.by_file.end()) {
        edges.push_back(import_edge(*import, hit->second->id, {{"resolvedVia", "require_relative"}}));
      }
    } else if (meta->kind == "require") {
      // The load path is not known, so any file whose path ends in the required name qualifies:
      // "foo" can reach "lib/foo.rb".
      auto files = index.by_suffix.find(meta->source);
      // `require "a/b.rb"` loads the same file as `require "a/b"`.
      if (files == index.by_suffix.end() && meta->source.ends_with(".rb")) {
        files = index.by_suffix.find(meta->source.substr(0, meta->source.size() - 3));
      }
      if (files == index.by_suffix.end() || index.by_file.empty()) continue;
      // The list is sorted, so its front is the shortest matching path.
      const auto hit = index.by_file.find(files->second.front());
      if (hit != index.by_file.end()) {
        edges.push_back(import_edge(*import, hit->second->id, {{"resolvedVia", "require"}}));
      }
    } else if (meta->kind == "include" || meta->kind == "extend" || meta->kind == "prepend") {
      // The namespace is where the mixin is written, which decides what a relative constant such
      // as `B` refers to.
      const std::string name_space = text_field(metadata_of(*import), "namespace");
      if (const quor::WireNode* target = index.declared.lookup(name_space, meta->source, *import->file)) {
        edges.push_back(
            import_edge(*import, target->id, {{"mixinKind", meta->kind}, {"resolvedVia", meta->kind}}));
      }
    }
  }
  return edges;
}

std::vector<quor::WireEdge> resolve_cross_file(const std::vector<quor::WireNode>& class_nodes,
                                               const std::vector<quor::WireNode>& function_nodes,
                                               const std::vector<quor::WireNode>& call_nodes,
                                               const std::vector<quor::WireNode>& module_nodes,
                                               const std::vector<quor::WireNode>& import_nodes) {
  // The stages build on each other: class index and EXTENDS edges first, then the maps of mixins,
  // superclasses, declaring files and methods, and the calls last, since their search through the
  // ancestors reads all of these maps.
  const ModuleIndexes module_index(select_ruby_files(module_nodes));
  const QualifiedIndex& declared = module_index.declared;
  std::vector<quor::WireEdge> edges;
  std::set<std::string> module_names;
  for (const quor::WireNode* m : select_ruby_files(module_nodes)) {
    if (module_role(*m) != ModuleRole::kFile && m->name) {
      const size_t cut = m->name->rfind("::");
      // Kept by last component, "B" for "A::B", because the owners they are compared with below
      // are short names too.
      module_names.insert(cut == std::string::npos ? *m->name : m->name->substr(cut + 2));
    }
  }
  QualifiedIndex classes;
  const std::vector<const quor::WireNode*> ruby_classes = select_ruby_files(class_nodes);
  for (const quor::WireNode* c : ruby_classes) {
    const std::string qualified = text_field(metadata_of(*c), "qualifiedName");
    // A class without a qualified name cannot be found as a superclass, but it can still get an
    // EXTENDS edge of its own.
    if (!qualified.empty()) classes.add(qualified, c);
  }
  // A separate loop, so that a class also reaches a superclass listed after it.
  for (const quor::WireNode* c : ruby_classes) {
    const nlohmann::json meta = metadata_of(*c);
    const std::string superclass = text_field(meta, "superclass");
    // Superclass expressions such as `Struct.new(:a)` are not constant paths and cannot be looked
    // up by name.
    if (superclass.empty() || superclass.find_first_of("(). ") != std::string::npos) continue;
    if (const quor::WireNode* target = classes.lookup(text_field(meta, "namespace"), superclass, *c->file, c->id)) {
      edges.push_back(quor::WireEdge{c->id, target->id, "EXTENDS",
                                     nlohmann::json{{"superclass", superclass}, {"resolvedVia", "ruby-resolver"}}.dump()});
    }
  }
  // Mixins by the qualified name of the type that includes them.
  std::map<std::string, std::vector<std::string>> mixins;
  for (const quor::WireNode* i : select_ruby_files(import_nodes)) {
    const nlohmann::json meta = metadata_of(*i);
    const std::string kind = text_field(meta, "kind");
    // `extend` is left out because it adds methods to the singleton class, not to the instance
    // methods searched below.
    if (kind != "include" && kind != "prepend") continue;
    const std::string name_space = text_field(meta, "namespace");
    const std::string source = text_field(meta, "source");
    if (name_space.empty() || source.empty()) continue;
    if (const quor::WireNode* target = declared.lookup(name_space, source, *i->file)) {
      const std::string qualified = text_field(metadata_of(*target), "qualifiedName");
      // The search for ancestors goes from qualified name to qualified name, so a module that has
      // none cannot take part.
      if (!qualified.empty()) mixins[name_space].push_back(qualified);
    }
  }
  // Superclasses by qualified name.
  std::map<std::string, std::string> superclass_of;
  for (const quor::WireNode* c : ruby_classes) {
    const nlohmann::json meta = metadata_of(*c);
    const std::string superclass = text_field(meta, "superclass");
    const std::string qualified = text_field(meta, "qualifiedName");
    if (superclass.empty() || qualified.empty()) continue;
    if (const quor::WireNode* target = classes.lookup(text_field(meta, "namespace"), superclass, *c->file, c->id)) {
      // The target comes from `classes`, so its qualified name is not empty. emplace keeps the
      // entry already there when a reopened class names its superclass again.
      superclass_of.emplace(qualified, text_field(metadata_of(*target), "qualifiedName"));
    }
  }
  // The files that declare a type, by qualified name.
  std::map<std::string, std::set<std::string>> declared_in;
  // Nodes without a qualified name gather under "", a key the search does not ask for, as the
  // names it queues are non-empty.
  for (const quor::WireNode* c : ruby_classes) declared_in[text_field(metadata_of(*c), "qualifiedName")].insert(*c->file);
  for (const quor::WireNode* m : select_ruby_files(module_nodes)) {
    if (module_role(*m) != ModuleRole::kFile) declared_in[text_field(metadata_of(*m), "qualifiedName")].insert(*m->file);
  }
  // (owner, name) -> the files that define it and the first FUNCTION of each.
  std::map<std::pair<std::string, std::string>, std::map<std::string, std::string>> methods;
  for (const quor::WireNode* f : select_ruby_files(function_nodes)) {
    if (!f->name) continue;
    const nlohmann::json meta = metadata_of(*f);
    const auto owner = meta.find("owner");
    // A missing owner means a method outside any type, filed under ""; an owner that is not a
    // string makes the node unusable.
    if (owner != meta.end() && !owner->is_string()) continue;
    std::map<std::string, std::string>& files = methods[{owner == meta.end() ? "" : owner->get<std::string>(), *f->name}];
    auto [slot, inserted] = files.try_emplace(*f->file, f->id);
    // When one file defines the method several times, the smallest id stands for it, whatever
    // order the nodes come in.
    if (!inserted && f->id < slot->second) slot->second = f->id;
  }
  for (const quor::WireNode* call : select_ruby_files(call_nodes)) {
    const nlohmann::json meta = metadata_of(*call);
    const auto owner = meta.find("calleeOwner");
    const std::string name = text_field(meta, "calleeName");
    if (owner == meta.end() || !owner->is_string() || name.empty()) continue;
    auto hit = methods.find({owner->get<std::string>(), name});
    // `M.f` reaches a module's own method too (`module_function`).
    if (hit == methods.end() && owner->get<std::string>().starts_with("<<")) {
      // For the owner "<<Util" and the name "run", the key ("Util", "run") is tried, provided a
      // module called Util is declared.
      const std::string module = owner->get<std::string>().substr(2);
      if (module_names.contains(module)) hit = methods.find({module, name});
    }
    // The file's own method was linked by the analyzer; one elsewhere is
    // the callee only when no other file defines one too.
    if (hit != methods.end() && hit->second.contains(*call->file)) continue;
    if (hit != methods.end() && hit->second.size() == 1) {
      edges.push_back(quor::WireEdge{call->id, hit->second.begin()->second, "CALLS",
                                     nlohmann::json{{"resolvedVia", "ruby-resolver"}}.dump()});
      continue;
    }
    // Several other files define the method, so the callee is ambiguous. The call gets no edge,
    // and its ancestors are not searched either.
    if (hit != methods.end()) continue;
    // Not the enclosing type's own: its mixins, then its superclasses (and
    // theirs), nearest first; a method of an ancestor is looked for in the
    // files that declare that ancestor.
    const std::string name_space = text_field(meta, "namespace");
    // Only a call inside a named type has ancestors to search, and singleton owners are not
    // followed through them.
    if (name_space.empty() || owner->get<std::string>().starts_with("<<")) continue;
    std::optional<std::string> found;
    std::set<std::string> seen;
    std::vector<std::string> queue = {name_space};
    // A breadth-first walk: entry 0 is the enclosing type, which only contributes its ancestors.
    // `seen` stops cycles such as two modules including each other, and the limit of 64 counts
    // queue positions, repeated names included.
    for (size_t q = 0; q < queue.size() && !found && q < 64; ++q) {
      // A copy, because the push_back calls below may reallocate the queue and would leave a
      // reference dangling.
      const std::string type = queue[q];
      if (!seen.insert(type).second) continue;
      if (q > 0) {
        const size_t cut = type.rfind("::");
        const std::string last = cut == std::string::npos ? type : type.substr(cut + 2);
        const auto defined = methods.find({last, name});
        if (defined != methods.end()) {
          std::vector<std::string> ids;
          for (const auto& [file, id] : defined->second) {
            // Methods are keyed by short owner name, so A::Base and B::Base share an entry. If
            // "a/base.rb" and "b/base.rb" both define `save`, only the file that declares A::Base
            // counts when A::Base is searched.
            if (declared_in[type].contains(file)) ids.push_back(id);
          }
          if (ids.size() == 1) found = ids[0];
          // The nearest ancestor that defines the method hides those further away, so the search
          // stops here even when several files define it and no single callee can be named.
          if (!ids.empty()) break;
        }
      }
      // Mixins are queued ahead of the superclass: a class C that includes M and extends P is
      // searched as C, M, P.
      for (const std::string& mixin : mixins[type]) queue.push_back(mixin);
      if (const auto up = superclass_of.find(type); up != superclass_of.end()) queue.push_back(up->second);
    }
    if (found) {
      edges.push_back(quor::WireEdge{call->id, *found, "CALLS", nlohmann::json{{"resolvedVia", "ruby-resolver"}}.dump()});
    }
  }
  return edges;
}

namespace {

// The project of a node: its semantic id's authority and path before the
// file ("tessary://<project>/<file>#..."); "" for other ids.
std::string project_of(const quor::WireNode& node) {
  constexpr std::string_view kScheme = "tessary://";
  if (!node.semantic_id || !node.file || !node.semantic_id->starts_with(kScheme)) return {};
  const std::string marker = "/" + *node.file + "#";
  const size_t at = node.semantic_id->find(marker, kScheme.size());
  return at == std::string::npos ? std::string() : node.semantic_id->substr(kScheme.size(), at - kScheme.size());
}

// The nodes by project, in their order.
std::map<std::string, std::vector<quor::WireNode>> by_project(std::vector<quor::WireNode> nodes) {
  std::map<std::string, std::vector<quor::WireNode>> out;
  for (quor::WireNode& n : nodes) {
    std::string project = project_of(n);
    // The list was taken by value, so its nodes are moved into the groups rather than copied.
    out[std::move(project)].push_back(std::move(n));
  }
  return out;
}

}  // namespace

common::Result<std::vector<quor::WireEdge>, quor::ClientError> resolve_ruby_imports(quor::QuorClient& client,
                                                                                   const config::LogSink& log,
                                                                                   std::string_view project) {
  auto modules = client.query_nodes("MODULE");
  if (!modules.ok()) return common::fail(std::move(modules).error());
  // Without Ruby modules the other four queries are saved, and no completion message is logged.
  if (select_ruby_files(modules.value()).empty()) return std::vector<quor::WireEdge>{};
  auto imports = client.query_nodes("IMPORT");
  if (!imports.ok()) return common::fail(std::move(imports).error());
  auto classes = client.query_nodes("CLASS");
  if (!classes.ok()) return common::fail(std::move(classes).error());
  auto functions = client.query_nodes("FUNCTION");
  if (!functions.ok()) return common::fail(std::move(functions).error());
  auto calls = client.query_nodes("CALL");
  if (!calls.ok()) return common::fail(std::move(calls).error());
  // The projects of one database are resolved each on its own: a project's
  // requires, superclasses, mixins and calls never reach another's files,
  // also where both hold the same names.
  auto project_modules = by_project(std::move(modules).value());
  auto project_imports = by_project(std::move(imports).value());
  auto project_classes = by_project(std::move(classes).value());
  auto project_functions = by_project(std::move(functions).value());
  auto project_calls = by_project(std::move(calls).value());
  std::vector<quor::WireEdge> edges;
  // The modules decide which projects are visited: one that has calls or classes but no MODULE
  // node produces no edges.
  for (auto& [each, module_nodes] : project_modules) {
    // Nodes whose id names no project form the group "", which is visited only when no project was
    // asked for.
    if (!project.empty() && each != project) continue;
    // A project without imports gets an empty list here, and its classes and calls are still
    // resolved.
    std::vector<quor::WireNode>& import_nodes = project_imports[each];
    for (quor::WireEdge& edge : resolve_imports(module_nodes, import_nodes)) edges.push_back(std::move(edge));
    for (quor::WireEdge& edge : resolve_cross_file(project_classes[each], project_functions[each],
                                                   project_calls[each], module_nodes, import_nodes)) {
      edges.push_back(std::move(edge));
    }
  }
  log(config::LogEvent{config::LogLevel::kInfo, "tessary_orchestrator::ruby_resolver", "Ruby resolution complete",
                       {{"resolved", std::to_string(edges.size())}}});
  return edges;
}

}  // namespace tessary::ruby_resolver
