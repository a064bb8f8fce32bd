/*
 * Turns the text of Python literals into values. parse_number checks a whole number token and
 * returns integers as decimal text, so that their size has no machine limit, and floats and
 * imaginaries as doubles. For strings, parse_string_prefix reads the letters before the quote, and
 * the flags it returns steer decode_literal, which resolves the escapes and looks up character
 * names with code_point_for_name. Error offsets count from the start of the text passed in, so a
 * caller has to add that text's own position. No state is kept between calls.
 */
#include "python_parser/literals.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <vector>

#include "support/utf8.h"

namespace tessary::python_parser {
namespace {

struct NameAlias {
  const char* name;
  uint32_t code;
};

// Every alias of Unicode's NameAliases.txt (corrections, control names,
// abbreviations, alternates, figments), generated at build time: Python
// accepts them all in \N{...}, ICU only the corrections.
constexpr NameAlias kNameAliases[] = {
#include "python_name_aliases.inc"
};

bool is_digit_of(char c, unsigned base) {
  switch (base) {
    case 2: return c == '0' || c == '1';
    case 8: return c >= '0' && c <= '7';
    case 10: return c >= '0' && c <= '9';
    // Any base other than 2, 8 and 10 is treated as 16.
    default: return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }
}

// Expects a character that is_digit_of has accepted for base 16; others give a meaningless value.
unsigned digit_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

// Length of the digit run at `pos` in which single underscores may stand
// between digits ("1_000"); 0 when no digit is there. Sets `bad` to the
// offset of an underscore that is not followed by a digit.
size_t digit_part(std::string_view text, size_t pos, unsigned base, std::optional<size_t>& bad) {
  size_t i = pos;
  // A leading underscore counts as no digit and leaves `bad` unset, so "_1" returns 0 and the
  // caller decides what that means.
  if (i >= text.size() || !is_digit_of(text[i], base)) return 0;
  while (i < text.size()) {
    if (is_digit_of(text[i], base)) {
      ++i;
    } else if (text[i] == '_') {
      if (i + 1 >= text.size() || !is_digit_of(text[i + 1], base)) {
        // In "1__0" the underscore at 1 is followed by another, so `bad` is 1 and the length
        // returned is 1. Callers must test `bad` before they use the length, which is not zero
        // here.
        bad = i;
        return i - pos;
      }
      ++i;
    } else {
      break;
    }
  }
  return i - pos;
}

std::string without_underscores(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

const char* base_word(unsigned base) {
  switch (base) {
    case 2: return "binary";
    case 8: return "octal";
    default: return "hexadecimal";
  }
}

// The value of a decimal float text (no underscores) that std::from_chars
// reports out of range: infinity when it is huge, else zero.
double out_of_range_value(std::string_view text) {
  // Decimal exponent of the first significant digit, saturated.
  int64_t lead = 0;
  // `lead` is the power of ten that scales the digits written as 0.ddd: 3 for "123", 0 for "0.5"
  // and -2 for "0.001". Adding the written exponent tells huge from tiny, so "123e400" gives 403
  // and infinity, and "0.001e-400" gives -402 and zero.
  size_t i = 0;
  bool seen_point = false;
  bool significant = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (text[i] == '.') {
      seen_point = true;
    } else if (!significant && text[i] == '0') {
      if (seen_point) --lead;
    } else {
      significant = true;
      if (!seen_point) ++lead;
    }
  }
  int64_t exponent = 0;
  if (i < text.size()) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // The cap keeps an exponent of any length from overflowing the integer; its sign is applied
    // afterwards.
    for (; i < text.size(); ++i) exponent = std::min<int64_t>(exponent * 10 + (text[i] - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  return lead + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

double decimal_float(const std::string& text) {
  double value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // std::from_chars reports the same error for too large and too small and leaves `value`
  // untouched, so the text has to be examined to choose between infinity and zero.
  if (result.ec == std::errc::result_out_of_range) return out_of_range_value(text);
  return value;
}

common::Result<Number, LiteralError> based_integer(std::string_view token, unsigned base) {
  // After the prefix, single underscores may precede any digit, the first
  // included ("0x_ff").
  std::string digits;
  // Starts after the two prefix characters. "0x_ff" collects "ff" and yields "255"; "0x1__2" stops
  // at offset 3, the first of the two underscores.
  size_t i = 2;
  for (; i < token.size(); ++i) {
    const char c = token[i];
    if (is_digit_of(c, base)) {
      digits += c;
    } else if (c == '_' && i + 1 < token.size() && is_digit_of(token[i + 1], base)) {
      continue;
    } else {
      break;
    }
  }
  // Covers both a prefix with no digits, such as "0x", and a token with something left over, such
  // as "0b12", which fails at offset 3.
  if (digits.empty() || i != token.size()) {
    return common::fail(LiteralError{std::string("invalid ") + base_word(base) + " literal", std::min(i, token.size())});
  }
  Number n;
  n.kind = Number::Kind::kInteger;
  n.decimal = to_decimal(digits, base);
  return n;
}

}  // namespace

// Reads the token from left to right, with `i` at the first character not yet accepted.
// "1_0.5e-3j" passes as integer part, fraction, exponent and suffix, and becomes the imaginary
// 0.0105. The token must be used up entirely.
common::Result<Number, LiteralError> parse_number(std::string_view token) {
  if (token.size() >= 2 && token[0] == '0') {
    switch (token[1]) {
      case 'x': case 'X': return based_integer(token, 16);
      case 'o': case 'O': return based_integer(token, 8);
      case 'b': case 'B': return based_integer(token, 2);
      default: break;
    }
  }
  // digitpart ["." [digitpart]] [exponent] ["j"], or "." digitpart ...
  std::optional<size_t> bad;
  const auto invalid = [&](size_t at) {
    return common::fail(LiteralError{"invalid decimal literal", std::min(at, token.size())});
  };
  size_t i = 0;
  const size_t int_digits = digit_part(token, i, 10, bad);
  if (bad) return invalid(*bad);
  i += int_digits;
  bool is_float = false;
  size_t frac_digits = 0;
  if (i < token.size() && token[i] == '.') {
    is_float = true;
    ++i;
    frac_digits = digit_part(token, i, 10, bad);
    if (bad) return invalid(*bad);
    i += frac_digits;
  }
  // Either side of the point may be empty but not both: "1." and ".5" are numbers, while "." fails
  // at offset 1.
  if (int_digits == 0 && frac_digits == 0) return invalid(i);
  if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
    is_float = true;
    ++i;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
    const size_t exp_digits = digit_part(token, i, 10, bad);
    if (bad) return invalid(*bad);
    if (exp_digits == 0) return invalid(i);
    i += exp_digits;
  }
  const bool imaginary = i < token.size() && (token[i] == 'j' || token[i] == 'J');
  if (imaginary) ++i;
  // Whatever no part has accepted is an error at its first character, so "1L" fails at offset 1.
  if (i != token.size()) return invalid(i);

  // std::from_chars knows neither underscores nor the "j", so both are removed first.
  const std::string plain = without_underscores(token.substr(0, imaginary ? token.size() - 1 : token.size()));
  Number n;
  if (imaginary) {
    n.kind = Number::Kind::kImaginary;
    n.value = decimal_float(plain);
  } else if (is_float) {
    n.kind = Number::Kind::kFloat;
    n.value = decimal_float(plain);
  } else {
    // Refuses "012" but lets "0" and "00" through. The test stands in the integer branch because
    // "012.5" and "012j" are valid in Python.
    if (plain.size() > 1 && plain[0] == '0' && plain.find_first_not_of('0') != std::string::npos) {
      return common::fail(LiteralError{
          "leading zeros in decimal integer literals are not permitted; use an 0o prefix for octal integers", 0});
    }
    n.kind = Number::Kind::kInteger;
    n.decimal = to_decimal(plain, 10);
  }
  return n;
}

// Letters may come in either case and order, so "rb" and "BR" give the same flags. A repeated
// letter or an unknown one gives no prefix, and no letters at all give one with no flag set by
// this loop.
std::optional<StringPrefix> parse_string_prefix(std::string_view letters) {
  StringPrefix p;
  for (char c : letters) {
    bool* flag = nullptr;
    switch (c) {
      case 'r': case 'R': flag = &p.raw; break;
      case 'b': case 'B': flag = &p.bytes; break;
      case 'f': case 'F': flag = &p.format; break;
      case 'u': case 'U': flag = &p.unicode; break;
      default: return std::nullopt;
    }
    if (*flag) return std::nullopt;
    *flag = true;
    // Python's syntax tree records the kind "u" for the lowercase letter only, so "U" sets just
    // the unicode flag.
    if (c == 'u') p.kind_marker = true;
  }
  // Tested after the loop so that the order of the letters does not matter: "u" stands alone, and
  // "b" and "f" exclude each other, while "r" goes with either of them.
  if (p.unicode && (p.raw || p.bytes || p.format)) return std::nullopt;
  if (p.bytes && p.format) return std::nullopt;
  return p;
}

std::optional<uint32_t> code_point_for_name(std::string_view name) {
  if (name.empty() || name.size() > 256) return std::nullopt;
  // Python matches names without regard to case, and the alias comparison below is exact, so the
  // name is put in upper case first.
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  UErrorCode status = U_ZERO_ERROR;
  const UChar32 code = u_charFromName(U_UNICODE_CHAR_NAME, upper.c_str(), &status);
  // The status tells whether the name was found; the code returned for an unknown name means
  // nothing. The aliases are searched only after ICU has failed.
  if (U_SUCCESS(status) && code >= 0) return static_cast<uint32_t>(code);
  for (const NameAlias& alias : kNameAliases) {
    if (upper == alias.name) return alias.code;
  }
  return std::nullopt;
}

// Appends the value of a string body, given without its quotes, to `out`, and returns nothing on
// success. Text decoded before an error stays in `out`. The tests at the top of the loop run in a
// fixed order: line ends, braces and the ASCII rule for bytes apply to raw strings too, so they
// come before the test that copies raw text.
std::optional<LiteralError> decode_literal(std::string_view text, const StringPrefix& prefix, bool format_piece,
                                           std::string& out) {
  const auto error = [](std::string message, size_t at) { return LiteralError{std::move(message), at}; };
  const auto hex_escape = [&](size_t at, size_t digits, uint32_t& value) {
    // An escape must fit in this piece of text: "\x4" at the end is refused rather than read past
    // it.
    if (at + digits > text.size()) return false;
    value = 0;
    for (size_t k = 0; k < digits; ++k) {
      if (!is_digit_of(text[at + k], 16)) return false;
      value = value * 16 + digit_value(text[at + k]);
    }
    return true;
  };
  out.reserve(out.size() + text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\r') {
      out += '\n';
      // Python reads "\r\n" and a lone "\r" as one line feed, even inside a literal.
      i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    // In the literal part of an f-string a doubled brace stands for one, so "{{" gives "{". A lone
    // brace is an error at its own offset.
    if (format_piece && (c == '{' || c == '}')) {
      if (i + 1 < text.size() && text[i + 1] == c) {
        out += c;
        i += 2;
        continue;
      }
      return error(c == '}' ? "f-string: single '}' is not allowed" : "f-string: expecting '}'", i);
    }
    if (prefix.bytes && static_cast<unsigned char>(c) >= 0x80) {
      return error("bytes can only contain ASCII literal characters", i);
    }
    // A backslash with nothing after it is copied as it is, which also keeps text[i + 1] below
    // within bounds.
    if (c != '\\' || prefix.raw || i + 1 >= text.size()) {
      out += c;
      ++i;
      continue;
    }
    const char e = text[i + 1];
    const size_t start = i;
    i += 2;
    switch (e) {
      // A backslash before a line end joins the lines, so neither is written.
      case '\n': break;
      case '\r':
        if (i < text.size() && text[i] == '\n') ++i;
        break;
      case '\\': out += '\\'; break;
      case '\'': out += '\''; break;
      case '"': out += '"'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        uint32_t value = static_cast<uint32_t>(e - '0');
        // Takes at most two more octal digits, so "\1234" is octal 123, the letter "S", followed
        // by a plain "4".
        for (int k = 0; k < 2 && i < text.size() && text[i] >= '0' && text[i] <= '7'; ++k, ++i) {
          value = value * 8 + static_cast<uint32_t>(text[i] - '0');
        }
        if (prefix.bytes) {
          // Three octal digits reach 511, more than a byte holds: "\777" keeps its low eight bits,
          // 0xFF, in bytes, but is code point 511 in text.
          out += static_cast<char>(value & 0xFF);
        } else {
          support::append_utf8(out, value);
        }
        break;
      }
      case 'x': {
        uint32_t value = 0;
        if (!hex_escape(i, 2, value)) return error("truncated \\xXX escape", start);
        i += 2;
        if (prefix.bytes) {
          out += static_cast<char>(value);
        } else {
          // In text the two digits name a code point, not a byte, so "\xe9" adds the two UTF-8
          // bytes of "é".
          support::append_utf8(out, value);
        }
        break;
      }
      case 'u':
      case 'U': {
        // Bytes literals have no such escape: backslash and letter are kept, and the digits after
        // them are read as ordinary characters.
        if (prefix.bytes) {
          out += '\\';
          out += e;
          break;
        }
        const size_t digits = e == 'u' ? 4 : 8;
        uint32_t value = 0;
        if (!hex_escape(i, digits, value)) {
          return error(e == 'u' ? "truncated \\uXXXX escape" : "truncated \\UXXXXXXXX escape", start);
        }
        if (value > 0x10FFFF) return error("illegal Unicode character", start);
        i += digits;
        support::append_utf8(out, value);
        break;
      }
      case 'N': {
        if (prefix.bytes) {
          out += "\\N";
          break;
        }
        // In "\N{DASH}" the brace is at 2 and `close` at 7, so the name is the four characters
        // from 3. The braces are consumed here, so an f-string piece does not take them for a
        // replacement field.
        const size_t close = text.find('}', i);
        if (i >= text.size() || text[i] != '{' || close == std::string_view::npos || close == i + 1) {
          return error("malformed \\N character escape", start);
        }
        const std::optional<uint32_t> code = code_point_for_name(text.substr(i + 1, close - i - 1));
        if (!code) return error("unknown Unicode character name", start);
        support::append_utf8(out, *code);
        i = close + 1;
        break;
      }
      default:
        // Not an escape: the backslash stays and the next character is read
        // as it is (a line end in it still reads as a line feed).
        out += '\\';
        // Stepping back to the character after the backslash sends it through the tests at the top
        // of the loop again, so a non-ASCII character in bytes or a brace in an f-string is still
        // checked.
        i = start + 1;
        break;
    }
  }
  return std::nullopt;
}

}  // namespace tessary::python_parser
