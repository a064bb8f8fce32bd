// Shard flush: level-0 segments, segment ids, the next full manifest, and a
// failed flush that keeps every buffered record.
#include <gtest/gtest.h>

#include "multi_shard_test_support.h"
#include "storage_v2/shard/multi_shard_flush.h"

namespace quor::storage {
namespace {

using namespace testing_support;
using testing_support::edge;
using testing_support::node;

class FlushTest : public DbTest {};

// A new database starts at version 1 with segment id 1 free. An empty flush returns 0 and must use
// up neither.
TEST_F(FlushTest, NothingBufferedMakesNoVersion) {
  create(2);
  auto r = store().flush(manifest());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 0u);
  EXPECT_EQ(manifest().manifest.version, 1u);
  EXPECT_EQ(manifest().next_segment_id.load(), 1u);
}

TEST_F(FlushTest, IdsGoNodeBeforeEdgeInShardOrder) {
  create(2);
  // Node 1 goes to shard 0 and node 2 to shard 1. Each edge follows its source node, so both
  // shards end up with one node and one edge.
  store().route_nodes({node(1, "F", "a", file_in(0)), node(2, "F", "b", file_in(1))});
  ASSERT_TRUE(store().route_edges({edge(1, 2, "CALLS"), edge(2, 1, "CALLS")}).ok());
  auto r = store().flush(manifest());
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The result is not the number of segments: it is 2 here, while four segments are written.
  EXPECT_EQ(r.value(), 2u);
  const Manifest& m = manifest().manifest;
  EXPECT_EQ(m.version, 2u);
  ASSERT_EQ(m.node_segments->size(), 2u);
  ASSERT_EQ(m.edge_segments->size(), 2u);
  // Ids run shard by shard, nodes first: shard 0 takes 1 and 2, shard 1 takes 3 and 4.
  EXPECT_EQ((*m.node_segments)[0].segment_id, 1u);
  EXPECT_EQ((*m.edge_segments)[0].segment_id, 2u);
  EXPECT_EQ((*m.node_segments)[1].segment_id, 3u);
  EXPECT_EQ((*m.edge_segments)[1].segment_id, 4u);
  EXPECT_EQ((*m.node_segments)[1].shard_id, 1);
  EXPECT_TRUE(fs::exists(dir() / "segments" / "01" / "seg_000003_nodes.seg"));
  // The key set and the type index describe the edge buffer, so they must be emptied together with
  // it. A key left behind would make a later edge look already buffered.
  for (const Shard& s : store().shards) {
    EXPECT_TRUE(s.node_buffer.empty());
    EXPECT_TRUE(s.edge_buffer.empty());
    EXPECT_TRUE(s.edge_key_set.empty());
    EXPECT_TRUE(s.edge_type_index.empty());
    EXPECT_EQ(s.l0_node_segments.size(), 1u);
    EXPECT_EQ(s.l0_node_descriptors.size(), 1u);
  }
  EXPECT_EQ(store().shards[1].l0_node_segments[0]->record_at(0).name, "b");
}

TEST_F(FlushTest, ShardWithOnlyEdgesTakesOneId) {
  create(2);
  // The edge is put in by hand because route_edges needs a known source node. The key set and type
  // index are filled to match; 0 is the edge's position in the buffer.
  store().shards[1].edge_buffer.push_back(edge(1, 2, "CALLS"));
  store().shards[1].edge_key_set.insert(EdgeKey{1, 2, "CALLS"});
  store().shards[1].edge_type_index["CALLS"].push_back(0);
  // No node id is needed as the shard buffers no nodes, and id 9 goes to the edge segment.
  auto out = flush_shard_with_ids(store().shards[1], std::nullopt, 9);
  ASSERT_TRUE(out.ok()) << out.error().message();
  ASSERT_TRUE(out.value().has_value());
  EXPECT_FALSE(out.value()->node_info);
  EXPECT_FALSE(out.value()->node_path);
  EXPECT_EQ(out.value()->edge_path, dir() / "segments" / "01" / "seg_000009_edges.seg");
  EXPECT_EQ(store().shards[1].l0_edge_descriptors.at(0).shard_id, 1);
}

TEST_F(FlushTest, MissingIdIsRefused) {
  create(1);
  store().route_nodes({node(1, "F", "a", "x/a.rs")});
  // The id 5 is for edges and does not stand in for the missing node id.
  auto out = flush_shard_with_ids(store().shards[0], std::nullopt, 5);
  ASSERT_FALSE(out.ok());
  EXPECT_NE(out.error().message().find("node_segment_id required when buffer has nodes"), std::string::npos);
  // A refused flush must leave the node buffered, or the record would be lost.
  EXPECT_EQ(store().shards[0].node_buffer.size(), 1u);
}

TEST_F(FlushTest, DuplicatesCollapseAndAFlushedKeyIsBufferedAgain) {
  create(1);
  store().route_nodes({node(1, "F", "first", "x/a.rs"), node(1, "F", "second", "x/a.rs")});
  // Node 2 is never routed: an edge needs only its source to be known.
  ASSERT_TRUE(store().route_edges({edge(1, 2, "CALLS", R"({"v":1})"), edge(1, 2, "CALLS", R"({"v":2})")}).ok());
  ASSERT_TRUE(store().flush(manifest()).ok());
  const Shard& s = store().shards[0];
  ASSERT_EQ(s.l0_node_segments[0]->record_count(), 1u);
  EXPECT_EQ(s.l0_node_segments[0]->record_at(0).name, "second");
  ASSERT_EQ(s.l0_edge_segments[0]->record_count(), 1u);
  EXPECT_EQ(s.l0_edge_segments[0]->edge_at(0).metadata, R"({"v":2})");
  // The first flush cleared the key set, so the key 1->2 CALLS is accepted again although a
  // segment holds it. The next flush then writes a second segment with the same key.
  ASSERT_TRUE(store().route_edges({edge(1, 2, "CALLS", R"({"v":3})")}).ok());
  EXPECT_EQ(store().shards[0].edge_buffer.size(), 1u);
  ASSERT_TRUE(store().flush(manifest()).ok());
  EXPECT_EQ(store().shards[0].l0_edge_segments.size(), 2u);
}

TEST(FlushMemoryTest, InMemoryStoreWritesNoFileAndCommitsInMemory) {
  MultiShardStore store = MultiShardStore::in_memory(4);
  ManifestStore ms = ManifestStore::new_in_memory();
  store.route_nodes({node(1, "F", "a", "x/a.rs")});
  auto r = store.flush(ms);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(ms.manifest.version, 2u);
  // The path's shard is the planner's choice, so the test asks for it instead of assuming a
  // number.
  const uint16_t s = store.planner.shard_for_file("x/a.rs");
  ASSERT_EQ(store.shards[s].l0_node_segments.size(), 1u);
  EXPECT_FALSE(store.shards[s].l0_node_segments[0]->is_mapped());
  // In memory the shard's own descriptor carries no shard id, but the manifest's copy must, since
  // its list mixes the segments of all shards.
  EXPECT_FALSE(store.shards[s].l0_node_descriptors[0].shard_id.has_value());
  EXPECT_EQ((*ms.manifest.node_segments)[0].shard_id, s);
}

TEST_F(FlushTest, FailedFlushKeepsEveryBufferAndChangesNothing) {
  create(4);
  // Nodes 10 to 13 land in shards 0 to 3, one each, so edge 10->11 is buffered in shard 0 and
  // 13->12 in shard 3.
  for (uint16_t s = 0; s < 4; ++s) store().route_nodes({node(10 + s, "F", "n", file_in(s))});
  ASSERT_TRUE(store().route_edges({edge(10, 11, "CALLS"), edge(13, 12, "CALLS")}).ok());
  // Shard 2 cannot write: its directory is gone.
  fs::remove_all(dir() / "segments" / "02");
  auto r = store().flush(manifest());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(manifest().manifest.version, 1u);
  // This covers the shards that could write as well: one failing shard keeps all four from
  // dropping records or listing new segments.
  for (uint16_t s = 0; s < 4; ++s) {
    EXPECT_EQ(store().shards[s].node_buffer.size(), 1u) << s;
    EXPECT_TRUE(store().shards[s].l0_node_segments.empty()) << s;
  }
  EXPECT_EQ(store().shards[0].edge_buffer.size(), 1u);
  EXPECT_EQ(store().shards[3].edge_buffer.size(), 1u);

  // Once the directory is back, the next flush publishes everything.
  fs::create_directories(dir() / "segments" / "02");
  auto again = store().flush(manifest());
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again.value(), 4u);
  EXPECT_EQ(manifest().manifest.node_segments->size(), 4u);
  // Reopening rebuilds the node-to-shard map from what was flushed, so four entries show that no
  // node was lost.
  reopen();
  EXPECT_EQ(store().node_shards.size(), 4u);
}

TEST_F(FlushTest, FlushedSegmentsSurviveAReopenWithSyncDeferred) {
  create(2);
  // Without syncing, the files can still be read back through the operating system. The test shows
  // that they are complete, not that they would outlast a power failure.
  manifest().skip_sync = true;
  store().route_nodes({node(1, "F", "a", file_in(1))});
  ASSERT_TRUE(store().flush(manifest()).ok());
  reopen();
  ASSERT_EQ(store().shards[1].l0_node_segments.size(), 1u);
  EXPECT_EQ(store().shards[1].l0_node_segments[0]->record_at(0).name, "a");
}

// A path that cannot be synced has to be reported, not skipped, or the caller would take the
// segment as durable.
TEST(SyncSegmentFilesTest, MissingFileIsAnIoError) {
  auto r = sync_segment_files({fs::path(::testing::TempDir()) / "no_such_segment.seg"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace quor::storage
