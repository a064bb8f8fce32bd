/*
 * Walks a directory tree depth first and hands every kept entry to a visitor. Walk::run checks the
 * root, gathers the rules of its ancestors and the global excludes, then descend lists a
 * directory, asks keep about each entry and enters the kept directories. Rules form a chain of
 * DirRules, each linked to its parent's, so a lookup goes from the nearest directory outwards. A
 * directory that is not kept is not opened, so no pattern can bring back what lies below it. A
 * directory that cannot be opened ends the walk, while a bad ignore file does so only above the
 * root.
 */
#include "discovery/walker.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "common/read_file.h"
#include "config/path_text.h"

namespace tessary::discovery {

namespace {

using config::join_text;

// The rules that one directory contributes to the entries below it.
struct DirRules {
  std::string dir;
  IgnoreFile dot_ignore;
  IgnoreFile git_ignore;
  IgnoreFile git_exclude;
  // True when `dir` holds ".git" or ".jj"; ignore_verdict then takes no git rules from the
  // directories above.
  bool has_git = false;
  // Null at the outermost directory. Ownership is shared, so a chain lives as long as its lowest
  // link.
  std::shared_ptr<const DirRules> parent;
};
using RulesPtr = std::shared_ptr<const DirRules>;

std::string system_error(const std::string& path, int err) {
  return fmt::format("{}: {}", config::to_utf8_lossy(path), std::strerror(err));
}

// lstat does not follow links, so a ".git" link counts even when its target is gone.
bool exists_no_follow(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Reads a whole file. No value and no error when it does not exist; an error
// text when it exists but cannot be read.
common::Result<std::optional<std::string>, std::string> read_optional(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO with an ignore file's name would hang until a writer came;
  // the fstat below then turns it away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // ENOTDIR comes up when a parent in the path is no directory, as when run loads the rules of a
    // root that is a plain file.
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>{};
    return common::fail(system_error(path, errno));
  }
  struct stat st {};
  // Anything but a regular file counts as absent, so a directory named ".gitignore" is no error.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::optional<std::string>{};
  }
  std::string text;
  const int err = common::read_to_end(fd, text);
  ::close(fd);
  if (err != 0) return common::fail(system_error(path, err));
  return std::optional<std::string>(std::move(text));
}

// The repository directory of `dir`/.git: the directory itself, or the one a
// "gitdir: " file names.
std::optional<std::string> git_dir_of(const std::string& dir) {
  const std::string dot_git = join_text(dir, ".git");
  struct stat st {};
  // stat follows a link here, because what matters is the directory that holds info/exclude.
  if (::stat(dot_git.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return dot_git;
  auto text = read_optional(dot_git);
  if (!text.ok() || !text.value()) return std::nullopt;
  std::string_view content = *text.value();
  if (content.rfind("gitdir: ", 0) != 0) return std::nullopt;
  content.remove_prefix(8);
  while (!content.empty() && (content.back() == '\n' || content.back() == '\r' || content.back() == ' ')) {
    content.remove_suffix(1);
  }
  const std::string target(content);
  // A relative target is taken from `dir`, the directory that holds the ".git" file.
  return !target.empty() && target.front() == '/' ? target : join_text(dir, target);
}

// Builds the rules of `dir`. With `strict`, unreadable or invalid ignore
// files are errors (the root's parents); otherwise they are passed over.
common::Result<RulesPtr, std::string> load_rules(const std::string& dir, const WalkOptions& options, RulesPtr parent,
                                                 bool strict) {
  auto rules = std::make_shared<DirRules>();
  rules->dir = dir;
  rules->parent = std::move(parent);
  // Recorded whatever the options say, since it also marks where a repository begins.
  rules->has_git = exists_no_follow(join_text(dir, ".git")) || exists_no_follow(join_text(dir, ".jj"));
  const auto load = [&](const std::string& path, IgnoreFile& into) -> common::Result<void, std::string> {
    auto text = read_optional(path);
    if (!text.ok()) {
      if (strict) return common::fail(std::move(text).error());
      return {};
    }
    if (!text.value()) return {};
    std::vector<std::string> bad;
    // Rooted at `dir` for info/exclude too, whose patterns describe the working tree and not the
    // repository directory. Lines that compile are kept even if others do not.
    into = IgnoreFile::from_text(dir, *text.value(), &bad);
    if (strict && !bad.empty()) return common::fail(fmt::format("{}: {}", config::to_utf8_lossy(path), bad.front()));
    return {};
  };
  if (options.dot_ignore) TRY(load(join_text(dir, ".ignore"), rules->dot_ignore));
  if (options.git_ignore) TRY(load(join_text(dir, ".gitignore"), rules->git_ignore));
  if (options.git_exclude) {
    if (const auto git_dir = git_dir_of(dir)) TRY(load(join_text(*git_dir, "info/exclude"), rules->git_exclude));
  }
  return RulesPtr(rules);
}

// Where git's global excludes file lies: core.excludesFile of the user's git
// configuration, else $XDG_CONFIG_HOME/git/ignore or ~/.config/git/ignore.
std::optional<std::string> global_excludes_path(const WalkOptions& options) {
  const auto expand = [&](std::string value) {
    // Only "~/" is expanded; a form such as "~user/" stays as it is.
    if (value.rfind("~/", 0) == 0 && options.home) value = join_text(*options.home, value.substr(2));
    return value;
  };
  std::vector<std::string> configs;
  if (options.xdg_config_home && !options.xdg_config_home->empty()) {
    configs.push_back(join_text(*options.xdg_config_home, "git/config"));
  } else if (options.home) {
    configs.push_back(join_text(*options.home, ".config/git/config"));
  }
  // Read after the other file, so its value overwrites an earlier one, which is the precedence git
  // uses.
  if (options.home) configs.push_back(join_text(*options.home, ".gitconfig"));
  std::optional<std::string> found;
  for (const std::string& path : configs) {
    auto text = read_optional(path);
    if (!text.ok() || !text.value()) continue;
    bool in_core = false;
    std::string_view rest = *text.value();
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      std::string line(config::trim_unicode_space(rest.substr(0, nl)));
      rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
      if (!line.empty() && line.front() == '[') {
        // "[core]" gives "core", while a section with a subsection, such as "[core "x"]", keeps
        // the rest of its text and does not compare equal. Names are lowered because git ignores
        // their case.
        std::string section = line.substr(1, line.find(']') - 1);
        for (char& c : section) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        in_core = section == "core";
        continue;
      }
      const size_t eq = line.find('=');
      if (!in_core || eq == std::string::npos) continue;
      std::string key(config::trim_unicode_space(std::string_view(line).substr(0, eq)));
      for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (key != "excludesfile") continue;
      std::string value(config::trim_unicode_space(std::string_view(line).substr(eq + 1)));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      // No early exit: the last setting wins, within a file and across both.
      found = expand(value);
    }
  }
  if (found) return found;
  // An empty variable counts as unset and falls through to the home directory.
  if (options.xdg_config_home && !options.xdg_config_home->empty()) {
    return join_text(*options.xdg_config_home, "git/ignore");
  }
  if (options.home) return join_text(*options.home, ".config/git/ignore");
  return std::nullopt;
}

// One walk over one root. It keeps references to its arguments, so it must not outlive the call
// that supplies them; walk() runs it as a temporary. A null `overrides_` leaves the decision to
// the ignore rules and the hidden-name test.
class Walk {
 public:
  Walk(const std::string& root, const WalkOptions& options, const OverrideSet* overrides, const EntryVisitor& visit)
      : root_(root), options_(options), overrides_(overrides), visit_(visit) {}

  std::optional<WalkError> run() {
    struct stat st {};
    // stat follows a link, so a root that links to a directory is walked. Links further down are
    // visited but not entered.
    if (::stat(root_.c_str(), &st) != 0) return WalkError{system_error(root_, errno)};
    RulesPtr parents;
    if (options_.parents) {
      auto loaded = parent_rules();
      if (!loaded.ok()) return WalkError{loaded.error()};
      parents = loaded.value();
    }
    if (options_.git_global) {
      if (const auto path = global_excludes_path(options_)) {
        // A global file that cannot be read is passed over. Its patterns are rooted at the walk's
        // root, so anchored ones count from there.
        auto text = read_optional(*path);
        if (text.ok() && text.value()) global_ = IgnoreFile::from_text(root_, *text.value());
      }
    }
    // Without `strict` load_rules has no failing path, so value() is taken unchecked, here and in
    // descend.
    auto rules = load_rules(root_, options_, parents, /*strict=*/false);
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    return descend(root_, rules.value());
  }

 private:
  // Rules of the root's ancestors, outermost first, chained nearest-first.
  common::Result<RulesPtr, std::string> parent_rules() const {
    char resolved[PATH_MAX];
    // Resolved first because a relative root such as "." does not show its ancestors. A root that
    // cannot be resolved yields an empty chain, not an error.
    if (::realpath(root_.c_str(), resolved) == nullptr) return RulesPtr{};
    std::string absolute = resolved;
    std::vector<std::string> ancestors;
    for (size_t slash = absolute.rfind('/'); slash != std::string::npos && !absolute.empty();
         slash = absolute.rfind('/')) {
      // For "/a/b" this collects "/a" and then "/"; the next round turns "/" into an empty string,
      // which ends the loop.
      absolute = slash == 0 ? (absolute == "/" ? "" : "/") : absolute.substr(0, slash);
      if (absolute.empty()) break;
      ancestors.push_back(absolute);
    }
    RulesPtr chain;
    for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
      TRY_ASSIGN(chain, load_rules(*it, options_, chain, /*strict=*/true));
    }
    return chain;
  }

  // The kind of source counts before closeness: a verdict from any .ignore in the chain beats
  // every .gitignore, which beats info/exclude, with the global excludes last. Within one kind the
  // nearest directory that has a verdict wins. The git sources need a repository somewhere in the
  // chain unless require_git is off.
  Verdict ignore_verdict(const RulesPtr& rules, const std::string& path, bool is_dir) const {
    bool any_git = !options_.require_git;
    for (const DirRules* r = rules.get(); r && !any_git; r = r->parent.get()) any_git = r->has_git;
    Verdict dot = Verdict::kNone, git = Verdict::kNone, exclude = Verdict::kNone;
    bool saw_git = false;
    for (const DirRules* r = rules.get(); r; r = r->parent.get()) {
      if (dot == Verdict::kNone) dot = r->dot_ignore.matched(path, is_dir);
      if (any_git && !saw_git && git == Verdict::kNone) git = r->git_ignore.matched(path, is_dir);
      if (any_git && !saw_git && exclude == Verdict::kNone) exclude = r->git_exclude.matched(path, is_dir);
      // Set after the directory's own rules are asked, so a repository's top .gitignore still
      // counts: with ".git" in "/a/b", "/a/b/.gitignore" is used and "/a/.gitignore" is not.
      saw_git = saw_git || r->has_git;
    }
    if (dot != Verdict::kNone) return dot;
    if (git != Verdict::kNone) return git;
    if (exclude != Verdict::kNone) return exclude;
    return any_git ? global_.matched(path, is_dir) : Verdict::kNone;
  }

  // Whether the walk keeps `path` (named `name`) in a directory with `rules`.
  bool keep(const RulesPtr& rules, const std::string& path, std::string_view name, bool is_dir) const {
    if (overrides_) {
      const Verdict v = overrides_->matched(path, is_dir);
      // An override verdict is final, so an include pattern keeps even an ignored or hidden file,
      // provided its directories are kept too.
      if (v != Verdict::kNone) return v == Verdict::kWhitelist;
    }
    const Verdict v = ignore_verdict(rules, path, is_dir);
    if (v != Verdict::kNone) return v == Verdict::kWhitelist;
    // Tested last, so a "!" line in an ignore file can keep a dotted name.
    return !(options_.skip_hidden && !name.empty() && name.front() == '.');
  }

  static EntryType type_of(const std::string& path, unsigned char d_type) {
    switch (d_type) {
      case DT_REG: return EntryType::kFile;
      case DT_DIR: return EntryType::kDirectory;
      case DT_LNK: return EntryType::kSymlink;
      // Some file systems do not report the type, so it is looked up with lstat, which still shows
      // a link as a link. An entry that has vanished by then becomes kOther.
      case DT_UNKNOWN: break;
      default: return EntryType::kOther;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return EntryType::kOther;
    if (S_ISREG(st.st_mode)) return EntryType::kFile;
    if (S_ISDIR(st.st_mode)) return EntryType::kDirectory;
    if (S_ISLNK(st.st_mode)) return EntryType::kSymlink;
    return EntryType::kOther;
  }

  // Lists the whole directory and closes it before going deeper, so one directory handle is open
  // at a time whatever the depth. Entries come in readdir's order, which is not sorted, and a
  // directory is visited before its contents.
  std::optional<WalkError> descend(const std::string& dir, const RulesPtr& rules) {
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) return WalkError{system_error(dir, errno)};
    std::vector<WalkEntry> entries;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(handle)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = join_text(dir, name);
      entries.push_back(WalkEntry{path, type_of(path, entry->d_type)});
      // Copied, because a later readdir may overwrite the buffer. `names` and `entries` must grow
      // together, as the loop below pairs them by index.
      names.emplace_back(name);
    }
    ::closedir(handle);
    for (size_t i = 0; i < entries.size(); ++i) {
      const WalkEntry& entry = entries[i];
      const bool is_dir = entry.type == EntryType::kDirectory;
      if (!keep(rules, entry.path, names[i], is_dir)) continue;
      visit_(entry);
      if (!is_dir) continue;
      auto child = load_rules(entry.path, options_, rules, /*strict=*/false);
      // The first error passes straight up through every level and ends the walk; entries visited
      // before it have already been handed over.
      if (auto error = descend(entry.path, child.value())) return error;
    }
    return std::nullopt;
  }

  const std::string& root_;
  const WalkOptions& options_;
  const OverrideSet* overrides_;
  const EntryVisitor& visit_;
  IgnoreFile global_;
};

}  // namespace

// An unset variable leaves its option untouched, while an empty one is stored as an empty string.
WalkOptions WalkOptions::from_environment() {
  WalkOptions options;
  if (const char* home = std::getenv("HOME")) options.home = std::string(home);
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) options.xdg_config_home = std::string(xdg);
  return options;
}

std::optional<WalkError> walk(const std::string& root, const WalkOptions& options, const OverrideSet* overrides,
                              const EntryVisitor& visit) {
  return Walk(root, options, overrides, visit).run();
}

}  // namespace tessary::discovery
