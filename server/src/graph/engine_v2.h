// GraphEngineV2: the GraphStore of one database over the multi-shard store.
//
// The engine converts what callers hand in into store records, keeps the
// deletions that no flush has published yet, and lets the multi-shard store
// buffer, route and write segments. Every read works on a read snapshot of
// the published manifest (SnapshotGuard), so writes become visible only after
// a flush. A database has a directory (segments and manifests on disk) or is
// ephemeral (segments held by the shards in memory).
//
// Thread-safety: the GraphStore rule holds (mutations need the database's
// write lock, reads its read lock). The engine mutex (state_mutex) guards the
// manifest store for the concurrent commit path; snapshots do not take it
// but capture the state the manifest store last published.
// The derive-view cache has a mutex of its own.
//
// Errors: storage failures come back as GraphError values. A flush that
// fails keeps every buffered record and every pending deletion, so a later
// flush publishes them; a read that cannot open a segment fails.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/short_mutex.h"
#include "graph/graph_store.h"
#include "graph/snapshot.h"
#include "storage_v2/compaction/compaction.h"
#include "storage_v2/manifest/manifest_store.h"
#include "storage_v2/shard/multi_shard.h"
#include "storage_v2/segment/types.h"

namespace quor::storage {
class NodeSegment;
}

namespace quor::storage {
struct ResolvedSegments;
class StartedJob;
}  // namespace quor::storage

namespace quor::derive {
struct DeriveFactCache;
}  // namespace quor::derive

namespace quor::graph {

class GraphEngineV2;

// The derive engine's remembered materialize results as the engine sees
// them. Their snapshots keep old versions pinned; a compaction asks them
// whether they can be carried over it, and drops them otherwise.
class RememberedResults {
 public:
  virtual ~RememberedResults() = default;
  // Called before a compaction with the version it is about to compact,
  // whose segments can still be read: true keeps the results across it.
  virtual bool before_compaction(const GraphEngineV2& engine, const SnapshotGuard& compacted) = 0;
  // Called after a compaction that kept them, with the version it published.
  virtual void after_compaction(const SnapshotGuard& result) = 0;
  // Returns once the files they were writing in the database directory are
  // written.
  virtual void wait_for_writes() {}
};

// The memory figures that size the write buffers.
struct MemoryInfo {
  uint64_t total_bytes = 0;
  uint64_t available_bytes = 0;
  uint64_t hardware_threads = 1;
};

// One probe of the machine: /proc/meminfo (MemTotal, MemAvailable) and the
// threads the process's affinity allows (1 when unknown). Never fails; a
// figure that cannot be read is 0.
MemoryInfo system_memory_info();

// How large the write buffers may grow before add_nodes / add_edges flush.
struct FlushBudget {
  uint64_t byte_budget = 10'485'760;
  uint64_t node_budget = 50'000;
  double memory_pressure = 0.0;
  uint16_t suggested_shard_count = 4;

  bool operator==(const FlushBudget&) const = default;

