// FileAnalysisResult: what a per-file analysis task delivers for one file,
// whatever the language and road: the file, the problems met, the analysis
// when there is one, and eleven figures about the work.
//
// Built once at the end of the file's task and moved whole to the pipeline.
// Invariants: `analysis` is present exactly when the file was analysed;
// node_count/edge_count equal its list lengths (0 without analysis); the four
// kind counts are 0 when sent and filled by the pipeline on receipt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "analyzer/file_analysis.h"

namespace tessary::analyzer {

// A problem that becomes an ISSUE node in the graph.
struct AnalysisIssue {
  std::string category;  // "parse_error", "oversized_source", ...
  std::string severity;  // "error" or "warning"
  std::string message;
  std::string file;

  bool operator==(const AnalysisIssue&) const = default;
};

// Eleven figures, in the order the "file_analyzed" profile event lists them.
// Times are whole milliseconds, truncated; 0 where a task measures nothing.
struct FileMetrics {
  uint64_t file_size_bytes = 0;
  uint64_t ast_size_bytes = 0;
  uint64_t parse_ms = 0;
  uint64_t analyze_ms = 0;
  uint64_t total_ms = 0;
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
  uint64_t decl_count = 0;
  uint64_t ref_count = 0;
  uint64_t call_count = 0;
  uint64_t prop_count = 0;

  bool operator==(const FileMetrics&) const = default;
};

struct FileAnalysisResult {
  // The file as the task received it; empty only in the placeholder for a
  // per-file task that failed as a task.
  std::string path;
  std::vector<std::string> warnings;
  std::vector<AnalysisIssue> issues;
  std::optional<FileAnalysis> analysis;
  FileMetrics metrics;
};

}  // namespace tessary::analyzer
