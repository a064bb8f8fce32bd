// The batch committer: the one consumer of the analysis channel. Results
// are gathered into batches of 20 and committed one batch at a time; while
// a commit runs at most the next batch is received, so a slow database
// holds the analysis tasks back through the full channel instead of
// letting results pile up.
// A failed commit ends the run: the receiver is closed so that the tasks'
// later sends fail and they stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "analyzer/analysis_result.h"
#include "pipeline/batch_commit.h"
#include "pipeline/profile_log.h"
#include "support/bounded_channel.h"

namespace tessary::pipeline {

inline constexpr size_t kBatchFiles = 20;

using ResultReceiver = support::BoundedChannel<analyzer::FileAnalysisResult>::Receiver;

// Batch commit times in whole milliseconds, summarised.
struct CommitSummary {
  uint64_t batches = 0;
  uint64_t total_ms = 0;
  uint64_t p50_ms = 0;
  uint64_t p95_ms = 0;
  uint64_t p99_ms = 0;
};

// Positions n/2, n*95/100 and n*99/100 of the sorted times (0 when empty).
CommitSummary summarize_commit_times(std::vector<uint64_t> times);

struct CommitterTotals {
  uint64_t nodes = 0;
  uint64_t edges = 0;
  uint64_t errors = 0;
  uint64_t files = 0;  // results in committed batches
  CommitSummary summary;
  // The `path` of every result whose batch was committed, in arrival order.
  std::vector<std::string> committed_paths;
};

// Commits every result that arrives until the channel ends. The commit of
// each batch goes through `commit` (commit_analysis_batch in the program;
// tests count calls). Profile events "file_analyzed", "batch_committed",
// "channel_backpressure", "quor_commit_summary" and "analysis_complete";
// INFO "Analysis complete". The blocked-send counter is read and reset
// after batches 0, 10, 20, ... and after the final partial batch.
using BatchCommitFn = std::function<Result<BatchCounts>(uint64_t files_done,
                                                        std::vector<analyzer::FileAnalysisResult>& batch)>;
Result<CommitterTotals> run_batch_committer(ResultReceiver& receiver, const BatchCommitFn& commit, PerfLog* profile,
                                            std::atomic<uint64_t>& blocked_sends, const config::LogSink& log);

// The same with each batch's commit in two steps: `stage` prepares the
// batch on the committer and returns its send, which runs on a thread of
// its own while the committer receives and prepares the next batch; the
// next send starts only after it has ended, so batches are committed one
// at a time in order, and a result counts as committed once its batch's
// send has succeeded. A failed send is seen before the next batch is sent
// (or at the end); the receiver is then closed. An error from `stage`
// itself ends the run at once, as a failed commit does above.
using BatchSendFn = std::function<Result<BatchCounts>()>;
using StagedCommitFn =
    std::function<Result<BatchSendFn>(uint64_t files_done, std::vector<analyzer::FileAnalysisResult>& batch)>;
Result<CommitterTotals> run_staged_batch_committer(ResultReceiver& receiver, const StagedCommitFn& stage,
                                                   PerfLog* profile, std::atomic<uint64_t>& blocked_sends,
                                                   const config::LogSink& log);

}  // namespace tessary::pipeline
