// Version pins, pruning of old versions, garbage collection of unreferenced
// segment files, purging of "gc" and seeding of the segment-id counter.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "manifest_test_support.h"
#include "storage_v2/manifest/manifest_store.h"
#include "storage_v2/manifest/version_pins.h"

namespace quor::storage {
namespace {

using testing_support::commit_full_adding;
using testing_support::node_seg;
using testing_support::seg_file;
using testing_support::write_text;
namespace fs = std::filesystem;

TEST(VersionPins, CountsPinsPerVersion) {
  VersionPins pins;
  EXPECT_FALSE(pins.oldest().has_value());
  pins.pin(7);
  pins.pin(7);
  pins.pin(9);
  pins.unpin(7);
  EXPECT_EQ(pins.oldest(), std::optional<uint64_t>(7));
  EXPECT_EQ(pins.count(7), 1u);
  pins.unpin(7);
  EXPECT_EQ(pins.count(7), 0u);
  EXPECT_EQ(pins.oldest(), std::optional<uint64_t>(9));
  pins.unpin(3);
  EXPECT_EQ(pins.oldest(), std::optional<uint64_t>(9));
}

TEST(SegmentFileNames, ParseTheIdAfterSeg) {
  EXPECT_EQ(parse_segment_file_name("seg_000042_nodes.seg"), std::optional<uint64_t>(42));
  EXPECT_EQ(parse_segment_file_name("seg_+7_x"), std::optional<uint64_t>(7));
  EXPECT_EQ(parse_segment_file_name("seg_000042_nodes.tmp"), std::optional<uint64_t>(42));
  for (const char* bad : {"seg_000042", "notes.seg", "Seg_1_nodes.seg", "seg__nodes.seg", "seg_1a_nodes.seg",
                          "seg_99999999999999999999_nodes.seg"})
    EXPECT_FALSE(parse_segment_file_name(bad).has_value()) << bad;
}

class ManifestGcTest : public testing_support::TempDirTest {
 protected:
  fs::path segment_file(uint64_t id, std::string_view shard = "00") const {
    return dir() / "segments" / shard / seg_file(id);
  }
  void touch_segment(uint64_t id, std::string_view shard = "00") const { write_text(segment_file(id, shard), "s"); }

  // A chain on disk: full manifests at 1, 32, 64, 96 and 128, edits for every
  // other version up to 130. Version v adds segment v; version 129 also adds
  // segment 500, which version 130 removes again.
  ManifestStore build_chain() {
    fs::create_directories(dir() / "manifests");
    fs::create_directories(dir() / "segments" / "00");
    Manifest m;
    m.version = 1;
    ManifestIndex index;
    EXPECT_TRUE(ManifestStore::write_manifest(ManifestStore::manifest_path(dir(), 1), m, true).ok());
    index.record(m);
    for (uint64_t v = 2; v <= 130; ++v) {
      ManifestEdit e;
      e.version = v;
      e.parent_version = v - 1;
      e.added_node_segments = {node_seg(v)};
      if (v == 129) e.added_node_segments.push_back(node_seg(500));
      if (v == 130) e.removed_node_segment_ids = {500};
      m.apply_edit(e);
      if (v % 32 == 0) {
        EXPECT_TRUE(ManifestStore::write_manifest(ManifestStore::manifest_path(dir(), v), m, true).ok());
        index.record(m);
      } else {
        EXPECT_TRUE(ManifestStore::write_edit(ManifestStore::edit_path(dir(), v), e, true).ok());
        index.record_edit(e);
      }
    }
    index.tag_index = {{"a", {{"x", 1}}}, {"b", {{"y", 1}, {"z", 64}}}};
    auto store = ManifestStore::from_state(dir(), m, index);
    EXPECT_TRUE(store.ok());
    return std::move(store).value();
  }

