/*
 * Gives a path a verdict from a list of compiled patterns. Both sets cut the path down to their
 * own root and try the patterns from last to first, so that a later line overrules an earlier one.
 * They read "!" in opposite ways: it keeps a path in an ignore file and leaves it out in the
 * override set.
 */
#include "discovery/ignore_rules.h"

namespace tessary::discovery {

std::string_view relative_to(std::string_view root, std::string_view path) {
  // The prefix must end at a component: for root "/a/b", the path "/a/bc" is not below it and
  // gives "a/bc".
  if (!root.empty() && path.substr(0, root.size()) == root &&
      (path.size() == root.size() || path[root.size()] == '/' || root.back() == '/')) {
    path.remove_prefix(root.size());
  }
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

IgnoreFile IgnoreFile::from_text(std::string root, std::string_view text, std::vector<std::string>* bad_lines) {
  IgnoreFile file;
  file.root_ = std::move(root);
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto compiled = GlobPattern::compile(line);
    if (!compiled.ok()) {
      if (bad_lines) bad_lines->push_back(compiled.error());
      continue;
    }
    if (compiled.value()) file.patterns_.push_back(std::move(*compiled.value()));
  }
  return file;
}

Verdict IgnoreFile::matched(std::string_view path, bool is_dir) const {
  const std::string_view relative = relative_to(root_, path);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->matches(relative, is_dir)) return it->negated() ? Verdict::kWhitelist : Verdict::kIgnore;
  }
  return Verdict::kNone;
}

common::Result<void, std::string> OverrideSet::add(std::string_view line) {
  auto compiled = GlobPattern::compile(line, /*alternates=*/true);
  if (!compiled.ok()) return common::fail(std::move(compiled).error());
  if (!compiled.value()) return {};
  // Excludes are not counted, since a set of excludes alone must not leave out the files it does
  // not match.
  if (!compiled.value()->negated()) ++selecting_;
  patterns_.push_back(std::move(*compiled.value()));
  return {};
}

Verdict OverrideSet::matched(std::string_view path, bool is_dir) const {
  if (patterns_.empty()) return Verdict::kNone;
  const std::string_view relative = relative_to(root_, path);
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->matches(relative, is_dir)) return it->negated() ? Verdict::kIgnore : Verdict::kWhitelist;
  }
  // Directories are spared so that the walk can still reach selected files inside them.
  if (selecting_ > 0 && !is_dir) return Verdict::kIgnore;
  return Verdict::kNone;
}

}  // namespace tessary::discovery
