// The lookups behind NodeSegment::find_id and EdgeSegment::for_each_from /
// for_each_to answer exactly as a scan of the column in record order would:
// the lowest record number of a duplicated id, every record of an endpoint in
// ascending order, nothing for an absent key. Concurrent first use from
// several threads builds one lookup and gives every thread the same answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "segment_test_records.h"

namespace quor::storage {
namespace {

using namespace testing_support;
using common::make_u128;

NodeSegment node_segment(std::vector<NodeRecord> records) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(write_node_segment(bytes, NodeSegmentBuild{std::move(records), {}}).ok());
  auto parsed = NodeSegment::parse(SegmentImage::from_bytes(std::move(bytes)));
  EXPECT_TRUE(parsed.ok());
  return std::move(parsed).value();
}

EdgeSegment edge_segment(std::vector<EdgeRecord> records) {
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(write_edge_segment(bytes, EdgeSegmentBuild{std::move(records), {}}).ok());
  auto parsed = EdgeSegment::parse(SegmentImage::from_bytes(std::move(bytes)));
  EXPECT_TRUE(parsed.ok());
  return std::move(parsed).value();
}

std::vector<NodeRecord> nodes_with_ids(const std::vector<u128>& ids) {
  std::vector<NodeRecord> records;
  for (size_t i = 0; i < ids.size(); ++i) records.push_back(node(ids[i], "FUNCTION", "n" + std::to_string(i), "f.rs"));
  return records;
}

std::optional<uint64_t> scan_for_id(const NodeSegment& s, u128 id) {
  for (uint64_t i = 0; i < s.record_count(); ++i) {
    if (s.id_at(i) == id) return i;
  }
  return std::nullopt;
}

// What scan_for_id answers for every id of a segment, from one scan of its
// column: for the columns of thousands of ids that are looked up id by id.
class ScannedIds {
 public:
  explicit ScannedIds(const NodeSegment& s) {
    for (uint64_t i = 0; i < s.record_count(); ++i) first_.emplace(s.id_at(i), i);
  }
  std::optional<uint64_t> operator()(u128 id) const {
    const auto it = first_.find(id);
    if (it == first_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::unordered_map<u128, uint64_t> first_;  // emplace keeps the first record
};

// Ids that reach both 64-bit halves, with repeats, in a scrambled order.
std::vector<u128> scrambled_ids(size_t count, uint64_t distinct, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<u128> ids;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t k = rng() % distinct;
    ids.push_back(make_u128(k % 3 == 0 ? UINT64_MAX - k : k, k * 0x9E3779B97F4A7C15ull));
  }
  return ids;
}

struct IdCase {
  const char* name;
  std::vector<u128> ids;
  uint64_t table_bytes;  // what the built lookup holds
};

TEST(NodeSegmentLookup, FindIdAnswersAsTheScan) {
  const std::vector<u128> scrambled = scrambled_ids(500, 200, 7);
  std::vector<u128> ascending;
  for (uint64_t k = 0; k < 300; ++k) ascending.push_back(make_u128(k / 7, k / 2));  // sorted, with repeats
  const std::vector<IdCase> cases = {
      {"scrambled with duplicates", scrambled, 4 * scrambled.size()},
      {"already ascending", ascending, 0},
      {"one record", {make_u128(UINT64_MAX, UINT64_MAX)}, 0},
      {"descending pair of equal halves", {make_u128(1, 1), make_u128(1, 0), make_u128(1, 1)}, 12},
  };
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.name);
    const NodeSegment seg = node_segment(nodes_with_ids(c.ids));
    EXPECT_FALSE(seg.id_lookup_built());
    for (const u128 id : c.ids) EXPECT_EQ(seg.find_id(id), scan_for_id(seg, id));
    EXPECT_TRUE(seg.id_lookup_built());
    EXPECT_EQ(seg.lookup_bytes(), c.table_bytes);
    for (const u128 absent : {u128{0}, make_u128(0, 12345), common::kU128Max - 1, make_u128(1, 2)}) {
      EXPECT_EQ(seg.find_id(absent), scan_for_id(seg, absent));
    }
  }
}

