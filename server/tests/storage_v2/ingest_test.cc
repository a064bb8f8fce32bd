// The serial batch commit: whole files replaced with tombstones in one
// manifest edit, and a failed commit that changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "multi_shard_test_support.h"
#include "storage_v2/snapshot/read_snapshot.h"

namespace quor::storage {
namespace {

using namespace testing_support;
using testing_support::edge;
using testing_support::node;

// Builds edge metadata that names the file an edge belongs to, for example
// {"__file_context":"x/a.rs"}. The path is pasted in without escaping, so it must not hold a quote
// or a backslash.
std::string ingest_ctx(std::string_view file) { return std::string(R"({"__file_context":")") + std::string(file) + "\"}"; }

// Runs batches against the fixture's store and manifest and reads the result back through a
// snapshot. The helpers work on whatever store is current, so they see the state after a commit, a
// reopen or a replaced store alike.
class IngestTest : public DbTest {
 protected:
  // The files argument lists the files to be replaced, apart from the files named in the nodes. A
  // node whose file is not listed is added, and the older nodes of that file stay live.
  GraphResult<IngestResult> ingest(std::vector<NodeRecord> nodes, std::vector<EdgeRecord> edges,
                                   std::vector<std::string> files, std::vector<std::string> protected_types = {}) {
    return store().ingest(manifest(), std::move(nodes), std::move(edges), files, {}, protected_types);
  }
  // The live nodes and edges as a reader of the current version sees them.
  std::vector<NodeRecord> live_nodes() {
    // The snapshot is built from the current manifest and tombstones on each call, so it must not
    // be kept across a commit. The two empty filters select nodes of any type and file.
    auto r = read_snapshot::nodes_by_type_file(store().segment_source(),
                                               ReadSnapshot::of(manifest().manifest, manifest().tombstones),
                                               std::nullopt, std::nullopt);
    EXPECT_TRUE(r.ok());
    auto v = std::move(r).value();
    // Sorted by id so that tests can check nodes by position.
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
    return v;
  }
  // The edges come back in the order of the scan, so tests compare their number, or look at the
  // edge itself when just one is left.
  std::vector<EdgeRecord> live_edges() {
    auto r = read_snapshot::all_edges(store().segment_source(),
                                      ReadSnapshot::of(manifest().manifest, manifest().tombstones));
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }
};

// Replaces nodes 1 and 2 with 1 and 3. Both old nodes count as removed, but only 2 gets a
// tombstone: the tombstone goes by id and would hide the new record of node 1 as well. A created
// database is at version 1, so the two commits give versions 2 and 3.
TEST_F(IngestTest, ReplacingAFileTombstonesItsOldRecordsInOneEdit) {
  create(4);
  const std::string a = file_in(1, "a.rs");
  auto first = ingest({node(1, "MODULE", "a", a), node(2, "FUNCTION", "f", a)}, {edge(1, 2, "CONTAINS")}, {a});
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first.value().version, 2u);
  EXPECT_EQ(first.value().nodes_added, 2u);
  EXPECT_EQ(first.value().nodes_removed, 0u);

  auto second = ingest({node(1, "MODULE", "a", a), node(3, "FUNCTION", "g", a)}, {edge(1, 3, "CONTAINS")}, {a});
  ASSERT_TRUE(second.ok()) << second.error().message();
  const IngestResult& r = second.value();
  EXPECT_EQ(r.version, 3u);
  EXPECT_EQ(r.nodes_added, 1u);     // node 3
  EXPECT_EQ(r.nodes_removed, 2u);   // 1 and 2, re-added 1 included
  EXPECT_EQ(r.nodes_modified, 0u);  // aux 0 never counts
  EXPECT_EQ(r.edges_removed, 1u);
  EXPECT_EQ(r.changed_files, std::vector<std::string>{a});
  EXPECT_EQ(r.changed_node_types, (std::set<std::string>{"MODULE", "FUNCTION"}));
  EXPECT_EQ(r.changed_edge_types, (std::set<std::string>{"CONTAINS"}));
  EXPECT_TRUE(fs::exists(dir() / "manifests" / "000003.edit.json"));

