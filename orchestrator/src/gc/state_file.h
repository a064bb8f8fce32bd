// Reading and writing the orchestrator's state files inside a project's
// ".tessary" directory.
//
// The project is outside input (a cloned repository may hold anything, links
// included), so state files are never written through a symbolic link: the
// bytes go to a fresh temporary sibling created exclusively, which is then
// renamed over the target. A link planted at the target is replaced, not
// followed, and a ".tessary" that is itself a link is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tessary::gc {

// Writes `bytes` to `path` by temporary sibling and atomic rename. The
// directory must exist (it is not created) and must not be a symbolic link.
// Error: the system error text of the step that failed.
common::Result<void, std::string> write_state_file(const std::string& path, std::string_view bytes);

// The whole content of the regular file at `path`; no value when it is
// missing, unreadable, or not a regular file (a symbolic link included).
std::optional<std::string> read_state_file(const std::string& path);

}  // namespace tessary::gc
