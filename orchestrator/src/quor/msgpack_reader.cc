/*
 * Reads MessagePack from a span of bytes, moving pos_ forward over data_. A first byte becomes a
 * Marker, and the marker becomes a Head that holds either the value itself or the length of what
 * follows; read_bytes then hands out string and binary payloads as views, without copying. Callers
 * bracket each container with enter() and leave(), which count nesting against budget_. The rest
 * builds the failure texts and checks UTF-8.
 */
#include "quor/msgpack_reader.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace tessary::quor {

namespace {

// Indexed by the numeric value of MarkerKind in name(), so the order here must follow that enum.
constexpr const char* kSimpleNames[] = {
    "FixPos", "FixNeg", "Null", "True", "False", "U8", "U16", "U32", "U64", "I8", "I16", "I32",
    "I64", "F32", "F64", "FixStr", "Str8", "Str16", "Str32", "Bin8", "Bin16", "Bin32",
    "FixArray", "Array16", "Array32", "FixMap", "Map16", "Map32", "FixExt1", "FixExt2",
    "FixExt4", "FixExt8", "FixExt16", "Ext8", "Ext16", "Ext32", "Reserved",
};

DecodeError short_data() {
  return DecodeError{"IO error while reading data: failed to fill whole buffer"};
}

// Shortest round-trip digits of a finite double in plain positional notation
// (never an exponent), as "1.5", "100000000000000000000" or "0.0001".
std::string positional(double value) {
  // The shortest scientific form of a double needs at most 24 characters, as in
  // -1.7976931348623157e+308, so the conversion cannot run out of room.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // std::from_chars accepts a minus sign but not a plus, so "e+20" is read from after the plus and
  // "e-04" from the minus.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(),
                  exponent);
  // The value is the digits with a point after the first, times ten to the exponent. 1e+20 has n =
  // 1 and gets 20 zeros appended; 1.5e+00 has digits "15" and is split after the first; 1e-04 gets
  // "0." and three zeros in front, giving 0.0001.
  const int n = static_cast<int>(digits.size());
  if (exponent >= n - 1) {
    out += digits;
    out.append(static_cast<size_t>(exponent - (n - 1)), '0');
  } else if (exponent >= 0) {
    out += digits.substr(0, static_cast<size_t>(exponent) + 1);
    out.push_back('.');
    out += digits.substr(static_cast<size_t>(exponent) + 1);
  } else {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += digits;
  }
  return out;
}

// Width of a UTF-8 sequence by its first byte; 0 for a byte that starts none.
int utf8_width(uint8_t b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Whether the second byte of a sequence is allowed after its first byte
// (this excludes overlong forms, surrogates and values past U+10FFFF).
bool second_byte_ok(uint8_t first, uint8_t second) {
  // For example, E0 80 would begin an overlong form, ED A0 the surrogate U+D800 and F4 90 the
  // value U+110000.
  switch (first) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return is_continuation(second);
  }
}

// valid_up_to is the index at which the faulty sequence starts, which is also the number of good
// bytes before it.
struct Utf8Fault {
  size_t valid_up_to;
  int error_len;  // 0: the input ends inside a sequence
};

// Finds the first malformed sequence; returns false when there is none.
bool find_utf8_fault(std::span<const uint8_t> s, Utf8Fault& fault) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= n) {
      uint64_t word;
      // memcpy allows a read from an unaligned address. The mask tests the top bit of each byte,
      // so the machine's byte order does not matter.
      std::memcpy(&word, s.data() + i, sizeof word);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    // The block loop may stop exactly at the end, where s[i] would be out of range.
    if (i >= n) break;
    const uint8_t first = s[i];
    if (first < 0x80) {
      ++i;
      continue;
    }
    const int width = utf8_width(first);
    auto fail = [&](int len) {
      fault = Utf8Fault{i, len};
      return true;
    };
    if (width == 0) return fail(1);
    if (i + 1 >= n) return fail(0);
    if (!second_byte_ok(first, s[i + 1])) return fail(1);
    // At this point k bytes of the sequence were good, and k becomes the error length: E2 82 41
    // fails with 2 at the index of E2, while E2 82 at the end of the input fails with 0.
    for (int k = 2; k < width; ++k) {
      if (i + static_cast<size_t>(k) >= n) return fail(0);
      if (!is_continuation(s[i + static_cast<size_t>(k)])) return fail(k);
    }
    i += static_cast<size_t>(width);
  }
  return false;
}

}  // namespace

