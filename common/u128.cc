#include "common/u128.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace common {

namespace {

constexpr uint64_t kTen19 = 10'000'000'000'000'000'000ull;

// The digits of v, at least min_digits of them (zero-padded on the left),
// written backwards ending at end; returns the first digit written.
char* digits_backwards(char* end, uint64_t v, int min_digits) {
  char* p = end;
  while (v != 0 || min_digits > 0) {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
    --min_digits;
  }
  return p;
}

}  // namespace

// In chunks of 19 digits, so that the 128-bit divisions are at most two and
// the digits come from 64-bit ones.
void append_u128_decimal(std::string& out, u128 v) {
  char buf[40];
  char* const end = buf + sizeof buf;
  char* p;
  if (v <= ~uint64_t{0}) {
    p = digits_backwards(end, static_cast<uint64_t>(v), 1);
  } else {
    const auto low = static_cast<uint64_t>(v % kTen19);
    const u128 rest = v / kTen19;
    p = digits_backwards(end, low, 19);
    if (rest <= ~uint64_t{0}) {
      p = digits_backwards(p, static_cast<uint64_t>(rest), 1);
    } else {
      p = digits_backwards(p, static_cast<uint64_t>(rest % kTen19), 19);
      p = digits_backwards(p, static_cast<uint64_t>(rest / kTen19), 1);
    }
  }
  out.append(p, static_cast<size_t>(end - p));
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
