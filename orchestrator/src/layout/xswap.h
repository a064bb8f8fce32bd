// The cross-folder swap search: exchanges a leaf with a neighbouring leaf
// of another folder when that shortens their weighted links by more than
// 0.01 and leaves every folder concerned (both leaves' folders and all
// their ancestors) in one connected piece.
//
// One pass visits the leaves in index order; each tries the six cells
// around the cell it had when its turn began, in HEX_DIRECTIONS order.
// Single-threaded.
#pragma once

#include <cstdint>
#include <vector>

#include "layout/edges.h"
#include "layout/state.h"
#include "layout/tree.h"

namespace tessary::layout::xswap {

// Runs passes over one placement. Between passes the placement may change
// only through this object: it keeps, per folder, whether the folder's
// subtree cells are connected (computed on the first pass), so that most
// tentative swaps are decided by looking only at the cells around the two
// leaves. The tree must outlive it.
class CrossSwapper {
 public:
  CrossSwapper(const tree::FolderTree& tree, size_t leaf_count);

  // One pass; changes coords and state together; returns the swaps made.
  uint32_t pass(std::vector<HexCoord>& coords, PlacementState& state, const edges::Adjacency& adjacency);

 private:
  bool in_subtree(uint32_t folder, uint32_t ancestor) const {
    return tin_[ancestor] <= tin_[folder] && tin_[folder] < tout_[ancestor];
  }
  bool holds(const PlacementState& state, HexCoord cell, uint32_t folder) const;
  size_t subtree_leaves(uint32_t folder) const { return start_[tout_[folder]] - start_[tin_[folder]]; }
  // Whole breadth-first search: are the folder's subtree cells connected?
  bool connected_by_search(const std::vector<HexCoord>& coords, const PlacementState& state, uint32_t folder) const;
  // The folder was connected; its leaf moved from `vacated` to `gained`.
  bool still_connected(const PlacementState& state, uint32_t folder, HexCoord vacated, HexCoord gained) const;
  bool seeds_connected(const PlacementState& state, uint32_t folder, const std::vector<HexCoord>& seeds) const;
  // Checks the folders that hold exactly one of the two leaves after a
  // tentative swap, and the shared ancestors' standing.
  bool swap_keeps_folders_whole(const std::vector<HexCoord>& coords, const PlacementState& state, uint32_t l_folder,
                                uint32_t f_folder, HexCoord l_from, HexCoord f_from);

  const tree::FolderTree& tree_;
  std::vector<uint32_t> folder_of_;
  std::vector<uint32_t> level_;
  std::vector<uint32_t> tin_;
  std::vector<uint32_t> tout_;
  // Leaves ordered by the entry time of their folder; start_[t] is the
  // first of those whose folder was entered at t or later.
  std::vector<uint32_t> by_entry_;
  std::vector<uint32_t> start_;
  std::vector<uint8_t> connected_;
  bool status_known_ = false;
  std::vector<uint32_t> checked_;
};

// One pass over a fresh CrossSwapper.
uint32_t xswap(std::vector<HexCoord>& coords, PlacementState& state, const tree::FolderTree& tree,
               const edges::Adjacency& adjacency);

}  // namespace tessary::layout::xswap
