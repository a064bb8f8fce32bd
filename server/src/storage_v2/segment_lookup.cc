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
  // The first rank whose key is not below key; a select rather than a branch
  // per step, since the branch would be mispredicted half the time.
  uint64_t lo = 0, n = count;
  while (n > 1) {
    const uint64_t half = n / 2;
    lo = key_of_rank(lo + half - 1) < key ? lo + half : lo;
    n -= half;
  }
  lo += key_of_rank(lo) < key ? 1 : 0;
  uint64_t hi = lo;
  while (hi < count && key_of_rank(hi) == key) ++hi;
  return PositionRun{order, lo, hi};
}

bool KeyColumnLookup::built() const { return built_.load(std::memory_order_acquire); }

uint64_t KeyColumnLookup::memory_bytes() const {
  return built() ? static_cast<uint64_t>(order_.capacity()) * sizeof(uint32_t) : 0;
}

}  // namespace quor::storage
