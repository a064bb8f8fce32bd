#include "request_records.h"

#include <cstring>
#include <optional>

namespace tessary::rust_resolve {

std::string_view StringPool::keep(std::string_view text) {
  if (text.empty()) return {};
  if (capacity_ - used_ < text.size()) {
    const size_t size = std::max<size_t>(size_t{1} << 20, text.size());
    chunks_.push_back(std::make_unique<char[]>(size));
    used_ = 0;
    capacity_ = size;
  }
  char* at = chunks_.back().get() + used_;
  std::memcpy(at, text.data(), text.size());
  used_ += text.size();
  return {at, text.size()};
}

std::string_view StringPool::intern(std::string_view text) {
  if (text.empty()) return {};
  if (const auto hit = interned_.find(text); hit != interned_.end()) return *hit;
  const std::string_view kept = keep(text);
  interned_.insert(kept);
  return kept;
}

namespace {

using nlohmann::json;

// A pull reader over the MessagePack bytes of one request. Texts are
// handed out as views into the payload, so reading copies nothing; a
// general-purpose reader that builds every string byte by byte was most of
// the resolver's time on a whole workspace.
class Cursor {
 public:
  Cursor(std::string_view bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::string error;
  bool failed() const { return !error.empty(); }

  // The next value's first byte, without taking it.
  std::optional<uint8_t> peek() {
    if (at_ >= end_) return fail("unexpected end of request"), std::nullopt;
    return static_cast<uint8_t>(*at_);
  }

  // A map or array header: its entry count, or nothing (then not taken).
  std::optional<uint32_t> map_header() { return container(0x80, 0xde, 0xdf); }
  std::optional<uint32_t> array_header() { return container(0x90, 0xdc, 0xdd); }

  // A text (str family), or nothing (then not taken).
  std::optional<std::string_view> text() {
    const std::optional<uint8_t> b = peek();
    if (!b) return std::nullopt;
    uint64_t size = 0;
    if ((*b & 0xe0) == 0xa0) {
      size = *b & 0x1f;
      ++at_;
    } else if (*b == 0xd9 || *b == 0xda || *b == 0xdb) {
      ++at_;
      size = big_endian(*b == 0xd9 ? 1 : *b == 0xda ? 2 : 4);
    } else {
      return std::nullopt;
    }
    return take(size);
  }

  // Any value as a metadata value; lists and maps become JSON in `lists`.
  bool meta_value(MetaValue& out, std::deque<json>& lists) {
    const std::optional<uint8_t> b = peek();
    if (!b) return false;
    if (const std::optional<std::string_view> t = text()) {
      out.kind = MetaValue::kString;
      out.text = *t;
      return true;
    }
    if (failed()) return false;
    if (*b == 0xc2 || *b == 0xc3) {
      ++at_;
      out.kind = MetaValue::kBool;
      out.flag = *b == 0xc3;
      return true;
    }
    if (std::optional<int64_t> n = integer()) {
      out.kind = MetaValue::kInt;
      out.number = *n;
      return true;
    }
    if (failed()) return false;
    const bool container = (*b & 0xf0) == 0x80 || (*b & 0xf0) == 0x90 || (*b >= 0xdc && *b <= 0xdf);
    if (!container) return skip(0);
    json value;
    if (!to_json(value, 0)) return false;
    lists.push_back(std::move(value));
    out.kind = MetaValue::kJson;
    out.json = &lists.back();
    return true;
  }

  // An integer of any width, or nothing (then not taken).
  std::optional<int64_t> integer() {
    const std::optional<uint8_t> b = peek();
    if (!b) return std::nullopt;
    if (*b <= 0x7f) return ++at_, int64_t{*b};
    if (*b >= 0xe0) return ++at_, int64_t{static_cast<int8_t>(*b)};
    if (*b >= 0xcc && *b <= 0xd3) {
      ++at_;
      static constexpr int kWidth[] = {1, 2, 4, 8, 1, 2, 4, 8};
      const int width = kWidth[*b - 0xcc];
      const uint64_t raw = big_endian(width);
      if (*b <= 0xcf) return static_cast<int64_t>(raw);
      // Signed: sign-extend from its width.
      const int shift = 64 - 8 * width;
      return static_cast<int64_t>(raw << shift) >> shift;
    }
    return std::nullopt;
  }

  // Passes over one value of any kind.
  bool skip(int depth) {
    if (depth > kMaxDepth) return fail("request nests too deeply");
    const std::optional<uint8_t> b = peek();
    if (!b) return false;
    if (std::optional<uint32_t> n = map_header()) {
      for (uint64_t i = 0; i < uint64_t{*n} * 2; ++i) {
        if (!skip(depth + 1)) return false;
      }
      return true;
    }
    if (std::optional<uint32_t> n = array_header()) {
      for (uint32_t i = 0; i < *n; ++i) {
        if (!skip(depth + 1)) return false;
      }
      return true;
    }
    if (text() || integer()) return !failed();
    if (failed()) return false;
    ++at_;
    switch (*b) {
      case 0xc0: case 0xc2: case 0xc3: return true;
      case 0xca: return take(4).has_value();
      case 0xcb: return take(8).has_value();
      case 0xc4: case 0xc5: case 0xc6: return take(big_endian(*b == 0xc4 ? 1 : *b == 0xc5 ? 2 : 4)).has_value();
      case 0xd4: return take(2).has_value();
      case 0xd5: return take(3).has_value();
      case 0xd6: return take(5).has_value();
      case 0xd7: return take(9).has_value();
      case 0xd8: return take(17).has_value();
      case 0xc7: case 0xc8: case 0xc9: {
        const uint64_t size = big_endian(*b == 0xc7 ? 1 : *b == 0xc8 ? 2 : 4);
        return take(size + 1).has_value();
      }
      default:
        return fail(fmt_byte("invalid MessagePack byte 0x", *b));
    }
  }

 private:
  static constexpr int kMaxDepth = 512;

  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    at_ = end_;
    return false;
  }

