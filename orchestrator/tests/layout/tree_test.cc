// The folder tree: both builders, their orders and counts, and paths whose
// prefixes name folders elsewhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "layout/pack.h"
#include "layout/tree.h"

namespace tessary::layout::tree {
namespace {

using ::testing::ElementsAre;

// Lists the paths in folder index order, so a test comparing this list also pins the numbering,
// with the root at 0.
std::vector<std::string> paths_of(const FolderTree& tree) {
  std::vector<std::string> paths;
  for (const Folder& f : tree.folders) paths.push_back(f.path);
  return paths;
}

// Keeps the stored order of the children, which the ordering test below depends on.
std::vector<std::string> child_paths(const FolderTree& tree, uint32_t folder) {
  std::vector<std::string> paths;
  for (uint32_t c : tree.folders[folder].children) paths.push_back(tree.folders[c].path);
  return paths;
}

TEST(FolderTreeTest, FromLeavesWithoutEntriesIsTheRootAlone) {
  const FolderTree tree = FolderTree::from_leaves({}, config::null_log_sink());
  ASSERT_EQ(tree.folders.size(), 1u);
  EXPECT_EQ(tree.folders[0].path, ".");
  EXPECT_FALSE(tree.folders[0].parent.has_value());
  EXPECT_EQ(tree.folders[0].subtree_count, 0u);
  EXPECT_EQ(tree.max_depth(), 0u);
}

TEST(FolderTreeTest, DuplicateIdInOneFolderIsDroppedWithAWarning) {
  std::vector<config::LogEvent> events;
  // Both entries name the same file and the same id but different leaves, 0 and 1, which makes the
  // second one a duplicate.
  const std::vector<LeafRef> entries = {{"src/a.rs", 0, "x"}, {"src/a.rs", 1, "x"}};
  const FolderTree tree = FolderTree::from_leaves(entries, [&](const config::LogEvent& e) { events.push_back(e); });
  EXPECT_THAT(paths_of(tree), ElementsAre(".", "src", "src/a.rs"));
  EXPECT_THAT(tree.folders[2].members, ElementsAre(0u));
  // The argument is the number of leaves, which sizes the index. The dropped leaf 1 keeps a slot
  // holding kNoFolder, so code that reads this index must expect leaves without a folder.
  EXPECT_THAT(tree.leaf_folder_index(2), ElementsAre(2u, kNoFolder));
  // Counts are 1 all the way up to the root, so the dropped leaf is not counted in any ancestor
  // either.
  for (const Folder& f : tree.folders) EXPECT_EQ(f.subtree_count, 1u) << f.path;
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, config::LogLevel::kWarn);
  EXPECT_EQ(events[0].message, "duplicate leaf_id in folder — keeping first, dropping duplicate");
  EXPECT_EQ(events[0].field("leaf_id"), "x");
  EXPECT_EQ(events[0].field("folder_path"), "src/a.rs");
  EXPECT_EQ(events[0].field("prior_idx"), "0");
  EXPECT_EQ(events[0].field("dup_idx"), "1");
}

TEST(FolderTreeTest, RootPathsAndMemberOrderById) {
  const std::vector<LeafRef> entries = {
      {".", 0, "r"}, {"", 1, "q"}, {"a.rs", 2, "9"}, {"a.rs", 3, "10"}, {"a.rs", 4, "1"}};
  const FolderTree tree = FolderTree::from_leaves(entries, config::null_log_sink());
  // Both "." and "" mean the root. Members are sorted by id, so leaf 1 with id "q" comes before
  // leaf 0 with id "r".
  EXPECT_THAT(tree.folders[0].members, ElementsAre(1u, 0u));
  // "1" < "10" < "9" byte-wise.
  EXPECT_THAT(tree.folders[tree.path_index.at("a.rs")].members, ElementsAre(4u, 3u, 2u));
  // Two leaves directly in the root plus three in a.rs.
  EXPECT_EQ(tree.folders[0].subtree_count, 5u);
}

TEST(FolderTreeTest, FromPathsPutsEachLeafInItsDirectory) {
  // The last component names the leaf itself and makes no folder, unlike `from_leaves`, where the
  // file becomes a folder. So "top.rs" lands in the root, and so does "./x.rs", whose directory is
  // ".".
  const std::vector<PathRef> entries = {{0, "packages/api/src/file0.rs"}, {1, "top.rs"}, {2, "./x.rs"}};
  const FolderTree tree = FolderTree::from_paths(entries);
  EXPECT_THAT(paths_of(tree), ElementsAre(".", "packages", "packages/api", "packages/api/src"));
  EXPECT_THAT(std::vector<uint32_t>({tree.folders[1].depth, tree.folders[2].depth, tree.folders[3].depth}),
              ElementsAre(1u, 2u, 3u));
  EXPECT_THAT(tree.folders[3].members, ElementsAre(0u));
  EXPECT_THAT(tree.folders[0].members, ElementsAre(1u, 2u));
  EXPECT_EQ(tree.max_depth(), 3u);
}

TEST(FolderTreeTest, ChildrenAreOrderedByPathBytes) {
  // The paths arrive in the order c, b.rs, b, so keeping insertion order would fail. "a/b" is a
  // prefix of "a/b.rs" and therefore sorts before it.
  const std::vector<PathRef> entries = {{0, "a/c/x"}, {1, "a/b.rs/x"}, {2, "a/b/x"}};
  const FolderTree tree = FolderTree::from_paths(entries);
  EXPECT_THAT(child_paths(tree, tree.path_index.at("a")), ElementsAre("a/b", "a/b.rs", "a/c"));
}

TEST(FolderTreeTest, PackingOrderIsLargerSubtreeFirstThenPath) {
  // Folder b holds 5 leaves and goes first although its path is not the smallest; a and c tie at 3
  // and are ordered by path.
  FolderTree tree = FolderTree::from_paths(std::vector<PathRef>{
      {0, "a/x"}, {1, "a/y"}, {2, "a/z"}, {3, "b/x"}, {4, "b/y"}, {5, "b/z"}, {6, "b/w"}, {7, "b/v"}, {8, "c/x"},
      {9, "c/y"}, {10, "c/z"}});
  const uint32_t empty = tree.ensure_folder("d");
  // The folder was added after the builder had counted, so the counts are computed again before
  // the packing order reads them. "d" ends with 0 and is left out of the order.
  tree.compute_subtree_sizes();
  std::vector<std::string> order;
  for (uint32_t f : nonempty_folders(tree, tree.folders[0].children)) order.push_back(tree.folders[f].path);
  EXPECT_THAT(order, ElementsAre("b", "a", "c"));
  EXPECT_EQ(tree.folders[empty].subtree_count, 0u);
}

// A prefix that names a folder made elsewhere is walked through but never
// linked twice: "./a.rs" must not make the root its own child, and
// "/abs/x.rs" beside "abs/y.rs" must not give "abs" two parents.
TEST(FolderTreeTest, EveryFolderHasOneParentWhateverThePaths) {
  const std::vector<std::vector<std::string>> cases = {
      {"./a.rs", "b.rs"},
      {"/abs/x.rs", "abs/y.rs", "abs/z.rs"},
      {"abs/y.rs", "/abs/x.rs"},
      {"a//b.rs", "a/b.rs", "./a/b.rs", "a/./b.rs"},
  };
  for (const auto& files : cases) {
    std::vector<LeafRef> entries;
    std::vector<std::string> ids;
    // Distinct ids keep the duplicate rule out of play. Spellings such as "a//b.rs" and "a/b.rs"
    // may share a folder, and equal ids there would drop leaves and break the count checked below.
    for (size_t i = 0; i < files.size(); ++i) ids.push_back("id" + std::to_string(i));
    for (size_t i = 0; i < files.size(); ++i) entries.push_back({files[i], static_cast<uint32_t>(i), ids[i]});
    const FolderTree tree = FolderTree::from_leaves(entries, config::null_log_sink());
    // A multiset keeps repeats, so a folder listed by two parents, or twice by one, shows a count
    // of 2. A plain set would hide it.
    std::multiset<uint32_t> linked;
    for (const Folder& f : tree.folders) linked.insert(f.children.begin(), f.children.end());
    // Starts at 1 because the root has no parent; it is checked separately after the loop.
    for (uint32_t f = 1; f < tree.folders.size(); ++f) {
      EXPECT_EQ(linked.count(f), 1u) << files[0] << ": " << tree.folders[f].path;
      ASSERT_TRUE(tree.folders[f].parent.has_value());
      // A parent always having the smaller index rules out cycles, and it means a pass from the
      // last folder to the first meets children before their parents.
      EXPECT_LT(*tree.folders[f].parent, f);
    }
    EXPECT_EQ(linked.count(0), 0u) << files[0];
    EXPECT_EQ(tree.folders[0].subtree_count, files.size()) << files[0];
    // Every leaf gets exactly one cell.
    const pack::PackResult packed = pack::pack_tree(tree, files.size());
    // The record holds one leaf per occupied cell, so a smaller size would mean that some leaf was
    // left without a cell.
    EXPECT_EQ(packed.state.size(), files.size()) << files[0];
  }
}

}  // namespace
}  // namespace tessary::layout::tree
