// Plugin and resolver throughput, each figure beside the bound it cannot
// beat, measured in the same run:
//
// 1. Per-file resolve over many JavaScript module files (10,000 by default)
//    against a trivial resolver (this program in --resolver mode, which
//    answers every request with one emitted node), on a quor-server this
//    program starts. Per file the driver makes two round trips (the file's
//    nodes from the server, one exchange with the worker), plus a commit
//    every 500 files. Baseline: the same number of bare round trips, a
//    queryNodesByFile and a minimal worker exchange per file.
// 2. A streaming plugin fed many Datalog rows (1,000,000 by default): the
//    runner writes one JSON line per row while reading the emitted records
//    of this program in --emit mode, decodes them, validates and stamps
//    them. Baseline: the same input lines through `cat`, counted but not
//    decoded (the pipe and process bound).
//
// Usage: plugin_bench [files] [rows]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "plugin/per_file_resolve.h"
#include "plugin/plugin_output.h"
#include "plugin/plugin_process.h"
#include "plugin/plugin_runner.h"
#include "process_pool/process_pool.h"
#include "quor/client.h"
#include "quor/msgpack_writer.h"
#include "server_process.h"

#ifndef QUOR_SERVER_BINARY
#define QUOR_SERVER_BINARY "quor-server"
#endif

namespace {

using namespace tessary;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string self_path() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string("plugin_bench");
}

// --- the stand-in programs ---------------------------------------------------

bool read_exact(std::FILE* in, uint8_t* dst, size_t n) { return std::fread(dst, 1, n, in) == n; }

// Answers every frame with {"status": "ok", "commands": [one node]}.
int run_resolver() {
  std::vector<uint8_t> payload;
  for (uint64_t n = 0;; ++n) {
    uint8_t head[4];
    if (!read_exact(stdin, head, 4)) return 0;
    const uint32_t length = (uint32_t{head[0]} << 24) | (uint32_t{head[1]} << 16) | (uint32_t{head[2]} << 8) | head[3];
    payload.resize(length);
    if (!read_exact(stdin, payload.data(), length)) return 0;
    quor::MsgpackWriter out;
    out.write_map_header(2);
    out.write_str("status");
    out.write_str("ok");
    out.write_str("commands");
    out.write_array_header(1);
    out.write_map_header(3);
    out.write_str("type");
    out.write_str("emit_node");
    out.write_str("id");
    const std::string id = fmt::format("resolved:{}", n);
    out.write_str(id);
    out.write_str("semantic_id");
    out.write_str(id);
    const auto body = out.bytes();
    const uint32_t size = static_cast<uint32_t>(body.size());
    const uint8_t size_be[4] = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                                static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    std::fwrite(size_be, 1, 4, stdout);
    std::fwrite(body.data(), 1, body.size(), stdout);
    std::fflush(stdout);
  }
}

// Prints one emitted node line per input line.
int run_emitter() {
  static char in_buf[1 << 16];
  static char out_buf[1 << 16];
  std::setvbuf(stdin, in_buf, _IOFBF, sizeof in_buf);
  std::setvbuf(stdout, out_buf, _IOFBF, sizeof out_buf);
  char* line = nullptr;
  size_t cap = 0;
  for (uint64_t n = 0; ::getline(&line, &cap, stdin) > 0; ++n) {
    std::fprintf(stdout, "{\"type\":\"emit_node\",\"id\":\"fact:%llu\",\"node_type\":\"FACT\"}\n",
                 static_cast<unsigned long long>(n));
  }
  std::free(line);
  std::fflush(stdout);
  return 0;
}

// --- 1. per-file resolve -------------------------------------------------------

