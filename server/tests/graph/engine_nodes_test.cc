// Node identity, node writes and node reads of GraphEngineV2.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>

#include "engine_test_support.h"

namespace quor::graph {
namespace {

using testing::edge;
using testing::memory_engine;
using testing::node;
using testing::value_of;

// The halves are given in reading order, high first. The cast comes before the shift because
// shifting a 64-bit value by 64 would be undefined.
u128 make_u128(uint64_t hi, uint64_t lo) { return (static_cast<u128>(hi) << 64) | lo; }

// An object whose member "a" nests `levels` arrays, the object counting as one.
std::string nested_metadata(size_t levels) {
  // The object is the first level, so levels - 1 arrays follow: nested_metadata(3) gives
  // {"k":"v","a":[[]]}. Pass at least 2, since 1 leaves "a" without a value and 0 wraps the
  // unsigned subtraction.
  return R"({"k":"v","a":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
}

// Little-endian means that the first digest byte is the lowest byte of the id. Bytes af 13 49 b9
// f5 f9 a1 a6 thus become the low half 0xa6a1f9f5b94913af, and the next eight become the high
// half.
TEST(NodeIdentity, FirstSixteenDigestBytesLittleEndian) {
  // BLAKE3 of the empty text: af1349b9f5f9a1a6 a0404dea36dcc949 ...
  EXPECT_TRUE(node_id_from_semantic_id("") == make_u128(0x49c9dc36ea4d40a0ull, 0xa6a1f9f5b94913afull));
  EXPECT_TRUE(node_id_from_semantic_id("FUNCTION:run@app/main") == node_id_from_semantic_id("FUNCTION:run@app/main"));
  EXPECT_FALSE(node_id_from_semantic_id("a") == node_id_from_semantic_id("b"));
}

// The rows pin exact integers, so a change in rounding or in a limit shows up here even when the
// budget is off by only one byte or node.
TEST(FlushBudgetRule, FromMemoryFigures) {
  constexpr uint64_t GiB = 1ull << 30;
  struct Case {
    MemoryInfo info;
    uint64_t bytes, nodes;
    uint16_t shards;
  };
  // The byte figures fit 2% of the second memory figure, truncated and held between 10 MiB and 100
  // MiB: 4 GiB gives 85,899,345, 10 GiB is cut to 104,857,600, and 0 is raised to 10,485,760.
  // Nodes are bytes / 220 rounded down, so 10,485,760 gives 47,662. Shards fit the thread count
  // rounded up to a power of two and capped at 16 (12 gives 16, 40 gives 16), except in the 1 GiB
  // row, which expects a single shard despite eight threads.
  const Case cases[] = {
      {{8 * GiB, 0, 2}, 10'485'760, 47'662, 2},
      {{16 * GiB, 10 * GiB, 12}, 104'857'600, 476'625, 16},
      {{GiB, GiB / 4, 8}, 10'485'760, 47'662, 1},
      {{8 * GiB, 4 * GiB, 1}, 85'899'345, 85'899'345 / 220, 1},
      {{64 * GiB, 32 * GiB, 40}, 104'857'600, 476'625, 16},
  };
  for (const Case& c : cases) {
    const FlushBudget b = FlushBudget::from_memory(c.info);
    EXPECT_EQ(b.byte_budget, c.bytes);
    EXPECT_EQ(b.node_budget, c.nodes);
    EXPECT_EQ(b.suggested_shard_count, c.shards);
  }
  // With a total of zero there is no ratio to take, and the pressure is expected to be full.
  // Otherwise it is the share not available: 1 GiB of 4 GiB gives 1 - 0.25 = 0.75.
  EXPECT_DOUBLE_EQ(FlushBudget::from_memory({0, 0, 4}).memory_pressure, 1.0);
  EXPECT_DOUBLE_EQ(FlushBudget::from_memory({4 * GiB, GiB, 4}).memory_pressure, 0.75);
  // The real figure depends on the machine running the test, so only the lower bound can be
  // checked.
  EXPECT_GE(system_memory_info().hardware_threads, 1u);
}

TEST(NodeConversion, RecordFromNode) {
  struct Case {
    EngineNode in;
    std::string semantic_id, type, metadata;
  };
  // Only the id is set here. The type then falls back to UNKNOWN while name and file count as
  // empty text, which leaves just the separators in "UNKNOWN:@".
  EngineNode bare;
  bare.id = 1;
  // The exported flag has no field of its own in the record: it travels as the member "__exported"
  // inside the metadata. Absent, empty and "{}" metadata all become an object holding just that
  // member. Merging re-encodes the object with sorted keys, so {"b":1,"a":2} comes out with a
  // before b. Arrays, invalid JSON and texts of 128 levels cannot take the member and stay as they
  // are, without the flag. For a node that is not exported the text is kept byte for byte, spaces
  // included, as node 10 shows.
  const Case cases[] = {
      {bare, "UNKNOWN:@", "UNKNOWN", ""},
      {node(2, "FUNCTION", "run", "app/main"), "FUNCTION:run@app/main", "FUNCTION", ""},
      {node(3, "F", "n", "f", std::nullopt, true), "F:n@f", "F", R"({"__exported":true})"},
      {node(4, "F", "n", "f", "", true), "F:n@f", "F", R"({"__exported":true})"},
      {node(5, "F", "n", "f", "{}", true), "F:n@f", "F", R"({"__exported":true})"},
      {node(6, "F", "n", "f", R"({"b":1,"a":2})", true), "F:n@f", "F", R"({"__exported":true,"a":2,"b":1})"},
      {node(7, "F", "n", "f", "[1,2]", true), "F:n@f", "F", "[1,2]"},
      {node(8, "F", "n", "f", "not json", true), "F:n@f", "F", "not json"},
      {node(9, "F", "n", "f", R"({"__exported":true})"), "F:n@f", "F", R"({"__exported":true})"},
      {node(10, "F", "n", "f", R"({"b":1, "a":2})"), "F:n@f", "F", R"({"b":1, "a":2})"},
      // Beyond the nesting bound the text is not parsed: it is kept as given.
      {node(11, "F", "n", "f", nested_metadata(128), true), "F:n@f", "F", nested_metadata(128)},
      {node(12, "F", "n", "f", nested_metadata(200000), true), "F:n@f", "F", nested_metadata(200000)},
  };
  for (const Case& c : cases) {
    const storage::NodeRecord r = record_from_node(c.in);
    // The ids are narrowed to 64 bits for the failure message because standard streams have no
    // output operator for 128-bit integers.
    EXPECT_EQ(r.semantic_id, c.semantic_id) << static_cast<uint64_t>(r.id);
    EXPECT_EQ(r.node_type, c.type) << static_cast<uint64_t>(r.id);
    EXPECT_EQ(r.metadata, c.metadata) << static_cast<uint64_t>(r.id);
    EXPECT_EQ(r.aux, 0u);
  }
  // A semantic id set by the caller takes precedence over the one composed from type, name and
  // file.
  EngineNode with_semantic = node(13, "F", "n", "f");
  with_semantic.semantic_id = "custom";
  EXPECT_EQ(record_from_node(with_semantic).semantic_id, "custom");
}

TEST(NodeConversion, NodeFromRecord) {
  struct Case {
    std::string metadata;
    std::optional<std::string> out;
    bool exported;
  };
  // Reading takes "__exported" out of the metadata whatever its value, but only the boolean true
  // sets the flag: "yes" is dropped and the node counts as not exported. An object left without
  // members is handed out as no metadata at all. The two deep cases fix the bound from both sides:
  // 126 arrays plus the object make 127 levels and are still parsed, while 128 levels are not.
  const Case cases[] = {
      {"", std::nullopt, false},
      {R"({"__exported":true})", std::nullopt, true},
      {"{}", std::nullopt, false},
      {"[1]", "[1]", false},
      {"text", "text", false},
      {R"({"__exported":"yes","z":1,"a":true})", R"({"a":true,"z":1})", false},
      {R"({"__exported":false,"k":"v"})", R"({"k":"v"})", false},
      // Within the nesting bound a text is re-encoded; beyond it, handed out as stored.
      {R"({"__exported":true,"k":"v","a":)" + std::string(126, '[') + std::string(126, ']') + "}",
       R"({"a":)" + std::string(126, '[') + std::string(126, ']') + R"(,"k":"v"})", true},
      {nested_metadata(128), nested_metadata(128), false},
      {nested_metadata(200000), nested_metadata(200000), false},
  };
  for (const Case& c : cases) {
    storage::NodeRecord r;
    r.id = 1;
    r.metadata = c.metadata;
    const EngineNode n = node_from_record(r);
    EXPECT_EQ(n.metadata, c.out) << c.metadata;
    EXPECT_EQ(n.exported, c.exported) << c.metadata;
    // The record's type was never set, and it comes back as a present but empty string, not as
    // nullopt and not as the UNKNOWN used in the other direction.
    EXPECT_EQ(n.node_type, std::optional<std::string>(""));
  }
}

TEST(NodeWrites, VisibleOnlyAfterFlush) {
  auto engine = memory_engine();
  ASSERT_OK(engine->add_nodes({node(1, "FUNCTION", "run", "app/main.py", "{}", true)}));
  EXPECT_FALSE(value_of(engine->node_exists(1)));
  EXPECT_FALSE(value_of(engine->get_node(1)).has_value());
  ASSERT_OK(engine->flush());
  EXPECT_TRUE(value_of(engine->node_exists(1)));
  const auto got = value_of(engine->get_node(1));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->semantic_id, std::optional<std::string>("FUNCTION:run@app/main.py"));
  EXPECT_TRUE(got->exported);
  // The "{}" given above was stored as {"__exported":true}. Taking the flag out on reading leaves
  // an empty object, which is reported as no metadata.
  EXPECT_FALSE(got->metadata.has_value());
  EXPECT_EQ(value_of(engine->get_node_identifier(1)), std::optional<std::string>("FUNCTION:run@app/main.py"));
  // An unknown id is a successful lookup with an empty result, not an error.
  EXPECT_FALSE(value_of(engine->get_node_identifier(2)).has_value());
}

// A record stored before the nesting bound was enforced at the door reads back
// as stored through every read path, also after a reopen.
TEST(NodeReads, MetadataBeyondTheNestingBoundReadsBack) {
  testing::TempDir tmp;
  // substr(1) drops the opening brace of the nested object, so its members join the two written
  // here in a single object. The result still contains "k":"v" and is far beyond the nesting
  // bound.
  const std::string deep = R"({"__file_context":"src/a.py","_source":"p",)" + nested_metadata(200000).substr(1);
  {
    // The inner scope destroys the first engine before the same directory is opened again, so what
    // is read below has to come from disk.
    auto created = testing::create_disk_engine(tmp.path(), 2);
    ASSERT_TRUE(created.ok()) << created.error().message();
    GraphEngineV2& engine = *created.value();
    ASSERT_OK(engine.add_nodes({node(1, "FUNCTION", "f", "src/a.py", deep), node(2, "FUNCTION", "g", "src/a.py")}));
    ASSERT_OK(engine.add_edges({edge(1, 2, "CALLS", deep)}, false));
    ASSERT_OK(engine.flush());
  }
  auto reopened = testing::reopen_disk_engine(tmp.path());
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  GraphEngineV2& engine = *reopened.value();
  const auto got = value_of(engine.get_node(1));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->metadata, std::optional<std::string>(deep));
  AttrQuery by_file;
  by_file.file = "src/a.py";
  EXPECT_EQ(testing::small(value_of(engine.find_by_attr(by_file))).size(), 2u);
  // The text does contain "k":"v", so the empty result shows that extra filters look at parsed
  // members and do not search the raw text. The file condition alone still finds both nodes.
  AttrQuery by_member = by_file;
  by_member.extra_filters = {{"k", "v"}};
  EXPECT_TRUE(value_of(engine.find_by_attr(by_member)).empty()) << "an unparsed text matches no member";
  const auto out = value_of(engine.get_outgoing_edges(1, std::nullopt));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].metadata, std::optional<std::string>(deep));
}

// Both records share id 1 within one call, so the order inside the vector decides which one
// survives.
TEST(NodeWrites, LaterDuplicateInBatchWins) {
  auto engine = memory_engine();
  ASSERT_OK(engine->add_nodes({node(1, "A", "first", "f"), node(1, "A", "second", "f")}));
  ASSERT_OK(engine->flush());
  EXPECT_EQ(value_of(engine->get_node(1))->name, std::optional<std::string>("second"));
}

// The identifier is composed from type, name and file at lookup, so it can differ from the
// semantic id that the same node carries.
TEST(NodeWrites, IdentifierIgnoresStoredSemanticId) {
  auto engine = memory_engine();
  EngineNode n = node(1, "CLASS", "Foo", "a.py");
  n.semantic_id = "something-else";
  ASSERT_OK(engine->add_nodes({n}));
  ASSERT_OK(engine->flush());
  EXPECT_EQ(value_of(engine->get_node_identifier(1)), std::optional<std::string>("CLASS:Foo@a.py"));
}

// A group-commit pass holds the engine mutex through its file work; reads
// capture the published state instead and go on meanwhile.
TEST(NodeReads, ReadsDoNotWaitForTheEngineMutex) {
  testing::TempDir dir;
  auto made = testing::create_disk_engine(dir.path() / "db", 2);
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::unique_ptr<GraphEngineV2> engine = std::move(made).value();
  ASSERT_OK(engine->add_nodes({node(1, "A", "a", "f"), node(2, "B", "b", "g")}));
  ASSERT_OK(engine->flush());
  // The lock is held by this thread until the test ends, so a read that needed the mutex could not
  // finish in time.
  std::unique_lock hold(engine->state_mutex());
  // std::launch::async forces a separate thread. With a deferred task, wait_for would report
  // deferred instead of ready, and the reads would run on the thread that holds the lock.
  auto reads = std::async(std::launch::async, [&] {
    return value_of(engine->get_node(1)).has_value() && value_of(engine->node_exists(2)) &&
           value_of(engine->node_count()) == 2;
  });
  ASSERT_EQ(reads.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(reads.get());
}

TEST(NodeDeletes, DeleteHidesAfterFlushAndReAddRevives) {
  auto engine = memory_engine();
  ASSERT_OK(engine->add_nodes({node(1, "A", "a", "f"), node(2, "A", "b", "f")}));
  ASSERT_OK(engine->flush());
  ASSERT_OK(engine->delete_node(1));
  EXPECT_TRUE(value_of(engine->node_exists(1))) << "pending deletions are invisible until a flush";
  ASSERT_OK(engine->flush());
  EXPECT_FALSE(value_of(engine->node_exists(1)));
  EXPECT_EQ(value_of(engine->node_count()), 1u);

  // Re-adding a tombstoned node revives its older record at once.
  ASSERT_OK(engine->add_nodes({node(1, "B", "a2", "f")}));
  // Adding the node lifts the deletion immediately, but the new record is still waiting for a
  // flush. Until then the old name "a" is what readers see, and "a2" appears only after it.
  EXPECT_EQ(value_of(engine->get_node(1))->name, std::optional<std::string>("a"));
  ASSERT_OK(engine->flush());
  EXPECT_EQ(value_of(engine->get_node(1))->name, std::optional<std::string>("a2"));
}

// Deleting an id that was never stored succeeds. The later add has to cancel that pending
// deletion, or the flush would publish node 5 and hide it in the same step.
TEST(NodeDeletes, DeleteThenAddBeforeFlushStaysLive) {
  auto engine = memory_engine();
  ASSERT_OK(engine->delete_node(5));
  ASSERT_OK(engine->add_nodes({node(5, "A", "a", "f")}));
  ASSERT_OK(engine->flush());
  EXPECT_TRUE(value_of(engine->node_exists(5)));
}

// The nodes are chosen so that each separates some matching rules: node 2 is exported and holds
// "true" as a string, node 3 has an empty file and a size that is a string, node 4 has no
// metadata, and node 5 exists in two versions. gtest builds a new fixture for each test, so
// changes made by one test do not reach another.
class NodeQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_OK(engine->add_nodes({
        node(1, "FUNCTION", "run", "src/app.py", R"({"size":10,"flag":true})"),
        node(2, "METHOD_STATIC", "walk", "src/lib.py", R"({"size":12.5,"flag":"true"})", true),
        node(3, "METHOD", "run_fast", "", R"({"size":"12"})"),
        node(4, "CLASS", "Runner", "test/app.py"),
        node(5, "OLD", "moved", "src/app.py"),
    }));
    ASSERT_OK(engine->flush());
    // Node 5 is stored again with a new type in a newer segment.
    ASSERT_OK(engine->add_nodes({node(5, "NEW", "moved", "src/app.py")}));
    ASSERT_OK(engine->flush());
  }

