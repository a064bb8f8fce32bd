// The JS/TS front-end: source types and module kinds, every node family
// (the table in fixtures/node_families.json, whose expectations the oracle
// test also checks against the reference parser), numbers and literals, the
// Program's own shape, the JSON text, recovery with diagnostics, deep
// nesting, reading files and the front-end as the analysis roads take it.
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "js_parser/front_end.h"
#include "js_parser/js_parser.h"
#include "js_parser/literals.h"
#include "js_parser/source_type.h"
#include "js_parser/writer.h"

namespace tessary::js_parser {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Looks only at the name, so no such file has to exist. After a failure it hands back a default
// SourceType so that the calling test can run on.
SourceType type_of(const std::string& name) {
  auto type = source_type_for_path(name);
  EXPECT_TRUE(type.ok()) << name;
  return type.ok() ? type.value() : SourceType{};
}

// The name only selects language and module kind; the text comes from memory. json::parse throws
// on malformed text, so each call also checks that the output is valid JSON. The diagnostics are
// replaced, not appended to, which lets a test reuse one vector.
json parse(const std::string& name, const std::string& source, std::vector<std::string>* diagnostics = nullptr) {
  ParseOutput out = parse_source(source, type_of(name));
  if (diagnostics) *diagnostics = out.diagnostics;
  return json::parse(out.tree_json);
}

// Every key of `expected` holds the same value in `actual` (objects
// recursively; arrays element by element, of the same length). Returns
// where they first differ, or an empty text.
std::string first_mismatch(const json& actual, const json& expected, const std::string& where) {
  // Keys found only in `actual` are accepted, so an expectation can leave out spans and defaults.
  // The path grows on the way down: a wrong "type" under /body/0 is reported at /body/0/type.
  if (expected.is_object()) {
    if (!actual.is_object()) return where + ": not an object: " + actual.dump();
    for (const auto& [key, value] : expected.items()) {
      if (!actual.contains(key)) return where + "/" + key + ": missing";
      std::string d = first_mismatch(actual.at(key), value, where + "/" + key);
      if (!d.empty()) return d;
    }
    return {};
  }
  // Unlike extra keys, extra elements count as a mismatch; otherwise a surplus child node would go
  // unnoticed.
  if (expected.is_array()) {
    if (!actual.is_array() || actual.size() != expected.size()) return where + ": " + actual.dump(-1).substr(0, 200);
    for (size_t i = 0; i < expected.size(); ++i) {
      std::string d = first_mismatch(actual[i], expected[i], where + "/" + std::to_string(i));
      if (!d.empty()) return d;
    }
    return {};
  }
  // Leaves compare by JSON value, so a number written as 1 equals one written as 1.0.
  return actual == expected ? std::string() : where + ": " + actual.dump() + " != " + expected.dump();
}

// A directory that lives as long as the object and is removed with all its contents, so paths
// taken from it must not be used after the object is gone.
class TempDir {
 public:
  TempDir() {
    // The process id keeps test processes running side by side apart, and the counter keeps
    // objects within one process apart.
    path_ = std::filesystem::temp_directory_path() /
            ("js_parser_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter_++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Binary mode puts down exactly the given bytes, which the invalid UTF-8 case relies on. The
  // temporary stream closes at the end of its statement, so the file is complete when the path is
  // returned.
  std::string write(const std::string& name, const std::string& text) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }
  // Only builds the path, so it can name a file that does not exist.
  std::string path(const std::string& name) const { return (path_ / name).string(); }

 private:
  // Shared by all instances and not atomic, so objects have to be created from one thread at a
  // time.
  static inline int counter_ = 0;
  std::filesystem::path path_;
};

TEST(JsSourceType, FromTheFileName) {
  struct Case {
    const char* path;
    Language language;
    ModuleKind kind;
    bool jsx;
    bool definition;
  };
  // The last extension sets the language, and .js, .jsx, .ts and .tsx leave the module kind for
  // the content to settle. A definition file needs a whole .d. part after a non-empty name:
  // types.d.css.ts is one, x.data.ts and .d.mts are not, and neither is x.d.tsx. Dots in a
  // directory name play no part.
  const Case cases[] = {
      {"a.js", Language::kJavaScript, ModuleKind::kUnsettled, false, false},
      {"dir/a.mjs", Language::kJavaScript, ModuleKind::kModule, false, false},
      {"a.cjs", Language::kJavaScript, ModuleKind::kCommonJs, false, false},
      {"a.jsx", Language::kJavaScript, ModuleKind::kUnsettled, true, false},
      {"a.ts", Language::kTypeScript, ModuleKind::kUnsettled, false, false},
      {"types.d.ts", Language::kTypeScript, ModuleKind::kUnsettled, false, true},
      {"types.d.css.ts", Language::kTypeScript, ModuleKind::kUnsettled, false, true},
      {"x.data.ts", Language::kTypeScript, ModuleKind::kUnsettled, false, false},
      {"x.d.mts", Language::kTypeScript, ModuleKind::kModule, false, true},
      {".d.mts", Language::kTypeScript, ModuleKind::kModule, false, false},
      {"x.d.cts", Language::kTypeScript, ModuleKind::kCommonJs, false, true},
      {"b.cts", Language::kTypeScript, ModuleKind::kCommonJs, false, false},
      {"a.tsx", Language::kTypeScript, ModuleKind::kUnsettled, true, false},
      {"x.d.tsx", Language::kTypeScript, ModuleKind::kUnsettled, true, false},
      {"a.b/c.js", Language::kJavaScript, ModuleKind::kUnsettled, false, false},
  };
  for (const Case& c : cases) {
    auto type = source_type_for_path(c.path);
    // The message operands are evaluated only when the assertion fails, so error() is not read
    // from a success.
    ASSERT_TRUE(type.ok()) << c.path << ": " << type.error();
    EXPECT_EQ(type.value(), (SourceType{c.language, c.kind, c.jsx, c.definition})) << c.path;
  }
}

TEST(JsSourceType, UnknownExtensions) {
  const std::string valid =
      "Unknown file extension: Please provide a valid file extension: .js, .mjs, .jsx or .cjs for JavaScript, or "
      ".ts, .d.ts, .mts, .cts or .tsx for TypeScript";
  const std::string no_name = "Unknown file extension: Please provide a valid file name.";
  // Extensions are case-sensitive, a bare .js counts as a name without an extension, and an
  // extension on a directory does not help. Only a path that ends in no file name, such as dir/..,
  // gets the second message.
  const std::pair<const char*, const std::string*> cases[] = {
      {"A.JS", &valid}, {"README.md", &valid}, {".js", &valid}, {"Makefile", &valid},
      {"dir.js/file", &valid}, {"a.ts.bak", &valid}, {"", &no_name}, {"dir/..", &no_name},
  };
  for (const auto& [path, reason] : cases) {
    auto type = source_type_for_path(path);
    ASSERT_FALSE(type.ok()) << path;
    EXPECT_EQ(type.error(), *reason) << path;
  }
}

TEST(JsModuleKind, FromExtensionAndContent) {
  struct Case {
    const char* file;
    const char* source;
    const char* kind;
  };
  // An extension that settles the kind beats the content: .cjs stays commonjs despite an export.
  // Elsewhere a top-level import or export, or import.meta, makes a module. A dynamic import()
  // does not, nor does an export inside declare module, nor the alias import A = B.C, whereas
  // import fs = require('fs') does.
  const Case cases[] = {
      {"a.mjs", "x = 1;", "module"},
      {"a.js", "x = 1;", "script"},
      {"a.js", "export {};", "module"},
      {"a.js", "import 'm';", "module"},
      {"a.js", "import('m');", "script"},
      {"a.js", "x = import.meta;", "module"},
      {"a.cjs", "export {};", "commonjs"},
      {"a.ts", "declare module 'm' { export const x: 1; }", "script"},
      {"a.ts", "import fs = require('fs');", "module"},
      {"a.ts", "import A = B.C;", "script"},
      {"a.ts", "export = x;", "module"},
      {"a.mts", "x;", "module"},
      {"b.cts", "return;", "commonjs"},
      {"a.d.ts", "declare const x: number;", "script"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse(c.file, c.source).at("sourceType"), c.kind) << c.file << ": " << c.source;
  }
}

TEST(JsModuleKind, TopLevelReturnOnlyInCommonJs) {
  std::vector<std::string> diagnostics;
  // CommonJS runs a file's text as a function body, which is why return is legal at its top level.
  const json cjs = parse("b.cts", "return 1;", &diagnostics);
  EXPECT_THAT(diagnostics, IsEmpty());
  EXPECT_EQ(cjs.at("body").at(0).at("type"), "ReturnStatement");
  for (const char* file : {"b.ts", "b.js", "b.mjs"}) {
    // The return is reported but its node stays in the tree, so a diagnostic does not cost the
    // statement.
    const json tree = parse(file, "return 1;", &diagnostics);
    EXPECT_THAT(diagnostics, Not(IsEmpty())) << file;
    EXPECT_EQ(tree.at("body").at(0).at("type"), "ReturnStatement") << file;
  }
}

TEST(JsNodeFamilies, FixtureTable) {
  std::ifstream in(JS_NODE_FAMILIES);
  ASSERT_TRUE(in) << JS_NODE_FAMILIES;
  const json cases = json::parse(in);
  // Guards against an emptied table, with which the loop below would pass without checking
  // anything.
  ASSERT_GT(cases.size(), 100u);
  for (const json& c : cases) {
    std::vector<std::string> diagnostics;
    const json tree = parse(c.at("file"), c.at("source"), &diagnostics);
    const std::string source = c.at("source");
    EXPECT_THAT(diagnostics, IsEmpty()) << c.at("family") << ": " << source;
    // The fixture's path is a JSON pointer such as /body/0, naming the node to compare. It is
    // tested with contains() first because at() throws when the place is missing.
    const json::json_pointer pointer(c.at("path").get<std::string>());
    ASSERT_TRUE(tree.contains(pointer)) << source << " has no " << c.at("path");
    EXPECT_EQ(first_mismatch(tree.at(pointer), c.at("expect"), c.at("path").get<std::string>()), "")
        << c.at("family") << ": " << source << "\n" << tree.at(pointer).dump();
  }
}

TEST(JsProgram, KeysStartAndHashbang) {
  // Exactly these keys, in this order.
  const std::string text = parse_source("x;", type_of("a.js")).tree_json;
  // Compared as text because nlohmann's json sorts object keys, which would hide a change of
  // order. Ends are exclusive: x covers 0 to 1, and the statement with its semicolon 0 to 2.
  EXPECT_EQ(text,
            R"({"type":"Program","body":[{"type":"ExpressionStatement","directive":null,"expression":)"
            R"({"type":"Identifier","name":"x","optional":false,"decorators":[],"typeAnnotation":null,"start":0,"end":1},)"
            R"("start":0,"end":2}],"sourceType":"script","hashbang":null,"start":0,"end":2})");

  struct Case {
    const char* file;
    const char* source;
    int start;
    int end;
  };
  // The Program starts at its first statement, not at byte 0: the note and its newline take 8
  // bytes, so start is 8. Without a statement, start and end both sit at the end of the text. A
  // hashbang is left out of the span too: 19 bytes and a newline give 20. A decorator before
  // export counts, so both class rows start at 0.
  const Case cases[] = {
      {"a.js", "// note\nvar a;", 8, 14},
      {"a.js", "", 0, 0},
      {"a.js", "  /* only a comment */ ", 23, 23},
      {"a.js", "#!/usr/bin/env node\n'use strict';", 20, 33},
      {"a.ts", "export @d class A {}", 0, 20},
      {"a.ts", "@d export class A {}", 0, 20},
  };
  for (const Case& c : cases) {
    std::vector<std::string> diagnostics;
    const json tree = parse(c.file, c.source, &diagnostics);
    EXPECT_EQ(tree.at("start"), c.start) << c.source;
    EXPECT_EQ(tree.at("end"), c.end) << c.source;
    EXPECT_THAT(diagnostics, IsEmpty()) << c.source;
  }
  const json declaration = parse("a.js", "// note\nvar a;").at("body").at(0);
  EXPECT_EQ(declaration.at("start"), 8);
  EXPECT_EQ(declaration.at("end"), 14);
  EXPECT_EQ(parse("a.js", "").at("body"), json::array());

  // The value drops the leading #!, but the span includes it and stops before the newline.
  const json bang = parse("a.js", "#!/usr/bin/env node\nx;").at("hashbang");
  EXPECT_EQ(bang, json::parse(R"({"type":"Hashbang","value":"/usr/bin/env node","start":0,"end":19})"));
}

TEST(JsProgram, OffsetsCountBytes) {
  // In UTF-8 é takes two bytes, so with its quotes the literal runs from 10 to 14; counting
  // characters would end it at 13.
  const json lit = parse("a.js", "const s = 'é';").at("body").at(0).at("declarations").at(0).at("init");
  EXPECT_EQ(lit.at("start"), 10);
  EXPECT_EQ(lit.at("end"), 14);
  EXPECT_EQ(lit.at("value"), "é");
}

TEST(JsProgram, EveryNodeBeginsWithTypeAndEndsWithItsSpan) {
  const std::string text =
      parse_source("class A<T> { m(a = [1, {b}]) { return a?.b ?? `x${a}` } }", type_of("a.ts")).tree_json;
  // Each object that has a "type" key starts with it and closes after
  // "start" and "end"; "range", "loc" and line numbers appear nowhere.
  for (size_t at = text.find("{\"type\""); at != std::string::npos; at = text.find("{\"type\"", at + 1)) {
    SCOPED_TRACE(text.substr(at, 60));
    // Finds the bracket that closes the object at `at`. Its own opening brace raises the depth to
    // 1, so the first return to 0 is the matching close.
    int depth = 0;
    size_t close = at;
    for (size_t i = at; i < text.size(); ++i) {
      // Strings are stepped over whole, since a brace inside one would upset the depth. The
      // character after a backslash is skipped so that an escaped quote does not end the string
      // early.
      if (text[i] == '"') {
        for (++i; text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        continue;
      }
      if (text[i] == '{' || text[i] == '[') ++depth;
      if (text[i] == '}' || text[i] == ']') --depth;
      if (depth == 0) {
        close = i;
        break;
      }
    }
    const std::string node = text.substr(at, close - at + 1);
    // MatchesRegex has to match the whole text, so the two offsets must be the last keys before
    // the closing brace.
    EXPECT_THAT(node, ::testing::MatchesRegex(R"(.*,"start":[0-9]+,"end":[0-9]+\})"));
  }
  EXPECT_THAT(text, Not(HasSubstr("\"range\"")));
  EXPECT_THAT(text, Not(HasSubstr("\"loc\"")));
  EXPECT_THAT(text, Not(HasSubstr("\"line\"")));
  // The source has spaces only between tokens, none inside a string or template text, so a space
  // in the output could only be formatting.
  EXPECT_THAT(text, Not(HasSubstr(" ")));
}

TEST(JsLiterals, EcmaScriptNumberText) {
  // Follows JavaScript's number-to-string rules: plain digits below 1e21 and down to 1e-6, an
  // exponent beyond, and no sign on negative zero. 9007199254740993 has no exact double and is
  // already rounded to ...992 before the call. JSON has no infinity, so 1e+400 stands in, which
  // overflows back to infinity when JavaScript reads it.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::infinity(), "1e+400"},
      {-std::numeric_limits<double>::infinity(), "-1e+400"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& [value, text] : cases) {
    // Fresh for each row because the function appends.
    std::string out;
    append_ecmascript_number(out, value);
    EXPECT_EQ(out, text) << value;
  }
}

TEST(JsLiterals, NumberAndBigIntTokens) {
  // A leading zero means octal only while all digits are below 8: 017 is 15, but 019 is 19 and
  // 08.5 stays decimal.
  const std::pair<const char*, double> numbers[] = {
      {"0", 0},         {"42", 42},      {"1_000", 1000}, {"0x_FF", 255} /* separators are dropped */,
      {"0XfF", 255},    {"0o17", 15},    {"0b1010", 10},  {"017", 15},
      {"019", 19},      {"08.5", 8.5},   {".5e1", 5},     {"1e400", std::numeric_limits<double>::infinity()},
      {"2e-3", 0.002},  {"0.1", 0.1},
  };
  for (const auto& [token, value] : numbers) EXPECT_EQ(number_value(token), value) << token;
  // The result is decimal text without the n, because a bigint can outgrow any built-in integer:
  // the last row is 2^80 - 1.
  const std::pair<const char*, const char*> bigints[] = {
      {"0n", "0"}, {"10n", "10"}, {"1_000n", "1000"}, {"0xFFn", "255"}, {"0b11n", "3"}, {"0o7n", "7"},
      {"0xFFFFFFFFFFFFFFFFFFFFn", "1208925819614629174706175"},
  };
  for (const auto& [token, digits] : bigints) EXPECT_EQ(bigint_digits(token), digits) << token;

  EXPECT_THAT(parse_source("x = 1e400;", type_of("a.js")).tree_json, HasSubstr(R"("value":1e+400,)"));
  // JSON has no bigint, so value is null and the digits travel in a field of their own.
  const json big = parse("a.js", "y = 5n;").at("body").at(0).at("expression").at("right");
  EXPECT_EQ(big.at("value"), nullptr);
  EXPECT_EQ(big.at("bigint"), "5");
}

TEST(JsLiterals, CookedStrings) {
  struct Case {
    const char* raw;
    bool in_template;
    const char* cooked;  // nullptr: malformed
  };
  const Case cases[] = {
      {R"(plain)", false, "plain"},
      {R"(a\nb\tc\\d\'e)", false, "a\nb\tc\\d'e"},
      {R"(\x41\u0042\u{43})", false, "ABC"},
      {R"(\u{1F600})", false, "\xF0\x9F\x98\x80"},
      {R"(\uD83D\uDE00)", false, "\xF0\x9F\x98\x80"},
      {R"(\uD800)", false, "\xED\xA0\x80"},  // unpaired: kept in its three-byte form
      {R"(\0)", false, std::string_view("\0", 1).data()},
      {R"(\101)", false, "A"},
      {"line\\\ncontinued", false, "linecontinued"},
      {"a\r\nb\rc", true, "a\nb\nc"},
      {R"(\xZZ)", false, nullptr},
      {R"(\u{110000})", false, nullptr},
      {R"(\101)", true, nullptr},
      {R"(\q)", false, "q"},
  };
  for (const Case& c : cases) {
    const auto cooked = cook(c.raw, c.in_template);
    if (!c.cooked) {
      EXPECT_FALSE(cooked.has_value()) << c.raw;
      continue;
    }
    ASSERT_TRUE(cooked.has_value()) << c.raw;
    // This row cooks to one NUL byte, which would read as empty text through a C string pointer,
    // so it is compared with a string of length one.
    if (std::string_view(c.raw) == R"(\0)") {
      EXPECT_EQ(*cooked, std::string(1, '\0'));
    } else {
      EXPECT_EQ(*cooked, c.cooked) << c.raw;
    }
  }
  // ECMAScript normalises line ends in the raw text as well as in the cooked one.
  EXPECT_EQ(template_raw("a\r\nb\rc"), "a\nb\nc");
  // The unpaired surrogate is written as its escape.
  EXPECT_THAT(parse_source("x = '\\uD800';", type_of("a.js")).tree_json, HasSubstr(R"("value":"\ud800")"));
  // An invalid escape in a tagged template leaves the cooked value null.
  const json quasi = parse("a.js", "t`\\unicode`;").at("body").at(0).at("expression").at("quasi").at("quasis").at(0);
  // Such an escape is legal only behind a tag, whose function can still read the raw text.
  EXPECT_EQ(quasi.at("value").at("cooked"), nullptr);
  EXPECT_EQ(quasi.at("value").at("raw"), "\\unicode");
}

TEST(JsRecovery, SyntaxErrorsBecomeDiagnostics) {
  struct Case {
    const char* file;
    const char* source;
    const char* first_statement;  // the type of body[0]
  };
  // A null type marks input so broken that only the Program node itself is checked. The JSX row
  // still gets its statement, although .js does not accept JSX.
  const Case cases[] = {
      {"a.js", "let a = 1;\nlet = = ;\nfunction f() {}", "VariableDeclaration"},
      {"a.ts", "const x: = 3;\nx;", "VariableDeclaration"},
      {"a.js", "if (a) {", "IfStatement"},
      {"a.js", "x = <div/>;", "ExpressionStatement"},
      {"a.ts", "class { m( }", nullptr},
      {"a.js", "}}}}", nullptr},
  };
  for (const Case& c : cases) {
    std::vector<std::string> diagnostics;
    const json tree = parse(c.file, c.source, &diagnostics);
    EXPECT_THAT(diagnostics, Not(IsEmpty())) << c.source;
    EXPECT_EQ(tree.at("type"), "Program") << c.source;
    if (c.first_statement) {
      EXPECT_EQ(tree.at("body").at(0).at("type"), c.first_statement) << c.source;
    }
  }
  std::vector<std::string> diagnostics;
  parse("a.js", "let a = 1;\nlet = = ;\nfunction f() {}", &diagnostics);
  // The source has three lines, so a message quoting it carelessly could bring a line break along.
  for (const std::string& d : diagnostics) EXPECT_THAT(d, Not(HasSubstr("\n")));
  // JSX in a file that does not recognise it, and in one that does.
  parse("a.js", "const e = <div/>;", &diagnostics);
  EXPECT_THAT(diagnostics, ::testing::Contains(HasSubstr("JSX")));
  // Replaces the earlier contents, so the JSX message from the previous parse cannot linger.
  parse("a.jsx", "const e = <div/>;", &diagnostics);
  EXPECT_THAT(diagnostics, IsEmpty());
}

TEST(JsRecovery, DeepNesting) {
  // Nesting far past the converter's limit yields a tree and one
  // diagnostic; nesting below it converts whole.
  for (int depth : {2000, 20000}) {
    const std::string source = "x = " + std::string(depth, '[') + std::string(depth, ']') + ";";
    std::vector<std::string> diagnostics;
    const json tree = parse("a.js", source, &diagnostics);
    EXPECT_EQ(tree.at("body").at(0).at("type"), "ExpressionStatement");
    // 4000 only separates the two depths of this loop; it does not state the converter's own
    // limit.
    if (depth < 4000) {
      EXPECT_THAT(diagnostics, IsEmpty());
    } else {
      EXPECT_THAT(diagnostics, ::testing::Contains(HasSubstr("Nesting too deep")));
    }
  }
  std::string chain = "x = a";
  // Addition groups to the left, so each further operand puts the tree one level deeper: about
  // 3000 levels without a single bracket.
  for (int i = 0; i < 3000; ++i) chain += " + a";
  std::vector<std::string> diagnostics;
  parse("a.js", chain + ";", &diagnostics);
  EXPECT_THAT(diagnostics, IsEmpty());
}

TEST(JsFiles, ReadAndTypeErrors) {
  TempDir dir;
  const std::string good = dir.write("a.ts", "let a: number = 1;");
  auto parsed = parse_to_estree_json(good);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_EQ(json::parse(parsed.value().tree_json).at("body").at(0).at("type"), "VariableDeclaration");

  const std::string missing = dir.path("missing.js");
  auto failed = parse_to_estree_json(missing);
  ASSERT_FALSE(failed.ok());
  // The whole message is fixed here, including the path and the system's own words for a missing
  // file.
  EXPECT_EQ(failed.error(), "Failed to read " + missing + ": No such file or directory");

  // E9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence, and the quote after it cannot
  // continue one.
  const std::string latin1 = dir.write("latin1.js", "x = '\xE9';");
  failed = parse_to_estree_json(latin1);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error(), ::testing::StartsWith("Failed to read " + latin1 + ": "));

  // Reading comes first: an unreadable file of unknown type is a read failure.
  failed = parse_to_estree_json(dir.path("missing.md"));
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error(), ::testing::StartsWith("Failed to read "));

