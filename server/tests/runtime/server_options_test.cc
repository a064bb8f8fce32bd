/*
 * Checks how an argument vector settles into options and log lines, or into an exit status with
 * the text for both output streams. parse_command_line returns either outcome as a value, which
 * settle and exit_of unwrap for the tests. The path tests need real files and work in a directory
 * of their own, since static directories must exist and an existing root is made canonical. The
 * last tests cover the hand-over of the UI options through environment variables and the verbose
 * switch.
 */
#include "runtime/server_options.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"

namespace quor::runtime {
namespace {

namespace fs = std::filesystem;

using Args = std::vector<std::string>;

// Unwraps a parse that must succeed. A failure is recorded without ending the test, and default
// options are returned so that the caller never reads a value that is not there.
SettledCommandLine settle(const Args& args) {
  auto r = parse_command_line(args);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().standard_error);
  return r.ok() ? std::move(r).value() : SettledCommandLine{};
}

// The counterpart of settle for a parse that must end the program; an unexpected success yields a
// default exit and a recorded failure.
CommandLineExit exit_of(const Args& args) {
  auto r = parse_command_line(args);
  EXPECT_FALSE(r.ok());
  return r.ok() ? CommandLineExit{} : std::move(r).error();
}

// Drops one closing newline, then cuts after the last one left: "a\nb\n" gives "b". Without a
// newline rfind returns npos, and npos + 1 wraps to 0, so the whole text comes back.
std::string last_line(const std::string& text) {
  std::string body = text;
  if (!body.empty() && body.back() == '\n') body.pop_back();
  return body.substr(body.rfind('\n') + 1);
}

// Gives each test a new directory and removes it with its contents afterwards.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::path(::testing::TempDir()) / "rtoptXXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and dir_ must be taken
    // from the pattern after the call.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(CommandLine, VersionWinsOverEverything) {
  // The version request is honoured even after a port that would be refused (0) and in the place
  // where --socket expects its value, so it has to be looked for before any option is read.
  for (const Args& args : {Args{"quor-server", "--help", "--version"}, Args{"quor-server", "-V"},
                           Args{"quor-server", "db", "--ws-port", "0", "-V"}, Args{"quor-server", "--socket", "-V"}}) {
    const auto e = exit_of(args);
    EXPECT_EQ(e.status, 0);
    EXPECT_EQ(e.standard_output, "quor-server 0.4.0\n");
    EXPECT_EQ(e.standard_error, "");
  }
}

TEST(CommandLine, HelpText) {
  for (const Args& args : {Args{"quor-server", "x", "-h"}, Args{"quor-server", "--help"}}) {
    const auto e = exit_of(args);
    EXPECT_EQ(e.status, 0);
    // rfind with position 0 can match at the very start alone, so a result of 0 means "begins
    // with".
    EXPECT_EQ(e.standard_output.rfind("quor-server 0.4.0\n\nHigh-performance disk-backed graph database server for Tessary\n\nUsage: quor-server <db-path> [--socket <socket-path>]", 0), 0u);
    EXPECT_EQ(last_line(e.standard_output),
              "  --no-ui        Disable the /ui/* HTTP routes entirely (404 on anything under /ui)");
    // Together with the fixed start and last line, the newline count catches a line added to or
    // lost from the middle of the help.
    EXPECT_EQ(std::count(e.standard_output.begin(), e.standard_output.end(), '\n'), 21);
  }
}

TEST(CommandLine, UsageAndFlagErrors) {
  auto e = exit_of({"quor-server"});
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.standard_output, "");
  EXPECT_EQ(e.standard_error.rfind("Usage: quor-server <db-path> [--socket <socket-path>] [--ws-port <port>] [--data-dir <dir>] [--metrics]\n\nArguments:\n", 0), 0u);
  EXPECT_EQ(std::count(e.standard_error.begin(), e.standard_error.end(), '\n'), 8);

  // The database path must come first. An option in its place gets its own message instead of the
  // general usage, while a single dash, as in "-x" below, is accepted as a path.
  e = exit_of({"quor-server", "--socket", "/tmp/a.sock"});
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.standard_error,
            "Error: db-path '--socket' looks like a flag, not a path.\n\nCorrect usage:\n"
            "  quor-server ./my-graph.quor --socket /tmp/quor.sock\n\n"
            "The first argument must be the database path, not a flag.\n");

  EXPECT_EQ(settle({"quor-server", "-x"}).options.db_path, "-x");
}

