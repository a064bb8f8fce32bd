// The Datalog scenarios of the evaluator and built-in tests, run against the
// real graph engine as well as the in-memory double: the fixture graphs are
// copied into GraphEngineV2 (in memory; on disk, flushed in several segments
// and read back from the files after a reopen; on disk and compacted), and
// every query must give the rows it gives on the double. Where the engine
// stores a node differently from the double (it keeps name, file and
// semantic id as texts, empty or derived when none was given), the case
// names the engine's rows.
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixture_graph.h"
#include "graph/database_dir.h"
#include "graph/engine_v2.h"

namespace quor::datalog {
namespace {

using graph::EngineEdge;
using graph::EngineNode;
using graph::GraphEngineV2;
using testing::FakeGraphStore;
using testing::run_query;
using Expected = std::vector<std::string>;

// One query (with an optional program of rules); engine_extra holds the rows
// the engine answers beyond the double's.
struct EngineCase {
  std::string query;
  std::string program = {};
  Expected engine_extra = {};
  uint64_t max_results = 0;  // 0: the default limit
};

// A fresh directory under the test temp dir, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "datalog_engine_XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string status_text(const GraphStatus& s) { return s.ok() ? "" : s.error().message(); }

// The nodes of the double in its own order.
std::vector<EngineNode> nodes_of(const FakeGraphStore& g) {
  std::vector<EngineNode> out;
  auto ids = g.find_by_attr(graph::AttrQuery{});
  EXPECT_TRUE(ids.ok());
  for (u128 id : ids.value()) out.push_back(*g.get_node(id).value());
  return out;
}

// Copies the double's graph into a store: the nodes in `parts` batches, each
// published by its own flush (so a disk engine holds several segments), then
// the edges.
void copy_graph(const FakeGraphStore& from, graph::GraphStore& to, size_t parts) {
  const std::vector<EngineNode> nodes = nodes_of(from);
  const size_t step = (nodes.size() + parts - 1) / parts;
  for (size_t i = 0; i < nodes.size(); i += step) {
    std::vector<EngineNode> batch(nodes.begin() + static_cast<std::ptrdiff_t>(i),
                                  nodes.begin() + static_cast<std::ptrdiff_t>(std::min(nodes.size(), i + step)));
    ASSERT_EQ(status_text(to.add_nodes(std::move(batch))), "");
    ASSERT_EQ(status_text(to.flush()), "");
  }
  ASSERT_EQ(status_text(to.add_edges(from.get_all_edges().value(), false)), "");
  ASSERT_EQ(status_text(to.flush()), "");
}

// A change made to the engine's copy of a graph.
using Edit = std::function<void(graph::GraphStore&)>;

// The engine forms a scenario runs on.
enum class EngineKind { Memory, DiskReopened, DiskCompacted };

std::string kind_name(EngineKind kind) {
  switch (kind) {
    case EngineKind::Memory: return "in memory";
    case EngineKind::DiskReopened: return "on disk, reopened";
    case EngineKind::DiskCompacted: return "on disk, compacted";
  }
  return "";
}

// An engine holding a copy of a double's graph; a disk engine owns its
// directory and the directory's lock.
class LoadedEngine {
 public:
  // edit, when given, changes the engine's graph after the copy; a flush
  // publishes the change before any compaction.
  LoadedEngine(const FakeGraphStore& from, EngineKind kind, const Edit& edit) { load(from, kind, edit); }

  const graph::GraphStore& store() const {
    return memory_ ? static_cast<const graph::GraphStore&>(*memory_) : *disk_->engine;
  }
  bool ready() const { return memory_ || (disk_ && disk_->engine); }

 private:
  static void apply(const Edit& edit, graph::GraphStore& store) {
    if (!edit) return;
    edit(store);
    ASSERT_EQ(status_text(store.flush()), "");
  }

