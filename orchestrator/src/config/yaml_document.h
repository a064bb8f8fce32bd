// A YAML document read into an immutable node tree through libyaml's event
// API, keeping what the configuration decoder needs: scalar text and whether
// it was written plain, and the position of every node. Aliases are resolved
// to the anchored node (shared, not copied).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace tessary::config {

struct YamlNode;
using YamlNodePtr = std::shared_ptr<const YamlNode>;

struct YamlNode {
  enum class Kind { kScalar, kSequence, kMapping };

  Kind kind = Kind::kScalar;
  // Scalars: the text as the reader delivered it, and whether it was written
  // without quotes or block indicators (only plain scalars can be null or
  // numbers).
  std::string text;
  bool plain = true;
  // Position of the node's start, 1-based.
  size_t line = 1;
  size_t column = 1;
  std::vector<YamlNodePtr> items;                           // kSequence
  std::vector<std::pair<YamlNodePtr, YamlNodePtr>> entries;  // kMapping, in document order

  // A plain scalar with no text: "key:" followed by nothing.
  bool is_empty_plain() const { return kind == Kind::kScalar && plain && text.empty(); }
  // A plain null: empty, "~", "null", "Null" or "NULL".
  bool is_null() const;
};

// Parses `text` as a YAML stream holding at most one document. Gives no node
// for a stream without documents (empty text, comments only). Errors: the
// reader's syntax error with its position, or the more-than-one-document text.
common::Result<std::optional<YamlNodePtr>, std::string> parse_yaml_document(std::string_view text);

}  // namespace tessary::config
