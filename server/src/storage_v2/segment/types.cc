/*
 * Combines provenance tags and reads them from a segment image. Both paths end in a TagPayload
 * whose numbers are little-endian bytes in a string. decode_tag checks only bounds and the
 * semiring id, while combine checks payload lengths before it loads any value.
 */
#include "storage_v2/segment/types.h"

#include <fmt/format.h>

#include <limits>

#include "storage_v2/segment/segment_bytes.h"

namespace quor::storage {
namespace {

constexpr uint16_t kMaxSemiringId = kSemiringConf;

// The length reported for a malformed pair: a's when a is the wrong one.
size_t wrong_length(const RecordTag& a, const RecordTag& b, size_t expected) {
  return a.payload.size() != expected ? a.payload.size() : b.payload.size();
}

// Reads sizeof(T) bytes without a check, so the caller must have verified the payload's length.
template <class T>
T payload_value(const std::string& payload) {
  return load_le<T>(reinterpret_cast<const uint8_t*>(payload.data()));
}

template <class T>
std::string payload_bytes(T v) {
  std::string out(sizeof(T), '\0');
  store_le(reinterpret_cast<uint8_t*>(out.data()), v);
  return out;
}

// A sum overflows only when both operands have the same sign, so b alone tells the direction: the
// maximum plus 1 stays at the maximum, the minimum plus -1 at the minimum.
int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum;
  if (__builtin_add_overflow(a, b, &sum))
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return sum;
}

}  // namespace

GraphResult<TagPayload> RecordTag::combine(const RecordTag& a, const RecordTag& b) {
  if (a.semiring_id != b.semiring_id)
    return common::fail(GraphError::mixed_semiring_id(a.semiring_id, b.semiring_id));
  switch (a.semiring_id) {
    // The payloads are dropped whatever their length.
    case kSemiringNone:
      return TagPayload{};
    case kSemiringCount:
      if (a.payload.size() != 8 || b.payload.size() != 8)
        return common::fail(GraphError::malformed_tag(
            kSemiringCount, fmt::format("expected 8 bytes for CountTag, got {}", wrong_length(a, b, 8))));
      return TagPayload{payload_bytes(saturating_add(payload_value<int64_t>(a.payload),
                                                     payload_value<int64_t>(b.payload))),
                        kSemiringCount};
    case kSemiringConf:
      if (a.payload.size() != 4 || b.payload.size() != 4)
        return common::fail(GraphError::malformed_tag(
            kSemiringConf, fmt::format("expected 4 bytes for ConfTag, got {}", wrong_length(a, b, 4))));
      // The comparison is unsigned: 700 and 300 give 300, and a value with the top bit set counts
      // as large.
      return TagPayload{payload_bytes(std::min(payload_value<uint32_t>(a.payload),
                                               payload_value<uint32_t>(b.payload))),
                        kSemiringConf};
    default:
      return common::fail(GraphError::unknown_semiring_id(a.semiring_id));
  }
}

GraphResult<TagPayload> decode_tag(std::span<const uint8_t> image, uint64_t tag_index_offset,
                                   uint64_t payload_base, uint64_t i) {
  // In 64 bits, 8 * i would wrap to 0 for i = 2^61 and pass the bounds test as entry 0; 128 bits
  // keep the true position.
  const unsigned __int128 entry = static_cast<unsigned __int128>(tag_index_offset) + 8 * static_cast<unsigned __int128>(i);
  if (entry + 8 > image.size())
    return common::fail(GraphError::invalid_format(fmt::format("Tag index entry {} lies outside the segment", i)));
  const uint8_t* p = image.data() + static_cast<uint64_t>(entry);
  const uint16_t semiring = load_le<uint16_t>(p);
  if (semiring > kMaxSemiringId) return common::fail(GraphError::unknown_semiring_id(semiring));
  const uint16_t length = load_le<uint16_t>(p + 2);
  const uint32_t offset = load_le<uint32_t>(p + 4);
  // The stored offset counts from payload_base: with base 180 and offset 16 the payload starts at
  // 196. An empty payload may start exactly at the image's end.
  const unsigned __int128 start = static_cast<unsigned __int128>(payload_base) + offset;
  if (start + length > image.size())
    return common::fail(GraphError::invalid_format(fmt::format("Tag payload of record {} lies outside the segment", i)));
  const char* bytes = reinterpret_cast<const char*>(image.data() + static_cast<uint64_t>(start));
  return TagPayload{std::string(bytes, length), semiring};
}

}  // namespace quor::storage
