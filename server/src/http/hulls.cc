/*
 * Turns sets of hex cells into outline rings and writes them as JSON. compute_hulls gathers the
 * cells below each region and passes them to hull_of_cells, which drops duplicates, has fill close
 * gaps and holes, collects the cell sides that face out of the filled set, and has trace join
 * those sides into rings. Cells are looked up by packed 64-bit keys and corners by rounded ones.
 * The filled cells are put in sorted order before their sides are collected, so the order of the
 * input cells does not change a hull.
 */
#include "http/hulls.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>

#include "http/json_out.h"

namespace quor::hulls {
namespace {

using http::HexCell;

struct Dir {
  int32_t dq, dr;
};
// Neighbour directions in the order every loop here visits them.
constexpr std::array<Dir, 6> kDirections = {{{1, 0}, {1, -1}, {0, -1}, {-1, 0}, {-1, 1}, {0, 1}}};
// The neighbour that side i of a cell faces.
constexpr std::array<Dir, 6> kSideFaces = {{{1, 0}, {0, 1}, {-1, 1}, {-1, 0}, {0, -1}, {1, -1}}};

// Distance between the centres of cells adjacent along r, the full height of a hexagon. One step
// in q moves the centre by 4.5 in x and by half this distance in y.
constexpr double kRowFactor = 5.196152422706632;  // 3 * sqrt(3)
// Corner k lies at 60 * k degrees, so side i, from corner i to corner (i + 1) % 6, faces 30 + 60 *
// i degrees. kSideFaces relies on this order: neighbour (1, 0) has its centre at about (4.5,
// 2.598), which is 30 degrees, hence side 0.
constexpr std::array<std::array<double, 2>, 6> kCorner = {{{3.0, 0.0},
                                                           {1.5000000000000004, 2.598076211353316},
                                                           {-1.4999999999999993, 2.598076211353316},
                                                           {-3.0, 3.6739403974420594e-16},
                                                           {-1.5000000000000013, -2.598076211353315},
                                                           {1.499999999999998, -2.598076211353317}}};

// A box larger than this is not flooded for holes: the cells of one region
// lie close together in any layout the commit writes, and a far-flung set
// must not cost the server gigabytes.
constexpr uint64_t kMaxFloodCells = 16'000'000;

// Puts q in the high half and r in the low half. The cast of r to 32 bits keeps a negative value
// from sign-extending over q: (0, -1) becomes 0x00000000FFFFFFFF.
uint64_t pack(int64_t q, int64_t r) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(q)) << 32) | static_cast<uint32_t>(r);
}

struct PointD {
  double x, y;
};

PointD corner(int64_t q, int64_t r, int k) {
  const double cx = 4.5 * static_cast<double>(q);
  const double cy = kRowFactor * (static_cast<double>(r) + 0.5 * static_cast<double>(q));
  return PointD{cx + kCorner[k][0], cy + kCorner[k][1]};
}

