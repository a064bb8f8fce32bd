// Worker pools and analysis replies.
//
// Requests: each iteration sends 2,000 requests of 256 bytes through one
// ProcessPool of 1, 2 or 8 stand-in echo workers from as many client
// threads; items/s is requests per second. The baseline is the same frame
// round trip written and read directly on one worker's pipes, with no pool
// (idle queue, cell lock, deadline) around it.
//
// Reading: one FileAnalysis document of 50,000 nodes (about the reply of a
// very large file) read by FileAnalysis::deserialize into the records,
// beside nlohmann::json::parse building a tree of the same text; bytes/s of
// the two in one run is the comparison.
#include <benchmark/benchmark.h>

#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "analyzer/file_analysis.h"
#include "process_pool/process_pool.h"

namespace {

using tessary::process_pool::ChildProcess;
using tessary::process_pool::PoolConfig;
using tessary::process_pool::ProcessPool;

constexpr int kRequests = 2000;
const std::string kPayload(256, 'p');

PoolConfig echo_config() {
  PoolConfig config;
  config.program = TESSARY_STAND_IN;
  config.args = {"--daemon", "--mode=echo"};
  return config;
}

void BM_PoolRequests(benchmark::State& state) {
  const auto workers = static_cast<size_t>(state.range(0));
  auto pool = ProcessPool::create(echo_config(), workers).value();
  for (auto _ : state) {
    std::vector<std::thread> clients;
    for (size_t t = 0; t < workers; ++t) {
      clients.emplace_back([&, t] {
        for (int i = static_cast<int>(t); i < kRequests; i += static_cast<int>(workers)) {
          auto reply = pool->request(kPayload);
          if (!reply.ok() || reply.value().size() != kPayload.size()) std::abort();
        }
      });
    }
    for (std::thread& c : clients) c.join();
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_PoolRequests)->Arg(1)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawFrameRoundTrip(benchmark::State& state) {
  auto child = ProcessPool::spawn_worker(echo_config(), std::chrono::seconds(5)).value();
  const uint32_t n = static_cast<uint32_t>(kPayload.size());
  std::string frame{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                    static_cast<char>(n)};
  frame += kPayload;
  std::string reply(4 + kPayload.size(), '\0');
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) {
      if (!child.write_all(frame, std::nullopt).ok() || !child.read_exact(reply.data(), reply.size(), std::nullopt).ok()) {
        std::abort();
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kRequests);
}
BENCHMARK(BM_RawFrameRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

// A FileAnalysis document with `count` nodes of the kind analyzers send.
std::string analysis_document(size_t count) {
  std::string doc = R"({"file":"/work/project/src/big_module.go","moduleId":"MODULE#/work/project/src/big_module.go","nodes":[)";
  for (size_t i = 0; i < count; ++i) {
    if (i) doc += ',';
    const std::string name = "function_number_" + std::to_string(i);
    doc += R"({"id":"/work/project/src/big_module.go->FUNCTION->)" + name + R"(","type":"FUNCTION","name":")" + name +
           R"(","file":"/work/project/src/big_module.go","line":)" + std::to_string(i + 1) +
           R"(,"column":4,"endLine":)" + std::to_string(i + 9) +
           R"(,"endColumn":1,"exported":false,"metadata":{"async":false,"params":2,"doc":"Computes the \"thing\"."}})";
  }
  doc += R"(],"edges":[],"exports":[]})";
  return doc;
}

const std::string& document() {
  static const std::string doc = analysis_document(50'000);
  return doc;
}

void BM_ReadFileAnalysis50kNodes(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    auto analysis = tessary::analyzer::FileAnalysis::deserialize(doc);
    if (!analysis.ok() || analysis.value().nodes.size() != 50'000) std::abort();
    benchmark::DoNotOptimize(analysis);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ReadFileAnalysis50kNodes)->Unit(benchmark::kMillisecond);

void BM_ReadFileAnalysis50kNodes_NlohmannParse(benchmark::State& state) {
  const std::string& doc = document();
  for (auto _ : state) {
    nlohmann::json tree = nlohmann::json::parse(doc);
    if (tree["nodes"].size() != 50'000) std::abort();
    benchmark::DoNotOptimize(tree);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_ReadFileAnalysis50kNodes_NlohmannParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
