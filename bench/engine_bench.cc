// Read figures of GraphEngineV2 over a generated graph on disk, built once
// per run with a bulk load, first with its level-0 segments as the load left
// them (uncompacted) and then after end_bulk_load has compacted and synced it:
//   - get_node of a random node;
//   - neighbors of a random node (all edge types);
//   - bfs to depth 3 from a random node, beside the same walk over a plain
//     in-memory adjacency list (the lower bound), with the ratio;
//   - count_nodes_by_type over the whole graph (the segments keep what the
//     count learns about them, so the first call of a phase, which computes
//     it, is printed on its own line before the figures).
// Size: ENGINE_BENCH_NODES nodes (default 1,000,000) and three edges per
// node; set it small (for example 20000) for a smoke run. The graph lives in a
// fresh directory under TMPDIR (or /tmp), removed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "graph/database_dir.h"
#include "graph/engine_v2.h"

namespace quor::graph {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kEdgesPerNode = 3;
constexpr uint32_t kBfsDepth = 3;
constexpr uint64_t kNodeBatch = 20'000;
constexpr const char* kNodeTypes[] = {"FUNCTION", "CLASS", "METHOD", "MODULE", "VARIABLE", "CALL", "IMPORT", "FILE"};
constexpr const char* kEdgeTypes[] = {"CALLS", "IMPORTS", "CONTAINS"};

uint64_t mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

u128 id_for(uint64_t i) { return common::make_u128(mix(i), mix(i ^ 0x5555'5555'5555'5555ull)); }

// Destination of the j-th edge of node i: the next node (a chain that keeps
// neighbourhoods in the same files) and two nodes drawn at random.
uint32_t target_of(uint64_t i, uint32_t j, uint64_t n) {
  if (j == 0) return static_cast<uint32_t>((i + 1) % n);
  return static_cast<uint32_t>(mix(i * kEdgesPerNode + j) % n);
}

uint64_t node_count_from_env() {
  const char* text = std::getenv("ENGINE_BENCH_NODES");
  if (text == nullptr || *text == '\0') return 1'000'000;
  const uint64_t n = std::strtoull(text, nullptr, 10);
  return n < 100 ? 100 : n;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The walk of GraphEngineV2::bfs over indices: levels 0..depth in visiting
// order, each node once.
size_t adjacency_bfs(const std::vector<std::vector<uint32_t>>& adj, uint32_t start, uint32_t depth) {
  std::unordered_set<uint32_t> visited;
  std::vector<uint32_t> frontier{start}, next;
  size_t reached = 0;
  for (uint32_t level = 0; level <= depth && !frontier.empty(); ++level) {
    next.clear();
    for (uint32_t v : frontier) {
      if (!visited.insert(v).second) continue;
      ++reached;
      if (level == depth) continue;
      for (uint32_t w : adj[v]) {
        if (!visited.contains(w)) next.push_back(w);
      }
    }
    frontier.swap(next);
  }
  return reached;
}

// The generated graph: its engine, the directory's lock, and the same edges
// as an adjacency list.
struct Graph {
  uint64_t nodes = 0;
  fs::path dir;
  std::unique_ptr<GraphEngineV2> engine;
  DbLock lock;
  std::vector<std::vector<uint32_t>> adjacency;
  bool compacted = false;

  ~Graph() {
    engine.reset();
    lock = DbLock{};
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

bool fail(const std::string& what) {
  std::fprintf(stderr, "engine_bench: %s\n", what.c_str());
  return false;
}

bool build(Graph& g, uint64_t n) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (fs::path(tmp && *tmp ? tmp : "/tmp") / "engine_bench_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail("mkdtemp failed");
  g.dir = fs::path(pattern) / "db";
  g.nodes = n;
  auto opened = open_or_create_default(g.dir);
  if (!opened.ok()) return fail(opened.error().message());
  g.engine = std::move(opened.value().engine);
  g.lock = std::move(opened.value().lock);
  GraphEngineV2& e = *g.engine;

  const auto start = std::chrono::steady_clock::now();
  if (!e.begin_bulk_load().ok()) return fail("begin_bulk_load");
  for (uint64_t first = 0; first < n; first += kNodeBatch) {
    std::vector<EngineNode> batch;
    for (uint64_t i = first; i < std::min(n, first + kNodeBatch); ++i) {
      EngineNode node;
      node.id = id_for(i);
      node.node_type = kNodeTypes[i % 8];
      node.name = "symbol_" + std::to_string(i);
      node.file = "src/module_" + std::to_string(i / 500) + "/file_" + std::to_string(i / 50) + ".py";
      batch.push_back(std::move(node));
    }
    auto status = e.add_nodes(std::move(batch));
    if (!status.ok()) return fail(status.error().message());
  }
  g.adjacency.assign(n, {});
  for (uint64_t first = 0; first < n; first += kNodeBatch) {
    std::vector<EngineEdge> batch;
    for (uint64_t i = first; i < std::min(n, first + kNodeBatch); ++i) {
      for (uint32_t j = 0; j < kEdgesPerNode; ++j) {
        const uint32_t dst = target_of(i, j, n);
        EngineEdge edge;
        edge.src = id_for(i);
        edge.dst = id_for(dst);
        edge.edge_type = kEdgeTypes[j];
        batch.push_back(std::move(edge));
        g.adjacency[i].push_back(dst);
      }
    }
    auto status = e.add_edges(std::move(batch), false);
    if (!status.ok()) return fail(status.error().message());
  }
  if (auto status = e.flush(); !status.ok()) return fail(status.error().message());
  uint64_t l0 = 0;
  for (const ShardDiagnostics& row : e.shard_diagnostics()) l0 += row.l0_node_segment_count + row.l0_edge_segment_count;
  std::printf("built %llu nodes, %llu edges in %.1f s: %u shards, %llu level-0 segments, %.1f MiB on disk\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(n * kEdgesPerNode),
              seconds_since(start), e.store().shard_count(), static_cast<unsigned long long>(l0),
              static_cast<double>(e.disk_bytes()) / (1 << 20));
  return true;
}

// Checks that the engine's walk and the adjacency list agree, so the ratio
// compares the same work.
bool check_bfs(const Graph& g) {
  for (uint64_t k = 0; k < 20; ++k) {
    const uint32_t s = static_cast<uint32_t>(mix(k + 77) % g.nodes);
    auto got = g.engine->bfs({id_for(s)}, kBfsDepth, {});
    if (!got.ok()) return fail(got.error().message());
    if (got.value().size() != adjacency_bfs(g.adjacency, s, kBfsDepth)) return fail("bfs differs from the adjacency list");
  }
  return true;
}

// Times the first count of a phase, which computes what the segments keep
// for later counts.
bool first_count(const Graph& g, const char* phase) {
  const auto start = std::chrono::steady_clock::now();
  auto got = g.engine->count_nodes_by_type(std::nullopt);
  if (!got.ok()) return fail(got.error().message());
  std::printf("%s: first count_nodes_by_type in %.1f ms\n", phase, seconds_since(start) * 1e3);
  std::fflush(stdout);
  return true;
}

// Ends the bulk load once (compaction, sync pass); the compacted figures
// call it first so that a filtered run still measures what they name.
bool ensure_compacted(Graph& g) {
  if (g.compacted) return true;
  g.compacted = true;
  const auto start = std::chrono::steady_clock::now();
  if (auto status = g.engine->end_bulk_load(); !status.ok()) return fail(status.error().message());
  std::printf("end_bulk_load (compaction and sync) in %.1f s, %.1f MiB on disk\n", seconds_since(start),
              static_cast<double>(g.engine->disk_bytes()) / (1 << 20));
  std::fflush(stdout);
  return check_bfs(g) && first_count(g, "compacted");
}

uint32_t pick(uint64_t k, uint64_t n) { return static_cast<uint32_t>(mix(k * 31 + 7) % n); }

// Registers one figure of a phase; the compacted ones end the bulk load first.
template <class Body>
void add(Graph& g, const std::string& phase, const std::string& name, Body body) {
  Graph* graph = &g;
  const bool compacted = phase == "compacted";
  benchmark::RegisterBenchmark((phase + "/" + name).c_str(), [graph, compacted, body](benchmark::State& state) {
    if (compacted && !ensure_compacted(*graph)) {
      state.SkipWithError("end_bulk_load failed");
      return;
    }
    body(state);
  })->Unit(name == "count_nodes_by_type" ? benchmark::kMillisecond : benchmark::kMicrosecond);
}

void register_reads(Graph& g, const std::string& phase) {
  const GraphEngineV2* e = g.engine.get();
  const uint64_t n = g.nodes;
  add(g, phase, "get_node", [e, n](benchmark::State& state) {
    uint64_t k = 0;
    for (auto _ : state) {
      auto got = e->get_node(id_for(pick(k++, n)));
      if (!got.ok() || !got.value()) state.SkipWithError("get_node failed");
      benchmark::DoNotOptimize(got);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  });
  add(g, phase, "neighbors", [e, n](benchmark::State& state) {
    uint64_t k = 0;
    for (auto _ : state) {
      auto got = e->neighbors(id_for(pick(k++, n)), {});
      if (!got.ok()) state.SkipWithError("neighbors failed");
      benchmark::DoNotOptimize(got);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  });
  const auto* adj = &g.adjacency;
  add(g, phase, "bfs_depth3", [e, n, adj](benchmark::State& state) {
    uint64_t k = 0;
    uint64_t reached = 0;
    const auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
      auto got = e->bfs({id_for(pick(k++, n))}, kBfsDepth, {});
      if (!got.ok()) state.SkipWithError("bfs failed");
      reached += got.ok() ? got.value().size() : 0;
    }
    if (k == 0) return;
    const double engine_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count() /
                             static_cast<double>(k);
    // The same sequence of starts over the adjacency list (continued past the
    // engine's few so that the bound is not timed on a handful of cache-hot
    // walks), timed here so that the ratio comes from one run.
    const uint64_t rounds = std::max<uint64_t>(k, 20'000);
    size_t base_reached = 0;
    const auto t1 = std::chrono::steady_clock::now();
    for (uint64_t r = 0; r < rounds; ++r) base_reached += adjacency_bfs(*adj, pick(r, n), kBfsDepth);
    const double base_ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t1).count() /
                           static_cast<double>(rounds);
    benchmark::DoNotOptimize(base_reached);
    state.counters["nodes_reached"] = static_cast<double>(reached) / static_cast<double>(k);
    state.counters["adjacency_ns"] = base_ns;
    state.counters["ratio"] = engine_ns / base_ns;
  });
  add(g, phase, "bfs_depth3_adjacency_list", [n, adj](benchmark::State& state) {
    uint64_t k = 0;
    for (auto _ : state) benchmark::DoNotOptimize(adjacency_bfs(*adj, pick(k++, n), kBfsDepth));
  });
  add(g, phase, "count_nodes_by_type", [e, n](benchmark::State& state) {
    for (auto _ : state) {
      auto got = e->count_nodes_by_type(std::nullopt);
      if (!got.ok()) state.SkipWithError("count failed");
      benchmark::DoNotOptimize(got);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
  });
}

}  // namespace
}  // namespace quor::graph

int main(int argc, char** argv) {
  using namespace quor::graph;
  benchmark::Initialize(&argc, argv);
  Graph g;
  if (!build(g, node_count_from_env()) || !check_bfs(g) || !first_count(g, "uncompacted")) return 1;

  register_reads(g, "uncompacted");
  register_reads(g, "compacted");
  benchmark::RunSpecifiedBenchmarks();
  ensure_compacted(g);
  benchmark::Shutdown();
  return 0;
}
