#include "common/json_nesting.h"

#include <cstring>

namespace common {

namespace {

// The position just past the quote that closes the string whose contents
// start at `from`, or npos when the text ends first. Most of a metadata
// text is inside strings, so they are skipped a quote at a time (memchr)
// instead of a byte at a time: a quote closes the string when an even
// number of backslashes stands before it, since each backslash escapes the
// byte after it.
size_t past_string(std::string_view text, size_t from) {
  size_t at = from;
  while (at < text.size()) {
    const void* found = std::memchr(text.data() + at, '"', text.size() - at);
    if (!found) return std::string_view::npos;
    const size_t quote = static_cast<size_t>(static_cast<const char*>(found) - text.data());
    size_t backslashes = 0;
    while (quote - backslashes > from && text[quote - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return quote + 1;
    at = quote + 1;
  }
  return std::string_view::npos;
}

}  // namespace

bool json_nesting_within(std::string_view text, size_t limit) {
  // Every level takes an opening bracket of its own, so a text of at most
  // `limit` bytes cannot pass the bound. Most record metadata is that short,
  // and a commit checks every record's text.
  if (text.size() <= limit) return true;
  size_t depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        i = past_string(text, i + 1);
        if (i == std::string_view::npos) return true;
        --i;  // the loop steps past the closing quote
        break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default: break;
    }
  }
  return true;
}

}  // namespace common
