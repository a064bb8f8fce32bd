/*
 * Computes the starting state of the annealing layout: items are sorted into groups, each group
 * grows as a patch of hex cells around a seed, and items without a cell go to rings further out.
 * The build runs in numbered steps that depend on each other: links and shared path prefixes
 * choose the anchors, larger clusters and groups are placed first, and the map from cell to group
 * decides what is still free. Orders are fixed by explicit tie-breaks, so equal input gives equal
 * positions. The cost functions then read the finished positions and the adjacency.
 */
#include "http/sa_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <string_view>

namespace quor::sa_layout {
namespace {

// Edges of these types enter neither the adjacency nor the affinity, so they pull nothing
// together.
bool is_containment(std::string_view type) {
  return type == "CONTAINS" || type == "HAS_BODY" || type == "DECLARES" || type == "HAS_SCOPE";
}

// "a/b" gives two segments and an empty name gives one empty segment. The results are views into
// the name, which must outlive them unchanged.
std::vector<std::string_view> segments(std::string_view name) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(name.substr(start));
      return out;
    }
    out.push_back(name.substr(start, slash - start));
    start = slash + 1;
  }
}

uint32_t common_segments(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
  uint32_t c = 0;
  while (c < a.size() && c < b.size() && a[c] == b[c]) ++c;
  return c;
}

// Keeps at most two leading segments: "src/http/api" and "src/http/ui" both give "src/http", while
// "src" stays as it is.
std::string cluster_key(const std::string& name) {
  const size_t first = name.find('/');
  if (first == std::string::npos) return name;
  const size_t second = name.find('/', first + 1);
  return second == std::string::npos ? name : name.substr(0, second);
}

// The smaller number goes into the high half, so (3, 1) and (1, 3) give the same key.
uint64_t pair_key(GroupId a, GroupId b) {
  if (a > b) std::swap(a, b);
  return (static_cast<uint64_t>(a) << 32) | b;
}

bool is_free(Cell c, const CellGroups& cell_group) { return !cell_group.contains(c); }

uint32_t free_neighbours(Cell c, const CellGroups& cell_group) {
  uint32_t n = 0;
  for (int d = 0; d < 6; ++d) n += is_free(neighbour(c, d), cell_group) ? 1 : 0;
  return n;
}

// Ring walks of growing radius around (0, 0) as one sequence, resumable:
// the leftover placement takes cells in this order and never frees one, so
// each search may start where the previous one ended.
class RingCursor {
 public:
  RingCursor(int32_t first, int32_t end) : radius_(first), end_(end) {}
  // Returns the cell without stepping past it. The caller must enter it into cell_group before the
  // next call, or the same cell comes back.
  std::optional<Cell> next_free(const CellGroups& cell_group) {
    while (radius_ < end_) {
      if (cells_.empty()) cells_ = ring(Cell{0, 0}, radius_);
      while (at_ < cells_.size()) {
        if (is_free(cells_[at_], cell_group)) return cells_[at_];
        ++at_;
      }
      ++radius_;
      at_ = 0;
      cells_.clear();
    }
    return std::nullopt;
  }

 private:
  int32_t radius_;
  int32_t end_;
  std::vector<Cell> cells_;
  size_t at_ = 0;
};

}  // namespace

int32_t hex_distance(Cell a, Cell b) {
  // The differences are taken in 64 bits so that far-apart coordinates cannot overflow. From (0,
  // 0) to (2, -1) they are -2, 1 and their sum -1, so the distance is 2.
  const int64_t dq = int64_t{a.q} - b.q, dr = int64_t{a.r} - b.r;
  return static_cast<int32_t>(std::max({std::abs(dq), std::abs(dr), std::abs(dq + dr)}));
}

std::vector<Cell> ring(Cell centre, int32_t radius) {
  std::vector<Cell> out;
  if (radius < 1) return out;
  out.reserve(static_cast<size_t>(6) * static_cast<size_t>(radius));
  Cell c{centre.q, centre.r - radius};
  // Each of the six sides takes radius steps, and a cell is stored before the step, so the walk
  // ends on its start without storing it twice. Radius 1 around (0, 0) gives (0,-1), (1,-1),
  // (1,0), (0,1), (-1,1), (-1,0).
  for (int d = 0; d < 6; ++d) {
    for (int32_t k = 0; k < radius; ++k) {
      out.push_back(c);
      c = neighbour(c, d);
    }
  }
  return out;
}

