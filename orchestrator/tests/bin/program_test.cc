// Starts the tessary-orchestrator program with various command lines and
// checks its standard output, standard error and exit status.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "program_run.h"

namespace tessary {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using testing_support::ProgramRun;

// Starts the binary that the build names in TESSARY_ORCHESTRATOR_PATH. The program name is a
// separate argument, so a test can present that same binary under another name.
ProgramRun run_program(const std::vector<std::string>& args,
                       const std::string& program_name = "tessary-orchestrator") {
  return testing_support::run_program(TESSARY_ORCHESTRATOR_PATH, args, program_name);
}

// Labels a failing case with its command line. The brackets keep empty arguments visible:
// {"analyze", "-c", ""} becomes "[analyze][-c][]".
std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args) text += "[" + arg + "]";
  return text;
}

TEST(ProgramTest, VersionPrintsNameAndVersionOnStdout) {
  // The first element spells out its type because the braced list needs one to deduce from; {"-V"}
  // alone has no type.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--version"}, {"-V"}}) {
    const ProgramRun run = run_program(args);
    EXPECT_EQ(run.status, 0) << joined(args);
    EXPECT_EQ(run.out, "tessary-orchestrator 0.1.0\n") << joined(args);
    EXPECT_THAT(run.err, IsEmpty()) << joined(args);
  }
}

TEST(ProgramTest, VersionLineKeepsItsNameWhateverTheProgramIsCalled) {
  // Both the directory and the file name are changed here, yet the version line is fixed text.
  // Usage lines follow the name instead, as UsageLinesNameTheProgramAsStarted checks.
  const ProgramRun run = run_program({"--version"}, "/some/dir/renamed");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, "tessary-orchestrator 0.1.0\n");
}

TEST(ProgramTest, NoArgumentsPrintsHelpOnStderrWithStatus2) {
  // An empty command line counts as a usage error, hence status 2 and stderr, but the text is that
  // of the root help, which --help prints on stdout with status 0.
  const ProgramRun run = run_program({});
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.out, IsEmpty());
  EXPECT_THAT(run.err, HasSubstr("Tessary analysis pipeline orchestrator"));
  EXPECT_THAT(run.err, HasSubstr("Usage: tessary-orchestrator <COMMAND>"));
  EXPECT_THAT(run.err, HasSubstr("analyze"));
}

// Help texts: every form prints to stdout, nothing to stderr, status 0.
struct HelpCase {
  std::vector<std::string> args;
  // Pieces that must each occur somewhere in stdout. Their order and the text between them are not
  // checked, so the layout of the help can change freely.
  std::vector<std::string> expected;
};

TEST(ProgramTest, HelpOfRootAndEverySubcommand) {
  const std::vector<std::string> root = {"Tessary analysis pipeline orchestrator",
                                         "Usage: tessary-orchestrator <COMMAND>",
                                         "analyze",
                                         "resolve",
                                         "commit-dirs",
                                         "layout",
                                         "-V, --version",
                                         "Analysing your own repository:",
                                         "tessary-orchestrator analyze --config <repo>/tessary.config.yaml",
                                         "bash scripts/run.sh <repo>"};
  const std::vector<std::string> analyze = {"Run analysis on a project",
                                            "Usage: tessary-orchestrator analyze",
                                            "-c, --config <CONFIG>",
                                            "Path to tessary.config.yaml",
                                            "-s, --socket <SOCKET>",
                                            "Path to QUOR unix socket",
                                            "-j, --jobs <JOBS>",
                                            "Number of parallel analysis jobs",
                                            "--force",
                                            "Force re-analysis of all files (ignore mtime)",
                                            "--resolve-jobs <RESOLVE_JOBS>",
                                            "-h, --help"};
  const std::vector<std::string> resolve = {"Re-run resolution phase on an already-analyzed database",
                                            "Usage: tessary-orchestrator resolve", "-c, --config <CONFIG>",
                                            "-j, --jobs <JOBS>"};
  const std::vector<std::string> commit_dirs = {"Usage: tessary-orchestrator commit-dirs",
                                                "-c, --config <CONFIG>", "-s, --socket <SOCKET>"};
  // The defaults 42, 1.5 and 500 are part of the expected text, so changing one in the program
  // means changing it here too.
  const std::vector<std::string> layout = {"Usage: tessary-orchestrator layout",
                                           "--synthetic <SYNTHETIC>",
                                           "--pack-only",
                                           "--seed <SEED>",
                                           "[default: 42]",
                                           "--edge-density <EDGE_DENSITY>",
                                           "[default: 1.5]",
                                           "--dump-json <DUMP_JSON>",
                                           "--commit",
                                           "-v, --verbose",
                                           "--max-symbols-per-file <MAX_SYMBOLS_PER_FILE>",
                                           "[default: 500]"};
  // Each command is asked for help in several spellings that share one list, so that every
  // spelling has to meet the same expectations.
  const std::vector<HelpCase> cases = {
      {{"-h"}, root},
      {{"--help"}, root},
      {{"help"}, root},
      {{"analyze", "-h"}, analyze},
      {{"analyze", "--help"}, analyze},
      {{"help", "analyze"}, analyze},
      {{"resolve", "-h"}, resolve},
      {{"help", "resolve"}, resolve},
      {{"commit-dirs", "--help"}, commit_dirs},
      {{"help", "commit-dirs"}, commit_dirs},
      {{"layout", "-h"}, layout},
      {{"layout", "--help"}, layout},
      {{"help", "layout"}, layout},
      // Help wins over a missing required option.
      {{"analyze", "--help", "--jobs", "3"}, analyze},
  };
  for (const HelpCase& help : cases) {
    const ProgramRun run = run_program(help.args);
    EXPECT_EQ(run.status, 0) << joined(help.args);
    EXPECT_THAT(run.err, IsEmpty()) << joined(help.args);
    for (const std::string& text : help.expected) EXPECT_THAT(run.out, HasSubstr(text)) << joined(help.args);
  }
}