// Rounds to thousandths. NaN and out-of-range values are handled before the cast, because
// converting them to int32_t is undefined.
int32_t key_coordinate(double v) {
  if (std::isnan(v)) return 0;
  const double rounded = std::round(v * 1000.0);
  if (rounded >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (rounded <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(rounded);
}

// Neighbouring cells compute a shared corner with different rounding errors, so exact doubles
// would not match. Corner 0 of (0, 0) has x = 3.0 and corner 4 of (1, 0) has x just below it; both
// give the key (3000, 0).
uint64_t vertex_key(PointD p) { return pack(key_coordinate(p.x), key_coordinate(p.y)); }

struct Segment {
  PointD a, b;
};

// The filled cell set F: its cells ascending by q, then r, and a set for
// membership.
struct Filled {
  std::vector<std::pair<int64_t, int64_t>> cells;
  std::unordered_set<uint64_t> set;
};

// Steps 3 to 5: dilate, erode, fill holes.
Filled fill(const std::unordered_set<uint64_t>& s, const std::vector<HexCell>& cells) {
  // The cells must not be empty, or the bounds below stay at their extreme starting values.
  // Example: (0, 0) and (2, 0) leave (1, 0) between them; dilation adds it and all six of its
  // neighbours, so it survives erosion and the filled set has three cells.
  std::unordered_set<uint64_t> d = s;
  for (const HexCell& c : cells)
    for (const Dir dir : kDirections) d.insert(pack(int64_t{c.q} + dir.dq, int64_t{c.r} + dir.dr));
  Filled f;
  int64_t qmin = std::numeric_limits<int64_t>::max(), qmax = std::numeric_limits<int64_t>::min();
  int64_t rmin = qmin, rmax = qmax;
  for (const uint64_t key : d) {
    // Going through int32_t restores the sign of each half before it is widened.
    const int64_t q = static_cast<int32_t>(key >> 32), r = static_cast<int32_t>(key & 0xFFFFFFFFu);
    bool inner = true;
    for (const Dir dir : kDirections) inner = inner && d.contains(pack(q + dir.dq, r + dir.dr));
    if (!inner) continue;
    f.cells.emplace_back(q, r);
    f.set.insert(key);
    qmin = std::min(qmin, q), qmax = std::max(qmax, q), rmin = std::min(rmin, r), rmax = std::max(rmax, r);
  }
  // One empty cell is left on every side of the bounds, so the flood's starting corner is outside
  // the set and the flood can run all the way round it. A single cell gets a 3 by 3 box.
  const int64_t q0 = qmin - 1, r0 = rmin - 1;
  const int64_t width = qmax - qmin + 3, height = rmax - rmin + 3;
  if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > kMaxFloodCells) {
    // The cells came out of a hash set in no fixed order; sorting gives the order the scan below
    // produces by itself.
    std::sort(f.cells.begin(), f.cells.end());
    return f;
  }
  // Flood the outside from the box's corner; what it cannot reach is E or a
  // hole, and both belong to F.
  std::vector<uint8_t> reached(static_cast<size_t>(width * height), 0);
  const auto at = [&](int64_t q, int64_t r) -> uint8_t& { return reached[static_cast<size_t>((q - q0) * height + (r - r0))]; };
  std::deque<std::pair<int64_t, int64_t>> queue;
  at(q0, r0) = 1;
  queue.emplace_back(q0, r0);
  while (!queue.empty()) {
    const auto [q, r] = queue.front();
    queue.pop_front();
    for (const Dir dir : kDirections) {
      const int64_t nq = q + dir.dq, nr = r + dir.dr;
      if (nq < q0 || nr < r0 || nq >= q0 + width || nr >= r0 + height) continue;
      uint8_t& cell = at(nq, nr);
      if (cell != 0 || f.set.contains(pack(nq, nr))) continue;
      cell = 1;
      queue.emplace_back(nq, nr);
    }
  }
  // Only the list is rebuilt. The set keeps its eroded cells, which the flood never enters, and
  // gains the holes.
  f.cells.clear();
  for (int64_t q = q0; q < q0 + width; ++q) {
    for (int64_t r = r0; r < r0 + height; ++r) {
      if (at(q, r)) continue;
      f.cells.emplace_back(q, r);
      f.set.insert(pack(q, r));
    }
  }
  return f;
}

// Joins segments end to end through a table from corner key to segment indices. Three cells meet
// at a corner, so an outline passing through it has exactly two segments there, and the unused one
// is the way on.
std::vector<std::vector<Point>> trace(const std::vector<Segment>& segments) {
  std::unordered_map<uint64_t, std::vector<uint32_t>> index;
  for (uint32_t j = 0; j < segments.size(); ++j) {
    index[vertex_key(segments[j].a)].push_back(j);
    index[vertex_key(segments[j].b)].push_back(j);
  }
  const auto to_float = [](PointD p) { return Point{static_cast<float>(p.x), static_cast<float>(p.y)}; };
  std::vector<bool> used(segments.size(), false);
  std::vector<std::vector<Point>> rings;
  for (uint32_t s = 0; s < segments.size(); ++s) {
    if (used[s]) continue;
    std::vector<Point> ring{to_float(segments[s].a)};
    used[s] = true;
    uint32_t current = s;
    PointD previous = segments[s].a;
    const uint64_t first_key = vertex_key(segments[s].a);
    uint64_t budget = 4 * static_cast<uint64_t>(segments.size()) + 8;
    for (;;) {
      const Segment& seg = segments[current];
      // The tolerance absorbs the rounding differences between two cells' versions of one corner,
      // and is far below the side length of 3.
      const bool at_a = std::abs(previous.x - seg.a.x) < 0.005 && std::abs(previous.y - seg.a.y) < 0.005;
      const PointD next = at_a ? seg.b : seg.a;
      ring.push_back(to_float(next));
      const uint64_t key = vertex_key(next);
      if (key == first_key) break;
      --budget;
      const auto& candidates = index[key];
      std::optional<uint32_t> following;
      for (const uint32_t c : candidates) {
        if (c != current && !used[c]) {
          following = c;
          break;
        }
      }
      if (!following) break;
      used[*following] = true;
      if (budget == 0) break;
      current = *following;
      previous = next;
    }
    // A closed ring repeats its first point, so even a triangle has four; a lone cell gives seven.
    if (ring.size() >= 4) rings.push_back(std::move(ring));
  }
  return rings;
}

}  // namespace

