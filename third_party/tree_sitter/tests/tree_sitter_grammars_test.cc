// Each grammar parses a small snippet of its language into an error-free tree
// through the one shared runtime.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tree_sitter_grammars.h"

// The vendored api.h, not an older system one, must be the header in use.
static_assert(TREE_SITTER_LANGUAGE_VERSION == 15);

namespace {

// `root_kind` and `first_child_kind` are node type names as the grammar spells them. The
// string_view is fine here because each source is a literal.
struct GrammarCase {
  const char *name;
  const TSLanguage *(*language)();
  std::string_view source;
  const char *root_kind;
  const char *first_child_kind;
};

// Returns std::string so that EXPECT_EQ compares text, not pointers. A root without named children
// gives "", which makes the expectation fail with a readable message.
std::string first_child_kind(TSNode root) {
  if (ts_node_named_child_count(root) == 0) return "";
  return ts_node_type(ts_node_named_child(root, 0));
}

TEST(TreeSitterGrammars, EachGrammarParsesItsLanguage) {
  const GrammarCase cases[] = {
      {"rust", tree_sitter_rust, "fn main() { let x: u32 = 1; }\n", "source_file",
       "function_item"},
      {"python", tree_sitter_python, "def f(x):\n    return x + 1\n", "module",
       "function_definition"},
      {"javascript", tree_sitter_javascript, "const f = (x) => `${x}`;\n", "program",
       "lexical_declaration"},
      {"typescript", tree_sitter_typescript, "interface A { x: number }\n", "program",
       "interface_declaration"},
      {"tsx", tree_sitter_tsx, "const e = <div className=\"a\">{x}</div>;\n", "program",
       "lexical_declaration"},
  };
  for (const GrammarCase &c : cases) {
    // Adds the grammar's name to any failure in this iteration, since the assertions below don't
    // print it.
    SCOPED_TRACE(c.name);
    const TSLanguage *language = c.language();
    ASSERT_NE(language, nullptr);
    EXPECT_GE(ts_language_abi_version(language), TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION);

    tree_sitter::ParserPtr parser(ts_parser_new());
    ASSERT_TRUE(ts_parser_set_language(parser.get(), language));
    tree_sitter::TreePtr tree(ts_parser_parse_string(
        parser.get(), nullptr, c.source.data(), static_cast<uint32_t>(c.source.size())));
    ASSERT_NE(tree, nullptr);
    TSNode root = ts_tree_root_node(tree.get());
    EXPECT_STREQ(ts_node_type(root), c.root_kind);
    // True for an error or a missing token anywhere below the root, so this one check covers the
    // whole tree.
    EXPECT_FALSE(ts_node_has_error(root));
    EXPECT_EQ(first_child_kind(root), c.first_child_kind);
    // The root must reach the end of the input, final newline included: the rust snippet is 30
    // bytes, so its root ends at byte 30.
    EXPECT_EQ(ts_node_end_byte(root), c.source.size());
  }
}

TEST(TreeSitterGrammars, SyntaxErrorIsMarkedInTheTree) {
  tree_sitter::ParserPtr parser(ts_parser_new());
  ASSERT_TRUE(ts_parser_set_language(parser.get(), tree_sitter_rust()));
  // The parameter list is never closed, and the `let` has neither a pattern nor a value.
  const std::string_view source = "fn main( { let = ; }";
  tree_sitter::TreePtr tree(ts_parser_parse_string(parser.get(), nullptr, source.data(),
                                                   static_cast<uint32_t>(source.size())));
  // A syntax error doesn't make the parse fail: the parser recovers and still returns a tree, with
  // the error recorded in its nodes.
  ASSERT_NE(tree, nullptr);
  EXPECT_TRUE(ts_node_has_error(ts_tree_root_node(tree.get())));
}

}  // namespace
