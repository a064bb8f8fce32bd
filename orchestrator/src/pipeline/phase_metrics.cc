/*
 * Turns metric rows into stamped nodes and a list of the files they replace, then sends both in
 * one batch commit. Building needs no client, so the batch can be looked at without a server.
 */
#include "pipeline/phase_metrics.h"

#include <algorithm>

#include "gc/metadata_stamp.h"

namespace tessary::pipeline {

PhaseMetricCommit build_phase_metrics(const std::vector<analyzer::PhaseMetric>& rows, std::string_view project,
                                      uint64_t generation) {
  PhaseMetricCommit out;
  out.nodes = analyzer::emit_phase_metric_nodes(rows, project).nodes;
  for (quor::WireNode& node : out.nodes) gc::stamp_metadata(node.metadata, generation, "orchestrator-metrics");
  for (const analyzer::PhaseMetric& row : rows) {
    std::string file = "__tessary_perf/" + row.phase;
    // Rows may share a phase: phases a, b, a list a's file and b's file once each, in first-seen
    // order.
    if (std::find(out.changed_files.begin(), out.changed_files.end(), file) == out.changed_files.end()) {
      out.changed_files.push_back(std::move(file));
    }
  }
  return out;
}

Result<size_t> commit_phase_metrics(quor::QuorClient& client, const std::vector<analyzer::PhaseMetric>& rows,
                                    std::string_view project, uint64_t generation) {
  const PhaseMetricCommit metrics = build_phase_metrics(rows, project, generation);
  // Tests the files, not the nodes: rows that are all 0 give no node but must still replace
  // earlier ones.
  if (metrics.changed_files.empty()) return size_t{0};
  auto committed = client.commit_batch(metrics.changed_files, metrics.nodes, {}, true);
  if (!committed.ok()) return common::fail(with_context("Failed to commit phase metrics", committed.error()));
  return metrics.nodes.size();
}

}  // namespace tessary::pipeline
