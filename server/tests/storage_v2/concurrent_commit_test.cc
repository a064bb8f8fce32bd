// Concurrent batch commit: one commit end to end, what the serial side sees
// of it (ingest, routing, compaction), failures, and many threads committing
// disjoint files while flushes and compactions run.
#include "storage_v2/commit/concurrent_commit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "multi_shard_test_support.h"
#include "storage_v2/snapshot/read_snapshot.h"

namespace quor::storage {
namespace {

namespace fs = std::filesystem;
using testing_support::DbTest;
using testing_support::edge;
using testing_support::node;

constexpr std::string_view kFunction = "FUNCTION";

// The descriptors of the current version that the shards' own lists lack.
std::vector<uint64_t> missing_from_shards(const MultiShardStore& store, const Manifest& m) {
  std::vector<uint64_t> missing;
  const auto in = [](const std::vector<SegmentDescriptor>& list, uint64_t id) {
    return std::any_of(list.begin(), list.end(), [&](const SegmentDescriptor& d) { return d.segment_id == id; });
  };
  for (const SegmentDescriptor& d : *m.node_segments) {
    if (!in(store.shards.at(d.shard_id.value_or(0)).l0_node_descriptors, d.segment_id)) missing.push_back(d.segment_id);
  }
  for (const SegmentDescriptor& d : *m.edge_segments) {
    if (!in(store.shards.at(d.shard_id.value_or(0)).l0_edge_descriptors, d.segment_id)) missing.push_back(d.segment_id);
  }
  for (const auto* list : {&*m.l1_node_segments, &*m.l1_edge_segments}) {
    for (const SegmentDescriptor& d : *list) {
      const Shard& s = store.shards.at(d.shard_id.value_or(0));
      const bool held = (s.l1_node_descriptor && s.l1_node_descriptor->segment_id == d.segment_id) ||
                        (s.l1_edge_descriptor && s.l1_edge_descriptor->segment_id == d.segment_id);
      if (!held) missing.push_back(d.segment_id);
    }
  }
  return missing;
}

struct Graph {
  std::vector<NodeRecord> nodes;  // by id
  std::vector<EdgeRecord> edges;  // by key
  bool operator==(const Graph&) const = default;
};

// The live graph of the current version, read through a snapshot.
Graph read_graph(MultiShardStore& store, ManifestStore& ms) {
  const ReadSnapshot snap = ReadSnapshot::of(ms.manifest, ms.tombstones);
  Graph g;
  auto nodes = read_snapshot::nodes_by_type_file(store.segment_source(), snap, std::nullopt, std::nullopt);
  EXPECT_TRUE(nodes.ok());
  auto edges = read_snapshot::all_edges(store.segment_source(), snap);
  EXPECT_TRUE(edges.ok());
  if (!nodes.ok() || !edges.ok()) return g;
  g.nodes = std::move(nodes).value();
  g.edges = std::move(edges).value();
  std::sort(g.nodes.begin(), g.nodes.end(), [](const NodeRecord& a, const NodeRecord& b) { return a.id < b.id; });
  std::sort(g.edges.begin(), g.edges.end(), [](const EdgeRecord& a, const EdgeRecord& b) {
    return EdgeKey{a.src, a.dst, a.edge_type} < EdgeKey{b.src, b.dst, b.edge_type};
  });
  return g;
}

std::vector<u128> ids_of(const Graph& g) {
  std::vector<u128> ids;
  for (const NodeRecord& n : g.nodes) ids.push_back(n.id);
  return ids;
}

std::vector<EdgeKey> keys_of(const Graph& g) {
  std::vector<EdgeKey> keys;
  for (const EdgeRecord& e : g.edges) keys.push_back(EdgeKey{e.src, e.dst, e.edge_type});
  return keys;
}

class ConcurrentCommitTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    create(4);
    fa_ = file_in(0, "a.rs");
    fb_ = file_in(1, "b.rs");
  }

  EngineState engine() { return EngineState{mu_, manifest()}; }

  GraphResult<CommitSummary> commit(const std::vector<std::string>& files, std::vector<NodeRecord> nodes,
                                    std::vector<EdgeRecord> edges, const std::vector<std::string>& protect = {}) {
    return commit_batch(store(), group_, engine(), files, std::move(nodes), std::move(edges), {}, protect);
  }

