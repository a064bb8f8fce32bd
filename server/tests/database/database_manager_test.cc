/*
 * Exercises the database registry with fake stores but with real directories and lock files under
 * a temporary directory. A manager test builds a Harness, takes a DatabaseManager from it, and
 * then creates, attaches, detaches and drops databases while checking three things: the returned
 * status, the files on disk and the count of live ephemeral stores. Handles are shared pointers,
 * so a test has to let go of its own copies before a drop succeeds or a store is freed. The load
 * and hold tests add a second thread and join it before reading its final result. The last tests
 * check the project name and open mode functions as plain tables.
 */
#include "database/database_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "database/open_mode.h"
#include "fake_store.h"
#include "temp_dir.h"

namespace quor::graph {
namespace {

namespace fs = std::filesystem;
using testing::FakeStore;
using testing::TempDir;

// Ephemeral stores count themselves in `alive`; created disk stores hold 5
// nodes and 7 edges; the default load is scripted per test.
struct Harness {
  // Declared before the other members because data is built from it; it is also destroyed after
  // them.
  TempDir tmp;
  fs::path data = tmp.path() / "data";
  std::shared_ptr<std::atomic<int>> alive = std::make_shared<std::atomic<int>>(0);
  // Takes the directory lock before building the store and moves it into the result, so the lock
  // stays held with the opened store. The counts 3 and 4 differ from the 5 and 7 of created
  // stores, so a test can tell a loaded database from a created one.
  std::function<GraphResult<OpenedStore>(const fs::path&)> load = [](const fs::path& dir) -> GraphResult<OpenedStore> {
    TRY_ASSIGN(DbLock lock, acquire_db_lock(dir));
    return OpenedStore{std::make_unique<FakeStore>(3, 4), std::move(lock)};
  };

  StoreFactory factory() {
    StoreFactory f;
    // Captures its own copy of the counter pointer, so building a store this way does not depend
    // on the Harness.
    f.in_memory = [a = alive] { return std::make_unique<FakeStore>(0, 0, a); };
    f.create_at = [](const fs::path&) -> GraphResult<std::unique_ptr<GraphStore>> {
      return std::unique_ptr<GraphStore>(std::make_unique<FakeStore>(5, 7));
    };
    // Reads load through this at call time, so a test can replace the script. The Harness must
    // therefore outlive the manager, which holds when the manager is declared after it.
    f.open_or_create = [this](const fs::path& dir) { return load(dir); };
    return f;
  }
  // The 60 second default is far longer than a fake load takes, so a waiting test ends through the
  // load and not through the timeout. Tests about the bound pass a short wait.
  std::unique_ptr<DatabaseManager> manager(std::chrono::milliseconds wait = std::chrono::seconds(60)) {
    return std::make_unique<DatabaseManager>(data, factory(), wait);
  }
};

// The name of 129 dots breaks both rules and must report the length, which fixes the order of the
// checks. 128 characters is the last accepted length, and the empty name falls under the length
// rule too.
TEST(DatabaseNameRule, LengthIsCheckedBeforeCharacters) {
  const std::string length_rule = "Invalid database name: Name must be 1-128 characters";
  const std::string char_rule = "Invalid database name: Name can only contain a-z, A-Z, 0-9, _, -";
  struct Case {
    std::string name;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {std::string(128, 'a'), ""},
      {"Az09_-", ""},
      {std::string(129, 'a'), length_rule},
      {"", length_rule},
      {std::string(129, '.'), length_rule},
      {"a.b", char_rule},
      {"a b", char_rule},
      {"caf\xC3\xA9", char_rule},
      {"../escape", char_rule},
      {"a/b", char_rule},
  };
  for (const Case& c : cases) {
    const GraphStatus st = check_database_name(c.name);
    if (c.message.empty()) {
      EXPECT_TRUE(st.ok()) << c.name;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.message) << c.name;
      EXPECT_EQ(st.error().code(), "INVALID_DATABASE_NAME");
    }
  }
}

TEST(DatabaseManager, RefusedNamesBuildNoPath) {
  Harness h;
  auto m = h.manager();
  for (const char* name : {"../escape", "..", "a/b"}) {
    const GraphStatus st = m->create_database(name, false);
    ASSERT_FALSE(st.ok()) << name;
    EXPECT_EQ(st.error().kind(), ErrorKind::InvalidDatabaseName);
  }
  // With data at tmp/data, joining "../escape" unchecked would give tmp/escape.quor, so that is
  // the path to look for. The next check shows that neither the manager's construction nor a
  // refused name creates the data directory.
  EXPECT_FALSE(fs::exists(h.tmp.path() / "escape.quor"));
  EXPECT_FALSE(fs::exists(h.data));
}

TEST(DatabaseManager, CreateListAndRefuseDuplicates) {
  Harness h;
  auto m = h.manager();
  ASSERT_TRUE(m->create_database("proj", false).ok());
  ASSERT_TRUE(m->create_database("scratch", true).ok());
  EXPECT_TRUE(fs::exists(h.data / "proj.quor" / "LOCK"));
  EXPECT_FALSE(fs::exists(h.data / "scratch.quor"));

  // Tries all four pairings of requested kind and existing name, since disk and ephemeral
  // databases share one set of names.
  for (const bool ephemeral : {false, true}) {
    for (const char* name : {"proj", "scratch"}) {
      const GraphStatus st = m->create_database(name, ephemeral);
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().message(), std::string("Database '") + name + "' already exists");
    }
  }
  const auto rows = m->list_databases();
  ASSERT_TRUE(rows.ok());
  const std::vector<DatabaseInfo> expected{{"proj", 5, 7, 0, false}, {"scratch", 0, 0, 0, true}};
  EXPECT_EQ(*rows, expected);
  EXPECT_EQ(*h.alive, 1);  // the refused ephemeral duplicate built no store
}

