// Bloom filter, zone map, string table, UTF-8 checks and tag semirings.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "storage_v2/segment/bloom.h"
#include "storage_v2/segment/segment_bytes.h"
#include "storage_v2/segment/string_table.h"
#include "storage_v2/segment/types.h"
#include "storage_v2/segment/zone_map.h"

namespace quor::storage {
namespace {

using common::make_u128;

std::vector<uint8_t> bytes_of(std::initializer_list<uint8_t> b) { return std::vector<uint8_t>(b); }

// The put helpers append integers lowest byte first, so 0x0102 goes in as 02 01. Tests use them to
// spell out sections by hand, which keeps the expected bytes independent of the writers being
// tested.
void put_u16(std::vector<uint8_t>& v, uint16_t x) { v.push_back(x & 0xFF); v.push_back(x >> 8); }
void put_u32(std::vector<uint8_t>& v, uint32_t x) { for (int i = 0; i < 4; ++i) v.push_back((x >> (8 * i)) & 0xFF); }
void put_u64(std::vector<uint8_t>& v, uint64_t x) { for (int i = 0; i < 8; ++i) v.push_back((x >> (8 * i)) & 0xFF); }
// Adds the raw bytes only, with no length and no terminator. A caller that needs a length prefix
// must put it first.
void put_str(std::vector<uint8_t>& v, std::string_view s) { v.insert(v.end(), s.begin(), s.end()); }

// Works for any section type whose write takes a VectorSink. A failed write is recorded without
// stopping, so the caller still receives whatever bytes were written up to then.
template <class T>
std::vector<uint8_t> serialize(const T& section) {
  std::vector<uint8_t> out;
  VectorSink sink(out);
  EXPECT_TRUE(section.write(sink).ok());
  return out;
}

// --- bloom filter -----------------------------------------------------------

TEST(BloomFilter, SizingFromKeyCount) {
  // The sizes follow ten bits a key, rounded up to whole 64-bit words with a minimum of one word.
  // Six keys need 60 bits and fit in 64, seven need 70 and take 128, and 1000 need 10000 and take
  // 157 words, which is 10048 bits.
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 64}, {1, 64}, {6, 64}, {7, 128}, {100, 1024}, {1000, 10048}};
  for (const auto& [count, bits] : cases) {
    const BloomFilter f = BloomFilter::for_keys(count);
    EXPECT_EQ(f.num_bits(), bits) << count;
    EXPECT_EQ(f.words().size(), bits / 64) << count;
    EXPECT_EQ(f.num_hashes(), 7u);
  }
}

TEST(BloomFilter, InsertedIdsArePresentAndSurviveSerialization) {
  BloomFilter f = BloomFilter::for_keys(100);
  std::vector<u128> ids;
  for (uint64_t i = 0; i < 100; ++i) ids.push_back(make_u128(i * 0x9E3779B97F4A7C15ull, i));
  for (u128 id : ids) f.insert(id);
  const std::vector<uint8_t> bytes = serialize(f);
  // The header takes 16 bytes: a 64-bit bit count, a 32-bit probe count and four more bytes. The
  // 1024 bits add 128, for 144 in total.
  ASSERT_EQ(bytes.size(), 16 + 1024 / 8);
  auto parsed = BloomFilter::parse(bytes);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->words(), f.words());
  size_t false_positives = 0;
  for (u128 id : ids) EXPECT_TRUE(parsed->may_contain(id));
  // Inserted ids have low halves 0 to 99 and these start at 1000003, so none of them was inserted
  // and every hit counted here is a false positive.
  for (uint64_t i = 0; i < 1000; ++i) false_positives += parsed->may_contain(make_u128(i, i * 7 + 1000003));
  EXPECT_LT(false_positives, 100u);  // about 1% expected at 10 bits per key
}

