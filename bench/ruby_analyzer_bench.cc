// Ruby analysis throughput over the Ruby standard library as Debian's
// libruby package installs it (/usr/lib/ruby/<version>, every ".rb" file).
//
// Figures, each in MB/s and files/s over the whole file set:
//  - parse: prism alone (serialize-parse in the translated module) on one
//    thread, sources already in memory: the bound the analysis cannot beat;
//  - decode: parse plus decoding the serialized tree;
//  - analyze source: analyze_ruby_source on sources in memory, one thread;
//  - analyze 1/2/8 threads: run_ruby_analysis as the pipeline runs it (file
//    reads, one "ruby-analyze" thread per file, the visitor, results through
//    the channel), with 1, 2 and 8 jobs; each line gives its ratio to the
//    single-thread parse.
// Each figure is the best of three passes. Run it pinned away from other
// work (e.g. taskset -c 2-7) for figures that compare across runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ruby_analyzer/prism_parser.h"
#include "ruby_analyzer/prism_tree.h"
#include "ruby_analyzer/ruby_analysis.h"

namespace tessary::ruby_analyzer {
namespace {

using Clock = std::chrono::steady_clock;

struct Corpus {
  std::vector<std::string> paths;
  std::vector<std::string> sources;
  size_t bytes = 0;
};

Corpus load_corpus() {
  Corpus corpus;
  std::error_code ec;
  for (const auto& version : std::filesystem::directory_iterator("/usr/lib/ruby", ec)) {
    if (!version.is_directory()) continue;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(version.path(), ec)) {
      if (entry.is_regular_file() && entry.path().extension() == ".rb") {
        corpus.paths.push_back(entry.path().string());
      }
    }
  }
  std::sort(corpus.paths.begin(), corpus.paths.end());
  for (const auto& path : corpus.paths) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    corpus.sources.push_back(text.str());
    corpus.bytes += corpus.sources.back().size();
  }
  return corpus;
}

template <class Fn>
double best_seconds(Fn&& fn) {
  double best = 1e30;
  for (int pass = 0; pass < 3; ++pass) {
    const auto start = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

void report(const char* what, const Corpus& corpus, double seconds, double baseline) {
  std::printf("%-26s %8.2f MB/s %9.0f files/s %7.3f s", what, corpus.bytes / seconds / 1e6,
              corpus.paths.size() / seconds, seconds);
  if (baseline > 0) std::printf("   %.2fx parse", baseline / seconds);
  std::printf("\n");
}

int run() {
  const Corpus corpus = load_corpus();
  if (corpus.paths.empty()) {
    std::fprintf(stderr, "no Ruby files under /usr/lib/ruby; run scripts/install-deps.sh\n");
    return 1;
  }
  std::printf("%zu Ruby files, %.1f MB, %u hardware threads\n", corpus.paths.size(),
              corpus.bytes / 1e6, std::thread::hardware_concurrency());

  PrismParser parser;
  size_t failures = 0;
  const double parse = best_seconds([&] {
    for (const auto& source : corpus.sources) failures += !parser.serialize(source).ok();
  });
  report("parse (1 thread)", corpus, parse, 0);

  const double decode = best_seconds([&] {
    for (const auto& source : corpus.sources) {
      auto serialized = parser.serialize(source);
      if (!serialized.ok() || !PrismTree::decode(source, std::move(serialized).value()).ok()) {
        ++failures;
      }
    }
  });
  report("parse+decode (1 thread)", corpus, decode, parse);

  const double walk = best_seconds([&] {
    for (size_t i = 0; i < corpus.paths.size(); ++i) {
      failures += !analyze_ruby_source(corpus.paths[i], corpus.sources[i], parser).ok();
    }
  });
  report("analyze source (1 thread)", corpus, walk, parse);

  for (size_t jobs : {1, 2, 8}) {
    size_t analysed = 0;
    const double seconds = best_seconds([&] {
      auto [sender, receiver] = support::BoundedChannel<analyzer::FileAnalysisResult>::make(40);
      analysed = 0;
      std::thread consumer([&, &receiver = receiver] {
        while (auto result = receiver.receive()) analysed += result->analysis.has_value();
      });
      run_ruby_analysis(corpus.paths, jobs, std::move(sender), config::null_log_sink());
      consumer.join();
    });
    char label[32];
    std::snprintf(label, sizeof label, "analyze (%zu thread%s)", jobs, jobs == 1 ? "" : "s");
    report(label, corpus, seconds, parse);
    failures += corpus.paths.size() - analysed;
  }
  if (failures != 0) std::printf("%zu files failed\n", failures);
  return 0;
}

}  // namespace
}  // namespace tessary::ruby_analyzer

int main() { return tessary::ruby_analyzer::run(); }
