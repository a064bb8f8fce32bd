/*
 * Builds the RunEnv that a command gets from the real program. Lines for people go unchanged to
 * the process's standard streams, while commit timings reach the log sink as structured events,
 * through a callback placed in the client options. connect_for_run later hands those options and
 * the same sink to the connection.
 */
#include "pipeline/run_env.h"

#include <cstdio>
#include <string>

#include "cpp_parser/front_end.h"
#include "js_parser/front_end.h"
#include "python_parser/front_end.h"

namespace tessary::pipeline {

namespace {

void write_line(std::FILE* stream, std::string_view line) {
  // The size is passed because a string_view need not end in a null byte; the caller supplies the
  // line feed.
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

// The in-process parser front-ends of this build. A language whose
// front-end is absent fails file by file with a message saying so.
analyzer::FrontEnds make_front_ends() {
  analyzer::FrontEnds front_ends;
  cpp_parser::install_cpp_front_end(front_ends);
  python_parser::install_python_front_end(front_ends);
  js_parser::install_js_front_end(front_ends);
  return front_ends;
}

}  // namespace

RunEnv program_env(config::LogSink log) {
  RunEnv env;
  env.log = log;
  env.out = [](std::string_view line) { write_line(stdout, line); };
  env.err = [](std::string_view line) { write_line(stderr, line); };
  env.front_ends = make_front_ends();
  // Holds its own copy of the sink: the callback lives on in the returned environment, after this
  // function's parameter is gone.
  env.client_options.commit_timing = [log](const quor::CommitTiming& t) {
    log(config::LogEvent{config::LogLevel::kInfo,
                         quor::kCommitTimingTarget,
                         quor::kCommitTimingMessage,
                         {{"serialize_ms", std::to_string(t.serialize_ms)},
                          {"server_ms", std::to_string(t.server_ms)},
                          {"total_ms", std::to_string(t.total_ms)},
                          {"nodes", std::to_string(t.nodes)},
                          {"edges", std::to_string(t.edges)},
                          {"files", std::to_string(t.files)}}});
  };
  return env;
}

}  // namespace tessary::pipeline
