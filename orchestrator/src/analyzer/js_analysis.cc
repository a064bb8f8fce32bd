/*
 * Takes JavaScript and TypeScript files through a source size check, an in-process parse, a tree
 * size check and one request to a pool of analyzer workers, then sends the outcome to a channel.
 * run_js_analysis creates the pool and the task list, and runs analyze_js_file for the files on
 * several tasks at once. Those tasks share the pool, the list and the sender, so the list is
 * complete before the first one starts. Trouble with one file is recorded in that file's own
 * result and does not stop the others. The sender is released and the pool shut down last, once
 * the failure results are out.
 */
#include "analyzer/js_analysis.h"

#include <fmt/format.h>

#include "analyzer/pooled_analysis.h"
#include "analyzer/size_limits.h"
#include "analyzer/tool_errors.h"
#include "analyzer/worker_replies.h"
#include "config/path_text.h"
#include "support/ordered_tasks.h"

namespace tessary::analyzer {

namespace {

using Clock = std::chrono::steady_clock;
using support::Error;

// Progress lines of long lists are thinned to every hundredth file.
config::LogLevel progress_level(const FileTask& task) {
  if (task.total <= 100) return config::LogLevel::kInfo;
  // The index counts from 0, so n is the place shown in the log prefix. With 250 files, numbers
  // 100, 200 and 250 log at info level and the others at debug.
  const size_t n = task.index + 1;
  return n % 100 == 0 || n == task.total ? config::LogLevel::kInfo : config::LogLevel::kDebug;
}

// Folds three kinds of failure into one Error for the caller: the request itself, a reply that
// does not decode, and a reply whose status is not a usable "ok". The path is put into the context
// because many files share the pool.
common::Result<FileAnalysis, Error> request_analysis(process_pool::ProcessPool& pool, const FileTask& task,
                                                     const std::string& tree) {
  auto reply_bytes = pool.request(ast_request(task.path_text, tree));
  if (!reply_bytes.ok()) {
    return common::fail(std::move(reply_bytes).error().context(fmt::format("Pool request failed for {}", task.path_text)));
  }
  auto reply = DaemonResponse::deserialize(reply_bytes.value());
  if (!reply.ok()) {
    return common::fail(std::move(reply).error().context(fmt::format("Failed to decode response for {}", task.path_text)));
  }
  DaemonResponse& r = reply.value();
  if (r.status == "ok") {
    // A status of "ok" does not prove that a result came along, so this test must stay ahead of
    // the dereference below.
    if (!r.result) return common::fail(no_result_error("", task.path_text));
    return std::move(*r.result);
  }
  if (r.status == "error") {
    return common::fail(Error(fmt::format("tessary-analyzer daemon error for {}: {}", task.path_text,
                                          r.error.value_or("unknown error"))));
  }
  return common::fail(Error(fmt::format("Unknown daemon response status '{}' for {}", r.status, task.path_text)));
}

}  // namespace

// Returns a result on the early exits too: an oversized source, a failed parse or an oversized
// tree ends the work before a request is sent, with the reason in `issues`.
FileAnalysisResult analyze_js_file(const FileTask& task, process_pool::ProcessPool& pool, const FrontEnds& front_ends,
                                   uint64_t max_file_bytes, uint64_t max_ast_bytes, const RoadSettings& settings) {
  const auto start = Clock::now();
  FileAnalysisResult result;
  result.path = task.path;
  result.metrics.file_size_bytes = file_size_or_zero(task.path);
  const std::string prefix = fmt::format("[{}/{}]", task.index + 1, task.total);
  log_analyzer(settings, progress_level(task), fmt::format("{} Analyzing {}", prefix, task.path_text));
  // Closes an early exit by stamping the total time and moving the result out. `result` is moved
  // from afterwards, so call this only directly in a return statement.
  auto jump = [&]() {
    result.metrics.total_ms = elapsed_ms(start);
    return std::move(result);
  };
  // The text is copied into the warnings first and moved into the issue second; the other order
  // would store a moved-from string as the warning.
  auto parse_problem = [&](std::string text) {
    result.warnings.push_back(text);
    result.issues.push_back(AnalysisIssue{"parse_error", "error", std::move(text), task.path_text});
  };

  if (auto issue = oversized_source_reason(task.path, max_file_bytes)) {
    log_analyzer(settings, config::LogLevel::kWarn, fmt::format("Skipping oversized source file: {}", issue->message),
                 {{"file", task.path_text}});
    result.issues.push_back(std::move(*issue));
    return jump();
  }

  // The empty JsParse only gives the variable a starting value. It is replaced on both paths of
  // the try block, and after an exception the function returns without reading it.
  common::Result<JsParse, std::string> parsed = JsParse{};
  bool panicked = false;
  std::string panic_text;
  // An exception from the front-end is caught here so that it becomes a parse_error issue of this
  // file, with the metrics gathered so far kept in the result.
  try {
    if (!front_ends.parse_js) {
      parsed = common::fail(std::string("no JavaScript/TypeScript front-end in this build"));
    } else {
      parsed = front_ends.parse_js(task.path);
    }
  } catch (...) {
    panicked = true;
    panic_text = support::current_exception_text();
  }
  // Measured from the start of the function, so the size check is included, and taken before the
  // exits below so that failed parses report it too.
  result.metrics.parse_ms = elapsed_ms(start);
  if (panicked) {
    parse_problem(fmt::format("Parse task panicked for {}: {}", task.path_text, panic_text));
    log_analyzer(settings, config::LogLevel::kError,
                 fmt::format("{} PANIC parse {}ms {}", prefix, result.metrics.parse_ms, task.path_text));
    return jump();
  }
  if (!parsed.ok()) {
    parse_problem(fmt::format("Parse failed for {}: {}", task.path_text, parsed.error()));
    log_analyzer(settings, config::LogLevel::kWarn,
                 fmt::format("{} FAILED parse {}ms {}", prefix, result.metrics.parse_ms, task.path_text));
    return jump();
  }
  JsParse& tree = parsed.value();
  for (const std::string& d : tree.diagnostics) {
    result.warnings.push_back(fmt::format("Parse warning in {}: {}", task.path_text, d));
  }
  if (!tree.diagnostics.empty()) {
    log_analyzer(settings, config::LogLevel::kWarn, "Parse errors (continuing with partial AST)",
                 {{"file", task.path_text}, {"count", std::to_string(tree.diagnostics.size())}});
  }
  // Stored before the limit is tested, so a skipped file still reports how large its tree was.
  result.metrics.ast_size_bytes = tree.estree_json.size();
  if (auto issue = ast_too_large_reason(task.path_text, result.metrics.ast_size_bytes, max_ast_bytes)) {
    log_analyzer(settings, config::LogLevel::kWarn, "Skipping oversized AST",
                 {{"file", task.path_text}, {"ast_kb", std::to_string(result.metrics.ast_size_bytes / 1024)}});
    result.issues.push_back(std::move(*issue));
    return jump();
  }

  const auto analysis_start = Clock::now();
  auto analysis = request_analysis(pool, task, tree.estree_json);
  // The tree text has no use after the request. Its size is already in the metrics, which is where
  // the SLOW line below reads it.
  tree.estree_json.clear();
  if (analysis.ok()) {
    result.analysis = std::move(analysis).value();
    // The counts come from `result.analysis` because `analysis` has just been moved from.
    result.metrics.node_count = result.analysis->nodes.size();
    result.metrics.edge_count = result.analysis->edges.size();
  } else {
    const std::string text = fmt::format("Analyzer failed for {}: {}", task.path_text, analysis.error().display());
    result.warnings.push_back(text);
    result.issues.push_back(AnalysisIssue{"analysis_error", "error", text, task.path_text});
  }
  result.metrics.analyze_ms = elapsed_ms(analysis_start);
  result.metrics.total_ms = elapsed_ms(start);
  // Exactly 5000 ms still counts as normal. A slow file is logged as a warning whatever its index,
  // so the thinning of long lists does not hide it.
  if (result.metrics.total_ms > 5000) {
    log_analyzer(settings, config::LogLevel::kWarn,
                 fmt::format("{} SLOW {}ms (parse={}ms, ast={}KB) {}", prefix, result.metrics.total_ms,
                             result.metrics.parse_ms, result.metrics.ast_size_bytes / 1024, task.path_text));
  } else {
    log_analyzer(settings, progress_level(task),
                 fmt::format("{} Done {}ms {}", prefix, result.metrics.total_ms, task.path_text));
  }
  return result;
}

void run_js_analysis(JsInputs in, ResultSender sender, const FrontEnds& front_ends,
                     std::atomic<uint64_t>& blocked_sends, const RoadSettings& settings) {
  // A job count of 0 becomes 1. The same number sizes the pool and limits the tasks, so the two
  // stay matched.
  const size_t workers = std::max<size_t>(in.jobs, 1);
  auto pool = process_pool::ProcessPool::create(analysis_pool_config(in.program, settings), workers,
                                                process_pool::PoolOptions{settings.log, settings.shutdown_grace});
  if (!pool.ok()) {
    log_analyzer(settings, config::LogLevel::kError,
                 fmt::format("Failed to create JS analyzer pool for streaming: {}", pool.error().display()));
    return;
  }
  // Each result goes into the channel from its own task, which keeps its
  // place among the files in work until the send is done.
  auto deliver = [&](FileAnalysisResult result) {
    // Each call sends through a copy of its own, so tasks that finish together do not work on one
    // sender object.
    ResultSender mine = sender;
    (void)mine.send_counting(std::move(result), &blocked_sends);  // A gone committer drops the record.
  };
  std::vector<FileTask> tasks;
  tasks.reserve(in.files.size());
  for (size_t i = 0; i < in.files.size(); ++i) {
    // The raw path is kept for file access, while the UTF-8 text goes into logs, issues and the
    // request. Because that conversion is lossy, the text must not be used to open the file.
    tasks.push_back(FileTask{in.files[i], config::to_utf8_lossy(in.files[i]), i, in.files.size(), {}});
  }
  process_pool::ProcessPool& analyzers = *pool.value();
  // The bool is only a filler for run_ordered: the real result has already been delivered when it
  // is returned.
  std::function<bool(size_t)> one = [&](size_t i) {
    deliver(analyze_js_file(tasks[i], analyzers, front_ends, in.max_file_bytes, in.max_ast_bytes, settings));
    return true;
  };
  auto outcomes = support::run_ordered<bool>(tasks.size(), workers, one);
  // Outcome i belongs to tasks[i], which is how a failure finds its path again. These results are
  // sent after the run has returned, so they follow the ones delivered by the tasks.
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (const auto* failure = std::get_if<support::TaskFailure>(&outcomes[i])) {
      deliver(task_failure_result("JS/TS", tasks[i].path, failure->description));
    }
  }
  // Must come after the last deliver call, since deliver copies this sender for each send.
  sender.release();
  analyzers.shutdown();
}

}  // namespace tessary::analyzer
