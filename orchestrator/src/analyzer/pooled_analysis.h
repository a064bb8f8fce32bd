// The per-file tasks of the pooled road: one file's analysis through the
// language's worker pools. Each returns exactly one FileAnalysisResult and
// never fails as a whole: every failure of the file ends up in the record.
//
// The frame they share: note the start time, read the file's size (0 when
// it cannot be read), log "[{i+1}/{n}] Analyzing {word} file {path}", and
// skip a file larger than a non-zero file limit with its "oversized_source"
// issue and the warning event "Skipping oversized source file: {}" (no
// read, no request). A failure gives the one warning "{word} analyzer
// failed for {path}: {message}" (or the parse texts of the one-program
// languages) with an "analysis_error" issue of the same text.
//
// Requests are JSON objects built by concatenation: {"file":F,"source":S}
// to parsers and source analyzers, {"file":F,"ast":T} to tree analyzers,
// where T is the parser's or front-end's tree text spliced in unchanged.
#pragma once

#include <cstdint>
#include <optional>

#include "analyzer/analysis_result.h"
#include "analyzer/analysis_roads.h"
#include "process_pool/process_pool.h"

namespace tessary::analyzer {

// Parser request, then analyzer request with the parser's tree.
FileAnalysisResult analyze_file_pooled(const TwoProgramLanguage& lang, const FileTask& task,
                                       process_pool::ProcessPool& parser_pool,
                                       process_pool::ProcessPool& analyzer_pool, uint64_t max_file_bytes,
                                       const RoadSettings& settings);

// C/C++ and Python: the tree built in process, then one analyzer request;
// BEAM and Haskell: one analyzer request with the source. A C/C++ tree is
// built within cpp_tree_limit(max_ast_bytes, ...): one that outgrows it
// skips the file with its "oversized_ast" issue and the warning event
// "Skipping oversized AST".
FileAnalysisResult analyze_file_pooled(const OneProgramLanguage& lang, const FileTask& task,
                                       process_pool::ProcessPool& pool, const FrontEnds& front_ends,
                                       uint64_t max_file_bytes, uint64_t max_ast_bytes, const RoadSettings& settings);

// The compiler arguments of a C/C++ file with the default language flags:
// when no argument begins with "-x" or "-std=", "-std=c11" "-xc" for a ".c"
// file and "-std=c++17" "-xc++" for any other are appended.
std::vector<std::string> with_default_language_flags(std::vector<std::string> args, std::string_view path);

// The longest C/C++ tree text a file's request may carry: the syntax-tree
// limit when it is not 0, and never more than leaves room in one frame of
// `max_frame_size` bytes for the request's `request_overhead` other bytes.
// Without it one file's tree (whose child keys repeat subtrees) could grow
// beyond any memory before it is sent.
uint64_t cpp_tree_limit(uint64_t max_ast_bytes, uint64_t max_frame_size, uint64_t request_overhead);

// The outcome of a C/C++ front-end failure for one file: the "oversized_ast"
// issue (with the warning event "Skipping oversized AST") when the tree
// outgrew `limit`, otherwise nothing (the caller words the failure).
std::optional<AnalysisIssue> oversized_tree_issue(const CppParseFailure& failure, const FileTask& task,
                                                  uint64_t limit, const RoadSettings& settings);

// The request texts.
std::string source_request(std::string_view path_text, std::string_view source);
std::string ast_request(std::string_view path_text, std::string_view ast_text);

}  // namespace tessary::analyzer
