#include "pipeline/commit_dirs_command.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "config/analyzer_config.h"
#include "discovery/discover.h"
#include "pipeline/directory_structure.h"
#include "pipeline/log_output.h"
#include "pipeline/phase_clock.h"
#include "pipeline/run_setup.h"

namespace tessary::pipeline {

Status run_commit_dirs(const cli::CommitDirs& args, const RunEnv& env) {
  auto loaded = config::AnalyzerConfig::load(args.config);
  if (!loaded.ok()) return common::fail(from_config(loaded.error()));
  const config::AnalyzerConfig config = std::move(loaded).value();
  const std::string socket = config::choose_socket(args.socket, config);

  // The connect error is shown as the client gives it, without the
  // "Failed to connect to QUOR at" line the other commands put above it.
  auto connected = quor::QuorClient::connect(socket, env.client_options);
  if (!connected.ok()) return common::fail(from_client(connected.error()));
  quor::QuorClient client = std::move(connected).value();

  auto discovered = discovery::discover_files(config, env.log);
  if (!discovered.ok()) return common::fail(from_discovery(discovered.error()));
  const std::vector<std::string> files = without_state_files(std::move(discovered).value(), config.root);
  log(env.log, config::LogLevel::kInfo, "Discovered files for commit-dirs", {{"file_count", std::to_string(files.size())}});

  std::vector<std::string> relative;
  relative.reserve(files.size());
  for (const std::string& path : files) relative.push_back(relative_to_root(path, config.root));
  DirectoryStructure structure = build_directory_structure(relative);
  if (structure.nodes.empty()) {
    env.out("No directory/file nodes to commit.\n");
    return {};
  }

  structure.changed_files.push_back(kDirectoryStructureFile);
  // From here the tree analyze kept may not be the graph's: its next run
  // commits its own whole.
  std::error_code ignored;
  std::filesystem::remove(folder_tree_digest_path(config.root), ignored);
  const auto start = SteadyClock::now();
  if (auto committed = client.commit_batch(structure.changed_files, structure.nodes, structure.edges, false);
      !committed.ok()) {
    return common::fail(with_context("Failed to commit directory structure", committed.error()));
  }
  env.out(fmt::format("Committed {} directory/file nodes, {} CONTAINS edges in {}ms\n", structure.nodes.size(),
                      structure.edges.size(), ms_since(start)));
  return {};
}

}  // namespace tessary::pipeline
