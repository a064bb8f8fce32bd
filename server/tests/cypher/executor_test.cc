// Whole queries through execute_query and the cypherQuery handler, over a
// small code graph in the in-memory store double: columns, rows in order,
// plan errors, limits, and the reply shapes.
#include "cypher/executor.h"

#include <gtest/gtest.h>

#include "cypher/parser.h"
#include "cypher/query_handler.h"
#include "engine_test_support.h"
#include "storage_v2/segment/segment_memo.h"
#include "fake_graph_store.h"

namespace quor::cypher {
namespace {

using datalog::testing::FakeGraphStore;

// Two modules that contain three functions and a class; the functions call
// each other (run <-> helper, main -> run) and app imports lib.
class CypherQueryTest : public ::testing::Test {
 public:
  // Sizes are 10, 30, 5, 7, none and 2.5 for ids 1 to 6, which is where later totals come from,
  // such as 54.5 for the sum over all nodes. Only app sets exported and a semantic id, so lib's
  // object shows the reply without a semanticId member.
  void SetUp() override {
    auto& app = store.add_node(1, "MODULE", "app", "src/app.py");
    app.metadata = R"j({"size": 10, "lang": "py"})j";
    app.exported = true;
    app.semantic_id = "mod:app";
    store.add_node(2, "MODULE", "lib", "src/lib.py").metadata = R"j({"size": 30})j";
    // The tag is a string here and an integer on helper, so min(n.tag) over the functions meets
    // two types and must fail.
    store.add_node(3, "FUNCTION", "run", "src/app.py").metadata = R"j({"size": 5, "line": 3, "tag": "x"})j";
    store.add_node(4, "FUNCTION", "helper", "src/lib.py").metadata = R"j({"size": 7, "tag": 1})j";
    // Without metadata, n.size reads as null for main: aggregates skip it, n.size > 6 rejects it,
    // and it sorts after the numbers in ascending order and before them in descending order.
    store.add_node(5, "FUNCTION", "main", "src/app.py");
    store.add_node(6, "CLASS", "Thing", "src/lib.py").metadata = R"j({"size": 2.5})j";
    // Insertion order shows in the results: app's neighbours come back as run, main, lib because
    // its CONTAINS edges are added before the IMPORTS edge.
    store.add_edge(1, 3, "CONTAINS");
    store.add_edge(1, 5, "CONTAINS");
    store.add_edge(2, 4, "CONTAINS");
    store.add_edge(2, 6, "CONTAINS");
    store.add_edge(1, 2, "IMPORTS");
    // As the first CALLS edge, this is the one that RETURN r, r.line LIMIT 1 finds, so its
    // metadata supplies the expected 8.
    store.add_edge(3, 4, "CALLS", R"j({"line": 8})j");
    store.add_edge(4, 3, "CALLS");
    store.add_edge(5, 3, "CALLS");
  }

  // "columns | rows" as compact JSON, or "error: <display text>".
  std::string run(const std::string& query, datalog::QueryLimits limits = {}) {
    // The limits are moved on, so this helper keeps no copy of their cancel handle; the
    // cancellation test counts the references afterwards.
    auto r = execute_query(store, query, std::move(limits));
    // A failure becomes text as well, so one string comparison covers both outcomes and a case
    // expects an error simply by spelling it out.
    if (!r.ok()) return "error: " + r.error().display();
    EXPECT_EQ(r.value().row_count, r.value().rows.size());
    return nlohmann::json(r.value().columns).dump() + " | " + nlohmann::json(r.value().rows).dump();
  }

