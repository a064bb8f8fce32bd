// tessary-orchestrator on the graph-run tests' Rust workspace and Ruby
// library (graph_runs_fixture.h): after each edit or deletion, the graph of
// the server that saw every run is the one a fresh run makes.
#include "graph_runs_fixture.h"

#include <gtest/gtest.h>

namespace tessary::rust_analyzer {
namespace {

// Each step of edits, against a fresh run of the same sources: the Rust
// target of a cross-crate call is renamed (the old call edge would dangle),
// then the Ruby superclass file goes away (its EXTENDS, CALLS and IMPORTS_FROM
// edges from the other file with it), then a caller gains a call, then the
// renamed method comes back, then a Rust module file goes away (the calls
// into it with it) and comes back under another name, then a glob
// re-export comes, its module declares what a call of an unchanged file
// names, a definition of the re-exporting module shadows the glob's, and
// the glob goes. The Rust step reads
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
  const std::string shapes = "crates/geo-core/src/shapes.rs", lib = "crates/geo-core/src/lib.rs";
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
      // What an unchanged file's calls find changes with the files that
      // declare or re-export the names.
      {"lib.rs re-exports a glob", [&] {
         add("crates/geo-core/src/extra.rs", "pub fn later() {}\n");
         rewrite(lib, std::string(kProject[1].second) + "pub mod extra;\npub use extra::*;\n");
         rewrite("crates/app/src/main.rs", std::string(kProject[3].second) +
                                               "mod gauge;\nfn check() { gauge::measure(1.0); }\n"
                                               "fn soon() { geo_core::later(); geo_core::soon(); }\n");
       },
       "analyze"},
      {"the glob's module declares what a call named", [&] {
         rewrite("crates/geo-core/src/extra.rs", "pub fn later() {}\npub fn soon() {}\n");
       },
       "analyze"},
      {"an own definition shadows the glob's", [&] {
         rewrite(lib, std::string(kProject[1].second) + "pub mod extra;\npub use extra::*;\npub fn later() {}\n");
       },
       "analyze"},
      {"the glob re-export goes", [&] {
         rewrite(lib, std::string(kProject[1].second) + "pub mod extra;\npub fn later() {}\n");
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
  EXPECT_TRUE(has_edge(last, "main.rs#CALL-%3Egeo_core::later", "CALLS", "lib.rs#FUNCTION-%3Elater"));
  // The Rust step kept its facts and its resolver's state for the next run.
  EXPECT_TRUE(std::filesystem::exists(at.root + "/.tessary/resolver-facts-rust.bin"));
  EXPECT_TRUE(std::filesystem::exists(at.root + "/.tessary/resolver-state-rust-cross-methods.bin"));
  std::filesystem::remove_all(at.root);
}

}  // namespace
}  // namespace tessary::rust_analyzer
