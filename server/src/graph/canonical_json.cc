/*
 * Decides in one forward pass, without building a document, whether a text would survive parsing
 * and dumping unchanged. A cursor shared by all steps moves over the text; each step consumes what
 * it accepts, and the first refusal ends the whole pass with false. The cursor is not rewound on
 * refusal, so a reader serves a single call. Objects and arrays recurse through the value step,
 * which picks the next step from one leading byte.
 */
#include "graph/canonical_json.h"

#include <cstddef>

namespace quor::graph {

namespace {

// A recursive-descent reader of the accepted form; every step returns false
// on anything outside it.
class CanonicalReader {
 public:
  explicit CanonicalReader(std::string_view text) : t_(text) {}

  bool top_object(std::string_view absent_key) {
    if (!object(absent_key, /*depth=*/1)) return false;
    // Bytes left after the closing brace, even a newline, would not be dumped again.
    return at_ == t_.size();
  }

 private:
  // Nesting deeper than this is left to the parser.
  static constexpr int kMaxDepth = 64;

  bool peek(char c) const { return at_ < t_.size() && t_[at_] == c; }

  bool object(std::string_view absent_key, int depth) {
    // The top object is depth 1, so 64 nested levels pass and the 65th is refused, which also
    // bounds the recursion.
    if (depth > kMaxDepth || !peek('{')) return false;
    ++at_;
    // An empty top-level object is dumped as no metadata at all.
    if (peek('}')) {
      ++at_;
      return depth > 1;
    }
    std::string_view previous;
    bool first = true;
    for (;;) {
      std::string_view key;
      if (!plain_key(key)) return false;
      // Strictly less also refuses duplicates: in {"a":1,"a":2} the second key is not above the
      // first, and a dump would hold just one of them.
      if (!first && !(previous < key)) return false;
      if (depth == 1 && key == absent_key) return false;
      previous = key;
      first = false;
      if (!peek(':')) return false;
      ++at_;
      if (!value(depth)) return false;
      if (peek(',')) {
        ++at_;
        continue;
      }
      if (!peek('}')) return false;
      ++at_;
      return true;
    }
  }

  bool array(int depth) {
    if (depth > kMaxDepth) return false;
    ++at_;  // '['
    if (peek(']')) {
      ++at_;
      return true;
    }
    for (;;) {
      if (!value(depth)) return false;
      if (peek(',')) {
        ++at_;
        continue;
      }
      if (!peek(']')) return false;
      ++at_;
      return true;
    }
  }

  bool value(int depth) {
    if (at_ >= t_.size()) return false;
    switch (t_[at_]) {
      // The absent key is tested at depth 1 alone, so a nested member of that name is accepted.
      case '{': return object({}, depth + 1);
      case '[': return array(depth + 1);
      case '"': return string();
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return integer();
    }
  }

  bool literal(std::string_view word) {
    if (t_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  bool integer() {
    const size_t start = at_;
    if (peek('-')) ++at_;
    const size_t digits = at_;
    while (at_ < t_.size() && t_[at_] >= '0' && t_[at_] <= '9') ++at_;
    const size_t count = at_ - digits;
    // Eighteen digits stay below 10^18 and so fit a signed 64-bit integer. For 1.5 this step
    // accepts the 1, and the caller then refuses the point, which is neither a comma nor a closing
    // bracket.
    if (count == 0 || count > 18) return false;
    if (t_[digits] == '0' && (count > 1 || digits > start)) return false;  // a leading zero, or "-0"
    return true;
  }

  // A key: a string without escapes, as key (between its quotes).
  bool plain_key(std::string_view& key) {
    if (!peek('"')) return false;
    const size_t from = ++at_;
    while (at_ < t_.size()) {
      // Unsigned, so that bytes from 0x80 up do not compare as negative and fail the control
      // character test.
      const auto c = static_cast<unsigned char>(t_[at_]);
      if (c == '"') {
        key = t_.substr(from, at_ - from);
        ++at_;
        return true;
      }
      if (c == '\\' || c < 0x20) return false;
      ++at_;
    }
    return false;
  }

  bool string() {
    ++at_;  // '"'
    while (at_ < t_.size()) {
      const auto c = static_cast<unsigned char>(t_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (at_ + 1 >= t_.size()) return false;
        switch (t_[at_ + 1]) {
          case '"':
          case '\\':
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't': break;
          default: return false;  // \u and \/ are dumped otherwise
        }
        // Skipping both bytes keeps an escaped quote from ending the string.
        at_ += 2;
        continue;
      }
      ++at_;
    }
    return false;
  }

  std::string_view t_;
  size_t at_ = 0;
};

}  // namespace

bool dumps_as_itself(std::string_view text, std::string_view absent_key) {
  return CanonicalReader(text).top_object(absent_key);
}

}  // namespace quor::graph