TEST(DatabaseManager, NamedDatabaseHoldsItsDirectoryLock) {
  Harness h;
  auto m = h.manager();
  ASSERT_TRUE(m->create_database("proj", false).ok());
  // The second attempt comes from the same process and must still fail, so the lock also guards
  // against a second open within one server.
  const auto second = acquire_db_lock(h.data / "proj.quor");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), ErrorKind::DatabaseLocked);
}

TEST(DatabaseManager, AttachCountsConnectionsAndEphemeralLeavesWithTheLast) {
  Harness h;
  auto m = h.manager();
  ASSERT_TRUE(m->create_database("tmp", true).ok());
  ASSERT_TRUE(m->create_database("named", false).ok());
  auto a = m->attach("tmp");
  auto b = m->attach("tmp");
  auto n = m->attach("named");
  ASSERT_TRUE(a.ok() && b.ok() && n.ok());
  EXPECT_EQ((*a)->connection_count.load(), 2u);
  // "tmp" was created first but is expected at index 1, after "named", so the listing does not
  // follow creation order.
  EXPECT_EQ(m->list_databases()->at(1).connection_count, 2u);

  m->detach(*a);
  EXPECT_TRUE(m->get("tmp").ok());
  m->detach(*b);
  // The last detach removes the entry even though a and b still hold handles; the store itself
  // lives until those are overwritten below.
  EXPECT_FALSE(m->get("tmp").ok());
  a = m->get("named");  // drop the last handles of the ephemeral store
  b = m->get("named");
  EXPECT_EQ(*h.alive, 0);

  // Afterwards the row shows 0 connections although a and b still hold handles from get: get hands
  // out a handle without counting a connection, whereas attach counts one.
  m->detach(*n);
  const auto rows = m->list_databases();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front(), (DatabaseInfo{"named", 5, 7, 0, false}));
}

TEST(DatabaseManager, UnmatchedDetachDoesNotWrapTheCount) {
  Harness h;
  auto m = h.manager();
  ASSERT_TRUE(m->create_database("proj", false).ok());
  std::shared_ptr<Database> db = *m->get("proj");
  // No attach came before, so the count is already 0. It is unsigned, and a plain decrement would
  // wrap to a huge value that makes the database look in use forever.
  m->detach(db);
  EXPECT_EQ(db->connection_count.load(), 0u);
  // The drop below needs this handle gone, because a handle held outside the registry blocks it
  // even at count 0.
  db.reset();
  EXPECT_TRUE(m->drop_database("proj").ok());
}

TEST(DatabaseManager, DropRefusedWhileInUseThenRemovesOnlyItsDirectory) {
  Harness h;
  auto m = h.manager();
  ASSERT_TRUE(m->create_database("proj", false).ok());
  std::shared_ptr<Database> conn = *m->attach("proj");
  GraphStatus st = m->drop_database("proj");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Database 'proj' is in use and cannot be dropped");
  EXPECT_EQ(st.error().code(), "DATABASE_IN_USE");

  m->detach(conn);
  EXPECT_EQ(conn->connection_count.load(), 0u);
  // A handle held outside any connection (a request in flight) also blocks.
  st = m->drop_database("proj");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), ErrorKind::DatabaseInUse);
  conn.reset();

  // An unrelated sibling directory, there to show that the drop removes proj.quor and not the data
  // directory around it.
  fs::create_directories(h.data / "other");
  ASSERT_TRUE(m->drop_database("proj").ok());
  EXPECT_FALSE(fs::exists(h.data / "proj.quor"));
  EXPECT_TRUE(fs::exists(h.data / "other"));
  EXPECT_FALSE(m->get("proj").ok());

  st = m->drop_database("proj");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "Database 'proj' not found");
}