int bench_per_file(size_t files) {
  auto server = quor::testing::ServerProcess::start(QUOR_SERVER_BINARY);
  if (!server.ok()) {
    std::fprintf(stderr, "cannot start quor-server: %s\n", server.error().c_str());
    return 1;
  }
  quor::ClientOptions quiet;
  quiet.commit_timing = [](const quor::CommitTiming&) {};
  auto client = quor::QuorClient::connect(server->socket_path(), quiet);
  if (!client.ok()) {
    std::fprintf(stderr, "cannot connect: %s\n", client.error().message().c_str());
    return 1;
  }
  std::vector<quor::WireNode> nodes;
  std::vector<std::string> paths;
  for (size_t i = 0; i < files; ++i) {
    paths.push_back(fmt::format("src/dir{}/m{}.js", i % 100, i));
    for (const char* type : {"MODULE", "FUNCTION", "CALL"}) {
      quor::WireNode n;
      n.id = fmt::format("{}:{}", type, i);
      n.semantic_id = n.id;
      n.node_type = type;
      n.name = n.id;
      n.file = paths.back();
      n.metadata = R"({"line":1,"column":0,"endLine":9,"endColumn":1})";
      nodes.push_back(std::move(n));
    }
  }
  if (auto seeded = client->commit_batch(paths, nodes, {}, false); !seeded.ok()) {
    std::fprintf(stderr, "seeding failed: %s\n", seeded.error().message().c_str());
    return 1;
  }

  process_pool::PoolConfig config;
  config.program = self_path();
  config.args = {"--resolver"};
  process_pool::PoolOptions options;
  options.log = config::null_log_sink();
  auto pool = process_pool::ProcessPool::create(config, 1, options);
  if (!pool.ok()) {
    std::fprintf(stderr, "cannot start the resolver: %s\n", pool.error().chain().c_str());
    return 1;
  }

  // The floor: one bare server round trip and one minimal worker exchange per file.
  const std::string tiny = "\x82\xa3" "cmd" "\xa1" "x" "\xa5" "nodes" "\x90";
  double floor_s = 0;
  {
    const process_pool::WorkerLease lease = (*pool)->acquire_worker();
    const auto start = Clock::now();
    for (const std::string& path : paths) {
      auto got = client->query_nodes_by_file(path);
      auto reply = (*pool)->request_on_worker(lease, tiny);
      if (!got.ok() || !reply.ok()) {
        std::fprintf(stderr, "baseline exchange failed\n");
        return 1;
      }
    }
    floor_s = seconds_since(start);
  }

  plugin::ResolveReporting reporting;
  reporting.log = config::null_log_sink();
  reporting.progress_line = [](std::string_view) {};
  const process_pool::WorkerLease lease = (*pool)->acquire_worker();
  const auto start = Clock::now();
  auto totals = plugin::resolve_per_file(*client, **pool, lease, config::Language::JsTs, "js-resolution", 1, {},
                                         reporting);
  const double ours_s = seconds_since(start);
  (*pool)->shutdown();
  if (!totals.ok()) {
    std::fprintf(stderr, "per-file resolve failed: %s\n", totals.error().chain().c_str());
    return 1;
  }
  const double ours = static_cast<double>(files) / ours_s;
  const double floor = static_cast<double>(files) / floor_s;
  std::printf("per-file resolve, %zu files (3 nodes each)\n", files);
  std::printf("  resolve_per_file          %10.0f files/s  (%.3f s, %zu nodes emitted)\n", ours, ours_s,
              totals->nodes.size());
  std::printf("  bare round trips (floor)  %10.0f files/s  (%.3f s)\n", floor, floor_s);
  std::printf("  ratio ours/floor          %10.2f\n", ours / floor);
  return 0;
}

// --- 2. streaming plugin ---------------------------------------------------------

int bench_streaming(size_t rows) {
  std::vector<quor::DatalogResult> results(rows);
  for (size_t i = 0; i < rows; ++i) {
    results[i].bindings.emplace("X", fmt::format("{}", 1'000'000'007ull * (i + 1)));
    results[i].bindings.emplace("Name", fmt::format("symbol_{}", i));
  }
  config::PluginConfig plugin;
  plugin.name = "bench";

  // The floor: the same lines through cat, counted, not decoded.
  double floor_s = 0;
  {
    const auto start = Clock::now();
    auto process = plugin::PluginProcess::spawn({{"cat"}, {}, true});
    if (!process.ok()) return 1;
    size_t next = 0;
    uint64_t lines = 0;
    const plugin::PluginProcess::InputSource input = [&](std::string& chunk) {
      if (next == rows) return false;
      while (next < rows && chunk.size() < 32 * 1024) {
        const auto& b = results[next++].bindings;
        chunk += fmt::format(R"({{"bindings":{{"Name":"{}","X":"{}"}}}})", b.at("Name").get<std::string>(),
                             b.at("X").get<std::string>());
        chunk += '\n';
      }
      return true;
    };
    auto done = process->exchange(input, [&](std::string_view) -> plugin::Status {
      ++lines;
      return {};
    }, std::nullopt);
    if (!done.ok() || lines != rows) return 1;
    (void)process->wait(std::nullopt);
    floor_s = seconds_since(start);
  }

  const auto start = Clock::now();
  auto output = plugin::stream_rows_through(plugin, {self_path(), "--emit"}, results, std::nullopt);
  if (!output.ok()) {
    std::fprintf(stderr, "streaming failed: %s\n", output.error().error.chain().c_str());
    return 1;
  }
  if (!plugin::validate_plugin_output(*output).ok()) return 1;
  plugin::stamp_output_provenance(*output, plugin.name, 1);
  const double ours_s = seconds_since(start);
  const double ours = static_cast<double>(rows) / ours_s;
  const double floor = static_cast<double>(rows) / floor_s;
  std::printf("streaming plugin, %zu Datalog rows in, one node out per row\n", rows);
  std::printf("  runner (write, read, decode, validate, stamp) %10.0f rows/s  (%.3f s, %zu nodes)\n", ours, ours_s,
              output->nodes.size());
  std::printf("  lines through cat, undecoded (floor)          %10.0f rows/s  (%.3f s)\n", floor, floor_s);
  std::printf("  ratio ours/floor                              %10.2f\n", ours / floor);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--resolver") == 0) return run_resolver();
  if (argc > 1 && std::strcmp(argv[1], "--emit") == 0) return run_emitter();
  const size_t files = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000;
  const size_t rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1'000'000;
  if (const int rc = bench_per_file(files); rc != 0) return rc;
  std::printf("\n");
  return bench_streaming(rows);
}
