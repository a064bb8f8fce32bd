/*
 * Sorts plugins into dependency levels by counting unmet dependencies, then runs them level by
 * level, one after another. run_plugin_dag takes its order from plugin_levels and passes that
 * function's error on before it logs or runs anything. The levels hold pointers into the caller's
 * vector, so that vector must outlive them and keep its elements in place. A plugin's failure
 * becomes text in its own result, and the loop goes on to the next plugin.
 */
#include "plugin/plugin_dag.h"

#include "plugin/log_target.h"

#include <deque>
#include <unordered_map>

#include <fmt/format.h>

namespace tessary::plugin {

namespace {


std::string limit_text(uint64_t seconds) { return seconds == 0 ? "0ns" : fmt::format("{}s", seconds); }

}  // namespace

Result<PluginLevels> plugin_levels(const std::vector<config::PluginConfig>& plugins) {
  PluginLevels levels;
  if (plugins.empty()) return levels;

  // The keys view the names held in `plugins`, and assignment lets a later plugin of the same name
  // take over the entry.
  std::unordered_map<std::string_view, size_t> index;
  for (size_t i = 0; i < plugins.size(); ++i) index[plugins[i].name] = i;

  // Each dependency has to be known before the counting below, where index.at(dep) would throw for
  // a missing name.
  for (const config::PluginConfig& p : plugins) {
    for (const std::string& dep : p.depends_on) {
      if (!index.contains(dep)) {
        return common::fail(Error(fmt::format("Plugin '{}' depends on unknown plugin '{}'", p.name, dep)));
      }
    }
  }

  // A dependency listed twice adds 2 to `unmet` and two entries to `dependents`, so the count
  // still comes down to zero.
  std::vector<size_t> unmet(plugins.size());
  std::vector<std::vector<size_t>> dependents(plugins.size());
  for (size_t i = 0; i < plugins.size(); ++i) {
    unmet[i] = plugins[i].depends_on.size();
    for (const std::string& dep : plugins[i].depends_on) dependents[index.at(dep)].push_back(i);
  }

  std::deque<size_t> ready;
  for (size_t i = 0; i < plugins.size(); ++i) {
    if (unmet[i] == 0) ready.push_back(i);
  }
  size_t placed = 0;
  while (!ready.empty()) {
    // The size is fixed before the inner loop because plugins freed there join the same queue but
    // belong to the next level. With b needing a, and c needing a and b, the count of c goes from
    // 2 to 1 after a and to 0 after b, giving [a], [b], [c].
    const size_t k = ready.size();
    std::vector<const config::PluginConfig*> level;
    level.reserve(k);
    for (size_t taken = 0; taken < k; ++taken) {
      const size_t p = ready.front();
      ready.pop_front();
      level.push_back(&plugins[p]);
      for (const size_t d : dependents[p]) {
        if (--unmet[d] == 0) ready.push_back(d);
      }
    }
    placed += level.size();
    levels.push_back(std::move(level));
  }

  // A plugin behind a cycle is never freed either: if a and b need each other and c needs a,
  // nothing is placed and all three are named.
  if (placed != plugins.size()) {
    std::string names;
    for (size_t i = 0; i < plugins.size(); ++i) {
      if (unmet[i] == 0) continue;
      if (!names.empty()) names += ", ";
      names += plugins[i].name;
    }
    return common::fail(Error(fmt::format("Dependency cycle detected among plugins: [{}]", names)));
  }
  return levels;
}

Result<std::vector<PluginRunResult>> run_plugin_dag(const std::vector<config::PluginConfig>& plugins,
                                                    std::string_view socket_path,
                                                    std::string_view database,
                                                    quor::QuorClient& client, uint64_t generation,
                                                    process_pool::ProcessPool* pool,
                                                    const config::LogSink& log) {
  TRY_ASSIGN(const PluginLevels levels, plugin_levels(plugins));
  std::vector<PluginRunResult> results;
  results.reserve(plugins.size());
  using config::LogEvent;
  using config::LogLevel;
  for (size_t n = 0; n < levels.size(); ++n) {
    log(LogEvent{LogLevel::kInfo, kPluginLogTarget, "Executing DAG level",
                 {{"level", std::to_string(n)}, {"plugins", std::to_string(levels[n].size())}}});
    for (const config::PluginConfig* plugin : levels[n]) {
      log(LogEvent{LogLevel::kInfo, kPluginLogTarget, "Running plugin", {{"plugin", plugin->name}}});
      const uint64_t limit = plugin->timeout_secs.value_or(kDefaultPluginTimeoutSecs);
      const Clock::time_point start = Clock::now();
      // The deadline is made inside the loop, so time used by earlier plugins does not count
      // against this one.
      auto run = plugin_run(*plugin, pool, client, generation, socket_path, database, deadline_after(limit));
      PluginRunResult result;
      result.name = plugin->name;
      result.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
      if (run.ok()) {
        result.nodes = run->nodes;
        result.edges = run->edges;
      } else if (run.error().timed_out) {
        result.error = fmt::format("Plugin '{}' timed out after {}", plugin->name, limit_text(limit));
      } else {
        result.error = run.error().error.display();
      }
      if (result.error) {
        log(LogEvent{LogLevel::kError, kPluginLogTarget, "Plugin failed", {{"plugin", plugin->name}, {"error", *result.error}}});
      } else {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(result.duration).count();
        log(LogEvent{LogLevel::kInfo, kPluginLogTarget, "Plugin completed",
                     {{"plugin", plugin->name},
                      {"nodes", std::to_string(result.nodes)},
                      {"edges", std::to_string(result.edges)},
                      {"duration_ms", std::to_string(ms)}}});
      }
      results.push_back(std::move(result));
    }
  }
  return results;
}

}  // namespace tessary::plugin
