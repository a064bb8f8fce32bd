// Reply encoding throughput: a NodeList reply of 10,000 nodes and a
// commitBatch-sized payload (10,000 nodes, 10,000 edges, 500 files), each
// encoded by our shortest-form writer and, as a baseline in the same run, by
// libmsgpack-cxx's packer writing the same maps. The baseline's bytes are
// checked to equal ours, so both do the same work. MB/s per benchmark; the
// ratio ours / baseline is printed after the run.
#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "protocol/msgpack_writer.h"
#include "protocol/reply_envelope.h"
#include "protocol/reply_record_writer.h"

namespace {

using quor::protocol::MsgpackWriter;
using quor::protocol::NodeList;
using quor::protocol::ResponseEnvelope;
using quor::protocol::WireEdge;
using quor::protocol::WireNode;

// Edge sources are node_id(i) for i below kEdges, so they name existing nodes only while kEdges
// does not exceed kNodes.
constexpr int kNodes = 10'000;
constexpr int kEdges = 10'000;
constexpr int kFiles = 500;

// The product does not fit in 64 bits and wraps, which is well defined for unsigned arithmetic.
// The result is a long decimal string that is the same in each run.
std::string node_id(int i) { return fmt::format("{}", 0x1234567890abcdefULL * 1000003ULL + i); }

std::vector<WireNode> make_nodes() {
  std::vector<WireNode> nodes;
  nodes.reserve(kNodes);
  for (int i = 0; i < kNodes; ++i) {
    const std::string file = fmt::format("src/module_{}/file_{}.rs", i % 37, i % kFiles);
    const std::string name = fmt::format("function_{}", i);
    // Initialized by position, so the values must follow WireNode's field order. All the optional
    // fields are set, which makes pack_node write its full seven-key map. The doubled braces are
    // fmt escapes: node 5 gets metadata {"_source":"analyzer","line":5,"_generation":7}.
    nodes.push_back(WireNode{node_id(i), fmt::format("{}->FUNCTION->{}", file, name), "FUNCTION", name,
                             file, i % 3 == 0,
                             fmt::format(R"({{"_source":"analyzer","line":{},"_generation":7}})", i)});
  }
  return nodes;
}

std::vector<WireEdge> make_edges() {
  std::vector<WireEdge> edges;
  edges.reserve(kEdges);
  for (int i = 0; i < kEdges; ++i) {
    // Targets wrap around the node list: edge 1 points at node 8, and edge 1,429 at 10,004 %
    // 10,000 = node 4. Only odd edges carry metadata, so both the three-key and the four-key map
    // shapes are encoded.
    edges.push_back(WireEdge{node_id(i), node_id((i * 7 + 1) % kNodes), "CALLS",
                             i % 2 ? std::optional<std::string>(R"({"_source":"analyzer"})")
                                   : std::nullopt});
  }
  return edges;
}

std::vector<std::string> make_files() {
  std::vector<std::string> files;
  for (int i = 0; i < kFiles; ++i) files.push_back(fmt::format("src/module_{}/file_{}.rs", i % 37, i));
  return files;
}

// --- libmsgpack-cxx baseline: the same maps, key by key ------------------

using Packer = msgpack::packer<msgpack::sbuffer>;

// The packer takes a string in two steps, a header with the length and then the body. The two
// sizes must agree, or the reader would take the following bytes for part of the string.
void pack_str(Packer& p, const std::string& s) {
  p.pack_str(static_cast<uint32_t>(s.size()));
  p.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
}

void pack_key(Packer& p, const char* key, size_t n) {
  p.pack_str(static_cast<uint32_t>(n));
  p.pack_str_body(key, static_cast<uint32_t>(n));
}

// The length comes from sizeof, so k must be a string literal: "id" has size 3 with its
// terminator, giving 2. A char pointer would compile but yield the size of a pointer.
#define PACK_KEY(p, k) pack_key(p, k, sizeof(k) - 1)

// Key order here is part of the contract: main compares the output byte by byte with our writer's,
// so the same keys in another order would stop the run.
void pack_node(Packer& p, const WireNode& n) {
  // The two fixed entries are id and exported. Each has_value() adds 0 or 1, so a node with all
  // five optional fields gets 2 + 5 = 7. The sum must match the conditional writes below.
  p.pack_map(2 + n.semantic_id.has_value() + n.node_type.has_value() + n.name.has_value() +
             n.file.has_value() + n.metadata.has_value());
  PACK_KEY(p, "id");
  pack_str(p, n.id);
  if (n.semantic_id) { PACK_KEY(p, "semanticId"); pack_str(p, *n.semantic_id); }
  if (n.node_type) { PACK_KEY(p, "nodeType"); pack_str(p, *n.node_type); }
  if (n.name) { PACK_KEY(p, "name"); pack_str(p, *n.name); }
  if (n.file) { PACK_KEY(p, "file"); pack_str(p, *n.file); }
  PACK_KEY(p, "exported");
  n.exported ? p.pack_true() : p.pack_false();
  if (n.metadata) { PACK_KEY(p, "metadata"); pack_str(p, *n.metadata); }
}

void pack_edge(Packer& p, const WireEdge& e) {
  // src and dst are fixed. An edge from make_edges has a type, so its count is 3 without metadata
  // and 4 with it.
  p.pack_map(2 + e.edge_type.has_value() + e.metadata.has_value());
  PACK_KEY(p, "src");
  pack_str(p, e.src);
  PACK_KEY(p, "dst");
  pack_str(p, e.dst);
  if (e.edge_type) { PACK_KEY(p, "edgeType"); pack_str(p, *e.edge_type); }
  if (e.metadata) { PACK_KEY(p, "metadata"); pack_str(p, *e.metadata); }
}

msgpack::sbuffer baseline_node_list(const std::vector<WireNode>& nodes) {
  msgpack::sbuffer buf;
  Packer p(buf);
  p.pack_map(2);
  PACK_KEY(p, "requestId");
  // Must equal the request id that Data gives its node_list envelope, or the byte check in main
  // fails.
  pack_str(p, std::string("r1"));
  PACK_KEY(p, "nodes");
  p.pack_array(static_cast<uint32_t>(nodes.size()));
  for (const auto& n : nodes) pack_node(p, n);
  return buf;
}

msgpack::sbuffer baseline_commit_batch(const std::vector<std::string>& files,
                                           const std::vector<WireNode>& nodes,
                                           const std::vector<WireEdge>& edges) {
  msgpack::sbuffer buf;
  Packer p(buf);
  // Five keys, in the order ours_commit_batch writes them. A key added to one side has to be added
  // to the other at the same place.
  p.pack_map(5);
  PACK_KEY(p, "requestId");
  pack_str(p, std::string("r1"));
  PACK_KEY(p, "cmd");
  pack_str(p, std::string("commitBatch"));
  PACK_KEY(p, "changedFiles");
  p.pack_array(static_cast<uint32_t>(files.size()));
  for (const auto& f : files) pack_str(p, f);
  PACK_KEY(p, "nodes");
  p.pack_array(static_cast<uint32_t>(nodes.size()));
  for (const auto& n : nodes) pack_node(p, n);
  PACK_KEY(p, "edges");
  p.pack_array(static_cast<uint32_t>(edges.size()));
  for (const auto& e : edges) pack_edge(p, e);
  return buf;
}

// --- ours -----------------------------------------------------------------

quor::protocol::ByteBuffer ours_node_list(const ResponseEnvelope& envelope) {
  // A failed encode ends the program, so no timing is ever reported for a reply that was not
  // produced.
  auto out = envelope.serialize();
  if (!out.ok()) {
    std::fprintf(stderr, "encode failed: %s\n", out.error().message().c_str());
    std::abort();
  }
  return std::move(out).value();
}

quor::protocol::ByteBuffer ours_commit_batch(const std::vector<std::string>& files,
                                       const std::vector<WireNode>& nodes,
                                       const std::vector<WireEdge>& edges) {
  // Writes the outer map by hand and leaves the three lists to serialize_list. The header count of
  // 5 must match the key and value pairs that follow. Errors are looked at once, in the result of
  // finish().
  MsgpackWriter w;
  w.write_map_header(5);
  w.write_str("requestId");
  w.write_str("r1");
  w.write_str("cmd");
  w.write_str("commitBatch");
  w.write_str("changedFiles");
  quor::protocol::serialize_list(files, w);
  w.write_str("nodes");
  quor::protocol::serialize_list(nodes, w);
  w.write_str("edges");
  quor::protocol::serialize_list(edges, w);
  auto out = w.finish();
  if (!out.ok()) std::abort();
  return std::move(out).value();
}

bool same_bytes(const quor::protocol::ByteBuffer& ours, const msgpack::sbuffer& base) {
  // The explicit size makes the comparison cover length and content, including zero bytes.
  return ours.view() == std::string_view(base.data(), base.size());
}

// Inputs shared by the benchmarks and by the check in main. Members are initialized in declaration
// order and node_list reads nodes, so it has to stay below it.
struct Data {
  std::vector<std::string> files = make_files();
  std::vector<WireNode> nodes = make_nodes();
  std::vector<WireEdge> edges = make_edges();
  ResponseEnvelope node_list{"r1", NodeList{nodes}};
};

const Data& data() {
  // Built by the first call, which main makes before any benchmark runs, so generating the inputs
  // is not timed.
  static const Data d;
  return d;
}

// Takes the size of one encoded output, not a total. The counter holds all megabytes written (1 MB
// = 1e6 bytes) and kIsRate divides them by the elapsed time: 3,000,000 bytes over 100 iterations
// in 2 s reports 150. RatioReporter finds this counter by its name, so the two must change
// together.
void set_rate(benchmark::State& state, size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(bytes) * state.iterations() / 1e6,
                                                  benchmark::Counter::kIsRate);
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}

