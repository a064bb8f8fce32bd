// Compaction: level-1 segments with in-memory indexes, the manifest without
// the merged level-0 descriptors, tombstones, garbage collection afterwards,
// and failures that leave the store as it was.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <thread>

#include "multi_shard_test_support.h"
#include "storage_v2/compaction/compaction.h"
#include "storage_v2/shard/multi_shard_flush.h"
#include "storage_v2/snapshot/read_snapshot.h"

namespace quor::storage {
namespace {

using namespace testing_support;
using testing_support::edge;
using testing_support::node;

constexpr uint64_t kGiB = uint64_t{1} << 30;

std::string ctx(std::string_view file) { return std::string(R"({"__file_context":")") + std::string(file) + "\"}"; }

struct ModeCase {
  uint64_t total;
  uint32_t threads;
  size_t chosen;
  size_t pool;
};

class CompactionModeTest : public ::testing::TestWithParam<ModeCase> {};

TEST_P(CompactionModeTest, ChoosesTheRun) {
  const ModeCase& c = GetParam();
  EXPECT_EQ(compaction_pool_threads(MemoryInfo{c.total, 0, c.threads}, c.chosen), c.pool);
}

INSTANTIATE_TEST_SUITE_P(Cases, CompactionModeTest,
                         ::testing::Values(ModeCase{64 * kGiB, 16, 1, 0}, ModeCase{2 * kGiB, 16, 3, 0},
                                           ModeCase{8 * kGiB, 16, 3, 8}, ModeCase{8 * kGiB, 3, 3, 0},
                                           ModeCase{4 * kGiB, 4, 2, 2}, ModeCase{4 * kGiB - 1, 4, 2, 0},
                                           ModeCase{8 * kGiB, 5, 2, 2}));

TEST(SystemMemoryInfoTest, ReportsThisMachine) {
  const MemoryInfo info = system_memory_info();
  EXPECT_GT(info.total_bytes, 0u);
  EXPECT_GE(info.hardware_threads, 1u);
}

class CompactionTest : public DbTest {
 protected:
  GraphResult<IngestResult> ingest(std::vector<NodeRecord> nodes, std::vector<EdgeRecord> edges,
                                   std::vector<std::string> files) {
    return store().ingest(manifest(), std::move(nodes), std::move(edges), files, {}, {});
  }
  ReadSnapshot snapshot() { return ReadSnapshot::of(manifest().manifest, manifest().tombstones); }
  std::vector<std::pair<u128, std::string>> live_nodes() {
    auto r = read_snapshot::nodes_by_type_file(store().segment_source(), snapshot(), std::nullopt, std::nullopt);
    EXPECT_TRUE(r.ok()) << r.error().message();
    std::vector<std::pair<u128, std::string>> out;
    for (const auto& n : r.value()) out.emplace_back(n.id, n.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Every file under the store's segment folder.
  std::set<fs::path> segment_files() {
    std::set<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir() / "segments")) {
      if (entry.is_regular_file()) out.insert(entry.path());
    }
    return out;
  }
  std::vector<EdgeKey> live_edges() {
    auto r = read_snapshot::all_edges(store().segment_source(), snapshot());
    EXPECT_TRUE(r.ok()) << r.error().message();
    std::vector<EdgeKey> out;
    for (const auto& e : r.value()) out.push_back(EdgeKey{e.src, e.dst, e.edge_type});
    std::sort(out.begin(), out.end());
    return out;
  }
  // Two files in shards 0 and 1, each committed twice: two level-0 node and
  // edge segments per shard, node 2 deleted and edge 1->2 gone.
  void fill_two_shards() {
    a = file_in(0, "a.rs");
    b = file_in(1, "b.rs");
    ASSERT_TRUE(ingest({node(1, "FUNCTION", "get_user", a), node(2, "FUNCTION", "drop_me", a)},
                       {edge(1, 2, "CALLS"), edge(1, 3, "CALLS")}, {a})
                    .ok());
    ASSERT_TRUE(ingest({node(3, "CLASS", "User", b), node(4, "METHOD", "", b)}, {edge(3, 4, "HAS_METHOD")}, {b}).ok());
    ASSERT_TRUE(ingest({node(1, "FUNCTION", "get_user", a)}, {edge(1, 3, "CALLS")}, {a}).ok());
    ASSERT_TRUE(ingest({node(3, "CLASS", "User", b), node(4, "METHOD", "", b)}, {edge(3, 4, "HAS_METHOD")}, {b}).ok());
  }
  std::string a, b;
};

TEST_F(CompactionTest, NothingChosenChangesNothing) {
  create(2);
  fill_two_shards();
  const uint64_t version = manifest().manifest.version;
  const uint64_t next_id = manifest().next_segment_id.load();
  auto r = store().compact(manifest(), 100);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().compacted_shards.empty());
  EXPECT_EQ(r.value().l1_node_records, 0u);
  EXPECT_EQ(manifest().manifest.version, version);
  EXPECT_EQ(manifest().next_segment_id.load(), next_id);
  EXPECT_FALSE(store().shards[0].l1_node_segment);
}

TEST_F(CompactionTest, ThresholdsChooseShards) {
  create(3);
  store().route_nodes({node(1, "F", "n", file_in(0))});
  ASSERT_TRUE(store().flush(manifest()).ok());
  auto one = store().compact(manifest(), 1);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one.value().compacted_shards, std::vector<uint16_t>{0});
  auto zero = store().compact(manifest(), 0);
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(zero.value().compacted_shards, (std::vector<uint16_t>{0, 1, 2}));
  EXPECT_EQ(zero.value().l1_node_records, 1u);
}