TEST(CommandLine, Defaults) {
  // Two defaults derive from the database path: the data directory is its parent,
  // /work/proj/.quor, and the root is the parent of that, /work/proj.
  const auto s = settle({"quor-server", "/work/proj/.quor/graph.quor"});
  const auto& o = s.options;
  EXPECT_EQ(o.db_path, "/work/proj/.quor/graph.quor");
  EXPECT_EQ(o.socket_path, "/tmp/quor.sock");
  EXPECT_FALSE(o.ws_port);
  EXPECT_FALSE(o.http_port);
  EXPECT_EQ(o.data_dir, "/work/proj/.quor");
  EXPECT_FALSE(o.metrics);
  EXPECT_FALSE(o.no_ui);
  EXPECT_FALSE(o.static_dir);
  EXPECT_FALSE(o.federate);
  EXPECT_EQ(o.root, "/work/proj");  // does not exist: stays as settled
  EXPECT_EQ(s.log_lines, std::vector<std::string>{"Starting quor-server v0.4.0"});
}

TEST(CommandLine, SingleNameDatabasePath) {
  // The parent of a bare name is the empty path, which has no parent itself, so the root falls
  // back to the database path.
  const auto o = settle({"quor-server", "graph.quor-does-not-exist"}).options;
  EXPECT_EQ(o.data_dir, "");
  EXPECT_EQ(o.root, "graph.quor-does-not-exist");
}

TEST(CommandLine, ValuesAreTakenWhateverTheyLookLike) {
  // "--metrics" counts twice here: as the value of the first --socket and as the flag itself. Of a
  // repeated option the first one wins, so "/ignored" has no effect.
  const auto s = settle({"quor-server", "db", "--socket", "--metrics", "--socket", "/ignored"});
  EXPECT_EQ(s.options.socket_path, "--metrics");
  EXPECT_TRUE(s.options.metrics);
  EXPECT_EQ(s.log_lines, (std::vector<std::string>{"Starting quor-server v0.4.0", "Metrics collection enabled"}));

  const auto o = settle({"quor-server", "db", "--root", "/r1", "--root", "/r2", "--data-dir", "/d",
                         "--federate", "--ws-port"})
                     .options;
  EXPECT_EQ(o.root, "/r1");
  EXPECT_EQ(o.data_dir, "/d");
  EXPECT_TRUE(o.federate);
  EXPECT_FALSE(o.ws_port);  // an option with a value that stands last is absent
}

TEST(CommandLine, Ports) {
  struct Case {
    Args extra;
    std::optional<uint16_t> ws, http;
    std::string error;  // last stderr line when the parse fails
  };
  // A leading plus and leading zeros are accepted. Zero is valid for HTTP but not for WebSocket,
  // and its message prints the parsed number, so "+0" is reported as 0, while unparsable text is
  // quoted as given. In the last row both values are bad and the WebSocket one is reported
  // although it stands second: it is checked first.
  const std::vector<Case> cases = {
      {{"--ws-port", "+7474"}, 7474, {}, ""},
      {{"--ws-port", "65535", "--http-port", "0"}, 65535, 0, ""},
      {{"--http-port", "007"}, {}, 7, ""},
      {{"--ws-port", "0"}, {}, {}, "[quor-server] ERROR: --ws-port 0 is not allowed (port must be 1-65535)"},
      {{"--ws-port", "+0"}, {}, {}, "[quor-server] ERROR: --ws-port 0 is not allowed (port must be 1-65535)"},
      {{"--ws-port", "-1"}, {}, {}, "[quor-server] ERROR: Invalid --ws-port value '-1' (must be 1-65535)"},
      {{"--ws-port", "74 74"}, {}, {}, "[quor-server] ERROR: Invalid --ws-port value '74 74' (must be 1-65535)"},
      {{"--ws-port", ""}, {}, {}, "[quor-server] ERROR: Invalid --ws-port value '' (must be 1-65535)"},
      {{"--ws-port", "+"}, {}, {}, "[quor-server] ERROR: Invalid --ws-port value '+' (must be 1-65535)"},
      {{"--http-port", "65536"}, {}, {}, "[quor-server] ERROR: Invalid --http-port value '65536' (must be 0-65535)"},
      {{"--http-port", "x", "--ws-port", "y"}, {}, {}, "[quor-server] ERROR: Invalid --ws-port value 'y' (must be 1-65535)"},
  };
  for (const auto& c : cases) {
    Args args{"quor-server", "db"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = parse_command_line(args);
    // Labels failures with the first port value, so every row needs at least two entries in extra.
    SCOPED_TRACE(c.extra[1]);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->options.ws_port, c.ws);
      EXPECT_EQ(r->options.http_port, c.http);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().status, 1);
      // The whole error stream is compared: the start line comes before the port error because it
      // is logged by the time the ports are checked.
      EXPECT_EQ(r.error().standard_error,
                "[quor-server] Starting quor-server v0.4.0\n" + c.error + "\n");
    }
  }
}

