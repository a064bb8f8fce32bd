// The compact syntax tree the tree-sitter parser programs answer with: the
// members of a node, fields, leaf texts, keyword tokens, comments left out,
// deep nesting, and the request/reply shapes.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "languages/common/tree_sitter_parser.h"
#include "tree_sitter_grammars.h"

namespace tessary::lang {
namespace {

// The first node of `type` in document order, or null.
const nlohmann::json* find_type(const nlohmann::json& node, std::string_view type) {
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
  EXPECT_EQ((*method)["s"], nlohmann::json::parse("[4,0,4,41]"));
  EXPECT_EQ((*method)["k"], nlohmann::json::parse(R"(["func"])"));
  EXPECT_FALSE(method->contains("x"));
  const nlohmann::json* name = find_type(*method, "field_identifier");
  ASSERT_NE(name, nullptr);
  EXPECT_EQ((*name)["x"], "F");
  EXPECT_EQ((*name)["f"], "name");
  const nlohmann::json* pointer = find_type(*method, "pointer_type");
  ASSERT_NE(pointer, nullptr);
  EXPECT_EQ((*pointer)["k"], nlohmann::json::parse(R"(["*"])"));
}

TEST(TreeSitterJson, TextsAreEscapedAndCut) {
  const std::string long_literal(3000, 'a');
  const std::string source = "class A { String s = \"" + long_literal + "\"; String t = \"q\\\"\\n\"; }";
  const auto tree = nlohmann::json::parse(tree_sitter_json(tree_sitter_java(), source));
  const nlohmann::json* literal = find_type(tree, "string_fragment");
  ASSERT_NE(literal, nullptr);
  EXPECT_EQ((*literal)["x"].get<std::string>().size(), kMaxLeafTextBytes);
  const nlohmann::json* escape = find_type(tree, "escape_sequence");
  ASSERT_NE(escape, nullptr);
  EXPECT_EQ((*escape)["x"], "\\\"");
}

TEST(TreeSitterJson, DeepNestingAndErrors) {
  std::string source = "package p\nvar x = ";
  for (int i = 0; i < 5000; ++i) source += "(";
  source += "1";
  for (int i = 0; i < 5000; ++i) source += ")";
  source += "\nfunc broken( {\n";
  const std::string text = tree_sitter_json(tree_sitter_go(), source);
  const auto tree = nlohmann::json::parse(text, nullptr, true);
  EXPECT_EQ(tree["t"], "source_file");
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

}  // namespace
}  // namespace tessary::lang
