// tessary-orchestrator driven end to end against a real quor-server: a
// fixture project of Go files (analysed by the stand-in parser and analyzer
// programs) goes through full, unchanged, incremental and deletion runs of
// `analyze`, then `commit-dirs` and `resolve`; the graph is read back from
// the server after each.
//
// The orchestrator talks to the server directly, and the server's derive
// engine materializes the built-in rule packs. Only the failure report test
// goes through FakeQuor in relay mode, which fails one pack and passes every
// other request on unchanged.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_quor.h"
#include "program_run.h"
#include "quor/client.h"
#include "server_process.h"
#include "stand_in_bin.h"

namespace tessary::pipeline {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Answer;
using testing::FakeQuor;
using testing::Received;
using testing_support::ProgramRun;

constexpr size_t kFiles = 45;

class AnalyzeIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = quor::testing::ServerProcess::start(QUOR_SERVER_BINARY);
    ASSERT_TRUE(started.ok()) << started.error();
    server_.emplace(std::move(started).value());

    root_ = bin_.at("project");
    for (size_t i = 0; i < kFiles; ++i) write_source(i, "fn f" + std::to_string(i) + "\n");
    bin_.write("project/README.txt", "not a source\n");
    std::filesystem::create_directories(bin_.at("project/.tessary"));
    config_ = bin_.write("project/tessary.config.yaml",
                         "root: .\n"
                         "authority: test/fixture\n"
                         "include:\n  - \"**/*.go\"\n  - \"**/*.txt\"\n"
                         "analyzers:\n"
                         "  go_parser: " + bin_.program("go-parser") + "\n"
                         "  go: " + bin_.program("go-analyzer") + "\n");
  }

  void TearDown() override {
    relay_.reset();
    if (!server_) return;
    server_->stop();
    const std::string log = server_->log();
    for (const char* fault : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
      EXPECT_THAT(log, Not(HasSubstr(fault))) << "the server reported a fault";
    }
    if (HasFailure()) std::fprintf(stderr, "--- quor-server log ---\n%s\n", log.c_str());
  }

  std::string source_path(size_t i) const {
    return root_ + "/pkg" + std::to_string(i % 3) + "/file" + std::to_string(i) + ".go";
  }
  std::string relative(size_t i) const { return source_path(i).substr(root_.size() + 1); }
  void write_source(size_t i, const std::string& text) const {
    std::filesystem::create_directories(std::filesystem::path(source_path(i)).parent_path());
    std::ofstream(source_path(i), std::ios::binary) << text;
  }

  // From here on the orchestrator talks to the server through a relay.
  FakeQuor& relay(FakeQuor::Handler handler) {
    FakeQuor::Options options;
    options.upstream = server_->socket_path();
    options.handler = std::move(handler);
    relay_.emplace(options);
    return *relay_;
  }

  ProgramRun orchestrator(std::vector<std::string> args) const {
    args.push_back("--socket");
    args.push_back(relay_ ? relay_->path() : server_->socket_path());
    const ProgramRun run = testing_support::run_program(TESSARY_ORCHESTRATOR_PATH, args, "tessary-orchestrator");
    if (run.status != 0) std::fprintf(stderr, "--- orchestrator ---\n%s\n%s\n", run.out.c_str(), run.err.c_str());
    return run;
  }
  ProgramRun analyze() const { return orchestrator({"analyze", "--config", config_, "--jobs", "2"}); }

  // The summary line on standard output.
  static std::string summary(const ProgramRun& run) {
    const size_t at = run.out.find("Analyzed ");
    return at == std::string::npos ? std::string() : run.out.substr(at, run.out.find('\n', at) - at);
  }

  std::vector<nlohmann::json> profile() const { return profile_of(root_); }
  static std::vector<nlohmann::json> profile_of(const std::string& root) {
    std::vector<nlohmann::json> events;
    std::ifstream in(root + "/.tessary/analysis-profile.jsonl");
    for (std::string line; std::getline(in, line);) events.push_back(nlohmann::json::parse(line));
    return events;
  }
  // The names of the profile events of the last run, in order.
  std::vector<std::string> profile_events() const {
    std::vector<std::string> names;
    for (const nlohmann::json& e : profile()) names.push_back(e["event"]);
    return names;
  }
  // The one profile event named `name` of the last run.
  nlohmann::json profile_event(const std::string& name) const {
    for (const nlohmann::json& e : profile()) {
      if (e["event"] == name) return e;
    }
    ADD_FAILURE() << "no profile event " << name;
    return nlohmann::json::object();
  }

  // Rows of a Datalog query run on the server; each row's bindings of `vars`.
  std::set<std::vector<std::string>> datalog(const std::string& query, const std::vector<std::string>& vars) const {
    std::set<std::vector<std::string>> rows;
    auto client = quor::QuorClient::connect(server_->socket_path());
    EXPECT_TRUE(client.ok());
    if (!client.ok()) return rows;
    auto found = client.value().execute_datalog(query);
    EXPECT_TRUE(found.ok()) << found.error().message();
    if (!found.ok()) return rows;
    for (const quor::DatalogResult& result : found.value()) {
      std::vector<std::string> row;
      for (const std::string& v : vars) {
        const auto at = result.bindings.find(v);
        row.push_back(at == result.bindings.end() ? std::string() : binding_text(at->second));
      }
      rows.insert(std::move(row));
    }
    return rows;
  }

  // Nodes of `type` read straight from the server: semantic id -> node.
  std::map<std::string, quor::WireNode> nodes(const std::string& type) const {
    auto client = quor::QuorClient::connect(server_->socket_path());
    EXPECT_TRUE(client.ok());
    std::map<std::string, quor::WireNode> out;
    if (!client.ok()) return out;
    auto found = client.value().query_nodes(type);
    EXPECT_TRUE(found.ok());
    if (found.ok()) {
      for (quor::WireNode& n : found.value()) out.emplace(n.semantic_id.value_or(n.id), std::move(n));
    }
    return out;
  }
  std::set<std::string> files_of(const std::string& type) const {
    std::set<std::string> out;
    for (const auto& [id, node] : nodes(type)) out.insert(node.file.value_or(""));
    return out;
  }

  static std::string binding_text(const nlohmann::json& value) {
    return value.is_string() ? value.get<std::string>() : value.dump();
  }

  static std::string uri(const std::string& rel, const std::string& fragment) {
    return "tessary://test/fixture/" + rel + "#" + fragment;
  }

  testing_support::StandInBin bin_;
  std::string root_;
  std::string config_;
  std::optional<quor::testing::ServerProcess> server_;
  std::optional<FakeQuor> relay_;
};


