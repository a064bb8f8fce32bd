/*
 * Decodes single values of a reply: each rule reads a marker or head from the MsgpackReader,
 * compares its type with what the caller expects, and either stores the value or returns a failure
 * text. The record and list templates of the header drive these rules, using read_field_key to
 * place a map entry and skip_value to pass over one with an unknown key. A failure returns at
 * once, leaving the reader where it stopped and nesting units of open containers still taken.
 */
#include "quor/decode_rules.h"

#include <fmt/format.h>

#include "quor/quoted_text.h"

namespace tessary::quor::decode {

// The head must have been read already and its payload not yet, because strings and binaries are
// consumed from here. A truncated payload therefore reports the read failure in place of the type
// failure.
DecodeError invalid_type_of(MsgpackReader& r, const Head& head, std::string_view expected) {
  using T = Head::Type;
  switch (head.type) {
    case T::Nil: return invalid_type("unit value", expected);
    case T::Bool: return invalid_type(head.boolean ? "boolean `true`" : "boolean `false`", expected);
    case T::UInt: return invalid_type(unexpected_integer(head.uint), expected);
    case T::Int: return invalid_type(unexpected_integer(head.sint), expected);
    case T::Float: return invalid_type(unexpected_float(head.real), expected);
    case T::Str: {
      auto bytes = r.read_bytes(head.length);
      if (!bytes.ok()) return std::move(bytes).error();
      auto utf8 = check_utf8(*bytes);
      if (!utf8.ok()) return std::move(utf8).error();
      const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
      return invalid_type("string " + quoted_text(text), expected);
    }
    case T::Bin: {
      auto bytes = r.read_bytes(head.length);
      if (!bytes.ok()) return std::move(bytes).error();
      return invalid_type("byte array", expected);
    }
    case T::Array:
    case T::Map:
    case T::Ext: {
      // Taken and given straight back: the one effect is that a container at the nesting limit
      // fails with the depth error, not the type error.
      auto entered = r.enter();
      if (!entered.ok()) return std::move(entered).error();
      r.leave();
      const char* what = head.type == T::Array ? "sequence" : head.type == T::Map ? "map"
                                                                                   : "newtype struct";
      return invalid_type(what, expected);
    }
    case T::Reserved: break;
  }
  // Reached for the reserved marker, as the other cases return above.
  return wrong_marker(head.marker);
}

DecodeError invalid_byte(uint8_t byte, std::string_view expected) {
  return invalid_type(unexpected_integer(uint64_t{byte}), expected);
}

DecodeStatus read_text(MsgpackReader& r, const uint8_t* byte, std::string& out) {
  if (byte) return common::fail(invalid_byte(*byte, "a string"));
  TRY_ASSIGN(const Head head, r.read_head());
  if (head.type != Head::Type::Str && head.type != Head::Type::Bin) {
    return common::fail(invalid_type_of(r, head, "a string"));
  }
  TRY_ASSIGN(const auto bytes, r.read_bytes(head.length));
  // Bad UTF-8 gets a different failure by form: a string reports the position of the fault, a
  // binary is rejected as a byte array. Either way `out` is left untouched.
  if (head.type == Head::Type::Str) {
    TRY(check_utf8(bytes));
  } else if (!is_valid_utf8(bytes)) {
    return common::fail(invalid_value("byte array", "a string"));
  }
  out.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return {};
}

// Decides on the bare marker, so strings and containers fail with the wrong-marker text and their
// payload stays unread.
DecodeStatus read_flag(MsgpackReader& r, const uint8_t* byte, bool& out) {
  constexpr std::string_view kExpected = "a boolean";
  if (byte) return common::fail(invalid_byte(*byte, kExpected));
  TRY_ASSIGN(const Marker m, r.read_marker());
  switch (m.kind) {
    case MarkerKind::True: out = true; return {};
    case MarkerKind::False: out = false; return {};
    case MarkerKind::Null:
    case MarkerKind::FixPos: case MarkerKind::FixNeg:
    case MarkerKind::U8: case MarkerKind::U16: case MarkerKind::U32: case MarkerKind::U64:
    case MarkerKind::I8: case MarkerKind::I16: case MarkerKind::I32: case MarkerKind::I64:
    case MarkerKind::F32: case MarkerKind::F64: {
      // Reading the rest of the head lets the failure name the value: the byte 0x05 gives "invalid
      // type: integer `5`, expected a boolean".
      TRY_ASSIGN(const Head head, r.read_head_after(m));
      return common::fail(invalid_type_of(r, head, kExpected));
    }
    default: return common::fail(wrong_marker(m));
  }
}

DecodeStatus read_count(MsgpackReader& r, const uint8_t* byte, uint64_t max,
                        std::string_view expected, uint64_t& out) {
  // A byte is at most 255 and so fits both kU32Max and kU64Max; `max` need not be consulted.
  if (byte) {
    out = *byte;
    return {};
  }
  TRY_ASSIGN(const Marker m, r.read_marker());
  switch (m.kind) {
    case MarkerKind::Null: case MarkerKind::True: case MarkerKind::False:
    case MarkerKind::F32: case MarkerKind::F64: {
      TRY_ASSIGN(const Head head, r.read_head_after(m));
      return common::fail(invalid_type_of(r, head, expected));
    }
    case MarkerKind::FixPos:
    case MarkerKind::U8: case MarkerKind::U16: case MarkerKind::U32: case MarkerKind::U64: {
      TRY_ASSIGN(const Head head, r.read_head_after(m));
      if (head.uint > max) return common::fail(invalid_value(unexpected_integer(head.uint), expected));
      out = head.uint;
      return {};
    }
    case MarkerKind::FixNeg:
    case MarkerKind::I8: case MarkerKind::I16: case MarkerKind::I32: case MarkerKind::I64: {
      TRY_ASSIGN(const Head head, r.read_head_after(m));
      // The sign is tested before the cast, since -1 would turn into 2^64-1 and pass a bound of
      // kU64Max. Non-negative numbers in a signed form are accepted like unsigned ones.
      if (head.sint < 0 || static_cast<uint64_t>(head.sint) > max) {
        return common::fail(invalid_value(unexpected_integer(head.sint), expected));
      }
      out = static_cast<uint64_t>(head.sint);
      return {};
    }
    default: return common::fail(wrong_marker(m));
  }
}

// Recurses into containers; enter() bounds the recursion depth, so deep nesting ends in the depth
// error before it can exhaust the stack budget the reader allows.
DecodeStatus skip_value(MsgpackReader& r) {
  TRY_ASSIGN(const Head head, r.read_head());
  switch (head.type) {
    case Head::Type::Str:
    case Head::Type::Bin: {
      TRY(r.read_bytes(head.length));
      return {};
    }
    case Head::Type::Array:
    case Head::Type::Map: {
      TRY(r.enter());
      // A map holds a key and a value per entry. Widening comes before doubling, as 0x80000000
      // entries would wrap to 0 in 32 bits.
      const uint64_t values = head.type == Head::Type::Map ? uint64_t{head.length} * 2 : head.length;
      for (uint64_t i = 0; i < values; ++i) TRY(skip_value(r));
      r.leave();
      return {};
    }
    case Head::Type::Ext: {
      TRY(r.enter());
      // The extension's type byte precedes its data and is not counted in head.length.
      TRY(r.read_data_byte());
      TRY(r.read_bytes(head.length));
      r.leave();
      return {};
    }
    case Head::Type::Reserved: return common::fail(wrong_marker(head.marker));
    // Nil, flags and numbers are complete once their head is read.
    default: return {};
  }
}

// String keys are compared as raw bytes without a UTF-8 check, so a malformed key is merely
// unknown. An integer key is taken as the field position: with 7 fields, 6 names the last one and
// 7 gives -1. A negative integer is a failure, not an unknown key.
DecodeResult<int> read_field_key(MsgpackReader& r, const RecordShape& shape) {
  TRY_ASSIGN(const Head head, r.read_head());
  const auto fields = static_cast<uint64_t>(shape.keys.size());
  switch (head.type) {
    case Head::Type::Str:
    case Head::Type::Bin: {
      TRY_ASSIGN(const auto bytes, r.read_bytes(head.length));
      const std::string_view key(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      for (size_t i = 0; i < shape.keys.size(); ++i) {
        if (shape.keys[i] == key) return static_cast<int>(i);
      }
      return -1;
    }
    case Head::Type::UInt: return head.uint < fields ? static_cast<int>(head.uint) : -1;
    case Head::Type::Int:
      if (head.sint >= 0) {
        return static_cast<uint64_t>(head.sint) < fields ? static_cast<int>(head.sint) : -1;
      }
      return common::fail(invalid_type_of(r, head, "field identifier"));
    default: return common::fail(invalid_type_of(r, head, "field identifier"));
  }
}

DecodeError duplicate_field(std::string_view key) {
  return DecodeError{fmt::format("duplicate field `{}`", key)};
}

DecodeError missing_field(std::string_view key) {
  return DecodeError{fmt::format("missing field `{}`", key)};
}

}  // namespace tessary::quor::decode
