#include "storage_v2/segment_lookup.h"

#include <algorithm>
#include <utility>

#include "common/u128.h"
#include "storage_v2/segment_bytes.h"

namespace quor::storage {
namespace {

common::u128 key_at(const uint8_t* column, uint64_t i) { return load_id_le(column + 16 * i); }

// Whether the column is in ascending order; when it is, repeated keys are
// neighbours and *repeats tells whether there are any.
bool column_sorted(const uint8_t* column, uint64_t count, bool* repeats) {
  bool equal_neighbours = false;
  for (uint64_t i = 1; i < count; ++i) {
    const common::u128 previous = key_at(column, i - 1);
    const common::u128 current = key_at(column, i);
    if (current < previous) return false;
    equal_neighbours |= current == previous;
  }
  *repeats = equal_neighbours;
  return true;
}

}  // namespace

void KeyColumnLookup::build(const uint8_t* column, uint64_t count) const {
  bool repeats = false;
  if (column_sorted(column, count, &repeats)) {
    sorted_column_ = true;
    duplicate_keys_ = repeats;
  } else {
    // Sorting (key, record number) pairs keeps the run of each key in
    // ascending record order; the keys are dropped once sorted.
    std::vector<std::pair<common::u128, uint32_t>> pairs;
    pairs.reserve(count);
    for (uint64_t i = 0; i < count; ++i) pairs.emplace_back(key_at(column, i), static_cast<uint32_t>(i));
    std::sort(pairs.begin(), pairs.end());
    for (uint64_t i = 1; i < count && !repeats; ++i) repeats = pairs[i].first == pairs[i - 1].first;
    duplicate_keys_ = repeats;
    order_.reserve(count);
    for (const auto& p : pairs) order_.push_back(p.second);
  }
  if (count >= kFenceMinRecords) {
    fences_.reserve((count + kFenceStride - 1) / kFenceStride);
    for (uint64_t rank = 0; rank < count; rank += kFenceStride) {
      fences_.push_back(common::u128_high(key_at(column, sorted_column_ ? rank : order_[rank])));
    }
  }
  built_.store(true, std::memory_order_release);
}

void KeyColumnLookup::prepare(const uint8_t* column, uint64_t count) const {
  // built_ is published after the table with release order: once it reads
  // true the table is complete, and call_once is needed only before that.
  if (!built_.load(std::memory_order_acquire)) std::call_once(once_, [&] { build(column, count); });
}

PositionRun KeyColumnLookup::find(const uint8_t* column, uint64_t count, common::u128 key) const {
  if (!has_index(count)) return PositionRun{};
  prepare(column, count);
  const uint32_t* order = sorted_column_ ? nullptr : order_.data();
  auto key_of_rank = [&](uint64_t rank) { return key_at(column, order ? order[rank] : rank); };
  if (count == 0) return PositionRun{};
  // The ranks [lo, end) that hold the first rank whose key is not below key
  // (or end itself): the fence before the first fence at or above the key's
  // high half has a smaller key, and every rank from the first fence above
  // it on has a larger one.
  uint64_t lo = 0, end = count;
  if (!fences_.empty()) {
    const uint64_t high = common::u128_high(key);
    const auto first = std::lower_bound(fences_.begin(), fences_.end(), high);
    const auto past = std::upper_bound(first, fences_.end(), high);
    const auto p = static_cast<uint64_t>(first - fences_.begin());
    const auto q = static_cast<uint64_t>(past - fences_.begin());
    lo = p == 0 ? 0 : (p - 1) * kFenceStride;
    end = std::min(count, q * kFenceStride);
  }
  // That first rank; a select rather than a branch per step, since the
  // branch would be mispredicted half the time.
  if (uint64_t n = end - lo; n > 0) {
    while (n > 1) {
      const uint64_t half = n / 2;
      lo = key_of_rank(lo + half - 1) < key ? lo + half : lo;
      n -= half;
    }
    lo += key_of_rank(lo) < key ? 1 : 0;
  }
  uint64_t hi = lo;
  while (hi < count && key_of_rank(hi) == key) ++hi;
  return PositionRun{order, lo, hi};
}

bool KeyColumnLookup::built() const { return built_.load(std::memory_order_acquire); }

uint64_t KeyColumnLookup::memory_bytes() const {
  if (!built()) return 0;
  return static_cast<uint64_t>(order_.capacity()) * sizeof(uint32_t) +
         static_cast<uint64_t>(fences_.capacity()) * sizeof(uint64_t);
}

}  // namespace quor::storage
