#include "layout/iswap.h"

#include <algorithm>
#include <unordered_map>

namespace tessary::layout::iswap {

namespace {

// One folder's search. The restarting scan takes, at every step, the first
// qualifying pair in scan order at the current placement; that pair is
// found here without rescanning what a swap cannot have changed.
//
// A pair's delta depends only on the cells of its two leaves and of the
// leaves linked to them, so a swap of x and y changes only pairs that touch
// x, y or a leaf of this folder linked to either. Those leaves become
// "dirty", each with a cursor: the first pair touching it, in scan order,
// not checked since. Invariant: every pair before `limit` either does not
// qualify at the current placement or is pending (it touches a dirty leaf
// at or after that leaf's cursor). So the first qualifying pair is the
// first qualifying pending pair, or, when no pending pair before `limit`
// qualifies, the first qualifying pair from `limit` on. The swaps taken,
// and their order, are exactly those of the restarting scan.
//
// Links are held locally: each leaf's entries name a slot of `cells_`,
// which holds the folder's own leaves by position (they move) and, after
// them, one fixed slot per link to a leaf of another folder (those do not
// move while this folder is searched). The delta is computed from these
// exactly as edges::swap_delta computes it.
class GroupSearch {
 public:
  GroupSearch(const std::vector<uint32_t>& leaves, uint32_t folder, const std::vector<uint32_t>& folder_of,
              std::vector<uint32_t>& position, std::vector<HexCoord>& coords, PlacementState& state,
              const edges::Adjacency& adjacency)
      : leaves_(leaves), m_(leaves.size()), coords_(coords), state_(state), cursor_(leaves.size(), kNone) {
    for (size_t k = 0; k < m_; ++k) position[leaves_[k]] = static_cast<uint32_t>(k);
    cells_.reserve(m_);
    for (uint32_t leaf : leaves_) cells_.push_back(coords[leaf]);
    offsets_.reserve(m_ + 1);
    offsets_.push_back(0);
    for (uint32_t leaf : leaves_) {
      for (const edges::Adjacency::Entry& e : adjacency.entries(leaf)) {
        uint32_t slot = 0;
        if (folder_of[e.other] == folder) {
          slot = position[e.other];
        } else {
          slot = static_cast<uint32_t>(cells_.size());
          cells_.push_back(coords[e.other]);
        }
        entries_.push_back(Entry{slot, e.weight, 0});
      }
      offsets_.push_back(static_cast<uint32_t>(entries_.size()));
    }
    // Each link inside the folder is an entry in both lists; pair them up
    // (the k-th a-to-b entry with the k-th b-to-a entry) so that a move can
    // refresh the lengths that its neighbours keep.
    mirror_.assign(entries_.size(), kNoMirror);
    std::unordered_map<uint64_t, std::vector<uint32_t>> unpaired;
    for (uint32_t owner = 0; owner < m_; ++owner) {
      for (uint32_t e = offsets_[owner]; e < offsets_[owner + 1]; ++e) {
        const uint32_t other = entries_[e].slot;
        if (other >= m_) continue;
        auto& waiting = unpaired[(static_cast<uint64_t>(other) << 32) | owner];
        if (other < owner && !waiting.empty()) {
          const uint32_t match = waiting.front();
          waiting.erase(waiting.begin());
          mirror_[e] = match;
          mirror_[match] = e;
        } else {
          unpaired[(static_cast<uint64_t>(owner) << 32) | other].push_back(e);
        }
      }
    }
    for (uint32_t owner = 0; owner < m_; ++owner) refresh_lengths(owner);
  }

  uint32_t run() {
    uint64_t limit = key(0, 1);
    const uint64_t end = key(m_ - 1, m_);
    while (true) {
      if (!dirty_.empty()) {
        uint64_t found = 0;
        if (first_pending_before(limit, found)) {
          take(found);
          continue;
        }
        clear_dirty();
      }
      bool swapped = false;
      for (uint64_t i = limit / m_, j = limit % m_; key(i, j) < end;) {
        if (qualifies(i, j)) {
          limit = key(i, j);
          take(limit);
          swapped = true;
          break;
        }
        if (++j == m_) {
          ++i;
          j = i + 1;
        }
      }
      if (!swapped) return swaps_;
    }
  }

 private:
  static constexpr uint64_t kNone = ~0ull;

