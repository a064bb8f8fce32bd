#include "cpp_parser/shared_headers.h"

#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "cpp_parser/libclang_loader.h"
#include "cpp_parser/translation_unit.h"

namespace tessary::cpp_parser {

namespace fs = std::filesystem;

// A run with fewer C/C++ files than this parses them as they are: building
// a shared header costs about as much as parsing two or three files.
constexpr size_t kMinFiles = 8;
// Rebuilds of a project header after a fatal error.
constexpr int kRetries = 2;
// Built headers a run keeps at most (each some tens of megabytes): a
// compilation database that gives many files arguments of their own would
// otherwise build one for each.
constexpr size_t kMaxBuilt = 16;

// The kinds of shared header: the project one (for source files), the
// header files' system one, and the system one of every file, which a
// source file takes when its project header cannot be built. A header file
// takes no project header in front of it: one holding the project headers
// it could not reach gave some of them other trees than their own parses (a
// call that finds one more overload), and cost a build as long as the
// project header's. Its system header holds only the <...> includes of
// header files: smaller than every file's (a source file includes the
// heavier parts of the libraries), it is ready sooner, and the header files
// are parsed while the project header is still being built.
constexpr int kProjectLevel = -1;
constexpr int kSystemLevel = 0;
constexpr int kHeaderSystemLevel = 1;
// The project header without the run's heaviest <...> header, for the
// source files that never reach that one: it holds less than the project
// header and is ready sooner, and those files need not wait for a build
// they gain nothing more from. Only files all of whose includes are found
// take it: after a fatal error (an include that is not found) a file's tree
// depends on what was declared before, and such files keep the project
// header, which is built for all of them as before.
constexpr int kLightLevel = 2;
// A light header is built only for this share of the project header's
// files at least (a quarter), and two files at least: a third build costs
// as much CPU as the project header's.
constexpr size_t kLightShare = 4;
// Nor for a heavy header whose file is smaller than this: the standard
// headers are small files that include their parts, and leaving one out
// saves less than the build costs.
constexpr size_t kHeavyBytes = 32 << 10;
// The include depth of a header in an include cycle (see depth_of).
constexpr int kCyclic = std::numeric_limits<int>::max();

// Header files per group at most: a group is parsed on one thread, and
// each group parses the system headers its files include again.
constexpr size_t kGroupSize = 40;

struct SharedHeaders::Group {
  std::vector<std::string> args;   // what its files are parsed with
  std::vector<std::string> key;    // their argument set's
  std::string extension;           // of its files (".h"), given to the group's own file
  std::vector<std::string> files;  // absolute paths, as the parse gets them
  std::once_flag once;
  std::mutex mutex;
  std::unordered_map<std::string, common::Result<std::string, ParseError>> trees;  // each taken once
};

struct SharedHeaders::Built {
  size_t requests = 0;   // under the owner's mutex
  bool planned = false;  // built by start's threads; under the owner's mutex
  RetryOnce once;
  std::string pch;  // the built file; empty when it could not be built
};

class SharedHeaders::BuildTurn {
 public:
  explicit BuildTurn(SharedHeaders& owner) : owner_(owner) {
    const std::lock_guard lock(owner_.turns_mutex_);
    ++owner_.building_;
  }
  ~BuildTurn() {
    {
      const std::lock_guard lock(owner_.turns_mutex_);
      --owner_.building_;
    }
    owner_.turns_changed_.notify_all();
  }
  BuildTurn(const BuildTurn&) = delete;
  BuildTurn& operator=(const BuildTurn&) = delete;

 private:
  SharedHeaders& owner_;
};

SharedHeaders::ParseTurn::ParseTurn(SharedHeaders& owner) : owner_(owner) {
  std::unique_lock lock(owner_.turns_mutex_);
  owner_.turns_changed_.wait(lock, [this] {
    return owner_.parsing_ == 0 || owner_.building_ == 0 || owner_.processors_ == 0 ||
           owner_.parsing_ + owner_.building_ < owner_.processors_;
  });
  ++owner_.parsing_;
}

SharedHeaders::ParseTurn::~ParseTurn() {
  {
    const std::lock_guard lock(owner_.turns_mutex_);
    --owner_.parsing_;
  }
  owner_.turns_changed_.notify_one();
}

namespace {

// The processors this process may run on (its affinity), 0 when unknown.
size_t usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return 0;
  return static_cast<size_t>(CPU_COUNT(&set));
}

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The directive of a line ("include", "define", ...) and what follows it,
// or an empty directive for a line that is not one.
std::pair<std::string_view, std::string_view> directive(std::string_view line) {
  line = trim(line);
  if (line.empty() || line.front() != '#') return {};
  line = trim(line.substr(1));
  size_t end = 0;
  while (end < line.size() && std::isalpha(static_cast<unsigned char>(line[end]))) ++end;
  return {line.substr(0, end), trim(line.substr(end))};
}

template <typename F>
void for_each_line(std::string_view text, F&& f) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    f(text.substr(at, end - at));
    at = end + 1;
  }
}

std::string first_word(std::string_view s) {
  size_t end = 0;
  while (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) || s[end] == '_')) ++end;
  return std::string(s.substr(0, end));
}

// Whether a second #include of the header is a no-op: #pragma once, or
// #ifndef X then #define X as its first two directives.
bool guarded(const std::string& text) {
  bool once = false;
  std::vector<std::pair<std::string, std::string>> first;
  for_each_line(text, [&](std::string_view line) {
    const auto [name, rest] = directive(line);
    if (name.empty()) return;
    if (name == "pragma" && first_word(rest) == "once") once = true;
    if (first.size() < 2) first.emplace_back(std::string(name), first_word(rest));
  });
  return once || (first.size() == 2 && first[0].first == "ifndef" && first[1].first == "define" &&
                  !first[0].second.empty() && first[0].second == first[1].second);
}

// Whether the only conditional directives are an include guard's and those
// that test only what the compiler itself defines: a #if elsewhere may test
// a macro that the precompiled header defines before the file (`#elif
// defined(CLOCK_MONOTONIC)`), and take another branch than the file's own
// parse would; no header defines the target's or the compiler's own names
// (`#if defined(__x86_64__)`), so such a test goes the same way either way.
bool tests_compiler_names_only(std::string_view condition) {
  static constexpr std::string_view kCompilerNames[] = {
      "defined",   "__x86_64__",  "__i386__",  "__aarch64__", "__arm__",         "__riscv",
      "__GNUC__",  "__clang__",   "__cplusplus", "__STDC_VERSION__", "__linux__", "__APPLE__",
      "_WIN32",    "_MSC_VER",    "__LP64__"};
  bool any = false;
  for (size_t at = 0; at < condition.size();) {
    const unsigned char c = static_cast<unsigned char>(condition[at]);
    if (!(std::isalpha(c) || c == '_')) {
      // A number's digits and suffix are not a name.
      if (std::isdigit(c)) {
        while (at < condition.size() && (std::isalnum(static_cast<unsigned char>(condition[at])) || condition[at] == '_')) ++at;
      } else {
        ++at;
      }
      continue;
    }
    size_t end = at;
    while (end < condition.size() && (std::isalnum(static_cast<unsigned char>(condition[end])) || condition[end] == '_')) ++end;
    const std::string_view name = condition.substr(at, end - at);
    if (std::find(std::begin(kCompilerNames), std::end(kCompilerNames), name) == std::end(kCompilerNames)) return false;
    any = any || name != "defined";
    at = end;
  }
  return any;
}

}  // namespace

