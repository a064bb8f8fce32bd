/*
 * Reads JSON through a single cursor, `pos_`, that moves forward over text the reader does not
 * own, and writes JSON strings with two free functions. The typed reads, the tree builder and the
 * skipping scan first call peek to pass white space, then decide by the next character. Number
 * reads share one grammar scanner and convert its token afterwards. A failure throws a
 * JsonReadError with a byte offset, which error_at later turns into a line and column. Strings are
 * checked in two places, read_string_view and skip_string, whose rules must stay equal.
 */
#include "analyzer/json_reader.h"

#include "support/utf8.h"
#include <charconv>
#include <cmath>
#include <optional>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace tessary::analyzer {

namespace {

// Exactly the four white space characters of JSON. std::isspace would also take vertical tab and
// form feed, and depends on the locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

using support::append_utf8;

// The extent of one number token starting at `begin`, with what it holds.
struct NumberToken {
  // Index in the whole document, one past the last character of the number, so it can be assigned
  // to `pos_` directly.
  size_t end = 0;
  bool negative = false;
  bool integral = true;  // no fraction, no exponent
};

}  // namespace

// ---- errors ----

void JsonReader::fail(std::string message) const { throw JsonReadError{std::move(message), pos_}; }

// The position is saved first because describe_next goes through peek, which may move `pos_` over
// white space.
void JsonReader::fail_type(std::string_view expected) {
  const size_t at = pos_;
  const std::string found = describe_next();
  throw JsonReadError{fmt::format("expected {} but found {}", expected, found), at};
}

void JsonReader::fail_missing(std::string_view field) const { fail(fmt::format("missing field \"{}\"", field)); }

void JsonReader::fail_duplicate(std::string_view field) const { fail(fmt::format("duplicate field \"{}\"", field)); }

void JsonReader::fail_length(size_t found, std::string_view expected) const {
  fail(fmt::format("expected {} but found {} element{}", expected, found, found == 1 ? "" : "s"));
}

void JsonReader::fail_trailing() const { fail("trailing characters after the value"); }

