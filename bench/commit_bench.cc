// Serial commit and compaction figures of the multi-shard store, each beside
// a plain in-memory baseline over the same records (a hash map of nodes, a
// vector of edges with a hash set of their keys), reported as a ratio:
//   - serial ingest of realistic batches (20 files of 100 nodes and 150
//     edges each) into an in-memory store, a store on disk with syncing
//     deferred (bulk load) and a store on disk that syncs every commit;
//   - compaction of 8 level-0 segment pairs per shard into level 1, against
//     deduplicating and sorting the same records in memory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "storage_v2/manifest/manifest_store.h"
#include "storage_v2/shard/multi_shard.h"

namespace quor::storage {
namespace {

namespace fs = std::filesystem;

constexpr int kFilesPerBatch = 20;
constexpr int kNodesPerFile = 100;
constexpr int kEdgesPerFile = 150;
constexpr int64_t kRecordsPerBatch = kFilesPerBatch * (kNodesPerFile + kEdgesPerFile);

u128 id_for(uint64_t i) { return common::make_u128(i * 0x9E3779B97F4A7C15ull + 1, i * 0xC2B2AE3D27D4EB4Full); }

struct Batch {
  std::vector<NodeRecord> nodes;
  std::vector<EdgeRecord> edges;
  std::vector<std::string> files;
};

// Batch b commits files b*20 .. b*20+19, spread over 40 directories.
Batch make_batch(uint64_t b) {
  static constexpr const char* kTypes[] = {"FUNCTION", "CLASS", "METHOD", "CALL", "IMPORT", "VARIABLE"};
  Batch out;
  for (int f = 0; f < kFilesPerBatch; ++f) {
    const uint64_t file_no = b * kFilesPerBatch + f;
    const std::string file = "src/dir_" + std::to_string(file_no % 40) + "/file_" + std::to_string(file_no) + ".rs";
    out.files.push_back(file);
    const uint64_t base = file_no * kNodesPerFile;
    for (int n = 0; n < kNodesPerFile; ++n) {
      NodeRecord r;
      r.id = id_for(base + n);
      r.file = file;
      r.name = "symbol_" + std::to_string(base + n);
      r.node_type = kTypes[n % 6];
      r.semantic_id = file + "->" + r.node_type + "->" + r.name;
      r.metadata = n % 4 == 0 ? R"({"__exported":true})" : "";
      out.nodes.push_back(std::move(r));
    }
    for (int e = 0; e < kEdgesPerFile; ++e) {
      out.edges.push_back(EdgeRecord{id_for(base + e % kNodesPerFile), id_for(base + (e * 7 + 3) % kNodesPerFile),
                                     e % 3 == 0 ? "CONTAINS" : "CALLS", ""});
    }
  }
  return out;
}

// The in-memory bound: the same records into a node map, an edge vector and
// an edge key set.
void baseline_insert(const Batch& batch, std::unordered_map<u128, NodeRecord, common::U128Hash>& nodes,
                     std::vector<EdgeRecord>& edges, std::unordered_set<EdgeKey, EdgeKeyHash>& keys) {
  for (const NodeRecord& n : batch.nodes) nodes.insert_or_assign(n.id, n);
  for (const EdgeRecord& e : batch.edges) {
    if (keys.insert(EdgeKey{e.src, e.dst, e.edge_type}).second) edges.push_back(e);
  }
}

// Baseline records per second: the best of five fills of fresh containers
// with eight batches, measured once per process.
double baseline_rate() {
  static const double rate = [] {
    std::vector<Batch> batches;
    for (uint64_t b = 0; b < 8; ++b) batches.push_back(make_batch(b));
    double best = 1e30;
    for (int rep = 0; rep < 5; ++rep) {
      std::unordered_map<u128, NodeRecord, common::U128Hash> nodes;
      std::vector<EdgeRecord> edges;
      std::unordered_set<EdgeKey, EdgeKeyHash> keys;
      const auto t0 = std::chrono::steady_clock::now();
      for (const Batch& b : batches) baseline_insert(b, nodes, edges, keys);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      benchmark::DoNotOptimize(nodes.size());
    }
    return static_cast<double>(kRecordsPerBatch * 8) / best;
  }();
  return rate;
}

enum class Where { Memory, DiskBulk, DiskSynced };

struct Db {
  std::optional<fs::path> dir;
  std::optional<MultiShardStore> store;
  std::optional<ManifestStore> manifest;

