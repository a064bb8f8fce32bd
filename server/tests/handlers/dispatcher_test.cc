// The dispatcher: routing and guards of all 66 commands, and the session
// commands it answers itself, over a DatabaseManager of in-memory stores.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <utility>

#include "handlers/graph_dispatcher.h"
#include "memory_store.h"
#include "response_fields.h"
#include "sched/background_work.h"

namespace quor::handlers {
namespace {

using testing::error_of;

using protocol::Request;
using protocol::Response;
using runtime::ConnectionState;
using testing::MemoryStore;

// Builds one default-constructed request per index, in the order of the command variant. The pack
// expands inside the braces, so a sequence 0, 1, 2 gives three requests whose index() is 0, 1 and
// 2.
template <size_t... I>
std::vector<Request> every_command(std::index_sequence<I...>) {
  return {Request{Request::Command(std::in_place_index<I>)}...};
}

// Takes the length from kCommandCount, so a command added to the protocol joins the routing test
// without a change here.
std::vector<Request> every_command() { return every_command(std::make_index_sequence<protocol::kCommandCount>()); }

// Each call of these functions makes a new, empty store and ignores the path, so nothing written
// to one store is seen by a later open. The lock handed out is a default-constructed one, not one
// taken on a directory.
graph::StoreFactory memory_factory() {
  graph::StoreFactory f;
  f.in_memory = [] { return std::make_unique<MemoryStore>(); };
  f.create_at = [](const std::filesystem::path&) -> GraphResult<std::unique_ptr<graph::GraphStore>> {
    return std::unique_ptr<graph::GraphStore>(std::make_unique<MemoryStore>());
  };
  f.open_or_create = [](const std::filesystem::path&) -> GraphResult<graph::OpenedStore> {
    return graph::OpenedStore{std::make_unique<MemoryStore>(), graph::DbLock()};
  };
  return f;
}

// A reply that is not a CodedError gives nullopt. An EXPECT_NE against a code therefore passes for
// successes and for errors of other kinds alike.
std::optional<std::string> code_of(const Response& r) {
  if (const auto* c = std::get_if<protocol::CodedError>(&r)) return c->code;
  return std::nullopt;
}


// Drives a dispatcher directly, without a socket, over a manager that holds one registered
// database, "default". Tests seed or break that database through default_store_ and send commands
// through run(), with the ConnectionState carrying what the session remembers between calls.
class DispatcherTest : public ::testing::Test {
 protected:
  // The process id in the directory name keeps test processes running side by side apart. Metrics
  // and engine bridge are null here; tests that need them build a second dispatcher over the same
  // manager_.
  DispatcherTest()
      : dir_(std::filesystem::path(::testing::TempDir()) / ("dispatch-" + std::to_string(::getpid()))),
        manager_(dir_, memory_factory(), std::chrono::milliseconds(50)),
        dispatcher_(manager_, DispatcherOptions{nullptr, nullptr, "/project", true}) {
    std::filesystem::create_directories(dir_);
    auto store = std::make_unique<MemoryStore>();
    // Taken before the move below, which leaves the local pointer empty.
    default_store_ = store.get();
    manager_.register_database(
        std::make_shared<graph::Database>("default", std::move(store), graph::DbLock(), false));
  }
  ~DispatcherTest() override { std::filesystem::remove_all(dir_); }

  // The command is taken by value, so a caller can send the same one again. Each call gets a
  // cancel flag of its own.
  Response run(ConnectionState& s, Request::Command c) {
    return dispatcher_.handle_request(s, Request{std::move(c)}, runtime::make_cancel_flag());
  }
  // The reply to the open is dropped, so a failed open would show up only in later commands as a
  // missing database. The caller holds the attachment and releases it where connection counts
  // matter.
  ConnectionState attached(std::string_view mode = "rw") {
    ConnectionState s;
    run(s, Request::OpenDatabase{"default", std::string(mode)});
    return s;
  }

