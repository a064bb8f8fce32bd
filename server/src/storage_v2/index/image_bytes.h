// Little-endian byte helpers shared by the index image encoders and decoders.
//
// ImageWriter appends fixed-width integers to an owned buffer. ImageReader
// walks a borrowed image; its loads never read past the end: callers ask
// has(n) first and report a short read with kShortRead. Neither type is
// thread-safe; each is used by one encode or decode call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quor::storage::index_bytes {

// The text of a short read, put into the reader's error messages.
inline constexpr std::string_view kShortRead = "failed to fill whole buffer";
// The largest count or length the images' 32-bit fields can hold.
inline constexpr uint64_t kMaxU32 = 0xFFFFFFFFu;

class ImageWriter {
 public:
  explicit ImageWriter(size_t capacity) { out_.reserve(capacity); }

  void u16(uint16_t v) { put(v, 2); }
  void u32(uint32_t v) { put(v, 4); }
  void u64(uint64_t v) { put(v, 8); }
  void bytes(std::string_view s) { out_.insert(out_.end(), s.begin(), s.end()); }
  void zeros(size_t n) { out_.insert(out_.end(), n, 0); }

  size_t size() const { return out_.size(); }
  std::vector<uint8_t> finish() && { return std::move(out_); }

 private:
  void put(uint64_t v, int width) {
    for (int i = 0; i < width; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }

  std::vector<uint8_t> out_;
};

class ImageReader {
 public:
  explicit ImageReader(std::span<const uint8_t> image) : image_(image) {}

  uint64_t remaining() const { return image_.size() - pos_; }
  // Whether count items of width bytes each are left (no overflow for any count).
  bool has(uint64_t count, uint64_t width = 1) const {
    return width == 0 || count <= remaining() / width;
  }

  // The loads and take() require has() to have been checked by the caller.
  uint16_t u16() { return static_cast<uint16_t>(load(2)); }
  uint32_t u32() { return static_cast<uint32_t>(load(4)); }
  uint64_t u64() { return load(8); }
  std::span<const uint8_t> take(size_t n) {
    const auto part = image_.subspan(pos_, n);
    pos_ += n;
    return part;
  }
  void skip(size_t n) { pos_ += n; }

 private:
  uint64_t load(int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= static_cast<uint64_t>(image_[pos_ + i]) << (8 * i);
    pos_ += width;
    return v;
  }

  std::span<const uint8_t> image_;
  size_t pos_ = 0;
};

// The four bytes of a magic field as a bracketed list of decimals: [81, 73, 68, 88].
inline std::string render_magic(std::span<const uint8_t> magic) {
  std::string out = "[";
  for (size_t i = 0; i < magic.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(magic[i]);
  }
  return out + "]";
}

inline std::string_view as_text(std::span<const uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace quor::storage::index_bytes
