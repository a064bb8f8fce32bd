/*
 * Converts Rust literal tokens from their source spelling to a uniform text: escapes are decoded,
 * integers become decimal at any size, and floats lose underscores and type suffixes. Plain
 * strings come back as their bare contents, while byte strings, C strings and character literals
 * keep prefix and quotes. A token without the expected shape is returned unchanged, so callers get
 * no separate sign of failure. String and character literals share one escape decoder, which works
 * on bytes.
 */
#include "rust_analyzer/literal_text.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "config/path_text.h"
#include "support/utf8.h"

namespace tessary::rust_analyzer {
namespace {

using support::append_utf8;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_literal_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Decodes the escapes of a literal's body into bytes. `unicode` allows
// \u{...}. Nothing when an escape is malformed.
std::optional<std::string> unescape(std::string_view body, bool unicode) {
  std::string out;
  out.reserve(body.size());
  // The loop header does not advance `i`; each branch moves it past what it consumed.
  for (size_t i = 0; i < body.size();) {
    const char c = body[i];
    // A CRLF in the source counts as one newline, while a '\r' on its own is kept.
    if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') {
      out += '\n';
      i += 2;
      continue;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= body.size()) return std::nullopt;
    const char e = body[i + 1];
    i += 2;
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case '0': out += '\0'; break;
      case '\'': out += '\''; break;
      case '"': out += '"'; break;
      case 'x': {
        if (i + 2 > body.size()) return std::nullopt;
        const int hi = hex_value(body[i]);
        const int lo = hex_value(body[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Appends the raw byte, not a code point: `\xE9` adds the single byte E9, so the result
        // need not be valid UTF-8.
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      case 'u': {
        if (!unicode || i >= body.size() || body[i] != '{') return std::nullopt;
        uint32_t code = 0;
        size_t digits = 0;
        ++i;
        for (; i < body.size() && body[i] != '}'; ++i) {
          if (body[i] == '_') continue;
          const int v = hex_value(body[i]);
          // At most six digits are accepted, so `code` cannot overflow 32 bits before the range
          // check after the loop. Underscores do not count as digits.
          if (v < 0 || ++digits > 6) return std::nullopt;
          code = code * 16 + static_cast<uint32_t>(v);
        }
        if (i >= body.size() || digits == 0 || code > 0x10FFFF) return std::nullopt;
        ++i;
        append_utf8(out, code);
        break;
      }
      case '\n':
      // `i` is already past the '\r', so the '\n' of a CRLF goes with the white space that the
      // loop skips.
      case '\r':
        // A line continuation: the line break and the white space after it
        // are not part of the value.
        while (i < body.size() && is_literal_space(body[i])) ++i;
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

// The body of a raw string token from the position of its "r": between the
// quotes that its run of '#' delimits.
std::optional<std::string_view> raw_body(std::string_view token, size_t r_pos) {
  size_t i = r_pos + 1;
  size_t hashes = 0;
  while (i < token.size() && token[i] == '#') {
    ++hashes;
    ++i;
  }
  if (i >= token.size() || token[i] != '"') return std::nullopt;
  const size_t start = i + 1;
  // Requires a closing quote apart from the opening one, so `r"` alone is rejected. For
  // `r#"a"b"#`, start is 3 and end is 6, which gives `a"b`.
  if (token.size() < start + 1 + hashes) return std::nullopt;
  const size_t end = token.size() - 1 - hashes;
  if (token[end] != '"' || end < start) return std::nullopt;
  return token.substr(start, end - start);
}

std::string quoted(char prefix, char quote, std::string_view bytes) {
  std::string out;
  out += prefix;
  out += quote;
  // Decoded bytes may not be valid UTF-8, so they are converted before becoming part of the text.
  out += config::to_utf8_lossy(bytes);
  out += quote;
  return out;
}

// Base-10 digits of a number given as digits in `radix`, of any size.
std::string to_decimal(std::string_view digits, int radix) {
  // Little-endian limbs of 10^9.
  std::vector<uint32_t> limbs{0};
  // Each digit multiplies the whole number by the radix and is added as the first carry: "ff" in
  // base 16 goes from 15 to 15 * 16 + 15 = 255. Callers must pass only digits valid in `radix`,
  // since hex_value's -1 is not checked here.
  for (char c : digits) {
    uint64_t carry = static_cast<uint64_t>(hex_value(c));
    for (uint32_t& limb : limbs) {
      const uint64_t v = static_cast<uint64_t>(limb) * static_cast<uint64_t>(radix) + carry;
      limb = static_cast<uint32_t>(v % 1000000000u);
      carry = v / 1000000000u;
    }
    while (carry > 0) {
      limbs.push_back(static_cast<uint32_t>(carry % 1000000000u));
      carry /= 1000000000u;
    }
  }
  std::string out = std::to_string(limbs.back());
  for (size_t i = limbs.size() - 1; i-- > 0;) {
    const std::string part = std::to_string(limbs[i]);
    // Limbs below the highest are padded to nine digits: the limbs {5, 1} stand for 1000000005,
    // not 15.
    out.append(9 - part.size(), '0');
    out += part;
  }
  return out;
}

}  // namespace

std::string string_literal_text(std::string_view token) {
  char prefix = 0;
  size_t pos = 0;
  if (!token.empty() && (token[0] == 'b' || token[0] == 'c')) {
    prefix = token[0];
    pos = 1;
  }
  if (pos < token.size() && token[pos] == 'r') {
    const std::optional<std::string_view> body = raw_body(token, pos);
    if (!body) return std::string(token);
    // Raw strings have no escapes, so the body is taken as it is.
    if (prefix == 0) return std::string(*body);
    return quoted(prefix, '"', *body);
  }
  if (token.size() < pos + 2 || token[pos] != '"' || token.back() != '"') return std::string(token);
  const std::string_view body = token.substr(pos + 1, token.size() - pos - 2);
  const std::optional<std::string> value = unescape(body, prefix != 'b');
  if (!value) return std::string(token);
  if (prefix == 0) return *value;
  return quoted(prefix, '"', *value);
}

std::string char_literal_text(std::string_view token) {
  const bool byte = !token.empty() && token[0] == 'b';
  const size_t pos = byte ? 1 : 0;
  if (token.size() < pos + 3 || token[pos] != '\'' || token.back() != '\'') return std::string(token);
  const std::optional<std::string> value =
      unescape(token.substr(pos + 1, token.size() - pos - 2), !byte);
  if (!value || value->empty()) return std::string(token);
  std::string out;
  if (byte) {
    if (value->size() != 1) return std::string(token);
    out = "b'";
    // The byte is written as the code point of the same value, so `b'\xE9'` shows U+00E9 between
    // its quotes.
    append_utf8(out, static_cast<unsigned char>((*value)[0]));
  } else {
    out = "'";
    out += *value;
  }
  out += '\'';
  return out;
}

std::string integer_literal_text(std::string_view token) {
  int radix = 10;
  size_t pos = 0;
  if (token.size() > 2 && token[0] == '0') {
    switch (token[1]) {
      case 'x': radix = 16; pos = 2; break;
      case 'o': radix = 8; pos = 2; break;
      case 'b': radix = 2; pos = 2; break;
      default: break;
    }
  }
  std::string digits;
  for (; pos < token.size(); ++pos) {
    const char c = token[pos];
    if (c == '_') continue;
    const int v = hex_value(c);
    // Letters count as digits only below the radix: `0xFF_u8` stops at 'u' and gives 255, and
    // `0b101u8` gives 5.
    if (v < 0 || v >= radix) break;  // the suffix starts here
    digits += c;
  }
  if (digits.empty()) return std::string(token);
  return to_decimal(digits, radix);
}

std::string float_literal_text(std::string_view token) {
  std::string out;
  bool exponent = false;
  for (size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    if (c == '_') continue;
    if ((c >= '0' && c <= '9') || c == '.') {
      out += c;
    } else if ((c == 'e' || c == 'E') && !exponent) {
      // An 'e' that starts no exponent (no digit or sign follows, underscores
      // aside) would start a suffix.
      size_t j = i + 1;
      while (j < token.size() && token[j] == '_') ++j;
      if (j >= token.size() ||
          !(token[j] == '+' || token[j] == '-' || (token[j] >= '0' && token[j] <= '9'))) {
        break;
      }
      exponent = true;
      out += 'e';
    } else if (c == '-' && exponent && out.back() == 'e') {
      out += '-';
    } else if (c == '+' && exponent && out.back() == 'e') {
      continue;
    } else {
      break;  // the suffix starts here
    }
  }
  return out.empty() ? std::string(token) : out;
}

}  // namespace tessary::rust_analyzer
