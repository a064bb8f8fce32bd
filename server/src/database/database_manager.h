// DatabaseManager: the server's registry of open databases by name.
//
// Three kinds of database live in it: "default" (the directory named on the
// command line, opened or created by a background load at start-up), named
// databases (created on request as "<name>.quor" under the data directory)
// and ephemeral databases (in memory, removed when their last connection
// leaves). Connections attach to a database through attach / attach_or_wait
// and leave through detach; both change the connection count under the
// registry lock, so a drop or a release never removes a database that a
// connection is about to use.
//
// Thread-safety: every member may be called from any thread. Lock order: the
// loading mutex, then the registry lock, then a database's store lock. create
// and drop hold the registry lock exclusively for their disk work.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"
#include "error/graph_error.h"
#include "graph/database_dir.h"
#include "graph/graph_store.h"

namespace quor::graph {

inline constexpr std::string_view kDefaultDatabase = "default";

// A store opened from a directory together with the lock of that directory.
struct OpenedStore {
  std::unique_ptr<GraphStore> store;
  DbLock lock;
};

// How the manager makes the stores of its databases. The production factory
// (engine_store_factory) builds GraphEngineV2 engines; tests substitute
// doubles. Each function may be called from any thread.
struct StoreFactory {
  // The store of an ephemeral database; touches no file.
  std::function<std::unique_ptr<GraphStore>()> in_memory;
  // A new database in a directory whose lock the caller holds.
  std::function<GraphResult<std::unique_ptr<GraphStore>>(const std::filesystem::path&)> create_at;
  // Lock, then open or create (the background load of "default").
  std::function<GraphResult<OpenedStore>(const std::filesystem::path&)> open_or_create;
};

// The factory of GraphEngineV2 engines (create_engine_at, new_in_memory_engine,
// open_or_create_default).
StoreFactory engine_store_factory();

// The name rule of created databases: 1 to 128 bytes ("Name must be 1-128
// characters", checked first), each an ASCII letter, digit, '_' or '-'
// ("Name can only contain a-z, A-Z, 0-9, _, -"). InvalidDatabaseName.
GraphStatus check_database_name(std::string_view name);

class DatabaseManager {
 public:
  static constexpr std::chrono::milliseconds kDefaultLoadWait{60'000};

  // data_dir holds the named databases; load_wait bounds the wait for a
  // background load.
  explicit DatabaseManager(std::filesystem::path data_dir, StoreFactory factory = engine_store_factory(),
                           std::chrono::milliseconds load_wait = kDefaultLoadWait);

  const std::filesystem::path& data_dir() const { return data_dir_; }

  // The registered database, or DatabaseNotFound with the name.
  GraphResult<std::shared_ptr<Database>> get(std::string_view name) const;

  // Whether a background load of the name is running.
  bool is_loading(std::string_view name) const;

  // The registered database; while the name is still loading, waits for the
  // load to end (at most load_wait: then DatabaseNotFound with "<name> (timed
  // out waiting for background load)"). A name that is neither registered
  // nor loading fails at once with DatabaseNotFound.
  GraphResult<std::shared_ptr<Database>> get_or_wait(std::string_view name) const;

  // get / get_or_wait that also add 1 to the database's connection count,
  // under the registry lock. The caller must detach the handle later.
  GraphResult<std::shared_ptr<Database>> attach(std::string_view name);
  GraphResult<std::shared_ptr<Database>> attach_or_wait(std::string_view name);

  // Subtracts 1 from the connection count of an attached database and, when
  // it is an ephemeral database left without connections, removes it from
  // the registry. Safe for a database that was dropped meanwhile.
  void detach(const std::shared_ptr<Database>& db);

  // For callers that change connection_count themselves: removes the named
  // database if it is ephemeral and has no connection.
  void release(std::string_view name);

  // Creates and registers a database: an in-memory one when ephemeral,
  // otherwise "<data_dir>/<name>.quor" with its lock. Fails with the name
  // rule's InvalidDatabaseName, DatabaseExists, DatabaseLocked or the
  // creation's failure; the registry is unchanged on failure.
  GraphStatus create_database(std::string_view name, bool ephemeral);

  // Unregisters a database and removes the directory the manager created for
  // it (the directory of "default" is left in place). DatabaseNotFound;
  // DatabaseInUse while a connection is attached or another holder keeps a
  // handle; Io when the removal fails (the database then stays registered).
  GraphStatus drop_database(std::string_view name);

  // One row per registered database, in name order. Fails with the first
  // count that cannot be read.
  GraphResult<std::vector<DatabaseInfo>> list_databases() const;

  // ---- background load

  // Marks a name as loading (before its loader thread starts).
  void begin_load(std::string_view name);
  // Registers a database under its name, replacing (and releasing) an entry
  // of that name.
  void register_database(std::shared_ptr<Database> db);
  // Ends the load of a name and wakes every waiter. Call after registering.
  void end_load(std::string_view name);

  // The factory the manager builds stores with.
  const StoreFactory& factory() const { return factory_; }

 private:
  // Looks name up with the registry held shared; attach adds a connection.
  std::shared_ptr<Database> find(std::string_view name, bool attach) const;
  GraphResult<std::shared_ptr<Database>> wait_for(std::string_view name, bool attach) const;
  // Removes an ephemeral entry without connections; registry held exclusively.
  void release_locked(const std::string& name, const Database* expected);

  const std::filesystem::path data_dir_;
  const StoreFactory factory_;
  const std::chrono::milliseconds load_wait_;

  mutable std::shared_mutex registry_mu_;
  std::map<std::string, std::shared_ptr<Database>, std::less<>> databases_;

  mutable std::mutex loading_mu_;
  mutable std::condition_variable load_done_;
  std::set<std::string, std::less<>> loading_;
};

// The body of the background thread that loads "default" from path: opens or
// creates it with the manager's factory, registers it and logs the counts, or
// logs the failure; in both cases ends the load of "default". The caller has
// called begin_load("default") before starting the thread.
void load_default_database(const std::filesystem::path& path, DatabaseManager& manager);

// The project directory's name for a database path <project>/<sub>/<db>: the
// last component of the path's grandparent, when it is a plain name (not the
// root, "." or ".."), with invalid UTF-8 replaced by U+FFFD; nothing for
// shorter paths.
std::optional<std::string> project_name_from_db_path(const std::filesystem::path& path);

}  // namespace quor::graph
