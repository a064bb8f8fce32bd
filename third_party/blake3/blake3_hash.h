// C++ face of the BLAKE3 C library: one-shot digests.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace blake3 {

using Digest = std::array<uint8_t, 32>;

// The 32-byte BLAKE3 digest of data.
Digest hash(std::string_view data);

// The digest as 64 lower-case hexadecimal digits (the form b3sum prints).
std::string hex(const Digest& digest);

}  // namespace blake3
