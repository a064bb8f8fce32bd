// Recursive reachability (the transitive closure of CALLS edges from one
// root) answered several ways on the same generated graphs of 10k, 100k and
// (with DATALOG_BENCH_LARGE=1) 1M edges:
//   - the Datalog evaluator running the right-recursive rule pair
//       reach(X, Y) :- edge(X, Y, "CALLS").
//       reach(X, Y) :- edge(X, Z, "CALLS"), reach(Z, Y).
//     over three stores: the in-memory GraphStore double (Double), the real
//     engine GraphEngineV2 in memory with the graph published by one flush
//     (EngineMemory), and GraphEngineV2 on disk after a bulk load that
//     compacted and synced it (EngineDisk);
//   - the built-in path(0, Y) (a breadth-first walk inside the store), over
//     the same stores;
//   - SQLite's recursive CTE over an indexed in-memory edge table, the
//     baseline. Each Datalog figure carries sqlite_ms and the ratio
//     datalog time / SQLite time measured in the same run.
// The graphs are random recursive trees (every node's parent drawn uniformly
// from the earlier nodes), so every node is reached by one path and the tree
// height (about e ln n) stays inside the evaluator's depth limit of 64; a
// few edges of another type are mixed in. The result limit is raised above
// the answer size, since the whole closure is one query's answer.
//
// Each graph is built once per size and shared by that size's figures; the
// disk graph lives in a fresh directory under TMPDIR (or /tmp), removed when
// the next size is built or the run ends.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "datalog/eval.h"
#include "datalog/parser.h"
#include "fake_graph_store.h"
#include "graph/database_dir.h"
#include "graph/engine_v2.h"

namespace quor::datalog {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr size_t kLoadBatch = 50'000;
constexpr uint64_t kFiles = 64;

struct Edge {
  uint64_t src;
  uint64_t dst;
};

std::vector<Edge> make_tree(uint64_t edges) {
  std::mt19937_64 rng(42);
  std::vector<Edge> out;
  out.reserve(edges);
  for (uint64_t child = 1; child <= edges; ++child) {
    std::uniform_int_distribution<uint64_t> parent(0, child - 1);
    out.push_back({parent(rng), child});
  }
  return out;
}

// The nodes of the tree: functions spread over a few files (the engine
// places nodes in shards by file).
graph::EngineNode tree_node(uint64_t i) {
  graph::EngineNode n;
  n.id = i;
  n.node_type = "FUNCTION";
  n.name = fmt::format("f{}", i);
  n.file = fmt::format("src/m{}.rs", i % kFiles);
  return n;
}

// The CALLS edges of the tree and, for every tenth, a CONTAINS edge back.
template <class Sink>
void for_each_edge(const std::vector<Edge>& edges, Sink&& sink) {
  for (size_t i = 0; i < edges.size(); ++i) {
    sink(edges[i].src, edges[i].dst, "CALLS");
    if (i % 10 == 0) sink(edges[i].dst, edges[i].src, "CONTAINS");
  }
}

std::unique_ptr<testing::FakeGraphStore> make_double(const std::vector<Edge>& edges) {
  auto store = std::make_unique<testing::FakeGraphStore>();
  for (uint64_t i = 0; i <= edges.size(); ++i) store->add_node(tree_node(i));
  for_each_edge(edges, [&](uint64_t s, uint64_t d, const char* type) { store->add_edge(s, d, type); });
  return store;
}

void check(const GraphStatus& status, const char* step) {
  if (!status.ok()) throw std::runtime_error(fmt::format("{}: {}", step, status.error().message()));
}

// Hands the tree to an engine in batches of kLoadBatch nodes, then edges.
void load_engine(graph::GraphStore& engine, const std::vector<Edge>& edges) {
  std::vector<graph::EngineNode> nodes;
  for (uint64_t i = 0; i <= edges.size(); ++i) {
    nodes.push_back(tree_node(i));
    if (nodes.size() == kLoadBatch || i == edges.size()) {
      check(engine.add_nodes(std::move(nodes)), "add_nodes");
      nodes.clear();
    }
  }
  std::vector<graph::EngineEdge> batch;
  for_each_edge(edges, [&](uint64_t s, uint64_t d, const char* type) {
    batch.push_back(graph::EngineEdge{s, d, std::string(type), std::nullopt});
    if (batch.size() == kLoadBatch) {
      check(engine.add_edges(std::move(batch), true), "add_edges");
      batch.clear();
    }
  });
  check(engine.add_edges(std::move(batch), true), "add_edges");
}

// An ephemeral engine whose whole graph one flush publishes.
std::unique_ptr<graph::GraphEngineV2> make_memory_engine(const std::vector<Edge>& edges) {
  auto engine = graph::GraphEngineV2::in_memory();
  graph::FlushBudget roomy;
  roomy.byte_budget = UINT64_MAX;
  roomy.node_budget = UINT64_MAX;
  engine->set_flush_budget(roomy);
  load_engine(*engine, edges);
  check(engine->flush(), "flush");
  return engine;
}

// A disk database in a fresh temporary directory, removed with the object.
class DiskEngine {
 public:
  explicit DiskEngine(const std::vector<Edge>& edges) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (fs::path(tmp && *tmp ? tmp : "/tmp") / "datalog_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    auto opened = graph::open_or_create_default(root_ / "db");
    if (!opened.ok()) throw std::runtime_error(opened.error().message());
    db_.emplace(std::move(opened).value());
    check(db_->engine->begin_bulk_load(), "begin_bulk_load");
    load_engine(*db_->engine, edges);
    check(db_->engine->end_bulk_load(), "end_bulk_load");
  }
  ~DiskEngine() {
    db_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  DiskEngine(const DiskEngine&) = delete;
  DiskEngine& operator=(const DiskEngine&) = delete;

  const graph::GraphStore& store() const { return *db_->engine; }
  uint64_t disk_bytes() const { return db_->engine->disk_bytes(); }

 private:
  fs::path root_;
  std::optional<graph::OpenedDatabase> db_;
};

// An in-memory SQLite database holding the CALLS edges, indexed by source.
class SqliteGraph {
 public:
  explicit SqliteGraph(const std::vector<Edge>& edges) {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) throw std::runtime_error("sqlite open");
    exec("CREATE TABLE e(src INTEGER NOT NULL, dst INTEGER NOT NULL, type TEXT NOT NULL)");
    exec("BEGIN");
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO e VALUES(?, ?, 'CALLS')", -1, &insert, nullptr);
    for (const Edge& e : edges) {
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(e.src));
      sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(e.dst));
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec("COMMIT");
    exec("CREATE INDEX e_src ON e(type, src)");
    sqlite3_prepare_v2(db_,
                       "WITH RECURSIVE r(n) AS ("
                       " SELECT dst FROM e WHERE type = 'CALLS' AND src = 0"
                       " UNION ALL"
                       " SELECT e.dst FROM e JOIN r ON e.type = 'CALLS' AND e.src = r.n)"
                       " SELECT count(*) FROM r",
                       -1, &reach_, nullptr);
  }
  ~SqliteGraph() {
    sqlite3_finalize(reach_);
    sqlite3_close(db_);
  }
  SqliteGraph(const SqliteGraph&) = delete;
  SqliteGraph& operator=(const SqliteGraph&) = delete;

