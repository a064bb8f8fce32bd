// `analyze` in process against a scripted server: the order of its requests
// on full and incremental runs, the tracker and profile files, and the runs
// that must leave neither bulk-load mode on nor a tracker that claims work
// the graph does not hold.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_quor.h"
#include "pipeline/analyze_command.h"
#include "pipeline/rule_packs.h"
#include "temp_dir.h"

namespace tessary::pipeline {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Answer;
using testing::FakeQuor;
using testing::Received;
using testing_support::read_all;
using testing_support::TempDir;

struct Captured {
  std::vector<config::LogEvent> events;
  std::string out;
  RunEnv env() {
    RunEnv env;
    env.log = [this](const config::LogEvent& e) { events.push_back(e); };
    env.out = [this](std::string_view line) { out += line; };
    env.err = [](std::string_view) {};
    env.client_options.commit_timing = [](const quor::CommitTiming&) {};
    return env;
  }
  bool logged(const std::string& message) const {
    for (const auto& e : events) {
      if (e.message == message) return true;
    }
    return false;
  }
};

class AnalyzeFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("tessary.config.yaml", "root: .\ninclude:\n  - \"**/*.txt\"\n  - \"**/*.js\"\n");
    dir_.write("a.txt", "a");
    dir_.write("sub/b.txt", "b");
    dir_.mkdir(".tessary");
  }

  Status analyze(FakeQuor& fake, Captured& captured, bool force = false) {
    cli::Analyze args;
    args.config = dir_.at("tessary.config.yaml");
    args.socket = fake.path();
    args.jobs = 2;
    args.force = force;
    return run_analyze(args, captured.env());
  }

  // The commands of the last run's own connection: the last one that
  // created the database (the connections a run opens beside it only open
  // it).
  static std::vector<std::string> last_run(const FakeQuor& fake) {
    const auto all = fake.requests();
    int main = -1;
    for (const Received& r : all) {
      if (r.cmd == "createDatabase") main = r.connection;
    }
    std::vector<std::string> out;
    for (const Received& r : all) {
      if (r.connection == main) out.push_back(r.cmd);
    }
    return out;
  }

  nlohmann::json tracker() const { return nlohmann::json::parse(read_all(dir_.at(".tessary/gen-tracker.json"))); }

  TempDir dir_;
};

