// MsgpackWriter: shortest-form MessagePack encoder into a growable buffer.
//
// Every integer takes the smallest encoding for its sign and value, every
// string, binary, array and map header the smallest one for its length, and
// floating-point numbers are always float 64. The writer owns its buffer;
// take() hands it over. Writing cannot fail. Not thread-safe (one owner).
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace tessary::quor {

class MsgpackWriter {
 public:
  explicit MsgpackWriter(size_t initial_capacity = 128) : buffer_(initial_capacity) {}

  void write_nil() { put_byte(0xc0); }
  void write_bool(bool value) { put_byte(value ? 0xc3 : 0xc2); }
  void write_uint(uint64_t value);
  // Negative values take the signed forms; non-negative ones the unsigned forms.
  void write_int(int64_t value);
  void write_float64(double value);
  void write_str(std::string_view text);
  void write_bin(std::span<const uint8_t> bytes);
  void write_array_header(uint32_t count);
  void write_map_header(uint32_t count);
  // Appends bytes that are already encoded values, unchanged.
  void write_encoded(std::span<const uint8_t> bytes) { put_raw(bytes.data(), bytes.size()); }

  // Room for `total` bytes in all: writing that many grows the buffer no
  // more (a grown buffer is filled and copied again).
  void make_room(size_t total) {
    if (buffer_.size() < total) buffer_.resize(total);
  }

  // The bytes written so far.
  std::span<const uint8_t> bytes() const { return {buffer_.data(), used_}; }
  // Hands the written bytes over; the writer is empty afterwards.
  std::vector<uint8_t> take();

 private:
  // Room for n more bytes; the buffer is kept sized to its capacity so that
  // bytes are copied in place without per-byte bookkeeping.
  uint8_t* reserve(size_t n) {
    if (buffer_.size() - used_ < n) grow(n);
    return buffer_.data() + used_;
  }
  void grow(size_t n);
  void put_byte(uint8_t b) {
    *reserve(1) = b;
    ++used_;
  }
  void put_marker_be(uint8_t marker, uint64_t value, int width);
  void put_raw(const void* data, size_t n) {
    if (n == 0) return;
    std::memcpy(reserve(n), data, n);
    used_ += n;
  }

  std::vector<uint8_t> buffer_;
  size_t used_ = 0;
};

}  // namespace tessary::quor
