// Shared fixtures of the engine tests: record builders, engines in memory and
// in temporary database directories, and a reopen that reads the directory
// back the way a restart does.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graph/engine_v2.h"
#include "storage_v2/manifest/manifest_files.h"
#include "storage_v2/manifest/manifest_store.h"
#include "storage_v2/shard/multi_shard.h"

namespace quor::graph::testing {

#define ASSERT_OK(expr)                                              \
  do {                                                               \
    auto&& _s = (expr);                                              \
    ASSERT_TRUE(_s.ok()) << _s.error().message();                    \
  } while (0)

// The value of a GraphResult, failing the test when it is an error.
template <class T>
T value_of(GraphResult<T> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  if (!r.ok()) return T{};
  return std::move(r).value();
}

// Ids as 64-bit values, which the test framework can print (test ids are small).
inline std::vector<uint64_t> small(const std::vector<u128>& ids) {
  return std::vector<uint64_t>(ids.begin(), ids.end());
}

inline EngineNode node(u128 id, std::string type, std::string name, std::string file,
                       std::optional<std::string> metadata = std::nullopt, bool exported = false) {
  EngineNode n;
  n.id = id;
  n.node_type = std::move(type);
  n.name = std::move(name);
  n.file = std::move(file);
  n.metadata = std::move(metadata);
  n.exported = exported;
  return n;
}

inline EngineEdge edge(u128 src, u128 dst, std::string type, std::optional<std::string> metadata = std::nullopt) {
  EngineEdge e;
  e.src = src;
  e.dst = dst;
  e.edge_type = std::move(type);
  e.metadata = std::move(metadata);
  return e;
}

// A fresh directory under the test temp dir, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "engine_XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    if (made != nullptr) path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline GraphResult<std::unique_ptr<GraphEngineV2>> create_disk_engine(const std::filesystem::path& dir,
                                                                      uint16_t shards) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  TRY_ASSIGN(storage::MultiShardStore store, storage::MultiShardStore::create(dir, shards));
  TRY_ASSIGN(storage::ManifestStore manifests, storage::ManifestStore::create(dir));
  return std::make_unique<GraphEngineV2>(std::move(store), std::move(manifests), dir, shards);
}

inline GraphResult<std::unique_ptr<GraphEngineV2>> reopen_disk_engine(const std::filesystem::path& dir) {
  TRY_ASSIGN(auto current, storage::read_record_file<storage::CurrentPointer>(dir / storage::kCurrentFile));
  TRY_ASSIGN(storage::Manifest manifest, storage::ManifestStore::materialize_version(dir, current.version));
  TRY_ASSIGN(auto index, storage::read_record_file<storage::ManifestIndex>(dir / storage::kIndexFile));
  TRY_ASSIGN(storage::ManifestStore manifests,
             storage::ManifestStore::from_state(dir, std::move(manifest), std::move(index)));
  TRY_ASSIGN(storage::MultiShardStore store, storage::MultiShardStore::open(dir, manifests));
  const uint16_t shards = store.shard_count();
  return std::make_unique<GraphEngineV2>(std::move(store), std::move(manifests), dir, shards);
}

// A budget that never flushes on its own.
inline FlushBudget roomy_budget() {
  FlushBudget b;
  b.byte_budget = UINT64_MAX;
  b.node_budget = UINT64_MAX;
  b.memory_pressure = 0.0;
  return b;
}

inline std::unique_ptr<GraphEngineV2> memory_engine() {
  auto engine = GraphEngineV2::in_memory();
  engine->set_flush_budget(roomy_budget());
  return engine;
}

}  // namespace quor::graph::testing