// The order of every request of a full run, its summary line, tracker and profile.
TEST_F(AnalyzeFakeTest, FullRunThenNothingToDo) {
  FakeQuor fake;
  Captured first;
  ASSERT_TRUE(analyze(fake, first).ok());
  // The bulk load is compacted before the packs and at its end; after
  // that the indexes are brought up to date.
  std::vector<std::string> expected = {"hello", "createDatabase", "openDatabase", "beginBulkLoad", "rebuildIndexes",
                                       "queryNodes", "compact"};
  expected.insert(expected.end(), 22, "materializeDatalog");
  // No diagnostics found and none held: nothing to commit for them.
  for (const char* cmd : {"rebuildIndexes", "executeDatalog", "executeDatalog", "queryNodesByFile", "endBulkLoad",
                          "rebuildIndexes", "commitBatch"}) {
    expected.push_back(cmd);
  }
  // The folder tree goes in on a second connection while resolution runs,
  // once the module index is read and before the first pack; what the load
  // holds then is compacted on a third one, after the tree and before the
  // first pack. These connections and a spare one for resolution are opened
  // before the load begins.
  std::vector<std::string> main_run, tree, early, spare;
  size_t tree_at = 0, module_index_at = 0, first_pack_at = 0, load_at = 0, last_open_beside_at = 0, early_at = 0;
  const std::vector<Received> all = fake.requests();
  for (size_t i = 0; i < all.size(); ++i) {
    (all[i].connection == 0   ? main_run
     : all[i].connection == 1 ? tree
     : all[i].connection == 2 ? early
                              : spare)
        .push_back(all[i].cmd);
    if (all[i].connection == 1 && all[i].cmd == "commitBatch") tree_at = i;
    if (all[i].connection == 2 && all[i].cmd == "compact") early_at = i;
    if (all[i].connection == 0 && all[i].cmd == "queryNodes" && module_index_at == 0) module_index_at = i;
    if (all[i].cmd == "materializeDatalog" && first_pack_at == 0) first_pack_at = i;
    if (all[i].cmd == "beginBulkLoad") load_at = i;
    if (all[i].connection > 0 && all[i].cmd == "openDatabase") last_open_beside_at = i;
  }
  EXPECT_EQ(main_run, expected);
  EXPECT_THAT(tree, ElementsAre("hello", "openDatabase", "commitBatch"));
  EXPECT_THAT(early, ElementsAre("hello", "openDatabase", "compact"));
  EXPECT_THAT(spare, ElementsAre("hello", "openDatabase"));
  EXPECT_LT(last_open_beside_at, load_at);
  EXPECT_LT(module_index_at, tree_at);
  EXPECT_LT(tree_at, early_at);
  EXPECT_LT(early_at, first_pack_at);
  const auto commits = fake.requests_of("commitBatch");
  EXPECT_THAT(commits[0].strings("changedFiles"), ElementsAre("sub/"));  // the folder tree
  EXPECT_EQ(commits[0].flag("deferIndex"), false);
  EXPECT_EQ(commits[0].array_size("nodes"), 3u);
  EXPECT_THAT(commits[1].strings("changedFiles"), Contains("__tessary_perf/compact"));  // every phase named
  EXPECT_EQ(first.out,
            "Analyzed 2 files (0 JS, 0 Haskell, 0 Rust, 0 Java, 0 Kotlin, 0 Python, 0 Go, 0 C/C++, 0 BEAM, 0 skipped): 0 "
            "nodes, 0 edges, 0 errors\n");

  const nlohmann::json saved = tracker();
  EXPECT_EQ(saved["generation"], 1);
  EXPECT_EQ(saved["file_mtimes"].size(), 2u);

  std::vector<std::string> events;
  std::istringstream profile(read_all(dir_.at(".tessary/analysis-profile.jsonl")));
  for (std::string line; std::getline(profile, line);) events.push_back(nlohmann::json::parse(line)["event"]);
  std::vector<std::string> expected_events = {"analysis_start",   "files_discovered",    "analysis_complete",
                                              "resolve_start",    "indexes_rebuilt",     "module_index_loaded",
                                              "directory_structure_committed", "early_compaction_complete",
                                              "depends_on_start"};
  expected_events.insert(expected_events.end(), 22, "rule_pack_complete");
  expected_events.insert(expected_events.begin() + 9 + 19, "depends_on_complete_v2");
  for (const char* e : {"diagnostics_start", "diagnostics_complete", "bulk_load_ended", "compact_start",
                        "compact_complete", "phase_summary", "analysis_complete_final"}) {
    expected_events.push_back(e);
  }
  EXPECT_EQ(events, expected_events);

  Captured second;
  ASSERT_TRUE(analyze(fake, second).ok());
  EXPECT_THAT(last_run(fake), ElementsAre("hello", "createDatabase", "openDatabase"));
  EXPECT_TRUE(second.logged("All files up to date, nothing to analyze"));
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(tracker()["generation"], 1);  // the raised generation is not kept

  // --force analyses everything again as a full run.
  Captured forced;
  ASSERT_TRUE(analyze(fake, forced, true).ok());
  EXPECT_THAT(last_run(fake), Contains("beginBulkLoad"));
  EXPECT_EQ(tracker()["generation"], 2);
}

