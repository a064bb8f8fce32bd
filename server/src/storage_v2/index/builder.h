// Level-1 index: string keys (node type, file or name) to the positions of the
// node records that carry them in a shard's level-1 node segment.
//
// L1IndexBuilder::build encodes a key -> locations map into an index image;
// L1Index::read decodes and checks an image into an immutable in-memory index.
// Images live only in memory (compaction builds and reads them back at once).
// All functions are pure; an L1Index is immutable and safe to share between
// threads once built.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/u128.h"
#include "error/graph_error.h"

namespace quor::storage {

using common::u128;

// The position of one node record: 32 bytes in an index image.
struct NodeLocation {
  u128 id = 0;              // the node id
  uint64_t segment_id = 0;  // the level-1 node segment holding the record
  uint32_t index = 0;       // the record's position in that segment, from 0
  uint16_t shard = 0;       // the shard's index in the store

  bool operator==(const NodeLocation&) const = default;
};

// Builder input: every key with its locations, each list in the order wanted
// in the image.
using KeyLocations = std::unordered_map<std::string, std::vector<NodeLocation>>;

// Keys longer than this cannot be described by an image's 16-bit key length.
inline constexpr size_t kMaxIndexKeyBytes = 65535;

class L1IndexBuilder {
 public:
  // Encodes one index image: keys in ascending byte order, each key's
  // locations in input order. A key longer than kMaxIndexKeyBytes is left out
  // (with its locations) and a log line names its length. Fails only when the
  // image would outgrow its 32-bit fields (more than 2^32 - 1 keys, key bytes
  // or locations).
  static GraphResult<std::vector<uint8_t>> build(const KeyLocations& keys);
};

// One key of a read index: where its text lies in the key-string table and
// which locations are its own.
struct L1KeyEntry {
  uint32_t key_offset = 0;
  uint16_t key_length = 0;
  uint32_t first_location = 0;
  uint32_t location_count = 0;

  bool operator==(const L1KeyEntry&) const = default;
};

// A decoded level-1 index: the key-string bytes, the key entries and the
// locations as the image held them. Every entry's key and location range is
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
  size_t location_count() const { return locations_.size(); }

  const std::string& key_strings() const { return key_strings_; }
  const std::vector<L1KeyEntry>& entries() const { return entries_; }
  const std::vector<NodeLocation>& locations() const { return locations_; }

  // The text of key entry i (i < key_count()).
  std::string_view key(size_t i) const;
  // The locations of key entry i (i < key_count()).
  std::span<const NodeLocation> locations_of(size_t i) const;
  // The locations of key, empty when the index lacks it. Binary search: the
  // builder stores keys in ascending byte order.
  std::span<const NodeLocation> find(std::string_view key) const;

 private:
  std::string key_strings_;
  std::vector<L1KeyEntry> entries_;
  std::vector<NodeLocation> locations_;
};

}  // namespace quor::storage
