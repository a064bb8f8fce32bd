/*
 * Locates analyzer programs on disk and decodes the record that names them from YAML.
 * resolve_binary tries the directory of the running executable, then fixed directories under the
 * home directory, and otherwise gives the name back. Decoding is separate: it stores each text as
 * written and does no lookup. One table pairs each YAML key with its member and drives the
 * decoding by index.
 */
#include "config/analyzer_binaries.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "config/path_text.h"

namespace tessary::config {

namespace {


// stat follows symbolic links, so a link to a regular file counts. A directory or a path that
// cannot be examined gives false.
bool is_regular_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> executable_dir() {
  std::vector<char> buf(4096);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long target short without an error, so a completely filled buffer is treated
  // as failure. It also writes no terminating zero, hence the explicit length below.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  std::string exe(buf.data(), static_cast<size_t>(n));
  const size_t slash = exe.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  // Keeps the slash for a program directly in the root: "/tool" gives "/", while "/opt/bin/tool"
  // gives "/opt/bin".
  return exe.substr(0, slash == 0 ? 1 : slash);
}

void log_hit(const LogSink& log, const char* message, std::string_view name,
             const std::string& resolved) {
  log(LogEvent{LogLevel::kDebug, kConfigLogTarget, message,
               {{"binary", std::string(name)}, {"resolved", resolved}}});
}

}  // namespace

LookupEnv LookupEnv::from_process() {
  LookupEnv env;
  env.exe_dir = executable_dir();
  if (const char* home = std::getenv("HOME")) env.home = std::string(home);
  return env;
}

std::string resolve_binary(std::string_view name, const LookupEnv& env, const LogSink& log) {
  // An absolute path is returned without a file check or a log entry. The empty test must come
  // first, since front() on an empty view is undefined.
  if (!name.empty() && name.front() == '/') return std::string(name);
  if (env.exe_dir) {
    const std::string candidate = join_text(*env.exe_dir, name);
    if (is_regular_file(candidate)) {
      const std::string resolved = to_utf8_lossy(candidate);
      log_hit(log, "Resolved binary next to orchestrator", name, resolved);
      return resolved;
    }
  }
  if (!env.home) return std::string(name);
  // The order is the priority: the first directory holding a regular file of that name wins.
  for (const char* dir : {".tessary/bin/", ".cabal/bin/", ".local/bin/"}) {
    const std::string candidate = join_text(join_text(*env.home, dir), name);
    if (is_regular_file(candidate)) {
      const std::string resolved = to_utf8_lossy(candidate);
      log_hit(log, "Resolved binary in well-known dir", name, resolved);
      return resolved;
    }
  }
  // Not finding a file is no error. The unchanged name comes back, so a result does not prove that
  // a file exists.
  return std::string(name);
}

// Reads the executable path and HOME again on each call; pass a LookupEnv to the other overload to
// reuse them or choose other directories.
std::string resolve_binary(std::string_view name, const LogSink& log) {
  return resolve_binary(name, LookupEnv::from_process(), log);
}

const std::array<AnalyzerBinaries::Field, 27>& AnalyzerBinaries::fields() {
  using B = AnalyzerBinaries;
  // The size 27 is repeated in the return type and in deserialize. If it exceeds the number of
  // rows, the remaining entries hold null member pointers without a compile error.
  static const std::array<Field, 27> table{{
      {"js", &B::js},
      {"haskell", &B::haskell},
      {"js_resolve", &B::js_resolve},
      {"haskell_resolve", &B::haskell_resolve},
      {"rust_resolve", &B::rust_resolve},
      {"java", &B::java},
      {"java_resolve", &B::java_resolve},
      {"java_parser", &B::java_parser},
      {"kotlin", &B::kotlin},
      {"kotlin_resolve", &B::kotlin_resolve},
      {"kotlin_parser", &B::kotlin_parser},
      {"jvm_cross_resolve", &B::jvm_cross_resolve},
      {"python", &B::python},
      {"python_resolve", &B::python_resolve},
      {"go", &B::go},
      {"go_resolve", &B::go_resolve},
      {"go_parser", &B::go_parser},
      {"cpp", &B::cpp},
      {"cpp_resolve", &B::cpp_resolve},
      {"swift", &B::swift},
      {"swift_resolve", &B::swift_resolve},
      {"swift_parser", &B::swift_parser},
      {"objc", &B::objc},
      {"objc_parser", &B::objc_parser},
      {"apple_cross_resolve", &B::apple_cross_resolve},
      {"beam", &B::beam},
      {"beam_resolve", &B::beam_resolve},
  }};
  return table;
}

Decoded<AnalyzerBinaries> AnalyzerBinaries::deserialize(const YamlNode& node,
                                                        const std::string& path) {
  std::array<FieldKey, 27> keys{};
  // Copies the keys in table order, so the index given to the callback also selects the member:
  // index 3 is haskell_resolve in both. Members whose key is not visited keep their default.
  for (size_t i = 0; i < keys.size(); ++i) keys[i] = FieldKey{fields()[i].key, {}};
  AnalyzerBinaries out;
  TRY(visit_record(node, path, "struct AnalyzerBinaries", keys,
                   [&](size_t index, const YamlNode& value,
                       const std::string& at) -> common::Result<void, DecodeError> {
                     TRY_ASSIGN(out.*(fields()[index].member), decode_text(value, at, "a string"));
                     return {};
                   }));
  return out;
}

}  // namespace tessary::config
