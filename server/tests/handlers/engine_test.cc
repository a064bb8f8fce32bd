// The dispatcher over real GraphEngineV2 databases (on disk and in memory):
// batch commits on both sharded paths, deletions kept across commits,
// delete by type and source, snapshots and traversals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "handlers/commit_handler.h"
#include "handlers/engine_v2_bridge.h"
#include "handlers/graph_dispatcher.h"
#include "storage_v2/compaction/compaction.h"
#include "response_fields.h"

namespace quor::handlers {
namespace {

using testing::error_of;
using testing::ids_of;

using protocol::Request;
using protocol::Response;
using runtime::ConnectionState;

protocol::WireNode node(std::string id, std::string type, std::string file, std::string metadata = {}) {
  protocol::WireNode n;
  n.id = std::move(id);
  n.node_type = std::move(type);
  n.file = std::move(file);
  if (!metadata.empty()) n.metadata = std::move(metadata);
  return n;
}

protocol::WireEdge edge(std::string src, std::string dst, std::string type, std::string metadata = {}) {
  protocol::WireEdge e;
  e.src = std::move(src);
  e.dst = std::move(dst);
  e.edge_type = std::move(type);
  if (!metadata.empty()) e.metadata = std::move(metadata);
  return e;
}

class EngineDispatchTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quor-handlers-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    manager_ = std::make_unique<graph::DatabaseManager>(dir_);
    dispatcher_ = std::make_unique<GraphDispatcher>(*manager_, DispatcherOptions{nullptr, &bridge_, "", false});
    const bool ephemeral = GetParam();
    ASSERT_TRUE(std::holds_alternative<protocol::DatabaseCreated>(run(Request::CreateDatabase{"g", ephemeral})));
    ASSERT_TRUE(std::holds_alternative<protocol::DatabaseOpened>(run(Request::OpenDatabase{"g", "rw"})));
  }
  void TearDown() override {
    dispatcher_->release_database(state_);
    dispatcher_.reset();
    manager_.reset();
    std::filesystem::remove_all(dir_);
  }
  // With `ahead`, the request is prepared ahead of its turn first, as a
  // session does for the request behind a large commit.
  Response run(Request::Command c, bool ahead = false) {
    Request request{std::move(c)};
    if (ahead) dispatcher_->prepare_ahead(request);
    return dispatcher_->handle_request(state_, std::move(request), runtime::make_cancel_flag());
  }
  protocol::CommitDelta commit(std::vector<std::string> files, std::vector<protocol::WireNode> nodes,
                               std::vector<protocol::WireEdge> edges) {
    Request::CommitBatch req;
    req.changed_files = std::move(files);
    req.hold_records(std::move(nodes), std::move(edges));
    const Response r = run(req);
    const auto* ok = std::get_if<protocol::BatchCommitted>(&r);
    EXPECT_NE(ok, nullptr) << error_of(r);
    return ok ? ok->delta : protocol::CommitDelta{};
  }
  uint64_t nodes() { return std::get<protocol::Count>(run(Request::NodeCount{})).count; }

  std::filesystem::path dir_;
  EngineV2Bridge bridge_;
  std::unique_ptr<graph::DatabaseManager> manager_;
  std::unique_ptr<GraphDispatcher> dispatcher_;
  ConnectionState state_;
};

TEST_P(EngineDispatchTest, CommitsReplaceTheDataOfChangedFiles) {
  commit({"a.rs"}, {node("1", "FUNCTION", "a.rs"), node("2", "FUNCTION", "a.rs")}, {edge("1", "2", "CALLS")});
  commit({"b.rs"}, {node("3", "FUNCTION", "b.rs")}, {edge("3", "1", "CALLS")});
  EXPECT_EQ(nodes(), 3u);
  const protocol::CommitDelta delta = commit({"a.rs"}, {node("4", "CLASS", "a.rs")}, {});
  EXPECT_EQ(delta.nodes_removed, 2u);
  EXPECT_EQ(delta.nodes_added, 1u);
  EXPECT_EQ(nodes(), 2u);
  EXPECT_FALSE(std::get<protocol::Flag>(run(Request::NodeExists{"1"})).value);
  EXPECT_TRUE(std::get<protocol::Flag>(run(Request::NodeExists{"4"})).value);
}

TEST_P(EngineDispatchTest, DeletionsAnsweredOkSurviveALaterCommit) {
  commit({"a.rs"}, {node("1", "FUNCTION", "a.rs"), node("2", "FUNCTION", "a.rs")}, {});
  ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(Request::DeleteNode{"1"})));
  commit({"b.rs"}, {node("3", "FUNCTION", "b.rs")}, {});
  ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(Request::Flush{})));
  EXPECT_FALSE(std::get<protocol::Flag>(run(Request::NodeExists{"1"})).value);
  EXPECT_TRUE(std::get<protocol::Flag>(run(Request::NodeExists{"2"})).value);
  EXPECT_EQ(nodes(), 2u);
}