// A compaction before the packs that fails costs the run nothing: it is a
// WARN, the indexes are rebuilt instead, and the end of the bulk load
// compacts as ever.
TEST_F(AnalyzeFakeTest, AFailedCompactionBeforeThePacksIsAWarning) {
  std::atomic<int> compactions{0};
  FakeQuor fake(FakeQuor::handled([&compactions](const Received& r, const std::string& id) {
    if (r.connection == 0 && r.cmd == "compact" && compactions++ == 0) return Answer::error(id, "no room");
    return Answer::standard();
  }));
  Captured captured;
  ASSERT_TRUE(analyze(fake, captured).ok());
  bool warned = false;
  for (const config::LogEvent& e : captured.events) {
    warned = warned || (e.level == config::LogLevel::kWarn &&
                        e.message == "Compaction before the rule packs failed: QUOR server error: no room (code: None)");
  }
  EXPECT_TRUE(warned);
  std::vector<std::string> tail;
  for (const Received& r : fake.requests()) {
    if (r.connection == 0 && (r.cmd == "compact" || r.cmd == "rebuildIndexes" || r.cmd == "executeDatalog" ||
                              r.cmd == "endBulkLoad")) {
      tail.push_back(r.cmd);
    }
  }
  // The load's end is the run's last compaction: after it only the indexes
  // are brought up to date, as in an incremental run.
  EXPECT_THAT(tail, ElementsAre("rebuildIndexes", "compact", "rebuildIndexes", "rebuildIndexes", "executeDatalog",
                                "executeDatalog", "endBulkLoad", "rebuildIndexes"));
  EXPECT_EQ(compactions, 1);
  EXPECT_EQ(tracker()["generation"], 1);
}

// The compaction beside resolution that fails (or whose connection goes)
// is a WARN: the compaction before the packs merges what it would have,
// and the run ends as ever.
TEST_F(AnalyzeFakeTest, AFailedCompactionBesideResolutionFallsBackToTheOneBeforeThePacks) {
  struct Case {
    const char* name;
    bool hang_up;  // the connection goes instead of an error reply
  };
  int generation = 0;
  for (const Case& c : {Case{"an error reply", false}, Case{"a connection that goes", true}}) {
    SCOPED_TRACE(c.name);
    FakeQuor fake(FakeQuor::handled([&c](const Received& r, const std::string& id) {
      if (r.connection == 2 && r.cmd == "compact") return c.hang_up ? Answer::hang_up() : Answer::error(id, "no room");
      return Answer::standard();
    }));
    Captured captured;
    // The second case runs a full run again over the first one's files.
    ASSERT_TRUE(analyze(fake, captured, generation > 0).ok());
    ++generation;
    EXPECT_TRUE(captured.logged("Compaction beside resolution failed"));
    EXPECT_FALSE(captured.logged("Compaction before the rule packs failed: QUOR server error: no room (code: None)"));
    std::vector<std::string> main_run;
    for (const Received& r : fake.requests()) {
      if (r.connection == 0 && (r.cmd == "compact" || r.cmd == "materializeDatalog")) main_run.push_back(r.cmd);
    }
    ASSERT_FALSE(main_run.empty());
    EXPECT_EQ(main_run.front(), "compact");
    EXPECT_EQ(tracker()["generation"], generation);
  }
}

// Deleting a file is work of its own: its data is removed even though no
// other file changed, and once removed it leaves the tracker.
TEST_F(AnalyzeFakeTest, DeletionsAloneAreAppliedOnce) {
  FakeQuor fake;
  Captured first;
  ASSERT_TRUE(analyze(fake, first).ok());
  std::filesystem::remove(dir_.at("sub/b.txt"));

  Captured second;
  ASSERT_TRUE(analyze(fake, second).ok());
  EXPECT_TRUE(second.logged("Cleaning up deleted files"));
  const std::vector<std::string> run = last_run(fake);
  EXPECT_THAT(run, Not(Contains("beginBulkLoad")));
  EXPECT_THAT(run, Not(Contains("compact")));
  bool removed = false;
  for (const Received& r : fake.requests_of("commitBatch")) {
    if (r.strings("changedFiles") == std::vector<std::string>{"sub/b.txt"}) {
      removed = true;
      EXPECT_EQ(r.array_size("nodes"), 0u);
      EXPECT_EQ(r.flag("deferIndex"), false);
    }
  }
  EXPECT_TRUE(removed);
  EXPECT_EQ(tracker()["file_mtimes"].size(), 1u);

  Captured third;
  ASSERT_TRUE(analyze(fake, third).ok());
  EXPECT_TRUE(third.logged("All files up to date, nothing to analyze"));
  EXPECT_FALSE(third.logged("Cleaning up deleted files"));
}

