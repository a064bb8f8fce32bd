// Records that move to another shard: a node re-added with a file of another
// shard, an edge re-added with a file context of another shard. Whatever the
// order in which the shards are compacted, and across a reopen, every read
// sees the newer record only, and deleting the node removes it for good.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "multi_shard_test_support.h"
#include "storage_v2/snapshot/read_snapshot.h"
#include "storage_v2/snapshot/read_snapshot_endpoints.h"
#include "storage_v2/snapshot/read_snapshot_segments.h"

namespace quor::storage {
namespace {

using namespace testing_support;
using testing_support::edge;
using testing_support::node;

constexpr u128 kMoved = 7;
constexpr uint16_t kShardCount = 4;

std::string context(std::string_view file) {
  return std::string(R"({"__file_context":")") + std::string(file) + "\"}";
}

// The compactions run between the move and the reads.
enum class Steps { AllAtOnce, NewShardOnly, OldShardOnly, NewThenOld, OldThenNew };

struct MoveCase {
  const char* name;
  uint16_t from;  // shard of the first record
  uint16_t to;    // shard of the second
  Steps steps;
};

class MovedRecords : public DbTest, public ::testing::WithParamInterface<MoveCase> {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    create(kShardCount);
    old_file = file_in(GetParam().from, "old.rs");
    new_file = file_in(GetParam().to, "new.rs");
  }

  GraphResult<IngestResult> ingest(std::vector<NodeRecord> nodes, std::vector<EdgeRecord> edges,
                                   std::vector<std::string> files) {
    return store().ingest(manifest(), std::move(nodes), std::move(edges), files, {}, {});
  }
  ReadSnapshot snapshot() { return ReadSnapshot::of(manifest().manifest, manifest().tombstones); }

  // Compacts shard s alone: fills it with more level-0 segments than any
  // other shard holds, then compacts at its count.
  void compact_only(uint16_t s) {
    auto count = [&](uint16_t i) {
      return store().shards[i].l0_node_segments.size() + store().shards[i].l0_edge_segments.size();
    };
    const std::string filler = file_in(s, "filler.rs", 1);
    for (;;) {
      uint64_t others = 0;
      for (uint16_t i = 0; i < kShardCount; ++i) {
        if (i != s) others = std::max<uint64_t>(others, count(i));
      }
      if (count(s) > others) break;
      ASSERT_TRUE(ingest({node(1000 + next_filler_++, "FILLER", "x", filler)}, {}, {}).ok());
    }
    auto r = store().compact(manifest(), count(s));
    ASSERT_TRUE(r.ok()) << r.error().message();
    ASSERT_EQ(r.value().compacted_shards, std::vector<uint16_t>{s});
  }
  void compact_all() {
    auto r = store().compact(manifest(), 1);
    ASSERT_TRUE(r.ok()) << r.error().message();
  }
  void run_steps() {
    const MoveCase& c = GetParam();
    switch (c.steps) {
      case Steps::AllAtOnce: compact_all(); break;
      case Steps::NewShardOnly: compact_only(c.to); break;
      case Steps::OldShardOnly: compact_only(c.from); break;
      case Steps::NewThenOld: compact_only(c.to); compact_only(c.from); break;
      case Steps::OldThenNew: compact_only(c.from); compact_only(c.to); break;
    }
  }

