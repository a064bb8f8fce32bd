// The library's steps against their plain forms (literal_layout) on many
// random inputs: same cells, same swap counts, same reports. The library
// finds the same swaps without rescanning or re-searching everything and
// without the exact sum for pairs its bound rules out; any divergence in
// order, a pair wrongly ruled out or a different contiguity decision shows
// up here. The plain forms are quadratic; the whole file takes about a
// minute under the sanitizers on a busy machine, a few seconds in release.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "layout/iswap.h"
#include "layout/pack.h"
#include "layout/synthetic.h"
#include "layout/xswap.h"
#include "literal_layout.h"
#include "test_inputs.h"

namespace tessary::layout {
namespace {

using testing::input_from_paths;
using testing::random_files_input;

void expect_same_run(const LayoutInput& input, const std::string& name) {
  for (bool pack_only : {true, false}) {
    const runner::LayoutResult fast = runner::run_layout(input, pack_only);
    const runner::LayoutResult plain = testing::literal_run(input, pack_only);
    ASSERT_EQ(fast.coords, plain.coords) << name << (pack_only ? " pack-only" : "");
    EXPECT_EQ(fast.stats.iswap_swaps, plain.stats.iswap_swaps) << name;
    EXPECT_EQ(fast.stats.xswap_swaps, plain.stats.xswap_swaps) << name;
    EXPECT_EQ(fast.stats.sigma_link_after_xswap, plain.stats.sigma_link_after_xswap) << name;
    const auto report = validate::validate_layout(fast.coords, input.tree);
    const auto literal = testing::literal_validate(fast.coords, input.tree);
    EXPECT_EQ(report.torn, literal.torn) << name;
    EXPECT_EQ(report.sibling_gaps, literal.sibling_gaps) << name;
  }
}

TEST(EquivalenceTest, SyntheticInputs) {
  for (size_t n : {2u, 3u, 8u, 40u, 200u}) {
    for (uint64_t seed = 1; seed <= 3; ++seed) {
      for (float density : {0.7f, 3.0f}) {
        expect_same_run(synthetic::generate(n, seed, density),
                        "synthetic n=" + std::to_string(n) + " seed=" + std::to_string(seed));
      }
    }
  }
}

// Few, large folders: long intra-folder searches.
TEST(EquivalenceTest, FewLargeFolders) {
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> paths;
    const size_t n = 60 + seed * 30;
    for (size_t i = 0; i < n; ++i) paths.push_back(std::string(1, static_cast<char>('a' + rng() % 3)) + "/f" + std::to_string(i));
    std::vector<LayoutEdge> edges;
    for (size_t k = 0; k < n * 2; ++k) {
      edges.push_back({static_cast<uint32_t>(rng() % n), static_cast<uint32_t>(rng() % n),
                       static_cast<float>(1 + rng() % 3) * (seed % 2 ? 1.0f : 0.37f)});
    }
    expect_same_run(input_from_paths(paths, edges), "few folders seed=" + std::to_string(seed));
  }
}

// Loaded-style trees: one folder per file, leaves at the root, repeated
// and self links, fractional weights.
TEST(EquivalenceTest, LoadedStyleInputs) {
  for (uint32_t seed = 1; seed <= 7; ++seed) {
    expect_same_run(random_files_input(seed, 5 + seed * 25, seed * 50), "files seed=" + std::to_string(seed));
  }
}

// Leaves scattered over the cells of a packing and beyond: folders start
// torn, in several pieces and with holes, which is where the cross-folder
// search must fall back from its local test.
TEST(EquivalenceTest, ScatteredPlacements) {
  for (uint32_t seed = 1; seed <= 16; ++seed) {
    std::mt19937 rng(seed);
    const LayoutInput input = seed % 2 ? synthetic::generate(60 + seed * 5, seed, 2.0f)
                                       : random_files_input(seed, 40 + seed * 4, seed * 15);
    pack::PackResult packed = pack::pack_tree(input.tree, input.leaf_count);
    // Exchange random pairs of placed leaves, and move some to free cells
    // near the packing.
    std::vector<uint32_t> placed;
    for (uint32_t leaf = 0; leaf < input.leaf_count; ++leaf) {
      if (packed.state.occupant(packed.coords[leaf]) && *packed.state.occupant(packed.coords[leaf]) == leaf) {
        placed.push_back(leaf);
      }
    }
    for (size_t k = 0; k < placed.size() / 3; ++k) {
      const uint32_t a = placed[rng() % placed.size()];
      const uint32_t b = placed[rng() % placed.size()];
      packed.state.swap(packed.coords[a], packed.coords[b]);
      std::swap(packed.coords[a], packed.coords[b]);
    }
    std::vector<HexCoord> coords = packed.coords;
    PlacementState state;
    for (uint32_t leaf : placed) {
      HexCoord cell = coords[leaf];
      if (rng() % 6 == 0) {
        do {
          cell = {static_cast<int32_t>(rng() % 21) - 10, static_cast<int32_t>(rng() % 21) - 10};
        } while (state.occupied(cell) || packed.state.occupied(cell));
      }
      while (state.occupied(cell)) cell = cell + HexCoord{7, 0};  // a moved leaf took it
      ASSERT_TRUE(state.place(leaf, cell).ok());
      coords[leaf] = cell;
    }
    const auto adjacency = edges::build_adjacency(input.leaf_count, input.edges);
    auto fast_coords = coords;
    auto fast_state = state;
    auto plain_coords = coords;
    auto plain_state = state;
    const std::string name = "scattered seed=" + std::to_string(seed);
    EXPECT_EQ(iswap::iswap(fast_coords, fast_state, input.tree, adjacency),
              testing::literal_iswap(plain_coords, plain_state, input.tree, adjacency))
        << name;
    ASSERT_EQ(fast_coords, plain_coords) << name;
    xswap::CrossSwapper swapper(input.tree, input.leaf_count);
    for (int pass = 0; pass < 4; ++pass) {
      EXPECT_EQ(swapper.pass(fast_coords, fast_state, adjacency),
                testing::literal_xswap(plain_coords, plain_state, input.tree, adjacency))
          << name << " pass " << pass;
      ASSERT_EQ(fast_coords, plain_coords) << name << " pass " << pass;
    }
    const auto report = validate::validate_layout(fast_coords, input.tree);
    const auto literal = testing::literal_validate(fast_coords, input.tree);
    EXPECT_EQ(report.torn, literal.torn) << name;
    EXPECT_EQ(report.sibling_gaps, literal.sibling_gaps) << name;
  }
}

// The in-folder search alone on one big folder "a" (plus a few leaves in
// "b" whose cells stay fixed), leaves on random distinct cells of a disc,
// random links. Folder sizes sit around the filter's block of 64 leaves;
// the weight sets put many deltas at or next to the threshold, include
// zero weights and a hub with many links, and a negative weight (which
// turns the filter off) must still give the plain result.
TEST(EquivalenceTest, InFolderSearchOnRandomFolders) {
  struct WeightSet {
    const char* name;
    std::vector<float> weights;
  };
  const std::vector<WeightSet> weight_sets = {
      {"whole", {1.0f, 2.0f, 3.0f}},
      {"near threshold", {0.005f, 0.0025f, 0.01f, 0.00999f, 0.0050001f}},
      {"fractional and zero", {0.0f, 1.0f / 3.0f, 0.7f, 1.4142135f, 0.0f}},
      {"one negative", {1.0f, 2.0f, -0.5f, 1.5f}},
  };
  for (size_t folder : {2u, 63u, 64u, 65u, 100u}) {
    for (const WeightSet& set : weight_sets) {
      for (uint32_t seed = 1; seed <= 2; ++seed) {
        std::mt19937 rng(seed * 1000 + static_cast<uint32_t>(folder));
        const size_t outside = 5;
        const size_t n = folder + outside;
        std::vector<std::string> paths;
        for (size_t i = 0; i < n; ++i) paths.push_back((i < folder ? "a/f" : "b/f") + std::to_string(i));
        std::vector<LayoutEdge> edges;
        const size_t links = folder * (1 + seed % 3);
        for (size_t k = 0; k < links; ++k) {
          // Leaf 0 is a hub: a quarter of the links start there.
          const auto a = static_cast<uint32_t>(k % 4 == 0 ? 0 : rng() % n);
          const auto b = static_cast<uint32_t>(rng() % n);
          edges.push_back({a, b, set.weights[rng() % set.weights.size()]});
        }
        const LayoutInput input = input_from_paths(paths, edges);
        std::vector<HexCoord> coords(n);
        PlacementState state;
        const auto radius = static_cast<int32_t>(2 + folder / 6);
        for (uint32_t leaf = 0; leaf < n; ++leaf) {
          HexCoord cell;
          do {
            cell = {static_cast<int32_t>(rng() % (2 * radius + 1)) - radius,
                    static_cast<int32_t>(rng() % (2 * radius + 1)) - radius};
          } while (state.occupied(cell));
          ASSERT_TRUE(state.place(leaf, cell).ok());
          coords[leaf] = cell;
        }
        const auto adjacency = edges::build_adjacency(n, input.edges);
        auto fast_coords = coords;
        auto fast_state = state;
        const uint32_t fast = iswap::iswap(fast_coords, fast_state, input.tree, adjacency);
        const uint32_t plain = testing::literal_iswap(coords, state, input.tree, adjacency);
        const std::string name =
            std::string(set.name) + " folder=" + std::to_string(folder) + " seed=" + std::to_string(seed);
        EXPECT_EQ(fast, plain) << name;
        ASSERT_EQ(fast_coords, coords) << name;
        for (uint32_t leaf = 0; leaf < n; ++leaf) ASSERT_EQ(*fast_state.occupant(coords[leaf]), leaf) << name;
      }
    }
  }
}

// Validation of any coordinates, members sharing cells included (which a
// layout run never produces: the one-pass form then gives way to searches
// folder by folder).
TEST(EquivalenceTest, ValidationOfArbitraryCells) {
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    std::mt19937 rng(seed);
    const LayoutInput input = seed % 2 ? synthetic::generate(20 + seed * 3, seed, 1.0f)
                                       : random_files_input(seed, 20 + seed * 3, 0);
    const int32_t span = 2 + static_cast<int32_t>(seed % 5);
    std::vector<HexCoord> coords(input.leaf_count);
    for (HexCoord& c : coords) {
      c = {static_cast<int32_t>(rng() % (2 * span + 1)) - span, static_cast<int32_t>(rng() % (2 * span + 1)) - span};
    }
    const auto report = validate::validate_layout(coords, input.tree);
    const auto literal = testing::literal_validate(coords, input.tree);
    EXPECT_EQ(report.torn, literal.torn) << seed;
    EXPECT_EQ(report.sibling_gaps, literal.sibling_gaps) << seed;
  }
}

}  // namespace
}  // namespace tessary::layout
