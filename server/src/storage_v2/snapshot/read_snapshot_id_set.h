// Flat seen sets of the snapshot scans, and of the other passes over
// thousands of ids (a commit's, the derive views').
//
// A scan inserts every id or edge key it meets, often hundreds of thousands;
// a node-based std::unordered_set spends most of the scan allocating nodes.
// These sets keep their keys in one open-addressing table (linear probing,
// power-of-two size; the id set at most half full, the edge-key set at most
// three quarters) and need no erase. Each belongs to
// one call; not thread-safe.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "common/u128.h"
#include "storage_v2/segment/segment.h"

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
// one 64-bit slot holding a reference to the record (its number among all
// records of the segments shown so far, in the order the scan showed them)
// and 24 bits of the key's hash. The real keys are compared only when those
// bits are equal. The table is at most three quarters full, so a set sized
// for n keys takes about 11 to 21 bytes a key. The set keeps the segments
// alive while it refers to them.
class FlatEdgeKeySet {
 public:
  // Room for expected keys without growing.
  explicit FlatEdgeKeySet(uint64_t expected = 0) {
    size_t capacity = 64;
    while (3 * capacity < 4 * expected) capacity *= 2;
    rehash(capacity);
  }

  static uint64_t type_hash(std::string_view type) { return std::hash<std::string_view>{}(type); }
  // The hash of an edge key. The set places a key by its low bits and tags
  // its slot with the top 24; bits 32 to 39 are free (for any set of fewer
  // than 2^32 slots) to a caller that splits keys among several sets.
  static uint64_t key_hash(common::u128 src, common::u128 dst, uint64_t type_digest) {
    uint64_t h = common::U128Hash{}(src);
    h ^= common::U128Hash{}(dst) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    h ^= type_digest + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
    return h;
  }

  // Makes segment the one whose records insert() names.
  void begin_segment(std::shared_ptr<const EdgeSegment> segment) {
    bases_.push_back(next_base_);
    next_base_ += segment->record_count();
    segments_.push_back(std::move(segment));
  }

  // Adds the key of record i of the current segment; true when no earlier
  // record had that key.
  bool insert(uint64_t i, common::u128 src, common::u128 dst, std::string_view type) {
    return insert(i, src, dst, type, type_hash(type));
  }
  // The same with type_hash(type) computed by the caller (a scan whose
  // records share a type hashes it once).
  bool insert(uint64_t i, common::u128 src, common::u128 dst, std::string_view type, uint64_t type_digest) {
    return insert_hashed(i, src, dst, type, key_hash(src, dst, type_digest));
  }
  // The same with key_hash(src, dst, type_digest) computed by the caller (a
  // scan that splits the keys among sets by their hash computes it once).
  bool insert_hashed(uint64_t i, common::u128 src, common::u128 dst, std::string_view type, uint64_t h) {
    if (4 * (size_ + 1) > 3 * slots_.size()) rehash(slots_.size() * 2);
    const uint64_t ref = bases_.back() + i + 1;
    assert(ref <= kRefMask);
    const uint64_t tag = tag_of(h);
    for (size_t at = h & mask_;; at = (at + 1) & mask_) {
      const uint64_t slot = slots_[at];
      if (slot == kFree) {
        slots_[at] = tag | ref;
        ++size_;
        return true;
      }
      if ((slot & ~kRefMask) == tag && same_key(slot & kRefMask, src, dst, type)) return false;
    }
  }

 private:
  static constexpr uint64_t kFree = 0;
  static constexpr int kRefBits = 40;  // about 10^12 records per scan
  static constexpr uint64_t kRefMask = (uint64_t{1} << kRefBits) - 1;

  static uint64_t tag_of(uint64_t h) { return (h >> kRefBits) << kRefBits; }

  // The segment and record number of a slot's reference.
  std::pair<const EdgeSegment*, uint64_t> record_of(uint64_t ref) const {
    const uint64_t ordinal = ref - 1;
    const size_t k = static_cast<size_t>(std::upper_bound(bases_.begin(), bases_.end(), ordinal) - bases_.begin()) - 1;
    return {segments_[k].get(), ordinal - bases_[k]};
  }

  bool same_key(uint64_t ref, common::u128 src, common::u128 dst, std::string_view type) const {
    const auto [s, i] = record_of(ref);
    return s->src_at(i) == src && s->dst_at(i) == dst && s->edge_type_at(i) == type;
  }

  void rehash(size_t capacity) {
    std::vector<uint64_t> old = std::move(slots_);
    slots_.assign(capacity, kFree);
    mask_ = capacity - 1;
    for (const uint64_t slot : old) {
      if (slot == kFree) continue;
      // The slot keeps only part of the hash: the key's is computed again.
      const auto [s, i] = record_of(slot & kRefMask);
      const uint64_t h = key_hash(s->src_at(i), s->dst_at(i), type_hash(s->edge_type_at(i)));
      size_t at = h & mask_;
      while (slots_[at] != kFree) at = (at + 1) & mask_;
      slots_[at] = slot;
    }
  }

  std::vector<std::shared_ptr<const EdgeSegment>> segments_;
  std::vector<uint64_t> bases_;  // per segment: the reference number of its record 0, less one
  uint64_t next_base_ = 0;
  std::vector<uint64_t> slots_;  // 0 free; else hash bits above kRefBits | reference
  size_t mask_ = 0;
  size_t size_ = 0;
};

// The parts a count over `records` records is split into when `asked` is 0
// (one for fewer than kPartedCountRecords, else one per processor of the
// data-parallel pool, at most kMostCountParts), else asked within those
// bounds. Keys are split among parts by bits 32 to 39 of their hash, which
// the sets above neither place nor tag a key by: every record of a key falls
// in its part, so the parts' counts add up to the one-pass count.
inline constexpr uint64_t kPartedCountRecords = uint64_t{1} << 17;
inline constexpr unsigned kMostCountParts = 16;
unsigned count_parts(uint64_t records, unsigned asked);
inline unsigned part_of(uint64_t hash, unsigned parts) {
  return static_cast<unsigned>((((hash >> 32) & 0xFF) * parts) >> 8);
}
// Runs fn(part) for each part side by side on the data-parallel pool and
// returns when all have ended. Isolated, so that the waiting thread runs no
// other work of the pool, and with a pinned calling thread's processors
// widened for the pool's workers (a connection's thread may be kept to one).
void for_each_part(unsigned parts, const std::function<void(unsigned)>& fn);

}  // namespace quor::storage::read_snapshot_detail
