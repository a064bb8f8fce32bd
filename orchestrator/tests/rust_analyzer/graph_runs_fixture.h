// The project, fixture and graph reader shared by the graph-run tests
// (graph_runs_test.cc, graph_runs_edits_test.cc): tessary-orchestrator on a
// small Rust workspace and Ruby library against real quor-servers.
#pragma once

#include <filesystem>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "program_run.h"
#include "quor/client.h"
#include "server_process.h"

namespace tessary::rust_analyzer {
namespace {

// Writes a small project to a temporary folder, runs the orchestrator on it against a given server
// and reads the resulting graph back for comparison. A test calls make_checkout, then run, then
// read_graph; the server holds the graph between runs, while the checkout's .tessary folder holds
// state on disk. Graphs are compared by semantic id, so that those from different servers can be
// equal. Tests take entries of this list by index (1 is lib.rs, 2 shapes.rs, 3 main.rs), so a new
// file belongs at the end.
const std::vector<std::pair<std::string, std::string>> kProject = {
    {"crates/geo-core/Cargo.toml", "[package]\nname = \"geo-core\"\n"},
    {"crates/geo-core/src/lib.rs", "pub mod shapes;\npub fn square(x: f64) -> f64 { x * x }\n"},
    {"crates/geo-core/src/shapes.rs",
     "pub struct Circle { pub r: f64 }\nimpl Circle { pub fn new(r: f64) -> Circle { Circle { r } }\n"
     "  pub fn area(&self) -> f64 { crate::square(self.r) } }\n"},
    {"crates/app/src/main.rs",
     "use geo_core::shapes::Circle;\nfn main() { let c = Circle::new(1.0); c.area(); geo_core::square(2.0); }\n"
     "fn lost() { nowhere_to_be_found(); }\n"},
    {"lib/mail/part.rb", "module Mail\n  class MimePart\n    def render; end\n  end\nend\n"},
    {"lib/mail/buffer.rb",
     "require_relative 'part'\nmodule Mail\n  class BufferPart < MimePart\n    def call; render; end\n"
     "    def self.call; end\n  end\nend\n"},
};

// Node ids with their types, and edges, as the server holds them; with the
// nodes' metadata and the edges' run stamps, for the runs that must leave
// the graph byte for byte as it was.
struct Graph {
  std::set<std::pair<std::string, std::string>> nodes;  // (semantic id, type)
  std::set<std::tuple<std::string, std::string, std::string>> edges;
  std::map<std::string, std::string> node_metadata;                               // semantic id -> text
  std::map<std::tuple<std::string, std::string, std::string>, std::string> stamps;  // edge -> metadata
  // (src, type, dst, producer) of the edges: a resolver's edge that an
  // analyzer also made counts apart.
  std::set<std::tuple<std::string, std::string, std::string, std::string>> resolved;
  // Equality leaves out node_metadata, stamps and resolved; a test that cares about those has to
  // compare them itself.
  bool operator==(const Graph& other) const { return nodes == other.nodes && edges == other.edges; }
};

class GraphRunsTest : public ::testing::Test {
 protected:
  // Holds paths only: destroying it leaves the folder on disk, so a test removes root itself.
  struct Checkout {
    std::string root;
    std::string config;
  };

  Checkout make_checkout(const std::string& name,
                         const std::vector<std::pair<std::string, std::string>>& project = kProject,
                         const std::string& authority = "test/graph-runs") {
    // The process id keeps test processes that run at the same time out of each other's folders.
    const std::string root = ::testing::TempDir() + "graphruns-" + name + "-" + std::to_string(::getpid());
    // A name can be used again within one process, as "fresh" is at each step of the edits test;
    // files of the earlier checkout must not remain.
    std::filesystem::remove_all(root);
    for (const auto& [file, text] : project) {
      std::filesystem::create_directories(std::filesystem::path(root + "/" + file).parent_path());
      // The temporary stream closes at the end of the statement, so the text is on disk before the
      // orchestrator starts.
      std::ofstream(root + "/" + file) << text;
    }
    std::filesystem::create_directories(root + "/.tessary");
    // The include patterns take in .rs files under crates and .rb files under lib; Cargo.toml is
    // written to the checkout but matches neither.
    std::ofstream(root + "/tessary.config.yaml")
        << "root: .\nauthority: " << authority << "\ninclude:\n  - \"crates/**/*.rs\"\n  - \"lib/**/*.rb\"\n";
    return {root, root + "/tessary.config.yaml"};
  }

  static testing_support::ProgramRun run(const quor::testing::ServerProcess& server, const Checkout& at,
                                         const std::string& command) {
    std::vector<std::string> args = {command, "--config", at.config, "--socket", server.socket_path()};
    // Only analyze is given --jobs; resolve runs with the common arguments alone.
    if (command == "analyze") args.insert(args.end(), {"--jobs", "2"});
    const testing_support::ProgramRun result =
        testing_support::run_program(TESSARY_ORCHESTRATOR_PATH, args, "tessary-orchestrator");
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns one; the test goes on after a failed run.
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    return result;
  }

