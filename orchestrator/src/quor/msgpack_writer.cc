/*
 * Encodes values as MessagePack by choosing a marker from the value's range or length, then
 * appending marker, big-endian header and raw bytes to one buffer. The buffer's size stands for
 * its capacity while used_ counts the bytes written, so each write reserves room first and
 * advances used_ afterwards. Array and map headers only announce a count: the caller must follow
 * them with that many elements, or key and value pairs.
 */
#include "quor/msgpack_writer.h"

#include <algorithm>

namespace tessary::quor {

// Doubling keeps repeated appends cheap, and the second operand covers a request beyond the
// doubled size: with 128 bytes, 100 used and n = 500, the new size is 600. It also gets an empty
// buffer growing again, where doubling yields 0.
void MsgpackWriter::grow(size_t n) {
  buffer_.resize(std::max(buffer_.size() * 2, used_ + n));
}

std::vector<uint8_t> MsgpackWriter::take() {
  // Cuts off the reserved but unwritten tail, which would otherwise be handed over as data.
  buffer_.resize(used_);
  used_ = 0;
  return std::move(buffer_);
}

void MsgpackWriter::put_marker_be(uint8_t marker, uint64_t value, int width) {
  // Nine bytes fit the longest form, a marker plus an 8-byte number; used_ advances only by what
  // the width needs.
  uint8_t* out = reserve(9);
  out[0] = marker;
  // Most significant byte first: 0x1234 with width 2 is shifted by 8, then by 0, giving 12 34.
  for (int k = 0; k < width; ++k) out[1 + k] = static_cast<uint8_t>(value >> ((width - 1 - k) * 8));
  used_ += 1 + static_cast<size_t>(width);
}

void MsgpackWriter::write_uint(uint64_t value) {
  if (value < 0x80) {
    put_byte(static_cast<uint8_t>(value));
  } else if (value <= 0xff) {
    put_marker_be(0xcc, value, 1);
  } else if (value <= 0xffff) {
    put_marker_be(0xcd, value, 2);
  } else if (value <= 0xffffffffu) {
    put_marker_be(0xce, value, 4);
  } else {
    put_marker_be(0xcf, value, 8);
  }
}

void MsgpackWriter::write_int(int64_t value) {
  const auto bits = static_cast<uint64_t>(value);
  if (value >= 0) {
    write_uint(bits);
  } else if (value >= -32) {
    // The low byte of the two's complement value is already the negative fixint: -1 gives 0xff,
    // -32 gives 0xe0.
    put_byte(static_cast<uint8_t>(value));
  } else if (value >= INT8_MIN) {
    put_marker_be(0xd0, bits, 1);
  } else if (value >= INT16_MIN) {
    put_marker_be(0xd1, bits, 2);
  } else if (value >= INT32_MIN) {
    put_marker_be(0xd2, bits, 4);
  } else {
    put_marker_be(0xd3, bits, 8);
  }
}

void MsgpackWriter::write_float64(double value) {
  uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  put_marker_be(0xcb, bits, 8);
}

void MsgpackWriter::write_str(std::string_view text) {
  const size_t n = text.size();
  if (n < 32) {
    uint8_t* out = reserve(n + 1);
    out[0] = static_cast<uint8_t>(0xa0 | n);
    // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
    if (n) std::memcpy(out + 1, text.data(), n);
    used_ += n + 1;
    return;
  }
  if (n <= 0xff) {
    put_marker_be(0xd9, n, 1);
  } else if (n <= 0xffff) {
    put_marker_be(0xda, n, 2);
  } else {
    put_marker_be(0xdb, n, 4);
  }
  put_raw(text.data(), n);
}

void MsgpackWriter::write_bin(std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  if (n <= 0xff) {
    put_marker_be(0xc4, n, 1);
  } else if (n <= 0xffff) {
    put_marker_be(0xc5, n, 2);
  } else {
    put_marker_be(0xc6, n, 4);
  }
  put_raw(bytes.data(), n);
}

void MsgpackWriter::write_array_header(uint32_t count) {
  if (count < 16) {
    put_byte(static_cast<uint8_t>(0x90 | count));
  } else if (count <= 0xffff) {
    put_marker_be(0xdc, count, 2);
  } else {
    put_marker_be(0xdd, count, 4);
  }
}

void MsgpackWriter::write_map_header(uint32_t count) {
  if (count < 16) {
    put_byte(static_cast<uint8_t>(0x80 | count));
  } else if (count <= 0xffff) {
    put_marker_be(0xde, count, 2);
  } else {
    put_marker_be(0xdf, count, 4);
  }
}

}  // namespace tessary::quor