  // The fixed budget of an ephemeral database.
  static FlushBudget ephemeral() { return FlushBudget{}; }
  // The budget of a machine: 2% of available memory within 10..100 MiB,
  // 220 bytes per node, pressure 1 - available/total, and a power-of-two
  // shard count up to 16 (1 below 2 GiB or with one thread).
  static FlushBudget from_memory(const MemoryInfo& info);
};

// The node id of a semantic id: the first 16 bytes of its BLAKE3 digest,
// little-endian.
u128 node_id_from_semantic_id(std::string_view semantic_id);

// Record conversions, shared with the derive engine's write-back. None fails.
//
// record_from_node: absent type "UNKNOWN", absent name/file empty, absent
// semantic id "TYPE:name@file"; an exported node stores "__exported":true in
// its metadata object (keys re-sorted, compact) or {"__exported":true} when it
// has none; metadata that is no object is kept as given.
storage::NodeRecord record_from_node(EngineNode node);
// The inverse: "__exported" leaves the metadata object and sets the flag;
// an object left empty, and empty text, read as absent metadata.
EngineNode node_from_record(const storage::NodeRecord& record);
// node_from_record of a stored record, read from its segment's columns.
EngineNode node_from_segment(const storage::NodeSegment& segment, uint64_t i);
// Handed one matching record where it is stored; answers whether to go on.
using NodeRecordSink = std::function<bool(const std::shared_ptr<const storage::NodeSegment>&, uint64_t)>;
// Absent edge type "UNKNOWN", absent metadata empty text.
storage::EdgeRecord record_from_edge(EngineEdge edge);
// Empty stored metadata reads back as absent.
std::vector<EngineEdge> edges_from_views(std::vector<storage::EdgeRecord> records);

// The estimated bytes of a shard write buffer that flush_if_needed compares
// with its byte threshold: 120 per buffered node, 74 per buffered edge and 48
// per buffered edge key.
uint64_t buffer_estimate(uint64_t nodes, uint64_t edges, uint64_t edge_keys);

// Whether flush_if_needed flushes for one shard with these buffer sizes:
// 50,000 or more nodes, or an estimate of 128 MiB or more.
bool flush_needed(uint64_t nodes, uint64_t edges, uint64_t edge_keys);

// Synchronises one file or directory to disk; the sync pass of end_bulk_load
// calls it for every target. The default opens the path read-only, fsyncs and
// closes it (Io naming the path on failure).
using SyncFunction = std::function<GraphStatus(const std::filesystem::path&)>;
GraphStatus sync_path(const std::filesystem::path& path);

// One row per shard, in shard order (buffers included).
std::vector<ShardDiagnostics> collect_shard_diagnostics(const std::vector<storage::Shard>& shards);

// Total size in bytes of the files under path, without following symbolic
// links; 0 for what cannot be listed.
uint64_t dir_size(const std::filesystem::path& path);

// The snapshot statistics handed to the derive planner.
struct DeriveView {
  std::unordered_map<std::string, uint64_t> node_type_counts;
  uint64_t nodes_counted = 0;
  uint64_t edges_counted = 0;

  bool operator==(const DeriveView&) const = default;
};

// The states the keys of a commit had in the version it was prepared from,
// looked up while it writes its segments (GraphEngineV2::prepare_counts).
struct EarlierKeyStates {
  std::vector<u128> node_ids;                          // sorted, each once
  std::vector<std::optional<std::string>> node_types;  // the live record's type of each, if any
  std::vector<storage::EdgeKey> edge_keys;             // sorted, each once
  std::vector<uint8_t> edges_live;                     // whether each is live (1) or not (0)
};

class GraphEngineV2 final : public GraphStore {
 public:
  static constexpr uint64_t kDefaultCompactionThreshold = 8;
  // flush_if_needed thresholds per shard.
  static constexpr uint64_t kFlushIfNeededNodes = 50'000;
  static constexpr uint64_t kFlushIfNeededBytes = 134'217'728;

  // Assembles an engine over an opened or created store. db_dir present: a
  // disk database (the machine is probed for the flush budget); absent: an
  // ephemeral one (fixed budget). configured_shard_count is the shard count
  // a durable clear re-creates the store with. The manifest store's
  // tombstone view is installed into every shard, so shard lookups hide
  // deleted records at once. The engine is neither copyable nor movable:
  // hold it through a unique_ptr.
  GraphEngineV2(storage::MultiShardStore store, storage::ManifestStore manifests,
                std::optional<std::filesystem::path> db_dir, uint16_t configured_shard_count);
  GraphEngineV2(const GraphEngineV2&) = delete;
  GraphEngineV2& operator=(const GraphEngineV2&) = delete;
  ~GraphEngineV2() override;

  // An ephemeral engine: four in-memory shards, an in-memory manifest store.
  static std::unique_ptr<GraphEngineV2> in_memory();

