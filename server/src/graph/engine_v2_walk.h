// Segment walks over a read snapshot shared by the engine's counts, probes
// and statistics. Internal to the engine.
#pragma once

#include "error/graph_error.h"
#include "storage_v2/snapshot/read_snapshot.h"
#include "storage_v2/segment/segment_cache.h"

namespace quor::graph::walk {

// Calls visit(const NodeSegment&) for every node segment of snapshot in
// visibility order (read_snapshot::visibility_order) until it answers
// false. A segment that cannot be opened fails the walk; a descriptor that an
// in-memory store does not hold is skipped.
template <class Visit>
GraphStatus node_segments(const storage::SegmentSource& source, const storage::ReadSnapshot& snapshot,
                          Visit&& visit) {
  auto one = [&](const storage::SegmentDescriptor& d) -> GraphResult<bool> {
    TRY_ASSIGN(storage::NodeSegmentHandle segment, storage::resolve_node_segment(source, d));
    if (segment == nullptr) return true;
    return visit(*segment);
  };
  for (const storage::SegmentDescriptor* d :
       storage::read_snapshot::visibility_order(snapshot.node_segments, snapshot.l1_node_segments)) {
    TRY_ASSIGN(bool more, one(*d));
    if (!more) return {};
  }
  return {};
}

}  // namespace quor::graph::walk
