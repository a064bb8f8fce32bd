// SegmentCache and descriptor resolution: one open per file, errors that cache
// nothing, concurrent readers, insertion, forgetting collected segments, and
// the in-memory rules.
#include <gtest/gtest.h>

#include <thread>

#include "read_snapshot_test_support.h"
#include "storage_v2/segment/segment_cache.h"

namespace quor::storage {
namespace {

using namespace testing_support;

// Each test starts with one node segment (id 1000) and one edge segment (id 1001) written to disk,
// both in shard 0. cache_ is separate from the store's own cache and starts empty, so its entry
// counts reflect just what the test asked for.
class SegmentCacheDisk : public ::testing::Test {
 protected:
  SegmentCacheDisk() {
    nodes_ = store_.add_l0_nodes({node(1, "FUNCTION", "f", "a.rs")});
    edges_ = store_.add_l0_edges({edge(1, 2, "CALLS")});
  }

  // Members are destroyed in reverse order, so cache_ drops its handles before store_, which owns
  // the directory, goes away.
  TestStore store_{StoreKind::Disk};
  SegmentCache cache_;
  SegmentDescriptor nodes_, edges_;
};

TEST_F(SegmentCacheDisk, OpensEachFileOnceAndSharesIt) {
  auto a = cache_.node_segment(nodes_, store_.dir());
  ASSERT_TRUE(a.ok()) << a.error().message();
  auto b = cache_.node_segment(nodes_, store_.dir());
  ASSERT_TRUE(b.ok());
  // Equal addresses mean that the second request reused the first one's segment. is_mapped() tells
  // it from the copy the store parsed from bytes in memory.
  EXPECT_EQ(a->get(), b->get());
  EXPECT_TRUE(a.value()->is_mapped());
  EXPECT_EQ(a.value()->id_at(0), 1u);

  auto e = cache_.edge_segment(edges_, store_.dir());
  ASSERT_TRUE(e.ok()) << e.error().message();
  EXPECT_EQ(cache_.node_entry_count(), 1u);
  EXPECT_EQ(cache_.edge_entry_count(), 1u);
  // The maps are apart: the node id is not an edge entry.
  EXPECT_EQ(cache_.cached_edge_segment(nodes_.segment_id), nullptr);
}

// The file is renamed and later put back under the same path. If the failure were remembered, the
// second request would still fail; the count of 0 in between shows that no empty entry was left
// behind.
TEST_F(SegmentCacheDisk, MissingFileIsIoAndCachesNothingUntilItAppears) {
  const auto path = store_.file_of(nodes_);
  const auto moved = path.string() + ".away";
  std::filesystem::rename(path, moved);
  auto miss = cache_.node_segment(nodes_, store_.dir());
  ASSERT_FALSE(miss.ok());
  EXPECT_EQ(miss.error().kind(), ErrorKind::Io);
  EXPECT_EQ(cache_.node_entry_count(), 0u);

  std::filesystem::rename(moved, path);
  auto hit = cache_.node_segment(nodes_, store_.dir());
  ASSERT_TRUE(hit.ok()) << hit.error().message();
  EXPECT_EQ(cache_.node_entry_count(), 1u);
}

// The damage is done before the first request, as a cached segment would be served without reading
// the file. A file that exists but does not parse must be told apart from a missing one, which
// gives Io.
TEST_F(SegmentCacheDisk, DamagedFileIsInvalidFormat) {
  damage_file(store_.file_of(edges_));
  auto r = cache_.edge_segment(edges_, store_.dir());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidFormat);
  EXPECT_EQ(cache_.edge_entry_count(), 0u);
}

// Eight threads with 50 requests each race on an empty cache, so several may open the file at
// once. Whichever handle a thread receives must work, and the cache must end with a single entry.
TEST_F(SegmentCacheDisk, ConcurrentReadersAllGetAUsableSegmentAndOneEntryRemains) {
  constexpr int kThreads = 8;
  std::vector<NodeSegmentHandle> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it. Each thread writes just its own
    // slot of a vector sized beforehand, so no lock is needed; a slot stays null if all 50
    // requests failed.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 50; ++round) {
        auto r = cache_.node_segment(nodes_, store_.dir());
        if (r.ok()) got[t] = r.value();
      }
    });
  }
  // The slots may be read once the threads are joined, not before.
  for (auto& th : threads) th.join();
  for (const auto& h : got) {
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->record_at(0).name, "f");
  }
  EXPECT_EQ(cache_.node_entry_count(), 1u);
}

// The first request fills the cache. The second must find the entry by id without looking at the
// path, as the file no longer exists.
TEST_F(SegmentCacheDisk, ServedAfterTheFileIsCollected) {
  ASSERT_TRUE(cache_.node_segment(nodes_, store_.dir()).ok());
  std::filesystem::remove(store_.file_of(nodes_));
  auto r = cache_.node_segment(nodes_, store_.dir());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value()->record_at(0).id, 1u);
}

