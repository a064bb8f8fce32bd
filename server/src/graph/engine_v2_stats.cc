// Counts, shard statistics, disk size and the derive view.
#include <sys/stat.h>

#include <system_error>
#include <unordered_set>

#include "graph/engine_v2.h"
#include "graph/engine_v2_walk.h"
#include "storage_v2/snapshot/read_snapshot_endpoints.h"

namespace quor::graph {

namespace fs = std::filesystem;
using storage::EdgeKey;
using storage::EdgeKeyHash;
using storage::Shard;

namespace {

ShardDiagnostics diagnose(const Shard& shard, uint16_t index) {
  ShardDiagnostics row;
  row.shard_id = index;
  const auto& tombstones = *shard.tombstones;

  std::unordered_set<common::u128, common::U128Hash> nodes;
  auto visit_node = [&](common::u128 id) {
    if (nodes.insert(id).second && !tombstones.has_node(id)) ++row.node_count;
  };
  for (const auto& [id, record] : shard.node_buffer) visit_node(id);
  for (auto it = shard.l0_node_segments.rbegin(); it != shard.l0_node_segments.rend(); ++it) {
    if (!*it) continue;
    for (uint64_t i = 0; i < (*it)->record_count(); ++i) visit_node((*it)->id_at(i));
  }
  if (shard.l1_node_segment) {
    for (uint64_t i = 0; i < shard.l1_node_segment->record_count(); ++i) visit_node(shard.l1_node_segment->id_at(i));
  }

  std::unordered_set<EdgeKey, EdgeKeyHash> edges;
  auto visit_edge = [&](EdgeKey key) {
    const bool hidden = tombstones.has_edge(key);
    if (edges.insert(std::move(key)).second && !hidden) ++row.edge_count;
  };
  for (const storage::EdgeRecord& e : shard.edge_buffer) visit_edge(EdgeKey{e.src, e.dst, e.edge_type});
  auto visit_segment = [&](const storage::EdgeSegment& s) {
    for (uint64_t i = 0; i < s.record_count(); ++i) {
      visit_edge(EdgeKey{s.src_at(i), s.dst_at(i), std::string(s.edge_type_at(i))});
    }
  };
  for (auto it = shard.l0_edge_segments.rbegin(); it != shard.l0_edge_segments.rend(); ++it) {
    if (*it) visit_segment(**it);
  }
  if (shard.l1_edge_segment) visit_segment(*shard.l1_edge_segment);

  row.write_buffer_nodes = shard.node_buffer.size();
  row.write_buffer_edges = shard.edge_buffer.size();
  row.compacted = shard.l1_node_segment != nullptr || shard.l1_edge_segment != nullptr;
  row.l0_node_segment_count = shard.l0_node_segments.size();
  row.l0_edge_segment_count = shard.l0_edge_segments.size();
  row.l1_node_records = shard.l1_node_segment ? shard.l1_node_segment->record_count() : 0;
  row.l1_edge_records = shard.l1_edge_segment ? shard.l1_edge_segment->record_count() : 0;
  row.tombstone_node_count = tombstones.node_ids.size();
  row.tombstone_edge_count = tombstones.edge_keys.size();
  row.has_l1_by_type = shard.l1_type_index.has_value();
  row.has_l1_by_file = shard.l1_file_index.has_value();
  row.has_l1_by_name = shard.l1_name_index.has_value();
  row.l1_by_type_keys = shard.l1_type_index ? shard.l1_type_index->key_count() : 0;
  row.l1_by_file_keys = shard.l1_file_index ? shard.l1_file_index->key_count() : 0;
  row.l1_by_name_keys = shard.l1_name_index ? shard.l1_name_index->key_count() : 0;
  row.has_l1_edge_type_index = shard.l1_edge_type_index.has_value();
  return row;
}

}  // namespace

std::vector<ShardDiagnostics> collect_shard_diagnostics(const std::vector<Shard>& shards) {
  std::vector<ShardDiagnostics> rows;
  rows.reserve(shards.size());
  for (size_t i = 0; i < shards.size(); ++i) rows.push_back(diagnose(shards[i], static_cast<uint16_t>(i)));
  return rows;
}

uint64_t dir_size(const fs::path& path) {
  std::error_code ec;
  fs::directory_iterator it(path, ec);
  if (ec) return 0;
  uint64_t total = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::file_status status = it->symlink_status(ec);
    if (ec) {
      ec.clear();
      continue;
    }
    if (fs::is_directory(status)) {
      total += dir_size(it->path());
    } else if (fs::is_symlink(status)) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
    } else {
      const uintmax_t size = fs::file_size(it->path(), ec);
      if (!ec) total += size;
      ec.clear();
    }
  }
  return total;
}

// The live nodes of the snapshot, each id once under its newest record: the
// sum of the per-type counts, which come from the tallies each segment keeps
// of itself instead of a set of every id met.
// Both counts come from the derive view of the current version, computed
// once per version: a client that asks for both (opening a database does)
// pays one pass, and edges are counted without copying their records.
GraphResult<uint64_t> GraphEngineV2::node_count() const {
  TRY_ASSIGN(const DeriveView view, derive_view(snapshot()));
  return view.nodes_counted;
}

GraphResult<uint64_t> GraphEngineV2::edge_count() const {
  TRY_ASSIGN(const DeriveView view, derive_view(snapshot()));
  return view.edges_counted;
}

std::vector<ShardDiagnostics> GraphEngineV2::shard_diagnostics() const {
  return collect_shard_diagnostics(store_.shards);
}

uint64_t GraphEngineV2::disk_bytes() const { return db_dir_ ? dir_size(*db_dir_) : 0; }

GraphResult<DeriveView> GraphEngineV2::derive_view(const SnapshotGuard& snap) const {
  {
    std::lock_guard lock(derive_mu_);
    if (derive_cache_.tombstones != nullptr && derive_cache_.version == snap.version() &&
        derive_cache_.tombstones == snap.tombstones()) {
      return derive_cache_.view;
    }
  }
  DeriveView view;
  const storage::SegmentSource source = store_.segment_source();
  TRY_ASSIGN(view.node_type_counts, storage::read_snapshot::count_node_types(source, snap.view()));
  for (const auto& [type, n] : view.node_type_counts) view.nodes_counted += n;
  TRY_ASSIGN(view.edges_counted, storage::read_snapshot::count_edges(source, snap.view()));
  std::lock_guard lock(derive_mu_);
  derive_cache_ = DeriveCache{snap.tombstones(), snap.version(), view};
  ++derive_computations_;
  return view;
}

}  // namespace quor::graph
