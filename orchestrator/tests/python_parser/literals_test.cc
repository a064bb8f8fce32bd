// Python 3 literal tokens: numbers of every base and size, string
// prefixes, escapes and line ends in literal text, character names; and
// the JSON text of values.
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "python_parser/json_doc.h"
#include "python_parser/literals.h"

namespace tessary::python_parser {
namespace {

// Runs tables of Python tokens and values through the literal parser and the JSON writer,
// comparing exact text, flags and error offsets. Numbers go through parse_number() and
// to_decimal(). For strings, parse_string_prefix() turns the prefix letters into flags, and
// decode_literal() needs those flags to choose its escape rules. Decoded text is UTF-8 in which a
// lone surrogate takes three bytes, a form that the JSON string tests take as input. The last test
// builds values in a JsonDoc, whose references are written out by that same document.
TEST(PythonNumbers, ValidTokens) {
  struct Case {
    std::string token;
    Number::Kind kind;
    // Digits in base 10 for an integer, empty for the other kinds.
    std::string decimal;
    double value;
  };
  // Expected for 1e999, which is beyond the largest double (about 1.8e308). Too large an exponent
  // is thus a valid token, and too small a one gives 0.0.
  const double inf = std::numeric_limits<double>::infinity();
  // Underscores are dropped before conversion: 1_0.0_1e+1_0 reads as 10.01e+10. The hexadecimal 1
  // with sixteen zeros is 2^64, one more than 64 bits hold, which is why integers are compared as
  // text. Leading zeros are accepted in 012.5 and 012j, though not in the integer 0777.
  for (const Case& c : std::vector<Case>{
           {"0", Number::Kind::kInteger, "0", 0},
           {"00", Number::Kind::kInteger, "0", 0},
           {"0_0", Number::Kind::kInteger, "0", 0},
           {"1_000_000", Number::Kind::kInteger, "1000000", 0},
           {"0x_dead_BEEF", Number::Kind::kInteger, "3735928559", 0},
           {"0XFF", Number::Kind::kInteger, "255", 0},
           {"0o777", Number::Kind::kInteger, "511", 0},
           {"0b1010", Number::Kind::kInteger, "10", 0},
           {"0x10000000000000000", Number::Kind::kInteger, "18446744073709551616", 0},
           {"1.5", Number::Kind::kFloat, "", 1.5},
           {"1.", Number::Kind::kFloat, "", 1.0},
           {".5", Number::Kind::kFloat, "", 0.5},
           {"1_0.0_1e+1_0", Number::Kind::kFloat, "", 10.01e10},
           {"1E-3", Number::Kind::kFloat, "", 1e-3},
           {"012.5", Number::Kind::kFloat, "", 12.5},
           {"1e999", Number::Kind::kFloat, "", inf},
           {"1e-999", Number::Kind::kFloat, "", 0.0},
           {"0.000000000000000000000000000001e-999", Number::Kind::kFloat, "", 0.0},
           {"2j", Number::Kind::kImaginary, "", 2.0},
           {"012j", Number::Kind::kImaginary, "", 12.0},
           {"1.5e3J", Number::Kind::kImaginary, "", 1500.0},
       }) {
    SCOPED_TRACE(c.token);
    auto n = parse_number(c.token);
    ASSERT_TRUE(n.ok()) << n.error().message;
    EXPECT_EQ(n.value().kind, c.kind);
    EXPECT_EQ(n.value().decimal, c.decimal);
    // The table's 0 for integers is only a filler, so it is not compared.
    if (c.kind != Number::Kind::kInteger) {
      EXPECT_EQ(n.value().value, c.value);
    }
  }
}

TEST(PythonNumbers, InvalidTokens) {
  struct Case {
    std::string token;
    std::string message;
    size_t offset;
  };
  const std::string leading =
      "leading zeros in decimal integer literals are not permitted; use an 0o prefix for octal integers";
  // The offset points at the first character that cannot continue the number: 2 for the L of 10L,
  // 3 for the 2 of 0b12. A misplaced underscore is itself the spot, so 1__0 gives 1. When digits
  // are missing at the end, as in 1e, the offset equals the token's length. Leading zeros are
  // reported at 0, the start of the token.
  for (const Case& c : std::vector<Case>{
           {"0777", leading, 0},
           {"10L", "invalid decimal literal", 2},
           {"1_", "invalid decimal literal", 1},
           {"1__0", "invalid decimal literal", 1},
           {"1e", "invalid decimal literal", 2},
           {"1._5", "invalid decimal literal", 2},
           {"0x", "invalid hexadecimal literal", 2},
           {"0x1L", "invalid hexadecimal literal", 3},
           {"0o8", "invalid octal literal", 2},
           {"0b12", "invalid binary literal", 3},
           {"0b1__0", "invalid binary literal", 3},
       }) {
    SCOPED_TRACE(c.token);
    auto n = parse_number(c.token);
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().message, c.message);
    EXPECT_EQ(n.error().offset, c.offset);
  }
}

TEST(PythonNumbers, DecimalTextOfAnyBase) {
  EXPECT_EQ(to_decimal("0000", 10), "0");
  EXPECT_EQ(to_decimal("00120", 10), "120");
  // Sixty-four ones are 2^64 - 1, the last value that fits 64 bits; the next line's 16^32 is
  // 2^128, well past it.
  EXPECT_EQ(to_decimal(std::string(64, '1'), 2), "18446744073709551615");
  EXPECT_EQ(to_decimal("1" + std::string(32, '0'), 16), "340282366920938463463374607431768211456");
  EXPECT_EQ(to_decimal("777", 8), "511");
  EXPECT_EQ(to_decimal("0", 16), "0");
}

TEST(PythonStrings, Prefixes) {
  struct Case {
    std::string letters;
    bool valid;
    bool raw, bytes, format, kind_marker;
  };
  // Letters may come in either case and order, but r joins only b or f, and u joins nothing. Case
  // matters for one flag alone: u sets kind_marker, U does not.
  for (const Case& c : std::vector<Case>{
           {"", true, false, false, false, false},     {"r", true, true, false, false, false},
           {"Rb", true, true, true, false, false},     {"bR", true, true, true, false, false},
           {"f", true, false, false, true, false},     {"Fr", true, true, false, true, false},
           {"u", true, false, false, false, true},     {"U", true, false, false, false, false},
           {"ur", false, false, false, false, false},  {"bf", false, false, false, false, false},
           {"rr", false, false, false, false, false},  {"x", false, false, false, false, false},
       }) {
    SCOPED_TRACE(c.letters);
    const auto p = parse_string_prefix(c.letters);
    ASSERT_EQ(p.has_value(), c.valid);
    if (!p) continue;
    EXPECT_EQ(p->raw, c.raw);
    EXPECT_EQ(p->bytes, c.bytes);
    EXPECT_EQ(p->format, c.format);
    EXPECT_EQ(p->kind_marker, c.kind_marker);
  }
}

TEST(PythonStrings, Decoding) {
  struct Case {
    std::string prefix;
    // True when the text is a literal part of an f-string, where a doubled brace stands for one
    // and a single } is an error.
    bool format_piece;
    std::string text;
    std::string value;  // or the error, after "error "
  };
  for (const Case& c : std::vector<Case>{
           {"", false, R"(a\nb\t\\\'\"\a\b\f\v\r)", "a\nb\t\\'\"\a\b\f\v\r"},
           {"", false, R"(\0\01\101\777\1234)", std::string("\0\1A\xc7\xbf", 5) + "S4"},
           {"b", false, R"(\777\x41\u1234\N{X})", "\xff" "A\\u1234\\N{X}"},
           {"", false, R"(\x41\u00e9\U0001F600)", "A\xc3\xa9\xf0\x9f\x98\x80"},
           {"", false, R"(\N{BULLET}\N{latin small letter a}\N{NBSP}\N{LINE FEED})", "\xe2\x80\xa2" "a\xc2\xa0\n"},
           {"", false, R"(\ud800)", "\xed\xa0\x80"},
           {"", false, R"(\d\q\)", "\\d\\q\\"},
           {"", false, "a\\\nb\\\r\nc", "abc"},
           {"", false, "a\r\nb\rc\n", "a\nb\nc\n"},
           {"r", false, "\\n\\\nx\r\n", "\\n\\\nx\n"},
           {"f", true, "{{a}}", "{a}"},
           {"rf", true, "\\{{", "\\{"},
           {"", false, R"(\x4)", "error truncated \\xXX escape at 0"},
           {"", false, R"(ab\u12)", "error truncated \\uXXXX escape at 2"},
           {"", false, R"(\U00110000)", "error illegal Unicode character at 0"},
           {"", false, R"(\N{NO SUCH NAME})", "error unknown Unicode character name at 0"},
           {"", false, R"(\Nx)", "error malformed \\N character escape at 0"},
           {"b", false, "caf\xc3\xa9", "error bytes can only contain ASCII literal characters at 3"},
           {"f", true, "a}b", "error f-string: single '}' is not allowed at 1"},
       }) {
    SCOPED_TRACE(c.prefix + ":" + c.text);
    const auto prefix = parse_string_prefix(c.prefix);
    ASSERT_TRUE(prefix.has_value());
    std::string out;
    const auto error = decode_literal(c.text, *prefix, c.format_piece, out);
    // Both outcomes share one column, so a row that should fail but decodes is caught too: its
    // output cannot match the "error " text. Offsets count bytes from the start of the text and,
    // for a bad escape, point at its backslash.
    if (error) {
      EXPECT_EQ("error " + error->message + " at " + std::to_string(error->offset), c.value);
    } else {
      EXPECT_EQ(out, c.value);
    }
  }
}

TEST(PythonStrings, CharacterNames) {
  EXPECT_EQ(code_point_for_name("LATIN SMALL LETTER A"), 0x61u);
  EXPECT_EQ(code_point_for_name("latin small letter a"), 0x61u);
  EXPECT_EQ(code_point_for_name("CJK UNIFIED IDEOGRAPH-4E00"), 0x4E00u);
  EXPECT_EQ(code_point_for_name("HANGUL SYLLABLE GA"), 0xAC00u);
  // Aliases of every kind: correction, control, abbreviation.
  EXPECT_EQ(code_point_for_name("LATIN CAPITAL LETTER GHA"), 0x1A2u);
  // Code point 0 is a real answer, so an unknown name has to give nullopt rather than 0.
  EXPECT_EQ(code_point_for_name("NULL"), 0x0u);
  EXPECT_EQ(code_point_for_name("BEL"), 0x7u);
  EXPECT_EQ(code_point_for_name("zwnbsp"), 0xFEFFu);
  EXPECT_EQ(code_point_for_name("NOT A CHARACTER NAME"), std::nullopt);
  EXPECT_EQ(code_point_for_name(""), std::nullopt);
}

TEST(PythonJson, StringsAndNumbers) {
  struct StringCase {
    std::string text;
    std::string json;
  };
  for (const StringCase& c : std::vector<StringCase>{
           {"plain", R"("plain")"},
           {"\"\\", R"("\"\\")"},
           {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
           {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
           {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
           {"\xed\xa0\x80x\xed\xbf\xbf", R"("\ud800x\udfff")"},
           {"\xed\x9f\xbf", "\"\xed\x9f\xbf\""},  // U+D7FF is no surrogate
       }) {
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.json);
  }
  struct NumberCase {
    double value;
    std::string json;
  };
  // The form is that of Python's repr: a whole number keeps its .0, the sign of -0.0 survives, and
  // an exponent has a sign and at least two digits. The last two rows are the smallest and largest
  // positive doubles.
  for (const NumberCase& c : std::vector<NumberCase>{
           {1.5, "1.5"}, {2.0, "2.0"}, {0.0, "0.0"}, {-0.0, "-0.0"}, {0.1, "0.1"}, {1e22, "1e+22"},
           {1e-7, "1e-07"}, {123456789.0, "123456789.0"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"}}) {
    std::string out;
    append_json_number(out, c.value);
    EXPECT_EQ(out, c.json);
  }
}

TEST(PythonJson, DocumentKeyOrderAndDepth) {
  JsonDoc doc;
  const JsonRef inner = doc.object({{"line", doc.integer(1)}, {"col", doc.integer(0)}});
  // JSON has no NaN, so it is written as null.
  const JsonRef items[] = {doc.boolean(true), doc.null_value(), doc.number(std::numeric_limits<double>::quiet_NaN())};
  const JsonRef root = doc.object({{"value", doc.view("v")},
                                   {"type_params", doc.array(items, 3)},
                                   {"type", doc.copy("T")},
                                   {"type_comment", inner},
                                   {"\xc3\xa9", doc.integer(-1)}});
  // Keys come out sorted, not in the order given. A key goes before the longer ones it begins, so
  // type precedes type_comment, and é comes last because its bytes compare as unsigned, above
  // ASCII.
  EXPECT_EQ(doc.write(root),
            R"({"type":"T","type_comment":{"col":0,"line":1},"type_params":[true,null,null],"value":"v","é":-1})");

  // Arrays built item by item around other arrays.
  const size_t outer = doc.mark();
  doc.push(doc.integer(1));
  const size_t nested = doc.mark();
  doc.push(doc.integer(2));
  // array_from() runs before the outer push and takes the items pushed since its mark off the
  // pending list: 1, 2 becomes 1, then 1, [2]. Inner arrays must therefore be closed before outer
  // ones.
  doc.push(doc.array_from(nested));
  doc.push(doc.array(nullptr, 0));
  EXPECT_EQ(doc.write(doc.array_from(outer)), "[1,[2],[]]");

  // Writing does not recurse: nesting deeper than any stack.
  JsonRef deep = doc.array(nullptr, 0);
  // The assignment overwrites the very item passed in, so array() must have copied it by the time
  // it returns.
  for (int i = 0; i < 200000; ++i) deep = doc.array(&deep, 1);
  const std::string text = doc.write(deep);
  // One empty array inside 200,000 others makes 200,001 pairs of brackets, with no commas.
  EXPECT_EQ(text.size(), 2u * 200001u);
}

}  // namespace
}  // namespace tessary::python_parser
