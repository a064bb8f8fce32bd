// The timing event of one batch-commit request.
//
// The client reports each successful commit request once, as the INFO event
// "commitBatch timing" of the target tessary_orchestrator::quor. Until the
// orchestrator's log output takes these events, the default sink writes them
// as one human-readable line to standard output.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tessary::quor {

struct CommitTiming {
  uint64_t serialize_ms = 0;  // encoding the request
  uint64_t server_ms = 0;     // sending, the server's work, receiving and decoding
  uint64_t total_ms = 0;
  uint64_t nodes = 0;         // sizes of that request's lists
  uint64_t edges = 0;
  uint64_t files = 0;
};

// Receives timing events; called on the thread that runs the commit.
using CommitTimingSink = std::function<void(const CommitTiming&)>;

inline constexpr const char* kCommitTimingTarget = "tessary_orchestrator::quor";
inline constexpr const char* kCommitTimingMessage = "commitBatch timing";

// "commitBatch timing serialize_ms=.. server_ms=.. total_ms=.. nodes=.. edges=.. files=.."
std::string format_commit_timing(const CommitTiming& timing);

// The default sink: "INFO tessary_orchestrator::quor: " + the formatted event,
// written as one whole line to standard output.
void print_commit_timing(const CommitTiming& timing);

}  // namespace tessary::quor
