#include "pipeline/batch_committer.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <future>
#include <memory>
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

uint64_t covered_ms(std::vector<BusySpan> spans) {
  std::sort(spans.begin(), spans.end(), [](const BusySpan& a, const BusySpan& b) { return a.begin < b.begin; });
  std::chrono::steady_clock::duration covered{0};
  std::optional<BusySpan> run;  // the spans merged so far that touch
  for (const BusySpan& span : spans) {
    if (span.end <= span.begin) continue;
    if (run && span.begin <= run->end) {
      run->end = std::max(run->end, span.end);
      continue;
    }
    if (run) covered += run->end - run->begin;
    run = span;
  }
  if (run) covered += run->end - run->begin;
  return whole_ms(covered);
}

Result<CommitterTotals> run_batch_committer(ResultReceiver& receiver, const BatchCommitFn& commit, PerfLog* perf,
                                            std::atomic<uint64_t>& blocked_sends, const config::LogSink& sink,
                                            size_t batch_files, size_t batch_records) {
  // The whole commit in the first step; the second hands its outcome on.
  const StagedCommitFn stage = [&](uint64_t files_done,
                                   std::vector<analyzer::FileAnalysisResult>& batch) -> Result<BatchSendFn> {
    auto counts = commit(files_done, batch);
    if (!counts.ok()) return common::fail(std::move(counts).error());
    return BatchSendFn([counts = counts.value()]() -> Result<BatchCounts> { return counts; });
  };
  return run_staged_batch_committer(receiver, stage, perf, blocked_sends, sink, batch_files, batch_records);
}

Result<CommitterTotals> run_staged_batch_committer(ResultReceiver& receiver, const StagedCommitFn& stage,
                                                   PerfLog* perf, std::atomic<uint64_t>& blocked_sends,
                                                   const config::LogSink& sink, size_t batch_files,
                                                   size_t batch_records) {
  const PipelinedCommitFn pipelined = [&](uint64_t files_done,
                                          std::vector<analyzer::FileAnalysisResult>& batch) -> Result<BatchSend> {
    auto send = stage(files_done, batch);
    if (!send.ok()) return common::fail(std::move(send).error());
    return BatchSend{{}, std::move(send).value()};
  };
  return run_pipelined_batch_committer(receiver, pipelined, perf, blocked_sends, sink, batch_files,
                                       batch_records);
}

namespace {

// What a batch's send thread tells the send of the next batch: that its
// request is written, then that its outcome is known, when and whether it
// failed. Each is told exactly once, whatever happens on the thread.
struct SendSignals {
  std::promise<void> transmitted_promise;
  std::shared_future<void> transmitted = transmitted_promise.get_future().share();
  std::promise<void> replied_promise;
  std::shared_future<void> replied = replied_promise.get_future().share();
  // Written before `replied` is set.
  std::chrono::steady_clock::time_point replied_at;
  bool failed = true;
};

// Sets a promise when it goes out of scope unless it was set before.
class SetOnExit {
 public:
  explicit SetOnExit(std::promise<void>& promise) : promise_(promise) {}
  ~SetOnExit() {
    if (!set_) promise_.set_value();
  }
  SetOnExit(const SetOnExit&) = delete;
  SetOnExit& operator=(const SetOnExit&) = delete;
  void set() {
    promise_.set_value();
    set_ = true;
  }

 private:
  std::promise<void>& promise_;
  bool set_ = false;
};

// A send's outcome, with the span from its start to its outcome.
struct SendOutcome {
  Result<BatchCounts> counts;
  BusySpan span;
};

constexpr const char* kNotSent = "The batch was not sent: the batch before it failed";

// The send of one batch, after the send of `before` (null for the first).
SendOutcome run_send(const BatchSend& send, SendSignals& own, const std::shared_ptr<SendSignals>& before) {
  // Declared in this order so that, on leaving early, the outcome is told
  // before the request counts as written.
  SetOnExit transmitted(own.transmitted_promise);
  SetOnExit replied(own.replied_promise);
  if (before) before->transmitted.wait();
  // Once the batch before is known to have failed nothing of this one is
  // written (a batch that writes while it completes is known to have
  // failed by the time the next may write).
  if (before && before->replied.wait_for(std::chrono::seconds(0)) == std::future_status::ready &&
      before->failed) {
    own.replied_at = std::chrono::steady_clock::now();
    return {common::fail(Error(kNotSent)), {own.replied_at, own.replied_at}};
  }
  const auto began = std::chrono::steady_clock::now();
  Status written = send.transmit ? send.transmit() : Status{};
  // A batch that writes while it completes lets the next one write after it.
  const bool writes_late = !send.transmit || send.complete_writes;
  if (!writes_late) transmitted.set();
  if (before) before->replied.wait();
  const auto start = before ? std::max(began, before->replied_at) : began;
  Result<BatchCounts> counts = [&]() -> Result<BatchCounts> {
    if (!written.ok()) return common::fail(std::move(written).error());
    // Nothing of a batch that writes while it completes is sent yet.
    if (writes_late && before && before->failed) return common::fail(Error(kNotSent));
    return send.complete();
  }();
  own.failed = !counts.ok();
  own.replied_at = std::chrono::steady_clock::now();
  // The outcome first, so that the next batch sees it once it may write.
  replied.set();
  if (writes_late) transmitted.set();
  return {std::move(counts), {start, own.replied_at}};
}

}  // namespace

