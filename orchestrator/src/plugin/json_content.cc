/*
 * Parses one JSON value by recursive descent over a single forward cursor. value() looks at the
 * first byte and hands over to the method for that form; array() and object() call back into it
 * with a depth one higher. Each of these methods starts on the first byte of its form and leaves
 * the cursor just past the last, without consuming the white space that follows. Errors take their
 * column from the cursor, so it has to stand on the offending byte when one is raised.
 */
#include "plugin/json_content.h"

#include <charconv>
#include <limits>

#include "support/utf8.h"

namespace tessary::plugin {

namespace {

class Parser {
 public:
  Parser(std::string_view text, size_t pos) : s_(text), i_(pos) {}

  size_t pos() const { return i_; }

  common::Result<Content, JsonSyntaxError> value(int depth) {
    skip_space();
    // Also reached from array() and object(), for text that ends after a comma or colon, such as
    // `[1,`.
    if (i_ >= s_.size()) return error("end of text where a value should start");
    const char c = s_[i_];
    switch (c) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        Content out;
        out.kind = Content::Kind::Str;
        TRY(string(out.text));
        return out;
      }
      case 't': return literal("true", [](Content& v) { v.kind = Content::Kind::Bool; v.boolean = true; });
      // Only the kind is set, so the result relies on the boolean a fresh Content starts with. The
      // null case below relies on its initial kind in the same way.
      case 'f': return literal("false", [](Content& v) { v.kind = Content::Kind::Bool; });
      case 'n': return literal("null", [](Content&) {});
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return error("expected a value");
    }
  }

 private:
  common::Unexpected<JsonSyntaxError> error(std::string message) const {
    return common::fail(JsonSyntaxError{std::move(message), i_ + 1});
  }

  void skip_space() {
    while (i_ < s_.size() && is_json_space(s_[i_])) ++i_;
  }

  template <class Fill>
  common::Result<Content, JsonSyntaxError> literal(std::string_view word, Fill fill) {
    // Compares byte by byte so the column is exact: `trux` fails at column 4. What follows the
    // word is left to the caller, so `truex` yields true with the cursor on `x`.
    for (char expected : word) {
      if (i_ >= s_.size()) return error("end of text inside a literal");
      if (s_[i_] != expected) return error("invalid literal");
      ++i_;
    }
    Content out;
    fill(out);
    return out;
  }

  bool digit_at(size_t k) const { return k < s_.size() && s_[k] >= '0' && s_[k] <= '9'; }

