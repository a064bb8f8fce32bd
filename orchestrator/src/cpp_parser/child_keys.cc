/*
 * Gives the children of a syntax node names such as "condition", "body" or "args", according to
 * the node's kind. fill_kind_fields looks the kind up in a table of rules, finds the children
 * through Children, by position or by kind, and stores the result through KeyWriter. Apart from
 * two text fields, what is stored are positions in the node's own child list, not node ids. A part
 * that is not found generally leaves its key out. The children must already be attached to the
 * node, as nothing is updated when they change later.
 */
#include "cpp_parser/child_keys.h"

#include <initializer_list>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace tessary::cpp_parser {

namespace {

// One value per way of naming children, not per node kind: several kinds may share a rule, as all
// the casts do. A new value needs a table entry and a case in fill_kind_fields.
enum class Rule {
  kIf,
  kSwitch,
  kDo,
  kWhile,
  kFor,
  kRangeFor,
  kCase,
  kStmt,
  kReturn,
  kTry,
  kCatch,
  kVarDecl,
  kFunction,
  kConstructor,
  kFunctionTemplate,
  kClassTemplate,
  kLambda,
  kCall,
  kNew,
  kInitList,
  kBinary,
  kOperand,
  kConditional,
  kParen,
  kMemberRef,
  kSubscript,
  kCast,
};

const std::unordered_map<std::string_view, Rule>& rules() {
  // Built once, on the first call. The string_view keys point to literals, so they stay valid for
  // the life of the program.
  static const std::unordered_map<std::string_view, Rule> table = {
      {"IfStmt", Rule::kIf},
      {"SwitchStmt", Rule::kSwitch},
      {"DoStmt", Rule::kDo},
      {"WhileStmt", Rule::kWhile},
      {"ForStmt", Rule::kFor},
      {"RangeForStmt", Rule::kRangeFor},
      {"CaseStmt", Rule::kCase},
      {"GotoStmt", Rule::kStmt},
      {"LabelStmt", Rule::kStmt},
      {"ReturnStmt", Rule::kReturn},
      {"TryStmt", Rule::kTry},
      {"CatchStmt", Rule::kCatch},
      {"VarDecl", Rule::kVarDecl},
      {"FunctionDecl", Rule::kFunction},
      {"MethodDecl", Rule::kFunction},
      {"DestructorDecl", Rule::kFunction},
      {"ConversionDecl", Rule::kFunction},
      {"ConstructorDecl", Rule::kConstructor},
      {"FunctionTemplate", Rule::kFunctionTemplate},
      {"ClassTemplate", Rule::kClassTemplate},
      {"LambdaExpr", Rule::kLambda},
      {"CallExpr", Rule::kCall},
      {"NewExpr", Rule::kNew},
      {"InitListExpr", Rule::kInitList},
      {"BinaryOperator", Rule::kBinary},
      {"CompoundAssignOperator", Rule::kBinary},
      {"UnaryOperator", Rule::kOperand},
      {"UnaryExpr", Rule::kOperand},
      {"DeleteExpr", Rule::kOperand},
      {"ThrowExpr", Rule::kOperand},
      {"ConditionalOperator", Rule::kConditional},
      {"ParenExpr", Rule::kParen},
      {"MemberRefExpr", Rule::kMemberRef},
      {"ArraySubscriptExpr", Rule::kSubscript},
      {"CStyleCastExpr", Rule::kCast},
      {"StaticCastExpr", Rule::kCast},
      {"DynamicCastExpr", Rule::kCast},
      {"ReinterpretCastExpr", Rule::kCast},
      {"ConstCastExpr", Rule::kCast},
      {"FunctionalCastExpr", Rule::kCast},
  };
  return table;
}

// The searches over one node's children; results are positions in the
// node's "children".
class Children {
 public:
  // Keeps references only, so the tree and the id list must outlive this object.
  Children(const SyntaxTree& tree, const std::vector<NodeId>& ids) : tree_(tree), ids_(ids) {}

  size_t size() const { return ids_.size(); }
  const Node& node(uint32_t pos) const { return tree_.node(ids_[pos]); }
  std::string_view kind(uint32_t pos) const { return node(pos).kind; }

