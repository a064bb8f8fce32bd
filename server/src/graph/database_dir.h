// The database directory: what makes a directory a database that exactly one
// engine uses at a time.
//
//   DbLock / acquire_db_lock   the "LOCK" file and its exclusive advisory lock;
//   create_engine_at           a new, empty database in a directory;
//   open_engine_at             an engine over an existing database;
//   load_manifest_index        the manifest store state of an existing directory;
//   open_or_create_default     lock + legacy refusal + open or create, as the
//                              background load of the default database runs it.
//
// The engine of an ephemeral database, which has no directory, is
// GraphEngineV2::in_memory().
//
// The functions run on the calling thread and take no lock besides the file
// lock. Every failure is a GraphError; nothing here deletes a directory.
// Releasing an engine (dropping the returned pointer) does not flush it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>

#include "error/graph_error.h"
#include "storage_v2/manifest/manifest_store.h"

namespace quor::graph {

class GraphEngineV2;

// Names inside a database directory that this module looks at.
inline constexpr std::string_view kLockFile = "LOCK";
inline constexpr std::string_view kConfigFile = "db_config.json";
inline constexpr std::string_view kLegacyNodesFile = "nodes.bin";

// The open "LOCK" file of a database directory holding an exclusive advisory
// lock. Move-only; the lock ends when the handle is destroyed (or the process
// ends). The lock belongs to the open file, so a second DbLock on the same
// directory fails even inside one process.
class DbLock {
 public:
  DbLock() = default;
  DbLock(DbLock&& other) noexcept;
  DbLock& operator=(DbLock&& other) noexcept;
  DbLock(const DbLock&) = delete;
  DbLock& operator=(const DbLock&) = delete;
  ~DbLock();

  bool held() const { return fd_ >= 0; }

 private:
  friend GraphResult<DbLock> acquire_db_lock(const std::filesystem::path& dir);
  explicit DbLock(int fd) : fd_(fd) {}
  void close_fd();

  int fd_ = -1;
};

// Creates dir (and missing parents), opens or creates dir/"LOCK" (never
// truncated, mode 0666 before the umask) and takes an exclusive non-blocking
// lock on it. Io when the directory or file cannot be made; DatabaseLocked
// with "<dir>/LOCK" when another open file holds the lock.
GraphResult<DbLock> acquire_db_lock(const std::filesystem::path& dir);

// The shard count this machine suggests for a new database (one memory probe,
// the flush budget's rule).
uint16_t suggested_shard_count();

// The manifest store state of an existing directory: the current version
// from "current.json", its manifest rebuilt from checkpoint and edits, and
// "manifest_index.json" (rebuilt from the full manifests and written back,
// synced, when its latest_version is not the current version). Io for files
// that cannot be opened or listed, Json for malformed records, and the
// replay's own failures. Writes nothing unless the index is rebuilt.
GraphResult<storage::ManifestStore> load_manifest_index(const std::filesystem::path& dir);

// A new, empty database in dir (created with missing parents): refuses a
// directory that already holds "current.json" (Io "Database already exists at
// path") and a non-empty directory that holds no database (Io), in both cases
// before writing anything; then lays out the shard store with the machine's
// suggested shard count and manifest version 1.
GraphResult<std::unique_ptr<GraphEngineV2>> create_engine_at(const std::filesystem::path& dir);

// An engine over the database in dir: manifest state, shard store (shard
// count from "db_config.json"; the engine installs the manifest's tombstones
// into every shard). The caller holds the directory's lock. Changes no file except
// a stale index.
GraphResult<std::unique_ptr<GraphEngineV2>> open_engine_at(const std::filesystem::path& dir);

// An opened disk database: its engine and the lock that guards its directory.
struct OpenedDatabase {
  std::unique_ptr<GraphEngineV2> engine;
  DbLock lock;
};

// Takes the lock of dir, refuses a first-generation directory (one holding
// "nodes.bin"; InvalidFormat with the legacy text), then opens the database
// when "db_config.json" is there and creates one otherwise. On any failure the
// lock is released before returning.
GraphResult<OpenedDatabase> open_or_create_default(const std::filesystem::path& dir);

}  // namespace quor::graph