Marker Marker::from_byte(uint8_t b) {
  MarkerKind k;
  if (b <= 0x7f) k = MarkerKind::FixPos;
  else if (b <= 0x8f) k = MarkerKind::FixMap;
  else if (b <= 0x9f) k = MarkerKind::FixArray;
  else if (b <= 0xbf) k = MarkerKind::FixStr;
  else if (b >= 0xe0) k = MarkerKind::FixNeg;
  else {
    // The tests above leave 0xc0 to 0xdf, exactly the 32 entries of this table in byte order.
    // 0xcd, for example, is entry 13, U16.
    static constexpr MarkerKind kTable[] = {
        MarkerKind::Null,    MarkerKind::Reserved, MarkerKind::False,   MarkerKind::True,
        MarkerKind::Bin8,    MarkerKind::Bin16,    MarkerKind::Bin32,   MarkerKind::Ext8,
        MarkerKind::Ext16,   MarkerKind::Ext32,    MarkerKind::F32,     MarkerKind::F64,
        MarkerKind::U8,      MarkerKind::U16,      MarkerKind::U32,     MarkerKind::U64,
        MarkerKind::I8,      MarkerKind::I16,      MarkerKind::I32,     MarkerKind::I64,
        MarkerKind::FixExt1, MarkerKind::FixExt2,  MarkerKind::FixExt4, MarkerKind::FixExt8,
        MarkerKind::FixExt16, MarkerKind::Str8,    MarkerKind::Str16,   MarkerKind::Str32,
        MarkerKind::Array16, MarkerKind::Array32,  MarkerKind::Map16,   MarkerKind::Map32,
    };
    k = kTable[b - 0xc0];
  }
  // The byte is kept because the Fix forms carry their value or length in its low bits.
  return Marker{k, b};
}

// Fix forms show the number packed into the byte: 0x93 gives FixArray(3), and 0xff gives
// FixNeg(-1) through the signed cast.
std::string Marker::name() const {
  const char* base = kSimpleNames[static_cast<int>(kind)];
  switch (kind) {
    case MarkerKind::FixPos: return fmt::format("{}({})", base, byte);
    case MarkerKind::FixNeg: return fmt::format("{}({})", base, static_cast<int8_t>(byte));
    case MarkerKind::FixStr: return fmt::format("{}({})", base, byte & 0x1f);
    case MarkerKind::FixArray:
    case MarkerKind::FixMap: return fmt::format("{}({})", base, byte & 0x0f);
    default: return base;
  }
}

// Leaves the position alone, which lets read_optional test for nil and still pass the untouched
// value to its inner rule.
DecodeResult<Marker> MsgpackReader::peek_marker() const {
  if (pos_ >= data_.size()) {
    return common::fail(
        DecodeError{"IO error while reading marker: failed to fill whole buffer"});
  }
  return Marker::from_byte(data_[pos_]);
}

DecodeResult<Marker> MsgpackReader::read_marker() {
  auto marker = peek_marker();
  if (marker.ok()) ++pos_;
  return marker;
}

// Assembles a big-endian number of 1 to 8 bytes: 01 02 gives 258. The check subtracts from the
// size instead of adding to pos_, so it cannot overflow, and it relies on pos_ never passing the
// end. On failure nothing is consumed.
DecodeResult<uint64_t> MsgpackReader::read_be(int width) {
  if (data_.size() - pos_ < static_cast<size_t>(width)) return common::fail(short_data());
  uint64_t v = 0;
  for (int k = 0; k < width; ++k) v = (v << 8) | data_[pos_++];
  return v;
}

DecodeResult<uint8_t> MsgpackReader::read_data_byte() {
  TRY_ASSIGN(const uint64_t v, read_be(1));
  return static_cast<uint8_t>(v);
}