TEST_P(EngineDispatchTest, BulkLoadCommitsTakeTheSerialPath) {
  ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(Request::BeginBulkLoad{})));
  for (int i = 0; i < 10; ++i) {
    const std::string file = "f" + std::to_string(i) + ".rs";
    commit({file}, {node(std::to_string(100 + i), "FUNCTION", file)}, {});
  }
  ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(Request::EndBulkLoad{})));
  EXPECT_EQ(nodes(), 10u);
}

// A batch with one bad record among many is refused whole, on the serial
// path (bulk load) and outside it, in batches whose records are made on one
// thread and on several: the files it names keep their earlier data, and
// nothing of the batch is found afterwards.
TEST_P(EngineDispatchTest, ABatchWithABadRecordMidwayChangesNothing) {
  const std::string deep = "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}";
  struct Case {
    std::string what;
    bool bad_node;        // else an edge
    bool file_context;    // the bad edge's metadata cannot take the batch's file context
  };
  const std::vector<Case> cases = {
      {"node metadata nested too deep", true, false},
      {"edge metadata nested too deep", false, false},
      {"edge metadata that is no object, with a file context", false, true},
  };
  commit({"a.rs"}, {node("1", "FUNCTION", "a.rs"), node("2", "FUNCTION", "a.rs")}, {edge("1", "2", "CALLS")});
  for (const bool bulk : {false, true}) {
    if (bulk) ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(Request::BeginBulkLoad{})));
    for (const size_t count : {size_t{20}, kParallelCommitRecords + 20}) {
      for (const Case& c : cases) {
        const std::string what = fmt::format("{}, {} records, {}", c.what, count, bulk ? "bulk load" : "outside one");
        std::vector<protocol::WireNode> batch_nodes;
        std::vector<protocol::WireEdge> batch_edges;
        for (size_t i = 0; i < count; ++i) {
          batch_nodes.push_back(node(std::to_string(1000 + i), "CLASS", "a.rs", R"({"line":1})"));
          batch_edges.push_back(edge(std::to_string(1000 + i), "1", "CALLS", R"({"line":1})"));
        }
        if (c.bad_node) batch_nodes[count / 2].metadata = deep;
        if (!c.bad_node) batch_edges[count / 2].metadata = c.file_context ? std::string("[1]") : deep;
        Request::CommitBatch req;
        req.changed_files = {"a.rs"};
        if (c.file_context) req.file_context = "x.rs";
        req.hold_records(std::move(batch_nodes), std::move(batch_edges));
        const Response r = run(req);
        EXPECT_TRUE(std::holds_alternative<protocol::Error>(r)) << what;
        // Its records made ahead of its turn, the batch is refused alike.
        const Response ahead = run(req, true);
        EXPECT_EQ(error_of(ahead), error_of(r)) << what;
        EXPECT_EQ(nodes(), 2u) << what;
        EXPECT_TRUE(std::get<protocol::Flag>(run(Request::NodeExists{"1"})).value) << what;
        EXPECT_FALSE(std::get<protocol::Flag>(run(Request::NodeExists{"1000"})).value) << what;
        EXPECT_EQ(std::get<protocol::Count>(run(Request::EdgeCount{})).count, 1u) << what;
      }
    }
    if (bulk) ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(Request::EndBulkLoad{})));
  }
}

// A batch whose records were made ahead of its turn commits as one whose
// records are made in it: the same replies, the same graph, on the serial
// path (bulk load) and outside it, for records made on one thread and on
// several.
TEST_P(EngineDispatchTest, RecordsMadeAheadCommitAsRecordsMadeInTurn) {
  const auto batch = [](const std::string& file, size_t count, const std::string& type) {
    Request::CommitBatch req;
    req.changed_files = {file};
    std::vector<protocol::WireNode> batch_nodes;
    std::vector<protocol::WireEdge> batch_edges;
    for (size_t i = 0; i < count; ++i) {
      batch_nodes.push_back(node(file + "#" + type + std::to_string(i), type, file, R"({"line":1})"));
      batch_edges.push_back(edge(file + "#" + type + std::to_string(i), file + "#" + type + "0", "CALLS"));
    }
    req.hold_records(std::move(batch_nodes), std::move(batch_edges));
    return req;
  };
  for (const bool bulk : {false, true}) {
    if (bulk) ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(Request::BeginBulkLoad{})));
    for (const size_t count : {size_t{20}, kParallelCommitRecords + 20}) {
      std::vector<protocol::CommitDelta> deltas;
      for (const bool ahead : {false, true}) {
        const std::string file = fmt::format("{}_{}_{}.rs", bulk, count, ahead);
        for (const std::string& type : {"FUNCTION", "CLASS"}) {
          const Response r = run(batch(file, count, type), ahead);
          const auto* ok = std::get_if<protocol::BatchCommitted>(&r);
          ASSERT_NE(ok, nullptr) << error_of(r);
          protocol::CommitDelta delta = ok->delta;
          delta.changed_files.clear();
          deltas.push_back(std::move(delta));
        }
        EXPECT_TRUE(std::get<protocol::Flag>(run(Request::NodeExists{file + "#CLASS1"})).value);
        EXPECT_FALSE(std::get<protocol::Flag>(run(Request::NodeExists{file + "#FUNCTION1"})).value);
      }
      ASSERT_EQ(deltas.size(), 4u);
      EXPECT_EQ(deltas[2], deltas[0]) << count << (bulk ? " in bulk load" : "");
      EXPECT_EQ(deltas[3], deltas[1]) << count << (bulk ? " in bulk load" : "");
      EXPECT_EQ(deltas[1].nodes_removed, count);
    }
    if (bulk) ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(Request::EndBulkLoad{})));
  }
  EXPECT_EQ(nodes(), 4 * (20 + kParallelCommitRecords + 20));
}

