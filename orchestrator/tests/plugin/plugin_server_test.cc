// User plugins against a real quor-server: the runner in its batch and
// streaming modes, the dependency levels and their execution, with the
// stand-in plugin programs of standins/.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "plugin/plugin_dag.h"
#include "plugin/plugin_output.h"
#include "plugin/plugin_runner.h"
#include "plugin/user_plugins.h"
#include "process_pool/process_pool.h"
#include "quor/client.h"
#include "server_process.h"

namespace tessary::plugin {
namespace {

using config::LogEvent;
using config::LogLevel;
using config::PluginConfig;
using config::PluginMode;
using quor::WireNode;
using ::testing::HasSubstr;

// Runs user plugins against a live quor-server that the fixture starts anew for each test, seeds
// with a small code graph and stops afterwards. A test builds plugin configurations, sends them
// through the runner, the dependency levels, the bucketed edge commit or the user-plugin step, and
// then checks three traces: the returned result, the commits noted in timings_, and what queries
// find in the graph. Runs given the fixture's sink also leave their log in events_. Both vectors
// keep growing during a test, so a test that counts the commits of one call clears timings_ just
// before it.
constexpr uint64_t kGeneration = 42;
// Matches the three seeded functions, so a streaming plugin that emits one fact per row gives the
// 3 nodes that many checks below expect.
constexpr const char* kFunctions = R"(violation(X) :- node(X, "FUNCTION").)";

std::string standin(const std::string& name) { return std::string(TESSARY_PLUGIN_STANDINS) + "/" + name; }
std::string python(const std::string& script) { return std::string(TESSARY_TEST_PYTHON) + " " + standin(script); }

// Leaves the mode and the time limit at the defaults of PluginConfig. The query is an optional so
// that a test can take it away and reach the missing-query error.
PluginConfig streaming(std::string name, std::string args, std::optional<std::string> query = kFunctions,
                       std::vector<std::string> depends_on = {}) {
  PluginConfig p;
  p.name = std::move(name);
  p.command = python("streaming_plugin.py") + " " + args;
  p.query = std::move(query);
  p.depends_on = std::move(depends_on);
  return p;
}

// Sets no query, since a batch plugin is not fed rows: DependencyChainRunsLevelByLevel finds its
// standard input empty.
PluginConfig batch(std::string name, std::string command, std::vector<std::string> depends_on = {}) {
  PluginConfig p;
  p.name = std::move(name);
  p.command = std::move(command);
  p.mode = PluginMode::kBatch;
  p.depends_on = std::move(depends_on);
  return p;
}

// The facts named `name` that plugins committed.
std::string named_facts(const std::string& name) {
  // The script's --prefix becomes the name of its facts, and without one the name is "fact". A
  // test that must tell the facts of two plugins apart therefore gives them different prefixes.
  return fmt::format(R"(violation(X) :- node(X, "PLUGIN_FACT"), attr(X, "name", "{}").)", name);
}

class PluginServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the six X characters in place, so the template has to be
    // a mutable string and dir_ can be set only after the call.
    std::string templ = ::testing::TempDir() + "plugin_test_XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    // A failed assertion here ends SetUp early and leaves server_ or client_ empty; googletest
    // still calls TearDown, which is why that method tests server_ before using it.
    auto started = quor::testing::ServerProcess::start(QUOR_SERVER_BINARY);
    ASSERT_TRUE(started.ok()) << started.error();
    server_.emplace(std::move(started).value());
    quor::ClientOptions options;
    // The client calls this hook for its commits, which lets tests count them and see how many
    // nodes, edges and files each one carried. It captures the fixture, so the client must not
    // outlive timings_; TearDown resets the client first.
    options.commit_timing = [this](const quor::CommitTiming& t) { timings_.push_back(t); };
    auto connected = quor::QuorClient::connect(server_->socket_path(), options);
    ASSERT_TRUE(connected.ok()) << connected.error().message();
    client_.emplace(std::move(connected).value());
    seed_analysis();
  }

