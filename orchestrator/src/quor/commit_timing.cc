/*
 * Formats the timing of one batch commit as key=value pairs and prints it as a log line.
 */
#include "quor/commit_timing.h"

#include <cstdio>

#include <fmt/format.h>

namespace tessary::quor {

std::string format_commit_timing(const CommitTiming& t) {
  return fmt::format("{} serialize_ms={} server_ms={} total_ms={} nodes={} edges={} files={}",
                     kCommitTimingMessage, t.serialize_ms, t.server_ms, t.total_ms, t.nodes,
                     t.edges, t.files);
}

void print_commit_timing(const CommitTiming& timing) {
  const std::string line =
      fmt::format("INFO {}: {}\n", kCommitTimingTarget, format_commit_timing(timing));
  // The line goes out in one call, and the flush makes it appear even when stdout is a fully
  // buffered pipe.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tessary::quor
