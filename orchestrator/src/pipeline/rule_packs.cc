#include "pipeline/rule_packs.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "pipeline/log_output.h"
#include "pipeline/phase_clock.h"

namespace tessary::pipeline {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kPackSlices = {{
    {"@stdlib/js_local_refs", "js same-file READS_FROM (REFERENCE→declaration)"},
    {"@stdlib/js_same_file_calls", "js same-file CALLS"},
    {"@stdlib/js_this_method_calls", "js this.method() CALLS"},
    {"@stdlib/rust_calls", "rust same-file CALLS"},
    {"@stdlib/rust_cross_methods_ctor", "rust constructor-typed receiver CALLS"},
    {"@stdlib/rust_trait_resolve", "rust IMPLEMENTS (impl Trait for Type)"},
    {"@stdlib/rust_receiver_typing", "rust annotation/return-typed receiver CALLS"},
    {"@stdlib/rust_imports", "rust IMPORTS_FROM (module tree + bindings)"},
    {"@stdlib/js_module_imports", "js IMPORT→MODULE IMPORTS_FROM + star RE_EXPORTS"},
    {"@stdlib/js_import_bindings", "js IMPORT_BINDING→export IMPORTS_FROM"},
    {"@stdlib/js_class_inheritance", "js EXTENDS"},
    {"@stdlib/js_cross_file_calls", "js cross-file CALLS"},
    {"@stdlib/js_property_access_ns", "js namespace-import READS_FROM"},
    {"@stdlib/js_property_access_full", "js property-access READS_FROM"},
    {"@stdlib/js_builtins_nodes", "node-builtin EXTERNAL_MODULE/EXTERNAL_FUNCTION nodes"},
    {"@stdlib/js_builtins_edges", "node-builtin IMPORTS_FROM + CALLS"},
    {"@stdlib/js_runtime_globals_nodes", "js runtime-global GLOBAL_DEFINITION nodes"},
    {"@stdlib/js_runtime_globals_edges", "js runtime-global CALLS"},
    {"@stdlib/depends", "MODULE→MODULE DEPENDS_ON"},
    {"@stdlib/method_calls", "fuzzy method-call CALLS fallback"},
    {"@stdlib/shape_verifier", "shape-violation ISSUE diagnostics"},
    {"@stdlib/axum_routes", "axum ROUTES_TO"},
}};

constexpr std::array<std::string_view, 22> pack_references() {
  std::array<std::string_view, 22> out{};
  for (size_t i = 0; i < kPackSlices.size(); ++i) out[i] = kPackSlices[i].first;
  return out;
}

}  // namespace

const std::array<std::string_view, 22> kStdlibRulePacks = pack_references();

std::string_view rule_pack_slice(std::string_view reference) {
  for (const auto& [ref, slice] : kPackSlices) {
    if (ref == reference) return slice;
  }
  return "(unregistered pack)";
}

std::string report_rule_pack_failures(const std::vector<RulePackFailure>& failures) {
  std::string out =
      "rule-pack phase FAILED — the derive packs are the ONLY producer of their slices (the legacy resolve pipeline "
      "was removed); the graph is missing:\n";
  for (const RulePackFailure& f : failures) {
    out += fmt::format("  {} — owns: {} — error: {}\n", f.reference, rule_pack_slice(f.reference), f.error);
  }
  out += "fix the failing pack(s) and re-run analyze; the run is incomplete";
  return out;
}

Status prepare_rule_pack_reads(RunConnection& connection, bool compact, const config::LogSink& sink) {
  TRY_ASSIGN(quor::QuorClient * client, connection.usable());
  if (compact) {
    auto compacted = client->compact();
    if (compacted.ok()) return {};
    log(sink, config::LogLevel::kWarn, fmt::format("Compaction before the rule packs failed: {}", compacted.error().message()));
    TRY_ASSIGN(client, connection.usable());
  }
  if (auto rebuilt = client->rebuild_indexes(); !rebuilt.ok()) {
    return common::fail(with_context("Failed to rebuild indexes before the rule packs", rebuilt.error()));
  }
  return {};
}

Status materialize_rule_packs(RunConnection& connection, PerfLog* perf, uint64_t imports_from_edges,
                              const config::LogSink& sink) {
  std::vector<RulePackFailure> failures;
  for (const std::string_view reference : kStdlibRulePacks) {
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    uint32_t edges = 0;
    if (auto client = connection.usable(); !client.ok()) {
      error = client.error().display();
    } else if (auto count = client.value()->materialize_datalog(reference); !count.ok()) {
      error = count.error().message();
    } else {
      edges = count.value();
    }
    if (!error.empty()) {
      log(sink, config::LogLevel::kError,
          "Rule pack @materialize FAILED — its slice is missing (no fallback); remaining packs still run, the run "
          "fails at end of phase",
          {{"pack", std::string(reference)}, {"error", error}});
      failures.push_back(RulePackFailure{std::string(reference), std::move(error)});
      continue;
    }
    const std::string ms = std::to_string(ms_since(start));
    const std::string edge_text = std::to_string(edges);
    log(sink, config::LogLevel::kInfo, "Rule pack materialized",
        {{"pack", std::string(reference)}, {"ms", ms}, {"edges", edge_text}});
    profile(perf, "rule_pack_complete", {{"pack", std::string(reference)}, {"ms", ms}, {"edges", edge_text}});
    if (reference == "@stdlib/depends") {
      log(sink, config::LogLevel::kInfo, "DEPENDS_ON derived by QUOR derive engine @materialize",
          {{"edges", edge_text}, {"from_imports", std::to_string(imports_from_edges)}});
      profile(perf, "depends_on_complete_v2", {{"edges", edge_text}});
    }
  }
  if (failures.empty()) return {};
  return common::fail(Error(report_rule_pack_failures(failures)));
}

}  // namespace tessary::pipeline
