// Rebuilding versions from checkpoints and edit files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "manifest_test_support.h"
#include "storage_v2/manifest/manifest_store.h"

namespace quor::storage {
namespace {

using ::testing::HasSubstr;
using testing_support::node_seg;
using testing_support::write_text;
namespace fs = std::filesystem;

class ManifestReplayTest : public testing_support::TempDirTest {
 protected:
  // The base setup runs first, before dir() is used. The manifests directory must exist before any
  // test writes checkpoint or edit files into it.
  void SetUp() override {
    TempDirTest::SetUp();
    fs::create_directories(dir() / "manifests");
  }
  void write_checkpoint(uint64_t version) {
    Manifest m;
    m.version = version;
    m.parent_version = version - 1;
    // Id 1000 lies apart from the ids the edits add in the tests that replay from 32, where each
    // edit's segment is named after its version, so a list shows which file each entry came from.
    m.node_segments = make_segment_list({node_seg(1000)});
    ASSERT_TRUE(ManifestStore::write_manifest(ManifestStore::manifest_path(dir(), version), m, true).ok());
  }
  // The edit producing version from its parent, adding segment `version`.
  void write_edit(uint64_t version, uint64_t parent, std::optional<uint64_t> claimed = {}) {
    ManifestEdit e;
    // The file name always follows version, while claimed lets the content name another one, which
    // is how a test gets an edit whose name and content disagree.
    e.version = claimed.value_or(version);
    e.parent_version = parent;
    e.added_node_segments = {node_seg(version)};
    ASSERT_TRUE(ManifestStore::write_edit(ManifestStore::edit_path(dir(), version), e, true).ok());
  }
};

TEST_F(ManifestReplayTest, CheckpointPlusEightEdits) {
  write_checkpoint(32);
  for (uint64_t v = 33; v <= 40; ++v) write_edit(v, v - 1);
  auto m = ManifestStore::materialize_version(dir(), 40);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->version, 40u);
  EXPECT_EQ(m->parent_version, std::optional<uint64_t>(39));
  // One segment from the checkpoint plus one from each of the eight edits, in replay order.
  ASSERT_EQ(m->node_segments->size(), 9u);
  EXPECT_EQ(m->node_segments->front().segment_id, 1000u);
  EXPECT_EQ(m->node_segments->back().segment_id, 40u);
  // Replay must stop at the requested version: 1 + 3 segments for edits 33 to 35, even though
  // later edits are on disk.
  auto mid = ManifestStore::materialize_version(dir(), 35);
  ASSERT_TRUE(mid.ok());
  EXPECT_EQ(mid->node_segments->size(), 4u);
}

TEST_F(ManifestReplayTest, BrokenChainsAreRefused) {
  write_checkpoint(32);
  for (uint64_t v = 33; v <= 40; ++v) write_edit(v, v - 1);

  // The checkpoint is still found, so the failure comes from opening the absent edit. The file is
  // put back afterwards so that the next case has a single cause.
  fs::rename(ManifestStore::edit_path(dir(), 35), dir() / "aside");
  auto missing = ManifestStore::materialize_version(dir(), 40);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind(), ErrorKind::Io);
  fs::rename(dir() / "aside", ManifestStore::edit_path(dir(), 35));

  // Overwrites the edit with one that names 34 as its parent, while replay stands at 35 when it
  // gets there.
  write_edit(36, 34);
  auto broken = ManifestStore::materialize_version(dir(), 40);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().message(),
            "Invalid file format: manifest edit chain broken at v36: parent 34 != current v35");
  write_edit(36, 35);

  // The parent matches the checkpoint, so the chain check passes, and only the comparison of the
  // final version with the requested one catches it. The truncated text below replaces this same
  // file.
  write_edit(33, 32, 34);  // claims to produce 34
  auto off = ManifestStore::materialize_version(dir(), 33);
  ASSERT_FALSE(off.ok());
  EXPECT_EQ(off.error().message(), "Invalid file format: manifest replay reached v34 but current pointer is v33");

  write_text(ManifestStore::edit_path(dir(), 33), "{\"version\": 33");
  auto malformed = ManifestStore::materialize_version(dir(), 33);
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().kind(), ErrorKind::Json);
}

TEST_F(ManifestReplayTest, FindCheckpointSkipsEditsTemporariesAndOtherNames) {
  // None of these names is a checkpoint. The contents are bare {} throughout, which is no valid
  // manifest, so the search has to work from file names alone.
  for (const char* name : {"000033.edit.json", "000041.tmp", "notes.json", "+00050.edit.json"})
    write_text(dir() / "manifests" / name, "{}");
  auto none = ManifestStore::find_checkpoint(dir(), 39);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "Invalid file format: no checkpoint manifest at or below version 39");
  for (const char* name : {"000001.json", "000032.json", "000040.json"}) write_text(dir() / "manifests" / name, "{}");
  // The highest checkpoint not above the limit wins, and the limit itself counts: 39 gives 32, 40
  // gives 40 and 31 gives 1. An error would show up as 0.
  EXPECT_EQ(ManifestStore::find_checkpoint(dir(), 39).value_or(0), 32u);
  EXPECT_EQ(ManifestStore::find_checkpoint(dir(), 40).value_or(0), 40u);
  EXPECT_EQ(ManifestStore::find_checkpoint(dir(), 31).value_or(0), 1u);

  // A directory that can't be listed is an Io error, distinct from one that merely holds no
  // checkpoint.
  auto unlisted = ManifestStore::find_checkpoint(dir() / "absent", 5);
  ASSERT_FALSE(unlisted.ok());
  EXPECT_EQ(unlisted.error().kind(), ErrorKind::Io);
}

TEST_F(ManifestReplayTest, VersionsAboveSixDigitsAreFound) {
  // Six digits is a minimum width, not a limit: 1000000 takes seven, and both writing and
  // searching must cope with the longer name.
  write_checkpoint(1000000);
  write_edit(1000001, 1000000);
  EXPECT_TRUE(fs::exists(dir() / "manifests" / "1000001.edit.json"));
  auto m = ManifestStore::materialize_version(dir(), 1000001);
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->version, 1000001u);
}

TEST_F(ManifestReplayTest, LoadManifestOnDiskReadsFilesAndInMemoryOnlyCurrent) {
  auto store = ManifestStore::create(dir() / "db");
  ASSERT_TRUE(store.ok());
  auto v1 = store->load_manifest(1);
  ASSERT_TRUE(v1.ok());
  EXPECT_EQ(v1->version, 1u);
  EXPECT_FALSE(store->load_manifest(2).ok());

  ManifestStore mem = ManifestStore::new_in_memory();
  // The store starts at version 1, so four commits bring it to 5.
  for (int i = 0; i < 4; ++i) {
    ManifestEdit e = testing_support::edit_adding(mem, {node_seg(static_cast<uint64_t>(i + 1))});
    ASSERT_TRUE(mem.commit_edit(e, {}, {}).ok());
  }
  auto current = mem.load_manifest(5);
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(current->node_segments, mem.manifest.node_segments);  // shared list
  // In memory only the current manifest can be loaded, so version 3 is refused although it was
  // once committed.
  auto old = mem.load_manifest(3);
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.error().message(), "Invalid file format: Ephemeral database has no version 3");
}

}  // namespace
}  // namespace quor::storage
