// The store-reading views over a real engine: the persisted-layout reader,
// the node index and visual edges, the graph stream, the edge stream, the
// caches following commits, and reads that hold no lock.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <shared_mutex>
#include <tuple>
#include <thread>

#include "http/edge_stream.h"
#include "http/graph_stream.h"
#include "http/node_index.h"
#include "http/persisted_layout.h"
#include "http/snapshot_store.h"
#include "http/versioned_slot.h"
#include "http_fixture.h"

namespace quor::http {
namespace {

using namespace testing;
using nlohmann::json;

std::shared_ptr<const PersistedLayout> load(const DefaultDatabase& db) {
  const ReadView view = db.view();
  auto layout = load_persisted_layout(*db.state().layout_slot, *db.state().file_to_nodes_cache, view.store(),
                                      view.version());
  EXPECT_TRUE(layout.ok());
  return layout.ok() ? layout.value() : nullptr;
}

std::string stream(const DefaultDatabase& db, GraphStreamRequest request = {}) {
  auto body = build_graph_stream(db.view(), db.caches(), request);
  EXPECT_TRUE(body.ok()) << (body.ok() ? "" : body.error());
  return body.ok() ? body.value() : "";
}

std::string edges_body(const DefaultDatabase& db, std::optional<std::vector<std::string>> types = std::nullopt,
                       uint64_t max_nodes = 500000) {
  auto body = stream_edges(db.view(), db.caches(), types, max_nodes);
  EXPECT_TRUE(body.ok()) << (body.ok() ? "" : body.error());
  return body.ok() ? body.value() : "";
}

TEST(PersistedLayout, CountsSkipsAndKeepsTheFirstCell) {
  DefaultDatabase db;
  const std::string bad_q = R"({"_source":"layout-pack","q": 1,"r":0})";
  db.commit({node(1, "FUNCTION", "f", "a.rs"), node(2, "FUNCTION", "g", "a.rs"), node(3, "X", "x", "a.rs"),
             node(4, "X", "x", "a.rs"), node(5, "X", "x", "a.rs"), node(6, "X", "x", "a.rs"),
             region(10, 0, "src", "folder", "src"), region(11, 1, "src/we\\\"ird.rs", "file", "we\\\"ird.rs",
                                                          R"(,"overflow_skipped":3,"hard_cap":-1)"),
             region(12, 0, "x", "Folder", "x"), region(13, 0, "y", "file", "y", R"(,"overflow_skipped":0)"),
             node(14, "REGION", "r", "v", R"({"_source":"layout-pack-2","depth":0,"path":"p","kind":"file"})"),
             node(15, "REGION", "r", "v", R"({"depth":0})")},
            {position(1, 2, 3), position(1, 5, 5), position(1, 2, 3), position(2, -1, 4, "2024-01-02T03:04:05Z"),
             edge(3, 4, "LAYOUT_POSITION"), edge(4, 5, "LAYOUT_POSITION", R"({"_source":"layout-pack-x","q":1,"r":1})"),
             edge(5, 6, "LAYOUT_POSITION", bad_q),
             edge(6, 7, "LAYOUT_POSITION", R"({"_source":"layout-pack","q":2147483648,"r":0})"),
             layout_contains(10, 11), edge(10, 1, "CONTAINS", R"({"_source": "layout-pack"})")});
  ::testing::internal::CaptureStderr();
  const auto layout = load(db);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[layout] warn: skipped 1 missing-meta, 1 wrong-source, 2 bad-fields, 1 duplicates "
                     "LAYOUT_POSITION edges\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[layout] warn: skipped 2 malformed REGION nodes\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[layout] loaded persisted layout: 2 positions, 3 regions, 1 overflow files, "),
            std::string::npos)
      << log;
  // Node 1 has two cells; whichever the store lists first stays.
  const HexCell kept = layout->positions.at(1);
  EXPECT_TRUE(kept == (HexCell{2, 3}) || kept == (HexCell{5, 5}));
  EXPECT_EQ(layout->positions.at(2), (HexCell{-1, 4}));
  ASSERT_TRUE(layout->meta);
  EXPECT_EQ(layout->meta->committed_at, "2024-01-02T03:04:05Z");
  EXPECT_EQ(layout->meta->symbol_count, 2u);
  ASSERT_EQ(layout->regions.size(), 3u);
  const auto file_region = std::find_if(layout->regions.begin(), layout->regions.end(),
                                        [](const LayoutRegion& r) { return r.id == 11; });
  ASSERT_NE(file_region, layout->regions.end());
  EXPECT_EQ(file_region->path, "src/we\"ird.rs");  // escapes decoded
  EXPECT_EQ(file_region->name, "we\"ird.rs");
  EXPECT_EQ(layout->overflow.at("src/we\"ird.rs"), (FileOverflow{3, 0}));
  EXPECT_EQ(layout->contains.at(10), std::vector<u128>{11});  // the spaced marker does not count
}