  // ---- GraphStore
  //
  // add_nodes and add_edges buffer the batch (reviving tombstoned ids and
  // keys) and flush when the budget says so; a failed automatic flush is
  // returned while the batch stays buffered. delete_node / delete_edge record
  // pending deletions that the next successful flush publishes. A failed
  // durable clear is returned and leaves the engine unusable for writes
  // (check_usable) until a later clear succeeds: it never turns a disk
  // database into a silently ephemeral one.
  GraphStatus add_nodes(std::vector<EngineNode> nodes) override;
  GraphStatus delete_node(u128 id) override;
  GraphResult<std::optional<EngineNode>> get_node(u128 id) const override;
  GraphResult<bool> node_exists(u128 id) const override;
  GraphResult<std::optional<std::string>> get_node_identifier(u128 id) const override;
  GraphResult<std::vector<u128>> find_by_attr(const AttrQuery& query) const override;
  GraphStatus find_by_attr_streaming(const AttrQuery& query, size_t chunk_size,
                                     const NodeIdSink& sink) const override;
  // The live nodes matching query, each handed out where it is stored (its
  // segment and record number) in find_by_attr's order, so a reader of many
  // nodes reads their columns instead of looking every id up again (no
  // fuzzy name fallback). sink answers whether to go on. The segments stay
  // valid while the caller holds their handles.
  GraphStatus find_node_records(const AttrQuery& query, const NodeRecordSink& sink) const;
  // The live node whose stored semantic id is exactly the text, if any (the
  // newest such when several are): one pass over the semantic-id columns,
  // no record decoded.
  GraphResult<std::optional<u128>> find_by_semantic_id(std::string_view semantic_id) const;

  GraphResult<std::vector<u128>> find_by_type(const std::string& node_type) const override;
  GraphStatus add_edges(std::vector<EngineEdge> edges, bool skip_validation) override;
  GraphStatus delete_edge(u128 src, u128 dst, const std::string& edge_type) override;
  GraphResult<std::vector<u128>> neighbors(u128 id, const std::vector<std::string>& edge_types) const override;
  GraphResult<std::vector<EngineEdge>> get_outgoing_edges(
      u128 id, const std::optional<std::vector<std::string>>& edge_types) const override;
  GraphResult<std::vector<EngineEdge>> get_incoming_edges(
      u128 id, const std::optional<std::vector<std::string>>& edge_types) const override;
  GraphResult<std::vector<EngineEdge>> get_all_edges() const override;
  GraphResult<std::vector<EngineEdge>> get_edges_by_type(const std::string& edge_type) const override;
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
  // Removes a store's version pointer and index (with their temporaries),
  // manifests, segments and pins (best effort; "db_config.json" and the lock
  // stay).
  static void remove_storage_files(const std::filesystem::path& dir);
  void declare_fields(std::vector<FieldDecl> fields) override;
  std::vector<ShardDiagnostics> shard_diagnostics() const override;
  uint64_t disk_bytes() const override;
  const GraphEngineV2* as_any() const override { return this; }
  GraphEngineV2* as_any_mut() override { return this; }

  // ---- snapshots

  // A pinned snapshot of the published version (takes the engine mutex).
  SnapshotGuard snapshot() const;
  // Whether id is live in snapshot (bloom filter, then the id column).
  GraphResult<bool> probe_node(const SnapshotGuard& snapshot, u128 id) const;
  // The segments of snapshot, resolved once per published state and shared
  // by the point reads on it (neighbors, bfs, probe_node). Errors: the
  // first segment that cannot be opened.
  GraphResult<std::shared_ptr<const storage::ResolvedSegments>> resolved_segments(const SnapshotGuard& snapshot) const;
  // In the background, makes the key filters of every segment of the
  // published version on several threads and keeps that resolution for the
  // point reads: the first reads after a database opens would otherwise make
  // them one segment after another. A read that needs a filter meanwhile
  // waits for the one being made (never makes it twice) or makes the rest
  // itself. hold (a database's background hold, taken as readers take the
  // store lock; null when no one else reaches the engine) keeps the store's
  // exclusive users waiting until the warm-up has ended; the engine's
  // destructor waits for it too.
  void warm_up_reads(std::shared_ptr<void> hold = nullptr) const;
  // The name indexes that warm_up_reads made of level-1 node segments the
  // shards held none of (a database just opened: a compaction keeps its
  // own), by segment id, without those a compaction has made unneeded;
  // null when there are none. Read under the database's shared lock.
  using NameIndexes = std::map<uint64_t, std::shared_ptr<const storage::L1Index>>;
  std::shared_ptr<const NameIndexes> warm_name_indexes() const;
  // Keeps a snapshot beyond one request under key (replacing an older one);
  // clear releases them all.
  void hold_snapshot(const std::string& key, SnapshotGuard guard);
  void release_held_snapshot(const std::string& key);
  size_t held_snapshot_count() const { return held_snapshots_.size(); }

