#include "graph/database_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include "graph/engine_v2.h"
#include "log/log.h"
#include "storage_v2/manifest/manifest_files.h"
#include "storage_v2/manifest/manifest_index.h"
#include "storage_v2/shard/multi_shard.h"

namespace quor::graph {

namespace fs = std::filesystem;

namespace {

bool exists_quietly(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

GraphStatus create_directory_tree(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return common::fail(GraphError::io_errno(ec.value(), "create directory " + dir.string()));
  return {};
}

// A directory that holds entries other than "LOCK" but no database must not
// become one: a later clear of the database would remove the user's own
// "manifests" or "segments" folder.
GraphStatus refuse_foreign_directory(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return common::fail(GraphError::io_errno(ec.value(), "list directory " + dir.string()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename() != kLockFile) {
      return common::fail(GraphError::io_message(
          fmt::format("Refusing to create a database in {}: the directory is not empty and holds no database",
                      dir.string())));
    }
  }
  if (ec) return common::fail(GraphError::io_errno(ec.value(), "list directory " + dir.string()));
  return {};
}

// The version numbers of the full manifests in dir/"manifests", ascending.
GraphResult<std::vector<uint64_t>> full_manifest_versions(const fs::path& dir) {
  const fs::path manifests = dir / storage::kManifestsDir;
  std::vector<uint64_t> versions;
  std::error_code ec;
  fs::directory_iterator it(manifests, ec);
  if (ec) return common::fail(GraphError::io_errno(ec.value(), "list directory " + manifests.string()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".json") continue;
    if (const auto v = storage::parse_decimal_u64(p.stem().string())) versions.push_back(*v);
  }
  if (ec) return common::fail(GraphError::io_errno(ec.value(), "list directory " + manifests.string()));
  std::sort(versions.begin(), versions.end());
  return versions;
}

// Rebuilds the index from every full manifest and writes it back, synced.
GraphResult<storage::ManifestIndex> rebuild_index(const fs::path& dir) {
  TRY_ASSIGN(const std::vector<uint64_t> versions, full_manifest_versions(dir));
  storage::ManifestIndex index;
  for (const uint64_t v : versions) {
    TRY_ASSIGN(const storage::Manifest m, storage::Manifest::read_from(dir, v));
    index.record(m);
  }
  TRY(storage::ManifestStore::write_index(dir / storage::kIndexFile, index, /*skip_sync=*/false));
  return index;
}

GraphError legacy_directory() {
  return GraphError::invalid_format(
      "Legacy v1 database detected (nodes.bin). Please re-analyze to create a v2 database.");
}

}  // namespace

// ---- lock

DbLock::DbLock(DbLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

DbLock& DbLock::operator=(DbLock&& other) noexcept {
  if (this != &other) {
    close_fd();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DbLock::~DbLock() { close_fd(); }

void DbLock::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

GraphResult<DbLock> acquire_db_lock(const fs::path& dir) {
  TRY(create_directory_tree(dir));
  const fs::path lock_path = dir / kLockFile;
  const int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return common::fail(GraphError::io_errno(errno, "open " + lock_path.string()));
  DbLock lock(fd);
  // flock belongs to the open file description: a second open of the same
  // file in this process is refused just like one in another process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return common::fail(GraphError::database_locked(lock_path.string()));
  return lock;
}

// ---- shard count

uint16_t suggested_shard_count() {
  return FlushBudget::from_memory(system_memory_info()).suggested_shard_count;
}

// ---- manifest state

GraphResult<storage::ManifestStore> load_manifest_index(const fs::path& dir) {
  TRY_ASSIGN(const storage::CurrentPointer current,
             storage::read_record_file<storage::CurrentPointer>(dir / storage::kCurrentFile));
  TRY_ASSIGN(storage::Manifest manifest, storage::ManifestStore::materialize_version(dir, current.version));
  TRY_ASSIGN(storage::ManifestIndex index,
             storage::read_record_file<storage::ManifestIndex>(dir / storage::kIndexFile));
  if (index.latest_version != current.version) {
    TRY_ASSIGN(index, rebuild_index(dir));
  }
  return storage::ManifestStore::from_state(dir, std::move(manifest), std::move(index));
}

// ---- engines

namespace {

// Whether dir's "db_config.json" is one this server wrote (so that a
// directory is never emptied over a file of that name that is not ours).
bool holds_store_config(const fs::path& dir) {
  std::ifstream in(dir / kConfigFile, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  return storage::DatabaseConfig::parse(text.str()).ok();
}

}  // namespace

GraphResult<std::unique_ptr<GraphEngineV2>> create_engine_at(const fs::path& dir) {
  TRY(create_directory_tree(dir));
  const uint16_t shard_count = suggested_shard_count();
  if (exists_quietly(dir / storage::kCurrentFile)) {
    return common::fail(GraphError::io_message("Database already exists at path"));
  }
  TRY(refuse_foreign_directory(dir));
  TRY_ASSIGN(storage::MultiShardStore store, storage::MultiShardStore::create(dir, shard_count));
  TRY_ASSIGN(storage::ManifestStore manifests, storage::ManifestStore::create(dir));
  return std::make_unique<GraphEngineV2>(std::move(store), std::move(manifests), dir, shard_count);
}

GraphResult<std::unique_ptr<GraphEngineV2>> open_engine_at(const fs::path& dir) {
  TRY_ASSIGN(storage::ManifestStore manifests, load_manifest_index(dir));
  TRY_ASSIGN(storage::MultiShardStore store, storage::MultiShardStore::open(dir, manifests));
  // A later clear re-creates the store with the machine's count, whatever
  // "db_config.json" says today.
  const uint16_t configured = suggested_shard_count();
  return std::make_unique<GraphEngineV2>(std::move(store), std::move(manifests), dir, configured);
}

GraphResult<OpenedDatabase> open_or_create_default(const fs::path& dir) {
  TRY_ASSIGN(DbLock lock, acquire_db_lock(dir));
  if (exists_quietly(dir / kLegacyNodesFile)) return common::fail(legacy_directory());
  std::unique_ptr<GraphEngineV2> engine;
  if (!exists_quietly(dir / storage::kCurrentFile) && holds_store_config(dir)) {
    // Creation writes "current.json" last and a clear removes it first, so a
    // store without it never published a version since one of them was cut
    // short (a crash or a kill). Finish the job: the store starts empty.
    log::line(fmt::format("[quor-server] {} names no current version (its creation or a clear was interrupted); "
                          "creating it empty",
                          dir.string()));
    GraphEngineV2::remove_storage_files(dir);
    std::error_code ignored;
    fs::remove(dir / kConfigFile, ignored);
    TRY_ASSIGN(engine, create_engine_at(dir));
  } else if (exists_quietly(dir / kConfigFile)) {
    TRY_ASSIGN(engine, open_engine_at(dir));
  } else {
    TRY_ASSIGN(engine, create_engine_at(dir));
  }
  return OpenedDatabase{std::move(engine), std::move(lock)};
}

}  // namespace quor::graph
