// The pipeline's pieces that need no server: the profile log, the log
// filter, the environment switches, the project identity and the folder tree.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "pipeline/directory_structure.h"
#include "pipeline/env_switches.h"
#include "pipeline/log_output.h"
#include "pipeline/profile_log.h"
#include "pipeline/project_identity.h"
#include "temp_dir.h"

namespace tessary::pipeline {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing_support::read_all;
using testing_support::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// --- profile log -------------------------------------------------------------

struct FieldCase {
  std::string value;
  std::string written;  // as it appears after the key's colon
};

TEST(ProfileLog, FieldValuesAreBareOnlyWhenTheyAreJsonNumbers) {
  TempDir dir;
  auto log = PerfLog::open(dir.path(), "p.jsonl");
  ASSERT_NE(log, nullptr);
  const std::vector<FieldCase> cases = {
      {"12", "12"},
      {"0", "0"},
      {"-3", "-3"},
      {"1.5e3", "1.5e3"},
      {"", "\"\""},
      {"true", "\"true\""},
      // Texts that a float reader accepts but JSON does not stay strings.
      {"inf", "\"inf\""},
      {"NaN", "\"NaN\""},
      {"+5", "\"+5\""},
      {"01", "\"01\""},
      {"1.", "\"1.\""},
      {".5", "\".5\""},
      {"src/a \"b\".rs", "\"src/a \\\"b\\\".rs\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\x01" "bell\x07", 9), "\"nul\\u0001bell\\u0007\""},
      {"line\nfeed\\", "\"line\\nfeed\\\\\""},
  };
  for (const FieldCase& c : cases) {
    const std::string line = log->line("e", {{"k", c.value}});
    EXPECT_THAT(line, HasSubstr(",\"k\":" + c.written + "}")) << c.value;
    EXPECT_TRUE(nlohmann::json::accept(line)) << line;
  }
}

TEST(ProfileLog, LineLayoutAndEventsInOrder) {
  TempDir dir;
  auto log = PerfLog::open(dir.path(), "p.jsonl");
  ASSERT_NE(log, nullptr);
  log->event("analysis_start");
  log->event("files_discovered", {{"count", "3"}, {"duration_ms", "0"}});
  log->event(std::string("bad\xff" "name", 8), {{std::string("k\xfe", 2), std::string("v\xc3", 2)}});
  const std::vector<std::string> lines = lines_of(read_all(dir.at("p.jsonl")));
  ASSERT_EQ(lines.size(), 3u);
  std::vector<std::string> keys;
  for (const std::string& line : lines) {
    const nlohmann::ordered_json parsed = nlohmann::ordered_json::parse(line);
    keys.clear();
    for (const auto& [key, value] : parsed.items()) keys.push_back(key);
    EXPECT_EQ(keys.at(0), "ts");
    EXPECT_EQ(keys.at(1), "elapsed_ms");
    EXPECT_EQ(keys.at(2), "event");
    EXPECT_EQ(keys.at(3), "rss_mb");
    EXPECT_EQ(keys.at(4), "cpu_s");
  }
  // No fields: the line ends with the CPU seconds.
  EXPECT_THAT(lines[0], ::testing::MatchesRegex(R"(\{"ts":"[0-9-]{10}T[0-9:]{8}Z","elapsed_ms":[0-9]+,"event":"analysis_start","rss_mb":[0-9]+\.[0-9],"cpu_s":[0-9]+\.[0-9][0-9]\})"));
  EXPECT_THAT(lines[1], ::testing::EndsWith(",\"count\":3,\"duration_ms\":0}"));
  // Bytes that are not UTF-8 become U+FFFD, so the line is still JSON.
  EXPECT_EQ(nlohmann::json::parse(lines[2])["event"], "bad\xef\xbf\xbdname");
}

TEST(ProfileLog, OpeningAgainStartsTheFileAfresh) {
  TempDir dir;
  {
    auto first = PerfLog::open(dir.path(), "p.jsonl");
    first->event("one");
    first->event("two");
  }
  auto second = PerfLog::open(dir.path(), "p.jsonl");
  second->event("three");
  const std::vector<std::string> lines = lines_of(read_all(dir.at("p.jsonl")));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("\"event\":\"three\""));
}

