// Entry of tessary-orchestrator: parses the command line (help, version and
// usage errors end the process inside the parser with status 0 or 2), then
// runs the chosen command and maps its outcome to the exit status.
#include <cstdio>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "cli/cli.h"

namespace {

// Name of the subcommand that `command` stands for.
std::string subcommand_name(const tessary::cli::Commands& command) {
  struct Namer {
    std::string operator()(const tessary::cli::Analyze&) const { return "analyze"; }
    std::string operator()(const tessary::cli::Resolve&) const { return "resolve"; }
    std::string operator()(const tessary::cli::CommitDirs&) const { return "commit-dirs"; }
    std::string operator()(const tessary::cli::Layout&) const { return "layout"; }
  };
  return std::visit(Namer{}, command);
}

// Runs the command. No pipeline is linked into this program yet, so each
// command fails loudly instead of pretending to have done its work.
int run(const tessary::cli::Cli& cli) {
  const std::string name = subcommand_name(cli.command);
  fmt::print(stderr, "Error: the '{}' command's pipeline is not part of this build\n", name);
  std::fflush(stderr);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const tessary::cli::Cli cli = tessary::cli::Cli::parse(argc, argv);
  return run(cli);
}