  int64_t reach_count() {
    sqlite3_reset(reach_);
    int64_t n = -1;
    if (sqlite3_step(reach_) == SQLITE_ROW) n = sqlite3_column_int64(reach_, 0);
    return n;
  }

 private:
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sql);
  }
  sqlite3* db_ = nullptr;
  sqlite3_stmt* reach_ = nullptr;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The stores a Datalog figure runs on.
enum class Backend { Double, EngineMemory, EngineDisk };

const char* backend_name(Backend b) {
  switch (b) {
    case Backend::Double: return "Double";
    case Backend::EngineMemory: return "EngineMemory";
    case Backend::EngineDisk: return "EngineDisk";
  }
  return "";
}

// The graphs of one size, built on first use. Holds one size at a time: a
// request for another size drops the graphs of the previous one.
class Graphs {
 public:
  const std::vector<Edge>& edges(uint64_t n) {
    select(n);
    return edges_;
  }
  SqliteGraph& sqlite(uint64_t n) {
    select(n);
    if (!sqlite_) sqlite_ = std::make_unique<SqliteGraph>(edges_);
    return *sqlite_;
  }
  // The SQLite reachability time, best of three, measured once per size.
  double sqlite_seconds(uint64_t n) {
    select(n);
    if (sqlite_s_) return *sqlite_s_;
    SqliteGraph& db = sqlite(n);
    double best = 1e30;
    for (int i = 0; i < 3; ++i) {
      const auto t0 = Clock::now();
      const int64_t count = db.reach_count();
      best = std::min(best, seconds_since(t0));
      if (count != static_cast<int64_t>(n)) throw std::runtime_error("sqlite count mismatch");
    }
    sqlite_s_ = best;
    return best;
  }
  const graph::GraphStore& store(uint64_t n, Backend b) {
    select(n);
    const auto t0 = Clock::now();
    switch (b) {
      case Backend::Double:
        if (!double_) double_ = make_double(edges_);
        return *double_;
      case Backend::EngineMemory:
        if (!memory_) {
          memory_ = make_memory_engine(edges_);
          report_build("in-memory engine", t0);
        }
        return *memory_;
      case Backend::EngineDisk:
        if (!disk_) {
          disk_ = std::make_unique<DiskEngine>(edges_);
          report_build("disk engine (bulk load, compaction, sync)", t0);
          std::fprintf(stderr, "  %.1f MiB on disk\n", static_cast<double>(disk_->disk_bytes()) / 1048576.0);
        }
        return disk_->store();
    }
    throw std::logic_error("unknown backend");
  }

