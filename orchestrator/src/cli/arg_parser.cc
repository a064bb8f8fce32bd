/*
 * Matches a program's arguments against a table of subcommands and options, and yields either the
 * typed matches or an Exit with a status and the text to show. match_args deals with the words
 * that may stand first (help, version, a subcommand) and hands the rest to SubcommandMatcher. That
 * walks the arguments from left to right, converting each value as it is met, then checks how the
 * given options relate and last fills in defaults. The first help request or error met ends the
 * walk. Help and version texts go with status 0, errors with status 2, each in its own member of
 * Exit.
 */
#include "cli/arg_parser.h"

#include <cerrno>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "config/path_text.h"

namespace tessary::cli {

namespace {

using Outcome = std::variant<ArgMatches, Exit>;

// "--jobs <JOBS>" or "--force": how messages and usage name an option.
std::string display(const OptionDef& opt) {
  std::string text = "--" + opt.long_name;
  if (opt.type != ValueType::kFlag) text += " <" + opt.value_name + ">";
  return text;
}

// A null `sub` gives the program's own usage line. Required options are spelled out and the
// optional ones are summed up, as in "prog run [OPTIONS] --root <ROOT>"; the built-in help option
// does not count, so a subcommand with only required options shows no "[OPTIONS]".
std::string usage_of(const std::string& program, const SubcommandDef* sub) {
  if (sub == nullptr) return fmt::format("{} <COMMAND>", program);
  std::string usage = fmt::format("{} {}", program, sub->name);
  bool optional_any = false;
  std::string required;
  for (const OptionDef& opt : sub->options) {
    if (opt.required) {
      required += " " + display(opt);
    } else {
      optional_any = true;
    }
  }
  return usage + (optional_any ? " [OPTIONS]" : "") + required;
}

struct HelpRow {
  std::string left;
  std::string right;
};

// Pads the left column to its widest entry plus two spaces. With entries of 4 and 13 bytes the
// width is 13, so they are followed by 11 and 2 spaces. Widths are counted in bytes, so the
// columns line up for ASCII names.
std::string render_rows(const std::vector<HelpRow>& rows) {
  size_t width = 0;
  for (const HelpRow& row : rows) width = std::max(width, row.left.size());
  std::string out;
  for (const HelpRow& row : rows) {
    out += "  " + row.left + std::string(width - row.left.size() + 2, ' ') + row.right + "\n";
  }
  return out;
}

std::string option_left(const OptionDef& opt) {
  // The four spaces stand in for a short name such as "-j, ", so that the long names start in the
  // same column.
  std::string left = opt.short_name ? fmt::format("-{}, ", opt.short_name) : std::string("    ");
  return left + display(opt);
}

std::string root_help(const CommandDef& def, const std::string& program) {
  std::string out = def.about + "\n\nUsage: " + usage_of(program, nullptr) + "\n\nCommands:\n";
  std::vector<HelpRow> commands;
  for (const SubcommandDef& sub : def.subcommands) commands.push_back({sub.name, sub.about});
  // The help command and the two options below are handled by match_args and are not in the table,
  // so their rows are added by hand.
  commands.push_back({"help", "Print this message or the help of the given subcommand(s)"});
  out += render_rows(commands);
  out += "\nOptions:\n" + render_rows({{"-h, --help", "Print help"}, {"-V, --version", "Print version"}});
  if (!def.after_help.empty()) out += "\n" + def.after_help;
  return out;
}

std::string subcommand_help(const std::string& program, const SubcommandDef& sub,
                            bool long_help) {
  // Without a long description the long help falls back to the short one. "-h" asks for the short
  // form; "--help" and the help command ask for the long one.
  const std::string& about = long_help && !sub.long_about.empty() ? sub.long_about : sub.about;
  std::string out = about + "\n\nUsage: " + usage_of(program, &sub) + "\n\nOptions:\n";
  std::vector<HelpRow> rows;
  for (const OptionDef& opt : sub.options) {
    std::string right = opt.help;
    // The default is produced by a call at the time the help is printed, from the same function
    // that apply_defaults uses, so the help shows the text that would be converted.
    if (opt.default_text) right += (right.empty() ? "" : " ") + fmt::format("[default: {}]", opt.default_text());
    rows.push_back({option_left(opt), right});
  }
  rows.push_back({"-h, --help", "Print help"});
  return out + render_rows(rows);
}

// Unsigned decimal with an optional "+"; nothing else.
std::optional<unsigned long long> parse_unsigned(const std::string& text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  unsigned long long value = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so the value cannot wrap. With a 64-bit maximum of
    // 18446744073709551615, the value 1844674407370955161 may still take a final 5, as the limit
    // is then 1844674407370955161, but not a 6, which lowers the limit to 1844674407370955160.
    if (value > (std::numeric_limits<unsigned long long>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

// Only `a` is folded to lower case, so `b` must already be lower case.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != b[i]) return false;
  }
  return true;
}

// Optional sign, then digits with an optional point (a digit on one side at
// least) and an optional exponent, or inf/infinity/nan in any case.
bool is_float_syntax(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  // Tested after the sign is removed, so "-inf" and "+NaN" pass too.
  if (equals_ignore_case(s, "inf") || equals_ignore_case(s, "infinity") || equals_ignore_case(s, "nan")) return true;
  size_t i = 0, digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  // Digits on both sides of the point are counted together: "5." and ".5" pass, a lone "." does
  // not.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    // An exponent mark needs at least one digit after it, so "1e" and "1e+" are refused.
    if (i == start) return false;
  }
  // The whole text has to be used up: "1.5x" stops at index 3 of 4 and fails.
  return i == s.size();
}

std::optional<float> parse_float32(const std::string& text) {
  // strtof alone is too lenient: it skips leading white space, reads hexadecimal and stops quietly
  // at trailing text. The syntax check rules these out first.
  if (!is_float_syntax(text)) return std::nullopt;
  errno = 0;
  // Out-of-range values saturate to infinity or zero, as the syntax allows.
  return std::strtof(text.c_str(), nullptr);
}

// Converts `text` to the option's type, or gives the reason it cannot.
std::variant<ArgValue, std::string> convert(const OptionDef& opt, const std::string& text) {
  switch (opt.type) {
    case ValueType::kUnsigned:
      if (const auto v = parse_unsigned(text)) return ArgValue(*v);
      return std::string(text.empty() ? "cannot parse integer from empty string" : "invalid digit found in string");
    case ValueType::kFloat32:
      if (const auto v = parse_float32(text)) return ArgValue(*v);
      return std::string("invalid float literal");
    case ValueType::kPath:
      // Reached by an explicit empty value such as "--name=" or an empty argument.
      if (text.empty()) return std::string("a value is required");
      return ArgValue(text);
    case ValueType::kFlag:
      break;
  }
  // A flag's text is not looked at; being given is its value. Flags that are not given become
  // false in apply_defaults.
  return ArgValue(true);
}

// Matches the arguments after a subcommand's name.
class SubcommandMatcher {
 public:
  // Keeps references only, so the definitions and the program name must outlive the matcher;
  // match_args uses it as a temporary within one expression.
  SubcommandMatcher(const CommandDef& def, const std::string& program, const SubcommandDef& sub)
      : def_(def), program_(program), sub_(sub) {}