TEST(BloomFilter, ProbesUseTheStoredBitCount) {
  // B = 100 is not a multiple of 64; two words hold it and probes wrap at 100.
  std::vector<uint8_t> section;
  put_u64(section, 100);
  put_u32(section, 2);
  // Fills the header up to 16 bytes, after which the bit words begin.
  put_u32(section, 0);
  // id L = 99, H = 0 -> step 1: probes test bits 99 and 0 (100 mod 100).
  put_u64(section, 1);                 // bit 0
  // Bit 99 lies in the second word at position 99 - 64 = 35.
  put_u64(section, uint64_t{1} << 35); // bit 99
  auto f = BloomFilter::parse(section);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->num_bits(), 100u);
  // This tells the stored count from the 128 bits that the words could hold: wrapping at 128 would
  // test bit 100, which is clear, and wrongly answer false. Id 98 below probes bits 98 and 99 and
  // fails on the clear bit 98.
  EXPECT_TRUE(f->may_contain(make_u128(0, 99)));
  EXPECT_FALSE(f->may_contain(make_u128(0, 98)));
}

// Probes reduce positions by multiplication; the remainder must be h mod d
// for every 64-bit h and d, the extremes included, and a parsed filter of an
// odd bit count must answer as the plain modulo formula says.
TEST(BloomFilter, RemainderByReciprocalIsExact) {
  // The fixed divisors sit on and beside powers of two and at both ends of the 64-bit range, where
  // a rounding or carry error in the reciprocal would show first.
  std::vector<uint64_t> divisors = {1, 2, 3, 7, 63, 64, 65, 100, 1000003, (uint64_t{1} << 32) - 1, uint64_t{1} << 32,
                                    (uint64_t{1} << 32) + 1, (uint64_t{1} << 63) - 1, uint64_t{1} << 63,
                                    (uint64_t{1} << 63) + 1, UINT64_MAX - 1, UINT64_MAX};
  // A xorshift generator with a fixed start, so that every run tests the same values. The state
  // must not be zero, because zero would produce only zeros.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  // The random shift of 0 to 63 gives divisors of many bit lengths rather than mostly huge ones.
  // It can shift a value down to 0, which the loop below skips because h % 0 is undefined.
  for (int k = 0; k < 40; ++k) divisors.push_back(next() >> (next() % 64));
  for (const uint64_t d : divisors) {
    if (d == 0) continue;
    const u128 r = BloomFilter::reciprocal_of(d);
    // Values next to multiples of d, where the quotient changes. For large d the sums wrap, as d +
    // 1 does to 0 for UINT64_MAX; that is defined for unsigned values and still gives a valid h.
    for (const uint64_t h : {uint64_t{0}, uint64_t{1}, d - 1, d, d + 1, UINT64_MAX, UINT64_MAX - d, 2 * d}) {
      ASSERT_EQ(BloomFilter::remainder(h, d, r), h % d) << h << " mod " << d;
    }
    for (int k = 0; k < 2000; ++k) {
      const uint64_t h = next();
      ASSERT_EQ(BloomFilter::remainder(h, d, r), h % d) << h << " mod " << d;
    }
  }
  // A filter of 1000003 bits with random words against the formula.
  const uint64_t bits = 1000003;
  std::vector<uint8_t> section;
  put_u64(section, bits);
  put_u32(section, 7);
  put_u32(section, 0);
  // Rounds up to 15626 words, which hold 1000064 bits. The last 61 bits are random too but cannot
  // affect an answer, since each position is below 1000003.
  std::vector<uint64_t> words((bits + 63) / 64);
  for (uint64_t& w : words) w = next() | next();  // about three quarters set
  for (const uint64_t w : words) put_u64(section, w);
  auto f = BloomFilter::parse(section);
  ASSERT_TRUE(f.ok());
  // With three quarters of the bits set, all seven probes hit for about 0.75^7, or 13%, of the
  // ids, so both answers are compared many times.
  for (int k = 0; k < 20000; ++k) {
    const u128 id = make_u128(next(), next());
    // The low half of the id is the first position and the high half is the step. Setting the
    // lowest bit of the step keeps it from being zero, which would make all seven probes test one
    // bit.
    uint64_t h = static_cast<uint64_t>(id);
    const uint64_t step = static_cast<uint64_t>(id >> 64) | 1;
    bool want = true;
    // h wraps at 2^64 and is reduced only afterwards. Adding already reduced remainders would
    // reach different bits once the sum overflows, so this order is part of the formula.
    for (int j = 0; j < 7 && want; ++j, h += step) want = (words[(h % bits) / 64] >> ((h % bits) % 64)) & 1;
    ASSERT_EQ(f->may_contain(id), want) << k;
  }
}

