/*
 * Updates the version index in memory and converts it, its snapshot entries and the
 * current-version pointer to JSON and back. Both record functions only ever add segment ids; the
 * set shrinks when prune_versions swaps in a rebuilt index. Each deserialize loops over
 * RecordReader: next() names a field, the matching value is read, and finish() runs once no field
 * is left. An index passes each snapshot element on to SnapshotInfo, which passes the statistics
 * on to ManifestStats. The first error returns at once, so a caller gets a whole record or none.
 */
#include "storage_v2/manifest/manifest_index.h"

namespace quor::storage {

using state_json::JsonReader;
using state_json::JsonWriter;

// --------------------------------------------------------- CurrentPointer --

void CurrentPointer::serialize(JsonWriter& w) const {
  w.begin_object();
  w.key("version");
  w.uint(version);
  w.end_object();
}

GraphResult<CurrentPointer> CurrentPointer::deserialize(JsonReader& r) {
  TRY_ASSIGN(state_json::RecordReader fields,
             state_json::RecordReader::begin(
                 r, "struct CurrentPointer",
                 {"version"},
                 {"version"}));
  CurrentPointer p;
  while (true) {
    TRY_ASSIGN(const std::optional<size_t> field, fields.next());
    if (!field) break;
    // With a single known field there is nothing to tell apart, so the position that next()
    // returned is only tested for being present.
    TRY_ASSIGN(p.version, r.read_u64());
  }
  TRY(fields.finish());
  return p;
}

// ----------------------------------------------------------- SnapshotInfo --

void SnapshotInfo::serialize(JsonWriter& w) const {
  w.begin_object();
  w.key("version");
  w.uint(version);
  w.key("created_at");
  w.uint(created_at);
  w.key("tags");
  manifest_json::write_tags(w, tags);
  w.key("stats");
  stats.serialize(w);
  w.end_object();
}

GraphResult<SnapshotInfo> SnapshotInfo::deserialize(JsonReader& r) {
  TRY_ASSIGN(state_json::RecordReader fields,
             state_json::RecordReader::begin(
                 r, "struct SnapshotInfo",
                 {"version", "created_at", "tags", "stats"},
                 {"version", "created_at", "tags", "stats"}));
  SnapshotInfo s;
  while (true) {
    TRY_ASSIGN(const std::optional<size_t> field, fields.next());
    if (!field) break;
    // The case numbers are positions in the first name list given to begin(), so 2 is tags. Change
    // both together: version and created_at are both plain integers, and swapping them in the list
    // alone would still compile.
    switch (*field) {
      case 0: { TRY_ASSIGN(s.version, r.read_u64()); break; }
      case 1: { TRY_ASSIGN(s.created_at, r.read_u64()); break; }
      case 2: { TRY_ASSIGN(s.tags, manifest_json::read_tags(r)); break; }
      case 3: { TRY_ASSIGN(s.stats, ManifestStats::deserialize(r)); break; }
    }
  }
  TRY(fields.finish());
  return s;
}

// ---------------------------------------------------------- ManifestIndex --

void ManifestIndex::record(const Manifest& manifest) {
  snapshots.push_back(SnapshotInfo{manifest.version, manifest.created_at, manifest.tags, manifest.stats});
  // Overwrites what an earlier version entered for the same pair, so the newest wins when versions
  // are recorded in ascending order: if v3 and v7 both carry env=prod, the entry ends up as 7.
  for (const auto& [key, value] : manifest.tags) tag_index[key][value] = manifest.version;
  manifest.collect_segment_ids(referenced_segments);
  latest_version = manifest.version;
}

// Ids are added and none is taken out, because older versions that are still kept may list
// segments the new version no longer has.
void ManifestIndex::record_edit(const ManifestEdit& edit) {
  for (const SegmentDescriptor& d : edit.added_node_segments) referenced_segments.insert(d.segment_id);
  for (const SegmentDescriptor& d : edit.added_edge_segments) referenced_segments.insert(d.segment_id);
  latest_version = edit.version;
}

void ManifestIndex::serialize(JsonWriter& w) const {
  w.begin_object();
  w.key("latest_version");
  w.uint(latest_version);
  w.key("snapshots");
  w.begin_array();
  for (const SnapshotInfo& s : snapshots) s.serialize(w);
  w.end_array();
  w.key("tag_index");
  w.begin_object();
  // These maps and the id set below iterate in sorted order, so equal contents are written in the
  // same order however they were entered.
  for (const auto& [key, values] : tag_index) {
    w.key(key);
    w.begin_object();
    for (const auto& [value, version] : values) {
      w.key(value);
      w.uint(version);
    }
    w.end_object();
  }
  w.end_object();
  w.key("referenced_segments");
  w.begin_array();
  for (const uint64_t id : referenced_segments) w.uint(id);
  w.end_array();
  w.end_object();
}

namespace {

GraphResult<TagIndex> read_tag_index(JsonReader& r) {
  TRY(r.begin_object("a map"));
  TagIndex out;
  while (true) {
    TRY_ASSIGN(std::optional<std::string> key, r.next_key());
    if (!key) return out;
    TRY(r.begin_object("a map"));
    std::map<std::string, uint64_t> values;
    while (true) {
      TRY_ASSIGN(std::optional<std::string> value, r.next_key());
      if (!value) break;
      TRY_ASSIGN(const uint64_t version, r.read_u64());
      values.insert_or_assign(std::move(*value), version);
    }
    // Replaces rather than merges: should a key arrive twice, the later inner map stands alone, so
    // {x:1} followed by {y:2} leaves only y.
    out.insert_or_assign(std::move(*key), std::move(values));
  }
}

}  // namespace

GraphResult<ManifestIndex> ManifestIndex::deserialize(JsonReader& r) {
  // tag_index is absent from the second list; when the field does not occur, the map keeps its
  // empty default.
  TRY_ASSIGN(state_json::RecordReader fields,
             state_json::RecordReader::begin(
                 r, "struct ManifestIndex",
                 {"latest_version", "snapshots", "tag_index", "referenced_segments"},
                 {"latest_version", "snapshots", "referenced_segments"}));
  ManifestIndex idx;
  while (true) {
    TRY_ASSIGN(const std::optional<size_t> field, fields.next());
    if (!field) break;
    switch (*field) {
      case 0: { TRY_ASSIGN(idx.latest_version, r.read_u64()); break; }
      case 1: {
        TRY(r.begin_array("a sequence"));
        while (true) {
          TRY_ASSIGN(const bool more, r.next_element());
          if (!more) break;
          TRY_ASSIGN(SnapshotInfo s, SnapshotInfo::deserialize(r));
          // File order is kept as it is, since pruning and garbage collection take the front entry
          // as the oldest version.
          idx.snapshots.push_back(std::move(s));
        }
        break;
      }
      case 2: { TRY_ASSIGN(idx.tag_index, read_tag_index(r)); break; }
      case 3: {
        TRY(r.begin_array("a sequence"));
        while (true) {
          TRY_ASSIGN(const bool more, r.next_element());
          if (!more) break;
          TRY_ASSIGN(const uint64_t id, r.read_u64());
          idx.referenced_segments.insert(id);
        }
        break;
      }
    }
  }
  TRY(fields.finish());
  return idx;
}

}  // namespace quor::storage