  std::vector<uint64_t> entry_versions(const ManifestStore& store) const {
    std::vector<uint64_t> out;
    for (const SnapshotInfo& s : store.manifest_index.snapshots) out.push_back(s.version);
    return out;
  }
};

TEST_F(ManifestGcTest, PruningWithThreeOrFewerEntriesWritesNothing) {
  auto store = ManifestStore::create(dir());
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(commit_full_adding(*store, 1).ok());
  ASSERT_TRUE(commit_full_adding(*store, 2).ok());
  fs::remove(dir() / "manifest_index.json");
  ASSERT_TRUE(store->prune_versions().ok());
  EXPECT_FALSE(fs::exists(dir() / "manifest_index.json"));
  EXPECT_EQ(store->manifest_index.snapshots.size(), 3u);
}

TEST_F(ManifestGcTest, PruningWithoutPinsKeepsTheThreeNewestCheckpointsAndEveryLaterEdit) {
  ManifestStore store = build_chain();
  ASSERT_TRUE(store.prune_versions().ok());
  EXPECT_EQ(entry_versions(store), (std::vector<uint64_t>{64, 96, 128}));
  EXPECT_FALSE(fs::exists(ManifestStore::manifest_path(dir(), 1)));
  EXPECT_FALSE(fs::exists(ManifestStore::manifest_path(dir(), 32)));
  for (uint64_t v = 2; v < 64; ++v) {
    if (v == 32) continue;
    EXPECT_FALSE(fs::exists(ManifestStore::edit_path(dir(), v))) << v;
  }
  for (uint64_t v = 64; v <= 130; ++v) {
    auto m = store.load_manifest(v);
    ASSERT_TRUE(m.ok()) << v << ": " << m.error().message();
  }
  // The tag of a pruned version goes; a key left without values goes too.
  EXPECT_EQ(store.manifest_index.tag_index, (TagIndex{{"b", {{"z", 64}}}}));
  // Segment 500 lives only in the retained edit version 129, after the newest
  // checkpoint: it must stay referenced.
  EXPECT_TRUE(store.manifest_index.referenced_segments.contains(500));
  EXPECT_TRUE(store.manifest_index.referenced_segments.contains(130));
  auto on_disk = read_record_file<ManifestIndex>(dir() / "manifest_index.json");
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(on_disk->snapshots.size(), 3u);
}

// Keeping one (the end of a bulk load): only the newest checkpoint stays,
// every version from it up to the current one still loads, the segments of
// the older ones are no longer referenced, and the temporaries go on request.
TEST_F(ManifestGcTest, PruningToOneKeepsTheNewestCheckpointAndTheEditsAboveIt) {
  ManifestStore store = build_chain();
  ASSERT_TRUE(store.prune_versions(1).ok());
  EXPECT_EQ(entry_versions(store), (std::vector<uint64_t>{128}));
  for (uint64_t v = 1; v < 128; ++v) {
    EXPECT_FALSE(fs::exists(ManifestStore::manifest_path(dir(), v))) << v;
    EXPECT_FALSE(fs::exists(ManifestStore::edit_path(dir(), v))) << v;
  }
  for (uint64_t v = 128; v <= 130; ++v) EXPECT_TRUE(store.load_manifest(v).ok()) << v;
  EXPECT_TRUE(store.manifest_index.referenced_segments.contains(500));
  EXPECT_TRUE(store.manifest_index.referenced_segments.contains(128));
  EXPECT_TRUE(store.manifest_index.tag_index.empty());
  auto on_disk = read_record_file<ManifestIndex>(dir() / "manifest_index.json");
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(on_disk->snapshots.size(), 1u);

  size_t temporaries = 0;
  for (const auto& e : fs::directory_iterator(dir() / "manifests"))
    temporaries += e.path().extension() == ".tmp" ? 1 : 0;
  EXPECT_GT(temporaries, 0u);  // the recycled files of the pruned versions
  write_text(dir() / "manifests" / "notes.tmp", "kept: names no version");
  store.remove_temporaries();
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir() / "manifests")) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"000128.json", "000129.edit.json", "000130.edit.json", "notes.tmp"}));
  for (uint64_t v = 128; v <= 130; ++v) EXPECT_TRUE(store.load_manifest(v).ok()) << v;
}

