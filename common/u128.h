// Unsigned 128-bit identifiers: node ids of the graph.
//
// Helpers for their decimal text (the wire form), their little-endian byte
// form (the store's binary form) and hashing. All functions are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

using u128 = unsigned __int128;

inline constexpr u128 kU128Max = ~static_cast<u128>(0);

// Builds a value from its high and low 64-bit halves.
constexpr u128 make_u128(uint64_t high, uint64_t low) {
  return (static_cast<u128>(high) << 64) | low;
}
constexpr uint64_t u128_high(u128 v) { return static_cast<uint64_t>(v >> 64); }
constexpr uint64_t u128_low(u128 v) { return static_cast<uint64_t>(v); }

// Decimal text without sign or leading zeros ("0" for zero); at most 39 digits.
std::string u128_to_decimal(u128 v);

// Appends the decimal text of v to out.
void append_u128_decimal(std::string& out, u128 v);

// Parses a non-empty run of ASCII digits (leading zeros allowed) that fits in
// 128 bits. Anything else (sign, blanks, overflow, empty text) gives nothing.
std::optional<u128> u128_from_decimal(std::string_view text);

// Writes v as 16 little-endian bytes at out.
void u128_to_le(u128 v, uint8_t* out);

// Reads 16 little-endian bytes at in.
u128 u128_from_le(const uint8_t* in);

// A well-mixed hash of a 128-bit value, for hash maps and sets.
struct U128Hash {
  size_t operator()(u128 v) const noexcept {
    uint64_t h = u128_low(v) * 0x9E3779B97F4A7C15ull;
    h ^= u128_high(v) + 0x632BE59BD9B4E019ull + (h << 6) + (h >> 2);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return static_cast<size_t>(h);
  }
};

}  // namespace common
