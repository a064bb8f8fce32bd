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
      }
      run_folder_.push_back(by_cell[i].second);
    }
    run_start_.push_back(static_cast<uint32_t>(by_cell.size()));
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
  std::vector<size_t> start_;
  std::vector<HexCoord> members_;
  std::vector<uint32_t> member_folder_;
  CellMap cell_runs_;
  std::vector<uint32_t> run_start_;
  std::vector<uint32_t> run_folder_;
};

// Cells reachable from start through the folder's subtree cells.
uint64_t reachable(const PlacedTree& placed, uint32_t folder, HexCoord start) {
  std::vector<HexCoord> queue{start};
  CellMap visited(64);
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

  ValidationReport report;
  for (uint32_t f = 0; f < folders; ++f) {
    if (placed.subtree_cells(f).size() < 2) continue;
    const HexCoord start = coords[tree.folders[first_folder[f]].members.front()];
    const uint64_t reached = reachable(placed, f, start);
    if (reached < totals[f]) report.torn.push_back(TornFolder{tree.folders[f].path, totals[f], reached});
  }
  for (uint32_t f = 0; f < folders; ++f) {
    const std::vector<uint32_t> kept = collect_nonempty_folders(tree.folders[f].children, totals);
    if (kept.size() >= 2) report.sibling_gaps += gaps_among(placed, f, kept);
  }
  return report;
}

}  // namespace tessary::layout::validate