TEST_F(AnalyzeIntegrationTest, FullUnchangedTouchedAndDeletedRuns) {
  // 1. First run: full, its 45 files in one batch (fewer than a batch holds).
  const ProgramRun full = analyze();
  ASSERT_EQ(full.status, 0);
  // Node and edge counts include the METRIC records of figures that are
  // not 0, and times may be 0 or not: only their form is fixed.
  EXPECT_THAT(summary(full),
              ::testing::MatchesRegex("Analyzed 46 files \\(0 JS, 0 Haskell, 0 Rust, 0 Java, 0 Kotlin, 0 Python, 45 Go, 0 "
                                      "C/C\\+\\+, 0 BEAM, 0 skipped\\): [0-9]+ nodes, [0-9]+ edges, 0 errors"));
  std::vector<uint64_t> batch_files;
  for (const nlohmann::json& e : profile()) {
    if (e["event"] == "batch_committed") batch_files.push_back(e["files"]);
  }
  EXPECT_THAT(batch_files, ElementsAre(45));
  EXPECT_THAT(full.out, HasSubstr("QUOR bulk-load mode armed (full analysis) files=46"));
  EXPECT_THAT(full.out, HasSubstr("QUOR bulk-load barrier complete (state durable)"));
  EXPECT_EQ(profile_event("compact_complete")["incremental"], "false");
  // Every pack ran on the server's derive engine.
  const std::vector<std::string> events = profile_events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "rule_pack_complete"), 22);
  EXPECT_THAT(events, Contains("depends_on_complete_v2"));

  std::set<std::string> module_files = files_of("MODULE");
  EXPECT_EQ(module_files.size(), kFiles);
  EXPECT_THAT(module_files, Contains(relative(7)));
  const auto functions = nodes("FUNCTION");
  EXPECT_EQ(functions.size(), kFiles);
  const quor::WireNode& f7 = functions.at(uri(relative(7), "FUNCTION-%3Ef7"));
  const nlohmann::json f7_meta = nlohmann::json::parse(*f7.metadata);
  EXPECT_EQ(f7_meta["_source"], "analyzer");
  EXPECT_EQ(f7_meta["_generation"], 1);
  const auto directories = nodes("DIRECTORY");
  EXPECT_EQ(directories.size(), 3u);
  EXPECT_EQ(nodes("FILE").size(), kFiles + 1);
  std::set<std::string> perf_files;
  for (const auto& [id, node] : nodes("METRIC")) {
    if (node.file->starts_with("__tessary_perf/")) perf_files.insert(*node.file);
  }
  EXPECT_THAT(perf_files, Contains("__tessary_perf/analysis"));
  EXPECT_THAT(perf_files, Contains("__tessary_perf/quor_commit"));
  // The stand-in analyses hold no calls or import bindings: nothing is
  // unresolved, and the diagnostics' virtual file stays empty.
  EXPECT_THAT(module_files, Not(Contains(::testing::StartsWith("__tessary_virtual/unresolved-diagnostics"))));
  EXPECT_TRUE(nodes("ISSUE").empty());
  // The folder tree as the full run left it: every later run sends it again.
  const auto folder_tree = [&] {
    std::map<std::string, std::optional<std::string>> records;
    for (const std::string type : {"FILE", "DIRECTORY"}) {
      for (const auto& [id, node] : nodes(type)) records.emplace(id, node.metadata);
    }
    return std::pair{records, datalog(R"(c(X, Y) :- node(X, "DIRECTORY"), edge(X, Y, "CONTAINS").)", {"X", "Y"})};
  };
  const auto full_tree = folder_tree();
  EXPECT_EQ(full_tree.second.size(), kFiles);

  // 2. Nothing changed.
  const ProgramRun unchanged = analyze();
  ASSERT_EQ(unchanged.status, 0);
  EXPECT_THAT(unchanged.out, HasSubstr("All files up to date, nothing to analyze"));
  EXPECT_THAT(unchanged.out, Not(HasSubstr("bulk-load")));
  // The run ended at the filter: nothing after discovery reached the profile.
  EXPECT_THAT(profile_events(), ElementsAre("analysis_start", "files_discovered"));

  // 3. One file touched: only it is analysed, without bulk load.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  write_source(7, "fn f7\nfn g7\n");
  const ProgramRun touched = analyze();
  ASSERT_EQ(touched.status, 0);
  EXPECT_THAT(summary(touched),
              ::testing::MatchesRegex("Analyzed 1 files \\(0 JS, 0 Haskell, 0 Rust, 0 Java, 0 Kotlin, 0 Python, 1 Go, 0 "
                                      "C/C\\+\\+, 0 BEAM, 45 skipped\\): [0-9]+ nodes, [0-9]+ edges, 0 errors"));
  size_t analysed = 0;
  for (const nlohmann::json& e : profile()) analysed += e["event"] == "file_analyzed" ? 1 : 0;
  EXPECT_EQ(analysed, 1u);
  EXPECT_THAT(touched.out, Not(HasSubstr("bulk-load")));
  EXPECT_THAT(touched.out, HasSubstr("Incremental analysis — skipping compaction, rebuilding indexes only changed=1 "
                                     "total=46"));
  EXPECT_EQ(profile_event("compact_complete")["incremental"], "true");
  const auto after_touch = nodes("FUNCTION");
  EXPECT_EQ(after_touch.size(), kFiles + 1);
  EXPECT_EQ(nlohmann::json::parse(*after_touch.at(uri(relative(7), "FUNCTION-%3Eg7")).metadata)["_generation"], 2);
  EXPECT_EQ(nlohmann::json::parse(*after_touch.at(uri(relative(8), "FUNCTION-%3Ef8")).metadata)["_generation"], 1);
  EXPECT_EQ(folder_tree(), full_tree);

  // 4. One file deleted: its data leaves the graph.
  std::filesystem::remove(source_path(8));
  const ProgramRun deleted = analyze();
  ASSERT_EQ(deleted.status, 0);
  EXPECT_THAT(deleted.out, HasSubstr("Cleaning up deleted files count=1"));
  EXPECT_THAT(files_of("MODULE"), Not(Contains(relative(8))));
  EXPECT_THAT(files_of("FILE"), Not(Contains(relative(8))));
  EXPECT_EQ(nodes("FUNCTION").count(uri(relative(8), "FUNCTION-%3Ef8")), 0u);
  EXPECT_EQ(nodes("FUNCTION").size(), kFiles);
  const ProgramRun settled = analyze();
  EXPECT_THAT(settled.out, HasSubstr("All files up to date, nothing to analyze"));
  // The delete took from the folder tree only the file's own records.
  const auto tree_after_delete = folder_tree();
  EXPECT_EQ(tree_after_delete.first.size(), full_tree.first.size() - 1);
  EXPECT_EQ(tree_after_delete.first.count("FILE->" + relative(8)), 0u);
  EXPECT_EQ(tree_after_delete.second.size(), kFiles - 1);

  // 5. A file in new folders, then deleted: the folders come and go with
  // it, and the tree is the one a forced full run makes.
  bin_.write("project/extra/deep/x.go", "fn x\n");
  ASSERT_EQ(analyze().status, 0);
  EXPECT_EQ(nodes("DIRECTORY").size(), 5u);
  EXPECT_EQ(folder_tree().second.size(), kFiles + 1);
  std::filesystem::remove_all(bin_.at("project/extra"));
  ASSERT_EQ(analyze().status, 0);
  EXPECT_EQ(folder_tree(), tree_after_delete);
  ASSERT_EQ(orchestrator({"analyze", "--config", config_, "--jobs", "2", "--force"}).status, 0);
  EXPECT_EQ(folder_tree(), tree_after_delete);

  // commit-dirs and resolve over the same graph print their lines.
  const ProgramRun dirs = orchestrator({"commit-dirs", "--config", config_});
  ASSERT_EQ(dirs.status, 0);
  EXPECT_THAT(dirs.out, ::testing::ContainsRegex("Committed 48 directory/file nodes, 44 CONTAINS edges in [0-9]+ms\n"));
  const ProgramRun resolved = orchestrator({"resolve", "--config", config_});
  ASSERT_EQ(resolved.status, 0);
  EXPECT_THAT(resolved.out, ::testing::ContainsRegex(
                                "Resolve complete: resolve [0-9]+ms, diagnostics [0-9]+ms, depends_on [0-9]+ms, flush "
                                "[0-9]+ms, total [0-9]+ms\n"));
}