TEST(PersistedLayout, CycleUnderATopRegionRefusesTheLayout) {
  DefaultDatabase db;
  db.commit({node(1, "FUNCTION", "f", "a.rs"), region(10, 0, "top", "folder", "top"),
             region(11, 1, "top/a", "folder", "a"), region(12, 1, "loose", "folder", "loose")},
            {position(1, 0, 0), layout_contains(10, 11), layout_contains(11, 10), layout_contains(12, 12)});
  ::testing::internal::CaptureStderr();
  const auto layout = load(db);
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Region 12 contains itself too, but hangs under no top-level region.
  EXPECT_NE(log.find("[layout] ERROR: refusing to load layout: cycle detected in REGION containment at region 10 "
                     "(top)\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("loaded persisted layout"), std::string::npos);
  EXPECT_TRUE(layout->positions.empty() && layout->regions.empty() && !layout->meta);
}

TEST(PersistedLayout, FollowsCommitsAndWarnsWithoutPositions) {
  DefaultDatabase db;
  db.commit({region(10, 0, "src", "folder", "src")});
  ::testing::internal::CaptureStderr();
  auto first = load(db);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("[layout] WARN: No LAYOUT_POSITION edges."),
            std::string::npos);
  EXPECT_EQ(first->regions.size(), 1u);
  EXPECT_FALSE(first->meta);
  EXPECT_EQ(load(db), first);  // kept while the database is unchanged
  db.commit({node(1, "FUNCTION", "f", "a.rs")}, {position(1, 4, 4)});
  const auto second = load(db);
  EXPECT_NE(second, first);
  EXPECT_EQ(second->positions.at(1), (HexCell{4, 4}));
  ASSERT_TRUE(second->meta);
  EXPECT_EQ(second->meta->committed_at, "");
}

TEST(NodeIndex, FiltersNamesAndStatuses) {
  DefaultDatabase db;
  db.commit({node(1, "FUNCTION", "pkg/f", "pkg/src/util/io.rs"), node(2, "FUNCTION", "a/b", "flat.rs"),
             node(3, "MODULE", "m", "pkg/src/util/io.rs"), node(4, std::nullopt, std::nullopt, std::nullopt),
             region(5, 0, "pkg", "folder", "pkg")});
  const ReadView view = db.view();
  const auto all = index_nodes(view.store(), 100, std::nullopt, std::nullopt);
  ASSERT_TRUE(all.ok());
  ASSERT_EQ(all->records.size(), 4u);  // the REGION node never enters
  std::map<u128, IndexedNode> by_id;
  for (const auto& n : all->records) by_id[n.id] = n;
  EXPECT_EQ(by_id[1].name, "io.rs");
  EXPECT_EQ(by_id[2].name, "a/b");
  EXPECT_EQ(by_id[4].type, "UNKNOWN");
  EXPECT_EQ(by_id[4].file, "");
  EXPECT_EQ(index_nodes(view.store(), 100, std::vector<std::string>{""}, std::nullopt)->records.size(), 4u);
  EXPECT_TRUE(index_nodes(view.store(), 100, std::vector<std::string>{}, std::nullopt)->records.empty());
  EXPECT_EQ(index_nodes(view.store(), 100, std::vector<std::string>{"pkg/"}, std::nullopt)->records.size(), 2u);
  EXPECT_EQ(index_nodes(view.store(), 1, std::nullopt, std::nullopt)->records.size(), 1u);
  EXPECT_TRUE(index_nodes(view.store(), 0, std::nullopt, std::nullopt)->records.empty());
  const auto typed = index_nodes(view.store(), 100, std::nullopt, std::vector<std::string>{"MODULE", "FUNC*", "REGION"});
  ASSERT_EQ(typed->records.size(), 1u);
  EXPECT_EQ(typed->records[0].id, 3u);

  PersistedLayout layout;
  layout.positions = {{1, {1, 2}}, {3, {0, 0}}};
  EXPECT_EQ(classify_layout_status(by_id[1], layout, false).pos, (HexCell{1, 2}));
  EXPECT_EQ(classify_layout_status(by_id[3], layout, false).reason, LayoutReason::Excluded);  // MODULE
  EXPECT_EQ(classify_layout_status(by_id[2], layout, true).reason, LayoutReason::MissingLayout);
  EXPECT_EQ(classify_layout_status(by_id[2], layout, false).reason, LayoutReason::SkippedOverflow);
}

// The views read a snapshot in one pass over its segments; any other store
// by a lookup per id. Both must see the same live nodes in the same order,
// ascending id whatever segment holds a node (so that a limit keeps the same
// nodes however the store flushed them): nodes overwritten and deleted in
// later segments, a node without file or type, and a limit below the count.
TEST(NodeIndex, SegmentScanAgreesWithLookupsById) {
  DefaultDatabase db;
  std::vector<EngineNode> first, second;
  for (u128 id = 1; id <= 40; ++id)
    first.push_back(node(id, "FUNCTION", "f" + std::to_string(static_cast<uint64_t>(id)), "src/a" +
                         std::to_string(static_cast<uint64_t>(id % 3)) + ".rs", R"({"line":1})"));
  first.push_back(node(41, std::nullopt, std::nullopt, std::nullopt));
  db.commit(first);
  for (u128 id = 5; id <= 15; ++id) second.push_back(node(id, "METHOD", "moved", "src/b.rs", R"({"line":2})"));
  second.push_back(region(50, 0, "src", "folder", "src"));
  db.commit(second);
  {
    auto database = db.manager().get(graph::kDefaultDatabase);
    ASSERT_TRUE(database.ok());
    std::unique_lock lock(database.value()->store_lock());
    for (const u128 id : {u128{2}, u128{7}}) ASSERT_TRUE(database.value()->store().delete_node(id).ok());
    ASSERT_TRUE(database.value()->store().flush().ok());
  }
  db.commit({node(60, "CLASS", "late", "src/c.rs")});

  const ReadView view = db.view();
  auto database = db.manager().get(graph::kDefaultDatabase);
  std::shared_lock lock(database.value()->store_lock());
  const graph::GraphStore& engine = database.value()->store();
  ASSERT_NE(dynamic_cast<const SnapshotStore*>(&view.store()), nullptr);
  const auto same_records = [](const NodeIndex& a, const NodeIndex& b) {
    ASSERT_EQ(a.records.size(), b.records.size());
    EXPECT_EQ(a.type_table, b.type_table);
    for (size_t i = 0; i < a.records.size(); ++i) {
      const IndexedNode &x = a.records[i], &y = b.records[i];
      EXPECT_EQ(std::tie(x.id, x.type, x.file, x.name, x.metadata, x.index),
                std::tie(y.id, y.type, y.file, y.name, y.metadata, y.index)) << i;
    }
  };
  for (const uint64_t limit : {uint64_t{1000}, uint64_t{7}}) {
    const auto scanned = index_nodes(view.store(), limit, std::nullopt, std::nullopt);
    const auto looked_up = index_nodes(engine, limit, std::nullopt, std::nullopt);
    ASSERT_TRUE(scanned.ok() && looked_up.ok());
    same_records(*scanned, *looked_up);
    EXPECT_EQ(scanned->records.size(), limit == 7 ? 7u : 40u);  // 1..41 and 60 but the two deleted; no REGION
    std::vector<u128> ids;
    for (const IndexedNode& n : scanned->records) ids.push_back(n.id);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    if (limit == 7) EXPECT_EQ(ids, (std::vector<u128>{1, 3, 4, 5, 6, 8, 9}));
    if (limit == 1000) EXPECT_EQ(ids.back(), 60u);
  }
  FileToNodesCache scan_cache, lookup_cache;
  const auto scanned = build_file_to_nodes(scan_cache, view.store(), std::nullopt);
  const auto looked_up = build_file_to_nodes(lookup_cache, engine, std::nullopt);
  ASSERT_TRUE(scanned.ok() && looked_up.ok());
  EXPECT_EQ(*scanned.value(), *looked_up.value());
  EXPECT_EQ(scanned.value()->at("src/b.rs").size(), 10u);  // 5..15 without 7
}

// The edges a build reads where the segments keep them are those of the
// type scan, in its order, with the same ends and metadata: keys rewritten
// in later segments (the newest record decides), a deleted edge, segments
// that hold several types or none of the one read, and a type no segment
// holds.
TEST(EdgeReads, RowsAgreeWithTheTypeScan) {
  DefaultDatabase db;
  std::vector<EngineNode> nodes;
  for (u128 id = 1; id <= 8; ++id) nodes.push_back(node(id, "FUNCTION", "f", "a.rs"));
  db.commit(nodes, {edge(1, 2, "CALLS"), edge(1, 3, "CALLS", R"({"w":1})"), edge(2, 3, "CONTAINS", R"({"x":1})"),
             edge(3, 4, "CALLS")});
  db.commit({}, {edge(5, 6, "IMPORTS_FROM")});
  db.commit({}, {edge(1, 3, "CALLS", R"({"w":2})"), edge(7, 8, "CALLS"), edge(2, 3, "CONTAINS")});
  {
    auto database = db.manager().get(graph::kDefaultDatabase);
    ASSERT_TRUE(database.ok());
    std::unique_lock lock(database.value()->store_lock());
    ASSERT_TRUE(database.value()->store().delete_edge(3, 4, "CALLS").ok());
    ASSERT_TRUE(database.value()->store().flush().ok());
  }
  const ReadView view = db.view();
  const auto* snapshot = dynamic_cast<const SnapshotStore*>(&view.store());
  ASSERT_NE(snapshot, nullptr);
  using Edge = std::tuple<u128, u128, std::string, std::string>;
  for (const std::string type : {"CALLS", "CONTAINS", "IMPORTS_FROM", "NOPE"}) {
    const auto scanned = snapshot->get_edges_by_type(type);
    auto rows = snapshot->edge_rows_of_type(type);
    ASSERT_TRUE(scanned.ok() && rows.ok()) << type;
    std::vector<Edge> want, got;
    for (const auto& e : scanned.value()) want.emplace_back(e.src, e.dst, *e.edge_type, e.metadata.value_or(""));
    const EdgeList list(std::move(rows).value());
    for (size_t i = 0; i < list.size(); ++i)
      got.emplace_back(list.src(i), list.dst(i), std::string(list.type(i)), std::string(list.metadata(i)));
    EXPECT_EQ(got, want) << type;
    if (type == "CALLS") {
      EXPECT_EQ(got.size(), 3u);  // 1->2, 1->3 once (newest metadata), 7->8; 3->4 deleted
      EXPECT_NE(std::find(got.begin(), got.end(), Edge{1, 3, "CALLS", R"({"w":2})"}), got.end());
    }
    if (type == "CONTAINS") EXPECT_EQ(got, (std::vector<Edge>{{2, 3, "CONTAINS", ""}}));
    if (type == "IMPORTS_FROM") EXPECT_EQ(got.size(), 1u);
    if (type == "NOPE") EXPECT_TRUE(got.empty());
  }
}

// The same over enough records that the first of each key is found by
// several tables side by side, and the node scan that views share: keys and
// ids rewritten in a later segment, deleted ones among them.
TEST(EdgeReads, LargeScansAgreeWithTheStore) {
  DefaultDatabase db;
  constexpr uint64_t kCount = 90000;
  const auto batch = [&](uint64_t from, uint64_t to, const char* tag) {
    std::vector<EngineNode> nodes;
    std::vector<EngineEdge> edges;
    for (uint64_t i = from; i < to; ++i) {
      nodes.push_back(node(i + 1, "FUNCTION", tag, "f" + std::to_string(i % 97) + ".rs"));
      edges.push_back(edge(i + 1, (i * 7919) % kCount + 1, "CALLS", std::string(R"({"b":")") + tag + "\"}"));
    }
    db.commit(nodes, edges);
  };
  batch(0, kCount, "old");
  batch(kCount / 3, kCount / 3 + kCount / 2, "new");
  {
    auto database = db.manager().get(graph::kDefaultDatabase);
    ASSERT_TRUE(database.ok());
    std::unique_lock lock(database.value()->store_lock());
    for (uint64_t i = 1; i < kCount; i += 1000) {
      ASSERT_TRUE(database.value()->store().delete_edge(i, (i - 1) * 7919 % kCount + 1, "CALLS").ok());
      ASSERT_TRUE(database.value()->store().delete_node(i + 500).ok());
    }
    ASSERT_TRUE(database.value()->store().flush().ok());
  }
  const ReadView view = db.view();
  const auto* snapshot = dynamic_cast<const SnapshotStore*>(&view.store());
  ASSERT_NE(snapshot, nullptr);
  const auto scanned = snapshot->get_edges_by_type("CALLS");
  auto rows = snapshot->edge_rows_of_type("CALLS");
  ASSERT_TRUE(scanned.ok() && rows.ok());
  const EdgeList list(std::move(rows).value());
  ASSERT_EQ(list.size(), scanned->size());
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& e = scanned.value()[i];
    ASSERT_EQ(std::tie(e.src, e.dst, *e.metadata), std::make_tuple(list.src(i), list.dst(i), std::string(list.metadata(i))))
        << i;
  }
  std::vector<u128> walked;
  ASSERT_TRUE(snapshot
                  ->scan_nodes([&](const storage::NodeSegmentHandle& segment, uint64_t i) {
                    walked.push_back(segment->id_at(i));
                    return true;
                  })
                  .ok());
  const auto listed = snapshot->find_by_attr(graph::AttrQuery{});
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(walked, listed.value());
  EXPECT_EQ(walked.size(), kCount - kCount / 1000);  // 90 nodes deleted
}

