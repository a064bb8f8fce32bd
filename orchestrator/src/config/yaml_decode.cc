/*
 * Converts parsed YAML nodes into strings, numbers, lists, maps and record fields, and builds an
 * error with key path and position when a node does not fit. The is_plain helpers classify the
 * text of plain scalars: describe uses them to name what was found, and decode_u64 relies on the
 * integer one to accept a value. Records go through visit_record, which hands known fields to a
 * callback along with a path extended by field_path. The first error ends the decoding and is
 * passed up.
 */
#include "config/yaml_decode.h"

#include <cctype>
#include <limits>

#include <fmt/format.h>

namespace tessary::config {

namespace {

// Empty input is false, so a lone sign or an exponent without digits is not a number. The cast is
// needed because the ctype functions are undefined for negative char values.
bool all_of(std::string_view s, int (*pred)(int)) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (!pred(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

int is_octal(int c) { return c >= '0' && c <= '7'; }
int is_binary(int c) { return c == '0' || c == '1'; }

bool is_plain_bool(std::string_view s) {
  return s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" ||
         s == "FALSE";
}

// YAML core-schema integer: optional sign and digits, or 0x/0o/0b forms.
bool is_plain_int(std::string_view s) {
  // The prefixed forms are tested before a sign is removed, so "-0x10" is not an integer; nor is
  // "0X10", as the prefix must be lower case.
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') return all_of(s.substr(2), isxdigit);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o') return all_of(s.substr(2), is_octal);
  if (s.size() > 2 && s[0] == '0' && s[1] == 'b') return all_of(s.substr(2), is_binary);
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return all_of(s, isdigit);
}

bool is_plain_float(std::string_view s) {
  if (s == ".inf" || s == "-.inf" || s == "+.inf" || s == ".nan" || s == ".NaN") return true;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool digits = false, dot = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    if (isdigit(static_cast<unsigned char>(s[i]))) {
      digits = true;
    } else if (s[i] == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  // i now stands at the end or at the first character that is neither a digit nor the first dot.
  // "12" is left to is_plain_int, "5." and ".5" are floats, "1e5" is one through its exponent, and
  // "1.2.3" stops at the second dot and is refused.
  if (!digits) return false;
  if (i == s.size()) return dot;
  if (s[i] != 'e' && s[i] != 'E') return false;
  std::string_view exp = s.substr(i + 1);
  if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.remove_prefix(1);
  return all_of(exp, isdigit);
}

// What the invalid-type error says was found.
std::string describe(const YamlNode& node) {
  switch (node.kind) {
    case YamlNode::Kind::kSequence:
      return "sequence";
    case YamlNode::Kind::kMapping:
      return "map";
    case YamlNode::Kind::kScalar:
      break;
  }
  // Quoted scalars skip these tests: a plain 42 is reported as an integer, a quoted "42" as a
  // string.
  if (node.plain) {
    if (node.is_null()) return "unit value";
    if (is_plain_bool(node.text)) return fmt::format("boolean `{}`", node.text);
    if (is_plain_int(node.text)) return fmt::format("integer `{}`", node.text);
    if (is_plain_float(node.text)) return fmt::format("floating point `{}`", node.text);
  }
  return fmt::format("string \"{}\"", node.text);
}

// Parses digits of `base` into a u64; false on overflow.
bool parse_unsigned(std::string_view digits, unsigned base, uint64_t& out) {
  out = 0;
  for (const char c : digits) {
    const unsigned d = isdigit(static_cast<unsigned char>(c))
                           ? static_cast<unsigned>(c - '0')
                           : static_cast<unsigned>(tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    // Tests before multiplying, so out never wraps. In base 10 with out = 1844674407370955161, the
    // digit 5 still fits and gives 2^64-1, while 6 lowers the limit to 1844674407370955160 and
    // fails.
    if (out > (std::numeric_limits<uint64_t>::max() - d) / base) return false;
    out = out * base + d;
  }
  return true;
}

}  // namespace

std::string DecodeError::to_string() const {
  const std::string where = fmt::format("{} at line {} column {}", message, line, column);
  return path.empty() ? where : path + ": " + where;
}

DecodeError decode_error(const YamlNode& at, const std::string& path, std::string message) {
  return DecodeError{std::move(message), path, at.line, at.column};
}

DecodeError invalid_type(const YamlNode& found, const std::string& path, std::string_view expected) {
  return decode_error(found, path, fmt::format("invalid type: {}, expected {}", describe(found), expected));
}

// A top-level field has no leading dot; below "plugins[0]", the field "mode" becomes
// "plugins[0].mode".
std::string field_path(const std::string& path, std::string_view name) {
  return path.empty() ? std::string(name) : path + "." + std::string(name);
}

std::string item_path(const std::string& path, size_t index) {
  return fmt::format("{}[{}]", path, index);
}

Decoded<std::string> decode_text(const YamlNode& node, const std::string& path,
                                 std::string_view expected) {
  // Plainness is not checked, so a plain 42 or null is accepted as the text "42" or "null".
  if (node.kind != YamlNode::Kind::kScalar) return common::fail(invalid_type(node, path, expected));
  return node.text;
}

Decoded<std::optional<std::string>> decode_optional_text(const YamlNode& node,
                                                         const std::string& path,
                                                         std::string_view expected) {
  // Must come before decode_text, which would accept "~" as ordinary text.
  if (node.is_null()) return std::optional<std::string>{};
  TRY_ASSIGN(auto text, decode_text(node, path, expected));
  return std::optional<std::string>(std::move(text));
}

Decoded<uint64_t> decode_u64(const YamlNode& node, const std::string& path) {
  if (node.kind != YamlNode::Kind::kScalar || !node.plain || !is_plain_int(node.text)) {
    return common::fail(invalid_type(node, path, "u64"));
  }
  std::string_view s = node.text;
  unsigned base = 10;
  // The same prefixes as in is_plain_int, which has already made sure that valid digits follow:
  // "0x1F" is read in base 16 as 31, while "010" has no prefix and is decimal 10.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'o' || s[1] == 'b')) {
    base = s[1] == 'x' ? 16 : s[1] == 'o' ? 8 : 2;
    s.remove_prefix(2);
  } else if (s[0] == '+') {
    s.remove_prefix(1);
  }
  uint64_t value = 0;
  // A negative number is a proper integer, so it gets the invalid-value error instead of
  // invalid-type; this includes "-0".
  if (s[0] == '-' || !parse_unsigned(s, base, value)) {
    return common::fail(
        decode_error(node, path, fmt::format("invalid value: integer `{}`, expected u64", node.text)));
  }
  return value;
}

Decoded<std::optional<uint64_t>> decode_optional_u64(const YamlNode& node, const std::string& path) {
  if (node.is_null()) return std::optional<uint64_t>{};
  TRY_ASSIGN(auto value, decode_u64(node, path));
  return std::optional<uint64_t>(value);
}

Decoded<std::vector<std::string>> decode_string_list(const YamlNode& node, const std::string& path) {
  return decode_list<std::string>(node, path, [](const YamlNode& item, const std::string& at) {
    return decode_text(item, at, "a string");
  });
}

Decoded<std::map<std::string, std::string>> decode_string_map(const YamlNode& node,
                                                              const std::string& path) {
  std::map<std::string, std::string> out;
  // Only a value with no text counts as empty; an explicit "~" or "null" fails below as a unit
  // value.
  if (node.is_empty_plain()) return out;
  if (node.kind != YamlNode::Kind::kMapping) return common::fail(invalid_type(node, path, "a map"));
  for (const auto& [key, value] : node.entries) {
    TRY_ASSIGN(auto k, decode_text(*key, path, "a string"));
    TRY_ASSIGN(auto v, decode_text(*value, field_path(path, k), "a string"));
    out[std::move(k)] = std::move(v);
  }
  return out;
}

Decoded<std::vector<bool>> visit_record(
    const YamlNode& node, const std::string& path, std::string_view struct_name,
    std::span<const FieldKey> keys,
    const std::function<common::Result<void, DecodeError>(size_t, const YamlNode&,
                                                          const std::string&)>& on_field) {
  std::vector<bool> seen(keys.size(), false);
  if (node.is_empty_plain()) return seen;
  if (node.kind != YamlNode::Kind::kMapping) return common::fail(invalid_type(node, path, struct_name));
  for (const auto& [key, value] : node.entries) {
    if (key->kind != YamlNode::Kind::kScalar) {
      return common::fail(invalid_type(*key, path, "field identifier"));
    }
    // keys.size() means that no known key matched.
    size_t index = keys.size();
    for (size_t i = 0; i < keys.size(); ++i) {
      // Without the check for an empty alias, a key with empty text would match the first field
      // that has no alias.
      if (key->text == keys[i].name || (!keys[i].alias.empty() && key->text == keys[i].alias)) {
        index = i;
        break;
      }
    }
    if (index == keys.size()) continue;
    // Name and alias share one index, so writing both in a record is a duplicate too.
    if (seen[index]) {
      return common::fail(
          decode_error(*key, path, fmt::format("duplicate field `{}`", keys[index].name)));
    }
    seen[index] = true;
    // The path carries the field's main name even when the document used the alias.
    TRY(on_field(index, *value, field_path(path, keys[index].name)));
  }
  return seen;
}

// An absent field has no node of its own, so the error points at the start of the record.
DecodeError missing_field(const YamlNode& record, const std::string& path, std::string_view name) {
  return decode_error(record, path, fmt::format("missing field `{}`", name));
}

}  // namespace tessary::config
