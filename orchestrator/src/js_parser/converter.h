// Converter: the grammar's concrete syntax tree of one JavaScript or
// TypeScript file to its TypeScript-ESTree tree (statements, expressions,
// patterns, classes, modules, JSX, TypeScript declarations and types).
//
// The grammars accept a little more than the languages and recover from
// errors with ERROR and MISSING nodes; the conversion skips what it cannot
// read and reports it as a diagnostic, so a tree always comes out. It also
// settles the module kind of a file whose extension leaves it open.
//
// Internal to js_parser: one Converter per conversion, used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "js_parser/estree.h"
#include "js_parser/source_type.h"
#include "js_parser/syntax.h"
#include "js_parser/writer.h"

namespace tessary::js_parser {

class Converter {
 public:
  // Nesting beyond which subtrees are dropped with a diagnostic, so that
  // the converter and the writer stay within their stack.
  static constexpr int kMaxDepth = 4000;

  Converter(std::string_view source, const SourceType& type, Grammar grammar, Tree& tree, TSNode root);

  // The Program node; afterwards module_kind() and diagnostics() are set.
  NodeRef program(TSNode root);
  ModuleKind module_kind() const { return module_kind_; }
  const Hashbang* hashbang() const { return has_hashbang_ ? &hashbang_ : nullptr; }
  std::vector<std::string>& diagnostics() { return diagnostics_; }

  // Statements (convert_statements.cc).
  NodeRef statement(const Child& stmt);
  void statements(const Kids& kids, size_t from, size_t mark, bool directives);
  NodeRef block(const Child& block);
  NodeRef variable_declaration(const Child& decl);
  NodeRef function(const Child& fn, NodeType type);

  // Expressions and patterns (convert_expressions.cc).
  NodeRef expression(const Child& expr);
  // An expression that may continue an optional chain: not wrapped in a
  // ChainExpression; `in_chain` tells whether it is part of one.
  NodeRef chain_part(const Child& expr, bool& in_chain);
  NodeRef pattern(const Child& target);
  NodeRef non_null_of_binary(const Child& binary, uint32_t end);
  // A chain part that non_null_of_binary turned into a binary expression,
  // the operand a member access or call after it applies to, and the
  // re-attachment of that access or call.
  bool is_rotated(const Child& part, NodeRef converted) const;
  NodeRef attach_point(NodeRef rotated) const;
  NodeRef attach_rotated(NodeRef rotated, NodeRef postfix, Key key, uint32_t end);
  NodeRef identifier(const Child& name);
  NodeRef identifier_at(std::string_view name, uint32_t start, uint32_t end);
  NodeRef literal(const Child& lit);
  NodeRef property_key(const Child& key, bool& computed);
  void parameters(const Child* params, NodeRef fn);
  NodeRef parameter(const Child& param);
  NodeRef arguments(const Child& args, NodeRef call);
  NodeRef template_literal(const Child& tpl);
  NodeRef object(const Child& obj);
  NodeRef method_function(const Kids& kids, uint32_t start, uint32_t end, bool has_body);

  // Classes (convert_classes.cc).
  NodeRef class_node(const Child& cls, NodeType type);
  NodeRef decorator(const Child& dec);

  // Modules (convert_modules.cc).
  NodeRef import_statement(const Child& stmt);
  NodeRef export_statement(const Child& stmt);

  // TypeScript declarations and types (convert_types.cc).
  NodeRef ts_type(const Child& type);
  NodeRef type_annotation(const Child& annotation);
  NodeRef type_parameters(const Child& params);
  NodeRef type_arguments(const Child& args);
  NodeRef interface_declaration(const Child& decl);
  NodeRef type_alias(const Child& decl);
  NodeRef enum_declaration(const Child& decl);
  NodeRef module_declaration(const Child& decl);
  NodeRef ambient(const Child& decl);
  NodeRef type_member(const Child& member, uint32_t end);
  NodeRef entity_name(const Child& name);
  // `readonly`/`keyof` over a union or intersection the grammar gave them:
  // the operator applied to the first member.
  NodeRef operator_on_first(const Child& op, const Child& list);
  NodeRef import_type(const Child& c);
  // A class implements or interface extends entry (TSClassImplements,
  // TSInterfaceHeritage).
  NodeRef heritage(const Child& type, NodeType node_type);

