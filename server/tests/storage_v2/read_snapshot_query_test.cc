// read_snapshot::query_nodes: chunking and early stop, every filter, segment
// pruning by descriptor, and newest-record visibility.
#include <gtest/gtest.h>

#include <algorithm>

#include "read_snapshot_test_support.h"
#include "storage_v2/index/builder.h"
#include "storage_v2/snapshot/read_snapshot.h"

namespace quor::storage {
namespace {

using namespace testing_support;
namespace rs = read_snapshot;

// Keeps what one query handed to its sink, one inner vector per call, so a test can check both the
// chunk borders and the ids. all() joins the chunks in call order, which leaves the order of the
// ids intact for comparison.
struct Collected {
  std::vector<std::vector<u128>> chunks;
  std::vector<u128> all() const {
    std::vector<u128> out;
    for (const auto& c : chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
  }
};

// Runs a query; stop_after: the sink answers false on that call (1-based).
Collected run(TestStore& store, const rs::NodeQuery& q, size_t stop_after = 0) {
  // A stop_after of 0 never stops the query: the chunk is stored before the comparison, so the
  // count is at least 1 by then. With stop_after 2 the first call compares 1 with 2 and goes on,
  // the second compares 2 with 2 and answers false.
  Collected got;
  const GraphStatus st = rs::query_nodes(store.source(), store.snapshot(), q, [&](std::span<const u128> ids) {
    // Holds for every query sent through run(), so a trailing empty chunk fails whichever test
    // caused it.
    EXPECT_FALSE(ids.empty());
    got.chunks.emplace_back(ids.begin(), ids.end());
    return got.chunks.size() != stop_after;
  });
  // Being stopped by the sink must still count as success, since the stop cases pass through here
  // too. The message is only evaluated when the check fails, so error() is not touched on a good
  // status.
  EXPECT_TRUE(st.ok()) << st.error().message();
  return got;
}

// Ids run from first to first + count - 1, while the names start again at n0 on each call.
// numbered(5, 3) gives ids 5, 6 and 7 named n0, n1 and n2, so two calls need id ranges that do not
// overlap if they are to give distinct nodes.
std::vector<NodeRecord> numbered(u128 first, size_t count, const std::string& type = "FUNCTION") {
  std::vector<NodeRecord> out;
  for (size_t i = 0; i < count; ++i) out.push_back(node(first + i, type, "n" + std::to_string(i), "a.rs"));
  return out;
}

// Seven ids lie in two segments of four and three. The sizes show that chunks are filled across
// the segment border: a chunk size of 7 gives one call, although no segment holds seven records.
TEST(QueryChunks, ChunkSizesAndStop) {
  TestStore store(StoreKind::Memory);
  store.add_l0_nodes(numbered(1, 4));
  store.add_l0_nodes(numbered(5, 3));
  struct Case {
    const char* name;
    uint64_t chunk;
    size_t stop_after;
    std::vector<size_t> sizes;
  };
  // Sizes include the chunk on which the sink answered false, as its ids were already delivered.
  // With size 2 and a stop on the second call, four ids arrive and three do not. Size 0 acts as 1,
  // an exact multiple adds no empty last call, and a stop on the final call loses nothing.
  const Case cases[] = {
      {"largest_one_call", UINT64_MAX, 0, {7}},
      {"three_three_one", 3, 0, {3, 3, 1}},
      {"zero_one_id_each", 0, 0, {1, 1, 1, 1, 1, 1, 1}},
      {"exact_multiple", 7, 0, {7}},
      {"stop_on_first", 3, 1, {3}},
      {"stop_on_second", 2, 2, {2, 2}},
      {"stop_at_final_call", 3, 3, {3, 3, 1}},
  };
  for (const Case& c : cases) {
    rs::NodeQuery q;
    q.chunk_size = c.chunk;
    const Collected got = run(store, q, c.stop_after);
    std::vector<size_t> sizes;
    for (const auto& ch : got.chunks) sizes.push_back(ch.size());
    EXPECT_EQ(sizes, c.sizes) << c.name;
  }
  rs::NodeQuery q;
  // Newest segment first, records in order.
  EXPECT_EQ(run(store, q).all(), (std::vector<u128>{5, 6, 7, 1, 2, 3, 4}));
}

// An empty chunk list is stricter than an empty all(): it shows that the sink was not called at
// all.
TEST(QueryChunks, NoMatchMeansNoCall) {
  TestStore store(StoreKind::Memory);
  store.add_l0_nodes(numbered(1, 3));
  rs::NodeQuery q;
  q.node_type = "CLASS";
  EXPECT_TRUE(run(store, q).chunks.empty());
}

// One segment of nodes with varied attributes; each case names the ids it
// expects.
class QueryFilters : public ::testing::TestWithParam<StoreKind> {
 protected:
  // The records differ in the details that the filters must tell apart. size is 10, 10.5, the
  // string "10" and 9.99; __exported is a boolean with and without a space after the colon, a
  // string, a nested key and part of a text that is not JSON. Id 4 has no file and id 6 no name,
  // for the filters on an empty string. Changing a record here can change the expected ids of many
  // cases.
  QueryFilters() {
    store_.add_l0_nodes({
        node(1, "FUNCTION", "getUser", "src/a.rs", R"({"__exported":true,"size":10})"),
        node(2, "FUNCTION", "getUserName", "src/b.rs", R"({"__exported": true, "size":10.5})"),
        node(3, "METHOD", "setUser", "lib/a.rs", R"({"__exported":"true","size":"10"})"),
        node(4, "FUNCTION_DECL", "user", "", R"({"inner":{"__exported":true},"n":42})"),
        node(5, "CLASS", "User", "src/a.rs", R"({"n":"42","flag":true,"s":"x"})"),
        node(6, "CLASS", "", "src/c.rs", R"({"flag":"true","n":42.0,"arr":[1],"nul":null})"),
        node(7, "MODULE", "m", "src/a.rs", ""),
        node(8, "MODULE", "m2", "src/a.rs", R"(not json "__exported":true)"),
        node(9, "MODULE", "m3", "src/a.rs", R"({"__exported":false,"size":9.99})"),
    });
  }
  TestStore store_{GetParam()};
};

// The expected ids are compared with their order, which is record order here because the fixture
// holds a single segment.
struct FilterCase {
  const char* name;
  rs::NodeQuery query;
  std::vector<u128> expected;
};

// Starts from a default query and lets f set some fields, so a case can be written inline and
// whatever it leaves alone stays unset. An unset filter differs from an empty one: an exact file
// of "" finds id 4 only, while no file filter finds all nine.
rs::NodeQuery with(std::function<void(rs::NodeQuery&)> f) {
  rs::NodeQuery q;
  f(q);
  return q;
}

TEST_P(QueryFilters, EachFilter) {
  using MF = std::vector<std::pair<std::string, std::string>>;
  // Range bounds are inclusive and need a JSON number: "size:min" of 10 takes 10 and 10.5 but not
  // the string "10" of id 3, and records without the key drop out. A plain filter compares text
  // instead, so "42" matches the number 42 and the string "42" but not 42.0, which only "42.0"
  // finds. An exact type of FUNCTION leaves out FUNCTION_DECL, which the prefix FUNC takes in.
  const std::vector<FilterCase> cases = {
      {"none", {}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"exact_type", with([](auto& q) { q.node_type = "FUNCTION"; }), {1, 2}},
      {"type_prefix", with([](auto& q) { q.type_prefix = "FUNC"; }), {1, 2, 4}},
      {"empty_prefix", with([](auto& q) { q.type_prefix = ""; }), {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"file_exact", with([](auto& q) { q.file = "src/a.rs"; }), {1, 5, 7, 8, 9}},
      {"file_substring", with([](auto& q) { q.file = "a.rs"; q.substring = true; }), {1, 3, 5, 7, 8, 9}},
      {"empty_file_exact", with([](auto& q) { q.file = ""; }), {4}},
      {"empty_file_substring", with([](auto& q) { q.file = ""; q.substring = true; }), {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"name_exact", with([](auto& q) { q.name = "getUser"; }), {1}},
      {"name_substring", with([](auto& q) { q.name = "User"; q.substring = true; }), {1, 2, 3, 5}},
      {"empty_name_exact", with([](auto& q) { q.name = ""; }), {6}},
      {"type_and_name", with([](auto& q) { q.node_type = "FUNCTION"; q.name = "Name"; q.substring = true; }), {2}},
      // Only a top-level boolean counts; nested objects, strings and text
      // that is not JSON do not.
      {"exported", with([](auto& q) { q.exported = true; }), {1, 2}},
      {"not_exported", with([](auto& q) { q.exported = false; }), {3, 4, 5, 6, 7, 8, 9}},
      {"min", with([](auto& q) { q.metadata_filters = MF{{"size:min", "10"}}; }), {1, 2}},
      {"max", with([](auto& q) { q.metadata_filters = MF{{"size:max", "10"}}; }), {1, 9}},
      {"min_and_max", with([](auto& q) { q.metadata_filters = MF{{"size:min", "10"}, {"size:max", "10.2"}}; }), {1}},
      {"min_not_a_number", with([](auto& q) { q.metadata_filters = MF{{"size:min", "ten"}}; }), {}},
      {"min_with_plus_sign", with([](auto& q) { q.metadata_filters = MF{{"size:min", "+10"}}; }), {1, 2}},
      {"min_nan", with([](auto& q) { q.metadata_filters = MF{{"size:min", "nan"}}; }), {}},
      {"plain_number", with([](auto& q) { q.metadata_filters = MF{{"n", "42"}}; }), {4, 5}},
      {"plain_float_text", with([](auto& q) { q.metadata_filters = MF{{"n", "42.0"}}; }), {6}},
      {"plain_bool", with([](auto& q) { q.metadata_filters = MF{{"flag", "true"}}; }), {5, 6}},
      {"plain_string", with([](auto& q) { q.metadata_filters = MF{{"s", "x"}}; }), {5}},
      {"array_and_null_fail", with([](auto& q) { q.metadata_filters = MF{{"arr", "[1]"}}; }), {}},
      {"null_fails", with([](auto& q) { q.metadata_filters = MF{{"nul", "null"}}; }), {}},
      {"all_filters_must_hold", with([](auto& q) { q.metadata_filters = MF{{"n", "42"}, {"flag", "true"}}; }), {5}},
      {"everything",
       with([](auto& q) {
         q.node_type = "FUNCTION";
         q.file = "src";
         q.substring = true;
         q.exported = true;
         // Ids 1 and 2 both pass the type, file and export filters, so this bound alone decides:
         // 10 is below 10.5 and falls out, while 10.5 equals it and stays.
         q.metadata_filters = MF{{"size:min", "10.5"}};
       }),
       {2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(store_, c.query).all(), c.expected) << c.name;
  }
}

// Runs each case on both kinds of store. The prefix makes the suite's full name
// Stores/QueryFilters, so a test filter of QueryFilters.* selects the plain test below and not
// these.
INSTANTIATE_TEST_SUITE_P(Stores, QueryFilters, ::testing::Values(StoreKind::Disk, StoreKind::Memory),
                         [](const auto& i) { return std::string(kind_name(i.param)); });

// A segment large enough for typed metadata columns answers every metadata
// filter as segments too small for them do (those read each record's text).
TEST(QueryFilters, TypedColumnsAnswerAsTheTexts) {
  using MF = std::vector<std::pair<std::string, std::string>>;
  // Texts that a typed column could easily read differently from the raw JSON: numbers held as
  // strings, nested keys, null, an escaped character, an empty text, a text that is not JSON, and
  // an object that gives size twice, as 9.99 and as 1e1. Both ways of reading have to settle on
  // the same answer for each.
  const char* const texts[] = {
      R"({"__exported":true,"size":10})", R"({"size":10.5,"n":-3})", R"({"size":"10","n":42})",
      R"({"inner":{"size":11},"n":42})", R"({"n":"42","flag":true,"s":"x"})", R"({"flag":"true","n":42.0,"nul":null})",
      "", R"(not json "size":12)", R"({"size":9.99,"s":"caf\u00e9","size":1e1})", R"({"size":null,"flag":false})",
  };
  const size_t kTexts = std::size(texts);
  std::vector<NodeRecord> records;
  for (size_t i = 0; i < 5000; ++i) {
    records.push_back(node(i + 1, "FUNCTION", "n" + std::to_string(i), "a.rs", texts[i % kTexts]));
  }
  TestStore large(StoreKind::Memory);
  large.add_l0_nodes(records);
  TestStore small(StoreKind::Memory);
  // The same records go into five segments of 1000. The record count has to stay a multiple of
  // 1000, or the last slice would run past the end of the vector.
  for (size_t from = 0; from < records.size(); from += 1000) {
    small.add_l0_nodes(std::vector<NodeRecord>(records.begin() + from, records.begin() + from + 1000));
  }
  // Only agreement between the two stores is checked, so a filter that both answer wrongly in the
  // same way would pass here. The expected ids themselves are pinned in EachFilter.
  const MF filters[] = {
      {{"size:min", "10"}}, {{"size:max", "10"}},   {{"size:min", "9.99"}, {"size:max", "10.4"}},
      {{"n:max", "0"}},     {{"n", "42"}},          {{"n", "42.0"}},
      {{"flag", "true"}},   {{"flag", "false"}},    {{"s", "x"}},
      {{"nul", "null"}},    {{"size", "10"}},       {{"n:min", "42"}, {"flag", "true"}},
      {{"absent:min", "0"}}, {{"size:min", "nan"}},
  };
  for (const MF& f : filters) {
    rs::NodeQuery q;
    q.metadata_filters = f;
    std::vector<u128> a = run(large, q).all();
    std::vector<u128> b = run(small, q).all();
    // Newer segments come first, so the small store starts with ids from 4001 while the large one
    // starts at the lowest. Sorting leaves just the set of ids to compare.
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    EXPECT_EQ(a, b) << f.front().first << " " << f.front().second;
    q.node_type = "FUNCTION";  // through the scan that the type index would serve
    // Every record is a FUNCTION, so the added type filter must not change the number of matches.
    EXPECT_EQ(run(large, q).all().size(), b.size()) << f.front().first;
  }
}

TEST(QueryVisibility, NewestRecordDecidesEvenWhenItDoesNotMatch) {
  TestStore store(StoreKind::Memory);
  store.add_l0_nodes({node(1, "FUNCTION", "f", "a.rs", R"({"__exported":true})"),
                      node(2, "FUNCTION", "g", "a.rs")});
  // Newer records: id 1 no longer exported, id 2 renamed; same type and file,
  // so these segments are read.
  store.add_l0_nodes({node(1, "FUNCTION", "f", "a.rs", R"({"__exported":false})")});
  // Level 1 also holds id 2 under its old name, so the newest segment has to hide a copy on each
  // level.
  store.set_l1(std::vector<NodeRecord>{node(2, "FUNCTION", "g", "a.rs")}, std::nullopt);
  store.add_l0_nodes({node(2, "FUNCTION", "g2", "a.rs")});
  EXPECT_TRUE(run(store, with([](auto& q) { q.exported = true; })).all().empty());
  // The name filter is exact here, so g2 does not match and any hit would be an old record of id 2
  // showing through.
  EXPECT_TRUE(run(store, with([](auto& q) { q.name = "g"; })).all().empty());
  EXPECT_EQ(run(store, with([](auto& q) { q.name = "g2"; })).all(), (std::vector<u128>{2}));
}

TEST(QueryVisibility, SegmentsPassedOverByTheirDescriptorStillHideOlderRecords) {
  TestStore store(StoreKind::Disk);
  store.add_l0_nodes({node(1, "FUNCTION", "f", "a.rs"), node(2, "FUNCTION", "g", "a.rs")});
  // Id 1 moved to another type and file; this segment lists neither FUNCTION
  // nor a.rs.
  store.add_l0_nodes({node(1, "CLASS", "f", "b.rs")});
  const std::vector<std::pair<const char*, rs::NodeQuery>> queries = {
      {"exact_type", with([](auto& q) { q.node_type = "FUNCTION"; })},
      {"prefix", with([](auto& q) { q.type_prefix = "FUNC"; })},
      {"file", with([](auto& q) { q.file = "a.rs"; })},
      {"type_and_file", with([](auto& q) { q.node_type = "FUNCTION"; q.file = "a.rs"; })},
  };
  for (const auto& [name, q] : queries) {
    // Id 1 still matches all four queries in its older record. Dropping the newer segment without
    // regard to the ids in it would bring that record back and give 1 as well as 2.
    EXPECT_EQ(run(store, q).all(), (std::vector<u128>{2})) << name;
  }
}

// Large segments are searched for older records' ids instead of adding
// their own ids to the seen set; whichever segments are searched, every
// query answers the same ids in the same order.
TEST(QueryVisibility, SearchedSegmentsAnswerAsTheSeenSetDoes) {
  TestStore store(StoreKind::Disk, 2);
  store.set_l1(std::vector<NodeRecord>{node(1, "MODULE", "m1", "a.rs"), node(2, "MODULE", "m2", "a.rs"),
                                       node(3, "FUNCTION", "f", "a.rs"), node(4, "MODULE", "m4", "b.rs")},
               std::nullopt, 0);
  // Id 2 now lies in level 1 of both shards, and id 6 will be replaced from level 0 of the other
  // shard, so duplicates have to be resolved across shards and not just within one.
  store.set_l1(std::vector<NodeRecord>{node(5, "MODULE", "m5", "c.rs"), node(6, "MODULE", "m6", "c.rs"),
                                       node(2, "MODULE", "moved", "c.rs")},
               std::nullopt, 1);
  // Newer: id 1 is a FUNCTION now, id 4 moved to a file only this segment lists.
  store.add_l0_nodes({node(1, "FUNCTION", "m1", "a.rs"), node(7, "MODULE", "m7", "a.rs")});
  store.add_l0_nodes({node(4, "CLASS", "m4", "d.rs")}, 1);
  // A segment holding id 8 twice: its first record counts.
  store.add_l0_nodes({node(8, "MODULE", "first", "a.rs"), node(8, "FUNCTION", "second", "a.rs"),
                      node(6, "FUNCTION", "f6", "c.rs")});
  store.tombstone_node(5);
  const std::vector<std::pair<const char*, rs::NodeQuery>> queries = {
      {"all", {}},
      {"modules", with([](auto& q) { q.node_type = "MODULE"; })},
      {"functions", with([](auto& q) { q.node_type = "FUNCTION"; })},
      {"file_a", with([](auto& q) { q.file = "a.rs"; })},
      {"name_first", with([](auto& q) { q.name = "first"; })},
      {"name_second", with([](auto& q) { q.name = "second"; })},
      {"chunked", with([](auto& q) { q.chunk_size = 1; })},
  };
  for (const auto& [name, base] : queries) {
    rs::NodeQuery remembered = base;
    // At the maximum no segment is large enough to be searched, so this run relies on the seen set
    // alone and serves as the reference.
    remembered.probe_segments_from = UINT64_MAX;
    const std::vector<u128> expected = run(store, remembered).all();
    // The segments hold between one and four records, so these thresholds range from searching all
    // of them to a mix in which some are searched and others add their ids to the seen set. The
    // mixed runs matter most, as both ways must hide each other's duplicates.
    for (const uint64_t from : {uint64_t{0}, uint64_t{2}, uint64_t{3}, uint64_t{4}}) {
      rs::NodeQuery q = base;
      q.probe_segments_from = from;
      EXPECT_EQ(run(store, q).all(), expected) << name << " from " << from;
    }
  }
  rs::NodeQuery modules;
  modules.node_type = "MODULE";
  modules.probe_segments_from = 0;
  // The loop above only compares runs with each other; this fixes the actual answer. 8 counts by
  // its first record and 7 is new. In level 1, ids 1, 4 and 6 are hidden by newer records of
  // another type, 5 is tombstoned, and 2 appears once although both shards hold it as a MODULE.
  EXPECT_EQ(run(store, modules).all(), (std::vector<u128>{8, 7, 2}));
  // The record lists of a type or a file answer the same ids.
  const std::vector<std::pair<std::optional<std::string_view>, std::optional<std::string_view>>> lists = {
      {std::nullopt, std::nullopt}, {"MODULE", std::nullopt}, {"FUNCTION", std::nullopt},
      {std::nullopt, "a.rs"},       {"MODULE", "a.rs"},       {"CLASS", "d.rs"},
      {"MODULE", "c.rs"},
  };
  // An absent type or file means no restriction and is shown as * in a failure. Both sides are
  // sorted because only the set of ids has to agree, not the order of the record list.
  for (const auto& [type, file] : lists) {
    rs::NodeQuery q;
    if (type) q.node_type = std::string(*type);
    if (file) q.file = std::string(*file);
    std::vector<u128> expected = run(store, q).all();
    auto listed = rs::nodes_by_type_file(store.source(), store.snapshot(), type, file);
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    std::vector<u128> got;
    for (const NodeRecord& r : listed.value()) got.push_back(r.id);
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << type.value_or("*") << " " << file.value_or("*");
  }
}

// Segments large enough for a file index answer a query for one file from
// it: the same ids in the same order as a pass over every record, with newer
// records, moved ids and tombstones deciding as ever.
TEST(QueryVisibility, FileIndexAnswersAsTheFullPass) {
  TestStore store(StoreKind::Disk);
  const char* files[] = {"a.rs", "b.rs", "c.rs"};
  std::vector<NodeRecord> older;
  // File and type follow from the id: multiples of three go to a.rs and multiples of five are
  // CLASS. Ids 3, 6 and 9 therefore all start in a.rs, and each later meets a different fate:
  // moved, renamed in place and tombstoned.
  for (uint64_t id = 1; id <= 3000; ++id) {
    older.push_back(node(id, id % 5 == 0 ? "CLASS" : "FUNCTION", "n" + std::to_string(id % 7), files[id % 3]));
  }
  store.set_l1(older, std::nullopt);
  // Newer: ids moved to another file or renamed in place, new ids, and a
  // large newer segment that carries a file index of its own.
  std::vector<NodeRecord> newer = {node(3, "FUNCTION", "moved", "b.rs"), node(6, "FUNCTION", "renamed", "a.rs"),
                                   node(5000, "FUNCTION", "new", "a.rs")};
  for (uint64_t id = 6000; id < 7200; ++id) newer.push_back(node(id, "FUNCTION", "late", files[id % 2]));
  store.add_l0_nodes(newer);
  store.tombstone_node(9);
  store.tombstone_node(6001);
  const std::vector<std::pair<const char*, rs::NodeQuery>> queries = {
      {"file_a", with([](auto& q) { q.file = "a.rs"; })},
      {"file_b", with([](auto& q) { q.file = "b.rs"; })},
      {"absent_file", with([](auto& q) { q.file = "z.rs"; })},
      {"file_and_name", with([](auto& q) { q.file = "a.rs"; q.name = "n3"; })},
      {"file_and_type", with([](auto& q) { q.file = "c.rs"; q.node_type = "CLASS"; })},
      {"substring", with([](auto& q) { q.file = ".rs"; q.substring = true; })},
      {"chunked", with([](auto& q) { q.file = "b.rs"; q.chunk_size = 7; })},
  };
  // Each query runs with no segment searched, with every segment open to searching and with the
  // default threshold. The file_and_name case is a sharp one: the old record of id 3 is in a.rs
  // and named n3, so it would match if its move to b.rs were overlooked.
  for (const auto& [name, base] : queries) {
    rs::NodeQuery full_pass = base;
    full_pass.probe_segments_from = UINT64_MAX;
    const std::vector<u128> expected = run(store, full_pass).all();
    rs::NodeQuery indexed = base;
    indexed.probe_segments_from = 0;
    EXPECT_EQ(run(store, indexed).all(), expected) << name;
    EXPECT_EQ(run(store, base).all(), expected) << name;
  }
  rs::NodeQuery a;
  a.file = "a.rs";
  const std::vector<u128> in_a = run(store, a).all();
  EXPECT_EQ(std::count(in_a.begin(), in_a.end(), u128{3}), 0);
  EXPECT_EQ(std::count(in_a.begin(), in_a.end(), u128{6}), 1);
  EXPECT_EQ(std::count(in_a.begin(), in_a.end(), u128{9}), 0);
  EXPECT_EQ(std::count(in_a.begin(), in_a.end(), u128{5000}), 1);
  // Of the ids 1 to 3000, 1000 are multiples of three, and the even ids from 6000 to 7199 add 600,
  // which makes 1599 in all. Id 6 is replaced within the same file and changes nothing; the
  // tombstoned 6001 is odd and so was in b.rs.
  EXPECT_EQ(in_a.size(), size_t{1000 - 1 /*3*/ - 1 /*9*/ + 1 /*5000*/ + 600});
}

// An index is only a faster way to the same answer: one made for another
// segment, or listing a position past the segment's end, leaves the ids a
// query gives as they are without an index.
TEST(QueryVisibility, MismatchedIndexesAnswerAsNoIndex) {
  TestStore store(StoreKind::Memory);
  store.set_l1(std::vector<NodeRecord>{node(1, "FUNCTION", "f", "a.rs"), node(2, "CLASS", "c", "a.rs"),
                                       node(3, "FUNCTION", "f", "b.rs"), node(4, "FUNCTION", "g", "a.rs")},
               std::nullopt);
  const uint64_t segment = store.snapshot().l1_node_segments->at(0).segment_id;
  // Must equal the number of records above. Valid positions are 0 to 3, which makes count itself
  // the first one past the end.
  const uint32_t count = 4;
  struct Case {
    const char* name;
    bool by_name;  // the query asks for name "f", else for type FUNCTION
    uint64_t index_segment;
    KeyRecords keys;
  };
  // The indexes of another segment list too few positions on purpose: following the first would
  // give id 1 alone instead of 1 and 3, and following the second only id 4. The others hold every
  // right position plus one out of range, at the end or in the middle, so that neither a crash nor
  // a lost id goes unnoticed.
  const Case cases[] = {
      {"name_index_of_another_segment", true, segment + 1, {{"f", {0}}}},
      {"type_index_of_another_segment", false, segment - 1, {{"FUNCTION", {3}}}},
      {"name_position_at_count", true, segment, {{"f", {0, 2, count}}}},
      {"type_position_at_count", false, segment, {{"FUNCTION", {0, count, 2, 3}}}},
      {"type_position_at_limit", false, segment, {{"FUNCTION", {0, 2, 3, UINT32_MAX}}}},
  };
  for (const Case& c : cases) {
    auto image = L1IndexBuilder::build(c.index_segment, 0, c.keys);
    // Building and reading both accept positions past the segment's end, as neither is told the
    // record count. The check therefore falls to the query.
    ASSERT_TRUE(image.ok()) << c.name;
    auto read = L1Index::read(image.value());
    ASSERT_TRUE(read.ok()) << c.name;
    const L1Index index = std::move(read).value();
    rs::NodeQuery plain;
    plain.probe_segments_from = 0;
    if (c.by_name) {
      plain.name = "f";
    } else {
      plain.node_type = "FUNCTION";
    }
    rs::NodeQuery indexed = plain;
    // Hands out the same index whatever segment is asked for, so the reader has to compare the
    // index's own segment id. It refers to the local index, which outlives the queries below.
    const auto given = [&](uint64_t) { return &index; };
    (c.by_name ? indexed.name_index : indexed.type_index) = given;
    const std::vector<u128> expected = run(store, plain).all();
    // Pins the answer without an index first, so that the comparison after it cannot pass on two
    // equally wrong results.
    EXPECT_EQ(expected, c.by_name ? (std::vector<u128>{1, 3}) : (std::vector<u128>{1, 3, 4})) << c.name;
    EXPECT_EQ(run(store, indexed).all(), expected) << c.name;
  }
  // The reader goes by an index of its own segment: one listing fewer
  // records than hold the type answers fewer ids.
  auto image = L1IndexBuilder::build(segment, 0, KeyRecords{{"FUNCTION", {2}}});
  ASSERT_TRUE(image.ok());
  auto read = L1Index::read(image.value());
  ASSERT_TRUE(read.ok());
  rs::NodeQuery q;
  q.probe_segments_from = 0;
  q.node_type = "FUNCTION";
  q.type_index = [&](uint64_t) { return &read.value(); };
  // Position 2 is id 3, while ids 1 and 4 are of the type but not listed. This shows that a
  // matching index is really used; without it, the cases above would also pass for a reader that
  // ignored indexes altogether.
  EXPECT_EQ(run(store, q).all(), (std::vector<u128>{3}));
}

TEST(QueryVisibility, TombstonedIdsAreLeftOut) {
  TestStore store(StoreKind::Memory);
  store.add_l0_nodes(numbered(1, 3));
  store.tombstone_node(2);
  EXPECT_EQ(run(store, {}).all(), (std::vector<u128>{1, 3}));
}

TEST(QueryPruning, PrefixSkipsOnlySegmentsListingNoMatchingType) {
  TestStore store(StoreKind::Disk);
  // Added first, so it is the older segment. Its id 1 differs from the candidate id 2 of the newer
  // one, which keeps it out of the search for hidden records.
  const auto classes = store.add_l0_nodes({node(1, "CLASS", "c", "a.rs")});
  const auto funcs = store.add_l0_nodes({node(2, "FUNCTION", "f", "a.rs")});
  // A damaged segment that the descriptor excludes is never opened, as long
  // as no candidate's id could lie in it.
  damage_file(store.file_of(classes));
  EXPECT_EQ(run(store, with([](auto& q) { q.type_prefix = "FUNC"; })).all(), (std::vector<u128>{2}));

  // A descriptor that lists no types is always read.
  auto snap = store.snapshot();
  // Works on a copy of the segment list and puts it into the local snapshot only, leaving the
  // store's own descriptors as they were. Entry 0 is the damaged class segment; with its types
  // cleared, the prefix can no longer rule it out.
  auto l0 = *snap.node_segments;
  l0[0].node_types = {};
  snap.node_segments = make_segment_list(l0);
  rs::NodeQuery q;
  q.type_prefix = "FUNC";
  // Called directly because run() expects success, whereas here the damaged segment must be read
  // and its error handed back.
  const GraphStatus st = rs::query_nodes(store.source(), snap, q, [](std::span<const u128>) { return true; });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::InvalidFormat);
  (void)funcs;
}

TEST(QueryPruning, StoppedQueryReadsNoFurtherSegment) {
  TestStore store(StoreKind::Disk);
  const auto oldest = store.add_l0_nodes(numbered(1, 2));
  store.add_l0_nodes(numbered(3, 2));
  // With its file gone, any attempt to read the older segment should make the query fail, so an ok
  // status shows that it was left alone.
  std::filesystem::remove(store.file_of(oldest));
  rs::NodeQuery q;
  // One id per chunk lets the sink stop at the first id of the newer segment. With a chunk size
  // above 2 the query would have to go on to the older segment to fill the chunk before its first
  // call.
  q.chunk_size = 1;
  size_t calls = 0;
  const GraphStatus st = rs::query_nodes(store.source(), store.snapshot(), q, [&](std::span<const u128>) {
    ++calls;
    return false;
  });
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(calls, 1u);
}

}  // namespace
}  // namespace quor::storage
