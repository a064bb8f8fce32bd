/*
 * Renders a text for error messages by walking it one code point at a time, escaping quotes,
 * backslashes and control characters and copying everything else through. Working on code points
 * rather than bytes keeps continuation bytes from being mistaken for control characters.
 */
#include "quor/quoted_text.h"

#include <fmt/format.h>

namespace tessary::quor {

namespace {

// Decodes the code point starting at text[i] (valid UTF-8 assumed) and
// advances i past it.
char32_t next_code_point(std::string_view text, size_t& i) {
  // The lead byte tells how many bytes follow and which of its bits count: C3 A9 starts with 3,
  // then (3 << 6) | 0x29 gives 0xE9.
  const auto b0 = static_cast<unsigned char>(text[i]);
  int extra = 0;
  char32_t cp = b0;
  if (b0 >= 0xF0) {
    extra = 3;
    cp = b0 & 0x07;
  } else if (b0 >= 0xE0) {
    extra = 2;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xC0) {
    extra = 1;
    cp = b0 & 0x1F;
  }
  ++i;
  // The size check keeps a sequence cut off at the end from reading past the text.
  for (int k = 0; k < extra && i < text.size(); ++k, ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
  }
  return cp;
}

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const char32_t cp = next_code_point(text, i);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
        } else {
          out.append(text.substr(start, i - start));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace tessary::quor
