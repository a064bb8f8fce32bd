/*
 * Runs graph databases on real temporary directories and checks their lock, creation, reopening,
 * version files and handling by the database manager. Most tests build a state on disk, drop the
 * engine or lock by leaving a scope, then open the directory again and compare both the answers
 * and the files. The scopes matter: what open_or_create_default returns keeps the directory locked
 * for as long as it lives. Where opening must be refused, the tests also check that the files
 * already there were left as they were.
 */
#include "graph/database_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "database/database_manager.h"
#include "graph/engine_v2.h"
#include "storage_v2/manifest/manifest_files.h"
#include "storage_v2/manifest/manifest_index.h"
#include "storage_v2/shard/multi_shard.h"
#include "temp_dir.h"

namespace quor::graph {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Binary mode keeps the bytes as they are, which the before-and-after comparisons rely on. A file
// that can't be opened reads as empty text.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the whole content. The parent directory must exist already, since the stream doesn't
// create it.
void write_text(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Tries the lock in a child process; true when the child got it.
bool child_gets_lock(const fs::path& dir) {
  const pid_t pid = ::fork();
  // The child leaves through _exit, so it runs neither the exit handlers nor the stream flushes it
  // inherited, which would repeat the parent's test output.
  if (pid == 0) {
    const bool got = acquire_db_lock(dir).ok();
    ::_exit(got ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal counts as not having got the lock.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The name comes from the id, so node(2, ...) is "f2", which the reopen test looks for. The id is
// cut to 64 bits because std::to_string takes no 128-bit type.
EngineNode node(u128 id, const std::string& file) {
  EngineNode n;
  n.id = id;
  n.node_type = "FUNCTION";
  n.name = "f" + std::to_string(static_cast<uint64_t>(id));
  n.file = file;
  return n;
}

// Neither "a" nor "b" exists at first, so taking the lock must also create the directories.
TEST(DbLock, SecondOpenInTheSameProcessIsRefused) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "a" / "b";
  auto first = acquire_db_lock(dir);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(fs::exists(dir / "LOCK"));

  const auto second = acquire_db_lock(dir);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().kind(), ErrorKind::DatabaseLocked);
  EXPECT_EQ(second.error().message(), GraphError::database_locked((dir / "LOCK").string()).message());
  EXPECT_NE(second.error().message().find(dir.string() + "/LOCK"), std::string::npos);
  // The message must not advise removing the file: a LOCK file left behind blocks nobody, so a
  // refusal means that someone holds the lock now.
  EXPECT_EQ(second.error().message().find("remove"), std::string::npos);

  *first = DbLock{};
  // Assigning an empty DbLock over the held one released it, without waiting for the end of the
  // scope.
  EXPECT_TRUE(acquire_db_lock(dir).ok());
}

TEST(DbLock, AnotherProcessIsRefusedUntilTheHolderLetsGo) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "db";
  {
    auto held = acquire_db_lock(dir);
    ASSERT_TRUE(held.ok());
    // The child starts as a copy of the holder, with its open descriptors, and its own attempt
    // must still be refused.
    EXPECT_FALSE(child_gets_lock(dir));
  }
  // The LOCK file stays behind but no longer blocks.
  EXPECT_TRUE(fs::exists(dir / "LOCK"));
  EXPECT_TRUE(child_gets_lock(dir));
}

// Taking the lock must open the file without truncating it. The lock itself is a temporary here
// and is gone before the content is read.
TEST(DbLock, KeepsTheContentOfAnExistingLockFile) {
  TempDir tmp;
  write_text(tmp.path() / "LOCK", "pid 42");
  ASSERT_TRUE(acquire_db_lock(tmp.path()).ok());
  EXPECT_EQ(read_text(tmp.path() / "LOCK"), "pid 42");
}

TEST(DbLock, UncreatableDirectoryIsIo) {
  TempDir tmp;
  write_text(tmp.path() / "file", "x");
  // A regular file stands where a parent directory is needed, so creation fails whatever rights
  // the test runs with.
  const auto got = acquire_db_lock(tmp.path() / "file" / "db");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::Io);
}

// Creating a database also makes the missing parent directories and leaves a complete, empty
// version 1 on disk, with one segment directory for each shard.
TEST(DatabaseDir, CreateLaysOutVersionOneWithTheSuggestedShardCount) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "missing" / "db";
  auto engine = create_engine_at(dir);
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  for (const char* entry : {"db_config.json", "current.json", "manifest_index.json", "manifests/000001.json", "gc"}) {
    EXPECT_TRUE(fs::exists(dir / entry)) << entry;
  }
  const auto config = storage::DatabaseConfig::parse(read_text(dir / "db_config.json"));
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->shard_count, suggested_shard_count());
  for (uint16_t s = 0; s < config->shard_count; ++s) {
    // Directory names have at least two digits: shard 3 is "03" and shard 12 is "12".
    EXPECT_TRUE(fs::is_directory(dir / "segments" / (s < 10 ? "0" + std::to_string(s) : std::to_string(s))));
  }
  const auto current = storage::read_record_file<storage::CurrentPointer>(dir / "current.json");
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(current->version, 1u);
  EXPECT_EQ(*(*engine)->node_count(), 0u);
}

