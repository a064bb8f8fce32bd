// ByteWriter / ByteReader: the plain binary form of the files the programs
// keep between runs: fixed-size numbers in the machine's byte order and texts
// as a 32-bit length and their bytes. The reader checks every length against
// what is left, so a short or damaged file reads as a failure, never past
// its end.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace common {

class ByteWriter {
 public:
  void u16(uint16_t v) { raw(&v, sizeof v); }
  void u32(uint32_t v) { raw(&v, sizeof v); }
  void u64(uint64_t v) { raw(&v, sizeof v); }
  void text(std::string_view t) {
    u32(static_cast<uint32_t>(t.size()));
    out_.append(t);
  }
  void raw(const void* data, size_t n) { out_.append(static_cast<const char*>(data), n); }
  void raw(std::string_view bytes) { out_.append(bytes); }
  void reserve(size_t n) { out_.reserve(n); }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}

  template <class T>
  bool get(T& v) {
    if (left() < sizeof v) return false;
    std::memcpy(&v, bytes_.data() + at_, sizeof v);
    at_ += sizeof v;
    return true;
  }
  // A text viewed in place (valid while the bytes are).
  bool text(std::string_view& t) {
    uint32_t size = 0;
    if (!get(size) || left() < size) return false;
    t = bytes_.substr(at_, size);
    at_ += size;
    return true;
  }
  bool text(std::string& t) {
    std::string_view view;
    if (!text(view)) return false;
    t.assign(view);
    return true;
  }
  // A count of entries of at least `least` bytes each that the rest can hold.
  bool count(uint32_t& n, size_t least) { return get(n) && left() / least >= n; }
  size_t at() const { return at_; }
  size_t left() const { return bytes_.size() - at_; }
  bool done() const { return at_ == bytes_.size(); }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

}  // namespace common
