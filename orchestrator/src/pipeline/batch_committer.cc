#include "pipeline/batch_committer.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <utility>

#include "pipeline/batch_commit.h"
#include "pipeline/log_output.h"
#include "pipeline/phase_clock.h"

namespace tessary::pipeline {

namespace {


void profile_file(PerfLog* profile, const analyzer::FileAnalysisResult& r) {
  if (!profile) return;
  const analyzer::FileMetrics& m = r.metrics;
  profile->event("file_analyzed", {{"file", r.path},
                                   {"file_size_bytes", num(m.file_size_bytes)},
                                   {"ast_size_bytes", num(m.ast_size_bytes)},
                                   {"parse_ms", num(m.parse_ms)},
                                   {"analyze_ms", num(m.analyze_ms)},
                                   {"total_ms", num(m.total_ms)},
                                   {"node_count", num(m.node_count)},
                                   {"edge_count", num(m.edge_count)},
                                   {"decl_count", num(m.decl_count)},
                                   {"ref_count", num(m.ref_count)},
                                   {"call_count", num(m.call_count)},
                                   {"prop_count", num(m.prop_count)}});
}

void report_backpressure(PerfLog* profile, std::atomic<uint64_t>& blocked_sends) {
  const uint64_t blocked = blocked_sends.exchange(0);
  if (blocked != 0) pipeline::profile(profile, "channel_backpressure", {{"blocked_count", num(blocked)}});
}

}  // namespace

CommitSummary summarize_commit_times(std::vector<uint64_t> times) {
  CommitSummary s;
  if (times.empty()) return s;
  std::sort(times.begin(), times.end());
  const size_t n = times.size();
  s.batches = n;
  for (const uint64_t t : times) s.total_ms += t;
  s.p50_ms = times[n / 2];
  s.p95_ms = times[std::min(n - 1, n * 95 / 100)];
  s.p99_ms = times[std::min(n - 1, n * 99 / 100)];
  return s;
}

Result<CommitterTotals> run_batch_committer(ResultReceiver& receiver, const BatchCommitFn& commit, PerfLog* perf,
                                            std::atomic<uint64_t>& blocked_sends, const config::LogSink& sink) {
  // The whole commit in the first step; the second hands its outcome on.
  const StagedCommitFn stage = [&](uint64_t files_done,
                                   std::vector<analyzer::FileAnalysisResult>& batch) -> Result<BatchSendFn> {
    auto counts = commit(files_done, batch);
    if (!counts.ok()) return common::fail(std::move(counts).error());
    return BatchSendFn([counts = counts.value()]() -> Result<BatchCounts> { return counts; });
  };
  return run_staged_batch_committer(receiver, stage, perf, blocked_sends, sink);
}

Result<CommitterTotals> run_staged_batch_committer(ResultReceiver& receiver, const StagedCommitFn& stage,
                                                   PerfLog* perf, std::atomic<uint64_t>& blocked_sends,
                                                   const config::LogSink& sink) {
  CommitterTotals totals;
  std::vector<uint64_t> times;
  std::vector<analyzer::FileAnalysisResult> batch;
  batch.reserve(kBatchFiles);
  uint64_t batch_index = 0;

  // The batch whose send runs: its files' paths, its preparation time and
  // its index.
  struct InFlight {
    std::future<std::pair<Result<BatchCounts>, uint64_t>> sent;  // with the send's ms
    std::vector<std::string> paths;
    uint64_t prepare_ms = 0;
    uint64_t index = 0;
  };
  std::optional<InFlight> flight;

  // Waits for the batch in flight and counts it; on failure the receiver
  // is closed so the tasks stop.
  auto settle = [&]() -> Status {
    if (!flight) return {};
    auto [counts, send_ms] = flight->sent.get();
    InFlight done = std::move(*flight);
    flight.reset();
    if (!counts.ok()) {
      receiver.close();
      return common::fail(std::move(counts).error());
    }
    const uint64_t ms = done.prepare_ms + send_ms;
    times.push_back(ms);
    profile(perf, "batch_committed",
            {{"batch_index", num(done.index)},
             {"files", num(done.paths.size())},
             {"nodes", num(counts.value().nodes)},
             {"edges", num(counts.value().edges)},
             {"commit_ms", num(ms)},
             {"prepare_ms", num(done.prepare_ms)},
             {"send_ms", num(send_ms)}});
    totals.nodes += counts.value().nodes;
    totals.edges += counts.value().edges;
    totals.errors += counts.value().errors;
    totals.files += done.paths.size();
    for (std::string& path : done.paths) totals.committed_paths.push_back(std::move(path));
    return {};
  };

  // Prepares the batch, then sends it once the one before is in.
  auto commit_batch = [&]() -> Status {
    const auto start = std::chrono::steady_clock::now();
    const uint64_t in_flight = flight ? flight->paths.size() : 0;
    auto send = stage(totals.files + in_flight + batch.size(), batch);
    if (!send.ok()) {
      // The batch before it still counts, or fails first.
      TRY(settle());
      receiver.close();
      return common::fail(std::move(send).error());
    }
    InFlight next;
    next.prepare_ms = ms_since(start);
    next.index = batch_index;
    next.paths.reserve(batch.size());
    for (const analyzer::FileAnalysisResult& r : batch) next.paths.push_back(r.path);
    batch.clear();
    TRY(settle());
    next.sent = std::async(std::launch::async, [send = std::move(send).value()] {
      const auto began = std::chrono::steady_clock::now();
      Result<BatchCounts> counts = send();
      return std::make_pair(std::move(counts), ms_since(began));
    });
    flight = std::move(next);
    return {};
  };

  while (auto result = receiver.receive()) {
    count_node_kinds(*result);
    profile_file(perf, *result);
    batch.push_back(std::move(*result));
    if (batch.size() < kBatchFiles) continue;
    TRY(commit_batch());
    batch.reserve(kBatchFiles);
    if (batch_index % 10 == 0) report_backpressure(perf, blocked_sends);
    ++batch_index;
  }
  if (!batch.empty()) {
    TRY(commit_batch());
    report_backpressure(perf, blocked_sends);
  }
  TRY(settle());

  totals.summary = summarize_commit_times(std::move(times));
  if (totals.summary.batches > 0) {
    const CommitSummary& s = totals.summary;
    const uint64_t nodes_per_sec = s.total_ms == 0 ? 0 : totals.nodes * 1000 / s.total_ms;
    const uint64_t edges_per_sec = s.total_ms == 0 ? 0 : totals.edges * 1000 / s.total_ms;
    profile(perf, "quor_commit_summary",
            {{"batches", num(s.batches)},
             {"total_ms", num(s.total_ms)},
             {"p50_ms", num(s.p50_ms)},
             {"p95_ms", num(s.p95_ms)},
             {"p99_ms", num(s.p99_ms)},
             {"avg_nodes_per_sec", num(nodes_per_sec)},
             {"avg_edges_per_sec", num(edges_per_sec)}});
  }
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"nodes", num(totals.nodes)}, {"edges", num(totals.edges)}, {"errors", num(totals.errors)}};
  log(sink, config::LogLevel::kInfo, "Analysis complete", fields);
  profile(perf, "analysis_complete", fields);
  return totals;
}

}  // namespace tessary::pipeline
