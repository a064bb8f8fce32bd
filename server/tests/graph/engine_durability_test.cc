// Durability seen from outside the engine: the flush_if_needed thresholds,
// reopening a database in another process, the directory lock against this
// and other processes (the util-linux flock command among them), and the
// sync pass of end_bulk_load.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_test_support.h"
#include "graph/database_dir.h"
#include "storage_v2/manifest/manifest_store.h"
#include "storage_v2/segment/segment.h"
#include "storage_v2/shard/shard.h"

namespace quor::graph {
namespace {

namespace fs = std::filesystem;
using testing::create_disk_engine;
using testing::edge;
using testing::node;
using testing::roomy_budget;
using testing::TempDir;
using testing::value_of;

// ---------------------------------------------------------------- child processes

struct ProcessResult {
  int exit_code = -1;  // -1: killed, timed out or not started
  std::string out;
};

// Reads from fd until end of file or the deadline; false on timeout.
bool read_until_eof(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  char buf[512];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Starts argv with stdout on a pipe, in a process group of its own. Returns
// the pid (or -1) and the read end of the pipe.
pid_t spawn(const std::vector<std::string>& argv, int& out_fd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::dup2(fds[1], STDOUT_FILENO);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  out_fd = fds[0];
  if (pid < 0) ::close(fds[0]);
  return pid;
}

// Runs argv to its end, bounded to 30 seconds (then killed).
ProcessResult run(const std::vector<std::string>& argv) {
  ProcessResult result;
  int fd = -1;
  const pid_t pid = spawn(argv, fd);
  if (pid < 0) return result;
  const bool done = read_until_eof(fd, result.out, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ::close(fd);
  if (!done) ::kill(-pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (done && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

// The reopen probe: exit 0 and "<nodes> <edges>", or 3 when the lock is held.
ProcessResult probe(const fs::path& dir) { return run({ENGINE_REOPEN_PROBE, dir.string()}); }

// ---------------------------------------------------------------- flush_if_needed thresholds

TEST(FlushIfNeeded, EstimateAndThresholdsAtTheirBoundaries) {
  EXPECT_EQ(buffer_estimate(1, 0, 0), 120u);
  EXPECT_EQ(buffer_estimate(0, 1, 0), 74u);
  EXPECT_EQ(buffer_estimate(0, 0, 1), 48u);
  EXPECT_EQ(GraphEngineV2::kFlushIfNeededBytes, 128u * 1024 * 1024);

  struct Case {
    uint64_t nodes, edges, keys;
    bool flush;
  };
  const Case cases[] = {
      {0, 0, 0, false},
      {49'999, 0, 0, false},
      {50'000, 0, 0, true},
      {42, 1'100'104, 1'100'104, true},   // exactly 134,217,728 estimated bytes
      {41, 1'100'104, 1'100'104, false},  // 120 bytes short
      {0, 1'813'744, 14, true},           // exactly 134,217,728
      {0, 1'813'744, 13, false},          // 48 bytes short
      {0, 0, 2'796'203, true},
      {0, 0, 2'796'202, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(flush_needed(c.nodes, c.edges, c.keys), c.flush)
        << c.nodes << " nodes, " << c.edges << " edges, " << c.keys << " keys: estimate "
        << buffer_estimate(c.nodes, c.edges, c.keys);
  }
}

// The node threshold through the engine itself, shard by shard: 50,000 nodes
// spread over four shards (no shard at the threshold) do not flush; 50,000 in
// one shard flush every shard.
TEST(FlushIfNeeded, CountsNodesPerShard) {
  auto engine = testing::memory_engine();
  std::vector<EngineNode> spread;
  for (u128 id = 1; id <= 50'000; ++id) {
    spread.push_back(node(id, "A", "n", "dir" + std::to_string(static_cast<uint64_t>(id % 64)) + "/f"));
  }
  ASSERT_OK(engine->add_nodes(std::move(spread)));
  uint64_t largest = 0;
  for (const ShardDiagnostics& row : engine->shard_diagnostics()) largest = std::max(largest, row.write_buffer_nodes);
  ASSERT_LT(largest, 50'000u) << "the files must spread over several shards";
  ASSERT_OK(engine->flush_if_needed());
  EXPECT_EQ(value_of(engine->node_count()), 0u) << "no shard reached 50,000";

  std::vector<EngineNode> one;
  for (u128 id = 100'001; id <= 150'000; ++id) one.push_back(node(id, "A", "n", "single/dir"));
  ASSERT_OK(engine->add_nodes(std::move(one)));
  ASSERT_OK(engine->flush_if_needed());
  EXPECT_EQ(value_of(engine->node_count()), 100'000u) << "every shard is flushed";
}

// ---------------------------------------------------------------- another process

// Writes through the start-up path, then reads the database back in a new
// process: refused while this process holds the lock, the same counts once it
// is released. Both a plain flush and a finished bulk load (compacted, synced).
TEST(OtherProcess, ReopenSeesTheSameCounts) {
  for (const bool bulk : {false, true}) {
    SCOPED_TRACE(bulk ? "bulk load" : "flush");
    TempDir tmp;
    const fs::path dir = tmp.path() / "db";
    uint64_t nodes = 0, edges = 0;
    {
      auto opened = open_or_create_default(dir);
      ASSERT_TRUE(opened.ok()) << opened.error().message();
      GraphEngineV2& engine = *opened.value().engine;
      engine.set_flush_budget(roomy_budget());
      if (bulk) ASSERT_OK(engine.begin_bulk_load());
      std::vector<EngineNode> batch;
      for (u128 id = 1; id <= 300; ++id) {
        batch.push_back(node(id, id % 2 ? "FUNCTION" : "CLASS", "n", "src/m" + std::to_string(static_cast<uint64_t>(id % 9)) + ".py"));
      }
      ASSERT_OK(engine.add_nodes(std::move(batch)));
      std::vector<EngineEdge> links;
      for (u128 id = 1; id < 300; ++id) links.push_back(edge(id, id + 1, "CALLS"));
      ASSERT_OK(engine.add_edges(std::move(links), false));
      ASSERT_OK(engine.flush());
      ASSERT_OK(engine.delete_node(5));
      ASSERT_OK(engine.delete_edge(10, 11, "CALLS"));
      ASSERT_OK(bulk ? engine.end_bulk_load() : engine.flush());
      nodes = value_of(engine.node_count());
      edges = value_of(engine.edge_count());
      EXPECT_EQ(nodes, 299u);

      const auto again = open_or_create_default(dir);
      ASSERT_FALSE(again.ok()) << "a second open in this process";
      EXPECT_EQ(again.error().kind(), ErrorKind::DatabaseLocked);
      EXPECT_EQ(probe(dir).exit_code, 3) << "another process is refused while the lock is held";
    }
    const ProcessResult reopened = probe(dir);
    ASSERT_EQ(reopened.exit_code, 0) << reopened.out;
    EXPECT_EQ(reopened.out, std::to_string(nodes) + " " + std::to_string(edges) + "\n");
  }
}

// A lock held by the flock command (another process, flock(2) on "LOCK")
// refuses the database here and in a third process, and lets go once the
// holder is gone.
TEST(OtherProcess, FlockCommandHoldsTheLock) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "db";
  ASSERT_TRUE(open_or_create_default(dir).ok());
  // -o: the lock stays with flock itself, not with the shell it runs, so it
  // ends exactly when flock is reaped.
  int fd = -1;
  const pid_t holder = spawn({"flock", "-o", (dir / "LOCK").string(), "sh", "-c", "echo held; exec sleep 30"}, fd);
  ASSERT_GT(holder, 0);
  std::string said;
  char buf[16];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (said.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    said.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const bool holding = said == "held\n";

  const auto here = acquire_db_lock(dir);
  const auto opened = open_or_create_default(dir);
  const ProcessResult other = holding ? probe(dir) : ProcessResult{};
  ::kill(-holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);

  ASSERT_TRUE(holding) << "flock did not take the lock: " << said;
  ASSERT_FALSE(here.ok());
  EXPECT_EQ(here.error().kind(), ErrorKind::DatabaseLocked);
  EXPECT_EQ(here.error().message(), GraphError::database_locked((dir / "LOCK").string()).message());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind(), ErrorKind::DatabaseLocked);
  EXPECT_EQ(other.exit_code, 3);

  EXPECT_TRUE(acquire_db_lock(dir).ok()) << "released with its holder";
  EXPECT_EQ(probe(dir).exit_code, 0);
}

// ---------------------------------------------------------------- sync pass of end_bulk_load

// A bulk load over several shards with edits after the checkpoint, watched
// through the sync function.
class SyncPass : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = create_disk_engine(tmp.path(), 3);
    ASSERT_TRUE(made.ok()) << made.error().message();
    engine = std::move(made).value();
    engine->set_flush_budget(roomy_budget());
    ASSERT_OK(engine->add_nodes({node(100, "F", "old", "keep/old.py")}));
    ASSERT_OK(engine->flush());
    ASSERT_OK(engine->begin_bulk_load());
    for (uint64_t round = 0; round < 3; ++round) {
      std::vector<EngineNode> nodes;
      std::vector<EngineEdge> edges;
      for (uint64_t i = 1; i <= 40; ++i) {
        const u128 id = round * 1000 + i;
        nodes.push_back(node(id, "F", "n", "pkg" + std::to_string(i % 7) + "/f.py"));
        if (i > 1) edges.push_back(edge(id, id - 1, "CALLS"));
      }
      ASSERT_OK(engine->add_nodes(std::move(nodes)));
      ASSERT_OK(engine->add_edges(std::move(edges), false));
      ASSERT_OK(engine->flush());
    }
    ASSERT_OK(engine->delete_node(100));
    ASSERT_OK(engine->flush());
    engine->set_sync_function([this](const fs::path& p) -> GraphStatus {
      synced.push_back(p);
      if (p == fail_on) return common::fail(GraphError::io_message("injected sync failure"));
      return {};
    });
  }

  // What the pass must reach for the current version, found from the files
  // on disk: every segment file the manifest lists, the newest full manifest
  // at or below the current version and every edit after it, the index, the
  // shard directories, "manifests" and the database directory.
  std::set<fs::path> expected_targets() const {
    const fs::path& root = tmp.path();
    const storage::Manifest& m = engine->manifests().manifest;
    std::set<fs::path> out;
    for (const storage::SegmentList* list :
         {&m.node_segments, &m.edge_segments, &m.l1_node_segments, &m.l1_edge_segments}) {
      for (const storage::SegmentDescriptor& d : **list) {
        const fs::path file = storage::segment_path(root, d.segment_id, d.shard_id, d.segment_type);
        EXPECT_TRUE(fs::is_regular_file(file)) << file;
        out.insert(file);
        out.insert(file.parent_path());
      }
    }
    uint64_t checkpoint = 0;
    for (const auto& entry : fs::directory_iterator(root / "manifests")) {
      const fs::path name = entry.path().filename();
      if (name.extension() != ".json") continue;
      const std::string stem = name.stem().string();
      if (stem.empty() || stem.find_first_not_of("0123456789") != std::string::npos) continue;
      const uint64_t v = std::stoull(stem);
      if (v <= m.version) checkpoint = std::max(checkpoint, v);
    }
    EXPECT_GT(checkpoint, 0u);
    out.insert(storage::ManifestStore::manifest_path(root, checkpoint));
    for (uint64_t v = checkpoint + 1; v <= m.version; ++v) {
      const fs::path edit = storage::ManifestStore::edit_path(root, v);
      EXPECT_TRUE(fs::is_regular_file(edit)) << edit;
      out.insert(edit);
    }
    out.insert(root / "manifest_index.json");
    out.insert(root / "manifests");
    out.insert(root);
    return out;
  }

  TempDir tmp;
  std::unique_ptr<GraphEngineV2> engine;
  std::vector<fs::path> synced;
  fs::path fail_on;
};

TEST_F(SyncPass, EndBulkLoadSyncsEveryFileOfTheCurrentVersionOnce) {
  ASSERT_OK(engine->end_bulk_load());
  const std::set<fs::path> expected = expected_targets();
  const std::set<fs::path> got(synced.begin(), synced.end());
  EXPECT_EQ(got, expected);
  EXPECT_EQ(synced.size(), got.size()) << "each target once";
  EXPECT_GT(engine->manifests().manifest.version, 1u);
  EXPECT_EQ(synced.back(), tmp.path()) << "the database directory comes last";
  for (const fs::path& p : synced) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_FALSE(engine->manifests().skip_sync);
}

// The end of a bulk load keeps the version it published alone: the older
// versions of the load, their manifest temporaries and the segments only
// they named are gone.
TEST_F(SyncPass, EndBulkLoadKeepsOnlyItsOwnVersion) {
  ASSERT_OK(engine->end_bulk_load());
  const storage::ManifestStore& m = engine->manifests();
  ASSERT_EQ(m.manifest_index.snapshots.size(), 1u);
  EXPECT_EQ(m.manifest_index.snapshots.front().version, m.manifest.version);
  std::set<fs::path> live;
  for (const storage::SegmentList* list : {&m.manifest.node_segments, &m.manifest.edge_segments,
                                           &m.manifest.l1_node_segments, &m.manifest.l1_edge_segments}) {
    for (const storage::SegmentDescriptor& d : **list)
      live.insert(storage::segment_path(tmp.path(), d.segment_id, d.shard_id, d.segment_type));
  }
  EXPECT_FALSE(live.empty());
  for (const auto& e : fs::recursive_directory_iterator(tmp.path() / "segments")) {
    if (e.path().extension() == ".seg") EXPECT_TRUE(live.contains(e.path())) << e.path();
  }
  for (const auto& e : fs::directory_iterator(tmp.path() / "manifests"))
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  EXPECT_EQ(value_of(engine->node_count()), 120u);
}

// A version a reader holds stays loadable through the end of a bulk load.
TEST_F(SyncPass, EndBulkLoadKeepsAHeldVersion) {
  const uint64_t held = engine->manifests().manifest.version;
  {
    const SnapshotGuard reader = engine->snapshot();
    ASSERT_OK(engine->end_bulk_load());
    EXPECT_GT(engine->manifests().manifest_index.snapshots.size(), 1u);
    EXPECT_TRUE(engine->manifests().load_manifest(held).ok());
  }
  EXPECT_EQ(value_of(engine->node_count()), 120u);
}

TEST_F(SyncPass, AFailedTargetFailsThePassAfterAllOthers) {
  const uint64_t version = engine->manifests().manifest.version;
  fail_on = tmp.path() / "manifest_index.json";
  const GraphStatus status = engine->end_bulk_load();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::Io);
  EXPECT_NE(status.error().message().find("injected sync failure"), std::string::npos);
  EXPECT_TRUE(engine->manifests().skip_sync) << "sync stays off until a pass succeeds";
  EXPECT_EQ(std::set<fs::path>(synced.begin(), synced.end()), expected_targets());
  EXPECT_GT(engine->manifests().manifest.version, version) << "the compaction before the pass stays done";

  synced.clear();
  fail_on.clear();
  ASSERT_OK(engine->end_bulk_load());
  EXPECT_EQ(std::set<fs::path>(synced.begin(), synced.end()), expected_targets());
  EXPECT_FALSE(engine->manifests().skip_sync);
}

// The segment files under "gc" (the collected ones not deleted yet).
size_t collected_files(const fs::path& root) {
  size_t count = 0;
  if (!fs::exists(root / "gc")) return 0;
  for (const auto& e : fs::recursive_directory_iterator(root / "gc")) count += e.path().extension() == ".seg";
  return count;
}

// A compaction inside the load returns while the files it collected are
// still being deleted; the load's end waits for that deletion and deletes
// its own at once, and so does a compaction after the load.
TEST_F(SyncPass, CompactionsInsideTheLoadDeleteTheirCollectedFilesBesideTheRequests) {
  // Compactions until old versions' segments fall out of the kept ones.
  for (uint64_t round = 0; round < 4; ++round) {
    ASSERT_OK(engine->add_nodes({node(5000 + round, "F", "m", "more/m.py")}));
    ASSERT_OK(engine->flush());
    ASSERT_OK(engine->compact());
  }
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> held{0};
  std::atomic<bool> waited_out{false};
  engine->set_purge_hook([released, &held, &waited_out] {
    ++held;
    // Generous: the test releases it as soon as compact() has returned.
    if (released.wait_for(std::chrono::seconds(120)) != std::future_status::ready) waited_out = true;
  });
  ASSERT_OK(engine->add_nodes({node(6000, "F", "m", "more/m.py")}));
  ASSERT_OK(engine->flush());
  ASSERT_OK(engine->compact());
  EXPECT_GT(collected_files(tmp.path()), 0u) << "the deletion is held, so the collected files are there";
  {
    // What runs before the directory goes (a drop of the database, the
    // server's last flush) waits for the deletion too. A wait that returns
    // while it is held is seen here; on a slow machine this only finds less.
    std::promise<void> waited;
    std::future<void> done = waited.get_future();
    std::thread waiter([&] {
      engine->wait_for_background_writes();
      waited.set_value();
    });
    EXPECT_NE(done.wait_for(std::chrono::milliseconds(300)), std::future_status::ready)
        << "the wait returned while the deletion was held";
    release.set_value();
    waiter.join();
    EXPECT_EQ(collected_files(tmp.path()), 0u);
  }
  ASSERT_OK(engine->end_bulk_load());
  EXPECT_FALSE(waited_out) << "compact() waited for the deletion it started";
  EXPECT_GE(held.load(), 1);
  EXPECT_EQ(collected_files(tmp.path()), 0u);
  EXPECT_EQ(value_of(engine->node_count()), 125u);

  // Outside a load the compaction deletes them itself.
  const int held_before = held.load();
  ASSERT_OK(engine->add_nodes({node(7000, "F", "m", "more/m.py")}));
  ASSERT_OK(engine->flush());
  for (int i = 0; i < 4; ++i) ASSERT_OK(engine->compact());
  EXPECT_EQ(held.load(), held_before);
  EXPECT_EQ(collected_files(tmp.path()), 0u);
}

}  // namespace
}  // namespace quor::graph
