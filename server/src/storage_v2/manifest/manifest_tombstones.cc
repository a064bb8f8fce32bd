/*
 * Copies a manifest's two tombstone lists into hash sets, where duplicates collapse, and hands the
 * view out as a pointer to const so that holders can share it.
 */
#include "storage_v2/manifest/manifest_tombstones.h"

namespace quor::storage {

std::shared_ptr<const TombstoneView> TombstoneView::from_manifest(const Manifest& manifest) {
  auto view = std::make_shared<TombstoneView>();
  view->node_ids.insert(manifest.tombstoned_node_ids.begin(), manifest.tombstoned_node_ids.end());
  view->edge_keys.insert(manifest.tombstoned_edge_keys.begin(), manifest.tombstoned_edge_keys.end());
  return view;
}

std::shared_ptr<const TombstoneView> TombstoneView::empty() { return std::make_shared<TombstoneView>(); }

}  // namespace quor::storage
