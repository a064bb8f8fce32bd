#include "database/deletion.h"

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"

namespace quor::deletion {

std::optional<std::string> extract_source_tag(std::string_view metadata) {
  // Most records of a type carry no source at all; skip the parse for them.
  if (metadata.find("\"_source\"") == std::string_view::npos) return std::nullopt;
  const nlohmann::json doc = common::parse_bounded_json(metadata);
  if (!doc.is_object()) return std::nullopt;
  const auto it = doc.find("_source");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace quor::deletion