RegionHull hull_of_cells(const std::vector<HexCell>& cells) {
  RegionHull hull;
  if (cells.empty()) return hull;
  std::unordered_set<uint64_t> s;
  std::vector<HexCell> distinct;
  for (const HexCell& c : cells)
    if (s.insert(pack(c.q, c.r)).second) distinct.push_back(c);
  const Filled f = fill(s, distinct);
  hull.area = f.cells.size();
  std::vector<Segment> segments;
  for (const auto& [q, r] : f.cells) {
    for (int side = 0; side < 6; ++side) {
      // A side shared by two filled cells is interior and gets no segment.
      if (f.set.contains(pack(q + kSideFaces[side].dq, r + kSideFaces[side].dr))) continue;
      segments.push_back(Segment{corner(q, r, side), corner(q, r, (side + 1) % 6)});
    }
  }
  hull.polys = trace(segments);
  return hull;
}

std::vector<std::pair<common::u128, RegionHull>> compute_hulls(const std::vector<http::LayoutRegion>& regions,
                                                               const http::U128Map& contains,
                                                               const CellsByRegion& cells_by_region,
                                                               const IdSet& listed) {
  std::vector<std::pair<common::u128, RegionHull>> out;
  std::unordered_map<common::u128, size_t, common::U128Hash> slot_of;
  for (const http::LayoutRegion& region : regions) {
    std::vector<HexCell> cells;
    IdSet visited;
    std::vector<common::u128> stack{region.id};
    while (!stack.empty()) {
      const common::u128 id = stack.back();
      stack.pop_back();
      // Stops cycles in `contains` and keeps a child reached by two paths from adding its cells
      // twice.
      if (!visited.insert(id).second) continue;
      if (const auto it = cells_by_region.find(id); it != cells_by_region.end())
        cells.insert(cells.end(), it->second.begin(), it->second.end());
      if (const auto it = contains.find(id); it != contains.end()) {
        for (const common::u128 child : it->second)
          if (listed.contains(child)) stack.push_back(child);
      }
    }
    RegionHull hull = hull_of_cells(cells);
    // A region without cells gets no entry, not an empty one.
    if (hull.polys.empty()) continue;
    if (const auto it = slot_of.find(region.id); it != slot_of.end()) {
      out[it->second].second = std::move(hull);
    } else {
      slot_of.emplace(region.id, out.size());
      out.emplace_back(region.id, std::move(hull));
    }
  }
  return out;
}

}  // namespace quor::hulls

namespace quor::http {

// The keys are written in ascending byte order, as the graph stream's lines require.
void emit_hull(std::string& out, common::u128 region_id, const hulls::RegionHull& hull) {
  out.append("{\"area\":");
  append_uint(out, hull.area);
  out.append(",\"polys\":[");
  for (size_t i = 0; i < hull.polys.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('[');
    const auto& ring = hull.polys[i];
    for (size_t k = 0; k < ring.size(); ++k) {
      if (k > 0) out.push_back(',');
      out.push_back('[');
      append_double(out, static_cast<double>(ring[k].x));
      out.push_back(',');
      append_double(out, static_cast<double>(ring[k].y));
      out.push_back(']');
    }
    out.push_back(']');
  }
  out.append("],\"rid\":");
  append_json_string(out, u128_hex(region_id));
  out.push_back('}');
}

}  // namespace quor::http
