// datalog::Value: the values that Datalog rows bind, and their texts.
//
// Values travel between literals as constant texts (fmt_to_string), and a
// constant text that is an unsigned decimal number names a node
// (parse_decimal_u128). All functions here are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/u128.h"

namespace quor::datalog {

using common::u128;

// One value: a node id, a text, a signed integer or a float.
class Value {
 public:
  enum class Kind { Id, Str, Int, Float };

  static Value id(u128 v) { return Value(Payload(std::in_place_index<0>, v)); }
  static Value str(std::string v) { return Value(Payload(std::in_place_index<1>, std::move(v))); }
  static Value integer(int64_t v) { return Value(Payload(std::in_place_index<2>, v)); }
  static Value flt(double v) { return Value(Payload(std::in_place_index<3>, v)); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  u128 as_id() const { return std::get<0>(v_); }
  const std::string& as_str() const { return std::get<1>(v_); }
  int64_t as_int() const { return std::get<2>(v_); }
  double as_float() const { return std::get<3>(v_); }

  // Same kind and equal payload: ids in all 128 bits, texts byte for byte,
  // integers by value, floats by their bit pattern.
  bool operator==(const Value& other) const;

 private:
  using Payload = std::variant<u128, std::string, int64_t, double>;
  explicit Value(Payload p) : v_(std::move(p)) {}
  Payload v_;
};

// Display text: ids and integers in decimal, texts unchanged, floats in their
// shortest plain decimal form without exponent (1.0 gives "1"), "NaN", "inf"
// and "-inf" for the special values.
std::string fmt_to_string(const Value& v);

// Debug text: Id(42), Str("a\"b"), Int(-3), Float(2.5) (Float in its shortest
// form with at least one fractional digit, exponent form from 1e16 up and
// below 1e-4).
std::string debug_text(const Value& v);

// Text between double quotes with backslash escapes (\" \\ \t \r \n \0 and
// \u{hex} for other non-printable characters).
std::string quote_debug(std::string_view text);

// Node-id text: an optional "+" and one or more ASCII digits whose value fits
// in 128 unsigned bits; anything else gives nothing.
std::optional<u128> parse_node_id_text(std::string_view text);

// Id of node-id text, otherwise Str holding a copy of the text. Never fails.
Value parse_decimal_u128(std::string_view text);

}  // namespace quor::datalog
