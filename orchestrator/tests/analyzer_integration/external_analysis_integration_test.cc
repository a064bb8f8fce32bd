// A fixture project of Go, Kotlin, Swift, BEAM and Haskell files analysed by
// the streaming tasks with the stand-in programs, post-processed the way the
// batch committer does it and committed through QuorClient to a real
// quor-server; then the graph is read back. A second run with a pool program
// missing falls back to one process per file, and the failures it reports
// replace the files' earlier data with ISSUE nodes.
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analyzer/graph_facts.h"
#include "analyzer/result_ids.h"
#include "analyzer/result_repairs.h"
#include "analyzer/streaming_tasks.h"
#include "quor/client.h"
#include "server_process.h"
#include "source_hash/source_hash.h"
#include "stand_in_bin.h"

namespace tessary::analyzer {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using quor::QuorClient;
using quor::WireNode;

constexpr const char* kProject = "test/proj";

// Each test gets its own server, client and fixture tree. Results flow from the task threads
// through a channel to commit() on the test thread, and nodes_of_type() reads the stored graph
// back. The task threads share warnings_, guarded by mutex_.
class ExternalAnalysisIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = quor::testing::ServerProcess::start(QUOR_SERVER_BINARY);
    ASSERT_TRUE(started.ok()) << started.error();
    // Filled only once the start has succeeded. A failed ASSERT returns from SetUp with this still
    // empty, which is why TearDown tests it.
    server_.emplace(std::move(started).value());
    auto connected = QuorClient::connect(server_->socket_path(), quor::ClientOptions{[](const quor::CommitTiming&) {}});
    ASSERT_TRUE(connected.ok()) << connected.error().message();
    client_.emplace(std::move(connected).value());

    root_ = bin_.at("project");
    // big.go is 7 + 3000 = 3007 bytes, which puts it over the 2048 that analyze_and_commit()
    // passes; the other files are a few dozen bytes at most.
    files_ = {
        {"go", bin_.write("project/src/main.go", "package main\nfn main\nfn serve\n")},
        {"go", bin_.write("project/src/util.go", "fn helper\n")},
        {"go", bin_.write("project/src/broken.go", "fn never\n")},
        {"go", bin_.write("project/src/big.go", "fn big\n" + std::string(3000, '/'))},
        {"kotlin", bin_.write("project/app/Main.kt", "fn main\n")},
        {"swift", bin_.write("project/ios/App.swift", "fn body\n")},
        {"beam", bin_.write("project/lib/mod.erl", "fn start\n")},
        {"haskell", bin_.write("project/lib/Lib.hs", "fn run\n")},
    };
    for (const char* program : {"go-parser", "go-analyzer", "kotlin-parser", "kotlin-analyzer", "swift-parser",
                                "swift-analyzer", "beam-analyzer", "haskell-analyzer"}) {
      programs_[program] = bin_.program(program);
    }
    binaries_.go_parser = programs_["go-parser"];
    binaries_.go = programs_["go-analyzer"];
    binaries_.kotlin_parser = programs_["kotlin-parser"];
    binaries_.kotlin = programs_["kotlin-analyzer"];
    binaries_.swift_parser = programs_["swift-parser"];
    binaries_.swift = programs_["swift-analyzer"];
    binaries_.beam = programs_["beam-analyzer"];
    binaries_.haskell = programs_["haskell-analyzer"];