// A failing pack fails the run after all packs ran; bulk-load mode is ended
// anyway, and the tracker does not record files whose run is incomplete.
TEST_F(AnalyzeFakeTest, AFailedPackEndsBulkLoadAndSavesNoTracker) {
  FakeQuor fake(FakeQuor::handled([](const Received& r, const std::string& id) {
    if (r.cmd == "materializeDatalog" && r.text("source") == "@stdlib/method_calls") return Answer::error(id, "bad pack");
    return Answer::standard();
  }));
  Captured captured;
  const Status status = analyze(fake, captured);
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().display(), HasSubstr("\n  @stdlib/method_calls — owns: fuzzy method-call CALLS fallback — "
                                                  "error: QUOR server error: bad pack (code: None)\nfix the failing pack(s)"));
  const std::vector<std::string> commands = fake.commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "materializeDatalog"), 22);
  EXPECT_EQ(commands.back(), "endBulkLoad");
  // Only the compactions beside resolution and before the packs: neither
  // the diagnostics nor the end of the run follow.
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "compact"), 2);
  EXPECT_THAT(commands, Not(Contains("executeDatalog")));
  EXPECT_FALSE(std::filesystem::exists(dir_.at(".tessary/gen-tracker.json")));
  EXPECT_EQ(captured.out, "");
}

// The folder tree is committed beside resolution: its failure there is a
// warning, as on the run's own connection, and the run goes on.
TEST_F(AnalyzeFakeTest, AFailedFolderTreeCommitBesideIsAWarning) {
  FakeQuor fake(FakeQuor::handled([](const Received& r, const std::string& id) {
    if (r.connection == 1 && r.cmd == "commitBatch") return Answer::error(id, "tree refused");
    return Answer::standard();
  }));
  Captured captured;
  ASSERT_TRUE(analyze(fake, captured).ok());
  EXPECT_TRUE(captured.logged("Failed to commit directory structure (non-fatal)"));
  EXPECT_FALSE(captured.logged("Directory/file structure committed"));
  EXPECT_EQ(fake.commands().back(), "commitBatch");  // the phase metrics
}

