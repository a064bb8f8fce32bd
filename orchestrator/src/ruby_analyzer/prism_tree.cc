/*
 * Decodes prism's serialized syntax tree into flat arrays and gives read access to them through
 * small Node and NodeList handles. TreeDecoder checks the header, then walks the nodes depth
 * first, appending a record per node, a run of slots for its fields, and list elements in a
 * separate array. Links between nodes are indexes, not pointers, so they survive growth of the
 * arrays and a move of the tree. Texts are returned as views into the source or the serialized
 * bytes. Locations are checked while decoding, so the accessors slice without checking again;
 * constant texts are checked on lookup.
 */
#include "ruby_analyzer/prism_tree.h"

#include <cassert>
#include <cstring>

#include <fmt/format.h>

namespace tessary::ruby_analyzer {

namespace {

// A flag in the top bit, used in two opposite senses. In a string field's length it means that the
// text lies in the source; in the start of a constant pool entry it means that the text lies in
// the serialized bytes.
constexpr uint32_t kFromSource = 0x80000000u;

// Indexes without a check; open_node has already refused kind numbers outside the table.
const prism::KindInfo& info(prism::NodeKind kind) {
  return prism::kKinds[static_cast<uint8_t>(kind)];
}

}  // namespace

// Reads the serialized form front to back. Child nodes follow their parent
// inline, so the decoder keeps an explicit stack of nodes whose fields are
// not all read yet instead of recursing.
class TreeDecoder {
 public:
  // Keeps a reference to the tree's own serialized string, which must therefore be in place before
  // the decoder is made and stay unchanged while it runs.
  TreeDecoder(PrismTree& tree) : tree_(tree), data_(tree.serialized_) {}

  common::Result<void, std::string> run() {
    if (!header()) return common::fail(error_);
    if (!nodes()) return common::fail(error_);
    return {};
  }

 private:
  // Where a finished child's index goes: a node field or a list slot.
  struct Frame {
    // An index rather than a reference, since nodes_ may reallocate while this frame waits.
    uint32_t node;
    // The next field to read; those before it are finished, or their last child is being read in a
    // frame above.
    uint8_t field = 0;
    uint32_t list_left = 0;   // elements still to read of the current list field
    uint32_t list_slot = 0;   // slot in lists_ of the next element
  };

  // Keeps the first error only, and returns false so that callers can write `return fail(...)`.
  bool fail(std::string what) {
    if (error_.empty()) error_ = fmt::format("malformed prism output at byte {}: {}", at_, what);
    return false;
  }

  bool byte(uint8_t& out) {
    if (at_ >= data_.size()) return fail("unexpected end");
    out = static_cast<uint8_t>(data_[at_++]);
    return true;
  }

