// The size checks that keep large inputs away from external programs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "analyzer/analysis_result.h"

namespace tessary::analyzer {

// An "oversized_source" warning ("Source file too large: {} KB (limit: {} KB)",
// sizes in whole KiB) when `limit_bytes` is not 0 and the file at `path` is
// larger than it; nothing when it is not, or its size cannot be read.
std::optional<AnalysisIssue> oversized_source_reason(const std::string& path, uint64_t limit_bytes);

// An "oversized_ast" warning ("AST too large: {} KB (limit: {} KB)") when
// `limit_bytes` is not 0 and `ast_bytes` exceeds it.
std::optional<AnalysisIssue> ast_too_large_reason(std::string_view path_text, uint64_t ast_bytes,
                                                  uint64_t limit_bytes);

// The size of the file at `path` (links followed), 0 when it cannot be read.
uint64_t file_size_or_zero(const std::string& path);

}  // namespace tessary::analyzer
