// The tree's text (key order, escapes, lengths, depth) and the child keys,
// on trees built by hand: no libclang needed.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cpp_parser/child_keys.h"
#include "cpp_parser/syntax_tree.h"

namespace tessary::cpp_parser {
namespace {

using nlohmann::json;

// A tree of hand-made nodes; `node` makes one with children, measured and
// with its child keys filled the way the builder does it.
class Builder {
 public:
  SyntaxTree tree{"t.cpp"};

  // Children are passed as ids, so a tree is built from the leaves up. The keys must be filled
  // before `measure`, because the byte count has to cover them.
  NodeId node(std::string_view kind, std::string name = "", std::vector<NodeId> children = {}) {
    Node n;
    n.kind = kind;
    n.name = std::move(name);
    n.children = std::move(children);
    const NodeId id = tree.add(std::move(n));
    fill_kind_fields(tree, id);
    tree.measure(id);
    return id;
  }
  // Skips `fill_kind_fields`, so the node carries "type" and no child keys. The catch case needs
  // such a node: CatchStmt takes its caught type from its variable's "type".
  NodeId with_type(std::string_view kind, std::string type) {
    Node n;
    n.kind = kind;
    const NodeId id = tree.add(std::move(n));
    tree.set(id, "type", std::move(type));
    tree.measure(id);
    return id;
  }
  // Reads the node back from its written text, so the key checks see the output itself. Malformed
  // text makes `json::parse` throw and fails the test.
  json object(NodeId id) { return json::parse(tree.node_text(id)); }
  // The kinds of the children that `key` names (one position or an array
  // of them).
  std::vector<std::string> kinds_at(NodeId id, const std::string& key) {
    const json o = object(id);
    std::vector<std::string> out;
    // A missing key and an empty array both give an empty list here. Comparing `extra_keys` as
    // well is what tells "params":[] from no "params" at all.
    if (!o.contains(key)) return out;
    // A single position such as 2 becomes [2], so one loop serves both forms.
    const json positions = o[key].is_array() ? o[key] : json::array({o[key]});
    for (const json& pos : positions) {
      EXPECT_TRUE(pos.is_number_unsigned()) << key;
      // `at` throws on a position past the last child, so a wrong index fails the test instead of
      // reading out of bounds.
      out.push_back(o["children"].at(pos.get<size_t>())["kind"]);
    }
    return out;
  }
  // The keys of the node besides the ones every node has.
  std::vector<std::string> extra_keys(NodeId id) {
    std::vector<std::string> out;
    // Kept in a named variable because `items()` refers to the object it walks. nlohmann's default
    // object is ordered by key, so the result comes out sorted and callers must sort what they
    // compare with it.
    const json o = object(id);
    for (const auto& [key, value] : o.items()) {
      if (key != "kind" && key != "name" && key != "line" && key != "column" && key != "endLine" &&
          key != "endColumn" && key != "children") {
        out.push_back(key);
      }
    }
    return out;
  }
};

TEST(SyntaxTreeText, KeysAscendEscapesAndLengthsAgree) {
  // The quotes in the file name check that the root's name is escaped like a node's.
  SyntaxTree tree("dir/\"q\".cpp");
  Node leaf;
  leaf.kind = "DeclRefExpr";
  leaf.name = "tab\there \\ \x01 é";
  leaf.line = 3;
  leaf.column = 14;
  leaf.end_line = 3;
  leaf.end_column = 20;
  const NodeId child = tree.add(std::move(leaf));
  tree.set(child, "ref", std::string("x"));
  tree.measure(child);
  Node parent;
  parent.kind = "ParenExpr";
  parent.children = {child};
  const NodeId top = tree.add(std::move(parent));
  // The attributes are set out of key order and cover a signed number, an unsigned one, a bool and
  // strings. The explicit types pick the kind of value that is stored.
  tree.set(top, "value", int64_t{-7});
  tree.set(top, "bitWidth", uint64_t{3});
  tree.set(top, "isConst", false);
  tree.set(top, "access", std::string("none"));
  tree.set(top, "access", std::string("public"));  // replaces
  // Adds "inner":0, the position of the ParenExpr's one child. It runs before `measure` so that
  // the size checked at the end includes it.
  fill_kind_fields(tree, top);
  tree.measure(top);
  // `text()` writes the nodes listed in `top()` as the root's children, so without this line the
  // root would be empty.
  tree.top().push_back(top);

  const std::string leaf_text =
      R"({"column":14,"endColumn":20,"endLine":3,"kind":"DeclRefExpr","line":3,"name":"tab\there \\ \u0001 é","ref":"x"})";
  EXPECT_EQ(tree.node_text(child), leaf_text);
  // "children" and "inner" sort in among the attributes: "bitWidth", "children", "column", and
  // later "endLine", "inner", "isConst". "access" appears once, with its second value.
  const std::string top_text = R"({"access":"public","bitWidth":3,"children":[)" + leaf_text +
                               R"(],"column":0,"endColumn":0,"endLine":0,"inner":0,"isConst":false,"kind":"ParenExpr","line":0,"name":"","value":-7})";
  EXPECT_EQ(tree.node_text(top), top_text);
  const std::string root = R"({"children":[)" + top_text + R"(],"kind":"TranslationUnit","name":"dir/\"q\".cpp"})";
  EXPECT_EQ(tree.text(), root);
  // The byte counts are worked out without writing the text, so they have to match the written
  // size exactly, escapes included.
  EXPECT_EQ(tree.text_bytes(), root.size());
  EXPECT_EQ(tree.node(top).text_bytes, top_text.size());
}