TEST(BloomFilter, ParseErrors) {
  std::vector<uint8_t> zero_bits;
  put_u64(zero_bits, 0);
  // One 64-bit write covers the probe count of 7 and the four zero bytes after it.
  put_u64(zero_bits, 7);
  std::vector<uint8_t> truncated;
  put_u64(truncated, 64);
  // A complete header that promises one word, with no word following.
  put_u64(truncated, 7);
  std::vector<uint8_t> one_word_short = truncated;
  // Changes the low byte of the bit count, turning 64 into 128. Two words are then needed and only
  // the one added next is present.
  one_word_short[0] = 128;
  put_u64(one_word_short, 0);
  std::vector<uint8_t> huge_probes;
  put_u64(huge_probes, 64);
  // The low 32 bits hold the probe count 0xFF000007, which is the 4278190087 of the message. The
  // bit count is valid and its word is supplied, so only the probe count can be refused.
  put_u64(huge_probes, 0xFF000007u);
  put_u64(huge_probes, ~0ull);
  const std::pair<std::vector<uint8_t>, const char*> cases[] = {
      {{}, "Bloom filter too small"},
      {huge_probes, "Bloom filter probe count 4278190087 out of range (at most 64)"},
      {std::vector<uint8_t>(15, 0), "Bloom filter too small"},
      {zero_bits, "Bloom filter has zero bits"},
      {truncated, "Bloom filter data truncated"},
      {one_word_short, "Bloom filter data truncated"},
  };
  for (const auto& [bytes, message] : cases) {
    auto r = BloomFilter::parse(bytes);
    ASSERT_FALSE(r.ok()) << message;
    EXPECT_EQ(r.error().kind(), ErrorKind::InvalidFormat);
    EXPECT_EQ(r.error().message(), std::string("Invalid file format: ") + message);
  }
}

// --- zone map ---------------------------------------------------------------

TEST(ZoneMap, EmptySectionParsesAndExcludesNothing) {
  auto z = ZoneMap::parse(bytes_of({0, 0, 0, 0}));
  ASSERT_TRUE(z.ok());
  EXPECT_EQ(z->field_count(), 0u);
  // A field that the map does not hold rules out nothing: contains answers true unless the field
  // is present and lacks the value.
  EXPECT_TRUE(z->contains("file", "anything"));
  EXPECT_TRUE(z->contains("node_type", ""));
}

TEST(ZoneMap, WritesFieldsAndValuesInByteOrder) {
  ZoneMap z;
  z.add("node_type", "b");
  z.add("file", "\xC3\xA9");  // a byte above 0x7F sorts after ASCII
  z.add("file", "z");
  z.add("file", "za");
  z.add("file", "Z");
  z.add("file", "z");  // duplicate collapses
  // The layout is a 32-bit field count, then for each field a 16-bit name length, the name, a
  // 32-bit value count and the values, each behind its own 16-bit length. Fields are sorted as
  // well: file comes first although node_type was added first.
  std::vector<uint8_t> expected;
  put_u32(expected, 2);
  put_u16(expected, 4); put_str(expected, "file");
  put_u32(expected, 4);
  for (std::string_view v : {"Z", "z", "za", "\xC3\xA9"}) { put_u16(expected, v.size()); put_str(expected, v); }
  put_u16(expected, 9); put_str(expected, "node_type");
  put_u32(expected, 1);
  put_u16(expected, 1); put_str(expected, "b");
  EXPECT_EQ(serialize(z), expected);
  auto parsed = ZoneMap::parse(expected);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(parsed->contains("file", "za"));
  EXPECT_FALSE(parsed->contains("file", "y"));
  EXPECT_FALSE(parsed->contains("node_type", "a"));
  EXPECT_TRUE(parsed->contains("edge_type", "CALLS"));
}

