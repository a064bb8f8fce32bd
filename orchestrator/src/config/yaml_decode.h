// Typed decoding of YAML nodes into configuration records.
//
// One set of rules serves every record of the configuration file: plain
// scalars stay text for string fields, only plain YAML integers are numbers,
// a plain value with no text is an empty list, map or record, and errors read
// "invalid type: {found}, expected {what}" (and the missing/duplicate/unknown
// variant forms) followed by the key path and position of the failing value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "config/yaml_document.h"

namespace tessary::config {

// A decoding error: the decoder's text, the key path of the failing value
// ("plugins[0].mode"; empty at the top level) and its position.
struct DecodeError {
  std::string message;
  std::string path;
  size_t line = 0;
  size_t column = 0;

  // "path: message at line L column C" (no "path: " at the top level).
  std::string to_string() const;
};

template <class T>
using Decoded = common::Result<T, DecodeError>;

DecodeError decode_error(const YamlNode& at, const std::string& path, std::string message);
DecodeError invalid_type(const YamlNode& found, const std::string& path, std::string_view expected);

// The path of field `name` below `path`, and of item `index`.
std::string field_path(const std::string& path, std::string_view name);
std::string item_path(const std::string& path, size_t index);

// Text of any scalar; collections fail with `expected` ("a string" or
// "path string").
Decoded<std::string> decode_text(const YamlNode& node, const std::string& path,
                                 std::string_view expected);
// No value for a plain null, else decode_text.
Decoded<std::optional<std::string>> decode_optional_text(const YamlNode& node,
                                                         const std::string& path,
                                                         std::string_view expected);
// A plain YAML integer (decimal, 0x, 0o, 0b) within 0..2^64-1.
Decoded<uint64_t> decode_u64(const YamlNode& node, const std::string& path);
Decoded<std::optional<uint64_t>> decode_optional_u64(const YamlNode& node, const std::string& path);

// A sequence decoded item by item; an empty plain value is the empty list.
template <class T>
Decoded<std::vector<T>> decode_list(
    const YamlNode& node, const std::string& path,
    const std::function<Decoded<T>(const YamlNode&, const std::string&)>& item) {
  if (node.is_empty_plain()) return std::vector<T>{};
  if (node.kind != YamlNode::Kind::kSequence) return common::fail(invalid_type(node, path, "a sequence"));
  std::vector<T> out;
  out.reserve(node.items.size());
  for (size_t i = 0; i < node.items.size(); ++i) {
    TRY_ASSIGN(auto value, item(*node.items[i], item_path(path, i)));
    out.push_back(std::move(value));
  }
  return out;
}

Decoded<std::vector<std::string>> decode_string_list(const YamlNode& node, const std::string& path);

// A mapping of scalars to scalars; a repeated key keeps its later value.
Decoded<std::map<std::string, std::string>> decode_string_map(const YamlNode& node,
                                                              const std::string& path);

// One key of a record: its name and an optional second accepted name.
struct FieldKey {
  std::string_view name;
  std::string_view alias;
};

// Visits the entries of a record node (a mapping, or an empty plain value
// that counts as an empty mapping) in document order. Known keys call
// `on_field(index into keys, value, value path)`; unknown keys are skipped
// with their values; a repeated field fails with "duplicate field `{name}`".
// Gives which fields were present. `struct_name` is the expectation of the
// invalid-type error ("struct PluginConfig").
Decoded<std::vector<bool>> visit_record(
    const YamlNode& node, const std::string& path, std::string_view struct_name,
    std::span<const FieldKey> keys,
    const std::function<common::Result<void, DecodeError>(size_t, const YamlNode&,
                                                          const std::string&)>& on_field);

// "missing field `{name}`" at the record node.
DecodeError missing_field(const YamlNode& record, const std::string& path, std::string_view name);

}  // namespace tessary::config
