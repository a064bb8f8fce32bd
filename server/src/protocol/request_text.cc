/*
 * Checks and repairs UTF-8 and renders texts and doubles for messages and JSON. The UTF-8
 * functions walk the input one sequence at a time with utf8_sequence_length, whose 0 means
 * ill-formed; each caller then decides whether to fail, replace or step on. The two float
 * functions share shortest_digits and plain_from_digits, and differ in when they switch to an
 * exponent and in how they treat NaN and infinities.
 */
#include "protocol/request_text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace quor::protocol {

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when it
// is ill-formed. `s` is not empty.
size_t utf8_sequence_length(std::string_view s, char32_t* code_point) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  if (b0 < 0x80) {
    *code_point = b0;
    return 1;
  }
  size_t len;
  char32_t cp;
  uint8_t lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  // 0xc0 and 0xc1 are left out, as they could only start overlong forms of ASCII.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
    cp = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    cp = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;  // overlong
    if (b0 == 0xed) hi = 0x9f;  // surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;  // overlong
    if (b0 == 0xf4) hi = 0x8f;  // past U+10FFFF
  } else {
    // The code point is not written on failure, so callers must test the length before they use
    // it.
    return 0;
  }
  // A sequence cut off by the end of the input counts as ill-formed, and the loop below can index
  // freely.
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) return 0;
    // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
    cp = (cp << 6) | (b & 0x3f);
  }
  *code_point = cp;
  return len;
}

// Length of the longest prefix of an ill-formed sequence that a decoder
// replaces by one U+FFFD: the lead byte plus the continuation bytes that were
// still acceptable.
size_t ill_formed_prefix(std::string_view s) {
  const auto b0 = static_cast<uint8_t>(s[0]);
  size_t len;
  uint8_t lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    // A byte that cannot lead a sequence is replaced alone.
    return 1;
  }
  size_t i = 1;
  for (; i < len && i < s.size(); ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) break;
  }
  // For e2 82 41 this is 2, and 41 is then read as a letter. For ed a0 80 it is 1, and the other
  // two bytes are replaced one by one. The result is at least 1, so utf8_lossy always advances.
  return i;
}

// Covers control characters, the soft hyphen, zero-width and direction marks, the byte order mark
// and tag characters. The ordinary space is not among them and stays as it is.
bool is_invisible(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  if (c == 0xad || c == 0x61c || c == 0x6dd || c == 0x70f || c == 0x180e || c == 0xfeff)
    return true;
  if (c >= 0x600 && c <= 0x605) return true;
  if (c >= 0x200b && c <= 0x200f) return true;
  if (c >= 0x2028 && c <= 0x202e) return true;
  if (c >= 0x2060 && c <= 0x206f) return true;
  if (c >= 0xfff9 && c <= 0xfffb) return true;
  if (c == 0xe0001 || (c >= 0xe0020 && c <= 0xe007f)) return true;
  return false;
}

// Shortest round-trip digits of a finite, non-zero |value| and the decimal
// exponent of the first digit.
void shortest_digits(double value, std::string* digits, int* exponent) {
  char buf[64];
  // The shortest scientific form of a double has at most 17 digits and a three-digit exponent, so
  // it fits the buffer and the error code needs no test. The sign is dropped here; callers add it.
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value),
                                 std::chars_format::scientific);
  const std::string_view s(buf, static_cast<size_t>(res.ptr - buf));
  // 1234.5 is written as 1.2345e+03, which yields the digits 12345 and the exponent 3.
  const size_t e = s.find('e');
  digits->clear();
  for (char c : s.substr(0, e))
    if (c != '.') digits->push_back(c);
  // from_chars takes a minus sign but not a plus, so a plus is skipped.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+'), s.data() + s.size(), *exponent);
}

std::string plain_from_digits(const std::string& digits, int exponent) {
  std::string out;
  const int n = static_cast<int>(digits.size());
  if (exponent >= 0) {
    // Digits 15 with exponent 3 need two zeros and become 1500.0; digits 12345 with exponent 3 are
    // split after the fourth and become 1234.5.
    if (n <= exponent + 1) {
      out = digits + std::string(static_cast<size_t>(exponent + 1 - n), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<size_t>(exponent + 1)) + "." +
            digits.substr(static_cast<size_t>(exponent + 1));
    }
  } else {
    // Digits 15 with exponent -3 get two zeros after the point: 0.0015.
    out = "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  }
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    // Eight ASCII bytes at a time: the common case for identifiers and paths.
    if (i + 8 <= n) {
      uint64_t chunk;
      // memcpy allows a load from any address, where a cast pointer would need alignment.
      std::memcpy(&chunk, bytes.data() + i, 8);
      if ((chunk & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    // The ASCII bytes of a short tail one by one, without the sequence decoder.
    if (static_cast<uint8_t>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const size_t len = utf8_sequence_length(bytes.substr(i), &cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    const std::string_view rest = bytes.substr(i);
    const size_t len = utf8_sequence_length(rest, &cp);
    if (len != 0) {
      out.append(rest.substr(0, len));
      i += len;
    } else {
      // The three bytes are U+FFFD in UTF-8. A single bad byte can thus grow to three, so the
      // reserved size is only a starting point.
      out.append("\xef\xbf\xbd");
      i += ill_formed_prefix(rest);
    }
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    const std::string_view rest = text.substr(i);
    size_t len = utf8_sequence_length(rest, &cp);
    if (len == 0) {  // not expected: callers pass valid UTF-8
      cp = 0xfffd;
      len = 1;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_invisible(cp)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        } else {
          out.append(rest.substr(0, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string float_plain_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // signbit also sees the minus of negative zero, which a comparison with 0 would miss; it prints
  // as -0.0.
  const std::string sign = std::signbit(value) ? "-" : "";
  if (value == 0.0) return sign + "0.0";
  std::string digits;
  int exponent = 0;
  shortest_digits(value, &digits, &exponent);
  return sign + plain_from_digits(digits, exponent);
}

std::string float_json_text(double value) {
  const std::string sign = std::signbit(value) ? "-" : "";
  if (value == 0.0) return sign + "0.0";
  std::string digits;
  int exponent = 0;
  shortest_digits(value, &digits, &exponent);
  // 1e15 still prints as 1000000000000000.0, while 1e16 goes on to the exponent form.
  if (exponent >= -5 && exponent <= 15) return sign + plain_from_digits(digits, exponent);
  std::string mantissa = digits.substr(0, 1);
  // A lone digit gets no point: 1e-6 stays 1e-6, while digits 15 with exponent 20 give 1.5e+20.
  if (digits.size() > 1) {
    mantissa.push_back('.');
    mantissa.append(digits, 1, std::string::npos);
  }
  return fmt::format("{}{}e{}{}", sign, mantissa, exponent < 0 ? '-' : '+', std::abs(exponent));
}

}  // namespace quor::protocol
