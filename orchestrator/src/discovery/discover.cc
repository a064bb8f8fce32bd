/*
 * Finds the files to analyze: the configured include and exclude patterns become one override set,
 * which guides a walk from the root, and the paths of the files it reports are returned sorted.
 * The patterns are compiled first, so an invalid one fails before the walk begins. Finding nothing
 * is a success with a logged warning.
 */
#include "discovery/discover.h"

#include <fmt/format.h>

#include "config/path_text.h"

namespace tessary::discovery {

namespace {

// The debug form of a pattern list: ["a", "b"].
std::string debug_list(const std::vector<std::string>& patterns) {
  std::string out = "[";
  for (size_t i = 0; i < patterns.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (const char c : patterns[i]) {
      // Keeps the quoting unambiguous: the pattern a"b is shown as "a\"b".
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// Adds includes before excludes and stops at the first pattern that is refused, naming it as
// configured, without the added "!".
common::Result<OverrideSet, DiscoveryError> build_overrides(const config::AnalyzerConfig& config) {
  OverrideSet overrides(config.root);
  for (const std::string& pattern : config.include) {
    auto added = overrides.add(pattern);
    if (!added.ok()) {
      return common::fail(DiscoveryError{fmt::format("Invalid include pattern: {}", pattern), added.error()});
    }
  }
  for (const std::string& pattern : config.exclude) {
    auto added = overrides.add("!" + pattern);
    if (!added.ok()) {
      return common::fail(DiscoveryError{fmt::format("Invalid exclude pattern: {}", pattern), added.error()});
    }
  }
  return overrides;
}

}  // namespace

common::Result<std::vector<std::string>, DiscoveryError> discover_files(const config::AnalyzerConfig& config,
                                                                        const config::LogSink& log) {
  return discover_files(config, WalkOptions::from_environment(), log);
}

common::Result<std::vector<std::string>, DiscoveryError> discover_files(const config::AnalyzerConfig& config,
                                                                        const WalkOptions& options,
                                                                        const config::LogSink& log) {
  TRY_ASSIGN(const OverrideSet overrides, build_overrides(config));
  std::vector<std::string> files;
  const auto error = walk(config.root, options, &overrides, [&](const WalkEntry& entry) {
    if (entry.type == EntryType::kFile) files.push_back(entry.path);
  });
  // A walk error discards the files gathered so far; no partial list is returned.
  if (error) return common::fail(DiscoveryError{error->message, std::nullopt});
  if (files.empty()) {
    log(config::LogEvent{config::LogLevel::kWarn, "tessary_orchestrator::discovery",
                         "No files matched discovery patterns",
                         {{"root", config::to_utf8_lossy(config.root)},
                          {"include", debug_list(config.include)},
                          {"exclude", debug_list(config.exclude)}}});
    return files;
  }
  // Makes the result independent of the order in which the walk reports files.
  config::sort_paths(files);
  return files;
}

}  // namespace tessary::discovery
