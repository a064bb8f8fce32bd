// Names of LITERAL nodes from literal tokens.
#include <gtest/gtest.h>

#include "rust_analyzer/literal_text.h"

namespace tessary::rust_analyzer {
namespace {

// One table row: `render` is called with `token` and must return exactly `text`. The function
// pointer lets a single loop drive the integer, float, string and char functions.
struct LiteralCase {
  std::string (*render)(std::string_view);
  const char* token;
  // Compared as a C string, so an expected value cannot hold a zero byte: the comparison would
  // stop there.
  const char* text;
};

TEST(LiteralText, TokensGiveTheirValues) {
  // `\xff` shows how two kinds differ: in a byte string it becomes the replacement character (EF
  // BF BD), but in a byte char it becomes U+00FF (C3 BF). The 32-digit hex row needs all 128 bits.
  const LiteralCase cases[] = {
      {integer_literal_text, "0x1F_u8", "31"},
      {integer_literal_text, "1_000", "1000"},
      {integer_literal_text, "0b1010i32", "10"},
      {integer_literal_text, "0o17", "15"},
      {integer_literal_text, "007", "7"},
      {integer_literal_text, "1f64", "1"},
      {integer_literal_text, "0xffff_ffff_ffff_ffff_ffff_ffff_ffff_ffffu128",
       "340282366920938463463374607431768211455"},
      {float_literal_text, "1_000.5f64", "1000.5"},
      {float_literal_text, "2.5E+3_f32", "2.5e3"},
      {float_literal_text, "1e-7", "1e-7"},
      {float_literal_text, "3.", "3."},
      {string_literal_text, R"("a\nb\t\"c\"")", "a\nb\t\"c\""},
      {string_literal_text, "\"x\\\n     y\"", "xy"},
      {string_literal_text, R"("\u{1F600}\x41")", "\xF0\x9F\x98\x80" "A"},
      {string_literal_text, "r#\"raw \\n \"q\"\"#", "raw \\n \"q\""},
      {string_literal_text, R"(b"x\xff")", "b\"x\xEF\xBF\xBD\""},
      {string_literal_text, R"(br"a\n")", R"(b"a\n")"},
      {string_literal_text, R"(c"hi\u{e9}")", "c\"hi\xC3\xA9\""},
      {char_literal_text, "'a'", "'a'"},
      {char_literal_text, R"('\'')", "'''"},
      {char_literal_text, R"('\n')", "'\n'"},
      {char_literal_text, R"(b'\xff')", "b'\xC3\xBF'"},
      {char_literal_text, "b'A'", "b'A'"},
  };
  for (const LiteralCase& c : cases) {
    // The rows share this line, so the token is printed to tell which one failed.
    EXPECT_EQ(c.render(c.token), c.text) << c.token;
  }
}

TEST(LiteralText, MalformedTokensComeBackAsWritten) {
  EXPECT_EQ(string_literal_text(R"("bad \q escape")"), R"("bad \q escape")");
  EXPECT_EQ(string_literal_text(R"(b"\u{41}")"), R"(b"\u{41}")");
  EXPECT_EQ(char_literal_text("''"), "''");
}

}  // namespace
}  // namespace tessary::rust_analyzer