  // Seven bits per byte, lowest group first, with the high bit set when more follow: 0xAC 0x02
  // gives 44 + (2 << 7) = 300. Five bytes carry 35 bits, hence the 64-bit sum and the range check
  // at the end.
  bool varint(uint32_t& out) {
    uint64_t value = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      uint8_t b;
      if (!byte(b)) return false;
      value |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) {
        if (value > UINT32_MAX) return fail("variable-length number too large");
        out = static_cast<uint32_t>(value);
        return true;
      }
    }
    return fail("variable-length number too long");
  }

  bool skip(size_t n) {
    // Compares with what is left instead of adding to at_, which could overflow. at_ never passes
    // the end, so the subtraction cannot wrap.
    if (data_.size() - at_ < n) return fail("unexpected end");
    at_ += n;
    return true;
  }

  bool u32le(uint32_t& out) {
    if (data_.size() - at_ < 4) return fail("unexpected end");
    // memcpy because the position need not be aligned.
    std::memcpy(&out, data_.data() + at_, 4);
    at_ += 4;
    return true;
  }

  bool location(uint32_t& start, uint32_t& length) {
    if (!varint(start) || !varint(length)) return false;
    // Added in 64 bits, as two 32-bit values could wrap and pass the check. Later slices of the
    // source rely on this bound.
    if (static_cast<uint64_t>(start) + length > tree_.source_.size()) {
      return fail("location outside the source");
    }
    return true;
  }

  bool skip_locations(size_t n) {
    uint32_t s, l;
    for (size_t i = 0; i < n; ++i) {
      if (!location(s, l)) return false;
    }
    return true;
  }

  // Needs no check of `n` beforehand: each number takes at least one byte, so a count that is too
  // large ends at the end of the data.
  bool skip_varints(uint32_t n) {
    uint32_t v;
    for (uint32_t i = 0; i < n; ++i) {
      if (!varint(v)) return false;
    }
    return true;
  }

  bool skip_diagnostics() {
    uint32_t count, v, length;
    uint8_t level;
    if (!varint(count)) return false;
    for (uint32_t i = 0; i < count; ++i) {
      // The order of the calls is the order of the bytes: a number, the message's length and text,
      // one location, and the level.
      if (!varint(v) || !varint(length) || !skip(length) || !skip_locations(1) || !byte(level)) {
        return false;
      }
    }
    return true;
  }

  bool header() {
    // Nine bytes hold the magic, three version bytes and the flag at index 8, so the fixed indexes
    // below stay inside the data.
    if (data_.size() < 9 || data_.compare(0, 5, "PRISM") != 0) return fail("no PRISM header");
    at_ = 5;
    const auto major = static_cast<uint8_t>(data_[5]);
    const auto minor = static_cast<uint8_t>(data_[6]);
    const auto patch = static_cast<uint8_t>(data_[7]);
    // The version must match exactly, because the table of kinds describes the field layout of one
    // version and any shift would misread all later bytes.
    if (major != prism::kMajorVersion || minor != prism::kMinorVersion ||
        patch != prism::kPatchVersion) {
      return fail(fmt::format("serialized by prism {}.{}.{}, decoder is for {}.{}.{}", major, minor,
                              patch, prism::kMajorVersion, prism::kMinorVersion,
                              prism::kPatchVersion));
    }
    if (data_[8] != 0) return fail("locations left out of the serialization");
    at_ = 9;
    uint32_t n, v;
    uint8_t flag;
    // The parts up to the constant pool are not kept, but they have variable lengths and must be
    // read through to find where the next one starts.
    if (!varint(n) || !skip(n)) return false;                 // encoding name
    if (!varint(v)) return false;                             // start line
    if (!varint(n) || !skip_varints(n)) return false;         // line offsets
    if (!varint(n)) return false;                             // comments
    for (uint32_t i = 0; i < n; ++i) {
      if (!varint(v) || !skip_locations(1)) return false;
    }
    // Each magic comment has two locations, for its key and its value; the product is taken in
    // size_t so that it cannot wrap at 32 bits on a 64-bit system.
    if (!varint(n) || !skip_locations(2 * static_cast<size_t>(n))) return false;  // magic comments
    if (!byte(flag) || (flag != 0 && !skip_locations(1))) return false;           // __END__ data
    if (!skip_diagnostics() || !skip_diagnostics()) return false;                 // errors, warnings
    if (!u32le(tree_.constant_pool_) || !varint(tree_.constant_count_)) return false;
    // The pool position counts from the start of the serialized data, and each entry takes 8
    // bytes. This check lets constant_text read any entry without testing the pool's bounds.
    if (static_cast<uint64_t>(tree_.constant_pool_) + 8ull * tree_.constant_count_ > data_.size()) {
      return fail("constant pool outside the serialization");
    }
    return true;
  }

  // Reads a node's header and makes its record; its fields follow.
  bool open_node(uint32_t& index) {
    uint8_t kind;
    uint32_t id, start, length, flags;
    if (!byte(kind)) return false;
    // Must come before the table lookup below, which the kind number indexes directly.
    if (kind == 0 || kind > prism::kNodeKindCount) return fail(fmt::format("node kind {}", kind));
    if (!varint(id) || !location(start, length)) return false;
    const prism::KindInfo& k = prism::kKinds[kind];
    if (k.skips_offset && !skip(4)) return false;
    if (!varint(flags)) return false;
    index = static_cast<uint32_t>(tree_.nodes_.size());
    // Stores the current end of fields_ as the place of this node's first field, so the record
    // must be made before the resize adds the slots. The new slots hold zero, which child() reads
    // as no node.
    tree_.nodes_.push_back({static_cast<prism::NodeKind>(kind), start, length, flags,
                            static_cast<uint32_t>(tree_.fields_.size())});
    tree_.fields_.resize(tree_.fields_.size() + k.field_count);
    return true;
  }

  bool constant_id(uint32_t& out, bool optional) {
    if (!varint(out)) return false;
    if (out == 0 && !optional) return fail("missing constant");
    // Ids start at 1 and 0 stands for none, so an id equal to the count is still valid.
    if (out > tree_.constant_count_) return fail("constant index outside the pool");
    return true;
  }

  bool string_field(PrismTree::Field& f) {
    uint8_t type;
    if (!byte(type)) return false;
    if (type == 1) {
      uint32_t start, length;
      if (!location(start, length)) return false;
      if (length >= kFromSource) return fail("string too long");
      // The length shares its word with the flag, which is why lengths of 2^31 and above are
      // refused.
      f = {start, length | kFromSource};
      return true;
    }
    if (type == 2) {
      uint32_t length;
      if (!varint(length)) return false;
      // Remembers where the text begins before skip moves past it; the bytes stay in the
      // serialized string and are not copied.
      f.a = static_cast<uint32_t>(at_);
      f.b = length;
      return length < kFromSource && skip(length);
    }
    return fail(fmt::format("string type {}", type));
  }

  // Passes over the value without keeping it. The first word is present whatever the length, so a
  // length of 3 leaves two more to skip.
  bool integer() {
    uint8_t negative;
    uint32_t length, word;
    if (!byte(negative) || !varint(length) || !varint(word)) return false;
    return length <= 1 || skip_varints(length - 1);
  }

  // Reads the scalar field `kind` into `f`; node fields are handled by the caller.
  bool scalar(prism::FieldKind kind, PrismTree::Field& f) {
    using K = prism::FieldKind;
    uint8_t b;
    switch (kind) {
      case K::Constant: return constant_id(f.a, false);
      case K::OptionalConstant: return constant_id(f.a, true);
      case K::ConstantList: {
        uint32_t count;
        if (!varint(count)) return false;
        // Takes the start of the run before the ids are appended; a constant list holds no nodes,
        // so nothing else can land between them.
        f = {static_cast<uint32_t>(tree_.constant_lists_.size()), count};
        for (uint32_t i = 0; i < count; ++i) {
          uint32_t id;
          if (!constant_id(id, false)) return false;
          tree_.constant_lists_.push_back(id);
        }
        return true;
      }
      case K::Location: return location(f.a, f.b);
      case K::OptionalLocation:
        if (!byte(b)) return false;
        if (b == 0) {
          // An absent location is marked by the largest start, since 0 is a valid offset.
          f = {UINT32_MAX, 0};
          return true;
        }
        return location(f.a, f.b);
      case K::String: return string_field(f);
      case K::Integer: return integer();
      case K::Double: return skip(8);
      case K::UInt8:
        if (!byte(b)) return false;
        f.a = b;
        return true;
      case K::UInt32: return varint(f.a);
      case K::Node:
      case K::OptionalNode:
      case K::NodeList: break;
    }
    // Node kinds end here as an error, because nodes() must handle them before it calls this
    // function.
    return fail("field kind");
  }

  // Each turn of the loop reads one field, opens one child or drops a finished node. A child is
  // pushed on the stack and read to its end before its parent goes on, which matches the order of
  // the bytes and keeps deep nesting off the native stack.
  bool nodes() {
    uint32_t root;
    if (!open_node(root)) return false;
    std::vector<Frame> stack;
    stack.push_back({root});
    while (!stack.empty()) {
      // This reference is lost once a push reallocates the stack, so the frame is brought up to
      // date before each push.
      Frame& top = stack.back();
      // A copy, because open_node appends to nodes_ and could invalidate a reference.
      const PrismTree::NodeRecord record = tree_.nodes_[top.node];
      const prism::KindInfo& k = info(record.kind);
      if (top.list_left > 0) {
        uint32_t child;
        const uint32_t slot = top.list_slot;
        --top.list_left;
        ++top.list_slot;
        // The field counts as done when its last element is opened. For two elements from slot 5,
        // the first turn fills slot 5 and leaves 1; the second fills slot 6, leaves 0 and moves to
        // the next field.
        if (top.list_left == 0) ++top.field;
        if (!open_node(child)) return false;
        tree_.lists_[slot] = child;
        stack.push_back({child});
        continue;
      }
      if (top.field == k.field_count) {
        stack.pop_back();
        continue;
      }
      const prism::FieldKind kind = k.fields[top.field];
      const uint32_t field_index = record.fields + top.field;
      if (kind == prism::FieldKind::Node || kind == prism::FieldKind::OptionalNode) {
        ++top.field;
        if (kind == prism::FieldKind::OptionalNode) {
          if (at_ >= data_.size()) return fail("unexpected end");
          // A zero byte stands for an absent child, as no node has kind 0. Any other byte is the
          // child's kind and is left for open_node to read.
          if (data_[at_] == 0) {
            ++at_;
            continue;
          }
        }
        uint32_t child;
        if (!open_node(child)) return false;
        // Stored one higher than the index, so that 0 can mean absent: node 0 is stored as 1.
        tree_.fields_[field_index].a = child + 1;
        stack.push_back({child});
        continue;
      }
      if (kind == prism::FieldKind::NodeList) {
        uint32_t count;
        if (!varint(count)) return false;
        // A node takes at least one byte, so a longer count must be malformed. Checking first
        // avoids a huge allocation below.
        if (count > data_.size() - at_) return fail("list longer than the serialization");
        const auto first = static_cast<uint32_t>(tree_.lists_.size());
        // Claims all slots before any element is read. Lists nested in the elements append to the
        // same array and would otherwise split this run.
        tree_.lists_.resize(tree_.lists_.size() + count);
        tree_.fields_[field_index] = {first, count};
        if (count == 0) {
          // An empty list must advance here, as the element branch that normally does so is not
          // entered; the field would otherwise be read twice.
          ++top.field;
        } else {
          top.list_left = count;
          top.list_slot = first;
        }
        continue;
      }
      PrismTree::Field value;
      if (!scalar(kind, value)) return false;
      tree_.fields_[field_index] = value;
      ++top.field;
    }
    return true;
  }

  PrismTree& tree_;
  const std::string& data_;
  size_t at_ = 0;
  std::string error_;
};