  // ---- derive hooks

  // The node-type counts and edge total of snapshot, cached per version and
  // tombstone view. Fails only when a segment cannot be read.
  GraphResult<DeriveView> derive_view(const SnapshotGuard& snapshot) const;
  // Counts a caller found exactly for snapshot some other way (the
  // materialize driver brings its planning statistics forward over each
  // run's changes): kept as the derive view unless a view of the same or a
  // later version is, so that the counts of the versions after it are
  // carried forward from them (prepare_reads, the next derive_view) instead
  // of counted from the store. Thread-safe.
  void offer_derive_view(const SnapshotGuard& snapshot, DeriveView view) const;
  // Empties the derive-view cache and the derive fact cache (node and edge
  // revivals call it).
  void invalidate_derive_cache();
  // How many derive views prepare_reads has carried forward, once the carry
  // it last started has ended.
  uint64_t derive_views_prepared() const {
    wait_for_carry();
    std::lock_guard lock(derive_mu_);
    return derive_prepared_;
  }

  // What the first reads of a version would do, prepared as the version is
  // published: resolves next's segments for the point reads and, when counts
  // were asked for in the last kPreparedCountVersions versions, carries the
  // derive view forward to next (only when few records differ: a larger
  // change is left to the first reader that asks). Looking up every record a
  // commit changed in both versions takes milliseconds: while requests are
  // answered beside the commits the carry is done here, before the version
  // is published, and otherwise on another thread, so that a stream of
  // commits does not wait for it. A reader that asks for counts waits for a
  // carry in flight instead of counting the same records again, and each
  // carry starts from the view the one before it kept. The group commit's
  // leader calls it under the state mutex; it takes only the caches' own
  // mutexes. Failures leave the caches as they were.
  void prepare_reads(const storage::ReadSnapshot& next) const;
  static constexpr uint64_t kPreparedCountVersions = 16;
  // Looks the keys a commit in preparation sends up in the version it was
  // prepared from, on another thread, while the commit writes its
  // segments: when counts were asked for lately and the keys are more than
  // one slice of the carry's lookups. The carry from that version to the one
  // that publishes the commit then takes their earlier states from here and
  // looks up only their new records. Keeps the two newest; thread-safe.
  void prepare_counts(const storage::ReadSnapshot& from, std::span<const u128> node_ids,
                      std::span<const storage::EdgeKey> edge_keys) const;

  // The derive engine's scan tables carried between evaluations at one
  // store version: the slot (null: absent) and the mutex that guards it.
  // add_nodes and add_edges empty it. Its content belongs to the derive
  // engine.
  std::mutex& derive_fact_mutex() const { return derive_fact_mu_; }
  std::shared_ptr<derive::DeriveFactCache>& derive_fact_cache() const { return derive_fact_cache_; }

  // The materialize driver's remembered results (null: empty). Read and
  // written only under the database's write lock. Clear and bulk load empty
  // it; a compaction keeps it only when it agrees (before_compaction), and
  // its pinned snapshots then keep the segments they read from collection.
  std::shared_ptr<RememberedResults>& materialize_cache() { return materialize_cache_; }
  // The same, for readers (which do not create it).
  std::shared_ptr<RememberedResults> remembered_results() const { return materialize_cache_; }
  // Waits for what the remembered results write in the database directory
  // off their requests, and for a deletion of collected segment files that
  // a bulk load left running (before the directory goes, or the server
  // ends). Under the database's exclusive lock.
  void wait_for_background_writes() {
    if (materialize_cache_) materialize_cache_->wait_for_writes();
    wait_for_purge();
  }