// A pack that fails fails the run with exactly its report line, after every
// pack ran, and the run still ends the server's bulk-load mode.
TEST_F(AnalyzeIntegrationTest, AFailingPackFailsTheRunAndEndsBulkLoad) {
  FakeQuor& quor = relay([](const Received& r, const std::string& id) {
    if (r.cmd == "materializeDatalog" && r.text("source") == "@stdlib/rust_imports") {
      return Answer::error(id, "[E-MAT-002] pack failed");
    }
    return Answer::standard();
  });
  const ProgramRun run = analyze();
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            "Error: rule-pack phase FAILED — the derive packs are the ONLY producer of their slices (the legacy resolve "
            "pipeline was removed); the graph is missing:\n"
            "  @stdlib/rust_imports — owns: rust IMPORTS_FROM (module tree + bindings) — error: QUOR server error: "
            "[E-MAT-002] pack failed (code: None)\n"
            "fix the failing pack(s) and re-run analyze; the run is incomplete\n");
  const std::vector<std::string> commands = quor.commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "materializeDatalog"), 22);
  EXPECT_EQ(commands.back(), "endBulkLoad");
  EXPECT_FALSE(std::filesystem::exists(root_ + "/.tessary/gen-tracker.json"));
  // The analysis data is in the graph; the next run analyses it all again.
  EXPECT_EQ(nodes("FUNCTION").size(), kFiles);
}

