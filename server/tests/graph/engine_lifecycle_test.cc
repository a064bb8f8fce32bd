// Flush, budgets, bulk load, compaction, snapshots, clear, statistics and
// durability of GraphEngineV2, in memory and in temporary directories.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine_test_support.h"
#include "storage_v2/commit/concurrent_commit.h"
#include "storage_v2/commit/level0_merge.h"
#include "storage_v2/snapshot/read_snapshot.h"
#include "storage_v2/snapshot/read_snapshot_endpoints.h"
#include "storage_v2/segment/segment.h"
#include "storage_v2/shard/shard.h"

namespace quor::graph {
namespace {

namespace fs = std::filesystem;
using testing::create_disk_engine;
using testing::edge;
using testing::memory_engine;
using testing::node;
using testing::reopen_disk_engine;
using testing::roomy_budget;
using testing::TempDir;
using testing::value_of;

uint64_t version_of(const GraphEngineV2& e) { return e.manifests().manifest.version; }

uint64_t buffered_nodes(const GraphEngineV2& e) {
  uint64_t n = 0;
  for (const ShardDiagnostics& row : e.shard_diagnostics()) n += row.write_buffer_nodes;
  return n;
}

std::unique_ptr<GraphEngineV2> disk_engine(const fs::path& dir, uint16_t shards = 2) {
  auto engine = value_of(create_disk_engine(dir, shards));
  if (engine) engine->set_flush_budget(roomy_budget());
  return engine;
}

// The counts of snap's version, counted over every record it lists.
DeriveView counted_afresh(GraphEngineV2& engine, const SnapshotGuard& snap) {
  const storage::SegmentSource source = engine.store().segment_source();
  DeriveView fresh;
  fresh.node_type_counts = value_of(storage::read_snapshot::count_node_types(source, snap.view()));
  for (const auto& [type, n] : fresh.node_type_counts) fresh.nodes_counted += n;
  fresh.edges_counted = value_of(storage::read_snapshot::count_edges(source, snap.view()));
  return fresh;
}

// The counts a view carried or prepared equal those counted afresh.
void expect_same_counts(const DeriveView& carried, const DeriveView& fresh) {
  EXPECT_EQ(carried.node_type_counts, fresh.node_type_counts);
  EXPECT_EQ(carried.nodes_counted, fresh.nodes_counted);
  EXPECT_EQ(carried.edges_counted, fresh.edges_counted);
}

// ---------------------------------------------------------------- flush

TEST(Flush, PublishesOnlyWhatChanged) {
  auto engine = memory_engine();
  const uint64_t v0 = version_of(*engine);
  ASSERT_OK(engine->flush());
  EXPECT_EQ(version_of(*engine), v0) << "nothing buffered, nothing pending";

  ASSERT_OK(engine->add_nodes({node(1, "A", "a", "f/a"), node(2, "A", "b", "f/b")}));
  ASSERT_OK(engine->flush());
  const uint64_t v1 = version_of(*engine);
  EXPECT_EQ(v1, v0 + 1);
  const auto segments = *engine->manifests().manifest.node_segments;

  ASSERT_OK(engine->delete_node(1));
  ASSERT_OK(engine->flush());
  EXPECT_EQ(version_of(*engine), v1 + 1) << "a tombstone-only version";
  EXPECT_EQ(*engine->manifests().manifest.node_segments, segments);
  EXPECT_EQ(engine->manifests().manifest.tombstoned_node_ids.size(), 1u);

  ASSERT_OK(engine->delete_node(1));
  ASSERT_OK(engine->flush());
  EXPECT_EQ(version_of(*engine), v1 + 1) << "already tombstoned: no version";
  EXPECT_TRUE(engine->pending_node_deletions().empty());

  ASSERT_OK(engine->add_nodes({node(3, "A", "c", "f/c")}));
  ASSERT_OK(engine->rebuild_indexes());
  EXPECT_TRUE(value_of(engine->node_exists(3)));
  EXPECT_EQ(buffered_nodes(*engine), 0u);
}

TEST(Flush, IfNeededThresholdsAndPendingDeletions) {
  auto engine = memory_engine();
  std::vector<EngineNode> nodes;
  for (u128 id = 1; id < 50'000; ++id) nodes.push_back(node(id, "A", "n", "one/dir"));
  ASSERT_OK(engine->add_nodes(std::move(nodes)));
  ASSERT_OK(engine->delete_node(7));
  ASSERT_OK(engine->flush_if_needed());
  EXPECT_EQ(buffered_nodes(*engine), 49'999u) << "49,999 in one shard is below the threshold";
  ASSERT_OK(engine->add_nodes({node(50'000, "A", "n", "one/dir")}));
  ASSERT_OK(engine->flush_if_needed());
  EXPECT_EQ(buffered_nodes(*engine), 0u);
  EXPECT_EQ(engine->pending_node_deletions().size(), 1u) << "flush_if_needed leaves deletions pending";
  EXPECT_TRUE(value_of(engine->node_exists(7)));
}

TEST(Flush, AddNodesFollowsTheBudget) {
  auto engine = memory_engine();
  FlushBudget budget = roomy_budget();
  ASSERT_OK(engine->add_nodes({node(1, "A", "a", "d/a"), node(2, "A", "b", "d/b")}));
  EXPECT_EQ(buffered_nodes(*engine), 2u);
  budget.node_budget = 2;
  engine->set_flush_budget(budget);
  ASSERT_OK(engine->add_nodes({}));
  EXPECT_EQ(buffered_nodes(*engine), 0u) << "an empty batch still flushes a shard over budget";

  // Memory pressure: above 0.7 a flush comes once 500 nodes are buffered in all.
  for (double pressure : {0.7, 0.71}) {
    auto e = memory_engine();
    FlushBudget b = roomy_budget();
    b.memory_pressure = pressure;
    e->set_flush_budget(b);
    std::vector<EngineNode> nodes;
    for (u128 id = 1; id <= 600; ++id) nodes.push_back(node(id, "A", "n", "dir" + std::to_string(static_cast<uint64_t>(id % 7)) + "/f"));
    ASSERT_OK(e->add_nodes(std::move(nodes)));
    EXPECT_EQ(buffered_nodes(*e), pressure > 0.7 ? 0u : 600u) << pressure;
  }
}

TEST(Flush, AddEdgesFlushesOverByteBudget) {
  auto engine = memory_engine();
  ASSERT_OK(engine->add_nodes({node(1, "A", "a", "d/a"), node(2, "A", "b", "d/b")}));
  FlushBudget budget = roomy_budget();
  budget.byte_budget = 240;  // two buffered nodes are 240 estimated bytes
  engine->set_flush_budget(budget);
  ASSERT_OK(engine->add_edges({}, false));
  EXPECT_EQ(buffered_nodes(*engine), 0u);
  EXPECT_TRUE(value_of(engine->node_exists(1)));
}

// ---------------------------------------------------------------- durability

TEST(Durability, ReopenSeesFlushedNodesEdgesAndDeletions) {
  TempDir tmp;
  {
    auto engine = disk_engine(tmp.path());
    ASSERT_OK(engine->add_nodes({node(1, "F", "a", "src/a.py"), node(2, "F", "b", "lib/b.py"),
                                 node(3, "F", "c", "src/c.py")}));
    ASSERT_OK(engine->add_edges({edge(1, 2, "CALLS"), edge(2, 3, "CALLS")}, false));
    ASSERT_OK(engine->flush());
    ASSERT_OK(engine->delete_node(3));
    ASSERT_OK(engine->flush());
  }
  auto engine = value_of(reopen_disk_engine(tmp.path()));
  ASSERT_TRUE(engine);
  EXPECT_EQ(value_of(engine->node_count()), 2u);
  EXPECT_FALSE(value_of(engine->node_exists(3)));
  EXPECT_EQ(value_of(engine->edge_count()), 1u);
  EXPECT_EQ(value_of(engine->get_node(2))->file, std::optional<std::string>("lib/b.py"));

  // An edge from a node stored before the reopen finds its source's shard.
  ASSERT_OK(engine->add_edges({edge(2, 1, "CALLS")}, false));
  ASSERT_OK(engine->flush());
  EXPECT_EQ(engine->store().unroutable_edges, 0u);
  EXPECT_EQ(value_of(engine->get_outgoing_edges(2, std::nullopt)).size(), 1u);
  engine.reset();
  auto again = value_of(reopen_disk_engine(tmp.path()));
  EXPECT_EQ(value_of(again->edge_count()), 2u);
}

TEST(Durability, FailedFlushKeepsRecordsAndDeletions) {
  TempDir tmp;
  auto engine = disk_engine(tmp.path());
  ASSERT_OK(engine->add_nodes({node(1, "F", "a", "src/a.py"), node(2, "F", "b", "lib/b.py")}));
  ASSERT_OK(engine->flush());
  const uint64_t version = version_of(*engine);

  ASSERT_OK(engine->delete_node(1));
  ASSERT_OK(engine->add_nodes({node(3, "F", "c", "src/c.py"), node(4, "F", "d", "lib/d.py")}));
  const fs::path parked = tmp.path() / "parked";
  fs::rename(tmp.path() / "segments", parked);

  const auto failed = engine->flush();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(version_of(*engine), version);
  EXPECT_EQ(buffered_nodes(*engine), 2u) << "no buffered record is lost";
  EXPECT_EQ(engine->pending_node_deletions().size(), 1u) << "the deletion waits for a publish";
  EXPECT_TRUE(engine->manifests().manifest.tombstoned_node_ids.empty());
  uint64_t shard_nodes = 0;
  for (const ShardDiagnostics& row : engine->shard_diagnostics()) shard_nodes += row.node_count;
  EXPECT_EQ(shard_nodes, 3u) << "shard lookups hide the deleted node at once";

  // An automatic flush inside add_nodes reports its failure as well.
  FlushBudget tight = roomy_budget();
  tight.node_budget = 1;
  engine->set_flush_budget(tight);
  EXPECT_FALSE(engine->add_nodes({node(5, "F", "e", "src/e.py")}).ok());
  engine->set_flush_budget(roomy_budget());

  fs::rename(parked, tmp.path() / "segments");
  ASSERT_OK(engine->flush());
  engine.reset();
  auto reopened = value_of(reopen_disk_engine(tmp.path()));
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(value_of(reopened->node_exists(1)));
  for (u128 id : {u128{2}, u128{3}, u128{4}, u128{5}}) EXPECT_TRUE(value_of(reopened->node_exists(id)));
}

TEST(Durability, DeletionSurvivesACommitAfterAFailedFlush) {
  TempDir tmp;
  auto engine = disk_engine(tmp.path());
  ASSERT_OK(engine->add_nodes({node(1, "F", "a", "src/a.py"), node(2, "F", "b", "lib/b.py")}));
  ASSERT_OK(engine->flush());
  ASSERT_OK(engine->delete_node(1));
  ASSERT_OK(engine->add_nodes({node(3, "F", "c", "src/c.py")}));
  fs::rename(tmp.path() / "segments", tmp.path() / "parked");
  ASSERT_FALSE(engine->flush().ok());
  fs::rename(tmp.path() / "parked", tmp.path() / "segments");

  // A serial batch commit publishes an edit in between; the deletion that was
  // answered ok stays pending and the next flush makes it durable.
  storage::NodeRecord committed = record_from_node(node(4, "F", "d", "lib/d.py"));
  auto ingested = engine->store().ingest(engine->manifests(), {committed}, {}, {"lib/d.py"}, storage::Tags{}, {});
  ASSERT_TRUE(ingested.ok()) << ingested.error().message();
  EXPECT_EQ(engine->pending_node_deletions().size(), 1u);
  ASSERT_OK(engine->flush());
  engine.reset();
  auto reopened = value_of(reopen_disk_engine(tmp.path()));
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(value_of(reopened->node_exists(1)));
  for (u128 id : {u128{2}, u128{3}, u128{4}}) EXPECT_TRUE(value_of(reopened->node_exists(id)));
}

TEST(Durability, RevivalSurvivesACommitEdit) {
  TempDir tmp;
  auto engine = disk_engine(tmp.path());
  ASSERT_OK(engine->add_nodes({node(1, "F", "a", "src/a.py")}));
  ASSERT_OK(engine->flush());
  ASSERT_OK(engine->delete_node(1));
  ASSERT_OK(engine->flush());
  ASSERT_OK(engine->add_nodes({node(1, "F", "a2", "src/a.py")}));
  EXPECT_TRUE(engine->has_unpublished_revivals());
  // The batch commit writes the buffered record in its edit but does not
  // lift the tombstone there; the engine's next flush publishes the lift.
  storage::NodeRecord other = record_from_node(node(2, "F", "b", "lib/b.py"));
  auto ingested = engine->store().ingest(engine->manifests(), {other}, {}, {"lib/b.py"}, storage::Tags{}, {});
  ASSERT_TRUE(ingested.ok()) << ingested.error().message();
  ASSERT_OK(engine->flush());
  EXPECT_FALSE(engine->has_unpublished_revivals());
  engine.reset();
  auto reopened = value_of(reopen_disk_engine(tmp.path()));
  ASSERT_TRUE(reopened);
  const auto revived = value_of(reopened->get_node(1));
  ASSERT_TRUE(revived.has_value());
  EXPECT_EQ(revived->name, std::optional<std::string>("a2"));
}

TEST(Durability, UnreadableSegmentFailsTheRead) {
  TempDir tmp;
  {
    auto engine = disk_engine(tmp.path());
    ASSERT_OK(engine->add_nodes({node(1, "F", "a", "src/a.py"), node(2, "F", "b", "src/b.py")}));
    ASSERT_OK(engine->add_edges({edge(1, 2, "CALLS")}, false));
    ASSERT_OK(engine->flush());
  }
  auto engine = value_of(reopen_disk_engine(tmp.path()));
  ASSERT_TRUE(engine);
  engine->store().segment_cache = std::make_shared<storage::SegmentCache>();
  for (const storage::SegmentDescriptor& d : *engine->manifests().manifest.node_segments) {
    const fs::path file = storage::segment_path(tmp.path(), d.segment_id, d.shard_id, d.segment_type);
    fs::remove(file);  // a new inode: the shards' mapped copies stay valid
    std::ofstream(file) << "broken";
  }
  EXPECT_FALSE(engine->node_count().ok());
  EXPECT_FALSE(engine->get_node(1).ok());
  EXPECT_FALSE(engine->find_by_type("F").ok());
  EXPECT_FALSE(engine->count_nodes_by_type(std::nullopt).ok());
  EXPECT_FALSE(engine->neighbors(1, {}).ok()) << "the destination probe needs the node segment";
}

// ---------------------------------------------------------------- bulk load and compaction

TEST(BulkLoad, EndCompactsSyncsAndRestoresSync) {
  TempDir tmp;
  auto engine = disk_engine(tmp.path());
  ASSERT_OK(engine->begin_bulk_load());
  ASSERT_OK(engine->begin_bulk_load());
  EXPECT_TRUE(engine->bulk_load_active());
  EXPECT_TRUE(engine->manifests().skip_sync);
  ASSERT_OK(engine->add_nodes({node(1, "F", "a", "src/a.py"), node(2, "F", "b", "lib/b.py")}));
  ASSERT_OK(engine->add_edges({edge(1, 2, "CALLS")}, false));
  ASSERT_OK(engine->end_bulk_load());
  EXPECT_FALSE(engine->bulk_load_active());
  EXPECT_FALSE(engine->manifests().skip_sync);
  for (const ShardDiagnostics& row : engine->shard_diagnostics()) {
    EXPECT_EQ(row.l0_node_segment_count, 0u);
    EXPECT_EQ(row.l0_edge_segment_count, 0u);
  }
  EXPECT_EQ(value_of(engine->node_count()), 2u);
  EXPECT_EQ(value_of(engine->edge_count()), 1u);
  engine.reset();
  auto reopened = value_of(reopen_disk_engine(tmp.path()));
  EXPECT_EQ(value_of(reopened->node_count()), 2u);
}

// A reopened store does not know which keys lie in two shards; a bulk load's
// start reads a small one's keys, so that the merges beside the load test
// only those, and the load's records stay as they were.
TEST(BulkLoad, StartLearnsTheKeysOfASmallStore) {
  TempDir tmp;
  {
    auto engine = disk_engine(tmp.path());
    ASSERT_OK(engine->add_nodes({node(1, "F", "a", "src/a.py"), node(2, "F", "b", "lib/b.py")}));
    ASSERT_OK(engine->add_edges({edge(1, 2, "CALLS")}, false));
    ASSERT_OK(engine->flush());
  }
  auto reopened = value_of(reopen_disk_engine(tmp.path()));
  EXPECT_TRUE(reopened->store().cross_shard.unknown);
  ASSERT_OK(reopened->begin_bulk_load());
  EXPECT_FALSE(reopened->store().cross_shard.unknown);
  ASSERT_OK(reopened->add_nodes({node(3, "F", "c", "src/c.py")}));
  ASSERT_OK(reopened->end_bulk_load());
  EXPECT_EQ(value_of(reopened->node_count()), 3u);
  EXPECT_EQ(value_of(reopened->edge_count()), 1u);
}

// The merges beside a bulk load's commits leave the level-1 indexes out
// until the load's first rebuild of the indexes (reads by type still find
// every node), which builds them; later merges build them again, and the end
// of the load leaves every level 1 with them: the shard it merges and the
// one merged last beside the commits alike.
TEST(BulkLoad, MergesBesideTheCommitsLeaveTheIndexesToTheFirstRebuildAndTheEnd) {
  TempDir tmp;
  auto engine = disk_engine(tmp.path());
  // Each merge installed by the call that plans it, so that the levels after
  // each step show what that merge built.
  engine->set_background_merge_records(UINT64_MAX);
  struct Levels {
    uint64_t with_level1 = 0;
    uint64_t indexed = 0;
    uint64_t with_level0 = 0;
  };
  const auto levels = [&] {
    Levels out;
    for (const ShardDiagnostics& row : engine->shard_diagnostics()) {
      if (row.l1_node_records == 0) continue;
      ++out.with_level1;
      if (row.has_l1_by_type && row.has_l1_by_name && row.l1_by_type_keys > 0) ++out.indexed;
      if (row.l0_node_segment_count > 0) ++out.with_level0;
    }
    return out;
  };
  const auto functions = [&] {
    AttrQuery q;
    q.node_type = "FUNCTION";
    return value_of(engine->find_by_attr(q)).size();
  };
  uint64_t next_id = 1;
  // One node in each of the two shards ("src" and "lib" are placed apart),
  // or in the first only, flushed as a commit writes them.
  const auto commit = [&](bool both) -> GraphStatus {
    std::vector<EngineNode> nodes = {node(next_id, "FUNCTION", "f", fmt::format("src/f{}.py", next_id))};
    ++next_id;
    if (both) {
      nodes.push_back(node(next_id, "FUNCTION", "g", fmt::format("lib/g{}.py", next_id)));
      ++next_id;
    }
    TRY(engine->add_nodes(std::move(nodes)));
    return engine->flush();
  };

  // A load read by nothing before its end.
  ASSERT_OK(engine->begin_bulk_load());
  ASSERT_OK(commit(true));
  ASSERT_OK(engine->compact_beside_commits(1, 0));
  ASSERT_EQ(levels().with_level1, 2u);
  EXPECT_EQ(levels().indexed, 0u);
  EXPECT_EQ(functions(), 2u);
  ASSERT_OK(commit(false));
  EXPECT_EQ(levels().with_level0, 1u);
  ASSERT_OK(engine->end_bulk_load());
  EXPECT_EQ(levels().indexed, 2u);
  EXPECT_EQ(functions(), 3u);

  // A load whose indexes are asked for midway.
  ASSERT_OK(engine->begin_bulk_load());
  ASSERT_OK(commit(true));
  ASSERT_OK(engine->compact_beside_commits(1, 0));
  EXPECT_EQ(levels().indexed, 0u);
  ASSERT_OK(engine->rebuild_indexes());
  EXPECT_EQ(levels().indexed, 2u);
  ASSERT_OK(commit(true));
  ASSERT_OK(engine->compact_beside_commits(1, 0));
  EXPECT_EQ(levels().indexed, 2u);
  EXPECT_EQ(functions(), 7u);
  ASSERT_OK(engine->end_bulk_load());
  EXPECT_EQ(levels().indexed, 2u);
}

// The compaction that ends a bulk load merges only the shards whose level 0
// holds at least a sixteenth of their level 1, or the compaction threshold's
// count of segments: a few records on top of a large shard (a full run's
// last commits) stay in level 0, readable, synced and merged by the next
// compaction, while many small segments are merged. One asked for inside
// the load (before the rule packs) still merges every level 0.
TEST(BulkLoad, ItsEndLeavesALevel0SmallBesideItsLevel1) {
  TempDir tmp;
  auto engine = disk_engine(tmp.path());
  engine->set_background_merge_records(UINT64_MAX);
  uint64_t next_id = 1;
  // n nodes in the shard of "src" or of "lib" (they are placed apart).
  const auto commit = [&](const char* folder, int n) -> GraphStatus {
    std::vector<EngineNode> nodes;
    for (int i = 0; i < n; ++i, ++next_id) {
      nodes.push_back(node(next_id, "FUNCTION", "f", fmt::format("{}/f{}.py", folder, next_id)));
    }
    TRY(engine->add_nodes(std::move(nodes)));
    return engine->flush();
  };
  // (level-1 records, level-0 segments) of a shard.
  using Levels = std::pair<uint64_t, uint64_t>;
  const auto levels_of = [&](uint16_t shard) {
    for (const ShardDiagnostics& row : engine->shard_diagnostics()) {
      if (row.shard_id == shard) return Levels{row.l1_node_records, row.l0_node_segment_count};
    }
    return Levels{0, 0};
  };
  const auto functions = [&] {
    AttrQuery q;
    q.node_type = "FUNCTION";
    return value_of(engine->find_by_attr(q)).size();
  };
  const auto compact_as_the_server_does = [&]() -> GraphStatus {
    TRY_ASSIGN(std::unique_ptr<storage::CompactionPlan> plan, engine->prepare_compaction());
    plan->merge();
    return engine->finish_compaction(*plan);
  };

  ASSERT_OK(engine->begin_bulk_load());
  ASSERT_OK(commit("src", 32));  // ids 1..32
  ASSERT_OK(commit("lib", 32));  // ids 33..64
  ASSERT_OK(engine->compact_beside_commits(1, 0));
  const uint16_t src = engine->store().node_shards.find(u128{1})->second;
  const uint16_t lib = engine->store().node_shards.find(u128{33})->second;
  ASSERT_NE(src, lib);
  ASSERT_EQ(levels_of(src), Levels(32, 0));
  ASSERT_EQ(levels_of(lib), Levels(32, 0));

  ASSERT_OK(commit("src", 1));
  ASSERT_OK(commit("lib", 2));
  ASSERT_OK(compact_as_the_server_does());
  EXPECT_EQ(levels_of(src), Levels(33, 0));
  EXPECT_EQ(levels_of(lib), Levels(34, 0));

  // At the end under a sixteenth stays, a sixteenth or more is merged, and
  // the load's writes are synced all the same: the segment left in level 0
  // and its shard's folder are among what the end syncs.
  ASSERT_OK(commit("src", 3));
  ASSERT_OK(commit("lib", 1));
  std::set<fs::path> synced;
  engine->set_sync_function([&synced](const fs::path& p) -> GraphStatus {
    synced.insert(p);
    return {};
  });
  ASSERT_OK(engine->end_bulk_load());
  EXPECT_FALSE(engine->manifests().skip_sync);
  EXPECT_EQ(levels_of(src), Levels(36, 0));
  EXPECT_EQ(levels_of(lib), Levels(34, 1));
  EXPECT_EQ(functions(), 71u);
  std::vector<fs::path> left;
  for (const storage::SegmentDescriptor& d : *engine->manifests().manifest.node_segments) {
    if (d.shard_id == lib) left.push_back(storage::segment_path(tmp.path(), d.segment_id, d.shard_id, d.segment_type));
  }
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(synced.contains(left[0])) << left[0];
  EXPECT_TRUE(synced.contains(storage::Shard::directory_for(tmp.path(), lib)));

  engine.reset();
  engine = value_of(reopen_disk_engine(tmp.path()));
  EXPECT_EQ(value_of(engine->node_count()), 71u);
  EXPECT_EQ(functions(), 71u);
  EXPECT_EQ(levels_of(lib), Levels(34, 1));
  // Outside a load a compaction merges every level 0.
  ASSERT_OK(compact_as_the_server_does());
  EXPECT_EQ(levels_of(lib), Levels(35, 0));
  EXPECT_EQ(functions(), 71u);

  // A load that leaves as many level-0 segments as the threshold in a shard,
  // of one record each (far under a sixteenth of its level 1), merges them
  // at its end; a single small one beside stays.
  const uint64_t threshold = engine->compaction_threshold();
  const int large = 32 * static_cast<int>(threshold);
  engine->set_background_merge_records(UINT64_MAX);
  ASSERT_OK(engine->begin_bulk_load());
  ASSERT_OK(commit("src", large));
  ASSERT_OK(engine->compact_beside_commits(1, 0));
  const uint64_t src_level1 = levels_of(src).first;
  ASSERT_EQ(src_level1, 36u + large);
  for (uint64_t i = 0; i < threshold; ++i) ASSERT_OK(commit("src", 1));
  ASSERT_OK(commit("lib", 1));
  ASSERT_EQ(levels_of(src), Levels(src_level1, threshold));
  ASSERT_OK(engine->end_bulk_load());
  EXPECT_EQ(levels_of(src), Levels(src_level1 + threshold, 0));
  EXPECT_EQ(levels_of(lib), Levels(35, 1));
  EXPECT_EQ(functions(), 71u + large + threshold + 1);
}

TEST(BulkLoad, FailedFlushLeavesBothFlagsOn) {
  TempDir tmp;
  auto engine = disk_engine(tmp.path());
  ASSERT_OK(engine->begin_bulk_load());
  ASSERT_OK(engine->add_nodes({node(1, "F", "a", "src/a.py")}));
  fs::rename(tmp.path() / "segments", tmp.path() / "parked");
  EXPECT_FALSE(engine->end_bulk_load().ok());
  EXPECT_FALSE(engine->compact().ok());
  EXPECT_TRUE(engine->bulk_load_active());
  EXPECT_TRUE(engine->manifests().skip_sync);
  fs::rename(tmp.path() / "parked", tmp.path() / "segments");
  ASSERT_OK(engine->end_bulk_load());
  EXPECT_FALSE(engine->bulk_load_active());
  EXPECT_FALSE(engine->manifests().skip_sync);
  EXPECT_TRUE(value_of(engine->node_exists(1)));
}

TEST(BulkLoad, EphemeralEndCompactsWithoutFiles) {
  auto engine = memory_engine();
  ASSERT_OK(engine->begin_bulk_load());
  ASSERT_OK(engine->add_nodes({node(1, "F", "a", "src/a.py")}));
  ASSERT_OK(engine->end_bulk_load());
  EXPECT_FALSE(engine->manifests().skip_sync);
  EXPECT_TRUE(value_of(engine->node_exists(1)));
  EXPECT_EQ(engine->disk_bytes(), 0u);
}

TEST(BulkLoad, MissingSegmentFileIsAnIoErrorAfterTheWholePass) {
  TempDir tmp;
  auto engine = disk_engine(tmp.path());
  ASSERT_OK(engine->add_nodes({node(1, "F", "a", "src/a.py")}));
  ASSERT_OK(engine->flush());
  ASSERT_OK(engine->begin_bulk_load());
  ASSERT_OK(engine->add_nodes({node(2, "F", "b", "src/b.py")}));
  ASSERT_OK(engine->flush());
  // The compaction of end_bulk_load reads the level-0 segments from the
  // shards' open copies; the sync pass then meets a level-1 file gone.
  ASSERT_OK(engine->compact());
  const auto& l1 = *engine->manifests().manifest.l1_node_segments;
  ASSERT_FALSE(l1.empty());
  fs::remove(storage::segment_path(tmp.path(), l1.front().segment_id, l1.front().shard_id, l1.front().segment_type));
  fs::remove(tmp.path() / "current.json");
  const auto status = engine->end_bulk_load();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::Io);
  EXPECT_TRUE(engine->manifests().skip_sync) << "stays on until a pass succeeds";
  EXPECT_TRUE(fs::exists(tmp.path() / "current.json")) << "the pointer is still rewritten";
}

// The stats say level-1 edges can be read by type exactly where a compaction
// left a level-1 edge segment.
TEST(Compaction, StatsNameTheShardsHoldingLevelOneEdges) {
  auto engine = memory_engine();
  ASSERT_OK(engine->add_nodes({node(1, "F", "a", "src/a.py"), node(2, "F", "b", "src/b.py")}));
  ASSERT_OK(engine->add_edges({edge(1, 2, "CALLS")}, false));
  ASSERT_OK(engine->flush());
  for (const ShardDiagnostics& row : engine->shard_diagnostics()) EXPECT_FALSE(row.has_l1_edge_type_index);
  ASSERT_OK(engine->compact());
  size_t with_edges = 0;
  for (const ShardDiagnostics& row : engine->shard_diagnostics()) with_edges += row.has_l1_edge_type_index ? 1 : 0;
  EXPECT_GE(with_edges, 1u);
}

TEST(Compaction, MergesLevelZeroAndPurgesTombstones) {
  auto engine = memory_engine();
  ASSERT_OK(engine->add_nodes({node(1, "F", "a", "src/a.py"), node(2, "F", "b", "src/b.py")}));
  ASSERT_OK(engine->add_edges({edge(1, 2, "CALLS")}, false));
  ASSERT_OK(engine->flush());
  ASSERT_OK(engine->add_nodes({node(3, "G", "c", "src/c.py")}));
  ASSERT_OK(engine->delete_node(2));
  ASSERT_OK(engine->compact());
  const auto rows = engine->shard_diagnostics();
  bool any_compacted = false;
  for (const ShardDiagnostics& row : rows) {
    EXPECT_EQ(row.l0_node_segment_count, 0u);
    any_compacted = any_compacted || row.compacted;
  }
  EXPECT_TRUE(any_compacted);
  EXPECT_EQ(value_of(engine->node_count()), 2u);
  EXPECT_EQ(value_of(engine->edge_count()), 0u);
  EXPECT_EQ(value_of(engine->count_nodes_by_type(std::nullopt)),
            (std::map<std::string, uint64_t>{{"F", 1}, {"G", 1}}));
}

// A node re-added with a file of another shard reads its new record after
// compaction and a restart, wherever the two shards lie in shard order.
TEST(Compaction, MovedNodeKeepsItsNewRecord) {
  for (const auto& [from, to] : std::vector<std::pair<uint16_t, uint16_t>>{{3, 0}, {0, 3}}) {
    SCOPED_TRACE(::testing::Message() << from << " -> " << to);
    TempDir tmp;
    auto engine = disk_engine(tmp.path(), 4);
    ASSERT_TRUE(engine);
    auto file_in = [&](uint16_t s) {
      for (int i = 0;; ++i) {
        const std::string path = "dir" + std::to_string(i) + "/m.py";
        if (engine->store().planner.shard_for_file(path) == s) return path;
      }
    };
    const std::string before = file_in(from), after = file_in(to);
    ASSERT_OK(engine->add_nodes({node(1, "OLD", "before", before), node(2, "F", "callee", before)}));
    ASSERT_OK(engine->add_edges({edge(1, 2, "CALLS")}, false));
    ASSERT_OK(engine->flush());
    ASSERT_OK(engine->add_nodes({node(1, "NEW", "after", after)}));
    ASSERT_OK(engine->flush());
    auto expect_new = [&](const GraphEngineV2& e) {
      const auto got = value_of(e.get_node(1));
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->file, std::optional<std::string>(after));
      EXPECT_EQ(value_of(e.count_nodes_by_type(std::nullopt)),
                (std::map<std::string, uint64_t>{{"F", 1}, {"NEW", 1}}));
      EXPECT_EQ(value_of(e.neighbors(1, {})), std::vector<u128>{2});
    };
    expect_new(*engine);
    ASSERT_OK(engine->compact());
    expect_new(*engine);
    engine.reset();
    auto again = value_of(reopen_disk_engine(tmp.path()));
    ASSERT_TRUE(again);
    expect_new(*again);
  }
}

// ---------------------------------------------------------------- snapshots

TEST(Snapshots, PinCountsAndIsolation) {
  auto engine = memory_engine();
  ASSERT_OK(engine->add_nodes({node(1, "F", "a", "src/a.py")}));
  ASSERT_OK(engine->flush());
  const auto& pins = *engine->manifests().pins;
  const uint64_t v = version_of(*engine);
  {
    SnapshotGuard a = engine->snapshot();
    {
      SnapshotGuard b = engine->snapshot();
      EXPECT_EQ(pins.count(v), 2u);
    }
    EXPECT_EQ(pins.count(v), 1u);
    ASSERT_OK(engine->add_nodes({node(2, "F", "b", "src/b.py")}));
    ASSERT_OK(engine->delete_node(1));
    ASSERT_OK(engine->flush());
    EXPECT_EQ(a.version(), v);
    EXPECT_EQ(a.view().node_segments->size(), 1u) << "the old lists stay as captured";
    EXPECT_TRUE(a.tombstones()->node_ids.empty());
    EXPECT_TRUE(value_of(engine->probe_node(a, 1)));
    EXPECT_FALSE(value_of(engine->probe_node(a, 2)));
  }
  EXPECT_EQ(pins.count(v), 0u);
  EXPECT_FALSE(pins.oldest().has_value());

  // A guard without a pin table touches none; releasing an unpinned version is harmless.
  { SnapshotGuard unpinned(storage::ReadSnapshot::of(engine->manifests().manifest, nullptr), nullptr); }
  SnapshotGuard moved = engine->snapshot();
  SnapshotGuard target = std::move(moved);
  engine->manifests().pins->unpin(target.version());
  EXPECT_EQ(pins.count(target.version()), 0u);
}

TEST(Snapshots, PinnedVersionSurvivesCompactionAndCollection) {
  TempDir tmp;
  auto engine = disk_engine(tmp.path());
  ASSERT_OK(engine->add_nodes({node(1, "F", "a", "src/a.py"), node(2, "F", "b", "src/b.py")}));
  ASSERT_OK(engine->add_edges({edge(1, 2, "CALLS")}, false));
  ASSERT_OK(engine->flush());
  SnapshotGuard pinned = engine->snapshot();
  for (int round = 0; round < 4; ++round) {
    ASSERT_OK(engine->add_nodes({node(10 + round, "F", "x", "src/x.py")}));
    ASSERT_OK(engine->delete_node(1));
    ASSERT_OK(engine->compact());
  }
  for (const storage::SegmentList* list : {&pinned.view().node_segments, &pinned.view().edge_segments}) {
    for (const storage::SegmentDescriptor& d : **list) {
      EXPECT_TRUE(fs::exists(storage::segment_path(tmp.path(), d.segment_id, d.shard_id, d.segment_type)))
          << d.segment_id;
    }
  }
  storage::SegmentCache fresh;
  const storage::SegmentSource source{tmp.path(), engine->store().shards, fresh};
  const auto edges = storage::read_snapshot::all_edges(source, pinned.view());
  ASSERT_TRUE(edges.ok()) << edges.error().message();
  EXPECT_EQ(edges.value().size(), 1u);
  EXPECT_FALSE(value_of(engine->node_exists(1)));
}

TEST(Snapshots, HeldSnapshotsKeepTheirPin) {
  auto engine = memory_engine();
  ASSERT_OK(engine->add_nodes({node(1, "F", "a", "src/a.py")}));
  ASSERT_OK(engine->flush());
  const uint64_t v = version_of(*engine);
  engine->hold_snapshot("program", engine->snapshot());
  ASSERT_OK(engine->add_nodes({node(2, "F", "b", "src/b.py")}));
  ASSERT_OK(engine->flush());
  EXPECT_EQ(engine->manifests().pins->count(v), 1u);
  engine->hold_snapshot("program", engine->snapshot());
  EXPECT_EQ(engine->manifests().pins->count(v), 0u) << "a replaced snapshot is released";
  EXPECT_EQ(engine->held_snapshot_count(), 1u);
  engine->release_held_snapshot("program");
  EXPECT_FALSE(engine->manifests().pins->oldest().has_value());
}

// ---------------------------------------------------------------- derive view

TEST(DeriveView, CachedPerVersionAndTombstones) {
  auto engine = memory_engine();
  ASSERT_OK(engine->add_nodes({node(1, "OLD", "a", "src/a.py"), node(2, "F", "b", "src/b.py"),
                               node(3, "F", "c", "src/c.py")}));
  ASSERT_OK(engine->add_edges({edge(1, 2, "CALLS")}, false));
  ASSERT_OK(engine->flush());
  ASSERT_OK(engine->add_nodes({node(1, "NEW", "a", "src/a.py")}));
  ASSERT_OK(engine->delete_node(3));
  ASSERT_OK(engine->flush());
  {
    const SnapshotGuard s1 = engine->snapshot();
    const SnapshotGuard s2 = engine->snapshot();
    const DeriveView view = value_of(engine->derive_view(s1));
    EXPECT_EQ(view.node_type_counts, (std::unordered_map<std::string, uint64_t>{{"NEW", 1}, {"F", 1}}));
    EXPECT_EQ(view.nodes_counted, 2u);
    EXPECT_EQ(view.edges_counted, 1u);
    EXPECT_EQ(value_of(engine->derive_view(s2)), view);
    EXPECT_EQ(engine->derive_view_computations(), 1u);
  }
  ASSERT_OK(engine->delete_edge(1, 2, "CALLS"));
  ASSERT_OK(engine->flush());
  const SnapshotGuard s3 = engine->snapshot();
  EXPECT_EQ(value_of(engine->derive_view(s3)).edges_counted, 0u);
  EXPECT_EQ(engine->derive_view_computations(), 2u);
}

// A compaction (its own or the one that ends a bulk load) leaves the store
// counted: the next count is answered without reading the store.
TEST(DeriveView, CountedByTheCompaction) {
  for (const bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "end of bulk load" : "compaction");
    TempDir tmp;
    auto engine = disk_engine(tmp.path() / "db");
    ASSERT_TRUE(engine);
    if (bulk) ASSERT_OK(engine->begin_bulk_load());
    ASSERT_OK(engine->add_nodes({node(1, "A", "a", "src/a.py"), node(2, "B", "b", "src/b.py")}));
    ASSERT_OK(engine->add_edges({edge(1, 2, "CALLS")}, false));
    ASSERT_OK(engine->flush());
    ASSERT_OK(engine->delete_node(2));
    ASSERT_OK(bulk ? engine->end_bulk_load() : engine->compact());
    const uint64_t computed = engine->derive_view_computations();
    EXPECT_EQ(value_of(engine->node_count()), 1u);
    EXPECT_EQ(value_of(engine->edge_count()), 0u);
    EXPECT_EQ(engine->derive_view_computations(), computed);
  }
}

// Counts carried from one version to the next agree with counting the new
// version afresh, whatever the step between them.
TEST(DeriveView, CarriedCountsAgreeWithAFreshCount) {
  TempDir tmp;
  auto engine = disk_engine(tmp.path() / "db");
  ASSERT_TRUE(engine);
  struct Step {
    const char* name;
    std::function<GraphStatus(GraphEngineV2&)> run;
    // The counts of the version before are kept rather than counted again.
    bool kept = false;
  };
  const std::vector<Step> steps = {
      {"first nodes and edges",
       [](GraphEngineV2& e) -> GraphStatus {
         TRY(e.add_nodes({node(1, "A", "a", "src/a.py"), node(2, "A", "b", "src/b.py"), node(3, "B", "c", "src/c.py"),
                          node(4, "B", "d", "src/d.py")}));
         return e.add_edges({edge(1, 2, "CALLS"), edge(2, 3, "CALLS"), edge(3, 4, "USES")}, false);
       }},
      {"a node changes its type", [](GraphEngineV2& e) { return e.add_nodes({node(1, "B", "a", "src/a.py")}); }},
      {"a node and an edge deleted",
       [](GraphEngineV2& e) -> GraphStatus {
         TRY(e.delete_node(3));
         return e.delete_edge(1, 2, "CALLS");
       }},
      {"a record rewritten with its own values",
       [](GraphEngineV2& e) { return e.add_nodes({node(2, "A", "b", "src/b.py")}); }},
      {"the deleted ones come back",
       [](GraphEngineV2& e) -> GraphStatus {
         TRY(e.add_nodes({node(3, "C", "c", "src/c.py")}));
         return e.add_edges({edge(1, 2, "CALLS")}, false);
       }},
      {"compaction", [](GraphEngineV2& e) { return e.compact(); }, true},
      {"level 0 above level 1",
       [](GraphEngineV2& e) -> GraphStatus {
         TRY(e.add_nodes({node(5, "A", "e", "src/e.py"), node(1, "C", "a", "src/a.py")}));
         return e.add_edges({edge(5, 1, "USES"), edge(3, 4, "USES")}, false);
       }},
      {"deletions above level 1",
       [](GraphEngineV2& e) -> GraphStatus {
         TRY(e.delete_node(4));
         return e.delete_edge(3, 4, "USES");
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    ASSERT_OK(step.run(*engine));
    ASSERT_OK(engine->flush());
    const SnapshotGuard snap = engine->snapshot();
    const DeriveView fresh = counted_afresh(*engine, snap);
    const uint64_t computed = engine->derive_view_computations();
    const DeriveView carried = value_of(engine->derive_view(snap));
    if (step.kept) {
      EXPECT_EQ(engine->derive_view_computations(), computed);
    }
    expect_same_counts(carried, fresh);
  }
}

// A commit of far more than a few thousand records, below a share of the
// store, is still carried (its keys looked up on several cores), and the
// counts agree with counting afresh: overwrites that change a node's type or
// keep it, deletions, edges rewritten and new ones. Each version's counts
// are asked for, as a client polling the statistics would.
TEST(DeriveView, LargeCommitsAreCarriedAndAgreeWithAFreshCount) {
  TempDir tmp;
  auto engine = disk_engine(tmp.path() / "db");
  ASSERT_TRUE(engine);
  constexpr u128 kNodes = 120'000;
  constexpr u128 kChanged = 24'000;  // above the fixed floor of the carry
  const auto nodes_of = [](u128 first, u128 end, const char* type) {
    std::vector<EngineNode> out;
    for (u128 id = first; id < end; ++id) out.push_back(node(id, type, "n", "src/f.py"));
    return out;
  };
  const auto chain_of = [](u128 first, u128 end, const char* type) {
    std::vector<EngineEdge> out;
    for (u128 id = first; id < end; ++id) out.push_back(edge(id, id + 1, type));
    return out;
  };
  ASSERT_OK(engine->add_nodes(nodes_of(1, kNodes + 1, "A")));
  ASSERT_OK(engine->add_edges(chain_of(1, kNodes, "CALLS"), false));
  ASSERT_OK(engine->flush());
  (void)value_of(engine->derive_view(engine->snapshot()));
  struct Step {
    const char* name;
    std::function<GraphStatus(GraphEngineV2&)> run;
  };
  const std::vector<Step> steps = {
      {"overwrites that change the type",
       [&](GraphEngineV2& e) { return e.add_nodes(nodes_of(1, kChanged + 1, "B")); }},
      {"overwrites with their own values and new nodes",
       [&](GraphEngineV2& e) { return e.add_nodes(nodes_of(kNodes - kChanged / 2, kNodes + kChanged / 2, "A")); }},
      {"deletions of nodes and edges",
       [&](GraphEngineV2& e) -> GraphStatus {
         for (u128 id = 2; id < kChanged; id += 2) TRY(e.delete_node(id));
         for (u128 id = 3; id < kChanged; id += 4) TRY(e.delete_edge(id, id + 1, "CALLS"));
         return {};
       }},
      // (A deleted record written again empties the counts: revivals are
      // counted afresh.)
      {"edges rewritten and new ones",
       [&](GraphEngineV2& e) -> GraphStatus {
         TRY(e.add_edges(chain_of(kChanged, kChanged * 2, "CALLS"), false));
         return e.add_edges(chain_of(kChanged, kChanged * 2, "USES"), false);
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const uint64_t prepared = engine->derive_views_prepared();
    ASSERT_OK(step.run(*engine));
    ASSERT_OK(engine->flush());
    const SnapshotGuard snap = engine->snapshot();
    const DeriveView fresh = counted_afresh(*engine, snap);
    // As the group commit does before it publishes a version.
    engine->prepare_reads(snap.view());
    EXPECT_EQ(engine->derive_views_prepared(), prepared + 1) << "the counts were carried";
    const uint64_t computed = engine->derive_view_computations();
    const DeriveView carried = value_of(engine->derive_view(snap));
    EXPECT_EQ(engine->derive_view_computations(), computed) << "the carried counts answer";
    expect_same_counts(carried, fresh);
  }
}

// Level-0 merges, published on their own or in the pass of a commit, keep
// every key's state: the carry leaves their segments out, so a merge whose
// records alone exceed the carry's bound is still carried, and the counts
// after commits with merges beside them (overwrites, deletions by a file
// committed again, edges rewritten and new) agree with counting afresh. A
// commit of more records than the carry takes is counted afresh behind it,
// before anyone asks.
TEST(DeriveView, MergesBesideCommitsAreLeftOutOfTheCarryAndTheCountsAgree) {
  TempDir tmp;
  auto engine = disk_engine(tmp.path() / "db");
  ASSERT_TRUE(engine);
  constexpr uint64_t kNodes = 20'000;
  constexpr uint64_t kFiles = 16;
  const auto file_of = [](uint64_t id) { return fmt::format("src/f{}.py", id % kFiles); };
  const auto nodes_of = [&](uint64_t first, uint64_t end, const char* type) {
    std::vector<storage::NodeRecord> out;
    for (uint64_t id = first; id < end; ++id) out.push_back(record_from_node(node(id, type, "n", file_of(id))));
    return out;
  };
  const auto edges_of = [](uint64_t first, uint64_t end, uint64_t step, const char* type) {
    std::vector<storage::EdgeRecord> out;
    for (uint64_t id = first; id < end; ++id) out.push_back(storage::EdgeRecord{id, id + step, type, ""});
    return out;
  };
  {
    std::vector<EngineNode> base;
    for (uint64_t id = 1; id <= kNodes; ++id) base.push_back(node(id, "A", "n", file_of(id)));
    ASSERT_OK(engine->add_nodes(std::move(base)));
    std::vector<EngineEdge> calls;
    for (uint64_t id = 1; id < kNodes; ++id) calls.push_back(edge(id, id + 1, "CALLS"));
    ASSERT_OK(engine->add_edges(std::move(calls), false));
    ASSERT_OK(engine->flush());
  }
  (void)value_of(engine->derive_view(engine->snapshot()));

  // As the server commits: a group commit whose passes prepare the reads of
  // the versions they publish, each commit's keys looked up in the version
  // it starts from while it writes, merges of every level-0 segment prepared
  // beside the commits.
  storage::GroupCommit group;
  const storage::ReadPreparation prepare = [&](const storage::ReadSnapshot& next) { engine->prepare_reads(next); };
  const storage::KeyPreparation prepare_keys = [&](const storage::ReadSnapshot& from, std::span<const u128> ids,
                                                   std::span<const storage::EdgeKey> keys) {
    engine->prepare_counts(from, ids, keys);
  };
  const storage::EngineState state{engine->state_mutex(), engine->manifests(), &prepare, &prepare_keys};
  storage::Level0MergePolicy policy;
  policy.trigger = 2;
  policy.small_records = uint64_t{1} << 20;
  int merges = 0;
  const auto commit = [&](std::vector<std::string> files, std::vector<storage::NodeRecord> nodes,
                          std::vector<storage::EdgeRecord> edges, bool merge_beside) -> GraphStatus {
    std::optional<storage::Level0MergeBeside> merge;
    storage::BesideRecord beside;
    if (merge_beside) {
      merge.emplace(engine->store(), group, state, policy);
      beside = [&] { return merge->take(); };
    }
    auto summary = storage::commit_batch(engine->store(), group, state, files, std::move(nodes), std::move(edges),
                                         {}, {}, beside);
    if (merge) {
      TRY_ASSIGN(const bool merged, merge->finish());
      merges += merged ? 1 : 0;
    }
    if (!summary.ok()) return common::fail(std::move(summary).error());
    return {};
  };
  struct Step {
    const char* name;
    std::function<GraphStatus()> run;
    bool carried = true;  // else counted afresh behind the commit
  };
  const std::vector<Step> steps = {
      // Four commits of 8,000 new nodes and edges each, spread over both
      // shards: level-0 segments for the merges that follow.
      {"new nodes and edges", [&] { return commit({}, nodes_of(kNodes + 1, kNodes + 8'001, "B"), edges_of(kNodes + 1, kNodes + 8'001, 1, "USES"), false); }},
      {"more new nodes and edges", [&] { return commit({}, nodes_of(kNodes + 8'001, kNodes + 16'001, "B"), edges_of(kNodes + 8'001, kNodes + 16'001, 1, "USES"), false); }},
      {"new nodes and edges, a merge beside", [&] { return commit({}, nodes_of(kNodes + 16'001, kNodes + 24'001, "C"), edges_of(kNodes + 16'001, kNodes + 24'001, 1, "USES"), true); }},
      {"a merge on its own",
       [&]() -> GraphStatus {
         TRY_ASSIGN(const bool merged, storage::merge_level0(engine->store(), group, state, policy));
         merges += merged ? 1 : 0;
         return {};
       }},
      {"overwrites that change the type, a merge beside", [&] { return commit({}, nodes_of(kNodes + 1, kNodes + 6'001, "D"), {}, true); }},
      {"a file committed again with half its nodes, a merge beside",
       [&] {
         std::vector<storage::NodeRecord> kept;
         for (storage::NodeRecord& n : nodes_of(1, kNodes + 24'001, "A")) {
           if (n.file == file_of(3) && n.id % 32 < 16) kept.push_back(std::move(n));
         }
         return commit({file_of(3)}, std::move(kept), {}, true);
       }},
      {"edges rewritten and new ones, a merge beside",
       [&] {
         std::vector<storage::EdgeRecord> edges = edges_of(kNodes + 1, kNodes + 4'001, 1, "USES");
         for (storage::EdgeRecord& e : edges_of(kNodes + 1, kNodes + 4'001, 2, "USES")) edges.push_back(std::move(e));
         return commit({}, {}, std::move(edges), true);
       }},
      {"every node rewritten, more than the carry takes",
       [&] { return commit({}, nodes_of(1, kNodes + 24'001, "E"), {}, false); }, false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const uint64_t prepared = engine->derive_views_prepared();
    ASSERT_OK(step.run());
    const SnapshotGuard snap = engine->snapshot();
    const DeriveView fresh = counted_afresh(*engine, snap);
    if (step.carried) {
      EXPECT_GE(engine->derive_views_prepared(), prepared + 1) << "the counts were carried";
    } else {
      EXPECT_EQ(engine->derive_views_prepared(), prepared);
    }
    const uint64_t computed = engine->derive_view_computations();
    const DeriveView carried = value_of(engine->derive_view(snap));
    EXPECT_EQ(engine->derive_view_computations(), computed) << "the counts prepared behind the commit answer";
    expect_same_counts(carried, fresh);
  }
  EXPECT_GE(merges, 3) << "merges were published";
}

// A commit prepares the reads of its version before it publishes it, while
// its last sync runs: until then the readers of the published version keep
// sharing its resolution and counts instead of each working them out again.
TEST(DeriveView, ReadersOfThePublishedVersionKeepItsResolutionAndCountsBesideThePreparedOnes) {
  TempDir tmp;
  auto engine = disk_engine(tmp.path() / "db");
  ASSERT_TRUE(engine);
  ASSERT_OK(engine->add_nodes({node(1, "A", "a", "src/a.py"), node(2, "B", "b", "src/b.py")}));
  ASSERT_OK(engine->add_edges({edge(1, 2, "CALLS")}, false));
  ASSERT_OK(engine->flush());
  const SnapshotGuard published = engine->snapshot();
  const auto shared = value_of(engine->resolved_segments(published));
  const DeriveView view = value_of(engine->derive_view(published));
  const uint64_t computed = engine->derive_view_computations();
  // The next version as a commit would prepare it: the same lists under a
  // tombstone view of its own.
  storage::ReadSnapshot next = published.view();
  next.version += 1;
  next.tombstones = std::make_shared<const storage::TombstoneView>(*next.tombstones);
  const uint64_t prepared = engine->derive_views_prepared();
  engine->prepare_reads(next);
  EXPECT_EQ(engine->derive_views_prepared(), prepared + 1);
  EXPECT_EQ(value_of(engine->resolved_segments(published)), shared);
  EXPECT_EQ(value_of(engine->derive_view(published)), view);
  EXPECT_EQ(engine->derive_view_computations(), computed);
}

// ---------------------------------------------------------------- clear

TEST(Clear, EphemeralEmptiesEverything) {
  auto engine = memory_engine();
  ASSERT_OK(engine->add_nodes({node(1, "F", "a", "src/a.py")}));
  ASSERT_OK(engine->flush());
  ASSERT_OK(engine->delete_node(1));
  engine->declare_fields({FieldDecl{"size", "int", std::nullopt}});
  engine->hold_snapshot("prog", engine->snapshot());
  const auto pins = engine->manifests().pins;
  ASSERT_OK(engine->clear());
  EXPECT_EQ(engine->held_snapshot_count(), 0u);
  EXPECT_FALSE(pins->oldest().has_value()) << "held snapshots are released";
  EXPECT_EQ(engine->shard_diagnostics().size(), 4u);
  EXPECT_EQ(value_of(engine->node_count()), 0u);
  EXPECT_TRUE(engine->pending_node_deletions().empty());
  EXPECT_TRUE(engine->declared_fields().empty());
}

TEST(Clear, DiskDatabaseStartsOverAndStaysDurable) {
  TempDir tmp;
  auto engine = disk_engine(tmp.path(), 3);
  ASSERT_OK(engine->add_nodes({node(1, "F", "a", "src/a.py")}));
  ASSERT_OK(engine->flush());
  std::ofstream(tmp.path() / "LOCK").put('x');
  fs::remove_all(tmp.path() / "manifests");
  ASSERT_OK(engine->clear());
  EXPECT_TRUE(fs::exists(tmp.path() / "LOCK"));
  EXPECT_EQ(engine->shard_diagnostics().size(), 3u);
  EXPECT_EQ(value_of(engine->node_count()), 0u);
  ASSERT_OK(engine->add_nodes({node(2, "F", "b", "src/b.py")}));
  ASSERT_OK(engine->flush());
  engine.reset();
  auto reopened = value_of(reopen_disk_engine(tmp.path()));
  ASSERT_TRUE(reopened);
  EXPECT_FALSE(value_of(reopened->node_exists(1)));
  EXPECT_TRUE(value_of(reopened->node_exists(2)));
}

TEST(Clear, FailedDurableClearRefusesWritesUntilAClearSucceeds) {
  TempDir tmp;
  auto engine = disk_engine(tmp.path());
  ASSERT_OK(engine->add_nodes({node(1, "F", "a", "src/a.py")}));
  ASSERT_OK(engine->flush());
  // A directory where the shard store writes its configuration.
  fs::remove(tmp.path() / "db_config.json");
  fs::create_directories(tmp.path() / "db_config.json" / "blocker");
  ::testing::internal::CaptureStderr();
  const auto status = engine->clear();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(status.ok());
  EXPECT_NE(err.find("[engine_v2] Clear of "), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_FALSE(engine->is_ephemeral()) << "a disk database never turns ephemeral";

  // Every write says why it is refused; nothing lands in memory only.
  const auto add = engine->add_nodes({node(2, "F", "b", "src/b.py")});
  ASSERT_FALSE(add.ok());
  EXPECT_EQ(add.error().kind(), ErrorKind::Io);
  EXPECT_NE(add.error().message().find("unusable after a failed clear"), std::string::npos);
  EXPECT_FALSE(engine->flush().ok());
  EXPECT_FALSE(engine->delete_node(1).ok());
  EXPECT_FALSE(engine->compact().ok());
  EXPECT_FALSE(engine->check_usable().ok());

  // Once the obstacle is gone a clear succeeds and the database is durable
  // again, with its "gc" directory back.
  fs::remove_all(tmp.path() / "db_config.json");
  ASSERT_OK(engine->clear());
  EXPECT_TRUE(fs::is_directory(tmp.path() / "gc"));
  ASSERT_OK(engine->add_nodes({node(2, "F", "b", "src/b.py")}));
  ASSERT_OK(engine->flush());
  engine.reset();
  auto reopened = value_of(reopen_disk_engine(tmp.path()));
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(value_of(reopened->node_exists(2)));
  EXPECT_FALSE(value_of(reopened->node_exists(1)));
}

// ---------------------------------------------------------------- statistics

TEST(Stats, DiagnosticsCountBuffersAndTombstones) {
  auto engine = memory_engine();
  ASSERT_OK(engine->add_nodes({node(1, "F", "a", "src/a.py"), node(2, "F", "b", "src/b.py")}));
  ASSERT_OK(engine->add_edges({edge(1, 2, "CALLS")}, false));
  ASSERT_OK(engine->flush());
  ASSERT_OK(engine->add_nodes({node(2, "F", "b2", "src/b.py"), node(3, "F", "c", "src/c.py")}));
  ASSERT_OK(engine->delete_node(1));
  ASSERT_OK(engine->flush());
  ASSERT_OK(engine->add_nodes({node(4, "F", "d", "src/d.py")}));
  EXPECT_EQ(value_of(engine->node_count()), 2u) << "buffered nodes are not counted";

  ShardDiagnostics total;
  for (const ShardDiagnostics& row : engine->shard_diagnostics()) {
    total.node_count += row.node_count;
    total.edge_count += row.edge_count;
    total.write_buffer_nodes += row.write_buffer_nodes;
    total.l0_node_segment_count += row.l0_node_segment_count;
    total.tombstone_node_count = std::max(total.tombstone_node_count, row.tombstone_node_count);
    EXPECT_FALSE(row.compacted);
    EXPECT_EQ(row.l1_node_records, 0u);
    EXPECT_EQ(row.l1_by_type_keys, 0u);
    EXPECT_FALSE(row.has_l1_edge_type_index);
  }
  EXPECT_EQ(total.node_count, 3u) << "2, 3 and the buffered 4; 1 is tombstoned";
  EXPECT_EQ(total.edge_count, 0u) << "the edge left with its node";
  EXPECT_EQ(total.write_buffer_nodes, 1u);
  EXPECT_EQ(total.l0_node_segment_count, 2u);
  EXPECT_EQ(total.tombstone_node_count, 1u);

  ASSERT_OK(engine->compact());
  bool indexed = false;
  for (const ShardDiagnostics& row : engine->shard_diagnostics()) {
    if (!row.compacted) continue;
    indexed = row.has_l1_by_type && row.l1_by_type_keys == 1 && row.l1_node_records > 0;
  }
  EXPECT_TRUE(indexed);
}

TEST(Stats, DirSizeCountsLinksNotTargets) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "db" / "sub");
  std::ofstream(tmp.path() / "db" / "sub" / "f") << std::string(100, 'x');
  std::ofstream(tmp.path() / "big") << std::string(10'000, 'x');
  fs::create_symlink(tmp.path() / "big", tmp.path() / "db" / "link");
  const uint64_t link_size = (tmp.path() / "big").string().size();
  EXPECT_EQ(dir_size(tmp.path() / "db"), 100 + link_size);
  EXPECT_EQ(dir_size(tmp.path() / "missing"), 0u);

  auto engine = disk_engine(tmp.path() / "database");
  EXPECT_GT(engine->disk_bytes(), 0u);
}

TEST(Fields, DeclareReplacesTheList) {
  auto engine = memory_engine();
  engine->declare_fields({FieldDecl{"a", "int", std::nullopt}, FieldDecl{"b", "str", {{"FUNCTION"}}}});
  EXPECT_EQ(engine->declared_fields().size(), 2u);
  engine->declare_fields({FieldDecl{"c", "bool", std::nullopt}});
  EXPECT_EQ(engine->declared_fields(), (std::vector<FieldDecl>{FieldDecl{"c", "bool", std::nullopt}}));
  engine->declare_fields({});
  EXPECT_TRUE(engine->declared_fields().empty());
}

TEST(TypeAccess, AsAnyIsTheEngine) {
  auto engine = memory_engine();
  GraphStore& store = *engine;
  EXPECT_EQ(store.as_any(), engine.get());
  EXPECT_EQ(store.as_any_mut(), engine.get());
}

}  // namespace
}  // namespace quor::graph