TEST(DatabaseDir, OpenOrCreateCreatesThenReopensWithTheData) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "db";
  {
    auto opened = open_or_create_default(dir);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    GraphEngineV2& engine = *opened->engine;
    ASSERT_TRUE(engine.add_nodes({node(1, "src/a.cc"), node(2, "src/b.cc"), node(3, "lib/c.cc")}).ok());
    // Flushed before the scope ends, so the reopened engine has to find the three nodes on disk.
    ASSERT_TRUE(engine.flush().ok());
    EXPECT_FALSE(acquire_db_lock(dir).ok());
  }
  // Kept to show that a reopen doesn't rewrite the configuration.
  const std::string config_before = read_text(dir / "db_config.json");
  auto reopened = open_or_create_default(dir);
  ASSERT_TRUE(reopened.ok()) << reopened.error().message();
  EXPECT_EQ(*reopened->engine->node_count(), 3u);
  const auto got = reopened->engine->get_node(2);
  ASSERT_TRUE(got.ok());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->name, "f2");
  EXPECT_EQ(read_text(dir / "db_config.json"), config_before);
}

// A clear removes the version pointer first and creation writes it last, so
// a kill in between leaves "db_config.json" without "current.json". Each
// moment of an interrupted clear must reopen as an empty store, never as a
// database that cannot be opened.
TEST(DatabaseDir, AnInterruptedClearOrCreationReopensEmpty) {
  struct Case {
    const char* name;
    bool keep_segments;      // the kill came before the data directories went
    bool left_temporaries;   // the re-creation had begun writing its files
  };
  // The first case drops only the pointer and keeps the old data files, which must not bring the
  // two nodes back. The second removes all storage files. The third adds half-written temporaries,
  // which must not stop the new creation.
  for (const Case c : {Case{"pointer removed", true, false}, Case{"everything removed", false, false},
                       Case{"re-creation cut short", false, true}}) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "db";
    {
      auto opened = open_or_create_default(dir);
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      ASSERT_TRUE(opened->engine->add_nodes({node(1, "src/a.cc"), node(2, "src/b.cc")}).ok());
      ASSERT_TRUE(opened->engine->flush().ok());
    }
    if (c.keep_segments) {
      fs::remove(dir / "current.json");
    } else {
      GraphEngineV2::remove_storage_files(dir);
    }
    if (c.left_temporaries) {
      // A clear's re-creation that failed (a full disk) or was killed while
      // it wrote the new pointer and index leaves their temporaries behind.
      write_text(dir / "current.tmp", "");
      write_text(dir / "manifest_index.tmp", "");
    }
    // remove_storage_files must leave this file in place, as it is what marks the directory as a
    // database when the pointer is gone.
    ASSERT_TRUE(fs::exists(dir / "db_config.json")) << c.name;
    auto reopened = open_or_create_default(dir);
    ASSERT_TRUE(reopened.ok()) << c.name << ": " << reopened.error().message();
    EXPECT_EQ(*reopened->engine->node_count(), 0u) << c.name;
    EXPECT_TRUE(fs::exists(dir / "current.json")) << c.name;
    // An empty count alone isn't enough: the recovered store must also accept and flush new nodes.
    ASSERT_TRUE(reopened->engine->add_nodes({node(3, "src/c.cc")}).ok());
    ASSERT_TRUE(reopened->engine->flush().ok());
  }
  // A "db_config.json" that this server did not write is left alone.
  TempDir tmp;
  // This directory also has a configuration and no pointer, like an interrupted clear. Since the
  // configuration can't be read as one, opening must fail before anything is removed.
  write_text(tmp.path() / "db_config.json", "not ours");
  fs::create_directories(tmp.path() / "segments" / "keep");
  EXPECT_FALSE(open_or_create_default(tmp.path()).ok());
  EXPECT_TRUE(fs::exists(tmp.path() / "segments" / "keep"));
  EXPECT_EQ(read_text(tmp.path() / "db_config.json"), "not ours");
}

