#include "storage_v2/segment/segment_lookup.h"

#include <algorithm>
#include <utility>

#include "common/u128.h"
#include "storage_v2/segment/segment_bytes.h"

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
  // The first rank in [from, to) whose key is not below key, or to; a select
  // rather than a branch per step, since the branch would be mispredicted
  // half the time.
  auto lower_bound_in = [&](uint64_t from, uint64_t to) {
    uint64_t n = to - from;
    if (n == 0) return from;
    while (n > 1) {
      const uint64_t half = n / 2;
      from = key_of_rank(from + half - 1) < key ? from + half : from;
      n -= half;
    }
    return from + (key_of_rank(from) < key ? 1 : 0);
  };
  if (fences_.empty()) return run_from(column, count, key, order, lower_bound_in(0, count));
  const Window w = window(count, key);
  const uint64_t lo = w.lo, end = w.end;
  if (!w.guess) return run_from(column, count, key, order, lower_bound_in(lo, end));
  // Searched outwards from the guess in doubling steps: an even spread needs
  // a line or two of the column; any other still finds the rank, in a few
  // more steps.
  const uint64_t guess = *w.guess;
  if (key_of_rank(guess) < key) {
    uint64_t from = guess + 1;  // the rank is in [from, end]
    for (uint64_t step = 1;; step *= 2) {
      const uint64_t at = from + step - 1;
      if (at >= end) return run_from(column, count, key, order, lower_bound_in(from, end));
      if (!(key_of_rank(at) < key)) return run_from(column, count, key, order, lower_bound_in(from, at));
      from = at + 1;
    }
  }
  uint64_t to = guess;  // the key at to is not below key: the rank is in [lo, to]
  for (uint64_t step = 1;; step *= 2) {
    if (to - lo < step) return run_from(column, count, key, order, lower_bound_in(lo, to));
    const uint64_t at = to - step;
    if (key_of_rank(at) < key) return run_from(column, count, key, order, lower_bound_in(at + 1, to));
    to = at;
  }
}

uint64_t KeyColumnLookup::first_fence_at_or_above(uint64_t high) const {
  // Ids are hashes, spread evenly, so the fence is guessed from where the
  // high half lies in the whole range and searched for outwards from there
  // in doubling steps: a handful of nearby loads where a binary search over
  // the fences makes a dozen far apart. Any other spread (small decimal ids
  // share one high half) still finds it in logarithmic steps.
  const uint64_t n = fences_.size();
  const uint64_t* f = fences_.data();
  const uint64_t guess = static_cast<uint64_t>((static_cast<common::u128>(high) * n) >> 64);
  if (f[guess] < high) {
    uint64_t lo = guess + 1;  // f[lo - 1] < high
    uint64_t step = 1;
    while (lo + step - 1 < n && f[lo + step - 1] < high) {
      lo += step;
      step *= 2;
    }
    const uint64_t hi = std::min(n, lo + step - 1);
    return static_cast<uint64_t>(std::lower_bound(f + lo, f + hi, high) - f);
  }
  uint64_t hi = guess;  // f[hi] >= high
  uint64_t step = 1;
  while (hi >= step && f[hi - step] >= high) {
    hi -= step;
    step *= 2;
  }
  const uint64_t lo = hi >= step ? hi - step + 1 : 0;
  return static_cast<uint64_t>(std::lower_bound(f + lo, f + hi, high) - f);
}

uint64_t KeyColumnLookup::first_fence_above(uint64_t from, uint64_t high) const {
  // Usually from itself: fences with equal high halves are rare among hashes.
  const uint64_t n = fences_.size();
  const uint64_t* f = fences_.data();
  uint64_t lo = from;  // every fence in [from, lo) equals high
  uint64_t step = 1;
  while (lo + step - 1 < n && f[lo + step - 1] == high) {
    lo += step;
    step *= 2;
  }
  const uint64_t hi = std::min(n, lo + step - 1);
  return static_cast<uint64_t>(std::upper_bound(f + lo, f + hi, high) - f);
}

KeyColumnLookup::Window KeyColumnLookup::window(uint64_t count, common::u128 key) const {
  // The ranks [lo, end) hold the first rank whose key is not below key (or
  // it is end): the fence before the first fence at or above the key's high
  // half has a smaller key, and every rank from the first fence above it on
  // has a larger one.
  const uint64_t high = common::u128_high(key);
  const uint64_t p = first_fence_at_or_above(high);
  const uint64_t q = first_fence_above(p, high);
  Window w;
  w.lo = p == 0 ? 0 : (p - 1) * kFenceStride;
  w.end = std::min(count, q * kFenceStride);
  if (q != p || w.lo == w.end) return w;
  // One stride whose fences bracket the key's high half. Ids are hashes,
  // spread evenly, so the rank is guessed from where the high half lies
  // between the fences.
  const uint64_t below = fences_[p - 1];
  const uint64_t above = p < fences_.size() ? fences_[p] : UINT64_MAX;
  const uint64_t guess = w.lo + static_cast<uint64_t>(static_cast<common::u128>(high - below) * (w.end - w.lo) /
                                                      (static_cast<common::u128>(above - below) + 1));
  w.guess = std::min(guess, w.end - 1);
  return w;
}

std::optional<uint64_t> KeyColumnLookup::first_guess(uint64_t count, common::u128 key) const {
  // Only a sorted column's guess names a line; an unsorted one would need
  // its order entry first.
  if (!built() || !sorted_column_ || fences_.empty()) return std::nullopt;
  return window(count, key).guess;
}

void KeyColumnLookup::prefetch(const uint8_t* column, uint64_t count, common::u128 key) const {
  if (const std::optional<uint64_t> rank = first_guess(count, key)) prefetch_key_lines(column, count, *rank);
}

PositionRun KeyColumnLookup::run_from(const uint8_t* column, uint64_t count, common::u128 key, const uint32_t* order,
                                      uint64_t lo) const {
  auto key_of_rank = [&](uint64_t rank) { return key_at(column, order ? order[rank] : rank); };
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
