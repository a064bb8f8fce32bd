// The graph records that cross the socket: nodes and edges sent in commits
// and read back from queries, a commit's delta and a Datalog result row.
//
// Plain owned data: copyable, movable, safe to hand between threads. Optional
// fields are absent (not empty) when the record has no value for them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::quor {

// One graph node. `metadata` is the node's metadata object as JSON text.
struct WireNode {
  std::string id;
  std::optional<std::string> semantic_id;
  std::optional<std::string> node_type;
  std::optional<std::string> name;
  std::optional<std::string> file;
  bool exported = false;
  std::optional<std::string> metadata;

  bool operator==(const WireNode&) const = default;
};

// One graph edge. `metadata` is the edge's metadata object as JSON text.
struct WireEdge {
  std::string src;
  std::string dst;
  std::string edge_type;
  std::optional<std::string> metadata;

  bool operator==(const WireEdge&) const = default;
};

// What one batch commit changed, as the server reports it.
struct CommitDelta {
  uint64_t nodes_added = 0;
  uint64_t nodes_removed = 0;
  uint64_t edges_added = 0;
  uint64_t edges_removed = 0;
  std::vector<std::string> changed_node_types;
  std::vector<std::string> changed_edge_types;

  bool operator==(const CommitDelta&) const = default;
};

// One result row of a Datalog query: each head variable's value in that row.
struct DatalogResult {
  std::map<std::string, nlohmann::json> bindings;

  bool operator==(const DatalogResult&) const = default;
};

// A batch commit's records encoded ahead of its request, in runs: each run
// holds the encodings of a stretch of the batch's nodes (or edges), the runs
// in batch order. Runs are encoded apart (on several threads), so that the
// request is written without encoding its records then.
struct EncodedRecords {
  size_t node_count = 0;
  size_t edge_count = 0;
  std::vector<std::vector<uint8_t>> node_runs;
  std::vector<std::vector<uint8_t>> edge_runs;
};

}  // namespace tessary::quor
