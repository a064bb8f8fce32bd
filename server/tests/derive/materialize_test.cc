// The snapshot view, write-back, durable pins, the materialize cache and the
// driver over real engines (in memory, and on disk where pins matter).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <random>
#include <regex>
#include <thread>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "derive/exec.h"
#include "derive/materialize.h"
#include "derive/packs.h"
#include "derive/parser_ext.h"
#include "blake3_hash.h"
#include "derive/packs.h"
#include "derive/pin.h"
#include "derive/rule_hash.h"
#include "derive/snapshot_view.h"
#include "engine_test_support.h"
#include "graph/database_dir.h"
#include "no_limits.h"
#include "../storage_v2/resident_pages.h"

namespace quor::derive {
namespace {

using graph::testing::edge;
using graph::testing::node;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testing::no_limits;

void put(graph::GraphEngineV2& e, std::vector<graph::EngineNode> nodes, std::vector<graph::EngineEdge> edges) {
  if (!nodes.empty()) {
    ASSERT_TRUE(e.add_nodes(std::move(nodes)).ok());
  }
  if (!edges.empty()) {
    ASSERT_TRUE(e.add_edges(std::move(edges), true).ok());
  }
  ASSERT_TRUE(e.flush().ok());
}

// The edges of a type as "src->dst metadata" lines, sorted.
std::vector<std::string> edges_of(const graph::GraphEngineV2& e, const std::string& type) {
  auto edges = e.get_edges_by_type(type);
  EXPECT_TRUE(edges.ok());
  std::vector<std::string> out;
  for (const auto& x : *edges) {
    out.push_back(common::u128_to_decimal(x.src) + "->" + common::u128_to_decimal(x.dst) + " " +
                  x.metadata.value_or(""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string source_of(std::string_view program, size_t rule = 0) {
  return rule_source_hash(parser_ext::parse_program(program).value().rules.at(rule).rule);
}

const char* kCallsProgram =
    "@materialize(edge_type = \"CALLS\") calls(A, B) :- edge(A, B, \"CALL_SITE\").";

std::unique_ptr<graph::GraphEngineV2> call_graph() {
  auto e = graph::GraphEngineV2::in_memory();
  put(*e,
      {node(1, "FUNCTION", "a", "x.js", R"({"async":true})", true), node(2, "FUNCTION", "b", "x.js"),
       node(3, "FUNCTION", "c", "y.js")},
      {edge(1, 2, "CALL_SITE", R"({"kind":"direct"})"), edge(2, 3, "CALL_SITE")});
  return e;
}

TEST(SnapshotViewTest, AnswersFromTheSnapshot) {
  auto e = call_graph();
  SnapshotView v(*e, e->snapshot());
  EXPECT_EQ(v.generation(), v.snapshot().version());
  EXPECT_EQ(v.nodes_of_type("FUNCTION").size(), 3u);
  EXPECT_EQ(v.node(1)->name, "a");
  EXPECT_FALSE(v.node(9).has_value());
  EXPECT_EQ(v.out_edges(1, "CALL_SITE").size(), 1u);
  EXPECT_EQ(v.in_edges(3, "CALL_SITE").at(0).src, 2u);
  EXPECT_EQ(v.edge_metadata(1, 2, "CALL_SITE"), std::optional<std::string>(R"({"kind":"direct"})"));
  EXPECT_FALSE(v.edge_metadata(2, 3, "CALL_SITE").has_value());
  EXPECT_EQ(v.edges_with_metadata("CALL_SITE").size(), 1u);
  EXPECT_THAT(v.node_metadata(1).value_or(""), HasSubstr("async"));
  const u128 some[] = {9, 1, 2};
  EXPECT_EQ(v.node_metadatas(some), (std::vector<std::optional<std::string>>{std::nullopt, v.node_metadata(1),
                                                                             std::nullopt}));
  auto ids = [&](std::string_view k, std::string_view val) {
    std::vector<uint64_t> out;
    for (const auto& n : v.nodes_with_attr(k, val)) out.push_back(static_cast<uint64_t>(n.id));
    return out;
  };
  EXPECT_THAT(ids("exported", "true"), ElementsAre(1));
  EXPECT_THAT(ids("exported", "false"), ElementsAre(2, 3));
  EXPECT_THAT(ids("exported", "yes"), ::testing::IsEmpty());
  EXPECT_THAT(ids("file", "x.js"), ElementsAre(1, 2));
  EXPECT_THAT(ids("async", "true"), ElementsAre(1));
  auto incoming = v.edges_of_type("CALL_SITE", true);
  ASSERT_EQ(incoming.size(), 2u);
  EXPECT_EQ(incoming[0].dst, 2u);
  FactIter edges = v.facts(true, kOrderIn);
  size_t n = 0;
  while (edges.next()) ++n;
  EXPECT_EQ(n, 2u);
  EXPECT_FALSE(v.facts(true, kOrderNodes).next().has_value());
  EXPECT_FALSE(v.read_failure().has_value());
  auto stats = plan_stats(*e, v.snapshot());
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->node_count, 3u);
  EXPECT_EQ(stats->edge_count, 2u);
  using Pairs = StoreView::EdgePairs;
  EXPECT_EQ(v.edge_pairs("CALL_SITE", false), (Pairs{{1, 2}, {2, 3}}));
  Pairs in = v.edge_pairs("CALL_SITE", true);
  std::sort(in.begin(), in.end());
  EXPECT_EQ(in, (Pairs{{2, 1}, {3, 2}}));
  EXPECT_TRUE(v.edge_pairs("EXTENDS", false).empty());
}

// The edges at one end of a node answer as the scans of their type do, in
// every snapshot: over several segments on disk, with edges deleted and
// written again since, from an id of no node, and from an older snapshot
// that still holds the edges deleted after it.
TEST(SnapshotViewTest, EdgesAtOneEndAnswerAsTheScansOfTheirType) {
  graph::testing::TempDir dir;
  auto opened = graph::open_or_create_default(dir.path() / "db");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  graph::GraphEngineV2& e = *opened->engine;
  constexpr uint64_t kNodes = 40;
  std::vector<graph::EngineNode> nodes;
  for (uint64_t n = 1; n <= kNodes; ++n) nodes.push_back(node(n, "FUNCTION", "f", "f.rs"));
  put(e, std::move(nodes), {});
  for (uint64_t batch = 0; batch < 4; ++batch) {  // a segment each
    std::vector<graph::EngineEdge> edges;
    for (uint64_t n = 1 + batch; n <= kNodes; n += 4) {
      edges.push_back(edge(n, n % kNodes + 1, "CALLS"));
      edges.push_back(edge(n, (n * 7) % kNodes + 1, batch % 2 == 0 ? "CALLS" : "HAS_METHOD"));
    }
    put(e, {}, std::move(edges));
  }
  const graph::SnapshotGuard older = e.snapshot();
  for (uint64_t n = 1; n <= kNodes; n += 3) ASSERT_TRUE(e.delete_edge(n, n % kNodes + 1, "CALLS").ok());
  ASSERT_TRUE(e.flush().ok());
  put(e, {}, {edge(1, 2, "CALLS"), edge(kNodes + 1, 5, "CALLS")});
  const graph::SnapshotGuard newer = e.snapshot();
  using Pairs = std::vector<std::pair<u128, u128>>;
  auto sorted = [](const std::vector<ViewEdge>& edges) {
    Pairs out;
    for (const ViewEdge& x : edges) out.emplace_back(x.src, x.dst);
    std::sort(out.begin(), out.end());
    return out;
  };
  size_t found = 0;
  for (const graph::SnapshotGuard* at : {&older, &newer}) {
    SCOPED_TRACE(at == &older ? "older" : "newer");
    const SnapshotView v(e, at->clone());
    for (const std::string type : {"CALLS", "HAS_METHOD", "EXTENDS"}) {
      const Pairs all = sorted(v.edges_of_type(type, false));
      for (u128 id = 1; id <= kNodes + 2; ++id) {
        Pairs from, to;
        for (const auto& [src, dst] : all) {
          if (src == id) from.emplace_back(src, dst);
          if (dst == id) to.emplace_back(src, dst);
        }
        EXPECT_EQ(sorted(v.out_edges(id, type)), from) << type << " from " << static_cast<uint64_t>(id);
        EXPECT_EQ(sorted(v.in_edges(id, type)), to) << type << " to " << static_cast<uint64_t>(id);
        found += from.size();
      }
    }
    EXPECT_FALSE(v.read_failure().has_value());
  }
  EXPECT_GT(found, 2 * kNodes);  // the lookups had edges to find
}

// Metadata of many nodes at once, read in parts side by side: each id's
// answer lands at its own place, as node_metadata gives it (a node written
// again in a later segment by its newest record, a deleted or unknown node
// as nothing), across the parts' boundaries.
TEST(SnapshotViewTest, MetadataOfManyNodesAnswersEachIdInItsPlace) {
  auto e = graph::GraphEngineV2::in_memory();
  constexpr uint64_t kNodes = 20'000;
  std::vector<graph::EngineNode> nodes;
  for (uint64_t i = 1; i <= kNodes; ++i) {
    std::optional<std::string> meta;
    if (i % 3 != 0) meta = fmt::format(R"({{"n":{}}})", i);
    nodes.push_back(node(i, "CALL", "c", fmt::format("f{}.rs", i % 50), meta));
  }
  put(*e, std::move(nodes), {});
  std::vector<graph::EngineNode> again;
  for (uint64_t i = 5; i <= kNodes; i += 997) again.push_back(node(i, "CALL", "c", "g.rs", R"({"again":true})"));
  put(*e, std::move(again), {});
  for (uint64_t i = 7; i <= kNodes; i += 1201) ASSERT_TRUE(e->delete_node(i).ok());
  ASSERT_TRUE(e->flush().ok());
  const SnapshotView v(*e, e->snapshot());
  // Descending, with unknown ids among them: no order of the store's is assumed.
  std::vector<u128> ids;
  for (uint64_t i = kNodes + 500; i >= 1; --i) ids.push_back(i);
  const std::vector<std::optional<std::string>> got = v.node_metadatas(ids);
  ASSERT_EQ(got.size(), ids.size());
  size_t with_text = 0;
  for (size_t k = 0; k < ids.size(); ++k) {
    const auto id = static_cast<uint64_t>(ids[k]);
    ASSERT_EQ(got[k], v.node_metadata(ids[k])) << id;
    if (id > kNodes || id % 1201 == 7) EXPECT_FALSE(got[k].has_value()) << id;
    if (id <= kNodes && id % 997 == 5 && id % 1201 != 7) EXPECT_EQ(got[k], R"({"again":true})") << id;
    with_text += got[k].has_value();
  }
  EXPECT_GT(with_text, kNodes / 2);
  EXPECT_FALSE(v.read_failure().has_value());
}

// A view's node counts by type are its snapshot's live nodes (a deleted
// node and a re-typed one counted as the snapshot sees them), and they are
// asked of the engine once per view: an evaluation asks for several types,
// and an older snapshot's counts are not kept by the engine.
TEST(SnapshotViewTest, NodeCountsByTypeAreTheSnapshotsAndAskedOnce) {
  auto e = graph::GraphEngineV2::in_memory();
  put(*e, {node(1, "A", "a", "a.rs"), node(2, "A", "b", "a.rs"), node(3, "A", "c", "b.rs"), node(4, "B", "d", "b.rs")},
      {});
  put(*e, {node(3, "B", "c", "b.rs")}, {});
  ASSERT_TRUE(e->delete_node(1).ok());
  ASSERT_TRUE(e->flush().ok());
  const SnapshotView v(*e, e->snapshot());
  // Two newer versions counted: the view's counts are the engine's no more.
  for (uint64_t id : {5, 6}) {
    put(*e, {node(id, "A", "n", "c.rs")}, {});
    ASSERT_TRUE(e->derive_view(e->snapshot()).ok());
  }
  const uint64_t before = e->derive_view_computations();
  for (int round = 0; round < 3; ++round) {
    for (const std::string_view type : {"A", "B", "C"}) {
      SCOPED_TRACE(type);
      EXPECT_EQ(v.node_type_count(type), std::optional<uint64_t>(v.nodes_of_type(type).size()));
    }
  }
  EXPECT_EQ(v.node_type_count("A"), std::optional<uint64_t>(1));
  EXPECT_EQ(v.node_type_count("B"), std::optional<uint64_t>(2));
  EXPECT_LE(e->derive_view_computations(), before + 1);
}

// The unordered all-nodes scan sees what the ordered node facts see: the
// newest record of a rewritten id, no deleted node, records of several
// segments.
TEST(SnapshotViewTest, AllNodesAreTheNodeFacts) {
  auto e = graph::GraphEngineV2::in_memory();
  std::vector<graph::EngineNode> first, second;
  for (uint64_t i = 0; i < 300; ++i) first.push_back(node(i, "F", "old" + std::to_string(i), "a.rs"));
  for (uint64_t i = 0; i < 300; i += 3) second.push_back(node(i, i % 2 ? "G" : "F", "new", "b/a-longer-file-name.rs"));
  put(*e, std::move(first), {});
  put(*e, std::move(second), {});
  for (uint64_t i = 0; i < 300; i += 7) ASSERT_TRUE(e->delete_node(i).ok());
  ASSERT_TRUE(e->flush().ok());
  const SnapshotView view(*e, e->snapshot());
  auto key = [](const ViewNode& n) { return std::make_tuple(n.id, n.node_type, n.name, n.file); };
  std::vector<std::tuple<u128, std::string, std::string, std::string>> facts, all;
  FactIter it = view.facts(false, kOrderNodes);
  while (auto f = it.next()) facts.push_back(key(std::get<ViewNode>(*f)));
  for (const ViewNode& n : view.all_nodes()) all.push_back(key(n));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, facts);
  // The same nodes one by one, and room reserved for at least as many.
  std::vector<std::tuple<u128, std::string, std::string, std::string>> visited;
  uint64_t room = 0;
  ASSERT_TRUE(view.visit_all_nodes([&](uint64_t n) { room = n; },
                                   [&](u128 id, std::string_view type, std::string_view name, std::string_view file) {
                                     visited.emplace_back(id, type, name, file);
                                   }));
  std::sort(visited.begin(), visited.end());
  EXPECT_EQ(visited, facts);
  EXPECT_GE(room, visited.size());
  EXPECT_EQ(facts.size(), 300u - 43u);
  EXPECT_EQ(std::get<2>(facts[0]), "old1");
  EXPECT_EQ(facts[2], std::make_tuple(u128{3}, std::string("G"), std::string("new"), std::string("b/a-longer-file-name.rs")));
  EXPECT_FALSE(view.read_failure());
}

// The resident KiB of this process's mappings of files under dir.
long resident_kib_under(const std::filesystem::path& dir) {
  const std::string prefix = std::filesystem::canonical(dir).string() + "/";
  return std::max(0L, test_memory::resident_kib_where([&](uintptr_t, uintptr_t, std::string_view path) {
    return path.substr(0, prefix.size()) == prefix;
  }));
}

// A pass over every node (the attribute table's) hands back the pages it
// mapped of a large segment on disk: the rule packs after it read few of
// them, and they would stay in the server's memory. Reads after it answer
// the same.
TEST(SnapshotViewTest, APassOverEveryNodeGivesBackTheSegmentPagesItMapped) {
  graph::testing::TempDir dir;
  auto e = graph::testing::create_disk_engine(dir.path() / "db", 1);
  ASSERT_TRUE(e.ok()) << e.error().message();
  std::vector<graph::EngineNode> nodes;
  std::vector<u128> ids;
  for (uint64_t i = 1; i <= 3000; ++i) {
    nodes.push_back(node(i, "FUNCTION", "f" + std::to_string(i), "src/m" + std::to_string(i % 50) + ".rs",
                         R"({"line":)" + std::to_string(i) + "}"));
    ids.push_back(i);
  }
  put(**e, nodes, {});
  const SnapshotView view(**e, (*e)->snapshot());
  auto read_all = [&] {
    size_t found = 0;
    for (const auto& n : view.nodes(ids)) found += n.has_value() && n->name == "f" + common::u128_to_decimal(n->id);
    return found;
  };
  ASSERT_EQ(read_all(), ids.size());
  ASSERT_GT(resident_kib_under(dir.path()), 0);
  size_t visited = 0;
  ASSERT_TRUE(view.visit_all_nodes([](uint64_t) {}, [&](u128, std::string_view, std::string_view, std::string_view) {
    ++visited;
  }));
  EXPECT_EQ(visited, ids.size());
  EXPECT_EQ(resident_kib_under(dir.path()), 0);
  EXPECT_EQ(read_all(), ids.size());
}

// A graph spread over several segments, with edges rewritten in a later
// segment and edges deleted, read through the snapshot view and through an
// in-memory view of the same facts: every program gives the same relations.
// The sizes pass the row counts where the index joins and the parallel loops
// take over.
TEST(SnapshotViewTest, ProgramsAgreeWithAnInMemoryViewOfTheSameFacts) {
  auto e = graph::GraphEngineV2::in_memory();
  constexpr uint64_t kNodes = 1100;
  std::mt19937_64 rng(11);
  std::vector<graph::EngineNode> nodes;
  for (uint64_t i = 0; i < kNodes; ++i) nodes.push_back(node(i, "FUNCTION", "f" + std::to_string(i), "m" + std::to_string(i % 3) + ".rs"));
  put(*e, std::move(nodes), {});
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  for (uint64_t child = 1; child < kNodes; ++child) calls.emplace_back(rng() % child, child);
  for (size_t batch = 0; batch < 3; ++batch) {
    std::vector<graph::EngineEdge> edges;
    for (size_t i = batch; i < calls.size(); i += 3) edges.push_back(edge(calls[i].first, calls[i].second, "CALLS"));
    for (size_t i = 0; i < 400; ++i) {
      // Drawn one by one: the order in which a call's arguments are evaluated
      // differs between compilers, and the graph must not.
      const uint64_t dst = rng() % kNodes;
      const uint64_t src = rng() % kNodes;
      edges.push_back(edge(src, dst, "READS"));
    }
    put(*e, {}, std::move(edges));
  }
  // The same keys again, with metadata, in a newer segment; then deletions.
  std::vector<graph::EngineEdge> again;
  for (size_t i = 0; i < calls.size(); i += 7) again.push_back(edge(calls[i].first, calls[i].second, "CALLS", R"({"n":1})"));
  put(*e, {}, std::move(again));
  for (size_t i = 5; i < calls.size(); i += 50) ASSERT_TRUE(e->delete_edge(calls[i].first, calls[i].second, "CALLS").ok());
  ASSERT_TRUE(e->flush().ok());

  SnapshotView store_view(*e, e->snapshot());
  OverlayView facts;
  FactIter node_facts = store_view.facts(false, kOrderNodes);
  while (auto f = node_facts.next()) facts.insert_node(std::get<ViewNode>(*f));
  FactIter edge_facts = store_view.facts(true, kOrderOut);
  size_t edge_count = 0;
  while (auto f = edge_facts.next()) {
    facts.insert_edge(std::get<ViewEdge>(*f));
    ++edge_count;
  }
  auto stats = plan_stats(*e, store_view.snapshot());
  ASSERT_TRUE(stats.ok());
  EXPECT_EQ(stats->edge_count, edge_count);

  const char* programs[] = {
      R"(r(Y) :- edge("0", Y, "CALLS"). r(Y) :- r(X), edge(X, Y, "CALLS").)",
      R"(tc(X, Y) :- edge(X, Y, "CALLS"). tc(X, Z) :- tc(X, Y), edge(Y, Z, "CALLS").)",
      R"(up(X, P) :- node(X, "FUNCTION"), incoming(X, P, "CALLS").)",
      R"(anc(Y) :- incoming("1000", Y, "CALLS"). anc(Y) :- anc(X), incoming(X, Y, "CALLS").)",
      R"(both(X, Y) :- edge(X, Y, "READS"), edge(Y, X, "READS").)",
      R"(back(X, Y) :- edge(X, Y, "CALLS"), edge(Y, X, "READS").)",
      R"(leaf(X) :- node(X, "FUNCTION"), \+ edge(X, _, "CALLS").)",
      R"(unread(X, Y) :- edge(X, Y, "CALLS"), \+ edge(X, Y, "READS").)",
  };
  for (const char* program : programs) {
    auto ours = exec::evaluate_source(store_view, program, stats.value(), no_limits());
    auto expected = exec::evaluate_source(facts, program, stats.value(), no_limits());
    ASSERT_TRUE(ours.ok()) << program << ": " << ours.error().display();
    ASSERT_TRUE(expected.ok()) << program << ": " << expected.error().display();
    EXPECT_EQ(ours->relations, expected->relations) << program;
    EXPECT_FALSE(ours->relations.begin()->second.empty()) << program;
  }
}

// A walk from a few nodes of a large store finds its start through the name
// index and reads the edges it meets key by key, in place of the tables of
// every node and edge, as long as those keys stay few against the store
// (past that the table is built mid-walk; 64 names are looked up at most),
// and nodes by a file or a type likewise: on a database just opened, and on
// the queries after, it answers what the tables of an in-memory view of
// the same facts answer, in every direction of an edge literal, and so do
// first queries on several threads while the reads are being warmed up.
TEST(SnapshotViewTest, WalksFromFewNodesAfterAReopenAnswerAsTheTables) {
  graph::testing::TempDir dir;
  const auto db = dir.path() / "db";
  constexpr uint64_t kNodes = 8000;
  {
    auto opened = graph::open_or_create_default(db);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto& e = *opened->engine;
    std::vector<graph::EngineNode> nodes;
    for (uint64_t i = 0; i < kNodes; ++i) {
      nodes.push_back(node(i, i % 2000 == 7 ? "CLASS" : "FUNCTION", "f" + std::to_string(i), i % 1000 == 7 ? "n.rs" : "m.rs"));
    }
    put(e, std::move(nodes), {});
    // f1 calls 100 functions, each the head of a chain of three more calls;
    // the others form a random tree under f0.
    std::vector<graph::EngineEdge> edges;
    for (uint64_t i = 100; i < 200; ++i) edges.push_back(edge(1, i, "CALLS"));
    for (uint64_t i = 100; i < 400; ++i) edges.push_back(edge(i, i + 100, "CALLS"));
    put(e, {}, std::move(edges));
    std::mt19937_64 rng(5);
    edges.clear();
    for (uint64_t child = 501; child < kNodes; ++child) edges.push_back(edge(500 + rng() % (child - 500), child, "CALLS"));
    edges.push_back(edge(0, 500, "CALLS"));
    edges.push_back(edge(120, 220, "CALLS", R"({"again":true})"));  // the same key in a newer segment
    put(e, {}, std::move(edges));
    ASSERT_TRUE(e.compact().ok());
    put(e, {}, {edge(130, 999, "CALLS"), edge(777, 150, "CALLS")});
    ASSERT_TRUE(e.delete_edge(150, 250, "CALLS").ok());
    ASSERT_TRUE(e.delete_node(260).ok());
    ASSERT_TRUE(e.flush().ok());
    e.wait_for_background_writes();
  }
  auto reopened = graph::open_or_create_default(db);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  auto& e = *reopened->engine;

  OverlayView facts;
  {
    const SnapshotView store_view(e, e.snapshot());
    FactIter node_facts = store_view.facts(false, kOrderNodes);
    while (auto f = node_facts.next()) facts.insert_node(std::get<ViewNode>(*f));
    FactIter edge_facts = store_view.facts(true, kOrderOut);
    while (auto f = edge_facts.next()) facts.insert_edge(std::get<ViewEdge>(*f));
  }
  auto stats = plan_stats(e, e.snapshot());
  ASSERT_TRUE(stats.ok());

  const char* kids = R"(kid(X) :- attr(S, "name", "f1"), edge(S, X, "CALLS").)";
  const struct {
    std::string program;
    bool by_key;  // whether it reads edges by key alone
  } cases[] = {
      {std::string(kids) + R"( reach(Z) :- kid(Z). reach(Z) :- reach(Y), edge(Y, Z, "CALLS").)", true},
      {std::string(kids) + R"( up(P) :- kid(X), incoming(X, P, "CALLS").)", true},
      {std::string(kids) + R"( from(P) :- kid(X), edge(P, X, "CALLS").)", true},
      {std::string(kids) + R"( same(X, Y) :- kid(X), edge("1", X, "CALLS"), attr(X, "name", N), attr(Y, "name", N).)", false},
      {R"(all(Y) :- attr(S, "name", "f0"), edge(S, Y, "CALLS"). all(Z) :- all(Y), edge(Y, Z, "CALLS").)", false},
      {R"(none(Y) :- attr(S, "name", "nobody"), edge(S, Y, "CALLS").)", true},
      {R"(in_n(X) :- node(X, "FUNCTION"), attr(X, "file", "n.rs").)", true},
      {R"(in_n(X, T) :- attr(X, "file", "n.rs"), attr(X, "type", T).)", true},
      {R"(cls(X, F) :- attr(X, "type", "CLASS"), attr(X, "file", F).)", true},
  };
  {
    // First queries on several threads while the segments' filters are
    // still being made behind the opening.
    const std::string& program = cases[0].program;
    auto expected = exec::evaluate_source(facts, program, *stats, no_limits());
    ASSERT_TRUE(expected.ok()) << expected.error().display();
    e.warm_up_reads();
    std::vector<DeriveResult<DerivedRelations>> answers(4, common::fail(DeriveError::store("not run")));
    std::vector<std::thread> threads;
    for (size_t t = 0; t < answers.size(); ++t) {
      threads.emplace_back([&, t] { answers[t] = evaluate_query(e, program, no_limits()); });
    }
    for (std::thread& t : threads) t.join();
    for (const auto& answer : answers) {
      ASSERT_TRUE(answer.ok()) << answer.error().display();
      EXPECT_EQ(*answer, expected->relations);
    }
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    auto expected = exec::evaluate_source(facts, c.program, *stats, no_limits());
    ASSERT_TRUE(expected.ok()) << expected.error().display();
    // The first query of the program finds no scan tables, nor does the
    // one after it unless the first built them.
    e.invalidate_derive_cache();
    for (int round = 0; round < 2; ++round) {
      auto ours = evaluate_query(e, c.program, no_limits());
      ASSERT_TRUE(ours.ok()) << ours.error().display();
      EXPECT_EQ(*ours, expected->relations);
      std::lock_guard lock(e.derive_fact_mutex());
      const auto& kept = e.derive_fact_cache();
      ASSERT_NE(kept, nullptr);
      EXPECT_EQ(kept->tables.edge_indexes.empty() && kept->tables.node_attr_table == nullptr, c.by_key);
      // What the lookups read is kept for the next query at this version.
      if (c.by_key) EXPECT_NE(kept->tables.lookups, nullptr);
    }
  }
}

// Rules over a node type the store has none of, or over files of a suffix no
// file has, are passed over (the view tells which suffixes may be there),
// and with them the rules that need their tuples: every relation is what
// an evaluation that cannot tell (the in-memory view) gives.
TEST(SnapshotViewTest, RulesOverAbsentFilesOrTypesDeriveWhatTheyWouldHave) {
  auto e = graph::GraphEngineV2::in_memory();
  put(*e,
      {node(1, "CALL", "f", "a.py"), node(2, "FUNCTION", "f", "a.py"), node(3, "CALL", "g", "b.py"),
       node(4, "FUNCTION", "g", "lib/b.py")},
      {edge(1, 2, "CONTAINS")});
  put(*e, {node(5, "CALL", "h", "c.rs"), node(6, "FUNCTION", "h", "c.rs")}, {});
  ASSERT_TRUE(e->delete_node(6).ok());
  ASSERT_TRUE(e->flush().ok());
  SnapshotView store_view(*e, e->snapshot());
  EXPECT_TRUE(store_view.may_hold_file_ending(".py"));
  EXPECT_TRUE(store_view.may_hold_file_ending("b.py"));
  EXPECT_TRUE(store_view.may_hold_file_ending(".rs"));
  EXPECT_FALSE(store_view.may_hold_file_ending(".js"));
  OverlayView facts;
  FactIter node_facts = store_view.facts(false, kOrderNodes);
  while (auto f = node_facts.next()) facts.insert_node(std::get<ViewNode>(*f));
  FactIter edge_facts = store_view.facts(true, kOrderOut);
  while (auto f = edge_facts.next()) facts.insert_edge(std::get<ViewEdge>(*f));
  auto stats = plan_stats(*e, store_view.snapshot());
  ASSERT_TRUE(stats.ok());

  const char* pack =
      R"(c(C, F, N) :- node(C, "CALL"), attr(C, "file", F), ends_with(F, ".js"), attr(C, "name", N).
         c(C, F, N) :- node(C, "CALL"), attr(C, "file", F), ends_with(F, ".py"), attr(C, "name", N).
         fn(F, N, T) :- node(T, "FUNCTION"), attr(T, "file", F), attr(T, "name", N).
         js(C) :- c(C, F, _), ends_with(F, ".js").
         via_js(C, T) :- js(C), c(C, F, N), fn(F, N, T).
         via(C, T) :- c(C, F, N), fn(F, N, T), \+ js(C).
         imp(C) :- node(C, "IMPORT_BINDING").
         no_imp(C) :- c(C, _, _), \+ imp(C).
         with_imp(C) :- imp(C), c(C, _, _).
         rs(C, N) :- node(C, "CALL"), attr(C, "file", F), ends_with(F, ".rs"), attr(C, "name", N).
         rs_call(C, T) :- rs(C, N), node(T, "FUNCTION"), attr(T, "name", N).
         self(X) :- self(X), node(X, "TRAIT").)";
  auto parsed = parser_ext::parse_program(pack);
  ASSERT_TRUE(parsed.ok());
  std::vector<datalog::Rule> rules;
  for (const DeriveRule& r : parsed->rules) rules.push_back(r.rule);
  EXPECT_EQ(exec::rules_deriving_nothing(rules, stats.value(), store_view),
            (std::vector<bool>{true, false, false, false, false, false, true, false, true, false, false, true}));
  // The in-memory view cannot tell: nothing is passed over there.
  EXPECT_EQ(exec::rules_deriving_nothing(rules, PlanStats{}, facts), std::vector<bool>(rules.size(), false));
  auto ours = exec::evaluate_source(store_view, pack, stats.value(), no_limits());
  auto expected = exec::evaluate_source(facts, pack, PlanStats{}, no_limits());
  ASSERT_TRUE(ours.ok()) << ours.error().display();
  ASSERT_TRUE(expected.ok()) << expected.error().display();
  EXPECT_EQ(ours->relations, expected->relations);
  EXPECT_EQ(ours->relations.at("via").size(), 1u);
  EXPECT_EQ(ours->relations.at("no_imp").size(), 2u);
  EXPECT_TRUE(ours->relations.at("via_js").empty());
  EXPECT_EQ(ours->relations.at("rs_call").size(), 0u);
}

// ------------------------------------------------------------------ write-back

struct ProgramSpecs {
  DeriveProgram parsed;
  std::vector<MaterializeSpec> edge_specs, node_specs;
};

ProgramSpecs specs_of(std::string_view text) {
  ProgramSpecs p;
  p.parsed = parser_ext::parse_program(text).value();
  p.edge_specs = check_materialize_edge(p.parsed.rules).value();
  p.node_specs = check_materialize_node(p.parsed.rules).value();
  return p;
}

// A node literal and an attr literal of the same free node next to each
// other, the attribute's value known, are joined through the value index:
// the rows are those of the same rules with the node type read from a
// derived relation instead (which pairs rows with every node).
TEST(SnapshotViewTest, NodeAndAttributeLiteralsJoinedByTheAttributeValue) {
  auto e = graph::GraphEngineV2::in_memory();
  std::vector<graph::EngineNode> nodes;
  std::vector<graph::EngineEdge> edges;
  for (uint64_t m = 0; m < 30; ++m) {
    const std::string file = "m" + std::to_string(m % 20) + ".py";  // some files hold two modules
    nodes.push_back(node(1000 + m, m % 7 == 3 ? "SCRIPT" : "MODULE", "mod" + std::to_string(m % 4), file));
    for (uint64_t k = 0; k < 5; ++k) nodes.push_back(node(m * 10 + k, "IMPORT", "i", file));
  }
  for (uint64_t i = 0; i < 300; i += 3) edges.push_back(edge(i, (i * 7 + 11) % 300, "IMPORTS_FROM"));
  put(*e, std::move(nodes), std::move(edges));
  SnapshotView view(*e, e->snapshot());
  auto stats = plan_stats(*e, view.snapshot());
  ASSERT_TRUE(stats.ok());
  const std::pair<const char*, const char*> programs[] = {
      {R"(d(A, B) :- edge(I, J, "IMPORTS_FROM"), attr(I, "file", F), attr(J, "file", G), node(A, "MODULE"), attr(A, "file", F), node(B, "MODULE"), attr(B, "file", G), neq(A, B).)",
       R"(mods(M) :- node(M, "MODULE"). d(A, B) :- edge(I, J, "IMPORTS_FROM"), attr(I, "file", F), attr(J, "file", G), mods(A), attr(A, "file", F), mods(B), attr(B, "file", G), neq(A, B).)"},
      {R"(n(I, A) :- node(I, "IMPORT"), attr(I, "file", F), attr(A, "file", F), node(A, "MODULE"), attr(A, "name", "mod1").)",
       R"(mods(M) :- node(M, "MODULE"). n(I, A) :- node(I, "IMPORT"), attr(I, "file", F), attr(A, "file", F), mods(A), attr(A, "name", "mod1").)"},
      {R"(c(A) :- node(A, "MODULE"), attr(A, "name", "mod2").)", R"(mods(M) :- node(M, "MODULE"). c(A) :- mods(A), attr(A, "name", "mod2").)"},
      // Nodes found by their type's text, and by their file's text bound row by row.
      {R"(want("SCRIPT"). s(I, A) :- node(I, "IMPORT"), attr(I, "file", F), want(T), attr(A, "type", T), attr(A, "file", F).)",
       R"(s(I, A) :- node(I, "IMPORT"), attr(I, "file", F), node(A, "SCRIPT"), attr(A, "file", F).)"},
  };
  for (const auto& [joined, paired] : programs) {
    auto ours = exec::evaluate_source(view, joined, stats.value(), no_limits());
    auto expected = exec::evaluate_source(view, paired, stats.value(), no_limits());
    ASSERT_TRUE(ours.ok()) << joined << ": " << ours.error().display();
    ASSERT_TRUE(expected.ok()) << paired << ": " << expected.error().display();
    const std::string head = ours->relations.begin()->first;
    EXPECT_EQ(ours->relations.at(head), expected->relations.at(head)) << joined;
    EXPECT_FALSE(ours->relations.at(head).empty()) << joined;
  }
}

// Every rule of a built-in pack but its catalogue facts feeds what the pack
// materializes, so a materialization derives only its materialized
// relations (and is not kept for maintenance) only where rules were passed
// over for lack of input.
TEST(SnapshotViewTest, EveryRuleOfTheBuiltInPacksIsNeeded) {
  for (const StdlibPack& pack : stdlib_packs()) {
    const ProgramSpecs p = specs_of(pack.text);
    std::vector<datalog::Rule> rules;
    for (const DeriveRule& r : p.parsed.rules) rules.push_back(r.rule);
    std::vector<std::string> needed;
    for (const auto* specs : {&p.edge_specs, &p.node_specs}) {
      for (const MaterializeSpec& s : *specs) needed.push_back(s.predicate);
    }
    EXPECT_EQ(exec::rules_not_needed(rules, {}, needed), std::vector<bool>(rules.size(), false)) << pack.name;
    // A rule passed over leaves only rules (never itself or a fact) unneeded.
    for (size_t i = 0; i < rules.size(); ++i) {
      if (rules[i].body.empty()) continue;
      std::vector<bool> skipped(rules.size(), false);
      skipped[i] = true;
      const std::vector<bool> unneeded = exec::rules_not_needed(rules, skipped, needed);
      EXPECT_FALSE(unneeded[i]) << pack.name << " rule " << i;
      for (size_t j = 0; j < rules.size(); ++j) {
        if (unneeded[j]) EXPECT_FALSE(rules[j].body.empty()) << pack.name << " rule " << j;
      }
    }
  }
}

DeriveResult<MaterializeCounts> write(graph::GraphEngineV2& e, std::string_view text, DerivedRelations relations,
                                      uint64_t generation = 7) {
  const ProgramSpecs p = specs_of(text);
  const auto start = e.snapshot();
  return materialize::write_back(e, relations, p.edge_specs, p.node_specs, start, generation);
}

TEST(WriteBackTest, AdditiveProgramsStampDeduplicateRewriteAndRemoveOnlyTheirOwnEdges) {
  auto e = call_graph();
  const char* text =
      "@materialize(edge_type = \"CALLS\", mode = \"additive\", meta(kind, weight)) calls(A, B, K, W) :- q(A, B, K, "
      "W).";
  const std::string src = source_of(text);
  // Another producer's CALLS edges: never touched.
  put(*e, {}, {edge(3, 1, "CALLS", R"({"_source":"analyzer"})"), edge(1, 3, "CALLS", R"({"_source":"analyzer"})")});
  const auto first = write(*e, text,
                           {{"calls",
                             {{Value::id(1), Value::id(2), Value::str("x\"y"), Value::integer(3)},
                              {Value::id(1), Value::id(2), Value::str("z"), Value::integer(9)},
                              {Value::str("+2"), Value::str("0003"), Value::str("k"), Value::flt(1.0)},
                              {Value::id(1), Value::id(3), Value::str("k"), Value::integer(1)}}}});
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(*first, (MaterializeCounts{2, 0}));  // (1,2) once; (1,3) exists from another producer
  const std::string stamp = "{\"_source\":\"" + src + "\",\"_generation\":7,";
  EXPECT_THAT(edges_of(*e, "CALLS"),
              ElementsAre("1->2 " + stamp + R"("kind":"x\"y","weight":"3"})", R"(1->3 {"_source":"analyzer"})",
                          "2->3 " + stamp + R"("kind":"k","weight":"1"})", R"(3->1 {"_source":"analyzer"})"));