// A connection that begins a bulk load and goes away without ending it ends
// it: later commits of other connections are synced again. One that ended
// its own leaves a later bulk load of another connection alone.
TEST_P(EngineDispatchTest, BulkLoadEndsWithTheConnectionThatBeganIt) {
  const auto in_bulk_load = [&] {
    std::shared_lock lock(state_.database->store_lock());
    return bridge_.in_bulk_load(state_.database->store());
  };
  ConnectionState armer;
  const auto on = [&](ConnectionState& s, Request::Command c) {
    return dispatcher_->handle_request(s, Request{std::move(c)}, runtime::make_cancel_flag());
  };
  ASSERT_TRUE(std::holds_alternative<protocol::DatabaseOpened>(on(armer, Request::OpenDatabase{"g", "rw"})));
  ASSERT_TRUE(std::holds_alternative<protocol::Ok>(on(armer, Request::BeginBulkLoad{})));
  commit({"a.rs"}, {node("1", "FUNCTION", "a.rs")}, {});
  EXPECT_TRUE(in_bulk_load());
  dispatcher_->release_database(armer);
  EXPECT_FALSE(in_bulk_load());
  EXPECT_EQ(nodes(), 1u);

  ConnectionState tidy;
  ASSERT_TRUE(std::holds_alternative<protocol::DatabaseOpened>(on(tidy, Request::OpenDatabase{"g", "rw"})));
  ASSERT_TRUE(std::holds_alternative<protocol::Ok>(on(tidy, Request::BeginBulkLoad{})));
  ASSERT_TRUE(std::holds_alternative<protocol::Ok>(on(tidy, Request::EndBulkLoad{})));
  ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(Request::BeginBulkLoad{})));
  dispatcher_->release_database(tidy);
  EXPECT_TRUE(in_bulk_load()) << "the bulk load of another connection";
  ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(Request::EndBulkLoad{})));
}

// Each bulk-load commit adds level-0 segments; the commit that reaches the
// threshold starts their merge. Merged where the commit runs, no shard holds
// that many afterwards; merged beside the commits (the default), a shard's
// level 0 grows while the merge runs, but never to the backlog at which a
// commit waits for it: every read probes each level-0 segment.
TEST_P(EngineDispatchTest, BulkLoadCommitsKeepLevel0UnderItsBound) {
  struct Case {
    const char* where;
    uint64_t background_merge_records;
    uint64_t bound_in_thresholds;
  };
  const Case cases[] = {
      {"merged beside the commits", graph::GraphEngineV2::kDefaultBackgroundMergeRecords,
       graph::GraphEngineV2::kMergeBacklog},
      {"merged where the commit runs", UINT64_MAX, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(Request::Clear{})));
    ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(Request::BeginBulkLoad{})));
    {
      std::unique_lock lock = state_.database->lock_exclusive();
      state_.database->store().as_any_mut()->set_background_merge_records(c.background_merge_records);
    }
    const graph::GraphStore& store = state_.database->store();
    const uint64_t threshold = bridge_.compaction_threshold(store);
    uint64_t most_seen = 0;
    for (uint64_t i = 0; i < 3 * threshold; ++i) {
      const std::string file = "f" + std::to_string(i) + ".rs";
      commit({file}, {node(std::to_string(100 + i), "FUNCTION", file)}, {edge(std::to_string(100 + i), "1", "CALLS")});
      std::shared_lock lock(state_.database->store_lock());
      uint64_t diagnosed = 0;
      for (const graph::ShardDiagnostics& d : store.shard_diagnostics()) {
        diagnosed = std::max({diagnosed, d.l0_node_segment_count, d.l0_edge_segment_count});
      }
      const uint64_t most = bridge_.most_level0_segments(store);
      EXPECT_EQ(most, diagnosed) << "after commit " << i;
      EXPECT_LT(most, c.bound_in_thresholds * threshold) << "after commit " << i;
      most_seen = std::max(most_seen, most);
    }
    EXPECT_GT(most_seen, 1u);
    ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(Request::EndBulkLoad{})));
    EXPECT_EQ(nodes(), 3 * threshold);
    EXPECT_FALSE(bridge_.compaction_pending(store));
  }
}

