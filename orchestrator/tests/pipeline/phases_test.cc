// The phases that talk to the server, against a scripted stand-in: the
// analysis batch commit, the rule packs with their failure report, the
// unresolved diagnostics, the phase metrics and the reconnection after a
// broken exchange.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_quor.h"
#include "pipeline/batch_commit.h"
#include "pipeline/diagnostics.h"
#include "pipeline/phase_metrics.h"
#include "pipeline/rule_packs.h"
#include "pipeline/run_connection.h"

namespace tessary::pipeline {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::Answer;
using testing::FakeQuor;
using testing::Mp;
using testing::Received;

struct Logged {
  std::vector<config::LogEvent> events;
  config::LogSink sink() {
    return [this](const config::LogEvent& e) { events.push_back(e); };
  }
  std::vector<std::string> messages(config::LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (e.level == level) out.push_back(e.message);
    }
    return out;
  }
};

quor::ClientOptions quiet() { return quor::ClientOptions{[](const quor::CommitTiming&) {}}; }

RunConnection connect(const FakeQuor& fake, Logged& logged) {
  auto connection = RunConnection::connect(fake.path(), quiet(), logged.sink());
  EXPECT_TRUE(connection.ok());
  return std::move(connection).value();
}

// --- analysis batch commit ---------------------------------------------------

analyzer::FileAnalysisResult analysed(const std::string& path) {
  analyzer::FileAnalysisResult r;
  r.path = path;
  r.analysis.emplace();
  r.analysis->file = path;
  r.analysis->module_id = "MODULE#" + path;
  analyzer::GraphNode module;
  module.id = "MODULE#" + path;
  module.type = "MODULE";
  module.file = path;
  r.analysis->nodes.push_back(module);
  r.metrics.file_size_bytes = 10;
  return r;
}

analyzer::FileAnalysisResult failed(const std::string& path, bool with_issue) {
  analyzer::FileAnalysisResult r;
  r.path = path;
  r.warnings.push_back("analysis failed for " + path);
  if (with_issue) r.issues.push_back({"analysis_error", "error", "analysis failed for " + path, path});
  r.metrics.total_ms = 3;
  return r;
}

TEST(AnalysisBatchCommit, ReplacesTheBatchsFilesInOneDeferredCommit) {
  FakeQuor fake;
  Logged logged;
  auto client = quor::QuorClient::connect(fake.path(), quiet());
  ASSERT_TRUE(client.ok());
  const BatchContext context{"/work/app", "test/app", 7, 45, logged.sink()};
  std::vector<analyzer::FileAnalysisResult> batch;
  auto both = analysed("/work/app/src/a.go");
  both.issues.push_back({"parse_error", "warning", "odd", "/work/app/src/a.go"});
  batch.push_back(std::move(both));
  batch.push_back(failed("/work/app/src/b.go", true));
  batch.push_back(failed("/work/app/src/c.go", false));
  batch.push_back(failed("/work/appendix/x.go", true));  // outside the root: named whole

  auto counts = commit_analysis_batch(context, 40, client.value(), batch);
  ASSERT_TRUE(counts.ok()) << counts.error().display();
  const auto commits = fake.requests_of("commitBatch");
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_THAT(commits[0].strings("changedFiles"), ElementsAre("src/a.go", "src/b.go", "/work/appendix/x.go"));
  EXPECT_EQ(commits[0].flag("deferIndex"), true);
  EXPECT_EQ(counts.value().nodes, commits[0].array_size("nodes"));
  EXPECT_EQ(counts.value().edges, commits[0].array_size("edges"));
  EXPECT_EQ(counts.value().errors, 3u);
  EXPECT_THAT(logged.messages(config::LogLevel::kError),
              ElementsAre("analysis failed for /work/app/src/b.go", "analysis failed for /work/app/src/c.go",
                          "analysis failed for /work/appendix/x.go"));
  for (const auto& e : logged.events) {
    if (e.message == "Committing batch to QUOR") {
      EXPECT_EQ(e.field("progress"), "40/45");
    }
  }
}

TEST(AnalysisBatchCommit, ABatchThatReplacesNoFileSendsNothingAndCountsNothing) {
  FakeQuor fake;
  Logged logged;
  auto client = quor::QuorClient::connect(fake.path(), quiet());
  ASSERT_TRUE(client.ok());
  const BatchContext context{"/work/app/", "test/app", 1, 2, logged.sink()};
  std::vector<analyzer::FileAnalysisResult> batch = {failed("/work/app/a.go", false), failed("/work/app/b.go", false)};
  auto counts = commit_analysis_batch(context, 2, client.value(), batch);
  ASSERT_TRUE(counts.ok());
  EXPECT_TRUE(fake.requests_of("commitBatch").empty());
  EXPECT_EQ(counts.value().nodes, 0u);
  EXPECT_EQ(counts.value().edges, 0u);
  EXPECT_EQ(counts.value().errors, 2u);
}

