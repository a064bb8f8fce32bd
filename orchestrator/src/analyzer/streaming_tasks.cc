#include "analyzer/streaming_tasks.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "analyzer/pooled_analysis.h"
#include "analyzer/spawned_analysis.h"
#include "config/path_text.h"
#include "support/ordered_tasks.h"

namespace tessary::analyzer {

namespace {

using process_pool::ProcessPool;

size_t workers_for(size_t jobs) { return std::max<size_t>(jobs, 1); }

std::vector<FileTask> file_tasks(const std::vector<std::string>& files) {
  std::vector<FileTask> tasks;
  tasks.reserve(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    tasks.push_back(FileTask{files[i], config::to_utf8_lossy(files[i]), i, files.size(), {}});
  }
  return tasks;
}

// Where a language's results go, one per file in task order; false when
// no more are wanted (the committer is gone).
using ResultSink = std::function<bool(FileAnalysisResult&&)>;

// Results per thread a C/C++ analysis lets wait for delivery. Its files'
// parses differ thirtyfold: a header file parsed after a shared header
// takes a few hundredths of a second, a source file that parses its
// function bodies up to about a second, and the run orders the files by
// the header they take, so a long one at the head of the order used to
// leave the other threads idle once two files each ahead of it (a fifth
// of the parse time went so on 8 threads). A result is a file's nodes and
// edges, some tens of kilobytes: 6 per thread hold a few megabytes more.
constexpr size_t kCppLookahead = 6;

// Runs `analyze` for every task on max(jobs, 1) threads and hands the
// results to `sink` in task order as they become ready, a task that threw
// replaced by its failure result; up to `lookahead` results per thread
// wait for delivery.
template <class Analyze>
void fan_out(std::string_view word, const std::vector<FileTask>& tasks, size_t jobs, Analyze&& analyze,
             const ResultSink& sink, size_t lookahead = support::kStreamingLookahead) {
  std::function<FileAnalysisResult(size_t)> one = [&](size_t i) { return analyze(tasks[i]); };
  std::function<bool(size_t, support::TaskOutcome<FileAnalysisResult>&&)> deliver =
      [&](size_t i, support::TaskOutcome<FileAnalysisResult>&& outcome) {
        if (auto* result = std::get_if<FileAnalysisResult>(&outcome)) return sink(std::move(*result));
        return sink(task_failure_result(word, tasks[i].path, std::get<support::TaskFailure>(outcome).description));
      };
  support::run_ordered_streaming<FileAnalysisResult>(tasks.size(), workers_for(jobs), one, deliver, lookahead);
}

size_t lookahead_of(const OneProgramLanguage& lang) {
  return lang.input == AnalyzerInput::kCppTree ? kCppLookahead : support::kStreamingLookahead;
}

// A sink that keeps every result.
ResultSink collect_into(std::vector<FileAnalysisResult>& results) {
  return [&results](FileAnalysisResult&& result) {
    results.push_back(std::move(result));
    return true;
  };
}

process_pool::PoolOptions pool_options(const RoadSettings& settings) {
  return process_pool::PoolOptions{settings.log, settings.shutdown_grace};
}

void warn_fallback(const RoadSettings& settings, std::string_view tool, const support::Error& error) {
  log_analyzer(settings, config::LogLevel::kWarn,
               fmt::format("Failed to create {} pool, falling back to spawn-per-file: {}", tool, error.display()));
}

}  // namespace

namespace {

void two_program_spawn_per_file(const TwoProgramLanguage& lang, const std::vector<std::string>& files, size_t jobs,
                                const config::AnalyzerBinaries& binaries, const RoadSettings& settings,
                                const ResultSink& sink) {
  fan_out(
      lang.word, file_tasks(files), jobs,
      [&](const FileTask& task) { return analyze_file_spawned(lang, task, binaries, settings); }, sink);
}

void one_program_spawn_per_file(const OneProgramLanguage& lang, const std::vector<std::string>& files,
                                const std::string& program, size_t jobs, uint64_t max_ast_bytes,
                                const FrontEnds& front_ends, const RoadSettings& settings, const ResultSink& sink) {
  std::vector<FileTask> tasks = file_tasks(files);
  if (lang.input == AnalyzerInput::kCppTree && front_ends.compile_args) {
    for (FileTask& task : tasks) task.compile_args = front_ends.compile_args(task.path);
  }
  fan_out(
      lang.word, tasks, jobs,
      [&](const FileTask& task) {
        return analyze_file_spawned(lang, task, program, front_ends, max_ast_bytes, settings);
      },
      sink, lookahead_of(lang));
}

void two_program_analysis(const TwoProgramLanguage& lang, const StreamingInputs& in, const RoadSettings& settings,
                          const ResultSink& sink) {
  const process_pool::PoolConfig parser_config =
      analysis_pool_config((in.binaries.*lang.parser_binary)(), settings);
  const process_pool::PoolConfig analyzer_config =
      analysis_pool_config((in.binaries.*lang.analyzer_binary)(), settings);
  const size_t workers = workers_for(in.jobs);

  auto parser_pool = ProcessPool::create(parser_config, workers, pool_options(settings));
  if (!parser_pool.ok()) {
    warn_fallback(settings, lang.parser_tool, parser_pool.error());
    return two_program_spawn_per_file(lang, in.files, in.jobs, in.binaries, settings, sink);
  }
  auto analyzer_pool = ProcessPool::create(analyzer_config, workers, pool_options(settings));
  if (!analyzer_pool.ok()) {
    warn_fallback(settings, lang.analyzer_tool, analyzer_pool.error());
    parser_pool.value()->shutdown();
    return two_program_spawn_per_file(lang, in.files, in.jobs, in.binaries, settings, sink);
  }
  ProcessPool& parsers = *parser_pool.value();
  ProcessPool& analyzers = *analyzer_pool.value();
  fan_out(
      lang.word, file_tasks(in.files), in.jobs,
      [&](const FileTask& task) {
        return analyze_file_pooled(lang, task, parsers, analyzers, in.max_file_bytes, settings);
      },
      sink);
  parsers.shutdown();
  analyzers.shutdown();
}

void one_program_analysis(const OneProgramLanguage& lang, const StreamingInputs& in, const FrontEnds& front_ends,
                          const RoadSettings& settings, const ResultSink& sink) {
  auto pool = ProcessPool::create(analysis_pool_config((in.binaries.*lang.binary)(), settings), workers_for(in.jobs),
                                  pool_options(settings));
  if (!pool.ok()) {
    warn_fallback(settings, lang.tool, pool.error());
    return one_program_spawn_per_file(lang, in.files, (in.binaries.*lang.binary)(), in.jobs, in.max_ast_bytes,
                                      front_ends, settings, sink);
  }
  std::vector<FileTask> tasks = file_tasks(in.files);
  if (lang.input == AnalyzerInput::kCppTree && front_ends.compile_args) {
    for (FileTask& task : tasks) task.compile_args = front_ends.compile_args(task.path);
  }
  ProcessPool& workers = *pool.value();
  fan_out(
      lang.word, tasks, in.jobs,
      [&](const FileTask& task) {
        return analyze_file_pooled(lang, task, workers, front_ends, in.max_file_bytes, in.max_ast_bytes, settings);
      },
      sink, lookahead_of(lang));
  workers.shutdown();
}

// A sink that sends each result through the committer's channel.
ResultSink send_into(ResultSender& sender) {
  return [&sender](FileAnalysisResult&& result) { return !sender.send(std::move(result)); };
}

}  // namespace

std::vector<FileAnalysisResult> run_one_program_spawn_per_file(const OneProgramLanguage& lang,
                                                               const std::vector<std::string>& files,
                                                               const std::string& program, size_t jobs,
                                                               uint64_t max_ast_bytes, const FrontEnds& front_ends,
                                                               const RoadSettings& settings) {
  std::vector<FileAnalysisResult> results;
  one_program_spawn_per_file(lang, files, program, jobs, max_ast_bytes, front_ends, settings, collect_into(results));
  return results;
}

std::vector<FileAnalysisResult> run_two_program_analysis(const TwoProgramLanguage& lang, const StreamingInputs& in,
                                                         const RoadSettings& settings) {
  std::vector<FileAnalysisResult> results;
  two_program_analysis(lang, in, settings, collect_into(results));
  return results;
}

std::vector<FileAnalysisResult> run_one_program_analysis(const OneProgramLanguage& lang, const StreamingInputs& in,
                                                         const FrontEnds& front_ends, const RoadSettings& settings) {
  std::vector<FileAnalysisResult> results;
  one_program_analysis(lang, in, front_ends, settings, collect_into(results));
  return results;
}

void stream_two_program_analysis(const TwoProgramLanguage& lang, StreamingInputs in, ResultSender sender,
                                 RoadSettings settings) {
  two_program_analysis(lang, in, settings, send_into(sender));
}

void stream_one_program_analysis(const OneProgramLanguage& lang, StreamingInputs in, ResultSender sender,
                                 FrontEnds front_ends, RoadSettings settings) {
  one_program_analysis(lang, in, front_ends, settings, send_into(sender));
}

}  // namespace tessary::analyzer
