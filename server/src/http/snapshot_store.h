// SnapshotStore: a read-only GraphStore over one pinned snapshot of a
// disk-backed GraphEngineV2.
//
// The HTTP side builds large views (graph stream, edge stream, live layout,
// statistics) from the default database. Holding the database's lock while
// they are built would make writers wait for the whole build; reading a
// pinned snapshot instead needs the lock only while the snapshot is taken.
// A snapshot of a store with a directory reads its segments through the
// store's segment cache, which is thread-safe, and the version pin keeps the
// segments it names on disk, so the reads need no lock at all.
//
// Only the reads that the HTTP side uses are offered (point reads, attribute
// and type queries, edges by type, all edges, counts, node counts by exact
// type); every other operation,
// mutations included, answers an error. Reads see exactly
// what GraphEngineV2's own reads would have seen when the snapshot was taken
// (the published manifest version; buffered writes are not visible). Reads
// may run on several threads at once.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>

#include "graph/engine_v2.h"
#include "graph/graph_store.h"
#include "graph/snapshot.h"
#include "storage_v2/segment/segment_cache.h"

namespace quor::http {

class SnapshotStore final : public graph::GraphStore {
 public:
  // Takes `engine`'s current snapshot. The caller holds the database's lock
  // (shared) for this call only; engine must be disk-backed.
  static std::unique_ptr<SnapshotStore> capture(const graph::GraphEngineV2& engine);

  const graph::SnapshotGuard& snapshot() const { return snapshot_; }

  // Every live node of the snapshot, in the order in which
  // find_by_attr(AttrQuery{}) lists their ids, read where it is stored: one
  // pass over the segments instead of a lookup by id per node. `visit` gets
  // each record's segment and number and answers false to stop.
  GraphStatus scan_nodes(const graph::NodeRecordSink& visit) const;
  // The same for the live nodes of one type, in the order of
  // find_by_type(node_type).
  GraphStatus scan_nodes_of_type(const std::string& node_type, const graph::NodeRecordSink& visit) const;

  // Where the live edges of one type are stored: each record's segment and
  // number, in the order in which get_edges_by_type lists the edges, so that
  // a caller reads the columns it needs without a copy of every record.
  struct EdgeRows {
    std::vector<storage::EdgeSegmentHandle> segments;
    // Per edge: its segment's position in `segments` (high 16 bits) and
    // its record number (low 48 bits).
    std::vector<uint64_t> rows;
    static constexpr int kRowBits = 48;
  };
  GraphResult<EdgeRows> edge_rows_of_type(std::string_view edge_type) const;

  GraphStatus add_nodes(std::vector<graph::EngineNode> nodes) override;
  GraphStatus delete_node(u128 id) override;
  GraphResult<std::optional<graph::EngineNode>> get_node(u128 id) const override;
  GraphResult<bool> node_exists(u128 id) const override;
  GraphResult<std::optional<std::string>> get_node_identifier(u128 id) const override;
  GraphResult<std::vector<u128>> find_by_attr(const graph::AttrQuery& query) const override;
  GraphStatus find_by_attr_streaming(const graph::AttrQuery& query, size_t chunk_size,
                                     const graph::NodeIdSink& sink) const override;
  GraphResult<std::vector<u128>> find_by_type(const std::string& node_type) const override;
  GraphStatus add_edges(std::vector<graph::EngineEdge> edges, bool skip_validation) override;
  GraphStatus delete_edge(u128 src, u128 dst, const std::string& edge_type) override;
  GraphResult<std::vector<u128>> neighbors(u128 id, const std::vector<std::string>& edge_types) const override;
  GraphResult<std::vector<graph::EngineEdge>> get_outgoing_edges(
      u128 id, const std::optional<std::vector<std::string>>& edge_types) const override;
  GraphResult<std::vector<graph::EngineEdge>> get_incoming_edges(
      u128 id, const std::optional<std::vector<std::string>>& edge_types) const override;
  GraphResult<std::vector<graph::EngineEdge>> get_all_edges() const override;
  GraphResult<std::vector<graph::EngineEdge>> get_edges_by_type(const std::string& edge_type) const override;
  GraphResult<std::map<std::string, uint64_t>> count_nodes_by_type(
      const std::optional<std::vector<std::string>>& node_types) const override;
  GraphResult<std::map<std::string, uint64_t>> count_edges_by_type(
      const std::optional<std::vector<std::string>>& edge_types) const override;
  GraphResult<std::vector<u128>> bfs(const std::vector<u128>& start, uint32_t max_depth,
                                     const std::vector<std::string>& edge_types) const override;
  GraphStatus flush() override;
  GraphStatus flush_if_needed() override;
  GraphStatus rebuild_indexes() override;
  GraphStatus begin_bulk_load() override;
  GraphStatus end_bulk_load() override;
  GraphStatus compact() override;
  GraphResult<uint64_t> node_count() const override;
  GraphResult<uint64_t> edge_count() const override;
  GraphStatus clear() override;
  void declare_fields(std::vector<graph::FieldDecl> fields) override;
  std::vector<graph::ShardDiagnostics> shard_diagnostics() const override;
  uint64_t disk_bytes() const override;
  const graph::GraphEngineV2* as_any() const override { return nullptr; }
  graph::GraphEngineV2* as_any_mut() override { return nullptr; }

 private:
  SnapshotStore(graph::SnapshotGuard snapshot, std::shared_ptr<storage::SegmentCache> cache,
                std::filesystem::path db_dir);
  storage::SegmentSource source() const;

  graph::SnapshotGuard snapshot_;
  std::shared_ptr<storage::SegmentCache> cache_;
  std::filesystem::path db_dir_;
  // Where the live nodes are, in scan order: found on the first scan_nodes
  // and shared by the later ones (the views of one build scan them twice, on
  // two threads).
  struct NodeRows {
    std::vector<storage::NodeSegmentHandle> segments;
    std::vector<uint64_t> rows;  // segment position (high 16 bits), record number
  };
  GraphResult<std::shared_ptr<const NodeRows>> live_node_rows() const;
  mutable std::mutex node_rows_mu_;
  mutable std::shared_ptr<const NodeRows> node_rows_;
};

}  // namespace quor::http