  static constexpr uint32_t kNoMirror = ~0u;
  static constexpr uint32_t kNoColumn = ~0u;

  // One link of a leaf: where the other end is, its weight, and its
  // current length (hex distance from the leaf's cell).
  struct Entry {
    uint32_t slot;
    float weight;
    float length;
  };

  // Recomputes the lengths of p's links, in its own list and in the lists
  // of the folder's leaves linked to it.
  void refresh_lengths(uint32_t p) {
    const HexCoord here = cells_[p];
    for (uint32_t e = offsets_[p]; e < offsets_[p + 1]; ++e) {
      const auto length = static_cast<float>(hex_distance(here, cells_[entries_[e].slot]));
      entries_[e].length = length;
      if (mirror_[e] != kNoMirror) entries_[mirror_[e]].length = length;
    }
  }

  // Pair (i, j), i < j, as a number that grows in scan order.
  uint64_t key(uint64_t i, uint64_t j) const { return i * m_ + j; }

  bool qualifies(size_t x, size_t y) const {
    const HexCoord px = cells_[x];
    const HexCoord py = cells_[y];
    float sum = 0.0f;
    const Entry* e = entries_.data() + offsets_[x];
    for (const Entry* end = entries_.data() + offsets_[x + 1]; e != end; ++e) {
      if (e->slot == y) continue;
      sum += e->weight * (static_cast<float>(hex_distance(py, cells_[e->slot])) - e->length);
    }
    e = entries_.data() + offsets_[y];
    for (const Entry* end = entries_.data() + offsets_[y + 1]; e != end; ++e) {
      if (e->slot == x) continue;
      sum += e->weight * (static_cast<float>(hex_distance(px, cells_[e->slot])) - e->length);
    }
    return sum < edges::kAcceptDelta;
  }

  // Visits the pending pairs before limit in scan order; the first one
  // that qualifies is `found`. Either way every cursor moves past what was
  // checked.
  bool first_pending_before(uint64_t limit, uint64_t& found) {
    std::sort(dirty_.begin(), dirty_.end());
    const uint64_t limit_i = limit / m_;
    const uint64_t limit_j = limit % m_;
    const uint64_t last_row = std::min<uint64_t>(limit_i, dirty_.back());
    for (uint64_t i = 0; i <= last_row; ++i) {
      const uint64_t row_end = i < limit_i ? m_ : limit_j;
      // The row part of a dirty leaf: (i, j) from its cursor on.
      uint64_t row_from = row_end;
      if (cursor_[i] != kNone) {
        const uint64_t ci = cursor_[i] / m_;
        if (ci < i) {
          row_from = i + 1;
        } else if (ci == i) {
          row_from = std::max<uint64_t>(i + 1, cursor_[i] % m_);
        }
      }
      // Column parts: (i, d) for dirty d > i whose cursor has not passed it.
      const uint64_t column_end = std::min(row_from, row_end);
      columns_.clear();
      for (auto it = std::upper_bound(dirty_.begin(), dirty_.end(), static_cast<uint32_t>(i));
           it != dirty_.end() && *it < column_end; ++it) {
        if (cursor_[*it] <= key(i, *it)) columns_.push_back(*it);
      }
      // Then the row part itself: every column from row_from on, after
      // the dirty ones before it, so the pairs stay in scan order.
      for (uint64_t j = row_from; j < row_end; ++j) columns_.push_back(static_cast<uint32_t>(j));
      if (const uint32_t j = first_qualifying_column(i); j != kNoColumn) return stop_at(key(i, j), found);
    }
    return false;
  }