support::Error JsonReader::error_at(std::string_view document, const JsonReadError& e) {
  size_t line = 1;
  size_t line_start = 0;
  const size_t end = std::min(e.offset, document.size());
  for (size_t i = 0; i < end; ++i) {
    if (document[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return support::Error(fmt::format("{} at line {} column {}", e.message, line, end - line_start + 1));
}

// Judges by the first character only and does not validate, so a misspelt literal starting with n
// is still described as null.
std::string JsonReader::describe_next() {
  const char c = peek();
  switch (c) {
    case 0:
      return "the end of input";
    case 'n':
      return "null";
    case 't':
    case 'f':
      return "a boolean";
    case '"':
      return "a string";
    case '{':
      return "a map";
    case '[':
      return "a sequence";
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    // Looks past the digits for a point or an exponent: 12 is described as an integer, 12.5 and
    // 1e3 as floating-point numbers.
    size_t i = pos_ + (c == '-' ? 1 : 0);
    while (i < doc_.size() && is_digit(doc_[i])) ++i;
    const bool fraction = i < doc_.size() && (doc_[i] == '.' || doc_[i] == 'e' || doc_[i] == 'E');
    return fraction ? "a floating-point number" : "an integer";
  }
  return fmt::format("the character '{}'", c);
}

// ---- structure ----

void JsonReader::skip_space() {
  while (pos_ < doc_.size() && is_space(doc_[pos_])) ++pos_;
}

// Leaves `pos_` on the character it returns, so callers can go on from there without skipping
// space again. A returned 0 is not proof of the end, as the document may hold a zero byte; code
// that must know compares `pos_` with the size.
char JsonReader::peek() {
  skip_space();
  return pos_ < doc_.size() ? doc_[pos_] : '\0';
}

void JsonReader::expect_end() {
  skip_space();
  if (pos_ != doc_.size()) fail_trailing();
}

void JsonReader::expect(char c) {
  if (peek() != c) {
    // peek has already skipped the space, so reaching the size here means the input ran out rather
    // than held a wrong character.
    if (pos_ >= doc_.size()) fail("unexpected end of input");
    fail(fmt::format("expected '{}'", c));
  }
  ++pos_;
}

bool JsonReader::consume(char c) {
  if (peek() != c) return false;
  ++pos_;
  return true;
}

void JsonReader::check_depth(int level) const {
  // Level 127 passes and 128 fails. This is what bounds the recursion of read_value.
  if (level > kMaxDepth) fail(fmt::format("nesting deeper than {} levels", kMaxDepth));
}

// ---- strings ----

void JsonReader::scan_utf8(size_t& i) const {
  // Reading past the end gives 0, which is not a continuation byte, so a sequence cut off by the
  // end of the document fails in the loop below.
  const auto byte = [&](size_t k) { return k < doc_.size() ? static_cast<unsigned char>(doc_[k]) : 0u; };
  const unsigned char b0 = byte(i);
  size_t len;
  uint32_t min;
  uint32_t cp;
  // The lead byte fixes the length and the smallest code point allowed for it. C0 and C1 could
  // only start overlong two-byte forms, and F5 and above would pass U+10FFFF, so they fall through
  // to the error.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    // Thrown directly with `i`, since fail would report `pos_`, which stays at the start of the
    // string while read_string_view scans ahead.
    throw JsonReadError{"invalid UTF-8 in string", i};
  }
  for (size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) throw JsonReadError{"invalid UTF-8 in string", i};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values past U+10FFFF and surrogates. E0 80 80 decodes to 0, below the
  // minimum 0x800; ED A0 80 decodes to 0xD800; E2 82 AC gives 0x20AC and passes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    throw JsonReadError{"invalid UTF-8 in string", i};
  }
  i += len;
}

// Needs exactly four digits in either case, most significant first: 00e9 gives 0xE9. The length is
// checked once up front so that the loop can index freely.
uint32_t JsonReader::read_hex4() {
  if (pos_ + 4 > doc_.size()) fail("unexpected end of input");
  uint32_t v = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = doc_[pos_++];
    v <<= 4;
    if (is_digit(c)) {
      v |= static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v |= static_cast<uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      v |= static_cast<uint32_t>(c - 'A' + 10);
    } else {
      // Steps back so that the error offset names the bad digit itself.
      --pos_;
      fail("invalid escape in string");
    }
  }
  return v;
}

// Tries to return a slice of the document and copies only when an escape turns up. The view lives
// as long as the document in the first case, and only until `scratch` changes in the second.
std::string_view JsonReader::read_string_view(std::string& scratch) {
  if (peek() != '"') fail_type("a string");
  const size_t start = ++pos_;
  // Fast path: printable ASCII up to the closing quote, no escapes.
  size_t i = start;
  while (i < doc_.size()) {
    const auto c = static_cast<unsigned char>(doc_[i]);
    if (c == '"') {
      pos_ = i + 1;
      return doc_.substr(start, i - start);
    }
    // A control character also leaves the fast path; the loop below meets it again and reports it
    // at its own position.
    if (c == '\\' || c < 0x20) break;
    // Checked multi-byte characters stay on the fast path, since their bytes need no decoding.
    if (c >= 0x80) {
      scan_utf8(i);
    } else {
      ++i;
    }
  }
  // Keeps what was scanned so far and resumes at the byte that stopped the scan, so nothing is
  // checked twice except that byte.
  scratch.assign(doc_.data() + start, i - start);
  pos_ = i;
  for (;;) {
    if (pos_ >= doc_.size()) fail("unexpected end of input in string");
    const auto c = static_cast<unsigned char>(doc_[pos_]);
    if (c == '"') {
      ++pos_;
      return scratch;
    }
    if (c < 0x20) fail("control character in string");
    if (c >= 0x80) {
      const size_t from = pos_;
      scan_utf8(pos_);
      scratch.append(doc_.data() + from, pos_ - from);
      continue;
    }
    if (c != '\\') {
      scratch.push_back(static_cast<char>(c));
      ++pos_;
      continue;
    }
    if (++pos_ >= doc_.size()) fail("unexpected end of input in string");
    const char e = doc_[pos_++];
    switch (e) {
      case '"': scratch.push_back('"'); break;
      case '\\': scratch.push_back('\\'); break;
      case '/': scratch.push_back('/'); break;
      case 'b': scratch.push_back('\b'); break;
      case 'f': scratch.push_back('\f'); break;
      case 'n': scratch.push_back('\n'); break;
      case 'r': scratch.push_back('\r'); break;
      case 't': scratch.push_back('\t'); break;
      case 'u': {
        uint32_t cp = read_hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone surrogate in string escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 2 > doc_.size() || doc_[pos_] != '\\' || doc_[pos_ + 1] != 'u') {
            fail("lone surrogate in string escape");
          }
          pos_ += 2;
          const uint32_t low = read_hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail("lone surrogate in string escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(scratch, cp);
        break;
      }
      default:
        --pos_;
        fail("invalid escape in string");
    }
  }
}

