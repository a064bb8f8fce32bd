/*
 * Packs leaves onto hex cells folder by folder, improves the placement by swaps and checks the
 * result, each step in its most direct form so that it can serve as a reference for the library. A
 * run packs first, then swaps leaves within folders, then swaps neighbours across folders until a
 * pass changes nothing or the pass limit is reached. The coordinate list and the placement state
 * describe the same placement from two sides, so every swap must be made in both. Scan order
 * decides which swaps are found, so changing a loop's order can change the final cells.
 */
#include "literal_layout.h"

#include <deque>
#include <optional>
#include <set>
#include <unordered_set>

#include "layout/state.h"

namespace tessary::layout::testing {

namespace {

using CellSet = std::unordered_set<uint64_t>;

// The cells come out in hash order, so callers must not depend on which one is first.
std::vector<HexCoord> cells_of(const CellSet& set) {
  std::vector<HexCoord> cells;
  for (uint64_t key : set) cells.push_back(key_cell(key));
  return cells;
}

// Finds a group of empty cells for one folder's members. An occupied seed first moves to an empty
// cell; if the fill from there gives nothing, for instance in a pocket too small for the folder,
// each empty cell on growing rings is tried as a new start.
std::vector<HexCoord> literal_reserve(HexCoord seed, size_t size, const PlacementState& state) {
  if (state.occupied(seed)) seed = *spiral_empty(state, seed, SPIRAL_MAX_RING);
  if (auto cells = pack::flood_fill_empty(state, size, seed)) return *cells;
  for (int32_t k = 1; k <= SPIRAL_MAX_RING; ++k) {
    std::optional<std::vector<HexCoord>> found;
    // The callback answers true only when a fill succeeded, so occupied cells and failed fills let
    // the search go on.
    for_each_ring_cell(seed, k, [&](HexCoord cell) {
      if (state.occupied(cell)) return false;
      found = pack::flood_fill_empty(state, size, cell);
      return found.has_value();
    });
    if (found) return *found;
  }
  std::abort();
}

// Places the folder's own members first and then its subfolders, and returns the cells of the
// whole subtree so that the caller can attach the next folder to them.
CellSet literal_pack_folder(uint32_t f, const tree::FolderTree& tree, HexCoord seed, PlacementState& state,
                            std::vector<HexCoord>& coords) {
  CellSet set;
  const tree::Folder& folder = tree.folders[f];
  if (!folder.members.empty()) {
    const auto cells = literal_reserve(seed, folder.members.size(), state);
    for (size_t i = 0; i < folder.members.size(); ++i) {
      if (!state.place(folder.members[i], cells[i]).ok()) std::abort();
      coords[folder.members[i]] = cells[i];
      set.insert(cell_key(cells[i]));
    }
  }
  for (uint32_t child : tree::nonempty_folders(tree, folder.children)) {
    // A folder without members of its own hands its seed on to its first subfolder. Later
    // subfolders start next to everything placed so far in this subtree, which is why each result
    // is merged into the set before the next turn.
    const HexCoord child_seed = set.empty() ? seed : find_empty_adjacent(cells_of(set), seed, seed, state);
    const CellSet sub = literal_pack_folder(child, tree, child_seed, state, coords);
    set.insert(sub.begin(), sub.end());
  }
  return set;
}

// Leaves of each folder's subtree.
std::vector<std::vector<uint32_t>> subtree_leaves(const tree::FolderTree& tree, const std::vector<uint32_t>& folder_of) {
  std::vector<std::vector<uint32_t>> leaves(tree.folders.size());
  for (uint32_t leaf = 0; leaf < folder_of.size(); ++leaf) {
    // Climbing the parents lists a leaf under its folder and every ancestor up to the root. A leaf
    // without a folder is listed nowhere.
    for (std::optional<uint32_t> f = folder_of[leaf] == tree::kNoFolder ? std::nullopt : std::optional(folder_of[leaf]);
         f; f = tree.folders[*f].parent) {
      leaves[*f].push_back(leaf);
    }
  }
  return leaves;
}

// Floods from the first leaf's cell through the cells of the group. The list must not be empty.
bool connected(const std::vector<uint32_t>& leaves, const std::vector<HexCoord>& coords) {
  CellSet set;
  for (uint32_t leaf : leaves) set.insert(cell_key(coords[leaf]));
  std::deque<HexCoord> queue{coords[leaves.front()]};
  CellSet seen{cell_key(coords[leaves.front()])};
  while (!queue.empty()) {
    const HexCoord cell = queue.front();
    queue.pop_front();
    for (HexCoord d : HEX_DIRECTIONS) {
      const uint64_t key = cell_key(cell + d);
      if (set.count(key) && seen.insert(key).second) queue.push_back(cell + d);
    }
  }
  // Only cells of the set are ever reached, so this holds exactly when all were. Distinct cells
  // are counted, not leaves, so leaves sharing a cell don't make a group look torn.
  return seen.size() >= set.size();
}

}  // namespace

pack::PackResult literal_pack(const tree::FolderTree& tree, size_t n) {
  pack::PackResult result{std::vector<HexCoord>(n), PlacementState()};
  CellSet placed;
  const HexCoord origin{0, 0};
  for (uint32_t child : tree::nonempty_folders(tree, tree.folders[0].children)) {
    const HexCoord seed = placed.empty() ? origin : find_empty_adjacent(cells_of(placed), origin, origin, result.state);
    const CellSet sub = literal_pack_folder(child, tree, seed, result.state, result.coords);
    placed.insert(sub.begin(), sub.end());
  }
  // The root's own leaves come after all top-level folders, one at a time, each next to the cells
  // already placed.
  for (uint32_t leaf : tree.folders[0].members) {
    const HexCoord cell = placed.empty() ? origin : find_empty_adjacent(cells_of(placed), origin, origin, result.state);
    if (!result.state.place(leaf, cell).ok()) std::abort();
    result.coords[leaf] = cell;
    placed.insert(cell_key(cell));
  }
  return result;
}

// Swaps leaves within one folder at a time. The folder keeps the same set of cells throughout, so
// no contiguity check is needed.
uint32_t literal_iswap(std::vector<HexCoord>& coords, PlacementState& state, const tree::FolderTree& tree,
                       const edges::Adjacency& adjacency) {
  const std::vector<uint32_t> folder_of = tree.leaf_folder_index(coords.size());
  uint32_t swaps = 0;
  for (uint32_t f = 0; f < tree.folders.size(); ++f) {
    std::vector<uint32_t> group;
    for (uint32_t leaf = 0; leaf < coords.size(); ++leaf) {
      // The group is in ascending leaf order, which fixes the order in which pairs are tried.
      if (folder_of[leaf] == f) group.push_back(leaf);
    }
    if (group.size() < 2) continue;
    bool restart = true;
    while (restart) {
      restart = false;
      for (size_t i = 0; i < group.size() && !restart; ++i) {
        for (size_t j = i + 1; j < group.size(); ++j) {
          // The first pair that passes is taken, not the best one. After a swap the scan starts
          // again at the first pair, since moving two leaves can change the delta of pairs already
          // rejected.
          if (edges::swap_delta(adjacency, coords, group[i], group[j]) < edges::kAcceptDelta) {
            state.swap(coords[group[i]], coords[group[j]]);
            std::swap(coords[group[i]], coords[group[j]]);
            ++swaps;
            restart = true;
            break;
          }
        }
      }
    }
  }
  return swaps;
}

uint32_t literal_xswap(std::vector<HexCoord>& coords, PlacementState& state, const tree::FolderTree& tree,
                       const edges::Adjacency& adjacency) {
  if (coords.empty()) return 0;
  const std::vector<uint32_t> folder_of = tree.leaf_folder_index(coords.size());
  const auto leaves = subtree_leaves(tree, folder_of);
  uint32_t swaps = 0;
  for (uint32_t l = 0; l < coords.size(); ++l) {
    if (folder_of[l] == tree::kNoFolder) continue;
    // The starting cell is kept for all six directions, even after a swap has moved the leaf. If l
    // goes from 0,0 to a neighbouring cell, the next direction still looks around 0,0, though the
    // delta uses the new cell of l.
    const HexCoord p = coords[l];
    for (HexCoord d : HEX_DIRECTIONS) {
      const uint32_t* occupant = state.occupant(p + d);
      if (occupant == nullptr) continue;
      const uint32_t f = *occupant;
      if (f == l || folder_of[f] == tree::kNoFolder || folder_of[f] == folder_of[l]) continue;
      // Written as a negated less-than so that a NaN delta is rejected as well.
      if (!(edges::swap_delta(adjacency, coords, l, f) < edges::kAcceptDelta)) continue;
      // Both cells are saved before the exchange because undoing it needs them.
      const HexCoord a = coords[l];
      const HexCoord b = coords[f];
      state.swap(a, b);
      std::swap(coords[l], coords[f]);
      // Both chains of ancestors meet at the latest at the root, and the set keeps shared folders
      // from being checked twice.
      std::set<uint32_t> affected;
      for (uint32_t start : {folder_of[l], folder_of[f]}) {
        for (std::optional<uint32_t> g = start; g; g = tree.folders[*g].parent) affected.insert(*g);
      }
      bool whole = true;
      for (uint32_t g : affected) {
        // A single leaf can't be torn, so only folders with at least two are flooded. One broken
        // folder is enough to refuse the swap.
        if (leaves[g].size() > 1 && !connected(leaves[g], coords)) whole = false;
      }
      if (whole) {
        ++swaps;
      } else {
        // Exchanging the same two cells again restores the state, and a refused swap isn't
        // counted.
        state.swap(a, b);
        std::swap(coords[l], coords[f]);
      }
    }
  }
  return swaps;
}

runner::LayoutResult literal_run(const LayoutInput& input, bool pack_only) {
  pack::PackResult packed = literal_pack(input.tree, input.leaf_count);
  runner::LayoutStats stats;
  stats.n_nodes = input.leaf_count;
  stats.n_edges = input.edges.size();
  stats.sigma_link_pre = edges::sigma_link(input.edges, packed.coords);
  // With pack_only set, the later sums keep this starting value and both swap counts stay at their
  // defaults.
  stats.sigma_link_after_iswap = stats.sigma_link_pre;
  stats.sigma_link_after_xswap = stats.sigma_link_pre;
  if (!pack_only) {
    const auto adjacency = edges::build_adjacency(input.leaf_count, input.edges);
    stats.iswap_swaps = literal_iswap(packed.coords, packed.state, input.tree, adjacency);
    stats.sigma_link_after_iswap = edges::sigma_link(input.edges, packed.coords);
    for (int pass = 0; pass < runner::kMaxCrossPasses; ++pass) {
      const uint32_t swaps = literal_xswap(packed.coords, packed.state, input.tree, adjacency);
      stats.xswap_swaps += swaps;
      // A pass without swaps leaves the placement unchanged, so a further pass would find nothing
      // either.
      if (swaps == 0) break;
    }
    stats.sigma_link_after_xswap = edges::sigma_link(input.edges, packed.coords);
  }
  return runner::LayoutResult{packed.coords, stats};
}

validate::ValidationReport literal_validate(const std::vector<HexCoord>& coords, const tree::FolderTree& tree) {
  const size_t folders = tree.folders.size();
  // The lists keep the order of visiting, which fixes the start cell of each flood below; the sets
  // hold the distinct cells.
  std::vector<std::vector<HexCoord>> lists(folders);
  std::vector<CellSet> sets(folders);
  for (uint32_t f = 0; f < folders; ++f) {
    for (uint32_t leaf : tree.folders[f].members) {
      for (std::optional<uint32_t> g = f; g; g = tree.folders[*g].parent) {
        lists[*g].push_back(coords[leaf]);
        sets[*g].insert(cell_key(coords[leaf]));
      }
    }
  }
  validate::ValidationReport report;
  for (uint32_t f = 0; f < folders; ++f) {
    if (lists[f].size() < 2) continue;
    std::deque<HexCoord> queue{lists[f].front()};
    CellSet seen{cell_key(lists[f].front())};
    while (!queue.empty()) {
      const HexCoord cell = queue.front();
      queue.pop_front();
      for (HexCoord d : HEX_DIRECTIONS) {
        const uint64_t key = cell_key(cell + d);
        if (sets[f].count(key) && seen.insert(key).second) queue.push_back(cell + d);
      }
    }
    // Reports the distinct cells and how many of them the flood reached. Cells 0,0, 1,0 and 5,5
    // give 3 and 2, as the last has no neighbour in the folder.
    if (seen.size() < sets[f].size()) {
      report.torn.push_back(validate::TornFolder{tree.folders[f].path, sets[f].size(), seen.size()});
    }
  }
  for (uint32_t f = 0; f < folders; ++f) {
    std::vector<uint32_t> kept;
    for (uint32_t child : tree.folders[f].children) {
      if (!sets[child].empty()) kept.push_back(child);
    }
    for (size_t i = 0; i < kept.size(); ++i) {
      for (size_t j = i + 1; j < kept.size(); ++j) {
        // Walks the smaller set and looks up in the larger. Touching works both ways, so the
        // choice affects only the cost.
        const CellSet& a = sets[kept[i]].size() <= sets[kept[j]].size() ? sets[kept[i]] : sets[kept[j]];
        const CellSet& b = &a == &sets[kept[i]] ? sets[kept[j]] : sets[kept[i]];
        bool touch = false;
        for (uint64_t key : a) {
          for (HexCoord d : HEX_DIRECTIONS) touch = touch || b.count(cell_key(key_cell(key) + d)) > 0;
        }
        // Each pair of nonempty siblings without neighbouring cells counts once: three in a row
        // where only the ends are apart give 1. Sharing a cell is not touching by itself, since
        // only the six cells around it are looked up.
        if (!touch) ++report.sibling_gaps;
      }
    }
  }
  return report;
}

}  // namespace tessary::layout::testing
