// Cli: the command line of tessary-orchestrator read into one plain record
// naming the chosen subcommand and carrying its options as typed fields.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/arg_parser.h"
#include "common/result.h"

namespace tessary::cli {

// Paths hold the argument bytes exactly as the operating system passed them.
struct Analyze {
  std::string config;
  std::optional<std::string> socket;
  uint64_t jobs = 0;
  bool force = false;
  std::optional<uint64_t> resolve_jobs;
  bool operator==(const Analyze&) const = default;
};

struct Resolve {
  std::string config;
  std::optional<std::string> socket;
  std::optional<uint64_t> jobs;
  bool operator==(const Resolve&) const = default;
};

struct CommitDirs {
  std::string config;
  std::optional<std::string> socket;
  bool operator==(const CommitDirs&) const = default;
};

struct Layout {
  std::optional<uint64_t> synthetic;
  std::optional<std::string> socket;
  std::optional<std::string> config;
  bool pack_only = false;
  uint64_t seed = 42;
  float edge_density = 1.5f;
  std::optional<std::string> dump_json;
  bool commit = false;
  bool verbose = false;
  uint64_t max_symbols_per_file = 500;
  bool operator==(const Layout&) const = default;
};

// The four subcommands.
using Commands = std::variant<Analyze, Resolve, CommitDirs, Layout>;

// Adds the four subcommands with their options to `root`, in the order
// analyze, resolve, commit-dirs, layout.
void augment_subcommands(CommandDef& root);

// Why reading matches back into Cli failed.
struct ReadBackError {
  enum class Kind { kMissingArgument, kMissingSubcommand, kUnrecognizedSubcommand };
  Kind kind;
  std::string message;
};

// Either the parsed command line or how the process must end (help,
// version, or an error with status 2).
struct Cli;
using ParseOutcome = std::variant<Cli, Exit>;

struct Cli {
  Commands command;

  // The complete definition (built afresh on each call): root "tessary-orchestrator" 0.1.0 and the four
  // subcommands.
  static CommandDef definition();

  // Parses `args` (args[0] is the program). Never prints, never exits.
  static ParseOutcome try_parse(const std::vector<std::string>& args);

  // The entry of the program's main: parses argv; on help, version or an
  // error prints the text (stdout for help and version, stderr otherwise)
  // and ends the process with the status (0 or 2).
  static Cli parse(int argc, char** argv);

  // Reads a successful match back into the record.
  static common::Result<Cli, ReadBackError> from_arg_matches(const ArgMatches& matches);

  // Default texts, each computed once per process (thread-safe).
  static const std::string& default_jobs();
  static const std::string& default_seed();
  static const std::string& default_edge_density();
  static const std::string& default_max_symbols_per_file();

  bool operator==(const Cli&) const = default;
};

// The processor count that a process may use: its CPU-affinity set (or the
// online CPUs), lowered to a control-group CPU quota; at least 1; no value
// when nothing can be read.
std::optional<unsigned> available_parallelism();

}  // namespace tessary::cli
