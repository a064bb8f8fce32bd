// Cypher and Datalog through the real command path (GraphDispatcher, the
// database's locks, the handlers, the executor and the MessagePack encoding
// of the reply) over a generated code graph on disk, each query beside the
// same question asked, in the same run, of a reference: an embedded graph
// database (loaded from CSV files by bench/kuzu/run_reference.js, installed
// by bench/kuzu/setup.sh) for the Cypher rows, and SQLite's recursive CTEs
// (bench/cypher_bench_sqlite.py, python3's sqlite3 module) for the Datalog
// rows. Every pair's rows are compared (sorted where the query fixes no
// order; by count for a LIMIT without ORDER BY) and printed with the ratio
// server / reference.
//
// Graph: CYPHER_BENCH_NODES nodes (default 1,000,000) of 5 types by i % 100:
// FUNCTION (60%), METHOD (20%), CLASS (9%), MODULE (6%), VARIABLE (5%), each
// with the name "n<i>", a file "src/d<i%100>/m<i%1000>.rs" and metadata
// {"line": i % 1000, "size": i % 97}; three edges per node: CALLS from a
// random earlier node (a random recursive tree), CONTAINS and IMPORTS to
// random nodes. The server loads it with commitBatch in 100 batches of 10
// files each inside a bulk load (ended with its compaction and sync); the
// reference with COPY and a checkpoint. Each query runs once to warm up,
// then CYPHER_BENCH_REPS times (default 5); figures are medians in ms.
//
// Last, the database is closed and opened again, and the first reach query
// after that is timed once, beside SQLite's first CTE on its database
// opened afresh.
//
// Set CYPHER_BENCH_REFERENCE=0 to run the server side alone, and
// CYPHER_BENCH_ONLY=<text>[,<text>...] to run only the rows whose name
// contains one of the texts (to profile one query).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "database/database_manager.h"
#include "graph/graph_store.h"
#include "handlers/engine_v2_bridge.h"
#include "handlers/graph_dispatcher.h"
#include "protocol/reply_envelope.h"

#ifndef QUOR_BENCH_DIR
#define QUOR_BENCH_DIR "bench"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using quor::protocol::Request;
using quor::protocol::Response;

constexpr uint64_t kFiles = 1000;
constexpr uint64_t kBatches = 100;
const char* const kTypes[] = {"FUNCTION", "METHOD", "CLASS", "MODULE", "VARIABLE"};
const char* const kEdgeTypes[] = {"CALLS", "CONTAINS", "IMPORTS"};

uint64_t env_or(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

size_t type_of(uint64_t i) {
  const uint64_t r = i % 100;
  return r < 60 ? 0 : r < 80 ? 1 : r < 89 ? 2 : r < 95 ? 3 : 4;
}
std::string file_of(uint64_t i) { return fmt::format("src/d{}/m{}.rs", i % 100, i % kFiles); }

struct Edge {
  uint64_t src, dst;
  size_t type;
};

std::vector<Edge> make_edges(uint64_t nodes) {
  std::mt19937_64 rng(7);
  std::vector<Edge> edges;
  edges.reserve(3 * nodes);
  for (uint64_t i = 0; i < nodes; ++i) {
    if (i > 0) edges.push_back({std::uniform_int_distribution<uint64_t>(0, i - 1)(rng), i, 0});
    edges.push_back({i, rng() % nodes, 1});
    edges.push_back({i, rng() % nodes, 2});
  }
  return edges;
}

uint64_t dir_bytes(const fs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) total += e.file_size(ec);
  }
  return total;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string run_command(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("popen failed: " + command);
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  if (::pclose(pipe) != 0) throw std::runtime_error("command failed: " + command);
  return out;
}

// A value as comparable text: numbers that are whole as integers.
std::string cell_text(const json& v) {
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return std::to_string(static_cast<int64_t>(d));
  }
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

std::vector<std::string> row_texts(const json& rows, bool sorted) {
  std::vector<std::string> out;
  for (const json& row : rows) {
    std::string line;
    for (const json& cell : row) line += cell_text(cell) + "|";
    out.push_back(line);
  }
  if (sorted) std::sort(out.begin(), out.end());
  return out;
}