  // The order of these members matters: the manager is built from dir_ and the dispatcher from
  // manager_, and they are destroyed in reverse.
  std::filesystem::path dir_;
  graph::DatabaseManager manager_;
  GraphDispatcher dispatcher_;
  // Not owned; it points into the store held by the "default" database and is valid as long as
  // that database lives.
  MemoryStore* default_store_ = nullptr;
};

// Sends each command three times: without a database, in a read-only session and in a writable
// one. The expected refusal follows from command_guard(), so the test ties the guard table to what
// the dispatcher really does.
TEST_F(DispatcherTest, EveryCommandIsRoutedWithItsGuards) {
  size_t mutating = 0;
  for (Request& request : every_command()) {
    const size_t index = request.index();
    const std::string name(request.wire_name());
    const CommandGuard guard = command_guard(index);
    // The comparison adds 0 or 1, which counts the mutating commands for the check at the end.
    mutating += guard == CommandGuard::Mutating;

    ConnectionState none;
    const Response without = run(none, request.command);
    if (guard == CommandGuard::None) {
      EXPECT_NE(code_of(without), std::optional<std::string>("NO_DATABASE_SELECTED")) << name;
    } else {
      EXPECT_EQ(code_of(without), std::optional<std::string>("NO_DATABASE_SELECTED")) << name;
    }

    // A new session for each command, since some commands, such as CloseDatabase or OpenDatabase,
    // change the session they run in.
    ConnectionState read_only = attached("ro");
    const Response refused = run(read_only, request.command);
    if (guard == CommandGuard::Mutating) {
      EXPECT_EQ(code_of(refused), std::optional<std::string>("READ_ONLY_MODE")) << name;
    } else {
      EXPECT_NE(code_of(refused), std::optional<std::string>("READ_ONLY_MODE")) << name;
    }
    // Gives the attachment back so that connections do not pile up on "default" over the loop. The
    // command may have detached the session already, so the release has to cope with that.
    dispatcher_.release_database(read_only);

    ConnectionState writable = attached();
    const Response answered = run(writable, request.command);
    // The commands carry default arguments, so many may be refused for good reasons. The check
    // rules out just the replies that contain "Internal error".
    EXPECT_EQ(error_of(answered).find("Internal error"), std::string::npos) << name << ": " << error_of(answered);
    dispatcher_.release_database(writable);
  }
  // A command that gains or loses the mutating guard changes this total, which makes such a change
  // a deliberate one.
  EXPECT_EQ(mutating, 17u);
}

TEST_F(DispatcherTest, DatalogCommandsReachTheirEngine) {
  ConnectionState s = attached();
  // An empty text fails at position 0 in both commands. The differing prefixes, "Datalog query
  // parse error" and "Datalog parse error", show which of the two paths answered.
  EXPECT_EQ(error_of(run(s, Request::DatalogQuery{"", false})),
            "Datalog query parse error: Parse error at 0: expected identifier");
  EXPECT_EQ(error_of(run(s, Request::ExecuteDatalog{"", false})),
            "Datalog parse error: Parse error at 0: expected identifier");
  // Without explain the derive engine answers, which needs the real engine;
  // with explain, or with the switch off, the query evaluator answers.
  const char* derive_text = "QUOR_DERIVE_ENGINE: the derive engine requires a storage_v2 GraphEngineV2 backend";
  // MemoryStore is not a GraphEngineV2, so this error proves that the request got as far as the
  // derive engine's entry.
  EXPECT_EQ(error_of(run(s, Request::DatalogQuery{"node(X, \"F\")", false})), derive_text);
  EXPECT_EQ(error_of(run(s, Request::CheckGuarantee{"violation(X) :- node(X, \"F\").", false})), derive_text);
  EXPECT_TRUE(std::holds_alternative<protocol::ExplainedResults>(run(s, Request::DatalogQuery{"node(X, \"F\")", true})));
  ::setenv("QUOR_DERIVE_ENGINE", "oFF", 1);
  // The odd case of "oFF" shows that the switch is read without regard to case. The dispatcher was
  // built before the variable was set, so the switch is also read after construction.
  EXPECT_TRUE(std::holds_alternative<protocol::DatalogResults>(run(s, Request::DatalogQuery{"node(X, \"F\")", false})));
  ::unsetenv("QUOR_DERIVE_ENGINE");
}

TEST_F(DispatcherTest, CypherQueriesReachTheExecutor) {
  ConnectionState s = attached();
  // The default command has an empty query, and the parser's own message shows that the text
  // reached it. On the empty store below, count(*) still yields a result and not an error.
  EXPECT_EQ(error_of(run(s, Request::CypherQuery{})), "Parse error: Parse error at 0: expected keyword 'MATCH'");
  EXPECT_TRUE(std::holds_alternative<protocol::CypherResult>(run(s, Request::CypherQuery{"MATCH (n) RETURN count(*)"})));
}

TEST_F(DispatcherTest, DeriveCommandsNeedTheEngineAndTheSwitch) {
  ConnectionState s = attached();
  // Each entry holds a command, its error with the switch on and its error with the switch off.
  const std::tuple<Request::Command, std::string, std::string> cases[] = {
      {Request::MaterializeDatalog{}, "QUOR_DERIVE_ENGINE: @materialize requires a storage_v2 GraphEngineV2 backend",
       "QUOR_DERIVE_ENGINE: @materialize write-back is a derive-engine-only path; with the kill switch disables ALL "
       "derivation \u2014 there is no legacy fallback since 0.4.0"},
      {Request::ExplainDatalogFact{}, "QUOR_DERIVE_ENGINE: explain_fact requires a storage_v2 GraphEngineV2 backend",
       "QUOR_DERIVE_ENGINE: explain_fact is a derive-engine-only path; with the kill switch off there is no v2 why() "
       "provenance"},
      {Request::SimDatalog{}, "QUOR_DERIVE_ENGINE: sim requires a storage_v2 GraphEngineV2 backend",
       "QUOR_DERIVE_ENGINE: sim is a derive-engine-only path; with the kill switch off there is no v2 what-if overlay"},
      {Request::ExplainDatalogGap{}, "QUOR_DERIVE_ENGINE: explain_gap requires a storage_v2 GraphEngineV2 backend",
       "QUOR_DERIVE_ENGINE: explain_gap is a derive-engine-only path; with the kill switch off there is no v2 "
       "why-not"},
  };
  for (const auto& [command, backend, switched_off] : cases) {
    EXPECT_EQ(error_of(run(s, command)), backend);
    ::setenv("QUOR_DERIVE_ENGINE", "off", 1);
    // Both conditions fail here, as the store is still a MemoryStore. Getting the switch's message
    // shows that the switch is tested before the backend.
    EXPECT_EQ(error_of(run(s, command)), switched_off);
    ::unsetenv("QUOR_DERIVE_ENGINE");
  }
}

TEST_F(DispatcherTest, HelloSetsTheProtocolVersion) {
  ConnectionState s;
  EXPECT_EQ(s.protocol_version, 1u);
  // std::get throws when the reply holds another type, so unpacking a reply also checks its kind,
  // here and in the tests below.
  const auto hello = std::get<protocol::Hello>(run(s, Request::Hello{}));
  EXPECT_EQ(s.protocol_version, 2u);
  // The server reports its own version, 3, while the session takes the one from the request, 2 by
  // default. The two are independent.
  EXPECT_EQ(hello.protocol_version, 3u);
  EXPECT_EQ(hello.server_version, "0.4.0");
  EXPECT_EQ(std::vector<std::string>(hello.features.begin(), hello.features.begin() + 4),
            (std::vector<std::string>{"multiDatabase", "ephemeral", "semanticIds", "streaming"}));
  run(s, Request::Hello{7, std::nullopt});
  // The requested 7 is stored as given, not capped at the server's 3.
  EXPECT_EQ(s.protocol_version, 7u);
  // "datalogDerive" is announced while the derive switch is on.
  EXPECT_EQ(hello.features.back(), "datalogDerive");
  // Just the word "off", in any case, turns the switch off; "0" and the empty string leave it on.
  // The four fixed features then become five.
  for (const auto& [setting, announced] : {std::pair{"OfF", false}, {"on", true}, {"0", true}, {"", true}}) {
    ::setenv("QUOR_DERIVE_ENGINE", setting, 1);
    EXPECT_EQ(std::get<protocol::Hello>(run(s, Request::Hello{})).features.size(), announced ? 5u : 4u) << setting;
  }
  ::unsetenv("QUOR_DERIVE_ENGINE");
}

TEST_F(DispatcherTest, OpenModesAndFailedOpens) {
  ConnectionState s;
  for (const char* mode : {"ro", "readonly", "read-only"}) {
    const auto opened = std::get<protocol::DatabaseOpened>(run(s, Request::OpenDatabase{"default", mode}));
    EXPECT_EQ(opened.mode, "ro") << mode;
    EXPECT_EQ(std::get<protocol::CurrentDatabase>(run(s, Request::CurrentDatabase{})).mode, "ro");
  }
  for (const char* mode : {"rw", "read-write", "readwrite"}) {
    EXPECT_EQ(std::get<protocol::DatabaseOpened>(run(s, Request::OpenDatabase{"default", mode})).mode, "rw") << mode;
  }
  // Any other mode opens read-write (the test is case-sensitive); each open
  // releases the attachment before it, so the count stays at one.
  for (const char* mode : {"RO", "anything", ""}) {
    // Starting from a read-only session makes the "rw" below a result of this open and not a
    // leftover of the one before.
    run(s, Request::OpenDatabase{"default", "ro"});
    EXPECT_EQ(std::get<protocol::DatabaseOpened>(run(s, Request::OpenDatabase{"default", mode})).mode, "rw") << mode;
    EXPECT_EQ(std::get<protocol::CurrentDatabase>(run(s, Request::CurrentDatabase{})).mode, "rw") << mode;
  }
  // Twelve opens have run in this session by now: three read-only, three read-write and two for
  // each of the three other modes.
  EXPECT_EQ(manager_.get("default").value()->connection_count.load(), 1u);
  // A failed open, in a read-only session too, leaves no database attached
  // and the session writable.
  run(s, Request::OpenDatabase{"default", "ro"});
  // The old attachment is released even though the new open fails, so the count below drops from 1
  // to 0.
  EXPECT_EQ(code_of(run(s, Request::OpenDatabase{"missing", "rw"})), std::optional<std::string>("DATABASE_NOT_FOUND"));
  const auto current = std::get<protocol::CurrentDatabase>(run(s, Request::CurrentDatabase{}));
  EXPECT_FALSE(current.database.has_value());
  EXPECT_FALSE(current.mode.has_value());
  EXPECT_TRUE(s.writable);
  EXPECT_EQ(manager_.get("default").value()->connection_count.load(), 0u);
  EXPECT_EQ(error_of(run(s, Request::CloseDatabase{})), "No database currently open");
}

TEST_F(DispatcherTest, BatchMarkers) {
  ConnectionState s;
  // The client number becomes part of the batch id, which the prefix "batch-4-" checks; rfind with
  // position 0 matches at the start of the text.
  s.client_number = 4;
  const std::string first = std::get<protocol::BatchStarted>(run(s, Request::BeginBatch{})).batch_id;
  EXPECT_EQ(first.rfind("batch-4-", 0), 0u);
  EXPECT_EQ(error_of(run(s, Request::BeginBatch{})), "Batch already in progress: " + first);
  EXPECT_TRUE(std::holds_alternative<protocol::Ok>(run(s, Request::AbortBatch{})));
  EXPECT_EQ(error_of(run(s, Request::AbortBatch{})), "No batch in progress");
  // The abort cleared the marker, so a new batch can start in the same session.
  EXPECT_TRUE(std::holds_alternative<protocol::BatchStarted>(run(s, Request::BeginBatch{})));
}

TEST_F(DispatcherTest, DatabaseManagementAndIdentity) {
  ConnectionState s;
  EXPECT_TRUE(std::holds_alternative<protocol::DatabaseCreated>(run(s, Request::CreateDatabase{"scratch", true})));
  EXPECT_EQ(code_of(run(s, Request::CreateDatabase{"scratch", true})), std::optional<std::string>("DATABASE_EXISTS"));
  EXPECT_EQ(code_of(run(s, Request::CreateDatabase{"bad name", true})),
            std::optional<std::string>("INVALID_DATABASE_NAME"));
  run(s, Request::OpenDatabase{"scratch", "rw"});
  // The session itself holds the database open, and that one connection is enough to block the
  // drop.
  EXPECT_EQ(code_of(run(s, Request::DropDatabase{"scratch"})), std::optional<std::string>("DATABASE_IN_USE"));
  EXPECT_EQ(std::get<protocol::DatabaseList>(run(s, Request::ListDatabases{})).databases.size(), 2u);

  // The session is attached to "scratch", which stays empty. The counts below match these records,
  // so the identity is read from "default" and not from the attached database.
  default_store_->put_node(1, "MODULE", "a.rs");
  default_store_->put_node(2, "FUNCTION", "a.rs");
  default_store_->put_edge(1, 2, "CONTAINS");
  const auto who = std::get<protocol::Identity>(run(s, Request::WhoAreYou{}));
  EXPECT_EQ(who.file_count, 1u);
  EXPECT_EQ(who.node_count, 2u);
  EXPECT_EQ(who.edge_count, 1u);
  EXPECT_EQ(who.root, "/project");
  EXPECT_TRUE(who.federated);
  EXPECT_EQ(who.server_version, "0.4.0");

  EXPECT_TRUE(std::holds_alternative<protocol::Ok>(run(s, Request::CloseDatabase{})));
  // The ephemeral database went with its last connection.
  EXPECT_EQ(std::get<protocol::DatabaseList>(run(s, Request::ListDatabases{})).databases.size(), 1u);
  EXPECT_EQ(error_of(run(s, Request::CancelQuery{"r1"})), "CancelQuery is only supported over WebSocket");
  EXPECT_EQ(std::get<protocol::Pong>(run(s, Request::Ping{})).version, "0.4.0");
}

TEST_F(DispatcherTest, StatsWithoutMetricsOrDatabaseAreZero) {
  ConnectionState s;
  const auto stats = std::get<protocol::Stats>(run(s, Request::GetStats{}));
  EXPECT_EQ(stats.node_count, 0u);
  EXPECT_EQ(stats.query_count, 0u);
  EXPECT_TRUE(stats.shard_diagnostics.empty());
  EXPECT_TRUE(stats.top_slow_queries.empty());
  // This value comes from the machine the test runs on, so just its lower bound can be checked.
  EXPECT_GE(stats.memory_percent, 0.0f);
}

TEST_F(DispatcherTest, StatsReadMetricsAndTheAttachedDatabase) {
  runtime::ServerMetrics metrics;
  // The recorded query is the one counted below; the GetStats request does not show up in its own
  // reply.
  metrics.record_query("GetNode", 3);
  GraphDispatcher with_metrics(manager_, DispatcherOptions{&metrics, nullptr, "", false});
  default_store_->put_node(1, "MODULE", "a.rs");
  default_store_->diagnostics.resize(3);
  // Attached through the fixture's dispatcher and used with the other one. That works because the
  // attachment lives in the session and both dispatchers share manager_.
  ConnectionState s = attached();
  const auto stats = std::get<protocol::Stats>(with_metrics.handle_request(s, Request{Request::GetStats{}}, {}));
  EXPECT_EQ(stats.query_count, 1u);
  EXPECT_EQ(stats.node_count, 1u);
  EXPECT_EQ(stats.shard_diagnostics.size(), 3u);
  EXPECT_EQ(stats.delta_size, 0u);
}

TEST(DispatcherWithoutDefaultTest, IdentityCountsAreZeroWithoutDefault) {
  graph::DatabaseManager manager(::testing::TempDir(), memory_factory(), std::chrono::milliseconds(10));
  GraphDispatcher dispatcher(manager, DispatcherOptions{});
  ConnectionState s;
  // With no "default" registered this leaves the session unattached and reports nothing, and the
  // identity below falls back to zero counts.
  dispatcher.attach_default_database(s);
  EXPECT_FALSE(s.database);
  const auto who = std::get<protocol::Identity>(dispatcher.handle_request(s, Request{Request::WhoAreYou{}}, {}));
  EXPECT_EQ(who.node_count, 0u);
  EXPECT_EQ(who.root, "");
  EXPECT_FALSE(who.federated);
}

TEST_F(DispatcherTest, CommitBatchReplacesFileDataThroughTheDispatcher) {
  ConnectionState s = attached();
  default_store_->put_node(1, "FUNCTION", "a.rs");
  Request::CommitBatch commit;
  // Naming the file as changed is what removes node 1, stored under a.rs. Node 2 then takes its
  // place, so the store ends with one node and the delta reports one removal.
  commit.changed_files = {"a.rs"};
  protocol::WireNode n;
  n.id = "2";
  n.file = "a.rs";
  commit.hold_records({n}, {});
  const auto reply = std::get<protocol::BatchCommitted>(run(s, commit));
  EXPECT_EQ(reply.delta.nodes_removed, 1u);
  ASSERT_EQ(default_store_->nodes().size(), 1u);
  EXPECT_TRUE(default_store_->nodes()[0].id == 2);
  // Both sessions are attached to "default" at once, and the mode belongs to the session: the same
  // commit passes in the first and is refused in this one.
  ConnectionState ro = attached("ro");
  EXPECT_EQ(code_of(run(ro, commit)), std::optional<std::string>("READ_ONLY_MODE"));
}

// A disk-backed sharded engine for the concurrent commit's routing: it
// notes whether the commit ran on a background thread.
class ThreadNotingBridge final : public EngineBridge {
 public:
  // Together these four answers describe an engine on disk with no bulk load running and no
  // deletions pending, for which the test expects commit_concurrent to be called.
  bool is_sharded_engine(const graph::GraphStore&) const override { return true; }
  bool is_disk_backed(const graph::GraphStore&) const override { return true; }
  bool in_bulk_load(const graph::GraphStore&) const override { return false; }
  bool has_pending_deletions(const graph::GraphStore&) const override { return false; }
  // Leaves on_background empty, so a commit that wrongly came this way would fail the test's
  // has_value() check.
  GraphResult<storage::IngestResult> ingest(graph::GraphStore&, CommitRecords) override {
    return storage::IngestResult{};
  }
  GraphResult<storage::IngestResult> commit_concurrent(graph::GraphStore&, CommitRecords records,
                                                       const BackgroundHold&) override {
    // Has to be asked inside this call, since the answer depends on the thread that runs it.
    on_background = sched::on_background_thread();
    storage::IngestResult r;
    r.changed_files = std::move(records.changed_files);
    return r;
  }
  GraphStatus compact_level0(graph::GraphStore&) override { return {}; }
  uint64_t compaction_threshold(const graph::GraphStore&) const override { return 8; }
  // Zero segments against a threshold of 8 keeps level 0 below the compaction threshold.
  uint64_t most_level0_segments(const graph::GraphStore&) const override { return 0; }
  GraphStatus durable_clear(graph::GraphStore&) override { return {}; }
  std::optional<ManifestAccess> manifests(graph::GraphStore&) override { return std::nullopt; }

