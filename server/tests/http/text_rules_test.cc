// The text rules of the HTTP side: JSON output, metadata member reading,
// query strings and comma lists.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "http/json_out.h"
#include "http/persisted_layout.h"
#include "http/query.h"

namespace quor::http {
namespace {

// Checks the text functions of the HTTP side against tables of input and expected result: JSON
// strings and numbers written out, single members picked from metadata text, and query strings,
// lists and path segments decoded. The functions are called directly, without a router or a
// database, and the tests share no state. Refused input appears as an empty optional or as an
// error text, which is compared word for word because clients receive it.
TEST(JsonOut, StringsNumbersAndIds) {
  struct StringCase {
    std::string in, out;
  };
  // Valid UTF-8 passes through unescaped, while each invalid byte becomes U+FFFD, the bytes EF BF
  // BD. The encoded surrogate ED A0 80 therefore gives three of them, not one.
  for (const auto& c : std::vector<StringCase>{{"plain", "\"plain\""},
                                               {"a\"b\\c", R"("a\"b\\c")"},
                                               {"\n\t\x01", R"("\n\t\u0001")"},
                                               {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
                                               {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
                                               {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""}}) {
    std::string out;
    append_json_string(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
  struct DoubleCase {
    double in;
    const char* out;
  };
  // Whole numbers keep ".0". Floats are widened first and print the digits of the double, so
  // 2.598076211353316f gives 2.598076105117798. NaN and infinity have no JSON form and become
  // null.
  for (const auto& c : std::vector<DoubleCase>{{8.0, "8.0"},
                                               {-3.0, "-3.0"},
                                               {0.5, "0.5"},
                                               {static_cast<double>(2.598076211353316f), "2.598076105117798"},
                                               {static_cast<double>(3.6739403974420594e-16f), "3.6739402930577075e-16"},
                                               {std::nan(""), "null"},
                                               {std::numeric_limits<double>::infinity(), "null"}}) {
    std::string out;
    append_double(out, c.in);
    EXPECT_EQ(out, c.out);
  }
  EXPECT_EQ(u128_hex(0), "0");
  EXPECT_EQ(u128_hex(255), "ff");
  EXPECT_EQ(u128_hex(42), "2a");
  // 128 bits at four bits a digit make 32 digits; smaller values get no leading zeros.
  EXPECT_EQ(u128_hex(common::kU128Max), std::string(32, 'f'));
}

// The member is searched for as text, not by parsing: a space after the colon hides it, and a
// nested "path" that comes first is taken before the outer one.
TEST(MetadataFields, StringMembersDecodeTheirEscapes) {
  struct Case {
    std::string metadata, key;
    std::optional<std::string> value;
  };
  // A surrogate pair becomes one four-byte character and a lone surrogate becomes U+FFFD, but an
  // unknown escape or a missing closing quote gives no value at all.
  const std::vector<Case> cases = {
      {R"({"_source":"layout-pack","path":"src/a"})", "path", "src/a"},
      {R"({"path":"we\"ird\\dir"})", "path", "we\"ird\\dir"},
      {R"({"path":"tab\there\u00e9\ud83d\ude00"})", "path", "tab\there\xC3\xA9\xF0\x9F\x98\x80"},
      {R"({"path":"lone\ud800x"})", "path", "lone\xEF\xBF\xBDx"},
      {R"({"path": "spaced"})", "path", std::nullopt},
      {R"({"path":"unterminated)", "path", std::nullopt},
      {R"({"path":"bad\q"})", "path", std::nullopt},
      {R"({"depth":3})", "path", std::nullopt},
      {R"({"a":{"path":"inner"},"path":"outer"})", "path", "inner"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_str_field(c.metadata, c.key), c.value) << c.metadata;
}

TEST(MetadataFields, IntegerMembers) {
  struct Case {
    std::string metadata;
    std::optional<int64_t> value;
  };
  // What follows the digits decides. The end of the text or a no-break space (C2 A0) ends the
  // number, while 1.5 and 1e3 are refused rather than cut to 1. A leading plus is accepted, and
  // one past INT64_MAX gives no value.
  const std::vector<Case> cases = {
      {R"({"q":3,"r":-2})", 3},
      {R"({"q":-7})", -7},
      {R"({"q":+7})", 7},
      {R"({"q":9223372036854775807})", INT64_MAX},
      {R"({"q":9223372036854775808})", std::nullopt},
      {R"({"q": 3})", std::nullopt},
      {R"({"q":"3"})", std::nullopt},
      {R"({"q":1.5})", std::nullopt},
      {R"({"q":1e3})", std::nullopt},
      {R"({"q":-})", std::nullopt},
      {R"({"q":12)", 12},
      {"{\"q\":12\xC2\xA0}", 12},
      {"{\"q\":12\xC3\xA9}", std::nullopt},
      {R"({"r":1})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(json_int_field(c.metadata, "q"), c.value) << c.metadata;
}

TEST(QueryStrings, GraphQueryFieldsAndRefusals) {
  // A bare plus decodes to a space and %2B to a plus, so maxNodes reads "+7", which is 7. The list
  // trims its items, but lodLevel keeps its leading space.
  auto q = parse_graph_query("packages=a,%20b,,c&noEdges=1&maxNodes=%2B7&view=full&lodLevel=+file");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(split_list(*q->packages), (std::vector<std::string>{"a", "b", "", "c"}));
  EXPECT_EQ(q->max_nodes, 7u);
  EXPECT_EQ(q->lod_level, " file");
  EXPECT_TRUE(flag_value(q->no_edges));
  EXPECT_FALSE(q->node_types.has_value());

  struct Refusal {
    const char* query;
    const char* reason;
  };
  // Fields are read from left to right and the first fault wins: "maxNodes=abc&maxNodes=2" reports
  // the bad digit, not the duplicate. The number that is too large is 2^64, one more than the
  // largest accepted value.
  for (const auto& c : std::vector<Refusal>{
           {"maxNodes=abc", "invalid digit found in string"},
           {"maxNodes=", "cannot parse integer from empty string"},
           {"maxNodes=-1", "invalid digit found in string"},
           {"maxNodes=%2B", "invalid digit found in string"},
           {"maxNodes=18446744073709551616", "number too large to fit in target type"},
           {"maxNodes=1&maxNodes=2", "duplicate field `maxNodes`"},
           {"packages=a&packages=b", "duplicate field `packages`"},
           {"maxNodes=abc&maxNodes=2", "invalid digit found in string"},
       }) {
    auto r = parse_graph_query(c.query);
    ASSERT_FALSE(r.ok()) << c.query;
    EXPECT_EQ(r.error(), c.reason) << c.query;
  }
  EXPECT_EQ(parse_graph_query("maxNodes=18446744073709551615")->max_nodes, UINT64_MAX);
  EXPECT_TRUE(parse_graph_query("").ok());
  EXPECT_TRUE(parse_graph_query("&&noEdges").ok());
}

TEST(QueryStrings, FlagsListsAndSegments) {
  // Only these exact lower-case spellings switch a flag on; the others tested below count as off,
  // without an error.
  for (const char* yes : {"true", "yes", "1"}) EXPECT_TRUE(flag_value(std::string(yes))) << yes;
  for (const char* no : {"TRUE", "on", "", "0"}) EXPECT_FALSE(flag_value(std::string(no))) << no;
  EXPECT_FALSE(flag_value(std::nullopt));
  // Empty text gives one empty item, not an empty list, and a trailing comma likewise adds an
  // empty item.
  EXPECT_EQ(split_list(""), std::vector<std::string>{""});
  EXPECT_EQ(split_list("src/app, src/lib ,"), (std::vector<std::string>{"src/app", "src/lib", ""}));
  // Trimming covers Unicode spaces too, here the ideographic space and the no-break space.
  EXPECT_EQ(split_list("\xE3\x80\x80x\xC2\xA0"), std::vector<std::string>{"x"});
  EXPECT_EQ(decode_form("a+b=c%20d&e"), (std::vector<std::pair<std::string, std::string>>{{"a b", "c d"}, {"e", ""}}));
  // A bad byte in a form value is replaced, but in a path segment it gives no value, so that the
  // caller can refuse the request.
  EXPECT_EQ(decode_form("x=%FF")[0].second, "\xEF\xBF\xBD");
  EXPECT_EQ(decode_path_segment("src%2Fa.rs"), "src/a.rs");
  EXPECT_EQ(decode_path_segment("%FF"), std::nullopt);
  auto edges = parse_edges_query("types=CALLS,&maxNodes=0");
  ASSERT_TRUE(edges.ok());
  EXPECT_EQ(split_list(*edges->types), (std::vector<std::string>{"CALLS", ""}));
  EXPECT_EQ(edges->max_nodes, 0u);
  EXPECT_EQ(parse_edges_query("types=a&types=b").error(), "duplicate field `types`");
}

}  // namespace
}  // namespace quor::http
