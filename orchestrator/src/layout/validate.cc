#include "layout/validate.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "layout/fatal.h"

namespace tessary::layout::validate {

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

// The placement seen from the tree: folders numbered by a depth-first walk
// over the children links (a folder's subtree is an interval of entry
// times) and the member cells, grouped by cell so that the folders holding
// a cell are found with one look-up.
class PlacedTree {
 public:
  PlacedTree(std::span<const HexCoord> coords, const tree::FolderTree& tree) : tree_(tree) {
    const size_t folders = tree.folders.size();
    tin_.assign(folders, 0);
    tout_.assign(folders, 0);
    parent_.assign(folders, kNone);
    level_.assign(folders, 0);
    std::vector<uint8_t> seen(folders, 0);
    uint32_t clock = 0;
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
          check_index(child, folders, "validate_layout: child folder");
          if (seen[child]) continue;
          seen[child] = 1;
          parent_[child] = folder;
          level_[child] = level_[folder] + 1;
          tin_[child] = clock++;
          stack.push_back({child, 0});
          continue;
        }
        tout_[folder] = clock;
        stack.pop_back();
      }
    }

    // Members grouped by their folder's entry time.
    start_.assign(static_cast<size_t>(clock) + 1, 0);
    for (uint32_t f = 0; f < folders; ++f) start_[tin_[f] + 1] += tree.folders[f].members.size();
    for (size_t t = 0; t < clock; ++t) start_[t + 1] += start_[t];
    members_.resize(start_.back());
    member_folder_.resize(start_.back());
    for (uint32_t f = 0; f < folders; ++f) {
      size_t at = start_[tin_[f]];
      for (uint32_t leaf : tree.folders[f].members) {
        check_index(leaf, coords.size(), "validate_layout: member leaf");
        members_[at] = coords[leaf];
        member_folder_[at] = f;
        ++at;
      }
    }

    // Cells with the folders of the members on them.
    std::vector<std::pair<uint64_t, uint32_t>> by_cell(members_.size());
    for (size_t i = 0; i < members_.size(); ++i) by_cell[i] = {cell_key(members_[i]), member_folder_[i]};
    std::sort(by_cell.begin(), by_cell.end());
    cell_runs_ = CellMap(by_cell.size());
    for (size_t i = 0; i < by_cell.size(); ++i) {
      if (i == 0 || by_cell[i].first != by_cell[i - 1].first) {
        cell_runs_.insert(by_cell[i].first, static_cast<uint32_t>(run_start_.size()));
        run_start_.push_back(static_cast<uint32_t>(i));
        run_cell_.push_back(key_cell(by_cell[i].first));
      }
      run_folder_.push_back(by_cell[i].second);
    }
    run_start_.push_back(static_cast<uint32_t>(by_cell.size()));
  }

  size_t runs() const { return run_cell_.size(); }
  // Whether no two members share a cell (always so for a layout run).
  bool one_member_per_cell() const { return run_cell_.size() == run_folder_.size(); }
  HexCoord run_cell(uint32_t run) const { return run_cell_[run]; }
  uint32_t run_folder(uint32_t run) const { return run_folder_[run_start_[run]]; }
  uint32_t run_at(HexCoord cell) const {
    const uint32_t* run = cell_runs_.find(cell_key(cell));
    return run == nullptr ? kNone : *run;
  }
  uint32_t level(uint32_t folder) const { return level_[folder]; }
  uint32_t lowest_common(uint32_t a, uint32_t b) const {
    while (level_[a] > level_[b]) a = parent_[a];
    while (level_[b] > level_[a]) b = parent_[b];
    while (a != b) {
      a = parent_[a];
      b = parent_[b];
    }
    return a;
  }
  // The child of `ancestor` on the way to `folder` (a strict descendant).
  uint32_t child_toward(uint32_t folder, uint32_t ancestor) const {
    while (parent_[folder] != ancestor) folder = parent_[folder];
    return folder;
  }

  bool in_subtree(uint32_t folder, uint32_t ancestor) const {
    return tin_[ancestor] <= tin_[folder] && tin_[folder] < tout_[ancestor];
  }
  uint32_t parent(uint32_t folder) const { return parent_[folder]; }
  uint32_t entry(uint32_t folder) const { return tin_[folder]; }

  // The member cells of a folder's subtree (with repeats, if any).
  std::span<const HexCoord> subtree_cells(uint32_t folder) const {
    return {members_.data() + start_[tin_[folder]], members_.data() + start_[tout_[folder]]};
  }

  // The folders of the members on a cell (empty when none).
  std::span<const uint32_t> folders_at(HexCoord cell) const {
    const uint32_t* run = cell_runs_.find(cell_key(cell));
    if (run == nullptr) return {};
    return {run_folder_.data() + run_start_[*run], run_folder_.data() + run_start_[*run + 1]};
  }

  bool holds(HexCoord cell, uint32_t folder) const {
    for (uint32_t f : folders_at(cell)) {
      if (in_subtree(f, folder)) return true;
    }
    return false;
  }

  // Per folder, the number of distinct cells in its subtree.
  std::vector<uint64_t> distinct_cell_counts() const {
    std::vector<uint64_t> counts(tree_.folders.size(), 0);
    std::vector<uint32_t> chain;
    for (size_t run = 0; run + 1 < run_start_.size(); ++run) {
      chain.clear();
      for (uint32_t i = run_start_[run]; i < run_start_[run + 1]; ++i) {
        for (uint32_t f = run_folder_[i]; f != kNone; f = parent_[f]) chain.push_back(f);
      }
      if (run_start_[run + 1] - run_start_[run] > 1) {
        std::sort(chain.begin(), chain.end());
        chain.erase(std::unique(chain.begin(), chain.end()), chain.end());
      }
      for (uint32_t f : chain) ++counts[f];
    }
    return counts;
  }

 private:
  const tree::FolderTree& tree_;
  std::vector<uint32_t> tin_;
  std::vector<uint32_t> tout_;
  std::vector<uint32_t> parent_;
  std::vector<uint32_t> level_;
  std::vector<size_t> start_;
  std::vector<HexCoord> members_;
  std::vector<uint32_t> member_folder_;
  CellMap cell_runs_;
  std::vector<uint32_t> run_start_;
  std::vector<HexCoord> run_cell_;
  std::vector<uint32_t> run_folder_;
};

