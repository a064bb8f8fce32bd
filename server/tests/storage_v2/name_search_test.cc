// Name search across shards: scores and ranking, the 40-candidate cut,
// tombstones, one result per node across shards and the type check against
// the snapshot's live record.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "read_snapshot_test_support.h"
#include "storage_v2/snapshot/name_search.h"

namespace quor::storage {
namespace {

using namespace testing_support;

// Gives shard its level-1 nodes and a token index over their names.
void index_shard(TestStore& store, uint16_t shard, std::vector<NodeRecord> records) {
  auto image = TokenIndex::build(records);
  ASSERT_TRUE(image.ok());
  auto index = TokenIndex::read(image.value());
  ASSERT_TRUE(index.ok()) << index.error().message();
  store.set_l1(std::move(records), std::nullopt, shard);
  store.shards()[shard].l1_token_index = std::move(index).value();
}

std::vector<std::pair<uint64_t, float>> ids_scores(const std::vector<NameMatch>& matches) {
  std::vector<std::pair<uint64_t, float>> out;
  for (const auto& m : matches) out.emplace_back(static_cast<uint64_t>(m.id), m.score);
  return out;
}

GraphResult<std::vector<NameMatch>> search(TestStore& store, std::string_view query,
                                           std::optional<std::string_view> type = std::nullopt) {
  return search_names(store.source(), store.snapshot(), query, type);
}

class NameSearch : public ::testing::TestWithParam<StoreKind> {
 protected:
  NameSearch() {
    index_shard(store_, 0,
                {node(1, "FUNCTION", "get_user_name", "a.rs"), node(2, "FUNCTION", "getUser", "a.rs"),
                 node(3, "CLASS", "user_profile_cache", "a.rs"), node(4, "FUNCTION", "name", "a.rs")});
    index_shard(store_, 1,
                {node(5, "METHOD", "GetUserName", "b/x.rs"), node(1, "FUNCTION", "get_user_name", "a.rs")});
  }
  TestStore store_{GetParam(), 2};
};

TEST_P(NameSearch, ScoresAndRanksPerShardInShardOrder) {
  auto got = search(store_, "getUserName");
  ASSERT_TRUE(got.ok()) << got.error().message();
  // Shard 0: 1.0 (same tokens), 2/3 (getUser), 1/3 (name); user_profile_cache
  // shares 1 of 5 tokens (0.2) and is dropped. Shard 1: GetUserName; id 1 was
  // already returned from shard 0.
  const std::vector<std::pair<uint64_t, float>> expected = {
      {1, 1.0f}, {2, 2.0f / 3.0f}, {4, 1.0f / 3.0f}, {5, 1.0f}};
  EXPECT_EQ(ids_scores(got.value()), expected);
  EXPECT_EQ(got.value()[0].name, "get_user_name");
}

TEST_P(NameSearch, QueriesWithoutTokensFindNothing) {
  for (const char* q : {"", "__--..", "a_b_c", "x"}) {
    auto got = search(store_, q);
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got.value().empty()) << q;
  }
}

TEST_P(NameSearch, TombstonedNodesAreDropped) {
  store_.tombstone_node(1);
  auto got = search(store_, "getUserName");
  ASSERT_TRUE(got.ok());
  // Id 1 is dropped in both shards, not returned from shard 1 instead.
  EXPECT_EQ(ids_scores(got.value()),
            (std::vector<std::pair<uint64_t, float>>{{2, 2.0f / 3.0f}, {4, 1.0f / 3.0f}, {5, 1.0f}}));
}

TEST_P(NameSearch, TypeIsCheckedAgainstTheLiveRecord) {
  // Id 2 became a CLASS in a newer level-0 segment; id 4 no longer exists.
  store_.add_l0_nodes({node(2, "CLASS", "getUser", "a.rs")});
  store_.tombstone_node(4);
  auto got = search(store_, "getUserName", "FUNCTION");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(ids_scores(got.value()), (std::vector<std::pair<uint64_t, float>>{{1, 1.0f}}));
  auto methods = search(store_, "getUserName", "METHOD");
  ASSERT_TRUE(methods.ok());
  EXPECT_EQ(ids_scores(methods.value()), (std::vector<std::pair<uint64_t, float>>{{5, 1.0f}}));
}

TEST_P(NameSearch, ShardWithoutTokenIndexContributesNothing) {
  store_.shards()[0].l1_token_index.reset();
  auto got = search(store_, "getUserName");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(ids_scores(got.value()), (std::vector<std::pair<uint64_t, float>>{{5, 1.0f}, {1, 1.0f}}));
}

INSTANTIATE_TEST_SUITE_P(Stores, NameSearch, ::testing::Values(StoreKind::Disk, StoreKind::Memory),
                         [](const auto& i) { return std::string(kind_name(i.param)); });

TEST(NameSearchCut, FortySmallestNamesAndATombstoneIsNotReplaced) {
  TestStore store(StoreKind::Memory);
  std::vector<NodeRecord> records;
  for (int i = 0; i < 50; ++i) {
    // Equal scores (user and a number token) and names ordered by number.
    records.push_back(node(100 + i, "FUNCTION", fmt::format("user_{:02}", i), "a.rs"));
  }
  index_shard(store, 0, records);
  store.tombstone_node(100 + 3);
  auto got = search(store, "user");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got.value().size(), 39u);
  EXPECT_EQ(got.value().front().name, "user_00");
  EXPECT_EQ(got.value().back().name, "user_39");
  for (const auto& m : got.value()) EXPECT_NE(m.id, 103u);
}

TEST(NameSearchErrors, UnreadableSegmentInTheTypeCheckFails) {
  TestStore store(StoreKind::Disk);
  index_shard(store, 0, {node(1, "FUNCTION", "get_user", "a.rs")});
  const auto newer = store.add_l0_nodes({node(1, "FUNCTION", "get_user", "a.rs")});
  damage_file(store.file_of(newer));
  auto typed = search(store, "get_user", "FUNCTION");
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(typed.error().kind(), ErrorKind::InvalidFormat);
  // Without a type no segment is read.
  EXPECT_TRUE(search(store, "get_user").ok());
}

}  // namespace
}  // namespace quor::storage
