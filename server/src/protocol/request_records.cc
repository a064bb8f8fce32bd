/*
 * Turns MessagePack records into structs along two routes. The general route hands a field table
 * to decode_record, and the same table to record_json for the JSON form. The short route reads
 * node and edge views straight from the bytes: a map header, then key and value pairs, each step
 * returning the position after what it took. It answers 0 at the first byte that does not fit,
 * which leaves the input to the general route. Both routes rely on one numbering of the fields, so
 * a change to a node or edge table must also reach node_field or edge_field and the switch that
 * uses its numbers.
 */
#include "protocol/request_records.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "protocol/request_text.h"

namespace quor::protocol {

namespace {

constexpr auto kMayEnd = InArray::MayEnd;

// Field order is the wire order: it fixes integer keys and array positions.
constexpr FieldRule<WireNode> kWireNodeFields[] = {
    required<&WireNode::id, TextKind>("id"),
    optional<&WireNode::semantic_id, TextKind>("semanticId", kMayEnd),
    optional<&WireNode::node_type, TextKind>("nodeType"),
    optional<&WireNode::name, TextKind>("name"),
    optional<&WireNode::file, TextKind>("file"),
    defaulted<&WireNode::exported, BoolKind>("exported"),
    // One JSON object text; a structured value here is a type error.
    optional<&WireNode::metadata, TextKind>("metadata"),
};

// The two required ends hold positions 0 and 1, which read_common_wire_edge_view repeats as the
// bit mask 3.
constexpr FieldRule<WireEdge> kWireEdgeFields[] = {
    required<&WireEdge::src, TextKind>("src"),
    required<&WireEdge::dst, TextKind>("dst"),
    optional<&WireEdge::edge_type, TextKind>("edgeType"),
    optional<&WireEdge::metadata, TextKind>("metadata"),
};

// The view forms keep the field tables of WireNode and WireEdge.
constexpr FieldRule<WireNodeView> kWireNodeViewFields[] = {
    required<&WireNodeView::id, TextViewKind>("id"),
    optional<&WireNodeView::semantic_id, TextViewKind>("semanticId", kMayEnd),
    optional<&WireNodeView::node_type, TextViewKind>("nodeType"),
    optional<&WireNodeView::name, TextViewKind>("name"),
    optional<&WireNodeView::file, TextViewKind>("file"),
    defaulted<&WireNodeView::exported, BoolKind>("exported"),
    optional<&WireNodeView::metadata, TextViewKind>("metadata"),
};

constexpr FieldRule<WireEdgeView> kWireEdgeViewFields[] = {
    required<&WireEdgeView::src, TextViewKind>("src"),
    required<&WireEdgeView::dst, TextViewKind>("dst"),
    optional<&WireEdgeView::edge_type, TextViewKind>("edgeType"),
    optional<&WireEdgeView::metadata, TextViewKind>("metadata"),
};

constexpr FieldRule<WireFieldDecl> kWireFieldDeclFields[] = {
    required<&WireFieldDecl::name, TextKind>("name"),
    optional<&WireFieldDecl::field_type, TextKind>("fieldType", kMayEnd),
    optional<&WireFieldDecl::node_types, ListKind<TextKind>>("nodeTypes", kMayEnd),
};

// Unlike in WireNode, nodeType is required here, and name and file are plain strings, so a record
// without them still decodes.
constexpr FieldRule<WireSimNode> kWireSimNodeFields[] = {
    required<&WireSimNode::id, TextKind>("id"),
    required<&WireSimNode::node_type, TextKind>("nodeType"),
    defaulted<&WireSimNode::name, TextKind>("name"),
    defaulted<&WireSimNode::file, TextKind>("file"),
};

constexpr FieldRule<WireSimEdge> kWireSimEdgeFields[] = {
    required<&WireSimEdge::src, TextKind>("src"),
    required<&WireSimEdge::dst, TextKind>("dst"),
    required<&WireSimEdge::edge_type, TextKind>("edgeType"),
};

// --- the common form of batch records, read from bytes ---

uint8_t byte_at(const char* p) { return static_cast<uint8_t>(*p); }

// N counts the literal's closing NUL, hence N - 1 bytes. The key's length is not checked here: the
// caller must already have matched it, as the size switches below do, or memcmp would read past
// the key.
template <size_t N>
bool key_is(std::string_view key, const char (&name)[N]) {
  return std::memcmp(key.data(), name, N - 1) == 0;
}

// True when no byte has its high bit set: words are or-ed together, the
// last one overlapping the one before.
bool all_ascii(const char* s, size_t n) {
  uint64_t acc = 0;
  if (n >= 8) {
    uint64_t w;
    // With n = 11 the loop takes bytes 0 to 7 and the final load takes bytes 3 to 10. Reading some
    // bytes twice is harmless, because or-ing them again changes nothing.
    for (size_t i = 0; i + 8 <= n; i += 8) {
      std::memcpy(&w, s + i, 8);
      acc |= w;
    }
    std::memcpy(&w, s + n - 8, 8);
    acc |= w;
  } else if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    // The 32-bit result fills only the low half of acc, so the upper half of the mask tests zeros.
    // With n = 6 the two loads cover bytes 0 to 3 and 2 to 5.
    acc = a | b;
  } else {
    for (size_t i = 0; i < n; ++i) acc |= byte_at(s + i);
  }
  return (acc & 0x8080808080808080ull) == 0;
}

// A str (fixstr, str 8, 16 or 32) at p < end whose bytes lie before end and
// are valid UTF-8: its text goes to `out` and the byte after it is returned;
// nullptr for anything else.
const char* common_text(const char* p, const char* end, std::string_view& out) {
  // This byte is read without a check, so callers must make sure that p is before end.
  const uint8_t m = byte_at(p);
  size_t len;
  size_t header;
  if ((m & 0xe0) == 0xa0) {
    // The low five bits are the length: 0xa5 announces 5 bytes, and 31 is the longest text of this
    // form.
    len = m & 0x1f;
    header = 1;
  } else if (m >= 0xd9 && m <= 0xdb) {
    // The marker gives the width of the length: 0xd9 has 1 byte, 0xda has 2 and 0xdb has 4, so the
    // header takes 2, 3 or 5 bytes.
    header = 1 + (size_t{1} << (m - 0xd9));
    if (static_cast<size_t>(end - p) < header) return nullptr;
    len = 0;
    // The length is big-endian: da 01 00 gives 1, then 256.
    for (size_t i = 1; i < header; ++i) len = (len << 8) | byte_at(p + i);
  } else {
    return nullptr;
  }
  const char* body = p + header;
  // Compares the length with the bytes left instead of forming body + len first, since a str 32
  // can claim up to 4 GiB and that pointer could lie far outside the buffer.
  if (static_cast<size_t>(end - body) < len) return nullptr;
  const std::string_view text(body, len);
  // The full UTF-8 check runs only for texts that have a high bit somewhere; plain ASCII is valid
  // as it stands.
  if (!all_ascii(body, len) && !is_valid_utf8(text)) return nullptr;
  out = text;
  return body + len;
}

// An optional text: nil leaves it absent.
const char* common_optional_text(const char* p, const char* end, std::optional<std::string_view>& out) {
  if (byte_at(p) == 0xc0) {
    out.reset();
    return p + 1;
  }
  std::string_view text;
  p = common_text(p, end, text);
  // On failure `out` keeps its earlier value and the null position goes on to the caller.
  if (p) out = text;
  return p;
}

// The short str key at p < end: its text, and p moved past it; false for
// any other key.
bool common_key(const char*& p, const char* end, std::string_view& key) {
  const uint8_t m = byte_at(p);
  // Integer keys and names with a longer str header end here, which sends the whole record to the
  // general route.
  if ((m & 0xe0) != 0xa0) return false;
  const size_t len = m & 0x1f;
  // The 1 stands for the header byte; as p is before end, the subtraction cannot wrap. The key is
  // not checked as UTF-8, because it is only compared with known names.
  if (static_cast<size_t>(end - p) - 1 < len) return false;
  key = std::string_view(p + 1, len);
  p += 1 + len;
  return true;
}

// Field numbers of the node and edge tables above (their positions).
int node_field(std::string_view key) {
  // Splitting by length first leaves at most three names to compare and meets the precondition of
  // key_is.
  switch (key.size()) {
    case 2: return key_is(key, "id") ? 0 : -1;
    case 4: return key_is(key, "name") ? 3 : key_is(key, "file") ? 4 : -1;
    case 8: return key_is(key, "nodeType") ? 2 : key_is(key, "exported") ? 5 : key_is(key, "metadata") ? 6 : -1;
    case 10: return key_is(key, "semanticId") ? 1 : -1;
    default: return -1;
  }
}

// The numbers are positions in the edge table and the case labels in read_common_wire_edge_view;
// all three must change together.
int edge_field(std::string_view key) {
  switch (key.size()) {
    case 3: return key_is(key, "src") ? 0 : key_is(key, "dst") ? 1 : -1;
    case 8: return key_is(key, "edgeType") ? 2 : key_is(key, "metadata") ? 3 : -1;
    default: return -1;
  }
}

// The map header of a record in the common form: its entry count, p moved.
bool common_map(const char*& p, const char* end, unsigned& entries) {
  if (p == end || (byte_at(p) & 0xf0) != 0x80) return false;
  // The low four bits hold the entry count, so 0x83 means three pairs. Larger maps have other
  // markers and are refused above.
  entries = byte_at(p) & 0x0f;
  ++p;
  return true;
}

}  // namespace

