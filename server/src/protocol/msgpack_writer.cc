/*
 * Picks the MessagePack form of a value by comparing it with the range of each form, then appends
 * the bytes. Bytes that fit the buffer's capacity are stored by the inline helpers; the others go
 * to put_slow, which checks the limit and grows the storage. Capacity is never raised above the
 * limit, so the inline paths need no limit check. A failure releases the buffer, and its zero
 * capacity sends later bytes to put_slow, which counts them until finish() resets the writer.
 */
#include "protocol/msgpack_writer.h"

#include <algorithm>
#include <bit>
#include <utility>

#include <fmt/format.h>

namespace quor::protocol {

MsgpackWriter::MsgpackWriter(size_t initial_capacity, size_t byte_limit) : limit_(byte_limit) {
  if (!buf_.reserve(std::min(initial_capacity, byte_limit))) fail(State::kOutOfMemory);
}

void MsgpackWriter::put_be(uint8_t type, uint64_t value, int width) {
  uint8_t bytes[9];
  bytes[0] = type;
  // Takes the highest of the `width` bytes first: 0x1234 with width 2 is shifted by 8, then by 0,
  // giving 12 34. Bits above the width are dropped.
  for (int i = 0; i < width; ++i) bytes[1 + i] = static_cast<uint8_t>(value >> (8 * (width - 1 - i)));
  put(bytes, 1 + static_cast<size_t>(width));
}

void MsgpackWriter::write_uint_wide(uint64_t value) {
  if (value <= 0xff) {
    put_be(0xcc, value, 1);
  } else if (value <= 0xffff) {
    put_be(0xcd, value, 2);
  } else if (value <= 0xffffffffULL) {
    put_be(0xce, value, 4);
  } else {
    put_be(0xcf, value, 8);
  }
}

void MsgpackWriter::write_int(int64_t value) {
  if (value >= 0) {
    write_uint(static_cast<uint64_t>(value));
    return;
  }
  // The cast keeps the two's complement pattern, whose low bytes are the encoding at any width
  // that holds the value: -1 becomes ff, -32 becomes e0, and -33 becomes d0 df.
  const auto bits = static_cast<uint64_t>(value);
  if (value >= -32) {
    put_byte(static_cast<uint8_t>(bits));
  } else if (value >= INT8_MIN) {
    put_be(0xd0, bits, 1);
  } else if (value >= INT16_MIN) {
    put_be(0xd1, bits, 2);
  } else if (value >= INT32_MIN) {
    put_be(0xd2, bits, 4);
  } else {
    put_be(0xd3, bits, 8);
  }
}

void MsgpackWriter::write_f32(float value) { put_be(0xca, std::bit_cast<uint32_t>(value), 4); }

void MsgpackWriter::write_f64(double value) { put_be(0xcb, std::bit_cast<uint64_t>(value), 8); }

void MsgpackWriter::write_str_slow(std::string_view text) {
  const size_t n = text.size();
  // Short texts arrive here too, when the buffer has no room left for them.
  if (n <= 31) {
    put_byte(static_cast<uint8_t>(0xa0 | n));
  } else if (n <= 0xff) {
    put_be(0xd9, n, 1);
  } else {
    // A zero fix_base skips the one-byte form.
    header(n, 0, 0, 0xda, 0xdb);
  }
  put(text.data(), n);
}

void MsgpackWriter::write_array_header(size_t count) { header(count, 0x90, 15, 0xdc, 0xdd); }


void MsgpackWriter::header(size_t count, uint8_t fix_base, size_t fix_max, uint8_t type16,
                           uint8_t type32) {
  if (fix_base != 0 && count <= fix_max) {
    put_byte(static_cast<uint8_t>(fix_base | count));
  } else if (count <= 0xffff) {
    put_be(type16, count, 2);
  } else if (count <= 0xffffffffULL) {
    put_be(type32, count, 4);
  } else {
    // No MessagePack header can state this length; such a value is far
    // beyond any frame, so it is reported like any other oversized reply.
    fail(State::kOverLimit);
    dropped_ += 5;
  }
}

void MsgpackWriter::fail(State state) {
  if (state_ != State::kOk) return;
  state_ = state;
  // Moving the stored count into dropped_ keeps size() unchanged. The first failure wins, so this
  // happens once.
  dropped_ += len_;
  len_ = 0;
  buf_.release();
}

void MsgpackWriter::put_slow(const void* bytes, size_t n) {
  // Past the limit the reply cannot be sent, so its bytes are counted only.
  if (state_ == State::kOk && n > limit_ - len_) fail(State::kOverLimit);
  if (state_ != State::kOk) {
    dropped_ += n;
    return;
  }
  const size_t needed = len_ + n;
  const size_t doubled = buf_.capacity() > SIZE_MAX / 2 ? SIZE_MAX : buf_.capacity() * 2;
  // `needed` is within the limit by now, so the cap cannot cut it short: capacity 128, limit 200
  // and 129 bytes needed reserve 200, not 256.
  if (!buf_.reserve(std::min(std::max(needed, doubled), limit_))) {
    fail(State::kOutOfMemory);
    dropped_ += n;
    return;
  }
  std::memcpy(buf_.data() + len_, bytes, n);
  len_ += n;
}

GraphStatus MsgpackWriter::status() const {
  switch (state_) {
    case State::kOk:
      return {};
    case State::kOverLimit:
      return common::fail(GraphError::serialization(
          fmt::format("reply of {} bytes exceeds the frame limit of {} bytes", size(), limit_)));
    case State::kOutOfMemory:
      break;
  }
  return common::fail(GraphError::io_message(
      fmt::format("out of memory while encoding a reply of {} bytes", size())));
}

GraphResult<ByteBuffer> MsgpackWriter::finish() {
  // Taken before the counters are reset, because the error text uses size().
  GraphStatus st = status();
  ByteBuffer out = std::move(buf_);
  out.set_size(len_);
  len_ = 0;
  dropped_ = 0;
  state_ = State::kOk;
  if (!st.ok()) return common::fail(std::move(st).error());
  return out;
}

}  // namespace quor::protocol
