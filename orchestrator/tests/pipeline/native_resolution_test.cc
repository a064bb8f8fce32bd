// The native resolution steps against a scripted server holding a few Rust,
// Go, Java and Kotlin nodes, with a stand-in resolver program: gates, skip
// lists, the commands and plugin names, the Go module package, the
// import-edge list, and the analyze and resolve flavours of reporting.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_quor.h"
#include "pipeline/native_resolution.h"
#include "temp_dir.h"

namespace tessary::pipeline {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Answer;
using testing::FakeQuor;
using testing::Mp;
using testing::Received;
using testing::Unpacked;
using testing_support::read_all;
using testing_support::TempDir;

// Modules and functions in one Rust, one Go, one Java and one Kotlin file.
Answer graph_answer(const Received& r, const std::string& id) {
  if (r.cmd != "queryNodes") return Answer::standard();
  const Unpacked body = r.body();
  const msgpack::object* query = body.get("query");
  std::string type;
  for (uint32_t i = 0; query && i < query->via.map.size; ++i) {
    const auto& kv = query->via.map.ptr[i];
    if (std::string_view(kv.key.via.str.ptr, kv.key.via.str.size) == "nodeType") {
      type.assign(kv.val.via.str.ptr, kv.val.via.str.size);
    }
  }
  std::vector<std::string> files;
  if (type == "MODULE" || type == "FUNCTION") files = {"src/lib.rs", "cmd/main.go", "App.java", "Main.kt"};
  Mp mp;
  mp.map(2).str("requestId").str(id).str("nodes").arr(static_cast<uint32_t>(files.size()));
  for (const std::string& file : files) {
    const std::string node_id = type + ":" + file;
    mp.map(6).str("id").str(node_id).str("semanticId").str(node_id).str("nodeType").str(type);
    mp.str("name").str(file).str("file").str(file).str("exported").boolean(false);
  }
  return Answer::reply(mp.bytes());
}

class NativeResolutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NATIVE_RESOLVER_LOG", dir_.at("requests.jsonl").c_str(), 1);
    program_ = std::string(TESSARY_PIPELINE_STANDINS) + "/native_resolver.py";
    inputs_.binaries.rust_resolve = program_;
    inputs_.binaries.go_resolve = program_;
    inputs_.binaries.java_resolve = program_;
    inputs_.binaries.kotlin_resolve = program_;
    inputs_.binaries.jvm_cross_resolve = dir_.at("missing-resolver");
    inputs_.generation = 5;
    inputs_.root = dir_.path();
  }

  Status run(const ResolverSkips& skips = ResolverSkips({})) {
    auto connection = RunConnection::connect(fake_.path(), quor::ClientOptions{[](const quor::CommitTiming&) {}},
                                             env().log);
    EXPECT_TRUE(connection.ok());
    return run_native_resolution(connection.value(), inputs_, skips, env(), imports_);
  }

  RunEnv env() {
    RunEnv env;
    env.log = [this](const config::LogEvent& e) { events_.push_back(e); };
    env.err = [this](std::string_view line) { lines_ += line; };
    env.out = [](std::string_view) {};
    return env;
  }

  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_.at("requests.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::vector<std::string> commands() const {
    std::vector<std::string> out;
    for (const auto& r : requests()) out.push_back(r["cmd"]);
    return out;
  }
  // The "_source" of every committed node, in commit order.
  std::vector<std::string> committed_sources() const {
    std::vector<std::string> out;
    for (const Received& r : fake_.requests_of("commitBatch")) {
      const Unpacked body = r.body();
      const msgpack::object* nodes = body.get("nodes");
      for (uint32_t i = 0; nodes && i < nodes->via.array.size; ++i) {
        const msgpack::object& node = nodes->via.array.ptr[i];
        for (uint32_t k = 0; k < node.via.map.size; ++k) {
          const auto& kv = node.via.map.ptr[k];
          if (std::string_view(kv.key.via.str.ptr, kv.key.via.str.size) != "metadata") continue;
          out.push_back(nlohmann::json::parse(std::string(kv.val.via.str.ptr, kv.val.via.str.size))["_source"]);
        }
      }
    }
    return out;
  }
  std::vector<std::string> messages(config::LogLevel level) const {
    std::vector<std::string> out;
    for (const auto& e : events_) {
      if (e.level == level) out.push_back(e.message);
    }
    return out;
  }

  TempDir dir_;
  FakeQuor fake_{FakeQuor::handled(graph_answer)};
  std::string program_;
  NativeResolutionInputs inputs_;
  ImportEdges imports_;
  std::vector<config::LogEvent> events_;
  std::string lines_;
};

