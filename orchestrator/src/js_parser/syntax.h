// The JavaScript, TypeScript and TSX grammars' concrete syntax trees as the
// converter reads them: node kinds and fields as small enums (one array
// lookup per node instead of name comparisons) and the children of a node
// in source order.
//
// The tables are built once per process and grammar and are immutable, so
// they can be read from any thread. A parser or tree cursor is not
// thread-safe: each conversion uses its own.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "tree_sitter_grammars.h"

namespace tessary::js_parser {

// Named node kinds of the three grammars; anonymous tokens map to kToken.
#define JS_NAMED_KINDS(X)                                                                                         \
  X(abstract_class_declaration) X(abstract_method_signature) X(accessibility_modifier)                           \
  X(adding_type_annotation) X(ambient_declaration) X(arguments) X(array) X(array_pattern) X(array_type)          \
  X(arrow_function) X(as_expression) X(asserts) X(asserts_annotation) X(assignment_expression)                   \
  X(assignment_pattern) X(augmented_assignment_expression) X(await_expression) X(binary_expression)              \
  X(break_statement) X(call_expression) X(call_signature) X(catch_clause) X(class) X(class_body)                 \
  X(class_declaration) X(class_heritage) X(class_static_block) X(comment) X(computed_property_name)              \
  X(conditional_type) X(constraint) X(construct_signature) X(constructor_type) X(continue_statement)             \
  X(debugger_statement) X(decorator) X(default_type) X(do_statement) X(else_clause) X(empty_statement)           \
  X(enum_assignment) X(enum_body) X(enum_declaration) X(escape_sequence) X(existential_type) X(export_clause)    \
  X(export_specifier) X(export_statement) X(expression_statement) X(extends_clause) X(extends_type_clause)       \
  X(false) X(field_definition) X(finally_clause) X(flow_maybe_type) X(for_in_statement) X(for_statement)         \
  X(formal_parameters) X(function_declaration) X(function_expression) X(function_signature) X(function_type)     \
  X(generator_function) X(generator_function_declaration) X(generic_type) X(hash_bang_line)                      \
  X(html_character_reference) X(html_comment) X(identifier) X(if_statement) X(implements_clause) X(import)       \
  X(import_alias) X(import_attribute) X(import_clause) X(import_require_clause) X(import_specifier)              \
  X(import_statement) X(index_signature) X(index_type_query) X(infer_type) X(instantiation_expression)           \
  X(interface_body) X(interface_declaration) X(internal_module) X(intersection_type) X(jsx_attribute)            \
  X(jsx_closing_element) X(jsx_element) X(jsx_expression) X(jsx_namespace_name) X(jsx_opening_element)           \
  X(jsx_self_closing_element) X(jsx_text) X(labeled_statement) X(lexical_declaration) X(literal_type)            \
  X(lookup_type) X(mapped_type_clause) X(member_expression) X(meta_property) X(method_definition)                \
  X(method_signature) X(module) X(named_imports) X(namespace_export) X(namespace_import) X(nested_identifier)    \
  X(nested_type_identifier) X(new_expression) X(non_null_expression) X(null) X(number) X(object)                 \
  X(object_assignment_pattern) X(object_pattern) X(object_type) X(omitting_type_annotation)                      \
  X(opting_type_annotation) X(optional_chain) X(optional_parameter) X(optional_type) X(override_modifier)        \
  X(pair) X(pair_pattern) X(parenthesized_expression) X(parenthesized_type) X(predefined_type)                   \
  X(private_property_identifier) X(program) X(property_identifier) X(property_signature)                         \
  X(public_field_definition) X(readonly_type) X(regex) X(regex_flags) X(regex_pattern) X(required_parameter)     \
  X(rest_pattern) X(rest_type) X(return_statement) X(satisfies_expression) X(sequence_expression)                \
  X(shorthand_property_identifier) X(shorthand_property_identifier_pattern) X(spread_element)                    \
  X(statement_block) X(statement_identifier) X(string) X(string_fragment) X(subscript_expression) X(super)       \
  X(switch_body) X(switch_case) X(switch_default) X(switch_statement) X(template_literal_type)                   \
  X(template_string) X(template_substitution) X(template_type) X(ternary_expression) X(this) X(this_type)        \
  X(throw_statement) X(true) X(try_statement) X(tuple_type) X(type_alias_declaration) X(type_annotation)         \
  X(type_arguments) X(type_assertion) X(type_identifier) X(type_parameter) X(type_parameters)                    \
  X(type_predicate) X(type_predicate_annotation) X(type_query) X(unary_expression) X(undefined) X(union_type)    \
  X(update_expression) X(using_declaration) X(variable_declaration) X(variable_declarator) X(while_statement)    \
  X(with_statement) X(yield_expression)

enum class Kind : uint8_t {
  kOther,
  kToken,
  kError,
#define JS_KIND_ENUM(name) k_##name,
  JS_NAMED_KINDS(JS_KIND_ENUM)
#undef JS_KIND_ENUM
};

#define JS_FIELDS(X)                                                                                           \
  X(alias) X(alternative) X(argument) X(arguments) X(attribute) X(body) X(close_tag) X(condition)             \
  X(consequence) X(constraint) X(constructor) X(declaration) X(decorator) X(finalizer) X(flags) X(function)   \
  X(handler) X(increment) X(index) X(index_type) X(initializer) X(key) X(kind) X(label) X(left) X(member)     \
  X(module) X(name) X(object) X(open_tag) X(operator) X(optional_chain) X(parameter) X(parameters)            \
  X(pattern) X(property) X(return_type) X(right) X(sign) X(source) X(type) X(type_arguments)                  \
  X(type_parameters) X(value)

enum class Field : uint8_t {
  kNone,
#define JS_FIELD_ENUM(name) f_##name,
  JS_FIELDS(JS_FIELD_ENUM)
#undef JS_FIELD_ENUM
};

// The grammar a file is parsed with.
enum class Grammar { kJavaScript, kTypeScript, kTsx };

const TSLanguage* language_of(Grammar grammar);

// Symbol and field-id tables of one grammar.
class SyntaxTables {
 public:
  static const SyntaxTables& of(Grammar grammar);