TEST(VisualEdges, SelectionDeduplicationAndTypeTable) {
  DefaultDatabase db;
  db.commit({node(1, "X", "a", "a.rs"), node(4, "X", "b", "a.rs")}, {edge(1, 2, "CALLS"), edge(1, 20, "CALLS"), edge(1, 3, "DEPENDS_ON"), edge(1, 2, "DEPENDS_ON"),
                 edge(1, 10, "CALLS"), edge(4, 5, "UNRELATED"), edge(1, 99, "CALLS")});
  const ReadView view = db.view();
  const IndexOf index_of = {{1, 0}, {2, 1}, {20, 1}, {3, 2}, {10, 0}, {4, 3}, {5, 4}};
  const auto all = collect_visual_edges(view.store(), index_of, std::nullopt);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->edge_type_table, (std::vector<std::string>{"CALLS", "DEPENDS_ON"}));
  std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> got;
  for (const auto& e : all->edges) got.emplace_back(e.type, e.src, e.dst);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], std::make_tuple(0u, 0u, 1u));  // CALLS first, once
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>{{0, 0, 1}, {1, 0, 1}, {1, 0, 2}}));
  const auto calls = collect_visual_edges(view.store(), index_of, std::vector<std::string>{"CALLS", "CALLS", "NOPE"});
  EXPECT_EQ(calls->edges.size(), 1u);
  EXPECT_TRUE(collect_visual_edges(view.store(), index_of, std::vector<std::string>{})->edges.empty());
  EXPECT_TRUE(collect_visual_edges(view.store(), {}, std::nullopt)->edges.empty());
  std::string line;
  emit_edge_line(line, VisualEdge{2, 5, 7});
  EXPECT_EQ(line, R"({"d":7,"s":5,"t":2,"type":"edge"})");
}