  // The outer loop runs over the children, so the earliest matching child wins and the order of
  // kinds does not matter.
  std::optional<uint32_t> first_of(std::initializer_list<std::string_view> kinds) const {
    for (uint32_t pos = 0; pos < ids_.size(); ++pos) {
      for (std::string_view k : kinds) {
        if (kind(pos) == k) return pos;
      }
    }
    return std::nullopt;
  }
  // The earliest child whose kind is not listed; with an empty list of kinds that is the first
  // child.
  std::optional<uint32_t> first_not_of(std::initializer_list<std::string_view> kinds) const {
    for (uint32_t pos = 0; pos < ids_.size(); ++pos) {
      bool excluded = false;
      for (std::string_view k : kinds) excluded = excluded || kind(pos) == k;
      if (!excluded) return pos;
    }
    return std::nullopt;
  }
  template <class Keep>
  std::vector<uint32_t> filter(Keep keep) const {
    std::vector<uint32_t> out;
    for (uint32_t pos = 0; pos < ids_.size(); ++pos) {
      if (keep(kind(pos))) out.push_back(pos);
    }
    return out;
  }
  std::vector<uint32_t> of_kind(std::string_view wanted) const {
    return filter([wanted](std::string_view k) { return k == wanted; });
  }
  std::vector<uint32_t> template_params() const {
    return filter([](std::string_view k) {
      return k == "TemplateTypeParam" || k == "TemplateNonTypeParam" || k == "TemplateTemplateParam";
    });
  }
  std::vector<uint32_t> member_refs() const {
    // Matches by prefix, so both "MemberRef" and "MemberRefExpr" children are taken.
    return filter([](std::string_view k) { return k.starts_with("MemberRef"); });
  }
  // Positions from `first` to the last child.
  std::vector<uint32_t> from(uint32_t first) const {
    std::vector<uint32_t> out;
    for (uint32_t pos = first; pos < ids_.size(); ++pos) out.push_back(pos);
    return out;
  }

 private:
  const SyntaxTree& tree_;
  const std::vector<NodeId>& ids_;
};

// Writes keys to one node. child and nth write nothing when the child is absent, so a reader must
// treat a missing key as a missing part.
class KeyWriter {
 public:
  KeyWriter(SyntaxTree& tree, NodeId id) : tree_(tree), id_(id) {}

  void child(std::string_view key, std::optional<uint32_t> pos) {
    if (pos) tree_.set(id_, key, ChildPos{*pos});
  }
  // The child at position `pos`, when there is one.
  void nth(std::string_view key, const Children& c, uint32_t pos) {
    if (pos < c.size()) tree_.set(id_, key, ChildPos{pos});
  }
  // An empty list is normally left out; even_empty stores it, so that the key is present with no
  // positions.
  void list(std::string_view key, std::vector<uint32_t> positions, bool even_empty = false) {
    if (even_empty || !positions.empty()) tree_.set(id_, key, ChildPosList{std::move(positions)});
  }
  void text(std::string_view key, std::string value) { tree_.set(id_, key, std::move(value)); }

 private:
  SyntaxTree& tree_;
  NodeId id_;
};

// Serves function and class templates alike. The declaration is the first child of one of these
// four kinds, whichever comes first in the source order of the children.
void write_function_template_keys(const Children& c, KeyWriter& w) {
  w.list("templateParams", c.template_params());
  w.child("declaration", c.first_of({"FunctionDecl", "StructDecl", "MethodDecl", "ClassDecl"}));
}

}  // namespace

