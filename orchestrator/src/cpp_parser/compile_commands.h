// The compilation database "compile_commands.json": its entries by source
// path, the shell-like splitting of "command" strings, and the selection of
// the compiler arguments one file is parsed with.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "support/error.h"

namespace tessary::cpp_parser {

// One entry: its "directory" and its compiler arguments as read, before any
// filtering.
struct CompileCommand {
  std::string directory;
  std::vector<std::string> arguments;
};

// Entries by source path. Two paths are the same entry when they are equal
// component by component: repeated separators and "." components do not
// matter, ".." is not resolved, a leading "/" does matter. A later entry for
// a path replaces the earlier one. Read-only use is safe from any thread.
class CompileCommands {
 public:
  void insert(std::string_view path, CompileCommand command);
  const CompileCommand* find(std::string_view path) const;
  size_t size() const { return by_path_.size(); }

 private:
  std::unordered_map<std::string, CompileCommand> by_path_;  // by path_key
};

// The key that paths equal component by component share ("/p/./f" and
// "/p//f" give "/p/f").
std::string path_key(std::string_view path);

// Reads the database at `path`: a JSON array whose object elements with a
// string "file" and a string "directory" become entries (others are skipped
// without a word). The entry's path is "file" when it begins with "/",
// otherwise "directory" joined with "file"; its arguments are the strings
// of "arguments" when that is an array, else split_command of "command"
// when that is a string, else none. Errors: "Failed to read
// compile_commands.json at {}" (cause: the I/O or UTF-8 error) and "Failed
// to parse compile_commands.json at {}" (cause: the JSON error).
common::Result<CompileCommands, support::Error> load_compile_commands(const std::string& path);

// Splits a "command" string into arguments like a POSIX shell without
// expansions: spaces and tabs separate words outside quotes; single quotes
// keep everything literally; double quotes keep spaces; a backslash outside
// single quotes takes the next character literally (inside double quotes
// too); quotes and escaping backslashes are dropped; empty words vanish.
std::vector<std::string> split_command(std::string_view text);

// The arguments `path` is parsed with: its entry (looked up by the
// canonical path, then by the path as given), filtered to "-I..." "-D..."
// "-std=...", "-isystem"/"-include"/"-I"/"-D" with their following value,
// and "-isystem..."/"-include..." with the value joined. Nothing else
// passes: project files must not make the parse load compiler plugins or
// run anything. Relative include directories (and a relative "-include"
// file that exists there) are resolved against the entry's "directory",
// where the compiler would have looked. No entry: no arguments.
std::vector<std::string> compile_args_for(const CompileCommands& commands, const std::string& path);

// The arguments every file of a project without a compilation database is
// parsed with. The folders: the project root, then each folder of the
// project that holds a C/C++ header or is named "include" or "src" above
// one (`files` are the project's discovered paths), in path order, within
// `max_dirs` more than the root. Each is an "-iquote" folder, in that
// order; the root and the "include"/"src" folders are also "-I" folders,
// and the other folders "-idirafter" ones. A checkout's own includes
// ("util/log.h", "lib/parser.h") are then found the way its build finds
// them, and a <...> include finds a system header ahead of a project
// header of the same name (a "glob.h" beside other sources).
std::vector<std::string> default_compile_args(const std::string& root, const std::vector<std::string>& files,
                                              size_t max_dirs = 64);

}  // namespace tessary::cpp_parser
