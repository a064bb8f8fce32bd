// Links, the two swap searches and the layout run on hand-placed leaves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "layout/edges.h"
#include "layout/iswap.h"
#include "layout/runner.h"
#include "layout/xswap.h"
#include "test_inputs.h"

namespace tessary::layout {
namespace {

using testing::input_from_paths;

// Leaves placed by hand: the placement record and coords of `cells`.
struct Placed {
  // Indexed by leaf, giving its cell; `state` is the inverse, from cell to leaf. A swap has to
  // update both, or later lookups disagree.
  std::vector<HexCoord> coords;
  PlacementState state;
};
Placed place(const std::vector<HexCoord>& cells) {
  Placed placed{cells, PlacementState()};
  for (size_t i = 0; i < cells.size(); ++i) EXPECT_TRUE(placed.state.place(static_cast<uint32_t>(i), cells[i]).ok());
  return placed;
}

TEST(EdgesTest, AdjacencyKeepsEdgeOrderAndRepeatsButNoSelfLinks) {
  // The self link on leaf 1 must vanish, the two links between 0 and 1 must stay separate rather
  // than merge into one of weight 3, and {2, 0} must appear under both of its ends.
  const std::vector<LayoutEdge> edges = {{0, 1, 1.0f}, {1, 1, 5.0f}, {0, 1, 2.0f}, {2, 0, 3.0f}};
  const edges::Adjacency adjacency = edges::build_adjacency(3, edges);
  auto list = [&](uint32_t leaf) {
    std::vector<std::pair<uint32_t, float>> out;
    for (const auto& e : adjacency.entries(leaf)) out.push_back({e.other, e.weight});
    return out;
  };
  using P = std::pair<uint32_t, float>;
  EXPECT_THAT(list(0), ::testing::ElementsAre(P{1, 1.0f}, P{1, 2.0f}, P{2, 3.0f}));
  EXPECT_THAT(list(1), ::testing::ElementsAre(P{0, 1.0f}, P{0, 2.0f}));
  EXPECT_THAT(list(2), ::testing::ElementsAre(P{0, 3.0f}));
}

TEST(EdgesTest, SigmaLinkCountsEveryEdgeFromNegativeZero) {
  const std::vector<HexCoord> coords = {{0, 0}, {2, 0}, {0, 1}};
  // An empty sum is -0.0, which compares equal to 0.0, so the sign bit has to be tested directly.
  EXPECT_TRUE(std::signbit(edges::sigma_link({}, coords)));
  // Both pairs of distinct leaves lie 2 apart, so the sum is 3 + 3 + 0 + 1 = 7. The repeated link
  // counts twice, and the self link adds nothing whatever its weight because its distance is 0.
  EXPECT_EQ(edges::sigma_link(std::vector<LayoutEdge>{{0, 1, 1.5f}, {0, 1, 1.5f}, {2, 2, 9.0f}, {1, 2, 0.5f}}, coords),
            1.5 * 2 + 1.5 * 2 + 0.0 + 0.5 * 2);
}

// Folder f holds x (leaf 0) and y (leaf 1); folder g holds e (leaf 2).
struct IswapCase {
  const char* name;
  std::vector<HexCoord> cells;
  std::vector<LayoutEdge> edges;
  // The expected return value of the search, which is the number of swaps it took.
  uint32_t swaps;
};

// In the cases that link x to e, x starts 3 steps from e and y's cell is 2 steps away, so a swap
// changes the sum by minus the link weight: 0.01 does not pass the threshold and 0.0101 does. The
// last case starts with x in the nearer cell, where a swap would lengthen the link. Swapping two
// leaves linked to each other keeps their distance, so it gains nothing.
TEST(IswapTest, TakesOnlySwapsThatShortenLinksByMoreThanTheThreshold) {
  const std::vector<IswapCase> cases = {
      {"x one step closer to e in y's cell", {{0, 0}, {1, 0}, {3, 0}}, {{0, 2, 1.0f}}, 1},
      {"x and y linked only to each other", {{0, 0}, {1, 0}, {3, 0}}, {{0, 1, 4.0f}}, 0},
      {"exactly -0.01 is not taken", {{0, 0}, {1, 0}, {3, 0}}, {{0, 2, 0.01f}}, 0},
      {"just below -0.01 is taken", {{0, 0}, {1, 0}, {3, 0}}, {{0, 2, 0.0101f}}, 1},
      {"y already closer", {{1, 0}, {0, 0}, {3, 0}}, {{0, 2, 1.0f}}, 0},
  };
  const LayoutInput input = input_from_paths({"f/x", "f/y", "g/e"});
  for (const IswapCase& c : cases) {
    Placed placed = place(c.cells);
    const auto adjacency = edges::build_adjacency(3, c.edges);
    EXPECT_EQ(iswap::iswap(placed.coords, placed.state, input.tree, adjacency), c.swaps) << c.name;
    // Coords and record must still agree after each case, whether or not a swap was taken.
    for (uint32_t leaf = 0; leaf < 3; ++leaf) EXPECT_EQ(*placed.state.occupant(placed.coords[leaf]), leaf) << c.name;
  }
}

TEST(IswapTest, SingleLeafFoldersAreLeftAlone) {
  const LayoutInput input = input_from_paths({"f/x", "g/y", "h/e"});
  // The same cells and link as the first case above, which does swap. Here x and y sit in
  // different folders, so neither has a partner within its own folder.
  Placed placed = place({{0, 0}, {1, 0}, {3, 0}});
  const auto adjacency = edges::build_adjacency(3, std::vector<LayoutEdge>{{0, 2, 1.0f}});
  EXPECT_EQ(iswap::iswap(placed.coords, placed.state, input.tree, adjacency), 0u);
  EXPECT_EQ(placed.coords[0], (HexCoord{0, 0}));
}

TEST(XswapTest, SwapsThatKeepFoldersWholeAreTakenOthersUndone) {
  {
    // a (A) swaps into b0's cell toward c (C); B stays connected.
    const LayoutInput input = input_from_paths({"A/a", "B/b0", "B/b1", "C/c"});
    Placed placed = place({{0, 0}, {1, 0}, {1, -1}, {2, 0}});
    // The link runs from (0, 0) to (2, 0), length 2. After the swap it is 1, and b0 at (0, 0)
    // still touches b1 at (1, -1), since they differ by (-1, 1).
    const auto adjacency = edges::build_adjacency(4, std::vector<LayoutEdge>{{0, 3, 1.0f}});
    EXPECT_EQ(xswap::xswap(placed.coords, placed.state, input.tree, adjacency), 1u);
    EXPECT_EQ(placed.coords, (std::vector<HexCoord>{{1, 0}, {0, 0}, {1, -1}, {2, 0}}));
  }
  {
    // a1 would gain by taking b0's cell but A would be torn: undone.
    const LayoutInput input = input_from_paths({"A/a0", "A/a1", "B/b0", "B/z"});
    // Four cells in a row. Moving a1 to (2, 0) would shorten its link to z from 2 to 1, but leave
    // it two steps from a0 at (0, 0).
    const std::vector<HexCoord> cells = {{0, 0}, {1, 0}, {2, 0}, {3, 0}};
    Placed placed = place(cells);
    const auto adjacency = edges::build_adjacency(4, std::vector<LayoutEdge>{{1, 3, 1.0f}});
    EXPECT_EQ(xswap::xswap(placed.coords, placed.state, input.tree, adjacency), 0u);
    EXPECT_EQ(placed.coords, cells);
    // A rejected swap must be rolled back in the placement record as well as in the coords.
    for (uint32_t leaf = 0; leaf < 4; ++leaf) EXPECT_EQ(*placed.state.occupant(cells[leaf]), leaf);
  }
  {
    // The first case again, but the whole placement is already in two
    // pieces (c far away): the root stays torn after any swap, so none is
    // taken.
    const LayoutInput input = input_from_paths({"A/a", "B/b0", "B/b1", "C/c"});
    // The nearest cell to (4, 0) is (1, 0), 3 steps away. The swap would still shorten the link
    // from 4 to 3, so it is connectivity and not gain that rules it out.
    Placed placed = place({{0, 0}, {1, 0}, {1, -1}, {4, 0}});
    const auto adjacency = edges::build_adjacency(4, std::vector<LayoutEdge>{{0, 3, 1.0f}});
    EXPECT_EQ(xswap::xswap(placed.coords, placed.state, input.tree, adjacency), 0u);
  }
}

TEST(RunnerTest, PackOnlyAndEdgelessRuns) {
  LayoutInput input = input_from_paths({"a/x", "a/y", "b/z", "c"}, {{0, 2, 2.0f}, {1, 3, 1.0f}});
  // The `true` asks for packing alone, so the swap stages report no time and no swaps, and their
  // sums repeat the one taken after packing.
  const runner::LayoutResult packed = runner::run_layout(input, true);
  EXPECT_EQ(packed.stats.n_nodes, 4u);
  EXPECT_EQ(packed.stats.n_edges, 2u);
  EXPECT_EQ(packed.stats.iswap_ms + packed.stats.xswap_ms, 0u);
  EXPECT_EQ(packed.stats.iswap_swaps + packed.stats.xswap_swaps, 0u);
  EXPECT_EQ(packed.stats.sigma_link_after_iswap, packed.stats.sigma_link_pre);
  EXPECT_EQ(packed.stats.sigma_link_after_xswap, packed.stats.sigma_link_pre);
  // Distinct leaves occupy distinct cells at least 1 apart, so with weights 2 and 1 the sum is at
  // least 3.
  EXPECT_GT(packed.stats.sigma_link_pre, 0.0);

  // Dropping just the links keeps the same tree. The second run allows the swap stages, but
  // without links no swap can shorten anything.
  input.edges.clear();
  const runner::LayoutResult edgeless = runner::run_layout(input, false);
  EXPECT_EQ(edgeless.stats.iswap_swaps + edgeless.stats.xswap_swaps, 0u);
  for (double sigma : {edgeless.stats.sigma_link_pre, edgeless.stats.sigma_link_after_iswap,
                       edgeless.stats.sigma_link_after_xswap}) {
    // This passes for either sign of zero; the sign bit check after it pins the -0.0 of an empty
    // sum.
    EXPECT_EQ(sigma, 0.0);
    EXPECT_TRUE(std::signbit(sigma));
  }
  // Packing must depend on the tree and not on the links, so both runs place the leaves alike.
  EXPECT_EQ(edgeless.coords, packed.coords);
}

}  // namespace
}  // namespace tessary::layout
