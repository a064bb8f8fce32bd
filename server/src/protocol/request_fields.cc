#include "protocol/request_fields.h"

#include <limits>

#include "protocol/request_text.h"

namespace quor::protocol {

namespace {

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

DecodeResult<std::string> TextKind::from(const Token& t, MsgpackReader&) {
  if (t.type == TokenType::Str || t.type == TokenType::Bin) {
    if (!is_valid_utf8(t.bytes)) return decode_fail("invalid value: byte array, expected a string");
    return std::string(t.bytes);
  }
  return common::fail(invalid_type(t, expected));
}

DecodeResult<bool> BoolKind::from(const Token& t, MsgpackReader&) {
  if (t.type != TokenType::Bool) return common::fail(invalid_type(t, "a boolean"));
  return t.boolean;
}

DecodeResult<uint32_t> U32Kind::from(const Token& t, MsgpackReader&) {
  if (!is_integer(t)) return common::fail(invalid_type(t, "u32"));
  constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
  if (t.type == TokenType::UInt) {
    if (t.uint > kMax) return common::fail(invalid_integer(t, "u32"));
    return static_cast<uint32_t>(t.uint);
  }
  if (t.sint < 0 || static_cast<uint64_t>(t.sint) > kMax) return common::fail(invalid_integer(t, "u32"));
  return static_cast<uint32_t>(t.sint);
}

template <bool usize>
DecodeResult<uint64_t> U64KindT<usize>::from(const Token& t, MsgpackReader&) {
  constexpr std::string_view kExpected = usize ? "usize" : "u64";
  if (!is_integer(t)) return common::fail(invalid_type(t, kExpected));
  if (t.type == TokenType::UInt) return t.uint;
  if (t.sint < 0) return common::fail(invalid_integer(t, kExpected));
  return static_cast<uint64_t>(t.sint);
}

template struct U64KindT<false>;
template struct U64KindT<true>;

DecodeResult<TextMapKind::value_type> TextMapKind::from(const Token& t, MsgpackReader& r) {
  if (t.type != TokenType::Map) return common::fail(invalid_type(t, "a map"));
  value_type out;
  for (uint32_t i = 0; i < t.count; ++i) {
    TRY_ASSIGN(std::string key, read_kind<TextKind>(r));
    TRY_ASSIGN(std::string value, read_kind<TextKind>(r));
    out.insert_or_assign(std::move(key), std::move(value));
  }
  return out;
}

DecodeResult<int> select_field_index(const Token& key, std::span<const std::string_view> names) {
  switch (key.type) {
    case TokenType::Str:
    case TokenType::Bin:
      for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == key.bytes) return static_cast<int>(i);
      return -1;
    case TokenType::UInt:
      if (key.is_name_integer()) return key.uint < names.size() ? static_cast<int>(key.uint) : -1;
      break;
    default:
      break;
  }
  return common::fail(invalid_type(key, "field identifier"));
}

}  // namespace quor::protocol