TEST(AnalysisBatchCommit, ACommitErrorCarriesTheClientError) {
  FakeQuor fake(FakeQuor::handled([](const Received& r, const std::string& id) {
    return r.cmd == "commitBatch" ? Answer::error(id, "disk full") : Answer::standard();
  }));
  auto client = quor::QuorClient::connect(fake.path(), quiet());
  ASSERT_TRUE(client.ok());
  const BatchContext context{"/r", "p", 1, 1, config::null_log_sink()};
  std::vector<analyzer::FileAnalysisResult> batch = {analysed("/r/a.go")};
  auto counts = commit_analysis_batch(context, 1, client.value(), batch);
  ASSERT_FALSE(counts.ok());
  EXPECT_EQ(counts.error().display(), "Failed to commit analysis batch");
  EXPECT_THAT(counts.error().causes, ElementsAre(HasSubstr("disk full")));
}

// --- rule packs --------------------------------------------------------------

TEST(RulePacks, OneFailingPackYieldsExactlyOneReportLineAfterAllPacksRan) {
  FakeQuor fake(FakeQuor::handled([](const Received& r, const std::string& id) {
    if (r.cmd == "materializeDatalog" && r.text("source") == "@stdlib/js_cross_file_calls") {
      return Answer::error(id, "[E-MAT-001] boom");
    }
    if (r.cmd == "materializeDatalog" && r.text("source") == "@stdlib/depends") {
      return Answer::reply(Mp().map(2).str("requestId").str(id).str("count").u(17).bytes());
    }
    return Answer::standard();
  }));
  Logged logged;
  RunConnection connection = connect(fake, logged);
  const Status status = materialize_rule_packs(connection, nullptr, 4, logged.sink());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().display(),
            "rule-pack phase FAILED — the derive packs are the ONLY producer of their slices (the legacy resolve "
            "pipeline was removed); the graph is missing:\n"
            "  @stdlib/js_cross_file_calls — owns: js cross-file CALLS — error: QUOR server error: [E-MAT-001] boom (code: None)\n"
            "fix the failing pack(s) and re-run analyze; the run is incomplete");
  std::vector<std::string> sources;
  for (const Received& r : fake.requests_of("materializeDatalog")) sources.push_back(*r.text("source"));
  EXPECT_EQ(sources, std::vector<std::string>(kStdlibRulePacks.begin(), kStdlibRulePacks.end()));
  EXPECT_EQ(logged.messages(config::LogLevel::kError).size(), 1u);
  bool depends_logged = false;
  for (const auto& e : logged.events) {
    if (e.message == "DEPENDS_ON derived by QUOR derive engine @materialize") {
      depends_logged = true;
      EXPECT_EQ(e.field("edges"), "17");
      EXPECT_EQ(e.field("from_imports"), "4");
    }
  }
  EXPECT_TRUE(depends_logged);
}

// A pack whose exchange breaks the connection does not take the rest down
// with it: they go out on a new connection, which opens "default" again.
TEST(RulePacks, ABrokenConnectionIsReplacedBeforeTheNextPack) {
  FakeQuor fake(FakeQuor::handled([](const Received& r, const std::string&) {
    if (r.cmd == "materializeDatalog" && r.text("source") == "@stdlib/rust_calls" && r.connection == 0) {
      return Answer::hang_up();
    }
    return Answer::standard();
  }));
  Logged logged;
  RunConnection connection = connect(fake, logged);
  connection.mark_default_open();
  const Status status = materialize_rule_packs(connection, nullptr, 0, logged.sink());
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().display(), HasSubstr("  @stdlib/rust_calls — owns: rust same-file CALLS — error: "));
  const auto packs = fake.requests_of("materializeDatalog");
  ASSERT_EQ(packs.size(), 22u);
  EXPECT_EQ(packs[3].connection, 0);
  EXPECT_EQ(packs[4].connection, 1);
  std::vector<std::string> second;
  for (const Received& r : fake.requests()) {
    if (r.connection == 1 && r.cmd != "materializeDatalog") second.push_back(r.cmd);
  }
  EXPECT_THAT(second, ElementsAre("hello", "openDatabase"));
  EXPECT_THAT(logged.messages(config::LogLevel::kWarn), ElementsAre("Reconnecting to QUOR after a failed exchange"));
}

TEST(RulePacks, SlicesOfUnknownReferences) {
  EXPECT_EQ(rule_pack_slice("@stdlib/depends"), "MODULE→MODULE DEPENDS_ON");
  EXPECT_EQ(rule_pack_slice("@stdlib/nope"), "(unregistered pack)");
  EXPECT_EQ(std::string_view(report_rule_pack_failures({})).find("rule-pack phase FAILED"), 0u);
}