bool free_of_conditions(const std::string& text) {
  bool free = true;
  size_t directives = 0;
  std::string guard;
  // For each conditional open beyond the guard: whether it tests only the
  // compiler's names.
  std::vector<bool> open;
  for_each_line(text, [&](std::string_view line) {
    const auto [name, rest] = directive(line);
    if (name.empty() || !free) return;
    ++directives;
    if (directives == 1 && name == "ifndef") {
      guard = first_word(rest);
      return;
    }
    if (directives == 2 && !guard.empty() && !(name == "define" && first_word(rest) == guard)) free = false;
    if (name == "if" || name == "ifdef" || name == "ifndef") {
      open.push_back(tests_compiler_names_only(rest));
      if (!open.back()) free = false;
    } else if (name == "elif" || name == "elifdef" || name == "elifndef") {
      if (open.empty() || !tests_compiler_names_only(rest)) free = false;
    } else if (name == "else") {
      if (open.empty()) free = false;
    } else if (name == "endif" && !open.empty()) {
      open.pop_back();
    }
  });
  return free;
}

namespace {

// The #include lines of a text, in order.
std::vector<std::pair<bool, std::string>> scan_includes(std::string_view text) {
  std::vector<std::pair<bool, std::string>> out;
  for_each_line(text, [&](std::string_view line) {
    const auto [name, rest] = directive(line);
    if (name != "include" || rest.size() < 3) return;
    const char close = rest.front() == '<' ? '>' : rest.front() == '"' ? '"' : 0;
    const size_t end = close == 0 ? std::string_view::npos : rest.find(close, 1);
    if (end == std::string_view::npos || end == 1) return;
    out.emplace_back(close == '>', std::string(rest.substr(1, end - 1)));
  });
  return out;
}

// The include folders of an argument list, by kind, each in order (not
// numbered: Files::search does that).
IncludeSearch folders_of(const std::vector<std::string>& args) {
  IncludeSearch dirs;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    if ((a == "-I" || a == "-isystem") && has_value) {
      dirs.angled.push_back(args[++i]);
    } else if (a == "-iquote" && has_value) {
      dirs.quoted.push_back(args[++i]);
    } else if (a == "-idirafter" && has_value) {
      dirs.after.push_back(args[++i]);
    } else if (a.starts_with("-iquote") && a.size() > 7) {
      dirs.quoted.push_back(a.substr(7));
    } else if (a.starts_with("-idirafter") && a.size() > 10) {
      dirs.after.push_back(a.substr(10));
    } else if (a.starts_with("-isystem") && a.size() > 8) {
      dirs.angled.push_back(a.substr(8));
    } else if (a.starts_with("-I") && a.size() > 2) {
      dirs.angled.push_back(a.substr(2));
    }
  }
  return dirs;
}

std::string existing(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return {};
  return fs::weakly_canonical(fs::absolute(p, ec), ec).string();
}

}  // namespace

// What a run reads of its files again and again: whether a path names a
// file (and its canonical name), and the text of headers. Each file's
// includes are looked up in every include folder by the decisions of every
// file that reaches it and by every build; the files do not change during
// a run. Thread-safe.
class SharedHeaders::Files {
 public:
  // The file `p` names, canonical; "" when it names none.
  std::string file_at(const fs::path& p) { return existing(p); }

  // The include folders of an argument list, numbered (IncludeSearch::id)
  // so that the same folders get the same number.
  IncludeSearch search(const std::vector<std::string>& args) {
    IncludeSearch dirs = folders_of(args);
    const std::unique_lock lock(mutex_);
    dirs.id = searches_.emplace(std::make_tuple(dirs.quoted, dirs.angled, dirs.after), searches_.size() + 1)
                  .first->second;
    return dirs;
  }

  std::shared_ptr<const std::string> text(const std::string& path) {
    {
      const std::shared_lock lock(mutex_);
      if (const auto found = texts_.find(path); found != texts_.end()) return found->second;
    }
    auto read = std::make_shared<const std::string>(read_text(path));
    const std::unique_lock lock(mutex_);
    return texts_.emplace(path, std::move(read)).first->second;
  }

  // The project file an `#include` names, as the compiler finds it: a
  // quoted name beside its includer first, then in the -iquote folders,
  // then (either kind) in the -I and -isystem ones; "" when none holds it.
  // The system folders come next, and this does not know them: a name
  // that only an -idirafter folder holds is "" too, as the system's header
  // of that name is taken first (after_holds tells such names apart).
  // Kept by the folders, the includer's folder (for a quoted name) and the
  // name: the same few hundred includes are looked up by every file that
  // reaches them.
  std::string find_include(const IncludeSearch& dirs, const std::string& includer, bool angled,
                           const std::string& name) {
    std::string key = std::to_string(dirs.id);
    key += '\0';
    key += angled ? std::string_view("<") : folder_text(includer);
    key += '\0';
    key += name;
    {
      const std::shared_lock lock(mutex_);
      if (const auto found = includes_.find(key); found != includes_.end()) return found->second;
    }
    std::string found;
    if (!angled) found = existing(fs::path(includer).parent_path() / name);
    if (!angled) {
      for (auto d = dirs.quoted.begin(); found.empty() && d != dirs.quoted.end(); ++d) {
        found = existing(fs::path(*d) / name);
      }
    }
    for (auto d = dirs.angled.begin(); found.empty() && d != dirs.angled.end(); ++d) {
      found = existing(fs::path(*d) / name);
    }
    const std::unique_lock lock(mutex_);
    return includes_.emplace(std::move(key), std::move(found)).first->second;
  }

  // Whether an -idirafter folder holds `name`: an include find_include
  // does not find may then name a project file (when the system has no
  // header of that name) or a system one. Kept by the folders and the
  // name: every file asks it of each <...> header it reaches.
  bool after_holds(const IncludeSearch& dirs, const std::string& name) {
    std::string key = std::to_string(dirs.id);
    key += '\0';
    key += name;
    {
      const std::shared_lock lock(mutex_);
      if (const auto found = after_.find(key); found != after_.end()) return found->second;
    }
    bool holds = false;
    for (auto d = dirs.after.begin(); !holds && d != dirs.after.end(); ++d) {
      holds = !existing(fs::path(*d) / name).empty();
    }
    const std::unique_lock lock(mutex_);
    return after_.emplace(std::move(key), holds).first->second;
  }

 private:
  // The folder part of `path` as a key ("" for a bare name): what its
  // parent_path would give for the paths a run holds, without building one.
  static std::string_view folder_text(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return slash == 0 ? std::string_view("/") : std::string_view(path).substr(0, slash);
  }

  std::string existing(const fs::path& p) {
    const std::string key = p.string();
    {
      const std::shared_lock lock(mutex_);
      if (const auto found = existing_.find(key); found != existing_.end()) return found->second;
    }
    std::string found = tessary::cpp_parser::existing(p);
    const std::unique_lock lock(mutex_);
    return existing_.emplace(key, std::move(found)).first->second;
  }

  std::shared_mutex mutex_;
  std::unordered_map<std::string, std::string> existing_;
  std::unordered_map<std::string, std::string> includes_;
  std::unordered_map<std::string, bool> after_;
  std::unordered_map<std::string, std::shared_ptr<const std::string>> texts_;
  std::map<std::tuple<std::vector<std::string>, std::vector<std::string>, std::vector<std::string>>, size_t> searches_;
};

namespace {

// The language argument of a parse: "-x..." among the arguments, else the
// one the file's name gives.
std::string language_of(const std::string& path, const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a.starts_with("-x") && a.size() > 2) return a.substr(2);
  }
  return is_c_source(path) ? "c" : "c++";
}

}  // namespace

