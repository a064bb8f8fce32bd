// Level-0 merges: what readers see before and after one (and after a
// reopen), the totals and shard lists it carries, the merges and commits the
// group commit refuses because one would outrank the other on a shared key,
// and a merge that never reached its edit.
#include "storage_v2/commit/level0_merge.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "multi_shard_test_support.h"
#include "storage_v2/commit/concurrent_commit.h"
#include "storage_v2/shard/multi_shard_flush.h"
#include "storage_v2/snapshot/read_snapshot.h"
#include "storage_v2/snapshot/read_snapshot_endpoints.h"

namespace quor::storage {
namespace {

namespace fs = std::filesystem;
using testing_support::DbTest;
using testing_support::edge;
using testing_support::node;

// Everything a reader can ask of the current version, in a comparable form.
struct Reads {
  std::vector<NodeRecord> nodes;                 // by id
  std::vector<EdgeRecord> edges;                 // by key
  std::map<u128, std::optional<NodeRecord>> by_id;
  // edges_by_src by key: edges of different segments come in the order of
  // their segments' ranks, which a merge changes.
  std::map<u128, std::vector<EdgeRecord>> from;
  std::map<std::string, uint64_t> types;
  bool operator==(const Reads&) const = default;
};

ino_t fs_inode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

Reads read_at(MultiShardStore& store, const ReadSnapshot& snap, const std::vector<u128>& ids) {
  const SegmentSource source = store.segment_source();
  Reads r;
  auto nodes = read_snapshot::nodes_by_type_file(source, snap, std::nullopt, std::nullopt);
  auto edges = read_snapshot::all_edges(source, snap);
  auto types = read_snapshot::count_node_types(source, snap);
  EXPECT_TRUE(nodes.ok() && edges.ok() && types.ok());
  if (!nodes.ok() || !edges.ok() || !types.ok()) return r;
  r.nodes = std::move(nodes).value();
  r.edges = std::move(edges).value();
  r.types.insert(types->begin(), types->end());
  std::sort(r.nodes.begin(), r.nodes.end(), [](const NodeRecord& a, const NodeRecord& b) { return a.id < b.id; });
  std::sort(r.edges.begin(), r.edges.end(), [](const EdgeRecord& a, const EdgeRecord& b) {
    return EdgeKey{a.src, a.dst, a.edge_type} < EdgeKey{b.src, b.dst, b.edge_type};
  });
  for (const u128 id : ids) {
    auto one = read_snapshot::node_by_id(source, snap, id);
    auto out = read_snapshot::edges_by_src(source, snap, id, std::nullopt);
    EXPECT_TRUE(one.ok() && out.ok());
    if (one.ok()) r.by_id[id] = std::move(one).value();
    if (!out.ok()) continue;
    std::vector<EdgeRecord> list = std::move(out).value();
    std::sort(list.begin(), list.end(), [](const EdgeRecord& a, const EdgeRecord& b) {
      return EdgeKey{a.src, a.dst, a.edge_type} < EdgeKey{b.src, b.dst, b.edge_type};
    });
    r.from[id] = std::move(list);
  }
  return r;
}

Reads read_all(MultiShardStore& store, ManifestStore& ms, const std::vector<u128>& ids) {
  return read_at(store, ReadSnapshot::of(ms.manifest, ms.tombstones), ids);
}

std::string describe(const Reads& r) {
  std::string out;
  for (const NodeRecord& n : r.nodes) out += fmt::format("n{}:{}@{} ", common::u128_to_decimal(n.id), n.name, n.file);
  for (const EdgeRecord& e : r.edges)
    out += fmt::format("e{}>{}:{} ", common::u128_to_decimal(e.src), common::u128_to_decimal(e.dst), e.edge_type);
  for (const auto& [id, n] : r.by_id) {
    if (n) out += fmt::format("id{}:{} ", common::u128_to_decimal(id), n->name);
  }
  for (const auto& [id, list] : r.from) {
    for (const EdgeRecord& e : list) out += fmt::format("from{}>{} ", common::u128_to_decimal(id), common::u128_to_decimal(e.dst));
  }
  for (const auto& [t, n] : r.types) out += fmt::format("{}={} ", t, n);
  return out;
}

// Equal reads, or both told apart in the failure message.
#define EXPECT_SAME_READS(a, b) EXPECT_EQ(describe(a), describe(b))

class Level0MergeTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    create(2);
  }

