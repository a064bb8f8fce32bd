// JS/TS front-end throughput over real sources: the oracle test's corpus
// (its script lists the files), read into memory once. For 1, 2 and 8
// threads it times
//   tree-sitter: the grammar's parse alone (one parser per file, as the
//                front-end does);
//   front-end:   parse_source (the parse, the tree, its JSON text);
// each the best of several passes, and beside them, from the same run, the
// reference parser under node over the same files in as many processes:
//   reference:       typescript-estree's parse (ranges on, no comments or
//                    tokens), after a warm-up pass in each process;
//   reference+json:  the parse followed by JSON.stringify of the tree.
// It prints MB/s and files/s of each, and the front-end's speed as a
// multiple of reference+json (the goal is at least 3).
//
//   js_parser_bench [--passes N] [--modules DIR] [--no-node]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "js_parser/js_parser.h"
#include "js_parser/source_type.h"
#include "js_parser/syntax.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tessary::js_parser::SourceType;

struct Corpus {
  std::vector<std::string> paths;
  std::vector<std::string> texts;
  std::vector<SourceType> types;
  size_t bytes = 0;
};

std::vector<std::string> lines_of(const std::string& command) {
  std::vector<std::string> lines;
  if (FILE* out = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, out)) {
      std::string line(buffer);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (!line.empty()) lines.push_back(line);
    }
    pclose(out);
  }
  return lines;
}

Corpus load(const std::string& modules) {
  Corpus corpus;
  for (const std::string& path :
       lines_of("node " JS_ORACLE_SCRIPT " --modules '" + modules + "' --list 2>/dev/null")) {
    auto type = tessary::js_parser::source_type_for_path(path);
    if (!type.ok()) continue;
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    corpus.bytes += text.str().size();
    corpus.paths.push_back(path);
    corpus.texts.push_back(text.str());
    corpus.types.push_back(type.value());
  }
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

// The reference's side, one process per share of the files: loads the
// parser, makes one warm-up pass, then prints "<parse seconds> <parse+json
// seconds>", each the best of the passes.
constexpr const char* kNodeBaseline = R"JS(
const fs = require('fs');
const path = require('path');
const [list, modules, passes] = process.argv.slice(2);
const estree = require(require.resolve('@typescript-eslint/typescript-estree', { paths: [path.dirname(modules)] }));
const files = fs.readFileSync(list, 'utf8').split('\n').filter(Boolean);
const texts = files.map((f) => fs.readFileSync(f, 'utf8'));
function pass(json) {
  const start = process.hrtime.bigint();
  files.forEach((file, i) => {
    const jsx = file.endsWith('.jsx') || file.endsWith('.tsx');
    let tree;
    try {
      tree = estree.parse(texts[i], { range: true, loc: false, comment: false, tokens: false, jsx, filePath: file });
    } catch (e) {
      return;
    }
    if (json) JSON.stringify(tree, (k, v) => (typeof v === 'bigint' ? null : v));
  });
  return Number(process.hrtime.bigint() - start) / 1e9;
}
pass(true);
let parse = Infinity;
let dump = Infinity;
for (let p = 0; p < Number(passes); p++) {
  parse = Math.min(parse, pass(false));
  dump = Math.min(dump, pass(true));
}
console.log(parse, dump);
)JS";

struct NodeFigures {
  double parse = 0;
  double dump = 0;
};

