// Little-endian field access and UTF-8 checks for the segment sections.
//
// Segment files are little-endian with fixed-width integers. The server runs
// on little-endian machines only, so fields are copied with memcpy (which also
// makes unaligned reads well defined). Callers check bounds before reading.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

#include "common/u128.h"

namespace quor::storage {

static_assert(std::endian::native == std::endian::little,
              "segment files are read and written in host byte order");

// Reads a fixed-width little-endian value at p (no bounds check).
template <class T>
inline T load_le(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
}

// Reads a 16-byte little-endian id at p (no bounds check); inline, since ids
// are read in the inner loops of every segment scan and lookup.
inline common::u128 load_id_le(const uint8_t* p) {
  return common::make_u128(load_le<uint64_t>(p + 8), load_le<uint64_t>(p));
}

// Writes a fixed-width value at p in little-endian order (no bounds check).
template <class T>
inline void store_le(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

// Whether [offset, offset + length) lies inside a buffer of size bytes,
// computed without overflow.
inline bool range_fits(uint64_t offset, uint64_t length, uint64_t size) {
  return offset <= size && length <= size - offset;
}

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::span<const uint8_t> bytes);

inline bool is_valid_utf8(std::string_view s) {
  return is_valid_utf8(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

}  // namespace quor::storage