// Cells reachable from start through the folder's subtree cells.
uint64_t reachable(const PlacedTree& placed, uint32_t folder, HexCoord start) {
  std::vector<HexCoord> queue{start};
  CellMap visited(placed.subtree_cells(folder).size());
  visited.insert(cell_key(start), 0);
  for (size_t head = 0; head < queue.size(); ++head) {
    for (HexCoord direction : HEX_DIRECTIONS) {
      const HexCoord neighbour = queue[head] + direction;
      if (!placed.holds(neighbour, folder) || !visited.insert(cell_key(neighbour), 0)) continue;
      queue.push_back(neighbour);
    }
  }
  return queue.size();
}

// Pairs among a folder's non-empty children whose cells do not touch.
uint32_t gaps_among(const PlacedTree& placed, uint32_t folder, const std::vector<uint32_t>& kept) {
  const size_t k = kept.size();
  // The child (position in kept) holding a folder of this subtree, by entry
  // time: children are entered in stored order, so their entry times rise.
  auto child_of = [&](uint32_t f) -> size_t {
    auto it = std::upper_bound(kept.begin(), kept.end(), placed.entry(f),
                               [&](uint32_t t, uint32_t child) { return t < placed.entry(child); });
    if (it == kept.begin()) return k;
    const size_t j = static_cast<size_t>(it - kept.begin()) - 1;
    return placed.in_subtree(f, kept[j]) ? j : k;
  };
  std::unordered_set<uint64_t> touching;
  for (size_t i = 0; i < k; ++i) {
    for (HexCoord cell : placed.subtree_cells(kept[i])) {
      for (HexCoord direction : HEX_DIRECTIONS) {
        for (uint32_t f : placed.folders_at(cell + direction)) {
          if (!placed.in_subtree(f, folder) || placed.in_subtree(f, kept[i])) continue;
          const size_t j = child_of(f);
          if (j == k) continue;
          touching.insert((static_cast<uint64_t>(std::min(i, j)) << 32) | std::max(i, j));
        }
      }
    }
  }
  const uint64_t pairs = static_cast<uint64_t>(k) * (k - 1) / 2;
  return static_cast<uint32_t>(pairs - touching.size());
}

}  // namespace

std::string ValidationReport::torn_lines() const {
  std::string text;
  for (const TornFolder& folder : torn) {
    text += fmt::format("  torn: {} ({}/{} connected)\n", folder.path, folder.connected, folder.total);
  }
  return text;
}

std::string ValidationReport::text() const {
  return fmt::format("pack validation: torn={}  sibling_gaps={}\n", torn.size(), sibling_gaps) + torn_lines();
}

std::vector<uint32_t> collect_nonempty_folders(std::span<const uint32_t> folders,
                                               std::span<const uint64_t> cell_counts) {
  std::vector<uint32_t> kept;
  for (uint32_t f : folders) {
    check_index(f, cell_counts.size(), "collect_nonempty_folders: folder");
    if (cell_counts[f] != 0) kept.push_back(f);
  }
  return kept;
}

