// A sequential directory walk that honours gitignore-style ignore files,
// hidden names and an override set, without following symbolic links.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery/ignore_rules.h"

namespace tessary::discovery {

// Which rules the walk applies.
struct WalkOptions {
  bool skip_hidden = true;       // names beginning with "."
  bool dot_ignore = true;        // ".ignore" in each directory
  bool git_ignore = true;        // ".gitignore" in each directory
  bool git_exclude = true;       // the repository's "info/exclude"
  bool git_global = true;        // the user's global excludes file
  bool parents = true;           // ignore files of the root's parent directories
  bool require_git = true;       // git rules only below a ".git" or ".jj"
  // Home and XDG config directories for the global excludes lookup.
  std::optional<std::string> home;
  std::optional<std::string> xdg_config_home;

  // Options with home and XDG directories taken from the environment.
  static WalkOptions from_environment();
};

enum class EntryType { kFile, kDirectory, kSymlink, kOther };

// One entry of the walk: its path (root joined with the relative path) and
// its type, links not followed.
struct WalkEntry {
  std::string path;
  EntryType type = EntryType::kOther;
};

// An error item of the walk: the path concerned and the system error.
struct WalkError {
  std::string message;
};

// Called for every entry that the rules keep, in walk order. An error item
// stops the walk (the callback is not called again). Gives the first error.
using EntryVisitor = std::function<void(const WalkEntry&)>;

// Walks `root` (not reported itself). Directories that the rules skip are not
// entered; symbolic links are reported but never followed. Problems with
// ignore files inside the tree are passed over; unreadable or invalid ignore
// files of the root's parents, the root itself missing, or a directory that
// cannot be listed are error items.
std::optional<WalkError> walk(const std::string& root, const WalkOptions& options, const OverrideSet* overrides,
                              const EntryVisitor& visit);

}  // namespace tessary::discovery
