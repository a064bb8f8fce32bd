#include "layout/pack.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "layout/fatal.h"

namespace tessary::layout::pack {

namespace {

// Breadth-first growth from start; on failure `explored` holds the whole
// free region of start (it was exhausted).
std::optional<std::vector<HexCoord>> grow(const PlacementState& state, size_t size, HexCoord start,
                                          std::vector<HexCoord>* explored) {
  if (state.occupied(start)) return std::nullopt;
  std::vector<HexCoord> cells;
  cells.reserve(std::min<size_t>(size, 1u << 20));
  CellMap visited(std::min<size_t>(size, 1u << 20));
  cells.push_back(start);
  visited.insert(cell_key(start), 0);
  size_t head = 0;
  while (cells.size() < size) {
    if (head == cells.size()) {
      if (explored != nullptr) *explored = std::move(cells);
      return std::nullopt;
    }
    const HexCoord cell = cells[head++];
    for (HexCoord direction : HEX_DIRECTIONS) {
      const HexCoord neighbour = cell + direction;
      const uint64_t key = cell_key(neighbour);
      if (visited.contains(key) || state.occupied(neighbour)) continue;
      visited.insert(key, 0);
      cells.push_back(neighbour);
      if (cells.size() >= size) break;
    }
  }
  return cells;
}

// The empty neighbours of a growing group of cells, ordered by closeness to
// one target (closer_to), so that the best free cell next to the group is
// found without walking the whole group. A cell once occupied stays
// occupied while packing, so candidates that became occupied are dropped
// lazily when they reach the top, and a neighbour occupied when its cell
// joined the group never needs to be a candidate.
class Frontier {
 public:
  explicit Frontier(HexCoord target) : target_(target) {}

  bool group_empty() const { return group_cells_ == 0; }

  // A cell joins the group: its empty neighbours become candidates.
  void add_cell(HexCoord cell, const PlacementState& state) {
    ++group_cells_;
    for (HexCoord direction : HEX_DIRECTIONS) {
      const HexCoord neighbour = cell + direction;
      if (!state.occupied(neighbour)) push(neighbour);
    }
  }

  // A finished subgroup joins: its cell count and its empty neighbours.
  void merge(size_t cells, const std::vector<HexCoord>& candidates, const PlacementState& state) {
    group_cells_ += cells;
    for (HexCoord candidate : candidates) {
      if (!state.occupied(candidate)) push(candidate);
    }
  }

  // find_empty_adjacent of the group toward the target.
  HexCoord best(HexCoord fallback, const PlacementState& state) {
    while (!heap_.empty() && state.occupied(heap_.front().cell)) {
      std::pop_heap(heap_.begin(), heap_.end(), Later{});
      heap_.pop_back();
    }
    if (!heap_.empty()) return heap_.front().cell;
    if (!state.occupied(fallback)) return fallback;
    if (auto spiral = spiral_empty(state, target_, SPIRAL_MAX_RING)) return *spiral;
    fatal("find_empty_adjacent: no empty cell within SPIRAL_MAX_RING rings");
  }

  size_t group_cells() const { return group_cells_; }

  // The current empty neighbours of the group, each once.
  std::vector<HexCoord> take_candidates(const PlacementState& state) {
    std::vector<uint64_t> keys;
    keys.reserve(heap_.size());
    for (const Entry& entry : heap_) {
      if (!state.occupied(entry.cell)) keys.push_back(cell_key(entry.cell));
    }
    heap_.clear();
    heap_.shrink_to_fit();
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<HexCoord> cells;
    cells.reserve(keys.size());
    for (uint64_t key : keys) cells.push_back(key_cell(key));
    return cells;
  }

 private:
  struct Entry {
    int32_t distance;
    HexCoord cell;
  };
  // Heap order: the best candidate (closer_to) on top.
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      if (a.distance != b.distance) return a.distance > b.distance;
      if (a.cell.q != b.cell.q) return a.cell.q > b.cell.q;
      return a.cell.r > b.cell.r;
    }
  };

  void push(HexCoord cell) {
    heap_.push_back(Entry{hex_distance(cell, target_), cell});
    std::push_heap(heap_.begin(), heap_.end(), Later{});
  }

  HexCoord target_;
  size_t group_cells_ = 0;
  std::vector<Entry> heap_;
};

void place_or_stop(PlacementState& state, std::vector<HexCoord>& coords, uint32_t leaf, HexCoord cell) {
  check_index(leaf, coords.size(), "pack: member leaf");
  auto placed = state.place(leaf, cell);
  if (!placed.ok()) fatal(fmt::format("pack: double-place: {}", placed.error()));
  coords[leaf] = cell;
}

