// Group commit: conflict rules, rounds that batch waiting commits, leader
// failures delivered to every waiter, and waiters that withdraw.
//
// A test holds the engine mutex to keep a leader inside its first pass, so
// that the commits arriving meanwhile wait together in the queue; the helpers
// poll the queue's state until the wanted arrangement is in place.
#include "storage_v2/commit/group_commit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "multi_shard_test_support.h"

namespace quor::storage {
namespace {

namespace fs = std::filesystem;
using testing_support::DbTest;

PendingCommit record(std::vector<std::string> files, uint64_t snapshot_version, Tags tags = {}) {
  PendingCommit p;
  p.changed_files = files;
  p.summary.changed_files = std::move(files);
  p.snapshot_version = snapshot_version;
  p.tags = std::move(tags);
  return p;
}

class GroupCommitTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    create(2);
  }

  EngineState engine() { return EngineState{mu_, manifest()}; }

  GraphResult<CommitSummary> commit(PendingCommit p) { return group_.commit(store(), std::move(p), engine()); }

  std::future<GraphResult<CommitSummary>> commit_async(PendingCommit p) {
    return std::async(std::launch::async, [this, p = std::move(p)]() mutable { return commit(std::move(p)); });
  }

  // Waits until a leader has taken its first batch and `queued` commits wait.
  void await_queue(size_t queued) {
    while (!(group_.leader_active() && group_.queued() == queued)) std::this_thread::yield();
  }

  uint64_t version() {
    std::lock_guard lock(mu_);
    return manifest().manifest.version;
  }

  std::mutex mu_;
  GroupCommit group_;
};

TEST_F(GroupCommitTest, SingleCommitPublishesOneEditAndResigns) {
  const uint64_t v = version();
  auto r = commit(record({"a.rs"}, v, {{"k", "1"}}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->committed_version, v + 1);
  EXPECT_EQ(r->changed_files, std::vector<std::string>{"a.rs"});
  EXPECT_EQ(version(), v + 1);
  EXPECT_TRUE(fs::exists(ManifestStore::edit_path(dir(), v + 1)));
  EXPECT_EQ(manifest().manifest.tags.at("k"), "1");
  EXPECT_FALSE(group_.leader_active());
  EXPECT_EQ(store().file_commit_versions->versions.at("a.rs"), v + 1);
  EXPECT_EQ(store().counters->commit_rounds.load(), 1u);
  EXPECT_EQ(store().counters->batches_committed.load(), 1u);
}

TEST_F(GroupCommitTest, StaleSnapshotConflictsWithItsExactText) {
  const uint64_t v = version();
  ASSERT_TRUE(commit(record({"lib/a.rs"}, v)).ok());
  ASSERT_TRUE(commit(record({"other.rs"}, v + 1)).ok());
  ASSERT_TRUE(commit(record({"lib/a.rs"}, v + 1)).ok());  // published at v + 3

  struct Case {
    std::vector<std::string> files;
    uint64_t snapshot;
    bool conflicts;
  };
  const std::vector<Case> cases = {
      {{"other.rs", "lib/a.rs"}, v + 2, true},  // older than lib/a.rs's v + 3
      {{"lib/a.rs"}, v + 3, false},             // equal version: no conflict
      {{"new.rs", "new.rs"}, 0, false},         // a file named twice is no overlap with itself
  };
  for (const Case& c : cases) {
    const uint64_t before = version();
    auto r = commit(record(c.files, c.snapshot));
    if (!c.conflicts) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r->committed_version, before + 1);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::ConflictedCommit);
    EXPECT_EQ(r.error().message(),
              fmt::format("Commit conflict on file(s) [\"lib/a.rs\"]: snapshot v{} < last-committed v{}", v + 2, v + 3));
    EXPECT_EQ(version(), before);
  }
  EXPECT_EQ(store().counters->commit_conflicts.load(), 1u);
}

