// The analysis batch commit: up to 20 files' results, post-processed,
// converted to the client's records with their METRIC and ISSUE nodes,
// stamped with producer and generation, and committed in one commitBatch
// (deferred indexing) that replaces the files' earlier graph data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analyzer/analysis_result.h"
#include "config/log_event.h"
#include "pipeline/run_errors.h"
#include "quor/client.h"

namespace tessary::pipeline {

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
};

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
};
PreparedBatch prepare_analysis_batch(const BatchContext& context, uint64_t files_done,
                                     std::vector<analyzer::FileAnalysisResult>& batch);
Result<BatchCounts> send_analysis_batch(const BatchContext& context, quor::QuorClient& client,
                                        const PreparedBatch& prepared);

}  // namespace tessary::pipeline
