// Materialization of the 22 built-in rule packs, in table order, over a
// generated JavaScript/TypeScript-shaped graph: files of 50 nodes (a module,
// relative, workspace and built-in imports with their bindings, an export,
// functions, a class with methods and a superclass, variables, parameters,
// calls of same-file, imported, "this." and runtime-global names,
// references and property accesses) spread over workspace packages.
//
// Prints each pack's time with the facts it added, and the total; the
// baseline, from the same run and store, is a one-rule program that scans
// every CALL with its file and writes one edge per call: what a pack costs
// beyond a single scan and write-back of that size.
// Size: PACKS_BENCH_NODES nodes (default 1,000,000; at least 5,000). The
// graph lives in a fresh directory under TMPDIR (or /tmp), removed at the end.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "derive/materialize.h"
#include "derive/packs.h"
#include "graph/database_dir.h"
#include "graph/engine_v2.h"

namespace quor {
namespace {

namespace fs = std::filesystem;
using graph::EngineEdge;
using graph::EngineNode;

constexpr uint64_t kNodesPerFile = 50;
constexpr uint64_t kFilesPerDir = 20;
constexpr uint64_t kPackages = 50;
constexpr const char* kEndings[] = {".ts", ".ts", ".js", ".tsx"};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int fail(const std::string& what) {
  std::fprintf(stderr, "packs_bench: %s\n", what.c_str());
  return 1;
}

// Files come in directories of kFilesPerDir, directories round-robin over
// the packages.
uint64_t package_of(uint64_t f) { return (f / kFilesPerDir) % kPackages; }
uint64_t dir_of(uint64_t f) { return f / kFilesPerDir / kPackages; }
std::string stem_of(uint64_t f) {
  return "packages/pkg" + std::to_string(package_of(f)) + "/src/d" + std::to_string(dir_of(f)) + "/f" +
         std::to_string(f);
}
std::string file_of(uint64_t f) { return stem_of(f) + kEndings[f % 4]; }

// The nodes and edges of file f; ids run from f * kNodesPerFile + 1.
void add_file(uint64_t f, uint64_t files, std::vector<EngineNode>& nodes, std::vector<EngineEdge>& edges) {
  const std::string file = file_of(f);
  uint64_t next = f * kNodesPerFile + 1;
  auto node = [&](const char* type, std::string name, std::string meta = {}) {
    EngineNode n;
    n.id = common::make_u128(0, next++);
    n.node_type = type;
    n.name = std::move(name);
    n.file = file;
    if (!meta.empty()) n.metadata = "{" + meta + "}";
    nodes.push_back(std::move(n));
    return nodes.back().id;
  };
  auto edge = [&](u128 src, u128 dst, const char* type) {
    EngineEdge e;
    e.src = src;
    e.dst = dst;
    e.edge_type = type;
    edges.push_back(std::move(e));
  };
  const std::string me = "f" + std::to_string(f);
  // A neighbour in the same directory (relative import) and one in another
  // package (workspace import).
  const uint64_t near = (f % kFilesPerDir == kFilesPerDir - 1) ? f - 1 : f + 1 < files ? f + 1 : f - 1;
  const uint64_t far = (f * 7919 + 13) % files;
  const std::string near_fn = "fn_f" + std::to_string(near) + "_0";
  const std::string far_fn = "fn_f" + std::to_string(far) + "_1";

  node("MODULE", me);
  const u128 imp1 = node("IMPORT", "./f" + std::to_string(near));
  const u128 b1 = node("IMPORT_BINDING", near_fn, "\"importedName\":\"" + near_fn + "\"");
  edge(imp1, b1, "CONTAINS");
  const bool builtin = f % 10 == 0;
  const std::string spec = builtin ? "node:fs"
                                   : "@bench/pkg" + std::to_string(package_of(far)) + "/d" +
                                         std::to_string(dir_of(far)) + "/f" + std::to_string(far);
  const u128 imp2 = node("IMPORT", spec);
  const u128 b2 = builtin ? node("IMPORT_BINDING", "fs", "\"source\":\"node:fs\",\"importedName\":\"*\"")
                          : node("IMPORT_BINDING", far_fn, "\"importedName\":\"" + far_fn + "\"");
  edge(imp2, b2, "CONTAINS");
  std::vector<u128> fns;
  for (int k = 0; k < 6; ++k) {
    fns.push_back(node("FUNCTION", "fn_" + me + "_" + std::to_string(k), k < 3 ? "\"__exported\":\"true\"" : ""));
  }
  const u128 exp = node("EXPORT", "fn_" + me + "_0");
  edge(exp, fns[0], "EXPORTS");
  const u128 cls = node("CLASS", "Cls" + me, f % 3 == 0 ? "\"superClass\":\"Error\"" : "\"superClass\":\"Base\"");
  const u128 m0 = node("METHOD", "run_" + me);
  // Most method names are unique; one file in a hundred shares one name
  // (the unique-name rule of method_calls compares same-named methods
  // pairwise).
  const u128 m1 = node("METHOD", f % 100 == 0 ? std::string("stop") : "stop_" + me);
  edge(cls, m0, "HAS_METHOD");
  edge(cls, m1, "HAS_METHOD");
  std::vector<u128> vars;
  for (int k = 0; k < 5; ++k) vars.push_back(node("VARIABLE", "v" + std::to_string(k)));
  edge(vars[0], cls, "INSTANCE_OF");
  for (int k = 0; k < 3; ++k) node("PARAMETER", "p" + std::to_string(k));
  const std::string calls[] = {"fn_" + me + "_1", "fn_" + me + "_2", "fn_" + me + "_9", near_fn, far_fn,
                               "this.run_" + me, "v0.run_" + me, "v0.start", "console.log", "JSON.parse",
                               builtin ? "fs.readFileSync" : "Math.max", "setTimeout", "Cls" + me,
                               "items.push", "Promise.all"};
  for (const std::string& name : calls) {
    const u128 c = node("CALL", name);
    if (name.starts_with("v0.")) edge(c, vars[0], "READS_FROM");
  }
  const char* refs[] = {"v0", "v1", "v2", "p0", "p1", "console", "fn_x", "Base", "undefinedName", "v4"};
  for (const char* r : refs) node("REFERENCE", r);
  node("PROPERTY_ACCESS", "v1", "\"base\":\"this\"");
  node("PROPERTY_ACCESS", "fs.promises", "\"base\":\"fs\"");
}

struct Run {
  std::string name;
  double seconds = 0;
  derive::MaterializeCounts counts;
};

int run() {
  uint64_t n = 1'000'000;
  if (const char* text = std::getenv("PACKS_BENCH_NODES"); text && *text) n = std::strtoull(text, nullptr, 10);
  const uint64_t files = std::max<uint64_t>(100, n / kNodesPerFile);

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (fs::path(tmp && *tmp ? tmp : "/tmp") / "packs_bench_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail("mkdtemp failed");
  const fs::path root(pattern);
  struct Cleanup {
    fs::path root;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  } cleanup{root};

  auto opened = graph::open_or_create_default(root / "db");
  if (!opened.ok()) return fail(opened.error().message());
  std::unique_ptr<graph::GraphEngineV2> engine = std::move(opened.value().engine);
  graph::GraphEngineV2& e = *engine;

  auto start = std::chrono::steady_clock::now();
  if (!e.begin_bulk_load().ok()) return fail("begin_bulk_load");
  uint64_t node_total = 0;
  uint64_t edge_total = 0;
  constexpr uint64_t kBatchFiles = 400;
  for (uint64_t first = 0; first < files; first += kBatchFiles) {
    std::vector<EngineNode> nodes;
    std::vector<EngineEdge> edges;
    for (uint64_t f = first; f < std::min(files, first + kBatchFiles); ++f) add_file(f, files, nodes, edges);
    if (first == 0) {
      for (uint64_t p = 0; p < kPackages; ++p) {
        EngineNode w;
        w.id = common::make_u128(1, p + 1);
        w.node_type = "WORKSPACE_PACKAGE";
        w.name = "@bench/pkg" + std::to_string(p);
        w.file = "packages/pkg" + std::to_string(p) + "/src/index.ts";
        nodes.push_back(std::move(w));
      }
      EngineNode error_class;  // the built-in base class most classes name
      error_class.id = common::make_u128(2, 1);
      error_class.node_type = "CLASS";
      error_class.name = "Error";
      error_class.file = "<builtin>";
      nodes.push_back(std::move(error_class));
    }
    node_total += nodes.size();
    edge_total += edges.size();
    if (auto s = e.add_nodes(std::move(nodes)); !s.ok()) return fail(s.error().message());
    if (auto s = e.add_edges(std::move(edges), false); !s.ok()) return fail(s.error().message());
  }
  if (auto s = e.end_bulk_load(); !s.ok()) return fail(s.error().message());
  std::printf("graph: %llu nodes, %llu edges in %llu files, built in %.1f s\n",
              static_cast<unsigned long long>(node_total), static_cast<unsigned long long>(edge_total),
              static_cast<unsigned long long>(files), seconds_since(start));

  auto materialize = [&](std::string name, std::string_view text) -> std::optional<Run> {
    const auto t0 = std::chrono::steady_clock::now();
    auto counts = derive::materialize_program(e, text, datalog::QueryLimits{});
    if (!counts.ok()) {
      fail(name + ": " + counts.error().display());
      return std::nullopt;
    }
    return Run{std::move(name), seconds_since(t0), counts.value()};
  };

  const auto baseline = materialize(
      "baseline: scan CALL + write one edge each",
      "@materialize(edge_type = \"BENCH_SCAN\") scan(C, C) :- node(C, \"CALL\"), attr(C, \"file\", F), neq(F, \"\").");
  if (!baseline) return 1;
  std::printf("%-44s %9.3f s  %9llu added\n", baseline->name.c_str(), baseline->seconds,
              static_cast<unsigned long long>(baseline->counts.added));
  double total = 0;
  for (const derive::StdlibPack& pack : derive::stdlib_packs()) {
    const auto r = materialize(std::string(pack.name), pack.text);
    if (!r) return 1;
    total += r->seconds;
    std::printf("%-44s %9.3f s  %9llu added  (%.1fx baseline)\n", r->name.c_str(), r->seconds,
                static_cast<unsigned long long>(r->counts.added), r->seconds / std::max(baseline->seconds, 1e-9));
    std::fflush(stdout);
  }
  std::printf("%-44s %9.3f s  (%.1fx baseline)\n", "total, 22 packs", total, total / std::max(baseline->seconds, 1e-9));
  engine.reset();
  return 0;
}

}  // namespace
}  // namespace quor

int main() { return quor::run(); }
