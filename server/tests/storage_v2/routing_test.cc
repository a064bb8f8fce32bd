// Routing of records into shard buffers, and the file-context helpers.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include "multi_shard_test_support.h"
#include "storage_v2/shard/node_shard_map.h"
#include "storage_v2/shard/routing.h"

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"

#include <stdexcept>
#include <unordered_map>

namespace quor::storage {
namespace {

using testing_support::edge;
using testing_support::file_in_shard;
using testing_support::node;

// The flat node -> shard map against std::unordered_map, over ids that
// collide in the table (multiples of a power of two), id 0 (the table's
// free mark), re-filed ids and enough ids to grow the table many times.
TEST(NodeShardMapTest, AgreesWithAHashMapThroughGrowthAndReFiling) {
  NodeShardMap map;
  std::unordered_map<u128, uint16_t, common::U128Hash> oracle;
  EXPECT_EQ(map.find(0), map.end());
  EXPECT_EQ(map.find(7), map.end());
  // Applies one filing to the map and to the oracle. Freshness is read from the oracle before the
  // oracle is written, since afterwards the id would look known in both. try_emplace leaves a
  // known id's value alone, so the overwrite through the iterator is what re-files it.
  const auto file = [&](u128 id, uint16_t shard) {
    const auto [it, fresh] = map.try_emplace(id, shard);
    const bool expected_fresh = !oracle.contains(id);
    EXPECT_EQ(fresh, expected_fresh);
    if (!fresh) it->second = shard;
    oracle[id] = shard;
  };
  file(0, 3);
  // These ids have 64 zero low bits, so a table that placed entries by the low bits alone would
  // send them all to one slot.
  for (uint64_t i = 1; i <= 5000; ++i) file(static_cast<u128>(i) << 64, static_cast<uint16_t>(i % 7));
  // Touches i = 1, 4, ..., 4999, which is 1667 known ids: values change to 9 and the size must
  // not.
  for (uint64_t i = 1; i <= 5000; i += 3) file(static_cast<u128>(i) << 64, 9);  // re-filed
  // operator[] has to create the entry and also hand out a reference that can be written through:
  // 42 goes in as 5 and the increment makes it 6 on both sides.
  map[42] = 5;
  oracle[42] = 5;
  ++map[42];
  ++oracle[42];
  // Reading a missing id through operator[] files it with value 0. The oracle gets 43 as well, or
  // the size check below would be off by one: 1 + 5000 + 2 = 5003 entries.
  EXPECT_EQ(map[43], 0);
  oracle[43] = 0;
  ASSERT_EQ(map.size(), oracle.size());
  for (const auto& [id, shard] : oracle) {
    ASSERT_TRUE(map.contains(id));
    EXPECT_EQ(map.find(id)->second, shard);
    EXPECT_EQ(map.at(id), shard);
  }
  // 5001 is a plain small id here. The ids filed above are multiples of 2^64 besides 42 and 43, so
  // it is absent, and at() must throw for it and not insert as operator[] does.
  EXPECT_FALSE(map.contains(5001));
  EXPECT_THROW((void)map.at(5001), std::out_of_range);
  // Filed in bulk, new and known ids mixed, an id twice (the later wins).
  std::vector<std::pair<u128, uint16_t>> bulk;
  // Of these 111 ids, 4990 to 5000 are known and 100 are new, so the size goes from 5003 to 5103.
  // Id 5000 << 64 appears first with 5000 % 5 = 0 and again at the end with 11, which is the value
  // that must remain.
  for (uint64_t i = 4990; i <= 5100; ++i) bulk.emplace_back(static_cast<u128>(i) << 64, static_cast<uint16_t>(i % 5));
  bulk.emplace_back(static_cast<u128>(5000) << 64, 11);
  map.assign(bulk);
  // Runs in list order, so the oracle also ends with the later value of the repeated id.
  for (const auto& [id, shard] : bulk) oracle[id] = shard;
  ASSERT_EQ(map.size(), oracle.size());
  EXPECT_EQ(map.at(static_cast<u128>(5000) << 64), 11);
  // Reserving may rebuild the table, but it must not change the number of entries or lose id 0,
  // which the table cannot mark as an ordinary occupied slot.
  map.reserve(100000);
  EXPECT_EQ(map.size(), oracle.size());
  EXPECT_EQ(map.at(0), 3);
  // A copy grown beside the map holds every entry (id 0 too), and takes new
  // ones without growing up to the room asked for.
  EXPECT_TRUE(map.has_room_for(map.size() + 10));
  // The argument is a total number of entries, not a number of additional ones. After
  // reserve(100000) a million must still be refused, so that with_room_for below really has to
  // build a larger table.
  EXPECT_FALSE(map.has_room_for(1'000'000));
  NodeShardMap grown = map.with_room_for(1'000'000);
  EXPECT_TRUE(grown.has_room_for(1'000'000));
  // Bounds the growth from above: room for 1,000,000 entries was asked for, and 2,000,002 must not
  // fit.
  EXPECT_FALSE(grown.has_room_for(1'000'001 * 2));
  ASSERT_EQ(grown.size(), oracle.size());
  for (const auto& [id, shard] : oracle) EXPECT_EQ(grown.at(id), shard);
  // Filed in the copy alone. The original still lacks 5001 afterwards, which shows that the two
  // share no table.
  EXPECT_TRUE(grown.try_emplace(5001, 2).second);
  EXPECT_EQ(grown.at(5001), 2);
  EXPECT_FALSE(map.contains(5001));
  // Id 0 is looked up after clearing because it equals the free mark and could outlive a clear
  // that just wipes the slots.
  map.clear();
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(map.find(0), map.end());
}

// A block prepared ahead goes, once, to the allocation of its size; a map
// that doubles into the table prepared for it keeps every entry.
TEST(NodeShardMapTest, GrowsIntoATablePreparedAhead) {
  const size_t bytes = 2 * LargeTableAllocator<char>::kLargeBytes;
  PreparedLargeBlock::prepare(bytes);
  // A request of another size gets nothing and must leave the prepared block in place, as the next
  // take of the right size still has to find it.
  EXPECT_EQ(PreparedLargeBlock::take(2 * bytes), nullptr);
  // Taking the block hands it over: a second take of the same size finds nothing, and the test has
  // to unmap the memory itself, with the size it was prepared for.
  void* block = PreparedLargeBlock::take(bytes);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(PreparedLargeBlock::take(bytes), nullptr);
  ::munmap(block, bytes);

  NodeShardMap map;
  map.reserve(40'000);
  // Fills the map to just past seven eighths of its room, so 1000 would give 876 entries. The
  // count stays within the room, so the filing loop needs no larger table and next_capacity() is
  // read from the reserved one.
  const size_t filed = map.room() * 7 / 8 + 1;
  // The product is computed in 128 bits and cannot wrap for these i, so the ids are distinct and
  // the size must equal filed exactly.
  for (uint64_t i = 1; i <= filed; ++i) map[static_cast<u128>(i) * 0x9E3779B97F4A7C15ull] = static_cast<uint16_t>(i % 7);
  const size_t next = map.next_capacity();
  // The order matters: the next capacity is read first, a table of that capacity is prepared, and
  // then one entry more than the current room is asked for, which forces the step up to that
  // capacity.
  NodeShardMap::prepare_table(next);
  const NodeShardMap grown = map.with_room_for(map.room() + 1);
  // The block size is the capacity times the entry size, the amount the grown table needs. Nothing
  // is left to take because with_room_for has used the block up.
  EXPECT_EQ(PreparedLargeBlock::take(next * sizeof(NodeShardMap::value_type)), nullptr) << "the table took it";
  EXPECT_TRUE(grown.has_room_for(next / 2));
  ASSERT_EQ(grown.size(), filed);
  for (uint64_t i = 1; i <= filed; ++i)
    ASSERT_EQ(grown.at(static_cast<u128>(i) * 0x9E3779B97F4A7C15ull), static_cast<uint16_t>(i % 7));
}

// One metadata text with the file context it must yield. nullopt means the text gives no context,
// while an empty string is a context that is present and empty; routing treats the two
// differently.
struct ContextCase {
  const char* metadata;
  std::optional<std::string> expected;
};

class FileContextTest : public ::testing::TestWithParam<ContextCase> {};

// The expected value is also what a parsed document gives, so that reading
// the text without building it cannot drift from the parser's view.
std::optional<std::string> parsed_file_context(std::string_view text) {
  // Text that does not parse has to come back as something other than an object and not as an
  // exception, since cases such as "{" expect nullopt.
  const nlohmann::json doc = common::parse_bounded_json(text);
  if (!doc.is_object()) return std::nullopt;
  // find looks at the members of the outer object, so a key inside "inner" ends at doc.end(). The
  // type is checked before get, which throws for a value such as 3 or null.
  const auto it = doc.find(kFileContextKey);
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

TEST_P(FileContextTest, ReadsOnlyAStringMember) {
  // Both readers are held to the same expected value, which also makes them agree with each other.
  // The text is printed on failure because the generated case names are just indices.
  EXPECT_EQ(file_context_from_metadata(GetParam().metadata), GetParam().expected) << GetParam().metadata;
  EXPECT_EQ(parsed_file_context(GetParam().metadata), GetParam().expected) << GetParam().metadata;
}

// Builds an object whose nesting is exactly depth: the outer object is one level and depth - 1
// arrays are the rest. nested(3, "1") gives {"__file_context":"a","x":[[1]]}. depth must be at
// least 1, as depth - 1 is unsigned.
std::string nested(size_t depth, std::string_view inner) {
  return R"({"__file_context":"a","x":)" + std::string(depth - 1, '[') + std::string(inner) +
         std::string(depth - 1, ']') + "}";
}

// The key stands before the deep array, so a reader that stopped as soon as it had the value would
// return "a" in both cases. One level past the limit must void the whole text.
TEST(FileContextDepthTest, TooDeepIsNotJson) {
  EXPECT_EQ(file_context_from_metadata(nested(common::kMaxJsonNesting, "1")), "a");
  EXPECT_EQ(file_context_from_metadata(nested(common::kMaxJsonNesting + 1, "1")), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileContextTest,
                         ::testing::Values(ContextCase{R"({"__file_context":"lib/a.rb"})", "lib/a.rb"},
                                           ContextCase{R"( {"x":1, "__file_context":""} )", ""},
                                           ContextCase{R"({"__file_context":3})", std::nullopt},
                                           ContextCase{R"({"__file_context":"a"} trailing)", std::nullopt},
                                           ContextCase{R"(["__file_context"])", std::nullopt},
                                           ContextCase{R"({"inner":{"__file_context":"a"}})", std::nullopt},
                                           ContextCase{"", std::nullopt}, ContextCase{"{", std::nullopt},
                                           // A key given twice counts by its last value.
                                           ContextCase{R"({"__file_context":"a","__file_context":"b"})", "b"},
                                           ContextCase{R"({"__file_context":"a","__file_context":null})",
                                                       std::nullopt},
                                           ContextCase{R"({"__file_context":[],"__file_context":"b"})", "b"},
                                           // Inner members of the same name do not count, before or after.
                                           ContextCase{R"({"m":{"__file_context":"x"},"__file_context":"a"})", "a"},
                                           ContextCase{R"({"__file_context":"a","m":[{"__file_context":"x"}]})", "a"},
                                           ContextCase{R"({"__file_context":{"__file_context":"x"}})", std::nullopt},
                                           // The key's text only inside a value.
                                           ContextCase{R"({"k":"__file_context"})", std::nullopt},
                                           ContextCase{R"({"__file_context":"a\u0062\"c"})", "ab\"c"},
                                           ContextCase{R"({"__file_context":"a",})", std::nullopt},
                                           ContextCase{R"({"__file_context":"a"}{})", std::nullopt},
                                           ContextCase{R"("__file_context")", std::nullopt},
                                           ContextCase{"not json", std::nullopt},
                                           ContextCase{R"({"other":"x"})", std::nullopt},
                                           // Texts that fail only after the key was read.
                                           ContextCase{R"({"__file_context":"a","n":1e999})", std::nullopt},
                                           ContextCase{"{\"__file_context\":\"\xff\"}", std::nullopt},
                                           ContextCase{"{\"__file_context\":\"a\",\"k\":\"\xff\"}",
                                                       std::nullopt}));

// The output order is by byte value, not by input order: '_' sorts before the lower-case letters,
// so the context comes ahead of "a" and "z".
TEST(MergeExistingMetadataTest, StampsWithSortedKeys) {
  EXPECT_EQ(merge_existing_metadata("f.rs", std::string(R"({"z":1,"a":2})")).value(),
            R"({"__file_context":"f.rs","a":2,"z":1})");
  // A context already in the metadata is replaced by the new file.
  EXPECT_EQ(merge_existing_metadata("new.rs", std::string(R"({"__file_context":"old.rs"})")).value(),
            R"({"__file_context":"new.rs"})");
  // Missing metadata and an empty string both count as an empty object, although an empty string
  // is not valid JSON.
  EXPECT_EQ(merge_existing_metadata("f.rs", std::nullopt).value(), R"({"__file_context":"f.rs"})");
  EXPECT_EQ(merge_existing_metadata("f.rs", std::string()).value(), R"({"__file_context":"f.rs"})");
}

// The two refusals have separate messages: "[1]" parses but is an array, while "{" does not parse
// at all. The texts are compared in full, so rewording either one breaks this test.
TEST(MergeExistingMetadataTest, RefusesWhatIsNotAnObject) {
  auto arr = merge_existing_metadata("f.rs", std::string("[1]"));
  ASSERT_FALSE(arr.ok());
  EXPECT_EQ(arr.error().message(), "Invalid file format: existing_metadata is not a JSON object");
  auto cut = merge_existing_metadata("f.rs", std::string("{"));
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "Invalid file format: existing_metadata is not valid JSON");
}

// Each test gets its own store of four in-memory shards. in() returns a file name that the planner
// places in shard s, so a test can choose the shard without depending on how names are assigned.
class RoutingTest : public ::testing::Test {
 protected:
  MultiShardStore store = MultiShardStore::in_memory(4);
  std::string in(uint16_t s, std::string_view name = "f.rs", int salt = 0) {
    return file_in_shard(store.planner, s, name, salt);
  }
};

TEST_F(RoutingTest, LaterRecordOfAnIdWins) {
  const std::string f1 = in(1), f2 = in(2);
  store.route_nodes({node(5, "F", "old", f1), node(5, "F", "new", f2)});
  EXPECT_EQ(store.node_shards.at(5), 2);
  EXPECT_EQ(store.shards[2].node_buffer.at(5).name, "new");
  // The earlier record leaves the shard the node left: flushed beside the
  // later one, it could be read as the newer.
  EXPECT_FALSE(store.shards[1].node_buffer.contains(5));
  // The same id in two separate calls, staying in shard 1: the second record replaces the first.
  // The size of 1 also confirms that node 5 has left this shard.
  store.route_nodes({node(6, "F", "a", f1)});
  store.route_nodes({node(6, "F", "b", f1)});
  EXPECT_EQ(store.shards[1].node_buffer.at(6).name, "b");
  EXPECT_EQ(store.shards[1].node_buffer.size(), 1u);
}

// The shard map follows the node from 0 to 3, but file_nodes gains an entry without losing the old
// one, so a file's set may name nodes that have since moved elsewhere.
TEST_F(RoutingTest, MovingANodeKeepsTheOldFileEntry) {
  const std::string f1 = in(0, "a.rs"), f2 = in(3, "b.rs");
  store.route_nodes({node(1, "F", "n", f1)});
  store.route_nodes({node(1, "F", "n", f2)});
  EXPECT_EQ(store.node_shards.at(1), 3);
  EXPECT_TRUE(store.file_nodes.at(f1).contains(1));
  EXPECT_TRUE(store.file_nodes.at(f2).contains(1));
}

TEST_F(RoutingTest, EdgesFollowTheirFileContextOrTheirSource) {
  store.route_nodes({node(1, "F", "n", in(0))});
  const uint16_t lib = store.planner.shard_for_file("lib/a.rb");
  // Edge A goes by its context. B has a context that is not a string and C has metadata that is
  // not JSON; both fall back to shard 0, where source 1 lives, and neither makes the call fail.
  ASSERT_TRUE(store
                  .route_edges({edge(1, 2, "A", R"({"__file_context":"lib/a.rb"})"),
                                edge(1, 2, "B", R"({"__file_context":3})"), edge(1, 2, "C", "{bad"),
                                edge(99, 2, "D", R"({"__file_context":""})")})
                  .ok());
  // A was routed first, so it is at position 0 whichever shard lib/a.rb falls in. That may be
  // shard 0 itself, which is why the next size check asks for at least two edges and not exactly
  // two.
  EXPECT_EQ(store.shards[lib].edge_buffer.at(0).edge_type, "A");
  EXPECT_TRUE(store.edge_shards.at(1).contains(lib));
  ASSERT_GE(store.shards[0].edge_buffer.size(), 2u);
  EXPECT_TRUE(store.shards[0].edge_key_set.contains(EdgeKey{1, 2, "B"}));
  EXPECT_TRUE(store.shards[0].edge_key_set.contains(EdgeKey{1, 2, "C"}));
  // The empty context names the empty directory: shard 3 with four shards,
  // stored although source 99 is known nowhere.
  EXPECT_TRUE(store.shards[3].edge_key_set.contains(EdgeKey{99, 2, "D"}));
  EXPECT_EQ(store.unroutable_edges, 0u);
}

// Source 42 is in no shard and the edge names no context. The call still succeeds, so the counter
// is the one sign that an edge was dropped.
TEST_F(RoutingTest, AnEdgeWithoutAnyPlacementIsCountedNotStored) {
  ASSERT_TRUE(store.route_edges({edge(42, 1, "CALLS")}).ok());
  for (const Shard& s : store.shards) EXPECT_TRUE(s.edge_buffer.empty());
  EXPECT_EQ(store.unroutable_edges, 1u);
}

TEST_F(RoutingTest, ASourceUnknownToTheMapIsFoundInTheShards) {
  // A node that reached a shard without passing through the map (the
  // concurrent commit writes segments directly).
  store.shards[2].node_buffer.emplace(7, node(7, "F", "n", in(2)));
  // node_shards has no entry for 7, so routing has to search the shards themselves before it may
  // count the edge as unroutable.
  ASSERT_TRUE(store.route_edges({edge(7, 1, "CALLS")}).ok());
  EXPECT_EQ(store.shards[2].edge_buffer.size(), 1u);
  EXPECT_EQ(store.unroutable_edges, 0u);
}

// Source, target and type make the key; metadata is not part of it. The second (1, 2, CALLS)
// overwrites slot 0, and (1, 3) stays in slot 1. The type index holds positions in edge_buffer, so
// it must remain {0, 1}, without a second 0.
TEST_F(RoutingTest, ARepeatedKeyKeepsItsPositionAndTakesTheLaterMetadata) {
  store.route_nodes({node(1, "F", "n", in(1))});
  ASSERT_TRUE(store.route_edges({edge(1, 2, "CALLS", R"({"v":1})"), edge(1, 3, "CALLS")}).ok());
  ASSERT_TRUE(store.route_edges({edge(1, 2, "CALLS", R"({"v":2})")}).ok());
  const Shard& s = store.shards[1];
  ASSERT_EQ(s.edge_buffer.size(), 2u);
  EXPECT_EQ(s.edge_buffer[0].metadata, R"({"v":2})");
  EXPECT_EQ(s.edge_type_index.at("CALLS"), (std::vector<size_t>{0, 1}));
  EXPECT_EQ(s.edge_key_set.size(), 2u);
}

// Keys are unique within a shard, not across shards. Source 1 is never routed as a node here, so
// the contexts alone place both copies, and edge_shards must list both shards for readers of that
// source to find them.
TEST_F(RoutingTest, OneKeyThroughTwoContextsIsStoredInBoth) {
  const std::string a = in(0, "a.rs"), b = in(1, "b.rs");
  ASSERT_TRUE(store
                  .route_edges({edge(1, 2, "CALLS", std::string(R"({"__file_context":")") + a + "\"}"),
                                edge(1, 2, "CALLS", std::string(R"({"__file_context":")") + b + "\"}")})
                  .ok());
  EXPECT_EQ(store.shards[0].edge_buffer.size(), 1u);
  EXPECT_EQ(store.shards[1].edge_buffer.size(), 1u);
  EXPECT_EQ(store.edge_shards.at(1), (std::set<uint16_t>{0, 1}));
}

// Compares addresses, not text: the second request must return the first one's string. a is still
// held when "USES" is interned, so the differing address cannot come from reused memory.
TEST(InternEdgeTypeTest, SameTextSharesOneCopy) {
  EdgeTypeInterner interner;
  auto a = intern_edge_type(interner, "CALLS");
  auto b = intern_edge_type(interner, "CALLS");
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(intern_edge_type(interner, "USES").get(), a.get());
}

}  // namespace
}  // namespace quor::storage
