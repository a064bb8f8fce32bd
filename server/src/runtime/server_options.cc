/*
 * Turns the argument list into settled options, or into a text and status to end with, and writes
 * nothing itself. Early exits come first: version, help, a missing path, a flag in place of the
 * path. Options are then read in a fixed order, whatever their order on the command line. A step
 * may add a start-up line, and a later error carries the lines gathered so far in its own text.
 * The environment is set separately, from options already settled.
 */
#include "runtime/server_options.h"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

namespace quor::runtime {
namespace {

// The version is spelled out here as well as in kServerVersion, so both must change together.
constexpr std::string_view kHelpText =
    "quor-server 0.4.0\n"
    "\n"
    "High-performance disk-backed graph database server for Tessary\n"
    "\n"
    "Usage: quor-server <db-path> [--socket <socket-path>] [--ws-port <port>] [--http-port <port>] "
    "[--data-dir <dir>] [--metrics] [--static-dir <path>] [--no-ui]\n"
    "\n"
    "Arguments:\n"
    "  <db-path>      Path to default graph database directory\n"
    "  --socket       Unix socket path (default: /tmp/quor.sock)\n"
    "  --ws-port      WebSocket port (1-65535, e.g., 7474, localhost-only)\n"
    "  --http-port    HTTP visualization port (e.g., 3333, for Lumivane GUI)\n"
    "  --data-dir     Base directory for multi-database storage\n"
    "  --static-dir   Override UI with filesystem directory (dev mode)\n"
    "\n"
    "Flags:\n"
    "  -V, --version  Print version information\n"
    "  -h, --help     Print this help message\n"
    "  --metrics      Enable performance metrics collection\n"
    "  --federate     Enable federation mode (shard discovery + registration)\n"
    "  --root <path>  Project root this shard covers (default: parent of db-path)\n"
    "  --no-ui        Disable the /ui/* HTTP routes entirely (404 on anything under /ui)\n";

constexpr std::string_view kShortUsage =
    "Usage: quor-server <db-path> [--socket <socket-path>] [--ws-port <port>] [--data-dir <dir>] "
    "[--metrics]\n"
    "\n"
    "Arguments:\n"
    "  <db-path>      Path to default graph database directory\n"
    "  --socket       Unix socket path (default: /tmp/quor.sock)\n"
    "  --ws-port      WebSocket port (1-65535, e.g., 7474, localhost-only)\n"
    "  --data-dir     Base directory for multi-database storage\n"
    "  --metrics      Enable performance metrics collection\n";

std::string flag_error_text(std::string_view first) {
  return fmt::format(
      "Error: db-path '{}' looks like a flag, not a path.\n"
      "\n"
      "Correct usage:\n"
      "  quor-server ./my-graph.quor --socket /tmp/quor.sock\n"
      "\n"
      "The first argument must be the database path, not a flag.\n",
      first);
}

// The arguments as a searchable list: options are whole arguments, the first
// occurrence counts.
class Arguments {
 public:
  explicit Arguments(const std::vector<std::string>& args) : args_(args) {}

  bool has(std::string_view flag) const {
    for (const auto& a : args_)
      if (a == flag) return true;
    return false;
  }
  // Index of the first occurrence, if any.
  std::optional<size_t> find(std::string_view option) const {
    for (size_t i = 0; i < args_.size(); ++i)
      if (args_[i] == option) return i;
    return std::nullopt;
  }
  // The value after the first occurrence; none when absent or standing last.
  std::optional<std::string> value(std::string_view option) const {
    const auto i = find(option);
    // For {"quor-server", "g", "--socket"} the index is 2, and 2 + 1 reaches the size 3, so there
    // is no value and the caller keeps its default.
    if (!i || *i + 1 >= args_.size()) return std::nullopt;
    return args_[*i + 1];
  }

 private:
  // A reference, not a copy: the vector must outlive this object.
  const std::vector<std::string>& args_;
};

// The earlier lines are put in front because a failed parse returns no SettledCommandLine, so its
// log_lines would be lost otherwise.
CommandLineExit fail_with(std::string err_so_far, std::string_view line) {
  err_so_far.append("[quor-server] ").append(line).push_back('\n');
  return CommandLineExit{1, "", std::move(err_so_far)};
}

std::string started_text(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text.append("[quor-server] ").append(l).push_back('\n');
  return text;
}

}  // namespace

// Lets 0 through, so a caller that forbids it must check. "+8080" gives 8080 and "0080" gives 80;
// a lone "+", a minus sign or a space gives none.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit so that the sum cannot wrap: value is at most 65535 before a step,
    // hence at most 655359 after it. "70000" passes 7000 and is refused at its last digit.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(value);
}

// Rebuilds the path from its elements because parent_path() would give "/a/b" for "/a/b/". Here
// the empty element after the trailing slash is dropped and the result is "/a"; likewise "a/./b"
// gives "a".
std::optional<std::filesystem::path> path_parent(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& element : path) {
    const std::string text = element.string();
    if (text.empty()) continue;
    if (text == "." && !parts.empty()) continue;
    parts.push_back(element);
  }
  if (parts.empty()) return std::nullopt;
  if (parts.back().has_root_directory() && parts.back().relative_path().empty()) return std::nullopt;
  std::filesystem::path parent;
  // A single name runs this loop zero times and yields the empty path, which is a value and not
  // the same as nullopt.
  for (size_t i = 0; i + 1 < parts.size(); ++i) parent /= parts[i];
  return parent;
}