class Bench {
 public:
  explicit Bench(uint64_t nodes, const std::vector<Edge>& edges) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = (fs::path(tmp && *tmp ? tmp : "/tmp") / "cypher_bench_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    open();
    const auto start = Clock::now();
    load(nodes, edges);
    load_seconds_ = std::chrono::duration<double>(Clock::now() - start).count();
    disk_bytes_ = dir_bytes(root_ / "project");
  }
  ~Bench() {
    if (dispatcher_) dispatcher_->release_database(state_);
    dispatcher_.reset();
    manager_.reset();
    std::error_code ec;
    if (std::getenv("CYPHER_BENCH_KEEP") == nullptr) fs::remove_all(root_, ec);
  }
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  // Closes the database and opens it again from its directory, as a
  // restarted server does; the milliseconds until it serves requests.
  double restart() {
    dispatcher_->release_database(state_);
    dispatcher_.reset();
    manager_.reset();
    const auto start = Clock::now();
    open();
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  }

  const fs::path& root() const { return root_; }
  double load_seconds() const { return load_seconds_; }
  uint64_t disk_bytes() const { return disk_bytes_; }

  struct Outcome {
    double ms = 0;
    json rows = json::array();
    size_t count = 0;
    size_t chunks = 1;  // frames of the reply
    std::string error;
  };
  Outcome run(const Request::Command& command) {
    const auto start = Clock::now();
    Response reply = dispatcher_->handle_request(state_, Request{command}, quor::runtime::make_cancel_flag());
    auto bytes = quor::protocol::ResponseEnvelope{std::string("b1"), reply}.serialize();
    Outcome out;
    // Binding rows too many for one frame go out in chunks, as the socket
    // session sends them to a client of protocol version 3.
    const auto* rows = std::get_if<quor::protocol::DatalogResults>(&reply);
    if (!bytes.ok() && rows != nullptr && bytes.error().kind() == quor::ErrorKind::Serialization) {
      out.chunks = 0;
      auto sent = quor::protocol::serialize_row_chunks("b1", "results", rows->results, [&](quor::protocol::ByteBuffer) {
        ++out.chunks;
        return true;
      });
      if (sent.ok()) bytes = quor::protocol::ByteBuffer();
    }
    out.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    // A reply that cannot be sent is reported, with the rows it held.
    if (!bytes.ok()) out.error = "reply not encodable: " + bytes.error().message();
    if (const auto* c = std::get_if<quor::protocol::CypherResult>(&reply)) {
      out.rows = json(c->rows);
      out.count = c->rows.size();
    }
    if (const auto* d = std::get_if<quor::protocol::DatalogResults>(&reply)) out.count = d->results.size();
    if (const auto* ids = std::get_if<quor::protocol::IdList>(&reply)) out.count = ids->ids.size();
    if (const auto* e = std::get_if<quor::protocol::Error>(&reply)) out.error = e->error;
    return out;
  }
  Outcome timed(const Request::Command& command, uint64_t reps) {
    Outcome first = run(command);
    if (!first.error.empty() || reps == 0) return first;
    std::vector<double> times;
    for (uint64_t r = 0; r < reps; ++r) times.push_back(run(command).ms);
    first.ms = median(times);
    return first;
  }

 private:
  void open() {
    manager_ = std::make_unique<quor::graph::DatabaseManager>(root_ / "data");
    manager_->begin_load(quor::graph::kDefaultDatabase);
    quor::graph::load_default_database(root_ / "project" / "db", *manager_);
    dispatcher_ = std::make_unique<quor::handlers::GraphDispatcher>(
        *manager_, quor::handlers::DispatcherOptions{nullptr, &bridge_, "", false});
    dispatcher_->attach_default_database(state_);
  }

  void expect_ok(const Response& r, const char* step) {
    if (const auto* e = std::get_if<quor::protocol::Error>(&r)) throw std::runtime_error(fmt::format("{}: {}", step, e->error));
  }

