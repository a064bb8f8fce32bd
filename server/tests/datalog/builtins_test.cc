/*
 * Pins the rows that the Datalog built-ins return, mostly on the small code graph that
 * build_code_fixture puts into an in-memory store. Tests hand tables of queries to check, which
 * evaluates them and compares the rendered rows. A row lists its bindings by variable name; an
 * empty string is a match that binds nothing, and an empty list is no match. Rows are sorted as
 * text, so X=16 comes before X=2. Further tests build chains to find step limits, make single
 * store operations fail, and call the text helpers in eval directly.
 */
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "datalog/builtins.h"
#include "fixture_graph.h"

namespace quor::datalog {
namespace {

using testing::build_code_fixture;
using testing::FakeGraphStore;
using testing::run_query;
using Expected = std::vector<std::string>;

struct Case {
  const char* query;
  Expected rows;  // sorted
  // Used for atoms with too little bound, such as path(X, Y), where evaluating the atom itself
  // must give no rows.
  bool direct = false;  // evaluate as one atom, bypassing literal ordering
};

class BuiltinsTest : public ::testing::Test {
 protected:
  // GoogleTest makes a new fixture object for each test, so the graph is filled afresh and no test
  // sees another's changes.
  void SetUp() override { build_code_fixture(store_); }
  void check(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      EXPECT_EQ(c.direct ? testing::run_atom(store_, c.query) : run_query(store_, c.query), c.rows) << c.query;
    }
  }
  FakeGraphStore store_;
};

// A trailing star selects by prefix when the id is a variable, but with a bound id the type is
// compared literally, so node(2, "FUNC*") finds nothing. An id may carry a plus sign, while "-2",
// "+" and abc are not ids and give no rows rather than an error. A wildcard id still yields one
// row per match.
TEST_F(BuiltinsTest, NodeAndType) {
  check({
      {R"(node(X, "FUNCTION"))", {"X=16", "X=2", "X=3"}},
      {R"(type(X, "FUNCTION"))", {"X=16", "X=2", "X=3"}},
      {R"(node(_, "FUNCTION"))", {"", "", ""}},
      {"node(2, T)", {"T=FUNCTION"}},
      {R"(node("+2", T))", {"T=FUNCTION"}},
      {"node(abc, T)", {}},
      {R"(node("-2", T))", {}},
      {R"(node("+", T))", {}},
      {"node(99, _)", {}},
      {"node(2, _)", {""}},
      {R"(node(2, "FUNCTION"))", {""}},
      {R"(node(2, "FUNC*"))", {}},
      {R"(node(X, "FUNC*"))", {"X=16", "X=2", "X=3"}},
      {"node(X, X)", {}},
  });
  Expected all = run_query(store_, "node(X, T)");
  EXPECT_EQ(all.size(), 18u);
  EXPECT_THAT(all, ::testing::Contains("T=SCOPE X=15"));
  EXPECT_EQ(run_query(store_, "node(_, _)").size(), 18u);
}

// Parallel edges are not merged: 2 reaches 3 by CALLS and READS_FROM, so edge(2, 3) gives two
// empty rows. For incoming, the first argument is the target and the second the source. Too few
// arguments give no rows.
TEST_F(BuiltinsTest, EdgeAndIncoming) {
  check({
      {"edge(X, X, T)", {"T=CALLS X=3"}},
      {"edge(X, abc, T)", {}},
      {"incoming(abc, X, T)", {}},
      {R"(edge(2, Y, "CALLS"))", {"Y=3"}},
      {"edge(2, 3, T)", {"T=CALLS", "T=READS_FROM"}},
      {"edge(2, 3, _)", {"", ""}},
      {"edge(2, 3)", {"", ""}},
      {R"(edge(X, 3, "CALLS"))", {"X=2", "X=3"}},
      {R"(incoming(3, X, "CALLS"))", {"X=2", "X=3"}},
      {"incoming(8, X, T)", {"T=IMPORTS_FROM X=13", "T=IMPORTS_FROM X=14"}},
      {R"(edge(X, Y, "IMPORTS_FROM"))", {"X=13 Y=8", "X=14 Y=8"}},
      {"edge(X)", {}},
  });
  EXPECT_EQ(run_query(store_, "edge(X, Y, T)").size(), 12u);
}

// A path needs at least one step, so path(2, 2) fails while path(3, 3) holds through the CALLS
// edge from 3 to itself. A wildcard end asks whether a path exists: path(_, 3) gives one row
// although three sources reach 3.
TEST_F(BuiltinsTest, Path) {
  check({
      {"path(1, Y)", {"Y=16", "Y=2", "Y=3", "Y=6", "Y=7"}},
      {"path(2, 2)", {}},
      {"path(3, 3)", {""}},
      {"path(4, _)", {""}},
      {"path(5, _)", {}},
      {"path(X, 3)", {"X=1", "X=2", "X=3"}},
      {"path(_, 3)", {""}},
      {"path(X, Y)", {}, true},
      {"path(X, abc)", {}},
      {"path(1, 2)", {""}},
  });
}

// Node 1000 + n lies n edges from 1000, so 1101 is 101 steps away and found, while 1102 is 102
// steps away and not. The backward search has the same limit: 1001 still reaches 1102, and 1000
// does not.
TEST_F(BuiltinsTest, PathReachesAHundredAndOneSteps) {
  FakeGraphStore chain;
  for (uint64_t i = 0; i <= 102; ++i) chain.add_node(1000 + i, "NODE");
  for (uint64_t i = 0; i < 102; ++i) chain.add_edge(1000 + i, 1001 + i, "NEXT");
  EXPECT_EQ(run_query(chain, "path(1000, 1101)"), Expected{""});
  EXPECT_EQ(run_query(chain, "path(1000, 1102)"), Expected{});
  EXPECT_THAT(run_query(chain, "path(X, 1101)"), ::testing::Contains("X=1000"));
  Expected before = run_query(chain, "path(X, 1102)");
  EXPECT_THAT(before, ::testing::Not(::testing::Contains("X=1000")));
  EXPECT_THAT(before, ::testing::Contains("X=1001"));
}

// Numbers and booleans come back as text. Missing keys, and the tags and info keys, give no row,
// and neither does a wildcard id.
TEST_F(BuiltinsTest, Attr) {
  check({
      {"attr(2, exported, V)", {"V=true"}},
      {"attr(3, exported, V)", {"V=false"}},
      {"attr(15, name, V)", {}},
      {"attr(15, type, V)", {"V=SCOPE"}},
      {R"(attr(2, "info.lang", V))", {"V=flat"}},
      {R"(attr(2, "info.kind", V))", {"V=fn"}},
      {R"(attr(2, "info..kind", V))", {}},
      {"attr(2, lines, V)", {"V=12"}},
      {"attr(2, ratio, V)", {"V=0.5"}},
      {"attr(2, tags, V)", {}},
      {"attr(2, nothing, V)", {}},
      {"attr(2, info, V)", {}},
      {"attr(2, K, V)", {}, true},
      {"attr(2, id, V)", {"V=2"}},
      {"attr(2, semantic_id, V)", {"V=fn:main"}},
      {"attr(3, semantic_id, V)", {}},
      {"attr(2, version, V)", {}},
      {"attr(2, name, main)", {""}},
      {"attr(2, name, _)", {""}},
      {"attr(2, lines, 12)", {""}},
      {"attr(abc, name, V)", {}},
      {"attr(_, name, V)", {}},
  });
}

// With a variable id the attribute value selects the nodes by exact match. The star is no wildcard
// here, unlike in node(X, "FUNC*").
TEST_F(BuiltinsTest, AttrWithVariableIdIsAnExactTest) {
  check({
      {"attr(X, name, main)", {"X=2"}},
      {"attr(X, name, mai)", {}},
      {R"(attr(X, type, "FUNC*"))", {}},
      {R"(attr(X, type, "FUNCTION"))", {"X=16", "X=2", "X=3"}},
      {"attr(X, exported, true)", {"X=2"}},
      {"attr(X, exported, yes)", {}},
      {"attr(X, lines, 5)", {"X=3"}},
      {R"(attr(X, lines, "5"))", {"X=3"}},
      {R"(attr(X, "info.kind", fn))", {"X=2"}},
      {R"(attr(X, semantic_id, "fn:main"))", {"X=2"}},
      {"attr(X, id, 3)", {"X=3"}},
      {"attr(X, id, 99)", {}},
      {R"(attr(X, file, "src/b.rs"))", {"X=12", "X=4", "X=5", "X=8"}},
  });
  // Node 2 is the single exported one, so the other 17 of the 18 nodes count as false, including
  // those that have no such flag.
  EXPECT_EQ(run_query(store_, "attr(X, exported, false)").size(), 17u);
}

TEST_F(BuiltinsTest, AttrEdge) {
  check({
      {R"(attr_edge(2, 3, "CALLS", line, V))", {"V=4"}},
      {R"(attr_edge(2, 3, "CALLS", line, 4))", {""}},
      {R"(attr_edge(2, 3, "READS_FROM", line, V))", {}},
      {R"(attr_edge(2, 6, "CALLS", line, V))", {}},
      {R"(attr_edge(2, 3, "CALLS", line))", {}},
  });
}

// The ordering tests compare numbers, so "10" is above "9" although it sorts lower as text, and
// input that is not a number makes them fail. neq compares text, so "01" and "1" differ. An empty
// prefix or substring matches.
TEST_F(BuiltinsTest, ComparisonsAndTextTests) {
  check({
      {R"(gt("10", "9"))", {""}},
      {"gt(10, 9)", {""}},
      {R"(gt("9", "10"))", {}},
      {R"(gte("1", "1.0"))", {""}},
      {R"(lte("1.0", "1"))", {""}},
      {R"(gt(abc, "1"))", {}},
      {R"(gt("NaN", "1"))", {}},
      {R"(lt("-5", "3"))", {""}},
      {R"(gt("340282366920938463463374607431768211455", "1"))", {""}},
      {R"(gt("1e3", "999"))", {""}},
      {"lte(2.5, 3)", {""}},
      {R"(neq("01", "1"))", {""}},
      {"neq(a, a)", {}},
      {R"(starts_with(abc, ""))", {""}},
      {"starts_with(ab, abc)", {}},
      {"not_starts_with(ab, abc)", {""}},
      {"not_starts_with(abc, ab)", {}},
      {"starts_with(123, 12)", {""}},
      {R"(string_contains(abc, ""))", {""}},
      {"string_contains(abc, bc)", {""}},
      {"string_contains(abc, bd)", {}},
  });
}

TEST_F(BuiltinsTest, ComparisonsAcceptBoundNumbers) {
  check({
      {"node(X, _), attr(X, lines, N), gt(N, 6)", {"N=12 X=2"}},
      {"gt(N, 3), attr(X, lines, N), node(X, T)", {"N=12 T=FUNCTION X=2", "N=5 T=FUNCTION X=3"}},
  });
}

// resolved_import gives one row per import edge, so the two imports of 8 from src/a.rs repeat the
// same row. A shared count of zero is still a row, C=0. same_dir_module leaves out the file
// itself, and files without a directory count as neighbours of each other.
TEST_F(BuiltinsTest, CodeStructureRelations) {
  check({
      {"parent_function(7, F)", {"F=2"}},
      {"parent_function(16, F)", {"F=2"}},
      {"parent_function(2, F)", {}},
      {"parent_function(6, F)", {"F=2"}},
      {"parent_function(5, F)", {}},
      {"parent_function(7, 2)", {""}},
      {"parent_function(7, 3)", {}},
      {"resolved_import(F, 8)", {"F=src/a.rs", "F=src/a.rs"}},
      {R"(resolved_import("src/a.rs", T))", {"T=8", "T=8"}},
      {R"(resolved_import("src/a.rs", 8))", {"", ""}},
      {"resolved_import(F, T)", {}, true},
      {R"(same_dir_module("src/a.rs", M))", {"M=src/b.rs"}},
      {R"(same_dir_module("top.rs", M))", {"M=other.rs"}},
      {R"(shared_import_count("src/a.rs", "src/b.rs", C))", {"C=1"}},
      {R"(shared_import_count("src/a.rs", "src/sub/c.rs", C))", {"C=0"}},
      {R"(shared_import_count("src/a.rs", "src/sub/c.rs", _))", {""}},
      {R"(shared_import_count("src/a.rs", "src/b.rs", 1))", {""}},
  });
}

// Node 500 + k lies k CONTAINS edges below the function, so 521 is 21 steps down and still finds
// it, while 522 is one step too deep.
TEST_F(BuiltinsTest, ParentFunctionSearchesTwentyOneStepsUp) {
  FakeGraphStore g;
  g.add_node(500, "FUNCTION", "top");
  for (uint64_t k = 1; k <= 22; ++k) {
    g.add_node(500 + k, "SCOPE");
    g.add_edge(500 + k - 1, 500 + k, "CONTAINS");
  }
  EXPECT_EQ(run_query(g, "parent_function(521, F)"), Expected{"F=500"});
  EXPECT_EQ(run_query(g, "parent_function(522, F)"), Expected{});
}

TEST_F(BuiltinsTest, StorageErrorsSurfaceAsErrorText) {
  // Pairs a store operation with a query that has to reach it. path(1, Y) appears twice because it
  // uses both neighbors and bfs.
  const std::pair<const char*, const char*> cases[] = {
      {"get_node", "node(2, T)"},
      {"find_by_type", R"(node(X, "FUNCTION"))"},
      {"count_nodes_by_type", "node(X, T)"},
      {"get_edges_by_type", R"(edge(X, Y, "CALLS"))"},
      {"get_all_edges", "edge(X, Y)"},
      {"get_outgoing_edges", "edge(2, Y)"},
      {"neighbors", "path(1, Y)"},
      {"bfs", "path(1, Y)"},
      {"find_by_attr", "attr(X, name, main)"},
      {"find_by_attr_streaming", R"(node(X, "FUNCTION"), edge(X, Y, "CALLS"))"},
  };
  for (const auto& [operation, query] : cases) {
    // A new store for each case keeps an earlier injected failure from reaching the next query.
    FakeGraphStore g;
    build_code_fixture(g);
    g.fail_operation(operation);
    EXPECT_EQ(run_query(g, query),
              Expected{fmt::format("error: Datalog storage read failed ({}): IO error: injected read failure", operation)})
        << query;
  }
}

// A key that contains the dot itself wins over the nested path, so "a.b" gives "whole"; without
// that key the lookup descends and gives "true". Null and objects have no scalar text and give
// nullopt, as does a path with an empty first part.
TEST(BuiltinOps, JsonLookupAndScalarText) {
  auto json = nlohmann::json::parse(R"({"a":{"b":true},"a.b":"whole","n":3,"f":1.5,"z":null,"o":{}})");
  EXPECT_EQ(eval::json_lookup(json, "a.b"), "whole");
  EXPECT_EQ(eval::json_lookup(json, "n"), "3");
  EXPECT_EQ(eval::json_lookup(json, "f"), "1.5");
  EXPECT_EQ(eval::json_lookup(json, "z"), std::nullopt);
  EXPECT_EQ(eval::json_lookup(json, "o"), std::nullopt);
  EXPECT_EQ(eval::json_lookup(json, ""), std::nullopt);
  EXPECT_EQ(eval::json_lookup(nlohmann::json::parse(R"({"a":{"b":true}})"), "a.b"), "true");
  EXPECT_EQ(eval::json_lookup(nlohmann::json::parse(R"({"a":{"b":true}})"), ".a"), std::nullopt);
}

// nullopt means that the texts cannot be compared as numbers, which is distinct from a comparison
// that is false. Infinity and the empty text fall under it.
TEST(BuiltinOps, CompareNumericText) {
  using eval::CompareOp;
  EXPECT_EQ(eval::compare_numeric_text("-170141183460469231731687303715884105728", "0", CompareOp::Lt), true);
  EXPECT_EQ(eval::compare_numeric_text("+5", "5", CompareOp::Gte), true);
  EXPECT_EQ(eval::compare_numeric_text("inf", "5", CompareOp::Gt), std::nullopt);
  EXPECT_EQ(eval::compare_numeric_text("", "5", CompareOp::Gt), std::nullopt);
}

}  // namespace
}  // namespace quor::datalog
