// A small store for the read-side tests: shards with level-0 and level-1
// segments, on disk (segment files under a temporary directory, read through
// the cache) or in memory (segments held by the shards), and the snapshot
// that lists them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "segment_test_records.h"
#include "storage_v2/manifest/manifest.h"
#include "storage_v2/snapshot/read_snapshot.h"
#include "storage_v2/segment/segment_cache.h"
#include "storage_v2/shard/shard.h"
#include "storage_v2/segment/writer.h"

namespace quor::storage::testing_support {

enum class StoreKind { Disk, Memory };

inline const char* kind_name(StoreKind k) { return k == StoreKind::Disk ? "Disk" : "Memory"; }

class TestStore {
 public:
  explicit TestStore(StoreKind kind, size_t shard_count = 1) : kind_(kind) {
    for (size_t i = 0; i < shard_count; ++i) {
      shards_.push_back(kind == StoreKind::Disk ? Shard::on_disk(dir_.path(), static_cast<uint16_t>(i))
                                                : Shard::empty(std::nullopt, std::nullopt));
    }
  }

  StoreKind kind() const { return kind_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::vector<Shard>& shards() { return shards_; }
  SegmentCache& cache() { return cache_; }

  SegmentSource source() {
    std::optional<std::filesystem::path> db;
    if (kind_ == StoreKind::Disk) db = dir_.path();
    return SegmentSource{db, shards_, cache_};
  }

  // Appends a level-0 node segment to shard (and to the snapshot's list).
  SegmentDescriptor add_l0_nodes(std::vector<NodeRecord> records, uint16_t shard = 0) {
    auto [segment, d] = make_nodes(std::move(records), shard, next_id_++);
    shards_[shard].l0_node_segments.push_back(segment);
    shards_[shard].l0_node_descriptors.push_back(d);
    l0_nodes_.push_back(d);
    return d;
  }
  SegmentDescriptor add_l0_edges(std::vector<EdgeRecord> records, uint16_t shard = 0) {
    auto [segment, d] = make_edges(std::move(records), shard, next_id_++);
    shards_[shard].l0_edge_segments.push_back(segment);
    shards_[shard].l0_edge_descriptors.push_back(d);
    l0_edges_.push_back(d);
    return d;
  }
  // Installs level-1 segments of shard (either side may be empty).
  void set_l1(std::optional<std::vector<NodeRecord>> nodes, std::optional<std::vector<EdgeRecord>> edges,
              uint16_t shard = 0) {
    NodeSegmentHandle ns;
    EdgeSegmentHandle es;
    std::optional<SegmentDescriptor> nd, ed;
    if (nodes) {
      std::tie(ns, nd) = make_nodes(std::move(*nodes), shard, next_l1_id_--);
      l1_nodes_.push_back(*nd);
    }
    if (edges) {
      std::tie(es, ed) = make_edges(std::move(*edges), shard, next_l1_id_--);
      l1_edges_.push_back(*ed);
    }
    shards_[shard].assemble(ns, nd, es, ed);
  }

  void tombstone_node(u128 id) { tombstones_->node_ids.insert(id); }
  void tombstone_edge(EdgeKey key) { tombstones_->edge_keys.insert(std::move(key)); }

  ReadSnapshot snapshot() const {
    ReadSnapshot s;
    s.node_segments = make_segment_list(l0_nodes_);
    s.edge_segments = make_segment_list(l0_edges_);
    s.l1_node_segments = make_segment_list(l1_nodes_);
    s.l1_edge_segments = make_segment_list(l1_edges_);
    s.tombstones = std::make_shared<const TombstoneView>(*tombstones_);
    s.version = 1;
    return s;
  }

  // The file of a disk segment (for damaging or removing it).
  std::filesystem::path file_of(const SegmentDescriptor& d) const {
    return segment_path(dir_.path(), d.segment_id, d.shard_id, d.segment_type);
  }

 private:
  SegmentDescriptor describe(uint64_t id, SegmentType type, uint16_t shard, const SegmentWriteInfo& info) {
    SegmentDescriptor d;
    d.segment_id = id;
    d.segment_type = type;
    d.shard_id = shard;
    d.record_count = info.record_count;
    d.byte_size = info.byte_size;
    d.node_types = info.node_types;
    d.file_paths = info.file_paths;
    d.edge_types = info.edge_types;
    return d;
  }

  std::vector<uint8_t> store_bytes(std::vector<uint8_t> bytes, uint64_t id, uint16_t shard, SegmentType type) {
    if (kind_ == StoreKind::Disk) {
      const auto path = segment_path(dir_.path(), id, shard, type);
      std::filesystem::create_directories(path.parent_path());
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    return bytes;
  }

  std::pair<NodeSegmentHandle, SegmentDescriptor> make_nodes(std::vector<NodeRecord> records, uint16_t shard,
                                                             uint64_t id) {
    std::vector<uint8_t> bytes;
    auto info = write_node_segment(bytes, NodeSegmentBuild{std::move(records), {}});
    EXPECT_TRUE(info.ok());
    bytes = store_bytes(std::move(bytes), id, shard, SegmentType::Nodes);
    auto seg = NodeSegment::parse(SegmentImage::from_bytes(std::move(bytes)));
    EXPECT_TRUE(seg.ok());
    return {std::make_shared<const NodeSegment>(std::move(seg).value()),
            describe(id, SegmentType::Nodes, shard, info.value())};
  }

  std::pair<EdgeSegmentHandle, SegmentDescriptor> make_edges(std::vector<EdgeRecord> records, uint16_t shard,
                                                             uint64_t id) {
    std::vector<uint8_t> bytes;
    auto info = write_edge_segment(bytes, EdgeSegmentBuild{std::move(records), {}});
    EXPECT_TRUE(info.ok());
    bytes = store_bytes(std::move(bytes), id, shard, SegmentType::Edges);
    auto seg = EdgeSegment::parse(SegmentImage::from_bytes(std::move(bytes)));
    EXPECT_TRUE(seg.ok());
    return {std::make_shared<const EdgeSegment>(std::move(seg).value()),
            describe(id, SegmentType::Edges, shard, info.value())};
  }

  StoreKind kind_;
  TempDir dir_;
  std::vector<Shard> shards_;
  SegmentCache cache_;
  // Segment ids as a store gives them: a level-1 segment is older than the
  // level-0 segments beside it, and the level-1 segments installed first are
  // the newest, so that the visibility order is level 0 newest first, then
  // level 1 in the order installed.
  uint64_t next_id_ = 1000;
  uint64_t next_l1_id_ = 999;
  std::vector<SegmentDescriptor> l0_nodes_, l0_edges_, l1_nodes_, l1_edges_;
  std::shared_ptr<TombstoneView> tombstones_ = std::make_shared<TombstoneView>();
};

// Overwrites a file with bytes that no segment parser accepts.
inline void damage_file(const std::filesystem::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << std::string(200, 'x');
}

inline std::vector<u128> ids_of(const std::vector<NodeRecord>& records) {
  std::vector<u128> ids;
  for (const auto& r : records) ids.push_back(r.id);
  return ids;
}

}  // namespace quor::storage::testing_support
