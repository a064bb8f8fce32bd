// Commit throughput of the concurrent batch commit and its group commit on a
// database on disk (segment files and manifest edits synced), in records
// (nodes + edges) per second of wall time.
//
// One batch is what the analysis pipeline sends: 20 files of 100 nodes and
// 150 edges each. BM_ConcurrentCommit runs 1, 2 or 8 committing threads, each
// committing kBatchesPerThread batches of new files per iteration into one
// database. Beside it, in the same iteration, the same batches go through the
// serial ingest of a second database (one batch at a time, as the exclusive lock
// allows); the counters serial_records_per_s and vs_serial give that rate and
// the ratio concurrent / serial (items_per_second is the concurrent rate).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "storage_v2/commit/concurrent_commit.h"
#include "storage_v2/commit/group_commit.h"
#include "storage_v2/manifest/manifest_store.h"
#include "storage_v2/shard/multi_shard.h"

namespace quor::storage {
namespace {

namespace fs = std::filesystem;

constexpr int kFilesPerBatch = 20;
constexpr int kNodesPerFile = 100;
constexpr int kEdgesPerFile = 150;
constexpr int kBatchesPerThread = 2;
constexpr uint16_t kShards = 4;
constexpr uint64_t kRecordsPerBatch = kFilesPerBatch * (kNodesPerFile + kEdgesPerFile);

struct Batch {
  std::vector<std::string> files;
  std::vector<NodeRecord> nodes;
  std::vector<EdgeRecord> edges;
};

// Batch `seq` of thread `t`: new files, nodes contained by the file's first
// node, and calls between them.
Batch make_batch(uint64_t t, uint64_t seq) {
  Batch b;
  for (int f = 0; f < kFilesPerBatch; ++f) {
    const std::string file =
        "src/t" + std::to_string(t) + "/b" + std::to_string(seq) + "/m" + std::to_string(f) + "/lib.rs";
    b.files.push_back(file);
    const uint64_t base = (t << 48) | (seq << 16) | (static_cast<uint64_t>(f) << 8);
    for (int i = 0; i < kNodesPerFile; ++i) {
      NodeRecord n;
      n.id = common::make_u128(base + static_cast<uint64_t>(i), 0x5151);
      n.node_type = i == 0 ? "MODULE" : "FUNCTION";
      n.name = "fn_" + std::to_string(i);
      n.file = file;
      n.semantic_id = file + "->FUNCTION->" + n.name;
      n.metadata = R"({"line":)" + std::to_string(i * 3) + "}";
      b.nodes.push_back(std::move(n));
    }
    const size_t first = b.nodes.size() - kNodesPerFile;
    for (int e = 0; e < kEdgesPerFile; ++e) {
      EdgeRecord r;
      if (e < kNodesPerFile - 1) {
        r.src = b.nodes[first].id;
        r.dst = b.nodes[first + 1 + static_cast<size_t>(e)].id;
        r.edge_type = "CONTAINS";
      } else {
        r.src = b.nodes[first + 1 + static_cast<size_t>(e) % (kNodesPerFile - 1)].id;
        r.dst = b.nodes[first + 1 + static_cast<size_t>(e * 7) % (kNodesPerFile - 1)].id;
        r.edge_type = "CALLS";
      }
      b.edges.push_back(std::move(r));
    }
  }
  return b;
}

// One database in a fresh temporary directory, removed at the end.
struct Db {
  fs::path root;
  std::optional<MultiShardStore> store;
  std::optional<ManifestStore> manifest;
  std::mutex mu;
  GroupCommit group;

  Db() {
    std::string tmpl = (fs::temp_directory_path() / "group_commit_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
    auto s = MultiShardStore::create(root, kShards);
    auto m = ManifestStore::create(root);
    if (!s.ok() || !m.ok()) std::abort();
    store.emplace(std::move(s).value());
    manifest.emplace(std::move(m).value());
  }
  ~Db() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Commits the batches through the serial ingest of db; returns the seconds.
double ingest_serially(Db& db, const std::vector<std::vector<Batch>>& work) {
  const auto start = std::chrono::steady_clock::now();
  for (const auto& batches : work) {
    for (const Batch& b : batches) {
      auto r = db.store->ingest(*db.manifest, b.nodes, b.edges, b.files, {}, {});
      if (!r.ok()) std::abort();
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ConcurrentCommit(benchmark::State& state) {
  const auto threads = static_cast<uint64_t>(state.range(0));
  Db db;
  Db serial_db;
  uint64_t seq = 0;
  uint64_t failures = 0;
  uint64_t batches = 0;
  double concurrent_seconds = 0;
  double serial_seconds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<Batch>> work(threads);
    for (uint64_t t = 0; t < threads; ++t) {
      for (int k = 0; k < kBatchesPerThread; ++k) work[t].push_back(make_batch(t, seq + static_cast<uint64_t>(k)));
    }
    seq += kBatchesPerThread;
    state.ResumeTiming();

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    std::atomic<uint64_t> failed{0};
    for (uint64_t t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        for (const Batch& b : work[t]) {
          auto r = commit_batch(*db.store, db.group, EngineState{db.mu, *db.manifest}, b.files, b.nodes, b.edges,
                                {}, {});
          if (!r.ok()) ++failed;
        }
      });
    }
    for (std::thread& th : pool) th.join();
    concurrent_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    state.PauseTiming();
    // The same batches, one after another, into a database of the same size.
    serial_seconds += ingest_serially(serial_db, work);
    failures += failed.load();
    batches += threads * kBatchesPerThread;
    state.ResumeTiming();
  }
  const double records = static_cast<double>(batches * kRecordsPerBatch);
  state.SetItemsProcessed(static_cast<int64_t>(records));
  state.counters["serial_records_per_s"] = records / serial_seconds;
  state.counters["vs_serial"] = serial_seconds / concurrent_seconds;
  state.counters["rounds"] = static_cast<double>(db.store->counters->commit_rounds.load());
  state.counters["batches"] = static_cast<double>(batches);
  state.counters["failures"] = static_cast<double>(failures);
}

BENCHMARK(BM_ConcurrentCommit)->Arg(1)->Arg(2)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
}  // namespace quor::storage

BENCHMARK_MAIN();
