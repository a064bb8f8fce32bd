// The Rust analysis of tessary-orchestrator: one Rust file's text into a
// FileAnalysis, and the task that analyses a language's file list into the
// pipeline's result channel.
//
// run_rust_analysis analyses up to max(jobs, 1) files at a time, each on a
// thread of its own, and sends one FileAnalysisResult per file in file-list
// order, each as soon as it and every earlier file are done. A file's failure (unreadable, not UTF-8, a
// syntax error, an internal error of the walk) becomes that file's result
// and never stops the others. Log events go to the given sink from the
// analysing threads: the sink must be thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/analysis_result.h"
#include "analyzer/file_analysis.h"
#include "common/result.h"
#include "config/log_event.h"
#include "rust_analyzer/rust_syntax.h"
#include "support/bounded_channel.h"

namespace tessary::rust_analyzer {

// The analysis of one parsed file; `file` is the path text that every id and
// node carries. Throws std::logic_error only on an internal fault of the walk.
analyzer::FileAnalysis analyze_rust_source(std::string_view file, const ParsedRustFile& parsed,
                                           const config::LogSink& log);

// A file's analysis with the time its parse took, in whole milliseconds.
struct RustAnalysis {
  analyzer::FileAnalysis analysis;
  uint64_t parse_ms = 0;
};

// Reads, parses and analyses one file. Fails with "Failed to read {}: {}" or
// "Rust parse error in {}: {}" (path text, reason).
common::Result<RustAnalysis, std::string> parse_and_analyze(const std::string& path,
                                                            const std::string& path_text,
                                                            const config::LogSink& log);

// One file's task: measures the file, logs progress ("[{}/{}] Analyzing Rust
// file {}" for lists of up to 100 files, then every hundredth and the last),
// runs parse_and_analyze and builds the file's result. `index` counts from 0.
analyzer::FileAnalysisResult analyze_rust_file_task(const std::string& path, size_t index,
                                                    size_t total, const config::LogSink& log);

// Analyses `files` with up to max(jobs, 1) at a time and sends their results
// in list order as they are done (a full channel holds the analysis back);
// stops at the first send that fails (receiver gone). Each send that finds
// the channel full adds one to `blocked_sends` (when given) before it waits,
// so the run's profile shows the analysis waiting for the committer.
void run_rust_analysis(std::vector<std::string> files, size_t jobs,
                       support::BoundedChannel<analyzer::FileAnalysisResult>::Sender sender,
                       const config::LogSink& log, std::atomic<uint64_t>* blocked_sends = nullptr);

}  // namespace tessary::rust_analyzer
