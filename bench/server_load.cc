// Load on a running quor-server: many socket clients at once (1, 8 and 32),
// each sending a mix of point reads, edge reads, counts and small commits
// back to back, against a server this program starts on a temporary
// directory. Reports requests per second and p50/p99 latency per level,
// beside the same clients sending only `ping` (the protocol's round-trip
// floor) as the baseline; "ratio" is mixed over ping throughput. Latencies
// are given for the whole mix and for reads and commits apart. A second
// table gives the same levels sending only `getNode`, beside the same ping.
//
// Then durable ingest: 2,000 files of 100 nodes and 150 edges each, 20 files
// per `commitBatch` (frames encoded before the clock), into a fresh server by
// 1 and by 8 clients committing disjoint files, beside SQLite (WAL,
// synchronous=NORMAL) writing the same records into node and edge tables
// with 5 indexes in one transaction per 20 files, each transaction first
// deleting what the tables held for its files, as a commit replaces them.
//
// Memory (only when asked for): the server's resident memory after loading
// MEMORY_NODES nodes (default 1,000,000) with three edges each over the
// socket in a bulk load (commitBatch of 20 files of 500 nodes, then
// endBulkLoad, which compacts), and after a restart on that store, before and
// after a round of reads; the raw size of the records sent is the baseline.
//
// Usage: server_load [quor-server binary] [seconds per level] [all|load|reads|mixed|ingest|memory] [clients]
// ("reads": the ping and getNode levels alone; "mixed": the ping and mixed levels;
// clients: the load levels to run, as a comma-separated list of client counts,
// 1,8,32 by default)
// The client is a plain blocking socket client with a hand-written encoder
// for the few request shapes it sends, so that the figures measure the
// server, not a client library.
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "protocol/frame.h"

#ifndef QUOR_SERVER_BINARY
#define QUOR_SERVER_BINARY "quor-server"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kSeedNodes = 20000;
constexpr int kNodesPerCommit = 10;

// Minimal MessagePack writer for maps of texts, arrays and booleans.
class Pack {
 public:
  Pack& map(uint32_t n) { return header(0x80, 0xde, 0xdf, n); }
  Pack& array(uint32_t n) { return header(0x90, 0xdc, 0xdd, n); }
  Pack& str(std::string_view s) {
    const auto n = static_cast<uint32_t>(s.size());
    if (n < 32) {
      out_.push_back(static_cast<char>(0xa0 | n));
    } else if (n < 256) {
      out_.push_back(static_cast<char>(0xd9));
      out_.push_back(static_cast<char>(n));
    } else {
      out_.push_back(static_cast<char>(0xdb));
      be32(n);
    }
    out_.append(s);
    return *this;
  }
  Pack& kv(std::string_view k, std::string_view v) { return str(k).str(v); }
  std::string take() { return std::move(out_); }

 private:
  Pack& header(uint8_t fix, uint8_t w16, uint8_t w32, uint32_t n) {
    if (n < 16) {
      out_.push_back(static_cast<char>(fix | n));
    } else if (n < 65536) {
      out_.push_back(static_cast<char>(w16));
      out_.push_back(static_cast<char>(n >> 8));
      out_.push_back(static_cast<char>(n));
    } else {
      out_.push_back(static_cast<char>(w32));
      be32(n);
    }
    return *this;
  }
  void be32(uint32_t n) {
    const uint32_t be = htonl(n);
    out_.append(reinterpret_cast<const char*>(&be), 4);
  }
  std::string out_;
};

std::string commit_request(int first_id, int count, const std::string& file) {
  Pack p;
  p.map(4).kv("cmd", "commitBatch");
  p.str("changedFiles").array(1).str(file);
  p.str("nodes").array(static_cast<uint32_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string id = std::to_string(first_id + i);
    p.map(4).kv("id", id).kv("nodeType", "FUNCTION").kv("name", "fn" + id).kv("file", file);
  }
  p.str("edges").array(static_cast<uint32_t>(count > 1 ? count - 1 : 0));
  for (int i = 0; i + 1 < count; ++i)
    p.map(3).kv("src", std::to_string(first_id + i)).kv("dst", std::to_string(first_id + i + 1)).kv("edgeType",
                                                                                                    "CALLS");
  return p.take();
}

std::string id_request(std::string_view cmd, int id) {
  return Pack().map(2).kv("cmd", cmd).kv("id", std::to_string(id)).take();
}

std::string unit_request(std::string_view cmd) { return Pack().map(1).kv("cmd", cmd).take(); }

