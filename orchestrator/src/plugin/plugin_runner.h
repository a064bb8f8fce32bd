// The plugin runner: one run of one user plugin, in one of three modes.
//
// - batch (`mode: batch`): the program reaches the database by itself; it
//   gets QUOR_SOCKET and QUOR_DATABASE in its environment, the null device
//   as standard input, and the runner waits for it to exit.
// - resolve-daemon (a command beginning with "tessary-resolve" while a
//   resolver pool is at hand): the plugin's query rows go as one request to
//   the pool's worker, whose reply is committed; no program is started.
// - streaming (otherwise): the plugin's Datalog query is run, its rows are
//   written to the program as JSON lines while the program's output lines
//   (emitted nodes and edges) are read, and the output is committed.
//
// Committed output is validated and stamped with the plugin's name and the
// run's generation. Nodes without a file are filed under the plugin's
// virtual file, and only virtual and "<...>" files are named as changed:
// a plugin replaces its own earlier output and never an analyzed file's.
//
// The run ends at `deadline`: the program (with its process group) is
// killed and reaped, nothing more is committed, and the failure says it
// timed out. A database request is never abandoned half-way, so the shared
// connection stays in step for the next user: the deadline is checked
// before and after each request (the server bounds its queries itself).
// Runs on the caller's thread; nothing is kept between runs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/analyzer_config.h"
#include "plugin/plugin_output.h"
#include "plugin/plugin_process.h"
#include "process_pool/process_pool.h"
#include "quor/client.h"

namespace tessary::plugin {

// What a successful run committed.
struct PluginCounts {
  uint64_t nodes = 0;
  uint64_t edges = 0;
};

// A failed run. `timed_out` marks a run abandoned at its deadline; its
// error then carries no message of its own (the caller words it).
struct RunFailure {
  Error error;
  bool timed_out = false;
};

// Runs `plugin` once. `pool` is the user-plugin resolver pool, when there
// is one: a resolve-daemon request goes through ProcessPool::request, which
// waits for the worker, applies the pool's own time limit, replaces a
// failed worker and gives it back on every path. Failure texts name the step and the plugin: "Plugin
// '{}' has an empty command", "Failed to spawn batch plugin '{}'", "Batch
// plugin '{}' exited with status: {}", "Streaming plugin '{}' has no query
// configured", "Failed to execute Datalog query for plugin '{}'", "Failed
// to spawn streaming plugin '{}'", "Plugin '{}' emitted invalid NDJSON:
// {line}", "Streaming plugin '{}' exited with status: {}", "Pool request
// failed for plugin '{}'", "Failed to decode resolve response for plugin
// '{}'", "Resolve daemon error for plugin '{}': {}", "Failed to commit
// output of plugin '{}'"; the validation message and input/output errors
// stand unworded. Counts are (0, 0) for batch plugins.
common::Result<PluginCounts, RunFailure> plugin_run(const config::PluginConfig& plugin,
                                                    process_pool::ProcessPool* pool,
                                                    quor::QuorClient& client,
                                                    uint64_t generation,
                                                    std::string_view socket_path,
                                                    std::string_view database,
                                                    const Deadline& deadline);

// The streaming exchange alone, without query or commit: starts `argv`,
// writes one input line per row while collecting the records the program
// prints, and waits for it to exit with status 0. Failures as for
// plugin_run (spawn, I/O, "emitted invalid NDJSON", exit status, deadline).
common::Result<PluginOutput, RunFailure> stream_rows_through(const config::PluginConfig& plugin,
                                                         std::vector<std::string> argv,
                                                         const std::vector<quor::DatalogResult>& rows,
                                                         const Deadline& deadline);

}  // namespace tessary::plugin