bool is_header_path(const std::string& path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  const std::string ext = path.substr(dot + 1);
  return ext == "h" || ext == "hh" || ext == "hpp" || ext == "hxx" || ext == "H" || ext == "inl" || ext == "ipp";
}

bool headers_come_first(const std::string& source) {
  // The line of the last #include, and of the first #define/#undef that is
  // not an include guard's.
  size_t line_no = 0;
  size_t last_include = 0;
  size_t first_define = 0;
  std::string guard;
  size_t directives = 0;
  for_each_line(source, [&](std::string_view line) {
    ++line_no;
    const auto [name, rest] = directive(line);
    if (name.empty()) return;
    ++directives;
    if (name == "include") last_include = line_no;
    if (directives == 1 && name == "ifndef") guard = first_word(rest);
    if ((name == "define" || name == "undef") && first_define == 0) {
      if (!(directives == 2 && name == "define" && !guard.empty() && first_word(rest) == guard)) first_define = line_no;
    }
  });
  return first_define == 0 || first_define > last_include;
}

namespace {

// Which of the <...> headers `names` the arguments do not find.
std::set<std::string> missing_headers(const LibClang& api, const std::vector<std::string>& args,
                                      const std::string& language, const std::string& probe_path,
                                      const std::set<std::string>& names);

// The size of the file each of the <...> headers `names` finds with the
// arguments, by name; a header not found is left out.
std::map<std::string, size_t> header_sizes(const LibClang& api, const std::vector<std::string>& args,
                                           const std::string& language, const std::string& probe_path,
                                           const std::set<std::string>& names);

}  // namespace

bool SharedHeaders::reaches_found(const std::string& path, const IncludeSearch& dirs,
                                  std::set<std::string>& angled) {
  std::vector<std::string> todo = {path};
  std::unordered_set<std::string> seen = {path};
  while (!todo.empty()) {
    const std::string at = todo.back();
    todo.pop_back();
    for (const auto& [is_angled, name] : scan_includes(*files_cache_->text(at))) {
      const std::string p = files_cache_->find_include(dirs, at, is_angled, name);
      if (p.empty()) {
        if (!is_angled) return false;
        angled.insert(name);
      } else if (seen.insert(p).second) {
        todo.push_back(p);
      }
    }
  }
  return true;
}

size_t SharedHeaders::bytes_reached(const std::string& path, const IncludeSearch& dirs) {
  std::vector<std::string> todo = {path};
  std::unordered_set<std::string> seen = {path};
  size_t bytes = 0;
  while (!todo.empty()) {
    const std::shared_ptr<const std::string> text = files_cache_->text(todo.back());
    const std::string at = std::move(todo.back());
    todo.pop_back();
    bytes += text->size();
    for (const auto& [is_angled, name] : scan_includes(*text)) {
      const std::string p = files_cache_->find_include(dirs, at, is_angled, name);
      if (!p.empty() && seen.insert(p).second) todo.push_back(p);
    }
  }
  return bytes;
}

SharedHeaders::SharedHeaders(const std::vector<std::string>& files) : files_cache_(std::make_unique<Files>()) {
  if (files.size() < kMinFiles) return;
  // libclang is found and loaded while the files are read and decided:
  // the first build would otherwise begin with that search (llvm-config,
  // the system's library folders) and the load of LLVM.
  loader_.thread = std::thread([] { (void)load_libclang_once(); });
  for (const std::string& path : files) {
    std::vector<Include> includes;
    for_each_line(read_text(path), [&](std::string_view line) {
      const auto [name, rest] = directive(line);
      if (name != "include" || rest.size() < 3) return;
      const char close = rest.front() == '<' ? '>' : rest.front() == '"' ? '"' : 0;
      const size_t end = close == 0 ? std::string_view::npos : rest.find(close, 1);
      if (end == std::string_view::npos || end == 1) return;
      includes.push_back(Include{close == '>', std::string(rest.substr(1, end - 1))});
    });
    std::error_code ec;
    files_.emplace_back(fs::absolute(path, ec).lexically_normal().string(), std::move(includes));
  }
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  std::string pattern = (ec ? fs::path("/tmp") : tmp).string() + "/tessary-headers-XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) dir_ = pattern;
}