  EngineState engine() { return EngineState{mu_, manifest()}; }

  GraphResult<CommitSummary> commit(const std::vector<std::string>& files, std::vector<NodeRecord> nodes,
                                    std::vector<EdgeRecord> edges) {
    return commit_batch(store(), group_, engine(), files, std::move(nodes), std::move(edges), {}, {});
  }

  // File k of shard 0 holds nodes 10k+1 .. 10k+3, which call each other and
  // node 1.
  void commit_file(int k, std::string_view name = "n") {
    const std::string f = file_in(0, "f.rs", k);
    const u128 base = 10 * static_cast<u128>(k);
    auto r = commit({f},
                    {node(base + 1, "FUNCTION", std::string(name), f), node(base + 2, "CLASS", "C", f),
                     node(base + 3, "FUNCTION", "g", f)},
                    {edge(base + 1, base + 2, "CALLS"), edge(base + 2, base + 3, "CALLS"), edge(base + 3, 1, "REFS")});
    ASSERT_TRUE(r.ok()) << r.error().message();
  }

  size_t level0_nodes(uint16_t shard) {
    const auto& list = *manifest().manifest.node_segments;
    return static_cast<size_t>(std::count_if(list.begin(), list.end(), [&](const SegmentDescriptor& d) {
      return d.shard_id.value_or(0) == shard;
    }));
  }

  std::vector<u128> probe_ids() {
    std::vector<u128> ids;
    for (u128 id = 1; id < 100; ++id) ids.push_back(id);
    for (u128 id = 401; id < 404; ++id) ids.push_back(id);
    return ids;
  }

  void merge_beside_a_commit(bool taken);

  std::mutex mu_;
  GroupCommit group_;
};

// The positions of the level-0 segments one merge takes, given their record
// counts newest first.
std::vector<size_t> merge_run_positions(const std::vector<uint64_t>& records, const Level0MergePolicy& policy) {
  std::vector<SegmentDescriptor> descriptors(records.size());
  std::vector<const SegmentDescriptor*> newest_first;
  for (size_t i = 0; i < records.size(); ++i) {
    descriptors[i].segment_id = 100 - i;
    descriptors[i].record_count = records[i];
    newest_first.push_back(&descriptors[i]);
  }
  std::vector<size_t> taken;
  for (const SegmentDescriptor* d : level0_merge_run(newest_first, policy))
    taken.push_back(static_cast<size_t>(d - descriptors.data()));
  return taken;
}

struct MergeRunCase {
  const char* what;
  std::vector<uint64_t> records;
  std::vector<size_t> taken;
};

// Which level-0 segments one merge takes, with a trigger of 4 and small
// segments of at most 1,024 records.
TEST(Level0MergeRunTest, TakesTheSmallSegmentsPassingOverLargerOnes) {
  const std::vector<MergeRunCase> cases = {
      {"below the trigger", {10, 10, 10}, {}},
      {"equal small segments", {10, 10, 10, 10}, {0, 1, 2, 3}},
      {"an older one as large as those taken joins", {10, 10, 20, 50}, {0, 1, 2}},
      // A merge's output is newer than the commits prepared beside it: the
      // run goes on past it instead of ending with one input.
      {"a newer merge output is passed over", {10, 80, 10, 10, 10}, {0, 2, 3, 4}},
      {"a large commit is passed over", {10, 5000, 10, 10}, {0, 2, 3}},
      {"older ever larger, below twice the trigger", {10, 20, 40, 80}, {}},
      {"older ever larger, at twice the trigger", {10, 20, 40, 80, 160, 320, 640, 1000}, {0, 1}},
      {"only medium and large segments: the four smallest large ones",
       {2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000},
       {3, 4, 5, 6}},
  };
  const Level0MergePolicy policy{4, 1024};
  for (const MergeRunCase& c : cases) EXPECT_EQ(merge_run_positions(c.records, policy), c.taken) << c.what;
}

