/*
 * Checks gitignore-style glob patterns and the override set built on them. A table of pattern,
 * path and directory flag goes through one helper, which compiles with brace alternates on and
 * then matches, while direct calls to compile cover comments, negation and refusals. Compiling has
 * three outcomes that the tests keep apart: an error, a success without a pattern, and a success
 * holding one. Further cases press pattern length and brace expansion, and the last test shows a
 * later override beating an earlier one.
 */
#include "discovery/glob.h"

#include <gtest/gtest.h>

#include "discovery/ignore_rules.h"

namespace tessary::discovery {
namespace {

// A compile error records a test failure and gives false; a pattern that compiles to nothing, such
// as a comment, gives false without a failure. EXPECT is needed here because ASSERT can only
// return from a void function.
bool matches(const std::string& pattern, const std::string& path, bool is_dir = false) {
  auto compiled = GlobPattern::compile(pattern, /*alternates=*/true);
  EXPECT_TRUE(compiled.ok()) << pattern;
  if (!compiled.ok() || !compiled.value()) return false;
  return compiled.value()->matches(path, is_dir);
}

TEST(GlobPattern, Matching) {
  struct Case {
    const char* pattern;
    const char* path;
    bool is_dir;
    bool expected;
  };
  const std::vector<Case> cases{
      {"*.rs", "a.rs", false, true},
      {"*.rs", "src/deep/a.rs", false, true},
      {"src/*.rs", "src/a.rs", false, true},
      {"src/*.rs", "src/x/a.rs", false, false},
      {"src/*.rs", "lib/src/a.rs", false, false},
      {"/a.rs", "a.rs", false, true},
      {"/a.rs", "x/a.rs", false, false},
      {"build/", "build", true, true},
      {"build/", "build", false, false},
      {"build/", "x/build", true, true},
      {"**/*.ts", "a.ts", false, true},
      {"**/*.ts", "src/.config.ts", false, true},
      {"**/*.ts", ".storybook", true, false},
      {"src/**", "src", true, false},
      {"src/**", "src/a.ts", false, true},
      {"src/**", "src/x/y/a.ts", false, true},
      {"a/**/b", "a/b", false, true},
      {"a/**/b", "a/x/y/b", false, true},
      {"a/**/b", "ab", false, false},
      {"**", "anything/at/all", false, true},
      {"a**b", "aXb", false, true},
      {"a**b", "a/b", false, false},
      {"?.c", "x.c", false, true},
      {"?.c", "/.c", false, false},
      {"[a-c].rs", "b.rs", false, true},
      {"[!a-c].rs", "b.rs", false, false},
      {"[^a-c].rs", "d.rs", false, true},
      {"[]x].rs", "].rs", false, true},
      {"\\*.rs", "*.rs", false, true},
      {"\\*.rs", "a.rs", false, false},
      {"Foo.rs", "foo.rs", false, false},
      {"**/*.{ts,tsx}", "a/b.tsx", false, true},
      {"**/*.{ts,tsx}", "a/b.js", false, false},
      {"src", "src", true, true},
      {"src", "src/a.ts", false, false},
      {"trailing.rs   ", "trailing.rs", false, true},
      // Plain paths (compared as text) match only themselves.
      {"src/a.rs", "src/a.rs", false, true},
      {"src/a.rs", "x/src/a.rs", false, false},
      {"src/a.rs", "src/a.rs/b", false, false},
      {"src/a.rs", "src/a.r", false, false},
      {"src/a.rs/", "src/a.rs", false, false},
      {"src/a.rs/", "src/a.rs", true, true},
      {"src/\\*.rs", "src/*.rs", false, true},
      {"src/\\*.rs", "src/a.rs", false, false},
      {"{src/a.rs,lib/*.c}", "src/a.rs", false, true},
      {"{src/a.rs,lib/*.c}", "lib/x.c", false, true},
      {"{src/a.rs,lib/*.c}", "lib/a.rs", false, false},
      {"\\#hash", "#hash", false, true},
      {"{a,b}{c,d}.rs", "bd.rs", false, true},
      {"{a,b}{c,d}.rs", "bb.rs", false, false},
      {"x{a,{b,c}}y.rs", "xcy.rs", false, true},
      {"[{]x}.rs", "{x}.rs", false, true},
      {"**/a/**/b/*.rs", "q/a/w/e/b/c.rs", false, true},
      {"**/a/**/b/*.rs", "q/a/b/x/c.rs", false, false},
      {"a***b", "aXYb", false, true},
      {"*a*b*c", "xaybzc", false, true},
      {"*a*b*c", "xaybz", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches(c.pattern, c.path, c.is_dir), c.expected) << c.pattern << " vs " << c.path;
  }
}

TEST(GlobPattern, CommentsBlanksAndErrors) {
  // The outer value() is the compile result and the inner one an optional pattern, so comments and
  // blanks count as success without a pattern.
  EXPECT_FALSE(GlobPattern::compile("# comment").value().has_value());
  EXPECT_FALSE(GlobPattern::compile("   ").value().has_value());
  auto negated = GlobPattern::compile("!keep.rs");
  ASSERT_TRUE(negated.ok() && negated.value());
  EXPECT_TRUE(negated.value()->negated());
  auto unclosed = GlobPattern::compile("src/[ab");
  ASSERT_FALSE(unclosed.ok());
  EXPECT_NE(unclosed.error().find("unclosed character class"), std::string::npos);
  // The pattern is x and one backslash, which has nothing left to escape.
  EXPECT_FALSE(GlobPattern::compile("x\\").ok());
  EXPECT_FALSE(GlobPattern::compile("{a,b", true).ok());
  // Without alternation braces are literal, as in git's ignore files.
  auto literal = GlobPattern::compile("{a,b}");
  ASSERT_TRUE(literal.ok());
  EXPECT_TRUE(literal.value()->matches("{a,b}", false));
}

// Patterns far longer than any path, or whose groups multiply: no deep
// recursion, no unbounded expansion, a clear error where it is refused.
TEST(GlobPattern, HugePatternsStayBounded) {
  // A few hundred thousand characters were enough to overflow the stack of
  // the recursive matcher.
  const std::string path = "src/deep/aaaa.rs";
  EXPECT_FALSE(matches(std::string(300'000, 'a'), path));
  // This pattern and the next differ only in their tail, so the long run of stars is crossed once
  // towards a failure and once towards a match.
  EXPECT_FALSE(matches("**/" + std::string(300'000, '*') + "x", path));
  EXPECT_TRUE(matches("**/" + std::string(300'000, '*') + ".rs", path));
  std::string stars_and_letters;
  for (int i = 0; i < 150'000; ++i) stars_and_letters += "*a";
  EXPECT_FALSE(matches(stars_and_letters, path));
  std::string groups;
  // Each group has a single alternative, so the product stays at 1 however many groups there are,
  // and the pattern must compile.
  for (int i = 0; i < 100'000; ++i) groups += "{a}";
  EXPECT_FALSE(matches(groups, path));
  EXPECT_TRUE(matches("src/deep/" + std::string(4, 'a') + "{.rs,.rb}", path));

  // Checks the stated reason as well as the refusal, and cuts the printed texts because a pattern
  // here can hold 300,000 characters.
  const auto refused = [](const std::string& pattern, const std::string& why) {
    auto compiled = GlobPattern::compile(pattern, /*alternates=*/true);
    ASSERT_FALSE(compiled.ok()) << pattern.substr(0, 40);
    EXPECT_NE(compiled.error().find(why), std::string::npos) << compiled.error().substr(0, 200);
  };
  refused(std::string(100, '{') + std::string(100, '}'), "nested more than 32 deep");
  std::string doubling;
  // Thirteen groups of two give 8192 combinations; twelve would give exactly 4096.
  for (int i = 0; i < 13; ++i) doubling += "{a,b}";
  refused(doubling, "more than 4096 alternatives");
  // Also deeper than 32 levels, but the missing close is the reason that must be reported.
  refused(std::string(300'000, '{'), "unclosed alternate group");
}

TEST(OverrideSet, LastMatchDecidesAndUnmatchedFilesAreLeftOut) {
  OverrideSet set("/p");
  ASSERT_TRUE(set.add("src/**").ok());
  // In an override set a plain glob whitelists and a leading ! ignores. src/a.test.ts matches both
  // globs, and this later one decides.
  ASSERT_TRUE(set.add("!*.test.ts").ok());
  EXPECT_EQ(set.matched("/p/src/a.ts", false), Verdict::kWhitelist);
  EXPECT_EQ(set.matched("/p/src/a.test.ts", false), Verdict::kIgnore);
  EXPECT_EQ(set.matched("/p/lib/a.ts", false), Verdict::kIgnore);
  // An unmatched directory stays undecided where an unmatched file is ignored.
  EXPECT_EQ(set.matched("/p/lib", true), Verdict::kNone);
}

}  // namespace
}  // namespace tessary::discovery
