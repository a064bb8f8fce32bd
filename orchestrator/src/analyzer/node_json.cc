/*
 * Turns a stored graph node into one flat JSON object for consumers outside this process and
 * prints JSON compactly.
 */
#include "analyzer/node_json.h"

#include <array>
#include <string_view>

namespace tessary::analyzer {

nlohmann::json node_to_json(const quor::WireNode& node) {
  nlohmann::json metadata = nlohmann::json::object();
  if (node.metadata) {
    // With exceptions switched off, malformed text yields a discarded value, which fails the
    // is_object test and leaves the empty object in place.
    nlohmann::json parsed = nlohmann::json::parse(*node.metadata, nullptr, false);
    if (parsed.is_object()) metadata = std::move(parsed);
  }
  auto optional_text = [](const std::optional<std::string>& text) -> nlohmann::json {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
  };
  nlohmann::json out = nlohmann::json::object();
  out["id"] = node.id;
  out["semanticId"] = node.semantic_id.value_or(node.id);
  out["type"] = optional_text(node.node_type);
  out["name"] = optional_text(node.name);
  out["file"] = optional_text(node.file);
  for (const std::string_view key : {"line", "column", "endLine", "endColumn"}) {
    const auto it = metadata.find(key);
    out[std::string(key)] = it == metadata.end() ? nlohmann::json(0) : *it;
    // The copy above comes first because the erase ends the iterator's validity.
    if (it != metadata.end()) metadata.erase(it);
  }
  out["exported"] = node.exported;
  out["metadata"] = std::move(metadata);
  return out;
}

std::string compact_json(const nlohmann::json& value) {
  // The library's default handler is strict and throws on invalid UTF-8, hence the explicit
  // replace.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tessary::analyzer
