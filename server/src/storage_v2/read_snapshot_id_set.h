// Flat seen sets of the snapshot scans (private to read_snapshot).
//
// A scan inserts every id or edge key it meets, often hundreds of thousands;
// a node-based std::unordered_set spends most of the scan allocating nodes.
// These sets keep their keys in one open-addressing table (linear probing,
// power-of-two size, at most half full) and need no erase. Each belongs to
// one call; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/u128.h"
#include "storage_v2/segment.h"

namespace quor::storage::read_snapshot_detail {

class FlatIdSet {
 public:
  // Room for expected ids without growing.
  explicit FlatIdSet(uint64_t expected = 0) { rehash(capacity_for(expected)); }

  // Adds id; true when it was not there yet.
  bool insert(common::u128 id) {
    if (id == 0) {
      const bool fresh = !has_zero_;
      has_zero_ = true;
      return fresh;
    }
    if (2 * (size_ + 1) > slots_.size()) rehash(slots_.size() * 2);
    return place(id);
  }

  bool contains(common::u128 id) const {
    if (id == 0) return has_zero_;
    for (size_t i = index_of(id);; i = (i + 1) & mask_) {
      if (slots_[i] == id) return true;
      if (slots_[i] == 0) return false;
    }
  }

 private:
  static size_t capacity_for(uint64_t expected) {
    size_t cap = 16;
    while (cap < 2 * expected) cap *= 2;
    return cap;
  }

  size_t index_of(common::u128 id) const { return common::U128Hash{}(id) & mask_; }

  bool place(common::u128 id) {
    for (size_t i = index_of(id);; i = (i + 1) & mask_) {
      if (slots_[i] == id) return false;
      if (slots_[i] == 0) {
        slots_[i] = id;
        ++size_;
        return true;
      }
    }
  }

  void rehash(size_t capacity) {
    std::vector<common::u128> old = std::move(slots_);
    slots_.assign(capacity, 0);  // 0 marks a free slot; id 0 is kept apart
    mask_ = capacity - 1;
    size_ = 0;
    for (const common::u128 id : old) {
      if (id != 0) place(id);
    }
  }

  std::vector<common::u128> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
  bool has_zero_ = false;
};

// The seen set of the edge scans: the first record of each edge key, kept as
// (64-bit hash of the key, reference to the record) in 16 bytes a slot, a
// third of what the keys themselves would take. Records are referenced by a
// segment number (the order in which the scan showed its segments) and a
// record number; the real keys are compared only when hashes are equal. The
// set keeps the segments alive while it refers to them.
class FlatEdgeKeySet {
 public:
  // Room for expected keys without growing.
  explicit FlatEdgeKeySet(uint64_t expected = 0) {
    size_t capacity = 64;
    while (capacity < 2 * expected) capacity *= 2;
    rehash(capacity);
  }

  static uint64_t type_hash(std::string_view type) { return std::hash<std::string_view>{}(type); }

  // Makes segment the one whose records insert() names.
  void begin_segment(std::shared_ptr<const EdgeSegment> segment) { segments_.push_back(std::move(segment)); }

  // Adds the key of record i of the current segment; true when no earlier
  // record had that key.
  bool insert(uint64_t i, common::u128 src, common::u128 dst, std::string_view type) {
    return insert(i, src, dst, type, type_hash(type));
  }
  // The same with type_hash(type) computed by the caller (a scan whose
  // records share a type hashes it once).
  bool insert(uint64_t i, common::u128 src, common::u128 dst, std::string_view type, uint64_t type_digest) {
    if (2 * (size_ + 1) > slots_.size()) rehash(slots_.size() * 2);
    const uint64_t h = hash(src, dst, type_digest);
    const uint64_t ref = (static_cast<uint64_t>(segments_.size() - 1) << kRecordBits) | i;
    for (size_t at = h & mask_;; at = (at + 1) & mask_) {
      Slot& slot = slots_[at];
      if (slot.ref == kFree) {
        slot = Slot{h, ref};
        ++size_;
        return true;
      }
      if (slot.hash == h && same_key(slot.ref, src, dst, type)) return false;
    }
  }

 private:
  static constexpr uint64_t kFree = UINT64_MAX;
  static constexpr int kRecordBits = 44;  // 16M segments of 16T records

  struct Slot {
    uint64_t hash = 0;
    uint64_t ref = kFree;
  };

  static uint64_t hash(common::u128 src, common::u128 dst, uint64_t type_digest) {
    uint64_t h = common::U128Hash{}(src);
    h ^= common::U128Hash{}(dst) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h ^= type_digest + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h;
  }

  bool same_key(uint64_t ref, common::u128 src, common::u128 dst, std::string_view type) const {
    const EdgeSegment& s = *segments_[ref >> kRecordBits];
    const uint64_t i = ref & ((uint64_t{1} << kRecordBits) - 1);
    return s.src_at(i) == src && s.dst_at(i) == dst && s.edge_type_at(i) == type;
  }

  void rehash(size_t capacity) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(capacity, Slot{});
    mask_ = capacity - 1;
    for (const Slot& slot : old) {
      if (slot.ref == kFree) continue;
      size_t at = slot.hash & mask_;
      while (slots_[at].ref != kFree) at = (at + 1) & mask_;
      slots_[at] = slot;
    }
  }

  std::vector<std::shared_ptr<const EdgeSegment>> segments_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace quor::storage::read_snapshot_detail
