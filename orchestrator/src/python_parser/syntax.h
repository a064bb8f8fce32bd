// The Python grammar's concrete syntax tree as the converter reads it: node
// kinds and fields as small enums (one array lookup per node instead of name
// comparisons), the children of a node in source order, and the parse of one
// source text with the first syntax error located.
//
// The tables are built once per process from the grammar and are immutable,
// so they can be read from any thread. A parser or tree cursor is not
// thread-safe: each parse uses its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tree_sitter_grammars.h"

namespace tessary::python_parser {

// Node kinds the converter tells apart. Grammar nodes without a rule map to
// kOther; anonymous tokens it never singles out map to kToken.
#define PYTHON_NAMED_KINDS(X)                                                                                     \
  X(aliased_import) X(argument_list) X(as_pattern) X(as_pattern_target) X(assert_statement) X(assignment)        \
  X(attribute) X(augmented_assignment) X(await) X(binary_operator) X(block) X(boolean_operator)                  \
  X(break_statement) X(call) X(case_clause) X(case_pattern) X(chevron) X(class_definition) X(class_pattern)      \
  X(comment) X(comparison_operator) X(complex_pattern) X(concatenated_string) X(conditional_expression)          \
  X(constrained_type) X(continue_statement) X(decorated_definition) X(decorator) X(default_parameter)            \
  X(delete_statement) X(dict_pattern) X(dictionary) X(dictionary_comprehension) X(dictionary_splat)              \
  X(dictionary_splat_pattern) X(dotted_name) X(elif_clause) X(ellipsis) X(else_clause) X(except_clause)          \
  X(exec_statement) X(expression_list) X(expression_statement) X(false) X(finally_clause) X(float)               \
  X(for_in_clause) X(for_statement) X(format_expression) X(format_specifier) X(function_definition)              \
  X(future_import_statement) X(generator_expression) X(generic_type) X(global_statement) X(identifier)           \
  X(if_clause) X(if_statement) X(import_from_statement) X(import_prefix) X(import_statement) X(integer)          \
  X(interpolation) X(keyword_argument) X(keyword_pattern) X(keyword_separator) X(lambda) X(lambda_parameters)    \
  X(line_continuation) X(list) X(list_comprehension) X(list_pattern) X(list_splat) X(list_splat_pattern)         \
  X(match_statement) X(member_type) X(module) X(named_expression) X(none) X(nonlocal_statement) X(not_operator)  \
  X(pair) X(parameters) X(parenthesized_expression) X(pass_statement) X(pattern_list) X(positional_separator)    \
  X(print_statement) X(raise_statement) X(relative_import) X(return_statement) X(set) X(set_comprehension)       \
  X(slice) X(splat_pattern) X(splat_type) X(string) X(string_content) X(string_end) X(string_start)              \
  X(subscript) X(true) X(try_statement) X(tuple) X(tuple_pattern) X(type) X(type_alias_statement)                \
  X(type_conversion) X(type_parameter) X(typed_default_parameter) X(typed_parameter) X(unary_operator)           \
  X(union_pattern) X(union_type) X(while_statement) X(wildcard_import) X(with_clause) X(with_item)               \
  X(with_statement) X(yield)

enum class Kind : uint8_t {
  kOther,
  kToken,
  kError,
#define PYTHON_KIND_ENUM(name) k_##name,
  PYTHON_NAMED_KINDS(PYTHON_KIND_ENUM)
#undef PYTHON_KIND_ENUM
  // Anonymous tokens the converter looks for.
  kAsync,
  kStar,
  kDoubleStar,
  kComma,
  kColon,
  kEquals,
  kMinus,
  kPipe,
  kUnderscore,
  kFrom,
  kLeftParen,
  kLeftBracket,
  kAs,
  kDot,
};

// Fields the converter reads; kNone for a child outside any field.
#define PYTHON_FIELDS(X)                                                                                   \
  X(alias) X(alternative) X(argument) X(arguments) X(attribute) X(body) X(cause) X(code) X(condition)    \
  X(consequence) X(definition) X(expression) X(format_specifier) X(function) X(guard) X(key) X(left)     \
  X(module_name) X(name) X(object) X(operator) X(operators) X(parameters) X(return_type) X(right)        \
  X(subject) X(subscript) X(superclasses) X(type) X(type_conversion) X(type_parameters) X(value)

enum class Field : uint8_t {
  kNone,
#define PYTHON_FIELD_ENUM(name) f_##name,
  PYTHON_FIELDS(PYTHON_FIELD_ENUM)
#undef PYTHON_FIELD_ENUM
};

// Symbol and field-id tables of the Python grammar.
class SyntaxTables {
 public:
  static const SyntaxTables& python();

  Kind kind(TSNode node) const {
    const TSSymbol symbol = ts_node_symbol(node);
    return symbol < kinds_.size() ? kinds_[symbol] : Kind::kOther;
  }
  Field field(TSFieldId id) const { return id < fields_.size() ? fields_[id] : Field::kNone; }

 private:
  SyntaxTables();
  std::vector<Kind> kinds_;
  std::vector<Field> fields_;
};

// One child of a node: the node, its kind and the field it fills.
struct Child {
  TSNode node;
  Kind kind;
  Field field;
  uint32_t start() const { return ts_node_start_byte(node); }
  uint32_t end() const { return ts_node_end_byte(node); }
};

// The children of one node in source order, comments and line
// continuations left out; small lists live inline.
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
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const Child& operator[](size_t i) const { return i < kInline ? inline_[i] : heap_[i - kInline]; }

  // The first child filling `field`, or nothing.
  const Child* field(Field field) const;
  // The first child of `kind`, or nothing.
  const Child* find(Kind kind) const;
  bool has(Kind kind) const { return find(kind) != nullptr; }
  // Index of the first child of `kind` at or after `from`, or size().
  size_t index_of(Kind kind, size_t from = 0) const;

 private:
  static constexpr size_t kInline = 8;
  Child inline_[kInline];
  std::vector<Child> heap_;
  size_t size_ = 0;
};

// Reads the children of nodes with one reusable cursor. Not thread-safe.
class ChildReader {
 public:
  explicit ChildReader(TSNode root);
  ~ChildReader();
  ChildReader(const ChildReader&) = delete;
  ChildReader& operator=(const ChildReader&) = delete;

  // Fills `out` with the children of `node`.
  void read(TSNode node, Kids& out);

 private:
  TSTreeCursor cursor_;
};

// The tree of one parse and the first syntax error in it, if any.
struct ParsedSource {
  tree_sitter::TreePtr tree;
  // "{description} at byte offset {offset}" of the first ERROR or MISSING
  // node in source order; empty when the tree has none.
  std::string error;
};

// Parses `source` as a whole Python module. Only a line feed ends a line
// for positions, but Python also ends a line at a lone carriage return: the
// grammar is handed a copy in which each lone CR is a LF (same length, so
// every offset stays valid for `source`). `type_names` are offsets of the
// soft keyword "type" that must be read as a name (see
// misread_type_statements); the grammar sees another name of the same
// length there. Fails only when the parser cannot be created or the text is
// too large for 32-bit offsets (the error text says which).
ParsedSource parse_python(std::string_view source, const std::vector<uint32_t>& type_names = {});

// The grammar reads a line such as `type(x).attr = 1` as a type alias
// statement whose left side is not a name. Python reads "type" there as
// the name of the built-in. Returns the offsets of the "type" keyword of
// every such statement in the tree, in source order.
std::vector<uint32_t> misread_type_statements(TSNode root);

}  // namespace tessary::python_parser
