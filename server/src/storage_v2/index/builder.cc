/*
 * Encodes a map from keys to record positions into one byte image, and decodes such an image into
 * an index that answers key lookups by binary search. index_key_column runs the whole path: it
 * groups a column's records by key, has build lay out header, key text, key entries and positions,
 * then hands the image to read. The write order in build and the load order in read must match
 * field for field, since nothing in the image marks where a field starts. Lookups do no range
 * checks of their own and rely on those read makes before it returns an index.
 */
#include "storage_v2/index/builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "log/log.h"
#include "storage_v2/index/image_bytes.h"

namespace quor::storage {
namespace {

using index_bytes::ImageReader;
using index_bytes::ImageWriter;
using index_bytes::kMaxU32;
using index_bytes::kShortRead;

constexpr uint8_t kMagic[4] = {'Q', 'I', 'D', 'X'};
// Version 2 names the segment and shard once in the header and gives each
// location as a 4-byte record position (version 1 repeated the node id,
// segment id and shard in 32 bytes per location). Images are never stored,
// so no reader of version 1 is kept.
constexpr uint32_t kVersion = 2;
// The sum of the fixed fields: magic 4, version 4, location count 8, key count 4, segment id 8,
// shard 2 and padding 2. The length of the key text follows as 4 more bytes outside this count.
constexpr size_t kHeaderBytes = 32;
// Offset 4, key length 2, padding 2, first location 4, location count 4.
constexpr size_t kKeyEntryBytes = 16;
constexpr size_t kLocationBytes = 4;

using KeyEntry = KeyRecords::value_type;

// The keys that fit the image, in ascending byte order. Oversized keys are
// dropped here, with a log line, so that no key is stored under a truncated
// length that would read back as a different key.
std::vector<const KeyEntry*> storable_keys_sorted(const KeyRecords& keys) {
  // Holds pointers into the caller's map, so sorting moves no key or list; the map must outlive
  // the result and stay unmodified.
  std::vector<const KeyEntry*> sorted;
  sorted.reserve(keys.size());
  for (const auto& entry : keys) {
    if (entry.first.size() > kMaxIndexKeyBytes) {
      log::line(fmt::format("[index] level-1 index key of {} bytes skipped: longer than {} bytes",
                            entry.first.size(), kMaxIndexKeyBytes));
      continue;
    }
    sorted.push_back(&entry);
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const KeyEntry* a, const KeyEntry* b) { return a->first < b->first; });
  return sorted;
}

GraphError too_large(std::string_view what, uint64_t n) {
  return GraphError::index(
      fmt::format("level-1 index too large: {} {} exceed the image's 32-bit fields", n, what));
}

GraphError short_read(std::string_view step) {
  return GraphError::invalid_format(fmt::format("{}: {}", step, kShortRead));
}

// The reads only check that the image holds what its counts announce; this
// checks that every entry points inside the tables, so lookups stay in bounds.
GraphStatus check_entry_ranges(const std::vector<L1KeyEntry>& entries, uint64_t key_bytes,
                               uint64_t locations) {
  for (size_t i = 0; i < entries.size(); ++i) {
    const L1KeyEntry& e = entries[i];
    // Widened to 64 bits because a 32-bit sum could wrap: offset 4294967295 plus length 2 would
    // give 1 and pass. A range ending exactly at the table's end is accepted, so offset 8 with
    // length 2 fits a 10-byte table and length 3 does not.
    if (uint64_t{e.key_offset} + e.key_length > key_bytes) {
      return common::fail(GraphError::invalid_format(fmt::format(
          "Index key entry {} lies outside the key-string table (offset {}, length {}, table {} "
          "bytes)",
          i, e.key_offset, e.key_length, key_bytes)));
    }
    if (uint64_t{e.first_location} + e.location_count > locations) {
      return common::fail(GraphError::invalid_format(fmt::format(
          "Index key entry {} lies outside the location table (first {}, count {}, table {} "
          "locations)",
          i, e.first_location, e.location_count, locations)));
    }
  }
  return {};
}

}  // namespace

GraphResult<std::vector<uint8_t>> L1IndexBuilder::build(uint64_t segment_id, uint16_t shard, const KeyRecords& keys) {
  const std::vector<const KeyEntry*> sorted = storable_keys_sorted(keys);
  // Totals cover only the keys that were kept, and every limit is tested before the first byte is
  // written, so the narrowing casts below lose nothing.
  uint64_t total_locations = 0;
  uint64_t key_bytes = 0;
  for (const KeyEntry* k : sorted) {
    if (k->second.size() > kMaxU32) return common::fail(too_large("locations of one key", k->second.size()));
    total_locations += k->second.size();
    key_bytes += k->first.size();
  }
  if (sorted.size() > kMaxU32) return common::fail(too_large("keys", sorted.size()));
  if (key_bytes > kMaxU32) return common::fail(too_large("key bytes", key_bytes));
  // The last key's first-location index must fit; total_locations itself is 64-bit.
  if (!sorted.empty() && total_locations - sorted.back()->second.size() > kMaxU32) {
    return common::fail(too_large("locations", total_locations));
  }

  ImageWriter w(kHeaderBytes + 4 + key_bytes + kKeyEntryBytes * sorted.size() +
                kLocationBytes * total_locations);
  w.bytes({reinterpret_cast<const char*>(kMagic), 4});
  w.u32(kVersion);
  w.u64(total_locations);
  w.u32(static_cast<uint32_t>(sorted.size()));
  w.u64(segment_id);
  w.u16(shard);
  // Pads the header to kHeaderBytes; read skips the same two bytes.
  w.zeros(2);
  w.u32(static_cast<uint32_t>(key_bytes));
  for (const KeyEntry* k : sorted) w.bytes(k->first);

  // Running sums give each entry its start in the two tables. With "a" at {0, 2} and "bc" at {1},
  // the key text is "abc" and the entries are (offset 0, length 1, first 0, count 2) and (offset
  // 1, length 2, first 2, count 1).
  uint64_t key_offset = 0;
  uint64_t first_location = 0;
  for (const KeyEntry* k : sorted) {
    w.u32(static_cast<uint32_t>(key_offset));
    w.u16(static_cast<uint16_t>(k->first.size()));
    w.u16(0);
    w.u32(static_cast<uint32_t>(first_location));
    w.u32(static_cast<uint32_t>(k->second.size()));
    key_offset += k->first.size();
    first_location += k->second.size();
  }
  // Positions must go out in the same key order as the entries, because an entry finds its list
  // only by first location and count.
  for (const KeyEntry* k : sorted) {
    for (const uint32_t record : k->second) w.u32(record);
  }
  return std::move(w).finish();
}

