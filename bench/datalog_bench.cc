// Recursive reachability (the transitive closure of CALLS edges from one
// root) answered three ways on the same generated graphs of 10k, 100k and 1M
// edges:
//   - the Datalog evaluator running the right-recursive rule pair
//       reach(X, Y) :- edge(X, Y, "CALLS").
//       reach(X, Y) :- edge(X, Z, "CALLS"), reach(Z, Y).
//     over the in-memory GraphStore double;
//   - the built-in path(0, Y) (a breadth-first walk inside the store);
//   - SQLite's recursive CTE over an indexed in-memory edge table, the
//     baseline. Each Datalog figure carries sqlite_ms and the ratio
//     datalog time / SQLite time measured in the same run.
// The graphs are random recursive trees (every node's parent drawn uniformly
// from the earlier nodes), so every node is reached by one path and the tree
// height (about e ln n) stays inside the evaluator's depth limit of 64; a
// few edges of another type are mixed in. The result limit is raised above
// the answer size, since the whole closure is one query's answer.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>

#include "datalog/eval.h"
#include "datalog/parser.h"
#include "fake_graph_store.h"

namespace quor::datalog {
namespace {

using Clock = std::chrono::steady_clock;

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

std::unique_ptr<testing::FakeGraphStore> make_store(const std::vector<Edge>& edges) {
  auto store = std::make_unique<testing::FakeGraphStore>();
  for (uint64_t i = 0; i <= edges.size(); ++i) store->add_node(i, "FUNCTION");
  for (size_t i = 0; i < edges.size(); ++i) {
    store->add_edge(edges[i].src, edges[i].dst, "CALLS");
    if (i % 10 == 0) store->add_edge(edges[i].dst, edges[i].src, "CONTAINS");
  }
  return store;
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

double sqlite_seconds(SqliteGraph& sqlite, int64_t expected) {
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    const int64_t n = sqlite.reach_count();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    if (n != expected) throw std::runtime_error("sqlite count mismatch");
  }
  return best;
}

QueryLimits bench_limits() {
  QueryLimits limits;
  limits.max_results = 100'000'000;
  return limits;
}

// Runs the query text and returns its row count, or aborts the benchmark.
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

void reach_benchmark(benchmark::State& state, std::string_view program, std::string_view query_text) {
  const auto edges = make_tree(static_cast<uint64_t>(state.range(0)));
  auto store = make_store(edges);
  SqliteGraph sqlite(edges);
  const std::vector<Rule> rules = parser::parse_program(program).value();
  const std::vector<Literal> query = parser::parse_query(query_text).value();
  size_t rows = 0;
  double total = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    rows = run(state, *store, rules, query);
    total += std::chrono::duration<double>(Clock::now() - t0).count();
  }
  const double sqlite_s = sqlite_seconds(sqlite, static_cast<int64_t>(edges.size()));
  const double ours = state.iterations() ? total / static_cast<double>(state.iterations()) : 0;
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["sqlite_ms"] = sqlite_s * 1e3;
  state.counters["ratio_vs_sqlite"] = sqlite_s > 0 ? ours / sqlite_s : 0;
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
  if (rows != edges.size()) state.SkipWithError("wrong reachability count");
}

void BM_DatalogRecursiveReach(benchmark::State& state) {
  reach_benchmark(state,
                  R"(reach(X, Y) :- edge(X, Y, "CALLS").
                     reach(X, Y) :- edge(X, Z, "CALLS"), reach(Z, Y).)",
                  "reach(0, Y)");
}

void BM_DatalogPathBuiltin(benchmark::State& state) {
  // path follows every edge type; the tree's extra CONTAINS edges point back
  // to parents, so the reached set is the whole tree as well.
  reach_benchmark(state, "", R"(path(0, Y), node(Y, "FUNCTION"), neq(Y, "0"))");
}

void BM_SqliteRecursiveCte(benchmark::State& state) {
  const auto edges = make_tree(static_cast<uint64_t>(state.range(0)));
  SqliteGraph sqlite(edges);
  int64_t n = 0;
  for (auto _ : state) n = sqlite.reach_count();
  state.counters["rows"] = static_cast<double>(n);
}

BENCHMARK(BM_DatalogRecursiveReach)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DatalogPathBuiltin)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SqliteRecursiveCte)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quor::datalog

BENCHMARK_MAIN();
