// Codec throughput of the orchestrator's database client.
//
// Encode: one commitBatch request of 10,000 nodes (the largest chunk the
// client sends). Decode: one queryNodes reply of 10,000 nodes as the server
// writes them. Each is set beside libmsgpack-cxx doing the same work (packing
// the same bytes; unpacking and copying into the same records), so the
// ratio of the two figures in one run is the comparison.
#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "quor/raw_response.h"
#include "quor/request_encoding.h"

namespace {

using tessary::quor::RawResponse;
using tessary::quor::WireNode;

// Sizes both the data and the array headers: the packers announce kNodes elements and then write
// one per entry of nodes(), so the two must stay equal or the MessagePack is malformed.
constexpr size_t kNodes = 10'000;

// Builds the same records on every run, with no random input. Each i gets its own path: i = 51
// gives src/module_1/file_1.rs.
std::vector<WireNode> make_nodes() {
  std::vector<WireNode> nodes;
  nodes.reserve(kNodes);
  for (size_t i = 0; i < kNodes; ++i) {
    const std::string file = "src/module_" + std::to_string(i / 50) + "/file_" + std::to_string(i % 50) + ".rs";
    WireNode n;
    // The unsigned product wraps modulo 2^64. Because the multiplier is odd, distinct i still give
    // distinct ids, most of them 19 or 20 digits long.
    n.id = std::to_string(0x9e3779b97f4a7c15ull * (i + 1));
    n.semantic_id = "tessary://github.com/acme/project/" + file + "#FUNCTION->fn_" + std::to_string(i);
    n.node_type = "FUNCTION";
    n.name = "fn_" + std::to_string(i);
    n.file = file;
    n.exported = i % 3 == 0;
    // The metadata is JSON text carried as one string; i = 901 starts it with "line":1.
    n.metadata = R"({"line":)" + std::to_string(i % 900) + R"(,"column":4,"_source":"rust","_generation":7})";
    nodes.push_back(std::move(n));
  }
  return nodes;
}

// Built on the first call and then shared by the encoders and make_reply, so both libraries work
// on identical records.
const std::vector<WireNode>& nodes() {
  static const std::vector<WireNode> n = make_nodes();
  return n;
}

// A MessagePack string is a length header followed by its bytes, so both calls must be given the
// same size.
template <class Packer>
void pack_str(Packer& p, const std::string& s) {
  p.pack_str(static_cast<uint32_t>(s.size()));
  p.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

template <class Packer>
void pack_node(Packer& p, const WireNode& n) {
  // The count must match the key/value pairs written below; a new field needs this number raised
  // too, or a reader takes the following bytes for the wrong element.
  p.pack_map(7);
  pack_str(p, "id"), pack_str(p, n.id);
  // The starred fields are dereferenced without a check, which relies on make_nodes filling each
  // one.
  pack_str(p, "semanticId"), pack_str(p, *n.semantic_id);
  pack_str(p, "nodeType"), pack_str(p, *n.node_type);
  pack_str(p, "name"), pack_str(p, *n.name);
  pack_str(p, "file"), pack_str(p, *n.file);
  pack_str(p, "exported"), n.exported ? p.pack_true() : p.pack_false();
  pack_str(p, "metadata"), pack_str(p, *n.metadata);
}

std::vector<uint8_t> make_reply() {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> p(buf);
  p.pack_map(2);
  pack_str(p, "requestId"), pack_str(p, "r12");
  pack_str(p, "nodes");
  p.pack_array(kNodes);
  for (const auto& n : nodes()) pack_node(p, n);
  const auto* data = reinterpret_cast<const uint8_t*>(buf.data());
  // Copies the bytes out because buf frees its storage on return.
  return std::vector<uint8_t>(data, data + buf.size());
}

void BM_EncodeCommit10kNodes(benchmark::State& state) {
  const std::vector<std::string> files = {"src/a.rs"};
  size_t bytes = 0;
  for (auto _ : state) {
    auto payload = tessary::quor::encode_commit_batch("r1", files, nodes(), {}, true);
    bytes = payload.size();
    benchmark::DoNotOptimize(payload.data());
  }
  // Each iteration encodes the same input, so the last payload size times the iteration count is
  // the total.
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
  state.counters["payload_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeCommit10kNodes)->Unit(benchmark::kMillisecond);

void BM_EncodeCommit10kNodes_MsgpackCxx(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    // A fresh, small buffer per iteration keeps allocation and growth inside the measured time.
    msgpack::sbuffer buf(128);
    msgpack::packer<msgpack::sbuffer> p(buf);
    // Six pairs: requestId, cmd, changedFiles, nodes, edges and deferIndex.
    p.pack_map(6);
    pack_str(p, "requestId"), pack_str(p, "r1");
    pack_str(p, "cmd"), pack_str(p, "commitBatch");
    pack_str(p, "changedFiles"), p.pack_array(1), pack_str(p, "src/a.rs");
    pack_str(p, "nodes");
    p.pack_array(kNodes);
    for (const auto& n : nodes()) pack_node(p, n);
    pack_str(p, "edges"), p.pack_array(0);
    pack_str(p, "deferIndex"), p.pack_true();
    bytes = buf.size();
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_EncodeCommit10kNodes_MsgpackCxx)->Unit(benchmark::kMillisecond);

void BM_DecodeReply10kNodes(benchmark::State& state) {
  // Built ahead of the loop, so packing the reply is not timed.
  const std::vector<uint8_t> payload = make_reply();
  for (auto _ : state) {
    auto reply = RawResponse::deserialize(payload);
    // ok() is tested first, since the reply may be dereferenced only on success.
    if (!reply.ok() || reply->nodes->size() != kNodes) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(reply);
  }
  state.SetBytesProcessed(static_cast<int64_t>(payload.size() * state.iterations()));
  state.counters["payload_bytes"] = static_cast<double>(payload.size());
}
BENCHMARK(BM_DecodeReply10kNodes)->Unit(benchmark::kMillisecond);

// Reads the string member of the union without looking at the object's type, so o must hold a
// string.
std::string as_string(const msgpack::object& o) { return std::string(o.via.str.ptr, o.via.str.size); }

void BM_DecodeReply10kNodes_MsgpackCxx(benchmark::State& state) {
  const std::vector<uint8_t> payload = make_reply();
  for (auto _ : state) {
    // The handle owns the unpacked object tree that root, list and m refer into, so it has to
    // outlive them.
    const auto handle = msgpack::unpack(reinterpret_cast<const char*>(payload.data()), payload.size());
    const auto& root = handle.get().via.map;
    std::vector<WireNode> out;
    for (uint32_t k = 0; k < root.size; ++k) {
      // Skips requestId, the other key make_reply writes.
      if (as_string(root.ptr[k].key) != "nodes") continue;
      const auto& list = root.ptr[k].val.via.array;
      out.reserve(list.size);
      for (uint32_t i = 0; i < list.size; ++i) {
        const auto& m = list.ptr[i].via.map;
        WireNode n;
        for (uint32_t f = 0; f < m.size; ++f) {
          // Copies every key before comparing: 7 fields in 10,000 nodes make 70,000 key strings
          // per iteration.
          const std::string key = as_string(m.ptr[f].key);
          const auto& v = m.ptr[f].val;
          if (key == "id") n.id = as_string(v);
          else if (key == "semanticId") n.semantic_id = as_string(v);
          else if (key == "nodeType") n.node_type = as_string(v);
          else if (key == "name") n.name = as_string(v);
          else if (key == "file") n.file = as_string(v);
          else if (key == "exported") n.exported = v.via.boolean;
          else if (key == "metadata") n.metadata = as_string(v);
        }
        out.push_back(std::move(n));
      }
    }
    benchmark::DoNotOptimize(out.data());
  }
  // Throughput counts encoded input bytes, as in the RawResponse benchmark, which keeps the two
  // rates comparable.
  state.SetBytesProcessed(static_cast<int64_t>(payload.size() * state.iterations()));
}
BENCHMARK(BM_DecodeReply10kNodes_MsgpackCxx)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
