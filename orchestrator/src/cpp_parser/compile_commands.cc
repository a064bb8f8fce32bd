/*
 * Turns a JSON compilation database into a lookup from source path to compiler arguments, and
 * derives arguments from the file list for a project without one. load_compile_commands parses the
 * file, makes a CompileCommand of each usable entry, splitting a "command" string with
 * split_command, and stores it through insert. compile_args_for later finds the entry and copies
 * out only the options it lists, with relative paths joined to the entry's directory. insert and
 * find both go through path_key, so different spellings of a path meet in one key.
 * default_compile_args needs no database.
 */
#include "cpp_parser/compile_commands.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/path_text.h"
#include "cpp_parser/library_search.h"

namespace tessary::cpp_parser {

namespace {

// The strings of an entry's "arguments" array, in order; other elements
// are skipped.
std::vector<std::string> collect_entry_args(const nlohmann::json& arguments) {
  std::vector<std::string> out;
  for (const nlohmann::json& a : arguments) {
    if (a.is_string()) out.push_back(a.get<std::string>());
  }
  return out;
}

// An absent member and one that is not a string both give nullopt. The type is tested first
// because get would throw on another type.
std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A directory is joined without looking at the disk, while a forced include is joined only when
// the file is there: "cfg.h" in "/p/build" stays "cfg.h" unless "/p/build/cfg.h" exists.
enum class PathKind { kDirectory, kIncludeFile };

// A value of an include option as the compiler run in `directory` saw it.
std::string resolved(const std::string& value, const std::string& directory, PathKind kind) {
  // "=dir" is relative to the system root, not to the directory.
  if (value.empty() || value.front() == '/' || value.front() == '=' || directory.empty()) return value;
  std::string joined = config::join_text(directory, value);
  // A forced include that is not there is looked up along the include path.
  if (kind == PathKind::kIncludeFile && !is_regular_file(joined)) return value;
  return joined;
}

// With a null buffer realpath allocates its result, so the pointer releases it with free. A path
// that cannot be resolved, such as a missing file, gives nullopt.
std::optional<std::string> canonical(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

}  // namespace

std::string path_key(std::string_view path) {
  std::string key;
  key.reserve(path.size());
  // The leading "/" is kept by hand because the loop drops empty components; without it "/p/f" and
  // "p/f" would share a key.
  if (path.starts_with('/')) key += '/';
  size_t start = 0;
  while (start <= path.size()) {
    // Without a further slash the part ends at the end of the text, and start then becomes size +
    // 1, which ends the loop. A trailing slash leaves one empty part, so "/p/" gives "/p".
    const size_t slash = std::min(path.find('/', start), path.size());
    const std::string_view part = path.substr(start, slash - start);
    if (!part.empty() && part != ".") {
      if (!key.empty() && key.back() != '/') key += '/';
      key += part;
    }
    start = slash + 1;
  }
  return key;
}

void CompileCommands::insert(std::string_view path, CompileCommand command) {
  by_path_.insert_or_assign(path_key(path), std::move(command));
}

// The pointer refers into the map: it stays valid while the entry exists, but a later insert for
// the same path changes what it points to.
const CompileCommand* CompileCommands::find(std::string_view path) const {
  const auto it = by_path_.find(path_key(path));
  return it == by_path_.end() ? nullptr : &it->second;
}

common::Result<CompileCommands, support::Error> load_compile_commands(const std::string& path) {
  const std::string path_text = config::to_utf8_lossy(path);
  auto text = config::read_utf8_file(path);
  if (!text.ok()) {
    return common::fail(
        support::Error(text.error()).context(fmt::format("Failed to read compile_commands.json at {}", path_text)));
  }
  const std::string parse_failed = fmt::format("Failed to parse compile_commands.json at {}", path_text);
  nlohmann::json document;
  try {
    document = nlohmann::json::parse(text.value());
  } catch (const nlohmann::json::exception& e) {
    return common::fail(support::Error(e.what()).context(parse_failed));
  }
  // Well-formed JSON of another shape is reported under the same context as a syntax error.
  if (!document.is_array()) return common::fail(support::Error("expected a JSON array").context(parse_failed));

  CompileCommands commands;
  for (const nlohmann::json& element : document) {
    if (!element.is_object()) continue;
    auto file = string_member(element, "file");
    auto directory = string_member(element, "directory");
    if (!file || !directory) continue;
    // Built before the next statement moves the directory's text away.
    const std::string entry_path = file->starts_with('/') ? *file : config::join_text(*directory, *file);
    CompileCommand command{std::move(*directory), {}};
    const auto arguments = element.find("arguments");
    // An "arguments" array wins even when it is empty; "command" is then not read.
    if (arguments != element.end() && arguments->is_array()) {
      command.arguments = collect_entry_args(*arguments);
    } else if (auto line = string_member(element, "command")) {
      command.arguments = split_command(*line);
    }
    commands.insert(entry_path, std::move(command));
  }
  return commands;
}

// Walks the bytes once, gathering a word in current while three flags hold the quoting state.
// Quotes do not end a word, so -D'X=a b' gives the single argument "-DX=a b". An unclosed quote
// runs to the end of the text, and a lone backslash at the end is dropped.
std::vector<std::string> split_command(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  bool single = false;
  bool double_quoted = false;
  bool escaped = false;
  auto end_word = [&] {
    if (!current.empty()) out.push_back(std::move(current));
    // A moved-from string has an unspecified value, so it is emptied explicitly before the next
    // word.
    current.clear();
  };
  // Every special character is ASCII, so working on bytes copies multi-byte
  // characters whole, and an escape takes the whole character after it.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (escaped) {
      // The lead byte of a UTF-8 character tells its length: 0xc0 and up is two bytes, 0xe0 and up
      // three, 0xf0 and up four.
      size_t length = 1;
      const auto lead = static_cast<unsigned char>(c);
      if (lead >= 0xf0) {
        length = 4;
      } else if (lead >= 0xe0) {
        length = 3;
      } else if (lead >= 0xc0) {
        length = 2;
      }
      current.append(text.substr(i, length));
      // Steps to the last byte taken, and the loop's ++i passes it: a three-byte character moves i
      // by 2 here. The minimum keeps i within a text cut off in mid-character.
      i += std::min(length, text.size() - i) - 1;
      escaped = false;
      continue;
    }
    switch (c) {
      case ' ':
      case '\t':
        if (single || double_quoted) {
          current += c;
        } else {
          end_word();
        }
        break;
      case '"':
        if (single) {
          current += c;
        } else {
          double_quoted = !double_quoted;
        }
        break;
      case '\'':
        if (double_quoted) {
          current += c;
        } else {
          single = !single;
        }
        break;
      case '\\':
        if (single) {
          current += c;
        } else {
          escaped = true;
        }
        break;
      default: current += c;
    }
  }
  end_word();
  return out;
}

