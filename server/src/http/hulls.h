// Region hulls: the outline of every committed region of the code map as
// closed polygons around the hex cells of its symbols and sub-regions, with
// the cell count of the filled shape.
//
// Cells are axial (q, r) on flat-topped hexagons of circumradius 3. For each
// region the cells of its subtree are gathered, one-cell gaps closed
// (dilate, then erode), enclosed holes filled, and the boundary traced into
// rings, each with the region on its left. Pure computation.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "http/persisted_layout.h"

namespace quor::hulls {

struct Point {
  float x = 0;
  float y = 0;
};

struct RegionHull {
  std::vector<std::vector<Point>> polys;  // rings in tracing order; each ends on its first point
  uint64_t area = 0;                      // cells of the filled shape
};

using CellsByRegion = std::unordered_map<common::u128, std::vector<http::HexCell>, common::U128Hash>;
using IdSet = std::unordered_set<common::u128, common::U128Hash>;

// One entry per region (in region order, a region listed twice keeping its
// first place and its later hull) whose subtree yields at least one ring.
// `contains` is followed only through ids of `listed`.
std::vector<std::pair<common::u128, RegionHull>> compute_hulls(const std::vector<http::LayoutRegion>& regions,
                                                               const http::U128Map& contains,
                                                               const CellsByRegion& cells_by_region,
                                                               const IdSet& listed);

// The cells of one region's subtree traced into its hull (no rings when the
// set is empty).
RegionHull hull_of_cells(const std::vector<http::HexCell>& cells);

}  // namespace quor::hulls

namespace quor::http {

// Appends {"area":…,"polys":[[[x,y],…],…],"rid":"<hex>"}.
void emit_hull(std::string& out, common::u128 region_id, const hulls::RegionHull& hull);

}  // namespace quor::http
