// Validation on hand-placed leaves: torn folders and sibling gaps.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "layout/validate.h"
#include "test_inputs.h"

namespace tessary::layout::validate {
namespace {

using testing::input_from_paths;

// Runs validate_layout on small hand-made trees and compares the torn folders and gap count with
// expected values, then checks the report's text and the filter that drops empty folders. Each
// table row becomes a tree through input_from_paths, and its cells go in beside that tree.
struct Case {
  const char* name;
  std::vector<std::string> paths;
  // Parallel to paths: cells[i] places the leaf of paths[i].
  std::vector<HexCoord> cells;
  std::vector<TornFolder> torn;
  // Pairs of sibling folders that do not touch: a, b and c at 0, 2 and 4 give 3.
  uint32_t gaps;
};

TEST(ValidateTest, TornFoldersAndSiblingGaps) {
  const std::vector<Case> cases = {
      {"two leaves with an empty cell between", {"f/a", "f/b"}, {{0, 0}, {2, 0}},
       {{".", 2, 1}, {"f", 2, 1}}, 0},
      {"the middle cell filled", {"f/a", "f/b", "f/c"}, {{0, 0}, {2, 0}, {1, 0}}, {}, 0},
      {"a single leaf is never torn", {"f/a"}, {{5, 5}}, {}, 0},
      {"three siblings in a row: the outer two do not touch",
       {"a/x", "b/x", "c/x"}, {{0, 0}, {1, 0}, {2, 0}}, {}, 1},
      {"three siblings apart", {"a/x", "b/x", "c/x"}, {{0, 0}, {2, 0}, {4, 0}},
       {{".", 3, 1}}, 3},
      // The connected count is taken from the first member's cell: the
      // first folder with members is f (leaves 0 and 1, apart from leaf 2).
      {"counted from the first member", {"f/a", "f/b", "g/c"}, {{0, 0}, {1, 0}, {5, 5}},
       {{".", 3, 2}}, 1},
  };
  for (const Case& c : cases) {
    const LayoutInput input = input_from_paths(c.paths);
    const ValidationReport report = validate_layout(c.cells, input.tree);
    // Order counts here: the root's entry must come before f's.
    EXPECT_EQ(report.torn, c.torn) << c.name;
    EXPECT_EQ(report.sibling_gaps, c.gaps) << c.name;
  }
}

TEST(ValidateTest, ReportText) {
  ValidationReport report;
  EXPECT_EQ(report.text(), "pack validation: torn=0  sibling_gaps=0\n");
  EXPECT_EQ(report.torn_lines(), "");
  // The text prints the two counts swapped: 5, 3 reads as 3/5.
  report.torn = {{"src/a", 5, 3}, {".", 9, 8}};
  report.sibling_gaps = 4;
  EXPECT_EQ(report.text(),
            "pack validation: torn=2  sibling_gaps=4\n"
            "  torn: src/a (3/5 connected)\n"
            "  torn: . (8/9 connected)\n");
}

TEST(ValidateTest, CollectNonemptyFoldersKeepsOrder) {
  // Indexed by folder id, not list position: ids 3 and 1 have counts 1 and 3, so they stay in list
  // order.
  const std::vector<uint64_t> counts = {0, 3, 0, 1};
  EXPECT_THAT(collect_nonempty_folders(std::vector<uint32_t>{3, 0, 1, 2}, counts), ::testing::ElementsAre(3u, 1u));
}

}  // namespace
}  // namespace tessary::layout::validate
