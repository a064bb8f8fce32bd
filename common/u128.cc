#include "common/u128.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace common {

void append_u128_decimal(std::string& out, u128 v) {
  char buf[40];
  size_t n = 0;
  do {
    buf[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  std::reverse(buf, buf + n);
  out.append(buf, n);
}

std::string u128_to_decimal(u128 v) {
  std::string out;
  append_u128_decimal(out, v);
  return out;
}

std::optional<u128> u128_from_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  u128 value = 0;
  constexpr u128 kMaxDiv10 = kU128Max / 10;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned digit = static_cast<unsigned>(c - '0');
    if (value > kMaxDiv10) return std::nullopt;
    value *= 10;
    if (value > kU128Max - digit) return std::nullopt;
    value += digit;
  }
  return value;
}

void u128_to_le(u128 v, uint8_t* out) {
  for (int i = 0; i < 16; ++i) {
    out[i] = static_cast<uint8_t>(v & 0xFF);
    v >>= 8;
  }
}

u128 u128_from_le(const uint8_t* in) {
  // Two word loads: ids are read in the inner loops of every segment scan.
  uint64_t low = 0;
  uint64_t high = 0;
  std::memcpy(&low, in, 8);
  std::memcpy(&high, in + 8, 8);
  if constexpr (std::endian::native == std::endian::big) {
    low = __builtin_bswap64(low);
    high = __builtin_bswap64(high);
  }
  return make_u128(high, low);
}

}  // namespace common