TEST(DatabaseManager, DropOfDefaultKeepsItsDirectoryAndReleasesTheLock) {
  Harness h;
  const fs::path default_dir = h.tmp.path() / "project" / ".quor" / "db";
  auto m = h.manager();
  // A named database of the same name "default" under the data directory
  // must not be what dropping the default database removes.
  fs::create_directories(h.data / "default.quor");
  m->begin_load(kDefaultDatabase);
  load_default_database(default_dir, *m);
  // The handle returned here is a temporary that dies with the statement, so it does not block the
  // drop below.
  ASSERT_TRUE(m->get(kDefaultDatabase).ok());
  EXPECT_FALSE(acquire_db_lock(default_dir).ok());

  ASSERT_TRUE(m->drop_database(kDefaultDatabase).ok());
  EXPECT_FALSE(m->get(kDefaultDatabase).ok());
  // The LOCK file stays after the drop, but the lock on it is free, as the last check shows by
  // acquiring it. The file's presence alone does not mean that a database is open.
  EXPECT_TRUE(fs::exists(default_dir / "LOCK"));
  EXPECT_TRUE(fs::exists(h.data / "default.quor"));
  EXPECT_TRUE(acquire_db_lock(default_dir).ok());
}

TEST(DatabaseManager, BackgroundLoadServesTheWaiterOnceRegistered) {
  Harness h;
  auto m = h.manager();
  // Marked as loading before the waiter starts. Otherwise the waiter could run first, find neither
  // an entry nor a load in progress, and report the database as not found.
  m->begin_load(kDefaultDatabase);
  EXPECT_TRUE(m->is_loading(kDefaultDatabase));
  // Starts as an error, so the test cannot pass unless the waiter stores a success. The waiter
  // writes it and this thread reads it after join, so no lock is needed.
  GraphResult<std::shared_ptr<Database>> got = common::fail(GraphError::no_database_selected());
  std::thread waiter([&] { got = m->attach_or_wait(kDefaultDatabase); });
  load_default_database(h.tmp.path() / "db", *m);
  waiter.join();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->name(), "default");
  EXPECT_EQ((*got)->connection_count.load(), 1u);
  EXPECT_EQ(*(*got)->node_count(), 3u);
  EXPECT_FALSE(m->is_loading(kDefaultDatabase));
}

TEST(DatabaseManager, FailedLoadEndsTheWaitAtOnce) {
  Harness h;
  h.load = [](const fs::path&) -> GraphResult<OpenedStore> {
    return common::fail(GraphError::invalid_format("Legacy v1 database detected (nodes.bin)."));
  };
  // A waiter that ignored the end of the load would run into this bound and
  // report the timeout instead of the plain absence.
  auto m = h.manager(std::chrono::seconds(2));
  m->begin_load(kDefaultDatabase);
  GraphResult<std::shared_ptr<Database>> got = common::fail(GraphError::no_database_selected());
  std::thread waiter([&] { got = m->get_or_wait(kDefaultDatabase); });
  load_default_database(h.tmp.path() / "db", *m);
  waiter.join();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Database 'default' not found");
  // The load is over by now, so a later call finds nothing to wait for and gives the same plain
  // absence.
  const auto after = m->attach_or_wait(kDefaultDatabase);
  ASSERT_FALSE(after.ok());
  EXPECT_EQ(after.error().message(), "Database 'default' not found");
}

TEST(DatabaseManager, WaitWhileStillLoadingIsBounded) {
  Harness h;
  auto m = h.manager(std::chrono::milliseconds(20));
  // Nothing ever finishes this load, so the 20 ms bound is what ends the wait. The timeout is
  // reported as a not-found error with the reason placed inside the quoted name.
  m->begin_load(kDefaultDatabase);
  const auto got = m->get_or_wait(kDefaultDatabase);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Database 'default (timed out waiting for background load)' not found");
  // A name nobody loads is not waited for.
  const auto other = m->attach_or_wait("other");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "Database 'other' not found");
}