  // The same facts again: nothing to do (the generation alone is no change).
  const auto again = write(*e, text,
                           {{"calls",
                             {{Value::id(1), Value::id(2), Value::str("x\"y"), Value::integer(3)},
                              {Value::id(2), Value::id(3), Value::str("k"), Value::integer(1)}}}},
                           8);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, (MaterializeCounts{0, 0}));
  // A changed meta column rewrites the edge; an edge no longer derived goes,
  // other producers' edges stay.
  const auto changed =
      write(*e, text, {{"calls", {{Value::id(1), Value::id(2), Value::str("new"), Value::integer(3)}}}}, 9);
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, (MaterializeCounts{1, 1}));
  EXPECT_THAT(edges_of(*e, "CALLS"),
              ElementsAre("1->2 {\"_source\":\"" + src + R"(","_generation":9,"kind":"new","weight":"3"})",
                          R"(1->3 {"_source":"analyzer"})", R"(3->1 {"_source":"analyzer"})"));
  // Nothing derived: the program's own edges go, the others' stay.
  const auto emptied = write(*e, text, {{"calls", {}}});
  ASSERT_TRUE(emptied.ok());
  EXPECT_EQ(*emptied, (MaterializeCounts{0, 1}));
  EXPECT_EQ(edges_of(*e, "CALLS").size(), 2u);
}

// Lines of edges_of without the generation in their metadata.
std::vector<std::string> without_generations(std::vector<std::string> lines) {
  static const std::regex kGeneration(",?\"_generation\":[0-9]+");
  for (std::string& l : lines) l = std::regex_replace(l, kGeneration, "");
  return lines;
}

TEST(WriteBackTest, ExclusiveProgramsOwnTheirEdgeTypeAcrossChangesOfTheirText) {
  // v1 derives 1->2 and 2->3, v2 only 2->3, v3 nothing.
  const std::string v1 = kCallsProgram;
  const std::string v2 =
      "@materialize(edge_type = \"CALLS\") calls(A, B) :- edge(A, B, \"CALL_SITE\"), attr(A, \"name\", \"b\").";
  const std::string v3 = "@materialize(edge_type = \"CALLS\") calls(A, B) :- edge(A, B, \"NO_SUCH_TYPE\").";
  auto with_other_producers = [] {
    auto e = call_graph();
    put(*e, {}, {edge(3, 1, "CALLS", R"({"_source":"analyzer"})"), edge(2, 3, "CALLS", R"({"_source":"analyzer"})")});
    return e;
  };
  auto e = with_other_producers();
  auto run = [&](graph::GraphEngineV2& on, const std::string& text) {
    auto r = materialize_program(on, text, no_limits());
    EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().display());
    return r.ok() ? *r : MaterializeCounts{99, 99};
  };
  // The type is the program's: another producer's edge it does not derive
  // goes, one it derives is brought to its stamp.
  EXPECT_EQ(run(*e, v1), (MaterializeCounts{2, 1}));
  const std::string stamp1 = "{\"_source\":\"" + source_of(v1) + "\"}";
  EXPECT_THAT(without_generations(edges_of(*e, "CALLS")), ElementsAre("1->2 " + stamp1, "2->3 " + stamp1));
  // An edge another producer writes since goes at the next run of the same
  // text too (a maintained result, written back over the keys written since).
  put(*e, {}, {edge(3, 2, "CALLS", R"({"_source":"analyzer"})")});
  EXPECT_EQ(run(*e, v1), (MaterializeCounts{0, 1}));
  EXPECT_EQ(edges_of(*e, "CALLS").size(), 2u);
  // A changed text: what the earlier text derived and this one does not
  // goes, and the result equals a fresh materialization of the new text.
  EXPECT_EQ(run(*e, v2), (MaterializeCounts{1, 1}));
  auto fresh = with_other_producers();
  run(*fresh, v2);
  EXPECT_THAT(without_generations(edges_of(*e, "CALLS")),
              ElementsAre("2->3 {\"_source\":\"" + source_of(v2) + "\"}"));
  EXPECT_EQ(without_generations(edges_of(*e, "CALLS")), without_generations(edges_of(*fresh, "CALLS")));
  // Deriving nothing clears the type.
  EXPECT_EQ(run(*e, v3), (MaterializeCounts{0, 1}));
  EXPECT_TRUE(edges_of(*e, "CALLS").empty());
  // An edge type an additive spec names as well is shared: nothing of
  // another producer's is removed.
  auto shared = with_other_producers();
  EXPECT_EQ(run(*shared, v3 + "\n@materialize(edge_type = \"CALLS\", mode = \"additive\") more(A, B) :- "
                               "edge(A, B, \"NO_SUCH_TYPE\")."),
            (MaterializeCounts{0, 0}));
  EXPECT_EQ(edges_of(*shared, "CALLS").size(), 2u);
}