bool clear_of_other_groups(Cell cell, GroupId group, const CellGroups& cell_group,
                           const std::vector<std::string>& group_names) {
  if (cell_group.empty()) return true;
  // Groups are compared by name, not number. Whether the cell itself is free is not tested here;
  // callers check that separately.
  for (int d = 0; d < 6; ++d) {
    const auto it = cell_group.find(neighbour(cell, d));
    if (it != cell_group.end() && group_names[it->second] != group_names[group]) return false;
  }
  return true;
}

std::optional<Cell> find_seed_cell(Cell anchor, int32_t max_ring, GroupId group, uint64_t member_count,
                                   const CellGroups& cell_group, const std::vector<std::string>& group_names) {
  if (cell_group.empty()) return anchor;
  // Asks for room to grow: one member needs 0 free neighbours, two need 1, and three or more need
  // 2.
  const uint32_t need = static_cast<uint32_t>(std::min<uint64_t>(member_count > 0 ? member_count - 1 : 0, 2));
  const auto fits = [&](Cell c) {
    return is_free(c, cell_group) && clear_of_other_groups(c, group, cell_group, group_names) &&
           free_neighbours(c, cell_group) >= need;
  };
  if (fits(anchor)) return anchor;
  // The bound is exclusive: the last ring searched has radius max_ring - 1.
  for (int32_t radius = 1; radius < max_ring; ++radius) {
    for (const Cell c : ring(anchor, radius))
      if (fits(c)) return c;
  }
  return std::nullopt;
}

