// One layout run: pack, then (unless pack-only) one intra-folder swap
// search and up to five cross-folder passes, with the time of each step
// and the total weighted link length before and after.
#pragma once

#include <cstdint>
#include <vector>

#include "layout/input.h"
#include "layout/state.h"

namespace tessary::layout::runner {

struct LayoutStats {
  uint64_t n_nodes = 0;
  uint64_t n_edges = 0;
  // Whole milliseconds on a monotonic clock.
  uint64_t pack_ms = 0;
  uint64_t iswap_ms = 0;
  uint64_t xswap_ms = 0;
  uint32_t iswap_swaps = 0;
  uint32_t xswap_swaps = 0;
  double sigma_link_pre = 0.0;
  double sigma_link_after_iswap = 0.0;
  double sigma_link_after_xswap = 0.0;
};

struct LayoutResult {
  // One cell per leaf; (0, 0) for a leaf in no folder.
  std::vector<HexCoord> coords;
  LayoutStats stats;
};

// The most cross-folder passes one run makes.
inline constexpr int kMaxCrossPasses = 5;

// Never fails; leaf indexes of the edges must be below leaf_count.
LayoutResult run_layout(const LayoutInput& input, bool pack_only);

}  // namespace tessary::layout::runner