TEST_F(CompactionTest, CompactionBuildsLevelOneAndCommitsTheManifest) {
  create(2);
  fill_two_shards();
  const auto nodes_before = live_nodes();
  const auto edges_before = live_edges();
  ASSERT_EQ(nodes_before.size(), 3u);
  const uint64_t first_id = manifest().next_segment_id.load();

  auto r = store().compact(manifest(), 1);  // two shards: a parallel run on a large machine
  ASSERT_TRUE(r.ok()) << r.error().message();
  const CompactionStats& st = r.value();
  EXPECT_EQ(st.compacted_shards, (std::vector<uint16_t>{0, 1}));
  EXPECT_EQ(st.l1_node_records, 3u);
  EXPECT_EQ(st.l1_edge_records, 2u);
  EXPECT_GT(st.tombstones_purged, 0u);

  const Manifest& m = manifest().manifest;
  EXPECT_TRUE(m.node_segments->empty());
  EXPECT_TRUE(m.edge_segments->empty());
  ASSERT_EQ(m.l1_node_segments->size(), 2u);
  EXPECT_EQ((*m.l1_node_segments)[0].segment_id, first_id);      // shard 0 nodes
  EXPECT_EQ((*m.l1_edge_segments)[0].segment_id, first_id + 1);  // shard 0 edges
  EXPECT_EQ((*m.l1_node_segments)[1].segment_id, first_id + 2);
  ASSERT_TRUE(m.last_compaction);
  EXPECT_EQ(m.last_compaction->manifest_version, m.version);
  EXPECT_EQ(m.last_compaction->l0_segments_merged, 2u);
  EXPECT_TRUE(m.tags.empty());
  EXPECT_TRUE(m.tombstoned_node_ids.empty());  // every shard applied every tombstone
  EXPECT_TRUE(m.tombstoned_edge_keys.empty());

  for (const Shard& s : store().shards) {
    EXPECT_TRUE(s.l0_node_segments.empty());
    EXPECT_TRUE(s.l0_edge_descriptors.empty());
    EXPECT_TRUE(s.l1_node_segment);
    EXPECT_TRUE(s.l1_type_index && s.l1_file_index && s.l1_name_index && s.l1_token_index);
    EXPECT_TRUE(s.l1_edge_segment);
    // Both lookups come built, so that no first read by destination sorts
    // the new segment on a request's path.
    EXPECT_TRUE(s.l1_edge_segment->src_lookup_built());
    EXPECT_TRUE(s.l1_edge_segment->dst_lookup_built());
    EXPECT_TRUE(s.tombstones->node_ids.empty());
  }
  const Shard& s1 = store().shards[1];
  EXPECT_EQ(s1.l1_type_index->find("METHOD").size(), 1u);
  EXPECT_EQ(s1.l1_file_index->find(b).size(), 2u);
  EXPECT_TRUE(s1.l1_name_index->find("").empty());  // empty names are not indexed by name
  EXPECT_FALSE(store().shards[0].l1_token_index->postings("user").empty());
  ASSERT_TRUE(store().l1_node_directory);
  ASSERT_EQ(store().l1_node_directory->size(), 3u);
  EXPECT_TRUE(std::is_sorted(store().l1_node_directory->begin(), store().l1_node_directory->end(),
                             [](const auto& x, const auto& y) { return x.id < y.id; }));
  EXPECT_TRUE(fs::exists(dir() / "segments" / "00" / fmt::format("seg_{:06}_nodes.seg", first_id)));
  // Readers resolve the new segments to the handles compaction opened, not
  // to a second copy of each.
  for (const Shard& s : store().shards) {
    auto node_seg = store().segment_cache->node_segment(*s.l1_node_descriptor, dir());
    auto edge_seg = store().segment_cache->edge_segment(*s.l1_edge_descriptor, dir());
    ASSERT_TRUE(node_seg.ok() && edge_seg.ok());
    EXPECT_EQ(node_seg.value(), s.l1_node_segment);
    EXPECT_EQ(edge_seg.value(), s.l1_edge_segment);
  }

  EXPECT_EQ(live_nodes(), nodes_before);
  EXPECT_EQ(live_edges(), edges_before);

  // The merged level-0 files go to "gc" once no kept version names them.
  ASSERT_TRUE(manifest().prune_versions().ok());
  auto moved = manifest().collect_garbage();
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  ASSERT_TRUE(manifest().purge_gc().ok());
  EXPECT_TRUE(fs::exists(dir() / "segments" / "00" / fmt::format("seg_{:06}_nodes.seg", first_id)));

  reopen();
  EXPECT_EQ(live_nodes(), nodes_before);
  EXPECT_TRUE(store().shards[0].l1_node_segment);
  EXPECT_FALSE(store().shards[0].l1_type_index);
  // The reads above went through the cache, to the segments the open parsed.
  EXPECT_EQ(store().segment_cache->cached_node_segment(store().shards[0].l1_node_descriptor->segment_id),
            store().shards[0].l1_node_segment);
  EXPECT_EQ(store().node_shards.at(4), 1);

  // A commit after the restart finds the old records in level 1.
  auto again = ingest({}, {}, {b});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().nodes_removed, 2u);
  EXPECT_EQ(again.value().edges_removed, 1u);
}