  // Every read of the moved node agrees on its new record.
  void expect_new_node() {
    const SegmentSource source = store().segment_source();
    const ReadSnapshot snap = snapshot();
    auto got = read_snapshot::node_by_id(source, snap, kMoved);
    ASSERT_TRUE(got.ok()) << got.error().message();
    ASSERT_TRUE(got.value().has_value());
    EXPECT_EQ(got.value()->file, new_file);
    EXPECT_EQ(got.value()->node_type, "NEW");

    auto all = read_snapshot::nodes_by_type_file(source, snap, std::nullopt, std::nullopt);
    ASSERT_TRUE(all.ok());
    const auto moved = std::count_if(all.value().begin(), all.value().end(),
                                     [](const NodeRecord& r) { return r.id == kMoved; });
    EXPECT_EQ(moved, 1);
    auto old_type = read_snapshot::nodes_by_type_file(source, snap, "OLD", std::nullopt);
    ASSERT_TRUE(old_type.ok());
    EXPECT_TRUE(old_type.value().empty());
    auto by_old_file = read_snapshot::nodes_by_type_file(source, snap, std::nullopt, old_file);
    ASSERT_TRUE(by_old_file.ok());
    EXPECT_TRUE(by_old_file.value().empty());

    auto counts = read_snapshot::count_node_types(source, snap);
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(counts.value().count("OLD"), 0u);
    EXPECT_EQ(counts.value()["NEW"], 1u);

    std::vector<u128> ids;
    read_snapshot::NodeQuery q;
    q.node_type = "OLD";
    ASSERT_TRUE(read_snapshot::query_nodes(source, snap, q, [&](std::span<const u128> chunk) {
                  ids.insert(ids.end(), chunk.begin(), chunk.end());
                  return true;
                }).ok());
    EXPECT_TRUE(ids.empty());

    EXPECT_EQ(store().node_shards.at(kMoved), GetParam().to);
  }

  // The edge 7 -> 8 was re-added with another file context: one edge, with
  // the new metadata, in every edge read and in the neighbour lists.
  void expect_new_edge() {
    const SegmentSource source = store().segment_source();
    const ReadSnapshot snap = snapshot();
    auto out = read_snapshot::edges_by_src(source, snap, kMoved);
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out.value().size(), 1u);
    EXPECT_EQ(out.value()[0].metadata, context(new_file));
    auto in = read_snapshot::edges_by_dst(source, snap, 8);
    ASSERT_TRUE(in.ok());
    ASSERT_EQ(in.value().size(), 1u);
    EXPECT_EQ(in.value()[0].metadata, context(new_file));
    auto all = read_snapshot::all_edges(source, snap);
    ASSERT_TRUE(all.ok());
    ASSERT_EQ(all.value().size(), 1u);
    EXPECT_EQ(all.value()[0].metadata, context(new_file));
    auto counted = read_snapshot::count_edges(source, snap);
    ASSERT_TRUE(counted.ok());
    EXPECT_EQ(counted.value(), 1u);

    auto resolved = ResolvedSegments::resolve(source, snap);
    ASSERT_TRUE(resolved.ok());
    std::vector<u128> dsts;
    read_snapshot::destinations_from(*resolved.value(), kMoved, std::nullopt, dsts);
    EXPECT_EQ(dsts, std::vector<u128>{8});
    std::vector<u128> neighbours;
    std::vector<size_t> ends;
    const std::vector<u128> sources{kMoved};
    read_snapshot::live_neighbors(*resolved.value(), sources, std::nullopt, neighbours, ends);
    EXPECT_EQ(neighbours, std::vector<u128>{8});
  }

  std::string old_file, new_file;
  int next_filler_ = 0;
};

TEST_P(MovedRecords, NodeKeepsItsNewRecordThroughCompactionAndReopen) {
  ASSERT_TRUE(ingest({node(kMoved, "OLD", "before", old_file)}, {}, {old_file}).ok());
  ASSERT_TRUE(ingest({node(kMoved, "NEW", "after", new_file)}, {}, {new_file}).ok());
  expect_new_node();
  run_steps();
  expect_new_node();
  reopen();
  expect_new_node();
  compact_all();
  expect_new_node();
}

TEST_P(MovedRecords, ReplacingTheOldFileKeepsTheMovedNode) {
  ASSERT_TRUE(ingest({node(kMoved, "OLD", "before", old_file)}, {}, {old_file}).ok());
  ASSERT_TRUE(ingest({node(kMoved, "NEW", "after", new_file)}, {}, {new_file}).ok());
  run_steps();
  auto r = ingest({}, {}, {old_file});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().nodes_removed, 0u);
  expect_new_node();
  reopen();
  r = ingest({}, {}, {old_file});  // the reopened maps file the node under its new file only
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().nodes_removed, 0u);
  expect_new_node();
}