  explicit Db(Where where, uint16_t shards = 4) {
    if (where == Where::Memory) {
      store.emplace(MultiShardStore::in_memory(shards));
      manifest.emplace(ManifestStore::new_in_memory());
      return;
    }
    std::string tmpl = (fs::temp_directory_path() / "commit_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    store.emplace(std::move(MultiShardStore::create(*dir, shards)).value());
    manifest.emplace(std::move(ManifestStore::create(*dir)).value());
    manifest->skip_sync = where == Where::DiskBulk;
  }
  ~Db() {
    store.reset();
    manifest.reset();
    std::error_code ec;
    if (dir) fs::remove_all(*dir, ec);
  }
  void ingest(Batch b) {
    auto r = store->ingest(*manifest, std::move(b.nodes), std::move(b.edges), b.files, {}, {});
    if (!r.ok()) std::abort();
  }
};

void BM_SerialIngest(benchmark::State& state) {
  const auto where = static_cast<Where>(state.range(0));
  // Rounds of 16 batches into a fresh store, so that every figure covers the
  // same store sizes; batches 12 to 15 re-commit files written before, so
  // old-record lookups and tombstones take part.
  std::vector<Batch> batches;
  for (uint64_t b = 0; b < 16; ++b) batches.push_back(make_batch(b % 12));
  std::unique_ptr<Db> db;
  size_t next = 0;
  double busy = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (next % batches.size() == 0) {
      db.reset();
      db = std::make_unique<Db>(where);
    }
    Batch batch = batches[next++ % batches.size()];
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    db->ingest(std::move(batch));
    busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  db.reset();
  const double records = static_cast<double>(state.iterations() * kRecordsPerBatch);
  state.SetItemsProcessed(state.iterations() * kRecordsPerBatch);
  state.counters["records_per_s"] = records / busy;
  state.counters["baseline_records_per_s"] = baseline_rate();
  state.counters["ratio_to_baseline"] = records / busy / baseline_rate();
}
BENCHMARK(BM_SerialIngest)
    ->ArgName("memory0_bulk1_synced2")
    ->Arg(static_cast<int>(Where::Memory))
    ->Arg(static_cast<int>(Where::DiskBulk))
    ->Arg(static_cast<int>(Where::DiskSynced))
    ->Iterations(64)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_IngestBaseline(benchmark::State& state) {
  std::vector<Batch> batches;
  for (uint64_t b = 0; b < 16; ++b) batches.push_back(make_batch(b % 12));
  std::unordered_map<u128, NodeRecord, common::U128Hash> nodes;
  std::vector<EdgeRecord> edges;
  std::unordered_set<EdgeKey, EdgeKeyHash> keys;
  size_t next = 0;
  for (auto _ : state) baseline_insert(batches[next++ % batches.size()], nodes, edges, keys);
  state.SetItemsProcessed(state.iterations() * kRecordsPerBatch);
}
BENCHMARK(BM_IngestBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// The in-memory bound of a merge: the same records deduplicated in a hash
// map (newest batch first) and sorted by key.
double baseline_merge(const std::vector<Batch>& batches) {
  const auto t0 = std::chrono::steady_clock::now();
  std::unordered_map<u128, NodeRecord, common::U128Hash> nodes;
  std::unordered_map<EdgeKey, EdgeRecord, EdgeKeyHash> edges;
  for (auto it = batches.rbegin(); it != batches.rend(); ++it) {
    for (const NodeRecord& n : it->nodes) nodes.try_emplace(n.id, n);
    for (const EdgeRecord& e : it->edges) edges.try_emplace(EdgeKey{e.src, e.dst, e.edge_type}, e);
  }
  std::vector<NodeRecord> sorted_nodes;
  for (auto& [id, n] : nodes) sorted_nodes.push_back(std::move(n));
  std::sort(sorted_nodes.begin(), sorted_nodes.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::vector<std::pair<EdgeKey, EdgeRecord>> sorted_edges(edges.begin(), edges.end());
  std::sort(sorted_edges.begin(), sorted_edges.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  benchmark::DoNotOptimize(sorted_nodes.data());
  benchmark::DoNotOptimize(sorted_edges.data());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_Compaction(benchmark::State& state) {
  const auto where = static_cast<Where>(state.range(0));
  std::vector<Batch> batches;
  for (uint64_t b = 0; b < 8; ++b) batches.push_back(make_batch(b));
  const double records = static_cast<double>(8 * kRecordsPerBatch);
  double busy = 0;
  double baseline = 0;
  std::unique_ptr<Db> db;
  for (auto _ : state) {
    state.PauseTiming();
    db.reset();
    db = std::make_unique<Db>(where);
    for (const Batch& b : batches) db->ingest(b);
    baseline += baseline_merge(batches);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = db->store->compact(*db->manifest, 1);
    busy += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r.ok()) std::abort();
    benchmark::DoNotOptimize(r.value().l1_node_records);
  }
  db.reset();
  const double n = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * 8 * kRecordsPerBatch);
  state.counters["records_per_s"] = n * records / busy;
  state.counters["baseline_records_per_s"] = n * records / baseline;
  state.counters["ratio_to_baseline"] = baseline / busy;
}
BENCHMARK(BM_Compaction)
    ->ArgName("memory0_disk1")
    ->Arg(static_cast<int>(Where::Memory))
    ->Arg(static_cast<int>(Where::DiskBulk))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();


}  // namespace
}  // namespace quor::storage

BENCHMARK_MAIN();
