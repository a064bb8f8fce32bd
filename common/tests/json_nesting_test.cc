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

}  // namespace
