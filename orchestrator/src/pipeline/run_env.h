// RunEnv: where a command's output goes and what it is handed from the
// program: the log sink, the lines for people on standard output (summary)
// and standard error (progress), the parser front-ends and the client's
// options. Tests build one that captures everything.
#pragma once

#include <functional>
#include <string_view>

#include "analyzer/analysis_roads.h"
#include "config/log_event.h"
#include "quor/client.h"

namespace tessary::pipeline {

struct RunEnv {
  config::LogSink log;
  // One line (with its line feed) for standard output.
  std::function<void(std::string_view)> out;
  // One line (with its line feed) for standard error.
  std::function<void(std::string_view)> err;
  analyzer::FrontEnds front_ends;
  quor::ClientOptions client_options;
};

// The program's environment: `log` for events (commit timings included),
// the process's standard streams for lines, the front-ends of this build.
RunEnv program_env(config::LogSink log);

}  // namespace tessary::pipeline
