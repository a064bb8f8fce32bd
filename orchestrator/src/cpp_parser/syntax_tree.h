// SyntaxTree: the C/C++ syntax tree as the front-end builds it, and its
// compact JSON text.
//
// The text of the tree is one root object {"children":[...],"kind":
// "TranslationUnit","name":file} whose children are node objects; a node
// object holds "kind", "name", "line", "column", "endLine", "endColumn",
// "children" (only when it has children) and its attribute and child keys.
// A child key (a node's body, condition, operands, ...) names a child by its
// 0-based position in the node's "children" (an array key names several, in
// order), so every node's text appears exactly once and the text grows
// linearly with the source. Every node knows the exact length of its text,
// which lets the builder refuse a tree that outgrows its limit before any
// text exists and lets the text be written in one allocation.
//
// Text: no white space; object keys in ascending byte order; strings with
// the escapes \" \\ \b \t \n \f \r and \u00XX for the other bytes below
// 0x20, every other byte as it is. Writing is iterative, so a deep tree
// needs no deep stack.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessary::cpp_parser {

using NodeId = uint32_t;

// A field value naming one child of the node by its position in
// "children", or several children, in order.
struct ChildPos {
  uint32_t index;
};
struct ChildPosList {
  std::vector<uint32_t> indices;
};
using FieldValue = std::variant<bool, int64_t, uint64_t, std::string, ChildPos, ChildPosList>;

struct Field {
  std::string_view key;  // a literal: keys are never built at run time
  FieldValue value;
};

struct Node {
  std::string_view kind;  // a literal from the kind table
  std::string name;
  uint32_t line = 0;
  uint32_t column = 0;
  uint32_t end_line = 0;
  uint32_t end_column = 0;
  std::vector<NodeId> children;
  std::vector<Field> fields;  // attribute and child keys, ascending by key, one per key
  uint64_t text_bytes = 0;    // length of the node's text, set by SyntaxTree::measure

  // The value under `key`, or null.
  const FieldValue* find(std::string_view key) const;
};

class SyntaxTree {
 public:
  explicit SyntaxTree(std::string file_name) : file_name_(std::move(file_name)) {}

  NodeId add(Node node);
  Node& node(NodeId id) { return nodes_[id]; }
  const Node& node(NodeId id) const { return nodes_[id]; }
  size_t node_count() const { return nodes_.size(); }

  // Writes `key` into the node, replacing a value already there. `key` is
  // never one of the keys every node has ("kind", "children", ...).
  void set(NodeId id, std::string_view key, FieldValue value);

  // Computes, stores and returns the length of the node's text. Its
  // children must have been measured before. Saturates instead of wrapping
  // (lengths that large are refused long before).
  uint64_t measure(NodeId id);

  // The root's children, in order.
  std::vector<NodeId>& top() { return top_; }
  const std::vector<NodeId>& top() const { return top_; }
  const std::string& file_name() const { return file_name_; }

  // Length of the root's text (its nodes measured).
  uint64_t text_bytes() const;
  // The root's text.
  std::string text() const;
  // One node's text.
  std::string node_text(NodeId id) const;

 private:
  void write_node(NodeId id, std::string& out) const;

  std::string file_name_;
  std::vector<Node> nodes_;
  std::vector<NodeId> top_;
};

// Length of `text` as a JSON string, quotes included.
uint64_t json_string_bytes(std::string_view text);
// Appends `text` as a JSON string.
void append_json_string(std::string& out, std::string_view text);

}  // namespace tessary::cpp_parser