TEST(ProgramTest, AnalyzeHelpShowsTheJobsDefault) {
  const ProgramRun run = run_program({"analyze", "-h"});
  // The text stops before the number so that the test does not depend on the value of the default.
  EXPECT_THAT(run.out, HasSubstr("Number of parallel analysis jobs [default: "));
  // resolve has no default for --jobs.
  const ProgramRun resolve = run_program({"resolve", "-h"});
  EXPECT_THAT(resolve.out, Not(HasSubstr("[default:")));
}

// Usage errors: message on stderr naming the problem, nothing on stdout,
// status 2, and no command run.
struct UsageErrorCase {
  std::vector<std::string> args;
  // A piece of the message that names the culprit: the offending word or value, or the option in
  // its help spelling, such as "--jobs <JOBS>".
  std::string expected_in_stderr;
};

TEST(ProgramTest, UsageErrorsEndWithStatus2) {
  // 18446744073709551616 is 2^64, one more than a 64-bit unsigned number can hold. An empty value
  // is refused just as a missing one is. Giving -j twice is an error; the second value does not
  // replace the first. layout asks for --config once --socket is given, and refuses --synthetic
  // next to those two.
  const std::vector<UsageErrorCase> cases = {
      {{"frobnicate"}, "frobnicate"},
      {{"--bogus"}, "--bogus"},
      {{"help", "frobnicate"}, "frobnicate"},
      {{"analyze", "-c", "x", "extra"}, "extra"},
      {{"analyze"}, "--config <CONFIG>"},
      {{"resolve"}, "--config <CONFIG>"},
      {{"commit-dirs"}, "--config <CONFIG>"},
      {{"analyze", "-c"}, "--config <CONFIG>"},
      {{"analyze", "-c", ""}, "--config <CONFIG>"},
      {{"analyze", "-c", "x", "--jobs", "-3"}, "--jobs <JOBS>"},
      {{"analyze", "-c", "x", "--jobs=-3"}, "-3"},
      {{"analyze", "-c", "x", "--jobs", "3x"}, "3x"},
      {{"analyze", "-c", "x", "--jobs", ""}, "--jobs <JOBS>"},
      {{"analyze", "-c", "x", "-j", "1", "-j", "2"}, "--jobs <JOBS>"},
      {{"analyze", "-c", "x", "--jobs", "18446744073709551616"}, "18446744073709551616"},
      {{"analyze", "-c", "x", "-v"}, "-v"},
      {{"resolve", "-c", "x", "-v"}, "-v"},
      {{"commit-dirs", "-c", "x", "--force"}, "--force"},
      {{"analyze", "-c", "x", "--version"}, "--version"},
      {{"layout", "--socket", "s"}, "--config <CONFIG>"},
      {{"layout", "--synthetic", "1", "--socket", "s", "--config", "c"}, "--synthetic"},
      {{"layout", "--edge-density", "abc"}, "abc"},
      {{"layout", "--seed", "+"}, "--seed <SEED>"},
      {{"layout", "--dump-json", ""}, "--dump-json <DUMP_JSON>"},
  };
  for (const UsageErrorCase& usage : cases) {
    const ProgramRun run = run_program(usage.args);
    EXPECT_EQ(run.status, 2) << joined(usage.args);
    EXPECT_THAT(run.out, IsEmpty()) << joined(usage.args);
    EXPECT_THAT(run.err, StartsWith("error: ")) << joined(usage.args);
    EXPECT_THAT(run.err, HasSubstr(usage.expected_in_stderr)) << joined(usage.args);
    EXPECT_THAT(run.err, HasSubstr("Usage: tessary-orchestrator")) << joined(usage.args);
    // "pipeline" stands in the first line of the root help, so its absence shows that an error
    // prints the usage line without the full help text.
    EXPECT_THAT(run.err, Not(HasSubstr("pipeline"))) << joined(usage.args);
  }
}

