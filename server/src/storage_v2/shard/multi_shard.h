// MultiShardStore: the sharded store of one database.
//
// A fixed vector of shards (each with its own directory of segment files
// under "segments"), the placement maps that route records to shards, the
// level-1 node directory built by compaction, and the shared cells of the
// concurrent commit path (counters, per-file commit versions, segment cache).
//
// Operations of the serial side:
//   create / open   lay out or rebuild the store of a database directory;
//   route_nodes / route_edges   put records into the shards' write buffers;
//   flush           writes every buffer as level-0 segments, one full manifest;
//   ingest          the serial batch commit: replaces whole files, one edit;
//   compact         merges level-0 and level-1 segments into new level-1 ones.
//
// Failure rule shared by flush, ingest and compaction: segment files are
// written and opened first, then the manifest version is committed, and only
// once "current.json" names it do the shards, maps and tombstone views change.
// A failed call therefore leaves the store's memory as it was (buffers kept);
// the files it wrote stay unreferenced until garbage collection moves them.
// Unless the manifest store defers syncing (bulk load) or lives in memory,
// new segment files and their shard directories are synced before the
// version is committed. Errors are handed on unchanged: Io for system
// failures, InvalidFormat and Json from readers and the manifest store.
//
// Thread-safety: every operation needs exclusive access to the store and to
// the manifest store (the database's write lock and the engine's state). The
// counters are atomics, the per-file version map has its own mutex and the
// segment cache its own locks, for the concurrent commit path.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/u128.h"
#include "error/graph_error.h"
#include "storage_v2/index/builder.h"
#include "storage_v2/manifest/manifest.h"
#include "storage_v2/manifest/manifest_store.h"
#include "storage_v2/segment/segment_cache.h"
#include "storage_v2/segment/segment_file_pool.h"
#include "storage_v2/shard/cross_shard_keys.h"
#include "storage_v2/shard/node_shard_map.h"
#include "storage_v2/shard/segment_lineage.h"
#include "storage_v2/shard/shard.h"
#include "storage_v2/shard/shard_planner.h"
#include "storage_v2/segment/types.h"

namespace quor::storage {

class CompactionPlan;

// The content of "db_config.json".
struct DatabaseConfig {
  uint16_t shard_count = 0;

  // The three-line form create writes ("{\n  \"shard_count\": N\n}").
  std::string to_json() const;
  // An object with "shard_count" (unknown keys skipped, duplicates refused)
  // or an array of the one value; only whitespace may follow. Json errors.
  static GraphResult<DatabaseConfig> parse(std::string_view text);
};

// The shared counters of the concurrent commit path; all start at 0.
struct CommitCounters {
  std::atomic<uint64_t> commit_conflicts{0};
  std::atomic<uint64_t> commits_in_flight{0};
  std::atomic<uint64_t> peak_commits_in_flight{0};
  std::atomic<uint64_t> batches_committed{0};
  std::atomic<uint64_t> commit_rounds{0};
  std::atomic<uint64_t> largest_round{0};
  std::atomic<uint64_t> level0_merges{0};  // level-0 merges published
};

// File path -> manifest version of the last commit that touched it, for the
// concurrent commit's conflict check.
struct FileCommitVersions {
  std::mutex mu;
  std::unordered_map<std::string, uint64_t> versions;
};

using EdgeShardMap = std::unordered_map<u128, std::set<uint16_t>, common::U128Hash>;
using FileNodeMap = std::unordered_map<std::string, NodeIdSet>;
// Edge type text -> one shared copy of it.
using EdgeTypeInterner = std::unordered_map<std::string, std::shared_ptr<const std::string>>;

// Returns the interned copy of text, creating it on first use.
std::shared_ptr<const std::string> intern_edge_type(EdgeTypeInterner& interner, std::string_view text);

// What a serial batch commit did.
struct IngestResult {
  std::vector<std::string> changed_files;
  std::vector<u128> removed_node_ids;
  std::set<std::string> changed_node_types;
  std::set<std::string> changed_edge_types;
  uint64_t nodes_added = 0;
  uint64_t nodes_removed = 0;
  uint64_t nodes_modified = 0;
  uint64_t edges_removed = 0;
  uint64_t version = 0;
};

// What one compaction call did.
struct CompactionStats {
  std::vector<uint16_t> compacted_shards;  // processing order
  uint64_t l1_node_records = 0;
  uint64_t l1_edge_records = 0;
  uint64_t tombstones_purged = 0;
  uint64_t duration_ms = 0;
};

// A probe of the scan of edge segments: called once per resolved segment.
using EdgeSegmentProbe = std::function<void(const EdgeSegment&)>;

struct MultiShardStore {
  std::vector<Shard> shards;  // index = shard index
  std::optional<std::filesystem::path> db_dir;  // absent: in-memory store
  std::optional<std::vector<NodeLocation>> l1_node_directory;  // sorted by id
  NodeShardMap node_shards;   // node id -> shard of its latest record
  // The slot count of the node map's next table once its memory has been
  // prepared ahead (NodeShardMap::prepare_table); the group commit's leader
  // only.
  size_t node_table_prepared = 0;
  EdgeShardMap edge_shards;   // source id -> shards holding its file-context edges
  FileNodeMap file_nodes;     // file -> node ids routed with it
  CrossShardKeys cross_shard; // keys that may have records in two shards
  EdgeTypeInterner edge_type_interner;
  std::shared_ptr<CommitCounters> counters = std::make_shared<CommitCounters>();
  std::shared_ptr<SegmentCache> segment_cache = std::make_shared<SegmentCache>();
  std::shared_ptr<FileCommitVersions> file_commit_versions = std::make_shared<FileCommitVersions>();
  // The replaced segment files that new segments of a store on disk take
  // over (see SegmentFilePool); fed after the level-0 merges.
  std::shared_ptr<SegmentFilePool> file_pool = std::make_shared<SegmentFilePool>();
  // The level-0 merges the group commit published (see SegmentLineage).
  std::shared_ptr<SegmentLineage> lineage = std::make_shared<SegmentLineage>();
  ShardPlanner planner{1};
  // Edges that routing could place in no shard (their source node is known
  // nowhere and they carry no file context); each drop is also logged.
  uint64_t unroutable_edges = 0;