SharedHeaders::~SharedHeaders() {
  // An analysis that ended early asks for no more trees: the threads end
  // after the build or parse they are in.
  stopping_ = true;
  if (loader_.thread.joinable()) loader_.thread.join();
  for (std::thread& t : builders_) t.join();
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

std::vector<int> SharedHeaders::levels_for(const std::string& path, const std::string& source,
                                          const std::vector<std::string>& args, std::vector<std::string>& key) {
  key = args;
  key.push_back(language_of(path, args));
  if (dir_.empty() || !headers_come_first(source) || !free_of_conditions(source)) return {};
  if (!headers_clean(path, source, args)) return {};
  // A source file takes the project header, else every file's system one;
  // a header file the header files' system one, and so does a source file
  // all of whose <...> headers that one holds: it is ready well before the
  // project header, and such a file pays for its project headers as text
  // less than it would wait.
  if (is_header_path(path)) return {kHeaderSystemLevel};
  std::error_code ec;
  if (fits_header_system(fs::absolute(path, ec).lexically_normal().string(), key)) {
    return {kHeaderSystemLevel, kProjectLevel, kSystemLevel};
  }
  if (takes_light(fs::absolute(path, ec).lexically_normal().string(), key)) {
    return {kLightLevel, kProjectLevel, kSystemLevel};
  }
  return {kProjectLevel, kSystemLevel};
}

template <class K, class T>
std::shared_ptr<SharedHeaders::Once<T>> SharedHeaders::once_for(std::map<K, std::shared_ptr<Once<T>>>& slots,
                                                                const K& key) {
  const std::lock_guard lock(names_mutex_);
  std::shared_ptr<Once<T>>& slot = slots[key];
  if (!slot) slot = std::make_shared<Once<T>>();
  return slot;
}

std::shared_ptr<const SharedHeaders::Reached> SharedHeaders::reached_names(const IncludeSearch& dirs) {
  const std::shared_ptr<Once<std::shared_ptr<const Reached>>> slot = once_for(reached_, dirs);
  slot->once.run([&] { slot->value = find_reached_names(dirs); });
  return slot->value;
}

std::shared_ptr<const SharedHeaders::Reached> SharedHeaders::find_reached_names(const IncludeSearch& dirs) {
  // Each header's includes are resolved once: the files reach the same
  // few dozen headers.
  struct Edges {
    std::vector<std::string> angled;  // names no project file answers
    std::vector<std::string> found;   // project files
  };
  std::unordered_map<std::string, Edges> edges;
  auto edges_of = [&](const std::string& at) -> const Edges& {
    if (const auto found = edges.find(at); found != edges.end()) return found->second;
    Edges e;
    for (const auto& [is_angled, name] : scan_includes(*files_cache_->text(at))) {
      std::string p = files_cache_->find_include(dirs, at, is_angled, name);
      if (!p.empty()) {
        e.found.push_back(std::move(p));
      } else if (is_angled) {
        e.angled.push_back(name);
      }
    }
    return edges.emplace(at, std::move(e)).first->second;
  };
  auto out = std::make_shared<Reached>();
  for (const auto& entry : files_) {
    const std::string& file = entry.first;
    std::set<std::string>& names = (*out)[file];
    std::vector<std::string> todo = {file};
    std::unordered_set<std::string> seen = {file};
    while (!todo.empty()) {
      const std::string at = std::move(todo.back());
      todo.pop_back();
      const Edges& e = edges_of(at);
      names.insert(e.angled.begin(), e.angled.end());
      for (const std::string& p : e.found) {
        if (seen.insert(p).second) todo.push_back(p);
      }
    }
  }
  return out;
}

std::vector<std::string> SharedHeaders::system_names(int level, const std::vector<std::string>& key) {
  // Working out one level's names asks for other levels' (whether a file
  // takes it), never for its own.
  const std::shared_ptr<Once<std::vector<std::string>>> slot = once_for(names_, std::make_pair(level, key));
  slot->once.run([&] { slot->value = find_system_names(level, key); });
  return slot->value;
}

std::vector<std::string> SharedHeaders::find_system_names(int level, const std::vector<std::string>& key) {
  const IncludeSearch dirs = files_cache_->search(std::vector<std::string>(key.begin(), key.end() - 1));
  const std::shared_ptr<const Reached> reached = reached_names(dirs);
  std::unordered_map<std::string, size_t> reachers;
  for (const auto& [file, names] : *reached) {
    if (!takes(level, file, key)) continue;
    for (const std::string& name : names) ++reachers[name];
  }
  // The <...> includes of the run's files, each once, in the order the
  // files include them; only those that two of the files taking this header
  // reach (themselves or through the project headers they include): one that
  // a single file reaches costs every file the build's wait and its share of
  // the header's load, and that file no more when it parses it as text.
  std::vector<std::string> system;
  std::set<std::string> system_seen;
  for (const auto& [file, includes] : files_) {
    if (level == kHeaderSystemLevel && !is_header_path(file)) continue;
    for (const Include& inc : includes) {
      if (!inc.angled || reachers[inc.name] < 2) continue;
      if (!files_cache_->find_include(dirs, file, true, inc.name).empty()) continue;
      // It may name a project header (when the system has none of that
      // name), which would add its declarations to every file taking this.
      if (files_cache_->after_holds(dirs, inc.name)) continue;
      if (system_seen.insert(inc.name).second) system.push_back(inc.name);
    }
  }
  return system;
}

bool SharedHeaders::takes(int level, const std::string& file, const std::vector<std::string>& key) {
  if (level == kHeaderSystemLevel) return is_header_path(file);
  if (is_header_path(file) || language_of(file, std::vector<std::string>(key.begin(), key.end() - 1)) != key.back()) {
    return false;
  }
  if (level == kSystemLevel) return true;
  if (fits_header_system(file, key)) return false;
  return level == kProjectLevel || takes_light(file, key);
}

bool SharedHeaders::takes_light(const std::string& path, const std::vector<std::string>& key) {
  const LightPlan& plan = light_plan(key);
  if (plan.heavy.empty()) return false;
  const IncludeSearch dirs = files_cache_->search(std::vector<std::string>(key.begin(), key.end() - 1));
  const std::shared_ptr<const Reached> reached = reached_names(dirs);
  const auto found = reached->find(path);
  if (found == reached->end() || found->second.count(plan.heavy) != 0) return false;
  std::set<std::string> angled;
  return std::includes(plan.found.begin(), plan.found.end(), found->second.begin(), found->second.end()) &&
         reaches_found(path, dirs, angled);
}

const SharedHeaders::LightPlan& SharedHeaders::light_plan(const std::vector<std::string>& key) {
  const std::lock_guard lock(heavy_mutex_);
  if (const auto found = heavy_.find(key); found != heavy_.end()) return found->second;
  LightPlan& plan = heavy_[key];
  std::string& heavy = plan.heavy;
  const std::string& language = key.back();
  const std::vector<std::string> args(key.begin(), key.end() - 1);
  const IncludeSearch dirs = files_cache_->search(args);
  const std::shared_ptr<const Reached> reached = reached_names(dirs);
  // The project header's files, and how many of them reach each <...> name.
  size_t takers = 0;
  std::map<std::string, size_t> reachers;
  std::set<std::string> names;
  for (const auto& [file, reached_by] : *reached) {
    if (!takes(kSystemLevel, file, key) || fits_header_system(file, key)) continue;
    ++takers;
    for (const std::string& name : reached_by) ++reachers[name];
    names.insert(reached_by.begin(), reached_by.end());
  }
  const size_t fewest = std::max<size_t>(2, (takers + kLightShare - 1) / kLightShare);
  auto loaded = load_libclang_once();
  if (takers < 2 * fewest || !loaded.ok()) return plan;
  const std::map<std::string, size_t> sizes = header_sizes(*loaded.value(), args, language, dir_ + "/sizes.h", names);
  for (const auto& entry : sizes) plan.found.insert(entry.first);
  // The files that could take a light header: all their includes found.
  std::vector<const std::set<std::string>*> able;
  for (const auto& [file, reached_by] : *reached) {
    if (!takes(kSystemLevel, file, key) || fits_header_system(file, key)) continue;
    std::set<std::string> angled;
    if (std::includes(plan.found.begin(), plan.found.end(), reached_by.begin(), reached_by.end()) &&
        reaches_found(file, dirs, angled)) {
      able.push_back(&reached_by);
    }
  }
  // A header's cost is guessed from the size of the file the name finds,
  // weighed by the files that would be spared it: the libraries that are
  // costly to parse (a JSON or formatting library in one header) are large
  // files themselves, where the standard headers are small files that
  // include their parts.
  size_t best = 0;
  for (const auto& entry : sizes) {
    const std::string& name = entry.first;
    const size_t bytes = entry.second;
    if (reachers[name] < 2 || bytes < kHeavyBytes) continue;
    const size_t spared = static_cast<size_t>(
        std::count_if(able.begin(), able.end(), [&](const std::set<std::string>* n) { return n->count(name) == 0; }));
    if (spared < fewest) continue;
    const size_t score = bytes * spared;
    if (score > best) {
      best = score;
      heavy = name;
    }
  }
  return plan;
}

bool SharedHeaders::fits_header_system(const std::string& path, const std::vector<std::string>& key) {
  if (is_header_path(path)) return false;
  const IncludeSearch dirs = files_cache_->search(std::vector<std::string>(key.begin(), key.end() - 1));
  const std::shared_ptr<const Reached> reached = reached_names(dirs);
  // A file the run did not name takes the project header, as before there
  // was another choice.
  const auto found = reached->find(path);
  if (found == reached->end()) return false;
  const std::vector<std::string> held = system_names(kHeaderSystemLevel, key);
  const std::set<std::string> held_set(held.begin(), held.end());
  return std::includes(held_set.begin(), held_set.end(), found->second.begin(), found->second.end());
}

std::vector<size_t> SharedHeaders::start(const std::vector<std::pair<std::string, std::vector<std::string>>>& files,
                                         size_t threads, uint64_t max_tree_bytes) {
  std::vector<size_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (dir_.empty() || !decided_.empty() || !builders_.empty()) return order;
  group_limit_ = max_tree_bytes;
  {
    const std::lock_guard lock(turns_mutex_);
    processors_ = usable_processors();
  }
  // Each file's levels, decided on `threads` threads (most of the time goes
  // to finding the files of includes).
  std::vector<size_t> bytes(files.size(), 0);
  // The bytes each header file taking the header files' system header
  // reaches (bytes_reached), for the order below.
  std::vector<size_t> reached(files.size(), 0);
  std::vector<std::vector<std::string>> keys(files.size());
  std::vector<std::vector<int>> levels(files.size());
  std::vector<size_t> hashes(files.size(), 0);
  // A header is begun as soon as a second file is decided to take it, while
  // the others are still being decided, when every header the files could
  // take (the project, the light and the system one of each argument set) has a
  // builder of its own: those begun early are then exactly those the plan
  // below begins.
  std::set<std::vector<std::string>> sets;
  for (const auto& [path, args] : files) {
    std::vector<std::string> key = args;
    key.push_back(language_of(path, args));
    sets.insert(std::move(key));
  }
  const bool early = 3 * sets.size() <= std::min(std::max<size_t>(threads, 1), kMaxBuilt);
  std::mutex early_mutex;
  std::map<std::pair<int, std::vector<std::string>>, size_t> early_takers;  // under early_mutex
  std::set<Built*> begun;                                                     // under early_mutex
  // A source file whose project header cannot be built takes every file's
  // system header of its argument set: it is planned with the project
  // header (under mutex_, while there is room) and built right after it,
  // by the same thread, only when the project header came out unbuilt.
  auto plan_fallback = [this](const std::pair<int, std::vector<std::string>>& which) -> Built* {
    if (which.first != kProjectLevel) return nullptr;
    auto found = built_.find({kSystemLevel, which.second});
    if (found == built_.end()) {
      if (built_.size() >= kMaxBuilt) return nullptr;
      found = built_.emplace(std::make_pair(kSystemLevel, which.second), std::make_unique<Built>()).first;
    }
    found->second->planned = true;
    return found->second.get();
  };
  auto run_build = [this](Built* b, const std::pair<int, std::vector<std::string>>& which, Built* fallback) {
    try {
      b->once.run([&] { build(*b, which.first, which.second); });
    } catch (...) {
      // A build that threw leaves its header unbuilt: the files that take
      // it build it again or parse without it.
    }
    if (fallback == nullptr || !b->pch.empty()) return;
    try {
      fallback->once.run([&] { build(*fallback, kSystemLevel, which.second); });
    } catch (...) {
      // As above.
    }
  };
  auto begin_build = [this, &run_build](Built* b, std::pair<int, std::vector<std::string>> which, Built* fallback) {
    run_on_threads(1, 1, [run_build, b, which = std::move(which), fallback](size_t) { run_build(b, which, fallback); });
  };
  {
    std::atomic<size_t> next{0};
    auto decide = [&] {
      for (size_t i = next++; i < files.size(); i = next++) {
        const auto& [path, args] = files[i];
        const std::string source = read_text(path);
        bytes[i] = source.size();
        hashes[i] = std::hash<std::string_view>{}(source);
        levels[i] = levels_for(path, source, args, keys[i]);
        if (!levels[i].empty() && levels[i].front() == kHeaderSystemLevel && is_header_path(path)) {
          std::error_code ec;
          reached[i] = bytes_reached(fs::absolute(path, ec).lexically_normal().string(), files_cache_->search(args));
        }
        if (!early || levels[i].empty()) continue;
        const std::pair<int, std::vector<std::string>> which{levels[i].front(), keys[i]};
        const std::lock_guard early_lock(early_mutex);
        if (++early_takers[which] != 2) continue;
        Built* b = nullptr;
        Built* fallback = nullptr;
        {
          const std::lock_guard lock(mutex_);
          auto& slot = built_[which];
          if (!slot) slot = std::make_unique<Built>();
          slot->planned = true;
          b = slot.get();
          fallback = plan_fallback(which);
        }
        begun.insert(b);
        begin_build(b, which, fallback);
      }
    };
    std::vector<std::thread> deciders;
    for (size_t t = 1; t < std::min(std::max<size_t>(threads, 1), files.size()); ++t) deciders.emplace_back(decide);
    decide();
    for (std::thread& t : deciders) t.join();
  }
  // The files that take each header first. The headers are built from
  // here on, while the header files are put in groups.
  std::map<std::pair<int, std::vector<std::string>>, size_t> takers;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!levels[i].empty()) ++takers[{levels[i].front(), keys[i]}];
    decided_.emplace(files[i].first, Decision{files[i].second, hashes[i], levels[i]});
  }
  // The headers most files take first, while there is room for them.
  std::vector<std::pair<size_t, const std::pair<int, std::vector<std::string>>*>> wanted;
  for (const auto& entry : takers) {
    if (entry.second >= 2) wanted.emplace_back(entry.second, &entry.first);
  }
  std::stable_sort(wanted.begin(), wanted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  struct Queued {
    Built* header;
    std::pair<int, std::vector<std::string>> which;
    Built* fallback;
  };
  auto queue = std::make_shared<std::vector<Queued>>();
  {
    const std::lock_guard lock(mutex_);
    for (const auto& [count, which] : wanted) {
      auto found = built_.find(*which);
      if (found == built_.end()) {
        if (built_.size() >= kMaxBuilt) break;
        found = built_.emplace(*which, std::make_unique<Built>()).first;
      }
      found->second->planned = true;
      if (begun.count(found->second.get()) == 0) queue->push_back(Queued{found->second.get(), *which, nullptr});
    }
    // The fallbacks once the wanted headers have their room.
    for (Queued& q : *queue) q.fallback = plan_fallback(q.which);
  }
  run_on_threads(std::max<size_t>(threads, 1), queue->size(), [run_build, queue](size_t i) {
    const Queued& q = (*queue)[i];
    run_build(q.header, q.which, q.fallback);
  });
  // The header files that would take the system header, by argument set and
  // extension, in groups of balanced size (of two files at least).
  std::vector<bool> grouped(files.size(), false);
  {
    std::map<std::pair<std::vector<std::string>, std::string>, std::vector<size_t>> sets;
    for (size_t i = 0; i < files.size(); ++i) {
      const std::string& path = files[i].first;
      if (levels[i].empty() || !is_header_path(path) || !fs::path(path).is_absolute() ||
          path.find_first_of("\"\\\n") != std::string::npos || depth_of(path, keys[i]) == kCyclic ||
          !guarded(*files_cache_->text(path))) {
        continue;
      }
      sets[{keys[i], fs::path(path).extension().string()}].push_back(i);
    }
    for (auto& [set, members] : sets) {
      // A header that reaches an include the compiler cannot find stops
      // the group's parse with a fatal error: such headers parse on their
      // own.
      std::vector<std::set<std::string>> names(members.size());
      std::set<std::string> all;
      for (size_t j = 0; j < members.size(); ++j) {
        const std::vector<std::string> args(set.first.begin(), set.first.end() - 1);
        if (!reaches_found(files[members[j]].first, files_cache_->search(args), names[j])) {
          names[j].insert(std::string());  // never a header's name: marks the file as left out
          continue;
        }
        all.insert(names[j].begin(), names[j].end());
      }
      std::set<std::string> missing = {std::string()};
      if (auto loaded = load_libclang_once(); loaded.ok() && !all.empty()) {
        const std::set<std::string> found = missing_headers(
            *loaded.value(), std::vector<std::string>(set.first.begin(), set.first.end() - 1), set.first.back(),
            dir_ + "/probe.h", all);
        missing.insert(found.begin(), found.end());
      }
      std::vector<size_t> kept;
      for (size_t j = 0; j < members.size(); ++j) {
        if (std::none_of(names[j].begin(), names[j].end(), [&](const std::string& n) { return missing.count(n) != 0; })) {
          kept.push_back(members[j]);
        }
      }
      members = std::move(kept);
      if (members.size() < 2) continue;
      std::sort(members.begin(), members.end(), [&](size_t a, size_t b) { return files[a].first < files[b].first; });
      const size_t count = (members.size() + kGroupSize - 1) / kGroupSize;
      for (size_t g = 0; g < count; ++g) {
        auto group = std::make_unique<Group>();
        group->args = files[members.front()].second;
        group->key = set.first;
        group->extension = set.second;
        for (size_t j = g * members.size() / count; j < (g + 1) * members.size() / count; ++j) {
          const size_t i = members[j];
          grouped[i] = true;
          group->files.push_back(files[i].first);
          group_of_[files[i].first] = group.get();
        }
        groups_.push_back(std::move(group));
      }
    }
  }
  // The groups are parsed on threads of their own, each as soon as its
  // system header is built. Were a group parsed by the first of its files
  // to be handed out, that file would hold the head of the run's in-order
  // results for the build's wait and the group's parse, and the files
  // behind it could not start. A quarter of the threads at most, none
  // below four: the groups' parses run beside the files' own, and with
  // fewer threads the files parse their groups themselves.
  run_on_threads(threads / 4, groups_.size(), [this](size_t g) { parse_group_once(*groups_[g]); });
  // First the files that take no header (none of them waits for a build),
  // then those of the system header (the smallest, built first): its
  // source files, then its header files; then those of the light header
  // and of the project header; last the files of the groups, whose trees
  // are ready by then. Longest first within each. The run hands out its
  // files at most a few per thread ahead of the oldest one still in work,
  // so a long parse among short ones leaves the other threads idle once
  // they have caught up with it: a source file parses its function bodies,
  // several times the cost of a header file of its size, and a header file
  // of the header files' system header parses the project headers it
  // reaches as text, which cost more than its own lines.
  auto rank = [&](size_t i) {
    if (grouped[i]) return 6;
    if (levels[i].empty()) return 0;
    if (levels[i].front() == kProjectLevel) return 5;
    if (levels[i].front() == kLightLevel) return 4;
    return is_header_path(files[i].first) ? 3 : 2;
  };
  for (size_t i = 0; i < files.size(); ++i) {
    if (rank(i) == 3) bytes[i] = reached[i];
  }
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (rank(a) != rank(b)) return rank(a) < rank(b);
    return bytes[a] > bytes[b];
  });
  return order;
}

