// Small C and C++ sources parsed through libclang: kinds, names, positions,
// attributes, operators, child keys and key order; the tree limit, deep
// nesting, threads, NUL bytes and the error texts.
#include <pthread.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../config/temp_dir.h"
#include "config/path_text.h"
#include "cpp_parser/cursor_kinds.h"
#include "cpp_parser/translation_unit.h"

namespace tessary::cpp_parser {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing_support::TempDir;

// Passed explicitly because the tests call the parser below the step that adds language defaults.
// "-xc++" also makes a name ending in .h parse as C++, where clang would otherwise take it as C.
const std::vector<std::string> kCxx = {"-std=c++17", "-xc++"};

// A failed parse is recorded as a test failure and gives a null json, so the caller's own checks
// fail too instead of the helper ending the test.
json parse(const std::string& source, const std::string& name = "t.cpp", std::vector<std::string> args = kCxx) {
  auto text = parse_to_json(source, name, args);
  EXPECT_TRUE(text.ok()) << (text.ok() ? "" : text.error().error.chain());
  return text.ok() ? json::parse(text.value()) : json();
}

// Every node below `n` (itself included) in "children" order.
void each_node(const json& n, const std::function<void(const json&)>& visit) {
  // An explicit stack, so a deep tree costs heap and not call depth. The pointers lead into `n`,
  // which must stay unchanged while the walk runs.
  std::vector<const json*> stack = {&n};
  while (!stack.empty()) {
    const json* node = stack.back();
    stack.pop_back();
    visit(*node);
    if (node->contains("children")) {
      const json& children = (*node)["children"];
      // Pushed last to first, so the first child is popped next. For children a and b, a and all
      // below it are visited before b.
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(&*it);
    }
  }
}

// The first node of `kind` (and `name`, when given).
json find(const json& tree, const std::string& kind, const std::string& name = "\x01") {
  json found;
  each_node(tree, [&](const json& n) {
    // The walk does not stop at a match; the null check keeps later matches from replacing the
    // first one in source order.
    if (found.is_null() && n["kind"] == kind && (name == "\x01" || n["name"] == name)) found = n;
  });
  EXPECT_FALSE(found.is_null()) << kind << " " << name;
  return found;
}

// The child that the child key `key` of `node` names by its position.
json child(const json& node, const std::string& key) {
  EXPECT_TRUE(node.contains(key) && node[key].is_number_unsigned()) << key;
  // EXPECT_TRUE does not leave the function, so the test is repeated here: reading a missing key
  // of a const json with `[]` is undefined.
  if (!node.contains(key) || !node[key].is_number_unsigned()) return json();
  return node["children"].at(node[key].get<size_t>());
}

std::vector<std::string> operators(const json& tree) {
  std::vector<std::string> out;
  each_node(tree, [&](const json& n) {
    const std::string kind = n["kind"];
    if (kind == "UnaryOperator" || kind == "BinaryOperator" || kind == "CompoundAssignOperator") {
      // A node without an operator shows up as "(none)" in the list, so the comparison fails
      // visibly instead of `value` hiding it or an access throwing.
      out.push_back(n.value("operator", "(none)"));
    }
  });
  return out;
}

// One expected node. The second table leaves `source` empty because all its cases look into one
// shared tree.
struct NodeCase {
  std::string what;
  std::string source;
  std::string kind;
  std::string name;
  json want;                        // keys that must hold these values
  std::vector<std::string> absent;  // keys that must not be there
};

TEST(CppTree, AttributesOfDeclarations) {
  // Lines and columns count from 1 and the end is exclusive. In "int f(int a, ...);" the name f
  // stands at column 5, where the function's position is taken, and the closing parenthesis at 17,
  // so "endColumn" is 18. An empty name looks for an unnamed node. An empty `want` means that only
  // the node's presence and the absent keys are checked. A bit field whose width depends on a
  // template parameter keeps its node but has no "bitWidth".
  const std::vector<NodeCase> cases = {
      {"variadic function", "int f(int a, ...);", "FunctionDecl", "f",
       json::parse(R"({"returnType":"int","isVariadic":true,"storageClass":"none","access":"none","isStatic":false,
                       "isInline":false,"isVirtual":false,"isConst":false,"isPureVirtual":false,
                       "line":1,"column":5,"endLine":1,"endColumn":18})"),
       {"body"}},
      {"parameter", "int f(int a, ...);", "ParamDecl", "a", json::parse(R"({"type":"int","line":1,"column":11})"),
       {"children"}},
      {"bit field", "struct S { unsigned x : 3; int y; };", "FieldDecl", "x",
       json::parse(R"({"bitWidth":3,"type":"unsigned int","access":"public","isMutable":false})"), {}},
      {"plain field", "struct S { unsigned x : 3; int y; };", "FieldDecl", "y", json::object(), {"bitWidth"}},
      // libclang 14 crashes evaluating a width that depends on a parameter.
      {"bit field of a parameter's width", "template <int N, class T> struct B { T x : N; T y : 2; };", "FieldDecl",
       "x", json::parse(R"({"type":"T"})"), {"bitWidth"}},
      {"bit field of a fixed width in a template", "template <int N, class T> struct B { T x : N; T y : 2; };",
       "FieldDecl", "y", json::parse(R"({"bitWidth":2})"), {}},
      {"bit field in a class inside a function template",
       "template <int N> void f() { struct L { int a : N; int b : 1; } l; }", "FieldDecl", "a", json::object(),
       {"bitWidth"}},
      {"mutable field", "class C { mutable int m; };", "FieldDecl", "m",
       json::parse(R"({"access":"private","isMutable":true})"), {}},
      {"scoped enum", "enum class E : short { A = -1 };", "EnumDecl", "E",
       json::parse(R"({"underlyingType":"short","isScoped":true})"), {}},
      {"enumerator", "enum class E : short { A = -1 };", "EnumConstantDecl", "A", json::parse(R"({"value":-1})"), {}},
      {"abstract class", "class K { virtual void pv() const = 0; };", "ClassDecl", "K",
       json::parse(R"({"isAbstract":true,"isAnonymous":false,"access":"none"})"), {}},
      {"pure const method", "class K { virtual void pv() const = 0; };", "MethodDecl", "pv",
       json::parse(R"({"isPureVirtual":true,"isVirtual":true,"isConst":true,"access":"private","returnType":"void"})"),
       {}},
      {"static method", "struct K { static inline int s() { return 1; } };", "MethodDecl", "s",
       json::parse(R"({"isStatic":true,"isInline":true,"storageClass":"static","access":"public"})"), {}},
      {"anonymous struct", "struct { int q; } anon;", "StructDecl", "", json::parse(R"({"isAnonymous":true})"), {}},
      {"static const variable", "static const int v = 1;", "VarDecl", "v",
       json::parse(R"({"type":"const int","storageClass":"static","isConst":true})"), {}},
      {"extern variable", "extern int w;", "VarDecl", "w", json::parse(R"({"storageClass":"extern","isConst":false})"),
       {"init"}},
      {"typedef", "typedef unsigned long ulong;", "TypedefDecl", "ulong",
       json::parse(R"({"underlyingType":"unsigned long"})"), {}},
      {"alias", "using Alias = int;", "TypeAliasDecl", "Alias", json::parse(R"({"underlyingType":"int"})"), {}},
      {"inline namespace", "namespace o { inline namespace v1 {} }", "Namespace", "v1",
       json::parse(R"({"isInline":true,"isAnonymous":false})"), {}},
      {"anonymous namespace", "namespace { int h; }", "Namespace", "", json::parse(R"({"isAnonymous":true})"), {}},
      {"copy constructor", "struct K { K(const K&); };", "ConstructorDecl", "K",
       json::parse(R"({"isCopy":true,"isMove":false,"isExplicit":false,"isDefaulted":false,"access":"public"})"), {}},
      {"move constructor", "struct K { K(K&&) = default; };", "ConstructorDecl", "K",
       json::parse(R"({"isMove":true,"isDefaulted":true})"), {}},
      {"explicit constructor", "struct K { explicit K(int); };", "ConstructorDecl", "K",
       json::parse(R"({"isExplicit":true})"), {}},
      {"virtual destructor", "class K { public: virtual ~K(); };", "DestructorDecl", "~K",
       json::parse(R"({"isVirtual":true,"isDefaulted":false,"access":"public"})"), {}},
      {"conversion", "struct K { operator bool() const; };", "ConversionDecl", "operator bool",
       json::parse(R"({"conversionType":"bool","access":"public"})"), {}},
      {"access specifier", "class K { protected: int m; };", "AccessSpecifier", "", json::parse(R"({"access":"protected"})"),
       {}},
      {"virtual base", "struct B {}; class D : protected virtual B {};", "BaseSpecifier", "struct B",
       json::parse(R"({"baseName":"B","access":"protected","isVirtual":true})"), {}},
      {"using declaration", "namespace o { int k; } using o::k;", "UsingDeclaration", "k",
       json::parse(R"({"target":"k"})"), {}},
      {"attribute with a spelling", "__attribute__((annotate(\"hot\"))) int an;", "Attribute", "hot",
       json::parse(R"({"attributeName":"hot"})"), {}},
      {"attribute without a spelling", "struct X final {};", "Attribute", "", json::object(), {"attributeName"}},
      {"unlisted kind keeps its place", "alignas(16) int z;", "Unknown", "",
       json::parse(R"({"line":1,"column":1})"), {}},
      {"function-like macro", "#define SQ(x) ((x)*(x))\n", "MacroDefinition", "SQ",
       json::parse(R"({"isFunctionLike":true,"line":1,"column":9})"), {}},
      {"macro expansion", "#define ONE 1\nint one = ONE;", "MacroExpansion", "ONE", json::parse(R"({"macroName":"ONE"})"),
       {}},
      {"unresolved macro expansion", "int line = __LINE__;", "MacroExpansion", "__LINE__",
       json::parse(R"({"macroName":"__LINE__"})"), {}},
  };
  for (const NodeCase& c : cases) {
    const json node = find(parse(c.source), c.kind, c.name);
    // `value` with a null default turns a missing key into a mismatch with a message, where `at`
    // would throw and end the remaining cases.
    for (const auto& [key, value] : c.want.items()) EXPECT_EQ(node.value(key, json()), value) << c.what << ": " << key;
    for (const std::string& key : c.absent) EXPECT_FALSE(node.contains(key)) << c.what << ": " << key;
  }
}