  // commitBatch in kBatches batches of whole files, each edge with its
  // source node's file, inside a bulk load.
  void load(uint64_t nodes, const std::vector<Edge>& edges) {
    expect_ok(dispatcher_->handle_request(state_, Request{Request::BeginBulkLoad{}}, quor::runtime::make_cancel_flag()),
              "beginBulkLoad");
    const uint64_t per_batch = kFiles / kBatches;
    std::vector<std::vector<quor::protocol::WireNode>> batch_nodes(kBatches);
    std::vector<std::vector<quor::protocol::WireEdge>> batch_edges(kBatches);
    for (uint64_t i = 0; i < nodes; ++i) {
      quor::protocol::WireNode n;
      n.id = std::to_string(i);
      n.node_type = kTypes[type_of(i)];
      n.name = fmt::format("n{}", i);
      n.file = file_of(i);
      n.metadata = fmt::format(R"({{"line":{},"size":{}}})", i % 1000, i % 97);
      batch_nodes[(i % kFiles) / per_batch].push_back(std::move(n));
    }
    for (const Edge& e : edges) {
      quor::protocol::WireEdge w;
      w.src = std::to_string(e.src);
      w.dst = std::to_string(e.dst);
      w.edge_type = kEdgeTypes[e.type];
      batch_edges[(e.src % kFiles) / per_batch].push_back(std::move(w));
    }
    for (uint64_t b = 0; b < kBatches; ++b) {
      Request::CommitBatch commit;
      for (uint64_t f = b * per_batch; f < (b + 1) * per_batch; ++f) {
        commit.changed_files.push_back(fmt::format("src/d{}/m{}.rs", f % 100, f));
      }
      commit.hold_records(std::move(batch_nodes[b]), std::move(batch_edges[b]));
      expect_ok(dispatcher_->handle_request(state_, Request{std::move(commit)}, quor::runtime::make_cancel_flag()),
                "commitBatch");
    }
    expect_ok(dispatcher_->handle_request(state_, Request{Request::EndBulkLoad{}}, quor::runtime::make_cancel_flag()),
              "endBulkLoad");
  }

  fs::path root_;
  std::unique_ptr<quor::graph::DatabaseManager> manager_;
  quor::handlers::EngineV2Bridge bridge_;
  std::unique_ptr<quor::handlers::GraphDispatcher> dispatcher_;
  quor::runtime::ConnectionState state_;
  double load_seconds_ = 0;
  uint64_t disk_bytes_ = 0;
};

// One Cypher row of the table: the server's text and the reference's (labels
// quoted for it), and how rows compare: in order, as sorted sets, or by
// count (a LIMIT without ORDER BY picks any rows).
struct CypherCase {
  const char* name;
  std::string server;
  std::string reference;
  enum Compare { Ordered, Sorted, Count } compare;
};

// Writes the reference's CSV files and the spec run_reference.js reads.
json write_reference_input(const fs::path& dir, uint64_t nodes, const std::vector<Edge>& edges,
                           const std::vector<CypherCase>& cases, uint64_t reps) {
  fs::create_directories(dir / "csv");
  fs::create_directories(dir / "kuzu");
  {
    std::vector<std::ofstream> files;
    for (const char* t : kTypes) files.emplace_back(dir / "csv" / (std::string(t) + ".csv"));
    for (uint64_t i = 0; i < nodes; ++i) {
      files[type_of(i)] << i << ",n" << i << "," << file_of(i) << "," << i % 97 << "," << i % 1000 << "\n";
    }
  }
  std::map<std::tuple<size_t, size_t, size_t>, std::ofstream> rel;
  for (const Edge& e : edges) {
    const auto key = std::make_tuple(e.type, type_of(e.src), type_of(e.dst));
    auto it = rel.find(key);
    if (it == rel.end()) {
      const std::string name = fmt::format("{}_{}_{}.csv", kEdgeTypes[e.type], kTypes[type_of(e.src)], kTypes[type_of(e.dst)]);
      it = rel.emplace(key, std::ofstream(dir / "csv" / name)).first;
    }
    it->second << e.src << "," << e.dst << "\n";
  }
  json spec;
  spec["csv_dir"] = (dir / "csv").string();
  spec["db_dir"] = (dir / "kuzu" / "db").string();
  spec["reps"] = reps;
  spec["node_tables"] = json::array();
  for (const char* t : kTypes) spec["node_tables"].push_back(t);
  spec["rel_tables"] = json::array();
  spec["rel_files"] = json::array();
  for (size_t et = 0; et < 3; ++et) {
    json pairs = json::array();
    for (const auto& [key, stream] : rel) {
      if (std::get<0>(key) != et) continue;
      pairs.push_back({kTypes[std::get<1>(key)], kTypes[std::get<2>(key)]});
      spec["rel_files"].push_back({{"table", kEdgeTypes[et]},
                                   {"from", kTypes[std::get<1>(key)]},
                                   {"to", kTypes[std::get<2>(key)]},
                                   {"file", fmt::format("{}_{}_{}.csv", kEdgeTypes[et], kTypes[std::get<1>(key)],
                                                        kTypes[std::get<2>(key)])}});
    }
    spec["rel_tables"].push_back({{"name", kEdgeTypes[et]}, {"pairs", pairs}});
  }
  for (auto& [key, stream] : rel) stream.close();
  spec["queries"] = json::array();
  for (const CypherCase& c : cases) spec["queries"].push_back({{"name", c.name}, {"text", c.reference}});
  return spec;
}

}  // namespace