    // Called from the task threads, hence the lock. Only warnings are kept, so messages of other
    // levels cannot upset the exact comparison in the test.
    settings_.log = [this](const config::LogEvent& e) {
      std::lock_guard lock(mutex_);
      if (e.level == config::LogLevel::kWarn) warnings_.push_back(e.message);
    };
    settings_.shutdown_grace = std::chrono::milliseconds(2000);
  }

  void TearDown() override {
    // Drops the client while the server is still running, so that its end goes first.
    client_.reset();
    if (server_) {
      server_->stop();
      // Read after the stop because LeakSanitizer reports when the process exits; an earlier read
      // would miss its output.
      const std::string log = server_->log();
      for (const char* fault : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
        EXPECT_THAT(log, Not(HasSubstr(fault))) << "the server reported a fault";
      }
      // HasFailure() also covers the sanitizer checks just above, so a fault found there prints
      // the whole log.
      if (HasFailure()) std::fprintf(stderr, "--- quor-server log ---\n%s\n", log.c_str());
    }
  }

  std::vector<std::string> files_of(const std::string& language) const {
    std::vector<std::string> out;
    for (const auto& [lang, path] : files_) {
      if (lang == language) out.push_back(path);
    }
    return out;
  }

  // Runs the five streaming tasks at once into one channel, as the pipeline
  // does, and commits what arrives in batches of 20 files (smaller than the
  // pipeline's, so that these files make several commits).
  void analyze_and_commit() {
    auto [sender, receiver] = support::BoundedChannel<FileAnalysisResult>::make(40);
    std::vector<std::thread> tasks;
    // Called inside the task threads through references to this function's locals, so the function
    // must not return before the threads are joined.
    auto inputs = [&](const std::string& language) {
      return StreamingInputs{files_of(language), binaries_, 2, 2048, 0};
    };
    // The init-capture gives each task its own copy of the sender; the channel stays open until
    // the last copy is gone.
    tasks.emplace_back([&, s = sender] { stream_two_program_analysis(kGo, inputs("go"), s, settings_); });
    tasks.emplace_back([&, s = sender] { stream_two_program_analysis(kKotlin, inputs("kotlin"), s, settings_); });
    tasks.emplace_back([&, s = sender] { stream_two_program_analysis(kSwift, inputs("swift"), s, settings_); });
    tasks.emplace_back([&, s = sender] { stream_one_program_analysis(kBeam, inputs("beam"), s, {}, settings_); });
    tasks.emplace_back([&, s = sender] { stream_one_program_analysis(kHaskell, inputs("haskell"), s, {}, settings_); });
    // Gives up this function's own sender. If it were kept, the receive loop below would go on
    // waiting after the last task had finished.
    sender.release();
    std::vector<FileAnalysisResult> batch;
    while (auto result = receiver.receive()) {
      batch.push_back(std::move(*result));
      if (batch.size() == 20) commit(batch);
    }
    // Commits the remainder that never reached 20; commit() returns at once if there is none.
    commit(batch);
    // Joined only after the channel is drained: a task blocked on a full channel could not finish
    // while this thread waited for it. The joins also let the test read warnings_ without the
    // lock.
    for (std::thread& t : tasks) t.join();
  }

  // What the batch committer does with one batch.
  void commit(std::vector<FileAnalysisResult>& batch) {
    if (batch.empty()) return;
    // Files whose earlier data this commit replaces. A result with neither an analysis nor issues
    // adds its metrics but is not listed here.
    std::vector<std::string> changed;
    std::vector<quor::WireNode> nodes;
    std::vector<quor::WireEdge> edges;
    auto add = [&](GraphFacts facts) {
      nodes.insert(nodes.end(), facts.nodes.begin(), facts.nodes.end());
      edges.insert(edges.end(), facts.edges.begin(), facts.edges.end());
    };
    const std::string prefix = root_prefix(root_);
    for (FileAnalysisResult& r : batch) {
      // Turns the root's src/main.go path into "src/main.go", the form used in node ids. One path
      // goes in, so element 0 is its result.
      const std::string rel = relative_path_texts({r.path}, prefix)[0];
      if (r.analysis) {
        // Works on the analysis in place, so it must come before the conversions to wire form and
        // before the file name is read for the changed list.
        postprocess_analysis(*r.analysis, r.path, root_, kProject);
        for (auto& n : nodes_to_wire(*r.analysis)) nodes.push_back(std::move(n));
        for (auto& e : edges_to_wire(*r.analysis)) edges.push_back(std::move(e));
        changed.push_back(r.analysis->file);
      }
      // Metrics are emitted for failed files as well as analysed ones.
      add(emit_parse_metric_nodes(r.metrics, rel, kProject));
      if (!r.issues.empty()) {
        // The last argument is true when the file has no analysis to supply its MODULE node. The
        // test expects such a node for broken.go, to hold its ISSUE.
        add(emit_issue_nodes(r.issues, rel, kProject, !r.analysis.has_value()));
        // An analysed file was already listed above. For a failed one this entry is what makes the
        // server drop the functions of an earlier run.
        if (!r.analysis) changed.push_back(rel);
      }
    }
    auto delta = client_->commit_batch(changed, nodes, edges, false);
    ASSERT_TRUE(delta.ok()) << delta.error().message();
    // The caller goes on filling the same vector; left full, these results would be committed
    // again with the next batch.
    batch.clear();
  }

  std::map<std::string, WireNode> nodes_of_type(const std::string& type) {
    auto nodes = client_->query_nodes(type);
    // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. A failed
    // query is recorded and gives an empty map.
    EXPECT_TRUE(nodes.ok());
    std::map<std::string, WireNode> by_id;
    if (nodes.ok()) {
      // The server keeps the URI as the semantic id and derives the numeric id from it.
      for (WireNode& n : nodes.value()) by_id.emplace(n.semantic_id.value_or(n.id), std::move(n));
    }
    return by_id;
  }

  std::set<std::string> ids_of_type(const std::string& type) {
    std::set<std::string> ids;
    for (const auto& [id, node] : nodes_of_type(type)) ids.insert(id);
    return ids;
  }

  // The fragment must be passed already percent-encoded: %3E is ">", so FUNCTION-%3Emain stands
  // for "FUNCTION->main".
  static std::string uri(const std::string& rel, const std::string& fragment) {
    return "tessary://" + std::string(kProject) + "/" + rel + "#" + fragment;
  }

  testing_support::StandInBin bin_;
  std::string root_;
  std::vector<std::pair<std::string, std::string>> files_;
  std::map<std::string, std::string> programs_;
  config::AnalyzerBinaries binaries_;
  RoadSettings settings_;
  std::mutex mutex_;
  std::vector<std::string> warnings_;
  std::optional<quor::testing::ServerProcess> server_;
  // Declared after server_, so it is destroyed first even without TearDown.
  std::optional<QuorClient> client_;
};

