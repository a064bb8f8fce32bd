// Creating and opening the multi-shard store: configuration file, shard
// directories, placement maps rebuilt from segments, refusals.
#include <gtest/gtest.h>

#include "multi_shard_test_support.h"
#include "storage_v2/shard/multi_shard_flush.h"

namespace quor::storage {
namespace {

using namespace testing_support;

// Fixture for tests that create a store in a temporary database, change its files or manifest, and
// open it again. Opening has to rebuild from the segments what lived only in memory: the shard of
// each node, the nodes of each file and the shards of edges placed by file context. The refusal
// tests call MultiShardStore directly, because they need the error itself.
class MultiShardOpenTest : public DbTest {};

TEST_F(MultiShardOpenTest, CreateWritesConfigAndShardDirectories) {
  create(4);
  const std::string config = slurp(dir() / "db_config.json");
  // The text is compared byte for byte, so a change in spacing or a trailing newline fails here
  // even though the parser would still accept the file.
  EXPECT_EQ(config, "{\n  \"shard_count\": 4\n}");
  EXPECT_EQ(config.size(), 22u);
  for (const char* d : {"00", "01", "02", "03"}) EXPECT_TRUE(fs::is_directory(dir() / "segments" / d)) << d;
  EXPECT_FALSE(fs::exists(dir() / "segments" / "04"));
  EXPECT_EQ(store().shards.size(), 4u);
  EXPECT_EQ(store().shards[3].shard_id, 3);
  EXPECT_EQ(*store().shards[3].dir, dir() / "segments" / "03");
}

TEST_F(MultiShardOpenTest, CreateNamesManyShardDirectoriesWithAtLeastTwoDigits) {
  ASSERT_TRUE(MultiShardStore::create(dir(), 120).ok());
  // Two digits are a minimum width, not a limit: shard 9 becomes "09" while shard 100 keeps all
  // three digits. Ids start at zero, so 120 shards end at "119".
  for (const char* d : {"00", "09", "99", "100", "119"}) EXPECT_TRUE(fs::is_directory(dir() / "segments" / d)) << d;
  EXPECT_FALSE(fs::exists(dir() / "segments" / "120"));
}

TEST_F(MultiShardOpenTest, CreateRefusesZeroShards) {
  auto r = MultiShardStore::create(dir(), 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Invalid file format: shard_count must be > 0");
  // The count is checked before anything is written, so a refused create leaves no configuration
  // behind.
  EXPECT_FALSE(fs::exists(dir() / "db_config.json"));
}

TEST_F(MultiShardOpenTest, CreateOverAnExistingDatabaseRefusesBeforeWritingTheConfig) {
  create(2);
  auto again = MultiShardStore::create(dir(), 8);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorKind::InvalidFormat);
  EXPECT_EQ(slurp(dir() / "db_config.json"), "{\n  \"shard_count\": 2\n}");
}

TEST_F(MultiShardOpenTest, CreateOverADirectoryWithoutPointerRewritesConfigAndKeepsFiles) {
  // This goes through MultiShardStore::create alone instead of the fixture's create(), so no
  // manifest pointer exists and the second call is not refused as it is in the test above.
  ASSERT_TRUE(MultiShardStore::create(dir(), 2).ok());
  write_text(dir() / "segments" / "00" / "keep.bin", "x");
  ASSERT_TRUE(MultiShardStore::create(dir(), 3).ok());
  EXPECT_EQ(slurp(dir() / "db_config.json"), "{\n  \"shard_count\": 3\n}");
  EXPECT_TRUE(fs::exists(dir() / "segments" / "00" / "keep.bin"));
}

TEST_F(MultiShardOpenTest, CreateReportsAMissingDirectoryAsIo) {
  auto r = MultiShardStore::create(dir() / "absent", 2);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

TEST_F(MultiShardOpenTest, OpenWithoutConfigFails) {
  // Only the manifest side is set up, which leaves the configuration file as the one thing open
  // can miss.
  auto ms = ManifestStore::create(dir());
  ASSERT_TRUE(ms.ok());
  auto r = MultiShardStore::open(dir(), ms.value());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Invalid file format: Missing db_config.json");
}

// One configuration text with its expected outcome. An empty error_part matches every message,
// since find("") returns 0, so those cases check only the error kind.
struct ConfigCase {
  const char* text;
  int shards;  // -1: a JSON error
  const char* error_part;
};

class ConfigParseTest : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigParseTest, ParsesOrRefuses) {
  const ConfigCase& c = GetParam();
  auto r = DatabaseConfig::parse(c.text);
  if (c.shards < 0) {
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind(), ErrorKind::Json) << c.text;
    EXPECT_NE(r.error().message().find(c.error_part), std::string::npos) << r.error().message();
  } else {
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(r.value().shard_count, c.shards);
  }
}

// The accepted cases show that unknown keys are ignored and that an array gives the fields by
// position, so [3] means three shards. Among the refused ones, 70000 does not fit the 16 bits of a
// shard id, whose largest value is 65535, and text after the closing brace is an error rather than
// ignored.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigParseTest,
                         ::testing::Values(ConfigCase{R"({"shard_count": 2, "other": [1]})", 2, ""},
                                           ConfigCase{" [3] ", 3, ""},
                                           ConfigCase{"{\n  \"shard_count\": 4\n}", 4, ""},
                                           ConfigCase{"{}", -1, "shard_count"},
                                           ConfigCase{R"({"shard_count": 70000})", -1, ""},
                                           ConfigCase{R"({"shard_count": 2} word)", -1, ""},
                                           ConfigCase{R"({"shard_count": 2, "shard_count": 3})", -1, "duplicate"},
                                           ConfigCase{R"({"shard_count": -1})", -1, ""}));

