// Snapshot scans over disk and in-memory stores: order and shadowing across
// level 0 and level 1, tombstones, type and file filters, and unreadable
// segments.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <unordered_map>

#include "read_snapshot_test_support.h"
#include "storage_v2/snapshot/read_snapshot.h"
#include "storage_v2/snapshot/read_snapshot_endpoints.h"
#include "storage_v2/snapshot/read_snapshot_segments.h"

namespace quor::storage {
namespace {

using namespace testing_support;
namespace rs = read_snapshot;

std::vector<std::string> metas(const std::vector<EdgeRecord>& edges) {
  std::vector<std::string> out;
  for (const auto& e : edges) out.push_back(std::to_string(static_cast<uint64_t>(e.src)) + ">" +
                                            std::to_string(static_cast<uint64_t>(e.dst)) + ":" + e.edge_type +
                                            e.metadata);
  return out;
}

class ScanTest : public ::testing::TestWithParam<StoreKind> {
 protected:
  TestStore store_{GetParam()};
};

// Edge layout used below: the same key (1, 2, CALLS) in the oldest level-0
// segment ("old"), the newest one ("new") and level 1 ("l1").
class EdgeScan : public ScanTest {
 protected:
  EdgeScan() {
    store_.add_l0_edges({edge(1, 2, "CALLS", "old"), edge(1, 3, "READS_FROM"), edge(4, 2, "CALLS")});
    store_.add_l0_edges({edge(1, 2, "CALLS", "new"), edge(5, 6, "IMPORTS_FROM")});
    store_.set_l1(std::nullopt, std::vector<EdgeRecord>{edge(1, 2, "CALLS", "l1"), edge(1, 7, "CALLS")});
  }
};

TEST_P(EdgeScan, NewestRecordOfAKeyDecidesInEveryScan) {
  const auto snap = store_.snapshot();
  const auto src = store_.source();
  struct Case {
    const char* name;
    GraphResult<std::vector<EdgeRecord>> got;
    std::vector<std::string> expected;
  };
  const std::vector<std::string> calls{"CALLS"};
  Case cases[] = {
      {"by_src", rs::edges_by_src(src, snap, 1), {"1>2:CALLSnew", "1>3:READS_FROM", "1>7:CALLS"}},
      {"by_src_typed", rs::edges_by_src(src, snap, 1, calls), {"1>2:CALLSnew", "1>7:CALLS"}},
      {"by_dst", rs::edges_by_dst(src, snap, 2), {"1>2:CALLSnew", "4>2:CALLS"}},
      {"all", rs::all_edges(src, snap),
       {"1>2:CALLSnew", "5>6:IMPORTS_FROM", "1>3:READS_FROM", "4>2:CALLS", "1>7:CALLS"}},
      {"by_type", rs::edges_by_type(src, snap, "CALLS"), {"1>2:CALLSnew", "4>2:CALLS", "1>7:CALLS"}},
  };
  for (auto& c : cases) {
    ASSERT_TRUE(c.got.ok()) << c.name << ": " << c.got.error().message();
    EXPECT_EQ(metas(c.got.value()), c.expected) << c.name;
  }
}

// The point reads over resolved segments answer what the record scans
// answer: the edges leaving or reaching a node as edges_by_src and
// edges_by_dst give them, destinations in the order edges_by_src returns the
// edges (each key once, the newest copy deciding, tombstoned keys out, type
// lists as there),
// also for a source with more keys than the short seen list holds, and node
// liveness as node_by_id finds it.
TEST_P(EdgeScan, ResolvedPointReadsAgreeWithTheRecordScans) {
  std::vector<EdgeRecord> many_old, many_new;
  for (u128 dst = 100; dst < 160; ++dst) many_old.push_back(edge(9, dst, dst % 2 ? "CALLS" : "READS_FROM"));
  for (u128 dst = 130; dst < 190; ++dst) many_new.push_back(edge(9, dst, "CALLS"));
  store_.add_l0_edges(many_old);
  store_.add_l0_edges(many_new);
  store_.add_l0_nodes({node(2, "FUNCTION", "f", "a.rs"), node(3, "FUNCTION", "g", "a.rs")});
  store_.set_l1(std::vector<NodeRecord>{node(6, "CLASS", "c", "b.rs"), node(2, "CLASS", "f1", "a.rs")},
                std::nullopt);
  store_.tombstone_edge(EdgeKey{1, 7, "CALLS"});
  store_.tombstone_edge(EdgeKey{9, 131, "CALLS"});
  store_.tombstone_node(3);
  const auto snap = store_.snapshot();
  const auto resolved = ResolvedSegments::resolve(store_.source(), snap);
  ASSERT_TRUE(resolved.ok()) << resolved.error().message();
  EXPECT_TRUE(resolved.value()->serves(snap));
  EXPECT_FALSE(resolved.value()->serves(store_.snapshot())) << "another tombstone view";

  const std::vector<std::string> calls{"CALLS"}, both{"CALLS", "READS_FROM"}, none{"NONE"}, empty;
  const rs::EdgeTypeFilter filters[] = {std::nullopt, std::span<const std::string>(empty),
                                        std::span<const std::string>(calls), std::span<const std::string>(both),
                                        std::span<const std::string>(none)};
  for (const u128 src : {u128{1}, u128{2}, u128{4}, u128{5}, u128{9}, u128{77}, u128{131}}) {
    for (size_t f = 0; f < std::size(filters); ++f) {
      const auto records = rs::edges_by_src(store_.source(), snap, src, filters[f]);
      ASSERT_TRUE(records.ok());
      EXPECT_EQ(rs::edges_from_over(*resolved.value(), src, filters[f]), records.value())
          << "source " << static_cast<uint64_t>(src) << ", filter " << f;
      const auto arriving = rs::edges_by_dst(store_.source(), snap, src, filters[f]);
      ASSERT_TRUE(arriving.ok());
      EXPECT_EQ(rs::edges_to_over(*resolved.value(), src, filters[f]), arriving.value())
          << "destination " << static_cast<uint64_t>(src) << ", filter " << f;
      std::vector<u128> want;
      for (const auto& e : records.value()) want.push_back(e.dst);
      std::vector<u128> got{42};  // appended to, not replaced
      rs::destinations_from(*resolved.value(), src, filters[f], got);
      want.insert(want.begin(), 42);
      EXPECT_EQ(got, want) << "source " << static_cast<uint64_t>(src) << ", filter " << f;
    }
  }
  // The lists of several sources at once (repeats included) are the lists
  // one by one, each cut to its live destinations.
  const std::vector<u128> sources{9, 1, 77, 1, 4, 5, 9};
  for (size_t f = 0; f < std::size(filters); ++f) {
    std::vector<u128> want{42};
    std::vector<size_t> want_ends;
    for (const u128 src : sources) {
      std::vector<u128> one;
      rs::destinations_from(*resolved.value(), src, filters[f], one);
      for (const u128 dst : one) {
        if (rs::node_live(*resolved.value(), dst)) want.push_back(dst);
      }
      want_ends.push_back(want.size());
    }
    std::vector<u128> got{42};
    std::vector<size_t> ends{7};  // replaced
    rs::live_neighbors(*resolved.value(), sources, filters[f], got, ends);
    EXPECT_EQ(got, want) << "filter " << f;
    EXPECT_EQ(ends, want_ends) << "filter " << f;
  }
  for (u128 id = 0; id < 10; ++id) {
    const auto record = rs::node_by_id(store_.source(), snap, id);
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(rs::node_live(*resolved.value(), id), record.value().has_value()) << static_cast<uint64_t>(id);
  }
}

// A destination whose newer segment's filter wrongly says it may be there
// (a false positive) is still found live in the older segment that holds it,
// and every filter that rules a node out is passed over.
TEST_P(EdgeScan, NeighboursLookPastAFilterThatWronglyHoldsTheDestination) {
  // 42 nodes, as many as one 64-byte filter block is sized for at twelve
  // bits a key: about one absent id in 300 is then a false positive, so the
  // search below ends at once (over a handful of nodes it takes some 10^8
  // ids, seconds in the release tree and minutes under the sanitizers).
  std::vector<NodeRecord> older;
  for (u128 id = 100; id < 142; ++id) older.push_back(node(id, "FUNCTION", "f", "a.rs"));
  store_.add_l0_nodes(older);
  const auto first = ResolvedSegments::resolve(store_.source(), store_.snapshot());
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first.value()->node_filters.size(), 1u);
  u128 fooled = 1000;
  while (!first.value()->node_filters[0].may_contain(fooled)) ++fooled;
  u128 ruled_out = fooled + 1;
  while (first.value()->node_filters[0].may_contain(ruled_out)) ++ruled_out;
  store_.set_l1(std::vector<NodeRecord>{node(fooled, "CLASS", "old", "b.rs"), node(ruled_out, "CLASS", "x", "b.rs")},
                std::vector<EdgeRecord>{edge(30, fooled, "CALLS"), edge(30, ruled_out, "CALLS"), edge(30, 999, "CALLS")});
  const auto resolved = ResolvedSegments::resolve(store_.source(), store_.snapshot());
  ASSERT_TRUE(resolved.ok()) << resolved.error().message();
  EXPECT_TRUE(rs::node_live(*resolved.value(), fooled));
  const std::vector<u128> sources{30};
  std::vector<u128> got;
  std::vector<size_t> ends;
  rs::live_neighbors(*resolved.value(), sources, std::nullopt, got, ends);
  EXPECT_EQ(got, (std::vector<u128>{fooled, ruled_out}));
  EXPECT_EQ(ends, std::vector<size_t>{2});
}

TEST_P(EdgeScan, TypeListsAbsentEmptyOrUnknown) {
  const auto snap = store_.snapshot();
  const std::vector<std::string> none;
  const std::vector<std::string> unknown{"EXTENDS"};
  const std::vector<std::string> two{"READS_FROM", "IMPORTS_FROM"};
  EXPECT_EQ(rs::edges_by_src(store_.source(), snap, 1)->size(), 3u);
  EXPECT_TRUE(rs::edges_by_src(store_.source(), snap, 1, none)->empty());
  EXPECT_TRUE(rs::edges_by_src(store_.source(), snap, 1, unknown)->empty());
  EXPECT_EQ(metas(rs::edges_by_src(store_.source(), snap, 1, two).value()),
            (std::vector<std::string>{"1>3:READS_FROM"}));
  EXPECT_TRUE(rs::edges_by_dst(store_.source(), snap, 2, none)->empty());
  EXPECT_TRUE(rs::edges_by_type(store_.source(), snap, "EXTENDS")->empty());
}

TEST_P(EdgeScan, TombstonedKeyIsInvisibleAtEveryLevel) {
  store_.tombstone_edge(EdgeKey{1, 2, "CALLS"});
  const auto snap = store_.snapshot();
  const auto src = store_.source();
  EXPECT_EQ(metas(rs::edges_by_src(src, snap, 1).value()), (std::vector<std::string>{"1>3:READS_FROM", "1>7:CALLS"}));
  EXPECT_EQ(metas(rs::edges_by_dst(src, snap, 2).value()), (std::vector<std::string>{"4>2:CALLS"}));
  EXPECT_EQ(rs::all_edges(src, snap)->size(), 4u);
  EXPECT_EQ(rs::edges_by_type(src, snap, "CALLS")->size(), 2u);
}

std::vector<rs::EdgeEndpoints> endpoints_of(const std::vector<EdgeRecord>& edges) {
  std::vector<rs::EdgeEndpoints> out;
  for (const auto& e : edges) out.emplace_back(e.src, e.dst);
  std::sort(out.begin(), out.end());
  return out;
}

// The endpoint scan gives the endpoints of what the record scan gives, and
// the count the number of keys every live edge has, through shadowing across
// levels, a key repeated inside one segment, and a tombstone.
TEST_P(EdgeScan, EndpointScanAndCountAgreeWithTheRecordScans) {
  store_.add_l0_edges({edge(4, 2, "CALLS", "again"), edge(9, 1, "CALLS"), edge(9, 1, "CALLS", "dup")});
  store_.tombstone_edge(EdgeKey{1, 7, "CALLS"});
  const auto snap = store_.snapshot();
  const auto src = store_.source();
  for (const char* type : {"CALLS", "READS_FROM", "IMPORTS_FROM", "EXTENDS"}) {
    auto pairs = rs::edge_pairs_by_type(src, snap, type);
    auto records = rs::edges_by_type(src, snap, type);
    ASSERT_TRUE(pairs.ok() && records.ok()) << type;
    EXPECT_EQ(pairs.value(), endpoints_of(records.value())) << type;
  }
  EXPECT_EQ(rs::edge_pairs_by_type(src, snap, "CALLS").value(),
            (std::vector<rs::EdgeEndpoints>{{1, 2}, {4, 2}, {9, 1}}));
  EXPECT_EQ(rs::count_edges(src, snap).value(), 5u);
  EXPECT_EQ(rs::count_edges(src, snap).value(), rs::all_edges(src, snap)->size());
}

// A count split into parts by key hash counts what one pass counts, however
// many parts: a key repeated in every level and inside one segment, keys
// tombstoned, and enough keys that each part holds many and grows its set.
TEST_P(EdgeScan, CountInPartsAgreesWithOnePass) {
  std::vector<EdgeRecord> older, newer, repeated;
  for (u128 dst = 100; dst < 3100; ++dst) older.push_back(edge(9, dst, dst % 3 ? "CALLS" : "READS_FROM"));
  for (u128 dst = 2000; dst < 5000; ++dst) newer.push_back(edge(9, dst, "CALLS"));
  for (u128 dst = 4990; dst < 5010; ++dst) {
    repeated.push_back(edge(9, dst, "CALLS", "a"));
    repeated.push_back(edge(9, dst, "CALLS", "b"));
  }
  store_.add_l0_edges(older);
  store_.add_l0_edges(newer);
  store_.add_l0_edges(repeated);
  for (u128 dst = 2500; dst < 2600; ++dst) store_.tombstone_edge(EdgeKey{9, dst, "CALLS"});
  store_.tombstone_edge(EdgeKey{1, 2, "CALLS"});
  const auto snap = store_.snapshot();
  const auto src = store_.source();
  const auto all = rs::all_edges(src, snap);
  ASSERT_TRUE(all.ok()) << all.error().message();
  for (const unsigned parts : {0u, 1u, 2u, 3u, 8u, 16u, 64u}) {
    const auto counted = rs::count_edges(src, snap, parts);
    ASSERT_TRUE(counted.ok()) << parts << ": " << counted.error().message();
    EXPECT_EQ(counted.value(), all.value().size()) << parts << " parts";
  }
}

TEST_P(ScanTest, EmptySnapshotGivesNothing) {
  const auto snap = store_.snapshot();
  const auto src = store_.source();
  EXPECT_TRUE(rs::all_edges(src, snap)->empty());
  EXPECT_EQ(rs::count_edges(src, snap).value(), 0u);
  EXPECT_TRUE(rs::edge_pairs_by_type(src, snap, "CALLS")->empty());
  EXPECT_TRUE(rs::edges_by_src(src, snap, 1)->empty());
  EXPECT_TRUE(rs::nodes_by_type_file(src, snap, std::nullopt, std::nullopt)->empty());
  EXPECT_TRUE(rs::count_node_types(src, snap)->empty());
  EXPECT_FALSE(rs::node_by_id(src, snap, 1)->has_value());
}

// Node layout: id 1 is a FUNCTION in the oldest segment and became a CLASS in
// a newer one (in another file); id 2 lives in level 1 and level 0.
class NodeScan : public ScanTest {
 protected:
  NodeScan() {
    store_.add_l0_nodes({node(1, "FUNCTION", "f_old", "a.rs"), node(2, "FUNCTION", "g_l0", "a.rs"),
                         node(3, "FUNCTION", "h", "b.rs")});
    store_.add_l0_nodes({node(1, "CLASS", "f_new", "c.rs")});
    store_.set_l1(std::vector<NodeRecord>{node(2, "FUNCTION", "g_l1", "a.rs"), node(4, "MODULE", "m", "a.rs")},
                  std::nullopt);
  }
};

TEST_P(NodeScan, ByIdNewestFirstThenLevelOne) {
  const auto snap = store_.snapshot();
  EXPECT_EQ(rs::node_by_id(store_.source(), snap, 1).value()->name, "f_new");
  EXPECT_EQ(rs::node_by_id(store_.source(), snap, 2).value()->name, "g_l0");
  EXPECT_EQ(rs::node_by_id(store_.source(), snap, 4).value()->name, "m");
  EXPECT_FALSE(rs::node_by_id(store_.source(), snap, 9).value().has_value());
  store_.tombstone_node(1);
  EXPECT_FALSE(rs::node_by_id(store_.source(), store_.snapshot(), 1).value().has_value());
}

TEST_P(NodeScan, OlderRecordNeverShowsThroughAChangedNewerOne) {
  const auto snap = store_.snapshot();
  struct Case {
    const char* name;
    std::optional<std::string_view> type, file;
    std::vector<std::string> names;
  };
  // The newest record of id 1 is a CLASS in c.rs. Its segment holds no
  // FUNCTION and no a.rs, so type and file tests pass it over unread: id 1
  // must still not come back from the older segment.
  const Case cases[] = {
      {"all", std::nullopt, std::nullopt, {"f_new", "g_l0", "h", "m"}},
      {"function", "FUNCTION", std::nullopt, {"g_l0", "h"}},
      {"file_a", std::nullopt, "a.rs", {"g_l0", "m"}},
      {"function_in_a", "FUNCTION", "a.rs", {"g_l0"}},
      {"class", "CLASS", std::nullopt, {"f_new"}},
      {"class_in_a", "CLASS", "a.rs", {}},
  };
  for (const Case& c : cases) {
    auto got = rs::nodes_by_type_file(store_.source(), snap, c.type, c.file);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().message();
    std::vector<std::string> names;
    for (const auto& r : got.value()) names.push_back(r.name);
    EXPECT_EQ(names, c.names) << c.name;
  }
}

// One pass for several files answers as the file scan of each, in the order
// of the files: id 1's newest record (c.rs) keeps it out of a.rs.
TEST_P(NodeScan, FilesInOnePassAgreeWithTheScanOfEachFile) {
  const auto snap = store_.snapshot();
  const std::vector<std::vector<std::string>> lists = {
      {}, {"a.rs"}, {"b.rs", "a.rs"}, {"c.rs", "b.rs", "a.rs", "z.rs"}, {"a.rs", "a.rs"}};
  for (const auto& files : lists) {
    std::vector<std::string> want, scanned;
    for (const std::string& f : files) {
      if (std::find(scanned.begin(), scanned.end(), f) != scanned.end()) continue;
      scanned.push_back(f);
      const auto of_file = rs::nodes_by_type_file(store_.source(), snap, std::nullopt, f);
      ASSERT_TRUE(of_file.ok());
      for (const auto& r : of_file.value()) want.push_back(r.name);
    }
    auto got = rs::nodes_of_files(store_.source(), snap, files);
    ASSERT_TRUE(got.ok()) << got.error().message();
    std::vector<std::string> names;
    for (const auto& r : got.value()) names.push_back(r.name);
    EXPECT_EQ(names, want) << testing::PrintToString(files);
  }
  store_.tombstone_node(2);
  const std::vector<std::string> a = {"a.rs"};
  const auto after = rs::nodes_of_files(store_.source(), store_.snapshot(), a);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(ids_of(after.value()), (std::vector<u128>{4}));
  // An id held twice in one segment belongs to the file of its first record;
  // one rewritten by a newer segment, to the newer record's file.
  store_.add_l0_nodes({node(5, "FUNCTION", "p", "x.rs"), node(5, "FUNCTION", "q", "y.rs"),
                       node(6, "FUNCTION", "r", "y.rs")});
  store_.add_l0_nodes({node(6, "FUNCTION", "r2", "x.rs")});
  for (const std::string& f : {std::string("x.rs"), std::string("y.rs")}) {
    SCOPED_TRACE(f);
    const std::vector<std::string> one = {f};
    const auto got = rs::nodes_of_files(store_.source(), store_.snapshot(), one);
    const auto want = rs::nodes_by_type_file(store_.source(), store_.snapshot(), std::nullopt, f);
    ASSERT_TRUE(got.ok() && want.ok());
    EXPECT_EQ(ids_of(got.value()), ids_of(want.value()));
  }
  const std::vector<std::string> x = {"x.rs"};
  EXPECT_EQ(ids_of(rs::nodes_of_files(store_.source(), store_.snapshot(), x).value()), (std::vector<u128>{6, 5}));
}

// Segments large enough for a file index answer from it as the scan of
// each file does: moved and renamed ids, a tombstone and an id held twice in
// one large segment decide as ever.
TEST_P(NodeScan, FilesOfLargeSegmentsAgreeWithTheScanOfEachFile) {
  const char* names[] = {"a.rs", "b.rs", "c.rs"};
  std::vector<NodeRecord> older;
  for (uint64_t id = 100; id < 3100; ++id) older.push_back(node(id, "FUNCTION", "o", names[id % 3]));
  store_.add_l0_nodes(older);
  std::vector<NodeRecord> newer = {node(102, "FUNCTION", "moved", "a.rs"), node(103, "FUNCTION", "renamed", "b.rs"),
                                   node(9000, "FUNCTION", "first", "c.rs"), node(9000, "FUNCTION", "second", "a.rs")};
  for (uint64_t id = 5000; id < 6100; ++id) newer.push_back(node(id, "CLASS", "n", names[id % 2]));
  store_.add_l0_nodes(newer);
  store_.tombstone_node(106);
  const auto snap = store_.snapshot();
  for (const std::vector<std::string>& files :
       {std::vector<std::string>{"a.rs"}, {"c.rs", "b.rs"}, {"b.rs", "z.rs", "a.rs", "b.rs"}}) {
    std::vector<u128> want;
    std::vector<std::string> scanned;
    for (const std::string& f : files) {
      if (std::find(scanned.begin(), scanned.end(), f) != scanned.end()) continue;
      scanned.push_back(f);
      const auto of_file = rs::nodes_by_type_file(store_.source(), snap, std::nullopt, f);
      ASSERT_TRUE(of_file.ok());
      for (const u128 id : ids_of(of_file.value())) want.push_back(id);
    }
    const auto got = rs::nodes_of_files(store_.source(), snap, files);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(ids_of(got.value()), want) << testing::PrintToString(files);
  }
  const std::vector<std::string> a = {"a.rs"};
  const std::vector<u128> in_a = ids_of(rs::nodes_of_files(store_.source(), snap, a).value());
  EXPECT_EQ(std::count(in_a.begin(), in_a.end(), u128{102}), 1);
  EXPECT_EQ(std::count(in_a.begin(), in_a.end(), u128{103}), 0);
  EXPECT_EQ(std::count(in_a.begin(), in_a.end(), u128{106}), 0);
  EXPECT_EQ(std::count(in_a.begin(), in_a.end(), u128{9000}), 0);
}

TEST_P(NodeScan, TombstonedNodesAreLeftOut) {
  store_.tombstone_node(2);
  auto got = rs::nodes_by_type_file(store_.source(), store_.snapshot(), "FUNCTION", std::nullopt);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(ids_of(got.value()), (std::vector<u128>{3}));
}

// The type counts are the types of what the record scan returns, counted:
// id 1's newest record (a CLASS) decides, id 2's level-0 record shadows its
// level-1 one, a repeated id inside one segment counts once (its first
// record decides) and a tombstoned id not at all.
TEST_P(NodeScan, TypeCountsAgreeWithTheRecordScan) {
  using Counts = std::unordered_map<std::string, uint64_t>;
  auto counted = [&] {
    const auto snap = store_.snapshot();
    auto got = rs::count_node_types(store_.source(), snap);
    EXPECT_TRUE(got.ok());
    const auto records = rs::nodes_by_type_file(store_.source(), snap, std::nullopt, std::nullopt);
    EXPECT_TRUE(records.ok());
    Counts from_records;
    for (const auto& r : records.value()) ++from_records[r.node_type];
    EXPECT_EQ(got.value_or(Counts{}), from_records);
    return got.value_or(Counts{});
  };
  EXPECT_EQ(counted(), (Counts{{"FUNCTION", 2}, {"CLASS", 1}, {"MODULE", 1}}));
  store_.add_l0_nodes({node(5, "TRAIT", "t", "d.rs"), node(5, "MODULE", "t2", "d.rs"), node(3, "CLASS", "h2", "b.rs")});
  EXPECT_EQ(counted(), (Counts{{"FUNCTION", 1}, {"CLASS", 2}, {"MODULE", 1}, {"TRAIT", 1}}));
  store_.tombstone_node(4);
  store_.tombstone_node(5);
  EXPECT_EQ(counted(), (Counts{{"FUNCTION", 1}, {"CLASS", 2}}));
}

// Counts kept per segment (tallies and shadow lists) against the record
// scan, over segments that overlap in every way the count tells apart: both
// id columns sorted (merged), a small newer segment or a small older one
// (looked up behind the bloom filter), repeated ids inside one segment, level
// 1 under level 0, and tombstones on ids at their newest record or older.
// Each layout is counted twice (the second answers from the memos) and again
// after one more segment lands on top (only the new pairs are computed).
TEST_P(ScanTest, TypeCountsFromSegmentMemosAgreeWithTheRecordScan) {
  using Counts = std::unordered_map<std::string, uint64_t>;
  const char* types[] = {"A", "B", "C", "D"};
  auto oracle = [&](const ReadSnapshot& snap) {
    Counts from_records;
    const auto records = rs::nodes_by_type_file(store_.source(), snap, std::nullopt, std::nullopt);
    EXPECT_TRUE(records.ok());
    for (const auto& r : records.value()) ++from_records[r.node_type];
    return from_records;
  };
  uint64_t state = 12345;
  auto draw = [&](uint64_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return (state >> 33) % n;
  };
  // (ids from, ids to, step, sorted, repeats); ids overlap between segments.
  struct Layout {
    u128 from, to, step;
    bool sorted, repeats;
  };
  const Layout level1 = {0, 400, 1, true, false};
  const Layout level0[] = {
      {100, 300, 1, true, false},   // sorted over sorted: merged
      {250, 270, 1, false, false},  // small newer one
      {0, 1000, 3, false, true},    // large newer one with repeated ids
      {990, 1010, 1, true, false},  // one id in common with the one below
  };
  auto records_for = [&](const Layout& l) {
    std::vector<NodeRecord> out;
    for (u128 id = l.from; id < l.to; id += l.step) {
      out.push_back(node(id, types[draw(4)], "n", "a.rs"));
      if (l.repeats && draw(4) == 0) out.push_back(node(id, types[draw(4)], "again", "a.rs"));
    }
    if (!l.sorted) {
      for (size_t i = out.size(); i > 1; --i) std::swap(out[i - 1], out[draw(i)]);
    }
    return out;
  };
  auto check = [&](const char* when) {
    const auto snap = store_.snapshot();
    const Counts want = oracle(snap);
    for (int round = 0; round < 2; ++round) {
      auto got = rs::count_node_types(store_.source(), snap);
      ASSERT_TRUE(got.ok()) << when;
      EXPECT_EQ(got.value(), want) << when << ", round " << round;
    }
  };
  store_.set_l1(records_for(level1), std::nullopt);
  check("level 1 alone");
  for (const Layout& l : level0) {
    store_.add_l0_nodes(records_for(l));
    check("after a level-0 segment");
  }
  for (const u128 id : {u128{5}, u128{150}, u128{260}, u128{999}, u128{1005}, u128{5000}}) store_.tombstone_node(id);
  check("with tombstones");
  store_.add_l0_nodes(records_for({0, 1010, 7, false, false}));
  check("after another segment over all");
}

// Many level-0 segments that no count has seen are counted in one pass with a
// seen set rather than pair by pair; the counts are the record scan's either
// way, over ids that each segment shares with others, repeated ids and
// tombstones. Then one more segment, whose pairs are few, and again.
TEST_P(ScanTest, TypeCountsOverManyNewSegmentsAgreeWithTheRecordScan) {
  using Counts = std::unordered_map<std::string, uint64_t>;
  const char* types[] = {"A", "B", "C"};
  auto segment = [&](uint64_t k) {
    std::vector<NodeRecord> out;
    for (uint64_t i = 0; i < 40; ++i) {
      const u128 id = (k * 37 + i * 11) % 700;
      out.push_back(node(id, types[(k + i) % 3], "n", "a.rs"));
      if (i % 13 == 0) out.push_back(node(id, types[(k + i + 1) % 3], "again", "a.rs"));
    }
    return out;
  };
  auto check = [&](const char* when) {
    const auto snap = store_.snapshot();
    Counts want;
    const auto records = rs::nodes_by_type_file(store_.source(), snap, std::nullopt, std::nullopt);
    ASSERT_TRUE(records.ok());
    for (const auto& r : records.value()) ++want[r.node_type];
    // The seen-set pass split into parts by id hash counts the same.
    for (const unsigned parts : {0u, 1u, 3u, 8u}) {
      auto got = rs::count_node_types(store_.source(), snap, parts);
      ASSERT_TRUE(got.ok()) << when;
      EXPECT_EQ(got.value(), want) << when << ", " << parts << " parts";
    }
  };
  for (uint64_t k = 0; k < 48; ++k) store_.add_l0_nodes(segment(k));
  for (const u128 id : {u128{3}, u128{77}, u128{400}, u128{699}}) store_.tombstone_node(id);
  check("48 new segments");
  store_.add_l0_nodes(segment(48));
  check("one more");
}

TEST_P(NodeScan, SegmentWithEmptyDescriptorSetsIsStillVisited) {
  // A descriptor that records nothing cannot exclude its segment.
  auto snap = store_.snapshot();
  auto l0 = *snap.node_segments;
  for (auto& d : l0) {
    d.node_types = {};
    d.file_paths = {};
  }
  snap.node_segments = make_segment_list(l0);
  auto got = rs::nodes_by_type_file(store_.source(), snap, "FUNCTION", std::nullopt);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(ids_of(got.value()), (std::vector<u128>{2, 3}));
}

TEST_P(ScanTest, EveryIdOnceAmongManyIncludingZero) {
  // Enough ids to grow the seen set several times, and id 0 in both segments.
  std::vector<NodeRecord> older, newer;
  for (u128 id = 0; id < 3000; ++id) older.push_back(node(id, "FUNCTION", "old", "a.rs"));
  for (u128 id = 0; id < 3000; id += 2) newer.push_back(node(id, "FUNCTION", "new", "a.rs"));
  store_.add_l0_nodes(older);
  store_.add_l0_nodes(newer);
  auto got = rs::nodes_by_type_file(store_.source(), store_.snapshot(), "FUNCTION", std::nullopt);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 3000u);
  for (const auto& r : got.value()) EXPECT_EQ(r.name, r.id % 2 == 0 ? "new" : "old");
  size_t delivered = 0;
  const auto st = rs::query_nodes(store_.source(), store_.snapshot(), rs::NodeQuery{}, [&](std::span<const u128> ids) {
    delivered += ids.size();
    return true;
  });
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(delivered, 3000u);
}