TEST(SyntaxTreeText, EveryControlCharacterIsEscaped) {
  std::string all;
  // Starts at 0, so the string holds a NUL byte; its length must come from `std::string`, not from
  // a terminator.
  for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
  all += "\"\\\x7f/";
  std::string out;
  append_json_string(out, all);
  // Five control characters have short forms (\b \t \n \f \r), and the other 27 take six bytes
  // each. DEL and the slash are written as they are.
  EXPECT_EQ(out,
            R"("\u0000\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f)"
            R"(\u0010\u0011\u0012\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f\"\\)"
            "\x7f/\"");
  // The count includes the enclosing quotes: 5*2 + 27*6 for the control characters, 4 for the
  // quote and backslash, 2 for DEL and slash, 2 for the quotes, 180 in all.
  EXPECT_EQ(json_string_bytes(all), out.size());
}

TEST(SyntaxTreeText, EmptyRootAndLeafShape) {
  Builder b;
  // The root keeps "children" even when it is empty, while a leaf node leaves the key out.
  EXPECT_EQ(b.tree.text(), R"({"children":[],"kind":"TranslationUnit","name":"t.cpp"})");
  const NodeId leaf = b.node("IntegerLiteral");
  EXPECT_EQ(b.tree.node_text(leaf), R"({"column":0,"endColumn":0,"endLine":0,"kind":"IntegerLiteral","line":0,"name":""})");
}

