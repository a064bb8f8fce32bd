// Request decoding throughput: a commitBatch of 10,000 nodes and 10,000
// edges decoded into its command, beside libmsgpack-cxx unpacking the same
// bytes into its generic object tree (no field checks; its strings copied
// into its zone). The command's records view the frame, which it shares, as
// the socket session decodes.
#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "protocol/request_envelope.h"

namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;

// Builds the whole commitBatch request as raw MessagePack. Each map and array header states its
// length before the entries follow, so the counts are kept by hand: the outer map promises six
// keys, a node seven and an edge three. A key added without raising its count would shift
// everything after it.
std::string commit_batch_frame(int nodes) {
  msgpack::sbuffer buf;
  Packer p(&buf);
  p.pack_map(6);
  p.pack("requestId"); p.pack("bench-1");
  p.pack("cmd"); p.pack("commitBatch");
  // One file per 100 nodes, the same division that picks each node's file below. With 10,000 nodes
  // that is module_0 to module_99, and node 9,999 falls in module_99, so each node's file is
  // listed.
  p.pack("changedFiles"); p.pack_array(nodes / 100);
  for (int f = 0; f < nodes / 100; ++f) p.pack(fmt::format("src/module_{}.rb", f));
  p.pack("nodes"); p.pack_array(static_cast<uint32_t>(nodes));
  for (int i = 0; i < nodes; ++i) {
    const std::string file = fmt::format("src/module_{}.rb", i / 100);
    p.pack_map(7);
    p.pack("id"); p.pack(std::to_string(1000000007ull * static_cast<uint64_t>(i + 1)));
    p.pack("semanticId"); p.pack(fmt::format("{}->Klass#method_{}", file, i));
    p.pack("nodeType"); p.pack(i % 5 == 0 ? "CLASS" : "FUNCTION");
    p.pack("name"); p.pack(fmt::format("method_{}", i));
    p.pack("file"); p.pack(file);
    p.pack("exported"); p.pack(i % 3 == 0);
    p.pack("metadata"); p.pack(fmt::format("{{\"line\":{},\"column\":4,\"async\":false}}", i % 400));
  }
  p.pack("edges"); p.pack_array(static_cast<uint32_t>(nodes));
  for (int i = 0; i < nodes; ++i) {
    p.pack_map(3);
    p.pack("src"); p.pack(std::to_string(1000000007ull * static_cast<uint64_t>(i + 1)));
    // The modulo keeps the target among the ids packed above: edge 1,500 gives 10,500 % 10,000 + 1
    // = 501, which is the id of node 500.
    p.pack("dst"); p.pack(std::to_string(1000000007ull * static_cast<uint64_t>((i * 7) % nodes + 1)));
    p.pack("edgeType"); p.pack(i % 2 ? "CALLS" : "CONTAINS");
  }
  p.pack("deferIndex"); p.pack(false);
  // The explicit length matters because the packed bytes can contain zeros.
  return std::string(buf.data(), buf.size());
}

const std::shared_ptr<const std::string>& shared_frame() {
  // Built on first use and kept, so later calls cost no packing.
  static const auto bytes = std::make_shared<const std::string>(commit_batch_frame(10000));
  return bytes;
}

const std::string& frame() { return *shared_frame(); }

void BM_DecodeCommitBatch(benchmark::State& state) {
  const std::string& bytes = frame();
  for (auto _ : state) {
    // The owner and the bytes passed are the same string. The envelope dies at the end of each
    // pass, so its destruction is timed too.
    auto env = quor::protocol::RequestEnvelope::deserialize_shared(shared_frame(), bytes);
    if (!env.ok()) {
      state.SkipWithError(env.error().text.c_str());
      break;
    }
    benchmark::DoNotOptimize(env);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["frame_bytes"] = static_cast<double>(bytes.size());
}
BENCHMARK(BM_DecodeCommitBatch)->Unit(benchmark::kMillisecond);

void BM_LibmsgpackUnpackCommitBatch(benchmark::State& state) {
  const std::string& bytes = frame();
  for (auto _ : state) {
    // The handle owns the zone holding the unpacked objects, so freeing it is timed as well.
    msgpack::object_handle oh = msgpack::unpack(bytes.data(), bytes.size());
    benchmark::DoNotOptimize(oh.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_LibmsgpackUnpackCommitBatch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
