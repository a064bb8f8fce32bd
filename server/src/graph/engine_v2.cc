// Engine state, flush, bulk load, compaction, snapshots and clear.
#include "graph/engine_v2.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <cerrno>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "log/log.h"
#include "sched/request_threads.h"
#include "storage_v2/manifest/manifest_files.h"
#include "storage_v2/snapshot/read_snapshot_segments.h"
#include "storage_v2/segment/segment.h"
#include "storage_v2/shard/heap_pages.h"

namespace quor::graph {

namespace fs = std::filesystem;
using storage::EdgeKey;
using storage::EdgeKeyHash;
using storage::ManifestStore;
using storage::MultiShardStore;
using storage::Shard;
using storage::TombstoneView;

namespace {

uint64_t shard_estimate(const Shard& shard) {
  return graph::buffer_estimate(shard.node_buffer.size(), shard.edge_buffer.size(), shard.edge_key_set.size());
}

}  // namespace

uint64_t buffer_estimate(uint64_t nodes, uint64_t edges, uint64_t edge_keys) {
  return 120 * nodes + 74 * edges + 48 * edge_keys;
}

bool flush_needed(uint64_t nodes, uint64_t edges, uint64_t edge_keys) {
  return nodes >= GraphEngineV2::kFlushIfNeededNodes ||
         buffer_estimate(nodes, edges, edge_keys) >= GraphEngineV2::kFlushIfNeededBytes;
}

GraphStatus sync_path(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return common::fail(GraphError::io_errno(errno, fmt::format("open {} for sync", path.string())));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return common::fail(GraphError::io_errno(err, fmt::format("sync {}", path.string())));
  return {};
}

GraphEngineV2::GraphEngineV2(MultiShardStore store, ManifestStore manifests, std::optional<fs::path> db_dir,
                             uint16_t configured_shard_count)
    : store_(std::move(store)),
      db_dir_(std::move(db_dir)),
      probe_time_(std::chrono::steady_clock::now()),
      manifests_(std::move(manifests)),
      budget_(db_dir_ ? FlushBudget::from_memory(system_memory_info()) : FlushBudget::ephemeral()),
      configured_shard_count_(configured_shard_count == 0 ? uint16_t{1} : configured_shard_count) {
  for (Shard& shard : store_.shards) shard.tombstones = manifests_.tombstones;
}

GraphEngineV2::~GraphEngineV2() {
  if (warm_job_) (void)warm_job_->wait();  // it reads the segments and keeps its resolution
  abandon_background_compaction();
  wait_for_carry();  // it reads the caches and keeps its view in them
  wait_for_purge();
  if (store_.file_pool) store_.file_pool->close();
}

std::unique_ptr<GraphEngineV2> GraphEngineV2::in_memory() {
  return std::make_unique<GraphEngineV2>(MultiShardStore::in_memory(4), ManifestStore::new_in_memory(),
                                         std::nullopt, uint16_t{4});
}

// ---------------------------------------------------------------- budget

void GraphEngineV2::set_flush_budget(const FlushBudget& budget) {
  budget_ = budget;
  budget_fixed_ = true;
}

void GraphEngineV2::refresh_budget_if_due() {
  if (budget_fixed_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < probe_time_ || now - probe_time_ <= std::chrono::seconds(1)) return;
  budget_ = FlushBudget::from_memory(system_memory_info());
  probe_time_ = now;
}

bool GraphEngineV2::over_budget_for_add() const {
  uint64_t buffered_nodes = 0;
  for (const Shard& shard : store_.shards) {
    if (shard.node_buffer.size() >= budget_.node_budget || shard_estimate(shard) >= budget_.byte_budget) return true;
    buffered_nodes += shard.node_buffer.size();
  }
  return budget_.memory_pressure > 0.7 && buffered_nodes >= 500;
}

GraphStatus GraphEngineV2::flush_if_over_budget() {
  for (const Shard& shard : store_.shards) {
    if (shard_estimate(shard) >= budget_.byte_budget) return store_flush();
  }
  return {};
}

// ---------------------------------------------------------------- flush

void GraphEngineV2::install_tombstone_sets(std::vector<Shard>& shards,
                                           const std::unordered_set<u128, common::U128Hash>& node_ids,
                                           const std::unordered_set<EdgeKey, EdgeKeyHash>& edge_keys) {
  auto view = std::make_shared<TombstoneView>();
  view->node_ids = node_ids;
  view->edge_keys = edge_keys;
  std::shared_ptr<const TombstoneView> shared = std::move(view);
  for (Shard& shard : shards) shard.tombstones = shared;
}

GraphStatus GraphEngineV2::store_flush() {
  std::lock_guard lock(state_mu_);
  const uint64_t version_before = manifests_.manifest.version;
  auto written = store_.flush(manifests_);
  // A full manifest carries the whole tombstone lists, revivals included.
  if (manifests_.manifest.version != version_before) revivals_unpublished_ = false;
  if (!written.ok()) return common::fail(std::move(written).error());
  return {};
}

GraphStatus GraphEngineV2::flush() {
  TRY(check_usable());
  std::unique_lock lock(state_mu_);
  storage::Manifest& manifest = manifests_.manifest;
  const uint64_t version_before = manifest.version;
  const bool had_pending = !pending_nodes_.empty() || !pending_edges_.empty();
  std::vector<u128> old_nodes;
  std::vector<EdgeKey> old_edges;
  bool changed = false;
  if (had_pending) {
    old_nodes = manifest.tombstoned_node_ids;
    old_edges = manifest.tombstoned_edge_keys;
    std::unordered_set<u128, common::U128Hash> node_set(old_nodes.begin(), old_nodes.end());
    for (u128 id : pending_nodes_) {
      if (node_set.insert(id).second) manifest.tombstoned_node_ids.push_back(id);
    }
    std::unordered_set<EdgeKey, EdgeKeyHash> edge_set(old_edges.begin(), old_edges.end());
    for (const EdgeKey& key : pending_edges_) {
      if (edge_set.insert(key).second) manifest.tombstoned_edge_keys.push_back(key);
    }
    changed = manifest.tombstoned_node_ids.size() > old_nodes.size() ||
              manifest.tombstoned_edge_keys.size() > old_edges.size();
    if (changed) manifests_.refresh_tombstones();
    // Shard lookups hide the deletions from now on, even if the publish below fails.
    install_tombstone_sets(store_.shards, node_set, edge_set);
  }

  // A failed publish must not leave unpublished tombstones in the manifest's
  // lists (a later edit would not carry them to disk): they go back to the
  // pending sets' care, and the next flush merges them again.
  auto restore_unpublished = [&]() {
    if (manifests_.manifest.version != version_before) {
      pending_nodes_.clear();
      pending_edges_.clear();
      return;
    }
    if (changed) {
      manifests_.manifest.tombstoned_node_ids = std::move(old_nodes);
      manifests_.manifest.tombstoned_edge_keys = std::move(old_edges);
      manifests_.refresh_tombstones();
    }
  };

  auto written = store_.flush(manifests_);
  if (manifests_.manifest.version != version_before) revivals_unpublished_ = false;
  if (!written.ok()) {
    restore_unpublished();
    return common::fail(std::move(written).error());
  }
  // Revivals lifted tombstones in memory only; a batch commit's edit since
  // then does not describe them, so a full manifest is owed as well.
  if (written.value() == 0 && (changed || revivals_unpublished_)) {
    const storage::Manifest& current = manifests_.manifest;
    auto next = storage::Manifest::next_version(current, *current.node_segments, *current.edge_segments,
                                                std::nullopt);
    if (!next.ok()) {
      restore_unpublished();
      return common::fail(std::move(next).error());
    }
    auto committed = manifests_.commit_manifest(std::move(next).value());
    if (!committed.ok()) {
      restore_unpublished();
      return committed;
    }
  }
  pending_nodes_.clear();
  pending_edges_.clear();
  revivals_unpublished_ = false;
  return {};
}

GraphStatus GraphEngineV2::flush_if_needed() {
  for (const Shard& shard : store_.shards) {
    if (flush_needed(shard.node_buffer.size(), shard.edge_buffer.size(), shard.edge_key_set.size())) {
      return store_flush();
    }
  }
  return {};
}

GraphStatus GraphEngineV2::rebuild_indexes() {
  TRY(flush());
  if (!bulk_load_) return {};
  // The merges beside a bulk load's commits leave the level-1 indexes out
  // until the load's first rebuild: the reads that follow it find them
  // built, the merge still running included, and later merges build them.
  bulk_load_indexed_ = true;
  TRY(settle_background_compaction());
  std::lock_guard lock(state_mu_);
  return store_.build_missing_level1_indexes();
}

// ---------------------------------------------------------------- bulk load, compaction

GraphStatus GraphEngineV2::begin_bulk_load() {
  TRY(check_usable());
  if (!bulk_load_) bulk_load_indexed_ = false;
  bulk_load_ = true;
  // A bulk load rewrites the store: remembered results would only keep the
  // replaced segments from collection.
  materialize_cache_.reset();
  std::lock_guard lock(state_mu_);
  manifests_.skip_sync = true;
  // The merges beside the load test only the keys that may lie in two
  // shards; a small store whose keys a commit left unknown (the folder
  // tree's, committed before the load) is read once to know them.
  store_.learn_cross_shard_keys(kLearnCrossShardKeysRecords);
  return {};
}

void return_free_heap_pages_soon() { storage::return_free_heap_pages_soon(); }

void return_own_heap_top_after(std::chrono::milliseconds quiet) { storage::return_own_heap_top_after(quiet); }

void return_own_heap_top_soon() { storage::return_own_heap_top_soon(); }

void let_own_heap_top_go_with_next_pass() { storage::let_own_heap_top_go_with_next_pass(); }

void keep_free_heap_top(size_t bytes) { storage::keep_free_heap_top(bytes); }

void return_free_heap_pages() { storage::return_free_heap_pages(); }

GraphStatus GraphEngineV2::compact_beside_commits(uint64_t min_l0_segments, uint64_t l1_share) {
  if (background_) {
    // Commits that keep outrunning the merge wait for it once their level 0
    // grows this far: every read probes each level-0 segment.
    uint64_t most = 0;
    for (const Shard& shard : store_.shards) {
      most = std::max<uint64_t>({most, shard.l0_node_segments.size(), shard.l0_edge_segments.size()});
    }
    const bool ended = background_->done.load(std::memory_order_acquire);
    if (!ended && most < kMergeBacklog * std::max<uint64_t>(min_l0_segments, 1)) return {};
    TRY(settle_background_compaction());
  }
  std::unique_ptr<storage::CompactionPlan> plan = store_.plan_compaction(manifests_, min_l0_segments, l1_share);
  if (plan->empty()) return {};
  // A bulk load's first commits merge each shard several times over before
  // anything reads them: the level-1 indexes are built once, when something
  // is to read them (the load's first rebuild of the indexes, or the
  // compaction that ends it).
  if (bulk_load_ && !bulk_load_indexed_) plan->leave_out_indexes();
  if (plan->input_records() < background_merge_records_) {
    // A merge asked to run here runs as a plain compaction. Its pages go
    // back on the trimming thread: a trim of the whole heap here cost the
    // commit more than the merge itself.
    GraphResult<std::optional<storage::CompactionStats>> installed = install_merge(*plan);
    if (!installed.ok()) return common::fail(std::move(installed).error());
    invalidate_derive_cache();
    return_free_heap_pages_soon();
    return {};
  }
  auto started = std::make_unique<BackgroundCompaction>();
  started->plan = std::move(plan);
  BackgroundCompaction* merging = started.get();
  try {
    // A thread takes the processors of the one that starts it, and a
    // connection thread may be pinned to one: the merge must not share it.
    const sched::EveryProcessor every;
    started->thread = std::thread([merging] {
      merging->plan->merge();
      merging->done.store(true, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    // No thread to be had: the merge runs here.
    merging->plan->merge();
    merging->done.store(true, std::memory_order_release);
  }
  background_ = std::move(started);
  return {};
}

bool GraphEngineV2::begin_results_carry() {
  // The remembered materialize results learn the keys written since their
  // snapshots while the segments a compaction replaces can still be read;
  // results that cannot be carried go.
  if (!materialize_cache_) return false;
  if (materialize_cache_->before_compaction(*this, snapshot())) return true;
  materialize_cache_.reset();
  return false;
}

GraphResult<std::optional<storage::CompactionStats>> GraphEngineV2::install_merge(storage::CompactionPlan& plan) {
  // The remembered materialize results are carried over a merge as over a
  // full compaction: they learn the keys written since their snapshots while
  // the merged segments can still be read, and the segments it writes. A
  // merge they did not hear of would leave level-1 segments whose keys no
  // one can tell, and the next compaction would have to drop them.
  const bool carried = begin_results_carry();
  GraphResult<std::optional<storage::CompactionStats>> installed = [&] {
    std::lock_guard lock(state_mu_);
    return store_.install_compaction(manifests_, plan);
  }();
  // A merge dropped or failed leaves the store as it was: the bridge then
  // covers no segment and goes with the next trim.
  if (carried) materialize_cache_->after_compaction(Snapshot::capture_published(manifests_));
  return installed;
}

GraphStatus GraphEngineV2::settle_background_compaction() {
  if (!background_) return {};
  const std::unique_ptr<BackgroundCompaction> finished = std::move(background_);
  if (finished->thread.joinable()) finished->thread.join();
  GraphResult<std::optional<storage::CompactionStats>> installed = install_merge(*finished->plan);
  if (!installed.ok()) return common::fail(std::move(installed).error());
  if (installed.value()) {
    invalidate_derive_cache();
    // Like a full compaction, it frees its merge tables and the segments it
    // replaced in one burst: a bulk load would otherwise keep them resident.
    // They go back on the trimming thread, so that the commit that installs
    // the merge does not wait for a walk of the whole heap.
    return_free_heap_pages_soon();
  }
  return {};
}

void GraphEngineV2::abandon_background_compaction() {
  if (!background_) return;
  const std::unique_ptr<BackgroundCompaction> dropped = std::move(background_);
  // Its result is not wanted: the jobs it has not begun are left out, so
  // that the caller waits only for those under way.
  dropped->plan->stop();
  if (dropped->thread.joinable()) dropped->thread.join();
  dropped->plan->abandon();
}

GraphStatus GraphEngineV2::compact_steps(bool ending_bulk_load, storage::CompactionPlan* merged, uint64_t l1_share,
                                         uint64_t enough_l0_segments) {
  // A merge still running beside the commits is dropped: this compaction
  // merges the shards holding a level 0, its inputs included, so waiting
  // for it would only add its remaining time (and the collection below would
  // take its files for garbage).
  abandon_background_compaction();
  // Remembered materialize results pin old versions: unless they can be
  // carried over the compaction they go, so that this collection reclaims
  // what it replaced. The resolved segments keep theirs mapped.
  const bool carried = begin_results_carry();
  drop_resolved_segments();
  // The derive scan tables serve only the version they were read at, which
  // the compaction replaces: they go now rather than at the next write.
  reset_derive_fact_cache();
  // What went above, and what the requests before left free, goes back to
  // the system before the merge builds its tables on the pool's threads,
  // whose heaps would not take it: the compaction that ends a full run is
  // the highest point of the server's memory.
  return_free_heap_pages();
  std::lock_guard lock(state_mu_);
  {
    const std::shared_ptr<const storage::ManifestStore::Published> compacted = manifests_.published();
    bool installed = false;
    if (merged) {
      // Merged beside the commits since its plan: what they added stays in
      // level 0. A plan whose inputs changed meanwhile gives way to a merge
      // done here.
      auto stats = store_.install_compaction(manifests_, *merged);
      if (!stats.ok()) return common::fail(std::move(stats).error());
      installed = stats.value().has_value();
    }
    if (!installed) {
      auto stats = store_.compact(manifests_, 1, l1_share, enough_l0_segments);
      if (!stats.ok()) return common::fail(std::move(stats).error());
    }
    carry_derive_view(*compacted, *manifests_.published());
    // The shards the load merged last and nothing since keep the level 1
    // of that merge, which has no indexes. They are optional (reads scan by
    // type without them), so a failure to build them is logged and the
    // steps below still run: the sync pass that turns syncing back on above
    // all.
    if (ending_bulk_load) {
      GraphStatus indexed = store_.build_missing_level1_indexes();
      if (!indexed.ok()) {
        log::line(fmt::format("[engine_v2] Level-1 indexes after the bulk load were not built ({}); "
                              "reads scan without them",
                              indexed.error().message()));
      }
    }
  }
  if (carried) materialize_cache_->after_compaction(Snapshot::capture_published(manifests_));
  size_t keep = storage::ManifestStore::kKeptVersions;
  if (ending_bulk_load) {
    // The versions a bulk load published on its way are states of one load
    // that nobody asked to keep, and the older ones each name a full copy of
    // the graph in segments the compaction has just replaced. The files of
    // the compacted version are made durable first, so that nothing older is
    // deleted before the one that replaces it is on disk; from then on every
    // write syncs again. Pinned versions stay (the pin boundary).
    if (manifests_.root) TRY(sync_pass());
    manifests_.skip_sync = false;
    keep = 1;
  }
  TRY(manifests_.prune_versions(keep));
  // The deletion of what an earlier compaction collected ends before this
  // one collects, so that each deletion takes exactly its own files.
  wait_for_purge();
  auto moved = manifests_.collect_garbage();
  if (!moved.ok()) return common::fail(std::move(moved).error());
  // Collected segments leave the cache so they do not stay mapped; readers
  // that hold a handle keep theirs.
  std::vector<uint64_t> collected;
  for (const fs::path& path : moved.value()) {
    if (auto id = storage::parse_segment_file_name(path.filename().string())) collected.push_back(*id);
  }
  store_.segment_cache->forget(collected);
  // Inside a bulk load the collected files are deleted beside the requests
  // that follow: the load's merges leave every replaced copy of the graph
  // until here, and deleting them (a discard on each block, where the file
  // system is mounted so) took longer than the merge itself. The load's end
  // deletes its own at once, after waiting for these.
  GraphStatus purged = purge_collected(bulk_load_);
  // A load leaves no temporaries of version files behind for later writes.
  if (ending_bulk_load) manifests_.remove_temporaries();
  return_free_heap_pages();
  return purged;
}

GraphStatus GraphEngineV2::purge_collected(bool beside) {
  wait_for_purge();
  if (!beside || !manifests_.root) return manifests_.purge_gc();
  try {
    // The deletion mostly waits for the disk; like a merge, it must not
    // share the processor a connection thread may be pinned to.
    const sched::EveryProcessor every;
    purge_thread_ = std::thread([root = *manifests_.root, hook = purge_hook_] {
      if (hook) hook();
      const GraphStatus purged = storage::ManifestStore::purge_gc_at(root);
      if (!purged.ok()) {
        log::line(fmt::format("[engine_v2] Collected segment files were not all deleted ({}); the next "
                              "compaction deletes them",
                              purged.error().message()));
      }
    });
    return {};
  } catch (const std::system_error&) {
    // No thread to be had: they are deleted here.
    return manifests_.purge_gc();
  }
}

void GraphEngineV2::wait_for_purge() {
  if (purge_thread_.joinable()) purge_thread_.join();
}

GraphStatus GraphEngineV2::compact() {
  TRY(check_usable());
  TRY(flush());
  TRY(compact_steps());
  count_compacted();
  return {};
}

GraphResult<std::unique_ptr<storage::CompactionPlan>> GraphEngineV2::prepare_compaction() {
  TRY(check_usable());
  TRY(flush());
  abandon_background_compaction();
  std::lock_guard lock(state_mu_);
  std::unique_ptr<storage::CompactionPlan> plan = store_.plan_compaction(manifests_, 1);
  plan->planner_tag = storage_generation_;
  return plan;
}

GraphStatus GraphEngineV2::finish_compaction(storage::CompactionPlan& plan) {
  // The storage the plan merged from was cleared since: its files went with
  // it, and names in the new storage may equal theirs.
  const bool same_storage = plan.planner_tag == storage_generation_;
  if (!same_storage) plan.disown();
  TRY(check_usable());
  TRY(flush());
  TRY(compact_steps(false, same_storage ? &plan : nullptr));
  count_compacted();
  return {};
}

void GraphEngineV2::count_compacted() const {
  // A compaction has just read every live record; the counts of what it
  // published are taken now (kept from the version it compacted when they
  // were known there) rather than by the next open or plan, which would read
  // the whole store again for them. A failed count is left to that reader.
  (void)derive_view(snapshot());
}

GraphStatus GraphEngineV2::sync_pass() {
  const fs::path& root = *manifests_.root;
  // The files, then their directories, each group synced side by side (the
  // disk overlaps the waits: one after the other, the syncs of a small
  // project's load alone took half a second), then the database directory.
  // Every target is tried; the first failure in target order is returned.
  std::mutex hook_mu;  // the injected sync function is called one at a time
  auto sync_all = [&](const std::vector<fs::path>& targets) {
    std::vector<std::function<GraphStatus()>> jobs;
    jobs.reserve(targets.size());
    for (const fs::path& path : targets) {
      jobs.push_back([this, &hook_mu, &path]() -> GraphStatus {
        if (!sync_replaced_) return sync_path(path);
        std::lock_guard lock(hook_mu);
        return sync_(path);
      });
    }
    return storage::run_concurrently(jobs);
  };
  std::set<uint16_t> shards;
  std::vector<fs::path> files;
  const storage::Manifest& m = manifests_.manifest;
  for (const storage::SegmentList* list : {&m.node_segments, &m.edge_segments, &m.l1_node_segments,
                                           &m.l1_edge_segments}) {
    for (const storage::SegmentDescriptor& d : **list) {
      // The file where the store keeps it: a descriptor without a shard
      // names a file directly under "segments".
      if (d.shard_id) shards.insert(*d.shard_id);
      files.push_back(storage::segment_path(root, d.segment_id, d.shard_id, d.segment_type));
    }
  }
  auto checkpoint = ManifestStore::find_checkpoint(root, m.version);
  if (!checkpoint.ok()) return common::fail(std::move(checkpoint).error());
  files.push_back(ManifestStore::manifest_path(root, checkpoint.value()));
  for (uint64_t v = checkpoint.value() + 1; v <= m.version; ++v) files.push_back(ManifestStore::edit_path(root, v));
  files.push_back(root / "manifest_index.json");
  std::vector<fs::path> directories;
  for (uint16_t shard : shards) directories.push_back(Shard::directory_for(root, shard));
  directories.push_back(root / "manifests");
  const GraphStatus files_synced = sync_all(files);
  const GraphStatus directories_synced = sync_all(directories);
  const GraphStatus root_synced = sync_all({root});
  auto pointer = ManifestStore::write_current(root, m.version, false);
  for (const GraphStatus* status : {&files_synced, &directories_synced, &root_synced}) {
    if (!status->ok()) return *status;
  }
  return pointer;
}

GraphStatus GraphEngineV2::end_bulk_load() {
  TRY(check_usable());
  TRY(flush());
  bulk_load_ = false;
  TRY(compact_steps(true, nullptr, kBulkLoadEndLevel1Share, compaction_threshold_));
  count_compacted();
  return {};
}

// ---------------------------------------------------------------- snapshots

SnapshotGuard GraphEngineV2::snapshot() const { return Snapshot::capture_published(manifests_); }

GraphResult<std::shared_ptr<const storage::ResolvedSegments>> GraphEngineV2::resolved_segments(
    const SnapshotGuard& snap) const {
  return resolved_segments(snap.view());
}

GraphResult<std::shared_ptr<const storage::ResolvedSegments>> GraphEngineV2::resolved_segments(
    const storage::ReadSnapshot& view) const {
  {
    std::lock_guard lock(resolved_mu_);
    if (resolved_ && resolved_->serves(view)) return resolved_;
    if (resolved_before_ && resolved_before_->serves(view)) return resolved_before_;
  }
  TRY_ASSIGN(auto made, storage::ResolvedSegments::resolve(store_.segment_source(), view));
  keep_resolved(made);
  return made;
}

void GraphEngineV2::warm_up_reads(std::shared_ptr<void> hold) const {
  if (warm_job_) (void)warm_job_->wait();
  struct Segments {
    std::vector<storage::NodeSegmentHandle> nodes;
    std::vector<storage::EdgeSegmentHandle> edges;
    std::vector<std::pair<storage::SegmentDescriptor, storage::NodeSegmentHandle>> level1;
  };
  auto snap = std::make_shared<SnapshotGuard>(snapshot());
  warm_job_ = storage::StartedJob::start([this, snap, hold = std::move(hold)]() -> GraphStatus {
    // The hold keeps the store's exclusive users (a clear) waiting, so the
    // store is read here as by any reader.
    const storage::ReadSnapshot& view = snap->view();
    const storage::SegmentSource source = store_.segment_source();
    auto segments = std::make_shared<Segments>();
    for (const storage::SegmentList* list : {&view.node_segments, &view.l1_node_segments}) {
      if (!*list) continue;
      for (const storage::SegmentDescriptor& d : **list) {
        TRY_ASSIGN(storage::NodeSegmentHandle segment, storage::resolve_node_segment(source, d));
        if (!segment) continue;
        if (list == &view.l1_node_segments) segments->level1.emplace_back(d, segment);
        segments->nodes.push_back(std::move(segment));
      }
    }
    for (const storage::SegmentList* list : {&view.edge_segments, &view.l1_edge_segments}) {
      if (!*list) continue;
      for (const storage::SegmentDescriptor& d : **list) {
        TRY_ASSIGN(storage::EdgeSegmentHandle segment, storage::resolve_edge_segment(source, d));
        if (segment) segments->edges.push_back(std::move(segment));
      }
    }
    const auto& nodes = segments->nodes;
    const auto& edges = segments->edges;
    // One filter per task: a node segment's ids, an edge segment's sources
    // or destinations; with the first two, the lookups of their columns
    // (made by a first search) that point reads and walks go through.
    const size_t tasks = nodes.size() + 2 * edges.size();
    const sched::EveryProcessor every;
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(size_t{0}, tasks, [&](size_t t) {
        if (t < nodes.size()) {
          (void)nodes[t]->id_filter();
          if (storage::KeyColumnLookup::has_index(nodes[t]->record_count())) (void)nodes[t]->find_id(0);
        } else if ((t - nodes.size()) % 2 == 0) {
          const storage::EdgeSegment& segment = *edges[(t - nodes.size()) / 2];
          (void)segment.src_filter();
          segment.for_each_from(0, [](uint64_t) {});
        } else {
          (void)edges[(t - nodes.size()) / 2]->dst_filter();
        }
      });
    });
    // The name index of each level-1 node segment, as its compaction makes
    // it (which a database just opened has not kept): exact names are then
    // looked up instead of compared record by record.
    const auto& level1 = segments->level1;
    std::vector<std::shared_ptr<const storage::L1Index>> made(level1.size());
    tbb::this_task_arena::isolate([&] {
      tbb::parallel_for(size_t{0}, level1.size(), [&](size_t k) {
        const storage::SegmentDescriptor& d = level1[k].first;
        const storage::NodeSegment& segment = *level1[k].second;
        auto index = storage::index_key_column(
            d.segment_id, d.shard_id.value_or(0), segment.record_count(),
            [&](uint64_t i) { return segment.name_at(i); }, true);
        if (index.ok() && index->has_value()) made[k] = std::make_shared<const storage::L1Index>(std::move(**index));
      });
    });
    auto indexes = std::make_shared<NameIndexes>();
    for (size_t k = 0; k < made.size(); ++k) {
      if (made[k]) indexes->emplace(level1[k].first.segment_id, std::move(made[k]));
    }
    {
      std::lock_guard lock(warm_mu_);
      warm_names_ = std::move(indexes);
    }
    // The maps the indexes were built from are freed by now.
    return_free_heap_pages_soon();
    return {};
  });
}

std::shared_ptr<const GraphEngineV2::NameIndexes> GraphEngineV2::warm_name_indexes() const {
  // Read under the database's shared lock, like every reader of the shards.
  const auto wanted = [this](uint64_t segment_id) {
    for (const storage::Shard& shard : store_.shards) {
      if (shard.l1_node_descriptor && shard.l1_node_descriptor->segment_id == segment_id) return !shard.l1_name_index;
    }
    return false;
  };
  std::lock_guard lock(warm_mu_);
  if (!warm_names_) return nullptr;
  // An index of a segment that a compaction has replaced, or whose shard now
  // keeps its own, serves no one: it is let go (readers still holding it
  // keep it alive until they end).
  if (std::all_of(warm_names_->begin(), warm_names_->end(), [&](const auto& e) { return wanted(e.first); })) {
    return warm_names_;
  }
  auto kept = std::make_shared<NameIndexes>();
  for (const auto& [segment_id, index] : *warm_names_) {
    if (wanted(segment_id)) kept->emplace(segment_id, index);
  }
  warm_names_ = kept->empty() ? nullptr : std::move(kept);
  return warm_names_;
}

void GraphEngineV2::keep_resolved(std::shared_ptr<const storage::ResolvedSegments> made) const {
  std::shared_ptr<const storage::ResolvedSegments> replaced;  // released after the lock
  std::lock_guard lock(resolved_mu_);
  const uint64_t version = made->snapshot.version;
  if (!resolved_ || resolved_->snapshot.version <= version) {
    // The newest: the one it replaces is kept beside it when it is of an
    // older version.
    std::shared_ptr<const storage::ResolvedSegments> previous = std::exchange(resolved_, std::move(made));
    if (previous && previous->snapshot.version < version) {
      replaced = std::exchange(resolved_before_, std::move(previous));
    } else {
      replaced = std::move(previous);
    }
    return;
  }
  // A reader still on the version before the one a commit has just prepared
  // keeps the newest one for the readers of the prepared version, and shares
  // its own with those of its version.
  if (!resolved_before_ || resolved_before_->snapshot.version <= version)
    replaced = std::exchange(resolved_before_, std::move(made));
}

void GraphEngineV2::drop_resolved_segments() {
  std::shared_ptr<const storage::ResolvedSegments> dropped, dropped_before;
  std::lock_guard lock(resolved_mu_);
  dropped.swap(resolved_);
  dropped_before.swap(resolved_before_);
}

void GraphEngineV2::hold_snapshot(const std::string& key, SnapshotGuard guard) {
  held_snapshots_.insert_or_assign(key, std::move(guard));
}

void GraphEngineV2::release_held_snapshot(const std::string& key) { held_snapshots_.erase(key); }

// ---------------------------------------------------------------- clear

void GraphEngineV2::declare_fields(std::vector<FieldDecl> fields) { declared_fields_ = std::move(fields); }

void GraphEngineV2::invalidate_derive_cache() {
  {
    std::lock_guard lock(derive_mu_);
    derive_cache_ = DeriveCache{};
    derive_cache_before_ = DeriveCache{};
    earlier_lookups_.clear();
    ++derive_generation_;
  }
  reset_derive_fact_cache();
}

void GraphEngineV2::reset_derive_fact_cache() {
  std::shared_ptr<derive::DeriveFactCache> dropped;
  std::lock_guard lock(derive_fact_mu_);
  dropped.swap(derive_fact_cache_);
}

bool GraphEngineV2::has_unflushed_writes() const {
  if (!pending_nodes_.empty() || !pending_edges_.empty()) return true;
  return std::any_of(store_.shards.begin(), store_.shards.end(),
                     [](const Shard& s) { return !s.node_buffer.empty() || !s.edge_buffer.empty(); });
}

void GraphEngineV2::reset_state() {
  held_snapshots_.clear();
  materialize_cache_.reset();
  drop_resolved_segments();
  invalidate_derive_cache();
}

void GraphEngineV2::reset_in_memory() {
  // A feed of the pool must not rename files of the store being replaced.
  if (store_.file_pool) store_.file_pool->close();
  store_ = MultiShardStore::in_memory(4);
  {
    std::lock_guard lock(state_mu_);
    manifests_ = ManifestStore::new_in_memory();
  }
  for (Shard& shard : store_.shards) shard.tombstones = manifests_.tombstones;
  pending_nodes_.clear();
  pending_edges_.clear();
  revivals_unpublished_ = false;
  declared_fields_.clear();
  reset_state();
}

void GraphEngineV2::remove_storage_files(const fs::path& dir) {
  // The current pointer goes first: from then on the directory names no
  // version, and opening it finishes the removal (see open_or_create_default).
  std::error_code ignored;
  fs::remove(dir / "current.json", ignored);
  fs::remove(dir / "manifest_index.json", ignored);
  // A re-creation that failed or was killed while writing the new pointer and
  // index leaves their temporaries; left in place, the directory would look
  // foreign and the store could not be created again on the next open.
  fs::remove(dir / "current.tmp", ignored);
  fs::remove(dir / "manifest_index.tmp", ignored);
  for (const char* sub : {"manifests", "segments", "gc", "derive_pins"}) fs::remove_all(dir / sub, ignored);
}

GraphStatus GraphEngineV2::create_storage() {
  // A merge of the store being replaced must not write into its successor,
  // nor a deletion of its collected files run while they are removed.
  abandon_background_compaction();
  wait_for_purge();
  ++storage_generation_;
  reset_in_memory();
  if (!db_dir_) return {};
  const fs::path& dir = *db_dir_;
  remove_storage_files(dir);
  // The shard store refuses a directory that already names a current
  // version, so it is laid out before the manifest store writes version 1.
  TRY_ASSIGN(MultiShardStore store, MultiShardStore::create(dir, configured_shard_count_));
  TRY_ASSIGN(ManifestStore manifests, ManifestStore::create(dir));
  store_ = std::move(store);
  std::lock_guard lock(state_mu_);
  manifests_ = std::move(manifests);
  for (Shard& shard : store_.shards) shard.tombstones = manifests_.tombstones;
  return {};
}

GraphStatus GraphEngineV2::clear() {
  auto status = create_storage();
  if (status.ok()) {
    storage_failure_.reset();
    return status;
  }
  log::line(fmt::format(
      "[engine_v2] Clear of {} failed ({}); the database refuses writes until a clear succeeds",
      db_dir_ ? db_dir_->string() : std::string("(memory)"), status.error().message()));
  storage_failure_ = GraphError::io_message(fmt::format(
      "database is unusable after a failed clear ({}); clear it again or restart the server",
      status.error().message()));
  return status;
}

GraphStatus GraphEngineV2::check_usable() const {
  if (storage_failure_) return common::fail(*storage_failure_);
  return {};
}

}  // namespace quor::graph