TEST_P(ScanTest, EveryEdgeKeyOnceAmongMany) {
  // Enough keys to grow the seen set of a point probe (sized for nothing)
  // several times, every second key again in a newer segment, and keys of
  // two types between the same endpoints.
  std::vector<EdgeRecord> older, newer;
  for (u128 dst = 0; dst < 3000; ++dst) {
    older.push_back(edge(1, dst, "CALLS", "old"));
    if (dst % 3 == 0) older.push_back(edge(1, dst, "READS_FROM"));
  }
  for (u128 dst = 0; dst < 3000; dst += 2) newer.push_back(edge(1, dst, "CALLS", "new"));
  store_.add_l0_edges(older);
  store_.add_l0_edges(newer);
  const auto snap = store_.snapshot();
  auto got = rs::edges_by_src(store_.source(), snap, 1);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 4000u);
  for (const auto& e : got.value()) {
    if (e.edge_type == "CALLS") {
      EXPECT_EQ(e.metadata, e.dst % 2 == 0 ? "new" : "old");
    }
  }
  EXPECT_EQ(rs::count_edges(store_.source(), snap).value(), 4000u);
  EXPECT_EQ(rs::all_edges(store_.source(), snap)->size(), 4000u);
}

INSTANTIATE_TEST_SUITE_P(Stores, ScanTest, ::testing::Values(StoreKind::Disk, StoreKind::Memory),
                         [](const auto& i) { return std::string(kind_name(i.param)); });