std::string JsonReader::read_string() {
  std::string scratch;
  const std::string_view view = read_string_view(scratch);
  // Equal pointers mean the text was decoded into `scratch`, which can be returned as it is;
  // otherwise the view lies in the document and must be copied.
  if (view.data() == scratch.data()) return scratch;
  return std::string(view);
}

// Applies the same checks as read_string_view without building the text. The caller must have seen
// the opening quote, because it is stepped over untested.
void JsonReader::skip_string() {
  ++pos_;  // opening quote
  while (pos_ < doc_.size()) {
    const auto c = static_cast<unsigned char>(doc_[pos_]);
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c < 0x20) fail("control character in string");
    if (c >= 0x80) {
      scan_utf8(pos_);
    } else if (c == '\\') {
      if (++pos_ >= doc_.size()) break;
      const char e = doc_[pos_++];
      if (e == 'u') {
        const uint32_t cp = read_hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone surrogate in string escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 2 > doc_.size() || doc_[pos_] != '\\' || doc_[pos_ + 1] != 'u') {
            fail("lone surrogate in string escape");
          }
          pos_ += 2;
          const uint32_t low = read_hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail("lone surrogate in string escape");
        }
      } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == 0) {
        // strchr also finds the terminating zero of its list, hence the separate test for a zero
        // byte above. Stepping back puts the error on the escape character.
        --pos_;
        fail("invalid escape in string");
      }
    } else {
      ++pos_;
    }
  }
  fail("unexpected end of input in string");
}

// ---- numbers and literals ----

namespace {

// Scans the number at `pos` by the JSON grammar; nothing when it is not one.
std::optional<NumberToken> scan_number(std::string_view doc, size_t pos) {
  NumberToken t;
  size_t i = pos;
  if (i < doc.size() && doc[i] == '-') {
    t.negative = true;
    ++i;
  }
  if (i >= doc.size() || !is_digit(doc[i])) return std::nullopt;
  // A leading 0 ends the integer part. For 012 the token is just 0, and the leftover 12 is refused
  // by whichever read expects a comma, a closing bracket or the end.
  if (doc[i] == '0') {
    ++i;
  } else {
    while (i < doc.size() && is_digit(doc[i])) ++i;
  }
  if (i < doc.size() && doc[i] == '.') {
    t.integral = false;
    ++i;
    if (i >= doc.size() || !is_digit(doc[i])) return std::nullopt;
    while (i < doc.size() && is_digit(doc[i])) ++i;
  }
  if (i < doc.size() && (doc[i] == 'e' || doc[i] == 'E')) {
    // An exponent makes the number non-integral even when its value is whole, so 1e2 is not
    // accepted by read_int64.
    t.integral = false;
    ++i;
    if (i < doc.size() && (doc[i] == '+' || doc[i] == '-')) ++i;
    if (i >= doc.size() || !is_digit(doc[i])) return std::nullopt;
    while (i < doc.size() && is_digit(doc[i])) ++i;
  }
  t.end = i;
  return t;
}

}  // namespace

