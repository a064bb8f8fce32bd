// The C/C++ front-end as the analysis roads take it (analyzer::FrontEnds):
// trees through libclang, and compiler arguments from a loaded
// compilation database.
#pragma once

#include <memory>

#include "analyzer/analysis_roads.h"
#include "cpp_parser/compile_commands.h"

namespace tessary::cpp_parser {

// Sets `front_ends.parse_cpp` to parse_to_json, and, when `commands` is
// given, `front_ends.compile_args` to compile_args_for over it (the
// database is shared, read-only, by every file's lookup).
void install_cpp_front_end(analyzer::FrontEnds& front_ends, std::shared_ptr<const CompileCommands> commands = nullptr);

// Wraps `front_ends.parse_cpp` so that each file is parsed with the
// precompiled header of a SharedHeaders over `files` (the run's C/C++
// files, parsed with `front_ends.compile_args`) that fits it, and starts
// building the headers on up to `jobs` threads; the headers are removed
// when the last copy of the function is. The header groups are parsed
// within `max_tree_bytes`, the limit the files' parses are given. Returns
// `files` in the order to parse them (SharedHeaders::start).
std::vector<std::string> share_headers(analyzer::FrontEnds& front_ends, const std::vector<std::string>& files,
                                       size_t jobs, uint64_t max_tree_bytes);

// For a project without a compilation database: every file is parsed with
// `args` (default_compile_args).
void install_default_compile_args(analyzer::FrontEnds& front_ends, std::vector<std::string> args);

}  // namespace tessary::cpp_parser
