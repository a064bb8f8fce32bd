// first_of_each: which of a run of keys, taken in order, is the first of its
// key, for the snapshot scans that keep the newest stored record of each key.
//
// The scans walk every stored record, superseded copies included, so the
// run can be several times the live records. The keys are not copied: the
// caller gives one hash per key and a comparison by position, asked only
// for keys whose hashes are equal, so that the keys are read where they are
// stored. What the call holds meanwhile is the answer (a byte per key) and
// tables of 4-byte positions at most half full (8 to 16 bytes per key).
#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <tbb/parallel_for.h>

namespace quor::http {

// The most keys one call takes: positions are kept in 32 bits.
inline constexpr size_t kMostFirstOfEachKeys = std::numeric_limits<uint32_t>::max() - 1;

// Per key, 1 when no earlier key equals it. `hashes[i]` is key i's hash
// (equal keys have equal hashes); `same(i, j)` answers whether keys i and j
// are equal, for i < j and equal hashes only, and may be called on several
// threads at once. The keys are split by hash over tables filled side by
// side: each goes through all the hashes and takes only its own, so that the
// lookups, most of the work, are shared out while the first of each key
// stays the first in order. At most kMostFirstOfEachKeys keys.
template <class Same>
std::vector<uint8_t> first_of_each(const std::vector<uint64_t>& hashes, const Same& same) {
  const size_t n = hashes.size();
  assert(n <= kMostFirstOfEachKeys);
  std::vector<uint8_t> first(n, 0);
  const size_t parts = n < 65536 ? 1 : 16;
  tbb::parallel_for(size_t{0}, parts, [&](size_t part) {
    // Slots hold a key's position plus one (0: free).
    std::vector<uint32_t> slots;
    size_t size = 0;
    size_t mask = 0;
    const auto place = [&](uint32_t slot) {
      for (size_t at = (hashes[slot - 1] >> 4) & mask;; at = (at + 1) & mask) {
        if (slots[at] == 0) {
          slots[at] = slot;
          return;
        }
      }
    };
    const auto grow = [&](size_t capacity) {
      std::vector<uint32_t> old = std::move(slots);
      slots.assign(capacity, 0);
      mask = capacity - 1;
      for (const uint32_t slot : old)
        if (slot != 0) place(slot);
    };
    // Room for this part's share of the keys at half load; a part that
    // takes more than its share grows.
    size_t capacity = 64;
    while (capacity < 2 * (n / parts + 1)) capacity *= 2;
    grow(capacity);
    for (size_t i = 0; i < n; ++i) {
      const uint64_t h = hashes[i];
      if ((h & (parts - 1)) != part) continue;
      if (2 * (size + 1) > slots.size()) grow(slots.size() * 2);
      for (size_t at = (h >> 4) & mask;; at = (at + 1) & mask) {
        const uint32_t slot = slots[at];
        if (slot == 0) {
          slots[at] = static_cast<uint32_t>(i + 1);
          ++size;
          first[i] = 1;
          break;
        }
        if (hashes[slot - 1] == h && same(slot - 1, i)) break;
      }
    }
  });
  return first;
}

}  // namespace quor::http
