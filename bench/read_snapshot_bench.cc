// Node scans by type over a snapshot of several level-0 segments of an
// in-memory store, each beside a scan of one std::vector holding the same live
// records (the plain in-memory bound), so the ratio reads off one run:
//   - nodes_by_type_file (records decoded) against copying matches out of the
//     vector;
//   - query_nodes by exact type (ids only) against collecting matching ids;
//   - the same query when half the segments hold no record of the type and
//     are passed over by their descriptors (with the check that keeps their
//     ids from showing older records);
//   - all_edges against copying every edge out of one vector;
//   - count_edges, and count_node_types over segments no count has seen (its
//     pass with a seen set), each split into parts counted side by side (the
//     pool's choice) beside one pass on one thread.
// Argument: the number of segments of 10,000 records each (and for the
// counts the parts: 1 for one pass, 0 for the pool's choice).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "storage_v2/snapshot/read_snapshot.h"
#include "storage_v2/snapshot/read_snapshot_endpoints.h"
#include "storage_v2/segment/segment_cache.h"
#include "storage_v2/shard/shard.h"
#include "storage_v2/segment/writer.h"

namespace quor::storage {
namespace {

constexpr uint64_t kRecordsPerSegment = 10000;
constexpr const char* kTypes[] = {"FUNCTION", "CLASS", "MODULE", "CALL", "IMPORT",
                                  "VARIABLE", "METHOD", "FILE",   "STRUCT", "TRAIT"};

u128 id_for(uint64_t i) { return common::make_u128(i * 0x9E3779B97F4A7C15ull + 1, i * 0xC2B2AE3D27D4EB4Full); }

std::vector<NodeRecord> make_nodes(uint64_t first, uint64_t count, bool only_metrics) {
  std::vector<NodeRecord> out;
  out.reserve(count);
  for (uint64_t i = first; i < first + count; ++i) {
    NodeRecord r;
    r.id = id_for(i);
    r.file = "src/module_" + std::to_string(i / 50) + "/file_" + std::to_string(i / 10) + ".rs";
    r.name = "symbol_" + std::to_string(i);
    r.node_type = only_metrics ? "METRIC" : kTypes[i % 10];
    r.semantic_id = r.file + "::" + r.name;
    r.metadata = i % 4 == 0 ? R"({"__exported":true})" : "";
    out.push_back(std::move(r));
  }
  return out;
}

// An in-memory store of one shard with the given segments and its snapshot.
struct Fixture {
  std::vector<Shard> shards;
  SegmentCache cache;
  ReadSnapshot snapshot;
  std::vector<NodeRecord> flat;  // the same live records in one vector
  std::vector<EdgeRecord> flat_edges;

  Fixture(int segments, bool alternate_metrics) {
    shards.push_back(Shard::empty(std::nullopt, std::nullopt));
    std::vector<SegmentDescriptor> list;
    for (int s = 0; s < segments; ++s) {
      const bool metrics = alternate_metrics && s % 2 == 1;
      auto records = make_nodes(static_cast<uint64_t>(s) * kRecordsPerSegment, kRecordsPerSegment, metrics);
      flat.insert(flat.end(), records.begin(), records.end());
      std::vector<uint8_t> image;
      auto info = write_node_segment(image, NodeSegmentBuild{std::move(records), {}});
      auto seg = NodeSegment::parse(SegmentImage::from_bytes(std::move(image)));
      if (!info.ok() || !seg.ok()) std::abort();
      SegmentDescriptor d;
      d.segment_id = static_cast<uint64_t>(s) + 1;
      d.shard_id = 0;
      d.record_count = info->record_count;
      d.node_types = info->node_types;
      d.file_paths = info->file_paths;
      shards[0].l0_node_segments.push_back(std::make_shared<const NodeSegment>(std::move(seg).value()));
      shards[0].l0_node_descriptors.push_back(d);
      list.push_back(d);
    }
    snapshot.node_segments = make_segment_list(std::move(list));
    add_edges(segments);
  }

  void add_edges(int segments) {
    static constexpr const char* kEdgeTypes[] = {"CALLS", "CONTAINS", "IMPORTS_FROM", "PASSES_ARGUMENT"};
    std::vector<SegmentDescriptor> list;
    for (int s = 0; s < segments; ++s) {
      std::vector<EdgeRecord> records;
      for (uint64_t i = 0; i < kRecordsPerSegment; ++i) {
        const uint64_t n = static_cast<uint64_t>(s) * kRecordsPerSegment + i;
        records.push_back(EdgeRecord{id_for(n), id_for(n * 7 + 3), kEdgeTypes[n % 4], ""});
      }
      flat_edges.insert(flat_edges.end(), records.begin(), records.end());
      std::vector<uint8_t> image;
      auto info = write_edge_segment(image, EdgeSegmentBuild{std::move(records), {}});
      auto seg = EdgeSegment::parse(SegmentImage::from_bytes(std::move(image)));
      if (!info.ok() || !seg.ok()) std::abort();
      SegmentDescriptor d;
      d.segment_id = 1000 + static_cast<uint64_t>(s);
      d.segment_type = SegmentType::Edges;
      d.shard_id = 0;
      d.record_count = info->record_count;
      d.edge_types = info->edge_types;
      shards[0].l0_edge_segments.push_back(std::make_shared<const EdgeSegment>(std::move(seg).value()));
      shards[0].l0_edge_descriptors.push_back(d);
      list.push_back(d);
    }
    snapshot.edge_segments = make_segment_list(std::move(list));
  }