// One blocking connection; exchange() sends a frame and reads its reply.
class Connection {
 public:
  static std::optional<Connection> open(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return std::nullopt;
    }
    return Connection(fd);
  }
  Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Connection& operator=(Connection&&) = delete;
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The reply payload, or none when the connection failed. The header and
  // the payload go out in one write without being copied together: a batch
  // frame is most of a megabyte, and the copy (with the fresh pages it
  // takes) would be timed as the server's.
  std::optional<std::string> exchange(const std::string& payload) {
    if (!quor::protocol::write_frame(fd_, payload).ok()) return std::nullopt;
    char header[4];
    if (!read_all(header, 4)) return std::nullopt;
    uint32_t n;
    std::memcpy(&n, header, 4);
    std::string reply(ntohl(n), '\0');
    if (!read_all(reply.data(), reply.size())) return std::nullopt;
    return reply;
  }

 private:
  explicit Connection(int fd) : fd_(fd) {}
  bool read_all(char* p, size_t n) {
    while (n > 0) {
      const ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }
  int fd_;
};

// The "count" of a count reply (a MessagePack unsigned integer), if any.
std::optional<uint64_t> count_of(const std::string& reply) {
  const size_t at = reply.find("\xa5" "count");
  if (at == std::string::npos || at + 6 >= reply.size()) return std::nullopt;
  const auto* p = reinterpret_cast<const uint8_t*>(reply.data()) + at + 6;
  const size_t left = reply.size() - at - 6;
  if (p[0] < 0x80) return p[0];
  const size_t width = p[0] >= 0xcc && p[0] <= 0xcf ? size_t{1} << (p[0] - 0xcc) : 0;
  if (width == 0 || left < 1 + width) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 1; i <= width; ++i) v = (v << 8) | p[i];
  return v;
}

bool is_error_reply(const std::string& reply) { return reply.find("\xa5" "error") != std::string::npos; }

