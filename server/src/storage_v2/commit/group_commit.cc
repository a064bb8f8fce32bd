#include "storage_v2/commit/group_commit.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <span>
#include <unordered_set>

#include "log/log.h"
#include "storage_v2/commit/level0_merge.h"
#include "storage_v2/shard/multi_shard_flush.h"
#include "storage_v2/commit/multi_shard_publish.h"

namespace quor::storage {

namespace {

// An insertion-ordered set: the complete tombstone lists keep the manifest's
// order and membership is tested through the hash set.
template <class T, class Hash>
struct OrderedSet {
  std::vector<T> items;
  std::unordered_set<T, Hash> members;

  void add(const T& v) {
    if (members.insert(v).second) items.push_back(v);
  }
  // Whether v was a member.
  bool remove(const T& v) { return members.erase(v) > 0; }
  std::vector<T> list() const {
    std::vector<T> out;
    out.reserve(members.size());
    for (const T& v : items) {
      if (members.contains(v)) out.push_back(v);
    }
    return out;
  }
};

void raise_to(std::atomic<uint64_t>& cell, uint64_t value) {
  uint64_t seen = cell.load();
  while (seen < value && !cell.compare_exchange_weak(seen, value)) {
  }
}

GraphError withdrawn_conflict() { return GraphError::conflicted_commit({}, 0, 0); }

// The conflict of a record against the published file versions and the files
// that earlier records of the pass changed, if any.
std::optional<GraphError> conflict_of(const PendingCommit& record, const std::unordered_set<std::string>& pass_files,
                                      FileCommitVersions& versions, uint64_t pass_version) {
  {
    std::lock_guard lock(versions.mu);
    if (!versions.versions.empty()) {
      for (const std::string& f : record.changed_files) {
        const auto it = versions.versions.find(f);
        if (it != versions.versions.end() && it->second > record.snapshot_version)
          return GraphError::conflicted_commit({f}, record.snapshot_version, it->second);
      }
    }
  }
  std::vector<std::string> overlap;
  for (const std::string& f : record.changed_files) {
    if (pass_files.contains(f)) overlap.push_back(f);
  }
  if (!overlap.empty()) return GraphError::conflicted_commit(std::move(overlap), record.snapshot_version, pass_version);
  return std::nullopt;
}

bool listed(const SegmentList& list, uint64_t id) {
  return std::any_of(list->begin(), list->end(), [&](const SegmentDescriptor& d) { return d.segment_id == id; });
}

const SegmentList& level0_list(const Manifest& m, SegmentType kind) {
  return kind == SegmentType::Nodes ? m.node_segments : m.edge_segments;
}

// Whether a segment of a record, of a merge's kind and ranked below it,
// holds a key of the merged segment.
bool overlaps_merge(const PendingCommit& record, const PublishedMerge& merge) {
  if (merge.kind == SegmentType::Nodes) {
    for (const auto& [id, seg] : record.opened_node_segments) {
      if (id < merge.segment_id && merge.nodes && seg && node_segments_share_key(*seg, *merge.nodes)) return true;
    }
    return false;
  }
  for (const auto& [id, seg] : record.opened_edge_segments) {
    if (id < merge.segment_id && merge.edges && seg && edge_segments_share_key(*seg, *merge.edges)) return true;
  }
  return false;
}

// The refusal of a commit that a merge published after its snapshot would
// outrank on a shared key, if any.
std::optional<GraphError> merge_conflict_of(const PendingCommit& record, const MergeLog& log, const Manifest& current) {
  if (record.snapshot_version < log.forgotten_version)
    return GraphError::conflicted_commit(record.changed_files, record.snapshot_version, log.forgotten_version);
  for (const PublishedMerge& merge : log.merges) {
    if (merge.version <= record.snapshot_version || !listed(level0_list(current, merge.kind), merge.segment_id))
      continue;
    if (overlaps_merge(record, merge))
      return GraphError::conflicted_commit(record.changed_files, record.snapshot_version, merge.version);
  }
  return std::nullopt;
}

// A record that names a shard the store does not have cannot be attached.
std::optional<GraphError> shape_error(const PendingCommit& record, size_t shard_count) {
  const auto bad = [&](const SegmentDescriptor& d) { return !d.shard_id || *d.shard_id >= shard_count; };
  if (record.opened_node_segments.size() != record.added_node_segments.size() ||
      record.opened_edge_segments.size() != record.added_edge_segments.size() ||
      std::any_of(record.added_node_segments.begin(), record.added_node_segments.end(), bad) ||
      std::any_of(record.added_edge_segments.begin(), record.added_edge_segments.end(), bad))
    return GraphError::invalid_format("commit names a segment of no shard of the store");
  return std::nullopt;
}

// The state one pass builds while it accepts records.
struct Pass {
  uint64_t version = 0;  // the version the pass publishes
  OrderedSet<u128, common::U128Hash> tomb_nodes;
  OrderedSet<EdgeKey, EdgeKeyHash> tomb_edges;
  ManifestEdit edit;
  std::unordered_set<std::string> files;
  std::vector<std::string> changed_files;
  std::vector<size_t> accepted;  // batch positions
  std::vector<size_t> merges;    // batch positions of the accepted level-0 merges
  bool published = false;
};

// Adds a record's new segments to the pass's edit and its totals.
void add_segments(Pass& pass, const PendingCommit& record) {
  ManifestStats& stats = pass.edit.stats;
  for (const SegmentDescriptor& d : record.added_node_segments) stats.total_nodes += d.record_count;
  for (const SegmentDescriptor& d : record.added_edge_segments) stats.total_edges += d.record_count;
  stats.node_segment_count += static_cast<uint32_t>(record.added_node_segments.size());
  stats.edge_segment_count += static_cast<uint32_t>(record.added_edge_segments.size());
  pass.edit.added_node_segments.insert(pass.edit.added_node_segments.end(), record.added_node_segments.begin(),
                                       record.added_node_segments.end());
  pass.edit.added_edge_segments.insert(pass.edit.added_edge_segments.end(), record.added_edge_segments.begin(),
                                       record.added_edge_segments.end());
}

void accept(Pass& pass, PendingCommit& record) {
  for (const std::string& f : record.changed_files) {
    pass.files.insert(f);
    pass.changed_files.push_back(f);
  }
  add_segments(pass, record);
  auto& e = pass.edit;
  // A tombstone laid by a later commit of the pass over an id that an earlier
  // one lifted must win on replay too: applying an edit adds its tombstones
  // before it removes, so the id leaves the removal list.
  for (const u128 id : record.node_tombstones) {
    pass.tomb_nodes.add(id);
    if (!e.removed_tombstone_nodes.empty()) std::erase(e.removed_tombstone_nodes, id);
  }
  for (const InternedEdgeKey& k : record.edge_tombstones) {
    pass.tomb_edges.add(k.owned());
    if (!e.removed_tombstone_edges.empty()) std::erase(e.removed_tombstone_edges, k.owned());
  }
  e.added_tombstone_nodes.insert(e.added_tombstone_nodes.end(), record.node_tombstones.begin(),
                                 record.node_tombstones.end());
  for (const InternedEdgeKey& k : record.edge_tombstones) e.added_tombstone_edges.push_back(k.owned());
  // The removal lists name only the ids and keys whose tombstone a record
  // lifts, as the serial commit's edit does: removing one that is not
  // tombstoned changes nothing when the edit is applied or replayed, and
  // naming every record written made each edit file as large as its batch,
  // written and synced while the pass holds the engine mutex.
  if (!pass.tomb_nodes.members.empty()) {
    for (const u128 id : record.new_node_ids) {
      if (pass.tomb_nodes.remove(id)) e.removed_tombstone_nodes.push_back(id);
    }
  }
  if (!pass.tomb_edges.members.empty()) {
    for (const EdgeKey& k : record.new_edge_keys) {
      if (pass.tomb_edges.remove(k)) e.removed_tombstone_edges.push_back(k);
    }
  }
  for (const auto& [key, value] : record.tags) e.tags.emplace(key, value);
}

NodeSegmentHandle cached_node(const MultiShardStore& store, uint64_t id) {
  return store.segment_cache->cached_node_segment(id);
}

EdgeSegmentHandle cached_edge(const MultiShardStore& store, uint64_t id) {
  return store.segment_cache->cached_edge_segment(id);
}

bool holds_any(const NodeSegment& segment, const std::vector<u128>& ids) {
  return std::any_of(ids.begin(), ids.end(),
                     [&](u128 id) { return segment.bloom().may_contain(id) && segment.find_id(id).has_value(); });
}

bool holds_any(const EdgeSegment& segment, const std::vector<EdgeKey>& keys) {
  return std::any_of(keys.begin(), keys.end(), [&](const EdgeKey& k) {
    if (!segment.src_bloom().may_contain(k.src)) return false;
    bool found = false;
    segment.for_each_from(k.src, [&](uint64_t i) {
      found = found || (segment.dst_at(i) == k.dst && segment.edge_type_at(i) == k.edge_type);
    });
    return found;
  });
}

// The refusal of a commit that left records out as unchanged when one of
// them is tombstoned now, or when a segment its snapshot did not list,
// published since or written by an earlier record of the pass, holds a
// record of one of them (a segment missing from the cache cannot be tested
// and refuses it as well): leaving them out was decided against records
// that may no longer be the newest.
std::optional<GraphError> unchanged_conflict_of(const MultiShardStore& store, const PendingCommit& record,
                                                const Manifest& current, const Pass& pass,
                                                const std::vector<PendingCommit>& batch) {
  if (record.unchanged_node_ids.empty() && record.unchanged_edge_keys.empty()) return std::nullopt;
  const auto known = [&](uint64_t id) {
    return std::binary_search(record.snapshot_segments.begin(), record.snapshot_segments.end(), id);
  };
  const auto newer_nodes = [&](const NodeSegmentHandle& s) { return !s || holds_any(*s, record.unchanged_node_ids); };
  const auto newer_edges = [&](const EdgeSegmentHandle& s) { return !s || holds_any(*s, record.unchanged_edge_keys); };
  // They were live in the snapshot: a tombstone over one of them now was laid
  // since (by a commit published since or an earlier record of the pass), and
  // a merge may since have dropped the record it hides.
  bool newer = std::any_of(record.unchanged_node_ids.begin(), record.unchanged_node_ids.end(),
                           [&](u128 id) { return pass.tomb_nodes.members.contains(id); }) ||
               std::any_of(record.unchanged_edge_keys.begin(), record.unchanged_edge_keys.end(),
                           [&](const EdgeKey& k) { return pass.tomb_edges.members.contains(k); });
  // Whether a segment of one kind that the snapshot did not list (published
  // since, or written by an earlier record of the pass) holds one of them.
  const auto newer_among = [&](std::initializer_list<const SegmentList*> lists, auto cached, auto opened,
                               auto holds) {
    for (const SegmentList* list : lists) {
      for (const SegmentDescriptor& d : **list) {
        if (!newer && !known(d.segment_id)) newer = holds(cached(store, d.segment_id));
      }
    }
    for (const size_t i : pass.accepted) {
      for (const auto& [id, seg] : batch[i].*opened) newer = newer || holds(seg);
    }
  };
  if (!record.unchanged_node_ids.empty())
    newer_among({&current.node_segments, &current.l1_node_segments}, cached_node, &PendingCommit::opened_node_segments,
                newer_nodes);
  if (!record.unchanged_edge_keys.empty())
    newer_among({&current.edge_segments, &current.l1_edge_segments}, cached_edge, &PendingCommit::opened_edge_segments,
                newer_edges);
  if (!newer) return std::nullopt;
  return GraphError::conflicted_commit(record.changed_files, record.snapshot_version, current.version);
}

// The refusal of a level-0 merge, if any: an input that has left the level
// 0, or a segment published since the merge's snapshot (by an earlier pass
// or a commit of this one) that ranks below the merged segment and shares a
// key with it. A published segment missing from the cache cannot be tested
// and refuses the merge as well.
std::optional<GraphError> merge_refusal(const MultiShardStore& store, const Manifest& current, const Pass& pass,
                                        const std::vector<PendingCommit>& batch, const PendingCommit& record) {
  const Level0Replacement& r = *record.replaces;
  const bool nodes = r.kind == SegmentType::Nodes;
  const SegmentList& list = level0_list(current, r.kind);
  const std::vector<uint64_t>& removed =
      nodes ? pass.edit.removed_node_segment_ids : pass.edit.removed_edge_segment_ids;
  const GraphError refused = GraphError::conflicted_commit({}, 0, 0);
  for (const uint64_t id : r.replaced) {
    if (!listed(list, id) || std::find(removed.begin(), removed.end(), id) != removed.end()) return refused;
  }
  const NodeSegmentHandle merged_nodes = nodes && !record.opened_node_segments.empty()
                                             ? record.opened_node_segments.front().second
                                             : nullptr;
  const EdgeSegmentHandle merged_edges = !nodes && !record.opened_edge_segments.empty()
                                             ? record.opened_edge_segments.front().second
                                             : nullptr;
  if (!merged_nodes && !merged_edges) return std::nullopt;
  const auto shares = [&](uint64_t id, const NodeSegmentHandle& n, const EdgeSegmentHandle& e) {
    if (id >= r.segment_id) return false;
    if (nodes) return !n || node_segments_share_key(*n, *merged_nodes);
    return !e || edge_segments_share_key(*e, *merged_edges);
  };
  for (const SegmentDescriptor& d : *list) {
    if (std::binary_search(r.known.begin(), r.known.end(), d.segment_id)) continue;
    const uint64_t id = d.segment_id;
    if (shares(id, nodes ? cached_node(store, id) : nullptr, nodes ? nullptr : cached_edge(store, id))) return refused;
  }
  for (const size_t i : pass.accepted) {
    for (const auto& [id, seg] : batch[i].opened_node_segments) {
      if (nodes && shares(id, seg, nullptr)) return refused;
    }
    for (const auto& [id, seg] : batch[i].opened_edge_segments) {
      if (!nodes && shares(id, nullptr, seg)) return refused;
    }
  }
  return std::nullopt;
}

uint64_t less_or_zero(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

void accept_merge(Pass& pass, const PendingCommit& record) {
  const Level0Replacement& r = *record.replaces;
  ManifestStats& stats = pass.edit.stats;
  const bool nodes = r.kind == SegmentType::Nodes;
  uint64_t& total = nodes ? stats.total_nodes : stats.total_edges;
  uint32_t& segment_count = nodes ? stats.node_segment_count : stats.edge_segment_count;
  std::vector<uint64_t>& removed = nodes ? pass.edit.removed_node_segment_ids : pass.edit.removed_edge_segment_ids;
  total = less_or_zero(total, r.replaced_records);
  segment_count = static_cast<uint32_t>(less_or_zero(segment_count, r.replaced.size()));
  removed.insert(removed.end(), r.replaced.begin(), r.replaced.end());
  // The merged segment is added as a commit's segments are.
  add_segments(pass, record);
}

// Takes a merge's inputs out of its shard's level-0 lists.
template <class Handle>
void drop_inputs(std::vector<Handle>& segments, std::vector<SegmentDescriptor>& descriptors,
                 const std::vector<uint64_t>& ids) {
  size_t kept = 0;
  for (size_t k = 0; k < descriptors.size(); ++k) {
    if (std::find(ids.begin(), ids.end(), descriptors[k].segment_id) != ids.end()) continue;
    if (kept != k) {
      segments[kept] = std::move(segments[k]);
      descriptors[kept] = std::move(descriptors[k]);
    }
    ++kept;
  }
  segments.resize(kept);
  descriptors.resize(kept);
}


// Makes the published records part of the store's memory: file versions,
// segment cache (node segments first), the shards' level-0 lists and
// tombstone views, and the placement maps.
void attach_published(MultiShardStore& store, const ManifestStore& manifest_store, Pass& pass,
                      std::vector<PendingCommit>& batch, NodeShardMap* grown_node_shards) {
  {
    std::lock_guard lock(store.file_commit_versions->mu);
    for (const std::string& f : pass.changed_files) store.file_commit_versions->versions[f] = pass.version;
  }
  for (const size_t i : pass.accepted) {
    for (auto& [id, seg] : batch[i].opened_node_segments) store.segment_cache->insert_node_segment(id, seg);
  }
  for (const size_t i : pass.accepted) {
    for (auto& [id, seg] : batch[i].opened_edge_segments) store.segment_cache->insert_edge_segment(id, seg);
  }
  if (grown_node_shards) {
    // Rebuilt beside the pass's writes (run_pass); swapped in here, and the
    // old table is freed once the lock is let go.
    std::swap(store.node_shards, *grown_node_shards);
  }
  size_t placed_nodes = 0;
  for (const size_t i : pass.accepted) placed_nodes += batch[i].placement.node_shards.size();
  // The map doubles when it grows, so sizing it for what the pass adds does
  // not rebuild it on every pass.
  store.node_shards.reserve(store.node_shards.size() + placed_nodes);
  for (const size_t i : pass.merges) {
    const Level0Replacement& r = *batch[i].replaces;
    Shard& shard = store.shards[r.shard];
    if (r.kind == SegmentType::Nodes) {
      drop_inputs(shard.l0_node_segments, shard.l0_node_descriptors, r.replaced);
    } else {
      drop_inputs(shard.l0_edge_segments, shard.l0_edge_descriptors, r.replaced);
    }
  }
  for (const size_t i : pass.accepted) {
    PendingCommit& r = batch[i];
    for (size_t k = 0; k < r.added_node_segments.size(); ++k) {
      Shard& shard = store.shards[*r.added_node_segments[k].shard_id];
      shard.l0_node_segments.push_back(std::move(r.opened_node_segments[k].second));
      shard.l0_node_descriptors.push_back(r.added_node_segments[k]);
    }
    for (size_t k = 0; k < r.added_edge_segments.size(); ++k) {
      Shard& shard = store.shards[*r.added_edge_segments[k].shard_id];
      shard.l0_edge_segments.push_back(std::move(r.opened_edge_segments[k].second));
      shard.l0_edge_descriptors.push_back(r.added_edge_segments[k]);
    }
    CommitPlacement& p = r.placement;
    for (const auto& [file, id] : p.removed_file_nodes) {
      const auto it = store.file_nodes.find(file);
      if (it == store.file_nodes.end()) continue;
      it->second.erase(id);
      if (it->second.empty()) store.file_nodes.erase(it);
    }
    for (auto& [file, ids] : p.file_nodes) {
      NodeIdSet& held = store.file_nodes[std::move(file)];
      held.reserve(held.size() + ids.size());
      held.insert(ids.begin(), ids.end());
    }
    store.node_shards.assign(p.node_shards);
    // This path places records without noting keys that change shard.
    store.cross_shard.unknown = true;
    for (const auto& [src, s] : p.edge_shards) store.edge_shards[src].insert(s);
    if (p.unroutable_edges > 0) {
      store.unroutable_edges += p.unroutable_edges;
      log::trace(fmt::format("[group_commit] commit dropped {} edge(s) whose source node is in no shard and that carry "
                            "no __file_context",
                            p.unroutable_edges));
    }
  }
  for (Shard& shard : store.shards) shard.tombstones = manifest_store.tombstones;
}

// Runs the engine's read preparation over the version about to be published
// (the snapshot readers will capture: the same lists and tombstone view). Its
// failure concerns only the readers, who then do the work themselves.
void prepare_for_readers(const ReadPreparation& prepare, const ManifestStore& manifest_store) {
  try {
    prepare(ReadSnapshot::of(manifest_store.manifest, manifest_store.tombstones));
  } catch (const std::exception& e) {
    log::line(fmt::format("[group_commit] preparing version {} for readers failed: {}", manifest_store.manifest.version,
                          e.what()));
  }
}

// Lets go of the merges that no commit still in preparation can have missed:
// every such commit pins the version of its snapshot, so a merge published at
// or below the oldest pinned version (or the current one when nothing is
// pinned) is older than all of them. The log keeps at most kKeptMerges; a
// commit older than a merge let go beyond that is refused and retried.
void forget_old_merges(MergeLog& log, const ManifestStore& manifest_store) {
  constexpr size_t kKeptMerges = 64;
  const uint64_t oldest = manifest_store.oldest_pinned_version().value_or(manifest_store.manifest.version);
  while (!log.merges.empty() && log.merges.front().version <= oldest) log.merges.pop_front();
  while (log.merges.size() > kKeptMerges) {
    log.forgotten_version = std::max(log.forgotten_version, log.merges.front().version);
    log.merges.pop_front();
  }
}

// Hands the files of the merges' inputs to the store's file pool, and tells
// it which versions can still be read or recovered: the oldest one the
// manifest index keeps (no reader or recovery loads an older one) or the
// oldest pinned one, if older. While syncs are skipped (a bulk load) the
// pool is not told: versions on disk may then be older than the index says.
void retire_merge_inputs(const MultiShardStore& store, const ManifestStore& manifest_store, const Pass& pass,
                         const std::vector<PendingCommit>& batch) {
  if (!store.db_dir || !manifest_store.root) return;
  for (const size_t i : pass.merges) {
    const Level0Replacement& r = *batch[i].replaces;
    std::vector<std::pair<uint64_t, std::filesystem::path>> files;
    files.reserve(r.replaced.size());
    for (const uint64_t id : r.replaced) files.emplace_back(id, segment_path(*store.db_dir, id, r.shard, r.kind));
    store.file_pool->retire(pass.version, files);
  }
  if (manifest_store.skip_sync) return;
  const ManifestIndex& index = manifest_store.manifest_index;
  uint64_t oldest = index.snapshots.empty() ? manifest_store.manifest.version : index.snapshots.front().version;
  if (const std::optional<uint64_t> pinned = manifest_store.oldest_pinned_version()) oldest = std::min(oldest, *pinned);
  store.file_pool->advance(oldest);
}

// Moves ripe files into the store's pool on a background thread, when
// enough of them wait. The job holds the pool and the cache.
void feed_file_pool(const MultiShardStore& store) {
  if (!store.file_pool->claim_feed()) return;
  (void)StartedJob::start([pool = store.file_pool, cache = store.segment_cache]() -> GraphStatus {
    pool->feed([&cache](std::span<const uint64_t> ids) { cache->forget(ids); });
    return {};
  });
}

// The body of a pass; the caller holds the engine's state mutex. Fills one
// result per record it decides and marks what it published in pass.
void run_pass_locked(MultiShardStore& store, std::vector<PendingCommit>& batch, ManifestStore& manifest_store,
                     const ReadPreparation* prepare_reads, MergeLog& merge_log, Pass& pass,
                     std::vector<std::optional<GraphResult<CommitSummary>>>& results, GrowingNodeShards* growing) {
  const Manifest& current = manifest_store.manifest;
  for (const u128 id : current.tombstoned_node_ids) pass.tomb_nodes.add(id);
  for (const EdgeKey& k : current.tombstoned_edge_keys) pass.tomb_edges.add(k);
  pass.edit.stats = current.stats;

  for (size_t i = 0; i < batch.size(); ++i) {
    PendingCommit& record = batch[i];
    if (record.replaces) continue;
    std::optional<GraphError> refused = shape_error(record, store.shards.size());
    if (!refused) refused = conflict_of(record, pass.files, *store.file_commit_versions, pass.version);
    if (!refused) refused = merge_conflict_of(record, merge_log, current);
    if (!refused) refused = unchanged_conflict_of(store, record, current, pass, batch);
    if (refused && refused->kind() == ErrorKind::ConflictedCommit) ++store.counters->commit_conflicts;
    // Files prepared while syncing was off are synced now if it is on again:
    // a manifest never names a segment file that a crash could lose.
    if (!refused && !record.segment_files_synced && wants_sync(manifest_store)) {
      const GraphStatus synced = sync_segment_files(record.segment_files);
      if (!synced.ok()) refused = synced.error();
    }
    if (refused) {
      results[i] = common::fail(std::move(*refused));
      continue;
    }
    accept(pass, record);
    pass.accepted.push_back(i);
    CommitSummary summary = record.summary;
    summary.committed_version = pass.version;
    results[i] = std::move(summary);
  }
  // Merges after the commits, so that each is tested against all of them.
  for (size_t i = 0; i < batch.size(); ++i) {
    PendingCommit& record = batch[i];
    if (!record.replaces) continue;
    std::optional<GraphError> refused = shape_error(record, store.shards.size());
    if (!refused) refused = merge_refusal(store, current, pass, batch, record);
    if (refused) {
      results[i] = common::fail(std::move(*refused));
      continue;
    }
    accept_merge(pass, record);
    pass.accepted.push_back(i);
    pass.merges.push_back(i);
    CommitSummary summary = record.summary;
    summary.committed_version = pass.version;
    results[i] = std::move(summary);
  }
  if (pass.accepted.empty()) return;

  pass.edit.version = pass.version;
  pass.edit.parent_version = pass.version - 1;
  pass.edit.base_checkpoint = 0;
  const std::vector<u128> all_nodes = pass.tomb_nodes.list();
  const std::vector<EdgeKey> all_edges = pass.tomb_edges.list();
  std::vector<std::shared_ptr<StartedJob>> syncs;
  for (const size_t i : pass.accepted) {
    if (batch[i].segment_sync) syncs.push_back(batch[i].segment_sync);
  }
  // The syncs of the records' segment files, started by their threads, end
  // while the version's files are written; the first failure fails the pass.
  const auto segments_durable = [&syncs]() -> GraphStatus {
    GraphStatus first;
    for (const std::shared_ptr<StartedJob>& sync : syncs) {
      GraphStatus status = sync->wait();
      if (first.ok() && !status.ok()) first = std::move(status);
    }
    return first;
  };
  std::function<GraphStatus()> beside;
  if (!syncs.empty()) beside = segments_durable;
  // Once the version is adopted, the records are attached and the read
  // preparation runs while the root directory is synced; readers capture the
  // version only after that sync, when it is durable.
  bool attached = false;
  const auto attach = [&] {
    pass.published = true;
    // A merge's inputs stay in the segment cache: a reader whose snapshot
    // still lists them resolves them without opening their files again, and
    // collection, or the file pool's feed, drops them with their files. The
    // log takes the merged segments before the shards do.
    for (const size_t i : pass.merges) {
      PublishedMerge merge;
      merge.version = pass.version;
      merge.kind = batch[i].replaces->kind;
      merge.segment_id = batch[i].replaces->segment_id;
      if (!batch[i].opened_node_segments.empty()) merge.nodes = batch[i].opened_node_segments.front().second;
      if (!batch[i].opened_edge_segments.empty()) merge.edges = batch[i].opened_edge_segments.front().second;
      merge_log.merges.push_back(std::move(merge));
      // Noted before the read preparation below, which may carry counts
      // over this version.
      const Level0Replacement& r = *batch[i].replaces;
      store.lineage->note(SegmentLineage::Merge{
          r.kind, r.segment_id, !batch[i].added_node_segments.empty() || !batch[i].added_edge_segments.empty(),
          r.replaced});
    }
    // Failures of the job are its own; without a table the map grows here.
    NodeShardMap* grown = growing ? growing->take() : nullptr;
    attach_published(store, manifest_store, pass, batch, grown);
    attached = true;
    if (prepare_reads && *prepare_reads && manifest_store.tombstones) prepare_for_readers(*prepare_reads, manifest_store);
  };
  const GraphStatus committed =
      manifest_store.commit_edit(std::move(pass.edit), all_nodes, all_edges, /*publish_now=*/false, beside, attach);
  if (!published(manifest_store, pass.version)) {
    // Nothing was published: every accepted record gets the real error, and
    // its opened segments are dropped with the batch.
    for (const size_t i : pass.accepted) results[i] = common::fail(committed.error());
    return;
  }
  pass.published = true;
  if (!committed.ok()) {
    // The version is current on disk and in memory; only a later step such as
    // pruning failed. The commits are in, so they are reported as such.
    log::line(fmt::format("[group_commit] version {} published, then: {}", pass.version, committed.error().message()));
  }
  // commit_edit has run it once it adopted the version; should it not have.
  if (!attached) attach();
  // Readers capture the new version only now, with its segments in the cache.
  manifest_store.publish();
  forget_old_merges(merge_log, manifest_store);
  retire_merge_inputs(store, manifest_store, pass, batch);
  const size_t commits = pass.accepted.size() - pass.merges.size();
  store.counters->level0_merges += pass.merges.size();
  if (commits == 0) return;
  store.counters->batches_committed += commits;
  ++store.counters->commit_rounds;
  raise_to(store.counters->largest_round, commits);
}

// One pass over batch: one result per record, batch order. Never throws: an
// unexpected failure becomes the result of every record it left undecided
// (and of the accepted ones unless their version was already published).
std::vector<GraphResult<CommitSummary>> run_pass(MultiShardStore& store, std::vector<PendingCommit>& batch,
                                                 EngineState engine, MergeLog& merge_log) {
  std::vector<std::optional<GraphResult<CommitSummary>>> results(batch.size());
  std::optional<GraphError> failure;
  size_t placed_nodes = 0;
  for (const PendingCommit& record : batch) placed_nodes += record.placement.node_shards.size();
  // Declared before the lock: the table a grown one replaces is freed after it.
  std::optional<GrowingNodeShards> growing;
  // The map grows beside the pass's writes, or its next table is faulted
  // in ahead (prepare_node_map_growth).
  prepare_node_map_growth(store, store.node_shards.size() + placed_nodes, growing);
  {
    std::lock_guard lock(engine.mutex);
    Pass pass;
    pass.version = engine.manifest_store.manifest.version + 1;
    try {
      run_pass_locked(store, batch, engine.manifest_store, engine.prepare_reads, merge_log, pass, results,
                      growing ? &*growing : nullptr);
    } catch (const std::exception& e) {
      failure = GraphError::invalid_format(fmt::format("group commit failed: {}", e.what()));
    } catch (...) {
      failure = GraphError::invalid_format("group commit failed");
    }
    if (failure && !pass.published) {
      for (const size_t i : pass.accepted) results[i].reset();
    }
  }
  feed_file_pool(store);
  std::vector<GraphResult<CommitSummary>> out;
  out.reserve(batch.size());
  for (auto& r : results) {
    if (r) {
      out.push_back(std::move(*r));
    } else {
      out.push_back(common::fail(failure ? *failure : GraphError::invalid_format("group commit failed")));
    }
  }
  return out;
}

void deliver(CommitSlot& slot, GraphResult<CommitSummary> result) {
  {
    std::lock_guard lock(slot.mu);
    slot.result = std::move(result);
  }
  slot.cv.notify_one();
}

}  // namespace

GraphResult<CommitSummary> GroupCommit::commit(MultiShardStore& store, PendingCommit pending, EngineState engine) {
  return submit(store, std::move(pending), std::nullopt, engine);
}

GraphResult<CommitSummary> GroupCommit::commit_with(MultiShardStore& store, PendingCommit pending,
                                                    PendingCommit merge, EngineState engine) {
  return submit(store, std::move(pending), std::move(merge), engine);
}

GraphResult<CommitSummary> GroupCommit::submit(MultiShardStore& store, PendingCommit pending,
                                               std::optional<PendingCommit> behind, EngineState engine) {
  const std::shared_ptr<CommitSlot> slot = pending.result_slot;
  bool leads = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(pending));
    if (behind) queue_.push_back(std::move(*behind));
    if (!leader_active_) {
      leader_active_ = true;
      leads = true;
    }
  }
  return leads ? lead(store, slot, engine) : follow(store, slot, engine);
}

