// Rust analysis throughput over real crate sources: every .rs file under
// /usr/share/cargo/registry (what Debian's librust-*-dev packages install),
// read into memory once (file reading is not timed). For 1, 2 and 8 threads
// it times
//   raw:      the tree-sitter parse alone (one parser per thread),
//   parse:    parse_rust_file alone (the parse with its error checks),
//   analysis: parse_rust_file plus analyze_rust_source (what a file's task
//             does after reading it),
// each the best of several passes over all files, and prints MB/s, files/s
// and the analysis speed as a share of the raw parse speed. The checking
// pass before the timing prints the node and edge counts and a digest of
// every analysis (all fields, in order), so that a change to the analyzer
// can be shown to leave its output as it was.
//
//   rust_analyzer_bench [source-root] [passes]
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/log_event.h"
#include "rust_analyzer/rust_analysis.h"
#include "tree_sitter_grammars.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Corpus {
  std::vector<std::string> names;
  std::vector<std::string> texts;
  size_t bytes = 0;
};

Corpus load(const std::string& root) {
  Corpus corpus;
  std::vector<std::string> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file() && it->path().extension() == ".rs") paths.push_back(it->path().string());
  }
  std::sort(paths.begin(), paths.end());
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    corpus.bytes += text.str().size();
    corpus.names.push_back(path);
    corpus.texts.push_back(text.str());
  }
  return corpus;
}

// 64-bit FNV-1a over every field of an analysis, with a separator after
// each text so that shifted boundaries give different digests.
class Digest {
 public:
  void add(std::string_view text) {
    for (const char c : text) mix(static_cast<unsigned char>(c));
    mix(0xFF);
  }
  void add(int64_t value) { add(std::to_string(value)); }
  void add(const tessary::analyzer::FileAnalysis& analysis) {
    add(analysis.file);
    add(analysis.module_id);
    for (const tessary::analyzer::GraphNode& node : analysis.nodes) {
      add(node.id);
      add(node.type);
      add(node.name);
      add(node.file);
      add(node.line);
      add(node.column);
      add(node.end_line);
      add(node.end_column);
      add(node.exported ? 1 : 0);
      add(node.metadata.dump());
      add(node.extra.dump());
    }
    for (const tessary::analyzer::GraphEdge& edge : analysis.edges) {
      add(edge.src);
      add(edge.dst);
      add(edge.type);
      add(edge.metadata.dump());
    }
    for (const tessary::analyzer::ExportInfo& info : analysis.exports) {
      add(info.name);
      add(info.node_id);
      add(info.kind);
      add(info.source ? "+" + *info.source : "-");
    }
  }
  uint64_t value() const { return hash_; }

 private:
  void mix(unsigned char byte) {
    hash_ ^= byte;
    hash_ *= 0x100000001b3ULL;
  }
  uint64_t hash_ = 0xcbf29ce484222325ULL;
};

// Runs `work(i)` for every file on `threads` threads; returns the seconds.
template <class Setup>
double timed(size_t files, size_t threads, Setup setup) {
  std::atomic<size_t> next{0};
  const Clock::time_point start = Clock::now();
  std::vector<std::thread> pool;
  for (size_t t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      auto work = setup();
      for (size_t i = next.fetch_add(1); i < files; i = next.fetch_add(1)) work(i);
    });
  }
  for (std::thread& thread : pool) thread.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::string root = argc > 1 ? argv[1] : "/usr/share/cargo/registry";
  const int passes = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  const Corpus corpus = load(root);
  if (corpus.texts.empty()) {
    std::fprintf(stderr, "no .rs files under %s (install librust-*-dev packages)\n", root.c_str());
    return 1;
  }

  // One checking pass: how many files the analysis accepts, and what it makes.
  size_t failed = 0;
  size_t nodes = 0;
  size_t edges = 0;
  Digest digest;
  for (size_t i = 0; i < corpus.texts.size(); ++i) {
    auto parsed = tessary::rust_analyzer::parse_rust_file(corpus.texts[i]);
    if (!parsed) {
      ++failed;
      continue;
    }
    auto analysis = tessary::rust_analyzer::analyze_rust_source(corpus.names[i], *parsed,
                                                                tessary::config::null_log_sink());
    nodes += analysis.nodes.size();
    edges += analysis.edges.size();
    digest.add(analysis);
  }
  std::printf("corpus: %s: %zu files, %.2f MB; %zu with parse errors; %zu nodes, %zu edges; digest %016llx\n",
              root.c_str(), corpus.texts.size(), corpus.bytes / 1e6, failed, nodes, edges,
              static_cast<unsigned long long>(digest.value()));
  std::printf("%-8s %-9s %10s %10s %8s\n", "threads", "what", "MB/s", "files/s", "vs raw");

  const size_t files = corpus.texts.size();
  for (size_t threads : {1u, 2u, 8u}) {
    double raw = 1e300;
    double ours = 1e300;
    double parse_only = 1e300;
    for (int pass = 0; pass < passes; ++pass) {
      raw = std::min(raw, timed(files, threads, [&] {
        auto parser = std::make_shared<tree_sitter::ParserPtr>(ts_parser_new());
        ts_parser_set_language(parser->get(), tree_sitter_rust());
        return [&corpus, parser](size_t i) {
          tree_sitter::TreePtr tree(ts_parser_parse_string(parser->get(), nullptr, corpus.texts[i].data(),
                                                           static_cast<uint32_t>(corpus.texts[i].size())));
        };
      }));
      // parse_rust_file takes the text it keeps: each pass gets copies made
      // before the clock starts, as the raw parse reads the texts in place.
      std::vector<std::string> texts = corpus.texts;
      parse_only = std::min(parse_only, timed(files, threads, [&] {
        return [&texts](size_t i) { auto parsed = tessary::rust_analyzer::parse_rust_file(std::move(texts[i])); };
      }));
      texts = corpus.texts;
      ours = std::min(ours, timed(files, threads, [&] {
        return [&corpus, &texts](size_t i) {
          auto parsed = tessary::rust_analyzer::parse_rust_file(std::move(texts[i]));
          if (!parsed) return;
          auto analysis = tessary::rust_analyzer::analyze_rust_source(corpus.names[i], *parsed,
                                                                      tessary::config::null_log_sink());
        };
      }));
    }
    std::printf("%-8zu %-9s %10.2f %10.0f\n", threads, "raw", corpus.bytes / 1e6 / raw, files / raw);
    std::printf("%-8zu %-9s %10.2f %10.0f %7.0f%%\n", threads, "parse", corpus.bytes / 1e6 / parse_only,
                files / parse_only, 100.0 * raw / parse_only);
    std::printf("%-8zu %-9s %10.2f %10.0f %7.0f%%\n", threads, "analysis", corpus.bytes / 1e6 / ours,
                files / ours, 100.0 * raw / ours);
  }
  return 0;
}