// Columns large enough for fences, the stride around the run of an id at
// every position: scrambled ones, sorted ones with long runs of one high
// half (the fences cannot tell those ranks apart) and with runs of a key
// across fence positions, each id and absent ids between and around them.
TEST(NodeSegmentLookup, FencedColumnsAnswerAsTheScan) {
  const uint64_t stride = KeyColumnLookup::kFenceStride;
  std::vector<u128> one_high_half, runs_across_fences, spread, hashes, lopsided;
  for (uint64_t k = 0; k < 3000; ++k) one_high_half.push_back(make_u128(k < 2000 ? 5 : 6 + k / 300, 3 * k));
  for (uint64_t k = 0; k < 2500; ++k) runs_across_fences.push_back(make_u128(k / 150, k / 70));
  for (uint64_t k = 0; k < 1500; ++k) spread.push_back(make_u128(k * 0x9E3779B97F4A7C15ull >> 20, k));
  // High halves over the whole range, as hashed ids have them, and a spread
  // whose fences lie far from where an even one would put them.
  for (uint64_t k = 0; k < 5000; ++k) hashes.push_back(make_u128(k * 0x9E3779B97F4A7C15ull, k));
  for (uint64_t k = 0; k < 3000; ++k) lopsided.push_back(make_u128(k < 2900 ? k << 40 : UINT64_MAX - k, k));
  for (auto* ids : {&spread, &hashes, &lopsided}) std::sort(ids->begin(), ids->end());
  const std::vector<std::pair<const char*, std::vector<u128>>> cases = {
      {"scrambled with duplicates", scrambled_ids(4000, 1500, 3)},
      {"sorted, one high half for most", one_high_half},
      {"sorted, runs across fences", runs_across_fences},
      {"sorted, spread high halves", spread},
      {"sorted, hashed high halves", hashes},
      {"sorted, lopsided high halves", lopsided},
  };
  for (const auto& [name, ids] : cases) {
    SCOPED_TRACE(name);
    const NodeSegment seg = node_segment(nodes_with_ids(ids));
    const ScannedIds scan(seg);
    for (size_t k = 0; k < ids.size(); ++k) {
      const u128 id = ids[k];
      ASSERT_EQ(seg.find_id(id), scan(id));
      if (k % 4 != 0) continue;
      for (const u128 near : {id - 1, id + 1, id ^ make_u128(1, 0)}) ASSERT_EQ(seg.find_id(near), scan(near));
    }
    for (const u128 absent : {u128{0}, common::kU128Max, make_u128(UINT64_MAX, 0)}) {
      EXPECT_EQ(seg.find_id(absent), scan(absent));
    }
    EXPECT_GE(seg.lookup_bytes(), 8 * (ids.size() / stride));
  }
}

TEST(NodeSegmentLookup, EmptySegmentFindsNothing) {
  const NodeSegment seg = node_segment({});
  EXPECT_EQ(seg.find_id(0), std::nullopt);
  EXPECT_EQ(seg.find_id(common::kU128Max), std::nullopt);
}

TEST(NodeSegmentLookup, BuiltLookupMovesWithTheSegment) {
  NodeSegment seg = node_segment(nodes_with_ids({5, 3, 9, 3}));
  ASSERT_EQ(seg.find_id(3), 1u);
  const NodeSegment moved = std::move(seg);
  EXPECT_EQ(moved.find_id(3), 1u);
  EXPECT_EQ(moved.find_id(9), 2u);
  EXPECT_EQ(moved.find_id(4), std::nullopt);
}

std::vector<uint64_t> scan_endpoint(const EdgeSegment& s, u128 id, bool by_source) {
  std::vector<uint64_t> at;
  for (uint64_t i = 0; i < s.record_count(); ++i) {
    if ((by_source ? s.src_at(i) : s.dst_at(i)) == id) at.push_back(i);
  }
  return at;
}

std::vector<uint64_t> looked_up(const EdgeSegment& s, u128 id, bool by_source) {
  std::vector<uint64_t> at;
  auto push = [&](uint64_t i) { at.push_back(i); };
  if (by_source) {
    s.for_each_from(id, push);
  } else {
    s.for_each_to(id, push);
  }
  return at;
}

std::vector<EdgeRecord> scrambled_edges(size_t count, uint64_t seed) {
  const std::vector<u128> ends = scrambled_ids(2 * count, 40, seed);
  std::vector<EdgeRecord> edges;
  for (size_t i = 0; i < count; ++i) edges.push_back(edge(ends[2 * i], ends[2 * i + 1], i % 2 ? "CALLS" : "USES"));
  return edges;
}

