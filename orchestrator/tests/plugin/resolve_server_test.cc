// Per-file resolve and single-worker node streaming against a real
// quor-server and the stand-in resolver worker (standins/resolve_worker.py)
// in a one-worker pool; one case against a scripted server for a failing
// edge query.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_server.h"
#include "plugin/committed_nodes.h"
#include "plugin/node_stream.h"
#include "plugin/per_file_resolve.h"
#include "plugin/plugin_output.h"
#include "plugin/resolve_protocol.h"
#include "plugin/stream_index.h"
#include "process_pool/process_pool.h"
#include "quor/client.h"
#include "server_process.h"

namespace tessary::plugin {
namespace {

using config::Language;
using config::LogEvent;
using config::LogLevel;
using quor::WireEdge;
using quor::WireNode;
using ::testing::HasSubstr;

constexpr uint64_t kResolveGeneration = 7;
constexpr const char* kVirtual = "__tessary_virtual/js-resolution";

WireNode typed_node(std::string semantic, std::string type, std::optional<std::string> file) {
  WireNode n;
  n.id = semantic;
  n.semantic_id = semantic;
  n.node_type = std::move(type);
  n.name = semantic;
  n.file = std::move(file);
  return n;
}

class ResolveServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = ::testing::TempDir() + "resolve_test_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    request_log_ = (dir_ / "requests.jsonl").string();
    // The pool's worker inherits this process's environment.
    ::setenv("STANDIN_REQUEST_LOG", request_log_.c_str(), 1);
    auto started = quor::testing::ServerProcess::start(QUOR_SERVER_BINARY);
    ASSERT_TRUE(started.ok()) << started.error();
    server_.emplace(std::move(started).value());
    quor::ClientOptions options;
    options.commit_timing = [this](const quor::CommitTiming& t) { timings_.push_back(t); };
    auto connected = quor::QuorClient::connect(server_->socket_path(), options);
    ASSERT_TRUE(connected.ok()) << connected.error().message();
    client_.emplace(std::move(connected).value());

    process_pool::PoolConfig config;
    config.program = std::string(TESSARY_PLUGIN_STANDINS) + "/resolve_worker.py";
    config.args = {"--daemon"};
    process_pool::PoolOptions pool_options;
    pool_options.log = config::null_log_sink();
    auto pool = process_pool::ProcessPool::create(config, 1, pool_options);
    ASSERT_TRUE(pool.ok()) << pool.error().chain();
    pool_ = std::move(pool).value();
  }