std::vector<std::string> SharedHeaders::arguments_for(const std::string& path, const std::string& source,
                                                      const std::vector<std::string>& args) {
  std::vector<std::string> key;
  std::vector<int> levels;
  const auto decided = decided_.find(path);
  // As start decided, unless the file or its arguments have changed since.
  if (decided != decided_.end() && decided->second.args == args &&
      decided->second.source_hash == std::hash<std::string_view>{}(source)) {
    key = args;
    key.push_back(language_of(path, args));
    levels = dir_.empty() ? std::vector<int>() : decided->second.levels;
  } else {
    levels = levels_for(path, source, args, key);
  }
  for (const int level : levels) {
    const Built& b = built(level, key);
    if (!b.pch.empty()) {
      std::vector<std::string> out = args;
      out.emplace_back("-include-pch");
      out.push_back(b.pch);
      return out;
    }
  }
  return args;
}

std::optional<common::Result<std::string, ParseError>> SharedHeaders::grouped_tree(
    const std::string& path, const std::string& source, const std::vector<std::string>& args,
    uint64_t max_tree_bytes) {
  const auto found = group_of_.find(path);
  if (found == group_of_.end()) return std::nullopt;
  const auto decided = decided_.find(path);
  if (decided == decided_.end() || decided->second.args != args ||
      decided->second.source_hash != std::hash<std::string_view>{}(source)) {
    return std::nullopt;
  }
  Group& group = *found->second;
  parse_group_once(group);
  std::optional<common::Result<std::string, ParseError>> out;
  {
    const std::lock_guard lock(group.mutex);
    auto tree = group.trees.find(path);
    if (tree == group.trees.end()) return std::nullopt;
    // A tree built under another limit is this one's when it fits in it:
    // the limit only refuses a tree, it never changes one. (The analysis
    // gives each file a limit of its own when the frame bounds it: the
    // frame's size less the request's other bytes, which hold the path.)
    if (group_limit_ != max_tree_bytes &&
        (!tree->second.ok() || tree->second.value().size() > max_tree_bytes)) {
      return std::nullopt;
    }
    out.emplace(std::move(tree->second));
    group.trees.erase(tree);
  }
  // A tree too large is refused as the file's own parse refuses it; any
  // other failure leaves the file to that parse.
  if (!out->ok() && out->error().oversized_bytes == 0) return std::nullopt;
  return out;
}