TEST(ZoneMap, FieldOverTenThousandValuesIsDropped) {
  // The limit is inclusive: 10000 distinct values are kept, and one more drops the field.
  for (const size_t count : {size_t{10000}, size_t{10001}}) {
    ZoneMap z;
    z.add("node_type", "FUNCTION");
    for (size_t i = 0; i < count; ++i) z.add("file", "f" + std::to_string(i));
    auto parsed = ZoneMap::parse(serialize(z));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->has_field("file"), count == 10000) << count;
    EXPECT_TRUE(parsed->has_field("node_type"));
    // The dropped field admits even a value that was never added, while the kept one excludes it.
    // The check of f9999 below holds in both cases, once because the value is stored and once
    // because the field is gone.
    EXPECT_EQ(parsed->contains("file", "not-there"), count == 10001) << count;
    EXPECT_TRUE(parsed->contains("file", "f9999"));
  }
}

TEST(ZoneMap, OverlongValueDropsItsFieldInsteadOfCorruptingTheSection) {
  ZoneMap z;
  // Value lengths are stored in 16 bits, at most 65535. Cut to 16 bits, 70000 would become 4464,
  // and a reader would take the rest of the value for the following entries.
  z.add("file", std::string(70000, 'x'));
  z.add("node_type", "MODULE");
  auto parsed = ZoneMap::parse(serialize(z));
  ASSERT_TRUE(parsed.ok());
  EXPECT_FALSE(parsed->has_field("file"));
  EXPECT_TRUE(parsed->contains("file", "other"));
  EXPECT_FALSE(parsed->contains("node_type", "FUNCTION"));
}

TEST(ZoneMap, ParseErrors) {
  std::vector<uint8_t> name_past_end;
  put_u32(name_past_end, 1);
  // Announces a ten-byte name but supplies four bytes.
  put_u16(name_past_end, 10);
  put_str(name_past_end, "file");
  std::vector<uint8_t> no_value_count;
  put_u32(no_value_count, 1);
  put_u16(no_value_count, 4);
  put_str(no_value_count, "file");
  put_u16(no_value_count, 0);  // two of the four count bytes
  std::vector<uint8_t> bad_name;
  put_u32(bad_name, 1);
  put_u16(bad_name, 2);
  put_str(bad_name, "\xFF\xFE");
  put_u32(bad_name, 0);
  std::vector<uint8_t> value_past_end;
  put_u32(value_past_end, 1);
  put_u16(value_past_end, 4);
  put_str(value_past_end, "file");
  put_u32(value_past_end, 1);
  put_u16(value_past_end, 5);
  put_str(value_past_end, "abc");
  std::vector<uint8_t> bad_value = value_past_end;
  // Removes the 16-bit length and the three bytes of "abc", keeping the value count of 1. The new
  // value has a correct length but is a lone continuation byte.
  bad_value.resize(bad_value.size() - 5);
  put_u16(bad_value, 1);
  put_str(bad_value, "\x80");
  std::vector<uint8_t> missing_field;
  // Announces two fields and supplies one, which is complete and has no values.
  put_u32(missing_field, 2);
  put_u16(missing_field, 1);
  put_str(missing_field, "a");
  put_u32(missing_field, 0);
  const std::pair<std::vector<uint8_t>, const char*> cases[] = {
      {{}, "Zone map too small"},
      {bytes_of({1, 0, 0}), "Zone map too small"},
      {name_past_end, "Zone map field truncated"},
      {no_value_count, "Zone map field truncated"},
      {missing_field, "Zone map field truncated"},
      {bad_name, "Zone map contains invalid UTF-8"},
      {value_past_end, "Zone map value truncated"},
      {bad_value, "Zone map contains invalid UTF-8"},
  };
  for (const auto& [bytes, message] : cases) {
    auto r = ZoneMap::parse(bytes);
    ASSERT_FALSE(r.ok()) << message;
    EXPECT_EQ(r.error().message(), std::string("Invalid file format: ") + message);
  }
}

