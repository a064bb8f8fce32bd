// Manifest records: the description of one database version in full
// (Manifest) or relative to its parent (ManifestEdit), the segment descriptors
// both list, and their totals and compaction record.
//
// The records are plain values owned by their holder. The four segment lists
// of a Manifest are shared immutable lists: copying a Manifest (a snapshot, the
// store's current state) copies references, and a version that leaves a list
// unchanged shares it with its parent. A changed list is always a new list.
//
// serialize() writes the state-file JSON layout (keys in declaration order,
// empty optional keys left out); deserialize() reads it under the shared
// record rules (unknown keys skipped, duplicates and missing required keys
// refused) and returns GraphError::json values on malformed input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/u128.h"
#include "error/graph_error.h"
#include "storage_v2/manifest/state_json.h"
#include "storage_v2/segment/types.h"

namespace quor::storage {

using Tags = std::map<std::string, std::string>;

// A set of names (node types, files, edge types) shared by the copies of the
// descriptor that holds it, and never changed in place: a version's segment
// lists are copied at every commit, and copying each segment's names with
// them cost more than the rest of a commit's version edit.
class NameSet {
 public:
  // Ordered with a transparent comparison, so that a name is looked up as a
  // view: a lookup runs per segment and wanted name, and a copy of a path is
  // an allocation each time.
  using Set = std::set<std::string, std::less<>>;

  NameSet() = default;
  // Implicit: it takes the sets that the writers and the manifest reader build.
  NameSet(Set names);                    // NOLINT(google-explicit-constructor)
  NameSet(std::set<std::string> names);  // NOLINT(google-explicit-constructor)
  NameSet(std::initializer_list<std::string> names) : NameSet(Set(names)) {}

  const Set& get() const;
  Set::const_iterator begin() const { return get().begin(); }
  Set::const_iterator end() const { return get().end(); }
  bool empty() const { return names_ == nullptr; }
  size_t size() const { return names_ ? names_->size() : 0; }
  bool contains(std::string_view name) const { return names_ && names_->contains(name); }

  bool operator==(const NameSet& other) const { return get() == other.get(); }

 private:
  std::shared_ptr<const Set> names_;  // null when empty
};

// One segment file as a manifest lists it.
struct SegmentDescriptor {
  uint64_t segment_id = 0;
  SegmentType segment_type = SegmentType::Nodes;
  std::optional<uint16_t> shard_id;  // absent: the file lies directly in "segments"
  uint64_t record_count = 0;
  uint64_t byte_size = 0;
  NameSet node_types;  // empty: nothing known
  NameSet file_paths;
  NameSet edge_types;

  // False only when a wanted node type or file is given, the matching set is
  // non-empty and it lacks the value; lookups skip the segment then.
  bool may_contain(std::optional<std::string_view> node_type,
                   std::optional<std::string_view> file) const;

  void serialize(state_json::JsonWriter& w) const;
  static GraphResult<SegmentDescriptor> deserialize(state_json::JsonReader& r);

  bool operator==(const SegmentDescriptor&) const = default;
};

// A shared, immutable list of descriptors; never null in a Manifest.
using SegmentList = std::shared_ptr<const std::vector<SegmentDescriptor>>;

// A new shared list holding the given descriptors.
SegmentList make_segment_list(std::vector<SegmentDescriptor> descriptors = {});

// Totals of one version, as the version's producer counted them.
struct ManifestStats {
  uint64_t total_nodes = 0;
  uint64_t total_edges = 0;
  uint32_t node_segment_count = 0;
  uint32_t edge_segment_count = 0;

  void serialize(state_json::JsonWriter& w) const;
  static GraphResult<ManifestStats> deserialize(state_json::JsonReader& r);

  bool operator==(const ManifestStats&) const = default;
};

// The record of one compaction run.
struct CompactionInfo {
  uint64_t manifest_version = 0;
  uint64_t timestamp_ms = 0;
  uint32_t l0_segments_merged = 0;

  void serialize(state_json::JsonWriter& w) const;
  static GraphResult<CompactionInfo> deserialize(state_json::JsonReader& r);