  const Manifest& m = manifest().manifest;
  EXPECT_EQ(m.tombstoned_node_ids, std::vector<u128>{2});
  EXPECT_EQ(m.tombstoned_edge_keys, (std::vector<EdgeKey>{EdgeKey{1, 2, "CONTAINS"}}));
  // Two records from each batch make 4, although only nodes 1 and 3 are live.
  EXPECT_EQ(m.stats.total_nodes, 4u);  // tombstones do not reduce totals
  for (const Shard& s : store().shards) {
    // The shards share one tombstone object, so comparing addresses shows that the commit gave the
    // new set to each of them.
    EXPECT_EQ(s.tombstones.get(), store().shards[0].tombstones.get());
    EXPECT_TRUE(s.tombstones->has_node(2));
    EXPECT_FALSE(s.tombstones->has_node(1));
  }
  EXPECT_EQ(store().file_nodes.at(a), (NodeIdSet{1, 3}));
  const auto nodes = live_nodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].id, 1u);
  EXPECT_EQ(nodes[1].id, 3u);
  const auto edges = live_edges();
  ASSERT_EQ(edges.size(), 1u);
  // The surviving edge is 1 -> 3; the old 1 -> 2 is hidden by its key of source, target and type.
  EXPECT_EQ(edges[0].dst, 3u);

  reopen();
  EXPECT_EQ(manifest().manifest.version, 3u);
  EXPECT_EQ(manifest().manifest.tombstoned_node_ids, std::vector<u128>{2});
  // Open reads every record, the tombstoned node 2 too; the tombstones that
  // the engine installs afterwards hide it from the old-node lookup.
  EXPECT_EQ(store().file_nodes.at(a), (NodeIdSet{1, 2, 3}));
}