TEST_F(ManifestGcTest, PruningRespectsTheCheckpointBoundaryOfTheOldestPin) {
  {
    ManifestStore store = build_chain();
    store.pins->pin(40);
    store.pins->pin(100);
    ASSERT_TRUE(store.prune_versions().ok());
    EXPECT_EQ(entry_versions(store), (std::vector<uint64_t>{32, 64, 96, 128}));
    EXPECT_FALSE(fs::exists(ManifestStore::edit_path(dir(), 31)));
    EXPECT_TRUE(fs::exists(ManifestStore::edit_path(dir(), 33)));
    EXPECT_TRUE(store.load_manifest(40).ok());
  }
  fs::remove_all(dir());
  fs::create_directories(dir());
  {
    ManifestStore store = build_chain();
    store.pins->pin(20);
    fs::remove(dir() / "manifest_index.json");
    ASSERT_TRUE(store.prune_versions().ok());
    EXPECT_EQ(entry_versions(store), (std::vector<uint64_t>{1, 32, 64, 96, 128}));
    EXPECT_FALSE(fs::exists(dir() / "manifest_index.json"));
    EXPECT_TRUE(fs::exists(ManifestStore::edit_path(dir(), 2)));
  }
}

// A process killed while pruning must never leave an index on disk that
// lists versions whose files are gone: the index is written first, and a
// pruning that cannot write it removes nothing.
TEST_F(ManifestGcTest, PruningThatCannotWriteItsIndexRemovesNoFile) {
  ManifestStore store = build_chain();
  ASSERT_TRUE(ManifestStore::write_index(dir() / "manifest_index.json", store.manifest_index, true).ok());
  const std::vector<uint64_t> before = entry_versions(store);
  // A directory where the index's temporary file goes makes the write fail.
  fs::create_directories(dir() / "manifest_index.tmp" / "x");
  EXPECT_FALSE(store.prune_versions().ok());
  EXPECT_EQ(entry_versions(store), before);
  auto on_disk = read_record_file<ManifestIndex>(dir() / "manifest_index.json");
  ASSERT_TRUE(on_disk.ok());
  for (const SnapshotInfo& s : on_disk->snapshots) {
    EXPECT_TRUE(fs::exists(ManifestStore::manifest_path(dir(), s.version))) << s.version;
    EXPECT_TRUE(store.load_manifest(s.version).ok()) << s.version;
  }
  EXPECT_TRUE(fs::exists(ManifestStore::edit_path(dir(), 2)));
}

// What a crash after the index write leaves (manifest and edit files below
// the oldest kept version) goes with the next pruning.
TEST_F(ManifestGcTest, PruningSweepsManifestFilesBelowTheOldestKeptVersion) {
  ManifestStore store = build_chain();
  ASSERT_TRUE(store.prune_versions().ok());
  ASSERT_EQ(entry_versions(store), (std::vector<uint64_t>{64, 96, 128}));
  Manifest stray;
  stray.version = 10;
  ASSERT_TRUE(ManifestStore::write_manifest(ManifestStore::manifest_path(dir(), 10), stray, true).ok());
  write_text(ManifestStore::edit_path(dir(), 11), "{}");
  ASSERT_TRUE(commit_full_adding(store, 900).ok());
  ASSERT_TRUE(store.prune_versions().ok());
  EXPECT_EQ(entry_versions(store), (std::vector<uint64_t>{96, 128, 131}));
  for (uint64_t gone : {10u, 64u}) EXPECT_FALSE(fs::exists(ManifestStore::manifest_path(dir(), gone))) << gone;
  EXPECT_FALSE(fs::exists(ManifestStore::edit_path(dir(), 11)));
  for (uint64_t v = 96; v <= 131; ++v) EXPECT_TRUE(store.load_manifest(v).ok()) << v;
}