TEST(CppTree, AttributesOfStatementsAndExpressions) {
  const std::string source = R"(struct E {};
struct K { void s(); int m; };
void f(K& k, int* p) {
  long l = static_cast<long>(*p);
  double d = (double)l;
  int* n = new int(3);
  try { k.s(); } catch (const E& e) {}
  g: goto g;
  k.m = 1;
}
)";
  // Parsed once and shared by the table and the checks after it.
  const json tree = parse(source);
  const std::vector<NodeCase> cases = {
      {"static cast", "", "StaticCastExpr", "", json::parse(R"({"targetType":"long","line":4,"column":12})"), {}},
      {"c-style cast", "", "CStyleCastExpr", "", json::parse(R"({"targetType":"double"})"), {}},
      {"new", "", "NewExpr", "", json::parse(R"({"type":"int *"})"), {}},
      {"label", "", "LabelStmt", "g", json::parse(R"({"label":"g"})"), {}},
      {"goto", "", "GotoStmt", "", json::parse(R"({"label":"g"})"), {}},
      {"variable reference", "", "DeclRefExpr", "p", json::parse(R"({"ref":"p"})"), {}},
      {"member reference", "", "MemberRefExpr", "m", json::parse(R"({"member":"m"})"), {}},
      {"catch", "", "CatchStmt", "", json::parse(R"({"caughtType":"const E &"})"), {}},
  };
  for (const NodeCase& c : cases) {
    const json node = find(tree, c.kind, c.name);
    for (const auto& [key, value] : c.want.items()) EXPECT_EQ(node.value(key, json()), value) << c.what << ": " << key;
  }
  // A call carries the name of what it calls, so k.s() is found as "s". Its callee is the first
  // child.
  const json call = find(tree, "CallExpr", "s");
  EXPECT_EQ(call["callee"], 0);
  EXPECT_EQ(find(tree, "TryStmt")["catches"].size(), 1u);
  // K's s is a MethodDecl, so searching FunctionDecl for "f" reaches the free function, with its
  // parameters k and p.
  EXPECT_EQ(find(tree, "FunctionDecl", "f")["params"].size(), 2u);
  EXPECT_EQ(child(find(tree, "FunctionDecl", "f"), "body")["kind"], "CompoundStmt");
}

