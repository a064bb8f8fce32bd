#include "storage_v2/index/builder.h"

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

NodeLocation loc(u128 id, uint64_t segment, uint32_t index, uint16_t shard) {
  return NodeLocation{id, segment, index, shard};
}

void expect_location(Expect& e, const NodeLocation& l) {
  e.u64(common::u128_low(l.id)).u64(common::u128_high(l.id)).u64(l.segment_id).u32(l.index);
  e.u16(l.shard).u16(0);
}

std::vector<uint8_t> build_ok(const KeyLocations& keys) {
  auto image = L1IndexBuilder::build(keys);
  EXPECT_TRUE(image.ok()) << image.error().message();
  return image.ok() ? image.value() : std::vector<uint8_t>{};
}

const NodeLocation kA = loc(make_u128(0x0102030405060708, 0x1112131415161718), 9, 0, 3);
const NodeLocation kAb1 = loc(make_u128(0, 42), 9, 1, 3);
const NodeLocation kAb2 = loc(common::kU128Max, UINT64_MAX, UINT32_MAX, UINT16_MAX);
const NodeLocation kB = loc(7, 9, 2, 3);

// Keys a, ab and b: sorted by bytes, a prefix before its extensions.
KeyLocations small_fixture() {
  return {{"b", {kB}}, {"ab", {kAb1, kAb2}}, {"a", {kA}}};
}

TEST(L1IndexImage, SmallFixtureByteForByte) {
  Expect e;
  e.text("QIDX").u32(1).u64(4).u32(3).zeros(12);
  e.u32(4).text("aabb");
  e.u32(0).u16(1).u16(0).u32(0).u32(1);  // a
  e.u32(1).u16(2).u16(0).u32(1).u32(2);  // ab: first location = the one of a
  e.u32(3).u16(1).u16(0).u32(3).u32(1);  // b
  for (const NodeLocation& l : {kA, kAb1, kAb2, kB}) expect_location(e, l);

  EXPECT_EQ(build_ok(small_fixture()), e.bytes());
}

TEST(L1IndexImage, EmptyMapIsHeaderAndZeroLengthTable) {
  Expect e;
  e.text("QIDX").u32(1).u64(0).u32(0).zeros(12).u32(0);
  const std::vector<uint8_t> image = build_ok({});
  EXPECT_EQ(image, e.bytes());

  auto index = L1Index::read(image);
  ASSERT_TRUE(index.ok()) << index.error().message();
  EXPECT_EQ(index->key_count(), 0u);
  EXPECT_EQ(index->location_count(), 0u);
  EXPECT_TRUE(index->find("").empty());
}

TEST(L1IndexImage, RoundTripKeepsKeysOrderAndLists) {
  KeyLocations keys = small_fixture();
  keys[""] = {loc(5, 1, 8, 0)};                 // an empty node type is a key too
  keys["\xC3\xA9t\xC3\xA9"] = {loc(6, 1, 9, 0)};  // non-ASCII bytes sort after ASCII
  keys["z"] = {};                                // a key without locations survives

  auto index = L1Index::read(build_ok(keys));
  ASSERT_TRUE(index.ok()) << index.error().message();
  const std::vector<std::string> expected_order = {"", "a", "ab", "b", "z", "\xC3\xA9t\xC3\xA9"};
  ASSERT_EQ(index->key_count(), expected_order.size());
  for (size_t i = 0; i < expected_order.size(); ++i) {
    EXPECT_EQ(index->key(i), expected_order[i]);
    const std::vector<NodeLocation> got(index->locations_of(i).begin(),
                                        index->locations_of(i).end());
    EXPECT_EQ(got, keys[expected_order[i]]) << "key " << expected_order[i];
    const auto found = index->find(expected_order[i]);
    EXPECT_EQ(std::vector<NodeLocation>(found.begin(), found.end()), keys[expected_order[i]]);
  }
  EXPECT_EQ(index->location_count(), 6u);
  EXPECT_TRUE(index->find("aa").empty());
  EXPECT_TRUE(index->find("c").empty());
}

