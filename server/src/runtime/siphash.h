// SipHash-1-3 with an all-zero 128-bit key: the hash that names shard
// registration files and the suggested short socket path.
#pragma once

#include <cstdint>
#include <string_view>

namespace quor::runtime {

// The 64-bit SipHash-1-3 (key 0) of `bytes`. Pure, thread-safe.
uint64_t siphash13(std::string_view bytes);

}  // namespace quor::runtime