  // `first` is the index just after the subcommand's name. The option handlers take `i` by
  // reference and move it on when they use up the next argument as a value. Since the walk stops
  // at the first outcome, "--help --bad" prints help while "--bad --help" reports the unknown
  // option, and help is given even when required options are missing.
  Outcome run(const std::vector<std::string>& args, size_t first) {
    matches_.subcommand = sub_.name;
    for (size_t i = first; i < args.size(); ++i) {
      const std::string& arg = args[i];
      std::optional<Exit> stop;
      // Must be tested before the "--" prefix, or it would be looked up as an option with an empty
      // name. No subcommand takes positional arguments, so anything after it is an error, while a
      // trailing "--" is harmless.
      if (arg == "--") {
        if (i + 1 < args.size()) return error(fmt::format("unexpected argument '{}' found", shown(args[i + 1])));
        break;
      } else if (arg.rfind("--", 0) == 0) {
        stop = long_option(args, i);
      } else if (arg.size() > 1 && arg[0] == '-') {
        stop = short_cluster(args, i);
      } else {
        // Plain words end here, and so do an empty argument and a lone "-".
        stop = error(fmt::format("unexpected argument '{}' found", shown(arg)));
      }
      if (stop) return *stop;
    }
    // Looks at given options only, so a default can neither meet a requirement nor cause a
    // conflict.
    if (auto failed = check_relations()) return *failed;
    apply_defaults();
    return matches_;
  }

 private:
  static std::string shown(const std::string& arg) { return config::to_utf8_lossy(arg); }

  Exit error(const std::string& message) const { return format_error(def_, program_, sub_.name, message); }

  Exit help(bool long_help) const { return Exit{0, subcommand_help(program_, sub_, long_help), {}}; }