void fill_kind_fields(SyntaxTree& tree, NodeId id) {
  // A childless node gets no keys, not even the empty "params" list of a function. From here on
  // position 0 exists, which kind(0) and node(0) below depend on.
  if (tree.node(id).children.empty()) return;
  const auto rule = rules().find(tree.node(id).kind);
  // Kinds without a rule are left as they are; this is not an error.
  if (rule == rules().end()) return;
  // A copy: the writes below may reallocate the node's fields, never its children.
  const std::vector<NodeId> ids = tree.node(id).children;
  const Children c(tree, ids);
  KeyWriter w(tree, id);
  switch (rule->second) {
    case Rule::kIf:
      // A leading DeclStmt is taken as the init part only if a condition and a branch can still
      // follow. Children DeclStmt, condition, then give init 0, condition 1, then 2 and no "else";
      // without the DeclStmt, condition, then, else are 0, 1, 2.
      if (c.kind(0) == "DeclStmt" && c.size() >= 3) {
        w.nth("init", c, 0);
        w.nth("condition", c, 1);
        w.nth("then", c, 2);
        w.nth("else", c, 3);
      } else {
        w.nth("condition", c, 0);
        w.nth("then", c, 1);
        w.nth("else", c, 2);
      }
      break;
    case Rule::kSwitch:
      // Two children are enough here, because the body is found by its kind and not by its
      // position.
      if (c.kind(0) == "DeclStmt" && c.size() >= 2) {
        w.nth("init", c, 0);
        w.nth("condition", c, 1);
      } else {
        w.child("condition", c.first_not_of({"DeclStmt"}));
      }
      w.child("body", c.first_of({"CompoundStmt"}));
      break;
    case Rule::kDo:
      w.nth("body", c, 0);
      w.nth("condition", c, 1);
      break;
    case Rule::kWhile:
      w.nth("condition", c, 0);
      w.nth("body", c, 1);
      break;
    case Rule::kFor:
      // By position, whatever parts of the header are missing.
      w.nth("init", c, 0);
      w.nth("condition", c, 1);
      w.nth("increment", c, 2);
      w.nth("body", c, 3);
      break;
    case Rule::kRangeFor:
      w.nth("declaration", c, 0);
      w.nth("range", c, 1);
      w.nth("body", c, 2);
      break;
    case Rule::kCase: w.nth("value", c, 0); break;
    case Rule::kStmt: w.nth("stmt", c, 0); break;
    case Rule::kReturn: w.nth("expr", c, 0); break;
    case Rule::kTry:
      w.child("body", c.first_of({"CompoundStmt"}));
      w.list("catches", c.of_kind("CatchStmt"));
      break;
    case Rule::kCatch: {
      w.child("body", c.first_of({"CompoundStmt"}));
      // The type is copied as text from the declared variable. With no VarDecl child, or no string
      // in its "type" field, "caughtType" is left out.
      if (auto var = c.first_of({"VarDecl"})) {
        const FieldValue* type = c.node(*var).find("type");
        if (type != nullptr && std::holds_alternative<std::string>(*type)) {
          w.text("caughtType", std::get<std::string>(*type));
        }
      }
      break;
    }
    // References to the declared type come before the initialiser among the children, so they are
    // skipped to reach it.
    case Rule::kVarDecl: w.child("init", c.first_not_of({"TypeRef", "TemplateRef"})); break;
    case Rule::kFunction:
    case Rule::kConstructor:
      // "params" is written even when empty, so a function with a body but no parameters has an
      // empty list. Function templates and lambdas leave the key out in that case.
      w.list("params", c.of_kind("ParamDecl"), /*even_empty=*/true);
      w.child("body", c.first_of({"CompoundStmt"}));
      if (rule->second == Rule::kConstructor) w.list("initializerList", c.member_refs());
      break;
    case Rule::kFunctionTemplate:
      write_function_template_keys(c, w);
      w.list("params", c.of_kind("ParamDecl"));
      w.child("body", c.first_of({"CompoundStmt"}));
      break;
    case Rule::kClassTemplate: write_function_template_keys(c, w); break;
    case Rule::kLambda:
      w.child("body", c.first_of({"CompoundStmt"}));
      w.list("params", c.of_kind("ParamDecl"));
      break;
    case Rule::kCall: {
      w.nth("callee", c, 0);
      const Node& callee = c.node(0);
      // For a call through a member, the receiver is the name of the member expression's first
      // child: with callee obj.run and a first child named "obj", it is "obj". It is stored as
      // text because that node is a grandchild and has no position in this node's children.
      if (callee.kind == "MemberRefExpr" && !callee.children.empty()) {
        w.text("receiver", tree.node(callee.children[0]).name);
      }
      // Child 0 is the callee, so the arguments start at 1: three children give args 1 and 2, and
      // a call with only a callee gets no "args".
      if (c.size() >= 2) w.list("args", c.from(1));
      break;
    }
    // There is no callee to set apart here, so every child is listed, whatever its kind.
    case Rule::kNew: w.list("args", c.from(0), /*even_empty=*/true); break;
    case Rule::kInitList: w.list("elements", c.from(0), /*even_empty=*/true); break;
    case Rule::kBinary:
      w.nth("lhs", c, 0);
      w.nth("rhs", c, 1);
      break;
    case Rule::kOperand: w.nth("operand", c, 0); break;
    case Rule::kConditional:
      w.nth("condition", c, 0);
      w.nth("then", c, 1);
      w.nth("else", c, 2);
      break;
    case Rule::kParen: w.nth("inner", c, 0); break;
    // A member reference without children has returned at the top, so it has no "base".
    case Rule::kMemberRef: w.nth("base", c, 0); break;
    case Rule::kSubscript:
      w.nth("array", c, 0);
      w.nth("index", c, 1);
      break;
    case Rule::kCast: w.nth("expr", c, 0); break;
  }
}

}  // namespace tessary::cpp_parser