  // The expected lists are written in ascending order, so sorting first keeps the tests
  // independent of the order in which the engine returns ids. The vector is taken by value and
  // sorted in place.
  std::vector<uint64_t> sorted(std::vector<u128> ids) {
    std::sort(ids.begin(), ids.end());
    return testing::small(ids);
  }

  std::vector<uint64_t> attr(AttrQuery q) { return sorted(value_of(engine->find_by_attr(q))); }

  std::unique_ptr<GraphEngineV2> engine = memory_engine();
};

TEST_F(NodeQueries, AttributeMatching) {
  struct Case {
    const char* what;
    AttrQuery query;
    std::vector<uint64_t> ids;
  };
  // Each row fills in only the fields it is about. Fields left at their defaults add no condition,
  // which is why a row naming just a type can match nodes of any file.
  auto q = [](auto fill) {
    AttrQuery a;
    fill(a);
    return a;
  };
  // Trailing stars make a prefix, so "METHOD**" also takes METHOD_STATIC. Substring matching
  // respects case: "run" finds run and run_fast but not Runner. Bounds are inclusive and apply to
  // JSON numbers only, so node 3 with size "12" never matches, and "1.25e1" is exactly the 12.5 of
  // node 2. A bound that is no number matches nothing instead of failing. Equality is looser:
  // "true" matches both the boolean and the string. Nodes without metadata count as not exported.
  const Case cases[] = {
      {"star is every node", q([](AttrQuery& a) { a.node_type = "*"; }), {1, 2, 3, 4, 5}},
      {"prefix", q([](AttrQuery& a) { a.node_type = "METHOD**"; }), {2, 3}},
      {"exact type", q([](AttrQuery& a) { a.node_type = "METHOD"; }), {3}},
      {"shadowed old type", q([](AttrQuery& a) { a.node_type = "OLD"; }), {}},
      {"new type", q([](AttrQuery& a) { a.node_type = "NEW"; }), {5}},
      {"exact file", q([](AttrQuery& a) { a.file = "src/app.py"; }), {1, 5}},
      {"empty file exact", q([](AttrQuery& a) { a.file = ""; }), {3}},
      {"empty file substring", q([](AttrQuery& a) { a.file = ""; a.substring_match = true; }), {1, 2, 3, 4, 5}},
      {"name substring", q([](AttrQuery& a) { a.name = "run"; a.substring_match = true; }), {1, 3}},
      {"exported", q([](AttrQuery& a) { a.exported = true; }), {2}},
      {"not exported", q([](AttrQuery& a) { a.exported = false; }), {1, 3, 4, 5}},
      {"size:min", q([](AttrQuery& a) { a.extra_filters = {{"size:min", "10"}}; }), {1, 2}},
      {"size:max", q([](AttrQuery& a) { a.extra_filters = {{"size:max", "11"}}; }), {1}},
      {"bool and string true", q([](AttrQuery& a) { a.extra_filters = {{"flag", "true"}}; }), {1, 2}},
      {"min not a number", q([](AttrQuery& a) { a.extra_filters = {{"size:min", "x"}}; }), {}},
      {"max is inclusive", q([](AttrQuery& a) { a.extra_filters = {{"size:max", "10"}}; }), {1}},
      {"min with exponent", q([](AttrQuery& a) { a.extra_filters = {{"size:min", "1.25e1"}}; }), {2}},
      {"negative max", q([](AttrQuery& a) { a.extra_filters = {{"size:max", "-1e3"}}; }), {}},
      {"min and max together",
       q([](AttrQuery& a) { a.extra_filters = {{"size:min", "10.5"}, {"size:max", "13"}}; }), {2}},
      {"min of a non-number field", q([](AttrQuery& a) { a.extra_filters = {{"flag:min", "0"}}; }), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(attr(c.query), c.ids) << c.what;
  EXPECT_EQ(sorted(value_of(engine->find_by_type("METHOD*"))), (std::vector<uint64_t>{2, 3}));
}

TEST_F(NodeQueries, CountsByType) {
  const auto all = value_of(engine->count_nodes_by_type(std::nullopt));
  EXPECT_EQ(all, (std::map<std::string, uint64_t>{
                     {"CLASS", 1}, {"FUNCTION", 1}, {"METHOD", 1}, {"METHOD_STATIC", 1}, {"NEW", 1}}));
  EXPECT_EQ(value_of(engine->node_count()), 5u) << "node 5 is in two segments and counts once";
  // The result is keyed by full type names: "METHOD*" yields entries for METHOD and METHOD_STATIC,
  // none for the pattern itself, and a type without nodes is left out instead of being listed with
  // zero.
  const auto listed = value_of(engine->count_nodes_by_type(std::vector<std::string>{"FUNCTION", "METHOD*", "NONE"}));
  EXPECT_EQ(listed, (std::map<std::string, uint64_t>{{"FUNCTION", 1}, {"METHOD", 1}, {"METHOD_STATIC", 1}}));
}

TEST_F(NodeQueries, StreamingChunksAndEarlyStop) {
  // A separate engine is used so that the chunk sizes follow from its 1200 nodes alone: 500 + 500
  // + 200.
  auto many = memory_engine();
  std::vector<EngineNode> nodes;
  for (u128 id = 1; id <= 1200; ++id) nodes.push_back(node(id, "T", "n", "f"));
  ASSERT_OK(many->add_nodes(std::move(nodes)));
  ASSERT_OK(many->flush());
  AttrQuery query;
  query.node_type = "T";
  std::vector<size_t> sizes;
  ASSERT_OK(many->find_by_attr_streaming(query, 500, [&](std::vector<u128> ids) {
    sizes.push_back(ids.size());
    return true;
  }));
  EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 200}));
  sizes.clear();
  // Returning false ends the stream after the chunk just delivered, and the call still reports
  // success.
  ASSERT_OK(many->find_by_attr_streaming(query, 500, [&](std::vector<u128> ids) {
    sizes.push_back(ids.size());
    return false;
  }));
  EXPECT_EQ(sizes, (std::vector<size_t>{500}));
  sizes.clear();
  // A chunk size of zero is treated as one. The callback returns true after the first and second
  // id and false after the third, which ends the stream at three calls.
  ASSERT_OK(many->find_by_attr_streaming(query, 0, [&](std::vector<u128> ids) {
    sizes.push_back(ids.size());
    return sizes.size() < 3;
  }));
  EXPECT_EQ(sizes, (std::vector<size_t>{1, 1, 1}));
}

