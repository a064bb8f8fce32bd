/*
 * Decodes MessagePack by examining the next lead byte and moving a single cursor forward. A typed
 * reader that meets another kind returns nothing and leaves the cursor in place, so skip and
 * to_json can try one reader after another. When the bytes run out, fail records the message and
 * jumps to the end, which makes later reads fail too. An empty result therefore has two meanings,
 * and callers separate them with failed().
 */
#include "languages/common/msgpack_cursor.h"

#include <cstring>

namespace tessary::lang {
namespace {

std::string fmt_byte(const char* prefix, uint8_t b) {
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string(prefix) + kHex[b >> 4] + kHex[b & 0xf];
}

}  // namespace

// Returns false so that callers can fail and return in one statement. Because the cursor jumps to
// the end, at_end() is true after a failure as well; test failed() before taking it as a complete
// read.
bool MsgpackCursor::fail(std::string message) {
  if (error.empty()) error = std::move(message);
  at_ = end_;
  return false;
}

std::optional<uint8_t> MsgpackCursor::peek() {
  if (at_ >= end_) return fail("unexpected end of request"), std::nullopt;
  return static_cast<uint8_t>(*at_);
}

std::optional<std::string_view> MsgpackCursor::text() {
  const std::optional<uint8_t> b = peek();
  if (!b) return std::nullopt;
  uint64_t size = 0;
  // Short texts carry their length in the low five bits: 0xa5 is followed by 5 bytes.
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

std::optional<int64_t> MsgpackCursor::integer() {
  const std::optional<uint8_t> b = peek();
  if (!b) return std::nullopt;
  if (*b <= 0x7f) return ++at_, int64_t{*b};
  // The lead byte is itself the value as a signed byte: 0xff is -1, 0xe0 is -32.
  if (*b >= 0xe0) return ++at_, int64_t{static_cast<int8_t>(*b)};
  if (*b >= 0xcc && *b <= 0xd3) {
    ++at_;
    // Indexed by lead byte: 0xcc to 0xcf are the unsigned widths, 0xd0 to 0xd3 the signed ones.
    static constexpr int kWidth[] = {1, 2, 4, 8, 1, 2, 4, 8};
    const int width = kWidth[*b - 0xcc];
    const uint64_t raw = big_endian(width);
    if (failed()) return std::nullopt;
    // A uint64 above the int64 range comes out negative here; to_json recognises it by its lead
    // byte 0xcf.
    if (*b <= 0xcf) return static_cast<int64_t>(raw);
    // Signed: sign-extend from its width.
    const int shift = 64 - 8 * width;
    // For 0xd0 0xfe the shift is 56: 0xfe moves to the top byte, and the arithmetic shift back
    // copies its sign bit down, giving -2.
    return static_cast<int64_t>(raw << shift) >> shift;
  }
  return std::nullopt;
}

std::optional<bool> MsgpackCursor::boolean() {
  const std::optional<uint8_t> b = peek();
  if (!b || (*b != 0xc2 && *b != 0xc3)) return std::nullopt;
  ++at_;
  return *b == 0xc3;
}

bool MsgpackCursor::at_container() {
  const std::optional<uint8_t> b = peek();
  return b && ((*b & 0xf0) == 0x80 || (*b & 0xf0) == 0x90 || (*b >= 0xdc && *b <= 0xdf));
}

bool MsgpackCursor::skip(int depth) {
  // Bounds the recursion, and with it the stack: a value at depth 512 is still read, one at 513 is
  // refused.
  if (depth > kMaxDepth) return fail("request nests too deeply");
  const std::optional<uint8_t> b = peek();
  if (!b) return false;
  if (std::optional<uint32_t> n = map_header()) {
    // Counts keys and values in 64 bits, since doubling a 32-bit entry count could wrap.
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
  // A text or integer cut short also comes back empty, with the cursor already at the end; without
  // this test the increment below would step past it.
  if (failed()) return false;
  ++at_;
  switch (*b) {
    case 0xc0: case 0xc2: case 0xc3: return true;
    case 0xca: return take(4).has_value();
    case 0xcb: return take(8).has_value();
    case 0xc4: case 0xc5: case 0xc6: return take(big_endian(*b == 0xc4 ? 1 : *b == 0xc5 ? 2 : 4)).has_value();
    // Fixed-size extensions hold a type byte before 1, 2, 4, 8 or 16 data bytes, hence 2, 3, 5, 9
    // and 17.
    case 0xd4: return take(2).has_value();
    case 0xd5: return take(3).has_value();
    case 0xd6: return take(5).has_value();
    case 0xd7: return take(9).has_value();
    case 0xd8: return take(17).has_value();
    case 0xc7: case 0xc8: case 0xc9: {
      const uint64_t size = big_endian(*b == 0xc7 ? 1 : *b == 0xc8 ? 2 : 4);
      // The stored length leaves out the type byte. The sum is 64-bit, so a length of 0xffffffff
      // does not wrap to 0.
      return take(size + 1).has_value();
    }
    default:
      return fail(fmt_byte("invalid MessagePack byte 0x", *b));
  }
}

bool MsgpackCursor::to_json(nlohmann::json& out, int depth) {
  if (depth > kMaxDepth) return fail("request nests too deeply");
  const std::optional<uint8_t> b = peek();
  if (!b) return false;
  if (std::optional<uint32_t> n = map_header()) {
    out = nlohmann::json::object();
    for (uint32_t i = 0; i < *n; ++i) {
      const std::optional<std::string_view> key = text();
      if (!key) return failed() ? false : fail("a map key that is not a text");
      // A repeated key reaches the same slot, so its last value wins.
      if (!to_json(out[std::string(*key)], depth + 1)) return false;
    }
    return true;
  }
  if (std::optional<uint32_t> n = array_header()) {
    out = nlohmann::json::array();
    // The count is not used to reserve space, as it may promise far more items than the bytes
    // hold.
    for (uint32_t i = 0; i < *n; ++i) {
      nlohmann::json item;
      if (!to_json(item, depth + 1)) return false;
      out.push_back(std::move(item));
    }
    return true;
  }
  if (const std::optional<std::string_view> t = text()) return out = std::string(*t), true;
  if (const std::optional<int64_t> n = integer()) {
    // A uint64 past the int64 range keeps its value.
    if (*b == 0xcf && *n < 0) return out = static_cast<uint64_t>(*n), true;
    return out = *n, true;
  }
  if (failed()) return false;
  if (const std::optional<bool> flag = boolean()) return out = *flag, true;
  if (*b == 0xca || *b == 0xcb) {
    ++at_;
    const uint64_t raw = big_endian(*b == 0xca ? 4 : 8);
    if (failed()) return false;
    // The bits are copied, not converted as a number: 3f 80 00 00 becomes 1.0.
    if (*b == 0xca) {
      const auto narrow = static_cast<uint32_t>(raw);
      float f = 0;
      std::memcpy(&f, &narrow, sizeof f);
      return out = static_cast<double>(f), true;
    }
    double d = 0;
    std::memcpy(&d, &raw, sizeof d);
    return out = d, true;
  }
  out = nullptr;  // nil, and what no resolver reads (bin, ext)
  // The lead byte has not been taken, so skip passes over the whole value, at the same depth, and
  // rejects an invalid byte.
  return skip(depth);
}

std::optional<uint32_t> MsgpackCursor::container(uint8_t fix, uint8_t sixteen, uint8_t thirty_two) {
  const std::optional<uint8_t> b = peek();
  if (!b) return std::nullopt;
  // The low four bits are the count: 0x83 is a map of 3 entries.
  if ((*b & 0xf0) == fix) return ++at_, uint32_t{*b & 0x0fu};
  if (*b == sixteen || *b == thirty_two) {
    ++at_;
    const uint64_t count = big_endian(*b == sixteen ? 2 : 4);
    if (failed()) return std::nullopt;
    return static_cast<uint32_t>(count);
  }
  return std::nullopt;
}

uint64_t MsgpackCursor::big_endian(int width) {
  // The 0 returned on failure is also a valid value, so callers must check failed() or go through
  // take, which does.
  if (end_ - at_ < width) return fail("unexpected end of request"), 0;
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | static_cast<uint8_t>(at_[i]);
  at_ += width;
  return value;
}

std::optional<std::string_view> MsgpackCursor::take(uint64_t size) {
  // A failed length read arrives as size 0, which would otherwise pass the bounds test and yield
  // an empty view.
  if (failed()) return std::nullopt;
  if (static_cast<uint64_t>(end_ - at_) < size) return fail("unexpected end of request"), std::nullopt;
  const std::string_view out(at_, size);
  at_ += size;
  return out;
}

}  // namespace tessary::lang
