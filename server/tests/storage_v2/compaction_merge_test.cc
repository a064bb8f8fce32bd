// Compaction merge jobs: newest record wins, tags fold, tombstones drop,
// survivors sorted by key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "segment_test_records.h"
#include "storage_v2/compaction/compaction_merge.h"

namespace quor::storage {
namespace {

using testing_support::edge;
using testing_support::node;
using testing_support::resident_kib_of;
using testing_support::TempDir;

// The payload is the count's 8 bytes as they lie in memory; count_of reads them back the same way.
RecordTag count_tag(int64_t n) {
  RecordTag t;
  t.semiring_id = kSemiringCount;
  t.payload.resize(8);
  std::memcpy(t.payload.data(), &n, 8);
  return t;
}
RecordTag conf_tag(uint32_t v) {
  RecordTag t;
  t.semiring_id = kSemiringConf;
  t.payload.resize(4);
  std::memcpy(t.payload.data(), &v, 4);
  return t;
}
// Copies 8 bytes without looking at the payload's length, so pass only tags that carry a count; a
// conf payload has just 4.
int64_t count_of(const RecordTag& t) {
  int64_t n = 0;
  std::memcpy(&n, t.payload.data(), 8);
  return n;
}

// Builds a segment by writing the records and parsing the bytes again, so a merge reads its input
// through the real format. Tags are either left out, which gives an untagged segment, or given one
// per record in the same order. The checks are EXPECT because ASSERT cannot be used in a function
// that returns a value.
NodeSegmentHandle node_seg(std::vector<NodeRecord> recs, std::vector<RecordTag> tags = {}) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(write_node_segment(bytes, NodeSegmentBuild{std::move(recs), std::move(tags)}).ok());
  auto seg = NodeSegment::parse(SegmentImage::from_bytes(std::move(bytes)));
  EXPECT_TRUE(seg.ok());
  return std::make_shared<const NodeSegment>(std::move(seg).value());
}
EdgeSegmentHandle edge_seg(std::vector<EdgeRecord> recs, std::vector<RecordTag> tags = {}) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(write_edge_segment(bytes, EdgeSegmentBuild{std::move(recs), std::move(tags)}).ok());
  auto seg = EdgeSegment::parse(SegmentImage::from_bytes(std::move(bytes)));
  EXPECT_TRUE(seg.ok());
  return std::make_shared<const EdgeSegment>(std::move(seg).value());
}

NodeSegment parse_nodes(const ShardMergeOutput& out) {
  return std::move(NodeSegment::parse(SegmentImage::from_bytes(out.image))).value();
}
EdgeSegment parse_edges(const ShardMergeOutput& out) {
  return std::move(EdgeSegment::parse(SegmentImage::from_bytes(out.image))).value();
}

class MergeTest : public ::testing::Test {
 protected:
  Shard shard = Shard::empty(std::nullopt, std::nullopt);
  // Segments must be added oldest first, because a later position in the list counts as the newer
  // flush. Each one gets an empty descriptor, which keeps the two lists the same length.
  void add_l0(NodeSegmentHandle s) {
    shard.l0_node_segments.push_back(std::move(s));
    shard.l0_node_descriptors.emplace_back();
  }
  void add_l0(EdgeSegmentHandle s) {
    shard.l0_edge_segments.push_back(std::move(s));
    shard.l0_edge_descriptors.emplace_back();
  }
  // Puts a new view in place of the shard's current one, so a second call replaces the earlier
  // tombstones and does not add to them.
  void tombstone(std::vector<u128> ids, std::vector<EdgeKey> keys = {}) {
    auto v = std::make_shared<TombstoneView>();
    v->node_ids.insert(ids.begin(), ids.end());
    v->edge_keys.insert(keys.begin(), keys.end());
    shard.tombstones = std::move(v);
  }
};

// Having nothing to write is a success without a value, which callers must tell apart from an
// error.
TEST_F(MergeTest, EmptyShardGivesNothing) {
  auto [n, e] = compact_shard(shard);
  ASSERT_TRUE(n.ok());
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(n.value());
  EXPECT_FALSE(e.value());
}

TEST_F(MergeTest, EverythingTombstonedGivesNothing) {
  add_l0(node_seg({node(1, "F", "a", "x"), node(2, "F", "b", "x")}));
  add_l0(edge_seg({edge(1, 2, "CALLS")}));
  // The edge needs its own key here: tombstones on nodes 1 and 2 alone would not drop it from the
  // edge merge.
  tombstone({1, 2}, {EdgeKey{1, 2, "CALLS"}});
  auto [n, e] = compact_shard(shard);
  EXPECT_FALSE(n.value());
  EXPECT_FALSE(e.value());
}