  // ---- construction

  // Lays out a new database in the existing directory db_dir: refuses a
  // directory that already holds "current.json" (InvalidFormat "Database
  // already exists at path", before anything is written), writes
  // "db_config.json", creates segments/00 .. segments/NN and syncs the file
  // and the directories (the manifest store then names version 1). shard_count 0 is
  // refused with InvalidFormat "shard_count must be > 0". Io on a write or
  // mkdir failure.
  static GraphResult<MultiShardStore> create(const std::filesystem::path& db_dir, uint16_t shard_count);

  // Rebuilds the store of db_dir from "db_config.json" and the current
  // manifest of manifest_store: opens every listed segment, rebuilds the
  // placement maps, and raises manifest_store.next_segment_id to at least the
  // seed of seed_next_segment_id, so a new segment never reuses a file's id.
  // Errors: InvalidFormat "Missing db_config.json", Json for a malformed
  // configuration, InvalidFormat "shard_count must be > 0", InvalidFormat for
  // a descriptor naming a shard at or above the shard count, and the segment
  // readers' Io / InvalidFormat. Changes no file.
  static GraphResult<MultiShardStore> open(const std::filesystem::path& db_dir, ManifestStore& manifest_store);

  // The store of an in-memory database: shard_count shards without identity
  // or directory.
  static MultiShardStore in_memory(uint16_t shard_count = 4);

  uint16_t shard_count() const { return planner.shard_count(); }

  // Makes view every shard's tombstone view (after open, the engine installs
  // the manifest's).
  void install_tombstones(const std::shared_ptr<const TombstoneView>& view) {
    for (Shard& s : shards) s.tombstones = view;
  }

  // Where snapshot scans of this store find their segments.
  SegmentSource segment_source() const {
    return SegmentSource{db_dir, std::span<const Shard>(shards), *segment_cache};
  }

  // ---- routing (exclusive access)

  // Each node goes to the buffer of the shard of its file's directory (a
  // buffered record with the same id is replaced, in that shard or in the
  // one the node leaves); node_shards and file_nodes follow.
  void route_nodes(std::vector<NodeRecord> nodes);

  // Each edge goes to the shard of its "__file_context" (recorded in
  // edge_shards), else to the shard of its source node: node_shards, or a
  // search of every shard for a source the map does not know. An edge placed
  // neither way is counted in unroutable_edges and logged. Always succeeds.
  GraphStatus route_edges(std::vector<EdgeRecord> edges);

  // The shard holding a live record of id (node_shards first, then every
  // shard in index order).
  std::optional<uint16_t> locate_node(u128 id) const;

  // Whether edge_shards files an edge of src in a shard other than s.
  bool has_edge_shard_besides(u128 src, uint16_t s) const;

  // ---- flush, ingest, compaction (exclusive access to both stores)

  // Writes every non-empty buffer as at most one level-0 node and one edge
  // segment per shard (ids node before edge, shards in index order) and
  // commits the next full manifest. Returns the number of shards that wrote a
  // segment (0: nothing buffered, no version). On failure nothing in memory
  // changes and the buffers keep their records.
  GraphResult<size_t> flush(ManifestStore& manifest_store);