TEST_P(MovedRecords, DeletedMovedNodeStaysDeleted) {
  ASSERT_TRUE(ingest({node(kMoved, "OLD", "before", old_file)}, {}, {old_file}).ok());
  ASSERT_TRUE(ingest({node(kMoved, "NEW", "after", new_file)}, {}, {new_file}).ok());
  run_steps();
  auto r = ingest({}, {}, {new_file});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().nodes_removed, 1u);
  auto absent = [&] {
    auto got = read_snapshot::node_by_id(store().segment_source(), snapshot(), kMoved);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got.value().has_value());
    auto counts = read_snapshot::count_node_types(store().segment_source(), snapshot());
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(counts.value().count("OLD") + counts.value().count("NEW"), 0u);
  };
  absent();
  compact_all();  // every shard applies the tombstone, which then leaves the manifest
  absent();
  reopen();
  absent();
  compact_all();
  absent();
}

TEST_P(MovedRecords, EdgeKeepsItsNewFileContext) {
  const std::string anchor = file_in(0, "anchor.rs", 2);
  ASSERT_TRUE(ingest({node(kMoved, "NEW", "src", anchor), node(8, "NEW", "dst", anchor)}, {}, {anchor}).ok());
  ASSERT_TRUE(ingest({}, {edge(kMoved, 8, "CALLS", context(old_file))}, {old_file}).ok());
  ASSERT_TRUE(ingest({}, {edge(kMoved, 8, "CALLS", context(new_file))}, {new_file}).ok());
  expect_new_edge();
  run_steps();
  expect_new_edge();
  reopen();
  expect_new_edge();
  compact_all();
  expect_new_edge();
}

// A reopened store does not know which keys lie in two shards; once it has
// read them, it notes the moved node and its edges' source only, and every
// order of merges still keeps the newer records alone. Past its bound it
// learns nothing and tests every record.
TEST_P(MovedRecords, KeysLearnedAfterAReopenKeepTheNewRecords) {
  const std::string anchor = file_in(0, "anchor.rs", 2);
  ASSERT_TRUE(ingest({node(8, "DST", "dst", anchor)}, {}, {anchor}).ok());
  ASSERT_TRUE(ingest({node(kMoved, "OLD", "before", old_file)}, {edge(kMoved, 8, "CALLS", context(old_file))},
                     {old_file})
                  .ok());
  ASSERT_TRUE(ingest({node(kMoved, "NEW", "after", new_file)}, {edge(kMoved, 8, "CALLS", context(new_file))},
                     {new_file})
                  .ok());
  reopen();
  ASSERT_TRUE(store().cross_shard.unknown);
  EXPECT_FALSE(store().learn_cross_shard_keys(0));
  EXPECT_TRUE(store().cross_shard.unknown);
  ASSERT_TRUE(store().learn_cross_shard_keys(1000));
  EXPECT_FALSE(store().cross_shard.unknown);
  EXPECT_TRUE(store().cross_shard.may_span_node(kMoved));
  EXPECT_TRUE(store().cross_shard.may_span_edge(kMoved));
  EXPECT_FALSE(store().cross_shard.may_span_node(8));
  EXPECT_FALSE(store().cross_shard.may_span_edge(8));
  EXPECT_FALSE(store().learn_cross_shard_keys(1000)) << "known keys are not read again";
  run_steps();
  expect_new_node();
  expect_new_edge();
}

// A node deleted before a reopen, whose old record no merge has dropped
// yet, and then written in another shard once the keys were learned: the
// old record does not come back, whatever order the merges take.
TEST_P(MovedRecords, KeysLearnedAfterAReopenNoteADeletedNodeAddedElsewhere) {
  // A file of the same shard keeps a node in the old record's segment, so
  // the segment stays.
  const std::string kept_file = file_in(GetParam().from, "kept.rs", 3);
  ASSERT_TRUE(ingest({node(kMoved, "OLD", "before", old_file), node(9, "KEPT", "kept", kept_file)}, {},
                     {old_file, kept_file})
                  .ok());
  auto removed = ingest({}, {}, {old_file});
  ASSERT_TRUE(removed.ok());
  ASSERT_EQ(removed.value().nodes_removed, 1u);
  reopen();
  ASSERT_TRUE(store().learn_cross_shard_keys(1000));
  ASSERT_TRUE(ingest({node(kMoved, "NEW", "after", new_file)}, {}, {new_file}).ok());
  run_steps();
  expect_new_node();
  compact_all();
  expect_new_node();
}