GraphResult<CommitSummary> GroupCommit::await(MultiShardStore& store, const std::shared_ptr<CommitSlot>& slot,
                                              EngineState engine) {
  return follow(store, slot, engine);
}

std::vector<PendingCommit> GroupCommit::drain_or_resign() {
  std::lock_guard lock(mu_);
  std::vector<PendingCommit> batch;
  if (queue_.empty()) {
    leader_active_ = false;
    return batch;
  }
  batch.reserve(queue_.size());
  for (PendingCommit& p : queue_) batch.push_back(std::move(p));
  queue_.clear();
  return batch;
}

void GroupCommit::pass_on() {
  std::shared_ptr<CommitSlot> next;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      leader_active_ = false;
      return;
    }
    next = queue_.front().result_slot;
    successor_ = next;
  }
  {
    std::lock_guard lock(next->mu);
    next->lead = true;
  }
  next->cv.notify_one();
}

GraphResult<CommitSummary> GroupCommit::lead(MultiShardStore& store, const std::shared_ptr<CommitSlot>& own,
                                             EngineState engine) {
  std::optional<GraphResult<CommitSummary>> own_result;
  std::vector<PendingCommit> batch;
  try {
    // One pass: the own record is in the queue, so the pass decides it.
    batch = drain_or_resign();
    if (!batch.empty()) {
      std::vector<GraphResult<CommitSummary>> results = run_pass(store, batch, engine, merge_log_);
      for (size_t i = 0; i < batch.size(); ++i) {
        if (batch[i].result_slot == own) {
          own_result = std::move(results[i]);
        } else {
          deliver(*batch[i].result_slot, std::move(results[i]));
        }
      }
      batch.clear();
      pass_on();
    }
  } catch (const std::exception& e) {
    GraphResult<CommitSummary> failed =
        abandon(own, batch, GraphError::invalid_format(fmt::format("group commit failed: {}", e.what())));
    return own_result ? std::move(*own_result) : std::move(failed);
  }
  if (!own_result) {
    // Appending the own record and taking the leadership happen under one
    // lock, so the first pass always holds it; anything else is a broken
    // invariant of this class.
    log::line("[group_commit] leader must produce its own result in the first batch");
    std::abort();
  }
  return std::move(*own_result);
}