  // Two files: a (nodes 1, 2) and b (node 3), with edges 1->2, 3->1, 2->99.
  void commit_first_batch() {
    auto r = commit({fa_, fb_},
                    {node(1, "FUNCTION", "f", fa_), node(2, "CLASS", "C", fa_), node(3, "FUNCTION", "g", fb_)},
                    {edge(1, 2, "CALLS"), edge(3, 1, "CALLS"), edge(2, 99, "REFS")});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->nodes_added, 3u);
    EXPECT_EQ(r->committed_version, 2u);
  }

  // a again: nodes 1 and 4, edge 1->4.
  void recommit_a() {
    auto r = commit({fa_}, {node(1, "FUNCTION", "f", fa_), node(4, "FUNCTION", "h", fa_)}, {edge(1, 4, "CALLS")});
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::vector<u128> removed = r->removed_node_ids;
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<u128>{1, 2}));
    EXPECT_EQ(r->nodes_removed, 2u);
    EXPECT_EQ(r->nodes_added, 1u);
    EXPECT_EQ(r->nodes_modified, 0u);
    EXPECT_EQ(r->edges_removed, 2u);  // 1->2 and 2->99 leave the old nodes
    EXPECT_EQ(r->changed_node_types, (std::set<std::string>{"CLASS", "FUNCTION"}));
    EXPECT_EQ(r->changed_edge_types, (std::set<std::string>{"CALLS", "REFS"}));
    EXPECT_EQ(r->committed_version, 3u);
  }

  std::mutex mu_;
  GroupCommit group_;
  std::string fa_, fb_;
};

TEST_F(ConcurrentCommitTest, CommitReplacesFilesAndReachesManifestCacheAndShards) {
  commit_first_batch();
  recommit_a();

  const Graph g = read_graph(store(), manifest());
  EXPECT_EQ(ids_of(g), (std::vector<u128>{1, 3, 4}));
  EXPECT_EQ(keys_of(g), (std::vector<EdgeKey>{{1, 4, "CALLS"}, {3, 1, "CALLS"}}));
  EXPECT_TRUE(manifest().tombstones->has_node(2));
  EXPECT_FALSE(manifest().tombstones->has_node(1));

  const Manifest& m = manifest().manifest;
  EXPECT_EQ(m.node_segments->size(), 3u);
  EXPECT_EQ(m.stats.total_nodes, 4u);  // node 1 came again as stored and was not written again
  EXPECT_TRUE(missing_from_shards(store(), m).empty());
  for (const SegmentDescriptor& d : *m.node_segments) EXPECT_NE(store().segment_cache->cached_node_segment(d.segment_id), nullptr);
  for (const SegmentDescriptor& d : *m.edge_segments) EXPECT_NE(store().segment_cache->cached_edge_segment(d.segment_id), nullptr);
  for (const Shard& s : store().shards) EXPECT_TRUE(s.tombstones->has_node(2));
  EXPECT_EQ(store().file_nodes.at(fa_), (NodeIdSet{1, 4}));
  EXPECT_EQ(store().file_nodes.at(fb_), (NodeIdSet{3}));
  EXPECT_EQ(store().node_shards.at(4), 0);
  EXPECT_EQ(store().file_commit_versions->versions.at(fa_), 3u);
  EXPECT_EQ(store().counters->commits_in_flight.load(), 0u);
  EXPECT_EQ(store().counters->peak_commits_in_flight.load(), 1u);

  // The same version read back from the files.
  reopen();
  EXPECT_EQ(read_graph(store(), manifest()), g);
}

// The serial side works on the shards' own lists and maps: it must see the
// concurrently committed records exactly as the manifest does.
TEST_F(ConcurrentCommitTest, SerialIngestAndRoutingSeeConcurrentCommits) {
  commit_first_batch();
  recommit_a();

  auto ingested = store().ingest(manifest(), {node(5, "FUNCTION", "k", fa_)}, {}, {fa_}, {}, {});
  ASSERT_TRUE(ingested.ok()) << ingested.error().message();
  EXPECT_EQ(ingested->nodes_removed, 2u);  // nodes 1 and 4 of the concurrent commit
  EXPECT_EQ(ingested->edges_removed, 2u);  // 1->4, and 1->2 again: still in its segment

  ASSERT_TRUE(store().route_edges({edge(3, 5, "CALLS")}).ok());
  EXPECT_EQ(store().unroutable_edges, 0u);
  ASSERT_TRUE(store().flush(manifest()).ok());
  const Graph g = read_graph(store(), manifest());
  EXPECT_EQ(ids_of(g), (std::vector<u128>{3, 5}));
  EXPECT_EQ(keys_of(g), (std::vector<EdgeKey>{{3, 1, "CALLS"}, {3, 5, "CALLS"}}));
}

