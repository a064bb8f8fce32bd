// The commit payload built from a loaded-style input: the per-file cap,
// REGION nodes, the three edge groups and the text forms they carry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "layout/commit.h"
#include "test_inputs.h"

namespace tessary::layout::commit {
namespace {

using ::testing::ElementsAre;

// Files with symbols given by id; degrees as given.
LayoutInput symbols(std::vector<std::pair<std::string, std::string>> file_and_id, std::vector<uint32_t> degrees) {
  // Entries may repeat a file: each pair becomes one leaf, numbered by its position, and the file
  // itself becomes a folder holding its symbols. The caller's order therefore fixes the leaf
  // numbers that coordinates, degrees and kept lists refer to.
  LayoutInput input;
  std::vector<std::string> ids;
  for (auto& [file, id] : file_and_id) {
    input.paths.push_back(file);
    ids.push_back(id);
  }
  input.leaf_count = ids.size();
  std::vector<tree::LeafRef> refs;
  for (size_t i = 0; i < ids.size(); ++i) refs.push_back({input.paths[i], static_cast<uint32_t>(i), ids[i]});
  input.tree = tree::FolderTree::from_leaves(refs, config::null_log_sink());
  // The ids are given away only here, after the leaf count and the refs have been taken from them.
  input.semantic_ids = std::move(ids);
  input.degrees = std::move(degrees);
  return input;
}

TEST(CommitTextTest, HelperForms) {
  // The slash is encoded too, so a whole path becomes one segment of a node id.
  EXPECT_EQ(percent_encode_path("a b/c#d"), "a%20b%2Fc%23d");
  EXPECT_EQ(percent_encode_path("x%y:z?.rs"), "x%25y%3Az%3F.rs");
  EXPECT_EQ(json_quote("a\"b\\c\td\ne\rf\x01/\x7f\xc3\xa9"), "\"a\\\"b\\\\c\\td\\ne\\rf\\u0001/\x7f\xc3\xa9\"");
  EXPECT_EQ(json_quote(std::string("\b\f", 2)), "\"\\u0008\\u000c\"");
  EXPECT_EQ(utc_timestamp(0), "1970-01-01T00:00:00Z");
  // Times before the epoch are clamped to it.
  EXPECT_EQ(utc_timestamp(-5), "1970-01-01T00:00:00Z");
  // 951782400 is 11016 whole days: 10957 up to 2000-01-01 plus 59 more, which lands on the leap
  // day.
  EXPECT_EQ(utc_timestamp(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(utc_timestamp(1700000000), "2023-11-14T22:13:20Z");
  EXPECT_THAT(now_utc_timestamp(), ::testing::MatchesRegex("20[0-9][0-9]-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z"));
  EXPECT_EQ(short_name("a::b->c->name"), "name");
  EXPECT_EQ(short_name("plain"), "plain");
}

TEST(CommitPayloadTest, PerFileCap) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> symbols;
    std::vector<uint32_t> degrees;
    uint64_t cap;
    std::vector<uint32_t> kept;
    OverflowMap overflow;
  };
  // In the overflow map the first number is how many symbols the file lost and the second is the
  // cap. In the "one over" case, degrees 5, 1, 3 under a cap of 2 drop leaf 1, giving {1, 2}.
  const std::vector<Case> cases = {
      {"exactly the cap", {{"a.rs", "x"}, {"a.rs", "y"}}, {1, 2}, 2, {0, 1}, {}},
      {"one over: the smallest degree goes", {{"a.rs", "x"}, {"a.rs", "y"}, {"a.rs", "z"}}, {5, 1, 3}, 2, {0, 2},
       {{"a.rs", {1, 2}}}},
      {"equal degrees: by short name", {{"a.rs", "m->beta"}, {"a.rs", "k->alpha"}}, {2, 2}, 1, {1},
       {{"a.rs", {1, 1}}}},
      {"equal short names: by whole id", {{"a.rs", "q->n"}, {"a.rs", "p->n"}}, {0, 0}, 1, {1}, {{"a.rs", {1, 1}}}},
      {"missing degrees count as 0", {{"a.rs", "b"}, {"a.rs", "a"}, {"b.rs", "c"}}, {4}, 1, {0, 2},
       {{"a.rs", {1, 1}}}},
      {"a cap of 0 drops everything", {{"a.rs", "x"}, {"b.rs", "y"}}, {1, 1}, 0, {}, {{"a.rs", {1, 0}}, {"b.rs", {1, 0}}}},
  };
  for (const Case& c : cases) {
    const Selection selection = select_placeable(symbols(c.symbols, c.degrees), c.cap);
    // The comparison is ordered: with degrees 1 and 2 under a cap of 2, the expected {0, 1}
    // follows leaf numbers, not falling degree.
    EXPECT_EQ(selection.kept, c.kept) << c.name;
    EXPECT_EQ(selection.overflow, c.overflow) << c.name;
  }
  // This input has a leaf but no semantic ids, so nothing can be kept however large the cap.
  EXPECT_TRUE(select_placeable(testing::input_from_paths({"a/b"}), 5).kept.empty());
}

TEST(CommitPayloadTest, RegionsEdgesAndMetadata) {
  const LayoutInput input =
      symbols({{"src/a b.rs", "s1"}, {"src/a b.rs", "s2"}, {"src/a b.rs", "s3"}, {"t\"ab.rs", "s4"}}, {3, 2, 1, 0});
  // Coordinates are matched by leaf number before the cap applies. Leaf 2 (s3, degree 1) is the
  // one cut, so its cell 1,1 must not turn up in any edge, and s4 still gets -1,0.
  const std::vector<HexCoord> coords = {{0, 0}, {3, -2}, {1, 1}, {-1, 0}};
  auto payload = build_payload(input, coords, 2, "2024-01-02T03:04:05Z");
  ASSERT_TRUE(payload.ok());
  // Folders: root, src, src/a b.rs, t"ab.rs.
  ASSERT_EQ(payload->nodes.size(), 4u);
  const quor::WireNode& root = payload->nodes[0];
  // A region id joins the folder's depth and its encoded path; the root's path is written as a
  // dot.
  EXPECT_EQ(root.id, "REGION::0::.");
  EXPECT_EQ(root.name, "/");
  EXPECT_EQ(root.file, "<virtual>/layout-pack/.");
  EXPECT_EQ(root.node_type, "REGION");
  EXPECT_FALSE(root.semantic_id.has_value());
  EXPECT_FALSE(root.exported);
  EXPECT_EQ(root.metadata, "{\"_source\":\"layout-pack\",\"depth\":0,\"path\":\".\",\"kind\":\"folder\",\"name\":\"/\"}");
  const quor::WireNode& file = payload->nodes[2];
  // Only the id carries the encoded path; the name and metadata keep the raw text.
  EXPECT_EQ(file.id, "REGION::2::src%2Fa%20b.rs");
  EXPECT_EQ(file.name, "a b.rs");
  EXPECT_EQ(file.metadata,
            "{\"_source\":\"layout-pack\",\"depth\":2,\"path\":\"src/a b.rs\",\"kind\":\"file\",\"name\":\"a b.rs\","
            "\"overflow_skipped\":1,\"hard_cap\":2}");
  // A file that lost no symbols has neither overflow_skipped nor hard_cap in its metadata.
  EXPECT_EQ(payload->nodes[3].metadata,
            "{\"_source\":\"layout-pack\",\"depth\":1,\"path\":\"t\\\"ab.rs\",\"kind\":\"file\",\"name\":\"t\\\"ab.rs\"}");

  const std::string contains = "{\"_source\":\"layout-pack\"}";
  std::vector<std::string> edges;
  for (const quor::WireEdge& e : payload->edges) edges.push_back(e.edge_type + " " + e.src + " " + e.dst);
  // The order is part of the check: folder to folder, then file to kept symbol, then symbol to
  // cell. The quote in t"ab.rs stays as it is in the id, since percent encoding leaves it alone.
  EXPECT_THAT(edges, ElementsAre("CONTAINS REGION::0::. REGION::1::src", "CONTAINS REGION::0::. REGION::1::t\"ab.rs",
                                 "CONTAINS REGION::1::src REGION::2::src%2Fa%20b.rs",
                                 "CONTAINS REGION::2::src%2Fa%20b.rs s1", "CONTAINS REGION::2::src%2Fa%20b.rs s2",
                                 "CONTAINS REGION::1::t\"ab.rs s4", "LAYOUT_POSITION s1 HEX::0,0",
                                 "LAYOUT_POSITION s2 HEX::3,-2", "LAYOUT_POSITION s4 HEX::-1,0"));
  EXPECT_EQ(payload->edges[0].metadata, contains);
  // Six CONTAINS edges fill indices 0 to 5, so index 7 is the second position edge, that of s2.
  EXPECT_EQ(payload->edges[7].metadata,
            "{\"_source\":\"layout-pack\",\"q\":3,\"r\":-2,\"committed_at\":\"2024-01-02T03:04:05Z\"}");
  EXPECT_EQ(payload->region_nodes, 4u);
  EXPECT_EQ(payload->layout_position_edges, 3u);
  // Three links between folders plus three from files to kept symbols; s3 adds none.
  EXPECT_EQ(payload->contains_edges, 3u + 3u);
  EXPECT_EQ(payload->overflow.size(), 1u);
}

TEST(CommitPayloadTest, InputsThatCannotBeCommitted) {
  const LayoutInput synthetic = testing::input_from_paths({"a/b.rs"});
  auto without_ids = build_payload(synthetic, std::vector<HexCoord>{{0, 0}}, 5, "t");
  ASSERT_FALSE(without_ids.ok());
  EXPECT_EQ(without_ids.error().message,
            "commit_layout: input lacks semantic IDs (synthetic mode?). Only QUOR-loaded layouts can be committed.");
  // Two ids with one coordinate must give an error instead of a payload that covers only the first
  // symbol.
  auto misaligned = build_payload(symbols({{"a.rs", "x"}, {"a.rs", "y"}}, {}), std::vector<HexCoord>{{0, 0}}, 5, "t");
  ASSERT_FALSE(misaligned.ok());
  EXPECT_EQ(misaligned.error().message,
            "commit_layout: coord count 1 != semantic ID count 2 (runner produced misaligned output)");
}

}  // namespace
}  // namespace tessary::layout::commit