  const OptionDef* by_long(std::string_view name) const {
    for (const OptionDef& opt : sub_.options) {
      if (opt.long_name == name) return &opt;
    }
    return nullptr;
  }

  const OptionDef* by_short(char c) const {
    for (const OptionDef& opt : sub_.options) {
      if (opt.short_name == c) return &opt;
    }
    return nullptr;
  }

  std::optional<Exit> long_option(const std::vector<std::string>& args, size_t& i) {
    const std::string& arg = args[i];
    // Only the first "=" separates: "--out=a=b" has it at index 5, giving the name "out" and the
    // value "a=b".
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    if (name == "help" && eq == std::string::npos) return help(true);
    const OptionDef* opt = by_long(name);
    if (opt == nullptr) return error(fmt::format("unexpected argument '--{}' found", shown(name)));
    if (opt->type == ValueType::kFlag) {
      // Even an empty value is refused here, as in "--force=".
      if (eq != std::string::npos) {
        return error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                 shown(arg.substr(eq + 1)), display(*opt)));
      }
      return set(*opt, "");
    }
    // This form does not pass through take_next, so it is the way to give a value that begins with
    // a dash, as in "--name=-x".
    if (eq != std::string::npos) return set(*opt, arg.substr(eq + 1));
    return take_next(*opt, args, i);
  }

  // Reads letters until one takes a value, which then claims the rest of the argument or, if
  // nothing is left, the next one. With a flag v and an option j, "-vj4" sets v and gives j the
  // text "4". An h reached along the way asks for help, whatever follows it.
  std::optional<Exit> short_cluster(const std::vector<std::string>& args, size_t& i) {
    const std::string& arg = args[i];
    for (size_t k = 1; k < arg.size(); ++k) {
      const char c = arg[k];
      if (c == 'h') return help(false);
      const OptionDef* opt = by_short(c);
      if (opt == nullptr) return error(fmt::format("unexpected argument '-{}' found", shown(std::string(1, c))));
      if (opt->type == ValueType::kFlag) {
        if (auto stop = set(*opt, "")) return stop;
        continue;
      }
      if (k + 1 < arg.size()) {
        // Skips one "=" after the letter, so "-j=4" and "-j4" both give "4". For "-j=" the start
        // equals the length, which substr allows, and the value is empty.
        const size_t start = arg[k + 1] == '=' ? k + 2 : k + 1;
        return set(*opt, arg.substr(start));
      }
      return take_next(*opt, args, i);
    }
    return std::nullopt;
  }

  std::optional<Exit> take_next(const OptionDef& opt, const std::vector<std::string>& args, size_t& i) {
    // A next argument that starts with a dash and has more behind it is taken for an option, not a
    // value; a lone "-" is accepted as a value.
    if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
      return error(fmt::format("a value is required for '{}' but none was supplied", display(opt)));
    }
    // Advancing `i` here keeps the loop in run from reading the value again as an argument.
    return set(opt, args[++i]);
  }

  // Every option given on the command line, flag or not, is recorded here. An option may be given
  // once only, so "-vv" fails as well. An empty return means success; after an error the walk ends
  // and the partly filled matches are not returned.
  std::optional<Exit> set(const OptionDef& opt, const std::string& text) {
    if (given_.contains(opt.id)) return error(fmt::format("the argument '{}' cannot be used multiple times", display(opt)));
    given_.insert(opt.id);
    auto converted = convert(opt, text);
    if (auto* reason = std::get_if<std::string>(&converted)) {
      return error(fmt::format("invalid value '{}' for '{}': {}", shown(text), display(opt), *reason));
    }
    matches_.values[opt.id] = std::get<ArgValue>(converted);
    return std::nullopt;
  }

  const OptionDef* by_id(const std::string& id) const {
    for (const OptionDef& opt : sub_.options) {
      if (opt.id == id) return &opt;
    }
    return nullptr;
  }

  // Reports the first conflict found, and only when there is none looks for missing options, which
  // are listed together in one message.
  std::optional<Exit> check_relations() const {
    for (const OptionDef& opt : sub_.options) {
      if (!given_.contains(opt.id)) continue;
      // Each given option's own list is checked, so it is enough for one of the two to name the
      // other. Both were given, hence by_id finds the other one.
      for (const std::string& other : opt.conflicts_with) {
        if (given_.contains(other)) {
          return error(fmt::format("the argument '{}' cannot be used with '{}'", display(opt), display(*by_id(other))));
        }
      }
    }
    std::vector<std::string> missing;
    for (const OptionDef& opt : sub_.options) {
      if (opt.required && !given_.contains(opt.id)) missing.push_back(display(opt));
      if (!given_.contains(opt.id)) continue;
      for (const std::string& needed : opt.requires_ids) {
        // Ids in requires_ids must belong to options of this same subcommand, because the result
        // of by_id is dereferenced and is null for an unknown id.
        if (!given_.contains(needed)) missing.push_back(display(*by_id(needed)));
      }
    }
    if (missing.empty()) return std::nullopt;
    std::string message = "the following required arguments were not provided:";
    for (const std::string& m : missing) message += "\n  " + m;
    return error(message);
  }

  // Afterwards each flag has a value, but an option that was not given and has no default has no
  // entry in the matches, so readers must allow for its absence.
  void apply_defaults() {
    for (const OptionDef& opt : sub_.options) {
      if (given_.contains(opt.id)) continue;
      if (opt.type == ValueType::kFlag) {
        matches_.values[opt.id] = false;
      } else if (opt.default_text) {
        auto converted = convert(opt, opt.default_text());
        // A default goes through the same conversion as typed text; one that does not convert
        // leaves no entry and raises no error.
        if (auto* value = std::get_if<ArgValue>(&converted)) matches_.values[opt.id] = *value;
      }
    }
  }

  const CommandDef& def_;
  const std::string& program_;
  const SubcommandDef& sub_;
  ArgMatches matches_;
  // Ids of the options seen on the command line. Kept apart from the matched values because
  // defaults are added to those.
  std::set<std::string> given_;
};

