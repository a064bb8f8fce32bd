// The per-file tasks of the one-process-per-file road, used when a
// language's pools cannot be created: each program is started once for the
// file, given its request on standard input (compact JSON, keys in byte
// order, no trailing newline; the input is then closed) and the file's path
// text as its one argument, and answers on standard output with exit status
// 0. Standard error is captured and shown when the program fails.
//
// No source size limit applies on this road; a C/C++ tree is built within
// the same limit as on the pooled road (cpp_tree_limit), since memory is
// just as finite here. Every run is bounded by the settings'
// spawn time-out: a program still running then is killed ("{tool} timed out
// after {}s for {}"). Every child is reaped on every path: after a failed
// write its input is closed and it gets the grace period before it is
// killed. A path text that begins with "-" is passed as "./-..." so that no
// program can read it as an option.
//
// Each task returns exactly one FileAnalysisResult: on failure its one
// warning ("{word} analyzer failed for {path}: {message}", or a parse text)
// and an "analysis_error" issue of the same text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "analyzer/analysis_result.h"
#include "analyzer/analysis_roads.h"
#include "analyzer/worker_replies.h"
#include "config/analyzer_binaries.h"

namespace tessary::analyzer {

// Go, Java and Kotlin: the parser gets {"file","source"} on its input;
// Swift and Objective-C: the parser gets the path as its argument and reads
// the file itself. Then the analyzer gets {"ast","file"}.
FileAnalysisResult analyze_file_spawned(const TwoProgramLanguage& lang, const FileTask& task,
                                        const config::AnalyzerBinaries& binaries, const RoadSettings& settings);

// C/C++ and Python: the tree built in process, sent as {"ast","file"};
// BEAM and Haskell: {"file","source"}.
FileAnalysisResult analyze_file_spawned(const OneProgramLanguage& lang, const FileTask& task,
                                        const std::string& program, const FrontEnds& front_ends,
                                        uint64_t max_ast_bytes, const RoadSettings& settings);

// The syntax tree in a parser's output on this road. Source-on-input
// parsers: status "ok" with an "ast" member (null included) gives that
// member, "ok" without one "{tool} returned ok but no ast for {}", anything
// else "{tool} error for {}: {error or "unknown error"}". Path-argument
// parsers: an "ast" member needs status "ok" as above; without one, a
// string status other than "ok" is that parser's error, and any other
// output is itself the tree.
common::Result<std::string, support::Error> tree_from_parser_output(const ParserOutput& output, ParserInput input,
                                                                    std::string_view tool,
                                                                    std::string_view path_text);

// `path_text`, or "./" before it when it begins with "-".
std::string program_argument(std::string_view path_text);

}  // namespace tessary::analyzer