// Files whose analyzer cannot start fail one by one with an error and an
// ISSUE node, are not recorded as analysed and wait: an unchanged project
// is up to date, and once the program is there they are analysed without
// --force.
TEST_F(AnalyzeIntegrationTest, FilesOfAMissingAnalyzerFailWaitAndAreAnalysedOnceItIsThere) {
  bin_.remove_program("go-parser");
  const ProgramRun missing = analyze();
  ASSERT_EQ(missing.status, 0);
  EXPECT_THAT(summary(missing), ::testing::EndsWith(", 45 errors"));
  EXPECT_THAT(missing.out, HasSubstr("Go analyzer cannot start for " + source_path(7) + ": " +
                                     bin_.at("bin/go-parser") + ": No such file or directory"));
  std::set<std::string> issue_files = files_of("ISSUE");
  EXPECT_EQ(issue_files.size(), kFiles);
  EXPECT_THAT(issue_files, Contains(relative(7)));
  EXPECT_TRUE(nodes("FUNCTION").empty());

  const ProgramRun unchanged = analyze();
  ASSERT_EQ(unchanged.status, 0);
  EXPECT_THAT(unchanged.out, HasSubstr("All files up to date, nothing to analyze"));

  // A file deleted while it waits leaves the graph like any other.
  std::filesystem::remove(source_path(8));
  const ProgramRun deleted = analyze();
  ASSERT_EQ(deleted.status, 0);
  EXPECT_THAT(deleted.out, HasSubstr("Cleaning up deleted files count=1"));
  EXPECT_THAT(files_of("ISSUE"), Not(Contains(relative(8))));
  EXPECT_THAT(analyze().out, HasSubstr("All files up to date, nothing to analyze"));

  bin_.program("go-parser");
  const ProgramRun present = analyze();
  ASSERT_EQ(present.status, 0);
  EXPECT_THAT(summary(present), ::testing::MatchesRegex("Analyzed 44 files .* 44 Go, .* 1 skipped\\): [0-9]+ nodes, "
                                                        "[0-9]+ edges, 0 errors"));
  EXPECT_TRUE(nodes("ISSUE").empty());
  EXPECT_EQ(nodes("FUNCTION").size(), kFiles - 1);
}

