/*
 * Stores syntax nodes in one vector, computes the length of each node's JSON text and writes that
 * text out. A tree is filled by adding nodes and setting their fields. Each node is then measured
 * after its children, because its length is summed from the lengths they have stored. The
 * measuring and writing halves mirror each other byte for byte: a change to the escapes, the key
 * set or the form of a value has to be made in both, or the stored lengths stop matching the text.
 */
#include "cpp_parser/syntax_tree.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <limits>

namespace tessary::cpp_parser {

namespace {

// The keys every node may have, in ascending byte order.
enum BaseKey : uint8_t { kChildren, kColumn, kEndColumn, kEndLine, kKind, kLine, kName, kBaseKeyCount };
// Indexed by BaseKey, so both lists must keep the same order. write_node merges these with a
// node's fields and relies on them being sorted.
constexpr std::string_view kBaseKeys[kBaseKeyCount] = {"children", "column", "endColumn", "endLine",
                                                       "kind",     "line",   "name"};

// Tests against the maximum minus b before adding, so the test itself cannot wrap.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

template <class Int>
uint64_t decimal_bytes(Int value) {
  // The longest 64-bit values, signed or unsigned, take 20 characters, so to_chars cannot run out
  // of room here.
  char buffer[24];
  return static_cast<uint64_t>(std::to_chars(buffer, buffer + sizeof buffer, value).ptr - buffer);
}

template <class Int>
void append_decimal(std::string& out, Int value) {
  char buffer[24];
  out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

// "key": as written before a value.
uint64_t key_bytes(std::string_view key) { return key.size() + 3; }

// The key is copied without escaping, so it must hold no quote, backslash or control byte. The two
// quotes and the colon are the 3 that key_bytes adds.
void append_key(std::string& out, std::string_view key) {
  out += '"';
  out += key;
  out += "\":";
}

uint64_t position(const Node& n, BaseKey key) {
  switch (key) {
    case kColumn: return n.column;
    case kEndColumn: return n.end_column;
    case kEndLine: return n.end_line;
    case kLine: return n.line;
    default: return 0;
  }
}

}  // namespace

// Counts what append_json_string writes, without writing it. A letter, a quote and a newline give
// 2 + 1 + 2 + 2 = 7.
uint64_t json_string_bytes(std::string_view text) {
  uint64_t bytes = 2;
  for (const char ch : text) {
    // Where char is signed, a UTF-8 byte from 0x80 up would compare as negative and be counted as
    // a six-byte escape.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == '\b' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      bytes += 2;
    } else if (c < 0x20) {
      bytes += 6;
    } else {
      bytes += 1;
    }
  }
  return bytes;
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t plain = 0;  // start of the run of bytes copied as they are
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the run before the byte being escaped; the next run starts just after it.
    out.append(text.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text.data() + plain, text.size() - plain);
  out += '"';
}

// Searches the fields only; base keys such as "kind" are not found. The pointer refers into the
// node's field vector, so an insertion by set can invalidate it.
const FieldValue* Node::find(std::string_view key) const {
  for (const Field& f : fields) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

// Ids are indices and stay valid as the tree grows, but references obtained from node() may dangle
// after this call, since the vector can reallocate.
NodeId SyntaxTree::add(Node node) {
  nodes_.push_back(std::move(node));
  return static_cast<NodeId>(nodes_.size() - 1);
}

// The binary search keeps fields sorted and unique, which write_node depends on. The stored length
// is not updated, so set fields before calling measure.
void SyntaxTree::set(NodeId id, std::string_view key, FieldValue value) {
  assert(std::find(std::begin(kBaseKeys), std::end(kBaseKeys), key) == std::end(kBaseKeys));
  std::vector<Field>& fields = nodes_[id].fields;
  auto at = std::lower_bound(fields.begin(), fields.end(), key,
                             [](const Field& f, std::string_view k) { return f.key < k; });
  if (at != fields.end() && at->key == key) {
    at->value = std::move(value);
  } else {
    fields.insert(at, Field{key, std::move(value)});
  }
}

uint64_t SyntaxTree::measure(NodeId id) {
  Node& n = nodes_[id];
  auto list_bytes = [this](const std::vector<NodeId>& ids) {
    // Two brackets plus the commas between elements; the empty check keeps size() - 1 from
    // wrapping.
    uint64_t bytes = 2 + (ids.empty() ? 0 : ids.size() - 1);
    for (NodeId child : ids) bytes = saturating_add(bytes, nodes_[child].text_bytes);
    return bytes;
  };
  uint64_t bytes = 2;
  uint64_t keys = 0;
  auto add = [&](std::string_view key, uint64_t value_bytes) {
    bytes = saturating_add(bytes, saturating_add(key_bytes(key), value_bytes));
    ++keys;
  };
  if (!n.children.empty()) add(kBaseKeys[kChildren], list_bytes(n.children));
  for (BaseKey key : {kColumn, kEndColumn, kEndLine, kLine}) add(kBaseKeys[key], decimal_bytes(position(n, key)));
  add(kBaseKeys[kKind], json_string_bytes(n.kind));
  add(kBaseKeys[kName], json_string_bytes(n.name));
  for (const Field& f : n.fields) {
    const uint64_t value_bytes = std::visit(
        [&](const auto& v) -> uint64_t {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) {
            return v ? 4 : 5;
          } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
            return decimal_bytes(v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            return json_string_bytes(v);
          } else if constexpr (std::is_same_v<T, ChildPos>) {
            return decimal_bytes(v.index);
          } else {
            // Positions 0 and 12 give 2 + 1 + 1 + 2 = 6, the length of [0,12].
            uint64_t list = 2 + (v.indices.empty() ? 0 : v.indices.size() - 1);
            for (uint32_t index : v.indices) list += decimal_bytes(index);
            return list;
          }
        },
        f.value);
    add(f.key, value_bytes);
  }
  n.text_bytes = saturating_add(bytes, keys - 1);
  return n.text_bytes;
}

// Merges two sorted sequences, the base keys and the node's fields, into one ascending run of
// keys. Frames point into the tree's vectors, which stay put because nothing is added during the
// walk.
void SyntaxTree::write_node(NodeId root, std::string& out) const {
  // One frame per open object or array; an array frame has `list` set.
  struct Frame {
    const Node* node;
    const std::vector<NodeId>* list;
    size_t index;  // next element of the array
    uint8_t base;  // next base key of the object
    size_t field;  // next field of the object
    bool first;    // no key of the object written yet
  };
  std::vector<Frame> stack;
  auto open_node = [&](NodeId id) {
    out += '{';
    stack.push_back(Frame{&nodes_[id], nullptr, 0, 0, 0, true});
  };
  auto open_list = [&](const std::vector<NodeId>& ids) {
    out += '[';
    stack.push_back(Frame{nullptr, &ids, 0, 0, 0, false});
  };
  open_node(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.list != nullptr) {
      if (f.index == f.list->size()) {
        out += ']';
        stack.pop_back();
        continue;
      }
      if (f.index != 0) out += ',';
      open_node((*f.list)[f.index++]);  // `f` is not used after the push
      continue;
    }
    const Node& n = *f.node;
    // "children" is the first base key, so skipping it here drops it before any comparison uses
    // it.
    if (f.base == kChildren && n.children.empty()) ++f.base;
    const bool base_left = f.base < kBaseKeyCount;
    const bool field_left = f.field < n.fields.size();
    if (!base_left && !field_left) {
      out += '}';
      stack.pop_back();
      continue;
    }
    if (!f.first) out += ',';
    f.first = false;
    // A field goes first when it sorts before the next base key: "body" precedes "children", while
    // "condition" waits until "column" is written and then precedes "endColumn".
    const bool take_field = field_left && (!base_left || n.fields[f.field].key <= kBaseKeys[f.base]);
    if (!take_field) {
      // Advanced before open_list pushes a frame, since the push may move `f`; once the array
      // closes, the object resumes at its next key.
      const auto key = static_cast<BaseKey>(f.base++);
      append_key(out, kBaseKeys[key]);
      if (key == kChildren) {
        open_list(n.children);
      } else if (key == kKind) {
        append_json_string(out, n.kind);
      } else if (key == kName) {
        append_json_string(out, n.name);
      } else {
        append_decimal(out, position(n, key));
      }
      continue;
    }
    const Field& field = n.fields[f.field++];
    append_key(out, field.key);
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, bool>) {
            out += v ? "true" : "false";
          } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
            append_decimal(out, v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            append_json_string(out, v);
          } else if constexpr (std::is_same_v<T, ChildPos>) {
            // Only the position is written; the child's own text appears under "children".
            append_decimal(out, v.index);
          } else {
            out += '[';
            for (size_t i = 0; i < v.indices.size(); ++i) {
              if (i != 0) out += ',';
              append_decimal(out, v.indices[i]);
            }
            out += ']';
          }
        },
        field.value);
  }
}

