// Gitignore-style glob patterns: one pattern per ignore-file line (or per
// configured include/exclude pattern), matched against a path relative to
// the pattern's root.
//
// Written here because no packaged library gives gitignore semantics: "*" and
// "?" never cross "/", "**" does when it stands as a whole component, a
// pattern without an inner "/" matches a name at any depth, a leading "/"
// anchors, a trailing "/" restricts to directories, "!" negates, "\" escapes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tessary::discovery {

// A compiled pattern line.
class GlobPattern {
 public:
  // Compiles one line. No value for a comment or a blank line. Error: the
  // glob parser's text (such as an unclosed character class). `alternates`
  // enables "{a,b}" alternation (glob sets have it, git's ignore files not).
  static common::Result<std::optional<GlobPattern>, std::string> compile(std::string_view line,
                                                                         bool alternates = false);

  // True when the pattern matches `relative` (no leading "/"); directory-only
  // patterns match only when `is_dir`.
  bool matches(std::string_view relative, bool is_dir) const;

  // A line beginning with "!".
  bool negated() const { return negated_; }
  const std::string& original() const { return original_; }

  struct Token;

 private:
  GlobPattern() = default;

  std::string original_;
  bool negated_ = false;
  bool dir_only_ = false;
  // One token list per alternative (several only with "{a,b}").
  std::vector<std::vector<Token>> alternatives_;
  // The alternatives that are plain text (no wildcard, anchored or with an
  // inner "/"), which match only that path: compared as strings rather than
  // stepped through, since a configuration listing its files one by one
  // matches every path of the tree against each of them.
  std::vector<std::string> exact_;
};

struct GlobPattern::Token {
  enum class Kind {
    kLiteral,
    kAnyChar,          // ?
    kStar,             // * (no "/")
    kClass,            // [...]
    kRecursivePrefix,  // "**/" at the start: "" or any path ending in "/"
    kRecursiveSuffix,  // "/**" at the end: "/" and anything
    kRecursiveMiddle,  // "/**/": "/" or "/.../"
    kRecursiveAll,     // the whole pattern "**"
  };
  Kind kind = Kind::kLiteral;
  char literal = 0;
  bool negated_class = false;
  std::vector<std::pair<unsigned char, unsigned char>> ranges;  // kClass
};

}  // namespace tessary::discovery