// One folder being packed: its seed, the frontier of what its subtree has
// placed so far (toward the seed) and the children still to pack.
struct Frame {
  uint32_t folder;
  HexCoord seed;
  Frontier frontier;
  std::vector<uint32_t> order;
  size_t next_child = 0;
};

Frame enter_folder(uint32_t folder, HexCoord seed, const tree::FolderTree& tree, PlacementState& state,
                   std::vector<HexCoord>& coords) {
  check_index(folder, tree.folders.size(), "pack: folder");
  const tree::Folder& f = tree.folders[folder];
  Frame frame{folder, seed, Frontier(seed), tree::nonempty_folders(tree, f.children)};
  if (!f.members.empty()) {
    const std::vector<HexCoord> cells = reserve_cluster(seed, f.members.size(), state);
    for (size_t i = 0; i < f.members.size(); ++i) place_or_stop(state, coords, f.members[i], cells[i]);
    for (HexCoord cell : cells) frame.frontier.add_cell(cell, state);
  }
  return frame;
}

// Packs the subtree of `folder` from `seed`; returns the number of cells it
// took and their empty neighbours.
std::pair<size_t, std::vector<HexCoord>> pack_subtree(uint32_t folder, HexCoord seed, const tree::FolderTree& tree,
                                                      PlacementState& state, std::vector<HexCoord>& coords) {
  std::vector<Frame> stack;
  stack.push_back(enter_folder(folder, seed, tree, state, coords));
  while (true) {
    Frame& top = stack.back();
    if (top.next_child < top.order.size()) {
      const uint32_t child = top.order[top.next_child++];
      const HexCoord child_seed = top.frontier.group_empty() ? top.seed : top.frontier.best(top.seed, state);
      Frame entered = enter_folder(child, child_seed, tree, state, coords);
      stack.push_back(std::move(entered));
      continue;
    }
    const size_t cells = top.frontier.group_cells();
    std::vector<HexCoord> candidates = top.frontier.take_candidates(state);
    stack.pop_back();
    if (stack.empty()) return {cells, std::move(candidates)};
    stack.back().frontier.merge(cells, candidates, state);
  }
}

}  // namespace

std::optional<std::vector<HexCoord>> flood_fill_empty(const PlacementState& state, size_t size, HexCoord start) {
  return grow(state, size, start, nullptr);
}

std::vector<HexCoord> reserve_cluster(HexCoord seed, size_t size, const PlacementState& state) {
  if (state.occupied(seed)) {
    auto free = spiral_empty(state, seed, SPIRAL_MAX_RING);
    if (!free) fatal("reserve_cluster: spiral_empty exhausted from seed");
    seed = *free;
  }
  std::vector<HexCoord> explored;
  if (auto cells = grow(state, size, seed, &explored)) return std::move(*cells);

  // Every cell of a free region that was too small once is too small from
  // any of its cells, so each such region is grown only once.
  CellMap too_small(explored.size());
  for (HexCoord cell : explored) too_small.insert(cell_key(cell), 0);
  std::optional<std::vector<HexCoord>> found;
  for (int32_t k = 1; k <= SPIRAL_MAX_RING && !found; ++k) {
    for_each_ring_cell(seed, k, [&](HexCoord cell) {
      if (state.occupied(cell) || too_small.contains(cell_key(cell))) return false;
      explored.clear();
      found = grow(state, size, cell, &explored);
      if (found) return true;
      for (HexCoord small : explored) too_small.insert(cell_key(small), 0);
      return false;
    });
  }
  if (!found) {
    fatal(fmt::format("reserve_cluster: no empty region of size {} found within {} rings", size, SPIRAL_MAX_RING));
  }
  return std::move(*found);
}

PackResult pack_tree(const tree::FolderTree& tree, size_t n) {
  check_index(0, tree.folders.size(), "pack_tree: root folder");
  PackResult result{std::vector<HexCoord>(n), PlacementState(n)};
  const HexCoord origin{0, 0};
  Frontier placed(origin);
  const tree::Folder& root = tree.folders[0];
  for (uint32_t child : tree::nonempty_folders(tree, root.children)) {
    const HexCoord seed = placed.group_empty() ? origin : placed.best(origin, result.state);
    auto [cells, candidates] = pack_subtree(child, seed, tree, result.state, result.coords);
    placed.merge(cells, candidates, result.state);
  }
  // The root's own leaves go one by one next to everything placed so far.
  for (uint32_t leaf : root.members) {
    const HexCoord cell = placed.group_empty() ? origin : placed.best(origin, result.state);
    place_or_stop(result.state, result.coords, leaf, cell);
    placed.add_cell(cell, result.state);
  }
  return result;
}

}  // namespace tessary::layout::pack
