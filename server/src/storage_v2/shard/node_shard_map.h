// NodeShardMap: node id -> shard, in one flat table.
//
// The store files every node it holds here and each commit adds thousands,
// under the engine's state mutex; a node-based std::unordered_map spends that
// time allocating a node per id and chasing pointers. This map keeps its
// entries in one open-addressing table (linear probing, power-of-two size,
// at most half full; id 0, the free-slot mark, is kept apart), grows by
// doubling and never erases. It offers the part of std::unordered_map's
// interface the store uses: find and end (an entry pointer, null at the end),
// try_emplace, operator[], contains, at, reserve, clear and size; no iteration. Pointers to
// entries stay valid until the table grows. A large table is mapped with huge
// pages (LargeTableAllocator): it is written whole whenever it is built. Not
// thread-safe: const members may run beside each other, not beside a change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include "common/prefetch.h"
#include "common/u128.h"
#include "storage_v2/shard/large_table_allocator.h"

namespace quor::storage {

class NodeShardMap {
 public:
  using value_type = std::pair<common::u128, uint16_t>;
  using iterator = value_type*;
  using const_iterator = const value_type*;

  NodeShardMap() = default;

  iterator find(common::u128 id) {
    if (id == 0) return has_zero_ ? &zero_ : nullptr;
    if (slots_.empty()) return nullptr;
    for (size_t i = index_of(id);; i = (i + 1) & mask_) {
      if (slots_[i].first == id) return &slots_[i];
      if (slots_[i].first == 0) return nullptr;
    }
  }
  const_iterator find(common::u128 id) const { return const_cast<NodeShardMap*>(this)->find(id); }
  iterator end() { return nullptr; }
  const_iterator end() const { return nullptr; }

  // The entry of id, added with shard when there was none; whether it was.
  std::pair<iterator, bool> try_emplace(common::u128 id, uint16_t shard) {
    if (iterator found = find(id)) return {found, false};
    if (id == 0) {
      has_zero_ = true;
      zero_ = {0, shard};
      ++size_;
      return {&zero_, true};
    }
    if (2 * (size_ + 1) > slots_.size()) grow(next_capacity());
    ++size_;
    return {place(id, shard), true};
  }

  uint16_t& operator[](common::u128 id) { return try_emplace(id, 0).first->second; }

  // (*this)[id] = shard for each entry in order, a later entry of an id
  // winning. A commit files thousands of ids at random places of a table far
  // larger than the cache: the slots of the entries a few ahead are fetched
  // while the current one is placed.
  void assign(std::span<const value_type> entries) {
    constexpr size_t kAhead = 8;
    for (size_t k = 0; k < entries.size(); ++k) {
      if (k + kAhead < entries.size() && !slots_.empty())
        __builtin_prefetch(&slots_[index_of(entries[k + kAhead].first)], 1);
      (*this)[entries[k].first] = entries[k].second;
    }
  }

  // Starts fetching the slot where a lookup of id begins, for a caller that
  // knows its next ids: a table far larger than the cache costs a miss per
  // lookup otherwise.
  void prefetch(common::u128 id) const {
    if (!slots_.empty()) common::prefetch_line(&slots_[index_of(id)]);
  }

  bool contains(common::u128 id) const { return find(id) != nullptr; }
  // The shard of id; std::out_of_range when the map holds none.
  uint16_t at(common::u128 id) const {
    const const_iterator found = find(id);
    if (!found) throw std::out_of_range("NodeShardMap::at");
    return found->second;
  }

  // Room for n entries in all without growing.
  void reserve(size_t n) {
    const size_t capacity = capacity_for(n);
    if (capacity > slots_.size()) grow(capacity);
  }

  // Whether n entries in all fit without growing.
  bool has_room_for(size_t n) const { return capacity_for(n) <= slots_.size(); }

  // A copy with room for n entries in all: a map that grows is rebuilt
  // beside its readers (which may read it meanwhile) and then swapped in,
  // instead of growing while its owner's lock is held.
  NodeShardMap with_room_for(size_t n) const {
    NodeShardMap copy;
    copy.has_zero_ = has_zero_;
    copy.zero_ = zero_;
    copy.size_ = size_;
    copy.slots_.assign(std::max(capacity_for(n), slots_.size()), value_type{0, 0});
    copy.mask_ = copy.slots_.size() - 1;
    for (const value_type& e : slots_) {
      if (e.first != 0) copy.place(e.first, e.second);
    }
    return copy;
  }

  // How many entries fit before the table doubles.
  size_t room() const { return slots_.size() / 2; }
  // The slot count of the table after the next doubling.
  size_t next_capacity() const { return std::max<size_t>(16, 2 * slots_.size()); }
  // Maps and faults in, ahead, a table of capacity slots for the doubling
  // that will take it (LargeTableAllocator::prepare): for a background
  // thread, since it takes as long as the faults. Small tables are not.
  static void prepare_table(size_t capacity) { Allocator::prepare(capacity); }

  void clear() { *this = NodeShardMap(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

 private:
  size_t index_of(common::u128 id) const { return common::U128Hash{}(id) & mask_; }

  size_t capacity_for(size_t n) const {
    size_t capacity = slots_.empty() ? 16 : slots_.size();
    while (capacity < 2 * n) capacity *= 2;
    return capacity;
  }

  iterator place(common::u128 id, uint16_t shard) {
    size_t i = index_of(id);
    while (slots_[i].first != 0) i = (i + 1) & mask_;
    slots_[i] = {id, shard};
    return &slots_[i];
  }

  void grow(size_t capacity) {
    Table old = std::move(slots_);
    slots_.assign(capacity, value_type{0, 0});
    mask_ = capacity - 1;
    for (const value_type& e : old) {
      if (e.first != 0) place(e.first, e.second);
    }
  }

  using Allocator = LargeTableAllocator<value_type>;
  using Table = std::vector<value_type, Allocator>;

  Table slots_;
  size_t mask_ = 0;
  size_t size_ = 0;
  bool has_zero_ = false;
  value_type zero_{0, 0};
};

}  // namespace quor::storage
