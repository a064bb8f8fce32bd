// Reading and writing the orchestrator's state files inside a project's
// ".tessary" directory.
//
// The project is outside input (a cloned repository may hold anything, links
// included), so state files are never written through a symbolic link: the
// bytes go to a fresh temporary sibling created exclusively, which is then
// renamed over the target. A link planted at the target is replaced, not
// followed, and a ".tessary" that is itself a link is refused.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/read_file.h"
#include "common/result.h"

namespace tessary::gc {

// Writes `bytes` to `path` by temporary sibling and atomic rename. The
// directory must exist (it is not created) and must not be a symbolic link.
// Error: the system error text of the step that failed.
common::Result<void, std::string> write_state_file(const std::string& path, std::string_view bytes);
// The same with the bytes given as `parts`, written one after another: a
// large file made mostly of runs of another one's bytes is not first
// copied into one text.
common::Result<void, std::string> write_state_file(const std::string& path, std::span<const std::string_view> parts);

// The whole content of the regular file at `path`; no value when it is
// missing, unreadable, or not a regular file (a symbolic link included).
std::optional<std::string> read_state_file(const std::string& path);

// A state file's bytes as a view that `owner` keeps alive: its pages
// mapped (a resolver's kept facts are over a hundred megabytes, read on
// every run of a few changed files, and most of them are only copied to
// the next run's file), or read when it cannot be mapped. State files are
// only ever replaced by a rename (write_state_file), never written in
// place or cut short, so a mapping keeps the bytes it was made of.
using MappedStateFile = common::FileBytes;
// The file at `path` under the rules of read_state_file.
std::optional<MappedStateFile> map_state_file(const std::string& path);

}  // namespace tessary::gc