// The module survives the replacement because its type is protected, yet MODULE is still reported
// as a changed type. The last commit protects nothing and still removes nothing, since the old
// nodes of a file are found through its file_nodes entry.
TEST_F(IngestTest, ProtectedTypesStayLive) {
  create(2);
  const std::string a = file_in(0);
  ASSERT_TRUE(ingest({node(1, "MODULE", "m", a), node(2, "FUNCTION", "f", a)}, {}, {a}).ok());
  auto r = ingest({}, {}, {a}, {"MODULE"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().removed_node_ids, std::vector<u128>{2});
  EXPECT_TRUE(r.value().changed_node_types.contains("MODULE"));
  EXPECT_FALSE(manifest().tombstones->has_node(1));
  EXPECT_TRUE(manifest().tombstones->has_node(2));
  // The file's entry is gone: a later commit no longer finds the module.
  EXPECT_FALSE(store().file_nodes.contains(a));
  auto later = ingest({}, {}, {a});
  ASSERT_TRUE(later.ok());
  EXPECT_TRUE(later.value().removed_node_ids.empty());
}

// A tombstone holds an id without a file. When node 5 returns under another file, in another
// shard, its tombstone has to go from both the live set and the manifest's list, or the new record
// would stay hidden.
TEST_F(IngestTest, ResentNodeOfAnotherFileLosesItsTombstone) {
  create(2);
  const std::string a = file_in(0, "a.rs"), b = file_in(1, "b.rs");
  ASSERT_TRUE(ingest({node(5, "F", "n", a)}, {}, {a}).ok());
  ASSERT_TRUE(ingest({}, {}, {a}).ok());
  ASSERT_TRUE(manifest().tombstones->has_node(5));
  ASSERT_TRUE(ingest({node(5, "F", "n", b)}, {}, {b}).ok());
  EXPECT_FALSE(manifest().tombstones->has_node(5));
  EXPECT_TRUE(manifest().manifest.tombstoned_node_ids.empty());
}

TEST_F(IngestTest, AuxChangesCountAsModified) {
  // Nodes 1, 2 and 3 are stored with stamp 7; each case replaces the file
  // with the nodes (id, stamp) in batch order. An id counts once, by its last
  // record.
  struct Case {
    const char* name;
    std::vector<std::pair<u128, uint64_t>> sent;
    uint64_t added;
    uint64_t modified;
  };
  // In the first case node 1 goes from stamp 7 to 8 and counts, node 2 is sent with 0 and does
  // not, and node 3 is unchanged: one modified. In the second, node 1 ends at 7 as stored, so the
  // passing 8 does not count.
  const Case cases[] = {
      {"one changed stamp; stamp 0 never counts", {{1, 8}, {2, 0}, {3, 7}}, 0, 1},
      {"sent twice, the last as stored", {{1, 8}, {1, 7}}, 0, 0},
      {"sent twice, the last changed", {{1, 7}, {1, 9}}, 0, 1},
      {"sent twice, the last with stamp 0", {{2, 8}, {2, 0}}, 0, 0},
      {"a new id sent twice counts once", {{4, 1}, {4, 2}, {1, 7}}, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new database, because the counts depend on the stamps stored before. The
    // store and the manifest are released before their directory is deleted.
    store_.reset();
    manifest_.reset();
    fs::remove_all(dir());
    fs::create_directories(dir());
    create(1);
    ASSERT_TRUE(ingest({node(1, "F", "a", "x/a.rs", "", 7), node(2, "F", "b", "x/a.rs", "", 7),
                        node(3, "F", "c", "x/a.rs", "", 7)},
                       {}, {"x/a.rs"})
                    .ok());
    std::vector<NodeRecord> sent;
    for (const auto& [id, aux] : c.sent) sent.push_back(node(id, "F", "n", "x/a.rs", "", aux));
    auto r = ingest(std::move(sent), {}, {"x/a.rs"});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().nodes_added, c.added);
    EXPECT_EQ(r.value().nodes_modified, c.modified);
  }
}

// Node 9 waits in the buffer of shard 1, and the commit of an empty batch writes it out. A second
// commit with nothing at all to write still moves the version on, from 2 to 3.
TEST_F(IngestTest, EmptyBatchPublishesAVersionWithEarlierAdds) {
  create(2);
  store().route_nodes({node(9, "F", "n", file_in(1))});
  auto r = ingest({}, {}, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().version, 2u);
  EXPECT_TRUE(store().shards[1].node_buffer.empty());
  EXPECT_EQ(live_nodes().size(), 1u);
  auto empty = ingest({}, {}, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value().version, 3u);
}

// The old node and edge are still buffered when newer records with the same keys are committed. If
// they stayed in the buffers, the flush afterwards would write them later than the commit and
// could bring the old values back.
TEST_F(IngestTest, EarlierBufferedRecordsDoNotOvertakeTheCommit) {
  create(2);
  const std::string a = file_in(0);
  // The node is routed first so that the edge, which has no file context, can find the shard of
  // its source.
  store().route_nodes({node(1, "F", "old", a)});
  ASSERT_TRUE(store().route_edges({edge(1, 2, "CALLS", R"({"v":"old"})")}).ok());
  ASSERT_TRUE(ingest({node(1, "F", "new", a)}, {edge(1, 2, "CALLS", R"({"v":"new"})")}, {a}).ok());
  ASSERT_TRUE(store().flush(manifest()).ok());
  const auto nodes = live_nodes();
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0].name, "new");
  const auto edges = live_edges();
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].metadata, R"({"v":"new"})");
}

