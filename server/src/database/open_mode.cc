/*
 * Tells read-only open modes from writable ones by exact, case-sensitive match; an unlisted mode
 * counts as writable.
 */
#include "database/open_mode.h"

#include <array>

namespace quor::graph {

bool open_mode_is_writable(std::string_view mode) {
  static constexpr std::array<std::string_view, 3> kReadOnly{"read-only", "readonly", "ro"};
  for (const std::string_view m : kReadOnly) {
    if (mode == m) return false;
  }
  return true;
}

}  // namespace quor::graph