  // The first of columns_ (ascending) whose pair with row i qualifies, or
  // kNoColumn. Rows share their own links, so a batch of pairs is computed
  // together; every pair's sum is still formed term by term in the order
  // of qualifies(): a link to the pair's other leaf adds an exact 0.
  uint32_t first_qualifying_column(uint64_t i) const {
    constexpr size_t kBatch = 8;
    const HexCoord pi = cells_[i];
    const Entry* row_begin = entries_.data() + offsets_[i];
    const Entry* row_end = entries_.data() + offsets_[i + 1];
    for (size_t base = 0; base < columns_.size(); base += kBatch) {
      const size_t count = std::min(kBatch, columns_.size() - base);
      const uint32_t* column = columns_.data() + base;
      float sums[kBatch] = {};
      HexCoord at[kBatch];
      for (size_t k = 0; k < count; ++k) at[k] = cells_[column[k]];
      for (const Entry* e = row_begin; e != row_end; ++e) {
        const HexCoord pe = cells_[e->slot];
        for (size_t k = 0; k < count; ++k) {
          const float term = e->weight * (static_cast<float>(hex_distance(at[k], pe)) - e->length);
          sums[k] += e->slot == column[k] ? 0.0f : term;
        }
      }
      for (size_t k = 0; k < count; ++k) {
        float sum = sums[k];
        const uint32_t d = column[k];
        for (const Entry* e = entries_.data() + offsets_[d], *end = entries_.data() + offsets_[d + 1]; e != end; ++e) {
          if (e->slot == i) continue;
          sum += e->weight * (static_cast<float>(hex_distance(pi, cells_[e->slot])) - e->length);
        }
        if (sum < edges::kAcceptDelta) return d;
      }
    }
    return kNoColumn;
  }

  bool stop_at(uint64_t k, uint64_t& found) {
    for (uint32_t d : dirty_) cursor_[d] = std::max(cursor_[d], k);
    found = k;
    return true;
  }

  void take(uint64_t k) {
    const auto x = static_cast<uint32_t>(k / m_);
    const auto y = static_cast<uint32_t>(k % m_);
    state_.swap(cells_[x], cells_[y]);
    std::swap(cells_[x], cells_[y]);
    coords_[leaves_[x]] = cells_[x];
    coords_[leaves_[y]] = cells_[y];
    refresh_lengths(x);
    refresh_lengths(y);
    ++swaps_;
    mark(x);
    mark(y);
    for (uint32_t p : {x, y}) {
      for (uint32_t e = offsets_[p]; e < offsets_[p + 1]; ++e) {
        if (entries_[e].slot < m_) mark(entries_[e].slot);
      }
    }
  }

  // Every pair touching position p is to be checked again.
  void mark(uint32_t p) {
    if (cursor_[p] == kNone) dirty_.push_back(p);
    cursor_[p] = 0;
  }

  void clear_dirty() {
    for (uint32_t d : dirty_) cursor_[d] = kNone;
    dirty_.clear();
  }

  const std::vector<uint32_t>& leaves_;
  const uint64_t m_;
  std::vector<HexCoord>& coords_;
  PlacementState& state_;
  std::vector<HexCoord> cells_;
  std::vector<uint32_t> offsets_;
  std::vector<Entry> entries_;
  // Per entry: the same link's entry in the other end's list, for links
  // inside the folder.
  std::vector<uint32_t> mirror_;
  // Per position: while dirty, the first pair touching it still to check;
  // kNone while clean.
  std::vector<uint64_t> cursor_;
  std::vector<uint32_t> dirty_;
  std::vector<uint32_t> columns_;
  uint32_t swaps_ = 0;
};

}  // namespace

uint32_t iswap(std::vector<HexCoord>& coords, PlacementState& state, const tree::FolderTree& tree,
               const edges::Adjacency& adjacency) {
  const size_t n = coords.size();
  const std::vector<uint32_t> folder_of = tree.leaf_folder_index(n);

  // Leaves grouped by their own folder, ascending within each group.
  std::vector<uint32_t> start(tree.folders.size() + 1, 0);
  for (uint32_t f : folder_of) {
    if (f != tree::kNoFolder) ++start[f + 1];
  }
  for (size_t f = 0; f < tree.folders.size(); ++f) start[f + 1] += start[f];
  std::vector<uint32_t> grouped(start.back());
  std::vector<uint32_t> fill(start.begin(), start.end() - 1);
  for (uint32_t leaf = 0; leaf < n; ++leaf) {
    if (folder_of[leaf] != tree::kNoFolder) grouped[fill[folder_of[leaf]]++] = leaf;
  }

  std::vector<uint32_t> position(n, 0);
  uint32_t swaps = 0;
  std::vector<uint32_t> group;
  for (size_t f = 0; f < tree.folders.size(); ++f) {
    if (start[f + 1] - start[f] < 2) continue;
    group.assign(grouped.begin() + start[f], grouped.begin() + start[f + 1]);
    swaps += GroupSearch(group, static_cast<uint32_t>(f), folder_of, position, coords, state, adjacency).run();
  }
  return swaps;
}

}  // namespace tessary::layout::iswap
