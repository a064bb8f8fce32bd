// Real crate sources analysed by the Rust analysis task and committed through
// the database client to a real quor-server: what `analyze` will do with Rust
// files once the pipeline drives it. The crates are those that Debian's
// librust-blake3-dev brings (the build's BLAKE3 sources come from it).
//
// Nodes and edges become wire records in the least way: the semantic id is
// both the node's id (the server hashes it) and its "semanticId"; metadata
// is sent as JSON text. The server keeps one node per id and one edge per
// (source, destination, type), so its counts must equal the distinct ids
// and edge triples of what was sent. About 15 s under the sanitizers, most
// of it the server committing some 16,000 nodes and 30,000 edges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "server_process.h"
#include "analysis_fixture.h"
#include "quor/client.h"

namespace tessary::rust_analyzer {
namespace {

namespace fs = std::filesystem;
using analyzer::FileAnalysisResult;

std::vector<std::string> crate_sources() {
  std::vector<std::string> files;
  const fs::path registry = "/usr/share/cargo/registry";
  std::error_code ec;
  for (const fs::directory_entry& crate : fs::directory_iterator(registry, ec)) {
    const std::string name = crate.path().filename().string();
    bool wanted = false;
    for (const char* prefix : {"blake3-", "arrayvec-", "arrayref-", "constant_time_eq-", "cfg-if-"}) {
      wanted = wanted || name.rfind(prefix, 0) == 0;
    }
    if (!wanted) continue;
    // The crates' own sources: their tests and benchmarks would add time, not cases.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(crate.path() / "src", ec)) {
      if (entry.is_regular_file() && entry.path().extension() == ".rs") files.push_back(entry.path().string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

quor::WireNode to_wire(const analyzer::GraphNode& node) {
  quor::WireNode wire;
  wire.id = node.id;
  wire.semantic_id = node.id;
  wire.node_type = node.type;
  wire.name = node.name;
  wire.file = node.file;
  wire.exported = node.exported;
  wire.metadata = node.metadata.dump();
  return wire;
}

quor::WireEdge to_wire(const analyzer::GraphEdge& edge) {
  quor::WireEdge wire;
  wire.src = edge.src;
  wire.dst = edge.dst;
  wire.edge_type = edge.type;
  wire.metadata = edge.metadata.dump();
  return wire;
}

TEST(RustCratesCommit, AnalysedCratesReachTheGraph) {
  const std::vector<std::string> files = crate_sources();
  ASSERT_GE(files.size(), 20u) << "crate sources of librust-blake3-dev missing; run scripts/install-deps.sh";

  testing::CapturedLog log;
  auto [sender, receiver] = support::BoundedChannel<FileAnalysisResult>::make(40);
  std::thread task(run_rust_analysis, files, 4, std::move(sender), log.sink(), nullptr);
  std::vector<FileAnalysisResult> results;
  while (std::optional<FileAnalysisResult> result = receiver.receive()) results.push_back(std::move(*result));
  task.join();
  ASSERT_EQ(results.size(), files.size());

  auto started = quor::testing::ServerProcess::start(QUOR_SERVER_BINARY);
  ASSERT_TRUE(started.ok()) << started.error();
  quor::testing::ServerProcess server = std::move(started).value();
  auto connected = quor::QuorClient::connect(server.socket_path());
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  quor::QuorClient client = std::move(connected).value();
  ASSERT_TRUE(client.create_database("crates", false).ok());
  ASSERT_TRUE(client.open_database("crates", "rw").ok());

  std::set<std::string> node_ids;
  std::set<std::tuple<std::string, std::string, std::string>> edge_keys;
  size_t analysed = 0;
  std::string sample_file;
  size_t sample_nodes = 0;
  // Batches of 20 files (smaller than the pipeline committer's, so that
  // these files make several commits).
  for (size_t start = 0; start < results.size(); start += 20) {
    std::vector<std::string> changed;
    std::vector<quor::WireNode> nodes;
    std::vector<quor::WireEdge> edges;
    for (size_t i = start; i < std::min(results.size(), start + 20); ++i) {
      if (!results[i].analysis) continue;  // a grammar gap or a non-Rust file: reported, not committed
      const analyzer::FileAnalysis& analysis = *results[i].analysis;
      ++analysed;
      changed.push_back(analysis.file);
      std::set<std::string> file_ids;
      for (const analyzer::GraphNode& node : analysis.nodes) {
        nodes.push_back(to_wire(node));
        node_ids.insert(node.id);
        file_ids.insert(node.id);
      }
      for (const analyzer::GraphEdge& edge : analysis.edges) {
        edges.push_back(to_wire(edge));
        edge_keys.emplace(edge.src, edge.dst, edge.type);
      }
      if (file_ids.size() > sample_nodes) {
        sample_file = analysis.file;
        sample_nodes = file_ids.size();
      }
    }
    auto committed = client.commit_batch(changed, nodes, edges, false);
    ASSERT_TRUE(committed.ok()) << committed.error().message();
  }
  EXPECT_GE(analysed, files.size() * 9 / 10) << "most crate files must parse";
  EXPECT_GT(node_ids.size(), 3000u);

  auto reopened = client.open_database("crates", "ro");
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(reopened->node_count, node_ids.size());
  EXPECT_EQ(reopened->edge_count, edge_keys.size());
  auto by_file = client.query_nodes_by_file(sample_file);
  ASSERT_TRUE(by_file.ok()) << by_file.error().message();
  EXPECT_EQ(by_file->size(), sample_nodes);
  auto functions = client.query_nodes("FUNCTION");
  ASSERT_TRUE(functions.ok());
  EXPECT_FALSE(functions->empty());

  server.stop();
  EXPECT_THAT(server.log(), ::testing::Not(::testing::HasSubstr("AddressSanitizer")));
}

}  // namespace
}  // namespace tessary::rust_analyzer
