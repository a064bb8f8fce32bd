/*
 * Checks the 128-bit decimal, byte and hash helpers, then the Result type with its TRY macros.
 * Decimal text is compared with fixed strings, with a plain digit loop and with its own parse
 * back, so an error shared by writer and parser still shows. The three small functions before the
 * last test exist to give the macros an error to pass on.
 */
#include "common/u128.h"

#include <gtest/gtest.h>

#include <cstring>

#include "common/result.h"

namespace common {
namespace {

TEST(U128Decimal, RoundTripsBoundaryValues) {
  // 18446744073709551615 is the last value written from a single 64-bit word; make_u128(1, 0), one
  // more, is the first that is split into chunks.
  const u128 cases[] = {0, 1, 9, 10, 18446744073709551615ull, make_u128(1, 0), kU128Max};
  for (u128 v : cases) {
    const std::string text = u128_to_decimal(v);
    auto back = u128_from_decimal(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_TRUE(*back == v) << text;
  }
  EXPECT_EQ(u128_to_decimal(kU128Max), "340282366920938463463374607431768211455");
  EXPECT_EQ(u128_to_decimal(make_u128(1, 0)), "18446744073709551616");
}

// The text is made in chunks of 19 digits: values around the chunk edges and
// with zeros inside a chunk match a digit-by-digit conversion.
TEST(U128Decimal, ChunkEdgesMatchDigitByDigit) {
  const auto slow = [](u128 v) {
    std::string s;
    do {
      s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
      v /= 10;
    } while (v != 0);
    return s;
  };
  const u128 ten19 = 10'000'000'000'000'000'000ull;
  // 10^38 still takes two chunks, as its quotient 10^19 fits 64 bits. 3 * 10^38 + 5 * 10^19 + 9
  // takes three: 3, then 5 and 9 each padded to 19 digits.
  const u128 cases[] = {ten19 - 1, ten19, ten19 + 7, ten19 * 7 + 3, ten19 * ten19 - 1, ten19 * ten19,
                        ten19 * ten19 + 1, ten19 * ten19 * 3 + ten19 * 5 + 9, make_u128(0x8000000000000000ull, 1)};
  for (u128 v : cases) EXPECT_EQ(u128_to_decimal(v), slow(v));
}

TEST(U128Decimal, RefusesMalformedText) {
  // The first long number is kU128Max + 1: it passes the check before the multiplication and fails
  // only on adding its last digit. The run of nines fails before a multiplication.
  const char* bad[] = {"", "-1", "+1", " 1", "1 ", "1a", "0x10",
                       "340282366920938463463374607431768211456",
                       "999999999999999999999999999999999999999999"};
  for (const char* text : bad) EXPECT_FALSE(u128_from_decimal(text).has_value()) << text;
  EXPECT_TRUE(*u128_from_decimal("007") == 7);
}

TEST(U128Bytes, LittleEndianLayout) {
  uint8_t buf[16];
  u128_to_le(make_u128(0x0102030405060708ull, 0x090A0B0C0D0E0F10ull), buf);
  const uint8_t want[16] = {0x10, 0x0F, 0x0E, 0x0D, 0x0C, 0x0B, 0x0A, 0x09,
                            0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
  EXPECT_EQ(std::memcmp(buf, want, 16), 0);
  EXPECT_TRUE(u128_from_le(buf) == make_u128(0x0102030405060708ull, 0x090A0B0C0D0E0F10ull));
}

TEST(U128Hash, DiffersInEitherHalf) {
  U128Hash h;
  EXPECT_NE(h(make_u128(0, 1)), h(make_u128(1, 0)));
  EXPECT_NE(h(make_u128(0, 1)), h(make_u128(0, 2)));
}

Result<int, std::string> parse_small(int v) {
  if (v < 0) return fail(std::string("negative"));
  return v * 2;
}

Result<int, std::string> chain(int v) {
  TRY_ASSIGN(int doubled, parse_small(v));
  return doubled + 1;
}

// TRY drops the value and returns only on an error.
Result<void, std::string> check(int v) {
  TRY(parse_small(v));
  return {};
}

TEST(ResultType, PropagatesErrorsAndValues) {
  EXPECT_EQ(chain(3).value(), 7);
  EXPECT_EQ(chain(-1).error(), "negative");
  EXPECT_TRUE(check(1).ok());
  EXPECT_EQ(check(-1).error(), "negative");
  // With equal value and error types, only fail() marks a string as the error.
  Result<std::string, std::string> same_types = fail(std::string("e"));
  EXPECT_FALSE(same_types.ok());
  Result<std::string, std::string> value = std::string("v");
  EXPECT_EQ(*value, "v");
}

}  // namespace
}  // namespace common
