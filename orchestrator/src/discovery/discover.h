// File discovery: the sorted list of source files of a project, from its
// configured root, include and exclude patterns and its ignore files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "config/analyzer_config.h"
#include "config/log_event.h"
#include "discovery/walker.h"

namespace tessary::discovery {

// A failure of discovery: the message and, where one exists, the cause.
struct DiscoveryError {
  std::string message;
  std::optional<std::string> cause;

  std::string to_string() const { return cause ? message + ": " + *cause : message; }
};

// Walks `config.root` and gives every regular file that the include/exclude
// overrides and the ignore rules keep, as root-joined paths in path order.
// Errors: "Invalid include pattern: {}", "Invalid exclude pattern: {}",
// "Failed to build glob override set", or a walk error unchanged. An empty
// result is logged as the warning "No files matched discovery patterns".
common::Result<std::vector<std::string>, DiscoveryError> discover_files(
    const config::AnalyzerConfig& config, const config::LogSink& log = config::default_log_sink());

// As above with explicit walk options (tests use them to pin HOME).
common::Result<std::vector<std::string>, DiscoveryError> discover_files(const config::AnalyzerConfig& config,
                                                                        const WalkOptions& options,
                                                                        const config::LogSink& log);

}  // namespace tessary::discovery
