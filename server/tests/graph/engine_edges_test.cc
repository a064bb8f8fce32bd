// Edge writes, deletions, edge reads and traversal of GraphEngineV2.
#include <algorithm>
#include <set>
#include <tuple>

#include <gtest/gtest.h>

#include "log/log.h"

#include "engine_test_support.h"

namespace quor::graph {
namespace {

using testing::edge;
using testing::memory_engine;
using testing::node;
using testing::small;
using testing::value_of;

using Counts = std::map<std::string, uint64_t>;

// Renders each edge as "src>dst:type", such as "1>2:CALLS", and sorts the result so that
// comparisons don't depend on the order a read returns. Repeats are kept, so an edge returned
// twice makes a comparison fail. Metadata is left out and has to be checked separately. Ids are
// narrowed to 64 bits because std::to_string has no 128-bit overload.
std::vector<std::string> keys_of(const std::vector<EngineEdge>& edges) {
  std::vector<std::string> out;
  for (const EngineEdge& e : edges) {
    out.push_back(std::to_string(static_cast<uint64_t>(e.src)) + ">" + std::to_string(static_cast<uint64_t>(e.dst)) +
                  ":" + e.edge_type.value_or("?"));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Five published edges over four nodes. The CALLS edges 1>2 and 2>1 form a cycle, node 4 is
// reachable only through 3, and 1>3 alone carries metadata. The expected counts and walks in the
// tests below depend on exactly this shape.
class EdgeGraph : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nodes go in before the edges: an edge whose source is unknown and that has no file context
    // is dropped, not stored.
    ASSERT_OK(engine->add_nodes({node(1, "F", "a", "src/a.py"), node(2, "F", "b", "lib/b.py"),
                                 node(3, "F", "c", "test/c.py"), node(4, "F", "d", "src/d.py")}));
    ASSERT_OK(engine->add_edges({edge(1, 2, "CALLS"), edge(1, 3, "IMPORTS_FROM", R"({"line":3})"),
                                 edge(2, 1, "CALLS"), edge(2, 3, "IMPORTS"), edge(3, 4, "CALLS")},
                                false));
    // Counts and neighbour reads see published state, so without this flush the tests would start
    // from an empty graph.
    ASSERT_OK(engine->flush());
  }

  // GoogleTest builds a new fixture object for each test, so every test gets its own engine and
  // may change the graph freely.
  std::unique_ptr<GraphEngineV2> engine = memory_engine();
};

TEST_F(EdgeGraph, EdgeReadsAndTypeLists) {
  using Types = std::optional<std::vector<std::string>>;
  EXPECT_EQ(keys_of(value_of(engine->get_outgoing_edges(1, std::nullopt))),
            (std::vector<std::string>{"1>2:CALLS", "1>3:IMPORTS_FROM"}));
  // An empty type list is not the same as nullopt: nullopt means no filter, while a present but
  // empty list matches nothing. In neighbors and bfs an empty list means every type.
  EXPECT_TRUE(value_of(engine->get_outgoing_edges(1, Types(std::vector<std::string>{}))).empty());
  EXPECT_EQ(keys_of(value_of(engine->get_outgoing_edges(1, Types(std::vector<std::string>{"CALLS"})))),
            (std::vector<std::string>{"1>2:CALLS"}));
  EXPECT_EQ(keys_of(value_of(engine->get_incoming_edges(3, std::nullopt))),
            (std::vector<std::string>{"1>3:IMPORTS_FROM", "2>3:IMPORTS"}));
  EXPECT_EQ(value_of(engine->get_all_edges()).size(), 5u);
  EXPECT_EQ(keys_of(value_of(engine->get_edges_by_type("CALLS"))),
            (std::vector<std::string>{"1>2:CALLS", "2>1:CALLS", "3>4:CALLS"}));
  // Names are matched exactly here, whereas count_edges_by_type reads a trailing star as a prefix.
  EXPECT_TRUE(value_of(engine->get_edges_by_type("CALL*")).empty()) << "no prefix meaning here";

  const auto out = value_of(engine->get_outgoing_edges(1, Types(std::vector<std::string>{"IMPORTS_FROM"})));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].metadata, std::optional<std::string>(R"({"line":3})"));
  // 3>4 is the sole outgoing edge of node 3, so index 0 is unambiguous. It was added without
  // metadata and must read back as nullopt, not as an empty string.
  EXPECT_EQ(value_of(engine->get_outgoing_edges(3, std::nullopt))[0].metadata, std::nullopt);
  EXPECT_EQ(value_of(engine->edge_count()), 5u);
}

