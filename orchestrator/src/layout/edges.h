// The links of a layout as the swap searches read them: per-leaf adjacency
// lists, the total weighted link length and the change of link length that
// exchanging two leaves would bring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "layout/input.h"
#include "layout/state.h"

namespace tessary::layout::edges {

// The adjacency lists of n leaves, stored contiguously: the entries of leaf
// l are entries(l), in edge-list order. An edge a-b adds (b, w) to a's list
// and (a, w) to b's; edges with a == b are left out, repeated pairs kept.
class Adjacency {
 public:
  struct Entry {
    uint32_t other;
    float weight;
  };

  Adjacency() = default;
  Adjacency(std::vector<uint32_t> offsets, std::vector<Entry> entries)
      : offsets_(std::move(offsets)), entries_(std::move(entries)) {}

  size_t leaf_count() const { return offsets_.empty() ? 0 : offsets_.size() - 1; }
  std::span<const Entry> entries(uint32_t leaf) const {
    return {entries_.data() + offsets_[leaf], entries_.data() + offsets_[leaf + 1]};
  }

 private:
  std::vector<uint32_t> offsets_;
  std::vector<Entry> entries_;
};

// Leaf indexes of the edges must be below n (else the program stops).
Adjacency build_adjacency(size_t n, std::span<const LayoutEdge> edges);

// Σ weight × hex distance over every edge in list order (a == b and repeats
// included), in double precision from negative zero.
double sigma_link(std::span<const LayoutEdge> edges, std::span<const HexCoord> coords);

// The change of weighted link length if leaves x and y exchanged cells:
// x's entries (but those of y) first, then y's (but those of x), each term
// weight × (new distance − old distance) in single precision, summed in
// single precision from 0. Negative means shorter links.
inline float swap_delta(const Adjacency& adjacency, std::span<const HexCoord> coords, uint32_t x, uint32_t y) {
  const HexCoord px = coords[x];
  const HexCoord py = coords[y];
  float sum = 0.0f;
  for (const Adjacency::Entry& e : adjacency.entries(x)) {
    if (e.other == y) continue;
    const HexCoord pe = coords[e.other];
    sum += e.weight * (static_cast<float>(hex_distance(py, pe)) - static_cast<float>(hex_distance(px, pe)));
  }
  for (const Adjacency::Entry& e : adjacency.entries(y)) {
    if (e.other == x) continue;
    const HexCoord pe = coords[e.other];
    sum += e.weight * (static_cast<float>(hex_distance(px, pe)) - static_cast<float>(hex_distance(py, pe)));
  }
  return sum;
}

// A swap is taken when its delta is below this (the float nearest -0.01).
inline constexpr float kAcceptDelta = -0.01f;

}  // namespace tessary::layout::edges
