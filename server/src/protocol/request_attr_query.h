// WireAttrQuery: the attribute query of `findByAttr` and `queryNodes`.
//
// A map with six known keys; every other key is one more filter on a node's
// metadata and keeps its value as a JSON-like value. Unlike the other request
// records its unknown keys are data, so it has key rules of its own.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/msgpack_reader.h"

namespace quor::protocol {

struct WireAttrQuery {
  std::optional<std::string> node_type;
  std::optional<std::string> name;
  std::optional<std::string> file;
  std::optional<bool> exported;
  bool substring_match = false;
  std::optional<bool> fuzzy_name_fallback;
  // Extra metadata filters in map order; a key sent twice holds its later
  // value at the place of its first occurrence.
  std::vector<std::pair<std::string, nlohmann::json>> extra;

  bool operator==(const WireAttrQuery&) const = default;

  // Decodes the value at the reader's position (bytes that were already
  // checked for truncation and nesting by the envelope). Errors are the
  // request's error texts, e.g. "invalid type: sequence, expected struct
  // WireAttrQuery" or "duplicate field `nodeType`".
  static DecodeResult<WireAttrQuery> deserialize(MsgpackReader& reader);
  // The same, for a value whose first token was already read.
  static DecodeResult<WireAttrQuery> deserialize(const Token& first, MsgpackReader& reader);

  // The query as JSON: known keys that are present, "substringMatch", and
  // the extra filters under "extra"; used by trace lines and tests.
  nlohmann::json to_json() const;

  // The extra filters as (key, value text) pairs for the engine's attribute
  // query: booleans as "true"/"false", integers in decimal, floats as the
  // JSON writer prints them, texts as they are; null, arrays and maps filter
  // nothing and are dropped. Never fails.
  std::vector<std::pair<std::string, std::string>> filter_texts() const;
};

// The text one extra filter value stands for, or none when it filters nothing.
std::optional<std::string> attr_filter_text(const nlohmann::json& value);

}  // namespace quor::protocol
