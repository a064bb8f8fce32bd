// The Rust resolver over the nodes the analyzer makes of a small Cargo
// workspace: use paths, calls and trait impls across files and crates, and
// no edge where the file does not decide the target.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "analysis_fixture.h"
#include "base_facts.h"
#include "common/byte_record.h"
#include "plugin/plugin_output.h"
#include "place_index.h"
#include "plugin/stream_index.h"
#include "rust_resolve.h"

namespace tessary::rust_analyzer {
namespace {

const std::vector<std::pair<std::string, std::string>> kWorkspace = {
    {"crates/geo-core/src/lib.rs",
     "pub mod shapes;\nmod util;\npub use shapes::circle::Circle;\npub use util::*;\npub use shapes::unit as shapes;\n"
     "mod grid;\npub use grid::grid;\n"
     "pub trait Area { fn area(&self) -> f64; fn describe(&self) -> String { String::new() } }\n"},
    {"crates/geo-core/src/grid.rs", "pub fn grid() {}\n"},
    {"crates/geo-core/src/util.rs",
     "pub fn square(x: f64) -> f64 { x * x }\npub mod sync { pub use std::sync::Arc; }\n"
     "pub fn uses_grid() { crate::grid(); }\n"},
    {"crates/geo-core/src/shapes/mod.rs",
     "pub mod circle;\npub fn unit() -> circle::Circle { circle::Circle::new(1.0) }\n"},
    {"crates/geo-core/src/shapes/circle.rs",
     "use crate::Area;\nuse super::super::square;\npub struct Circle { pub r: f64 }\n"
     "impl Circle {\n  pub fn new(r: f64) -> Circle { Circle { r } }\n  pub fn grow(&mut self) { self.r = square(self.r); }\n}\n"
     "impl Area for Circle { fn area(&self) -> f64 { square(self.r) } }\nuse crate::util::sync::Arc;\n"
     "#[cfg(test)]\nmod tests { use super::Circle; fn t() { super::Circle::new(1.0); } }\n"},
    {"crates/app/src/main.rs",
     "mod other;\nuse geo_core::{Circle, Area};\nuse geo_core::shapes;\n"
     "struct Holder { c: Circle }\nimpl Holder { fn run(&self) -> f64 { self.c.area() } }\n"
     "pub struct A; pub struct B;\nimpl A { fn update(&self) {} fn new() -> A { A } }\nimpl B { fn update(&self) {} }\n"
     "fn main() {\n  let mut c = Circle::new(2.0);\n  c.grow();\n  let u = shapes::unit();\n  c.describe();\n"
     "  geo_core::square(3.0);\n  let o = other::Other::new();\n  y.update();\n}\n"
     "fn typed(x: &B) { x.update(); }\n"
     "impl B { fn make() -> Self { B } fn me(&self) -> B { B } }\n"
     "fn chained() { B::make().me().update();\n  let b = B::make().me(); b.update(); }\n"
     "struct Outer { h: Holder }\nimpl Outer { fn go(&self, o: Outer) { self.h.c.grow(); o.h.c.grow(); } }\n"},
    {"crates/app/src/other.rs",
     "pub struct Other;\nimpl Other { pub fn new() -> Other { Other } }\n#[path = \"gen/made.rs\"]\npub mod made;\n"
     "pub fn call_made() { made::built(); }\nuse geo_core::grid;\n"},
    {"crates/app/src/gen/made.rs", "pub fn built() {}\n"},
    {"crates/app/src/pool.rs",
     "pub struct Pool;\npub struct Builder<S = ()> { s: S }\nimpl Builder { pub fn new() -> Self { Builder { s: () } } }\n"
     "impl<S> Builder<S> {\n  pub fn threads(self, n: usize) -> Self { self }\n"
     "  pub fn build(self) -> Result<Pool, ()> { Ok(Pool) }\n}\nimpl Pool { pub fn install(&self) {} }\n"
     "fn run() {\n  let pool = Builder::new().threads(1).build().unwrap();\n  pool.install();\n"
     "  Builder::new().build().expect(\"pool\").install();\n}\n"
     "pub struct Ptr(u8);\nimpl Ptr { fn get(&self) {} }\nfn wrap() { let p = Ptr(1); p.get(); }\n"
     "pub trait Base { fn base(&self) {} }\npub trait Sub: Base + Send { fn sub(&self) { self.base(); } }\n"},
};

struct Workspace {
  nlohmann::json nodes = nlohmann::json::array();
  nlohmann::json edges = nlohmann::json::array();
  std::vector<analyzer::GraphNode> all;

  explicit Workspace(const std::vector<std::pair<std::string, std::string>>& sources = kWorkspace) {
    for (const auto& [file, source] : sources) {
      const testing::Analysed a = testing::analyse(source, file);
      for (const analyzer::GraphNode& n : a.analysis.nodes) {
        nodes.push_back({{"id", n.id}, {"semanticId", n.id}, {"type", n.type}, {"name", n.name}, {"file", n.file},
                         {"line", n.line}, {"column", n.column}, {"exported", n.exported}, {"metadata", n.metadata}});
        all.push_back(n);
      }
      for (const analyzer::GraphEdge& e : a.analysis.edges) {
        if (e.type == "ASSIGNED_FROM") edges.push_back({{"src", e.src}, {"dst", e.dst}, {"type", e.type}});
      }
    }
  }