// The server process on a temporary directory, stopped with SIGTERM (then
// SIGKILL) and its directory removed by the destructor.
class ServerProcess {
 public:
  // With a directory, the server runs on it and leaves it in place (a
  // restart on the same store); without one, on a new temporary directory.
  explicit ServerProcess(const std::string& binary, const fs::path& reuse = {}) {
    if (reuse.empty()) {
      char tmpl[] = "/tmp/qloadXXXXXX";
      if (!::mkdtemp(tmpl)) return;
      dir_ = tmpl;
      owns_dir_ = true;
    } else {
      dir_ = reuse;
    }
    socket_ = (dir_ / "s.sock").string();
    const std::string db = (dir_ / "proj" / "db").string();
    const std::string data = (dir_ / "data").string();
    const std::string log = (dir_ / "server.log").string();
    // The child would write out what stdout still buffers when it reopens it.
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      std::freopen(log.c_str(), "w", stderr);
      std::freopen(log.c_str(), "a", stdout);
      ::execl(binary.c_str(), binary.c_str(), db.c_str(), "--socket", socket_.c_str(), "--data-dir", data.c_str(),
              static_cast<char*>(nullptr));
      std::_Exit(127);
    }
  }
  ~ServerProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    std::error_code ignored;
    if (owns_dir_ && !dir_.empty()) fs::remove_all(dir_, ignored);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits until a client is served (at most about 20 ms x tries); false when
  // the server never came up.
  bool wait_ready(int tries = 300) const {
    if (pid_ <= 0) return false;
    for (int i = 0; i < tries; ++i) {
      if (auto c = Connection::open(socket_)) {
        if (auto r = c->exchange(unit_request("nodeCount")); r && !is_error_reply(*r)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  const std::string& socket_path() const { return socket_; }
  pid_t pid() const { return pid_; }

 private:
  fs::path dir_;
  bool owns_dir_ = false;
  std::string socket_;
  pid_t pid_ = -1;
};

struct LevelResult {
  double requests_per_s = 0;
  double p50_us = 0;
  double p99_us = 0;
  double read_p50_us = 0;
  double read_p99_us = 0;
  double commit_p50_us = 0;
  double commit_p99_us = 0;
  uint64_t requests = 0;
  uint64_t errors = 0;
  // Mixed level: the p99 of each read command apart, in kReadKinds order.
  std::vector<double> read_kind_p99_us;
};

// The read commands of the mixed level, in the order of its split.
constexpr std::string_view kReadKinds[] = {"getNode", "getOutgoingEdges", "nodeExists", "nodeCount"};

double percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

enum class Load { Ping, Mixed, GetNode };

// Runs `clients` connections for `seconds`. Mixed: 20% commits of 10 nodes,
// 40% getNode, 25% getOutgoingEdges, 10% nodeExists, 5% nodeCount; GetNode:
// only getNode of seeded nodes; Ping: only ping.
LevelResult run_level(const std::string& socket, int clients, double seconds, Load load, std::atomic<int>& next_id) {
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::vector<std::vector<double>> commit_latencies(static_cast<size_t>(clients));
  // Per client, the read command (index into kReadKinds) of each latency.
  std::vector<std::vector<uint8_t>> kinds(static_cast<size_t>(clients));
  std::vector<uint64_t> errors(static_cast<size_t>(clients), 0);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  const auto started = Clock::now();
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      auto conn = Connection::open(socket);
      if (!conn) {
        ++errors[static_cast<size_t>(t)];
        return;
      }
      std::mt19937 rng(static_cast<uint32_t>(t * 7919 + 1));
      std::uniform_int_distribution<int> pick(0, 99), node(1, kSeedNodes);
      const std::string ping = unit_request("ping");
      while (!stop.load(std::memory_order_relaxed)) {
        std::string request;
        bool is_commit = false;
        uint8_t kind = 0;
        if (load == Load::Ping) {
          request = ping;
        } else if (load == Load::GetNode) {
          request = id_request("getNode", node(rng));
        } else {
          const int p = pick(rng);
          if (p < 20) {
            is_commit = true;
            const int first = next_id.fetch_add(kNodesPerCommit);
            request = commit_request(first, kNodesPerCommit, fmt::format("load/{}.py", first));
          } else if (p < 60) {
            request = id_request("getNode", node(rng));
          } else if (p < 85) {
            kind = 1;
            request = id_request("getOutgoingEdges", node(rng));
          } else if (p < 95) {
            kind = 2;
            request = id_request("nodeExists", node(rng));
          } else {
            kind = 3;
            request = unit_request("nodeCount");
          }
        }
        const auto t0 = Clock::now();
        auto reply = conn->exchange(request);
        const auto t1 = Clock::now();
        if (!reply) {
          ++errors[static_cast<size_t>(t)];
          return;
        }
        if (is_error_reply(*reply)) ++errors[static_cast<size_t>(t)];
        const double us = std::chrono::duration<double, std::micro>(t1 - t0).count();
        if (is_commit) {
          commit_latencies[static_cast<size_t>(t)].push_back(us);
        } else {
          latencies[static_cast<size_t>(t)].push_back(us);
          kinds[static_cast<size_t>(t)].push_back(kind);
        }
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : threads) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> reads, commits;
  std::vector<std::vector<double>> by_kind(std::size(kReadKinds));
  LevelResult r;
  for (size_t t = 0; t < latencies.size(); ++t) {
    for (size_t i = 0; i < latencies[t].size(); ++i) by_kind[kinds[t][i]].push_back(latencies[t][i]);
    reads.insert(reads.end(), latencies[t].begin(), latencies[t].end());
    commits.insert(commits.end(), commit_latencies[t].begin(), commit_latencies[t].end());
    r.errors += errors[t];
  }
  if (load == Load::Mixed)
    for (auto& v : by_kind) r.read_kind_p99_us.push_back(percentile(v, 0.99));
  r.read_p50_us = percentile(reads, 0.50);
  r.read_p99_us = percentile(reads, 0.99);
  r.commit_p50_us = percentile(commits, 0.50);
  r.commit_p99_us = percentile(commits, 0.99);
  std::vector<double> all = std::move(reads);
  all.insert(all.end(), commits.begin(), commits.end());
  r.requests = all.size();
  r.requests_per_s = static_cast<double>(all.size()) / elapsed;
  r.p50_us = percentile(all, 0.50);
  r.p99_us = percentile(all, 0.99);
  return r;
}

bool seed(const std::string& socket) {
  auto conn = Connection::open(socket);
  if (!conn) return false;
  constexpr int kPerBatch = 2000;
  for (int first = 1; first <= kSeedNodes; first += kPerBatch) {
    auto reply = conn->exchange(commit_request(first, kPerBatch, fmt::format("seed/{}.py", first)));
    if (!reply || is_error_reply(*reply)) return false;
  }
  auto flushed = conn->exchange(unit_request("flush"));
  return flushed && !is_error_reply(*flushed);
}

// --- durable ingest ---------------------------------------------------------

constexpr int kIngestFiles = 2000;
constexpr int kNodesPerFile = 100;
constexpr int kEdgesPerFile = 150;
constexpr int kFilesPerCommit = 20;

struct IngestNode {
  std::string id, semantic_id, node_type, name, file, metadata;
};
struct IngestEdge {
  std::string src, dst, edge_type;
};
struct IngestBatch {
  std::vector<std::string> files;
  std::vector<IngestNode> nodes;
  std::vector<IngestEdge> edges;
  std::string frame;  // the commitBatch request
};

std::vector<IngestBatch> ingest_batches() {
  std::vector<IngestBatch> batches;
  for (int first = 0; first < kIngestFiles; first += kFilesPerCommit) {
    IngestBatch b;
    for (int f = first; f < first + kFilesPerCommit; ++f) {
      const std::string file = fmt::format("src/pkg_{}/module_{}.py", f / 10, f);
      b.files.push_back(file);
      // As the analyzers send them: a node's id is its semantic id, and
      // edges name their ends by semantic id too.
      const auto type_of = [](int i) { return i == 0 ? "MODULE" : i % 10 == 0 ? "CLASS" : "FUNCTION"; };
      const auto id = [&](int i) { return fmt::format("{}->{}->fn_{}", file, type_of(i), i); };
      for (int i = 0; i < kNodesPerFile; ++i) {
        b.nodes.push_back({id(i), id(i), type_of(i), fmt::format("fn_{}", i), file,
                           fmt::format("{{\"line\":{},\"column\":4}}", i * 3 + 1)});
      }
      // Distinct (src, dst, type) triples: the destination shifts by one for
      // the second round over the sources.
      for (int i = 0; i < kEdgesPerFile; ++i) {
        b.edges.push_back({id(i % kNodesPerFile), id((i * 7 + 1 + i / kNodesPerFile) % kNodesPerFile),
                           i % 3 == 0 ? "CONTAINS" : "CALLS"});
      }
    }
    Pack p;
    p.map(4).kv("cmd", "commitBatch");
    p.str("changedFiles").array(static_cast<uint32_t>(b.files.size()));
    for (const std::string& f : b.files) p.str(f);
    p.str("nodes").array(static_cast<uint32_t>(b.nodes.size()));
    for (const IngestNode& n : b.nodes) {
      p.map(6).kv("id", n.id).kv("semanticId", n.semantic_id).kv("nodeType", n.node_type).kv("name", n.name);
      p.kv("file", n.file).kv("metadata", n.metadata);
    }
    p.str("edges").array(static_cast<uint32_t>(b.edges.size()));
    for (const IngestEdge& e : b.edges) p.map(3).kv("src", e.src).kv("dst", e.dst).kv("edgeType", e.edge_type);
    b.frame = p.take();
    batches.push_back(std::move(b));
  }
  return batches;
}

constexpr double kIngestRecords = static_cast<double>(kIngestFiles) * (kNodesPerFile + kEdgesPerFile);

struct IngestResult {
  double records_per_s = 0;
  double commit_p50_ms = 0;
  double commit_p99_ms = 0;
  uint64_t errors = 0;
};

// All batches into a fresh server, client t sending batches t, t + clients, ...
IngestResult ingest_over_socket(const std::string& binary, const std::vector<IngestBatch>& batches, int clients) {
  IngestResult out;
  const ServerProcess server(binary);
  if (!server.wait_ready()) {
    out.errors = 1;
    return out;
  }
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::vector<uint64_t> errors(static_cast<size_t>(clients), 0);
  std::barrier start(clients + 1);
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&, t] {
      auto conn = Connection::open(server.socket_path());
      start.arrive_and_wait();
      if (!conn) {
        ++errors[static_cast<size_t>(t)];
        return;
      }
      for (size_t b = static_cast<size_t>(t); b < batches.size(); b += static_cast<size_t>(clients)) {
        const auto t0 = Clock::now();
        auto reply = conn->exchange(batches[b].frame);
        latencies[static_cast<size_t>(t)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        if (!reply || is_error_reply(*reply)) ++errors[static_cast<size_t>(t)];
        if (!reply) return;
      }
    });
  }
  start.arrive_and_wait();
  const auto started = Clock::now();
  for (auto& th : threads) th.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  std::vector<double> all;
  for (size_t t = 0; t < latencies.size(); ++t) {
    all.insert(all.end(), latencies[t].begin(), latencies[t].end());
    out.errors += errors[t];
  }
  out.records_per_s = kIngestRecords / elapsed;
  out.commit_p50_ms = percentile(all, 0.50);
  out.commit_p99_ms = percentile(all, 0.99);
  // Every node and edge must have arrived.
  auto conn = Connection::open(server.socket_path());
  const auto reply = conn ? conn->exchange(unit_request("nodeCount")) : std::nullopt;
  if (!reply || count_of(*reply) != static_cast<uint64_t>(kIngestFiles) * kNodesPerFile) ++out.errors;
  const auto edges = conn ? conn->exchange(unit_request("edgeCount")) : std::nullopt;
  if (!edges || count_of(*edges) != static_cast<uint64_t>(kIngestFiles) * kEdgesPerFile) ++out.errors;
  return out;
}

// The same batches through SQLite's C library into a file database.
IngestResult ingest_sqlite(const std::vector<IngestBatch>& batches) {
  IngestResult out;
  char tmpl[] = "/tmp/qsqlXXXXXX";
  if (!::mkdtemp(tmpl)) {
    out.errors = 1;
    return out;
  }
  const fs::path dir = tmpl;
  sqlite3* db = nullptr;
  const auto exec = [&](const char* sql) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) ++out.errors;
  };
  if (sqlite3_open((dir / "ingest.db").c_str(), &db) != SQLITE_OK) ++out.errors;
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=NORMAL");
  exec("CREATE TABLE nodes(id TEXT PRIMARY KEY, semantic_id TEXT, node_type TEXT, name TEXT, file TEXT, metadata TEXT)");
  exec("CREATE TABLE edges(src TEXT, dst TEXT, edge_type TEXT, metadata TEXT)");
  // With the primary key, five indexes: node id, file, type; edge source, destination.
  exec("CREATE INDEX nodes_file ON nodes(file)");
  exec("CREATE INDEX nodes_type ON nodes(node_type)");
  exec("CREATE INDEX edges_src ON edges(src)");
  exec("CREATE INDEX edges_dst ON edges(dst)");
  sqlite3_stmt* del_edges = nullptr;
  sqlite3_stmt* del_nodes = nullptr;
  sqlite3_stmt* ins_node = nullptr;
  sqlite3_stmt* ins_edge = nullptr;
  sqlite3_prepare_v2(db, "DELETE FROM edges WHERE src IN (SELECT id FROM nodes WHERE file = ?1)", -1, &del_edges,
                     nullptr);
  sqlite3_prepare_v2(db, "DELETE FROM nodes WHERE file = ?1", -1, &del_nodes, nullptr);
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO nodes VALUES(?1, ?2, ?3, ?4, ?5, ?6)", -1, &ins_node, nullptr);
  sqlite3_prepare_v2(db, "INSERT INTO edges VALUES(?1, ?2, ?3, NULL)", -1, &ins_edge, nullptr);
  const auto run = [&](sqlite3_stmt* st) {
    if (sqlite3_step(st) != SQLITE_DONE) ++out.errors;
    sqlite3_reset(st);
  };
  const auto text = [](sqlite3_stmt* st, int i, const std::string& v) {
    sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
  };
  std::vector<double> latencies;
  const auto started = Clock::now();
  for (const IngestBatch& b : batches) {
    const auto t0 = Clock::now();
    exec("BEGIN");
    for (const std::string& f : b.files) {
      text(del_edges, 1, f);
      run(del_edges);
      text(del_nodes, 1, f);
      run(del_nodes);
    }
    for (const IngestNode& n : b.nodes) {
      text(ins_node, 1, n.id);
      text(ins_node, 2, n.semantic_id);
      text(ins_node, 3, n.node_type);
      text(ins_node, 4, n.name);
      text(ins_node, 5, n.file);
      text(ins_node, 6, n.metadata);
      run(ins_node);
    }
    for (const IngestEdge& e : b.edges) {
      text(ins_edge, 1, e.src);
      text(ins_edge, 2, e.dst);
      text(ins_edge, 3, e.edge_type);
      run(ins_edge);
    }
    exec("COMMIT");
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  for (sqlite3_stmt* st : {del_edges, del_nodes, ins_node, ins_edge}) sqlite3_finalize(st);
  sqlite3_close(db);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  out.records_per_s = kIngestRecords / elapsed;
  out.commit_p50_ms = percentile(latencies, 0.50);
  out.commit_p99_ms = percentile(latencies, 0.99);
  return out;
}

