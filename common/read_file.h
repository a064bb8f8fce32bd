// Reading a whole file into memory, for the small files both programs read
// at once (build stamps, sources to hash, /proc listings).
#pragma once

#include <optional>
#include <string>

namespace common {

// The whole content of the file at path, read to its end (interrupted reads
// are retried); nothing when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::string& path);

}  // namespace common