TEST(DatabaseDir, DeletedNodesStayHiddenAfterReopen) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "db";
  {
    auto engine = create_engine_at(dir);
    ASSERT_TRUE(engine.ok());
    ASSERT_TRUE((*engine)->add_nodes({node(1, "src/a.cc"), node(2, "src/a.cc")}).ok());
    // The nodes are flushed before the delete, so the delete applies to a node already on disk,
    // and the second flush has to store it. Both nodes share a file, which shows that only the
    // given id is hidden.
    ASSERT_TRUE((*engine)->flush().ok());
    ASSERT_TRUE((*engine)->delete_node(1).ok());
    ASSERT_TRUE((*engine)->flush().ok());
  }
  auto engine = open_engine_at(dir);
  ASSERT_TRUE(engine.ok()) << engine.error().message();
  EXPECT_FALSE(*(*engine)->node_exists(1));
  EXPECT_TRUE(*(*engine)->node_exists(2));
}

TEST(DatabaseDir, LegacyDirectoryIsRefusedAndLeftAlone) {
  TempDir tmp;
  // "nodes.bin" decides, with or without a "db_config.json" beside it, so a configuration can't
  // make an old directory pass for a current one.
  for (const bool with_config : {false, true}) {
    const fs::path dir = tmp.path() / (with_config ? "with_config" : "plain");
    fs::create_directories(dir);
    write_text(dir / "nodes.bin", "old");
    if (with_config) write_text(dir / "db_config.json", "{\"shard_count\": 1}");
    const auto got = open_or_create_default(dir);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(),
              "Invalid file format: Legacy v1 database detected (nodes.bin). Please re-analyze to create a v2 "
              "database.");
    EXPECT_FALSE(fs::exists(dir / "current.json"));
    EXPECT_TRUE(acquire_db_lock(dir).ok());  // released on the refusal
  }
}

