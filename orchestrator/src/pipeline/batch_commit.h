// The analysis batch commit: up to kBatchFiles files' results, post-processed,
// converted to the client's records with their METRIC and ISSUE nodes,
// stamped with producer and generation, and committed in one commitBatch
// (deferred indexing) that replaces the files' earlier graph data.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analyzer/analysis_result.h"
#include "config/log_event.h"
#include "pipeline/run_errors.h"
#include "quor/client.h"

namespace tessary::pipeline {

// Threads kept for the run to prepare batches with: run() calls work(i) for
// every i below n on the calling thread and on the helpers, and returns
// once every call has ended. It does not wait for a helper that was not
// woken in time: the calling thread takes what is left, so a batch never
// waits for a thread to be scheduled or started. One run at a time (the
// one committer); the helpers end with the crew.
class PrepareCrew {
 public:
  explicit PrepareCrew(size_t helpers);
  ~PrepareCrew();
  PrepareCrew(const PrepareCrew&) = delete;
  PrepareCrew& operator=(const PrepareCrew&) = delete;

  void run(size_t n, const std::function<void(size_t)>& work);
  size_t helpers() const { return threads_.size(); }

 private:
  void serve();
  size_t take_turns(size_t n, const std::function<void(size_t)>& work);

  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // The round under way: its work and size (null and 0 between rounds, so
  // that a helper woken late finds nothing), the next index to take, the
  // calls ended and the helpers inside it.
  const std::function<void(size_t)>* work_ = nullptr;
  size_t n_ = 0;
  std::atomic<size_t> next_{0};
  size_t finished_ = 0;
  size_t inside_ = 0;
  uint64_t round_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// What every batch of one run shares.
struct BatchContext {
  std::string root;     // the project root as text
  std::string project;  // the project identity
  uint64_t generation = 0;
  uint64_t total_files = 0;  // every discovered file: the progress denominator
  config::LogSink log;
  // Threads that prepare a batch's results (repairs and records) together;
  // the log sink must take events from several threads.
  size_t prepare_threads = 1;
  // The run's helper threads for that (prepare_threads - 1 of them); without
  // one, each batch starts and joins threads of its own.
  std::shared_ptr<PrepareCrew> crew;
};

// The most nodes, and the most edges, an analysis batch writes in one
// request. Above the client's kCommitChunkSize for other commits: the
// committer bounds a batch's records, and one request per batch lets the
// next batch's request be written while the server commits it.
inline constexpr size_t kBatchRequestRecords = 30'000;
// The most bytes, by request_bytes_of, an analysis batch sends in one
// request: records with long metadata texts can fill the client's frame
// limit (kMaxFrameBytes) long before the record bound, so such a batch goes
// in the client's chunks like one past the record bound. Half the frame
// limit leaves room for what the estimate does not count.
inline constexpr size_t kBatchRequestBytes = size_t{48} << 20;

// An estimate of the bytes one record takes in a commit request: its texts
// and a fixed share for its field names and lengths.
size_t request_bytes_of(const quor::WireNode& node);
size_t request_bytes_of(const quor::WireEdge& edge);

// What one batch sent: records actually committed (0 when nothing had to
// be sent) and the number of error texts its results carried.
struct BatchCounts {
  uint64_t nodes = 0;
  uint64_t edges = 0;
  uint64_t errors = 0;
};

// Adds to the result's decl/ref/call/prop counts by its nodes' types:
// CALL -> call; CLASS, METHOD, FUNCTION, VARIABLE, CONSTANT -> decl;
// REFERENCE -> ref; PROPERTY_ACCESS -> prop.
void count_node_kinds(analyzer::FileAnalysisResult& result);

// Post-processes and commits `batch`: each analysis is post-processed in
// place, made into records and then released (reset).
// `files_done` is the number of files committed once this batch is in.
// Each error text is logged at ERROR with the file. A batch that names no
// changed file (every file failed without issues) sends nothing. Error:
// "Failed to commit analysis batch" over the client error.
Result<BatchCounts> commit_analysis_batch(const BatchContext& context, uint64_t files_done,
                                          quor::QuorClient& client,
                                          std::vector<analyzer::FileAnalysisResult>& batch);

// The same in two steps: the records of `batch` (its error texts logged),
// then their commit. The commit of one batch may run while the next is
// prepared; what it sends is its own.
struct PreparedBatch {
  uint64_t files_done = 0;
  uint64_t errors = 0;
  std::vector<std::string> changed_files;
  std::vector<quor::WireNode> nodes;
  std::vector<quor::WireEdge> edges;
  size_t request_bytes = 0;  // the records' request_bytes_of, summed
};
// With `encoded`, each file's records are also encoded for the request on the
// thread that prepares the file, one run per file and side (see
// quor::EncodedRecords), so that writing the request costs no encoding.
// When an encoding does not fit in memory, `encoded` is left empty.
PreparedBatch prepare_analysis_batch(const BatchContext& context, uint64_t files_done,
                                     std::vector<analyzer::FileAnalysisResult>& batch,
                                     quor::EncodedRecords* encoded = nullptr);
Result<BatchCounts> send_analysis_batch(const BatchContext& context, quor::QuorClient& client,
                                        const PreparedBatch& prepared);

// send_analysis_batch in two parts, so that the request of one batch is
// written while the server still commits the batch before: transmit()
// writes the request, complete() reads its reply and gives the counts. A
// batch above kBatchRequestRecords or kBatchRequestBytes writes nothing in
// transmit() and is committed whole by complete(), in the client's chunks;
// one that names no changed file sends nothing. complete() is called only
// after transmit() succeeded, once. With `encoded` (the prepared records'
// encodings, from prepare_analysis_batch) transmit() writes them as they
// are, and frees them once written.
class AnalysisBatchSend {
 public:
  AnalysisBatchSend(const BatchContext& context, quor::QuorClient& client,
                    std::shared_ptr<const PreparedBatch> prepared,
                    std::optional<quor::EncodedRecords> encoded = std::nullopt);
  Status transmit();
  Result<BatchCounts> complete();
  // Whether complete() writes the requests (a batch too large for one).
  bool complete_writes() const;
  const std::shared_ptr<const PreparedBatch>& prepared() const { return prepared_; }

 private:
  const BatchContext& context_;
  quor::QuorClient& client_;
  std::shared_ptr<const PreparedBatch> prepared_;
  std::optional<quor::EncodedRecords> encoded_;
  std::optional<quor::SentCommit> sent_;
};

}  // namespace tessary::pipeline
