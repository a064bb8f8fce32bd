// TombstoneView: the tombstones of one manifest version as hash sets.
//
// Immutable once built and shared by reference counting: the manifest store
// replaces its whole view after every commit, so a snapshot that holds an
// older view keeps a consistent one. Safe to read from any thread.
#pragma once

#include <memory>
#include <unordered_set>

#include "common/u128.h"
#include "storage_v2/manifest/manifest.h"
#include "storage_v2/segment/types.h"

namespace quor::storage {

struct TombstoneView {
  std::unordered_set<u128, common::U128Hash> node_ids;
  std::unordered_set<EdgeKey, EdgeKeyHash> edge_keys;

  bool has_node(u128 id) const { return node_ids.contains(id); }
  bool has_edge(const EdgeKey& key) const { return edge_keys.contains(key); }

  // A view of the manifest's "tombstoned_node_ids" and "tombstoned_edge_keys".
  static std::shared_ptr<const TombstoneView> from_manifest(const Manifest& manifest);
  // The view of no tombstones.
  static std::shared_ptr<const TombstoneView> empty();
};

}  // namespace quor::storage