  // The id of the one node of `type` named `name` in `file`.
  std::string id(const std::string& file, const std::string& type, const std::string& name, int line = 0) const {
    std::string found;
    for (const analyzer::GraphNode& n : all) {
      if (n.file == file && n.type == type && n.name == name && (line == 0 || n.line == line)) {
        EXPECT_TRUE(found.empty()) << "two nodes " << type << " " << name;
        found = n.id;
      }
    }
    EXPECT_FALSE(found.empty()) << type << " " << name << " in " << file;
    return found;
  }
};

TEST(RustResolve, UsePathsCallsAndTraitImplsAcrossFilesAndCrates) {
  const Workspace w;
  const rust_resolve::CommandResult result = rust_resolve::resolve_command(
      "rust-cross-methods", w.nodes, w.edges, {{"crates/geo-core/", "geo-core"}});
  ASSERT_TRUE(result.known);
  std::set<std::tuple<std::string, std::string, std::string>> got;
  for (const rust_resolve::Edge& e : result.edges) got.insert({e.src, e.type, e.dst});

  const std::string core = "crates/geo-core/src/", app = "crates/app/src/main.rs";
  const std::string circle = core + "shapes/circle.rs";
  const std::string circle_struct = w.id(circle, "STRUCT", "Circle");
  const std::string square = w.id(core + "util.rs", "FUNCTION", "square");
  const std::string area_impl = circle + "->FUNCTION->area[in:" + circle + "->IMPL_BLOCK->Circle[in:Area]]";
  const std::string b_update = app + "->FUNCTION->update[in:" + app + "->IMPL_BLOCK->B]";
  struct Want {
    std::string src, type, dst;
  };
  const Want wanted[] = {
      {w.id(circle, "IMPORT_BINDING", "Area"), "IMPORTS_FROM", w.id(core + "lib.rs", "TRAIT", "Area")},
      // Through the crate root's glob re-export of util.
      {w.id(circle, "IMPORT_BINDING", "square"), "IMPORTS_FROM", square},
      // Another crate by its package name, through a `pub use`.
      {w.id(app, "IMPORT_BINDING", "Circle"), "IMPORTS_FROM", circle_struct},
      {w.id(app, "IMPORT_BINDING", "shapes"), "IMPORTS_FROM", "MODULE#" + core + "shapes/mod.rs"},
      {w.id(app, "CALL", "Circle::new"), "CALLS", circle + "->FUNCTION->new[in:" + circle + "->IMPL_BLOCK->Circle]"},
      {w.id(app, "CALL", "grow", 11), "CALLS", circle + "->FUNCTION->grow[in:" + circle + "->IMPL_BLOCK->Circle]"},
      {w.id(app, "CALL", "shapes::unit"), "CALLS", w.id(core + "shapes/mod.rs", "FUNCTION", "unit")},
      {w.id(app, "CALL", "describe"), "CALLS", w.id(core + "lib.rs", "FUNCTION", "describe")},
      {w.id(app, "CALL", "geo_core::square"), "CALLS", square},
      {w.id(app, "CALL", "area"), "CALLS", area_impl},
      {w.id(app, "CALL", "update", 18), "CALLS", b_update},
      {w.id(app, "CALL", "other::Other::new"), "CALLS",
       "crates/app/src/other.rs->FUNCTION->new[in:crates/app/src/other.rs->IMPL_BLOCK->Other]"},
      {w.id(core + "shapes/mod.rs", "CALL", "circle::Circle::new"), "CALLS",
       circle + "->FUNCTION->new[in:" + circle + "->IMPL_BLOCK->Circle]"},
      {circle_struct, "IMPLEMENTS", w.id(core + "lib.rs", "TRAIT", "Area")},
      // Receivers that are calls, typed by what their callee returns.
      {w.id(app, "CALL", "me", 20), "CALLS", app + "->FUNCTION->me[in:" + app + "->IMPL_BLOCK->B[n:2]]"},
      {w.id(app, "CALL", "update", 20), "CALLS", b_update},
      {w.id(app, "CALL", "update", 21), "CALLS", b_update},
      // `super` in an inline module is the file's module.
      {w.id(circle, "IMPORT_BINDING", "Circle"), "IMPORTS_FROM", circle_struct},
      {w.id(circle, "CALL", "super::Circle::new"), "CALLS", circle + "->FUNCTION->new[in:" + circle + "->IMPL_BLOCK->Circle]"},
      // Receivers made by unwrap() or expect() of a Result the callee returns.
      {w.id("crates/app/src/pool.rs", "CALL", "install", 11), "CALLS",
       "crates/app/src/pool.rs->FUNCTION->install[in:crates/app/src/pool.rs->IMPL_BLOCK->Pool]"},
      {w.id("crates/app/src/pool.rs", "CALL", "install", 12), "CALLS",
       "crates/app/src/pool.rs->FUNCTION->install[in:crates/app/src/pool.rs->IMPL_BLOCK->Pool]"},
      // A call names the function, not the module of its name.
      {w.id(core + "util.rs", "CALL", "crate::grid"), "CALLS", w.id(core + "grid.rs", "FUNCTION", "grid")},
      // In a trait's default method, self has the supertraits' methods.
      {w.id("crates/app/src/pool.rs", "CALL", "base"), "CALLS", w.id("crates/app/src/pool.rs", "FUNCTION", "base")},
      // A binding made by a tuple struct's constructor.
      {w.id("crates/app/src/pool.rs", "CALL", "get"), "CALLS",
       "crates/app/src/pool.rs->FUNCTION->get[in:crates/app/src/pool.rs->IMPL_BLOCK->Ptr]"},
      // From another crate a private module's name is the item re-exported under it.
      {w.id("crates/app/src/other.rs", "IMPORT_BINDING", "grid"), "IMPORTS_FROM", w.id(core + "grid.rs", "FUNCTION", "grid")},
      // A name re-exported from outside the workspace: the `pub use` that declares it.
      {w.id(circle, "IMPORT_BINDING", "Arc"), "IMPORTS_FROM", w.id(core + "util.rs", "IMPORT_BINDING", "Arc")},
  };
  for (const Want& want : wanted) {
    EXPECT_TRUE(got.contains({want.src, want.type, want.dst})) << want.src << " " << want.type << " " << want.dst;
  }
  // `#[path]` puts a file at the module its `mod` declares.
  EXPECT_TRUE(got.contains({w.id("crates/app/src/other.rs", "CALL", "made::built"), "CALLS",
                            w.id("crates/app/src/gen/made.rs", "FUNCTION", "built")}));
  // Receivers that are chains of fields (from self or a binding), typed
  // field by field.
  size_t chained_grows = 0;
  for (const analyzer::GraphNode& n : w.all) {
    if (n.file != app || n.type != "CALL" || n.name != "grow" || n.line != 23) continue;
    ++chained_grows;
    EXPECT_TRUE(got.contains({n.id, "CALLS", circle + "->FUNCTION->grow[in:" + circle + "->IMPL_BLOCK->Circle]"}))
        << n.id;
  }
  EXPECT_EQ(chained_grows, 2u);
  // One target per call at most; `y.update()` has no known receiver.
  std::multiset<std::string> sources;
  for (const auto& [src, type, dst] : got) {
    if (type == "CALLS") sources.insert(src);
  }
  for (const std::string& src : sources) EXPECT_EQ(sources.count(src), 1u) << src;
  EXPECT_FALSE(sources.contains(w.id(app, "CALL", "update", 16)));

  EXPECT_TRUE(rust_resolve::resolve_command("rust-globals", w.nodes, w.edges, {}).edges.empty());
  EXPECT_FALSE(rust_resolve::resolve_command("rust-other", w.nodes, w.edges, {}).known);
}

// A method call whose receiver's type is not known (a closure's parameter,
// what another trait's method returns, a slice): the default method of the
// one workspace trait in scope with that name, and nothing where the trait
// is not in scope, two traits in scope have the name, a type's own method
// or an outside trait's impl has it, or the standard library's common
// methods do.
TEST(RustResolve, UnknownReceiversReachTheOneTraitInScope) {
  const std::string lib = "src/lib.rs", slices = "src/slice.rs", user = "src/user.rs", other = "src/other.rs";
  const Workspace w({
      {lib, "pub mod slice;\nmod user;\nmod other;\npub mod prelude { pub use crate::slice::{Chunks, Windows}; }\n"},
      {slices,
       "pub trait Chunks { fn par_chunks(&self) {} fn shared(&self) {} fn own(&self) {} fn map(&self) {}\n"
       "  fn outside(&self) {} }\n"
       "pub trait Windows { fn par_windows(&self) {} fn shared(&self) {} }\n"
       "pub struct S;\nimpl S { fn own(&self) {} }\n"
       "impl Iterator for S { type Item = u8; fn next(&mut self) -> Option<u8> { None } fn outside(&self) {} }\n"},
      {user,
       "use crate::prelude::*;\n"
       "fn f(v: Vec<u8>) {\n  v.par_chunks();\n  [1u8].par_windows();\n  g(|s| s.par_chunks());\n"
       "  v.shared();\n  v.own();\n  v.map();\n  v.outside();\n}\n"},
      {other, "fn h(v: Vec<u8>) { v.par_chunks(); }\n"},
  });
  const rust_resolve::CommandResult result = rust_resolve::resolve_command("rust-cross-methods", w.nodes, w.edges, {});
  std::map<std::pair<std::string, int64_t>, std::string> calls;  // (name, line) in user.rs -> target
  std::set<std::string> from_other;
  for (const rust_resolve::Edge& e : result.edges) {
    if (e.type != "CALLS") continue;
    for (const analyzer::GraphNode& n : w.all) {
      if (n.id != e.src) continue;
      if (n.file == user) calls[{n.name, n.line}] = e.dst;
      if (n.file == other) from_other.insert(n.name);
    }
  }
  const std::string chunks = slices + "->FUNCTION->par_chunks[in:" + slices + "->TRAIT->Chunks]";
  const std::map<std::pair<std::string, int64_t>, std::string> want = {
      {{"par_chunks", 3}, chunks},
      {{"par_windows", 4}, slices + "->FUNCTION->par_windows[in:" + slices + "->TRAIT->Windows]"},
      {{"par_chunks", 5}, chunks},
  };
  EXPECT_EQ(calls, want);
  EXPECT_TRUE(from_other.empty());  // no trait in scope there
}

// The resolver program's request and reply: the request read as events
// gives the edges of the same nodes given as JSON, each an emit_edge
// command; a payload that is no request gets an error reply.
TEST(RustResolve, RequestsAreReadAsEventsAndAnsweredInMessagePack) {
  Workspace w;
  // Ids and names past the one-byte MessagePack string length.
  const std::string long_name(300, 'x');
  const std::string lib = "crates/geo-core/src/lib.rs";
  for (const std::string& name : {long_name, std::string(40, 'y')}) {
    const std::string fn_id = lib + "->FUNCTION->" + name;
    w.nodes.push_back({{"id", fn_id}, {"semanticId", fn_id}, {"type", "FUNCTION"}, {"name", name}, {"file", lib},
                       {"line", 90}, {"column", 0}, {"exported", true}, {"metadata", nlohmann::json::object()}});
    const std::string call_id = lib + "->CALL->" + name + "[in:" + lib + "->FUNCTION->" + name + "]";
    w.nodes.push_back({{"id", call_id}, {"semanticId", call_id}, {"type", "CALL"}, {"name", name}, {"file", lib},
                       {"line", 91}, {"column", 4}, {"metadata", {{"unknownList", {1, {{"k", nullptr}}, 2.5}}}}});
  }
  const rust_resolve::CommandResult want = rust_resolve::resolve_command(
      "rust-cross-methods", w.nodes, w.edges, {{"crates/geo-core/", "geo-core"}});
  const auto manifest = [](const std::string& path) {
    return path == "crates/geo-core/Cargo.toml" ? std::string("[package]\nname = \"geo-core\"\n") : std::string();
  };
  const std::vector<uint8_t> request = nlohmann::json::to_msgpack(
      {{"cmd", "rust-cross-methods"}, {"edges", w.edges}, {"nodes", w.nodes},
       {"workspace_packages", {{{"name", "p"}, {"entry_point", ""}, {"package_dir", "."}}}}});
  const std::string reply =
      rust_resolve::handle_request(std::string_view(reinterpret_cast<const char*>(request.data()), request.size()),
                                   manifest);
  const nlohmann::json decoded = nlohmann::json::from_msgpack(reply);
  ASSERT_EQ(decoded["status"], "ok");
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> got, wanted;
  for (const nlohmann::json& c : decoded["commands"]) {
    EXPECT_EQ(c["type"], "emit_edge");
    got.emplace_back(c["src"], c["dst"], c["edge_type"], c["metadata"]);
  }
  for (const rust_resolve::Edge& e : want.edges) wanted.emplace_back(e.src, e.dst, e.type, e.metadata.dump());
  EXPECT_EQ(got, wanted);
  EXPECT_GT(wanted.size(), 20u);
  bool long_call = false;
  for (const auto& [src, dst, type, meta] : got) long_call |= dst == lib + "->FUNCTION->" + long_name;
  EXPECT_TRUE(long_call);

  struct Bad {
    const char* what;
    nlohmann::json request;
    const char* error;
  };
  const Bad bad[] = {
      {"an array", nlohmann::json::array({1, 2}), "request is not a MessagePack map"},
      {"an unknown command", {{"cmd", "rust-other"}, {"nodes", nlohmann::json::array()}}, "unknown command 'rust-other'"},
  };
  for (const Bad& b : bad) {
    const std::vector<uint8_t> bytes = nlohmann::json::to_msgpack(b.request);
    const nlohmann::json answer = nlohmann::json::from_msgpack(
        rust_resolve::handle_request(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                     manifest));
    EXPECT_EQ(answer["status"], "error") << b.what;
    EXPECT_EQ(answer["error"], b.error) << b.what;
  }
  // Cut short inside the node list.
  const nlohmann::json cut = nlohmann::json::from_msgpack(
      rust_resolve::handle_request(std::string_view(reinterpret_cast<const char*>(request.data()), request.size() / 2),
                                   manifest));
  EXPECT_EQ(cut["status"], "error");
  EXPECT_EQ(cut["error"], "invalid request: unexpected end of request");
  // A node list that claims four billion nodes and holds none: an error,
  // not room made for them.
  const std::string huge("\x82\xa3" "cmd\xb2" "rust-cross-methods\xa5" "nodes\xdd\xff\xff\xff\xff", 35);
  const nlohmann::json claimed = nlohmann::json::from_msgpack(rust_resolve::handle_request(huge, manifest));
  EXPECT_EQ(claimed["error"], "invalid request: unexpected end of request");
  // A byte MessagePack never uses, as the command's value.
  const nlohmann::json invalid = nlohmann::json::from_msgpack(rust_resolve::handle_request("\x81\xa3" "cmd\xc1", manifest));
  EXPECT_EQ(invalid["error"], "invalid request: invalid MessagePack byte 0xc1");
}

// Two projects of one database, each with a crate geo_core at the same
// relative paths (the same sources checked out twice under two
// authorities): every edge stays within its project, and each project's
// call reaches its own function.
TEST(RustResolve, ProjectsOfOneDatabaseStayApart) {
  const auto uri = [](const std::string& project, const analyzer::GraphNode& n, const std::string& file) {
    std::string rest = n.id.substr(n.file.size());
    if (rest.starts_with("->")) rest = rest.substr(2);
    std::string escaped;
    for (const char c : rest) {
      escaped += c == '>' ? std::string("%3E") : c == '[' ? std::string("%5B") : c == ']' ? std::string("%5D")
                                                                                        : std::string(1, c);
    }
    return "tessary://" + project + "/" + file + "#" + (n.type == "MODULE" ? std::string("MODULE") : escaped);
  };
  nlohmann::json nodes = nlohmann::json::array();
  std::map<std::string, std::string> square_of;  // project -> id of its square
  std::map<std::string, std::string> call_of;    // project -> id of its geo_core::square call
  for (const std::string project : {"one", "two"}) {
    for (const auto& [file, source] : kWorkspace) {
      const std::string& placed = file;
      for (const analyzer::GraphNode& n : testing::analyse(source, file).analysis.nodes) {
        const std::string id = project + ":" + n.id;
        nodes.push_back({{"id", id}, {"semanticId", uri(project, n, placed)}, {"type", n.type}, {"name", n.name},
                         {"file", placed}, {"line", n.line}, {"column", n.column}, {"exported", n.exported},
                         {"metadata", n.metadata}});
        if (n.type == "FUNCTION" && n.name == "square") square_of[project] = id;
        if (n.type == "CALL" && n.name == "geo_core::square") call_of[project] = id;
      }
    }
  }
  const rust_resolve::CommandResult result =
      rust_resolve::resolve_command("rust-cross-methods", nodes, nlohmann::json::array(), {});
  std::set<std::pair<std::string, std::string>> calls;
  size_t edges_of_one = 0;
  for (const rust_resolve::Edge& e : result.edges) {
    if (e.type == "CALLS") calls.insert({e.src, e.dst});
    EXPECT_EQ(e.src.substr(0, 4), e.dst.substr(0, 4)) << e.type << " " << e.src << " -> " << e.dst;
    edges_of_one += e.src.starts_with("one:");
  }
  for (const std::string project : {"one", "two"}) {
    EXPECT_TRUE(calls.contains({call_of[project], square_of[project]})) << project;
  }
  // Both projects resolve as much as one alone does.
  EXPECT_EQ(2 * edges_of_one, result.edges.size());
  EXPECT_GT(edges_of_one, 20u);
}

// The kept facts of `nodes` and `edges` (request objects) in the form the
// orchestrator keeps them, written by the run `generation`.
std::string kept_facts(uint64_t generation, const nlohmann::json& nodes, const nlohmann::json& edges) {
  std::vector<std::string> files;
  std::map<std::string, uint32_t> number;
  std::map<std::string, uint32_t> file_of_node;
  const auto file = [&](const std::string& name) {
    const auto [hit, added] = number.emplace(name, static_cast<uint32_t>(files.size()));
    if (added) files.push_back(name);
    return hit->second;
  };
  for (const nlohmann::json& n : nodes) file_of_node[n["id"]] = file(n["file"]);
  common::ByteWriter w;
  w.raw("TSFX", 4);
  w.u32(1);
  w.u64(generation);
  w.text("rust");
  w.u32(static_cast<uint32_t>(files.size()));
  for (const std::string& f : files) w.text(f);
  std::string arena;
  w.u64(nodes.size());
  for (const nlohmann::json& n : nodes) {
    const std::vector<uint8_t> object = nlohmann::json::to_msgpack(n);
    const std::string id = n["id"];
    w.u32(static_cast<uint32_t>(id.size()));
    w.u32(static_cast<uint32_t>(object.size()));
    w.u32(file_of_node.at(id));
    w.u16(0);
    arena.append(id).append(object.begin(), object.end());
  }
  w.u64(edges.size());
  for (const nlohmann::json& e : edges) {
    const std::vector<uint8_t> object = nlohmann::json::to_msgpack(e);
    const std::string src = e["src"], dst = e["dst"];
    w.u32(static_cast<uint32_t>(src.size()));
    w.u32(static_cast<uint32_t>(dst.size()));
    w.u32(static_cast<uint32_t>(object.size()));
    w.u32(file_of_node.at(src));
    arena.append(src).append(dst).append(object.begin(), object.end());
  }
  w.u64(arena.size());
  w.raw(arena);
  return w.take();
}

// A request over kept facts `before` (written at `path` by the run
// `generation`): only the nodes and edges of the files whose facts differ
// from `now`'s (or that came or went), at their places among `now`'s.
std::set<std::string> changed_files(const nlohmann::json& before_nodes, const nlohmann::json& now_nodes) {
  std::map<std::string, nlohmann::json> was, is;
  for (const nlohmann::json& n : before_nodes) was[n["file"]].push_back(n);
  for (const nlohmann::json& n : now_nodes) is[n["file"]].push_back(n);
  std::set<std::string> replaced;
  for (const auto& [file, nodes] : was) {
    if (!is.contains(file) || is[file] != nodes) replaced.insert(file);
  }
  for (const auto& [file, nodes] : is) {
    if (!was.contains(file)) replaced.insert(file);
  }
  return replaced;
}

nlohmann::json request_over(const std::string& path, uint64_t generation, const nlohmann::json& before_nodes,
                            const nlohmann::json& now_nodes, const nlohmann::json& now_edges) {
  const std::set<std::string> replaced = changed_files(before_nodes, now_nodes);
  std::map<std::string, std::string> file_of;
  for (const nlohmann::json& n : now_nodes) file_of[n["id"]] = n["file"];
  nlohmann::json nodes = nlohmann::json::array(), edges = nlohmann::json::array();
  nlohmann::json node_at = nlohmann::json::array(), edge_at = nlohmann::json::array();
  for (size_t i = 0; i < now_nodes.size(); ++i) {
    if (!replaced.contains(now_nodes[i]["file"])) continue;
    nodes.push_back(now_nodes[i]);
    node_at.push_back(i);
  }
  for (size_t i = 0; i < now_edges.size(); ++i) {
    if (!replaced.contains(file_of.at(now_edges[i]["src"]))) continue;
    edges.push_back(now_edges[i]);
    edge_at.push_back(i);
  }
  return {{"cmd", "rust-cross-methods"},
          {"nodes", nodes},
          {"edges", edges},
          {"base",
           {{"path", path},
            {"generation", generation},
            {"nodes", now_nodes.size()},
            {"edges", now_edges.size()},
            {"replaced", replaced},
            {"node_at", node_at},
            {"edge_at", edge_at}}}};
}

nlohmann::json reply_to_bytes(const std::vector<uint8_t>& bytes) {
  return nlohmann::json::from_msgpack(rust_resolve::handle_request(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), [](const std::string& path) {
        return path == "crates/geo-core/Cargo.toml" ? std::string("[package]\nname = \"geo-core\"\n")
                                                     : std::string();
      }));
}

nlohmann::json reply_to(const nlohmann::json& request) { return reply_to_bytes(nlohmann::json::to_msgpack(request)); }

// The msgpack of a request object whose member values come encoded already,
// byte for byte what nlohmann::json::to_msgpack writes for the same object
// (a fixmap, its members in key order, each key a string). Cases that send
// the same large node and edge arrays in many requests encode them once:
// under the sanitizers, encoding them again for every request was a third
// of this test's time.
std::vector<uint8_t> request_bytes(const std::map<std::string, std::vector<uint8_t>>& members) {
  EXPECT_LE(members.size(), 15u) << "a fixmap holds at most 15 members";
  std::vector<uint8_t> out = {static_cast<uint8_t>(0x80 | members.size())};
  for (const auto& [key, value] : members) {
    const std::vector<uint8_t> encoded_key = nlohmann::json::to_msgpack(key);
    out.insert(out.end(), encoded_key.begin(), encoded_key.end());
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

using EdgeSet = std::set<std::tuple<std::string, std::string, std::string>>;
EdgeSet edges_of(const nlohmann::json& reply) {
  EdgeSet out;
  for (const nlohmann::json& c : reply["commands"]) {
    out.emplace(c["src"].get<std::string>(), c["edge_type"].get<std::string>(), c["dst"].get<std::string>());
  }
  return out;
}

// A resolver that keeps its state between requests resolves only the files
// whose facts changed and those whose lookups now find something else:
// after each edit its edges are a fresh resolution's. The edits are the
// ones such keeping could miss: a definition another file calls renamed
// and back, a new definition that resolves a call or shadows a glob's, a
// glob re-export gone, a trait's default method renamed, an impl of another
// file supplying a method, a file deleted and back, a binding whose type
// another file's return type gives, a module made public,
// and a damaged state. Every other run reads its state ahead, as the
// program does while a request is on its way (preload_state), once with
// the file replaced after it was read. Each run after the first carries
// only the changed files' facts over the facts the run before kept, read
// ahead with the state.
TEST(RustResolve, KeptStateGivesTheEdgesOfAFreshResolution) {
  const std::string dir = ::testing::TempDir() + "rust-resolve-state-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string state = dir + "/state.bin";
  const auto manifest = [](const std::string& path) {
    return path == "crates/geo-core/Cargo.toml" ? std::string("[package]\nname = \"geo-core\"\n") : std::string();
  };
  using Edges = std::vector<std::tuple<std::string, std::string, std::string, std::string>>;
  // A kept run's reply is filed in the commit's buckets, and with the token
  // of the reply whose edges the asker holds it sends only the buckets
  // changed since: the edges held are the sent buckets' with the others
  // kept, each bucket the commit's (its sources' files).
  std::map<size_t, Edges> held;
  const std::string facts = dir + "/facts.bin";
  uint64_t facts_generation = 0;
  nlohmann::json kept_nodes;
  std::optional<uint64_t> token;
  bool sent_all = false;
  const auto resolve = [&](const std::vector<std::pair<std::string, std::string>>& sources, bool kept,
                           bool ahead = false, std::optional<uint64_t> since = std::nullopt) {
    const Workspace w(sources);
    nlohmann::json request = {{"cmd", "rust-cross-methods"}, {"edges", w.edges}, {"nodes", w.nodes}};
    // A kept run after the first sends the changed files' facts only, over
    // the facts kept by the run before (read ahead as the state is).
    const bool over_kept = kept && facts_generation > 0;
    if (over_kept) {
      request = request_over(facts, facts_generation, kept_nodes, w.nodes, w.edges);
      if (ahead) rust_resolve::preload_base_facts(facts);
    }
    if (kept) {
      request["state"] = state;
      request["buckets"] = {{"count", plugin::kEdgeBuckets}};
      if (since) request["buckets"]["since"] = *since;
    }
    if (ahead) rust_resolve::preload_state(state);
    const std::vector<uint8_t> bytes = nlohmann::json::to_msgpack(request);
    const nlohmann::json reply = nlohmann::json::from_msgpack(
        rust_resolve::handle_request(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                     manifest));
    Edges out;
    EXPECT_EQ(reply["status"], "ok") << reply.value("error", "");
    EXPECT_EQ(reply.value("base", false), over_kept);
    if (kept) {
      std::ofstream(facts, std::ios::binary | std::ios::trunc) << kept_facts(++facts_generation, w.nodes, w.edges);
      kept_nodes = w.nodes;
    }
    for (const nlohmann::json& c : reply["commands"]) out.emplace_back(c["src"], c["dst"], c["edge_type"], c["metadata"]);
    if (kept) {
      std::map<std::string, std::string> file_of;
      for (const nlohmann::json& n : w.nodes) file_of.emplace(n["id"], n["file"]);
      const auto bucket = [&](const std::string& src) {
        const auto hit = file_of.find(src);
        return plugin::edge_bucket_of(hit == file_of.end() ? src : hit->second);
      };
      EXPECT_TRUE(reply.contains("buckets") && reply["buckets"].size() == 2 && reply["buckets"][0].is_number_unsigned());
      token = reply["buckets"][0].get<uint64_t>();
      sent_all = reply["buckets"][1].is_null();
      std::set<size_t> sent;
      if (sent_all) {
        held.clear();
        for (size_t b = 0; b < plugin::kEdgeBuckets; ++b) sent.insert(b);
      } else {
        for (const nlohmann::json& b : reply["buckets"][1]) sent.insert(b.get<size_t>());
      }
      for (const size_t b : sent) held[b].clear();
      for (const auto& e : out) {
        EXPECT_TRUE(sent.contains(bucket(std::get<0>(e)))) << "an edge of a bucket not sent: " << std::get<0>(e);
        held[bucket(std::get<0>(e))].push_back(e);
      }
      out.clear();
      for (const auto& [b, edges] : held) out.insert(out.end(), edges.begin(), edges.end());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  std::vector<std::pair<std::string, std::string>> sources = kWorkspace;
  const auto source = [&](const std::string& file) -> std::string& {
    for (auto& [name, text] : sources) {
      if (name == file) return text;
    }
    return sources.emplace_back(file, "").second;
  };
  const std::string lib = "crates/geo-core/src/lib.rs", util = "crates/geo-core/src/util.rs";
  const std::string grid = "crates/geo-core/src/grid.rs", shapes = "crates/geo-core/src/shapes/mod.rs";
  const std::string app = "crates/app/src/main.rs";
  const std::string util_text = source(util), grid_text = source(grid), lib_text = source(lib);
  const auto replace = [&](const std::string& file, const std::string& from, const std::string& to) {
    std::string& text = source(file);
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
  };
  struct Step {
    const char* what;
    std::function<void()> edit;
    // The run must send every bucket: its state or the edges held are not
    // the last reply's.
    bool sends_all = false;
  };
  std::optional<uint64_t> since;
  const Step steps[] = {
      {"first run", [] {}, true},
      {"nothing changed", [] {}},
      {"square renamed", [&] { replace(util, "pub fn square(", "pub fn square2("); }},
      {"square is back", [&] { source(util) = util_text; }},
      {"a call nothing declares yet",
       [&] {
         source(app) += "fn extra() { geo_core::later(); let c = Circle::new(1.0); c.extra(); c.describe(); }\n";
       }},
      {"the glob brings it", [&] { source(util) += "pub fn later() {}\n"; }},
      {"an impl of another file supplies the method",
       [&] { source(shapes) += "impl circle::Circle { pub fn extra(&self) {} }\n"; }},
      {"an own definition shadows the glob's", [&] { source(lib) += "pub fn square(x: f64) -> f64 { x }\n"; }},
      {"the glob re-export goes", [&] { replace(lib, "pub use util::*;\n", ""); }},
      {"the default method renamed", [&] { replace(lib, "fn describe(&self)", "fn described(&self)"); }},
      {"lib.rs is back", [&] { source(lib) = lib_text; }},
      {"grid.rs deleted", [&] { std::erase_if(sources, [&](const auto& e) { return e.first == grid; }); }},
      {"grid.rs is back", [&] { source(grid) = grid_text; }},
      {"a binding typed by another file's return type",
       [&] { source(app) += "fn unit_grows() { let u = shapes::unit(); u.grow(); }\n"; }},
      {"that return type changes",
       [&] {
         replace(shapes, "pub fn unit() -> circle::Circle { circle::Circle::new(1.0) }",
                 "pub struct Unit;\nimpl Unit { pub fn grow(&self) {} }\npub fn unit() -> Unit { Unit }");
       }},
      {"a module made public", [&] { replace(lib, "mod util;", "pub mod util;"); }},
      {"the state damaged",
       [&] {
         std::filesystem::resize_file(state, std::filesystem::file_size(state) / 2);
         source(grid) += "pub fn more() {}\n";
       }},
      {"after the damage", [&] { source(grid) = grid_text; }},
      {"the state replaced after it was read ahead",
       [&] {
         rust_resolve::preload_state(state);
         const std::string copy = state + ".copy";
         std::filesystem::copy_file(state, copy);
         std::filesystem::rename(copy, state);
         replace(util, "pub fn square(", "pub fn square3(");
       }},
      {"read ahead again", [&] { source(util) = util_text; }},
      {"the edges held are another reply's",
       [&] {
         since = *since + 1;
         source(util) += "pub fn other() {}\n";
       },
       true},
      {"a state of the older format",
       [&] {
         std::fstream f(state, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(4);
         const char two[4] = {2, 0, 0, 0};
         f.write(two, 4);
         source(util) = util_text;
       },
       true},
      {"the state gone", [&] { std::filesystem::remove(state); }, true},
      {"after it is back", [&] { replace(grid, "pub fn grid() {}", "pub fn grid() {}\npub fn grid2() {}"); }},
  };
  size_t run = 0;
  for (const Step& step : steps) {
    since = token;
    step.edit();
    const bool replaced = std::string_view(step.what) == "the state replaced after it was read ahead";
    const Edges got = resolve(sources, true, !replaced && ++run % 2 == 0, since);
    if (step.sends_all) {
      EXPECT_TRUE(sent_all) << step.what;
    }
    if (std::string_view(step.what) == "nothing changed") {
      EXPECT_FALSE(sent_all) << step.what;
    }
    const Edges want = resolve(sources, false);
    Edges extra, missing;
    std::set_difference(got.begin(), got.end(), want.begin(), want.end(), std::back_inserter(extra));
    std::set_difference(want.begin(), want.end(), got.begin(), got.end(), std::back_inserter(missing));
    for (const auto& [label, edges] : {std::pair{"extra", &extra}, std::pair{"missing", &missing}}) {
      for (const auto& [src, dst, type, meta] : *edges) ADD_FAILURE() << step.what << ": " << label << " " << src << " " << type << " " << dst;
    }
    EXPECT_EQ(got.size(), want.size()) << step.what;
    EXPECT_GT(want.size(), 20u) << step.what;
    EXPECT_TRUE(std::filesystem::exists(state)) << step.what;
  }
  std::filesystem::remove_all(dir);
}

// A workspace is resolved in many small parts on several threads. The
// reply is byte for byte that of one part on one thread, with and without
// a kept state; each file's edges are those the file gets in a workspace of
// itself and the files it names, in the same order; and a later kept run in
// parts, after a file the others import from changed, gives a fresh
// resolution's edges.
TEST(RustResolve, AWorkspaceResolvedInPartsGivesEachFileItsOwnEdges) {
  constexpr int kFiles = 30;
  const std::string lib = "crates/many/src/lib.rs";
  const auto file = [](int i) { return "crates/many/src/m" + std::to_string(i) + ".rs"; };
  const auto text = [kFiles](int i, const std::string& helper) {
    const std::string next = "m" + std::to_string((i + 1) % kFiles), s = "S" + std::to_string(i);
    return "use crate::" + next + "::" + helper + ";\npub struct " + s + ";\nimpl " + s + " {\n  pub fn new() -> " + s +
           " { " + s + " }\n  pub fn double(&self) {}\n}\npub fn helper() {}\npub fn own() {}\n" +
           "pub fn f() {\n  let s = " + s + "::new();\n  s.double();\n  " + helper + "();\n  own();\n  crate::" + next +
           "::helper();\n}\n";
  };
  std::vector<std::pair<std::string, std::string>> sources = {{lib, ""}};
  for (int i = 0; i < kFiles; ++i) {
    sources[0].second += "pub mod m" + std::to_string(i) + ";\n";
    sources.emplace_back(file(i), text(i, "helper"));
  }
  const std::string dir = ::testing::TempDir() + "rust-resolve-parts-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string state = dir + "/state.bin";
  // The reply's commands as sent, resolved in parts of `part_nodes` nodes
  // (0: the resolver's own) on `threads` threads; with `kept`, keeping its
  // state (over what `state` holds).
  const auto resolve = [&](const Workspace& w, bool kept, size_t part_nodes, size_t threads) {
    nlohmann::json request = {{"cmd", "rust-cross-methods"}, {"edges", w.edges}, {"nodes", w.nodes}};
    if (kept) request["state"] = state;
    rust_resolve::set_part_nodes(part_nodes);
    rust_resolve::set_threads(threads);
    const nlohmann::json reply = reply_to(request);
    rust_resolve::set_part_nodes(0);
    rust_resolve::set_threads(0);
    EXPECT_EQ(reply["status"], "ok") << reply.value("error", "");
    return reply["commands"];
  };
  using Edges = std::vector<std::tuple<std::string, std::string, std::string>>;
  // The edges by their sources' files, in reply order.
  const auto by_file = [](const Workspace& w, const nlohmann::json& commands) {
    std::map<std::string, std::string> file_of;
    for (const nlohmann::json& n : w.nodes) file_of.emplace(n["id"], n["file"]);
    std::map<std::string, Edges> out;
    for (const nlohmann::json& c : commands) out[file_of[c["src"]]].emplace_back(c["src"], c["dst"], c["edge_type"]);
    return out;
  };
  const Workspace whole(sources);
  ASSERT_GT(whole.nodes.size(), 8u * 64) << whole.nodes.size();
  const nlohmann::json one = resolve(whole, false, 0, 1);
  std::filesystem::remove(state);
  const nlohmann::json one_kept = resolve(whole, true, 0, 1);
  for (const size_t part_nodes : {16, 37, 64}) {
    for (const size_t threads : {1, 2, 8}) {
      SCOPED_TRACE(std::to_string(part_nodes) + " nodes a part, " + std::to_string(threads) + " threads");
      EXPECT_EQ(resolve(whole, false, part_nodes, threads).dump(), one.dump());
      std::filesystem::remove(state);
      EXPECT_EQ(resolve(whole, true, part_nodes, threads).dump(), one_kept.dump());
    }
  }
  const auto all = by_file(whole, one);
  EXPECT_EQ(by_file(whole, one_kept), all);
  for (const int i : {0, 1, kFiles / 2, kFiles - 1}) {
    const int next = (i + 1) % kFiles;
    const Workspace alone_files({sources[0], sources[1 + i], sources[1 + next]});
    const auto alone = by_file(alone_files, resolve(alone_files, false, 0, 1));
    ASSERT_TRUE(alone.contains(file(i))) << i;
    EXPECT_EQ(alone.at(file(i)).size(), 6u) << i;
    EXPECT_EQ(all.at(file(i)), alone.at(file(i))) << i;
  }
  size_t edges = 0;
  for (const auto& [name, of_file] : all) edges += of_file.size();
  EXPECT_EQ(edges, 6u * kFiles);
  // m8's helper is renamed: m7, unchanged, imports and calls it, now
  // reaching m9's through m8's own import, and the kept run resolves m7
  // again (over the state the last run in parts kept).
  std::string& m8 = sources[1 + 8].second;
  m8.replace(m8.find("pub fn helper()"), 15, "pub fn helper2()");
  const Workspace edited(sources);
  const auto changed = by_file(edited, resolve(edited, true, 16, 8));
  EXPECT_EQ(changed, by_file(edited, resolve(edited, false, 0, 1)));
  EXPECT_NE(changed.at(file(7)), all.at(file(7)));
  std::filesystem::remove_all(dir);
}

// A request carrying the facts of the changed files only, over the facts
// kept by the run before, resolves as one carrying every fact: for a file
// changed, removed, added, renamed and back, with the kept facts read ahead
// or when the request comes, both written as the orchestrator writes them. Kept facts the base does not name (another
// generation, damaged, missing, places they do not fill) are an error
// reply, never a partial resolution.
TEST(RustResolve, RequestOverKeptFactsResolvesAsTheWholeRequest) {
  const std::string dir = ::testing::TempDir() + "rust-resolve-base-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/facts.bin";
  const auto write = [&](const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  };
  const auto with = [](std::vector<std::pair<std::string, std::string>> sources, const std::string& file,
                       const std::string& text) {
    std::erase_if(sources, [&](const auto& s) { return s.first == file; });
    if (!text.empty()) sources.emplace_back(file, text);
    return sources;
  };
  const std::string util = "crates/geo-core/src/util.rs", grid = "crates/geo-core/src/grid.rs";
  auto renamed = kWorkspace;
  for (auto& [file, text] : renamed) {
    if (file == grid) file = "crates/geo-core/src/grid2.rs";
  }
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> before, now;
    bool ahead;
  };
  const Case cases[] = {
      {"nothing changed", kWorkspace, kWorkspace, false},
      {"a file changed", kWorkspace, with(kWorkspace, util, "pub fn square2(x: f64) -> f64 { x }\n"), true},
      {"a file removed", kWorkspace, with(kWorkspace, grid, ""), false},
      {"a file added", with(kWorkspace, grid, ""), kWorkspace, true},
      {"a file renamed", kWorkspace, renamed, false},
      {"renamed back", renamed, kWorkspace, true},
  };
  uint64_t generation = 7;
  for (const Case& c : cases) {
    const Workspace before(c.before), now(c.now);
    // The facts kept by the run before, and this run's facts with the
    // changed files read again, as the orchestrator holds them.
    const std::optional<plugin::StreamIndex> was =
        plugin::StreamIndex::decode(kept_facts(generation, before.nodes, before.edges), "rust", generation + 1);
    const std::optional<plugin::StreamIndex> is =
        plugin::StreamIndex::decode(kept_facts(generation, now.nodes, now.edges), "rust", generation + 1);
    ASSERT_TRUE(was && is) << c.what;
    write(was->encode("rust", generation));
    if (c.ahead) rust_resolve::preload_base_facts(path);
    const std::set<std::string> changed = changed_files(before.nodes, now.nodes);
    plugin::StreamCommand command;
    command.cmd = "rust-cross-methods";
    const uint64_t by_number = rust_resolve::modules_found_by_number();
    const nlohmann::json reply = reply_to_bytes(
        is->request_over_base(command, std::vector<std::string>(changed.begin(), changed.end()), path));
    ASSERT_EQ(reply["status"], "ok") << c.what << ": " << reply.value("error", "");
    EXPECT_EQ(reply.value("base", false), true) << c.what;
    // The kept facts number the files: their modules are found by number.
    EXPECT_GT(rust_resolve::modules_found_by_number(), by_number) << c.what;
    const EdgeSet want =
        edges_of(reply_to({{"cmd", "rust-cross-methods"}, {"nodes", now.nodes}, {"edges", now.edges}}));
    EXPECT_GT(want.size(), 20u) << c.what;
    EXPECT_EQ(edges_of(reply), want) << c.what;
    ++generation;
  }

  const Workspace before, now(with(kWorkspace, util, "pub fn square2(x: f64) -> f64 { x }\n"));
  const std::string good = kept_facts(generation, before.nodes, before.edges);
  const nlohmann::json over = request_over(path, generation, before.nodes, now.nodes, now.edges);
  nlohmann::json short_places = over;
  short_places["base"]["nodes"] = now.nodes.size() + 1;
  nlohmann::json unordered = over;
  std::reverse(unordered["base"]["node_at"].begin(), unordered["base"]["node_at"].end());
  struct Fault {
    const char* what;
    std::string bytes;  // the kept facts; empty: none
    nlohmann::json request;
  };
  const Fault faults[] = {
      {"another generation kept", kept_facts(generation + 1, before.nodes, before.edges), over},
      {"damaged", good.substr(0, good.size() / 2), over},
      {"missing", "", over},
      {"more places than facts", good, short_places},
      {"places out of order", good, unordered},
  };
  // Facts of another generation read ahead, then replaced by those the
  // base names (as a later write does): those are read when the request
  // comes.
  write(kept_facts(generation + 1, before.nodes, before.edges));
  rust_resolve::preload_base_facts(path);
  const std::string next = path + ".next";
  std::ofstream(next, std::ios::binary) << good;
  std::filesystem::rename(next, path);
  const nlohmann::json read_late = reply_to(over);
  EXPECT_EQ(read_late["status"], "ok") << read_late.value("error", "");
  EXPECT_EQ(edges_of(read_late),
            edges_of(reply_to({{"cmd", "rust-cross-methods"}, {"nodes", now.nodes}, {"edges", now.edges}})));
  for (const Fault& f : faults) {
    if (f.bytes.empty()) {
      std::filesystem::remove(path);
    } else {
      write(f.bytes);
    }
    const nlohmann::json reply = reply_to(f.request);
    EXPECT_EQ(reply["status"], "error") << f.what;
    EXPECT_NE(reply.value("error", "").find("base facts unusable"), std::string::npos) << f.what;
  }
  std::filesystem::remove_all(dir);
}

// Kept facts number each node's file, and files are then found by number:
// numbers that split or join files, or fall outside their count, give the
// edges the file texts give. Numbers that join files or do not fit the
// nodes are not taken; the files are then found by their texts.
TEST(RustResolve, FileNumbersGiveTheEdgesOfTheFileTexts) {
  const Workspace ws;
  const std::vector<uint8_t> bytes =
      nlohmann::json::to_msgpack({{"cmd", "rust-cross-methods"}, {"nodes", ws.nodes}, {"edges", ws.edges}});
  using Numbering = std::function<void(rust_resolve::RequestRecords&)>;
  const auto edges_with = [&](const Numbering& number) {
    rust_resolve::RequestRecords request;
    EXPECT_EQ(rust_resolve::read_request(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                         request),
              "");
    number(request);
    const uint64_t by_number = rust_resolve::modules_found_by_number();
    EdgeSet out;
    for (const rust_resolve::Edge& e : rust_resolve::resolve_command("rust-cross-methods", request, {}).edges) {
      out.emplace(e.src, e.dst, e.type);
    }
    return std::make_pair(out, rust_resolve::modules_found_by_number() > by_number);
  };
  const auto by_text = [](rust_resolve::RequestRecords& r, bool split) {
    std::map<std::string_view, uint32_t> numbers;
    for (size_t i = 0; i < r.nodes.size(); ++i) {
      const uint32_t n = numbers.try_emplace(r.nodes[i].file, static_cast<uint32_t>(numbers.size())).first->second;
      // A split gives every other node of a file a number of its own.
      r.file_of_node.push_back(split && i % 2 == 1 ? n + 100000 : n);
    }
    r.file_numbers = split ? numbers.size() + 100000 : numbers.size();
  };
  struct Case {
    const char* what;
    Numbering number;
    bool by_number;  // whether the numbers are taken
  };
  const Case cases[] = {
      {"by file", [&](auto& r) { by_text(r, false); }, true},
      {"a file split in two numbers", [&](auto& r) { by_text(r, true); }, true},
      {"no numbers", [](auto&) {}, false},
      {"every file one number",
       [](auto& r) {
         r.file_of_node.assign(r.nodes.size(), 0);
         r.file_numbers = 1;
       },
       false},
      {"a number past the count",
       [&](auto& r) {
         by_text(r, false);
         r.file_of_node.back() = r.file_numbers;
       },
       false},
      {"fewer numbers than nodes",
       [&](auto& r) {
         by_text(r, false);
         r.file_of_node.pop_back();
       },
       false},
  };
  const EdgeSet want = edges_with([](auto&) {}).first;
  EXPECT_GT(want.size(), 20u);
  for (const size_t threads : {1, 4}) {
    rust_resolve::set_threads(threads);
    for (const Case& c : cases) {
      const auto [edges, by_number] = edges_with(c.number);
      EXPECT_EQ(edges, want) << c.what << " on " << threads << " threads";
      EXPECT_EQ(by_number, c.by_number) << c.what << " on " << threads << " threads";
    }
  }
  rust_resolve::set_threads(0);
}

// Facts read ahead for a request that then carries every fact are freed
// when it comes (nothing else would ask for them), and the request
// resolves as without them.
TEST(RustResolve, FactsReadAheadAreFreedByARequestCarryingEveryFact) {
  const std::string dir = ::testing::TempDir() + "rust-resolve-drop-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/facts.bin";
  const Workspace w;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << kept_facts(5, w.nodes, w.edges);
  const nlohmann::json whole = {{"cmd", "rust-cross-methods"}, {"nodes", w.nodes}, {"edges", w.edges}};
  const EdgeSet want = edges_of(reply_to(whole));
  rust_resolve::preload_base_facts(path);
  EXPECT_TRUE(rust_resolve::base_facts_preloaded());
  // A command that reads no facts leaves them for the request that may.
  EXPECT_EQ(reply_to({{"cmd", "rust-globals"}})["status"], "ok");
  EXPECT_TRUE(rust_resolve::base_facts_preloaded());
  const nlohmann::json reply = reply_to(whole);
  EXPECT_EQ(reply["status"], "ok") << reply.value("error", "");
  EXPECT_FALSE(rust_resolve::base_facts_preloaded());
  EXPECT_EQ(edges_of(reply), want);
  std::filesystem::remove_all(dir);
}

// The kept nodes read ahead are prepared unless the facts were dropped
// first (a request carrying every fact came): the reader then stops.
TEST(RustResolve, KeptNodesAreNotPreparedOnceTheFactsAreDropped) {
  const Workspace w;
  const std::unique_ptr<rust_resolve::BaseFacts> facts =
      rust_resolve::read_base_facts(std::make_shared<const std::string>(kept_facts(3, w.nodes, w.edges)));
  ASSERT_TRUE(facts);
  for (const bool dropped : {false, true}) {
    const std::atomic<bool> flag{dropped};
    EXPECT_EQ(rust_resolve::prepare_kept_nodes(facts->records, flag) != nullptr, !dropped) << dropped;
  }
}

// Kept facts read in parts on several threads are the records read in
// one: the same nodes, metadata and edges, in order; also nodes with more
// metadata entries than the whole list is first made for.
TEST(RustResolve, KeptFactsReadInPartsAreReadWhole) {
  const Workspace w;
  const nlohmann::json rich = [&w] {
    nlohmann::json out = w.nodes;
    for (nlohmann::json& n : out) {
      for (int k = 0; k < 12; ++k) n["metadata"]["extra" + std::to_string(k)] = "value" + std::to_string(k);
    }
    return out;
  }();
  const auto meta_text = [](const rust_resolve::RequestRecords& r, const rust_resolve::NodeRecord& n) {
    std::string out;
    for (uint32_t m = n.meta_begin; m < n.meta_begin + n.meta_count; ++m) {
      const rust_resolve::MetaValue& v = r.meta[m].value;
      out.append(r.meta[m].key).append("=");
      out.append(v.kind == rust_resolve::MetaValue::kJson ? v.json->dump() : std::string(v.text));
      out.append(std::to_string(v.number)).append(v.flag ? "t;" : "f;");
    }
    return out;
  };
  for (const nlohmann::json* nodes : {&w.nodes, &rich}) {
    SCOPED_TRACE(nodes == &rich ? "many metadata entries" : "the workspace's");
    const auto bytes = std::make_shared<const std::string>(kept_facts(3, *nodes, w.edges));
    const std::unique_ptr<rust_resolve::BaseFacts> whole = rust_resolve::read_base_facts(bytes, 1);
    ASSERT_TRUE(whole);
    ASSERT_EQ(whole->records.nodes.size(), nodes->size());
    if (nodes == &rich) ASSERT_GT(whole->records.meta.size(), 12 * nodes->size());
    for (const size_t threads : {2, 3, 7}) {
      const std::unique_ptr<rust_resolve::BaseFacts> parts = rust_resolve::read_base_facts(bytes, threads);
      ASSERT_TRUE(parts) << threads;
      EXPECT_EQ(parts->parts.size(), threads);
      ASSERT_EQ(parts->records.nodes.size(), whole->records.nodes.size()) << threads;
      ASSERT_EQ(parts->records.meta.size(), whole->records.meta.size()) << threads;
      for (size_t i = 0; i < whole->records.nodes.size(); ++i) {
        const rust_resolve::NodeRecord& a = whole->records.nodes[i];
        const rust_resolve::NodeRecord& b = parts->records.nodes[i];
        EXPECT_EQ(a.id, b.id);
        EXPECT_EQ(a.bytes, b.bytes);
        EXPECT_EQ(meta_text(whole->records, a), meta_text(parts->records, b)) << threads << " " << a.id;
      }
      ASSERT_EQ(parts->records.edges.size(), whole->records.edges.size());
      for (size_t i = 0; i < whole->records.edges.size(); ++i) {
        EXPECT_EQ(parts->records.edges[i].src, whole->records.edges[i].src);
        EXPECT_EQ(parts->records.edges[i].dst, whole->records.edges[i].dst);
      }
      EXPECT_EQ(parts->node_file, whole->node_file);
    }
  }
}

// Places entered on any number of threads keep the first place of each
// text, as entered on one: every text comes back several times, in
// stretches each thread's part holds some of. Every text entered is found
// (a probe that stops short loses one), and none that was not, also in
// indexes where most shards hold nothing.
TEST(RustResolve, PlacesEnteredOnSeveralThreadsKeepTheFirstOfEachText) {
  struct Case {
    size_t count;
    size_t distinct;
  };
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{3, 2}, Case{30'000, 9'001}}) {
    std::vector<std::string> texts;
    std::unordered_map<std::string, size_t> first;
    for (size_t i = 0; i < c.count; ++i) {
      texts.push_back("id" + std::to_string((i * 7919) % c.distinct));
      first.try_emplace(texts.back(), i);
    }
    for (const size_t threads : {1, 2, 5, 8}) {
      rust_resolve::PlaceIndex index;
      EXPECT_EQ(index.find("id0"), index.end());
      index.fill(texts.size(), threads, [&](size_t i) { return std::string_view(texts[i]); });
      for (const auto& [text, place] : first) {
        const rust_resolve::PlaceIndex::Entry* hit = index.find(text);
        ASSERT_NE(hit, index.end()) << c.count << " " << threads << " " << text;
        EXPECT_EQ(hit->second, place) << c.count << " " << threads << " " << text;
        EXPECT_EQ(hit->first, text);
      }
      for (const std::string absent : {"id" + std::to_string(c.distinct), std::string("id"), std::string()}) {
        EXPECT_EQ(index.find(absent), index.end()) << c.count << " " << threads << " " << absent;
      }
    }
  }
}

// `nodes` with passed-over nodes (no id, a file that is not Rust) before
// every node, more of them in some stretches than in others, so that every
// part read on a thread of its own has some of both; about `about` nodes in
// all (by default well above what is read on one thread unless the thread
// count is set).
nlohmann::json with_passed_over(const nlohmann::json& nodes, size_t about = 30'000) {
  const size_t between = about / nodes.size() + 1;
  nlohmann::json many = nlohmann::json::array();
  for (size_t i = 0; i < nodes.size(); ++i) {
    const size_t pads = i % 5 == 0 ? 3 * between : between / 2;
    for (size_t k = 0; k < pads; ++k) {
      nlohmann::json pad = nodes[i];
      if (k % 2 == 0) {
        pad["id"] = "";
      } else {
        pad["id"] = "README.md->VARIABLE->x" + std::to_string(i) + "_" + std::to_string(k);
        pad["file"] = "README.md";
      }
      many.push_back(std::move(pad));
    }
    many.push_back(nodes[i]);
  }
  return many;
}

// A request of many nodes is read on several threads, each making the
// nodes of one part of it, and the parts are closed up where nodes were
// passed over (no id, a file that is not Rust): its edges are those of the
// same request without the nodes passed over, with or without kept state,
// and a second kept run gives them again.
TEST(RustResolve, ManyNodesMadeInPartsResolveAsFew) {
  const Workspace w;
  const std::string dir = ::testing::TempDir() + "rust-resolve-parts-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::vector<uint8_t> edges = nlohmann::json::to_msgpack(w.edges);
  const auto request = [&](const std::vector<uint8_t>& nodes, const std::string& state) {
    std::map<std::string, std::vector<uint8_t>> members = {
        {"cmd", nlohmann::json::to_msgpack("rust-cross-methods")}, {"edges", edges}, {"nodes", nodes}};
    if (!state.empty()) members["state"] = nlohmann::json::to_msgpack(state);
    return request_bytes(members);
  };
  ASSERT_EQ(request(nlohmann::json::to_msgpack(w.nodes), "kept.bin"),
            nlohmann::json::to_msgpack(
                {{"cmd", "rust-cross-methods"}, {"edges", w.edges}, {"nodes", w.nodes}, {"state", "kept.bin"}}));
  // `nodes` encoded.
  const auto reply_edges = [&](const std::vector<uint8_t>& nodes, const std::string& state) {
    const nlohmann::json reply = reply_to_bytes(request(nodes, state));
    EXPECT_EQ(reply["status"], "ok") << reply.value("error", "");
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> out;
    for (const nlohmann::json& c : reply["commands"]) out.emplace_back(c["src"], c["dst"], c["edge_type"], c["metadata"]);
    std::sort(out.begin(), out.end());
    return out;
  };
  const auto few = reply_edges(nlohmann::json::to_msgpack(w.nodes), "");
  ASSERT_FALSE(few.empty());
  const nlohmann::json many = with_passed_over(w.nodes);
  ASSERT_GT(many.size(), 25'000u);
  const std::vector<uint8_t> many_bytes = nlohmann::json::to_msgpack(many);
  EXPECT_EQ(reply_edges(many_bytes, ""), few);
  const std::string state = dir + "/state.bin";
  EXPECT_EQ(reply_edges(many_bytes, state), few);
  EXPECT_EQ(reply_edges(many_bytes, state), few);
  // A call of a file whose nodes lie in several parts goes: the kept run
  // sees the file changed (its digest sums every part's nodes).
  const auto call = std::find_if(w.nodes.begin(), w.nodes.end(), [](const nlohmann::json& n) {
    return n["file"] == "crates/app/src/main.rs" && n["type"] == "CALL";
  });
  ASSERT_NE(call, w.nodes.end());
  const auto without = [&](const nlohmann::json& nodes) {
    nlohmann::json out = nlohmann::json::array();
    for (const nlohmann::json& n : nodes) {
      if (n != *call) out.push_back(n);
    }
    return out;
  };
  const auto fewer = reply_edges(nlohmann::json::to_msgpack(without(w.nodes)), "");
  ASSERT_NE(fewer, few);
  EXPECT_EQ(reply_edges(nlohmann::json::to_msgpack(without(many)), state), fewer);
  std::filesystem::remove_all(dir);
}

// The reply's edges and the kept state come in the nodes' order (each
// file where its first node is), whatever the number of threads working on
// the nodes: many nodes, resolved in small parts, answer byte for byte as
// their few kept ones do in one part on one thread, with and without a
// kept state. A kept run files its edges in buckets too, whose digests (the
// reply's token and the state's) do not depend on the threads either.
TEST(RustResolve, ReplyAndStateOrderDoNotDependOnTheThreads) {
  const Workspace w;
  const std::string dir = ::testing::TempDir() + "rust-resolve-threads-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string state = dir + "/state.bin";
  // The reply's commands as sent, and the state the run kept: a fresh one,
  // written out once the next request comes.
  // The node and edge arrays encoded once (see request_bytes).
  const std::vector<uint8_t> edges = nlohmann::json::to_msgpack(w.edges);
  const std::vector<uint8_t> few = nlohmann::json::to_msgpack(w.nodes);
  const auto run = [&](const std::vector<uint8_t>& nodes, size_t threads, bool keeping, size_t part_nodes) {
    rust_resolve::set_threads(threads);
    rust_resolve::set_part_nodes(part_nodes);
    std::filesystem::remove(state);
    std::map<std::string, std::vector<uint8_t>> request = {
        {"cmd", nlohmann::json::to_msgpack("rust-cross-methods")}, {"edges", edges}, {"nodes", nodes}};
    if (keeping) {
      request["state"] = nlohmann::json::to_msgpack(state);
      request["buckets"] = nlohmann::json::to_msgpack({{"count", plugin::kEdgeBuckets}});
    }
    const nlohmann::json reply = reply_to_bytes(request_bytes(request));
    rust_resolve::set_threads(0);
    rust_resolve::set_part_nodes(0);
    (void)reply_to_bytes(request_bytes(
        {{"cmd", nlohmann::json::to_msgpack("rust-cross-methods")}, {"edges", edges}, {"nodes", few}}));
    EXPECT_EQ(reply["status"], "ok") << reply.value("error", "");
    EXPECT_EQ(reply.contains("buckets"), keeping);
    std::ifstream in(state, std::ios::binary);
    return std::pair{reply["commands"].dump() + reply.value("buckets", nlohmann::json()).dump(),
                     std::string(std::istreambuf_iterator<char>(in), {})};
  };
  // The thread count is set, so a few thousand nodes are read in parts too.
  const std::vector<uint8_t> many = nlohmann::json::to_msgpack(with_passed_over(w.nodes, 3'000));
  for (const bool keeping : {false, true}) {
    const auto one = run(few, 1, keeping, 0);
    ASSERT_NE(one.first, "[]");
    ASSERT_EQ(one.second.empty(), !keeping);
    for (const size_t threads : {0, 1, 2, 3, 8}) {
      SCOPED_TRACE(std::to_string(threads) + (keeping ? " threads, kept" : " threads"));
      const auto got = run(many, threads, keeping, 8);
      EXPECT_EQ(got.first, one.first);
      EXPECT_EQ(got.second, one.second);
    }
  }
  std::filesystem::remove_all(dir);
}

// The files of a few ids looked up among many kept nodes (sifted in parts
// on several threads) are those a lookup of every id gives.
TEST(RustResolve, KeptNodeFilesOfAFewIdsAreThoseOfAllIds) {
  nlohmann::json nodes = nlohmann::json::array();
  constexpr size_t kNodes = 70'000;  // two parts at least
  for (size_t i = 0; i < kNodes; ++i) {
    nodes.push_back({{"id", std::to_string(1000 + i)}, {"file", "src/f" + std::to_string(i % 977) + ".rs"},
                     {"type", "FUNCTION"}});
  }
  const auto kept = std::make_shared<const std::string>(kept_facts(1, nodes, nlohmann::json::array()));
  const std::optional<plugin::StreamIndex> index = plugin::StreamIndex::decode(kept, *kept, "rust", 2);
  ASSERT_TRUE(index.has_value());
  // Written again in parts, the texts (megabytes, one after another where
  // they were read) are one part that views them, not a copy.
  std::deque<std::string> held;
  const std::vector<std::string_view> parts = index->encode_parts("rust", 1, held);
  std::string joined;
  for (const std::string_view part : parts) joined.append(part);
  EXPECT_EQ(joined, *kept);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].data() + parts[1].size(), kept->data() + kept->size());
  std::vector<std::string> asked;
  for (const size_t i : {size_t{0}, size_t{1}, kNodes / 3, kNodes / 2 + 7, kNodes - 1}) {
    asked.push_back(std::to_string(1000 + i));
  }
  asked.push_back("7");  // held by no node
  asked.push_back(std::to_string(1000 + kNodes));
  const std::unordered_set<std::string_view> only(asked.begin(), asked.end());
  const plugin::SourceFileOf some = index->file_lookup(&only);
  const plugin::SourceFileOf all = index->file_lookup();
  for (const std::string& id : asked) EXPECT_EQ(some(id), all(id)) << id;
  EXPECT_EQ(some(std::to_string(1000 + kNodes / 3)), "src/f" + std::to_string(kNodes / 3 % 977) + ".rs");
  EXPECT_EQ(some("7"), "");
  EXPECT_EQ(some(std::to_string(1000 + kNodes / 4)), "");  // not asked about
}

TEST(RustResolve, PackageNamesComeFromTheManifest) {
  EXPECT_EQ(rust_resolve::package_name("[workspace]\nname = \"no\"\n[package]\nversion = \"1\"\nname = \"geo-core\"\n"),
            "geo-core");
  EXPECT_EQ(rust_resolve::package_name("[package]\nnamespace = \"x\"\n"), "");
  EXPECT_EQ(rust_resolve::package_name(""), "");
}

}  // namespace
}  // namespace tessary::rust_analyzer
