// StringTable: every string of a segment stored once, addressed by entry
// number.
//
// Writers intern strings in record order (equal strings share an entry,
// entries are numbered in first-intern order and their data is contiguous);
// readers parse the section in place, proving every entry in bounds and
// UTF-8, so get() of a parsed table never fails for a valid number. A parsed
// table views the bytes it was parsed from, which must outlive it (a
// segment's image does, and never moves them); a copy of the section would
// be as large as the strings themselves. A parsed table is immutable and may
// be read by any number of threads; intern is for tables being built.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error/graph_error.h"
#include "storage_v2/segment/segment_bytes.h"
#include "storage_v2/segment/segment_sink.h"

namespace quor::storage {

class StringTable {
 public:
  // The entry number of s, adding s when it is new. Fails (InvalidFormat)
  // only when the table would pass its 32-bit limits (4 GiB of data or 2^32
  // entries), which no segment of this system comes near.
  GraphResult<uint32_t> intern(std::string_view s);

  // Room for `entries` entries and `bytes` bytes of data before anything
  // moves: interning that many strings then copies no data already held and
  // rebuilds no index (the index is sized ahead up to 65,536 slots, beyond
  // which it grows as needed).
  void reserve(uint64_t entries, uint64_t bytes);

  // The string of entry i, or nothing when i is not below the entry count.
  std::optional<std::string_view> get(uint64_t i) const {
    if (i >= size()) return std::nullopt;
    return get_unchecked(static_cast<uint32_t>(i));
  }

  // The string of entry i, which the caller has proved below size().
  std::string_view get_unchecked(uint32_t i) const {
    if (parsed_entries_ != nullptr) {
      const uint8_t* e = parsed_entries_ + 8 * uint64_t{i};
      return std::string_view(parsed_data_.data() + load_le<uint32_t>(e), load_le<uint32_t>(e + 4));
    }
    const Entry& e = entries_[i];
    return std::string_view(data_.data() + e.offset, e.length);
  }

  uint64_t size() const { return parsed_entries_ != nullptr ? parsed_count_ : entries_.size(); }
  uint64_t data_size() const { return parsed_entries_ != nullptr ? parsed_data_.size() : data_.size(); }

  // Appends the section: u32 entry count, u32 data length, the (offset,
  // length) pairs, then the data. Fails only when the sink fails (Io).
  GraphStatus write(ByteSink& out) const;

  // Parses a string-table section, viewing bytes. Errors (InvalidFormat):
  // "String table too small", "String table entries truncated", "String
  // table data truncated", "String table entry out of bounds", "String table
  // contains invalid UTF-8" (the first failing entry decides). Bytes after
  // the data are ignored; the parsed table has no intern index.
  static GraphResult<StringTable> parse(std::span<const uint8_t> bytes);

 private:
  struct Entry {
    uint32_t offset;
    uint32_t length;
  };
  static_assert(sizeof(Entry) == 8, "entries are written as one array");

  static constexpr uint32_t kEmptySlot = UINT32_MAX;

  struct Slot {
    uint32_t number = kEmptySlot;
    uint32_t hash_tag = 0;  // high half of the entry's hash, checked first
  };

  // Rebuilds the index with capacity slots (a power of two).
  void rebuild_index(size_t capacity);

  std::string data_;
  std::vector<Entry> entries_;
  // A parsed table: its (offset, length) pairs as stored, little-endian and
  // not necessarily aligned (null for a table being built), their count and
  // the data they address.
  const uint8_t* parsed_entries_ = nullptr;
  uint64_t parsed_count_ = 0;
  std::string_view parsed_data_;
  // The intern index: an open-addressing table of entry numbers (linear
  // probing, at most half full) keyed by the entries' own bytes, so that
  // interning stores each string once, in `data_`. `hashes_` keeps each
  // entry's hash for rehashing.
  std::vector<Slot> slots_;
  std::vector<uint64_t> hashes_;
};

}  // namespace quor::storage