// The fixed parts come to 46 bytes, so an empty tree with an empty file name takes 46 + 2 + 2 =
// 50.
uint64_t SyntaxTree::text_bytes() const {
  uint64_t list = 2 + (top_.empty() ? 0 : top_.size() - 1);
  for (NodeId id : top_) list = saturating_add(list, nodes_[id].text_bytes);
  // {"children":LIST,"kind":"TranslationUnit","name":NAME}
  return saturating_add(saturating_add(list, json_string_bytes(file_name_)),
                        2 + key_bytes("children") + 1 + key_bytes("kind") + json_string_bytes("TranslationUnit") +
                            1 + key_bytes("name"));
}

std::string SyntaxTree::text() const {
  std::string out;
  out.reserve(text_bytes());
  out += "{\"children\":[";
  for (size_t i = 0; i < top_.size(); ++i) {
    if (i != 0) out += ',';
    write_node(top_[i], out);
  }
  out += "],\"kind\":\"TranslationUnit\",\"name\":";
  append_json_string(out, file_name_);
  out += '}';
  return out;
}

// Gives the same bytes the node contributes to the whole text. The reservation is exact only if
// the node was measured after its last change.
std::string SyntaxTree::node_text(NodeId id) const {
  std::string out;
  out.reserve(nodes_[id].text_bytes);
  write_node(id, out);
  return out;
}

}  // namespace tessary::cpp_parser
