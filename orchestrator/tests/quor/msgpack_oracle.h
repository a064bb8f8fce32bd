// Test helpers built on msgpack-cxx, an implementation independent of the
// client's own reader and writer: a builder of MessagePack payloads with
// explicit formats, and an unpacker for checking what the client sent.
#pragma once

#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::quor::testing {

// Appends MessagePack values in the formats asked for.
class Mp {
 public:
  Mp() : packer_(buffer_) {}
  Mp(const Mp& other) : Mp() { buffer_.write(other.buffer_.data(), other.buffer_.size()); }

  Mp& map(uint32_t n) { packer_.pack_map(n); return *this; }
  Mp& arr(uint32_t n) { packer_.pack_array(n); return *this; }
  Mp& str(std::string_view s) {
    packer_.pack_str(static_cast<uint32_t>(s.size()));
    packer_.pack_str_body(s.data(), static_cast<uint32_t>(s.size()));
    return *this;
  }
  Mp& bin(std::string_view s) {
    packer_.pack_bin(static_cast<uint32_t>(s.size()));
    packer_.pack_bin_body(s.data(), static_cast<uint32_t>(s.size()));
    return *this;
  }
  Mp& nil() { packer_.pack_nil(); return *this; }
  Mp& boolean(bool b) { b ? packer_.pack_true() : packer_.pack_false(); return *this; }
  Mp& u(uint64_t v) { packer_.pack_uint64(v); return *this; }      // shortest unsigned form
  Mp& i(int64_t v) { packer_.pack_int64(v); return *this; }        // shortest form
  Mp& fix_u64(uint64_t v) { packer_.pack_fix_uint64(v); return *this; }
  Mp& fix_i8(int8_t v) { packer_.pack_fix_int8(v); return *this; }
  // Floats are written by hand: msgpack-cxx packs integral floats as integers.
  Mp& f32(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return raw_be(0xca, bits, 4);
  }
  Mp& f64(double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return raw_be(0xcb, bits, 8);
  }
  Mp& ext(int8_t type, std::string_view data) {
    packer_.pack_ext(data.size(), type);
    packer_.pack_ext_body(data.data(), static_cast<uint32_t>(data.size()));
    return *this;
  }
  Mp& raw(std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) buffer_.write(reinterpret_cast<const char*>(&b), 1);
    return *this;
  }
  Mp& then(const Mp& other) { buffer_.write(other.buffer_.data(), other.buffer_.size()); return *this; }

  std::vector<uint8_t> bytes() const {
    const auto* p = reinterpret_cast<const uint8_t*>(buffer_.data());
    return std::vector<uint8_t>(p, p + buffer_.size());
  }

 private:
  Mp& raw_be(uint8_t marker, uint64_t value, int width) {
    buffer_.write(reinterpret_cast<const char*>(&marker), 1);
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
      const auto b = static_cast<char>(value >> shift);
      buffer_.write(&b, 1);
    }
    return *this;
  }
  msgpack::sbuffer buffer_;
  msgpack::packer<msgpack::sbuffer> packer_;
};

// Parses hex such as "82 a9 72" (spaces ignored).
std::vector<uint8_t> hex(std::string_view text);
// Renders bytes as lowercase hex separated by spaces.
std::string to_hex(std::span<const uint8_t> bytes);

// One request as msgpack-cxx reads it.
class Unpacked {
 public:
  explicit Unpacked(std::span<const uint8_t> payload);
  const msgpack::object& root() const { return handle_.get(); }
  // The value of a top-level key, or null when absent.
  const msgpack::object* get(std::string_view key) const;
  std::optional<std::string> text(std::string_view key) const;
  // The keys of the top-level map in wire order.
  std::vector<std::string> keys() const;
  // Element count of an array-valued key (0 when absent).
  size_t array_size(std::string_view key) const;

 private:
  msgpack::object_handle handle_;
};

// n arrays nested in one another, the innermost empty.
inline Mp nested_arrays(int n) {
  Mp m;
  for (int i = 0; i < n - 1; ++i) m.arr(1);
  m.arr(0);
  return m;
}

}  // namespace tessary::quor::testing
