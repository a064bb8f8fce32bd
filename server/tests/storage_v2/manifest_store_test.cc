// ManifestStore creation and commits (full manifests and edits), the atomic
// state-file writes, and what a failed commit leaves behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <functional>
#include <string>
#include <vector>

#include "manifest_test_support.h"
#include "sched/background_work.h"
#include "storage_v2/manifest/manifest_store.h"

namespace quor::storage {
namespace {

using ::testing::HasSubstr;
using testing_support::commit_full_adding;
using testing_support::edit_adding;
using testing_support::node_seg;
using testing_support::edge_seg;
using testing_support::read_text;
using testing_support::write_text;
namespace fs = std::filesystem;

// Drives a ManifestStore through creation, full-manifest commits and edit commits in a fresh
// temporary directory, then compares the exact bytes on disk with the manifest, index and
// tombstones held in memory. Failures are provoked by placing obstacles at the paths a commit must
// write, and the same commit is repeated once they are gone. Later tests take the pieces beneath a
// commit on their own: path naming, staging and syncing of files, and the helpers that run jobs
// concurrently. Each commit must carry the version after the store's current one, so edits and
// manifests are built from the store just before use.
class ManifestStoreTest : public testing_support::TempDirTest {
 protected:
  // Uses EXPECT rather than ASSERT because gtest's fatal assertions return without a value and so
  // only compile in void functions.
  ManifestStore make_store() {
    auto store = ManifestStore::create(dir());
    EXPECT_TRUE(store.ok()) << store.error().message();
    return std::move(store).value();
  }
};

TEST_F(ManifestStoreTest, CreateLaysOutVersionOne) {
  ManifestStore store = make_store();
  const std::string first = read_text(dir() / "manifests" / "000001.json");
  // The creation time comes from the clock, so the expected texts are built around the value the
  // store holds. The manifest file and its index entry must both carry this same number.
  const std::string created = std::to_string(store.manifest.created_at);
  EXPECT_EQ(first, "{\n  \"version\": 1,\n  \"created_at\": " + created +
                       ",\n  \"node_segments\": [],\n  \"edge_segments\": [],\n  \"tags\": {},\n  \"stats\": {\n"
                       "    \"total_nodes\": 0,\n    \"total_edges\": 0,\n    \"node_segment_count\": 0,\n"
                       "    \"edge_segment_count\": 0\n  }\n}");
  EXPECT_EQ(read_text(dir() / "current.json"), "{\n  \"version\": 1\n}");
  EXPECT_EQ(read_text(dir() / "manifest_index.json"),
            "{\n  \"latest_version\": 1,\n  \"snapshots\": [\n    {\n      \"version\": 1,\n      \"created_at\": " +
                created +
                ",\n      \"tags\": {},\n      \"stats\": {\n        \"total_nodes\": 0,\n        \"total_edges\": 0,\n"
                "        \"node_segment_count\": 0,\n        \"edge_segment_count\": 0\n      }\n    }\n  ],\n"
                "  \"tag_index\": {},\n  \"referenced_segments\": []\n}");
  EXPECT_TRUE(fs::is_empty(dir() / "segments"));
  EXPECT_TRUE(fs::is_empty(dir() / "gc"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir() / "manifests"), fs::directory_iterator()), 1);
  EXPECT_EQ(store.next_segment_id.load(), 1u);
  EXPECT_EQ(store.checkpoint_interval, 32u);
  EXPECT_FALSE(store.skip_sync);
}

TEST_F(ManifestStoreTest, CreateRefusesAnExistingDatabaseAndAcceptsLeftoverSegments) {
  // The content is not a usable pointer, which shows that the mere presence of "current.json" is
  // enough for a refusal.
  write_text(dir() / "current.json", "{}");
  auto again = ManifestStore::create(dir());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind(), ErrorKind::InvalidFormat);
  EXPECT_EQ(again.error().message(), "Invalid file format: Database already exists at path");
  // The refusal must come before any directory is made, so a rejected create leaves the path as it
  // found it.
  EXPECT_FALSE(fs::exists(dir() / "manifests"));

