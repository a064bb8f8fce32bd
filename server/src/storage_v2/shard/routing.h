// Record routing: the file context of an edge and the shard write buffers.
//
// An edge belongs to the file named by the string under "__file_context" in
// its metadata, else to its source node's shard. These helpers read and stamp
// that key and insert records into a shard's write buffer, keeping the
// buffer's invariants (edge key set and type index match the edge buffer).
// All functions are pure or change only the shard they are given; the caller
// holds exclusive access to it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "error/graph_error.h"
#include "storage_v2/shard/shard.h"
#include "storage_v2/segment/types.h"

namespace quor::storage {

// kFileContextKey and file_context_from_metadata are declared in shard.h.

// The metadata with "__file_context" set to file_context, as compact JSON
// with keys in ascending byte order. Absent or empty metadata counts as {}.
// Errors: InvalidFormat "existing_metadata is not valid JSON" or
// "existing_metadata is not a JSON object".
GraphResult<std::string> merge_existing_metadata(std::string_view file_context,
                                                 const std::optional<std::string>& existing_metadata);

// Puts node into the shard's node buffer; a buffered record with the same id
// is replaced.
void buffer_node(Shard& shard, NodeRecord node);

// Puts edge into the shard's edge buffer: a buffered edge with the same key
// is overwritten in place (the later metadata wins, the position stays);
// otherwise it is appended and entered in the key set and the type index.
void buffer_edge(Shard& shard, EdgeRecord edge);

// Whether the shard's write buffer holds anything.
inline bool has_buffered(const Shard& shard) {
  return !shard.node_buffer.empty() || !shard.edge_buffer.empty();
}

}  // namespace quor::storage
