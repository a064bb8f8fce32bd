// The shard registry: one JSON file per federated server under
// "/tmp/quor-shards", named by a hash of the server's canonical root, for
// tools outside the server that look for running servers.
//
// The directory is created owner-only (0700) and must belong to the server's
// user and not be a symbolic link; an entry is written to a temporary file
// opened exclusively without following links and renamed into place, so no
// other user can redirect or read-modify the file under the server.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quor::runtime {

inline constexpr std::string_view kShardRegistryDir = "/tmp/quor-shards";

// What a registration entry announces.
struct ShardEntry {
  int64_t pid = 0;
  std::string root;  // canonical root; invalid UTF-8 is replaced by U+FFFD
  std::string socket_path;
  uint64_t started = 0;  // whole seconds since the Unix epoch
  std::optional<uint16_t> ws_port;
};

// The hash of a canonical root: its "/"-separated pieces (empty pieces and
// "." pieces skipped) fed with a running length counter.
uint64_t root_hash(std::string_view root);

// The entry's file name: 16 lower-case hex digits of root_hash and ".json".
std::string registration_file_name(std::string_view root);

// The entry as pretty-printed JSON, keys pid, root, serverVersion, sock,
// started, wsPort in that order, no trailing line feed.
std::string registration_json(const ShardEntry& entry);

// Creates or checks `dir` and writes the entry into it. Returns the file's
// path, or the warning line (without prefix) that start-up writes:
// "WARNING: Cannot create shard registry dir: {}" or
// "WARNING: Cannot write shard registration: {}".
common::Result<std::filesystem::path, std::string> register_shard(const std::filesystem::path& dir,
                                                                  const ShardEntry& entry);

// The short socket path proposed when the given one is too long:
// "/tmp/quor-{hash}.sock" with the hash of the path's bytes and 0xFF.
std::string suggested_socket_path(std::string_view socket_path);

}  // namespace quor::runtime
