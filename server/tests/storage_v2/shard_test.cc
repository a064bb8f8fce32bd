// Shard: construction, assemble, find_node and
// outgoing_edge_keys over the write buffer and both levels.
#include <gtest/gtest.h>

#include <algorithm>

#include "read_snapshot_test_support.h"
#include "storage_v2/shard/shard.h"

namespace quor::storage {
namespace {

using namespace testing_support;

// Builds the image in memory and parses it back, so these tests use real segments without touching
// disk. The handle is shared, which lets a test keep its own reference next to the shard's.
EdgeSegmentHandle edge_handle(std::vector<EdgeRecord> records) {
  auto seg = EdgeSegment::parse(SegmentImage::from_bytes(edge_image(std::move(records))));
  EXPECT_TRUE(seg.ok());
  return std::make_shared<const EdgeSegment>(std::move(seg).value());
}

NodeSegmentHandle node_handle(std::vector<NodeRecord> records) {
  auto seg = NodeSegment::parse(SegmentImage::from_bytes(node_image(std::move(records))));
  EXPECT_TRUE(seg.ok());
  return std::make_shared<const NodeSegment>(std::move(seg).value());
}

// Only the id and type are set; the assemble tests tell descriptors apart by id.
SegmentDescriptor descriptor(uint64_t id, SegmentType type) {
  SegmentDescriptor d;
  d.segment_id = id;
  d.segment_type = type;
  return d;
}

TEST(ShardConstruction, OnDiskShardHasIdDirectoryAndNoLevelOne) {
  const Shard s = Shard::on_disk("/db", 5);
  EXPECT_EQ(s.shard_id, std::optional<uint16_t>(5));
  // The directory name is the shard number padded to two digits: 5 becomes "05" and 12 stays "12".
  EXPECT_EQ(s.dir, std::optional<std::filesystem::path>("/db/segments/05"));
  EXPECT_EQ(Shard::directory_for("/db", 12), std::filesystem::path("/db/segments/12"));
  EXPECT_TRUE(s.node_buffer.empty() && s.edge_buffer.empty() && s.l0_node_segments.empty());
  EXPECT_FALSE(s.l1_node_segment || s.l1_edge_segment || s.l1_node_descriptor || s.l1_edge_descriptor);
  EXPECT_FALSE(s.l1_type_index || s.l1_token_index);
  // ASSERT stops the test here, because the next line dereferences the pointer. A new shard has an
  // empty view rather than a null one.
  ASSERT_NE(s.tombstones, nullptr);
  EXPECT_TRUE(s.tombstones->node_ids.empty());
}

TEST(ShardConstruction, InMemoryShardsHaveNoIdentityAndOwnViews) {
  const Shard a = Shard::empty(std::nullopt, std::nullopt);
  const Shard b = Shard::empty(std::nullopt, std::nullopt);
  EXPECT_FALSE(a.shard_id.has_value());
  EXPECT_FALSE(a.dir.has_value());
  // Compares the pointers, not the contents: both views are empty, yet each shard must have its
  // own.
  EXPECT_NE(a.tombstones, b.tombstones);
}

TEST(ShardAssemble, InstallsBothSidesWithTheirDescriptors) {
  Shard s = Shard::empty(0, std::nullopt);
  // The ids 3 and 9 and the record counts 1 and 2 differ, so swapped sides would be noticed.
  s.assemble(node_handle({node(1, "FUNCTION", "f", "a.rs")}), descriptor(3, SegmentType::Nodes),
             edge_handle({edge(1, 2, "CALLS"), edge(1, 3, "CALLS")}), descriptor(9, SegmentType::Edges));
  ASSERT_TRUE(s.l1_node_descriptor && s.l1_edge_descriptor);
  EXPECT_EQ(s.l1_node_descriptor->segment_id, 3u);
  EXPECT_EQ(s.l1_edge_descriptor->segment_id, 9u);
  EXPECT_EQ(s.l1_node_segment->record_count(), 1u);
  EXPECT_EQ(s.l1_edge_segment->record_count(), 2u);
}

TEST(ShardAssembleReplace, NothingReleasesEveryLevelOnePart) {
  Shard s = Shard::empty(0, std::nullopt);
  NodeSegmentHandle nodes = node_handle({node(1, "FUNCTION", "f", "a.rs")});
  EdgeSegmentHandle edges = edge_handle({edge(1, 2, "CALLS")});
  s.assemble(nodes, descriptor(1, SegmentType::Nodes), edges, descriptor(2, SegmentType::Edges));
  // Two owners are expected, the local handle and the shard. A further copy kept anywhere would
  // raise the count.
  EXPECT_EQ(nodes.use_count(), 2);

  s.assemble(nullptr, std::nullopt, nullptr, std::nullopt);
  EXPECT_FALSE(s.l1_node_segment || s.l1_edge_segment);
  EXPECT_FALSE(s.l1_node_descriptor || s.l1_edge_descriptor);
  // A count back at 1 shows that no part of the shard still holds the segment, which the null
  // checks above could not prove alone.
  EXPECT_EQ(nodes.use_count(), 1);
  EXPECT_EQ(edges.use_count(), 1);
}

// A null side means "remove", not "leave as it is": each assemble call replaces both sides of
// level one.
TEST(ShardAssembleReplace, NodeSideOnlyDropsAnEarlierEdgeSegment) {
  Shard s = Shard::empty(0, std::nullopt);
  s.assemble(nullptr, std::nullopt, edge_handle({edge(1, 2, "CALLS")}), descriptor(2, SegmentType::Edges));
  s.assemble(node_handle({node(1, "FUNCTION", "f", "a.rs")}), descriptor(3, SegmentType::Nodes), nullptr,
             std::nullopt);
  EXPECT_TRUE(s.l1_node_segment && s.l1_node_descriptor);
  EXPECT_FALSE(s.l1_edge_segment || s.l1_edge_descriptor);
}

// --- find_node ----------------------------------------------------------------

class ShardFindNode : public ::testing::Test {
 protected:
  ShardFindNode() {
    // Id 1 is stored three times under different names, id 2 only in the older level-zero segment
    // and id 3 only in level one. The name that find_node returns therefore tells where it was
    // found.
    store_.add_l0_nodes({node(1, "FUNCTION", "old", "a.rs"), node(2, "CLASS", "c", "a.rs")});
    store_.add_l0_nodes({node(1, "FUNCTION", "new", "a.rs")});
    store_.set_l1(std::vector<NodeRecord>{node(1, "FUNCTION", "l1", "a.rs"), node(3, "MODULE", "m", "b.rs")},
                  std::nullopt);
  }
  Shard& shard() { return store_.shards()[0]; }

