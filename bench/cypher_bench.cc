// Cypher queries through the real command path (GraphDispatcher, the
// database's read lock, the cypherQuery handler, the executor and the
// MessagePack encoding of the reply) over a generated graph on disk, each
// beside the same question asked as a Datalog query through the same path
// (datalogQuery or executeDatalog, answered by the query evaluator) in the
// same run:
//   pattern      MATCH (n:T3) WHERE n.line < 20 RETURN n.name
//   expansion    MATCH (a:T3)-[:REFS]->(b:T5) RETURN a.name, b.name
//   var-length   MATCH (a {name: 'f1000'})-[:CALLS*]->(b) RETURN count(*)
//   aggregation  MATCH (n:T7) RETURN n.file, count(*)
// Datalog has no grouping, so the aggregation's baseline returns the rows a
// client would count (one per node and its file).
//
// Graph: CYPHER_BENCH_NODES nodes (default 1,000,000) of 20 types T0..T19,
// each with a name, a file and metadata {"line", "size"}, and three edges per
// node: CALLS from a random earlier node (a random recursive tree, so the
// subtree of node 1000 holds about a thousand nodes), REFS and IMPORTS to
// random nodes. Loaded with a bulk load (compacted and synced at its end)
// into a fresh database under TMPDIR (or /tmp), removed at the end.
//
// Each query runs once to warm up, then CYPHER_BENCH_REPS times (default 5)
// alternating with its baseline; the figures are medians in milliseconds and
// the ratio is cypher / datalog. A side that ends in an error (the Datalog
// expansion reaches its 30 s deadline on the full-size graph) is timed once
// and printed with its error text.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "database/database_manager.h"
#include "graph/graph_store.h"
#include "handlers/engine_v2_bridge.h"
#include "handlers/graph_dispatcher.h"
#include "protocol/reply_envelope.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quor::protocol::Request;
using quor::protocol::Response;

constexpr uint64_t kTypes = 20;
constexpr size_t kBatch = 50'000;

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

void check(const quor::GraphStatus& s, const char* step) {
  if (!s.ok()) throw std::runtime_error(fmt::format("{}: {}", step, s.error().message()));
}

quor::graph::EngineNode make_node(uint64_t i) {
  quor::graph::EngineNode n;
  n.id = i;
  n.node_type = fmt::format("T{}", i % kTypes);
  n.name = fmt::format("f{}", i);
  n.file = fmt::format("src/d{}/m{}.rs", i % 100, i % 1000);
  n.metadata = fmt::format(R"({{"line":{},"size":{}}})", i % 1000, i % 97);
  return n;
}

void load_graph(quor::graph::GraphStore& store, uint64_t nodes) {
  check(store.begin_bulk_load(), "begin_bulk_load");
  std::vector<quor::graph::EngineNode> batch;
  for (uint64_t i = 0; i < nodes; ++i) {
    batch.push_back(make_node(i));
    if (batch.size() == kBatch || i + 1 == nodes) {
      check(store.add_nodes(std::move(batch)), "add_nodes");
      batch.clear();
    }
  }
  std::mt19937_64 rng(7);
  std::vector<quor::graph::EngineEdge> edges;
  auto push = [&](uint64_t src, uint64_t dst, const char* type) {
    edges.push_back(quor::graph::EngineEdge{src, dst, std::string(type), std::nullopt});
    if (edges.size() == kBatch) {
      check(store.add_edges(std::move(edges), true), "add_edges");
      edges.clear();
    }
  };
  for (uint64_t i = 0; i < nodes; ++i) {
    if (i > 0) push(std::uniform_int_distribution<uint64_t>(0, i - 1)(rng), i, "CALLS");
    push(i, rng() % nodes, "REFS");
    push(i, rng() % nodes, "IMPORTS");
  }
  check(store.add_edges(std::move(edges), true), "add_edges");
  check(store.end_bulk_load(), "end_bulk_load");
}

struct Pair {
  const char* name;
  Request::Command cypher;
  Request::Command datalog;
};