TEST(CppTree, OperatorIsTheTokenAfterTheFirstOperand) {
  // Each statement puts the operator somewhere a plain token search could miss: before its operand
  // (-x), after it (x++), behind a parenthesised operand that holds another operator ((a+b)*c), or
  // inside a macro's expansion (SQ(a)).
  const json tree = parse(R"(#define SQ(x) ((x)*(x))
void g(int x, int a, int b, int c, int* p) {
  x += 1;
  -x;
  x++;
  a*b + c;
  (a+b)*c;
  (*p)++;
  !!a;
  x = a < b ? SQ(a) : b;
  a << b >> c;
})");
  // The walk visits a parent before its children, so the outer operator comes first: a*b + c gives
  // "+", "*" and (a+b)*c gives "*", "+". Shifts group to the left, so a << b >> c gives ">>" and
  // then "<<".
  EXPECT_THAT(operators(tree), ElementsAre("+=", "-", "++", "+", "*", "*", "+", "++", "*", "!", "!", "=", "<", "*",
                                           ">>", "<<"));
}

TEST(CppTree, ShapeAndKeyOrder) {
  // `value_or("")` lets a failed parse show up as a text mismatch.
  const std::string text = parse_to_json("int x = 1;\n", "t.cpp", kCxx).value_or("");
  // The variable's position is that of its name, column 5, not of the type before it. "init":0
  // points at the literal, which starts at column 9 and ends before column 10.
  EXPECT_EQ(text,
            R"({"children":[{"children":[{"column":9,"endColumn":10,"endLine":1,"kind":"IntegerLiteral","line":1,"name":""}],)"
            R"("column":5,"endColumn":10,"endLine":1,"init":0,)"
            R"("isConst":false,"kind":"VarDecl","line":1,"name":"x","storageClass":"none","type":"int"}],)"
            R"("kind":"TranslationUnit","name":"t.cpp"})");
  EXPECT_EQ(parse_to_json("", "empty.cpp", kCxx).value_or(""),
            R"({"children":[],"kind":"TranslationUnit","name":"empty.cpp"})");
}

