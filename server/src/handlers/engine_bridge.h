// EngineBridge: the engine-only operations that some handlers need beyond
// GraphStore (the sharded engine's commit paths, its durable clear and its
// manifest store).
//
// The handlers reach the sharded engine only through this interface, so they
// build and test against any GraphStore; the engine's side implements it
// over GraphEngineV2. Every operation is told which store to act on and is
// called under the database lock named with it. A store that is not the
// sharded engine answers false / nothing, and the handlers then use their
// GraphStore-only paths.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "error/graph_error.h"
#include "graph/graph_store.h"
#include "storage_v2/compaction/compaction.h"
#include "storage_v2/manifest/manifest_store.h"
#include "storage_v2/shard/multi_shard.h"
#include "storage_v2/segment/types.h"

namespace quor::handlers {

// The store records of one batch commit, built once per request.
struct CommitRecords {
  std::vector<storage::NodeRecord> nodes;
  std::vector<storage::EdgeRecord> edges;
  std::vector<std::string> changed_files;  // file context already appended
  std::vector<std::string> protected_types;
};

// Keeps the database from exclusive use while the token it returns lives
// (graph::Database::hold_for_background), for work a concurrent commit leaves
// running after its reply; null when it cannot.
using BackgroundHold = std::function<std::shared_ptr<void>()>;

// The manifest store of an engine and the mutex that guards it for users
// holding the database lock shared.
struct ManifestAccess {
  storage::ManifestStore* store = nullptr;
  std::mutex* mutex = nullptr;
};

class EngineBridge {
 public:
  virtual ~EngineBridge() = default;

  // Whether the store is the sharded engine. Shared lock.
  virtual bool is_sharded_engine(const graph::GraphStore& store) const = 0;
  // Whether the engine keeps its store in a directory (false in memory).
  virtual bool is_disk_backed(const graph::GraphStore& store) const = 0;
  virtual bool in_bulk_load(const graph::GraphStore& store) const = 0;
  // Whether deleteNode / deleteEdge recorded deletions that no flush applied yet.
  virtual bool has_pending_deletions(const graph::GraphStore& store) const = 0;

  // The serial store commit (exclusive lock): replaces the data of the
  // changed files by the records in one commit.
  virtual GraphResult<storage::IngestResult> ingest(graph::GraphStore& store, CommitRecords records) = 0;
  // The concurrent store commit (shared lock): ConflictedCommit when another
  // commit changed one of the files after this one's snapshot. Work the
  // commit leaves running after it returns (a level-0 merge) keeps a hold.
  virtual GraphResult<storage::IngestResult> commit_concurrent(graph::GraphStore& store, CommitRecords records,
                                                               const BackgroundHold& hold) = 0;
  // Merges the level-0 segments of every shard at the compaction threshold
  // whose level 0 also holds a quarter of its level 1's records, and counts
  // one compaction of the running bulk load. A large merge runs beside the
  // commits that follow and is installed by a later call once it has ended.
  // Exclusive lock.
  virtual GraphStatus compact_level0(graph::GraphStore& store) = 0;
  // Whether a merge that compact_level0 left running beside the commits
  // waits for its install (which the next compact_level0 does once it has
  // ended). Lock as for ingest.
  virtual bool compaction_pending(const graph::GraphStore&) const { return false; }
  // A compact request whose merge runs under the shared lock only: the plan
  // is taken under the exclusive lock (null: not offered, the request
  // compacts under the exclusive lock), merged by the caller under the
  // shared lock, and finished under the exclusive lock (GraphEngineV2's
  // prepare_compaction / finish_compaction).
  virtual GraphResult<std::unique_ptr<storage::CompactionPlan>> prepare_compaction(graph::GraphStore&) {
    return std::unique_ptr<storage::CompactionPlan>();
  }
  virtual GraphStatus finish_compaction(graph::GraphStore& store, storage::CompactionPlan&) { return store.compact(); }
  // Whether a prepared plan still belongs to the store's storage (a clear
  // may come between the plan's exclusive hold and its merge's shared one).
  virtual bool compaction_plan_current(const graph::GraphStore&, const storage::CompactionPlan&) const {
    return true;
  }
  // The compaction threshold of level-0 segments per shard.
  virtual uint64_t compaction_threshold(const graph::GraphStore& store) const = 0;
  // The largest number of level-0 node or edge segments that one shard
  // holds. Reads only the shards' segment lists, so it costs nothing like
  // a count of the records. Lock as for ingest.
  virtual uint64_t most_level0_segments(const graph::GraphStore& store) const = 0;

  // Empties the database durably by recreating its storage. Exclusive lock.
  virtual GraphStatus durable_clear(graph::GraphStore& store) = 0;

  // The engine's manifest store, or nothing for other stores.
  virtual std::optional<ManifestAccess> manifests(graph::GraphStore& store) = 0;
};

}  // namespace quor::handlers
