/*
 * Compares a file's size from stat, or a tree size handed in by the caller, with a byte limit and
 * words any excess as a warning; a size equal to the limit passes.
 */
#include "analyzer/size_limits.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "config/path_text.h"

namespace tessary::analyzer {

uint64_t file_size_or_zero(const std::string& path) {
  struct stat st {};
  // An empty file and a failed stat both give 0, so callers cannot tell them apart.
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

std::optional<AnalysisIssue> oversized_source_reason(const std::string& path, uint64_t limit_bytes) {
  if (limit_bytes == 0) return std::nullopt;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  const auto size = static_cast<uint64_t>(st.st_size);
  if (size <= limit_bytes) return std::nullopt;
  // The division drops the remainder: 1025 bytes against a limit of 1024 reads "1 KB (limit: 1
  // KB)".
  return AnalysisIssue{"oversized_source", "warning",
                       fmt::format("Source file too large: {} KB (limit: {} KB)", size / 1024, limit_bytes / 1024),
                       config::to_utf8_lossy(path)};
}

std::optional<AnalysisIssue> ast_too_large_reason(std::string_view path_text, uint64_t ast_bytes,
                                                  uint64_t limit_bytes) {
  if (limit_bytes == 0 || ast_bytes <= limit_bytes) return std::nullopt;
  return AnalysisIssue{"oversized_ast", "warning",
                       fmt::format("AST too large: {} KB (limit: {} KB)", ast_bytes / 1024, limit_bytes / 1024),
                       std::string(path_text)};
}

}  // namespace tessary::analyzer