TEST(GraphStream, EmptyDatabaseHasExactlyFiveLines) {
  DefaultDatabase db;
  GraphStreamRequest request;
  request.workspace_name = "proj";
  const auto lines = lines_of(stream(db, request));
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0],
            R"({"edgeTypeTable":[],"fileTable":[],"reasonTable":["excluded","missing_layout","skipped_overflow"],)"
            R"("regionTable":[],"regions":[],"type":"header","typeTable":[]})");
  EXPECT_EQ(lines[1],
            R"({"committed_at":null,"overflow_files":[],"source":"missing","symbol_count":0,"type":"layout_meta",)"
            R"("workspace_name":"proj"})");
  EXPECT_EQ(lines[2], R"({"edges":0,"nodes":0,"type":"totals"})");
  EXPECT_EQ(lines[3], R"({"bucketDepths":[],"count":0,"type":"nodes_done"})");
  const json done = json::parse(lines[4]);
  EXPECT_EQ(done["type"], "done");
  EXPECT_EQ(done["edgeCount"], 0);
  EXPECT_EQ(done["nodeCount"], 0);
  EXPECT_TRUE(done["elapsed"].is_number_unsigned());
}

// A small project with a committed layout: two placed functions and a call
// expression inside f, a module, and a function the layout skipped.
void commit_project(DefaultDatabase& db) {
  db.commit({node(1, "FUNCTION", "f", "src/a.rs"), node(2, "FUNCTION", "g", "src/a.rs"),
             node(3, "CALL", "c", "src/a.rs"), node(4, "MODULE", "a", "src/a.rs"),
             node(5, "FUNCTION", "h", "b.rs"), node(255, "FUNCTION", "k", "/top.rs"),
             region(0x10, 0, "src", "folder", "src"), region(0x11, 1, "src/a.rs", "file", "a.rs")},
            {position(1, 0, 0, "2024-05-06T07:08:09Z"), position(2, 1, 0), position(4, 5, 5), position(255, 9, 9),
             edge(1, 3, "CONTAINS"), edge(3, 2, "CALLS"), edge(4, 1, "DEPENDS_ON"), edge(5, 1, "CALLS"),
             layout_contains(0x10, 0x11), layout_contains(0x11, 1), layout_contains(0x11, 2)});
}