// Once a shard's level 1 is large, small bulk-load commits pile up in level 0
// past the threshold until they hold a quarter of its records: a commit does
// not rewrite the whole level 1 every threshold's worth of commits.
TEST_P(EngineDispatchTest, BulkLoadMergesGrowLevel1ByAShareAtLeast) {
  ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(Request::BeginBulkLoad{})));
  {
    // Merged where each commit runs, so that the level 0 after a commit
    // shows the choice of the merge alone.
    std::unique_lock lock = state_.database->lock_exclusive();
    state_.database->store().as_any_mut()->set_background_merge_records(UINT64_MAX);
  }
  const graph::GraphStore& store = state_.database->store();
  const uint64_t threshold = bridge_.compaction_threshold(store);
  std::vector<protocol::WireNode> big;
  for (int i = 0; i < 400; ++i) big.push_back(node(std::to_string(1000 + i), "FUNCTION", "big.rs"));
  commit({"big.rs"}, std::move(big), {});
  uint64_t most_seen = 0;
  auto small_commits = [&](uint64_t from, uint64_t count) {
    for (uint64_t i = from; i < from + count; ++i) {
      const std::string file = "f" + std::to_string(i) + ".rs";
      commit({file}, {node(std::to_string(100 + i), "FUNCTION", file)}, {});
      most_seen = std::max(most_seen, bridge_.most_level0_segments(store));
    }
  };
  small_commits(0, threshold);  // reaches the threshold over an empty level 1: merged
  EXPECT_LT(most_seen, threshold);
  small_commits(threshold, 3 * threshold);  // 24 records against 408: not merged yet
  EXPECT_GE(bridge_.most_level0_segments(store), 3 * threshold);
  ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(Request::EndBulkLoad{})));
  EXPECT_EQ(nodes(), 400 + 4 * threshold);
  EXPECT_LT(bridge_.most_level0_segments(store), threshold);
}

// With every bulk-load merge running beside the commits, each commit (some
// replacing files the running merge holds) is visible at once: counts and
// name look-ups after every commit see exactly the files committed so far,
// and ending the load installs the last merge.
TEST_P(EngineDispatchTest, BulkLoadMergesBesideTheCommitsLoseNothing) {
  ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(Request::BeginBulkLoad{})));
  {
    std::unique_lock lock = state_.database->lock_exclusive();
    state_.database->store().as_any_mut()->set_background_merge_records(0);
  }
  const uint64_t threshold = bridge_.compaction_threshold(state_.database->store());
  const auto named = [&](const std::string& name) {
    protocol::WireAttrQuery q;
    q.name = name;
    q.fuzzy_name_fallback = false;  // exact names only: "fn21" must not find "renamed21"
    return ids_of(run(Request::FindByAttr{q}));
  };
  const uint64_t files = 4 * threshold;
  bool pending_seen = false;
  for (uint64_t i = 0; i < files; ++i) {
    const std::string file = "f" + std::to_string(i) + ".rs";
    protocol::WireNode n = node(std::to_string(100 + i), "FUNCTION", file);
    n.name = "fn" + std::to_string(i);
    commit({file}, {n}, {edge(std::to_string(100 + i), "100", "CALLS")});
    if (i % 3 == 2) {
      // The file of two commits ago again, under another name.
      const std::string again = "f" + std::to_string(i - 2) + ".rs";
      protocol::WireNode m = node(std::to_string(100 + i - 2), "FUNCTION", again);
      m.name = "renamed" + std::to_string(i - 2);
      commit({again}, {m}, {});
      EXPECT_TRUE(named("fn" + std::to_string(i - 2)).empty()) << "after commit " << i;
      EXPECT_EQ(named("renamed" + std::to_string(i - 2)).size(), 1u) << "after commit " << i;
    }
    EXPECT_EQ(nodes(), i + 1) << "after commit " << i;
    EXPECT_EQ(named("fn" + std::to_string(i)).size(), 1u) << "after commit " << i;
    std::shared_lock lock(state_.database->store_lock());
    pending_seen = pending_seen || bridge_.compaction_pending(state_.database->store());
  }
  EXPECT_TRUE(pending_seen);
  ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(Request::EndBulkLoad{})));
  EXPECT_FALSE(bridge_.compaction_pending(state_.database->store()));
  EXPECT_LT(bridge_.most_level0_segments(state_.database->store()), threshold);
  EXPECT_EQ(nodes(), files);
  for (uint64_t i = 0; i < files; ++i) {
    const bool renamed = i % 3 == 0 && i + 2 < files;
    EXPECT_EQ(named((renamed ? "renamed" : "fn") + std::to_string(i)).size(), 1u) << i;
  }
}

