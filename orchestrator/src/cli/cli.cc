/*
 * Describes the command line as data and turns a matched argument list into one typed record.
 * Builder functions make a definition for each subcommand, match_args checks the arguments against
 * it, and a reader for the chosen subcommand copies the values into its struct. The two halves are
 * tied together only by the option id strings, so an id changed in a builder must change in its
 * reader too. Help, version and errors travel as an Exit value up to Cli::parse, the one place
 * that prints and ends the process. The processor count found at the end supplies the default
 * number of analysis jobs.
 */
#include "cli/cli.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

namespace tessary::cli {

namespace {

// Shared by analyze, resolve and commit-dirs. The layout subcommand has its own wording because
// the option is not always required there.
constexpr const char* kConfigHelp = "Path to tessary.config.yaml";
// Becomes the after_help text of the root definition. It spells out option, file and subcommand
// names by hand, so renaming any of them means editing this text as well.
constexpr const char* kGettingStarted =
    "Analysing your own repository:\n"
    "  1. Start the database server:  quor-server ~/.local/share/tessary/default.quor &\n"
    "  2. Write <repo>/tessary.config.yaml, for example:\n"
    "       root: .\n"
    "       include: [\"src/**/*.rs\", \"lib/**/*.rb\", \"**/*.py\"]\n"
    "       exclude: [\"**/target/**\"]\n"
    "  3. mkdir <repo>/.tessary   (optional: keeps the state of incremental runs and a profile log)\n"
    "  4. tessary-orchestrator analyze --config <repo>/tessary.config.yaml\n"
    "Run it again after editing files: only changed files are analysed. The socket is /tmp/quor.sock unless\n"
    "--socket or `quor_socket` in the configuration names another.\n"
    "From a source checkout, `bash scripts/run.sh <repo>` does all of this and shows two queries of the graph.\n";
constexpr const char* kSocketHelp = "Path to QUOR unix socket";
// Used for two differently named options: --resolve-jobs of analyze and --jobs of resolve.
constexpr const char* kResolveJobsHelp =
    "Requested resolve-worker count. NOTE: resolution currently runs single-worker (per-file streaming); a "
    "value other than 1 has no effect and a notice is printed";

// Base of the option builders. It leaves the option not required, without a default, conflicts or
// requirements; the wrappers below or the caller add those. A short_name of 0 stands for no short
// form.
OptionDef value_option(std::string id, std::string long_name, char short_name, std::string value_name,
                       ValueType type, std::string help) {
  OptionDef opt;
  opt.id = std::move(id);
  opt.long_name = std::move(long_name);
  opt.short_name = short_name;
  opt.value_name = std::move(value_name);
  opt.type = type;
  opt.help = std::move(help);
  return opt;
}

OptionDef flag_option(std::string id, std::string long_name, char short_name, std::string help) {
  return value_option(std::move(id), std::move(long_name), short_name, "", ValueType::kFlag, std::move(help));
}

// Takes the option by value and hands back the changed copy, so that it can be wrapped around
// value_option inside a braced option list. with_default works the same way.
OptionDef required(OptionDef opt) {
  opt.required = true;
  return opt;
}

// Stores the function, not its text, so building a definition does not yet compute the default.
// This matters for default_jobs, which has to inspect the system, while the definition is rebuilt
// on each call.
OptionDef with_default(OptionDef opt, const std::string& (*text)()) {
  opt.default_text = [text] { return text(); };
  return opt;
}

// Ids use underscores and long names use hyphens, as in resolve_jobs and --resolve-jobs;
// read_analyze looks values up by id. The socket and resolve_jobs options have neither a default
// nor the required mark, so their fields stay empty when not given.
SubcommandDef analyze_def() {
  return SubcommandDef{
      "analyze",
      "Run analysis on a project",
      "",
      {required(value_option("config", "config", 'c', "CONFIG", ValueType::kPath, kConfigHelp)),
       value_option("socket", "socket", 's', "SOCKET", ValueType::kPath, kSocketHelp),
       with_default(value_option("jobs", "jobs", 'j', "JOBS", ValueType::kUnsigned, "Number of parallel analysis jobs"),
                    &Cli::default_jobs),
       flag_option("force", "force", 0, "Force re-analysis of all files (ignore mtime)"),
       value_option("resolve_jobs", "resolve-jobs", 0, "RESOLVE_JOBS", ValueType::kUnsigned, kResolveJobsHelp)}};
}

// Here --jobs has no default, unlike in analyze, so the reader can tell an omitted count from a
// given one.
SubcommandDef resolve_def() {
  return SubcommandDef{"resolve",
                       "Re-run resolution phase on an already-analyzed database",
                       "",
                       {required(value_option("config", "config", 'c', "CONFIG", ValueType::kPath, kConfigHelp)),
                        value_option("socket", "socket", 's', "SOCKET", ValueType::kPath, kSocketHelp),
                        value_option("jobs", "jobs", 'j', "JOBS", ValueType::kUnsigned, kResolveJobsHelp)}};
}

SubcommandDef commit_dirs_def() {
  return SubcommandDef{
      "commit-dirs",
      "Commit only DIRECTORY/FILE structural nodes (fast, skips analysis). Uses the discovered file list from the "
      "config to build the directory tree and upsert structural nodes into the existing QUOR",
      "",
      {required(value_option("config", "config", 'c', "CONFIG", ValueType::kPath, kConfigHelp)),
       value_option("socket", "socket", 's', "SOCKET", ValueType::kPath, kSocketHelp)}};
}

SubcommandDef layout_def() {
  OptionDef synthetic = value_option("synthetic", "synthetic", 0, "SYNTHETIC", ValueType::kUnsigned,
                                     "Use a synthetic tree of N leaves. Mutually exclusive with `--socket`");
  // The lists hold option ids, not long names. This conflict is declared on both options, so the
  // two lists must be changed together.
  synthetic.conflicts_with = {"socket"};
  OptionDef socket = value_option(
      "socket", "socket", 's', "SOCKET", ValueType::kPath,
      "Path to QUOR unix socket. Mutually exclusive with `--synthetic`. Requires `--config` so callers explicitly "
      "bind the layout run to a project; the config defaults wiring is intentionally out of scope for this step");
  // The requirement runs one way: --socket needs --config, but --config may be given without
  // --socket.
  socket.requires_ids = {"config"};
  socket.conflicts_with = {"synthetic"};
  // The only definition here with a separate long help text; the others pass an empty string and
  // so fall back to the short one.
  return SubcommandDef{
      "layout",
      "Run the hex-grid layout pipeline (pack → iswap → xswap)",
      "Run the hex-grid layout pipeline (pack → iswap → xswap).\n\nTwo input modes (mutually exclusive): * "
      "`--synthetic N` — generate a deterministic N-leaf fixture in memory. Useful for benchmarks and "
      "visualisation dry-runs. * `--socket <path> --config <path>` — load real graph data from a live QUOR. "
      "MODULE nodes become leaves, MODULE→MODULE DEPENDS_ON edges become layout edges.",
      {synthetic, socket,
       value_option("config", "config", 'c', "CONFIG", ValueType::kPath,
                    "Path to tessary.config.yaml. Required when `--socket` is given"),
       flag_option("pack_only", "pack-only", 0, "Skip iswap and xswap (raw pack only — fast, no optimisation)"),
       with_default(value_option("seed", "seed", 0, "SEED", ValueType::kUnsigned,
                                 "Random seed for synthetic tree generation. Same seed → identical output bytes"),
                    &Cli::default_seed),
       with_default(value_option("edge_density", "edge-density", 0, "EDGE_DENSITY", ValueType::kFloat32,
                                 "Average edges per leaf (default 1.5× leaves)"),
                    &Cli::default_edge_density),
       value_option("dump_json", "dump-json", 0, "DUMP_JSON", ValueType::kPath,
                    "Dump final coords + stats as pretty JSON to this file. Schema: `{ \"coords\": { \"<path>\": { "
                    "\"q\": i32, \"r\": i32 }, ... }, \"stats\": {...} }`"),
       flag_option("commit", "commit", 0,
                   "Write `LAYOUT_POSITION` edges back to QUOR after computing the layout. Each MODULE node gets one "
                   "edge to a synthetic `HEX::<q>,<r>` id, with metadata `{\"_source\":\"layout-pack\"}`. Requires "
                   "`--socket` (the layout must come from QUOR to be committable). Ignored with `--synthetic` — a "
                   "warning is printed and the commit is skipped"),
       flag_option("verbose", "verbose", 'v', "Print per-folder torn details in the validation report"),
       with_default(value_option("max_symbols_per_file", "max-symbols-per-file", 0, "MAX_SYMBOLS_PER_FILE",
                                 ValueType::kUnsigned,
                                 "Per-file hard-cap on placeable symbols. Files exceeding the cap keep only the top-N "
                                 "by degree (ties broken by name, then semantic id). Skipped symbols get no "
                                 "LAYOUT_POSITION edge; the GUI renders a red badge on the file's hull. Raise at your "
                                 "own risk — very large files saturate the atlas at high zoom"),
                    &Cli::default_max_symbols_per_file)}};
}

// Reads typed fields of one subcommand's matches; the first missing
// non-optional field ends the reading.
class FieldReader {
 public:
  explicit FieldReader(const ArgMatches& matches) : matches_(matches) {}

