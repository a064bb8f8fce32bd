// Open-addressing hash tables for the derive engine's scan tables: node id
// sets and the dense numbering of endpoint keys. They keep their keys in one
// array (linear probing, power-of-two size, at most half full), so tables of
// millions of ids cost no per-entry allocation. No erase. Not thread-safe to
// build; safe to read from many threads once built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/u128.h"

namespace quor::derive {

struct U128PairHash {
  size_t operator()(const std::pair<common::u128, common::u128>& p) const noexcept {
    const size_t a = common::U128Hash{}(p.first);
    const size_t b = common::U128Hash{}(p.second);
    return a ^ (b + 0x9E3779B97F4A7C15ull + (a << 6) + (a >> 2));
  }
};

// Numbers distinct keys 0, 1, 2, ... in first-insertion order.
template <class Key, class Hash>
class FlatNumbering {
 public:
  explicit FlatNumbering(size_t expected = 0) { rehash(capacity_for(expected)); }

  // The number of key, adding it when new.
  uint32_t number(const Key& key) {
    if (2 * (keys_.size() + 1) > slots_.size()) rehash(slots_.size() * 2);
    for (size_t i = Hash{}(key) & mask_;; i = (i + 1) & mask_) {
      const uint32_t s = slots_[i];
      if (s == 0) {
        keys_.push_back(key);
        slots_[i] = static_cast<uint32_t>(keys_.size());
        return slots_[i] - 1;
      }
      if (keys_[s - 1] == key) return s - 1;
    }
  }

  std::optional<uint32_t> find(const Key& key) const {
    for (size_t i = Hash{}(key) & mask_;; i = (i + 1) & mask_) {
      const uint32_t s = slots_[i];
      if (s == 0) return std::nullopt;
      if (keys_[s - 1] == key) return s - 1;
    }
  }

  bool contains(const Key& key) const { return find(key).has_value(); }
  size_t size() const { return keys_.size(); }
  const Key& key(uint32_t n) const { return keys_[n]; }
  // The slots of the open-addressed table: its room, held keys or not.
  size_t slot_count() const { return slots_.size(); }

  // Gives back what was sized for more keys than are held: the slots a
  // numbering built for an expected count would have, and the key room.
  void shrink_to_fit() {
    if (const size_t cap = capacity_for(keys_.size()); cap < slots_.size()) rehash(cap);
    keys_.shrink_to_fit();
  }

 private:
  static size_t capacity_for(size_t expected) {
    size_t cap = 16;
    while (cap < 2 * expected) cap *= 2;
    return cap;
  }

  void rehash(size_t capacity) {
    slots_.assign(capacity, 0);
    mask_ = capacity - 1;
    for (size_t n = 0; n < keys_.size(); ++n) {
      size_t i = Hash{}(keys_[n]) & mask_;
      while (slots_[i] != 0) i = (i + 1) & mask_;
      slots_[i] = static_cast<uint32_t>(n + 1);
    }
  }

  std::vector<Key> keys_;
  std::vector<uint32_t> slots_;  // key number + 1; 0 is a free slot
  size_t mask_ = 0;
};

using IdNumbering = FlatNumbering<common::u128, common::U128Hash>;
using PairNumbering = FlatNumbering<std::pair<common::u128, common::u128>, U128PairHash>;

}  // namespace quor::derive