GraphResult<L1Index> L1Index::read(std::span<const uint8_t> image) {
  ImageReader r(image);
  // This one check covers every load up to the shard and its padding.
  if (!r.has(kHeaderBytes)) return common::fail(short_read("Failed to read index header"));
  const auto magic = r.take(4);
  if (!std::equal(magic.begin(), magic.end(), kMagic)) {
    return common::fail(GraphError::invalid_format(fmt::format(
        "Not an index file: expected QIDX, got {}", index_bytes::render_magic(magic))));
  }
  const uint32_t version = r.u32();
  if (version != kVersion) {
    return common::fail(
        GraphError::invalid_format(fmt::format("Unsupported index version: {}", version)));
  }
  const uint64_t location_count = r.u64();
  const uint32_t key_count = r.u32();
  const uint64_t segment_id = r.u64();
  const uint16_t shard = r.u16();
  r.skip(2);

  if (!r.has(4)) return common::fail(short_read("Failed to read string table length"));
  const uint32_t key_bytes = r.u32();
  if (!r.has(key_bytes)) return common::fail(short_read("Failed to read string table"));

  L1Index index;
  index.segment_id_ = segment_id;
  index.shard_ = shard;
  // Copied out of the borrowed image, so the index stays usable after the image is freed.
  index.key_strings_ = std::string(index_bytes::as_text(r.take(key_bytes)));
  // Checking the whole table's size up front gives the same first failure as
  // reading entry by entry, and keeps a damaged count from sizing an allocation.
  if (!r.has(key_count, kKeyEntryBytes)) {
    return common::fail(short_read("Failed to read lookup entry"));
  }
  index.entries_.reserve(key_count);
  for (uint32_t i = 0; i < key_count; ++i) {
    L1KeyEntry e;
    e.key_offset = r.u32();
    e.key_length = r.u16();
    r.skip(2);
    e.first_location = r.u32();
    e.location_count = r.u32();
    index.entries_.push_back(e);
  }
  // Bounds the 64-bit count by the bytes left before it sizes the reservation.
  if (!r.has(location_count, kLocationBytes)) {
    return common::fail(short_read("Failed to read index entry"));
  }
  index.records_.reserve(location_count);
  for (uint64_t i = 0; i < location_count; ++i) index.records_.push_back(r.u32());

  // Runs once all tables are loaded, so an image that ends early is reported as a short read even
  // if an entry is also out of range.
  TRY(check_entry_ranges(index.entries_, key_bytes, location_count));
  return index;
}

GraphResult<std::optional<L1Index>> index_key_column(uint64_t segment_id, uint16_t shard, uint64_t count,
                                                     const RecordKeyAt& key_at, bool skip_empty) {
  if (count > kMaxIndexedRecords) return std::optional<L1Index>();
  std::vector<uint8_t> image;
  {
    KeyRecords keys;
    // Ascending order here is what puts each key's positions in record order. The count limit
    // above keeps i below UINT32_MAX, so the cast is exact.
    for (uint64_t i = 0; i < count; ++i) {
      const std::string_view key = key_at(i);
      if (skip_empty && key.empty()) continue;
      keys[std::string(key)].push_back(static_cast<uint32_t>(i));
    }
    TRY_ASSIGN(image, L1IndexBuilder::build(segment_id, shard, keys));
  }
  TRY_ASSIGN(L1Index index, L1Index::read(image));
  return std::optional<L1Index>(std::move(index));
}

std::string_view L1Index::key(size_t i) const {
  // The returned view borrows from key_strings_, so it must not be used after the index is
  // destroyed, moved or assigned to.
  const L1KeyEntry& e = entries_[i];
  return std::string_view(key_strings_).substr(e.key_offset, e.key_length);
}

std::span<const uint32_t> L1Index::records_of(size_t i) const {
  const L1KeyEntry& e = entries_[i];
  return std::span<const uint32_t>(records_).subspan(e.first_location, e.location_count);
}

std::span<const uint32_t> L1Index::find(std::string_view wanted) const {
  // The match, if present, lies in [lo, hi). Looking for "c" among "a", "b", "d": mid 1 is "b", so
  // lo becomes 2; mid 2 is "d", so hi becomes 2 and the empty range ends the search. Views compare
  // by unsigned bytes, the same order the builder's sort uses.
  size_t lo = 0;
  size_t hi = entries_.size();
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    const std::string_view k = key(mid);
    if (k == wanted) return records_of(mid);
    if (k < wanted) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return {};
}

}  // namespace quor::storage
