// The hex grid: distances, ring order, the free-cell searches, and the
// placement record's checks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "layout/cell_map.h"
#include "layout/state.h"

namespace tessary::layout {
namespace {

using ::testing::ElementsAre;

// The leaf number stored in a cell is its index in `cells`, so tests can predict occupants from
// list order. The cells must be distinct: a repeated one makes `place` return an error, which
// fails the expectation here without stopping the loop.
PlacementState occupied(const std::vector<HexCoord>& cells) {
  PlacementState state;
  for (size_t i = 0; i < cells.size(); ++i) EXPECT_TRUE(state.place(static_cast<uint32_t>(i), cells[i]).ok());
  return state;
}

// Collects the cells in the order the walk visits them. The callback returns false after each cell
// so that the walk goes on to the end of the ring.
std::vector<HexCoord> ring(HexCoord centre, int32_t k) {
  std::vector<HexCoord> cells;
  for_each_ring_cell(centre, k, [&](HexCoord c) {
    cells.push_back(c);
    return false;
  });
  return cells;
}

TEST(HexGridTest, DistanceAndKeys) {
  EXPECT_EQ(hex_distance({0, 0}, {1, -1}), 1);
  EXPECT_EQ(hex_distance({0, 0}, {1, 1}), 2);
  EXPECT_EQ(hex_distance({-1, 1}, {1, -1}), 2);
  // Here dq is -1 and dr is -2. With equal signs the steps add up to 3, while opposite signs share
  // steps, as in (1, -1), which is one step away.
  EXPECT_EQ(hex_distance({0, 1}, {-1, -1}), 3);
  // q fills the high 32 bits and r the low 32 bits in two's complement. The -2 becomes FFFFFFFE
  // and must not sign-extend into the half that holds q.
  EXPECT_EQ(cell_key({1, -2}), 0x00000001FFFFFFFEull);
  EXPECT_EQ(key_cell(cell_key({-7, 9})), (HexCoord{-7, 9}));
  // The directions go once around a cell.
  for (size_t d = 0; d < 6; ++d) EXPECT_EQ(hex_distance(HEX_DIRECTIONS[d], HEX_DIRECTIONS[(d + 1) % 6]), 1);
}

TEST(HexGridTest, CellMapHoldsTheAllOnesKey) {
  CellMap map;
  EXPECT_FALSE(map.contains(cell_key({-1, -1})));
  // Both halves of this key are all ones, so a map that reserved that value to mark a free slot
  // would lose the cell (-1, -1).
  EXPECT_TRUE(map.insert(cell_key({-1, -1}), 7));
  EXPECT_FALSE(map.insert(cell_key({-1, -1}), 8));
  // Adds 80 keys with values 60 to 139. Together with the all-ones key that makes the 81 entries
  // checked below, and q = -40 maps to 60.
  for (int32_t q = -40; q < 40; ++q) EXPECT_TRUE(map.insert(cell_key({q, 3}), static_cast<uint32_t>(q + 100)));
  EXPECT_EQ(*map.find(cell_key({-1, -1})), 7u);
  EXPECT_EQ(*map.find(cell_key({-40, 3})), 60u);
  EXPECT_EQ(map.size(), 81u);
}

// Rings are walked dq ascending, then dr ascending, exactly the cells at
// distance k: checked against the square scan for the first rings.
TEST(HexGridTest, RingOrderMatchesTheSquareScan) {
  EXPECT_THAT(ring({0, 0}, 1), ElementsAre(HexCoord{-1, 0}, HexCoord{-1, 1}, HexCoord{0, -1}, HexCoord{0, 1},
                                           HexCoord{1, -1}, HexCoord{1, 0}));
  // A centre off the origin with mixed signs shows that the order follows the offsets, not the
  // absolute coordinates.
  const HexCoord centre{3, -5};
  for (int32_t k = 0; k <= 7; ++k) {
    std::vector<HexCoord> scan;
    for (int32_t dq = -k; dq <= k; ++dq) {
      for (int32_t dr = -k; dr <= k; ++dr) {
        // The distance is taken on the offset from the origin, and the centre is added afterwards.
        // The loop nesting gives the expected order, so the comparison below checks sequence as
        // well as membership.
        if (hex_distance({0, 0}, {dq, dr}) == k) scan.push_back({centre.q + dq, centre.r + dr});
      }
    }
    EXPECT_EQ(ring(centre, k), scan) << "ring " << k;
  }
}

TEST(HexGridTest, SpiralEmpty) {
  const PlacementState empty;
  EXPECT_EQ(spiral_empty(empty, {4, 4}, 0), (HexCoord{4, 4}));
  EXPECT_EQ(spiral_empty(empty, {4, 4}, 5), (HexCoord{4, 4}));
  // A negative limit leaves no ring to search, so even a free centre is not returned. Limit 0
  // above still covers the centre itself.
  EXPECT_EQ(spiral_empty(empty, {4, 4}, -1), std::nullopt);
  EXPECT_EQ(spiral_empty(occupied({{0, 0}}), {0, 0}, SPIRAL_MAX_RING), (HexCoord{-1, 0}));
  std::vector<HexCoord> full;
  // Rings 0 to 2 hold 1 + 6 + 12 = 19 cells, a solid disc without gaps.
  for (int32_t k = 0; k <= 2; ++k) {
    for (HexCoord c : ring({0, 0}, k)) full.push_back(c);
  }
  const PlacementState rings = occupied(full);
  EXPECT_EQ(spiral_empty(rings, {0, 0}, 2), std::nullopt);
  // The limit is inclusive: 2 finds nothing, while 3 reaches the next ring, whose walk starts at
  // dq = -3, dr = 0.
  EXPECT_EQ(spiral_empty(rings, {0, 0}, 3), (HexCoord{-3, 0}));
}

TEST(HexGridTest, FindEmptyAdjacent) {
  struct Case {
    std::vector<HexCoord> taken;
    std::vector<HexCoord> group;
    HexCoord target;
    // Where a group is given, this is the occupied origin, so returning it by mistake would fail
    // the case.
    HexCoord fallback;
    HexCoord expected;
  };
  // With target (5, 0), the neighbour (1, 0) is 4 steps away while (1, -1) and (0, 1) are 5, so
  // the target outweighs the smallest-q rule. In the last case the fallback and the target are
  // both taken, and the spiral's first ring begins at (-1, 0).
  const std::vector<Case> cases = {
      // All six neighbours score 1: smallest q, then smallest r.
      {{{0, 0}}, {{0, 0}}, {0, 0}, {0, 0}, {-1, 0}},
      {{{0, 0}}, {{0, 0}}, {5, 0}, {0, 0}, {1, 0}},
      // The packing example: after (0, 0) and (-1, 0), (-1, 1) wins.
      {{{0, 0}, {-1, 0}}, {{0, 0}, {-1, 0}}, {0, 0}, {0, 0}, {-1, 1}},
      // No group: the fallback when it is free, else the spiral around the target.
      {{{0, 0}}, {}, {0, 0}, {2, 2}, {2, 2}},
      {{{0, 0}, {2, 2}}, {}, {0, 0}, {2, 2}, {-1, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_empty_adjacent(c.group, c.target, c.fallback, occupied(c.taken)), c.expected);
  }
}

TEST(PlacementStateTest, PlaceAndSwap) {
  PlacementState state = occupied({{0, 0}, {1, 0}});
  auto again = state.place(5, {1, 0});
  // Stops the test here if the placement succeeded, because the next line reads the error.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "pack: double-place at (1, 0): 5 would overwrite 1");
  EXPECT_EQ(*state.occupant({1, 0}), 1u);
  state.swap({0, 0}, {1, 0});
  EXPECT_EQ(*state.occupant({0, 0}), 1u);
  EXPECT_EQ(*state.occupant({1, 0}), 0u);
  state.swap({7, 7}, {7, 7});  // the same cell: nothing, even when empty
  // Neither the refused placement nor the swaps change the number of occupied cells.
  EXPECT_EQ(state.size(), 2u);
}

TEST(PlacementStateDeathTest, SwapOfAnEmptyCellStops) {
  PlacementState state = occupied({{0, 0}});
  // A death test runs its statement in a child process, so this `state` still holds its one leaf
  // for the checks that follow. The message is matched as a regular expression, hence the escaped
  // parentheses.
  EXPECT_DEATH(state.swap({3, 4}, {0, 0}), "PlacementState::swap: cell \\(3, 4\\) is empty");
  EXPECT_DEATH(state.swap({0, 0}, {5, 6}), "PlacementState::swap: cell \\(5, 6\\) is empty");
  // With both cells empty, the message names the first argument.
  EXPECT_DEATH(state.swap({1, 1}, {2, 2}), "cell \\(1, 1\\) is empty");
}

}  // namespace
}  // namespace tessary::layout
