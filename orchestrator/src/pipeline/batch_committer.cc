#include "pipeline/batch_committer.h"

#include <algorithm>
#include <chrono>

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
  CommitterTotals totals;
  std::vector<uint64_t> times;
  std::vector<analyzer::FileAnalysisResult> batch;
  batch.reserve(kBatchFiles);
  uint64_t batch_index = 0;

  // Commits the batch; on failure the receiver is closed so the tasks stop.
  auto commit_batch = [&]() -> Status {
    const auto start = std::chrono::steady_clock::now();
    auto counts = commit(totals.files + batch.size(), batch);
    if (!counts.ok()) {
      receiver.close();
      return common::fail(std::move(counts).error());
    }
    const uint64_t ms = ms_since(start);
    times.push_back(ms);
    profile(perf, "batch_committed",
            {{"batch_index", num(batch_index)},
             {"files", num(batch.size())},
             {"nodes", num(counts.value().nodes)},
             {"edges", num(counts.value().edges)},
             {"commit_ms", num(ms)}});
    totals.nodes += counts.value().nodes;
    totals.edges += counts.value().edges;
    totals.errors += counts.value().errors;
    totals.files += batch.size();
    for (const analyzer::FileAnalysisResult& r : batch) totals.committed_paths.push_back(r.path);
    batch.clear();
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