  fs::remove(dir() / "current.json");
  // Without the pointer file there is no database, so a segments directory that already has
  // content does not stop creation.
  fs::create_directories(dir() / "segments" / "00");
  EXPECT_TRUE(ManifestStore::create(dir()).ok());
}

TEST_F(ManifestStoreTest, CommitManifestChecksTheVersionOnDiskOnly) {
  ManifestStore store = make_store();
  Manifest m = store.manifest;
  // The store is at version 1, so on disk only version 2 would be accepted; 7 leaves a gap.
  m.version = 7;
  const GraphStatus st = store.commit_manifest(m);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Invalid file format: Cannot commit version 7 (current: 1)");
  EXPECT_EQ(store.manifest.version, 1u);
  EXPECT_FALSE(fs::exists(ManifestStore::manifest_path(dir(), 7)));

  // An in-memory store takes the very manifest the disk store refused, jumping from 1 to 7. Its
  // index then has two entries: the initial version and version 7.
  ManifestStore mem = ManifestStore::new_in_memory();
  ASSERT_TRUE(mem.commit_manifest(m).ok());
  EXPECT_EQ(mem.manifest.version, 7u);
  EXPECT_EQ(mem.manifest_index.snapshots.size(), 2u);
}

TEST_F(ManifestStoreTest, CommitManifestPublishesFilesAndPrunesAtMultiplesOfTen) {
  ManifestStore store = make_store();
  // Creation made version 1, so nine commits with ids 1 to 9 produce versions 2 to 10, and the
  // last one reaches the first multiple of ten.
  for (uint64_t id = 1; id <= 9; ++id) ASSERT_TRUE(commit_full_adding(store, id).ok());
  EXPECT_EQ(store.manifest.version, 10u);
  EXPECT_EQ(read_text(dir() / "current.json"), "{\n  \"version\": 10\n}");
  // Version 10 pruned 1..7: three index entries and three manifest files.
  ASSERT_EQ(store.manifest_index.snapshots.size(), 3u);
  EXPECT_EQ(store.manifest_index.snapshots.front().version, 8u);
  for (uint64_t v = 1; v <= 7; ++v) EXPECT_FALSE(fs::exists(ManifestStore::manifest_path(dir(), v))) << v;
  ASSERT_TRUE(commit_full_adding(store, 10).ok());
  EXPECT_EQ(store.manifest_index.snapshots.size(), 4u);  // 11 does not prune
  EXPECT_EQ(store.manifest_index.latest_version, 11u);
}

TEST_F(ManifestStoreTest, EditCommitsWriteEditFilesAndCheckpointsEveryThirtyTwo) {
  ManifestStore store = make_store();
  // edit_adding numbers each edit one past the store's current version, so v is both the version
  // being committed and the id of the segment it adds.
  for (uint64_t v = 2; v <= 33; ++v) {
    ManifestEdit e = edit_adding(store, {node_seg(v)});
    // The edit's own tombstone and the lists passed to commit_edit differ on purpose, so the
    // checks below can tell which of the two ends up where.
    e.added_tombstone_nodes = {v};
    const GraphStatus st = store.commit_edit(e, {common::kU128Max}, {EdgeKey{1, 2, "X"}});
    ASSERT_TRUE(st.ok()) << v << ": " << st.error().message();
  }
  EXPECT_TRUE(fs::exists(ManifestStore::edit_path(dir(), 2)));
  EXPECT_TRUE(fs::exists(ManifestStore::edit_path(dir(), 31)));
  // Version 32 is a multiple of the checkpoint interval, so it is written as a full manifest in
  // place of an edit file.
  EXPECT_FALSE(fs::exists(ManifestStore::edit_path(dir(), 32)));
  auto checkpoint = Manifest::read_from(dir(), 32);
  ASSERT_TRUE(checkpoint.ok()) << checkpoint.error().message();
  // The checkpoint holds exactly the lists passed to the commit, not the tombstones gathered from
  // the edits, which would have been 2 to 32.
  EXPECT_EQ(checkpoint->tombstoned_node_ids, (std::vector<u128>{common::kU128Max}));
  EXPECT_EQ(checkpoint->tombstoned_edge_keys, (std::vector<EdgeKey>{{1, 2, "X"}}));
  // Versions 2 to 32 added one segment each, which makes 31; the checkpoint contains those of all
  // the edits before it as well as its own.
  EXPECT_EQ(checkpoint->node_segments->size(), 31u);
  auto e33 = read_record_file<ManifestEdit>(ManifestStore::edit_path(dir(), 33));
  ASSERT_TRUE(e33.ok());
  EXPECT_EQ(e33->parent_version, 32u);
  // Only versions 1 and 32 are index entries (pruning at 10, 20, 30 had at
  // most one entry to look at); the edit versions still count as referenced.
  ASSERT_EQ(store.manifest_index.snapshots.size(), 2u);
  EXPECT_EQ(store.manifest_index.snapshots[1].version, 32u);
  EXPECT_EQ(store.manifest_index.latest_version, 33u);
  EXPECT_TRUE(store.manifest_index.referenced_segments.contains(33));
  // In memory the tombstones come from the edit's added_tombstone_nodes: node 33 was named there
  // and never in the lists passed to the commit.
  EXPECT_TRUE(store.tombstones->has_node(33));

  // Without files every edit gets its own index entry: the initial version plus versions 2 to 5
  // gives five.
  ManifestStore mem = ManifestStore::new_in_memory();
  for (uint64_t v = 2; v <= 5; ++v) ASSERT_TRUE(mem.commit_edit(edit_adding(mem, {node_seg(v)}), {}, {}).ok());
  EXPECT_EQ(mem.manifest_index.snapshots.size(), 5u);
}

