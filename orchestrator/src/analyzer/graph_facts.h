// Nodes the orchestrator puts into the graph itself, built directly as the
// client's records with URI ids (semantic_id_to_uri):
//   ISSUE     the problems of one file's analysis, contained in its module;
//   METRIC    a file's non-zero figures, each OBSERVES the file's module,
//             and the figures of a run's phases under "__tessary_perf/{phase}";
//   WORKSPACE_PACKAGE  one per configured workspace package;
//   ISSUE     references left unresolved, under the virtual file
//             "__tessary_virtual/unresolved-diagnostics".
// Ids come from paths, categories, figure and package names and (for
// issues) an 8-digit BLAKE3 tag of the message, never from counters, so a
// later run that finds the same fact makes the same id. Metadata is compact
// JSON; every value is text except a metric's "value" (a number). Pure.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "analyzer/analysis_result.h"
#include "config/workspace.h"
#include "quor/wire_records.h"

namespace tessary::analyzer {

struct GraphFacts {
  std::vector<quor::WireNode> nodes;
  std::vector<quor::WireEdge> edges;
};

// One figure of a phase of the run.
struct PhaseMetric {
  std::string phase;
  std::string metric;
  uint64_t value = 0;
  std::string unit;
};

// A reference that resolution left unresolved.
struct UnresolvedReference {
  std::string node;    // semantic id of the unresolved node
  std::string symbol;  // the unresolved name or import path
  std::string file;    // the file the reference is in
};

// The first 8 lower-case hex digits of the BLAKE3 digest of `message`.
std::string hash_tag(std::string_view message);

// One ISSUE node per issue ("{rel}->ISSUE->{category}::{tag}", named
// "{category}: {severity}") and a CONTAINS edge from the file's module to
// it; a MODULE node first when the result has no analysis, so the issues
// have a module to live in.
GraphFacts emit_issue_nodes(const std::vector<AnalysisIssue>& issues, std::string_view rel_path,
                            std::string_view project, bool analysis_absent);

// One METRIC node per non-zero figure ("{rel}->METRIC->{figure}", metadata
// value, unit, source "orchestrator"), each with an OBSERVES edge to the
// file's module. Figures in the order parse_ms, analyze_ms, total_ms,
// file_size_bytes, ast_size_bytes, then the six counts.
GraphFacts emit_parse_metric_nodes(const FileMetrics& metrics, std::string_view rel_path, std::string_view project);

// One METRIC node per non-zero record, in "__tessary_perf/{phase}"; no edges.
GraphFacts emit_phase_metric_nodes(const std::vector<PhaseMetric>& records, std::string_view project);

// One WORKSPACE_PACKAGE node per package ("{entry}->WORKSPACE_PACKAGE->{name}").
std::vector<quor::WireNode> emit_workspace_package_nodes(const std::vector<config::WorkspacePackage>& packages,
                                                         std::string_view project);

// A symbol without its leading "./" and then "../" parts, as a module
// file must contain it for an unresolved reference to be internal.
std::string_view strip_relative_prefix(std::string_view symbol);

// The virtual module and one ISSUE per record: "unresolved_internal"
// (warning) when some module file contains the symbol without its leading
// "./" and "../" parts, else "unresolved_external" (info).
GraphFacts emit_unresolved_import_diagnostics(const std::vector<UnresolvedReference>& records,
                                              const std::set<std::string>& module_files, std::string_view project);

// The provenance stamp written into records as they are built: the same
// metadata text that gc::stamp_metadata(metadata, generation, source) makes
// of the unstamped record, without writing and reading it back first.
struct BuildStamp {
  uint64_t generation = 0;
  std::string_view source;
};

// As above, every METRIC node and OBSERVES edge already stamped.
GraphFacts emit_parse_metric_nodes(const FileMetrics& metrics, std::string_view rel_path, std::string_view project,
                                   const BuildStamp& stamp);

// The virtual file of one project's diagnostics: the projects of one
// database each replace only their own ("__tessary_virtual/unresolved-
// diagnostics/" followed by the project; the bare name for no project).
std::string unresolved_diagnostics_file(std::string_view project);

// As above, every node and edge already stamped and filed under `file`: a
// run files one ISSUE node per unresolved reference, so this is the form
// that costs one metadata encoding per record.
GraphFacts emit_unresolved_import_diagnostics(const std::vector<UnresolvedReference>& records,
                                              const std::set<std::string>& module_files, std::string_view project,
                                              const BuildStamp& stamp,
                                              std::string_view file = "__tessary_virtual/unresolved-diagnostics");

}  // namespace tessary::analyzer
