// C/C++ front-end throughput over real sources: by default the C and C++
// files of /usr/src (the sources Debian's googletest package installs),
// read into memory once, each parsed as C++17 (C11 for .c files) with the
// include directories of its package. For 1, 2 and 8 threads it times
//   parse:     clang_parseTranslationUnit alone (index, parse, dispose), the
//              same call the front-end makes with the same arguments;
//   front-end: parse_to_json (the parse, the tree and its JSON text);
// each the best of --passes passes (1 by default), and prints MB/s and files/s of the main
// files and the front-end's time as a multiple of the bare parse (the goal
// is at most 1.4).
//
// With --check-only it makes one pass of the front-end alone on `threads`
// threads and reports the files, the failures and the time: a survey of a
// whole code base (for example /usr/include) rather than a benchmark.
//
// Files are handed out largest first: a few of googletest's files take far
// longer than the rest, and started last they would leave the other
// threads idle. A whole run over /usr/src takes some minutes.
//
//   cpp_parser_bench [--passes N] [--max-files N] [--check-only] [--threads N] [root...]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cpp_parser/libclang_loader.h"
#include "cpp_parser/translation_unit.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tessary::cpp_parser::LibClang;

struct SourceFile {
  std::string path;
  std::string text;
  std::vector<std::string> args;
};

struct Corpus {
  std::vector<SourceFile> files;
  size_t bytes = 0;
};

bool is_source(const fs::path& p) {
  static const std::vector<std::string> exts = {".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx"};
  return std::find(exts.begin(), exts.end(), p.extension().string()) != exts.end();
}

bool headers_wanted(const std::string& root) { return root.find("/include") != std::string::npos; }

// The include directories a file of `root` is compiled with: the package
// directory under the root, every "include" directory above the file and
// the directory holding that "include" (where "src/..." paths start).
std::vector<std::string> include_args(const std::string& root, const fs::path& file) {
  std::vector<std::string> dirs;
  const fs::path relative = fs::relative(file, root);
  if (std::distance(relative.begin(), relative.end()) > 1) dirs.push_back((fs::path(root) / *relative.begin()).string());
  for (fs::path dir = file.parent_path(); dir.string().size() > root.size(); dir = dir.parent_path()) {
    if (dir.filename() == "include") {
      dirs.push_back(dir.string());
      dirs.push_back(dir.parent_path().string());
    }
    if (fs::exists(dir / "include")) dirs.push_back((dir / "include").string());
  }
  std::vector<std::string> args;
  for (const std::string& d : dirs) {
    if (std::find(args.begin(), args.end(), "-I" + d) == args.end()) args.push_back("-I" + d);
  }
  return args;
}

Corpus load(const std::vector<std::string>& roots, size_t max_files) {
  Corpus corpus;
  for (const std::string& root : roots) {
    std::vector<fs::path> paths;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::path& p = it->path();
      if (!it->is_regular_file() || !is_source(p)) continue;
      const bool header = p.extension().string().starts_with(".h");
      if (header && !headers_wanted(root)) continue;
      paths.push_back(p);
    }
    std::sort(paths.begin(), paths.end());
    for (const fs::path& p : paths) {
      std::ifstream in(p, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      SourceFile file{p.string(), text.str(), include_args(root, p)};
      file.args = tessary::cpp_parser::with_language_defaults(std::move(file.args), file.path);
      corpus.bytes += file.text.size();
      corpus.files.push_back(std::move(file));
    }
  }
  if (max_files != 0 && corpus.files.size() > max_files) {
    // An even spread over the whole list rather than its first directories.
    Corpus sample;
    for (size_t i = 0; i < max_files; ++i) {
      sample.files.push_back(std::move(corpus.files[i * corpus.files.size() / max_files]));
      sample.bytes += sample.files.back().text.size();
    }
    corpus = std::move(sample);
  }
  std::stable_sort(corpus.files.begin(), corpus.files.end(),
                   [](const SourceFile& a, const SourceFile& b) { return a.text.size() > b.text.size(); });
  return corpus;
}

// Runs `work(i)` for every file on `threads` threads; returns the seconds.
template <class Work>
double timed(size_t files, size_t threads, Work work) {
  std::atomic<size_t> next{0};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (size_t i = next.fetch_add(1); i < files; i = next.fetch_add(1)) work(i);
    });
  }
  for (std::thread& thread : pool) thread.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// libclang's parse alone, as the front-end calls it.
void bare_parse(const LibClang& api, const SourceFile& file) {
  std::vector<const char*> argv;
  for (const std::string& a : file.args) argv.push_back(a.c_str());
  CXIndex index = api.clang_createIndex(0, 0);
  CXUnsavedFile unsaved{file.path.c_str(), file.text.data(), static_cast<unsigned long>(file.text.size())};
  CXTranslationUnit unit =
      api.clang_parseTranslationUnit(index, file.path.c_str(), argv.data(), static_cast<int>(argv.size()), &unsaved, 1,
                                     CXTranslationUnit_DetailedPreprocessingRecord);
  if (unit != nullptr) api.clang_disposeTranslationUnit(unit);
  api.clang_disposeIndex(index);
}