TEST(EdgeSegmentLookup, EndpointsAnswerAsTheScanInRecordOrder) {
  std::vector<EdgeRecord> sorted_by_source;
  for (uint64_t k = 0; k < 120; ++k) sorted_by_source.push_back(edge(k / 4, 1000 - k % 13, "CALLS"));
  const std::vector<std::pair<const char*, std::vector<EdgeRecord>>> cases = {
      {"scrambled", scrambled_edges(400, 11)},
      {"sources ascending", sorted_by_source},
      {"one edge into itself", {edge(7, 7, "CALLS")}},
  };
  for (const auto& [name, edges] : cases) {
    SCOPED_TRACE(name);
    const EdgeSegment seg = edge_segment(edges);
    std::vector<u128> probes{0, 99999, common::kU128Max};
    for (const EdgeRecord& e : edges) {
      probes.push_back(e.src);
      probes.push_back(e.dst);
    }
    for (const u128 id : probes) {
      EXPECT_EQ(looked_up(seg, id, true), scan_endpoint(seg, id, true));
      EXPECT_EQ(looked_up(seg, id, false), scan_endpoint(seg, id, false));
    }
    EXPECT_TRUE(seg.src_lookup_built());
    EXPECT_TRUE(seg.dst_lookup_built());
  }
}

TEST(EdgeSegmentLookup, SourceLookupIsBuiltOnlyWhenAsked) {
  const EdgeSegment seg = edge_segment(scrambled_edges(50, 3));
  looked_up(seg, seg.src_at(0), true);
  EXPECT_TRUE(seg.src_lookup_built());
  EXPECT_FALSE(seg.dst_lookup_built());
}

// Many threads released at once onto a segment none of them has used: each
// must see the fully built lookups and filters and the scan's answers.
TEST(SegmentLookupConcurrency, ConcurrentFirstUseBuildsOneConsistentLookup) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    const std::vector<u128> ids = scrambled_ids(3000, 1500, 100 + round);
    const auto nodes = std::make_shared<const NodeSegment>(node_segment(nodes_with_ids(ids)));
    const auto edges = std::make_shared<const EdgeSegment>(edge_segment(scrambled_edges(3000, 200 + round)));
    std::vector<std::optional<uint64_t>> want_nodes;
    const ScannedIds scan(*nodes);
    for (const u128 id : ids) want_nodes.push_back(scan(id));
    std::vector<std::vector<uint64_t>> want_src, want_dst;
    for (uint64_t i = 0; i < edges->record_count(); i += 37) {
      want_src.push_back(scan_endpoint(*edges, edges->src_at(i), true));
      want_dst.push_back(scan_endpoint(*edges, edges->dst_at(i), false));
    }

    std::latch start(kThreads);
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        // Threads begin at different columns so that each is somebody's first.
        const bool nodes_first = t % 2 == 0;
        auto check_nodes = [&] {
          for (size_t k = 0; k < ids.size(); ++k) {
            wrong[t] += !nodes->id_filter().may_contain(ids[k]);
            wrong[t] += nodes->find_id(ids[k]) != want_nodes[k];
          }
        };
        auto check_edges = [&] {
          for (uint64_t i = 0, k = 0; i < edges->record_count(); i += 37, ++k) {
            wrong[t] += !edges->src_filter().may_contain(edges->src_at(i));
            wrong[t] += !edges->dst_filter().may_contain(edges->dst_at(i));
            wrong[t] += looked_up(*edges, edges->src_at(i), true) != want_src[k];
            wrong[t] += looked_up(*edges, edges->dst_at(i), false) != want_dst[k];
          }
        };
        if (nodes_first) {
          check_nodes();
          check_edges();
        } else {
          check_edges();
          check_nodes();
        }
      });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t << ", round " << round;
    // One table and one set of fences, however many threads asked first.
    const uint64_t stride = KeyColumnLookup::kFenceStride;
    EXPECT_EQ(nodes->lookup_bytes(), 4 * ids.size() + 8 * ((ids.size() + stride - 1) / stride));
  }
}

