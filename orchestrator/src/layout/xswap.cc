#include "layout/xswap.h"

#include <array>
#include <utility>

#include "layout/fatal.h"

namespace tessary::layout::xswap {

namespace {

// Breadth-first searches from several seed cells at once, one cell per
// search in turn, through the cells `member` accepts. Answers whether all
// seeds lie in one connected piece: as soon as every search has met every
// other (yes), or one group of met searches has run out of cells while
// others remain apart (no). Interleaving keeps the work near the size of
// the smallest piece or the shortest joining path.
template <class Member>
bool seeds_in_one_piece(const std::vector<HexCoord>& seeds, Member&& member) {
  const size_t k = seeds.size();
  if (k <= 1) return true;
  std::vector<std::vector<HexCoord>> queues(k);
  std::vector<size_t> heads(k, 0);
  std::vector<size_t> group(k);
  for (size_t s = 0; s < k; ++s) group[s] = s;
  auto find = [&](size_t s) {
    while (group[s] != s) s = group[s] = group[group[s]];
    return s;
  };
  size_t groups = k;
  CellMap label(64);
  for (size_t s = 0; s < k; ++s) {
    queues[s].push_back(seeds[s]);
    label.insert(cell_key(seeds[s]), static_cast<uint32_t>(s));
  }
  while (true) {
    for (size_t s = 0; s < k; ++s) {
      if (heads[s] == queues[s].size()) continue;
      const HexCoord cell = queues[s][heads[s]++];
      for (HexCoord direction : HEX_DIRECTIONS) {
        const HexCoord neighbour = cell + direction;
        if (!member(neighbour)) continue;
        const uint64_t key = cell_key(neighbour);
        if (const uint32_t* other = label.find(key)) {
          const size_t a = find(s);
          const size_t b = find(*other);
          if (a != b) {
            group[a] = b;
            if (--groups == 1) return true;
          }
          continue;
        }
        label.insert(key, static_cast<uint32_t>(s));
        queues[s].push_back(neighbour);
      }
    }
    // A group whose searches are all exhausted is a whole piece.
    std::vector<bool> group_alive(k, false);
    for (size_t s = 0; s < k; ++s) {
      if (heads[s] < queues[s].size()) group_alive[find(s)] = true;
    }
    for (size_t s = 0; s < k; ++s) {
      if (find(s) == s && !group_alive[s]) return false;
    }
  }
}

}  // namespace

CrossSwapper::CrossSwapper(const tree::FolderTree& tree, size_t leaf_count)
    : tree_(tree), folder_of_(tree.leaf_folder_index(leaf_count)) {
  const size_t folders = tree.folders.size();
  level_.assign(folders, 0);
  tin_.assign(folders, 0);
  tout_.assign(folders, 0);
  std::vector<uint8_t> seen(folders, 0);
  uint32_t clock = 0;
  // Depth-first over the children links, without recursion; folders the
  // root does not reach (none, for trees from the builders) start trees
  // of their own.
  std::vector<std::pair<uint32_t, size_t>> stack;
  for (uint32_t top = 0; top < folders; ++top) {
    if (seen[top]) continue;
    seen[top] = 1;
    tin_[top] = clock++;
    stack.push_back({top, 0});
    while (!stack.empty()) {
      auto& [folder, next] = stack.back();
      const auto& children = tree.folders[folder].children;
      if (next < children.size()) {
        const uint32_t child = children[next++];
        check_index(child, folders, "xswap: child folder");
        if (seen[child]) continue;
        seen[child] = 1;
        level_[child] = level_[folder] + 1;
        tin_[child] = clock++;
        stack.push_back({child, 0});
        continue;
      }
      tout_[folder] = clock;
      stack.pop_back();
    }
  }

  start_.assign(static_cast<size_t>(clock) + 1, 0);
  for (uint32_t f : folder_of_) {
    if (f != tree::kNoFolder) ++start_[tin_[f] + 1];
  }
  for (size_t t = 0; t < clock; ++t) start_[t + 1] += start_[t];
  by_entry_.assign(start_.back(), 0);
  std::vector<uint32_t> fill(start_.begin(), start_.end() - 1);
  for (uint32_t leaf = 0; leaf < folder_of_.size(); ++leaf) {
    if (folder_of_[leaf] != tree::kNoFolder) by_entry_[fill[tin_[folder_of_[leaf]]]++] = leaf;
  }
}

bool CrossSwapper::holds(const PlacementState& state, HexCoord cell, uint32_t folder) const {
  const uint32_t* leaf = state.occupant(cell);
  if (leaf == nullptr || *leaf >= folder_of_.size()) return false;
  const uint32_t f = folder_of_[*leaf];
  return f != tree::kNoFolder && in_subtree(f, folder);
}

bool CrossSwapper::connected_by_search(const std::vector<HexCoord>& coords, const PlacementState& state,
                                       uint32_t folder) const {
  const size_t total = subtree_leaves(folder);
  if (total <= 1) return true;
  const HexCoord start = coords[by_entry_[start_[tin_[folder]]]];
  std::vector<HexCoord> queue{start};
  CellMap visited(total);
  visited.insert(cell_key(start), 0);
  for (size_t head = 0; head < queue.size(); ++head) {
    for (HexCoord direction : HEX_DIRECTIONS) {
      const HexCoord neighbour = queue[head] + direction;
      if (!holds(state, neighbour, folder) || !visited.insert(cell_key(neighbour), 0)) continue;
      queue.push_back(neighbour);
    }
  }
  return queue.size() >= total;
}

bool CrossSwapper::seeds_connected(const PlacementState& state, uint32_t folder,
                                   const std::vector<HexCoord>& seeds) const {
  return seeds_in_one_piece(seeds, [&](HexCoord cell) { return holds(state, cell, folder); });
}

bool CrossSwapper::still_connected(const PlacementState& state, uint32_t folder, HexCoord vacated,
                                   HexCoord gained) const {
  // Every piece of the set without `vacated` touches one of its ring cells
  // (the set was connected through it). So the new set is connected when
  // the ring cells it holds form one unbroken arc around `vacated` (the
  // ring runs in HEX_DIRECTIONS order) and the gained cell lies on that
  // arc or touches the set; otherwise the arcs and the gained cell must be
  // joined by a search.
  std::array<bool, 6> in{};
  bool gained_on_ring = false;
  for (size_t d = 0; d < 6; ++d) {
    const HexCoord cell = vacated + HEX_DIRECTIONS[d];
    in[d] = holds(state, cell, folder);
    if (cell == gained) gained_on_ring = true;
  }
  std::vector<HexCoord> seeds;
  for (size_t d = 0; d < 6; ++d) {
    if (in[d] && !in[(d + 5) % 6]) seeds.push_back(vacated + HEX_DIRECTIONS[d]);
  }
  if (seeds.empty()) {
    // The whole ring is held: one arc.
    for (size_t d = 0; d < 6; ++d) {
      if (in[d]) {
        seeds.push_back(vacated + HEX_DIRECTIONS[d]);
        break;
      }
    }
  }
  if (!gained_on_ring) {
    bool touches = false;
    for (HexCoord direction : HEX_DIRECTIONS) {
      if (holds(state, gained + direction, folder)) {
        touches = true;
        break;
      }
    }
    if (!touches) return false;
    if (seeds.size() == 1) return true;
    seeds.push_back(gained);
  }
  if (seeds.size() <= 1) return true;
  return seeds_connected(state, folder, seeds);
}

bool CrossSwapper::swap_keeps_folders_whole(const std::vector<HexCoord>& coords, const PlacementState& state,
                                            uint32_t l_folder, uint32_t f_folder, HexCoord l_from,
                                            HexCoord f_from) {
  // The folders holding both leaves keep their cells; they pass exactly
  // when they were connected before.
  uint32_t a = l_folder;
  uint32_t b = f_folder;
  checked_.clear();
  auto parent_of = [&](uint32_t folder) {
    const auto& parent = tree_.folders[folder].parent;
    if (!parent) fatal("xswap: folder below the top has no parent");
    return *parent;
  };
  auto check_own = [&](uint32_t folder, HexCoord vacated, HexCoord gained) {
    if (subtree_leaves(folder) <= 1) return true;
    const bool whole = connected_[folder] ? still_connected(state, folder, vacated, gained)
                                          : connected_by_search(coords, state, folder);
    if (whole) checked_.push_back(folder);
    return whole;
  };
  while (level_[a] > level_[b]) {
    if (!check_own(a, l_from, f_from)) return false;
    a = parent_of(a);
  }
  while (level_[b] > level_[a]) {
    if (!check_own(b, f_from, l_from)) return false;
    b = parent_of(b);
  }
  while (a != b) {
    if (!check_own(a, l_from, f_from) || !check_own(b, f_from, l_from)) return false;
    a = parent_of(a);
    b = parent_of(b);
  }
  for (std::optional<uint32_t> shared = a; shared; shared = tree_.folders[*shared].parent) {
    if (subtree_leaves(*shared) > 1 && !connected_[*shared]) return false;
  }
  return true;
}

uint32_t CrossSwapper::pass(std::vector<HexCoord>& coords, PlacementState& state,
                            const edges::Adjacency& adjacency) {
  const size_t n = coords.size();
  if (n == 0) return 0;
  if (!status_known_) {
    connected_.assign(tree_.folders.size(), 1);
    for (uint32_t f = 0; f < tree_.folders.size(); ++f) connected_[f] = connected_by_search(coords, state, f);
    status_known_ = true;
  }
  uint32_t swaps = 0;
  for (uint32_t l = 0; l < n; ++l) {
    const uint32_t l_folder = folder_of_[l];
    if (l_folder == tree::kNoFolder) continue;
    const HexCoord origin = coords[l];
    for (HexCoord direction : HEX_DIRECTIONS) {
      const uint32_t* occupant = state.occupant(origin + direction);
      if (occupant == nullptr) continue;
      const uint32_t f = *occupant;
      if (f == l) continue;
      const uint32_t f_folder = folder_of_[f];
      if (f_folder == tree::kNoFolder || f_folder == l_folder) continue;
      if (!(edges::swap_delta(adjacency, coords, l, f) < edges::kAcceptDelta)) continue;
      const HexCoord l_from = coords[l];
      const HexCoord f_from = coords[f];
      state.swap(l_from, f_from);
      std::swap(coords[l], coords[f]);
      if (swap_keeps_folders_whole(coords, state, l_folder, f_folder, l_from, f_from)) {
        for (uint32_t folder : checked_) connected_[folder] = 1;
        ++swaps;
      } else {
        state.swap(l_from, f_from);
        std::swap(coords[l], coords[f]);
      }
    }
  }
  return swaps;
}

uint32_t xswap(std::vector<HexCoord>& coords, PlacementState& state, const tree::FolderTree& tree,
               const edges::Adjacency& adjacency) {
  CrossSwapper swapper(tree, coords.size());
  return swapper.pass(coords, state, adjacency);
}

}  // namespace tessary::layout::xswap