namespace {

// Reads one record map in the common form: FieldOf numbers a key (negative
// when unknown), ReadField reads that field's value and returns the position
// after it (null when it is not in the common form); every field of
// `required` must be present and none may repeat.
template <typename FieldOf, typename ReadField>
size_t read_common_record(std::string_view in, FieldOf field_of, unsigned required,
                          ReadField read_field) {
  const char* p = in.data();
  const char* const end = p + in.size();
  unsigned entries;
  if (!common_map(p, end, entries)) return 0;
  // One bit per field number: a node with id and name ends with 1 | 8 = 9.
  unsigned seen = 0;
  for (unsigned i = 0; i < entries; ++i) {
    std::string_view key;
    if (p == end || !common_key(p, end, key)) return 0;
    const int field = field_of(key);
    // The negative test must come before the shift, which is undefined for a negative count. A
    // repeated key gives up here, and the end check lets read_field look at its first byte
    // unguarded.
    if (field < 0 || (seen & (1u << field)) || p == end) return 0;
    seen |= 1u << field;
    p = read_field(field, p, end);
    if (!p) return 0;
  }
  // For an edge with only dst, seen is 2 and 2 & 3 is not 3, so the record is refused.
  if ((seen & required) != required) return 0;
  // Bytes after the record are left alone, so a list can continue from there. A successful read
  // takes at least the map header, so 0 can stand for failure.
  return static_cast<size_t>(p - in.data());
}

}  // namespace

