// Fixtures of the multi-shard store tests: a database directory with both
// stores, reopening it from its files, and file paths that land in a chosen
// shard.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "manifest_test_support.h"
#include "segment_test_records.h"
#include "storage_v2/manifest/manifest_files.h"
#include "storage_v2/manifest/manifest_index.h"
#include "storage_v2/manifest/manifest_store.h"
#include "storage_v2/shard/multi_shard.h"

namespace quor::storage::testing_support {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A file path whose directory the planner puts into shard s.
inline std::string file_in_shard(const ShardPlanner& planner, uint16_t s, std::string_view name = "f.rs",
                                 int salt = 0) {
  for (int i = salt * 1000;; ++i) {
    const std::string dir = "dir" + std::to_string(i);
    if (planner.shard_for_file(dir + "/x") == s) return dir + "/" + std::string(name);
  }
}

// The manifest store of an existing directory, as the engine's loader reads
// it: the pointer's version rebuilt from its files, the index, the seed.
inline GraphResult<ManifestStore> load_manifest_store(const fs::path& root) {
  TRY_ASSIGN(const CurrentPointer ptr, read_record_file<CurrentPointer>(root / kCurrentFile));
  TRY_ASSIGN(Manifest m, ManifestStore::materialize_version(root, ptr.version));
  TRY_ASSIGN(ManifestIndex index, read_record_file<ManifestIndex>(root / kIndexFile));
  return ManifestStore::from_state(root, std::move(m), std::move(index));
}

// A fresh database directory with a new multi-shard store and manifest store.
class DbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "multi_shard_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Creates both stores in dir() as the engine does (shard layer first).
  void create(uint16_t shard_count = 4) {
    auto store = MultiShardStore::create(dir_, shard_count);
    ASSERT_TRUE(store.ok()) << store.error().message();
    auto ms = ManifestStore::create(dir_);
    ASSERT_TRUE(ms.ok()) << ms.error().message();
    store_.emplace(std::move(store).value());
    manifest_.emplace(std::move(ms).value());
  }

  // Drops both stores and opens them again from the files.
  void reopen() {
    store_.reset();
    manifest_.reset();
    auto ms = load_manifest_store(dir_);
    ASSERT_TRUE(ms.ok()) << ms.error().message();
    manifest_.emplace(std::move(ms).value());
    auto store = MultiShardStore::open(dir_, *manifest_);
    ASSERT_TRUE(store.ok()) << store.error().message();
    store_.emplace(std::move(store).value());
  }

  const fs::path& dir() const { return dir_; }
  MultiShardStore& store() { return *store_; }
  ManifestStore& manifest() { return *manifest_; }
  std::string file_in(uint16_t s, std::string_view name = "f.rs", int salt = 0) {
    return file_in_shard(store_->planner, s, name, salt);
  }

  fs::path dir_;
  std::optional<MultiShardStore> store_;
  std::optional<ManifestStore> manifest_;
};

}  // namespace quor::storage::testing_support