// Pruned version files become the temporaries of the versions to come, so
// that writing those versions creates no file: every temporary of the next
// two checkpoint intervals is taken, a stale temporary of a version already
// written is taken too, and what is left over is deleted.
TEST_F(ManifestGcTest, PruningRecyclesOldVersionFilesAsTheNextVersionsTemporaries) {
  ManifestStore store = build_chain();
  write_text(dir() / "manifests" / "000100.edit.tmp", "stale");
  const auto temporary = [&](uint64_t v) {
    return dir() / "manifests" / (version_file_stem(v) + (v % 32 == 0 ? ".tmp" : ".edit.tmp"));
  };
  ASSERT_TRUE(store.prune_versions().ok());
  ASSERT_EQ(entry_versions(store), (std::vector<uint64_t>{64, 96, 128}));
  // Versions 1 to 63 and the stale temporary: 64 files for versions 131 to 194.
  for (uint64_t v = 131; v <= 194; ++v) EXPECT_TRUE(fs::is_regular_file(temporary(v))) << v;
  EXPECT_FALSE(fs::exists(temporary(195)));
  EXPECT_FALSE(fs::exists(dir() / "manifests" / "000100.edit.tmp"));
  for (uint64_t v = 1; v < 64; ++v) {
    EXPECT_FALSE(fs::exists(ManifestStore::manifest_path(dir(), v))) << v;
    EXPECT_FALSE(fs::exists(ManifestStore::edit_path(dir(), v))) << v;
  }
  // The next version is written into its recycled temporary, which then
  // names it, whatever the temporary held before.
  const auto inode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  const ino_t recycled = inode(temporary(131));
  ManifestEdit e = testing_support::edit_adding(store, {node_seg(131)});
  ASSERT_TRUE(store.commit_edit(e, {}, {}).ok());
  EXPECT_EQ(inode(ManifestStore::edit_path(dir(), 131)), recycled);
  EXPECT_FALSE(fs::exists(temporary(131)));
  auto written = read_record_file<ManifestEdit>(ManifestStore::edit_path(dir(), 131));
  ASSERT_TRUE(written.ok()) << written.error().message();
  EXPECT_EQ(written->version, 131u);
  auto loaded = store.load_manifest(131);
  ASSERT_TRUE(loaded.ok()) << loaded.error().message();
  EXPECT_EQ(loaded->node_segments->back().segment_id, 131u);
}

// An index can list a version twice (a commit killed after writing its index
// is committed again after the reopen) or a version whose file is already
// gone; pruning passes over what is missing and retires the rest.
TEST_F(ManifestGcTest, PruningPassesOverVersionFilesAlreadyGone) {
  ManifestStore store = build_chain();
  store.manifest_index.snapshots.insert(store.manifest_index.snapshots.begin() + 1,
                                        store.manifest_index.snapshots[1]);
  fs::remove(ManifestStore::manifest_path(dir(), 1));
  auto pruned = store.prune_versions();
  ASSERT_TRUE(pruned.ok()) << pruned.error().message();
  EXPECT_EQ(entry_versions(store), (std::vector<uint64_t>{64, 96, 128}));
  EXPECT_FALSE(fs::exists(ManifestStore::manifest_path(dir(), 32)));
  for (uint64_t v = 2; v < 64; ++v) EXPECT_FALSE(fs::exists(ManifestStore::edit_path(dir(), v))) << v;
  for (uint64_t v = 64; v <= 130; ++v) EXPECT_TRUE(store.load_manifest(v).ok()) << v;
}

// With every temporary of the next two intervals in place, what pruning
// retires is deleted.
TEST_F(ManifestGcTest, PruningDeletesWhatNoTemporaryTakes) {
  ManifestStore store = build_chain();
  for (uint64_t v = 131; v <= 194; ++v)
    write_text(dir() / "manifests" / (version_file_stem(v) + (v % 32 == 0 ? ".tmp" : ".edit.tmp")), "x");
  ASSERT_TRUE(store.prune_versions().ok());
  EXPECT_FALSE(fs::exists(dir() / "manifests" / "000195.edit.tmp"));
  for (uint64_t v = 1; v < 64; ++v) EXPECT_FALSE(fs::exists(ManifestStore::edit_path(dir(), v))) << v;
}

