#include "layout/iswap.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace tessary::layout::iswap {

namespace {

// One folder's search. The restarting scan takes, at every step, the first
// qualifying pair in scan order at the current placement; that pair is
// found here without rescanning what a swap cannot have changed, and
// without the full sum for pairs that provably cannot qualify.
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
// Filter: write f_l(c) for the weighted length of l's links with l on cell
// c, and move_l(c) = f_l(c) - f_l(cell of l). The delta of a pair (a, b)
// is move_a(cell of b) + move_b(cell of a) + 2 × (weight between a and b)
// × their distance, and weights are not negative. A hex distance is half
// the sum of the distances along the axes q, r and q + r, so f_b is a sum
// of convex functions of one axis each, and move_b(c) is at least the sum
// over the axes of b's one-sided slope times the distance moved along it.
// For one leaf a against a range of leaves b, the filter computes move_a
// exactly for each b (one pass over a's links, vectorised over b) and adds
// that bound; only pairs whose bound falls below the threshold (less the
// float rounding the sums can have) get the exact delta, computed as
// edges::swap_delta computes it.
//
// Links are held locally: each leaf's entries name a slot of the cell
// columns, which hold the folder's own leaves by position (they move) and,
// after them, one fixed slot per link to a leaf of another folder (those do
// not move while this folder is searched).
class GroupSearch {
 public:
  GroupSearch(const std::vector<uint32_t>& leaves, uint32_t folder, const std::vector<uint32_t>& folder_of,
              std::vector<uint32_t>& position, std::vector<HexCoord>& coords, PlacementState& state,
              const edges::Adjacency& adjacency)
      : leaves_(leaves), m_(leaves.size()), coords_(coords), state_(state), cursor_(leaves.size(), kNone) {
    for (size_t k = 0; k < m_; ++k) position[leaves_[k]] = static_cast<uint32_t>(k);
    q_.reserve(m_);
    r_.reserve(m_);
    for (uint32_t leaf : leaves_) push_cell(coords[leaf]);
    offsets_.reserve(m_ + 1);
    offsets_.push_back(0);
    size_t most_links = 0;
    for (uint32_t leaf : leaves_) {
      const auto links = adjacency.entries(leaf);
      most_links = std::max(most_links, links.size());
      for (const edges::Adjacency::Entry& e : links) {
        uint32_t slot = 0;
        if (folder_of[e.other] == folder) {
          slot = position[e.other];
        } else {
          slot = static_cast<uint32_t>(q_.size());
          push_cell(coords[e.other]);
        }
        entries_.push_back(Entry{slot, e.weight, 0});
        if (!(e.weight >= 0.0f) || std::isinf(e.weight)) filter_ = false;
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

    // Each float sum of k terms is within k units of rounding (2^-24) of
    // the exact sum of its terms' magnitudes, and every term of a pair's
    // sums is at most weight × distance of the pair in magnitude (triangle
    // inequality). The filter keeps four times that for its own sums and
    // the delta's.
    rounding_ = static_cast<float>(4.0 * (2.0 * static_cast<double>(most_links) + 4.0) * 0x1p-24);
    if (rounding_ > 0.01f) filter_ = false;
    weights_.assign(m_, 0.0f);
    for (int axis = 0; axis < 3; ++axis) {
      rise_[axis].assign(m_, 0.0f);
      fall_[axis].assign(m_, 0.0f);
    }
    for (uint32_t p = 0; p < m_; ++p) {
      double sum = 0.0;
      for (uint32_t e = offsets_[p]; e < offsets_[p + 1]; ++e) sum += entries_[e].weight;
      weights_[p] = round_up(sum);
      // Sums this large could overflow the filter's float arithmetic.
      if (sum > 1e15) filter_ = false;
    }
    renewed_.assign(m_, 0);
    for (uint32_t p = 0; p < m_; ++p) refresh_slopes(p);
  }

  uint32_t run() {
    uint64_t limit = key(0, 1);
    while (true) {
      if (!dirty_.empty()) {
        const uint64_t found = first_pending_before(limit);
        if (found < limit) {
          for (uint32_t d : dirty_) cursor_[d] = std::max(cursor_[d], found);
          take(found);
          continue;
        }
        clear_dirty();
      }
      bool swapped = false;
      for (uint64_t i = limit / m_, j = limit % m_; i + 1 < m_; ++i, j = i + 1) {
        const uint32_t column = first_qualifying(static_cast<uint32_t>(i), j, m_, false);
        if (column != kNoColumn) {
          limit = key(i, column);
          take(limit);
          swapped = true;
          break;
        }
      }
      if (!swapped) return swaps_;
    }
  }

 private:
  static constexpr uint64_t kNone = ~0ull;
  static constexpr uint32_t kNoMirror = ~0u;
  static constexpr uint32_t kNoColumn = ~0u;
  // Leaves checked together by the filter.
  static constexpr uint32_t kBlock = 64;

  // One link of a leaf: where the other end is, its weight, and its
  // current length (hex distance from the leaf's cell).
  struct Entry {
    uint32_t slot;
    float weight;
    float length;
  };

  static float round_up(double value) {
    const auto rounded = static_cast<float>(value);
    return static_cast<double>(rounded) < value ? std::nextafter(rounded, std::numeric_limits<float>::infinity())
                                                : rounded;
  }

  static int32_t distance(int32_t dq, int32_t dr) {
    const int32_t ds = dq + dr;
    return std::max(std::max(std::abs(dq), std::abs(dr)), std::abs(ds));
  }

  void push_cell(HexCoord c) {
    q_.push_back(c.q);
    r_.push_back(c.r);
  }

  HexCoord cell(uint32_t slot) const { return {q_[slot], r_[slot]}; }

  // Recomputes the lengths of p's links, in its own list and in the lists
  // of the folder's leaves linked to it.
  void refresh_lengths(uint32_t p) {
    const HexCoord here = cell(p);
    for (uint32_t e = offsets_[p]; e < offsets_[p + 1]; ++e) {
      const auto length = static_cast<float>(hex_distance(here, cell(entries_[e].slot)));
      entries_[e].length = length;
      if (mirror_[e] != kNoMirror) entries_[mirror_[e]].length = length;
    }
  }

  // rise_[axis][p] and fall_[axis][p]: half the one-sided slopes of p's
  // link length along each axis (q, r and q + r) at p's cell, moving up
  // and moving down the axis. A hex distance is half the sum of the three
  // axis distances and each is convex, so moving p by (dq, dr) lengthens
  // its links by at least the sum over the axes of the slope in the
  // direction moved times the distance moved.
  void refresh_slopes(uint32_t p) {
    if (!filter_) return;
    for (int axis = 0; axis < 3; ++axis) {
      double total = 0.0;
      double below = 0.0;
      double above = 0.0;
      const int64_t own = axis_value(axis, p);
      for (uint32_t e = offsets_[p]; e < offsets_[p + 1]; ++e) {
        const int64_t at = axis_value(axis, entries_[e].slot);
        const double weight = entries_[e].weight;
        total += weight;
        if (at < own) below += weight;
        if (at > own) above += weight;
      }
      rise_[axis][p] = static_cast<float>(0.5 * ((total - above) - above));
      fall_[axis][p] = static_cast<float>(0.5 * ((total - below) - below));
    }
  }

  int64_t axis_value(int axis, uint32_t slot) const {
    return axis == 0 ? q_[slot] : axis == 1 ? r_[slot] : static_cast<int64_t>(q_[slot]) + r_[slot];
  }

  // Pair (i, j), i < j, as a number that grows in scan order.
  uint64_t key(uint64_t i, uint64_t j) const { return i * m_ + j; }

  bool qualifies(size_t x, size_t y) const {
    const HexCoord px = cell(static_cast<uint32_t>(x));
    const HexCoord py = cell(static_cast<uint32_t>(y));
    float sum = 0.0f;
    const Entry* e = entries_.data() + offsets_[x];
    for (const Entry* end = entries_.data() + offsets_[x + 1]; e != end; ++e) {
      if (e->slot == y) continue;
      sum += e->weight * (static_cast<float>(hex_distance(py, cell(e->slot))) - e->length);
    }
    e = entries_.data() + offsets_[y];
    for (const Entry* end = entries_.data() + offsets_[y + 1]; e != end; ++e) {
      if (e->slot == x) continue;
      sum += e->weight * (static_cast<float>(hex_distance(px, cell(e->slot))) - e->length);
    }
    return sum < edges::kAcceptDelta;
  }

  // The first position b in [from, to) whose pair with a qualifies, or
  // kNoColumn. The pair is (b, a) when b_first, else (a, b); either way
  // the filter passes a's links once per block of b. Also compiled for
  // AVX2 and taken at run time where the processor has it.
  __attribute__((target_clones("avx2", "default"))) uint32_t first_qualifying(uint32_t a, uint64_t from, uint64_t to,
                                                                              bool b_first) {
    if (!filter_) {
      for (uint64_t b = from; b < to; ++b) {
        if (b_first ? qualifies(b, a) : qualifies(a, b)) return static_cast<uint32_t>(b);
      }
      return kNoColumn;
    }
    const uint32_t links_begin = offsets_[a];
    const uint32_t links_end = offsets_[a + 1];
    const int32_t qa = q_[a];
    const int32_t ra = r_[a];
    const float weights_a = weights_[a];
    for (uint64_t base = from; base < to; base += kBlock) {
      const auto count = static_cast<uint32_t>(std::min<uint64_t>(kBlock, to - base));
      const int32_t* qb = q_.data() + base;
      const int32_t* rb = r_.data() + base;
      float moved[kBlock];
      for (uint32_t k = 0; k < count; ++k) moved[k] = 0.0f;
      for (uint32_t e = links_begin; e < links_end; ++e) {
        const Entry link = entries_[e];
        const int32_t qe = q_[link.slot];
        const int32_t re = r_[link.slot];
        for (uint32_t k = 0; k < count; ++k) {
          moved[k] += link.weight * (static_cast<float>(distance(qb[k] - qe, rb[k] - re)) - link.length);
        }
      }
      const float* weights = weights_.data() + base;
      const float* rise_q = rise_[0].data() + base;
      const float* fall_q = fall_[0].data() + base;
      const float* rise_r = rise_[1].data() + base;
      const float* fall_r = fall_[1].data() + base;
      const float* rise_s = rise_[2].data() + base;
      const float* fall_s = fall_[2].data() + base;
      float bound[kBlock];
      for (uint32_t k = 0; k < count; ++k) {
        // b moves by (dq, dr) to a's cell.
        const int32_t dq = qa - qb[k];
        const int32_t dr = ra - rb[k];
        const auto fq = static_cast<float>(dq);
        const auto fr = static_cast<float>(dr);
        const auto fs = static_cast<float>(dq + dr);
        const float grows = std::max(fq * rise_q[k], -fq * fall_q[k]) + std::max(fr * rise_r[k], -fr * fall_r[k]) +
                            std::max(fs * rise_s[k], -fs * fall_s[k]);
        const float others = -grows;
        const auto apart = static_cast<float>(distance(dq, dr));
        bound[k] = moved[k] - others - rounding_ * (weights_a + weights[k]) * apart;
      }
      for (uint32_t k = 0; k < count; ++k) {
        if (bound[k] >= edges::kAcceptDelta) continue;
        const uint64_t b = base + k;
        if (b_first ? qualifies(b, a) : qualifies(a, b)) return static_cast<uint32_t>(b);
      }
    }
    return kNoColumn;
  }

  // The first qualifying pending pair before limit, or limit when there is
  // none. Each dirty leaf d has its pending pairs (i, d) for i < d, then
  // (d, j) for j > d, from its cursor on; the search for later dirty leaves
  // stops at the best pair found so far.
  uint64_t first_pending_before(uint64_t limit) {
    uint64_t best = limit;
    for (uint32_t d : dirty_) {
      const uint64_t from = cursor_[d];
      if (from >= best) continue;
      // Column part: key(i, d) = i * m + d in [from, best), i < d.
      const uint64_t i_from = from <= d ? 0 : (from - d + m_ - 1) / m_;
      const uint64_t i_to = std::min<uint64_t>(d, best <= d ? 0 : (best - d + m_ - 1) / m_);
      if (i_from < i_to) {
        const uint32_t i = first_qualifying(d, i_from, i_to, true);
        if (i != kNoColumn) {
          best = key(i, d);
          continue;
        }
      }
      // Row part: key(d, j) in [from, best), j > d.
      const uint64_t row = key(d, 0);
      const uint64_t j_from = std::max<uint64_t>(d + 1, from > row ? from - row : 0);
      const uint64_t j_to = std::min<uint64_t>(m_, best > row ? best - row : 0);
      if (j_from < j_to) {
        const uint32_t j = first_qualifying(d, j_from, j_to, false);
        if (j != kNoColumn) best = key(d, j);
      }
    }
    return best;
  }

  void take(uint64_t k) {
    const auto x = static_cast<uint32_t>(k / m_);
    const auto y = static_cast<uint32_t>(k % m_);
    state_.swap(cell(x), cell(y));
    std::swap(q_[x], q_[y]);
    std::swap(r_[x], r_[y]);
    coords_[leaves_[x]] = cell(x);
    coords_[leaves_[y]] = cell(y);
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

  // Every pair touching position p is to be checked again; p or one of
  // its links moved, so its slopes are renewed (once per swap).
  void mark(uint32_t p) {
    if (cursor_[p] == kNone) dirty_.push_back(p);
    cursor_[p] = 0;
    if (renewed_[p] != swaps_) {
      renewed_[p] = swaps_;
      refresh_slopes(p);
    }
  }

  void clear_dirty() {
    for (uint32_t d : dirty_) cursor_[d] = kNone;
    dirty_.clear();
  }

  const std::vector<uint32_t>& leaves_;
  const uint64_t m_;
  std::vector<HexCoord>& coords_;
  PlacementState& state_;
  // Cell columns: the folder's leaves by position, then the fixed slots.
  std::vector<int32_t> q_;
  std::vector<int32_t> r_;
  std::vector<uint32_t> offsets_;
  std::vector<Entry> entries_;
  // Per entry: the same link's entry in the other end's list, for links
  // inside the folder.
  std::vector<uint32_t> mirror_;
  // Per position: the sum of its link weights (rounded up) and its slopes
  // (see refresh_slopes).
  std::vector<float> weights_;
  std::vector<float> rise_[3];
  std::vector<float> fall_[3];
  // False when a weight is negative, not finite or too large for the
  // filter's float sums: the bound does not hold and every pair gets its
  // exact delta.
  bool filter_ = true;
  float rounding_ = 0.0f;
  // Per position: while dirty, the first pair touching it still to check;
  // kNone while clean.
  std::vector<uint64_t> cursor_;
  std::vector<uint32_t> dirty_;
  // Per position: the swap count when its slopes were last renewed.
  std::vector<uint32_t> renewed_;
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