  // Whether a shard's write buffer holds a node or an edge, or deletions
  // wait for a flush.
  bool has_unflushed_writes() const;
  // How many times derive_view has computed rather than served its cache.
  uint64_t derive_view_computations() const {
    std::lock_guard lock(derive_mu_);
    return derive_computations_;
  }

  // ---- storage re-creation

  // Fails (Io, naming the failed clear) while the on-disk store is in the
  // unknown state a failed clear left; every write operation checks it, and
  // so must the commit paths that reach the store directly.
  GraphStatus check_usable() const;

  // Empties the database: in memory for an ephemeral one; on disk a fresh
  // manifest store and shard directories (LOCK untouched). On failure the
  // error is returned and the engine refuses writes (check_usable).
  GraphStatus create_storage();

  // ---- state shared with the database directory and the commit paths

  // Flushes all shards when one shard's estimated buffer reaches the byte
  // budget. Its error is returned; buffers are kept on failure.
  GraphStatus flush_if_over_budget();

  // The engine mutex: guards manifests() for the concurrent commit path.
  std::mutex& state_mutex() const { return state_mu_; }
  storage::MultiShardStore& store() { return store_; }
  const storage::MultiShardStore& store() const { return store_; }
  storage::ManifestStore& manifests() { return manifests_; }
  const storage::ManifestStore& manifests() const { return manifests_; }
  const std::optional<std::filesystem::path>& db_dir() const { return db_dir_; }
  bool is_ephemeral() const { return !db_dir_.has_value(); }
  uint16_t configured_shard_count() const { return configured_shard_count_; }

  const FlushBudget& flush_budget() const { return budget_; }
  // Replaces the budget and stops its refresh from the memory probe (for
  // callers that size the buffers themselves, and for tests).
  void set_flush_budget(const FlushBudget& budget);
  uint64_t compaction_threshold() const { return compaction_threshold_; }
  // Replaces the function the sync pass of end_bulk_load calls for each file
  // and directory (sync_path by default), so a caller can watch or fail it.
  // The pass calls a replaced function one target at a time (it need not be
  // thread-safe), in the pass's groups: files, directories, the database
  // directory.
  void set_sync_function(SyncFunction sync) {
    sync_ = std::move(sync);
    sync_replaced_ = true;
  }
  bool bulk_load_active() const { return bulk_load_; }
  // Called on the thread that deletes the files a compaction inside a bulk
  // load collected, before it deletes any (for tests, which hold it there).
  void set_purge_hook(std::function<void()> hook) { purge_hook_ = std::move(hook); }

  // The compaction of a bulk load, beside its commits: installs the merge
  // that ran in the background since an earlier call once it has ended,
  // then, when none runs, plans the next one (as MultiShardStore::compact
  // chooses shards with these limits) and starts its merge on a thread of
  // its own, so that the commits go on while it merges. Needs exclusive
  // access to the store. The install's error is returned (the store is then
  // as it was); a merge that no longer fits the store is dropped.
  // A merge of fewer input records than background_merge_records runs at
  // once instead, and one still running when the level 0 of a shard reaches
  // kMergeBacklog times min_l0_segments is waited for.
  // By default every merge runs on its own thread: a merge run at once holds
  // the committing connection for its whole length, small merges included,
  // while one beside the commits costs the connection only the install.
  GraphStatus compact_beside_commits(uint64_t min_l0_segments, uint64_t l1_share);
  static constexpr uint64_t kMergeBacklog = 4;
  // The compaction that ends a bulk load merges only the shards whose level
  // 0 holds at least this share of their level 1. Re-merging a whole shard
  // for a small level 0 on top (a full run's issue nodes, written after the
  // rule packs) cost about a second and a quarter of a GiB at the top of a
  // full run's memory, for reads that probe one more segment. The
  // compaction before the packs still merges every level 0: the segments
  // it would leave cost the packs' reads more memory than it spared. A
  // shard whose level 0 holds the compaction threshold's count of segments
  // (pack write-backs, the diagnostics' commits, the folder tree each add
  // one) is merged all the same: nothing else would merge them before the
  // next full run, and every read of the shard probes each of them.
  static constexpr uint64_t kBulkLoadEndLevel1Share = 16;
  // The most records a bulk load's start reads to learn which keys lie in
  // two shards (MultiShardStore::learn_cross_shard_keys): a few milliseconds.
  static constexpr uint64_t kLearnCrossShardKeysRecords = uint64_t{1} << 18;
  static constexpr uint64_t kDefaultBackgroundMergeRecords = 0;
  void set_background_merge_records(uint64_t records) { background_merge_records_ = records; }
  // Whether a merge started by compact_beside_commits has not been installed.
  bool background_compaction_pending() const { return background_ != nullptr; }
  // Waits for that merge and installs it. Needs exclusive access; its error
  // as compact_beside_commits.
  GraphStatus settle_background_compaction();