  // GoogleTest builds a new fixture for each test, so buffers and tombstones changed in one test
  // do not reach the next.
  TestStore store_{StoreKind::Memory};
};

TEST_F(ShardFindNode, NewestLevelZeroBeforeOlderAndLevelOne) {
  EXPECT_EQ(shard().find_node(1)->name, "new");
  EXPECT_EQ(shard().find_node(2)->name, "c");
  EXPECT_EQ(shard().find_node(3)->name, "m");
  EXPECT_FALSE(shard().find_node(4).has_value());
}

TEST_F(ShardFindNode, WriteBufferComesFirst) {
  // Id 3 also exists in level one as "m", so the result shows which of the two wins.
  shard().node_buffer[3] = node(3, "MODULE", "buffered", "b.rs");
  EXPECT_EQ(shard().find_node(3)->name, "buffered");
}

TEST_F(ShardFindNode, TombstonedIdIsNotFoundAnywhere) {
  // With id 2 in the buffer too, the three deleted ids cover the write buffer, both level-zero
  // segments and level one. The tombstone check must hold for all of them.
  shard().node_buffer[2] = node(2, "CLASS", "buffered", "a.rs");
  auto view = std::make_shared<TombstoneView>();
  view->node_ids = {1, 2, 3};
  // The filled view is installed by replacing the shard's pointer; the previous view is not
  // edited.
  shard().tombstones = view;
  for (u128 id : {1, 2, 3}) EXPECT_FALSE(shard().find_node(id).has_value());
}

// --- outgoing_edge_keys -----------------------------------------------------

class ShardOutgoingEdges : public ::testing::Test {
 protected:
  ShardOutgoingEdges() {
    // Destinations identify where an edge came from, except 2, which is stored in level zero,
    // level one and the buffer to produce duplicates. The edges from 5 and 6 must stay out of a
    // query for source 1.
    store_.add_l0_edges({edge(1, 2, "CALLS"), edge(5, 6, "CALLS"),
                         edge(1, 3, "CALLS", R"({"__file_context":"b.rs"})"),
                         edge(1, 4, "CALLS", R"({"__file_context":""})")});
    store_.add_l0_edges({edge(1, 7, "READS_FROM", R"({"__file_context":12})"),
                         edge(1, 8, "READS_FROM", "not json")});
    store_.set_l1(std::nullopt, std::vector<EdgeRecord>{edge(1, 9, "CALLS", R"({"__file_context":"c.rs"})"),
                                                         edge(1, 2, "CALLS")});
    shard().edge_buffer = {edge(1, 2, "CALLS"), edge(1, 10, "CALLS", R"({"__file_context":"d.rs"})"),
                           edge(6, 1, "CALLS")};
  }
  Shard& shard() { return store_.shards()[0]; }

