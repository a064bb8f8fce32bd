/*
 * Turns Ruby files into per-file results. A file is read as UTF-8, serialized by prism, decoded
 * into a PrismTree, walked by a RubyVisitor and packed with sizes and timings into a
 * FileAnalysisResult. The ordered runner starts a task per file, and the task does the parse and
 * walk on a short-lived thread with a fixed stack, borrowing the worker's parser. Failures arrive
 * as error values or as caught exceptions; both end in failure_result, so the list still gets a
 * result for that file.
 */
#include "ruby_analyzer/ruby_analysis.h"

#include <pthread.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "config/path_text.h"
#include "ruby_analyzer/prism_tree.h"
#include "ruby_analyzer/ruby_visitor.h"
#include "support/ordered_tasks.h"

namespace tessary::ruby_analyzer {

namespace {

constexpr size_t kAnalysisThreadStack = 8u * 1024 * 1024;
const char* const kTarget = "tessary_orchestrator::ruby_analyzer";

using Clock = std::chrono::steady_clock;

uint64_t elapsed_ms(Clock::time_point since) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Gives 0 when stat fails, so a missing file looks like an empty one here; the read that follows
// is what reports the failure.
uint64_t file_size(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.st_size);
}

analyzer::FileAnalysisResult failure_result(const std::string& path, const std::string& path_text,
                                            std::string message, uint64_t size,
                                            uint64_t total_ms) {
  analyzer::FileAnalysisResult result;
  result.path = path;
  // The warning takes a copy first, because the next line moves the message into the issue.
  result.warnings.push_back(message);
  result.issues.push_back({"parse_error", "error", std::move(message), path_text});
  result.metrics.file_size_bytes = size;
  result.metrics.total_ms = total_ms;
  return result;
}

void log_event(const config::LogSink& log, config::LogLevel level, std::string message) {
  config::LogEvent event;
  event.level = level;
  event.target = kTarget;
  event.message = std::move(message);
  log(event);
}

}  // namespace

common::Result<analyzer::FileAnalysis, support::Error> analyze_ruby_source(
    const std::string& file, std::string_view source, PrismParser& parser) {
  // The visitor and the tree both keep views of `source`, so its bytes must stay in place until
  // finish has returned.
  RubyVisitor visitor(file, source);
  visitor.emit_module_node();
  auto serialized = parser.serialize(source);
  if (!serialized.ok()) {
    support::Error error = std::move(serialized).error();
    const std::string reason = error.display();
    return common::fail(
        std::move(error).context(fmt::format("Ruby parser failed on {}: {}", file, reason)));
  }
  auto tree = PrismTree::decode(source, std::move(serialized).value());
  if (!tree.ok()) {
    return common::fail(support::Error(tree.error()).context(
        fmt::format("Ruby parser failed on {}: {}", file, tree.error())));
  }
  // Node handles point at the tree held inside the Result, so `tree` must not be moved while the
  // visitor walks.
  const Node root = tree->root();
  if (root.kind() != prism::NodeKind::ProgramNode) {
    return common::fail(support::Error("root should be ProgramNode"));
  }
  // The walk comes first because a use may precede its declaration: both resolve steps need the
  // whole file's nodes. finish moves those nodes out, so it comes last.
  visitor.visit_program(root);
  visitor.resolve_references();
  visitor.resolve_calls_and_superclasses();
  return visitor.finish();
}

common::Result<analyzer::FileAnalysis, support::Error> analyze_ruby_source(
    const std::string& file, std::string_view source) {
  return analyze_ruby_source(file, source, thread_prism_parser());
}

RubyOutcome read_and_analyze(const std::string& path, const std::string& path_text,
                             PrismParser& parser) {
  auto text = config::read_utf8_file(path);
  if (!text.ok()) return common::fail(fmt::format("Failed to read {}: {}", path_text, text.error()));
  // The clock starts after the read, so parse_ms covers parsing, decoding and walking but not disk
  // time.
  const Clock::time_point start = Clock::now();
  auto analysis = analyze_ruby_source(path_text, *text, parser);
  if (!analysis.ok()) return common::fail(analysis.error().display());
  return RubyFileOutcome{std::move(analysis).value(), elapsed_ms(start)};
}

namespace {

// What the spawning thread lends to the analysis thread. The pointers refer to the spawner's
// frame, which stays alive because it joins before returning; an empty `outcome` afterwards means
// the thread ended by an exception.
struct ThreadJob {
  const std::string* path;
  const std::string* path_text;
  PrismParser* parser;
  std::optional<RubyOutcome> outcome;
};

// Thread entry point. An exception leaving it would end the process, so it is caught here and
// shown to the spawner as an empty outcome.
void* analysis_thread_main(void* arg) {
  auto* job = static_cast<ThreadJob*>(arg);
  try {
    job->outcome.emplace(read_and_analyze(*job->path, *job->path_text, *job->parser));
  } catch (...) {
    job->outcome.reset();
  }
  return nullptr;
}

}  // namespace