  static std::string fmt_byte(const char* prefix, uint8_t b) {
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string(prefix) + kHex[b >> 4] + kHex[b & 0xf];
  }

  std::optional<uint32_t> container(uint8_t fix, uint8_t sixteen, uint8_t thirty_two) {
    const std::optional<uint8_t> b = peek();
    if (!b) return std::nullopt;
    if ((*b & 0xf0) == fix) return ++at_, uint32_t{*b & 0x0fu};
    if (*b == sixteen || *b == thirty_two) {
      ++at_;
      return static_cast<uint32_t>(big_endian(*b == sixteen ? 2 : 4));
    }
    return std::nullopt;
  }

  uint64_t big_endian(int width) {
    if (end_ - at_ < width) return fail("unexpected end of request"), 0;
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) value = (value << 8) | static_cast<uint8_t>(at_[i]);
    at_ += width;
    return value;
  }

  std::optional<std::string_view> take(uint64_t size) {
    if (failed()) return std::nullopt;
    if (static_cast<uint64_t>(end_ - at_) < size) return fail("unexpected end of request"), std::nullopt;
    const std::string_view out(at_, size);
    at_ += size;
    return out;
  }

  // One value as JSON (the lists and maps of metadata).
  bool to_json(json& out, int depth) {
    if (depth > kMaxDepth) return fail("request nests too deeply");
    const std::optional<uint8_t> b = peek();
    if (!b) return false;
    if (std::optional<uint32_t> n = map_header()) {
      out = json::object();
      for (uint32_t i = 0; i < *n; ++i) {
        const std::optional<std::string_view> key = text();
        if (!key) return failed() ? false : fail("a map key that is not a text");
        if (!to_json(out[std::string(*key)], depth + 1)) return false;
      }
      return true;
    }
    if (std::optional<uint32_t> n = array_header()) {
      out = json::array();
      for (uint32_t i = 0; i < *n; ++i) {
        json item;
        if (!to_json(item, depth + 1)) return false;
        out.push_back(std::move(item));
      }
      return true;
    }
    if (const std::optional<std::string_view> t = text()) return out = std::string(*t), true;
    if (const std::optional<int64_t> n = integer()) return out = *n, true;
    if (failed()) return false;
    if (*b == 0xc2 || *b == 0xc3) return ++at_, out = (*b == 0xc3), true;
    if (*b == 0xcb) {
      ++at_;
      const uint64_t raw = big_endian(8);
      double d = 0;
      std::memcpy(&d, &raw, sizeof d);
      return out = d, !failed();
    }
    out = nullptr;  // nil, and what the resolver never reads (bin, ext, float 32)
    return skip(depth);
  }

