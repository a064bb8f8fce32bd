// ShardPlanner: which shard a file's records belong to.
//
// All files of one directory share a shard: the shard is the BLAKE3 hash of the
// file's directory (lexical, "/"-separated; nothing is looked up on disk),
// read as a little-endian u64, modulo the shard count. Immutable after
// construction; safe to share between threads.
#pragma once

#include <cstdint>
#include <string_view>

namespace quor::storage {

// The directory part of a "/"-separated file path, byte for byte ("" for a
// bare name, the root "/" for "/lib.rs", "." for "./lib.rs"). Repeated "/" and
// "." pieces inside the directory are kept; trailing ones are cut.
std::string_view directory_of(std::string_view file);

class ShardPlanner {
 public:
  // shard_count must be at least 1; the store refuses a count of 0 before it
  // builds a planner.
  explicit ShardPlanner(uint16_t shard_count);

  uint16_t shard_count() const { return shard_count_; }

  // The shard of a file path: always below shard_count. Pure; cannot fail.
  uint16_t shard_for_file(std::string_view file) const;

 private:
  uint16_t shard_count_;
};

}  // namespace quor::storage
