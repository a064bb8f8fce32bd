// Small helpers for the index tests: spelling out expected images field by
// field, patching fields of an image, and reading captured log output.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace quor::storage::testing_bytes {

// Appends little-endian fields to an expected image.
class Expect {
 public:
  Expect& u16(uint64_t v) { return put(v, 2); }
  Expect& u32(uint64_t v) { return put(v, 4); }
  Expect& u64(uint64_t v) { return put(v, 8); }
  Expect& text(std::string_view s) {
    bytes_.insert(bytes_.end(), s.begin(), s.end());
    return *this;
  }
  Expect& zeros(size_t n) {
    bytes_.insert(bytes_.end(), n, 0);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  Expect& put(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<uint8_t> bytes_;
};

// Overwrites a little-endian field of width bytes at offset.
inline void patch(std::vector<uint8_t>& image, size_t offset, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) image[offset + i] = static_cast<uint8_t>(v >> (8 * i));
}

inline std::vector<uint8_t> cut(const std::vector<uint8_t>& image, size_t length) {
  return std::vector<uint8_t>(image.begin(), image.begin() + length);
}

}  // namespace quor::storage::testing_bytes