// A batch whose files come in runs that return to an earlier file (a, b, a,
// with a and c in one shard): every node is filed under its own file, and
// replacing a file finds all of its nodes.
TEST_F(IngestTest, FilesInInterleavedRunsKeepEachNodeUnderItsFile) {
  create(2);
  const std::string a = file_in(0, "a.rs"), b = file_in(1, "b.rs"), c = file_in(0, "c.rs");
  ASSERT_TRUE(ingest({node(1, "F", "p", a), node(2, "F", "q", a), node(3, "F", "r", b), node(4, "F", "s", a),
                      node(5, "F", "t", c), node(6, "F", "u", a)},
                     {}, {a, b, c})
                  .ok());
  EXPECT_EQ(store().file_nodes.at(a), (NodeIdSet{1, 2, 4, 6}));
  EXPECT_EQ(store().file_nodes.at(b), (NodeIdSet{3}));
  EXPECT_EQ(store().file_nodes.at(c), (NodeIdSet{5}));
  auto replaced = ingest({}, {}, {a});
  ASSERT_TRUE(replaced.ok());
  // The removed ids are compared as a sorted copy, so the test does not depend on the order in
  // which the commit lists them.
  std::vector<u128> removed = replaced.value().removed_node_ids;
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<u128>{1, 2, 4, 6}));
  const auto nodes = live_nodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes[0].id, 3u);
  EXPECT_EQ(nodes[1].id, 5u);
}

// Deleting node 1 takes the plain edge that starts at it, 1 -> 2 CALLS. The edge 2 -> 1 stays
// although its target is gone, and the USES edge stays although its source is gone, because its
// file context is b, which is not being replaced.
TEST_F(IngestTest, EdgesOfDeletedNodesGoButFileContextEdgesStay) {
  create(2);
  const std::string a = file_in(0, "a.rs"), b = file_in(1, "b.rs");
  ASSERT_TRUE(ingest({node(1, "F", "x", a), node(2, "F", "y", b)},
                     {edge(1, 2, "CALLS"), edge(2, 1, "CALLS"), edge(1, 2, "USES", ingest_ctx(b))}, {a, b})
                  .ok());
  auto r = ingest({}, {}, {a});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().edges_removed, 1u);  // only 1 -> 2 CALLS
  const auto edges = live_edges();
  EXPECT_EQ(edges.size(), 2u);  // the edge into the deleted node, and b's USES edge
}

// Runs of one metadata text, a change and a return to an earlier text: each
// edge goes to the shard of its own file context.
TEST_F(IngestTest, EachEdgeGoesToItsOwnFileContextsShard) {
  create(4);
  const std::string a = file_in(0, "a.rs"), b = file_in(2, "b.rs"), c = file_in(3, "c.rs");
  ASSERT_TRUE(ingest({node(1, "F", "x", c)},
                     {edge(1, 2, "A1", ingest_ctx(a)), edge(1, 3, "A2", ingest_ctx(a)), edge(1, 4, "B1", ingest_ctx(b)),
                      edge(1, 5, "PLAIN"), edge(1, 6, "A3", ingest_ctx(a)), edge(1, 7, "B2", ingest_ctx(b))},
                     {c})
                  .ok());
  // Each edge has a type of its own, so the type found in a segment identifies the edge. PLAIN has
  // no file context and follows its source, node 1, whose file c lies in shard 3.
  std::map<std::string, size_t> shard_of_type;
  for (size_t s = 0; s < store().shards.size(); ++s) {
    for (const auto& segment : store().shards[s].l0_edge_segments) {
      for (uint64_t i = 0; i < segment->record_count(); ++i) shard_of_type[std::string(segment->edge_type_at(i))] = s;
    }
  }
  const std::map<std::string, size_t> expected = {{"A1", 0}, {"A2", 0}, {"A3", 0}, {"B1", 2}, {"B2", 2}, {"PLAIN", 3}};
  EXPECT_EQ(shard_of_type, expected);
}

