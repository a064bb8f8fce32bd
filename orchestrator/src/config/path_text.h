// Byte-level helpers for file paths: path order, UTF-8 checks, joining.
//
// Paths are byte strings on Linux and may not be valid UTF-8; these helpers
// never assume they are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tessary::config {

// Path order: compares paths component by component ("/"-separated, empty
// components dropped), each component by its bytes, a path whose components
// are a prefix of the other's first. So "src/a/b.rs" < "src/a.rs".
bool path_less(std::string_view a, std::string_view b);

// path_less as a comparator for ordered containers.
struct PathLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// Sorts paths in path order.
void sort_paths(std::vector<std::string>& paths);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// The whole content of a file that must be UTF-8 text. The error is the
// system's description of a failed open or read, or "stream did not contain
// valid UTF-8".
common::Result<std::string, std::string> read_utf8_file(const std::string& path);

// `text` with every ill-formed UTF-8 sequence replaced by U+FFFD (the
// maximal-subpart rule, so each bad byte run becomes one replacement).
std::string to_utf8_lossy(std::string_view text);

// Joins `base` and `part`: appends "/" unless `base` is empty or already ends
// with "/", then `part`. An absolute `part` is NOT special here.
std::string join_text(std::string_view base, std::string_view part);

// The last component of `path` (after the last "/", trailing slashes ignored);
// empty for "", "/" and paths whose last component is "..".
std::string_view file_name(std::string_view path);

// Length in bytes of the Unicode white-space character at `i` of UTF-8 `s`,
// or 0 when there is none there.
size_t unicode_space_len(std::string_view s, size_t i);

// `s` without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view s);

}  // namespace tessary::config