int main() {
  const uint64_t nodes = std::max<uint64_t>(env_or("CYPHER_BENCH_NODES", 1'000'000), 2000);
  const uint64_t reps = std::max<uint64_t>(1, env_or("CYPHER_BENCH_REPS", 5));
  const bool reference = env_or("CYPHER_BENCH_REFERENCE", 1) != 0;
  // A FUNCTION node with a subtree below it in the CALLS tree.
  const uint64_t probe = 1000;
  const std::string probe_name = fmt::format("n{}", probe);
  const std::string lookup_name = fmt::format("n{}", (nodes / 2) / 100 * 100 + 1);  // a FUNCTION
  try {
    const std::vector<Edge> edges = make_edges(nodes);
    Bench bench(nodes, edges);
    std::printf("graph: %llu nodes, %zu edges\n", static_cast<unsigned long long>(nodes), edges.size());

    const std::vector<CypherCase> cases = {
        {"name equality", fmt::format("MATCH (f:FUNCTION) WHERE f.name = '{}' RETURN f.name, f.file", lookup_name),
         fmt::format("MATCH (f:`FUNCTION`) WHERE f.name = '{}' RETURN f.name, f.file", lookup_name), CypherCase::Sorted},
        {"count FUNCTION", "MATCH (n:FUNCTION) RETURN count(*)", "MATCH (n:`FUNCTION`) RETURN count(*)",
         CypherCase::Ordered},
        {"count by type", "MATCH (n) RETURN n.type, count(*)", "MATCH (n) RETURN label(n) AS t, count(*) AS c",
         CypherCase::Sorted},
        {"count CLASS", "MATCH (n:CLASS) RETURN count(*)", "MATCH (n:`CLASS`) RETURN count(*)", CypherCase::Ordered},
        {"metadata filter", "MATCH (n:CLASS) WHERE n.size > 50 RETURN count(*)",
         "MATCH (n:`CLASS`) WHERE n.size > 50 RETURN count(*)", CypherCase::Ordered},
        {"agg+order+limit", "MATCH (n:CLASS) RETURN n.file AS file, count(*) AS c ORDER BY c DESC, file LIMIT 10",
         "MATCH (n:`CLASS`) RETURN n.file AS file, count(*) AS c ORDER BY c DESC, file LIMIT 10", CypherCase::Ordered},
        {"top-10 property", "MATCH (n:VARIABLE) RETURN n.name, n.line ORDER BY n.line DESC, n.name LIMIT 10",
         "MATCH (n:`VARIABLE`) RETURN n.name, n.line ORDER BY n.line DESC, n.name LIMIT 10", CypherCase::Ordered},
        {"starts with", "MATCH (n:CLASS) WHERE n.name STARTS WITH 'n12' RETURN count(*)",
         "MATCH (n:`CLASS`) WHERE n.name STARTS WITH 'n12' RETURN count(*)", CypherCase::Ordered},
        {"one hop", fmt::format("MATCH (a:FUNCTION {{name: '{}'}})-[:CALLS]->(b) RETURN b.name", probe_name),
         fmt::format("MATCH (a:`FUNCTION` {{name: '{}'}})-[:CALLS]->(b) RETURN b.name", probe_name), CypherCase::Sorted},
        {"two hops",
         fmt::format("MATCH (a:FUNCTION {{name: '{}'}})-[:CALLS]->(b)-[:CALLS]->(c) RETURN c.name", probe_name),
         fmt::format("MATCH (a:`FUNCTION` {{name: '{}'}})-[:CALLS]->(b)-[:CALLS]->(c) RETURN c.name", probe_name),
         CypherCase::Sorted},
        {"*1..3", fmt::format("MATCH (a:FUNCTION {{name: '{}'}})-[:CALLS*1..3]->(c) RETURN c.name", probe_name),
         fmt::format("MATCH (a:`FUNCTION` {{name: '{}'}})-[:CALLS*1..3]->(c) RETURN c.name", probe_name),
         CypherCase::Sorted},
        {"* LIMIT 5", fmt::format("MATCH (a:FUNCTION {{name: '{}'}})-[:CALLS*]->(b) RETURN b.name LIMIT 5", probe_name),
         fmt::format("MATCH (a:`FUNCTION` {{name: '{}'}})-[:CALLS*1..30]->(b) RETURN b.name LIMIT 5", probe_name),
         CypherCase::Count},
    };

    const char* only_env = std::getenv("CYPHER_BENCH_ONLY");
    const std::string only = only_env ? only_env : "";
    // A comma-separated list of texts: a row runs when its name contains one.
    const auto wanted = [&](const std::string& name) {
      if (only.empty()) return true;
      size_t from = 0;
      for (;;) {
        const size_t comma = only.find(',', from);
        const std::string part = only.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        if (!part.empty() && name.find(part) != std::string::npos) return true;
        if (comma == std::string::npos) return false;
        from = comma + 1;
      }
    };
    // Each reference runs only for the rows wanted of it.
    const bool kuzu = reference && std::any_of(cases.begin(), cases.end(), [&](const CypherCase& c) { return wanted(c.name); });
    const bool closure_wanted = wanted("datalog closure");
    const bool sqlite_wanted = reference && (wanted("datalog reach") || closure_wanted);
    json ref;
    json sqlite;
    if (kuzu || sqlite_wanted) {
      const fs::path dir = bench.root() / "reference";
      json spec = write_reference_input(dir, nodes, edges, cases, reps);
      std::ofstream(dir / "spec.json") << spec.dump();
      if (kuzu) {
        ref = json::parse(run_command(fmt::format("node {}/kuzu/run_reference.js {}", QUOR_BENCH_DIR,
                                                  (dir / "spec.json").string())));
      }
      {
        std::ofstream calls(dir / "calls.csv");
        for (const Edge& e : edges) {
          if (e.type == 0) calls << e.src << "," << e.dst << "\n";
        }
      }
      if (sqlite_wanted) {
        sqlite = json::parse(run_command(fmt::format("python3 {}/cypher_bench_sqlite.py {} {} {} {} {}", QUOR_BENCH_DIR,
                                                     (dir / "calls.csv").string(), (dir / "sqlite.db").string(),
                                                     probe, reps, closure_wanted ? 1 : 0)));
      }
    }

    const double ref_load = kuzu ? ref["load_ms"].get<double>() / 1000 : 0;
    std::printf("%-18s %12s %12s %8s %8s %s\n", "work", "server", "reference", "ratio", "rows", "rows agree");
    std::printf("%-18s %10.1f s %10.1f s %8.2f\n", "bulk load", bench.load_seconds(), ref_load,
                ref_load > 0 ? bench.load_seconds() / ref_load : 0.0);
    const double ref_disk = kuzu ? ref["disk_bytes"].get<double>() / 1e6 : 0;
    std::printf("%-18s %9.0f MB %9.0f MB %8.2f\n", "size on disk", bench.disk_bytes() / 1e6, ref_disk,
                ref_disk > 0 ? bench.disk_bytes() / 1e6 / ref_disk : 0.0);
    for (size_t i = 0; i < cases.size(); ++i) {
      const CypherCase& c = cases[i];
      if (!wanted(c.name)) continue;
      const Bench::Outcome out = bench.timed(Request::CypherQuery{c.server, false}, reps);
      std::string agree = "-";
      double ref_ms = 0;
      if (reference) {
        const json& r = ref["queries"][i];
        ref_ms = r["ms"].get<double>();
        if (!r["error"].get<std::string>().empty()) {
          agree = "reference: " + r["error"].get<std::string>();
        } else if (out.error.empty()) {
          const bool same = c.compare == CypherCase::Count
                                ? out.count == r["rows"].size()
                                : row_texts(out.rows, c.compare == CypherCase::Sorted) ==
                                      row_texts(r["rows"], c.compare == CypherCase::Sorted);
          agree = same ? "yes" : "NO";
        }
      }
      std::printf("%-18s %9.2f ms %9.2f ms %8.2f %8zu %s\n", c.name, out.ms, ref_ms, ref_ms > 0 ? out.ms / ref_ms : 0.0,
                  out.count, agree.c_str());
      if (out.chunks > 1) std::printf("  reply: %zu rows in %zu chunks\n", out.count, out.chunks);
      if (!out.error.empty()) std::printf("  server: %s\n", out.error.c_str());
      std::fflush(stdout);
    }

    // findByAttr by name: the server alone.
    quor::protocol::WireAttrQuery by_name;
    by_name.name = lookup_name;
    const Bench::Outcome lookup = bench.timed(Request::FindByAttr{by_name}, wanted("findByAttr") ? reps : 0);
    if (wanted("findByAttr")) std::printf("%-18s %9.3f ms %12s %8s %8zu %s\n", "findByAttr name", lookup.ms, "", "", lookup.count,
                lookup.error.c_str());

    // Datalog beside SQLite's recursive CTEs over the CALLS edges.
    const std::string reach = fmt::format(R"(reach(Y) :- attr(S, "name", "{}"), edge(S, Y, "CALLS").
                                             reach(Z) :- reach(Y), edge(Y, Z, "CALLS").)",
                                          probe_name);
    const std::string closure = R"(path(X, Y) :- edge(X, Y, "CALLS").
                                   path(X, Z) :- path(X, Y), edge(Y, Z, "CALLS").)";
    const std::pair<const char*, std::string> datalog[] = {{"datalog reach", reach}, {"datalog closure", closure}};
    const char* sqlite_keys[] = {"reach", "closure"};
    for (size_t i = 0; i < 2; ++i) {
      if (!wanted(datalog[i].first)) continue;
      const Bench::Outcome out = bench.timed(Request::ExecuteDatalog{datalog[i].second, false}, i == 0 ? reps : 1);
      double ref_ms = 0;
      std::string agree = "-";
      if (reference) {
        ref_ms = sqlite[sqlite_keys[i]]["ms"].get<double>();
        agree = out.error.empty() && out.count == sqlite[sqlite_keys[i]]["count"].get<size_t>() ? "yes" : "NO";
      }
      std::printf("%-18s %9.2f ms %9.2f ms %8.2f %8zu %s (sqlite)\n", datalog[i].first, out.ms, ref_ms,
                  ref_ms > 0 ? out.ms / ref_ms : 0.0, out.count, agree.c_str());
      if (out.chunks > 1) std::printf("  reply: %zu rows in %zu chunks\n", out.count, out.chunks);
      if (!out.error.empty()) std::printf("  server: %s\n", out.error.c_str());
      std::fflush(stdout);
    }

    // The first reach query after a restart on the same database (its
    // files in the page cache), beside SQLite's first CTE on a freshly
    // opened database.
    if (wanted("datalog reach")) {
      const double restart_ms = bench.restart();
      std::printf("%-18s %9.0f ms\n", "restart", restart_ms);
      const Bench::Outcome out = bench.run(Request::ExecuteDatalog{reach, false});
      const Bench::Outcome next = bench.run(Request::ExecuteDatalog{reach, false});
      double ref_ms = 0;
      std::string agree = "-";
      if (reference) {
        ref_ms = sqlite["reach_first"]["ms"].get<double>();
        agree = out.error.empty() && out.count == sqlite["reach_first"]["count"].get<size_t>() ? "yes" : "NO";
      }
      std::printf("%-18s %9.2f ms %9.2f ms %8.2f %8zu %s (sqlite, first after opening)\n", "datalog reach 1st",
                  out.ms, ref_ms, ref_ms > 0 ? out.ms / ref_ms : 0.0, out.count, agree.c_str());
      std::printf("%-18s %9.2f ms %12s %8s %8zu\n", "  then", next.ms, "", "", next.count);
      if (!out.error.empty()) std::printf("  server: %s\n", out.error.c_str());
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cypher_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
