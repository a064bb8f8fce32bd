#include "storage_v2/segment/segment_bytes.h"

namespace quor::storage {
namespace {

constexpr uint64_t kHighBits = 0x8080808080808080ull;

// Length of the sequence that starts with lead byte b, or 0 when b cannot
// start one. The ranges of the second byte that rule out overlong forms,
// surrogates and values past U+10FFFF are checked by the caller.
int sequence_length(uint8_t b) {
  if (b < 0x80) return 1;
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

bool second_byte_ok(uint8_t lead, uint8_t b) {
  switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return (b & 0xC0) == 0x80;
  }
}

}  // namespace

bool is_valid_utf8(std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    // Runs of ASCII are the common case: check eight bytes at a time.
    if (i + 8 <= n && (load_le<uint64_t>(p + i) & kHighBits) == 0) {
      i += 8;
      continue;
    }
    const uint8_t lead = p[i];
    const int len = sequence_length(lead);
    if (len == 0 || i + static_cast<size_t>(len) > n) return false;
    if (len > 1) {
      if (!second_byte_ok(lead, p[i + 1])) return false;
      for (int k = 2; k < len; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) return false;
      }
    }
    i += static_cast<size_t>(len);
  }
  return true;
}

}  // namespace quor::storage