// A compact request merges under the shared lock only: commits sent from
// another connection meanwhile are answered, and the compaction's install
// keeps them (or, when they changed its inputs, it merges again).
TEST_P(EngineDispatchTest, CommitsBesideACompactRequestAreKept) {
  std::vector<protocol::WireNode> big;
  for (int i = 0; i < 20000; ++i) big.push_back(node(std::to_string(100000 + i), "FUNCTION", "big.rs"));
  commit({"big.rs"}, std::move(big), {});
  for (int i = 0; i < 6; ++i) {
    const std::string file = "f" + std::to_string(i) + ".rs";
    commit({file}, {node(std::to_string(10 + i), "FUNCTION", file)}, {});
  }
  std::atomic<bool> compacting{true};
  std::thread compacter([&] {
    ConnectionState other;
    const auto on = [&](Request::Command c) {
      return dispatcher_->handle_request(other, Request{std::move(c)}, runtime::make_cancel_flag());
    };
    EXPECT_TRUE(std::holds_alternative<protocol::DatabaseOpened>(on(Request::OpenDatabase{"g", "rw"})));
    const Response r = on(Request::Compact{});
    EXPECT_TRUE(std::holds_alternative<protocol::Ok>(r)) << error_of(r);
    compacting = false;
    dispatcher_->release_database(other);
  });
  uint64_t added = 0;
  while (compacting || added < 3) {
    const std::string file = "g" + std::to_string(added) + ".rs";
    commit({file}, {node(std::to_string(1000 + added), "CLASS", file)}, {});
    ++added;
  }
  compacter.join();
  commit({"f0.rs"}, {}, {});  // a file replaced after the compaction
  EXPECT_EQ(nodes(), 20000 + 5 + added);
  for (uint64_t i = 0; i < added; ++i) {
    EXPECT_TRUE(std::get<protocol::Flag>(run(Request::NodeExists{std::to_string(1000 + i)})).value) << i;
  }
  EXPECT_FALSE(std::get<protocol::Flag>(run(Request::NodeExists{"10"})).value);
  EXPECT_TRUE(std::get<protocol::Flag>(run(Request::NodeExists{"100001"})).value);
}

TEST_P(EngineDispatchTest, DeleteByTypeAndSource) {
  commit({"layout"},
         {node("1", "REGION", "layout", R"({"_source":"layout-pack"})"), node("2", "FUNCTION", "layout")},
         {edge("1", "2", "LAYOUT_POSITION", R"({"_source":"layout-pack"})"), edge("2", "1", "LAYOUT_POSITION")});
  const auto edges = std::get<protocol::EdgesDeleted>(
      run(Request::DeleteEdgesByTypeAndSource{"LAYOUT_POSITION", "layout-pack"}));
  EXPECT_EQ(edges.deleted, 1u);
  const auto gone = std::get<protocol::NodesDeleted>(run(Request::DeleteNodesByTypeAndSource{"REGION", "layout-pack"}));
  EXPECT_EQ(gone.deleted_nodes, 1u);
  EXPECT_EQ(nodes(), 1u);
}

TEST_P(EngineDispatchTest, TraversalsOverTheEngine) {
  commit({"a.rs"}, {node("1", "FUNCTION", "a.rs"), node("2", "FUNCTION", "a.rs"), node("3", "FUNCTION", "a.rs")},
         {edge("1", "2", "CALLS"), edge("2", "3", "IMPORTS_FROM")});
  EXPECT_EQ(ids_of(run(Request::Bfs{{"1"}, 5, {}})), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(ids_of(run(Request::Reachability{{"3"}, 5, {}, true})), (std::vector<std::string>{"3", "2", "1"}));
  const auto sub = std::get<protocol::Subgraph>(run(Request::Subgraph{{"2"}, "backward", {}, 1}));
  ASSERT_EQ(sub.edges.size(), 1u);
  EXPECT_EQ(sub.edges[0].src, "1");
  EXPECT_EQ(sub.edges[0].dst, "2");
}

// An endpoint named by a semantic id that hashes to no stored node (here the
// one a node stored under a decimal id was given by default) is found by the
// semantic-id columns (under the shared lock, before the write takes the
// exclusive one).
TEST_P(EngineDispatchTest, AddEdgesFindsEndpointsByStoredSemanticId) {
  protocol::WireNode named = node("7", "FUNCTION", "a.rs");
  named.name = "f";
  Request::AddNodes nodes;
  nodes.nodes = {named, node("8", "FUNCTION", "a.rs")};
  ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(nodes)));
  ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(Request::Flush{})));
  Request::AddEdges add;
  add.edges = {edge("FUNCTION:f@a.rs", "8", "CALLS")};
  add.skip_validation = true;
  ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(add))) << error_of(run(add));
  ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(Request::Flush{})));
  const auto out = std::get<protocol::EdgeList>(run(Request::GetOutgoingEdges{"7", std::nullopt}));
  ASSERT_EQ(out.edges.size(), 1u);
  EXPECT_EQ(out.edges[0].edge_type, "CALLS");
}