// A merge run below every other thread (on threads of its own, each
// running its jobs' data-parallel work itself) writes what the pool's merge
// writes; a job that fails there is reported as on the pool.
TEST_F(CompactionTest, AMergeBelowRequestsWritesWhatThePoolWrites) {
  create(3);
  fill_two_shards();
  const auto nodes_before = live_nodes();
  const auto edges_before = live_edges();
  std::unique_ptr<CompactionPlan> plan = store().plan_compaction(manifest(), 1);
  plan->merge_below_requests();
  plan->merge();
  auto installed = store().install_compaction(manifest(), *plan);
  ASSERT_TRUE(installed.ok()) << installed.error().message();
  ASSERT_TRUE(installed.value());
  EXPECT_EQ(installed.value()->compacted_shards, (std::vector<uint16_t>{0, 1}));
  EXPECT_EQ(live_nodes(), nodes_before);
  EXPECT_EQ(live_edges(), edges_before);
  for (uint16_t i : {0, 1}) {
    const Shard& s = store().shards[i];
    EXPECT_TRUE(s.l0_node_segments.empty() && s.l0_edge_segments.empty());
    EXPECT_TRUE(s.l1_node_segment && s.l1_type_index && s.l1_token_index);
  }
  ASSERT_TRUE(ingest({node(5, "FUNCTION", "again", a)}, {}, {a}).ok());
  std::unique_ptr<CompactionPlan> failing = store().plan_compaction(manifest(), 1);
  failing->merge_below_requests();
  fs::remove_all(dir() / "segments" / "00");
  auto refused = store().install_compaction(manifest(), *failing);
  EXPECT_FALSE(refused.ok());
}

// A merge planned from one version runs on its own thread while commits go
// on: one deletes records it merges, one brings back a record whose
// tombstone it applied, one adds a file. Its install keeps what they wrote
// and the tombstones they added, a reader of the version before it reads
// that version still, and the result survives a reopen.
TEST_F(CompactionTest, CommitsBesideABackgroundMergeKeepTheirChanges) {
  create(2);
  fill_two_shards();
  const ReadSnapshot before = snapshot();
  const auto nodes_before = live_nodes();
  std::unique_ptr<CompactionPlan> plan = store().plan_compaction(manifest(), 1);
  ASSERT_EQ(plan->chosen(), (std::vector<uint16_t>{0, 1}));
  std::thread merging([&] { plan->merge(); });
  const std::string c = file_in(0, "c.rs");
  ASSERT_TRUE(ingest({node(3, "CLASS", "User", b)}, {}, {b}).ok());  // node 4 and edge 3->4 go
  ASSERT_TRUE(ingest({node(1, "FUNCTION", "get_user", a), node(2, "FUNCTION", "back", a)},
                     {edge(1, 2, "CALLS"), edge(1, 3, "CALLS")}, {a})
                  .ok());
  ASSERT_TRUE(ingest({node(9, "FUNCTION", "later", c)}, {edge(9, 1, "CALLS")}, {c}).ok());
  merging.join();
  const std::vector<std::pair<u128, std::string>> want_nodes = {{1, "get_user"}, {2, "back"}, {3, "User"}, {9, "later"}};
  const std::vector<EdgeKey> want_edges = {EdgeKey{1, 2, "CALLS"}, EdgeKey{1, 3, "CALLS"}, EdgeKey{9, 1, "CALLS"}};
  ASSERT_EQ(live_nodes(), want_nodes);
  ASSERT_EQ(live_edges(), want_edges);

  auto installed = store().install_compaction(manifest(), *plan);
  ASSERT_TRUE(installed.ok()) << installed.error().message();
  ASSERT_TRUE(installed.value().has_value());
  EXPECT_EQ(installed.value()->compacted_shards, (std::vector<uint16_t>{0, 1}));
  const Manifest& m = manifest().manifest;
  EXPECT_EQ(m.l1_node_segments->size(), 2u);
  EXPECT_EQ(m.node_segments->size(), 3u);  // the commits' segments stay in level 0
  // The merged level 1 holds node 4 and edge 3->4: their tombstones stay.
  EXPECT_EQ(m.tombstoned_node_ids, std::vector<u128>{4});
  EXPECT_EQ(m.tombstoned_edge_keys, (std::vector<EdgeKey>{EdgeKey{3, 4, "HAS_METHOD"}}));
  EXPECT_EQ(live_nodes(), want_nodes);
  EXPECT_EQ(live_edges(), want_edges);
  auto old = read_snapshot::nodes_by_type_file(store().segment_source(), before, std::nullopt, std::nullopt);
  ASSERT_TRUE(old.ok()) << old.error().message();
  std::vector<std::pair<u128, std::string>> old_nodes;
  for (const auto& n : old.value()) old_nodes.emplace_back(n.id, n.name);
  std::sort(old_nodes.begin(), old_nodes.end());
  EXPECT_EQ(old_nodes, nodes_before);

  reopen();
  store().install_tombstones(manifest().tombstones);  // as the engine does after an open
  EXPECT_EQ(live_nodes(), want_nodes);
  EXPECT_EQ(live_edges(), want_edges);
  // A full merge afterwards drops them with the records they hid.
  ASSERT_TRUE(store().compact(manifest(), 0).ok());
  EXPECT_TRUE(manifest().manifest.tombstoned_node_ids.empty());
  EXPECT_EQ(live_nodes(), want_nodes);
  EXPECT_EQ(live_edges(), want_edges);
}