TEST_F(ManifestStoreTest, EditFileIsWrittenByteForByteAndIndexTracksItsSegments) {
  ManifestStore store = make_store();
  ManifestEdit e = edit_adding(store, {node_seg(1, 0)}, {edge_seg(2, 0)});
  e.created_at = 12345;  // replaced by the commit's clock
  e.tags = {{"k", "v"}};
  ASSERT_TRUE(store.commit_edit(e, {}, {}).ok());
  const std::string text = read_text(ManifestStore::edit_path(dir(), 2));
  auto written = read_record_file<ManifestEdit>(ManifestStore::edit_path(dir(), 2));
  ASSERT_TRUE(written.ok());
  EXPECT_NE(written->created_at, 12345u);
  // Copying the commit's time back into the local edit leaves it equal to what was written, so its
  // serialization can be compared with the whole file.
  e.created_at = written->created_at;
  state_json::JsonWriter w;
  e.serialize(w);
  EXPECT_EQ(text, w.text());
  EXPECT_THAT(text, HasSubstr("\n  \"base_checkpoint\": 0,\n"));
  EXPECT_EQ(store.manifest_index.latest_version, 2u);
  EXPECT_EQ(store.manifest_index.referenced_segments, (std::set<uint64_t>{1, 2}));
  // An edit moves latest_version and adds its segments to the referenced set, but gets no snapshot
  // entry. Its tags reach the current manifest while the tag index stays empty.
  EXPECT_EQ(store.manifest_index.snapshots.size(), 1u);
  EXPECT_TRUE(store.manifest_index.tag_index.empty());
  EXPECT_EQ(store.manifest.tags, e.tags);
  // An edit file is written directly under its own name, so no temporary may appear beside it.
  EXPECT_FALSE(fs::exists(dir() / "manifests" / "000002.edit.tmp"));
}

TEST_F(ManifestStoreTest, EditVersionChecksFailBeforeAnythingChanges) {
  ManifestStore store = make_store();
  // Four empty edits bring the store from version 1 to 5.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(store.commit_edit(edit_adding(store, {}), {}, {}).ok());
  ASSERT_EQ(store.manifest.version, 5u);
  ManifestEdit ahead = edit_adding(store, {});
  // Version 7 with parent 6 is consistent in itself, so only the comparison with the store's
  // current version can refuse it.
  ahead.version = 7;
  ahead.parent_version = 6;
  const GraphStatus st = store.commit_edit(ahead, {}, {});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::InvalidFormat);
  EXPECT_EQ(st.error().message(), "Invalid file format: Cannot commit version 7 (current: 5)");
  ManifestEdit wrong_parent = edit_adding(store, {});
  // The version stays at the correct 6 and only the parent is wrong, so this reaches the second
  // check.
  wrong_parent.parent_version = 3;
  const GraphStatus st2 = store.commit_edit(wrong_parent, {}, {});
  ASSERT_FALSE(st2.ok());
  EXPECT_EQ(st2.error().message(), "Invalid file format: Edit parent 3 != current version 5");
  EXPECT_EQ(store.manifest.version, 5u);
  EXPECT_FALSE(fs::exists(ManifestStore::edit_path(dir(), 6)));
}