// With the default policy, the segments of batch commits (twenty files of a
// hundred nodes write about a thousand to each shard) are left as they are:
// rewriting them beside the next batches cost the writer more than the
// readers gained. Small commits' segments are still merged around them.
TEST(Level0MergeRunTest, DefaultPolicyLeavesBatchCommitsAlone) {
  const std::vector<MergeRunCase> cases = {
      {"batch commits", std::vector<uint64_t>(12, 1000), {}},
      {"small commits", std::vector<uint64_t>(8, 10), {0, 1, 2, 3, 4, 5, 6, 7}},
      {"a batch among small commits", {10, 1000, 10, 10, 10, 10, 10, 10, 10}, {0, 2, 3, 4, 5, 6, 7, 8}},
      {"merged outputs up to the limit", {10, 10, 10, 10, 10, 10, 10, 500}, {0, 1, 2, 3, 4, 5, 6}},
  };
  for (const MergeRunCase& c : cases) EXPECT_EQ(merge_run_positions(c.records, {}), c.taken) << c.what;
}

// Merge outputs of more than 512 records pile up while small commits go on;
// once four of them (of at most 8 x 512 records) are there, they are merged
// with each other, in a kind whose newest segment is small.
TEST(Level0MergeRunTest, SmallCommitsMergeTheMediumOutputsOfEarlierMerges) {
  const std::vector<MergeRunCase> cases = {
      {"four medium ones", {10, 10, 600, 10, 600, 600, 10, 600}, {2, 4, 5, 7}},
      {"three medium ones: the small run", {10, 10, 600, 10, 600, 600, 10, 10}, {0, 1, 3, 6, 7}},
      {"larger than medium ones stay", {10, 5000, 600, 600, 600, 6000, 600, 10}, {2, 3, 4, 6}},
      {"the newest from a batch commit: the small run",
       {1000, 600, 600, 600, 600, 10, 10, 10},
       {5, 6, 7}},
      {"below the trigger", {10, 600, 600, 600, 600}, {}},
  };
  for (const MergeRunCase& c : cases) EXPECT_EQ(merge_run_positions(c.records, {}), c.taken) << c.what;
}

// Segments past the medium bound (8 x 512 records) are merged in groups of
// four within a factor of four of each other in records, the smallest group
// first, before any run of smaller segments; three such, or four too far
// apart, are left as they are.
TEST(Level0MergeRunTest, LargeSegmentsMergeInGroupsOfAboutTheSameSize) {
  const std::vector<MergeRunCase> cases = {
      {"four alike among small commits", {10, 8000, 10, 8100, 10, 7900, 10, 8050}, {1, 3, 5, 7}},
      {"three alike: the small run", {10, 8000, 10, 8100, 10, 7900, 10, 10}, {0, 2, 4, 6, 7}},
      {"too far apart", {10, 5000, 10, 30000, 10, 200000, 10, 900000}, {0, 2, 4, 6}},
      {"the smallest group of alike ones",
       {40000, 5000, 41000, 6000, 42000, 7000, 43000, 8000, 10, 10},
       {1, 3, 5, 7}},
      {"a group with batch commits beside", {5000, 1000, 1000, 20000, 1000, 6000, 1000, 7000}, {0, 3, 5, 7}},
  };
  for (const MergeRunCase& c : cases) EXPECT_EQ(merge_run_positions(c.records, {}), c.taken) << c.what;
}

