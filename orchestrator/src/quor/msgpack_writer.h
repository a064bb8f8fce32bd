// MsgpackWriter: shortest-form MessagePack encoder into a growable buffer.
//
// Every integer takes the smallest encoding for its sign and value, every
// string, binary, array and map header the smallest one for its length, and
// floating-point numbers are always float 64. The writer owns its buffer;
// take() hands it over. Writing cannot fail. Not thread-safe (one owner).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tessary::quor {

class MsgpackWriter {
 public:
  explicit MsgpackWriter(size_t initial_capacity = 128) { buffer_.reserve(initial_capacity); }

  void write_nil() { buffer_.push_back(0xc0); }
  void write_bool(bool value) { buffer_.push_back(value ? 0xc3 : 0xc2); }
  void write_uint(uint64_t value);
  // Negative values take the signed forms; non-negative ones the unsigned forms.
  void write_int(int64_t value);
  void write_float64(double value);
  void write_str(std::string_view text);
  void write_bin(std::span<const uint8_t> bytes);
  void write_array_header(uint32_t count);
  void write_map_header(uint32_t count);

  const std::vector<uint8_t>& bytes() const { return buffer_; }
  std::vector<uint8_t> take() { return std::move(buffer_); }

 private:
  void put_be(uint64_t value, int width);
  std::vector<uint8_t> buffer_;
};

}  // namespace tessary::quor
