// The intra-folder swap search: exchanges two leaves of the same folder
// whenever that shortens their weighted links by more than 0.01.
//
// Per folder (in folder index order) the pairs of its leaves are scanned in
// order (i ascending, then j ascending, over the leaves by index); after
// every swap the scan starts again at the first pair, and a folder is done
// when a whole scan takes no swap. Single-threaded.
#pragma once

#include <cstdint>
#include <vector>

#include "layout/edges.h"
#include "layout/state.h"
#include "layout/tree.h"

namespace tessary::layout::iswap {

// Changes coords and state together; returns the number of swaps made.
uint32_t iswap(std::vector<HexCoord>& coords, PlacementState& state, const tree::FolderTree& tree,
               const edges::Adjacency& adjacency);

}  // namespace tessary::layout::iswap
