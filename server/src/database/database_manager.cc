/*
 * Keeps a map from names to shared Database handles and decides when an entry may appear, be used
 * or go. Lookups take registry_mu_ shared; changes to the map take it exclusively, so no new
 * connection or handle comes out of the registry while a removal is being decided. A second mutex
 * guards the set of names still loading, on which wait_for sleeps. A load runs begin_load,
 * register_database and end_load in that order, so a woken waiter finds the entry or learns that
 * the load failed.
 */
#include "database/database_manager.h"

#include <fmt/format.h>

#include <shared_mutex>
#include <system_error>
#include <utility>

#include "graph/engine_v2.h"
#include "log/log.h"

namespace quor::graph {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxNameBytes = 128;

// The ranges are spelled out, so the answer depends on no locale and a byte above 0x7F fails.
// Neither '.' nor '/' passes, which keeps the path create_database forms directly under data_dir_.
bool name_char_allowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Appends the UTF-8 text of bytes, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    size_t len = 0;
    uint32_t min = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The lead byte gives the sequence length, the smallest code point that needs that length and
    // the first payload bits; a stray continuation byte, or 0xF8 and up, leaves len at 0.
    if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    }
    size_t k = 1;
    // Stops at the first byte that is no continuation, so k counts the bytes that belong together:
    // E2 82 41 ends with k = 2 and becomes one U+FFFD, and the 41 is then read as 'A'.
    for (; len != 0 && k < len && i + k < bytes.size(); ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) break;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // min rejects overlong forms (C0 80 decodes to 0, below 0x80); the last test rejects
    // surrogates (ED A0 80 decodes to 0xD800).
    if (len != 0 && k == len && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      i += (len == 0) ? 1 : k;
    }
  }
  return out;
}

GraphError timed_out(std::string_view name) {
  return GraphError::database_not_found(fmt::format("{} (timed out waiting for background load)", name));
}

}  // namespace

StoreFactory engine_store_factory() {
  StoreFactory f;
  f.in_memory = []() -> std::unique_ptr<GraphStore> { return GraphEngineV2::in_memory(); };
  f.create_at = [](const fs::path& dir) -> GraphResult<std::unique_ptr<GraphStore>> {
    TRY_ASSIGN(std::unique_ptr<GraphEngineV2> engine, create_engine_at(dir));
    return std::unique_ptr<GraphStore>(std::move(engine));
  };
  f.open_or_create = [](const fs::path& dir) -> GraphResult<OpenedStore> {
    TRY_ASSIGN(OpenedDatabase opened, open_or_create_default(dir));
    return OpenedStore{std::move(opened.engine), std::move(opened.lock)};
  };
  return f;
}

GraphStatus check_database_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes) {
    return common::fail(GraphError::invalid_database_name("Name must be 1-128 characters"));
  }
  for (const char c : name) {
    if (!name_char_allowed(c)) {
      return common::fail(GraphError::invalid_database_name("Name can only contain a-z, A-Z, 0-9, _, -"));
    }
  }
  return {};
}

DatabaseManager::DatabaseManager(fs::path data_dir, StoreFactory factory, std::chrono::milliseconds load_wait)
    : data_dir_(std::move(data_dir)), factory_(std::move(factory)), load_wait_(load_wait) {}

std::shared_ptr<Database> DatabaseManager::find(std::string_view name, bool attach) const {
  std::shared_lock guard(registry_mu_);
  const auto it = databases_.find(name);
  if (it == databases_.end()) return nullptr;
  // Counted while the registry is held: a drop or release, which needs the
  // registry exclusively, sees this connection.
  if (attach) it->second->connection_count.fetch_add(1);
  return it->second;
}

GraphResult<std::shared_ptr<Database>> DatabaseManager::get(std::string_view name) const {
  if (auto db = find(name, false)) return db;
  return common::fail(GraphError::database_not_found(name));
}

bool DatabaseManager::is_loading(std::string_view name) const {
  std::lock_guard guard(loading_mu_);
  return loading_.contains(name);
}