void BM_NodeListReply_Ours(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    // The buffer is created and destroyed within the pass, so allocation and release count toward
    // the time, as they do in the baseline.
    auto out = ours_node_list(data().node_list);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  set_rate(state, bytes);
}

void BM_NodeListReply_Libmsgpack(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = baseline_node_list(data().nodes);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  set_rate(state, bytes);
}

void BM_CommitBatchPayload_Ours(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = ours_commit_batch(data().files, data().nodes, data().edges);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  set_rate(state, bytes);
}

void BM_CommitBatchPayload_Libmsgpack(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = baseline_commit_batch(data().files, data().nodes, data().edges);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  set_rate(state, bytes);
}

// print_ratios rebuilds these names as BM_<payload>_Ours and BM_<payload>_Libmsgpack. Renaming a
// function, or adding an Arg, which appends a suffix to the name, would drop its pair from the
// ratio lines.
BENCHMARK(BM_NodeListReply_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NodeListReply_Libmsgpack)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitBatchPayload_Ours)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CommitBatchPayload_Libmsgpack)->Unit(benchmark::kMillisecond);

// Prints the usual console table and remembers each run's MB/s, so that the
// ratio to the baseline can be printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // The base class prints the table, so this call has to stay for the usual output to appear.
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      auto it = run.counters.find("MB_per_s");
      // The rate is already divided by time at this point. If a name is reported again, the later
      // value replaces the earlier one.
      if (it != run.counters.end()) mb_per_s_[run.benchmark_name()] = it->second.value;
    }
  }

  void print_ratios() const {
    for (const char* pair : {"NodeListReply", "CommitBatchPayload"}) {
      const auto ours = mb_per_s_.find(fmt::format("BM_{}_Ours", pair));
      const auto base = mb_per_s_.find(fmt::format("BM_{}_Libmsgpack", pair));
      // A side can be absent, for example when a benchmark filter leaves it out. Such a pair is
      // skipped, as is a zero baseline, which would otherwise be the divisor.
      if (ours == mb_per_s_.end() || base == mb_per_s_.end() || base->second == 0) continue;
      std::printf("%-20s ours %8.1f MB/s  libmsgpack-cxx %8.1f MB/s  ratio %.2f\n", pair,
                  ours->second, base->second, ours->second / base->second);
    }
  }

 private:
  std::map<std::string, double> mb_per_s_;
};

}  // namespace

int main(int argc, char** argv) {
  const Data& d = data();
  // Encodes each payload once on both sides before any timing. A mismatch exits with 1, so no
  // figures are printed for encoders that disagree.
  if (!same_bytes(ours_node_list(d.node_list), baseline_node_list(d.nodes)) ||
      !same_bytes(ours_commit_batch(d.files, d.nodes, d.edges),
                  baseline_commit_batch(d.files, d.nodes, d.edges))) {
    std::fprintf(stderr, "baseline bytes differ from ours; the comparison would be unfair\n");
    return 1;
  }
  // Initialize removes the flags it knows from argv, so whatever remains is reported as
  // unrecognized. It must therefore run before that check.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
