// The MessagePack pull reader against libmsgpack-cxx as an independent
// encoder and decoder, and the text renderings used by decoding errors.
#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/msgpack_reader.h"
#include "protocol/request_attr_query.h"
#include "protocol/request_text.h"

namespace quor::protocol {
namespace {

// Takes the size explicitly because encodings contain zero bytes: uint 16 with value 5 is cd 00
// 05.
std::string bytes_of(const msgpack::sbuffer& b) { return std::string(b.data(), b.size()); }

// --- integer widths ------------------------------------------------------------

struct WidthCase {
  const char* name;
  // A plain function pointer is enough because the lambdas in the table capture nothing; their
  // `auto&` parameter is deduced from this signature.
  void (*pack)(msgpack::packer<msgpack::sbuffer>&);
  TokenType type;
  // Bits of the encoding on the wire, not the fewest that would hold the value; a fixint counts as
  // 8.
  uint8_t width;
  // Signed for all rows; the test casts it to uint64_t for UInt rows, whose values are not
  // negative.
  int64_t value;
};

// `pack` chooses the shortest encoding, while the pack_fix calls force one, so 5 can be sent in
// each width. Type follows the encoding and not the sign: 7 sent as int 8 stays Int. The first two
// rows write cc 05 and 05, and both must give UInt of width 8.
const WidthCase kWidthCases[] = {
    {"positive fixint", [](auto& p) { p.pack_fix_uint8(5), (void)0; }, TokenType::UInt, 8, 5},
    {"positive fixint via pack", [](auto& p) { p.pack(uint8_t{5}); }, TokenType::UInt, 8, 5},
    {"uint 8", [](auto& p) { p.pack_fix_uint8(200); }, TokenType::UInt, 8, 200},
    {"uint 16", [](auto& p) { p.pack_fix_uint16(5); }, TokenType::UInt, 16, 5},
    {"uint 32", [](auto& p) { p.pack_fix_uint32(5); }, TokenType::UInt, 32, 5},
    {"uint 64", [](auto& p) { p.pack_fix_uint64(5); }, TokenType::UInt, 64, 5},
    {"negative fixint", [](auto& p) { p.pack(int8_t{-3}); }, TokenType::Int, 8, -3},
    {"int 8", [](auto& p) { p.pack_fix_int8(-100); }, TokenType::Int, 8, -100},
    {"int 8 positive", [](auto& p) { p.pack_fix_int8(7); }, TokenType::Int, 8, 7},
    {"int 16", [](auto& p) { p.pack_fix_int16(-300); }, TokenType::Int, 16, -300},
    {"int 32", [](auto& p) { p.pack_fix_int32(-70000); }, TokenType::Int, 32, -70000},
    {"int 64", [](auto& p) { p.pack_fix_int64(std::numeric_limits<int64_t>::min()); },
     TokenType::Int, 64, std::numeric_limits<int64_t>::min()},
};

TEST(MsgpackReader, KeepsIntegerWidths) {
  for (const auto& c : kWidthCases) {
    SCOPED_TRACE(c.name);
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> p(&buf);
    c.pack(p);
    const std::string bytes = bytes_of(buf);
    MsgpackReader r(bytes);
    auto t = r.next();
    ASSERT_TRUE(t.ok()) << t.error().text;
    EXPECT_EQ(t->type, c.type);
    EXPECT_EQ(t->width, c.width);
    // Unsigned and signed values sit in separate token fields, so the type decides which one is
    // compared.
    if (c.type == TokenType::UInt) {
      EXPECT_EQ(t->uint, static_cast<uint64_t>(c.value));
    } else {
      EXPECT_EQ(t->sint, c.value);
    }
    // Nothing may be left over: a reader that took too few bytes for the width would leave some
    // here.
    EXPECT_EQ(r.remaining(), 0u);
  }
}

// --- random values against the libmsgpack-cxx decoder ------------------------------

void pack_random(msgpack::packer<msgpack::sbuffer>& p, std::mt19937_64& rng, int depth) {
  // Kinds 9 and 10 are the containers. Past depth 4 the draw is limited to 0 to 8, which ends the
  // recursion: starting from depth 0, at most five containers nest. The container cases must
  // therefore keep the highest numbers.
  const int kind = static_cast<int>(rng() % (depth > 4 ? 9 : 11));
  switch (kind) {
    case 0: p.pack_nil(); break;
    case 1: rng() % 2 ? p.pack_true() : p.pack_false(); break;
    // A random shift of 0 to 63 bits spreads the values over all magnitudes; without it nearly all
    // would need uint 64.
    case 2: p.pack(static_cast<uint64_t>(rng() >> (rng() % 64))); break;
    // Shifting by at least 1 keeps the value within int64_t, and negating before subtracting 1
    // avoids overflow: 0 gives -1, and the largest, 2^63 - 1, gives exactly the int64_t minimum.
    case 3: p.pack(-static_cast<int64_t>(rng() >> (1 + rng() % 63)) - 1); break;
    case 4: p.pack(std::ldexp(static_cast<double>(rng() % 1000000) - 500000.0, static_cast<int>(rng() % 80) - 40)); break;
    case 5: p.pack(static_cast<float>(rng() % 1000) / 8.0f); break;
    case 6: {
      // Lengths 0 to 39 fall on both sides of 31, the longest fixstr.
      std::string s(rng() % 40, 'a');
      for (char& c : s) c = static_cast<char>('a' + rng() % 26);
      p.pack(s);
      break;
    }
    case 7: {
      // Lengths 0 to 299 fall on both sides of 255, where bin 8 gives way to bin 16. The bytes are
      // arbitrary, since bin need not be text.
      std::string s(rng() % 300, '\0');
      for (char& c : s) c = static_cast<char>(rng());
      p.pack_bin(static_cast<uint32_t>(s.size()));
      p.pack_bin_body(s.data(), static_cast<uint32_t>(s.size()));
      break;
    }
    case 8: {
      const char body[3] = {1, 2, 3};
      // Three bytes match none of the fixext sizes 1, 2, 4, 8 and 16, so this is written as ext 8
      // with a length byte.
      p.pack_ext(3, static_cast<int8_t>(rng() % 100));
      p.pack_ext_body(body, 3);
      break;
    }
    case 9: {
      // Up to 19 elements, so some arrays exceed the 15 that a fixarray header can announce.
      const uint32_t n = static_cast<uint32_t>(rng() % 20);
      p.pack_array(n);
      for (uint32_t i = 0; i < n; ++i) pack_random(p, rng, depth + 1);
      break;
    }
    default: {
      const uint32_t n = static_cast<uint32_t>(rng() % 20);
      p.pack_map(n);
      // A map of n pairs is 2n values in a row, key before value. Keys are random too and may
      // themselves be containers.
      for (uint32_t i = 0; i < 2 * n; ++i) pack_random(p, rng, depth + 1);
      break;
    }
  }
}

// Walks one value with our reader and compares it with the oracle's object.
void expect_same(MsgpackReader& r, const msgpack::object& o) {
  // For a container `next` yields only the header with its count; the elements come from later
  // calls. The recursion below therefore has to consume them in wire order, or each later
  // comparison would be off.
  auto t = r.next();
  ASSERT_TRUE(t.ok()) << t.error().text;
  switch (o.type) {
    case msgpack::type::NIL: EXPECT_EQ(t->type, TokenType::Nil); break;
    case msgpack::type::BOOLEAN:
      ASSERT_EQ(t->type, TokenType::Bool);
      EXPECT_EQ(t->boolean, o.via.boolean);
      break;
    case msgpack::type::POSITIVE_INTEGER:
      // The oracle folds non-negative signed encodings into this type.
      if (t->type == TokenType::Int) {
        EXPECT_EQ(static_cast<uint64_t>(t->sint), o.via.u64);
      } else {
        ASSERT_EQ(t->type, TokenType::UInt);
        EXPECT_EQ(t->uint, o.via.u64);
      }
      break;
    case msgpack::type::NEGATIVE_INTEGER:
      ASSERT_EQ(t->type, TokenType::Int);
      EXPECT_EQ(t->sint, o.via.i64);
      break;
    case msgpack::type::FLOAT32:
      ASSERT_EQ(t->type, TokenType::Float32);
      // Both float widths arrive in `real` as a double, and only the token type tells them apart.
      EXPECT_EQ(t->real, o.via.f64);
      break;
    case msgpack::type::FLOAT64:
      ASSERT_EQ(t->type, TokenType::Float64);
      EXPECT_EQ(t->real, o.via.f64);
      break;
    case msgpack::type::STR:
      ASSERT_EQ(t->type, TokenType::Str);
      EXPECT_EQ(t->bytes, std::string_view(o.via.str.ptr, o.via.str.size));
      break;
    case msgpack::type::BIN:
      ASSERT_EQ(t->type, TokenType::Bin);
      EXPECT_EQ(t->bytes, std::string_view(o.via.bin.ptr, o.via.bin.size));
      break;
    case msgpack::type::EXT:
      ASSERT_EQ(t->type, TokenType::Ext);
      EXPECT_EQ(t->ext_type, o.via.ext.type());
      // The oracle stores the type byte in front of the body; `data()` steps over it and `size`
      // leaves it out, so this compares the body alone.
      EXPECT_EQ(t->bytes, std::string_view(o.via.ext.data(), o.via.ext.size));
      break;
    case msgpack::type::ARRAY:
      ASSERT_EQ(t->type, TokenType::Array);
      // A fatal check, since with a different count the two sides would no longer be at the same
      // element.
      ASSERT_EQ(t->count, o.via.array.size);
      for (uint32_t i = 0; i < o.via.array.size; ++i) expect_same(r, o.via.array.ptr[i]);
      break;
    case msgpack::type::MAP:
      ASSERT_EQ(t->type, TokenType::Map);
      ASSERT_EQ(t->count, o.via.map.size);
      for (uint32_t i = 0; i < o.via.map.size; ++i) {
        expect_same(r, o.via.map.ptr[i].key);
        expect_same(r, o.via.map.ptr[i].val);
      }
      break;
  }
}

TEST(MsgpackReader, AgreesWithLibmsgpackOnRandomValues) {
  // A fixed seed makes each run pack the same values, so a failure can be repeated.
  std::mt19937_64 rng(20261215);
  for (int i = 0; i < 300; ++i) {
    msgpack::sbuffer buf;
    msgpack::packer<msgpack::sbuffer> p(&buf);
    pack_random(p, rng, 0);
    const std::string bytes = bytes_of(buf);
    // The handle owns the memory of the object tree, so it must stay in scope while `expect_same`
    // walks it.
    const msgpack::object_handle oh = msgpack::unpack(bytes.data(), bytes.size());
    MsgpackReader r(bytes);
    expect_same(r, oh.get());
    EXPECT_EQ(r.remaining(), 0u);
    // A second reader starts again from the first byte: skipping must end where the token by token
    // walk ended. The limit of 1024 is far above the nesting that `pack_random` produces.
    MsgpackReader skipper(bytes);
    ASSERT_TRUE(skipper.skip_value(1024).ok());
    EXPECT_EQ(skipper.remaining(), 0u);
  }
}

// --- truncation and reserved marker texts ------------------------------------------

TEST(MsgpackReader, ErrorTexts) {
  // Which text appears depends on where the bytes run out. This one means that not even the first
  // byte of a value is there.
  const std::string marker = "IO error while reading marker: failed to fill whole buffer";
  // For a number, a length or an ext type byte that is cut short, and also for a fixext without
  // its full body.
  const std::string data = "IO error while reading data: failed to fill whole buffer";
  // For a body shorter than the length that was read: a5 announces 5 bytes, but only "abc"
  // follows.
  const std::string eof = "IO error while reading data: unexpected end of file";
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", marker},
      {"\xcc", data},
      {std::string("\xcd\x00", 2), data},
      {"\xcb\x01\x02", data},
      {"\xca", data},
      {"\xd9", data},
      {"\xda\x00", data},
      {"\xa5" "abc", eof},
      {std::string("\xc4\x03\x00", 3), eof},
      {std::string("\xdb\x00\x00\x00\x10", 5), eof},
      {"\xc7\x05", data},  // ext 8 without its type byte
      {std::string("\xc7\x05\x01\x00", 4), eof},
      {"\xd6\x01\x00", data},  // fixext 4 short of data
      {"\xdc\x00", data},
      {"\xdf\x00\x00", data},
      {"\xc1", "wrong msgpack marker Reserved"},
  };
  for (const auto& c : cases) {
    // Prints the bytes in escaped form, as many of them are not readable text.
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    MsgpackReader r(c.bytes);
    auto t = r.next();
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().text, c.text);
  }
}

