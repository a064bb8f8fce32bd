// The container hierarchy: the nodes of a view grouped into nested
// containers, level by level (package, directory, file, symbol ...), with a
// default level that is neither too coarse nor too fine for display.
//
// Pure computation on data the caller owns: no store, no lock, no log. The
// maps of the levels are hash maps whose order carries no meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "http/node_index.h"

namespace quor::container_hierarchy {

// The first `depth` segments of the file path.
struct PathPrefix {
  uint32_t depth = 0;
};
// The file's directory.
struct Directory {};
// Nodes of a listed type form containers named "TYPE:name"; others keep the
// container of the level above ("_root" at level 0).
struct NodeTypes {
  std::vector<std::string> types;
};
// The string member `key` of the node's metadata object ("_unknown" else).
struct MetadataField {
  std::string key;
};
using LevelKind = std::variant<PathPrefix, Directory, NodeTypes, MetadataField>;

struct ContainerLevel {
  LevelKind kind;
  std::string name;
};

struct Container {
  std::string name;
  std::optional<std::string> parent;  // the creating node's key at the level above
  uint32_t level = 0;
  uint32_t count = 0;
};

using ContainerMap = std::unordered_map<std::string, Container>;

class ContainerHierarchy {
 public:
  std::vector<ContainerMap> levels;
  std::vector<std::vector<std::string>> node_keys;  // per node index: one key per level
  std::vector<std::string> level_names;
  uint32_t default_level = 0;

  // The key of a node at a level; out of range is a programming error and
  // stops the program.
  const std::string& container_of(uint32_t node_index, uint32_t level) const;
  // The containers of a level; out of range stops the program likewise.
  const ContainerMap& containers_at(uint32_t level) const;
};

// Groups `nodes` (whose `index` fields number them 0, 1, ... in list order)
// by `levels`. The default level is the deepest level holding at least two
// and at most half as many containers as there are nodes, else 0.
ContainerHierarchy build(const std::vector<ContainerLevel>& levels, const std::vector<http::IndexedNode>& nodes);
// The same written into `h`, whose node keys are overwritten in place: a
// caller that keeps `h` between builds reuses the room of its keys.
void build_into(ContainerHierarchy& h, const std::vector<ContainerLevel>& levels,
                const std::vector<http::IndexedNode>& nodes);

// The key of one node at one level; `above` is its key at the level above
// (none at level 0).
std::string key_at(const LevelKind& kind, const http::IndexedNode& node, const std::string* above);

}  // namespace quor::container_hierarchy
