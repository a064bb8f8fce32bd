// The JSON nesting bound: depth counted over arrays and objects, strings and
// escapes skipped, any text accepted.
#include <gtest/gtest.h>

#include <string>

#include "common/json_nesting.h"

namespace {

std::string arrays(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonNesting, CountsContainersOutsideStrings) {
  struct Case {
    std::string text;
    size_t limit;
    bool within;
  };
  const Case cases[] = {
      {"", 0, true},
      {"17", 0, true},
      {"{}", 0, false},
      {"{}", 1, true},
      {R"({"a":[{}]})", 2, false},
      {R"({"a":[{}]})", 3, true},
      {R"([[],[],[[]]])", 2, false},
      {R"([[],[],[]])", 2, true},
      {R"(["[[[[", "{{{{"])", 1, true},
      {R"(["\"[[[["])", 1, true},
      {R"(["\\", [[]]])", 2, false},
      {R"(["\\\\", [[]]])", 2, false},
      {R"(["\\\"[[[[", 1])", 1, true},
      {R"(["a\\\\\"]]" , [[]]])", 2, false},
      {R"(["[[[[)", 1, true},  // a string the text ends in
      {R"(["\)", 0, false},
      {R"({"\)", 1, true},
      {"]]]]}}}}[", 1, true},  // not JSON: closers below zero do not lower the bound
      {arrays(common::kMaxJsonNesting), common::kMaxJsonNesting, true},
      {arrays(common::kMaxJsonNesting + 1), common::kMaxJsonNesting, false},
      {arrays(1000000), common::kMaxJsonNesting, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(common::json_nesting_within(c.text, c.limit), c.within) << c.text.substr(0, 40) << " / " << c.limit;
  }
  EXPECT_TRUE(common::json_nesting_within(arrays(common::kMaxJsonNesting)));
  EXPECT_FALSE(common::json_nesting_within(arrays(common::kMaxJsonNesting + 1)));
}

// A byte at a time, each backslash inside a string taking the byte after it.
bool nesting_within_bytewise(std::string_view text, size_t limit) {
  size_t depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') in_string = true;
    if (c == '[' || c == '{') {
      if (++depth > limit) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

// Every text of up to seven bytes over quotes, backslashes, brackets and a
// letter, against the byte-at-a-time reading, at bounds 0 to 3.
TEST(JsonNesting, SkipsStringsAsAByteAtATimeReadingDoes) {
  const char alphabet[] = {'"', '\\', '[', ']', 'a'};
  std::string text;
  size_t checked = 0;
  const auto visit = [&](auto&& self, size_t length) -> void {
    if (text.size() == length) {
      for (size_t limit = 0; limit <= 3; ++limit) {
        ASSERT_EQ(common::json_nesting_within(text, limit), nesting_within_bytewise(text, limit))
            << text << " / " << limit;
      }
      ++checked;
      return;
    }
    for (const char c : alphabet) {
      text.push_back(c);
      self(self, length);
      text.pop_back();
    }
  };
  for (size_t length = 0; length <= 7; ++length) visit(visit, length);
  EXPECT_EQ(checked, 97656u);  // 5^0 + ... + 5^7
}

}  // namespace
