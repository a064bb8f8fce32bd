/*
 * Looks up members of JSON nodes by testing the kind of value before each access, so a mismatch
 * gives a default instead of an exception. The readers build on each other: field yields the
 * member or a shared null, meta the metadata object or a shared empty one, and the typed readers
 * then need only one kind test.
 */
#include "languages/common/json_tree.h"

namespace tessary::lang {

const nlohmann::json& field(const nlohmann::json& node, const char* key) {
  // Static, because callers receive a reference that must outlive this call.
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

std::string text(const nlohmann::json& obj, const char* key) { return text_of(field(obj, key)); }

const nlohmann::json& meta(const nlohmann::json& node) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json& m = field(node, "metadata");
  return m.is_object() ? m : kEmpty;
}

std::string meta_text(const nlohmann::json& node, const char* key) { return text(meta(node), key); }

bool meta_flag(const nlohmann::json& node, const char* key) {
  const nlohmann::json& v = field(meta(node), key);
  return v.is_boolean() && v.get<bool>();
}

int64_t meta_int(const nlohmann::json& node, const char* key, int64_t absent) {
  const nlohmann::json& v = field(meta(node), key);
  // A float such as 3.0 is not an integer here and gives `absent`.
  return v.is_number_integer() ? v.get<int64_t>() : absent;
}

}  // namespace tessary::lang