  static std::vector<u128> dsts(const std::vector<EdgeKey>& keys) {
    std::vector<u128> out;
    for (const auto& k : keys) out.push_back(k.dst);
    return out;
  }

  TestStore store_{StoreKind::Memory};
};

TEST_F(ShardOutgoingEdges, EveryLevelInOrderWithDuplicates) {
  const auto keys = shard().outgoing_edge_keys({1}, /*skip_file_context=*/false);
  // Level zero comes first with the older segment leading (2, 3, 4, then 7, 8), then level one (9,
  // 2), then the buffer (2, 10). This is not the newest-first order of find_node, and the repeated
  // edge to 2 is not merged.
  EXPECT_EQ(dsts(keys), (std::vector<u128>{2, 3, 4, 7, 8, 9, 2, 2, 10}));
  EXPECT_EQ(keys.front(), (EdgeKey{1, 2, "CALLS"}));
}

TEST_F(ShardOutgoingEdges, SkipFileContextLeavesOutStringContextsAtEveryLevel) {
  // Destinations 3 and 4 drop out of level zero, 9 out of level one and 10 out of the buffer.
  const auto keys = shard().outgoing_edge_keys({1}, /*skip_file_context=*/true);
  // Empty-string context is a context; a number or unparsable metadata is not.
  EXPECT_EQ(dsts(keys), (std::vector<u128>{2, 7, 8, 2, 2}));
}

TEST_F(ShardOutgoingEdges, SeveralSourcesAndEmptySet) {
  // The edge from 5 comes from level zero and the edge from 6 from the buffer. An empty source set
  // selects nothing; it does not mean every source.
  EXPECT_EQ(dsts(shard().outgoing_edge_keys({5, 6}, false)), (std::vector<u128>{6, 1}));
  EXPECT_TRUE(shard().outgoing_edge_keys({}, false).empty());
  EXPECT_TRUE(shard().outgoing_edge_keys({42}, false).empty());
}

// A plain text search for the key would not do: null values, nested objects and array elements
// must not count. Neither must an object without its closing brace, even though its key and value
// can be read.
TEST(ShardFileContext, OnlyATopLevelStringCounts) {
  EXPECT_TRUE(has_file_context(R"({"__file_context":"a.rs"})"));
  EXPECT_TRUE(has_file_context(R"({"x":1, "__file_context" : ""})"));
  EXPECT_FALSE(has_file_context(R"({"__file_context":null})"));
  EXPECT_FALSE(has_file_context(R"({"inner":{"__file_context":"a.rs"}})"));
  EXPECT_FALSE(has_file_context(R"(["__file_context"])"));
  EXPECT_FALSE(has_file_context(R"({"__file_context":"a.rs")"));
  EXPECT_FALSE(has_file_context(""));
}

}  // namespace
}  // namespace quor::storage