GraphResult<std::shared_ptr<Database>> DatabaseManager::wait_for(std::string_view name, bool attach) const {
  if (auto db = find(name, attach)) return db;
  // Fixed once, so wake-ups caused by the loads of other names do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + load_wait_;
  // Held across the lookup and the loading_ test. end_load needs this mutex and comes after the
  // registration, so a name already gone from loading_ was registered before the lookup, if its
  // load succeeded at all.
  std::unique_lock guard(loading_mu_);
  for (;;) {
    if (auto db = find(name, attach)) return db;
    // A load that has ended (registered or failed) leaves nothing to wait for.
    if (!loading_.contains(name)) return common::fail(GraphError::database_not_found(name));
    if (load_done_.wait_until(guard, deadline) == std::cv_status::timeout) {
      // The load may have ended right at the deadline, so a database found now still wins over the
      // timeout.
      if (auto db = find(name, attach)) return db;
      if (!loading_.contains(name)) return common::fail(GraphError::database_not_found(name));
      return common::fail(timed_out(name));
    }
  }
}

GraphResult<std::shared_ptr<Database>> DatabaseManager::get_or_wait(std::string_view name) const {
  return wait_for(name, false);
}

GraphResult<std::shared_ptr<Database>> DatabaseManager::attach(std::string_view name) {
  if (auto db = find(name, true)) return db;
  return common::fail(GraphError::database_not_found(name));
}

GraphResult<std::shared_ptr<Database>> DatabaseManager::attach_or_wait(std::string_view name) {
  return wait_for(name, true);
}

void DatabaseManager::release_locked(const std::string& name, const Database* expected) {
  const auto it = databases_.find(name);
  if (it == databases_.end()) return;
  const Database& db = *it->second;
  // A database of the same name created after a drop is not ours to remove.
  if (expected != nullptr && &db != expected) return;
  if (db.ephemeral() && db.connection_count.load() == 0) databases_.erase(it);
}

void DatabaseManager::detach(const std::shared_ptr<Database>& db) {
  if (!db) return;
  std::unique_lock guard(registry_mu_);
  // A detach without a matching attach must not wrap the count around and
  // pin the database as "in use" for ever.
  uint64_t count = db->connection_count.load();
  // On failure compare_exchange_weak reloads count, so the zero test runs again on the current
  // value: 1 goes to 0, and at 0 nothing is subtracted.
  while (count != 0 && !db->connection_count.compare_exchange_weak(count, count - 1)) {
  }
  // The caller's handle keeps the Database, and the name passed by reference, alive past the
  // erase; the store is freed with the last handle.
  release_locked(db->name(), db.get());
}

void DatabaseManager::release(std::string_view name) {
  std::unique_lock guard(registry_mu_);
  release_locked(std::string(name), nullptr);
}

GraphStatus DatabaseManager::create_database(std::string_view name, bool ephemeral) {
  // The rule runs before any path is formed from the name.
  TRY(check_database_name(name));
  // Held through the disk work, so two requests for one name cannot both pass the check below;
  // lookups of other databases wait meanwhile.
  std::unique_lock guard(registry_mu_);
  if (databases_.contains(name)) return common::fail(GraphError::database_exists(name));
  std::shared_ptr<Database> db;
  if (ephemeral) {
    db = std::make_shared<Database>(std::string(name), factory_.in_memory(), DbLock{}, true);
  } else {
    const fs::path dir = data_dir_ / (std::string(name) + ".quor");
    TRY_ASSIGN(DbLock lock, acquire_db_lock(dir));
    TRY_ASSIGN(std::unique_ptr<GraphStore> store, factory_.create_at(dir));
    // Passing dir as owned_dir is what lets drop_database remove it; load_default_database passes
    // none.
    db = std::make_shared<Database>(std::string(name), std::move(store), std::move(lock), false, dir);
  }
  databases_.emplace(std::string(name), std::move(db));
  return {};
}

GraphStatus DatabaseManager::drop_database(std::string_view name) {
  std::unique_lock guard(registry_mu_);
  const auto it = databases_.find(name);
  if (it == databases_.end()) return common::fail(GraphError::database_not_found(name));
  // A reference, not a copy: a copy would raise use_count to 2 and make the test below refuse the
  // drop.
  const std::shared_ptr<Database>& db = it->second;
  // Beyond connections, a request may hold a handle (a lookup of the HTTP
  // side, a running shutdown flush): the registry's must be the only one.
  if (db->connection_count.load() != 0 || db.use_count() > 1) {
    return common::fail(GraphError::database_in_use(name));
  }
  // Background holds do not raise use_count, so the test above can pass while one is alive. A
  // database without an owned directory skips this block and waits for them in its destructor.
  if (const auto& dir = db->owned_dir()) {
    // No request holds the store now; work that one left running on it ends
    // before its directory goes.
    const std::unique_lock exclusive = db->lock_exclusive();
    if (graph::GraphEngineV2* engine = db->store().as_any_mut()) engine->wait_for_background_writes();
    std::error_code ec;
    const bool present = fs::exists(fs::symlink_status(*dir, ec));
    if (!ec && present) fs::remove_all(*dir, ec);
    if (ec) return common::fail(GraphError::io_errno(ec.value(), "remove " + dir->string()));
  }
  // The exclusive lock has to be gone by here: the erase gives up the last handle and destroys the
  // Database with its mutex, closing the store and then the directory lock.
  databases_.erase(it);
  return {};
}

