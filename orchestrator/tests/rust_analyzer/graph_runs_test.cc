// tessary-orchestrator on a small Rust workspace (crates under crates/*/src/)
// and Ruby library, against real quor-servers: the Rust resolver is found
// next to the orchestrator and links across crates, the same project in two
// folders gives the same graph, no checkout path reaches it, running
// `analyze` and `resolve` again on the unchanged project changes nothing
// (metadata included), two projects of one database keep their own
// diagnostics, and after an edit or a deletion the graph is the one a fresh
// run makes.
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

using ::testing::HasSubstr;
using ::testing::Not;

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
  bool operator==(const Graph& other) const { return nodes == other.nodes && edges == other.edges; }
};

class GraphRunsTest : public ::testing::Test {
 protected:
  struct Checkout {
    std::string root;
    std::string config;
  };

  Checkout make_checkout(const std::string& name,
                         const std::vector<std::pair<std::string, std::string>>& project = kProject,
                         const std::string& authority = "test/graph-runs") {
    const std::string root = ::testing::TempDir() + "graphruns-" + name + "-" + std::to_string(::getpid());
    std::filesystem::remove_all(root);
    for (const auto& [file, text] : project) {
      std::filesystem::create_directories(std::filesystem::path(root + "/" + file).parent_path());
      std::ofstream(root + "/" + file) << text;
    }
    std::filesystem::create_directories(root + "/.tessary");
    std::ofstream(root + "/tessary.config.yaml")
        << "root: .\nauthority: " << authority << "\ninclude:\n  - \"crates/**/*.rs\"\n  - \"lib/**/*.rb\"\n";
    return {root, root + "/tessary.config.yaml"};
  }

  static testing_support::ProgramRun run(const quor::testing::ServerProcess& server, const Checkout& at,
                                         const std::string& command) {
    std::vector<std::string> args = {command, "--config", at.config, "--socket", server.socket_path()};
    if (command == "analyze") args.insert(args.end(), {"--jobs", "2"});
    const testing_support::ProgramRun result =
        testing_support::run_program(TESSARY_ORCHESTRATOR_PATH, args, "tessary-orchestrator");
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    return result;
  }

  static Graph read_graph(const quor::testing::ServerProcess& server) {
    Graph graph;
    auto client = quor::QuorClient::connect(server.socket_path());
    EXPECT_TRUE(client.ok());
    if (!client.ok()) return graph;
    std::map<std::string, std::string> semantic;
    for (const char* type : {"MODULE", "FUNCTION", "CALL", "STRUCT", "IMPL_BLOCK", "IMPORT", "IMPORT_BINDING", "CLASS",
                             "REFERENCE", "LITERAL", "PARAMETER", "VARIABLE", "SCOPE", "RECORD_FIELD", "PROPERTY_ACCESS",
                             "TRAIT", "ISSUE"}) {
      auto found = client.value().query_nodes(type);
      EXPECT_TRUE(found.ok());
      if (!found.ok()) continue;
      for (const quor::WireNode& n : found.value()) {
        semantic[n.id] = n.semantic_id.value_or(n.id);
        graph.nodes.insert({semantic[n.id], type});
        graph.node_metadata[semantic[n.id]] = n.metadata.value_or("");
      }
    }
    for (const char* type : {"CALLS", "CONTAINS", "IMPORTS_FROM", "EXTENDS", "IMPLEMENTS", "HAS_METHOD", "READS_FROM",
                             "PASSES_ARGUMENT", "DEPENDS_ON", "ASSIGNED_FROM", "INCLUDES"}) {
      auto rows = client.value().execute_datalog(std::string("violation(S, D) :- edge(S, D, \"") + type + "\").");
      EXPECT_TRUE(rows.ok());
      if (!rows.ok()) continue;
      for (const quor::DatalogResult& row : rows.value()) {
        const std::string s = row.bindings.at("S").get<std::string>();
        const std::string d = row.bindings.at("D").get<std::string>();
        graph.edges.insert({semantic.contains(s) ? semantic[s] : s, type, semantic.contains(d) ? semantic[d] : d});
      }
      auto stamped = client.value().edges_by_type(type);
      EXPECT_TRUE(stamped.ok());
      if (!stamped.ok()) continue;
      for (const quor::WireEdge& e : stamped.value()) {
        const std::string s = semantic.contains(e.src) ? semantic[e.src] : e.src;
        const std::string d = semantic.contains(e.dst) ? semantic[e.dst] : e.dst;
        graph.stamps[{s, type, d}] = e.metadata.value_or("");
        const nlohmann::json meta = nlohmann::json::parse(e.metadata.value_or("{}"), nullptr, false);
        if (meta.is_object()) graph.resolved.insert({s, type, d, meta.value("_source", "")});
      }
    }
    return graph;
  }

