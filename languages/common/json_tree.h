// Reading the syntax trees the front-ends hand to the analyzers: members
// looked up without exceptions, absent or mistyped members read as null,
// empty text or false, so that one odd node never ends a file's analysis.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessary::lang {

// The member `key` of an object node, or null (also for a node that is no object).
const nlohmann::json& field(const nlohmann::json& node, const char* key);

// The node's "type" text, or empty. The view lives as long as the node.
std::string_view type_of(const nlohmann::json& node);

// The text of a string value, or empty.
std::string text_of(const nlohmann::json& value);

// The nodes of a resolver request ({"id", "type", "file", ..., "metadata":
// {...}}), read the same way: the text of the member `key` of an object, or
// empty; the node's metadata object, or an empty one; and the text, flag
// and integer of one metadata member, with `absent` for a missing integer.
std::string text(const nlohmann::json& obj, const char* key);
const nlohmann::json& meta(const nlohmann::json& node);
std::string meta_text(const nlohmann::json& node, const char* key);
bool meta_flag(const nlohmann::json& node, const char* key);
int64_t meta_int(const nlohmann::json& node, const char* key, int64_t absent = 0);

}  // namespace tessary::lang
