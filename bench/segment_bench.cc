// Segment storage figures, each beside an in-memory baseline over the same
// records, so that the ratio can be read off one run:
//   - write throughput (records/s, bytes/s) of the in-memory and file writers
//     against a flat serialisation of the same records;
//   - point lookup by id over 1, 10 and 100 segments, searched newest to
//     oldest with the bloom test first (as a shard does), against one
//     std::unordered_map;
//   - bloom filter hit and miss against std::unordered_set;
//   - a node scan by type over one segment against a std::vector scan;
//   - opening (map and validate) a 100,000-record file against reading it.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "storage_v2/segment/segment.h"
#include "storage_v2/segment/writer.h"

namespace quor::storage {
namespace {

using common::make_u128;
using common::U128Hash;

// Segment s of a lookup stack holds records s * 1000 up to s * 1000 + 999, so a stack of 100
// segments covers 100,000 distinct records.
constexpr uint64_t kRecordsPerSegment = 1000;
constexpr const char* kTypes[] = {"FUNCTION", "CLASS", "MODULE", "CALL", "IMPORT",
                                  "VARIABLE", "METHOD", "FILE",   "STRUCT", "TRAIT"};

// The same index gives the same id, so benches can rebuild an id from its index instead of storing
// it. Both multipliers are odd and unsigned arithmetic wraps modulo 2^64, so different indices
// cannot collide.
u128 id_for(uint64_t i) { return make_u128(i * 0x9E3779B97F4A7C15ull + 1, i * 0xC2B2AE3D27D4EB4Full); }

// Each record depends only on its index, over the range from first up to but not including first +
// count. Index 123 gives "src/module_2/file_12.rs", "symbol_123" and type "CALL" (123 % 10 = 3),
// with empty metadata because 123 % 4 is 3. Ten neighbouring records share a file and so repeat
// its path.
std::vector<NodeRecord> make_nodes(uint64_t first, uint64_t count) {
  std::vector<NodeRecord> out;
  out.reserve(count);
  for (uint64_t i = first; i < first + count; ++i) {
    NodeRecord r;
    r.id = id_for(i);
    r.file = "src/module_" + std::to_string(i / 50) + "/file_" + std::to_string(i / 10) + ".rs";
    r.name = "symbol_" + std::to_string(i);
    r.node_type = kTypes[i % 10];
    // Must follow the file and name assignments, as it joins both.
    r.semantic_id = r.file + "::" + r.name;
    r.metadata = i % 4 == 0 ? R"({"exported":true})" : "";
    out.push_back(std::move(r));
  }
  return out;
}

// Every third edge is "CONTAINS" and the rest are "CALLS". Edge 2 runs from id_for(2) to
// id_for(17); destinations may lie beyond the range of the sources, as no node has to exist for
// them.
std::vector<EdgeRecord> make_edges(uint64_t count) {
  std::vector<EdgeRecord> out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i)
    out.push_back(EdgeRecord{id_for(i), id_for(i * 7 + 3), i % 3 == 0 ? "CONTAINS" : "CALLS", ""});
  return out;
}

// Builds a readable segment without touching disk, by writing an image and parsing it back. The
// records are taken by value, so a caller that still needs its vector passes a copy and one that
// is done with it moves it in.
NodeSegment node_segment(std::vector<NodeRecord> records) {
  std::vector<uint8_t> image;
  (void)write_node_segment(image, NodeSegmentBuild{std::move(records), {}});
  auto seg = NodeSegment::parse(SegmentImage::from_bytes(std::move(image)));
  if (!seg.ok()) std::abort();
  return std::move(seg).value();
}

// --- write throughput -------------------------------------------------------

void report_write(benchmark::State& state, uint64_t records, uint64_t bytes) {
  // Both arguments are amounts for one iteration. Multiplying by the iteration count gives the
  // total, which kIsRate then divides by the measured time.
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(records * state.iterations()), benchmark::Counter::kIsRate);
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(bytes * state.iterations()) / 1e6,
                                                  benchmark::Counter::kIsRate);
}

