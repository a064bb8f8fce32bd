// SnapshotGuard: a read snapshot of one published manifest version.
//
// A guard holds the four segment descriptor lists and the tombstone view of
// the version current at capture (shared, immutable values: later flushes and
// commits replace the manifest store's values and leave these alone) and, when
// it was captured with a pin table, one pin of that version, so that pruning
// and garbage collection keep what the snapshot names. The pin is released
// exactly once, when the guard is destroyed (or moved-from guards: never).
//
// Thread-safety: a guard is immutable after capture and may be read from any
// thread; capture reads the manifest store's published state and takes no
// lock but the pin table's own mutex, as release does.
#pragma once

#include <cstdint>
#include <memory>

#include "storage_v2/manifest/manifest_store.h"
#include "storage_v2/snapshot/read_snapshot.h"
#include "storage_v2/manifest/version_pins.h"

namespace quor::graph {

class SnapshotGuard {
 public:
  // A guard over view that pins nothing (pins null) or one pin of
  // view.version in pins, which the caller has already taken.
  SnapshotGuard(storage::ReadSnapshot view, std::shared_ptr<storage::VersionPins> pins);
  SnapshotGuard(SnapshotGuard&& other) noexcept;
  SnapshotGuard& operator=(SnapshotGuard&& other) noexcept;
  SnapshotGuard(const SnapshotGuard&) = delete;
  SnapshotGuard& operator=(const SnapshotGuard&) = delete;
  ~SnapshotGuard();

  // Another guard over the same version and components, with a pin of its
  // own when this one pins.
  SnapshotGuard clone() const;

  // What the snapshot scans read.
  const storage::ReadSnapshot& view() const { return view_; }
  uint64_t version() const { return view_.version; }
  const std::shared_ptr<const storage::TombstoneView>& tombstones() const { return view_.tombstones; }
  bool pins_version() const { return pins_ != nullptr; }

 private:
  void release();

  storage::ReadSnapshot view_;
  std::shared_ptr<storage::VersionPins> pins_;
};

struct Snapshot {
  // Captures what manifests last published, without any lock of the engine:
  // pins that version and shares its lists and tombstone view.
  static SnapshotGuard capture_published(const storage::ManifestStore& manifests);
  // The segment lists, tombstones and version of a published state.
  static storage::ReadSnapshot view_of(const storage::ManifestStore::Published& state);
};

}  // namespace quor::graph
