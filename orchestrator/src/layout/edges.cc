/*
 * Builds the contiguous adjacency lists in two passes over the edges, counting then filling, and
 * sums the weighted link length of a placement.
 */
#include "layout/edges.h"

#include "layout/fatal.h"

namespace tessary::layout::edges {

Adjacency build_adjacency(size_t n, std::span<const LayoutEdge> edges) {
  std::vector<uint32_t> offsets(n + 1, 0);
  for (const LayoutEdge& edge : edges) {
    check_index(edge.a, n, "build_adjacency: edge leaf a");
    check_index(edge.b, n, "build_adjacency: edge leaf b");
    if (edge.a == edge.b) continue;
    // Counts go one slot late so the prefix sum yields starts: edges 0-1 and 1-2 over three leaves
    // give 0,1,2,1, then 0,1,3,4.
    ++offsets[edge.a + 1];
    ++offsets[edge.b + 1];
  }
  for (size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
  std::vector<Adjacency::Entry> entries(offsets[n]);
  std::vector<uint32_t> fill(offsets.begin(), offsets.end() - 1);
  for (const LayoutEdge& edge : edges) {
    // Must skip the same edges as the counting pass, or entries would spill into the next leaf's
    // range.
    if (edge.a == edge.b) continue;
    entries[fill[edge.a]++] = Adjacency::Entry{edge.b, edge.weight};
    entries[fill[edge.b]++] = Adjacency::Entry{edge.a, edge.weight};
  }
  return Adjacency(std::move(offsets), std::move(entries));
}

double sigma_link(std::span<const LayoutEdge> edges, std::span<const HexCoord> coords) {
  double sum = -0.0;
  for (const LayoutEdge& edge : edges) {
    check_index(edge.a, coords.size(), "sigma_link: edge leaf a");
    check_index(edge.b, coords.size(), "sigma_link: edge leaf b");
    sum += static_cast<double>(edge.weight) * static_cast<double>(hex_distance(coords[edge.a], coords[edge.b]));
  }
  return sum;
}

}  // namespace tessary::layout::edges