// Two derive programs derive the same call edge: the one that tells more
// about it (the receiver's type besides how it was resolved) writes its
// record over the other's, and neither undoes the other on later runs. A
// program that resolves calls by their bare name within a file (as
// rust_calls once did) runs first, then rust_cross_methods_ctor and
// rust_receiver_typing resolve them through the receiver.
TEST(WriteBackTest, FinerDerivationsOfAnEdgeReachTheGraph) {
  auto e = graph::GraphEngineV2::in_memory();
  put(*e,
      {node(10, "IMPL_BLOCK", "Counter", "src/c.rs"), node(11, "FUNCTION", "incr", "src/c.rs"),
       node(12, "FUNCTION", "new", "src/c.rs"),
       node(13, "VARIABLE", "c", "src/c.rs", R"({"typeAnnotation":"Counter"})"), node(14, "CALL", "incr", "src/c.rs"),
       node(15, "VARIABLE", "d", "src/c.rs"), node(16, "CALL", "Counter::new", "src/c.rs"),
       node(17, "CALL", "incr", "src/c.rs")},
      {edge(10, 11, "HAS_METHOD"), edge(10, 12, "HAS_METHOD"), edge(14, 13, "READS_FROM"), edge(15, 16, "ASSIGNED_FROM"),
       edge(17, 15, "READS_FROM")});
  auto pack = [](const char* name) { return stdlib_pack_text(std::string("@stdlib/") + name).value(); };
  const std::string calls = R"(
rs_fn(File, N, T) :- node(T, "FUNCTION"), attr(T, "file", File), attr(T, "name", N), neq(N, "").
rs_call(C, File, N) :- node(C, "CALL"), attr(C, "file", File), ends_with(File, ".rs"), attr(C, "name", N), neq(N, "").
exact_call(C, T) :- rs_call(C, File, N), rs_fn(File, N, T).
has_exact(C) :- exact_call(C, T).
suffix_call(C, T) :- rs_call(C, File, N), string_contains(N, "::"), \+ has_exact(C), rs_fn(File, FN, T), concat("::", FN, Suf), ends_with(N, Suf).
@materialize(edge_type = "CALLS", mode = "additive", meta(resolvedVia))
rust_call(C, T, "rust-calls") :- exact_call(C, T).
@materialize(edge_type = "CALLS", mode = "additive", meta(resolvedVia))
rust_suffix_call(C, T, "rust-calls") :- suffix_call(C, T).
)";
  const std::string ctor = pack("rust_cross_methods_ctor"), typing = pack("rust_receiver_typing");
  auto run = [&](const std::string& text) {
    auto r = materialize_program(*e, text, no_limits());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? *r : MaterializeCounts{99, 99};
  };
  auto meta_of = [&](u128 src, u128 dst) {
    const auto edges = e->get_edges_by_type("CALLS");
    for (const auto& x : edges.value()) {
      if (x.src == src && x.dst == dst) {
        auto doc = nlohmann::json::parse(x.metadata.value_or("{}"));
        doc.erase("_generation");
        doc.erase("_source");
        return doc.dump();
      }
    }
    return std::string("none");
  };
  EXPECT_EQ(run(calls), (MaterializeCounts{3, 0}));  // 14->11, 17->11 by name, 16->12 by suffix
  EXPECT_EQ(meta_of(14, 11), R"({"resolvedVia":"rust-calls"})");
  // The constructor's CALLS edge types d; the annotation types c.
  EXPECT_EQ(run(ctor), (MaterializeCounts{1, 0}));
  EXPECT_EQ(run(typing), (MaterializeCounts{1, 0}));
  const std::string typed = R"({"receiverType":"Counter","resolvedVia":"rust-cross-method"})";
  EXPECT_EQ(meta_of(14, 11), typed);
  EXPECT_EQ(meta_of(17, 11), typed);
  EXPECT_EQ(meta_of(16, 12), R"({"resolvedVia":"rust-calls"})");
  // Later runs in the same order change nothing.
  for (int round = 0; round < 2; ++round) {
    for (const std::string* text : {&calls, &ctor, &typing}) EXPECT_EQ(run(*text), (MaterializeCounts{0, 0})) << round;
  }
  EXPECT_EQ(meta_of(14, 11), typed);
  EXPECT_EQ(meta_of(17, 11), typed);
  EXPECT_EQ(e->get_edges_by_type("CALLS").value().size(), 3u);
  // The call's file analysed again: its node and edges replaced, so the
  // typed edge goes with them; the packs bring the by-name edge and then the
  // typed one back.
  ASSERT_TRUE(e->delete_node(14).ok());
  ASSERT_TRUE(e->flush().ok());
  put(*e, {node(14, "CALL", "incr", "src/c.rs")}, {edge(14, 13, "READS_FROM")});
  EXPECT_EQ(meta_of(14, 11), "none");
  EXPECT_EQ(run(calls), (MaterializeCounts{1, 0}));
  EXPECT_EQ(run(ctor), (MaterializeCounts{0, 0}));
  EXPECT_EQ(run(typing), (MaterializeCounts{1, 0}));
  EXPECT_EQ(meta_of(14, 11), typed);
  EXPECT_EQ(meta_of(17, 11), typed);
  // d no longer typed: the program that wrote the typed edge removes it, and
  // the next run of the one that resolves the call by name writes its own.
  ASSERT_TRUE(e->delete_edge(15, 16, "ASSIGNED_FROM").ok());
  ASSERT_TRUE(e->flush().ok());
  EXPECT_EQ(run(calls), (MaterializeCounts{0, 0}));
  EXPECT_EQ(run(ctor), (MaterializeCounts{0, 1}));
  EXPECT_EQ(meta_of(17, 11), "none");
  EXPECT_EQ(run(typing), (MaterializeCounts{0, 0}));
  EXPECT_EQ(run(calls), (MaterializeCounts{1, 0}));
  EXPECT_EQ(meta_of(17, 11), R"({"resolvedVia":"rust-calls"})");
  EXPECT_EQ(meta_of(14, 11), typed);
}

TEST(WriteBackTest, OwnEdgesAreComparedAsObjectsWithoutTheirGeneration) {
  const char* text = "@materialize(edge_type = \"CALLS\", mode = \"additive\", meta(kind)) calls(A, B, K) :- q(A, B, K).";
  const std::string src = source_of(text);
  struct Case {
    std::string stored;  // metadata of the stored edge 1->2
    MaterializeCounts counts;
  };
  const std::vector<Case> cases = {
      {"{\"_source\":\"" + src + "\",\"_generation\":3,\"kind\":\"k\"}", {0, 0}},
      {"{\"_generation\": 3, \"kind\": \"k\", \"_source\": \"" + src + "\"}", {0, 0}},
      {"{\"_source\":\"" + src + "\",\"_generation\":3,\"kind\":\"other\"}", {1, 0}},
      {"{\"_source\":\"" + src + "\",\"_generation\":03,\"kind\":\"k\"}", {0, 0}},  // no JSON: not ours
      {"{\"_source\":\"" + src + "\",\"_generation\":3.5,\"kind\":\"k\"}", {0, 0}},
      {"{\"_source\":\"" + src + "\",\"_generation\":3,\"kind\":\"k\",\"x\":1}", {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    auto e = call_graph();
    put(*e, {}, {edge(1, 2, "CALLS", c.stored)});
    const auto counts = write(*e, text, {{"calls", {{Value::id(1), Value::id(2), Value::str("k")}}}}, 9);
    ASSERT_TRUE(counts.ok()) << counts.error().display();
    EXPECT_EQ(*counts, c.counts);
  }
}

TEST(WriteBackTest, KeepsTheScanTablesItsWriteLeftValid) {
  auto e = call_graph();
  const char* reads_calls = "seen(A, B) :- edge(A, B, \"CALLS\").";
  auto seen = [&] {
    auto r = evaluate_from_scratch(*e, reads_calls, e->snapshot(), no_limits(), EvalOptions{});
    EXPECT_TRUE(r.ok());
    return r.ok() ? (*r)["seen"].size() : size_t{99};
  };
  auto tables = [&] {
    std::lock_guard lock(e->derive_fact_mutex());
    std::vector<std::string> out;
    const auto& cache = e->derive_fact_cache();
    if (!cache || !cache->present || cache->version != e->snapshot().version()) return out;
    for (const auto& [key, list] : cache->tables.edge_pair_lists) out.push_back(key.first);
    return out;
  };
  EXPECT_EQ(seen(), 0u);
  EXPECT_THAT(tables(), ElementsAre("CALLS"));
  // The write adds CALLS edges: the CALLS table goes, the CALL_SITE table the
  // evaluation built stays, stamped with the new version.
  ASSERT_TRUE(materialize_program(*e, kCallsProgram, no_limits()).ok());
  EXPECT_THAT(tables(), ElementsAre("CALL_SITE"));
  EXPECT_EQ(seen(), 2u);
  EXPECT_THAT(tables(), ElementsAre("CALLS", "CALL_SITE"));
  // Writes buffered by someone else reach the store with the write-back's
  // flush: no table survives it.
  ASSERT_TRUE(e->add_edges({edge(3, 2, "CALL_SITE")}, true).ok());
  ASSERT_TRUE(materialize_program(*e, "@materialize(edge_type = \"OTHER\") o(A, B) :- edge(A, B, \"CALLS\").",
                                  no_limits()).ok());
  EXPECT_THAT(tables(), ElementsAre());
}

// Packs that read node metadata one after another: a pack that writes only
// edges leaves the metadata members read for the next pack, a commit of
// node records in between makes the next pack read them again.
TEST(WriteBackTest, MetadataMembersLastUntilNodesChange) {
  // A chain of calls 1 -> 2 -> ... -> 100, long enough for the lookups to
  // go through the member memo; the async nodes are those `async` says.
  auto e = graph::GraphEngineV2::in_memory();
  auto functions = [](auto async) {
    std::vector<graph::EngineNode> nodes;
    for (uint64_t i = 1; i <= 100; ++i) {
      nodes.push_back(node(i, "FUNCTION", "f", "x.js", async(i) ? R"({"async":true})" : R"({"async":false})"));
    }
    return nodes;
  };
  std::vector<graph::EngineEdge> calls;
  for (uint64_t i = 1; i < 100; ++i) calls.push_back(edge(i, i + 1, "CALL_SITE"));
  put(*e, functions([](uint64_t i) { return i % 10 == 0; }), calls);
  auto expected = [](uint64_t from_step, uint64_t offset) {
    std::vector<std::string> out;
    for (uint64_t i = 1; i < 100; ++i) {
      if ((i + offset) % from_step == 0) out.push_back(std::to_string(i) + "->" + std::to_string(i + 1));
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto ends_of = [&](const std::string& type) {
    std::vector<std::string> out;
    for (const std::string& line : edges_of(*e, type)) out.push_back(line.substr(0, line.find(' ')));
    return out;
  };
  const char* async_calls =
      "@materialize(edge_type = \"ASYNC_CALLS\") ac(A, B) :- edge(A, B, \"CALL_SITE\"), node_attr(A, \"async\", "
      "\"true\").";
  const char* async_callees =
      "@materialize(edge_type = \"ASYNC_CALLEE\") acd(A, B) :- edge(A, B, \"CALL_SITE\"), node_attr(B, \"async\", "
      "\"true\").";
  auto members_kept = [&] {
    std::lock_guard lock(e->derive_fact_mutex());
    const auto& cache = e->derive_fact_cache();
    return cache && cache->present && cache->version == e->snapshot().version() && cache->tables.node_members;
  };
  ASSERT_TRUE(materialize_program(*e, async_calls, no_limits()).ok());
  EXPECT_EQ(ends_of("ASYNC_CALLS"), expected(10, 0));
  EXPECT_TRUE(members_kept());
  ASSERT_TRUE(materialize_program(*e, async_callees, no_limits()).ok());
  EXPECT_EQ(ends_of("ASYNC_CALLEE"), expected(10, 1));
  // Every seventh node is async now, no longer every tenth.
  put(*e, functions([](uint64_t i) { return i % 7 == 0; }), {});
  EXPECT_FALSE(members_kept());
  ASSERT_TRUE(materialize_program(*e, async_calls, no_limits()).ok());
  EXPECT_EQ(ends_of("ASYNC_CALLS"), expected(7, 0));
  ASSERT_TRUE(materialize_program(*e, async_callees, no_limits()).ok());
  EXPECT_EQ(ends_of("ASYNC_CALLEE"), expected(7, 1));
}

// A pack that only adds nodes (as the runtime-global nodes pack does) leaves
// the next pack the attribute table of every node with the added nodes in
// it, and the lists of the other node types; a write that changes stored
// nodes leaves none of the node tables.
TEST(WriteBackTest, AddedNodesJoinTheKeptAttributeTable) {
  auto e = graph::GraphEngineV2::in_memory();
  // More functions than a join looks up one by one: the evaluation reads
  // the table of every node.
  std::vector<graph::EngineNode> functions;
  for (uint64_t i = 1; i <= 1500; ++i) functions.push_back(node(i, "FUNCTION", "f" + std::to_string(i % 40), "x.js"));
  put(*e, functions, {});
  auto globals = [](const char* file) {
    return fmt::format(
        "@materialize_node(node_type = \"GLOBAL\", mode = \"exclusive\") g(S, N, \"{}\") :- node(C, \"FUNCTION\"), "
        "attr(C, \"name\", N), concat(\"G::\", N, S).",
        file);
  };
  const char* to_globals =
      "@materialize(edge_type = \"TO_GLOBAL\") to(C, G) :- node(C, \"FUNCTION\"), attr(C, \"name\", N), "
      "node(G, \"GLOBAL\"), attr(G, \"name\", N), attr(G, \"file\", \"<rt>\").";
  struct Kept {
    bool table = false;
    std::optional<ViewNode> global;  // the table's row of G::f7
    bool function_list = false;
    bool global_list = false;
  };
  auto kept = [&] {
    std::lock_guard lock(e->derive_fact_mutex());
    Kept out;
    const auto& cache = e->derive_fact_cache();
    if (!cache || !cache->present || cache->version != e->snapshot().version()) return out;
    const ScanCaches& t = cache->tables;
    out.table = t.node_attr_table != nullptr;
    if (out.table) {
      const u128 g7 = graph::node_id_from_semantic_id("G::f7");
      if (const auto n = t.node_attr_table->find(g7)) {
        out.global = ViewNode{g7, std::string(n->node_type), std::string(n->name), std::string(n->file)};
      }
    }
    out.function_list = t.node_id_lists.contains("FUNCTION");
    out.global_list = t.node_id_lists.contains("GLOBAL");
    return out;
  };

  auto added = materialize_program(*e, globals("<rt>"), no_limits());
  ASSERT_TRUE(added.ok()) << added.error().display();
  EXPECT_EQ(added->added, 40u);
  Kept k = kept();
  ASSERT_TRUE(k.table);
  ASSERT_TRUE(k.global.has_value());
  EXPECT_EQ(k.global->node_type, "GLOBAL");
  EXPECT_EQ(k.global->name, "f7");
  EXPECT_EQ(k.global->file, "<rt>");
  EXPECT_TRUE(k.function_list);
  EXPECT_FALSE(k.global_list);

  // A reader still holding the table (an evaluation of that version) keeps
  // it as it was: a write that only adds nodes extends a copy of it.
  auto table_now = [&] {
    std::lock_guard lock(e->derive_fact_mutex());
    const auto& cache = e->derive_fact_cache();
    return cache ? cache->tables.node_attr_table : nullptr;
  };
  std::shared_ptr<const NodeAttrTable> held = table_now();
  ASSERT_NE(held, nullptr);
  const size_t held_rows = held->size();
  auto extra = materialize_program(
      *e,
      "@materialize_node(node_type = \"EXTRA\", mode = \"exclusive\") x(S, N, \"<rt3>\") :- node(C, \"FUNCTION\"), "
      "attr(C, \"name\", N), concat(\"E::\", N, S).",
      no_limits());
  ASSERT_TRUE(extra.ok()) << extra.error().display();
  EXPECT_EQ(extra->added, 40u);
  const u128 e7 = graph::node_id_from_semantic_id("E::f7");
  EXPECT_EQ(held->size(), held_rows);
  EXPECT_FALSE(held->find(e7).has_value());
  const std::shared_ptr<const NodeAttrTable> grown = table_now();
  ASSERT_NE(grown, nullptr);
  EXPECT_NE(grown, held);
  ASSERT_TRUE(grown->find(e7).has_value());
  EXPECT_EQ(grown->find(e7)->node_type, "EXTRA");
  held.reset();

  // The next pack reads the added nodes through the kept table: one edge per
  // function, as from a store read afresh.
  auto linked = materialize_program(*e, to_globals, no_limits());
  ASSERT_TRUE(linked.ok()) << linked.error().display();
  EXPECT_EQ(linked->added, 1500u);
  const SnapshotView view(*e, e->snapshot());
  auto stats = plan_stats(*e, view.snapshot());
  ASSERT_TRUE(stats.ok());
  auto fresh = run_derive_program(view, std::string(to_globals), *stats, no_limits(), std::nullopt);
  ASSERT_TRUE(fresh.ok());
  EXPECT_EQ((*fresh)["to"].size(), 1500u);
  EXPECT_EQ(edges_of(*e, "TO_GLOBAL").size(), 1500u);

  // The same nodes in another file: stored nodes change, no node table stays.
  auto moved = materialize_program(*e, globals("<rt2>"), no_limits());
  ASSERT_TRUE(moved.ok()) << moved.error().display();
  EXPECT_EQ(moved->added, 40u);
  k = kept();
  EXPECT_FALSE(k.table);
  EXPECT_FALSE(k.function_list);
}

TEST(SnapshotViewTest, QueriesShareTheEngineScanTables) {
  auto e = call_graph();
  const FactCacheSlot slot{&e->derive_fact_mutex(), &e->derive_fact_cache()};
  auto query = [&](std::optional<FactCacheSlot> cache) {
    const SnapshotView view(*e, e->snapshot());
    auto stats = plan_stats(*e, view.snapshot());
    EXPECT_TRUE(stats.ok());
    auto r = run_derive_program(view, "q(A, B) :- edge(A, B, \"CALL_SITE\").", *stats, no_limits(), cache);
    EXPECT_TRUE(r.ok());
    return r.ok() ? (*r)["q"].size() : size_t{99};
  };
  EXPECT_EQ(query(slot), 2u);
  {
    std::lock_guard lock(e->derive_fact_mutex());
    ASSERT_NE(e->derive_fact_cache(), nullptr);
    EXPECT_EQ(e->derive_fact_cache()->version, e->snapshot().version());
    EXPECT_EQ(e->derive_fact_cache()->tables.edge_pair_lists.size(), 1u);
  }
  EXPECT_EQ(query(slot), 2u);
  // A change of the store: the tables of the earlier version are not used.
  put(*e, {}, {edge(3, 1, "CALL_SITE")});
  EXPECT_EQ(query(slot), 3u);
  EXPECT_EQ(query(std::nullopt), 3u);
}

TEST(WriteBackTest, ValidationErrorsChangeNothing) {
  struct Case {
    const char* text;
    DerivedRelations relations;
    std::string display;
  };
  const Case cases[] = {
      {"@materialize(edge_type = \"T\") p(A, B) :- q(A, B).",
       {{"p", {{Value::id(1), Value::id(2), Value::id(3)}}}},
       "materialize: E-MAT-002: @materialize(edge_type=\"T\") requires head arity 2 for p (2 endpoint columns + 0 "
       "meta column(s)); got arity 3"},
      {"@materialize(edge_type = \"T\") p(A, B) :- q(A, B).",
       {{"p", {{Value::integer(17), Value::id(2)}}}},
       "materialize: E-MAT-003: @materialize predicate 'p' src column is not a node id: Int(17)"},
      {"@materialize(edge_type = \"T\") p(A, B) :- q(A, B).",
       {{"p", {{Value::id(1), Value::str("-17")}}}},
       "materialize: E-MAT-003: @materialize predicate 'p' dst column is not a node id: Str(\"-17\")"},
      {"@materialize(edge_type = \"T\") p(A, B) :- q(A, B).",
       {{"p", {{Value::id(1), Value::str(" 17")}}}},
       "materialize: E-MAT-003: @materialize predicate 'p' dst column is not a node id: Str(\" 17\")"},
      {"@materialize_node(node_type = \"N\", meta(k)) n(S, N, F, K) :- q(S, N, F, K).",
       {{"n", {{Value::str("s"), Value::str("n"), Value::str("f")}}}},
       "materialize: E-MAT-009: @materialize_node(node_type=\"N\") requires head arity 4 for n (semantic_id, name, "
       "file + 1 meta column(s)); got arity 3"},
      {"@materialize_node(node_type = \"N\") n(S, N, F) :- q(S, N, F).",
       {{"n", {{Value::str(""), Value::str("n"), Value::str("f")}}}},
       "materialize: E-MAT-010: @materialize_node predicate 'n' semantic-id column (head column 0) must be a "
       "non-empty string; got Str(\"\")"},
  };
  for (const Case& c : cases) {
    auto e = call_graph();
    const uint64_t version = e->snapshot().version();
    auto r = write(*e, c.text, c.relations);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_EQ(e->snapshot().version(), version);
  }
}

// Results of many tuples (their records made on the pool): each key's
// record is that of its first tuple, in spec and then list order, whichever
// spec of the type names it; and the error of a list with bad tuples is that
// of the first of them, as one pass over the tuples finds it.
TEST(WriteBackTest, LargeResultsWriteTheFirstTupleOfEachKey) {
  const char* text =
      "@materialize(edge_type = \"T\", mode = \"additive\", meta(k)) p(A, B, K) :- q(A, B, K).\n"
      "@materialize(edge_type = \"T\", mode = \"additive\", meta(k)) r(A, B, K) :- s(A, B, K).";
  constexpr uint64_t kTuples = 6000;
  constexpr uint64_t kDst = 100'200;
  auto tuple = [](uint64_t src, uint64_t dst, std::string k) {
    return Tuple{Value::id(src), Value::id(dst), Value::str(std::move(k))};
  };
  DerivedRelations relations;
  for (uint64_t i = 0; i < kTuples; ++i) {
    relations["p"].push_back(tuple(100 + i, kDst + i, fmt::format("p{}", i)));
    // Every tenth key again further down the same list.
    if (i % 10 == 0) relations["p"].push_back(tuple(100 + i / 2, kDst + i / 2, fmt::format("again{}", i)));
  }
  // Half of r's keys are p's.
  for (uint64_t i = 0; i < kTuples; ++i) relations["r"].push_back(tuple(100 + kTuples / 2 + i, kDst + kTuples / 2 + i, "r"));
  auto e = call_graph();
  std::vector<graph::EngineNode> ends;
  for (uint64_t i = 0; i < kTuples + kTuples / 2; ++i) {
    ends.push_back(node(100 + i, "FUNCTION", "f", "a.rs"));
    ends.push_back(node(kDst + i, "FUNCTION", "g", "a.rs"));
  }
  put(*e, std::move(ends), {});
  auto r = write(*e, text, relations);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->added, kTuples + kTuples / 2);
  std::map<std::pair<uint64_t, uint64_t>, std::string> kind;
  auto edges = e->get_edges_by_type("T");
  ASSERT_TRUE(edges.ok());
  for (const auto& x : *edges) {
    const auto meta = nlohmann::json::parse(x.metadata.value_or("{}"));
    kind[{static_cast<uint64_t>(x.src), static_cast<uint64_t>(x.dst)}] = meta.value("k", "");
  }
  ASSERT_EQ(kind.size(), kTuples + kTuples / 2);
  for (uint64_t i = 0; i < kTuples + kTuples / 2; ++i) {
    const std::string want = i < kTuples ? fmt::format("p{}", i) : "r";
    EXPECT_EQ((kind[{100 + i, kDst + i}]), want) << i;
  }

  DerivedRelations bad;
  for (uint64_t i = 0; i < kTuples; ++i) bad["p"].push_back(tuple(100 + i, 200 + i, "p"));
  bad["p"][4600] = Tuple{Value::id(1), Value::integer(5), Value::str("p")};
  bad["p"][4700] = Tuple{Value::id(1), Value::id(2)};
  bad["p"][5900] = Tuple{Value::str("x"), Value::id(2), Value::str("p")};
  auto fresh = call_graph();
  const uint64_t version = fresh->snapshot().version();
  auto failed = write(*fresh, text, bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().display(), "materialize: E-MAT-003: @materialize predicate 'p' dst column is not a node id: Int(5)");
  EXPECT_EQ(fresh->snapshot().version(), version);
  bad["p"][4600] = tuple(1, 2, "p");
  failed = write(*fresh, text, bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().display(), HasSubstr("E-MAT-002"));
}

TEST(WriteBackTest, DerivedNodes) {
  auto e = call_graph();
  const char* text = "@materialize_node(node_type = \"EXT\", meta(kind)) ext(S, N, F, K) :- q(S, N, F, K).";
  const std::string src = source_of(text);
  const u128 id_x = graph::node_id_from_semantic_id("ext:x");
  const u128 id_y = graph::node_id_from_semantic_id("ext:y");
  auto first = write(*e, text,
                     {{"ext",
                       {{Value::str("ext:x"), Value::str("x"), Value::str("f"), Value::integer(1)},
                        {Value::str("ext:x"), Value::str("dup"), Value::str("g"), Value::integer(2)},
                        {Value::str("ext:y"), Value::integer(5), Value::id(3), Value::str("k")}}}});
  ASSERT_TRUE(first.ok()) << first.error().display();
  EXPECT_EQ(*first, (MaterializeCounts{2, 0}));
  auto x = e->get_node(id_x);
  ASSERT_TRUE(x.ok() && x->has_value());
  EXPECT_EQ((*x)->name, std::optional<std::string>("x"));
  EXPECT_EQ((*x)->metadata, std::optional<std::string>("{\"_generation\":7,\"_source\":\"" + src + "\",\"kind\":\"1\"}"));
  EXPECT_EQ((*e->get_node(id_y))->file, std::optional<std::string>("3"));
  // Another producer's node of the type stays; this rule's node that is no
  // longer derived goes, with its edges.
  put(*e, {node(50, "EXT", "other", "o.js", R"({"_source":"someone"})")}, {edge(id_y, 1, "USES")});
  auto second = write(*e, text, {{"ext", {{Value::str("ext:x"), Value::str("x"), Value::str("f"), Value::integer(1)}}}});
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, (MaterializeCounts{0, 1}));
  EXPECT_FALSE(e->get_node(id_y)->has_value());
  EXPECT_TRUE(e->get_node(50)->has_value());
  EXPECT_TRUE(edges_of(*e, "USES").empty());

  // A changed text of the rule: the node the earlier text derived and this
  // one does not goes as well; another producer's stays.
  const char* changed = "@materialize_node(node_type = \"EXT\", meta(kind)) ext(S, N, F, K) :- r(S, N, F, K).";
  const u128 id_z = graph::node_id_from_semantic_id("ext:z");
  auto third = write(*e, changed, {{"ext", {{Value::str("ext:z"), Value::str("z"), Value::str("f"), Value::integer(1)}}}});
  ASSERT_TRUE(third.ok());
  EXPECT_EQ(*third, (MaterializeCounts{1, 1}));
  EXPECT_FALSE(e->get_node(id_x)->has_value());
  EXPECT_TRUE(e->get_node(50)->has_value());
  // A node an earlier text wrote and the new one derives is written as the
  // new one derives it: as a fresh materialization would write it.
  auto fourth =
      write(*e, text, {{"ext", {{Value::str("ext:z"), Value::str("z2"), Value::str("g"), Value::integer(2)}}}}, 8);
  ASSERT_TRUE(fourth.ok());
  EXPECT_EQ(*fourth, (MaterializeCounts{1, 0}));
  const auto z = e->get_node(id_z);
  ASSERT_TRUE(z.ok() && z->has_value());
  EXPECT_EQ((*z)->name, std::optional<std::string>("z2"));
  EXPECT_EQ((*z)->file, std::optional<std::string>("g"));
  EXPECT_EQ((*z)->metadata, std::optional<std::string>("{\"_generation\":8,\"_source\":\"" + src + "\",\"kind\":\"2\"}"));
  auto again =
      write(*e, text, {{"ext", {{Value::str("ext:z"), Value::str("z2"), Value::str("g"), Value::integer(2)}}}}, 9);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, (MaterializeCounts{0, 0}));
}

// ------------------------------------------------------------------ pins

TEST(PinTest, RoundTripAndRefusals) {
  const DerivedRelations rel = {
      {"a", {{Value::id(common::make_u128(1, 2)), Value::str("t\xc3\xa9"), Value::integer(-3), Value::flt(2.5)}, {}}},
      {"empty", {}}};
  pin::Fingerprint fp{};
  fp[0] = 9;
  const std::string file = pin::encode(42, fp, rel);
  auto back = pin::decode(file);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->version, 42u);
  EXPECT_EQ(back->fingerprint, fp);
  EXPECT_EQ(back->relations, rel);
  EXPECT_TRUE(pin::decode(file + "trailing").has_value());

  // Damaged files: each is refused.
  auto with_payload = [&](std::string payload) {
    std::string f = "QUO2PIN1";
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xff));
    const auto sum = blake3::hash(payload);
    return f + payload + std::string(reinterpret_cast<const char*>(sum.data()), 32);
  };
  const std::string payload = file.substr(16, file.size() - 48);
  std::string bad_magic = file;
  bad_magic[3] = 'X';
  std::string huge = file;
  huge[15] = '\x7f';
  std::string bad_sum = file;
  bad_sum.back() ^= 1;
  std::string bad_tag = payload;
  bad_tag[44 + 4 + 1 + 8 + 1] = '\x09';  // first value tag of relation "a"
  std::string bad_text = payload;
  bad_text[44 + 4 + 1 + 8 + 1 + 17 + 4 + 1] = '\xff';  // second byte of the text
  const std::string cases[] = {
      bad_magic, huge, file.substr(0, 30), file.substr(0, file.size() - 1), bad_sum,
      with_payload(payload.substr(0, 39)), with_payload(bad_tag), with_payload(bad_text), with_payload(payload + "x"),
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_FALSE(pin::decode(cases[i]).has_value()) << i;
  EXPECT_TRUE(pin::decode(with_payload(payload)).has_value());
}

