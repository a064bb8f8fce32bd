/*
 * Defines the constants that describe how each language is analysed, either by a parser and an
 * analyzer program or by a single analyzer, and the helpers for running such tasks. The helpers
 * set up a process pool, send log events, measure time, read source text and shape failures into
 * results. Binaries are named by pointers to members of AnalyzerBinaries, so the constants hold no
 * paths and need a configured object to yield one.
 */
#include "analyzer/analysis_roads.h"

#include <fmt/format.h>

#include "config/path_text.h"

namespace tessary::analyzer {

using config::AnalyzerBinaries;

// The initialisers are positional, and the three leading strings could be swapped without a
// compile error.
const TwoProgramLanguage kGo{"Go", "go-parser", "go-analyzer", ParserRecord::kGo, ParserInput::kSourceOnInput,
                             &AnalyzerBinaries::go_parser_binary, &AnalyzerBinaries::go_binary};
const TwoProgramLanguage kJava{"Java", "java-parser", "java-analyzer", ParserRecord::kJava, ParserInput::kSourceOnInput,
                               &AnalyzerBinaries::java_parser_binary, &AnalyzerBinaries::java_binary};
// Kotlin has its own two programs but shares the Java parser record kind.
const TwoProgramLanguage kKotlin{"Kotlin", "kotlin-parser", "kotlin-analyzer", ParserRecord::kJava,
                                 ParserInput::kSourceOnInput, &AnalyzerBinaries::kotlin_parser_binary,
                                 &AnalyzerBinaries::kotlin_binary};
// Swift and Obj-C parsers take a path argument; the other parsers in this group take the source on
// their input.
const TwoProgramLanguage kSwift{"Swift", "swift-parser", "swift-analyzer", ParserRecord::kSwift,
                                ParserInput::kPathArgument, &AnalyzerBinaries::swift_parser_binary,
                                &AnalyzerBinaries::swift_binary};
const TwoProgramLanguage kObjc{"Obj-C", "objc-parser", "objc-analyzer", ParserRecord::kObjc, ParserInput::kPathArgument,
                               &AnalyzerBinaries::objc_parser_binary, &AnalyzerBinaries::objc_binary};

const OneProgramLanguage kCpp{"C/C++", "tessary-cpp-analyzer", AnalyzerInput::kCppTree, &AnalyzerBinaries::cpp_binary};
const OneProgramLanguage kPython{"Python", "tessary-python-analyzer", AnalyzerInput::kPythonTree,
                                 &AnalyzerBinaries::python_binary};
// BEAM and Haskell analyzers are given source, whereas those for C/C++ and Python are given a
// tree.
const OneProgramLanguage kBeam{"BEAM", "beam-analyzer", AnalyzerInput::kSource, &AnalyzerBinaries::beam_binary};
const OneProgramLanguage kHaskell{"Haskell", "haskell-analyzer", AnalyzerInput::kSource,
                                  &AnalyzerBinaries::haskell_binary};

process_pool::PoolConfig analysis_pool_config(std::string program, const RoadSettings& settings) {
  process_pool::PoolConfig config;
  config.program = std::move(program);
  // The programs must accept --daemon. Pool settings not assigned here keep the defaults of
  // PoolConfig.
  config.args = {"--daemon"};
  config.timeout = settings.request_timeout;
  config.max_frame_size = settings.max_frame_size;
  return config;
}

void log_analyzer(const RoadSettings& settings, config::LogLevel level, std::string message,
                  std::vector<std::pair<std::string, std::string>> fields) {
  // The log callback is optional; without one the event is dropped.
  if (settings.log) {
    settings.log(config::LogEvent{level, "tessary_orchestrator::analyzer", std::move(message), std::move(fields)});
  }
}

uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // The duration is truncated, so 1.9 ms counts as 1. A negative count must be caught before the
  // cast, which would wrap it to a huge unsigned number.
  return ms.count() < 0 ? 0 : static_cast<uint64_t>(ms.count());
}

void record_failure(FileAnalysisResult& result, const std::string& path_text, std::string text) {
  // The text is needed twice: this line copies it, and only the next may move it away. Swapping
  // the two would leave the issue with a moved-from message.
  result.issues.push_back(AnalysisIssue{"analysis_error", "error", text, path_text});
  result.warnings.push_back(std::move(text));
}

FileAnalysisResult task_failure_result(std::string_view word, const std::string& path, const std::string& description) {
  FileAnalysisResult result;
  result.path = path;
  // The result keeps the path bytes unchanged, while the issue gets a lossy UTF-8 form fit for
  // text. Word "Go" and description "x" give "Go analysis task failed: x". The analysis stays
  // empty and the metrics stay 0.
  record_failure(result, config::to_utf8_lossy(path), fmt::format("{} analysis task failed: {}", word, description));
  return result;
}

common::Result<std::string, support::Error> read_source_text(std::string_view word, const FileTask& task) {
  auto source = config::read_utf8_file(task.path);
  if (!source.ok()) {
    // The cause is kept and wrapped with the language word and the path text, so the caller can
    // tell which file failed.
    return common::fail(support::Error(source.error())
                            .context(fmt::format("Failed to read {} source file {}", word, task.path_text)));
  }
  return std::move(source).value();
}

}  // namespace tessary::analyzer
