/*
 * Groups nodes into containers level by level and picks a default level. build_into goes through
 * the levels in order and, within each, through the nodes: assign_key writes a node's key, and
 * that key creates a container or raises the count of an existing one. A level may read the keys
 * that the level before it left in node_keys, so the order of the levels matters. Lookups with an
 * index out of range end the process instead of returning an error.
 */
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

// Copies up to one slash per turn: "src/http/a.cc" at depth 2 gives "src/http". A path with fewer
// segments is taken whole, file name included, and depth 0 leaves the key empty.
void assign_path_prefix(std::string& out, const std::string& file, uint32_t depth) {
  out.clear();
  size_t start = 0;
  for (uint32_t taken = 0; taken < depth; ++taken) {
    const size_t slash = file.find('/', start);
    if (taken > 0) out.push_back('/');
    if (slash == std::string::npos) {
      out.append(file, start, std::string::npos);
      return;
    }
    out.append(file, start, slash - start);
    start = slash + 1;
  }
}

void assign_directory_key(std::string& out, const std::string& file) {
  const size_t slash = file.rfind('/');
  if (slash == std::string::npos) {
    out.assign("_root");
  } else {
    out.assign(file, 0, slash);
  }
}

// Missing, malformed, too deeply nested or non-object metadata and a missing or non-string member
// share one key, so such nodes end up in one container. The parse runs with exceptions off, so bad
// text comes back as a discarded value.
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

namespace {

// The key of one node at one level written over `out` (which is not `above`).
void assign_key(std::string& out, const LevelKind& kind, const http::IndexedNode& node, const std::string* above) {
  if (const auto* p = std::get_if<PathPrefix>(&kind)) return assign_path_prefix(out, node.file, p->depth);
  if (std::holds_alternative<Directory>(kind)) return assign_directory_key(out, node.file);
  if (const auto* t = std::get_if<NodeTypes>(&kind)) {
    if (std::find(t->types.begin(), t->types.end(), node.type) != t->types.end()) {
      out.assign(node.type);
      out.push_back(':');
      out.append(node.name);
    } else if (above) {
      // The node is counted at this level in a container named like the one above it.
      out.assign(*above);
    } else {
      out.assign("_root");
    }
    return;
  }
  out.assign(metadata_key(node.metadata, std::get<MetadataField>(kind).key));
}

}  // namespace

std::string key_at(const LevelKind& kind, const http::IndexedNode& node, const std::string* above) {
  std::string key;
  assign_key(key, kind, node, above);
  return key;
}

ContainerHierarchy build(const std::vector<ContainerLevel>& levels, const std::vector<http::IndexedNode>& nodes) {
  ContainerHierarchy h;
  build_into(h, levels, nodes);
  return h;
}

void build_into(ContainerHierarchy& h, const std::vector<ContainerLevel>& levels,
                const std::vector<http::IndexedNode>& nodes) {
  h.node_keys.resize(nodes.size());
  // The resize keeps the old strings, which is harmless because the loop below overwrites the key
  // of each listed node at every level.
  for (std::vector<std::string>& keys : h.node_keys) keys.resize(levels.size());
  h.levels.clear();
  h.level_names.clear();
  h.default_level = 0;
  for (uint32_t level = 0; level < levels.size(); ++level) {
    ContainerMap map;
    for (const http::IndexedNode& node : nodes) {
      if (node.index >= h.node_keys.size()) out_of_range("node");
      auto& keys = h.node_keys[node.index];
      // The pointer stays valid while keys[level] is written: it names another element, and the
      // vector is not resized inside the loop.
      const std::string* above = level > 0 ? &keys[level - 1] : nullptr;
      assign_key(keys[level], levels[level].kind, node, above);
      const auto [it, inserted] = map.try_emplace(keys[level]);
      if (inserted) {
        // The first node with this key fixes the parent; later nodes with the same key but another
        // parent only raise the count.
        it->second = Container{keys[level], above ? std::optional<std::string>(*above) : std::nullopt, level, 1};
      } else {
        ++it->second.count;
      }
    }
    h.levels.push_back(std::move(map));
    h.level_names.push_back(levels[level].name);
  }
  // With 10 nodes and levels of 1, 3 and 8 containers, half is 5: level 2 is too fine, level 1
  // fits and is chosen. Below 4 nodes no level can fit, so the default stays 0.
  const size_t half = nodes.size() / 2;
  for (size_t level = h.levels.size(); level-- > 0;) {
    const size_t count = h.levels[level].size();
    if (count >= 2 && count <= half) {
      h.default_level = static_cast<uint32_t>(level);
      break;
    }
  }
}

}  // namespace quor::container_hierarchy