// The project is outside input: a planted link must not make the run write
// (or truncate) a file elsewhere.
TEST(ProfileLog, NeverWritesThroughALink) {
  TempDir dir;
  const std::string victim = dir.write("victim.txt", "keep me");
  dir.mkdir("project/.tessary");
  ASSERT_EQ(::symlink(victim.c_str(), dir.at("project/.tessary/p.jsonl").c_str()), 0);
  EXPECT_EQ(PerfLog::open(dir.at("project/.tessary"), "p.jsonl"), nullptr);

  dir.mkdir("elsewhere");
  dir.mkdir("linked");
  ASSERT_EQ(::symlink(dir.at("elsewhere").c_str(), dir.at("linked/.tessary").c_str()), 0);
  EXPECT_EQ(PerfLog::open(dir.at("linked/.tessary"), "p.jsonl"), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir.at("elsewhere/p.jsonl")));

  ASSERT_EQ(::mkfifo(dir.at("project/.tessary/fifo").c_str(), 0600), 0);
  EXPECT_EQ(PerfLog::open(dir.at("project/.tessary"), "fifo"), nullptr);
  EXPECT_EQ(PerfLog::open(dir.at("missing"), "p.jsonl"), nullptr);
  EXPECT_EQ(read_all(victim), "keep me");
}

