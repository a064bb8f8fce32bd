// The snapshot filters of the diff and list commands.
#include <gtest/gtest.h>

#include <vector>

#include "storage_v2/manifest/multi_shard_snapshot_filters.h"

namespace quor::storage {
namespace {

// Builds a descriptor whose id also shows in its node type, so desc(2) carries {"T2"}. Comparing
// whole descriptors then catches a result that keeps the id but loses another field.
SegmentDescriptor desc(uint64_t id) {
  SegmentDescriptor d;
  d.segment_id = id;
  d.node_types = {"T" + std::to_string(id)};
  return d;
}

std::vector<uint64_t> drain(DiffSegmentIter it) {
  std::vector<uint64_t> out;
  while (auto d = diff_segment_iter_next(it)) out.push_back(d->segment_id);
  return out;
}

TEST(DiffSegmentIterTest, YieldsFullCopiesOfMissingSegments) {
  const std::vector<SegmentDescriptor> list{desc(1), desc(2), desc(3)};
  // The set holds the ids to leave out, so of 1, 2 and 3 only 1 and 3 may come back.
  DiffSegmentIter it{list, {2}};
  auto first = diff_segment_iter_next(it);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, list[0]);
  // A fresh iterator is needed, because the one above has already moved past segment 1.
  EXPECT_EQ(drain(DiffSegmentIter{list, {2}}), (std::vector<uint64_t>{1, 3}));
  EXPECT_TRUE(drain(DiffSegmentIter{list, {1, 2, 3}}).empty());  // a version against itself
}

TEST(SnapshotTagFilterTest, MatchesTheKeyWhateverItsValue) {
  std::vector<SnapshotInfo> snaps(3);
  snaps[0].version = 1;
  snaps[1].version = 2;
  snaps[1].tags = {{"release", ""}};
  snaps[2].version = 3;
  snaps[2].tags = {{"other", "x"}};
  SnapshotTagFilter f{snaps, "release"};
  auto hit = snapshot_tag_filter_next(f);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->version, 2u);
  // The second call resumes after version 2, and version 3 carries only another key, so the search
  // ends empty.
  EXPECT_FALSE(snapshot_tag_filter_next(f));
  SnapshotTagFilter none{snaps, "absent"};
  EXPECT_FALSE(snapshot_tag_filter_next(none));
}

}  // namespace
}  // namespace quor::storage
