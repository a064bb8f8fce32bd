/*
 * Chains the packer and the two swap searches over one shared placement. The coords and the
 * occupancy state come from the packer as a pair, and both searches take the two together, so they
 * must describe the same placement at every hand-over. Link length is measured after each step,
 * outside the timed spans.
 */
#include "layout/runner.h"

#include <chrono>

#include "layout/edges.h"
#include "layout/iswap.h"
#include "layout/pack.h"
#include "layout/xswap.h"

namespace tessary::layout::runner {

namespace {

using Clock = std::chrono::steady_clock;

uint64_t elapsed_ms(Clock::time_point since) {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count();
  // Division drops the fraction: 1,999,999 ns counts as 1 ms.
  return static_cast<uint64_t>(nanos / 1'000'000);
}

}  // namespace

LayoutResult run_layout(const LayoutInput& input, bool pack_only) {
  const size_t n = input.leaf_count;
  LayoutStats stats;
  stats.n_nodes = n;
  stats.n_edges = input.edges.size();

  auto started = Clock::now();
  pack::PackResult packed = pack::pack_tree(input.tree, n);
  stats.pack_ms = elapsed_ms(started);
  std::vector<HexCoord>& coords = packed.coords;
  stats.sigma_link_pre = edges::sigma_link(input.edges, coords);

  if (pack_only) {
    // Without swap steps the later lengths repeat the packed one, so a comparison shows no change;
    // swap counts and times stay 0.
    stats.sigma_link_after_iswap = stats.sigma_link_pre;
    stats.sigma_link_after_xswap = stats.sigma_link_pre;
    return LayoutResult{std::move(coords), stats};
  }

  const edges::Adjacency adjacency = edges::build_adjacency(n, input.edges);
  started = Clock::now();
  stats.iswap_swaps = iswap::iswap(coords, packed.state, input.tree, adjacency);
  stats.iswap_ms = elapsed_ms(started);
  stats.sigma_link_after_iswap = edges::sigma_link(input.edges, coords);

  started = Clock::now();
  // Built inside the timed span, so xswap_ms includes its setup.
  xswap::CrossSwapper swapper(input.tree, n);
  for (int pass = 0; pass < kMaxCrossPasses; ++pass) {
    const uint32_t swaps = swapper.pass(coords, packed.state, adjacency);
    stats.xswap_swaps += swaps;
    if (swaps == 0) break;
  }
  stats.xswap_ms = elapsed_ms(started);
  stats.sigma_link_after_xswap = edges::sigma_link(input.edges, coords);
  return LayoutResult{std::move(coords), stats};
}

}  // namespace tessary::layout::runner