// The load levels against one seeded server; 0 when no request failed.
// The ping levels always run; the getNode and the mixed levels as asked.
int run_load(const std::string& binary, double seconds, bool getnode_levels, bool mixed_levels,
             const std::vector<int>& client_levels) {
  const ServerProcess server(binary);
  if (!server.wait_ready()) {
    std::fprintf(stderr, "server_load: %s did not start\n", binary.c_str());
    return 1;
  }
  if (!seed(server.socket_path())) {
    std::fprintf(stderr, "server_load: seeding failed\n");
    return 1;
  }
  std::atomic<int> next_id{kSeedNodes + 1};
  std::printf("quor-server load: %d seeded nodes, %.1f s per level; mix = 20%% commits of %d nodes, 80%% reads\n",
              kSeedNodes, seconds, kNodesPerCommit);
  std::printf("%7s %11s %8s %8s %9s %9s %10s %10s %11s %9s %7s %6s\n", "clients", "mixed req/s", "p50 us",
              "p99 us", "read p50", "read p99", "commit p50", "commit p99", "ping req/s", "ping p99", "ratio",
              "errors");
  int status = 0;
  // The getNode levels run first, on the seeded store alone; the mixed
  // levels then add their commits.
  struct Level {
    int clients;
    LevelResult ping, reads;
  };
  std::vector<Level> levels;
  for (const int clients : client_levels) {
    Level level{clients, run_level(server.socket_path(), clients, seconds / 2, Load::Ping, next_id), {}};
    if (getnode_levels) level.reads = run_level(server.socket_path(), clients, seconds, Load::GetNode, next_id);
    if (level.ping.errors + level.reads.errors > 0) status = 1;
    levels.push_back(level);
  }
  std::vector<LevelResult> mixed_results;
  for (const Level& level : levels) {
    if (!mixed_levels) break;
    const LevelResult mixed = run_level(server.socket_path(), level.clients, seconds, Load::Mixed, next_id);
    const LevelResult& ping = level.ping;
    const double ratio = ping.requests_per_s > 0 ? mixed.requests_per_s / ping.requests_per_s : 0;
    std::printf("%7d %11.0f %8.0f %8.0f %9.0f %9.0f %10.0f %10.0f %11.0f %9.0f %7.3f %6llu\n", level.clients,
                mixed.requests_per_s, mixed.p50_us, mixed.p99_us, mixed.read_p50_us, mixed.read_p99_us,
                mixed.commit_p50_us, mixed.commit_p99_us, ping.requests_per_s, ping.p99_us, ratio,
                static_cast<unsigned long long>(mixed.errors + ping.errors));
    if (mixed.errors > 0) status = 1;
    mixed_results.push_back(mixed);
  }
  if (!mixed_results.empty()) {
    std::printf("\nmixed levels, read p99 by command (us)\n%7s", "clients");
    for (const std::string_view kind : kReadKinds) std::printf(" %16.*s", static_cast<int>(kind.size()), kind.data());
    std::printf("\n");
    for (size_t i = 0; i < mixed_results.size(); ++i) {
      std::printf("%7d", levels[i].clients);
      for (const double p99 : mixed_results[i].read_kind_p99_us) std::printf(" %16.0f", p99);
      std::printf("\n");
    }
  }
  std::printf("\ngetNode only, on the seeded store (run before the mixed levels)\n");
  std::printf("%7s %11s %8s %8s %11s %7s %6s\n", "clients", "getNode/s", "p50 us", "p99 us", "ping req/s", "ratio",
              "errors");
  for (const Level& level : levels) {
    const double ratio = level.ping.requests_per_s > 0 ? level.reads.requests_per_s / level.ping.requests_per_s : 0;
    std::printf("%7d %11.0f %8.0f %8.0f %11.0f %7.3f %6llu\n", level.clients, level.reads.requests_per_s,
                level.reads.p50_us, level.reads.p99_us, level.ping.requests_per_s, ratio,
                static_cast<unsigned long long>(level.reads.errors));
  }
  if (getnode_levels && !mixed_results.empty()) {
    std::printf("\nread p99 beside commits (mixed) over getNode-only p99\n");
    for (size_t i = 0; i < mixed_results.size(); ++i) {
      const double only = levels[i].reads.p99_us;
      std::printf("%7d clients: %.0f / %.0f us = %.2fx\n", levels[i].clients, mixed_results[i].read_p99_us, only,
                  only > 0 ? mixed_results[i].read_p99_us / only : 0.0);
    }
    // The same command on both sides: the mixed read p99 above spans four
    // read commands, some of which cost more than a getNode on their own.
    std::printf("\ngetNode p99 beside commits (mixed) over getNode-only p99\n");
    for (size_t i = 0; i < mixed_results.size(); ++i) {
      const double only = levels[i].reads.p99_us;
      const double beside = mixed_results[i].read_kind_p99_us.front();
      std::printf("%7d clients: %.0f / %.0f us = %.2fx\n", levels[i].clients, beside, only,
                  only > 0 ? beside / only : 0.0);
    }
  }
  return status;
}

