// Recursive Datalog over generated graphs of 10k, 100k and (with
// DATALOG_BENCH_LARGE=1) 1M edges, beside SQLite's recursive CTE on the same
// data in the same run.
//
// The query-time evaluator (top-down) runs the right-recursive rule pair
//     reach(X, Y) :- edge(X, Y, "CALLS").
//     reach(X, Y) :- edge(X, Z, "CALLS"), reach(Z, Y).
// over three stores: the in-memory GraphStore double (Double), the real
// engine GraphEngineV2 in memory with the graph published by one flush
// (EngineMemory), and GraphEngineV2 on disk after a bulk load that compacted
// and synced it (EngineDisk); and the built-in path(0, Y) (a breadth-first
// walk inside the store) over the same stores.
//
// The derive engine (bottom-up, semi-naive) runs three programs over the
// in-memory engine with 1, 2 and 8 worker threads (BM_Derive/<program>):
//   - Reach: the nodes reached from the root,
//       reach(Y) :- edge("0", Y, "CALLS").
//       reach(Y) :- reach(X), edge(X, Y, "CALLS").
//   - Closure: the whole transitive closure,
//       tc(X, Y) :- edge(X, Y, "CALLS").
//       tc(X, Z) :- tc(X, Y), edge(Y, Z, "CALLS").
//   - SameGeneration: pairs of distinct nodes at the same depth of one tree,
//       sg(X, Y) :- edge(P, X, "CALLS"), edge(P, Y, "CALLS"), neq(X, Y).
//       sg(X, Y) :- edge(P, X, "CALLS"), sg(P, Q), edge(Q, Y, "CALLS").
// Each figure times the whole request (parse, plan, scans, fixpoint, sorted
// result) against a fresh snapshot; every round's scan tables are rebuilt,
// since no fact cache is passed.
//
// Every Datalog figure carries sqlite_ms and ratio_vs_sqlite (our time /
// SQLite's time, below 1 when we are faster) measured in the same run; the
// SQLite figure is the best of three runs of the matching recursive CTE over
// an indexed in-memory edge table. On trees every fact has one derivation,
// so the CTEs use UNION ALL (SQLite's fastest form) and still count exactly
// the facts the Datalog programs derive; the counts are checked.
//
// Reach and Closure run on random recursive trees (every node's parent drawn
// uniformly from the earlier nodes): every node is reached by one path and
// the height (about e ln n) stays inside the top-down evaluator's depth limit
// of 64; a few edges of another type are mixed in. SameGeneration runs on a
// forest of such trees of 16 nodes each, which keeps its answer linear in
// the edges (a single tree's same-depth pairs grow quadratically). The
// result limits are raised above the answer sizes, since the whole answer is
// one request's result.
//
// Each graph is built once per size and shared by that size's figures; the
// disk graph lives in a fresh directory under TMPDIR (or /tmp), removed when
// the next size is built or the run ends.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <tbb/global_control.h>

#include "datalog/eval.h"
#include "datalog/parser.h"
#include "derive/exec.h"
#include "derive/snapshot_view.h"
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

// Trees of kForestTree nodes side by side (node ids numbered tree by tree),
// about `edges` edges in all.
constexpr uint64_t kForestTree = 16;
std::vector<Edge> make_forest(uint64_t edges) {
  std::mt19937_64 rng(7);
  std::vector<Edge> out;
  out.reserve(edges + kForestTree);
  for (uint64_t root = 0; out.size() < edges; root += kForestTree) {
    for (uint64_t child = 1; child < kForestTree; ++child) {
      std::uniform_int_distribution<uint64_t> parent(0, child - 1);
      out.push_back({root + parent(rng), root + child});
    }
  }
  return out;
}

// Nodes 0 to the largest edge end.
uint64_t node_count(const std::vector<Edge>& edges) {
  uint64_t top = 0;
  for (const Edge& e : edges) top = std::max({top, e.src, e.dst});
  return top + 1;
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
  for (uint64_t i = 0, n = node_count(edges); i < n; ++i) store->add_node(tree_node(i));
  for_each_edge(edges, [&](uint64_t s, uint64_t d, const char* type) { store->add_edge(s, d, type); });
  return store;
}

