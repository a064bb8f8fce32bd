// What the external-analysis roads share: the languages and their
// programs, the in-process parser front-ends they are handed, one file's
// task inputs and the road settings.
//
// Two families: parser-and-analyzer languages (Go, Java, Kotlin, Swift,
// Objective-C), where a parser program turns the source into a syntax tree
// and an analyzer program turns the tree into the file's FileAnalysis; and
// one-program languages (C/C++, Python, BEAM, Haskell), where the
// orchestrator builds the tree in process (C/C++, Python) or sends the
// source (BEAM, Haskell) to one analyzer program. Each program runs as a
// pool of "--daemon" workers, or once per file when its pool cannot be
// created.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "analyzer/analysis_result.h"
#include "analyzer/worker_replies.h"
#include "common/result.h"
#include "config/analyzer_binaries.h"
#include "config/log_event.h"
#include "process_pool/process_pool.h"
#include "support/error.h"

namespace tessary::analyzer {

// Where a parser program gets the source on the one-process-per-file road:
// in a JSON request on its standard input, or by reading the file named by
// its one argument.
enum class ParserInput { kSourceOnInput, kPathArgument };

struct TwoProgramLanguage {
  std::string_view word;           // "Go", "Obj-C": progress lines and failure texts
  std::string_view parser_tool;    // "go-parser": names the parser in messages
  std::string_view analyzer_tool;  // "go-analyzer"
  ParserRecord record;             // what the parser daemon's replies are read as
  ParserInput parser_input;
  std::string (config::AnalyzerBinaries::*parser_binary)() const;
  std::string (config::AnalyzerBinaries::*analyzer_binary)() const;
};

extern const TwoProgramLanguage kGo;
extern const TwoProgramLanguage kJava;
extern const TwoProgramLanguage kKotlin;
extern const TwoProgramLanguage kSwift;
extern const TwoProgramLanguage kObjc;

// What a one-program language sends its analyzer.
enum class AnalyzerInput { kCppTree, kPythonTree, kSource };

struct OneProgramLanguage {
  std::string_view word;  // "C/C++", "Python", "BEAM", "Haskell"
  std::string_view tool;  // "tessary-cpp-analyzer", ...
  AnalyzerInput input;
  std::string (config::AnalyzerBinaries::*binary)() const;
};

extern const OneProgramLanguage kCpp;
extern const OneProgramLanguage kPython;
extern const OneProgramLanguage kBeam;
extern const OneProgramLanguage kHaskell;

// A syntax tree from the JavaScript/TypeScript front-end.
struct JsParse {
  std::string estree_json;               // the program as ESTree JSON text
  std::vector<std::string> diagnostics;  // empty when it parsed cleanly
};

// Why the C/C++ front-end gave no tree.
struct CppParseFailure {
  std::string message;
  // Not 0 when the tree's text outgrew the limit it was given: the length
  // it had reached when building stopped.
  uint64_t oversized_bytes = 0;
};

// The in-process parser front-ends, handed in by whoever builds the
// pipeline. An empty function makes every file of its language fail with
// "no ... front-end in this build". A function that throws counts as a
// panicked parse. Errors are the front-end's message.
struct FrontEnds {
  // Source text, path text, compiler arguments (default flags added),
  // largest tree text in bytes -> the translation unit's tree as compact
  // JSON text. A tree that would be longer is refused while it is built.
  std::function<common::Result<std::string, CppParseFailure>(const std::string& source, const std::string& path_text,
                                                             const std::vector<std::string>& args,
                                                             uint64_t max_tree_bytes)>
      parse_cpp;
  // Path -> the module's tree as compact JSON text.
  std::function<common::Result<std::string, std::string>(const std::string& path)> parse_python;
  // Path -> the ESTree JSON text and the parser's diagnostics.
  std::function<common::Result<JsParse, std::string>(const std::string& path)> parse_js;
  // Path -> its compiler arguments from compile_commands.json (empty when
  // it has none). Absent when no compilation database was loaded.
  std::function<std::vector<std::string>(const std::string& path)> compile_args;
};

// One file of a language's list, as its per-file task receives it.
struct FileTask {
  std::string path;       // as discovered
  std::string path_text;  // the path with invalid UTF-8 shown as U+FFFD
  size_t index = 0;       // position in the list, from 0
  size_t total = 0;       // length of the list
  std::vector<std::string> compile_args;  // C/C++ only
};

// Settings of the external roads; the defaults are the system's.
struct RoadSettings {
  process_pool::RequestTimeout request_timeout = process_pool::RequestTimeout::seconds(120);
  uint64_t max_frame_size = 104'857'600;
  std::chrono::milliseconds shutdown_grace{5000};
  // Longest run of one program for one file; killed after that.
  std::chrono::milliseconds spawn_timeout{120'000};
  config::LogSink log = config::default_log_sink();
};

// The pool configuration of every analysis pool: `program` with
// "--daemon", no extra environment, the settings' time-out and frame limit.
process_pool::PoolConfig analysis_pool_config(std::string program, const RoadSettings& settings);

// Logs one event with the analyzer's target.
void log_analyzer(const RoadSettings& settings, config::LogLevel level, std::string message,
                  std::vector<std::pair<std::string, std::string>> fields = {});

// Whole milliseconds since `start`, truncated.
uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

// The file's source as UTF-8 text, or the reading error under "Failed to
// read {word} source file {path text}".
common::Result<std::string, support::Error> read_source_text(std::string_view word, const FileTask& task);

// Records a failed file: `text` as its one warning and, beside it, an
// "analysis_error" issue with the same text, so that the commit replaces
// the file's earlier graph data instead of leaving it in place silently.
void record_failure(FileAnalysisResult& result, const std::string& path_text, std::string text);

// The result standing for a per-file task that ended without one (it
// threw): the file's path, "{word} analysis task failed: {description}" as
// its warning and issue, no analysis, every figure 0.
FileAnalysisResult task_failure_result(std::string_view word, const std::string& path, const std::string& description);

}  // namespace tessary::analyzer
