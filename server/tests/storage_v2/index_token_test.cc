/*
 * Checks the token index over node names at three levels: the exact bytes that build writes, what
 * read accepts or rejects, and how best_matches ranks names. Data runs from NodeRecords through
 * TokenIndex::build to an image, through TokenIndex::read to an index, and from there to names,
 * postings or matches. The layout and damage tests start from one small fixture and patch it at
 * fixed byte offsets, so a change to the fixture or to the format means working those offsets out
 * again. The tests share no mutable state and can run in any order.
 */
#include "storage_v2/index/token.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index_test_bytes.h"

namespace quor::storage {
namespace {

using common::make_u128;
using testing_bytes::cut;
using testing_bytes::Expect;
using testing_bytes::patch;

// The index tests compare ids and names only, so the node type is a fixed filler.
NodeRecord node(u128 id, std::string name) {
  NodeRecord r;
  r.id = id;
  r.name = std::move(name);
  r.node_type = "FUNCTION";
  return r;
}

// A failed build is reported without ending the test, because the fatal assertions need a function
// that returns void. The caller then gets an empty image, which read rejects as too short, so one
// build failure can show up as two reports.
std::vector<uint8_t> build_ok(const std::vector<NodeRecord>& records) {
  auto image = TokenIndex::build(records);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(image.ok()) << image.error().message();
  return image.ok() ? image.value() : std::vector<uint8_t>{};
}

// On failure the caller goes on with a default index, so its later comparisons may fail as well;
// the first report is the one to look at.
TokenIndex read_ok(const std::vector<uint8_t>& image) {
  auto index = TokenIndex::read(image);
  EXPECT_TRUE(index.ok()) << index.error().message();
  return index.ok() ? index.value() : TokenIndex{};
}

TokenIndex index_of(const std::vector<NodeRecord>& records) { return read_ok(build_ok(records)); }

// Both halves are non-zero and no byte repeats, so swapped halves or a wrong byte order would
// change the expected image. The image stores the low half first.
const u128 kBigId = make_u128(0x0102030405060708, 0x1112131415161718);

// Entries (kBigId, getUser) and (2, get_name); the repeat and the empty name
// give no entries. Tokens get -> [0, 1], name -> [1], user -> [0].
std::vector<NodeRecord> token_fixture() {
  return {node(kBigId, "getUser"), node(2, "get_name"), node(kBigId, "getUser"), node(3, "")};
}

// Pins the format field by field. The header is the magic, the version, the counts of tokens,
// postings and names, and the length of the token strings: 3 + 4 + 4 = 11 for get, name and user.
TEST(TokenIndexImage, SmallFixtureByteForByte) {
  Expect e;
  e.text("QTOK").u32(1).u32(3).u32(4).u32(2).u32(11);
  e.text("getnameuser");
  // A token entry is 12 bytes: string offset, length, a zero field and the index of its first
  // posting. The end of its postings is not stored; it is the start of the next entry, or the
  // posting count for the last one. So get owns postings 0..2, name 2..3 and user 3..4.
  e.u32(0).u16(3).u16(0).u32(0);   // get
  e.u32(3).u16(4).u16(0).u32(2);   // name
  e.u32(7).u16(4).u16(0).u32(3);   // user
  e.u32(0).u32(1).u32(1).u32(0);   // postings
  // A name entry is 20 bytes: the id in two halves and the length of the name. No offset is
  // stored, so the names must lie back to back in entry order.
  e.u64(0x1112131415161718).u64(0x0102030405060708).u32(7);
  e.u64(2).u64(0).u32(8);
  e.text("getUser").text("get_name");

  EXPECT_EQ(build_ok(token_fixture()), e.bytes());
}

// Reads the fixture back and compares both whole tables, then looks up single tokens. A token that
// is not in the index gives an empty list, not an error.
TEST(TokenIndexImage, RoundTrip) {
  const TokenIndex index = index_of(token_fixture());
  const std::vector<NameEntry> names = {{kBigId, "getUser"}, {2, "get_name"}};
  EXPECT_EQ(index.names(), names);
  const TokenIndex::Postings tokens = {{"get", {0, 1}}, {"name", {1}}, {"user", {0}}};
  EXPECT_EQ(index.tokens(), tokens);
  const auto get = index.postings("get");
  EXPECT_EQ(std::vector<uint64_t>(get.begin(), get.end()), (std::vector<uint64_t>{0, 1}));
  EXPECT_TRUE(index.postings("set").empty());
}

TEST(TokenIndexImage, EntriesAndPostingLists) {
  struct Case {
    const char* label;
    std::vector<NodeRecord> records;
    std::vector<NameEntry> names;
    TokenIndex::Postings tokens;
  };
  // Entries keep the order of the records, not of the ids, and a posting is a position in that
  // list. A name without usable tokens, such as a_b__c, still has an entry but no postings. In the
  // last case id occurs in entries 0 and 1 and user in 0 and 2.
  const std::vector<Case> cases = {
      {"all names empty", {node(1, ""), node(2, "")}, {}, {}},
      {"no records", {}, {}, {}},
      {"only separators and one-letter words", {node(1, "a_b__c")}, {{1, "a_b__c"}}, {}},
      {"same id and name once", {node(1, "getA"), node(1, "getA")}, {{1, "getA"}}, {{"get", {0}}}},
      {"same id, two names",
       {node(1, "getA"), node(1, "getB")},
       {{1, "getA"}, {1, "getB"}},
       {{"get", {0, 1}}}},
      {"same name, two ids",
       {node(2, "run"), node(1, "run")},
       {{2, "run"}, {1, "run"}},
       {{"run", {0, 1}}}},
      {"a repeated token is posted once", {node(1, "getGetGET")}, {{1, "getGetGET"}},
       {{"get", {0}}}},
      {"postings ascend in entry order",
       {node(5, "user_id"), node(4, "id"), node(3, "userName")},
       {{5, "user_id"}, {4, "id"}, {3, "userName"}},
       {{"id", {0, 1}}, {"name", {2}}, {"user", {0, 2}}}},
  };
  for (const Case& c : cases) {
    const TokenIndex index = index_of(c.records);
    EXPECT_EQ(index.names(), c.names) << c.label;
    EXPECT_EQ(index.tokens(), c.tokens) << c.label;
  }
}

// A record with an empty name leaves nothing behind, so the image is the 24 header bytes with all
// counts at zero.
TEST(TokenIndexImage, EmptyIndexIsBareHeader) {
  Expect e;
  e.text("QTOK").u32(1).u32(0).u32(0).u32(0).u32(0);
  EXPECT_EQ(build_ok({node(1, "")}), e.bytes());
}

// The length field of a token entry has 16 bits, so 65535 bytes is the longest token that fits.
// One byte more drops that token alone: its neighbour get is still posted for entry 0, and the
// token of exactly the limit is kept for entry 1.
TEST(TokenIndexImage, OversizedTokenIsSkippedWithLogLine) {
  const std::string huge(kMaxTokenBytes + 1, 'a');
  const std::string longest(kMaxTokenBytes, 'b');
  const std::vector<NodeRecord> records = {node(1, huge + "_get"), node(2, longest)};

  testing::internal::CaptureStderr();
  auto image = TokenIndex::build(records);
  // The capture has to be closed before the fatal check below, which may leave the test; a capture
  // left open would break the next one.
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(image.ok());
  EXPECT_NE(log.find("[quor-server] [index] name token of 65536 bytes skipped"),
            std::string::npos)
      << log;

  const TokenIndex index = read_ok(image.value());
  const std::vector<NameEntry> names = {{1, huge + "_get"}, {2, longest}};
  EXPECT_EQ(index.names(), names);  // the entry keeps its whole name
  const TokenIndex::Postings tokens = {{longest, {1}}, {"get", {0}}};
  EXPECT_EQ(index.tokens(), tokens);
}

// The bad byte follows get, hence index 3 in the message. The whole name is dropped rather than
// its readable parts, so node 8 becomes entry 0 and user is not a token. The hex escape ends at U
// only because U is no hex digit.
TEST(TokenIndexImage, NameThatIsNotUtf8IsLeftOutWithLogLine) {
  const std::vector<NodeRecord> records = {node(7, "get\xFFUser"), node(8, "getName")};
  testing::internal::CaptureStderr();
  auto image = TokenIndex::build(records);
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(image.ok());
  EXPECT_NE(log.find("[index] name of node 7 left out of the token index: invalid utf-8 "
                     "sequence of 1 bytes from index 3"),
            std::string::npos)
      << log;
  const TokenIndex index = read_ok(image.value());
  EXPECT_EQ(index.names(), (std::vector<NameEntry>{{8, "getName"}}));
  const TokenIndex::Postings tokens = {{"get", {0}}, {"name", {0}}};
  EXPECT_EQ(index.tokens(), tokens);
}

// The message leaves out the prefix that the error kind adds; the loop over the cases puts it in
// front.
struct TokenReadErrorCase {
  const char* label;
  std::vector<uint8_t> image;
  std::string message;
};

// Takes the image by value, so the good image stays unchanged for the next case and calls can be
// nested to patch several fields.
std::vector<uint8_t> with(std::vector<uint8_t> image, size_t offset, uint64_t v, int width) {
  patch(image, offset, v, width);
  return image;
}

// Each case damages the good image in one respect and expects the message of the first check that
// notices it. The version-2 image is cut to 20 bytes to show that the version is judged before the
// string table length is read.
TEST(TokenIndexRead, ErrorsInCheckOrder) {
  const std::vector<uint8_t> good = build_ok(token_fixture());
  // Offsets in the small fixture: header 0..24, token strings 24..35, token
  // entries 35..71, postings 71..87, name entries 87..127, names 127..142.
  ASSERT_EQ(good.size(), 142u);
  const std::string kShort = "failed to fill whole buffer";
  // Inside a token entry the offset is at +0, the length at +4 and the first posting at +8.
  // Patching offset 8 into entry 2 gives 8 + 4 = 12, past the 11 string bytes. Its first posting
  // is also where entry 1 ends, so setting that to 1 or 5 is reported against entry 1 as 2..1 or
  // 2..5. Counts of UINT32_MAX must end as a short read.
  const std::vector<TokenReadErrorCase> cases = {
      {"empty", {}, "Failed to read token index header: " + kShort},
      {"19 bytes", cut(good, 19), "Failed to read token index header: " + kShort},
      {"zero magic", with(good, 0, 0, 4), "Not a token index: expected QTOK, got [0, 0, 0, 0]"},
      {"index magic", with(good, 0, 0x58444951, 4),
       "Not a token index: expected QTOK, got [81, 73, 68, 88]"},
      {"version 2, header only", cut(with(good, 4, 2, 4), 20),
       "Unsupported token index version: 2"},
      {"20 bytes", cut(good, 20), "Failed to read token string table length: " + kShort},
      {"23 bytes", cut(good, 23), "Failed to read token string table length: " + kShort},
      {"token strings cut", cut(good, 34), "Failed to read token string table: " + kShort},
      {"token string length huge", with(good, 20, UINT32_MAX, 4),
       "Failed to read token string table: " + kShort},
      {"token entry cut", cut(good, 70), "Failed to read token lookup entry: " + kShort},
      {"token count huge", with(good, 8, UINT32_MAX, 4),
       "Failed to read token lookup entry: " + kShort},
      {"posting cut", cut(good, 86), "Failed to read entry table entry: " + kShort},
      {"posting count huge", with(good, 12, UINT32_MAX, 4),
       "Failed to read entry table entry: " + kShort},
      {"name entry cut", cut(good, 126), "Failed to read name table entry: " + kShort},
      {"name count huge", with(good, 16, UINT32_MAX, 4),
       "Failed to read name table entry: " + kShort},
      {"names cut", cut(good, 141), "Failed to read name strings: " + kShort},
      {"name length huge", with(good, 87 + 16, UINT32_MAX, 4),
       "Failed to read name strings: " + kShort},
      {"name with a stray continuation byte", with(good, 127, 0x80, 1),
       "Invalid UTF-8 in name table: invalid utf-8 sequence of 1 bytes from index 0"},
      {"name ending inside a sequence", with(good, 141, 0xE2, 1),
       "Invalid UTF-8 in name table: incomplete utf-8 byte sequence from index 7"},
      {"token with a bad byte", with(good, 24 + 3, 0xFF, 1),
       "Invalid UTF-8 in token table: invalid utf-8 sequence of 1 bytes from index 0"},
      {"token offset past table", with(good, 35 + 24, 8, 4),
       "Token entry 2 lies outside the token-string table (offset 8, length 4, table 11 bytes)"},
      {"token length past table", with(good, 35 + 4, 0xFFFF, 2),
       "Token entry 0 lies outside the token-string table (offset 0, length 65535, table 11 "
       "bytes)"},
      {"repeated token", with(with(good, 35 + 12, 0, 4), 35 + 16, 3, 2),
       "Token entry 1 repeats an earlier token"},
      {"repeated token out of order",
       with(with(with(with(good, 35, 7, 4), 35 + 4, 4, 2), 35 + 12, 0, 4), 35 + 16, 3, 2),
       "Token entry 2 repeats an earlier token"},
      {"posting range backwards", with(good, 35 + 24 + 8, 1, 4),
       "Token entry 1 names postings 2..1, not a range within the 4 postings"},
      {"posting range past the postings", with(good, 35 + 24 + 8, 5, 4),
       "Token entry 1 names postings 2..5, not a range within the 4 postings"},
      {"posting names no entry", with(good, 71 + 4, 2, 4),
       "Token index posting 1 names entry 2 but the index has 2 name entries"},
  };
  for (const TokenReadErrorCase& c : cases) {
    auto index = TokenIndex::read(c.image);
    ASSERT_FALSE(index.ok()) << c.label;
    EXPECT_EQ(index.error().kind(), ErrorKind::InvalidFormat) << c.label;
    EXPECT_EQ(index.error().message(), "Invalid file format: " + c.message) << c.label;
  }
}

// A damaged image whose token entries are not in byte order still finds
// each token's own postings.
TEST(TokenIndexRead, TokensOutOfOrderAreFound) {
  const std::vector<uint8_t> good = build_ok(token_fixture());
  // Entry 0 becomes user (postings 0, 1) and entry 2 get (posting 0).
  const std::vector<uint8_t> image = with(with(with(with(good, 35, 7, 4), 35 + 4, 4, 2), 35 + 24, 0, 4), 35 + 28, 3, 2);
  // The strings now run user, name, get while the first postings stay 0, 2, 3. A binary search
  // that relied on the stored order would compare with name first and then look for get on the
  // wrong side.
  const TokenIndex index = read_ok(image);
  const TokenIndex::Postings tokens = {{"get", {0}}, {"name", {1}}, {"user", {0, 1}}};
  EXPECT_EQ(index.tokens(), tokens);
  for (const auto& [token, list] : tokens) {
    const auto found = index.postings(token);
    EXPECT_EQ(std::vector<uint64_t>(found.begin(), found.end()), list) << token;
  }
  EXPECT_TRUE(index.postings("getuser").empty());
  EXPECT_EQ(index.token_count(), 3u);
}

// The sizes in the image decide where the last name ends, and bytes after that point are not an
// error.
TEST(TokenIndexRead, TrailingBytesAreIgnored) {
  std::vector<uint8_t> image = build_ok(token_fixture());
  image.insert(image.end(), {0xFF, 0xFF});
  EXPECT_EQ(read_ok(image).names().size(), 2u);
}

// Uses every part of a decoded index, so that a damaged image that reads back
// as valid is shown to stay within its tables.
void walk(const TokenIndex& index) {
  // A fatal check here leaves only walk, not the test that called it.
  for (const auto& [token, list] : index.tokens()) {
    for (uint64_t n : list) ASSERT_LT(n, index.names().size());
    (void)index.best_matches(token);
  }
  for (const NameEntry& e : index.names()) (void)index.best_matches(e.name);
}

// The fixture's last name ends at the last byte, so each of the 142 shorter lengths must fail. A
// changed byte may still give a valid image, for instance another letter in a name, and then the
// index must survive being used.
TEST(TokenIndexRead, EveryByteChangeAndTruncationIsErrorOrValid) {
  const std::vector<uint8_t> good = build_ok(token_fixture());
  for (size_t length = 0; length < good.size(); ++length) {
    auto index = TokenIndex::read(cut(good, length));
    ASSERT_FALSE(index.ok()) << "truncated to " << length;
    EXPECT_EQ(index.error().kind(), ErrorKind::InvalidFormat);
  }
  for (size_t pos = 0; pos < good.size(); ++pos) {
    std::vector<uint8_t> image = good;
    for (int delta = 1; delta < 256; ++delta) {
      // Deltas 1 to 255 wrap around within a byte, so each position takes every value except its
      // own. The image is copied afresh per position, which keeps it to one changed byte at a
      // time.
      image[pos] = static_cast<uint8_t>(good[pos] + delta);
      auto index = TokenIndex::read(image);
      if (index.ok()) {
        walk(index.value());
      } else {
        EXPECT_EQ(index.error().kind(), ErrorKind::InvalidFormat);
      }
    }
  }
}

std::vector<std::string> names_of(const std::vector<NameMatch>& matches) {
  std::vector<std::string> out;
  for (const NameMatch& m : matches) out.push_back(m.name);
  return out;
}

// A score is the number of shared tokens divided by the number of distinct tokens in both names.
// For the query get, user, name, getUser shares 2 of 3, and setUserName shares 2 of 4 because set
// is extra.
TEST(TokenIndexMatches, ScoresAndThreshold) {
  const TokenIndex index = index_of({node(1, "get_user_name"), node(2, "getUser"),
                                     node(3, "getFooBar"), node(4, "setUserName"),
                                     node(5, "unrelated")});
  const std::vector<NameMatch> matches = index.best_matches("getUserName");
  // getFooBar shares one of three tokens and adds two: 1/5 is below 0.3.
  ASSERT_EQ(matches.size(), 3u);
  EXPECT_EQ(names_of(matches), (std::vector<std::string>{"get_user_name", "getUser",
                                                         "setUserName"}));
  EXPECT_FLOAT_EQ(matches[0].score, 1.0f);
  EXPECT_FLOAT_EQ(matches[1].score, 2.0f / 3.0f);
  EXPECT_FLOAT_EQ(matches[2].score, 0.5f);
  EXPECT_EQ(matches[0].id, 1u);
  EXPECT_EQ(matches[1].id, 2u);
  EXPECT_EQ(matches[2].id, 4u);
}

// The index holds a_b itself, yet the query a_b finds nothing: matching goes by tokens, and
// one-letter words give none.
TEST(TokenIndexMatches, QueriesWithoutTokensFindNothing) {
  const TokenIndex index = index_of({node(1, "a_b"), node(2, "get")});
  for (const char* query : {"", "___", "a_b", "x", "-.-"}) {
    EXPECT_TRUE(index.best_matches(query).empty()) << query;
  }
  EXPECT_TRUE(index_of({}).best_matches("getUser").empty());
}

TEST(TokenIndexMatches, EqualScoresSortByNameBytesAndStopAtForty) {
  std::vector<NodeRecord> records;
  // 50 names of the tokens get and user: get + k underscores + user. More
  // underscores sort first ('_' < 'u').
  for (int k = 1; k <= 50; ++k) records.push_back(node(k, "get" + std::string(k, '_') + "user"));
  records.push_back(node(100, "get"));  // a shorter prefix scores lower (1/2) and is cut
  const std::vector<NameMatch> matches = index_of(records).best_matches("getUser");
  ASSERT_EQ(matches.size(), kNameMatchesPerIndex);
  for (size_t i = 0; i < matches.size(); ++i) {
    // With k = 50 underscores sorting first, the ids run down from 50 one by one until the limit.
    EXPECT_EQ(matches[i].id, static_cast<u128>(50 - i));
    EXPECT_FLOAT_EQ(matches[i].score, 1.0f);
  }
}

TEST(TokenIndexMatches, PrefixNameComesFirstAmongEqualScores) {
  // All three names score 1. The byte order puts getUser before get_user because 'U' is less than
  // '_', and user_get last.
  const TokenIndex index = index_of({node(1, "user_get"), node(2, "getUser"), node(3, "get_user")});
  EXPECT_EQ(names_of(index.best_matches("user get")),
            (std::vector<std::string>{"getUser", "get_user", "user_get"}));
  const TokenIndex prefixed = index_of({node(1, "getUser2"), node(2, "getUser")});
  // getUser2 tokenizes to get, user2: 1/3 against getUser, still above 0.3.
  EXPECT_EQ(names_of(prefixed.best_matches("getUser")),
            (std::vector<std::string>{"getUser", "getUser2"}));
}

}  // namespace
}  // namespace quor::storage