  void TearDown() override {
    // The connection is closed before the server is stopped, so the server does not shut down
    // under a client that is still attached.
    client_.reset();
    if (server_) {
      server_->stop();
      // The log is read after the stop because LeakSanitizer reports when a process exits; reading
      // it earlier would miss leaks.
      const std::string log = server_->log();
      for (const char* fault : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
        EXPECT_THAT(log, ::testing::Not(HasSubstr(fault))) << "the server reported a fault";
      }
      // HasFailure also covers the sanitizer checks just made, so a report found in an otherwise
      // passing test prints the whole log too.
      if (HasFailure()) std::fprintf(stderr, "--- quor-server log ---\n%s\n", log.c_str());
    }
    // With the error_code overload a directory that cannot be removed neither throws nor fails the
    // test.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // What the analysis left: two modules and three functions in two files.
  void seed_analysis() {
    std::vector<WireNode> nodes;
    // Uses one string as id, semantic id and name, so tests can refer to a node by a short label
    // such as fn:a1.
    auto add = [&](std::string semantic, std::string type, std::string file) {
      WireNode n;
      n.id = semantic;
      n.semantic_id = semantic;
      n.node_type = std::move(type);
      n.name = semantic;
      n.file = std::move(file);
      nodes.push_back(std::move(n));
    };
    add("mod:a", "MODULE", "src/a.js");
    add("mod:b", "MODULE", "src/b.js");
    add("fn:a1", "FUNCTION", "src/a.js");
    add("fn:a2", "FUNCTION", "src/a.js");
    add("fn:b1", "FUNCTION", "src/b.js");
    const std::vector<std::string> files = {"src/a.js", "src/b.js"};
    const std::vector<quor::WireEdge> edges = {{"mod:a", "fn:a1", "CONTAINS", std::nullopt}};
    auto committed = client().commit_batch(files, nodes, edges, false);
    ASSERT_TRUE(committed.ok()) << committed.error().message();
    // Drops the record of the seeding commit, so that a test's first commit is timings_[0].
    timings_.clear();
  }

  // Valid only after SetUp has connected; dereferencing the empty optional would be undefined
  // behaviour.
  quor::QuorClient& client() { return *client_; }
  const std::string& socket() const { return server_->socket_path(); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  config::LogSink sink() {
    return [this](const LogEvent& e) { events_.push_back(e); };
  }

  // Passes no resolver pool, so even a command starting with tessary-resolve is run as an ordinary
  // program here. Tests that need a pool call plugin_run themselves.
  common::Result<PluginCounts, RunFailure> run(const PluginConfig& plugin, Deadline deadline = std::nullopt) {
    return plugin_run(plugin, nullptr, client(), kGeneration, socket(), "default", deadline);
  }

  // A failed query is recorded as a test failure and gives an empty vector, so the caller can
  // carry on without checking a result.
  std::vector<WireNode> nodes_in(const std::string& file) {
    auto nodes = client().query_nodes_by_file(file);
    EXPECT_TRUE(nodes.ok()) << nodes.error().message();
    return nodes.ok() ? std::move(nodes).value() : std::vector<WireNode>{};
  }

  // Returns 0 on a failed query, but the failure is recorded first, so a check that expects 0 rows
  // cannot pass unnoticed on an error.
  size_t rows_of(const std::string& query) {
    auto rows = client().execute_datalog(query);
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    return rows.ok() ? rows->size() : 0;
  }

  std::filesystem::path dir_;
  std::optional<quor::testing::ServerProcess> server_;
  std::optional<quor::QuorClient> client_;
  // One entry per commit, in the order they were made; an empty commit counts as well.
  std::vector<quor::CommitTiming> timings_;
  std::vector<LogEvent> events_;
};

// Folds success, time-out and error into one string, so that a table of cases can compare outcomes
// with a single EXPECT_EQ and print something readable on a mismatch.
std::string error_of(const common::Result<PluginCounts, RunFailure>& r) {
  if (r.ok()) return "<ok>";
  return r.error().timed_out ? "<timed out>" : r.error().error.display();
}

// --- runner outcomes --------------------------------------------------------

TEST_F(PluginServerTest, FailedRunsNameTheirStepAndCommitNothing) {
  struct Case {
    const char* name;
    PluginConfig plugin;
    std::string error;
  };
  PluginConfig no_query = streaming("p", "");
  no_query.query.reset();
  PluginConfig blank = streaming("p", "");
  // Besides a space and a tab this holds U+3000, the ideographic space, so a check for ASCII
  // blanks alone would take the command for a program name.
  blank.command = " \t\u3000 ";
  PluginConfig blank_batch = batch("p", "   ");
  PluginConfig missing = streaming("p", "");
  missing.command = "/nonexistent/plugin --flag";
  PluginConfig resolve_prefix = streaming("p", "");
  resolve_prefix.command = "tessary-resolve-missing-program x";
  // Commands are split at blanks, so arguments must not contain any: the JSON is written without
  // spaces, and ${IFS} keeps the kill script one word until the shell expands it. The indexes in
  // the messages count nodes and edges separately. Three facts take node indexes 0 to 2, so the
  // raw node is at 3, while the raw edge, with no --edges given, is at 0.
  const Case cases[] = {
      {"streaming without a query", no_query, "Streaming plugin 'p' has no query configured"},
      {"blank command, after its query", blank, "Plugin 'p' has an empty command"},
      {"blank batch command", blank_batch, "Plugin 'p' has an empty command"},
      {"missing program", missing, "Failed to spawn streaming plugin 'p'"},
      {"tessary-resolve command without a pool runs as a program", resolve_prefix,
       "Failed to spawn streaming plugin 'p'"},
      {"missing batch program", batch("p", "/nonexistent/plugin"), "Failed to spawn batch plugin 'p'"},
      {"bad query", streaming("p", "", "violation(X) :- node(X"), "Failed to execute Datalog query for plugin 'p'"},
      {"undecodable line", streaming("p", "--bad-line"), "Plugin 'p' emitted invalid NDJSON: {not json"},
      {"empty id", streaming("p", R"(--raw ["emit_node",""])"), "Node at index 3 has an empty ID"},
      {"edge without type", streaming("p", R"(--raw {"type":"emit_edge","src":"a","dst":"b","edgeType":""})"),
       "Edge at index 0 has an empty edge_type"},
      {"streaming exit status", streaming("p", "--exit 3"), "Streaming plugin 'p' exited with status: exit status: 3"},
      {"batch exit status", batch("p", "/bin/sh " + standin("batch_plugin.sh") + " " + path("env.txt") + " 4"),
       "Batch plugin 'p' exited with status: exit status: 4"},
      {"batch killed by a signal", batch("p", "/bin/sh -c kill${IFS}-9${IFS}$$"),
       "Batch plugin 'p' exited with status: signal: 9 (SIGKILL)"},
  };
  for (const Case& c : cases) {
    timings_.clear();
    EXPECT_EQ(error_of(run(c.plugin)), c.error) << c.name;
    // Holds for the exit-status cases as well: output is committed only once the program has ended
    // successfully, so a late failure leaves no partial result behind.
    EXPECT_TRUE(timings_.empty()) << c.name << ": something was committed";
  }
  // The table compares the outer message alone; this second run looks at the cause beneath it,
  // which carries the system's own text.
  auto spawn = run(missing);
  ASSERT_FALSE(spawn.ok());
  EXPECT_EQ(spawn.error().error.causes, std::vector<std::string>{"No such file or directory"});
  EXPECT_TRUE(nodes_in("__tessary_virtual/p").empty());
}

TEST_F(PluginServerTest, StreamingOutputIsStampedFiledAndCommitted) {
  auto counts = run(streaming("facts", "--messy --edges"));
  ASSERT_TRUE(counts.ok()) << error_of(counts);
  EXPECT_EQ(counts->nodes, 3u);
  EXPECT_EQ(counts->edges, 3u);
  ASSERT_EQ(timings_.size(), 1u);
  EXPECT_EQ(timings_[0].files, 1u);  // only the plugin's virtual file

  const std::vector<WireNode> facts = nodes_in("__tessary_virtual/facts");
  ASSERT_EQ(facts.size(), 3u);
  for (const WireNode& n : facts) {
    ASSERT_TRUE(n.metadata);
    // The substring fixes the stamps' place as well as their values: the generation passed to the
    // run, then the plugin's name, directly followed by the script's own row key.
    EXPECT_THAT(*n.metadata, HasSubstr(R"("_generation":42,"_source":"facts","row":)"));
  }
  // Joins facts to the FACT_OF edges that leave them, so 3 rows mean that no fact lost its edge
  // and that the edges' source ids match the committed nodes.
  EXPECT_EQ(rows_of(R"(violation(X) :- node(X, "PLUGIN_FACT"), edge(X, _, "FACT_OF").)"), 3u);
}

TEST_F(PluginServerTest, EmptyOutputIsStillOneCommit) {
  // No node has this type, so the program gets no rows and emits nothing.
  auto counts = run(streaming("quiet", "", R"(violation(X) :- node(X, "NO_SUCH_TYPE").)"));
  ASSERT_TRUE(counts.ok()) << error_of(counts);
  EXPECT_EQ(counts->nodes, 0u);
  EXPECT_EQ(counts->edges, 0u);
  ASSERT_EQ(timings_.size(), 1u);
  // The counts are unsigned, so a sum of 0 means that each of them is 0.
  EXPECT_EQ(timings_[0].nodes + timings_[0].edges + timings_[0].files, 0u);
}

TEST_F(PluginServerTest, LargeOutputGoesInChunksWithTheFilesFirst) {
  // The 3 facts and 24997 extra nodes make 25000, which go out as 10000, 10000 and 5000.
  auto counts = run(streaming("big", "--edges --extra 24997"));
  ASSERT_TRUE(counts.ok()) << error_of(counts);
  EXPECT_EQ(counts->nodes, 25000u);
  EXPECT_EQ(counts->edges, 3u);
  ASSERT_EQ(timings_.size(), 3u);
  EXPECT_EQ(timings_[0].nodes, 10000u);
  EXPECT_EQ(timings_[0].edges, 3u);
  // Naming a file in a commit replaces what it held. If the second chunk named the virtual file
  // again, it would wipe out the first 10000 nodes, so the file goes with the first chunk alone
  // and the final count of 25000 proves that nothing was lost.
  EXPECT_EQ(timings_[0].files, 1u);
  EXPECT_EQ(timings_[1].nodes, 10000u);
  EXPECT_EQ(timings_[1].edges + timings_[1].files, 0u);
  EXPECT_EQ(timings_[2].nodes, 5000u);
  EXPECT_EQ(nodes_in("__tessary_virtual/big").size(), 25000u);
}

// A resolver's edges in buckets: the first bucketed commit replaces what an
// unbucketed one left and names the buckets it fills; the same edges again
// (in another order) send nothing; a changed edge sends only its bucket; an
// untrusted commit names every bucket filled before or now.
TEST_F(PluginServerTest, BucketedEdgesReplaceOnlyTheBucketsThatChanged) {
  // Gives the edges the same type and metadata, so outputs differ only in the ends of their edges
  // and in their order.
  const auto calls = [](std::vector<std::pair<std::string, std::string>> ends) {
    PluginOutput out;
    for (auto& [src, dst] : ends) out.edges.push_back({src, dst, "CALLS", R"({"resolvedVia":"r"})"});
    return out;
  };
  // Counts CALLS edges in the whole graph. The seeded edge is a CONTAINS, so any found here come
  // from the commits of this test.
  const auto calls_held = [&] { return rows_of(R"(violation(S, D) :- edge(S, D, "CALLS").)"); };
  // Edges by the semantic ids of their ends (the seeded nodes').
  std::map<std::string, std::string> semantic;
  // Query rows bind the ids the server uses, which need not be the short labels of the seeding, so
  // they are translated through this map before a comparison.
  for (const char* type : {"MODULE", "FUNCTION"}) {
    auto found = client().query_nodes(type);
    ASSERT_TRUE(found.ok());
    for (const WireNode& n : *found) semantic[n.id] = n.semantic_id.value_or(n.id);
  }
  const auto held = [&](const std::string& src, const std::string& dst) {
    auto rows = client().execute_datalog(R"(violation(S, D) :- edge(S, D, "CALLS").)");
    EXPECT_TRUE(rows.ok()) << rows.error().message();
    size_t found = 0;
    for (const quor::DatalogResult& row : rows.ok() ? *rows : std::vector<quor::DatalogResult>{}) {
      found += semantic[row.bindings.at("S").get<std::string>()] == src &&
               semantic[row.bindings.at("D").get<std::string>()] == dst;
    }
    // Asks for exactly one match, so a duplicate left beside its replacement fails as surely as a
    // missing edge.
    return found == 1;
  };
  PluginOutput legacy = calls({{"fn:a2", "fn:a1"}});
  ASSERT_TRUE(commit_plugin_output("res", legacy, client(), kGeneration).ok());
  ASSERT_EQ(calls_held(), 1u);
  ASSERT_TRUE(held("fn:a2", "fn:a1"));

  PluginOutput first = calls({{"fn:a1", "fn:b1"}, {"fn:b1", "fn:a2"}, {"mod:b", "fn:b1"}});
  timings_.clear();
  // With no earlier digests there is nothing to compare against, so the buckets that hold edges
  // are sent. The digests returned are what the next call needs to find the buckets that changed.
  auto digests = commit_edges_by_bucket("res", first, client(), kGeneration, {});
  ASSERT_TRUE(digests.ok()) << digests.error().display();
  ASSERT_EQ(digests->size(), kEdgeBuckets);
  ASSERT_EQ(timings_.size(), 1u);
  // A set, because two sources may fall into the same bucket. The expected number of files then
  // stays right whatever the hash does: 3 sources in 3 buckets give 4 files with the unbucketed
  // one, in 2 buckets 3.
  const std::set<size_t> filled = {edge_bucket_of("fn:a1"), edge_bucket_of("fn:b1"), edge_bucket_of("mod:b")};
  EXPECT_EQ(timings_[0].files, filled.size() + 1);  // and the unbucketed file
  EXPECT_EQ(timings_[0].edges, 3u);
  EXPECT_EQ(calls_held(), 3u);
  EXPECT_FALSE(held("fn:a2", "fn:a1"));

  PluginOutput again = calls({{"mod:b", "fn:b1"}, {"fn:b1", "fn:a2"}, {"fn:a1", "fn:b1"}});
  timings_.clear();
  // The generation moves on as well, so equal digests show that neither the order of the edges nor
  // the generation stamped on them enters a digest.
  auto same = commit_edges_by_bucket("res", again, client(), kGeneration + 1, *digests);
  ASSERT_TRUE(same.ok()) << same.error().display();
  EXPECT_EQ(*same, *digests);
  // Nothing to send still makes one commit, just as empty output does in the plain runner.
  ASSERT_EQ(timings_.size(), 1u);
  EXPECT_EQ(timings_[0].files + timings_[0].edges, 0u);
  EXPECT_EQ(calls_held(), 3u);

  // Only the edge leaving fn:b1 differs: it now ends at fn:a1 instead of fn:a2.
  PluginOutput changed = calls({{"fn:a1", "fn:b1"}, {"fn:b1", "fn:a1"}, {"mod:b", "fn:b1"}});
  timings_.clear();
  auto next = commit_edges_by_bucket("res", changed, client(), kGeneration + 2, *same);
  ASSERT_TRUE(next.ok()) << next.error().display();
  ASSERT_EQ(timings_.size(), 1u);
  EXPECT_EQ(timings_[0].files, 1u);
  // A bucket is replaced as a whole, so its unchanged edges must be sent again with the changed
  // one. If fn:b1 is alone in its bucket the count is 1; if fn:a1 shares it, 2.
  size_t in_bucket = 0;
  for (const std::string src : {"fn:a1", "mod:b", "fn:b1"}) in_bucket += edge_bucket_of(src) == edge_bucket_of("fn:b1");
  EXPECT_EQ(timings_[0].edges, in_bucket);
  EXPECT_EQ(calls_held(), 3u);
  EXPECT_TRUE(held("fn:b1", "fn:a1"));
  EXPECT_FALSE(held("fn:b1", "fn:a2"));
  EXPECT_TRUE(held("fn:a1", "fn:b1"));

  // Not trusted: every bucket that held or holds edges goes again.
  PluginOutput distrusted = calls({{"fn:a1", "fn:b1"}});
  timings_.clear();
  // The last argument says that the earlier digests are not to be trusted. The buckets of fn:b1
  // and mod:b are now empty but are named all the same, which clears their old edges, and the
  // unbucketed file is named again. One edge remains to be sent.
  auto redone = commit_edges_by_bucket("res", distrusted, client(), kGeneration + 3, *next, false);
  ASSERT_TRUE(redone.ok()) << redone.error().display();
  ASSERT_EQ(timings_.size(), 1u);
  EXPECT_EQ(timings_[0].files, filled.size() + 1);
  EXPECT_EQ(timings_[0].edges, 1u);
  EXPECT_EQ(calls_held(), 1u);
  EXPECT_EQ(edge_bucket_file_of("res", 7), "__enrichment__/res#7");
  // The ids of one file's nodes share a bucket, in both id forms.
  EXPECT_EQ(edge_bucket_of("src/a.rs->CALL->f[in:src/a.rs->FUNCTION->g]"), edge_bucket_of("src/a.rs->FUNCTION->g"));
  EXPECT_EQ(edge_bucket_of("tessary://p/src/a.rs#CALL-%3Ef"), edge_bucket_of("tessary://p/src/a.rs#MODULE"));

  // Ids that carry no file go by the files `file_of` gives: a change to the
  // edges of one file's sources sends that file's bucket alone.
  const std::map<std::string, std::string> files = {
      {"fn:a1", "src/a.rs"}, {"fn:a2", "src/a.rs"}, {"fn:b1", "src/b.rs"}, {"mod:b", "src/b.rs"}};
  // Returns a view into the map's strings, so the map has to outlive the calls that use this
  // function. An id it does not know gives an empty view.
  const SourceFileOf file_of = [&](std::string_view id) {
    const auto hit = files.find(std::string(id));
    return hit == files.end() ? std::string_view() : std::string_view(hit->second);
  };
  // If the two files shared a bucket, the counts below could not show that one file's change
  // leaves the other's bucket alone.
  ASSERT_NE(edge_bucket_of("src/a.rs"), edge_bucket_of("src/b.rs"));
  PluginOutput by_file = calls({{"fn:a1", "fn:b1"}, {"fn:a2", "fn:b1"}, {"fn:b1", "fn:a1"}, {"mod:b", "fn:b1"}});
  auto kept = commit_edges_by_bucket("res", by_file, client(), kGeneration + 4, *redone, true, file_of);
  ASSERT_TRUE(kept.ok()) << kept.error().display();
  // Drops the edge of fn:a2. The bucket of src/a.rs goes from two edges to one, while the two
  // edges from src/b.rs stay as they were and are not sent.
  PluginOutput a_changed = calls({{"fn:a1", "fn:b1"}, {"fn:b1", "fn:a1"}, {"mod:b", "fn:b1"}});
  timings_.clear();
  auto after = commit_edges_by_bucket("res", a_changed, client(), kGeneration + 5, *kept, true, file_of);
  ASSERT_TRUE(after.ok()) << after.error().display();
  ASSERT_EQ(timings_.size(), 1u);
  EXPECT_EQ(timings_[0].files, 1u);
  EXPECT_EQ(timings_[0].edges, 1u);  // fn:a1's edge, the one left of src/a.rs
  EXPECT_EQ(calls_held(), 3u);
  EXPECT_FALSE(held("fn:a2", "fn:b1"));
  EXPECT_TRUE(held("mod:b", "fn:b1"));
}

TEST_F(PluginServerTest, ProgramThatDoesNotReadItsInput) {
  // Three short rows fit the pipe: the run goes on to its commit.
  auto fits = run(streaming("deaf", "--no-read"));
  EXPECT_TRUE(fits.ok()) << error_of(fits);

  // Rows beyond what a pipe holds: the runner's write finds the reader gone.
  std::vector<WireNode> many;
  // These nodes are functions too, so the default query now gives 4003 rows instead of 3.
  for (int i = 0; i < 4000; ++i) {
    WireNode n;
    n.id = fmt::format("fn:many{}", i);
    n.semantic_id = n.id;
    n.node_type = "FUNCTION";
    n.file = "src/many.js";
    many.push_back(std::move(n));
  }
  const std::vector<std::string> files = {"src/many.js"};
  ASSERT_TRUE(client().commit_batch(files, many, {}, false).ok());
  // The write fails with an error instead of raising a fatal SIGPIPE, whose default action would
  // end the test program itself.
  EXPECT_EQ(error_of(run(streaming("deaf", "--no-read"))), "Broken pipe");
}

// A plugin's commit replaces only its own earlier output: nodes it files
// under a source file leave that file's analysis in place, and its virtual
// file is replaced on the next run instead of piling up.
TEST_F(PluginServerTest, PluginOutputNeverReplacesAnalyzedFiles) {
  // Three nodes: mod:a, fn:a1 and fn:a2.
  const size_t analysed = nodes_in("src/a.js").size();
  ASSERT_EQ(analysed, 3u);
  auto tagged = run(streaming("tagger", "--prefix tag --file src/a.js"));
  ASSERT_TRUE(tagged.ok()) << error_of(tagged);
  EXPECT_EQ(nodes_in("src/a.js").size(), analysed + 3);
  // Facts have the type PLUGIN_FACT, so sharing a file with the analysis does not add to its
  // functions.
  EXPECT_EQ(rows_of(R"(violation(X) :- node(X, "FUNCTION").)"), 3u);

  ASSERT_TRUE(run(streaming("virtual", "--prefix first")).ok());
  ASSERT_EQ(nodes_in("__tessary_virtual/virtual").size(), 3u);
  ASSERT_TRUE(run(streaming("virtual", "--prefix second --extra 1")).ok());
  const std::vector<WireNode> replaced = nodes_in("__tessary_virtual/virtual");
  // The second run emits 3 facts and 1 extra. Output that piled up would give 7 nodes, and some
  // would still be named "first".
  EXPECT_EQ(replaced.size(), 4u);
  for (const WireNode& n : replaced) EXPECT_EQ(n.name.value_or(""), "second") << n.semantic_id.value_or(n.id);
  EXPECT_EQ(nodes_in("src/a.js").size(), analysed + 3);
}

// --- time limits and talkative programs --------------------------------------

// Whether `pid` has ended (a zombie that its new parent has not reaped yet
// counts as ended), waiting up to two seconds.
bool process_gone(pid_t pid) {
  // 200 rounds of 10 ms make up the two seconds. Polling is needed because a killed process can
  // stay visible for a moment.
  for (int i = 0; i < 200; ++i) {
    // Signal 0 delivers nothing and only tests whether the process exists. Just ESRCH counts as
    // gone; a refusal for lack of permission would mean that it is still there.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string self, name, state;
    // The first three fields are the pid, the program name in parentheses and the state. Reading
    // by blanks works only for names without one, since a blank would shift the state to a later
    // field.
    if (stat >> self >> name >> state && state == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST_F(PluginServerTest, SleeperIsStoppedWithItsGroupAtItsLimitAndTheRunGoesOn) {
  PluginConfig sleepy = batch("sleepy", "/bin/sh " + standin("sleeper.sh") + " " + path("pids"));
  sleepy.timeout_secs = 1;
  PluginConfig streaming_sleepy = streaming("drowsy", "");
  streaming_sleepy.command = "/bin/sh " + standin("sleeper.sh") + " " + path("pids2");
  streaming_sleepy.timeout_secs = 1;
  PluginConfig zero = batch("zero", "/bin/sh " + standin("sleeper.sh") + " " + path("pids3"));
  // A limit of zero means time-out at once, not "no limit".
  zero.timeout_secs = 0;
  PluginConfig after = streaming("after", "");
  PluginConfig unbounded = streaming("unbounded", "--prefix unbounded");
  // A limit this large would overflow if it were simply turned into clock ticks and added to the
  // present time; the plugin must run normally all the same.
  unbounded.timeout_secs = UINT64_MAX;
  const std::vector<PluginConfig> plugins = {sleepy, streaming_sleepy, zero, after, unbounded};

  const auto start = Clock::now();
  // No plugin depends on another, so they form one level and the results come back in the order of
  // the configuration.
  auto results = run_plugin_dag(plugins, socket(), "default", client(), kGeneration, nullptr, sink());
  ASSERT_TRUE(results.ok()) << results.error().display();
  ASSERT_EQ(results->size(), 5u);
  EXPECT_EQ((*results)[0].error, "Plugin 'sleepy' timed out after 1s");
  EXPECT_EQ((*results)[1].error, "Plugin 'drowsy' timed out after 1s");
  EXPECT_EQ((*results)[2].error, "Plugin 'zero' timed out after 0ns");
  EXPECT_GE((*results)[0].duration, std::chrono::seconds(1));
  // A generous bound: two limits of one second each and three short runs should stay far below it
  // unless something waits for a sleeper to finish.
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));
  EXPECT_FALSE((*results)[3].error) << *(*results)[3].error;
  EXPECT_EQ((*results)[3].nodes, 3u);
  EXPECT_FALSE((*results)[4].error) << *(*results)[4].error;

  // The sleepers and the children they started are gone.
  for (const char* file : {"pids", "pids2"}) {
    std::ifstream in(path(file));
    pid_t shell = 0, child = 0;
    ASSERT_TRUE(in >> shell >> child) << file;
    EXPECT_TRUE(process_gone(shell)) << file;
    EXPECT_TRUE(process_gone(child)) << file;
  }
  // The shared connection is still in step after the abandoned runs.
  EXPECT_FALSE(client().broken());
  EXPECT_EQ(nodes_in("__tessary_virtual/after").size(), 3u);
  // Counts the facts of "after" alone: "unbounded" uses its own prefix so as not to add to them.
  EXPECT_EQ(rows_of(named_facts("fact")), 3u);
}

TEST_F(PluginServerTest, TalkativeProgramsDoNotStall) {
  PluginConfig talker = streaming("talker", "--talk 8");
  // If a full pipe ever blocked the runner and the program on each other, the limit would turn the
  // hang into a reported error.
  talker.timeout_secs = 60;
  PluginConfig batch_talker = batch("batch-talker", python("streaming_plugin.py") + " --talk 8");
  batch_talker.timeout_secs = 60;
  auto results = run_plugin_dag({talker, batch_talker}, socket(), "default", client(), kGeneration, nullptr, sink());
  ASSERT_TRUE(results.ok());
  EXPECT_FALSE((*results)[0].error) << *(*results)[0].error;
  EXPECT_EQ((*results)[0].nodes, 3u);
  EXPECT_FALSE((*results)[1].error) << *(*results)[1].error;
}

// --- dependency levels ------------------------------------------------------

TEST_F(PluginServerTest, DependencyChainRunsLevelByLevel) {
  // A and C depend on nothing and form level 0, B waits for A in level 1, and D waits for B and C
  // in level 2. The queries of B and D select the facts of A and B, so their node counts show
  // whether those were committed in time.
  const std::vector<PluginConfig> plugins = {
      streaming("A", "--prefix A"),
      streaming("B", "--prefix B", named_facts("A"), {"A"}),
      batch("C", "/bin/sh " + standin("batch_plugin.sh") + " " + path("env.txt")),
      streaming("D", "--prefix D", named_facts("B"), {"B", "C"}),
  };
  auto results = run_plugin_dag(plugins, socket(), "default", client(), kGeneration, nullptr, sink());
  ASSERT_TRUE(results.ok()) << results.error().display();

  std::vector<std::string> levels, running, completed;
  for (const LogEvent& e : events_) {
    if (e.message == "Executing DAG level") levels.push_back(e.field("level") + ":" + e.field("plugins"));
    if (e.message == "Running plugin") running.push_back(e.field("plugin"));
    if (e.message == "Plugin completed") completed.push_back(e.field("plugin") + ":" + e.field("nodes"));
    EXPECT_NE(e.level, LogLevel::kError) << e.message << " " << e.field("error");
  }
  // Written as level and number of plugins: two plugins in level 0, one each in levels 1 and 2.
  EXPECT_EQ(levels, (std::vector<std::string>{"0:2", "1:1", "2:1"}));
  EXPECT_EQ(running, (std::vector<std::string>{"A", "C", "B", "D"}));
  // Each dependent saw what its dependency had committed.
  EXPECT_EQ(completed, (std::vector<std::string>{"A:3", "C:0", "B:3", "D:3"}));

  ASSERT_EQ(results->size(), 4u);
  // Results follow the order of execution, A, C, B, D, and not that of the configuration, where
  // index 2 is C.
  EXPECT_EQ((*results)[2].name, "B");
  for (const WireNode& n : nodes_in("__tessary_virtual/D")) {
    EXPECT_THAT(n.metadata.value_or(""), HasSubstr(R"("_generation":42,"_source":"D")"));
  }
  // The batch script records what it was given: the server's socket, the database name and an
  // empty standard input.
  std::ifstream env(path("env.txt"));
  const std::string recorded((std::istreambuf_iterator<char>(env)), {});
  EXPECT_EQ(recorded, fmt::format("socket={}\ndatabase=default\nstdin=\n", socket()));
}

TEST_F(PluginServerTest, FailedPluginsDoNotStopTheirDependents) {
  // B's query reads the seeded functions and not A's facts, so B can succeed although A committed
  // nothing.
  const std::vector<PluginConfig> plugins = {
      streaming("A", "--prefix A --bad-line"),
      streaming("B", "--prefix B", kFunctions, {"A"}),
  };
  auto results = run_plugin_dag(plugins, socket(), "default", client(), kGeneration, nullptr, sink());
  ASSERT_TRUE(results.ok());
  EXPECT_EQ((*results)[0].error, "Plugin 'A' emitted invalid NDJSON: {not json");
  EXPECT_FALSE((*results)[1].error);
  const auto failed = std::find_if(events_.begin(), events_.end(), [](const LogEvent& e) { return e.message == "Plugin failed"; });
  ASSERT_NE(failed, events_.end());
  EXPECT_EQ(failed->level, LogLevel::kError);
  EXPECT_EQ(failed->field("plugin"), "A");
}

TEST_F(PluginServerTest, ConfigurationErrorsEndTheRunBeforeAnythingRuns) {
  PluginConfig a = streaming("A", "", kFunctions, {"B"});
  PluginConfig b = streaming("B", "", kFunctions, {"A"});
  // C is not part of the cycle between A and B, but it waits for A and can never become ready, so
  // the message lists it as well.
  PluginConfig c = streaming("C", "", kFunctions, {"A"});
  auto cyclic = run_plugin_dag({a, b, c}, socket(), "default", client(), kGeneration, nullptr, sink());
  ASSERT_FALSE(cyclic.ok());
  EXPECT_EQ(cyclic.error().display(), "Dependency cycle detected among plugins: [A, B, C]");
  // No event and no commit: the order is worked out in full before the first level starts.
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(timings_.empty());
}

// --- resolve-daemon plugins ----------------------------------------------------

// A one-worker pool of the stand-in resolver, with `timeout_secs` per request.
std::shared_ptr<process_pool::ProcessPool> resolver_pool(uint64_t timeout_secs = 120) {
  // A single worker makes a worker that is never given back visible, because the next request
  // would have none to go to. The null log keeps the pool's messages out of events_. If the pool
  // cannot be made, the failure is recorded and the caller gets a null pointer, which it must
  // check.
  process_pool::PoolConfig config;
  config.program = standin("resolve_worker.py");
  config.args = {"--daemon"};
  config.timeout = process_pool::RequestTimeout::seconds(timeout_secs);
  process_pool::PoolOptions options;
  options.log = config::null_log_sink();
  options.shutdown_grace = std::chrono::milliseconds(500);
  auto pool = process_pool::ProcessPool::create(config, 1, options);
  EXPECT_TRUE(pool.ok()) << pool.error().chain();
  return pool.ok() ? std::move(pool).value() : nullptr;
}

// Takes the command word for word, unlike streaming(), so that tests control its blanks and its
// first word.
PluginConfig daemon(std::string name, std::string command, std::optional<std::string> query = kFunctions) {
  PluginConfig p;
  p.name = std::move(name);
  p.command = std::move(command);
  p.query = std::move(query);
  return p;
}

TEST_F(PluginServerTest, ResolveDaemonPluginsGoToThePool) {
  auto pool = resolver_pool();
  ASSERT_TRUE(pool);
  struct Case {
    const char* name;
    PluginConfig plugin;
    std::string outcome;  // "<ok> nodes" or the error
  };
  PluginConfig as_batch = daemon("p", "tessary-resolve x");
  as_batch.mode = PluginMode::kBatch;
  // A command goes to the pool if it begins with tessary-resolve, compared from its first
  // character: a longer first word passes, a leading blank does not. The last word is the command
  // for the worker, so "tessary-resolve-js  x  third" sends "third". Batch mode is decided before
  // the prefix is looked at, so that case runs as a program.
  const Case cases[] = {
      {"two words: the second is the command", daemon("d2", "tessary-resolve facts"), "<ok> 3"},
      {"the last word, whatever the blanks", daemon("d3", "tessary-resolve-js  x \t third  "), "<ok> 3"},
      {"no rows still sends one request", daemon("d0", "tessary-resolve none", R"(violation(X) :- node(X, "NONE").)"),
       "<ok> 0"},
      {"a longer first word passes the prefix test", daemon("dl", "tessary-resolver facts"), "<ok> 3"},
      {"reply with an error", daemon("p", "tessary-resolve fail"), "Resolve daemon error for plugin 'p': asked to fail"},
      {"reply without an error text", daemon("p", "tessary-resolve no-status-text"),
       "Resolve daemon error for plugin 'p': unknown error"},
      {"ok without commands", daemon("p", "tessary-resolve ok-empty"), "<ok> 0"},
      {"no query", daemon("p", "tessary-resolve x", std::nullopt), "Streaming plugin 'p' has no query configured"},
      {"a leading blank defeats the prefix", daemon("p", " tessary-resolve x"), "Failed to spawn streaming plugin 'p'"},
      {"batch mode comes first", as_batch, "Failed to spawn batch plugin 'p'"},
  };
  for (const Case& c : cases) {
    auto r = plugin_run(c.plugin, pool.get(), client(), kGeneration, socket(), "default", std::nullopt);
    const std::string got = r.ok() ? fmt::format("<ok> {}", r->nodes) : error_of(r);
    EXPECT_EQ(got, c.outcome) << c.name;
  }
  std::vector<std::string> ids;
  for (const WireNode& n : nodes_in("__tessary_virtual/d3")) {
    ids.push_back(n.semantic_id.value_or(""));
    EXPECT_THAT(n.metadata.value_or(""), HasSubstr(R"("_generation":42,"_source":"d3")"));
  }
  ASSERT_EQ(ids.size(), 3u);
  // The ids begin with the command that the worker received, which proves that the last word was
  // sent and not the one in the middle.
  for (const std::string& id : ids) EXPECT_TRUE(id.starts_with("third:")) << id;
}

TEST_F(PluginServerTest, TimedOutDaemonRequestGivesTheWorkerBack) {
  // The pool allows 2 seconds per request and the plugin 1, so the plugin's own limit ends the run
  // first and gives the message. The second plugin then needs the same single worker.
  auto pool = resolver_pool(2);
  ASSERT_TRUE(pool);
  PluginConfig slow = daemon("slow", "tessary-resolve sleep");
  slow.timeout_secs = 1;
  PluginConfig next = daemon("next", "tessary-resolve facts");
  auto results = run_plugin_dag({slow, next}, socket(), "default", client(), kGeneration, pool.get(), sink());
  ASSERT_TRUE(results.ok());
  EXPECT_EQ((*results)[0].error, "Plugin 'slow' timed out after 1s");
  EXPECT_FALSE((*results)[1].error) << *(*results)[1].error;
  EXPECT_EQ((*results)[1].nodes, 3u);
}

// --- the user-plugin step -------------------------------------------------------

TEST_F(PluginServerTest, UserPluginStepRunsWithoutAPoolWhenTheResolverCannotStart) {
  PluginConfig builtin = streaming("runtime-globals", "--prefix builtin");
  PluginConfig failing = streaming("broken", "--exit 2");
  // The prefix makes the step try to create a pool. When that fails the step goes on without one,
  // so this command is run as a program, which does not exist.
  PluginConfig daemon_plugin = daemon("daemon", "tessary-resolve-missing facts");
  UserPluginSetup setup;
  setup.resolver_program = "/nonexistent/tessary-resolve";
  setup.socket_path = socket();
  setup.generation = kGeneration;
  // Succeeds although two plugins fail: their failures are logged, and the step itself returns an
  // error only for a faulty configuration such as the one further down.
  ASSERT_TRUE(run_user_plugins({builtin, streaming("A", "--prefix A"), failing, daemon_plugin}, setup, client(), sink()).ok());

  // Reduces the log to the lines that matter, in order. The "Plugin failed" events are left out
  // because each failure also appears in an error event whose message is the plugin's own error.
  std::vector<std::string> lines;
  for (const LogEvent& e : events_) {
    if (e.message == "Running user-defined plugins") lines.push_back("count " + e.field("count"));
    if (e.level == LogLevel::kWarn) lines.push_back("warn " + e.message);
    if (e.level == LogLevel::kError && e.message != "Plugin failed") lines.push_back("error " + e.field("plugin") + " " + e.message);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "count 3",
                       "warn Failed to create resolve pool for user plugins: failed to spawn worker 0",
                       "error broken Streaming plugin 'broken' exited with status: exit status: 2",
                       "error daemon Failed to spawn streaming plugin 'daemon'",
                   }));
  // The plugin named runtime-globals is dropped before the run: the count is 3 of the 4 given, and
  // the graph has no facts named "builtin".
  EXPECT_EQ(rows_of(named_facts("A")), 3u);
  EXPECT_EQ(rows_of(named_facts("builtin")), 0u);

  // Dependencies are resolved after that plugin has been dropped, so its name is unknown to the
  // others even though it is in the list.
  PluginConfig orphan = streaming("orphan", "", kFunctions, {"runtime-globals"});
  auto refused = run_user_plugins({builtin, orphan}, setup, client(), sink());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "Plugin 'orphan' depends on unknown plugin 'runtime-globals'");
}

TEST_F(PluginServerTest, UserPluginStepLendsItsPoolToDaemonPlugins) {
  UserPluginSetup setup;
  // This program does start, so the step builds the pool itself and the plugin gets its 3 facts
  // through it.
  setup.resolver_program = standin("resolve_worker.py");
  setup.socket_path = socket();
  setup.generation = kGeneration;
  ASSERT_TRUE(run_user_plugins({daemon("daemon", "tessary-resolve facts")}, setup, client(), sink()).ok());
  EXPECT_EQ(nodes_in("__tessary_virtual/daemon").size(), 3u);
  // Relies on levels being ordered by severity. A warning here would mean, for instance, that the
  // pool could not be created.
  for (const LogEvent& e : events_) EXPECT_LT(e.level, LogLevel::kWarn) << e.message;
}

}  // namespace
}  // namespace tessary::plugin