// The mask 1 demands only field 0, the id. The texts stored in `out` point into `in`, whose bytes
// must outlive them.
size_t read_common_wire_node_view(std::string_view in, WireNodeView& out) {
  return read_common_record(in, node_field, 1u, [&](int field, const char* p, const char* end) -> const char* {
    switch (field) {
      case 0: return common_text(p, end, out.id);
      case 1: return common_optional_text(p, end, out.semantic_id);
      case 2: return common_optional_text(p, end, out.node_type);
      case 3: return common_optional_text(p, end, out.name);
      case 4: return common_optional_text(p, end, out.file);
      case 5:
        // Only the two boolean markers pass, 0xc2 for false and 0xc3 for true. A nil is refused
        // here, unlike for the optional texts.
        if (byte_at(p) != 0xc2 && byte_at(p) != 0xc3) return nullptr;
        out.exported = byte_at(p) == 0xc3;
        return p + 1;
      // Only 6 can arrive here, as read_common_record stops negative numbers before the call.
      default: return common_optional_text(p, end, out.metadata);
    }
  });
}

size_t read_common_wire_edge_view(std::string_view in, WireEdgeView& out) {
  // src and dst go through common_text, which refuses nil, so a required end cannot be present yet
  // empty of a value.
  return read_common_record(in, edge_field, 3u, [&](int field, const char* p, const char* end) -> const char* {
    switch (field) {
      case 0: return common_text(p, end, out.src);
      case 1: return common_text(p, end, out.dst);
      case 2: return common_optional_text(p, end, out.edge_type);
      default: return common_optional_text(p, end, out.metadata);
    }
  });
}

