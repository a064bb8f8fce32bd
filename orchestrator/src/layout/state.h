// The hex grid of the code map and the record of which leaf sits where.
//
// Cells are axial coordinates (q, r) on an unbounded grid; a cell's 64-bit
// key holds q's bits in the upper half and r's in the lower. The six
// neighbours are always visited in HEX_DIRECTIONS order, which goes once
// around a cell. PlacementState holds at most one leaf per cell; beside it
// its owner keeps `coords`, each leaf's cell, and changes both together.
// Not synchronised: one layout run owns its state.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "layout/cell_map.h"

namespace tessary::layout {

struct HexCoord {
  int32_t q = 0;
  int32_t r = 0;
  bool operator==(const HexCoord&) const = default;
};

inline HexCoord operator+(HexCoord a, HexCoord b) { return {a.q + b.q, a.r + b.r}; }

inline uint64_t cell_key(HexCoord c) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(c.q)) << 32) | static_cast<uint32_t>(c.r);
}
inline HexCoord key_cell(uint64_t key) {
  return {static_cast<int32_t>(static_cast<uint32_t>(key >> 32)), static_cast<int32_t>(static_cast<uint32_t>(key))};
}

inline constexpr std::array<HexCoord, 6> HEX_DIRECTIONS = {
    HexCoord{1, 0}, HexCoord{1, -1}, HexCoord{0, -1}, HexCoord{-1, 0}, HexCoord{-1, 1}, HexCoord{0, 1}};

// The largest ring that the searches for free cells ever scan.
inline constexpr int32_t SPIRAL_MAX_RING = 10000;

inline int32_t hex_distance(HexCoord a, HexCoord b) {
  const int32_t dq = a.q - b.q;
  const int32_t dr = a.r - b.r;
  const int32_t ds = dq + dr;
  int32_t d = dq < 0 ? -dq : dq;
  const int32_t adr = dr < 0 ? -dr : dr;
  const int32_t ads = ds < 0 ? -ds : ds;
  if (adr > d) d = adr;
  if (ads > d) d = ads;
  return d;
}

// The cells at distance exactly k from centre, in ring order: dq ascending,
// then dr ascending. Calls visit(cell) for each until it returns true;
// returns whether it did.
template <class Visit>
bool for_each_ring_cell(HexCoord centre, int32_t k, Visit&& visit) {
  if (k == 0) return visit(centre);
  for (int32_t dq = -k; dq <= k; ++dq) {
    const int32_t low = dq < 0 ? -k - dq : -k;  // max(-k, -k - dq)
    const int32_t high = dq > 0 ? k - dq : k;   // min(k, k - dq)
    if (dq == -k || dq == k) {
      for (int32_t dr = low; dr <= high; ++dr) {
        if (visit(HexCoord{centre.q + dq, centre.r + dr})) return true;
      }
    } else {
      if (visit(HexCoord{centre.q + dq, centre.r + low})) return true;
      if (visit(HexCoord{centre.q + dq, centre.r + high})) return true;
    }
  }
  return false;
}

class PlacementState {
 public:
  PlacementState() = default;
  explicit PlacementState(size_t expected) : cells(expected) {}

  // Puts leaf on an empty cell; on an occupied cell changes nothing and
  // fails with "pack: double-place at (q, r): leaf would overwrite other".
  common::Result<void, std::string> place(uint32_t leaf, HexCoord cell);
  // Exchanges the occupants of a and b (coords is the caller's to update).
  // Nothing happens when a == b; an empty cell stops the program.
  void swap(HexCoord a, HexCoord b);

  const uint32_t* occupant(HexCoord cell) const { return cells.find(cell_key(cell)); }
  bool occupied(HexCoord cell) const { return cells.contains(cell_key(cell)); }
  size_t size() const { return cells.size(); }

  CellMap cells;
};

// The first empty cell in ring order around centre within max_ring rings
// (the centre itself on a state without leaves); nothing when max_ring is
// negative or every such cell is taken.
std::optional<HexCoord> spiral_empty(const PlacementState& state, HexCoord centre, int32_t max_ring);

// Whether a is a better free cell than b for a search toward target: the
// smaller hex distance, then the smaller q, then the smaller r.
inline bool closer_to(HexCoord a, HexCoord b, HexCoord target) {
  const int32_t da = hex_distance(a, target);
  const int32_t db = hex_distance(b, target);
  if (da != db) return da < db;
  if (a.q != b.q) return a.q < b.q;
  return a.r < b.r;
}

// Among the empty neighbours of the group's cells, the one closest to
// target (closer_to); without any, fallback when empty, else the first
// empty cell around target within SPIRAL_MAX_RING rings (none there stops
// the program). The result is always empty.
HexCoord find_empty_adjacent(const std::vector<HexCoord>& group, HexCoord target, HexCoord fallback,
                             const PlacementState& state);

}  // namespace tessary::layout