// The reference in `processes` processes over an even split of the files:
// the slowest process's times. Zero when node cannot run it.
NodeFigures node_baseline(const Corpus& corpus, const std::string& modules, size_t processes, int passes) {
  const std::string dir = "/tmp/js_parser_bench." + std::to_string(getpid());
  fs::create_directories(dir);
  std::ofstream(dir + "/baseline.js") << kNodeBaseline;
  std::vector<FILE*> runs;
  for (size_t p = 0; p < processes; ++p) {
    const std::string list = dir + "/files" + std::to_string(p) + ".txt";
    {
      std::ofstream out(list);
      for (size_t i = p; i < corpus.paths.size(); i += processes) out << corpus.paths[i] << "\n";
    }
    const std::string command = "node " + dir + "/baseline.js " + list + " '" + modules + "' " +
                                std::to_string(passes) + " 2>/dev/null";
    runs.push_back(popen(command.c_str(), "r"));
  }
  NodeFigures worst;
  bool complete = true;
  for (FILE* out : runs) {
    NodeFigures f;
    if (!out || std::fscanf(out, "%lf %lf", &f.parse, &f.dump) != 2) complete = false;
    if (out) pclose(out);
    worst.parse = std::max(worst.parse, f.parse);
    worst.dump = std::max(worst.dump, f.dump);
  }
  fs::remove_all(dir);
  return complete ? worst : NodeFigures{};
}

}  // namespace

int main(int argc, char** argv) {
  int passes = 3;
  bool node = true;
  std::string modules = JS_ORACLE_MODULES;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--passes" && i + 1 < argc) {
      passes = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--modules" && i + 1 < argc) {
      modules = argv[++i];
    } else if (a == "--no-node") {
      node = false;
    }
  }
  const Corpus corpus = load(modules);
  if (corpus.paths.empty()) {
    std::fprintf(stderr,
                 "no corpus under %s: run the oracle test's set-up first (ctest -R tessary_js_oracle_setup)\n",
                 modules.c_str());
    return 1;
  }
  const size_t files = corpus.paths.size();
  std::atomic<size_t> with_diagnostics{0};
  std::atomic<size_t> tree_bytes{0};
  timed(files, 1, [&](size_t i) {
    const auto out = tessary::js_parser::parse_source(corpus.texts[i], corpus.types[i]);
    tree_bytes += out.tree_json.size();
    if (!out.diagnostics.empty()) ++with_diagnostics;
  });
  std::printf("%zu files, %.2f MB of source, %zu with diagnostics, %.1f MB of trees\n", files, corpus.bytes / 1e6,
              with_diagnostics.load(), tree_bytes.load() / 1e6);

  std::printf("%-8s %-15s %10s %10s %18s\n", "threads", "what", "MB/s", "files/s", "vs reference+json");
  for (size_t threads : {size_t{1}, size_t{2}, size_t{8}}) {
    double bare = 1e300;
    double ours = 1e300;
    for (int pass = 0; pass < passes; ++pass) {
      bare = std::min(bare, timed(files, threads, [&](size_t i) {
                        using tessary::js_parser::Grammar;
                        const SourceType& t = corpus.types[i];
                        const Grammar g = t.language == tessary::js_parser::Language::kJavaScript ? Grammar::kJavaScript
                                          : t.jsx                                                 ? Grammar::kTsx
                                                                                                  : Grammar::kTypeScript;
                        tree_sitter::ParserPtr parser(ts_parser_new());
                        ts_parser_set_language(parser.get(), tessary::js_parser::language_of(g));
                        const std::string& text = corpus.texts[i];
                        tree_sitter::TreePtr tree(ts_parser_parse_string(parser.get(), nullptr, text.data(),
                                                                         static_cast<uint32_t>(text.size())));
                      }));
      ours = std::min(ours, timed(files, threads, [&](size_t i) {
                        auto out = tessary::js_parser::parse_source(corpus.texts[i], corpus.types[i]);
                      }));
    }
    const NodeFigures reference = node ? node_baseline(corpus, modules, threads, passes) : NodeFigures{};
    auto row = [&](const char* what, double seconds) {
      std::printf("%-8zu %-15s %10.2f %10.1f", threads, what, corpus.bytes / 1e6 / seconds, files / seconds);
      if (reference.dump > 0) std::printf(" %17.2fx", reference.dump / seconds);
      std::printf("\n");
    };
    row("tree-sitter", bare);
    row("front-end", ours);
    if (reference.dump > 0) {
      row("reference", reference.parse);
      row("reference+json", reference.dump);
    }
  }
  return 0;
}