// The result is a view into the payload and is usable just as long as that buffer lives. A length
// of zero succeeds with an empty view, even at the end of the data.
DecodeResult<std::span<const uint8_t>> MsgpackReader::read_bytes(uint32_t n) {
  if (data_.size() - pos_ < n) {
    return common::fail(DecodeError{"IO error while reading data: unexpected end of file"});
  }
  const auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

// Fails when the budget reaches zero, so a budget of 3 admits two open levels and refuses the
// third. A refused level gives its unit back, since the caller returns without calling leave().
DecodeStatus MsgpackReader::enter() {
  if (--budget_ == 0) {
    ++budget_;
    return common::fail(DecodeError{"depth limit exceeded"});
  }
  return {};
}

// The shortcuts must produce the same Head as read_head_after would for these bytes. An empty
// payload falls through to read_marker, which reports the failure.
DecodeResult<Head> MsgpackReader::read_head() {
  // Fast path for the one-byte forms that make up most of a reply.
  if (pos_ < data_.size()) {
    const uint8_t b = data_[pos_];
    using T = Head::Type;
    if (b <= 0x7f) {
      ++pos_;
      Head h{T::UInt, Marker{MarkerKind::FixPos, b}};
      h.uint = b;
      return h;
    }
    // Matches 0xa0 to 0xbf; the low five bits are the length.
    if ((b & 0xe0) == 0xa0) {
      ++pos_;
      Head h{T::Str, Marker{MarkerKind::FixStr, b}};
      h.length = b & 0x1f;
      return h;
    }
    if (b == 0xc2 || b == 0xc3) {
      ++pos_;
      Head h{T::Bool, Marker{b == 0xc3 ? MarkerKind::True : MarkerKind::False, b}};
      h.boolean = b == 0xc3;
      return h;
    }
  }
  TRY_ASSIGN(const Marker marker, read_marker());
  return read_head_after(marker);
}

// `m` must be the marker just consumed, with the reader right behind it. Numbers and length fields
// are read here, while string bytes, extension data and container elements are left to the caller.
DecodeResult<Head> MsgpackReader::read_head_after(Marker m) {
  using T = Head::Type;
  Head h{T::Nil, m};
  // Widths of 1, 2 and 4 are passed in, so the cast to 32 bits loses nothing.
  auto length = [&](int width) -> DecodeStatus {
    TRY_ASSIGN(const uint64_t v, read_be(width));
    h.length = static_cast<uint32_t>(v);
    return {};
  };
  auto sint = [&](int width) -> DecodeStatus {
    TRY_ASSIGN(const uint64_t v, read_be(width));
    const int bits = width * 8;
    // Sign extension: the number is shifted to the top of 64 bits and arithmetically back down, so
    // the single byte 0xFE becomes -2.
    h.sint = bits == 64 ? static_cast<int64_t>(v)
                        : static_cast<int64_t>(v << (64 - bits)) >> (64 - bits);
    return {};
  };
  switch (m.kind) {
    case MarkerKind::Null: h.type = T::Nil; break;
    case MarkerKind::True:
    case MarkerKind::False:
      h.type = T::Bool;
      h.boolean = m.kind == MarkerKind::True;
      break;
    case MarkerKind::FixPos: h.type = T::UInt; h.uint = m.byte; break;
    case MarkerKind::FixNeg: h.type = T::Int; h.sint = static_cast<int8_t>(m.byte); break;
    case MarkerKind::U8: case MarkerKind::U16: case MarkerKind::U32: case MarkerKind::U64: {
      h.type = T::UInt;
      // Relies on U8, U16, U32 and U64 being consecutive in MarkerKind: U32 is two steps on, hence
      // 4 bytes. The signed case below does the same from I8.
      const int width = 1 << (static_cast<int>(m.kind) - static_cast<int>(MarkerKind::U8));
      TRY_ASSIGN(h.uint, read_be(width));
      break;
    }
    case MarkerKind::I8: case MarkerKind::I16: case MarkerKind::I32: case MarkerKind::I64:
      h.type = T::Int;
      TRY(sint(1 << (static_cast<int>(m.kind) - static_cast<int>(MarkerKind::I8))));
      break;
    case MarkerKind::F32: {
      h.type = T::Float;
      TRY_ASSIGN(const uint64_t bits, read_be(4));
      const auto b32 = static_cast<uint32_t>(bits);
      float f;
      std::memcpy(&f, &b32, sizeof f);
      // Widening to double is exact, so a failure text shows the widened digits: a 32-bit 0.1
      // appears as 0.10000000149011612.
      h.real = f;
      break;
    }
    case MarkerKind::F64: {
      h.type = T::Float;
      TRY_ASSIGN(const uint64_t bits, read_be(8));
      std::memcpy(&h.real, &bits, sizeof h.real);
      break;
    }
    case MarkerKind::FixStr: h.type = T::Str; h.length = m.byte & 0x1f; break;
    case MarkerKind::Str8: h.type = T::Str; TRY(length(1)); break;
    case MarkerKind::Str16: h.type = T::Str; TRY(length(2)); break;
    case MarkerKind::Str32: h.type = T::Str; TRY(length(4)); break;
    case MarkerKind::Bin8: h.type = T::Bin; TRY(length(1)); break;
    case MarkerKind::Bin16: h.type = T::Bin; TRY(length(2)); break;
    case MarkerKind::Bin32: h.type = T::Bin; TRY(length(4)); break;
    case MarkerKind::FixArray: h.type = T::Array; h.length = m.byte & 0x0f; break;
    case MarkerKind::Array16: h.type = T::Array; TRY(length(2)); break;
    case MarkerKind::Array32: h.type = T::Array; TRY(length(4)); break;
    case MarkerKind::FixMap: h.type = T::Map; h.length = m.byte & 0x0f; break;
    case MarkerKind::Map16: h.type = T::Map; TRY(length(2)); break;
    case MarkerKind::Map32: h.type = T::Map; TRY(length(4)); break;
    // Extension lengths cover the data alone; the type byte before it is still unread.
    case MarkerKind::FixExt1: h.type = T::Ext; h.length = 1; break;
    case MarkerKind::FixExt2: h.type = T::Ext; h.length = 2; break;
    case MarkerKind::FixExt4: h.type = T::Ext; h.length = 4; break;
    case MarkerKind::FixExt8: h.type = T::Ext; h.length = 8; break;
    case MarkerKind::FixExt16: h.type = T::Ext; h.length = 16; break;
    case MarkerKind::Ext8: h.type = T::Ext; TRY(length(1)); break;
    case MarkerKind::Ext16: h.type = T::Ext; TRY(length(2)); break;
    case MarkerKind::Ext32: h.type = T::Ext; TRY(length(4)); break;
    // Not a failure yet: callers see the type Reserved and turn it into the wrong-marker error.
    case MarkerKind::Reserved: h.type = T::Reserved; break;
  }
  return h;
}

DecodeError invalid_type(std::string_view unexpected, std::string_view expected) {
  return DecodeError{fmt::format("invalid type: {}, expected {}", unexpected, expected)};
}

DecodeError invalid_value(std::string_view unexpected, std::string_view expected) {
  return DecodeError{fmt::format("invalid value: {}, expected {}", unexpected, expected)};
}

DecodeError wrong_marker(const Marker& marker) {
  return DecodeError{fmt::format("wrong msgpack marker {}", marker.name())};
}

std::string unexpected_integer(uint64_t value) { return fmt::format("integer `{}`", value); }
std::string unexpected_integer(int64_t value) { return fmt::format("integer `{}`", value); }

std::string unexpected_float(double value) {
  std::string text;
  // NaN and infinities are handled first because positional() depends on finding an exponent in
  // the converted text, which they lack.
  if (std::isnan(value)) {
    text = "NaN";
  } else if (std::isinf(value)) {
    text = value < 0 ? "-inf" : "inf";
  } else {
    text = positional(value);
    // Whole numbers come back without a point, so 2.0 would read "2" and look like an integer.
    if (text.find('.') == std::string::npos) text += ".0";
  }
  return fmt::format("floating point `{}`", text);
}

bool is_valid_utf8(std::span<const uint8_t> bytes) {
  Utf8Fault fault{};
  return !find_utf8_fault(bytes, fault);
}

// For the bytes 61 FF the fault has length 1 at index 1, giving "invalid utf-8 sequence of 1 bytes
// from index 1"; a length of 0 selects the text for a sequence cut off by the end.
DecodeStatus check_utf8(std::span<const uint8_t> bytes) {
  Utf8Fault fault{};
  if (!find_utf8_fault(bytes, fault)) return {};
  const std::string detail =
      fault.error_len == 0
          ? fmt::format("incomplete utf-8 byte sequence from index {}", fault.valid_up_to)
          : fmt::format("invalid utf-8 sequence of {} bytes from index {}", fault.error_len,
                        fault.valid_up_to);
  return common::fail(DecodeError{"string found to be invalid utf8: " + detail});
}

}  // namespace tessary::quor