TEST(ProfileLog, ProcessFigures) {
  // 105,906 resident pages are 413.7 MiB.
  EXPECT_EQ(fmt::format("{:.1f}", static_cast<double>(rss_bytes_from_statm("200000 105906 300 1 0 5000 0")) / 1048576.0),
            "413.7");
  EXPECT_EQ(rss_bytes_from_statm("1 +2 3"), 8192u);
  for (const char* bad : {"", "1", "1 x 3", "1 -2", "1 99999999999999999999"}) {
    EXPECT_EQ(rss_bytes_from_statm(bad), 0u) << bad;
  }
  // utime 250 and stime 50 ticks; a command name with spaces and a ")".
  const std::string stat = "4242 (my prog) x) S 1 1 1 0 -1 4194560 100 0 0 0 250 50 0 0 20 0 1 0";
  EXPECT_DOUBLE_EQ(cpu_seconds_from_stat(stat), 3.0);
  EXPECT_EQ(cpu_seconds_from_stat("1 (a) S 2 3"), 0.0);
  EXPECT_EQ(utc_timestamp(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_timestamp(-5), "1970-01-01T00:00:00Z");
  EXPECT_EQ(utc_timestamp(951782400), "2000-02-29T00:00:00Z");
}

// Events share one reading of the process's figures only for a short while:
// memory the process takes after it shows in the first event once that
// while is over.
TEST(ProfileLog, ProcessFiguresFollowTheProcess) {
  TempDir dir;
  auto log = PerfLog::open(dir.path(), "p.jsonl");
  ASSERT_NE(log, nullptr);
  const auto rss_of = [](const std::string& line) { return nlohmann::json::parse(line)["rss_mb"].get<double>(); };
  const double before = rss_of(log->line("before", {}));
  EXPECT_GT(before, 0.0);
  constexpr size_t kTaken = 64u << 20;
  std::vector<char> taken(kTaken, 1);
  std::this_thread::sleep_for(2 * PerfLog::kProcSampleEvery);
  const double after = rss_of(log->line("after", {}));
  EXPECT_GE(after, before + 48.0) << "taken " << static_cast<int>(taken[kTaken / 2]);
}

// --- log filter --------------------------------------------------------------

TEST(LogFilterTest, DirectivesChooseLevelsByLongestTarget) {
  using config::LogLevel;
  const LogFilter defaults = LogFilter::defaults();
  EXPECT_TRUE(defaults.enabled(LogLevel::kInfo, "tessary_orchestrator"));
  EXPECT_FALSE(defaults.enabled(LogLevel::kDebug, "tessary_orchestrator"));

  const LogFilter f = LogFilter::parse("warn, tessary_orchestrator::quor=debug,tessary_orchestrator::analyzer=off,bogus=loud");
  EXPECT_FALSE(f.enabled(LogLevel::kInfo, "tessary_orchestrator"));
  EXPECT_TRUE(f.enabled(LogLevel::kWarn, "tessary_orchestrator"));
  EXPECT_TRUE(f.enabled(LogLevel::kDebug, "tessary_orchestrator::quor"));
  EXPECT_TRUE(f.enabled(LogLevel::kDebug, "tessary_orchestrator::quor::inner"));
  EXPECT_FALSE(f.enabled(LogLevel::kDebug, "tessary_orchestrator::quorx"));
  EXPECT_FALSE(f.enabled(LogLevel::kError, "tessary_orchestrator::analyzer"));
  EXPECT_TRUE(LogFilter::parse("tessary_orchestrator").enabled(LogLevel::kDebug, "tessary_orchestrator"));
}

TEST(LogOutputTest, LineHasTimeLevelTargetMessageAndFields) {
  LogOutput plain(LogFilter::defaults(), false, stdout);
  const std::string line =
      plain.format(event(config::LogLevel::kWarn, "Something odd", {{"count", "3"}, {"path", "a b"}, {"e", ""}}));
  ASSERT_TRUE(line.ends_with('\n'));
  EXPECT_THAT(line.substr(0, line.size() - 1),
              ::testing::MatchesRegex(
                  R"([0-9-]{10}T[0-9:]{8}\.[0-9]{6}Z  WARN tessary_orchestrator: Something odd count=3 path="a b" e="")"));
  LogOutput coloured(LogFilter::defaults(), true, stdout);
  EXPECT_THAT(coloured.format(event(config::LogLevel::kError, "x")), HasSubstr("\x1b[31mERROR\x1b[0m"));
}

// --- environment switches ----------------------------------------------------

TEST(EnvSwitches, SkipResolversKeysAndWarnings) {
  std::vector<std::string> warnings;
  const config::LogSink sink = [&](const config::LogEvent& e) { warnings.push_back(e.message); };
  EXPECT_EQ(parse_skip_resolvers(" JS , ,Go,python", sink), (std::set<std::string>{"go", "js", "python"}));
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(parse_skip_resolvers("js,Lean", sink), (std::set<std::string>{"js"}));
  EXPECT_THAT(warnings, ElementsAre("TESSARY_SKIP_RESOLVERS: unknown language key 'lean' ignored (known keys: js, "
                                    "rust, haskell, beam, java, kotlin, python, go, cpp, swift, objc)"));
  EXPECT_TRUE(parse_skip_resolvers("", sink).empty());

  warnings.clear();
  const ResolverSkips skips({"js"});
  EXPECT_TRUE(skips.skip("js", sink));
  EXPECT_FALSE(skips.skip("go", sink));
  EXPECT_THAT(warnings, ElementsAre("TESSARY_SKIP_RESOLVERS: skipping the native js resolve phase — its edges must "
                                    "come from a Datalog pack (differential-harness mode)"));
}

TEST(EnvSwitches, SkipStepsAndNotice) {
  EXPECT_EQ(join_sorted_names(parse_skip_resolve_steps("step-b, step-a ,step-b")), "step-a,step-b");
  EXPECT_TRUE(parse_skip_resolve_steps(" , ").empty());
  EXPECT_TRUE(parse_skip_resolve_steps(std::nullopt).empty());
  EXPECT_EQ(parse_skip_resolve_steps("Rust-Globals"), (std::set<std::string>{"Rust-Globals"}));

  EXPECT_EQ(resolve_jobs_notice("--resolve-jobs", std::nullopt), std::nullopt);
  EXPECT_EQ(resolve_jobs_notice("--resolve-jobs", 1), std::nullopt);
  EXPECT_EQ(resolve_jobs_notice("--jobs", 0),
            "--jobs=0 has no effect: resolution currently runs single-worker (per-file streaming); proceeding with 1 "
            "worker.");
}

// --- project identity --------------------------------------------------------

struct RemoteCase {
  std::string remote;
  std::optional<std::string> identity;
};

TEST(ProjectIdentity, RemoteForms) {
  const std::vector<RemoteCase> cases = {
      {"git@github.com:org/repo.git", "github.com/org/repo"},
      {"git@host:org/repo.git.git", "host/org/repo"},
      {"git@hostonly", std::nullopt},
      {"https://github.com/org/repo.git", "github.com/org/repo"},
      {"https://github.com/org/repo/", "github.com/org/repo"},
      {"https://github.com/org/repo.git/", "github.com/org/repo.git"},
      {"http://host:8080/a/b", "host:8080/a/b"},
      // Credentials in the URL never reach the graph.
      {"https://alice:s3cret@github.com/org/repo.git", "github.com/org/repo"},
      {"https://token@git.example.com/org/repo", "git.example.com/org/repo"},
      {"https://user:p@ss@host/x", "host/x"},
      {"ssh://git@host/org/repo.git", std::nullopt},
      {"/srv/git/repo.git", std::nullopt},
  };
  for (const RemoteCase& c : cases) EXPECT_EQ(identity_from_remote(c.remote), c.identity) << c.remote;
  EXPECT_EQ(fallback_identity("/work/app"), "localhost/app");
  EXPECT_EQ(fallback_identity("/"), "localhost/project");
  EXPECT_EQ(fallback_identity("/work/\xff"), "localhost/project");
}

TEST(ProjectIdentity, ReadsTheOriginOfTheProjectRepository) {
  TempDir dir;
  config::AnalyzerConfig config;
  config.root = dir.path();
  EXPECT_EQ(project_identity(config), "localhost/" + std::filesystem::path(dir.path()).filename().string());
  const std::string init = "git init -q " + dir.path() + " && git -C " + dir.path() +
                           " remote add origin https://bob:hunter2@example.org/team/tool.git";
  ASSERT_EQ(std::system(init.c_str()), 0);
  EXPECT_EQ(project_identity(config), "example.org/team/tool");
  config.authority = "corp/tool";
  EXPECT_EQ(project_identity(config), "corp/tool");
}

// --- directory structure -----------------------------------------------------

TEST(DirectoryStructureTest, FoldersFilesAndEdges) {
  const DirectoryStructure s =
      build_directory_structure({"src/a.rs", "src/lib/b.rs", "README.md", "src\\util\\x.rs", "/outside/y.rs", "",
                                 "src/lib/c.rs"});
  std::vector<std::string> ids;
  for (const quor::WireNode& n : s.nodes) ids.push_back(n.id);
  EXPECT_THAT(ids, ElementsAre("DIRECTORY->src", "FILE->src/a.rs", "DIRECTORY->src/lib", "FILE->src/lib/b.rs",
                               "FILE->README.md", "DIRECTORY->src/util", "FILE->src/util/x.rs", "FILE->src/lib/c.rs"));
  EXPECT_THAT(s.changed_files, ElementsAre("src/", "src/lib/", "src/util/"));
  std::vector<std::string> edges;
  for (const quor::WireEdge& e : s.edges) edges.push_back(e.src + " > " + e.dst + " " + e.edge_type);
  EXPECT_THAT(edges, ElementsAre("DIRECTORY->src > FILE->src/a.rs CONTAINS", "DIRECTORY->src > DIRECTORY->src/lib CONTAINS",
                                 "DIRECTORY->src/lib > FILE->src/lib/b.rs CONTAINS",
                                 "DIRECTORY->src > DIRECTORY->src/util CONTAINS",
                                 "DIRECTORY->src/util > FILE->src/util/x.rs CONTAINS",
                                 "DIRECTORY->src/lib > FILE->src/lib/c.rs CONTAINS"));
  const quor::WireNode& lib = s.nodes[2];
  EXPECT_EQ(lib.name, "lib");
  EXPECT_EQ(lib.file, "src/lib/");
  EXPECT_EQ(lib.semantic_id, "DIRECTORY->src/lib");
  EXPECT_FALSE(lib.exported);
  EXPECT_EQ(lib.metadata, R"({"isVirtual":true,"kind":"directory","path":"src/lib"})");
  EXPECT_EQ(s.nodes[1].metadata, R"({"isVirtual":true,"kind":"file","path":"src/a.rs"})");
  EXPECT_EQ(s.nodes[1].name, "a.rs");

  const DirectoryStructure none = build_directory_structure({"/a/b.rs", ""});
  EXPECT_TRUE(none.nodes.empty());
  EXPECT_TRUE(none.edges.empty());
}

// The metadata of paths that JSON must escape, or that are not plain ASCII,
// is what the JSON writer makes of them.
TEST(DirectoryStructureTest, MetadataOfAwkwardPaths) {
  for (const std::string& path : std::vector<std::string>{"q\"uote/a.rs", "tab\there/a.rs", "del\x7f/a.rs",
                                                          "caf\xc3\xa9/a.rs", "bad\xff/a.rs", "line\nbreak/a.rs"}) {
    SCOPED_TRACE(path);
    const DirectoryStructure s = build_directory_structure({path});
    ASSERT_EQ(s.nodes.size(), 2u);
    for (const quor::WireNode& node : s.nodes) {
      const bool directory = node.node_type == "DIRECTORY";
      nlohmann::ordered_json expected;
      expected["isVirtual"] = true;
      expected["kind"] = directory ? "directory" : "file";
      expected["path"] = directory ? path.substr(0, path.find('/')) : path;
      EXPECT_EQ(node.metadata, expected.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
  }
}

// What turns one tree into the next: a deleted file's folder goes in again
// with the edges out of it (the edge to the file would outlive it), or is
// named alone when it goes with the file (as are its ancestors that go too);
// an added file brings only its own records and those of new folders; a
// changed file's FILE node (which its commit replaces) goes in again.
TEST(DirectoryStructureTest, TreeChangeCarriesOnlyWhatDiffers) {
  struct Case {
    const char* what;
    std::vector<std::string> before, after, files;
    std::vector<std::string> nodes, edges, changed;
  };
  const std::vector<std::string> base = {"src/a.rs", "src/b.rs", "src/deep/er/c.rs", "top.rs"};
  const std::vector<Case> cases = {
      {"the same tree", base, base, {}, {}, {}, {}},
      {"a file deleted beside others", base, {"src/a.rs", "src/deep/er/c.rs", "top.rs"}, {"src/b.rs"},
       {"DIRECTORY->src"}, {"DIRECTORY->src > FILE->src/a.rs", "DIRECTORY->src > DIRECTORY->src/deep"}, {"src/"}},
      {"a folder's last file deleted", base, {"src/a.rs", "src/b.rs", "top.rs"}, {"src/deep/er/c.rs"},
       {"DIRECTORY->src"}, {"DIRECTORY->src > FILE->src/a.rs", "DIRECTORY->src > FILE->src/b.rs"},
       {"src/", "src/deep/", "src/deep/er/"}},
      {"a file at the root deleted", base, {"src/a.rs", "src/b.rs", "src/deep/er/c.rs"}, {"top.rs"}, {}, {}, {}},
      {"a file touched", base, base, {"src/a.rs"}, {"FILE->src/a.rs"}, {"DIRECTORY->src > FILE->src/a.rs"}, {}},
      {"a file added in a new folder", base, {"src/a.rs", "src/b.rs", "src/deep/er/c.rs", "top.rs", "src/deep/new/d.rs"},
       {"src/deep/new/d.rs"}, {"DIRECTORY->src/deep/new", "FILE->src/deep/new/d.rs"},
       {"DIRECTORY->src/deep > DIRECTORY->src/deep/new", "DIRECTORY->src/deep/new > FILE->src/deep/new/d.rs"}, {}},
      {"one deleted and one added", base, {"src/a.rs", "src/b.rs", "top.rs", "lib/e.rs"},
       {"src/deep/er/c.rs", "lib/e.rs"}, {"DIRECTORY->src", "DIRECTORY->lib", "FILE->lib/e.rs"},
       {"DIRECTORY->src > FILE->src/a.rs", "DIRECTORY->src > FILE->src/b.rs", "DIRECTORY->lib > FILE->lib/e.rs"},
       {"src/", "src/deep/", "src/deep/er/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DirectoryStructure change =
        tree_change(build_directory_structure(c.before), build_directory_structure(c.after), c.files);
    std::vector<std::string> nodes, edges;
    for (const quor::WireNode& n : change.nodes) nodes.push_back(n.id);
    for (const quor::WireEdge& e : change.edges) edges.push_back(e.src + " > " + e.dst);
    EXPECT_EQ(nodes, c.nodes);
    EXPECT_EQ(edges, c.edges);
    EXPECT_EQ(change.changed_files, c.changed);
  }
}

}  // namespace
}  // namespace tessary::pipeline