TEST_F(EdgeGraph, NeighborsAndBfs) {
  // Takes its argument by value because it sorts the list; used where the order of the result is
  // not part of what is checked.
  auto sorted = [](std::vector<u128> ids) {
    std::sort(ids.begin(), ids.end());
    return small(ids);
  };
  EXPECT_EQ(sorted(value_of(engine->neighbors(1, {}))), (std::vector<uint64_t>{2, 3}));
  EXPECT_EQ(small(value_of(engine->neighbors(1, {"CALLS"}))), (std::vector<uint64_t>{2}));

  // Node 99 does not exist. Start ids are returned without an existence check, and repeated start
  // ids collapse into one.
  EXPECT_EQ(small(value_of(engine->bfs({99}, 0, {}))), (std::vector<uint64_t>{99}));
  EXPECT_EQ(small(value_of(engine->bfs({1, 1}, 0, {}))), (std::vector<uint64_t>{1}));
  const auto depth1 = value_of(engine->bfs({1}, 1, {}));
  ASSERT_EQ(depth1.size(), 3u);
  EXPECT_TRUE(depth1[0] == 1);
  EXPECT_EQ(sorted(depth1), (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(small(value_of(engine->bfs({1}, 5, {"CALLS"}))), (std::vector<uint64_t>{1, 2}))
      << "cycle 1 -> 2 -> 1 visits each once";
  // Level one reaches 2 and 3. On level two, node 2 leads back to 1 and 3, both already seen, and
  // node 3 adds 4.
  EXPECT_EQ(sorted(value_of(engine->bfs({1}, 2, {}))), (std::vector<uint64_t>{1, 2, 3, 4}));

  // A deleted destination node drops out of neighbors; its edge stays readable.
  ASSERT_OK(engine->add_nodes({}));
  // Deleting node 4 also deletes the edge 3>4, which is why the edge has to be added again to be
  // readable after the flush.
  ASSERT_OK(engine->delete_node(4));
  ASSERT_OK(engine->add_edges({edge(3, 4, "CALLS")}, true));  // the edge itself comes back
  ASSERT_OK(engine->flush());
  // neighbors leaves out destinations that have no live node, while get_outgoing_edges returns the
  // stored edge regardless.
  EXPECT_TRUE(value_of(engine->neighbors(3, {})).empty());
  EXPECT_EQ(value_of(engine->get_outgoing_edges(3, std::nullopt)).size(), 1u);
}

// Neighbour lists and walks against a model of the published graph on a
// store of several shards, through edge and node deletes, re-added edges,
// unflushed changes and compaction: the segments a read resolves once must
// follow every new published state.
TEST(Traversal, FollowsEveryPublishedStateOnDisk) {
  // Declared before the engine so that it is destroyed after it, and the directory outlives the
  // engine that writes there.
  testing::TempDir dir;
  auto made = testing::create_disk_engine(dir.path() / "db", 4);
  ASSERT_TRUE(made.ok()) << made.error().message();
  auto engine = std::move(made).value();
  engine->set_flush_budget(testing::roomy_budget());

  const char* types[] = {"CALLS", "IMPORTS"};
  const char* dirs[] = {"a", "b", "c", "d", "e"};
  constexpr u128 kNodes = 40;
  // The model is kept twice: nodes and edges follow every write at once, the published pair holds
  // the state of the last flush. Reads are compared with the published pair.
  std::set<u128> nodes, published_nodes;
  std::set<std::tuple<u128, u128, std::string>> edges, published_edges;
  std::vector<EngineNode> batch;
  for (u128 id = 1; id <= kNodes; ++id) {
    batch.push_back(node(id, "F", "n", std::string(dirs[id % 5]) + "/f.py"));
    nodes.insert(id);
  }
  ASSERT_OK(engine->add_nodes(std::move(batch)));
  uint64_t state = 7;
  // A linear congruential generator with a fixed seed, so each run draws the same graph. The
  // product wraps modulo 2^64 by design, and the shift drops the low bits, which repeat with short
  // periods. Returns 0 to n-1; n must not be zero.
  auto draw = [&](uint64_t n) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<u128>((state >> 33) % n);
  };
  auto add_random_edges = [&](int count) {
    std::vector<EngineEdge> more;
    for (int k = 0; k < count; ++k) {
      // Sources are 1 to 40 and destinations 1 to 45. Nodes 41 to 45 are never added, so edges to
      // them are stored but must not show up as neighbours.
      const u128 src = 1 + draw(kNodes), dst = 1 + draw(kNodes + 5);  // some destinations never exist
      const std::string type = types[static_cast<int>(draw(2))];
      more.push_back(edge(src, dst, type));
      edges.emplace(src, dst, type);
    }
    ASSERT_OK(engine->add_edges(std::move(more), false));
  };
  // Call this after each flush and before the next check. Leaving it out on purpose is how the
  // steps with unflushed changes show that reads still give the previous state.
  auto publish = [&] {
    published_nodes = nodes;
    published_edges = edges;
  };
  // The walk of bfs over the model; neighbours in any order, compared as sets
  // per level through the sorted result.
  auto model_neighbors = [&](u128 id, const std::vector<std::string>& only) {
    std::vector<u128> out;
    for (const auto& [src, dst, type] : published_edges) {
      if (src != id || !published_nodes.contains(dst)) continue;
      if (only.empty() || std::find(only.begin(), only.end(), type) != only.end()) out.push_back(dst);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  auto check = [&](const char* step) {
    // Goes two past the last node: ids 41 and 42 must have no neighbours and a walk that holds
    // just the start.
    for (u128 id = 1; id <= kNodes + 2; ++id) {
      for (const std::vector<std::string>& only : {std::vector<std::string>{}, std::vector<std::string>{"CALLS"}}) {
        auto got = value_of(engine->neighbors(id, only));
        std::sort(got.begin(), got.end());
        EXPECT_EQ(small(got), small(model_neighbors(id, only))) << step << ", node " << static_cast<uint64_t>(id);
      }
      std::set<u128> reached{id}, frontier{id};
      for (int depth = 0; depth < 3; ++depth) {
        std::set<u128> next;
        for (const u128 v : frontier) {
          for (const u128 w : model_neighbors(v, {})) {
            // insert reports true the first time an id is reached, so next holds newly found nodes
            // only and cycles end.
            if (reached.insert(w).second) next.insert(w);
          }
        }
        frontier = next;
      }
      auto walked = value_of(engine->bfs({id}, 3, {}));
      ASSERT_FALSE(walked.empty());
      // The start comes first even when it is a deleted or unknown node.
      EXPECT_EQ(walked.front(), id);
      EXPECT_EQ(std::set<u128>(walked.begin(), walked.end()), reached) << step << ", walk from "
                                                                        << static_cast<uint64_t>(id);
      // The set comparison above hides repeats; equal sizes prove that no node was returned twice.
      EXPECT_EQ(walked.size(), reached.size()) << step;
    }
  };

  add_random_edges(90);
  // The published model is still empty, so no neighbours are expected and each walk is its start
  // alone.
  check("nothing flushed");
  ASSERT_OK(engine->flush());
  publish();
  check("flushed");
  add_random_edges(30);
  ASSERT_OK(engine->flush());
  publish();
  check("second level-0 segment");
  for (const u128 id : {u128{3}, u128{17}}) {
    ASSERT_OK(engine->delete_node(id));
    nodes.erase(id);
    // Mirrors delete_node, which removes the edges at both ends of the node.
    std::erase_if(edges, [&](const auto& e) { return std::get<0>(e) == id || std::get<1>(e) == id; });
  }
  // Binds to a copy of the tuple. The names are used again after publish has replaced
  // published_edges, when a reference into the set would dangle.
  const auto [src, dst, type] = *published_edges.begin();
  ASSERT_OK(engine->delete_edge(src, dst, type));
  edges.erase({src, dst, type});
  check("deletes not flushed");
  ASSERT_OK(engine->flush());
  publish();
  check("deletes flushed");
  // Compaction may rearrange segments but not change content, so the model is not published again
  // before the check.
  ASSERT_OK(engine->compact());
  check("compacted");
  // Writes the key deleted earlier once more, now over compacted data: the old deletion must not
  // hide the new copy.
  ASSERT_OK(engine->add_edges({edge(src, dst, type)}, false));
  edges.emplace(src, dst, type);
  add_random_edges(20);
  ASSERT_OK(engine->flush());
  publish();
  check("edges over level 1");
}

TEST_F(EdgeGraph, CountsByType) {
  EXPECT_EQ(value_of(engine->count_edges_by_type(std::nullopt)),
            (Counts{{"CALLS", 3}, {"IMPORTS", 1}, {"IMPORTS_FROM", 1}}));
  // An exact name without edges is reported with 0, as NONE is. A prefix is replaced by the types
  // it matches and gets no entry of its own.
  EXPECT_EQ(value_of(engine->count_edges_by_type(std::vector<std::string>{"NONE", "IMPORT*"})),
            (Counts{{"IMPORTS", 1}, {"IMPORTS_FROM", 1}, {"NONE", 0}}));
  EXPECT_EQ(value_of(engine->count_edges_by_type(std::vector<std::string>{"CALLS", "C*", "*"})),
            (Counts{{"CALLS", 3}, {"IMPORTS", 1}, {"IMPORTS_FROM", 1}}))
      << "a type matched twice counts once per edge";
}

TEST_F(EdgeGraph, DeleteEdgeAndRevive) {
  ASSERT_OK(engine->delete_edge(1, 2, "CALLS"));
  // The deletion is only pending, so the count stays at 5 until the flush makes it 4.
  EXPECT_EQ(value_of(engine->edge_count()), 5u);
  ASSERT_OK(engine->flush());
  EXPECT_EQ(value_of(engine->edge_count()), 4u);
  // Re-adding leaves the tombstones at once: the older stored copy shows again.
  ASSERT_OK(engine->add_edges({edge(1, 2, "CALLS", R"({"v":2})")}, false));
  const auto before = value_of(engine->get_edges_by_type("CALLS"));
  EXPECT_EQ(before.size(), 3u);
  ASSERT_OK(engine->flush());
  for (const EngineEdge& e : value_of(engine->get_all_edges())) {
    if (e.src == 1 && e.dst == 2) {
      EXPECT_EQ(e.metadata, std::optional<std::string>(R"({"v":2})"));
    }
  }

  // A key that no edge has is recorded, tombstoned, and revived by an add.
  ASSERT_OK(engine->delete_edge(4, 1, "CALLS"));
  ASSERT_OK(engine->flush());
  // Just 4>1 is left: the tombstone of 1>2 was removed when that edge was added again.
  EXPECT_EQ(engine->manifests().manifest.tombstoned_edge_keys.size(), 1u);
  ASSERT_OK(engine->add_edges({edge(4, 1, "CALLS")}, false));
  // The add clears the tombstone at once, before any flush.
  EXPECT_TRUE(engine->manifests().manifest.tombstoned_edge_keys.empty());
  ASSERT_OK(engine->flush());
  // The five original edges, with 1>2 revived, plus 4>1.
  EXPECT_EQ(value_of(engine->edge_count()), 6u);
}

TEST_F(EdgeGraph, DeleteThenAddBeforeFlushStaysLive) {
  // The stored edge has a pending deletion when it is added again. The later add has to cancel it,
  // or the flush would hide the new copy too.
  ASSERT_OK(engine->delete_edge(3, 4, "CALLS"));
  ASSERT_OK(engine->add_edges({edge(3, 4, "CALLS")}, false));
  ASSERT_OK(engine->flush());
  EXPECT_EQ(value_of(engine->get_outgoing_edges(3, std::nullopt)).size(), 1u);
}

// The source node is still in the write buffer when the edge arrives, which is enough to place it.
// Destination 77 has no node, and the missing type is stored as "UNKNOWN", with either value of
// the flag.
TEST(EdgeWrites, DefaultsAndDestinationNotChecked) {
  for (bool skip : {false, true}) {
    auto engine = memory_engine();
    ASSERT_OK(engine->add_nodes({node(1, "F", "a", "src/a.py")}));
    EngineEdge bare;
    bare.src = 1;
    bare.dst = 77;
    ASSERT_OK(engine->add_edges({bare}, skip));
    ASSERT_OK(engine->flush());
    const auto edges = value_of(engine->get_all_edges());
    ASSERT_EQ(edges.size(), 1u) << skip;
    EXPECT_EQ(edges[0].edge_type, std::optional<std::string>("UNKNOWN"));
    EXPECT_EQ(edges[0].metadata, std::nullopt);
  }
}

TEST(EdgeWrites, UnknownSourceIsCountedNotStored) {
  auto engine = memory_engine();
  // The drop is silent: a line for it only among the verbose trace lines.
  ::testing::internal::CaptureStderr();
  // The call succeeds although the edge is dropped; the unroutable_edges counter is what records
  // the loss.
  ASSERT_OK(engine->add_edges({edge(500, 501, "CALLS")}, false));
  ASSERT_OK(engine->flush());
  const std::string logged = ::testing::internal::GetCapturedStderr();
  if (!log::verbose()) EXPECT_EQ(logged, "");
  EXPECT_TRUE(value_of(engine->get_all_edges()).empty());
  EXPECT_EQ(engine->store().unroutable_edges, 1u);
  // With a file context the same edge has a home.
  ASSERT_OK(engine->add_edges({edge(500, 501, "CALLS", R"({"__file_context":"x/y.py"})")}, false));
  ASSERT_OK(engine->flush());
  EXPECT_EQ(value_of(engine->get_all_edges()).size(), 1u);
}

TEST(EdgeDeletes, DeleteNodeFindsEdgesInEveryShard) {
  auto engine = memory_engine();
  // Files in four directories spread over the shards.
  ASSERT_OK(engine->add_nodes({node(1, "F", "hub", "a/hub.py"), node(2, "F", "x", "b/x.py"),
                               node(3, "F", "y", "c/y.py"), node(4, "F", "z", "d/z.py")}));
  // The file contexts place 1>3 and 1>4 by other files than that of node 1, so delete_node cannot
  // rely on the node's own shard for its outgoing edges.
  ASSERT_OK(engine->add_edges({edge(1, 2, "CALLS"),
                               edge(1, 3, "CALLS", R"({"__file_context":"c/y.py"})"),
                               edge(1, 4, "CALLS", R"({"__file_context":"d/z.py"})"),
                               edge(2, 1, "CALLS"), edge(3, 1, "CALLS"), edge(4, 1, "REFS"),
                               edge(1, 1, "SELF"), edge(2, 3, "CALLS")},
                              false));
  ASSERT_OK(engine->flush());
  ASSERT_EQ(value_of(engine->edge_count()), 8u);
  ASSERT_OK(engine->delete_node(1));
  // Node 1 has four outgoing and four incoming edges, and 1>1 is in both groups: 4 + 4 - 1 = 7.
  // The eighth edge, 2>3, does not touch it.
  EXPECT_EQ(engine->pending_edge_deletions().size(), 7u) << "the self edge is recorded once";
  ASSERT_OK(engine->flush());
  EXPECT_EQ(keys_of(value_of(engine->get_all_edges())), (std::vector<std::string>{"2>3:CALLS"}));
  EXPECT_FALSE(value_of(engine->node_exists(1)));
}

TEST(EdgeDeletes, DeleteNodeFindsBufferedEdges) {
  auto engine = memory_engine();
  ASSERT_OK(engine->add_nodes({node(1, "F", "a", "a/a.py"), node(2, "F", "b", "b/b.py")}));
  ASSERT_OK(engine->add_edges({edge(1, 2, "CALLS"), edge(2, 1, "CALLS")}, false));
  // Nothing has been flushed yet, so both edges have to be found in the write buffers.
  ASSERT_OK(engine->delete_node(1));
  EXPECT_EQ(engine->pending_edge_deletions().size(), 2u);
  ASSERT_OK(engine->flush());
  EXPECT_TRUE(value_of(engine->get_all_edges()).empty());
  // Re-adding the node does not bring its edges back.
  ASSERT_OK(engine->add_nodes({node(1, "F", "a", "a/a.py")}));
  ASSERT_OK(engine->flush());
  EXPECT_TRUE(value_of(engine->node_exists(1)));
  EXPECT_TRUE(value_of(engine->get_all_edges()).empty());
}

// Two flushes leave copies of one key in separate segments, and each read has to return a single
// edge with the metadata of the later write.
TEST(EdgeReads, DuplicateKeyAcrossSegmentsReadOnce) {
  auto engine = memory_engine();
  ASSERT_OK(engine->add_nodes({node(1, "F", "a", "a/a.py"), node(2, "F", "b", "a/b.py")}));
  ASSERT_OK(engine->add_edges({edge(1, 2, "CALLS", R"({"v":1})")}, false));
  ASSERT_OK(engine->flush());
  ASSERT_OK(engine->add_edges({edge(1, 2, "CALLS", R"({"v":2})")}, false));
  ASSERT_OK(engine->flush());
  // Every read agrees on the newest copy of a key.
  const auto out = value_of(engine->get_outgoing_edges(1, std::nullopt));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].metadata, std::optional<std::string>(R"({"v":2})"));
  const auto in = value_of(engine->get_incoming_edges(2, std::nullopt));
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0].metadata, std::optional<std::string>(R"({"v":2})"));
  const auto all = value_of(engine->get_all_edges());
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].metadata, std::optional<std::string>(R"({"v":2})"));
  EXPECT_EQ(value_of(engine->get_edges_by_type("CALLS"))[0].metadata, std::optional<std::string>(R"({"v":2})"));
}

}  // namespace
}  // namespace quor::graph