  SegmentSource source() { return SegmentSource{std::nullopt, shards, cache}; }
};

void report(benchmark::State& state, size_t records) {
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(records * state.iterations()), benchmark::Counter::kIsRate);
}

void BM_NodesByType_Snapshot(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)), false);
  for (auto _ : state) {
    auto got = read_snapshot::nodes_by_type_file(f.source(), f.snapshot, "FUNCTION", std::nullopt);
    benchmark::DoNotOptimize(got);
  }
  report(state, f.flat.size());
}

void BM_NodesByType_VectorBaseline(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)), false);
  for (auto _ : state) {
    std::vector<NodeRecord> got;
    for (const auto& r : f.flat) {
      if (r.node_type == "FUNCTION") got.push_back(r);
    }
    benchmark::DoNotOptimize(got);
  }
  report(state, f.flat.size());
}

void run_query(benchmark::State& state, bool alternate_metrics) {
  Fixture f(static_cast<int>(state.range(0)), alternate_metrics);
  read_snapshot::NodeQuery q;
  q.node_type = "FUNCTION";
  for (auto _ : state) {
    std::vector<u128> ids;
    const auto st = read_snapshot::query_nodes(f.source(), f.snapshot, q, [&](std::span<const u128> chunk) {
      ids.insert(ids.end(), chunk.begin(), chunk.end());
      return true;
    });
    benchmark::DoNotOptimize(st);
    benchmark::DoNotOptimize(ids);
  }
  report(state, f.flat.size());
}

void BM_QueryByType_Snapshot(benchmark::State& state) { run_query(state, false); }
void BM_QueryByType_HalfPassedOver(benchmark::State& state) { run_query(state, true); }

void BM_QueryByType_VectorBaseline(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)), false);
  for (auto _ : state) {
    std::vector<u128> ids;
    for (const auto& r : f.flat) {
      if (r.node_type == "FUNCTION") ids.push_back(r.id);
    }
    benchmark::DoNotOptimize(ids);
  }
  report(state, f.flat.size());
}

void BM_AllEdges_Snapshot(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)), false);
  for (auto _ : state) {
    auto got = read_snapshot::all_edges(f.source(), f.snapshot);
    benchmark::DoNotOptimize(got);
  }
  report(state, f.flat_edges.size());
}

void BM_AllEdges_VectorBaseline(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)), false);
  for (auto _ : state) {
    std::vector<EdgeRecord> got(f.flat_edges.begin(), f.flat_edges.end());
    benchmark::DoNotOptimize(got);
  }
  report(state, f.flat_edges.size());
}

void BM_CountEdges(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)), false);
  const auto parts = static_cast<unsigned>(state.range(1));
  for (auto _ : state) {
    auto got = read_snapshot::count_edges(f.source(), f.snapshot, parts);
    if (!got.ok() || got.value() != f.flat_edges.size()) std::abort();
  }
  report(state, f.flat_edges.size());
}

void BM_CountNodeTypes(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)), false);
  const auto parts = static_cast<unsigned>(state.range(1));
  for (auto _ : state) {
    auto got = read_snapshot::count_node_types(f.source(), f.snapshot, parts);
    if (!got.ok()) std::abort();
    benchmark::DoNotOptimize(got);
  }
  report(state, f.flat.size());
}

BENCHMARK(BM_NodesByType_Snapshot)->Arg(4)->Arg(16);
BENCHMARK(BM_NodesByType_VectorBaseline)->Arg(4)->Arg(16);
BENCHMARK(BM_QueryByType_Snapshot)->Arg(4)->Arg(16);
BENCHMARK(BM_QueryByType_HalfPassedOver)->Arg(4)->Arg(16);
BENCHMARK(BM_QueryByType_VectorBaseline)->Arg(4)->Arg(16);
BENCHMARK(BM_AllEdges_Snapshot)->Arg(4)->Arg(16);
BENCHMARK(BM_AllEdges_VectorBaseline)->Arg(4)->Arg(16);
BENCHMARK(BM_CountEdges)->Args({16, 1})->Args({16, 0})->Args({64, 1})->Args({64, 0})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountNodeTypes)->Args({64, 1})->Args({64, 0})->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quor::storage

BENCHMARK_MAIN();
