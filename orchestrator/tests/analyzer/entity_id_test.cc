/*
 * Pins the exact text of entity ids, piece by piece. An id is file, type and name joined by
 * arrows, with an optional bracketed suffix holding the parent, a position hash and an ordinal, in
 * that order. The hash checks fix the four hex digits that go into the suffix, and the ordinal
 * checks fix how a number joins it. IdClaims keeps state between calls, so the order of the claims
 * in its test decides the results.
 */
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "analyzer/entity_id.h"

namespace tessary::analyzer {
namespace {

// An absent parent or hash drops its part of the suffix, while an empty string keeps it, as in
// "[in:,h:]".
struct IdCase {
  std::optional<std::string> parent;
  std::optional<std::string> hash;
  std::string name;
  std::string expected;
};

TEST(EntityIdTest, SuffixFollowsWhatIsGiven) {
  const IdCase cases[] = {
      {std::nullopt, std::nullopt, "puts", "lib/a.rb->CALL->puts"},
      {"Foo", std::nullopt, "puts", "lib/a.rb->CALL->puts[in:Foo]"},
      {std::nullopt, "78ea", "puts", "lib/a.rb->CALL->puts[h:78ea]"},
      {"Foo", "78ea", "puts", "lib/a.rb->CALL->puts[in:Foo,h:78ea]"},
      {"", "", "", "lib/a.rb->CALL->[in:,h:]"},
  };
  for (const IdCase& c : cases) {
    EXPECT_EQ(semantic_id("lib/a.rb", "CALL", c.name, c.parent, c.hash), c.expected);
  }
  EXPECT_EQ(module_id("lib/a.rb"), "MODULE#lib/a.rb");
}

TEST(EntityIdTest, PositionHashWorkedValues) {
  EXPECT_EQ(position_hash(1, 0), "78ea");
  EXPECT_EQ(position_hash(12, 4), "cab0");
  EXPECT_EQ(position_hash({}), "9dc5");
  // Same value as the numeric call above: the keys are line and col, in that order.
  EXPECT_EQ(position_hash({{"line", "12"}, {"col", "4"}}), "cab0");
  // The numeric form hashes the same text as the pair form, at the limits
  // of the number range too.
  const std::pair<int64_t, int64_t> positions[] = {
      {0, 0}, {-3, 7}, {99999, 123456}, {INT64_MAX, INT64_MIN}, {INT64_MIN, -1}};
  for (const auto& [line, column] : positions) {
    EXPECT_EQ(position_hash(line, column),
              position_hash({{"line", std::to_string(line)}, {"col", std::to_string(column)}}))
        << line << ":" << column;
  }
  // An empty value keeps its colon.
  EXPECT_EQ(collect_formatted_pairs({{"a", "b"}, {"c", ""}}),
            (std::vector<std::string>{"a:b", "c:"}));
  // Leading zeros are kept: search a small range for a hash below 0x1000.
  bool found_small = false;
  for (int line = 1; line < 5000 && !found_small; ++line) {
    const std::string h = position_hash(line, -3);
    ASSERT_EQ(h.size(), 4u);
    found_small = h[0] == '0';
  }
  EXPECT_TRUE(found_small);
}

TEST(EntityIdTest, OrdinalsGoInsideTheSuffixOrMakeOne) {
  // A closing bracket alone does not prove a suffix: in "a.rb->CALL->[]" the brackets are the
  // name, so a new suffix follows them. With "[h:78ea]" after the name, the ordinal goes inside
  // that.
  const std::pair<const char*, const char*> cases[] = {
      {"a.rs->FUNCTION->f", "a.rs->FUNCTION->f[n:2]"},
      {"a.rs->CALL->g[in:a.rs->FUNCTION->f,h:78ea]", "a.rs->CALL->g[in:a.rs->FUNCTION->f,h:78ea,n:2]"},
      {"a.rb->CALL->[][h:78ea]", "a.rb->CALL->[][h:78ea,n:2]"},
      {"a.rb->CALL->[]", "a.rb->CALL->[][n:2]"},
      {"a.rs->IMPL_BLOCK->S[in:Add]", "a.rs->IMPL_BLOCK->S[in:Add,n:2]"},
  };
  for (const auto& [id, expected] : cases) EXPECT_EQ(with_ordinal(id, 2), expected) << id;
}

TEST(EntityIdTest, ClaimsTellApartPositionsAndRepeatForTheSamePosition) {
  IdClaims claims;
  EXPECT_EQ(claims.claim("f->T->x", 1, 0), "f->T->x");
  EXPECT_EQ(claims.claim("f->T->x", 2, 0), "f->T->x[n:2]");
  EXPECT_EQ(claims.claim("f->T->x", 1, 0), "f->T->x");
  EXPECT_EQ(claims.claim("f->T->x", 2, 0), "f->T->x[n:2]");
  // Repeated positions do not advance the count: this is the third distinct position, so it gets
  // 3.
  EXPECT_EQ(claims.claim("f->T->x", 3, 5), "f->T->x[n:3]");
  EXPECT_EQ(claims.claim("f->T->y", 2, 0), "f->T->y");
  EXPECT_EQ(claims.claim_new("f->SCOPE->b"), "f->SCOPE->b");
  // claim_new takes no position, so a repeated id counts as another entity.
  EXPECT_EQ(claims.claim_new("f->SCOPE->b"), "f->SCOPE->b[n:2]");
}

}  // namespace
}  // namespace tessary::analyzer