Result<CommitterTotals> run_pipelined_batch_committer(ResultReceiver& receiver, const PipelinedCommitFn& stage,
                                                      PerfLog* perf, std::atomic<uint64_t>& blocked_sends,
                                                      const config::LogSink& sink, size_t batch_files,
                                                   size_t batch_records) {
  CommitterTotals totals;
  std::vector<uint64_t> times;
  // Every batch's preparation and send, for the commit path's wall time.
  std::vector<BusySpan> busy;
  std::vector<analyzer::FileAnalysisResult> batch;
  batch.reserve(batch_files);
  uint64_t batch_index = 0;

  // A batch being sent: its files' paths, its preparation time and its
  // index. At most two, the older first.
  struct InFlight {
    std::shared_ptr<SendSignals> signals;
    std::future<SendOutcome> sent;
    std::vector<std::string> paths;
    uint64_t prepare_ms = 0;
    uint64_t index = 0;
  };
  std::deque<InFlight> flights;
  uint64_t files_in_flight = 0;
  // Where the committer's own thread waited: for results, and for the
  // reply that lets the next batch be sent.
  SteadyClock::duration receive_wait{0};
  SteadyClock::duration reply_wait{0};

  // Waits for the oldest batch in flight and counts it; on failure the
  // receiver is closed so the tasks stop (the batches behind it end before
  // the committer returns, their futures waiting for their threads).
  auto settle_oldest = [&]() -> Status {
    const auto waited = SteadyClock::now();
    SendOutcome sent = flights.front().sent.get();
    reply_wait += SteadyClock::now() - waited;
    Result<BatchCounts>& counts = sent.counts;
    const uint64_t send_ms = whole_ms(sent.span.end - sent.span.begin);
    busy.push_back(sent.span);
    InFlight done = std::move(flights.front());
    flights.pop_front();
    files_in_flight -= done.paths.size();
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
  auto settle_all = [&]() -> Status {
    while (!flights.empty()) TRY(settle_oldest());
    return {};
  };

  // Prepares the batch, then starts its send behind the one before.
  auto commit_batch = [&]() -> Status {
    const auto start = std::chrono::steady_clock::now();
    auto send = stage(totals.files + files_in_flight + batch.size(), batch);
    if (!send.ok()) {
      // The batches before it still count, or fail first.
      TRY(settle_all());
      receiver.close();
      return common::fail(std::move(send).error());
    }
    InFlight next;
    busy.push_back({start, std::chrono::steady_clock::now()});
    next.prepare_ms = ms_since(start);
    next.index = batch_index;
    next.paths.reserve(batch.size());
    for (const analyzer::FileAnalysisResult& r : batch) next.paths.push_back(r.path);
    batch.clear();
    // The batch before the last is counted first: two sends at most.
    if (flights.size() >= 2) TRY(settle_oldest());
    next.signals = std::make_shared<SendSignals>();
    std::shared_ptr<SendSignals> before = flights.empty() ? nullptr : flights.back().signals;
    next.sent = std::async(std::launch::async, [send = std::move(send).value(), own = next.signals,
                                                before = std::move(before)] { return run_send(send, *own, before); });
    files_in_flight += next.paths.size();
    flights.push_back(std::move(next));
    return {};
  };

  // The batch's nodes and edges as analysed, each with the file's ISSUE
  // records; its METRIC records are few beside them.
  size_t batch_nodes = 0;
  size_t batch_edges = 0;
  for (;;) {
    const auto waited = SteadyClock::now();
    std::optional<analyzer::FileAnalysisResult> result = receiver.receive();
    receive_wait += SteadyClock::now() - waited;
    if (!result) break;
    count_node_kinds(*result);
    profile_file(perf, *result);
    batch_nodes += result->issues.size() + (result->analysis ? result->analysis->nodes.size() : 0);
    batch_edges += result->issues.size() + (result->analysis ? result->analysis->edges.size() : 0);
    batch.push_back(std::move(*result));
    if (batch.size() < batch_files && batch_nodes < batch_records && batch_edges < batch_records) continue;
    batch_nodes = batch_edges = 0;
    TRY(commit_batch());
    batch.reserve(batch_files);
    if (batch_index % 10 == 0) report_backpressure(perf, blocked_sends);
    ++batch_index;
  }
  if (!batch.empty()) {
    TRY(commit_batch());
    report_backpressure(perf, blocked_sends);
  }
  TRY(settle_all());

  totals.summary = summarize_commit_times(std::move(times));
  totals.summary.wall_ms = covered_ms(std::move(busy));
  if (totals.summary.batches > 0) {
    const CommitSummary& s = totals.summary;
    const uint64_t nodes_per_sec = s.total_ms == 0 ? 0 : totals.nodes * 1000 / s.total_ms;
    const uint64_t edges_per_sec = s.total_ms == 0 ? 0 : totals.edges * 1000 / s.total_ms;
    profile(perf, "quor_commit_summary",
            {{"batches", num(s.batches)},
             {"total_ms", num(s.total_ms)},
             {"wall_ms", num(s.wall_ms)},
             {"receive_wait_ms", num(whole_ms(receive_wait))},
             {"reply_wait_ms", num(whole_ms(reply_wait))},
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
