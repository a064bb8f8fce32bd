/*
 * Decides whether a built program still matches its package by comparing a recorded hash with one
 * computed from the sources now. verify_binary maps the program name to a package directory, reads
 * the record and asks hash_package_sources for the current value. That function walks "src",
 * hashes each file, then hashes the resulting listing, and each hash costs one run of an external
 * program. Only a mismatch produces a message.
 */
#include "source_hash/source_hash.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "common/read_file.h"
#include "source_hash/child_process.h"

namespace tessary::source_hash {

namespace {

constexpr const char* kTarget = "tessary_orchestrator::source_hash";

// stat follows links, so a link to a directory counts as one. A path that cannot be examined
// counts as no directory.
bool is_directory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool has_source_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A leading dot marks a hidden name, not an extension: "a.rs" is accepted, ".rs" is not.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  return ext == "rs" || ext == "hs";
}

// Directory identities already entered, so that a cycle of links between
// directories is walked once.
using Visited = std::set<std::pair<dev_t, ino_t>>;

void collect_into(const std::string& dir, std::set<std::string, config::PathLess>& files, Visited& visited) {
  struct stat self {};
  // The identity is recorded before descending, so a link back to a parent directory stops here.
  // Device and inode are both needed, as inode numbers repeat across file systems.
  if (::stat(dir.c_str(), &self) != 0 || !visited.insert({self.st_dev, self.st_ino}).second) return;
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return;
  while (const dirent* entry = ::readdir(handle)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = config::join_text(dir, name);
    // Tested before the extension, so a directory named "x.rs" is walked rather than listed as a
    // file.
    if (is_directory(path)) {
      collect_into(path, files, visited);
    } else if (has_source_extension(name)) {
      files.insert(path);
    }
  }
  ::closedir(handle);
}

// Hashing programs print the digest followed by a file label, so "abc  -" gives "abc". Text with
// nothing but spaces gives an empty string.
std::string first_word(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t n = config::unicode_space_len(text, i);
    if (n == 0) break;
    i += n;
  }
  size_t end = i;
  while (end < text.size() && config::unicode_space_len(text, end) == 0) ++end;
  return std::string(text.substr(i, end - i));
}

}  // namespace

const std::vector<HashCommand>& default_hash_commands() {
  static const std::vector<HashCommand> commands{{"shasum", "-a", "256"}, {"sha256sum"}};
  return commands;
}

const std::vector<std::pair<std::string, std::string>>& package_dirs() {
  static const std::vector<std::pair<std::string, std::string>> table{
      {"tessary-analyzer", "packages/js-analyzer"},
      {"tessary-resolve", "packages/tessary-resolve"},
      {"haskell-resolve", "packages/haskell-resolve"},
      {"haskell-analyzer", "packages/haskell-analyzer"},
      {"tessary-rust-resolve", "packages/rust-resolve"},
      {"tessary-java-analyzer", "packages/java-analyzer"},
      {"java-resolve", "packages/java-resolve"},
      {"java-parser", "packages/java-parser"},
      {"tessary-kotlin-analyzer", "packages/kotlin-analyzer"},
      {"kotlin-resolve", "packages/kotlin-resolve"},
      {"kotlin-parser", "packages/kotlin-parser"},
      {"jvm-cross-resolve", "packages/jvm-cross-resolve"},
  };
  return table;
}

std::optional<std::string> try_sha256_hex(std::string_view data, const std::vector<HashCommand>& commands) {
  for (const HashCommand& command : commands) {
    const std::optional<std::string> output = run_with_input(command, data);
    // Also reached when waiting for the child failed.
    if (!output) continue;  // Not startable: try the next program.
    std::string word = first_word(config::to_utf8_lossy(*output));
    // A program that ran but printed nothing ends the search, and the next command is not tried.
    if (word.empty()) return std::nullopt;
    return word;
  }
  return std::nullopt;
}

std::string sha256_hex(std::string_view data) {
  return try_sha256_hex(data, default_hash_commands()).value_or(std::string());
}

std::optional<std::string> read_build_hash(const std::string& package_dir) {
  const std::optional<std::string> text = common::read_whole_file(config::join_text(package_dir, ".build-hash"));
  if (!text || !config::is_valid_utf8(*text)) return std::nullopt;
  // Trimming keeps a final newline in the file from making equal hashes differ.
  return std::string(config::trim_unicode_space(*text));
}