// Cypher over the engine reads the scanned nodes from their segments, takes
// WHERE filters on the start node down into the store query and answers
// counts from the counts by type, all with the rows the pattern implies.
TEST_P(EngineDispatchTest, CypherOverTheEngineStore) {
  std::vector<protocol::WireNode> batch;
  for (int i = 1; i <= 40; ++i) {
    protocol::WireNode n = node(std::to_string(i), i % 4 ? "FUNCTION" : "CLASS", "a.rs",
                                fmt::format(R"j({{"size":{},"tag":"t{}"}})j", i, i % 3));
    n.name = fmt::format("f{}", i);
    n.exported = i == 5;
    batch.push_back(std::move(n));
  }
  commit({"a.rs"}, std::move(batch), {edge("1", "2", "CALLS"), edge("2", "3", "CALLS")});
  auto rows = [&](const std::string& query) {
    const Response r = run(Request::CypherQuery{query, false});
    const auto* result = std::get_if<protocol::CypherResult>(&r);
    return result ? nlohmann::json(result->rows).dump() : "error: " + error_of(r);
  };
  const std::pair<std::string, std::string> cases[] = {
      {"MATCH (n:FUNCTION) RETURN count(*)", "[[30]]"},
      {"MATCH (n) RETURN count(n)", "[[40]]"},
      {"MATCH (n:FUNCTION) WHERE n.size >= 38 RETURN n.name ORDER BY n.name", R"j([["f38"],["f39"]])j"},
      {"MATCH (n:FUNCTION) WHERE n.size < 3.5 AND n.tag = 't1' RETURN n.name", R"j([["f1"]])j"},
      {"MATCH (n) WHERE n.size = 8 RETURN n.name", R"j([["f8"]])j"},
      {"MATCH (n) WHERE n.name STARTS WITH 'f3' AND n.size > 36 RETURN n.name ORDER BY n.name",
       R"j([["f37"],["f38"],["f39"]])j"},
      {"MATCH (n) WHERE n.name = 'f5' RETURN n.exported, n.__exported, n.size", "[[true,null,5]]"},
      {"MATCH (n:CLASS) RETURN n.size ORDER BY n.size DESC LIMIT 2", "[[40],[36]]"},
      {"MATCH (a {name: 'f1'})-[:CALLS*]->(b) RETURN b.name LIMIT 1", R"j([["f2"]])j"},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(rows(query), expected) << query;
  // A LIMIT the scan stops at gives the first rows of the scan's order.
  const auto all = nlohmann::json::parse(rows("MATCH (n:CLASS) RETURN n.name"));
  ASSERT_EQ(all.size(), 10u);
  EXPECT_EQ(rows("MATCH (n:CLASS) RETURN n.name LIMIT 2"), nlohmann::json({all[0], all[1]}).dump());
}

// After a compaction a large level 1 answers exact names and types from its
// name and type indexes: the same nodes as before it.
TEST_P(EngineDispatchTest, ExactNamesAfterCompactionComeFromTheNameIndex) {
  std::vector<protocol::WireNode> batch;
  for (int i = 1; i <= 6000; ++i) {
    protocol::WireNode n = node(std::to_string(i), "FUNCTION", "a.rs");
    n.name = i % 1000 == 7 ? "same" : i % 1000 == 8 ? "" : fmt::format("f{}", i);
    if (i % 1000 == 9) n.node_type = "CLASS";
    batch.push_back(std::move(n));
  }
  commit({"a.rs"}, std::move(batch), {});
  auto named = [&](const std::string& name) {
    protocol::WireAttrQuery q;
    q.name = name;
    std::vector<std::string> ids = ids_of(run(Request::FindByAttr{q}));
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  auto classes = [&] {
    protocol::WireAttrQuery q;
    q.node_type = "CLASS";
    return ids_of(run(Request::FindByAttr{q})).size();
  };
  const std::vector<std::string> same = named("same");
  const std::vector<std::string> unnamed = named("");
  ASSERT_EQ(same.size(), 6u);
  ASSERT_EQ(unnamed.size(), 6u);
  ASSERT_EQ(classes(), 6u);
  ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(Request::Compact{})));
  EXPECT_EQ(named("same"), same);
  EXPECT_EQ(named(""), unnamed);  // the name index leaves empty names out
  EXPECT_EQ(classes(), 6u);
  EXPECT_EQ(named("f4242"), std::vector<std::string>{"4242"});
  const Response r = run(Request::CypherQuery{"MATCH (n:FUNCTION {name: 'same'}) RETURN count(*)", false});
  EXPECT_EQ(nlohmann::json(std::get<protocol::CypherResult>(r).rows).dump(), "[[6]]");
}

TEST_P(EngineDispatchTest, SnapshotsTagFindListAndDiff) {
  commit({"a.rs"}, {node("1", "FUNCTION", "a.rs")}, {});
  const auto listed = std::get<protocol::SnapshotList>(run(Request::ListSnapshots{}));
  ASSERT_FALSE(listed.snapshots.empty());
  const uint64_t current = listed.snapshots.back().version;
  const auto diff = std::get<protocol::SnapshotDiffReply>(run(Request::DiffSnapshots{current, current}));
  EXPECT_EQ(diff.diff.added_node_segments, 0u);
  const Response tagged = run(Request::TagSnapshot{current, {{"release", "1.0"}}});
  if (GetParam()) {
    EXPECT_EQ(error_of(tagged), "Invalid file format: Cannot tag ephemeral snapshot");
    return;
  }
  ASSERT_TRUE(std::holds_alternative<protocol::Ok>(tagged)) << error_of(tagged);
  EXPECT_EQ(std::get<protocol::SnapshotVersion>(run(Request::FindSnapshot{"release", "1.0"})).version, current);
  EXPECT_EQ(std::get<protocol::SnapshotList>(run(Request::ListSnapshots{"release"})).snapshots.size(), 1u);
}

TEST_P(EngineDispatchTest, ClearEmptiesTheDatabase) {
  commit({"a.rs"}, {node("1", "FUNCTION", "a.rs")}, {});
  ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(Request::Clear{})));
  EXPECT_EQ(nodes(), 0u);
}