TEST(DatabaseManager, RegisterReplacesAnEntryOfTheSameName) {
  Harness h;
  auto m = h.manager();
  auto first = std::make_shared<Database>("default", std::make_unique<FakeStore>(1, 1, h.alive), DbLock{}, false);
  // Moved in, so the registry is left with the sole handle. Replacing the entry must then free the
  // first store, which brings alive back to 0.
  m->register_database(std::move(first));
  m->register_database(std::make_shared<Database>("default", std::make_unique<FakeStore>(2, 2), DbLock{}, false));
  EXPECT_EQ(*h.alive, 0);
  EXPECT_EQ(*(*m->get("default"))->node_count(), 2u);
}

// Work a request leaves running on a store keeps a hold, taken under the
// shared lock: exclusive use waits for its release (holding the store lock
// meanwhile), and so does the end of the database, which frees the store.
TEST(Database, ExclusiveUseAndTheEndWaitForBackgroundHolds) {
  for (const bool end : {false, true}) {
    SCOPED_TRACE(end ? "end of the database" : "exclusive use");
    auto alive = std::make_shared<std::atomic<int>>(0);
    auto db = std::make_unique<Database>("d", std::make_unique<FakeStore>(1, 1, alive), DbLock{}, false);
    std::shared_ptr<void> hold;
    {
      // The shared lock ends with this block while the hold lives on, so the waiter is blocked by
      // the hold and not by a leftover shared lock.
      const std::shared_lock shared(db->store_lock());
      hold = db->hold_for_background();
    }
    // The waiter may reset db, so this thread must not read that pointer while the waiter runs. It
    // uses raw instead, and just in the exclusive case, where the database stays alive.
    Database* const raw = db.get();
    std::atomic<bool> started{false};
    std::atomic<bool> through{false};
    std::thread waiter([&] {
      started = true;
      if (end) {
        db.reset();
      } else {
        const std::unique_lock lock = raw->lock_exclusive();
      }
      through = true;
    });
    if (end) {
      while (!started) std::this_thread::yield();
    } else {
      // The waiter has the store lock once a shared attempt fails.
      while (raw->store_lock().try_lock_shared()) {
        raw->store_lock().unlock_shared();
        std::this_thread::yield();
      }
    }
    // Gives the waiter many chances to get through wrongly before checking that it has not. In the
    // end case, started shows merely that the thread is about to reset the database.
    for (int i = 0; i < 100; ++i) std::this_thread::yield();
    EXPECT_FALSE(through);
    EXPECT_EQ(*alive, 1);
    hold.reset();
    waiter.join();
    EXPECT_TRUE(through);
    // Ending the database frees its store, so the count drops to 0; exclusive use leaves the store
    // alive at 1.
    EXPECT_EQ(*alive, end ? 0 : 1);
  }
}

TEST(ProjectName, GrandparentOfTheDatabasePath) {
  struct Case {
    const char* path;
    std::optional<std::string> name;
  };
  // A trailing slash does not shift the levels, so "proj/.quor/db/" still gives "proj". A root,
  // missing, "." or ".." grandparent gives no name. The invalid byte FF comes back as EF BF BD,
  // the UTF-8 form of the replacement character, so the name is valid text.
  const Case cases[] = {
      {"/home/u/proj/.quor/db", "proj"},
      {"proj/.quor/db", "proj"},
      {"proj/.quor/db/", "proj"},
      {"/proj/.quor/db", "proj"},
      {"/.quor/db", std::nullopt},
      {".quor/db", std::nullopt},
      {"db", std::nullopt},
      {"./.quor/db", std::nullopt},
      {"x/../sub/db", std::nullopt},
      {"bad\xFFname/sub/db", "bad\xEF\xBF\xBDname"},
  };
  for (const Case& c : cases) EXPECT_EQ(project_name_from_db_path(c.path), c.name) << c.path;
}

TEST(OpenMode, ReadOnlySpellingsAndEverythingElseWritable) {
  struct Case {
    const char* mode;
    bool writable;
  };
  // The match is exact: "RO" differs in case and "ro " has a trailing space, so both count as
  // writable, as does the empty mode.
  const Case cases[] = {
      {"ro", false},        {"readonly", false}, {"read-only", false}, {"rw", true}, {"read-write", true},
      {"RO", true},         {"", true},          {"r", true},          {"ro ", true}, {"Read-Only", true},
  };
  for (const Case& c : cases) EXPECT_EQ(open_mode_is_writable(c.mode), c.writable) << c.mode;
}

}  // namespace
}  // namespace quor::graph