TEST(ZoneMap, LaterFieldOfTheSameNameReplacesTheEarlier) {
  std::vector<uint8_t> b;
  put_u32(b, 2);
  // Two fields share a name and hold one value each. Their values are not merged, so A is excluded
  // after parsing.
  for (std::string_view value : {"A", "B"}) {
    put_u16(b, 4); put_str(b, "file");
    put_u32(b, 1);
    put_u16(b, 1); put_str(b, value);
  }
  b.push_back(0xEE);  // trailing bytes are ignored
  auto z = ZoneMap::parse(b);
  ASSERT_TRUE(z.ok());
  EXPECT_FALSE(z->contains("file", "A"));
  EXPECT_TRUE(z->contains("file", "B"));
}

// --- string table -----------------------------------------------------------

TEST(StringTable, InternSharesEqualStrings) {
  StringTable t;
  // Numbers are given in order of first appearance. A repeated string returns its earlier number,
  // and the empty string takes an entry like any other.
  EXPECT_EQ(t.intern("a").value(), 0u);
  EXPECT_EQ(t.intern("b").value(), 1u);
  EXPECT_EQ(t.intern("a").value(), 0u);
  EXPECT_EQ(t.intern("").value(), 2u);
  EXPECT_EQ(t.size(), 3u);
  std::vector<uint8_t> expected;
  // The entry count and the data size come first, then an offset and length for each string, then
  // the joined data. The empty string points at offset 2, the very end of the data, which is valid
  // for length 0.
  put_u32(expected, 3);
  put_u32(expected, 2);
  put_u32(expected, 0); put_u32(expected, 1);
  put_u32(expected, 1); put_u32(expected, 1);
  put_u32(expected, 2); put_u32(expected, 0);
  put_str(expected, "ab");
  EXPECT_EQ(serialize(t), expected);
  auto parsed = StringTable::parse(expected);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->get(0), "a");
  EXPECT_EQ(parsed->get(1), "b");
  EXPECT_EQ(parsed->get(2), "");
  EXPECT_EQ(parsed->get(3), std::nullopt);
}

// Writes entries as given without checking them against the data, so that tests can describe
// tables with bad bounds.
std::vector<uint8_t> table(std::vector<std::pair<uint32_t, uint32_t>> entries, std::string_view data) {
  std::vector<uint8_t> b;
  put_u32(b, entries.size());
  put_u32(b, data.size());
  for (auto [off, len] : entries) { put_u32(b, off); put_u32(b, len); }
  put_str(b, data);
  return b;
}

