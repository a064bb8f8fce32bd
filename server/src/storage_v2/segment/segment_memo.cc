#include "storage_v2/segment/segment_memo.h"

#include <algorithm>

namespace quor::storage {

std::shared_ptr<const RecordList> NodeSegmentMemo::shadowed_by(const NodeSegment* newer) const {
  std::lock_guard lock(mu_);
  const auto it = shadows_.find(newer);
  if (it == shadows_.end() || it->second.newer.expired()) return nullptr;
  return it->second.records;
}

void NodeSegmentMemo::remember(const std::shared_ptr<const NodeSegment>& newer,
                               std::shared_ptr<const RecordList> records) const {
  std::vector<Entry> dropped;  // released after the lock
  std::lock_guard lock(mu_);
  // Sweeping the whole map on every call made each new list cost as much as
  // the lists already held; sweeping once the map has doubled since the last
  // sweep keeps the map within twice its live entries at a constant cost per
  // call.
  if (shadows_.size() >= 2 * swept_size_) {
    for (auto it = shadows_.begin(); it != shadows_.end();) {
      if (it->second.newer.expired()) {
        dropped.push_back(std::move(it->second));
        it = shadows_.erase(it);
      } else {
        ++it;
      }
    }
    swept_size_ = std::max<size_t>(shadows_.size(), 1);
  }
  Entry& entry = shadows_[newer.get()];
  dropped.push_back(std::move(entry));
  entry = Entry{newer, std::move(records)};
}

size_t NodeSegmentMemo::remembered_count() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(shadows_.begin(), shadows_.end(),
                                           [](const auto& e) { return !e.second.newer.expired(); }));
}

size_t NodeSegmentMemo::entry_count() const {
  std::lock_guard lock(mu_);
  return shadows_.size();
}

void NodeSegmentMemo::keep_only(std::span<const std::shared_ptr<const NodeSegment>> newer) const {
  std::unordered_map<const NodeSegment*, Entry> kept;
  std::lock_guard lock(mu_);
  for (const std::shared_ptr<const NodeSegment>& segment : newer) {
    const auto it = shadows_.find(segment.get());
    if (it != shadows_.end()) kept.emplace(it->first, std::move(it->second));
  }
  // The old map (and the lists only it held) goes after the lock.
  shadows_.swap(kept);
  swept_size_ = std::max<size_t>(shadows_.size(), 1);
}

}  // namespace quor::storage
