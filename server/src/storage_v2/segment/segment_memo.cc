#include "storage_v2/segment/segment_memo.h"

#include <algorithm>

namespace quor::storage {

std::shared_ptr<const RecordList> NodeSegmentMemo::shadowed_by(const NodeSegment* newer) const {
  std::lock_guard lock(mu_);
  for (const Entry& e : shadows_) {
    if (e.key == newer && !e.newer.expired()) return e.records;
  }
  return nullptr;
}

void NodeSegmentMemo::remember(const std::shared_ptr<const NodeSegment>& newer,
                               std::shared_ptr<const RecordList> records) const {
  std::vector<Entry> dropped;  // released after the lock
  std::lock_guard lock(mu_);
  auto gone = [&](const Entry& e) { return e.key == newer.get() || e.newer.expired(); };
  for (Entry& e : shadows_) {
    if (!gone(e)) continue;
    dropped.push_back(std::move(e));
    e.key = nullptr;
  }
  std::erase_if(shadows_, [](const Entry& e) { return e.key == nullptr; });
  shadows_.push_back(Entry{newer.get(), newer, std::move(records)});
}

size_t NodeSegmentMemo::remembered_count() const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(shadows_.begin(), shadows_.end(),
                                           [](const Entry& e) { return !e.newer.expired(); }));
}

}  // namespace quor::storage