TEST_F(TempDir, StaticDirAndNoUi) {
  const fs::path file = dir_ / "file.txt";
  // The temporary stream closes at the end of the statement, so the file is on disk before the
  // parser looks at it.
  std::ofstream(file) << "x";
  // The log lines keep a fixed order, with the UI switch before the directory, although the
  // arguments come the other way round.
  const auto s = settle({"quor-server", "db", "--static-dir", dir_.string(), "--no-ui"});
  EXPECT_TRUE(s.options.no_ui);
  EXPECT_EQ(s.options.static_dir, dir_);
  EXPECT_EQ(s.log_lines, (std::vector<std::string>{"Starting quor-server v0.4.0", "UI disabled (--no-ui)",
                                                    "UI served from filesystem: " + dir_.string()}));

  struct Case {
    Args extra;
    std::string error;
  };
  // Unlike --socket, which takes any next argument as its value, --static-dir refuses one that is
  // another option. A regular file and a missing path get different messages.
  const std::vector<Case> cases = {
      {{"--static-dir", "--no-ui"}, "ERROR: --static-dir requires a path argument"},
      {{"--static-dir"}, "ERROR: --static-dir requires a path argument"},
      {{"--static-dir", file.string()}, "ERROR: --static-dir path is not a directory: " + file.string()},
      {{"--static-dir", (dir_ / "missing").string()},
       "ERROR: --static-dir path does not exist: " + (dir_ / "missing").string()},
  };
  for (const auto& c : cases) {
    Args args{"quor-server", "db"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto e = exit_of(args);
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(last_line(e.standard_error), "[quor-server] " + c.error);
  }
}

TEST_F(TempDir, RootIsMadeCanonical) {
  fs::create_directories(dir_ / "proj" / ".quor");
  // The extra "." component survives taking the parent twice, so the root matches only if it is
  // resolved afterwards.
  const fs::path db = dir_ / "proj" / "." / ".quor" / "graph.quor";
  const auto o = settle({"quor-server", db.string()}).options;
  // The expected side is made canonical too, because the temporary directory may itself be reached
  // through a symbolic link.
  EXPECT_EQ(o.root, fs::canonical(dir_ / "proj"));
  const auto linked = settle({"quor-server", "db", "--root", (dir_ / "proj" / ".." / "proj").string()}).options;
  EXPECT_EQ(linked.root, fs::canonical(dir_ / "proj"));
}

// An empty parent and no parent are different results: a bare name has the empty path, while "/"
// and the empty path have none. A trailing slash is ignored, so "a/b/" gives "a", where
// std::filesystem's parent_path would give "a/b".
TEST(CommandLine, PathParent) {
  EXPECT_EQ(path_parent("graph.quor"), fs::path(""));
  EXPECT_EQ(path_parent("/a/b"), fs::path("/a"));
  EXPECT_EQ(path_parent("/a"), fs::path("/"));
  EXPECT_EQ(path_parent("a/b/"), fs::path("a"));
  EXPECT_FALSE(path_parent("/"));
  EXPECT_FALSE(path_parent(""));
}

TEST(CommandLine, UiEnvironment) {
  ::unsetenv("QUOR_NO_UI");
  ::unsetenv("QUOR_STATIC_DIR");
  // Default options must leave both variables unset, not set them to some "off" value. The
  // environment belongs to the whole process, hence the clearing before and after this test.
  ServerOptions o;
  apply_ui_environment(o);
  EXPECT_EQ(std::getenv("QUOR_NO_UI"), nullptr);
  EXPECT_EQ(std::getenv("QUOR_STATIC_DIR"), nullptr);
  o.no_ui = true;
  o.static_dir = "/srv/ui";
  apply_ui_environment(o);
  EXPECT_STREQ(std::getenv("QUOR_NO_UI"), "1");
  EXPECT_STREQ(std::getenv("QUOR_STATIC_DIR"), "/srv/ui");
  ::unsetenv("QUOR_NO_UI");
  ::unsetenv("QUOR_STATIC_DIR");
}

// The trace switch is read once per process, so each value is tried in a
// child process of its own.
TEST(VerboseSwitch, OnlyTrueAndOne) {
  struct Case {
    const char* value;  // null: unset
    bool on;
  };
  const Case cases[] = {{"true", true}, {"1", true}, {"TRUE", false}, {"yes", false}, {"", false}, {nullptr, false}};
  for (const auto& c : cases) {
    // The child reports the switch through its exit status: 3 for on, 4 for off. Neither is the
    // usual 0 or 1, so a child that ends in some other way is not taken for an answer. _Exit
    // leaves at once, without running exit handlers or destructors of static objects.
    EXPECT_EXIT(
        {
          if (c.value)
            ::setenv("QUOR_VERBOSE", c.value, 1);
          else
            ::unsetenv("QUOR_VERBOSE");
          std::_Exit(log::verbose() ? 3 : 4);
        },
        ::testing::ExitedWithCode(c.on ? 3 : 4), "")
        << (c.value ? c.value : "<unset>");
  }
}

}  // namespace
}  // namespace quor::runtime