GraphResult<std::vector<DatabaseInfo>> DatabaseManager::list_databases() const {
  std::shared_lock guard(registry_mu_);
  std::vector<DatabaseInfo> rows;
  rows.reserve(databases_.size());
  for (const auto& [name, db] : databases_) {
    TRY_ASSIGN(const uint64_t nodes, db->node_count());
    TRY_ASSIGN(const uint64_t edges, db->edge_count());
    rows.push_back(DatabaseInfo{name, nodes, edges, db->connection_count.load(), db->ephemeral()});
  }
  return rows;
}

void DatabaseManager::begin_load(std::string_view name) {
  std::lock_guard guard(loading_mu_);
  loading_.emplace(name);
}

void DatabaseManager::register_database(std::shared_ptr<Database> db) {
  std::shared_ptr<Database> replaced;
  {
    std::unique_lock guard(registry_mu_);
    auto& slot = databases_[db->name()];
    replaced = std::exchange(slot, std::move(db));
  }
  // An engine replaced here is released outside the registry lock.
  replaced.reset();
}

void DatabaseManager::end_load(std::string_view name) {
  {
    // Taken so that the removal cannot fall between a waiter's test of loading_ and its sleep,
    // which would lose the wake-up.
    std::lock_guard guard(loading_mu_);
    if (const auto it = loading_.find(name); it != loading_.end()) loading_.erase(it);
  }
  load_done_.notify_all();
}

void load_default_database(const fs::path& path, DatabaseManager& manager) {
  log::line("Background: loading default database from " + path.string());
  GraphResult<OpenedStore> opened = manager.factory().open_or_create(path);
  if (opened.ok()) {
    manager.register_database(std::make_shared<Database>(std::string(kDefaultDatabase),
                                                         std::move(opened->store), std::move(opened->lock),
                                                         false));
    if (auto db = manager.get(kDefaultDatabase); db.ok()) {
      // The first reads find the segments' filters and indexes made (or
      // being made) behind the opening, which this does not wait for; the
      // database's writers wait for the warm-up to end.
      {
        std::shared_lock lock((*db)->store_lock());
        if (const auto* engine = dynamic_cast<const GraphEngineV2*>(&(*db)->store())) {
          // hold_for_background needs the shared lock held here; the token then keeps exclusive
          // users waiting after that lock is released.
          engine->warm_up_reads((*db)->hold_for_background());
        }
      }
      // The counts take the store lock shared themselves, and a thread must not lock a
      // std::shared_mutex it already holds, so the scope above ends first.
      const auto nodes = (*db)->node_count();
      const auto edges = (*db)->edge_count();
      log::line(fmt::format("Background: default database loaded ({} nodes, {} edges)",
                            nodes.ok() ? *nodes : 0, edges.ok() ? *edges : 0));
    }
  } else {
    log::line("Background: failed to load default database: " + opened.error().message());
  }
  // Reached after a failed load too; otherwise waiters would sleep until their deadline.
  manager.end_load(kDefaultDatabase);
}

std::optional<std::string> project_name_from_db_path(const fs::path& path) {
  // Components as a path library that ignores trailing separators and
  // interior "." sees them.
  std::vector<fs::path> parts;
  for (const fs::path& part : path) {
    if (part.empty()) continue;
    if (part == "." && !parts.empty()) continue;
    parts.push_back(part);
  }
  if (parts.size() < 3) return std::nullopt;
  // For /home/u/proj/sub/db the parts are /, home, u, proj, sub and db, and index 6 - 3 = 3 gives
  // proj; /sub/db gives the root and so no name.
  const fs::path& project = parts[parts.size() - 3];
  if (project == "." || project == ".." || project.has_root_directory()) {
    return std::nullopt;
  }
  return utf8_lossy(project.native());
}

}  // namespace quor::graph
