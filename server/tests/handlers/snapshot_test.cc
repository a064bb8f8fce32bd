// Snapshot handlers against manifest stores on disk and in memory.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "handlers/snapshot_handlers.h"
#include "storage_v2/manifest/manifest_files.h"

namespace quor::handlers {
namespace {

using protocol::Request;
using storage::ManifestStore;
using storage::SegmentDescriptor;

// The fixed record count makes totals easy to predict: a version with one edge segment reports 10
// edges.
SegmentDescriptor segment(uint64_t id, storage::SegmentType type) {
  SegmentDescriptor d;
  d.segment_id = id;
  d.segment_type = type;
  d.record_count = 10;
  return d;
}

// Returns a marker text for any other reply, so a comparison with an expected message fails
// readably instead of std::get throwing. A CodedError also yields the marker, since the variant
// holds it as a separate type.
std::string snapshot_error(const protocol::Response& r) {
  const auto* e = std::get_if<protocol::Error>(&r);
  return e ? e->error : std::string("<not an error>");
}

// Each test starts with a fresh store on disk holding three versions: the one made by create, then
// the two commits. Tests may tag freely because the directory is not shared.
class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/quor-snapshots-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    store_ = ManifestStore::create(dir_).value();
    // Version 2: node segments 1, 2; version 3: node segments 2, 3 and edge segment 4.
    commit({segment(1, storage::SegmentType::Nodes), segment(2, storage::SegmentType::Nodes)}, {},
           storage::Tags{{"release", "0.9"}});
    // The lists give the version's full contents, not additions: segment 2 is repeated to keep it,
    // and segment 1 is gone because it is omitted. Passing no tags leaves version 3 without the
    // release tag of version 2.
    commit({segment(2, storage::SegmentType::Nodes), segment(3, storage::SegmentType::Nodes)},
           {segment(4, storage::SegmentType::Edges)}, std::nullopt);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Builds on the store's current manifest, so the order of calls decides the version numbers. The
  // ASSERT macros need a void function, and a failure leaves this helper, not the calling test.
  void commit(std::vector<SegmentDescriptor> nodes, std::vector<SegmentDescriptor> edges,
              std::optional<storage::Tags> tags) {
    auto next = storage::Manifest::next_version(store_.manifest, std::move(nodes), std::move(edges), std::move(tags));
    ASSERT_TRUE(next.ok());
    ASSERT_TRUE(store_.commit_manifest(std::move(next).value()).ok());
  }
  // The result points at fixture members, so it must not outlive the fixture.
  ManifestAccess access() { return ManifestAccess{&store_, &mutex_}; }