// Works as an allow-list: an argument that matches no branch is dropped. The result holds copies,
// in the entry's order, so it does not depend on the database afterwards.
std::vector<std::string> compile_args_for(const CompileCommands& commands, const std::string& path) {
  const CompileCommand* entry = nullptr;
  if (auto real = canonical(path)) entry = commands.find(*real);
  if (entry == nullptr) entry = commands.find(path);
  if (entry == nullptr) return {};

  const std::vector<std::string>& args = entry->arguments;
  const std::string& dir = entry->directory;
  std::vector<std::string> out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Guards args[++i] below: an option that comes last without its value is passed on alone.
    const bool has_value = i + 1 < args.size();
    if (a == "-isystem" || a == "-I") {
      out.push_back(a);
      if (has_value) out.push_back(resolved(args[++i], dir, PathKind::kDirectory));
    } else if (a == "-include") {
      out.push_back(a);
      if (has_value) out.push_back(resolved(args[++i], dir, PathKind::kIncludeFile));
    } else if (a == "-D") {
      out.push_back(a);
      // A macro definition is not a path, so its value is copied unresolved.
      if (has_value) out.push_back(args[++i]);
    } else if (a.size() > 8 && a.starts_with("-isystem")) {
      // The option name is 8 characters long, so the value starts at 8: "-isysteminc" in "/p"
      // names the folder "/p/inc".
      out.push_back("-isystem" + resolved(a.substr(8), dir, PathKind::kDirectory));
    } else if (a.size() > 8 && a.starts_with("-include")) {
      out.push_back("-include" + resolved(a.substr(8), dir, PathKind::kIncludeFile));
    } else if (a.starts_with("-I")) {
      out.push_back("-I" + resolved(a.substr(2), dir, PathKind::kDirectory));
    } else if (a.starts_with("-D") || (a.size() >= 5 && a.starts_with("-std="))) {
      out.push_back(a);
    }
  }
  return out;
}

std::vector<std::string> default_compile_args(const std::string& root, const std::vector<std::string>& files,
                                              size_t max_dirs) {
  auto is_header = [](std::string_view path) {
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    // A dot before the last slash belongs to a folder name, as in "v1.h/README", and is no
    // extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return false;
    const std::string_view ext = path.substr(dot + 1);
    return ext == "h" || ext == "hh" || ext == "hpp" || ext == "hxx" || ext == "H";
  };
  // Each folder, and whether a project's build would name it with -I.
  std::map<std::string, bool> dirs;
  for (const std::string& file : files) {
    if (!is_header(file)) continue;
    const size_t slash = file.rfind('/');
    const std::string dir = slash == std::string::npos ? root : file.substr(0, slash);
    // emplace leaves an existing entry alone, so a folder already marked true by another header is
    // not set back to false. The result does not depend on the order of files.
    dirs.emplace(dir, false);
    // An "include" folder or a "src" folder is where paths such as
    // "lib/x.h" start.
    for (std::string_view part : {"/include/", "/src/"}) {
      // rfind takes the innermost match. For "/p/include/lib/x.h" the match is at 2 and the part
      // has 9 characters, so the first 10 are kept: "/p/include".
      const size_t at = file.rfind(part);
      if (at != std::string::npos) dirs[file.substr(0, at + part.size() - 1)] = true;
    }
  }
  std::vector<std::string> chosen = {root};
  std::vector<bool> include_root = {true};
  for (const auto& [dir, is_root] : dirs) {
    // The root already counts as one, so the loop stops at max_dirs + 1 folders: with a limit of
    // 2, the root and two more.
    if (chosen.size() > max_dirs) break;
    if (dir == root) continue;
    chosen.push_back(dir);
    // Kept in step with chosen: the same index in both describes one folder.
    include_root.push_back(is_root);
  }
  // Every folder is searched for a quoted include, in this order. A
  // header's own folder (".../util" of "util/log.h") holds names such as
  // "string.h" or "glob.h" that a <...> include of the same name must not
  // find ahead of the system's: such folders are searched for <...> only
  // after the system folders.
  std::vector<std::string> args;
  for (const std::string& dir : chosen) args.push_back("-iquote" + dir);
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (include_root[i]) args.push_back("-I" + chosen[i]);
  }
  for (size_t i = 0; i < chosen.size(); ++i) {
    if (!include_root[i]) args.push_back("-idirafter" + chosen[i]);
  }
  return args;
}

}  // namespace tessary::cpp_parser