// A merge whose inputs another compaction took first installs nothing and
// removes its files; one never installed (the server killed during it)
// leaves the store as its last version, and its files go at the next
// collection.
TEST_F(CompactionTest, AMergeThatNoLongerFitsOrNeverEndsChangesNothing) {
  create(2);
  fill_two_shards();
  const auto nodes_before = live_nodes();
  const auto edges_before = live_edges();
  const std::set<fs::path> before_merge = segment_files();
  std::unique_ptr<CompactionPlan> stale = store().plan_compaction(manifest(), 1);
  stale->merge();
  std::vector<fs::path> merged_files;
  for (const fs::path& p : segment_files()) {
    if (!before_merge.contains(p)) merged_files.push_back(p);
  }
  ASSERT_FALSE(merged_files.empty());
  ASSERT_TRUE(store().compact(manifest(), 1).ok());
  const uint64_t version = manifest().manifest.version;
  auto installed = store().install_compaction(manifest(), *stale);
  ASSERT_TRUE(installed.ok()) << installed.error().message();
  EXPECT_FALSE(installed.value().has_value());
  for (const fs::path& p : merged_files) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_EQ(manifest().manifest.version, version);
  EXPECT_EQ(live_nodes(), nodes_before);
  EXPECT_EQ(live_edges(), edges_before);

  ASSERT_TRUE(ingest({node(5, "F", "x", a)}, {}, {a}).ok());
  const auto nodes_then = live_nodes();
  const uint64_t then = manifest().manifest.version;
  const std::set<fs::path> listed = segment_files();
  {
    std::unique_ptr<CompactionPlan> cut = store().plan_compaction(manifest(), 1);
    ASSERT_FALSE(cut->empty());
    cut->merge();
  }
  std::vector<fs::path> orphans;
  for (const fs::path& p : segment_files()) {
    if (!listed.contains(p)) orphans.push_back(p);
  }
  ASSERT_FALSE(orphans.empty());
  reopen();
  EXPECT_EQ(manifest().manifest.version, then);
  EXPECT_EQ(live_nodes(), nodes_then);
  ASSERT_TRUE(store().compact(manifest(), 1).ok());
  ASSERT_TRUE(manifest().prune_versions(1).ok());
  ASSERT_TRUE(manifest().collect_garbage().ok());
  ASSERT_TRUE(manifest().purge_gc().ok());
  for (const fs::path& p : orphans) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_EQ(live_nodes(), nodes_then);
}

// A merge asked to stop begins no more jobs: stopped before it runs, it
// merges nothing, installs nothing and, abandoned, leaves no file behind;
// stopped from another thread while it runs, it either merged every shard
// (all its jobs had begun) and installs them, or installs nothing. The store
// reads the same records either way.
TEST_F(CompactionTest, AStoppedMergeInstallsNothingItLeftOut) {
  create(3);
  fill_two_shards();
  const auto nodes_before = live_nodes();
  const auto edges_before = live_edges();
  const std::set<fs::path> files_before = segment_files();
  const uint64_t version = manifest().manifest.version;
  {
    std::unique_ptr<CompactionPlan> plan = store().plan_compaction(manifest(), 1);
    ASSERT_EQ(plan->chosen(), (std::vector<uint16_t>{0, 1}));
    plan->stop();
    plan->merge();
    EXPECT_EQ(segment_files(), files_before);
    auto refused = store().install_compaction(manifest(), *plan);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().message().find("stopped"), std::string::npos) << refused.error().message();
    plan->abandon();
  }
  EXPECT_EQ(manifest().manifest.version, version);
  EXPECT_EQ(segment_files(), files_before);
  EXPECT_EQ(live_nodes(), nodes_before);
  EXPECT_EQ(live_edges(), edges_before);
  for (uint16_t i : {0, 1}) EXPECT_FALSE(store().shards[i].l0_node_segments.empty()) << i;

  for (const bool below : {false, true}) {
    std::unique_ptr<CompactionPlan> plan = store().plan_compaction(manifest(), 1);
    if (below) plan->merge_below_requests();
    std::thread merging([&] { plan->merge(); });
    plan->stop();
    merging.join();
    auto installed = store().install_compaction(manifest(), *plan);
    if (installed.ok()) {
      ASSERT_TRUE(installed.value()) << below;
      EXPECT_EQ(installed.value()->compacted_shards, (std::vector<uint16_t>{0, 1})) << below;
      EXPECT_TRUE(store().shards[0].l0_node_segments.empty() && store().shards[1].l0_node_segments.empty());
    } else {
      EXPECT_NE(installed.error().message().find("stopped"), std::string::npos) << installed.error().message();
      plan->abandon();
      EXPECT_EQ(segment_files(), files_before) << below;
    }
    EXPECT_EQ(live_nodes(), nodes_before) << below;
    EXPECT_EQ(live_edges(), edges_before) << below;
    if (installed.ok()) break;
  }
}

// A compaction lets the cache drop the segments its version no longer lists
// (the merged level-0 ones and the level-1 ones it replaced), even before
// garbage collection removes their files: a bulk load compacts many times
// between collections, and each merge has read every page of its inputs.
TEST_F(CompactionTest, ReplacedSegmentsLeaveTheCache) {
  create(2);
  fill_two_shards();
  const auto nodes_before = live_nodes();  // readers cache the level-0 segments
  std::vector<uint64_t> level0;
  for (const SegmentDescriptor& d : *manifest().manifest.node_segments) level0.push_back(d.segment_id);
  for (const SegmentDescriptor& d : *manifest().manifest.edge_segments) level0.push_back(d.segment_id);
  ASSERT_TRUE(store().compact(manifest(), 1).ok());
  // Shard 0's level-1 segments, which the second compaction replaces (shard
  // 1 gets nothing new and keeps its own).
  const std::vector<uint64_t> first_level1 = {store().shards[0].l1_node_descriptor->segment_id,
                                              store().shards[0].l1_edge_descriptor->segment_id};
  const uint64_t kept_level1 = store().shards[1].l1_node_descriptor->segment_id;
  for (const uint64_t id : level0) {
    EXPECT_EQ(store().segment_cache->cached_node_segment(id), nullptr) << id;
    EXPECT_EQ(store().segment_cache->cached_edge_segment(id), nullptr) << id;
  }

  ASSERT_TRUE(ingest({node(5, "FUNCTION", "later", a)}, {edge(5, 1, "CALLS")}, {}).ok());
  ASSERT_TRUE(store().compact(manifest(), 1).ok());
  for (const uint64_t id : first_level1) {
    EXPECT_EQ(store().segment_cache->cached_node_segment(id), nullptr) << id;
    EXPECT_EQ(store().segment_cache->cached_edge_segment(id), nullptr) << id;
  }
  EXPECT_EQ(store().segment_cache->cached_node_segment(kept_level1), store().shards[1].l1_node_segment);
  EXPECT_TRUE(fs::exists(dir() / "segments" / "00" / fmt::format("seg_{:06}_nodes.seg", first_level1[0])));
  auto nodes_after = nodes_before;
  nodes_after.emplace_back(5, "later");
  std::sort(nodes_after.begin(), nodes_after.end());
  EXPECT_EQ(live_nodes(), nodes_after);
  EXPECT_EQ(live_edges().size(), 3u);
}