  const char* at_;
  const char* end_;
};

bool read_node(Cursor& in, RequestRecords& out) {
  const std::optional<uint32_t> fields = in.map_header();
  if (!fields) return in.skip(2);
  NodeRecord node;
  node.meta_begin = static_cast<uint32_t>(out.meta.size());
  for (uint32_t i = 0; i < *fields; ++i) {
    const std::optional<std::string_view> key = in.text();
    if (!key) {
      if (in.failed() || !in.skip(3) || !in.skip(3)) return false;
      continue;
    }
    if (*key == "metadata") {
      const std::optional<uint32_t> entries = in.map_header();
      if (!entries) {
        if (!in.skip(3)) return false;
        continue;
      }
      for (uint32_t m = 0; m < *entries; ++m) {
        const std::optional<std::string_view> meta_key = in.text();
        MetaValue value;
        if (!meta_key) {
          if (in.failed() || !in.skip(4) || !in.skip(4)) return false;
          continue;
        }
        if (!in.meta_value(value, out.lists)) return false;
        out.meta.push_back({*meta_key, value});
      }
      continue;
    }
    MetaValue value;
    if (!in.meta_value(value, out.lists)) return false;
    if (value.kind == MetaValue::kString) {
      if (*key == "id") node.id = value.text;
      else if (*key == "semanticId") node.semantic_id = value.text;
      else if (*key == "type") node.type = value.text;
      else if (*key == "name") node.name = value.text;
      else if (*key == "file") node.file = value.text;
    } else if (value.kind == MetaValue::kInt) {
      if (*key == "line") node.line = value.number;
      else if (*key == "column") node.column = value.number;
    } else if (value.kind == MetaValue::kBool && *key == "exported") {
      node.exported = value.flag;
    }
  }
  node.meta_count = static_cast<uint32_t>(out.meta.size() - node.meta_begin);
  out.nodes.push_back(node);
  return true;
}

bool read_edge(Cursor& in, RequestRecords& out) {
  const std::optional<uint32_t> fields = in.map_header();
  if (!fields) return in.skip(2);
  EdgeRecord edge;
  for (uint32_t i = 0; i < *fields; ++i) {
    const std::optional<std::string_view> key = in.text();
    if (!key && (in.failed() || !in.skip(3))) return false;
    const std::optional<std::string_view> value = in.text();
    if (!value) {
      if (in.failed() || !in.skip(3)) return false;
      continue;
    }
    if (!key) continue;
    if (*key == "src") edge.src = *value;
    else if (*key == "dst") edge.dst = *value;
    else if (*key == "type") edge.type = *value;
  }
  out.edges.push_back(edge);
  return true;
}

// An array of records, each read by `one`; any other value is passed over.
template <class ReadOne>
bool read_list(Cursor& in, RequestRecords& out, ReadOne one) {
  const std::optional<uint32_t> size = in.array_header();
  if (!size) return in.skip(1);
  for (uint32_t i = 0; i < *size; ++i) {
    if (!one(in, out)) return false;
  }
  return true;
}

}  // namespace

std::string read_request(std::string_view payload, RequestRecords& out, bool with_facts) {
  Cursor in(payload);
  const std::optional<uint32_t> members = in.map_header();
  if (!members) {
    // Not a map: the payload is read through to tell a damaged one apart.
    if (!in.failed()) in.skip(0);
    return in.error;
  }
  out.is_map = true;
  for (uint32_t i = 0; i < *members; ++i) {
    const std::optional<std::string_view> key = in.text();
    if (!key) {
      if (in.failed() || !in.skip(1) || !in.skip(1)) return in.error;
      continue;
    }
    bool ok = true;
    if (*key == "cmd") {
      out.has_cmd = true;
      const std::optional<std::string_view> cmd = in.text();
      ok = cmd ? true : in.skip(1);
      out.cmd = cmd ? std::string(*cmd) : std::string();
    } else if (*key == "nodes" && with_facts) {
      ok = read_list(in, out, read_node);
    } else if (*key == "edges" && with_facts) {
      ok = read_list(in, out, read_edge);
    } else {
      ok = in.skip(1);
    }
    if (!ok) return in.error.empty() ? std::string("unreadable request") : in.error;
  }
  if (in.failed()) return in.error;
  return {};
}

}  // namespace tessary::rust_resolve