  void TearDown() override {
    if (pool_) pool_->shutdown();
    ::unsetenv("STANDIN_REQUEST_LOG");
    client_.reset();
    if (server_) {
      server_->stop();
      const std::string log = server_->log();
      for (const char* fault : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
        EXPECT_THAT(log, ::testing::Not(HasSubstr(fault))) << "the server reported a fault";
      }
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void commit(const std::vector<WireNode>& nodes, const std::vector<WireEdge>& edges = {}) {
    std::vector<std::string> files;
    for (const WireNode& n : nodes) {
      if (n.file) files.push_back(*n.file);
    }
    auto committed = client().commit_batch(files, nodes, edges, false);
    ASSERT_TRUE(committed.ok()) << committed.error().message();
    timings_.clear();
  }

  // `count` JavaScript modules, each with one function.
  void seed_modules(size_t count) {
    std::vector<WireNode> nodes;
    for (size_t i = 0; i < count; ++i) {
      const std::string file = fmt::format("src/m{:04}.js", i);
      nodes.push_back(typed_node(fmt::format("mod:{}", i), "MODULE", file));
      nodes.push_back(typed_node(fmt::format("fn:{}", i), "FUNCTION", file));
    }
    commit(nodes);
  }

  Result<PluginOutput> resolve(Language language, const std::vector<config::WorkspacePackage>& packages = {},
                               std::function<quor::ClientResult<quor::QuorClient>()> reader = {},
                               const CommittedNodes* kept = nullptr,
                               const std::vector<WireNode>* modules = nullptr) {
    ResolveReporting reporting;
    reporting.reader = std::move(reader);
    reporting.log = [this](const LogEvent& e) { events_.push_back(e); };
    reporting.progress_line = [this](std::string_view line) { progress_.emplace_back(line); };
    reporting.profile = [this](std::string_view event, const ProgressFields& fields) {
      profile_.push_back(std::string(event) + " " + fields[1].second + "/" + fields[2].second);
    };
    const process_pool::WorkerLease lease = pool_->acquire_worker();
    return resolve_per_file(client(), *pool_, lease, language, "js-resolution", kResolveGeneration, packages, reporting,
                            kept, modules);
  }

  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(request_log_);
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  std::vector<WireNode> nodes_in(const std::string& file) {
    auto nodes = client().query_nodes_by_file(file);
    EXPECT_TRUE(nodes.ok()) << nodes.error().message();
    return nodes.ok() ? std::move(nodes).value() : std::vector<WireNode>{};
  }

  quor::QuorClient& client() { return *client_; }

  std::filesystem::path dir_;
  std::string request_log_;
  std::optional<quor::testing::ServerProcess> server_;
  std::optional<quor::QuorClient> client_;
  std::shared_ptr<process_pool::ProcessPool> pool_;
  std::vector<quor::CommitTiming> timings_;
  std::vector<LogEvent> events_;
  std::vector<std::string> progress_;
  std::vector<std::string> profile_;
};

// --- per-file resolve ---------------------------------------------------------

// Commits fall after the 500th file and at the end; the virtual file is
// replaced by the first commit only, so both batches' nodes stay.
TEST_F(ResolveServerTest, PerFileResolveKeepsEveryBatch) {
  seed_modules(501);
  commit({typed_node("mod:py", "MODULE", "src/tool.py"), typed_node("fn:py", "FUNCTION", "src/tool.py")});
  // What an earlier run left in the virtual file is replaced.
  commit({typed_node("resolved:stale", "RESOLVED", kVirtual)});

  auto totals = resolve(Language::JsTs, {{"pkg", "svc/index.ts", "svc"}});
  ASSERT_TRUE(totals.ok()) << totals.error().chain();

  ASSERT_EQ(timings_.size(), 2u);
  EXPECT_EQ(timings_[0].files, 2u) << "the virtual file and the edge file";
  EXPECT_EQ(timings_[1].files, 0u) << "a later batch must not replace the earlier ones";
  EXPECT_EQ(progress_, (std::vector<std::string>{"    Per-file resolve: 500/501 files (1000 edges so far)\n",
                                                 "    Per-file resolve: 501/501 files (1002 edges so far)\n"}));
  EXPECT_EQ(profile_, (std::vector<std::string>{"resolve_progress 500/501", "resolve_progress 501/501"}));
  ASSERT_FALSE(events_.empty());
  EXPECT_EQ(events_[0].message, "Per-file resolve: discovered files");
  EXPECT_EQ(events_[0].field("files"), "501");

  // 501 per-file nodes and the shared one, stamped, in the virtual file.
  const std::vector<WireNode> stored = nodes_in(kVirtual);
  EXPECT_EQ(stored.size(), 502u);
  for (const WireNode& n : stored) {
    EXPECT_NE(n.semantic_id, "resolved:stale");
    EXPECT_THAT(n.metadata.value_or(""), HasSubstr(R"("_generation":7,"_source":"js-resolution")"));
  }
  // The totals keep nodes without a file and hold the shared node once.
  EXPECT_EQ(totals->nodes.size(), 502u);
  EXPECT_EQ(totals->edges.size(), 1002u);
  for (const WireNode& n : totals->nodes) EXPECT_FALSE(n.file) << n.id;
  // Analysis data is untouched.
  EXPECT_EQ(nodes_in("src/m0000.js").size(), 2u);

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 501u);
  EXPECT_EQ(sent[0]["cmd"], "resolve-file");
  EXPECT_FALSE(sent[0].contains("edges"));
  EXPECT_EQ(sent[0]["workspace_packages"],
            nlohmann::json::parse(R"([{"name":"pkg","entry_point":"svc/index.ts","package_dir":"svc"}])"));
  EXPECT_EQ(sent[0]["nodes"].size(), 2u);
  EXPECT_EQ(sent[0]["nodes"][0]["file"], "src/m0000.js");
}

// A resolver's edges join nodes of ordinary files: each commit of its output
// replaces the edges its previous run emitted (also by none), while edges
// of the analysis between the same nodes stay.
TEST_F(ResolveServerTest, ResolverEdgesReplaceThePreviousRunsEdges) {
  commit({typed_node("a", "CALL", "src/a.rs"), typed_node("b", "FUNCTION", "src/b.rs"),
          typed_node("c", "FUNCTION", "src/c.rs")},
         {WireEdge{"a", "b", "CONTAINS", std::nullopt}});
  // The server answers with ids of its own: ends are named by semantic id.
  const auto outgoing = [&] {
    std::map<std::string, std::string> semantic;
    for (const char* type : {"CALL", "FUNCTION"}) {
      auto found = client().query_nodes(type);
      EXPECT_TRUE(found.ok());
      for (const WireNode& n : found.ok() ? found.value() : std::vector<WireNode>{}) {
        semantic[n.id] = n.semantic_id.value_or(n.id);
      }
    }
    std::set<std::string> out;
    for (const char* type : {"CALLS", "CONTAINS", "IMPLEMENTS"}) {
      auto rows = client().execute_datalog(fmt::format(R"(violation(S, D) :- edge(S, D, "{}").)", type));
      EXPECT_TRUE(rows.ok()) << rows.error().message();
      if (!rows.ok()) continue;
      for (const quor::DatalogResult& r : rows.value()) {
        if (semantic[r.bindings.at("S").get<std::string>()] != "a") continue;
        out.insert(semantic[r.bindings.at("D").get<std::string>()] + " " + type);
      }
    }
    return out;
  };
  struct Run {
    std::vector<WireEdge> edges;
    std::set<std::string> held;
  };
  const Run runs[] = {
      {{{"a", "b", "CALLS", std::nullopt}}, {"b CALLS", "b CONTAINS"}},
      {{{"a", "c", "CALLS", std::nullopt}}, {"c CALLS", "b CONTAINS"}},
      {{}, {"b CONTAINS"}},
  };
  for (const Run& run : runs) {
    PluginOutput output{{}, run.edges};
    ASSERT_TRUE(commit_plugin_output("rust-cross-method-calls", output, client(), kResolveGeneration).ok());
    ASSERT_TRUE(client().rebuild_indexes().ok());
    EXPECT_EQ(outgoing(), run.held);
    for (const WireEdge& e : output.edges) {
      EXPECT_THAT(e.metadata.value_or(""), HasSubstr(R"("__file_context":"__enrichment__/rust-cross-method-calls")"));
    }
  }
  // Another producer's edges are its own.
  PluginOutput other{{}, {{"a", "c", "IMPLEMENTS", std::nullopt}}};
  ASSERT_TRUE(commit_plugin_output("rust-runtime-globals", other, client(), kResolveGeneration).ok());
  PluginOutput none;
  ASSERT_TRUE(commit_plugin_output("rust-cross-method-calls", none, client(), kResolveGeneration).ok());
  ASSERT_TRUE(client().rebuild_indexes().ok());
  EXPECT_EQ(outgoing(), (std::set<std::string>{"b CONTAINS", "c IMPLEMENTS"}));
}

// Files read ahead on other connections give the worker the same requests,
// across the commit after the 500th file, as files read on the run's own
// connection; helpers that cannot connect leave the reading to it.
TEST_F(ResolveServerTest, PerFileResolveReadsAheadOnOtherConnections) {
  seed_modules(503);
  auto run = [&](std::function<quor::ClientResult<quor::QuorClient>()> reader) {
    std::filesystem::remove(request_log_);
    timings_.clear();
    auto totals = resolve(Language::JsTs, {}, std::move(reader));
    EXPECT_TRUE(totals.ok()) << totals.error().chain();
    EXPECT_EQ(timings_.size(), 2u) << "a commit after the 500th file and one at the end";
    return std::make_pair(requests(), totals.ok() ? totals->edges.size() : 0);
  };
  const auto alone = run({});
  ASSERT_EQ(alone.first.size(), 503u);
  int opened = 0;
  const auto ahead = run([&]() -> quor::ClientResult<quor::QuorClient> {
    ++opened;
    return quor::QuorClient::connect(server_->socket_path());
  });
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(ahead, alone);
  const auto refused = run([&]() -> quor::ClientResult<quor::QuorClient> {
    return quor::QuorClient::connect((dir_ / "no-server.sock").string());
  });
  EXPECT_EQ(refused, alone);
}

// Files' requests made of the nodes the analysis committed are those the
// server's read of each file gives, across the commit after the 500th file
// (after which the step's own nodes could be in a file), read ahead or not.
// A file holding a node the keeper does not know, knows twice, or cannot be
// sure the server answers as committed is read in full.
TEST_F(ResolveServerTest, PerFileResolveFromCommittedNodesEqualsTheServersRead) {
  CommittedNodes kept({}, /*js_files=*/true);
  std::vector<WireNode> analysed;
  for (size_t i = 0; i < 502; ++i) {
    const std::string file = fmt::format("src/m{:04}.ts", i);
    analysed.push_back(typed_node(fmt::format("mod:{}", i), "MODULE", file));
    analysed.back().metadata = R"({"line":1,"column":0})";
    analysed.push_back(typed_node(fmt::format("fn:{}", i), "FUNCTION", file));
    analysed.back().exported = i % 2 == 0;
  }
  analysed.push_back(typed_node("merged", "METHOD", "src/m0001.ts"));
  analysed.back().metadata = R"({"__exported":false})";
  analysed.back().exported = true;
  analysed.push_back(typed_node("twice", "CALL", "src/m0002.ts"));
  analysed.push_back(typed_node("twice", "CALL", "src/m0003.ts"));
  analysed.push_back(typed_node("mod:py", "MODULE", "src/tool.py"));
  commit(analysed);
  kept.add(std::make_shared<const std::vector<WireNode>>(analysed));
  // Added to a file beside the analysis, as another commit may.
  const std::vector<WireNode> beside = {typed_node("beside", "VARIABLE", "src/m0004.ts")};
  ASSERT_TRUE(client().commit_batch({}, beside, {}, false).ok());

  const auto known = [&](const std::string& file) {
    auto ids = client().find_by_file(file);
    EXPECT_TRUE(ids.ok()) << ids.error().message();
    if (!ids.ok()) return false;
    EXPECT_EQ(ids->size(), nodes_in(file).size()) << file;
    return kept.records_of(*ids).has_value();
  };
  EXPECT_TRUE(known("src/m0000.ts"));
  EXPECT_FALSE(known("src/m0001.ts"));
  // The store holds the node committed twice in one of its two files.
  EXPECT_NE(known("src/m0002.ts"), known("src/m0003.ts"));
  EXPECT_FALSE(known("src/m0004.ts"));
  EXPECT_TRUE(known("src/m0005.ts"));
  auto run = [&](const CommittedNodes* from, std::function<quor::ClientResult<quor::QuorClient>()> reader) {
    std::filesystem::remove(request_log_);
    auto totals = resolve(Language::JsTs, {}, std::move(reader), from);
    EXPECT_TRUE(totals.ok()) << totals.error().chain();
    return std::make_pair(requests(), totals.ok() ? totals->edges.size() : 0);
  };
  const auto read = run(nullptr, {});
  ASSERT_EQ(read.first.size(), 502u);
  EXPECT_EQ(run(&kept, {}), read);
  EXPECT_EQ(run(&kept, [&] { return quor::QuorClient::connect(server_->socket_path()); }), read);
}

// The files resolved are those of the MODULE nodes the caller read when it
// gives them (the same requests as the run's own read when they are the
// store's), in their order; without them the store is asked.
TEST_F(ResolveServerTest, PerFileResolveListsFilesFromTheModulesItIsGiven) {
  seed_modules(3);
  auto stored = client().query_nodes("MODULE");
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  const std::vector<WireNode> reversed(stored->rbegin(), stored->rend());
  const std::vector<WireNode> one = {typed_node("mod:1", "MODULE", "src/m0001.js")};
  const std::vector<WireNode> none;
  auto files_sent = [&](const std::vector<WireNode>* modules) {
    std::filesystem::remove(request_log_);
    auto totals = resolve(Language::JsTs, {}, {}, nullptr, modules);
    EXPECT_TRUE(totals.ok()) << totals.error().chain();
    std::vector<std::string> files;
    for (const nlohmann::json& request : requests()) files.push_back(request["nodes"][0]["file"]);
    return files;
  };
  const std::vector<std::string> all = files_sent(nullptr);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(files_sent(&*stored), all);
  EXPECT_EQ(files_sent(&reversed), std::vector<std::string>(all.rbegin(), all.rend()));
  EXPECT_EQ(files_sent(&one), std::vector<std::string>{"src/m0001.js"});
  EXPECT_TRUE(files_sent(&none).empty());
}

TEST_F(ResolveServerTest, PerFileResolveWithoutFilesSendsNothing) {
  seed_modules(2);
  auto totals = resolve(Language::Python);
  ASSERT_TRUE(totals.ok()) << totals.error().chain();
  EXPECT_TRUE(totals->empty());
  EXPECT_EQ(events_.at(0).field("files"), "0");
  EXPECT_TRUE(timings_.empty());
  EXPECT_TRUE(progress_.empty());
  EXPECT_TRUE(requests().empty());
}

TEST_F(ResolveServerTest, PerFileResolveStopsAtAFailingReply) {
  commit({typed_node("mod:a", "MODULE", "src/a.js"), typed_node("mod:b", "MODULE", "src/b.js"),
          typed_node("mod:f", "MODULE", "src/fail.js"), typed_node("mod:z", "MODULE", "src/z.js")});
  auto totals = resolve(Language::JsTs);
  ASSERT_FALSE(totals.ok());
  EXPECT_EQ(totals.error().display(), "Resolve daemon error for cmd 'resolve-file': asked to fail");
  EXPECT_TRUE(timings_.empty()) << "nothing of the run is committed before its 500th file";
  // The files go in the server's order; the one after the failing file may
  // have been sent ahead of the failing reply.
  std::vector<std::string> sent;
  for (const nlohmann::json& request : requests()) sent.push_back(request["nodes"][0]["file"]);
  std::vector<std::string> in_order = {"src/a.js", "src/b.js", "src/fail.js", "src/z.js"};
  ASSERT_GE(sent.size(), 3u);
  in_order.resize(sent.size());
  EXPECT_EQ(sent, in_order);
  EXPECT_TRUE(nodes_in(kVirtual).empty());
  // Its reply was dropped: the worker answers the next request with that
  // request's own reply.
  const ResolveRequest next{"ok-empty", {}, {}, {}};
  const std::vector<uint8_t> payload = next.serialize();
  auto reply = pool_->request(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
  ASSERT_TRUE(reply.ok()) << reply.error().chain();
  auto answer = ResolveResponse::deserialize({reinterpret_cast<const uint8_t*>(reply->data()), reply->size()});
  ASSERT_TRUE(answer.ok());
  auto output = std::move(answer).value().into_output();
  ASSERT_TRUE(output.ok());
  EXPECT_TRUE(output->empty());
}

// --- single-worker node streaming ------------------------------------------------

TEST_F(ResolveServerTest, NodeStreamingSendsTheSameProgramWithEachCommand) {
  commit({typed_node("fn:js", "FUNCTION", "src/a.js"), typed_node("cls:ts", "CLASS", "src/b.ts"), typed_node("fn:py", "FUNCTION", "src/c.py"),
          typed_node("scope:js", "SCOPE", "src/a.js"), typed_node("var:js", "VARIABLE", "src/a.js")},
         {{"var:js", "fn:js", "ASSIGNED_FROM", std::nullopt}, {"fn:js", "cls:ts", "CALLS", std::nullopt}});
  const std::vector<StreamCommand> commands = {{"js-imports", {{"pkg", "svc/index.ts", "svc"}}}, {"js-globals", {}}};
  auto outputs = stream_nodes_to_worker(client(), {Language::JsTs}, commands, *pool_, config::null_log_sink());
  ASSERT_TRUE(outputs.ok()) << outputs.error().chain();
  ASSERT_EQ(outputs->size(), 2u);
  EXPECT_EQ((*outputs)[0].cmd, "js-imports");
  EXPECT_EQ((*outputs)[1].output.nodes.size(), 3u);  // one per streamed node

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["nodes"], sent[1]["nodes"]);
  EXPECT_EQ(sent[0]["edges"], sent[1]["edges"]);
  std::vector<std::string> types;
  for (const auto& n : sent[0]["nodes"]) types.push_back(n["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"FUNCTION", "VARIABLE", "CLASS"}));
  ASSERT_EQ(sent[0]["edges"].size(), 1u);
  EXPECT_EQ(sent[0]["edges"][0]["type"], "ASSIGNED_FROM");
  EXPECT_TRUE(sent[0].contains("workspace_packages"));
  EXPECT_FALSE(sent[1].contains("workspace_packages"));
}

TEST_F(ResolveServerTest, NodeStreamingSendsOnlyTheSelectedTypesInStreamOrder) {
  commit({typed_node("cls:py", "CLASS", "src/c.py"), typed_node("fn:py", "FUNCTION", "src/c.py"),
          typed_node("p:py", "PARAMETER", "src/c.py"), typed_node("v:py", "VARIABLE", "src/c.py"),
          typed_node("m:py", "MODULE", "src/c.py")},
         {{"v:py", "fn:py", "ASSIGNED_FROM", std::nullopt}});
  // The selection's own order does not matter: the stream's does.
  StreamSelection selection;
  selection.node_types = {"MODULE", "CLASS", "FUNCTION"};
  selection.edges = false;
  auto outputs = stream_nodes_to_worker(client(), {Language::Python}, {{"py", {}}}, *pool_, config::null_log_sink(),
                                        selection);
  ASSERT_TRUE(outputs.ok()) << outputs.error().chain();
  // With a second connection the types are asked for two at a time: the
  // same request, in the same order, also for an odd number of types.
  auto beside = quor::QuorClient::connect(server_->socket_path());
  ASSERT_TRUE(beside.ok()) << beside.error().message();
  outputs = stream_nodes_to_worker(client(), {Language::Python}, {{"py", {}}}, *pool_, config::null_log_sink(),
                                   selection, &beside.value());
  ASSERT_TRUE(outputs.ok()) << outputs.error().chain();
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  std::vector<std::string> types;
  for (const auto& n : sent[0]["nodes"]) types.push_back(n["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"FUNCTION", "CLASS", "MODULE"}));
  EXPECT_TRUE(!sent[0].contains("edges") || sent[0]["edges"].empty());
  EXPECT_EQ(sent[1], sent[0]);
}

// The nodes an analysis committed, kept as it goes: a stream that takes
// them where it can sends the request a read of everything from the server
// sends. A type with a node the keeper did not see (INTERFACE), with a node
// committed twice (CALL) or with one whose metadata names "__exported"
// (METHOD) is read from the server.
TEST_F(ResolveServerTest, NodeStreamingFromCommittedNodesEqualsTheServersRead) {
  StreamSelection selection;
  selection.node_types = {"IMPORT", "FUNCTION", "VARIABLE", "CLASS", "CALL", "METHOD", "MODULE", "INTERFACE"};
  selection.edges = false;
  CommittedNodes kept(selection.node_types);
  auto node = [](std::string semantic, std::string type, std::string file, std::optional<std::string> metadata,
                 bool exported) {
    WireNode n = typed_node(std::move(semantic), std::move(type), std::move(file));
    n.metadata = std::move(metadata);
    n.exported = exported;
    return n;
  };
  const std::vector<WireNode> first = {
      node("kt:a", "MODULE", "src/A.kt", R"({"_generation":1,"package":"a"})", false),
      node("kt:a#A", "CLASS", "src/A.kt", R"({"line":3,"column":0,"qualifiedName":"a.A"})", true),
      node("kt:a#f", "FUNCTION", "src/A.kt", std::nullopt, true),
      node("kt:a#g", "FUNCTION", "src/A.kt", "{}", true),
      node("kt:a#call", "CALL", "src/A.kt", R"({"line":5,"method":"f","endLine":5})", false),
      node("kt:a#dup", "CALL", "src/A.kt", R"({"line":6})", false),
      node("kt:a#p", "PARAMETER", "src/A.kt", R"({"line":3})", false),
      node("py:c#call", "CALL", "src/c.py", R"({"line":1})", false),
  };
  commit(first);
  kept.add(std::make_shared<const std::vector<WireNode>>(first));
  const std::vector<WireNode> second = {
      node("kt:b", "MODULE", "src/B.kt", R"({"package":"b"})", false),
      node("kt:b#m", "METHOD", "src/B.kt", R"({"__exported":false,"line":2})", true),
      node("kt:b#i", "IMPORT", "src/B.kt", "{not json", true),
      node("kt:b#v", "VARIABLE", "src/B.kt", "[1]", true),
      node("kt:b#w", "VARIABLE", "src/B.kt", R"( {"line":4} )", true),
      node("kt:a#dup", "CALL", "src/B.kt", R"({"line":7})", false),
  };
  commit(second);
  kept.add(std::make_shared<const std::vector<WireNode>>(second));
  commit({node("kt:c#I", "INTERFACE", "src/C.kt", R"({"line":1})", true)});

  for (const auto& [type, known] : std::vector<std::pair<std::string, bool>>{
           {"CLASS", true}, {"FUNCTION", true}, {"VARIABLE", true}, {"IMPORT", true}, {"MODULE", true},
           {"CALL", false}, {"METHOD", false}, {"INTERFACE", false}}) {
    auto ids = client().find_by_type(type);
    ASSERT_TRUE(ids.ok()) << ids.error().message();
    EXPECT_FALSE(ids->empty()) << type;
    EXPECT_EQ(kept.records_of(*ids).has_value(), known) << type;
  }
  auto read = stream_nodes_to_worker(client(), {Language::Kotlin}, {{"kt", {}}}, *pool_, config::null_log_sink(),
                                     selection);
  ASSERT_TRUE(read.ok()) << read.error().chain();
  auto from_kept = stream_nodes_to_worker(client(), {Language::Kotlin}, {{"kt", {}}}, *pool_, config::null_log_sink(),
                                          selection, nullptr, &kept);
  ASSERT_TRUE(from_kept.ok()) << from_kept.error().chain();
  auto beside = quor::QuorClient::connect(server_->socket_path());
  ASSERT_TRUE(beside.ok()) << beside.error().message();
  auto paired = stream_nodes_to_worker(client(), {Language::Kotlin}, {{"kt", {}}}, *pool_, config::null_log_sink(),
                                       selection, &beside.value(), &kept);
  ASSERT_TRUE(paired.ok()) << paired.error().chain();
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["nodes"].size(), 12u);
  EXPECT_EQ(sent[1], sent[0]);
  EXPECT_EQ(sent[2], sent[0]);
}

// The facts a step keeps between runs: read again for the files that
// changed (one edited, one deleted, one new), they are byte for byte those
// a read of everything gives, in the same request order; a kept form of
// another key or generation, or damaged, is not used.
TEST_F(ResolveServerTest, KeptFactsReadAgainByFileEqualAFreshRead) {
  StreamSelection selection;
  selection.types_needing_key = {"REFERENCE"};
  selection.needed_key = "inlineModule";
  selection.edge_source_types = {"VARIABLE"};
  const std::string key = StreamIndex::key_of({Language::Rust}, selection);
  auto with_meta = [](WireNode n, std::string metadata) {
    n.metadata = std::move(metadata);
    return n;
  };
  commit({typed_node("a:fn", "FUNCTION", "src/a.rs"), typed_node("a:v", "VARIABLE", "src/a.rs"),
          typed_node("a:call", "CALL", "src/a.rs"), typed_node("a:ref", "REFERENCE", "src/a.rs"),
          with_meta(typed_node("a:inref", "REFERENCE", "src/a.rs"), R"({"inlineModule":"inner"})"),
          typed_node("b:fn", "FUNCTION", "src/b.rs"), typed_node("b:v", "VARIABLE", "src/b.rs"),
          typed_node("b:p", "PARAMETER", "src/b.rs"), typed_node("js:fn", "FUNCTION", "src/c.js")},
         {{"a:v", "a:call", "ASSIGNED_FROM", std::nullopt}, {"b:v", "b:fn", "ASSIGNED_FROM", std::nullopt},
          {"b:p", "b:fn", "ASSIGNED_FROM", std::nullopt}});
  auto first = StreamIndex::query_all(client(), {Language::Rust}, selection, config::null_log_sink());
  ASSERT_TRUE(first.ok()) << first.error().chain();
  EXPECT_EQ(first->node_count(), 7u);  // no plain reference, no JavaScript
  EXPECT_EQ(first->edge_count(), 2u);  // not from the parameter
  EXPECT_EQ(first->file_count(), 2u);
  const std::string kept = first->encode(key, 1);

  // a.rs edited, b.rs deleted, d.rs new.
  commit({typed_node("a:fn2", "FUNCTION", "src/a.rs"), typed_node("a:v", "VARIABLE", "src/a.rs"),
          typed_node("a:call2", "CALL", "src/a.rs"), typed_node("d:v", "VARIABLE", "src/d.rs"),
          typed_node("d:call", "CALL", "src/d.rs")},
         {{"a:v", "a:call2", "ASSIGNED_FROM", std::nullopt}, {"d:v", "d:call", "ASSIGNED_FROM", std::nullopt}});
  ASSERT_TRUE(client().commit_batch(std::vector<std::string>{"src/b.rs"}, {}, {}, false).ok());

  // Decoded over bytes kept elsewhere (a mapped file), the texts are read
  // where they are; written again in parts, before and after a refresh,
  // the parts are the saved form.
  const auto kept_bytes = std::make_shared<const std::string>(kept);
  std::optional<StreamIndex> index = StreamIndex::decode(kept_bytes, *kept_bytes, key, 2);
  ASSERT_TRUE(index.has_value());
  std::deque<std::string> held;
  std::vector<std::string_view> parts = index->encode_parts(key, 1, held);
  std::string joined;
  for (const std::string_view part : parts) joined.append(part);
  EXPECT_EQ(joined, kept);
  ASSERT_TRUE(index->refresh_files(client(), {"src/a.rs", "src/b.rs", "src/d.rs"}, {Language::Rust}, selection).ok());
  auto fresh = StreamIndex::query_all(client(), {Language::Rust}, selection, config::null_log_sink());
  ASSERT_TRUE(fresh.ok()) << fresh.error().chain();
  EXPECT_EQ(index->encode(key, 2), fresh->encode(key, 2));
  parts = index->encode_parts(key, 2, held);
  joined.clear();
  for (const std::string_view part : parts) joined.append(part);
  EXPECT_EQ(joined, fresh->encode(key, 2));
  EXPECT_EQ(index->node_count(), 5u);
  EXPECT_EQ(index->edge_count(), 2u);
  // A refresh's texts are kept apart from the decoded ones: a second one
  // reads both, and both read after its merge.
  auto edit_a = [&](const char* fn, const char* call) {
    commit({typed_node(fn, "FUNCTION", "src/a.rs"), typed_node("a:v", "VARIABLE", "src/a.rs"),
            typed_node(call, "CALL", "src/a.rs")},
           {{"a:v", call, "ASSIGNED_FROM", std::nullopt}});
  };
  edit_a("a:fn3", "a:call3");
  std::optional<StreamIndex> twice = StreamIndex::decode(kept, key, 2);
  ASSERT_TRUE(twice.has_value());
  ASSERT_TRUE(twice->refresh_files(client(), {"src/a.rs", "src/b.rs", "src/d.rs"}, {Language::Rust}, selection).ok());
  edit_a("a:fn4", "a:call4");
  ASSERT_TRUE(twice->refresh_files(client(), {"src/a.rs"}, {Language::Rust}, selection).ok());
  auto fresh_twice = StreamIndex::query_all(client(), {Language::Rust}, selection, config::null_log_sink());
  ASSERT_TRUE(fresh_twice.ok()) << fresh_twice.error().chain();
  // The first refresh's chunk, mostly let go by the second, is packed down
  // to d.rs's node and edge texts, which read the same.
  for (const bool packed : {false, true}) {
    if (packed) twice->drop_unused_chunks();
    EXPECT_EQ(twice->encode(key, 3), fresh_twice->encode(key, 3)) << packed;
    EXPECT_EQ(twice->request({"rust-cross-methods", {}}), fresh_twice->request({"rust-cross-methods", {}})) << packed;
  }
  edit_a("a:fn2", "a:call2");
  // A refresh that fails midway (d.rs's edge leads out of it, after a.rs
  // was read) leaves the facts as they were.
  const std::string before = index->encode(key, 2);
  const std::vector<uint8_t> before_request = index->request({"rust-cross-methods", {}});
  const std::vector<WireNode> d_nodes = {typed_node("d:v", "VARIABLE", "src/d.rs"),
                                         typed_node("d:call", "CALL", "src/d.rs")};
  commit(d_nodes, {{"d:v", "d:call", "ASSIGNED_FROM", std::nullopt}, {"d:v", "a:fn2", "ASSIGNED_FROM", std::nullopt}});
  EXPECT_FALSE(index->refresh_files(client(), {"src/a.rs", "src/d.rs"}, {Language::Rust}, selection).ok());
  EXPECT_EQ(index->encode(key, 2), before);
  EXPECT_EQ(index->request({"rust-cross-methods", {}}), before_request);
  commit(d_nodes, {{"d:v", "d:call", "ASSIGNED_FROM", std::nullopt}});

  // The request made from the facts in place is the one a payload filled
  // with them gives.
  const StreamCommand command{"rust-cross-methods", {{"pkg", "src/lib.rs", ""}}};
  ResolvePayload payload;
  fresh->fill(payload);
  EXPECT_EQ(index->request(command), payload.for_command(command.cmd, command.workspace_packages));
  // A command that reads no facts is sent none; a state path goes along.
  const StreamCommand bare{"rust-globals", {}, "/kept/state.bin", false};
  const nlohmann::json bare_request = nlohmann::json::from_msgpack(index->request(bare));
  EXPECT_EQ(bare_request["cmd"], "rust-globals");
  EXPECT_TRUE(bare_request["nodes"].empty());
  EXPECT_FALSE(bare_request.contains("edges"));
  EXPECT_EQ(bare_request["state"], "/kept/state.bin");
  auto outputs = [&](const StreamIndex& facts) {
    return send_stream_commands([&](const StreamCommand& c) { return facts.request(c); }, {command}, *pool_);
  };
  ASSERT_TRUE(outputs(*index).ok());
  ASSERT_TRUE(outputs(*fresh).ok());
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], sent[1]);
  std::vector<std::string> types;
  for (const auto& n : sent[0]["nodes"]) types.push_back(n["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"FUNCTION", "VARIABLE", "VARIABLE", "CALL", "CALL"}));

  const std::string other_key = StreamIndex::key_of({Language::Rust}, {});
  const struct {
    const char* what;
    std::string bytes;
    std::string key;
    uint64_t generation;
  } refused[] = {
      {"another selection", kept, other_key, 2},
      {"written by this run", kept, key, 1},
      {"written by a later run", kept, key, 0},
      {"cut short", kept.substr(0, kept.size() - 1), key, 2},
      {"trailing bytes", kept + "x", key, 2},
      {"another version", std::string(kept).replace(4, 1, "\x02"), key, 2},
      {"not a kept form", "{}", key, 2},
  };
  for (const auto& c : refused) EXPECT_FALSE(StreamIndex::decode(c.bytes, c.key, c.generation)) << c.what;
  // A name that cannot stand in a query is refused before anything is read.
  EXPECT_FALSE(index->refresh_files(client(), {"src/a\"b.rs"}, {Language::Rust}, selection).ok());
  EXPECT_FALSE(StreamIndex::file_is_queryable("src/a\nb.rs"));
  EXPECT_TRUE(StreamIndex::file_is_queryable("src/a b.rs"));
}

// The file of each of a few ids among many nodes is the one a lookup of
// every id gives; an id not asked about or not held is of no file.
TEST_F(ResolveServerTest, FileLookupOfSomeIdsAnswersAsTheWholeLookup) {
  StreamSelection selection;
  std::vector<WireNode> nodes = {typed_node("src/a.rs#fn:tail1234", "FUNCTION", "src/a.rs"),
                                 typed_node("src/b.rs#fn:tail1234", "FUNCTION", "src/b.rs"),
                                 typed_node("x", "FUNCTION", "src/c.rs")};
  for (int i = 0; i < 300; ++i) {
    nodes.push_back(typed_node(fmt::format("src/m{}.rs#v{}", i % 7, i), "VARIABLE", fmt::format("src/m{}.rs", i % 7)));
  }
  commit(nodes, {});
  auto facts = StreamIndex::query_all(client(), {Language::Rust}, selection, config::null_log_sink());
  ASSERT_TRUE(facts.ok()) << facts.error().chain();
  ASSERT_EQ(facts->node_count(), nodes.size());
  // The ids the store gave the nodes, by file.
  std::vector<std::string> ids;
  std::map<std::string, std::vector<std::string>> ids_in;
  for (const std::string file : {"src/a.rs", "src/b.rs", "src/c.rs", "src/m0.rs", "src/m1.rs", "src/m2.rs",
                                 "src/m3.rs", "src/m4.rs", "src/m5.rs", "src/m6.rs"}) {
    for (const WireNode& n : nodes_in(file)) {
      ids.push_back(n.id);
      ids_in[file].push_back(n.id);
    }
  }
  ASSERT_EQ(ids.size(), nodes.size());
  const SourceFileOf whole = facts->file_lookup();
  const std::string missing = "src/z.rs#fn:tail1234";
  // An id of a held one's length and last bytes that is not held itself
  // passes the sieve and is refused by the exact look-up after it; an empty
  // and a one-byte id are asked about too.
  std::string twin = ids_in["src/b.rs"].at(0);
  twin[0] = twin[0] == '1' ? '2' : '1';
  ASSERT_EQ(std::find(ids.begin(), ids.end(), twin), ids.end());
  const std::vector<std::string> not_held = {missing, twin, "", "7"};
  std::unordered_set<std::string_view> asked = {ids_in["src/a.rs"].at(0), ids_in["src/c.rs"].at(0)};
  asked.insert(not_held.begin(), not_held.end());
  for (size_t i = 3; i < ids.size(); i += 37) asked.insert(ids[i]);
  const SourceFileOf some = facts->file_lookup(&asked);
  size_t answered = 0;
  for (const std::string& id : ids) {
    ASSERT_FALSE(whole(id).empty()) << id;
    EXPECT_EQ(some(id), asked.contains(id) ? whole(id) : std::string_view()) << id;
    answered += asked.contains(id) ? 1 : 0;
  }
  EXPECT_EQ(answered, asked.size() - not_held.size());
  for (const std::string& id : not_held) {
    EXPECT_EQ(some(id), "") << id;
    EXPECT_EQ(whole(id), "") << id;
  }
}

// The facts read with a second connection are byte for byte those read on
// one, over a type with more nodes than one window of encoding takes (8
// pieces of 1,024). A second connection whose query fails is a warning:
// that type and the rest are read on the main connection alone.
TEST_F(ResolveServerTest, FactsReadWithASecondConnectionEqualThoseReadOnOne) {
  using quor::testing::FakePeer;
  using quor::testing::FakeServer;
  using quor::testing::Mp;
  using quor::testing::Unpacked;
  StreamSelection selection;
  selection.edge_source_types = {"VARIABLE"};
  std::vector<WireNode> nodes;
  for (int i = 0; i < 8 * 1024 + 300; ++i) {
    nodes.push_back(typed_node("f" + std::to_string(i), "FUNCTION", "src/m" + std::to_string(i % 37) + ".rs"));
  }
  for (const std::string type : {"VARIABLE", "CALL", "MODULE", "STRUCT", "METHOD"}) {
    nodes.push_back(typed_node("a:" + type, type, "src/a.rs"));
  }
  commit(nodes, {{"a:VARIABLE", "a:CALL", "ASSIGNED_FROM", std::nullopt}});
  const std::string key = StreamIndex::key_of({Language::Rust}, selection);
  const auto read = [&](quor::QuorClient* beside, const config::LogSink& log) {
    auto index = StreamIndex::query_all(client(), {Language::Rust}, selection, log, beside);
    EXPECT_TRUE(index.ok()) << index.error().chain();
    return index.ok() ? index->encode(key, 1) : std::string();
  };
  auto one = StreamIndex::query_all(client(), {Language::Rust}, selection, config::null_log_sink());
  ASSERT_TRUE(one.ok()) << one.error().chain();
  EXPECT_EQ(one->node_count(), nodes.size());
  EXPECT_EQ(one->edge_count(), 1u);
  const std::string want = one->encode(key, 1);

  auto beside = quor::QuorClient::connect(server_->socket_path());
  ASSERT_TRUE(beside.ok()) << beside.error().message();
  EXPECT_EQ(read(&beside.value(), config::null_log_sink()), want);

  std::atomic<int> asked{0};
  FakeServer refusing([&asked](FakePeer& peer) {
    peer.answer_hello();
    while (auto request = peer.read_frame()) {
      const Unpacked unpacked(*request);
      if (unpacked.text("cmd") == "queryNodes") ++asked;
      Mp reply;
      reply.map(2).str("requestId").str(unpacked.text("requestId").value_or("")).str("error").str("query refused");
      peer.send_frame(reply.bytes());
    }
  });
  auto failing = quor::QuorClient::connect(refusing.path());
  ASSERT_TRUE(failing.ok()) << failing.error().message();
  std::vector<LogEvent> events;
  EXPECT_EQ(read(&failing.value(), [&](const LogEvent& e) { events.push_back(e); }), want);
  EXPECT_EQ(asked.load(), 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, LogLevel::kWarn);
  EXPECT_THAT(events[0].field("error"), HasSubstr("query refused"));
  EXPECT_FALSE(events[0].field("node_type").empty());
}

// A full run's facts taken from its commits are byte for byte those read
// back, with and without a second connection. The commits hold a file
// split over two of them, a file committed again (its first nodes gone),
// a node whose stored form only the server knows, nodes the selection
// does not send, a type it does not read, another language's file, and
// more commits than are made at once. The types the server holds other ids
// of (one committed past the analysis), or whose form is not sure, are
// read back; the rest are taken.
TEST_F(ResolveServerTest, FactsTakenFromTheCommitsEqualThoseReadBack) {
  StreamSelection selection;
  selection.project = "app";
  selection.types_needing_key = {"REFERENCE"};
  selection.needed_key = "inlineModule";
  selection.edge_source_types = {"VARIABLE", "PARAMETER"};
  const std::string key = StreamIndex::key_of({Language::Rust}, selection);
  auto with_meta = [](WireNode n, std::string metadata) {
    n.metadata = std::move(metadata);
    return n;
  };
  struct Commit {
    std::vector<std::string> files;  // the files it replaces
    std::vector<WireNode> nodes;
    std::vector<WireEdge> edges;
  };
  std::vector<Commit> commits = {
      {{"src/a.rs", "src/b.rs", "src/c.js"},
       {with_meta(typed_node("a:fn", "FUNCTION", "src/a.rs"), R"({"line":1})"),
        typed_node("a:v", "VARIABLE", "src/a.rs"), typed_node("a:p", "PARAMETER", "src/a.rs"),
        typed_node("a:call", "CALL", "src/a.rs"), typed_node("a:ref", "REFERENCE", "src/a.rs"),
        with_meta(typed_node("a:inref", "REFERENCE", "src/a.rs"), R"({"inlineModule":"inner"})"),
        typed_node("a:metric", "METRIC", "src/a.rs"), typed_node("b:fn", "FUNCTION", "src/b.rs"),
        typed_node("b:old", "CALL", "src/b.rs"), typed_node("js:fn", "FUNCTION", "src/c.js")},
       {{"a:v", "a:call", "ASSIGNED_FROM", std::nullopt},
        {"a:p", "a:fn", "ASSIGNED_FROM", std::nullopt},
        {"a:call", "a:fn", "ASSIGNED_FROM", std::nullopt}}},
      // More of a.rs, which this commit does not replace.
      {{"src/d.rs"},
       {typed_node("a:st", "STRUCT", "src/a.rs"), typed_node("a:w", "VARIABLE", "src/a.rs"),
        with_meta(typed_node("d:m", "METHOD", "src/d.rs"), R"({"__exported":false})"),
        typed_node("d:t", "TRAIT", "src/d.rs")},
       {{"a:w", "a:st", "ASSIGNED_FROM", std::nullopt}}},
      // b.rs committed again: its first CALL is gone.
      {{"src/b.rs"},
       {typed_node("b:fn", "FUNCTION", "src/b.rs"), typed_node("b:new", "CALL", "src/b.rs"),
        typed_node("b:v", "VARIABLE", "src/b.rs")},
       {{"b:v", "b:new", "ASSIGNED_FROM", std::nullopt}}},
  };
  for (int i = 0; i < 9; ++i) {
    const std::string file = fmt::format("src/m{}.rs", i);
    commits.push_back({{file}, {typed_node(fmt::format("m{}:v", i), "VARIABLE", file)}, {}});
  }
  // The project's ids, as the analysis writes them.
  const auto in_project = [](WireNode& n) { n.id = *n.semantic_id = "tessary://app/" + *n.file + "#" + n.id; };
  std::map<std::string, std::string> uri;
  for (Commit& c : commits) {
    for (WireNode& n : c.nodes) {
      const std::string local = n.id;
      in_project(n);
      uri[local] = n.id;
    }
    for (WireEdge& e : c.edges) {
      e.src = uri.at(e.src);
      e.dst = uri.at(e.dst);
    }
  }
  for (const Commit& c : commits) ASSERT_TRUE(client().commit_batch(c.files, c.nodes, c.edges, false).ok());
  // A STRUCT the analysis did not commit: its type is read back.
  WireNode elsewhere = typed_node("e:st", "STRUCT", "src/e.rs");
  in_project(elsewhere);
  const Commit past{{"src/e.rs"}, {elsewhere}, {}};
  ASSERT_TRUE(client().commit_batch(past.files, past.nodes, past.edges, false).ok());
  auto read = StreamIndex::query_all(client(), {Language::Rust}, selection, config::null_log_sink());
  ASSERT_TRUE(read.ok()) << read.error().chain();
  EXPECT_EQ(read->node_count(), 22u);  // no plain reference, metric or JavaScript
  EXPECT_EQ(read->edge_count(), 4u);  // not from the CALL
  const std::string want = read->encode(key, 1);
  const StreamCommand command{"rust-cross-methods", {}};
  const std::vector<uint8_t> want_request = read->request(command);

  auto beside = quor::QuorClient::connect(server_->socket_path());
  ASSERT_TRUE(beside.ok()) << beside.error().message();
  for (quor::QuorClient* second : {static_cast<quor::QuorClient*>(nullptr), &beside.value()}) {
    SCOPED_TRACE(second ? "with a second connection" : "on one connection");
    CommittedFacts again({Language::Rust}, selection);
    EXPECT_FALSE(again.gathered_for({Language::Rust}, {}));
    EXPECT_TRUE(again.gathered_for({Language::Rust}, selection));
    for (const Commit& c : commits) again.add(std::make_shared<const std::vector<WireNode>>(c.nodes));
    std::vector<LogEvent> events;
    auto taken = StreamIndex::query_all(client(), {Language::Rust}, selection,
                                        [&](const LogEvent& e) { events.push_back(e); }, second, &again);
    ASSERT_TRUE(taken.ok()) << taken.error().chain();
    EXPECT_EQ(taken->encode(key, 1), want);
    EXPECT_EQ(taken->request(command), want_request);
    EXPECT_TRUE(taken->complete());
    const auto event = std::find_if(events.begin(), events.end(), [](const LogEvent& e) {
      return e.message == "Resolver facts taken from the analysis commits";
    });
    ASSERT_NE(event, events.end());
    // CALL (b.rs's first one gone), METHOD (its form not sure), FUNCTION
    // (b.rs's committed twice) and STRUCT (one committed elsewhere) are
    // read back.
    EXPECT_EQ(event->field("types_read"), "4");
    // Given up once taken: a second read takes nothing and reads all.
    events.clear();
    auto all = StreamIndex::query_all(client(), {Language::Rust}, selection,
                                      [&](const LogEvent& e) { events.push_back(e); }, second, &again);
    ASSERT_TRUE(all.ok()) << all.error().chain();
    EXPECT_EQ(all->encode(key, 1), want);
  }
}

TEST_F(ResolveServerTest, NodeStreamingStopsAtTheFirstFailingCommand) {
  commit({typed_node("fn:js", "FUNCTION", "src/a.js")});
  const std::vector<StreamCommand> commands = {{"first", {}}, {"fail", {}}, {"third", {}}};
  auto outputs = stream_nodes_to_worker(client(), {Language::JsTs}, commands, *pool_, config::null_log_sink());
  ASSERT_FALSE(outputs.ok());
  EXPECT_EQ(outputs.error().display(), "Resolve daemon error for cmd 'fail': asked to fail");
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  // Commands with the same packages share one encoding: each still carries the nodes.
  ASSERT_EQ(sent[1]["nodes"].size(), 1u);
  EXPECT_EQ(sent[0]["nodes"], sent[1]["nodes"]);
  EXPECT_EQ(sent[1]["cmd"], "fail");
}

TEST_F(ResolveServerTest, NodeStreamingWithNothingSelectedSendsNothing) {
  commit({typed_node("fn:py", "FUNCTION", "src/c.py"), typed_node("v:py", "VARIABLE", "src/c.py")},
         {{"v:py", "fn:py", "ASSIGNED_FROM", std::nullopt}});
  auto outputs = stream_nodes_to_worker(client(), {Language::JsTs, Language::Rust}, {{"x", {}}}, *pool_,
                                        config::null_log_sink());
  ASSERT_TRUE(outputs.ok());
  EXPECT_TRUE(outputs->empty());
  EXPECT_TRUE(requests().empty());
}

// A scripted server: the node queries find one node, the edge query fails.
TEST(NodeStreamEdgeQueryTest, AFailedEdgeQueryIsAWarningAndContributesNoEdges) {
  using quor::testing::FakePeer;
  using quor::testing::FakeServer;
  using quor::testing::Mp;
  using quor::testing::Unpacked;
  FakeServer server([](FakePeer& peer) {
    peer.answer_hello();
    bool first = true;
    while (auto request = peer.read_frame()) {
      const Unpacked unpacked(*request);
      const std::string id = unpacked.text("requestId").value_or("");
      Mp reply;
      if (unpacked.text("cmd") == "queryNodes") {
        reply.map(3).str("requestId").str(id).str("nodes");
        if (first) {
          reply.arr(1).map(4).str("id").str("1").str("nodeType").str("IMPORT_BINDING").str("file").str("a.js")
              .str("exported").boolean(false);
        } else {
          reply.arr(0);
        }
        reply.str("done").boolean(true);
        first = false;
      } else {
        reply.map(2).str("requestId").str(id).str("error").str("query refused");
      }
      peer.send_frame(reply.bytes());
    }
  });
  auto client = quor::QuorClient::connect(server.path());
  ASSERT_TRUE(client.ok()) << client.error().message();

  process_pool::PoolConfig config;
  config.program = std::string(TESSARY_PLUGIN_STANDINS) + "/resolve_worker.py";
  config.args = {"--daemon"};
  auto pool = process_pool::ProcessPool::create(config, 1);
  ASSERT_TRUE(pool.ok());
  std::vector<LogEvent> events;
  auto outputs = stream_nodes_to_worker(*client, {Language::JsTs}, {{"cmd", {}}}, **pool,
                                        [&](const LogEvent& e) { events.push_back(e); });
  (*pool)->shutdown();
  ASSERT_TRUE(outputs.ok()) << outputs.error().chain();
  ASSERT_EQ(outputs->size(), 1u);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].level, LogLevel::kWarn);
  EXPECT_EQ(events[0].field("edge_type"), "ASSIGNED_FROM");
  EXPECT_THAT(events[0].field("error"), HasSubstr("query refused"));
  EXPECT_EQ(events[1].message, "Streamed nodes to single worker");
  EXPECT_EQ(events[1].field("total_nodes"), "1");
  EXPECT_EQ(events[1].field("total_edges"), "0");
}

}  // namespace
}  // namespace tessary::plugin