common::Result<PrismTree, std::string> PrismTree::decode(std::string_view source,
                                                         std::string serialized) {
  PrismTree tree;
  tree.source_ = source;
  tree.serialized_ = std::move(serialized);
  // Rough guesses that only save reallocations; the arrays still grow when a tree needs more.
  tree.nodes_.reserve(tree.serialized_.size() / 8);
  tree.fields_.reserve(tree.serialized_.size() / 4);
  TreeDecoder decoder(tree);
  auto done = decoder.run();
  if (!done.ok()) return common::fail(std::move(done).error());
  return tree;
}

// Gives an empty text for id 0, for an id outside the pool and for an entry that points outside
// its buffer.
std::string_view PrismTree::constant_text(uint32_t id) const {
  if (id == 0 || id > constant_count_) return {};
  uint32_t start, length;
  // Ids are 1-based and entries 8 bytes long, so id 3 lies 16 bytes into the pool.
  const size_t entry = constant_pool_ + 8ull * (id - 1);
  std::memcpy(&start, serialized_.data() + entry, 4);
  std::memcpy(&length, serialized_.data() + entry + 4, 4);
  if ((start & kFromSource) != 0) {
    start &= ~kFromSource;
    // Decoding checks only that the pool itself fits, not what its entries point to, so the bounds
    // are tested here.
    if (static_cast<uint64_t>(start) + length > serialized_.size()) return {};
    return std::string_view(serialized_).substr(start, length);
  }
  if (static_cast<uint64_t>(start) + length > source_.size()) return {};
  return source_.substr(start, length);
}