class Bench {
 public:
  explicit Bench(uint64_t nodes) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (fs::path(tmp && *tmp ? tmp : "/tmp") / "cypher_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    manager_ = std::make_unique<quor::graph::DatabaseManager>(root_ / "data");
    manager_->begin_load(quor::graph::kDefaultDatabase);
    quor::graph::load_default_database(root_ / "project" / "db", *manager_);
    auto db = manager_->get(quor::graph::kDefaultDatabase);
    if (!db.ok()) throw std::runtime_error(db.error().message());
    const auto start = Clock::now();
    load_graph(db.value()->store(), nodes);
    load_seconds_ = std::chrono::duration<double>(Clock::now() - start).count();
    dispatcher_ = std::make_unique<quor::handlers::GraphDispatcher>(
        *manager_, quor::handlers::DispatcherOptions{nullptr, &bridge_, "", false});
    dispatcher_->attach_default_database(state_);
  }
  ~Bench() {
    if (dispatcher_) dispatcher_->release_database(state_);
    dispatcher_.reset();
    manager_.reset();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  double load_seconds() const { return load_seconds_; }

  // One request through the dispatcher and the reply encoder: its time in
  // milliseconds, the number of result rows, and the error text of an error
  // reply (empty otherwise).
  struct Outcome {
    double ms = 0;
    size_t rows = 0;
    std::string error;
  };
  Outcome run(const Request::Command& command) {
    const auto start = Clock::now();
    Response reply = dispatcher_->handle_request(state_, Request{command}, quor::runtime::make_cancel_flag());
    Outcome out;
    if (const auto* c = std::get_if<quor::protocol::CypherResult>(&reply)) out.rows = c->rows.size();
    if (const auto* d = std::get_if<quor::protocol::DatalogResults>(&reply)) out.rows = d->results.size();
    if (const auto* e = std::get_if<quor::protocol::Error>(&reply)) out.error = e->error;
    auto bytes = quor::protocol::ResponseEnvelope{std::string("b1"), std::move(reply)}.serialize();
    out.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!bytes.ok()) throw std::runtime_error("reply encoding failed");
    return out;
  }

 private:

  fs::path root_;
  std::unique_ptr<quor::graph::DatabaseManager> manager_;
  quor::handlers::EngineV2Bridge bridge_;
  std::unique_ptr<quor::handlers::GraphDispatcher> dispatcher_;
  quor::runtime::ConnectionState state_;
  double load_seconds_ = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const uint64_t nodes = env_or("CYPHER_BENCH_NODES", 1'000'000);
  const uint64_t reps = std::max<uint64_t>(1, env_or("CYPHER_BENCH_REPS", 5));
  try {
    Bench bench(nodes);
    std::printf("graph: %llu nodes, %llu edges, bulk load %.1f s\n", static_cast<unsigned long long>(nodes),
                static_cast<unsigned long long>(3 * nodes - 1), bench.load_seconds());

    const Pair pairs[] = {
        {"pattern", Request::CypherQuery{"MATCH (n:T3) WHERE n.line < 20 RETURN n.name", false},
         Request::DatalogQuery{R"(node(X, "T3"), attr(X, "line", L), lt(L, 20), attr(X, "name", N))", false}},
        {"expansion", Request::CypherQuery{"MATCH (a:T3)-[:REFS]->(b:T5) RETURN a.name, b.name", false},
         Request::DatalogQuery{
             R"(node(A, "T3"), edge(A, B, "REFS"), node(B, "T5"), attr(A, "name", X), attr(B, "name", Y))", false}},
        {"var-length", Request::CypherQuery{"MATCH (a {name: 'f1000'})-[:CALLS*]->(b) RETURN count(*)", false},
         Request::ExecuteDatalog{R"(q(Y) :- attr(S, "name", "f1000"), reach(S, Y).
                                    reach(X, Y) :- edge(X, Y, "CALLS").
                                    reach(X, Y) :- edge(X, Z, "CALLS"), reach(Z, Y).)",
                                 false}},
        {"aggregation", Request::CypherQuery{"MATCH (n:T7) RETURN n.file, count(*)", false},
         Request::DatalogQuery{R"(node(X, "T7"), attr(X, "file", F))", false}},
    };
    std::printf("%-12s %12s %8s %12s %8s %8s\n", "query", "cypher_ms", "rows", "datalog_ms", "rows", "ratio");
    for (const Pair& p : pairs) {
      // A side that fails (the Datalog baseline can run into the 30 s
      // deadline) is timed once and reported with its error.
      const auto warm_c = bench.run(p.cypher);
      const auto warm_d = bench.run(p.datalog);
      std::vector<double> cypher{warm_c.ms};
      std::vector<double> datalog{warm_d.ms};
      if (warm_c.error.empty()) cypher.clear();
      if (warm_d.error.empty()) datalog.clear();
      for (uint64_t r = 0; r < reps; ++r) {
        if (warm_c.error.empty()) cypher.push_back(bench.run(p.cypher).ms);
        if (warm_d.error.empty()) datalog.push_back(bench.run(p.datalog).ms);
      }
      const double c = median(cypher);
      const double d = median(datalog);
      std::printf("%-12s %12.2f %8zu %12.2f %8zu %8.2f\n", p.name, c, warm_c.rows, d, warm_d.rows, c / d);
      if (!warm_c.error.empty()) std::printf("  cypher: %s\n", warm_c.error.c_str());
      if (!warm_d.error.empty()) std::printf("  datalog: %s\n", warm_d.error.c_str());
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cypher_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
