/*
 * Reads MessagePack from a byte view through a cursor, `pos_`, either as tokens or by passing over
 * whole values. `next` decodes one marker with its payload; for an array or map it returns just
 * the header, and the children follow as further tokens. `skip_rest` walks the children of such a
 * header with an explicit stack instead of recursion, using `step` for the less common forms,
 * which in turn falls back on `next`. Strings and binaries are views of the input, so the input
 * must outlive the tokens. A failed call may leave the cursor inside a value.
 */
#include "protocol/msgpack_reader.h"

#include <bit>
#include <cstring>
#include <vector>

namespace quor::protocol {

namespace {

// The texts tell where the input ended: before a marker, in a number or length field, or in the
// contents of a string, binary or extension.
constexpr std::string_view kMarkerEof = "IO error while reading marker: failed to fill whole buffer";
constexpr std::string_view kDataEof = "IO error while reading data: failed to fill whole buffer";
constexpr std::string_view kPayloadEof = "IO error while reading data: unexpected end of file";

// `width` records the encoding, not the size of the value: 5 sent as cd 00 05 has width 16, while
// the single byte 05 has width 8.
Token uint_token(uint64_t value, uint8_t width) {
  Token t;
  t.type = TokenType::UInt;
  t.width = width;
  t.uint = value;
  return t;
}

Token int_token(int64_t value, uint8_t width) {
  Token t;
  t.type = TokenType::Int;
  t.width = width;
  t.sint = value;
  return t;
}

Token header_token(TokenType type, uint64_t count) {
  Token t;
  t.type = type;
  t.count = static_cast<uint32_t>(count);
  return t;
}

}  // namespace

// Checks without moving the cursor. It has to come before each `read_be`, which does no bounds
// check of its own.
DecodeStatus MsgpackReader::need_data(size_t n) const {
  if (remaining() < n) return decode_fail(std::string(kDataEof));
  return {};
}

// Most significant byte first: 01 02 gives 0x0102, or 258. With n at most 8 nothing is shifted
// out.
uint64_t MsgpackReader::read_be(size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<uint8_t>(data_[pos_ + i]);
  pos_ += n;
  return v;
}

DecodeResult<std::string_view> MsgpackReader::read_payload(uint64_t n) {
  // Compared at 64 bits, before the narrowing to `size_t`, so a large length cannot shrink into
  // one that fits.
  if (remaining() < n) return decode_fail(std::string(kPayloadEof));
  std::string_view out = data_.substr(pos_, static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  return out;
}

DecodeResult<Token> MsgpackReader::next() {
  if (remaining() == 0) return decode_fail(std::string(kMarkerEof));
  const uint8_t m = static_cast<uint8_t>(data_[pos_++]);

  if (m <= 0x7f) return uint_token(m, 8);
  // The marker is itself the value in two's complement: 0xff is -1 and 0xe0 is -32.
  if (m >= 0xe0) return int_token(static_cast<int8_t>(m), 8);
  if ((m & 0xf0) == 0x80) return header_token(TokenType::Map, m & 0x0f);
  if ((m & 0xf0) == 0x90) return header_token(TokenType::Array, m & 0x0f);
  if ((m & 0xe0) == 0xa0) {
    Token t;
    t.type = TokenType::Str;
    TRY_ASSIGN(t.bytes, read_payload(m & 0x1f));
    return t;
  }

  switch (m) {
    case 0xc0:
      return Token{};
    case 0xc1:
      return decode_fail("wrong msgpack marker Reserved");
    case 0xc2:
    case 0xc3: {
      Token t;
      t.type = TokenType::Bool;
      t.boolean = (m == 0xc3);
      return t;
    }
    case 0xc4:
    case 0xc5:
    case 0xc6:
    case 0xd9:
    case 0xda:
    case 0xdb: {
      const bool is_bin = m <= 0xc6;
      // The marker's offset in its group gives the width of the length field: 0xc4, 0xc5 and 0xc6
      // give 1, 2 and 4 bytes, and so do 0xd9, 0xda and 0xdb.
      const size_t len_size = size_t{1} << (is_bin ? m - 0xc4 : m - 0xd9);
      TRY(need_data(len_size));
      const uint64_t len = read_be(len_size);
      Token t;
      t.type = is_bin ? TokenType::Bin : TokenType::Str;
      TRY_ASSIGN(t.bytes, read_payload(len));
      return t;
    }
    case 0xc7:
    case 0xc8:
    case 0xc9: {
      const size_t len_size = size_t{1} << (m - 0xc7);
      TRY(need_data(len_size));
      // The length comes before the type byte and does not count it.
      const uint64_t len = read_be(len_size);
      TRY(need_data(1));
      Token t;
      t.type = TokenType::Ext;
      t.ext_type = static_cast<int8_t>(read_be(1));
      TRY_ASSIGN(t.bytes, read_payload(len));
      return t;
    }
    case 0xca: {
      TRY(need_data(4));
      Token t;
      t.type = TokenType::Float32;
      t.real = std::bit_cast<float>(static_cast<uint32_t>(read_be(4)));
      return t;
    }
    case 0xcb: {
      TRY(need_data(8));
      Token t;
      t.type = TokenType::Float64;
      t.real = std::bit_cast<double>(read_be(8));
      return t;
    }
    case 0xcc:
    case 0xcd:
    case 0xce:
    case 0xcf: {
      const size_t n = size_t{1} << (m - 0xcc);
      TRY(need_data(n));
      return uint_token(read_be(n), static_cast<uint8_t>(n * 8));
    }
    case 0xd0:
    case 0xd1:
    case 0xd2:
    case 0xd3: {
      const size_t n = size_t{1} << (m - 0xd0);
      TRY(need_data(n));
      const uint64_t raw = read_be(n);
      // Sign-extend the n-byte two's-complement value.
      const unsigned shift = static_cast<unsigned>(64 - n * 8);
      // For d0 fe, raw is 0xfe and shift is 56: the byte moves to the top and the arithmetic shift
      // back gives -2. Eight-byte values have shift 0 and pass unchanged.
      const int64_t v = static_cast<int64_t>(raw << shift) >> shift;
      return int_token(v, static_cast<uint8_t>(n * 8));
    }
    case 0xd4:
    case 0xd5:
    case 0xd6:
    case 0xd7:
    case 0xd8: {
      const size_t len = size_t{1} << (m - 0xd4);
      TRY(need_data(1));
      Token t;
      t.type = TokenType::Ext;
      t.ext_type = static_cast<int8_t>(read_be(1));
      // Fixed-size extensions, 1 to 16 bytes long, report a short payload with the data text, not
      // the payload text used for the forms with a length field.
      TRY(need_data(len));
      t.bytes = data_.substr(pos_, len);
      pos_ += len;
      return t;
    }
    case 0xdc:
    case 0xdd:
    case 0xde:
    case 0xdf: {
      const bool is_array = m <= 0xdd;
      const size_t n = (m == 0xdc || m == 0xde) ? 2 : 4;
      TRY(need_data(n));
      // The count is as declared and is not compared with the bytes left; a container cut short
      // fails when its first absent child is read.
      return header_token(is_array ? TokenType::Array : TokenType::Map, read_be(n));
    }
    default:
      break;
  }
  // Every byte value is handled above.
  return decode_fail("wrong msgpack marker Reserved");
}

// Passes one scalar completely, or just the header of a container, and then sets `children` to the
// number of values that follow. A map counts twice, for keys and values.
DecodeStatus MsgpackReader::step(uint64_t& children, bool& container) {
  children = 0;
  container = false;
  if (remaining() == 0) return decode_fail(std::string(kMarkerEof));
  const uint8_t m = static_cast<uint8_t>(data_[pos_]);
  // The common small forms; everything else goes through next().
  if (m <= 0x7f || m >= 0xe0 || (m >= 0xc2 && m <= 0xc3) || m == 0xc0) {
    ++pos_;
    return {};
  }
  if ((m & 0xe0) == 0xa0) {
    ++pos_;
    const size_t n = m & 0x1f;
    if (remaining() < n) return decode_fail(std::string(kPayloadEof));
    pos_ += n;
    return {};
  }
  if ((m & 0xe0) == 0x80) {
    ++pos_;
    container = true;
    // Bit 0x10 separates arrays from maps: 0x93 has 3 children, 0x82 has 4.
    children = (m & 0x10) ? (m & 0x0f) : 2 * uint64_t{m & 0x0fu};
    return {};
  }
  // Longer strings, binaries and fixed-width numbers whose bytes are all
  // present; a short one is left to next(), which names what is missing.
  size_t fixed = 0;   // bytes after the marker
  size_t length = 0;  // width of a length field after the marker
  switch (m) {
    case 0xcc: case 0xd0: fixed = 1; break;
    case 0xcd: case 0xd1: fixed = 2; break;
    case 0xca: case 0xce: case 0xd2: fixed = 4; break;
    case 0xcb: case 0xcf: case 0xd3: fixed = 8; break;
    case 0xc4: case 0xd9: length = 1; break;
    case 0xc5: case 0xda: length = 2; break;
    case 0xc6: case 0xdb: length = 4; break;
    default: break;
  }
  // `remaining` still includes the marker, hence the strict comparison: 0xcd with its two bytes
  // needs three.
  if (fixed != 0 && remaining() > fixed) {
    pos_ += 1 + fixed;
    return {};
  }
  if (length != 0 && remaining() > length) {
    uint64_t n = 0;
    for (size_t i = 1; i <= length; ++i) n = (n << 8) | static_cast<uint8_t>(data_[pos_ + i]);
    if (remaining() - 1 - length >= n) {
      pos_ += 1 + length + static_cast<size_t>(n);
      return {};
    }
  }
  // The cursor has not moved past the marker, so `next` starts on the same value.
  TRY_ASSIGN(const Token t, next());
  if (t.is_container()) {
    container = true;
    children = t.type == TokenType::Map ? 2 * uint64_t{t.count} : t.count;
  }
  return {};
}

// Expects the reader just after `first`. A budget of 0 means no limit; otherwise a budget of N
// allows N - 1 nested containers, so with 3 the third level fails. Scalars use none of it.
DecodeStatus MsgpackReader::skip_rest(const Token& first, uint32_t depth_budget) {
  if (!first.is_container()) return {};
  const bool limited = depth_budget != 0;
  uint32_t counter = depth_budget;
  if (limited) {
    if (counter <= 1) return decode_fail("depth limit exceeded");
    --counter;
  }
  // Items still to read in the innermost open container, and those of the
  // containers around it. The list is bounded by the depth limit, or without
  // a limit by the number of container bytes present.
  uint64_t left = first.type == TokenType::Map ? 2 * uint64_t{first.count} : first.count;
  std::vector<uint64_t> outer;
  while (true) {
    // A container is finished: its parent's count resumes and its depth is given back, so siblings
    // do not add up. An empty outermost container returns here at once.
    if (left == 0) {
      if (outer.empty()) return {};
      left = outer.back();
      outer.pop_back();
      if (limited) ++counter;
      continue;
    }
    --left;
    if (remaining() == 0) return decode_fail(std::string(kMarkerEof));
    const uint8_t m = static_cast<uint8_t>(data_[pos_]);
    // The forms of nearly every record (small numbers, short texts, nil and
    // booleans) are passed here; the rest goes through step().
    if (m <= 0x7f || m >= 0xe0 || m == 0xc0 || m == 0xc2 || m == 0xc3) {
      ++pos_;
      continue;
    }
    if ((m & 0xe0) == 0xa0) {
      const size_t n = m & 0x1f;
      if (remaining() - 1 < n) return decode_fail(std::string(kPayloadEof));
      pos_ += 1 + n;
      continue;
    }
    uint64_t children;
    bool container;
    TRY(step(children, container));
    if (!container) continue;
    if (limited) {
      if (counter <= 1) return decode_fail("depth limit exceeded");
      --counter;
    }
    // `left` was already reduced for this container, so the parent resumes with its next sibling.
    outer.push_back(left);
    left = children;
  }
}

DecodeStatus MsgpackReader::skip_value(uint32_t depth_budget) {
  TRY_ASSIGN(const Token t, next());
  return skip_rest(t, depth_budget);
}

}  // namespace quor::protocol
