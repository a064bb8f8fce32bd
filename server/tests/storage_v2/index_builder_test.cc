/*
 * Checks the level-1 index image from both ends: the bytes that building produces for a set of
 * keys with their record positions, and what reading makes of good, cut and altered images. Most
 * tests build an image with build_ok, parse it with L1Index::read and compare the keys, positions
 * and lookups that come back. The three-key fixture is shared by the byte-exact, round-trip and
 * damage tests, and the offsets patched in the damage tests depend on its exact layout. The column
 * tests go straight from a column of keys to an index through a callback that yields the key of
 * one record.
 */
#include "storage_v2/index/builder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "index_test_bytes.h"

namespace quor::storage {
namespace {

using testing_bytes::cut;
using testing_bytes::Expect;
using testing_bytes::patch;

// Distinct and non-zero, so a field left at zero or filled from the other one shows up in the
// comparisons.
constexpr uint64_t kSegment = 9;
constexpr uint16_t kShard = 3;

// A failed build is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
// value. The caller then goes on with an empty image, which the reader rejects as too short for a
// header.
std::vector<uint8_t> build_ok(const KeyRecords& keys, uint64_t segment = kSegment, uint16_t shard = kShard) {
  auto image = L1IndexBuilder::build(segment, shard, keys);
  EXPECT_TRUE(image.ok()) << image.error().message();
  return image.ok() ? image.value() : std::vector<uint8_t>{};
}

using Records = std::vector<uint32_t>;

// Keys a, ab and b: sorted by bytes, a prefix before its extensions; the
// positions of ab out of order and at the 32-bit limit.
KeyRecords small_fixture() {
  return {{"b", {2}}, {"ab", {UINT32_MAX, 1}}, {"a", {0}}};
}

TEST(L1IndexImage, SmallFixtureByteForByte) {
  Expect e;
  e.text("QIDX").u32(2).u64(4).u32(3).u64(kSegment).u16(kShard).u16(0);
  // The string table is the sorted keys joined without separators: a, ab and b give the 4 bytes
  // aabb. Each 16-byte entry below finds its key by offset and length, so ab is offset 1, length
  // 2.
  e.u32(4).text("aabb");
  e.u32(0).u16(1).u16(0).u32(0).u32(1);  // a
  e.u32(1).u16(2).u16(0).u32(1).u32(2);  // ab: first location = the one of a
  e.u32(3).u16(1).u16(0).u32(3).u32(1);  // b
  // One shared array holds the positions of all keys in key order. The list of ab stays as given,
  // UINT32_MAX before 1, so the builder must not sort positions.
  e.u32(0).u32(UINT32_MAX).u32(1).u32(2);

  EXPECT_EQ(build_ok(small_fixture()), e.bytes());
}

// With no keys the image is 36 bytes: the 32-byte header and a string table length of 0.
TEST(L1IndexImage, EmptyMapIsHeaderAndZeroLengthTable) {
  Expect e;
  e.text("QIDX").u32(2).u64(0).u32(0).u64(kSegment).u16(kShard).u16(0).u32(0);
  const std::vector<uint8_t> image = build_ok({});
  EXPECT_EQ(image, e.bytes());

  auto index = L1Index::read(image);
  ASSERT_TRUE(index.ok()) << index.error().message();
  EXPECT_EQ(index->segment_id(), kSegment);
  EXPECT_EQ(index->shard(), kShard);
  EXPECT_EQ(index->key_count(), 0u);
  EXPECT_EQ(index->location_count(), 0u);
  EXPECT_TRUE(index->find("").empty());
}

TEST(L1IndexImage, RoundTripKeepsKeysOrderAndLists) {
  KeyRecords keys = small_fixture();
  keys[""] = {8};                   // an empty node type is a key too
  keys["\xC3\xA9t\xC3\xA9"] = {9};  // non-ASCII bytes sort after ASCII
  keys["z"] = {};                   // a key without locations survives

  // The segment and shard fields are read back at their full widths.
  auto index = L1Index::read(build_ok(keys, UINT64_MAX - 1, UINT16_MAX - 1));
  // The image was a temporary and is gone by now, so the accessors below work only if the index
  // does not point into it.
  ASSERT_TRUE(index.ok()) << index.error().message();
  EXPECT_EQ(index->segment_id(), UINT64_MAX - 1);
  EXPECT_EQ(index->shard(), UINT16_MAX - 1);
  const std::vector<std::string> expected_order = {"", "a", "ab", "b", "z", "\xC3\xA9t\xC3\xA9"};
  ASSERT_EQ(index->key_count(), expected_order.size());
  for (size_t i = 0; i < expected_order.size(); ++i) {
    EXPECT_EQ(index->key(i), expected_order[i]);
    const Records got(index->records_of(i).begin(), index->records_of(i).end());
    EXPECT_EQ(got, keys[expected_order[i]]) << "key " << expected_order[i];
    const auto found = index->find(expected_order[i]);
    EXPECT_EQ(Records(found.begin(), found.end()), keys[expected_order[i]]);
  }
  // One position each for the empty key, a, b and the non-ASCII key, two for ab and none for z.
  EXPECT_EQ(index->location_count(), 6u);
  // The bytes aa do occur at the start of the string table, but across two keys, so a lookup must
  // compare whole keys.
  EXPECT_TRUE(index->find("aa").empty());
  EXPECT_TRUE(index->find("c").empty());
}

// The reader takes its sizes from the counts in the image, not from the length of the buffer.
TEST(L1IndexImage, TrailingBytesAreIgnored) {
  std::vector<uint8_t> image = build_ok(small_fixture());
  image.insert(image.end(), {1, 2, 3});
  auto index = L1Index::read(image);
  ASSERT_TRUE(index.ok()) << index.error().message();
  EXPECT_EQ(index->key_count(), 3u);
}

// An entry stores the key length in 16 bits, so 65535 bytes is the longest key it can describe.
// One byte more drops that key alone, and the build still succeeds.
TEST(L1IndexImage, OversizedKeyIsSkippedWithLogLine) {
  const std::string longest(kMaxIndexKeyBytes, 'k');
  const std::string too_long(kMaxIndexKeyBytes + 1, 'x');
  KeyRecords keys = {{too_long, {0, 2}}, {longest, {1}}, {"a", {3}}};

  testing::internal::CaptureStderr();
  auto image = L1IndexBuilder::build(kSegment, kShard, keys);
  // Fetched before the first assertion, so that capturing ends even when the build failed.
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(image.ok());
  EXPECT_NE(log.find("[quor-server] [index] level-1 index key of 65536 bytes skipped"),
            std::string::npos)
      << log;

  auto index = L1Index::read(image.value());
  ASSERT_TRUE(index.ok()) << index.error().message();
  ASSERT_EQ(index->key_count(), 2u);
  EXPECT_EQ(index->key(0), "a");
  EXPECT_EQ(index->key(1), longest);
  EXPECT_EQ(index->location_count(), 2u);  // the skipped key's locations are not counted
  EXPECT_TRUE(index->find(too_long).empty());
  EXPECT_TRUE(index->find(too_long.substr(0, kMaxIndexKeyBytes - 1)).empty());
}

// The index of a column: each key with its records' positions in record
// order; an empty key is a key unless left out.
TEST(L1IndexColumn, KeysListTheirRecordsInOrder) {
  const std::vector<std::string> column = {"A", "", "B", "A", ""};
  struct Case {
    const char* name;
    uint64_t count;
    bool skip_empty;
    std::vector<std::pair<std::string, Records>> expected;  // in key order
  };
  const Case cases[] = {
      {"empty_is_a_key", 5, false, {{"", {1, 4}}, {"A", {0, 3}}, {"B", {2}}}},
      {"empty_left_out", 5, true, {{"A", {0, 3}}, {"B", {2}}}},
      {"first_records_only", 2, false, {{"", {1}}, {"A", {0}}}},
      {"no_records", 0, false, {}},
  };
  for (const Case& c : cases) {
    // The callback uses at(), so reading a record beyond the column would throw instead of passing
    // unnoticed.
    auto index = index_key_column(
        kSegment, kShard, c.count, [&](uint64_t i) { return std::string_view(column.at(i)); }, c.skip_empty);
    ASSERT_TRUE(index.ok()) << c.name << ": " << index.error().message();
    // A segment without records still gets an index, one with zero keys; an empty optional is kept
    // for segments too large to index.
    ASSERT_TRUE(index->has_value()) << c.name;
    const L1Index& got = **index;
    EXPECT_EQ(got.segment_id(), kSegment) << c.name;
    EXPECT_EQ(got.shard(), kShard) << c.name;
    ASSERT_EQ(got.key_count(), c.expected.size()) << c.name;
    for (size_t k = 0; k < c.expected.size(); ++k) {
      EXPECT_EQ(got.key(k), c.expected[k].first) << c.name;
      const auto records = got.records_of(k);
      EXPECT_EQ(Records(records.begin(), records.end()), c.expected[k].second) << c.name << " key " << k;
    }
  }
}

// A segment whose positions would not fit 4 bytes gets no index, and none of
// its keys is read for one.
TEST(L1IndexColumn, SegmentTooLargeForPositionsGetsNone) {
  // Building it would read 2^32 keys: the first read ends the test instead.
  const auto key_at = [](uint64_t) -> std::string_view { throw std::logic_error("a key was read"); };
  auto index = index_key_column(kSegment, kShard, kMaxIndexedRecords + 1, key_at, false);
  // Being too large is not an error: the result is ok and holds an empty optional.
  ASSERT_TRUE(index.ok()) << index.error().message();
  EXPECT_FALSE(index->has_value());
}

// The message is given without the "Invalid file format: " prefix, which the test adds for each
// case.
struct ReadErrorCase {
  const char* label;
  std::vector<uint8_t> image;
  std::string message;
};

TEST(L1IndexRead, ErrorsInCheckOrder) {
  const std::vector<uint8_t> good = build_ok(small_fixture());
  // Offsets in the small fixture: S at 32, keys at 36 (4 bytes), entries at
  // 40 (3 x 16), locations at 88 (4 x 4), end at 104.
  ASSERT_EQ(good.size(), 104u);
  // Copies the good image and overwrites `width` bytes at `offset`, lowest byte first: 0x4B4F5451
  // is reported as [81, 84, 79, 75].
  auto with = [&](size_t offset, uint64_t v, int width) {
    std::vector<uint8_t> image = good;
    patch(image, offset, v, width);
    return image;
  };
  const std::string kShort = "failed to fill whole buffer";
  // Entry i starts at 40 + 16 * i, with the key offset at +0, key length at +4, first location at
  // +8 and location count at +12. In the last case, first 1 plus count 4294967295 is 2^32, which
  // would wrap to 0 in 32 bits and pass a check against the table of 4, so the bounds need wider
  // arithmetic.
  const std::vector<ReadErrorCase> cases = {
      {"empty", {}, "Failed to read index header: " + kShort},
      {"31 bytes", cut(good, 31), "Failed to read index header: " + kShort},
      {"zero magic", with(0, 0, 4), "Not an index file: expected QIDX, got [0, 0, 0, 0]"},
      {"token magic", with(0, 0x4B4F5451, 4),
       "Not an index file: expected QIDX, got [81, 84, 79, 75]"},
      // The version is refused before the string table is looked at.
      {"version 3, cut after header", cut(with(4, 3, 4), 32), "Unsupported index version: 3"},
      {"version 1 (32-byte locations)", with(4, 1, 4), "Unsupported index version: 1"},
      {"version 0", with(4, 0, 4), "Unsupported index version: 0"},
      {"32 bytes", cut(good, 32), "Failed to read string table length: " + kShort},
      {"35 bytes", cut(good, 35), "Failed to read string table length: " + kShort},
      {"string table cut", cut(good, 39), "Failed to read string table: " + kShort},
      {"string table length huge", with(32, UINT32_MAX, 4), "Failed to read string table: " + kShort},
      {"first lookup entry cut", cut(good, 41), "Failed to read lookup entry: " + kShort},
      {"last lookup entry cut", cut(good, 87), "Failed to read lookup entry: " + kShort},
      {"key count huge", with(16, UINT32_MAX, 4), "Failed to read lookup entry: " + kShort},
      {"no locations", cut(good, 88), "Failed to read index entry: " + kShort},
      {"cut inside the locations", cut(good, 101), "Failed to read index entry: " + kShort},
      {"location count huge", with(8, UINT64_MAX, 8), "Failed to read index entry: " + kShort},
      {"location count 2^59", with(8, uint64_t{1} << 59, 8),
       "Failed to read index entry: " + kShort},
      {"key offset past table", with(40 + 16 * 2, 4, 4),
       "Index key entry 2 lies outside the key-string table (offset 4, length 1, table 4 bytes)"},
      {"key length past table", with(40 + 16 + 4, 0xFFFF, 2),
       "Index key entry 1 lies outside the key-string table (offset 1, length 65535, table 4 "
       "bytes)"},
      {"first location past table", with(40 + 16 * 2 + 8, 4, 4),
       "Index key entry 2 lies outside the location table (first 4, count 1, table 4 locations)"},
      {"location count of key past table", with(40 + 16 + 12, UINT32_MAX, 4),
       "Index key entry 1 lies outside the location table (first 1, count 4294967295, table 4 "
       "locations)"},
  };
  for (const ReadErrorCase& c : cases) {
    auto index = L1Index::read(c.image);
    ASSERT_FALSE(index.ok()) << c.label;
    EXPECT_EQ(index.error().kind(), ErrorKind::InvalidFormat) << c.label;
    EXPECT_EQ(index.error().message(), "Invalid file format: " + c.message) << c.label;
  }
}

// Exercises every accessor of a decoded index, so that a damaged image that
// reads back as valid is shown to stay within its tables.
void walk(const L1Index& index) {
  for (size_t i = 0; i < index.key_count(); ++i) {
    const L1KeyEntry& e = index.entries()[i];
    ASSERT_EQ(index.key(i).size(), e.key_length);
    ASSERT_EQ(index.records_of(i).size(), e.location_count);
    // Summing reads every position, so a list that ran past its table would really be accessed,
    // not just measured.
    uint64_t sum = 0;
    for (const uint32_t record : index.records_of(i)) sum += record;
    (void)sum;
    // The lookup result is not checked: a changed byte may leave the keys unsorted or equal, and
    // then a search need not find this entry.
    const std::string key(index.key(i));
    (void)index.find(key);
  }
}

TEST(L1IndexRead, EveryByteChangeAndTruncationIsErrorOrValid) {
  const std::vector<uint8_t> good = build_ok(small_fixture());
  // Every shorter length must fail, even 103, because the last location ends exactly at the end of
  // the image.
  for (size_t length = 0; length < good.size(); ++length) {
    auto index = L1Index::read(cut(good, length));
    ASSERT_FALSE(index.ok()) << "truncated to " << length;
    EXPECT_EQ(index.error().kind(), ErrorKind::InvalidFormat);
  }
  for (size_t pos = 0; pos < good.size(); ++pos) {
    std::vector<uint8_t> image = good;
    // Deltas 1 to 255 wrap within the byte and so give each value except the original. The image
    // is copied afresh for each position, so just one byte differs at a time.
    for (int delta = 1; delta < 256; ++delta) {
      image[pos] = static_cast<uint8_t>(good[pos] + delta);
      auto index = L1Index::read(image);
      // Some changes still read back as valid, such as another segment id or another position
      // value.
      if (index.ok()) {
        walk(index.value());
      } else {
        EXPECT_EQ(index.error().kind(), ErrorKind::InvalidFormat);
      }
    }
  }
}

}  // namespace
}  // namespace quor::storage
