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

SnapshotGuard Snapshot::capture_published(const storage::ManifestStore& manifests) {
  const std::shared_ptr<const storage::ManifestStore::Published> state = manifests.published();
  // The version is pinned just after it was read: no pruning can take it in
  // between, since pruning only drops versions below the three newest full
  // manifests, and collection runs under the database's exclusive lock.
  state->pins->pin(state->version);
  return SnapshotGuard(view_of(*state), state->pins);
}

storage::ReadSnapshot Snapshot::view_of(const storage::ManifestStore::Published& state) {
  storage::ReadSnapshot view;
  view.node_segments = state.node_segments;
  view.edge_segments = state.edge_segments;
  view.l1_node_segments = state.l1_node_segments;
  view.l1_edge_segments = state.l1_edge_segments;
  view.tombstones = state.tombstones;
  view.version = state.version;
  return view;
}

}  // namespace quor::graph
