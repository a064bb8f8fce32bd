// Database: one open database as the registry and its connections share it.
//
// A name, the database's GraphStore behind a reader-writer lock, an atomic
// connection count, the lock of its directory (none when ephemeral) and the
// directory that dropping it may remove. Shared by reference counting
// (std::shared_ptr); freeing it releases the store without a flush and then
// closes the directory lock.
//
// Thread-safety: store() needs the caller to hold store_lock() (shared for
// reads and the concurrent batch commit, exclusive for other mutations);
// node_count and edge_count take it shared themselves. Exclusive use is taken
// through lock_exclusive, which also waits for the background holds: work a
// request leaves running on the store after it returns (a level-0 merge
// beside concurrent commits) holds the store as the request's shared lock
// did. The connection count is atomic.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "error/graph_error.h"
#include "graph/database_dir.h"
#include "graph/graph_store.h"

namespace quor::graph {

// One row of listDatabases.
struct DatabaseInfo {
  std::string name;
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
  uint64_t connection_count = 0;
  bool ephemeral = false;

  bool operator==(const DatabaseInfo&) const = default;
};

class Database {
 public:
  // store must not be null. lock is the held lock of a disk database
  // (default-constructed for an ephemeral one). owned_dir is the directory
  // that dropping the database removes: set only for databases the manager
  // created under its data directory.
  Database(std::string name, std::unique_ptr<GraphStore> store, DbLock lock, bool ephemeral,
           std::optional<std::filesystem::path> owned_dir = std::nullopt);
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  const std::string& name() const { return name_; }
  bool ephemeral() const { return ephemeral_; }
  const std::optional<std::filesystem::path>& owned_dir() const { return owned_dir_; }

  // The guard of store(); see the thread-safety note above.
  std::shared_mutex& store_lock() const { return store_mu_; }
  // store_lock() held exclusively, taken once no background hold is left.
  std::unique_lock<std::shared_mutex> lock_exclusive();
  // A token that keeps lock_exclusive (and the destructor) waiting while it
  // lives. The caller holds store_lock() shared, so no exclusive user runs
  // when a hold is taken; the token may be released on any thread.
  std::shared_ptr<void> hold_for_background();
  GraphStore& store() { return *store_; }
  const GraphStore& store() const { return *store_; }

  // The store's counts, read under the store lock held shared.
  GraphResult<uint64_t> node_count() const;
  GraphResult<uint64_t> edge_count() const;

  // Connections attached; changed by the manager's attach and detach.
  std::atomic<uint64_t> connection_count{0};

 private:
  std::string name_;
  mutable std::shared_mutex store_mu_;
  std::mutex holds_mu_;
  std::condition_variable holds_cv_;
  size_t holds_ = 0;  // background holds alive, under holds_mu_
  std::unique_ptr<GraphStore> store_;
  DbLock lock_;
  bool ephemeral_;
  std::optional<std::filesystem::path> owned_dir_;
};

}  // namespace quor::graph