TEST(CppTree, MainFileCursorsKeepDescendantsFromHeadersAndMacros) {
  TempDir dir;
  // The macro holds a whole function body, so f's body below has its tokens spelled in the header
  // although f itself is declared in the main file.
  const std::string header = dir.write("h.h", "#define BODY { return 1; }\nint from_header();\n");
  // Everything from the forced include lies outside the main file.
  const json only_header = parse("", "t.cpp", {"-std=c++17", "-xc++", "-include", header});
  EXPECT_THAT(only_header["children"], IsEmpty());

  const json tree = parse("#include \"" + header + "\"\nint f() BODY\n");
  // The include, the expansion of BODY and f. Neither `from_header` nor the definition of BODY
  // counts, as both lie in the header. ASSERT stops the test before the indexing below.
  ASSERT_EQ(tree["children"].size(), 3u);
  EXPECT_EQ(tree["children"][0]["kind"], "IncludeDirective");
  EXPECT_EQ(tree["children"][0]["path"], header);
  EXPECT_EQ(child(find(tree, "FunctionDecl", "f"), "body")["kind"], "CompoundStmt");
  EXPECT_EQ(find(tree, "ReturnStmt")["line"], 2);  // the expansion's place
}

// The top level holds what the file declares there, in order, and no
// instantiation of its templates (those of a file-scope template, of a
// class template's methods in a namespace, of an anonymous namespace's).
TEST(CppTree, TopLevelHoldsTheFileScopeDeclarationsOnly) {
  // Uses instantiate `twice` for int and double, `Box<int>` with its `get`, and `k` for 1 and 2.
  // Libclang can report such instantiations next to the written declarations, so each one that
  // slipped through would add an entry to the list.
  const json tree = parse(
      "template <typename T> T twice(T v) { return v + v; }\n"
      "namespace n {\ntemplate <typename T> struct Box {\n  T get() const { return v; }\n  T v;\n};\n"
      "int use() {\n  Box<int> b{1};\n  return b.get() + twice(2);\n}\n}  // namespace n\n"
      "template <> long twice<long>(long v) { return v; }\n"
      "namespace {\ntemplate <int N> int k() { return N; }\n}  // namespace\n"
      "int z() { return k<1>() + k<2>() + twice(1.0); }\n");
  std::vector<std::pair<std::string, int>> top;
  for (const json& c : tree["children"]) top.emplace_back(c["kind"], c["line"]);
  EXPECT_THAT(top, ElementsAre(std::pair<std::string, int>{"FunctionTemplate", 1},
                               std::pair<std::string, int>{"Namespace", 2},
                               std::pair<std::string, int>{"FunctionDecl", 12},
                               std::pair<std::string, int>{"Namespace", 13},
                               std::pair<std::string, int>{"FunctionDecl", 16}));
}

