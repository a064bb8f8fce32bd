// The two ways the orchestrator runs a worker program:
//
//   daemon mode ("--daemon"): requests arrive as frames on standard input;
//     each gets exactly one reply frame on standard output, in order; the
//     program ends with status 0 when its input ends between frames, and
//     with status 1 when it ends inside a frame or a reply cannot be written.
//   one process per file (no "--daemon"; the file's path is the argument):
//     the whole standard input is one request; the program prints its
//     result document on standard output and ends with status 0, or prints
//     the error on standard error and ends with status 1.
//
// A worker program's main is one call of run_worker (or run_analyzer for
// the analyzers, whose replies are FileAnalysis documents).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "languages/common/file_analysis.h"
#include "common/result.h"

namespace tessary::lang {

// Turns one request payload into one reply payload. Must not throw; what it
// throws anyway is caught and answered by `on_exception`.
using FrameHandler = std::function<std::string(std::string_view request)>;

// The daemon loop over the two descriptors. Returns the exit status.
int run_daemon(int in_fd, int out_fd, const FrameHandler& handler,
               const std::function<std::string(std::string_view what)>& on_exception);

// An analyzer's work on one request: the file's analysis or an error text.
using AnalyzeFn = std::function<common::Result<FileAnalysis, std::string>(std::string_view request)>;

// The main of an analyzer program: daemon mode answers {"status":"ok",
// "result":...} or {"status":"error","error":...} per request; per-file
// mode prints the FileAnalysis itself. Exceptions become error replies.
int run_analyzer(int argc, char** argv, const AnalyzeFn& analyze);

// The main of a worker whose replies are not FileAnalysis documents (the
// resolvers): daemon mode only; "--daemon" may be omitted.
int run_worker(int argc, char** argv, const FrameHandler& handler,
               const std::function<std::string(std::string_view what)>& on_exception);

}  // namespace tessary::lang
