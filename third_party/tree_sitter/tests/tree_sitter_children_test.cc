// ts_node_visit_children gives, for every node of a tree, the children that a
// tree cursor visits from that node, with the same nodes, aliases, positions
// and field ids.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "tree_sitter_children.h"
#include "tree_sitter_grammars.h"

namespace {

// What identifies a child: its entry in the tree, where it starts and ends,
// its kind (aliases applied) and its field.
using ChildKey = std::tuple<const void *, uint32_t, uint32_t, TSSymbol, TSFieldId>;

// The field comes in separately because a TSNode doesn't carry the field its parent gives it. The
// node id is a pointer into the tree, so keys compare meaningfully only between nodes of the same
// tree. For "fn f() {}", the keyword "fn" has start 0 and end 2.
ChildKey key(TSNode node, TSFieldId field) {
  return {node.id, ts_node_start_byte(node), ts_node_end_byte(node), ts_node_symbol(node), field};
}

// The reference list. The cursor is rooted at `node` and can't move outside it, so stepping
// through siblings ends at the last child. A node without children gives an empty vector.
std::vector<ChildKey> cursor_children(TSNode node, bool with_fields) {
  std::vector<ChildKey> out;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  if (ts_tree_cursor_goto_first_child(&cursor)) {
    do {
      // 0 means "no field". With `with_fields` false every key here holds 0, so the visitor must
      // report 0 as well for the lists to match.
      const TSFieldId field = with_fields ? ts_tree_cursor_current_field_id(&cursor) : 0;
      out.push_back(key(ts_tree_cursor_current_node(&cursor), field));
    } while (ts_tree_cursor_goto_next_sibling(&cursor));
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

// The lambda captures nothing so that it can convert to a plain function pointer; the vector
// therefore travels through the `context` argument.
std::vector<ChildKey> visited_children(TSNode node, bool with_fields) {
  std::vector<ChildKey> out;
  const bool complete = ts_node_visit_children(
      node, with_fields,
      [](void *context, const TSChildEntry *entry) {
        static_cast<std::vector<ChildKey> *>(context)->push_back(key(entry->node, entry->field));
      },
      &out);
  // Non-fatal on purpose: ASSERT_TRUE returns without a value and wouldn't compile in a function
  // that returns a vector.
  EXPECT_TRUE(complete);
  return out;
}

// Compares both ways of reading children at every node of the tree; returns
// how many nodes were compared.
size_t compare_every_node(TSNode root, const std::string &name) {
  size_t nodes = 0;
  // An explicit stack, so deep trees don't use up the call stack. The last child pushed is taken
  // first: with children A and B, B and everything below it are compared before A.
  std::vector<TSNode> pending{root};
  while (!pending.empty()) {
    const TSNode node = pending.back();
    pending.pop_back();
    ++nodes;
    for (const bool with_fields : {true, false}) {
      // Vector comparison covers the number of children, their order and every part of each key.
      if (visited_children(node, with_fields) != cursor_children(node, with_fields)) {
        ADD_FAILURE() << name << ": " << ts_node_type(node) << " at byte " << ts_node_start_byte(node)
                      << (with_fields ? " with fields" : " without fields");
        // Stops at the first mismatch, so one defect doesn't produce a failure for thousands of
        // nodes. The count includes the node that failed.
        return nodes;
      }
    }
    // Descends with the cursor, not the function under test, so a child that function leaves out
    // can't shrink the walk.
    TSTreeCursor cursor = ts_tree_cursor_new(node);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      do pending.push_back(ts_tree_cursor_current_node(&cursor));
      while (ts_tree_cursor_goto_next_sibling(&cursor));
    }
    ts_tree_cursor_delete(&cursor);
  }
  return nodes;
}

// `count` copies of `item`, one per line.
std::string repeated(const std::string &item, int count) {
  std::string out;
  // Each copy ends in a newline, which also closes a trailing `//` comment in `item`. A count of 0
  // gives an empty string.
  for (int i = 0; i < count; ++i) out += item + "\n";
  return out;
}

// `source` owns its text because some cases are concatenated at run time.
struct Case {
  const char *name;
  const TSLanguage *(*language)();
  std::string source;
};

TEST(TreeSitterChildren, SameChildrenAsTheCursorAtEveryNode) {
  const Case cases[] = {
      {"rust items", tree_sitter_rust,
       "// lead\nuse std::{io::{self, Write as W}, fmt::*};\n"
       "pub(crate) struct S<T: Clone> { /* c */ a: T, pub b: Vec<Box<dyn Fn(u8) -> u8>> }\n"
       "impl<T> Tr for S<T> where T: Copy { fn m(&mut self, (x, y): (u8, u8)) -> u8 { self.a.m::<u8>(x) } }\n"
       "enum E { A(u8), B { x: i32 } = 3 }\n"
       "macro_rules! m { ($x:expr) => { $x + 1 }; }\n"},
      {"rust expressions", tree_sitter_rust,
       "fn f() {\n  let S { x, ref mut y, .. } = s;\n  match v { A | B if c => 1, _ => { 2 } }\n"
       "  if let Some(z) = o && z > 1 { } else if b { } else { }\n"
       "  for i in 0..=10 { 'l: loop { break 'l; } }\n"
       "  let c = async move |a: u8| -> u8 { a? };\n  vec![1, 2, /* x */ 3]; println!(\"{}\", r#\"raw\"#);\n}\n"},
      // Long lists: the runtime keeps them in nested hidden nodes.
      {"rust long lists", tree_sitter_rust,
       repeated("const C: u8 = 1; // note", 3000) + "fn g() {\n" + repeated("  h(a, b);", 2000) +
           "  k(" + repeated("1,", 1500) + ");\n}\n"},
      {"rust with errors", tree_sitter_rust, "fn f( { let = ; }\nstruct {\nfn g() -> { 1 +\n"},
      {"python", tree_sitter_python,
       "class A(B):\n    \"\"\"doc\"\"\"\n    def f(self, *a, k=1, **kw):\n        # c\n"
       "        return [x for x in a if x] or {k: v for k, v in kw.items()}\n"
       "@d\nasync def g():\n    await h(f\"{1!r:>3}\")\n" + repeated("x = 1", 500)},
      {"javascript", tree_sitter_javascript,
       "import a, { b as c } from 'm';\nclass K extends L { #p = 1; static m() { return `${this.#p}`; } }\n"
       "const o = { a, b: [1, ...c], [d]: () => {} }; /* e */\nlabel: for (const [k, v] of m) { if (k) continue label; }\n"},
      {"typescript", tree_sitter_typescript,
       "interface A<T> extends B { x?: number; m(a: T): void }\ntype U = A<string> | keyof B;\n"
       "enum E { X = 1 }\nabstract class C implements A<number> { private constructor(readonly y: U) { super(); } }\n"},
      {"tsx", tree_sitter_tsx, "const e = <div className=\"a\" {...p}>{x}<b/>text</div>;\n"},
  };
  for (const Case &c : cases) {
    TSParser *parser = ts_parser_new();
    ASSERT_TRUE(ts_parser_set_language(parser, c.language()));
    TSTree *tree = ts_parser_parse_string(parser, nullptr, c.source.data(), static_cast<uint32_t>(c.source.size()));
    ASSERT_NE(tree, nullptr) << c.name;
    // Guards against a walk that passes because it saw almost nothing: a root without children
    // would count as 1. It applies to the source with syntax errors too.
    EXPECT_GT(compare_every_node(ts_tree_root_node(tree), c.name), 10u) << c.name;
    // Nodes refer to the tree's memory, so it is released only after the comparison is done.
    ts_tree_delete(tree);
    ts_parser_delete(parser);
  }
}

TEST(TreeSitterChildren, ALeafHasNone) {
  TSParser *parser = ts_parser_new();
  ASSERT_TRUE(ts_parser_set_language(parser, tree_sitter_rust()));
  const std::string source = "fn f() {}\n";
  TSTree *tree = ts_parser_parse_string(parser, nullptr, source.data(), static_cast<uint32_t>(source.size()));
  // ts_node_child counts anonymous nodes too, so child 0 of the function item is the keyword token
  // itself.
  const TSNode keyword = ts_node_child(ts_node_child(ts_tree_root_node(tree), 0), 0);
  ASSERT_EQ(std::string(ts_node_type(keyword)), "fn");
  // The helper also expects the visit to report completion, so a leaf must give both a complete
  // visit and no children.
  EXPECT_TRUE(visited_children(keyword, true).empty());
  ts_tree_delete(tree);
  ts_parser_delete(parser);
}

}  // namespace