// Several headers' trees from one parse that includes them: each is the
// tree of that header's own parse (the one it includes and the templates
// another instantiates included), whether it is included first or reached
// through another; a file the parse never reaches or reads as empty, one
// whose defaulted method a later file uses or that declares a class a
// later file defines abstract, and every file of a parse that stops at a
// missing header, get none.
TEST(CppTree, HeadersOfOneParseGetTheTreesOfTheirOwn) {
  TempDir dir;
  // Holds a macro and a class template that `use.h` expands and instantiates, so traces of that
  // use could leak into this header's tree.
  const std::string base = dir.write("base.h", "#pragma once\n#define TWICE(x) ((x) + (x))\n"
                                               "template <typename T> struct Box { T get() const { return v; } T v; };\n");
  const std::string use = dir.write("use.h", "#pragma once\n#include \"base.h\"\n"
                                             "inline int use(Box<int> b) { return TWICE(b.get()); }\n");
  const std::string other = dir.write("other.h", "#ifndef OTHER_H\n#define OTHER_H\nint other(long v);\n#endif\n");
  const std::string unused = dir.write("unused.h", "int unused();\n");
  // Its guard's name is other.h's: after other.h it is read as empty.
  const std::string same = dir.write("same.h", "#ifndef OTHER_H\n#define OTHER_H\nint same();\n#endif\n");
  // Gives an empty string when the file can't be read; the comparisons with each header's own
  // parse would then fail.
  auto read = [](const std::string& path) {
    auto text = config::read_utf8_file(path);
    return text.ok() ? text.value() : std::string();
  };
  // The results come back in this order, which differs from the include order: `base.h` is second
  // here but is reached through `use.h`. The first three must get trees and the last two must not.
  const std::vector<std::pair<std::string, std::string>> files = {
      {use, read(use)}, {base, read(base)}, {other, read(other)}, {unused, read(unused)}, {same, read(same)}};
  // The text of the joining file is handed over in memory, and "group.h" is not written to disk.
  // `unused.h` is left out on purpose, and `same.h` has to follow `other.h` so that the guard is
  // already defined.
  const std::string text =
      "#include \"" + use + "\"\n#include \"" + other + "\"\n#include \"" + same + "\"\n";
  auto trees = parse_included_files(text, dir.at("group.h"), kCxx, files);
  ASSERT_EQ(trees.size(), files.size());
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(trees[i].ok()) << files[i].first;
    auto own = parse_to_json(files[i].second, files[i].first, kCxx);
    ASSERT_TRUE(own.ok());
    // Compares the full text, so a single extra node, attribute or shifted position from the
    // shared parse fails the check.
    EXPECT_EQ(trees[i].value().text(), own.value()) << files[i].first;
  }
  for (size_t i = 3; i < 5; ++i) {
    ASSERT_FALSE(trees[i].ok()) << files[i].first;
    // Each failure names the header that got no tree, not the joining file.
    EXPECT_THAT(trees[i].error().error.display(), HasSubstr("Failed to parse translation unit for " + files[i].first));
  }

  const std::string broken = dir.write("broken.h", "#pragma once\n#include \"nowhere.h\"\nint broken();\n");
  // `use.h` comes before the broken header and is fine by itself, yet it gets no tree either: a
  // missing include is a fatal error for clang, which ends the whole parse.
  auto failed = parse_included_files(text + "#include \"" + broken + "\"\n", dir.at("group.h"), kCxx,
                                     {files[0], {broken, read(broken)}});
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_FALSE(failed[0].ok());
  EXPECT_FALSE(failed[1].ok());

  // A defaulted constructor that a later file uses gets its body there:
  // the file's own parse has none.
  const std::string plain = dir.write("plain.h", "#pragma once\nstruct Plain {\n  Plain() = default;\n  int v = 0;\n};\n");
  // Plain() uses the defaulted constructor, which makes the compiler define it and so changes the
  // tree of `plain.h` within this parse.
  const std::string user = dir.write("user.h", "#pragma once\n#include \"plain.h\"\ninline int made() { return Plain().v; }\n");
  // So is a class only declared here, abstract by a later definition.
  const std::string ahead = dir.write("ahead.h", "#pragma once\nclass Shape;\nint area(const Shape& s);\n");
  const std::string shape = dir.write("shape.h", "#pragma once\nclass Shape {\n public:\n  virtual int sides() const = 0;\n};\n");
  // The order matters: `user.h` must follow `plain.h`, and `shape.h` must follow `ahead.h`,
  // because it is the later file that alters what the earlier one declared.
  auto used = parse_included_files("#include \"" + plain + "\"\n#include \"" + user + "\"\n#include \"" + ahead +
                                       "\"\n#include \"" + shape + "\"\n",
                                   dir.at("group.h"), kCxx,
                                   {{plain, read(plain)}, {user, read(user)}, {ahead, read(ahead)}, {shape, read(shape)}});
  ASSERT_EQ(used.size(), 4u);
  EXPECT_FALSE(used[0].ok());
  ASSERT_TRUE(used[1].ok());
  // The using side keeps its tree. Its own parse includes `plain.h` as well and sees the same
  // definitions.
  EXPECT_EQ(used[1].value().text(), parse_to_json(read(user), user, kCxx).value());
  EXPECT_FALSE(used[2].ok());
  ASSERT_TRUE(used[3].ok());
  EXPECT_EQ(used[3].value().text(), parse_to_json(read(shape), shape, kCxx).value());

  // The last argument is a limit of 64 bytes on the tree's text. A header over it is reported
  // through `oversized_bytes`, which tells this case apart from a failed parse.
  auto small = parse_included_files(text, dir.at("group.h"), kCxx, {files[0]}, 64);
  ASSERT_EQ(small.size(), 1u);
  ASSERT_FALSE(small[0].ok());
  EXPECT_GT(small[0].error().oversized_bytes, 64u);
}

