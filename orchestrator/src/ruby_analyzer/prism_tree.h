// PrismTree: the prism syntax tree of one Ruby source, decoded from prism's
// serialized form into flat arrays, and Node, a cheap handle on one node.
//
// Fields are read by the index that the generated node table gives them
// (prism_table::field::<Kind>::<name>), so the visitor names fields the way
// prism documents them. Texts come back as the raw bytes of the source or of
// the serialized tree; callers decode them. A tree keeps a view of the source
// it was parsed from: the source must outlive the tree, and nodes are valid
// while their tree stays where it is (moving a tree invalidates them).
// Decoding is iterative, so nesting depth never exhausts the stack.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "prism_node_table.h"

namespace tessary::ruby_analyzer {

namespace prism = ::tessary::prism_table;

class PrismTree;
class NodeList;

class Node {
 public:
  Node() = default;

  // False for an absent optional child.
  explicit operator bool() const { return tree_ != nullptr; }

  prism::NodeKind kind() const;
  // Byte offsets of the node's location: start and one past its end.
  uint32_t start() const;
  uint32_t end() const;
  uint32_t flags() const;
  // The source bytes of the node's location.
  std::string_view source_text() const;

  // A Node or OptionalNode field; an empty Node when absent.
  Node child(uint8_t field) const;
  // A NodeList field.
  NodeList list(uint8_t field) const;
  // A Constant or OptionalConstant field's bytes; empty when absent.
  std::string_view constant(uint8_t field) const;
  bool has_constant(uint8_t field) const;
  // A String field's bytes (the unescaped value).
  std::string_view string(uint8_t field) const;
  // A UInt8 or UInt32 field.
  uint32_t number(uint8_t field) const;

  bool operator==(const Node& other) const {
    return tree_ == other.tree_ && index_ == other.index_;
  }

 private:
  friend class PrismTree;
  friend class NodeList;
  Node(const PrismTree* tree, uint32_t index) : tree_(tree), index_(index) {}
  const PrismTree* tree_ = nullptr;
  uint32_t index_ = 0;
};

// The elements of a NodeList field, in order.
class NodeList {
 public:
  class iterator {
   public:
    Node operator*() const;
    iterator& operator++() {
      ++at_;
      return *this;
    }
    bool operator!=(const iterator& other) const { return at_ != other.at_; }

   private:
    friend class NodeList;
    iterator(const PrismTree* tree, uint32_t at) : tree_(tree), at_(at) {}
    const PrismTree* tree_;
    uint32_t at_;
  };

  NodeList() = default;
  uint32_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  Node operator[](uint32_t i) const;
  iterator begin() const { return iterator(tree_, first_); }
  iterator end() const { return iterator(tree_, first_ + count_); }

 private:
  friend class Node;
  NodeList(const PrismTree* tree, uint32_t first, uint32_t count)
      : tree_(tree), first_(first), count_(count) {}
  const PrismTree* tree_ = nullptr;
  uint32_t first_ = 0;
  uint32_t count_ = 0;
};

class PrismTree {
 public:
  // Decodes `serialized` (prism's output for `source`). The error names what
  // is malformed; a serialization of another prism version is refused.
  static common::Result<PrismTree, std::string> decode(std::string_view source,
                                                       std::string serialized);

  PrismTree(PrismTree&&) noexcept = default;
  PrismTree& operator=(PrismTree&&) noexcept = default;

  Node root() const { return Node(this, 0); }
  std::string_view source() const { return source_; }
  size_t node_count() const { return nodes_.size(); }

 private:
  friend class Node;
  friend class NodeList;
  friend class TreeDecoder;

  struct NodeRecord {
    prism::NodeKind kind;
    uint32_t start;
    uint32_t length;
    uint32_t flags;
    uint32_t fields;  // index of the node's first field in fields_
  };
  // One field value; what a and b hold depends on the field's kind:
  // node: index + 1 (0 absent); list: first slot in lists_ and count;
  // constant: pool index + 1 (0 absent); constant list: first slot in
  // constant_lists_ and count; location: start and length; string: offset and
  // length, the top bit of b set when the bytes are in the source; numbers: a.
  struct Field {
    uint32_t a = 0;
    uint32_t b = 0;
  };

  PrismTree() = default;
  std::string_view constant_text(uint32_t id) const;

  std::string_view source_;
  std::string serialized_;
  uint32_t constant_pool_ = 0;
  uint32_t constant_count_ = 0;
  std::vector<NodeRecord> nodes_;
  std::vector<Field> fields_;
  std::vector<uint32_t> lists_;
  std::vector<uint32_t> constant_lists_;
};

}  // namespace tessary::ruby_analyzer
