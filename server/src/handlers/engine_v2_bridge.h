// EngineV2Bridge: the EngineBridge over GraphEngineV2, the server's store.
//
// It owns one group commit per engine it has served a concurrent commit for
// (the engine keeps none of its own yet), so that concurrent commits of one
// database share one publication queue. Thread-safe: the group-commit table
// has its own mutex; every other call works under the database lock its
// caller holds, as EngineBridge says.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "graph/engine_v2.h"
#include "handlers/engine_bridge.h"
#include "storage_v2/commit/group_commit.h"

namespace quor::handlers {

class EngineV2Bridge final : public EngineBridge {
 public:
  bool is_sharded_engine(const graph::GraphStore& store) const override;
  bool is_disk_backed(const graph::GraphStore& store) const override;
  bool in_bulk_load(const graph::GraphStore& store) const override;
  bool has_pending_deletions(const graph::GraphStore& store) const override;
  GraphResult<storage::IngestResult> ingest(graph::GraphStore& store, CommitRecords records) override;
  GraphResult<storage::IngestResult> commit_concurrent(graph::GraphStore& store, CommitRecords records,
                                                       const BackgroundHold& hold) override;
  GraphStatus compact_level0(graph::GraphStore& store) override;
  bool compaction_pending(const graph::GraphStore& store) const override;
  GraphResult<std::unique_ptr<storage::CompactionPlan>> prepare_compaction(graph::GraphStore& store) override;
  GraphStatus finish_compaction(graph::GraphStore& store, storage::CompactionPlan& plan) override;
  bool compaction_plan_current(const graph::GraphStore& store, const storage::CompactionPlan& plan) const override;
  uint64_t compaction_threshold(const graph::GraphStore& store) const override;
  uint64_t most_level0_segments(const graph::GraphStore& store) const override;
  GraphStatus durable_clear(graph::GraphStore& store) override;
  std::optional<ManifestAccess> manifests(graph::GraphStore& store) override;

 private:
  storage::GroupCommit& group_of(const graph::GraphEngineV2& engine);

  std::mutex groups_mu_;
  std::map<const graph::GraphEngineV2*, std::unique_ptr<storage::GroupCommit>> groups_;
};

}  // namespace quor::handlers
