// Freshness check of analyzer programs built from package sources kept under
// the project root: the hash recorded in the package's ".build-hash" at build
// time is compared with a hash of the package's current sources.
//
// Hashes come from an external SHA-256 program ("shasum -a 256", else
// "sha256sum"), started directly with an argument vector, never through a
// shell. When neither can run, freshness cannot be decided: the check warns
// and reports nothing rather than calling a good program stale.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "config/log_event.h"
#include "config/path_text.h"

namespace tessary::source_hash {

// A hashing program, as argv; the first element is found through PATH.
using HashCommand = std::vector<std::string>;

// The programs tried in order: {"shasum", "-a", "256"}, then {"sha256sum"}.
const std::vector<HashCommand>& default_hash_commands();

// The twelve (program name, package directory) rows, in lookup order.
const std::vector<std::pair<std::string, std::string>>& package_dirs();

// The first word of what the first startable hashing program prints for
// `data` on its standard input; empty when none could be run or it printed
// nothing.
std::string sha256_hex(std::string_view data);

// As sha256_hex, with the hashing programs given; no value when none could
// be run or waiting for it failed or it printed no word.
std::optional<std::string> try_sha256_hex(std::string_view data, const std::vector<HashCommand>& commands);

// The trimmed content of `package_dir`/.build-hash; no value when it is
// missing, unreadable or not UTF-8.
std::optional<std::string> read_build_hash(const std::string& package_dir);

// Adds the files below `dir` whose extension is exactly "rs" or "hs" to
// `files` (path order), following links to directories but never entering
// a directory twice.
void collect_source_files(const std::string& dir, std::set<std::string, config::PathLess>& files);

// Why the current hash of a package could not be computed.
struct HashUnavailable {
  std::string reason;
};

// The hash of the package's source listing (one "hash  src/relpath\n" line
// per readable source file in path order). No value when there is no "src"
// directory or no source file below it; an error when a hashing program
// could not be run.
common::Result<std::optional<std::string>, HashUnavailable> hash_package_sources(
    const std::string& package_dir, const std::vector<HashCommand>& commands = default_hash_commands());

// The stale-program message for `binary`, or no value when it is fresh or
// cannot be checked (no table row, no package directory, no .build-hash, no
// sources, no hashing program; the last two with a warning event).
std::optional<std::string> verify_binary(const std::string& binary, const std::string& root,
                                         const config::LogSink& log = config::default_log_sink(),
                                         const std::vector<HashCommand>& commands = default_hash_commands());

}  // namespace tessary::source_hash