TEST_F(MergeTest, NewestLevelZeroRecordWinsOverOlderAndLevelOne) {
  shard.l1_node_segment = node_seg({node(1, "F", "l1", "x"), node(3, "F", "l1only", "x")});
  add_l0(node_seg({node(1, "F", "old", "x"), node(2, "F", "old", "x")}));
  add_l0(node_seg({node(2, "F", "new", "x")}));
  auto r = merge_shard_nodes(shard);
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r.value());
  const NodeSegment seg = parse_nodes(*r.value());
  ASSERT_EQ(seg.record_count(), 3u);
  EXPECT_EQ(seg.record_at(0).name, "old");  // id 1: level 0 over level 1
  EXPECT_EQ(seg.record_at(1).name, "new");  // id 2: the later flush
  EXPECT_EQ(seg.record_at(2).name, "l1only");
  EXPECT_EQ(seg.header().version, kSegmentVersionPlain);
  EXPECT_EQ(r.value()->info.record_count, 3u);
}

// The ids tell apart wrong comparisons: a signed one would put big, with its top bit set, first,
// and one that looked only at the low 64 bits would put 2^64 before 5.
TEST_F(MergeTest, NodesSortAsUnsigned128BitIds) {
  const u128 big = common::make_u128(0x8000000000000000ull, 0);
  add_l0(node_seg({node(big, "F", "b", "x"), node(5, "F", "a", "x"), node(common::make_u128(1, 0), "F", "c", "x")}));
  const NodeSegment seg = parse_nodes(*merge_shard_nodes(shard).value());
  EXPECT_EQ(seg.id_at(0), 5u);
  EXPECT_EQ(seg.id_at(1), common::make_u128(1, 0));
  EXPECT_EQ(seg.id_at(2), big);
}

// Each case sets one of count and conf, and the test checks only the one that is set.
struct FoldCase {
  RecordTag newer, older;
  std::optional<int64_t> count;  // expected CountTag
  std::optional<uint32_t> conf;  // expected ConfTag
};

class TagFoldTest : public MergeTest, public ::testing::WithParamInterface<FoldCase> {};

TEST_P(TagFoldTest, FoldsTagsOfOneKey) {
  const FoldCase& c = GetParam();
  RecordTag newer = c.newer;
  // Only the newer tag gets this value, so finding 11 in the result shows that the fields outside
  // the payload come from the newer record and are not folded.
  newer.tag_u64 = 11;
  add_l0(node_seg({node(1, "F", "older", "x")}, {c.older}));
  add_l0(node_seg({node(1, "F", "newer", "x")}, {newer}));
  auto r = merge_shard_nodes(shard);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const NodeSegment seg = parse_nodes(*r.value());
  ASSERT_EQ(seg.record_count(), 1u);
  EXPECT_EQ(seg.record_at(0).name, "newer");
  const RecordTag tag = seg.tag_at(0).value();
  EXPECT_EQ(tag.tag_u64, 11u);  // the kept record's carried values stay
  if (c.count) {
    EXPECT_EQ(count_of(tag), *c.count);
  }
  if (c.conf) {
    uint32_t v = 0;
    std::memcpy(&v, tag.payload.data(), 4);
    EXPECT_EQ(v, *c.conf);
  }
}

// Counts add up, 3 + 4 = 7, and stop at INT64_MAX where one more would overflow. Conf tags keep
// the smaller value, 5, whether it is in the newer or the older record.
INSTANTIATE_TEST_SUITE_P(Cases, TagFoldTest,
                         ::testing::Values(FoldCase{count_tag(3), count_tag(4), 7, std::nullopt},
                                           FoldCase{count_tag(INT64_MAX), count_tag(1), INT64_MAX, std::nullopt},
                                           FoldCase{conf_tag(5), conf_tag(9), std::nullopt, 5u},
                                           FoldCase{conf_tag(9), conf_tag(5), std::nullopt, 5u}));

// A key with a tag in one segment and none in another is an error, not a fold with a default; the
// error names both semiring ids, 1 and 0.
TEST_F(MergeTest, TaggedAndUntaggedRecordsOfOneKeyDoNotFold) {
  add_l0(node_seg({node(1, "F", "plain", "x")}));
  add_l0(node_seg({node(1, "F", "tagged", "x")}, {count_tag(2)}));
  auto r = merge_shard_nodes(shard);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::MixedSemiringId);
  EXPECT_EQ(r.error().semiring_a(), 1);
  EXPECT_EQ(r.error().semiring_b(), 0);
}

