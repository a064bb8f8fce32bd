/*
 * Keeps facts about one node segment that are computed on demand. A metadata column is looked up
 * without a lock; on a miss it is built under columns_mu_ and published through an atomic slot.
 * The scan for the exported marker runs behind a once flag. Shadow lists sit under mu_, keyed by
 * the newer segment's address: remember stores them, shadowed_by reads them, and keep_only narrows
 * the map to given segments.
 */
#include "storage_v2/segment/segment_memo.h"

#include <algorithm>
#include <bit>

#include "common/flat_json.h"
#include "storage_v2/segment/segment.h"

namespace quor::storage {

double MetadataColumn::floating_at(uint64_t i) const { return std::bit_cast<double>(values[i]); }

const MetadataColumn* NodeSegmentMemo::metadata_column(const NodeSegment& segment, std::string_view key) const {
  if (segment.record_count() < kMinColumnRecords) return nullptr;
  const auto find = [&]() -> const MetadataColumn* {
    for (const auto& slot : column_slots_) {
      const KeyedColumn* c = slot.load(std::memory_order_acquire);
      // The first null slot ends the search, because slots fill from the front. The acquire load
      // pairs with the release store below.
      if (c == nullptr) return nullptr;
      if (c->key == key) return &c->column;
    }
    return nullptr;
  };
  if (const MetadataColumn* known = find()) return known;
  std::lock_guard lock(columns_mu_);
  // Made under the lock, once per key: a second first caller waits for it.
  if (const MetadataColumn* known = find()) return known;
  // Also keeps columns_.size() a valid slot index for the store below. Once eight columns exist, a
  // ninth key gets null on every call while the eight keep answering.
  if (columns_.size() >= kMaxColumns) return nullptr;
  using Kind = MetadataColumn::Kind;
  auto made = std::make_unique<KeyedColumn>();
  made->key = std::string(key);
  MetadataColumn& column = made->column;
  const uint64_t count = segment.record_count();
  column.kinds.resize(count);
  column.values.resize(count);
  for (uint64_t i = 0; i < count; ++i) {
    const std::string_view text = segment.metadata_at(i);
    // An empty text is a node without metadata: no member at all.
    const common::FlatMember m = text.empty() ? common::FlatMember{common::FlatMember::Kind::Absent}
                                              : common::find_flat_member(text, key);
    uint64_t value = 0;
    Kind kind = Kind::Unsure;
    switch (m.kind) {
      case common::FlatMember::Kind::Absent: kind = Kind::Absent; break;
      case common::FlatMember::Kind::Null: kind = Kind::Null; break;
      case common::FlatMember::Kind::Bool: kind = Kind::Bool; value = m.boolean ? 1 : 0; break;
      // The cast keeps the bits, so -1 is stored as 2^64 - 1 and integer_at turns it back into -1.
      case common::FlatMember::Kind::Int: kind = Kind::Int; value = static_cast<uint64_t>(m.integer); break;
      case common::FlatMember::Kind::Float: kind = Kind::Float; value = std::bit_cast<uint64_t>(m.floating); break;
      case common::FlatMember::Kind::String: kind = Kind::String; break;
      case common::FlatMember::Kind::Unsure: kind = Kind::Unsure; break;
    }
    column.kinds[i] = kind;
    column.values[i] = value;
  }
  const KeyedColumn* published = made.get();
  // The index is the size before push_back, so the first column goes to slot 0. Readers hold raw
  // pointers to the KeyedColumn; later growth of columns_ moves the unique_ptrs, not the objects
  // they own.
  column_slots_[columns_.size()].store(published, std::memory_order_release);
  columns_.push_back(std::move(made));
  return &published->column;
}

bool NodeSegmentMemo::mentions_exported(const NodeSegment& segment) const {
  std::call_once(exported_once_, [&] {
    const StringTable& strings = segment.string_table();
    bool found = false;
    for (uint64_t i = 0; i < strings.size() && !found; ++i) {
      // Matches the text anywhere in a string, so a name that contains it also gives true; only
      // false is conclusive.
      found = strings.get_unchecked(static_cast<uint32_t>(i)).find("__exported") != std::string_view::npos;
    }
    mentions_exported_ = found;
  });
  return mentions_exported_;
}

std::shared_ptr<const RecordList> NodeSegmentMemo::shadowed_by(const NodeSegment* newer) const {
  std::lock_guard lock(mu_);
  const auto it = shadows_.find(newer);
  // An expired entry can sit under the address of a later segment allocated in the same place, and
  // its list would not belong to that segment, so it counts as not found.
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
    // With 5 entries left, the next sweep comes at 10. The floor of 1 keeps the test above from
    // holding for an empty map.
    swept_size_ = std::max<size_t>(shadows_.size(), 1);
  }
  Entry& entry = shadows_[newer.get()];
  // Holds the replaced list, or an empty Entry for a new key; moving it out first delays its
  // release until the mutex is free.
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
    // A segment listed twice keeps its list: the second emplace finds the key taken and leaves the
    // first entry alone.
    if (it != shadows_.end()) kept.emplace(it->first, std::move(it->second));
  }
  // The old map (and the lists only it held) goes after the lock.
  shadows_.swap(kept);
  swept_size_ = std::max<size_t>(shadows_.size(), 1);
}

}  // namespace quor::storage