// --- unresolved diagnostics --------------------------------------------------

std::vector<uint8_t> rows_reply(const std::string& id, const std::vector<nlohmann::json>& rows) {
  Mp mp;
  mp.map(2).str("requestId").str(id).str("results").arr(static_cast<uint32_t>(rows.size()));
  for (const nlohmann::json& row : rows) {
    mp.map(1).str("bindings").map(static_cast<uint32_t>(row.size()));
    for (const auto& [key, value] : row.items()) {
      mp.str(key);
      if (value.is_string()) {
        mp.str(value.get<std::string>());
      } else {
        mp.u(value.get<uint64_t>());
      }
    }
  }
  return mp.bytes();
}

Answer diagnostics_answer(const Received& r, const std::string& id, const std::vector<nlohmann::json>& calls,
                          const std::vector<nlohmann::json>& bindings) {
  if (r.cmd != "executeDatalog") return Answer::standard();
  const bool calls_query = r.text("source")->find("\"CALL\"") != std::string::npos;
  return Answer::reply(rows_reply(id, calls_query ? calls : bindings));
}

TEST(Diagnostics, RowsBecomeIssuesUnderTheVirtualFile) {
  const std::vector<nlohmann::json> calls = {
      {{"X", "c1"}, {"Name", "foo"}, {"File", "src/a.ts"}},
      {{"X", "c2"}},                       // no name: empty
      {{"X", ""}, {"Name", "dropped"}},    // empty id: dropped
      {{"Name", "dropped"}},               // no id: dropped
      {{"X", 5}, {"Name", "dropped"}},     // id not a string: dropped
  };
  const std::vector<nlohmann::json> bindings = {{{"X", "b1"}, {"Name", "./util"}, {"File", "src/b.ts"}},
                                                {{"X", "b2"}, {"Name", "lodash"}, {"File", "src/b.ts"}}};
  FakeQuor fake(FakeQuor::handled([&](const Received& r, const std::string& id) {
    return diagnostics_answer(r, id, calls, bindings);
  }));
  Logged logged;
  RunConnection connection = connect(fake, logged);
  DiagnosticsInputs inputs{{"src/util.ts"}, "test/app", 3};
  ASSERT_TRUE(run_unresolved_diagnostics(connection, inputs, logged.sink()).ok());

  EXPECT_THAT(fake.commands(), ElementsAre("hello", "rebuildIndexes", "executeDatalog", "executeDatalog", "commitBatch"));
  const auto queries = fake.requests_of("executeDatalog");
  EXPECT_EQ(queries[0].text("source"), std::string(kUnresolvedQueries[0]));
  EXPECT_EQ(queries[0].text("source")->size(), 114u);
  EXPECT_EQ(queries[1].text("source")->size(), 131u);
  EXPECT_EQ(queries[0].flag("explain"), false);
  const Received commit = fake.requests_of("commitBatch").at(0);
  EXPECT_THAT(commit.strings("changedFiles"), ElementsAre(kUnresolvedDiagnosticsFile));
  EXPECT_EQ(commit.array_size("nodes"), 5u);  // the virtual module and four issues
  EXPECT_EQ(commit.array_size("edges"), 4u);
  bool reported = false;
  for (const auto& e : logged.events) {
    if (e.message != "Unresolved diagnostics generated") continue;
    reported = true;
    EXPECT_EQ(e.field("total"), "4");
    EXPECT_EQ(std::stoi(e.field("internal")) + std::stoi(e.field("external")), 4);
    EXPECT_GE(std::stoi(e.field("internal")), 1);  // ./util names src/util.ts
  }
  EXPECT_TRUE(reported);
}

TEST(Diagnostics, NothingUnresolvedClearsTheEarlierDiagnostics) {
  FakeQuor fake(FakeQuor::handled([](const Received& r, const std::string& id) {
    if (r.cmd == "executeDatalog" && r.text("source")->find("\"CALL\"") != std::string::npos) {
      return Answer::error(id, "query failed");
    }
    return Answer::standard();
  }));
  Logged logged;
  RunConnection connection = connect(fake, logged);
  ASSERT_TRUE(run_unresolved_diagnostics(connection, DiagnosticsInputs{{}, "p", 1}, logged.sink()).ok());
  const auto commits = fake.requests_of("commitBatch");
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_THAT(commits[0].strings("changedFiles"), ElementsAre(kUnresolvedDiagnosticsFile));
  EXPECT_EQ(commits[0].array_size("nodes"), 0u);
  EXPECT_THAT(logged.messages(config::LogLevel::kWarn),
              ElementsAre("Unresolved diagnostics query failed: QUOR server error: query failed (code: None)"));
}