void JsonReader::skip_number() {
  const auto token = scan_number(doc_, pos_);
  if (!token) fail("invalid number");
  pos_ = token->end;
}

// `pos_` moves only on success, so the range errors point at the start of the number.
int64_t JsonReader::read_int64() {
  const char c = peek();
  if (c != '-' && !is_digit(c)) fail_type("a signed 64-bit integer");
  const auto token = scan_number(doc_, pos_);
  if (!token) fail("invalid number");
  if (!token->integral) fail_type("a signed 64-bit integer");
  const char* begin = doc_.data() + pos_;
  const char* end = doc_.data() + token->end;
  int64_t value = 0;
  if (std::from_chars(begin, end, value).ec == std::errc()) {
    pos_ = token->end;
    return value;
  }
  // Tells apart two kinds of too large: 9223372036854775808 fits 64 unsigned bits and is reported
  // as out of range, while 18446744073709551616 does not and is reported as floating point.
  uint64_t unsigned_value = 0;
  if (!token->negative && std::from_chars(begin, end, unsigned_value).ec == std::errc()) {
    fail(fmt::format("integer {} is out of range for a signed 64-bit integer", std::string_view(begin, end - begin)));
  }
  if (token->negative) {
    fail(fmt::format("integer {} is out of range for a signed 64-bit integer", std::string_view(begin, end - begin)));
  }
  // Past 64 bits the number can only be read as floating point.
  fail("expected a signed 64-bit integer but found a floating-point number");
}

bool JsonReader::read_bool() {
  (void)peek();
  // `pos_` never exceeds the document size, so compare cannot throw, and a shorter remainder
  // simply differs. Only the word itself is matched; what follows it is left to the next read.
  if (doc_.compare(pos_, 4, "true") == 0) {
    pos_ += 4;
    return true;
  }
  if (doc_.compare(pos_, 5, "false") == 0) {
    pos_ += 5;
    return false;
  }
  fail_type("a boolean");
}

bool JsonReader::consume_null() {
  if (peek() == 'n' && doc_.compare(pos_, 4, "null") == 0) {
    pos_ += 4;
    return true;
  }
  return false;
}

void JsonReader::skip_literal() {
  for (std::string_view word : {"true", "false", "null"}) {
    if (doc_.compare(pos_, word.size(), word) == 0) {
      pos_ += word.size();
      return;
    }
  }
  if (pos_ >= doc_.size()) fail("unexpected end of input");
  fail("expected a value");
}

// ---- generic values ----

