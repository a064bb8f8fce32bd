/*
 * Takes one file through its external programs and folds whichever step fails into that file's
 * result. For a two-program language the parser's output is reduced to a tree, which is wrapped
 * into the analyzer's request; for a one-program language the request comes from an in-process
 * front end or from the source text. Both ways start their programs through run_program and decode
 * the answer with read_analysis. The inner steps hand errors back as Outcome values, and the two
 * analyze_file_spawned functions record them. No state is kept between files.
 */
#include "analyzer/spawned_analysis.h"

#include <fmt/format.h>

#include "analyzer/json_reader.h"
#include "analyzer/pooled_analysis.h"
#include "analyzer/size_limits.h"
#include "analyzer/tool_errors.h"
#include "config/path_text.h"
#include "process_pool/child_process.h"
#include "support/ordered_tasks.h"

namespace tessary::analyzer {

namespace {

using process_pool::ChildOptions;
using process_pool::ChildProcess;
using process_pool::Stdio;
using support::Error;
using Clock = std::chrono::steady_clock;
template <class T>
using Outcome = common::Result<T, Error>;

// How one program of a file is run and what its failures say.
struct ProgramRun {
  std::string_view tool;       // "go-parser"
  std::string_view written;    // what the request carries: "source" or "AST"
  std::string_view path_text;  // for the messages
  // Affects wording alone: spawn and wait failures of such a parser get the "Failed to run"
  // context instead of the texts used for the other programs.
  bool path_argument_parser = false;
};

// Runs `argv` with `input` on its standard input (inherited standard input
// when there is none) and returns its standard output once it exited with
// status 0.
Outcome<std::string> run_program(const std::vector<std::string>& argv, const std::optional<std::string>& input,
                                 const ProgramRun& run, const RoadSettings& settings) {
  const std::string run_failed = fmt::format("Failed to run {} for {}", run.tool, run.path_text);
  ChildOptions options;
  options.stdin_mode = input ? Stdio::kPipe : Stdio::kInherit;
  options.stdout_mode = Stdio::kPipe;
  options.stderr_mode = Stdio::kPipe;
  options.grace = settings.shutdown_grace;
  auto child = ChildProcess::spawn(argv, options);
  if (!child.ok()) {
    if (run.path_argument_parser) return common::fail(std::move(child).error().context(run_failed));
    return common::fail(spawn_error(run.tool, run.path_text, std::move(child).error()));
  }
  // The deadline is taken anew for each run, so a file that needs a parser and an analyzer can
  // take close to two time-outs before it fails.
  auto done = child.value().communicate(input.value_or(std::string()),
                                        process_pool::deadline_after(settings.spawn_timeout));
  if (!done.ok()) {
    const auto& failure = done.error();
    // Each case returns, which is what keeps done.value() below from being reached on a failure; a
    // new step needs its own return here.
    switch (failure.step) {
      case ChildProcess::RunError::Step::kTimedOut:
        // Whole seconds are shown: a setting of 1500 reads "1s".
        return common::fail(Error(fmt::format("{} timed out after {}s for {}", run.tool,
                                              settings.spawn_timeout.count() / 1000, run.path_text)));
      case ChildProcess::RunError::Step::kWrite:
        return common::fail(Error(failure.text).context(
            fmt::format("Failed to write {} to {} stdin for {}", run.written, run.tool, run.path_text)));
      case ChildProcess::RunError::Step::kWait:
        if (run.path_argument_parser) return common::fail(Error(failure.text).context(run_failed));
        return common::fail(
            Error(failure.text).context(fmt::format("Failed to wait for {} for {}", run.tool, run.path_text)));
    }
  }
  ChildProcess::Output& output = done.value();
  // The status is checked before the output is used, so whatever a failing program printed on
  // standard output is dropped and its standard error goes into the message, made valid UTF-8
  // first.
  if (!output.status.success()) {
    return common::fail(Error(fmt::format("{} exited with code {} for {}: {}", run.tool, output.status.code_text(),
                                          run.path_text, config::to_utf8_lossy(output.err))));
  }
  // The move is needed because output is a reference into done; without it the whole text would be
  // copied.
  return std::move(output.out);
}

// The last flag has no effect on the decoding. It is handed to parse_output_error when decoding
// fails, and is true just for analyzers that were sent source text.
Outcome<FileAnalysis> read_analysis(const std::string& out, std::string_view tool, std::string_view path_text,
                                    bool as_file_analysis_text) {
  auto analysis = FileAnalysis::deserialize(out);
  if (!analysis.ok()) {
    return common::fail(parse_output_error(tool, path_text, out, std::move(analysis).error(), as_file_analysis_text));
  }
  return std::move(analysis).value();
}

// Splices the tree in as it stands, so it must already be valid JSON, while the path is escaped.
// The tree {"k":1} for a.go gives {"ast":{"k":1},"file":"a.go"}.
std::string tree_request(std::string_view path_text, std::string_view tree) {
  std::string out = "{\"ast\":";
  // The fixed text and the path's quotes take 18 bytes, so 32 leaves 14 for escapes in the path; a
  // path that needs more merely makes the string grow.
  out.reserve(tree.size() + path_text.size() + 32);
  out += tree;
  out += ",\"file\":";
  append_json_string(out, path_text);
  out += '}';
  return out;
}

// Runs parser and analyzer strictly in turn and returns at the first failure, so the analyzer is
// not started unless there is a tree to send. The parser's text stays in parser_out because a
// decoding error quotes it.
Outcome<FileAnalysis> two_program_work(const TwoProgramLanguage& lang, const FileTask& task,
                                       const config::AnalyzerBinaries& binaries, const RoadSettings& settings) {
  Outcome<std::string> parser_out = std::string();
  if (lang.parser_input == ParserInput::kSourceOnInput) {
    auto source = read_source_text(lang.word, task);
    if (!source.ok()) return common::fail(std::move(source).error());
    // This parser is started without arguments; the path reaches it inside the request.
    parser_out = run_program({(binaries.*lang.parser_binary)()}, source_request(task.path_text, source.value()),
                             ProgramRun{lang.parser_tool, "source", task.path_text}, settings);
  } else {
    parser_out = run_program({(binaries.*lang.parser_binary)(), program_argument(task.path_text)}, std::nullopt,
                             ProgramRun{lang.parser_tool, "source", task.path_text, true}, settings);
  }
  if (!parser_out.ok()) return common::fail(std::move(parser_out).error());
  auto output = ParserOutput::read(parser_out.value());
  if (!output.ok()) {
    return common::fail(parse_output_error(lang.parser_tool, task.path_text, parser_out.value(),
                                           std::move(output).error()));
  }
  auto tree = tree_from_parser_output(output.value(), lang.parser_input, lang.parser_tool, task.path_text);
  if (!tree.ok()) return common::fail(std::move(tree).error());

  // The path travels in two forms: for "-a.go" the argument is "./-a.go", while the request's
  // "file" keeps "-a.go", the spelling used in messages.
  auto analyzer_out = run_program({(binaries.*lang.analyzer_binary)(), program_argument(task.path_text)},
                                  tree_request(task.path_text, tree.value()),
                                  ProgramRun{lang.analyzer_tool, "AST", task.path_text}, settings);
  if (!analyzer_out.ok()) return common::fail(std::move(analyzer_out).error());
  return read_analysis(analyzer_out.value(), lang.analyzer_tool, task.path_text, false);
}

}  // namespace

std::string program_argument(std::string_view path_text) {
  // The first character decides, so "src/-a.go" passes unchanged.
  if (path_text.starts_with("-")) return "./" + std::string(path_text);
  return std::string(path_text);
}

common::Result<std::string, support::Error> tree_from_parser_output(const ParserOutput& output, ParserInput input,
                                                                    std::string_view tool,
                                                                    std::string_view path_text) {
  auto parser_error = [&] {
    return common::fail(
        Error(fmt::format("{} error for {}: {}", tool, path_text, output.error.value_or("unknown error"))));
  };
  // A missing status counts as not ok, so an "ast" member that comes without a status is reported
  // as a parser error.
  const bool ok = output.status && *output.status == "ok";
  // Past this branch there is a path-argument parser whose output has no "ast". There
  // {"status":"error"} fails, whereas {"status":"ok"} or an object without a status is returned
  // whole as the tree.
  if (input == ParserInput::kSourceOnInput || output.ast) {
    if (!ok) return parser_error();
    if (!output.ast) return common::fail(no_ast_error(tool, path_text));
    return std::string(*output.ast);
  }
  // A failing status is never forwarded as a tree.
  if (output.status && !ok) return parser_error();
  return std::string(output.value);
}

FileAnalysisResult analyze_file_spawned(const TwoProgramLanguage& lang, const FileTask& task,
                                        const config::AnalyzerBinaries& binaries, const RoadSettings& settings) {
  const auto start = Clock::now();
  FileAnalysisResult result;
  result.path = task.path;
  result.metrics.file_size_bytes = file_size_or_zero(task.path);
  // Indexes count from 0 and are shown from 1: index 0 of 12 reads "[1/12]".
  log_analyzer(settings, config::LogLevel::kInfo,
               fmt::format("[{}/{}] Analyzing {} file {}", task.index + 1, task.total, lang.word, task.path_text));
  auto work = two_program_work(lang, task, binaries, settings);
  result.metrics.total_ms = elapsed_ms(start);
  if (work.ok()) {
    result.analysis = std::move(work).value();
    // The two programs are not timed apart, so the analysis figure takes the whole time, parser
    // included, and parse_ms is left untouched.
    result.metrics.analyze_ms = result.metrics.total_ms;
    result.metrics.node_count = result.analysis->nodes.size();
    result.metrics.edge_count = result.analysis->edges.size();
  } else {
    record_failure(result, task.path_text,
                   fmt::format("{} analyzer failed for {}: {}", lang.word, task.path_text, work.error().display()));
  }
  return result;
}

// Works in two stages: build the request in the way lang.input asks for, then run the program on
// it. The try block covers the first stage only; an exception from the second leaves the function,
// and fan_out turns it into a failure result.
FileAnalysisResult analyze_file_spawned(const OneProgramLanguage& lang, const FileTask& task,
                                        const std::string& program, const FrontEnds& front_ends,
                                        uint64_t max_ast_bytes, const RoadSettings& settings) {
  const auto start = Clock::now();
  FileAnalysisResult result;
  result.path = task.path;
  result.metrics.file_size_bytes = file_size_or_zero(task.path);
  log_analyzer(settings, config::LogLevel::kInfo,
               fmt::format("[{}/{}] Analyzing {} file {}", task.index + 1, task.total, lang.word, task.path_text));
  // Moves result out, so a call must be the last use of it and its value must be returned at once.
  auto fail_with = [&](std::string text) {
    result.metrics.total_ms = elapsed_ms(start);
    record_failure(result, task.path_text, std::move(text));
    return std::move(result);
  };
  const std::string wrapper = fmt::format("{} analyzer failed for {}: ", lang.word, task.path_text);

  std::string request;
  try {
    switch (lang.input) {
      case AnalyzerInput::kCppTree: {
        const std::vector<std::string> args = with_default_language_flags(task.compile_args, task.path);
        auto source = config::read_utf8_file(task.path);
        if (!source.ok()) return fail_with(fmt::format("Failed to read {}: {}", task.path_text, source.error()));
        // Tested before the call so that a build without this front end reports a plain parse
        // failure for the file.
        if (!front_ends.parse_cpp) {
          return fail_with(fmt::format("C/C++ parse failed for {}: no C/C++ front-end in this build", task.path_text));
        }
        // The request around an empty tree is measured with this file's own path, since escaping
        // can lengthen it; for a.c it is 21 bytes. That text is not valid JSON and serves for its
        // size alone.
        const uint64_t limit =
            cpp_tree_limit(max_ast_bytes, settings.max_frame_size, tree_request(task.path_text, "").size());
        auto tree = front_ends.parse_cpp(source.value(), task.path_text, args, limit);
        if (!tree.ok()) {
          // A tree over the limit is not a failure: the result carries this issue and no analysis,
          // and record_failure is skipped. The test must therefore come before the general parse
          // error.
          if (auto issue = oversized_tree_issue(tree.error(), task, limit, settings)) {
            result.metrics.total_ms = elapsed_ms(start);
            result.issues.push_back(std::move(*issue));
            return result;
          }
          return fail_with(fmt::format("C/C++ parse failed for {}: {}", task.path_text, tree.error().message));
        }
        // Counted from the start of the task, so it includes reading the source and working out
        // the flags.
        result.metrics.parse_ms = elapsed_ms(start);
        request = tree_request(task.path_text, tree.value());
        break;
      }
      case AnalyzerInput::kPythonTree: {
        if (!front_ends.parse_python) {
          return fail_with(fmt::format("Python parse failed for {}: no Python front-end in this build", task.path_text));
        }
        // Gets the path as the file system knows it, not the lossy path_text, because this front
        // end is handed no source text.
        auto tree = front_ends.parse_python(task.path);
        if (!tree.ok()) return fail_with(fmt::format("Python parse failed for {}: {}", task.path_text, tree.error()));
        result.metrics.parse_ms = elapsed_ms(start);
        request = tree_request(task.path_text, tree.value());
        break;
      }
      case AnalyzerInput::kSource: {
        auto source = read_source_text(lang.word, task);
        if (!source.ok()) return fail_with(wrapper + source.error().display());
        request = source_request(task.path_text, source.value());
        break;
      }
    }
  } catch (...) {
    // Whatever the front ends throw ends here as this file's failure, so the run goes on with the
    // other files.
    return fail_with(fmt::format("{} parse task panicked for {}: {}", lang.word, task.path_text,
                                 support::current_exception_text()));
  }

  auto out = run_program({program, program_argument(task.path_text)}, request,
                         ProgramRun{lang.tool, lang.input == AnalyzerInput::kSource ? "source" : "AST", task.path_text},
                         settings);
  Outcome<FileAnalysis> work = out.ok() ? read_analysis(out.value(), lang.tool, task.path_text,
                                                        lang.input == AnalyzerInput::kSource)
                                        : common::fail(std::move(out).error());
  result.metrics.total_ms = elapsed_ms(start);
  if (!work.ok()) return fail_with(wrapper + work.error().display());
  result.analysis = std::move(work).value();
  // What remains after the parse: a total of 120 with a parse of 45 gives 75. The comparison keeps
  // the difference from dropping below zero.
  result.metrics.analyze_ms =
      result.metrics.total_ms > result.metrics.parse_ms ? result.metrics.total_ms - result.metrics.parse_ms : 0;
  result.metrics.node_count = result.analysis->nodes.size();
  result.metrics.edge_count = result.analysis->edges.size();
  return result;
}

}  // namespace tessary::analyzer
