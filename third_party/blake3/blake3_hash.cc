/*
 * Wraps the BLAKE3 C library in one init, update and finalize pass, and prints digests high
 * half-byte first, so the byte 0x0F becomes "0f" and keeps its leading zero.
 */
#include "blake3_hash.h"

#include <blake3.h>

namespace blake3 {

Digest hash(std::string_view data) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  Digest out;
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return out;
}

std::string hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(digest.size() * 2);
  for (uint8_t b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

}  // namespace blake3