TEST(SyntaxTreeText, DeepTreeIsWrittenWithoutDeepRecursion) {
  // 200,000 levels: far deeper than any call stack would allow recursively.
  Builder b;
  NodeId inner = b.node("CompoundStmt");
  // Each new node takes the previous one as its only child, which gives 200,001 nodes in a single
  // chain.
  for (int i = 0; i < 200'000; ++i) inner = b.node("CompoundStmt", "", {inner});
  b.tree.top().push_back(inner);
  const std::string text = b.tree.text();
  EXPECT_EQ(text.size(), b.tree.text_bytes());
  // CompoundStmt gets no child keys, so "children" is the first key at every level and the text
  // opens with the same prefix again and again.
  EXPECT_TRUE(text.starts_with(R"({"children":[{"children":[{"children":[)"));
}

// A child key names its child by position, so a nest of keyed nodes grows
// by one node's text per level, not twice the nest per level.
TEST(SyntaxTreeText, ChildKeysNameTheChildByPosition) {
  Builder b;
  NodeId x = b.node("DeclRefExpr", "x");
  const uint64_t leaf = b.tree.node(x).text_bytes;
  for (int i = 0; i < 40; ++i) x = b.node("ParenExpr", "", {x});
  EXPECT_EQ(b.tree.node_count(), 41u);
  // Each ParenExpr wraps 100 bytes around its child, so 40 levels add 4000 to the leaf. With a
  // leaf of 79 bytes that is 4079, below the bound 41 * 119 = 4879. Copying the child under
  // "inner" as well would double the text per level and break the bound at once.
  EXPECT_LT(b.tree.node(x).text_bytes, 41 * (leaf + 40));
  const std::string text = b.tree.node_text(x);
  EXPECT_EQ(text.size(), b.tree.node(x).text_bytes);
  EXPECT_EQ(json::parse(text)["inner"], 0);
  // One opening brace per node: a child written a second time under its key would raise the count
  // above 41.
  EXPECT_EQ(std::count(text.begin(), text.end(), '{'), 41);
}

TEST(ChildKeys, Statements) {
  Builder b;
  auto n = [&](std::string_view kind) { return b.node(kind); };
  struct Case {
    std::string name;
    NodeId node;
    // Each expected key with the kinds of the children it names. The list must be complete, since
    // a key the node has beyond these fails the case.
    std::vector<std::pair<std::string, std::vector<std::string>>> want;
  };
  // The same ids serve as children of many parents below. That works because a parent refers to
  // its children by id and its text is written out on its own.
  const NodeId decl = n("DeclStmt"), cond = n("BinaryOperator"), then_stmt = n("CompoundStmt"),
               else_stmt = n("ReturnStmt"), body = n("CompoundStmt"), expr = n("DeclRefExpr");
  // The keys follow from the number and kinds of the children. A leading DeclStmt is an if's
  // "init" when two more children follow ([decl, cond, then]), but its "condition" when only one
  // does ([decl, then]); [cond, then, else] has no "init". A for is read purely by position, so a
  // lone body lands under "init". A case names its value and leaves the statement after it without
  // a key.
  const std::vector<Case> cases = {
      {"if with init", b.node("IfStmt", "", {decl, cond, then_stmt}),
       {{"init", {"DeclStmt"}}, {"condition", {"BinaryOperator"}}, {"then", {"CompoundStmt"}}}},
      {"if with init and else", b.node("IfStmt", "", {decl, cond, then_stmt, else_stmt}),
       {{"init", {"DeclStmt"}}, {"condition", {"BinaryOperator"}}, {"then", {"CompoundStmt"}},
        {"else", {"ReturnStmt"}}}},
      {"if with else", b.node("IfStmt", "", {cond, then_stmt, else_stmt}),
       {{"condition", {"BinaryOperator"}}, {"then", {"CompoundStmt"}}, {"else", {"ReturnStmt"}}}},
      {"if of a declaration and one statement", b.node("IfStmt", "", {decl, then_stmt}),
       {{"condition", {"DeclStmt"}}, {"then", {"CompoundStmt"}}}},
      {"switch with init", b.node("SwitchStmt", "", {decl, expr, body}),
       {{"init", {"DeclStmt"}}, {"condition", {"DeclRefExpr"}}, {"body", {"CompoundStmt"}}}},
      {"switch", b.node("SwitchStmt", "", {expr, body}),
       {{"condition", {"DeclRefExpr"}}, {"body", {"CompoundStmt"}}}},
      {"for with only a body is positional", b.node("ForStmt", "", {body}), {{"init", {"CompoundStmt"}}}},
      {"for", b.node("ForStmt", "", {decl, cond, expr, body}),
       {{"init", {"DeclStmt"}}, {"condition", {"BinaryOperator"}}, {"increment", {"DeclRefExpr"}},
        {"body", {"CompoundStmt"}}}},
      {"while", b.node("WhileStmt", "", {cond, body}), {{"condition", {"BinaryOperator"}}, {"body", {"CompoundStmt"}}}},
      {"do", b.node("DoStmt", "", {body, cond}), {{"body", {"CompoundStmt"}}, {"condition", {"BinaryOperator"}}}},
      {"range for", b.node("RangeForStmt", "", {decl, expr, body}),
       {{"declaration", {"DeclStmt"}}, {"range", {"DeclRefExpr"}}, {"body", {"CompoundStmt"}}}},
      {"case", b.node("CaseStmt", "", {expr, else_stmt}), {{"value", {"DeclRefExpr"}}}},
      {"label", b.node("LabelStmt", "", {else_stmt}), {{"stmt", {"ReturnStmt"}}}},
      {"return", b.node("ReturnStmt", "", {expr}), {{"expr", {"DeclRefExpr"}}}},
      {"try", b.node("TryStmt", "", {body, n("CatchStmt"), n("CatchStmt")}),
       {{"body", {"CompoundStmt"}}, {"catches", {"CatchStmt", "CatchStmt"}}}},
      {"unlisted kind", b.node("CompoundStmt", "", {expr, else_stmt}), {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> want_keys;
    for (const auto& [key, kinds] : c.want) {
      want_keys.push_back(key);
      EXPECT_EQ(b.kinds_at(c.node, key), kinds) << c.name << ": " << key;
    }
    std::sort(want_keys.begin(), want_keys.end());
    // Compares the whole set of keys, which catches both an unexpected key and an expected one
    // that is absent although its list of kinds is empty.
    EXPECT_EQ(b.extra_keys(c.node), want_keys) << c.name;
  }
}

TEST(ChildKeys, DeclarationsAndExpressions) {
  Builder b;
  auto n = [&](std::string_view kind, std::string name = "") { return b.node(kind, std::move(name)); };
  const NodeId param = n("ParamDecl"), body = n("CompoundStmt"), arg1 = n("IntegerLiteral"), arg2 = n("DeclRefExpr");
  // The callee of the method call checked after the table: its child "obj" supplies the receiver's
  // name.
  const NodeId member = b.node("MemberRefExpr", "push", {n("DeclRefExpr", "obj")});
  struct Case {
    std::string name;
    NodeId node;
    std::vector<std::pair<std::string, std::vector<std::string>>> want;
  };
  // A function with children keeps an empty "params", but one without children gets no keys, and a
  // lambda without parameters has no "params". A variable's "init" passes over TemplateRef and
  // TypeRef children, while a NamespaceRef still counts. A constructor's "initializerList" names
  // the MemberRef children and not the arguments between them. A call with nothing but its callee
  // has no "args".
  const std::vector<Case> cases = {
      {"declared function", b.node("FunctionDecl", "", {n("TypeRef")}), {{"params", {}}}},
      {"defined method", b.node("MethodDecl", "", {param, body}), {{"params", {"ParamDecl"}}, {"body", {"CompoundStmt"}}}},
      {"constructor",
       b.node("ConstructorDecl", "", {param, n("MemberRef"), arg1, n("MemberRef"), arg2, body}),
       {{"params", {"ParamDecl"}}, {"body", {"CompoundStmt"}}, {"initializerList", {"MemberRef", "MemberRef"}}}},
      {"function template",
       b.node("FunctionTemplate", "", {n("TemplateTypeParam"), n("TemplateNonTypeParam"), param, body}),
       {{"templateParams", {"TemplateTypeParam", "TemplateNonTypeParam"}},
        {"params", {"ParamDecl"}},
        {"body", {"CompoundStmt"}}}},
      {"class template", b.node("ClassTemplate", "", {n("TemplateTemplateParam"), n("ClassDecl")}),
       {{"templateParams", {"TemplateTemplateParam"}}, {"declaration", {"ClassDecl"}}}},
      {"lambda without parameters", b.node("LambdaExpr", "", {body}), {{"body", {"CompoundStmt"}}}},
      {"var with template and type refs", b.node("VarDecl", "", {n("TemplateRef"), n("TypeRef"), n("CallExpr")}),
       {{"init", {"CallExpr"}}}},
      {"var of a namespace ref", b.node("VarDecl", "", {n("NamespaceRef"), n("TypeRef")}), {{"init", {"NamespaceRef"}}}},
      {"call with only its callee", b.node("CallExpr", "", {arg2}), {{"callee", {"DeclRefExpr"}}}},
      {"new", b.node("NewExpr", "", {arg1, arg2}), {{"args", {"IntegerLiteral", "DeclRefExpr"}}}},
      {"init list", b.node("InitListExpr", "", {arg1}), {{"elements", {"IntegerLiteral"}}}},
      {"binary", b.node("BinaryOperator", "", {arg1, arg2}), {{"lhs", {"IntegerLiteral"}}, {"rhs", {"DeclRefExpr"}}}},
      {"unary", b.node("UnaryOperator", "", {arg2}), {{"operand", {"DeclRefExpr"}}}},
      {"conditional", b.node("ConditionalOperator", "", {arg2, arg1, arg2}),
       {{"condition", {"DeclRefExpr"}}, {"then", {"IntegerLiteral"}}, {"else", {"DeclRefExpr"}}}},
      {"subscript", b.node("ArraySubscriptExpr", "", {arg2, arg1}), {{"array", {"DeclRefExpr"}}, {"index", {"IntegerLiteral"}}}},
      {"member", b.node("MemberRefExpr", "", {arg2}), {{"base", {"DeclRefExpr"}}}},
      {"cast", b.node("FunctionalCastExpr", "", {arg1}), {{"expr", {"IntegerLiteral"}}}},
      {"no children", n("FunctionDecl"), {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> want_keys;
    for (const auto& [key, kinds] : c.want) {
      want_keys.push_back(key);
      EXPECT_EQ(b.kinds_at(c.node, key), kinds) << c.name << ": " << key;
    }
    std::sort(want_keys.begin(), want_keys.end());
    EXPECT_EQ(b.extra_keys(c.node), want_keys) << c.name;
  }

  // A method call: the callee's position, its receiver's name and the
  // arguments' positions.
  const json call = b.object(b.node("CallExpr", "push", {member, arg1, arg2}));
  EXPECT_EQ(call["callee"], 0);
  EXPECT_EQ(call["children"][0]["kind"], "MemberRefExpr");
  EXPECT_EQ(call["receiver"], "obj");
  EXPECT_EQ(call["args"], json::parse("[1,2]"));
  // A catch names its caught type; without a variable it has none.
  const json caught =
      b.object(b.node("CatchStmt", "", {b.with_type("VarDecl", "const E &"), body}));
  EXPECT_EQ(caught["caughtType"], "const E &");
  // The variable takes position 0, which moves the body to 1.
  EXPECT_EQ(caught["body"], 1);
  EXPECT_FALSE(b.object(b.node("CatchStmt", "", {body})).contains("caughtType"));
}

}  // namespace
}  // namespace tessary::cpp_parser
