// The batch committer's loop over the analysis channel: batches of 20 (the
// size is the committer's argument), the final partial batch, the
// back-pressure counter, profile events, the commit summary and the end of
// the run on a failed commit.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_quor.h"
#include "pipeline/batch_commit.h"
#include "pipeline/batch_committer.h"
#include "temp_dir.h"

namespace tessary::pipeline {
namespace {

using ::testing::ElementsAre;
using testing_support::read_all;
using testing_support::TempDir;

// The batch size these cases are written for.
constexpr size_t kFiles = 20;

analyzer::FileAnalysisResult result_for(size_t i) {
  analyzer::FileAnalysisResult r;
  r.path = "/p/f" + std::to_string(i) + ".go";
  r.analysis.emplace();
  r.analysis->file = r.path;
  for (const char* type : {"CALL", "CALL", "FUNCTION", "CONSTANT", "REFERENCE", "PROPERTY_ACCESS", "IMPORT", "call"}) {
    analyzer::GraphNode node;
    node.type = type;
    r.analysis->nodes.push_back(node);
  }
  return r;
}

// Sends the results of files 0 .. count-1 until the receiver goes away.
std::thread produce_results(support::BoundedChannel<analyzer::FileAnalysisResult>::Sender sender, size_t count) {
  return std::thread([s = std::move(sender), count]() mutable {
    for (size_t i = 0; i < count; ++i) {
      if (s.send(result_for(i))) break;
    }
  });
}

// Feeds `count` results from a thread while the committer runs.
struct CommitterRun {
  std::vector<size_t> batch_sizes;
  std::vector<uint64_t> files_done;
  std::vector<nlohmann::json> events;
  Result<CommitterTotals> totals = common::fail(Error("not run"));
};

CommitterRun run_committer(size_t count, size_t fail_at_batch = SIZE_MAX, uint64_t blocked_per_batch = 0,
                           size_t batch_records = kBatchRecords) {
  TempDir dir;
  auto profile = PerfLog::open(dir.path(), "p.jsonl");
  CommitterRun run;
  std::atomic<uint64_t> blocked{0};
  auto [sender, receiver] = support::BoundedChannel<analyzer::FileAnalysisResult>::make(40);
  std::thread producer = produce_results(std::move(sender), count);
  const BatchCommitFn commit = [&](uint64_t done, std::vector<analyzer::FileAnalysisResult>& batch) -> Result<BatchCounts> {
    const size_t index = run.batch_sizes.size();
    run.batch_sizes.push_back(batch.size());
    run.files_done.push_back(done);
    blocked += blocked_per_batch;
    for (const auto& r : batch) EXPECT_EQ(r.metrics.call_count, 2u) << "kinds are counted before the commit";
    if (index == fail_at_batch) return common::fail(Error("Failed to commit analysis batch"));
    return BatchCounts{batch.size() * 3, batch.size() * 2, 1};
  };
  run.totals =
      run_batch_committer(receiver, commit, profile.get(), blocked, config::null_log_sink(), kFiles, batch_records);
  producer.join();
  profile.reset();
  const std::string text = read_all(dir.at("p.jsonl"));
  size_t start = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    run.events.push_back(nlohmann::json::parse(text.substr(start, nl - start)));
    start = nl + 1;
  }
  return run;
}

std::vector<std::string> event_names(const CommitterRun& run, const std::string& only = "") {
  std::vector<std::string> out;
  for (const auto& e : run.events) {
    const std::string name = e["event"];
    if (only.empty() || name == only) out.push_back(name);
  }
  return out;
}

TEST(BatchCommitter, FortyFiveResultsMakeTwoFullBatchesAndARemainder) {
  const CommitterRun run = run_committer(45, SIZE_MAX, 1);
  ASSERT_TRUE(run.totals.ok()) << run.totals.error().display();
  EXPECT_THAT(run.batch_sizes, ElementsAre(20, 20, 5));
  EXPECT_THAT(run.files_done, ElementsAre(20, 40, 45));
  const CommitterTotals& t = run.totals.value();
  EXPECT_EQ(t.files, 45u);
  EXPECT_EQ(t.nodes, 135u);
  EXPECT_EQ(t.edges, 90u);
  EXPECT_EQ(t.errors, 3u);
  EXPECT_EQ(t.committed_paths.size(), 45u);
  EXPECT_EQ(t.summary.batches, 3u);

  std::vector<uint64_t> indexes;
  for (const auto& e : run.events) {
    if (e["event"] == "batch_committed") indexes.push_back(e["batch_index"]);
  }
  EXPECT_THAT(indexes, ElementsAre(0, 1, 2));
  // The counter is read after batch 0 (one send counted) and after the final
  // batch (two more); not after batch 1.
  std::vector<uint64_t> blocked;
  for (const auto& e : run.events) {
    if (e["event"] == "channel_backpressure") blocked.push_back(e["blocked_count"]);
  }
  EXPECT_THAT(blocked, ElementsAre(1, 2));
  EXPECT_EQ(event_names(run, "file_analyzed").size(), 45u);
  EXPECT_EQ(run.events.back()["event"], "analysis_complete");
  EXPECT_EQ(run.events.back()["nodes"], 135);
  const auto& first = run.events.front();
  EXPECT_EQ(first["event"], "file_analyzed");
  EXPECT_EQ(first["call_count"], 2);
  EXPECT_EQ(first["decl_count"], 2);
  EXPECT_EQ(first["ref_count"], 1);
  EXPECT_EQ(first["prop_count"], 1);
}

// A batch closes before its records would pass a commit request's size:
// each result here has 8 nodes, so 20 records close a batch at 3 files.
TEST(BatchCommitter, ABatchClosesAtItsRecordBoundBeforeItsFileCount) {
  const CommitterRun run = run_committer(10, SIZE_MAX, 0, 20);
  ASSERT_TRUE(run.totals.ok()) << run.totals.error().display();
  EXPECT_THAT(run.batch_sizes, ElementsAre(3, 3, 3, 1));
  EXPECT_THAT(run.files_done, ElementsAre(3, 6, 9, 10));
  EXPECT_EQ(run.totals.value().files, 10u);
}

TEST(BatchCommitter, EdgeCountsOfResults) {
  {
    const CommitterRun run = run_committer(20, SIZE_MAX, 1);
    EXPECT_THAT(run.batch_sizes, ElementsAre(20));
    EXPECT_EQ(event_names(run, "channel_backpressure").size(), 1u);
  }
  {
    const CommitterRun run = run_committer(0);
    ASSERT_TRUE(run.totals.ok());
    EXPECT_TRUE(run.batch_sizes.empty());
    EXPECT_THAT(event_names(run), ElementsAre("analysis_complete"));
    EXPECT_EQ(run.events.back()["nodes"], 0);
  }
}

TEST(BatchCommitter, AFailedCommitEndsTheRunAndStopsTheProducers) {
  const CommitterRun run = run_committer(200, 1);
  ASSERT_FALSE(run.totals.ok());
  EXPECT_EQ(run.totals.error().display(), "Failed to commit analysis batch");
  EXPECT_THAT(run.batch_sizes, ElementsAre(20, 20));
  EXPECT_THAT(event_names(run, "batch_committed"), ElementsAre("batch_committed"));
  EXPECT_TRUE(event_names(run, "analysis_complete").empty());
}

// Staged commits: each batch is prepared while the one before it is being
// sent (a send waits until the next batch's preparation has begun, so a
// committer that waited for the send first would hang the test for its
// deadline and fail it); sends run one at a time in batch order, and a
// failed send is seen before the next batch is sent, its files not counted.
TEST(BatchCommitter, StagedSendsOverlapTheNextPreparationOneAtATime) {
  struct Case {
    size_t fail_send;  // SIZE_MAX: none fails
    std::vector<size_t> sent;
    size_t committed;
  };
  for (const Case& c : {Case{SIZE_MAX, {0, 1, 2, 3}, 65}, Case{1, {0, 1}, 20}}) {
    auto [sender, receiver] = support::BoundedChannel<analyzer::FileAnalysisResult>::make(40);
    std::thread producer = produce_results(std::move(sender), 65);
    std::mutex mutex;
    std::condition_variable changed;
    size_t prepared = 0;  // batches whose preparation began
    int sending = 0;
    bool overlapped = true;
    std::vector<uint64_t> files_done;
    std::vector<size_t> sent;
    const StagedCommitFn stage = [&](uint64_t done, std::vector<analyzer::FileAnalysisResult>& batch)
        -> Result<BatchSendFn> {
      size_t index = 0;
      {
        std::lock_guard lock(mutex);
        index = prepared++;
        files_done.push_back(done);
      }
      changed.notify_all();
      const bool last = done == 65;
      const size_t files = batch.size();
      return BatchSendFn([&, index, last, files]() -> Result<BatchCounts> {
        std::unique_lock lock(mutex);
        sent.push_back(index);
        if (++sending != 1) overlapped = false;
        if (!last && !changed.wait_for(lock, std::chrono::seconds(60), [&] { return prepared > index + 1; })) {
          overlapped = false;
        }
        --sending;
        if (index == c.fail_send) return common::fail(Error("Failed to commit analysis batch"));
        return BatchCounts{files, 0, 0};
      });
    };
    std::atomic<uint64_t> blocked{0};
    const auto totals = run_staged_batch_committer(receiver, stage, nullptr, blocked, config::null_log_sink(), kFiles);
    producer.join();
    EXPECT_TRUE(overlapped);
    EXPECT_EQ(sent, c.sent);
    if (c.fail_send == SIZE_MAX) {
      ASSERT_TRUE(totals.ok()) << totals.error().display();
      EXPECT_THAT(files_done, ElementsAre(20, 40, 60, 65));
      EXPECT_EQ(totals->committed_paths.size(), c.committed);
      EXPECT_EQ(totals->nodes, 65u);
    } else {
      ASSERT_FALSE(totals.ok());
      EXPECT_EQ(totals.error().display(), "Failed to commit analysis batch");
    }
  }
}

// Two-part sends: a batch's request is written while the batch before waits
// for its outcome (each outcome waits until the next batch's transmit has
// begun, so a committer that did not overlap them would hang the test for
// its deadline and fail it), transmits and outcomes go in batch order with at
// most two batches outstanding, and a failure ends the run: a batch already
// sent behind a failed one is still completed but not counted, and no later
// batch is sent; a batch whose transmit failed is not completed; a batch
// whose complete writes requests of its own is not written beside, and is
// not completed behind a failed one.
TEST(BatchCommitter, PipelinedSendsWriteTheNextRequestBeforeTheReplyBeforeIt) {
  struct Case {
    size_t fail_transmit;  // SIZE_MAX: none fails
    size_t fail_complete;
    std::vector<size_t> transmitted;
    std::vector<size_t> completed;
    size_t committed;  // files; SIZE_MAX: the run fails
    size_t complete_writes = SIZE_MAX;  // the batch whose complete writes: the next transmit waits for it
    // The batch after the failed one is written (and then completed) only
    // if it comes before the failure is known: either way is right.
    bool next_may_follow = false;
  };
  const std::vector<Case> cases = {
      {SIZE_MAX, SIZE_MAX, {0, 1, 2, 3}, {0, 1, 2, 3}, 65},
      {SIZE_MAX, 1, {0, 1, 2}, {0, 1, 2}, SIZE_MAX},
      {1, SIZE_MAX, {0, 1}, {0}, SIZE_MAX, SIZE_MAX, true},
      {SIZE_MAX, SIZE_MAX, {0, 1, 2, 3}, {0, 1, 2, 3}, 65, 1},
      // Nothing of a batch that writes while it completes is sent after a failure.
      {SIZE_MAX, 1, {0, 1, 2}, {0, 1}, SIZE_MAX, 2},
      // A failed batch that wrote while it completed is known to have failed
      // when the next may write: the next is not transmitted.
      {SIZE_MAX, 1, {0, 1}, {0, 1}, SIZE_MAX, 1},
  };
  for (const Case& c : cases) {
    auto [sender, receiver] = support::BoundedChannel<analyzer::FileAnalysisResult>::make(40);
    std::thread producer = produce_results(std::move(sender), 65);
    std::mutex mutex;
    std::condition_variable changed;
    size_t staged = 0;
    std::vector<size_t> transmitted;
    std::vector<size_t> completed;
    size_t outstanding = 0;  // transmitted, not yet completed
    size_t most_outstanding = 0;
    bool failed = false;  // no batch follows a failure's
    bool overlapped = true;
    bool written_in_turn = true;  // no transmit while a complete that writes runs
    std::vector<size_t> ended;    // completes that returned
    const PipelinedCommitFn stage = [&](uint64_t done, std::vector<analyzer::FileAnalysisResult>& batch)
        -> Result<BatchSend> {
      const size_t index = staged++;
      const bool last = done == 65;
      const size_t files = batch.size();
      BatchSend send;
      send.transmit = [&, index]() -> Status {
        std::lock_guard lock(mutex);
        if (c.complete_writes != SIZE_MAX && index > c.complete_writes &&
            std::find(ended.begin(), ended.end(), c.complete_writes) == ended.end()) {
          written_in_turn = false;
        }
        transmitted.push_back(index);
        changed.notify_all();
        if (index == c.fail_transmit) {
          failed = true;
          return common::fail(Error("write failed"));
        }
        most_outstanding = std::max(most_outstanding, ++outstanding);
        return {};
      };
      send.complete = [&, index, last, files]() -> Result<BatchCounts> {
        std::unique_lock lock(mutex);
        completed.push_back(index);
        --outstanding;
        if (index == c.fail_complete) {
          // The next batch writes its request before this reply is read.
          if (!last && index != c.complete_writes) {
            changed.wait_for(lock, std::chrono::seconds(60), [&] { return transmitted.size() > index + 1; });
          }
          failed = true;
          return common::fail(Error("Failed to commit analysis batch"));
        }
        if (index == c.complete_writes) {
          // Writing: a transmit of the next batch now would be out of turn.
          changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return transmitted.size() > index + 1; });
        }
        const bool next_sent = last || index == c.complete_writes ||
                               changed.wait_for(lock, std::chrono::seconds(60), [&] {
                                 return failed || transmitted.size() > index + 1;
                               });
        if (!next_sent) overlapped = false;
        ended.push_back(index);
        return BatchCounts{files, 0, 0};
      };
      send.complete_writes = index == c.complete_writes;
      return send;
    };
    std::atomic<uint64_t> blocked{0};
    const auto totals =
        run_pipelined_batch_committer(receiver, stage, nullptr, blocked, config::null_log_sink(), kFiles);
    producer.join();
    EXPECT_TRUE(overlapped);
    EXPECT_TRUE(written_in_turn);
    EXPECT_LE(most_outstanding, 2u);
    if (c.next_may_follow && transmitted.size() == c.transmitted.size() + 1) {
      EXPECT_EQ(transmitted.back(), c.transmitted.back() + 1);
      ASSERT_FALSE(completed.empty());
      EXPECT_EQ(completed.back(), transmitted.back());
      transmitted.pop_back();
      completed.pop_back();
    }
    EXPECT_EQ(transmitted, c.transmitted);
    EXPECT_EQ(completed, c.completed);
    if (c.committed != SIZE_MAX) {
      ASSERT_TRUE(totals.ok()) << totals.error().display();
      EXPECT_EQ(totals->committed_paths.size(), c.committed);
      EXPECT_EQ(totals->nodes, 65u);
      EXPECT_EQ(totals->summary.batches, 4u);
    } else {
      ASSERT_FALSE(totals.ok());
    }
  }
}

