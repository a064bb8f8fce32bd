/*
 * Both functions move the filter's cursor past an entry before testing it, so the next call
 * resumes behind the last match, and once the list is exhausted further calls keep returning
 * nothing.
 */
#include "storage_v2/manifest/multi_shard_snapshot_filters.h"

namespace quor::storage {

std::optional<SegmentDescriptor> diff_segment_iter_next(DiffSegmentIter& iter) {
  while (iter.pos < iter.list.size()) {
    const SegmentDescriptor& d = iter.list[iter.pos++];
    if (!iter.other_ids.contains(d.segment_id)) return d;
  }
  return std::nullopt;
}

std::optional<SnapshotInfo> snapshot_tag_filter_next(SnapshotTagFilter& filter) {
  while (filter.pos < filter.entries.size()) {
    const SnapshotInfo& s = filter.entries[filter.pos++];
    if (s.tags.contains(filter.tag)) return s;
  }
  return std::nullopt;
}

}  // namespace quor::storage