TEST_F(NodeQueries, FuzzyFallbackUsesTokenIndexAfterCompaction) {
  ASSERT_OK(engine->compact());
  AttrQuery query;
  // No stored name contains "run fast" with a space, since node 3 is called run_fast. Ordinary
  // matching therefore finds nothing and the fallback has to supply the ids.
  query.name = "run fast";
  query.fuzzy_name_fallback = true;
  query.file = "nowhere";  // other conditions do not restrict the fallback
  const auto ids = value_of(engine->find_by_attr(query));
  EXPECT_FALSE(ids.empty());
  // The fallback may return other similar names too, so the test asks only that node 3 is among
  // them.
  EXPECT_NE(std::find(ids.begin(), ids.end(), u128{3}), ids.end());
  std::vector<std::vector<u128>> calls;
  ASSERT_OK(engine->find_by_attr_streaming(query, 1, [&](std::vector<u128> chunk) {
    calls.push_back(std::move(chunk));
    return false;
  }));
  ASSERT_EQ(calls.size(), 1u) << "the fallback ids come in one call of any length";
  EXPECT_EQ(testing::small(calls[0]), testing::small(ids));
  // The same query without the fallback finds nothing, which confirms that the ids above came from
  // the fallback alone.
  query.fuzzy_name_fallback = false;
  EXPECT_TRUE(value_of(engine->find_by_attr(query)).empty());
}