TEST_F(NativeResolutionTest, AnalyzeRunsTheStepsOfItsLanguagesWithTheirCommandsAndNames) {
  dir_.write("go.mod", "// the module\nmodule example.org/tool\n\ngo 1.21\n");
  inputs_.languages = {config::Language::Rust, config::Language::Go, config::Language::Java, config::Language::Kotlin};
  inputs_.skip_steps = {"rust-globals", "haskell-imports"};
  auto profile = PerfLog::open(dir_.path(), "profile.jsonl");
  inputs_.profile = profile.get();
  ASSERT_TRUE(run().ok());

  EXPECT_THAT(commands(), ElementsAre("rust-cross-methods", "java-all", "kotlin-all", "go-all"));
  const auto sent = requests();
  EXPECT_EQ(sent[0]["nodes"], 2);  // the Rust module and function only
  EXPECT_EQ(sent[0]["skip_steps"], "haskell-imports,rust-globals");
  EXPECT_EQ(sent[1]["skip_steps"], nullptr);  // only the JS/TS and Rust pools get the list
  EXPECT_EQ(sent[3]["packages"],
            nlohmann::json::parse(R"([{"name":"example.org/tool","entry_point":"","package_dir":")" + dir_.path() +
                                  R"("}])"));
  EXPECT_THAT(committed_sources(),
              ElementsAre("rust-cross-method-calls", "java-resolution", "kotlin-resolution", "go-resolution"));
  EXPECT_EQ(imports_.size(), 4u);
  EXPECT_EQ(imports_[0], (std::pair<std::string, std::string>{"FUNCTION:src/lib.rs", "rust-cross-methods:fact"}));
  EXPECT_THAT(messages(config::LogLevel::kWarn),
              ElementsAre("Native resolve step skipped (TESSARY_SKIP_RESOLVE_STEPS)",
                          ::testing::StartsWith("Failed to create JVM cross-resolve pool: ")));
  EXPECT_THAT(messages(config::LogLevel::kInfo), Contains("Native resolve steps gated via TESSARY_SKIP_RESOLVE_STEPS"));
  EXPECT_EQ(lines_, "");

  profile.reset();
  std::vector<std::string> names;
  std::ifstream in(dir_.at("profile.jsonl"));
  for (std::string line; std::getline(in, line);) {
    const nlohmann::json e = nlohmann::json::parse(line);
    names.push_back(e["event"]);
    if (e["event"] == "resolve_cmd_complete" && e["language"] == "rust") {
      EXPECT_EQ(e["cmd"], "rust-cross-method-calls");
    }
  }
  EXPECT_THAT(names, ElementsAre("rust_resolve_start", "resolve_cmd_complete", "rust_resolve_complete",
                                 "java_resolve_start", "resolve_cmd_complete", "java_resolve_complete",
                                 "kotlin_resolve_start", "resolve_cmd_complete", "kotlin_resolve_complete",
                                 "go_resolve_start", "resolve_cmd_complete", "go_resolve_complete",
                                 "jvm_cross_resolve_start"));
}