TEST(GraphStream, CommittedLayoutRecords) {
  DefaultDatabase db;
  commit_project(db);
  const auto records = ndjson(stream(db));
  ASSERT_GE(records.size(), 6u);
  const json& header = records[0];
  EXPECT_EQ(header["type"], "header");
  ASSERT_EQ(header["regions"].size(), 1u);
  EXPECT_EQ(header["regions"][0]["id"], "10");
  EXPECT_EQ(header["regions"][0]["children"][0]["id"], "11");
  EXPECT_EQ(header["regions"][0]["children"][0]["children"], json::array());
  EXPECT_EQ(records[1]["source"], "committed");
  EXPECT_EQ(records[1]["committed_at"], "2024-05-06T07:08:09Z");
  EXPECT_EQ(records[1]["symbol_count"], 4);
  // CALLS c -> g and h -> f, DEPENDS_ON a -> f, CONTAINS f -> c.
  EXPECT_EQ(records[2], json::parse(R"({"edges":4,"nodes":6,"type":"totals"})"));
  const auto hulls = of_type(records, "hulls");
  ASSERT_EQ(hulls.size(), 1u);
  // Both regions outline the cells of src/a.rs, the excluded module's too;
  // the record lists them in no particular order.
  ASSERT_EQ(hulls[0]["regions"].size(), 2u);
  std::map<std::string, uint64_t> area_of;
  for (const json& hull : hulls[0]["regions"]) area_of[hull["rid"]] = hull["area"];
  EXPECT_EQ(area_of, (std::map<std::string, uint64_t>{{"10", 3}, {"11", 3}}));

  std::map<std::string, json> nodes;
  for (const auto& n : of_type(records, "node")) nodes[n["id"]] = n;
  ASSERT_EQ(nodes.size(), 4u);  // the CALL and the MODULE are excluded
  EXPECT_EQ(nodes["1"]["pos"], json::parse(R"({"q":0,"r":0})"));
  EXPECT_FALSE(nodes["1"].contains("rs"));
  EXPECT_EQ(nodes["5"]["pos"], nullptr);
  EXPECT_EQ(nodes["5"]["rs"], 2);  // a layout exists but holds no cell for h
  EXPECT_EQ(nodes["255"]["pos"], json::parse(R"({"q":9,"r":9})"));
  const auto& region_table = header["regionTable"];
  EXPECT_EQ(region_table[nodes["255"]["r"].get<size_t>()], "");
  EXPECT_EQ(region_table[nodes["5"]["r"].get<size_t>()], "b.rs");
  EXPECT_EQ(of_type(records, "nodes_done")[0]["bucketDepths"], json::parse("[0,1]"));
  EXPECT_EQ(nodes["1"]["degree"], 3);

  // Every field of a node line and of an excluded node, as the map reads
  // them: file, region and type by their place in the header's tables.
  EXPECT_EQ(nodes["5"], json::parse(R"({"degree":1,"f":1,"i":4,"id":"5","name":"h","pos":null,"r":1,"rs":2,)"
                                    R"("t":0,"type":"node"})"));
  const auto excluded = of_type(records, "excluded_nodes");
  ASSERT_EQ(excluded.size(), 1u);
  EXPECT_EQ(excluded[0]["nodes"].size(), 2u);
  EXPECT_EQ(excluded[0]["nodes"][1], json::parse(R"({"d":1,"f":0,"i":3,"id":"4","n":"a","r":0,"t":2})"));
  EXPECT_EQ(header["typeTable"][2], "MODULE");
  EXPECT_EQ(of_type(records, "edge").size(), 4u);
  EXPECT_EQ(records.back()["type"], "done");
  EXPECT_EQ(records.back()["edgeCount"], 4);

  GraphStreamRequest quiet;
  quiet.no_edges = true;
  quiet.no_excluded = true;
  const auto q = ndjson(stream(db, quiet));
  EXPECT_EQ(of_type(q, "totals")[0]["edges"], 0);
  EXPECT_TRUE(of_type(q, "edge").empty());
  EXPECT_TRUE(of_type(q, "excluded_nodes").empty());
  EXPECT_EQ(q.back()["edgeCount"], 4);
  EXPECT_EQ(of_type(q, "totals")[0]["nodes"], 6);
}

TEST(GraphStream, WithoutLayoutRegionsAndLifting) {
  DefaultDatabase db;
  // Hidden nodes 3 and 4 (beyond the type filter) reach listed nodes through
  // CONTAINS; 6 and 7 contain each other and fall back to their file's first
  // listed node.
  db.commit({node(1, "FUNCTION", "f", "a/x.rs"), node(2, "FUNCTION", "g", "a/y.rs"), node(3, "CALL", "c", "a/x.rs"),
             node(4, "CALL", "d", "a/x.rs"), node(6, "CALL", "p", "a/y.rs"), node(7, "CALL", "q", "a/y.rs"),
             node(8, "CALL", "z", "other.rs")},
            {edge(1, 3, "CONTAINS"), edge(3, 4, "CONTAINS"), edge(6, 7, "CONTAINS"), edge(7, 6, "CONTAINS"),
             edge(4, 6, "CALLS"), edge(8, 1, "CALLS")});
  GraphStreamRequest request;
  request.node_types = std::vector<std::string>{"FUNCTION"};
  ::testing::internal::CaptureStderr();
  const auto records = ndjson(stream(db, request));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[http] edge-lift: 2 visible, 6 mapped via contains-walk\n"), std::string::npos) << log;
  std::map<std::string, json> index_of;
  for (const auto& n : of_type(records, "node")) index_of[n["id"]] = n["i"];
  const auto edges = of_type(records, "edge");
  ASSERT_EQ(edges.size(), 1u);  // 4 -> 6 lands on f -> g; other.rs has no listed node
  EXPECT_EQ(edges[0]["s"], index_of["1"]);
  EXPECT_EQ(edges[0]["d"], index_of["2"]);
  EXPECT_EQ(records[1]["source"], "missing");
  for (const auto& n : of_type(records, "node")) EXPECT_EQ(n["rs"], 1);

  // Without layout regions the header lists containers of the chosen level.
  GraphStreamRequest by_file;
  by_file.lod_level = "dir1";
  const auto summary = ndjson(stream(db, by_file))[0]["regions"];
  EXPECT_EQ(summary, json::parse(R"([{"depth":0,"path":"a","tileCount":6},{"depth":0,"path":"other.rs","tileCount":1}])"));
}