// The per-type counts against a model of the published nodes, through
// overwrites with another type, deletes, re-adds, unflushed changes
// (invisible until the flush), flushes and compactions, in memory and on
// disk. Nodes moved to another file (so to another shard) are moved after the
// last compaction: compacting shards one by one brings a moved node's older
// record back, a matter of compaction rather than of counting. Every step
// also checks a list of types against the same model.
class CountsThroughChanges : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter selects the store: false runs the whole sequence in memory, true on disk.
  void SetUp() override {
    if (!GetParam()) {
      engine = memory_engine();
      return;
    }
    auto made = testing::create_disk_engine(dir.path() / "db", 4);
    ASSERT_TRUE(made.ok()) << made.error().message();
    engine = std::move(made).value();
    // The model publishes changes only in flush() and compact(), so the comparison holds only
    // while the engine does not flush by itself between two steps.
    engine->set_flush_budget(testing::roomy_budget());
  }

  using Counts = std::map<std::string, uint64_t>;

  // A fatal assertion in a helper leaves only that helper, not the test. The model is updated
  // after it, so a failed add does not enter pending.
  void put(u128 id, const std::string& type, const std::string& file) {
    ASSERT_OK(engine->add_nodes({node(id, type, "n" + std::to_string(static_cast<uint64_t>(id)), file)}));
    pending[id] = type;
  }
  void remove(u128 id) {
    ASSERT_OK(engine->delete_node(id));
    pending.erase(id);
  }
  // pending is the full state expected after the next flush, not a list of changes. It is copied
  // rather than moved because later steps build on it.
  void flush() {
    ASSERT_OK(engine->flush());
    published = pending;
  }
  // Both compactions in the test come right after a flush, so pending and published are already
  // equal there and the counts must not change.
  void compact() {
    ASSERT_OK(engine->compact());
    published = pending;
  }

  // The expected counts are rebuilt from published each time, so running this before a flush
  // checks that pending changes stay invisible.
  void expect_counts(const char* step) {
    Counts want;
    for (const auto& [id, type] : published) ++want[type];
    EXPECT_EQ(value_of(engine->count_nodes_by_type(std::nullopt)), want) << step;
    EXPECT_EQ(value_of(engine->node_count()), published.size()) << step;
    // A prefix adds every full type it covers, twice when listed twice; an
    // exact type sets its entry anew and is absent without live nodes.
    Counts listed;
    // "T*" is listed twice in the query below, hence the factor 2. After the first flush T0, T1
    // and T2 have 20 nodes each and are expected as 40 each.
    for (const auto& [type, n] : want) {
      if (type.starts_with("T")) listed[type] += 2 * n;
    }
    // The check comes first because operator[] would insert a zero entry for OTHER, and the engine
    // is expected to leave that type out when it has no live nodes.
    if (want.contains("OTHER")) listed["OTHER"] = want["OTHER"];
    EXPECT_EQ(value_of(engine->count_nodes_by_type(std::vector<std::string>{"T*", "OTHER", "T*", "NONE"})), listed)
        << step;
  }

  // Members are destroyed in reverse order, so the engine goes before the directory it works in.
  testing::TempDir dir;
  std::unique_ptr<GraphEngineV2> engine;
  // Both maps go from node id to newest type. A deleted node has no entry, so the size of
  // published is also the expected node count.
  std::map<u128, std::string> pending, published;
};