TEST_F(GroupCommitTest, WaitingCommitsShareOneRoundAndOverlapsConflict) {
  const uint64_t v = version();
  std::unique_lock hold(mu_);
  auto first = commit_async(record({"x.rs"}, v));
  await_queue(0);
  auto b = commit_async(record({"g.rs", "f.rs"}, v, {{"t", "b"}}));
  await_queue(1);
  auto c = commit_async(record({"f.rs", "g.rs"}, v, {{"t", "c"}}));
  await_queue(2);
  auto d = commit_async(record({"h.rs"}, v, {{"t", "d"}, {"u", "d"}}));
  await_queue(3);
  hold.unlock();

  auto r_first = first.get();
  auto r_b = b.get();
  auto r_c = c.get();
  auto r_d = d.get();
  ASSERT_TRUE(r_first.ok());
  EXPECT_EQ(r_first->committed_version, v + 1);
  ASSERT_TRUE(r_b.ok());
  ASSERT_TRUE(r_d.ok());
  EXPECT_EQ(r_b->committed_version, v + 2);
  EXPECT_EQ(r_d->committed_version, v + 2);
  ASSERT_FALSE(r_c.ok());
  EXPECT_EQ(r_c.error().kind(), ErrorKind::ConflictedCommit);
  EXPECT_EQ(r_c.error().files(), (std::vector<std::string>{"f.rs", "g.rs"}));
  EXPECT_EQ(r_c.error().snapshot_version(), v);
  EXPECT_EQ(r_c.error().conflicting_version(), v + 2);

  EXPECT_EQ(version(), v + 2);
  EXPECT_EQ(manifest().manifest.tags, (Tags{{"t", "b"}, {"u", "d"}}));  // the first setter of a key wins
  const auto& counters = *store().counters;
  EXPECT_EQ(counters.commit_rounds.load(), 2u);
  EXPECT_EQ(counters.largest_round.load(), 2u);
  EXPECT_EQ(counters.batches_committed.load(), 3u);
  EXPECT_EQ(counters.commit_conflicts.load(), 1u);
  EXPECT_FALSE(group_.leader_active());
}

TEST_F(GroupCommitTest, PassWithOnlyConflictsWritesNoEdit) {
  const uint64_t v = version();
  ASSERT_TRUE(commit(record({"a.rs"}, v)).ok());
  auto r = commit(record({"a.rs"}, v));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(version(), v + 1);
  auto next = commit(record({"b.rs"}, v));
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(next->committed_version, v + 2);
}

TEST_F(GroupCommitTest, TombstonedAndRewrittenNodeStaysLive) {
  const uint64_t v = version();
  PendingCommit p = record({"a.rs"}, v);
  p.node_tombstones = {7, 8};
  p.new_node_ids = {7};
  ASSERT_TRUE(commit(std::move(p)).ok());
  EXPECT_EQ(manifest().manifest.tombstoned_node_ids, std::vector<u128>{8});
  EXPECT_FALSE(manifest().tombstones->has_node(7));
  EXPECT_TRUE(manifest().tombstones->has_node(8));
  for (const Shard& s : store().shards) EXPECT_TRUE(s.tombstones->has_node(8));
}