// Bodies of several MiB come in bounded pieces (no block of the body grows
// past a piece), long lines (the header's tables here) split across pieces,
// and the pieces joined are the whole body; the edge stream likewise.
TEST(GraphStream, LargeBodiesComeInBoundedPieces) {
  // The bodies without the build time of their last line.
  const auto timeless = [](std::string body) {
    const size_t at = body.rfind("\"elapsed\":");
    if (at != std::string::npos) body.erase(at, body.find(',', at) - at);
    return body;
  };
  DefaultDatabase db;
  std::vector<EngineNode> nodes;
  std::vector<EngineEdge> edges;
  const std::string folder(300, 'd');
  for (u128 i = 1; i <= 4000; ++i) {
    nodes.push_back(node(i, "FUNCTION", fmt::format("fn_{}", static_cast<uint64_t>(i)),
                         fmt::format("{}/{}/f{}.rs", folder, static_cast<uint64_t>(i % 7), static_cast<uint64_t>(i))));
    if (i > 1) edges.push_back(edge(i, i - 1, "CALLS"));
  }
  db.commit(nodes, edges);
  GraphStreamRequest request;
  request.max_nodes = 500000;
  const auto pieces_of = [](const auto& write) {
    std::vector<std::string> pieces;
    const auto written = write([&](std::string piece) { pieces.push_back(std::move(piece)); });
    EXPECT_TRUE(written.ok());
    return pieces;
  };
  for (const bool edges_too : {false, true}) {
    request.no_edges = !edges_too;
    const auto pieces = pieces_of([&](const PieceSink& sink) { return write_graph_stream(db.view(), db.caches(), request, sink); });
    std::string joined;
    for (const std::string& piece : pieces) {
      EXPECT_FALSE(piece.empty());
      EXPECT_LE(piece.capacity(), kPieceBytes + kPieceSlack);
      joined += piece;
    }
    EXPECT_GT(pieces.size(), 2u);
    EXPECT_GT(joined.find('\n'), kPieceBytes);  // the header alone spans pieces
    EXPECT_TRUE(timeless(joined) == timeless(stream(db, request)));
    const auto records = ndjson(joined);
    EXPECT_EQ(of_type(records, "node").size(), 4000u);
    EXPECT_EQ(of_type(records, "edge").size(), edges_too ? 3999u : 0u);
  }
  // The edge stream needs placed nodes: a layout for every symbol.
  std::vector<EngineEdge> cells;
  for (u128 i = 1; i <= 4000; ++i) cells.push_back(position(i, static_cast<int>(i), 0));
  db.commit({}, cells);
  std::vector<std::string> edge_pieces = pieces_of([&](const PieceSink& sink) {
    return write_edge_stream(db.view(), db.caches(), std::nullopt, 500000, sink);
  });
  std::string joined;
  for (const std::string& piece : edge_pieces) {
    EXPECT_LE(piece.capacity(), kPieceBytes + kPieceSlack);
    joined += piece;
  }
  EXPECT_TRUE(timeless(joined) == timeless(edges_body(db)));
  EXPECT_EQ(of_type(ndjson(joined), "edge").size(), 3999u);
}

