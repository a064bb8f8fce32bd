/*
 * Runs the Rust analysis of files as tasks and turns each outcome into a value that a channel can
 * carry. A task reads the file, parses it and walks the syntax tree, in that order, and each step
 * hands its product to the next. Read and parse errors travel as failed Result values, while
 * exceptions are caught at the task's edge; both end as a result with a warning and an issue. The
 * ordered runner calls the tasks and passes their outcomes to the sender, whose failure ends the
 * run.
 */
#include "rust_analyzer/rust_analysis.h"

#include <sys/stat.h>

#include <chrono>
#include <exception>

#include <fmt/format.h>

#include "config/path_text.h"
#include "rust_analyzer/rust_visitor.h"
#include "support/ordered_tasks.h"

namespace tessary::rust_analyzer {

using analyzer::FileAnalysisResult;
using Clock = std::chrono::steady_clock;

namespace {

// Rounds down, so 1.9 ms gives 1 and a parse under a millisecond gives 0.
uint64_t whole_ms(Clock::duration elapsed) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

// A file that stat cannot measure counts as 0 bytes and the task goes on to the read, which
// reports its own error.
uint64_t file_size(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<uint64_t>(info.st_size);
}

// For 250 files this is true at indexes 99, 199 and 249, the last one because it ends the list.
bool logs_progress(size_t index, size_t total) {
  return total <= 100 || index + 1 == total || (index + 1) % 100 == 0;
}

FileAnalysisResult failed_result(const std::string& path, const std::string& path_text,
                                 std::string message, uint64_t size, uint64_t total_ms) {
  FileAnalysisResult result;
  result.path = path;
  // Copied here because the next line moves the message away; in the other order the warning would
  // copy a moved-from string.
  result.warnings.push_back(message);
  result.issues.push_back(analyzer::AnalysisIssue{"parse_error", "error", std::move(message), path_text});
  result.metrics.file_size_bytes = size;
  result.metrics.total_ms = total_ms;
  return result;
}

}  // namespace

analyzer::FileAnalysis analyze_rust_source(std::string_view file, const ParsedRustFile& parsed,
                                           const config::LogSink& log) {
  SyntaxView view(parsed.text(), parsed.lines(), 0);
  RustVisitor visitor(std::string(file), view, log);
  return visitor.analyze(parsed.root());
}

common::Result<RustAnalysis, std::string> parse_and_analyze(const std::string& path,
                                                            const std::string& path_text,
                                                            const config::LogSink& log) {
  common::Result<std::string, std::string> source = config::read_utf8_file(path);
  if (!source) return common::fail(fmt::format("Failed to read {}: {}", path_text, source.error()));
  // Taken after the read, so parse_ms leaves out the time spent on the disk.
  const Clock::time_point parse_start = Clock::now();
  common::Result<ParsedRustFile, std::string> parsed = parse_rust_file(std::move(source).value());
  if (!parsed) return common::fail(fmt::format("Rust parse error in {}: {}", path_text, parsed.error()));
  RustAnalysis out;
  out.parse_ms = whole_ms(Clock::now() - parse_start);
  out.analysis = analyze_rust_source(path_text, *parsed, log);
  return out;
}

FileAnalysisResult analyze_rust_file_task(const std::string& path, size_t index, size_t total,
                                          const config::LogSink& log) {
  const std::string path_text = config::to_utf8_lossy(path);
  const Clock::time_point start = Clock::now();
  const uint64_t size = file_size(path);
  if (logs_progress(index, total)) {
    config::LogEvent event;
    event.level = config::LogLevel::kInfo;
    event.target = kLogTarget;
    event.message = fmt::format("[{}/{}] Analyzing Rust file {}", index + 1, total, path_text);
    log(event);
  }
  std::optional<common::Result<RustAnalysis, std::string>> outcome;
  std::string panic;
  try {
    outcome.emplace(parse_and_analyze(path, path_text, log));
  } catch (...) {
    panic = fmt::format("Rust analysis task panicked for {}: {}", path_text,
                        support::current_exception_text());
  }
  const uint64_t total_ms = whole_ms(Clock::now() - start);
  // An empty optional means an exception cut the work short, and a filled one may still hold a
  // read or parse error. The order matters, since the second test looks inside the optional.
  if (!outcome) return failed_result(path, path_text, std::move(panic), size, total_ms);
  if (!*outcome) return failed_result(path, path_text, std::move(*outcome).error(), size, total_ms);

  RustAnalysis success = std::move(*outcome).value();
  FileAnalysisResult result;
  result.path = path;
  result.metrics.file_size_bytes = size;
  result.metrics.parse_ms = success.parse_ms;
  result.metrics.total_ms = total_ms;
  // Everything but the parse, so reading the file counts here too: 12 ms in total with 5 ms of
  // parsing gives 7. The comparison keeps the unsigned subtraction from wrapping.
  result.metrics.analyze_ms = total_ms > success.parse_ms ? total_ms - success.parse_ms : 0;
  // Both counts must be taken before the analysis is moved into the result below.
  result.metrics.node_count = success.analysis.nodes.size();
  result.metrics.edge_count = success.analysis.edges.size();
  result.analysis = std::move(success.analysis);
  return result;
}

void run_rust_analysis(std::vector<std::string> files, size_t jobs,
                       support::BoundedChannel<FileAnalysisResult>::Sender sender,
                       const config::LogSink& log, std::atomic<uint64_t>* blocked_sends) {
  const size_t total = files.size();
  // Each result goes to the channel once it and every earlier one are done,
  // so only the files in work and the few waiting for their turn are held.
  support::run_ordered_streaming<FileAnalysisResult>(
      total, jobs, [&](size_t i) { return analyze_rust_file_task(files[i], i, total, log); },
      [&](size_t, support::TaskOutcome<FileAnalysisResult>&& outcome) {
        FileAnalysisResult result;
        if (auto* done = std::get_if<FileAnalysisResult>(&outcome)) {
          result = std::move(*done);
        } else {
          // This result has an empty path, as the task gave back nothing but a description of its
          // failure.
          result.warnings.push_back(
              fmt::format("Rust analysis task failed: {}", std::get<support::TaskFailure>(outcome).description));
        }
        // True asks the runner to stop, hence the negation.
        return !sender.send_counting(std::move(result), blocked_sends);  // a failed send: the receiver is gone
      });
  sender.release();
}

}  // namespace tessary::rust_analyzer