TEST(StringTable, ParseErrors) {
  std::vector<uint8_t> entries_short = table({{0, 1}}, "a");
  // The whole table is 17 bytes: 8 of header, 8 of entry and 1 of data. Cutting it at 12 leaves
  // half an entry.
  entries_short.resize(12);
  std::vector<uint8_t> data_short = table({{0, 3}}, "abc");
  data_short.pop_back();
  // The entry {5, 3} ends at 8, one past its seven data bytes. The last two rows hold the same two
  // faults in opposite order, and the message follows whichever comes first.
  const std::pair<std::vector<uint8_t>, const char*> cases[] = {
      {{}, "String table too small"},
      {bytes_of({0, 0, 0, 0, 0, 0, 0}), "String table too small"},
      {entries_short, "String table entries truncated"},
      {data_short, "String table data truncated"},
      {table({{5, 3}}, "abcdefg"), "String table entry out of bounds"},
      {table({{0, 2}}, "\xC3\x28"), "String table contains invalid UTF-8"},
      // A character split by entry boundaries is invalid in each half.
      {table({{0, 1}, {1, 1}}, "\xC3\xA9"), "String table contains invalid UTF-8"},
      // The first failing entry decides.
      {table({{0, 1}, {9, 9}}, "\xFF"), "String table contains invalid UTF-8"},
      {table({{9, 9}, {0, 1}}, "\xFF"), "String table entry out of bounds"},
  };
  for (const auto& [bytes, message] : cases) {
    auto r = StringTable::parse(bytes);
    ASSERT_FALSE(r.ok()) << message;
    EXPECT_EQ(r.error().message(), std::string("Invalid file format: ") + message);
  }
}

TEST(StringTable, EmptyAndOverlappingTablesParse) {
  const std::vector<uint8_t> empty_bytes = table({}, "");
  auto empty = StringTable::parse(empty_bytes);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 0u);
  // A parsed table views its bytes: they live as long as it is read.
  const std::vector<uint8_t> overlapping_bytes = table({{0, 5}, {1, 2}, {5, 0}}, "h\xC3\xA9llo");
  auto overlapping = StringTable::parse(overlapping_bytes);
  ASSERT_TRUE(overlapping.ok());
  EXPECT_EQ(overlapping->get(1), "\xC3\xA9");
  EXPECT_EQ(overlapping->get(2), "");
}

TEST(Utf8, Validation) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"plain ascii text longer than eight bytes", true},
      {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},  // U+10FFFF
      {"\xC0\xAF", false},         // overlong
      {"\xE0\x80\xAF", false},     // overlong
      {"\xED\xA0\x80", false},     // surrogate
      {"\xF4\x90\x80\x80", false}, // above U+10FFFF
      {"\xE2\x82", false},         // truncated
      {"abcdefgh\x80", false},     // stray continuation after an ASCII run
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(std::string_view(text)), valid) << text;
}

// --- tag semirings ----------------------------------------------------------

std::string count_payload(int64_t v) {
  // The string gets its full size first because store_le writes through the pointer into existing
  // bytes.
  std::string s(8, '\0');
  store_le(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}
std::string conf_payload(uint32_t v) {
  std::string s(4, '\0');
  store_le(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}
// Does not check that the payload suits the id; the error cases below depend on building
// mismatched tags.
RecordTag tag(uint16_t id, std::string payload) {
  RecordTag t;
  t.semiring_id = id;
  t.payload = std::move(payload);
  return t;
}

TEST(RecordTagCombine, Semirings) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    RecordTag a, b;
    TagPayload expected;
  };
  // Id 0 drops both payloads. Id 1 adds signed counts and stops at the limits instead of wrapping,
  // while kMin + kMax is an ordinary -1. Id 2 keeps the smaller value, compared as unsigned: a
  // signed comparison would read 0x80000000 as negative and pick it over 0x7FFFFFFF.
  const Case cases[] = {
      {tag(0, ""), tag(0, "ignored"), TagPayload{"", 0}},
      {tag(1, count_payload(5)), tag(1, count_payload(-3)), TagPayload{count_payload(2), 1}},
      {tag(1, count_payload(kMax)), tag(1, count_payload(kMax)), TagPayload{count_payload(kMax), 1}},
      {tag(1, count_payload(kMax)), tag(1, count_payload(1)), TagPayload{count_payload(kMax), 1}},
      {tag(1, count_payload(kMin)), tag(1, count_payload(-1)), TagPayload{count_payload(kMin), 1}},
      {tag(1, count_payload(kMin)), tag(1, count_payload(kMax)), TagPayload{count_payload(-1), 1}},
      {tag(2, conf_payload(0xFFFFFFFF)), tag(2, conf_payload(1)), TagPayload{conf_payload(1), 2}},
      {tag(2, conf_payload(0x80000000)), tag(2, conf_payload(0x7FFFFFFF)), TagPayload{conf_payload(0x7FFFFFFF), 2}},
  };
  for (const Case& c : cases) {
    auto r = RecordTag::combine(c.a, c.b);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a good result.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.expected);
  }
}