// ---- Node -----------------------------------------------------------------

namespace {

// Used only inside assert, hence the attribute: a build with NDEBUG has no call to it.
[[maybe_unused]] bool field_is(const prism::KindInfo& k, uint8_t field,
                               std::initializer_list<prism::FieldKind> kinds) {
  if (field >= k.field_count) return false;
  for (prism::FieldKind kind : kinds) {
    if (k.fields[field] == kind) return true;
  }
  return false;
}

}  // namespace

prism::NodeKind Node::kind() const { return tree_->nodes_[index_].kind; }

uint32_t Node::start() const { return tree_->nodes_[index_].start; }

uint32_t Node::end() const {
  const auto& record = tree_->nodes_[index_];
  // One past the node's last byte, as an offset into the source.
  return record.start + record.length;
}

uint32_t Node::flags() const { return tree_->nodes_[index_].flags; }

std::string_view Node::source_text() const {
  const auto& record = tree_->nodes_[index_];
  return tree_->source_.substr(record.start, record.length);
}

// `field` is the position in the kind's field table. A wrong one is caught only by the assert;
// without it, the slot of another field would be read. An absent optional child gives a
// default-made Node.
Node Node::child(uint8_t field) const {
  const auto& record = tree_->nodes_[index_];
  assert(field_is(info(record.kind), field,
                  {prism::FieldKind::Node, prism::FieldKind::OptionalNode}));
  const uint32_t stored = tree_->fields_[record.fields + field].a;
  return stored == 0 ? Node() : Node(tree_, stored - 1);
}

