// File discovery over a generated project of about 100,000 source files
// with nested ignore files, beside `git ls-files -co --exclude-standard` run
// on the same tree as a child process. The tree is made once per run in a
// fresh temporary directory; the git figure carries the ratio of the two.
//
// Tree: 10 x 10 x 10 directories, each leaf holding 100 ".c" files plus
// ".log" and ".tmp" files and a "build/" directory that the ignore files
// drop. The root ".gitignore" ignores "*.log" and "build/" and re-includes
// "keep.log"; every top-level directory adds a ".gitignore" ignoring "*.tmp";
// every second-level directory adds one that ignores "/generated/" (which
// exists there, anchored) and re-includes "!keep.tmp". Discovery selects
// "**/*.c" (100,000 files); git also lists the kept ".log"/".tmp" files and
// the ignore files themselves, so its count is slightly larger.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config/analyzer_config.h"
#include "config/log_event.h"
#include "discovery/discover.h"

extern char** environ;

namespace tessary::discovery {
namespace {

namespace fs = std::filesystem;

constexpr int kFanOut = 10;
constexpr int kSourcesPerLeaf = 100;

void write_file(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  if (!content.empty()) {
    [[maybe_unused]] const ssize_t written = ::write(fd, content.data(), content.size());
  }
  ::close(fd);
}

// Runs a program with `args` (args[0] is looked up through PATH), reading its
// standard output; gives the number of output lines, or -1 on failure.
long run_counting_lines(const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  long lines = 0;
  char buffer[1 << 16];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    for (ssize_t i = 0; i < n; ++i) lines += buffer[i] == '\n';
  }
  ::close(out[0]);
  if (spawned != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return lines;
}

// The generated project, removed with everything in it when the run ends.
class ProjectTree {
 public:
  ProjectTree() {
    std::string pattern = (fs::temp_directory_path() / "orch-discovery-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root_ = fs::canonical(pattern).string();
    write_file(root_ + "/.gitignore", "*.log\n!keep.log\nbuild/\n");
    for (int a = 0; a < kFanOut; ++a) {
      const std::string top = root_ + "/mod" + std::to_string(a);
      fs::create_directory(top);
      write_file(top + "/.gitignore", "*.tmp\n");
      for (int b = 0; b < kFanOut; ++b) {
        const std::string mid = top + "/pkg" + std::to_string(b);
        fs::create_directories(mid + "/generated");
        write_file(mid + "/.gitignore", "/generated/\n!keep.tmp\n");
        write_file(mid + "/generated/out.c", "x");
        for (int c = 0; c < kFanOut; ++c) make_leaf(mid + "/dir" + std::to_string(c));
      }
    }
    ok_ = run_counting_lines({"git", "init", "-q", root_}) == 0;
  }
  ~ProjectTree() {
    if (root_.empty()) return;
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  ProjectTree(const ProjectTree&) = delete;
  ProjectTree& operator=(const ProjectTree&) = delete;

  bool ok() const { return ok_; }
  const std::string& root() const { return root_; }

  // Seconds per iteration of the discovery benchmark, once it has run.
  double discover_seconds = 0;

 private:
  void make_leaf(const std::string& dir) {
    fs::create_directories(dir + "/build");
    for (int i = 0; i < kSourcesPerLeaf; ++i) write_file(dir + "/file" + std::to_string(i) + ".c", "");
    write_file(dir + "/trace.log", "");
    write_file(dir + "/keep.log", "");
    write_file(dir + "/scratch.tmp", "");
    write_file(dir + "/keep.tmp", "");
    write_file(dir + "/build/obj.c", "");
  }

  std::string root_;
  bool ok_ = false;
};

void discover_bench(benchmark::State& state, ProjectTree* tree) {
  config::AnalyzerConfig config;
  config.root = tree->root();
  // A file pattern only: a pattern that matched directories would override
  // the ignore files for them, which git has no counterpart for.
  config.include = {"**/*.c"};
  size_t files = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto found = discover_files(config, config::null_log_sink());
    if (!found.ok()) {
      state.SkipWithError(found.error().to_string().c_str());
      return;
    }
    files = found->size();
    benchmark::DoNotOptimize(found);
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  tree->discover_seconds = spent.count() / static_cast<double>(state.iterations());
  state.counters["files"] = static_cast<double>(files);
}

void git_ls_files_bench(benchmark::State& state, ProjectTree* tree) {
  long files = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    files = run_counting_lines({"git", "-C", tree->root(), "ls-files", "-co", "--exclude-standard"});
    if (files < 0) {
      state.SkipWithError("git ls-files failed");
      return;
    }
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  const double git_seconds = spent.count() / static_cast<double>(state.iterations());
  state.counters["files"] = static_cast<double>(files);
  if (tree->discover_seconds > 0 && git_seconds > 0) {
    state.counters["discover_over_git"] = tree->discover_seconds / git_seconds;
  }
}

}  // namespace
}  // namespace tessary::discovery

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tessary::discovery::ProjectTree tree;
  if (!tree.ok()) {
    std::fprintf(stderr, "cannot generate the project tree (is git installed?)\n");
    return 1;
  }
  // Registration order is run order: discovery first, so that the git
  // figure can carry the ratio.
  benchmark::RegisterBenchmark("BM_DiscoverFiles", tessary::discovery::discover_bench, &tree)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_GitLsFiles", tessary::discovery::git_ls_files_bench, &tree)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (tree.discover_seconds > 0) {
    std::fprintf(stderr, "discover_files: %.1f ms per walk of %s\n", tree.discover_seconds * 1e3, tree.root().c_str());
  }
  return 0;
}
