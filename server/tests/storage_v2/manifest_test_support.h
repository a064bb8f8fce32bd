// Shared fixtures of the manifest store tests: a fresh temporary directory,
// descriptor builders and file helpers.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "storage_v2/manifest/manifest.h"
#include "storage_v2/manifest/manifest_files.h"
#include "storage_v2/manifest/manifest_store.h"

namespace quor::storage::testing_support {

namespace fs = std::filesystem;

// A fresh directory under the test temp dir, removed at the end of the test.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::path(::testing::TempDir()) / "manifest_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
};

inline std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Writes `text` as the whole file, creating its parent directories.
inline void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

inline SegmentDescriptor node_seg(uint64_t id, std::optional<uint16_t> shard = 0, uint64_t records = 1) {
  SegmentDescriptor d;
  d.segment_id = id;
  d.segment_type = SegmentType::Nodes;
  d.shard_id = shard;
  d.record_count = records;
  d.byte_size = 100 + id;
  return d;
}

inline SegmentDescriptor edge_seg(uint64_t id, std::optional<uint16_t> shard = 0, uint64_t records = 1) {
  SegmentDescriptor d = node_seg(id, shard, records);
  d.segment_type = SegmentType::Edges;
  return d;
}

// The file name a segment writer gives a segment.
inline std::string seg_file(uint64_t id, bool nodes = true) {
  return "seg_" + version_file_stem(id) + (nodes ? "_nodes.seg" : "_edges.seg");
}

// An edit from the store's current version adding the given node segments.
inline ManifestEdit edit_adding(const ManifestStore& store, std::vector<SegmentDescriptor> nodes,
                                std::vector<SegmentDescriptor> edges = {}) {
  ManifestEdit e;
  e.version = store.manifest.version + 1;
  e.parent_version = store.manifest.version;
  e.added_node_segments = std::move(nodes);
  e.added_edge_segments = std::move(edges);
  e.stats = store.manifest.stats;
  return e;
}

// Commits a full manifest adding one node segment with the given id.
inline GraphStatus commit_full_adding(ManifestStore& store, uint64_t id) {
  std::vector<SegmentDescriptor> nodes(store.manifest.node_segments->begin(), store.manifest.node_segments->end());
  nodes.push_back(node_seg(id));
  std::vector<SegmentDescriptor> edges(store.manifest.edge_segments->begin(), store.manifest.edge_segments->end());
  auto next = Manifest::next_version(store.manifest, std::move(nodes), std::move(edges), std::nullopt);
  if (!next.ok()) return common::fail(next.error());
  return store.commit_manifest(std::move(next).value());
}

}  // namespace quor::storage::testing_support
