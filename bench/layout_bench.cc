// Times `tessary-orchestrator layout --synthetic N` for growing N and reads
// each step's milliseconds from the report's Stats lines (pack, iswap,
// xswap, total). Beside each full run it runs the same input with
// --pack-only (generation, packing and validation only: the run without
// its searches) as the baseline, and between consecutive sizes it gives
// the growth exponent log(t2/t1) / log(n2/n1) of every step next to that
// of n log n.
//
// Usage: layout_bench [tessary-orchestrator binary] [leaf counts...]
// (default 10000 100000 1000000). Pin it to a core of its own for stable
// figures, e.g. taskset -c 0 layout_bench.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#ifndef TESSARY_ORCHESTRATOR_BINARY
#define TESSARY_ORCHESTRATOR_BINARY "tessary-orchestrator"
#endif

extern char** environ;

namespace {

using Figures = std::map<std::string, double>;  // step -> milliseconds

// Runs the layout command and returns the Stats figures (swaps as
// "iswap_swaps" and "xswap_swaps"); exits on a failed run.
Figures run_layout(const std::string& binary, size_t n, bool pack_only) {
  char path[] = "/tmp/layout-bench-XXXXXX";
  const int fd = ::mkstemp(path);
  if (fd < 0) std::exit(1);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fd, 2);
  std::vector<std::string> args = {binary, "layout", "--synthetic", std::to_string(n)};
  if (pack_only) args.push_back("--pack-only");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    fmt::print(stderr, "cannot start {}\n", binary);
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(fd);
  std::ifstream in(path);
  std::stringstream report;
  report << in.rdbuf();
  ::unlink(path);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fmt::print(stderr, "layout --synthetic {} failed:\n{}", n, report.str());
    std::exit(1);
  }
  Figures figures;
  const std::string text = report.str();
  static const std::regex step("  (pack|iswap|xswap|total):\\s+([0-9]+) ms(, ([0-9]+) swaps)?");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), step); it != std::sregex_iterator(); ++it) {
    figures[(*it)[1]] = std::stod((*it)[2]);
    if ((*it)[4].matched) figures[std::string((*it)[1]) + "_swaps"] = std::stod((*it)[4]);
  }
  return figures;
}

double exponent(double t1, double t2, double n1, double n2) {
  if (t1 <= 0 || t2 <= 0) return NAN;
  return std::log(t2 / t1) / std::log(n2 / n1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : TESSARY_ORCHESTRATOR_BINARY;
  std::vector<size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
  if (sizes.empty()) sizes = {10'000, 100'000, 1'000'000};

  std::vector<Figures> full;
  std::vector<Figures> baseline;
  fmt::print("{:>9} {:>9} {:>10} {:>9} {:>10} {:>12} {:>12} {:>8}\n", "leaves", "pack_ms", "iswap_ms", "xswap_ms",
             "total_ms", "swaps(i/x)", "pack-only_ms", "ratio");
  for (size_t n : sizes) {
    baseline.push_back(run_layout(binary, n, true));
    full.push_back(run_layout(binary, n, false));
    const Figures& f = full.back();
    const Figures& b = baseline.back();
    fmt::print("{:>9} {:>9} {:>10} {:>9} {:>10} {:>12} {:>12} {:>8.1f}\n", n, f.at("pack"), f.at("iswap"),
               f.at("xswap"), f.at("total"), fmt::format("{}/{}", f.at("iswap_swaps"), f.at("xswap_swaps")),
               b.at("total"), f.at("total") / std::max(1.0, b.at("total")));
    std::fflush(stdout);
  }
  for (size_t k = 1; k < sizes.size(); ++k) {
    const double n1 = static_cast<double>(sizes[k - 1]);
    const double n2 = static_cast<double>(sizes[k]);
    const double nlogn = std::log((n2 * std::log(n2)) / (n1 * std::log(n1))) / std::log(n2 / n1);
    fmt::print("growth {} -> {}: n log n {:.2f}", sizes[k - 1], sizes[k], nlogn);
    for (const char* stepname : {"pack", "iswap", "xswap", "total"}) {
      fmt::print(", {} {:.2f}", stepname, exponent(full[k - 1].at(stepname), full[k].at(stepname), n1, n2));
    }
    fmt::print(", pack-only {:.2f}\n", exponent(baseline[k - 1].at("total"), baseline[k].at("total"), n1, n2));
  }
  return 0;
}