// A commit that left records out as unchanged decided so against its
// snapshot, where they were live: when a commit published since has
// tombstoned one of them, it is refused (and retried by its caller) instead
// of leaving the record dead that it meant to keep.
TEST_F(GroupCommitTest, RecordsLeftOutAsUnchangedAreRefusedWhenTombstonedSince) {
  const uint64_t v = version();
  PendingCommit deleting = record({"b.rs"}, v);
  deleting.node_tombstones = {7};
  deleting.edge_tombstones = {InternedEdgeKey{1, 2, std::make_shared<const std::string>("CALLS")}};
  ASSERT_TRUE(commit(std::move(deleting)).ok());

  struct Case {
    const char* what;
    std::vector<u128> nodes;
    std::vector<EdgeKey> edges;
    bool refused;
  };
  const Case cases[] = {
      {"a node tombstoned since", {7}, {}, true},
      {"an edge tombstoned since", {}, {EdgeKey{1, 2, "CALLS"}}, true},
      {"neither", {9}, {EdgeKey{3, 4, "CALLS"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PendingCommit keeping = record({"a.rs"}, v);
    keeping.unchanged_node_ids = c.nodes;
    keeping.unchanged_edge_keys = c.edges;
    keeping.new_node_ids = c.nodes;
    keeping.new_edge_keys = c.edges;
    auto r = commit(std::move(keeping));
    if (c.refused) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::ConflictedCommit);
    } else {
      EXPECT_TRUE(r.ok()) << r.error().message();
    }
  }
  EXPECT_TRUE(manifest().tombstones->has_node(7));
}

// The edit's removal lists name what a commit revives, not every record it
// writes: a node or edge written for the first time leaves them alone, and
// replaying the edit gives the tombstones the commit left in memory.
TEST_F(GroupCommitTest, EditRemovesOnlyTheTombstonesItLifts) {
  const uint64_t v = version();
  PendingCommit first = record({"a.rs"}, v);
  first.node_tombstones = {7, 8};
  first.edge_tombstones = {InternedEdgeKey{1, 2, std::make_shared<const std::string>("CALLS")}};
  first.new_node_ids = {7, 9};
  first.new_edge_keys = {EdgeKey{1, 2, "CALLS"}, EdgeKey{3, 4, "CALLS"}};
  ASSERT_TRUE(commit(std::move(first)).ok());
  PendingCommit second = record({"b.rs"}, v + 1);
  second.new_node_ids = {8, 10};
  ASSERT_TRUE(commit(std::move(second)).ok());

  auto edit = read_record_file<ManifestEdit>(ManifestStore::edit_path(dir(), v + 1));
  ASSERT_TRUE(edit.ok()) << edit.error().message();
  EXPECT_EQ(edit->added_tombstone_nodes, (std::vector<u128>{7, 8}));
  EXPECT_EQ(edit->removed_tombstone_nodes, std::vector<u128>{7});
  EXPECT_EQ(edit->removed_tombstone_edges, (std::vector<EdgeKey>{EdgeKey{1, 2, "CALLS"}}));
  auto later = read_record_file<ManifestEdit>(ManifestStore::edit_path(dir(), v + 2));
  ASSERT_TRUE(later.ok()) << later.error().message();
  EXPECT_EQ(later->removed_tombstone_nodes, std::vector<u128>{8});
  EXPECT_TRUE(later->removed_tombstone_edges.empty());

  for (const uint64_t at : {v + 1, v + 2}) {
    auto replayed = ManifestStore::materialize_version(dir(), at);
    ASSERT_TRUE(replayed.ok()) << replayed.error().message();
    EXPECT_EQ(replayed->tombstoned_node_ids, at == v + 1 ? std::vector<u128>{8} : std::vector<u128>{});
    EXPECT_TRUE(replayed->tombstoned_edge_keys.empty());
  }
  EXPECT_TRUE(manifest().manifest.tombstoned_node_ids.empty());
}

// Within one pass, a commit that lifts a tombstone and a later one that lays
// it again: the id stays tombstoned, in memory and when the edit is replayed.
TEST_F(GroupCommitTest, TombstoneLaidAfterALiftInOnePassSurvivesReplay) {
  PendingCommit deleting = record({"old.rs"}, version());
  deleting.node_tombstones = {5};
  deleting.edge_tombstones = {InternedEdgeKey{5, 6, std::make_shared<const std::string>("CALLS")}};
  ASSERT_TRUE(commit(std::move(deleting)).ok());
  const uint64_t v = version();
  std::unique_lock hold(mu_);
  auto first = commit_async(record({"x.rs"}, v));
  await_queue(0);
  PendingCommit lifting = record({"a.rs"}, v);
  lifting.new_node_ids = {5};
  lifting.new_edge_keys = {EdgeKey{5, 6, "CALLS"}};
  auto lift = commit_async(std::move(lifting));
  await_queue(1);
  PendingCommit again = record({"b.rs"}, v);
  again.node_tombstones = {5};
  again.edge_tombstones = {InternedEdgeKey{5, 6, std::make_shared<const std::string>("CALLS")}};
  auto lay = commit_async(std::move(again));
  await_queue(2);
  hold.unlock();
  ASSERT_TRUE(first.get().ok());
  ASSERT_TRUE(lift.get().ok());
  ASSERT_TRUE(lay.get().ok());

  EXPECT_EQ(version(), v + 2);
  EXPECT_EQ(manifest().manifest.tombstoned_node_ids, std::vector<u128>{5});
  auto replayed = ManifestStore::materialize_version(dir(), v + 2);
  ASSERT_TRUE(replayed.ok()) << replayed.error().message();
  EXPECT_EQ(replayed->tombstoned_node_ids, std::vector<u128>{5});
  EXPECT_EQ(replayed->tombstoned_edge_keys, (std::vector<EdgeKey>{EdgeKey{5, 6, "CALLS"}}));
}

// A commit prepared while syncing was off is synced by the leader before the
// edit names its files once syncing is on; a file that cannot be synced keeps
// the commit out with an I/O error.
TEST_F(GroupCommitTest, UnsyncedSegmentFilesAreSyncedBeforePublication) {
  const uint64_t v = version();
  const fs::path written = Shard::directory_for(dir(), 0) / "seg_000900_nodes.seg";
  testing_support::write_text(written, "bytes");
  const fs::path lost = Shard::directory_for(dir(), 0) / "seg_000901_nodes.seg";

  PendingCommit ok = record({"a.rs"}, v);
  ok.segment_files = {written};
  auto r = commit(std::move(ok));
  ASSERT_TRUE(r.ok()) << r.error().message();

  PendingCommit missing = record({"b.rs"}, v);
  missing.segment_files = {lost};
  r = commit(std::move(missing));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(version(), v + 1);

  PendingCommit synced = record({"b.rs"}, v);
  synced.segment_files = {lost};
  synced.segment_files_synced = true;  // already synced when prepared: not touched again
  EXPECT_TRUE(commit(std::move(synced)).ok());
}

// The syncs a commit started when it wrote its segment files end before the
// version that names them is published: a failed one keeps the commit out
// with its error (the version stays), a finished one lets it in, and the
// pass has waited for it by then.
TEST_F(GroupCommitTest, StartedSegmentSyncsEndBeforePublicationAndTheirFailureKeepsTheCommitOut) {
  struct Case {
    const char* name;
    bool fails;
  };
  for (const Case c : {Case{"failing sync", true}, Case{"finished sync", false}}) {
    SCOPED_TRACE(c.name);
    const uint64_t v = version();
    std::atomic<bool> ran{false};
    PendingCommit p = record({c.fails ? "a.rs" : "b.rs"}, v);
    p.segment_files_synced = true;
    p.segment_sync = StartedJob::start([&ran, fails = c.fails]() -> GraphStatus {
      // Slow enough that a pass that did not wait would answer first; a
      // pass that waits passes whatever the delay.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ran = true;
      if (fails) return common::fail(GraphError::io_message("fsync seg_000902_nodes.seg"));
      return {};
    });
    auto r = commit(std::move(p));
    EXPECT_TRUE(ran.load());
    if (c.fails) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind(), ErrorKind::Io);
      EXPECT_EQ(version(), v);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(version(), v + 1);
    }
  }
}