  Kind kind(TSNode node) const {
    if (ts_node_is_error(node)) return Kind::kError;
    const TSSymbol symbol = ts_node_symbol(node);
    return symbol < kinds_.size() ? kinds_[symbol] : Kind::kOther;
  }
  Field field(TSFieldId id) const { return id < fields_.size() ? fields_[id] : Field::kNone; }

 private:
  explicit SyntaxTables(const TSLanguage* language);
  std::vector<Kind> kinds_;
  std::vector<Field> fields_;
};

// One child of a node: the node, its kind and the field it fills.
struct Child {
  TSNode node{};
  Kind kind = Kind::kOther;
  Field field = Field::kNone;
  uint32_t start() const { return ts_node_start_byte(node); }
  uint32_t end() const { return ts_node_end_byte(node); }
  bool named() const { return kind != Kind::kToken; }
};

// The children of one node in source order, comments left out; small lists
// live inline.
class Kids {
 public:
  Kids() = default;
  Kids(const Kids&) = delete;
  Kids& operator=(const Kids&) = delete;

  void push(const Child& child) {
    if (size_ < kInline) {
      inline_[size_] = child;
    } else {
      heap_.push_back(child);
    }
    ++size_;
  }
  void clear() {
    size_ = 0;
    heap_.clear();
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Child& operator[](size_t i) const { return i < kInline ? inline_[i] : heap_[i - kInline]; }

  // The first child filling `field`, or nothing.
  const Child* field(Field field) const;
  // The first child of `kind`, or nothing.
  const Child* find(Kind kind) const;
  bool has(Kind kind) const { return find(kind) != nullptr; }

 private:
  static constexpr size_t kInline = 16;
  Child inline_[kInline];
  std::vector<Child> heap_;
  size_t size_ = 0;
};

// Reads the children of nodes with one reusable cursor. Not thread-safe.
class ChildReader {
 public:
  ChildReader(const SyntaxTables& tables, TSNode root);
  ~ChildReader();
  ChildReader(const ChildReader&) = delete;
  ChildReader& operator=(const ChildReader&) = delete;

  void read(TSNode node, Kids& out);
  Child child_of(TSNode node) const { return Child{node, tables_.kind(node), Field::kNone}; }
  const SyntaxTables& tables() const { return tables_; }

 private:
  const SyntaxTables& tables_;
  TSTreeCursor cursor_;
};

}  // namespace tessary::js_parser