// A run whose folder tree is the one the last finished run left commits
// again only what its own file commits took away (their FILE nodes and the
// CONTAINS edges to them); one that added or deleted files commits only
// what that changes (a deleted file's folder, not the whole tree); a tree
// whose last commit failed goes in whole.
TEST_F(AnalyzeFakeTest, AnUnchangedFolderTreeIsCommittedOnlyForTheChangedFiles) {
  std::atomic<bool> refuse_tree{false};
  // The tree's commits are the ones that name folders only or no file.
  const auto is_tree = [](const Received& r) {
    const std::vector<std::string> files = r.strings("changedFiles");
    return r.cmd == "commitBatch" &&
           std::all_of(files.begin(), files.end(), [](const std::string& f) { return f.ends_with('/'); });
  };
  FakeQuor::Options options = FakeQuor::handled([&](const Received& r, const std::string& id) {
    if (refuse_tree && is_tree(r)) return Answer::error(id, "tree refused");
    return Answer::standard();
  });
  options.node_count = 1;
  FakeQuor fake(std::move(options));
  struct Tree {
    std::vector<std::string> changed;
    size_t nodes = 0;
    size_t edges = 0;
    bool operator==(const Tree&) const = default;
  };
  size_t seen = 0;
  // The tree commits made since the last call.
  const auto tree_commits = [&] {
    std::vector<Tree> out;
    const std::vector<Received> commits = fake.requests_of("commitBatch");
    for (; seen < commits.size(); ++seen) {
      const Received& r = commits[seen];
      if (is_tree(r)) out.push_back({r.strings("changedFiles"), r.array_size("nodes"), r.array_size("edges")});
    }
    return out;
  };
  int step = 0;
  const auto touch = [&](const std::string& name) {
    const auto path = dir_.at(name);
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(++step));
  };
  const Tree whole{{"sub/"}, 3, 1};
  struct Case {
    const char* what;
    std::function<void()> change;
    bool refuse;
    std::vector<Tree> expected;
  };
  const std::vector<Case> cases = {
      {"the full run", [] {}, false, {whole}},
      {"a file at the root", [&] { touch("a.txt"); }, false, {{{}, 1, 0}}},
      {"a file in a folder", [&] { touch("sub/b.txt"); }, false, {{{}, 1, 1}}},
      {"a file added", [&] { dir_.write("sub/c.txt", "c"); }, false, {{{}, 1, 1}}},
      {"a part refused", [&] { touch("a.txt"); }, true, {{{}, 1, 0}}},
      {"after the refusal", [&] { touch("a.txt"); }, false, {{{"sub/"}, 4, 2}}},
      {"a file deleted", [&] { std::filesystem::remove(dir_.at("sub/c.txt")); }, false, {{{"sub/"}, 1, 1}}},
      {"then one touched", [&] { touch("sub/b.txt"); }, false, {{{}, 1, 1}}},
      {"a file in new folders", [&] { dir_.write("deep/er/d.txt", "d"); }, false, {{{}, 3, 2}}},
      {"their last file deleted", [&] { std::filesystem::remove(dir_.at("deep/er/d.txt")); }, false,
       {{{"deep/", "deep/er/"}, 0, 0}}},
      {"then the tree is known", [&] { touch("sub/b.txt"); }, false, {{{}, 1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    refuse_tree = c.refuse;
    Captured captured;
    ASSERT_TRUE(analyze(fake, captured).ok());
    EXPECT_EQ(tree_commits(), c.expected);
  }
}

// The freshness check runs before bulk-load mode is armed.
TEST_F(AnalyzeFakeTest, AStaleAnalyzerEndsTheRunBeforeBulkLoad) {
  dir_.write("web/app.js", "export const x = 1;\n");
  dir_.write("packages/js-analyzer/src/lib.rs", "fn main() {}\n");
  dir_.write("packages/js-analyzer/.build-hash", "0000\n");
  FakeQuor fake;
  Captured captured;
  const Status status = analyze(fake, captured);
  ASSERT_FALSE(status.ok());
  EXPECT_THAT(status.error().display(), ::testing::StartsWith("Stale binary detected: "));
  EXPECT_TRUE(status.error().causes.empty());
  EXPECT_THAT(fake.commands(), Not(Contains("beginBulkLoad")));
  EXPECT_THAT(fake.commands(), Not(Contains("endBulkLoad")));
}

TEST_F(AnalyzeFakeTest, EarlyEnds) {
  {
    FakeQuor::Options options;
    options.features = {"multiDatabase"};
    FakeQuor fake(options);
    Captured captured;
    const Status status = analyze(fake, captured);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().display(),
              "quor-server at " + fake.path() +
                  " does not support derive engine materialize (no `datalogDerive` capability in Hello; server "
                  "version: fake-0.1); analyze requires it — the legacy resolve fallback was removed. Upgrade the "
                  "quor-server binary, and make sure its environment does not set QUOR_DERIVE_ENGINE=off");
    EXPECT_THAT(fake.commands(), ElementsAre("hello"));
  }
  {
    dir_.write("tessary.config.yaml", "root: .\ninclude:\n  - \"**/*.none\"\n");
    FakeQuor fake;
    Captured captured;
    ASSERT_TRUE(analyze(fake, captured).ok());
    EXPECT_TRUE(captured.logged("No files matched include patterns"));
    EXPECT_TRUE(fake.commands().empty());
  }
  {
    cli::Analyze args;
    args.config = dir_.at("tessary.config.yaml");
    args.socket = dir_.at("nothing.sock");
    Captured captured;
    dir_.write("tessary.config.yaml", "root: .\ninclude:\n  - \"**/*.txt\"\n");
    const Status status = run_analyze(args, captured.env());
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().display(), "Failed to connect to QUOR at " + dir_.at("nothing.sock"));
    ASSERT_EQ(status.error().causes.size(), 2u);
    EXPECT_EQ(status.error().causes[1], "No such file or directory");
  }
}

}  // namespace
}  // namespace tessary::pipeline