TEST_F(SegmentCacheDisk, ForgetDropsEntriesButHoldersKeepTheirMapping) {
  auto held = cache_.node_segment(nodes_, store_.dir());
  ASSERT_TRUE(held.ok());
  ASSERT_TRUE(cache_.edge_segment(edges_, store_.dir()).ok());
  std::filesystem::remove(store_.file_of(nodes_));

  // One list serves both maps, and 999 is in neither: an unknown id is passed over.
  const std::vector<uint64_t> ids{nodes_.segment_id, edges_.segment_id, 999};
  cache_.forget(ids);
  EXPECT_EQ(cache_.node_entry_count(), 0u);
  EXPECT_EQ(cache_.edge_entry_count(), 0u);
  // The cache and held shared the segment. A count of 1 proves that the cache let go of its
  // reference, and the read after it that the mapping lives on with its last holder.
  EXPECT_EQ(held.value().use_count(), 1);
  EXPECT_EQ(held.value()->record_at(0).name, "f");
  // The file is gone, so the next request reads it afresh and fails.
  EXPECT_FALSE(cache_.node_segment(nodes_, store_.dir()).ok());
}

TEST_F(SegmentCacheDisk, InsertReturnsTheReplacedHandle) {
  auto opened = cache_.node_segment(nodes_, store_.dir());
  ASSERT_TRUE(opened.ok());
  // The store's own handle for the same segment: equal content but another object, so the test can
  // tell which of the two the cache holds.
  auto other = store_.shards()[0].l0_node_segments[0];
  EXPECT_EQ(cache_.insert_node_segment(nodes_.segment_id, other), opened.value());
  EXPECT_EQ(cache_.cached_node_segment(nodes_.segment_id), other);
  // Nothing was stored under 77, so there is no replaced handle to return. No edge segment was
  // opened before, which makes this the one edge entry.
  EXPECT_EQ(cache_.insert_edge_segment(77, store_.shards()[0].l0_edge_segments[0]), nullptr);
  EXPECT_EQ(cache_.edge_entry_count(), 1u);
}

TEST(SegmentResolutionDisk, GoesThroughTheCacheAndReturnsItsError) {
  TestStore store(StoreKind::Disk, 2);
  const auto d = store.add_l0_nodes({node(1, "FUNCTION", "f", "a.rs")}, 1);
  // Pins the file layout: the shard number is padded to two digits and the segment id, 1000 for a
  // new store, to six.
  EXPECT_TRUE(store.file_of(d).string().find("segments/01/seg_001000_nodes.seg") != std::string::npos);
  auto r = resolve_node_segment(store.source(), d);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(store.cache().cached_node_segment(d.segment_id), r.value());

  // This segment has never been resolved, so it is not in the cache and the removed file shows up
  // as an Io error, passed on unchanged.
  const auto e = store.add_l0_edges({edge(1, 2, "CALLS")}, 0);
  std::filesystem::remove(store.file_of(e));
  auto failed = resolve_edge_segment(store.source(), e);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
}

// In memory, a descriptor finds its segment in the shard it names.
TEST(SegmentResolutionMemory, ShardRules) {
  TestStore store(StoreKind::Memory, 2);
  const auto a = store.add_l0_nodes({node(1, "FUNCTION", "a", "a.rs")}, 0);
  const auto b = store.add_l0_nodes({node(2, "FUNCTION", "b", "b.rs")}, 1);
  const auto c = store.add_l0_nodes({node(3, "FUNCTION", "c", "c.rs")}, 1);
  store.set_l1(std::vector<NodeRecord>{node(4, "FUNCTION", "l1", "d.rs")}, std::nullopt, 1);
  // A reference, so the expected handles below are those the shard holds after set_l1. Shard 1
  // then has level-0 ids 1001 and 1002 and level-1 id 999.
  const Shard& s1 = store.shards()[1];

  struct Case {
    const char* name;
    SegmentDescriptor d;
    NodeSegmentHandle expected;
  };
  // Four altered descriptors: without a shard, which is read as shard 0; with shard 2, the first
  // index past two shards; with an id that was never given out; and with c's id 1002 looked up in
  // shard 0, which must not lead to a search of the other shards.
  SegmentDescriptor no_shard = a;
  no_shard.shard_id.reset();
  SegmentDescriptor beyond = a;
  beyond.shard_id = 2;
  SegmentDescriptor unknown = c;
  unknown.segment_id = 4242;
  SegmentDescriptor wrong_shard = c;
  wrong_shard.shard_id = 0;
  const std::vector<Case> cases = {
      {"level0_first", b, s1.l0_node_segments[0]},
      {"level0_second", c, s1.l0_node_segments[1]},
      {"level1", *s1.l1_node_descriptor, s1.l1_node_segment},
      {"no_shard_id_is_shard0", no_shard, store.shards()[0].l0_node_segments[0]},
      {"shard_beyond_count", beyond, nullptr},
      {"unknown_id", unknown, nullptr},
      {"id_of_another_shard", wrong_shard, nullptr},
  };
  for (const Case& k : cases) {
    auto r = resolve_node_segment(store.source(), k.d);
    // In memory, a segment that cannot be found is a success with a null handle, not an error as
    // on disk, so callers have to check the handle as well.
    ASSERT_TRUE(r.ok()) << k.name;
    EXPECT_EQ(r.value(), k.expected) << k.name;
  }
  // Resolving in memory takes handles straight from the shards and must not fill the cache.
  EXPECT_EQ(store.cache().node_entry_count(), 0u);
}

// The descriptor is still listed at position 0 while the list of segments beside it is empty.
// Finding the descriptor is therefore not enough: its position has to be checked against the
// segment list before it is used.
TEST(SegmentResolutionMemory, ShortSegmentListSkips) {
  TestStore store(StoreKind::Memory);
  const auto d = store.add_l0_edges({edge(1, 2, "CALLS")});
  store.shards()[0].l0_edge_segments.clear();
  auto r = resolve_edge_segment(store.source(), d);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), nullptr);
}

}  // namespace
}  // namespace quor::storage