INSTANTIATE_TEST_SUITE_P(Stores, EdgeScan, ::testing::Values(StoreKind::Disk, StoreKind::Memory),
                         [](const auto& i) { return std::string(kind_name(i.param)); });
INSTANTIATE_TEST_SUITE_P(Stores, NodeScan, ::testing::Values(StoreKind::Disk, StoreKind::Memory),
                         [](const auto& i) { return std::string(kind_name(i.param)); });

TEST(ConcurrentScans, ThreadsShareOneSnapshotAndCache) {
  TestStore store(StoreKind::Disk);
  for (int s = 0; s < 4; ++s) {
    std::vector<NodeRecord> nodes;
    std::vector<EdgeRecord> edges;
    for (int i = 0; i < 200; ++i) {
      nodes.push_back(node(s * 100 + i, i % 2 ? "FUNCTION" : "CLASS", "n", "a.rs"));
      edges.push_back(edge(i, s * 100 + i, "CALLS"));
    }
    store.add_l0_nodes(nodes);
    store.add_l0_edges(edges);
  }
  const auto snap = store.snapshot();
  const auto expected_nodes = rs::nodes_by_type_file(store.source(), snap, "FUNCTION", std::nullopt).value();
  const auto expected_edges = rs::all_edges(store.source(), snap).value();
  store.cache().forget(std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8});

  std::vector<std::thread> threads;
  std::vector<int> mismatches(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        auto n = rs::nodes_by_type_file(store.source(), snap, "FUNCTION", std::nullopt);
        auto e = rs::all_edges(store.source(), snap);
        if (!n.ok() || !e.ok() || n.value() != expected_nodes || e.value() != expected_edges) ++mismatches[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(store.cache().node_entry_count(), 4u);
  EXPECT_EQ(store.cache().edge_entry_count(), 4u);
}

// --- unreadable segments --------------------------------------------------

enum class Damage { Missing, Corrupt };

class UnreadableSegment : public ::testing::TestWithParam<Damage> {
 protected:
  UnreadableSegment() {
    store_.add_l0_nodes({node(1, "FUNCTION", "f", "a.rs")});
    bad_nodes_ = store_.add_l0_nodes({node(2, "FUNCTION", "g", "a.rs")});
    store_.add_l0_edges({edge(1, 2, "CALLS")});
    bad_edges_ = store_.add_l0_edges({edge(1, 3, "CALLS")});
    for (const auto& d : {bad_nodes_, bad_edges_}) {
      if (GetParam() == Damage::Missing) {
        std::filesystem::remove(store_.file_of(d));
      } else {
        damage_file(store_.file_of(d));
      }
    }
  }
  ErrorKind expected_kind() const { return GetParam() == Damage::Missing ? ErrorKind::Io : ErrorKind::InvalidFormat; }

  TestStore store_{StoreKind::Disk};
  SegmentDescriptor bad_nodes_, bad_edges_;
};

TEST_P(UnreadableSegment, EveryScanFailsInsteadOfReportingPartialSuccess) {
  const auto snap = store_.snapshot();
  const auto src = store_.source();
  const auto expect_failed = [&](const auto& r, const char* name) {
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().kind(), expected_kind()) << name;
  };
  expect_failed(rs::edges_by_src(src, snap, 1), "edges_by_src");
  expect_failed(rs::edges_by_dst(src, snap, 3), "edges_by_dst");
  expect_failed(rs::all_edges(src, snap), "all_edges");
  expect_failed(rs::edges_by_type(src, snap, "CALLS"), "edges_by_type");
  expect_failed(rs::edge_pairs_by_type(src, snap, "CALLS"), "edge_pairs_by_type");
  expect_failed(rs::count_edges(src, snap), "count_edges");
  expect_failed(rs::nodes_by_type_file(src, snap, "FUNCTION", std::nullopt), "nodes_by_type_file");
  expect_failed(rs::node_by_id(src, snap, 1), "node_by_id");
  const GraphStatus q = rs::query_nodes(src, snap, rs::NodeQuery{}, [](std::span<const u128>) { return true; });
  expect_failed(q, "query_nodes");
}