SaLayout SaLayout::build(const std::vector<SaItem>& items, const std::vector<SaEdge>& edges,
                         const container_hierarchy::ContainerHierarchy& hierarchy) {
  SaLayout L;
  const size_t n = items.size();
  L.item_count = n;
  L.positions.assign(n, Cell{});
  L.group_of.assign(n, 0);
  L.adjacency.assign(n, {});

  // 1. Groups, numbered in name order so that runs over the same data agree.
  if (n > 0) {
    for (const auto& [name, container] : hierarchy.containers_at(hierarchy.default_level))
      L.group_names.push_back(name);
    std::sort(L.group_names.begin(), L.group_names.end());
  }
  const size_t group_count = L.group_names.size();
  std::unordered_map<std::string_view, GroupId> group_index;
  // The keys are views into group_names, so that vector must not change from here on;
  // name_segments below depends on the same.
  for (size_t g = 0; g < group_count; ++g) group_index.emplace(L.group_names[g], static_cast<GroupId>(g));
  L.groups.assign(group_count, {});
  for (uint32_t i = 0; i < n; ++i) {
    const auto it = group_index.find(hierarchy.container_of(i, hierarchy.default_level));
    // An item whose container is not among the names falls to group 0. With no groups at all it
    // joins no member list and gets its cell in step 8.
    L.group_of[i] = it == group_index.end() ? 0 : it->second;
    if (group_count > 0) L.groups[L.group_of[i]].push_back(i);
  }

  // 2. Layout edges, and 3. the link part of the group affinity. The
  // shared-prefix part (5 per common leading path segment) is computed when
  // an anchor is chosen, so that no table of all group pairs is kept.
  std::unordered_map<uint64_t, uint32_t> linked;
  for (const SaEdge& e : edges) {
    // Endpoints out of range are dropped here, so later code may index by adjacency entries
    // unchecked. Parallel edges stay and weigh once each.
    if (is_containment(e.edge_type) || e.src >= n || e.dst >= n) continue;
    // Each edge is stored at both ends; total_cost relies on this to count it once.
    L.adjacency[e.src].push_back(e.dst);
    L.adjacency[e.dst].push_back(e.src);
    if (L.group_of[e.src] != L.group_of[e.dst]) ++linked[pair_key(L.group_of[e.src], L.group_of[e.dst])];
  }
  std::vector<std::vector<std::string_view>> name_segments;
  for (const std::string& name : L.group_names) name_segments.push_back(segments(name));
  // "src/http/a" and "src/http/b" with 3 links between them score 5 * 2 + 3 = 13.
  const auto affinity = [&](GroupId a, GroupId b) -> uint64_t {
    uint64_t w = 5ull * common_segments(name_segments[a], name_segments[b]);
    if (const auto it = linked.find(pair_key(a, b)); it != linked.end()) w += it->second;
    return w;
  };

  // 4. Placement order: clusters by total members, groups within by members.
  std::map<std::string, std::vector<GroupId>> clusters;
  for (size_t g = 0; g < group_count; ++g) clusters[cluster_key(L.group_names[g])].push_back(static_cast<GroupId>(g));
  std::vector<std::pair<std::string, uint64_t>> cluster_order;
  for (auto& [key, members] : clusters) {
    // Larger groups come first, and the name settles equal sizes so that the order does not vary
    // between runs.
    std::sort(members.begin(), members.end(), [&](GroupId a, GroupId b) {
      if (L.groups[a].size() != L.groups[b].size()) return L.groups[a].size() > L.groups[b].size();
      return L.group_names[a] < L.group_names[b];
    });
    uint64_t total = 0;
    for (const GroupId g : members) total += L.groups[g].size();
    cluster_order.emplace_back(key, total);
  }
  std::sort(cluster_order.begin(), cluster_order.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::vector<GroupId> placement;
  for (const auto& [key, total] : cluster_order)
    placement.insert(placement.end(), clusters[key].begin(), clusters[key].end());

  // 5. Search radius.
  const double root = std::ceil(std::sqrt(static_cast<double>(n)));
  // The cap at a quarter of the int32 range keeps 4 * s from overflowing. For 10000 items s is 100
  // and max_ring 400; for 100 items 4 * s is only 40, so the floor of 80 applies.
  const int32_t s = root >= static_cast<double>(std::numeric_limits<int32_t>::max() / 4)
                        ? std::numeric_limits<int32_t>::max() / 4
                        : static_cast<int32_t>(root);
  const int32_t max_ring = std::max(4 * s, 80);

  // 6. Seeds and regions.
  std::vector<std::optional<Cell>> seed_of(group_count);
  std::vector<GroupId> seeded;
  std::vector<std::vector<Cell>> region_cells(group_count);
  for (const GroupId g : placement) {
    const uint64_t m = L.groups[g].size();
    if (m == 0) continue;
    Cell anchor{0, 0};
    uint64_t best = 0;
    // The anchor is the seed of the placed group with the highest affinity. The strict comparison
    // keeps the earlier one on a tie, and a group related to none starts from (0, 0).
    for (const GroupId h : seeded) {
      const uint64_t w = affinity(g, h);
      if (w > best) {
        best = w;
        anchor = *seed_of[h];
      }
    }
    auto seed = find_seed_cell(anchor, max_ring, g, m, L.cell_group, L.group_names);
    // The second search starts from the origin and is skipped if the first already did, since it
    // would fail the same way.
    if (!seed && anchor != Cell{0, 0}) seed = find_seed_cell(Cell{0, 0}, max_ring, g, m, L.cell_group, L.group_names);
    // The members of a group without a seed are picked up in step 8.
    if (!seed) continue;
    seed_of[g] = *seed;
    seeded.push_back(g);
    L.cell_group[*seed] = g;
    region_cells[g].push_back(*seed);
    // The ordered set makes the scan below run by ascending (q, r), which settles the ties left
    // after both criteria.
    std::set<Cell> frontier;
    const auto add_neighbours = [&](Cell c) {
      for (int d = 0; d < 6; ++d) {
        const Cell nb = neighbour(c, d);
        if (is_free(nb, L.cell_group) && clear_of_other_groups(nb, g, L.cell_group, L.group_names)) frontier.insert(nb);
      }
    };
    add_neighbours(*seed);
    while (region_cells[g].size() < m) {
      std::optional<Cell> choice;
      int best_same = -1;
      int32_t best_distance = 0;
      for (const Cell c : frontier) {
        if (!is_free(c, L.cell_group) || !clear_of_other_groups(c, g, L.cell_group, L.group_names)) continue;
        int same = 0;
        for (int d = 0; d < 6; ++d) {
          const auto it = L.cell_group.find(neighbour(c, d));
          same += it != L.cell_group.end() && it->second == g ? 1 : 0;
        }
        const int32_t distance = hex_distance(c, *seed);
        // Most neighbours already in the group wins, then the smaller distance to the seed, which
        // keeps the patch compact. From a seed at (0, 0) in open space the next cells are (-1, 0),
        // where all six tie, and then (-1, 1), which touches both.
        if (same > best_same || (same == best_same && distance < best_distance)) {
          choice = c;
          best_same = same;
          best_distance = distance;
        }
      }
      // The group is hemmed in; it keeps the cells it has, and its remaining members go to step 8.
      if (!choice) break;
      L.cell_group[*choice] = g;
      region_cells[g].push_back(*choice);
      frontier.erase(*choice);
      add_neighbours(*choice);
    }
  }

  // 7. Members to cells: nearest cells to the seed for the heaviest members.
  std::vector<bool> placed(n, false);
  for (size_t g = 0; g < group_count; ++g) {
    if (!seed_of[g]) continue;
    std::vector<Cell>& cells = region_cells[g];
    const Cell seed = *seed_of[g];
    std::sort(cells.begin(), cells.end(), [&](Cell a, Cell b) {
      const int32_t da = hex_distance(a, seed), db = hex_distance(b, seed);
      return da != db ? da < db : a < b;
    });
    std::vector<uint32_t> members = L.groups[g];
    // Sorting a copy leaves the member order in L.groups alone, and the stable sort keeps item
    // order among equal weights.
    std::stable_sort(members.begin(), members.end(),
                     [&](uint32_t a, uint32_t b) { return items[a].weight > items[b].weight; });
    // A hemmed-in region has fewer cells than members, so the lightest members are the ones left
    // over.
    for (size_t k = 0; k < std::min(cells.size(), members.size()); ++k) {
      L.positions[members[k]] = cells[k];
      L.cell_item[cells[k]] = members[k];
      placed[members[k]] = true;
    }
  }

  // 8. Left-over items on rings outside everything placed so far.
  int64_t extent = 0;
  for (const auto& [cell, group] : L.cell_group)
    extent = std::max({extent, std::abs(int64_t{cell.q}), std::abs(int64_t{cell.r})});
  const int64_t r0 = 3 + extent;
  // n rings are more than enough for n items, as each ring from radius 3 outwards has at least 18
  // cells.
  const int64_t r_end = r0 + static_cast<int64_t>(std::max<size_t>(n, 1));
  RingCursor cursor(static_cast<int32_t>(std::min<int64_t>(r0, std::numeric_limits<int32_t>::max())),
                    static_cast<int32_t>(std::min<int64_t>(r_end, std::numeric_limits<int32_t>::max())));
  for (uint32_t i = 0; i < n; ++i) {
    if (placed[i]) continue;
    // Only a free cell is asked for here, without the gap to other groups that seeding and growth
    // keep.
    const auto cell = cursor.next_free(L.cell_group);
    if (!cell) break;
    L.cell_group[*cell] = L.group_of[i];
    L.cell_item[*cell] = i;
    L.positions[i] = *cell;
  }

  // 9. Run parameters.
  L.temperature = 8.0;
  // Multiplying the temperature by cooling once per step takes it from 8.0 to 8.0 * 0.00125 = 0.01
  // after this many steps. The cap of two million applies from 667 items on; n == 0 is kept apart
  // because it would divide by zero.
  const uint64_t steps = std::min<uint64_t>(3000ull * n, 2'000'000ull);
  L.cooling = n == 0 ? 0.0 : std::pow(0.00125, 1.0 / static_cast<double>(steps));
  L.iteration = 0;
  // The seed depends only on the sizes, so a rerun repeats the same sequence: 2 items, 1 edge and
  // 1 group give 62 + 37 + 41 = 140.
  L.rng_state = static_cast<uint32_t>(31ull * n + 37ull * edges.size() + 41ull * group_count);
  L.item_indices.resize(n);
  for (uint32_t i = 0; i < n; ++i) L.item_indices[i] = i;
  return L;
}

// An edge counts in full at both of its ends, so the sum over all items is twice total_cost.
int64_t SaLayout::item_cost(uint32_t item) const {
  int64_t cost = 0;
  for (const uint32_t j : adjacency[item]) cost += hex_distance(positions[item], positions[j]);
  return cost;
}

int64_t SaLayout::total_cost() const {
  int64_t cost = 0;
  // Taking only j > i counts each stored pair once; an edge from an item to itself is left out,
  // and its length is zero anyway.
  for (uint32_t i = 0; i < adjacency.size(); ++i)
    for (const uint32_t j : adjacency[i])
      if (j > i) cost += hex_distance(positions[i], positions[j]);
  return cost;
}

}  // namespace quor::sa_layout
