// The working tables and body blocks that view builds keep between builds:
// a build over kept tables writes what a build over fresh ones writes,
// whatever the builds before it left there; the pool hands a set to one
// build at a time, reuses it, and keeps no more sets, bytes or blocks than
// its bounds.
#include <gtest/gtest.h>

#include <latch>
#include <set>
#include <thread>

#include "http/edge_stream.h"
#include "http/graph_stream.h"
#include "http/view_scratch.h"
#include "http_fixture.h"

namespace quor::http {
namespace {

using namespace testing;

std::string timeless(std::string body) {
  const size_t at = body.rfind("\"elapsed\":");
  if (at != std::string::npos) body.erase(at, body.find(',', at) - at);
  return body;
}

// One view a build may be asked for.
struct ViewCase {
  const char* name;
  bool edge_stream = false;
  GraphStreamRequest request;
  uint64_t edge_max_nodes = 500000;
};

std::vector<ViewCase> view_cases() {
  std::vector<ViewCase> cases;
  const auto graph = [&](const char* name, auto&& tune) {
    ViewCase c;
    c.name = name;
    c.request.max_nodes = 500000;
    tune(c.request);
    cases.push_back(std::move(c));
  };
  graph("everything with edges", [](GraphStreamRequest&) {});
  graph("default view", [](GraphStreamRequest& r) { r.no_edges = r.no_excluded = true; });
  graph("three nodes", [](GraphStreamRequest& r) { r.max_nodes = 3; });
  graph("one package", [](GraphStreamRequest& r) { r.packages = std::vector<std::string>{"src/deep/"}; });
  graph("functions only", [](GraphStreamRequest& r) { r.node_types = std::vector<std::string>{"FUNCTION"}; });
  graph("no nodes", [](GraphStreamRequest& r) { r.max_nodes = 0; });
  for (const uint64_t max_nodes : {uint64_t{500000}, uint64_t{2}}) {
    ViewCase c;
    c.name = max_nodes == 2 ? "small edge stream" : "edge stream";
    c.edge_stream = true;
    c.edge_max_nodes = max_nodes;
    cases.push_back(std::move(c));
  }
  return cases;
}

std::string build(const DefaultDatabase& db, const ViewCase& c, ViewScratch& scratch) {
  std::string body;
  const PieceSink sink = [&](std::string piece) { body.append(piece); };
  const auto written = c.edge_stream ? write_edge_stream(db.view(), db.caches(), std::nullopt, c.edge_max_nodes, sink,
                                                         scratch)
                                     : write_graph_stream(db.view(), db.caches(), c.request, sink, scratch);
  EXPECT_TRUE(written.ok()) << c.name << ": " << (written.ok() ? "" : written.error());
  return timeless(body);
}

std::string fresh(const DefaultDatabase& db, const ViewCase& c) {
  ViewScratch scratch;
  return build(db, c, scratch);
}

// Nodes with long paths and names (texts beyond a string's inline room),
// names with slashes (shown by their file's last segment), CONTAINS edges
// for the lift (each file's nodes under nodes of the file `shift` on) and,
// with `layout`, committed cells and regions.
void commit_graph(DefaultDatabase& db, int files, bool layout, int shift = 0) {
  std::vector<EngineNode> nodes;
  std::vector<EngineEdge> edges;
  for (int f = 0; f < files; ++f) {
    const std::string file = fmt::format("src/deep/folder_{:03}/a_rather_long_file_name_{}.rs", f, f);
    const u128 module = 1000 + 100 * f;
    nodes.push_back(node(module, "MODULE", fmt::format("module/{}", f), file));
    for (int i = 1; i <= 5; ++i) {
      const u128 id = module + i;
      nodes.push_back(node(id, i % 2 ? "FUNCTION" : "CALL", fmt::format("function_with_a_long_name_{}_{}", f, i), file));
      // Calls under a (placed) function of that file, functions under its module.
      const u128 parent = 1000 + 100 * ((f + shift) % files) + (i % 2 ? 0 : 1);
      edges.push_back(edge(parent, id, "CONTAINS"));
      edges.push_back(edge(id, 1000 + 100 * ((f + 1) % files) + 1, "CALLS"));
      if (layout && i % 2) edges.push_back(position(id, f, i));
    }
  }
  nodes.push_back(node(7, "FUNCTION", "short", "b.rs"));
  edges.push_back(edge(7, 1001, "CALLS"));
  if (layout) {
    nodes.push_back(region(0x10, 0, "src", "folder", "src"));
    edges.push_back(layout_contains(0x10, 1001));
  }
  db.commit(nodes, edges);
}

// Every view built over one kept set after every other view, on graphs of
// several sizes with and without a layout, equals the view built afresh:
// nothing a larger or differently filtered build left in the tables (node
// texts, id maps, parents, per-node columns, container keys) shows through.
TEST(ViewScratch, KeptTablesGiveWhatFreshTablesGive) {
  const std::vector<ViewCase> cases = view_cases();
  for (const bool layout : {false, true}) {
    ViewScratch kept;
    const auto pieces = std::make_shared<PiecePool>(4);
    kept.pieces = pieces.get();
    // Builds of one graph follow builds of another (the same ids under
    // other parents, fewer and more nodes), as after commits.
    std::vector<std::unique_ptr<DefaultDatabase>> graphs;
    for (const auto& [files, shift] : std::vector<std::pair<int, int>>{{12, 0}, {3, 1}, {30, 2}}) {
      graphs.push_back(std::make_unique<DefaultDatabase>());
      commit_graph(*graphs.back(), files, layout, shift);
    }
    for (size_t g = 0; g < graphs.size(); ++g) {
      const DefaultDatabase& before = *graphs[(g + graphs.size() - 1) % graphs.size()];
      const DefaultDatabase& db = *graphs[g];
      for (const ViewCase& then : cases) {
        const std::string expected = fresh(db, then);
        for (const ViewCase& first : cases) {
          for (const DefaultDatabase* earlier : {&before, &db}) {
            (void)build(*earlier, first, kept);
            EXPECT_EQ(build(db, then, kept), expected) << then.name << " after " << first.name << " of graph "
                                                       << (earlier == &db ? g : g + 2) % 3 << ", graph " << g
                                                       << ", layout " << layout;
          }
        }
      }
    }
    EXPECT_GT(kept.kept_bytes(), 0u);
    EXPECT_GT(pieces->idle_blocks(), 0u);
  }
}

// A set given back is handed out again with its room; two holders at once
// never get the same set; sets beyond the bound on builds, and sets that
// grew past the bound on bytes, are not kept.
TEST(ScratchPool, ReusesBoundsAndNeverShares) {
  ScratchPool pool(2, size_t{1} << 20);
  ViewScratch* first = nullptr;
  size_t room = 0;
  {
    auto a = pool.take();
    auto b = pool.take();
    EXPECT_NE(&a.scratch(), &b.scratch());
    {
      auto beyond = pool.take();  // more holders than the bound: a set of its own, dropped after
      EXPECT_NE(&beyond.scratch(), &a.scratch());
      EXPECT_NE(&beyond.scratch(), &b.scratch());
    }
    EXPECT_EQ(pool.idle_sets(), 0u);
    a.scratch().degree.assign(1000, 7);
    first = &a.scratch();
    room = a.scratch().kept_bytes();
  }
  EXPECT_EQ(pool.idle_sets(), 2u);
  EXPECT_GE(pool.idle_bytes(), room);
  {
    auto a = pool.take();
    auto b = pool.take();
    const std::set<ViewScratch*> got = {&a.scratch(), &b.scratch()};
    ASSERT_TRUE(got.contains(first));
    EXPECT_EQ(first->degree.capacity(), 1000u);  // the room came back with the set
    first->index_of.reserve(size_t{1} << 20);  // far beyond the bound on bytes
  }
  EXPECT_EQ(pool.idle_sets(), 2u);
  EXPECT_LT(pool.idle_bytes(), size_t{1} << 20);
}

// Builds on many threads through the state's turns: each build holds a set
// no other build holds (checked while two hold turns at once), and every
// body equals the fresh build's.
TEST(ScratchPool, ConcurrentBuildsEachHaveTheirOwnTables) {
  DefaultDatabase db;
  commit_graph(db, 20, true);
  const std::vector<ViewCase> cases = view_cases();
  std::vector<std::string> expected;
  for (const ViewCase& c : cases) expected.push_back(fresh(db, c));
  {
    std::latch both(kMaxViewBuilds);
    std::vector<ViewScratch*> held(kMaxViewBuilds);
    std::vector<std::thread> holders;
    for (int i = 0; i < kMaxViewBuilds; ++i)
      holders.emplace_back([&, i] {
        BuildTurn turn(db.state());
        held[i] = &turn.scratch();
        both.arrive_and_wait();
      });
    for (std::thread& t : holders) t.join();
    EXPECT_EQ(std::set<ViewScratch*>(held.begin(), held.end()).size(), held.size());
  }
  constexpr int kThreads = 4;
  std::vector<std::thread> builders;
  std::vector<int> mismatches(kThreads, 0);
  for (int t = 0; t < kThreads; ++t)
    builders.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round)
        for (size_t k = 0; k < cases.size(); ++k) {
          const size_t at = (k + t) % cases.size();
          BuildTurn turn(db.state());
          if (build(db, cases[at], turn.scratch()) != expected[at]) ++mismatches[t];
        }
    });
  for (std::thread& t : builders) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
  EXPECT_EQ(db.state().view_scratch->idle_sets(), static_cast<size_t>(kMaxViewBuilds));
}