void SharedHeaders::run_on_threads(size_t threads, size_t count, std::function<void(size_t)> work) {
  auto next = std::make_shared<std::atomic<size_t>>(0);
  auto shared = std::make_shared<const std::function<void(size_t)>>(std::move(work));
  for (size_t t = 0; t < std::min(threads, count); ++t) {
    try {
      builders_.emplace_back([this, next, shared, count] {
        for (size_t i = (*next)++; i < count && !stopping_; i = (*next)++) (*shared)(i);
      });
    } catch (const std::system_error&) {
      break;
    }
  }
}

void SharedHeaders::parse_group_once(Group& group) {
  std::call_once(group.once, [&] {
    try {
      parse_group(group);
    } catch (...) {
      // A parse that threw (memory) gives no tree: its files parse on
      // their own.
      const std::lock_guard lock(group.mutex);
      group.trees.clear();
    }
  });
}

void SharedHeaders::parse_group(Group& group) {
  // Each file as the decision read it; one changed since is left to its
  // own parse.
  std::string text;
  std::vector<std::pair<std::string, std::string>> members;
  for (const std::string& path : group.files) {
    std::string source = read_text(path);
    const auto decided = decided_.find(path);
    if (decided == decided_.end() || decided->second.source_hash != std::hash<std::string_view>{}(source)) continue;
    text += fmt::format("#include \"{}\"\n", path);
    members.emplace_back(path, std::move(source));
  }
  const size_t n = [&] {
    const std::lock_guard lock(mutex_);
    return next_++;
  }();
  // After the system header, as a header file's own parse.
  std::vector<std::string> args = group.args;
  if (const Built& system = built(kHeaderSystemLevel, group.key); !system.pch.empty()) {
    args.emplace_back("-include-pch");
    args.push_back(system.pch);
  }
  // The group's file is never written (the parse reads its text from
  // memory), in a folder that does not exist: a quoted include that the
  // compiler also looks for beside the main file finds nothing there.
  const ParseTurn turn(*this);
  auto trees = parse_included_files(text, fmt::format("{}/groups/group-{}{}", dir_, n, group.extension), args, members,
                                    group_limit_);
  const std::lock_guard lock(group.mutex);
  for (size_t i = 0; i < members.size(); ++i) {
    if (!trees[i].ok()) {
      group.trees.emplace(members[i].first, common::fail(std::move(trees[i]).error()));
      continue;
    }
    try {
      group.trees.emplace(members[i].first, trees[i].value().text());
    } catch (const std::bad_alloc&) {
      // Left to the file's own parse.
    }
    trees[i].value() = SyntaxTree(std::string());
  }
}