void collect_source_files(const std::string& dir, std::set<std::string, config::PathLess>& files) {
  // Starts empty on each call, so directories seen in an earlier call are walked again; the set
  // drops repeated paths.
  Visited visited;
  collect_into(dir, files, visited);
}

common::Result<std::optional<std::string>, HashUnavailable> hash_package_sources(
    const std::string& package_dir, const std::vector<HashCommand>& commands) {
  const std::string src = config::join_text(package_dir, "src");
  // Success without a value means there is nothing to hash, which callers must tell apart from the
  // error below.
  if (!is_directory(src)) return std::optional<std::string>{};
  std::set<std::string, config::PathLess> files;
  collect_source_files(src, files);
  if (files.empty()) return std::optional<std::string>{};
  const HashUnavailable unavailable{"no SHA-256 program (shasum or sha256sum) could be run"};
  std::string listing;
  const std::string prefix = config::join_text(package_dir, "");
  // The set's path order makes the listing independent of the order in which readdir returns
  // entries.
  for (const std::string& file : files) {
    const std::optional<std::string> bytes = common::read_whole_file(file);
    // An unreadable file gets no line, so it changes the final hash instead of failing the call.
    if (!bytes) continue;
    const std::optional<std::string> hash = try_sha256_hex(*bytes, commands);
    if (!hash) return common::fail(unavailable);
    // Paths relative to the package keep the hash the same wherever the project root lies.
    const std::string relative = file.compare(0, prefix.size(), prefix) == 0 ? file.substr(prefix.size()) : file;
    // The path is part of the line, so renaming a file changes the package hash even when its
    // content does not change.
    listing += fmt::format("{}  {}\n", *hash, config::to_utf8_lossy(relative));
  }
  const std::optional<std::string> hash = try_sha256_hex(listing, commands);
  if (!hash) return common::fail(unavailable);
  return std::optional<std::string>(*hash);
}

std::optional<std::string> verify_binary(const std::string& binary, const std::string& root,
                                         const config::LogSink& log, const std::vector<HashCommand>& commands) {
  std::string_view program = config::file_name(binary);
  // Falls back to the whole text when no usable file name can be taken from it.
  if (program.empty() || !config::is_valid_utf8(program)) program = binary;
  const auto& table = package_dirs();
  const auto row = std::find_if(table.begin(), table.end(), [&](const auto& r) { return r.first == program; });
  // Programs outside the table are not checked, and no event is logged.
  if (row == table.end()) return std::nullopt;
  const std::string& package = row->second;
  const std::string package_dir = config::join_text(root, package);
  if (!is_directory(package_dir)) return std::nullopt;

  const std::optional<std::string> stored = read_build_hash(package_dir);
  if (!stored) {
    log(config::LogEvent{
        config::LogLevel::kWarn, kTarget,
        fmt::format("No .build-hash found — cannot verify binary freshness. Run: scripts/build-native.sh {} "
                    "<build-command>",
                    package),
        {{"binary", binary}, {"package", package}}});
    return std::nullopt;
  }
  auto current = hash_package_sources(package_dir, commands);
  if (!current.ok()) {
    // Unverifiable is not stale: a missing hashing tool must not block a run
    // with a misleading rebuild request.
    log(config::LogEvent{config::LogLevel::kWarn, kTarget,
                         fmt::format("Cannot verify binary freshness: {}", current.error().reason),
                         {{"binary", binary}, {"package", package}}});
    return std::nullopt;
  }
  // No sources to compare with, so the stored hash is left unjudged.
  if (!current.value()) return std::nullopt;
  const std::string& hash = *current.value();
  // Compares text exactly, so a difference in letter case counts as stale.
  if (hash == *stored) {
    log(config::LogEvent{config::LogLevel::kDebug, kTarget, "Binary source hash verified",
                         {{"binary", binary}, {"hash", hash}}});
    return std::nullopt;
  }
  return fmt::format(
      "Stale binary detected: {}\nSource in {} has changed since last build.\nBuild hash:   {}\nCurrent hash: {}\n\n"
      "Rebuild with:\n  cd {} && <build-command>\nOr use: scripts/build-native.sh {} <build-command>",
      binary, package, *stored, hash, package, package);
}

}  // namespace tessary::source_hash
