#include "http/container_hierarchy.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "http/json_out.h"

namespace quor::container_hierarchy {
namespace {

[[noreturn]] void out_of_range(const char* what) {
  std::fprintf(stderr, "container hierarchy: %s index out of range\n", what);
  std::abort();
}

std::string path_prefix(const std::string& file, uint32_t depth) {
  std::string out;
  size_t start = 0;
  for (uint32_t taken = 0; taken < depth; ++taken) {
    const size_t slash = file.find('/', start);
    if (taken > 0) out.push_back('/');
    if (slash == std::string::npos) {
      out.append(file, start, std::string::npos);
      return out;
    }
    out.append(file, start, slash - start);
    start = slash + 1;
  }
  return out;
}

std::string directory_key(const std::string& file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos) return "_root";
  return file.substr(0, slash);
}

std::string metadata_key(const std::optional<std::string>& metadata, const std::string& key) {
  if (!metadata || http::json_nesting_depth(*metadata) >= 128) return "_unknown";
  const auto value = nlohmann::json::parse(*metadata, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return "_unknown";
  const auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return "_unknown";
  return it->get<std::string>();
}

}  // namespace

const std::string& ContainerHierarchy::container_of(uint32_t node_index, uint32_t level) const {
  if (node_index >= node_keys.size()) out_of_range("node");
  const auto& keys = node_keys[node_index];
  if (level >= keys.size()) out_of_range("level");
  return keys[level];
}

const ContainerMap& ContainerHierarchy::containers_at(uint32_t level) const {
  if (level >= levels.size()) out_of_range("level");
  return levels[level];
}

std::string key_at(const LevelKind& kind, const http::IndexedNode& node, const std::string* above) {
  if (const auto* p = std::get_if<PathPrefix>(&kind)) return path_prefix(node.file, p->depth);
  if (std::holds_alternative<Directory>(kind)) return directory_key(node.file);
  if (const auto* t = std::get_if<NodeTypes>(&kind)) {
    if (std::find(t->types.begin(), t->types.end(), node.type) != t->types.end()) return node.type + ":" + node.name;
    return above ? *above : std::string("_root");
  }
  return metadata_key(node.metadata, std::get<MetadataField>(kind).key);
}

ContainerHierarchy build(const std::vector<ContainerLevel>& levels, const std::vector<http::IndexedNode>& nodes) {
  ContainerHierarchy h;
  h.node_keys.assign(nodes.size(), std::vector<std::string>(levels.size()));
  for (uint32_t level = 0; level < levels.size(); ++level) {
    ContainerMap map;
    for (const http::IndexedNode& node : nodes) {
      if (node.index >= h.node_keys.size()) out_of_range("node");
      auto& keys = h.node_keys[node.index];
      const std::string* above = level > 0 ? &keys[level - 1] : nullptr;
      keys[level] = key_at(levels[level].kind, node, above);
      const auto [it, inserted] = map.try_emplace(keys[level]);
      if (inserted) {
        it->second = Container{keys[level], above ? std::optional<std::string>(*above) : std::nullopt, level, 1};
      } else {
        ++it->second.count;
      }
    }
    h.levels.push_back(std::move(map));
    h.level_names.push_back(levels[level].name);
  }
  const size_t half = nodes.size() / 2;
  for (size_t level = h.levels.size(); level-- > 0;) {
    const size_t count = h.levels[level].size();
    if (count >= 2 && count <= half) {
      h.default_level = static_cast<uint32_t>(level);
      break;
    }
  }
  return h;
}

}  // namespace quor::container_hierarchy