Outcome help_subcommand(const CommandDef& def, const std::string& program, const std::vector<std::string>& args) {
  // "prog help" alone has two arguments and gets the program's help. With more, the third names
  // the subcommand and anything after it is ignored.
  if (args.size() <= 2) return Exit{0, root_help(def, program), {}};
  const SubcommandDef* sub = def.find(args[2]);
  if (sub == nullptr) {
    return format_error(def, program, "", fmt::format("unrecognized subcommand '{}'", config::to_utf8_lossy(args[2])));
  }
  return Exit{0, subcommand_help(program, *sub, true), {}};
}

}  // namespace

const SubcommandDef* CommandDef::find(const std::string& subcommand) const {
  for (const SubcommandDef& sub : subcommands) {
    if (sub.name == subcommand) return &sub;
  }
  return nullptr;
}

// Prefers the name the program was started under, and falls back to the defined name when there is
// none or it is not valid UTF-8, so messages can print it unchanged.
std::string display_name(const CommandDef& def, const std::vector<std::string>& args) {
  if (args.empty()) return def.name;
  const std::string_view last = config::file_name(args[0]);
  if (last.empty() || !config::is_valid_utf8(last)) return def.name;
  return std::string(last);
}

// An empty `subcommand` selects the program's usage line; otherwise the usage is that of the named
// subcommand.
Exit format_error(const CommandDef& def, const std::string& program, const std::string& subcommand,
                  const std::string& message) {
  const SubcommandDef* sub = subcommand.empty() ? nullptr : def.find(subcommand);
  return Exit{2, {},
              fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                          usage_of(program, sub))};
}

// `args` includes the program itself at index 0. Running without further arguments shows the same
// help as "--help", but as an error with status 2.
std::variant<ArgMatches, Exit> match_args(const CommandDef& def, const std::vector<std::string>& args) {
  const std::string program = display_name(def, args);
  if (args.size() <= 1) return Exit{2, {}, root_help(def, program)};
  const std::string& first = args[1];
  if (first == "-h" || first == "--help") return Exit{0, root_help(def, program), {}};
  if (first == "-V" || first == "--version") return Exit{0, fmt::format("{} {}\n", def.name, def.version), {}};
  // Tested before the table is searched, so a table entry named "help" would not be reached.
  if (first == "help") return help_subcommand(def, program, args);
  if (!first.empty() && first[0] == '-') {
    return format_error(def, program, "", fmt::format("unexpected argument '{}' found", config::to_utf8_lossy(first)));
  }
  const SubcommandDef* sub = def.find(first);
  if (sub == nullptr) {
    return format_error(def, program, "", fmt::format("unrecognized subcommand '{}'", config::to_utf8_lossy(first)));
  }
  // Index 2 is the first argument after the program and the subcommand. Help and version options
  // of the program are recognised only in front of the subcommand; later arguments are matched
  // against the subcommand's own options.
  return SubcommandMatcher(def, program, *sub).run(args, 2);
}

}  // namespace tessary::cli
