// AnalyzerConfig: the project configuration file "tessary.config.yaml", its
// records and the loader with its checks.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "config/analyzer_binaries.h"
#include "config/error.h"

namespace tessary::config {

// How a plugin exchanges data: rows on stdin and records on stdout, or its
// own database connection.
enum class PluginMode { kStreaming, kBatch };

// One user plugin.
struct PluginConfig {
  std::string name;
  std::string command;
  std::optional<std::string> query;
  std::vector<std::string> depends_on;
  PluginMode mode = PluginMode::kStreaming;
  std::optional<uint64_t> timeout_secs;

  bool operator==(const PluginConfig&) const = default;
};

// One package of a project made of several packages.
struct ServiceConfig {
  std::string name;
  std::string path;
  std::string entry_point = "src/index.ts";

  bool operator==(const ServiceConfig&) const = default;
};

// The whole configuration file. After a successful load `root` is the
// canonical absolute path of an existing directory and `include` holds at
// least one pattern. A plain value, read-only for its users.
struct AnalyzerConfig {
  std::string root = ".";
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::vector<PluginConfig> plugins;
  // "/tmp/quor.sock" when the key is absent; no value when it is null.
  std::optional<std::string> quor_socket = std::string("/tmp/quor.sock");
  AnalyzerBinaries analyzers;
  std::vector<ServiceConfig> services;
  std::optional<std::string> authority;
  std::map<std::string, std::string> aliases;
  uint64_t max_file_size_kb = 1024;
  uint64_t max_ast_size_kb = 51200;

  // Reads, decodes and checks the file at `path`. Errors, in this order:
  // "Failed to read config: {path}", "Failed to parse config: {path}",
  // "Config 'root' directory does not exist or is not accessible: {root}",
  // "Config 'root' must be a directory, got: {root}",
  // "Config must have at least one 'include' pattern".
  static common::Result<AnalyzerConfig, ConfigError> load(const std::string& path);

  // Decodes YAML text without touching the file system (step two of load):
  // the error is the decoder's or reader's text.
  static common::Result<AnalyzerConfig, std::string> decode(std::string_view text);
};

// The socket a command uses: `cli_socket` when given, else the
// configuration's `quor_socket` when it holds a value, else "/tmp/quor.sock".
std::string choose_socket(const std::optional<std::string>& cli_socket,
                          const AnalyzerConfig& config);

}  // namespace tessary::config