TEST(RecordTagCombine, Errors) {
  struct Case {
    RecordTag a, b;
    const char* message;
  };
  // The wrong length may be in either operand. When both are wrong, as with 5 and 1 bytes for id
  // 2, the message reports the first.
  const Case cases[] = {
      // Mixed ids fail before any payload is looked at.
      {tag(1, "x"), tag(2, "yy"), "E-FMT-002: cannot \u2295-fold mixed semiring_ids 1 and 2 for one fact key"},
      {tag(0, ""), tag(1, count_payload(1)), "E-FMT-002: cannot \u2295-fold mixed semiring_ids 0 and 1 for one fact key"},
      {tag(1, "1234567"), tag(1, count_payload(1)),
       "E-FMT-003: malformed tag payload for semiring_id 1: expected 8 bytes for CountTag, got 7"},
      {tag(1, count_payload(1)), tag(1, "123"),
       "E-FMT-003: malformed tag payload for semiring_id 1: expected 8 bytes for CountTag, got 3"},
      {tag(2, "12345"), tag(2, "1"),
       "E-FMT-003: malformed tag payload for semiring_id 2: expected 4 bytes for ConfTag, got 5"},
      {tag(2, conf_payload(1)), tag(2, ""),
       "E-FMT-003: malformed tag payload for semiring_id 2: expected 4 bytes for ConfTag, got 0"},
      {tag(3, ""), tag(3, ""), "E-FMT-001: unknown semiring_id 3 in segment tag block"},
  };
  for (const Case& c : cases) {
    auto r = RecordTag::combine(c.a, c.b);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(DecodeTag, ReadsEntriesAndRefusesBadOnes) {
  // Two records: tag index at 0, payload area at 16.
  std::vector<uint8_t> image;
  // An index entry is eight bytes: a 16-bit semiring id, a 16-bit payload length and a 32-bit
  // offset counted from the payload area. Record 0 therefore reads bytes 16 to 23, the 42 written
  // below.
  put_u16(image, 1); put_u16(image, 8); put_u32(image, 0);
  put_u16(image, 7); put_u16(image, 0); put_u32(image, 0);
  put_u64(image, 42);
  auto first = decode_tag(image, 0, 16, 0);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->semiring_id, 1);
  EXPECT_EQ(first->payload, count_payload(42));
  auto unknown = decode_tag(image, 0, 16, 1);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().kind(), ErrorKind::UnknownSemiringId);
  EXPECT_EQ(unknown.error().message(), "E-FMT-001: unknown semiring_id 7 in segment tag block");
  // The image is 24 bytes long, and eight payload bytes from 17 would end at 25.
  EXPECT_EQ(decode_tag(image, 0, 17, 0).error().kind(), ErrorKind::InvalidFormat);  // payload past the end
  // Entry 3 would start at 24, exactly the end of the image.
  EXPECT_EQ(decode_tag(image, 0, 16, 3).error().kind(), ErrorKind::InvalidFormat);  // entry past the end
  // The entry position computed from these values exceeds 64 bits, and the call must still return
  // an error rather than read from a wrapped position.
  EXPECT_EQ(decode_tag(image, UINT64_MAX, 16, UINT64_MAX).error().kind(), ErrorKind::InvalidFormat);
}

}  // namespace
}  // namespace quor::storage