TEST(MsgpackReader, SkipAppliesTheNestingCounter) {
  // A counter of N admits N - 1 nested containers: entering one while the
  // counter stands at 1 fails.
  const std::string three = "\x91\x91\x90";
  MsgpackReader ok3(three);
  EXPECT_TRUE(ok3.skip_value(4).ok());
  MsgpackReader bad3(three);
  auto st = bad3.skip_value(3);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "depth limit exceeded");
  const std::string deep = std::string(5000, '\x91') + "\x90";
  MsgpackReader unlimited(deep);
  // A counter of 0 sets no limit: all 5001 nested arrays are skipped.
  EXPECT_TRUE(unlimited.skip_value(0).ok());
  // A huge announced array with nothing behind it fails on the missing bytes.
  const std::string huge_array("\xdd\xff\xff\xff\xff", 5);
  MsgpackReader huge(huge_array);
  st = huge.skip_value(1024);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().text, "IO error while reading marker: failed to fill whole buffer");
}

// --- text renderings -----------------------------------------------------------------

TEST(RequestText, Utf8Validity) {
  // The row with \x80 after eight ASCII letters puts the bad byte ninth, so a check that takes
  // eight bytes at a time must still look at the rest.
  const struct {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii text, longer than eight bytes", true},
      {"h\xc3\xa9llo", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\xc3", false},
      {"\xc0\xaf", false},              // overlong
      {"\xe0\x80\xaf", false},          // overlong
      {"\xed\xa0\x80", false},          // surrogate
      {"\xf4\x90\x80\x80", false},      // past U+10FFFF
      {"\xff", false},
      {"abcdefgh\x80", false},
      {"\xe2\x82", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
  }
  EXPECT_EQ(utf8_lossy("pi\xffng"), "pi\xef\xbf\xbdng");
  // A sequence cut short gives one U+FFFD for all its bytes, not one for each: e2 82 becomes a
  // single ef bf bd, and the "z" that broke it off is kept.
  EXPECT_EQ(utf8_lossy("a\xe2\x82z"), "a\xef\xbf\xbdz");
  EXPECT_EQ(utf8_lossy("\xf0\x9f\x98"), "\xef\xbf\xbd");
}

TEST(RequestText, DebugQuoting) {
  EXPECT_EQ(debug_quoted("abc"), "\"abc\"");
  EXPECT_EQ(debug_quoted("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(debug_quoted("t\tn\nr\r"), "\"t\\tn\\nr\\r\"");
  // The length is given because the literal alone would make an empty string.
  EXPECT_EQ(debug_quoted(std::string("\0", 1)), "\"\\0\"");
  EXPECT_EQ(debug_quoted("\x1b\x7f"), "\"\\u{1b}\\u{7f}\"");
  EXPECT_EQ(debug_quoted("h\xc3\xa9"), "\"h\xc3\xa9\"");
  // U+200B is valid UTF-8 but invisible, so it is escaped, while the visible é above passes
  // through unchanged.
  EXPECT_EQ(debug_quoted("\xe2\x80\x8b"), "\"\\u{200b}\"");
}

TEST(RequestText, FloatInErrorTexts) {
  // These rows show no exponent at any size: 1e21 is written out in full. Whole numbers get ".0",
  // negative zero keeps its sign, and 0.1f shows the digits it has once widened to double.
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {2.0, "2.0"},     {1.5, "1.5"},   {-0.25, "-0.25"}, {0.0, "0.0"},
      {-0.0, "-0.0"},   {0.1, "0.1"},   {1e21, "1000000000000000000000.0"},
      {1e-7, "0.0000001"}, {123456.789, "123456.789"},
      {std::nan(""), "NaN"}, {INFINITY, "inf"}, {-INFINITY, "-inf"},
      {static_cast<double>(0.1f), "0.10000000149011612"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_plain_text(c.v), c.text) << c.v;
}

TEST(RequestText, FloatAsJsonWriterGivesIt) {
  // Here the exponent form does appear: 1e15 is still written out but 1e16 becomes 1e+16, and
  // 0.00001 stays plain while 0.000001 becomes 1e-6. A positive exponent carries a plus sign, and
  // a whole mantissa gets no ".0".
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {2.0, "2.0"},      {0.5, "0.5"},          {0.00001, "0.00001"},
      {1e16, "1e+16"},   {0.000001, "1e-6"},    {1.5e20, "1.5e+20"},
      {-3.25, "-3.25"},  {1e15, "1000000000000000.0"}, {-1e-7, "-1e-7"},
      {0.0, "0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_json_text(c.v), c.text) << c.v;
}

TEST(AttrQuery, FilterTexts) {
  WireAttrQuery q;
  q.extra = {{"a", true},           {"b", 2},       {"c", 2.0},
             {"d", "text"},         {"e", nlohmann::json::array({1})},
             {"f", nullptr},        {"g", -7},      {"h", nlohmann::json::object()},
             {"i", uint64_t{18446744073709551615ull}}, {"j", false}};
  // The array, null and object entries e, f and h yield no filter. Text comes out without quotes,
  // and the largest uint64_t must be printed as unsigned, since as a signed number it would read
  // -1.
  const std::vector<std::pair<std::string, std::string>> expect = {
      {"a", "true"}, {"b", "2"}, {"c", "2.0"}, {"d", "text"},
      {"g", "-7"},   {"i", "18446744073709551615"}, {"j", "false"}};
  EXPECT_EQ(q.filter_texts(), expect);
}

}  // namespace
}  // namespace quor::protocol