TEST_F(ConcurrentCommitTest, CompactionKeepsConcurrentlyCommittedSegments) {
  commit_first_batch();
  recommit_a();
  const Graph before = read_graph(store(), manifest());
  auto compacted = store().compact(manifest(), 1);
  ASSERT_TRUE(compacted.ok()) << compacted.error().message();
  EXPECT_TRUE(manifest().manifest.node_segments->empty());
  EXPECT_TRUE(missing_from_shards(store(), manifest().manifest).empty());
  EXPECT_EQ(read_graph(store(), manifest()), before);

  // A commit after compaction still replaces what level 1 holds.
  auto r = commit({fb_}, {}, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->removed_node_ids, std::vector<u128>{3});
  EXPECT_EQ(ids_of(read_graph(store(), manifest())), (std::vector<u128>{1, 4}));
  reopen();
  EXPECT_EQ(ids_of(read_graph(store(), manifest())), (std::vector<u128>{1, 4}));
}

TEST_F(ConcurrentCommitTest, ProtectedTypesAndFileContextEdgesSurvive) {
  const std::string enrich = "__enrichment__/links";
  const std::string ctx = std::string(R"({"__file_context":")") + enrich + "\"}";
  auto r = commit({fa_}, {node(1, "MODULE", "m", fa_), node(2, "FUNCTION", "f", fa_)},
                  {edge(1, 2, "CONTAINS"), edge(2, 1, "LINKS", ctx)});
  ASSERT_TRUE(r.ok()) << r.error().message();

  r = commit({fa_}, {node(2, "FUNCTION", "f", fa_)}, {}, {"MODULE"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->removed_node_ids, std::vector<u128>{2});
  EXPECT_TRUE(r->changed_node_types.contains("MODULE"));
  Graph g = read_graph(store(), manifest());
  EXPECT_EQ(ids_of(g), (std::vector<u128>{1, 2}));
  EXPECT_EQ(keys_of(g), (std::vector<EdgeKey>{{1, 2, "CONTAINS"}, {2, 1, "LINKS"}}));
  EXPECT_TRUE(store().file_nodes.at(fa_).contains(1));  // the protected node stays filed under a
  EXPECT_TRUE(store().edge_shards.contains(2));

  r = commit({enrich}, {}, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->edges_removed, 1u);
  EXPECT_EQ(keys_of(read_graph(store(), manifest())), (std::vector<EdgeKey>{{1, 2, "CONTAINS"}}));
}

// A record sent exactly as the snapshot holds it is not written again (nor
// tombstoned and revived): a re-commit of unchanged records adds no segment
// record, while every changed record is still written, and the graph read
// back and the commit's summary are what writing everything would give.
TEST_F(ConcurrentCommitTest, RecordsSentAsStoredAreNotWrittenAgain) {
  commit_first_batch();
  const auto written = [&] {
    const ManifestStats& s = manifest().manifest.stats;
    return std::pair{s.total_nodes, s.total_edges};
  };
  const NodeRecord f = node(1, "FUNCTION", "f", fa_);
  const NodeRecord c = node(2, "CLASS", "C", fa_);
  const NodeRecord g = node(3, "FUNCTION", "g", fb_);
  struct Step {
    const char* what;
    std::vector<std::string> files;
    std::vector<NodeRecord> nodes;
    std::vector<EdgeRecord> edges;
    std::pair<uint64_t, uint64_t> new_records;  // node and edge records written
    std::vector<NodeRecord> graph_nodes;
    std::vector<EdgeRecord> graph_edges;
  };
  const std::vector<Step> steps = {
      {"file a again as stored", {fa_}, {f, c}, {edge(1, 2, "CALLS"), edge(2, 99, "REFS")}, {0, 0},
       {f, c, g}, {edge(1, 2, "CALLS"), edge(2, 99, "REFS"), edge(3, 1, "CALLS")}},
      {"a node and an edge of no changed file as stored", {}, {g}, {edge(3, 1, "CALLS")}, {0, 0},
       {f, c, g}, {edge(1, 2, "CALLS"), edge(2, 99, "REFS"), edge(3, 1, "CALLS")}},
      // The edges of a changed node are written with it.
      {"one node changed", {fa_}, {f, node(2, "CLASS", "D", fa_)}, {edge(1, 2, "CALLS"), edge(2, 99, "REFS")},
       {1, 1}, {f, node(2, "CLASS", "D", fa_), g},
       {edge(1, 2, "CALLS"), edge(2, 99, "REFS"), edge(3, 1, "CALLS")}},
      {"one edge changed, one left out", {fa_}, {f, node(2, "CLASS", "D", fa_)}, {edge(1, 2, "CALLS", R"({"w":1})")},
       {0, 1}, {f, node(2, "CLASS", "D", fa_), g}, {edge(1, 2, "CALLS", R"({"w":1})"), edge(3, 1, "CALLS")}},
      {"a node left out", {fa_}, {f}, {edge(1, 2, "CALLS", R"({"w":1})")}, {0, 0}, {f, g},
       {edge(1, 2, "CALLS", R"({"w":1})"), edge(3, 1, "CALLS")}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const auto [nodes_before, edges_before] = written();
    const Graph before = read_graph(store(), manifest());
    auto r = commit(step.files, step.nodes, step.edges);
    ASSERT_TRUE(r.ok()) << r.error().message();
    // The summary counts the replaced records as a full write would.
    uint64_t old_nodes = 0;
    for (const NodeRecord& n : before.nodes) old_nodes += std::count(step.files.begin(), step.files.end(), n.file);
    EXPECT_EQ(r->nodes_removed, old_nodes);
    const auto [nodes_after, edges_after] = written();
    EXPECT_EQ(std::pair(nodes_after - nodes_before, edges_after - edges_before), step.new_records);
    const Graph now = read_graph(store(), manifest());
    EXPECT_EQ(now.nodes, step.graph_nodes);
    EXPECT_EQ(now.edges, step.graph_edges);
    for (const NodeRecord& n : step.graph_nodes) EXPECT_FALSE(manifest().tombstones->has_node(n.id));
  }
  const Graph last = read_graph(store(), manifest());
  reopen();
  EXPECT_EQ(read_graph(store(), manifest()), last);
}

// An edge that an older segment holds too is one edge: a replaced file
// counts it once among the removed edges.
TEST_F(ConcurrentCommitTest, AnEdgeInSeveralSegmentsIsRemovedOnce) {
  commit_first_batch();
  auto r = commit({fa_}, {node(1, "FUNCTION", "f", fa_), node(2, "CLASS", "C", fa_)},
                  {edge(1, 2, "CALLS", R"({"w":1})"), edge(2, 99, "REFS", R"({"w":1})")});
  ASSERT_TRUE(r.ok()) << r.error().message();
  r = commit({fa_}, {}, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->edges_removed, 2u);
  EXPECT_EQ(keys_of(read_graph(store(), manifest())), (std::vector<EdgeKey>{{3, 1, "CALLS"}}));
}

// The later record of an id in one batch is the one that counts and the one
// readers see, as in the serial commit.
TEST_F(ConcurrentCommitTest, LaterDuplicateOfABatchWins) {
  commit_first_batch();
  auto r = commit({fa_}, {node(1, "FUNCTION", "old", fa_, "", 5), node(1, "FUNCTION", "new", fa_, "", 6)}, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->nodes_added, 0u);
  EXPECT_EQ(r->nodes_modified, 0u);  // the stored value of node 1 is 0
  const Manifest& m = manifest().manifest;
  EXPECT_EQ(m.node_segments->back().record_count, 1u);
  const Graph g = read_graph(store(), manifest());
  ASSERT_EQ(ids_of(g), (std::vector<u128>{1, 3}));
  EXPECT_EQ(g.nodes[0].name, "new");
}

// The same for edges, by source, destination and type: a later record of a
// key replaces the earlier one (its metadata is the one read), while a key
// that differs in one of the three is an edge of its own.
TEST_F(ConcurrentCommitTest, LaterDuplicateEdgeOfABatchWinsAndOtherKeysStay) {
  commit_first_batch();
  auto r = commit({fa_}, {node(1, "FUNCTION", "f", fa_), node(2, "FUNCTION", "g", fa_)},
                  {edge(1, 2, "CALLS", R"({"n":1})"), edge(1, 2, "READS"), edge(2, 1, "CALLS"),
                   edge(1, 2, "CALLS", R"({"n":2})")});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(manifest().manifest.edge_segments->back().record_count, 3u);
  const Graph g = read_graph(store(), manifest());
  // {3, 1} is the first batch's edge of the other file.
  EXPECT_EQ(keys_of(g), (std::vector<EdgeKey>{{1, 2, "CALLS"}, {1, 2, "READS"}, {2, 1, "CALLS"}, {3, 1, "CALLS"}}));
  const auto calls = std::find_if(g.edges.begin(), g.edges.end(), [](const EdgeRecord& e) {
    return e.src == 1 && e.dst == 2 && e.edge_type == "CALLS";
  });
  ASSERT_NE(calls, g.edges.end());
  EXPECT_EQ(calls->metadata, R"({"n":2})");
}

// A batch over two shards with ids and keys named twice in each, and an edge
// that goes nowhere among them: whichever shard receives more of the records
// (the one whose list is kept in the batch's own vector), each shard's
// segment holds every id and key once, as its later record, in the order of
// their first records.
TEST_F(ConcurrentCommitTest, LaterDuplicatesWinInEveryShardOfABatch) {
  for (const bool more_in_b : {false, true}) {
    SCOPED_TRACE(more_in_b ? "more in b" : "more in a");
    const std::string& big = more_in_b ? fb_ : fa_;
    // Names of their own each round, so that the second round's records are
    // not left out as already stored.
    const std::string later = more_in_b ? "new b" : "new a";
    std::vector<NodeRecord> nodes = {node(1, "FUNCTION", "old", fa_), node(3, "FUNCTION", "old", fb_),
                                     node(1, "FUNCTION", later, fa_), node(3, "FUNCTION", later, fb_)};
    std::vector<EdgeRecord> edges = {edge(1, 3, "CALLS", R"({"n":1})"), edge(77, 1, "GHOST"),
                                     edge(3, 1, "CALLS", R"({"n":1})"), edge(1, 3, "CALLS", R"({"n":2})"),
                                     edge(3, 1, "CALLS", R"({"n":2})")};
    for (u128 id = 5; id <= 7; ++id) {
      nodes.push_back(node(id, "FUNCTION", later, big));
      edges.push_back(edge(id, more_in_b ? 3 : 1, "CALLS"));
    }
    const uint64_t first_new_id = manifest().next_segment_id.load();
    auto r = commit({fa_, fb_}, std::move(nodes), std::move(edges));
    ASSERT_TRUE(r.ok()) << r.error().message();
    std::map<uint16_t, uint64_t> node_counts, edge_counts;
    for (const SegmentDescriptor& d : *manifest().manifest.node_segments) {
      if (d.segment_id >= first_new_id) node_counts[*d.shard_id] += d.record_count;
    }
    for (const SegmentDescriptor& d : *manifest().manifest.edge_segments) {
      if (d.segment_id >= first_new_id) edge_counts[*d.shard_id] += d.record_count;
    }
    EXPECT_EQ(node_counts, (std::map<uint16_t, uint64_t>{{0, more_in_b ? 1u : 4u}, {1, more_in_b ? 4u : 1u}}));
    EXPECT_EQ(edge_counts, (std::map<uint16_t, uint64_t>{{0, more_in_b ? 1u : 4u}, {1, more_in_b ? 4u : 1u}}));
    const Graph g = read_graph(store(), manifest());
    ASSERT_EQ(ids_of(g), (std::vector<u128>{1, 3, 5, 6, 7}));
    EXPECT_EQ(g.nodes[0].name, later);
    EXPECT_EQ(g.nodes[1].name, later);
    ASSERT_EQ(g.edges.size(), 5u);
    EXPECT_EQ(g.edges[0].src, 1u);  // 1->3, then 3->1 and the three extra edges
    EXPECT_EQ(g.edges[0].metadata, R"({"n":2})");
    const auto back = std::find_if(g.edges.begin(), g.edges.end(),
                                   [](const EdgeRecord& e) { return e.src == 3 && e.dst == 1; });
    ASSERT_NE(back, g.edges.end());
    EXPECT_EQ(back->metadata, R"({"n":2})");
  }
}

TEST_F(ConcurrentCommitTest, EdgeOfUnknownSourceGoesToNoSegment) {
  auto r = commit({fa_}, {}, {edge(77, 1, "GHOST")});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->changed_edge_types, std::set<std::string>{"GHOST"});
  EXPECT_TRUE(manifest().manifest.edge_segments->empty());
  EXPECT_EQ(store().unroutable_edges, 1u);
}

TEST_F(ConcurrentCommitTest, EmptyBatchStillTakesAVersion) {
  auto r = commit({}, {}, {});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->committed_version, 2u);
  EXPECT_EQ(r->nodes_added + r->nodes_removed + r->nodes_modified + r->edges_removed, 0u);
  EXPECT_TRUE(manifest().manifest.node_segments->empty());
}

