// Python front-end throughput over real sources: by default every .py file
// of the system Python's standard library (/usr/lib/python3*), read into
// memory once. For 1, 2 and 8 threads it times
//   tree-sitter: the grammar's parse alone (one parser per thread);
//   front-end:   module_to_json (the parse, the checks, the tree and its
//                JSON text);
// each the best of several passes, and beside them, from the same run, the
// system python3 over the same files in as many processes:
//   ast.parse:       Python's own parser alone;
//   ast.parse+dump:  the parse followed by a JSON dump of the tree (nodes as
//                    objects with their fields and positions);
// It prints MB/s and files/s of each, and the front-end's speed as a
// multiple of ast.parse+dump (the goal is at least 2).
//
//   python_parser_bench [--passes N] [--max-files N (0: all)] [--no-python] [root...]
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

#include "python_parser/python_parser.h"
#include "tree_sitter_grammars.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Corpus {
  std::vector<std::string> paths;
  std::vector<std::string> texts;
  size_t bytes = 0;
};

Corpus load(const std::vector<std::string>& roots, size_t max_files) {
  std::vector<std::string> paths;
  for (const std::string& root : roots) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file() && it->path().extension() == ".py") paths.push_back(it->path().string());
    }
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  if (max_files != 0 && paths.size() > max_files) {
    std::vector<std::string> sample;  // an even spread over the whole list
    for (size_t i = 0; i < max_files; ++i) sample.push_back(paths[i * paths.size() / max_files]);
    paths = std::move(sample);
  }
  Corpus corpus;
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    corpus.bytes += text.str().size();
    corpus.paths.push_back(path);
    corpus.texts.push_back(text.str());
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
      tree_sitter::ParserPtr parser(ts_parser_new());
      ts_parser_set_language(parser.get(), tree_sitter_python());
      for (size_t i = next.fetch_add(1); i < files; i = next.fetch_add(1)) work(parser.get(), i);
    });
  }
  for (std::thread& thread : pool) thread.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Python's side: reads the file list, then for each process count prints
// "<processes> <parse seconds> <parse+dump seconds>", each the best of the
// passes. Files its parser refuses cost their failed parse and no dump.
constexpr const char* kPythonBaseline = R"PY(
import ast, json, sys, time
from multiprocessing import Pool
sys.setrecursionlimit(100000)

def node_json(node):
    if isinstance(node, ast.AST):
        out = {"type": type(node).__name__}
        for field in node._fields:
            out[field] = node_json(getattr(node, field, None))
        if hasattr(node, "lineno"):
            out["span"] = {"start": {"line": node.lineno, "col": node.col_offset},
                           "end": {"line": node.end_lineno, "col": node.end_col_offset}}
        return out
    if isinstance(node, list):
        return [node_json(n) for n in node]
    if node is None or isinstance(node, (str, bool, float)):
        return node
    if isinstance(node, int):
        return str(node)
    if isinstance(node, bytes):
        return list(node)
    if isinstance(node, complex):
        return {"real": node.real, "imag": node.imag}
    if isinstance(node, (tuple, frozenset)):
        return [node_json(n) for n in node]
    return "..."

def work(args):
    path, dump = args
    with open(path, "rb") as f:
        source = f.read()
    try:
        tree = ast.parse(source, filename=path)
    except (SyntaxError, ValueError, RecursionError, MemoryError):
        return 0
    if dump:
        return len(json.dumps(node_json(tree), sort_keys=True, separators=(",", ":")))
    return 0

def timed(pool, paths, dump):
    start = time.perf_counter()
    pool.map(work, [(p, dump) for p in paths], chunksize=8)
    return time.perf_counter() - start

paths = open(sys.argv[1]).read().split("\n")[:-1]
passes = int(sys.argv[2])
for processes in (1, 2, 8):
    with Pool(processes) as pool:
        parse = min(timed(pool, paths, False) for _ in range(passes))
        dump = min(timed(pool, paths, True) for _ in range(passes))
    print(processes, parse, dump, flush=True)
)PY";

struct PythonFigures {
  double parse = 0;
  double dump = 0;
};

