// Edge tombstone probes over a snapshot's segments.
#include <gtest/gtest.h>

#include <algorithm>

#include "multi_shard_test_support.h"

namespace quor::storage {
namespace {

using namespace testing_support;
using testing_support::edge;
using testing_support::node;

// Makes edge metadata that names a file, in the form the probes look for. The tests pack such
// edges into a segment, ask for keys by source node or by file, and compare the answer with a list
// or a plain scan. The name goes in unescaped, so it must hold no quote or backslash. An empty
// name still gives a string context, which is different from having none.
std::string probe_ctx(std::string_view file) { return std::string(R"({"__file_context":")") + std::string(file) + "\"}"; }

// Writes the records and parses the bytes again, so the probes run on a segment in its stored form
// rather than on the records themselves.
EdgeSegment edges_of(std::vector<EdgeRecord> records) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(write_edge_segment(bytes, EdgeSegmentBuild{std::move(records), {}}).ok());
  return std::move(EdgeSegment::parse(SegmentImage::from_bytes(std::move(bytes)))).value();
}

TEST(EdgeProbesTest, KeysFromSourcesHonoursTheFileContextFlag) {
  const EdgeSegment seg = edges_of({edge(1, 2, "A"), edge(1, 3, "B", probe_ctx("")), edge(1, 4, "C", R"({"__file_context":7})"),
                                    edge(5, 6, "D")});
  std::vector<EdgeKey> all, skipped;
  keys_from_sources(seg, NodeIdSet{1}, false, all);
  // With the flag set, edge 1 to 3 is dropped because even an empty string is a file context. Edge
  // 1 to 4 stays, because the number 7 is not one.
  keys_from_sources(seg, NodeIdSet{1}, true, skipped);
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(skipped, (std::vector<EdgeKey>{EdgeKey{1, 2, "A"}, EdgeKey{1, 4, "C"}}));
  std::vector<EdgeKey> none;
  keys_from_sources(seg, NodeIdSet{}, false, none);
  keys_from_sources(seg, NodeIdSet{999999}, false, none);
  EXPECT_TRUE(none.empty());
}

// Sets small against the segment are answered through its source lookup,
// larger ones by one scan of the column: both give what a scan gives, in
// record order, whether the sources come sorted or scattered.
TEST(EdgeProbesTest, KeysFromSourcesThroughTheLookupAgreeWithAScan) {
  std::vector<EdgeRecord> records;
  for (u128 k = 0; k < 400; ++k) {
    // 7919 leaves 19 modulo 50, which shares no factor with 50, so each run of 50 values of k
    // meets every source once: 0, 19, 38, 7 and so on. Over 400 records that makes eight edges per
    // source.
    const u128 src = (k * 7919) % 50;  // scattered sources, eight edges each
    // A k divisible by 5 always falls on a source divisible by 5, so those sources have a file
    // context on all their edges and the others on none.
    records.push_back(edge(src, k, k % 3 ? "CALLS" : "READS", k % 5 ? "" : probe_ctx("a.rb")));
  }
  for (const bool sorted : {false, true}) {
    if (sorted) {
      // The order among equal sources is left open by std::sort. That does no harm, because the
      // expected keys are read from the built segment.
      std::sort(records.begin(), records.end(), [](const EdgeRecord& a, const EdgeRecord& b) { return a.src < b.src; });
    }
    const EdgeSegment seg = edges_of(records);
    // The sets hold 1, 4 and 26 ids against 50 sources, from few to more than half. Id 1000
    // matches no record. For the second set the flag cuts 24 keys to 16, because all eight edges
    // of source 0 have a context.
    for (const NodeIdSet& ids : {NodeIdSet{3}, NodeIdSet{0, 17, 49, 1000}, NodeIdSet{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                                                                      12, 13, 14, 15, 16, 17, 18, 19,
                                                                                      20, 21, 22, 23, 24, 25, 26}}) {
      for (const bool skip : {false, true}) {
        std::vector<EdgeKey> want;
        for (uint64_t i = 0; i < seg.record_count(); ++i) {
          if (!ids.contains(seg.src_at(i)) || (skip && has_file_context(seg.metadata_at(i)))) continue;
          want.push_back(EdgeKey{seg.src_at(i), seg.dst_at(i), std::string(seg.edge_type_at(i))});
        }
        std::vector<EdgeKey> got;
        keys_from_sources(seg, ids, skip, got);
        EXPECT_EQ(got, want) << ids.size() << " ids, sorted " << sorted << ", skip " << skip;
      }
    }
  }
}

// The segment remembers its file-context records after the first question;
// later questions, of the same file or others, get what a scan of every
// record's parsed metadata gives, in record order.
TEST(EdgeProbesTest, KeysWithFileContextMatchExactly) {
  // Most records are near misses for "lib/a.rb": a trailing slash names another file, 7 is not a
  // string, and E has the key's name only as a value. F does match, because the JSON escape \/
  // decodes to a plain slash, so comparing raw text would lose it.
  const EdgeSegment seg = edges_of({edge(1, 2, "A", probe_ctx("lib/a.rb")), edge(1, 3, "B", probe_ctx("lib/a.rb/")),
                                    edge(9, 3, "C", probe_ctx("lib/a.rb")), edge(4, 5, "D", R"({"__file_context":7})"),
                                    edge(4, 6, "E", R"({"note":"__file_context","x":"lib/a.rb"})"),
                                    edge(7, 8, "F", R"({"w":1,"__file_context":"lib\/a.rb"})"),
                                    edge(7, 9, "G", R"({"__file_context":"lib/b.rb"})"), edge(8, 1, "H")});
  // "lib/a.rb" is asked again after other files, to show that the remembered records are not tied
  // to the first question. Its keys come in record order, with source 9 before 7. The empty name
  // matches nothing, so edges without a context are not taken for edges of an unnamed file.
  const std::vector<std::pair<std::string, std::vector<EdgeKey>>> cases = {
      {"lib/a.rb", {EdgeKey{1, 2, "A"}, EdgeKey{9, 3, "C"}, EdgeKey{7, 8, "F"}}},
      {"lib/b.rb", {EdgeKey{7, 9, "G"}}},
      {"lib/a.rb/", {EdgeKey{1, 3, "B"}}},
      {"lib/a.rb", {EdgeKey{1, 2, "A"}, EdgeKey{9, 3, "C"}, EdgeKey{7, 8, "F"}}},
      {"7", {}},
      {"", {}},
  };
  for (const auto& [file, want] : cases) {
    std::vector<EdgeKey> out;
    keys_with_file_context(seg, file, out);
    EXPECT_EQ(out, want) << file;
  }
  std::vector<EdgeKey> none;
  keys_with_file_context(edges_of({edge(1, 2, "A")}), "lib/a.rb", none);
  EXPECT_TRUE(none.empty());
}

class ScanEdgeSegmentsTest : public DbTest {};

TEST_F(ScanEdgeSegmentsTest, VisitsLevelZeroThenLevelOneAndSkipsMissingFiles) {
  create(2);
  store().route_nodes({node(1, "F", "a", file_in(0)), node(2, "F", "b", file_in(1))});
  // Each edge follows its source node, so the flush writes one edge segment in shard 0 and one in
  // shard 1.
  ASSERT_TRUE(store().route_edges({edge(1, 2, "CALLS"), edge(2, 1, "CALLS")}).ok());
  ASSERT_TRUE(store().flush(manifest()).ok());
  const Manifest m = manifest().manifest;
  std::vector<SegmentDescriptor> l0(m.edge_segments->begin(), m.edge_segments->end());
  ASSERT_EQ(l0.size(), 2u);
  size_t seen = 0;
  store().scan_edge_segments(l0, {}, [&](const EdgeSegment& s) { seen += s.record_count(); });
  EXPECT_EQ(seen, 2u);
  SegmentDescriptor missing = l0[0];
  // No file has this id. The scan must pass over it without an error and still reach the next
  // descriptor.
  missing.segment_id = 4242;
  seen = 0;
  // An ordinary descriptor stands in the level-one list here, which shows that this list is read
  // as well; its single edge is the count expected below.
  store().scan_edge_segments({missing}, {l0[1]}, [&](const EdgeSegment& s) { seen += s.record_count(); });
  EXPECT_EQ(seen, 1u);
}

TEST(ScanEdgeSegmentsMemoryTest, TakesSegmentsFromTheShards) {
  MultiShardStore store = MultiShardStore::in_memory(2);
  ManifestStore ms = ManifestStore::new_in_memory();
  store.route_nodes({node(1, "F", "a", "x/a.rs")});
  ASSERT_TRUE(store.route_edges({edge(1, 2, "CALLS")}).ok());
  ASSERT_TRUE(store.flush(ms).ok());
  std::vector<SegmentDescriptor> l0(ms.manifest.edge_segments->begin(), ms.manifest.edge_segments->end());
  std::vector<EdgeKey> keys;
  // The store has no directory, so the descriptors must be resolved to the segments its shards
  // hold in memory.
  store.scan_edge_segments(l0, {}, [&](const EdgeSegment& s) { keys_from_sources(s, NodeIdSet{1}, true, keys); });
  EXPECT_EQ(keys, (std::vector<EdgeKey>{EdgeKey{1, 2, "CALLS"}}));
  SegmentDescriptor beyond = l0[0];
  // Only shards 0 and 1 exist. A descriptor for shard 9 is skipped, so the callback never runs,
  // whereas opening a stored database with such a descriptor is an error.
  beyond.shard_id = 9;
  size_t calls = 0;
  store.scan_edge_segments({beyond}, {}, [&](const EdgeSegment&) { ++calls; });
  EXPECT_EQ(calls, 0u);
}

}  // namespace
}  // namespace quor::storage
