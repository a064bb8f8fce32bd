// The set-up steps that `analyze`, `resolve` and `commit-dirs` share: the
// connection with its error context, the derive-capability check, the
// workspace packages with the configured aliases, and the effects database.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/analyzer_config.h"
#include "config/workspace.h"
#include "pipeline/run_connection.h"
#include "pipeline/run_env.h"

namespace tessary::pipeline {

// Connects; a failure is "Failed to connect to QUOR at {}" over the client
// error and its system error.
Result<RunConnection> connect_for_run(const std::string& socket_path, const RunEnv& env);

// Whether the hello features hold "datalogDerive" exactly.
bool features_have_datalog_derive(const quor::QuorClient& client);
// Refuses a server without the derive capability (no cause).
Status check_derive_capability(const quor::QuorClient& client, const std::string& socket_path);

// The first "{alias_dir}/{candidate}" of index.ts, index.tsx, index.js that
// exists below `root`.
std::optional<std::string> find_alias_entry_point(const std::string& alias_dir, const std::string& root);

// The services' packages, then one per alias (entry point found, else
// "{dir}/index.ts"). With `announce` each alias and the total are logged.
std::vector<config::WorkspacePackage> workspace_packages(const config::AnalyzerConfig& config, bool announce,
                                                         const config::LogSink& log);

// `root`/effects-db as text (invalid UTF-8 replaced) when that path exists.
std::optional<std::string> effects_db_path(const std::string& root);

// `files` without the orchestrator's own state files (those under
// `root`/.tessary/): they change on every run and are no project sources.
std::vector<std::string> without_state_files(std::vector<std::string> files, const std::string& root);

// `path` as text (invalid UTF-8 shown as U+FFFD) without the root prefix
// (the root and one "/", or "/" alone for the root "/") when it starts
// with it; else the whole text.
std::string relative_to_root(const std::string& path, const std::string& root);

// `root`/.tessary/folder-tree: the digest of the folder tree the last
// finished `analyze` left in the graph. `commit-dirs` commits a tree of its
// own and removes it.
std::string folder_tree_digest_path(const std::string& root);

}  // namespace tessary::pipeline