TEST_F(ManifestGcTest, CollectionMovesOnlyUnreferencedSegmentFilesAndPurgeDeletesThem) {
  auto store = ManifestStore::create(dir());
  ASSERT_TRUE(store.ok());
  write_text(dir() / "segments" / "03" / seg_file(42), "x");
  write_text(dir() / "segments" / "03" / "seg_000042_nodes.tmp", "x");
  write_text(dir() / "segments" / "03" / "notes.seg", "x");
  write_text(dir() / "segments" / "03" / "old" / seg_file(7), "x");
  write_text(dir() / "segments" / seg_file(43), "x");
  write_text(dir() / "segments" / "04" / seg_file(44), "x");
  store->manifest_index.referenced_segments.insert(44);

  auto moved = store->collect_garbage();
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_EQ(moved->size(), 2u);
  EXPECT_TRUE(fs::exists(dir() / "gc" / "03" / seg_file(42)));
  EXPECT_TRUE(fs::exists(dir() / "gc" / seg_file(43)));
  EXPECT_TRUE(fs::exists(dir() / "segments" / "04" / seg_file(44)));
  for (const char* kept : {"03/seg_000042_nodes.tmp", "03/notes.seg", "03/old/seg_000007_nodes.seg"})
    EXPECT_TRUE(fs::exists(dir() / "segments" / kept)) << kept;

  write_text(dir() / "gc" / "03" / "readme.txt", "x");
  ASSERT_TRUE(store->purge_gc().ok());
  EXPECT_FALSE(fs::exists(dir() / "gc" / "03" / seg_file(42)));
  EXPECT_FALSE(fs::exists(dir() / "gc" / seg_file(43)));
  EXPECT_TRUE(fs::exists(dir() / "gc" / "03" / "readme.txt"));
  EXPECT_TRUE(fs::is_directory(dir() / "gc" / "03"));

  ASSERT_TRUE(store->purge_gc().ok());  // empty "gc"
  fs::remove_all(dir() / "gc");
  ASSERT_TRUE(store->purge_gc().ok());  // no "gc"
}

// The index's set can lag behind the current version (it is rebuilt from
// older versions); collection must still never touch the current segments.
TEST_F(ManifestGcTest, CollectionNeverMovesSegmentsOfTheCurrentVersion) {
  auto store = ManifestStore::create(dir());
  ASSERT_TRUE(store.ok());
  ASSERT_TRUE(store->commit_edit(testing_support::edit_adding(*store, {node_seg(5)}), {}, {}).ok());
  touch_segment(5);
  store->manifest_index.referenced_segments.clear();
  auto moved = store->collect_garbage();
  ASSERT_TRUE(moved.ok());
  EXPECT_TRUE(moved->empty());
  EXPECT_TRUE(fs::exists(segment_file(5)));
}

TEST_F(ManifestGcTest, CollectionKeepsSegmentsOfRetainedEditVersions) {
  ManifestStore store = build_chain();
  ASSERT_TRUE(store.prune_versions().ok());
  touch_segment(500);
  touch_segment(20);  // only in pruned versions
  auto moved = store.collect_garbage();
  ASSERT_TRUE(moved.ok());
  EXPECT_TRUE(fs::exists(segment_file(500)));
  EXPECT_TRUE(fs::exists(segment_file(20)));  // version 64 still lists 2..64
  store.manifest_index.referenced_segments.clear();
  ASSERT_TRUE(store.collect_garbage().ok());
  EXPECT_TRUE(fs::exists(segment_file(500)));
}

// A store answers for the versions it committed from memory: the segments
// of every version from any point on are what a store opened over the same
// files reads from them, and stay so once those files are gone.
TEST_F(ManifestGcTest, CommittedVersionsGiveTheSegmentsTheirFilesGive) {
  auto created = ManifestStore::create(dir());
  ASSERT_TRUE(created.ok());
  ManifestStore store = std::move(created).value();
  store.pins->pin(3);
  // Versions 2-13: segments come and go in level 0, level 1 is replaced
  // twice, a full manifest replaces level 0 in between.
  for (uint64_t v = 2; v <= 13; ++v) {
    if (v == 7) {
      auto next = Manifest::next_version(store.manifest, {node_seg(70)}, {testing_support::edge_seg(71)}, std::nullopt);
      ASSERT_TRUE(next.ok());
      ASSERT_TRUE(store.commit_manifest(std::move(next).value()).ok());
      continue;
    }
    ManifestEdit e = testing_support::edit_adding(store, {node_seg(v * 10)}, {testing_support::edge_seg(v * 10 + 1)});
    if (v % 3 == 0) e.removed_node_segment_ids = {store.manifest.node_segments->front().segment_id};
    if (v == 5 || v == 11) e.l1_node_segments = std::vector<SegmentDescriptor>{node_seg(v * 10 + 2), node_seg(v * 10 + 3)};
    ASSERT_TRUE(store.commit_edit(std::move(e), {}, {}).ok()) << v;
  }
  auto opened = ManifestStore::from_state(dir(), store.manifest, store.manifest_index);
  ASSERT_TRUE(opened.ok());
  std::vector<std::set<uint64_t>> remembered;
  for (uint64_t from = 1; from <= store.manifest.version; ++from) {
    remembered.push_back(store.retained_segment_ids(from));
    EXPECT_EQ(remembered.back(), opened->retained_segment_ids(from)) << "from " << from;
  }
  EXPECT_TRUE(remembered[2].contains(30) && remembered[2].contains(52)) << "version 3 and 5's segments";
  EXPECT_FALSE(remembered[12].contains(52));

  // The versions' files no longer count for this store.
  for (uint64_t v = 2; v < store.manifest.version; ++v) {
    std::error_code ec;
    fs::remove(ManifestStore::edit_path(dir(), v), ec);
    fs::remove(ManifestStore::manifest_path(dir(), v), ec);
  }
  for (uint64_t from = 3; from <= store.manifest.version; ++from)
    EXPECT_EQ(store.retained_segment_ids(from), remembered[from - 1]) << "from " << from;
}

