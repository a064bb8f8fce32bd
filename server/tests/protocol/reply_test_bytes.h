// Builders of expected MessagePack bytes for the reply tests, written out
// by hand so that expectations do not reuse the encoder under test.
#pragma once

#include <cassert>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quor::protocol::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

inline Bytes B(std::initializer_list<int> bytes) {
  Bytes out;
  for (int b : bytes) out.push_back(static_cast<uint8_t>(b));
  return out;
}

// A fixstr (up to 31 bytes): 0xa0 | length, then the bytes.
inline Bytes S(std::string_view text) {
  assert(text.size() <= 31);
  Bytes out{static_cast<uint8_t>(0xa0 | text.size())};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// A text of up to 255 bytes: fixstr or str 8.
inline Bytes T(std::string_view text) {
  if (text.size() <= 31) return S(text);
  assert(text.size() <= 255);
  Bytes out{0xd9, static_cast<uint8_t>(text.size())};
  out.insert(out.end(), text.begin(), text.end());
  return out;
}

// A fixstr key followed by a value.
inline Bytes KV(std::string_view key, const Bytes& value) { return S(key) + value; }

inline std::string hex(const Bytes& bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{:02x} ", b);
  return out;
}

}  // namespace quor::protocol::testing