// A compact request plans under the exclusive lock and merges under the
// shared one; a clear between the two holds leaves the plan with nothing to
// merge, so that no file of the cleared storage is written into the new one.
TEST_P(EngineDispatchTest, APlanTakenBeforeAClearIsNoLongerCurrent) {
  commit({"a.rs"}, {node("1", "FUNCTION", "a.rs")}, {});
  commit({"b.rs"}, {node("2", "FUNCTION", "b.rs")}, {});
  std::unique_ptr<storage::CompactionPlan> plan;
  {
    auto lock = state_.database->lock_exclusive();
    auto planned = bridge_.prepare_compaction(state_.database->store());
    ASSERT_TRUE(planned.ok()) << planned.error().message();
    plan = std::move(planned).value();
  }
  if (!plan) GTEST_SKIP() << "a store in memory compacts under the exclusive lock";
  {
    std::shared_lock lock(state_.database->store_lock());
    EXPECT_TRUE(bridge_.compaction_plan_current(state_.database->store(), *plan));
  }
  ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(Request::Clear{})));
  {
    std::shared_lock lock(state_.database->store_lock());
    EXPECT_FALSE(bridge_.compaction_plan_current(state_.database->store(), *plan));
  }
  {
    auto lock = state_.database->lock_exclusive();
    const GraphStatus finished = bridge_.finish_compaction(state_.database->store(), *plan);
    EXPECT_TRUE(finished.ok()) << finished.error().message();
  }
  commit({"c.rs"}, {node("3", "FUNCTION", "c.rs")}, {});
  EXPECT_EQ(nodes(), 1u);
}

// Inside a bulk load a compact request merges under the shared lock too, so
// a client's reads go on while it merges what the load holds. A commit that
// arrives meanwhile (it waits for the merge, as for any compaction) and a
// compaction that overtakes the plan (whose install then no longer fits, so
// the finish compacts under the exclusive lock) leave the store as the same
// requests one after the other would.
TEST_P(EngineDispatchTest, ACompactionInsideABulkLoadMergesBesideItsCommits) {
  const auto on = [&](ConnectionState& s, Request::Command c) {
    return dispatcher_->handle_request(s, Request{std::move(c)}, runtime::make_cancel_flag());
  };
  const auto edges = [&] { return std::get<protocol::Count>(run(Request::EdgeCount{})).count; };
  for (const bool overtaken : {false, true}) {
    SCOPED_TRACE(overtaken ? "overtaken by another compaction" : "a commit beside the merge");
    ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(Request::Clear{})));
    ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(Request::BeginBulkLoad{})));
    commit({"a.rs"}, {node("1", "FUNCTION", "a.rs"), node("2", "FUNCTION", "a.rs")}, {edge("1", "2", "CALLS")});
    commit({"b.rs"}, {node("3", "FUNCTION", "b.rs")}, {edge("3", "1", "CALLS")});
    commit({"a.rs"}, {node("1", "FUNCTION", "a.rs"), node("4", "CLASS", "a.rs")}, {edge("1", "4", "CALLS")});
    std::unique_ptr<storage::CompactionPlan> plan;
    {
      auto lock = state_.database->lock_exclusive();
      auto planned = bridge_.prepare_compaction(state_.database->store());
      ASSERT_TRUE(planned.ok()) << planned.error().message();
      plan = std::move(planned).value();
    }
    if (!plan) {
      ASSERT_TRUE(GetParam()) << "a store on disk merges beside its bulk load";
      ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(Request::EndBulkLoad{})));
      GTEST_SKIP() << "a store in memory compacts under the exclusive lock";
    }
    ConnectionState other;
    ASSERT_TRUE(std::holds_alternative<protocol::DatabaseOpened>(on(other, Request::OpenDatabase{"g", "rw"})));
    Response beside;
    std::thread committer;
    {
      std::shared_lock lock(state_.database->store_lock());
      // Reads are answered while the merge holds the shared lock.
      Response count;
      std::thread reader([&] { count = on(other, Request::NodeCount{}); });
      reader.join();
      ASSERT_TRUE(std::holds_alternative<protocol::Count>(count)) << error_of(count);
      EXPECT_EQ(std::get<protocol::Count>(count).count, 3u);
      ASSERT_TRUE(bridge_.compaction_plan_current(state_.database->store(), *plan));
      committer = std::thread([&] {
        Request::CommitBatch req;
        req.changed_files = {"c.rs"};
        req.hold_records({node("5", "FUNCTION", "c.rs")}, {edge("5", "3", "CALLS")});
        beside = on(other, req);
      });
      plan->merge();
    }
    if (overtaken) {
      committer.join();
      ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(Request::Compact{})));
    }
    {
      auto lock = state_.database->lock_exclusive();
      const GraphStatus finished = bridge_.finish_compaction(state_.database->store(), *plan);
      EXPECT_TRUE(finished.ok()) << finished.error().message();
    }
    if (committer.joinable()) committer.join();
    EXPECT_TRUE(std::holds_alternative<protocol::BatchCommitted>(beside)) << error_of(beside);
    dispatcher_->release_database(other);
    ASSERT_TRUE(std::holds_alternative<protocol::Ok>(run(Request::EndBulkLoad{})));
    EXPECT_EQ(nodes(), 4u);
    EXPECT_EQ(edges(), 3u);
    for (const char* id : {"1", "3", "4", "5"}) {
      EXPECT_TRUE(std::get<protocol::Flag>(run(Request::NodeExists{id})).value) << id;
    }
    EXPECT_FALSE(std::get<protocol::Flag>(run(Request::NodeExists{"2"})).value);
  }
}