  // Empty means that no concurrent commit has run, false that it ran on a thread not marked as
  // background, true that it ran on a background thread.
  std::optional<bool> on_background;
};

TEST_F(DispatcherTest, OnlyCommitsAboveTheSmallBoundYieldToReadsBesideThem) {
  // Declared before the dispatcher, which keeps a pointer to it, so that it is destroyed after it.
  ThreadNotingBridge bridge;
  GraphDispatcher dispatcher(manager_, DispatcherOptions{nullptr, &bridge, "/project", true});
  ConnectionState s;
  const auto run_here = [&](Request::Command c) {
    return dispatcher.handle_request(s, Request{std::move(c)}, runtime::make_cancel_flag());
  };
  ASSERT_TRUE(std::holds_alternative<protocol::DatabaseOpened>(run_here(Request::OpenDatabase{"default", "rw"})));
  struct Case {
    size_t nodes;
    size_t edges;
    size_t files;
    bool yields;
  };
  // Nodes, edges and changed files are added up against the bound. With a bound of N, the second
  // case gives (N - 1) + 0 + 1 = N and stays small; the third, for an even N, gives N/2 + N/2 + 1
  // = N + 1 and yields. The last one has a single node but N files, so it comes to N + 1 too.
  const Case cases[] = {
      {1, 2, 1, false},                                                 // one file's commit
      {kSmallCommitRecords - 1, 0, 1, false},                           // at the bound
      {kSmallCommitRecords / 2, kSmallCommitRecords / 2, 1, true},      // one record past it
      {3000, 6000, 1, true},                                            // a batch of many files
      {1, 0, kSmallCommitRecords, true},  // few records replacing many files' old ones
  };
  for (const Case& c : cases) {
    Request::CommitBatch commit;
    for (size_t i = 0; i < c.files; ++i) commit.changed_files.push_back("f" + std::to_string(i) + ".rs");
    std::vector<protocol::WireNode> nodes(c.nodes);
    for (size_t i = 0; i < nodes.size(); ++i) nodes[i].id = std::to_string(i + 1);
    // The edges are identical copies; the bridge ignores the records, so just their number
    // matters.
    std::vector<protocol::WireEdge> edges(c.edges, protocol::WireEdge{"1", "2", std::string("CALLS"), std::nullopt});
    commit.hold_records(std::move(nodes), std::move(edges));
    // A read answered just before the commit runs beside it.
    ASSERT_TRUE(std::holds_alternative<protocol::Stats>(run_here(Request::GetStats{})));
    // Clears the note of the previous case, which could otherwise pass for this one's.
    bridge.on_background.reset();
    ASSERT_TRUE(std::holds_alternative<protocol::BatchCommitted>(run_here(commit))) << c.nodes << "+" << c.edges;
    ASSERT_TRUE(bridge.on_background.has_value());
    if (!c.yields) {
      // Holds despite the recent read: a small commit stays off the background thread whether or
      // not reads run beside it.
      EXPECT_FALSE(*bridge.on_background) << c.nodes << "+" << c.edges;
    } else if (sched::answering_requests(sched::kReadsBesideCommit)) {
      // The read is still recent after the commit, so it was when the commit
      // was placed (on a machine slow enough to let it age, either is right).
      EXPECT_TRUE(*bridge.on_background) << c.nodes << "+" << c.edges;
    }
  }
}

// Notes how many nodes could be resolved in each slice, not how many ids were handed over, so a
// failed lookup shows as a smaller number.
class CountingReceiver final : public runtime::NodeSliceReceiver {
 public:
  bool on_slice(std::span<const common::u128> ids, const runtime::NodeResolver& resolver) override {
    slices.push_back(resolver.resolve(ids).size());
    // The receiver always asks for more, so a stream that ends early was ended by the dispatcher.
    return true;
  }
  std::optional<Response> finish(const runtime::NodeResolver&) override { return protocol::Ok{}; }
  std::vector<size_t> slices;
};

TEST_F(DispatcherTest, StreamedQueryNodesHandsSlicesUnderTheLock) {
  for (u128 id = 1; id <= 5; ++id) default_store_->put_node(id, "FUNCTION", "a.rs");
  ConnectionState s = attached();
  CountingReceiver receiver;
  const auto reply = dispatcher_.stream_query_nodes(s, protocol::WireAttrQuery{}, 2, receiver);
  EXPECT_TRUE(reply && std::holds_alternative<protocol::Ok>(*reply));
  // Five nodes in slices of two: two full slices and a last one with the single node left.
  EXPECT_EQ(receiver.slices, (std::vector<size_t>{2, 2, 1}));
  ConnectionState none;
  EXPECT_EQ(code_of(*dispatcher_.stream_query_nodes(none, {}, 2, receiver)),
            std::optional<std::string>("NO_DATABASE_SELECTED"));
}

TEST_F(DispatcherTest, AFailedNodeLookupEndsTheStreamWithTheError) {
  for (u128 id = 1; id <= 5; ++id) default_store_->put_node(id, "FUNCTION", "a.rs");
  ConnectionState s = attached();
  // Makes just the lookup of single nodes fail. The query for the ids still succeeds, so the
  // failure comes up while the first slice is being resolved.
  default_store_->fail("get_node");
  CountingReceiver receiver;
  const auto reply = dispatcher_.stream_query_nodes(s, protocol::WireAttrQuery{}, 2, receiver);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(error_of(*reply), "IO error: injected failure") << "a short result must not look whole";
  // Without the stop there would be three entries, one for each slice of the five ids.
  EXPECT_EQ(receiver.slices, (std::vector<size_t>{0})) << "the scan stops at the first failed slice";
}

TEST_F(DispatcherTest, StoreFailuresBecomeReplies) {
  ConnectionState s = attached();
  // Set after attaching, so the failure hits the command under test. It must come back as an error
  // reply and not as an empty list of edges.
  default_store_->fail("get_all_edges");
  EXPECT_EQ(error_of(run(s, Request::GetAllEdges{})), "IO error: injected failure");
}

}  // namespace
}  // namespace quor::handlers