namespace {

// One pass over all pairs of neighbouring cells, for placements with one
// member per cell. A pair of neighbours lies in the subtree of the lowest
// folder holding both, and of its ancestors; joining each pair at that
// folder, folders taken from the deepest up, makes the joined pieces at a
// folder exactly the connected pieces of its subtree cells. A pair whose
// ends lie under two different children of that folder makes those
// children touch.
void connectivity_in_one_pass(const PlacedTree& placed, const tree::FolderTree& tree,
                              const std::vector<uint64_t>& totals, const std::vector<HexCoord>& first_cells,
                              std::vector<uint64_t>& reached, uint32_t& gaps) {
  const size_t folders = tree.folders.size();
  struct Join {
    uint32_t folder;
    uint32_t a;
    uint32_t b;
  };
  std::vector<Join> joins;
  joins.reserve(placed.runs() * 3);
  for (uint32_t a = 0; a < placed.runs(); ++a) {
    // Three directions reach every neighbouring pair once.
    for (size_t d = 0; d < 3; ++d) {
      const uint32_t b = placed.run_at(placed.run_cell(a) + HEX_DIRECTIONS[d]);
      if (b == kNone) continue;
      joins.push_back({placed.lowest_common(placed.run_folder(a), placed.run_folder(b)), a, b});
    }
  }
  // Deepest folders first: descendants are entered after their ancestors.
  std::vector<uint32_t> order(folders);
  for (uint32_t f = 0; f < folders; ++f) order[f] = f;
  std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return placed.entry(x) > placed.entry(y); });
  std::vector<uint32_t> rank(folders);
  for (uint32_t k = 0; k < folders; ++k) rank[order[k]] = k;
  std::sort(joins.begin(), joins.end(), [&](const Join& x, const Join& y) { return rank[x.folder] < rank[y.folder]; });

  std::vector<uint32_t> up(placed.runs());
  std::vector<uint64_t> size(placed.runs(), 1);
  for (uint32_t r = 0; r < up.size(); ++r) up[r] = r;
  auto find = [&](uint32_t r) {
    while (up[r] != r) r = up[r] = up[up[r]];
    return r;
  };
  std::vector<uint64_t> touching;
  size_t next = 0;
  for (uint32_t f : order) {
    touching.clear();
    for (; next < joins.size() && joins[next].folder == f; ++next) {
      const Join& join = joins[next];
      const uint32_t x = find(join.a);
      const uint32_t y = find(join.b);
      if (x != y) {
        if (size[x] < size[y]) {
          up[x] = y;
          size[y] += size[x];
        } else {
          up[y] = x;
          size[x] += size[y];
        }
      }
      const uint32_t fa = placed.run_folder(join.a);
      const uint32_t fb = placed.run_folder(join.b);
      if (fa == f || fb == f) continue;
      const uint32_t ca = placed.child_toward(fa, f);
      const uint32_t cb = placed.child_toward(fb, f);
      if (ca != cb) touching.push_back((static_cast<uint64_t>(std::min(ca, cb)) << 32) | std::max(ca, cb));
    }
    if (placed.subtree_cells(f).size() >= 2) reached[f] = size[find(placed.run_at(first_cells[f]))];
    const std::vector<uint32_t> kept = collect_nonempty_folders(tree.folders[f].children, totals);
    if (kept.size() >= 2) {
      std::sort(touching.begin(), touching.end());
      const auto distinct = static_cast<uint64_t>(std::unique(touching.begin(), touching.end()) - touching.begin());
      gaps += static_cast<uint32_t>(static_cast<uint64_t>(kept.size()) * (kept.size() - 1) / 2 - distinct);
    }
  }
}

}  // namespace

ValidationReport validate_layout(std::span<const HexCoord> coords, const tree::FolderTree& tree) {
  const PlacedTree placed(coords, tree);
  const size_t folders = tree.folders.size();
  const std::vector<uint64_t> totals = placed.distinct_cell_counts();

  // A folder's first cell is the first member of the lowest-numbered folder
  // of its subtree that has members.
  std::vector<uint32_t> first_folder(folders, kNone);
  for (uint32_t g = 0; g < folders; ++g) {
    if (tree.folders[g].members.empty()) continue;
    for (uint32_t f = g; f != kNone; f = placed.parent(f)) first_folder[f] = std::min(first_folder[f], g);
  }
  std::vector<HexCoord> first_cells(folders);
  for (uint32_t f = 0; f < folders; ++f) {
    if (first_folder[f] != kNone) first_cells[f] = coords[tree.folders[first_folder[f]].members.front()];
  }

  ValidationReport report;
  std::vector<uint64_t> reached(folders, 0);
  if (placed.one_member_per_cell()) {
    connectivity_in_one_pass(placed, tree, totals, first_cells, reached, report.sibling_gaps);
  } else {
    // Members sharing cells: each folder searched on its own.
    for (uint32_t f = 0; f < folders; ++f) {
      if (placed.subtree_cells(f).size() >= 2) reached[f] = reachable(placed, f, first_cells[f]);
      const std::vector<uint32_t> kept = collect_nonempty_folders(tree.folders[f].children, totals);
      if (kept.size() >= 2) report.sibling_gaps += gaps_among(placed, f, kept);
    }
  }
  for (uint32_t f = 0; f < folders; ++f) {
    if (placed.subtree_cells(f).size() >= 2 && reached[f] < totals[f]) {
      report.torn.push_back(TornFolder{tree.folders[f].path, totals[f], reached[f]});
    }
  }
  return report;
}

}  // namespace tessary::layout::validate
