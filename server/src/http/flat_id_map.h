// FlatIdMap<V>: a map from 128-bit node ids to small values in one
// open-addressing table (linear probing, at most half full), for the maps of
// a view that hold an entry per node (node index of an id, committed cell of
// an id): a node-based std::unordered_map spends most of a million-node
// build allocating nodes and following pointers. No erase; clear() empties
// the table and keeps its room, so that a map refilled by build after build
// allocates only when it outgrows the largest one. Not thread-safe for
// writers; any number of readers once filled.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <utility>
#include <vector>

#include "common/u128.h"

namespace quor::http {

template <class V>
class FlatIdMap {
 public:
  using value_type = std::pair<common::u128, V>;

  class const_iterator {
   public:
    const_iterator() = default;
    const value_type& operator*() const { return map_->slots_[at_]; }
    const value_type* operator->() const { return &map_->slots_[at_]; }
    const_iterator& operator++() {
      ++at_;
      skip();
      return *this;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    friend class FlatIdMap;
    const_iterator(const FlatIdMap* map, size_t at) : map_(map), at_(at) {}
    void skip() {
      while (at_ < map_->used_.size() && !map_->used_[at_]) ++at_;
    }
    const FlatIdMap* map_ = nullptr;
    size_t at_ = 0;
  };
  using iterator = const_iterator;

  FlatIdMap() = default;
  FlatIdMap(std::initializer_list<value_type> items) {
    for (const value_type& item : items) emplace(item.first, item.second);
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void reserve(size_t n) {
    size_t capacity = 16;
    while (capacity < 2 * n) capacity *= 2;
    if (capacity > slots_.size()) rehash(capacity);
  }

  const_iterator begin() const {
    const_iterator it(this, 0);
    if (!used_.empty()) it.skip();
    return it;
  }
  const_iterator end() const { return const_iterator(this, used_.size()); }

  const_iterator find(common::u128 id) const {
    if (size_ == 0) return end();
    for (size_t at = index_of(id);; at = (at + 1) & mask_) {
      if (!used_[at]) return end();
      if (slots_[at].first == id) return const_iterator(this, at);
    }
  }
  bool contains(common::u128 id) const { return find(id) != end(); }
  const V& at(common::u128 id) const {
    const auto it = find(id);
    if (it == end()) throw std::out_of_range("FlatIdMap::at");
    return it->second;
  }

  // Keeps the entry already there, as std::unordered_map does.
  std::pair<const_iterator, bool> emplace(common::u128 id, V value) {
    if (2 * (size_ + 1) > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    for (size_t at = index_of(id);; at = (at + 1) & mask_) {
      if (!used_[at]) {
        used_[at] = 1;
        slots_[at] = value_type{id, std::move(value)};
        ++size_;
        return {const_iterator(this, at), true};
      }
      if (slots_[at].first == id) return {const_iterator(this, at), false};
    }
  }
  std::pair<const_iterator, bool> try_emplace(common::u128 id, V value) { return emplace(id, std::move(value)); }

  // Empties the map and keeps its table.
  void clear() {
    std::fill(used_.begin(), used_.end(), uint8_t{0});
    size_ = 0;
  }
  // The bytes of the table (kept by clear()).
  size_t table_bytes() const { return slots_.capacity() * sizeof(value_type) + used_.capacity(); }

  void swap(FlatIdMap& other) noexcept {
    slots_.swap(other.slots_);
    used_.swap(other.used_);
    std::swap(mask_, other.mask_);
    std::swap(size_, other.size_);
  }

  bool operator==(const FlatIdMap& other) const {
    if (size_ != other.size_) return false;
    for (const value_type& item : *this) {
      const auto it = other.find(item.first);
      if (it == other.end() || !(it->second == item.second)) return false;
    }
    return true;
  }

 private:
  size_t index_of(common::u128 id) const {
    uint64_t h = static_cast<uint64_t>(id) ^ (static_cast<uint64_t>(id >> 64) * 0x9E3779B97F4A7C15ull);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return static_cast<size_t>(h) & mask_;
  }

  void rehash(size_t capacity) {
    std::vector<value_type> old_slots = std::move(slots_);
    std::vector<uint8_t> old_used = std::move(used_);
    slots_.assign(capacity, value_type{});
    used_.assign(capacity, 0);
    mask_ = capacity - 1;
    for (size_t i = 0; i < old_used.size(); ++i) {
      if (!old_used[i]) continue;
      size_t at = index_of(old_slots[i].first);
      while (used_[at]) at = (at + 1) & mask_;
      used_[at] = 1;
      slots_[at] = std::move(old_slots[i]);
    }
  }

  std::vector<value_type> slots_;
  std::vector<uint8_t> used_;
  size_t mask_ = 0;
  size_t size_ = 0;
};

}  // namespace quor::http