  // Checks the JSON grammar by hand first, then converts the accepted range with from_chars, which
  // doesn't depend on the locale.
  common::Result<Content, JsonSyntaxError> number() {
    const size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (!digit_at(i_)) return error("invalid number");
    // A leading zero ends the integer part: `012` is read as 0 with the cursor on `1`, which the
    // caller then meets as unexpected text.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (digit_at(i_)) ++i_;
    }
    bool integral = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      // The written form decides the kind, not the value: `1.0` and `1e2` become Float although
      // both are whole.
      integral = false;
      ++i_;
      if (!digit_at(i_)) return error("invalid number");
      while (digit_at(i_)) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      integral = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit_at(i_)) return error("invalid number");
      while (digit_at(i_)) ++i_;
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    Content out;
    if (integral) {
      // The sign picks the type: `-5` is Int and `5` is UInt, which gives non-negative values the
      // full unsigned range. If the conversion overflows, control falls through to the double
      // below, as with 18446744073709551616.
      if (negative) {
        int64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          out.kind = Content::Kind::Int;
          out.sint = v;
          return out;
        }
      } else {
        uint64_t v = 0;
        if (std::from_chars(first, last, v).ec == std::errc()) {
          out.kind = Content::Kind::UInt;
          out.uint = v;
          return out;
        }
      }
    }
    // Fractions, exponents and integers beyond 64 bits are doubles.
    double v = 0;
    const auto parsed = std::from_chars(first, last, v);
    if (parsed.ec == std::errc::result_out_of_range) {
      // Built directly instead of through error(), because the cursor is already past the number
      // and the column should be that of its start. `1e999` ends up here.
      return common::fail(JsonSyntaxError{"number out of range", start + 1});
    }
    out.kind = Content::Kind::Float;
    out.real = v;
    return out;
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Reads exactly four digits, most significant first: `00e9` goes through 0, 0, 14 and ends as
  // 233.
  common::Result<uint32_t, JsonSyntaxError> hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return error("end of text inside a string");
      const int h = hex_value(s_[i_]);
      if (h < 0) return error("invalid \\u escape");
      v = (v << 4) | static_cast<uint32_t>(h);
      ++i_;
    }
    return v;
  }


  // Starts on the byte after the backslash and appends the decoded character to `out` as UTF-8.
  common::Result<void, JsonSyntaxError> escape(std::string& out) {
    if (i_ >= s_.size()) return error("end of text inside a string");
    const char c = s_[i_++];
    switch (c) {
      case '"': out.push_back('"'); return {};
      case '\\': out.push_back('\\'); return {};
      case '/': out.push_back('/'); return {};
      case 'b': out.push_back('\b'); return {};
      case 'f': out.push_back('\f'); return {};
      case 'n': out.push_back('\n'); return {};
      case 'r': out.push_back('\r'); return {};
      case 't': out.push_back('\t'); return {};
      case 'u': {
        TRY_ASSIGN(uint32_t cp, hex4());
        // A low surrogate is valid only as the second half of a pair, and that half is consumed
        // below, so one met here stands alone.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return error("unpaired surrogate in \\u escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          // The length test comes first so that both bytes looked at exist.
          if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
            return error("unpaired surrogate in \\u escape");
          }
          i_ += 2;
          TRY_ASSIGN(const uint32_t low, hex4());
          if (low < 0xDC00 || low > 0xDFFF) return error("unpaired surrogate in \\u escape");
          // Each half carries 10 bits. For D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        support::append_utf8(out, cp);
        return {};
      }
      default:
        // The cursor has already moved past the character, so it steps back for the error column
        // to point at it.
        --i_;
        return error("invalid escape");
    }
  }

  // At the opening quote; leaves `i_` past the closing one.
  common::Result<void, JsonSyntaxError> string(std::string& out) {
    ++i_;
    for (;;) {
      const size_t run = i_;
      // Plain bytes are gathered into a run and appended in one go. The unsigned cast is needed
      // because bytes of multi-byte characters would be negative where char is signed, and would
      // be taken for control characters.
      while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' &&
             static_cast<unsigned char>(s_[i_]) >= 0x20) {
        ++i_;
      }
      out.append(s_.substr(run, i_ - run));
      if (i_ >= s_.size()) return error("end of text inside a string");
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c == '\\') {
        ++i_;
        TRY(escape(out));
        continue;
      }
      return error("control character inside a string");
    }
  }

  common::Result<Content, JsonSyntaxError> array(int depth) {
    // The outermost container has depth 0, so 128 nested levels pass and the 129th fails. This
    // bounds the recursion and with it the stack use. The cursor hasn't moved yet, so the column
    // is that of the bracket.
    if (depth >= kJsonMaxDepth) return error("nesting deeper than 128 levels");
    ++i_;
    Content out;
    out.kind = Content::Kind::Array;
    skip_space();
    // An empty array is recognised only here, before the first item. After a comma value() must
    // find an item, so `[1,]` fails with "expected a value".
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return out;
    }
    for (;;) {
      TRY_ASSIGN(Content item, value(depth + 1));
      out.items.push_back(std::move(item));
      skip_space();
      if (i_ >= s_.size()) return error("end of text inside an array");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == ']') {
        ++i_;
        return out;
      }
      return error("expected `,` or `]`");
    }
  }

  common::Result<Content, JsonSyntaxError> object(int depth) {
    if (depth >= kJsonMaxDepth) return error("nesting deeper than 128 levels");
    ++i_;
    Content out;
    out.kind = Content::Kind::Map;
    skip_space();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return out;
    }
    for (;;) {
      // Needed for the space after a comma; on the first pass it has nothing left to skip.
      skip_space();
      if (i_ >= s_.size()) return error("end of text inside an object");
      // Also refuses a trailing comma, since `{"a":1,}` has `}` where a key must start.
      if (s_[i_] != '"') return error("object key must be a string");
      Content key;
      key.kind = Content::Kind::Str;
      TRY(string(key.text));
      skip_space();
      if (i_ >= s_.size()) return error("end of text inside an object");
      if (s_[i_] != ':') return error("expected `:`");
      ++i_;
      TRY_ASSIGN(Content member, value(depth + 1));
      // Appended without looking for an equal key, which leaves it to the caller to accept or
      // refuse repeats.
      out.entries.emplace_back(std::move(key), std::move(member));
      skip_space();
      if (i_ >= s_.size()) return error("end of text inside an object");
      if (s_[i_] == ',') {
        ++i_;
        continue;
      }
      if (s_[i_] == '}') {
        ++i_;
        return out;
      }
      return error("expected `,` or `}`");
    }
  }

  // A view, so the text must outlive the parser. The resulting Content doesn't depend on it, as
  // strings are copied out.
  std::string_view s_;
  // The 0-based index of the next unread byte; reported columns are one higher.
  size_t i_;
};

}  // namespace

common::Result<Content, JsonSyntaxError> parse_json_content(std::string_view text, size_t& pos) {
  Parser parser(text, pos);
  auto value = parser.value(0);
  // On failure `pos` keeps its old value and the error's column gives the place. Text after the
  // value isn't examined, so the caller has to check for leftovers.
  if (value.ok()) pos = parser.pos();
  return value;
}

}  // namespace tessary::plugin