// A run that did not finish (here its server connection breaks in the
// middle of a forced run) leaves a marker: the next plain run is a full one
// and restores the graph, where it used to call the graph up to date.
TEST_F(AnalyzeIntegrationTest, ARunThatDidNotFinishMakesTheNextOneFull) {
  ASSERT_EQ(analyze().status, 0);
  const size_t functions = nodes("FUNCTION").size();
  const size_t files = nodes("FILE").size();
  ASSERT_EQ(functions, kFiles);

  // The first commit lands; every request after it finds the server gone,
  // so the run breaks with part of the graph replaced.
  std::atomic<bool> landed{false};
  relay([&](const Received& r, const std::string&) {
    if (landed.load()) return Answer::hang_up();
    if (r.cmd == "commitBatch") landed.store(true);
    return Answer::standard();
  });
  const ProgramRun broken = orchestrator({"analyze", "--config", config_, "--jobs", "2", "--force"});
  EXPECT_NE(broken.status, 0);
  EXPECT_TRUE(std::filesystem::exists(root_ + "/.tessary/run-in-progress"));
  relay_.reset();

  const ProgramRun next = analyze();
  ASSERT_EQ(next.status, 0);
  EXPECT_THAT(next.out, HasSubstr("The previous analyze run did not finish: analysing every file again"));
  EXPECT_THAT(next.out, HasSubstr("QUOR bulk-load mode armed (full analysis) files=46"));
  EXPECT_THAT(next.out, HasSubstr("QUOR bulk-load barrier complete (state durable)"));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/.tessary/run-in-progress"));
  EXPECT_EQ(nodes("FUNCTION").size(), functions);
  EXPECT_EQ(nodes("FILE").size(), files);
}