TEST_P(EngineDispatchTest, ExtremeInputsAreAnsweredWithoutFailure) {
  commit({"a.rs"}, {node("1", "FUNCTION", "a.rs"), node("2", "FUNCTION", "a.rs")},
         {edge("1", "2", "CALLS"), edge("2", "1", "CALLS")});
  const std::string huge = "340282366920938463463374607431768211455";
  Request::CommitBatch odd;
  odd.changed_files = {"", "a.rs", "a.rs"};
  odd.hold_records({node("", "", ""), node(huge, "T", "\xff")}, {edge("", huge, "")});
  odd.file_context = "";
  const Request::Command commands[] = {
      Request::Bfs{{"1", "", huge}, 4294967295u, {}},
      Request::Dfs{{"1", "1", "-1"}, 4294967295u, {"CALLS"}},
      Request::Reachability{{"2"}, 4294967295u, {}, true},
      Request::Subgraph{{"1", "2", "1"}, "both", {}, 4294967295u},
      Request::GetEdgesByType{"CALLS", std::vector<std::string>{}, 18446744073709551615ull},
      Request::QueryEdges{huge, "", std::nullopt, 4294967295u},
      Request::FindByType{"*"},
      Request::GetNodeIdentifier{""},
      Request::DeleteEdge{"", "", ""},
      Request::DeleteNodesByTypeAndSource{"*", ""},
      odd,
      Request::DiffSnapshots{18446744073709551615ull, 0},
      Request::TagSnapshot{18446744073709551615ull, {{"", ""}}},
      Request::DeclareFields{{{"", std::nullopt, std::vector<std::string>{}}}},
  };
  for (const Request::Command& c : commands) {
    const Response r = run(c);
    EXPECT_EQ(error_of(r).find("Internal error"), std::string::npos) << error_of(r);
  }
}

TEST_P(EngineDispatchTest, SessionsCommitDisjointFilesAtOnce) {
  constexpr int kSessions = 4;
  std::vector<std::thread> threads;
  std::vector<std::string> failures(kSessions);
  for (int t = 0; t < kSessions; ++t) {
    threads.emplace_back([&, t] {
      ConnectionState session;
      (void)dispatcher_->handle_request(session, Request{Request::OpenDatabase{"g", "rw"}},
                                        runtime::make_cancel_flag());
      for (int i = 0; i < 5 && failures[t].empty(); ++i) {
        const std::string file = "t" + std::to_string(t) + "_" + std::to_string(i) + ".rs";
        Request::CommitBatch req;
        req.changed_files = {file};
        req.hold_records({node(std::to_string(1000 * (t + 1) + i), "FUNCTION", file)}, {});
        const Response r = dispatcher_->handle_request(session, Request{req}, runtime::make_cancel_flag());
        if (!std::holds_alternative<protocol::BatchCommitted>(r)) failures[t] = error_of(r);
      }
      dispatcher_->release_database(session);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(nodes(), static_cast<uint64_t>(kSessions * 5));
}

// Once a reader has asked for the counts, each concurrent commit carries them
// to the version it publishes: the next reader is answered without counting,
// and with what counting would give.
TEST_P(EngineDispatchTest, ConcurrentCommitsPrepareTheCountsReadersAskFor) {
  if (GetParam()) GTEST_SKIP() << "concurrent commits need a store on disk";
  commit({"a.rs"}, {node("1", "FUNCTION", "a.rs"), node("2", "CLASS", "a.rs")}, {edge("1", "2", "CALLS")});
  EXPECT_EQ(nodes(), 2u);
  const graph::GraphEngineV2& engine = *state_.database->store().as_any();
  const uint64_t computed = engine.derive_view_computations();
  const uint64_t prepared = engine.derive_views_prepared();
  commit({"b.rs"}, {node("3", "FUNCTION", "b.rs")}, {edge("3", "1", "CALLS"), edge("3", "3", "CALLS")});
  commit({"a.rs"}, {node("4", "FUNCTION", "a.rs")}, {edge("4", "3", "CALLS")});
  EXPECT_GE(engine.derive_views_prepared(), prepared + 2);
  EXPECT_EQ(nodes(), 2u);
  const auto all_edges = engine.get_all_edges();
  ASSERT_TRUE(all_edges.ok());
  EXPECT_EQ(std::get<protocol::Count>(run(Request::EdgeCount{})).count, all_edges.value().size());
  const auto by_type = engine.count_nodes_by_type(std::nullopt);
  ASSERT_TRUE(by_type.ok());
  EXPECT_EQ(by_type.value(), (std::map<std::string, uint64_t>{{"FUNCTION", 2}}));
  EXPECT_EQ(engine.derive_view_computations(), computed);
}

INSTANTIATE_TEST_SUITE_P(DiskAndMemory, EngineDispatchTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Ephemeral" : "OnDisk"; });

}  // namespace
}  // namespace quor::handlers