// Durable ingest into fresh servers beside SQLite; 0 when nothing failed.
int run_ingest(const std::string& binary) {
  int status = 0;
  const std::vector<IngestBatch> batches = ingest_batches();
  const IngestResult sqlite = ingest_sqlite(batches);
  std::printf("durable ingest: %d files x (%d nodes + %d edges), %d files per commitBatch, %.0f records\n",
              kIngestFiles, kNodesPerFile, kEdgesPerFile, kFilesPerCommit, kIngestRecords);
  std::printf("%7s %11s %13s %13s %11s %7s %6s\n", "clients", "records/s", "commit p50 ms", "commit p99 ms",
              "sqlite r/s", "ratio", "errors");
  for (const int clients : {1, 8}) {
    const IngestResult ours = ingest_over_socket(binary, batches, clients);
    const double ratio = sqlite.records_per_s > 0 ? ours.records_per_s / sqlite.records_per_s : 0;
    std::printf("%7d %11.0f %13.1f %13.1f %11.0f %7.3f %6llu\n", clients, ours.records_per_s, ours.commit_p50_ms,
                ours.commit_p99_ms, sqlite.records_per_s, ratio,
                static_cast<unsigned long long>(ours.errors + sqlite.errors));
    if (ours.errors + sqlite.errors > 0) status = 1;
  }
  return status;
}

