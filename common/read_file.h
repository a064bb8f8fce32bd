// Reading a whole file into memory, for the small files both programs read
// at once (build stamps, sources to hash, manifests, /proc listings).
#pragma once

#include <optional>
#include <string>

namespace common {

// Appends everything left to read from fd to out, retrying interrupted
// reads; 0 at the end of the file, else the errno of the failed read (out
// then holds what was read before it). Leaves fd open.
int read_to_end(int fd, std::string& out);

// The whole content of the file at path, read to its end (interrupted reads
// are retried); nothing when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::string& path);

}  // namespace common
