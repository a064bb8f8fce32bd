// Which metadata texts a node read may hand out as stored: exactly those the
// parse and re-encoding would give back unchanged (nlohmann::json is the
// oracle here, as it is the slow path's encoder).
#include "graph/canonical_json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quor::graph {
namespace {

// The slow path's answer: the text the read would hand out, or nothing.
std::optional<std::string> reencoded(const std::string& text) {
  nlohmann::json parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object()) return text;
  parsed.erase("__exported");
  if (parsed.empty()) return std::nullopt;
  return parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

TEST(CanonicalJsonTest, AcceptsOnlyTextsThatReencodeToThemselves) {
  const struct {
    const char* text;
    bool accepted;
  } cases[] = {
      // The common stamped form and its value kinds.
      {R"({"_generation":12,"kind":"call","line":4})", true},
      {R"({"a":[1,-2,true,false,null,"x",{},[]],"b":{"c":{"d":"e"}}})", true},
      {R"({"s":"tab\tquote\"slash\\nl\ncr\rbs\bff\f"})", true},
      {"{\"s\":\"caf\xc3\xa9 \xe2\x82\xac\"}", true},
      {R"({"":1,"a":2})", true},
      {R"({"big":123456789012345678,"m":-7,"n":0})", true},
      // Re-encoded differently, or not at all.
      {R"({"b":1,"a":2})", false},                    // keys out of order
      {R"({"a":1,"a":2})", false},                    // a repeated key
      {R"({"a": 1})", false},                         // whitespace
      {R"( {"a":1})", false},
      {R"({"a":1.0})", false},                        // a fraction
      {R"({"a":1e3})", false},                        // an exponent
      {R"({"a":-0})", false},
      {R"({"a":01})", false},
      {R"({"a":1234567890123456789012})", false},     // past 64 bits
      {R"({"a":"\u00e9"})", false},                   // escapes the encoder writes otherwise
      {R"({"a":"\/"})", false},
      {R"({"a\"b":1})", false},                       // an escaped key
      {R"({"__exported":true,"a":1})", false},        // the member the read takes out
      {R"({"__exported":true})", false},
      {R"({})", false},                               // handed out as no metadata
      {R"([1,2])", false},
      {R"("text")", false},
      {R"({"a":1}x)", false},
      {R"({"a":1)", false},
      {R"({"a":tru})", false},
      {"{\"a\":\"\x01\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const bool accepted = dumps_as_itself(c.text, "__exported");
    EXPECT_EQ(accepted, c.accepted);
    // Whatever it accepts, the slow path hands out unchanged.
    if (accepted) {
      EXPECT_EQ(reencoded(c.text), std::optional<std::string>(c.text));
    }
  }
}

TEST(CanonicalJsonTest, TheAbsentKeyCountsOnlyAtTheTop) {
  EXPECT_TRUE(dumps_as_itself(R"({"a":{"__exported":true}})", "__exported"));
  EXPECT_FALSE(dumps_as_itself(R"({"a":1,"skip":true})", "skip"));
}

}  // namespace
}  // namespace quor::graph