// Cases with the old shard above and below the new one, since a read or a
// merge that went by shard or list order would pick one of them.
INSTANTIATE_TEST_SUITE_P(
    Orders, MovedRecords,
    ::testing::Values(MoveCase{"Down_AllAtOnce", 3, 0, Steps::AllAtOnce},
                      MoveCase{"Up_AllAtOnce", 0, 3, Steps::AllAtOnce},
                      MoveCase{"Down_NewShardOnly", 3, 1, Steps::NewShardOnly},
                      MoveCase{"Up_NewShardOnly", 1, 3, Steps::NewShardOnly},
                      MoveCase{"Down_OldShardOnly", 2, 0, Steps::OldShardOnly},
                      MoveCase{"Up_OldShardOnly", 0, 2, Steps::OldShardOnly},
                      MoveCase{"Down_NewThenOld", 3, 0, Steps::NewThenOld},
                      MoveCase{"Up_NewThenOld", 0, 3, Steps::NewThenOld},
                      MoveCase{"Down_OldThenNew", 3, 0, Steps::OldThenNew},
                      MoveCase{"Up_OldThenNew", 0, 3, Steps::OldThenNew}),
    [](const ::testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

class MovedBeforeFlush : public DbTest {};

// Both records of the node are still buffered when the shards are written:
// only the later one may reach a segment, whichever shard comes first.
TEST_F(MovedBeforeFlush, OnlyTheLaterBufferedRecordIsWritten) {
  create(kShardCount);
  for (const auto& [from, to] : std::vector<std::pair<uint16_t, uint16_t>>{{3, 0}, {0, 3}}) {
    SCOPED_TRACE(::testing::Message() << from << " -> " << to);
    const u128 id = 100 + from;
    const std::string before = file_in(from, "b.rs", 3), after = file_in(to, "a.rs", 3);
    store().route_nodes({node(id, "OLD", "before", before)});
    store().route_nodes({node(id, "NEW", "after", after)});
    ASSERT_TRUE(store().flush(manifest()).ok());
    auto got = read_snapshot::node_by_id(store().segment_source(),
                                         ReadSnapshot::of(manifest().manifest, manifest().tombstones), id);
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(got.value().has_value());
    EXPECT_EQ(got.value()->node_type, "NEW");
    EXPECT_FALSE(store().shards[from].find_node(id).has_value());

    // The same within one serial commit batch.
    const u128 other = 200 + from;
    ASSERT_TRUE(store()
                    .ingest(manifest(), {node(other, "OLD", "before", before), node(other, "NEW", "after", after)},
                            {}, {}, {}, {})
                    .ok());
    got = read_snapshot::node_by_id(store().segment_source(),
                                    ReadSnapshot::of(manifest().manifest, manifest().tombstones), other);
    ASSERT_TRUE(got.ok());
    ASSERT_TRUE(got.value().has_value());
    EXPECT_EQ(got.value()->node_type, "NEW");
    EXPECT_FALSE(store().shards[from].find_node(other).has_value());
  }
}


// Records placed through the adders (route_nodes, route_edges) and flushed,
// then merged: the merge tests against the other shards only the keys the
// placement noted, so each way a key comes to lie in two shards must leave
// the older record out, and a key that never left its shard is not noted.
struct RoutedCase {
  const char* name;
  bool move_node;        // the node is added again with a file of another shard
  bool second_context;   // the edge is added again with another file context
  bool noted;            // whether the placement notes the key
};

class RoutedMoves : public DbTest, public ::testing::WithParamInterface<RoutedCase> {};

TEST_P(RoutedMoves, MergeKeepsOnlyTheNewerRecord) {
  const RoutedCase& c = GetParam();
  create(kShardCount);
  const std::string first = file_in(3, "first.rs", 4), second = file_in(0, "second.rs", 4);
  store().route_nodes({node(kMoved, "OLD", "n", first), node(8, "OLD", "d", first)});
  ASSERT_TRUE(store().route_edges({edge(kMoved, 8, "CALLS", context(first))}).ok());
  ASSERT_TRUE(store().flush(manifest()).ok());
  if (c.move_node) store().route_nodes({node(kMoved, "NEW", "n", second)});
  if (c.second_context) ASSERT_TRUE(store().route_edges({edge(kMoved, 8, "CALLS", context(second))}).ok());
  ASSERT_TRUE(store().flush(manifest()).ok());
  EXPECT_EQ(store().cross_shard.may_span_node(kMoved), c.move_node);
  EXPECT_EQ(store().cross_shard.may_span_edge(kMoved), c.noted);
  EXPECT_FALSE(store().cross_shard.may_span_node(8));

  auto compacted = store().compact(manifest(), 1);
  ASSERT_TRUE(compacted.ok()) << compacted.error().message();
  // Everything merged: nothing is noted any more.
  EXPECT_FALSE(store().cross_shard.may_span_edge(kMoved));
  const SegmentSource source = store().segment_source();
  const ReadSnapshot snap = ReadSnapshot::of(manifest().manifest, manifest().tombstones);
  auto nodes = read_snapshot::nodes_by_type_file(source, snap, std::nullopt, std::nullopt);
  ASSERT_TRUE(nodes.ok());
  EXPECT_EQ(std::count_if(nodes.value().begin(), nodes.value().end(), [](const NodeRecord& r) { return r.id == kMoved; }),
            1);
  auto got = read_snapshot::node_by_id(source, snap, kMoved);
  ASSERT_TRUE(got.ok() && got.value().has_value());
  EXPECT_EQ(got.value()->node_type, c.move_node ? "NEW" : "OLD");
  auto edges = read_snapshot::all_edges(source, snap);
  ASSERT_TRUE(edges.ok());
  ASSERT_EQ(edges.value().size(), 1u);
  EXPECT_EQ(edges.value()[0].metadata, context(c.second_context ? second : first));
}

INSTANTIATE_TEST_SUITE_P(
    Placements, RoutedMoves,
    ::testing::Values(RoutedCase{"Unmoved", false, false, false},
                      RoutedCase{"NodeMoved", true, false, true},
                      RoutedCase{"SecondContext", false, true, true},
                      RoutedCase{"Both", true, true, true}),
    [](const ::testing::TestParamInfo<RoutedCase>& info) { return std::string(info.param.name); });

// A store filled by serial commits of new files notes nothing, so its merges
// test no record against the other shards; one opened from disk does not
// know and tests every record until everything is merged.
TEST_F(MovedBeforeFlush, FreshCommitsNoteNothingAndAReopenedStoreTestsAll) {
  create(kShardCount);
  std::vector<NodeRecord> nodes;
  std::vector<EdgeRecord> edges;
  std::vector<std::string> files;
  for (uint16_t s = 0; s < kShardCount; ++s) {
    files.push_back(file_in(s, "f.rs", 5));
    nodes.push_back(node(300 + s, "T", "n", files.back()));
    if (s > 0) edges.push_back(edge(300 + s, 300, "CALLS"));
  }
  ASSERT_TRUE(store().ingest(manifest(), nodes, edges, files, {}, {}).ok());
  EXPECT_FALSE(store().cross_shard.unknown);
  EXPECT_TRUE(store().cross_shard.node_ids.empty());
  EXPECT_TRUE(store().cross_shard.edge_sources.empty());
  reopen();
  EXPECT_TRUE(store().cross_shard.unknown);
  ASSERT_TRUE(store().compact(manifest(), 1).ok());
  EXPECT_FALSE(store().cross_shard.unknown);
}

}  // namespace
}  // namespace quor::storage