  void load(const FakeGraphStore& from, EngineKind kind, const Edit& edit) {
    if (kind == EngineKind::Memory) {
      memory_ = GraphEngineV2::in_memory();
      copy_graph(from, *memory_, 1);
      apply(edit, *memory_);
      return;
    }
    dir_.emplace();
    const std::filesystem::path db = dir_->path() / "db";
    {
      auto created = graph::open_or_create_default(db);
      ASSERT_TRUE(created.ok()) << created.error().message();
      copy_graph(from, *created.value().engine, 3);
      apply(edit, *created.value().engine);
      if (kind == EngineKind::DiskCompacted) {
        ASSERT_EQ(status_text(created.value().engine->compact()), "");
      }
    }
    // Read back from the files alone, as after a restart.
    auto reopened = graph::open_or_create_default(db);
    ASSERT_TRUE(reopened.ok()) << reopened.error().message();
    disk_.emplace(std::move(reopened).value());
  }

  std::optional<TempDir> dir_;
  std::unique_ptr<GraphEngineV2> memory_;
  std::optional<graph::OpenedDatabase> disk_;
};

constexpr EngineKind kKinds[] = {EngineKind::Memory, EngineKind::DiskReopened, EngineKind::DiskCompacted};

// Runs every case on each engine form of a graph (changed by edit when one
// is given) and on the double `reference`, which holds the graph the engine
// should then hold.
void check_edited(const FakeGraphStore& loaded, const Edit& edit, const FakeGraphStore& reference,
                  const std::vector<EngineCase>& cases) {
  for (EngineKind kind : kKinds) {
    SCOPED_TRACE(kind_name(kind));
    LoadedEngine engine(loaded, kind, edit);
    ASSERT_TRUE(engine.ready());
    for (const EngineCase& c : cases) {
      QueryLimits limits;
      if (c.max_results > 0) limits.max_results = c.max_results;
      const Expected on_double = run_query(reference, c.query, c.program, limits);
      const Expected on_engine = run_query(engine.store(), c.query, c.program, limits);
      Expected expected = on_double;
      expected.insert(expected.end(), c.engine_extra.begin(), c.engine_extra.end());
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(on_engine, expected) << c.query << "  " << c.program;
    }
  }
}

// Runs every case on the double and on each engine form of its graph.
void check_against_engines(const FakeGraphStore& g, const std::vector<EngineCase>& cases) {
  check_edited(g, {}, g, cases);
}

FakeGraphStore code_fixture() {
  FakeGraphStore g;
  testing::build_code_fixture(g);
  return g;
}

TEST(DatalogOnEngine, NodeTypeAndEdgeBuiltins) {
  check_against_engines(code_fixture(), {
      {R"(node(X, "FUNCTION"))"},
      {R"(type(X, "FUNCTION"))"},
      {R"(node(_, "FUNCTION"))"},
      {"node(2, T)"},
      {R"(node("+2", T))"},
      {R"(node("-2", T))"},
      {"node(99, _)"},
      {R"(node(2, "FUNC*"))"},
      {R"(node(X, "FUNC*"))"},
      {R"(node(X, "IMPORT*"))"},
      {"node(X, T)"},
      {"node(_, _)"},
      {"node(X, X)"},
      {"edge(X, X, T)"},
      {R"(edge(2, Y, "CALLS"))"},
      {"edge(2, 3, T)"},
      {"edge(2, 3)"},
      {R"(edge(X, 3, "CALLS"))"},
      {R"(incoming(3, X, "CALLS"))"},
      {"incoming(8, X, T)"},
      {R"(edge(X, Y, "IMPORTS_FROM"))"},
      {"edge(X, Y, T)"},
      {"incoming(X, Y, T)"},
      {R"(edge(X, Y, "NOPE"))"},
      {"edge(X, abc, T)"},
  });
}

TEST(DatalogOnEngine, PathAndAttributeBuiltins) {
  check_against_engines(code_fixture(), {
      {"path(1, Y)"},
      {"path(2, 2)"},
      {"path(3, 3)"},
      {"path(4, _)"},
      {"path(5, _)"},
      {"path(X, 3)"},
      {"path(_, 3)"},
      {"path(1, 2)"},
      {"attr(2, exported, V)"},
      {"attr(3, exported, V)"},
      {"attr(15, type, V)"},
      {R"(attr(2, "info.lang", V))"},
      {R"(attr(2, "info.kind", V))"},
      {"attr(2, lines, V)"},
      {"attr(2, ratio, V)"},
      {"attr(2, tags, V)"},
      {"attr(2, nothing, V)"},
      {"attr(2, id, V)"},
      {"attr(2, name, V)"},
      {"attr(2, file, V)"},
      {"attr(2, semantic_id, V)"},
      {"attr(2, version, V)"},
      {R"(attr(2, "__exported", V))"},
      {R"(attr(X, "__exported", true))"},
      {"attr(15, name, meta)"},
      {"attr(X, name, main)"},
      {"attr(X, name, mai)"},
      {R"(attr(X, type, "FUNCTION"))"},
      {R"(attr(X, type, "FUNC*"))"},
      {"attr(X, exported, true)"},
      {"attr(X, exported, false)"},
      {"attr(X, lines, 5)"},
      {R"(attr(X, lines, "12"))"},
      {R"(attr(X, "info.kind", fn))"},
      {R"(attr(X, semantic_id, "fn:main"))"},
      {"attr(X, id, 3)"},
      {R"(attr(X, file, "src/b.rs"))"},
      {R"(attr(X, "lines:min", "6"))"},
      {R"(attr_edge(2, 3, "CALLS", line, V))"},
      {R"(attr_edge(2, 3, "CALLS", line, 4))"},
      {R"(attr_edge(2, 3, "READS_FROM", line, V))"},
      // The engine keeps a node's name, file and semantic id as texts: a
      // node stored without a name has the empty name, and one stored
      // without a semantic id has the id the engine derives for it.
      {"attr(15, name, V)", "", {"V="}},
      {"attr(15, file, V)", "", {"V="}},
      {"attr(3, semantic_id, V)", "", {"V=FUNCTION:helper@src/a.rs"}},
      {R"(attr(X, name, ""))"},
      {R"(attr(X, semantic_id, "FUNCTION:helper@src/a.rs"))", "", {"X=3"}},
  });
}

TEST(DatalogOnEngine, CodeStructureBuiltins) {
  check_against_engines(code_fixture(), {
      {"parent_function(7, F)"},
      {"parent_function(16, F)"},
      {"parent_function(2, F)"},
      {"parent_function(6, F)"},
      {"parent_function(5, F)"},
      {"resolved_import(F, 8)"},
      {R"(resolved_import("src/a.rs", T))"},
      {R"(same_dir_module("src/a.rs", M))"},
      {R"(same_dir_module("top.rs", M))"},
      {R"(shared_import_count("src/a.rs", "src/b.rs", C))"},
      {R"(shared_import_count("src/a.rs", "src/sub/c.rs", C))"},
      {R"(shared_import_count("src/a.rs", "src/b.rs", 1))"},
  });
}

TEST(DatalogOnEngine, JoinsNegationAndRules) {
  check_against_engines(code_fixture(), {
      {R"(node(X, "FUNCTION"), edge(X, Y, "CALLS"))"},
      {R"(node(X, "FUNCTION"), \+ edge(X, _, "CALLS"))"},
      {R"(edge(X, Y, "CALLS"), node(Y, T), attr(X, name, N))"},
      {R"(node(X, "CLASS"), \+ edge(X, _, "CALLS"))"},
      {R"(node(X, "FUNCTION"), attr(X, name, N))"},
      {"node(X, T), attr(X, name, N)", "", {"N= T=SCOPE X=15"}},
      {"node(X, _), attr(X, name, N)", "", {"N= X=15"}},
      {R"(node(X, "FUNCTION"), attr(X, name, N), starts_with(N, "ma"))"},
      {R"(node(X, _), attr(X, name, N), not_starts_with(N, "i"), string_contains(N, "e"))"},
      {R"(attr(X, lines, N), lte(N, "5"))"},
      {R"(edge(X, Y, "CONTAINS"), attr(X, file, F), attr(Y, file, G), neq(F, G))"},
      {R"(node(X, "FUNCTION"), attr(X, lines, N), gte(N, 12))"},
      {R"(node(X, "FUNCTION"), attr(X, lines, N), lt(N, "12"))"},
      {R"(attr(X, file, "src/b.rs"), node(X, T))"},
      {R"(attr(X, "info.kind", fn), node(X, T))"},
      {"gt(N, 3), attr(X, lines, N), node(X, T)"},
      {R"(node(X, "METHOD"), parent_function(X, F))"},
      {R"(node(M, "MODULE"), attr(M, file, F), same_dir_module(F, O))"},
      {R"(node(X, "IMPORT_BINDING"), attr(X, name, N), \+ attr(X, file, "src/b.rs"))"},
      {"calls(A, B)", R"(calls(A, B) :- edge(A, B, "CALLS").)"},
      {R"(calls("2", B))", R"(calls(A, B) :- edge(A, B, "CALLS").)"},
      {R"(node(X, "FUNCTION"), calls(X, B))", R"(calls(A, B) :- edge(A, B, "CALLS").)"},
      {"inside(1, Y)", R"(inside(X, Y) :- edge(X, Y, "CONTAINS").
                         inside(X, Y) :- edge(X, Z, "CONTAINS"), inside(Z, Y).)"},
      {R"(node(X, _), \+ inside(_, X))", R"(inside(X, Y) :- edge(X, Y, "CONTAINS").)"},
      {"size(X, 12), node(X, T)", "size(2, 12). size(3, 5)."},
      {"reach(2, Y)", R"(reach(X, Y) :- reach(X, Z), edge(Z, Y, "CALLS").)"},
  });
}

// A chain long enough for the path limits and the recursion of rules.
TEST(DatalogOnEngine, ReachabilityOnAChain) {
  FakeGraphStore chain;
  for (uint64_t i = 0; i <= 102; ++i) chain.add_node(1000 + i, "NODE", fmt::format("n{}", i), "chain.rs");
  for (uint64_t i = 0; i < 102; ++i) chain.add_edge(1000 + i, 1001 + i, "NEXT");
  const char* reach = R"(reach(X, Y) :- edge(X, Y, "NEXT").
                         reach(X, Y) :- edge(X, Z, "NEXT"), reach(Z, Y).)";
  check_against_engines(chain, {
      {"path(1000, 1101)"},
      {"path(1000, 1102)"},
      {"path(X, 1101)"},
      {"path(X, 1102)"},
      {"path(1050, Y)"},
      {"reach(1060, Y)", reach},
      {"reach(X, 1010)", reach},
      {R"(node(X, "NODE"), \+ reach(X, _))", reach},
  });
}

// Enough rows for the batched edge joins and anti-joins, and a containment
// chain for the step limit of parent_function.
TEST(DatalogOnEngine, BatchedJoinsAndDeepContainment) {
  FakeGraphStore g;
  for (uint64_t i = 1; i <= 40; ++i) g.add_node(i, i <= 16 ? "SMALL" : "LARGE", fmt::format("v{}", i), "v.rs");
  for (uint64_t i = 1; i <= 40; i += 2) g.add_edge(i, i + 1, "CALLS");
  g.add_edge(7, 7, "CALLS");
  g.add_node(500, "FUNCTION", "top", "deep.rs");
  for (uint64_t k = 1; k <= 22; ++k) {
    g.add_node(500 + k, "SCOPE", fmt::format("s{}", k), "deep.rs");
    g.add_edge(500 + k - 1, 500 + k, "CONTAINS");
  }
  std::vector<EngineCase> cases;
  for (const char* type : {"SMALL", "LARGE"}) {
    const std::string node = fmt::format(R"(node(X, "{}"))", type);
    for (const char* rest : {R"(, edge(X, Y, "CALLS"))", R"(, incoming(X, Y, "CALLS"))",
                             R"(, \+ edge(X, _, "CALLS"))", R"(, \+ incoming(X, _, "CALLS"))",
                             R"(, edge(X, X, "CALLS"))", R"(, edge(X, Y, "CALLS"), edge(Y, Z, "CALLS"))"}) {
      cases.push_back({node + rest});
    }
  }
  cases.push_back({"parent_function(521, F)"});
  cases.push_back({"parent_function(522, F)"});
  check_against_engines(g, cases);
}

// The engine streams a type selection in chunks; each chunk of at most 4096
// candidates is joined before the next, so the intermediate-result limit
// holds for the streamed form and not for the same literals over all rows.
TEST(DatalogOnEngine, TypeSelectionStreamsInBatches) {
  FakeGraphStore g;
  for (uint64_t i = 1; i <= 5000; ++i) g.add_node(i, "FUNCTION", "f", fmt::format("src/f{}.rs", i % 7));
  g.add_node(6000, "CLASS", "c", "src/c.rs");
  check_against_engines(g, {
      {R"(node(X, "FUNCTION"), attr(X, name, N), neq(N, "g"))", "", {}, 4096},
      {"node(X, _), attr(X, name, N)", "", {}, 4096},
      {R"(node(X, T), attr(X, file, "src/c.rs"))", "", {}, 4096},
  });
}

// Deletions and a replaced node, published by a later flush than the copy:
// the engine's reads must hide the deleted node with its edges and the
// deleted edge, and see only the newer record of the replaced node, just as
// a double built without them.
TEST(DatalogOnEngine, DeletionsAndReplacedNodes) {
  using namespace testing;
  const FakeGraphStore loaded = code_fixture();
  EngineNode replaced = *loaded.get_node(kInner).value();
  replaced.node_type = "METHOD";
  replaced.metadata = R"({"lines":7})";
  const EngineEdge added{kInner, kMain, std::string("CALLS"), std::nullopt};
  const Edit edit = [&](graph::GraphStore& store) {
    ASSERT_EQ(status_text(store.delete_node(kHelper)), "");
    ASSERT_EQ(status_text(store.delete_edge(kModB, kWidget, "CONTAINS")), "");
    ASSERT_EQ(status_text(store.add_nodes({replaced})), "");
    ASSERT_EQ(status_text(store.add_edges({added}, false)), "");
  };
  FakeGraphStore reference;
  for (const EngineNode& n : nodes_of(loaded)) {
    if (n.id == kHelper) continue;
    reference.add_node(n.id == kInner ? replaced : n);
  }
  const std::vector<EngineEdge> edges = loaded.get_all_edges().value();
  for (const EngineEdge& e : edges) {
    if (e.src == kHelper || e.dst == kHelper) continue;
    if (e.src == kModB && e.dst == kWidget && e.edge_type == "CONTAINS") continue;
    reference.add_edge(e.src, e.dst, *e.edge_type, e.metadata);
  }
  reference.add_edge(added.src, added.dst, *added.edge_type);
  check_edited(loaded, edit, reference, {
      {R"(node(X, "FUNCTION"))"},
      {R"(node(X, "METHOD"))"},
      {"node(X, T)"},
      {"node(3, T)"},
      {"edge(X, Y, T)"},
      {R"(edge(X, Y, "CALLS"))"},
      {"incoming(3, X, T)"},
      {"path(1, Y)"},
      {"path(X, 2)"},
      {"attr(16, lines, V)"},
      {"attr(X, lines, 7)"},
      {R"(attr(X, name, "helper"))"},
      {"parent_function(5, F)"},
      {"parent_function(7, F)"},
      {R"(node(X, "METHOD"), \+ edge(X, _, "CALLS"))"},
      {R"(node(X, "FUNCTION"), edge(X, Y, "CALLS"), node(Y, T))"},
  });
}

}  // namespace
}  // namespace quor::datalog
