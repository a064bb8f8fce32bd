// Snapshot scans: every read of flushed graph data.
//
// A scan runs over a ReadSnapshot (one manifest version's four descriptor
// lists and its tombstones) and a SegmentSource (where the descriptors'
// segments come from), on the caller's thread, walking the segments one after
// another. Records still in the shards' write buffers are not seen. Any number
// of scans may run at once on any threads over the same snapshot: segments,
// descriptors and tombstones are immutable and each call owns its seen set and
// result; the only shared state touched is the segment cache.
//
// Visibility: within one call the newest record of a node id (or edge key)
// decides. Every scan walks the segments of both levels newest first by
// segment id (visibility_order, which puts a shard's level-1 segment below
// its level-0 ones), and marks an id or key as seen before any
// type, file, name or metadata test, so an older record never shows through a
// newer one that fails the test. Segment ids grow with every segment written,
// and compaction keeps a record in a new level-1 segment only while no
// segment of another shard with a higher id holds its key, so the first
// record of a key in that order is its newest, also for a node or edge that
// has moved to another shard. Tombstoned ids
// and keys are invisible. A segment that a type or file test passes over
// without reading still hides the older records of the ids it holds.
//
// Errors: a segment that cannot be opened or parsed fails the scan with that
// error (Io or InvalidFormat); the caller gets no partial result. In an
// in-memory store a descriptor whose segment the shards do not hold is
// skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/u128.h"
#include "error/graph_error.h"
#include "storage_v2/manifest/manifest.h"
#include "storage_v2/manifest/manifest_tombstones.h"
#include "storage_v2/segment/segment_cache.h"
#include "storage_v2/segment/segment_memo.h"
#include "storage_v2/segment/types.h"

namespace quor::storage {

class L1Index;

// What a scan reads of a pinned manifest version. Plain data: the lists and
// the view are shared and never change; pinning the version is the holder's
// business (the engine's snapshot guard wraps this record).
struct ReadSnapshot {
  SegmentList node_segments = make_segment_list();     // level 0, oldest first
  SegmentList edge_segments = make_segment_list();     // level 0, oldest first
  SegmentList l1_node_segments = make_segment_list();
  SegmentList l1_edge_segments = make_segment_list();
  std::shared_ptr<const TombstoneView> tombstones = TombstoneView::empty();
  uint64_t version = 0;

