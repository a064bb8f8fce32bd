#include "database/open_mode.h"

#include <array>

namespace quor::graph {

GraphResult<bool> open_mode_is_writable(std::string_view mode) {
  static constexpr std::array<std::string_view, 3> kReadOnly{"read-only", "readonly", "ro"};
  static constexpr std::array<std::string_view, 3> kWritable{"rw", "read-write", "readwrite"};
  for (const std::string_view m : kReadOnly) {
    if (mode == m) return false;
  }
  for (const std::string_view m : kWritable) {
    if (mode == m) return true;
  }
  return common::fail(GraphError::invalid_format(
      "Unknown open mode: " + std::string(mode) + " (expected rw, read-write, readwrite, ro, read-only or readonly)"));
}

}  // namespace quor::graph