// The work a caller runs once its version is adopted sees the version as the
// store's current one, on disk and in memory, and runs exactly once; a commit
// refused or failed before "current.json" names the version never runs it.
TEST_F(ManifestStoreTest, AdoptedWorkRunsOnceTheVersionIsCurrentAndOnlyThen) {
  struct Case {
    const char* name;
    bool in_memory;
    bool blocked_current;  // "current.json" cannot be replaced
    bool ahead;            // the edit skips a version
    bool runs;
  };
  const Case cases[] = {
      {"on disk", false, false, false, true},
      {"in memory", true, false, false, true},
      {"current.json not written", false, true, false, false},
      {"version refused", false, false, true, false},
  };
  for (const Case& c : cases) {
    // The directory is emptied for each case because create refuses a path that already holds
    // "current.json".
    fs::remove_all(dir());
    fs::create_directories(dir());
    ManifestStore store = c.in_memory ? ManifestStore::new_in_memory() : make_store();
    // write_text creates the parent directories, so the temporary's name becomes a non-empty
    // directory and the pointer cannot be written through it.
    if (c.blocked_current) write_text(temp_sibling(dir() / "current.json") / "obstacle", "x");
    ManifestEdit e = edit_adding(store, {node_seg(1)});
    if (c.ahead) {
      e.version = 3;
      e.parent_version = 2;
    }
    int runs = 0;
    uint64_t seen_version = 0;
    // With publish_now false the new version becomes the store's current one but is held back from
    // readers, which lets the test tell the two states apart.
    const GraphStatus st = store.commit_edit(e, {}, {}, /*publish_now=*/false, {}, [&] {
      ++runs;
      // Read inside the callback, since a check after the commit could not show that the version
      // was already current when the work ran.
      seen_version = store.manifest.version;
    });
    EXPECT_EQ(st.ok(), c.runs) << c.name;
    EXPECT_EQ(runs, c.runs ? 1 : 0) << c.name;
    if (c.runs) {
      EXPECT_EQ(seen_version, 2u) << c.name;
      // Not yet what readers capture: the caller publishes.
      EXPECT_EQ(store.published()->version, 1u) << c.name;
    }
  }
}

