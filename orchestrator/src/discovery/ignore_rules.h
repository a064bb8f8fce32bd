// Ignore rules: the patterns of one ignore file rooted at its directory, and
// the override set built from the configuration's include and exclude
// patterns.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "discovery/glob.h"

namespace tessary::discovery {

// The verdict of a rule set for one path.
enum class Verdict { kNone, kIgnore, kWhitelist };

// The patterns of one ignore file (".gitignore", ".ignore", "info/exclude",
// the global excludes file), matched relative to `root`. The last matching
// pattern decides: a "!" pattern whitelists, any other ignores.
class IgnoreFile {
 public:
  IgnoreFile() = default;
  // Builds from the file's text; lines that do not compile are dropped
  // (git treats them the same way), and reported in `bad_lines` if given.
  static IgnoreFile from_text(std::string root, std::string_view text, std::vector<std::string>* bad_lines = nullptr);

  Verdict matched(std::string_view path, bool is_dir) const;
  bool empty() const { return patterns_.empty(); }

 private:
  std::string root_;
  std::vector<GlobPattern> patterns_;
};

// The path of `path` relative to `root` (both absolute or both relative);
// `path` itself, without a leading "/", when it is not below `root`.
std::string_view relative_to(std::string_view root, std::string_view path);

// The include/exclude override set: include patterns select, exclude
// patterns (added with a leading "!") leave out; the last matching pattern
// decides, and a file that no pattern matches is left out when the set holds
// any selecting pattern. Directories that no pattern matches get no verdict.
class OverrideSet {
 public:
  explicit OverrideSet(std::string root) : root_(std::move(root)) {}

  // Adds one pattern line ("!" negates). Error: the glob parser's text.
  common::Result<void, std::string> add(std::string_view line);

  Verdict matched(std::string_view path, bool is_dir) const;
  bool empty() const { return patterns_.empty(); }

 private:
  std::string root_;
  std::vector<GlobPattern> patterns_;
  size_t selecting_ = 0;
};

}  // namespace tessary::discovery