TEST_P(CountsThroughChanges, EveryLiveNodeOnceUnderItsNewestType) {
  const std::string files[] = {"a/x.py", "b/y.py", "c/z.py", "d/w.py"};
  for (u128 id = 1; id <= 60; ++id) put(id, "T" + std::to_string(static_cast<uint64_t>(id % 3)), files[id % 4]);
  expect_counts("nothing flushed");
  flush();
  expect_counts("first flush");
  // Using id % 4 again keeps each node in its file while its type changes. Five nodes leave each
  // of T0, T1 and T2, so 15 remain in each, next to 10 OTHER and 5 TNEW.
  for (u128 id = 1; id <= 10; ++id) put(id, "OTHER", files[id % 4]);
  for (u128 id = 11; id <= 15; ++id) put(id, "TNEW", files[id % 4]);
  expect_counts("overwrites not flushed");
  flush();
  expect_counts("overwrites flushed");
  // One node is taken from each kind of history: 2 was overwritten with OTHER, 12 with TNEW, and
  // 30 still has its first type. That leaves 57 nodes.
  remove(2);
  remove(12);
  remove(30);
  expect_counts("deletes not flushed");
  flush();
  expect_counts("deletes flushed");
  put(2, "TBACK", files[3]);
  put(30, "T0", files[0]);
  flush();
  expect_counts("re-added");
  compact();
  expect_counts("compacted");
  // From here on the changes lie over compacted data, so an overwrite or a delete must also take
  // the older record there out of the counts.
  put(20, "OTHER", files[2]);
  remove(21);
  remove(5);
  expect_counts("changes over level 1 not flushed");
  flush();
  expect_counts("changes over level 1 flushed");
  put(21, "T1", files[1]);
  put(40, "TNEW", files[0]);
  flush();
  expect_counts("re-added over level 1");
  compact();
  expect_counts("compacted again");
  // The index is shifted by one to change the file: node 41 goes from files[1] to files[2]. Its
  // older record must no longer count although the new one is stored elsewhere.
  for (u128 id = 41; id <= 44; ++id) put(id, "TMOVED", files[(id + 1) % 4]);
  remove(45);
  flush();
  expect_counts("moved to other shards over level 1");
  // Only the disk store can be reopened. The engine is released first so that two engines never
  // have the directory open together, and published stays unchanged, so the reopened engine must
  // give the same counts.
  if (GetParam()) {
    engine.reset();
    auto reopened = testing::reopen_disk_engine(dir.path() / "db");
    ASSERT_TRUE(reopened.ok()) << reopened.error().message();
    engine = std::move(reopened).value();
    expect_counts("reopened");
  }
}

// The generator turns the parameter into the suffix Disk or Memory, so a failing run names its
// store instead of an index.
INSTANTIATE_TEST_SUITE_P(Stores, CountsThroughChanges, ::testing::Values(false, true),
                         [](const auto& i) { return std::string(i.param ? "Disk" : "Memory"); });

}  // namespace
}  // namespace quor::graph
