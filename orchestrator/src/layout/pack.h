// The packer: the first placement of every leaf of a folder tree on the hex
// grid. Folders are packed depth-first, larger subtrees first; a folder's
// own leaves take one connected patch of cells grown breadth-first from a
// seed cell, and each subfolder is seeded on the free cell next to what its
// parent placed so far that is closest to the parent's seed.
//
// Single-threaded and without recursion, so any depth of folders packs on
// any stack. Broken invariants (a cell handed out twice, no room within
// SPIRAL_MAX_RING rings) stop the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "layout/state.h"
#include "layout/tree.h"

namespace tessary::layout::pack {

struct PackResult {
  // One cell per leaf; (0, 0) for a leaf in no folder, which takes no cell.
  std::vector<HexCoord> coords;
  PlacementState state;
};

// Packs every folder of the tree (folder 0 must be the root) for n leaves.
PackResult pack_tree(const tree::FolderTree& tree, size_t n);

// Exactly `size` empty cells forming one connected region, in the order
// found: grown from the seed (or from the first empty cell around it when
// it is taken), else from the first cell in ring order around it whose free
// region is large enough. Occupies nothing.
std::vector<HexCoord> reserve_cluster(HexCoord seed, size_t size, const PlacementState& state);

// Up to `size` empty cells reached breadth-first from start (neighbours in
// HEX_DIRECTIONS order), start first; nothing when start is taken or its
// free region holds fewer cells.
std::optional<std::vector<HexCoord>> flood_fill_empty(const PlacementState& state, size_t size, HexCoord start);

}  // namespace tessary::layout::pack