// SIGINT and SIGTERM in the middle of a full run's commit end it cleanly:
// the message, the server's bulk-load mode ended on a connection of its
// own, status 130 or 143, and the next run is a full one.
TEST_F(AnalyzeIntegrationTest, AnInterruptedRunEndsBulkLoadAndExitsWithTheSignalsStatus) {
  for (const int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    std::atomic<bool> committing{false};
    std::atomic<bool> release{false};
    FakeQuor& quor = relay([&](const Received& r, const std::string&) {
      if (r.cmd == "commitBatch" && r.connection == 0) {
        committing = true;
        // Holds the run inside its commit until the test is done with it.
        for (int i = 0; i < 6000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return Answer::standard();
    });
    const auto interrupt = [&](pid_t pid) {
      for (int i = 0; i < 6000 && !committing; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ::kill(pid, signo);
    };
    const ProgramRun run = testing_support::run_program(
        TESSARY_ORCHESTRATOR_PATH, {"analyze", "--config", config_, "--force", "--socket", quor.path()},
        "tessary-orchestrator", interrupt);
    release = true;
    EXPECT_EQ(run.status, 128 + signo);
    EXPECT_THAT(run.err, HasSubstr(std::string("Error: interrupted by ") + (signo == SIGINT ? "SIGINT" : "SIGTERM") +
                                   "; the run did not finish"));
    EXPECT_THAT(run.err, HasSubstr("QUOR bulk-load mode ended"));
    bool ended = false;
    for (const Received& r : quor.requests()) ended = ended || (r.cmd == "endBulkLoad" && r.connection > 0);
    EXPECT_TRUE(ended);
    EXPECT_TRUE(std::filesystem::exists(root_ + "/.tessary/run-in-progress"));
    relay_.reset();
  }
  const ProgramRun next = analyze();
  ASSERT_EQ(next.status, 0);
  EXPECT_THAT(next.out, HasSubstr("The previous analyze run did not finish: analysing every file again"));
  EXPECT_EQ(nodes("FUNCTION").size(), kFiles);
}

// A server that stops answering in the middle of a commit fails the run
// after TESSARY_QUOR_TIMEOUT_SECS without progress, with a clear message,
// and the run still leaves bulk-load mode on a fresh connection.
TEST_F(AnalyzeIntegrationTest, AStalledServerFailsTheRunAfterTheIdleTimeout) {
  std::atomic<bool> release{false};
  FakeQuor& quor = relay([&](const Received& r, const std::string&) {
    if (r.cmd == "commitBatch" && r.connection == 0) {
      for (int i = 0; i < 6000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return Answer::standard();
  });
  ::setenv("TESSARY_QUOR_TIMEOUT_SECS", "2", 1);
  const ProgramRun run = analyze();
  ::unsetenv("TESSARY_QUOR_TIMEOUT_SECS");
  release = true;
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr("Error: Failed to commit analysis batch"));
  EXPECT_THAT(run.err, HasSubstr("quor-server sent or took nothing for 2 s; it may be stuck"));
  bool ended = false;
  for (const Received& r : quor.requests()) ended = ended || (r.cmd == "endBulkLoad" && r.connection > 0);
  EXPECT_TRUE(ended);
  relay_.reset();  // while the handler's flag lives
}

// Inputs that used to crash, wrap or pass silently: every language has the
// file size limit, and a name that is not UTF-8 is reported.
TEST_F(AnalyzeIntegrationTest, OversizedFilesOfEveryLanguageAndNamesThatAreNotUtf8FailAlone) {
  const std::string config = bin_.write("project/limits.yaml",
                                        "root: .\n"
                                        "include: [\"**/*.go\", \"**/*.rs\", \"**/*.rb\"]\n"
                                        "max_file_size_kb: 1\n"
                                        "analyzers:\n"
                                        "  go_parser: " + bin_.program("go-parser") + "\n"
                                        "  go: " + bin_.program("go-analyzer") + "\n");
  const std::string big_rust = "fn f() {\n" + std::string(4000, ' ') + "}\n";
  bin_.write("project/big.rs", big_rust);
  bin_.write("project/small.rs", "fn small() {}\n");
  bin_.write("project/big.rb", "def f\n" + std::string(4000, ' ') + "end\n");
  bin_.write("project/big.go", "fn big\n" + std::string(4000, ' ') + "\n");
  bin_.write("project/odd\xff.go", "fn odd\n");
  bin_.write("project/dir\xff/fine.go", "fn fine\n");  // only the name must be UTF-8
  const ProgramRun run = orchestrator({"analyze", "--config", config, "--jobs", "2"});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(run.out, HasSubstr("Skipping oversized source file: Source file too large: 3 KB (limit: 1 KB) file=" + root_ + "/big.rs"));
  EXPECT_THAT(run.out, HasSubstr("File name is not valid UTF-8, not analysed: " + root_ + "/odd\xef\xbf\xbd.go"));
  std::set<std::string> issue_files = files_of("ISSUE");
  EXPECT_THAT(issue_files, ::testing::IsSupersetOf({"big.rs", "big.rb", "big.go", "odd\xef\xbf\xbd.go"}));
  EXPECT_THAT(files_of("FUNCTION"), Contains("small.rs"));
  EXPECT_THAT(files_of("FUNCTION"), Contains("dir\xef\xbf\xbd/fine.go"));
  EXPECT_THAT(files_of("FUNCTION"), Not(Contains("big.rs")));
}

// Bounds of the command line and the configuration that used to abort or
// read for ever.
TEST_F(AnalyzeIntegrationTest, RefusedJobsAndConfigurations) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases{
      {{"analyze", "--config", config_, "--jobs", "99999999999"},
       "Error: --jobs 99999999999 is more than the 1024 parallel analysis jobs analyze can run\n"},
      {{"analyze", "--config", config_, "-j", "100000"},
       "Error: --jobs 100000 is more than the 1024 parallel analysis jobs analyze can run\n"},
      {{"analyze", "--config", "/dev/zero"}, "Error: Failed to read config: /dev/zero\n\nCaused by:\n    not a regular file\n"},
  };
  for (const Case& c : cases) {
    const ProgramRun run = orchestrator(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, c.error);
  }
}

// The sample project the run script analyses: Rust and Ruby, both analysed
// in process, and TypeScript, analysed by the tessary-analyzer and
// tessary-resolve programs found next to the orchestrator; the Ruby requires
// and mixins resolve to their modules, the TypeScript imports, calls and
// base classes resolve across files, the C includes and calls resolve across
// files through tessary-cpp-analyzer and cpp-resolve, and the server's rule
// packs derive the module dependencies and trait impls.
TEST_F(AnalyzeIntegrationTest, TheSampleProject) {
  const std::string sample = bin_.at("sample");
  std::filesystem::copy(SAMPLE_PROJECT_DIR, sample, std::filesystem::copy_options::recursive);
  std::filesystem::remove_all(sample + "/.tessary");  // state of a local run.sh
  std::filesystem::create_directories(sample + "/.tessary");
  const ProgramRun run = orchestrator({"analyze", "--config", sample + "/tessary.config.yaml"});
  ASSERT_EQ(run.status, 0);
  EXPECT_THAT(summary(run), ::testing::MatchesRegex("Analyzed 17 files \\(4 JS, 0 Haskell, 3 Rust, 0 Java, 0 Kotlin, 4 Python, 0 Go, 3 C/C\\+\\+, .* 0 skipped\\): "
                                                    "[0-9]+ nodes, [0-9]+ edges, 0 errors"));
  EXPECT_THAT(run.out, HasSubstr("Ruby resolution complete edges="));
  EXPECT_THAT(files_of("MODULE"), ::testing::IsSupersetOf({"src/main.rs", "src/geometry/shapes.rs", "lib/billing.rb"}));
  auto client = quor::QuorClient::connect(server_->socket_path());
  ASSERT_TRUE(client.ok());
  auto imports = client.value().execute_datalog(R"(violation(I, M) :- edge(I, M, "IMPORTS_FROM").)");
  ASSERT_TRUE(imports.ok()) << imports.error().message();
  EXPECT_GE(imports.value().size(), 3u);  // two require_relative in billing.rb, one in invoice.rb
  using Row = std::vector<std::string>;
  EXPECT_THAT(datalog(R"(violation(A, B) :- edge(X, Y, "DEPENDS_ON"), attr(X, "file", A), attr(Y, "file", B).)",
                      {"A", "B"}),
              ::testing::IsSupersetOf({Row{"lib/billing.rb", "lib/billing/invoice.rb"},
                                       Row{"lib/billing.rb", "lib/billing/formatting.rb"},
                                       Row{"lib/billing/invoice.rb", "lib/billing/formatting.rb"}}));
  EXPECT_EQ(datalog(R"(violation(A, B) :- edge(X, Y, "IMPLEMENTS"), attr(X, "name", A), attr(Y, "name", B).)",
                    {"A", "B"}),
            (std::set<Row>{{"Circle", "Shape"}, {"Rectangle", "Shape"}}));
  EXPECT_THAT(datalog(R"(violation(A, B) :- edge(X, Y, "DEPENDS_ON"), attr(X, "file", A), attr(Y, "file", B).)",
                      {"A", "B"}),
              ::testing::IsSupersetOf({Row{"web/main.ts", "web/format.ts"}, Row{"web/main.ts", "web/shapes/index.ts"},
                                       Row{"web/main.ts", "web/shapes/shape.ts"},
                                       Row{"web/shapes/index.ts", "web/shapes/shape.ts"}}));
  // Who calls what across the TypeScript files, whichever producer found it.
  EXPECT_THAT(datalog(R"(violation(Call, Target, TF) :- edge(C, T, "CALLS"), node(C, "CALL"), attr(C, "file", "web/main.ts"),
                         attr(C, "name", Call), attr(T, "name", Target), attr(T, "file", TF).)",
                      {"Call", "Target", "TF"}),
              ::testing::IsSupersetOf({Row{"Circle", "Circle", "web/shapes/shape.ts"},
                                       Row{"format.formatTotal", "formatTotal", "web/format.ts"}}));
  // The C part: both sources depend on the header, and main's call reaches
  // the definition in the other source.
  EXPECT_THAT(datalog(R"(violation(A, B) :- edge(X, Y, "DEPENDS_ON"), attr(X, "file", A), attr(Y, "file", B).)",
                      {"A", "B"}),
              ::testing::IsSupersetOf({Row{"c/main.c", "c/shapes.h"}, Row{"c/shapes.c", "c/shapes.h"}}));
  EXPECT_EQ(datalog(R"(violation(Call, TF, L) :- edge(C, T, "CALLS"), node(C, "CALL"), attr(C, "file", "c/main.c"),
                       attr(C, "name", Call), attr(T, "file", TF), node_attr(T, "line", L).)",
                    {"Call", "TF", "L"}),
            (std::set<Row>{{"report", "c/main.c", "5"}, {"rooms_area", "c/shapes.c", "5"}}));
  EXPECT_EQ(datalog(R"(violation(A, B) :- edge(X, Y, "EXTENDS"), attr(X, "name", A), attr(Y, "name", B),
                       attr(X, "file", "web/shapes/shape.ts").)",
                    {"A", "B"}),
            (std::set<Row>{{"Circle", "Shape"}}));
  EXPECT_THAT(datalog(R"(violation(N, L) :- node(F, "FUNCTION"), attr(F, "file", "web/format.ts"), attr(F, "name", N),
                         node_attr(F, "line", L).)",
                      {"N", "L"}),
              ::testing::Contains(Row{"formatTotal", "5"}));
  // The Python part: a package re-exporting from its modules, a script importing the package.
  EXPECT_THAT(datalog(R"(violation(A, B) :- edge(X, Y, "DEPENDS_ON"), attr(X, "file", A), attr(Y, "file", B).)",
                      {"A", "B"}),
              ::testing::IsSupersetOf({Row{"tools/report.py", "tools/reports/__init__.py"},
                                       Row{"tools/report.py", "tools/reports/totals.py"},
                                       Row{"tools/reports/totals.py", "tools/reports/format.py"}}));
  EXPECT_THAT(datalog(R"(violation(Call, Target, TF) :- edge(C, T, "CALLS"), node(C, "CALL"),
                         attr(C, "file", "tools/report.py"), attr(C, "name", Call), attr(T, "name", Target),
                         attr(T, "file", TF).)",
                      {"Call", "Target", "TF"}),
              ::testing::IsSupersetOf({Row{"Ledger", "Ledger", "tools/reports/totals.py"},
                                       Row{"ledger.add", "add", "tools/reports/totals.py"},
                                       Row{"total_of", "total_of", "tools/reports/totals.py"}}));
  // Calls into other files stay unresolved without a Rust resolver program.
  EXPECT_THAT(files_of("ISSUE"), ElementsAre("__tessary_virtual/unresolved-diagnostics/example/sample-project"));
  const ProgramRun again = orchestrator({"analyze", "--config", sample + "/tessary.config.yaml"});
  EXPECT_THAT(again.out, HasSubstr("All files up to date, nothing to analyze"));
}

