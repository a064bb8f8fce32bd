// The records that segments carry and their identities.
//
// NodeRecord and EdgeRecord own their strings. EdgeKey is the identity of an
// edge (source, destination, type). RecordTag is the provenance tag of one
// record of a tagged (version 3) segment.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "common/u128.h"
#include "error/graph_error.h"

namespace quor::storage {

using common::u128;

enum class SegmentType : uint8_t { Nodes = 0, Edges = 1 };

// One node as the store keeps it.
struct NodeRecord {
  u128 id = 0;
  std::string semantic_id;
  std::string node_type;
  std::string name;
  std::string file;
  std::string metadata;  // JSON object text, may be empty
  uint64_t aux = 0;      // stored and returned unchanged, never interpreted here

  bool operator==(const NodeRecord&) const = default;
};

// One edge as the store keeps it.
struct EdgeRecord {
  u128 src = 0;
  u128 dst = 0;
  std::string edge_type;
  std::string metadata;  // JSON object text, may be empty

  bool operator==(const EdgeRecord&) const = default;
};

// The identity of an edge.
struct EdgeKey {
  u128 src = 0;
  u128 dst = 0;
  std::string edge_type;

  bool operator==(const EdgeKey&) const = default;
  auto operator<=>(const EdgeKey&) const = default;
};

struct EdgeKeyHash {
  size_t operator()(const EdgeKey& k) const noexcept { return of(k.src, k.dst, k.edge_type); }
  // The same hash from the key's parts, for records that hold them apart.
  static size_t of(u128 src, u128 dst, std::string_view edge_type) noexcept {
    common::U128Hash h;
    size_t v = h(src);
    v ^= h(dst) + 0x9E3779B97F4A7C15ull + (v << 6) + (v >> 2);
    v ^= std::hash<std::string_view>{}(edge_type) + 0x9E3779B97F4A7C15ull + (v << 6) + (v >> 2);
    return v;
  }
};

// Semiring ids of RecordTag::semiring_id.
inline constexpr uint16_t kSemiringNone = 0;
inline constexpr uint16_t kSemiringCount = 1;  // CountTag: 8-byte signed count
inline constexpr uint16_t kSemiringConf = 2;   // ConfTag: 4-byte unsigned value

// A semiring value: the payload bytes and the semiring they belong to.
struct TagPayload {
  std::string payload;
  uint16_t semiring_id = kSemiringNone;

  bool operator==(const TagPayload&) const = default;
};

// The provenance tag of one record. The default tag (a record that has none)
// has an empty payload, semiring 0 and tag_hi at the largest u64 value.
struct RecordTag {
  std::string payload;  // 0, 4 or 8 bytes
  uint16_t semiring_id = kSemiringNone;
  uint64_t tag_u64 = 0;
  uint32_t tag_u32 = 0;
  uint64_t tag_lo = 0;
  uint64_t tag_hi = UINT64_MAX;

  bool operator==(const RecordTag&) const = default;

  // The combination of two tags of one record key (compaction folds them):
  // semiring 0 gives the empty payload, CountTag the saturating sum of the
  // 8-byte signed counts, ConfTag the smaller 4-byte unsigned value. Errors:
  // MixedSemiringId (a's id, b's id) when the ids differ, MalformedTag when a
  // payload has the wrong length, UnknownSemiringId for any other id. The
  // carried values are not combined; the caller keeps those it wants.
  static GraphResult<TagPayload> combine(const RecordTag& a, const RecordTag& b);
};

// Reads the tag-index entry of record i of a version-3 segment image: the
// semiring id at tag_index_offset + 8i, then the payload length and offset,
// and copies the payload from payload_base + offset (payload_base is
// tag_index_offset + 8 * record_count). Errors: UnknownSemiringId for an id
// above 2; InvalidFormat when the entry or its payload lies outside the
// image. The payload length is not checked against the semiring here.
GraphResult<TagPayload> decode_tag(std::span<const uint8_t> image, uint64_t tag_index_offset,
                                   uint64_t payload_base, uint64_t i);

}  // namespace quor::storage