// Six files, one re-committed with new names and one node of it moved to
// shard 1, so that the merge meets newer records of the same keys in its own
// inputs and in another shard.
TEST_F(Level0MergeTest, MergedLevel0ReadsAsBeforeAndAfterAReopen) {
  for (int k = 1; k <= 6; ++k) commit_file(k);
  commit_file(2, "renamed");
  const std::string elsewhere = file_in(1, "moved.rs");
  ASSERT_TRUE(commit({elsewhere}, {node(31, "FUNCTION", "moved", elsewhere)}, {edge(31, 1, "CALLS")}).ok());
  commit_file(7);
  const Reads before = read_all(store(), manifest(), probe_ids());
  const size_t level0_before = level0_nodes(0);

  size_t merges = 0;
  for (;;) {
    auto merged = merge_level0(store(), group_, engine(), Level0MergePolicy{4});
    ASSERT_TRUE(merged.ok()) << merged.error().message();
    if (!*merged) break;
    ++merges;
    ASSERT_LT(merges, 20u);
  }
  ASSERT_GT(merges, 0u);
  EXPECT_LT(level0_nodes(0), level0_before);
  EXPECT_EQ(store().counters->level0_merges.load(), merges);
  EXPECT_SAME_READS(read_all(store(), manifest(), probe_ids()), before);
  EXPECT_EQ(read_all(store(), manifest(), probe_ids()).by_id.at(31)->file, elsewhere);

  // The totals count the records of the listed segments; the shards list
  // exactly what the manifest lists.
  const Manifest& m = manifest().manifest;
  uint64_t nodes = 0, edges = 0;
  for (const SegmentDescriptor& d : *m.node_segments) nodes += d.record_count;
  for (const SegmentDescriptor& d : *m.edge_segments) edges += d.record_count;
  EXPECT_EQ(m.stats.total_nodes, nodes);
  EXPECT_EQ(m.stats.total_edges, edges);
  EXPECT_EQ(m.stats.node_segment_count, m.node_segments->size());
  EXPECT_EQ(m.stats.edge_segment_count, m.edge_segments->size());
  for (uint16_t s = 0; s < 2; ++s) {
    std::vector<uint64_t> listed, held;
    for (const SegmentDescriptor& d : *m.node_segments) {
      if (d.shard_id.value_or(0) == s) listed.push_back(d.segment_id);
    }
    for (const SegmentDescriptor& d : store().shards[s].l0_node_descriptors) held.push_back(d.segment_id);
    EXPECT_EQ(held, listed);
    EXPECT_EQ(store().shards[s].l0_node_segments.size(), held.size());
  }

  reopen();
  EXPECT_SAME_READS(read_all(store(), manifest(), probe_ids()), before);
}

// A merge prepared beside a commit is published in the commit's own pass
// (one version for both) and reads as before; one whose commit never takes
// it (the commit failed before its hand-over) is published on its own; and
// while one runs, no second one starts.
void Level0MergeTest::merge_beside_a_commit(bool taken) {
  for (int k = 1; k <= 6; ++k) commit_file(k);
  const Reads before = read_all(store(), manifest(), probe_ids());
  const size_t level0_before = level0_nodes(0);
  const uint64_t version_before = manifest().manifest.version;

  Level0MergeBeside merge(store(), group_, engine(), Level0MergePolicy{4});
  {
    Level0MergeBeside second(store(), group_, engine(), Level0MergePolicy{4});
    EXPECT_FALSE(second.take().has_value());
    auto none = second.finish();
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none);
  }
  const std::string f = file_in(1, "beside.rs");
  if (taken) {
    const BesideRecord beside = [&merge] { return merge.take(); };
    auto r = commit_batch(store(), group_, engine(), {f}, {node(501, "FUNCTION", "b", f)}, {}, {}, {}, beside);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->committed_version, version_before + 1);
  }
  auto merged = merge.finish();
  ASSERT_TRUE(merged.ok()) << merged.error().message();
  EXPECT_TRUE(*merged);
  EXPECT_EQ(manifest().manifest.version, version_before + 1);
  EXPECT_LT(level0_nodes(0), level0_before);
  EXPECT_EQ(store().counters->level0_merges.load(), 1u);
  // What the merge leaves as it was, with the commit's node added.
  Reads expected = before;
  if (taken) {
    expected.nodes.push_back(node(501, "FUNCTION", "b", f));
    ++expected.types["FUNCTION"];
  }
  EXPECT_SAME_READS(read_all(store(), manifest(), probe_ids()), expected);
  reopen();
  EXPECT_SAME_READS(read_all(store(), manifest(), probe_ids()), expected);
}

