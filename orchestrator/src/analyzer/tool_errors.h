// Error values that name one external program and one file, as every flow
// that runs a parser, analyzer or plugin worker reports its mishaps. The
// program's short name ("go-parser", "java-analyzer", ...) is part of the
// text whatever executable the configuration names. The respawn and retry
// texts of worker requests live with the pool (process_pool.h).
#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace tessary::analyzer {

// "{tool} returned ok but no ast for {file}": a parser said "ok" without a tree.
support::Error no_ast_error(std::string_view tool, std::string_view file);

// "{tool} daemon returned ok but no result for {file}" for a pooled
// analyzer behind a parser; "Daemon returned ok but no result for {file}"
// when `tool` is empty (the one-daemon flows and JavaScript/TypeScript).
support::Error no_result_error(std::string_view tool, std::string_view file);

// The first 200 bytes of `output` (all of it when shorter) as UTF-8 text,
// invalid sequences (a character cut at byte 200 included) shown as U+FFFD.
std::string output_preview(std::string_view output);

// "Failed to parse {tool} output for {file}: {preview}", or with
// `as_file_analysis` "Failed to parse {tool} output as FileAnalysis for
// {file}: {preview}", over the decoding error.
support::Error parse_output_error(std::string_view tool, std::string_view file, std::string_view output,
                                  support::Error decode_error, bool as_file_analysis = false);

// "Failed to spawn {tool} for {file}" over the start error.
support::Error spawn_error(std::string_view tool, std::string_view file, support::Error start_error);

}  // namespace tessary::analyzer