  // The serial batch commit: tombstones what the store holds for the changed
  // files (except nodes of the protected types) and the edges leaving the
  // deleted nodes, adds the batch's records, writes every shard's buffer and
  // publishes it all as one manifest edit. Records buffered by earlier adds
  // are written and described by the same edit. The placement maps, shards
  // and the shared tombstone view change only once the edit is committed.
  GraphResult<IngestResult> ingest(ManifestStore& manifest_store, std::vector<NodeRecord> nodes,
                                   std::vector<EdgeRecord> edges, const std::vector<std::string>& changed_files,
                                   Tags tags, const std::vector<std::string>& protected_types);

  // Merges, for every shard with at least min_l0_segments level-0 segments,
  // its level-0 and level-1 segments into new level-1 segments with in-memory
  // indexes, and commits the next full manifest without the merged level-0
  // descriptors (only those: other segments of a shard stay listed). A
  // record that a segment of another shard with a higher id supersedes (its
  // node or edge moved there) is left out. Its tombstone lists empty only
  // when every shard was compacted with a view holding all of them.
  // Threshold 0 takes every shard. With l1_share n > 0 a shard is merged
  // only once its level 0 also holds at least 1/n of the records of its
  // level 1, so that the level 1 grows by that share at least from one merge
  // to the next: a bulk load then rewrites each record a bounded number of
  // times on average instead of once per threshold's worth of commits.
  // With enough_l0_segments > 0 a shard holding at least that many level-0
  // segments is merged whatever their share: each segment costs every read
  // of the shard a probe, however few records it holds.
  // Errors of a merge job (tags), of a write (Io) or of the commit; nothing
  // is installed then.
  GraphResult<CompactionStats> compact(ManifestStore& manifest_store, uint64_t min_l0_segments,
                                       uint64_t l1_share = 0, uint64_t enough_l0_segments = 0);

  // compact taken apart (compaction.h). plan_compaction chooses the shards as
  // compact does, copies what their merge reads and reserves the new
  // segments' ids; the plan chooses nothing when no shard qualifies.
  std::unique_ptr<CompactionPlan> plan_compaction(ManifestStore& manifest_store, uint64_t min_l0_segments,
                                                  uint64_t l1_share = 0, uint64_t enough_l0_segments = 0);
  // Merges the plan when that has not run yet, then publishes it as compact
  // does: the next full manifest keeps every level-0 segment added since the
  // plan, and the tombstones added since stay. Nothing when the store no
  // longer holds what the plan merged (another compaction, a level-0 merge of
  // its inputs, a clear): the plan's files are removed and the store is as it
  // was. The merge's or the commit's error otherwise, as compact.
  GraphResult<std::optional<CompactionStats>> install_compaction(ManifestStore& manifest_store,
                                                                 CompactionPlan& plan);
  // Builds the type, file, name and token indexes of every shard's level-1
  // node segment that has none (a merge planned without them, or a store
  // just opened), the shards side by side. The store must not change
  // meanwhile. A failed build leaves that shard without them.
  GraphStatus build_missing_level1_indexes();

  // When cross_shard cannot tell which keys have records in more than one
  // shard and the store holds at most most_records records, reads every
  // record's key and notes those it can: each node id held in two shards,
  // and each edge source whose edges lie in two shards or in a shard other
  // than its node's (or whose node is placed nowhere), the moved nodes'
  // ids among the sources. A commit outside a bulk load (the concurrent
  // path) leaves the keys unknown, and the merges beside the load that
  // follows then tested every record against every segment of the other
  // shards. Whether it learned them.
  bool learn_cross_shard_keys(uint64_t most_records);

  // ---- lookups of the serial commit

  // The keys of the edges leaving ids: ids grouped by node_shards, one shard
  // call each; ids without an entry are asked of every shard.
  std::vector<EdgeKey> outgoing_edge_keys(const NodeIdSet& ids, bool skip_file_context) const;

  // Applies probe to every segment of the two descriptor lists (level 0
  // first, each in order): through the segment cache for a store on disk,
  // from the shards for an in-memory one. A segment that cannot be had is
  // skipped.
  void scan_edge_segments(const std::vector<SegmentDescriptor>& level0,
                          const std::vector<SegmentDescriptor>& level1, const EdgeSegmentProbe& probe) const;
};

// Appends the keys of segment's edges whose source is in ids (after the
// source bloom pre-check); with skip_file_context, edges whose metadata names
// a "__file_context" string are left out.
void keys_from_sources(const EdgeSegment& segment, const NodeIdSet& ids, bool skip_file_context,
                       std::vector<EdgeKey>& out);
// Appends the keys of segment's edges whose "__file_context" equals path.
void keys_with_file_context(const EdgeSegment& segment, std::string_view path, std::vector<EdgeKey>& out);

}  // namespace quor::storage