// --- memory -------------------------------------------------------------------

constexpr int kMemoryNodesPerFile = 500;
constexpr int kMemoryFilesPerCommit = 20;
constexpr int kMemoryEdgesPerNode = 3;

// A process's current and peak resident memory in KiB, from /proc, and the
// current one split into anonymous memory and mapped file pages (the segment
// files).
struct Resident {
  uint64_t rss_kib = 0;
  uint64_t peak_kib = 0;
  uint64_t anon_kib = 0;
  uint64_t file_kib = 0;
};

Resident resident_of(pid_t pid) {
  Resident r;
  FILE* f = std::fopen(fmt::format("/proc/{}/status", pid).c_str(), "r");
  if (f == nullptr) return r;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long kib = 0;
    if (std::sscanf(line, "VmRSS: %llu kB", &kib) == 1) r.rss_kib = kib;
    if (std::sscanf(line, "VmHWM: %llu kB", &kib) == 1) r.peak_kib = kib;
    if (std::sscanf(line, "RssAnon: %llu kB", &kib) == 1) r.anon_kib = kib;
    if (std::sscanf(line, "RssFile: %llu kB", &kib) == 1) r.file_kib = kib;
  }
  std::fclose(f);
  return r;
}

uint64_t memory_nodes_from_env() {
  const char* text = std::getenv("MEMORY_NODES");
  if (text == nullptr || *text == '\0') return 1'000'000;
  return std::max<uint64_t>(std::strtoull(text, nullptr, 10), kMemoryNodesPerFile * kMemoryFilesPerCommit);
}