// Replacing the enrichment file deletes no node, so its edges have to be found by their file
// context. Two edges carry that context and go; the third has a context one underscore short and
// stays.
TEST_F(IngestTest, EnrichmentFileReplacesItsEdgesEverywhere) {
  create(4);
  const std::string enrich = "__enrichment__/x";
  const std::string a = file_in(0, "a.rs"), b = file_in(2, "b.rs");
  ASSERT_TRUE(ingest({node(1, "F", "x", a), node(2, "F", "y", b)}, {}, {a, b}).ok());
  ASSERT_TRUE(ingest({}, {edge(1, 2, "TAGGED", ingest_ctx(enrich)), edge(2, 1, "TAGGED", ingest_ctx(enrich)),
                          edge(2, 1, "OTHER", ingest_ctx("__enrichment_/x"))},
                     {enrich})
                  .ok());
  ASSERT_EQ(live_edges().size(), 3u);
  auto r = ingest({}, {}, {enrich});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().edges_removed, 2u);
  const auto edges = live_edges();
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges[0].edge_type, "OTHER");
}

// The first name lacks the slash after the prefix, the second its first underscore. Neither counts
// as an enrichment file, so listing it for replacement removes no edge.
TEST_F(IngestTest, EnrichmentPrefixMustBeExact) {
  create(1);
  for (const std::string f : {"__enrichment__", "_enrichment__/x"}) {
    ASSERT_TRUE(ingest({}, {edge(1, 2, "E", ingest_ctx(f))}, {f}).ok());
    auto r = ingest({}, {}, {f});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().edges_removed, 0u) << f;
  }
}

// Makes a commit fail through one shard and checks each piece of state it could have touched:
// version, tombstones, file and node maps, buffers and segment lists. The same batch must then
// succeed once the directory is back.
TEST_F(IngestTest, FailedCommitChangesNothingAndKeepsBufferedRecords) {
  create(4);
  const std::string a = file_in(1, "a.rs");
  const std::string c = file_in(2, "c.rs");
  ASSERT_TRUE(ingest({node(1, "F", "x", a), node(2, "F", "y", a)}, {edge(1, 2, "CALLS")}, {a}).ok());
  store().route_nodes({node(7, "F", "buffered", file_in(3))});
  // The copy keeps the old tombstone object alive, so an equal address later means the very same
  // object and not a new one in its place.
  const auto view_before = store().shards[0].tombstones;
  // Node 4 belongs to c in shard 2, whose segment directory is now missing, while node 1 goes to
  // shard 1, which can still be written. The failure therefore has to undo work for a healthy
  // shard too.
  fs::remove_all(dir() / "segments" / "02");
  auto r = ingest({node(1, "F", "x2", a), node(4, "F", "z", c)}, {}, {a});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), ErrorKind::Io);
  EXPECT_EQ(manifest().manifest.version, 2u);
  EXPECT_TRUE(manifest().manifest.tombstoned_node_ids.empty());
  EXPECT_EQ(store().shards[0].tombstones.get(), view_before.get());
  EXPECT_EQ(store().file_nodes.at(a), (NodeIdSet{1, 2}));
  EXPECT_FALSE(store().node_shards.contains(4));
  // Node 7 was buffered before the failed commit and must still be there, while the batch's own
  // node must not be left behind in shard 1's buffer.
  EXPECT_EQ(store().shards[3].node_buffer.size(), 1u);
  EXPECT_TRUE(store().shards[1].node_buffer.empty());
  EXPECT_EQ(store().shards[1].l0_node_segments.size(), 1u);

  fs::create_directories(dir() / "segments" / "02");
  auto again = ingest({node(1, "F", "x2", a), node(4, "F", "z", c)}, {}, {a});
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again.value().nodes_removed, 2u);
  const auto nodes = live_nodes();
  ASSERT_EQ(nodes.size(), 3u);  // 1 (new), 4 and the buffered 7
  EXPECT_EQ(nodes[0].name, "x2");
}

