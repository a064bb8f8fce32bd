// Level-1 index: string keys (node type, file or name) to the positions of the
// node records that carry them in one level-1 node segment of a shard.
//
// L1IndexBuilder::build encodes a key -> locations map into an index image;
// L1Index::read decodes and checks an image into an immutable in-memory index.
// Images live only in memory (compaction builds and reads them back at once).
// All functions are pure; an L1Index is immutable and safe to share between
// threads once built.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/u128.h"
#include "error/graph_error.h"

namespace quor::storage {

using common::u128;

// The position of one node record in the store.
struct NodeLocation {
  u128 id = 0;              // the node id
  uint64_t segment_id = 0;  // the level-1 node segment holding the record
  uint32_t index = 0;       // the record's position in that segment, from 0
  uint16_t shard = 0;       // the shard's index in the store

  bool operator==(const NodeLocation&) const = default;
};

// Builder input: every key with the positions of its records in the one
// segment an index serves, each list in the order wanted in the image. An
// index names its segment and shard once: a position is then 4 bytes where a
// whole location was 32, which at 690,000 nodes kept three indexes of about
// 21 MiB each per level-1 generation resident.
using KeyRecords = std::unordered_map<std::string, std::vector<uint32_t>>;

// Keys longer than this cannot be described by an image's 16-bit key length.
inline constexpr size_t kMaxIndexKeyBytes = 65535;

class L1IndexBuilder {
 public:
  // Encodes the index image of the records of segment segment_id of shard
  // shard: keys in ascending byte order, each key's positions in input order. A key longer than kMaxIndexKeyBytes is left out
  // (with its locations) and a log line names its length. Fails only when the
  // image would outgrow its 32-bit fields (more than 2^32 - 1 keys, key bytes
  // or locations).
  static GraphResult<std::vector<uint8_t>> build(uint64_t segment_id, uint16_t shard, const KeyRecords& keys);
};

// One key of a read index: where its text lies in the key-string table and
// which positions are its own.
struct L1KeyEntry {
  uint32_t key_offset = 0;
  uint16_t key_length = 0;
  uint32_t first_location = 0;
  uint32_t location_count = 0;

  bool operator==(const L1KeyEntry&) const = default;
};

// A decoded level-1 index: its segment and shard, the key-string bytes, the
// key entries and the record positions as the image held them. Every entry's
// key and position range is
// checked to lie inside its table, so the accessors never read out of bounds.
class L1Index {
 public:
  // Decodes and checks an image. Errors are InvalidFormat values, the first
  // fault found ending the read:
  //   "Failed to read index header: failed to fill whole buffer" (< 32 bytes),
  //   "Not an index file: expected QIDX, got [b0, b1, b2, b3]",
  //   "Unsupported index version: N",
  //   "Failed to read string table length: ...", "Failed to read string
  //   table: ...", "Failed to read lookup entry: ...", "Failed to read index
  //   entry: ..." (the image ends early),
  //   then a key or location range outside its table.
  // Bytes after the last location are ignored.
  static GraphResult<L1Index> read(std::span<const uint8_t> image);

  size_t key_count() const { return entries_.size(); }
  size_t location_count() const { return records_.size(); }
  // The node segment whose records the positions number, and its shard.
  uint64_t segment_id() const { return segment_id_; }
  uint16_t shard() const { return shard_; }

  const std::string& key_strings() const { return key_strings_; }
  const std::vector<L1KeyEntry>& entries() const { return entries_; }
  const std::vector<uint32_t>& records() const { return records_; }

  // The text of key entry i (i < key_count()).
  std::string_view key(size_t i) const;
  // The record positions of key entry i (i < key_count()).
  std::span<const uint32_t> records_of(size_t i) const;
  // The record positions of key, empty when the index lacks it. Binary
  // search: the builder stores keys in ascending byte order.
  std::span<const uint32_t> find(std::string_view key) const;

 private:
  uint64_t segment_id_ = 0;
  uint16_t shard_ = 0;
  std::string key_strings_;
  std::vector<L1KeyEntry> entries_;
  std::vector<uint32_t> records_;
};

// The key a column gives the record at a position of a node segment.
using RecordKeyAt = std::function<std::string_view(uint64_t record)>;

// An index numbers records with 4-byte positions, so it can serve a segment
// of at most this many records.
inline constexpr uint64_t kMaxIndexedRecords = UINT32_MAX;

// The index of one key column of segment segment_id of shard shard, which
// holds count records: every key with the positions of the records carrying
// it, in record order (records with an empty key left out when skip_empty),
// built and read back. Nothing for a segment of more than kMaxIndexedRecords
// records, whose positions would wrap: its readers scan its records instead.
// Fails as L1IndexBuilder::build does. The key lists are freed before the
// image is read, so the two are never held together.
GraphResult<std::optional<L1Index>> index_key_column(uint64_t segment_id, uint16_t shard, uint64_t count,
                                                     const RecordKeyAt& key_at, bool skip_empty);

}  // namespace quor::storage
