// The search for the libclang shared library.
//
// With LIBCLANG_PATH set, only that path is searched: a file of a libclang
// name in an existing directory is the one candidate, anything else is
// searched as a directory. Otherwise candidates come, in this order, from
// "bin", "lib" and "lib64" under the prefix that `llvm-config --prefix`
// prints (the program named by LLVM_CONFIG_PATH when set), from every
// directory of LD_LIBRARY_PATH, and from the existing directories matching
// the system patterns. A directory's candidates are its files named
// "libclang.so", "libclang-*.so", "libclang.so.*" or "libclang-*.so.*".
// Candidates that are not 64-bit ELF files are refused with a reason; of the
// rest, the one with the highest version (the numbers in its file name after
// "libclang", compared one by one) wins.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace tessary::cpp_parser {

struct LibrarySearch {
  std::optional<std::string> libclang_path;     // LIBCLANG_PATH
  std::optional<std::string> llvm_config_path;  // LLVM_CONFIG_PATH
  std::optional<std::string> ld_library_path;   // LD_LIBRARY_PATH
  // Glob patterns of system directories, searched in this order.
  std::vector<std::string> system_patterns = default_system_patterns();
  // How long `llvm-config --prefix` may run before it is killed (and
  // contributes nothing).
  std::chrono::milliseconds llvm_config_timeout{10'000};

  static std::vector<std::string> default_system_patterns();
  // The three variables as this process's environment has them.
  static LibrarySearch from_environment();
};

// The file-name patterns of libclang candidates, in the order messages list them.
const std::vector<std::string>& libclang_file_patterns();

// The path of the libclang file to open, or the message saying why there is
// none: "couldn't find any valid shared libraries matching: [{patterns}],
// set the `LIBCLANG_PATH` environment variable to a path where one of these
// files can be found (invalid: [{path (reason)}, ...])".
common::Result<std::string, std::string> find_libclang(const LibrarySearch& search);

// The version numbers of a candidate's file name: every run of digits after
// the leading "libclang" ("libclang-14.so.1" gives 14, 1).
std::vector<unsigned long long> libclang_version(const std::string& file_name);

// Whether `path` names a regular file (after following links).
bool is_regular_file(const std::string& path);

}  // namespace tessary::cpp_parser
