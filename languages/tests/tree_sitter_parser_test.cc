// The compact syntax tree the tree-sitter parser programs answer with: the
// members of a node, fields, leaf texts, keyword tokens, comments left out,
// deep nesting, and the request/reply shapes.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "languages/common/compact_tree.h"
#include "languages/common/tree_sitter_parser.h"
#include "tree_sitter_grammars.h"

namespace tessary::lang {
namespace {

// The first node of `type` in document order, or null.
const nlohmann::json* find_type(const nlohmann::json& node, std::string_view type) {
  // Pre-order search: the node itself is tested before its children, and children in array order.
  // The result points into the document passed in, so that document must outlive it. A node
  // without "t" compares as the empty string. Each nesting level costs one recursive call.
  if (node.value("t", "") == type) return &node;
  if (auto c = node.find("c"); c != node.end()) {
    for (const auto& child : *c) {
      if (const nlohmann::json* hit = find_type(child, type)) return hit;
    }
  }
  return nullptr;
}

TEST(TreeSitterJson, NodeMembers) {
  const std::string source = "package main\n\n// F does it.\nfunc (s *S) F(a int) error { return nil }\n";
  const auto tree = nlohmann::json::parse(tree_sitter_json(tree_sitter_go(), source));
  EXPECT_EQ(tree["t"], "source_file");
  EXPECT_EQ(tree["s"], nlohmann::json::parse("[1,0,5,0]"));
  EXPECT_EQ(find_type(tree, "comment"), nullptr);
  const nlohmann::json* method = find_type(tree, "method_declaration");
  ASSERT_NE(method, nullptr);
  // The declaration is 41 characters long and starts its line, so the end column 41 is one past
  // its last character.
  EXPECT_EQ((*method)["s"], nlohmann::json::parse("[4,0,4,41]"));
  // Tokens stay with their direct parent: the method holds only "func", while the receiver's "*"
  // appears on pointer_type below.
  EXPECT_EQ((*method)["k"], nlohmann::json::parse(R"(["func"])"));
  EXPECT_FALSE(method->contains("x"));
  // The receiver gives an identifier and a type_identifier, so the first field_identifier in
  // document order is the method's own name.
  const nlohmann::json* name = find_type(*method, "field_identifier");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ((*name)["x"], "F");
  EXPECT_EQ((*name)["f"], "name");
  const nlohmann::json* pointer = find_type(*method, "pointer_type");
  ASSERT_NE(pointer, nullptr);
  EXPECT_EQ((*pointer)["k"], nlohmann::json::parse(R"(["*"])"));
}

TEST(TreeSitterJson, TextsAreEscapedAndCut) {
  // The literal has to be longer than kMaxLeafTextBytes, otherwise the size check below would see
  // 3000 instead of the limit.
  const std::string long_literal(3000, 'a');
  const std::string source = "class A { String s = \"" + long_literal + "\"; String t = \"q\\\"\\n\"; }";
  const auto tree = nlohmann::json::parse(tree_sitter_json(tree_sitter_java(), source));
  const nlohmann::json* literal = find_type(tree, "string_fragment");
  ASSERT_NE(literal, nullptr);
  EXPECT_EQ((*literal)["x"].get<std::string>().size(), kMaxLeafTextBytes);
  const nlohmann::json* escape = find_type(tree, "escape_sequence");
  ASSERT_NE(escape, nullptr);
  // The leaf keeps the source spelling, a backslash and a quote, rather than the character the
  // escape stands for.
  EXPECT_EQ((*escape)["x"], "\\\"");
}

TEST(TreeSitterJson, DeepNestingAndErrors) {
  std::string source = "package p\nvar x = ";
  for (int i = 0; i < 5000; ++i) source += "(";
  source += "1";
  for (int i = 0; i < 5000; ++i) source += ")";
  source += "\nfunc broken( {\n";
  const std::string text = tree_sitter_json(tree_sitter_go(), source);
  // No callback, and exceptions on, so malformed output throws here and fails the test.
  const auto tree = nlohmann::json::parse(text, nullptr, true);
  EXPECT_EQ(tree["t"], "source_file");
  // A text search needs no recursion, whereas find_type would go one call deeper for each nested
  // node.
  EXPECT_NE(text.find("\"ERROR\""), std::string::npos);
}

TEST(TreeSitterJson, Replies) {
  struct Case {
    const char* request;
    const char* status;
  };
  const Case cases[] = {
      {R"j({"file":"A.kt","source":"data class P(val x: Int)"})j", "ok"},
      {R"({"file":"A.kt"})", "error"},
      {"not json", "error"},
      {R"({"file":"A.kt","source":7})", "error"},
  };
  // The bad requests cover a missing source, text that is not JSON and a source of the wrong type.
  // Each must still yield a parseable reply with an error string.
  for (const Case& c : cases) {
    const auto reply = nlohmann::json::parse(tree_sitter_parse_reply(tree_sitter_kotlin(), c.request));
    EXPECT_EQ(reply["status"], c.status) << c.request;
    if (reply["status"] == "ok") {
      EXPECT_EQ(reply["ast"]["t"], "source_file");
      const nlohmann::json* modifier = find_type(reply["ast"], "class_modifier");
      ASSERT_NE(modifier, nullptr);
      EXPECT_EQ((*modifier)["x"], "data");
    } else {
      EXPECT_TRUE(reply["error"].is_string());
    }
  }
}

// The compact-tree reader gives back what the writer wrote: types, fields,
// spans, leaf texts with their escapes, tokens, children in order.
TEST(CompactTree, ReadsWhatTheWriterWrote) {
  const std::string source = "package main\n\nimport \"a\\tb\\u00e9\"\n\nfunc F(x int) { g(\"q\\\"\", x) }\n";
  std::string error;
  const auto tree = CompactTree::parse_tree(tree_sitter_json(tree_sitter_go(), source), &error);
  ASSERT_TRUE(tree) << error;
  // The general JSON parser serves as the reference. The writer runs a second time on the same
  // source, so its output must not vary between calls.
  const nlohmann::json doc = nlohmann::json::parse(tree_sitter_json(tree_sitter_go(), source));
  // Walk both side by side.
  std::vector<std::pair<const TreeNode*, const nlohmann::json*>> stack{{&tree->root(), &doc}};
  size_t seen = 0;
  while (!stack.empty()) {
    // The pair is copied out before the pop. Children are visited last first, which does no harm
    // because they were paired by index.
    auto [node, json] = stack.back();
    stack.pop_back();
    ++seen;
    EXPECT_EQ(node->type, json->value("t", ""));
    EXPECT_EQ(node->field, json->value("f", ""));
    EXPECT_EQ(node->text, json->value("x", ""));
    const auto span = (*json)["s"];
    EXPECT_EQ(node->line, span[0]);
    EXPECT_EQ(node->end_column, span[3]);
    // A named object keeps both branches of the conditionals below lvalues, so they bind by
    // reference. With a temporary the result would be a copy, and the child pointers pushed on the
    // stack would dangle after this iteration.
    static const nlohmann::json kNone = nlohmann::json::array();
    const nlohmann::json& tokens = json->contains("k") ? (*json)["k"] : kNone;
    ASSERT_EQ(node->tokens().size(), tokens.size());
    for (size_t i = 0; i < tokens.size(); ++i) EXPECT_EQ(node->tokens()[i], tokens[i].get<std::string>());
    const nlohmann::json& kids = json->contains("c") ? (*json)["c"] : kNone;
    // Must stop the test on a mismatch, since the loop below indexes both lists with the same i.
    ASSERT_EQ(node->kids().size(), kids.size());
    for (size_t i = 0; i < kids.size(); ++i) stack.emplace_back(&node->kids()[i], &kids[i]);
  }
  // Guards against a nearly empty tree passing the comparison.
  EXPECT_GT(seen, 20u);
  // Child 0 of the root is the package clause and child 1 the import declaration. The "import"
  // keyword is a token and so takes no place among the kids.
  const TreeNode* import = tree->root().kids()[1].kids()[0].child("path");
  ASSERT_NE(import, nullptr);
}

TEST(CompactTree, RequestsEscapesAndErrors) {
  std::string error;
  // Unknown members are skipped, escapes decoded (a lone surrogate reads as U+FFFD), "m" read.
  const auto tree = CompactTree::parse_request(
      R"({"extra": [1, {"a": [true, null, "]"]}], "file": "d\u00e9.go", "ast": {"t": "source_file", "s": [1, 0, 2, 0],)"
      R"( "z": {"q": [[]]}, "c": [{"t": "identifier", "x": "a\ud83d\ude00b\ud800", "m": 1}, {"t": "x", "k": ["*"]}]}})",
      &error);
  ASSERT_TRUE(tree) << error;
  EXPECT_EQ(tree->file(), "d\xc3\xa9.go");
  ASSERT_EQ(tree->root().kids().size(), 2u);
  // The surrogate pair d83d de00 becomes the four UTF-8 bytes of U+1F600, and the lone d800
  // becomes EF BF BD. The literal is split because "b" is a hex digit and would otherwise extend
  // \x80.
  EXPECT_EQ(tree->root().kids()[0].text, "a\xf0\x9f\x98\x80" "b\xef\xbf\xbd");
  EXPECT_TRUE(tree->root().kids()[0].missing);
  EXPECT_TRUE(tree->root().kids()[1].has_token("*"));
  EXPECT_EQ(tree->root().end_line, 2);

