// The JavaScript/TypeScript analyzer over source snippets, parsed by the
// orchestrator's front-end exactly as `analyze` parses them: a table of
// snippets and the facts each must give.
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "js_parser/js_parser.h"
#include "js_parser/source_type.h"
#include "languages/js/js_analyzer.h"

namespace tessary::js {
namespace {

lang::FileAnalysis analyze_snippet(const std::string& path, const std::string& source) {
  auto type = js_parser::source_type_for_path(path);
  EXPECT_TRUE(type.ok()) << path;
  const js_parser::ParseOutput parsed = js_parser::parse_source(source, type.value());
  EXPECT_TRUE(parsed.diagnostics.empty()) << source << "\n" << parsed.diagnostics.front();
  return analyze_program(path, nlohmann::json::parse(parsed.tree_json));
}

const lang::Node* find_node(const lang::FileAnalysis& a, const std::string& type, const std::string& name) {
  for (const lang::Node& n : a.nodes) {
    if (n.type == type && n.name == name) return &n;
  }
  return nullptr;
}

std::string meta_text(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// One fact: "TYPE name [key=value]..." (a node), "!TYPE name" (no such
// node), "+TYPE name" (an exported node), "EDGE TYPE src-name dst-name".
::testing::AssertionResult has_fact(const lang::FileAnalysis& a, const std::string& fact) {
  std::istringstream in(fact);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.size() < 2) return ::testing::AssertionFailure() << "bad fact " << fact;
  if (words[0] == "EDGE") {
    for (const lang::Edge& e : a.edges) {
      if (e.type != words[1]) continue;
      const lang::Node* src = nullptr;
      const lang::Node* dst = nullptr;
      for (const lang::Node& n : a.nodes) {
        if (n.id == e.src) src = &n;
        if (n.id == e.dst) dst = &n;
      }
      if (src && dst && src->name == words[2] && dst->name == words[3]) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no edge " << fact;
  }
  std::string type = words[0];
  const bool negated = type[0] == '!';
  const bool exported = type[0] == '+';
  if (negated || exported) type = type.substr(1);
  const lang::Node* n = find_node(a, type, words[1]);
  if (negated) {
    return n ? ::testing::AssertionFailure() << "unexpected " << fact : ::testing::AssertionSuccess();
  }
  if (!n) return ::testing::AssertionFailure() << "no node " << fact;
  if (exported && !n->exported) return ::testing::AssertionFailure() << "not exported: " << fact;
  for (size_t i = 2; i < words.size(); ++i) {
    const size_t eq = words[i].find('=');
    const std::string key = words[i].substr(0, eq);
    const std::string want = words[i].substr(eq + 1);
    if (!n->metadata.contains(key) || meta_text(n->metadata[key]) != want) {
      return ::testing::AssertionFailure() << fact << ": metadata is " << n->metadata.dump();
    }
  }
  return ::testing::AssertionSuccess();
}

struct Snippet {
  const char* path;
  const char* source;
  std::vector<std::string> facts;
};

TEST(JsAnalyzer, SnippetsGiveTheirFacts) {
  const Snippet snippets[] = {
      // ES imports of every form
      {"a.ts", "import d, { x, y as z } from './m';\nimport * as ns from './n';\nimport type { T } from './t';\n",
       {"IMPORT ./m kind=import", "IMPORT_BINDING d importedName=default source=./m",
        "IMPORT_BINDING x importedName=x", "IMPORT_BINDING z importedName=y", "IMPORT_BINDING ns importedName=*",
        "IMPORT ./t kind=type", "EDGE CONTAINS ./m z", "EDGE CONTAINS ./n ns"}},
      // CommonJS requires and dynamic imports with literals
      {"a.js",
       "const fs = require('fs');\nconst { a, b: c } = require('./lib');\nconst p = require('./q').part;\n"
       "async function f() { await import('./lazy'); require('./side'); }\n",
       {"IMPORT fs kind=require", "IMPORT_BINDING fs importedName=*", "IMPORT_BINDING a importedName=a source=./lib",
        "IMPORT_BINDING c importedName=b", "IMPORT_BINDING p importedName=part", "IMPORT ./lazy kind=dynamic",
        "IMPORT ./side kind=require", "FUNCTION f async=true"}},
      // exports of every form
      {"e.ts",
       "export function f() {}\nexport const k = 1;\nconst g = () => 0;\nexport { g, g as h };\n"
       "export { r as s } from './r';\nexport * from './star';\nexport * as all from './all';\n"
       "export default class Main {}\n",
       {"+FUNCTION f", "+CONSTANT k", "+FUNCTION g", "EXPORT_BINDING g exportedName=h",
        "EXPORT_BINDING r exportedName=s source=./r", "EXPORT *:./star source=./star",
        "EXPORT_BINDING * exportedName=all", "IMPORT ./r kind=reexport", "EXPORT default local=Main",
        "+CLASS Main", "EDGE EXPORTS default Main"}},
      {"cjs.js",
       "function a() {}\nfunction b() {}\nmodule.exports = { a, bee: b, c: function () {} };\n"
       "exports.d = () => 1;\nmodule.exports.e = 5;\n",
       {"+FUNCTION a", "+FUNCTION b", "EXPORT_BINDING b exportedName=bee", "+FUNCTION c", "+FUNCTION d",
        "+VARIABLE e"}},
      {"def.js", "function run() {}\nmodule.exports = run;\n", {"EXPORT default local=run", "EDGE EXPORTS default run"}},
      // functions and classes
      {"c.ts",
       "abstract class Base { abstract stop(): void; }\n"
       "class Car extends Base {\n  speed = 0;\n  static count = 1;\n  constructor(public wheels: number) { super(); "
       "this.fuel = 3; }\n  go() { this.honk(); }\n  get fast() { return this.speed > 9; }\n"
       "  set fast(v) {}\n  #secret() {}\n}\n",
       {"CLASS Base abstract=true", "CLASS Car superClass=Base", "METHOD go kind=method className=Car",
        "METHOD constructor kind=constructor", "METHOD fast kind=get", "METHOD #secret",
        "PROPERTY_ASSIGNMENT speed kind=field className=Car", "PROPERTY_ASSIGNMENT count static=true",
        "PROPERTY_ASSIGNMENT wheels kind=parameter", "PROPERTY_ASSIGNMENT fuel kind=this",
        "EDGE HAS_METHOD Car go", "EDGE HAS_SCOPE go method", "CALL this.honk method=true", "CALL super",
        "PROPERTY_ACCESS speed base=this"}},
      {"fn.js",
       "function outer(a, b = 2) { function inner() {} const local = function () {}; return inner(); }\n"
       "const arrow = async () => {};\nfunction* gen() {}\nFoo.prototype.bar = function () {};\n",
       {"FUNCTION outer kind=function", "PARAMETER a index=0", "PARAMETER b index=1", "FUNCTION inner",
        "FUNCTION local kind=expression", "FUNCTION arrow kind=arrow async=true", "FUNCTION gen generator=true",
        "METHOD bar className=Foo", "EDGE CONTAINS function inner", "CALL inner"}},
      // TypeScript declarations
      {"t.ts",
       "interface Shape { area(): number; name: string }\ntype Id = string | number;\nenum Color { Red }\n"
       "namespace Geo { export const origin = 0; export function dist() {} }\ndeclare module 'ext' {}\n",
       {"INTERFACE Shape", "PROPERTY area kind=method", "PROPERTY name kind=property", "EDGE HAS_PROPERTY Shape area",
        "TYPE_ALIAS Id", "ENUM Color", "NAMESPACE Geo", "+CONSTANT origin", "+FUNCTION dist", "NAMESPACE ext"}},
      // module-level variables and constants; locals are not declarations
      {"v.js", "var a = 1; let b; const c = 2, { d, e: [f] } = g;\nfunction h() { let local = 1; }\n",
       {"VARIABLE a kind=var", "VARIABLE b kind=let", "CONSTANT c kind=const", "CONSTANT d", "CONSTANT f",
        "!VARIABLE local", "!CONSTANT local"}},
      // calls: plain, member, new, optional chaining; reads and accesses
      {"k.ts",
       "import * as ns from './ns';\nimport { helper } from './h';\nconst cfg = { x: 1 };\n"
       "function run() { helper(cfg.x); ns.go(); new Date(); a?.b?.(); obj.deep.call(); (getIt()).m(); "
       "ns.value; this.z; }\n",
       {"CALL helper", "CALL ns.go method=true", "CALL Date new=true", "CALL a.b optional=true",
        "CALL obj.deep.call", "CALL <expr>.m", "CALL getIt", "REFERENCE cfg", "PROPERTY_ACCESS x base=cfg",
        "PROPERTY_ACCESS ns.value base=ns", "PROPERTY_ACCESS z base=this", "PROPERTY_ACCESS deep base=obj",
        "EDGE CONTAINS function helper", "!REFERENCE helper"}},
      // JSX elements naming components
      {"j.tsx",
       "import { Button } from './ui';\nexport function App() { return <div><Button onClick={() => go()} />"
       "<UI.Panel /></div>; }\n",
       {"CALL Button jsx=true", "CALL UI.Panel jsx=true", "!CALL div", "CALL go", "+FUNCTION App"}},
      // receiver typing for the method-call packs
      {"r.ts", "class Svc { run() {} }\nconst svc = new Svc();\nsvc.run();\n",
       {"EDGE INSTANCE_OF svc Svc", "EDGE READS_FROM svc.run svc"}},
  };
  for (const Snippet& s : snippets) {
    const lang::FileAnalysis a = analyze_snippet(s.path, s.source);
    for (const std::string& fact : s.facts) EXPECT_TRUE(has_fact(a, fact)) << "in " << s.path << ":\n" << s.source;
  }
}

TEST(JsAnalyzer, IdsArePositionsOffsetsAndUnique) {
  const lang::FileAnalysis a = analyze_snippet("/p/x.ts", "function f() {}\nfunction f() {}\nf(); f();\n");
  EXPECT_EQ(a.module_id, "MODULE#/p/x.ts");
  ASSERT_EQ(a.nodes[0].type, "MODULE");
  std::set<std::string> ids;
  for (const lang::Node& n : a.nodes) EXPECT_TRUE(ids.insert(n.id).second) << "repeated id " << n.id;
  const lang::Node* first = find_node(a, "FUNCTION", "f");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->id, "/p/x.ts->FUNCTION->f");
  EXPECT_EQ(first->line, 1);  // byte 0 is reported as byte 1
  EXPECT_EQ(first->end_line, 15);
  EXPECT_TRUE(ids.count("/p/x.ts->FUNCTION->f[n:2]"));
  const lang::Node* call = find_node(a, "CALL", "f");
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->line, 32);
  // Every edge joins nodes of the analysis (CONTAINS from the module included).
  for (const lang::Edge& e : a.edges) {
    EXPECT_TRUE(ids.count(e.src)) << e.type << " from " << e.src;
    EXPECT_TRUE(ids.count(e.dst)) << e.type << " to " << e.dst;
  }
}

TEST(JsAnalyzer, RequestsAndTheirErrors) {
  EXPECT_FALSE(analyze_request("[]").ok());
  EXPECT_FALSE(analyze_request("{\"file\": 1, \"ast\": {}}").ok());
  EXPECT_FALSE(analyze_request("{\"file\": \"a.js\", \"ast\": {\"type\": \"Nope\"}}").ok());
  EXPECT_FALSE(analyze_request("{\"file\":").ok());
  auto ok = analyze_request(R"({"file":"a.js","ast":{"type":"Program","body":[],"sourceType":"module","start":0,"end":0}})");
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok.value().nodes.size(), 1u);
  EXPECT_EQ(ok.value().file, "a.js");
}

}  // namespace
}  // namespace tessary::js
