// find_flat_member against the full JSON parser: every text it answers for
// reads the same as the parsed document, and everything it cannot read the
// same way is Unsure.
#include "common/flat_json.h"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace common {
namespace {

using Kind = FlatMember::Kind;

// The member as text ("absent", "null", "b:true", "i:5", "f:2.5", "s:x") or
// "unsure".
std::string flat(std::string_view text, std::string_view key) {
  const FlatMember m = find_flat_member(text, key);
  switch (m.kind) {
    case Kind::Absent: return "absent";
    case Kind::Null: return "null";
    case Kind::Bool: return m.boolean ? "b:true" : "b:false";
    case Kind::Int: return "i:" + std::to_string(m.integer);
    case Kind::Float: return "f:" + nlohmann::json(m.floating).dump();
    case Kind::String: return "s:" + std::string(m.text);
    case Kind::Unsure: break;
  }
  return "unsure";
}

// The same reading from the parsed document.
std::string parsed(std::string_view text, std::string_view key) {
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (!doc.is_object()) return "invalid";
  const auto it = doc.find(key);
  if (it == doc.end()) return "absent";
  if (it->is_null()) return "null";
  if (it->is_boolean()) return it->get<bool>() ? "b:true" : "b:false";
  if (it->is_number_integer()) return "i:" + std::to_string(it->get<int64_t>());
  if (it->is_number_float()) return "f:" + it->dump();
  if (it->is_string()) return "s:" + it->get<std::string>();
  return "nested";
}

TEST(FlatJsonTest, AgreesWithTheFullParseOrIsUnsure) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"size": 10, "line": 3})", "size"},
      {R"( { "size" : -7 , "x":"y" } )", "size"},
      {R"({"size": 2.5e3})", "size"},
      {R"({"size": -0.125})", "size"},
      {R"({"a": 1, "a": 2})", "a"},
      {R"({"tag": "x y"})", "tag"},
      {R"({"ok": true, "no": false, "n": null})", "ok"},
      {R"({"ok": true, "no": false, "n": null})", "no"},
      {R"({"ok": true, "no": false, "n": null})", "n"},
      {R"({"size": 1})", "missing"},
      {R"({})", "size"},
      {R"({"size": 1} x)", "size"},
      {R"({"size": 01})", "size"},
      {R"({"size": 1.})", "size"},
      {R"({"size": 99999999999999999999})", "size"},
      {R"({"size": [1]})", "size"},
      {R"({"o": {"size": 1}})", "size"},
      {R"({"t": "a\"b"})", "t"},
      {"{\"t\": \"\xc3\xa9\"}", "t"},
      {R"({"size": 1,})", "size"},
      {"", "size"},
      {"[1]", "size"},
  };
  for (const auto& [text, key] : cases) {
    SCOPED_TRACE(text);
    const std::string got = flat(text, key);
    if (got != "unsure") EXPECT_EQ(got, parsed(text, key));
  }
  // Nested values, escapes, non-ASCII text and invalid text go to the full parse.
  for (const char* text : {R"({"o": {"size": 1}})", R"({"t": "a\"b"})", "{\"t\": \"\xc3\xa9\"}", R"({"size": 1,})",
                           R"({"size": 01})", "", "[1]", R"({"size": 99999999999999999999})"}) {
    EXPECT_EQ(flat(text, "size"), "unsure") << text;
  }
  EXPECT_EQ(flat(R"({"a": 1, "a": 2})", "a"), "i:2");
  EXPECT_EQ(flat(R"({"size": 10, "line": 3})", "line"), "i:3");
}

}  // namespace
}  // namespace common
