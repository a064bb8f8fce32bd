// The TypeScript-ESTree syntax tree of one file, built in an arena owned by
// one Tree and written out by write_program (writer.h).
//
// Node types and the keys each type carries come from tables generated at
// build time from the published node definitions: every node gets one slot
// per key of its type, and a slot the converter leaves unset is written with
// the key's empty value ([] / false / null), or left out when the key
// belongs only to some forms of the type. Values are small handles: texts
// view memory that outlives the tree (the source text, static strings) or
// copies the tree owns.
//
// Not thread-safe; one Tree per conversion, released in one piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "node_tables.inc"

namespace tessary::js_parser {

enum class NodeType : uint16_t {
#define ESTREE_TYPE_ENUM(name) name,
  ESTREE_NODE_TYPES(ESTREE_TYPE_ENUM)
#undef ESTREE_TYPE_ENUM
};

enum class Key : uint16_t {
#define ESTREE_KEY_ENUM(name) k_##name,
  ESTREE_KEYS(ESTREE_KEY_ENUM)
#undef ESTREE_KEY_ENUM
};

// What an unset key is written as.
enum class Empty : uint8_t { kNull, kFalse, kArray };

struct KeySpec {
  Key key;
  Empty empty;
  bool always;  // false: written only when set
};

std::string_view node_type_name(NodeType type);
std::string_view key_name(Key key);
// The keys of `type` in the order they are written.
std::span<const KeySpec> key_specs(NodeType type);

// One value: null, a boolean, a number, a text, a node, an array of values
// or a plain object (keys and values, no type or position).
struct Value {
  enum class Kind : uint8_t { kUnset, kNull, kBool, kNumber, kString, kNode, kArray, kObject };
  Kind kind = Kind::kUnset;
  uint32_t size = 0;  // kString: bytes; kArray: items; kObject: members
  union {
    bool flag;
    double number;
    const char* chars;
    uint32_t index;  // kNode: node; kArray: first item; kObject: first member
  };
  Value() : number(0) {}

  static Value null() {
    Value v;
    v.kind = Kind::kNull;
    return v;
  }
  static Value boolean(bool b) {
    Value v;
    v.kind = Kind::kBool;
    v.flag = b;
    return v;
  }
  static Value num(double d) {
    Value v;
    v.kind = Kind::kNumber;
    v.number = d;
    return v;
  }
  // A text that must outlive the tree.
  static Value text(std::string_view s) {
    Value v;
    v.kind = Kind::kString;
    v.chars = s.data();
    v.size = static_cast<uint32_t>(s.size());
    return v;
  }
  bool is_set() const { return kind != Kind::kUnset; }
  bool is_node() const { return kind == Kind::kNode; }
  bool is_null() const { return kind == Kind::kNull || kind == Kind::kUnset; }
  std::string_view str() const { return kind == Kind::kString ? std::string_view(chars, size) : std::string_view(); }
};

// Handle of one node; 0 is "no node" (written as null).
struct NodeRef {
  uint32_t index = 0;
  explicit operator bool() const { return index != 0; }
  bool operator==(const NodeRef&) const = default;
};

struct Member {
  std::string_view key;
  Value value;
};

class Tree {
 public:
  // `source_bytes` sizes the arena up front, so that it rarely grows.
  explicit Tree(size_t source_bytes = 0);
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  // A node of `type` spanning bytes [start, end), every key unset.
  NodeRef node(NodeType type, uint32_t start, uint32_t end);
  // Sets `key` of `node`; a key the type does not carry is a programming
  // error (std::logic_error).
  void set(NodeRef node, Key key, Value value);
  // Sets `key` when the type carries it; false otherwise.
  bool try_set(NodeRef node, Key key, Value value);
  Value get(NodeRef node, Key key) const;
  bool has(NodeRef node, Key key) const { return get(node, key).is_set(); }

  NodeType type(NodeRef node) const { return nodes_[node.index].type; }
  uint32_t start(NodeRef node) const { return nodes_[node.index].start; }
  uint32_t end(NodeRef node) const { return nodes_[node.index].end; }
  void set_span(NodeRef node, uint32_t start, uint32_t end) {
    nodes_[node.index].start = start;
    nodes_[node.index].end = end;
  }

  // Values.
  static Value ref(NodeRef node);
  Value copy(std::string text);
  // Building an array whose items are made one after another while other
  // arrays may be built in between: note mark(), push() each item, then
  // array_from(mark) takes the items pushed since the mark.
  size_t mark() const { return pending_.size(); }
  void push(Value item) { pending_.push_back(item); }
  void push(NodeRef node) { pending_.push_back(ref(node)); }
  Value array_from(size_t mark);
  Value empty_array() { return array_from(mark()); }
  Value object(std::initializer_list<Member> members);

  // Read access for the writer and tests.
  struct NodeData {
    NodeType type;
    uint32_t start;
    uint32_t end;
    uint32_t first_slot;
  };
  const NodeData& data(NodeRef node) const { return nodes_[node.index]; }
  const Value& slot(uint32_t index) const { return slots_[index]; }
  const Value& item(uint32_t index) const { return items_[index]; }
  const Member& member(uint32_t index) const { return members_[index]; }

 private:
  int slot_of(NodeType type, Key key) const;

  std::vector<NodeData> nodes_;
  std::vector<Value> slots_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  std::vector<Value> pending_;
  std::deque<std::string> owned_;
};

}  // namespace tessary::js_parser
