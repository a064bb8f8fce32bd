// User plugins in dependency order: the levels of the plugin graph and
// their execution, one plugin at a time, each under its time limit.
//
// A failed or timed-out plugin is an outcome, not an error: its dependents
// and later levels still run. Only a broken configuration (an unknown
// dependency or a cycle) is an error, found before anything runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/analyzer_config.h"
#include "config/log_event.h"
#include "plugin/plugin_output.h"
#include "plugin/plugin_runner.h"
#include "quor/client.h"

namespace tessary::plugin {

// Plugins that can run once the levels before have run; each level in
// order, pointing into the caller's list.
using PluginLevels = std::vector<std::vector<const config::PluginConfig*>>;

// Level 0 holds the plugins without dependencies in list order; level n+1
// those whose last unmet dependency lay in level n, ordered by that
// dependency's position in level n, then by list order. A name used twice
// refers to its last plugin; a dependency listed twice counts twice. Errors:
// "Plugin '{}' depends on unknown plugin '{}'" (the first such entry), or
// "Dependency cycle detected among plugins: [{}]" naming, in list order,
// every plugin left unplaced. Pure.
Result<PluginLevels> plugin_levels(const std::vector<config::PluginConfig>& plugins);

// The outcome of one plugin's run.
struct PluginRunResult {
  std::string name;
  std::optional<std::string> error;  // the failure's outermost message
  std::chrono::nanoseconds duration{0};
  uint64_t nodes = 0;
  uint64_t edges = 0;
};

// The limit of a plugin without `timeout_secs`.
inline constexpr uint64_t kDefaultPluginTimeoutSecs = 60;

// Runs every plugin level by level, strictly one after another, each under
// its `timeout_secs` (default 60 s; a limit beyond the clock's range means
// none); a run past its limit fails with "Plugin '{}' timed out after {}s"
// ("0ns" for a zero limit). Logs at INFO "Executing DAG level" (level,
// plugins), "Running plugin" (plugin) and "Plugin completed" (plugin,
// nodes, edges, duration_ms), at ERROR "Plugin failed" (plugin, error).
// Returns one result per plugin in run order, or the error of
// plugin_levels (nothing run, nothing logged). Everything is lent.
Result<std::vector<PluginRunResult>> run_plugin_dag(const std::vector<config::PluginConfig>& plugins,
                                                    std::string_view socket_path,
                                                    std::string_view database,
                                                    quor::QuorClient& client, uint64_t generation,
                                                    process_pool::ProcessPool* pool,
                                                    const config::LogSink& log);

}  // namespace tessary::plugin
