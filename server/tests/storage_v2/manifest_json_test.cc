// The exact state-file JSON writer and reader.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "storage_v2/manifest/state_json.h"

namespace quor::storage::state_json {
namespace {

using ::testing::HasSubstr;

// A container that follows a key opens on the key's line, while a container that is itself an
// array element starts on its own line at the element's indent, as the inner array of "list" does.
// Each level adds two spaces, and there is no newline after the last brace.
TEST(StateJsonWriter, PrettyLayoutWithEmptyContainersOnTheKeyLine) {
  JsonWriter w;
  w.begin_object();
  w.key("a");
  w.uint(1);
  w.key("empty_list");
  w.begin_array();
  w.end_array();
  w.key("empty_map");
  w.begin_object();
  w.end_object();
  w.key("list");
  w.begin_array();
  w.uint(2);
  w.begin_array();
  w.string("x");
  w.end_array();
  w.end_array();
  w.key("n");
  w.null();
  w.end_object();
  EXPECT_EQ(w.text(),
            "{\n"
            "  \"a\": 1,\n"
            "  \"empty_list\": [],\n"
            "  \"empty_map\": {},\n"
            "  \"list\": [\n"
            "    2,\n"
            "    [\n"
            "      \"x\"\n"
            "    ]\n"
            "  ],\n"
            "  \"n\": null\n"
            "}");
}

TEST(StateJsonWriter, EscapesOnlyWhatJsonRequires) {
  std::string out;
  append_json_string(out, std::string("q\"b\\\b\t\n\f\r\x01\x1f/\xc3\xa9", 15));
  EXPECT_EQ(out, "\"q\\\"b\\\\\\b\\t\\n\\f\\r\\u0001\\u001f/\xc3\xa9\\u0000\"");
}

TEST(StateJsonReader, U128RoundTripsExactlyAndOneMoreIsRefused) {
  const u128 max = common::kU128Max;
  JsonWriter w;
  w.uint(max);
  EXPECT_EQ(w.text(), "340282366920938463463374607431768211455");
  JsonReader r(w.text());
  auto v = r.read_u128();
  ASSERT_TRUE(v.ok()) << v.error().message();
  EXPECT_TRUE(*v == max);

  // One above the maximum, with the last digit going from 5 to 6. It must come back as a Json
  // error, since wrapping would silently turn it into 0.
  JsonReader over("340282366920938463463374607431768211456");
  auto bad = over.read_u128();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind(), ErrorKind::Json);
}

TEST(StateJsonReader, StringsDecodeEscapesAndSurrogatePairs) {
  // The raw literal hands the escapes to the reader undecoded. The pair d83d, de00 combines as
  // 0x10000 + (0x3d << 10) + 0x200 = U+1F600, which is the four bytes f0 9f 98 80 in UTF-8.
  JsonReader r(R"("a\u00e9\ud83d\ude00\n\/")");
  auto s = r.read_string();
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(*s, "a\xc3\xa9\xf0\x9f\x98\x80\n/");
}

// Reads one value the way a record field of the given type would.
GraphStatus read_as(JsonReader& r, std::string_view type) {
  // Generic because the reads return different value types; it drops the value and keeps only
  // success or the error.
  auto status = [](const auto& result) -> GraphStatus {
    if (!result.ok()) return common::fail(result.error());
    return {};
  };
  if (type == "u64") return status(r.read_u64());
  if (type == "u16") return status(r.read_u16());
  if (type == "string") return status(r.read_string());
  // Any other type name, such as "any", lands here. finish() after the skip is what turns "{} x"
  // into an error, because the skipped value is complete by itself.
  TRY(r.skip_value());
  return r.finish();
}

struct BadCase {
  const char* name;
  std::string text;
  const char* type;
  const char* message;
};

TEST(StateJsonReader, RefusesMalformedInputWithPositionedMessages) {
  // The brackets are never closed, so the depth limit has to trip before the reader reaches the
  // end of the text; otherwise the message would be an EOF one.
  const std::string deep(200, '[');
  const BadCase cases[] = {
      {"negative", "-1", "u64", "invalid value: integer `-1`, expected u64"},
      {"fraction", "1.5", "u64", "invalid type: floating point `1.5`, expected u64"},
      {"exponent", "1e3", "u64", "invalid type: floating point `1e3`, expected u64"},
      {"u16 range", "65536", "u16", "invalid value: integer `65536`, expected u16"},
      {"u64 range", "18446744073709551616", "u64", "invalid value: integer `18446744073709551616`, expected u64"},
      {"string for number", "\"7\"", "u64", "invalid type: string \"7\", expected u64"},
      {"null for string", "null", "string", "invalid type: null, expected a string"},
      {"leading zero", "01", "u64", "invalid number"},
      {"control char", "\"a\x01\"", "string", "control character"},
      {"bad escape", "\"\\x\"", "string", "invalid escape"},
      {"lone surrogate", "\"\\udc00\"", "string", "lone leading surrogate"},
      {"invalid utf8", "\"\xff\"", "string", "invalid unicode code point"},
      {"unterminated", "\"abc", "string", "EOF while parsing a string"},
      {"trailing", "{} x", "any", "trailing characters"},
      {"second value", "{} {}", "any", "trailing characters"},
      {"missing colon", "{\"a\" 1}", "any", "expected `:`"},
      {"missing comma", "[1 2]", "any", "expected `,` or `]`"},
      {"trailing comma", "[1,]", "any", "trailing comma"},
      {"bare word", "nul", "any", "EOF while parsing a value"},
      {"garbage", "@", "any", "expected value"},
      {"empty", "   ", "any", "EOF while parsing a value"},
      {"too deep", deep, "any", "recursion limit exceeded"},
  };
  for (const BadCase& c : cases) {
    JsonReader r(c.text);
    const GraphStatus st = read_as(r, c.type);
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_EQ(st.error().kind(), ErrorKind::Json) << c.name;
    // Only a part of the message is compared, since the position after it differs from case to
    // case.
    EXPECT_THAT(st.error().message(), HasSubstr(c.message)) << c.name;
    EXPECT_THAT(st.error().message(), HasSubstr(" at line ")) << c.name;
  }
}

TEST(StateJsonReader, DepthLimitCountsTheTopLevelAsFirst) {
  // 127 nested arrays pass and 128 fail, so the outermost one counts as level 1. Both texts are
  // balanced, which leaves depth as the only possible cause of the refusal.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  JsonReader r1(ok);
  EXPECT_TRUE(r1.skip_value().ok());
  const std::string bad = std::string(128, '[') + std::string(128, ']');
  JsonReader r2(bad);
  EXPECT_FALSE(r2.skip_value().ok());
}

TEST(StateJsonReader, ReportsLineAndColumn) {
  JsonReader r("{\n  \"a\": x\n}");
  const GraphStatus st = r.skip_value();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(), "JSON error: expected value at line 2 column 7");
}

TEST(StateJsonReader, AcceptsSurroundingWhitespace) {
  // Blank space after the value must not count as trailing characters when finish() runs.
  JsonReader r(" \n{\"a\": [1, {\"b\": null}, true, \"s\"]}\n\n ");
  EXPECT_TRUE(r.skip_value().ok());
  EXPECT_TRUE(r.finish().ok());
}

}  // namespace
}  // namespace quor::storage::state_json
