// Snapshot filters of the snapshot commands: the segments one version has and
// another lacks (diffSnapshots), and the snapshots that carry a tag
// (listSnapshots). Each filter is a cursor over a list its caller owns and
// keeps alive; a call returns a copy of the next match or nothing at the end.
// Single-threaded values; they cannot fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>

#include "storage_v2/manifest/manifest.h"
#include "storage_v2/manifest/manifest_index.h"

namespace quor::storage {

// Walks list, skipping descriptors whose segment_id other_ids holds.
struct DiffSegmentIter {
  std::span<const SegmentDescriptor> list;
  std::set<uint64_t> other_ids;
  size_t pos = 0;
};
std::optional<SegmentDescriptor> diff_segment_iter_next(DiffSegmentIter& iter);

// Walks entries, keeping those whose tags have the key tag (any value).
struct SnapshotTagFilter {
  std::span<const SnapshotInfo> entries;
  std::string tag;
  size_t pos = 0;
};
std::optional<SnapshotInfo> snapshot_tag_filter_next(SnapshotTagFilter& filter);

}  // namespace quor::storage