void check(const GraphStatus& status, const char* step) {
  if (!status.ok()) throw std::runtime_error(fmt::format("{}: {}", step, status.error().message()));
}

// Hands the tree to an engine in batches of kLoadBatch nodes, then edges.
void load_engine(graph::GraphStore& engine, const std::vector<Edge>& edges) {
  std::vector<graph::EngineNode> nodes;
  for (uint64_t i = 0, n = node_count(edges); i < n; ++i) {
    nodes.push_back(tree_node(i));
    if (nodes.size() == kLoadBatch || i + 1 == n) {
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

// The recursive questions a figure asks, and their SQLite forms.
enum class Question { Reach, Closure, SameGeneration };

const char* question_name(Question q) {
  switch (q) {
    case Question::Reach: return "Reach";
    case Question::Closure: return "Closure";
    case Question::SameGeneration: return "SameGeneration";
  }
  return "";
}

const char* question_sql(Question q) {
  switch (q) {
    case Question::Reach:
      return "WITH RECURSIVE r(n) AS ("
             " SELECT dst FROM e WHERE type = 'CALLS' AND src = 0"
             " UNION ALL"
             " SELECT e.dst FROM e JOIN r ON e.type = 'CALLS' AND e.src = r.n)"
             " SELECT count(*) FROM r";
    case Question::Closure:
      return "WITH RECURSIVE tc(a, b) AS ("
             " SELECT src, dst FROM e WHERE type = 'CALLS'"
             " UNION ALL"
             " SELECT tc.a, e.dst FROM tc JOIN e ON e.type = 'CALLS' AND e.src = tc.b)"
             " SELECT count(*) FROM tc";
    case Question::SameGeneration:
      return "WITH RECURSIVE sg(x, y) AS ("
             " SELECT a.dst, b.dst FROM e a JOIN e b"
             "   ON a.type = 'CALLS' AND b.type = 'CALLS' AND b.src = a.src AND b.dst <> a.dst"
             " UNION ALL"
             " SELECT a.dst, b.dst FROM sg JOIN e a ON a.type = 'CALLS' AND a.src = sg.x"
             "   JOIN e b ON b.type = 'CALLS' AND b.src = sg.y)"
             " SELECT count(*) FROM sg";
  }
  return "";
}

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
  }
  ~SqliteGraph() {
    for (auto& [q, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close(db_);
  }
  SqliteGraph(const SqliteGraph&) = delete;
  SqliteGraph& operator=(const SqliteGraph&) = delete;

  int64_t count(Question q) {
    sqlite3_stmt*& stmt = statements_[q];
    if (stmt == nullptr && sqlite3_prepare_v2(db_, question_sql(q), -1, &stmt, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db_));
    }
    sqlite3_reset(stmt);
    int64_t n = -1;
    if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
    return n;
  }

 private:
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw std::runtime_error(sql);
  }
  sqlite3* db_ = nullptr;
  std::map<Question, sqlite3_stmt*> statements_;
};

// The answer sizes on a forest of trees (a tree is a forest of one): the
// reached nodes from node 0, the closure pairs (the sum of all depths) and
// the same-depth pairs of distinct nodes within one tree.
struct Answers {
  uint64_t reach = 0;
  uint64_t closure = 0;
  uint64_t same_generation = 0;

  uint64_t of(Question q) const {
    switch (q) {
      case Question::Reach: return reach;
      case Question::Closure: return closure;
      case Question::SameGeneration: return same_generation;
    }
    return 0;
  }
};

Answers answers_of(const std::vector<Edge>& edges) {
  const uint64_t n = node_count(edges);
  std::vector<uint64_t> parent(n, UINT64_MAX);
  for (const Edge& e : edges) parent[e.dst] = e.src;
  std::vector<uint64_t> depth(n, 0);
  std::vector<uint64_t> root(n, 0);
  // Parents precede their children in both generators.
  for (uint64_t v = 0; v < n; ++v) {
    if (parent[v] == UINT64_MAX) {
      root[v] = v;
    } else {
      depth[v] = depth[parent[v]] + 1;
      root[v] = root[parent[v]];
    }
  }
  Answers a;
  std::map<std::pair<uint64_t, uint64_t>, uint64_t> width;  // (root, depth) -> nodes
  for (uint64_t v = 0; v < n; ++v) {
    if (root[v] == 0 && v != 0) ++a.reach;
    a.closure += depth[v];
    ++width[{root[v], depth[v]}];
  }
  for (const auto& [level, count] : width) {
    if (level.second > 0) a.same_generation += count * (count - 1);
  }
  return a;
}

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

// One generated graph and what is built from it on first use.
struct Dataset {
  std::vector<Edge> edges;
  Answers answers;
  std::unique_ptr<testing::FakeGraphStore> fake;
  std::unique_ptr<graph::GraphEngineV2> memory;
  std::unique_ptr<DiskEngine> disk;
  std::unique_ptr<SqliteGraph> sqlite;
  std::map<Question, double> sqlite_seconds;
};

// The graphs of one size: the tree (Reach, Closure and the top-down figures)
// and the forest (SameGeneration). Holds one size at a time: a request for
// another size drops the graphs of the previous one.
class Graphs {
 public:
  Dataset& tree(uint64_t n) {
    select(n);
    return tree_;
  }
  Dataset& forest(uint64_t n) {
    select(n);
    if (forest_.edges.empty()) {
      forest_.edges = make_forest(n);
      forest_.answers = answers_of(forest_.edges);
    }
    return forest_;
  }
  Dataset& for_question(uint64_t n, Question q) { return q == Question::SameGeneration ? forest(n) : tree(n); }

  // SQLite's time for the question, best of three, measured once per graph.
  double sqlite_seconds(Dataset& d, Question q) {
    if (auto it = d.sqlite_seconds.find(q); it != d.sqlite_seconds.end()) return it->second;
    if (!d.sqlite) d.sqlite = std::make_unique<SqliteGraph>(d.edges);
    double best = 1e30;
    for (int i = 0; i < 3; ++i) {
      const auto t0 = Clock::now();
      const int64_t count = d.sqlite->count(q);
      best = std::min(best, seconds_since(t0));
      if (count != static_cast<int64_t>(d.answers.of(q))) {
        throw std::runtime_error(fmt::format("sqlite {} count {} != {}", question_name(q), count, d.answers.of(q)));
      }
    }
    d.sqlite_seconds[q] = best;
    return best;
  }

  graph::GraphEngineV2& memory_engine(Dataset& d) {
    if (!d.memory) {
      const auto t0 = Clock::now();
      d.memory = make_memory_engine(d.edges);
      report_build("in-memory engine", d, t0);
    }
    return *d.memory;
  }

  const graph::GraphStore& store(Dataset& d, Backend b) {
    const auto t0 = Clock::now();
    switch (b) {
      case Backend::Double:
        if (!d.fake) d.fake = make_double(d.edges);
        return *d.fake;
      case Backend::EngineMemory:
        return memory_engine(d);
      case Backend::EngineDisk:
        if (!d.disk) {
          d.disk = std::make_unique<DiskEngine>(d.edges);
          report_build("disk engine (bulk load, compaction, sync)", d, t0);
          std::fprintf(stderr, "  %.1f MiB on disk\n", static_cast<double>(d.disk->disk_bytes()) / 1048576.0);
        }
        return d.disk->store();
    }
    throw std::logic_error("unknown backend");
  }

 private:
  void select(uint64_t n) {
    if (n == n_) return;
    tree_ = Dataset{};
    forest_ = Dataset{};
    n_ = n;
    tree_.edges = make_tree(n);
    tree_.answers = answers_of(tree_.edges);
  }
  static void report_build(const char* what, const Dataset& d, Clock::time_point t0) {
    std::fprintf(stderr, "built %s of %zu edges in %.1f s\n", what, d.edges.size(), seconds_since(t0));
  }

  uint64_t n_ = 0;
  Dataset tree_;
  Dataset forest_;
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

const char* derive_program(Question q) {
  switch (q) {
    case Question::Reach:
      return R"(reach(Y) :- edge("0", Y, "CALLS").
                reach(Y) :- reach(X), edge(X, Y, "CALLS").)";
    case Question::Closure:
      return R"(tc(X, Y) :- edge(X, Y, "CALLS").
                tc(X, Z) :- tc(X, Y), edge(Y, Z, "CALLS").)";
    case Question::SameGeneration:
      return R"(sg(X, Y) :- edge(P, X, "CALLS"), edge(P, Y, "CALLS"), neq(X, Y).
                sg(X, Y) :- edge(P, X, "CALLS"), sg(P, Q), edge(Q, Y, "CALLS").)";
  }
  return "";
}