TEST_F(Level0MergeTest, MergeBesideACommitIsPublishedInTheCommitsPass) { merge_beside_a_commit(true); }

TEST_F(Level0MergeTest, MergeBesideACommitThatNeverTakesItIsPublishedAlone) { merge_beside_a_commit(false); }

// A merge kept by a hold that is still being prepared when its commit hands
// over: the commit is published without waiting for it, and the merge, once
// ready, is queued by a commit then in preparation (decided in that commit's
// pass, or alone when that commit fails before its hand-over), or published
// on its own when no commit is in preparation. The hold lives until the merge
// is decided, and the group's merge ends with it.
TEST_F(Level0MergeTest, MergeUnderAHoldIsDecidedAfterTheCommitThatStartedIt) {
  enum class Next { None, Commits, Fails };
  struct Case {
    const char* name;
    Next next;  // a commit in preparation when the merge is ready, and how it ends
  };
  for (const Case& c : {Case{"no commit in preparation", Next::None}, Case{"a later commit queues it", Next::Commits},
                        Case{"a later commit fails before its hand-over", Next::Fails}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    for (int k = 1; k <= 6; ++k) commit_file(k);
    const Reads before = read_all(store(), manifest(), probe_ids());
    const size_t level0_before = level0_nodes(0);
    const uint64_t version_before = manifest().manifest.version;

    std::mutex mu;
    std::condition_variable changed;
    size_t holds = 0;
    bool open = false;
    const StoreHold hold = [&] {
      std::lock_guard lock(mu);
      ++holds;
      return std::shared_ptr<void>(&holds, [&](void*) {
        std::lock_guard released(mu);
        --holds;
        changed.notify_all();
      });
    };
    const auto gate = [&] {
      std::unique_lock lock(mu);
      changed.wait(lock, [&] { return open; });
    };

    Level0MergeBeside merge(store(), group_, engine(), Level0MergePolicy{4}, hold, gate);
    const std::string f = file_in(1, "beside.rs");
    const BesideRecord beside = [&merge] { return merge.take(); };
    auto r = commit_batch(store(), group_, engine(), {f}, {node(501, "FUNCTION", "b", f)}, {}, {}, {}, beside);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->committed_version, version_before + 1);
    auto none = merge.finish();
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(*none);
    EXPECT_EQ(store().counters->level0_merges.load(), 0u);

    std::optional<Level0MergeBeside> next;
    if (c.next != Next::None) next.emplace(store(), group_, engine(), Level0MergePolicy{4}, hold);
    {
      std::unique_lock lock(mu);
      open = true;
      changed.notify_all();
      changed.wait(lock, [&] { return holds == 0; });
    }
    const std::string g = file_in(1, "next.rs");
    if (c.next == Next::Commits) {
      const BesideRecord queue = [&next] { return next->take(); };
      auto later = commit_batch(store(), group_, engine(), {g}, {node(502, "FUNCTION", "c", g)}, {}, {}, {}, queue);
      ASSERT_TRUE(later.ok()) << later.error().message();
      EXPECT_EQ(later->committed_version, version_before + 2);
    }
    if (next) {
      auto merged = next->finish();
      ASSERT_TRUE(merged.ok()) << merged.error().message();
      EXPECT_TRUE(*merged);
    }
    EXPECT_EQ(manifest().manifest.version, version_before + 2);
    EXPECT_EQ(store().counters->level0_merges.load(), 1u);
    EXPECT_LT(level0_nodes(0), level0_before);
    EXPECT_FALSE(group_.beside_merges().parked.has_value());
    ASSERT_TRUE(group_.try_begin_merge());
    group_.end_merge();

    Reads expected = before;
    expected.nodes.push_back(node(501, "FUNCTION", "b", f));
    ++expected.types["FUNCTION"];
    if (c.next == Next::Commits) {
      expected.nodes.push_back(node(502, "FUNCTION", "c", g));
      ++expected.types["FUNCTION"];
    }
    std::sort(expected.nodes.begin(), expected.nodes.end(),
              [](const NodeRecord& a, const NodeRecord& b) { return a.id < b.id; });
    EXPECT_SAME_READS(read_all(store(), manifest(), probe_ids()), expected);
    reopen();
    EXPECT_SAME_READS(read_all(store(), manifest(), probe_ids()), expected);
  }
}

