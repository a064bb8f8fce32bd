/*
 * Prepares what a run needs around its main work: the server connection, the check that the server
 * can derive, the package list and the paths kept below the project root. The functions hold no
 * state between calls. The connection comes before the capability check, which reads the features
 * held by a client.
 */
#include "pipeline/run_setup.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "analyzer/result_ids.h"
#include "config/path_text.h"
#include "pipeline/log_output.h"

namespace tessary::pipeline {

Result<RunConnection> connect_for_run(const std::string& socket_path, const RunEnv& env) {
  auto connected = RunConnection::connect(socket_path, env.client_options, env.log);
  if (!connected.ok()) {
    return common::fail(with_context(fmt::format("Failed to connect to QUOR at {}", socket_path), connected.error()));
  }
  return std::move(connected).value();
}

bool features_have_datalog_derive(const quor::QuorClient& client) {
  const auto& features = client.features();
  return std::find(features.begin(), features.end(), "datalogDerive") != features.end();
}

Status check_derive_capability(const quor::QuorClient& client, const std::string& socket_path) {
  if (features_have_datalog_derive(client)) return {};
  const std::string version = client.server_version().empty() ? "unknown" : client.server_version();
  return common::fail(Error(fmt::format(
      "quor-server at {} does not support derive engine materialize (no `datalogDerive` capability in Hello; server "
      "version: {}); analyze requires it — the legacy resolve fallback was removed. Upgrade the quor-server binary, "
      "and make sure its environment does not set QUOR_DERIVE_ENGINE=off",
      socket_path, version)));
}

std::optional<std::string> find_alias_entry_point(const std::string& alias_dir, const std::string& root) {
  for (const char* candidate : {"index.ts", "index.tsx", "index.js"}) {
    const std::string entry = fmt::format("{}/{}", alias_dir, candidate);
    struct stat info {};
    // Any stat failure counts as absent, and a directory of that name would count as present. The
    // result stays relative to the root: for "libs/ui" holding only index.tsx, the first candidate
    // fails and "libs/ui/index.tsx" is returned.
    if (::stat(config::join_text(root, entry).c_str(), &info) == 0) return entry;
  }
  return std::nullopt;
}

std::vector<config::WorkspacePackage> workspace_packages(const config::AnalyzerConfig& config, bool announce,
                                                         const config::LogSink& sink) {
  std::vector<config::WorkspacePackage> packages = config::discover_workspace_packages(config.root, config.services, sink);
  for (const auto& [alias, dir] : config.aliases) {
    // An alias without an entry file still gets a package, under the index.ts path that was not
    // found.
    std::string entry = find_alias_entry_point(dir, config.root).value_or(fmt::format("{}/index.ts", dir));
    if (announce) {
      log(sink, config::LogLevel::kInfo, "Alias expanded to virtual workspace package",
          {{"alias", alias}, {"target", dir}, {"entry", entry}});
    }
    // `entry` is moved from here, so the log call that reads it has to come first. Aliases follow
    // the discovered packages, and a name present in both is not merged here.
    packages.push_back(config::WorkspacePackage{alias, std::move(entry), dir});
  }
  if (announce && !packages.empty()) {
    log(sink, config::LogLevel::kInfo, "Workspace packages for cross-package resolution (including aliases)",
        {{"count", std::to_string(packages.size())}});
  }
  return packages;
}

std::optional<std::string> effects_db_path(const std::string& root) {
  const std::string path = config::join_text(root, "effects-db");
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return config::to_utf8_lossy(path);
}

std::vector<std::string> without_state_files(std::vector<std::string> files, const std::string& root) {
  // The closing slash limits the match to the directory's contents: with root /p,
  // /p/.tessary/folder-tree is dropped while /p/.tessary-notes stays. Paths must be spelled with
  // the same root prefix to match.
  const std::string state_dir = config::join_text(root, ".tessary/");
  std::erase_if(files, [&](const std::string& path) { return path.starts_with(state_dir); });
  return files;
}

std::string folder_tree_digest_path(const std::string& root) {
  return config::join_text(config::join_text(root, ".tessary"), "folder-tree");
}

std::string relative_to_root(const std::string& path, const std::string& root) {
  // The helper works on a list; one path goes in, so its text is at index 0.
  return analyzer::relative_path_texts({path}, analyzer::root_prefix(root))[0];
}

}  // namespace tessary::pipeline
