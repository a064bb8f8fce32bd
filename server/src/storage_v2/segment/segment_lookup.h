// KeyColumnLookup: an in-memory lookup over one 16-byte key column of a
// segment (the node id column, the edge source or destination column).
//
// The lookup is built lazily, on the first find(), and exactly once even when
// several threads ask at the same time (std::call_once); afterwards it never
// changes, so any number of threads may use it without locks.
//
// It holds the record numbers ordered by (key, record number), so the records
// of one key are a contiguous run found by binary search, and within the run
// they come in ascending record order: the first is the lowest record number,
// as a linear scan would meet them. A column that is already in ascending key
// order (a compacted segment) needs no table at all: the record numbers are
// the ranks themselves.
//
// Columns of kFenceMinRecords or more also get fences: the high half of the
// key at every kFenceStride-th rank. A search first narrows the ranks with
// the fences (a small array that stays in cache) and then searches one or a
// few strides of the column, so that a lookup in a large segment touches a
// handful of the column's cache lines instead of one per halving.
//
// Memory per record: 4 bytes (a u32 record number) for an unsorted column,
// 0 bytes for a sorted one, plus 8 bytes per stride for the fences of a large
// column; building takes 32 bytes per record for a moment
// (a (key, record number) pair per record, freed before find() returns). A
// column of more than 2^32 - 1 records gets no table and find() answers
// nothing; has_index() tells the caller to scan instead.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "common/prefetch.h"
#include "common/u128.h"

namespace quor::storage {

// The record numbers of one key: ranks [first, last) of a lookup, each mapped
// through order (or the rank itself when order is null). Valid while the
// lookup lives.
struct PositionRun {
  const uint32_t* order = nullptr;
  uint64_t first = 0;
  uint64_t last = 0;

  bool empty() const { return first == last; }
  uint64_t size() const { return last - first; }
  // The record number of the k-th record of the run (k < size()).
  uint64_t operator[](uint64_t k) const { return order ? order[first + k] : first + k; }
};

// Starts loading the lines of a column of 16-byte keys (or of a column
// with the same record order) around rank: its own line and the two on each
// side. The fence interpolation's guess is a line off in about 45 % of
// lookups and two lines off in about 12 %, and each step of the search from
// it waits for the load before; issued together, the neighbours' loads
// overlap instead. Ranks outside [0, count) are skipped. A hint.
inline void prefetch_key_lines(const uint8_t* column, uint64_t count, uint64_t rank) {
  constexpr uint64_t kKeysPerLine = 4;  // 64-byte lines, 16-byte keys
  if (rank >= count) return;
  common::prefetch_line(column + 16 * rank);
  for (uint64_t step = kKeysPerLine; step <= 2 * kKeysPerLine; step += kKeysPerLine) {
    if (rank >= step) common::prefetch_line(column + 16 * (rank - step));
    if (rank + step < count) common::prefetch_line(column + 16 * (rank + step));
  }
}

class KeyColumnLookup {
 public:
  KeyColumnLookup() = default;
  KeyColumnLookup(const KeyColumnLookup&) = delete;
  KeyColumnLookup& operator=(const KeyColumnLookup&) = delete;

  static constexpr uint64_t kFenceStride = 64;
  static constexpr uint64_t kFenceMinRecords = 1024;

  // Whether a lookup can be built over count records.
  static bool has_index(uint64_t count) { return count <= UINT32_MAX; }

  // The records whose key equals key. column points to count consecutive
  // 16-byte little-endian keys; every call must pass the same column and
  // count (the segment's own). The first call builds the lookup. Thread-safe.
  PositionRun find(const uint8_t* column, uint64_t count, common::u128 key) const;

  // Builds the lookup if no call has yet (the same column and count as
  // find). Thread-safe.
  void prepare(const uint8_t* column, uint64_t count) const;
  // After prepare: whether the column is in ascending key order, and whether
  // some key occurs in more than one record. Thread-safe.
  bool sorted_column() const { return sorted_column_; }
  bool duplicate_keys() const { return duplicate_keys_; }

  // Starts loading the lines of the column around where find would look
  // first for key (see prefetch_key_lines), when the lookup is built and
  // that place is known without other loads (a sorted column with fences);
  // nothing otherwise. A hint: find answers the same. Thread-safe.
  void prefetch(const uint8_t* column, uint64_t count, common::u128 key) const;
  // The rank where find would look first for key, when that is known
  // without other loads (as for prefetch); in a sorted column it is also a
  // record number. Thread-safe.
  std::optional<uint64_t> first_guess(uint64_t count, common::u128 key) const;

  // Whether the lookup has been built (for tests and figures). Thread-safe.
  bool built() const;
  // Bytes held by the built table (0 before the build or for a sorted
  // column).
  uint64_t memory_bytes() const;

 private:
  // The ranks of a fenced column that hold the first rank whose key is not
  // below key (or end), and a guess inside them when the fences bracket the
  // key's high half.
  struct Window {
    uint64_t lo = 0;
    uint64_t end = 0;
    std::optional<uint64_t> guess;
  };
  Window window(uint64_t count, common::u128 key) const;
  // The first fence not below high (or the fence count), and the first one
  // above high from a fence at or above it on. Fences must exist.
  uint64_t first_fence_at_or_above(uint64_t high) const;
  uint64_t first_fence_above(uint64_t from, uint64_t high) const;

  void build(const uint8_t* column, uint64_t count) const;
  // The run of key that starts at rank lo (empty when the key there is
  // another).
  PositionRun run_from(const uint8_t* column, uint64_t count, common::u128 key, const uint32_t* order,
                       uint64_t lo) const;

  mutable std::once_flag once_;
  // Written only inside call_once; read only after it returned.
  mutable std::vector<uint32_t> order_;
  mutable std::vector<uint64_t> fences_;
  mutable bool sorted_column_ = false;
  mutable bool duplicate_keys_ = false;
  mutable std::atomic<bool> built_{false};
};

}  // namespace quor::storage