namespace {

// Reads an array by calling Read once per element, each on the bytes the previous one left. One
// refused element discards the whole list, so a caller does not see a partial batch.
template <class V, size_t (*Read)(std::string_view, V&)>
size_t read_common_list(std::string_view in, std::vector<V>& out) {
  out.clear();
  if (in.empty()) return 0;
  const uint8_t m = byte_at(in.data());
  size_t header;
  uint64_t count = 0;
  if ((m & 0xf0) == 0x90) {
    header = 1;
    // 0x93 holds its count of 3 in the marker; dc 00 10 carries it in two big-endian bytes, giving
    // 16.
    count = m & 0x0f;
  } else if (m == 0xdc || m == 0xdd) {
    header = m == 0xdc ? 3 : 5;
    if (in.size() < header) return 0;
    for (size_t i = 1; i < header; ++i) count = (count << 8) | byte_at(in.data() + i);
  } else {
    return 0;
  }
  // The count comes from the input and may be far larger than the data. Each record needs at least
  // one byte, so a 20-byte input claiming four billion records reserves room for 20 at most.
  out.reserve(std::min(list_reserve<V>(static_cast<uint32_t>(count)), in.size()));
  size_t pos = header;
  for (uint64_t i = 0; i < count; ++i) {
    // A fresh element matters, because Read writes only the fields it finds and leaves the rest at
    // their defaults.
    out.emplace_back();
    // pos can reach in.size() but not pass it; the view is then empty, and Read answers 0.
    const size_t used = Read(in.substr(pos), out.back());
    if (used == 0) {
      out.clear();
      return 0;
    }
    pos += used;
  }
  // An empty array returns its header length, for example 1 for 0x90, which tells it apart from a
  // refusal although `out` is empty in both cases.
  return pos;
}

}  // namespace

size_t read_common_wire_node_views(std::string_view in, std::vector<WireNodeView>& out) {
  return read_common_list<WireNodeView, &read_common_wire_node_view>(in, out);
}

size_t read_common_wire_edge_views(std::string_view in, std::vector<WireEdgeView>& out) {
  return read_common_list<WireEdgeView, &read_common_wire_edge_view>(in, out);
}

DecodeStatus decode_wire_node(const Token& first, MsgpackReader& r, WireNode& out) {
  return decode_record<WireNode>(first, r, "WireNode", kWireNodeFields, out);
}
DecodeStatus decode_wire_edge(const Token& first, MsgpackReader& r, WireEdge& out) {
  return decode_record<WireEdge>(first, r, "WireEdge", kWireEdgeFields, out);
}
// Passes the name "WireNode", not the view's own, so that error texts do not depend on which form
// was decoded.
DecodeStatus decode_wire_node_view(const Token& first, MsgpackReader& r, WireNodeView& out) {
  return decode_record<WireNodeView>(first, r, "WireNode", kWireNodeViewFields, out);
}
DecodeStatus decode_wire_edge_view(const Token& first, MsgpackReader& r, WireEdgeView& out) {
  return decode_record<WireEdgeView>(first, r, "WireEdge", kWireEdgeViewFields, out);
}
DecodeStatus decode_wire_field_decl(const Token& first, MsgpackReader& r, WireFieldDecl& out) {
  return decode_record<WireFieldDecl>(first, r, "WireFieldDecl", kWireFieldDeclFields, out);
}
DecodeStatus decode_wire_sim_node(const Token& first, MsgpackReader& r, WireSimNode& out) {
  return decode_record<WireSimNode>(first, r, "WireSimNode", kWireSimNodeFields, out);
}
DecodeStatus decode_wire_sim_edge(const Token& first, MsgpackReader& r, WireSimEdge& out) {
  return decode_record<WireSimEdge>(first, r, "WireSimEdge", kWireSimEdgeFields, out);
}

// Uses the table that decoding uses, so a renamed key changes in both directions at once.
nlohmann::json wire_node_json(const WireNode& v) {
  return record_json<WireNode>(v, kWireNodeFields);
}
nlohmann::json wire_edge_json(const WireEdge& v) {
  return record_json<WireEdge>(v, kWireEdgeFields);
}
nlohmann::json wire_node_view_json(const WireNodeView& v) {
  return record_json<WireNodeView>(v, kWireNodeViewFields);
}
nlohmann::json wire_edge_view_json(const WireEdgeView& v) {
  return record_json<WireEdgeView>(v, kWireEdgeViewFields);
}
nlohmann::json wire_field_decl_json(const WireFieldDecl& v) {
  return record_json<WireFieldDecl>(v, kWireFieldDeclFields);
}
nlohmann::json wire_sim_node_json(const WireSimNode& v) {
  return record_json<WireSimNode>(v, kWireSimNodeFields);
}
nlohmann::json wire_sim_edge_json(const WireSimEdge& v) {
  return record_json<WireSimEdge>(v, kWireSimEdgeFields);
}

}  // namespace quor::protocol