  bool operator==(const CompactionInfo&) const = default;
};

struct ManifestEdit;

// One version of a database in full.
struct Manifest {
  uint64_t version = 0;
  uint64_t created_at = 0;  // seconds since the Unix epoch
  SegmentList node_segments = make_segment_list();  // level 0, oldest first
  SegmentList edge_segments = make_segment_list();
  Tags tags;
  ManifestStats stats;
  std::optional<uint64_t> parent_version;  // absent in version 1
  std::vector<u128> tombstoned_node_ids;   // used as a set
  std::vector<EdgeKey> tombstoned_edge_keys;
  SegmentList l1_node_segments = make_segment_list();
  SegmentList l1_edge_segments = make_segment_list();
  std::optional<CompactionInfo> last_compaction;

  // The full manifest that follows current: the two complete level-0 lists
  // (not a difference), the level-1 lists shared with current, copies of its
  // tombstones, the given tags (or none), totals summed over the level-0 lists
  // and "created_at" from the clock. A segment id that occurs twice across
  // both lists fails with InvalidFormat "Duplicate segment_id: {}".
  static GraphResult<Manifest> next_version(const Manifest& current,
                                            std::vector<SegmentDescriptor> node_segments,
                                            std::vector<SegmentDescriptor> edge_segments,
                                            std::optional<Tags> tags);

  // Applies an edit in place: removed level-0 segments before added ones,
  // tombstones as sets (an id both added and removed ends absent), level-1
  // lists and the compaction record replaced when the edit carries them, tags,
  // stats and version fields taken from the edit. Does not check the edit's
  // version numbers (callers do) and cannot fail.
  void apply_edit(const ManifestEdit& edit);

  // Reads the full manifest file of version in dir/"manifests" (whole file,
  // only whitespace after the value). Io when the file cannot be read, Json on
  // malformed content, InvalidFormat "Manifest version mismatch: expected {},
  // got {}" when the file holds another version.
  static GraphResult<Manifest> read_from(const std::filesystem::path& dir, uint64_t version);

  void serialize(state_json::JsonWriter& w) const;
  static GraphResult<Manifest> deserialize(state_json::JsonReader& r);

  // Every segment id of the four lists.
  void collect_segment_ids(std::set<uint64_t>& out) const;
  // The largest segment id of the four lists, 0 when they are empty.
  uint64_t max_segment_id() const;
};

// The step from version parent_version to version.
struct ManifestEdit {
  uint64_t version = 0;
  uint64_t parent_version = 0;
  uint64_t base_checkpoint = 0;  // written as 0, never used
  uint64_t created_at = 0;       // stamped by ManifestStore::commit_edit
  std::vector<SegmentDescriptor> added_node_segments;
  std::vector<SegmentDescriptor> added_edge_segments;
  std::vector<uint64_t> removed_node_segment_ids;
  std::vector<uint64_t> removed_edge_segment_ids;
  std::vector<u128> added_tombstone_nodes;
  std::vector<u128> removed_tombstone_nodes;
  std::vector<EdgeKey> added_tombstone_edges;
  std::vector<EdgeKey> removed_tombstone_edges;
  // Present: the complete new level-1 list (possibly empty); absent: unchanged.
  std::optional<std::vector<SegmentDescriptor>> l1_node_segments;
  std::optional<std::vector<SegmentDescriptor>> l1_edge_segments;
  std::optional<CompactionInfo> last_compaction;  // absent: unchanged
  Tags tags;  // the new version's tags (replace the parent's)
  ManifestStats stats;

  void serialize(state_json::JsonWriter& w) const;
  static GraphResult<ManifestEdit> deserialize(state_json::JsonReader& r);
};

// Whole seconds since the Unix epoch from the real-time clock (0 before it).
uint64_t unix_seconds_now();

// Shared helpers of the record serializers (also used by the index records).
namespace manifest_json {
void write_tags(state_json::JsonWriter& w, const Tags& tags);
GraphResult<Tags> read_tags(state_json::JsonReader& r);
}  // namespace manifest_json

}  // namespace quor::storage
