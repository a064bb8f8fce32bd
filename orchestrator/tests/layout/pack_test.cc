// The packer on the worked examples, the region search around taken cells
// and what is left unplaced.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "layout/pack.h"
#include "test_inputs.h"

namespace tessary::layout::pack {
namespace {

using ::testing::ElementsAre;
using testing::input_from_paths;

PlacementState occupied(const std::vector<HexCoord>& cells) {
  PlacementState state;
  for (size_t i = 0; i < cells.size(); ++i) EXPECT_TRUE(state.place(static_cast<uint32_t>(i + 1000), cells[i]).ok());
  return state;
}

// The cells around (0, 0) within distance r.
std::vector<HexCoord> disc(int32_t r) {
  std::vector<HexCoord> cells;
  for (int32_t q = -r; q <= r; ++q) {
    for (int32_t s = -r; s <= r; ++s) {
      if (hex_distance({0, 0}, {q, s}) <= r) cells.push_back({q, s});
    }
  }
  return cells;
}

TEST(PackTest, WorkedExamples) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<HexCoord> expected;
  };
  const std::vector<Case> cases = {
      // Root members one by one next to what is placed.
      {{"a.rs", "b.rs", "c.rs"}, {{0, 0}, {-1, 0}, {-1, 1}}},
      // One child folder of four: a region flood-filled from (0, 0).
      {{"d/a.rs", "d/b.rs", "d/c.rs", "d/e.rs"}, {{0, 0}, {1, 0}, {1, -1}, {0, -1}}},
      // Equal siblings in path order: a/b before a/c; then the seed next
      // to a/b toward (0, 0).
      {{"a/c/x", "a/b/y"}, {{-1, 0}, {0, 0}}},
  };
  for (const Case& c : cases) {
    const LayoutInput input = input_from_paths(c.paths);
    const PackResult packed = pack_tree(input.tree, input.leaf_count);
    EXPECT_EQ(packed.coords, c.expected) << c.paths[0];
    EXPECT_EQ(packed.state.size(), c.paths.size());
  }
}

TEST(PackTest, LeavesInNoFolderKeepTheOriginAndNoCell) {
  LayoutInput input = input_from_paths({"d/a.rs", "d/b.rs"});
  input.tree.folders[1].members = {1};  // leaf 0 belongs to no folder
  input.tree.compute_subtree_sizes();
  const PackResult packed = pack_tree(input.tree, 3);
  EXPECT_EQ(packed.coords[0], (HexCoord{0, 0}));
  EXPECT_EQ(packed.coords[2], (HexCoord{0, 0}));
  EXPECT_EQ(packed.state.size(), 1u);
  EXPECT_EQ(*packed.state.occupant({0, 0}), 1u);
}

TEST(PackTest, FloodFillEmpty) {
  const PlacementState state = occupied({{0, 0}});
  EXPECT_EQ(flood_fill_empty(state, 3, {0, 0}), std::nullopt);
  EXPECT_THAT(*flood_fill_empty(state, 0, {2, 2}), ElementsAre(HexCoord{2, 2}));
  EXPECT_THAT(*flood_fill_empty(state, 1, {2, 2}), ElementsAre(HexCoord{2, 2}));
  EXPECT_THAT(*flood_fill_empty(state, 3, {1, 0}), ElementsAre(HexCoord{1, 0}, HexCoord{2, 0}, HexCoord{2, -1}));
  // A hole of one cell inside a ring of taken cells.
  std::vector<HexCoord> walls;
  for (HexCoord d : HEX_DIRECTIONS) walls.push_back(d);
  EXPECT_EQ(flood_fill_empty(occupied(walls), 2, {0, 0}), std::nullopt);
}

TEST(PackTest, ReserveClusterMovesOffTakenSeedsAndSmallHoles) {
  // A taken seed moves to the first free cell in ring order.
  EXPECT_THAT(reserve_cluster({0, 0}, 1, occupied({{0, 0}})), ElementsAre(HexCoord{-1, 0}));
  // The seed (0, 0) is a one-cell hole inside the taken ring 1; a region
  // of two starts from the first free ring cell in ring order, ring 2's
  // first cell (-2, 0), and grows to its first free neighbour (-1, -1).
  std::vector<HexCoord> walls;
  for (HexCoord d : HEX_DIRECTIONS) walls.push_back(d);
  EXPECT_THAT(reserve_cluster({0, 0}, 2, occupied(walls)), ElementsAre(HexCoord{-2, 0}, HexCoord{-1, -1}));
  // Holes of many sizes around the seed: the region of 40 still is one
  // connected patch of free cells.
  std::vector<HexCoord> taken;
  for (HexCoord c : disc(6)) {
    if (hex_distance({0, 0}, c) == 2 || hex_distance({0, 0}, c) == 5) taken.push_back(c);
  }
  const PlacementState state = occupied(taken);
  const std::vector<HexCoord> region = reserve_cluster({0, 0}, 40, state);
  EXPECT_EQ(region.size(), 40u);
  for (HexCoord c : region) EXPECT_FALSE(state.occupied(c));
  EXPECT_GE(hex_distance({0, 0}, region.front()), 3);
}

TEST(PackDeathTest, NoRootStops) {
  tree::FolderTree empty;
  EXPECT_DEATH(pack_tree(empty, 0), "pack_tree: root folder");
}

}  // namespace
}  // namespace tessary::layout::pack