  // compact taken apart, so that the merge holds no exclusive access:
  // prepare_compaction flushes and plans the merge of every shard holding a
  // level 0 (exclusive access); the caller then runs the plan's merge while
  // commits and reads go on (no engine state is touched; the store must not
  // be cleared meanwhile, so callers hold the database's lock shared);
  // finish_compaction flushes again, installs the plan (or, when its inputs
  // changed meanwhile, compacts as compact does) and prunes, collects and
  // counts as compact does (exclusive access). Records committed during the
  // merge stay in level 0.
  GraphResult<std::unique_ptr<storage::CompactionPlan>> prepare_compaction();
  GraphStatus finish_compaction(storage::CompactionPlan& plan);
  // Whether the plan was taken from the storage the engine holds now (no
  // clear came between): a plan of a cleared storage must not merge, as its
  // files would be named in its successor's directory.
  bool plan_is_current(const storage::CompactionPlan& plan) const { return plan.planner_tag == storage_generation_; }
  const std::vector<FieldDecl>& declared_fields() const { return declared_fields_; }

  // Whether add_nodes / add_edges lifted tombstones that no published full
  // manifest records yet. A batch commit's edit does not describe such
  // lifts, so the serial commit path should flush first while this holds;
  // flush publishes a full manifest for them even when nothing is buffered.
  bool has_unpublished_revivals() const { return revivals_unpublished_; }

  const std::unordered_set<u128, common::U128Hash>& pending_node_deletions() const { return pending_nodes_; }
  const std::unordered_set<storage::EdgeKey, storage::EdgeKeyHash>& pending_edge_deletions() const {
    return pending_edges_;
  }

  // Makes every shard refer to one new view holding copies of the sets.
  static void install_tombstone_sets(std::vector<storage::Shard>& shards,
                                     const std::unordered_set<u128, common::U128Hash>& node_ids,
                                     const std::unordered_set<storage::EdgeKey, storage::EdgeKeyHash>& edge_keys);

 private:
  struct DeriveCache {
    std::shared_ptr<const storage::TombstoneView> tombstones;  // null: empty
    uint64_t version = 0;
    DeriveView view;
    // The lists the view was counted over: the next version's counts are
    // carried forward from it when the two differ in few records.
    std::optional<storage::ReadSnapshot> snapshot;
  };