GraphResult<CommitSummary> GroupCommit::abandon(const std::shared_ptr<CommitSlot>& own,
                                                std::vector<PendingCommit>& batch, const GraphError& error) {
  // Waiters whose records a pass took wait until they get a result, so a
  // leader that cannot go on hands every one of them the error, then resigns.
  std::vector<PendingCommit> rest;
  {
    std::lock_guard lock(mu_);
    for (PendingCommit& p : queue_) rest.push_back(std::move(p));
    queue_.clear();
    leader_active_ = false;
    successor_.reset();
  }
  for (auto* list : {&batch, &rest}) {
    for (PendingCommit& p : *list) {
      if (p.result_slot == own) continue;
      bool decided = false;
      {
        std::lock_guard lock(p.result_slot->mu);
        decided = p.result_slot->result.has_value();
      }
      if (!decided) deliver(*p.result_slot, common::fail(error));
    }
  }
  return common::fail(error);
}

GraphResult<CommitSummary> GroupCommit::follow(MultiShardStore& store, const std::shared_ptr<CommitSlot>& slot,
                                               EngineState engine) {
  std::unique_lock lock(slot->mu);
  unsigned timed_out = 0;
  bool may_withdraw = true;
  while (!slot->result) {
    if (slot->lead) {
      // Chosen to lead the next pass, whose queue holds this record.
      slot->lead = false;
      lock.unlock();
      {
        std::lock_guard queue_lock(mu_);
        if (successor_ == slot) successor_.reset();
      }
      return lead(store, slot, engine);
    }
    if (!may_withdraw) {
      slot->cv.wait(lock);
      continue;
    }
    if (slot->cv.wait_for(lock, options_.wait_slice) == std::cv_status::timeout && !slot->result && !slot->lead)
      ++timed_out;
    if (timed_out < options_.timed_out_waits || slot->result || slot->lead) continue;
    // Give up only on a record no pass has taken yet and whose thread was not
    // chosen to lead: a taken record gets its result from the leader, which
    // always delivers, and a chosen thread is woken to lead at once.
    lock.unlock();
    const Withdrawal withdrawn = withdraw(slot);
    lock.lock();
    if (withdrawn == Withdrawal::Withdrawn) return common::fail(withdrawn_conflict());
    may_withdraw = false;
  }
  GraphResult<CommitSummary> result = std::move(*slot->result);
  slot->result.reset();
  return result;
}

GroupCommit::Withdrawal GroupCommit::withdraw(const std::shared_ptr<CommitSlot>& slot) {
  std::lock_guard lock(mu_);
  if (successor_ == slot) return Withdrawal::Promoted;
  const auto it = std::find_if(queue_.begin(), queue_.end(),
                               [&](const PendingCommit& p) { return p.result_slot == slot; });
  if (it == queue_.end()) return Withdrawal::Taken;
  queue_.erase(it);
  return Withdrawal::Withdrawn;
}

size_t GroupCommit::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

bool GroupCommit::leader_active() const {
  std::lock_guard lock(mu_);
  return leader_active_;
}

}  // namespace quor::storage