TEST_F(CompactionTest, SerialCommitFindsOldRecordsThroughTheDirectory) {
  create(2);
  fill_two_shards();
  ASSERT_TRUE(store().compact(manifest(), 1).ok());
  store().node_shards.clear();  // only the level-1 directory knows them now
  auto r = ingest({}, {}, {b});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().nodes_removed, 2u);
  EXPECT_EQ(live_nodes().size(), 1u);
}

TEST_F(CompactionTest, TombstonesStayWhenAShardWasNotCompacted) {
  create(2);
  fill_two_shards();
  // Shard 1 gets one more segment, so threshold 5 picks only it.
  ASSERT_TRUE(ingest({node(5, "F", "x", b)}, {}, {}).ok());
  auto r = store().compact(manifest(), 5);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().compacted_shards, std::vector<uint16_t>{1});
  EXPECT_EQ(manifest().manifest.tombstoned_node_ids, std::vector<u128>{2});
  EXPECT_EQ(manifest().manifest.node_segments->size(), 2u);  // shard 0's stay
  EXPECT_TRUE(store().shards[0].tombstones->has_node(2));
  reopen();
  const auto nodes = live_nodes();
  EXPECT_EQ(nodes.size(), 4u);
  EXPECT_TRUE(std::none_of(nodes.begin(), nodes.end(), [](const auto& n) { return n.first == 2; }));
}

// A merge that leaves out a shard without a level 0 drops the tombstones
// whose records it merged away, and keeps those hiding a record of the shard
// it left out.
TEST_F(CompactionTest, TombstonesGoOnceNoUnmergedShardHoldsTheirRecords) {
  create(2);
  a = file_in(0, "a.rs");
  b = file_in(1, "b.rs");
  ASSERT_TRUE(ingest({node(1, "F", "keep", a), node(2, "F", "drop", a)}, {edge(1, 2, "CALLS"), edge(1, 1, "CALLS")}, {a})
                  .ok());
  ASSERT_TRUE(ingest({node(3, "F", "gone", b)}, {edge(3, 3, "CALLS")}, {b}).ok());
  ASSERT_TRUE(store().compact(manifest(), 0).ok());
  ASSERT_TRUE(ingest({node(1, "F", "keep", a)}, {edge(1, 1, "CALLS")}, {a}).ok());
  ASSERT_TRUE(ingest({}, {}, {b}).ok());
  ASSERT_TRUE(store().shards[1].l0_node_segments.empty());
  ASSERT_EQ(manifest().manifest.tombstoned_node_ids.size(), 2u);
  ASSERT_EQ(manifest().manifest.tombstoned_edge_keys.size(), 2u);
  const std::vector<std::pair<u128, std::string>> want_nodes = {{1, "keep"}};
  const std::vector<EdgeKey> want_edges = {EdgeKey{1, 1, "CALLS"}};
  ASSERT_EQ(live_nodes(), want_nodes);
  ASSERT_EQ(live_edges(), want_edges);

  auto r = store().compact(manifest(), 1);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().compacted_shards, std::vector<uint16_t>{0});
  EXPECT_EQ(manifest().manifest.tombstoned_node_ids, std::vector<u128>{3});
  EXPECT_EQ(manifest().manifest.tombstoned_edge_keys, (std::vector<EdgeKey>{EdgeKey{3, 3, "CALLS"}}));
  EXPECT_EQ(live_nodes(), want_nodes);
  EXPECT_EQ(live_edges(), want_edges);
  reopen();
  EXPECT_EQ(live_nodes(), want_nodes);
  EXPECT_EQ(live_edges(), want_edges);
}

