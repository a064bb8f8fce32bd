#include "storage_v2/shard/shard_planner.h"

#include <cassert>

#include "blake3_hash.h"

namespace quor::storage {
namespace {

bool has_current_dir_marker(std::string_view s) {
  return !s.empty() && s[0] == '.' && (s.size() == 1 || s[1] == '/');
}

// Cuts trailing "/" characters and "." pieces that are not the leading
// current-directory marker; a lone root "/" stays.
std::string_view trim_directory_tail(std::string_view dir, bool marker) {
  while (true) {
    if (dir == "/") return dir;
    if (dir.size() > 1 && dir.back() == '/') {
      dir.remove_suffix(1);
      continue;
    }
    const size_t slash = dir.rfind('/');
    const std::string_view piece = slash == std::string_view::npos ? dir : dir.substr(slash + 1);
    if (piece != ".") return dir;
    if (slash == std::string_view::npos) {
      // A "." at the very start is the leading marker (the text starts "./").
      assert(marker);
      (void)marker;
      return dir;
    }
    dir = dir.substr(0, slash + 1);
  }
}

}  // namespace

std::string_view directory_of(std::string_view s) {
  const bool root = !s.empty() && s[0] == '/';
  const bool marker = !root && has_current_dir_marker(s);

  // Find the last component, skipping empty and "." pieces from the end.
  size_t end = s.size();
  size_t start = 0;
  while (true) {
    while (end > 0 && s[end - 1] == '/') --end;
    if (end == 0) return {};  // only the root (or nothing) is left
    const size_t slash = s.rfind('/', end - 1);
    start = slash == std::string_view::npos ? 0 : slash + 1;
    if (s.substr(start, end - start) != ".") break;
    if (start == 0 && marker) return {};  // the last component is the marker
    end = start;
  }

  if (start == 0) return {};
  std::string_view dir = s.substr(0, start - 1);
  if (dir.empty()) return s.substr(0, 1);  // the "/" before it is the root
  return trim_directory_tail(dir, marker);
}

ShardPlanner::ShardPlanner(uint16_t shard_count) : shard_count_(shard_count) {
  assert(shard_count > 0);
}

uint16_t ShardPlanner::shard_for_file(std::string_view file) const {
  const blake3::Digest digest = blake3::hash(directory_of(file));
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | digest[static_cast<size_t>(i)];
  return static_cast<uint16_t>(v % shard_count_);
}

}  // namespace quor::storage