// A commit whose segments were numbered before the merge's and that is
// published after the merge's snapshot ranks below the merged segment: the
// merge is refused when the commit holds one of its keys, published when not.
TEST_F(Level0MergeTest, MergeIsRefusedWhenALowerCommitSharesAKey) {
  struct Case {
    const char* name;
    int file;       // the file the racing commit writes
    bool published;
  };
  for (const Case& c : {Case{"re-commit of a merged file", 1, false}, Case{"a new file", 40, true}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    for (int k = 1; k <= 5; ++k) commit_file(k);
    std::thread racing;
    {
      // The racing commit numbers and writes its segments, then waits in
      // the group commit for the engine mutex.
      std::unique_lock held(mu_);
      racing = std::thread([&] { commit_file(c.file, "racing"); });
      while (!(group_.leader_active() && group_.queued() == 0)) std::this_thread::yield();
      auto prepared = prepare_level0_merge(store(), engine(), Level0MergePolicy{4});
      ASSERT_TRUE(prepared.ok()) << prepared.error().message();
      ASSERT_TRUE(prepared->has_value());
      held.unlock();
      racing.join();
      const std::optional<fs::path> file = (*prepared)->file;
      auto published = publish_level0_merge(store(), group_, engine(), std::move(**prepared));
      ASSERT_TRUE(published.ok()) << published.error().message();
      EXPECT_EQ(*published, c.published);
      ASSERT_TRUE(file.has_value());
      EXPECT_EQ(fs::exists(*file), c.published);
    }
    const Reads now = read_all(store(), manifest(), probe_ids());
    EXPECT_EQ(now.by_id.at(10 * static_cast<u128>(c.file) + 1)->name, "racing");
    reopen();
    EXPECT_SAME_READS(read_all(store(), manifest(), probe_ids()), now);
  }
}

// The other order: a merge published first refuses a commit numbered before
// it that writes one of its keys; the commit's retry ranks above it.
TEST_F(Level0MergeTest, CommitBelowAPublishedMergeIsRefused) {
  for (int k = 1; k <= 5; ++k) commit_file(k);
  // Pinned as a commit in preparation pins the version of its snapshot.
  const uint64_t snapshot = manifest().manifest.version;
  manifest().pins->pin(snapshot);
  const uint64_t early = manifest().next_segment_id.fetch_add(1);
  const fs::path path = Shard::directory_for(dir(), 0) / segment_file_name(early, SegmentType::Nodes);
  const std::string f = file_in(0, "late.rs");
  NodeSegmentBuild build;
  build.records = {node(11, "FUNCTION", "late", f)};
  auto file = SegmentFileWriter::create(path);
  ASSERT_TRUE(file.ok());
  auto info = write_node_segment_to_file(*file, std::move(build));
  ASSERT_TRUE(info.ok() && file->sync().ok() && file->close().ok());
  auto segment = NodeSegment::open(path);
  ASSERT_TRUE(segment.ok()) << segment.error().message();

  auto merged = merge_level0(store(), group_, engine(), Level0MergePolicy{4});
  ASSERT_TRUE(merged.ok() && *merged);

  PendingCommit late;
  late.changed_files = {f};
  late.snapshot_version = snapshot;
  late.new_node_ids = {11};
  late.added_node_segments = {descriptor_from_info(*info, early, 0)};
  late.opened_node_segments = {{early, std::make_shared<const NodeSegment>(std::move(segment).value())}};
  late.segment_files = {path};
  late.segment_files_synced = true;
  auto refused = group_.commit(store(), std::move(late), engine());
  manifest().pins->unpin(snapshot);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::ConflictedCommit);

  ASSERT_TRUE(commit({f}, {node(11, "FUNCTION", "late", f)}, {}).ok());
  EXPECT_EQ(read_all(store(), manifest(), {11}).by_id.at(11)->name, "late");
}