RubyOutcome spawn_analysis_thread(const std::string& path, const std::string& path_text) {
  // The worker's parser goes along to the file's thread: one prism instance
  // per worker, reused file after file. The worker waits meanwhile, so the
  // parser is never used by two threads at once.
  ThreadJob job{&path, &path_text, &thread_prism_parser(), std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kAnalysisThreadStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, analysis_thread_main, &job);
  pthread_attr_destroy(&attr);
  // pthread_create returns its error code instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    throw std::runtime_error(
        fmt::format("Failed to spawn ruby-analyze thread: {}", std::strerror(rc)));
  }
  // The handle stays valid until the join, even if the thread has already finished. Linux limits
  // thread names to 15 characters; this one has 12.
  pthread_setname_np(thread, "ruby-analyze");
  pthread_join(thread, nullptr);
  if (!job.outcome) return common::fail(std::string("Ruby analysis thread panicked"));
  return std::move(*job.outcome);
}

analyzer::FileAnalysisResult analyze_ruby_file_task(const std::string& path, size_t index,
                                                    size_t total, const config::LogSink& log) {
  const std::string path_text = config::to_utf8_lossy(path);
  const Clock::time_point start = Clock::now();
  const uint64_t size = file_size(path);
  // Short lists log each file. Longer ones log every hundredth and the last: with 250 files,
  // numbers 100, 200 and 250.
  if (total <= 100 || index + 1 == total || (index + 1) % 100 == 0) {
    log_event(log, config::LogLevel::kInfo,
              fmt::format("[{}/{}] Analyzing Ruby file {}", index + 1, total, path_text));
  }
  std::optional<RubyOutcome> outcome;
  std::string panic;
  try {
    outcome.emplace(spawn_analysis_thread(path, path_text));
  } catch (...) {
    panic = support::current_exception_text();
  }
  const uint64_t total_ms = elapsed_ms(start);
  if (!outcome) {
    return failure_result(path, path_text,
                          fmt::format("Ruby analysis task panicked for {}: {}", path_text, panic),
                          size, total_ms);
  }
  if (!outcome->ok()) {
    return failure_result(path, path_text, std::move(*outcome).error(), size, total_ms);
  }
  RubyFileOutcome success = std::move(*outcome).value();
  analyzer::FileAnalysisResult result;
  result.path = path;
  result.metrics.file_size_bytes = size;
  result.metrics.parse_ms = success.parse_ms;
  // What remains is the size lookup, the read and the thread's start and end: total 12 and parse 9
  // give 3. The comparison keeps the unsigned subtraction from wrapping.
  result.metrics.analyze_ms = total_ms > success.parse_ms ? total_ms - success.parse_ms : 0;
  result.metrics.total_ms = total_ms;
  // The counts are taken before the analysis is moved into the result.
  result.metrics.node_count = success.analysis.nodes.size();
  result.metrics.edge_count = success.analysis.edges.size();
  result.analysis = std::move(success.analysis);
  return result;
}

analyzer::FileAnalysisResult ruby_result_of(const std::string& path,
                                            support::TaskOutcome<analyzer::FileAnalysisResult> outcome,
                                            const config::LogSink& log) {
  if (auto* failure = std::get_if<support::TaskFailure>(&outcome)) {
    log_event(log, config::LogLevel::kError, fmt::format("Ruby analysis join error: {}", failure->description));
    const std::string path_text = config::to_utf8_lossy(path);
    // The task's own timing was lost with it, so total_ms is 0 and the size is looked up again.
    return failure_result(path, path_text,
                          fmt::format("Ruby analysis task panicked for {}: {}", path_text, failure->description),
                          file_size(path), 0);
  }
  return std::move(std::get<analyzer::FileAnalysisResult>(outcome));
}

std::vector<analyzer::FileAnalysisResult> ruby_results_in_order(
    const std::vector<std::string>& files,
    std::vector<support::TaskOutcome<analyzer::FileAnalysisResult>> outcomes,
    const config::LogSink& log) {
  std::vector<analyzer::FileAnalysisResult> results;
  results.reserve(outcomes.size());
  // Outcomes are matched to paths by position, so `files` must have an entry for each outcome.
  for (size_t i = 0; i < outcomes.size(); ++i) results.push_back(ruby_result_of(files[i], std::move(outcomes[i]), log));
  return results;
}

void run_ruby_analysis(std::vector<std::string> files, size_t jobs, ResultSender sender,
                       const config::LogSink& log, std::atomic<uint64_t>* blocked_sends) {
  const size_t total = files.size();
  // Each result goes to the channel once it and every earlier one are done,
  // so only the files in work and the few waiting for their turn are held.
  support::run_ordered_streaming<analyzer::FileAnalysisResult>(
      total, jobs, [&](size_t i) { return analyze_ruby_file_task(files[i], i, total, log); },
      [&](size_t i, support::TaskOutcome<analyzer::FileAnalysisResult>&& outcome) {
        // send_counting gives back the result on failure and nothing on success, so the negation
        // below returns true to go on and false to stop.
        analyzer::FileAnalysisResult result = ruby_result_of(files[i], std::move(outcome), log);
        // A failed send hands the result back: the receiver is gone, stop.
        return !sender.send_counting(std::move(result), blocked_sends);
      });
}

}  // namespace tessary::ruby_analyzer