// A commit's segments are read from the bytes it wrote while small and from
// their files past that: either way the process sees what it committed, and
// what the files hold after a reopen.
TEST_F(ConcurrentCommitTest, SmallAndLargeCommitsReadTheSameBeforeAndAfterReopen) {
  struct Case {
    const char* name;
    int nodes;
  };
  for (const Case& c : {Case{"small", 3}, Case{"past 128 KiB", 3000}}) {
    SCOPED_TRACE(c.name);
    const std::string file = file_in(2, std::string(c.name) + ".rs");
    std::vector<NodeRecord> nodes;
    std::vector<EdgeRecord> edges;
    for (int i = 0; i < c.nodes; ++i) {
      const u128 id = common::make_u128(static_cast<uint64_t>(c.nodes), static_cast<uint64_t>(i));
      nodes.push_back(node(id, std::string(kFunction), "function_with_a_longer_name_" + std::to_string(i), file));
      if (i > 0) edges.push_back(edge(nodes[0].id, id, "CALLS"));
    }
    auto r = commit({file}, nodes, edges);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->nodes_added, static_cast<uint64_t>(c.nodes));

    const Graph g = read_graph(store(), manifest());
    for (const NodeRecord& n : nodes) {
      const auto it = std::find_if(g.nodes.begin(), g.nodes.end(), [&](const NodeRecord& x) { return x.id == n.id; });
      ASSERT_NE(it, g.nodes.end());
      EXPECT_EQ(it->name, n.name);
      EXPECT_EQ(it->file, file);
    }
    EXPECT_EQ(static_cast<size_t>(std::count_if(g.edges.begin(), g.edges.end(),
                                                [&](const EdgeRecord& e) { return e.src == nodes[0].id; })),
              edges.size());
    reopen();
    EXPECT_EQ(read_graph(store(), manifest()), g);
  }
}

