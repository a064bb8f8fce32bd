// Shard: one partition of a database's records.
//
// A shard holds its write buffer (records added and not yet flushed), its
// level-0 segments (one per flush or batch commit, oldest first, each with its
// descriptor), its level-1 segments (the result of the last compaction) with
// the in-memory level-1 indexes, and a shared reference to the view of the
// deleted records.
//
// The shard is a plain record: the multi-shard store owns a fixed vector of
// them and its routing, flush, batch commit and compaction change the fields
// directly, keeping the invariants below. A shard has no lock of its own;
// writers need exclusive access (the database's write lock), readers shared
// access. Segments are held through shared handles so that the segment cache
// and running scans can keep one alive after the shard lets it go.
//
// Level 1 keeps no index of its edges by type: every reader of edges by type
// scans the segments (their descriptors' type sets skip the rest), and such an
// index, rebuilt on every merge install while the commits waited for it,
// held 32 bytes per edge for nothing but a statistics flag.
//
// Invariants: edge_key_set holds exactly the keys of edge_buffer and
// edge_type_index exactly its positions grouped by type; a level-0 segment
// list and its descriptor list have equal length and matching order; a
// level-1 segment is present exactly when its descriptor is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/u128.h"
#include "storage_v2/index/builder.h"
#include "storage_v2/index/token.h"
#include "storage_v2/manifest/manifest.h"
#include "storage_v2/manifest/manifest_tombstones.h"
#include "storage_v2/segment/segment.h"
#include "storage_v2/segment/types.h"

namespace quor::storage {

// Shared, immutable opened segments. A null handle means "no segment".
using NodeSegmentHandle = std::shared_ptr<const NodeSegment>;
using EdgeSegmentHandle = std::shared_ptr<const EdgeSegment>;

// A set of node ids, as the shard lookups take it.
using NodeIdSet = std::unordered_set<u128, common::U128Hash>;

struct Shard {
  // ---- identity (set at construction only)
  std::optional<uint16_t> shard_id;       // absent in an in-memory database
  std::optional<std::filesystem::path> dir;  // segments/NN; absent in memory

  // ---- write buffer
  std::unordered_map<u128, NodeRecord, common::U128Hash> node_buffer;
  std::vector<EdgeRecord> edge_buffer;  // arrival order
  std::unordered_set<EdgeKey, EdgeKeyHash> edge_key_set;
  std::unordered_map<std::string, std::vector<size_t>> edge_type_index;  // type -> buffer positions

  // ---- level 0, oldest first
  std::vector<NodeSegmentHandle> l0_node_segments;
  std::vector<SegmentDescriptor> l0_node_descriptors;
  std::vector<EdgeSegmentHandle> l0_edge_segments;
  std::vector<SegmentDescriptor> l0_edge_descriptors;

  // ---- level 1 (installed by assemble)
  NodeSegmentHandle l1_node_segment;
  std::optional<SegmentDescriptor> l1_node_descriptor;
  EdgeSegmentHandle l1_edge_segment;
  std::optional<SegmentDescriptor> l1_edge_descriptor;

  // ---- level-1 indexes (set by compaction only; absent after open)
  std::optional<L1Index> l1_type_index;
  std::optional<L1Index> l1_file_index;
  std::optional<L1Index> l1_name_index;
  std::optional<TokenIndex> l1_token_index;

  // Deleted records; replaced whole, never changed in place. Never null.
  std::shared_ptr<const TombstoneView> tombstones = TombstoneView::empty();

  // ---- construction

  // An empty shard with the given identity and a new empty tombstone view of
  // its own.
  static Shard empty(std::optional<uint16_t> shard_id, std::optional<std::filesystem::path> dir);
  // The empty shard of index i of a store on disk: shard_id i and the
  // directory db_dir/segments/NN (the index zero-padded to two digits).
  static Shard on_disk(const std::filesystem::path& db_dir, uint16_t index);
  // The directory of shard index i under db_dir.
  static std::filesystem::path directory_for(const std::filesystem::path& db_dir, uint16_t index);

  // ---- level 1

  // Installs the shard's level-1 parts (a null handle or empty descriptor for
  // a side without a segment), releasing the previous ones. Needs exclusive
  // access; no error.
  void assemble(NodeSegmentHandle node_segment, std::optional<SegmentDescriptor> node_descriptor,
                EdgeSegmentHandle edge_segment, std::optional<SegmentDescriptor> edge_descriptor);

  // ---- lookups over everything the shard holds (shared access)

  // A copy of the live record of id in this shard: nothing when the
  // tombstones hold the id; otherwise the write buffer, then the level-0
  // segments newest first, then the level-1 segment (each segment behind its
  // id bloom filter). No error.
  std::optional<NodeRecord> find_node(u128 id) const;

  // The keys of the shard's edges whose source is in ids: level-0 segments
  // oldest first (each only when its source bloom filter admits one of the
  // ids), then the level-1 segment under the same test, then the write
  // buffer. With skip_file_context, edges whose metadata is an object holding
  // a string under "__file_context" are left out, at every level alike: such
  // an edge belongs to that file's data, not to its source node's. Duplicates
  // are kept. An empty set reads nothing. No error.
  std::vector<EdgeKey> outgoing_edge_keys(const NodeIdSet& ids, bool skip_file_context) const;
};

// Below this many records per asked id a scan of the source column is
// cheaper than a lookup per id.
inline constexpr uint64_t kRecordsPerIdForLookup = 16;

// The record numbers of segment whose source is one of ids, in ascending
// order (the order of a scan): through the segment's source lookup (each id
// behind the source bloom filter) when the set is small against the
// segment, else by one scan of the source column.
std::vector<uint64_t> records_from_sources(const EdgeSegment& segment, const NodeIdSet& ids);

// Calls visit(i) for each of those records, in that order.
template <class Visit>
void for_each_record_from(const EdgeSegment& segment, const NodeIdSet& ids, Visit&& visit) {
  for (const uint64_t i : records_from_sources(segment, ids)) visit(i);
}

inline constexpr std::string_view kFileContextKey = "__file_context";

// The string under the top-level key "__file_context", or nothing when the
// text is empty, not JSON (or nested beyond the bound of json_nesting.h), not
// an object, lacks the key or holds another kind of value there.
std::optional<std::string> file_context_from_metadata(std::string_view metadata);

// Whether metadata is a JSON object whose top-level member "__file_context"
// is a string (any text that is not such an object has no file context).
bool has_file_context(std::string_view metadata);

}  // namespace quor::storage
