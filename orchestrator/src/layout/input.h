// LayoutInput: the problem one layout run solves, whether it was loaded from
// the database (loader) or generated (synthetic): the leaves (placeable
// symbols or synthetic files) with their paths, the folder tree over them
// and the weighted links between them.
//
// Plain owned data; leaf indexes are positions in `paths`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/u128.h"
#include "layout/tree.h"

namespace tessary::layout {

// One weighted link between two leaves.
struct LayoutEdge {
  uint32_t a = 0;
  uint32_t b = 0;
  float weight = 0.0f;

  bool operator==(const LayoutEdge&) const = default;
};

struct LayoutInput {
  tree::FolderTree tree;
  std::vector<LayoutEdge> edges;
  // Per leaf: the file (database) or path (synthetic) of the leaf.
  std::vector<std::string> paths;
  // Per leaf: the node's id text, under which the commit names the symbol.
  // Present when loaded from the database, absent for synthetic input.
  std::optional<std::vector<std::string>> semantic_ids;
  // Per leaf: the node key (first 16 bytes of the BLAKE3 digest of the id).
  std::optional<std::vector<common::u128>> quor_ids;
  // Per leaf: the number of accepted links touching it (saturating).
  std::optional<std::vector<uint32_t>> degrees;
  size_t leaf_count = 0;
};

}  // namespace tessary::layout
