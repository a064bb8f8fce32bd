// Crash safety of the serial batch commit: a child process commits batches
// in a loop (compacting now and then) and is killed at random moments; after
// each kill the store reopens and holds every acknowledged batch, and no
// batch shows half.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>

#include "multi_shard_test_support.h"
#include "storage_v2/snapshot/read_snapshot.h"

namespace quor::storage {
namespace {

using namespace testing_support;

constexpr int kFiles = 3;
constexpr int kNodesPerBatch = 10;
constexpr int kKills = 8;

std::string batch_file(uint64_t n) { return "dir" + std::to_string(n % kFiles) + "/file.rs"; }

// The child's failure, told on its stderr, ends it with code.
[[noreturn]] void child_fails(int code, const char* step, uint64_t n, const GraphError& error) {
  std::fprintf(stderr, "%s %llu failed: %s\n", step, static_cast<unsigned long long>(n), error.message().c_str());
  _exit(code);
}

// Batch n replaces its file with ten nodes (ids n*100 + k) chained by edges.
void commit_batch(MultiShardStore& store, ManifestStore& ms, uint64_t n) {
  std::vector<NodeRecord> nodes;
  std::vector<EdgeRecord> edges;
  for (int k = 0; k < kNodesPerBatch; ++k) {
    const u128 id = static_cast<u128>(n) * 100 + k;
    nodes.push_back(testing_support::node(id, "FUNCTION", "f" + std::to_string(k), batch_file(n)));
    if (k > 0) edges.push_back(testing_support::edge(id - 1, id, "CALLS"));
  }
  auto r = store.ingest(ms, std::move(nodes), std::move(edges), {batch_file(n)}, {}, {});
  if (!r.ok()) child_fails(3, "batch", n, r.error());
}

GraphResult<std::pair<MultiShardStore, ManifestStore>> open_db(const fs::path& dir) {
  TRY_ASSIGN(ManifestStore ms, load_manifest_store(dir));
  TRY_ASSIGN(MultiShardStore store, MultiShardStore::open(dir, ms));
  store.install_tombstones(ms.tombstones);
  return std::pair{std::move(store), std::move(ms)};
}

// A killed process loses no written page, so syncing is not what keeps the
// batches; rounds alternate between syncing and the bulk-load mode that
// defers it (and lets more kills land mid-write).
[[noreturn]] void run_child(const fs::path& dir, uint64_t first_batch, int ack_fd, bool skip_sync) {
  auto db = open_db(dir);
  if (!db.ok()) _exit(2);
  auto& [store, ms] = db.value();
  ms.skip_sync = skip_sync;
  for (uint64_t n = first_batch;; ++n) {
    commit_batch(store, ms, n);
    if (::write(ack_fd, &n, sizeof n) != sizeof n) _exit(4);
    // Kills also land inside compactions, as in a bulk load.
    if (n % 5 == 0) {
      auto compacted = store.compact(ms, 4);
      if (!compacted.ok()) child_fails(5, "compaction after batch", n, compacted.error());
    }
  }
}

class IngestCrashTest : public DbTest {};

TEST_F(IngestCrashTest, AcknowledgedBatchesSurviveKills) {
  create(4);
  store_.reset();
  manifest_.reset();
  std::mt19937 rng(20261215);
  std::uniform_int_distribution<int> pause_ms(30, 150);
  std::map<int, uint64_t> last_acked;  // file -> newest acknowledged batch
  uint64_t next_batch = 1;
  uint64_t total_acked = 0;

  for (int round = 0; round < kKills; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      run_child(dir(), next_batch, fds[1], round % 2 == 1);
    }
    ::close(fds[1]);
    const auto acknowledge = [&](uint64_t n) {
      last_acked[static_cast<int>(n % kFiles)] = std::max(last_acked[static_cast<int>(n % kFiles)], n);
      next_batch = std::max(next_batch, n + 1);
      ++total_acked;
    };
    // The kill comes a random moment after the child's first acknowledged
    // batch, however long opening the database takes on a slow or busy
    // machine; a child that dies before it shows up in its exit status.
    uint64_t n = 0;
    if (::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) acknowledge(n);
    ::usleep(static_cast<useconds_t>(pause_ms(rng)) * 1000);
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended on its own with status " << WEXITSTATUS(status);
    while (::read(fds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n)) acknowledge(n);
    ::close(fds[0]);

    auto db = open_db(dir());
    ASSERT_TRUE(db.ok()) << "round " << round << ": " << db.error().message();
    auto& [store, ms] = db.value();
    auto nodes = read_snapshot::nodes_by_type_file(store.segment_source(), ReadSnapshot::of(ms.manifest, ms.tombstones),
                                                   std::nullopt, std::nullopt);
    ASSERT_TRUE(nodes.ok()) << nodes.error().message();
    std::map<int, std::map<uint64_t, int>> per_file;  // file -> batch -> live nodes
    for (const NodeRecord& rec : nodes.value()) {
      const uint64_t batch = static_cast<uint64_t>(rec.id / 100);
      ASSERT_EQ(rec.file, batch_file(batch));
      ++per_file[static_cast<int>(batch % kFiles)][batch];
    }
    for (const auto& [file, batches] : per_file) {
      // Each file shows exactly one whole batch: the newest committed one.
      ASSERT_EQ(batches.size(), 1u) << "round " << round << " file " << file;
      EXPECT_EQ(batches.begin()->second, kNodesPerBatch);
      EXPECT_GE(batches.begin()->first, last_acked[file]) << "round " << round << " file " << file;
      next_batch = std::max(next_batch, batches.begin()->first + 1);
    }
    for (const auto& [file, acked] : last_acked) EXPECT_TRUE(per_file.contains(file)) << "file " << file;
    auto edges = read_snapshot::all_edges(store.segment_source(), ReadSnapshot::of(ms.manifest, ms.tombstones));
    ASSERT_TRUE(edges.ok());
    EXPECT_EQ(edges.value().size(), per_file.size() * (kNodesPerBatch - 1));
  }
  EXPECT_GT(total_acked, 0u);
  RecordProperty("acknowledged_batches", static_cast<int>(total_acked));
}

}  // namespace
}  // namespace quor::storage
