// Shard flush: a shard's write buffer becomes level-0 segments.
//
// The flush of one shard is split in two so that callers can publish a
// manifest version before anything in memory changes: write_shard_buffers
// writes (or, in memory, builds) and opens the segments without touching the
// shard; attach_flush_output then appends them to the shard's level-0 lists
// and empties its buffer. flush_shard_with_ids does both at once.
//
// Segment files are written through the 8,192-byte buffered writer; syncing
// them is the caller's step (sync_segment_files) before the manifest names
// them. Each function works on one shard, which the caller holds exclusively;
// different shards may be written on different threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

#include "error/graph_error.h"
#include "storage_v2/manifest/manifest.h"
#include "storage_v2/shard/shard.h"
#include "storage_v2/segment/writer.h"

namespace quor::storage {

// What one shard's flush produced: for each side that had records, the file
// (absent in memory), the writer's report, the opened segment and its
// descriptor (shard_id = the shard's own shard_id).
struct ShardFlushOutput {
  std::optional<std::filesystem::path> node_path;
  std::optional<std::filesystem::path> edge_path;
  std::optional<SegmentWriteInfo> node_info;
  std::optional<SegmentWriteInfo> edge_info;
  NodeSegmentHandle node_segment;
  EdgeSegmentHandle edge_segment;
  std::optional<SegmentDescriptor> node_descriptor;
  std::optional<SegmentDescriptor> edge_descriptor;
};

// The descriptor of a segment written with segment_id.
SegmentDescriptor descriptor_from_info(const SegmentWriteInfo& info, uint64_t segment_id,
                                       std::optional<uint16_t> shard_id);

// Writes copies of the shard's buffered nodes and edges (map order, arrival
// order; not sorted, no tags) as one node and one edge segment, then opens
// (file) or parses (memory) each. Nothing when both buffers are empty. An id
// must be given for each non-empty buffer: InvalidFormat "node_segment_id
// required when buffer has nodes" / "edge_segment_id required when buffer has
// edges". Io and InvalidFormat from the writer and reader. The shard is not
// changed; a file written before a failure stays on disk unreferenced.
GraphResult<std::optional<ShardFlushOutput>> write_shard_buffers(const Shard& shard,
                                                                 std::optional<uint64_t> node_segment_id,
                                                                 std::optional<uint64_t> edge_segment_id);

// Appends the output's segments and descriptors to the shard's level-0 lists
// and empties the write buffer (allocations kept). Cannot fail.
void attach_flush_output(Shard& shard, ShardFlushOutput output);

// write_shard_buffers followed, on success, by attach_flush_output.
GraphResult<std::optional<ShardFlushOutput>> flush_shard_with_ids(Shard& shard,
                                                                  std::optional<uint64_t> node_segment_id,
                                                                  std::optional<uint64_t> edge_segment_id);

// Empties the shard's write buffer, keeping the allocations.
void clear_write_buffer(Shard& shard);

// The files an output wrote, for sync_segment_files.
void collect_output_paths(const ShardFlushOutput& output, std::vector<std::filesystem::path>& out);

// fsync of every file and then of each distinct parent directory, so that the
// files and their names survive a crash before a manifest names them. Io on
// the first failure.
GraphStatus sync_segment_files(const std::vector<std::filesystem::path>& files);

}  // namespace quor::storage