// One commitBatch of files [first_file, first_file + kMemoryFilesPerCommit):
// node i of the graph is named by its number; its edges go to the next node
// and to two others drawn from i. Adds the bytes of the record texts to raw.
std::string memory_batch(uint64_t first_file, uint64_t nodes, uint64_t& raw) {
  const uint64_t first = first_file * kMemoryNodesPerFile;
  const uint64_t last = std::min(nodes, first + kMemoryFilesPerCommit * kMemoryNodesPerFile);
  Pack p;
  p.map(4).kv("cmd", "commitBatch");
  const uint64_t files = (last - first + kMemoryNodesPerFile - 1) / kMemoryNodesPerFile;
  p.str("changedFiles").array(static_cast<uint32_t>(files));
  auto file_of = [](uint64_t i) { return fmt::format("src/pkg_{}/module_{}.py", i / 5000, i / kMemoryNodesPerFile); };
  for (uint64_t f = 0; f < files; ++f) p.str(file_of(first + f * kMemoryNodesPerFile));
  p.str("nodes").array(static_cast<uint32_t>(last - first));
  for (uint64_t i = first; i < last; ++i) {
    const std::string id = std::to_string(i + 1), name = fmt::format("symbol_{}", i), file = file_of(i);
    raw += id.size() + name.size() + file.size() + 8;
    p.map(4).kv("id", id).kv("nodeType", "FUNCTION").kv("name", name).kv("file", file);
  }
  p.str("edges").array(static_cast<uint32_t>((last - first) * kMemoryEdgesPerNode));
  for (uint64_t i = first; i < last; ++i) {
    const uint64_t targets[kMemoryEdgesPerNode] = {(i + 1) % nodes, (i * 2654435761u + 7) % nodes,
                                                   (i * 40503u + 11) % nodes};
    for (int j = 0; j < kMemoryEdgesPerNode; ++j) {
      const std::string src = std::to_string(i + 1), dst = std::to_string(targets[j] + 1);
      const char* type = j == 0 ? "CALLS" : j == 1 ? "IMPORTS" : "CONTAINS";
      raw += src.size() + dst.size() + std::strlen(type);
      p.map(3).kv("src", src).kv("dst", dst).kv("edgeType", type);
    }
  }
  return p.take();
}

bool ok_reply(Connection& conn, const std::string& request) {
  auto reply = conn.exchange(request);
  return reply && !is_error_reply(*reply);
}