const char* derive_predicate(Question q) {
  switch (q) {
    case Question::Reach: return "reach";
    case Question::Closure: return "tc";
    case Question::SameGeneration: return "sg";
  }
  return "";
}

void reach_benchmark(benchmark::State& state, Graphs& graphs, Backend backend, const char* program,
                     const char* query_text) {
  const auto n = static_cast<uint64_t>(state.range(0));
  try {
    Dataset& tree = graphs.tree(n);
    const graph::GraphStore& store = graphs.store(tree, backend);
    const std::vector<Rule> rules = parser::parse_program(program).value();
    const std::vector<Literal> query = parser::parse_query(query_text).value();
    size_t rows = 0;
    double total = 0;
    for (auto _ : state) {
      const auto t0 = Clock::now();
      rows = run(state, store, rules, query);
      total += seconds_since(t0);
    }
    const double sqlite_s = graphs.sqlite_seconds(tree, Question::Reach);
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

// The derive engine's answer to one question over the in-memory engine,
// with the data-parallel pool limited to state.range(1) threads.
void derive_benchmark(benchmark::State& state, Graphs& graphs, Question q) {
  const auto n = static_cast<uint64_t>(state.range(0));
  const auto threads = static_cast<size_t>(state.range(1));
  try {
    Dataset& d = graphs.for_question(n, q);
    const graph::GraphEngineV2& engine = graphs.memory_engine(d);
    tbb::global_control pool(tbb::global_control::max_allowed_parallelism, threads);
    derive::EvalOptions options;
    options.interactive_caps = false;  // the whole closure is the answer
    size_t rows = 0;
    double total = 0;
    for (auto _ : state) {
      const auto t0 = Clock::now();
      graph::SnapshotGuard snapshot = engine.snapshot();
      auto stats = derive::plan_stats(engine, snapshot);
      if (!stats.ok()) {
        state.SkipWithError(stats.error().display().c_str());
        return;
      }
      const derive::SnapshotView view(engine, std::move(snapshot));
      auto out = derive::exec::evaluate_source(view, derive_program(q), stats.value(), bench_limits(), std::nullopt,
                                               options);
      if (!out.ok()) {
        state.SkipWithError(out.error().display().c_str());
        return;
      }
      rows = out.value().relations[derive_predicate(q)].size();
      total += seconds_since(t0);
    }
    const double sqlite_s = graphs.sqlite_seconds(d, q);
    const double ours = state.iterations() ? total / static_cast<double>(state.iterations()) : 0;
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["sqlite_ms"] = sqlite_s * 1e3;
    state.counters["ratio_vs_sqlite"] = sqlite_s > 0 ? ours / sqlite_s : 0;
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
    if (rows != d.answers.of(q)) state.SkipWithError("wrong answer size");
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

void sqlite_benchmark(benchmark::State& state, Graphs& graphs, Question q) {
  const auto n = static_cast<uint64_t>(state.range(0));
  Dataset& d = graphs.for_question(n, q);
  graphs.sqlite_seconds(d, q);  // builds the table and checks the count
  int64_t count = 0;
  for (auto _ : state) count = d.sqlite->count(q);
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
    for (Question q : {Question::Reach, Question::Closure, Question::SameGeneration}) {
      for (int64_t threads : {1, 2, 8}) {
        benchmark::RegisterBenchmark(fmt::format("BM_Derive/{}", question_name(q)).c_str(),
                                     [&graphs, q](benchmark::State& s) { derive_benchmark(s, graphs, q); })
            ->Args({n, threads})
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
      benchmark::RegisterBenchmark(fmt::format("BM_SqliteRecursiveCte/{}", question_name(q)).c_str(),
                                   [&graphs, q](benchmark::State& s) { sqlite_benchmark(s, graphs, q); })
          ->Arg(n)
          ->Unit(benchmark::kMillisecond);
    }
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
