/*
 * Runs the user's plugins as one step of a run. The configured list is filtered first, and with
 * nothing left no process is started. Otherwise one resolver pool is set up and lent to the
 * dependency-ordered run, then shut down before the results are looked at. A single plugin's
 * failure is logged and does not fail the step.
 */
#include "plugin/user_plugins.h"

#include "plugin/log_target.h"

#include <memory>

#include "plugin/plugin_dag.h"
#include "process_pool/process_pool.h"

namespace tessary::plugin {

namespace {

constexpr uint64_t kResolverTimeoutSecs = 120;
constexpr uint64_t kResolverMaxFrame = 104'857'600;

}  // namespace

std::vector<config::PluginConfig> select_user_plugins(const std::vector<config::PluginConfig>& configured) {
  std::vector<config::PluginConfig> selected;
  for (const config::PluginConfig& p : configured) {
    if (p.name != "runtime-globals" && p.name != "js-import-resolution") selected.push_back(p);
  }
  return selected;
}

Status run_user_plugins(const std::vector<config::PluginConfig>& configured, const UserPluginSetup& setup,
                        quor::QuorClient& client, const config::LogSink& log) {
  const std::vector<config::PluginConfig> plugins = select_user_plugins(configured);
  if (plugins.empty()) return {};
  using config::LogEvent;
  using config::LogLevel;
  log(LogEvent{LogLevel::kInfo, kPluginLogTarget, "Running user-defined plugins", {{"count", std::to_string(plugins.size())}}});

  process_pool::PoolConfig pool_config;
  pool_config.program = setup.resolver_program;
  pool_config.args = {"--daemon"};
  pool_config.effects_db = setup.effects_db;
  pool_config.timeout = process_pool::RequestTimeout::seconds(kResolverTimeoutSecs);
  pool_config.max_frame_size = kResolverMaxFrame;
  process_pool::PoolOptions pool_options;
  pool_options.log = log;
  // Stays null when the pool cannot be created; run_plugin_dag then gets a null pointer in its
  // place.
  std::shared_ptr<process_pool::ProcessPool> pool;
  auto created = process_pool::ProcessPool::create(std::move(pool_config), 1, std::move(pool_options));
  if (created.ok()) {
    pool = std::move(created).value();
  } else {
    log(LogEvent{LogLevel::kWarn, kPluginLogTarget,
                 "Failed to create resolve pool for user plugins: " + created.error().display(), {}});
  }

  auto results = run_plugin_dag(plugins, setup.socket_path, setup.database, client, setup.generation, pool.get(), log);
  // Comes before the error check, so the pool is also shut down when the run failed as a whole.
  if (pool) pool->shutdown();
  if (!results.ok()) return common::fail(std::move(results).error());
  for (const PluginRunResult& r : *results) {
    // The loop goes on after a failed plugin, so each failure gets its own line.
    if (r.error) log(LogEvent{LogLevel::kError, kPluginLogTarget, *r.error, {{"plugin", r.name}}});
  }
  return {};
}

}  // namespace tessary::plugin
