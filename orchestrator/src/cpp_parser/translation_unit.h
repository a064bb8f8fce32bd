// The C/C++ front-end: one source file parsed by libclang into the JSON
// text of its syntax tree, which the external C/C++ analyzer reads.
//
// Every function here is safe to call from several threads at once: each
// parse has its own libclang index and translation unit, and libclang is
// loaded once per process (load_libclang_once).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "cpp_parser/syntax_tree.h"
#include "support/error.h"

namespace tessary::cpp_parser {

// The largest tree text a parse builds unless told otherwise: the largest
// frame an analyzer accepts, so a larger tree could never be sent anyway.
inline constexpr uint64_t kDefaultMaxTreeBytes = 104'857'600;

// Why a file has no tree. `oversized_bytes` is not 0 when the tree's text
// grew past the limit the parse was given: the length it had reached when
// building stopped (more than the limit, less than the whole).
struct ParseError {
  support::Error error;
  uint64_t oversized_bytes = 0;
};

// True exactly when the path's extension is "c" (lower case): the file is
// parsed as C. A name that starts with its only dot has no extension.
bool is_c_source(std::string_view path);

// The compiler arguments with the default language flags: unless some
// argument begins with "-x" or "-std=", "-std=c11" "-xc" for a C source and
// "-std=c++17" "-xc++" for any other file are appended.
std::vector<std::string> with_language_defaults(std::vector<std::string> args, std::string_view path);

// The arguments as texts for libclang; an argument holding a NUL byte
// becomes the empty text.
std::vector<std::string> collect_c_args(const std::vector<std::string>& args);

// Parses `source` (the whole file, passed to libclang as unsaved contents
// with its real length, NUL bytes included) under `file_name` with the
// compiler arguments `args` (defaults already added; the file name is not
// among them), and builds the tree of its top-level cursors in the main
// file. Parse diagnostics are ignored: a file with errors gives the tree
// libclang builds, with no error limit (past clang's, the rest of the file
// would lose its statements). With "-include-pch" among the arguments, a
// precompiled header that libclang cannot read leaves the file parsed
// without it. Errors (texts exact): "Failed to load libclang: {}",
// "Failed to create clang index", "Invalid filename for clang: {}",
// "Failed to parse translation unit for {}"; a tree whose text would be
// longer than `max_tree_bytes` fails with `oversized_bytes` set and the
// message "C/C++ syntax tree of {file} exceeds {limit} bytes".
common::Result<SyntaxTree, ParseError> parse_translation_unit(const std::string& source, const std::string& file_name,
                                                              const std::vector<std::string>& args,
                                                              uint64_t max_tree_bytes = kDefaultMaxTreeBytes);

// The trees of several header files from one parse: `text` (named `name`,
// passed as unsaved contents) holds the #include lines that reach them,
// parsed with `args` as parse_translation_unit parses a file. Each of
// `files` (its path, as `text` includes it and as its tree is named, and
// its text, which the parse reads instead of the file's) gets the tree of the unit's top-level cursors in that file, the
// tree its own parse after the same headers gives, for a file included
// once (guarded). A file the parse did not reach or read only in part (its
// include guard defined before it), a file whose tree may hold what a
// later file made (TreeBuilder::may_hold_later_facts), and every file when
// the parse hit a
// fatal error (a header not found), fails with "Failed to parse
// translation unit for {}"; a tree past `max_tree_bytes` fails as there.
std::vector<common::Result<SyntaxTree, ParseError>> parse_included_files(const std::string& text,
                                                                        const std::string& name,
                                                                        const std::vector<std::string>& args,
                                                                        const std::vector<std::pair<std::string, std::string>>& files,
                                                                        uint64_t max_tree_bytes = kDefaultMaxTreeBytes);

// parse_translation_unit, then the tree's compact JSON text. A failure to
// make the text (memory) gives "Failed to serialize C/C++ AST to JSON".
common::Result<std::string, ParseError> parse_to_json(const std::string& source, const std::string& file_name,
                                                      const std::vector<std::string>& args,
                                                      uint64_t max_tree_bytes = kDefaultMaxTreeBytes);

// The whole step for one file: the default language flags added to `args`,
// the file read as UTF-8 ("Failed to read {path}", the I/O error as its
// cause), parsed under the path's text (invalid UTF-8 shown as U+FFFD) and
// serialised.
common::Result<std::string, ParseError> serialize_ast_task(const std::string& path, std::vector<std::string> args,
                                                           uint64_t max_tree_bytes = kDefaultMaxTreeBytes);

}  // namespace tessary::cpp_parser
