/*
 * Checks that extract_source_tag returns the decoded string stored under "_source" in the
 * outermost JSON object, and no value when the text is broken, the member is missing or it isn't a
 * string.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "database/deletion.h"

namespace quor::deletion {
namespace {

TEST(ExtractSourceTag, ReadsTheTopLevelMember) {
  struct Case {
    const char* metadata;
    std::optional<std::string> tag;
  };
  // The nested and "note" rows would fool a plain text search: the key appears in the text but
  // isn't a member of the outer object.
  const Case cases[] = {
      {R"({"_source":"layout-pack"})", "layout-pack"},
      {R"({"_source": "layout-pack"})", "layout-pack"},
      {R"({ "a":1 , "_source" :  "analyzer" })", "analyzer"},
      {R"({"_source":"a\"b"})", "a\"b"},
      {R"({"_source":"caf\u00e9"})", "caf\xC3\xA9"},
      {R"({"inner":{"_source":"nested"},"_source":"top"})", "top"},
      {R"({"inner":{"_source":"nested"}})", std::nullopt},
      {R"({"note":"\"_source\":\"fake\""})", std::nullopt},
      {R"({"_source":""})", ""},
      {R"({"kind":"x"})", std::nullopt},
      {R"({"_source":"unclosed)", std::nullopt},
      {R"({"_source":5})", std::nullopt},
      {R"({"_source":null})", std::nullopt},
      {R"([{"_source":"x"}])", std::nullopt},
      {R"("_source")", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_source_tag(c.metadata), c.tag) << c.metadata;
}

// An optional holding "" is not the same as one holding nothing, so untagged metadata never passes
// for an empty tag.
TEST(ExtractSourceTag, EmptyTagMatchesOnlyTheEmptySource) {
  EXPECT_NE(extract_source_tag(R"({"_source":"analyzer"})"), std::optional<std::string>(""));
  EXPECT_EQ(extract_source_tag(R"({"_source":""})"), std::optional<std::string>(""));
}

}  // namespace
}  // namespace quor::deletion
