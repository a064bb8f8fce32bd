/*
 * Turns segment descriptors into shared handles, through the cache for a store with a directory or
 * from the shards' memory without one. The same templates serve nodes and edges, with a traits
 * type supplying what differs. On the cache path, get_or_open looks the id up, opens the file on a
 * miss and inserts the result; on the memory path, from_shard searches the shard's descriptors. A
 * map's mutex covers just the map access, so files are opened and replaced handles released
 * outside it.
 */
#include "storage_v2/segment/segment_cache.h"

#include <mutex>

namespace quor::storage {
namespace {

// Declared without a body, so using the templates with a type that has no specialization is a
// compile error.
template <class Segment>
struct SegmentKind;

template <>
struct SegmentKind<NodeSegment> {
  static constexpr SegmentType type = SegmentType::Nodes;
  static GraphResult<NodeSegment> open(const std::filesystem::path& p) { return NodeSegment::open(p); }
  static const std::vector<NodeSegmentHandle>& l0_segments(const Shard& s) { return s.l0_node_segments; }
  static const std::vector<SegmentDescriptor>& l0_descriptors(const Shard& s) { return s.l0_node_descriptors; }
  static const NodeSegmentHandle& l1_segment(const Shard& s) { return s.l1_node_segment; }
  static const std::optional<SegmentDescriptor>& l1_descriptor(const Shard& s) { return s.l1_node_descriptor; }
};

template <>
struct SegmentKind<EdgeSegment> {
  static constexpr SegmentType type = SegmentType::Edges;
  static GraphResult<EdgeSegment> open(const std::filesystem::path& p) { return EdgeSegment::open(p); }
  static const std::vector<EdgeSegmentHandle>& l0_segments(const Shard& s) { return s.l0_edge_segments; }
  static const std::vector<SegmentDescriptor>& l0_descriptors(const Shard& s) { return s.l0_edge_descriptors; }
  static const EdgeSegmentHandle& l1_segment(const Shard& s) { return s.l1_edge_segment; }
  static const std::optional<SegmentDescriptor>& l1_descriptor(const Shard& s) { return s.l1_edge_descriptor; }
};

// The handle is copied while the shared lock is held, so its reference count rises before a writer
// can erase the entry.
template <class Segment, class MapT>
std::shared_ptr<const Segment> lookup(MapT& map, uint64_t id) {
  std::shared_lock lock(map.mu);
  const auto it = map.entries.find(id);
  return it == map.entries.end() ? nullptr : it->second;
}

template <class Segment, class MapT>
std::shared_ptr<const Segment> insert(MapT& map, uint64_t id, std::shared_ptr<const Segment> handle) {
  std::unique_lock lock(map.mu);
  // operator[] makes an empty slot for a new id, so the caller gets null when nothing was
  // replaced. The old handle is moved out rather than overwritten, since dropping the last
  // reference here would destroy the segment under the lock.
  auto& slot = map.entries[id];
  std::shared_ptr<const Segment> previous = std::move(slot);
  slot = std::move(handle);
  return previous;
}

template <class Segment, class MapT>
GraphResult<std::shared_ptr<const Segment>> get_or_open(MapT& map, const SegmentDescriptor& descriptor,
                                                        const std::filesystem::path& db_dir) {
  if (auto hit = lookup<Segment>(map, descriptor.segment_id)) return hit;
  const auto path = segment_path(db_dir, descriptor.segment_id, descriptor.shard_id, SegmentKind<Segment>::type);
  auto opened = SegmentKind<Segment>::open(path);
  if (!opened.ok()) return common::fail(std::move(opened).error());
  auto handle = std::make_shared<const Segment>(std::move(opened).value());
  // The replaced handle (a concurrent opener's) is released outside the lock.
  auto replaced = insert<Segment>(map, descriptor.segment_id, handle);
  // Returns the handle opened here instead of reading the map again, where another thread may
  // already have replaced or forgotten the entry.
  return handle;
}

template <class Segment>
std::shared_ptr<const Segment> from_shard(const SegmentSource& source, const SegmentDescriptor& descriptor) {
  using Kind = SegmentKind<Segment>;
  const size_t shard_index = descriptor.shard_id.value_or(0);
  if (shard_index >= source.shards.size()) return nullptr;
  const Shard& shard = source.shards[shard_index];
  const auto& l1 = Kind::l1_descriptor(shard);
  if (l1 && l1->segment_id == descriptor.segment_id) return Kind::l1_segment(shard);
  const auto& descriptors = Kind::l0_descriptors(shard);
  const auto& segments = Kind::l0_segments(shard);
  // Descriptors and segments are parallel lists, matched by position. With descriptor ids 5, 9,
  // 12, a request for 9 stops at p = 1 and returns segments[1]; if the segment list held one
  // entry, the result would be null.
  for (size_t p = 0; p < descriptors.size(); ++p) {
    if (descriptors[p].segment_id != descriptor.segment_id) continue;
    return p < segments.size() ? segments[p] : nullptr;
  }
  return nullptr;
}

template <class Segment>
GraphResult<std::shared_ptr<const Segment>> resolve(const SegmentSource& source,
                                                    const SegmentDescriptor& descriptor) {
  // A null handle from from_shard becomes a successful result, so callers must test the handle as
  // well as the status.
  if (!source.db_dir) return from_shard<Segment>(source, descriptor);
  if constexpr (std::is_same_v<Segment, NodeSegment>) {
    return source.cache.node_segment(descriptor, *source.db_dir);
  } else {
    return source.cache.edge_segment(descriptor, *source.db_dir);
  }
}

}  // namespace

GraphResult<NodeSegmentHandle> SegmentCache::node_segment(const SegmentDescriptor& descriptor,
                                                          const std::filesystem::path& db_dir) {
  return get_or_open<NodeSegment>(nodes_, descriptor, db_dir);
}

GraphResult<EdgeSegmentHandle> SegmentCache::edge_segment(const SegmentDescriptor& descriptor,
                                                          const std::filesystem::path& db_dir) {
  return get_or_open<EdgeSegment>(edges_, descriptor, db_dir);
}

NodeSegmentHandle SegmentCache::insert_node_segment(uint64_t segment_id, NodeSegmentHandle handle) {
  return insert<NodeSegment>(nodes_, segment_id, std::move(handle));
}

EdgeSegmentHandle SegmentCache::insert_edge_segment(uint64_t segment_id, EdgeSegmentHandle handle) {
  return insert<EdgeSegment>(edges_, segment_id, std::move(handle));
}

void SegmentCache::forget(std::span<const uint64_t> segment_ids) {
  // Dropped handles are released after the locks, so that unmapping a file
  // never blocks other readers.
  std::vector<NodeSegmentHandle> dropped_nodes;
  std::vector<EdgeSegmentHandle> dropped_edges;
  {
    // This lock ends with its block, before the edge lock is taken, so a reader can briefly see an
    // id gone from one map and still present in the other.
    std::unique_lock lock(nodes_.mu);
    for (const uint64_t id : segment_ids) {
      if (auto it = nodes_.entries.find(id); it != nodes_.entries.end()) {
        // Moving the handle out first keeps the segment alive past the erase. An id listed twice
        // is not found the second time.
        dropped_nodes.push_back(std::move(it->second));
        nodes_.entries.erase(it);
      }
    }
  }
  // Declared after both vectors and so destroyed before them: the mutex is free when the dropped
  // handles go.
  std::unique_lock lock(edges_.mu);
  for (const uint64_t id : segment_ids) {
    if (auto it = edges_.entries.find(id); it != edges_.entries.end()) {
      dropped_edges.push_back(std::move(it->second));
      edges_.entries.erase(it);
    }
  }
}

NodeSegmentHandle SegmentCache::cached_node_segment(uint64_t segment_id) const {
  return lookup<NodeSegment>(nodes_, segment_id);
}

EdgeSegmentHandle SegmentCache::cached_edge_segment(uint64_t segment_id) const {
  return lookup<EdgeSegment>(edges_, segment_id);
}

// The count is exact just while the lock is held; another thread may change the map before the
// caller uses it.
size_t SegmentCache::node_entry_count() const {
  std::shared_lock lock(nodes_.mu);
  return nodes_.entries.size();
}

size_t SegmentCache::edge_entry_count() const {
  std::shared_lock lock(edges_.mu);
  return edges_.entries.size();
}

GraphResult<NodeSegmentHandle> resolve_node_segment(const SegmentSource& source,
                                                    const SegmentDescriptor& descriptor) {
  return resolve<NodeSegment>(source, descriptor);
}

GraphResult<EdgeSegmentHandle> resolve_edge_segment(const SegmentSource& source,
                                                    const SegmentDescriptor& descriptor) {
  return resolve<EdgeSegment>(source, descriptor);
}

}  // namespace quor::storage