// The node map grows beside the commits that need more room (and has its
// next table made ready before that): across its doublings every id keeps
// the shard of its file, from a commit that grows it too.
TEST_F(IngestTest, NodeMapGrowingBesideTheCommitsPlacesEveryNode) {
  // The batches add 4026 nodes in all. The file is picked by the first id of a batch: the batches
  // start at ids 1, 6, 26, 126, 1026 and 1027, which select b, c, c, c, c and d.
  create(4);
  const std::string files[] = {file_in(0, "a.rs"), file_in(1, "b.rs"), file_in(2, "c.rs"), file_in(3, "d.rs")};
  uint64_t next_id = 1;
  for (const size_t batch : {5, 20, 100, 900, 1, 3000}) {
    const std::string& file = files[next_id % 4];
    std::vector<NodeRecord> nodes;
    for (size_t i = 0; i < batch; ++i, ++next_id) nodes.push_back(node(next_id, "FUNCTION", "f", file));
    ASSERT_TRUE(ingest(std::move(nodes), {}, {}).ok());
  }
  ASSERT_EQ(store().node_shards.size(), next_id - 1);
  uint64_t id = 1;
  for (const size_t batch : {5, 20, 100, 900, 1, 3000}) {
    // Must be computed before the inner loop moves id on, so that it uses the same first id as the
    // commit did.
    const uint16_t shard = store().planner.shard_for_file(files[id % 4]);
    for (size_t i = 0; i < batch; ++i, ++id) ASSERT_EQ(store().node_shards.at(id), shard) << id;
  }
}

TEST_F(IngestTest, StaleFullManifestOfAnUncommittedVersionIsNotReplayed) {
  create(2);
  const std::string a = file_in(0);
  ASSERT_TRUE(ingest({node(1, "F", "a", a)}, {}, {a}).ok());
  // A compaction killed after writing version 3's full manifest but before
  // "current.json" named it.
  Manifest stale = manifest().manifest;
  stale.version = 3;
  stale.parent_version = 2;
  // The empty segment list makes a wrong choice visible: opening from this manifest would lose the
  // segment that holds node 1, and fewer than two nodes would be live.
  stale.node_segments = make_segment_list();
  ASSERT_TRUE(ManifestStore::write_manifest(ManifestStore::manifest_path(dir(), 3), stale, false).ok());
  // No file is listed for replacement, so node 1 stays live beside node 2 in the same file.
  ASSERT_TRUE(ingest({node(2, "F", "b", a)}, {}, {}).ok());  // version 3, an edit
  ASSERT_TRUE(ingest({}, {}, {}).ok());                      // version 4
  reopen();
  EXPECT_EQ(manifest().manifest.version, 4u);
  EXPECT_EQ(live_nodes().size(), 2u);
}

// Takes the place of create with a store and a manifest that have no directory. Versions,
// tombstones and live nodes must come out as they do on disk: two commits lead to version 3, and
// the removed node is hidden.
TEST_F(IngestTest, InMemoryStoreCommitsInMemory) {
  store_.emplace(MultiShardStore::in_memory(4));
  manifest_.emplace(ManifestStore::new_in_memory());
  ASSERT_TRUE(ingest({node(1, "F", "a", "x/a.rs")}, {edge(1, 1, "SELF")}, {"x/a.rs"}).ok());
  auto r = ingest({}, {}, {"x/a.rs"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().version, 3u);
  EXPECT_TRUE(manifest().tombstones->has_node(1));
  EXPECT_TRUE(live_nodes().empty());
}

// Node 77 is unknown and the edge has no file context, so there is no shard to put it in. The
// commit still succeeds, and the counter is the only trace of the edge checked here.
TEST_F(IngestTest, UnroutableEdgeIsCounted) {
  create(2);
  auto r = ingest({}, {edge(77, 1, "CALLS")}, {});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(store().unroutable_edges, 1u);
}

}  // namespace
}  // namespace quor::storage