int SharedHeaders::depth_of(const std::string& path, const std::vector<std::string>& key) {
  const std::vector<std::string> args(key.begin(), key.end() - 1);
  const IncludeSearch dirs = files_cache_->search(args);
  const std::lock_guard lock(mutex_);
  std::unordered_map<std::string, int>& depths = depths_[key];
  auto resolve = [&](const std::string& includer, bool angled, const std::string& name) {
    return files_cache_->find_include(dirs, includer, angled, name);
  };
  // Depth first; a header met again on the way down is in a cycle, and so
  // is every header that reaches it before its own depth is known.
  std::unordered_set<std::string> on_path;
  std::function<int(const std::string&)> visit = [&](const std::string& header) -> int {
    if (auto found = depths.find(header); found != depths.end()) return found->second;
    if (!on_path.insert(header).second) return kCyclic;
    int depth = 0;
    for (const auto& [angled, name] : scan_includes(*files_cache_->text(header))) {
      const std::string p = resolve(header, angled, name);
      if (p.empty()) continue;
      const int below = visit(p);
      depth = below == kCyclic ? kCyclic : std::max(depth, below + 1);
      if (depth == kCyclic) break;
    }
    on_path.erase(header);
    depths[header] = depth;
    return depth;
  };
  std::error_code ec;
  const std::string absolute = files_cache_->file_at(fs::absolute(path, ec));
  return absolute.empty() ? kCyclic : visit(absolute);
}

const SharedHeaders::Built& SharedHeaders::built(int level, const std::vector<std::string>& key) {
  static const Built kNone;
  Built* b = nullptr;
  {
    const std::lock_guard lock(mutex_);
    auto found = built_.find({level, key});
    if (found == built_.end()) {
      if (built_.size() >= kMaxBuilt) return kNone;
      found = built_.emplace(std::make_pair(level, key), std::make_unique<Built>()).first;
    }
    b = found->second.get();
    // The first file of an argument set is parsed as it is: a set that
    // only one file has gains nothing from a header built for it.
    if (++b->requests < 2 && !b->planned) return kNone;
  }
  b->once.run([&] { build(*b, level, key); });
  return *b;
}

void SharedHeaders::build(Built& out, int level, const std::vector<std::string>& key) {
  const bool project = level == kProjectLevel || level == kLightLevel;
  const BuildTurn turn(*this);
  auto loaded = load_libclang_once();
  if (!loaded.ok()) return;
  const LibClang& api = *loaded.value();
  const std::string language = key.back();
  const std::vector<std::string> args(key.begin(), key.end() - 1);
  const IncludeSearch dirs = files_cache_->search(args);

  // Where an include names a project file: beside its includer, then in
  // the include folders.
  auto resolve = [&](const std::string& includer, const Include& inc) {
    return files_cache_->find_include(dirs, includer, inc.angled, inc.name);
  };
  std::unordered_map<std::string, std::vector<Include>> header_includes;
  std::unordered_map<std::string, bool> header_guarded;
  auto includes_of = [&](const std::string& header) -> const std::vector<Include>& {
    auto found = header_includes.find(header);
    if (found != header_includes.end()) return found->second;
    const std::string& text = *files_cache_->text(header);
    header_guarded[header] = guarded(text);
    std::vector<Include> incs;
    for_each_line(text, [&](std::string_view line) {
      const auto [name, rest] = directive(line);
      if (name != "include" || rest.size() < 3 || rest.front() != '"') return;
      const size_t end = rest.find('"', 1);
      if (end != std::string_view::npos && end > 1) incs.push_back(Include{false, std::string(rest.substr(1, end - 1))});
    });
    return header_includes.emplace(header, std::move(incs)).first->second;
  };
  // The <...> includes that name no project file in what each header
  // reaches, by header.
  std::unordered_map<std::string, std::set<std::string>> angled;
  // The project files a header reaches through its quoted includes; false
  // when one of them is not found (it would stop the build).
  auto reaches = [&](const std::string& header, std::set<std::string>& seen) {
    std::vector<std::string> todo = {header};
    seen.insert(header);
    std::set<std::string>& names = angled[header];
    while (!todo.empty()) {
      const std::string at = todo.back();
      todo.pop_back();
      const std::shared_ptr<const std::string> held = files_cache_->text(at);
      const std::string& text = *held;
      if (!headers_come_first(text) || !free_of_conditions(text)) return false;
      for (const auto& [is_angled, name] : scan_includes(text)) {
        if (is_angled && resolve(at, Include{true, name}).empty()) names.insert(name);
      }
      for (const Include& inc : includes_of(at)) {
        const std::string p = resolve(at, inc);
        if (p.empty()) return false;
        if (seen.insert(p).second) todo.push_back(p);
      }
    }
    return true;
  };

  const std::vector<std::string> system = system_names(level, key);
  std::vector<std::string> candidates;
  std::unordered_map<std::string, std::set<std::string>> reached;
  if (project) {
    std::set<std::string> seen;
    for (const auto& [file, includes] : files_) {
      if (!takes(level, file, key)) continue;
      for (const Include& inc : includes) {
        const std::string p = resolve(file, inc);
        if (p.empty() || !seen.insert(p).second) continue;
        std::set<std::string> files;
        includes_of(p);
        if (!header_guarded[p] || !reaches(p, files)) continue;
        candidates.push_back(p);
        reached[p] = std::move(files);
      }
    }
  }
  // A project header that includes a header the compiler cannot find stops
  // the build with a fatal error, and each retry costs a whole build: such
  // headers are found first, by one parse that only asks for each.
  if (!candidates.empty()) {
    std::set<std::string> names;
    for (const std::string& c : candidates) names.insert(angled[c].begin(), angled[c].end());
    const std::set<std::string> missing = missing_headers(api, args, language, dir_ + "/probe.h", names);
    std::erase_if(candidates, [&](const std::string& c) {
      const std::set<std::string>& names_of = angled[c];
      return std::any_of(names_of.begin(), names_of.end(), [&](const std::string& n) { return missing.count(n) != 0; });
    });
  }
  if (project && candidates.empty()) return;
  if (system.empty() && candidates.empty()) return;

  const size_t n = [&] {
    const std::lock_guard lock(mutex_);
    return next_++;
  }();
  const std::string header = fmt::format("{}/shared-{}.h", dir_, n);
  const std::string pch = fmt::format("{}/shared-{}.pch", dir_, n);
  std::vector<std::string> build_args;
  for (const std::string& a : args) {
    if (!a.starts_with("-x")) build_args.push_back(a);
  }
  build_args.push_back("-x" + language + "-header");
  // Errors inside the headers must not reach the error limit, which stops
  // the parse as a fatal error.
  build_args.emplace_back("-ferror-limit=0");
  // As the files' parses (append_parse_options): no "did you mean" search
  // after an error in a header.
  build_args.emplace_back("-fno-spell-checking");
  std::vector<const char*> argv;
  for (const std::string& a : build_args) argv.push_back(a.c_str());

  std::set<std::string> excluded;
  for (int attempt = 0; attempt <= kRetries; ++attempt) {
    std::string text;
    for (const std::string& s : system) text += fmt::format("#if __has_include(<{0}>)\n#include <{0}>\n#endif\n", s);
    for (const std::string& c : candidates) {
      if (excluded.count(c) == 0) text += fmt::format("#include \"{}\"\n", c);
    }
    std::ofstream(header, std::ios::binary) << text;
    CXIndex index = api.clang_createIndex(0, 0);
    if (index == nullptr) return;
    CXTranslationUnit unit = api.clang_parseTranslationUnit(
        index, header.c_str(), argv.data(), static_cast<int>(argv.size()), nullptr, 0,
        CXTranslationUnit_DetailedPreprocessingRecord | CXTranslationUnit_Incomplete |
            CXTranslationUnit_SkipFunctionBodies);
    // The files of the fatal errors.
    std::set<std::string> fatal_files;
    bool fatal = unit == nullptr;
    const unsigned count = unit == nullptr ? 0 : api.clang_getNumDiagnostics(unit);
    for (unsigned i = 0; i < count; ++i) {
      CXDiagnostic d = api.clang_getDiagnostic(unit, i);
      if (api.clang_getDiagnosticSeverity(d) == CXDiagnostic_Fatal) {
        fatal = true;
        CXFile file = nullptr;
        api.clang_getFileLocation(api.clang_getDiagnosticLocation(d), &file, nullptr, nullptr, nullptr);
        if (file != nullptr) {
          CXString name = api.clang_getFileName(file);
          const char* c = api.clang_getCString(name);
          std::error_code ec;
          if (c != nullptr) fatal_files.insert(fs::weakly_canonical(c, ec).string());
          api.clang_disposeString(name);
        }
      }
      api.clang_disposeDiagnostic(d);
    }
    bool saved = false;
    if (!fatal) saved = api.clang_saveTranslationUnit(unit, pch.c_str(), 0) == CXSaveError_None;
    if (unit != nullptr) api.clang_disposeTranslationUnit(unit);
    api.clang_disposeIndex(index);
    if (saved) {
      out.pch = pch;
      return;
    }
    if (!fatal || !project) return;
    // Leave out the project headers that lead to a fatal error.
    size_t before = excluded.size();
    for (const std::string& c : candidates) {
      for (const std::string& f : fatal_files) {
        if (reached[c].count(f) != 0) excluded.insert(c);
      }
    }
    if (excluded.size() == before || excluded.size() == candidates.size()) return;
  }
}

