/*
 * Recognizes white space by matching UTF-8 bytes directly, without decoding code points. The trim
 * applies that one test at both ends and returns a view into the caller's text.
 */
#include "http/unicode_space.h"

namespace quor::http {

size_t unicode_space_at(std::string_view text, size_t i) {
  // Reads past the end give 0, so a character cut short matches nothing.
  const auto at = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0u; };
  const unsigned c = at(i);
  if (i >= text.size()) return 0;
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (at(i + 1) == 0x85 || at(i + 1) == 0xA0)) return 2;
  if (c == 0xE1 && at(i + 1) == 0x9A && at(i + 2) == 0x80) return 3;
  if (c == 0xE2 && at(i + 1) == 0x80) {
    const unsigned d = at(i + 2);
    if ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
  }
  if (c == 0xE2 && at(i + 1) == 0x81 && at(i + 2) == 0x9F) return 3;
  if (c == 0xE3 && at(i + 1) == 0x80 && at(i + 2) == 0x80) return 3;
  return 0;
}

std::string_view trim_unicode_space(std::string_view text) {
  for (size_t n; !text.empty() && (n = unicode_space_at(text, 0)) > 0;) text.remove_prefix(n);
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    // Tries each possible start of a last character: for C2 A0, length 1 fails and length 2
    // matches.
    for (size_t len = 1; len <= 3 && len <= text.size(); ++len) {
      if (unicode_space_at(text, text.size() - len) == len) {
        text.remove_suffix(len);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

}  // namespace quor::http