TEST_F(ExternalAnalysisIntegrationTest, PooledRunCommitsUriNodesMetricsAndIssuesThenFallbackReplacesThem) {
  for (const auto& [name, program] : programs_) {
    EXPECT_EQ(source_hash::verify_binary(program, root_, config::null_log_sink()), std::nullopt) << name;
  }
  analyze_and_commit();
  // Equality, not Contains: no pool may have fallen back in this run, and the failure of broken.go
  // must not be logged as a warning. Both sizes read 2 KB because 3007 bytes is less than 3 KB.
  EXPECT_TRUE(warnings_ == std::vector<std::string>{"Skipping oversized source file: Source file too large: 2 KB (limit: 2 KB)"})
      << ::testing::PrintToString(warnings_);

  const std::map<std::string, WireNode> functions = nodes_of_type("FUNCTION");
  std::set<std::string> function_ids;
  for (const auto& [id, node] : functions) function_ids.insert(id);
  // The exact set also proves absence: "never" from broken.go and "big" from big.go must not
  // appear.
  EXPECT_EQ(function_ids, (std::set<std::string>{
                              uri("src/main.go", "FUNCTION-%3Emain"), uri("src/main.go", "FUNCTION-%3Eserve"),
                              uri("src/util.go", "FUNCTION-%3Ehelper"), uri("app/Main.kt", "FUNCTION-%3Emain"),
                              uri("ios/App.swift", "FUNCTION-%3Ebody"), uri("lib/mod.erl", "FUNCTION-%3Estart"),
                              uri("lib/Lib.hs", "FUNCTION-%3Erun")}));
  const WireNode& main_fn = functions.at(uri("src/main.go", "FUNCTION-%3Emain"));
  EXPECT_TRUE(main_fn.exported);  // named by the file's exports
  EXPECT_FALSE(functions.at(uri("src/main.go", "FUNCTION-%3Eserve")).exported);
  EXPECT_EQ(main_fn.file, "src/main.go");
  EXPECT_EQ(nlohmann::json::parse(*main_fn.metadata)["line"], 2);

  const std::set<std::string> modules = ids_of_type("MODULE");
  EXPECT_THAT(modules, Contains(uri("lib/Lib.hs", "MODULE")));
  EXPECT_THAT(modules, Contains(uri("src/broken.go", "MODULE")));  // holds its ISSUE

  const std::set<std::string> metrics = ids_of_type("METRIC");
  // One analysed file for each of the five languages.
  for (const char* rel : {"src/main.go", "app/Main.kt", "ios/App.swift", "lib/mod.erl", "lib/Lib.hs"}) {
    EXPECT_THAT(metrics, Contains(uri(rel, "METRIC-%3Enode_count"))) << rel;
    EXPECT_THAT(metrics, Contains(uri(rel, "METRIC-%3Efile_size_bytes"))) << rel;
  }

  std::map<std::string, std::string> issue_category_by_file;
  for (const auto& [id, node] : nodes_of_type("ISSUE")) {
    // Keyed by file, so several issues for one file would leave a single entry; the comparison
    // covers which files failed and the category.
    issue_category_by_file[*node.file] = nlohmann::json::parse(*node.metadata)["category"];
  }
  EXPECT_EQ(issue_category_by_file,
            (std::map<std::string, std::string>{{"src/big.go", "oversized_source"}, {"src/broken.go", "analysis_error"}}));

  // Second run: the Go parser is gone. The Go files fall back to one process
  // per file, fail, and their functions give way to ISSUE nodes.
  bin_.remove_program("go-parser");
  // Without this, the oversized-file warning of the first run would still be in the list.
  warnings_.clear();
  analyze_and_commit();
  // Contains, because other warnings may accompany the fallback in this run.
  EXPECT_THAT(warnings_, Contains("Failed to create go-parser pool, falling back to spawn-per-file: failed to spawn worker 0"));

  // main, serve and helper from the Go files are gone, while the four other functions survive
  // being committed a second time.
  const std::set<std::string> after = ids_of_type("FUNCTION");
  EXPECT_EQ(after, (std::set<std::string>{uri("app/Main.kt", "FUNCTION-%3Emain"), uri("ios/App.swift", "FUNCTION-%3Ebody"),
                                          uri("lib/mod.erl", "FUNCTION-%3Estart"), uri("lib/Lib.hs", "FUNCTION-%3Erun")}));
  std::map<std::string, std::string> go_issues;
  for (const auto& [id, node] : nodes_of_type("ISSUE")) {
    const nlohmann::json meta = nlohmann::json::parse(*node.metadata);
    if (node.file->ends_with(".go")) go_issues[*node.file] = meta["message"];
  }
  // All four Go files must have an issue, including the two that were analysed in the first run.
  ASSERT_EQ(go_issues.size(), 4u);
  const std::string main_path = root_ + "/src/main.go";
  // The node is filed under the relative path, but the message carries the absolute one, twice.
  EXPECT_EQ(go_issues["src/main.go"], "Go analyzer failed for " + main_path + ": Failed to spawn go-parser for " + main_path);
}

}  // namespace
}  // namespace tessary::analyzer