// A leader answers after its own pass: the commits queued meanwhile are
// served by a leader chosen among their threads. The second commit's pass
// waits at a FIFO listed as one of its segment files (its sync opens it for
// reading) until the test opens the FIFO for writing, so the first reply
// must come while that pass still waits.
TEST_F(GroupCommitTest, LeaderAnswersAfterItsOwnPassAndHandsTheQueueOn) {
  const uint64_t v = version();
  const fs::path gate = dir() / "gate.fifo";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
  const auto open_gate = [&] {
    const int fd = ::open(gate.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  };
  std::unique_lock hold(mu_);
  auto first = commit_async(record({"a.rs"}, v));
  await_queue(0);
  PendingCommit gated = record({"b.rs"}, v);
  gated.segment_files = {gate};
  auto second = commit_async(std::move(gated));
  await_queue(1);
  hold.unlock();

  // Only a guard against hanging should the first leader serve the second
  // pass itself: the reply normally comes at once.
  const bool answered = first.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the first commit waited for the second one's pass";
  ASSERT_TRUE(open_gate());
  auto r_first = first.get();
  ASSERT_TRUE(r_first.ok()) << r_first.error().message();
  EXPECT_EQ(r_first->committed_version, v + 1);
  auto r_second = second.get();
  ASSERT_FALSE(r_second.ok());
  EXPECT_EQ(r_second.error().kind(), ErrorKind::Io);  // a FIFO cannot be synced
  EXPECT_EQ(version(), v + 1);
  EXPECT_FALSE(group_.leader_active());
  EXPECT_EQ(group_.queued(), 0u);
}

// A failing manifest write fails every waiting commit with the real I/O
// error, publishes nothing and leaves no leader behind.
TEST_F(GroupCommitTest, LeaderFailureReachesEveryWaiterAndPublishesNothing) {
  const uint64_t v = version();
  const fs::path manifests = dir() / "manifests";
  fs::rename(manifests, dir() / "manifests.moved");
  testing_support::write_text(manifests, "not a directory");

  std::unique_lock hold(mu_);
  auto first = commit_async(record({"a.rs"}, v));
  await_queue(0);
  auto b = commit_async(record({"b.rs"}, v));
  await_queue(1);
  auto c = commit_async(record({"c.rs"}, v));
  await_queue(2);
  hold.unlock();

  for (auto* f : {&first, &b, &c}) {
    auto r = f->get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), ErrorKind::Io) << r.error().message();
  }
  EXPECT_FALSE(group_.leader_active());
  EXPECT_EQ(version(), v);
  EXPECT_TRUE(store().file_commit_versions->versions.empty());
  EXPECT_EQ(store().counters->commit_rounds.load(), 0u);
  EXPECT_EQ(store().counters->commit_conflicts.load(), 0u);

  fs::remove(manifests);
  fs::rename(dir() / "manifests.moved", manifests);
  auto again = commit(record({"a.rs"}, v));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->committed_version, v + 1);
}