// Directory names that a database uses itself, "manifests" and "segments", don't make a directory
// a database when there is no configuration.
TEST(DatabaseDir, ForeignNonEmptyDirectoryIsNotTurnedIntoADatabase) {
  TempDir tmp;
  for (const char* entry : {"notes.txt", "manifests", "segments"}) {
    const fs::path dir = tmp.path() / entry / "project";
    fs::create_directories(dir);
    if (std::string(entry) == "notes.txt") {
      write_text(dir / entry, "mine");
    } else {
      fs::create_directories(dir / entry / "keep");
    }
    const auto got = open_or_create_default(dir);
    ASSERT_FALSE(got.ok()) << entry;
    EXPECT_EQ(got.error().kind(), ErrorKind::Io);
    EXPECT_FALSE(fs::exists(dir / "db_config.json")) << entry;
    EXPECT_FALSE(fs::exists(dir / "current.json")) << entry;
    EXPECT_TRUE(fs::exists(dir / entry)) << entry;
  }
  // A directory holding only a LOCK file is as good as empty.
  const fs::path locked_only = tmp.path() / "lock_only";
  // Creates the directory with its LOCK file, then lets go at the end of the statement, so that
  // the open below can take the lock.
  ASSERT_TRUE(acquire_db_lock(locked_only).ok());
  EXPECT_TRUE(open_or_create_default(locked_only).ok());
}

// The pointer exists but the configuration doesn't. Creation has to notice this before it writes
// its first file, or it would replace a pointer to version 7.
TEST(DatabaseDir, CreationOverAnExistingPointerIsRefused) {
  TempDir tmp;
  write_text(tmp.path() / "current.json", "{\"version\": 7}");
  const auto got = open_or_create_default(tmp.path());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "IO error: Database already exists at path");
  EXPECT_FALSE(fs::exists(tmp.path() / "db_config.json"));
  EXPECT_EQ(read_text(tmp.path() / "current.json"), "{\"version\": 7}");
}

TEST(LoadManifestIndex, FreshDatabaseStartsSegmentsAtOne) {
  TempDir tmp;
  // The engine is a temporary and is destroyed here, before the files are loaded below.
  ASSERT_TRUE(create_engine_at(tmp.path()).ok());
  auto state = load_manifest_index(tmp.path());
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(state->manifest.version, 1u);
  EXPECT_EQ(state->next_segment_id.load(), 1u);
  EXPECT_FALSE(state->skip_sync);
  EXPECT_EQ(state->checkpoint_interval, 32u);
}

TEST(LoadManifestIndex, StaleIndexIsRebuiltFromFullManifests) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  ASSERT_TRUE(create_engine_at(dir).ok());
  // The index as it was at version 1, put back later to make it stale.
  const std::string index_v1 = read_text(dir / "manifest_index.json");
  {
    auto state = load_manifest_index(dir);
    ASSERT_TRUE(state.ok());
    auto next = storage::Manifest::next_version(state->manifest, {}, {}, std::nullopt);
    ASSERT_TRUE(next.ok());
    ASSERT_TRUE(state->commit_manifest(std::move(*next)).ok());
    // Version 2 above is stored as a full manifest, while version 3 is only an edit on top of it.
    storage::ManifestEdit edit;
    edit.version = 3;
    edit.parent_version = 2;
    ASSERT_TRUE(state->commit_edit(std::move(edit), {}, {}).ok());
  }
  write_text(dir / "manifest_index.json", index_v1);  // lags behind "current.json"
  write_text(dir / "manifests" / "notes.json", "{}");  // not a version: skipped

  auto state = load_manifest_index(dir);
  ASSERT_TRUE(state.ok()) << state.error().message();
  // The current state follows "current.json" through the edit to version 3, even though the index
  // stops at 2.
  EXPECT_EQ(state->manifest.version, 3u);
  // Only full manifests are folded in: the edit of version 3 adds nothing.
  EXPECT_EQ(state->manifest_index.latest_version, 2u);
  // The two snapshots are the full manifests of versions 1 and 2.
  EXPECT_EQ(state->manifest_index.snapshots.size(), 2u);
  // The rebuilt index must also be written back, not just held in memory.
  const auto on_disk = storage::read_record_file<storage::ManifestIndex>(dir / "manifest_index.json");
  ASSERT_TRUE(on_disk.ok());
  EXPECT_EQ(on_disk->latest_version, 2u);
}

