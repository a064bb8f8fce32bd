// The walk shared by the snapshot scans (private to read_snapshot).
#pragma once

#include <optional>
#include <vector>

#include "error/graph_error.h"
#include "storage_v2/manifest/manifest.h"
#include "storage_v2/snapshot/read_snapshot.h"
#include "storage_v2/snapshot/read_snapshot_id_set.h"
#include "storage_v2/segment/segment_cache.h"

namespace quor::storage::read_snapshot_detail {

// The descriptors of both levels in visibility order (read_snapshot.h): the
// order in which the first record of an id or key is the live one.
inline std::vector<const SegmentDescriptor*> newest_first(const SegmentList& level0, const SegmentList& level1) {
  return read_snapshot::visibility_order(level0, level1);
}

// The node segments a scan passed over because no record of theirs can match
// its type or file test. Each id such a segment holds has its live record
// there, so the older records of those ids must not be returned.
// Segments are resolved only when a candidate's id passes their bloom
// filter; the id test uses the segment's own id lookup. Belongs to one call.
class PassedOverSegments {
 public:
  explicit PassedOverSegments(const SegmentSource& source) : source_(source) {}

  // Notes a passed-over segment; segment may be null when it has not been
  // resolved yet.
  void add(const SegmentDescriptor& descriptor, NodeSegmentHandle segment);

  // Whether one of the noted segments holds id. Errors: resolution failures.
  GraphResult<bool> hold(u128 id);

  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    const SegmentDescriptor* descriptor = nullptr;
    NodeSegmentHandle segment;
    bool resolved = false;
  };

  const SegmentSource& source_;
  std::vector<Entry> entries_;
};

// The records of older (each the first of its id there) whose id the newer
// segment also holds, ascending: computed once per pair of segments and kept
// in older's memo.
std::shared_ptr<const RecordList> shadow_list(const NodeSegmentHandle& newer, const NodeSegment& older);

// About what inserting one record into a seen set costs, in records of a
// pairwise pass over two sorted id columns: a scan over many segments whose
// pairs' shadow lists are not known yet makes them only when they cost less.
inline constexpr uint64_t kPairPassesPerSeenSetRecord = 16;

}  // namespace quor::storage::read_snapshot_detail