  void reset_in_memory();
  void reset_derive_fact_cache();
  GraphResult<std::shared_ptr<const storage::ResolvedSegments>> resolved_segments(
      const storage::ReadSnapshot& view) const;
  // Keeps made as a resolution readers share: the newest one, or the one
  // before it when a newer one is kept already.
  void keep_resolved(std::shared_ptr<const storage::ResolvedSegments> made) const;
  // Keeps cache as a derive view readers share: the newest one, or the one
  // before it when a newer one is kept already. The caller holds derive_mu_.
  void keep_derive_view(DeriveCache cache) const;
  // Returns once the carry prepare_reads started last has ended. The caller
  // holds no engine mutex that the carry takes (derive_mu_).
  void wait_for_carry() const;
  // Counts the version a compaction published.
  void count_compacted() const;
  // Keeps the counts of the version a compaction compacted for the version
  // it published.
  void carry_derive_view(const storage::ManifestStore::Published& compacted,
                         const storage::ManifestStore::Published& result) const;
  void drop_resolved_segments();
  void reset_state();
  void refresh_budget_if_due();
  bool over_budget_for_add() const;
  GraphStatus store_flush();
  GraphStatus merge_pending_deletions_and_flush();
  // Compaction with threshold 1, then pruning, collection and purge. Ending
  // a bulk load, the compacted version is synced (the sync pass) before
  // anything older is pruned, and only it is kept.
  // With merged, that plan is installed instead (a merge chosen as below
  // when it no longer fits the store). With l1_share, only the shards whose
  // level 0 holds at least 1/l1_share of their level 1 are merged, and those
  // holding at least enough_l0_segments level-0 segments (when above 0).
  GraphStatus compact_steps(bool ending_bulk_load = false, storage::CompactionPlan* merged = nullptr,
                            uint64_t l1_share = 0, uint64_t enough_l0_segments = 0);
  GraphStatus sync_pass();
  // Installs a merge planned beside the commits (install_compaction), with
  // the remembered results carried over it or dropped.
  GraphResult<std::optional<storage::CompactionStats>> install_merge(storage::CompactionPlan& plan);
  // Readies the remembered materialize results for a compaction: true when
  // they are carried over it (after_compaction follows), false when there are
  // none or they were dropped.
  bool begin_results_carry();
  // Waits for the background merge, if any, and drops what it wrote.
  void abandon_background_compaction();
  // Deletes the segment files a compaction collected into "gc": on a thread
  // of its own when `beside` (the caller does not wait), else here. Either
  // way the deletion started before ends first.
  GraphStatus purge_collected(bool beside);
  // Returns once the deletion started by purge_collected has ended.
  void wait_for_purge();

  // A compaction merging on its own thread (compact_beside_commits).
  struct BackgroundCompaction {
    std::unique_ptr<storage::CompactionPlan> plan;
    std::atomic<bool> done{false};
    std::thread thread;
  };