TEST(Diagnostics, QueriesThatBothFailKeepTheEarlierDiagnostics) {
  FakeQuor fake(FakeQuor::handled([](const Received& r, const std::string& id) {
    return r.cmd == "executeDatalog" ? Answer::error(id, "no") : Answer::standard();
  }));
  Logged logged;
  RunConnection connection = connect(fake, logged);
  ASSERT_TRUE(run_unresolved_diagnostics(connection, DiagnosticsInputs{{}, "p", 1}, logged.sink()).ok());
  EXPECT_TRUE(fake.requests_of("commitBatch").empty());
  EXPECT_EQ(logged.messages(config::LogLevel::kWarn).size(), 2u);
}

TEST(Diagnostics, AFailedIndexRebuildIsFatal) {
  FakeQuor fake(FakeQuor::handled([](const Received& r, const std::string& id) {
    return r.cmd == "rebuildIndexes" ? Answer::error(id, "flush failed") : Answer::standard();
  }));
  Logged logged;
  RunConnection connection = connect(fake, logged);
  const Status status = run_unresolved_diagnostics(connection, DiagnosticsInputs{{}, "p", 1}, logged.sink());
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().display(), "Failed to rebuild indexes before unresolved diagnostics");
  EXPECT_TRUE(fake.requests_of("executeDatalog").empty());
}

TEST(Diagnostics, MetadataWordsAreCountedAsText) {
  std::vector<quor::WireNode> nodes(3);
  nodes[0].metadata = R"({"category":"unresolved_internal"})";
  nodes[1].metadata = R"({"note":"mentions unresolved_internal inside"})";
  EXPECT_EQ(count_metadata_word(nodes, "unresolved_internal"), 2u);
  EXPECT_EQ(count_metadata_word(nodes, "unresolved_external"), 0u);
}

// --- phase metrics -----------------------------------------------------------

TEST(PhaseMetrics, ZeroValuedPhasesStillReplaceTheirEarlierValues) {
  const std::vector<analyzer::PhaseMetric> rows = {
      {"resolve", "duration_ms", 12, "ms"}, {"diagnostics", "duration_ms", 0, "ms"}, {"flush", "duration_ms", 0, "ms"}};
  const PhaseMetricCommit commit = build_phase_metrics(rows, "test/app", 9);
  ASSERT_EQ(commit.nodes.size(), 1u);
  EXPECT_EQ(commit.nodes[0].file, "__tessary_perf/resolve");
  const nlohmann::json meta = nlohmann::json::parse(*commit.nodes[0].metadata);
  EXPECT_EQ(meta["_source"], "orchestrator-metrics");
  EXPECT_EQ(meta["_generation"], 9);
  EXPECT_EQ(meta["value"], 12);
  EXPECT_THAT(commit.changed_files,
              ElementsAre("__tessary_perf/resolve", "__tessary_perf/diagnostics", "__tessary_perf/flush"));

  FakeQuor fake;
  auto client = quor::QuorClient::connect(fake.path(), quiet());
  ASSERT_TRUE(client.ok());
  const std::vector<analyzer::PhaseMetric> zeros = {{"flush", "duration_ms", 0, "ms"}};
  auto committed = commit_phase_metrics(client.value(), zeros, "p", 1);
  ASSERT_TRUE(committed.ok());
  EXPECT_EQ(committed.value(), 0u);
  const auto commits = fake.requests_of("commitBatch");
  ASSERT_EQ(commits.size(), 1u);
  EXPECT_THAT(commits[0].strings("changedFiles"), ElementsAre("__tessary_perf/flush"));
  EXPECT_EQ(commits[0].array_size("nodes"), 0u);
}

// --- bulk-load guard ---------------------------------------------------------

TEST(BulkLoadGuardTest, AnArmedGuardEndsBulkLoadOnAFreshConnectionIfNeeded) {
  FakeQuor fake(FakeQuor::handled([](const Received& r, const std::string&) {
    return r.cmd == "compact" ? Answer::hang_up() : Answer::standard();
  }));
  Logged logged;
  RunConnection connection = connect(fake, logged);
  {
    BulkLoadGuard guard(connection, logged.sink());
    guard.arm();
    EXPECT_FALSE(connection.client().compact().ok());  // breaks the connection
  }
  std::vector<std::string> ends;
  for (const Received& r : fake.requests()) {
    if (r.cmd == "endBulkLoad") ends.push_back(std::to_string(r.connection));
  }
  EXPECT_THAT(ends, ElementsAre("1"));
  {
    BulkLoadGuard disarmed(connection, logged.sink());
    disarmed.arm();
    disarmed.disarm();
  }
  EXPECT_EQ(fake.requests_of("endBulkLoad").size(), 1u);
}

}  // namespace
}  // namespace tessary::pipeline
