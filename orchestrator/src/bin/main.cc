// Entry of tessary-orchestrator: installs the log output, parses the command
// line (help, version and usage errors end the process inside the parser
// with status 0 or 2), runs the chosen command and maps its outcome to the
// exit status: 0 on success, 1 with "Error: " and the error's causes on
// standard error.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "cli/cli.h"
#include "layout/command.h"
#include "pipeline/analyze_command.h"
#include "pipeline/commit_dirs_command.h"
#include "pipeline/interrupt.h"
#include "pipeline/log_output.h"
#include "pipeline/resolve_command.h"
#include "pipeline/run_env.h"
#include "support/error.h"

namespace {

using tessary::pipeline::Status;

// "Error: message", then under "Caused by:" each cause indented, numbered
// from 0 when there are two or more.
void print_error(const tessary::support::Error& error) {
  std::string text = fmt::format("Error: {}\n", error.message);
  if (!error.causes.empty()) {
    text += "\nCaused by:\n";
    for (size_t i = 0; i < error.causes.size(); ++i) {
      text += error.causes.size() == 1 ? fmt::format("    {}\n", error.causes[i])
                                       : fmt::format("    {}: {}\n", i, error.causes[i]);
    }
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

Status run_command(const tessary::cli::Cli& cli, const tessary::pipeline::RunEnv& env) {
  struct Dispatch {
    const tessary::pipeline::RunEnv& env;
    Status operator()(const tessary::cli::Analyze& a) const { return tessary::pipeline::run_analyze(a, env); }
    Status operator()(const tessary::cli::Resolve& r) const { return tessary::pipeline::run_resolve(r, env); }
    Status operator()(const tessary::cli::CommitDirs& c) const { return tessary::pipeline::run_commit_dirs(c, env); }
    Status operator()(const tessary::cli::Layout& l) const { return tessary::layout::run_layout_command(l); }
  };
  return std::visit(Dispatch{env}, cli.command);
}

}  // namespace

int main(int argc, char** argv) {
  // libclang parses on the calling thread with this set (see
  // load_libclang_once). It is set here, before any thread starts: setting
  // it later, while other threads copy the environment for the workers they
  // start, would move the environment under them.
  ::setenv("LIBCLANG_NOTHREADS", "1", 1);
  // Writes to a worker or a server that went away must fail as errors, not
  // end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Ctrl-C and SIGTERM end a run cleanly instead of at once.
  tessary::pipeline::install_interrupt_handling();
  const auto output = tessary::pipeline::LogOutput::from_environment(stdout);
  const tessary::cli::Cli cli = tessary::cli::Cli::parse(argc, argv);
  const Status outcome = run_command(cli, tessary::pipeline::program_env(output->sink()));
  if (outcome.ok()) return 0;
  print_error(outcome.error());
  return 1;
}
