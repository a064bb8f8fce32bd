// Reading a whole file into memory, for the small files both programs read
// at once (build stamps, sources to hash, manifests, /proc listings).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace common {

// Appends everything left to read from fd to out, retrying interrupted
// reads; 0 at the end of the file, else the errno of the failed read (out
// then holds what was read before it). Leaves fd open.
int read_to_end(int fd, std::string& out);

// The whole content of the file at path, read to its end (interrupted reads
// are retried); nothing when it cannot be opened or read.
std::optional<std::string> read_whole_file(const std::string& path);

// A file's bytes as a view that `owner` keeps alive.
struct FileBytes {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
};

// The bytes of the regular file open at fd (a file of over a hundred
// megabytes, such as a resolver's kept facts, is not copied): its pages
// mapped at once (MAP_POPULATE, so that readers on other threads take no
// faults), or, when it is empty or cannot be mapped, read to its end;
// nothing when that read fails. Leaves fd open. A mapping keeps the bytes
// it was made of only while the file is not cut short or written in place:
// map only files that are replaced by a rename.
std::optional<FileBytes> map_or_read(int fd);

}  // namespace common
