// SnapshotView: the StoreView over one read snapshot of a GraphEngineV2,
// and the engine-side entry points of derive queries.
//
// The view owns its snapshot guard, so the snapshot's segments stay readable
// while it lives. Reads go through the snapshot scans of the store; a scan
// that fails (an unreadable segment) answers nothing and is recorded as the
// view's read failure, which the evaluation reports instead of a result.
// Thread-safe: operations may run on several threads at once.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "datalog/query_limits.h"
#include "derive/errors.h"
#include "derive/plan.h"
#include "derive/context.h"
#include "derive/store_view.h"
#include "derive/values.h"
#include "graph/engine_v2.h"

namespace quor::derive {

// Which file endings the string tables of node segments hold, by segment
// (shard and segment id; a segment never changes): views of later
// snapshots of one store scan only the segments written since.
class FileEndingMemo {
 public:
  std::optional<bool> find(std::optional<uint16_t> shard, uint64_t segment, std::string_view suffix) const;
  void record(std::optional<uint16_t> shard, uint64_t segment, std::string_view suffix, bool found);

 private:
  // More segments than a store holds at once: past it the memo starts over.
  static constexpr size_t kMaxSegments = 1 << 16;
  mutable std::mutex mu_;
  std::map<std::pair<int32_t, uint64_t>, std::map<std::string, bool, std::less<>>> by_segment_;
};

class SnapshotView final : public StoreView {
 public:
  // The engine outlives the view.
  SnapshotView(const graph::GraphEngineV2& engine, graph::SnapshotGuard snapshot);

  const graph::SnapshotGuard& snapshot() const { return snapshot_; }

  uint64_t generation() const override { return snapshot_.version(); }
  FactIter facts(bool edges, uint8_t order) const override;
  std::vector<ViewNode> nodes_of_type(std::string_view node_type) const override;
  std::vector<ViewEdge> edges_of_type(std::string_view edge_type, bool incoming) const override;
  std::vector<ViewEdge> out_edges(u128 id, std::string_view edge_type) const override;
  std::vector<ViewEdge> in_edges(u128 id, std::string_view edge_type) const override;
  std::optional<ViewNode> node(u128 id) const override;
  // In one walk over the segments.
  std::vector<std::optional<ViewNode>> nodes(std::span<const u128> ids) const override;
  // The records of the snapshot's node segments.
  uint64_t node_count_bound() const override;
  // From the store's counts of the snapshot's version (kept per version).
  std::optional<uint64_t> node_type_count(std::string_view node_type) const override;
  // "exported" matches the exported nodes for "true", the others for
  // "false", and nothing for any other value.
  std::vector<ViewNode> nodes_with_attr(std::string_view key, std::string_view value) const override;
  std::optional<std::string> edge_metadata(u128 src, u128 dst, std::string_view edge_type) const override;
  std::optional<std::string> node_metadata(u128 id) const override;
  // One walk over the segments per few thousand ids, those walks side by
  // side on the data-parallel pool.
  std::vector<std::optional<std::string>> node_metadatas(std::span<const u128> ids) const override;
  std::vector<ViewEdgeMeta> edges_with_metadata(std::string_view edge_type) const override;
  EdgePairs edge_pairs(std::string_view edge_type, bool incoming) const override;
  std::vector<ViewNode> all_nodes() const override;
  bool visit_all_nodes(const std::function<void(uint64_t)>& reserve, const NodeVisit& visit) const override;
  std::vector<NodeMetadataDigest> node_metadata_digests() const override;
  std::vector<EdgeMetadataDigest> edge_metadata_digests() const override;
  std::optional<std::string> read_failure() const override;
  // Names and types through the level-1 indexes of the store's shards,
  // files in one pass over the file columns; only once index_names()
  // allowed it (else nothing).
  std::optional<std::vector<std::vector<u128>>> node_ids_with(
      std::string_view key, std::span<const std::string> texts,
      std::optional<std::string_view> of_type = std::nullopt) const override;
  // Through the engine's resolved segments of the snapshot, once
  // index_names() allowed it (else false: a materialization's views build
  // their tables as before).
  bool edge_ends(std::span<const u128> keys, std::string_view edge_type, bool by_source, std::vector<u128>& out,
                 std::vector<size_t>& ends) const override;
  // Whether a live edge of the type has id at one end (its destination when
  // at_dst), as in_edges / out_edges would find one, read through the
  // engine's resolved segments of the snapshot rather than each segment
  // resolved again per question; nothing when they could not be resolved
  // (the failure is recorded as the read failure).
  std::optional<bool> has_edge_at(u128 id, std::string_view edge_type, bool at_dst) const;
  // Lets node_ids_with and edge_ends answer, reading the shards' indexes:
  // only for a view used under the database's shared lock (a request's
  // reads), as the shards change under its exclusive lock.
  void index_names() { index_names_ = true; }
  // From the string tables of the snapshot's node segments, which hold
  // every file of their records (and other strings: a hit may be a name).
  bool may_hold_file_ending(std::string_view suffix) const override;
  // Answers of may_hold_file_ending are kept in (and taken from) memo,
  // which outlives the view, as well.
  void share_suffixes(FileEndingMemo* memo) { memo_ = memo; }

 private:
  template <class T>
  std::optional<T> take(GraphResult<T> result) const;
  // Calls reserve(upper bound of visible records) once, then
  // visit(segment, index, id) for each visible node record; false when a
  // segment could not be read (recorded as the read failure).
  template <class Reserve, class Visit>
  bool visit_visible_nodes(Reserve&& reserve, Visit&& visit) const;

  const graph::GraphEngineV2& engine_;
  graph::SnapshotGuard snapshot_;
  mutable std::mutex failure_mu_;
  mutable std::optional<std::string> failure_;
  mutable std::mutex suffix_mu_;
  mutable std::map<std::string, bool, std::less<>> suffixes_;  // answers so far
  // The node counts by type, asked of the engine once per view: an
  // evaluation asks for several types, and the engine keeps the counts of
  // only its two newest versions, so an older snapshot's would be worked
  // out again at every question.
  mutable std::mutex counts_mu_;
  mutable bool counts_asked_ = false;
  mutable std::optional<std::unordered_map<std::string, uint64_t>> counts_;
  FileEndingMemo* memo_ = nullptr;
  bool index_names_ = false;
};

// The planner's statistics of a snapshot (the engine's cached derive view);
// a store that cannot be read gives DeriveError::Store.
DeriveResult<PlanStats> plan_stats(const graph::GraphEngineV2& engine, const graph::SnapshotGuard& snapshot);

// A derive query over a view: evaluate_source with the fact cache given (or
// none), its relations only, under the memory guard of
// default_memory_limit_bytes. The scan tables of the cache are loaded only
// when they were built at the view's version, so a query over a store view
// answers exactly as without them.
DeriveResult<DerivedRelations> run_derive_program(const StoreView& view, std::string_view text, const PlanStats& stats,
                                                  datalog::QueryLimits limits, std::optional<FactCacheSlot> cache);
DeriveResult<DerivedRelations> run_derive_program(const StoreView& view, std::string_view text, const PlanStats& stats,
                                                  datalog::QueryLimits limits);

}  // namespace quor::derive