// The level-1 directory after compactions that merge some shards lists what
// one read of every shard's level-1 segment lists, sorted by id and, for an
// id in two shards, by shard: taken over from the directory before, or read
// from the segments when there is none (after a reopen).
TEST_F(CompactionTest, DirectoryAfterPartialCompactionsListsEveryLevelOne) {
  create(3);
  const std::string f0 = file_in(0, "a.rs"), f1 = file_in(1, "b.rs"), f2 = file_in(2, "c.rs");
  const auto reference = [&] {
    std::vector<NodeLocation> all;
    for (size_t i = 0; i < store().shards.size(); ++i) {
      const Shard& s = store().shards[i];
      if (!s.l1_node_segment) continue;
      for (uint64_t k = 0; k < s.l1_node_segment->record_count(); ++k)
        all.push_back(NodeLocation{s.l1_node_segment->id_at(k), s.l1_node_descriptor->segment_id,
                                   static_cast<uint32_t>(k), static_cast<uint16_t>(i)});
    }
    std::stable_sort(all.begin(), all.end(), [](const NodeLocation& x, const NodeLocation& y) { return x.id < y.id; });
    return all;
  };
  ASSERT_TRUE(ingest({node(9, "F", "n9", f0), node(7, "F", "n7", f0), node(1, "F", "n1", f0)}, {}, {f0}).ok());
  ASSERT_TRUE(ingest({node(8, "F", "n8", f1), node(2, "F", "n2", f1)}, {}, {f1}).ok());
  ASSERT_TRUE(ingest({node(5, "F", "n5", f2)}, {}, {f2}).ok());
  ASSERT_TRUE(store().compact(manifest(), 0).ok());
  ASSERT_EQ(*store().l1_node_directory, reference());
  // Node 7 moves to shard 1 (shard 0's level 1 still holds its old record),
  // and shard 2 gains a node: threshold 1 merges shards 1 and 2 only.
  ASSERT_TRUE(ingest({node(8, "F", "n8", f1), node(2, "F", "n2", f1), node(7, "F", "n7", f1)}, {}, {f1}).ok());
  ASSERT_TRUE(ingest({node(5, "F", "n5", f2), node(3, "F", "n3", f2)}, {}, {f2}).ok());
  auto r = store().compact(manifest(), 1);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r.value().compacted_shards, (std::vector<uint16_t>{1, 2}));
  EXPECT_EQ(*store().l1_node_directory, reference());
  EXPECT_EQ(std::count_if(store().l1_node_directory->begin(), store().l1_node_directory->end(),
                          [](const NodeLocation& l) { return l.id == 7; }),
            2);
  reopen();
  EXPECT_FALSE(store().l1_node_directory);
  ASSERT_TRUE(ingest({node(4, "F", "n4", f2)}, {}, {}).ok());
  r = store().compact(manifest(), 1);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r.value().compacted_shards, std::vector<uint16_t>{2});
  EXPECT_EQ(*store().l1_node_directory, reference());
}

// A merge that leaves shards out leaves their level 1 as it was: a node that
// moved from such a shard still has its older record there, and a later
// merge of that shard must still drop it, so the moved node reads as moved.
TEST_F(CompactionTest, AMovedNodeStaysMovedAfterThePartialMergesOfBothShards) {
  create(3);
  const std::string f0 = file_in(0, "a.rs"), f1 = file_in(1, "b.rs"), f2 = file_in(2, "c.rs");
  ASSERT_TRUE(ingest({node(9, "F", "n9", f0), node(7, "F", "n7", f0)}, {}, {f0}).ok());
  ASSERT_TRUE(ingest({node(8, "F", "n8", f1)}, {}, {f1}).ok());
  ASSERT_TRUE(ingest({node(5, "F", "n5", f2)}, {}, {f2}).ok());
  ASSERT_TRUE(store().compact(manifest(), 0).ok());
  ASSERT_TRUE(ingest({node(8, "F", "n8", f1), node(7, "F", "moved", f1)}, {}, {f1}).ok());
  ASSERT_TRUE(ingest({node(5, "F", "n5", f2), node(3, "F", "n3", f2)}, {}, {f2}).ok());
  auto r = store().compact(manifest(), 1);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r.value().compacted_shards, (std::vector<uint16_t>{1, 2}));
  const auto after_first = live_nodes();
  // Shard 0 gains a node and is merged alone.
  ASSERT_TRUE(ingest({node(6, "F", "n6", f0)}, {}, {}).ok());
  r = store().compact(manifest(), 1);
  ASSERT_TRUE(r.ok()) << r.error().message();
  ASSERT_EQ(r.value().compacted_shards, std::vector<uint16_t>{0});
  auto want = after_first;
  want.emplace_back(6, "n6");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(live_nodes(), want);
  EXPECT_TRUE(std::count(want.begin(), want.end(), std::make_pair(u128(7), std::string("moved"))) == 1);
}