TEST(PinTest, FilesOnDiskAndLengthsBeyondTheFile) {
  graph::testing::TempDir dir;
  const DerivedRelations rel = {{"p", {{Value::id(7)}}}};
  EXPECT_FALSE(pin::load(dir.path(), 5).has_value());
  ASSERT_FALSE(pin::save(dir.path(), 5, 3, pin::Fingerprint{}, rel).has_value());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "derive_pins" / "0000000000000005.pin"));
  EXPECT_EQ(pin::load(dir.path(), 5)->relations, rel);
  // A length field far beyond the file's size is refused without reading.
  {
    std::fstream f(pin::pin_path(dir.path(), 5), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(8);
    const char big[8] = {0, 0, 0, 0, 1, 0, 0, 0};
    f.write(big, 8);
  }
  EXPECT_FALSE(pin::load(dir.path(), 5).has_value());
  pin::remove(dir.path(), 5);
  pin::remove(dir.path(), 5);
  EXPECT_FALSE(std::filesystem::exists(pin::pin_path(dir.path(), 5)));
}

// The background writer keeps the order it was given: a later save or
// remove of a key is never overtaken by an earlier one still being written,
// and a wait for one key returns once that key's last job is done.
TEST(PinTest, BackgroundWritesLandInTheOrderGiven) {
  graph::testing::TempDir dir;
  const DerivedRelations first = {{"p", {{Value::id(7)}}}};
  const DerivedRelations second = {{"p", {{Value::id(8)}, {Value::id(9)}}}};
  {
    pin::BackgroundWriter writer;
    writer.save(dir.path(), 5, 3, pin::Fingerprint{}, first);
    writer.save(dir.path(), 5, 4, pin::Fingerprint{}, second);
    writer.save(dir.path(), 6, 4, pin::Fingerprint{}, first);
    writer.remove(dir.path(), 6);
    // Waiting for one key is waiting for its last job, whatever the others.
    writer.wait_for(5);
    const auto five_first = pin::load(dir.path(), 5);
    ASSERT_TRUE(five_first.has_value());
    EXPECT_EQ(five_first->version, 4u);
    writer.wait_for(6);
    EXPECT_FALSE(std::filesystem::exists(pin::pin_path(dir.path(), 6)));
    writer.wait();
    const auto five = pin::load(dir.path(), 5);
    ASSERT_TRUE(five.has_value());
    EXPECT_EQ(five->version, 4u);
    EXPECT_EQ(five->relations, second);
    EXPECT_FALSE(std::filesystem::exists(pin::pin_path(dir.path(), 6)));
    writer.save(dir.path(), 7, 4, pin::Fingerprint{}, first);
  }  // the writer's end waits for its last save
  EXPECT_EQ(pin::load(dir.path(), 7)->relations, first);
  // A save that cannot be written leaves nothing and the writer goes on.
  const auto blocked = dir.path() / "blocked";
  std::ofstream(blocked) << "a file where the pin folder would be";
  pin::BackgroundWriter writer;
  writer.save(blocked, 5, 3, pin::Fingerprint{}, first);
  writer.save(dir.path(), 8, 3, pin::Fingerprint{}, first);
  writer.wait();
  EXPECT_FALSE(pin::load(blocked, 5).has_value());
  EXPECT_TRUE(pin::load(dir.path(), 8).has_value());
}

// A save in place is encoded by the writer from the caller's relations: in
// the order given among the other jobs, and from the relations as they are
// until wait_encoded returns (the caller may change them afterwards). One
// that cannot be encoded leaves the earlier pin as it was.
TEST(PinTest, InPlaceSavesKeepTheOrderAndReadTheRelationsUntilEncoded) {
  graph::testing::TempDir dir;
  const DerivedRelations first = {{"p", {{Value::id(7)}}}};
  DerivedRelations second = {{"p", {{Value::id(8)}, {Value::id(9)}}}};
  DerivedRelations third = {{"q", {{Value::str("a"), Value::integer(3)}}}};
  DerivedRelations too_wide = {{"p", {Tuple(256, Value::integer(1))}}};
  pin::BackgroundWriter writer;
  writer.save(dir.path(), 5, 3, pin::Fingerprint{}, first);  // starts the thread
  writer.save_in_place(dir.path(), 5, 4, pin::Fingerprint{}, second);
  writer.save_in_place(dir.path(), 6, 4, pin::Fingerprint{}, third);
  writer.remove(dir.path(), 6);
  writer.save_in_place(dir.path(), 7, 4, pin::Fingerprint{}, third);
  writer.save(dir.path(), 8, 2, pin::Fingerprint{}, first);
  writer.save_in_place(dir.path(), 8, 3, pin::Fingerprint{}, too_wide);
  writer.wait_encoded(&second);
  second.clear();
  writer.wait_encoded();
  third.at("q").clear();
  too_wide.clear();
  writer.wait();
  struct Case {
    uint64_t key;
    std::optional<uint64_t> version;
    DerivedRelations relations;
  };
  const Case cases[] = {
      {5, 4, {{"p", {{Value::id(8)}, {Value::id(9)}}}}},
      {6, std::nullopt, {}},
      {7, 4, {{"q", {{Value::str("a"), Value::integer(3)}}}}},
      {8, 2, first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const auto pinned = pin::load(dir.path(), c.key);
    ASSERT_EQ(pinned.has_value(), c.version.has_value());
    if (!pinned) continue;
    EXPECT_EQ(pinned->version, *c.version);
    EXPECT_EQ(pinned->relations, c.relations);
  }
}

// The data files of a key's pin in its folder.
size_t data_files(const std::filesystem::path& db, uint64_t key) {
  size_t n = 0;
  const std::string prefix = fmt::format("{:016x}-", key);
  std::error_code ec;
  for (const auto& f : std::filesystem::directory_iterator(pin::pin_dir(db), ec)) {
    n += f.path().filename().string().starts_with(prefix) && f.path().extension() == ".pdat";
  }
  return n;
}

// A save that builds on the key's previous one writes only the relations
// named as changed, and reads back whole; one whose base was not written,
// was removed, or is not the last queued is written whole.
TEST(PinTest, SavesBuildingOnTheLastWriteOnlyTheChangedRelations) {
  graph::testing::TempDir dir;
  const DerivedRelations a = {{"p", {{Value::id(1)}, {Value::id(2)}}}, {"q", {{Value::str("x")}}}, {"r", {}}};
  DerivedRelations b = a;
  b["q"].push_back({Value::str("y")});
  DerivedRelations c = b;
  c["p"].erase(c["p"].begin());
  pin::BackgroundWriter writer;
  const uint64_t first = writer.save(dir.path(), 5, 1, pin::Fingerprint{}, a);
  const uint64_t second = writer.save(dir.path(), 5, 2, pin::Fingerprint{}, b, {first, {{"q", {}}}});
  writer.wait();
  EXPECT_EQ(pin::load(dir.path(), 5)->relations, b);
  EXPECT_EQ(data_files(dir.path(), 5), 2u);  // p from the first file, q from the second
  // Nothing changed: no data file, only the list.
  const uint64_t third = writer.save(dir.path(), 5, 3, pin::Fingerprint{}, b, {second, {}});
  writer.wait();
  EXPECT_EQ(pin::load(dir.path(), 5)->version, 3u);
  EXPECT_EQ(pin::load(dir.path(), 5)->relations, b);
  EXPECT_EQ(data_files(dir.path(), 5), 2u);
  // p and q both changed (r holds no bytes): the older files go.
  const uint64_t fourth = writer.save(dir.path(), 5, 4, pin::Fingerprint{}, c, {third, {{"p", {}}, {"q", {}}}});
  writer.wait();
  EXPECT_EQ(pin::load(dir.path(), 5)->relations, c);
  EXPECT_EQ(data_files(dir.path(), 5), 1u);

  // Building on a save that is not the key's last one takes nothing.
  writer.save(dir.path(), 5, 5, pin::Fingerprint{}, a, {second, {}});
  writer.wait();
  EXPECT_EQ(pin::load(dir.path(), 5)->relations, a);
  EXPECT_EQ(data_files(dir.path(), 5), 1u);
  EXPECT_NE(fourth, 0u);

  // A save that fails is not built on: the one after it is written whole.
  const uint64_t sixth = writer.save(dir.path(), 5, 6, pin::Fingerprint{}, a);
  writer.wait();
  const auto folder = pin::pin_dir(dir.path());
  std::filesystem::rename(folder, dir.path() / "away");
  std::ofstream(folder) << "a file where the pin folder would be";
  const uint64_t seventh = writer.save(dir.path(), 5, 7, pin::Fingerprint{}, b, {sixth, {{"q", {}}}});
  writer.wait();
  std::filesystem::remove(folder);
  std::filesystem::rename(dir.path() / "away", folder);
  EXPECT_EQ(pin::load(dir.path(), 5)->version, 6u);
  writer.save(dir.path(), 5, 8, pin::Fingerprint{}, c, {seventh, {{"p", {}}}});
  writer.wait();
  EXPECT_EQ(pin::load(dir.path(), 5)->relations, c);
  EXPECT_EQ(data_files(dir.path(), 5), 1u);

  // After a remove nothing is left, and nothing is built on.
  const uint64_t ninth = writer.save(dir.path(), 5, 9, pin::Fingerprint{}, a);
  writer.remove(dir.path(), 5);
  writer.wait();
  EXPECT_FALSE(std::filesystem::exists(pin::pin_path(dir.path(), 5)));
  EXPECT_EQ(data_files(dir.path(), 5), 0u);
  writer.save(dir.path(), 5, 10, pin::Fingerprint{}, b, {ninth, {{"q", {}}}});
  writer.wait();
  EXPECT_EQ(pin::load(dir.path(), 5)->relations, b);
}

// A queued save that builds on its key's last one still finds that save's
// layout when more than kKnownKeys other keys save before it is written.
// The writer is held on a save whose list is a pipe, until the rest is queued.
TEST(PinTest, AQueuedSaveKeepsItsBaseWhileManyKeysSave) {
  graph::testing::TempDir dir;
  const DerivedRelations a = {{"p", {{Value::id(1)}, {Value::id(2)}}}, {"q", {{Value::str("x")}}}};
  DerivedRelations b = a;
  b["q"].push_back({Value::str("y")});
  pin::BackgroundWriter writer;
  const uint64_t first = writer.save(dir.path(), 5, 1, pin::Fingerprint{}, a);
  writer.wait();
  constexpr uint64_t kHeld = 6;
  std::filesystem::path held = pin::pin_path(dir.path(), kHeld);
  held += ".tmp";
  ASSERT_EQ(::mkfifo(held.c_str(), 0600), 0);
  writer.save(dir.path(), kHeld, 1, pin::Fingerprint{}, a);  // its list's open waits for a reader
  writer.save(dir.path(), 5, 2, pin::Fingerprint{}, b, {first, {{"q", {}}}});
  for (uint64_t key = 100; key < 100 + pin::BackgroundWriter::kKnownKeys + 2; ++key) {
    writer.save(dir.path(), key, 1, pin::Fingerprint{}, a);
  }
  const int reader = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);  // lets the writer go on
  ASSERT_GE(reader, 0);
  writer.wait();
  ::close(reader);
  const auto five = pin::load(dir.path(), 5);
  ASSERT_TRUE(five.has_value());
  EXPECT_EQ(five->version, 2u);
  EXPECT_EQ(five->relations, b);
  EXPECT_EQ(pin::load(dir.path(), 100 + pin::BackgroundWriter::kKnownKeys + 1)->relations, a);
}

