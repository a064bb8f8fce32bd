// Integer digits in base 2, 8, 10 or 16 as decimal text, of any length:
// the number literals of the parsed languages may exceed every machine
// integer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessary::support {

// The value of one digit character 0-9, a-f or A-F.
inline unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

// The digits of `digits` (no prefix, no separators, each a valid digit of
// `base`: 2, 8, 10 or 16) as decimal text without leading zeros.
inline std::string to_decimal(std::string_view digits, unsigned base) {
  if (base == 10) {
    const size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
  }
  // Little-endian limbs of nine decimal digits each.
  constexpr uint32_t kLimb = 1'000'000'000;
  std::vector<uint32_t> limbs{0};
  for (char c : digits) {
    uint64_t carry = digit_value(c);
    for (uint32_t& limb : limbs) {
      const uint64_t v = static_cast<uint64_t>(limb) * base + carry;
      limb = static_cast<uint32_t>(v % kLimb);
      carry = v / kLimb;
    }
    if (carry != 0) limbs.push_back(static_cast<uint32_t>(carry));
  }
  std::string out = std::to_string(limbs.back());
  for (size_t i = limbs.size() - 1; i-- > 0;) {
    const std::string part = std::to_string(limbs[i]);
    out.append(9 - part.size(), '0');
    out += part;
  }
  return out;
}

}  // namespace tessary::support
