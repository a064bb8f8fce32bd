/*
 * Records which leaf holds which cell and searches for free cells around a point or a group. The
 * two changing methods look at the cells first and write last, so a refused call leaves the map as
 * it was. The searches only read the state, and the group search falls back on the ring search.
 */
#include "layout/state.h"

#include <fmt/format.h>

#include "layout/fatal.h"

namespace tessary::layout {

common::Result<void, std::string> PlacementState::place(uint32_t leaf, HexCoord cell) {
  if (const uint32_t* existing = occupant(cell)) {
    return common::fail(
        fmt::format("pack: double-place at ({}, {}): {} would overwrite {}", cell.q, cell.r, leaf, *existing));
  }
  cells.insert(cell_key(cell), leaf);
  return {};
}

void PlacementState::swap(HexCoord a, HexCoord b) {
  // Comes before the lookups, so an empty cell swapped with itself does not stop the program.
  if (a == b) return;
  uint32_t* at_a = cells.find(cell_key(a));
  if (at_a == nullptr) fatal(fmt::format("PlacementState::swap: cell ({}, {}) is empty", a.q, a.r));
  uint32_t* at_b = cells.find(cell_key(b));
  if (at_b == nullptr) fatal(fmt::format("PlacementState::swap: cell ({}, {}) is empty", b.q, b.r));
  std::swap(*at_a, *at_b);
}

std::optional<HexCoord> spiral_empty(const PlacementState& state, HexCoord centre, int32_t max_ring) {
  // Tested before the empty state, so a negative max_ring gives nothing even on an empty grid.
  if (max_ring < 0) return std::nullopt;
  if (state.size() == 0) return centre;
  std::optional<HexCoord> found;
  for (int32_t k = 0; k <= max_ring; ++k) {
    const bool hit = for_each_ring_cell(centre, k, [&](HexCoord cell) {
      if (state.occupied(cell)) return false;
      found = cell;
      return true;
    });
    if (hit) return found;
  }
  return std::nullopt;
}

HexCoord find_empty_adjacent(const std::vector<HexCoord>& group, HexCoord target, HexCoord fallback,
                             const PlacementState& state) {
  std::optional<HexCoord> best;
  for (HexCoord cell : group) {
    for (HexCoord direction : HEX_DIRECTIONS) {
      const HexCoord neighbour = cell + direction;
      if (state.occupied(neighbour)) continue;
      // For target (0, 0), cells (1, 0) and (0, 1) tie at distance 1 and the smaller q picks (0,
      // 1), so the order of the group does not matter.
      if (!best || closer_to(neighbour, *best, target)) best = neighbour;
    }
  }
  if (best) return *best;
  // Reached when the group is empty or has no free neighbour.
  if (!state.occupied(fallback)) return fallback;
  if (auto spiral = spiral_empty(state, target, SPIRAL_MAX_RING)) return *spiral;
  fatal("find_empty_adjacent: no empty cell within SPIRAL_MAX_RING rings");
}

}  // namespace tessary::layout