// A segment file that cannot be written is an I/O error, not a conflict that
// the handler would retry, and publishes nothing.
TEST_F(ConcurrentCommitTest, SegmentWriteFailureIsAnIoError) {
  commit_first_batch();
  const fs::path shard_dir = Shard::directory_for(dir(), 1);
  fs::remove_all(shard_dir);
  testing_support::write_text(shard_dir, "not a directory");
  const auto files_in_shard0 = [&] {
    const fs::directory_iterator it(Shard::directory_for(dir(), 0));
    return std::distance(fs::begin(it), fs::end(it));
  };
  const auto before = files_in_shard0();
  auto r = commit({fa_, fb_}, {node(6, "FUNCTION", "x", fa_), node(7, "FUNCTION", "y", fb_)}, {});
  EXPECT_EQ(files_in_shard0(), before + 1);  // the first shard's file stays, named by no manifest
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io) << r.error().message();
  EXPECT_EQ(manifest().manifest.version, 2u);
  EXPECT_EQ(store().counters->commit_conflicts.load(), 0u);
  EXPECT_FALSE(group_.leader_active());
  EXPECT_EQ(ids_of(read_graph(store(), manifest())), (std::vector<u128>{1, 2, 3}));
}

// The batches of one committing thread: each replaces one of its own files.
struct Batch {
  std::vector<std::string> files;
  std::vector<NodeRecord> nodes;
  std::vector<EdgeRecord> edges;
};