// Merges leave their inputs open in the segment cache, so the shadow memo of
// a segment that outlives many of them must not keep a list for each: the
// counts keep it to the segments they meet beside it, and stay exact.
TEST_F(Level0MergeTest, CountsStayExactAndMemosShortAcrossManyMerges) {
  commit_file(1);
  const uint64_t oldest = manifest().manifest.node_segments->front().segment_id;
  // A reader of the first version keeps its segments listed by a needed
  // version, so the pool does not take the first one's file over and its
  // cache entry stays through every merge.
  const uint64_t first_version = manifest().manifest.version;
  manifest().pins->pin(first_version);
  for (int k = 2; k <= 60; ++k) {
    commit_file(k);
    ASSERT_TRUE(merge_level0(store(), group_, engine(), Level0MergePolicy{4}).ok());
    const Reads r = read_all(store(), manifest(), {});
    EXPECT_EQ(r.types.at("FUNCTION"), 2u * static_cast<uint64_t>(k));
    EXPECT_EQ(r.types.at("CLASS"), static_cast<uint64_t>(k));
  }
  EXPECT_GT(store().counters->level0_merges.load(), 10u);
  const NodeSegmentHandle first = store().segment_cache->cached_node_segment(oldest);
  ASSERT_NE(first, nullptr);
  EXPECT_LE(first->memo().entry_count(), 2 * manifest().manifest.node_segments->size() + 16);
  manifest().pins->unpin(first_version);
}

// A merge whose edit was never written (the process stopped after its file)
// leaves the store as it was: the reopened store lists the inputs and reads
// the same.
TEST_F(Level0MergeTest, MergeStoppedBeforeItsEditLeavesTheStoreAsItWas) {
  for (int k = 1; k <= 5; ++k) commit_file(k);
  const Reads before = read_all(store(), manifest(), probe_ids());
  const size_t level0_before = level0_nodes(0);
  auto prepared = prepare_level0_merge(store(), engine(), Level0MergePolicy{4});
  ASSERT_TRUE(prepared.ok() && prepared->has_value());
  ASSERT_TRUE((*prepared)->file && fs::exists(*(*prepared)->file));
  prepared->reset();

  reopen();
  EXPECT_EQ(level0_nodes(0), level0_before);
  EXPECT_SAME_READS(read_all(store(), manifest(), probe_ids()), before);
  // Later commits take ids above the orphaned file's.
  commit_file(8);
  EXPECT_EQ(read_all(store(), manifest(), {81}).by_id.at(81)->name, "n");
}


