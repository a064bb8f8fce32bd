// The JavaScript/TypeScript analyzer over source snippets, parsed by the
// orchestrator's front-end exactly as `analyze` parses them: a table of
// snippets and the facts each must give.
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "js_parser/js_parser.h"
#include "js_parser/source_type.h"
#include "languages/common/request_json.h"
#include "languages/js/js_analyzer.h"
#include "languages/js/js_tree.h"
#include "languages/tests/fact_check.h"

namespace tessary::js {
namespace {

// Runs one snippet through the front-end and the analyzer, with the path's extension choosing the
// syntax, so "a.ts" may hold type annotations and "j.tsx" JSX. The checks are EXPECT and not
// ASSERT because gtest allows a fatal assertion only in a function that returns void. After a
// failed check the code therefore runs on.
lang::FileAnalysis analyze_snippet(const std::string& path, const std::string& source) {
  auto type = js_parser::source_type_for_path(path);
  EXPECT_TRUE(type.ok()) << path;
  const js_parser::ParseOutput parsed = js_parser::parse_source(source, type.value());
  // The message calls front() on the diagnostics, which needs a non-empty list. It is evaluated
  // only when the expectation fails, that is, when there is at least one diagnostic to show.
  EXPECT_TRUE(parsed.diagnostics.empty()) << source << "\n" << parsed.diagnostics.front();
  const std::optional<JsTree> tree = JsTree::parse(parsed.tree_json);
  EXPECT_TRUE(tree) << source;
  // The root is read out of the tree, so the tree must stay in scope until the analysis returns.
  // When the JSON was refused, a null value stands in for the root, so that the failure is
  // reported without dereferencing an empty optional.
  return analyze_program(path, tree ? tree->root() : JsValue::null());
}

// Returns the first match in the order of a.nodes, or null when there is none, so callers check
// the pointer before using it. The pointer leads into the analysis passed in and is valid only
// while that object lives and its node list is unchanged.
const lang::Node* find_node(const lang::FileAnalysis& a, const std::string& type, const std::string& name) {
  for (const lang::Node& n : a.nodes) {
    if (n.type == type && n.name == name) return &n;
  }
  return nullptr;
}

using lang::testing::has_fact;

// One row of the table. In the facts as the rows use them, a leading + goes with declarations that
// the snippet exports, a leading ! with facts it must not give, and EDGE is followed by the edge
// type and its two ends.
struct Snippet {
  const char* path;
  const char* source;
  std::vector<std::string> facts;
};

TEST(JsAnalyzer, SnippetsGiveTheirFacts) {
  // A binding is listed under its local name, with the outside name as an attribute: "y as z"
  // gives IMPORT_BINDING z with importedName=y, while "export { g, g as h }" gives EXPORT_BINDING
  // g with exportedName=h. A callee is written as a dotted path, so a?.b?.() becomes a.b, and a
  // receiver that is itself a call becomes <expr>, as in (getIt()).m(). Code that changes how
  // names are written has to change these rows too.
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
    // A missing fact does not stop the loop, so one run reports all the facts that a change has
    // broken, with the snippet beside each of them.
    for (const std::string& fact : s.facts) EXPECT_TRUE(has_fact(a, fact)) << "in " << s.path << ":\n" << s.source;
  }
}

// The snippet declares f twice and calls it twice to force name clashes. Each declaration is 15
// bytes long, so with the newlines the first covers bytes 0 to 15, the second 16 to 31, and the
// calls begin at bytes 32 and 37.
TEST(JsAnalyzer, IdsArePositionsOffsetsAndUnique) {
  const lang::FileAnalysis a = analyze_snippet("/p/x.ts", "function f() {}\nfunction f() {}\nf(); f();\n");
  EXPECT_EQ(a.module_id, "MODULE#/p/x.ts");
  // The module node leads the list, ahead of the declarations found inside the file.
  ASSERT_EQ(a.nodes[0].type, "MODULE");
  std::set<std::string> ids;
  // insert() returns false in second when the id is already in the set, which is how a repeat
  // shows. The filled set is used again below to check the ends of the edges.
  for (const lang::Node& n : a.nodes) EXPECT_TRUE(ids.insert(n.id).second) << "repeated id " << n.id;
  const lang::Node* first = find_node(a, "FUNCTION", "f");
  ASSERT_NE(first, nullptr);
  // The first declaration of a name keeps the plain id, and the next one of the same type and name
  // gets a counter, here [n:2]. Other tests and the resolver's results rely on the plain form
  // meaning the first declaration.
  EXPECT_EQ(first->id, "/p/x.ts->FUNCTION->f");
  EXPECT_EQ(first->line, 1);  // byte 0 is reported as byte 1
  // Despite its name, end_line holds a byte offset: the end of the first declaration, exclusive,
  // which is 15.
  EXPECT_EQ(first->end_line, 15);
  EXPECT_TRUE(ids.count("/p/x.ts->FUNCTION->f[n:2]"));
  const lang::Node* call = find_node(a, "CALL", "f");
  ASSERT_NE(call, nullptr);
  // Two calls of f exist and find_node returns the one listed first, at byte 32. That offset is
  // reported unchanged, so the step from 0 to 1 seen above is a special case for byte 0 and not a
  // shift of all offsets.
  EXPECT_EQ(call->line, 32);
  // Every edge joins nodes of the analysis (CONTAINS from the module included).
  for (const lang::Edge& e : a.edges) {
    // The set holds the module's id as well, because the module is itself a node in the list. An
    // edge whose end was renamed or dropped without its node would fail here.
    EXPECT_TRUE(ids.count(e.src)) << e.type << " from " << e.src;
    EXPECT_TRUE(ids.count(e.dst)) << e.type << " to " << e.dst;
  }
}

TEST(JsAnalyzer, RequestsAndTheirErrors) {
  // Four ways to be refused, in order: a request that is not an object, a file that is not a
  // string, a tree whose root type is unknown, and JSON that breaks off. Each comes back as a
  // failed result and not as an exception.
  EXPECT_FALSE(analyze_request("[]").ok());
  EXPECT_FALSE(analyze_request("{\"file\": 1, \"ast\": {}}").ok());
  EXPECT_FALSE(analyze_request("{\"file\": \"a.js\", \"ast\": {\"type\": \"Nope\"}}").ok());
  EXPECT_FALSE(analyze_request("{\"file\":").ok());
  auto ok = analyze_request(R"({"file":"a.js","ast":{"type":"Program","body":[],"sourceType":"module","start":0,"end":0}})");
  ASSERT_TRUE(ok.ok()) << ok.error();
  // A program with an empty body still gives one node, so a caller gets a non-empty analysis for
  // an empty file.
  EXPECT_EQ(ok.value().nodes.size(), 1u);
  EXPECT_EQ(ok.value().file, "a.js");
}

// A string literal may hold a lone surrogate, which the front-end writes as
// its escape: the file is analysed all the same.
TEST(JsAnalyzer, TreesWithLoneSurrogatesAreAnalysed) {
  // The doubled backslash puts the six characters of the escape into the JavaScript source, so it
  // is the front-end that meets the surrogate and not the C++ compiler.
  const js_parser::ParseOutput parsed =
      js_parser::parse_source("const s = \"\\ud800\";\nexport function f() { return s; }\n",
                              js_parser::source_type_for_path("a.ts").value());
  // The request is joined as text, which carries the tree's escape through exactly as the
  // front-end wrote it. Building it with the JSON library would mean parsing the tree first.
  const auto a = analyze_request("{\"file\": \"a.ts\", \"ast\": " + parsed.tree_json + "}");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_TRUE(has_fact(a.value(), "+FUNCTION f"));
}

// The tree as JSON, to compare with the document model's reading.
nlohmann::json as_json(const JsValue& v) {
  // Converts by recursion, one call per level of nesting, so it suits only shallow trees.
  switch (v.kind()) {
    case JsValue::kNull: return nullptr;
    case JsValue::kBool: return v.flag();
    case JsValue::kInt: return v.integer();
    case JsValue::kDouble: return v.number();
    case JsValue::kString: return std::string(v.text());
    case JsValue::kArray: {
      nlohmann::json out = nlohmann::json::array();
      for (const JsValue& e : v) out.push_back(as_json(e));
      return out;
    }
    case JsValue::kObject: {
      nlohmann::json out = nlohmann::json::object();
      std::string last;
      for (const auto& [key, value] : v.items()) {
        // Keys must rise strictly in byte order, which rules out repeated keys as well as unsorted
        // ones. The text with members z down to p would fail at y if the tree kept them in the
        // order of the source.
        EXPECT_TRUE(out.empty() || std::string(key) > last) << "members out of order at " << key;
        last = std::string(key);
        // Compares addresses, not contents: a lookup by key must land on the very element that
        // iteration yields.
        EXPECT_EQ(v.find(key), &value);
        out[last] = as_json(value);
      }
      return out;
    }
  }
  return nullptr;
}

// The compact tree reads every text as the JSON document model did (with
// lone surrogate escapes as U+FFFD), and refuses what it refused.
TEST(JsTree, ReadsWhatTheDocumentModelReads) {
  // The first eight texts are well-formed and cover spacing, member order, repeated keys, escapes,
  // surrogates and number limits. The rest are malformed: broken structure, bad number forms, a
  // raw control character, invalid UTF-8, bad escapes, and trailing or absent content. In the
  // sixth, the item with two backslashes is an escaped backslash followed by plain letters, so it
  // holds no surrogate.
  const std::vector<std::string> texts = {
      R"({"type":"Program","body":[],"start":0,"end":12})",
      R"( { "b" : [ 1 , -2 , 3.5 , 1e3 , -0 , true , false , null ] , "a" : { } , "c" : [ ] } )",
      R"({"z":1,"y":2,"x":3,"w":4,"v":5,"u":6,"t":7,"s":8,"r":9,"q":10,"p":{"k":[{"k":[]}]}})",
      R"({"k":1,"k":2,"j":[{"k":"first","k":"second"}]})",
      R"(["plain","esc\"aped\\\/","\b\f\n\r\t","\u0041\u00e9\u20ac","\ud83d\ude00","caf\u00e9 ☕ 😀"])",
      R"(["\ud800","x\udc00y","\ud800\ud800","\\ud800","\ud83d"])",
      R"([9223372036854775807,-9223372036854775808,123456789012345678901234,0.1,2E-2])",
      "\"\xc3\xa9\"",
      "[1,2",
      "{\"a\" 1}",
      "{\"a\":1,}",
      "[1,]",
      "[01]",
      "[1.]",
      "[.5]",
      "[\"\x01\"]",
      "[\"\xff\"]",
      "[\"\xc0\xaf\"]",
      "[\"\xed\xa0\x80\"]",
      "[\"\\x\"]",
      "[\"\\u12\"]",
      "[\"open",
      "[tru]",
      "{} {}",
      "",
      "   ",
  };
  for (const std::string& text : texts) {
    const nlohmann::json expected = lang::parse_request_json(text);
    const std::optional<JsTree> tree = JsTree::parse(text);
    // The library's parser is the reference, and a discarded value is its mark for refused text.
    // Both must accept or both refuse, so no expected result is written beside the texts, and a
    // new case needs only its text.
    ASSERT_EQ(tree.has_value(), !expected.is_discarded()) << text;
    if (tree) {
      // The library compares numbers by value across its signed, unsigned and floating types, so a
      // difference in how an integer is stored does not fail the test.
      EXPECT_EQ(as_json(tree->root()), expected) << text;
    }
  }
  // An integer beyond the signed range is taken as the signed value of its bits.
  EXPECT_EQ(JsTree::parse("18446744073709551615")->root().integer(), -1);
  // Deep nesting is read without recursion.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Only the parse is checked. Passing this tree to as_json would nest 100000 calls, one for each
  // bracket.
  EXPECT_TRUE(JsTree::parse(deep).has_value());
}

}  // namespace
}  // namespace tessary::js
