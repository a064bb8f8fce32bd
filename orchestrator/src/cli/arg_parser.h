// A small command-line parser with subcommands: typed options with defaults,
// required options, conflicts and requirements between options, generated
// help, usage, version and error texts.
//
// Written here rather than taken from a library because the program's option
// syntax, texts and exit statuses are fixed (status 2 for every command-line
// error and for a bare invocation, 0 for help and version).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tessary::cli {

// What an option takes.
enum class ValueType { kFlag, kUnsigned, kFloat32, kPath };

// One option of a subcommand. `id` is the field name the result is read by.
struct OptionDef {
  std::string id;
  std::string long_name;
  char short_name = 0;
  std::string value_name;
  ValueType type = ValueType::kFlag;
  bool required = false;
  // The default as text, computed on first use (shown in the help).
  std::function<std::string()> default_text;
  std::string help;
  std::vector<std::string> conflicts_with;  // ids
  std::vector<std::string> requires_ids;    // ids
};

struct SubcommandDef {
  std::string name;
  std::string about;       // short help
  std::string long_about;  // long help; empty means `about`
  std::vector<OptionDef> options;
};

// The whole definition: the root and its subcommands in order.
struct CommandDef {
  std::string name;
  std::string version;
  std::string about;
  std::vector<SubcommandDef> subcommands;
  // Shown after the options in the root help; empty for none.
  std::string after_help;

  const SubcommandDef* find(const std::string& subcommand) const;
};

// A parsed value: a flag, an unsigned integer, a float or a path (bytes).
using ArgValue = std::variant<bool, unsigned long long, float, std::string>;

// A successful match: the chosen subcommand and the values by option id
// (given options and defaults; absent options without default are missing).
struct ArgMatches {
  std::optional<std::string> subcommand;
  std::map<std::string, ArgValue> values;
};

// How the process ends instead of running a command: text for standard
// output and standard error, and the exit status.
struct Exit {
  int status = 0;
  std::string out;
  std::string err;
};

// Matches `args` (args[0] is the program) against `def`. Gives the matches,
// or the Exit for help, version and every command-line error.
std::variant<ArgMatches, Exit> match_args(const CommandDef& def, const std::vector<std::string>& args);

// The program name shown in usage lines: the last component of args[0] when
// it is valid UTF-8, else the definition's name.
std::string display_name(const CommandDef& def, const std::vector<std::string>& args);

// An error text formatted against the definition, with the usage of
// `subcommand` (root usage when empty), as an Exit with status 2.
Exit format_error(const CommandDef& def, const std::string& program, const std::string& subcommand,
                  const std::string& message);

}  // namespace tessary::cli