// The files of merged-away segments are written over by later segments only
// once no version that lists them can be read: a snapshot pinned on an old
// version reads as it did through many commits and merges, and once its pin
// goes the pool is fed and new segments take the files over. A store
// reopened with pool files adopts them, and a merge whose taken-over file
// never reached an edit leaves the store as it was.
TEST_F(Level0MergeTest, MergedAwayFilesAreTakenOverOnlyOnceNoVersionListsThem) {
  manifest().checkpoint_interval = 2;
  SegmentFilePool& pool = *store().file_pool;
  // A feed that a pass claimed may not have run yet: fed here beside it, the
  // pool would count the feed over once either ended.
  const auto feed = [&] {
    pool.wait_for_feed();
    return pool.feed([&](std::span<const uint64_t> ids) { store().segment_cache->forget(ids); });
  };
  const fs::path shard_dir = *store().shards[0].dir;
  const auto pool_inodes = [&] {
    std::set<ino_t> out;
    for (const auto& e : fs::directory_iterator(shard_dir)) {
      if (SegmentFilePool::is_pool_file_name(e.path().filename().string())) out.insert(fs_inode(e.path()));
    }
    return out;
  };
  const auto expect_counts = [&](int files) {
    const Reads r = read_all(store(), manifest(), {});
    EXPECT_EQ(r.types.at("FUNCTION"), 2u * static_cast<uint64_t>(files));
    EXPECT_EQ(r.types.at("CLASS"), static_cast<uint64_t>(files));
  };

  commit_file(1);
  const uint64_t pinned = manifest().manifest.version;
  manifest().pins->pin(pinned);
  const ReadSnapshot old = ReadSnapshot::of(manifest().manifest, manifest().tombstones);
  const Reads old_reads = read_at(store(), old, probe_ids());
  int files = 1;
  for (; files < 40; ++files) {
    commit_file(files + 1);
    ASSERT_TRUE(merge_level0(store(), group_, engine(), Level0MergePolicy{4}).ok());
  }
  ASSERT_GT(store().counters->level0_merges.load(), 5u);
  EXPECT_EQ(feed(), 0u);
  EXPECT_TRUE(pool_inodes().empty());
  EXPECT_SAME_READS(read_at(store(), old, probe_ids()), old_reads);

  manifest().pins->unpin(pinned);
  for (int tries = 0; pool_inodes().empty() && tries < 40; ++tries, ++files) {
    commit_file(files + 1);
    ASSERT_TRUE(merge_level0(store(), group_, engine(), Level0MergePolicy{4}).ok());
    feed();
  }
  // No feed runs between here and the commit's writes (only passes start
  // them), so the commit's files come from the pool as it is now.
  pool.wait_for_feed();
  const std::set<ino_t> pooled = pool_inodes();
  ASSERT_FALSE(pooled.empty());
  commit_file(++files);
  bool taken_over = false;
  for (const SegmentList* list : {&manifest().manifest.node_segments, &manifest().manifest.edge_segments}) {
    for (const SegmentDescriptor& d : **list) {
      const fs::path p = segment_path(dir(), d.segment_id, d.shard_id, d.segment_type);
      taken_over = taken_over || pooled.contains(fs_inode(p));
    }
  }
  EXPECT_TRUE(taken_over);
  expect_counts(files);

  feed();
  pool.close();
  const size_t on_disk = pool_inodes().size();
  ASSERT_GT(on_disk, 0u);
  const Reads before = read_all(store(), manifest(), probe_ids());
  reopen();
  EXPECT_SAME_READS(read_all(store(), manifest(), probe_ids()), before);
  EXPECT_EQ(store().file_pool->pooled_count(), on_disk);

  // A merge written into a taken-over file and stopped before its edit.
  for (int k = 0; k < 4; ++k) commit_file(++files);
  const Reads unmerged = read_all(store(), manifest(), probe_ids());
  const size_t level0_before = level0_nodes(0);
  const size_t pooled_before = store().file_pool->pooled_count();
  auto prepared = prepare_level0_merge(store(), engine(), Level0MergePolicy{4});
  ASSERT_TRUE(prepared.ok() && prepared->has_value());
  EXPECT_LT(store().file_pool->pooled_count(), pooled_before);
  prepared->reset();
  store().file_pool->close();
  reopen();
  EXPECT_EQ(level0_nodes(0), level0_before);
  EXPECT_SAME_READS(read_all(store(), manifest(), probe_ids()), unmerged);
  commit_file(++files);
  expect_counts(files);
}

}  // namespace
}  // namespace quor::storage