  // JSX (convert_jsx.cc).
  NodeRef jsx(const Child& element);

  // Shared pieces (converter.cc).
  std::string_view text(TSNode node) const;
  std::string_view text(uint32_t start, uint32_t end) const { return source_.substr(start, end - start); }
  std::string_view text(const Child& c) const { return text(c.node); }
  Child child_of(TSNode node) const { return reader_.child_of(node); }
  void read(TSNode node, Kids& out) { reader_.read(node, out); }
  void read(const Child& c, Kids& out) { reader_.read(c.node, out); }
  NodeRef make(NodeType type, const Child& c) { return tree_.node(type, c.start(), c.end()); }
  NodeRef make(NodeType type, uint32_t start, uint32_t end) { return tree_.node(type, start, end); }
  // Setting a key that the node's type does not carry (a form the grammar
  // lets through where the language has none, such as a type annotation on
  // a member expression) leaves the node as it is.
  void set(NodeRef node, Key key, NodeRef value) { set(node, key, Tree::ref(value)); }
  void set(NodeRef node, Key key, Value value) {
    if (node) tree_.try_set(node, key, value);
  }
  void set(NodeRef node, Key key, bool value) { set(node, key, Value::boolean(value)); }
  void set_text(NodeRef node, Key key, std::string_view static_text) { set(node, key, Value::text(static_text)); }
  Tree& tree() { return tree_; }
  const SourceType& source_type() const { return type_; }
  void diagnostic(std::string message) { diagnostics_.push_back(std::move(message)); }
  // The first non-comment byte at or after `offset` (the start of the
  // next token).
  uint32_t skip_trivia(uint32_t offset) const;
  // The end of a class or type member: past a directly following ";" or ","
  // before `limit`.
  uint32_t member_end(uint32_t end, uint32_t limit) const;
  bool is_token(const Child& c, std::string_view token) const { return c.kind == Kind::kToken && text(c) == token; }
  void note_module_syntax() { module_syntax_ = true; }
  // An ERROR node the converter reads as valid syntax that the grammar
  // lacks (`export type *`, `global { }` inside a module declaration): it
  // yields no diagnostic.
  void accept_error(const Child& error) { accepted_errors_.push_back(error.start()); }
  void accept_error_at(uint32_t offset) { accepted_errors_.push_back(offset); }

  // Runs `convert` one nesting level deeper, refusing past kMaxDepth.
  template <class F>
  NodeRef nested(const Child& c, F&& convert) {
    if (depth_ >= kMaxDepth) {
      if (!too_deep_) diagnostic("Nesting too deep; the rest of the subtree is left out");
      too_deep_ = true;
      return NodeRef{};
    }
    ++depth_;
    NodeRef result;
    if (depth_ == kDeepStackDepth && !on_deep_stack_) {
      // Deep nesting: the rest of this subtree continues on a stack of its
      // own, large enough for kMaxDepth levels.
      on_deep_stack_ = true;
      try {
        run_deep([&] { result = convert(); });
      } catch (...) {
        on_deep_stack_ = false;
        --depth_;
        throw;
      }
      on_deep_stack_ = false;
    } else {
      result = convert();
    }
    --depth_;
    (void)c;
    return result;
  }

 private:
  static constexpr int kDeepStackDepth = 150;
  static void run_deep(const std::function<void()>& fn);
  void collect_errors(TSNode node);
  std::string_view source_;
  SourceType type_;
  Grammar grammar_;
  Tree& tree_;
  ChildReader reader_;
  std::vector<std::string> diagnostics_;
  ModuleKind module_kind_ = ModuleKind::kScript;
  bool module_syntax_ = false;
  bool has_hashbang_ = false;
  Hashbang hashbang_;
  int depth_ = 0;
  bool too_deep_ = false;
  bool on_deep_stack_ = false;
  std::vector<uint32_t> accepted_errors_;
};

}  // namespace tessary::js_parser
