// A 64-bit finalizer: every bit of the input reaches every bit of the
// result. Used where a cheap hash of integers must spread well (hashed
// values, digests kept in state files), so its constants never change.
#pragma once

#include <cstdint>

namespace common {

inline uint64_t mix64(uint64_t value) {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdULL;
  value ^= value >> 33;
  value *= 0xc4ceb9fe1a85ec53ULL;
  value ^= value >> 33;
  return value;
}

}  // namespace common