TEST(ProgramTest, UsageLinesNameTheProgramAsStarted) {
  // Leaving out --config provokes the usage error. Of the path, just the last component "renamed"
  // reaches the usage line.
  const ProgramRun run = run_program({"analyze"}, "/opt/tools/renamed");
  EXPECT_EQ(run.status, 2);
  EXPECT_THAT(run.err, HasSubstr("Usage: renamed analyze"));
}

// A command line that parses reaches its command. The commands load their
// configuration first: a missing file is an error with its cause, status 1.
TEST(ProgramTest, ParsedCommandsRunAndReportErrorsWithTheirCauses) {
  // missing.yaml is relative and must not exist in the directory where the test runs. "+3" is
  // accepted as a number, unlike the "-3" and the lone "+" among the usage errors.
  const std::vector<std::vector<std::string>> cases = {
      {"analyze", "-c", "missing.yaml"},
      {"analyze", "--config", "missing.yaml", "--socket", "s", "-j", "+3", "--force", "--resolve-jobs", "1"},
      {"resolve", "-c", "missing.yaml"},
      {"commit-dirs", "-c", "missing.yaml", "-s", "s"},
  };
  for (const std::vector<std::string>& args : cases) {
    const ProgramRun run = run_program(args);
    EXPECT_EQ(run.status, 1) << joined(args);
    // The whole of stderr is compared. A single cause stands without a number; the next test shows
    // the numbering used for two.
    EXPECT_EQ(run.err, "Error: Failed to read config: missing.yaml\n\nCaused by:\n    No such file or directory\n")
        << joined(args);
  }
}

// An unreachable server: the message names the socket, then two numbered
// causes (the client's error and the system's).
TEST(ProgramTest, AnUnreachableServerShowsNumberedCauses) {
  std::string dir = ::testing::TempDir() + "orchproj-XXXXXX";
  // mkdtemp replaces the X characters in place, which is why dir is a mutable string and its
  // data() is passed. Later paths are built from the result, so a failure ends the test here.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  std::ofstream(dir + "/tessary.config.yaml") << "root: .\ninclude: [\"**/*.txt\"]\n";
  // This file gives the include pattern something to match. Without it the program would stop at
  // the warning checked below and would not try to connect.
  std::ofstream(dir + "/a.txt") << "a";
  const std::string socket = dir + "/none.sock";
  const ProgramRun run = run_program({"analyze", "-c", dir + "/tessary.config.yaml", "-s", socket});
  EXPECT_EQ(run.status, 1);
  // The headline is followed by cause 0, which repeats it with the system's reason appended, and
  // by cause 1, which is that reason alone.
  EXPECT_EQ(run.err, "Error: Failed to connect to QUOR at " + socket + "\n\nCaused by:\n    0: Failed to connect to QUOR at " +
                         socket + ": No such file or directory\n    1: No such file or directory\n");
  // Log lines go to stdout, which leaves stderr to the error report; the exact comparison above
  // depends on that.
  EXPECT_THAT(run.out, HasSubstr("INFO tessary_orchestrator: Starting analysis"));
  EXPECT_THAT(run.out, Not(HasSubstr("DEBUG")));

  // Nothing discovered: a warning and success, without connecting.
  std::ofstream(dir + "/tessary.config.yaml") << "root: .\ninclude: [\"**/*.none\"]\n";
  // The config now matches nothing and the socket still does not exist, so status 0 shows that no
  // connection was attempted.
  const ProgramRun empty = run_program({"analyze", "-c", dir + "/tessary.config.yaml", "-s", socket});
  EXPECT_EQ(empty.status, 0);
  EXPECT_THAT(empty.out, HasSubstr("WARN tessary_orchestrator: No files matched include patterns"));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace tessary