TEST_F(ManifestGcTest, PinnedVersionsKeepTheirSegmentsThroughPruningAndCollection) {
  auto run = [this](bool pinned) {
    fs::remove_all(dir());
    fs::create_directories(dir());
    auto created = ManifestStore::create(dir());
    ASSERT_TRUE(created.ok());
    ManifestStore store = std::move(created).value();
    // Version 2 lists segment 1; version 3 replaces it by segment 2.
    ASSERT_TRUE(commit_full_adding(store, 1).ok());
    if (pinned) store.pins->pin(2);
    ASSERT_TRUE(store.commit_manifest(Manifest::next_version(store.manifest, {node_seg(2)}, {}, std::nullopt).value()).ok());
    for (uint64_t id = 3; id <= 7; ++id) ASSERT_TRUE(commit_full_adding(store, id).ok());
    touch_segment(1);
    ASSERT_TRUE(store.prune_versions().ok());
    ASSERT_TRUE(store.collect_garbage().ok());
    ASSERT_TRUE(store.purge_gc().ok());
    EXPECT_EQ(fs::exists(segment_file(1)), pinned) << (pinned ? "pinned" : "unpinned");
  };
  run(true);
  run(false);
}

TEST_F(ManifestGcTest, SegmentIdSeedCoversIndexManifestAndFilesOnDisk) {
  Manifest m;
  m.version = 3;
  ManifestIndex index;
  auto empty = seed_next_segment_id(dir(), m, index);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, 1u);

  index.referenced_segments = {3};
  m.l1_edge_segments = make_segment_list({testing_support::edge_seg(7)});
  EXPECT_EQ(seed_next_segment_id(dir(), m, index).value_or(0), 8u);
  touch_segment(50);
  EXPECT_EQ(seed_next_segment_id(dir(), m, index).value_or(0), 51u);
  write_text(dir() / "gc" / "01" / seg_file(60, false), "x");
  EXPECT_EQ(seed_next_segment_id(dir(), m, index).value_or(0), 61u);

  auto store = ManifestStore::from_state(dir(), m, index);
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(store->next_segment_id.load(), 61u);
  EXPECT_EQ(store->checkpoint_interval, 32u);
  EXPECT_FALSE(store->skip_sync);
}

TEST_F(ManifestGcTest, InMemoryStoresDoNothing) {
  ManifestStore mem = ManifestStore::new_in_memory();
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(commit_full_adding(mem, static_cast<uint64_t>(i + 1)).ok());
  EXPECT_EQ(mem.manifest_index.snapshots.size(), 13u);
  EXPECT_TRUE(mem.prune_versions().ok());
  EXPECT_EQ(mem.manifest_index.snapshots.size(), 13u);
  auto moved = mem.collect_garbage();
  ASSERT_TRUE(moved.ok());
  EXPECT_TRUE(moved->empty());
  EXPECT_TRUE(mem.purge_gc().ok());
}

}  // namespace
}  // namespace quor::storage
