#include "storage_v2/segment_lookup.h"

#include <algorithm>
#include <utility>

#include "common/u128.h"

namespace quor::storage {
namespace {

common::u128 key_at(const uint8_t* column, uint64_t i) { return common::u128_from_le(column + 16 * i); }

bool column_sorted(const uint8_t* column, uint64_t count) {
  for (uint64_t i = 1; i < count; ++i) {
    if (key_at(column, i) < key_at(column, i - 1)) return false;
  }
  return true;
}

}  // namespace

void KeyColumnLookup::build(const uint8_t* column, uint64_t count) const {
  if (column_sorted(column, count)) {
    sorted_column_ = true;
  } else {
    // Sorting (key, record number) pairs keeps the run of each key in
    // ascending record order; the keys are dropped once sorted.
    std::vector<std::pair<common::u128, uint32_t>> pairs;
    pairs.reserve(count);
    for (uint64_t i = 0; i < count; ++i) pairs.emplace_back(key_at(column, i), static_cast<uint32_t>(i));
    std::sort(pairs.begin(), pairs.end());
    order_.reserve(count);
    for (const auto& p : pairs) order_.push_back(p.second);
  }
  built_.store(true, std::memory_order_release);
}

PositionRun KeyColumnLookup::find(const uint8_t* column, uint64_t count, common::u128 key) const {
  if (!has_index(count)) return PositionRun{};
  // built_ is published after the table with release order: once it reads
  // true the table is complete, and call_once is needed only before that.
  if (!built_.load(std::memory_order_acquire)) std::call_once(once_, [&] { build(column, count); });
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