// The unresolved diagnostics against the real server: a run that finds the
// ones the server holds leaves them as they are (stamped by the run that
// made them); a run that finds another set writes the difference only, also
// when its state file is gone and the held ones are read from the server;
// the virtual module contains exactly the issues left.
TEST_F(AnalyzeIntegrationTest, UnchangedDiagnosticsStayAndChangedOnesAreWrittenAlone) {
  const std::string sample = bin_.at("sample");
  std::filesystem::copy(SAMPLE_PROJECT_DIR, sample, std::filesystem::copy_options::recursive);
  std::filesystem::remove_all(sample + "/.tessary");
  std::filesystem::create_directories(sample + "/.tessary");
  const std::string config = sample + "/tessary.config.yaml";
  const std::string main_rs = sample + "/src/main.rs";
  const std::string state = sample + "/.tessary/unresolved-diagnostics.state";
  // Semantic id -> the generation stamped on the issue.
  auto issues = [&] {
    std::map<std::string, int> out;
    for (const auto& [id, node] : nodes("ISSUE")) out[id] = nlohmann::json::parse(*node.metadata)["_generation"];
    return out;
  };
  auto contained = [&] {
    return datalog(R"(c(Y) :- node(X, "MODULE"), attr(X, "file", F), edge(X, Y, "CONTAINS"), node(Y, "ISSUE").)",
                   {"Y"})
        .size();
  };
  ASSERT_EQ(orchestrator({"analyze", "--config", config}).status, 0);
  const std::map<std::string, int> first = issues();
  ASSERT_FALSE(first.empty());
  for (const auto& [id, generation] : first) EXPECT_EQ(generation, 1) << id;
  EXPECT_TRUE(std::filesystem::exists(state));

  // A touched file whose calls are the same: the same issues, still those
  // of run 1. The module index this Rust-only run reads beside the Rust
  // step fails there, and is read again on the run's own connection. The
  // kept Rust facts gone, the step reads them all on a connection beside
  // it too: every connection is opened before the run's first commit.
  std::ofstream(main_rs, std::ios::app) << "\n// touched\n";
  for (const auto& entry : std::filesystem::directory_iterator(sample + "/.tessary")) {
    if (entry.path().filename().string().starts_with("resolver-facts-")) std::filesystem::remove(entry.path());
  }
  std::ostringstream text;
  text << std::ifstream(main_rs).rdbuf();
  const std::string touched = text.str();
  const auto module_read = [](const Received& r) {
    return r.cmd == "queryNodes" && std::string(r.payload.begin(), r.payload.end()).find("MODULE") != std::string::npos;
  };
  std::atomic<bool> failed_beside = false;
  FakeQuor& quor = relay([&](const Received& r, const std::string& id) {
    if (r.connection > 0 && module_read(r) && !failed_beside.exchange(true)) return Answer::error(id, "no modules");
    return Answer::standard();
  });
  ASSERT_EQ(orchestrator({"analyze", "--config", config}).status, 0);
  EXPECT_TRUE(failed_beside.load());
  size_t read_again = 0;
  bool committed = false;
  for (const Received& r : quor.requests()) {
    read_again += r.connection == 0 && module_read(r) ? 1 : 0;
    committed = committed || (r.connection == 0 && r.cmd == "commitBatch");
    EXPECT_FALSE(committed && r.cmd == "hello") << "connection " << r.connection << " opened mid-run";
  }
  EXPECT_EQ(read_again, 1u);
  relay_.reset();
  EXPECT_EQ(issues(), first);

  // One more unresolved call: run 3 writes its issue alone.
  auto one_more = [&](int run) {
    std::ofstream(main_rs, std::ios::trunc) << touched << "fn extra() { nowhere_to_be_found(); }\n";
    ASSERT_EQ(orchestrator({"analyze", "--config", config}).status, 0);
    const std::map<std::string, int> now = issues();
    EXPECT_EQ(now.size(), first.size() + 1);
    for (const auto& [id, generation] : now) EXPECT_EQ(generation, first.contains(id) ? 1 : run) << id;
    EXPECT_EQ(contained(), now.size());
  };
  one_more(3);
  // The call goes again: its issue and its edge go, the others stay.
  std::ofstream(main_rs, std::ios::trunc) << touched;
  ASSERT_EQ(orchestrator({"analyze", "--config", config}).status, 0);
  EXPECT_EQ(issues(), first);
  EXPECT_EQ(contained(), first.size());
  // Without the state file the held issues are read from the server.
  std::filesystem::remove(state);
  one_more(5);
}

}  // namespace
}  // namespace tessary::pipeline
