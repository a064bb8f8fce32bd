// Order of fsync and rename calls of a commit. This executable defines fsync,
// rename and renameat2 itself, so that the store's calls land here and are
// recorded before being passed to the kernel.
#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "manifest_test_support.h"
#include "storage_v2/manifest/manifest_store.h"

namespace {

// Calls seen while recording is on: "fsync <path>", "rename <from> <to>" or
// "exchange <from> <to>" (a renameat2 that swaps the two names).
// A commit syncs several files at once from several threads, so the log
// takes a lock.
std::vector<std::string>& events() {
  static std::vector<std::string> log;
  return log;
}
std::mutex& events_mutex() {
  static std::mutex m;
  return m;
}
void record_event(std::string event) {
  const std::lock_guard lock(events_mutex());
  events().push_back(std::move(event));
}
bool& recording() {
  static bool on = false;
  return on;
}

std::string fd_path(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  return n < 0 ? std::string("?") : std::string(buf, static_cast<size_t>(n));
}

}  // namespace

extern "C" int fsync(int fd) {
  if (recording()) record_event("fsync " + fd_path(fd));
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int rename(const char* from, const char* to) {
  if (recording()) record_event(std::string("rename ") + from + " " + to);
  return static_cast<int>(::syscall(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to));
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) {
  if (recording()) record_event(std::string(flags & RENAME_EXCHANGE ? "exchange " : "rename ") + from + " " + to);
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, flags));
}

namespace quor::storage {
namespace {

namespace fs = std::filesystem;
using testing_support::edit_adding;
using testing_support::node_seg;

class ManifestDurabilityTest : public testing_support::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = fs::canonical(dir());
    auto store = ManifestStore::create(root_);
    ASSERT_TRUE(store.ok());
    store_ = std::move(store).value();
    events().clear();
    recording() = true;
  }
  void TearDown() override {
    recording() = false;
    TempDirTest::TearDown();
  }
  size_t position(const std::string& event) const {
    const auto it = std::find(events().begin(), events().end(), event);
    EXPECT_NE(it, events().end()) << "missing: " << event;
    return static_cast<size_t>(it - events().begin());
  }
  std::string p(const std::string& rel) const { return (root_ / rel).string(); }

  fs::path root_;
  ManifestStore store_;
};

TEST_F(ManifestDurabilityTest, EditFileAndManifestsDirectoryAreSyncedBeforeThePointerMoves) {
  ASSERT_TRUE(store_.commit_edit(edit_adding(store_, {node_seg(1)}), {}, {}).ok());
  // The edit file is written under its own name: nothing renames it, and
  // its directory is synced beside it.
  const size_t sync_edit = position("fsync " + p("manifests/000002.edit.json"));
  const size_t sync_manifests = position("fsync " + p("manifests"));
  for (const std::string& e : events()) EXPECT_EQ(e.find("000002.edit.tmp"), std::string::npos) << e;
  const size_t sync_index = position("fsync " + p("manifest_index.tmp"));
  const size_t swap_index = position("exchange " + p("manifest_index.tmp") + " " + p("manifest_index.json"));
  const size_t sync_current = position("fsync " + p("current.tmp"));
  // The two state files that every commit rewrites swap names with their
  // temporaries, which keep the previous files for the next write to reuse.
  const size_t rename_current = position("exchange " + p("current.tmp") + " " + p("current.json"));
  const size_t sync_root = position("fsync " + root_.string());
  EXPECT_LT(sync_edit, swap_index);
  EXPECT_LT(sync_manifests, swap_index);
  EXPECT_LT(swap_index, rename_current);
  EXPECT_LT(sync_index, rename_current);
  EXPECT_LT(sync_current, rename_current);
  EXPECT_LT(rename_current, sync_root);
}

TEST_F(ManifestDurabilityTest, WorkBesideTheWritesEndsBeforeThePointerMovesAndItsFailureFailsTheCommit) {
  const std::function<GraphStatus()> beside = [&]() -> GraphStatus {
    record_event("beside");
    return {};
  };
  ASSERT_TRUE(store_.commit_edit(edit_adding(store_, {node_seg(1)}), {}, {}, true, beside).ok());
  EXPECT_LT(position("beside"), position("exchange " + p("current.tmp") + " " + p("current.json")));

  events().clear();
  const std::function<GraphStatus()> failing = []() -> GraphStatus {
    return common::fail(GraphError::io_message("sync of a segment failed"));
  };
  const GraphStatus failed = store_.commit_edit(edit_adding(store_, {node_seg(2)}), {}, {}, true, failing);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  EXPECT_EQ(store_.manifest.version, 2u);
  EXPECT_FALSE(fs::exists(ManifestStore::edit_path(root_, 3)));
  for (const std::string& e : events()) EXPECT_EQ(e.find("current.json"), std::string::npos) << e;
}

TEST_F(ManifestDurabilityTest, FullManifestIsSyncedBeforeThePointerMoves) {
  auto next = Manifest::next_version(store_.manifest, {node_seg(1)}, {}, std::nullopt);
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(store_.commit_manifest(std::move(next).value()).ok());
  const size_t rename_manifest = position("rename " + p("manifests/000002.tmp") + " " + p("manifests/000002.json"));
  EXPECT_LT(position("fsync " + p("manifests/000002.tmp")), rename_manifest);
  EXPECT_LT(rename_manifest, position("fsync " + p("manifests")));
  EXPECT_LT(position("fsync " + p("manifests")), position("exchange " + p("current.tmp") + " " + p("current.json")));
}

TEST_F(ManifestDurabilityTest, SkipSyncMakesNoFsyncButStillRenames) {
  store_.skip_sync = true;
  ASSERT_TRUE(store_.commit_edit(edit_adding(store_, {node_seg(1)}), {}, {}).ok());
  auto next = Manifest::next_version(store_.manifest, {node_seg(1), node_seg(2)}, {}, std::nullopt);
  ASSERT_TRUE(next.ok());
  ASSERT_TRUE(store_.commit_manifest(std::move(next).value()).ok());
  size_t renames = 0;
  for (const std::string& e : events()) {
    EXPECT_NE(e.rfind("fsync", 0), 0u) << e;
    if (e.rfind("rename", 0) == 0 || e.rfind("exchange", 0) == 0) ++renames;
  }
  EXPECT_EQ(renames, 5u);  // index, pointer; manifest, index, pointer
}

}  // namespace
}  // namespace quor::storage