  std::filesystem::path dir_;
  ManifestStore store_;
  std::mutex mutex_;
};

TEST_F(SnapshotTest, ListAndFindByTags) {
  const auto all = std::get<protocol::SnapshotList>(handle_list_snapshots(access(), {std::nullopt}));
  EXPECT_EQ(all.snapshots.size(), 3u);
  EXPECT_EQ(std::get<protocol::SnapshotList>(handle_list_snapshots(access(), {"release"})).snapshots.size(), 1u);
  EXPECT_TRUE(std::get<protocol::SnapshotList>(handle_list_snapshots(access(), {"nope"})).snapshots.empty());
  EXPECT_EQ(std::get<protocol::SnapshotVersion>(handle_find_snapshot(access(), {"release", "0.9"})).version, 2u);
  // A known key with another value is a normal reply whose version is absent, not an error.
  EXPECT_FALSE(std::get<protocol::SnapshotVersion>(handle_find_snapshot(access(), {"release", "1.0"})).version);
}

TEST_F(SnapshotTest, TaggingMovesTheTagAndRewritesTheManifest) {
  ASSERT_TRUE(std::holds_alternative<protocol::Ok>(handle_tag_snapshot(store_, {2, {{"release", "1.0"}}})));
  EXPECT_EQ(std::get<protocol::SnapshotVersion>(handle_find_snapshot(access(), {"release", "1.0"})).version, 2u);
  // Version 3 takes the same key and value that version 2 holds. The lookup then answers 3, yet
  // version 2 keeps the tag in its own manifest, which is why the listing by key below finds both.
  ASSERT_TRUE(std::holds_alternative<protocol::Ok>(handle_tag_snapshot(store_, {3, {{"release", "1.0"}}})));
  EXPECT_EQ(std::get<protocol::SnapshotVersion>(handle_find_snapshot(access(), {"release", "1.0"})).version, 3u);
  EXPECT_EQ(store_.manifest.tags.at("release"), "1.0");  // 3 is current
  // Reads version 2 back from the directory, which proves that tagging replaced 0.9 on disk for a
  // version that is not the current one.
  EXPECT_EQ(ManifestStore::materialize_version(dir_, 2).value().tags.at("release"), "1.0");
  const auto tagged = std::get<protocol::SnapshotList>(handle_list_snapshots(access(), {"release"}));
  ASSERT_EQ(tagged.snapshots.size(), 2u);
  EXPECT_EQ(tagged.snapshots[1].version, 3u);
  EXPECT_EQ(tagged.snapshots[1].tags.at("release"), "1.0");
  // The index written to disk agrees with the one in memory.
  auto on_disk = storage::read_record_file<storage::ManifestIndex>(dir_ / "manifest_index.json");
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(on_disk.value().tag_index, store_.manifest_index.tag_index);
}

TEST_F(SnapshotTest, DiffCountsSegmentsBothWays) {
  // Version 2 holds node segments {1, 2} and version 3 holds {2, 3} plus edge segment 4. That
  // makes 3 added, 1 removed and 4 added; segment 2 is in both and counts for neither.
  const auto diff = std::get<protocol::SnapshotDiffReply>(handle_diff_snapshots(access(), {2, 3})).diff;
  EXPECT_EQ(diff.added_node_segments, 1u);
  EXPECT_EQ(diff.removed_node_segments, 1u);
  EXPECT_EQ(diff.added_edge_segments, 1u);
  EXPECT_EQ(diff.removed_edge_segments, 0u);
  EXPECT_EQ(diff.stats_to.total_edges, 10u);
  const auto back = std::get<protocol::SnapshotDiffReply>(handle_diff_snapshots(access(), {3, 2})).diff;
  EXPECT_EQ(back.removed_edge_segments, 1u);
  EXPECT_EQ(back.stats_from.total_edges, 10u);
  const auto same = std::get<protocol::SnapshotDiffReply>(handle_diff_snapshots(access(), {3, 3})).diff;
  // The counts are unsigned, so a zero sum means that both are zero.
  EXPECT_EQ(same.added_node_segments + same.removed_node_segments, 0u);
}

TEST_F(SnapshotTest, MissingVersionsAreErrorReplies) {
  EXPECT_EQ(snapshot_error(handle_diff_snapshots(access(), {0, 3})),
            "Invalid file format: no checkpoint manifest at or below version 0");
  // Checks just that tagging an unknown version is refused, without fixing the message text.
  EXPECT_NE(snapshot_error(handle_tag_snapshot(store_, {0, {{"a", "b"}}})), "<not an error>");
}

TEST(EphemeralSnapshotTest, OnlyTheCurrentVersionExistsAndTaggingIsRefused) {
  ManifestStore store = ManifestStore::new_in_memory();
  std::mutex mutex;
  const ManifestAccess access{&store, &mutex};
  // Takes the version from the store instead of assuming a number, so v + 5 is certain to differ
  // from it.
  const uint64_t v = store.manifest.version;
  EXPECT_TRUE(std::holds_alternative<protocol::SnapshotDiffReply>(handle_diff_snapshots(access, {v, v})));
  EXPECT_EQ(snapshot_error(handle_diff_snapshots(access, {v + 5, v})),
            "Invalid file format: Ephemeral database has no version " + std::to_string(v + 5));
  // The version given is the current one, so the refusal comes from the store being in memory and
  // not from a missing version.
  EXPECT_EQ(snapshot_error(handle_tag_snapshot(store, {v, {{"a", "b"}}})),
            "Invalid file format: Cannot tag ephemeral snapshot");
  EXPECT_EQ(std::get<protocol::CodedError>(v2_required_reply("TagSnapshot")).error, "TagSnapshot requires v2 engine");
}

}  // namespace
}  // namespace quor::handlers
