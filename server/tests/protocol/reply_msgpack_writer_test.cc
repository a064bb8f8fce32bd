// Shortest forms of the MessagePack writer at every boundary, checked
// against hand-written bytes and against libmsgpack-cxx as an oracle.
#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "protocol/msgpack_writer.h"
#include "reply_test_bytes.h"

// The out-of-memory test asks for an impossible buffer; under
// AddressSanitizer that must fail as a null result, as it does in libc.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace quor::protocol {
namespace {

using testing::B;
using testing::Bytes;
using testing::operator+;
using testing::hex;

// Each call uses a fresh writer with its default capacity and limit, so results do not affect each
// other. A failed finish() is a non-fatal failure and gives empty Bytes.
Bytes encode(const std::function<void(MsgpackWriter&)>& write) {
  MsgpackWriter w;
  write(w);
  auto out = w.finish();
  EXPECT_TRUE(out.ok());
  return out.ok() ? out->to_vector() : Bytes{};
}

struct UintCase {
  uint64_t value;
  Bytes bytes;
};

TEST(MsgpackWriterTest, UnsignedIntegersTakeTheShortestForm) {
  // The values sit in pairs on both sides of each change of form: 127/128, 255/256, 65535/65536
  // and 2^32 - 1/2^32. Multi-byte values are big-endian, so 300 = 0x012c is 0xcd 0x01 0x2c, and
  // 70000 = 0x11170 is padded to four bytes.
  const UintCase cases[] = {
      {0, B({0x00})},
      {5, B({0x05})},
      {127, B({0x7f})},
      {128, B({0xcc, 0x80})},
      {255, B({0xcc, 0xff})},
      {256, B({0xcd, 0x01, 0x00})},
      {300, B({0xcd, 0x01, 0x2c})},
      {65535, B({0xcd, 0xff, 0xff})},
      {65536, B({0xce, 0x00, 0x01, 0x00, 0x00})},
      {70000, B({0xce, 0x00, 0x01, 0x11, 0x70})},
      {4294967295ULL, B({0xce, 0xff, 0xff, 0xff, 0xff})},
      {4294967296ULL, B({0xcf, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00})},
      {UINT64_MAX, B({0xcf, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(encode([&](MsgpackWriter& w) { w.write_uint(c.value); })), hex(c.bytes))
        << c.value;
  }
}

struct IntCase {
  int64_t value;
  Bytes bytes;
};

TEST(MsgpackWriterTest, SignedIntegersTakeTheShortestForm) {
  // Non-negative values take the unsigned forms even through write_int: 128 is 0xcc 0x80, one byte
  // shorter than a signed 16-bit form. Negative values down to -32 are a single byte, their own
  // two's complement, so -32 is 0xe0. From -33 on a marker is needed, and the width grows after
  // -128, -32768 and INT32_MIN.
  const IntCase cases[] = {
      {1, B({0x01})},
      {127, B({0x7f})},
      {128, B({0xcc, 0x80})},
      {-1, B({0xff})},
      {-32, B({0xe0})},
      {-33, B({0xd0, 0xdf})},
      {-128, B({0xd0, 0x80})},
      {-129, B({0xd1, 0xff, 0x7f})},
      {-32768, B({0xd1, 0x80, 0x00})},
      {-32769, B({0xd2, 0xff, 0xff, 0x7f, 0xff})},
      {INT32_MIN, B({0xd2, 0x80, 0x00, 0x00, 0x00})},
      {int64_t{INT32_MIN} - 1, B({0xd3, 0xff, 0xff, 0xff, 0xff, 0x7f, 0xff, 0xff, 0xff})},
      {INT64_MIN, B({0xd3, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})},
      {INT64_MAX, B({0xcf, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(encode([&](MsgpackWriter& w) { w.write_int(c.value); })), hex(c.bytes))
        << c.value;
  }
}

// A float must not shrink to an integer when its value is whole, or a reader would see the type of
// a field change with its value. So 3.0f takes five bytes, 0xca and the big-endian IEEE 754 bits
// 0x40400000, where the integer 3 would take one.
TEST(MsgpackWriterTest, FloatsKeepTheirWidthForWholeNumbersAndZero) {
  EXPECT_EQ(hex(encode([](MsgpackWriter& w) { w.write_f32(0.0f); })),
            hex(B({0xca, 0x00, 0x00, 0x00, 0x00})));
  EXPECT_EQ(hex(encode([](MsgpackWriter& w) { w.write_f32(42.5f); })),
            hex(B({0xca, 0x42, 0x2a, 0x00, 0x00})));
  EXPECT_EQ(hex(encode([](MsgpackWriter& w) { w.write_f32(3.0f); })),
            hex(B({0xca, 0x40, 0x40, 0x00, 0x00})));
  EXPECT_EQ(hex(encode([](MsgpackWriter& w) { w.write_f64(1.0); })),
            hex(B({0xcb, 0x3f, 0xf0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})));
  EXPECT_EQ(hex(encode([](MsgpackWriter& w) { w.write_f64(1.5); })),
            hex(B({0xcb, 0x3f, 0xf8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00})));
}

// All three go into one writer, which also shows that values follow each other in call order with
// nothing between them.
TEST(MsgpackWriterTest, NilAndBooleans) {
  EXPECT_EQ(hex(encode([](MsgpackWriter& w) {
              w.write_nil();
              w.write_bool(false);
              w.write_bool(true);
            })),
            hex(B({0xc0, 0xc2, 0xc3})));
}

// Shared by the string and array tables; the map headers are derived from the array ones.
struct HeaderCase {
  size_t length;
  Bytes header;
};

TEST(MsgpackWriterTest, StrHeadersAtEveryBoundary) {
  // Strings have four header forms: one byte up to 31, then 0xd9, 0xda and 0xdb with a length of
  // one, two and four bytes. Length 32 is the first that needs a marker, 0xd9 0x20.
  const HeaderCase cases[] = {
      {0, B({0xa0})},
      {15, B({0xaf})},
      {16, B({0xb0})},
      {31, B({0xbf})},
      {32, B({0xd9, 0x20})},
      {255, B({0xd9, 0xff})},
      {256, B({0xda, 0x01, 0x00})},
      {65535, B({0xda, 0xff, 0xff})},
      {65536, B({0xdb, 0x00, 0x01, 0x00, 0x00})},
  };
  for (const auto& c : cases) {
    const std::string text(c.length, 'x');
    const Bytes out = encode([&](MsgpackWriter& w) { w.write_str(text); });
    // Must stop the test on a wrong size, since the slices below assume that the header and the
    // whole text are there.
    ASSERT_EQ(out.size(), c.header.size() + c.length) << c.length;
    EXPECT_EQ(hex(Bytes(out.begin(), out.begin() + c.header.size())), hex(c.header)) << c.length;
    EXPECT_EQ(std::string(out.begin() + c.header.size(), out.end()), text);
  }
}

TEST(MsgpackWriterTest, ArrayAndMapHeadersAtEveryBoundary) {
  // Arrays have no 8-bit form and only 4 bits of length in the one-byte header. They go from 0x9f
  // at 15 straight to the three-byte 0xdc 0x00 0x10 at 16, and the 31/32 and 255/256 steps that
  // matter for strings change nothing here.
  const HeaderCase arrays[] = {
      {0, B({0x90})},
      {15, B({0x9f})},
      {16, B({0xdc, 0x00, 0x10})},
      {31, B({0xdc, 0x00, 0x1f})},
      {32, B({0xdc, 0x00, 0x20})},
      {255, B({0xdc, 0x00, 0xff})},
      {256, B({0xdc, 0x01, 0x00})},
      {65535, B({0xdc, 0xff, 0xff})},
      {65536, B({0xdd, 0x00, 0x01, 0x00, 0x00})},
  };
  for (const auto& c : arrays) {
    // Only the header is written, with no elements after it, and finish() still succeeds: the
    // writer does not check that the announced elements follow.
    EXPECT_EQ(hex(encode([&](MsgpackWriter& w) { w.write_array_header(c.length); })),
              hex(c.header))
        << c.length;
    // Map and array headers differ only in the first byte, and the length bytes are the same. So
    // 0x9f becomes 0x8f at 15, 0xdc becomes 0xde at 16 and 0xdd becomes 0xdf at 65536.
    Bytes map_header = c.header;
    map_header[0] = c.length <= 15 ? static_cast<uint8_t>(0x80 | c.length)
                    : c.length <= 65535 ? 0xde : 0xdf;
    EXPECT_EQ(hex(encode([&](MsgpackWriter& w) { w.write_map_header(c.length); })),
              hex(map_header))
        << c.length;
  }
}

// libmsgpack-cxx packs integers, strings and containers in their shortest
// forms too; it serves as an independent oracle over a sweep of values.
TEST(MsgpackWriterTest, AgreesWithLibmsgpackOnIntegerAndLengthSweeps) {
  std::vector<int64_t> signed_values;
  // Takes each power of two from 2^0 to 2^62 with its neighbours and their negatives, which covers
  // each border between forms. 2^63 does not fit int64_t, so the shift stops at 62 and the two
  // extremes are added by hand. Small values occur more than once, which does no harm.
  for (int shift = 0; shift < 63; ++shift) {
    const int64_t p = int64_t{1} << shift;
    for (int64_t v : {p - 1, p, p + 1, -p + 1, -p, -p - 1}) signed_values.push_back(v);
  }
  signed_values.push_back(INT64_MIN);
  signed_values.push_back(INT64_MAX);
  for (int64_t v : signed_values) {
    msgpack::sbuffer expected;
    msgpack::packer<msgpack::sbuffer>(expected).pack_int64(v);
    const Bytes ours = encode([&](MsgpackWriter& w) { w.write_int(v); });
    EXPECT_EQ(hex(ours), hex(Bytes(expected.data(), expected.data() + expected.size()))) << v;
  }
  // The unsigned sweep goes one power further, to 2^63, where p + 1 still fits uint64_t. At shift
  // 0, p - 1 is 0 and does not wrap.
  for (int shift = 0; shift < 64; ++shift) {
    const uint64_t p = uint64_t{1} << shift;
    for (uint64_t v : {p - 1, p, p + 1}) {
      msgpack::sbuffer expected;
      msgpack::packer<msgpack::sbuffer>(expected).pack_uint64(v);
      const Bytes ours = encode([&](MsgpackWriter& w) { w.write_uint(v); });
      EXPECT_EQ(hex(ours), hex(Bytes(expected.data(), expected.data() + expected.size()))) << v;
    }
  }
  for (uint32_t n : {0u, 1u, 15u, 16u, 31u, 32u, 255u, 256u, 65535u, 65536u, 70000u}) {
    msgpack::sbuffer expected;
    msgpack::packer<msgpack::sbuffer> packer(expected);
    // The three headers go into one buffer in the order string, array, map; the bytes of the
    // writer are put together in the same order below.
    packer.pack_str(n);
    packer.pack_array(n);
    packer.pack_map(n);
    // The oracle's pack_str writes only the header, so the body is cut off.
    Bytes ours = encode([&](MsgpackWriter& w) { w.write_str(std::string(n, 'y')); });
    // The body is the last n bytes, so shrinking by n leaves exactly the string header. This has
    // to happen before the other headers are appended.
    ours.resize(ours.size() - n);
    ours = ours + encode([&](MsgpackWriter& w) {
      w.write_array_header(n);
      w.write_map_header(n);
    });
    EXPECT_EQ(hex(ours), hex(Bytes(expected.data(), expected.data() + expected.size())))
        << n;
  }
  // Only fractional values: libmsgpack-cxx packs whole floats as integers,
  // which the replies must not do (checked by hand above).
  for (double v : {1.5, -2.25, 0.1, 1e300, std::numeric_limits<double>::infinity()}) {
    // 1e300 and infinity are too large for any 64-bit integer, so the oracle keeps them as floats
    // too.
    msgpack::sbuffer expected;
    msgpack::packer<msgpack::sbuffer>(expected).pack_double(v);
    EXPECT_EQ(hex(encode([&](MsgpackWriter& w) { w.write_f64(v); })),
              hex(Bytes(expected.data(), expected.data() + expected.size())))
        << v;
    // Both sides narrow the value with the same cast, so the rounding of 0.1 to 32 bits cannot
    // cause a difference.
    msgpack::sbuffer expected32;
    msgpack::packer<msgpack::sbuffer>(expected32).pack_float(static_cast<float>(v));
    EXPECT_EQ(hex(encode([&](MsgpackWriter& w) { w.write_f32(static_cast<float>(v)); })),
              hex(Bytes(expected32.data(), expected32.data() + expected32.size())))
        << v;
  }
}

TEST(MsgpackWriterTest, GrowsPastItsInitialCapacity) {
  // The first string already outgrows a capacity of one byte, so earlier bytes have to survive
  // repeated growth. Each string takes 3 + 1000 bytes; the numbers take 1 byte for 0 and 3 for
  // each of the other 49, which makes 50298 bytes in all.
  MsgpackWriter w(1);
  const std::string text(1000, 'z');
  for (int i = 0; i < 50; ++i) {
    w.write_uint(static_cast<uint64_t>(i) * 1000);
    w.write_str(text);
  }
  // Has to be read before finish(), which resets the size to 0.
  const size_t written = w.size();
  auto out = w.finish();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->size(), written);
  EXPECT_EQ(w.size(), 0u);  // finish() hands the buffer over
  // unpack() moves the offset past the object it has read, so successive calls walk the buffer in
  // the order of the writes, a number and then a string.
  size_t offset = 0;
  for (uint64_t i = 0; i < 50; ++i) {
    msgpack::object_handle number =
        msgpack::unpack(reinterpret_cast<const char*>(out->data()), out->size(), offset);
    EXPECT_EQ(number.get().as<uint64_t>(), i * 1000);
    msgpack::object_handle str =
        msgpack::unpack(reinterpret_cast<const char*>(out->data()), out->size(), offset);
    EXPECT_EQ(str.get().as<std::string>(), text);
  }
  // No bytes are left over after the last string.
  EXPECT_EQ(offset, out->size());
}

TEST(MsgpackWriterTest, OutputOfExactlyTheLimitIsAccepted) {
  // The arguments are the initial capacity and the limit. Starting at 4 makes the buffer grow on
  // its way to 10, so the growth must not refuse a size that exactly meets the limit.
  MsgpackWriter w(4, 10);
  w.write_str("123456789");  // 1 header byte + 9
  auto out = w.finish();
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->size(), 10u);
}

TEST(MsgpackWriterTest, OutputAboveTheLimitFailsNamingTheFullSizeAndTheLimit) {
  MsgpackWriter w(4, 10);
  w.write_str("1234567890");  // 11 bytes: over the limit
  w.write_str(std::string(100, 'q'));  // 2 + 100 more, counted but not stored
  // 11 for the first string and 2 + 100 for the second. Counting goes on after the limit is
  // passed, so that the error can name the size of the whole reply and not just the point where it
  // stopped fitting.
  EXPECT_EQ(w.size(), 113u);
  // The failure can be seen before finish(), so a caller may give up early on a long reply.
  EXPECT_FALSE(w.status().ok());
  auto out = w.finish();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().kind(), ErrorKind::Serialization);
  EXPECT_THAT(out.error().message(),
              ::testing::HasSubstr("reply of 113 bytes exceeds the frame limit of 10 bytes"));
}

TEST(MsgpackWriterTest, MemoryThatCannotBeHadIsReportedWithNoBytes) {
  // No address space can provide 2^62 bytes, so the allocation fails. The constructor and the
  // writes do not report it; the error comes out of finish().
  MsgpackWriter w(size_t{1} << 62);
  w.write_str("lost");
  // The size is still counted, 1 header byte and 4 of text, although nothing could be stored.
  EXPECT_EQ(w.size(), 5u);
  auto out = w.finish();
  ASSERT_FALSE(out.ok());
  // The kind differs from the Serialization error of an oversized reply, so callers can tell lack
  // of memory from a reply that is too long.
  EXPECT_EQ(out.error().kind(), ErrorKind::Io);
  EXPECT_THAT(out.error().message(), ::testing::HasSubstr("out of memory"));
}

// A default string_view has a null data pointer and length 0. The writer must cope with that
// pointer and emit just the header of an empty string.
TEST(MsgpackWriterTest, EmptyTextWithoutStorageIsWritten) {
  EXPECT_EQ(hex(encode([](MsgpackWriter& w) { w.write_str(std::string_view{}); })),
            hex(B({0xa0})));
}

}  // namespace
}  // namespace quor::protocol