// In a database that was empty when the run began no step has earlier
// edges to keep: the store is not asked for them, and the same files and
// records are committed as when it is.
TEST_F(NativeResolutionTest, AFreshDatabaseIsNotAskedForEarlierEdges) {
  inputs_.languages = {config::Language::Java, config::Language::Kotlin};
  struct Commit {
    std::vector<std::string> changed;
    size_t nodes = 0, edges = 0;
    bool operator==(const Commit&) const = default;
  };
  std::vector<std::vector<Commit>> commits;
  std::vector<size_t> edge_reads;
  for (const bool fresh : {false, true}) {
    inputs_.fresh_database = fresh;
    const size_t before = fake_.requests().size();
    ASSERT_TRUE(run().ok());
    const std::vector<Received> all = fake_.requests();
    std::vector<Commit>& made = commits.emplace_back();
    size_t reads = 0;
    for (size_t i = before; i < all.size(); ++i) {
      if (all[i].cmd == "getEdgesByType") ++reads;
      if (all[i].cmd == "commitBatch") {
        made.push_back({all[i].strings("changedFiles"), all[i].array_size("nodes"), all[i].array_size("edges")});
      }
    }
    edge_reads.push_back(reads);
  }
  EXPECT_GT(edge_reads[0], 0u);
  EXPECT_EQ(edge_reads[1], 0u);
  ASSERT_EQ(commits[0].size(), 2u);  // the Java and the Kotlin step
  EXPECT_TRUE(commits[0] == commits[1]);
}

// A Rust step whose edges are the ones the store holds by its trusted
// bucket digests commits nothing: the store is not asked for a commit that
// would send and name nothing. The second run sends the changed files'
// facts (none) over the kept ones; a resolver whose reply does not say it
// read those is asked again with every fact.
TEST_F(NativeResolutionTest, UnchangedRustEdgesAreNotCommittedAgain) {
  ::setenv("NATIVE_RESOLVER_EDGES_ONLY", "1", 1);
  std::filesystem::create_directories(dir_.at(".tessary"));
  inputs_.languages = {config::Language::Rust};
  std::vector<size_t> commits;
  for (const uint64_t generation : {5, 6}) {
    inputs_.generation = generation;
    const size_t before = fake_.requests_of("commitBatch").size();
    ASSERT_TRUE(run().ok());
    commits.push_back(fake_.requests_of("commitBatch").size() - before);
  }
  ::unsetenv("NATIVE_RESOLVER_EDGES_ONLY");
  EXPECT_THAT(commands(), ElementsAre("rust-cross-methods", "rust-globals", "rust-cross-methods",
                                      "rust-cross-methods", "rust-globals"));
  const std::vector<nlohmann::json> sent = requests();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0]["base"], false);
  EXPECT_EQ(sent[2]["base"], true);
  EXPECT_EQ(sent[2]["nodes"], 0);  // no file changed
  EXPECT_EQ(sent[3]["base"], false);
  EXPECT_EQ(sent[3]["nodes"], sent[0]["nodes"]);
  EXPECT_EQ(commits[0], 2u);  // the edge of rust-cross-methods, and the empty rust-globals output
  EXPECT_EQ(commits[1], 0u);
}

// A resolver that answers a request over the kept facts by saying it
// cannot use them is asked again with every fact; any other error is the
// run's, and the request is not sent again.
TEST_F(NativeResolutionTest, OnlyUnusableKeptFactsAreAskedForAgainWithEveryFact) {
  ::setenv("NATIVE_RESOLVER_EDGES_ONLY", "1", 1);
  std::filesystem::create_directories(dir_.at(".tessary"));
  inputs_.languages = {config::Language::Rust};
  inputs_.generation = 5;
  ASSERT_TRUE(run().ok());
  struct Case {
    const char* error;
    bool asked_again;
  };
  const Case cases[] = {
      {"base facts unusable: kept facts of that generation not readable", true},
      {"resolver broke", false},
  };
  uint64_t generation = 6;
  for (const Case& c : cases) {
    ::setenv("NATIVE_RESOLVER_BASE_ERROR", c.error, 1);
    inputs_.generation = generation++;
    const size_t before = requests().size();
    const auto result = run();
    ::unsetenv("NATIVE_RESOLVER_BASE_ERROR");
    std::vector<nlohmann::json> sent = requests();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(before));
    ASSERT_FALSE(sent.empty()) << c.error;
    EXPECT_EQ(sent[0]["base"], true) << c.error;
    if (c.asked_again) {
      EXPECT_TRUE(result.ok()) << result.error().display();
      ASSERT_EQ(sent.size(), 3u) << c.error;
      EXPECT_EQ(sent[1]["cmd"], "rust-cross-methods");
      EXPECT_EQ(sent[1]["base"], false);
    } else {
      ASSERT_FALSE(result.ok()) << c.error;
      EXPECT_NE(result.error().display().find(c.error), std::string::npos) << result.error().display();
      EXPECT_EQ(sent.size(), 1u) << c.error;
    }
  }
  ::unsetenv("NATIVE_RESOLVER_EDGES_ONLY");
}

