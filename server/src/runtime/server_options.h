// The command line of quor-server and the options it settles.
//
// parse_command_line is a pure function of the arguments and the file system
// (it checks --static-dir and makes the root canonical): it returns either
// the settled options with the start-up lines to write, or the texts and exit
// status with which the process must end (version, help, usage and option
// errors). The environment is written only by apply_ui_environment, so that
// the caller decides when, before any listener or thread runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quor::runtime {

inline constexpr std::string_view kServerVersion = "0.4.0";
inline constexpr std::string_view kDefaultSocketPath = "/tmp/quor.sock";

struct ServerOptions {
  std::filesystem::path db_path;  // unchanged, neither absolute nor canonical
  std::string socket_path = std::string(kDefaultSocketPath);
  std::optional<uint16_t> ws_port;    // 1..65535; none: no WebSocket listener
  std::optional<uint16_t> http_port;  // 0..65535 (0: the system picks); none: no HTTP side
  std::filesystem::path data_dir;     // named databases and the HTTP port file
  bool metrics = false;
  bool no_ui = false;
  std::optional<std::filesystem::path> static_dir;  // checked to be a directory
  bool federate = false;
  std::filesystem::path root;  // canonical when the path exists, else as settled
};

// How the process ends instead of starting: the texts for standard output and
// standard error (complete, with their line feeds) and the exit status.
struct CommandLineExit {
  int status = 0;
  std::string standard_output;
  std::string standard_error;
};

struct SettledCommandLine {
  ServerOptions options;
  // Lines to write to standard error, in order, without the "[quor-server] "
  // prefix ("Starting quor-server v0.4.0", "Metrics collection enabled", ...).
  std::vector<std::string> log_lines;
};

// Examines every argument (args[0] is the program name). Options are whole
// arguments; an option with a value takes the argument after its first
// occurrence.
common::Result<SettledCommandLine, CommandLineExit> parse_command_line(
    const std::vector<std::string>& args);
common::Result<SettledCommandLine, CommandLineExit> parse_command_line(int argc,
                                                                      const char* const* argv);

// Sets QUOR_NO_UI to "1" for --no-ui and QUOR_STATIC_DIR to the checked
// directory for --static-dir. Not thread-safe (setenv): call it during
// start-up before any other thread of the server runs.
void apply_ui_environment(const ServerOptions& options);

// The parent of a path in the usual sense: the path without its last
// component; a single name has the empty path as parent; the root directory
// and the empty path have none.
std::optional<std::filesystem::path> path_parent(const std::filesystem::path& path);

// Reads a port: decimal digits with an optional leading "+", at most 65535.
std::optional<uint16_t> parse_port(std::string_view text);

}  // namespace quor::runtime