 private:
  void select(uint64_t n) {
    if (n == n_) return;
    double_.reset();
    memory_.reset();
    disk_.reset();
    sqlite_.reset();
    sqlite_s_.reset();
    n_ = n;
    edges_ = make_tree(n);
  }
  void report_build(const char* what, Clock::time_point t0) const {
    std::fprintf(stderr, "built %s of %llu edges in %.1f s\n", what, static_cast<unsigned long long>(n_),
                 seconds_since(t0));
  }

  uint64_t n_ = 0;
  std::vector<Edge> edges_;
  std::unique_ptr<testing::FakeGraphStore> double_;
  std::unique_ptr<graph::GraphEngineV2> memory_;
  std::unique_ptr<DiskEngine> disk_;
  std::unique_ptr<SqliteGraph> sqlite_;
  std::optional<double> sqlite_s_;
};

QueryLimits bench_limits() {
  QueryLimits limits;
  limits.max_results = 100'000'000;
  return limits;
}

// Runs the query and returns its row count, or marks the benchmark failed.
size_t run(benchmark::State& state, const graph::GraphStore& store, const std::vector<Rule>& rules,
           const std::vector<Literal>& query) {
  Evaluator evaluator(store, bench_limits());
  for (const Rule& r : rules) evaluator.add_rule(r);
  auto rows = evaluator.query(query);
  if (!rows.ok()) {
    state.SkipWithError(rows.error().c_str());
    return 0;
  }
  return rows.value().size();
}

constexpr const char* kReachProgram = R"(reach(X, Y) :- edge(X, Y, "CALLS").
                                         reach(X, Y) :- edge(X, Z, "CALLS"), reach(Z, Y).)";
constexpr const char* kReachQuery = "reach(0, Y)";
// path follows every edge type; the tree's extra CONTAINS edges point back
// to parents, so the reached set is the whole tree as well.
constexpr const char* kPathQuery = R"(path(0, Y), node(Y, "FUNCTION"), neq(Y, "0"))";

void reach_benchmark(benchmark::State& state, Graphs& graphs, Backend backend, const char* program,
                     const char* query_text) {
  const auto n = static_cast<uint64_t>(state.range(0));
  try {
    const graph::GraphStore& store = graphs.store(n, backend);
    const std::vector<Rule> rules = parser::parse_program(program).value();
    const std::vector<Literal> query = parser::parse_query(query_text).value();
    size_t rows = 0;
    double total = 0;
    for (auto _ : state) {
      const auto t0 = Clock::now();
      rows = run(state, store, rules, query);
      total += seconds_since(t0);
    }
    const double sqlite_s = graphs.sqlite_seconds(n);
    const double ours = state.iterations() ? total / static_cast<double>(state.iterations()) : 0;
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["sqlite_ms"] = sqlite_s * 1e3;
    state.counters["ratio_vs_sqlite"] = sqlite_s > 0 ? ours / sqlite_s : 0;
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
    if (rows != n) state.SkipWithError("wrong reachability count");
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void sqlite_benchmark(benchmark::State& state, Graphs& graphs) {
  const auto n = static_cast<uint64_t>(state.range(0));
  SqliteGraph& sqlite = graphs.sqlite(n);
  int64_t count = 0;
  for (auto _ : state) count = sqlite.reach_count();
  state.counters["rows"] = static_cast<double>(count);
}

bool large_run() {
  const char* v = std::getenv("DATALOG_BENCH_LARGE");
  return v != nullptr && std::string(v) == "1";
}

// Registers the figures size by size, so that each size's graphs are built
// once and dropped before the next size.
void register_benchmarks(Graphs& graphs) {
  std::vector<int64_t> sizes = {10'000, 100'000};
  if (large_run()) sizes.push_back(1'000'000);
  for (int64_t n : sizes) {
    for (Backend b : {Backend::Double, Backend::EngineMemory, Backend::EngineDisk}) {
      benchmark::RegisterBenchmark(fmt::format("BM_DatalogRecursiveReach/{}", backend_name(b)).c_str(),
                                   [&graphs, b](benchmark::State& s) {
                                     reach_benchmark(s, graphs, b, kReachProgram, kReachQuery);
                                   })
          ->Arg(n)
          ->Unit(benchmark::kMillisecond);
    }
    for (Backend b : {Backend::Double, Backend::EngineMemory, Backend::EngineDisk}) {
      benchmark::RegisterBenchmark(fmt::format("BM_DatalogPathBuiltin/{}", backend_name(b)).c_str(),
                                   [&graphs, b](benchmark::State& s) {
                                     reach_benchmark(s, graphs, b, "", kPathQuery);
                                   })
          ->Arg(n)
          ->Unit(benchmark::kMillisecond);
    }
    benchmark::RegisterBenchmark("BM_SqliteRecursiveCte",
                                 [&graphs](benchmark::State& s) { sqlite_benchmark(s, graphs); })
        ->Arg(n)
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace
}  // namespace quor::datalog

int main(int argc, char** argv) {
  quor::datalog::Graphs graphs;
  quor::datalog::register_benchmarks(graphs);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
