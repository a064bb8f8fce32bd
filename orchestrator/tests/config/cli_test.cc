/*
 * Runs the command-line parser in process on argument lists and checks what comes back. A parse
 * yields either a Cli holding one command from the Commands variant, or an Exit with a status and
 * separate texts for stdout and stderr. Two helpers each demand one of these outcomes and record a
 * test failure on the other, so the tests can compare plain structs and strings. The last tests go
 * beneath the command line, to the step that reads a command out of ArgMatches and to the
 * definition that lists subcommands and defaults.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tessary::cli {
namespace {

// Puts a program path in front, so callers list just the arguments after argv[0]. The usage checks
// expect the name without its directory, which is why a full path is used here.
ParseOutcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/tessary-orchestrator");
  return Cli::try_parse(args);
}

// Fails the test without stopping it when the parser returns an Exit, and prints both of its
// texts. The Analyze returned then is a stand-by value: a caller that asks for another command
// gets std::bad_variant_access from std::get.
Commands command_of(std::vector<std::string> args) {
  ParseOutcome outcome = parse(std::move(args));
  if (const Exit* exit = std::get_if<Exit>(&outcome)) {
    ADD_FAILURE() << "unexpected exit " << exit->status << ": " << exit->err << exit->out;
    return Analyze{};
  }
  return std::get<Cli>(outcome).command;
}

// The reverse of command_of: a successful parse is the failure here. The default Exit lets the
// caller's remaining checks run.
Exit exit_of(std::vector<std::string> args) {
  ParseOutcome outcome = parse(std::move(args));
  if (const Exit* exit = std::get_if<Exit>(&outcome)) return *exit;
  ADD_FAILURE() << "parse succeeded";
  return Exit{};
}

TEST(CliTest, NoArgumentsPrintsHelpToStderrWithStatus2) {
  // The program name is still passed, so this is a bare invocation. It counts as an error: the
  // help text goes to stderr, while an explicit --help writes to stdout with status 0.
  const Exit exit = exit_of({});
  EXPECT_EQ(exit.status, 2);
  EXPECT_TRUE(exit.out.empty());
  EXPECT_NE(exit.err.find("Tessary analysis pipeline orchestrator"), std::string::npos);
  EXPECT_NE(exit.err.find("commit-dirs"), std::string::npos);
}

TEST(CliTest, VersionAndHelpEndWithStatus0OnStdout) {
  for (const char* flag : {"-V", "--version"}) {
    const Exit exit = exit_of({flag});
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.out, "tessary-orchestrator 0.1.0\n");
  }
  // Help can be asked for by flag or by the help subcommand, at the top level or for one command.
  // All six spellings must leave stderr empty.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"help"}, {"help", "layout"}, {"analyze", "-h"}, {"layout", "--help"}}) {
    const Exit exit = exit_of(args);
    EXPECT_EQ(exit.status, 0) << args.back();
    EXPECT_FALSE(exit.out.empty());
    EXPECT_TRUE(exit.err.empty());
  }
}

TEST(CliTest, HelpShowsDescriptionsAndDefaults) {
  const Exit analyze = exit_of({"analyze", "--help"});
  EXPECT_NE(analyze.out.find("Run analysis on a project"), std::string::npos);
  EXPECT_NE(analyze.out.find("-c, --config <CONFIG>"), std::string::npos);
  // Built from default_jobs() and not from a literal, so the check holds whatever number that
  // function returns.
  EXPECT_NE(analyze.out.find("[default: " + Cli::default_jobs() + "]"), std::string::npos);
  EXPECT_NE(analyze.out.find("Usage: tessary-orchestrator analyze"), std::string::npos);

  // The short form stops after the summary. The newline directly after the closing parenthesis
  // shows that the summary loses its full stop, and the second paragraph must be absent.
  const Exit short_layout = exit_of({"layout", "-h"});
  EXPECT_NE(short_layout.out.find("Run the hex-grid layout pipeline (pack → iswap → xswap)\n"), std::string::npos);
  EXPECT_EQ(short_layout.out.find("Two input modes"), std::string::npos);
  EXPECT_NE(short_layout.out.find("[default: 42]"), std::string::npos);
  EXPECT_NE(short_layout.out.find("[default: 1.5]"), std::string::npos);
  EXPECT_NE(short_layout.out.find("[default: 500]"), std::string::npos);

  // The long form keeps the full stop, then a blank line, then the second paragraph.
  const Exit long_layout = exit_of({"layout", "--help"});
  EXPECT_NE(long_layout.out.find("xswap).\n\nTwo input modes (mutually exclusive): * `--synthetic N`"),
            std::string::npos);
}

TEST(CliTest, AnalyzeDefaults) {
  const Commands cmd = command_of({"analyze", "-c", "cfg.yaml"});
  const Analyze& a = std::get<Analyze>(cmd);
  EXPECT_EQ(a.config, "cfg.yaml");
  EXPECT_FALSE(a.socket);
  EXPECT_EQ(a.jobs, std::stoull(Cli::default_jobs()));
  EXPECT_GE(a.jobs, 1u);
  EXPECT_FALSE(a.force);
  // An omitted --resolve-jobs stays empty; it is not filled in from jobs.
  EXPECT_FALSE(a.resolve_jobs);
}

TEST(CliTest, AnalyzeAllOptions) {
  // Mixes the accepted spellings: a value after "=", a value as the next argument, a value
  // attached to a short option (-j7), and a bare flag.
  const Commands cmd =
      command_of({"analyze", "--config=c.yaml", "-s", "/tmp/s.sock", "-j7", "--force", "--resolve-jobs", "3"});
  // The parentheses around the braced value are needed because the preprocessor would otherwise
  // split the macro arguments at its commas.
  EXPECT_EQ(std::get<Analyze>(cmd), (Analyze{"c.yaml", "/tmp/s.sock", 7, true, 3}));
}

TEST(CliTest, ResolveHasNoDefaultJobsAndCommitDirs) {
  // Without -j the job count stays empty, unlike analyze, which takes default_jobs().
  EXPECT_EQ(std::get<Resolve>(command_of({"resolve", "-c", "x"})), (Resolve{"x", std::nullopt, std::nullopt}));
  EXPECT_EQ(std::get<Resolve>(command_of({"resolve", "-c", "x", "-j", "2"})), (Resolve{"x", std::nullopt, 2}));
  EXPECT_EQ(std::get<CommitDirs>(command_of({"commit-dirs", "-c", "x", "--socket", "s"})), (CommitDirs{"x", "s"}));
}

TEST(CliTest, JobsValues) {
  // A leading plus is accepted, and so is zero, although the default is at least 1.
  EXPECT_EQ(std::get<Analyze>(command_of({"analyze", "-c", "x", "--jobs", "+3"})).jobs, 3u);
  EXPECT_EQ(std::get<Analyze>(command_of({"analyze", "-c", "x", "--jobs", "0"})).jobs, 0u);
  // The number must fill the whole value: no sign below zero, no trailing letter, no leading
  // space, not empty. The "=" form of -3 shows that the number itself is refused, not just its
  // likeness to an option. 18446744073709551616 is 2^64, one more than 64 bits can hold. The last
  // two rows repeat the option and leave out its value.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"analyze", "-c", "x", "--jobs", "-3"},
           {"analyze", "-c", "x", "--jobs=-3"},
           {"analyze", "-c", "x", "--jobs", "3x"},
           {"analyze", "-c", "x", "--jobs", ""},
           {"analyze", "-c", "x", "--jobs", " 3"},
           {"analyze", "-c", "x", "--jobs", "18446744073709551616"},
           {"analyze", "-c", "x", "--jobs", "1", "--jobs", "2"},
           {"analyze", "-c", "x", "--jobs"}}) {
    const Exit exit = exit_of(args);
    EXPECT_EQ(exit.status, 2) << args.back();
    EXPECT_NE(exit.err.find("error: "), std::string::npos);
    EXPECT_NE(exit.err.find("Usage: tessary-orchestrator analyze"), std::string::npos);
  }
  // 2^64 - 1 is the largest value accepted, so the limit lies exactly at the 64-bit range.
  EXPECT_EQ(std::get<Analyze>(command_of({"analyze", "-c", "x", "-j", "18446744073709551615"})).jobs,
            18446744073709551615ull);
}

TEST(CliTest, CommandLineErrorsEndWithStatus2) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages are matched as substrings, so a row may give just the telling part. Some rows fix
  // relations between options: for layout, --socket needs --config, and --synthetic excludes
  // --socket. -V is known at the top level but not after analyze. The density rows show that
  // spaces are not trimmed, that "1e" lacks exponent digits and that "." has no digit at all.
  const std::vector<Case> cases{
      {{"analyze"}, "the following required arguments were not provided:\n  --config <CONFIG>"},
      {{"resolve", "-s", "x"}, "--config <CONFIG>"},
      {{"commit-dirs"}, "--config <CONFIG>"},
      {{"bogus"}, "unrecognized subcommand 'bogus'"},
      {{"--bogus"}, "unexpected argument '--bogus'"},
      {{"analyze", "-c", "x", "--bogus"}, "unexpected argument '--bogus'"},
      {{"analyze", "-c", "x", "extra"}, "unexpected argument 'extra'"},
      {{"analyze", "-c", "x", "-v"}, "unexpected argument '-v'"},
      {{"resolve", "-c", "x", "-v"}, "unexpected argument '-v'"},
      {{"analyze", "-c", ""}, "invalid value '' for '--config <CONFIG>'"},
      {{"analyze", "-c", "x", "-c", "y"}, "cannot be used multiple times"},
      {{"analyze", "-c", "x", "--force", "--force"}, "cannot be used multiple times"},
      {{"analyze", "-c", "x", "--force=yes"}, "unexpected value 'yes'"},
      {{"analyze", "-V"}, "unexpected argument '-V'"},
      {{"layout", "--socket", "s"}, "--config <CONFIG>"},
      {{"layout", "--synthetic", "5", "--socket", "s", "--config", "c"}, "cannot be used with"},
      {{"layout", "--edge-density", "abc"}, "invalid value 'abc' for '--edge-density <EDGE_DENSITY>'"},
      {{"layout", "--edge-density", " 1"}, "invalid value"},
      {{"layout", "--edge-density", "1e"}, "invalid value"},
      {{"layout", "--edge-density", "."}, "invalid value"},
      {{"help", "bogus"}, "unrecognized subcommand 'bogus'"},
  };
  for (const Case& c : cases) {
    const Exit exit = exit_of(c.args);
    EXPECT_EQ(exit.status, 2) << c.message;
    EXPECT_TRUE(exit.out.empty());
    EXPECT_NE(exit.err.find(c.message), std::string::npos) << exit.err;
  }
}

TEST(CliTest, LayoutDefaultsAndRelations) {
  const Layout synthetic = std::get<Layout>(command_of({"layout", "--synthetic", "10"}));
  // Starts from a default Layout and sets one field, so every option left out must parse to the
  // struct's own default.
  Layout expected;
  expected.synthetic = 10;
  EXPECT_EQ(synthetic, expected);
  EXPECT_EQ(synthetic.seed, 42u);
  EXPECT_EQ(synthetic.edge_density, 1.5f);
  EXPECT_EQ(synthetic.max_symbols_per_file, 500u);

  // No options pass the parser; the run-time check belongs to the layout run.
  EXPECT_EQ(std::get<Layout>(command_of({"layout"})), Layout{});
  // --config alone goes with --synthetic; the conflict in the error table comes from --socket.
  const Layout with_config = std::get<Layout>(command_of({"layout", "--synthetic", "3", "--config", "c"}));
  EXPECT_EQ(with_config.config, "c");
  const Layout live = std::get<Layout>(command_of({"layout", "-s", "s", "-c", "c", "-v", "--commit", "--pack-only",
                                                   "--seed", "7", "--dump-json", "o.json",
                                                   "--max-symbols-per-file", "9"}));
  EXPECT_EQ(live.socket, "s");
  EXPECT_TRUE(live.verbose && live.commit && live.pack_only);
  EXPECT_EQ(live.seed, 7u);
  EXPECT_EQ(live.dump_json, "o.json");
  EXPECT_EQ(live.max_symbols_per_file, 9u);
}

TEST(CliTest, EdgeDensityValues) {
  const auto density = [](const std::string& v) {
    return std::get<Layout>(command_of({"layout", "--edge-density", v})).edge_density;
  };
  EXPECT_EQ(density("2"), 2.0f);
  // A plus sign and a missing digit before the point are both allowed.
  EXPECT_EQ(density("+.5"), 0.5f);
  EXPECT_EQ(density("3."), 3.0f);
  // A value beginning with "-" needs the "=" form, or it reads as an option.
  EXPECT_EQ(std::get<Layout>(command_of({"layout", "--edge-density=-1e2"})).edge_density, -100.0f);
  EXPECT_TRUE(std::isinf(density("INFinity")));
  // NaN compares unequal to itself, so an equality check could not succeed here.
  EXPECT_TRUE(std::isnan(density("NaN")));
}

TEST(CliTest, NonUtf8PathsPassUnchanged) {
  // The bytes 0xFF and 0xFE cannot occur in UTF-8, so any decoding or replacement on the way would
  // alter the string.
  const std::string bytes = "cfg\xff\xfe.yaml";
  EXPECT_EQ(std::get<Analyze>(command_of({"analyze", "-c", bytes})).config, bytes);
  EXPECT_EQ(std::get<Layout>(command_of({"layout", "--dump-json", bytes})).dump_json, bytes);
  EXPECT_EQ(std::get<CommitDirs>(command_of({"commit-dirs", "-c", "x", "-s", bytes})).socket, bytes);
}

TEST(CliTest, ProgramNameInUsageComesFromArgv0) {
  // Calls try_parse directly because the parse helper fixes argv[0]. The usage line shows the last
  // path component, my-orch.
  const Exit exit = std::get<Exit>(Cli::try_parse({"./bin/my-orch", "analyze"}));
  EXPECT_NE(exit.err.find("Usage: my-orch analyze"), std::string::npos);
  // A program name that is not UTF-8 is replaced by the built-in name.
  const Exit bad = std::get<Exit>(Cli::try_parse({"\xff\xfe", "analyze"}));
  EXPECT_NE(bad.err.find("Usage: tessary-orchestrator analyze"), std::string::npos);
  // The version line keeps the built-in name even when argv[0] differs.
  const Exit version = std::get<Exit>(Cli::try_parse({"my-orch", "-V"}));
  EXPECT_EQ(version.out, "tessary-orchestrator 0.1.0\n");
}

TEST(CliTest, ReadBackErrors) {
  // Built by hand, since the parser itself stops an empty command line or an unknown subcommand
  // before this step.
  ArgMatches none;
  auto missing = Cli::from_arg_matches(none);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "a subcommand is required but one was not provided");

  ArgMatches unknown;
  unknown.subcommand = "frobnicate";
  EXPECT_EQ(Cli::from_arg_matches(unknown).error().message, "the subcommand 'frobnicate' wasn't recognized");

  ArgMatches layout;
  layout.subcommand = "layout";
  // Other keys are absent too, but edge_density is the one reported, by its underscore key and not
  // as --edge-density.
  layout.values = {{"pack_only", false}, {"seed", 42ull}};
  const auto partial = Cli::from_arg_matches(layout);
  ASSERT_FALSE(partial.ok());
  EXPECT_EQ(partial.error().kind, ReadBackError::Kind::kMissingArgument);
  EXPECT_EQ(partial.error().message, "the following required argument was not provided: edge_density");
}

TEST(CliTest, DefinitionListsSubcommandsInOrder) {
  const CommandDef def = Cli::definition();
  // Stops the test on a wrong count, since the lines below index up to 3.
  ASSERT_EQ(def.subcommands.size(), 4u);
  EXPECT_EQ(def.subcommands[0].name, "analyze");
  EXPECT_EQ(def.subcommands[1].name, "resolve");
  EXPECT_EQ(def.subcommands[2].name, "commit-dirs");
  EXPECT_EQ(def.subcommands[3].name, "layout");
  EXPECT_EQ(Cli::default_seed(), "42");
  EXPECT_EQ(Cli::default_edge_density(), "1.5");
  EXPECT_EQ(Cli::default_max_symbols_per_file(), "500");
}

}  // namespace
}  // namespace tessary::cli
