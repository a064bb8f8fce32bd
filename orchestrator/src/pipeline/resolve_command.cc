#include "pipeline/resolve_command.h"

#include <chrono>

#include <fmt/format.h>

#include "config/analyzer_config.h"
#include "pipeline/diagnostics.h"
#include "pipeline/env_switches.h"
#include "pipeline/log_output.h"
#include "pipeline/native_resolution.h"
#include "pipeline/phase_clock.h"
#include "pipeline/phase_metrics.h"
#include "pipeline/project_identity.h"
#include "pipeline/rule_packs.h"
#include "pipeline/run_setup.h"
#include "plugin/user_plugins.h"

namespace tessary::pipeline {

namespace {

std::string_view language_name(config::Language language) {
  switch (language) {
    case config::Language::JsTs: return "JsTs";
    case config::Language::Haskell: return "Haskell";
    case config::Language::Rust: return "Rust";
    case config::Language::Java: return "Java";
    case config::Language::Kotlin: return "Kotlin";
    case config::Language::Python: return "Python";
    case config::Language::Go: return "Go";
    case config::Language::Cpp: return "Cpp";
    case config::Language::Swift: return "Swift";
    case config::Language::ObjC: return "ObjC";
    case config::Language::Beam: return "Beam";
    case config::Language::Ruby: return "Ruby";
    case config::Language::Lean: return "Lean";
  }
  return "";
}

std::string languages_text(const std::set<config::Language>& languages) {
  std::vector<std::string_view> names;
  for (const config::Language language : languages) names.push_back(language_name(language));
  return fmt::format("[{}]", fmt::join(names, ", "));
}

}  // namespace

std::set<config::Language> detect_graph_languages(quor::QuorClient& client) {
  std::set<config::Language> languages;
  auto modules = client.query_nodes("MODULE");
  if (!modules.ok()) return languages;
  for (const quor::WireNode& node : modules.value()) {
    if (!node.file) continue;
    if (const auto language = config::language_of_path(*node.file)) languages.insert(*language);
  }
  return languages;
}

Status run_resolve(const cli::Resolve& args, const RunEnv& env) {
  if (auto notice = resolve_jobs_notice("--jobs", args.jobs)) log(env.log, config::LogLevel::kWarn, *notice);
  auto loaded = config::AnalyzerConfig::load(args.config);
  if (!loaded.ok()) return common::fail(from_config(loaded.error()));
  const config::AnalyzerConfig config = std::move(loaded).value();
  const std::string socket = config::choose_socket(args.socket, config);
  const std::optional<std::string> effects_db = effects_db_path(config.root);
  const std::vector<config::WorkspacePackage> packages = workspace_packages(config, false, env.log);
  log(env.log, config::LogLevel::kInfo, "Starting resolve-only pass", {{"config", args.config}, {"socket", socket}});
  const auto run_start = SteadyClock::now();

  TRY_ASSIGN(RunConnection connection, connect_for_run(socket, env));
  TRY(check_derive_capability(connection.client(), socket));
  auto opened = connection.client().open_database("default", "rw");
  if (!opened.ok()) return common::fail(from_client(opened.error()));
  connection.mark_default_open();
  if (opened.value().node_count == 0) {
    return common::fail(Error("Database 'default' has 0 nodes — run `tessary analyze` first before resolve"));
  }
  log(env.log, config::LogLevel::kInfo, "Connected to QUOR (resolve-only)",
      {{"db", "default"},
       {"nodes", std::to_string(opened.value().node_count)},
       {"edges", std::to_string(opened.value().edge_count)}});
  const std::string identity = project_identity(config);
  const uint64_t generation = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());

  const std::set<config::Language> languages = detect_graph_languages(connection.client());
  log(env.log, config::LogLevel::kInfo, "Languages detected in graph", {{"detected_langs", languages_text(languages)}});
  bool other_projects = true;
  std::optional<std::vector<quor::WireNode>> modules;
  const std::map<std::string, std::string> module_index =
      load_module_index(connection.client(), identity, &other_projects,
                        languages.count(config::Language::JsTs) != 0 ? &modules : nullptr);

  const auto resolve_start = SteadyClock::now();
  ImportEdges import_edges;
  NativeResolutionInputs native;
  native.analyze = false;
  native.languages = languages;
  native.binaries = config.analyzers;
  native.generation = generation;
  native.packages = packages;
  native.root = config.root;
  native.effects_db = effects_db;
  native.project = identity;
  native.sole_project = !other_projects;
  if (modules) native.modules = &*modules;
  TRY(run_native_resolution(connection, native, ResolverSkips::process(env.log), env, import_edges));
  const uint64_t resolve_ms = ms_since(resolve_start);

  plugin::UserPluginSetup setup;
  setup.resolver_program = config.analyzers.js_resolve_binary();
  setup.effects_db = effects_db;
  setup.socket_path = socket;
  setup.generation = generation;
  {
    TRY_ASSIGN(quor::QuorClient * client, connection.usable());
    TRY(plugin::run_user_plugins(config.plugins, setup, *client, env.log));
  }

  const auto packs_start = SteadyClock::now();
  // The packs read what resolution committed with deferred indexing; this
  // command never bulk-loads, so it rebuilds the indexes rather than compact.
  TRY(prepare_rule_pack_reads(connection, false, env.log));
  TRY(materialize_rule_packs(connection, nullptr, import_edges.size(), env.log));
  const uint64_t depends_on_ms = ms_since(packs_start);

  const auto diagnostics_start = SteadyClock::now();
  DiagnosticsInputs inputs;
  for (const auto& [file, id] : module_index) inputs.module_files.insert(file);
  inputs.project = identity;
  inputs.generation = generation;
  inputs.other_projects = other_projects;
  inputs.incremental = true;
  inputs.state_path = diagnostics_state_path(config.root);
  TRY(run_unresolved_diagnostics(connection, inputs, env.log));
  const uint64_t diagnostics_ms = ms_since(diagnostics_start);

  const auto flush_start = SteadyClock::now();
  TRY_ASSIGN(quor::QuorClient * client, connection.usable());
  if (auto flushed = client->rebuild_indexes(); !flushed.ok()) {
    return common::fail(with_context("Failed to flush after resolve", flushed.error()));
  }
  const uint64_t flush_ms = ms_since(flush_start);

  const std::vector<analyzer::PhaseMetric> rows = {
      {"resolve", "duration_ms", resolve_ms, "ms"},
      {"diagnostics", "duration_ms", diagnostics_ms, "ms"},
      {"depends_on", "duration_ms", depends_on_ms, "ms"},
      {"flush", "duration_ms", flush_ms, "ms"},
  };
  TRY(commit_phase_metrics(*client, rows, identity, generation));
  env.out(fmt::format("Resolve complete: resolve {}ms, diagnostics {}ms, depends_on {}ms, flush {}ms, total {}ms\n",
                      resolve_ms, diagnostics_ms, depends_on_ms, flush_ms, ms_since(run_start)));
  return {};
}

}  // namespace tessary::pipeline