// The survey: one pass of the front-end over every file. Besides the
// failures under the default limit, it reports the tree's text length per
// byte of source, worst file first; the length is computed from the built
// tree without writing the text, so a tree too large to be written is
// measured as well.
void check_pass(const Corpus& corpus, size_t threads) {
  std::mutex mutex;
  std::map<std::string, size_t> failures;  // message kind -> count
  std::vector<std::string> examples;
  std::atomic<size_t> tree_bytes{0};
  struct Ratio {
    double ratio;
    uint64_t tree;
    size_t source;
    std::string path;
  };
  std::vector<Ratio> ratios;
  const double seconds = timed(corpus.files.size(), threads, [&](size_t i) {
    const SourceFile& f = corpus.files[i];
    auto tree = tessary::cpp_parser::parse_translation_unit(f.text, f.path, f.args, UINT64_MAX);
    std::lock_guard lock(mutex);
    if (tree.ok()) {
      const uint64_t bytes = tree.value().text_bytes();
      ratios.push_back(Ratio{static_cast<double>(bytes) / std::max<size_t>(f.text.size(), 1), bytes, f.text.size(), f.path});
      if (bytes <= tessary::cpp_parser::kDefaultMaxTreeBytes) {
        tree_bytes += bytes;
        return;
      }
      ++failures["oversized tree (default limit)"];
      if (examples.size() < 10) examples.push_back(f.path + ": " + std::to_string(bytes) + " bytes");
      return;
    }
    const std::string& message = tree.error().error.display();
    ++failures[message.substr(0, message.find(" for "))];
    if (examples.size() < 10) examples.push_back(message);
  });
  size_t failed = 0;
  for (const auto& [kind, count] : failures) failed += count;
  std::printf("front-end: %zu files, %.2f MB of source, %zu failed, %.1f MB of trees, %.1f s on %zu threads (%.1f files/s)\n",
              corpus.files.size(), corpus.bytes / 1e6, failed, tree_bytes.load() / 1e6, seconds, threads,
              corpus.files.size() / seconds);
  for (const auto& [kind, count] : failures) std::printf("  %6zu  %s\n", count, kind.c_str());
  for (const std::string& e : examples) std::printf("  e.g. %s\n", e.c_str());
  std::sort(ratios.begin(), ratios.end(), [](const Ratio& a, const Ratio& b) { return a.ratio > b.ratio; });
  size_t over = 0;
  for (const Ratio& r : ratios) over += r.ratio > 200 ? 1 : 0;
  std::printf("tree bytes per source byte: %zu files above 200x; largest:\n", over);
  for (size_t i = 0; i < std::min<size_t>(5, ratios.size()); ++i) {
    std::printf("  %14.1fx  %12llu tree bytes  %8zu source bytes  %s\n", ratios[i].ratio,
                static_cast<unsigned long long>(ratios[i].tree), ratios[i].source, ratios[i].path.c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  int passes = 1;
  size_t max_files = 0;  // 0: every file; otherwise an even spread of this many
  size_t check_threads = 1;
  bool check_only = false;
  std::vector<std::string> roots;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--passes" && i + 1 < argc) {
      passes = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--max-files" && i + 1 < argc) {
      max_files = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--threads" && i + 1 < argc) {
      check_threads = std::max<size_t>(1, std::strtoul(argv[++i], nullptr, 10));
    } else if (a == "--check-only") {
      check_only = true;
    } else {
      roots.push_back(a);
    }
  }
  if (roots.empty()) roots.push_back("/usr/src");
  const Corpus corpus = load(roots, max_files);
  if (corpus.files.empty()) {
    std::fprintf(stderr, "no C or C++ files under the given roots\n");
    return 1;
  }
  auto api = tessary::cpp_parser::load_libclang_once();
  if (!api.ok()) {
    std::fprintf(stderr, "%s\n", api.error().c_str());
    return 1;
  }
  check_pass(corpus, check_only ? check_threads : 1);
  if (check_only) return 0;

  std::printf("%-8s %-10s %10s %10s %10s\n", "threads", "what", "MB/s", "files/s", "vs parse");
  const size_t files = corpus.files.size();
  for (size_t threads : {1u, 2u, 8u}) {
    double parse = 1e300;
    double ours = 1e300;
    for (int pass = 0; pass < passes; ++pass) {
      parse = std::min(parse, timed(files, threads, [&](size_t i) { bare_parse(*api.value(), corpus.files[i]); }));
      ours = std::min(ours, timed(files, threads, [&](size_t i) {
                        const SourceFile& f = corpus.files[i];
                        auto text = tessary::cpp_parser::parse_to_json(f.text, f.path, f.args);
                      }));
    }
    std::printf("%-8zu %-10s %10.3f %10.2f\n", threads, "parse", corpus.bytes / 1e6 / parse, files / parse);
    std::printf("%-8zu %-10s %10.3f %10.2f %9.2fx\n", threads, "front-end", corpus.bytes / 1e6 / ours, files / ours,
                ours / parse);
  }
  return 0;
}
