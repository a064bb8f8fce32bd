#include "ruby_resolver/ruby_resolver.h"

#include <optional>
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
  const nlohmann::json meta = nlohmann::json::parse(*node.metadata, nullptr, false);
  if (!meta.is_object()) return std::nullopt;
  const auto source = meta.find("source");
  if (source == meta.end() || !source->is_string() || source->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  const auto kind = meta.find("kind");
  return ImportMeta{kind != meta.end() && kind->is_string() ? kind->get<std::string>() : "require",
                    source->get<std::string>()};
}

// The three indexes over the Ruby MODULE nodes.
struct ModuleIndexes {
  std::unordered_map<std::string, std::string> by_file;
  std::unordered_map<std::string, std::vector<std::string>> by_suffix;
  std::unordered_map<std::string, std::vector<std::string>> by_mixin_name;

  explicit ModuleIndexes(const std::vector<const quor::WireNode*>& modules) {
    for (const quor::WireNode* m : modules) {
      const std::string& file = *m->file;
      by_file[file] = m->id;
      const auto dot = extension_dot(file);
      const std::string stem = dot ? file.substr(0, *dot) : file;
      by_suffix[stem].push_back(file);
      for (size_t slash = stem.find('/'); slash != std::string::npos; slash = stem.find('/', slash + 1)) {
        by_suffix[stem.substr(slash + 1)].push_back(file);
      }
      if (m->name && m->name->find_first_of("./") == std::string::npos) by_mixin_name[*m->name].push_back(m->id);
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
  if (!node.file) return false;
  const std::string& f = *node.file;
  return f.ends_with(".rb") || f.ends_with(".rake") || f.ends_with(".gemspec");
}

std::vector<const quor::WireNode*> select_ruby_files(const std::vector<quor::WireNode>& nodes) {
  std::vector<const quor::WireNode*> out;
  for (const quor::WireNode& node : nodes) {
    if (is_ruby_node(node)) out.push_back(&node);
  }
  return out;
}

std::string normalize_path(std::string_view path) {
  std::vector<std::string_view> kept;
  while (true) {
    const size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (segment != ".") {
      kept.push_back(segment);
    }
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
      std::string candidate = base.empty() || meta->source.starts_with('/') ? meta->source : base + "/" + meta->source;
      if (!extension_dot(candidate)) candidate += ".rb";
      const auto hit = index.by_file.find(normalize_path(candidate));
      if (hit != index.by_file.end()) {
        edges.push_back(import_edge(*import, hit->second, {{"resolvedVia", "require_relative"}}));
      }
    } else if (meta->kind == "require") {
      const auto files = index.by_suffix.find(meta->source);
      if (files == index.by_suffix.end() || index.by_file.empty()) continue;
      const auto hit = index.by_file.find(files->second.front());
      if (hit != index.by_file.end()) edges.push_back(import_edge(*import, hit->second, {{"resolvedVia", "require"}}));
    } else if (meta->kind == "include" || meta->kind == "extend" || meta->kind == "prepend") {
      const auto ids = index.by_mixin_name.find(meta->source);
      if (ids == index.by_mixin_name.end()) continue;
      for (const std::string& id : ids->second) {
        edges.push_back(import_edge(*import, id, {{"mixinKind", meta->kind}, {"resolvedVia", meta->kind}}));
      }
    }
  }
  return edges;
}

common::Result<std::vector<quor::WireEdge>, quor::ClientError> resolve_ruby_imports(quor::QuorClient& client,
                                                                                   const config::LogSink& log) {
  auto modules = client.query_nodes("MODULE");
  if (!modules.ok()) return common::fail(std::move(modules).error());
  if (select_ruby_files(modules.value()).empty()) return std::vector<quor::WireEdge>{};
  auto imports = client.query_nodes("IMPORT");
  if (!imports.ok()) return common::fail(std::move(imports).error());
  std::vector<quor::WireEdge> edges = resolve_imports(modules.value(), imports.value());
  log(config::LogEvent{config::LogLevel::kInfo, "tessary_orchestrator::ruby_resolver", "Ruby resolution complete",
                       {{"resolved", std::to_string(edges.size())}}});
  return edges;
}

}  // namespace tessary::ruby_resolver