// A commit whose "current.json" (or edit file, or index) cannot be written
// fails as an I/O error and leaves the in-memory store as it was, so the same
// version can be committed again once the disk recovers.
TEST_F(ManifestStoreTest, FailedWritesLeaveNoHalfCommittedVersion) {
  // A non-empty directory cannot be removed or opened as a file: one under
  // the temporary name blocks a file written through it; the edit file,
  // written under its own name, is blocked at that name.
  struct Case {
    const char* name;
    bool edit;
    fs::path target;
    bool at_target = false;
  };
  const Case cases[] = {
      {"manifest commit, current", false, dir() / "current.json"},
      {"manifest commit, index", false, dir() / "manifest_index.json"},
      {"manifest commit, manifest file", false, ManifestStore::manifest_path(dir(), 2)},
      {"edit commit, current", true, dir() / "current.json"},
      {"edit commit, index", true, dir() / "manifest_index.json"},
      {"edit commit, edit file", true, ManifestStore::edit_path(dir(), 2), true},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir());
    fs::create_directories(dir());
    ManifestStore store = make_store();
    // Keeps the old tombstones alive for two checks: a failed commit must leave the store with the
    // same ones, and a successful one must install a new set rather than change this one, which
    // others may still hold.
    const auto tombstones_before = store.tombstones;
    const fs::path blocked = c.at_target ? c.target : temp_sibling(c.target);
    write_text(blocked / "obstacle", "x");
    // Built once and used for both attempts. It is still valid the second time only because a
    // failed commit leaves the store at version 1, so version 2 with parent 1 still fits.
    ManifestEdit e = edit_adding(store, {node_seg(1)});
    e.added_tombstone_nodes = {5};
    auto commit = [&]() -> GraphStatus {
      if (c.edit) return store.commit_edit(e, {5}, {});
      // The manifest is built inside the lambda because the commit consumes it, so the retry needs
      // a new one made from the store's current state.
      Manifest m = Manifest::next_version(store.manifest, {node_seg(1)}, {}, std::nullopt).value();
      m.tombstoned_node_ids = {5};
      return store.commit_manifest(std::move(m));
    };
    const GraphStatus st = commit();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().kind(), ErrorKind::Io) << c.name;
    EXPECT_EQ(store.manifest.version, 1u) << c.name;
    EXPECT_EQ(store.manifest_index.snapshots.size(), 1u) << c.name;
    EXPECT_EQ(store.manifest_index.latest_version, 1u) << c.name;
    EXPECT_FALSE(store.manifest_index.referenced_segments.contains(1)) << c.name;
    EXPECT_EQ(store.tombstones, tombstones_before) << c.name;
    EXPECT_EQ(read_text(dir() / "current.json"), "{\n  \"version\": 1\n}") << c.name;
    // Whichever step failed, neither form of version 2 may remain, even when the version file
    // itself could be written and the failure was in the index or the pointer.
    for (const fs::path& version_file : {ManifestStore::manifest_path(dir(), 2), ManifestStore::edit_path(dir(), 2)}) {
      // The blocked path is skipped because the test's own obstacle directory exists there.
      if (version_file != blocked) {
        EXPECT_FALSE(fs::exists(version_file)) << c.name;
      }
    }

    fs::remove_all(blocked);
    const GraphStatus retry = commit();
    ASSERT_TRUE(retry.ok()) << c.name << ": " << retry.error().message();
    EXPECT_EQ(store.manifest.version, 2u) << c.name;
    // A full manifest adds an index entry next to that of version 1, while an edit adds none.
    EXPECT_EQ(store.manifest_index.snapshots.size(), c.edit ? 1u : 2u) << c.name;
    EXPECT_TRUE(store.tombstones->has_node(5)) << c.name;
    EXPECT_FALSE(tombstones_before->has_node(5)) << c.name;
    EXPECT_EQ(read_text(dir() / "current.json"), "{\n  \"version\": 2\n}") << c.name;
  }
}

