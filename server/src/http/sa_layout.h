// The simulated-annealing layout of the live layout view: items (one per
// node) grouped by their container at the hierarchy's default level, each
// group laid out as a compact region of neighbouring hex cells with at least
// one empty cell between groups, linked groups and groups that share a path
// prefix placed next to each other; plus the run parameters and the two cost
// functions that the annealing loop evaluates.
//
// Used by one thread at a time (the run that owns it).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/container_hierarchy.h"

namespace quor::sa_layout {

struct Cell {
  int32_t q = 0;
  int32_t r = 0;
  bool operator==(const Cell&) const = default;
  auto operator<=>(const Cell&) const = default;
};

struct CellHash {
  size_t operator()(const Cell& c) const noexcept {
    uint64_t h = (static_cast<uint64_t>(static_cast<uint32_t>(c.q)) << 32) | static_cast<uint32_t>(c.r);
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    return static_cast<size_t>(h);
  }
};

// The live layout's own numbering of the six directions.
inline constexpr std::array<Cell, 6> HEX_DIRECTIONS = {{{1, 0}, {0, 1}, {-1, 1}, {-1, 0}, {0, -1}, {1, -1}}};

inline Cell neighbour(Cell c, int direction) {
  return Cell{c.q + HEX_DIRECTIONS[direction].q, c.r + HEX_DIRECTIONS[direction].r};
}

int32_t hex_distance(Cell a, Cell b);

// The cells at distance exactly radius (>= 1) around centre, starting at
// (cq, cr - radius) and walking the directions in order.
std::vector<Cell> ring(Cell centre, int32_t radius);

struct SaItem {
  std::string key;     // container key at the default level (not read here)
  uint32_t index = 0;  // the node's index in the hierarchy (not read here)
  uint32_t weight = 0; // higher weights sit nearer their group's seed
};

struct SaEdge {
  std::string edge_type;
  uint32_t src = 0;
  uint32_t dst = 0;
};

// Group indexes are 32-bit: a hierarchy may hold more containers than a
// 16-bit index can name, and a wrapped index would put items into the
// wrong group.
using GroupId = uint32_t;

using CellGroups = std::unordered_map<Cell, GroupId, CellHash>;

class SaLayout {
 public:
  std::vector<Cell> positions;
  std::vector<GroupId> group_of;
  std::vector<std::vector<uint32_t>> groups;
  std::vector<std::string> group_names;
  std::vector<std::vector<uint32_t>> adjacency;
  std::vector<uint32_t> item_indices;
  CellGroups cell_group;
  std::unordered_map<Cell, uint32_t, CellHash> cell_item;
  uint64_t item_count = 0;
  double temperature = 8.0;
  double cooling = 0.0;
  uint64_t iteration = 0;
  uint32_t rng_state = 0;

  // Builds the problem and its initial placement. Item i must be the node
  // whose index is i in the hierarchy, which must have at least one level
  // when there are items. Groups are numbered in ascending name order.
  static SaLayout build(const std::vector<SaItem>& items, const std::vector<SaEdge>& edges,
                        const container_hierarchy::ContainerHierarchy& hierarchy);

  // The summed distance from the item to every entry of its adjacency.
  int64_t item_cost(uint32_t item) const;
  // The summed length of every layout edge, each counted once.
  int64_t total_cost() const;
};

// The first cell for a new group near anchor (see the build's seeding).
std::optional<Cell> find_seed_cell(Cell anchor, int32_t max_ring, GroupId group, uint64_t member_count,
                                   const CellGroups& cell_group, const std::vector<std::string>& group_names);

// True when no neighbour of the cell is held by a group of another name.
bool clear_of_other_groups(Cell cell, GroupId group, const CellGroups& cell_group,
                           const std::vector<std::string>& group_names);

}  // namespace quor::sa_layout