  storage::MultiShardStore store_;
  std::vector<FieldDecl> declared_fields_;
  std::optional<std::filesystem::path> db_dir_;
  std::chrono::steady_clock::time_point probe_time_;
  std::unordered_set<u128, common::U128Hash> pending_nodes_;
  std::unordered_set<storage::EdgeKey, storage::EdgeKeyHash> pending_edges_;
  std::map<std::string, SnapshotGuard> held_snapshots_;
  mutable std::mutex state_mu_;
  storage::ManifestStore manifests_;
  FlushBudget budget_;
  bool budget_fixed_ = false;
  uint16_t configured_shard_count_;
  uint64_t compaction_threshold_ = kDefaultCompactionThreshold;
  uint64_t background_merge_records_ = kDefaultBackgroundMergeRecords;
  // Counts the storage re-creations (clear): a plan keeps the count it was
  // planned under.
  uint64_t storage_generation_ = 0;
  SyncFunction sync_ = sync_path;
  bool sync_replaced_ = false;
  // The deletion of collected segment files running beside the requests
  // (purge_collected), and the tests' hook it calls first.
  std::thread purge_thread_;
  std::function<void()> purge_hook_;
  mutable std::mutex derive_mu_;
  mutable DeriveCache derive_cache_;
  // The newest view of an older version than derive_cache_'s, kept for the
  // readers of the version still published while a commit has prepared the
  // counts of the next one.
  mutable DeriveCache derive_cache_before_;
  mutable uint64_t derive_computations_ = 0;
  mutable uint64_t derive_prepared_ = 0;
  // The carry prepare_reads started last (null: none yet), and the count of
  // times the derive-view cache was emptied: a carry keeps its view only
  // when no emptying came after the view it started from. Both guarded by
  // derive_mu_.
  mutable std::shared_ptr<storage::StartedJob> carry_job_;
  // The lookups prepare_counts started, the newest last, each with the
  // version and tombstone view it looked up in; guarded by derive_mu_.
  struct EarlierLookup {
    uint64_t version = 0;
    std::shared_ptr<const storage::TombstoneView> tombstones;
    std::shared_ptr<const EarlierKeyStates> states;  // filled by job
    std::shared_ptr<storage::StartedJob> job;
  };
  mutable std::deque<EarlierLookup> earlier_lookups_;
  // Whether the carry prepare_reads started last is counting afresh.
  mutable std::atomic<bool> counting_afresh_ = false;
  // The states prepare_counts looked up in snapshot's version and tombstone
  // view, once the lookup has ended; null when there are none.
  std::shared_ptr<const EarlierKeyStates> earlier_states(const storage::ReadSnapshot& snapshot) const;
  // The job warm_up_reads started last (null: none), and the name indexes
  // it made.
  mutable std::shared_ptr<storage::StartedJob> warm_job_;
  mutable std::mutex warm_mu_;
  mutable std::shared_ptr<const NameIndexes> warm_names_;
  mutable uint64_t derive_generation_ = 0;
  // The newest version whose counts a reader asked for.
  mutable uint64_t counts_asked_version_ = 0;
  // The newest resolution of resolved_segments or prepare_reads, and the
  // newest one of an older version. A commit prepares the resolution of its
  // version before it publishes it, while its last sync runs: readers of the
  // version still published meanwhile share the older one instead of each
  // resolving it anew. Compaction and clear drop both, so that they never
  // keep collected segments mapped.
  mutable common::ShortMutex resolved_mu_;
  mutable std::shared_ptr<const storage::ResolvedSegments> resolved_;
  mutable std::shared_ptr<const storage::ResolvedSegments> resolved_before_;
  mutable std::mutex derive_fact_mu_;
  mutable std::shared_ptr<derive::DeriveFactCache> derive_fact_cache_;
  std::shared_ptr<RememberedResults> materialize_cache_;
  bool bulk_load_ = false;
  // Whether the bulk load under way has been asked for its indexes (a
  // rebuild): until then its merges leave the level-1 indexes out.
  bool bulk_load_indexed_ = false;
  bool revivals_unpublished_ = false;
  // Declared last: destroyed (after the destructor has joined its thread)
  // before the store whose segments it reads.
  std::unique_ptr<BackgroundCompaction> background_;
  // Set by a failed durable clear, cleared by a successful one.
  std::optional<GraphError> storage_failure_;
};

// Hands the heap's free pages back to the system. A compaction frees its
// merge tables, segment images and the indexes it replaced in one burst,
// scattered over every allocator arena its workers used; glibc keeps such
// pages mapped until the top of an arena is free, which for a large store
// leaves hundreds of MiB resident that nothing uses. One pass over the
// arenas, small beside a compaction.
void return_free_heap_pages();

// The same, on a thread of its own, for callers that hold locks others wait
// for: returns at once. Requests made while a pass is pending are one pass.
// A materialization frees its working sets (hundreds of MiB over a large
// project) in the arena of its request thread, and the next one may run on
// another: kept, that memory stayed resident run after run.
void return_free_heap_pages_soon();

// The same at once, on a thread of its own, letting the calling thread's
// arena shrink too: for the end of a burst of work on the thread that did it.
void return_own_heap_top_soon();

// The calling thread's arena shrinks with the next pass, whenever one is
// asked for; asks for none itself. For the helper threads of such a burst:
// what a helper made is freed in the helper's arena, whichever thread frees
// it, and the burst's own thread asks for the pass only after that.
void let_own_heap_top_go_with_next_pass();

// The same once `quiet` has passed without another request: the requests of
// a run of calls in a row (the rule packs of one analysis, each freeing its
// working set) are one pass after the last of them, and each call reuses the
// pages the one before it freed instead of faulting fresh zeroed pages in.
// Under a steady stream of calls the pass still comes within a bounded time
// of the first one it waits for. The calling thread's arena shrinks too: a
// pass over the arenas alone leaves the free top of each, where a working
// set freed last lies, resident.
void return_own_heap_top_after(std::chrono::milliseconds quiet);

// How much free memory at the top of a heap stays there for reuse, set once
// at start-up before other threads run.
void keep_free_heap_top(size_t bytes);

}  // namespace quor::graph