// What the lookup tells about the column as a whole: the order and whether
// some id repeats, for an empty column, sorted ones and scrambled ones.
TEST(NodeIdLookup, ColumnOrderAndRepeats) {
  struct Case {
    const char* what;
    std::vector<u128> ids;
    bool sorted, repeats;
  };
  const Case cases[] = {
      {"empty", {}, true, false},
      {"one", {7}, true, false},
      {"ascending", {1, 2, make_u128(1, 0), make_u128(UINT64_MAX, 0)}, true, false},
      {"ascending with a repeat", {1, 2, 2, 9}, true, true},
      {"descending", {9, 2, 1}, false, false},
      {"scrambled with a repeat far apart", {5, 1, 9, 3, 5}, false, true},
      {"repeat across the high half", {make_u128(1, 4), 3, make_u128(1, 4)}, false, true},
  };
  for (const Case& c : cases) {
    const NodeSegment s = node_segment(nodes_with_ids(c.ids));
    EXPECT_EQ(s.ids_sorted(), c.sorted) << c.what;
    EXPECT_EQ(s.duplicate_ids(), c.repeats) << c.what;
    for (const u128 id : c.ids) EXPECT_EQ(s.find_id(id), scan_for_id(s, id)) << c.what;
  }
}

// The in-memory key filters over a column hold every key of it and rule out
// nearly every other key, whatever the ids look like: random hashes, small
// decimal ids (which share their high half), ids that share their low half,
// and the id 0.
TEST(KeyFilter, HoldsEveryKeyAndRulesOutMostOthers) {
  struct Case {
    const char* what;
    std::function<u128(uint64_t)> key;  // the k-th key of the kind
  };
  const std::vector<Case> cases = {
      {"hashes", [](uint64_t k) { return make_u128(k * 0xD6E8FEB86659FD93ull, (k + 7) * 0x9E3779B97F4A7C15ull); }},
      {"small decimal ids from 0", [](uint64_t k) { return make_u128(0, k); }},
      {"one low half", [](uint64_t k) { return make_u128(k, 42); }},
  };
  for (const Case& c : cases) {
    // From one block to many.
    for (const uint64_t keys : {uint64_t{1}, uint64_t{3}, uint64_t{17}, uint64_t{250}, uint64_t{20'000}}) {
      // Keys 0, 2, 4, ... are in the segments, every tenth one twice; the
      // odd ones and those past the end are not.
      std::vector<u128> ids;
      std::vector<EdgeRecord> edges;
      for (uint64_t k = 0; k < keys; ++k) {
        ids.push_back(c.key(2 * k));
        if (k % 10 == 0) ids.push_back(c.key(2 * k));
        edges.push_back(edge(c.key(2 * k), c.key(2 * (keys - 1 - k)), "CALLS"));
      }
      const NodeSegment nodes = node_segment(nodes_with_ids(ids));
      const EdgeSegment edge_seg = edge_segment(edges);
      int missed = 0;
      for (uint64_t k = 0; k < keys; ++k) {
        missed += !nodes.id_filter().may_contain(c.key(2 * k));
        missed += !edge_seg.src_filter().may_contain(c.key(2 * k));
        missed += !edge_seg.dst_filter().may_contain(c.key(2 * k));
      }
      EXPECT_EQ(missed, 0) << c.what << ", " << keys << " keys";
      const uint64_t absent_count = std::max<uint64_t>(10 * keys, 10'000);
      uint64_t admitted = 0;
      for (uint64_t k = 0; k < absent_count; ++k) {
        const u128 absent = c.key(k < keys ? 2 * k + 1 : 2 * keys + k);
        admitted += nodes.id_filter().may_contain(absent) + edge_seg.src_filter().may_contain(absent);
      }
      // Sized for about half a percent at twelve bits a key.
      if (keys >= 250) {
        EXPECT_LT(static_cast<double>(admitted) / (2 * absent_count), 0.015) << c.what << ", " << keys << " keys";
      }
    }
  }
}

TEST(KeyFilter, EmptyColumnHoldsNoKey) {
  const NodeSegment nodes = node_segment({});
  const EdgeSegment edges = edge_segment({});
  for (uint64_t k = 0; k < 1000; ++k) {
    EXPECT_FALSE(nodes.id_filter().may_contain(make_u128(k, k * 31))) << k;
    EXPECT_FALSE(edges.src_filter().may_contain(make_u128(k, k * 31))) << k;
  }
}

}  // namespace
}  // namespace quor::storage