void BM_WriteNodes_Memory(benchmark::State& state) {
  const auto records = make_nodes(0, static_cast<uint64_t>(state.range(0)));
  std::vector<uint8_t> out;
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The writer consumes its build, so each iteration needs a fresh copy of the records; copying
    // while the timer is paused keeps that cost out of the write figure.
    NodeSegmentBuild build{records, {}};
    state.ResumeTiming();
    auto info = write_node_segment(out, std::move(build));
    bytes = info->byte_size;
    benchmark::DoNotOptimize(out.data());
  }
  report_write(state, records.size(), bytes);
}
// Each Arg becomes state.range(0), here the number of records to write.
BENCHMARK(BM_WriteNodes_Memory)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_WriteNodes_File(benchmark::State& state) {
  const auto records = make_nodes(0, static_cast<uint64_t>(state.range(0)));
  // mkdtemp overwrites the XXXXXX in place, so the template has to be a writable string that ends
  // with those characters.
  std::string dir_template = (std::filesystem::temp_directory_path() / "segment_bench_XXXXXX").string();
  if (::mkdtemp(dir_template.data()) == nullptr) std::abort();
  const std::filesystem::path dir = dir_template;
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    NodeSegmentBuild build{records, {}};
    state.ResumeTiming();
    // Creating and closing the file fall inside the timed part along with the write. Every
    // iteration uses the same path, so the directory never holds more than this one segment file.
    auto file = SegmentFileWriter::create(dir / "seg_000001_nodes.seg");
    auto info = write_node_segment_to_file(*file, std::move(build));
    if (!info.ok() || !file->close().ok()) std::abort();
    bytes = info->byte_size;
  }
  // Runs after the loop, when timing has already stopped, so the deletion is not measured.
  std::filesystem::remove_all(dir);
  report_write(state, records.size(), bytes);
}
BENCHMARK(BM_WriteNodes_File)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Baseline: the plain in-memory bound, every field appended once to a flat
// buffer with length prefixes (no dedup, filters or index).
void BM_WriteNodes_FlatBaseline(benchmark::State& state) {
  const auto records = make_nodes(0, static_cast<uint64_t>(state.range(0)));
  std::vector<uint8_t> out;
  // Appends n raw bytes in the machine's own byte order; nothing reads the buffer back.
  const auto put = [&out](const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
  };
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<NodeRecord> copy = records;
    state.ResumeTiming();
    // clear() keeps the capacity, so buffer growth is mostly paid in the first iteration. It also
    // leaves out holding a single pass at the end, which is what out.size() must mean when passed
    // to report_write.
    out.clear();
    for (const NodeRecord& r : copy) {
      // Fixed cost per record is 44 bytes: 16 for the id, 8 for aux and five 4-byte lengths. The
      // text of the five strings comes on top.
      put(&r.id, 16);
      put(&r.aux, 8);
      for (const std::string* s : {&r.semantic_id, &r.node_type, &r.name, &r.file, &r.metadata}) {
        const auto len = static_cast<uint32_t>(s->size());
        put(&len, 4);
        put(s->data(), s->size());
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  report_write(state, records.size(), out.size());
}
BENCHMARK(BM_WriteNodes_FlatBaseline)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_WriteEdges_Memory(benchmark::State& state) {
  const auto records = make_edges(static_cast<uint64_t>(state.range(0)));
  std::vector<uint8_t> out;
  uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    EdgeSegmentBuild build{records, {}};
    state.ResumeTiming();
    auto info = write_edge_segment(out, std::move(build));
    bytes = info->byte_size;
    benchmark::DoNotOptimize(out.data());
  }
  report_write(state, records.size(), bytes);
}
BENCHMARK(BM_WriteEdges_Memory)->Arg(100000)->Unit(benchmark::kMillisecond);

// --- open ---------------------------------------------------------------------

// Opening maps the file and validates it: the bloom, zone-map and string-table
// sections are copied out and every string index of the columns is checked.
// Baseline: reading the same file into memory with one read pass.
struct OpenFixture {
  std::filesystem::path dir;
  std::filesystem::path file;
  // Size reported by the writer; it serves both as the throughput figure and as the exact length
  // the read baseline expects.
  uint64_t bytes = 0;
};

// The function-local static writes the file once, on the first call, however often the library
// re-enters a benchmark to settle its iteration count. Both open benches call this before their
// loops, so the build is not timed. The directory outlives them and is removed in main.
const OpenFixture& open_fixture() {
  static const OpenFixture fixture = [] {
    OpenFixture f;
    std::string tmpl = (std::filesystem::temp_directory_path() / "segment_bench_open_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    f.dir = tmpl;
    f.file = f.dir / "seg_000001_nodes.seg";
    auto out = SegmentFileWriter::create(f.file);
    auto info = write_node_segment_to_file(*out, NodeSegmentBuild{make_nodes(0, 100000), {}});
    if (!info.ok() || !out->close().ok()) std::abort();
    f.bytes = info->byte_size;
    return f;
  }();
  return fixture;
}

void BM_OpenNodeSegment(benchmark::State& state) {
  const OpenFixture& f = open_fixture();
  for (auto _ : state) {
    // seg is destroyed at the end of each pass, so releasing the segment is timed together with
    // opening it.
    auto seg = NodeSegment::open(f.file);
    if (!seg.ok()) std::abort();
    benchmark::DoNotOptimize(seg->record_count());
  }
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(f.bytes * state.iterations()) / 1e6,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenNodeSegment)->Unit(benchmark::kMicrosecond);

void BM_OpenNodeSegment_ReadBaseline(benchmark::State& state) {
  const OpenFixture& f = open_fixture();
  std::vector<char> buffer(f.bytes);
  for (auto _ : state) {
    std::FILE* in = std::fopen(f.file.c_str(), "rb");
    // A short read aborts, so each counted iteration has really read all f.bytes bytes.
    if (in == nullptr || std::fread(buffer.data(), 1, buffer.size(), in) != buffer.size()) std::abort();
    std::fclose(in);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(f.bytes * state.iterations()) / 1e6,
                                                  benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OpenNodeSegment_ReadBaseline)->Unit(benchmark::kMicrosecond);

// --- point lookup by id -----------------------------------------------------

// `count` segments of 1,000 records each, oldest first, and the ids to look up.
struct SegmentStack {
  std::vector<std::shared_ptr<const NodeSegment>> segments;
  // Flat copy of every record in the stack, used to draw the probes and to fill the hash map
  // baseline.
  std::vector<NodeRecord> all;
  std::vector<u128> probes;
};

// Stacks are cached by segment count, so the segment bench and the hash map baseline see the same
// records and probes for a given argument. Entries are never erased, which keeps the returned
// reference valid.
const SegmentStack& stack_of(uint64_t count) {
  static std::unordered_map<uint64_t, std::unique_ptr<SegmentStack>> stacks;
  auto& slot = stacks[count];
  if (!slot) {
    slot = std::make_unique<SegmentStack>();
    for (uint64_t s = 0; s < count; ++s) {
      auto records = make_nodes(s * kRecordsPerSegment, kRecordsPerSegment);
      // The copy into all has to come before the next line moves the records away.
      slot->all.insert(slot->all.end(), records.begin(), records.end());
      slot->segments.push_back(std::make_shared<const NodeSegment>(node_segment(std::move(records))));
    }
    // The fixed seed makes the probe sequence the same in every run.
    std::mt19937_64 rng(42);
    // Probes are drawn from stored records, so every lookup finds something; repeats are possible.
    // The count of 4096 is a power of two and must match the & 4095 mask in the lookup loops.
    for (int i = 0; i < 4096; ++i) slot->probes.push_back(slot->all[rng() % slot->all.size()].id);
  }
  return *slot;
}

// The shard's search: newest segment first, bloom test, id column scan.
std::optional<NodeRecord> find_node(const SegmentStack& stack, u128 id, uint64_t* bloom_passes) {
  // Segments were appended oldest first, so reverse iteration visits the newest first. In a stack
  // of 10, an id in segments[2] takes eight bloom tests, from index 9 down to 2.
  for (auto it = stack.segments.rbegin(); it != stack.segments.rend(); ++it) {
    const NodeSegment& seg = **it;
    // A bloom filter gives no false negatives, so a negative answer rules the segment out without
    // reading its id column.
    if (!seg.bloom().may_contain(id)) continue;
    // Counts false positives as well as the real match, since the column search comes afterwards.
    ++*bloom_passes;
    if (auto pos = seg.find_id(id)) return seg.record_at(*pos);
  }
  return std::nullopt;
}

void BM_PointLookup_Segments(benchmark::State& state) {
  const SegmentStack& stack = stack_of(static_cast<uint64_t>(state.range(0)));
  size_t i = 0;
  uint64_t passes = 0;
  for (auto _ : state) {
    auto r = find_node(stack, stack.probes[i++ & 4095], &passes);
    benchmark::DoNotOptimize(r);
  }
  // Average number of id searches per lookup. It cannot fall below 1 because every probe is
  // present; anything above 1 comes from bloom false positives.
  state.counters["segments_scanned"] =
      benchmark::Counter(static_cast<double>(passes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_PointLookup_Segments)->Arg(1)->Arg(10)->Arg(100);

void BM_PointLookup_HashMapBaseline(benchmark::State& state) {
  const SegmentStack& stack = stack_of(static_cast<uint64_t>(state.range(0)));
  std::unordered_map<u128, NodeRecord, U128Hash> map;
  for (const NodeRecord& r : stack.all) map.emplace(r.id, r);
  size_t i = 0;
  for (auto _ : state) {
    const auto it = map.find(stack.probes[i++ & 4095]);
    // The iterator needs no end() check because every probe id came from stack.all. Copying the
    // record matches find_node, which also returns a whole record.
    std::optional<NodeRecord> r = it->second;
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_PointLookup_HashMapBaseline)->Arg(1)->Arg(10)->Arg(100);

// --- bloom filter -----------------------------------------------------------

constexpr uint64_t kBloomKeys = 100000;

// Built once and shared by the hit and miss runs, sized for exactly the number of keys inserted.
const BloomFilter& bloom_of_keys() {
  static const BloomFilter filter = [] {
    BloomFilter f = BloomFilter::for_keys(kBloomKeys);
    for (uint64_t i = 0; i < kBloomKeys; ++i) f.insert(id_for(i));
    return f;
  }();
  return filter;
}

// Present keys for hits; keys never inserted for misses.
u128 probe_key(bool hit, size_t i) { return hit ? id_for(i % kBloomKeys) : id_for(kBloomKeys + 1 + i); }

void BM_Bloom(benchmark::State& state) {
  const bool hit = state.range(0) == 1;
  const BloomFilter& f = bloom_of_keys();
  size_t i = 0;
  uint64_t positives = 0;
  // Summing the answers keeps the calls from being optimised away. Computing the key is timed too,
  // here and in the hash set baseline alike.
  for (auto _ : state) positives += f.may_contain(probe_key(hit, i++));
  // Must be 1 for hits; for misses it is the measured false positive rate.
  state.counters["positive_rate"] =
      benchmark::Counter(static_cast<double>(positives), benchmark::Counter::kAvgIterations);
  state.SetLabel(hit ? "hit" : "miss");
}
BENCHMARK(BM_Bloom)->Arg(1)->Arg(0);

void BM_Bloom_HashSetBaseline(benchmark::State& state) {
  const bool hit = state.range(0) == 1;
  // Built on first use and kept until the process ends, so both runs share one set and its
  // teardown is never timed.
  static const auto* set = [] {
    auto* s = new std::unordered_set<u128, U128Hash>();
    for (uint64_t i = 0; i < kBloomKeys; ++i) s->insert(id_for(i));
    return s;
  }();
  size_t i = 0;
  uint64_t positives = 0;
  for (auto _ : state) positives += set->count(probe_key(hit, i++));
  benchmark::DoNotOptimize(positives);
  state.SetLabel(hit ? "hit" : "miss");
}
BENCHMARK(BM_Bloom_HashSetBaseline)->Arg(1)->Arg(0);

// --- node scan by type ------------------------------------------------------

constexpr uint64_t kScanRecords = 100000;

const std::vector<NodeRecord>& scan_records() {
  static const auto records = make_nodes(0, kScanRecords);
  return records;
}

void BM_ScanByType_Segment(benchmark::State& state) {
  // node_segment receives a copy, leaving scan_records() intact for the vector baseline. The
  // static keeps the build to one time, ahead of the loop.
  static const NodeSegment seg = node_segment(scan_records());
  // "METHOD" is kTypes[6], so indices ending in 6 match: 10,000 of the 100,000 records.
  const std::string_view type = "METHOD";
  for (auto _ : state) {
    std::vector<NodeRecord> out;
    // The zone map can rule out a whole segment before any row is read. Here the type is present,
    // so the full scan runs.
    if (seg.zone_map().contains("node_type", type)) {
      // Only the type is compared for each row; record_at builds a full record just for the
      // matches.
      for (uint64_t i = 0; i < seg.record_count(); ++i)
        if (seg.node_type_at(i) == type) out.push_back(seg.record_at(i));
    }
    benchmark::DoNotOptimize(out.data());
  }
  // The rate counts records examined, not records returned.
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(kScanRecords * state.iterations()),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScanByType_Segment)->Unit(benchmark::kMicrosecond);

void BM_ScanByType_VectorBaseline(benchmark::State& state) {
  const std::vector<NodeRecord>& records = scan_records();
  const std::string_view type = "METHOD";
  for (auto _ : state) {
    std::vector<NodeRecord> out;
    for (const NodeRecord& r : records)
      if (r.node_type == type) out.push_back(r);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["records_per_s"] = benchmark::Counter(static_cast<double>(kScanRecords * state.iterations()),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScanByType_VectorBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quor::storage

// A hand-written main leaves room to delete the open fixture's directory after the last benchmark
// has used it.
int main(int argc, char** argv) {
  // Initialize removes the flags it recognises from argv, so whatever remains is reported as an
  // error and ends the run.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // The error_code overload keeps a failed deletion from throwing at the end of a finished run.
  std::filesystem::remove_all(quor::storage::open_fixture().dir, ec);
  return 0;
}