// One tagged input makes the whole output tagged. The edge from the untagged segment gets an empty
// RecordTag, and there is no mixing error because the two segments share no key.
TEST_F(MergeTest, UntaggedKeyInATaggedMergeKeepsTheDefaultTag) {
  add_l0(edge_seg({edge(1, 2, "A")}));
  add_l0(edge_seg({edge(3, 4, "B")}, {count_tag(1)}));
  auto r = merge_shard_edges(shard);
  ASSERT_TRUE(r.ok());
  const EdgeSegment seg = parse_edges(*r.value());
  EXPECT_EQ(seg.header().version, kSegmentVersionTagged);
  EXPECT_EQ(seg.tag_at(0).value(), RecordTag{});
  EXPECT_EQ(count_of(seg.tag_at(1).value()), 1);
}

TEST_F(MergeTest, EdgeJobTestsOnlyEdgeKeysAndSortsTypesAsBytes) {
  add_l0(edge_seg({edge(1, 2, "CONTAINS"), edge(1, 2, "CALLS_TRANSITIVELY"), edge(1, 2, "CALLS"), edge(0, 9, "X"),
                   edge(1, 3, "GONE")}));
  // Nodes 1 and 2 are endpoints of edges that must survive, so only the exact key 1->3 GONE
  // removes one: five edges go in and four come out. Edge 0->9 sorts first by source, then the
  // three types of 1->2 by their bytes, with CALLS before the longer name it begins.
  tombstone({1, 2}, {EdgeKey{1, 3, "GONE"}});
  auto [n, e] = compact_shard(shard);
  ASSERT_TRUE(e.ok());
  const EdgeSegment seg = parse_edges(*e.value());
  ASSERT_EQ(seg.record_count(), 4u);
  EXPECT_EQ(seg.src_at(0), 0u);
  EXPECT_EQ(seg.edge_type_at(1), "CALLS");
  EXPECT_EQ(seg.edge_type_at(2), "CALLS_TRANSITIVELY");
  EXPECT_EQ(seg.edge_type_at(3), "CONTAINS");
}

// Many keys, out of order, repeated across segments and some tombstoned:
// every survivor keeps its own record and its folded tag, in key order.
TEST_F(MergeTest, SurvivorsKeepTheirTagsInKeyOrder) {
  std::map<u128, std::pair<std::string, int64_t>> expected;  // id -> newest name, summed count
  std::vector<u128> dead;
  for (int s = 0; s < 3; ++s) {  // oldest segment first
    std::vector<NodeRecord> recs;
    std::vector<RecordTag> tags;
    for (uint64_t k = 0; k < 400; ++k) {
      // Ids fall in 1 to 1000 and come out of order: for k = 1, segment 0 gives 762 and segment 1
      // gives 859. Three segments of 400 different ids make 1200 records for 1000 possible ids, so
      // some must repeat across segments and fold.
      const uint64_t id = (k * 2654435761u + static_cast<uint64_t>(s) * 97) % 1000 + 1;
      if (std::any_of(recs.begin(), recs.end(), [&](const NodeRecord& r) { return r.id == id; })) continue;
      const std::string name = "n" + std::to_string(id) + "s" + std::to_string(s);
      recs.push_back(node(id, "F", name, "x"));
      tags.push_back(count_tag(static_cast<int64_t>(id % 7 + 1)));
      // Segments are visited oldest first, so the name is overwritten and ends as the newest,
      // while the count grows from zero with each segment that holds the id. Id 762 adds 762 % 7 +
      // 1 = 7 each time.
      auto& e = expected[id];
      e.first = name;
      e.second += static_cast<int64_t>(id % 7 + 1);
    }
    add_l0(node_seg(std::move(recs), std::move(tags)));
  }
  for (const auto& [id, e] : expected) {
    if (id % 5 == 0) dead.push_back(id);
  }
  // The ids are collected first and erased here, since erasing the current entry inside the
  // range-for over the map would invalidate its iterator.
  for (const u128 id : dead) expected.erase(id);
  tombstone(dead);
  auto r = merge_shard_nodes(shard);
  ASSERT_TRUE(r.ok()) << r.error().message();
  const NodeSegment seg = parse_nodes(*r.value());
  ASSERT_EQ(seg.record_count(), expected.size());
  uint64_t i = 0;
  for (const auto& [id, e] : expected) {
    // The map iterates in ascending id order, as the segment must, so position i is the same
    // record in both. A mismatch ends the test, because every later position would be compared
    // with the wrong record.
    ASSERT_EQ(seg.id_at(i), id);
    EXPECT_EQ(seg.record_at(i).name, e.first);
    EXPECT_EQ(count_of(seg.tag_at(i).value()), e.second) << "id " << static_cast<uint64_t>(id);
    ++i;
  }
}

