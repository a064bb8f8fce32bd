// GraphStore: the interface through which request handlers, Datalog, Cypher,
// the derive engine and the HTTP side reach one database.
//
// The operations keep a fixed order. Mutating operations (add_nodes,
// delete_node, add_edges, delete_edge, flush, flush_if_needed,
// rebuild_indexes, begin_bulk_load, end_bulk_load, compact, clear,
// declare_fields, as_any_mut) need exclusive access to the store (the
// database's write lock); the others need shared access. Every operation that
// can meet a storage failure returns it as a GraphError rather than hiding it:
// a read that cannot open a segment fails instead of answering partially.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/u128.h"
#include "error/graph_error.h"

namespace quor::graph {

using common::u128;

class GraphEngineV2;

// A node as the operations take and return it.
struct EngineNode {
  u128 id = 0;
  std::optional<std::string> semantic_id;
  std::optional<std::string> node_type;
  std::optional<std::string> name;
  std::optional<std::string> file;  // decides the node's shard
  std::optional<std::string> metadata;  // JSON object text
  bool exported = false;

  bool operator==(const EngineNode&) const = default;
};

// An edge as the operations take and return it.
struct EngineEdge {
  u128 src = 0;
  u128 dst = 0;
  std::optional<std::string> edge_type;
  std::optional<std::string> metadata;  // absent when the stored metadata is empty

  bool operator==(const EngineEdge&) const = default;
};

// The attribute query of find_by_attr.
struct AttrQuery {
  // Exact node type; a trailing run of "*" makes it a prefix.
  std::optional<std::string> node_type;
  std::optional<std::string> file;
  std::optional<std::string> name;
  bool substring_match = false;  // file and name match as substrings
  std::optional<bool> exported;
  bool fuzzy_name_fallback = false;
  std::vector<std::pair<std::string, std::string>> extra_filters;  // top-level metadata keys
};

// One declared metadata field.
struct FieldDecl {
  std::string name;
  std::string field_type;
  std::optional<std::vector<std::string>> node_types;

  bool operator==(const FieldDecl&) const = default;
};

// One row of per-shard statistics, fields in reply order.
struct ShardDiagnostics {
  uint16_t shard_id = 0;
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
  uint64_t write_buffer_nodes = 0;
  uint64_t write_buffer_edges = 0;
  bool compacted = false;
  uint64_t l0_node_segment_count = 0;
  uint64_t l0_edge_segment_count = 0;
  uint64_t l1_node_records = 0;
  uint64_t l1_edge_records = 0;
  uint64_t tombstone_node_count = 0;
  uint64_t tombstone_edge_count = 0;
  bool has_l1_by_type = false;
  bool has_l1_by_file = false;
  bool has_l1_by_name = false;
  uint64_t l1_by_type_keys = 0;
  uint64_t l1_by_file_keys = 0;
  uint64_t l1_by_name_keys = 0;
  bool has_l1_edge_type_index = false;

  bool operator==(const ShardDiagnostics&) const = default;
};

// Receives one chunk of node ids; answers whether to go on.
using NodeIdSink = std::function<bool(std::vector<u128>)>;

class GraphStore {
 public:
  virtual ~GraphStore() = default;

  virtual GraphStatus add_nodes(std::vector<EngineNode> nodes) = 0;                  // 1
  virtual GraphStatus delete_node(u128 id) = 0;                                      // 2
  virtual GraphResult<std::optional<EngineNode>> get_node(u128 id) const = 0;        // 3
  virtual GraphResult<bool> node_exists(u128 id) const = 0;                          // 4
  virtual GraphResult<std::optional<std::string>> get_node_identifier(u128 id) const = 0;  // 5
  virtual GraphResult<std::vector<u128>> find_by_attr(const AttrQuery& query) const = 0;   // 6
  virtual GraphStatus find_by_attr_streaming(const AttrQuery& query, size_t chunk_size,
                                             const NodeIdSink& sink) const = 0;      // 7
  virtual GraphResult<std::vector<u128>> find_by_type(const std::string& node_type) const = 0;  // 8
  virtual GraphStatus add_edges(std::vector<EngineEdge> edges, bool skip_validation) = 0;  // 9
  virtual GraphStatus delete_edge(u128 src, u128 dst, const std::string& edge_type) = 0;  // 10
  virtual GraphResult<std::vector<u128>> neighbors(u128 id,
                                                   const std::vector<std::string>& edge_types) const = 0;  // 11
  virtual GraphResult<std::vector<EngineEdge>> get_outgoing_edges(
      u128 id, const std::optional<std::vector<std::string>>& edge_types) const = 0;  // 12
  virtual GraphResult<std::vector<EngineEdge>> get_incoming_edges(
      u128 id, const std::optional<std::vector<std::string>>& edge_types) const = 0;  // 13
  virtual GraphResult<std::vector<EngineEdge>> get_all_edges() const = 0;             // 14
  virtual GraphResult<std::vector<EngineEdge>> get_edges_by_type(const std::string& edge_type) const = 0;  // 15
  virtual GraphResult<std::map<std::string, uint64_t>> count_nodes_by_type(
      const std::optional<std::vector<std::string>>& node_types) const = 0;          // 16
  virtual GraphResult<std::map<std::string, uint64_t>> count_edges_by_type(
      const std::optional<std::vector<std::string>>& edge_types) const = 0;          // 17
  virtual GraphResult<std::vector<u128>> bfs(const std::vector<u128>& start, uint32_t max_depth,
                                             const std::vector<std::string>& edge_types) const = 0;  // 18
  virtual GraphStatus flush() = 0;                                                   // 19
  virtual GraphStatus flush_if_needed() = 0;                                         // 20
  virtual GraphStatus rebuild_indexes() = 0;                                         // 21
  virtual GraphStatus begin_bulk_load() = 0;                                         // 22
  virtual GraphStatus end_bulk_load() = 0;                                           // 23
  virtual GraphStatus compact() = 0;                                                 // 24
  virtual GraphResult<uint64_t> node_count() const = 0;                              // 25
  virtual GraphResult<uint64_t> edge_count() const = 0;                              // 26
  virtual GraphStatus clear() = 0;                                                   // 27
  virtual void declare_fields(std::vector<FieldDecl> fields) = 0;                    // 28
  virtual std::vector<ShardDiagnostics> shard_diagnostics() const = 0;               // 29
  virtual uint64_t disk_bytes() const = 0;                                           // 30
  // The concrete engine behind the interface, or null for other stores (test
  // doubles). Callers use it for engine-only operations such as snapshots.
  virtual const GraphEngineV2* as_any() const = 0;                                   // 31
  virtual GraphEngineV2* as_any_mut() = 0;                                           // 32
};

}  // namespace quor::graph
