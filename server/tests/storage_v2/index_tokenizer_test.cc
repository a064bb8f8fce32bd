#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/u128.h"

#include "storage_v2/index/token.h"

namespace quor::storage {
namespace {

struct TokenizeCase {
  std::string name;
  std::vector<std::string> tokens;
};


TEST(TokenizeName, Cases) {
  const std::vector<TokenizeCase> cases = {
      // camelCase, snake_case and PascalCase meet under the same tokens.
      {"getUserName", {"get", "user", "name"}},
      {"get_user_name", {"get", "user", "name"}},
      {"GetUserName", {"get", "user", "name"}},
      {"GET_USER_NAME", {"get", "user", "name"}},
      {"get-user.name/x y", {"get", "user", "name"}},
      // Acronyms: a run before a lower-case letter gives up its last letter.
      {"XMLHttpRequest", {"xml", "http", "request"}},
      {"parseJSON", {"parse", "json"}},
      {"parseJSONValue", {"parse", "json", "value"}},
      {"ABCdef", {"ab", "cdef"}},
      {"IOError", {"io", "error"}},
      {"AB", {"ab"}},
      // Digits stay with the word around them; a run followed by a digit stays whole.
      {"HTTP2Server", {"http2", "server"}},
      {"user2Name", {"user2", "name"}},
      {"v2Api", {"v2", "api"}},
      {"base64", {"base64"}},
      {"123", {"123"}},
      {"x1", {"x1"}},
      {"A1", {"a1"}},
      // Separators and one-letter words vanish; order and duplicates stay.
      {"__init__", {"init"}},
      {"getX", {"get"}},
      {"a_b", {}},
      {"", {}},
      {"___", {}},
      {"getGetGET", {"get", "get", "get"}},
      {"to_s", {"to"}},
      // Non-ASCII: Unicode letters, case, numbers and the 2-byte floor.
      {"stra\xC3\x9F" "eName", {"stra\xC3\x9F" "e", "name"}},        // straßeName
      {"\xC3\x9C" "berName", {"\xC3\xBC" "ber", "name"}},             // ÜberName
      {"\xC3\xA9_x", {"\xC3\xA9"}},                                  // é is 2 bytes
      {"\xE5\x90\x8D\xE5\x89\x8D" "Name", {"\xE5\x90\x8D\xE5\x89\x8D", "name"}},  // 名前Name
      {"a\xD9\xA3", {"a\xD9\xA3"}},                                  // Arabic-Indic three
      {"\xCE\xA3\xCE\x91\xCE\xA3", {"\xCF\x83\xCE\xB1\xCF\x82"}},    // ΣΑΣ: final sigma
      {"\xC4\xB0", {"i\xCC\x87"}},                                   // İ: full mapping
      {"foo\xF0\x9F\x98\x80" "bar", {"foo", "bar"}},                // emoji separates
      {"foo\xFF" "bar\xE2\x82", {"foo", "bar"}},                    // ill-formed bytes
  };
  for (const TokenizeCase& c : cases) {
    EXPECT_EQ(tokenize_name(c.name), c.tokens) << "name: " << c.name;
  }
}


// ASCII names take a path of their own; a name with a non-ASCII separator at
// its end (a no-break space) takes the general one and has the same tokens.
// Every name of up to five characters from letters of both cases, a digit
// and a separator is tokenized both ways, and an index is built both ways.
TEST(TokenizeName, AsciiNamesTokenizeAsTheGeneralPathDoes) {
  const std::string alphabet = "aBCd1_";
  const std::string separator = "\xC2\xA0";
  std::vector<std::string> names = {""};
  for (size_t length = 1, from = 0; length <= 5; ++length) {
    const size_t to = names.size();
    for (size_t i = from; i < to; ++i) {
      for (char c : alphabet) names.push_back(names[i] + c);
    }
    from = to;
  }
  std::vector<NodeRecord> ascii, general;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    ASSERT_EQ(tokenize_name(name), tokenize_name(name + separator)) << "name: " << name;
    NodeRecord r;
    r.id = common::make_u128(0, i + 1);
    r.name = name;
    ascii.push_back(r);
    r.name = name + separator;
    general.push_back(r);
  }
  auto a = TokenIndex::build(ascii);
  auto g = TokenIndex::build(general);
  ASSERT_TRUE(a.ok() && g.ok());
  auto ai = TokenIndex::read(a.value());
  auto gi = TokenIndex::read(g.value());
  ASSERT_TRUE(ai.ok() && gi.ok());
  // The empty name gives no entry, the separator alone an entry without tokens.
  ASSERT_EQ(ai.value().names().size() + 1, gi.value().names().size());
  TokenIndex::Postings shifted = ai.value().tokens();
  for (auto& [token, list] : shifted) {
    for (uint64_t& n : list) ++n;
  }
  EXPECT_EQ(shifted, gi.value().tokens());
  EXPECT_GT(shifted.size(), 100u);
}

}  // namespace
}  // namespace quor::storage
