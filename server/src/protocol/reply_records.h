// Records nested inside replies: database and snapshot entries, Datalog
// results, commit deltas, explanation records and request statistics.
//
// Plain values filled by the handlers and written by the record writers of
// reply_record_writer.h. Field order is the order of the keys on the wire.
// Maps whose keys are data (bindings, tags, predicate times) promise no
// order on the wire; std::map merely makes the bytes reproducible.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "graph/graph_store.h"

namespace quor::protocol {

// Variable name to value, one row of a Datalog answer.
using Bindings = std::map<std::string, std::string>;

// One row of "databases" (listDatabases).
struct DatabaseInfo {
  std::string name;
  bool ephemeral = false;
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
  uint64_t connection_count = 0;

  bool operator==(const DatabaseInfo&) const = default;
};

// One entry of "results" and "violations".
struct DatalogResult {
  Bindings bindings;

  bool operator==(const DatalogResult&) const = default;
};

// What a batch commit changed ("delta" of commitBatch).
struct CommitDelta {
  std::vector<std::string> changed_files;
  uint64_t nodes_added = 0;
  uint64_t nodes_removed = 0;
  uint64_t edges_added = 0;
  uint64_t edges_removed = 0;
  std::vector<std::string> changed_node_types;
  std::vector<std::string> changed_edge_types;

  bool operator==(const CommitDelta&) const = default;
};

// One entry of "snapshots" (listSnapshots).
struct WireSnapshotInfo {
  uint64_t version = 0;
  uint64_t created_at = 0;
  std::map<std::string, std::string> tags;
  uint64_t total_nodes = 0;
  uint64_t total_edges = 0;

  bool operator==(const WireSnapshotInfo&) const = default;
};

// The graph totals at one snapshot version.
struct SnapshotTotals {
  uint64_t total_nodes = 0;
  uint64_t total_edges = 0;

  bool operator==(const SnapshotTotals&) const = default;
};

// "diff" of diffSnapshots; the segment fields are counts.
struct SnapshotDiff {
  uint64_t from_version = 0;
  uint64_t to_version = 0;
  uint64_t added_node_segments = 0;
  uint64_t removed_node_segments = 0;
  uint64_t added_edge_segments = 0;
  uint64_t removed_edge_segments = 0;
  SnapshotTotals stats_from;
  SnapshotTotals stats_to;

  bool operator==(const SnapshotDiff&) const = default;
};

// "stats" of an explained Datalog answer.
struct ExplainStats {
  uint64_t nodes_visited = 0;
  uint64_t edges_traversed = 0;
  uint64_t find_by_type_calls = 0;
  uint64_t get_node_calls = 0;
  uint64_t outgoing_edge_calls = 0;
  uint64_t incoming_edge_calls = 0;
  uint64_t all_edges_calls = 0;
  uint64_t bfs_calls = 0;
  uint64_t total_results = 0;
  uint64_t rule_evaluations = 0;
  std::vector<uint64_t> intermediate_counts;

  bool operator==(const ExplainStats&) const = default;
};

// "profile" of an explained Datalog answer; times in microseconds.
struct ExplainProfile {
  uint64_t total_duration_us = 0;
  std::map<std::string, uint64_t> predicate_times;
  uint64_t rule_eval_time_us = 0;
  uint64_t projection_time_us = 0;

  bool operator==(const ExplainProfile&) const = default;
};

// One entry of "explainSteps".
struct ExplainStep {
  uint64_t step = 0;
  std::string operation;
  std::string predicate;
  std::vector<std::string> args;
  uint64_t result_count = 0;
  uint64_t duration_us = 0;
  std::optional<std::string> details;  // written as nil when absent

  bool operator==(const ExplainStep&) const = default;
};

// One fact of a witness ("body", "satisfied").
struct DerivedFact {
  std::string predicate;
  std::vector<std::string> tuple;

  bool operator==(const DerivedFact&) const = default;
};

// Why a fact holds: the rule that derived it and the facts of its body.
struct FactWitness {
  std::string rule_ast_hash;
  std::vector<DerivedFact> body;

  bool operator==(const FactWitness&) const = default;
};

// Why a fact does not hold: the closest rule, what of its body held and the
// first predicate that failed.
struct GapWitness {
  std::string rule_ast_hash;
  std::vector<DerivedFact> satisfied;
  std::string failing_predicate;
  bool failing_is_negative = false;

  bool operator==(const GapWitness&) const = default;
};

// One slow request of the request metrics ("topSlowQueries").
struct QueryStat {
  std::string operation;
  uint64_t duration_ms = 0;
  uint64_t timestamp_ms = 0;  // since the metrics record was created

  bool operator==(const QueryStat&) const = default;
};

// One entry of "shardDiagnostics": the engine's row, copied unchanged.
using ShardStats = graph::ShardDiagnostics;

}  // namespace quor::protocol