TEST_F(MultiShardOpenTest, OpenRefusesZeroShardsAndNonUtf8Config) {
  create(2);
  write_text(dir() / "db_config.json", R"({"shard_count": 0})");
  auto zero = MultiShardStore::open(dir(), manifest());
  ASSERT_FALSE(zero.ok());
  EXPECT_NE(zero.error().message().find("shard_count must be > 0"), std::string::npos);
  // The byte 0xff cannot occur in UTF-8. The text is refused while it is being read, so the error
  // kind is Io and not the Json kind that a parse failure gives.
  write_text(dir() / "db_config.json", "{\"shard_count\": 2, \"x\": \"\xff\"}");
  auto bad = MultiShardStore::open(dir(), manifest());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Io);
}

TEST_F(MultiShardOpenTest, ReopenRebuildsSegmentsAndPlacementMaps) {
  create(4);
  // file_in returns a path that routing places in the given shard, so node 10 lands in shard 1 and
  // node 11 in shard 3.
  const std::string fa = file_in(1, "a.rs");
  const std::string fb = file_in(3, "b.rs");
  store().route_nodes({testing_support::node(10, "FUNCTION", "a", fa), testing_support::node(11, "FUNCTION", "b", fb)});
  // The path goes into the JSON without escaping, so it must hold no quote or backslash.
  const std::string ctx = std::string(R"({"__file_context":")") + fb + "\"}";
  // Both edges join the same two nodes and differ only in type and metadata. CALLS goes to shard 1
  // with its source, while the file context sends USES to shard 3.
  ASSERT_TRUE(store().route_edges({testing_support::edge(10, 11, "CALLS"), testing_support::edge(10, 11, "USES", ctx)}).ok());
  auto flushed = store().flush(manifest());
  ASSERT_TRUE(flushed.ok()) << flushed.error().message();
  // The result is two although four segments come back below: shards 1 and 3 each hold one node
  // segment and one edge segment.
  EXPECT_EQ(flushed.value(), 2u);
  // Remembered before the reopen, to show that seeding the counter from the files neither reuses
  // an id nor skips one.
  const uint64_t next_id = manifest().next_segment_id.load();

  reopen();
  EXPECT_EQ(store().shards[1].l0_node_segments.size(), 1u);
  EXPECT_EQ(store().shards[1].l0_edge_segments.size(), 1u);  // CALLS follows its source
  EXPECT_EQ(store().shards[3].l0_node_segments.size(), 1u);
  EXPECT_EQ(store().shards[3].l0_edge_segments.size(), 1u);  // USES follows its file context
  EXPECT_EQ(store().node_shards.at(10), 1);
  EXPECT_EQ(store().node_shards.at(11), 3);
  EXPECT_TRUE(store().file_nodes.at(fa).contains(10));
  EXPECT_TRUE(store().file_nodes.at(fb).contains(11));
  // Only shard 3 is listed for source 10. The CALLS edge in shard 1 has no file context, so it
  // gets no entry and is found through the shard of its source node.
  EXPECT_EQ(store().edge_shards.at(10), (std::set<uint16_t>{3}));
  EXPECT_EQ(manifest().next_segment_id.load(), next_id);
  EXPECT_FALSE(store().l1_node_directory.has_value());
  EXPECT_TRUE(store().shards[1].node_buffer.empty());
  // Readers resolve the descriptors to the segments the open parsed, not to
  // a second copy of each.
  for (const Shard& s : store().shards) {
    // Descriptors and segments are parallel lists: index k must name the same segment in both.
    for (size_t k = 0; k < s.l0_node_segments.size(); ++k) {
      auto got = store().segment_cache->node_segment(s.l0_node_descriptors[k], dir());
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got.value(), s.l0_node_segments[k]);
    }
    for (size_t k = 0; k < s.l0_edge_segments.size(); ++k) {
      auto got = store().segment_cache->edge_segment(s.l0_edge_descriptors[k], dir());
      ASSERT_TRUE(got.ok());
      EXPECT_EQ(got.value(), s.l0_edge_segments[k]);
    }
  }
}