TEST(CppTree, SourceWithNulBytesIsParsedWhole) {
  // The length is given because a plain literal would end at the NUL. The 14 bytes are "int a;"
  // (6), the NUL (1), "int b;" (6) and the newline (1).
  const json tree = parse(std::string("int a;\0int b;\n", 14));
  std::vector<std::string> names;
  for (const json& c : tree["children"]) names.push_back(c["name"]);
  EXPECT_THAT(names, ElementsAre("a", "b"));
}

TEST(CppTree, SpellingsThatAreNotUtf8AreRepaired) {
  TempDir dir;
  // The file's name holds the single byte 0xE9, which is not valid UTF-8 when a dot follows. JSON
  // text must be UTF-8, so the tree can't carry that byte as it is.
  dir.write("caf\xe9.h", "");
  const json tree = parse("#include \"caf\xe9.h\"\n", dir.at("t.cpp"));
  const json include = find(tree, "IncludeDirective");
  // The bad byte becomes U+FFFD, which is EF BF BD in UTF-8. The same repair applies to the path.
  EXPECT_EQ(include["name"], "caf\xef\xbf\xbd.h");
  EXPECT_EQ(include["path"], dir.at("caf\xef\xbf\xbd.h"));
}

TEST(CppTree, ErrorsOfTheParse) {
  // A NUL would cut the name short once it is passed on as a C string, so such a name is refused.
  // The length 7 keeps the bytes after the NUL in the test's string.
  auto bad_name = parse_translation_unit("int x;", std::string("a\0b.cpp", 7), kCxx);
  ASSERT_FALSE(bad_name.ok());
  // The message repeats the name with its NUL, so the expected text needs a length too: 28 bytes
  // of wording plus the 7 of the name.
  EXPECT_EQ(bad_name.error().error.display(), std::string("Invalid filename for clang: a\0b.cpp", 35));

  // The extra "other.cpp" is a second input file, which makes the parse itself fail, unlike an
  // error in the code.
  auto two_inputs = parse_translation_unit("int x;", "t.cpp", {"-xc++", "other.cpp"});
  ASSERT_FALSE(two_inputs.ok());
  EXPECT_EQ(two_inputs.error().error.display(), "Failed to parse translation unit for t.cpp");
  // Zero marks a failure that has nothing to do with the size of the tree.
  EXPECT_EQ(two_inputs.error().oversized_bytes, 0u);

  // Code with errors still gives the tree libclang builds.
  EXPECT_EQ(find(parse("int ok; int broken = ;"), "VarDecl", "ok")["type"], "int");
}

// A function of 14 else-if branches: each IfStmt names its condition, then
// and else branches by position, so the tree stays a small multiple of the
// source (a copy of each child under its role doubled the text per branch:
// 65 MB for these 353 bytes).
TEST(CppTree, ElseIfChainGivesASmallTree) {
  std::string chain = "int f(int x) {\n  if (x == 0) return 0;\n";
  // Each round adds one branch, and every branch after the first sits in the "else" of the one
  // before it, so the nest is 15 IfStmt nodes deep.
  for (int i = 1; i <= 14; ++i) chain += "  else if (x == " + std::to_string(i) + ") return " + std::to_string(i) + ";\n";
  chain += "  return -1;\n}\n";
  const std::string text = parse_to_json(chain, "chain.cpp", kCxx).value_or("");
  ASSERT_FALSE(text.empty());
  // The bound grows with the source, while doubling per branch would multiply the text by 2^14 =
  // 16384 over this chain.
  EXPECT_LT(text.size(), 200 * chain.size());
  const json tree = json::parse(text);
  int ifs = 0;
  int elses = 0;
  each_node(tree, [&](const json& n) {
    // Returns from the visitor alone; the walk goes on with the next node.
    if (n["kind"] != "IfStmt") return;
    ++ifs;
    EXPECT_EQ(child(n, "condition")["kind"], "BinaryOperator");
    EXPECT_EQ(child(n, "then")["kind"], "ReturnStmt");
    if (n.contains("else")) {
      ++elses;
      // "else if" is no construct of its own: the else branch is simply another IfStmt.
      EXPECT_EQ(child(n, "else")["kind"], "IfStmt");
    }
  });
  EXPECT_EQ(ifs, 15);
  // One fewer than the ifs, because the last branch has no else.
  EXPECT_EQ(elses, 14);
}

