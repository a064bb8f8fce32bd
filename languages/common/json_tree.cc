#include "languages/common/json_tree.h"

namespace tessary::lang {

const nlohmann::json& field(const nlohmann::json& node, const char* key) {
  static const nlohmann::json kNull;
  if (!node.is_object()) return kNull;
  const auto it = node.find(key);
  return it == node.end() ? kNull : *it;
}

std::string_view type_of(const nlohmann::json& node) {
  const nlohmann::json& t = field(node, "type");
  return t.is_string() ? std::string_view(t.get_ref<const std::string&>()) : std::string_view();
}

std::string text_of(const nlohmann::json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

}  // namespace tessary::lang