TEST_F(CompactionTest, OnlyMergedSegmentsLeaveTheManifest) {
  create(2);
  fill_two_shards();
  // A level-0 segment of shard 0 that the manifest lists but the shard does
  // not hold yet (written by a concurrent commit).
  std::vector<uint8_t> bytes;
  auto info = write_node_segment(bytes, NodeSegmentBuild{{node(9, "F", "late", a)}, {}});
  ASSERT_TRUE(info.ok());
  const uint64_t late_id = manifest().next_segment_id.fetch_add(1);
  write_text(segment_path(dir(), late_id, 0, SegmentType::Nodes),
             std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  std::vector<SegmentDescriptor> nodes(manifest().manifest.node_segments->begin(),
                                       manifest().manifest.node_segments->end());
  nodes.push_back(descriptor_from_info(info.value(), late_id, 0));
  std::vector<SegmentDescriptor> edges(manifest().manifest.edge_segments->begin(),
                                       manifest().manifest.edge_segments->end());
  auto next = Manifest::next_version(manifest().manifest, nodes, edges, std::nullopt);
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(manifest().commit_manifest(std::move(next).value()).ok());

  ASSERT_TRUE(store().compact(manifest(), 1).ok());
  ASSERT_EQ(manifest().manifest.node_segments->size(), 1u);
  EXPECT_EQ((*manifest().manifest.node_segments)[0].segment_id, late_id);
  const auto live = live_nodes();
  EXPECT_TRUE(std::any_of(live.begin(), live.end(), [](const auto& n) { return n.second == "late"; }));
}

TEST_F(CompactionTest, ShardWhoseNodesAllGoneLosesItsLevelOneNodes) {
  create(2);
  fill_two_shards();
  ASSERT_TRUE(store().compact(manifest(), 1).ok());
  ASSERT_TRUE(ingest({}, {}, {b}).ok());  // shard 1's nodes and edge tombstoned, no new segment
  auto r = store().compact(manifest(), 0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().compacted_shards, (std::vector<uint16_t>{0, 1}));
  const Shard& s1 = store().shards[1];
  EXPECT_FALSE(s1.l1_node_segment);
  EXPECT_FALSE(s1.l1_type_index);
  EXPECT_FALSE(s1.l1_token_index);
  ASSERT_EQ(manifest().manifest.l1_node_segments->size(), 1u);
  EXPECT_EQ((*manifest().manifest.l1_node_segments)[0].shard_id, 0);
  EXPECT_TRUE(s1.l0_node_segments.empty());
}

// A merged shard whose level 0 holds one kind only rewrites that kind: the
// other kind's level 1 (and, for nodes, its indexes and directory entries)
// stays as it was, unless tombstones hide some of its keys. Either way the
// store reads as before, and again after a reopen.
struct KeptKindCase {
  const char* name;
  bool add_node;       // a node of file a in shard 0's level 0
  bool add_edge;       // an edge from a node of file a in shard 0's level 0
  bool delete_file_b;  // file b's records tombstoned (shard 1)
  bool nodes_kept;     // shard 0's level-1 nodes are the same segment
  bool edges_kept;
};

class CompactionKeptKindTest : public CompactionTest, public ::testing::WithParamInterface<KeptKindCase> {};

TEST_P(CompactionKeptKindTest, OnlyTheKindsWithALevelZeroAreRewritten) {
  const KeptKindCase& c = GetParam();
  create(2);
  fill_two_shards();
  ASSERT_TRUE(store().compact(manifest(), 0).ok());
  const Shard& s0 = store().shards[0];
  ASSERT_TRUE(s0.l1_node_segment && s0.l1_edge_segment && s0.l1_type_index);
  const uint64_t nodes_id = s0.l1_node_descriptor->segment_id;
  const uint64_t edges_id = s0.l1_edge_descriptor->segment_id;
  const NodeSegmentHandle nodes_before = s0.l1_node_segment;
  if (c.add_node || c.add_edge) {
    std::vector<NodeRecord> nodes;
    std::vector<EdgeRecord> edges;
    if (c.add_node) nodes.push_back(node(5, "FUNCTION", "added", a));
    if (c.add_edge) edges.push_back(edge(1, 4, "CALLS"));
    store().route_nodes(std::move(nodes));
    ASSERT_TRUE(store().route_edges(std::move(edges)).ok());
    ASSERT_TRUE(store().flush(manifest()).ok());
  }
  if (c.delete_file_b) ASSERT_TRUE(ingest({}, {}, {b}).ok());
  const auto nodes_want = live_nodes();
  const auto edges_want = live_edges();

  auto r = store().compact(manifest(), 0);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(s0.l1_node_descriptor->segment_id == nodes_id, c.nodes_kept);
  EXPECT_EQ(s0.l1_node_segment == nodes_before, c.nodes_kept);
  EXPECT_EQ(s0.l1_edge_descriptor->segment_id == edges_id, c.edges_kept);
  EXPECT_TRUE(s0.l0_node_segments.empty());
  EXPECT_TRUE(s0.l0_edge_segments.empty());
  EXPECT_TRUE(s0.l1_type_index && s0.l1_file_index && s0.l1_name_index && s0.l1_token_index);
  EXPECT_EQ(s0.l1_type_index->find("FUNCTION").size(), c.add_node ? 2u : 1u);
  EXPECT_EQ(r.value().l1_node_records, nodes_want.size());
  EXPECT_EQ(r.value().l1_edge_records, edges_want.size());
  EXPECT_EQ(live_nodes(), nodes_want);
  EXPECT_EQ(live_edges(), edges_want);
  // The directory lists every level-1 record, the kept ones included.
  ASSERT_TRUE(store().l1_node_directory);
  EXPECT_EQ(store().l1_node_directory->size(), nodes_want.size());
  for (const NodeLocation& loc : *store().l1_node_directory) {
    const Shard& s = store().shards[loc.shard];
    ASSERT_TRUE(s.l1_node_descriptor);
    EXPECT_EQ(loc.segment_id, s.l1_node_descriptor->segment_id);
    EXPECT_EQ(s.l1_node_segment->id_at(loc.index), loc.id);
  }
  const Manifest& m = manifest().manifest;
  EXPECT_TRUE(m.node_segments->empty());
  EXPECT_TRUE(m.edge_segments->empty());
  EXPECT_EQ(m.l1_node_segments->size(), c.delete_file_b ? 1u : 2u);
  EXPECT_EQ((*m.l1_node_segments)[0].segment_id, s0.l1_node_descriptor->segment_id);
  EXPECT_EQ((*m.l1_edge_segments)[0].segment_id, s0.l1_edge_descriptor->segment_id);

  // The kept segment's file is still there once garbage is collected.
  ASSERT_TRUE(manifest().prune_versions(1).ok());
  ASSERT_TRUE(manifest().collect_garbage().ok());
  ASSERT_TRUE(manifest().purge_gc().ok());
  reopen();
  EXPECT_EQ(live_nodes(), nodes_want);
  EXPECT_EQ(live_edges(), edges_want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CompactionKeptKindTest,
    ::testing::Values(KeptKindCase{"EdgesOnly", false, true, false, true, false},
                      KeptKindCase{"NodesOnly", true, false, false, false, true},
                      KeptKindCase{"Both", true, true, false, false, false},
                      KeptKindCase{"Neither", false, false, false, true, true},
                      KeptKindCase{"EdgesWithNodeTombstones", false, true, true, false, false}),
    [](const ::testing::TestParamInfo<KeptKindCase>& info) { return std::string(info.param.name); });

TEST_F(CompactionTest, FailedWriteLeavesShardsAndManifestAsTheyWere) {
  create(2);
  fill_two_shards();
  const uint64_t version = manifest().manifest.version;
  fs::remove_all(dir() / "segments" / "01");
  auto r = store().compact(manifest(), 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(manifest().manifest.version, version);
  for (const Shard& s : store().shards) {
    EXPECT_EQ(s.l0_node_segments.size(), 2u);
    EXPECT_FALSE(s.l1_node_segment);
    EXPECT_FALSE(s.l1_type_index);
  }
  EXPECT_FALSE(store().l1_node_directory);
}

TEST_F(CompactionTest, LevelOneEdgesKeepTheirFileContextRules) {
  create(2);
  const std::string enrich = "__enrichment__/tags";
  const std::string x = file_in(0, "x.rs"), y = file_in(1, "y.rs");
  ASSERT_TRUE(ingest({node(1, "F", "x", x), node(2, "F", "y", y)}, {edge(1, 2, "CALLS")}, {x, y}).ok());
  ASSERT_TRUE(ingest({}, {edge(1, 2, "TAGGED", ctx(enrich)), edge(1, 2, "PLACED", ctx(y))}, {enrich}).ok());
  ASSERT_TRUE(store().compact(manifest(), 1).ok());
  // Deleting node 1 keeps the edges that belong to other files' data, now in
  // level 1 as before in level 0.
  auto del = ingest({}, {}, {x});
  ASSERT_TRUE(del.ok());
  EXPECT_EQ(del.value().edges_removed, 1u);
  EXPECT_EQ(live_edges().size(), 2u);
  // Re-committing the enrichment file replaces its edges in level 1 too.
  auto re = ingest({}, {}, {enrich});
  ASSERT_TRUE(re.ok());
  EXPECT_EQ(re.value().edges_removed, 1u);
  EXPECT_EQ(live_edges(), (std::vector<EdgeKey>{EdgeKey{1, 2, "PLACED"}}));
}

TEST(CompactionMemoryTest, AFailingJobInstallsNothing) {
  MultiShardStore store = MultiShardStore::in_memory(3);
  ManifestStore ms = ManifestStore::new_in_memory();
  auto add = [&](uint16_t shard, std::vector<NodeRecord> recs, std::vector<RecordTag> tags) {
    std::vector<uint8_t> bytes;
    auto info = write_node_segment(bytes, NodeSegmentBuild{std::move(recs), std::move(tags)});
    ASSERT_TRUE(info.ok());
    auto seg = NodeSegment::parse(SegmentImage::from_bytes(std::move(bytes)));
    ASSERT_TRUE(seg.ok());
    store.shards[shard].l0_node_segments.push_back(std::make_shared<const NodeSegment>(std::move(seg).value()));
    store.shards[shard].l0_node_descriptors.push_back(
        descriptor_from_info(info.value(), ms.next_segment_id.fetch_add(1), shard));
  };
  RecordTag count;
  count.semiring_id = kSemiringCount;
  count.payload = std::string(8, '\0');
  add(0, {node(1, "F", "a", "x/a.rs")}, {});
  add(1, {node(2, "F", "b", "y/b.rs")}, {});
  add(1, {node(2, "F", "b", "y/b.rs")}, {count});  // tagged over untagged: the job fails
  add(2, {node(3, "F", "c", "z/c.rs")}, {});
  const uint64_t version = ms.manifest.version;
  auto r = store.compact(ms, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::MixedSemiringId);
  EXPECT_EQ(ms.manifest.version, version);
  for (const Shard& s : store.shards) {
    EXPECT_FALSE(s.l1_node_segment);
    EXPECT_FALSE(s.l0_node_segments.empty());
  }
}

TEST_F(CompactionTest, DescriptorWithoutShardGoesWithShardZero) {
  create(2);
  std::vector<uint8_t> bytes;
  auto info = write_node_segment(bytes, NodeSegmentBuild{{node(1, "F", "n", "q/a.rs")}, {}});
  ASSERT_TRUE(info.ok());
  const uint64_t id = manifest().next_segment_id.fetch_add(1);
  write_text(segment_path(dir(), id, std::nullopt, SegmentType::Nodes),
             std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  auto next = Manifest::next_version(manifest().manifest, {descriptor_from_info(info.value(), id, std::nullopt)}, {},
                                     std::nullopt);
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(manifest().commit_manifest(std::move(next).value()).ok());
  reopen();
  ASSERT_EQ(store().shards[0].l0_node_segments.size(), 1u);
  ASSERT_TRUE(store().compact(manifest(), 1).ok());
  EXPECT_TRUE(manifest().manifest.node_segments->empty());
  EXPECT_EQ(live_nodes().size(), 1u);
}

TEST(CompactionMemoryTest, InMemoryStoreCompactsWithoutFiles) {
  MultiShardStore store = MultiShardStore::in_memory(4);
  ManifestStore ms = ManifestStore::new_in_memory();
  ASSERT_TRUE(store.ingest(ms, {node(1, "F", "a", "x/a.rs"), node(2, "F", "b", "y/b.rs")}, {edge(1, 2, "CALLS")},
                           {"x/a.rs", "y/b.rs"}, {}, {})
                  .ok());
  auto r = store.compact(ms, 1);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().l1_node_records, 2u);
  for (const Shard& s : store.shards) {
    if (s.l1_node_segment) {
      EXPECT_FALSE(s.l1_node_segment->is_mapped());
    }
    EXPECT_TRUE(s.l0_node_segments.empty());
  }
  auto nodes = read_snapshot::nodes_by_type_file(store.segment_source(), ReadSnapshot::of(ms.manifest, ms.tombstones),
                                                 std::nullopt, std::nullopt);
  ASSERT_TRUE(nodes.ok());
  EXPECT_EQ(nodes.value().size(), 2u);
}

}  // namespace
}  // namespace quor::storage