  // In order: empty text, wrong outer type, no "ast", no "file", a "file" that is not a string, a
  // truncated tree and an invalid escape.
  for (const char* bad : {"", "[]", R"({"file": "a.go"})", R"({"ast": {"t": "x"}})", R"({"file": 1, "ast": {"t": "x"}})",
                          R"({"file": "a.go", "ast": {"t": "x", "c": [{"t": "y"})", R"({"file": "a.go", "ast": {"t": "x\q"}})"}) {
    // Cleared so that the prefix check cannot pass on the message of the previous input.
    error.clear();
    EXPECT_FALSE(CompactTree::parse_request(bad, &error)) << bad;
    EXPECT_TRUE(error.starts_with("invalid request: ")) << bad;
  }
}

TEST(CompactTree, DeepTreesPass) {
  std::string text;
  // Each level opens an object and an array, so the reader meets 200000 nested containers.
  const int depth = 100000;
  for (int i = 0; i < depth; ++i) text += R"({"t":"n","c":[)";
  text += R"({"t":"leaf","x":"v"})";
  for (int i = 0; i < depth; ++i) text += "]}";
  std::string error;
  const auto tree = CompactTree::parse_tree(text, &error);
  ASSERT_TRUE(tree) << error;
  const TreeNode* n = &tree->root();
  int levels = 0;
  // Walks down in a loop, not by recursion. The leaf has no "c", so its empty kids end the walk
  // after exactly `depth` steps from the root.
  while (!n->kids().empty()) {
    n = &n->kids()[0];
    ++levels;
  }
  EXPECT_EQ(levels, depth);
  EXPECT_EQ(n->text, "v");
}

}  // namespace
}  // namespace tessary::lang