  static Graph read_graph(const quor::testing::ServerProcess& server) {
    Graph graph;
    auto client = quor::QuorClient::connect(server.socket_path());
    EXPECT_TRUE(client.ok());
    if (!client.ok()) return graph;
    // Maps the server's node ids to semantic ids. The node loop must fill it before the edge loop,
    // which translates both ends through it.
    std::map<std::string, std::string> semantic;
    for (const char* type : {"MODULE", "FUNCTION", "CALL", "STRUCT", "IMPL_BLOCK", "IMPORT", "IMPORT_BINDING", "CLASS",
                             "REFERENCE", "LITERAL", "PARAMETER", "VARIABLE", "SCOPE", "RECORD_FIELD", "PROPERTY_ACCESS",
                             "TRAIT", "ISSUE"}) {
      auto found = client.value().query_nodes(type);
      EXPECT_TRUE(found.ok());
      if (!found.ok()) continue;
      for (const quor::WireNode& n : found.value()) {
        // A node without a semantic id goes by its server id.
        semantic[n.id] = n.semantic_id.value_or(n.id);
        graph.nodes.insert({semantic[n.id], type});
        graph.node_metadata[semantic[n.id]] = n.metadata.value_or("");
      }
    }
    // Edges of a type not listed here are not read, so a difference in them goes unnoticed by the
    // comparisons.
    for (const char* type : {"CALLS", "CONTAINS", "IMPORTS_FROM", "EXTENDS", "IMPLEMENTS", "HAS_METHOD", "READS_FROM",
                             "PASSES_ARGUMENT", "DEPENDS_ON", "ASSIGNED_FROM", "INCLUDES"}) {
      auto rows = client.value().execute_datalog(std::string("violation(S, D) :- edge(S, D, \"") + type + "\").");
      EXPECT_TRUE(rows.ok());
      if (!rows.ok()) continue;
      for (const quor::DatalogResult& row : rows.value()) {
        const std::string s = row.bindings.at("S").get<std::string>();
        const std::string d = row.bindings.at("D").get<std::string>();
        // An end that matches no node read above keeps its raw id, so a dangling edge stays
        // visible in the set instead of being dropped.
        graph.edges.insert({semantic.contains(s) ? semantic[s] : s, type, semantic.contains(d) ? semantic[d] : d});
      }
      // The query above yields only the two ends; the metadata needs this second read.
      auto stamped = client.value().edges_by_type(type);
      EXPECT_TRUE(stamped.ok());
      if (!stamped.ok()) continue;
      for (const quor::WireEdge& e : stamped.value()) {
        const std::string s = semantic.contains(e.src) ? semantic[e.src] : e.src;
        const std::string d = semantic.contains(e.dst) ? semantic[e.dst] : e.dst;
        // Edges that share ends and type share one key here, and the last one read wins; resolved
        // below keeps them apart when their _source differs.
        graph.stamps[{s, type, d}] = e.metadata.value_or("");
        // With exceptions off, malformed text gives a discarded value, which is not an object and
        // is skipped. An edge without metadata parses as {} and is recorded with an empty
        // producer.
        const nlohmann::json meta = nlohmann::json::parse(e.metadata.value_or("{}"), nullptr, false);
        if (meta.is_object()) graph.resolved.insert({s, type, d, meta.value("_source", "")});
      }
    }
    return graph;
  }

  // Resolver edges as the runs before each project had files of its own
  // left them (one edge file per producer for the whole database), with the
  // Rust step's digests kept by the producer's name alone.
  static constexpr const char* kMainRs = "tessary://test/graph-runs/crates/app/src/main.rs#MODULE";
  static constexpr const char* kLibRs = "tessary://test/graph-runs/crates/geo-core/src/lib.rs#MODULE";
  static constexpr const char* kPartRb = "tessary://test/graph-runs/lib/mail/part.rb#MODULE";
  // Call it after a run on the same server and checkout, so that the edges and the digest entry
  // are added to what that run left. A failed ASSERT here returns from this function only, and the
  // calling test continues.
  static void leave_unscoped(const quor::testing::ServerProcess& server, const Checkout& at) {
    auto client = quor::QuorClient::connect(server.socket_path());
    ASSERT_TRUE(client.ok());
    const std::vector<quor::WireEdge> edges = {
        {kMainRs, kLibRs, "CALLS",
         R"({"__file_context":"__enrichment__/rust-cross-method-calls#5","_generation":1,"_source":"rust-cross-method-calls"})"},
        {kPartRb, kMainRs, "IMPORTS_FROM", R"({"__file_context":"__enrichment__/ruby-resolution"})"}};
    ASSERT_TRUE(client.value().commit_batch({}, {}, edges, false).ok());
    const std::string state = at.root + "/.tessary/resolved-edge-buckets.json";
    std::ifstream in(state);
    nlohmann::json kept = nlohmann::json::parse(in, nullptr, false);
    // A missing or unreadable state file ends up here as well, and the state then starts from an
    // empty object.
    if (!kept.is_object()) kept = nlohmann::json::object();
    std::vector<uint64_t> digests(32, 0xcbf29ce484222325ULL);  // empty buckets but the sixth
    // Index 5 goes with the #5 in the __file_context of the CALLS edge above; change the two
    // together.
    digests[5] = 1;
    // Replaces this producer's entry alone; entries of other producers are written back as they
    // were read.
    kept["rust-cross-method-calls"] = {{"digests", digests}, {"trusted", true}};
    std::ofstream(state) << kept.dump();
  }
  // Which of leave_unscoped's two edges the graph holds.
  static std::pair<bool, bool> unscoped_left(const Graph& g) {
    // Graph tuples run source, type, target, whereas the WireEdge values above run source, target,
    // type. The first flag is for the CALLS edge, the second for IMPORTS_FROM.
    return {g.edges.contains({kMainRs, "CALLS", kLibRs}), g.edges.contains({kPartRb, "IMPORTS_FROM", kMainRs})};
  }

  // The type must match in full, but the ends need only contain the given parts, so a part ending
  // in "Enew" would also match a longer name such as "newer". Give enough of the id to single out
  // the node.
  static bool has_edge(const Graph& g, const std::string& src_part, const char* type, const std::string& dst_part) {
    for (const auto& [s, t, d] : g.edges) {
      if (t == type && s.find(src_part) != std::string::npos && d.find(dst_part) != std::string::npos) return true;
    }
    return false;
  }
};

}  // namespace
}  // namespace tessary::rust_analyzer
