// SegmentCache: the opened segments of one store, shared by every reader.
//
// In a store with a directory each segment file is opened, mapped and parsed
// once and then handed out as a shared handle to every reader and thread. Two
// independent maps (node segments, edge segments), each behind its own
// reader-writer lock, key the handles by segment id; no operation holds both
// locks. A lookup takes the lock shared; an insertion or removal takes it
// exclusively; a file is never opened while a lock is held, so two readers
// that miss the same id at once may both open it (the later insertion keeps
// the slot and each uses its own handle).
//
// Entries stay until forget() drops them; whoever collects segment files
// calls it with their ids, so collected segments do not stay mapped for the
// life of the store. A handle outlives its entry: a holder keeps the segment
// and its map until it lets the handle go.
//
// Descriptor resolution (resolve_node_segment / resolve_edge_segment) turns
// a snapshot's descriptor into a segment: through the cache for a store with
// a directory, from the shards' memory for an in-memory store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <unordered_map>

#include "error/graph_error.h"
#include "storage_v2/manifest/manifest.h"
#include "storage_v2/segment/segment.h"
#include "storage_v2/shard/shard.h"

namespace quor::storage {

class SegmentCache {
 public:
  SegmentCache() = default;
  SegmentCache(const SegmentCache&) = delete;
  SegmentCache& operator=(const SegmentCache&) = delete;

  // The cached node segment of the descriptor's segment_id, or the file
  // db_dir/segments[/NN]/seg_<id>_nodes.seg opened, parsed and cached. An open
  // or parse failure is returned unchanged (Io or InvalidFormat) and caches
  // nothing, so a later call tries the file again. Thread-safe.
  GraphResult<NodeSegmentHandle> node_segment(const SegmentDescriptor& descriptor,
                                              const std::filesystem::path& db_dir);
  // The same for edge segments (seg_<id>_edges.seg).
  GraphResult<EdgeSegmentHandle> edge_segment(const SegmentDescriptor& descriptor,
                                              const std::filesystem::path& db_dir);

  // Puts a handle under segment_id and returns the handle it replaced (null
  // when there was none); the caller drops it. Used by the group commit for
  // the segments it has just written and opened. Thread-safe.
  NodeSegmentHandle insert_node_segment(uint64_t segment_id, NodeSegmentHandle handle);
  EdgeSegmentHandle insert_edge_segment(uint64_t segment_id, EdgeSegmentHandle handle);

  // Drops the entries (node and edge alike) of the given segment ids, so that
  // collected segments do not stay mapped for the life of the store. Readers
  // holding a handle keep it. Ids without an entry are ignored. Thread-safe.
  void forget(std::span<const uint64_t> segment_ids);

  // The cached handle of an id without opening anything (null on a miss).
  NodeSegmentHandle cached_node_segment(uint64_t segment_id) const;
  EdgeSegmentHandle cached_edge_segment(uint64_t segment_id) const;

  size_t node_entry_count() const;
  size_t edge_entry_count() const;

 private:
  template <class Segment>
  struct Map {
    mutable std::shared_mutex mu;
    std::unordered_map<uint64_t, std::shared_ptr<const Segment>> entries;
  };

  Map<NodeSegment> nodes_;
  Map<EdgeSegment> edges_;
};

// Where the segments of a store come from: its directory and cache (a store
// on disk) or the segments its shards hold in memory (no directory). The view
// borrows the shards and the cache; both must outlive it.
struct SegmentSource {
  std::optional<std::filesystem::path> db_dir;  // absent: in-memory store
  std::span<const Shard> shards;
  SegmentCache& cache;
};

// The segment a node descriptor names. With a directory: the cache's
// node_segment (its error returned). Without: the shard descriptor.shard_id
// (0 when absent) gives its level-1 node segment when its level-1 descriptor
// has the descriptor's segment_id, else the level-0 segment at the position
// of that segment_id in its level-0 descriptors; a null handle (skip) when
// the shard number is not below the shard count or the shard holds no such
// segment. Thread-safe for concurrent readers of unchanging shards.
GraphResult<NodeSegmentHandle> resolve_node_segment(const SegmentSource& source,
                                                    const SegmentDescriptor& descriptor);
// The same for edge descriptors.
GraphResult<EdgeSegmentHandle> resolve_edge_segment(const SegmentSource& source,
                                                    const SegmentDescriptor& descriptor);

}  // namespace quor::storage