// Building stops once the text passes the limit, without finishing the tree.
TEST(CppTree, TreeLargerThanItsLimitIsRefusedWhileBuilt) {
  std::string many;
  // A variable with its literal takes over 200 bytes of tree text, as the exact text in
  // ShapeAndKeyOrder shows, so 20,000 of them would come to more than 4,000,000 bytes.
  for (int i = 0; i < 20000; ++i) many += "int v" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  // 1 << 20 is 1048576, the number the error text must show.
  const uint64_t limit = 1 << 20;
  auto refused = parse_translation_unit(many, "many.cpp", kCxx, limit);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().error.display(), "C/C++ syntax tree of many.cpp exceeds 1048576 bytes");
  EXPECT_GT(refused.error().oversized_bytes, limit);
  // The reported size is what had been reached when building stopped. Staying below 2097152, about
  // half of the full tree or less, shows that the rest was not built.
  EXPECT_LT(refused.error().oversized_bytes, 2 * limit);

  auto small = parse_to_json("int x;", "t.cpp", kCxx, 50);
  ASSERT_FALSE(small.ok());
  EXPECT_GT(small.error().oversized_bytes, 50u);
  const std::string exact = parse_to_json("int x;", "t.cpp", kCxx).value_or("");
  // The limit is inclusive: a text of exactly that many bytes is accepted, and one byte less is
  // refused.
  EXPECT_TRUE(parse_to_json("int x;", "t.cpp", kCxx, exact.size()).ok());
  EXPECT_FALSE(parse_to_json("int x;", "t.cpp", kCxx, exact.size() - 1).ok());
}

// 3000 nested blocks, converted on a thread with a 256 KiB stack: the
// conversion and the text need no stack per level.
TEST(CppTree, DeepNestingNeedsNoDeepStack) {
  const int depth = 3000;
  // The first brace opens the function's body itself, so the source holds exactly `depth` compound
  // statements.
  const std::string source = "void f() " + std::string(depth, '{') + std::string(depth, '}') + "\n";
  // Carries the source in and the result out through the thread's single `void*` argument. It
  // lives in the test's frame, which stays in place until the join.
  struct Run {
    const std::string* source;
    common::Result<std::string, ParseError> text = std::string();
  } run{&source};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The size must be set before the thread is created. `std::thread` has no way to choose it,
  // which is why this test uses pthreads directly.
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* arg) -> void* {
                  auto* r = static_cast<Run*>(arg);
                  // Clang refuses brackets nested deeper than 256 by default, so without the
                  // raised limit the 3000 levels would end in an error.
                  r->text = parse_to_json(*r->source, "deep.cpp", {"-std=c++17", "-xc++", "-fbracket-depth=4000"});
                  return nullptr;
                },
                &run),
            0);
  // `run.text` may be read only after the join, which also makes the thread's write visible here.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  ASSERT_TRUE(run.text.ok()) << run.text.error().error.chain();
  int levels = 0;
  // Counts the nodes by searching the text, which works because each node writes its kind once.
  // Starting at `at + 1` moves the search past the match just counted.
  for (size_t at = run.text.value().find("\"kind\":\"CompoundStmt\""); at != std::string::npos;
       at = run.text.value().find("\"kind\":\"CompoundStmt\"", at + 1)) {
    ++levels;
  }
  EXPECT_EQ(levels, depth);  // the function's "body" names the nest by position
}

// 20,000 nested template arguments (a few thousand were enough): libclang's
// recursion overflowed the 8 MiB stack of its own parse thread and killed
// the process. The parse now runs on a stack sized for the source and gives
// the whole nest.
TEST(CppTree, DeeplyNestedTemplateArgumentsDoNotOverflowTheParser) {
  const int depth = 20'000;
  std::string source = "template <class T> struct A {};\n";
  for (int i = 0; i < depth; ++i) source += "A<";
  source += "int";
  // No spaces are needed between the closing brackets: since C++11 the parser splits ">>" when it
  // closes two template argument lists.
  source += std::string(depth, '>');
  source += " x;\n";
  auto text = parse_to_json(source, "deep.cpp", kCxx);
  ASSERT_TRUE(text.ok()) << text.error().error.chain();
  // The variable follows the whole nest, so finding it shows that the parser got through to the
  // end.
  EXPECT_THAT(text.value(), HasSubstr("\"name\":\"x\""));
}