TEST_P(UnreadableSegment, ATombstonedIdNeedsNoSegment) {
  store_.tombstone_node(1);
  auto r = rs::node_by_id(store_.source(), store_.snapshot(), 1);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value().has_value());
}

INSTANTIATE_TEST_SUITE_P(Kinds, UnreadableSegment, ::testing::Values(Damage::Missing, Damage::Corrupt),
                         [](const auto& i) { return std::string(i.param == Damage::Missing ? "Missing" : "Corrupt"); });

TEST(UnreadableSegmentPassedOver, AFilteredSegmentIsReadOnlyWhenItCouldHideAResult) {
  // The newest segment holds no FUNCTION, so a FUNCTION query passes it over;
  // it must still be read to learn whether it holds a newer record of id 1,
  // and when it cannot be read the query fails.
  TestStore store(StoreKind::Disk);
  store.add_l0_nodes({node(1, "FUNCTION", "f", "a.rs")});
  const auto newest = store.add_l0_nodes({node(1, "CLASS", "f", "a.rs")});
  std::filesystem::remove(store.file_of(newest));
  auto r = rs::nodes_by_type_file(store.source(), store.snapshot(), "FUNCTION", std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
}

TEST(InMemoryMissingSegment, DescriptorWithoutSegmentIsSkipped) {
  TestStore store(StoreKind::Memory);
  store.add_l0_nodes({node(1, "FUNCTION", "f", "a.rs")});
  store.add_l0_nodes({node(2, "FUNCTION", "g", "a.rs")});
  store.shards()[0].l0_node_segments.pop_back();
  auto r = rs::nodes_by_type_file(store.source(), store.snapshot(), std::nullopt, std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(ids_of(r.value()), (std::vector<u128>{1}));
}

// The endpoint scan reads its segments' type and endpoint columns whole and
// hands back the pages that pass mapped (a large segment's), while a small
// segment keeps its few pages; the segments read the same afterwards.
TEST(EndpointScanPages, LargeMappedSegmentsGiveBackThePagesOfThePass) {
  TestStore store(StoreKind::Disk);
  std::vector<EdgeRecord> large;
  for (uint64_t i = 0; i < 3000; ++i) large.push_back(edge(i + 10, i + 11, "CALLS", R"({"at":)" + std::to_string(i) + "}"));
  const std::vector<EdgeRecord> small{edge(1, 2, "CALLS"), edge(2, 3, "READS_FROM")};
  const SegmentDescriptor large_d = store.add_l0_edges(large);
  const SegmentDescriptor small_d = store.add_l0_edges(small);
  const auto snap = store.snapshot();
  const auto src = store.source();
  struct Mapped {
    const char* what;
    EdgeSegmentHandle segment;
    const std::vector<EdgeRecord>* records;
    bool gives_back;
  };
  std::vector<Mapped> mapped{{"large", resolve_edge_segment(src, large_d).value(), &large, true},
                             {"small", resolve_edge_segment(src, small_d).value(), &small, false}};
  for (const Mapped& m : mapped) {
    SCOPED_TRACE(m.what);
    ASSERT_NE(m.segment, nullptr);
    ASSERT_TRUE(m.segment->is_mapped());
    ASSERT_EQ(m.gives_back, m.segment->byte_size() >= EdgeSegment::kDropPagesFrom);
    // Read in full first, so that its pages are mapped before the scan.
    for (uint64_t i = 0; i < m.segment->record_count(); ++i) ASSERT_EQ(m.segment->edge_at(i), (*m.records)[i]);
    ASSERT_GT(resident_kib_of(m.segment->image().data()), 0);
  }
  std::vector<EdgeRecord> calls = large;
  calls.push_back(small[0]);
  EXPECT_EQ(rs::edge_pairs_by_type(src, snap, "CALLS").value(), endpoints_of(calls));
  for (const Mapped& m : mapped) {
    SCOPED_TRACE(m.what);
    const long kib = resident_kib_of(m.segment->image().data());
    if (m.gives_back) {
      EXPECT_EQ(kib, 0);
    } else {
      EXPECT_GT(kib, 0);
    }
    for (uint64_t i = 0; i < m.segment->record_count(); ++i) ASSERT_EQ(m.segment->edge_at(i), (*m.records)[i]);
  }
}

}  // namespace
}  // namespace quor::storage
