/*
 * Implements the scalar and text-map value kinds and the error texts they share. Each `from` gets
 * a token already read, checks its type first and its content or range second, and writes the
 * result to `out`. A wrong type yields "invalid type" through describe_unexpected, while a right
 * type with an unusable value yields "invalid value". Only TextMapKind reads further tokens from
 * the reader.
 */
#include "protocol/request_fields.h"

#include <limits>

#include "protocol/request_text.h"

namespace quor::protocol {

namespace {

// The token's type decides which member holds the number: `uint` for UInt, `sint` for Int. Callers
// pass integer tokens only.
std::string integer_text(const Token& t) {
  return t.type == TokenType::UInt ? fmt::format("{}", t.uint) : fmt::format("{}", t.sint);
}

bool is_integer(const Token& t) { return t.type == TokenType::UInt || t.type == TokenType::Int; }

}  // namespace

std::string describe_unexpected(const Token& t) {
  switch (t.type) {
    case TokenType::Nil:
      return "unit value";
    case TokenType::Bool:
      return t.boolean ? "boolean `true`" : "boolean `false`";
    case TokenType::UInt:
    case TokenType::Int:
      return fmt::format("integer `{}`", integer_text(t));
    case TokenType::Float32:
    case TokenType::Float64:
      return fmt::format("floating point `{}`", float_plain_text(t.real));
    case TokenType::Str:
      // Invalid UTF-8 is never quoted into the message, which keeps the error text itself valid.
      if (is_valid_utf8(t.bytes)) return "string " + debug_quoted(t.bytes);
      return "byte array";
    case TokenType::Bin:
      return "byte array";
    case TokenType::Array:
      return "sequence";
    case TokenType::Map:
      return "map";
    case TokenType::Ext:
      return "newtype struct";
  }
  return "unit value";
}

DecodeError invalid_type(const Token& token, std::string_view expected) {
  return DecodeError{fmt::format("invalid type: {}, expected {}", describe_unexpected(token), expected)};
}

DecodeError invalid_integer(const Token& token, std::string_view expected) {
  return DecodeError{
      fmt::format("invalid value: integer `{}`, expected {}", integer_text(token), expected)};
}

DecodeStatus TextKind::from(const Token& t, MsgpackReader&, std::string& out) {
  if (t.type == TokenType::Str || t.type == TokenType::Bin) {
    if (!is_valid_utf8(t.bytes)) return decode_fail("invalid value: byte array, expected a string");
    out.assign(t.bytes);
    return {};
  }
  return common::fail(invalid_type(t, "a string"));
}

DecodeStatus TextViewKind::from(const Token& t, MsgpackReader&, std::string_view& out) {
  if (t.type == TokenType::Str || t.type == TokenType::Bin) {
    if (!is_valid_utf8(t.bytes)) return decode_fail("invalid value: byte array, expected a string");
    // Nothing is copied: `out` points into the bytes behind the token and is valid only as long as
    // they are.
    out = t.bytes;
    return {};
  }
  return common::fail(invalid_type(t, "a string"));
}

DecodeStatus BoolKind::from(const Token& t, MsgpackReader&, bool& out) {
  if (t.type != TokenType::Bool) return common::fail(invalid_type(t, "a boolean"));
  out = t.boolean;
  return {};
}

DecodeStatus U32Kind::from(const Token& t, MsgpackReader&, uint32_t& out) {
  if (!is_integer(t)) return common::fail(invalid_type(t, "u32"));
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  // An Int token may hold a non-negative number, so both types are accepted. The sign is tested
  // before the cast, since -1 would otherwise turn into a huge unsigned value. 4294967295 passes;
  // 4294967296 fails as an invalid value.
  const bool in_range = t.type == TokenType::UInt
                            ? t.uint <= kMax
                            : (t.sint >= 0 && static_cast<uint64_t>(t.sint) <= kMax);
  if (!in_range) return common::fail(invalid_integer(t, "u32"));
  out = static_cast<uint32_t>(t.type == TokenType::UInt ? t.uint : static_cast<uint64_t>(t.sint));
  return {};
}

template <bool usize>
DecodeStatus U64KindT<usize>::from(const Token& t, MsgpackReader&, uint64_t& out) {
  constexpr std::string_view kExpected = usize ? "usize" : "u64";
  if (!is_integer(t)) return common::fail(invalid_type(t, kExpected));
  if (t.type == TokenType::Int && t.sint < 0) return common::fail(invalid_integer(t, kExpected));
  out = t.type == TokenType::UInt ? t.uint : static_cast<uint64_t>(t.sint);
  return {};
}

// The template's body is visible only in this source file, so both forms named by U64Kind and
// UsizeKind are instantiated here for other files to link against.
template struct U64KindT<false>;
template struct U64KindT<true>;

DecodeStatus TextMapKind::from(const Token& t, MsgpackReader& r, value_type& out) {
  if (t.type != TokenType::Map) return common::fail(invalid_type(t, "a map"));
  out.clear();
  std::string key;
  std::string value;
  for (uint32_t i = 0; i < t.count; ++i) {
    TRY(read_kind<TextKind>(r, key));
    TRY(read_kind<TextKind>(r, value));
    // Key and value are copied in, which lets the two strings be reused for the next entry. On an
    // error midway, `out` keeps the entries read so far.
    out.insert_or_assign(key, value);
  }
  return {};
}

}  // namespace quor::protocol