TEST(CppTree, ParsesOnSeveralThreads) {
  // Sized before the threads start, so each one writes its own element and the vector is not
  // resized meanwhile; that is why no lock is needed.
  std::vector<std::string> names(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < names.size(); ++i) {
    // `i` is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&names, i] {
      auto tree = parse_translation_unit("int v" + std::to_string(i) + ";", "t.cpp", kCxx);
      // A failed parse or an unexpected number of top nodes leaves the name empty, and the
      // comparison after the joins reports it.
      if (tree.ok() && tree->top().size() == 1) names[i] = tree->node(tree->top()[0]).name;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_THAT(names, ElementsAre("v0", "v1", "v2", "v3"));
}

TEST(CppFile, LanguageDefaultsAndReading) {
  struct Case {
    std::string path;
    std::vector<std::string> args;
    std::vector<std::string> want;
    bool c_source;
  };
  // The defaults go after the caller's flags, and only when none of those already chooses a
  // language or standard; even a bare "-std=" counts as a choice. C is picked for a lower-case
  // ".c" ending with a name before it, so "a.C", ".c" and "dir.c/a.cpp" all get C++, and so do
  // headers. `is_c_source` looks at the path alone: "a.c" stays a C source even when "-xc++" is
  // passed.
  const std::vector<Case> cases = {
      {"a.c", {}, {"-std=c11", "-xc"}, true},
      {"dir.c/a.cpp", {}, {"-std=c++17", "-xc++"}, false},
      {"a.cc", {"-DX"}, {"-DX", "-std=c++17", "-xc++"}, false},
      {"a.h", {}, {"-std=c++17", "-xc++"}, false},
      {"a.C", {}, {"-std=c++17", "-xc++"}, false},
      {".c", {}, {"-std=c++17", "-xc++"}, false},
      {"noext", {}, {"-std=c++17", "-xc++"}, false},
      {"a.c", {"-std=gnu++20"}, {"-std=gnu++20"}, true},
      {"a.c", {"-xc++"}, {"-xc++"}, true},
      {"a.c", {"-std="}, {"-std="}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(with_language_defaults(c.args, c.path), c.want) << c.path;
    EXPECT_EQ(is_c_source(c.path), c.c_source) << c.path;
  }

  TempDir dir;
  // Valid C, not C++: "class" is a name in C.
  const std::string c_file = dir.write("k.c", "int class = 1;\n");
  // Goes through the file on disk with no flags given, so the language comes from the ending:
  // "k.c" must be read as C for this source to declare a variable.
  auto c_tree = serialize_ast_task(c_file, {});
  ASSERT_TRUE(c_tree.ok()) << c_tree.error().error.chain();
  EXPECT_EQ(find(json::parse(c_tree.value()), "VarDecl", "class")["type"], "int");
  auto cxx_tree = serialize_ast_task(dir.write("k.h", "class K {};\n"), {});
  ASSERT_TRUE(cxx_tree.ok());
  EXPECT_EQ(find(json::parse(cxx_tree.value()), "ClassDecl", "K")["name"], "K");
  // The root is named by the full path that was passed in, not by the bare file name.
  EXPECT_EQ(json::parse(cxx_tree.value())["name"], dir.at("k.h"));

  // The lone byte 0xE9 makes the file invalid as UTF-8, even though it stands in a comment. Source
  // is refused in that case, whereas a spelling in the tree is repaired.
  const std::string latin1 = dir.write("latin1.cpp", "// caf\xe9\n");
  auto unreadable = serialize_ast_task(latin1, {});
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().error.display(), "Failed to read " + latin1);
  // The message names just the file, and the reason for the failure is kept in `causes`.
  EXPECT_FALSE(unreadable.error().error.causes.empty());
  EXPECT_EQ(serialize_ast_task(dir.at("missing.cpp"), {}).error().error.display(), "Failed to read " + dir.at("missing.cpp"));
}

TEST(CppKinds, Table) {
  // The numbers are libclang's cursor kind values. A number without an entry gives "Unknown",
  // whether it lies in a gap (401), far past the others (700) or below zero (-1). Names need not
  // be unique: 400 and 440 are both "Attribute".
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "Unknown"},         {1, "UnexposedDecl"},  {8, "FunctionDecl"}, {104, "Unknown"},
      {144, "LambdaExpr"},    {231, "DeclStmt"},     {300, "TranslationUnit"}, {350, "Unknown"},
      {400, "Attribute"},     {401, "Unknown"},      {440, "Attribute"},  {503, "IncludeDirective"},
      {603, "FriendDecl"},    {700, "Unknown"},      {-1, "Unknown"},
  };
  for (const auto& [value, name] : cases) EXPECT_EQ(cursor_kind_name(value), name) << value;
}

}  // namespace
}  // namespace tessary::cpp_parser