common::Result<SettledCommandLine, CommandLineExit> parse_command_line(
    const std::vector<std::string>& args) {
  const Arguments a(args);
  // Tested before the argument count, so --version works without a db-path; it also wins over
  // --help.
  if (a.has("--version") || a.has("-V"))
    return common::fail(CommandLineExit{0, fmt::format("quor-server {}\n", kServerVersion), ""});
  if (a.has("--help") || a.has("-h")) return common::fail(CommandLineExit{0, std::string(kHelpText), ""});
  if (args.size() < 2) return common::fail(CommandLineExit{1, "", std::string(kShortUsage)});
  if (args[1].rfind("--", 0) == 0) return common::fail(CommandLineExit{1, "", flag_error_text(args[1])});

  SettledCommandLine settled;
  ServerOptions& o = settled.options;
  auto& lines = settled.log_lines;
  lines.push_back(fmt::format("Starting quor-server v{}", kServerVersion));
  o.db_path = args[1];

  if (auto v = a.value("--socket")) o.socket_path = *v;
  if (auto v = a.value("--ws-port")) {
    const auto port = parse_port(*v);
    if (!port)
      return common::fail(fail_with(
          started_text(lines), fmt::format("ERROR: Invalid --ws-port value '{}' (must be 1-65535)", *v)));
    // parse_port accepts 0, so the lower bound is kept here; --http-port has no such check.
    if (*port == 0)
      return common::fail(
          fail_with(started_text(lines), "ERROR: --ws-port 0 is not allowed (port must be 1-65535)"));
    o.ws_port = port;
  }
  if (auto v = a.value("--http-port")) {
    const auto port = parse_port(*v);
    if (!port)
      return common::fail(fail_with(
          started_text(lines), fmt::format("ERROR: Invalid --http-port value '{}' (must be 0-65535)", *v)));
    o.http_port = port;
  }
  if (auto v = a.value("--data-dir")) {
    o.data_dir = *v;
  } else {
    // /srv/g.quor gives /srv; a path without a parent, such as "/", stands for itself.
    o.data_dir = path_parent(o.db_path).value_or(o.db_path);
  }
  if (a.has("--metrics")) {
    o.metrics = true;
    lines.push_back("Metrics collection enabled");
  }
  if (a.has("--no-ui")) {
    o.no_ui = true;
    lines.push_back("UI disabled (--no-ui)");
  }
  // Asks find() first, so that the option standing last is an error here, where value() alone
  // would make it look absent.
  if (a.find("--static-dir")) {
    const auto v = a.value("--static-dir");
    if (!v || v->rfind("--", 0) == 0)
      return common::fail(fail_with(started_text(lines), "ERROR: --static-dir requires a path argument"));
    // The overloads taking an error_code do not throw; a look-up that fails reads as false and
    // ends in an error message.
    std::error_code ec;
    const std::filesystem::path dir(*v);
    if (!std::filesystem::exists(dir, ec))
      return common::fail(
          fail_with(started_text(lines), fmt::format("ERROR: --static-dir path does not exist: {}", *v)));
    if (!std::filesystem::is_directory(dir, ec))
      return common::fail(
          fail_with(started_text(lines), fmt::format("ERROR: --static-dir path is not a directory: {}", *v)));
    o.static_dir = dir;
    lines.push_back(fmt::format("UI served from filesystem: {}", *v));
  }
  o.federate = a.has("--federate");
  if (auto v = a.value("--root")) {
    o.root = *v;
  } else {
    // Two levels up from the database: /p/data/g gives /p. For /g the parent is "/", which has
    // none, so the root becomes /g itself.
    const auto parent = path_parent(o.db_path);
    const auto grandparent = parent ? path_parent(*parent) : std::nullopt;
    o.root = grandparent.value_or(o.db_path);
  }
  std::error_code ec;
  // Held in a separate variable because canonical returns an empty path on failure, which would
  // overwrite the settled root.
  auto canonical = std::filesystem::canonical(o.root, ec);
  if (!ec) o.root = std::move(canonical);
  return settled;
}

common::Result<SettledCommandLine, CommandLineExit> parse_command_line(int argc,
                                                                      const char* const* argv) {
  std::vector<std::string> args;
  args.reserve(static_cast<size_t>(argc > 0 ? argc : 0));
  // A std::string cannot be built from a null pointer, so a null entry becomes an empty argument.
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  return parse_command_line(args);
}

// The final 1 makes setenv replace an inherited value; without the option, an inherited value
// stays as it is.
void apply_ui_environment(const ServerOptions& options) {
  if (options.no_ui) ::setenv("QUOR_NO_UI", "1", 1);
  if (options.static_dir) ::setenv("QUOR_STATIC_DIR", options.static_dir->c_str(), 1);
}

}  // namespace quor::runtime