// A round of reads over the whole store: getNode and getOutgoingEdges of
// spread ids, and the node count.
bool read_round(const std::string& socket, uint64_t nodes) {
  auto conn = Connection::open(socket);
  if (!conn) return false;
  for (uint64_t k = 0; k < 2000; ++k) {
    const int id = static_cast<int>((k * 7919) % nodes + 1);
    if (!ok_reply(*conn, id_request("getNode", id)) || !ok_reply(*conn, id_request("getOutgoingEdges", id)))
      return false;
  }
  return ok_reply(*conn, unit_request("nodeCount"));
}

void print_resident(const char* when, const Resident& r, uint64_t raw) {
  std::printf("%-28s %10.1f %10.1f %10.1f %10.1f %10.1f %7.2f\n", when, r.rss_kib / 1024.0, r.anon_kib / 1024.0,
              r.file_kib / 1024.0, r.peak_kib / 1024.0, raw / (1024.0 * 1024.0),
              raw > 0 ? (r.rss_kib * 1024.0) / static_cast<double>(raw) : 0.0);
}

int run_memory(const std::string& binary) {
  const uint64_t nodes = memory_nodes_from_env();
  char tmpl[] = "/tmp/qmemXXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  int status = 0;
  uint64_t raw = 0;
  std::printf("server memory: %llu nodes, %llu edges over the socket in a bulk load\n",
              static_cast<unsigned long long>(nodes), static_cast<unsigned long long>(nodes * kMemoryEdgesPerNode));
  std::printf("%-28s %10s %10s %10s %10s %10s %7s\n", "", "RSS MiB", "anon MiB", "file MiB", "peak MiB", "raw MiB",
              "ratio");
  {
    const ServerProcess server(binary, dir);
    auto conn = server.wait_ready() ? Connection::open(server.socket_path()) : std::nullopt;
    if (!conn) {
      std::fprintf(stderr, "server_load: %s did not start\n", binary.c_str());
      status = 1;
    } else {
      const auto started = Clock::now();
      bool ok = ok_reply(*conn, unit_request("beginBulkLoad"));
      const uint64_t files = (nodes + kMemoryNodesPerFile - 1) / kMemoryNodesPerFile;
      for (uint64_t f = 0; ok && f < files; f += kMemoryFilesPerCommit) ok = ok_reply(*conn, memory_batch(f, nodes, raw));
      print_resident("after the commits", resident_of(server.pid()), raw);
      ok = ok && ok_reply(*conn, unit_request("endBulkLoad"));
      const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
      print_resident("after endBulkLoad", resident_of(server.pid()), raw);
      ok = ok && read_round(server.socket_path(), nodes);
      print_resident("after a round of reads", resident_of(server.pid()), raw);
      std::printf("(load and compaction took %.1f s)\n", seconds);
      if (!ok) {
        std::fprintf(stderr, "server_load: the load failed\n");
        status = 1;
      }
    }
  }
  if (status == 0) {
    const ServerProcess server(binary, dir);
    // Opening a large store takes a while; nodeCount fails until it is open.
    if (!server.wait_ready(6000)) {
      std::fprintf(stderr, "server_load: the restart failed\n");
      status = 1;
    } else {
      print_resident("after the restart", resident_of(server.pid()), raw);
      if (!read_round(server.socket_path(), nodes)) status = 1;
      print_resident("restart, a round of reads", resident_of(server.pid()), raw);
    }
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return status;
}

// The client counts of a comma-separated list; nothing when one is not a
// positive number.
std::optional<std::vector<int>> parse_client_levels(const std::string& text) {
  std::vector<int> out;
  size_t begin = 0;
  while (begin <= text.size()) {
    const size_t end = std::min(text.find(',', begin), text.size());
    const std::string item = text.substr(begin, end - begin);
    char* rest = nullptr;
    const long n = std::strtol(item.c_str(), &rest, 10);
    if (item.empty() || *rest != '\0' || n < 1 || n > 1024) return std::nullopt;
    out.push_back(static_cast<int>(n));
    begin = end + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : QUOR_SERVER_BINARY;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  const std::string part = argc > 3 ? argv[3] : "all";
  const std::optional<std::vector<int>> client_levels = parse_client_levels(argc > 4 ? argv[4] : "1,8,32");
  if (!client_levels) {
    std::fprintf(stderr, "server_load: clients must be a comma-separated list of counts, such as 1,8,32\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  int status = 0;
  const bool load = part == "all" || part == "load";
  if (load || part == "reads" || part == "mixed")
    status |= run_load(binary, seconds, load || part == "reads", load || part == "mixed", *client_levels);
  if (part == "all") std::printf("\n");
  if (part == "all" || part == "ingest") status |= run_ingest(binary);
  if (part == "memory") status |= run_memory(binary);
  return status;
}
