// The in-process Ruby analysis: one file's source into a FileAnalysis, the
// dedicated analysis thread per file, and the language task that analyses a
// list of files and hands their results, in list order as they are done, to
// the committer.
//
// No function here throws: every failure of one file becomes that file's
// FileAnalysisResult with a warning and a "parse_error" issue, and the other
// files go on.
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
#include "ruby_analyzer/prism_parser.h"
#include "support/bounded_channel.h"
#include "support/error.h"
#include "support/ordered_tasks.h"

namespace tessary::ruby_analyzer {

using ResultSender = support::BoundedChannel<analyzer::FileAnalysisResult>::Sender;

// Parses `source` with `parser` and walks it into the file's analysis; `file`
// is the path text that every node and id carries. Syntax errors are no
// failure; the error is prism failing (a trap) or a broken tree.
common::Result<analyzer::FileAnalysis, support::Error> analyze_ruby_source(
    const std::string& file, std::string_view source, PrismParser& parser);

// The same with the calling thread's parser.
common::Result<analyzer::FileAnalysis, support::Error> analyze_ruby_source(
    const std::string& file, std::string_view source);

// A successful blocking step: the analysis and the parse time (prism's parse
// and the walk, in whole milliseconds).
struct RubyFileOutcome {
  analyzer::FileAnalysis analysis;
  uint64_t parse_ms = 0;
};

using RubyOutcome = common::Result<RubyFileOutcome, std::string>;

// Reads the file as UTF-8 and analyses it with `parser`; the failure is the
// message for the file's result.
RubyOutcome read_and_analyze(const std::string& path, const std::string& path_text,
                             PrismParser& parser);

// Runs read_and_analyze on a new "ruby-analyze" thread with an 8 MiB stack,
// with the calling thread's parser, and waits for it. A thread that fails
// gives "Ruby analysis thread panicked". Throws std::runtime_error
// ("Failed to spawn ruby-analyze thread: ...") when the thread cannot start.
RubyOutcome spawn_analysis_thread(const std::string& path, const std::string& path_text);

// One file's whole task: progress line, size, timing, the blocking step and
// the result record. `index` counts from 0 in a list of `total` files.
analyzer::FileAnalysisResult analyze_ruby_file_task(const std::string& path, size_t index,
                                                    size_t total, const config::LogSink& log);

// A per-file task's outcome as the result for the file at `path`. A task
// that failed as a task still yields a failure result for its file (and an
// error-level "Ruby analysis join error" event), so that the file's earlier
// graph data is replaced by an issue instead of staying silently.
analyzer::FileAnalysisResult ruby_result_of(const std::string& path,
                                            support::TaskOutcome<analyzer::FileAnalysisResult> outcome,
                                            const config::LogSink& log);

// The per-file tasks' outcomes as results in list order, each as
// ruby_result_of gives it.
std::vector<analyzer::FileAnalysisResult> ruby_results_in_order(
    const std::vector<std::string>& files,
    std::vector<support::TaskOutcome<analyzer::FileAnalysisResult>> outcomes,
    const config::LogSink& log);

// Analyses every file with at most max(jobs, 1) files in work at once and
// sends one result per file into `sender`, in list order, each as soon as it
// and every earlier file are done (a full channel holds the analysis back),
// stopping at the first send that fails because the receiver is gone. Each
// send that finds the channel full adds one to `blocked_sends` (when given)
// before it waits.
void run_ruby_analysis(std::vector<std::string> files, size_t jobs, ResultSender sender,
                       const config::LogSink& log, std::atomic<uint64_t>* blocked_sends = nullptr);

}  // namespace tessary::ruby_analyzer
