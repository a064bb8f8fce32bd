// CellMap: an open-addressing hash map from a 64-bit cell key to a 32-bit
// value, the occupancy map and the cell sets of the layout.
//
// Keys are only inserted or updated, never removed (nothing in a layout run
// ever empties a cell), which keeps linear probing simple. The hash is a
// multiply-and-rotate of the key. No result of the layout depends on the
// iteration order of a map, so none is offered. Not synchronised.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessary::layout {

class CellMap {
 public:
  CellMap() { rehash(16); }
  explicit CellMap(size_t expected) { rehash(capacity_for(expected)); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The value stored for key, or nullptr.
  const uint32_t* find(uint64_t key) const {
    if (key == kEmptyKey) return has_empty_key_ ? &empty_key_value_ : nullptr;
    size_t slot = slot_of(key);
    while (true) {
      const uint64_t k = keys_[slot];
      if (k == key) return &values_[slot];
      if (k == kEmptyKey) return nullptr;
      slot = (slot + 1) & mask_;
    }
  }
  uint32_t* find(uint64_t key) {
    return const_cast<uint32_t*>(static_cast<const CellMap*>(this)->find(key));
  }
  bool contains(uint64_t key) const { return find(key) != nullptr; }

  // Inserts key with value unless present; returns whether it was inserted.
  bool insert(uint64_t key, uint32_t value) {
    if (key == kEmptyKey) {
      if (has_empty_key_) return false;
      has_empty_key_ = true;
      empty_key_value_ = value;
      ++size_;
      return true;
    }
    if ((size_ + 1) * 8 > keys_.size() * 7) rehash(keys_.size() * 2);
    size_t slot = slot_of(key);
    while (true) {
      const uint64_t k = keys_[slot];
      if (k == key) return false;
      if (k == kEmptyKey) {
        keys_[slot] = key;
        values_[slot] = value;
        ++size_;
        return true;
      }
      slot = (slot + 1) & mask_;
    }
  }

  void reserve(size_t expected) {
    const size_t wanted = capacity_for(expected);
    if (wanted > keys_.size()) rehash(wanted);
  }

 private:
  // The all-ones key is the empty-slot marker; the cell it stands for,
  // (-1, -1), is kept aside.
  static constexpr uint64_t kEmptyKey = ~0ull;

  static size_t capacity_for(size_t expected) {
    return std::bit_ceil(expected * 8 / 7 + 16);
  }
  size_t slot_of(uint64_t key) const {
    return static_cast<size_t>(std::rotl(key * 0x9E3779B97F4A7C15ull, 31)) & mask_;
  }
  void rehash(size_t capacity) {
    std::vector<uint64_t> old_keys(capacity, kEmptyKey);
    std::vector<uint32_t> old_values(capacity);
    old_keys.swap(keys_);
    old_values.swap(values_);
    mask_ = capacity - 1;
    size_ = has_empty_key_ ? 1 : 0;
    for (size_t i = 0; i < old_keys.size(); ++i) {
      if (old_keys[i] == kEmptyKey) continue;
      size_t slot = slot_of(old_keys[i]);
      while (keys_[slot] != kEmptyKey) slot = (slot + 1) & mask_;
      keys_[slot] = old_keys[i];
      values_[slot] = old_values[i];
      ++size_;
    }
  }

  std::vector<uint64_t> keys_;
  std::vector<uint32_t> values_;
  size_t mask_ = 0;
  size_t size_ = 0;
  bool has_empty_key_ = false;
  uint32_t empty_key_value_ = 0;
};

}  // namespace tessary::layout