  for (const char* name : {"README.md", "A.JS", ".js"}) {
    // The files exist and can be read, so the file type is what must cause the failure.
    const std::string file = dir.write(name, "x;");
    failed = parse_to_estree_json(file);
    ASSERT_FALSE(failed.ok()) << name;
    EXPECT_EQ(failed.error(), "Unknown file type for " + file +
                                  ": Unknown file extension: Please provide a valid file extension: .js, .mjs, .jsx "
                                  "or .cjs for JavaScript, or .ts, .d.ts, .mts, .cts or .tsx for TypeScript");
  }

  // A syntax error in the middle: a tree and diagnostics, not a failure.
  const std::string broken = dir.write("broken.js", "a();\nlet = = ;\nb();");
  // Goes through parse_task instead of parse_to_estree_json; a syntax error must not turn its
  // result into a failure either.
  parsed = parse_task(broken);
  ASSERT_TRUE(parsed.ok());
  EXPECT_THAT(parsed.value().diagnostics, Not(IsEmpty()));
  EXPECT_EQ(json::parse(parsed.value().tree_json).at("type"), "Program");
}

TEST(JsFiles, FrontEndForTheRoads) {
  TempDir dir;
  analyzer::FrontEnds front_ends;
  install_js_front_end(front_ends);
  // Fatal, because every later step calls through this member.
  ASSERT_TRUE(front_ends.parse_js);
  auto ok = front_ends.parse_js(dir.write("a.jsx", "x = <div/>;"));
  ASSERT_TRUE(ok.ok());
  EXPECT_THAT(ok.value().diagnostics, IsEmpty());
  // Nothing in the text is an import or export, so the unsettled .jsx falls back to script.
  EXPECT_EQ(json::parse(ok.value().estree_json).at("sourceType"), "script");
  auto warned = front_ends.parse_js(dir.write("b.js", "x = <div/>;"));
  // JSX in a .js file is only a diagnostic; the call itself still succeeds.
  ASSERT_TRUE(warned.ok());
  EXPECT_THAT(warned.value().diagnostics, Not(IsEmpty()));
  auto failed = front_ends.parse_js(dir.write("c.txt", "x"));
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error(), ::testing::StartsWith("Unknown file type for "));
}

TEST(JsFiles, ConcurrentCallsShareNothing) {
  const std::string source = "export class A<T> { m(a: T) { return a?.b ?? [1, 2].map((x) => x * 2); } }";
  // Computed before any thread starts, so it serves as the undisturbed result to compare with.
  const std::string expected = parse_source(source, type_of("a.ts")).tree_json;
  std::vector<std::thread> threads;
  // Sized up front so that the vector never moves and each thread writes only its own element,
  // which needs no lock.
  std::vector<std::string> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    // The index is copied because the loop goes on changing it; the rest is captured by reference
    // and outlives the threads through the joins below.
    threads.emplace_back([&, i] {
      for (int k = 0; k < 20; ++k) results[i] = parse_source(source, type_of("a.ts")).tree_json;
    });
  }
  // Joining makes the results safe to read, and destroying a thread that was not joined would end
  // the process.
  for (auto& t : threads) t.join();
  for (const std::string& r : results) EXPECT_EQ(r, expected);
}

}  // namespace
}  // namespace tessary::js_parser
