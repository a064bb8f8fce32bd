// Entry of tessary-orchestrator: parses the command line (help, version and
// usage errors end the process inside the parser with status 0 or 2), then
// runs the chosen command and maps its outcome to the exit status: 0 on
// success, 1 with "Error: " and the error's causes on standard error.
#include <cstdio>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "cli/cli.h"
#include "layout/command.h"
#include "support/error.h"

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

// Runs the command. Only `layout` has its pipeline in this build; the
// others fail loudly instead of pretending to have done their work.
int run(const tessary::cli::Cli& cli) {
  if (const auto* layout = std::get_if<tessary::cli::Layout>(&cli.command)) {
    auto outcome = tessary::layout::run_layout_command(*layout);
    if (outcome.ok()) return 0;
    print_error(outcome.error());
    return 1;
  }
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
