// Pointer, index and snapshot records: the contents of "current.json" and
// "manifest_index.json".
//
// Plain values owned by the manifest store; serialize()/deserialize() follow
// the state-file layout and reader rules of the manifest records.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "error/graph_error.h"
#include "storage_v2/manifest/manifest.h"
#include "storage_v2/manifest/state_json.h"

namespace quor::storage {

// The content of "current.json": the current version of the database.
struct CurrentPointer {
  uint64_t version = 0;

  void serialize(state_json::JsonWriter& w) const;
  static GraphResult<CurrentPointer> deserialize(state_json::JsonReader& r);
};

// One version as the index lists it.
struct SnapshotInfo {
  uint64_t version = 0;
  uint64_t created_at = 0;
  Tags tags;  // the tags the version had when it was recorded
  ManifestStats stats;

  void serialize(state_json::JsonWriter& w) const;
  static GraphResult<SnapshotInfo> deserialize(state_json::JsonReader& r);

  bool operator==(const SnapshotInfo&) const = default;
};

// Tag key -> tag value -> the newest version recorded with that tag.
using TagIndex = std::map<std::string, std::map<std::string, uint64_t>>;

// The content of "manifest_index.json".
struct ManifestIndex {
  uint64_t latest_version = 0;
  std::vector<SnapshotInfo> snapshots;  // versions recorded as full manifests, oldest first
  TagIndex tag_index;
  std::set<uint64_t> referenced_segments;

  // Enters a version published as a full manifest (and every version of an
  // in-memory store): appends its SnapshotInfo, points its tags at it, adds
  // the ids of its four segment lists and makes it the latest version.
  // Cannot fail; recording a version twice appends a second entry.
  void record(const Manifest& manifest);

  // The update for a version committed as an edit file: its added level-0
  // segment ids become referenced and it becomes the latest version; no
  // snapshot entry and no tag is entered.
  void record_edit(const ManifestEdit& edit);

  void serialize(state_json::JsonWriter& w) const;
  static GraphResult<ManifestIndex> deserialize(state_json::JsonReader& r);
};

}  // namespace quor::storage