// A waiter that gives up takes its record out of the queue, so the commit it
// reports as failed is never published afterwards.
TEST(GroupCommitWithdrawTest, WaiterThatGivesUpIsNeverPublished) {
  std::string tmpl = (fs::path(::testing::TempDir()) / "group_commit_XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const fs::path root = tmpl;
  auto store = MultiShardStore::create(root, 1);
  ASSERT_TRUE(store.ok());
  auto ms = ManifestStore::create(root);
  ASSERT_TRUE(ms.ok());
  std::mutex mu;
  GroupCommit group(GroupCommitOptions{std::chrono::milliseconds(1), 3});
  const EngineState engine{mu, *ms};

  std::unique_lock hold(mu);
  auto first = std::async(std::launch::async, [&] { return group.commit(*store, record({"a.rs"}, 1), engine); });
  while (!(group.leader_active() && group.queued() == 0)) std::this_thread::yield();
  auto late = std::async(std::launch::async,
                         [&] { return group.commit(*store, record({"b.rs"}, 1, {{"from", "b"}}), engine); });
  auto r_late = late.get();  // gives up while the leader is held
  hold.unlock();
  auto r_first = first.get();

  ASSERT_FALSE(r_late.ok());
  EXPECT_EQ(r_late.error().kind(), ErrorKind::ConflictedCommit);
  EXPECT_TRUE(r_late.error().files().empty());
  ASSERT_TRUE(r_first.ok());
  EXPECT_EQ(ms->manifest.version, 2u);
  EXPECT_TRUE(ms->manifest.tags.empty());
  EXPECT_FALSE(store->file_commit_versions->versions.contains("b.rs"));
  EXPECT_EQ(group.queued(), 0u);
  EXPECT_FALSE(group.leader_active());
  std::error_code ec;
  fs::remove_all(root, ec);
}

}  // namespace
}  // namespace quor::storage
