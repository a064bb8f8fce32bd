/*
 * Writes indented JSON and reads JSON back with a pull parser. The writer derives commas and
 * indentation from a stack of open containers, so callers must pair begin with end and follow a
 * key with one value. The reader moves one position through the text: peek() finds the type of the
 * next value, a read, begin or skip call consumes it, and first_ holds a flag per open container
 * for the comma rules. RecordReader sits on top and turns object keys or array positions into
 * field indexes: callers loop on next(), consume the value of the returned field, then call
 * finish().
 */
#include "storage_v2/manifest/state_json.h"

#include <fmt/format.h>

#include <algorithm>

namespace quor::storage::state_json {

// ---------------------------------------------------------------- writer --

void append_json_string(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          // Bytes from 0x80 up pass through as they are, so UTF-8 input stays UTF-8;
          // well-formedness is not checked here.
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

void JsonWriter::newline_indent(size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

// Separates a value from what precedes it. After a key nothing is needed, because key() has
// already written the comma and the line break; a top-level value gets neither; an array element
// gets both.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Frame& frame = stack_.back();
  if (frame.has_items) out_.push_back(',');
  newline_indent(stack_.size());
  frame.has_items = true;
}

void JsonWriter::open(char bracket) {
  before_value();
  out_.push_back(bracket);
  stack_.push_back(Frame{});
}

// Needs an open container. The frame is popped before indenting so that the bracket lines up with
// the line that opened it; an empty container closes on the same line, as [] or {}.
void JsonWriter::close(char bracket) {
  const bool had_items = stack_.back().has_items;
  stack_.pop_back();
  if (had_items) newline_indent(stack_.size());
  out_.push_back(bracket);
}

void JsonWriter::begin_object() { open('{'); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('['); }
void JsonWriter::end_array() { close(']'); }

// Does the comma and indentation work for the whole member and sets after_key_, which makes the
// next before_value() write nothing. Needs an open object.
void JsonWriter::key(std::string_view name) {
  Frame& frame = stack_.back();
  if (frame.has_items) out_.push_back(',');
  newline_indent(stack_.size());
  frame.has_items = true;
  append_json_string(out_, name);
  out_ += ": ";
  after_key_ = true;
}

void JsonWriter::string(std::string_view value) {
  before_value();
  append_json_string(out_, value);
}

void JsonWriter::uint(u128 value) {
  before_value();
  common::append_u128_decimal(out_, value);
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

// ---------------------------------------------------------------- reader --

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes one code point in one to four bytes: 0x20AC takes the three-byte branch and gives E2 82
// AC. The caller passes at most 0x10FFFF, the largest value a surrogate pair can give.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence starting at s[i], or 0.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  size_t len = 0;
  uint32_t min = 0;
  uint32_t cp = 0;
  // Lead bytes C0 and C1 could only start overlong forms of ASCII, and those above F4 would exceed
  // 0x10FFFF, so neither range is accepted.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte alone does not exclude every bad form: E0 80 80 decodes to 0, below the minimum
  // of 0x800 for three bytes, and ED A0 80 decodes to the surrogate 0xD800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

// Finds line and column by rescanning the text up to pos_, so the cost falls on failures alone.
// The column counts bytes, not characters, since the last newline. Callers therefore set pos_ to
// the place to report before calling this.
GraphError JsonReader::error(std::string_view message) const {
  uint64_t line = 1;
  uint64_t column = 0;
  const size_t end = std::min(pos_, text_.size());
  for (size_t i = 0; i < end; ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return GraphError::json(message, line, column);
}

void JsonReader::skip_ws() {
  while (!at_end() && is_ws(text_[pos_])) ++pos_;
}

// Judges by the first character only, so a value can still prove malformed when it is read. On
// success pos_ stands on that character, which the scanning functions rely on when they index the
// text without an end check.
GraphResult<JsonType> JsonReader::peek() {
  skip_ws();
  if (at_end()) return common::fail(error("EOF while parsing a value"));
  const char c = text_[pos_];
  switch (c) {
    case 'n': return JsonType::Null;
    case 't':
    case 'f': return JsonType::Bool;
    case '"': return JsonType::String;
    case '[': return JsonType::Array;
    case '{': return JsonType::Object;
    default:
      if (c == '-' || is_digit(c)) return JsonType::Number;
      return common::fail(error("expected value"));
  }
}

GraphStatus JsonReader::expect_literal(std::string_view word) {
  if (text_.substr(pos_, word.size()) != word) {
    // Tells a text cut short from a wrong word: at the end of the text, "tr" is an EOF error for
    // "true", while "trx" is not a prefix and gives "expected ident".
    if (text_.size() - pos_ < word.size() && word.substr(0, text_.size() - pos_) == text_.substr(pos_))
      return common::fail(error("EOF while parsing a value"));
    return common::fail(error("expected ident"));
  }
  pos_ += word.size();
  return {};
}

// Steps over the opening bracket and pushes a flag saying that no item has been read yet. The
// depth limit also bounds the recursion of skip_value().
GraphStatus JsonReader::enter() {
  if (first_.size() >= kMaxDepth) return common::fail(error("recursion limit exceeded"));
  ++pos_;
  first_.push_back(true);
  return {};
}

GraphError JsonReader::type_error(std::string_view found, std::string_view expected) const {
  return error(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Checks the JSON number grammar without converting, and returns a view into the text. pos_ must
// stand on a minus sign or a digit.
GraphResult<std::string_view> JsonReader::scan_number() {
  const size_t start = pos_;
  if (text_[pos_] == '-') ++pos_;
  if (at_end()) return common::fail(error("EOF while parsing a value"));
  if (!is_digit(text_[pos_])) return common::fail(error("invalid number"));
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone before any fraction or exponent: 0 and 0.5 pass, 01 fails.
    if (!at_end() && is_digit(text_[pos_])) return common::fail(error("invalid number"));
  } else {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  if (!at_end() && text_[pos_] == '.') {
    ++pos_;
    if (at_end()) return common::fail(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return common::fail(error("invalid number"));
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  if (!at_end() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (!at_end() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (at_end()) return common::fail(error("EOF while parsing a value"));
    if (!is_digit(text_[pos_])) return common::fail(error("invalid number"));
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }
  return text_.substr(start, pos_ - start);
}

// Words the next value for a type error and then restores pos_, so that the error points at the
// start of the value. A malformed string or number returns its own syntax error instead.
GraphResult<std::string> JsonReader::describe_next() {
  TRY_ASSIGN(const JsonType type, peek());
  switch (type) {
    case JsonType::Null: return std::string("null");
    case JsonType::Bool: return std::string(text_[pos_] == 't' ? "boolean `true`" : "boolean `false`");
    case JsonType::String: {
      const size_t save = pos_;
      TRY_ASSIGN(std::string s, parse_string_literal());
      pos_ = save;
      std::string quoted;
      append_json_string(quoted, s);
      return "string " + quoted;
    }
    case JsonType::Array: return std::string("sequence");
    case JsonType::Object: return std::string("map");
    case JsonType::Number: break;
  }
  const size_t save = pos_;
  TRY_ASSIGN(std::string_view num, scan_number());
  pos_ = save;
  const bool integral = num.find_first_of(".eE") == std::string_view::npos;
  return fmt::format("{} `{}`", integral ? "integer" : "floating point", num);
}

// Reads an integer from 0 to max. The rejections after the scan first put pos_ back to the start
// of the number, so that the reported column is where it begins.
GraphResult<u128> JsonReader::read_uint(u128 max, std::string_view expected) {
  TRY_ASSIGN(const JsonType type, peek());
  if (type != JsonType::Number) {
    TRY_ASSIGN(std::string found, describe_next());
    return common::fail(type_error(found, expected));
  }
  const size_t start = pos_;
  TRY_ASSIGN(std::string_view num, scan_number());
  // The notation decides, not the value: 1.0 and 1e2 are refused although both are whole numbers.
  // In the same way the sign check below refuses -0.
  if (num.find_first_of(".eE") != std::string_view::npos) {
    pos_ = start;
    return common::fail(type_error(fmt::format("floating point `{}`", num), expected));
  }
  if (num.front() == '-') {
    pos_ = start;
    return common::fail(error(fmt::format("invalid value: integer `{}`, expected {}", num, expected)));
  }
  const std::optional<u128> value = common::u128_from_decimal(num);
  if (!value) {
    pos_ = start;
    return common::fail(error("number out of range"));
  }
  if (*value > max) {
    pos_ = start;
    return common::fail(error(fmt::format("invalid value: integer `{}`, expected {}", num, expected)));
  }
  return *value;
}

// Decodes the literal into a new string, resolving escapes and checking raw UTF-8. pos_ must stand
// on the opening quote and ends behind the closing one.
GraphResult<std::string> JsonReader::parse_string_literal() {
  ++pos_;  // opening quote
  std::string out;
  while (true) {
    if (at_end()) return common::fail(error("EOF while parsing a string"));
    const char c = text_[pos_];
    const auto uc = static_cast<unsigned char>(c);
    if (c == '"') {
      ++pos_;
      return out;
    }
    if (uc < 0x20) return common::fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
    if (c == '\\') {
      ++pos_;
      if (at_end()) return common::fail(error("EOF while parsing a string"));
      const char e = text_[pos_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          auto read_hex4 = [this]() -> GraphResult<uint32_t> {
            // Checking for four remaining characters first lets the loop index the text without an
            // end check of its own.
            if (text_.size() - pos_ < 4) return common::fail(error("EOF while parsing a string"));
            uint32_t v = 0;
            for (int k = 0; k < 4; ++k) {
              const int h = hex_value(text_[pos_]);
              if (h < 0) return common::fail(error("invalid escape"));
              v = (v << 4) | static_cast<uint32_t>(h);
              ++pos_;
            }
            return v;
          };
          TRY_ASSIGN(uint32_t cp, read_hex4());
          if (cp >= 0xDC00 && cp <= 0xDFFF)
            return common::fail(error("lone leading surrogate in hex escape"));
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u")
              return common::fail(error("unexpected end of hex escape"));
            pos_ += 2;
            TRY_ASSIGN(uint32_t low, read_hex4());
            if (low < 0xDC00 || low > 0xDFFF)
              return common::fail(error("lone leading surrogate in hex escape"));
            // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          // The escape letter was already consumed, so step back to make the error point at it.
          --pos_;
          return common::fail(error("invalid escape"));
      }
      continue;
    }
    if (uc < 0x80) {
      out.push_back(c);
      ++pos_;
      continue;
    }
    const size_t len = utf8_sequence_length(text_, pos_);
    if (len == 0) return common::fail(error("invalid unicode code point"));
    out.append(text_.substr(pos_, len));
    pos_ += len;
  }
}

GraphResult<std::string> JsonReader::read_string(std::string_view expected) {
  TRY_ASSIGN(const JsonType type, peek());
  if (type != JsonType::String) {
    TRY_ASSIGN(std::string found, describe_next());
    return common::fail(type_error(found, expected));
  }
  return parse_string_literal();
}

// A false result has consumed only whitespace, so the caller can go on to read the value with
// another call. A word that starts with n but is not null is an error, not false.
GraphResult<bool> JsonReader::read_null() {
  TRY_ASSIGN(const JsonType type, peek());
  if (type != JsonType::Null) return false;
  TRY(expect_literal("null"));
  return true;
}

GraphStatus JsonReader::begin_object(std::string_view expected) {
  TRY_ASSIGN(const JsonType type, peek());
  if (type != JsonType::Object) {
    TRY_ASSIGN(std::string found, describe_next());
    return common::fail(type_error(found, expected));
  }
  return enter();
}

GraphStatus JsonReader::begin_array(std::string_view expected) {
  TRY_ASSIGN(const JsonType type, peek());
  if (type != JsonType::Array) {
    TRY_ASSIGN(std::string found, describe_next());
    return common::fail(type_error(found, expected));
  }
  return enter();
}

// Needs the value of the previous key to be consumed. An empty result means that the closing brace
// was read and the object's flag popped, so another call would act on the enclosing container.
GraphResult<std::optional<std::string>> JsonReader::next_key() {
  skip_ws();
  if (at_end()) return common::fail(error("EOF while parsing an object"));
  const bool first = first_.back();
  if (text_[pos_] == '}') {
    ++pos_;
    first_.pop_back();
    return std::optional<std::string>();
  }
  if (!first) {
    if (text_[pos_] != ',') return common::fail(error("expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (at_end()) return common::fail(error("EOF while parsing a value"));
    // A closing brace is accepted only before a comma is read, so {"a":1,} is refused here.
    if (text_[pos_] == '}') return common::fail(error("trailing comma"));
  }
  if (text_[pos_] != '"') return common::fail(error("key must be a string"));
  first_.back() = false;
  TRY_ASSIGN(std::string key, parse_string_literal());
  skip_ws();
  if (at_end()) return common::fail(error("EOF while parsing an object"));
  if (text_[pos_] != ':') return common::fail(error("expected `:`"));
  ++pos_;
  return std::optional<std::string>(std::move(key));
}

// Follows the protocol of next_key() for arrays. True promises only that the array has not ended:
// in [,] the first call returns true and the read of the element reports the error.
GraphResult<bool> JsonReader::next_element() {
  skip_ws();
  if (at_end()) return common::fail(error("EOF while parsing a list"));
  const bool first = first_.back();
  if (text_[pos_] == ']') {
    ++pos_;
    first_.pop_back();
    return false;
  }
  if (!first) {
    if (text_[pos_] != ',') return common::fail(error("expected `,` or `]`"));
    ++pos_;
    skip_ws();
    if (at_end()) return common::fail(error("EOF while parsing a value"));
    if (text_[pos_] == ']') return common::fail(error("trailing comma"));
  }
  first_.back() = false;
  return true;
}

// Skipping still checks the syntax of the whole value, nested ones included, but does not look for
// duplicate keys inside skipped objects.
GraphStatus JsonReader::skip_value() {
  TRY_ASSIGN(const JsonType type, peek());
  switch (type) {
    case JsonType::Null: return expect_literal("null");
    case JsonType::Bool: return expect_literal(text_[pos_] == 't' ? "true" : "false");
    case JsonType::Number: {
      TRY(scan_number());
      return {};
    }
    case JsonType::String: {
      TRY(parse_string_literal());
      return {};
    }
    case JsonType::Array: {
      TRY(enter());
      while (true) {
        TRY_ASSIGN(const bool more, next_element());
        if (!more) return {};
        TRY(skip_value());
      }
    }
    case JsonType::Object: {
      TRY(enter());
      while (true) {
        TRY_ASSIGN(const std::optional<std::string> k, next_key());
        if (!k) return {};
        TRY(skip_value());
      }
    }
  }
  return {};
}

GraphStatus JsonReader::finish() {
  skip_ws();
  if (!at_end()) return common::fail(error("trailing characters"));
  return {};
}

// ---------------------------------------------------------- record reader --

RecordReader::RecordReader(JsonReader& reader, std::string_view name, std::vector<std::string_view> fields,
                           std::vector<std::string_view> required, bool positional)
    : reader_(&reader),
      name_(name),
      fields_(std::move(fields)),
      required_(std::move(required)),
      seen_(fields_.size(), false),
      positional_(positional) {}

// Accepts a record as an object or as an array of its fields in order. Any other type goes to
// begin_object(), whose type error names the record as what was expected.
GraphResult<RecordReader> RecordReader::begin(JsonReader& reader, std::string_view name,
                                              std::vector<std::string_view> fields,
                                              std::vector<std::string_view> required) {
  TRY_ASSIGN(const JsonType type, reader.peek());
  const bool positional = type == JsonType::Array;
  if (positional) {
    TRY(reader.begin_array(name));
  } else {
    TRY(reader.begin_object(name));
  }
  return RecordReader(reader, name, std::move(fields), std::move(required), positional);
}

// Returns the index of the next field present, with the reader standing before its value, which
// the caller must consume before calling again. An empty result means that the container has been
// closed.
GraphResult<std::optional<size_t>> RecordReader::next() {
  if (positional_) {
    TRY_ASSIGN(const bool more, reader_->next_element());
    if (!more) return std::optional<size_t>();
    // An array longer than the field list is refused at its first extra element: with two fields,
    // the third gives "invalid length 3".
    if (count_ >= fields_.size()) {
      return common::fail(reader_->error(
          fmt::format("invalid length {}, expected {} with {} elements", count_ + 1, name_, fields_.size())));
    }
    seen_[count_] = true;
    return std::optional<size_t>(count_++);
  }
  while (true) {
    TRY_ASSIGN(const std::optional<std::string> key, reader_->next_key());
    if (!key) return std::optional<size_t>();
    const auto known = std::find(fields_.begin(), fields_.end(), *key);
    if (known != fields_.end()) {
      const auto index = static_cast<size_t>(known - fields_.begin());
      if (seen_[index]) return common::fail(reader_->error(fmt::format("duplicate field `{}`", *key)));
      seen_[index] = true;
      return std::optional<size_t>(index);
    }
    // Unknown fields are passed over, but their names are kept so that a repeated one is still
    // reported as a duplicate.
    if (!unknown_seen_.emplace(*key).second)
      return common::fail(reader_->error(fmt::format("duplicate field `{}`", *key)));
    // The value must be consumed before the loop asks for another key, since next_key() expects a
    // comma or the closing brace.
    TRY(reader_->skip_value());
  }
}

// Call after next() has returned empty. Reports the first required field, in field order, that was
// not seen; an absent optional field passes, and its default is the caller's concern. An array
// that is too short reports its length instead: with three required fields, [1] gives "invalid
// length 1".
GraphStatus RecordReader::finish() const {
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (seen_[i] || std::find(required_.begin(), required_.end(), fields_[i]) == required_.end()) continue;
    if (positional_) {
      return common::fail(reader_->error(
          fmt::format("invalid length {}, expected {} with {} elements", count_, name_, fields_.size())));
    }
    return common::fail(reader_->error(fmt::format("missing field `{}`", fields_[i])));
  }
  return {};
}

}  // namespace quor::storage::state_json
