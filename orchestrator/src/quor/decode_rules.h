// The reading rules shared by every record of a reply.
//
// A value to decode comes either from the reader's stream or, when a binary
// string stands where an array of fields or elements is expected, from one of
// its bytes taken as an unsigned integer: `byte` is null for the first and
// points at the byte for the second. Each rule decodes one value by its type
// (text, flag, 32/64-bit count, optional, list, record) and fails with the
// decoder's fixed texts. Functions of the payload alone: no state is kept.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quor/msgpack_reader.h"

namespace tessary::quor::decode {

// Bounds of the unsigned counts that replies carry.
inline constexpr uint64_t kU32Max = 0xFFFFFFFFu;
inline constexpr uint64_t kU64Max = 0xFFFFFFFFFFFFFFFFu;

// Fails for a value of the wrong kind, described the way failures name it.
// Strings are read first (so invalid UTF-8 gives the UTF-8 failure) and
// containers take a unit of nesting budget first.
DecodeError invalid_type_of(MsgpackReader& r, const Head& head, std::string_view expected);

// "invalid type: integer `b`, expected ..." for a byte read as an element.
DecodeError invalid_byte(uint8_t byte, std::string_view expected);

// A text: a string or binary string with valid UTF-8.
DecodeStatus read_text(MsgpackReader& r, const uint8_t* byte, std::string& out);
// A flag: true or false.
DecodeStatus read_flag(MsgpackReader& r, const uint8_t* byte, bool& out);
// An unsigned count of at most `max`; `expected` is "u32" or "u64".
DecodeStatus read_count(MsgpackReader& r, const uint8_t* byte, uint64_t max,
                        std::string_view expected, uint64_t& out);

// Reads and drops one whole value of any kind.
DecodeStatus skip_value(MsgpackReader& r);

// Room reserved up front for a list announced with `count` elements: no more
// elements than bytes are left in the payload (each takes at least one) and
// at most about 1 MiB worth, so a short payload of nested lists that announce
// huge counts cannot claim a large allocation at every level.
template <class T>
size_t reserve_hint(const MsgpackReader& r, uint32_t count) {
  constexpr size_t kCap = std::max<size_t>(1, (size_t{1} << 20) / sizeof(T));
  return std::min({size_t{count}, r.remaining(), kCap});
}

// An optional value: nil makes it absent. A byte element is never an option.
template <class T, class Inner>
DecodeStatus read_optional(MsgpackReader& r, const uint8_t* byte, std::optional<T>& out,
                           Inner&& inner) {
  if (byte) return common::fail(invalid_byte(*byte, "option"));
  TRY_ASSIGN(const Marker m, r.peek_marker());
  if (m.kind == MarkerKind::Null) {
    (void)r.read_marker();
    out.reset();
    return {};
  }
  out.emplace();
  return inner(r, nullptr, *out);
}

// A list: an array of elements, or a binary string whose bytes are the elements.
template <class T, class Element>
DecodeStatus read_list(MsgpackReader& r, const uint8_t* byte, std::vector<T>& out,
                       Element&& element) {
  if (byte) return common::fail(invalid_byte(*byte, "a sequence"));
  TRY_ASSIGN(const Head head, r.read_head());
  if (head.type == Head::Type::Array) {
    TRY(r.enter());
    out.reserve(reserve_hint<T>(r, head.length));
    for (uint32_t i = 0; i < head.length; ++i) TRY(element(r, nullptr, out.emplace_back()));
    r.leave();
    return {};
  }
  if (head.type == Head::Type::Bin) {
    TRY_ASSIGN(const auto bytes, r.read_bytes(head.length));
    for (const uint8_t& b : bytes) TRY(element(r, &b, out.emplace_back()));
    return {};
  }
  return common::fail(invalid_type_of(r, head, "a sequence"));
}

// The fixed description of a record kind.
struct RecordShape {
  std::string_view expected;         // "struct WireNode"
  std::span<const std::string_view> keys;  // wire keys by field position
  bool short_array_ok;               // an array may end before the last field
  std::string_view length_expected;  // "struct WireNode with 7 elements"
};

// Turns a map key into a field position; -1 for a key that names no field.
DecodeResult<int> read_field_key(MsgpackReader& r, const RecordShape& shape);

// Fails for a known key given a second time in one map.
DecodeError duplicate_field(std::string_view key);
// Fails for a required field that a map left out.
DecodeError missing_field(std::string_view key);

// Reads one record in map, array or byte form. `field(position, r, byte)`
// decodes the value of one field. Returns the set of fields seen as a bit
// mask (bit i for position i); the caller checks its required fields.
template <class Field>
DecodeResult<uint32_t> read_record(MsgpackReader& r, const uint8_t* byte, const RecordShape& shape,
                                   Field&& field) {
  if (byte) return common::fail(invalid_byte(*byte, shape.expected));
  TRY_ASSIGN(const Head head, r.read_head());
  const auto fields = static_cast<uint32_t>(shape.keys.size());
  uint32_t seen = 0;
  auto check_length = [&](uint32_t n) -> DecodeStatus {
    if (n < fields && !shape.short_array_ok) {
      return common::fail(DecodeError{
          "invalid length " + std::to_string(n) + ", expected " + std::string(shape.length_expected)});
    }
    if (n > fields) {
      return common::fail(
          DecodeError{"array had incorrect length, expected " + std::to_string(fields)});
    }
    return {};
  };
  switch (head.type) {
    case Head::Type::Map: {
      TRY(r.enter());
      for (uint32_t i = 0; i < head.length; ++i) {
        TRY_ASSIGN(const int pos, read_field_key(r, shape));
        if (pos < 0) {
          TRY(skip_value(r));
          continue;
        }
        const uint32_t bit = uint32_t{1} << pos;
        if (seen & bit) return common::fail(duplicate_field(shape.keys[pos]));
        seen |= bit;
        TRY(field(pos, r, nullptr));
      }
      r.leave();
      return seen;
    }
    case Head::Type::Array: {
      TRY(r.enter());
      const uint32_t n = std::min(head.length, fields);
      for (uint32_t i = 0; i < n; ++i) {
        TRY(field(static_cast<int>(i), r, nullptr));
        seen |= uint32_t{1} << i;
      }
      TRY(check_length(head.length));
      r.leave();
      return seen;
    }
    case Head::Type::Bin: {
      TRY_ASSIGN(const auto bytes, r.read_bytes(head.length));
      const uint32_t n = std::min(head.length, fields);
      for (uint32_t i = 0; i < n; ++i) {
        TRY(field(static_cast<int>(i), r, &bytes[i]));
        seen |= uint32_t{1} << i;
      }
      TRY(check_length(head.length));
      return seen;
    }
    default:
      return common::fail(invalid_type_of(r, head, shape.expected));
  }
}

}  // namespace tessary::quor::decode