std::vector<Batch> thread_batches(int t, int count) {
  std::vector<Batch> out;
  for (int j = 0; j < count; ++j) {
    const int f = j % 3;
    const std::string file = "t" + std::to_string(t) + "/d" + std::to_string(f) + "/m.rs";
    Batch b;
    b.files = {file};
    const int n = 20 + j;  // the file's node set changes from batch to batch
    for (int i = 0; i < n; ++i) {
      const u128 id = common::make_u128(static_cast<uint64_t>(t + 1), static_cast<uint64_t>(f * 1000 + i));
      b.nodes.push_back(node(id, std::string(kFunction), "fn" + std::to_string(i) + "_" + std::to_string(j), file));
      if (i > 0) b.edges.push_back(edge(b.nodes[0].id, id, "CALLS", R"({"batch":)" + std::to_string(j) + "}"));
    }
    out.push_back(std::move(b));
  }
  return out;
}

TEST_F(ConcurrentCommitTest, ThreadsCommittingDisjointFilesMatchTheSerialGraph) {
  constexpr int kThreads = 4;
  constexpr int kBatches = 6;
  constexpr int kFlushes = 12;
  // Durability is not the point here; syncing would only slow the run.
  manifest().skip_sync = true;
  std::atomic<int> running{kThreads};
  std::atomic<bool> failed{false};
  std::vector<std::thread> committers;
  for (int t = 0; t < kThreads; ++t) {
    committers.emplace_back([&, t] {
      for (Batch& b : thread_batches(t, kBatches)) {
        GraphResult<CommitSummary> r = commit(b.files, b.nodes, b.edges);
        for (int retry = 0; !r.ok() && r.error().kind() == ErrorKind::ConflictedCommit && retry < 7; ++retry)
          r = commit(b.files, b.nodes, b.edges);
        if (!r.ok()) failed = true;
      }
      --running;
    });
  }
  // Flushes (and a compaction now and then) of records routed meanwhile, each
  // under the engine mutex, checking that the shards hold every segment.
  std::vector<std::vector<uint64_t>> missing;
  int flushes = 0;
  // Bounded, and paced outside the mutex: a flusher that re-takes the mutex
  // at once would starve the committers (the mutex is not fair) and grow the
  // store without limit on a slow machine.
  constexpr int kMaxFlushes = 48;
  while (flushes < kFlushes || (running > 0 && flushes < kMaxFlushes)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::lock_guard lock(mu_);
    const std::string file = "flushed/" + std::to_string(flushes) + ".rs";
    store().route_nodes({node(common::make_u128(99, static_cast<uint64_t>(flushes)), "FILE", file, file)});
    if (!store().flush(manifest()).ok()) failed = true;
    if (flushes % 4 == 3 && !store().compact(manifest(), 2).ok()) failed = true;
    missing.push_back(missing_from_shards(store(), manifest().manifest));
    ++flushes;
  }
  for (std::thread& t : committers) t.join();
  ASSERT_FALSE(failed);
  for (const auto& m : missing) EXPECT_TRUE(m.empty());
  EXPECT_TRUE(missing_from_shards(store(), manifest().manifest).empty());
  EXPECT_GE(store().counters->batches_committed.load(), static_cast<uint64_t>(kThreads * kBatches));
  const Graph concurrent = read_graph(store(), manifest());

  // The same batches through the serial commit of a second database.
  const fs::path serial_dir = dir() / "serial";
  fs::create_directories(serial_dir);
  auto serial_store = MultiShardStore::create(serial_dir, 4);
  ASSERT_TRUE(serial_store.ok());
  auto serial_ms = ManifestStore::create(serial_dir);
  ASSERT_TRUE(serial_ms.ok());
  serial_ms->skip_sync = true;
  for (int t = 0; t < kThreads; ++t) {
    for (Batch& b : thread_batches(t, kBatches)) {
      auto r = serial_store->ingest(*serial_ms, std::move(b.nodes), std::move(b.edges), b.files, {}, {});
      ASSERT_TRUE(r.ok()) << r.error().message();
    }
  }
  for (int i = 0; i < flushes; ++i) {
    const std::string file = "flushed/" + std::to_string(i) + ".rs";
    serial_store->route_nodes({node(common::make_u128(99, static_cast<uint64_t>(i)), "FILE", file, file)});
  }
  ASSERT_TRUE(serial_store->flush(*serial_ms).ok());
  const Graph serial = read_graph(*serial_store, *serial_ms);
  EXPECT_EQ(concurrent.nodes.size(), serial.nodes.size());
  EXPECT_EQ(concurrent.edges.size(), serial.edges.size());
  EXPECT_TRUE(concurrent == serial);

  reopen();
  EXPECT_TRUE(read_graph(store(), manifest()) == serial);
}

}  // namespace
}  // namespace quor::storage