  FakeGraphStore store;
};

// The pointers are borrowed, so text built at run time must outlive the comparison.
struct QueryCase {
  const char* query;
  const char* result;
};

// Runs the cases against the calling test's fixture, whose members are public so that this free
// function can reach them. EXPECT lets the remaining cases run after a mismatch, and the trace
// names the query that failed.
void expect_results(CypherQueryTest& t, const std::vector<QueryCase>& cases) {
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(t.run(c.query), c.result);
  }
}

// Pins the JSON shape of returned values. Ids are 128-bit and appear as strings, metadata members
// stay out of the object although n.size still resolves, and a relationship takes the same shape
// as a node, with id "0", an empty file and its type as its name. Columns that are bare literals
// are headed "?".
TEST_F(CypherQueryTest, NodeAndRelationshipObjects) {
  expect_results(
      *this,
      {
          {"MATCH (n:MODULE) RETURN n",
           R"j(["n"] | [[{"exported":true,"file":"src/app.py","id":"1","name":"app","semanticId":"mod:app",)j"
           R"j("type":"MODULE"}],[{"exported":false,"file":"src/lib.py","id":"2","name":"lib","type":"MODULE"}]])j"},
          {"MATCH (a)-[r:CALLS]->(b) RETURN r, r.line LIMIT 1",
           R"j(["r","r.line"] | [[{"exported":false,"file":"","id":"0","name":"CALLS","type":"CALLS"},8]])j"},
          {"MATCH (n:MODULE) RETURN -5, 2.5, n.exported, n.size, n.id LIMIT 1",
           R"j(["?","?","n.exported","n.size","n.id"] | [[-5,2.5,true,10,"1"]])j"},
      });
}

// An undirected hop matches an edge from either end, so run reaches helper twice, once for each
// direction of their mutual calls, and then main. A variable-length walk returns each node once:
// from app it finds run and main at depth 1 and helper at depth 2, and does not repeat run when
// main or helper calls it. A variable used twice must bind the same node, so main, run, helper is
// no match for a cycle back to a.
TEST_F(CypherQueryTest, PatternsExpansionsAndFilters) {
  // A bare value in WHERE is tested for truth: a non-empty name keeps all six nodes, while 0.0
  // keeps none. Plain columns beside an aggregate become the grouping key wherever they stand in
  // RETURN.
  expect_results(
      *this,
      {
          {"MATCH (a:MODULE)-[:IMPORTS]->(b:MODULE) RETURN b.name", R"j(["b.name"] | [["lib"]])j"},
          {"MATCH (a:MODULE)-[:IMPORTS]->(b:CLASS) RETURN b.name", R"j(["b.name"] | [])j"},
          {"MATCH (f:FUNCTION)<-[:CONTAINS]-(m) RETURN f.name, m.name",
           R"j(["f.name","m.name"] | [["run","app"],["helper","lib"],["main","app"]])j"},
          {"MATCH (a {name: 'run'})-[:CALLS]-(b) RETURN b.name", R"j(["b.name"] | [["helper"],["helper"],["main"]])j"},
          {"MATCH (a:FUNCTION)-[:CALLS]->(b)-[:CALLS]->(a) RETURN a.name, b.name",
           R"j(["a.name","b.name"] | [["run","helper"],["helper","run"]])j"},
          {"MATCH (m {name: 'app'})-[:CONTAINS|CALLS*1..3]->(f) RETURN f.name",
           R"j(["f.name"] | [["run"],["main"],["helper"]])j"},
          {"MATCH (m {name: 'app'})-[*0..0]->(f) RETURN f.name", R"j(["f.name"] | [["app"]])j"},
          {"MATCH (m:MODULE)-->(x {size: 5}) RETURN x.name", R"j(["x.name"] | [["run"]])j"},
          {"MATCH (n) WHERE n.size > 6 RETURN n.name ORDER BY n.name",
           R"j(["n.name"] | [["app"],["helper"],["lib"]])j"},
          {"MATCH (n) WHERE n.name RETURN count(*)", R"j(["COUNT(*)"] | [[6]])j"},
          {"MATCH (n) WHERE 0.0 RETURN count(*)", R"j(["COUNT(*)"] | [[0]])j"},
          {"MATCH (n) RETURN n.type AS t, count(*) AS c ORDER BY c DESC LIMIT 1", R"j(["t","c"] | [["FUNCTION",3]])j"},
          {"MATCH (n:MODULE) RETURN count(n), n.type", R"j(["COUNT(n)","n.type"] | [[2,"MODULE"]])j"},
          {"MATCH (n:NONE) RETURN n.type, count(*)", R"j(["n.type","COUNT(*)"] | [])j"},
          {"MATCH (n) WHERE n.file ENDS WITH 'app.py' AND NOT n.name STARTS WITH 'm' RETURN n.name",
           R"j(["n.name"] | [["app"],["run"]])j"},
      });
}

// Every label of a node pattern must hold; a node has one type, so two
// different labels match nothing.
TEST_F(CypherQueryTest, EveryLabelOfANodePatternIsRequired) {
  // Repeating one label changes nothing, so the three functions are still counted once each. The
  // last two cases apply the same rule to the node at the far end of a hop.
  expect_results(*this, {
                            {"MATCH (n:FUNCTION :MODULE) RETURN n.name", R"j(["n.name"] | [])j"},
                            {"MATCH (n:FUNCTION :FUNCTION) RETURN count(*)", R"j(["COUNT(*)"] | [[3]])j"},
                            {"MATCH (a)-->(b:FUNCTION :CLASS) RETURN b.name", R"j(["b.name"] | [])j"},
                            {"MATCH (a)-->(b:CLASS :CLASS) RETURN b.name", R"j(["b.name"] | [["Thing"]])j"},
                        });
}

// The star expands to the named variables in pattern order, leaving anonymous nodes out, and is an
// error when there are none. A variable bound to a variable-length relationship returns null, even
// for the range 1..1. Values are held by column position, so two columns called x or "?" do not
// overwrite each other.
TEST_F(CypherQueryTest, ReturnStarAndColumnsByPosition) {
  expect_results(
      *this,
      {
          {"MATCH ()-->(:CLASS) RETURN *",
           "error: Plan error: RETURN * requires at least one named variable in the MATCH pattern"},
          {"MATCH (a)-->(b:CLASS) RETURN *", R"j(["a","b"] | [[{"exported":false,"file":"src/lib.py","id":"2",)j"
                                              R"j("name":"lib","type":"MODULE"},{"exported":false,"file":"src/lib.py",)j"
                                              R"j("id":"6","name":"Thing","type":"CLASS"}]])j"},
          {"MATCH (n) RETURN * AS x", "error: Plan error: RETURN * cannot be aliased (`RETURN * AS ...` is invalid)"},
          {"MATCH (a {name: 'app'})-[r*1..1]->(b) RETURN r, b.name",
           R"j(["r","b.name"] | [[null,"run"],[null,"main"],[null,"lib"]])j"},
          // Columns with the same name keep their own values.
          {"MATCH (n:MODULE) RETURN 1, 'a'", R"j(["?","?"] | [[1,"a"],[1,"a"]])j"},
          {"MATCH (n:MODULE) RETURN n.name AS x, n.size AS x", R"j(["x","x"] | [["app",10],["lib",30]])j"},
          {"MATCH (n) RETURN n.type AS k, count(*) AS k",
           R"j(["k","k"] | [["MODULE",2],["FUNCTION",3],["CLASS",1]])j"},
          {"MATCH (n:MODULE) RETURN count(n) > 5", R"j(["?"] | [[null],[null]])j"},
      });
  // Thing has one incoming edge, so exactly one row is expected. The star gives a, r and b at
  // positions 0 to 2, and the extra b.name follows at position 3.
  auto star = execute_query(store, "MATCH (a)-[r]->(b:CLASS) RETURN *, b.name", {});
  ASSERT_TRUE(star.ok());
  EXPECT_EQ(nlohmann::json(star.value().columns).dump(), R"j(["a","r","b","b.name"])j");
  // This has to be fatal, since the next lines index row 0.
  ASSERT_EQ(star.value().row_count, 1u);
  EXPECT_EQ(star.value().rows[0][1]["type"], "CONTAINS");
  EXPECT_EQ(star.value().rows[0][3], "Thing");
}

// Sort keys may be an alias or a property that is not returned, such as n.size. In x CONTAINS 'e'
// the alias sits inside a larger expression and the rows keep their match order: helper, the one
// name with an "e", stays between run and main.
TEST_F(CypherQueryTest, OrderByAndLimit) {
  expect_results(
      *this,
      {
          {"MATCH (n:FUNCTION) RETURN n.name AS x ORDER BY x DESC LIMIT 2", R"j(["x"] | [["run"],["main"]])j"},
          {"MATCH (n:FUNCTION) RETURN n.name ORDER BY n.size", R"j(["n.name"] | [["run"],["helper"],["main"]])j"},
          {"MATCH (n:FUNCTION) RETURN n.name ORDER BY n.size DESC",
           R"j(["n.name"] | [["main"],["helper"],["run"]])j"},
          {"MATCH (n:FUNCTION) RETURN n.name AS x ORDER BY x CONTAINS 'e'",
           R"j(["x"] | [["run"],["helper"],["main"]])j"},
          {"MATCH (n) RETURN n LIMIT 0", R"j(["n"] | [])j"},
      });
}

// Without a grouping key, no input still gives one row, where count and sum are 0 and avg and min
// are null; with a key it gives no rows. Over the functions the sizes are 5, 7 and null, so the
// sum is 12, the average is 12 / 2 = 6.0, count(n.size) is 2 and count(*) is 3.
TEST_F(CypherQueryTest, Aggregation) {
  // Groups appear in the order their first row was seen: MODULE, FUNCTION, CLASS. Sorting by
  // count(*) works, even inside a comparison, where RETURN also has count(*); sorting by
  // max(n.size), which RETURN lacks, leaves the groups in first-seen order.
  expect_results(
      *this,
      {
          {"MATCH (n:NOPE) RETURN count(*)", R"j(["COUNT(*)"] | [[0]])j"},
          {"MATCH (n:NOPE) RETURN n.type, count(*)", R"j(["n.type","COUNT(*)"] | [])j"},
          {"MATCH (n:NOPE) RETURN sum(n.size), avg(n.size), min(n.size)",
           R"j(["SUM(n.size)","AVG(n.size)","MIN(n.size)"] | [[0,null,null]])j"},
          {"MATCH (n) RETURN n.type, count(n)", R"j(["n.type","COUNT(n)"] | [["MODULE",2],["FUNCTION",3],["CLASS",1]])j"},
          {"MATCH (n:FUNCTION) RETURN sum(n.size), avg(n.size), min(n.size), max(n.name), count(n.size), count(*)",
           R"j(["SUM(n.size)","AVG(n.size)","MIN(n.size)","MAX(n.name)","COUNT(n.size)","COUNT(*)"] | )j"
           R"j([[12,6.0,5,"run",2,3]])j"},
          {"MATCH (n) RETURN sum(n.size)", R"j(["SUM(n.size)"] | [[54.5]])j"},
          {"MATCH (n:FUNCTION) RETURN min(n.tag)",
           "error: Execution error: MIN cannot compare values of different types: Int vs String"},
          {"MATCH (n) RETURN sum(n.name)", "error: Execution error: SUM requires a numeric argument, got String"},
          {"MATCH (n) RETURN avg(n)", "error: Execution error: AVG requires a numeric argument, got Node"},
          {"MATCH (n) RETURN n.type AS t, count(*) AS c ORDER BY count(*), n.type",
           R"j(["t","c"] | [["CLASS",1],["MODULE",2],["FUNCTION",3]])j"},
          {"MATCH (n) RETURN count(*) AS c, n.type AS t ORDER BY t", R"j(["c","t"] | [[1,"CLASS"],[3,"FUNCTION"],[2,"MODULE"]])j"},
          {"MATCH (n) RETURN n.type AS t, count(*) AS c ORDER BY max(n.size)",
           R"j(["t","c"] | [["MODULE",2],["FUNCTION",3],["CLASS",1]])j"},
          {"MATCH (n) RETURN n.type, count(*) ORDER BY count(*) > 1 DESC, n.type",
           R"j(["n.type","COUNT(*)"] | [["FUNCTION",3],["MODULE",2],["CLASS",1]])j"},
          {"MATCH (n) RETURN count(*) LIMIT 0", R"j(["COUNT(*)"] | [])j"},
      });
}

TEST(CypherAggregation, NumericEdgeCases) {
  FakeGraphStore store;
  // The first two v values are the largest 64-bit integer and 1, so their sum is just out of
  // range. The f values 1, 2.5 and 3 add up to 6.5, and the average divides by 3 because node 4
  // has no f. Leaving out 2.5 makes the sum the integer 4, not 4.0.
  const std::pair<u128, const char*> nodes[] = {
      {1, R"j({"v": 9223372036854775807, "g": 1, "f": 1})j"}, {2, R"j({"v": 1, "g": 1.0, "f": 2.5})j"},
      {3, R"j({"g": 0.0, "f": 3})j"}, {4, R"j({"g": -0.0})j"}};
  for (const auto& [id, meta] : nodes) store.add_node(id, "N").metadata = meta;
  const std::pair<const char*, const char*> cases[] = {
      // An integer sum that leaves the 64-bit range is an error, not a wrapped value.
      {"MATCH (n:N) RETURN sum(n.v)", "error: Execution error: SUM of integers overflows the 64-bit range"},
      {"MATCH (n:N) RETURN sum(n.f), min(n.f), max(n.f), avg(n.f)", "[[6.5,1,3,2.1666666666666665]]"},
      {"MATCH (n:N) WHERE n.f <> 2.5 RETURN sum(n.f)", "[[4]]"},
      // Int 1 and Float 1.0 share a group, shown as the first row's value;
      // 0.0 and -0.0 do not.
      {"MATCH (n:N) RETURN n.g, count(*)", "[[1,2],[0.0,1],[-0.0,1]]"},
  };
  for (const auto& [query, expected] : cases) {
    SCOPED_TRACE(query);
    auto r = execute_query(store, query, {});
    EXPECT_EQ(r.ok() ? nlohmann::json(r.value().rows).dump() : "error: " + r.error().display(), expected);
  }
}

// The deepest trees and longest patterns the parser accepts evaluate,
// clone and release without exhausting the stack (the sanitizer build has
// the largest frames).
TEST(CypherLimits, DeepestAcceptedQueriesRun) {
  // One node with an edge to itself gives each hop a single way to continue, so even the longest
  // pattern yields one row and the test stresses depth, not the number of results.
  FakeGraphStore store;
  store.add_node(1, "F", "a");
  store.add_edge(1, 1, "SELF");
  // No comparison with 'z' holds for the node named "a", so the long OR chain cannot be decided
  // early: the result rests on the nested comparison placed at its end.
  std::string chain = "n.name = 'z'";
  for (int i = 0; i < 800; ++i) chain += " OR n.name = 'z'";
  std::string nested = std::string(190, '(') + "n.name = 'a'" + std::string(190, ')');
  std::string hops = "MATCH (n)";
  // Each hop names n again, so the pattern closes on the same node at every step.
  for (size_t i = 0; i < CypherParser::kMaxHops; ++i) hops += "-[:SELF]->(n)";
  const std::pair<std::string, std::string> cases[] = {
      {"MATCH (n) WHERE " + chain + " OR " + nested + " RETURN count(*) ORDER BY " + chain, "[[1]]"},
      {hops + " RETURN n.name", R"j([["a"]])j"},
  };
  for (const auto& [query, rows] : cases) {
    auto r = execute_query(store, query, {});
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(nlohmann::json(r.value().rows).dump(), rows);
  }
}

// The message gives the function name in upper case and the clause it stands in. Property maps are
// checked on the first node and on the far node of a hop. In the last case, position 6 counts from
// zero and points at the n after "MATCH ".
TEST_F(CypherQueryTest, UnsupportedFunctionsNameTheirClause) {
  const std::string tail = " (supported: COUNT, SUM, AVG, MIN, MAX); scalar functions are not implemented";
  // The strings behind c_str() are temporaries that live until this whole statement ends, which
  // covers the call. Moving the list into a variable first would leave its pointers dangling.
  expect_results(
      *this,
      {
          {"MATCH (n) RETURN toLower(n.name)", ("error: Plan error: Unsupported function 'TOLOWER' in RETURN" + tail).c_str()},
          {"MATCH (n) WHERE size(n) > 1 RETURN n", ("error: Plan error: Unsupported function 'SIZE' in WHERE" + tail).c_str()},
          {"MATCH (n) RETURN n ORDER BY rand()", ("error: Plan error: Unsupported function 'RAND' in ORDER BY" + tail).c_str()},
          {"MATCH (n {name: upper('x')}) RETURN n",
           ("error: Plan error: Unsupported function 'UPPER' in node pattern properties" + tail).c_str()},
          {"MATCH (n)-->(m {name: upper('x')}) RETURN n",
           ("error: Plan error: Unsupported function 'UPPER' in node pattern properties" + tail).c_str()},
          {"MATCH (n) RETURN count(max(n.size))", R"j(["COUNT(MAX(n.size))"] | [[0]])j"},
          {"MATCH n RETURN n", "error: Parse error: Parse error at 6: expected '('"},
      });
}

TEST_F(CypherQueryTest, LimitsDeadlineAndCancellation) {
  datalog::QueryLimits small;
  small.max_results = 2;
  // Three functions exceed a limit of 2. LIMIT 0 avoids the error because no row has to be held,
  // and the two modules below show that reaching the limit exactly is allowed.
  EXPECT_EQ(run("MATCH (n:FUNCTION) RETURN n.name", small),
            "error: Execution error: Intermediate result limit exceeded (2)");
  EXPECT_EQ(run("MATCH (n:FUNCTION) RETURN n.name LIMIT 0", small), R"j(["n.name"] | [])j");
  EXPECT_EQ(run("MATCH (n:MODULE) RETURN n.name", small), R"j(["n.name"] | [["app"],["lib"]])j");

  datalog::QueryLimits past;
  // A deadline already in the past makes the outcome independent of how fast the machine is.
  past.deadline = datalog::QueryLimits::Clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(run("MATCH (n) RETURN n", past), "error: Query timed out");

  datalog::QueryLimits cancelled;
  auto flag = std::make_shared<std::atomic<bool>>(true);
  cancelled.cancel = flag;
  // The flag is set before the query starts, so cancellation must be noticed even for a small
  // scan. Moving cancelled gives up its reference to the flag, which the count below depends on.
  EXPECT_EQ(run("MATCH (n) RETURN count(*)", std::move(cancelled)), "error: Query cancelled");
  EXPECT_EQ(flag.use_count(), 1);  // the query keeps no reference after it returns
}

// The result limit counts what a query must hold or return (result rows,
// the groups of an aggregation, a sort's buffer, a walk's visited set), not
// the rows that stream through: with a limit of 2 over six nodes, counts,
// filtered scans, LIMITs and walks that stop early all answer.
TEST_F(CypherQueryTest, ResultLimitCountsWhatIsHeldNotWhatStreams) {
  datalog::QueryLimits small;
  small.max_results = 2;
  // The passing cases hold at most two items: the sort with LIMIT 2 keeps two of six rows,
  // grouping by file makes two groups, and the walk from main stops at run, its first result. In
  // the failing walk, app has three outgoing edges, so the visited set passes 2 before LIMIT 1 can
  // end it.
  const QueryCase cases[] = {
      {"MATCH (n) RETURN count(*)", R"j(["COUNT(*)"] | [[6]])j"},
      {"MATCH (n:FUNCTION) RETURN count(*) AS c, count(n)", R"j(["c","COUNT(n)"] | [[3,3]])j"},
      {"MATCH (n:FUNCTION) RETURN count(*) LIMIT 0", R"j(["COUNT(*)"] | [])j"},
      {"MATCH (n) WHERE n.size > 1 RETURN count(*)", R"j(["COUNT(*)"] | [[5]])j"},
      {"MATCH (n) WHERE n.name = 'helper' RETURN n.name", R"j(["n.name"] | [["helper"]])j"},
      {"MATCH (n) WHERE n.name STARTS WITH 'he' AND n.size = 7 RETURN n.name", R"j(["n.name"] | [["helper"]])j"},
      {"MATCH (n) WHERE 7.0 = n.size RETURN n.name", R"j(["n.name"] | [["helper"]])j"},
      {"MATCH (n) RETURN n.name LIMIT 2", R"j(["n.name"] | [["app"],["lib"]])j"},
      {"MATCH (n) RETURN n.name, n.size ORDER BY n.size DESC LIMIT 2", R"j(["n.name","n.size"] | [["main",null],["lib",30]])j"},
      {"MATCH (n) RETURN n.file, count(*) ORDER BY count(*) DESC LIMIT 1", R"j(["n.file","COUNT(*)"] | [["src/app.py",3]])j"},
      {"MATCH (a {name: 'main'})-[:CALLS*]->(b) RETURN b.name LIMIT 1", R"j(["b.name"] | [["run"]])j"},
      {"MATCH (a:MODULE)-[:CONTAINS]->(f) WHERE a.name = 'app' AND f.name <> a.name RETURN f.name",
       R"j(["f.name"] | [["run"],["main"]])j"},
      {"MATCH (a:MODULE)-[:CONTAINS]->(f) RETURN f.name", "error: Execution error: Intermediate result limit exceeded (2)"},
      {"MATCH (n) RETURN n.type, count(*)", "error: Execution error: Aggregate intermediate result limit exceeded (2)"},
      {"MATCH (n) RETURN n.name ORDER BY n.name", "error: Execution error: Sort intermediate result limit exceeded (2)"},
      {"MATCH (a {name: 'app'})-[*]->(b) RETURN b.name LIMIT 1",
       "error: Execution error: Intermediate result limit exceeded (2)"},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(run(c.query, small), c.result);
  }
  // Three types make three groups, so raising the limit by one lets the aggregation that failed
  // above succeed.
  datalog::QueryLimits three;
  three.max_results = 3;
  EXPECT_EQ(run("MATCH (n) RETURN n.type, count(*)", three), R"j(["n.type","COUNT(*)"] | [["MODULE",2],["FUNCTION",3],["CLASS",1]])j");
}

// Over the engine, a scan reads its nodes from segment columns: only the
// fields the query reads, metadata members from typed columns once a segment
// is large enough for them. Every answer must be the one the store double
// gives for the same graph, whose nodes are always read in full.
TEST(CypherOverEngine, AnswersAsTheStoreDouble) {
  const char* const types[] = {"FUNCTION", "CLASS", "VARIABLE"};
  const auto metadata_of = [](uint64_t i) -> std::optional<std::string> {
    switch (i % 7) {
      case 0: return std::nullopt;
      case 1: return fmt::format(R"({{"size":{},"line":{}}})", i % 97, i % 1000);
      case 2: return fmt::format(R"({{"size":{}.5,"tag":"x"}})", i % 89);
      case 3: return fmt::format(R"({{"size":"{}","line":{}}})", i % 97, i % 13);
      case 4: return fmt::format(R"({{"size":{{"inner":{}}},"line":{}}})", i % 5, i % 1000);
      case 5: return fmt::format(R"({{"line":{},"tag":"caf\u00e9","size":{}}})", i % 1000, i % 61);
      default: return R"({"size":null,"flag":true})";
    }
  };
  auto engine = graph::testing::memory_engine();
  FakeGraphStore fake;
  std::vector<graph::EngineNode> nodes;
  // The files share a directory, so one shard holds them all: a segment
  // large enough for typed columns.
  for (uint64_t i = 0; i < 6000; ++i) {
    // Ids start at 1, one above i, while names and semantic ids use i itself and are unique. The
    // 40 file names share the 6000 nodes evenly, 150 each.
    graph::EngineNode n = graph::testing::node(i + 1, types[i % 3], fmt::format("n{}", i),
                                               fmt::format("src/m{}.rs", i % 40), metadata_of(i));
    n.semantic_id = fmt::format("sem{}", i);
    // Exported nodes' records carry it in their metadata, which the engine
    // reads back through its own node reading.
    n.exported = i % 11 == 0;
    // The double must get its node first, because the push_back below moves n away.
    fake.add_node(n);
    nodes.push_back(std::move(n));
  }
  ASSERT_TRUE(engine->add_nodes(std::move(nodes)).ok());
  std::vector<graph::EngineEdge> edges;
  // Steps of 7 give separate pairs, (1, 2), (8, 9) and so on, so no node has more than one edge.
  // The bound keeps the target among the ids created above.
  for (uint64_t i = 1; i + 1 < 6000; i += 7) {
    fake.add_edge(i, i + 1, "CALLS");
    edges.push_back(graph::testing::edge(i, i + 1, "CALLS"));
  }
  ASSERT_TRUE(engine->add_edges(std::move(edges), false).ok());
  ASSERT_TRUE(engine->flush().ok());
  uint64_t largest = 0;
  for (const graph::ShardDiagnostics& shard : engine->shard_diagnostics()) largest = std::max(largest, shard.node_count);
  // Guards the purpose of the test: with too few records in a shard the queries could still agree
  // without the typed columns being read.
  EXPECT_GE(largest, storage::NodeSegmentMemo::kMinColumnRecords);
  // Rows are compared in order, so queries that can return several rows sort by keys that leave no
  // ties, adding the unique name or the file where the first key repeats. The filters mix number
  // types, put the literal on the left, or compare a boolean with a number, so that column reads
  // and full reads must agree on conversions too.
  const char* const queries[] = {
      "MATCH (n:CLASS) WHERE n.size > 50 RETURN count(*)",
      "MATCH (n) WHERE n.size >= 10 AND n.size < 20.5 RETURN count(*)",
      "MATCH (n) WHERE n.size <> 5 RETURN count(*)",
      "MATCH (n) WHERE 40 > n.size AND n.line >= 3 RETURN count(*)",
      "MATCH (n) WHERE n.flag <> 1 RETURN count(*)",
      "MATCH (n:FUNCTION) WHERE n.size <= 2.5 RETURN n.name, n.size ORDER BY n.name LIMIT 5",
      "MATCH (n) WHERE n.size = 7 RETURN n.name ORDER BY n.name",
      "MATCH (n:VARIABLE) RETURN n.name, n.line ORDER BY n.line DESC, n.name LIMIT 10",
      "MATCH (n:VARIABLE) RETURN n.name, n.line ORDER BY n.line, n.name DESC LIMIT 7",
      "MATCH (n:CLASS) RETURN n.file AS file, count(*) AS c ORDER BY c DESC, file LIMIT 5",
      "MATCH (n) WHERE n.tag = 'x' RETURN n.name ORDER BY n.name LIMIT 5",
      "MATCH (n) WHERE n.tag STARTS WITH 'caf' RETURN count(*)",
      "MATCH (n) WHERE n.flag = true RETURN n.type, count(*) ORDER BY n.type",
      "MATCH (n) RETURN n ORDER BY n.name LIMIT 3",
      "MATCH (n) RETURN n.semanticId, n.type, n.id ORDER BY n.semanticId DESC LIMIT 3",
      "MATCH (n:FUNCTION) RETURN max(n.line), min(n.line), sum(n.line), count(n.size)",
      "MATCH (n:FUNCTION) WHERE n.line > 990 RETURN n.name, n.file ORDER BY n.name LIMIT 4",
      "MATCH (n:FUNCTION) RETURN n.name LIMIT 0",
      "MATCH (a:FUNCTION)-[:CALLS]->(b) WHERE a.size > 20 RETURN a.name, b.name, b.line ORDER BY a.name LIMIT 5",
      "MATCH (a:CLASS)-[:CALLS]->(b) RETURN a, b ORDER BY a.name DESC LIMIT 3",
      "MATCH (a:VARIABLE)-[:CALLS]->(b) RETURN count(*), count(b), max(a.line)",
      // Counts grouped by fixed fields, read from the columns.
      "MATCH (n) RETURN n.type, n.file AS f, count(*) AS c, count(n) ORDER BY n.type, f",
      "MATCH (n:FUNCTION) RETURN n.name AS name, count(*) ORDER BY name DESC LIMIT 5",
      "MATCH (n:CLASS) RETURN count(n), count(*)",
      "MATCH (n:NOSUCH) RETURN count(n)",
      "MATCH (n:NOSUCH) RETURN n.file, count(n)",
      "MATCH (n:CLASS {name: 'n5'}) RETURN n.file, count(*)",
      "MATCH (n:VARIABLE) WHERE n.size > 30 RETURN n.file AS f, count(*) AS c ORDER BY c DESC, f LIMIT 3",
      "MATCH (n) RETURN n.exported, count(*) ORDER BY n.exported",
  };
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    auto expected = execute_query(fake, query, {});
    auto got = execute_query(*engine, query, {});
    ASSERT_TRUE(expected.ok()) << expected.error().display();
    ASSERT_TRUE(got.ok()) << got.error().display();
    // Compares the serialized rows, so 2 and 2.0 count as different answers.
    EXPECT_EQ(nlohmann::json(got.value().rows).dump(), nlohmann::json(expected.value().rows).dump());
  }
  // The groups are what the aggregation holds, however it reads them.
  datalog::QueryLimits small;
  // One less than the 40 files, so grouping by file must fail. The classes alone also cover all
  // 40, because 3 and 40 share no factor, and the filtered query therefore hits the same limit.
  small.max_results = 39;
  for (const char* query : {"MATCH (n) RETURN n.file, count(*)", "MATCH (n:CLASS) RETURN n.file, count(n)"}) {
    SCOPED_TRACE(query);
    auto got = execute_query(*engine, query, small);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().display(), "Execution error: Aggregate intermediate result limit exceeded (39)");
  }
}

