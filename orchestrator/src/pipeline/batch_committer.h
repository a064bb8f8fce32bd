// The batch committer: the one consumer of the analysis channel. Results
// are gathered into batches of kBatchFiles and committed one batch at a time; while
// a commit runs at most the next batch is received, so a slow database
// holds the analysis tasks back through the full channel instead of
// letting results pile up.
// A failed commit ends the run: the receiver is closed so that the tasks'
// later sends fail and they stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "analyzer/analysis_result.h"
#include "pipeline/batch_commit.h"
#include "pipeline/profile_log.h"
#include "support/bounded_channel.h"

namespace tessary::pipeline {

// Files per batch. Each commit costs the server a fixed share besides its
// records (a level-0 segment per shard written, a manifest edit written and
// published, the tombstone view rebuilt, level 0 merged more often), so
// larger batches commit more records a second: in a full run of a Rust
// project 150 files make about 10,000 nodes and 20,000 edges.
// A batch also closes once its results' nodes or edges reach kBatchRecords,
// so that it stays within one request (kBatchRequestRecords) even with a
// large last file: a batch past it goes in several requests, one after
// another instead of beside the next preparation, and only its first names
// the changed files.
inline constexpr size_t kBatchFiles = 150;
inline constexpr size_t kBatchRecords = 24'000;
static_assert(kBatchRecords < kBatchRequestRecords);

using ResultReceiver = support::BoundedChannel<analyzer::FileAnalysisResult>::Receiver;

// Batch commit times in whole milliseconds, summarised. A batch's time is
// its preparation plus its send, and the preparation of one batch runs
// while the batch before it is sent: total_ms counts such overlaps twice.
// wall_ms is the time during which a batch was being prepared or sent, the
// commit path's own wall time (it leaves out the waits for results).
struct CommitSummary {
  uint64_t batches = 0;
  uint64_t total_ms = 0;
  uint64_t wall_ms = 0;
  uint64_t p50_ms = 0;
  uint64_t p95_ms = 0;
  uint64_t p99_ms = 0;
};

// Positions n/2, n*95/100 and n*99/100 of the sorted times (0 when empty).
CommitSummary summarize_commit_times(std::vector<uint64_t> times);

// A span of time during which the commit path worked on a batch.
struct BusySpan {
  std::chrono::steady_clock::time_point begin;
  std::chrono::steady_clock::time_point end;
};

// Whole milliseconds covered by at least one of the spans, in any order.
uint64_t covered_ms(std::vector<BusySpan> spans);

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
// "channel_backpressure", "quor_commit_summary" (with the committer's own
// waits: receive_wait_ms for results, reply_wait_ms for the reply that lets
// the next batch be sent) and "analysis_complete";
// INFO "Analysis complete". The blocked-send counter is read and reset
// after batches 0, 10, 20, ... and after the final partial batch.
using BatchCommitFn = std::function<Result<BatchCounts>(uint64_t files_done,
                                                        std::vector<analyzer::FileAnalysisResult>& batch)>;
// `batch_files` and `batch_records` bound a batch (tests take smaller ones).
Result<CommitterTotals> run_batch_committer(ResultReceiver& receiver, const BatchCommitFn& commit, PerfLog* profile,
                                            std::atomic<uint64_t>& blocked_sends, const config::LogSink& log,
                                            size_t batch_files = kBatchFiles, size_t batch_records = kBatchRecords);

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
                                                   const config::LogSink& log, size_t batch_files = kBatchFiles,
                                                   size_t batch_records = kBatchRecords);

// A batch's send in two parts. `transmit` (may be empty) writes its request
// and runs once the batch before has written its own, while that one may
// still wait for its reply; `complete` gives the outcome and runs once the
// batch before has its outcome. A batch whose `complete` writes requests of
// its own (`complete_writes`, or no transmit part) counts as written only
// once it is complete, so that no other batch writes meanwhile. A batch
// whose transmit failed is not completed; a batch that writes while it
// completes is not completed either once the batch before failed (nothing
// of it was sent), and no batch is transmitted once the batch before is
// known to have failed.
struct BatchSend {
  std::function<Status()> transmit;
  BatchSendFn complete;
  bool complete_writes = false;
};
using PipelinedCommitFn =
    std::function<Result<BatchSend>(uint64_t files_done, std::vector<analyzer::FileAnalysisResult>& batch)>;

// run_staged_batch_committer with two-part sends: at most two batches are
// sent and not yet counted, the later one's request written while the
// earlier one waits for its reply, so the server finds the next request
// ready when it answers one. Outcomes are taken in batch order; a result
// counts as committed once its batch's outcome is a success. A failed batch
// ends the run once the batches before it are counted; a batch already sent
// behind it is still completed (its reply read), not counted. A batch's
// "send_ms" is its time from its transmit's start, or the reply to the
// batch before if that came later, to its own outcome: the sends' times add
// up to the time the connection was busy.
Result<CommitterTotals> run_pipelined_batch_committer(ResultReceiver& receiver, const PipelinedCommitFn& stage,
                                                      PerfLog* profile, std::atomic<uint64_t>& blocked_sends,
                                                      const config::LogSink& log, size_t batch_files = kBatchFiles,
                                                   size_t batch_records = kBatchRecords);

}  // namespace tessary::pipeline