TEST_F(MultiShardOpenTest, OpenSeedsTheSegmentIdPastFilesOnDisk) {
  create(2);
  // A file no manifest names (a flush that failed before its commit) and
  // one in "gc": a new segment must not truncate either.
  write_text(dir() / "segments" / "01" / "seg_000050_nodes.seg", "x");
  // The contents are single letters and not segments, so the ids can come only from the file
  // names. The larger of 50 and 70 decides, and the next id is 71.
  write_text(dir() / "gc" / "seg_000070_edges.seg", "y");
  reopen();
  EXPECT_EQ(manifest().next_segment_id.load(), 71u);
  store().route_nodes({testing_support::node(1, "F", "n", file_in(1))});
  ASSERT_TRUE(store().flush(manifest()).ok());
  // The flush wrote segment 71 into the same shard directory, and the leftover file kept its
  // content.
  EXPECT_EQ(slurp(dir() / "segments" / "01" / "seg_000050_nodes.seg"), "x");
  EXPECT_EQ(store().shards[1].l0_node_descriptors.at(0).segment_id, 71u);
}

TEST_F(MultiShardOpenTest, OpenFailsOnAMissingSegmentFile) {
  create(2);
  store().route_nodes({testing_support::node(1, "F", "n", file_in(0))});
  ASSERT_TRUE(store().flush(manifest()).ok());
  // This relies on the first flush of a new database giving its node segment id 1. If the id were
  // another, remove would just return false, the open would succeed and the test would fail below.
  fs::remove(segment_path(dir(), 1, 0, SegmentType::Nodes));
  store_.reset();
  // Loading the manifest still succeeds, because it only names the segment. The file is first
  // needed when the shards are opened.
  auto ms = load_manifest_store(dir());
  ASSERT_TRUE(ms.ok());
  auto r = MultiShardStore::open(dir(), ms.value());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

// Writes an edge segment file for shard and returns its descriptor.
SegmentDescriptor write_edge_file(const fs::path& db, uint64_t id, std::optional<uint16_t> shard,
                                  std::vector<EdgeRecord> edges) {
  std::vector<uint8_t> bytes;
  auto info = write_edge_segment(bytes, EdgeSegmentBuild{std::move(edges), {}});
  // An EXPECT is used because an ASSERT needs a function that returns void, and this one returns
  // the descriptor.
  EXPECT_TRUE(info.ok());
  const fs::path path = segment_path(db, id, shard, SegmentType::Edges);
  // The directory may not exist yet: a test can pass a shard that create() never made, such as 7
  // in a store of four.
  fs::create_directories(path.parent_path());
  // The size is passed explicitly because segment bytes may contain zeros, which would cut short a
  // plain C string.
  write_text(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return descriptor_from_info(info.value(), id, shard);
}

// Does for nodes what write_edge_file does for edges. The file takes no part in the database until
// publish lists the returned descriptor in a manifest.
SegmentDescriptor write_node_file(const fs::path& db, uint64_t id, std::optional<uint16_t> shard,
                                  std::vector<NodeRecord> nodes) {
  std::vector<uint8_t> bytes;
  auto info = write_node_segment(bytes, NodeSegmentBuild{std::move(nodes), {}});
  EXPECT_TRUE(info.ok());
  const fs::path path = segment_path(db, id, shard, SegmentType::Nodes);
  fs::create_directories(path.parent_path());
  write_text(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  return descriptor_from_info(info.value(), id, shard);
}

// Publishes a manifest listing the given descriptors.
void publish(ManifestStore& ms, std::vector<SegmentDescriptor> l0_nodes, std::vector<SegmentDescriptor> l0_edges,
             std::vector<SegmentDescriptor> l1_nodes = {}) {
  // The new version is built from the current manifest and the level-zero lists. The level-one
  // list is set on the result afterwards and must be in place before the commit.
  auto next = Manifest::next_version(ms.manifest, std::move(l0_nodes), std::move(l0_edges), std::nullopt);
  // A failed ASSERT leaves only this helper. The calling test runs on with the old manifest and
  // fails at its own checks.
  ASSERT_TRUE(next.ok()) << next.error().message();
  next.value().l1_node_segments = make_segment_list(std::move(l1_nodes));
  ASSERT_TRUE(ms.commit_manifest(std::move(next).value()).ok());
}

TEST_F(MultiShardOpenTest, DescriptorOfAShardBeyondTheCountIsAnError) {
  create(4);
  // The segment file really exists under shard 7, so the refusal comes from the shard id, which
  // must be below 4, and not from a missing file.
  const auto d = write_node_file(dir(), 5, 7, {testing_support::node(1, "F", "n", "a/b.rs")});
  publish(manifest(), {d}, {});
  store_.reset();
  auto r = MultiShardStore::open(dir(), manifest());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidFormat);
  EXPECT_NE(r.error().message().find("shard 7"), std::string::npos) << r.error().message();
}

TEST_F(MultiShardOpenTest, DescriptorWithoutShardIsReadFromSegmentsAndBelongsToShardZero) {
  create(2);
  const auto d = write_node_file(dir(), 5, std::nullopt, {testing_support::node(1, "F", "n", "a/b.rs")});
  // Without a shard the file lies directly in "segments", and its id is padded to six digits.
  ASSERT_TRUE(fs::exists(dir() / "segments" / "seg_000005_nodes.seg"));
  publish(manifest(), {d}, {});
  reopen();
  EXPECT_EQ(store().shards[0].l0_node_segments.size(), 1u);
  EXPECT_EQ(store().node_shards.at(1), 0);
}

TEST_F(MultiShardOpenTest, PlacementMapsFollowTheNewestRecords) {
  create(4);
  // Node 7 lies in shards 1 and 3: the later shard wins. Within shard 2,
  // node 8 moved from old.rs to new.rs: its newest record decides the file.
  const auto a = write_node_file(dir(), 1, 1, {testing_support::node(7, "F", "n", "x/a.rs")});
  const auto b = write_node_file(dir(), 2, 3, {testing_support::node(7, "F", "n", "y/a.rs")});
  const auto c = write_node_file(dir(), 3, 2, {testing_support::node(8, "F", "m", "z/old.rs")});
  const auto d = write_node_file(dir(), 4, 2, {testing_support::node(8, "F", "m", "z/new.rs")});
  // The three edges lie in shard 0, away from their sources, and differ in metadata: a string file
  // context, a number in its place, and text that is not JSON.
  const auto e = write_edge_file(dir(), 5, 0,
                                 {testing_support::edge(7, 8, "CALLS", R"({"__file_context":"q/r.rs"})"),
                                  testing_support::edge(8, 7, "CALLS", R"({"__file_context":3})"),
                                  testing_support::edge(9, 7, "CALLS", "not json")});
  // List order matters: c comes before d, which makes the z/new.rs record of node 8 the newer one.
  publish(manifest(), {a, b, c, d}, {e});
  reopen();
  EXPECT_EQ(store().node_shards.at(7), 3);
  EXPECT_EQ(store().node_shards.at(8), 2);
  EXPECT_TRUE(store().file_nodes.at("z/new.rs").contains(8));
  // Node 8 was the only node of z/old.rs, so the file has no entry at all, not an empty set.
  EXPECT_FALSE(store().file_nodes.contains("z/old.rs"));
  EXPECT_EQ(store().edge_shards.at(7), (std::set<uint16_t>{0}));
  // A file context that is not a string counts as none, and unreadable metadata does not make the
  // open fail. Neither edge gets an entry, even though shard 0 is not the shard of node 8.
  EXPECT_FALSE(store().edge_shards.contains(8));
  EXPECT_FALSE(store().edge_shards.contains(9));
}

TEST_F(MultiShardOpenTest, OnlyTheLastLevelOneDescriptorOfAShardIsOpened) {
  create(2);
  const auto first = write_node_file(dir(), 1, 1, {testing_support::node(1, "F", "n", "x/a.rs")});
  const auto second = write_node_file(dir(), 2, 1, {testing_support::node(2, "F", "n", "x/a.rs")});
  fs::remove(segment_path(dir(), 1, 1, SegmentType::Nodes));  // never opened
  // Both descriptors belong to shard 1 and the later one in the list wins. Node 1 occurs only in
  // the first segment, so it must be absent from the placement map.
  publish(manifest(), {}, {}, {first, second});
  reopen();
  ASSERT_TRUE(store().shards[1].l1_node_segment);
  EXPECT_EQ(store().shards[1].l1_node_descriptor->segment_id, 2u);
  EXPECT_EQ(store().node_shards.at(2), 1);
  EXPECT_FALSE(store().node_shards.contains(1));
}

TEST_F(MultiShardOpenTest, MissingShardDirectoryWithoutSegmentsIsAccepted) {
  create(4);
  fs::remove_all(dir() / "segments" / "02");
  // Nothing was flushed, so no descriptor refers to shard 2 and the open has no file to read
  // there.
  reopen();
  EXPECT_EQ(store().shards.size(), 4u);
}

}  // namespace
}  // namespace quor::storage