// A save given the facts a relation lost or gained encodes only the chunks
// they fall in, when the relation's list is in tuple order before and after;
// else the relation is encoded whole. Either way it reads back as given.
TEST(PinTest, ChangedFactsReencodeOnlyTheirChunks) {
  std::vector<Tuple> base;
  for (uint64_t i = 1; i <= 60'000; ++i) base.push_back({Value::id(10 * i), Value::integer(static_cast<int64_t>(i))});
  const uint64_t whole = 60'000 * 27;  // bytes of the list encoded
  const Tuple front = {Value::id(1), Value::integer(0)};
  const Tuple back = {Value::id(10 * 60'001), Value::integer(0)};
  struct Case {
    const char* name;
    std::function<void(std::vector<Tuple>&, std::vector<Tuple>&)> change;  // the list, the facts given
    uint64_t most;   // bytes the second save may encode
    uint64_t least;  // and must
  };
  const uint64_t chunk = pin::kChunkBytes + 2 * 27;  // a chunk and the fact gained
  const Case cases[] = {
      {"one fact lost", [](auto& l, auto& f) { f.push_back(l[1000]); l.erase(l.begin() + 1000); }, chunk, 1},
      {"one gained before all", [&](auto& l, auto& f) { f.push_back(front); l.insert(l.begin(), front); }, chunk, 1},
      {"one gained after all", [&](auto& l, auto& f) { f.push_back(back); l.push_back(back); }, chunk, 1},
      {"two far apart",
       [](auto& l, auto& f) {
         f.push_back(l[50'000]);
         f.push_back(l[10]);
         l.erase(l.begin() + 50'000);
         l.erase(l.begin() + 10);
       },
       2 * chunk, chunk / 2},
      {"changed, facts not given", [](auto& l, auto&) { l.pop_back(); }, whole, whole - 27},
      {"out of tuple order",
       [](auto& l, auto& f) {
         f.push_back(l[5]);
         f.push_back(l[6]);
         std::swap(l[5], l[6]);
       },
       whole, whole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    graph::testing::TempDir dir;
    DerivedRelations rel = {{"big", base}, {"small", {{Value::str("s")}}}};
    pin::BackgroundWriter writer;
    const uint64_t first = writer.save(dir.path(), 2, 1, pin::Fingerprint{}, rel);
    writer.wait();
    std::set<std::filesystem::path> before;
    for (const auto& f : std::filesystem::directory_iterator(pin::pin_dir(dir.path()))) before.insert(f.path());
    pin::Since since{first, {}};
    c.change(rel["big"], since.changed["big"]);
    writer.save(dir.path(), 2, 2, pin::Fingerprint{}, rel, std::move(since));
    writer.wait();
    uint64_t encoded = 0;
    for (const auto& f : std::filesystem::directory_iterator(pin::pin_dir(dir.path()))) {
      if (!before.contains(f.path()) && f.path().extension() == ".pdat") encoded += f.file_size();
    }
    EXPECT_LE(encoded, c.most);
    EXPECT_GE(encoded, c.least);
    EXPECT_EQ(pin::load(dir.path(), 2)->relations, rel);
  }
}

// Saves that each change one chunk add a small data file each; a pin
// spread over kMostFiles of them is written whole again.
TEST(PinTest, SmallChangesDoNotSpreadAPinOverEverMoreFiles) {
  graph::testing::TempDir dir;
  DerivedRelations rel;
  std::vector<Tuple>& list = rel["big"];
  for (uint64_t i = 0; i < 40'000; ++i) list.push_back({Value::id(2 * i + 2)});
  pin::BackgroundWriter writer;
  uint64_t last = writer.save(dir.path(), 4, 0, pin::Fingerprint{}, rel);
  size_t most = 0;
  for (uint64_t round = 1; round <= pin::BackgroundWriter::kMostFiles + 8; ++round) {
    // Each round gains a fact in another chunk.
    const Tuple gained = {Value::id(2 * ((round * 9'973) % 40'000) + 1)};
    list.insert(std::lower_bound(list.begin(), list.end(), gained, tuple_less), gained);
    last = writer.save(dir.path(), 4, round, pin::Fingerprint{}, rel, {last, {{"big", {gained}}}});
    writer.wait();
    most = std::max(most, data_files(dir.path(), 4));
  }
  EXPECT_LE(most, pin::BackgroundWriter::kMostFiles + 1);
  EXPECT_GT(most, 8u);  // the small changes did build on the saves before
  EXPECT_EQ(pin::load(dir.path(), 4)->relations, rel);
}

// Saves that leave the first relations as they were and change the rest
// would keep every older data file alive for one relation each; a key's
// files stay within about twice its pin instead, since a save over files
// holding mostly replaced bytes is written whole.
TEST(PinTest, DataFilesStayNearThePinsSize) {
  graph::testing::TempDir dir;
  DerivedRelations rel;
  const std::string text(110, 't');
  for (char name = 'a'; name < 'i'; ++name) {
    std::vector<Tuple>& list = rel[std::string(1, name)];
    for (int64_t i = 0; i < 10'000; ++i) list.push_back({Value::str(text), Value::integer(i)});
  }
  auto held = [&] {
    uint64_t bytes = 0;
    for (const auto& f : std::filesystem::directory_iterator(pin::pin_dir(dir.path()))) {
      if (f.path().extension() == ".pdat") bytes += f.file_size();
    }
    return bytes;
  };
  pin::BackgroundWriter writer;
  uint64_t last = writer.save(dir.path(), 3, 0, pin::Fingerprint{}, rel);
  writer.wait();
  const uint64_t pin_bytes = held();
  for (uint64_t round = 1; round < 8; ++round) {
    SCOPED_TRACE(round);
    pin::Since since{last, {}};
    for (char name = static_cast<char>('a' + round); name < 'i'; ++name) {
      since.changed[std::string(1, name)] = {};
      rel[std::string(1, name)].back() = {Value::str(text), Value::integer(static_cast<int64_t>(round))};
    }
    last = writer.save(dir.path(), 3, round, pin::Fingerprint{}, rel, std::move(since));
    writer.wait();
    EXPECT_LE(held(), 3 * pin_bytes + pin::BackgroundWriter::kDeadSlack);
    EXPECT_EQ(pin::load(dir.path(), 3)->relations, rel);
  }
}

// A file of the single-file format an earlier server wrote is still read,
// and the next save replaces it.
TEST(PinTest, SingleFileFormatStillLoads) {
  graph::testing::TempDir dir;
  const DerivedRelations rel = {{"p", {{Value::id(7), Value::str("t")}}}};
  std::filesystem::create_directories(pin::pin_dir(dir.path()));
  std::ofstream(pin::pin_path(dir.path(), 4), std::ios::binary) << pin::encode(9, pin::Fingerprint{}, rel);
  const auto old = pin::load(dir.path(), 4);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->version, 9u);
  EXPECT_EQ(old->relations, rel);
  ASSERT_FALSE(pin::save(dir.path(), 4, 10, pin::Fingerprint{}, {}).has_value());
  EXPECT_EQ(pin::load(dir.path(), 4)->version, 10u);
  EXPECT_TRUE(pin::load(dir.path(), 4)->relations.empty());
}

TEST(PinTest, FingerprintAndSelfReads) {
  auto a = graph::GraphEngineV2::in_memory();
  auto b = graph::GraphEngineV2::in_memory();
  for (auto* e : {a.get(), b.get()}) put(*e, {node(1, "F", "a", "f"), node(2, "F", "b", "f")}, {edge(1, 2, "E")});
  ASSERT_TRUE(a->delete_node(1).ok());
  ASSERT_TRUE(a->delete_edge(2, 9, "E").ok());
  ASSERT_TRUE(a->flush().ok());
  ASSERT_TRUE(b->delete_edge(2, 9, "E").ok());
  ASSERT_TRUE(b->delete_node(1).ok());
  ASSERT_TRUE(b->flush().ok());
  EXPECT_EQ(pin::snapshot_fingerprint(a->snapshot()), pin::snapshot_fingerprint(b->snapshot()));
  EXPECT_NE(pin::snapshot_fingerprint(a->snapshot()),
            pin::snapshot_fingerprint(graph::GraphEngineV2::in_memory()->snapshot()));

  // Brought forward from one deletion state to the next (the same view,
  // another view of the same deletions, some added, some gone, none), the
  // fingerprint is the one computed afresh.
  {
    using storage::EdgeKey;
    auto view = [](std::vector<u128> nodes, std::vector<EdgeKey> edges) {
      auto v = std::make_shared<storage::TombstoneView>();
      v->node_ids.insert(nodes.begin(), nodes.end());
      v->edge_keys.insert(edges.begin(), edges.end());
      return std::shared_ptr<const storage::TombstoneView>(std::move(v));
    };
    const auto first = view({3, 1}, {EdgeKey{1, 2, "E"}, EdgeKey{1, 2, "D"}});
    const std::shared_ptr<const storage::TombstoneView> states[] = {
        first,
        first,
        view({1, 3}, {EdgeKey{1, 2, "D"}, EdgeKey{1, 2, "E"}}),
        view({1, 3, 2, 9}, {EdgeKey{1, 2, "D"}, EdgeKey{1, 2, "E"}, EdgeKey{0, 7, "E"}, EdgeKey{1, 2, "DD"}}),
        view({9, 4}, {EdgeKey{1, 2, "DD"}, EdgeKey{5, 1, "A"}}),
        view({}, {}),
        view({8}, {EdgeKey{2, 2, "B"}}),
    };
    pin::FingerprintCache kept;
    for (size_t i = 0; i < std::size(states); ++i) {
      EXPECT_EQ(kept.of(states[i]), pin::deletion_fingerprint(*states[i])) << "state " << i;
    }
    EXPECT_NE(pin::deletion_fingerprint(*states[3]), pin::deletion_fingerprint(*states[4]));
  }

  struct Case {
    const char* text;
    bool reads;
  };
  const Case cases[] = {
      {"@materialize(edge_type = \"CALLS\") c(X, Y) :- edge(X, Y, \"CALLS\").", true},
      {"@materialize(edge_type = \"READS_FROM\") c(X, Y) :- edge(X, Y, \"CALLS\").", false},
      {"@materialize(edge_type = \"READS_FROM\") c(X, Y) :- edge(X, Y, T), node(T, \"X\").", true},
      {"@materialize(edge_type = \"READS_FROM\") c(X, Y) :- node(X, \"T\"), \\+ edge(X, Y).", true},
      {"c(X, Y) :- edge(X, Y, T), node(T, \"X\").", false},
  };
  for (const Case& c : cases) {
    const ProgramSpecs p = specs_of(c.text);
    EXPECT_EQ(pin::reads_materialized_edge_types(p.parsed.rules, p.edge_specs), c.reads) << c.text;
  }
}

TEST(MaterializeCacheTest, BoundedByEntriesAndBytes) {
  auto e = graph::GraphEngineV2::in_memory();
  MaterializeCache cache(2, 10'000);
  const DerivedRelations small = {{"p", {{Value::id(1)}}}};
  cache.put(1, e->snapshot(), small);
  cache.put(2, e->snapshot(), small);
  ASSERT_NE(cache.find(1), nullptr);  // 1 is now the most recent
  cache.put(3, e->snapshot(), small);
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.find(2), nullptr);
  EXPECT_NE(cache.find(1), nullptr);
  DerivedRelations big;
  for (int i = 0; i < 1000; ++i) big["p"].push_back({Value::id(static_cast<u128>(i))});
  cache.put(1, e->snapshot(), big);
  EXPECT_EQ(cache.find(1), nullptr);
  EXPECT_LE(cache.bytes(), 10'000u);
}

TEST(MaterializeCacheTest, HashedRelationsOnlyInTheRoomLeftAndDroppedBeforeEntries) {
  auto e = graph::GraphEngineV2::in_memory();
  DerivedRelations lists;
  RelationMap hashed;
  hashed.emplace("p", Relation(1));
  for (int i = 0; i < 100; ++i) {
    lists["p"].push_back({Value::id(static_cast<u128>(i))});
    hashed.at("p").full.insert(lists["p"].back());
  }
  // What a copy takes, as each put below is given one.
  const uint64_t list_bytes = relations_bytes(lists), hashed_bytes = relations_bytes(RelationMap(hashed));
  ASSERT_GT(2 * hashed_bytes, list_bytes);
  ASSERT_LE(hashed_bytes, 2 * list_bytes);
  // Room for three lists, or two and one entry's hashed relations.
  MaterializeCache cache(4, 3 * list_bytes);
  cache.put(1, e->snapshot(), lists, std::nullopt, hashed);
  ASSERT_NE(cache.find(1), nullptr);
  EXPECT_EQ(cache.find(1)->hashed_bytes, hashed_bytes);
  // The second's hashed relations do not fit beside the first's.
  cache.put(2, e->snapshot(), lists, std::nullopt, hashed);
  ASSERT_NE(cache.find(2), nullptr);
  EXPECT_TRUE(cache.find(2)->hashed.empty());
  ASSERT_NE(cache.find(1), nullptr);
  EXPECT_EQ(cache.find(1)->hashed.size(), 1u);
  EXPECT_EQ(cache.bytes(), 2 * list_bytes + hashed_bytes);
  // A third list takes the room of the first's hashed relations, not an entry.
  cache.put(3, e->snapshot(), lists);
  EXPECT_EQ(cache.size(), 3u);
  ASSERT_NE(cache.find(1), nullptr);
  EXPECT_TRUE(cache.find(1)->hashed.empty());
  EXPECT_EQ(cache.bytes(), 3 * list_bytes);
  // Taken out, they leave the budget.
  MaterializeCache roomy(4, 10 * list_bytes);
  roomy.put(1, e->snapshot(), lists, std::nullopt, hashed);
  EXPECT_EQ(roomy.take_hashed(*roomy.find(1)).size(), 1u);
  EXPECT_EQ(roomy.bytes(), list_bytes);
  EXPECT_EQ(roomy.hashed_bytes(), 0u);
  // A hashed budget of one entry's: the second entry keeps its lists only,
  // though the whole budget has room, and gets the room once the first's
  // hashed relations are taken out.
  MaterializeCache bounded(4, 10 * list_bytes, hashed_bytes);
  bounded.put(1, e->snapshot(), lists, std::nullopt, hashed);
  bounded.put(2, e->snapshot(), lists, std::nullopt, hashed);
  ASSERT_NE(bounded.find(1), nullptr);
  ASSERT_NE(bounded.find(2), nullptr);
  EXPECT_EQ(bounded.find(1)->hashed.size(), 1u);
  EXPECT_TRUE(bounded.find(2)->hashed.empty());
  EXPECT_EQ(bounded.hashed_bytes(), hashed_bytes);
  EXPECT_EQ(bounded.bytes(), 2 * list_bytes + hashed_bytes);
  (void)bounded.take_hashed(*bounded.find(1));
  bounded.put(2, e->snapshot(), lists, std::nullopt, hashed);
  EXPECT_EQ(bounded.find(2)->hashed.size(), 1u);
  EXPECT_EQ(bounded.hashed_bytes(), hashed_bytes);
}

// What the lists of a set of relations will take is told from the sets
// before the lists are made: relations of one, two and three values, with
// texts held in place and out of place, and none at all.
TEST(MaterializeCacheTest, ListedBytesAreThoseOfTheListsMade) {
  for (const size_t n : {size_t{0}, size_t{1}, size_t{700}}) {
    RelationMap sets;
    sets.emplace("p", Relation(1));
    sets.emplace("edge_pairs", Relation(2));
    sets.emplace("q", Relation(3));
    for (size_t i = 0; i < n; ++i) {
      sets.at("p").full.insert(Tuple{Value::id(i)});
      sets.at("edge_pairs").full.insert(Tuple{Value::id(i), Value::str("short")});
      sets.at("q").full.insert(
          Tuple{Value::id(i), Value::str("a text too long to be held in the value " + std::to_string(i)),
                Value::integer(static_cast<int64_t>(i))});
    }
    EXPECT_EQ(listed_bytes(sets), relations_bytes(to_derived(sets))) << n;
  }
}

// The materialization frees hashed relations the cache will not keep before
// its write-back, on would_keep_hashed's word: over puts of results of
// several sizes, with and without hashed relations, under tight and loose
// budgets, it says what each put then does.
TEST(MaterializeCacheTest, WouldKeepHashedForetellsEachPut) {
  auto e = graph::GraphEngineV2::in_memory();
  std::vector<DerivedRelations> lists(4);
  std::vector<RelationMap> hashed(4);
  for (size_t size = 0; size < lists.size(); ++size) {
    hashed[size].emplace("p", Relation(1));
    for (size_t i = 0; i < 40 * (size + 1); ++i) {
      lists[size]["p"].push_back({Value::id(static_cast<u128>(i))});
      hashed[size].at("p").full.insert(lists[size]["p"].back());
    }
  }
  const uint64_t unit = relations_bytes(lists[0]);
  struct Budget {
    size_t entries;
    uint64_t bytes;
    std::optional<uint64_t> hashed;
  };
  const Budget budgets[] = {{3, 8 * unit, std::nullopt}, {5, 12 * unit, 4 * unit}, {2, 30 * unit, std::nullopt},
                            {4, 6 * unit, 2 * unit}, {6, 3 * unit, std::nullopt}};
  uint64_t seed = 7;
  auto next = [&](uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  size_t kept = 0, dropped = 0;
  for (const Budget& b : budgets) {
    MaterializeCache cache(b.entries, b.bytes, b.hashed);
    for (int round = 0; round < 200; ++round) {
      const uint64_t key = 1 + next(6);
      const size_t size = next(lists.size());
      RelationMap given = next(4) == 0 ? RelationMap{} : hashed[size];
      const bool with_hashed = !given.empty();
      const bool foretold = cache.would_keep_hashed(key, relations_bytes(lists[size]), relations_bytes(given));
      cache.put(key, e->snapshot(), lists[size], std::nullopt, std::move(given));
      if (!with_hashed) continue;
      const MaterializeCache::Entry* entry = cache.find(key);
      const bool put_kept = entry != nullptr && !entry->hashed.empty();
      EXPECT_EQ(put_kept, foretold) << "budget " << b.bytes / unit << " round " << round;
      ++(put_kept ? kept : dropped);
    }
  }
  // Both outcomes came up.
  EXPECT_GT(kept, 20u);
  EXPECT_GT(dropped, 20u);
}

// Pins encoded in place from cache entries: an entry the cache replaces or
// drops is encoded first, and what the pin holds is the entry as it was;
// the other entries stay in place for the writer to go on reading.
TEST(MaterializeCacheTest, EntriesReplacedOrDroppedAreEncodedFirst) {
  graph::testing::TempDir dir;
  auto e = graph::GraphEngineV2::in_memory();
  MaterializeCache cache(2, 1u << 30);
  const DerivedRelations one = {{"p", {{Value::id(1)}}}}, two = {{"p", {{Value::id(2)}, {Value::id(3)}}}},
                         three = {{"q", {{Value::str("c")}}}};
  // A file to write first, so that the in-place saves queue behind it.
  cache.pin_writer().save(dir.path(), 9, 1, pin::Fingerprint{}, three);
  cache.put(1, e->snapshot(), one);
  cache.pin_writer().save_in_place(dir.path(), 1, 2, pin::Fingerprint{}, cache.find(1)->relations);
  cache.put(2, e->snapshot(), two);
  cache.pin_writer().save_in_place(dir.path(), 2, 2, pin::Fingerprint{}, cache.find(2)->relations);
  cache.put(2, e->snapshot(), three);  // replaces the entry the pin of 2 reads
  cache.put(3, e->snapshot(), three);  // drops 1, the least recently used
  ASSERT_EQ(cache.find(1), nullptr);
  cache.pin_writer().wait();
  for (const auto& [key, relations] : {std::pair{1u, one}, std::pair{2u, two}}) {
    SCOPED_TRACE(key);
    const auto pinned = pin::load(dir.path(), key);
    ASSERT_TRUE(pinned.has_value());
    EXPECT_EQ(pinned->relations, relations);
  }
}

// The built-in packs parsed ahead (at server start) are what their texts
// parse to, specs and all; another text is parsed as it comes.
TEST(MaterializeCacheTest, BuiltInPacksParsedAheadAreTheirTextsParses) {
  prepare_stdlib_parses();
  prepare_stdlib_parses();  // once only
  MaterializeCache cache(4, 1 << 20);
  for (const StdlibPack& pack : stdlib_packs()) {
    auto got = cache.parsed(pack.text);
    ASSERT_TRUE(got.ok()) << pack.name;
    const ProgramSpecs fresh = specs_of(pack.text);
    ASSERT_EQ((*got)->rules.size(), fresh.parsed.rules.size()) << pack.name;
    for (size_t i = 0; i < fresh.parsed.rules.size(); ++i) {
      EXPECT_EQ((*got)->rules[i], fresh.parsed.rules[i].rule) << pack.name << " rule " << i;
      EXPECT_EQ((*got)->program.rules[i].rule, fresh.parsed.rules[i].rule) << pack.name << " rule " << i;
    }
    EXPECT_EQ((*got)->edge_specs, fresh.edge_specs) << pack.name;
    EXPECT_EQ((*got)->node_specs, fresh.node_specs) << pack.name;
  }
  const std::string other = std::string(stdlib_packs().front().text) + "\nextra(1).\n";
  auto got = cache.parsed(other);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->rules.size(), specs_of(stdlib_packs().front().text).parsed.rules.size() + 1);
  EXPECT_FALSE(cache.parsed("broken(").ok());
}

// A text asked again is its kept parse; past the bound every kept parse is
// forgotten and parsed again when asked; a failed one is never kept.
TEST(MaterializeCacheTest, ParsesAreKeptUpToTheirBound) {
  MaterializeCache cache(4, 1 << 20);
  auto text = [](size_t i) { return "p" + std::to_string(i) + "(X) :- node(X, \"T\")."; };
  auto first = cache.parsed(text(0));
  ASSERT_TRUE(first.ok());
  auto again = cache.parsed(text(0));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), first->get());
  auto other = cache.parsed(text(1));
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->get(), first->get());
  EXPECT_EQ((*other)->rules.front().head.predicate, "p1");
  for (size_t i = 2; i < MaterializeCache::kKeptParses; ++i) ASSERT_TRUE(cache.parsed(text(i)).ok());
  auto kept = cache.parsed(text(0));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->get(), first->get());  // the bound's last text came in beside it
  ASSERT_TRUE(cache.parsed(text(MaterializeCache::kKeptParses)).ok());
  auto parsed_again = cache.parsed(text(0));
  ASSERT_TRUE(parsed_again.ok());
  EXPECT_NE(parsed_again->get(), first->get());
  EXPECT_EQ((*parsed_again)->rules, (*first)->rules);
  for (int round = 0; round < 2; ++round) {
    auto broken = cache.parsed("p(X) :- node(X, ");
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().display(), cache.parsed("p(X) :- node(X, ").error().display());
  }
}

TEST(ProgramKeyTest, EveryByteCounts) {
  EXPECT_NE(program_key("p(1)."), program_key("p(1). % c"));
  EXPECT_EQ(program_key("p(1)."), program_key("p(1)."));
}

// ------------------------------------------------------------------ driver

TEST(MaterializeDriverTest, ScratchReuseAndIncrementalRuns) {
  auto e = call_graph();
  auto run = [&](const char* text) {
    auto r = materialize_program(*e, text, no_limits());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? *r : MaterializeCounts{};
  };
  EXPECT_EQ(run(kCallsProgram), (MaterializeCounts{2, 0}));
  // The scratch run's compiled program is kept for the maintenance of later
  // runs.
  auto* cache = static_cast<MaterializeCache*>(e->materialize_cache().get());
  ASSERT_NE(cache, nullptr);
  const MaterializeCache::Entry* entry = cache->find(program_key(kCallsProgram));
  ASSERT_NE(entry, nullptr);
  EXPECT_NE(entry->compiled, nullptr);
  EXPECT_EQ(run(kCallsProgram), (MaterializeCounts{0, 0}));
  EXPECT_EQ(run(kCallsProgram), (MaterializeCounts{0, 0}));
  // The store changes: the remembered result is maintained.
  put(*e, {}, {edge(3, 1, "CALL_SITE")});
  ASSERT_TRUE(e->delete_edge(1, 2, "CALL_SITE").ok());
  ASSERT_TRUE(e->flush().ok());
  EXPECT_EQ(run(kCallsProgram), (MaterializeCounts{1, 1}));
  EXPECT_EQ(edges_of(*e, "CALLS").size(), 2u);
  // Compacting an in-memory store forgets every remembered result: the
  // older versions' segments are gone.
  ASSERT_TRUE(e->compact().ok());
  EXPECT_EQ(e->materialize_cache(), nullptr);
  EXPECT_EQ(run(kCallsProgram), (MaterializeCounts{0, 0}));
}

// A pack whose inputs the store lacks derives only its materialized
// relations and removes what it derived before; it is not remembered as the
// whole program's result, and once its inputs are there it derives what a
// scratch evaluation of the whole program does.
TEST(MaterializeDriverTest, PacksWithoutTheirInputsWriteWhatTheWholeProgramWould) {
  const char* pack =
      "fn(F, N, T) :- node(T, \"FUNCTION\"), attr(T, \"file\", F), attr(T, \"name\", N).\n"
      "call(C, F, N) :- node(C, \"CALL\"), attr(C, \"file\", F), ends_with(F, \".js\"), attr(C, \"name\", N).\n"
      "@materialize(edge_type = \"CALLS\")\n"
      "calls(C, T) :- call(C, F, N), fn(F, N, T).\n";
  auto e = graph::GraphEngineV2::in_memory();
  put(*e, {node(1, "FUNCTION", "f", "a.js"), node(2, "CALL", "f", "a.js"), node(3, "FUNCTION", "g", "b.py")}, {});
  auto run = [&] {
    auto r = materialize_program(*e, pack, no_limits());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? *r : MaterializeCounts{};
  };
  EXPECT_EQ(run(), (MaterializeCounts{1, 0}));
  ASSERT_TRUE(e->delete_node(2).ok());
  ASSERT_TRUE(e->delete_node(1).ok());
  ASSERT_TRUE(e->flush().ok());
  ASSERT_TRUE(e->compact().ok());  // no remembered result: a scratch run
  EXPECT_EQ(run().added, 0u);
  EXPECT_TRUE(edges_of(*e, "CALLS").empty());
  auto* cache = static_cast<MaterializeCache*>(e->materialize_cache().get());
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(cache->find(program_key(pack)), nullptr);
  EXPECT_EQ(run(), (MaterializeCounts{0, 0}));
  put(*e, {node(4, "FUNCTION", "h", "c.js"), node(5, "CALL", "h", "c.js"), node(6, "CALL", "g", "b.js")}, {});
  EXPECT_EQ(run(), (MaterializeCounts{1, 0}));
  EXPECT_THAT(edges_of(*e, "CALLS"), ElementsAre(::testing::StartsWith("5->4 ")));
  EXPECT_NE(cache->find(program_key(pack)), nullptr);
  auto scratch = evaluate_from_scratch(*e, pack, e->snapshot(), no_limits(), EvalOptions{});
  ASSERT_TRUE(scratch.ok());
  EXPECT_EQ(scratch->at("calls").size(), 1u);
  EXPECT_EQ(scratch->at("fn").size(), 2u);
}

// A pack none of whose materialized rules can derive anything over the
// store (a catalogue of facts beside rules over files the store has none
// of) is answered by the program without rules: nothing of it is kept, what
// it derived before is removed, and once its inputs come back the whole
// program derives again.
TEST(MaterializeDriverTest, PacksThatCannotDeriveAnythingKeepNothingAndStillRetract) {
  const char* pack =
      "known(\"f\"). known(\"g\"). known(\"h\").\n"
      "call(C, N) :- node(C, \"CALL\"), attr(C, \"file\", F), ends_with(F, \".js\"), attr(C, \"name\", N).\n"
      "@materialize(edge_type = \"CALLS\")\n"
      "calls(C, T) :- call(C, N), known(N), node(T, \"FUNCTION\"), attr(T, \"name\", N).\n";
  auto e = graph::GraphEngineV2::in_memory();
  auto run = [&] {
    auto r = materialize_program(*e, pack, no_limits());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    return r.ok() ? *r : MaterializeCounts{};
  };
  const struct {
    const char* name;
    std::function<void()> change;
    MaterializeCounts counts;
    size_t edges;
    bool nothing_kept;  // no remembered relation, the catalogue's neither
  } steps[] = {
      {"no JavaScript file", [&] { put(*e, {node(1, "FUNCTION", "f", "a.py"), node(2, "CALL", "f", "a.py")}, {}); },
       {0, 0}, 0, true},
      {"still none", [&] { put(*e, {node(3, "FUNCTION", "g", "b.py")}, {}); }, {0, 0}, 0, true},
      {"a JavaScript call", [&] { put(*e, {node(4, "CALL", "g", "c.js")}, {}); }, {1, 0}, 1, false},
      // The call's node stays (its edge would go with it): only the
      // JavaScript file is gone.
      {"the JavaScript file gone", [&] { put(*e, {node(4, "CALL", "g", "c.py")}, {}); }, {0, 1}, 0, false},
      {"nothing changed", [] {}, {0, 0}, 0, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_EQ(run(), step.counts);
    EXPECT_EQ(edges_of(*e, "CALLS").size(), step.edges);
    auto* cache = static_cast<MaterializeCache*>(e->materialize_cache().get());
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->bytes() == 0, step.nothing_kept);
    EXPECT_EQ(cache->find(program_key(pack)) != nullptr, step.edges != 0 || !step.nothing_kept);
  }
}

// A program narrowed to the rules its materialized relations need is
// remembered and maintained like a whole one, under a key of its own: after
// every change, with the inputs of some rules coming and going (and a
// narrowed result maintained over the whole program's write-backs), the
// store holds the edges a fresh store of the same facts gets.
TEST(MaterializeDriverTest, NarrowedProgramsAreMaintainedAndWriteWhatAFreshRunWrites) {
  const char* pack =
      "fn(F, N, T) :- node(T, \"FUNCTION\"), attr(T, \"file\", F), attr(T, \"name\", N).\n"
      "call(C, F, N) :- node(C, \"CALL\"), attr(C, \"file\", F), ends_with(F, \".js\"), attr(C, \"name\", N).\n"
      "call(C, F, N) :- node(C, \"CALL\"), attr(C, \"file\", F), ends_with(F, \".py\"), attr(C, \"name\", N).\n"
      "@materialize(edge_type = \"CALLS\")\n"
      "calls(C, T) :- call(C, F, N), fn(F, N, T).\n";
  auto run = [&](graph::GraphEngineV2& e) {
    auto r = materialize_program(e, pack, no_limits());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  };
  auto pairs = [](const graph::GraphEngineV2& e) {
    std::vector<std::string> out = edges_of(e, "CALLS");
    for (std::string& line : out) line = line.substr(0, line.find(' '));
    return out;
  };
  std::map<uint64_t, graph::EngineNode> facts;
  auto e = graph::GraphEngineV2::in_memory();
  auto add = [&](std::vector<graph::EngineNode> nodes) {
    for (const auto& n : nodes) facts.insert_or_assign(static_cast<uint64_t>(n.id), n);
    put(*e, std::move(nodes), {});
  };
  auto remove = [&](std::vector<uint64_t> ids) {
    for (uint64_t id : ids) {
      facts.erase(id);
      ASSERT_TRUE(e->delete_node(id).ok());
    }
    ASSERT_TRUE(e->flush().ok());
  };
  const struct {
    const char* name;
    std::function<void()> change;
    size_t edges;
  } steps[] = {
      {"no calls: the call rules and what only they read are left out",
       [&] { add({node(1, "FUNCTION", "f", "a.py"), node(2, "FUNCTION", "g", "b.js")}); }, 0},
      {"another function, still no call", [&] { add({node(3, "FUNCTION", "h", "c.py")}); }, 0},
      {"a Python call", [&] { add({node(4, "CALL", "f", "a.py")}); }, 1},
      {"a JavaScript call", [&] { add({node(5, "CALL", "g", "b.js"), node(6, "CALL", "h", "b.js")}); }, 2},
      {"the calls gone again", [&] { remove({4, 5, 6}); }, 0},
      {"the calls back", [&] { add({node(4, "CALL", "f", "a.py"), node(5, "CALL", "g", "b.js")}); }, 2},
      {"the functions renamed", [&] { add({node(1, "FUNCTION", "x", "a.py"), node(7, "FUNCTION", "f", "a.py")}); },
       2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    run(*e);
    auto fresh = graph::GraphEngineV2::in_memory();
    std::vector<graph::EngineNode> all;
    for (const auto& [id, n] : facts) all.push_back(n);
    put(*fresh, std::move(all), {});
    run(*fresh);
    EXPECT_EQ(pairs(*e), pairs(*fresh));
    EXPECT_EQ(pairs(*e).size(), step.edges);
    // Remembered, narrowed or not.
    ASSERT_NE(e->materialize_cache(), nullptr);
    EXPECT_GE(static_cast<MaterializeCache&>(*e->materialize_cache()).size(), 1u);
  }
}

// Maintained results equal a scratch evaluation of the same store, whether
// the delta comes from the keys written since the remembered snapshot or
// over a compaction on disk (which keeps the remembered results).
TEST(MaterializeDriverTest, MaintainedResultsEqualScratchAcrossChangesAndCompactions) {
  const char* programs[] = {
      "skipped(A) :- node(A, \"FUNCTION\"), node_attr(A, \"skip\", \"true\").\n"
      "@materialize(edge_type = \"CALLS\") calls(A, B) :- edge(A, B, \"CALL_SITE\"), node(B, \"FUNCTION\"), "
      "attr(B, \"file\", F), \\+ skipped(A).",
      // Derived nodes, which the program reads back through node facts.
      "skipped(A) :- node(A, \"FUNCTION\"), node_attr(A, \"skip\", \"true\").\n"
      "@materialize_node(node_type = \"ISSUE\", meta(callee)) issue(S, N, F, B) :- edge(A, B, \"CALL_SITE\"), "
      "attr(A, \"name\", N), attr(A, \"file\", F), \\+ skipped(B), concat(\"issue::\", N, S).\n"
      "@materialize(edge_type = \"REPORTS\") reports(A, I) :- node(I, \"ISSUE\"), attr(I, \"name\", N), "
      "node(A, \"FUNCTION\"), attr(A, \"name\", N).",
  };
  using Change = std::function<void(graph::GraphEngineV2&)>;
  const struct {
    const char* name;
    Change change;
  } changes[] = {
      {"edge added", [](auto& e) { put(e, {}, {edge(3, 1, "CALL_SITE")}); }},
      {"edge deleted",
       [](auto& e) {
         ASSERT_TRUE(e.delete_edge(1, 2, "CALL_SITE").ok());
         ASSERT_TRUE(e.flush().ok());
       }},
      {"metadata only", [](auto& e) { put(e, {node(1, "FUNCTION", "a", "x.js", R"({"skip":true})")}, {}); }},
      {"generation only",
       [](auto& e) { put(e, {node(4, "FUNCTION", "d", "y.js", R"({"_generation":2,"skip":true})")}, {}); }},
      {"generation and lookup",
       [](auto& e) { put(e, {node(4, "FUNCTION", "d", "y.js", R"({"_generation":2,"skip":false})")}, {}); }},
      {"many edges of one source",
       [](auto& e) {
         // Enough keys from node 1 that the delta looks them up together:
         // ten added, one of them deleted again, and the earlier one deleted.
         std::vector<graph::EngineNode> nodes;
         std::vector<graph::EngineEdge> edges;
         for (uint64_t n = 10; n < 20; ++n) {
           nodes.push_back(node(n, "FUNCTION", "t" + std::to_string(n), "z.js"));
           edges.push_back(edge(1, n, "CALL_SITE"));
         }
         put(e, std::move(nodes), std::move(edges));
         ASSERT_TRUE(e.delete_edge(1, 12, "CALL_SITE").ok());
         ASSERT_TRUE(e.delete_edge(1, 2, "CALL_SITE").ok());
         ASSERT_TRUE(e.flush().ok());
       }},
      {"type changed", [](auto& e) { put(e, {node(3, "CLASS", "c", "y.js")}, {}); }},
      {"file changed", [](auto& e) { put(e, {node(2, "FUNCTION", "b", "z.js")}, {}); }},
      {"node deleted",
       [](auto& e) {
         ASSERT_TRUE(e.delete_node(2).ok());
         ASSERT_TRUE(e.flush().ok());
       }},
  };
  // BesideCommits: merges beside the commits (one in place, one on a thread
  // of its own) come between the change and a full compaction, as in a
  // bulk load's end; each must carry the results over what it merged.
  enum class Compact { Never, BeforeChange, AfterChange, BesideCommits };
  for (const char* program : programs) {
  for (const auto& c : changes) {
    for (const Compact when :
         {Compact::Never, Compact::BeforeChange, Compact::AfterChange, Compact::BesideCommits}) {
      SCOPED_TRACE(::testing::Message() << program << "\n" << c.name << ", compaction " << static_cast<int>(when));
      graph::testing::TempDir dir;
      auto opened = graph::open_or_create_default(dir.path() / "db");
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      auto& e = *opened->engine;
      // Enough other nodes that the maintenance looks its few changed
      // nodes up by id rather than reading every node.
      std::vector<graph::EngineNode> start = {node(1, "FUNCTION", "a", "x.js"), node(2, "FUNCTION", "b", "x.js"),
                                              node(3, "FUNCTION", "c", "y.js"),
                                              node(4, "FUNCTION", "d", "y.js", R"({"_generation":1,"skip":true})")};
      for (uint64_t n = 100; n < 200; ++n) start.push_back(node(n, "VARIABLE", "v", "w.js"));
      put(e, std::move(start), {edge(1, 2, "CALL_SITE"), edge(2, 3, "CALL_SITE"), edge(4, 1, "CALL_SITE")});
      auto first = materialize_program(e, program, no_limits());
      ASSERT_TRUE(first.ok()) << first.error().display();
      if (when == Compact::BeforeChange) {
        // The next result is remembered at the compacted version.
        ASSERT_TRUE(e.compact().ok());
        ASSERT_TRUE(materialize_program(e, program, no_limits()).ok());
      }
      c.change(e);
      if (when == Compact::AfterChange) {
        ASSERT_TRUE(e.compact().ok());
      }
      if (when == Compact::BesideCommits) {
        e.set_background_merge_records(UINT64_MAX);  // merged in place
        ASSERT_TRUE(e.compact_beside_commits(1, 0).ok());
        put(e, {node(5, "FUNCTION", "e", "y.js")}, {edge(5, 1, "CALL_SITE")});
        e.set_background_merge_records(0);  // merged on its own thread
        ASSERT_TRUE(e.compact_beside_commits(1, 0).ok());
        ASSERT_TRUE(e.settle_background_compaction().ok());
        ASSERT_TRUE(e.compact().ok());
      }
      ASSERT_NE(e.materialize_cache(), nullptr);
      auto maintained = materialize_program(e, program, no_limits());
      ASSERT_TRUE(maintained.ok()) << maintained.error().display();
      auto& cache = static_cast<MaterializeCache&>(*e.materialize_cache());
      const MaterializeCache::Entry* entry = cache.find(program_key(program));
      ASSERT_NE(entry, nullptr);
      EvalOptions options;
      options.interactive_caps = false;
      auto scratch = evaluate_from_scratch(e, program, entry->snapshot, no_limits(), options);
      ASSERT_TRUE(scratch.ok()) << scratch.error().display();
      EXPECT_EQ(entry->relations, *scratch);
      // The hashed relations kept for the next maintenance are its lists.
      for (const auto& [name, list] : to_derived(entry->hashed)) EXPECT_EQ(list, entry->relations.at(name)) << name;
      // The planning statistics brought forward over the changes (and the
      // write-back) are the counted ones.
      const graph::SnapshotGuard now = e.snapshot();
      auto brought = maintained_plan_stats(e, cache, now);
      ASSERT_TRUE(brought.ok()) << brought.error().display();
      auto counted = plan_stats(e, now);
      ASSERT_TRUE(counted.ok());
      EXPECT_EQ(brought->node_type_counts, counted->node_type_counts);
      EXPECT_EQ(brought->node_count, counted->node_count);
      EXPECT_EQ(brought->edge_count, counted->edge_count);
    }
  }
  }
}

// The relations remembered for `program` equal a scratch evaluation at the
// snapshot they were made on; none when nothing is remembered.
const MaterializeCache::Entry* expect_kept_equals_scratch(graph::GraphEngineV2& e, std::string_view program) {
  const MaterializeCache::Entry* entry =
      static_cast<MaterializeCache&>(*e.materialize_cache()).find(program_key(program));
  EXPECT_NE(entry, nullptr);
  if (entry == nullptr) return nullptr;
  EvalOptions options;
  options.interactive_caps = false;
  auto scratch = evaluate_from_scratch(e, program, entry->snapshot, no_limits(), options);
  EXPECT_TRUE(scratch.ok()) << scratch.error().display();
  if (scratch.ok()) EXPECT_EQ(entry->relations, *scratch);
  return entry;
}

// A maintenance tests the type and attributes of its changed nodes by
// looking them up by id when they are few against the store, and gets what
// a scratch evaluation gets.
TEST(MaterializeDriverTest, MaintenanceLooksFewChangedNodesUpById) {
  const char* program =
      "@materialize(edge_type = \"CALLS\") calls(A, B) :- edge(A, B, \"CALL_SITE\"), node(B, \"FUNCTION\"), "
      "attr(B, \"name\", N), neq(N, \"skip\").";
  auto e = graph::GraphEngineV2::in_memory();
  std::vector<graph::EngineNode> nodes;
  for (uint64_t n = 1; n <= 200; ++n) nodes.push_back(node(n, "FUNCTION", n % 7 == 0 ? "skip" : "f", "f.js"));
  for (uint64_t n = 201; n <= 300; ++n) nodes.push_back(node(n, "VARIABLE", "v", "f.js"));
  for (uint64_t n = 1000; n < 4000; ++n) nodes.push_back(node(n, "PAD", "p", "p.js"));
  put(*e, std::move(nodes), {edge(1, 2, "CALL_SITE")});
  ASSERT_TRUE(materialize_program(*e, program, no_limits()).ok());
  // Many more changed nodes than the index join's threshold, and far fewer
  // than the store holds: functions, variables and a node of no record.
  std::vector<graph::EngineEdge> edges;
  for (uint64_t n = 3; n <= 150; ++n) edges.push_back(edge(1, n, "CALL_SITE"));
  for (uint64_t n = 201; n <= 260; ++n) edges.push_back(edge(2, n, "CALL_SITE"));
  edges.push_back(edge(2, 9999, "CALL_SITE"));
  put(*e, {}, std::move(edges));
  ASSERT_TRUE(e->delete_edge(1, 2, "CALL_SITE").ok());
  ASSERT_TRUE(e->flush().ok());
  auto maintained = materialize_program(*e, program, no_limits());
  ASSERT_TRUE(maintained.ok()) << maintained.error().display();
  const MaterializeCache::Entry* entry = expect_kept_equals_scratch(*e, program);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->relations.at("calls").size(), 148u - 21u);  // 3..150 without the multiples of 7
  EXPECT_EQ(edges_of(*e, "CALLS").size(), 127u);
}

// WritesOfWhatAProgramNeverReadsLeaveItsResult over one engine.
void writes_of_what_a_program_never_reads(graph::GraphEngineV2* engine) {
  const char* typed =
      "@materialize(edge_type = \"CALLS\") calls(C, F) :- node(C, \"CALL\"), attr(C, \"name\", N), "
      "node(F, \"FUNCTION\"), attr(F, \"name\", N).";
  // The method's variable is held only by the edge from its impl block.
  const char* anchored =
      "@materialize(edge_type = \"METHOD_CALLS\") mcalls(C, M) :- node(C, \"CALL\"), attr(C, \"name\", N), "
      "edge(I, M, \"HAS_METHOD\"), attr(M, \"name\", N).";
  graph::GraphEngineV2* e = engine;
  put(*e, {node(1, "CALL", "run", "a.rs"), node(2, "FUNCTION", "run", "b.rs"), node(3, "IMPL_BLOCK", "T", "b.rs"),
           node(4, "METHOD", "run", "b.rs"), node(5, "MODULE", "v", "v")},
      {edge(3, 4, "HAS_METHOD")});
  auto run = [&](const char* text) {
    auto r = materialize_program(*e, text, no_limits());
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
    expect_kept_equals_scratch(*e, text);
    return r.ok() ? *r : MaterializeCounts{};
  };
  EXPECT_EQ(run(typed), (MaterializeCounts{1, 0}));
  EXPECT_EQ(run(anchored), (MaterializeCounts{1, 0}));
  const std::vector<std::string> calls = edges_of(*e, "CALLS");
  const std::vector<std::string> method_calls = edges_of(*e, "METHOD_CALLS");
  // Issues named as the calls are, under the module: a few, then a
  // thousand (as a large project's diagnostics write), whose edges at a
  // method's end of HAS_METHOD are looked up, then more of them than are
  // looked up for.
  auto& cache = static_cast<MaterializeCache&>(*e->materialize_cache());
  uint64_t next = 1000;
  for (const size_t issues : {size_t{10}, size_t{1000}, MaterializeCache::EdgeEnds::kMostLookups + 40}) {
    std::vector<graph::EngineNode> nodes;
    std::vector<graph::EngineEdge> edges;
    for (size_t n = 0; n < issues; ++n, ++next) {
      nodes.push_back(node(next, "ISSUE", "run", "v"));
      edges.push_back(edge(5, next, "CONTAINS"));
    }
    put(*e, std::move(nodes), std::move(edges));
    EXPECT_EQ(run(typed), (MaterializeCounts{0, 0}));
    EXPECT_EQ(run(anchored), (MaterializeCounts{0, 0}));
    const auto& ends = cache.edge_ends_at(e->snapshot()).by_type;
    const auto looked_up = ends.find({"HAS_METHOD", true});
    EXPECT_EQ(looked_up == ends.end() ? 0 : looked_up->second.size(),
              issues <= MaterializeCache::EdgeEnds::kMostLookups ? issues : 0u)
        << issues;
    EXPECT_EQ(edges_of(*e, "CALLS"), calls);
    EXPECT_EQ(edges_of(*e, "METHOD_CALLS"), method_calls);
  }
  // An issue that an impl block's edge makes a method's peer is read.
  put(*e, {}, {edge(3, 1000, "HAS_METHOD")});
  EXPECT_EQ(run(typed), (MaterializeCounts{0, 0}));
  EXPECT_EQ(run(anchored), (MaterializeCounts{1, 0}));
  // A second call, and the function and the method going (their edges go
  // with them): the results follow.
  put(*e, {node(6, "CALL", "run", "c.rs")}, {});
  ASSERT_TRUE(e->delete_node(2).ok());
  ASSERT_TRUE(e->delete_node(4).ok());
  ASSERT_TRUE(e->flush().ok());
  EXPECT_EQ(run(typed), (MaterializeCounts{0, 0}));
  EXPECT_EQ(run(anchored), (MaterializeCounts{1, 0}));
  EXPECT_TRUE(edges_of(*e, "CALLS").empty());
  EXPECT_EQ(edges_of(*e, "METHOD_CALLS").size(), 2u);  // 1 -> 1000 and 6 -> 1000
  // Edges from the impl block to two ids that are no nodes yet, one of
  // them gone again, then both methods: only the one with its edge is read.
  put(*e, {}, {edge(3, 900000, "HAS_METHOD"), edge(3, 900001, "HAS_METHOD")});
  ASSERT_TRUE(e->delete_edge(3, 900001, "HAS_METHOD").ok());
  ASSERT_TRUE(e->flush().ok());
  EXPECT_EQ(run(anchored), (MaterializeCounts{0, 0}));
  put(*e, {node(900000, "METHOD", "run", "b.rs"), node(900001, "METHOD", "run", "b.rs")}, {});
  // The lookups are kept for the version they were made at, the one before
  // the write-back.
  const graph::SnapshotGuard asked_at = e->snapshot();
  EXPECT_EQ(run(anchored), (MaterializeCounts{2, 0}));  // 1 -> 900000 and 6 -> 900000
  const auto& answers = cache.edge_ends_at(asked_at).by_type;
  const auto looked_up = answers.find({"HAS_METHOD", true});
  ASSERT_NE(looked_up, answers.end());
  EXPECT_EQ(looked_up->second, (std::unordered_map<common::u128, bool, common::U128Hash>{
                                   {common::u128{900000}, true}, {common::u128{900001}, false}}));
  EXPECT_EQ(edges_of(*e, "METHOD_CALLS").size(), 4u);
}

// Writes of what a program never reads (nodes of another type, with their
// edges, as the diagnostics' issues after a run's packs) leave its result as
// it was and write nothing; a later change of what it reads is maintained
// from there, more such nodes than are looked up one by one included, and
// a result whose inputs go is retracted. The same over a store in memory
// and on disk; a method that comes after the impl block's edge to it is
// found by its lookup, one whose edge went before it came is not.
TEST(MaterializeDriverTest, WritesOfWhatAProgramNeverReadsLeaveItsResult) {
  for (const bool on_disk : {false, true}) {
    SCOPED_TRACE(on_disk ? "on disk" : "in memory");
    graph::testing::TempDir dir;
    std::unique_ptr<graph::GraphEngineV2> memory;
    std::optional<graph::OpenedDatabase> opened;
    if (on_disk) {
      auto made = graph::open_or_create_default(dir.path() / "db");
      ASSERT_TRUE(made.ok()) << made.error().message();
      opened.emplace(std::move(*made));
    } else {
      memory = graph::GraphEngineV2::in_memory();
    }
    graph::GraphEngineV2* engine = on_disk ? opened->engine.get() : memory.get();
    writes_of_what_a_program_never_reads(engine);
  }
}

// A program's delta, found from only the written keys of the types it
// reads, is the pair's whole delta with the other types left out, whichever
// of the two a program of the pair asked for first.
TEST(MaterializeDriverTest, ProgramDeltaIsTheWholeDeltaOfItsEdgeTypes) {
  using Types = std::optional<std::set<std::string>>;
  const Types type_sets[] = {std::nullopt, std::set<std::string>{}, std::set<std::string>{"CALL_SITE"},
                             std::set<std::string>{"CALLS", "REFS"}, std::set<std::string>{"CALLS", "CALL_SITE", "REFS"}};
  auto tuples = [](const std::vector<Tuple>& list) { return list; };
  for (const bool whole_first : {false, true}) {
    for (const Types& types : type_sets) {
      SCOPED_TRACE(::testing::Message() << "whole first " << whole_first << ", types "
                                        << (types ? std::to_string(types->size()) : std::string("all")));
      auto e = call_graph();
      put(*e, {}, {edge(1, 3, "CALLS", R"({"n":1})"), edge(3, 1, "REFS")});
      const graph::SnapshotGuard before = e->snapshot();
      put(*e, {node(2, "FUNCTION", "b", "x.js", R"({"changed":true})"), node(5, "CLASS", "e", "z.js")},
          {edge(3, 5, "CALL_SITE"), edge(1, 3, "CALLS", R"({"n":2})"), edge(5, 1, "REFS")});
      ASSERT_TRUE(e->delete_edge(2, 3, "CALL_SITE").ok());
      ASSERT_TRUE(e->delete_node(3).ok());
      ASSERT_TRUE(e->flush().ok());
      const graph::SnapshotGuard after = e->snapshot();

      MaterializeCache cache(8, 1u << 30);
      if (whole_first) {
        ASSERT_TRUE(shared_delta(*e, cache, before, after).ok());
      }
      auto narrow = program_delta(*e, cache, before, after, types);
      ASSERT_TRUE(narrow.ok()) << narrow.error().display();
      ASSERT_NE(*narrow, nullptr);
      MaterializeCache other(8, 1u << 30);
      auto whole = shared_delta(*e, other, before, after);
      ASSERT_TRUE(whole.ok());
      ASSERT_NE(*whole, nullptr);
      const BaseFactDelta expected = only_edge_types(**whole, types);
      const BaseFactDelta& got = **narrow;
      EXPECT_EQ(tuples(got.added_nodes), tuples(expected.added_nodes));
      EXPECT_EQ(tuples(got.removed_nodes), tuples(expected.removed_nodes));
      EXPECT_EQ(got.added_edges, expected.added_edges);
      EXPECT_EQ(got.removed_edges, expected.removed_edges);
      ASSERT_TRUE(got.metadata_nodes && got.metadata_edges);
      ASSERT_EQ(got.metadata_nodes->size(), expected.metadata_nodes->size());
      for (size_t i = 0; i < got.metadata_nodes->size(); ++i) {
        EXPECT_EQ((*got.metadata_nodes)[i].id, (*expected.metadata_nodes)[i].id);
      }
      ASSERT_EQ(got.metadata_edges->size(), expected.metadata_edges->size());
      for (size_t i = 0; i < got.metadata_edges->size(); ++i) {
        EXPECT_EQ((*got.metadata_edges)[i].key, (*expected.metadata_edges)[i].key);
      }
      ASSERT_TRUE(got.node_metadata && expected.node_metadata);
      EXPECT_EQ(got.node_metadata->before, expected.node_metadata->before);
      EXPECT_EQ(got.node_metadata->after, expected.node_metadata->after);
    }
  }
}

// Two programs remembered at two versions (the second reads what the first
// wrote back), a change, a compaction: the compaction's bridge keeps the
// keys written since the later version apart, so that the second program's
// delta leaves out the first one's earlier write-back, and both maintained
// results still equal scratch, as do the statistics brought forward.
TEST(MaterializeDriverTest, ProgramsRememberedAtTwoVersionsAcrossACompaction) {
  const char* writer = kCallsProgram;
  const char* reader = "@materialize(edge_type = \"REACHES\") reaches(A, C) :- edge(A, B, \"CALLS\"), "
                       "edge(B, C, \"CALL_SITE\").";
  using Change = std::function<void(graph::GraphEngineV2&)>;
  const struct {
    const char* name;
    Change change;
  } changes[] = {
      {"edge added", [](auto& e) { put(e, {}, {edge(4, 1, "CALL_SITE")}); }},
      {"edge deleted",
       [](auto& e) {
         ASSERT_TRUE(e.delete_edge(1, 2, "CALL_SITE").ok());
         ASSERT_TRUE(e.flush().ok());
       }},
      {"node changed", [](auto& e) { put(e, {node(3, "CLASS", "c", "y.js")}, {}); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    graph::testing::TempDir dir;
    auto opened = graph::open_or_create_default(dir.path() / "db");
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto& e = *opened->engine;
    put(e,
        {node(1, "FUNCTION", "a", "x.js"), node(2, "FUNCTION", "b", "x.js"), node(3, "FUNCTION", "c", "y.js"),
         node(4, "FUNCTION", "d", "y.js")},
        {edge(1, 2, "CALL_SITE"), edge(2, 3, "CALL_SITE"), edge(3, 4, "CALL_SITE")});
    ASSERT_EQ(materialize_program(e, writer, no_limits()).value(), (MaterializeCounts{3, 0}));
    const uint64_t later = e.snapshot().version();
    ASSERT_EQ(materialize_program(e, reader, no_limits()).value(), (MaterializeCounts{2, 0}));
    c.change(e);
    ASSERT_TRUE(e.compact().ok());
    ASSERT_NE(e.materialize_cache(), nullptr);
    auto& cache = static_cast<MaterializeCache&>(*e.materialize_cache());
    ASSERT_FALSE(cache.bridges().empty());
    const CompactionBridge& bridge = cache.bridges().back();
    ASSERT_EQ(bridge.later_keys.size(), 1u);
    EXPECT_EQ(bridge.later_keys[0].first, later);
    // The writer's CALLS edges came before the later version.
    for (const storage::EdgeKey& k : bridge.keys_since(later).edges) EXPECT_NE(k.edge_type, "CALLS");
    EXPECT_TRUE(std::any_of(bridge.keys_since(0).edges.begin(), bridge.keys_since(0).edges.end(),
                            [](const storage::EdgeKey& k) { return k.edge_type == "CALLS"; }));

    for (const char* program : {writer, reader}) {
      SCOPED_TRACE(program);
      auto maintained = materialize_program(e, program, no_limits());
      ASSERT_TRUE(maintained.ok()) << maintained.error().display();
      const MaterializeCache::Entry* entry = cache.find(program_key(program));
      ASSERT_NE(entry, nullptr);
      EvalOptions options;
      options.interactive_caps = false;
      auto scratch = evaluate_from_scratch(e, program, entry->snapshot, no_limits(), options);
      ASSERT_TRUE(scratch.ok()) << scratch.error().display();
      EXPECT_EQ(entry->relations, *scratch);
    }
    const graph::SnapshotGuard now = e.snapshot();
    auto brought = maintained_plan_stats(e, cache, now);
    ASSERT_TRUE(brought.ok()) << brought.error().display();
    auto counted = plan_stats(e, now);
    ASSERT_TRUE(counted.ok());
    EXPECT_EQ(brought->node_type_counts, counted->node_type_counts);
    EXPECT_EQ(brought->node_count, counted->node_count);
    EXPECT_EQ(brought->edge_count, counted->edge_count);
    // The engine's own counts start from the statistics brought forward:
    // they are those of a scan of the store.
    EXPECT_EQ(e.edge_count().value(), e.get_all_edges().value().size());
    EXPECT_EQ(e.node_count().value(), 4u);
  }
}

// A metadata change seen by a lookup late in the rule, whose planned first
// steps share no variable with it: the maintained join starts from the
// changed node and walks back through the rule, and still equals scratch.
TEST(MaterializeDriverTest, MetadataChangesReachedThroughARuleWalkedBackwards) {
  const char* program =
      "@materialize(edge_type = \"CALLS\") calls(A, B) :- node(A, \"ROOT\"), edge(A, I, \"CALL_SITE\"), "
      "edge(I, B, \"CALL_SITE\"), node_attr(B, \"kind\", \"target\").";
  const struct {
    const char* name;
    const char* before;
    const char* after;
  } changes[] = {
      {"lookup starts to hold", R"({"kind":"other"})", R"({"kind":"target"})"},
      {"lookup stops holding", R"({"kind":"target"})", R"({"kind":"other"})"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    auto e = graph::GraphEngineV2::in_memory();
    // One ROOT among many nodes: the plan starts from it, far from the lookup.
    // Node 9 changes like node 3 but is reached from no ROOT.
    std::vector<graph::EngineNode> nodes = {
        node(1, "ROOT", "a", "x.rs"), node(2, "CALL", "b", "x.rs"), node(3, "FUNCTION", "c", "x.rs", c.before),
        node(4, "FUNCTION", "d", "x.rs", R"({"kind":"target"})"), node(5, "CALL", "e", "x.rs"),
        node(6, "FUNCTION", "g", "x.rs"), node(7, "CALL", "h", "x.rs"), node(9, "FUNCTION", "i", "x.rs", c.before)};
    std::vector<graph::EngineEdge> edges = {edge(1, 2, "CALL_SITE"), edge(2, 3, "CALL_SITE"), edge(1, 5, "CALL_SITE"),
                                            edge(5, 4, "CALL_SITE"), edge(6, 7, "CALL_SITE"), edge(7, 9, "CALL_SITE")};
    for (uint64_t n = 10; n < 40; ++n) {
      nodes.push_back(node(n, "FUNCTION", "f", "y.rs", R"({"kind":"target"})"));
      edges.push_back(edge(n, n + 1, "CALL_SITE"));
    }
    put(*e, std::move(nodes), std::move(edges));
    ASSERT_TRUE(materialize_program(*e, program, no_limits()).ok());
    put(*e, {node(3, "FUNCTION", "c", "x.rs", c.after), node(9, "FUNCTION", "i", "x.rs", c.after)}, {});
    ASSERT_TRUE(materialize_program(*e, program, no_limits()).ok());
    const MaterializeCache::Entry* entry = expect_kept_equals_scratch(*e, program);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->relations.at("calls").size(), std::string_view(c.after).find("target") != std::string_view::npos ? 2u : 1u);
  }
}

// A query asked after every change is maintained from its remembered result
// once a materialize run has made the engine's cache, and answers as a
// scratch evaluation of the same store.
TEST(MaterializeDriverTest, RepeatedQueriesAreMaintainedAndEqualScratch) {
  const char* query =
      "violation(X, Name, File) :- node(X, \"CALL\"), attr(X, \"name\", Name), attr(X, \"file\", File), "
      "\\+ edge(X, _, \"CALLS\").";
  using Change = std::function<void(graph::GraphEngineV2&)>;
  const struct {
    const char* name;
    Change change;
  } changes[] = {
      {"call resolved", [](auto& e) { put(e, {}, {edge(10, 1, "CALLS")}); }},
      {"call unresolved",
       [](auto& e) {
         ASSERT_TRUE(e.delete_edge(11, 1, "CALLS").ok());
         ASSERT_TRUE(e.flush().ok());
       }},
      {"call added", [](auto& e) { put(e, {node(13, "CALL", "h", "b.rs")}, {}); }},
      {"call renamed", [](auto& e) { put(e, {node(10, "CALL", "renamed", "a.rs")}, {}); }},
      {"call deleted",
       [](auto& e) {
         ASSERT_TRUE(e.delete_node(12).ok());
         ASSERT_TRUE(e.flush().ok());
       }},
      {"nothing", [](auto&) {}},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    auto e = graph::GraphEngineV2::in_memory();
    put(*e,
        {node(1, "FUNCTION", "f", "a.rs"), node(10, "CALL", "f", "a.rs"), node(11, "CALL", "g", "a.rs"),
         node(12, "CALL", "k", "a.rs")},
        {edge(11, 1, "CALLS")});
    // Before any materialize run there is nothing to remember results in.
    auto first = evaluate_query(*e, query, no_limits());
    ASSERT_TRUE(first.ok()) << first.error().display();
    EXPECT_EQ(e->materialize_cache(), nullptr);
    ASSERT_TRUE(materialize_program(*e, kCallsProgram, no_limits()).ok());
    ASSERT_TRUE(evaluate_query(*e, query, no_limits()).ok());
    c.change(*e);
    auto again = evaluate_query(*e, query, no_limits());
    ASSERT_TRUE(again.ok()) << again.error().display();
    EvalOptions options;
    options.interactive_caps = false;
    auto scratch = evaluate_from_scratch(*e, query, e->snapshot(), no_limits(), options);
    ASSERT_TRUE(scratch.ok()) << scratch.error().display();
    EXPECT_EQ(*again, *scratch);
  }
}

// Write-backs of one edge type at the same snapshot share its scan; a store
// change in between is seen by the next one.
TEST(MaterializeDriverTest, WriteBacksOfOneTypeSeeTheStoreAsItIs) {
  const char* direct = "@materialize(edge_type = \"CALLS\", mode = \"additive\") c(A, B) :- edge(A, B, \"CALL_SITE\").";
  const char* reverse =
      "@materialize(edge_type = \"CALLS\", mode = \"additive\") r(B, A) :- edge(A, B, \"CALL_SITE\").";
  auto e = call_graph();
  ASSERT_TRUE(materialize_program(*e, direct, no_limits()).ok());
  // Same snapshot as the reverse program's first write-back reads: nothing
  // written in between.
  EXPECT_EQ(materialize_program(*e, direct, no_limits()).value(), (MaterializeCounts{0, 0}));
  EXPECT_EQ(materialize_program(*e, reverse, no_limits()).value(), (MaterializeCounts{2, 0}));
  EXPECT_EQ(materialize_program(*e, reverse, no_limits()).value(), (MaterializeCounts{0, 0}));
  // One of the reverse program's edges goes, another caller appears.
  ASSERT_TRUE(e->delete_edge(2, 1, "CALLS").ok());
  ASSERT_TRUE(e->flush().ok());
  put(*e, {}, {edge(3, 1, "CALL_SITE")});
  EXPECT_EQ(materialize_program(*e, reverse, no_limits()).value(), (MaterializeCounts{2, 0}));
  EXPECT_EQ(materialize_program(*e, direct, no_limits()).value(), (MaterializeCounts{1, 0}));
  EXPECT_EQ(edges_of(*e, "CALLS").size(), 6u);
}

// A run that maintains its result writes back only the keys that may have
// changed since its last write-back, or nothing when neither its result nor
// the edges of its types changed; the store ends as after a run that
// evaluates from scratch and compares every edge of its types.
TEST(MaterializeDriverTest, WriteBacksOfMaintainedResultsEqualWholeWriteBacks) {
  const char* programs[] = {
      "@materialize(edge_type = \"CALLS\", meta(kind)) calls(A, B, K) :- edge(A, B, \"CALL_SITE\"), "
      "attr(A, \"name\", K).",
      "@materialize(edge_type = \"CALLS\", mode = \"additive\") calls(A, B) :- edge(A, B, \"CALL_SITE\").\n"
      "@materialize(edge_type = \"CALLS\") calls2(B, A) :- edge(A, B, \"CALL_SITE\"), node(A, \"FUNCTION\").",
  };
  using Change = std::function<void(graph::GraphEngineV2&, const std::string& stamp)>;
  const struct {
    const char* name;
    Change change;
  } changes[] = {
      {"nothing", [](auto&, const auto&) {}},
      {"unrelated node", [](auto& e, const auto&) { put(e, {node(9, "CLASS", "k", "z.js")}, {}); }},
      {"input edge added", [](auto& e, const auto&) { put(e, {}, {edge(3, 1, "CALL_SITE")}); }},
      {"input edge deleted",
       [](auto& e, const auto&) {
         ASSERT_TRUE(e.delete_edge(1, 2, "CALL_SITE").ok());
         ASSERT_TRUE(e.flush().ok());
       }},
      {"meta value changed", [](auto& e, const auto&) { put(e, {node(1, "FUNCTION", "renamed", "x.js")}, {}); }},
      {"own edge deleted by another",
       [](auto& e, const auto&) {
         ASSERT_TRUE(e.delete_edge(1, 2, "CALLS").ok());
         ASSERT_TRUE(e.flush().ok());
       }},
      {"own edge replaced by another's",
       [](auto& e, const auto&) { put(e, {}, {edge(1, 2, "CALLS", R"({"_source":"other"})")}); }},
      {"another's edge added", [](auto& e, const auto&) { put(e, {}, {edge(3, 2, "CALLS", R"({"by":"other"})")}); }},
      {"own stamp on an edge not derived",
       [](auto& e, const std::string& stamp) {
         put(e, {}, {edge(3, 2, "CALLS", R"({"_source":")" + stamp + R"(","_generation":1})")});
       }},
      {"own stamp with other meta",
       [](auto& e, const std::string& stamp) {
         put(e, {}, {edge(1, 2, "CALLS", R"({"_source":")" + stamp + R"(","_generation":1,"kind":"old"})")});
       }},
      {"endpoint deleted",
       [](auto& e, const auto&) {
         ASSERT_TRUE(e.delete_node(2).ok());
         ASSERT_TRUE(e.flush().ok());
       }},
      {"another program's write-back of its type",
       [](auto& e, const auto&) {
         ASSERT_TRUE(materialize_program(e, "@materialize(edge_type = \"CALLS\") r(B, A) :- edge(A, B, \"CALL_SITE\").",
                                         no_limits())
                         .ok());
       }},
      {"many edges of its type, some with its stamp",
       [](auto& e, const std::string& stamp) {
         // Enough keys that they are looked up in a scan of the type.
         std::vector<graph::EngineEdge> edges;
         for (uint64_t n = 100; n < 5'100; ++n) {
           edges.push_back(edge(3, n, "CALLS",
                                n % 2 == 0 ? R"({"by":"other"})"
                                           : R"({"_source":")" + stamp + R"(","_generation":1})"));
         }
         edges.push_back(edge(1, 2, "CALLS", R"({"_source":")" + stamp + R"(","_generation":1,"kind":"old"})"));
         put(e, {}, std::move(edges));
       }},
  };
  // In memory, and on disk with a compaction after the change (the keys
  // written since then come from the compaction's bridge).
  for (const bool on_disk : {false, true}) {
  for (const char* program : programs) {
    for (const auto& c : changes) {
      SCOPED_TRACE(::testing::Message() << program << "\n" << c.name << (on_disk ? ", on disk" : ""));
      graph::testing::TempDir dir;
      std::vector<graph::OpenedDatabase> opened;
      auto engine = [&](const char* name) -> std::unique_ptr<graph::GraphEngineV2> {
        if (!on_disk) return call_graph();
        auto db = graph::open_or_create_default(dir.path() / name);
        EXPECT_TRUE(db.ok());
        put(*db->engine,
            {node(1, "FUNCTION", "a", "x.js", R"({"async":true})", true), node(2, "FUNCTION", "b", "x.js"),
             node(3, "FUNCTION", "c", "y.js")},
            {edge(1, 2, "CALL_SITE", R"({"kind":"direct"})"), edge(2, 3, "CALL_SITE")});
        opened.push_back(std::move(*db));
        return nullptr;
      };
      auto maintained_owned = engine("maintained");
      graph::GraphEngineV2* maintained = on_disk ? opened.back().engine.get() : maintained_owned.get();
      auto whole_owned = engine("whole");
      graph::GraphEngineV2* whole = on_disk ? opened.back().engine.get() : whole_owned.get();
      const std::string stamp = source_of(program);
      for (auto* e : {maintained, whole}) {
        ASSERT_TRUE(materialize_program(*e, program, no_limits()).ok());
        // A second run at the same store, then one after a change that
        // touches nothing the program reads.
        ASSERT_TRUE(materialize_program(*e, program, no_limits()).ok());
        put(*e, {node(8, "CLASS", "j", "z.js")}, {});
        ASSERT_TRUE(materialize_program(*e, program, no_limits()).ok());
        c.change(*e, stamp);
        if (on_disk) {
          ASSERT_TRUE(e->compact().ok());
        }
      }
      for (int run = 0; run < 2; ++run) {
        // Without its remembered result the run evaluates from scratch and
        // compares every edge of its types.
        whole->materialize_cache().reset();
        auto a = materialize_program(*maintained, program, no_limits());
        auto b = materialize_program(*whole, program, no_limits());
        ASSERT_TRUE(a.ok()) << a.error().display();
        ASSERT_TRUE(b.ok()) << b.error().display();
        EXPECT_EQ(*a, *b) << "run " << run;
        EXPECT_EQ(edges_of(*maintained, "CALLS"), edges_of(*whole, "CALLS")) << "run " << run;
      }
    }
  }
  }
}

// The nodes of a type as "id type name file metadata" lines, sorted.
std::vector<std::string> nodes_of(const graph::GraphEngineV2& e, const std::string& type) {
  auto ids = e.find_by_type(type);
  EXPECT_TRUE(ids.ok());
  std::vector<std::string> out;
  for (const u128 id : ids.ok() ? *ids : std::vector<u128>{}) {
    auto n = e.get_node(id);
    EXPECT_TRUE(n.ok() && n->has_value());
    if (!n.ok() || !n->has_value()) continue;
    const auto& r = **n;
    out.push_back(common::u128_to_decimal(id) + " " + r.node_type.value_or("") + " " + r.name.value_or("") + " " +
                  r.file.value_or("") + " " + r.metadata.value_or(""));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A program that makes nodes repeats its write-back after a write only when
// the write concerns the nodes it reads back: its own derived ids, or nodes
// of its types that a derive program stamped. Other producers' nodes of its
// type (many issue nodes of a diagnostics pass) or nodes of other types do
// not make it read its type again. Either way the store ends as after a run
// that writes back from scratch.
TEST(MaterializeDriverTest, NodeWriteBacksRepeatOnlyForWritesOfWhatTheyReadBack) {
  const char* program =
      "@materialize_node(node_type = \"ISSUE\", mode = \"exclusive\", meta(callee)) "
      "issue(S, N, F, B) :- edge(A, B, \"CALL_SITE\"), attr(A, \"name\", N), attr(A, \"file\", F), "
      "concat(\"issue::\", A, S).";
  const u128 own = graph::node_id_from_semantic_id("issue::1");
  const std::string other_rule = std::string(64, 'a');
  using Change = std::function<void(graph::GraphEngineV2&)>;
  const struct {
    const char* name;
    Change change;
    bool unchanged;  // what the check tells for the change
  } changes[] = {
      {"nothing", [](auto&) {}, true},
      {"node of another type", [](auto& e) { put(e, {node(9, "CLASS", "k", "z.js")}, {}); }, true},
      {"another producer's nodes of its type",
       [](auto& e) {
         std::vector<graph::EngineNode> nodes;
         for (uint64_t n = 100; n < 1'100; ++n) {
           nodes.push_back(node(n, "ISSUE", "diag", "d.rs", n % 2 ? R"({"_source":"diagnostics"})" : "{}"));
         }
         put(e, std::move(nodes), {});
       },
       true},
      {"unrelated node deleted",
       [](auto& e) {
         ASSERT_TRUE(e.delete_node(8).ok());
         ASSERT_TRUE(e.flush().ok());
       },
       true},
      {"derived id taken by a node of another type",
       [own](auto& e) { put(e, {node(own, "CLASS", "k", "z.js")}, {}); }, true},
      {"derived node rewritten by another producer",
       [own](auto& e) { put(e, {node(own, "ISSUE", "x", "x.js", R"({"_source":"diagnostics"})")}, {}); }, false},
      {"derived node deleted",
       [own](auto& e) {
         ASSERT_TRUE(e.delete_node(own).ok());
         ASSERT_TRUE(e.flush().ok());
       },
       false},
      {"another rule's node of its type",
       [&other_rule](auto& e) {
         put(e, {node(70, "ISSUE", "old", "x.js", R"({"_source":")" + other_rule + R"(","_generation":1})")}, {});
       },
       false},
      {"another rule's stamp written with an escape",
       [&other_rule](auto& e) {
         // The escape splits the run of digits: only the escape tells it.
         const std::string escaped = other_rule.substr(0, 32) + R"(\u0061)" + other_rule.substr(33);
         put(e, {node(72, "ISSUE", "old", "x.js", R"({"_source":")" + escaped + R"(","_generation":1})")}, {});
       },
       false},
      {"64 hex digits that are no stamp",
       [&other_rule](auto& e) {
         put(e, {node(73, "ISSUE", "old", "x.js", R"({"hash":")" + other_rule + R"("})")}, {});
       },
       true},
      {"its own stamp on a node not derived",
       [program](auto& e) {
         put(e, {node(71, "ISSUE", "old", "x.js", R"({"_source":")" + source_of(program) + R"(","_generation":1})")},
             {});
       },
       false},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    auto maintained = call_graph();
    auto whole = call_graph();
    for (auto* e : {maintained.get(), whole.get()}) {
      ASSERT_TRUE(materialize_program(*e, program, no_limits()).ok());
      put(*e, {node(8, "CLASS", "j", "z.js")}, {});
      ASSERT_TRUE(materialize_program(*e, program, no_limits()).ok());
      c.change(*e);
    }
    auto* cache = static_cast<MaterializeCache*>(maintained->materialize_cache().get());
    ASSERT_NE(cache, nullptr);
    const MaterializeCache::Entry* entry = cache->find(program_key(program));
    ASSERT_TRUE(entry != nullptr && entry->written);
    const graph::SnapshotGuard start = maintained->snapshot();
    EXPECT_EQ(materialize::nodes_unchanged_since(*maintained, entry->relations, specs_of(program).node_specs, start,
                                                 written_kinds(*entry->written, start)),
              c.unchanged);
    whole->materialize_cache().reset();
    auto a = materialize_program(*maintained, program, no_limits());
    auto b = materialize_program(*whole, program, no_limits());
    ASSERT_TRUE(a.ok()) << a.error().display();
    ASSERT_TRUE(b.ok()) << b.error().display();
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(nodes_of(*maintained, "ISSUE"), nodes_of(*whole, "ISSUE"));
  }
}

// The records a compaction moves are looked at as new ones: one that moves
// the nodes a program derives sends it down its whole write-back, and the
// store ends as it was.
TEST(MaterializeDriverTest, CompactedNodesOfItsTypeAreReadBackAgain) {
  const char* program =
      "@materialize_node(node_type = \"ISSUE\", mode = \"exclusive\") "
      "issue(S, N, F) :- edge(A, B, \"CALL_SITE\"), attr(A, \"name\", N), attr(A, \"file\", F), "
      "concat(\"issue::\", A, S).";
  graph::testing::TempDir dir;
  auto db = graph::open_or_create_default(dir.path() / "db");
  ASSERT_TRUE(db.ok());
  graph::GraphEngineV2& e = *db->engine;
  put(e, {node(1, "FUNCTION", "a", "x.js"), node(2, "FUNCTION", "b", "x.js"), node(3, "FUNCTION", "c", "y.js")},
      {edge(1, 2, "CALL_SITE"), edge(2, 3, "CALL_SITE")});
  ASSERT_TRUE(materialize_program(e, program, no_limits()).ok());
  put(e, {node(9, "CLASS", "k", "z.js")}, {});
  ASSERT_TRUE(e.compact().ok());
  auto* cache = static_cast<MaterializeCache*>(e.materialize_cache().get());
  ASSERT_NE(cache, nullptr);
  const MaterializeCache::Entry* entry = cache->find(program_key(program));
  ASSERT_TRUE(entry != nullptr && entry->written);
  const graph::SnapshotGuard start = e.snapshot();
  EXPECT_FALSE(materialize::nodes_unchanged_since(e, entry->relations, specs_of(program).node_specs, start,
                                                  written_kinds(*entry->written, start)));
  const std::vector<std::string> before = nodes_of(e, "ISSUE");
  EXPECT_EQ(before.size(), 2u);
  EXPECT_EQ(materialize_program(e, program, no_limits()).value(), (MaterializeCounts{0, 0}));
  EXPECT_EQ(nodes_of(e, "ISSUE"), before);
}

TEST(MaterializeDriverTest, PackSizedOutputsPassTheInteractiveCapsButNotTheMemoryGuard) {
  auto e = graph::GraphEngineV2::in_memory();
  std::vector<graph::EngineNode> nodes;
  std::vector<graph::EngineEdge> edges;
  for (u128 i = 1; i <= 3'000; ++i) {
    nodes.push_back(node(i, "F", "n", "f.js"));
    edges.push_back(edge(i, i % 3'000 + 1, "CALL_SITE"));
  }
  put(*e, std::move(nodes), std::move(edges));
  auto limits = no_limits();
  limits.max_results = 1'000;  // the request cap, scaled down
  auto r = materialize_program(*e, kCallsProgram, limits);
  ASSERT_TRUE(r.ok()) << r.error().display();
  EXPECT_EQ(r->added, 3'000u);
  MaterializeOptions tight;
  tight.memory_limit_bytes = 64 * 1024;
  auto guarded = materialize_program(*e, "@materialize(edge_type = \"X\") x(A, B) :- edge(A, B, \"CALL_SITE\").",
                                     limits, tight);
  ASSERT_FALSE(guarded.ok());
  EXPECT_STREQ(guarded.error().code(), "E-EXEC-001");
}

TEST(MaterializeDriverTest, CancelledRunsKeepTheRememberedResult) {
  auto e = call_graph();
  ASSERT_TRUE(materialize_program(*e, kCallsProgram, no_limits()).ok());
  put(*e, {}, {edge(3, 1, "CALL_SITE")});
  auto limits = no_limits();
  limits.cancel = std::make_shared<std::atomic<bool>>(true);
  auto cancelled = materialize_program(*e, kCallsProgram, limits);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_STREQ(cancelled.error().code(), "E-EXEC-003");
  auto next = materialize_program(*e, kCallsProgram, no_limits());
  ASSERT_TRUE(next.ok());
  EXPECT_EQ(*next, (MaterializeCounts{1, 0}));
}

// A pin still being written when the store is cleared lands before the
// clear removes the pin folder, never after it.
TEST(MaterializeDriverTest, ClearingTheStoreLeavesNoPinBehind) {
  graph::testing::TempDir dir;
  const auto db = dir.path() / "db";
  auto opened = graph::open_or_create_default(db);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  auto& e = *opened->engine;
  put(e, {node(1, "F", "a", "x.js"), node(2, "F", "b", "x.js")}, {edge(1, 2, "CALL_SITE")});
  ASSERT_EQ(materialize_program(e, kCallsProgram, no_limits())->added, 1u);
  ASSERT_TRUE(e.clear().ok());
  EXPECT_FALSE(std::filesystem::exists(pin::pin_path(db, program_key(kCallsProgram))));
}

TEST(MaterializeDriverTest, PinsAcrossAReopen) {
  graph::testing::TempDir dir;
  const auto db = dir.path() / "db";
  const uint64_t key = program_key(kCallsProgram);
  {
    auto opened = graph::open_or_create_default(db);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    auto& e = *opened->engine;
    put(e, {node(1, "F", "a", "x.js"), node(2, "F", "b", "x.js")}, {edge(1, 2, "CALL_SITE")});
    ASSERT_EQ(materialize_program(e, kCallsProgram, no_limits())->added, 1u);
    e.wait_for_background_writes();
    const auto pinned = pin::load(db, key);
    ASSERT_TRUE(pinned.has_value());
    EXPECT_EQ(pinned->version, e.snapshot().version());
  }
  auto reopened = graph::open_or_create_default(db);
  ASSERT_TRUE(reopened.ok());
  auto again = materialize_program(*reopened->engine, kCallsProgram, no_limits());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, (MaterializeCounts{0, 0}));
  // A program whose write-back reads its own edge type loses its pin.
  const char* self =
      "@materialize(edge_type = \"CALLS2\") c2(A, B) :- edge(A, B, \"CALL_SITE\").\n"
      "@materialize(edge_type = \"CALLS2\") c2(A, B) :- edge(A, B, \"CALLS2\").";
  ASSERT_TRUE(materialize_program(*reopened->engine, self, no_limits()).ok());
  EXPECT_FALSE(pin::load(db, program_key(self)).has_value());
}

// Restarts after rematerializations whose pins build on the one before:
// the pin a restart finds equals a fresh evaluation of the store, and a
// torn or damaged one is refused and written whole again by the next run.
TEST(MaterializeDriverTest, PinsBuiltOnEarlierOnesLoadAsAFreshEvaluation) {
  const char* program =
      "@materialize(edge_type = \"CALLS\") calls(A, B) :- site(A, B), named(B, N).\n"
      "site(A, B) :- edge(A, B, \"CALL_SITE\").\n"
      "named(B, N) :- node(B, \"FUNCTION\"), attr(B, \"name\", N).";
  const uint64_t key = program_key(program);
  enum class Step { kUnreadEdge, kAddedCall, kDeletedCall };
  enum class Damage { kNone, kTornList, kFlippedReused, kFlippedNew, kMissingNew, kLeftovers };
  struct Case {
    const char* name;
    Step step;
    Damage damage;
    bool loads;         // the restart finds the pin usable
    size_t files;  // the key's other files before the restart
  };
  const Case cases[] = {
      {"unchanged", Step::kUnreadEdge, Damage::kNone, true, 1},
      {"changed", Step::kAddedCall, Damage::kNone, true, 2},
      {"deleted row", Step::kDeletedCall, Damage::kNone, true, 2},
      {"torn list", Step::kAddedCall, Damage::kTornList, false, 2},
      {"damaged reused bytes", Step::kAddedCall, Damage::kFlippedReused, false, 2},
      {"damaged new bytes", Step::kDeletedCall, Damage::kFlippedNew, false, 2},
      {"missing data file", Step::kAddedCall, Damage::kMissingNew, false, 1},
      {"torn save's leftovers", Step::kDeletedCall, Damage::kLeftovers, true, 4},
  };
  auto files_of = [&](const std::filesystem::path& db) {
    std::set<std::filesystem::path> out;
    for (const auto& f : std::filesystem::directory_iterator(pin::pin_dir(db))) {
      if (f.path().extension() != ".pin") out.insert(f.path());
    }
    return out;
  };
  auto sorted = [](DerivedRelations r) {
    for (auto& [name, list] : r) std::sort(list.begin(), list.end(), tuple_less);
    return r;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    graph::testing::TempDir dir;
    const auto db = dir.path() / "db";
    {
      auto opened = graph::open_or_create_default(db);
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      auto& e = *opened->engine;
      put(e, {node(1, "FUNCTION", "a", "x.js"), node(2, "FUNCTION", "b", "x.js"), node(3, "FUNCTION", "c", "x.js")},
          {edge(1, 2, "CALL_SITE"), edge(2, 3, "CALL_SITE")});
      auto made = materialize_program(e, program, no_limits());
      ASSERT_TRUE(made.ok()) << made.error().display();
      e.wait_for_background_writes();
      const auto first = files_of(db);
      switch (c.step) {
        case Step::kUnreadEdge: put(e, {}, {edge(3, 1, "OTHER")}); break;
        case Step::kAddedCall: put(e, {}, {edge(3, 1, "CALL_SITE")}); break;
        case Step::kDeletedCall:
          ASSERT_TRUE(e.delete_edge(1, 2, "CALL_SITE").ok());
          ASSERT_TRUE(e.flush().ok());
          break;
      }
      ASSERT_TRUE(materialize_program(e, program, no_limits()).ok());
      e.wait_for_background_writes();
      std::vector<std::filesystem::path> added;
      for (const auto& f : files_of(db)) {
        if (!first.contains(f)) added.push_back(f);
      }
      // Every byte of a data file turned.
      auto flip = [](const std::filesystem::path& file) {
        std::string bytes(std::filesystem::file_size(file), '\0');
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        for (char& b : bytes) b ^= 0x10;
        f.seekp(0);
        f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      };
      switch (c.damage) {
        case Damage::kNone: break;
        case Damage::kTornList:
          std::filesystem::resize_file(pin::pin_path(db, key), std::filesystem::file_size(pin::pin_path(db, key)) / 2);
          break;
        case Damage::kFlippedReused: flip(*first.begin()); break;
        case Damage::kFlippedNew: flip(added.at(0)); break;
        case Damage::kMissingNew: std::filesystem::remove(added.at(0)); break;
        case Damage::kLeftovers:
          std::ofstream(pin::pin_path(db, key).string() + ".tmp") << "half a list";
          std::ofstream(pin::data_path(db, key, 0xff)) << "a data file no list points into";
          break;
      }
      EXPECT_EQ(pin::load(db, key).has_value(), c.loads);
      EXPECT_EQ(files_of(db).size(), c.files);
    }
    auto reopened = graph::open_or_create_default(db);
    ASSERT_TRUE(reopened.ok());
    auto& e = *reopened->engine;
    const auto fresh = evaluate_from_scratch(e, program, e.snapshot(), no_limits(), EvalOptions{});
    ASSERT_TRUE(fresh.ok());
    if (c.loads) {
      const auto pinned = pin::load(db, key);
      ASSERT_TRUE(pinned.has_value());
      EXPECT_EQ(pinned->version, e.snapshot().version());
      EXPECT_EQ(sorted(pinned->relations), sorted(*fresh));
    }
    // The next run writes a whole pin again, equal to the fresh evaluation,
    // and leaves no other file of the key behind.
    auto again = materialize_program(e, program, no_limits());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, (MaterializeCounts{0, 0}));
    e.wait_for_background_writes();
    const auto rebuilt = pin::load(db, key);
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_EQ(rebuilt->version, e.snapshot().version());
    EXPECT_EQ(sorted(rebuilt->relations), sorted(*fresh));
    EXPECT_EQ(files_of(db).size(), 1u);
  }
}

}  // namespace
}  // namespace quor::derive