TEST(LoadManifestIndex, MissingAndMalformedStateFiles) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  ASSERT_TRUE(create_engine_at(dir).ok());
  const std::string index = read_text(dir / "manifest_index.json");

  // A missing index is an error, unlike a stale one, which is rebuilt.
  fs::remove(dir / "manifest_index.json");
  auto got = load_manifest_index(dir);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::Io);

  // Half of the text leaves the JSON unclosed. The file can be read, so the kind is Json and not
  // Io.
  write_text(dir / "manifest_index.json", index.substr(0, index.size() / 2));
  got = load_manifest_index(dir);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::Json);

  // The good index goes back first, so that the next two failures can come only from
  // "current.json".
  write_text(dir / "manifest_index.json", index);
  // A complete object followed by more text is refused as well.
  write_text(dir / "current.json", "{\"version\": 1} trailing");
  got = load_manifest_index(dir);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::Json);

  fs::remove(dir / "current.json");
  got = load_manifest_index(dir);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), ErrorKind::Io);
}

TEST(InMemoryEngine, TouchesNoFile) {
  TempDir tmp;
  const fs::path cwd = fs::current_path();
  // With the working directory inside the empty temporary one, a file written under a relative
  // path would show up in the check at the end.
  fs::current_path(tmp.path());
  {
    auto engine = GraphEngineV2::in_memory();
    ASSERT_TRUE(engine->add_nodes({node(1, "a.cc")}).ok());
    ASSERT_TRUE(engine->flush().ok());
    EXPECT_EQ(*engine->node_count(), 1u);
  }
  // The working directory belongs to the whole process, so it is put back for the tests that
  // follow.
  fs::current_path(cwd);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(EngineFactory, NamedDatabasesAreNotReopenedAfterARestart) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  {
    DatabaseManager manager(data);
    ASSERT_TRUE(manager.create_database("proj", false).ok());
    ASSERT_TRUE(manager.create_database("scratch", true).ok());
    auto db = manager.attach("proj");
    ASSERT_TRUE(db.ok());
    {
      // The write lock is held in a scope of its own, so it is released before the database is
      // detached and listed.
      std::unique_lock write((*db)->store_lock());
      ASSERT_TRUE((*db)->store().add_nodes({node(1, "a.cc")}).ok());
      ASSERT_TRUE((*db)->store().flush().ok());
    }
    manager.detach(*db);
    const auto rows = manager.list_databases();
    ASSERT_TRUE(rows.ok());
    const std::vector<DatabaseInfo> expected{{"proj", 1, 0, 0, false}, {"scratch", 0, 0, 0, true}};
    EXPECT_EQ(*rows, expected);
    EXPECT_FALSE(fs::exists(data / "scratch.quor"));
  }
  // The first manager is gone by now, and a new one on the same directory stands for the restarted
  // server. It doesn't know "proj", yet the files are still there, so creating it again fails and
  // must not add it to the list.
  DatabaseManager restarted(data);
  const GraphStatus again = restarted.create_database("proj", false);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "IO error: Database already exists at path");
  EXPECT_TRUE(fs::exists(data / "proj.quor" / "current.json"));
  EXPECT_TRUE(restarted.list_databases()->empty());
}

TEST(EngineFactory, FailedDefaultLoadRegistersNothing) {
  TempDir tmp;
  // The old-format file makes the default load fail.
  write_text(tmp.path() / "nodes.bin", "old");
  DatabaseManager manager(tmp.path() / "data");
  // Marks the database as loading, as it must be before the load runs. A failed load has to clear
  // that mark too, and get_or_wait then reports the database as not found.
  manager.begin_load(kDefaultDatabase);
  load_default_database(tmp.path(), manager);
  EXPECT_FALSE(manager.is_loading(kDefaultDatabase));
  const auto got = manager.get_or_wait(kDefaultDatabase);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "Database 'default' not found");
}

}  // namespace
}  // namespace quor::graph