TEST_F(MergeTest, AFailingHalfDoesNotStopTheOther) {
  add_l0(node_seg({node(1, "F", "plain", "x")}));
  // A conf tag over an untagged record of the same key makes the node merge fail, while the edges
  // are valid and must still be merged.
  add_l0(node_seg({node(1, "F", "tagged", "x")}, {conf_tag(2)}));
  add_l0(edge_seg({edge(1, 2, "A")}));
  auto [n, e] = compact_shard(shard);
  EXPECT_FALSE(n.ok());
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e.value()->info.record_count, 1u);
}


template <class Segment>
std::shared_ptr<const Segment> write_and_map(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  // The stream is a temporary that is destroyed at the end of this statement, which flushes and
  // closes the file before Segment::open reads it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
  auto seg = Segment::open(path);
  EXPECT_TRUE(seg.ok());
  return std::make_shared<const Segment>(std::move(seg).value());
}

// A merge decodes each input whole and reads it no more: the pages its pass
// mapped are given back (a large input's), and the input still reads the
// same records afterwards, for the readers that share it.
TEST(MergeInputPagesTest, LargeMappedInputsGiveBackTheirPagesAndReadTheSame) {
  struct Case {
    const char* what;
    size_t records;
    bool gives_back;
  };
  for (const Case& c : {Case{"large", 3000, true}, Case{"small", 3, false}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<NodeRecord> nodes;
    std::vector<EdgeRecord> edges;
    for (size_t i = 0; i < c.records; ++i) {
      const std::string n = std::to_string(i);
      nodes.push_back(node(i + 1, "FUNCTION", "f" + n, "src/m" + n + ".rs", R"({"line":)" + n + "}"));
      edges.push_back(edge(i + 1, i + 2, "CALLS", R"({"at":)" + n + "}"));
    }
    std::vector<uint8_t> node_bytes, edge_bytes;
    // The records are passed as copies, because the originals are compared with the mapped
    // segments at the end.
    ASSERT_TRUE(write_node_segment(node_bytes, NodeSegmentBuild{nodes, {}}).ok());
    ASSERT_TRUE(write_edge_segment(edge_bytes, EdgeSegmentBuild{edges, {}}).ok());
    const auto nseg = write_and_map<NodeSegment>(dir.path() / "n.seg", node_bytes);
    const auto eseg = write_and_map<EdgeSegment>(dir.path() / "e.seg", edge_bytes);
    // Ties the record counts to the size from which pages are dropped: if that limit or the format
    // changes so that 3000 records are too few or 3 too many, the test stops here instead of
    // checking the wrong case.
    ASSERT_EQ(c.gives_back, nseg->byte_size() >= NodeSegment::kDropPagesFrom);
    ASSERT_EQ(c.gives_back, eseg->byte_size() >= EdgeSegment::kDropPagesFrom);

    Shard shard = Shard::empty(std::nullopt, std::nullopt);
    shard.l0_node_segments.push_back(nseg);
    shard.l0_node_descriptors.emplace_back();
    shard.l0_edge_segments.push_back(eseg);
    shard.l0_edge_descriptors.emplace_back();
    auto [merged_nodes, merged_edges] = compact_shard(shard, OtherShardSegments{});
    ASSERT_TRUE(merged_nodes.ok() && merged_nodes.value().has_value());
    ASSERT_TRUE(merged_edges.ok() && merged_edges.value().has_value());
    EXPECT_EQ(parse_nodes(*merged_nodes.value()).record_count(), c.records);
    EXPECT_EQ(parse_edges(*merged_edges.value()).record_count(), c.records);

    // This has to come before the records are read again below, since reading would bring the
    // dropped pages back into memory. The small input stays under the limit and so keeps its
    // pages.
    for (const void* mapped : {static_cast<const void*>(nseg->image().data()),
                               static_cast<const void*>(eseg->image().data())}) {
      const long kib = resident_kib_of(mapped);
      ASSERT_GE(kib, 0);
      if (c.gives_back) {
        EXPECT_EQ(kib, 0);
      } else {
        EXPECT_GT(kib, 0);
      }
    }
    // For the large input these reads fault the pages in again from the file, which shows that the
    // mapping itself is still valid after the merge.
    for (size_t i = 0; i < c.records; ++i) {
      ASSERT_EQ(nseg->record_at(i), nodes[i]);
      ASSERT_EQ(eseg->edge_at(i), edges[i]);
    }
  }
}

}  // namespace
}  // namespace quor::storage
