// The JavaScript/TypeScript resolver over analysed files, fed one file at a
// time as the orchestrator's per-file resolution does: imports, bindings
// through re-export chains, calls and inheritance across files, whatever
// order the files come in.
#include <algorithm>
#include <map>
#include <random>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "js_parser/js_parser.h"
#include "languages/tests/fact_check.h"
#include "js_parser/source_type.h"
#include "languages/js/js_analyzer.h"
#include "languages/common/resolver_reply.h"
#include "languages/js/js_resolver.h"

namespace tessary::js {
namespace {

using nlohmann::json;

// The file's nodes as a "resolve-file" request carries them.
json request_nodes(const std::string& path, const std::string& source) {
  const js_parser::ParseOutput parsed = js_parser::parse_source(source, js_parser::source_type_for_path(path).value());
  const std::optional<JsTree> tree = JsTree::parse(parsed.tree_json);
  EXPECT_TRUE(tree) << source;
  // The analysis reads from the tree, so both stay in this scope until the nodes have been built.
  // A refused tree is replaced by a null root after the failure is recorded.
  const lang::FileAnalysis a = analyze_program(path, tree ? tree->root() : JsValue::null());
  json nodes = json::array();
  for (const lang::Node& n : a.nodes) {
    nodes.push_back(lang::testing::request_node(n));
  }
  return nodes;
}

using Fact = std::tuple<std::string, std::string, std::string>;  // type, src id, dst id

// Feeds the files to a single resolver, which keeps what it has learnt between calls, and gathers
// the edges of all the replies. An edge may come in the reply to a later file than the one holding
// its source: when src/a.ts comes first, its call of helper has to wait for src/b.ts.
std::set<Fact> resolve_all(const std::vector<std::pair<std::string, std::string>>& files) {
  Resolver resolver;
  std::set<Fact> facts;
  for (const auto& [path, source] : files) {
    for (const ResolvedEdge& e : resolver.add_file(request_nodes(path, source))) {
      // The set spans the whole run, so an edge that is sent again with a later file is caught
      // too, not just a repeat within one reply.
      EXPECT_TRUE(facts.emplace(e.type, e.src, e.dst).second) << "edge emitted twice: " << e.src << " " << e.dst;
    }
  }
  return facts;
}

TEST(JsResolver, ResolvesAcrossFilesInAnyOrder) {
  std::vector<std::pair<std::string, std::string>> files = {
      {"src/a.ts",
       "import { helper } from './b';\nimport * as u from './util';\nimport { Shape as S } from './shapes';\n"
       "import Def from './def.js';\nimport ext from 'react';\n"
       "export class Circle extends S { area() { return helper() + u.pi() + S.create() + Def(); }\n"
       "  constructor() { super(); this.base(); }\n  grow(by: S) { by.base(); }\n}\n"
       "new S();\nimport { operate } from './op';\noperate((sub) => { sub.next(); });\n"},
      {"src/op.ts", "import { Sink } from './sink';\nexport function operate(init: (s: Sink) => void) {}\n"},
      {"src/sink.ts", "export class Sink { next() {} }\n"},
      {"src/b.ts", "export function helper() { return 1; }\n"},
      {"src/util/index.ts", "export function pi() { return 3; }\n"},
      {"src/shapes.ts", "export * from './impl/shape';\n"},
      {"src/impl/shape.ts", "export class Shape { static create() { return 0; }\n base() {} }\n"},
      {"src/def.ts", "export default function make() { return 2; }\n"},
  };
  // Here src/a.ts comes first, before all the files it imports. Reversed, it comes last, when its
  // targets are already known. The two runs cover waiting for a target and finding it at once.
  const std::set<Fact> forward = resolve_all(files);
  std::reverse(files.begin(), files.end());
  const std::set<Fact> backward = resolve_all(files);
  EXPECT_EQ(forward, backward);
  // An item that waits for files not seen yet is tried again when one of
  // them arrives: orders where chains complete in the middle of the run.
  std::mt19937 shuffle_seed(7);
  // The fixed seed makes a failing round repeatable. The 24 rounds sample the 40320 possible
  // orders of eight files, each shuffle starting from the order left by the one before.
  for (int round = 0; round < 24; ++round) {
    std::shuffle(files.begin(), files.end(), shuffle_seed);
    EXPECT_EQ(resolve_all(files), forward) << "order " << round;
  }

  // The source id is matched in part, because it goes on after the name with a bracketed suffix,
  // while the target must match in full. The open bracket that ends most of the patterns closes
  // the name: "CALL->S[" finds new S() but not S.create().
  auto has = [&](const std::string& type, const std::string& src_part, const std::string& dst) {
    for (const auto& [t, s, d] : forward) {
      if (t == type && s.find(src_part) != std::string::npos && d == dst) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("IMPORTS_FROM", "src/a.ts->IMPORT->./b[", "MODULE#src/b.ts"));
  // A path that names a directory leads to the index file inside it, and below, ./def.js leads to
  // def.ts although the extension differs.
  EXPECT_TRUE(has("IMPORTS_FROM", "src/a.ts->IMPORT->./util[", "MODULE#src/util/index.ts"));
  EXPECT_TRUE(has("IMPORTS_FROM", "src/a.ts->IMPORT->./def.js[", "MODULE#src/def.ts"));
  EXPECT_TRUE(has("IMPORTS_FROM", "src/shapes.ts->IMPORT->./impl/shape[", "MODULE#src/impl/shape.ts"));
  EXPECT_TRUE(has("IMPORTS_FROM", "src/a.ts->IMPORT_BINDING->helper[", "src/b.ts->FUNCTION->helper"));
  // A namespace import stands for a whole module, so its binding points to the module node and not
  // to a declaration. The call u.pi() is then looked up among that module's exports.
  EXPECT_TRUE(has("IMPORTS_FROM", "src/a.ts->IMPORT_BINDING->u[", "MODULE#src/util/index.ts"));
  // The edge goes straight to the declaration. S is Shape in src/shapes.ts, which only passes on
  // the names of ./impl/shape, so the search ends at the class in src/impl/shape.ts.
  EXPECT_TRUE(has("IMPORTS_FROM", "src/a.ts->IMPORT_BINDING->S[", "src/impl/shape.ts->CLASS->Shape"));
  EXPECT_TRUE(has("IMPORTS_FROM", "src/a.ts->IMPORT_BINDING->Def[", "src/def.ts->FUNCTION->make"));
  EXPECT_TRUE(has("CALLS", "src/a.ts->CALL->helper[", "src/b.ts->FUNCTION->helper"));
  EXPECT_TRUE(has("CALLS", "src/a.ts->CALL->u.pi[", "src/util/index.ts->FUNCTION->pi"));
  EXPECT_TRUE(has("CALLS", "src/a.ts->CALL->S.create[", "src/impl/shape.ts->METHOD->create[in:Shape]"));
  EXPECT_TRUE(has("CALLS", "src/a.ts->CALL->Def[", "src/def.ts->FUNCTION->make"));
  // Constructing with new S() counts as a call whose target is the class itself.
  EXPECT_TRUE(has("CALLS", "src/a.ts->CALL->S[", "src/impl/shape.ts->CLASS->Shape"));
  EXPECT_TRUE(has("EXTENDS", "src/a.ts->CLASS->Circle", "src/impl/shape.ts->CLASS->Shape"));
  // Through the receiver's class and its bases: super(), this.m() of a base
  // class in another file, a typed parameter, a callback's parameter typed
  // by the callee's declaration.
  EXPECT_TRUE(has("CALLS", "src/a.ts->CALL->super[", "src/impl/shape.ts->CLASS->Shape"));
  EXPECT_TRUE(has("CALLS", "src/a.ts->CALL->this.base[", "src/impl/shape.ts->METHOD->base[in:Shape]"));
  EXPECT_TRUE(has("CALLS", "src/a.ts->CALL->by.base[", "src/impl/shape.ts->METHOD->base[in:Shape]"));
  // This one needs three files: operate is called in src/a.ts, src/op.ts types the first parameter
  // of its callback as Sink, and src/sink.ts declares the class with next(). Whichever of them
  // arrives last has to complete the edge.
  EXPECT_TRUE(has("CALLS", "src/a.ts->CALL->sub.next[", "src/sink.ts->METHOD->next[in:Sink]"));
  EXPECT_TRUE(has("CALLS", "src/a.ts->CALL->operate[", "src/op.ts->FUNCTION->operate"));
  for (const auto& [t, s, d] : forward) {
    // An import's id contains its path, as with ./b above, so an edge from the import of react
    // would show the name in its source.
    EXPECT_EQ(s.find("react"), std::string::npos) << "a package import was resolved: " << s;
  }
}

// The database may hand a file's nodes out in any order: a call of an
// overloaded method (or function) reaches its first declaration every time.
TEST(JsResolver, OverloadsResolveToTheFirstDeclarationInAnyNodeOrder) {
  // Both pipe and make have two signatures followed by an implementation, so each name gives
  // several declarations that compete for the same call.
  const std::string shape =
      "export class Shape {\n  pipe(): void;\n  pipe(a: number): void;\n  pipe(a?: number) {}\n}\n"
      "export function make(): Shape;\nexport function make(a: number): Shape;\n"
      "export function make(a?: number) { return new Shape(); }\n";
  const std::string user = "import { Shape, make } from './shape';\nexport function use(s: Shape) { s.pipe(); make(); }\n";
  std::mt19937 shuffle_seed(11);
  std::set<Fact> first;
  for (int round = 0; round < 12; ++round) {
    json nodes = request_nodes("src/shape.ts", shape);
    std::vector<json> list(nodes.begin(), nodes.end());
    // Round 0 keeps the analyzer's order and serves as the reference for the shuffled rounds.
    if (round > 0) std::shuffle(list.begin(), list.end(), shuffle_seed);
    // The parentheses matter: with braces the library may take the vector as one element of a list
    // and wrap the array in another.
    const json shape_nodes(list);
    const json use_nodes = request_nodes("src/use.ts", user);
    // A new resolver for each round keeps the nodes of earlier rounds from influencing this one.
    Resolver resolver;
    std::set<Fact> facts;
    for (const json* file : {&shape_nodes, &use_nodes}) {
      for (const ResolvedEdge& e : resolver.add_file(*file)) facts.emplace(e.type, e.src, e.dst);
    }
    if (round == 0) first = facts;
    EXPECT_EQ(facts, first) << "order " << round;
  }
  std::set<std::string> pipe_targets, make_targets;
  for (const auto& [t, s, d] : first) {
    if (t != "CALLS") continue;
    if (s.find("CALL->s.pipe[") != std::string::npos) pipe_targets.insert(d);
    if (s.find("CALL->make[") != std::string::npos) make_targets.insert(d);
  }
  // Comparing whole sets rejects a missing target as well as a second one. The expected ids are
  // the plain ones, without the counter that a repeated declaration gets, and so name the first
  // declaration.
  EXPECT_EQ(pipe_targets, (std::set<std::string>{"src/shape.ts->METHOD->pipe[in:Shape]"}));
  EXPECT_EQ(make_targets, (std::set<std::string>{"src/shape.ts->FUNCTION->make"}));
}

TEST(JsResolver, RequestsAreMessagePack) {
  Resolver resolver;
  // The library reads a list of pairs that begin with strings as an object, so this is a map with
  // the members cmd and nodes.
  const json request = {{"cmd", "resolve-file"}, {"nodes", request_nodes("b.ts", "export function f() {}\n")}};
  const std::vector<uint8_t> bytes = json::to_msgpack(request);
  const std::string reply = handle_resolve_request(resolver, std::string(bytes.begin(), bytes.end()));
  const json decoded = json::from_msgpack(reply);
  EXPECT_EQ(decoded["status"], "ok");
  EXPECT_TRUE(decoded["commands"].is_array());

  // A reply with edges is written as the library encodes its document:
  // the same bytes, each command as lang::emit_edge makes it.
  const std::vector<uint8_t> user = json::to_msgpack(
      json{{"cmd", "resolve-file"},
           {"nodes", request_nodes("a.ts", "import { f } from './b';\nexport function g() { return f() + f(); }\n")}});
  // This goes to the same resolver as the request before it, which is what lets the import of ./b
  // find f. With a new resolver there would be no b.ts to resolve against.
  const std::string with_edges = handle_resolve_request(resolver, std::string(user.begin(), user.end()));
  const json edges = json::from_msgpack(with_edges);
  const std::vector<uint8_t> again = json::to_msgpack(edges);
  // Decoding the reply and encoding it again must give identical bytes, which also fixes the order
  // of members and the width chosen for each length. Comparing decoded values would miss such
  // differences.
  EXPECT_EQ(with_edges, std::string(again.begin(), again.end()));
  // The import, its binding and the two calls of f can each give an edge. The lower bound also
  // keeps the loop below from passing on an empty list.
  ASSERT_GE(edges["commands"].size(), 3u) << edges.dump();
  for (const json& c : edges["commands"]) {
    // The metadata travels as a string of JSON text inside the MessagePack command, so it has to
    // be parsed separately before the command can be rebuilt and compared.
    const json meta = json::parse(c["metadata"].get<std::string>());
    EXPECT_EQ(c, lang::emit_edge(c["src"], c["dst"], c["edge_type"], meta));
    EXPECT_EQ(meta["resolvedVia"], "js-resolution");
  }

  // A command with another name is answered with ok and not treated as an error.
  const std::vector<uint8_t> other = json::to_msgpack(json{{"cmd", "something-else"}, {"nodes", json::array()}});
  EXPECT_EQ(json::from_msgpack(handle_resolve_request(resolver, std::string(other.begin(), other.end())))["status"],
            "ok");
  // The byte 0xc1 is unused in MessagePack, so decoding fails, and the failure comes back as a
  // reply that can itself be decoded.
  EXPECT_EQ(json::from_msgpack(handle_resolve_request(resolver, "\xc1"))["status"], "error");
  // The byte 0x90 is a valid empty array, so this input decodes but is not a map. It tests the
  // check on the request's shape and not the decoder.
  EXPECT_EQ(json::from_msgpack(handle_resolve_request(resolver, std::string("\x90", 1)))["status"], "error");
}

}  // namespace
}  // namespace tessary::js
