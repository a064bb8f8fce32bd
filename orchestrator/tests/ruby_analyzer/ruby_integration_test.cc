// The Ruby analyzer on real code: files of the Ruby standard library (as
// Debian's libruby package installs them) analysed by run_ruby_analysis and
// committed through QuorClient to a real quor-server, twice, with the same
// ids both times. A file that cannot be read is reported and the run goes on.
//
// The conversion to wire records here is the least the commit needs; the
// pipeline's batch committer has its own.
#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../config/temp_dir.h"
#include "server_process.h"
#include "quor/client.h"
#include "ruby_analyzer/ruby_analysis.h"

namespace tessary::ruby_analyzer {
namespace {

using analyzer::FileAnalysisResult;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;

// The Ruby standard library's directory, e.g. /usr/lib/ruby/3.1.0.
std::string stdlib_dir() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/ruby", ec)) {
    if (entry.is_directory() && std::filesystem::exists(entry.path() / "set.rb")) {
      return entry.path().string();
    }
  }
  return {};
}

// The library's net/ tree and a few files with mixins: classes, modules,
// methods, calls, requires, include and extend all occur in them.
std::vector<std::string> sample_files(const std::string& root) {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root + "/net")) {
    if (entry.is_regular_file() && entry.path().extension() == ".rb") {
      files.push_back(entry.path().string());
    }
  }
  for (const char* name : {"set.rb", "forwardable.rb", "observer.rb", "singleton.rb"}) {
    files.push_back(root + "/" + name);
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<FileAnalysisResult> analyse(const std::vector<std::string>& files) {
  auto [sender, receiver] = support::BoundedChannel<FileAnalysisResult>::make(40);
  std::vector<FileAnalysisResult> out;
  std::thread consumer([&, &receiver = receiver] {
    while (auto r = receiver.receive()) out.push_back(std::move(*r));
  });
  run_ruby_analysis(files, 4, std::move(sender), config::null_log_sink());
  consumer.join();
  return out;
}

struct Batch {
  std::vector<std::string> files;
  std::vector<quor::WireNode> nodes;
  std::vector<quor::WireEdge> edges;
};

Batch to_wire(const std::vector<FileAnalysisResult>& results) {
  Batch batch;
  for (const auto& r : results) {
    batch.files.push_back(r.path);
    if (!r.analysis) continue;
    for (const auto& n : r.analysis->nodes) {
      nlohmann::json metadata = n.metadata;
      metadata["_source"] = "analyzer";
      metadata["line"] = n.line;
      metadata["column"] = n.column;
      quor::WireNode w;
      w.id = n.id;
      w.semantic_id = n.id;
      w.node_type = n.type;
      w.name = n.name;
      w.file = n.file;
      w.exported = n.exported;
      w.metadata = metadata.dump();
      batch.nodes.push_back(std::move(w));
    }
    for (const auto& e : r.analysis->edges) {
      nlohmann::json metadata = e.metadata;
      metadata["_source"] = "analyzer";
      batch.edges.push_back({e.src, e.dst, e.type, metadata.dump()});
    }
  }
  return batch;
}

std::set<std::string> ids_of_type(const Batch& batch, const std::string& type) {
  std::set<std::string> ids;
  for (const auto& n : batch.nodes) {
    if (n.node_type == type) ids.insert(n.id);
  }
  return ids;
}

// The ids of the server's nodes of `type` (as their semantic ids).
std::set<std::string> stored_ids(quor::QuorClient& client, const std::string& type) {
  auto nodes = client.query_nodes(type);
  EXPECT_TRUE(nodes.ok()) << nodes.error().message();
  std::set<std::string> ids;
  if (!nodes.ok()) return ids;
  for (const auto& n : *nodes) ids.insert(n.semantic_id.value_or(n.id));
  return ids;
}

TEST(RubyIntegrationTest, StandardLibraryFilesCommitWithStableIds) {
  const std::string root = stdlib_dir();
  ASSERT_FALSE(root.empty()) << "no Ruby standard library under /usr/lib/ruby; run scripts/install-deps.sh";
  testing_support::TempDir dir;
  std::vector<std::string> files = sample_files(root);
  const std::string broken = dir.write("broken.rb", "def x\xff\n");
  files.push_back(broken);

  auto started = quor::testing::ServerProcess::start(QUOR_SERVER_BINARY);
  ASSERT_TRUE(started.ok()) << started.error();
  quor::testing::ServerProcess server = std::move(started).value();
  auto connected = quor::QuorClient::connect(
      server.socket_path(), quor::ClientOptions{[](const quor::CommitTiming&) {}});
  ASSERT_TRUE(connected.ok()) << connected.error().message();
  quor::QuorClient client = std::move(connected).value();

  std::vector<Batch> runs;
  for (int run = 0; run < 2; ++run) {
    const auto results = analyse(files);
    ASSERT_EQ(results.size(), files.size());
    for (size_t i = 0; i + 1 < results.size(); ++i) {
      EXPECT_TRUE(results[i].analysis.has_value())
          << files[i] << ": " << (results[i].warnings.empty() ? "" : results[i].warnings[0]);
    }
    // The unreadable file is reported on its own and the others went on.
    ASSERT_FALSE(results.back().analysis.has_value());
    EXPECT_THAT(results.back().warnings.at(0), HasSubstr("Failed to read " + broken));
    runs.push_back(to_wire(results));
    auto delta = client.commit_batch(runs.back().files, runs.back().nodes, runs.back().edges, false);
    ASSERT_TRUE(delta.ok()) << delta.error().message();
  }

  // Both runs name every entity alike.
  ASSERT_EQ(runs[0].nodes.size(), runs[1].nodes.size());
  for (size_t i = 0; i < runs[0].nodes.size(); ++i) ASSERT_EQ(runs[0].nodes[i].id, runs[1].nodes[i].id);
  ASSERT_EQ(runs[0].edges, runs[1].edges);

  // The second commit replaced the first: the graph holds each entity once.
  for (const std::string type : {"MODULE", "CLASS", "FUNCTION", "CALL", "IMPORT", "REFERENCE"}) {
    const std::set<std::string> expected = ids_of_type(runs[1], type);
    EXPECT_FALSE(expected.empty()) << type;
    EXPECT_EQ(stored_ids(client, type), expected) << type;
  }
  std::set<std::string> import_kinds;
  for (const auto& n : runs[1].nodes) {
    if (n.node_type == "IMPORT") import_kinds.insert(nlohmann::json::parse(*n.metadata).value("kind", ""));
  }
  EXPECT_THAT(import_kinds, IsSupersetOf({"require", "include", "extend"}));

  server.stop();
  for (const char* fault : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
    EXPECT_THAT(server.log(), ::testing::Not(HasSubstr(fault))) << "the server reported a fault";
  }
}

}  // namespace
}  // namespace tessary::ruby_analyzer
