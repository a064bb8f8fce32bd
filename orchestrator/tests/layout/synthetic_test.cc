// The synthetic input: paths, link count, links, determinism.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "layout/synthetic.h"

namespace tessary::layout::synthetic {
namespace {

using ::testing::ElementsAre;

TEST(SyntheticTest, WorkedExamples) {
  struct Case {
    size_t n;
    std::vector<std::string> paths;
    std::vector<LayoutEdge> links;
  };
  // Links are compared as a list, so their order and the direction of each pair are pinned too.
  // The link target is a ceiling, not a promise: three leaves have 3 pairs against a target of 5,
  // and eight leaves end with 9 links against 12. The first three paths match in both cases, so a
  // leaf's path does not shift when n grows.
  const std::vector<Case> cases = {
      {3, {"tools/api/mod/file0.rs", "packages/test/lib/file1.rs", "apps/api/impl/file2.rs"},
       {{1, 2, 2.0f}, {0, 1, 1.0f}, {0, 2, 1.0f}}},
      {8,
       {"tools/api/mod/file0.rs", "packages/test/lib/file1.rs", "apps/api/impl/file2.rs", "apps/core/lib/file3.rs",
        "apps/io/src/file4.rs", "apps/api/impl/file5.rs", "packages/test/lib/file6.rs", "packages/core/src/file7.rs"},
       {{6, 1, 3.0f}, {0, 4, 2.0f}, {5, 2, 3.0f}, {1, 7, 1.0f}, {4, 6, 1.0f}, {6, 0, 2.0f}, {7, 3, 3.0f},
        {7, 0, 1.0f}, {4, 3, 3.0f}}},
  };
  for (const Case& c : cases) {
    const LayoutInput input = generate(c.n, 42, 1.5f);
    EXPECT_EQ(input.paths, c.paths) << c.n;
    EXPECT_EQ(input.edges, c.links) << c.n;
    EXPECT_EQ(input.leaf_count, c.n);
    EXPECT_FALSE(input.semantic_ids || input.quor_ids || input.degrees);
  }
  EXPECT_EQ(link_target(3, 1.5f), 5u);  // 4.5 rounds away from zero
  EXPECT_EQ(link_target(8, 1.5f), 12u);
}

TEST(SyntheticTest, SmallAndDegenerateInputsHaveNoLinks) {
  const LayoutInput none = generate(0, 42, 1.5f);
  EXPECT_TRUE(none.paths.empty());
  // The root folder exists even without leaves.
  EXPECT_EQ(none.tree.folders.size(), 1u);
  EXPECT_TRUE(none.edges.empty());
  EXPECT_THAT(generate(1, 7, 100.0f).paths, ElementsAre(::testing::EndsWith("/file0.rs")));
  // A single leaf has no other leaf to link to, however high the density.
  EXPECT_TRUE(generate(1, 7, 100.0f).edges.empty());
  // NaN fails every ordered comparison, so a check written as `density <= 0` would let it through
  // to the integer conversion.
  for (float density : {0.0f, -2.0f, std::numeric_limits<float>::quiet_NaN()}) {
    EXPECT_TRUE(generate(50, 42, density).edges.empty()) << density;
    EXPECT_EQ(link_target(50, density), 0u);
  }
  // 10 times 1e30 is far above the 64-bit range, where a plain float-to-integer conversion is
  // undefined, so the target saturates instead.
  EXPECT_EQ(link_target(10, 1e30f), std::numeric_limits<uint64_t>::max());
}

// A density far beyond the possible pairs asks for more links than exist;
// generation stops once every pair is linked instead of spending a try
// budget that no run could finish.
TEST(SyntheticTest, HugeDensityEndsWithEveryPairLinked) {
  const LayoutInput input = generate(6, 3, 1e30f);
  // Six leaves form 6 * 5 / 2 = 15 unordered pairs.
  EXPECT_EQ(input.edges.size(), 15u);
  for (const LayoutEdge& e : input.edges) EXPECT_NE(e.a, e.b);
}

TEST(SyntheticTest, SameArgumentsSameInput) {
  const LayoutInput a = generate(500, 9, 2.0f);
  const LayoutInput b = generate(500, 9, 2.0f);
  const LayoutInput other = generate(500, 10, 2.0f);
  EXPECT_EQ(a.paths, b.paths);
  EXPECT_EQ(a.edges, b.edges);
  // The seed must affect the paths as well as the links.
  EXPECT_NE(a.paths, other.paths);
  // 500 leaves at density 2 ask for 1000 links out of 124750 possible pairs, and here the target
  // is met in full.
  EXPECT_EQ(a.edges.size(), 1000u);
  EXPECT_EQ(a.tree.folders[0].subtree_count, 500u);
}

}  // namespace
}  // namespace tessary::layout::synthetic