// A large view whose nodes sit at several path depths, interleaved in the
// store's order, some excluded and some without a cell: the node lines are
// written straight into the body bucket by bucket, and every bucket still
// holds exactly its depth's listed nodes, in list order, under the right
// count, with each node's cell or reason, across pieces of bounded size.
TEST(GraphStream, BucketsOfALargeViewComeWholeAndInOrder) {
  DefaultDatabase db;
  std::vector<EngineNode> nodes;
  std::vector<EngineEdge> edges;
  constexpr uint64_t kNodes = 3000;
  const std::string long_name(400, 'n');
  for (uint64_t i = 1; i <= kNodes; ++i) {
    std::string file;
    for (uint64_t level = 0; level < i % 5; ++level) file += fmt::format("dir{}/", level);
    file += fmt::format("f{}.rs", i % 11);
    nodes.push_back(node(i, i % 7 == 0 ? "MODULE" : "FUNCTION", fmt::format("{}{}", long_name, i), file));
    if (i % 3 == 0 && i % 7 != 0) edges.push_back(position(i, static_cast<int>(i), -static_cast<int>(i)));
  }
  db.commit(nodes, edges);
  GraphStreamRequest request;
  request.max_nodes = 500000;
  std::string body;
  size_t pieces = 0;
  const auto written = write_graph_stream(db.view(), db.caches(), request, [&](std::string piece) {
    EXPECT_LE(piece.capacity(), kPieceBytes + kPieceSlack);
    body += piece;
    ++pieces;
  });
  ASSERT_TRUE(written.ok()) << written.error();
  EXPECT_GT(pieces, 2u);
  const auto records = ndjson(body);
  const json& file_table = records.at(0)["fileTable"];
  const auto depth_of = [&](const json& line) {
    const std::string file = file_table.at(line["f"].get<size_t>());
    return static_cast<uint64_t>(std::count(file.begin(), file.end(), '/'));
  };
  std::vector<uint64_t> depths;
  std::map<uint64_t, std::vector<uint64_t>> listed;  // depth -> ids in bucket order
  for (size_t at = 0; at < records.size(); ++at) {
    if (records[at]["type"] != "nodes_bucket_open") continue;
    const uint64_t depth = records[at]["depth"];
    const uint64_t count = records[at]["count"];
    depths.push_back(depth);
    uint64_t last_index = 0;
    for (uint64_t k = 1; k <= count; ++k) {
      const json& line = records.at(at + k);
      ASSERT_EQ(line["type"], "node");
      EXPECT_EQ(depth_of(line), depth);
      if (k > 1) EXPECT_GT(line["i"].get<uint64_t>(), last_index);
      last_index = line["i"];
      const uint64_t id = std::stoull(line["id"].get<std::string>());
      listed[depth].push_back(id);
      if (id % 3 == 0) {
        EXPECT_EQ(line["pos"], json({{"q", id}, {"r", -static_cast<int64_t>(id)}}));
        EXPECT_FALSE(line.contains("rs"));
      } else {
        EXPECT_EQ(line["pos"], nullptr);
        EXPECT_EQ(line["rs"], 2);  // a layout exists but holds no cell for it
      }
    }
    EXPECT_EQ(records.at(at + count + 1), json({{"depth", depth}, {"type", "nodes_bucket_close"}}));
    at += count + 1;
  }
  EXPECT_EQ(depths, (std::vector<uint64_t>{0, 1, 2, 3, 4}));
  std::map<uint64_t, std::vector<uint64_t>> expected;
  for (uint64_t i = 1; i <= kNodes; ++i)
    if (i % 7 != 0) expected[i % 5].push_back(i);
  EXPECT_EQ(listed, expected);
  const auto done = of_type(records, "nodes_done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["count"], kNodes - kNodes / 7);
  EXPECT_EQ(done[0]["bucketDepths"], json::parse("[0,1,2,3,4]"));
  EXPECT_EQ(of_type(records, "node").size(), kNodes - kNodes / 7);
  EXPECT_EQ(of_type(records, "excluded_nodes").at(0)["nodes"].size(), kNodes / 7);
}

// The caches a server keeps from one database version to the next (layout,
// file map) never show through: after commits that add, change and delete
// nodes, edges and positions, the default view and a view with edges built
// with the kept caches equal the same views built with empty ones.
TEST(GraphStream, KeptCachesGiveWhatAFreshBuildGives) {
  DefaultDatabase db;
  const auto timeless = [](std::string body) {
    const size_t at = body.rfind("\"elapsed\":");
    if (at != std::string::npos) body.erase(at, body.find(',', at) - at);
    return body;
  };
  std::string last;  // each step changes the view
  const auto same_as_fresh = [&](const char* step) {
    const HttpState fresh = HttpState::create(std::string("proj"), db.manager());
    GraphStreamRequest default_view;
    default_view.max_nodes = 500000;
    default_view.workspace_name = "proj";
    default_view.no_edges = default_view.no_excluded = true;
    GraphStreamRequest with_edges;
    with_edges.max_nodes = 500000;
    for (const GraphStreamRequest& request : {default_view, with_edges}) {
      const auto kept = build_graph_stream(db.view(), db.caches(), request);
      const auto anew = build_graph_stream(db.view(), fresh.caches(), request);
      ASSERT_TRUE(kept.ok() && anew.ok()) << step;
      EXPECT_EQ(timeless(kept.value()), timeless(anew.value())) << step;
      if (request.no_edges) {
        EXPECT_NE(timeless(kept.value()), last) << step;
        last = timeless(kept.value());
      }
    }
    EXPECT_EQ(timeless(edges_body(db)), timeless(*stream_edges(db.view(), fresh.caches(), std::nullopt, 500000)))
        << step;
  };
  const auto change = [&](const std::function<void(graph::GraphStore&)>& apply) {
    auto database = db.manager().get(graph::kDefaultDatabase);
    ASSERT_TRUE(database.ok());
    std::unique_lock lock(database.value()->store_lock());
    apply(database.value()->store());
    ASSERT_TRUE(database.value()->store().flush().ok());
  };
  commit_project(db);
  same_as_fresh("first commit");
  db.commit({node(6, "FUNCTION", "late", "src/a.rs"), node(7, "CALL", "c2", "src/b.rs"),
             region(0x12, 1, "src/b.rs", "file", "b.rs")},
            {position(6, 2, 0), edge(6, 1, "CALLS"), edge(7, 6, "CALLS"), edge(6, 7, "CONTAINS"),
             layout_contains(0x10, 0x12)});
  same_as_fresh("nodes, edges, a position and a region added");
  db.commit({node(2, "FUNCTION", "g_renamed", "src/moved.rs")}, {position(1, 4, 4, "2024-06-01T00:00:00Z")});
  same_as_fresh("a node changed, a position rewritten");
  change([](graph::GraphStore& store) {
    ASSERT_TRUE(store.delete_node(5).ok());
    ASSERT_TRUE(store.delete_edge(3, 2, "CALLS").ok());
    ASSERT_TRUE(store.delete_edge(2, sid("HEX::1,0"), "LAYOUT_POSITION").ok());
    ASSERT_TRUE(store.delete_node(0x12).ok());
  });
  same_as_fresh("a node, an edge, a position and a region deleted");
}

TEST(EdgeStream, LiftsOntoPlacedNodes) {
  DefaultDatabase db;
  EXPECT_EQ(lines_of(edges_body(db)).size(), 3u);  // no layout: nothing placed
  std::vector<EngineNode> nodes = {node(1, "FUNCTION", "f", "a.rs"), node(2, "FUNCTION", "g", "a.rs"),
                                   node(3, "CALL", "c", "a.rs"), node(4, "CALL", "x", "a.rs"),
                                   node(5, "CALL", "y", "a.rs")};
  std::vector<EngineEdge> edges = {position(1, 0, 0), position(2, 1, 0), edge(1, 3, "CONTAINS"), edge(3, 2, "CALLS"),
                                   edge(4, 5, "CALLS")};
  // Two chains of unplaced containers in a file without placed nodes: from
  // 100 the placed top32 is the 32nd ancestor, from 140 the placed sink is
  // the 33rd.
  for (u128 i = 100; i < 132; ++i) nodes.push_back(node(i, "BLOCK", "b", "deep.rs"));
  for (u128 i = 140; i < 173; ++i) nodes.push_back(node(i, "BLOCK", "b", "deep.rs"));
  nodes.push_back(node(200, "FUNCTION", "top32", "top.rs"));
  nodes.push_back(node(202, "FUNCTION", "sink", "sink.rs"));
  nodes.push_back(node(250, "BLOCK", "loop", "deep.rs"));
  edges.push_back(position(200, 5, 5));
  edges.push_back(position(202, 7, 7));
  for (u128 i = 100; i < 131; ++i) edges.push_back(edge(i + 1, i, "CONTAINS"));
  edges.push_back(edge(200, 131, "CONTAINS"));
  for (u128 i = 140; i < 172; ++i) edges.push_back(edge(i + 1, i, "CONTAINS"));
  edges.push_back(edge(202, 172, "CONTAINS"));
  edges.push_back(edge(100, 202, "CALLS"));
  edges.push_back(edge(140, 200, "CALLS"));
  edges.push_back(edge(250, 250, "CONTAINS"));  // a self-cycle ends after its steps
  edges.push_back(edge(250, 202, "CALLS"));
  db.commit(nodes, edges);
  const auto records = ndjson(edges_body(db));
  ASSERT_EQ(records.front()["type"], "edges_header");
  const auto lines = of_type(records, "edge");
  ASSERT_EQ(lines.size(), 2u);  // c -> g as f -> g, and 100 -> sink as top32 -> sink; x -> y lands on one index
  EXPECT_EQ(records[1]["edges"], 2);
  EXPECT_EQ(records.back()["edgeCount"], 2);
  EXPECT_EQ(of_type(ndjson(edges_body(db, std::vector<std::string>{""})), "edge").size(), 0u);
  EXPECT_EQ(of_type(ndjson(edges_body(db, std::nullopt, 0)), "edge").size(), 0u);
}

TEST(ReadView, SnapshotReadsHoldNoLockAndCachesFollowCommits) {
  DefaultDatabase db;
  db.commit({node(1, "FUNCTION", "f", "a.rs")});
  const ReadView view = db.view();
  // A writer takes the exclusive lock while the view is alive: it must not
  // wait for the view.
  auto writer = std::async(std::launch::async, [&] { db.commit({node(2, "FUNCTION", "g", "a.rs")}); });
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // The view still reads its snapshot; a new view sees the commit.
  EXPECT_EQ(view.store().node_count().value(), 1u);
  EXPECT_EQ(db.view().store().node_count().value(), 2u);
  EXPECT_FALSE(view.version() == db.view().version());
  EXPECT_TRUE(db.view().version() == db.view().version());

  auto files = build_file_to_nodes(*db.state().file_to_nodes_cache, view.store(), view.version());
  EXPECT_EQ(files.value()->at("a.rs").size(), 1u);
  const ReadView fresh = db.view();
  auto again = build_file_to_nodes(*db.state().file_to_nodes_cache, fresh.store(), fresh.version());
  EXPECT_EQ(again.value()->at("a.rs").size(), 2u);
}

// A view of an in-memory engine holds the database's lock: its published
// version is its own, found without taking the lock again, and a view
// opened after a commit has the newer one.
TEST(ReadView, AViewHoldingTheLockPublishesItsOwnVersion) {
  TempDir dir;
  graph::DatabaseManager manager(dir.path());
  ASSERT_TRUE(manager.create_database("mem", true).ok());
  auto db = manager.get("mem");
  ASSERT_TRUE(db.ok());
  std::optional<DataVersion> before;
  {
    const ReadView view = ReadView::open(db.value());
    ASSERT_TRUE(view.version().has_value());
    EXPECT_TRUE(view.published_version() == view.version());
    before = view.version();
  }
  {
    std::unique_lock lock = db.value()->lock_exclusive();
    ASSERT_TRUE(db.value()->store().add_nodes({node(1, "FUNCTION", "f", "a.rs")}).ok());
    ASSERT_TRUE(db.value()->store().flush().ok());
  }
  const ReadView after = ReadView::open(db.value());
  EXPECT_FALSE(after.version() == before);
  EXPECT_TRUE(after.published_version() == after.version());
}

// The slot keeps the value of the newest version of a database it was given:
// a stale keep_only, or a late store or computation of an older version,
// does not undo it.
TEST(VersionedSlot, NeverGoesBackToAnOlderVersionOfTheSameDatabase) {
  const auto owner_a = std::make_shared<int>(0);
  const auto owner_b = std::make_shared<int>(0);
  const std::shared_ptr<const graph::Database> a(owner_a, nullptr), b(owner_b, nullptr);
  auto version = [](const std::shared_ptr<const graph::Database>& db, uint64_t n) {
    return std::optional<DataVersion>(DataVersion{db, n, {}});
  };
  struct Case {
    const char* what;
    std::function<void(VersionedSlot<int>&)> act;
    std::optional<DataVersion> kept;  // none: nothing kept
    int value;
  };
  const Case cases[] = {
      {"keep_only of an older version", [&](auto& s) { s.keep_only(version(a, 4)); }, version(a, 5), 5},
      {"keep_only of the same version", [&](auto& s) { s.keep_only(version(a, 5)); }, version(a, 5), 5},
      {"keep_only of a newer version", [&](auto& s) { s.keep_only(version(a, 6)); }, std::nullopt, 0},
      {"keep_only of another database", [&](auto& s) { s.keep_only(version(b, 9)); }, std::nullopt, 0},
      {"keep_only of no version", [&](auto& s) { s.keep_only(std::nullopt); }, std::nullopt, 0},
      {"store of an older version", [&](auto& s) { s.store(version(a, 4), std::make_shared<const int>(4)); },
       version(a, 5), 5},
      {"store of the same version", [&](auto& s) { s.store(version(a, 5), std::make_shared<const int>(7)); },
       version(a, 5), 7},
      {"store of a newer version", [&](auto& s) { s.store(version(a, 6), std::make_shared<const int>(6)); },
       version(a, 6), 6},
      {"store of another database", [&](auto& s) { s.store(version(b, 1), std::make_shared<const int>(1)); },
       version(b, 1), 1},
      {"get_or_make of an older version",
       [&](auto& s) { (void)s.get_or_make(version(a, 4), [] { return common::Result<int, std::string>(4); }); },
       version(a, 5), 5},
      {"get_or_make of a newer version",
       [&](auto& s) { (void)s.get_or_make(version(a, 6), [] { return common::Result<int, std::string>(6); }); },
       version(a, 6), 6},
      {"get_or_make of another database",
       [&](auto& s) { (void)s.get_or_make(version(b, 1), [] { return common::Result<int, std::string>(1); }); },
       version(b, 1), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VersionedSlot<int> slot;
    slot.store(version(a, 5), std::make_shared<const int>(5));
    c.act(slot);
    for (const auto& looked : {version(a, 4), version(a, 5), version(a, 6), version(b, 1), version(b, 9)}) {
      const auto found = slot.find(looked);
      if (c.kept && looked == c.kept) {
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(*found, c.value);
      } else {
        EXPECT_EQ(found, nullptr);
      }
    }
  }
}

}  // namespace
}  // namespace quor::http