nlohmann::json JsonReader::read_value(int level) {
  // Recurses once per nested value and passes the level down. Only objects and arrays are checked
  // against the limit, since a scalar cannot nest further.
  const char c = peek();
  switch (c) {
    case '{': {
      check_depth(level);
      ++pos_;
      nlohmann::json object = nlohmann::json::object();
      // The empty object has to be handled before the loop, which demands a key each time round.
      // That same demand makes a trailing comma an error.
      if (consume('}')) return object;
      std::string scratch;
      do {
        const std::string_view key = read_string_view(scratch);
        std::string owned(key);
        expect(':');
        // A repeated key overwrites the earlier value, so {"a":1,"a":2} yields 2.
        object[std::move(owned)] = read_value(level + 1);
      } while (consume(','));
      expect('}');
      return object;
    }
    case '[': {
      check_depth(level);
      ++pos_;
      nlohmann::json array = nlohmann::json::array();
      if (consume(']')) return array;
      do {
        array.push_back(read_value(level + 1));
      } while (consume(','));
      expect(']');
      return array;
    }
    case '"':
      return read_string();
    case 't':
    case 'f':
      return read_bool();
    case 'n':
      if (!consume_null()) fail("expected a value");
      return nullptr;
    default:
      break;
  }
  const auto token = scan_number(doc_, pos_);
  if (!token) {
    if (pos_ >= doc_.size()) fail("unexpected end of input");
    fail("expected a value");
  }
  const char* begin = doc_.data() + pos_;
  const char* end = doc_.data() + token->end;
  // Negative integers are stored as signed and the others as unsigned 64-bit values, which keeps
  // them exact. One that does not fit falls through to double and may lose digits.
  if (token->integral) {
    if (token->negative) {
      int64_t v = 0;
      if (std::from_chars(begin, end, v).ec == std::errc()) {
        pos_ = token->end;
        return v;
      }
    } else {
      uint64_t v = 0;
      if (std::from_chars(begin, end, v).ec == std::errc()) {
        pos_ = token->end;
        return v;
      }
    }
  }
  double d = 0;
  const auto parsed = std::from_chars(begin, end, d);
  // A number too large for a double, such as 1e400, is refused rather than stored as infinity.
  if (parsed.ec != std::errc() || !std::isfinite(d)) fail("number out of range");
  pos_ = token->end;
  return d;
}

// Returns the exact text of the value, without the white space around it. Nesting is tracked in
// `open`, so the depth limit of read_value does not apply here.
std::string_view JsonReader::skip_value() {
  skip_space();
  const size_t start = pos_;
  // Open containers, innermost last; no recursion, so any depth passes.
  std::vector<char> open;
  for (;;) {
    // A value is expected here.
    const char c = peek();
    if (c == '{' || c == '[') {
      ++pos_;
      const char close = c == '{' ? '}' : ']';
      if (consume(close)) {
        // An empty container is a complete value.
      } else {
        open.push_back(c);
        // The first key and its colon are consumed here, so the top of the outer loop can count on
        // a value coming next, in objects and arrays alike.
        if (c == '{') {
          if (peek() != '"') fail("expected a string key");
          skip_string();
          expect(':');
        }
        continue;
      }
    } else if (c == '"') {
      skip_string();
    } else if (c == '-' || is_digit(c)) {
      skip_number();
    } else {
      skip_literal();
    }
    // After a complete value: close containers or move to the next element.
    for (;;) {
      // Tested before looking for a comma, because what follows the outermost value belongs to the
      // caller. In {"a":[1,2]} the ] pops the array, the } pops the object, and the scan ends
      // here.
      if (open.empty()) return doc_.substr(start, pos_ - start);
      const char top = open.back();
      if (consume(',')) {
        if (top == '{') {
          if (peek() != '"') fail("expected a string key");
          skip_string();
          expect(':');
        }
        break;
      }
      if (consume(top == '{' ? '}' : ']')) {
        // A closed container is itself a complete value of its parent, so the inner loop runs
        // again instead of expecting a new value.
        open.pop_back();
        continue;
      }
      if (pos_ >= doc_.size()) fail("unexpected end of input");
      fail(top == '{' ? "expected ',' or '}'" : "expected ',' or ']'");
    }
  }
}

// ---- writing ----

void append_json_string(std::string& out, std::string_view text) {
  // Copies unescaped stretches in one go and breaks only at bytes that need an escape. For a"b it
  // appends a, then the escaped quote, then b as the tail. Bytes from 0x80 up pass unchecked, so
  // the output is valid UTF-8 only if `text` is.
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  size_t run = 0;  // start of the pending run of unescaped bytes
  for (size_t i = 0; i < text.size(); ++i) {
    // The cast matters where char is signed: a byte such as 0xE9 would be negative there and be
    // taken for a control character.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

std::optional<std::string> JsonReader::read_optional_string() {
  // consume_null leaves `pos_` on the value when it is not null, so read_string can start from the
  // same place.
  if (consume_null()) return std::nullopt;
  return read_string();
}

}  // namespace tessary::analyzer