// The handler returns typed replies instead of the text used above, so each variant is checked
// before it is read. One cancel flag serves all three calls and stays unset for the first two.
TEST_F(CypherQueryTest, HandlerReplies) {
  const runtime::CancelFlag cancel = runtime::make_cancel_flag();
  protocol::Response ok = handle_cypher_query(store, {"MATCH (n:MODULE) RETURN n.name, n.size", false}, cancel);
  auto* result = std::get_if<protocol::CypherResult>(&ok);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->columns, (std::vector<std::string>{"n.name", "n.size"}));
  EXPECT_EQ(nlohmann::json(result->rows).dump(), R"j([["app",10],["lib",30]])j");
  EXPECT_EQ(result->row_count, 2u);

  protocol::Response failed = handle_cypher_query(store, {"MATCH (n) RETURN n SKIP 1", false}, cancel);
  auto* error = std::get_if<protocol::Error>(&failed);
  ASSERT_NE(error, nullptr);
  // SKIP is not accepted after a complete query. Counting from zero, position 19 is its first
  // letter, and the message quotes the rest of the input from there.
  EXPECT_EQ(error->error, "Parse error: Parse error at 19: unexpected input after query: 'SKIP 1'");

  // This must come after the other calls, since they share the flag. The query itself is valid, so
  // the error can only come from the cancellation.
  cancel->store(true);
  protocol::Response stopped = handle_cypher_query(store, {"MATCH (n) RETURN n", false}, cancel);
  ASSERT_NE(std::get_if<protocol::Error>(&stopped), nullptr);
  EXPECT_EQ(std::get<protocol::Error>(stopped).error, "Query cancelled");
}

}  // namespace
}  // namespace quor::cypher
