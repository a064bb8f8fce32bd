/*
 * Takes one source file through the worker pools and turns whatever happens into a
 * FileAnalysisResult. Both analyze_file_pooled overloads start with begin_file, which may end the
 * task early, then build a request, send it with ask and read the reply with decide_analysis.
 * Errors travel as Outcome values that gain context on the way and become an issue of the result
 * only at the end, in finish or, for a tree that could not be built, in the one-program overload
 * itself. The C/C++ and Python trees are built in this process by build_tree.
 */
#include "analyzer/pooled_analysis.h"

#include <algorithm>

#include <fmt/format.h>

#include "analyzer/json_reader.h"
#include "analyzer/size_limits.h"
#include "analyzer/tool_errors.h"
#include "analyzer/worker_replies.h"
#include "config/path_text.h"
#include "support/ordered_tasks.h"

namespace tessary::analyzer {

namespace {

using support::Error;
using Clock = std::chrono::steady_clock;
template <class T>
using Outcome = common::Result<T, Error>;

// The first steps every pooled task shares. Returns the skipped file's
// result when the file is over the limit.
std::optional<FileAnalysisResult> begin_file(std::string_view word, const FileTask& task, uint64_t max_file_bytes,
                                             const RoadSettings& settings, FileAnalysisResult& result) {
  // Path and size are set before the limit is checked, so a skipped file's result carries them
  // too.
  result.path = task.path;
  result.metrics.file_size_bytes = file_size_or_zero(task.path);
  log_analyzer(settings, config::LogLevel::kInfo,
               fmt::format("[{}/{}] Analyzing {} file {}", task.index + 1, task.total, word, task.path_text));
  std::optional<AnalysisIssue> issue = oversized_source_reason(task.path, max_file_bytes);
  if (!issue) return std::nullopt;
  log_analyzer(settings, config::LogLevel::kWarn, fmt::format("Skipping oversized source file: {}", issue->message),
               {{"file", task.path_text}});
  result.issues.push_back(std::move(*issue));
  // `result` is a reference, so the move has to be explicit. The caller's object is moved from
  // afterwards, and the caller must return the value it gets here.
  return std::move(result);
}

// One request to `pool`, the pool's error under `context` on failure.
Outcome<std::string> ask(process_pool::ProcessPool& pool, const std::string& payload, std::string context) {
  auto reply = pool.request(payload);
  if (!reply.ok()) return common::fail(std::move(reply).error().context(std::move(context)));
  return std::move(reply).value();
}

// The FileAnalysis of an analyzer's DaemonResponse. `tool` names the
// analyzer; `behind_parser` selects the texts of the two-program flows.
Outcome<FileAnalysis> decide_analysis(const std::string& reply_bytes, std::string_view tool, bool behind_parser,
                                      const std::string& path_text) {
  auto reply = DaemonResponse::deserialize(reply_bytes);
  if (!reply.ok()) {
    return common::fail(std::move(reply).error().context(
        behind_parser ? fmt::format("Failed to decode {} response for {}", tool, path_text)
                      : fmt::format("Failed to decode response for {}", path_text)));
  }
  DaemonResponse& r = reply.value();
  // The status is judged before the payload: an "ok" without a result is a failure, and a result
  // that comes with another status is ignored.
  if (r.status == "ok") {
    if (!r.result) return common::fail(no_result_error(behind_parser ? tool : "", path_text));
    return std::move(*r.result);
  }
  if (r.status == "error") {
    return common::fail(Error(
        fmt::format("{} daemon error for {}: {}", tool, path_text, r.error.value_or("unknown error"))));
  }
  if (behind_parser) {
    return common::fail(Error(fmt::format("Unknown {} response status '{}' for {}", tool, r.status, path_text)));
  }
  return common::fail(Error(fmt::format("Unknown daemon response status '{}' for {}", r.status, path_text)));
}

// Sends the source to the parser pool and the tree it returns to the analyzer pool, stopping at
// the first failure, so the analyzer gets a request only after an "ok" reply with a tree. It has
// no access to the result's metrics, so the parser's share of the time is not set apart in
// parse_ms.
Outcome<FileAnalysis> two_program_work(const TwoProgramLanguage& lang, const FileTask& task,
                                       process_pool::ProcessPool& parser_pool,
                                       process_pool::ProcessPool& analyzer_pool) {
  auto source = read_source_text(lang.word, task);
  if (!source.ok()) return common::fail(std::move(source).error());
  auto parsed_bytes = ask(parser_pool, source_request(task.path_text, source.value()),
                          fmt::format("{} parser pool request failed for {}", lang.word, task.path_text));
  if (!parsed_bytes.ok()) return common::fail(std::move(parsed_bytes).error());
  auto parsed = ParserResponse::deserialize(parsed_bytes.value(), lang.record);
  if (!parsed.ok()) {
    return common::fail(std::move(parsed).error().context(
        fmt::format("Failed to decode {} response for {}", lang.parser_tool, task.path_text)));
  }
  const ParserResponse& p = parsed.value();
  if (p.status == "error") {
    return common::fail(Error(fmt::format("{} daemon error for {}: {}", lang.parser_tool, task.path_text,
                                          p.error.value_or("unknown error"))));
  }
  if (p.status != "ok") {
    return common::fail(
        Error(fmt::format("Unknown {} response status '{}' for {}", lang.parser_tool, p.status, task.path_text)));
  }
  // An "ok" status alone does not prove there is a tree, and the request below dereferences it.
  if (!p.ast) return common::fail(no_ast_error(lang.parser_tool, task.path_text));
  auto analyzed = ask(analyzer_pool, ast_request(task.path_text, *p.ast),
                      fmt::format("{} analyzer pool request failed for {}", lang.word, task.path_text));
  if (!analyzed.ok()) return common::fail(std::move(analyzed).error());
  return decide_analysis(analyzed.value(), lang.analyzer_tool, true, task.path_text);
}

// Fills the figures of a finished file and returns the result.
FileAnalysisResult finish(FileAnalysisResult result, Outcome<FileAnalysis> work, Clock::time_point start,
                          std::string failure_text_prefix, const std::string& path_text) {
  // Set for success and failure alike.
  result.metrics.total_ms = elapsed_ms(start);
  if (work.ok()) {
    result.analysis = std::move(work).value();
    // The counts are read from result.analysis because `work` has been moved from by now.
    result.metrics.node_count = result.analysis->nodes.size();
    result.metrics.edge_count = result.analysis->edges.size();
    // Total and parse time are separate clock readings, so the difference is held at 0: 120 and 45
    // give 75, while 45 and 45 give 0.
    result.metrics.analyze_ms =
        result.metrics.total_ms > result.metrics.parse_ms ? result.metrics.total_ms - result.metrics.parse_ms : 0;
  } else {
    record_failure(result, path_text, failure_text_prefix + work.error().display());
  }
  return result;
}

// Why a file's tree was not built: the failure text, or the issue of a
// tree too large to send.
struct TreeFailure {
  // Empty when `oversized` is set, so a caller must look at `oversized` first.
  std::string text;
  std::optional<AnalysisIssue> oversized;
};

// The C/C++ or Python tree as JSON text.
common::Result<std::string, TreeFailure> build_tree(const OneProgramLanguage& lang, const FileTask& task,
                                                    const FrontEnds& front_ends, uint64_t max_ast_bytes,
                                                    const RoadSettings& settings) {
  auto failed = [](std::string text) { return common::fail(TreeFailure{std::move(text), std::nullopt}); };
  // The front-ends run inside this process, so an exception that leaves one is caught here and
  // becomes the failure text of this one file instead of ending the run.
  try {
    if (lang.input == AnalyzerInput::kPythonTree) {
      // A front-end may be unset, so each is tested before it is called.
      if (!front_ends.parse_python) {
        return failed(fmt::format("Python parse failed for {}: no Python front-end in this build", task.path_text));
      }
      auto tree = front_ends.parse_python(task.path);
      if (!tree.ok()) return failed(fmt::format("Python parse failed for {}: {}", task.path_text, tree.error()));
      return std::move(tree).value();
    }
    if (!front_ends.parse_cpp) {
      return failed(fmt::format("C/C++ parse failed for {}: no C/C++ front-end in this build", task.path_text));
    }
    auto source = config::read_utf8_file(task.path);
    if (!source.ok()) {
      return failed(
          fmt::format("C/C++ parse failed for {}: Failed to read {}: {}", task.path_text, task.path_text, source.error()));
    }
    // The overhead is measured on a real request with an empty tree, which counts the path with
    // its escapes. For path "a.c" that is {"file":"a.c","ast":} with 21 bytes, so a frame of 1000
    // bytes leaves 979 for the tree.
    const uint64_t limit = cpp_tree_limit(max_ast_bytes, settings.max_frame_size, ast_request(task.path_text, "").size());
    auto tree = front_ends.parse_cpp(source.value(), task.path_text,
                                     with_default_language_flags(task.compile_args, task.path), limit);
    if (!tree.ok()) {
      // Only a tree that outgrew the limit becomes a ready-made issue; in other cases the
      // front-end's message is worded as a parse failure below.
      if (auto issue = oversized_tree_issue(tree.error(), task, limit, settings)) {
        return common::fail(TreeFailure{{}, std::move(issue)});
      }
      return failed(fmt::format("C/C++ parse failed for {}: {}", task.path_text, tree.error().message));
    }
    return std::move(tree).value();
  } catch (...) {
    return failed(fmt::format("{} parse task panicked for {}: {}", lang.word, task.path_text,
                              support::current_exception_text()));
  }
}

}  // namespace

std::string source_request(std::string_view path_text, std::string_view source) {
  std::string out = "{\"file\":";
  // The 32 spare bytes cover the 19 fixed characters and the quotes of both strings. Escapes can
  // still push the text past the reservation, which costs a reallocation and nothing else.
  out.reserve(source.size() + path_text.size() + 32);
  append_json_string(out, path_text);
  out += ",\"source\":";
  append_json_string(out, source);
  out += '}';
  return out;
}

// The tree goes in raw, neither parsed nor quoted, so it must already be one complete JSON value.
// An empty text does not give valid JSON; build_tree passes one only to measure the request's
// size.
std::string ast_request(std::string_view path_text, std::string_view ast_text) {
  std::string out = "{\"file\":";
  out.reserve(ast_text.size() + path_text.size() + 32);
  append_json_string(out, path_text);
  out += ",\"ast\":";
  out += ast_text;
  out += '}';
  return out;
}

uint64_t cpp_tree_limit(uint64_t max_ast_bytes, uint64_t max_frame_size, uint64_t request_overhead) {
  // The comparison keeps the unsigned subtraction from wrapping to a huge limit. With a frame of
  // 1000 and an overhead of 21 the room is 979, so a syntax-tree limit of 500 gives 500 and a
  // limit of 0 gives 979; an overhead of 1200 gives 0.
  const uint64_t room = max_frame_size > request_overhead ? max_frame_size - request_overhead : 0;
  return max_ast_bytes != 0 ? std::min(max_ast_bytes, room) : room;
}

std::optional<AnalysisIssue> oversized_tree_issue(const CppParseFailure& failure, const FileTask& task,
                                                  uint64_t limit, const RoadSettings& settings) {
  // Zero marks a failure that has nothing to do with size.
  if (failure.oversized_bytes == 0) return std::nullopt;
  // A zero limit reads as "no limit" there, and nothing fits in it anyway.
  auto issue = ast_too_large_reason(task.path_text, failure.oversized_bytes, std::max<uint64_t>(limit, 1));
  if (!issue) return std::nullopt;
  // The size is logged in whole units of 1024 bytes, rounded down: 5000 bytes show as 4.
  log_analyzer(settings, config::LogLevel::kWarn, "Skipping oversized AST",
               {{"file", task.path_text}, {"ast_kb", std::to_string(failure.oversized_bytes / 1024)}});
  return issue;
}

std::vector<std::string> with_default_language_flags(std::vector<std::string> args, std::string_view path) {
  // Either kind of flag suppresses both defaults, so arguments that hold only "-std=c99" come back
  // without an added "-x".
  for (const std::string& a : args) {
    if (a.starts_with("-x") || a.starts_with("-std=")) return args;
  }
  // Only the last path component is searched, so a dot in a directory name is not taken for an
  // extension.
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  // The comparison is case-sensitive and a leading dot does not start an extension: "src/a.c"
  // counts as C, while "a.C", "a.h" and a file named ".c" get the C++ flags.
  const bool c_source = dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "c";
  args.push_back(c_source ? "-std=c11" : "-std=c++17");
  args.push_back(c_source ? "-xc" : "-xc++");
  return args;
}

FileAnalysisResult analyze_file_pooled(const TwoProgramLanguage& lang, const FileTask& task,
                                       process_pool::ProcessPool& parser_pool,
                                       process_pool::ProcessPool& analyzer_pool, uint64_t max_file_bytes,
                                       const RoadSettings& settings) {
  const auto start = Clock::now();
  FileAnalysisResult result;
  // Once begin_file returns a value, `result` has been moved from and must not be used.
  if (auto skipped = begin_file(lang.word, task, max_file_bytes, settings, result)) return std::move(*skipped);
  // The work does not touch `result`, so it makes no difference whether the move or the work is
  // evaluated first.
  return finish(std::move(result), two_program_work(lang, task, parser_pool, analyzer_pool), start,
                fmt::format("{} analyzer failed for {}: ", lang.word, task.path_text), task.path_text);
}

FileAnalysisResult analyze_file_pooled(const OneProgramLanguage& lang, const FileTask& task,
                                       process_pool::ProcessPool& pool, const FrontEnds& front_ends,
                                       uint64_t max_file_bytes, uint64_t max_ast_bytes, const RoadSettings& settings) {
  const auto start = Clock::now();
  FileAnalysisResult result;
  if (auto skipped = begin_file(lang.word, task, max_file_bytes, settings, result)) return std::move(*skipped);

  std::string request;
  // Any input other than kSource takes the tree branch, and build_tree treats whatever is not
  // kPythonTree as C/C++.
  if (lang.input == AnalyzerInput::kSource) {
    auto source = read_source_text(lang.word, task);
    if (!source.ok()) {
      return finish(std::move(result), common::fail(std::move(source).error()), start,
                    fmt::format("{} analyzer failed for {}: ", lang.word, task.path_text), task.path_text);
    }
    request = source_request(task.path_text, source.value());
  } else {
    auto tree = build_tree(lang, task, front_ends, max_ast_bytes, settings);
    // Measured from the start of the task and stored before the outcome is checked, so a failed
    // parse reports its time as well.
    result.metrics.parse_ms = elapsed_ms(start);
    if (!tree.ok()) {
      result.metrics.total_ms = elapsed_ms(start);
      // The oversized case was already logged by oversized_tree_issue, so its issue is only added
      // here, without record_failure.
      if (tree.error().oversized) {
        result.issues.push_back(std::move(*tree.error().oversized));
      } else {
        record_failure(result, task.path_text, tree.error().text);
      }
      // Returns without finish, which would put the "analyzer failed" prefix before a text that is
      // already complete.
      return result;
    }
    request = ast_request(task.path_text, tree.value());
  }
  // Wrapped in a lambda called on the spot, so that a pool failure and a bad reply both reach the
  // single finish call below.
  Outcome<FileAnalysis> work = [&]() -> Outcome<FileAnalysis> {
    auto reply = ask(pool, request, fmt::format("Pool request failed for {}", task.path_text));
    if (!reply.ok()) return common::fail(std::move(reply).error());
    return decide_analysis(reply.value(), lang.tool, false, task.path_text);
  }();
  return finish(std::move(result), std::move(work), start,
                fmt::format("{} analyzer failed for {}: ", lang.word, task.path_text), task.path_text);
}

}  // namespace tessary::analyzer
