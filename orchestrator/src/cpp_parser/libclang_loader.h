// Opening libclang and resolving its functions, once per process.
#pragma once

#include <string>

#include "common/result.h"
#include "cpp_parser/libclang_api.h"
#include "cpp_parser/library_search.h"

namespace tessary::cpp_parser {

// Opens the library at `path` and resolves every function of LibClang.
// Errors: "the `libclang` shared library at {path} could not be opened:
// {system reason}", or "... at {path} lacks the function {name}" (that
// library is closed again). An opened library is never closed.
common::Result<LibClang, std::string> open_libclang(const std::string& path);

// The process's libclang: the first call searches (LibrarySearch from the
// environment) and opens it; every later call, on any thread, returns the
// same table or the same error without searching again. Callers that come
// while the first call runs wait for it. The error is "Failed to load
// libclang: {the search's or the opening's message}".
//
// LIBCLANG_DISABLE_CRASH_RECOVERY is set (unless the environment already
// has it) before main runs, in any program that links this loader: libclang
// otherwise installs its own handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT and SIGTRAP when an index is created, taking those signals over
// from the orchestrator (and from the sanitizers).
common::Result<const LibClang*, std::string> load_libclang_once();

}  // namespace tessary::cpp_parser