  static bool has_edge(const Graph& g, const std::string& src_part, const char* type, const std::string& dst_part) {
    for (const auto& [s, t, d] : g.edges) {
      if (t == type && s.find(src_part) != std::string::npos && d.find(dst_part) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(GraphRunsTest, TwoCheckoutsGiveOneGraphThatRerunsLeaveAlone) {
  auto first = quor::testing::ServerProcess::start(QUOR_SERVER_BINARY);
  auto second = quor::testing::ServerProcess::start(QUOR_SERVER_BINARY);
  ASSERT_TRUE(first.ok() && second.ok());
  const Checkout a = make_checkout("a");
  const Checkout b = make_checkout("b");

  const testing_support::ProgramRun analysed = run(first.value(), a, "analyze");
  EXPECT_THAT(analysed.out + analysed.err, Not(HasSubstr("Failed to create Rust resolve pool")));
  const Graph graph = read_graph(first.value());
  ASSERT_FALSE(graph.nodes.empty());

  // Cross-crate and cross-file links decided by paths, receivers and imports.
  EXPECT_TRUE(has_edge(graph, "main.rs#CALL-%3ECircle::new", "CALLS", "shapes.rs#FUNCTION-%3Enew"));
  EXPECT_TRUE(has_edge(graph, "main.rs#CALL-%3Earea", "CALLS", "shapes.rs#FUNCTION-%3Earea"));
  EXPECT_TRUE(has_edge(graph, "main.rs#CALL-%3Egeo_core::square", "CALLS", "lib.rs#FUNCTION-%3Esquare"));
  EXPECT_TRUE(has_edge(graph, "main.rs#IMPORT_BINDING-%3ECircle", "IMPORTS_FROM", "shapes.rs#STRUCT-%3ECircle"));
  EXPECT_TRUE(has_edge(graph, "buffer.rb#CLASS-%3EBufferPart", "EXTENDS", "part.rb#CLASS-%3EMimePart"));
  EXPECT_TRUE(has_edge(graph, "buffer.rb#CALL-%3Erender", "CALLS", "part.rb#FUNCTION-%3Erender"));
  EXPECT_TRUE(has_edge(graph, "buffer.rb#IMPORT-%3Epart", "IMPORTS_FROM", "part.rb#MODULE"));
  // Both methods named call are kept.
  size_t calls = 0;
  for (const auto& [id, type] : graph.nodes) calls += type == "FUNCTION" && id.find("#FUNCTION-%3Ecall") != std::string::npos;
  EXPECT_EQ(calls, 2u);
  // Every edge's ends exist, and no id names the checkout's folder.
  for (const auto& [s, t, d] : graph.edges) {
    EXPECT_THAT(s + " " + d, Not(HasSubstr(a.root))) << t;
    if (t == "CALLS" || t == "EXTENDS" || t == "PASSES_ARGUMENT") {
      EXPECT_TRUE(graph.nodes.contains({d, "FUNCTION"}) || graph.nodes.contains({d, "CLASS"}) ||
                  graph.nodes.contains({d, "REFERENCE"}) || graph.nodes.contains({d, "CALL"}) ||
                  graph.nodes.contains({d, "LITERAL"}) || graph.nodes.contains({d, "PROPERTY_ACCESS"}) ||
                  graph.nodes.contains({d, "IMPORT_BINDING"}))
          << s << " " << t << " " << d;
    }
  }

  // Unchanged: analyze and resolve again add, drop and rewrite nothing,
  // the run stamps of the nodes' and edges' metadata included (the resolver
  // steps' edges are rewritten by every run).
  ASSERT_FALSE(graph.stamps.empty());
  run(first.value(), a, "analyze");
  run(first.value(), a, "resolve");  // stamped with the clock, where analyze counts runs
  const Graph again = read_graph(first.value());
  EXPECT_EQ(again, graph);
  EXPECT_EQ(again.node_metadata, graph.node_metadata);
  for (const auto& [edge, stamp] : graph.stamps) {
    const auto now = again.stamps.find(edge);
    ASSERT_NE(now, again.stamps.end()) << std::get<0>(edge) << " " << std::get<1>(edge) << " " << std::get<2>(edge);
    EXPECT_EQ(now->second, stamp) << std::get<0>(edge) << " " << std::get<1>(edge) << " " << std::get<2>(edge);
  }
  EXPECT_EQ(again.stamps.size(), graph.stamps.size());

  // The same project in another folder.
  run(second.value(), b, "analyze");
  EXPECT_EQ(read_graph(second.value()), graph);

  // Another project in the same database (its files elsewhere: one
  // database holds one file of a path): each keeps its own diagnostics, and
  // sees none of the other's.
  const auto issues = [&](const quor::testing::ServerProcess& server) {
    std::map<std::string, std::string> out;  // semantic id -> file
    auto client = quor::QuorClient::connect(server.socket_path());
    EXPECT_TRUE(client.ok());
    if (!client.ok()) return out;
    auto found = client.value().query_nodes("ISSUE");
    EXPECT_TRUE(found.ok());
    if (found.ok()) {
      for (const quor::WireNode& n : found.value()) out[n.semantic_id.value_or(n.id)] = n.file.value_or("");
    }
    return out;
  };
  const std::map<std::string, std::string> own = issues(first.value());
  ASSERT_FALSE(own.empty());
  for (const auto& [id, file] : own) {
    EXPECT_TRUE(id.starts_with("tessary://test/graph-runs/")) << id;
    EXPECT_EQ(file, "__tessary_virtual/unresolved-diagnostics/test/graph-runs") << id;
  }
  std::vector<std::pair<std::string, std::string>> moved = kProject;
  for (auto& [file, text] : moved) file.insert(file.find('/') + 1, "c-");
  const Checkout c = make_checkout("c", moved, "test/other");
  run(first.value(), c, "analyze");
  run(first.value(), a, "resolve");
  std::map<std::string, std::string> both = issues(first.value());
  size_t others = 0;
  for (const auto& [id, file] : both) {
    if (own.contains(id)) continue;
    ++others;
    EXPECT_TRUE(id.starts_with("tessary://test/other/")) << id;
    EXPECT_EQ(file, "__tessary_virtual/unresolved-diagnostics/test/other") << id;
  }
  EXPECT_GE(others, own.size());  // at least the call that nothing defines
  for (const auto& [id, file] : own) EXPECT_TRUE(both.contains(id)) << id;
  std::filesystem::remove_all(c.root);

  std::filesystem::remove_all(a.root);
  std::filesystem::remove_all(b.root);
}

// Each step of edits, against a fresh run of the same sources: the Rust
// target of a cross-crate call is renamed (the old call edge would dangle),
// then the Ruby superclass file goes away (its EXTENDS, CALLS and IMPORTS_FROM
// edges from the other file with it), then a caller gains a call, then the
// renamed method comes back, then a Rust module file goes away (the calls
// into it with it) and comes back under another name. The Rust step reads
// only the changed files' facts after the first run: the resolvers' edges
// must still be those of a fresh run.
TEST_F(GraphRunsTest, EditsAndDeletionsLeaveTheGraphOfAFreshRun) {
  auto kept = quor::testing::ServerProcess::start(QUOR_SERVER_BINARY);
  ASSERT_TRUE(kept.ok());
  std::vector<std::pair<std::string, std::string>> project = kProject;
  const std::string tools = "pub fn measure(x: f64) -> f64 { x }\n";
  const std::string app_main = std::string(kProject[3].second) + "mod tools;\nfn check() { tools::measure(1.0); }\n";
  for (auto& [name, body] : project) {
    if (name == "crates/app/src/main.rs") body = app_main;
  }
  project.emplace_back("crates/app/src/tools.rs", tools);
  const Checkout at = make_checkout("edits", project);
  run(kept.value(), at, "analyze");

  const auto rewrite = [&](const std::string& file, const std::string& text) {
    for (auto& [name, body] : project) {
      if (name == file) body = text;
    }
    // A later modification time than the tracker's, whatever the clock's grain.
    std::ofstream(at.root + "/" + file) << text;
    std::filesystem::last_write_time(at.root + "/" + file,
                                     std::filesystem::last_write_time(at.root + "/" + file) + std::chrono::seconds(5));
  };
  const auto remove = [&](const std::string& file) {
    std::erase_if(project, [&](const auto& entry) { return entry.first == file; });
    std::filesystem::remove(at.root + "/" + file);
  };
  const auto add = [&](const std::string& file, const std::string& text) {
    project.emplace_back(file, text);
    std::ofstream(at.root + "/" + file) << text;
  };
  const std::string shapes = "crates/geo-core/src/shapes.rs";
  struct Step {
    const char* what;
    std::function<void()> edit;
    const char* command;
  };
  const Step steps[] = {
      {"rename area", [&] { rewrite(shapes, "pub struct Circle { pub r: f64 }\nimpl Circle { pub fn new(r: f64) -> Circle "
                                          "{ Circle { r } }\n  pub fn size(&self) -> f64 { crate::square(self.r) } }\n"); },
       "analyze"},
      {"delete part.rb", [&] { remove("lib/mail/part.rb"); }, "analyze"},
      {"resolve again", [] {}, "resolve"},
      // Only the calling side changes: its new call's edge comes, the others stay.
      {"main calls more", [&] { rewrite("crates/app/src/main.rs", app_main +
                                                                  "fn more() { geo_core::square(3.0); }\n"); },
       "analyze"},
      {"area is back", [&] { rewrite(shapes, kProject[2].second); }, "analyze"},
      {"delete tools.rs", [&] { remove("crates/app/src/tools.rs"); }, "analyze"},
      {"tools.rs is back as gauge.rs", [&] {
         add("crates/app/src/gauge.rs", tools);
         rewrite("crates/app/src/main.rs", std::string(kProject[3].second) +
                                               "mod gauge;\nfn check() { gauge::measure(1.0); }\n");
       },
       "analyze"},
  };
  for (const Step& step : steps) {
    step.edit();
    run(kept.value(), at, step.command);
    auto fresh = quor::testing::ServerProcess::start(QUOR_SERVER_BINARY);
    ASSERT_TRUE(fresh.ok());
    const Checkout copy = make_checkout("fresh", project);
    run(fresh.value(), copy, "analyze");
    const Graph want = read_graph(fresh.value());
    const Graph got = read_graph(kept.value());
    for (const auto& e : got.edges) {
      EXPECT_TRUE(want.edges.contains(e)) << step.what << ": extra " << std::get<0>(e) << " " << std::get<1>(e) << " "
                                          << std::get<2>(e);
    }
    for (const auto& e : want.edges) {
      EXPECT_TRUE(got.edges.contains(e)) << step.what << ": missing " << std::get<0>(e) << " " << std::get<1>(e)
                                         << " " << std::get<2>(e);
    }
    EXPECT_EQ(got.nodes, want.nodes) << step.what;
    EXPECT_EQ(got.resolved, want.resolved) << step.what;
    std::filesystem::remove_all(copy.root);
  }
  // The steps restored the calls' targets.
  const Graph last = read_graph(kept.value());
  EXPECT_TRUE(has_edge(last, "main.rs#CALL-%3Earea", "CALLS", "shapes.rs#FUNCTION-%3Earea"));
  EXPECT_TRUE(has_edge(last, "main.rs#CALL-%3Egauge::measure", "CALLS", "gauge.rs#FUNCTION-%3Emeasure"));
  // The Rust step kept its facts for the next run.
  EXPECT_TRUE(std::filesystem::exists(at.root + "/.tessary/resolver-facts-rust.bin"));
  std::filesystem::remove_all(at.root);
}

}  // namespace
}  // namespace tessary::rust_analyzer
