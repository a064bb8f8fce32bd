/*
 * Keeps the syntax tree in flat arrays addressed by 32-bit indices. Making a node claims a run of
 * slots, one for each key that the generated tables list for its type; setting or reading a key
 * finds its position in that list and adds it to the node's first slot. Arrays are gathered on one
 * shared pending stack and moved to the item store when finished, so an inner array must be closed
 * before the one around it.
 */
#include "js_parser/estree.h"

#include <limits>
#include <stdexcept>

namespace tessary::js_parser {
namespace {

// The keys of one node type as a range of kKeySpecs: where it begins and how many entries it has.
struct TypeSpec {
  uint16_t first;
  uint16_t count;
};

#define ESTREE_KEY_SPECS
#include "node_tables.inc"
#undef ESTREE_KEY_SPECS

constexpr std::string_view kTypeNames[] = {
#define ESTREE_TYPE_NAME(name) #name,
    ESTREE_NODE_TYPES(ESTREE_TYPE_NAME)
#undef ESTREE_TYPE_NAME
};

constexpr std::string_view kKeyNames[] = {
#define ESTREE_KEY_NAME(name) #name,
    ESTREE_KEYS(ESTREE_KEY_NAME)
#undef ESTREE_KEY_NAME
};

static_assert(std::size(kTypeNames) == std::size(kTypeSpecs), "one key range per node type");

// Handles and sizes are stored in 32 bits; throwing here keeps a huge tree from wrapping round to
// the indices of other nodes.
uint32_t checked_size(size_t size) {
  if (size >= std::numeric_limits<uint32_t>::max()) throw std::length_error("syntax tree too large");
  return static_cast<uint32_t>(size);
}

}  // namespace

std::string_view node_type_name(NodeType type) { return kTypeNames[static_cast<size_t>(type)]; }
std::string_view key_name(Key key) { return kKeyNames[static_cast<size_t>(key)]; }

std::span<const KeySpec> key_specs(NodeType type) {
  const TypeSpec& spec = kTypeSpecs[static_cast<size_t>(type)];
  return {kKeySpecs + spec.first, spec.count};
}

Tree::Tree(size_t source_bytes) {
  // Typical code has one node per 6 to 10 bytes and 4 to 5 keys per node.
  nodes_.reserve(1024 + source_bytes / 6);
  slots_.reserve(4096 + source_bytes * 3 / 4);
  items_.reserve(1024 + source_bytes / 8);
  pending_.reserve(1024);
  nodes_.push_back(NodeData{NodeType{}, 0, 0, 0});  // index 0: no node
}

NodeRef Tree::node(NodeType type, uint32_t start, uint32_t end) {
  const NodeRef ref{checked_size(nodes_.size())};
  const uint32_t first = checked_size(slots_.size());
  nodes_.push_back(NodeData{type, start, end, first});
  // The new slots are default Values, hence kUnset, which is what has() reports as absent.
  slots_.resize(slots_.size() + key_specs(type).size());
  return ref;
}

// Position of the key within the type's list, not within slots_; -1 when the type lacks it.
int Tree::slot_of(NodeType type, Key key) const {
  const auto specs = key_specs(type);
  for (size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

void Tree::set(NodeRef node, Key key, Value value) {
  const NodeData& n = nodes_[node.index];
  const int slot = slot_of(n.type, key);
  if (slot < 0) {
    throw std::logic_error(std::string("node type ") + std::string(node_type_name(n.type)) + " has no key " +
                           std::string(key_name(key)));
  }
  slots_[n.first_slot + static_cast<uint32_t>(slot)] = value;
}

bool Tree::try_set(NodeRef node, Key key, Value value) {
  const NodeData& n = nodes_[node.index];
  const int slot = slot_of(n.type, key);
  if (slot < 0) return false;
  slots_[n.first_slot + static_cast<uint32_t>(slot)] = value;
  return true;
}

// A key the type does not carry reads the same as one left unset.
Value Tree::get(NodeRef node, Key key) const {
  const NodeData& n = nodes_[node.index];
  const int slot = slot_of(n.type, key);
  return slot < 0 ? Value() : slots_[n.first_slot + static_cast<uint32_t>(slot)];
}

// No node becomes an explicit null, so a key set to it counts as set, unlike one that was left
// alone.
Value Tree::ref(NodeRef node) {
  if (!node) return Value::null();
  Value v;
  v.kind = Value::Kind::kNode;
  v.index = node.index;
  return v;
}

// The returned Value points into the stored string. A deque does not move its elements when it
// grows at the end, so earlier Values stay valid.
Value Tree::copy(std::string text) {
  owned_.push_back(std::move(text));
  return Value::text(owned_.back());
}

// With five pending items and a mark of 3, the last two become the array and the stack shrinks
// back to three, leaving the enclosing array's items in place.
Value Tree::array_from(size_t mark) {
  Value v;
  v.kind = Value::Kind::kArray;
  v.index = checked_size(items_.size());
  v.size = checked_size(pending_.size() - mark);
  items_.insert(items_.end(), pending_.begin() + static_cast<std::ptrdiff_t>(mark), pending_.end());
  pending_.resize(mark);
  return v;
}

Value Tree::object(std::initializer_list<Member> members) {
  Value v;
  v.kind = Value::Kind::kObject;
  v.index = checked_size(members_.size());
  v.size = checked_size(members.size());
  members_.insert(members_.end(), members.begin(), members.end());
  return v;
}

}  // namespace tessary::js_parser
