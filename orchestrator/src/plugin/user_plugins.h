// The user-plugin step of `analyze` and `resolve`: the configured plugins
// (minus the built-in names) run in dependency order, with a one-worker
// resolver pool for resolve-daemon plugins.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/analyzer_config.h"
#include "config/log_event.h"
#include "plugin/plugin_output.h"
#include "quor/client.h"

namespace tessary::plugin {

// The configured plugins in their order, without "runtime-globals" and
// "js-import-resolution" (steps of the pipeline, not user plugins).
std::vector<config::PluginConfig> select_user_plugins(const std::vector<config::PluginConfig>& configured);

// What the run lends the plugins.
struct UserPluginSetup {
  // The JavaScript resolver program as the run found it (resolve_binary of
  // the configuration's `js_resolve`), started with "--daemon".
  std::string resolver_program;
  // Handed to the resolver as TESSARY_EFFECTS_DB when present.
  std::optional<std::string> effects_db;
  // The socket the run is connected to and the database it opened; batch
  // plugins get both.
  std::string socket_path;
  std::string database = "default";
  uint64_t generation = 0;
};

// Runs the selected plugins, when there are any: logs INFO "Running
// user-defined plugins" (count), starts the resolver pool (120 s per
// request, frames up to 104,857,600 bytes, one worker; a failure is logged
// at WARN as "Failed to create resolve pool for user plugins: {}" and the
// plugins run without it), runs the plugin levels, logs each failed plugin
// at ERROR (its error as the message, field plugin) and shuts the pool
// down. Fails only with a dependency error of the configuration.
Status run_user_plugins(const std::vector<config::PluginConfig>& configured, const UserPluginSetup& setup,
                        quor::QuorClient& client, const config::LogSink& log = config::default_log_sink());

}  // namespace tessary::plugin