// A full batch goes in one request written ahead of the reply before it, up
// to kBatchRequestRecords nodes or edges, though that is more than other
// commits put in one request; a batch past it, or past kBatchRequestBytes
// with a few long metadata texts, goes in the client's chunks when it
// completes, only the first naming the files; a batch naming no file sends
// nothing.
TEST(AnalysisBatchSend, ABatchWithinItsRequestBoundIsOneRequestWrittenAhead) {
  static_assert(quor::kCommitChunkSize < kBatchRecords);
  struct Case {
    size_t nodes;
    size_t edges;
    bool names_files;
    bool complete_writes;
    std::vector<size_t> request_nodes;  // per commitBatch request
    std::vector<size_t> request_edges;
    size_t metadata_bytes = 0;  // each node's metadata text
  };
  constexpr size_t kBound = kBatchRequestRecords;
  // A third of the byte bound and a little more: two nodes stay within it,
  // three pass it.
  constexpr size_t kLong = kBatchRequestBytes / 3 + 1024;
  const Case cases[] = {
      {kBatchRecords, 0, true, false, {kBatchRecords}, {0}},
      {kBound, kBound, true, false, {kBound}, {kBound}},
      {kBound + 1, 0, true, true, {10'000, 10'000, 10'000, 1}, {0, 0, 0, 0}},
      {3, kBound + 1, true, true, {3, 0, 0, 0}, {10'000, 10'000, 10'000, 1}},
      {5, 5, false, false, {}, {}},
      {2, 1, true, false, {2}, {1}, kLong},
      {3, 1, true, true, {3}, {1}, kLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.nodes << " nodes, " << c.edges << " edges, " << c.metadata_bytes
                                      << " metadata bytes");
    testing::FakeQuor fake;
    auto client = quor::QuorClient::connect(fake.path(), quor::ClientOptions{[](const quor::CommitTiming&) {}});
    ASSERT_TRUE(client.ok());
    const BatchContext context{"/p", "test/p", 1, 1, [](const config::LogEvent&) {}};
    auto prepared = std::make_shared<PreparedBatch>();
    if (c.names_files) prepared->changed_files = {"a.go"};
    prepared->nodes.resize(c.nodes);
    for (size_t i = 0; i < c.nodes; ++i) {
      prepared->nodes[i].id = "n" + std::to_string(i);
      if (c.metadata_bytes > 0) prepared->nodes[i].metadata = "{\"doc\":\"" + std::string(c.metadata_bytes, 'x') + "\"}";
    }
    for (size_t i = 0; i < c.edges; ++i) {
      prepared->edges.push_back(quor::WireEdge{"n0", "n" + std::to_string(i + 1), "CALLS", std::nullopt});
    }
    // As prepare_analysis_batch sums them.
    for (const quor::WireNode& n : prepared->nodes) prepared->request_bytes += request_bytes_of(n);
    for (const quor::WireEdge& e : prepared->edges) prepared->request_bytes += request_bytes_of(e);
    AnalysisBatchSend send(context, client.value(), prepared);
    EXPECT_EQ(send.complete_writes(), c.complete_writes);
    ASSERT_TRUE(send.transmit().ok());
    auto counts = send.complete();
    ASSERT_TRUE(counts.ok()) << counts.error().display();
    EXPECT_EQ(counts.value().nodes, c.names_files ? c.nodes : 0);
    std::vector<size_t> nodes, edges;
    std::vector<size_t> naming;  // requests that name the file
    const auto commits = fake.requests_of("commitBatch");
    for (size_t i = 0; i < commits.size(); ++i) {
      nodes.push_back(commits[i].array_size("nodes"));
      edges.push_back(commits[i].array_size("edges"));
      if (!commits[i].strings("changedFiles").empty()) naming.push_back(i);
    }
    EXPECT_EQ(nodes, c.request_nodes);
    EXPECT_EQ(edges, c.request_edges);
    if (c.names_files) EXPECT_THAT(naming, ElementsAre(0u));
  }
}

TEST(BatchCommitter, CommitTimePercentiles) {
  const CommitSummary s = summarize_commit_times({5, 1, 9});
  EXPECT_EQ(s.p50_ms, 5u);
  EXPECT_EQ(s.p95_ms, 9u);
  EXPECT_EQ(s.p99_ms, 9u);
  EXPECT_EQ(s.total_ms, 15u);
  std::vector<uint64_t> times;
  for (uint64_t i = 0; i < 25; ++i) times.push_back(i);
  const CommitSummary many = summarize_commit_times(times);
  EXPECT_EQ(many.p50_ms, 12u);
  EXPECT_EQ(many.p95_ms, 23u);
  EXPECT_EQ(many.p99_ms, 24u);
  const CommitSummary one = summarize_commit_times({7});
  EXPECT_EQ(one.p50_ms + one.p95_ms + one.p99_ms, 21u);
  EXPECT_EQ(summarize_commit_times({}).batches, 0u);
}

// The commit path's wall time counts a span that overlaps another once: a
// batch prepared while the one before it is sent adds only what sticks out.
TEST(BatchCommitter, WallTimeCountsOverlappingSpansOnce) {
  const auto t0 = std::chrono::steady_clock::time_point{};
  const auto at = [t0](int ms) { return t0 + std::chrono::milliseconds(ms); };
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> spans;
    uint64_t covered;
  };
  const std::vector<Case> cases = {
      {"none", {}, 0},
      {"apart", {{0, 10}, {20, 25}}, 15},
      {"overlapping", {{0, 10}, {5, 30}}, 30},
      {"nested", {{0, 40}, {10, 20}}, 40},
      {"touching", {{0, 10}, {10, 20}}, 20},
      {"out of order", {{50, 60}, {0, 10}, {5, 15}}, 25},
      {"empty or backwards spans add nothing", {{0, 0}, {30, 20}, {40, 45}}, 5},
      {"prepare beside each send", {{0, 4}, {4, 20}, {6, 9}, {20, 30}, {21, 24}, {60, 70}}, 40},
  };
  for (const Case& c : cases) {
    std::vector<BusySpan> spans;
    for (const auto& [begin, end] : c.spans) spans.push_back({at(begin), at(end)});
    EXPECT_EQ(covered_ms(spans), c.covered) << c.what;
  }
}

// The summary's wall time is at most the batches' summed times (each of
// which drops less than a millisecond twice), and the summary event has it.
TEST(BatchCommitter, SummaryWallTimeLiesWithinTheSummedTimes) {
  const CommitterRun run = run_committer(45);
  ASSERT_TRUE(run.totals.ok());
  const CommitSummary& s = run.totals.value().summary;
  EXPECT_LE(s.wall_ms, s.total_ms + 2 * s.batches);
  const std::vector<std::string> summaries = event_names(run, "quor_commit_summary");
  ASSERT_EQ(summaries.size(), 1u);
  for (const auto& e : run.events) {
    if (e["event"] == "quor_commit_summary") EXPECT_EQ(e["wall_ms"].get<uint64_t>(), s.wall_ms);
  }
}

}  // namespace
}  // namespace tessary::pipeline