NodeList Node::list(uint8_t field) const {
  const auto& record = tree_->nodes_[index_];
  assert(field_is(info(record.kind), field, {prism::FieldKind::NodeList}));
  const PrismTree::Field& f = tree_->fields_[record.fields + field];
  return NodeList(tree_, f.a, f.b);
}

std::string_view Node::constant(uint8_t field) const {
  const auto& record = tree_->nodes_[index_];
  assert(field_is(info(record.kind), field,
                  {prism::FieldKind::Constant, prism::FieldKind::OptionalConstant}));
  return tree_->constant_text(tree_->fields_[record.fields + field].a);
}

// Tells an absent optional constant from one whose text is empty, which constant() returns alike.
bool Node::has_constant(uint8_t field) const {
  const auto& record = tree_->nodes_[index_];
  return tree_->fields_[record.fields + field].a != 0;
}

std::string_view Node::string(uint8_t field) const {
  const auto& record = tree_->nodes_[index_];
  assert(field_is(info(record.kind), field, {prism::FieldKind::String}));
  const PrismTree::Field& f = tree_->fields_[record.fields + field];
  // The flag must be masked off before the rest is used as a length. Both branches rely on bounds
  // checked during decoding.
  if ((f.b & kFromSource) != 0) return tree_->source_.substr(f.a, f.b & ~kFromSource);
  return std::string_view(tree_->serialized_).substr(f.a, f.b);
}

uint32_t Node::number(uint8_t field) const {
  const auto& record = tree_->nodes_[index_];
  assert(field_is(info(record.kind), field, {prism::FieldKind::UInt8, prism::FieldKind::UInt32}));
  return tree_->fields_[record.fields + field].a;
}

// `i` counts from the start of this list and is not checked, so it must be below the list's
// length.
Node NodeList::operator[](uint32_t i) const { return Node(tree_, tree_->lists_[first_ + i]); }

// Here at_ is already a position in the shared lists_ array, so no start is added.
Node NodeList::iterator::operator*() const { return Node(tree_, tree_->lists_[at_]); }

}  // namespace tessary::ruby_analyzer
