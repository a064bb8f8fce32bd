// A flat set of node ids for the seen sets of the node scans (private to
// read_snapshot).
//
// A scan inserts every id it meets, often hundreds of thousands; a node-based
// std::unordered_set spends most of the scan allocating nodes. This set keeps
// the ids in one open-addressing table (linear probing, power-of-two size,
// at most half full) and needs no erase. Belongs to one call; not
// thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/u128.h"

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

}  // namespace quor::storage::read_snapshot_detail