// The next line written to the pipe `fd` within `wait_ms`, the rest of what
// was read kept in `buffer`; none when no line comes.
std::optional<std::string> next_line(int fd, std::string& buffer, int wait_ms) {
  for (;;) {
    if (const size_t end = buffer.find('\n'); end != std::string::npos) {
      std::string line = buffer.substr(0, end);
      buffer.erase(0, end + 1);
      return line;
    }
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, wait_ms) <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buffer.append(chunk, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
      return std::nullopt;
    }
  }
}

// Whether the process `pidfd` refers to ends within `wait_ms`.
bool ends_within(int pidfd, int wait_ms) {
  pollfd ended{pidfd, POLLIN, 0};
  return ::poll(&ended, 1, wait_ms) == 1;
}

// A run of a few changed files starts its Rust resolver ahead, with the
// arguments that read the kept state and facts: the step sends its requests
// to that one when it would start one of the same settings and it still
// runs, and to one of its own otherwise. One not taken is shut down while
// the resolution goes on, and a step that is skipped gets none started.
TEST_F(NativeResolutionTest, TheRustStepTakesTheResolverStartedAheadOnlyWithItsSettingsWhileItRuns) {
  ::setenv("NATIVE_RESOLVER_EDGES_ONLY", "1", 1);
  std::filesystem::create_directories(dir_.at(".tessary"));
  inputs_.languages = {config::Language::Rust};
  ASSERT_TRUE(run().ok());  // keeps the facts
  // The resolvers say as they start, before any request, on a pipe held
  // open both ways here, so that each start's line waits to be read.
  const std::string starts = dir_.at("starts.pipe");
  ASSERT_EQ(::mkfifo(starts.c_str(), 0600), 0);
  const int reader = ::open(starts.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const int writer = ::open(starts.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ::setenv("NATIVE_RESOLVER_STARTS", starts.c_str(), 1);
  std::string buffer;
  const std::string other = dir_.at("other_resolver.py");
  std::filesystem::copy_file(program_, other);
  struct Case {
    const char* what;
    std::string program_ahead;
    bool ends_before_the_step;
    std::set<std::string> skips;
    bool taken;
  };
  const Case cases[] = {
      {"the same settings", program_, false, {}, true},
      {"another program", other, false, {}, false},
      {"the same settings, ended before the step", program_, true, {}, false},
      {"the step skipped", program_, false, {"rust"}, false},
  };
  uint64_t generation = 6;
  for (const Case& c : cases) {
    const size_t asked = requests().size();
    inputs_.generation = generation++;
    std::unique_ptr<KeptFactsAhead> ahead = KeptFactsAhead::start(inputs_.root, inputs_.languages);
    ASSERT_TRUE(ahead) << c.what;
    NativeResolutionInputs ahead_inputs = inputs_;
    ahead_inputs.binaries.rust_resolve = c.program_ahead;
    const ResolverSkips skips(c.skips);
    ahead->start_resolvers(ahead_inputs, skips, env().log);
    std::vector<std::future<void>> closing;
    inputs_.closing = &closing;
    inputs_.facts_ahead = ahead.get();
    if (!c.skips.empty()) {
      ASSERT_TRUE(run(skips).ok()) << c.what;
      inputs_.facts_ahead = nullptr;
      inputs_.closing = nullptr;
      ahead.reset();  // waits for any resolver started ahead to end
      for (std::future<void>& f : closing) f.wait();
      EXPECT_EQ(next_line(reader, buffer, 0), std::nullopt) << c.what;
      EXPECT_EQ(requests().size(), asked) << c.what;
      continue;
    }
    const std::optional<std::string> line = next_line(reader, buffer, 120'000);
    ASSERT_TRUE(line) << c.what;
    const nlohmann::json early = nlohmann::json::parse(*line);
    EXPECT_THAT(early["args"].get<std::vector<std::string>>(), Contains("--preload-state")) << c.what;
    EXPECT_THAT(early["args"].get<std::vector<std::string>>(), Contains("--preload-facts")) << c.what;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, early["pid"].get<pid_t>(), 0));
    ASSERT_GE(pidfd, 0) << c.what;
    if (c.ends_before_the_step) {
      ASSERT_EQ(::kill(early["pid"].get<pid_t>(), SIGKILL), 0) << c.what;
      ASSERT_TRUE(ends_within(pidfd, 120'000)) << c.what;
    }
    ASSERT_TRUE(run().ok()) << c.what;
    inputs_.facts_ahead = nullptr;
    inputs_.closing = nullptr;
    for (std::future<void>& f : closing) f.wait();
    // Ended by the resolution itself, taken or not, before the object that
    // started it goes.
    EXPECT_TRUE(ends_within(pidfd, 0)) << c.what;
    ahead.reset();
    ::close(pidfd);
    while (next_line(reader, buffer, 0)) {
    }  // the step's own resolver's start
    std::vector<nlohmann::json> sent = requests();
    sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(asked));
    ASSERT_FALSE(sent.empty()) << c.what;
    for (const nlohmann::json& r : sent) EXPECT_EQ(r["pid"] == early["pid"], c.taken) << c.what << ": " << r.dump();
  }
  ::unsetenv("NATIVE_RESOLVER_STARTS");
  ::unsetenv("NATIVE_RESOLVER_EDGES_ONLY");
  ::close(writer);
  ::close(reader);
}

TEST_F(NativeResolutionTest, ResolvePrintsLinesSendsEveryCommandAndSkipsListedLanguages) {
  inputs_.analyze = false;
  inputs_.languages = {config::Language::Rust, config::Language::Java, config::Language::Kotlin,
                       config::Language::Python};
  inputs_.skip_steps = {"rust-globals"};  // analyze only
  inputs_.binaries.python_resolve = dir_.at("missing-python-resolver");
  ASSERT_TRUE(run(ResolverSkips({"kotlin"})).ok());

  EXPECT_THAT(commands(), ElementsAre("rust-cross-methods", "rust-globals", "java-all"));
  EXPECT_THAT(committed_sources(), ElementsAre("rust-cross-method-calls", "rust-runtime-globals", "java-resolution"));
  EXPECT_THAT(lines_, ::testing::MatchesRegex("  Resolve: Rust\\.\\.\\.\n  Resolve: Rust complete \\([0-9]+\\.[0-9]s\\)\n"
                                              "  Resolve: Java\\.\\.\\.\n  Resolve: Java complete \\([0-9]+\\.[0-9]s\\)\n"
                                              "  Resolve: Python\\.\\.\\.\n"));
  // The Kotlin step and the JVM step each report the skip once.
  const std::string skip = "TESSARY_SKIP_RESOLVERS: skipping the native kotlin resolve phase — its edges must come "
                           "from a Datalog pack (differential-harness mode)";
  EXPECT_THAT(messages(config::LogLevel::kWarn),
              ElementsAre(skip, ::testing::StartsWith("Failed to create Python resolve pool: "), skip));
}

TEST_F(NativeResolutionTest, PluginNamesAndSkippedSteps) {
  EXPECT_EQ(resolve_plugin_name("haskell-imports"), "haskell-import-resolution");
  EXPECT_EQ(resolve_plugin_name("beam-imports"), "beam-import-resolution");
  EXPECT_EQ(resolve_plugin_name("beam-protocols"), "beam-protocols");
  EXPECT_EQ(resolve_plugin_name("cpp-all"), "cpp-resolution");
  EXPECT_THAT(select_resolve_steps({"Rust-Globals"}, {"rust-cross-methods", "rust-globals"}, env().log),
              ElementsAre("rust-cross-methods", "rust-globals"));
  EXPECT_TRUE(select_resolve_steps({"rust-cross-methods", "rust-globals"}, {"rust-cross-methods", "rust-globals"},
                                   env().log)
                  .empty());
}

}  // namespace
}  // namespace tessary::pipeline
