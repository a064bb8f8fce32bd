/*
 * Builds text values and converts values to and from text. Value::str and free_block form the two
 * ends of a long text's life, with the reference counting between them done by the copy, move and
 * release members of Value. The float texts share one path: shortest_digits splits a magnitude
 * into digits and exponent, and plain_decimal lays them out again. fmt_to_string drops the kind,
 * so a round trip through parse_decimal_u128 may change it: integer 5 comes back as id 5, and
 * integer -3 as the text "-3".
 */
#include "datalog/value.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace quor::datalog {

Value Value::str(std::string_view v) {
  Value x(Kind::Str);
  if (v.size() <= kInline) {
    std::memcpy(x.payload_, v.data(), v.size());
    x.len_ = static_cast<uint8_t>(v.size());
    return x;
  }
  // One allocation holds the counter and, right behind it, the characters. The payload then keeps
  // the block's address in its first 8 bytes and the length in the other 8, where block() and
  // word(1) read them.
  void* raw = ::operator new(sizeof(Block) + v.size());
  Block* b = new (raw) Block{};
  b->refs.store(1, std::memory_order_relaxed);
  std::memcpy(reinterpret_cast<char*>(b + 1), v.data(), v.size());
  std::memcpy(x.payload_, &b, sizeof b);
  const uint64_t size = v.size();
  std::memcpy(x.payload_ + 8, &size, 8);
  // Set last: until here len_ is 0, so if the allocation throws, the destructor of x releases
  // nothing.
  x.len_ = kShared;
  return x;
}

// Mirrors the placement new in Value::str: the header is destroyed by hand and the raw memory
// returned. release() calls it only for the last reference.
void Value::free_block(Block* b) noexcept {
  b->~Block();
  ::operator delete(static_cast<void*>(b));
}

namespace {

// The shortest round-trip digits of a finite, non-zero magnitude and the
// decimal exponent of its first digit: value = 0.d1d2... * 10^(exp + 1).
struct ShortestDigits {
  std::string digits;
  int exponent = 0;  // power of ten of the first digit
};

// 1234.5 is written as "1.2345e+03" and gives the digits "12345" with exponent 3.
ShortestDigits shortest_digits(double magnitude) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  size_t e = text.find('e');
  ShortestDigits out;
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  std::string_view exp_text = text.substr(e + 1);
  // from_chars accepts a leading '-' but no '+'.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), out.exponent);
  while (out.digits.size() > 1 && out.digits.back() == '0') out.digits.pop_back();
  return out;
}

// Plain decimal text of the digits with the given exponent, no exponent part.
std::string plain_decimal(const ShortestDigits& d, bool force_fraction) {
  std::string out;
  // The sign and size of point choose the layout. Digits 125 with exponent -3 give point -2 and
  // "0.00125"; digits 12 with exponent 3 give point 4 and "1200"; digits 125 with exponent 1 give
  // point 2 and "12.5". force_fraction matters only in the second case, where it makes "1200.0".
  int point = d.exponent + 1;  // digits before the decimal point
  if (point <= 0) {
    out = "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += d.digits;
    return out;
  }
  if (static_cast<size_t>(point) >= d.digits.size()) {
    out = d.digits;
    out.append(static_cast<size_t>(point) - d.digits.size(), '0');
    if (force_fraction) out += ".0";
    return out;
  }
  out = d.digits.substr(0, static_cast<size_t>(point));
  out += '.';
  out += d.digits.substr(static_cast<size_t>(point));
  return out;
}

std::string special_float(double v) {
  // NaN has to be tested first: it compares false with 0 and would come out as "inf".
  if (std::isnan(v)) return "NaN";
  return v < 0 ? "-inf" : "inf";
}

std::string float_display(double v) {
  if (!std::isfinite(v)) return special_float(v);
  // Negative zero is not less than 0, so only signbit can tell its sign.
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  std::string sign = v < 0 ? "-" : "";
  return sign + plain_decimal(shortest_digits(std::fabs(v)), false);
}

std::string float_debug(double v) {
  if (!std::isfinite(v)) return special_float(v);
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  std::string sign = v < 0 ? "-" : "";
  double mag = std::fabs(v);
  ShortestDigits d = shortest_digits(mag);
  // 1e16 gives "1e16" and 0.000015 gives "1.5e-5", while 0.0001 itself is still written plainly.
  if (mag >= 1e16 || mag < 1e-4) {
    std::string mantissa = d.digits.substr(0, 1);
    if (d.digits.size() > 1) mantissa += "." + d.digits.substr(1);
    return fmt::format("{}{}e{}", sign, mantissa, d.exponent);
  }
  return sign + plain_decimal(d, true);
}

std::string int_text(int64_t v) { return fmt::format("{}", v); }

}  // namespace

std::string fmt_to_string(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Id: return common::u128_to_decimal(v.as_id());
    case Value::Kind::Str: return std::string(v.as_str());
    case Value::Kind::Int: return int_text(v.as_int());
    case Value::Kind::Float: return float_display(v.as_float());
  }
  return {};
}

std::string debug_text(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Id: return "Id(" + common::u128_to_decimal(v.as_id()) + ")";
    case Value::Kind::Str: return "Str(" + quote_debug(v.as_str()) + ")";
    case Value::Kind::Int: return "Int(" + int_text(v.as_int()) + ")";
    case Value::Kind::Float: return "Float(" + float_debug(v.as_float()) + ")";
  }
  return {};
}

std::string quote_debug(std::string_view text) {
  std::string out = "\"";
  int32_t i = 0;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    // The continue statements go to the next round of the while loop, past the printability test
    // below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    // U8_NEXT yields a negative value for an ill-formed sequence, which is shown as one
    // replacement escape.
    if (c < 0) {
      out += "\\u{fffd}";
    } else if (c != ' ' && !u_isgraph(c) && u_charType(c) != U_SPACE_SEPARATOR) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    } else {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  out += '"';
  return out;
}

std::optional<u128> parse_node_id_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return common::u128_from_decimal(text);
}

Value parse_decimal_u128(std::string_view text) {
  // The '+' is removed only from the callee's own view, so a text that is no id keeps it in the
  // Str. "+7" becomes id 7, but "+x" stays "+x".
  if (auto id = parse_node_id_text(text)) return Value::id(*id);
  return Value::str(text);
}

}  // namespace quor::datalog
