/*
 * Computes the values of literal tokens. Numbers are sorted by prefix: hexadecimal, octal, binary
 * and legacy octal digits are accumulated in a double, and the rest goes through strtod without
 * separators, while BigInt digits stay text so that no precision is lost. String and template text
 * is walked once, copying plain bytes and decoding escapes; an escaped high surrogate is held back
 * until the next output shows whether its low half follows.
 */
#include "js_parser/literals.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "support/digits.h"
#include "support/utf8.h"

namespace tessary::js_parser {
namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

using support::append_utf8;

// Digits of `token` in `base` without separators; the value as a double
// (exact up to 2^53, correctly rounded for decimal through strtod).
double based_value(std::string_view digits, unsigned base) {
  double value = 0;
  for (char c : digits) {
    if (c == '_') continue;
    value = value * base + support::digit_value(c);
  }
  return value;
}

std::string without_separators(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '_') out += c;
  }
  return out;
}

}  // namespace

double number_value(std::string_view token) {
  if (token.size() >= 2 && token[0] == '0') {
    switch (token[1]) {
      case 'x': case 'X': return based_value(token.substr(2), 16);
      case 'o': case 'O': return based_value(token.substr(2), 8);
      case 'b': case 'B': return based_value(token.substr(2), 2);
      default: break;
    }
    // Legacy octal: a leading zero and octal digits only.
    bool octal = true;
    // "017" passes and gives 1 * 8 + 7 = 15; "019" and "0.5" fail the test and are read as decimal
    // below.
    for (char c : token.substr(1)) {
      if (c < '0' || c > '7') octal = false;
    }
    if (octal) return based_value(token.substr(1), 8);
  }
  const std::string plain = without_separators(token);
  char* end = nullptr;
  const double value = std::strtod(plain.c_str(), &end);
  // strtod leaves end at the start of the text when it finds no number there.
  if (end == plain.c_str()) return std::numeric_limits<double>::quiet_NaN();
  return value;
}

std::string bigint_digits(std::string_view token) {
  // The suffix goes first, then the prefix: "0b101n" becomes "101" in base 2, giving "5".
  if (!token.empty() && token.back() == 'n') token.remove_suffix(1);
  unsigned base = 10;
  if (token.size() >= 2 && token[0] == '0') {
    switch (token[1]) {
      case 'x': case 'X': base = 16; token.remove_prefix(2); break;
      case 'o': case 'O': base = 8; token.remove_prefix(2); break;
      case 'b': case 'B': base = 2; token.remove_prefix(2); break;
      default: break;
    }
  }
  return support::to_decimal(without_separators(token), base);
}

std::optional<std::string> cook(std::string_view text, bool template_piece) {
  std::string out;
  out.reserve(text.size());
  uint32_t pending_high = 0;  // a high surrogate escape waiting for its low half
  // Writes out a high half that found no partner. It has to run before other output is appended,
  // or the half would land after text that follows it.
  auto flush_high = [&] {
    if (pending_high) append_utf8(out, pending_high);
    pending_high = 0;
  };
  // Joins an escaped surrogate pair: for D83D then DE00, 0x10000 + (0x3D << 10) + 0x200 = 0x1F600,
  // written as one four-byte character. A low half without a waiting high one is written by
  // itself.
  auto put_code = [&](uint32_t code) {
    if (code >= 0xDC00 && code <= 0xDFFF && pending_high) {
      const uint32_t combined = 0x10000 + ((pending_high - 0xD800) << 10) + (code - 0xDC00);
      pending_high = 0;
      append_utf8(out, combined);
      return;
    }
    flush_high();
    if (code >= 0xD800 && code <= 0xDBFF) {
      pending_high = code;
      return;
    }
    append_utf8(out, code);
  };
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\r' && template_piece) {
      flush_high();
      out += '\n';
      i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    if (c != '\\') {
      flush_high();
      out += c;
      ++i;
      continue;
    }
    // A backslash with nothing after it is malformed.
    if (i + 1 >= text.size()) return std::nullopt;
    const char e = text[i + 1];
    i += 2;
    switch (e) {
      case 'n': put_code('\n'); break;
      case 't': put_code('\t'); break;
      case 'r': put_code('\r'); break;
      case 'b': put_code('\b'); break;
      case 'f': put_code('\f'); break;
      case 'v': put_code('\v'); break;
      // A line continuation adds nothing to the output, and CR LF counts as one break. The waiting
      // high half is not flushed, so a pair split by a continuation still joins.
      case '\r':
        if (i < text.size() && text[i] == '\n') ++i;
        break;
      case '\n': break;
      case 'x': {
        if (i + 2 > text.size() || !hex_digit(text[i]) || !hex_digit(text[i + 1])) return std::nullopt;
        put_code(static_cast<uint32_t>(std::strtoul(std::string(text.substr(i, 2)).c_str(), nullptr, 16)));
        i += 2;
        break;
      }
      case 'u': {
        uint32_t code = 0;
        if (i < text.size() && text[i] == '{') {
          const size_t close = text.find('}', i);
          if (close == std::string_view::npos || close == i + 1) return std::nullopt;
          for (size_t k = i + 1; k < close; ++k) {
            if (!hex_digit(text[k])) return std::nullopt;
            code = code * 16 + support::digit_value(text[k]);
            // Checked after each digit, so code cannot overflow however many digits stand between
            // the braces; leading zeros are accepted.
            if (code > 0x10FFFF) return std::nullopt;
          }
          i = close + 1;
        } else {
          if (i + 4 > text.size()) return std::nullopt;
          for (size_t k = i; k < i + 4; ++k) {
            if (!hex_digit(text[k])) return std::nullopt;
            code = code * 16 + support::digit_value(text[k]);
          }
          i += 4;
        }
        put_code(code);
        break;
      }
      default:
        if (e >= '0' && e <= '7') {
          // \0 alone is NUL; other octal escapes are legacy (not in templates).
          const bool next_digit = i < text.size() && text[i] >= '0' && text[i] <= '9';
          // The digit test includes 8 and 9, so "\08" is not a lone NUL: a template rejects it, a
          // string yields NUL and then "8".
          if (e == '0' && !next_digit) {
            put_code(0);
            break;
          }
          if (template_piece) return std::nullopt;
          uint32_t code = static_cast<uint32_t>(e - '0');
          // Keeps the value within one byte: "\377" takes three digits and gives 255, while "\777"
          // takes two, giving 63, and leaves the last 7 as plain text.
          const size_t max_len = e <= '3' ? 2 : 1;
          for (size_t k = 0; k < max_len && i < text.size() && text[i] >= '0' && text[i] <= '7'; ++k, ++i) {
            code = code * 8 + static_cast<uint32_t>(text[i] - '0');
          }
          put_code(code);
          break;
        }
        if ((e == '8' || e == '9') && template_piece) return std::nullopt;
        // Any other character stands for itself, a multi-byte one whole.
        flush_high();
        // For a multi-byte character this is the first byte; the next turns of the loop copy the
        // others as plain text.
        out += e;
        break;
    }
  }
  // A high half may still be waiting when the text ends.
  flush_high();
  return out;
}

std::string template_raw(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace tessary::js_parser
