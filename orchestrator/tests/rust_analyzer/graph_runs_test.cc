// tessary-orchestrator on a small Rust workspace (crates under crates/*/src/)
// and Ruby library, against real quor-servers: the Rust resolver is found
// next to the orchestrator and links across crates, the same project in two
// folders gives the same graph, no checkout path reaches it, running
// `analyze` and `resolve` again on the unchanged project changes nothing
// (metadata included), two projects of one database keep their own
// diagnostics and resolver edges, old shared resolver files go with a full
// run of the only project, and after an edit or a deletion the graph is the
// one a fresh run makes (the edits are graph_runs_edits_test.cc).
#include "graph_runs_fixture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessary::rust_analyzer {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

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
  leave_unscoped(first.value(), a);  // with another project they may be its, and stay
  const Graph with_other = read_graph(first.value());
  run(first.value(), a, "resolve");
  const Graph after = read_graph(first.value());
  EXPECT_EQ(unscoped_left(after), std::make_pair(true, true));
  // Each project is resolved on its own (both name their library crate
  // geo-core), its resolver edges filed as its own, and a run for one
  // leaves the other's byte for byte.
  const auto project_of = [](const std::string& id) {
    return id.starts_with("tessary://test/other/") ? 2 : id.starts_with("tessary://test/graph-runs/") ? 1 : 0;
  };
  EXPECT_TRUE(has_edge(after, "c-app/src/main.rs#CALL-%3Egeo_core::square", "CALLS", "c-geo-core/src/lib.rs#FUNCTION"));
  EXPECT_TRUE(has_edge(after, "c-mail/buffer.rb#CALL-%3Erender", "CALLS", "c-mail/part.rb#FUNCTION-%3Erender"));
  size_t filed = 0;
  for (const auto& [edge, stamp] : after.stamps) {
    const auto& [s, t, d] = edge;
    if (project_of(s) != 0 && project_of(d) != 0) EXPECT_EQ(project_of(s), project_of(d)) << s << " " << t << " " << d;
    if (project_of(s) != 2) continue;
    const auto before = with_other.stamps.find(edge);
    ASSERT_NE(before, with_other.stamps.end()) << s << " " << t << " " << d;
    EXPECT_EQ(stamp, before->second) << s << " " << t << " " << d;
    const size_t at = stamp.find("\"__file_context\":\"__enrichment__/");
    if (at == std::string::npos) continue;
    ++filed;
    const std::string context = stamp.substr(at + 18, stamp.find('"', at + 19) - at - 18);
    EXPECT_TRUE(context.ends_with("/test/other") || context.find("/test/other#") != std::string::npos) << context;
  }
  EXPECT_GT(filed, 0u);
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

// The resolver edges left under the files of the runs before each project
// had its own go with the next full run of the only project of a database
// (with another project there they may be its, and stay: above).
TEST_F(GraphRunsTest, UnscopedResolverFilesGoWithAFullRunOfTheOnlyProject) {
  auto server = quor::testing::ServerProcess::start(QUOR_SERVER_BINARY);
  ASSERT_TRUE(server.ok());
  const Checkout a = make_checkout("unscoped");
  run(server.value(), a, "analyze");
  const Graph before = read_graph(server.value());
  leave_unscoped(server.value(), a);
  ASSERT_EQ(unscoped_left(read_graph(server.value())), std::make_pair(true, true));
  const testing_support::ProgramRun result = testing_support::run_program(
      TESSARY_ORCHESTRATOR_PATH,
      {"analyze", "--force", "--config", a.config, "--socket", server.value().socket_path(), "--jobs", "2"},
      "tessary-orchestrator");
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  const Graph after = read_graph(server.value());
  EXPECT_EQ(unscoped_left(after), std::make_pair(false, false));
  EXPECT_EQ(after.edges, before.edges);
  std::filesystem::remove_all(a.root);
}

}  // namespace
}  // namespace tessary::rust_analyzer