  // The lists and version of manifest with the given tombstone view.
  static ReadSnapshot of(const Manifest& manifest, std::shared_ptr<const TombstoneView> tombstones);
};

namespace read_snapshot {

// The descriptors of a level-0 and a level-1 list in visibility order: by
// rank, highest first, level 0 before level 1 at equal ranks (and otherwise
// in list order). A level-0 segment ranks by its id; a level-1 segment by its
// id too, but below every level-0 segment of its own shard: those were
// published after the compaction that wrote it, even one whose id was drawn
// before (a concurrent commit that was still writing). The pointers point
// into the two lists.
std::vector<const SegmentDescriptor*> visibility_order(const SegmentList& level0, const SegmentList& level1);

// The rank of a level-1 segment, given the lowest level-0 segment id of each
// shard (UINT64_MAX: none; shards past the end have none).
uint64_t level1_rank(const SegmentDescriptor& level1, std::span<const uint64_t> lowest_level0);

// An optional edge-type filter: absent means every type, an empty list none.
using EdgeTypeFilter = std::optional<std::span<const std::string>>;

// The live edges leaving src (with one of the types when a filter is given).
GraphResult<std::vector<EdgeRecord>> edges_by_src(const SegmentSource& source, const ReadSnapshot& snapshot,
                                                  u128 src, EdgeTypeFilter types = std::nullopt);
// The live edges entering dst.
GraphResult<std::vector<EdgeRecord>> edges_by_dst(const SegmentSource& source, const ReadSnapshot& snapshot,
                                                  u128 dst, EdgeTypeFilter types = std::nullopt);
// Every live edge.
GraphResult<std::vector<EdgeRecord>> all_edges(const SegmentSource& source, const ReadSnapshot& snapshot);
// The live edges of exactly one type.
GraphResult<std::vector<EdgeRecord>> edges_by_type(const SegmentSource& source, const ReadSnapshot& snapshot,
                                                   std::string_view edge_type);
// The live nodes whose newest record has the type and file given (either may
// be absent; with neither, every live node).
GraphResult<std::vector<NodeRecord>> nodes_by_type_file(const SegmentSource& source,
                                                        const ReadSnapshot& snapshot,
                                                        std::optional<std::string_view> node_type,
                                                        std::optional<std::string_view> file);
// A node segment's records by file, as its memo keeps them (made once per
// segment, on the first read that asks); below kMinFileIndexRecords records
// the readers pass over the segment's files instead.
inline constexpr uint64_t kMinFileIndexRecords = 1024;
const NodeFileRecords& file_records_of(const NodeSegment& segment);

// The live nodes whose newest record's file is one of files, grouped by
// file in the order of files (within a file in the order
// nodes_by_type_file gives): that scan for each file, in one pass.
GraphResult<std::vector<NodeRecord>> nodes_of_files(const SegmentSource& source, const ReadSnapshot& snapshot,
                                                    std::span<const std::string> files);
// The live record of a node id, or nothing (a tombstoned id reads nothing
// without touching a segment).
GraphResult<std::optional<NodeRecord>> node_by_id(const SegmentSource& source, const ReadSnapshot& snapshot,
                                                  u128 id);
// The live record of each of ids, in the order of ids (nothing where
// node_by_id reads nothing): node_by_id for each, in one walk over the
// segments.
GraphResult<std::vector<std::optional<NodeRecord>>> nodes_by_id(const SegmentSource& source,
                                                                const ReadSnapshot& snapshot,
                                                                std::span<const u128> ids);

// The parameters of an attribute query; every filter is optional.
struct NodeQuery {
  std::optional<std::string> node_type;    // exact type
  std::optional<std::string> type_prefix;  // the record's type starts with it
  std::optional<std::string> file;
  std::optional<std::string> name;
  std::optional<std::string> semantic_id;  // exact
  std::optional<bool> exported;
  // (key, value) pairs, all of which must hold: "k:min" / "k:max" compare
  // the number under k with the value; any other key compares the text form
  // of the member (a boolean, string or number) with the value.
  std::vector<std::pair<std::string, std::string>> metadata_filters;
  bool substring = false;  // file and name match as substrings
  // The name index of a level-1 node segment by its id, or null: an exact
  // name is then looked up there instead of read from every record of the
  // segment (the answer is the same, only the cost differs).
  std::function<const L1Index*(uint64_t segment_id)> name_index;
  // The same for the type index: an exact type is looked up there when no
  // exact name is.
  std::function<const L1Index*(uint64_t segment_id)> type_index;
  uint64_t chunk_size = UINT64_MAX;  // ids per sink call (0: one id per call)
  // Segments of at least this many records are searched for the ids of
  // older matching records instead of adding all their ids to a set; the
  // answer is the same either way, only the cost differs.
  uint64_t probe_segments_from = 4096;
};

// Receives a non-empty chunk of ids; answers true to go on, false to stop.
using NodeIdSink = std::function<bool(std::span<const u128>)>;

// Hands the ids of the live nodes matching query to sink, in chunks of
// chunk_size ids (the last one possibly shorter). A false answer stops the
// query at once: no further call. A node counts as exported when its
// metadata is an object whose top-level member "__exported" is the boolean
// true. Metadata that is empty or not JSON fails every metadata filter. An
// error (an unreadable segment) may come after some chunks were delivered.
GraphStatus query_nodes(const SegmentSource& source, const ReadSnapshot& snapshot, const NodeQuery& query,
                        const NodeIdSink& sink);

// Receives one matching record: its segment and record number; answers true
// to go on, false to stop.
using NodeRecordSink = std::function<bool(const NodeSegmentHandle&, uint64_t)>;

// query_nodes handing out each matching live record where it is stored
// instead of its id, in the same order, so a caller reads the columns it
// needs without looking the id up again. chunk_size is not used.
GraphStatus query_node_records(const SegmentSource& source, const ReadSnapshot& snapshot, const NodeQuery& query,
                               const NodeRecordSink& sink);

}  // namespace read_snapshot
}  // namespace quor::storage
