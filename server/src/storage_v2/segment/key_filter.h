// KeyFilter: an in-memory blocked Bloom filter over one key column of a
// segment, for the point reads that test many segments per key.
//
// A stored segment filter (BloomFilter) spreads a key's seven probes over the
// whole bit array, so a key it holds costs seven cache lines and one it
// rules out about two. A neighbour list tests every segment's source filter
// for its source and every node segment's filter for each destination, and
// waiting for those lines is much of its time. This filter keeps all of a
// key's bits in one 64-byte block (one bit in each of its eight words), so
// that every test costs one line, known from the key alone and so
// prefetched for all segments at once. It is made from the column itself
// when first asked for; the stored format does not change.
//
// Like any Bloom filter it may hold keys the column does not (about 0.5 %
// of absent keys at twelve bits a key) and never misses one it does.
// Immutable once made: any number of threads may test it.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "common/prefetch.h"
#include "common/u128.h"

namespace quor::storage {

class KeyFilter {
  static constexpr int kWords = 8;
  struct alignas(64) Block {
    uint64_t words[kWords];
  };

 public:
  // Bits per key the filter is sized for.
  static constexpr uint64_t kBitsPerKey = 12;

  // The filter over a column of count 16-byte little-endian keys, sized by
  // its distinct keys when the column is in ascending order (a segment
  // sorted by source holds each source's edges side by side, about three a
  // source, and a filter a third the size stays in cache longer), by its
  // records otherwise.
  static KeyFilter of_column(const uint8_t* column, uint64_t count);

  // What a test reads, by value: valid while the filter lives. A lookup over
  // many segments keeps one view a segment in a flat table, so that testing
  // a segment loads its table entry and then its line, instead of the
  // segment, then its filter, then the line, one load waiting for the other.
  class View {
   public:
    // False when the key is certainly absent, true when it may be present.
    bool may_contain(common::u128 key) const {
      const uint64_t h = hash(key);
      const Block& block = blocks_[block_of(h, num_blocks_)];
      uint64_t missing = 0;
      for (int i = 0; i < kWords; ++i) missing |= ~block.words[i] & bit_in_word(h, i);
      return missing == 0;
    }
    // Starts loading, in every filter of a table, the line that
    // may_contain(key) reads, before any of them is tested.
    static void prefetch_all(std::span<const View> filters, common::u128 key) {
      const uint64_t h = hash(key);
      for (const View& filter : filters) common::prefetch_line(&filter.blocks_[block_of(h, filter.num_blocks_)]);
    }

   private:
    friend class KeyFilter;
    View(const Block* blocks, uint64_t num_blocks) : blocks_(blocks), num_blocks_(num_blocks) {}
    const Block* blocks_;
    uint64_t num_blocks_;
  };

  View view() const { return View(blocks_.data(), blocks_.size()); }
  bool may_contain(common::u128 key) const { return view().may_contain(key); }

 private:
  // The 64 bits a key is placed by: the high 32 choose the block, the low 32
  // the bits. Ids are mostly hashes already, but not all (small decimal ids
  // share their high half), so both halves are mixed in.
  static uint64_t hash(common::u128 key) {
    uint64_t h = common::u128_low(key) * 0x9E3779B97F4A7C15ull ^ common::u128_high(key);
    h ^= h >> 32;
    h *= 0xD6E8FEB86659FD93ull;
    return h ^ (h >> 32);
  }
  static uint64_t block_of(uint64_t h, uint64_t num_blocks) { return ((h >> 32) * num_blocks) >> 32; }
  static uint64_t bit_in_word(uint64_t h, int i) {
    static constexpr uint32_t kSalts[kWords] = {0x47b6137bu, 0x44974d91u, 0x8824ad5bu, 0xa2b7289du,
                                                0x705495c7u, 0x2df1424bu, 0x9efc4947u, 0x5c6bfb31u};
    return uint64_t{1} << ((static_cast<uint32_t>(h) * kSalts[i]) >> 26);
  }

  std::vector<Block> blocks_;
};

// A KeyFilter made on the first call, from the column given then; later
// calls return the same filter. Thread-safe: concurrent first callers wait
// for the one that makes it.
class LazyKeyFilter {
 public:
  const KeyFilter& get(const uint8_t* column, uint64_t count) const {
    std::call_once(once_, [&] { filter_ = KeyFilter::of_column(column, count); });
    return filter_;
  }

 private:
  mutable std::once_flag once_;
  mutable KeyFilter filter_;
};

}  // namespace quor::storage