TEST(L1IndexImage, TrailingBytesAreIgnored) {
  std::vector<uint8_t> image = build_ok(small_fixture());
  image.insert(image.end(), {1, 2, 3});
  auto index = L1Index::read(image);
  ASSERT_TRUE(index.ok()) << index.error().message();
  EXPECT_EQ(index->key_count(), 3u);
}

TEST(L1IndexImage, OversizedKeyIsSkippedWithLogLine) {
  const std::string longest(kMaxIndexKeyBytes, 'k');
  const std::string too_long(kMaxIndexKeyBytes + 1, 'x');
  KeyLocations keys = {{too_long, {kA, kB}}, {longest, {kAb1}}, {"a", {kAb2}}};

  testing::internal::CaptureStderr();
  auto image = L1IndexBuilder::build(keys);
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

struct ReadErrorCase {
  const char* label;
  std::vector<uint8_t> image;
  std::string message;
};

TEST(L1IndexRead, ErrorsInCheckOrder) {
  const std::vector<uint8_t> good = build_ok(small_fixture());
  // Offsets in the small fixture: S at 32, keys at 36 (4 bytes), entries at
  // 40 (3 x 16), locations at 88 (4 x 32), end at 216.
  ASSERT_EQ(good.size(), 216u);
  auto with = [&](size_t offset, uint64_t v, int width) {
    std::vector<uint8_t> image = good;
    patch(image, offset, v, width);
    return image;
  };
  const std::string kShort = "failed to fill whole buffer";
  const std::vector<ReadErrorCase> cases = {
      {"empty", {}, "Failed to read index header: " + kShort},
      {"31 bytes", cut(good, 31), "Failed to read index header: " + kShort},
      {"zero magic", with(0, 0, 4), "Not an index file: expected QIDX, got [0, 0, 0, 0]"},
      {"token magic", with(0, 0x4B4F5451, 4),
       "Not an index file: expected QIDX, got [81, 84, 79, 75]"},
      // The version is refused before the string table is looked at.
      {"version 2, cut after header", cut(with(4, 2, 4), 32), "Unsupported index version: 2"},
      {"version 0", with(4, 0, 4), "Unsupported index version: 0"},
      {"32 bytes", cut(good, 32), "Failed to read string table length: " + kShort},
      {"35 bytes", cut(good, 35), "Failed to read string table length: " + kShort},
      {"string table cut", cut(good, 39), "Failed to read string table: " + kShort},
      {"string table length huge", with(32, UINT32_MAX, 4), "Failed to read string table: " + kShort},
      {"first lookup entry cut", cut(good, 41), "Failed to read lookup entry: " + kShort},
      {"last lookup entry cut", cut(good, 87), "Failed to read lookup entry: " + kShort},
      {"key count huge", with(16, UINT32_MAX, 4), "Failed to read lookup entry: " + kShort},
      {"no locations", cut(good, 88), "Failed to read index entry: " + kShort},
      {"cut inside the locations", cut(good, 200), "Failed to read index entry: " + kShort},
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
    ASSERT_EQ(index.locations_of(i).size(), e.location_count);
    uint64_t sum = 0;
    for (const NodeLocation& l : index.locations_of(i)) sum += l.index;
    (void)sum;
    const std::string key(index.key(i));
    (void)index.find(key);
  }
}

TEST(L1IndexRead, EveryByteChangeAndTruncationIsErrorOrValid) {
  const std::vector<uint8_t> good = build_ok(small_fixture());
  for (size_t length = 0; length < good.size(); ++length) {
    auto index = L1Index::read(cut(good, length));
    ASSERT_FALSE(index.ok()) << "truncated to " << length;
    EXPECT_EQ(index.error().kind(), ErrorKind::InvalidFormat);
  }
  for (size_t pos = 0; pos < good.size(); ++pos) {
    std::vector<uint8_t> image = good;
    for (int delta = 1; delta < 256; ++delta) {
      image[pos] = static_cast<uint8_t>(good[pos] + delta);
      auto index = L1Index::read(image);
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