// Runs the baseline under the system python3; empty when it cannot run.
std::vector<PythonFigures> python_baseline(const Corpus& corpus, int passes) {
  const std::string dir = "/tmp/python_parser_bench." + std::to_string(getpid());
  fs::create_directories(dir);
  {
    std::ofstream script(dir + "/baseline.py");
    script << kPythonBaseline;
    std::ofstream list(dir + "/files.txt");
    for (const std::string& p : corpus.paths) list << p << "\n";
  }
  const std::string command =
      "python3 " + dir + "/baseline.py " + dir + "/files.txt " + std::to_string(passes) + " 2>/dev/null";
  std::vector<PythonFigures> figures;
  if (FILE* out = popen(command.c_str(), "r")) {
    int processes = 0;
    PythonFigures f;
    while (std::fscanf(out, "%d %lf %lf", &processes, &f.parse, &f.dump) == 3) figures.push_back(f);
    pclose(out);
  }
  fs::remove_all(dir);
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  int passes = 3;
  size_t max_files = 0;
  bool python = true;
  std::vector<std::string> roots;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--passes" && i + 1 < argc) {
      passes = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--max-files" && i + 1 < argc) {
      max_files = std::strtoul(argv[++i], nullptr, 10);
    } else if (a == "--no-python") {
      python = false;
    } else {
      roots.push_back(a);
    }
  }
  if (roots.empty()) {
    for (const auto& entry : fs::directory_iterator("/usr/lib")) {
      if (entry.path().filename().string().starts_with("python3")) roots.push_back(entry.path().string());
    }
  }
  const Corpus corpus = load(roots, max_files);
  if (corpus.paths.empty()) {
    std::fprintf(stderr, "no .py files under the given roots\n");
    return 1;
  }
  const size_t files = corpus.paths.size();
  std::atomic<size_t> failed{0};
  std::atomic<size_t> tree_bytes{0};
  timed(files, 1, [&](TSParser*, size_t i) {
    auto text = tessary::python_parser::module_to_json(corpus.texts[i], corpus.paths[i]);
    if (text.ok()) {
      tree_bytes += text.value().size();
    } else {
      ++failed;
    }
  });
  std::printf("%zu files, %.2f MB of source, %zu refused, %.1f MB of trees\n", files, corpus.bytes / 1e6,
              failed.load(), tree_bytes.load() / 1e6);

  const std::vector<PythonFigures> baseline = python ? python_baseline(corpus, passes) : std::vector<PythonFigures>{};
  std::printf("%-8s %-15s %10s %10s %16s\n", "threads", "what", "MB/s", "files/s", "vs parse+dump");
  const size_t counts[] = {1, 2, 8};
  for (size_t n = 0; n < 3; ++n) {
    const size_t threads = counts[n];
    double bare = 1e300;
    double ours = 1e300;
    for (int pass = 0; pass < passes; ++pass) {
      bare = std::min(bare, timed(files, threads, [&](TSParser* parser, size_t i) {
                        const std::string& text = corpus.texts[i];
                        tree_sitter::TreePtr tree(
                            ts_parser_parse_string(parser, nullptr, text.data(), static_cast<uint32_t>(text.size())));
                      }));
      ours = std::min(ours, timed(files, threads, [&](TSParser*, size_t i) {
                        auto text = tessary::python_parser::module_to_json(corpus.texts[i], corpus.paths[i]);
                      }));
    }
    auto row = [&](const char* what, double seconds, double dump_seconds) {
      std::printf("%-8zu %-15s %10.2f %10.1f", threads, what, corpus.bytes / 1e6 / seconds, files / seconds);
      if (dump_seconds > 0) std::printf(" %15.2fx", dump_seconds / seconds);
      std::printf("\n");
    };
    const double dump = n < baseline.size() ? baseline[n].dump : 0;
    row("tree-sitter", bare, dump);
    row("front-end", ours, dump);
    if (n < baseline.size()) {
      row("ast.parse", baseline[n].parse, dump);
      row("ast.parse+dump", baseline[n].dump, dump);
    }
  }
  return 0;
}
