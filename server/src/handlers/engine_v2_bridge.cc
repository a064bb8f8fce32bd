#include "handlers/engine_v2_bridge.h"

#include <algorithm>

#include <fmt/format.h>

#include "log/log.h"
#include "storage_v2/commit/concurrent_commit.h"
#include "storage_v2/commit/level0_merge.h"

namespace quor::handlers {

namespace {

// The share of its level 1 a shard's level 0 reaches before a bulk-load
// commit merges them: a quarter.
constexpr uint64_t kBulkLoadLevel1Share = 4;

using graph::GraphEngineV2;

GraphEngineV2& engine_of(graph::GraphStore& store) { return *store.as_any_mut(); }
const GraphEngineV2& engine_of(const graph::GraphStore& store) { return *store.as_any(); }

storage::IngestResult from_summary(storage::CommitSummary s) {
  storage::IngestResult r;
  r.changed_files = std::move(s.changed_files);
  r.removed_node_ids = std::move(s.removed_node_ids);
  r.changed_node_types = std::move(s.changed_node_types);
  r.changed_edge_types = std::move(s.changed_edge_types);
  r.nodes_added = s.nodes_added;
  r.nodes_removed = s.nodes_removed;
  r.nodes_modified = s.nodes_modified;
  r.edges_removed = s.edges_removed;
  r.version = s.committed_version;
  return r;
}

}  // namespace

bool EngineV2Bridge::is_sharded_engine(const graph::GraphStore& store) const { return store.as_any() != nullptr; }

bool EngineV2Bridge::is_disk_backed(const graph::GraphStore& store) const {
  return is_sharded_engine(store) && !engine_of(store).is_ephemeral();
}

bool EngineV2Bridge::in_bulk_load(const graph::GraphStore& store) const {
  return is_sharded_engine(store) && engine_of(store).bulk_load_active();
}

bool EngineV2Bridge::has_pending_deletions(const graph::GraphStore& store) const {
  if (!is_sharded_engine(store)) return false;
  const GraphEngineV2& engine = engine_of(store);
  // Revived records need a full manifest before an edit can follow them.
  return !engine.pending_node_deletions().empty() || !engine.pending_edge_deletions().empty() ||
         engine.has_unpublished_revivals();
}

GraphResult<storage::IngestResult> EngineV2Bridge::ingest(graph::GraphStore& store, CommitRecords records) {
  GraphEngineV2& engine = engine_of(store);
  TRY(engine.check_usable());
  TRY_ASSIGN(storage::IngestResult outcome,
             engine.store().ingest(engine.manifests(), std::move(records.nodes), std::move(records.edges),
                                   records.changed_files, storage::Tags{}, records.protected_types));
  engine.invalidate_derive_cache();
  return outcome;
}

GraphResult<storage::IngestResult> EngineV2Bridge::commit_concurrent(graph::GraphStore& store, CommitRecords records,
                                                                    const BackgroundHold& hold) {
  GraphEngineV2& engine = engine_of(store);
  TRY(engine.check_usable());
  storage::GroupCommit& group = group_of(engine);
  // Whichever commit leads the pass that publishes a version prepares it for
  // its readers, so that no read pays for a version's first use.
  const storage::ReadPreparation prepare = [&engine](const storage::ReadSnapshot& next) {
    engine.prepare_reads(next);
  };
  // And the keys of a large commit are looked up in the version it starts
  // from while it writes, so that the counts of the version it publishes are
  // carried from those at once.
  const storage::KeyPreparation prepare_keys = [&engine](const storage::ReadSnapshot& from,
                                                         std::span<const u128> node_ids,
                                                         std::span<const storage::EdgeKey> edge_keys) {
    engine.prepare_counts(from, node_ids, edge_keys);
  };
  const storage::EngineState state{engine.state_mutex(), engine.manifests(), &prepare, &prepare_keys};
  // Each commit lengthens the level 0 that every read probes; a merge beside
  // the commits keeps it short. It is prepared while this commit is, from
  // the version before it, and published in the pass of this commit when it
  // is ready by the hand-over, else under the hold in the pass of a later
  // commit or alone. Its failure leaves the store as it was and does not
  // concern this commit.
  storage::Level0MergeBeside merge(engine.store(), group, state, {}, hold);
  const storage::BesideRecord beside = [&merge] { return merge.take(); };
  GraphResult<storage::CommitSummary> summary =
      storage::commit_batch(engine.store(), group, state, records.changed_files, std::move(records.nodes),
                            std::move(records.edges), storage::Tags{}, records.protected_types, beside);
  const GraphResult<bool> merged = merge.finish();
  if (!merged.ok()) log::line(fmt::format("[commit] level-0 merge failed: {}", merged.error().message()));
  if (!summary.ok()) return common::fail(std::move(summary).error());
  return from_summary(std::move(summary).value());
}

GraphStatus EngineV2Bridge::compact_level0(graph::GraphStore& store) {
  GraphEngineV2& engine = engine_of(store);
  TRY(engine.check_usable());
  // A shard merges once its level 0 holds a quarter of what its level 1
  // holds as well: the level 1 grows by a quarter at least per merge, so the
  // merges of a whole load copy each record about five times, not once per
  // threshold's worth of commits (which made a load's cost grow with the
  // square of its size). A large merge runs beside the commits that follow.
  return engine.compact_beside_commits(engine.compaction_threshold(), kBulkLoadLevel1Share);
}

bool EngineV2Bridge::compaction_pending(const graph::GraphStore& store) const {
  return is_sharded_engine(store) && engine_of(store).background_compaction_pending();
}

GraphResult<std::unique_ptr<storage::CompactionPlan>> EngineV2Bridge::prepare_compaction(graph::GraphStore& store) {
  // Only a store on disk: a store in memory merges in no time. Inside a
  // bulk load too: a client compacting what it has loaded while it works out
  // what to load next (a full run's resolvers) keeps its reads going
  // meanwhile; the load's commits wait for the merge as they would for a
  // compaction under the exclusive lock.
  if (!is_disk_backed(store)) return std::unique_ptr<storage::CompactionPlan>();
  return engine_of(store).prepare_compaction();
}

GraphStatus EngineV2Bridge::finish_compaction(graph::GraphStore& store, storage::CompactionPlan& plan) {
  return engine_of(store).finish_compaction(plan);
}

bool EngineV2Bridge::compaction_plan_current(const graph::GraphStore& store,
                                             const storage::CompactionPlan& plan) const {
  return engine_of(store).plan_is_current(plan);
}

uint64_t EngineV2Bridge::compaction_threshold(const graph::GraphStore& store) const {
  return engine_of(store).compaction_threshold();
}

uint64_t EngineV2Bridge::most_level0_segments(const graph::GraphStore& store) const {
  uint64_t most = 0;
  for (const storage::Shard& shard : engine_of(store).store().shards) {
    most = std::max<uint64_t>({most, shard.l0_node_segments.size(), shard.l0_edge_segments.size()});
  }
  return most;
}

GraphStatus EngineV2Bridge::durable_clear(graph::GraphStore& store) { return engine_of(store).clear(); }

std::optional<ManifestAccess> EngineV2Bridge::manifests(graph::GraphStore& store) {
  if (!is_sharded_engine(store)) return std::nullopt;
  GraphEngineV2& engine = engine_of(store);
  return ManifestAccess{&engine.manifests(), &engine.state_mutex()};
}

storage::GroupCommit& EngineV2Bridge::group_of(const GraphEngineV2& engine) {
  std::lock_guard lock(groups_mu_);
  std::unique_ptr<storage::GroupCommit>& group = groups_[&engine];
  if (!group) group = std::make_unique<storage::GroupCommit>();
  return *group;
}

}  // namespace quor::handlers