TEST_F(ManifestStoreTest, TemporaryFilesAreNeverFollowedAndOnlyOwnPlainOnesReused) {
  ManifestStore store = make_store();
  const fs::path victim = dir() / "victim.txt";
  const fs::path linked = dir() / "linked.txt";
  write_text(victim, "keep me");
  write_text(linked, "keep me too");
  // Opening this name for writing would follow the link and overwrite victim.txt.
  fs::create_symlink(victim, dir() / "current.tmp");
  // A hard link looks like a plain file, but truncating it would empty linked.txt too, so the link
  // count has to be considered as well as the file type.
  fs::create_hard_link(linked, dir() / "manifest_index.tmp");
  ASSERT_TRUE(commit_full_adding(store, 1).ok());
  EXPECT_EQ(read_text(victim), "keep me");
  EXPECT_EQ(read_text(linked), "keep me too");
  // Back to one, so the store removed the extra name rather than writing through it or renaming it
  // into place.
  EXPECT_EQ(fs::hard_link_count(linked), 1u);
  EXPECT_FALSE(fs::is_symlink(dir() / "current.json"));
  EXPECT_EQ(read_text(dir() / "current.json"), "{\n  \"version\": 2\n}");
  // The previous pointer stays behind as the temporary, a plain file.
  EXPECT_FALSE(fs::is_symlink(dir() / "current.tmp"));
  EXPECT_EQ(read_text(dir() / "current.tmp"), "{\n  \"version\": 1\n}");

  // A plain stale temporary is emptied before it is written again.
  write_text(dir() / "current.tmp", "stale garbage that is longer than the pointer");
  // The stale text is longer than the pointer, so without truncation its tail would remain after
  // the closing brace.
  ASSERT_TRUE(commit_full_adding(store, 2).ok());
  EXPECT_EQ(read_text(dir() / "current.json"), "{\n  \"version\": 3\n}");
  const auto reread = read_record_file<ManifestIndex>(dir() / "manifest_index.json");
  ASSERT_TRUE(reread.ok()) << reread.error().message();
  EXPECT_EQ(reread.value().latest_version, 3u);

  // The same for the temporary of a version file, which is renamed onto
  // the version's file.
  fs::create_symlink(victim, dir() / "manifests" / "000004.tmp");
  ASSERT_TRUE(commit_full_adding(store, 3).ok());
  EXPECT_EQ(read_text(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(ManifestStore::manifest_path(dir(), 4)));
  // Any of this filler left after the new manifest would make the read below fail on trailing
  // characters.
  write_text(dir() / "manifests" / "000005.tmp", std::string(4096, 'x'));
  ASSERT_TRUE(commit_full_adding(store, 4).ok());
  // Unlike the two state files, a version file has no predecessor to keep, so its temporary is
  // gone once renamed.
  EXPECT_FALSE(fs::exists(dir() / "manifests" / "000005.tmp"));
  for (const uint64_t v : {4u, 5u}) {
    const auto m = Manifest::read_from(dir(), v);
    ASSERT_TRUE(m.ok()) << v << ": " << m.error().message();
    // The commit with segment id n produced version n + 1, so version 4 ends with segment 3 and
    // version 5 with segment 4.
    EXPECT_EQ(m->node_segments->back().segment_id, v - 1) << v;
  }
}

TEST_F(ManifestStoreTest, SkipSyncStillReplacesFilesByRename) {
  ManifestStore store = make_store();
  store.skip_sync = true;
  // The edit makes version 2 and the full manifest after it version 3, so both kinds of commit run
  // with syncing skipped.
  ASSERT_TRUE(store.commit_edit(edit_adding(store, {node_seg(1)}), {}, {}).ok());
  ASSERT_TRUE(commit_full_adding(store, 2).ok());
  EXPECT_EQ(read_text(dir() / "current.json"), "{\n  \"version\": 3\n}");
  // Only the two state files rewritten by every commit keep a temporary: the
  // previous file, whole.
  for (const auto& entry : fs::recursive_directory_iterator(dir())) {
    if (entry.path().extension() != ".tmp") continue;
    EXPECT_TRUE(entry.path() == dir() / "current.tmp" || entry.path() == dir() / "manifest_index.tmp") << entry.path();
  }
  // The temporary holds version 2, the pointer that the last commit replaced.
  EXPECT_EQ(read_text(dir() / "current.tmp"), "{\n  \"version\": 2\n}");
}

TEST_F(ManifestStoreTest, PathsAndTemporarySiblings) {
  EXPECT_EQ(ManifestStore::manifest_path("/d", 7), fs::path("/d/manifests/000007.json"));
  EXPECT_EQ(ManifestStore::edit_path("/d", 7), fs::path("/d/manifests/000007.edit.json"));
  // Numbers are padded to at least six digits and never cut, so a seven-digit version keeps all
  // its digits.
  EXPECT_EQ(ManifestStore::manifest_path("/d", 1000000), fs::path("/d/manifests/1000000.json"));
  // Only the last extension is replaced. Keeping ".edit" gives the edit and the manifest of one
  // version different temporaries.
  EXPECT_EQ(temp_sibling("/d/manifests/000007.edit.json"), fs::path("/d/manifests/000007.edit.tmp"));
  EXPECT_EQ(temp_sibling("/d/current.json"), fs::path("/d/current.tmp"));
  EXPECT_EQ(temp_sibling("/d/manifests/000042.json"), fs::path("/d/manifests/000042.tmp"));
}

TEST_F(ManifestStoreTest, FsyncHelpersReportMissingPathsAsIo) {
  write_text(dir() / "f.seg", "x");
  EXPECT_TRUE(fsync_file(dir() / "f.seg").ok());
  EXPECT_TRUE(fsync_directory(dir()).ok());
  const GraphStatus missing = fsync_file(dir() / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  // The path exists but is a plain file, and the directory helper must not accept it.
  EXPECT_FALSE(fsync_directory(dir() / "f.seg").ok());
}

TEST_F(ManifestStoreTest, ConcurrentJobsAllRunAndTheFirstFailureInJobOrderIsReported) {
  struct Case {
    const char* name;
    std::vector<int> failing;  // job numbers that fail
    int reported;              // -1: success
  };
  const Case cases[] = {
      {"none", {}, -1}, {"only the first", {0}, 0}, {"a later one", {3}, 3}, {"two", {4, 1}, 1},
  };
  for (const Case& c : cases) {
    std::atomic<int> ran{0};
    std::vector<std::function<GraphStatus()>> jobs;
    for (int i = 0; i < 5; ++i) {
      const bool fails = std::find(c.failing.begin(), c.failing.end(), i) != c.failing.end();
      // The loop's values are captured by copy because they are gone by the time the job runs;
      // only the shared counter is captured by reference.
      jobs.emplace_back([&ran, i, fails]() -> GraphStatus {
        ++ran;
        if (fails) return common::fail(GraphError::invalid_format(std::to_string(i)));
        return {};
      });
    }
    const GraphStatus st = run_concurrently(jobs);
    // A failure does not cancel the rest: all five jobs run in every case.
    EXPECT_EQ(ran.load(), 5) << c.name;
    if (c.reported < 0) {
      EXPECT_TRUE(st.ok()) << c.name;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_NE(st.error().message().find(std::to_string(c.reported)), std::string::npos) << c.name;
    }
  }
  // An empty list counts as success.
  EXPECT_TRUE(run_concurrently({}).ok());
}

// Jobs that wait for one another still run side by side: the calling thread
// takes only jobs that no thread of the pool has begun.
TEST_F(ManifestStoreTest, ConcurrentJobsThatWaitForEachOtherRunSideBySide) {
  constexpr int kJobs = 4;
  std::mutex mu;
  std::condition_variable all_started;
  int started = 0;
  std::vector<std::function<GraphStatus()>> jobs;
  for (int i = 0; i < kJobs; ++i) {
    jobs.emplace_back([&]() -> GraphStatus {
      std::unique_lock lock(mu);
      ++started;
      all_started.notify_all();
      // Waiting releases the mutex, so the other jobs can enter and count themselves. If the jobs
      // ran one after another, the first would give up after 20 seconds and fail the test instead
      // of hanging it.
      if (!all_started.wait_for(lock, std::chrono::seconds(20), [&] { return started == kJobs; }))
        return common::fail(GraphError::invalid_format("the jobs did not run side by side"));
      return {};
    });
  }
  const GraphStatus st = run_concurrently(jobs);
  EXPECT_TRUE(st.ok()) << st.error().message();
}

// A job started to be run by its waiter runs once, on whichever thread
// comes to it first, and lets go of what it holds once it has ended.
TEST_F(ManifestStoreTest, StartedJobsRunOnceWhoeverRunsThem) {
  // Which thread reaches a job first depends on timing, so the race is repeated to let both
  // outcomes occur.
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> runs{0};
    // Each job's closure holds a copy of this pointer, so its use count shows how many closures
    // are still alive.
    const auto held = std::make_shared<int>(0);
    std::vector<std::shared_ptr<StartedJob>> started;
    for (int i = 0; i < 8; ++i) {
      started.push_back(StartedJob::start_or_run_on_wait([&runs, held, i]() -> GraphStatus {
        ++runs;
        if (i == 5) return common::fail(GraphError::invalid_format("five"));
        return {};
      }));
    }
    for (int i = 0; i < 8; ++i) {
      const GraphStatus st = started[static_cast<size_t>(i)]->wait();
      EXPECT_EQ(st.ok(), i != 5);
      EXPECT_EQ(started[static_cast<size_t>(i)]->wait().ok(), i != 5);  // asked again, the same answer
    }
    EXPECT_EQ(runs.load(), 8);
    // The StartedJob objects still exist here, so a count of one means that each dropped its
    // closure after running rather than on destruction.
    EXPECT_EQ(held.use_count(), 1);
  }
}

// A background caller's jobs run on background threads, so that they do not
// run at the request threads' priority; a request thread's jobs do not.
TEST_F(ManifestStoreTest, ConcurrentJobsRunAtTheirCallersPriority) {
  const auto on_background = [] {
    // The -1 would reveal a job that never ran. The elements are ints because jobs write them from
    // different threads, and the packed bits of a vector<bool> could not be written concurrently
    // without a data race.
    std::vector<int> background(4, -1);
    std::vector<std::function<GraphStatus()>> jobs;
    for (size_t i = 0; i < background.size(); ++i) {
      jobs.emplace_back([&background, i]() -> GraphStatus {
        background[i] = sched::on_background_thread() ? 1 : 0;
        return {};
      });
    }
    EXPECT_TRUE(run_concurrently(jobs).ok());
    return background;
  };
  // The same lambda runs first directly on the test's thread and then through run_in_background,
  // so only the caller's kind of thread differs.
  EXPECT_EQ(on_background(), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(sched::run_in_background(on_background), (std::vector<int>{1, 1, 1, 1}));
}

TEST_F(ManifestStoreTest, StagedFilesReplaceTheirTargetOnlyWhenInstalled) {
  write_text(dir() / "state.json", "old");
  auto staged = stage_file(dir() / "state.json", "new", false);
  ASSERT_TRUE(staged.ok());
  // Staging writes the new text to the temporary alone; readers of the target see the old content
  // until the install renames it.
  EXPECT_EQ(read_text(dir() / "state.json"), "old");
  EXPECT_EQ(read_text(dir() / "state.tmp"), "new");
  ASSERT_TRUE(install_file(staged.value()).ok());
  EXPECT_EQ(read_text(dir() / "state.json"), "new");
  EXPECT_FALSE(fs::exists(dir() / "state.tmp"));
  // A staged file never installed is a stale temporary for the next write.
  ASSERT_TRUE(stage_file(dir() / "state.json", "lost", true).ok());
  ASSERT_TRUE(atomic_write_file(dir() / "state.json", "newer", false).ok());
  EXPECT_EQ(read_text(dir() / "state.json"), "newer");
  EXPECT_FALSE(fs::exists(dir() / "state.tmp"));
  // The first install moved the temporary away, so installing the same staged file again finds
  // nothing to rename and must fail without touching the target.
  EXPECT_FALSE(install_file(staged.value()).ok());
  EXPECT_TRUE(fsync_all({dir() / "state.json"}, {dir()}).ok());
  // One missing path fails the whole call, even though the other file and the directory can be
  // synced.
  EXPECT_FALSE(fsync_all({dir() / "state.json", dir() / "nope"}, {dir()}).ok());
}

TEST_F(ManifestStoreTest, ReadFromChecksTheVersionAndTrailingText) {
  ManifestStore store = make_store();
  // The copy sits under the name of version 7 but its text still says 1, so the reader has to
  // compare the content with the version asked for.
  fs::copy_file(ManifestStore::manifest_path(dir(), 1), ManifestStore::manifest_path(dir(), 7));
  auto mismatch = Manifest::read_from(dir(), 7);
  ASSERT_FALSE(mismatch.ok());
  EXPECT_EQ(mismatch.error().kind(), ErrorKind::InvalidFormat);
  EXPECT_EQ(mismatch.error().message(), "Invalid file format: Manifest version mismatch: expected 7, got 1");

  const std::string text = read_text(ManifestStore::manifest_path(dir(), 1));
  // Blank space after the JSON value is accepted, whereas a second value, as written next, is a
  // parse error.
  write_text(ManifestStore::manifest_path(dir(), 1), text + "\n\n  \n");
  EXPECT_TRUE(Manifest::read_from(dir(), 1).ok());
  write_text(ManifestStore::manifest_path(dir(), 1), text + "{}");
  auto second = Manifest::read_from(dir(), 1);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), ErrorKind::Json);
  EXPECT_THAT(second.error().message(), HasSubstr("trailing characters"));

  auto missing = Manifest::read_from(dir(), 3);
  ASSERT_FALSE(missing.ok());
  // A missing file is an I/O error, kept apart from the format and JSON errors above so that
  // callers can tell absence from damage.
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
}

}  // namespace
}  // namespace quor::storage