  // T must be exactly one of the ArgValue alternatives. A value stored under another type gives an
  // empty result, the same as an absent id, so the type asked for has to agree with the ValueType
  // in the definition.
  template <class T>
  std::optional<T> optional(const std::string& id) const {
    const auto it = matches_.values.find(id);
    if (it == matches_.values.end()) return std::nullopt;
    if (const T* v = std::get_if<T>(&it->second)) return *v;
    return std::nullopt;
  }

  template <class T>
  common::Result<T, ReadBackError> need(const std::string& id) const {
    // Tests whether a value is present, not what it is, so a flag stored as false is still a
    // success.
    if (auto v = optional<T>(id)) return *v;
    return common::fail(ReadBackError{ReadBackError::Kind::kMissingArgument,
                                      "the following required argument was not provided: " + id});
  }

  // Reads as unsigned long long and then converts, because uint64_t can be a different type
  // (unsigned long on 64-bit Linux) that the variant does not list, and std::get_if would not
  // compile for it.
  std::optional<uint64_t> optional_u64(const std::string& id) const {
    const auto v = optional<unsigned long long>(id);
    return v ? std::optional<uint64_t>(*v) : std::nullopt;
  }

 private:
  const ArgMatches& matches_;
};

common::Result<Commands, ReadBackError> read_analyze(const FieldReader& r) {
  Analyze a;
  TRY_ASSIGN(a.config, r.need<std::string>("config"));
  a.socket = r.optional<std::string>("socket");
  // Read as a needed field because analyze_def gives it a default, so a value is expected even
  // when the option is omitted.
  TRY_ASSIGN(a.jobs, r.need<unsigned long long>("jobs"));
  // Flags go through need as well, so the matches must hold a bool for a flag that was not given;
  // a missing entry ends in kMissingArgument.
  TRY_ASSIGN(a.force, r.need<bool>("force"));
  a.resolve_jobs = r.optional_u64("resolve_jobs");
  return Commands(a);
}

common::Result<Commands, ReadBackError> read_resolve(const FieldReader& r) {
  Resolve a;
  TRY_ASSIGN(a.config, r.need<std::string>("config"));
  a.socket = r.optional<std::string>("socket");
  // Stays empty when the option is omitted, since resolve_def sets no default.
  a.jobs = r.optional_u64("jobs");
  return Commands(a);
}

common::Result<Commands, ReadBackError> read_commit_dirs(const FieldReader& r) {
  CommitDirs a;
  TRY_ASSIGN(a.config, r.need<std::string>("config"));
  a.socket = r.optional<std::string>("socket");
  return Commands(a);
}

common::Result<Commands, ReadBackError> read_layout(const FieldReader& r) {
  Layout a;
  a.synthetic = r.optional_u64("synthetic");
  a.socket = r.optional<std::string>("socket");
  // Optional here, unlike in the other readers, because a synthetic run works without a
  // configuration.
  a.config = r.optional<std::string>("config");
  TRY_ASSIGN(a.pack_only, r.need<bool>("pack_only"));
  TRY_ASSIGN(a.seed, r.need<unsigned long long>("seed"));
  TRY_ASSIGN(a.edge_density, r.need<float>("edge_density"));
  a.dump_json = r.optional<std::string>("dump_json");
  TRY_ASSIGN(a.commit, r.need<bool>("commit"));
  TRY_ASSIGN(a.verbose, r.need<bool>("verbose"));
  TRY_ASSIGN(a.max_symbols_per_file, r.need<unsigned long long>("max_symbols_per_file"));
  return Commands(a);
}

// Whole CPUs that a cgroup v2 "cpu.max" or v1 cfs quota allows, if any.
std::optional<unsigned> cgroup_cpu_limit() {
  // Each line has the form id:controllers:path. The first line that leads to a usable quota
  // decides; a line whose files cannot be read or set no limit is passed over and the search goes
  // on.
  std::ifstream cgroup("/proc/self/cgroup");
  std::string line;
  while (std::getline(cgroup, line)) {
    // The v2 entry has id 0 and no controllers. For "0::/work" the text from position 3 is
    // "/work", giving /sys/fs/cgroup/work/cpu.max.
    if (line.rfind("0::", 0) == 0) {
      std::ifstream max("/sys/fs/cgroup" + line.substr(3) + "/cpu.max");
      std::string quota;
      long long period = 0;
      // The quota is read as text because the file holds the word "max" when there is no limit.
      // The period check also prevents a division by zero.
      if (max >> quota >> period && quota != "max" && period > 0) {
        const long long q = std::atoll(quota.c_str());
        // Rounds down but never below 1: "250000 100000" gives 2, and "50000 100000" gives 0,
        // raised to 1.
        if (q > 0) return static_cast<unsigned>(std::max(1LL, q / period));
      }
    } else if (line.find(":cpu,cpuacct:") != std::string::npos || line.find(":cpu:") != std::string::npos) {
      const std::string rel = line.substr(line.rfind(':') + 1);
      // The v1 controller may be mounted under either name, so both are tried. A quota of -1 means
      // no limit and fails the test for a positive quota.
      for (const char* base : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
        std::ifstream q(std::string(base) + rel + "/cpu.cfs_quota_us");
        std::ifstream p(std::string(base) + rel + "/cpu.cfs_period_us");
        long long quota = 0, period = 0;
        if (q >> quota && p >> period && quota > 0 && period > 0) {
          return static_cast<unsigned>(std::max(1LL, quota / period));
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

void augment_subcommands(CommandDef& root) {
  // The name in each definition must also appear in the chain of comparisons in from_arg_matches,
  // or a matched subcommand ends as unrecognized.
  root.subcommands.push_back(analyze_def());
  root.subcommands.push_back(resolve_def());
  root.subcommands.push_back(commit_dirs_def());
  root.subcommands.push_back(layout_def());
}

CommandDef Cli::definition() {
  // Values follow the member order of CommandDef; the empty braces are the subcommand list, filled
  // by the next call.
  CommandDef root{"tessary-orchestrator", "0.1.0", "Tessary analysis pipeline orchestrator", {}, kGettingStarted};
  augment_subcommands(root);
  return root;
}

common::Result<Cli, ReadBackError> Cli::from_arg_matches(const ArgMatches& matches) {
  if (!matches.subcommand) {
    return common::fail(ReadBackError{ReadBackError::Kind::kMissingSubcommand,
                                      "a subcommand is required but one was not provided"});
  }
  const std::string& name = *matches.subcommand;
  const FieldReader reader(matches);
  // Only the reader of the matching name runs. The last branch names the full Result type because
  // the branches of a conditional expression need a common type.
  common::Result<Commands, ReadBackError> command =
      name == "analyze"       ? read_analyze(reader)
      : name == "resolve"     ? read_resolve(reader)
      : name == "commit-dirs" ? read_commit_dirs(reader)
      : name == "layout"      ? read_layout(reader)
                              : common::Result<Commands, ReadBackError>(common::fail(ReadBackError{
                                    ReadBackError::Kind::kUnrecognizedSubcommand,
                                    fmt::format("the subcommand '{}' wasn't recognized", name)}));
  if (!command.ok()) return common::fail(std::move(command).error());
  return Cli{std::move(command).value()};
}

ParseOutcome Cli::try_parse(const std::vector<std::string>& args) {
  auto matched = match_args(definition(), args);
  // Help, version and command-line errors leave here, before any field is read.
  if (auto* exit = std::get_if<Exit>(&matched)) return *exit;
  auto cli = from_arg_matches(std::get<ArgMatches>(matched));
  if (!cli.ok()) {
    const std::string subcommand = std::get<ArgMatches>(matched).subcommand.value_or("");
    // A failed read-back is reported in the same form as any other command-line error. Without a
    // chosen subcommand the name is empty, which selects the root usage.
    return format_error(definition(), display_name(definition(), args), subcommand, cli.error().message);
  }
  return std::move(cli).value();
}

Cli Cli::parse(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  ParseOutcome outcome = try_parse(args);
  // The only path that returns to the caller; everything below ends in std::exit.
  if (auto* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
  const Exit& exit = std::get<Exit>(outcome);
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(exit.status);
}

std::optional<unsigned> available_parallelism() {
  unsigned count = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  // Process id 0 means the caller itself. The call fails when the kernel's CPU mask is larger than
  // cpu_set_t, and the count of online processors is used instead.
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    count = static_cast<unsigned>(CPU_COUNT(&set));
  } else {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) count = static_cast<unsigned>(online);
  }
  // Without a processor count the quota is not consulted, and default_jobs falls back to 4.
  if (count == 0) return std::nullopt;
  // A quota can only lower the count: 8 processors with a limit of 2 give 2, while 2 processors
  // with a limit of 4 stay at 2.
  if (const auto limit = cgroup_cpu_limit()) count = std::min(count, *limit);
  return std::max(count, 1u);
}

// The count is taken at the first call and kept, so later changes of affinity or quota do not
// alter the default. The returned reference stays valid because the text is static.
const std::string& Cli::default_jobs() {
  static const std::string text = std::to_string(available_parallelism().value_or(4));
  return text;
}

// Layout initialises its seed, edge_density and max_symbols_per_file members with the same numbers
// as this and the next two functions. A parsed command line uses these texts and a directly built
// Layout uses the initialisers, so change both together.
const std::string& Cli::default_seed() {
  static const std::string text = "42";
  return text;
}

const std::string& Cli::default_edge_density() {
  static const std::string text = "1.5";
  return text;
}

const std::string& Cli::default_max_symbols_per_file() {
  static const std::string text = "500";
  return text;
}

}  // namespace tessary::cli