namespace {

// Parses `text` from memory as a header at `probe_path`, with the
// arguments in the language, and hands the unit (null when the parse
// failed) to `use` before it is disposed.
void parse_probe(const LibClang& api, const std::vector<std::string>& args, const std::string& language,
                 const std::string& probe_path, const std::string& text, unsigned options,
                 const std::function<void(CXTranslationUnit)>& use) {
  std::vector<std::string> probe_args;
  for (const std::string& a : args) {
    if (!a.starts_with("-x")) probe_args.push_back(a);
  }
  probe_args.push_back("-x" + language + "-header");
  std::vector<const char*> argv;
  for (const std::string& a : probe_args) argv.push_back(a.c_str());
  CXIndex index = api.clang_createIndex(0, 0);
  if (index == nullptr) return;
  CXUnsavedFile unsaved{probe_path.c_str(), text.data(), static_cast<unsigned long>(text.size())};
  CXTranslationUnit unit = api.clang_parseTranslationUnit(index, probe_path.c_str(), argv.data(),
                                                          static_cast<int>(argv.size()), &unsaved, 1, options);
  use(unit);
  if (unit != nullptr) api.clang_disposeTranslationUnit(unit);
  api.clang_disposeIndex(index);
}

std::set<std::string> missing_headers(const LibClang& api, const std::vector<std::string>& args,
                                      const std::string& language, const std::string& probe_path,
                                      const std::set<std::string>& names) {
  std::set<std::string> missing;
  if (names.empty()) return missing;
  std::string text;
  for (const std::string& n : names) text += fmt::format("#if !__has_include(<{0}>)\n#warning <{0}>\n#endif\n", n);
  parse_probe(api, args, language, probe_path, text, CXTranslationUnit_Incomplete, [&](CXTranslationUnit unit) {
    const unsigned count = unit == nullptr ? 0 : api.clang_getNumDiagnostics(unit);
    for (unsigned i = 0; i < count; ++i) {
      CXDiagnostic d = api.clang_getDiagnostic(unit, i);
      CXString spelling = api.clang_getDiagnosticSpelling(d);
      const char* c = api.clang_getCString(spelling);
      const std::string_view message = c == nullptr ? std::string_view() : std::string_view(c);
      if (message.size() > 2 && message.front() == '<' && message.back() == '>') {
        missing.insert(std::string(message.substr(1, message.size() - 2)));
      }
      api.clang_disposeString(spelling);
      api.clang_disposeDiagnostic(d);
    }
  });
  return missing;
}

std::map<std::string, size_t> header_sizes(const LibClang& api, const std::vector<std::string>& args,
                                           const std::string& language, const std::string& probe_path,
                                           const std::set<std::string>& names) {
  std::map<std::string, size_t> sizes;
  std::string text;
  for (const std::string& n : names) text += fmt::format("#if __has_include(<{0}>)\n#include <{0}>\n#endif\n", n);
  struct Visit {
    const LibClang& api;
    std::map<std::string, size_t>& sizes;
  } visit{api, sizes};
  // The probe alone is parsed: each include is looked up and its file
  // recorded, but not read.
  parse_probe(api, args, language, probe_path, text,
              CXTranslationUnit_DetailedPreprocessingRecord | CXTranslationUnit_Incomplete |
                  CXTranslationUnit_SingleFileParse,
              [&](CXTranslationUnit unit) {
                if (unit == nullptr) return;
                api.clang_visitChildren(
                    api.clang_getTranslationUnitCursor(unit),
                    [](CXCursor c, CXCursor, CXClientData data) {
                      auto& v = *static_cast<Visit*>(data);
                      if (v.api.clang_getCursorKind(c) != CXCursor_InclusionDirective) return CXChildVisit_Continue;
                      CXFile file = v.api.clang_getIncludedFile(c);
                      if (file == nullptr) return CXChildVisit_Continue;
                      CXString name = v.api.clang_getCursorSpelling(c);
                      CXString path = v.api.clang_getFileName(file);
                      const char* n = v.api.clang_getCString(name);
                      const char* p = v.api.clang_getCString(path);
                      std::error_code ec;
                      const uintmax_t bytes = p == nullptr ? 0 : fs::file_size(p, ec);
                      if (n != nullptr && !ec) v.sizes[n] = static_cast<size_t>(bytes);
                      v.api.clang_disposeString(path);
                      v.api.clang_disposeString(name);
                      return CXChildVisit_Continue;
                    },
                    &visit);
              });
  return sizes;
}

}  // namespace

bool SharedHeaders::headers_clean(const std::string& path, const std::string& source,
                                  const std::vector<std::string>& args) {
  const IncludeSearch dirs = files_cache_->search(args);
  auto resolve = [&](const std::string& includer, bool angled, const std::string& name) {
    return files_cache_->find_include(dirs, includer, angled, name);
  };
  std::vector<std::pair<std::string, std::vector<std::pair<bool, std::string>>>> todo;
  std::error_code ec;
  todo.emplace_back(fs::absolute(path, ec).string(), scan_includes(source));
  std::unordered_set<std::string> seen;
  while (!todo.empty()) {
    auto [at, includes] = std::move(todo.back());
    todo.pop_back();
    for (const auto& [angled, name] : includes) {
      const std::string p = resolve(at, angled, name);
      // Whether the system or an -idirafter folder answers it is the
      // parse's to know: the file is parsed as it is.
      if (p.empty() && files_cache_->after_holds(dirs, name)) return false;
      if (p.empty() || !seen.insert(p).second) continue;
      bool known = false;
      bool clean = false;
      {
        const std::lock_guard lock(mutex_);
        const auto found = clean_.find(p);
        if (found != clean_.end()) {
          known = true;
          clean = found->second;
        }
      }
      const std::shared_ptr<const std::string> text = files_cache_->text(p);
      if (!known) {
        clean = headers_come_first(*text) && free_of_conditions(*text);
        const std::lock_guard lock(mutex_);
        clean_[p] = clean;
      }
      if (!clean) return false;
      todo.emplace_back(p, scan_includes(*text));
    }
  }
  return true;
}

}  // namespace tessary::cpp_parser
