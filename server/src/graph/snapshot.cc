#include "graph/snapshot.h"

#include <utility>

namespace quor::graph {

SnapshotGuard::SnapshotGuard(storage::ReadSnapshot view, std::shared_ptr<storage::VersionPins> pins)
    : view_(std::move(view)), pins_(std::move(pins)) {}

SnapshotGuard::SnapshotGuard(SnapshotGuard&& other) noexcept
    : view_(std::move(other.view_)), pins_(std::move(other.pins_)) {
  other.pins_ = nullptr;
}

SnapshotGuard& SnapshotGuard::operator=(SnapshotGuard&& other) noexcept {
  if (this != &other) {
    release();
    view_ = std::move(other.view_);
    pins_ = std::move(other.pins_);
    other.pins_ = nullptr;
  }
  return *this;
}

SnapshotGuard::~SnapshotGuard() { release(); }

SnapshotGuard SnapshotGuard::clone() const {
  if (pins_ != nullptr) pins_->pin(view_.version);
  return SnapshotGuard(view_, pins_);
}

void SnapshotGuard::release() {
  if (pins_ != nullptr) {
    pins_->unpin(view_.version);
    pins_ = nullptr;
  }
}

SnapshotGuard Snapshot::capture(const storage::ManifestStore& manifests,
                                std::shared_ptr<const storage::TombstoneView> tombstones) {
  std::shared_ptr<storage::VersionPins> pins = manifests.pins;
  pins->pin(manifests.manifest.version);
  return SnapshotGuard(storage::ReadSnapshot::of(manifests.manifest, std::move(tombstones)), std::move(pins));
}

}  // namespace quor::graph
