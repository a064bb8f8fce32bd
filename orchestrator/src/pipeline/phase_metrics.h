// Phase metrics: the durations and counts of a run's phases, committed as
// METRIC nodes under "__tessary_perf/{phase}".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "analyzer/graph_facts.h"
#include "quor/client.h"
#include "pipeline/run_errors.h"

namespace tessary::pipeline {

// The records of `rows` as METRIC nodes stamped "orchestrator-metrics", and
// the files to replace: every row's phase file, so a phase whose value fell
// to 0 does not keep its earlier value (rows of value 0 give no node).
struct PhaseMetricCommit {
  std::vector<quor::WireNode> nodes;
  std::vector<std::string> changed_files;
};
PhaseMetricCommit build_phase_metrics(const std::vector<analyzer::PhaseMetric>& rows, std::string_view project,
                                      uint64_t generation);

// Commits them with deferred indexing; returns the number of METRIC nodes.
// Error: "Failed to commit phase metrics" over the client error.
Result<size_t> commit_phase_metrics(quor::QuorClient& client, const std::vector<analyzer::PhaseMetric>& rows,
                                    std::string_view project, uint64_t generation);

}  // namespace tessary::pipeline
