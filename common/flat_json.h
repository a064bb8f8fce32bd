// A reader of one member of a flat JSON object text without building the
// whole document: metadata objects are mostly a few numbers and plain
// strings, read once per node by queries over many nodes.
//
// find_flat_member answers only when the whole text is one JSON object whose
// members are all numbers, plain strings (no escape, no byte outside ASCII
// printable), true, false or null, and then exactly as a full parse would
// (the last of repeated keys wins). Anything else (nested values, escapes,
// non-ASCII text, invalid JSON) answers Unsure, and the caller parses the
// text in full.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>

namespace common {

struct FlatMember {
  enum class Kind { Absent, Null, Bool, Int, Float, String, Unsure };
  Kind kind = Kind::Unsure;
  bool boolean = false;
  int64_t integer = 0;
  double floating = 0;
  std::string_view text;  // a String's bytes, inside the given text
};

namespace flat_json_detail {

inline bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

inline void skip(std::string_view s, size_t& i) {
  while (i < s.size() && space(s[i])) ++i;
}

// A plain string at s[i] == '"': its bytes, the cursor past the quote.
inline std::optional<std::string_view> plain_string(std::string_view s, size_t& i) {
  const size_t start = ++i;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return s.substr(start, i++ - start);
    if (c == '\\' || c < 0x20 || c >= 0x7f) return std::nullopt;
    ++i;
  }
  return std::nullopt;
}

// A JSON number at s[i]: its kind and value, or nothing (not a number, or
// an integer outside the signed 64-bit range).
inline std::optional<FlatMember> number(std::string_view s, size_t& i) {
  const size_t start = i;
  if (i < s.size() && s[i] == '-') ++i;
  if (i >= s.size() || s[i] < '0' || s[i] > '9') return std::nullopt;
  if (s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  bool whole = true;
  if (i < s.size() && s[i] == '.') {
    whole = false;
    ++i;
    const size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == digits) return std::nullopt;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    whole = false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t digits = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == digits) return std::nullopt;
  }
  FlatMember m;
  const char* first = s.data() + start;
  const char* last = s.data() + i;
  if (whole) {
    m.kind = FlatMember::Kind::Int;
    const auto [end, ec] = std::from_chars(first, last, m.integer);
    if (ec != std::errc() || end != last) return std::nullopt;
    return m;
  }
  m.kind = FlatMember::Kind::Float;
  const auto [end, ec] = std::from_chars(first, last, m.floating);
  if (ec != std::errc() || end != last) return std::nullopt;
  return m;
}

inline bool word(std::string_view s, size_t& i, std::string_view w) {
  if (s.substr(i, w.size()) != w) return false;
  i += w.size();
  return true;
}

}  // namespace flat_json_detail

inline FlatMember find_flat_member(std::string_view s, std::string_view key) {
  using namespace flat_json_detail;
  const FlatMember unsure;
  FlatMember found;
  found.kind = FlatMember::Kind::Absent;
  size_t i = 0;
  skip(s, i);
  if (i >= s.size() || s[i] != '{') return unsure;
  ++i;
  skip(s, i);
  if (i < s.size() && s[i] == '}') {
    ++i;
  } else {
    for (;;) {
      skip(s, i);
      if (i >= s.size() || s[i] != '"') return unsure;
      const std::optional<std::string_view> name = plain_string(s, i);
      if (!name) return unsure;
      skip(s, i);
      if (i >= s.size() || s[i] != ':') return unsure;
      ++i;
      skip(s, i);
      if (i >= s.size()) return unsure;
      FlatMember value;
      const char c = s[i];
      if (c == '"') {
        const std::optional<std::string_view> text = plain_string(s, i);
        if (!text) return unsure;
        value.kind = FlatMember::Kind::String;
        value.text = *text;
      } else if (c == 't' || c == 'f') {
        if (!word(s, i, c == 't' ? "true" : "false")) return unsure;
        value.kind = FlatMember::Kind::Bool;
        value.boolean = c == 't';
      } else if (c == 'n') {
        if (!word(s, i, "null")) return unsure;
        value.kind = FlatMember::Kind::Null;
      } else {
        std::optional<FlatMember> n = number(s, i);
        if (!n) return unsure;
        value = *n;
      }
      if (*name == key) found = value;
      skip(s, i);
      if (i < s.size() && s[i] == ',') {
        ++i;
        continue;
      }
      if (i < s.size() && s[i] == '}') {
        ++i;
        break;
      }
      return unsure;
    }
  }
  skip(s, i);
  return i == s.size() ? found : unsure;
}

}  // namespace common
