// MsgpackWriter: appends MessagePack values to a growing byte buffer, every
// integer and every length header in its shortest form.
//
// Written by hand because the replies fix exact byte forms (integers never
// wider than their value needs, float 32 where a field asks for it, no bin or
// ext types) and must report, rather than send, a reply above the frame limit.
//
// Failures are sticky: once the buffer cannot grow, or once the bytes written
// would pass the byte limit, later writes store nothing and only the byte
// count keeps advancing. finish() then reports the failure, naming the full
// size a reply above the limit would have had. So the record and field
// writers built on top need no status checks of their own, and an oversized
// reply never holds more than the limit in memory.
//
// Not thread-safe; one writer per reply.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "error/graph_error.h"
#include "protocol/reply_bytes.h"

namespace quor::protocol {

class MsgpackWriter {
 public:
  // byte_limit: the largest number of bytes the finished buffer may hold.
  explicit MsgpackWriter(size_t initial_capacity = 128, size_t byte_limit = SIZE_MAX);

  MsgpackWriter(const MsgpackWriter&) = delete;
  MsgpackWriter& operator=(const MsgpackWriter&) = delete;

  void write_nil() { put_byte(0xc0); }
  void write_bool(bool value) { put_byte(value ? 0xc3 : 0xc2); }
  // Positive fixint, uint 8, 16, 32 or 64: the shortest that holds the value.
  void write_uint(uint64_t value) {
    if (value <= 0x7f) {
      put_byte(static_cast<uint8_t>(value));
    } else {
      write_uint_wide(value);
    }
  }
  // Non-negative values as write_uint; negative ones as negative fixint or
  // int 8, 16, 32, 64, the shortest that holds the value.
  void write_int(int64_t value);
  // Float 32 (0xca), also for whole numbers and zero.
  void write_f32(float value);
  // Float 64 (0xcb), also for whole numbers and zero.
  void write_f64(double value);
  // fixstr, str 8, 16 or 32 with the bytes unchanged (the caller holds UTF-8).
  void write_str(std::string_view text) {
    const size_t n = text.size();
    // Keys and most values are short: one header byte and the bytes.
    if (n <= 31 && n + 1 <= buf_.capacity() - len_) [[likely]] {
      uint8_t* out = buf_.data() + len_;
      out[0] = static_cast<uint8_t>(0xa0 | n);
      if (n != 0) std::memcpy(out + 1, text.data(), n);
      len_ += n + 1;
      return;
    }
    write_str_slow(text);
  }
  // fixarray, array 16 or array 32 for `count` elements that follow.
  void write_array_header(size_t count);
  // fixmap, map 16 or map 32 for `count` entries that follow.
  void write_map_header(size_t count) {
    if (count <= 15) {
      put_byte(static_cast<uint8_t>(0x80 | count));
    } else {
      header(count, 0x80, 15, 0xde, 0xdf);
    }
  }

  // Bytes written so far, including those not stored after a failure.
  size_t size() const { return len_ + dropped_; }

  // Success, or the sticky failure (see finish()).
  GraphStatus status() const;

  // The encoded bytes. Fails with a Serialization error naming the size and
  // the limit when the bytes passed the byte limit, or an Io error when the
  // buffer could not grow. The writer is empty afterwards.
  GraphResult<ByteBuffer> finish();

 private:
  enum class State : uint8_t { kOk, kOverLimit, kOutOfMemory };

  void put_byte(uint8_t byte) {
    if (len_ < buf_.capacity()) [[likely]] {
      buf_.data()[len_++] = byte;
      return;
    }
    put_slow(&byte, 1);
  }
  void put(const void* bytes, size_t n) {
    if (n == 0) return;  // an empty text may have no storage at all
    if (n <= buf_.capacity() - len_) [[likely]] {
      std::memcpy(buf_.data() + len_, bytes, n);
      len_ += n;
      return;
    }
    put_slow(bytes, n);
  }
  // A type byte followed by `width` bytes of `value`, big-endian.
  void put_be(uint8_t type, uint64_t value, int width);
  void put_slow(const void* bytes, size_t n);
  void write_uint_wide(uint64_t value);
  void write_str_slow(std::string_view text);
  // Enters a failed state: the stored bytes are given back and counted only.
  void fail(State state);
  void header(size_t count, uint8_t fix_base, size_t fix_max, uint8_t type16, uint8_t type32);

  ByteBuffer buf_;      // storage; its size is set only by finish()
  size_t len_ = 0;      // bytes stored in buf_, never above its capacity
  size_t dropped_ = 0;  // bytes written but not stored after a failure
  size_t limit_;
  State state_ = State::kOk;
};

}  // namespace quor::protocol
