/*
 * Moves requests from a descriptor through a handler and writes the replies back, either in a loop
 * over frames or once for a whole input. run_analyzer picks between the two and routes both
 * through analyze_guarded, while run_worker goes straight to the loop.
 */
#include "languages/common/worker_main.h"

#include <unistd.h>

#include <cstdio>
#include <exception>

#include "languages/common/frames.h"

namespace tessary::lang {
namespace {

// Compares whole arguments by content, from index 1 to pass over the program name: "--daemon=1"
// does not match "--daemon".
bool has_flag(int argc, char** argv, std::string_view flag) {
  for (int i = 1; i < argc; ++i) {
    if (flag == argv[i]) return true;
  }
  return false;
}

// Turns a throw into an error result, so callers handle one failure path: a thrown "bad node"
// becomes "analysis failed: bad node".
common::Result<FileAnalysis, std::string> analyze_guarded(const AnalyzeFn& analyze, std::string_view request) {
  try {
    return analyze(request);
  } catch (const std::exception& e) {
    return common::fail(std::string("analysis failed: ") + e.what());
  } catch (...) {
    return common::fail(std::string("analysis failed"));
  }
}

}  // namespace

int run_daemon(int in_fd, int out_fd, const FrameHandler& handler,
               const std::function<std::string(std::string_view what)>& on_exception) {
  // Reused for every frame; the handler's view into it must not be kept past the call.
  std::string request;
  for (;;) {
    switch (read_frame(in_fd, request)) {
      case FrameRead::kEnd: return 0;
      case FrameRead::kError: return 1;
      case FrameRead::kFrame: break;
    }
    std::string reply;
    try {
      reply = handler(request);
    } catch (const std::exception& e) {
      // Runs outside the try, so on_exception must not throw: its exception would leave the loop.
      reply = on_exception(e.what());
    } catch (...) {
      reply = on_exception("unknown failure");
    }
    if (!write_frame(out_fd, reply)) return 1;
  }
}

int run_analyzer(int argc, char** argv, const AnalyzeFn& analyze) {
  if (has_flag(argc, argv, "--daemon")) {
    auto handler = [&](std::string_view request) {
      auto result = analyze_guarded(analyze, request);
      return result.ok() ? ok_reply(result.value()) : error_reply(result.error());
    };
    // This fallback still matters beside analyze_guarded: it answers a throw from ok_reply or
    // error_reply.
    return run_daemon(STDIN_FILENO, STDOUT_FILENO, handler, [](std::string_view what) { return error_reply(what); });
  }
  std::string request;
  if (!read_all(STDIN_FILENO, request)) {
    std::fputs("failed to read the request from standard input\n", stderr);
    return 1;
  }
  auto result = analyze_guarded(analyze, request);
  if (!result.ok()) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  return write_all(STDOUT_FILENO, to_json(result.value())) ? 0 : 1;
}

int run_worker(int, char**, const FrameHandler& handler,
               const std::function<std::string(std::string_view what)>& on_exception) {
  return run_daemon(STDIN_FILENO, STDOUT_FILENO, handler, on_exception);
}

}  // namespace tessary::lang