// A shared piece's block comes back once its last holder lets go; short
// (fitted) pieces and blocks beyond the bound are freed; a piece may
// outlive its pool.
TEST(PiecePool, BlocksComeBackBoundedAndMayOutliveThePool) {
  const auto pool = std::make_shared<PiecePool>(2);
  std::string block = pool->take();
  ASSERT_EQ(block.capacity(), PiecePool::kBlockCapacity);
  block.assign(kPieceBytes, 'x');
  const char* const data = block.data();
  {
    const auto shared = pool->share(std::move(block));
    const auto copy = shared;
    EXPECT_EQ(pool->idle_blocks(), 0u);
  }
  ASSERT_EQ(pool->idle_blocks(), 1u);
  const std::string again = pool->take();
  EXPECT_EQ(again.data(), data);
  EXPECT_TRUE(again.empty());

  std::string short_piece = pool->take();
  short_piece.assign("a short last piece");
  const std::string fitted = finished_piece(std::move(short_piece), pool.get());
  EXPECT_EQ(fitted, "a short last piece");
  EXPECT_LT(fitted.capacity(), PiecePool::kBlockCapacity);
  EXPECT_EQ(pool->idle_blocks(), 1u);  // the fitted piece's own block came back
  (void)pool->share(std::string(fitted));
  EXPECT_EQ(pool->idle_blocks(), 1u);  // a fitted piece is not a block to keep

  for (int i = 0; i < 5; ++i) pool->give_back(empty_piece());
  EXPECT_EQ(pool->idle_blocks(), 2u);

  auto outliving = std::make_shared<PiecePool>(2)->share(pool->take());
  EXPECT_TRUE(outliving->empty());
  outliving.reset();
}

}  // namespace
}  // namespace quor::http
