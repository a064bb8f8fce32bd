// SipHash-1-3 with an all-zero 128-bit key: the hash that names shard
// registration files, the suggested short socket path and the keys of
// materialized rule programs.
#pragma once

#include <cstdint>
#include <string_view>

namespace common {

// The 64-bit SipHash-1-3 (key 0) of `bytes`. Pure, thread-safe.
uint64_t siphash13(std::string_view bytes);

}  // namespace common
