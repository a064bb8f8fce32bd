/*
 * Reference counts per manifest version, kept so that an entry exists only while its count is at
 * least 1.
 */
#include "storage_v2/manifest/version_pins.h"

namespace quor::storage {

void VersionPins::pin(uint64_t version) {
  const std::lock_guard lock(mu_);
  ++counts_[version];
}

void VersionPins::unpin(uint64_t version) {
  const std::lock_guard lock(mu_);
  const auto it = counts_.find(version);
  if (it == counts_.end()) return;
  // A stored 0 would mislead oldest(), which never looks at counts.
  if (it->second <= 1) {
    counts_.erase(it);
  } else {
    --it->second;
  }
}

std::optional<uint64_t> VersionPins::oldest() const {
  const std::lock_guard lock(mu_);
  if (counts_.empty()) return std::nullopt;
  // Keys are sorted: with 4 and 7 pinned this gives 4.
  return counts_.begin()->first;
}

uint64_t VersionPins::count(uint64_t version) const {
  const std::lock_guard lock(mu_);
  const auto it = counts_.find(version);
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace quor::storage
