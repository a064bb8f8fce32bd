#include "cpp_parser/libclang_loader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace tessary::cpp_parser {

namespace {

// What the once-guarded load leaves behind; written only inside the guard.
struct LoadOutcome {
  std::once_flag once;
  LibClang api;
  std::string failure;  // empty when the load succeeded
};

LoadOutcome& load_outcome() {
  static LoadOutcome outcome;
  return outcome;
}

// Set during static initialisation, while the process has only one thread:
// setenv is not safe beside threads that read the environment (getenv, a
// child process being started), and by the first parse the orchestrator's
// other analysis threads are running.
[[maybe_unused]] const bool crash_recovery_switched_off =
    ::setenv("LIBCLANG_DISABLE_CRASH_RECOVERY", "1", /*overwrite=*/0) == 0;

}  // namespace

common::Result<LibClang, std::string> open_libclang(const std::string& path) {
  // Lazy binding: libclang pulls in all of LLVM, and resolving every symbol
  // up front would only slow the first parse down.
  void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = ::dlerror();
    return common::fail(fmt::format("the `libclang` shared library at {} could not be opened: {}", path,
                                    reason != nullptr ? reason : "unknown error"));
  }
  LibClang api;
  std::string missing;
#define TESSARY_LIBCLANG_RESOLVE(name)                                           \
  api.name = reinterpret_cast<decltype(api.name)>(::dlsym(handle, #name));       \
  if (api.name == nullptr && missing.empty()) missing = #name;
  TESSARY_LIBCLANG_FUNCTIONS(TESSARY_LIBCLANG_RESOLVE)
#undef TESSARY_LIBCLANG_RESOLVE
  if (!missing.empty()) {
    ::dlclose(handle);
    return common::fail(fmt::format("the `libclang` shared library at {} lacks the function {}", path, missing));
  }
  return api;
}

common::Result<const LibClang*, std::string> load_libclang_once() {
  LoadOutcome& outcome = load_outcome();
  std::call_once(outcome.once, [&outcome] {
    // libclang would parse on a thread of its own with an 8 MiB stack,
    // which deeply nested input overflows, killing the process: with this
    // set it parses on the calling thread, which parse_translation_unit
    // gives a stack sized for the source. tessary-orchestrator sets it at
    // start, before its threads, so that the environment is not changed
    // while other threads read it; other callers get it here.
    if (::getenv("LIBCLANG_NOTHREADS") == nullptr) ::setenv("LIBCLANG_NOTHREADS", "1", 1);
    auto path = find_libclang(LibrarySearch::from_environment());
    if (!path.ok()) {
      outcome.failure = fmt::format("Failed to load libclang: {}", path.error());
      return;
    }
    auto api = open_libclang(path.value());
    if (!api.ok()) {
      outcome.failure = fmt::format("Failed to load libclang: {}", api.error());
      return;
    }
    outcome.api = api.value();
  });
  if (!outcome.failure.empty()) return common::fail(outcome.failure);
  return &outcome.api;
}

}  // namespace tessary::cpp_parser
