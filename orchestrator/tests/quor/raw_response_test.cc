// Decoding of reply frames into RawResponse: the forms of a reply, key
// matching, value rules and every failure text. Payloads are built with
// msgpack-cxx, independently of the client's reader.
#include "quor/raw_response.h"

#include <gtest/gtest.h>

#include "msgpack_oracle.h"

namespace tessary::quor {
namespace {

using testing::hex;
using testing::Mp;
using testing::nested_arrays;

// Gives the tests one entry point that takes the raw payload, without any frame header around it.
DecodeResult<RawResponse> decode(const std::vector<uint8_t>& payload) {
  return RawResponse::deserialize(payload);
}

// Tests presence, not value: an ok of false still counts as present. The list has to name each of
// the 21 reply fields, because a field left out here could be filled by mistake without the tests
// for empty and partial replies noticing.
bool all_absent(const RawResponse& r) {
  return !r.request_id && !r.error && !r.code && !r.ok && !r.pong && !r.protocol_version &&
         !r.server_version && !r.features && !r.database_id && !r.mode && !r.node_count &&
         !r.edge_count && !r.delta && !r.results && !r.count && !r.nodes && !r.done &&
         !r.chunk_index && !r.deleted && !r.deleted_nodes && !r.deleted_outgoing_edges;
}


// One row of the failure table. The name becomes part of the gtest name, so it must be unique and
// hold only letters, digits and underscores. The message is the full expected text, not a
// fragment.
struct FailCase {
  const char* name;
  std::vector<uint8_t> payload;
  const char* message;
};

// Carries one FailCase per test instance, so each malformed payload passes or fails under its own
// name.
class ReplyDecodeFailure : public ::testing::TestWithParam<FailCase> {};

TEST_P(ReplyDecodeFailure, FailsWithFixedText) {
  const auto result = decode(GetParam().payload);
  // Ends the test here if decoding succeeded, since error() has a meaning only for a failed
  // result.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, GetParam().message);
}

// Starts a map of one entry and leaves its value to the caller, who must append exactly one to
// make it well formed. Mp declares a copy constructor and so has no move constructor: the return
// copies the bytes into a new buffer, and the new packer is bound to that buffer rather than to
// the dying temporary's.
Mp one(const char* key) { return std::move(Mp().map(1).str(key)); }

// Pairs payloads with the exact error text. Cases built from hex or raw bytes are those the packer
// would not produce itself, such as "81 a9 72 65 71": a map of one whose key announces 9 bytes
// while only 3 follow. Numeric cases sit on the edge of a range, as with 4294967296, which is one
// more than a u32 can hold.
std::vector<FailCase> failure_cases() {
  // An array with one element more than the 21 reply fields. Every element is nil, which any reply
  // field accepts, so only the length can be at fault.
  Mp nils22;
  nils22.arr(22);
  for (int i = 0; i < 22; ++i) nils22.nil();
  // The order of checks shows in several rows. In ok_by_name_and_position, key 3 names the same
  // field as "ok", and the duplicate is reported before the reserved byte 0xc1 behind it is read;
  // the nil given first already counts as an occurrence. In done_map the marker alone is refused,
  // so the two announced entries need not exist. In reply_bytes a binary string is taken as a
  // sequence of integers, so its byte 5 lands in the first field, which wants an optional value.
  return {
      {"empty_payload", {}, "IO error while reading marker: failed to fill whole buffer"},
      {"cut_inside_string", hex("81 a9 72 65 71"), "IO error while reading data: unexpected end of file"},
      {"cut_inside_length", hex("81 d9"), "IO error while reading data: failed to fill whole buffer"},
      {"cut_inside_number", one("nodeCount").raw({0xcd, 0x01}).bytes(),
       "IO error while reading data: failed to fill whole buffer"},
      {"missing_value", hex("81 a2 6f 6b"), "IO error while reading marker: failed to fill whole buffer"},
      {"reserved_byte", hex("c1"), "wrong msgpack marker Reserved"},
      {"reserved_in_value", one("ok").raw({0xc1}).bytes(), "wrong msgpack marker Reserved"},
      {"reply_integer", Mp().u(5).bytes(), "invalid type: integer `5`, expected struct RawResponse"},
      {"reply_nil", Mp().nil().bytes(), "invalid type: unit value, expected struct RawResponse"},
      {"reply_bool", Mp().boolean(false).bytes(), "invalid type: boolean `false`, expected struct RawResponse"},
      {"reply_float", Mp().f64(2.0).bytes(), "invalid type: floating point `2.0`, expected struct RawResponse"},
      {"reply_string", Mp().str("a\"b\n").bytes(),
       "invalid type: string \"a\\\"b\\n\", expected struct RawResponse"},
      {"reply_invalid_utf8", Mp().str("\xff").bytes(),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"reply_extension", Mp().ext(1, "x").bytes(), "invalid type: newtype struct, expected struct RawResponse"},
      {"reply_bytes", Mp().bin("\x05").bytes(), "invalid type: integer `5`, expected option"},
      {"ok_twice", Mp().map(2).str("ok").boolean(true).str("ok").boolean(true).bytes(), "duplicate field `ok`"},
      {"ok_twice_first_nil", Mp().map(2).str("ok").nil().str("ok").boolean(true).bytes(), "duplicate field `ok`"},
      {"ok_by_name_and_position", Mp().map(2).str("ok").nil().u(3).raw({0xc1}).bytes(), "duplicate field `ok`"},
      {"pong_integer", one("pong").u(1).bytes(), "invalid type: integer `1`, expected a boolean"},
      {"ok_float", one("ok").f64(2.0).bytes(), "invalid type: floating point `2.0`, expected a boolean"},
      {"done_text", one("done").str("abc").bytes(), "wrong msgpack marker FixStr(3)"},
      {"done_map", one("done").map(2).bytes(), "wrong msgpack marker FixMap(2)"},
      {"done_bin", one("done").bin("").bytes(), "wrong msgpack marker Bin8"},
      {"request_id_integer", one("requestId").u(5).bytes(), "invalid type: integer `5`, expected a string"},
      {"request_id_array", one("requestId").arr(0).bytes(), "invalid type: sequence, expected a string"},
      {"request_id_map", one("requestId").map(0).bytes(), "invalid type: map, expected a string"},
      {"request_id_bool", one("requestId").boolean(true).bytes(), "invalid type: boolean `true`, expected a string"},
      {"request_id_ext", one("requestId").ext(3, "ab").bytes(), "invalid type: newtype struct, expected a string"},
      {"error_invalid_utf8", one("error").str("a\xe2\x82").bytes(),
       "string found to be invalid utf8: incomplete utf-8 byte sequence from index 1"},
      {"error_bad_continuation", one("error").str("ab\xe2\x28\xa1").bytes(),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"error_bad_third_byte", one("error").str("\xf0\x90\x28\xbc").bytes(),
       "string found to be invalid utf8: invalid utf-8 sequence of 2 bytes from index 0"},
      {"error_bytes_invalid_utf8", one("error").bin("\xc3\x28").bytes(), "invalid value: byte array, expected a string"},
      {"version_too_large", one("protocolVersion").u(4294967296ull).bytes(),
       "invalid value: integer `4294967296`, expected u32"},
      {"version_negative", one("protocolVersion").i(-2).bytes(), "invalid value: integer `-2`, expected u32"},
      {"count_bool", one("count").boolean(true).bytes(), "invalid type: boolean `true`, expected u32"},
      {"count_float32", one("count").f32(0.1f).bytes(),
       "invalid type: floating point `0.10000000149011612`, expected u32"},
      {"count_text", one("count").str("7").bytes(), "wrong msgpack marker FixStr(1)"},
      {"chunk_index_array", one("chunkIndex").arr(1).bytes(), "wrong msgpack marker FixArray(1)"},
      {"node_count_negative", one("nodeCount").i(-1).bytes(), "invalid value: integer `-1`, expected u64"},
      {"deleted_float", one("deleted").f64(1e21).bytes(),
       "invalid type: floating point `1000000000000000000000.0`, expected u64"},
      {"deleted_nodes_small_float", one("deletedNodes").f64(-0.00025).bytes(),
       "invalid type: floating point `-0.00025`, expected u64"},
      {"features_text", one("features").str("x").bytes(), "invalid type: string \"x\", expected a sequence"},
      {"features_element", one("features").arr(1).u(1).bytes(), "invalid type: integer `1`, expected a string"},
      {"features_bytes", one("features").bin("\x09").bytes(), "invalid type: integer `9`, expected a string"},
      {"results_map", one("results").map(0).bytes(), "invalid type: map, expected a sequence"},
      {"nodes_bytes", one("nodes").bin("\x07").bytes(), "invalid type: integer `7`, expected struct WireNode"},
      {"delta_integer", one("delta").u(5).bytes(), "invalid type: integer `5`, expected struct CommitDelta"},
      {"delta_text", one("delta").str("d").bytes(), "invalid type: string \"d\", expected struct CommitDelta"},
      {"too_many_elements", nils22.bytes(), "array had incorrect length, expected 21"},
      {"key_nil", Mp().map(1).nil().u(1).bytes(), "invalid type: unit value, expected field identifier"},
      {"key_negative", Mp().map(1).i(-1).u(1).bytes(), "invalid type: integer `-1`, expected field identifier"},
      {"key_float", Mp().map(1).f64(1.5).u(1).bytes(),
       "invalid type: floating point `1.5`, expected field identifier"},
      {"key_bool", Mp().map(1).boolean(true).u(1).bytes(), "invalid type: boolean `true`, expected field identifier"},
      {"key_array", Mp().map(1).arr(0).u(1).bytes(), "invalid type: sequence, expected field identifier"},
      {"key_map", Mp().map(1).map(0).u(1).bytes(), "invalid type: map, expected field identifier"},
      {"key_ext", Mp().map(1).ext(1, "z").u(1).bytes(), "invalid type: newtype struct, expected field identifier"},
      {"skipped_value_truncated", one("other").arr(2).str("x").bytes(),
       "IO error while reading marker: failed to fill whole buffer"},
      {"skipped_value_reserved", one("other").arr(1).raw({0xc1}).bytes(), "wrong msgpack marker Reserved"},
      {"skipped_ext_truncated", one("other").raw({0xd6, 0x01, 0x00}).bytes(),
       "IO error while reading data: unexpected end of file"},
      {"depth_1023_in_unknown", one("other").then(nested_arrays(1023)).bytes(), "depth limit exceeded"},
  };
}

// Without the name generator gtest would number the cases; with it a failure reads as, for
// instance, ReplyDecodeFailure.FailsWithFixedText/ok_twice.
INSTANTIATE_TEST_SUITE_P(Texts, ReplyDecodeFailure, ::testing::ValuesIn(failure_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReplyDecode, EmptyFormsHaveEveryFieldAbsent) {
  // The binary string belongs here because it is read as a sequence of its bytes, so an empty one
  // behaves like an empty array. Both run out before the first field and leave all of them unset.
  for (const auto& payload : {Mp().map(0).bytes(), Mp().arr(0).bytes(), Mp().bin("").bytes()}) {
    const auto r = decode(payload);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_TRUE(all_absent(*r));
  }
}

TEST(ReplyDecode, MapWithRequestIdAndOk) {
  const auto r = decode(Mp().map(2).str("requestId").str("r1").str("ok").boolean(true).bytes());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->request_id, "r1");
  EXPECT_EQ(r->ok, true);
  // Clears the two expected fields on a copy and requires the rest to be empty, which catches a
  // value that was also stored in a wrong field.
  RawResponse rest = *r;
  rest.request_id.reset();
  rest.ok.reset();
  EXPECT_TRUE(all_absent(rest));
}

// The real "ok" comes last on purpose. It is found only if each unknown value before it is
// consumed to its exact end, nested containers included; skipping one byte too few or too many
// would shift the reading of the following keys.
TEST(ReplyDecode, UnknownKeysAreSkippedWhole) {
  Mp m;
  // "Ok" differs from the field name only in case and carries false, so the final check for true
  // also proves that keys are matched case-sensitively.
  m.map(6).str("Ok").boolean(false).str("changedFiles").arr(1).str("a");
  m.str("\xff\xfe").u(1);  // a key that is not valid UTF-8 names no field
  // An array of maps of arrays holding a string that is not valid UTF-8.
  m.str("junk").arr(2).map(1).str("k").arr(2).str("\xff\xfe").ext(5, "abc").map(0);
  // Positions run from 0 to 20, so the integer key 21 is the first that selects no field, and its
  // map is skipped like the value of an unknown name.
  m.u(21).map(1).str("x").nil();
  m.str("ok").boolean(true);
  const auto r = decode(m.bytes());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->ok, true);
  EXPECT_FALSE(r->error);
}

// A nil value is accepted for a reply field whatever its type, here a text and a count, and reads
// the same as a missing key. It still uses up the field's one occurrence, as the
// ok_twice_first_nil case shows.
TEST(ReplyDecode, NilLeavesFieldAbsent) {
  const auto r = decode(Mp().map(2).str("error").nil().str("count").nil().bytes());
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->error);
  EXPECT_FALSE(r->count);
}

TEST(ReplyDecode, CountsAcceptAnyIntegerEncoding) {
  // The same 3 is sent as a fixed 64-bit unsigned integer, as a signed 8-bit one and in the
  // shortest form. Width and signedness on the wire must not matter, only whether the value fits
  // the field.
  for (const auto& value : {Mp().fix_u64(3), Mp().fix_i8(3), Mp().u(3)}) {
    const auto r = decode(one("protocolVersion").then(value).bytes());
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->protocol_version, 3u);
  }
  // The largest 64-bit unsigned value would turn into -1 if it passed through a signed integer on
  // its way to the field.
  const auto big = decode(one("deleted").u(18446744073709551615ull).bytes());
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->deleted, 18446744073709551615ull);
}

TEST(ReplyDecode, FeaturesFromEmptyBinaryStringIsEmptyList) {
  const auto r = decode(one("features").bin("").bytes());
  ASSERT_TRUE(r.ok());
  // The list must be present and empty, which differs from absent. With no bytes there is no
  // element to reject, whereas the features_bytes case fails on its first byte because an integer
  // is not a string.
  ASSERT_TRUE(r->features);
  EXPECT_TRUE(r->features->empty());
}

TEST(ReplyDecode, ArrayFormByPosition) {
  // Elements fill positions 0, 1 and 2: request id, error and code. A nil holds the place of a
  // field without a value, and the 18 positions after the last element stay absent.
  const auto r = decode(Mp().arr(3).str("r1").nil().str("DATABASE_EXISTS").bytes());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->request_id, "r1");
  EXPECT_FALSE(r->error);
  EXPECT_EQ(r->code, "DATABASE_EXISTS");
}

TEST(ReplyDecode, IntegerKeysSelectByPosition) {
  // Key 3 selects ok and key 16 selects done, in the same numbering as the array form. The 16 is
  // packed as a signed 8-bit integer, so keys too are accepted in a signed encoding as long as
  // they are not negative.
  const auto r = decode(Mp().map(3).u(3).boolean(true).u(21).str("skipped").fix_i8(16).boolean(false).bytes());
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->ok, true);
  // Compares with false rather than testing for absence, since done must be present here.
  EXPECT_EQ(r->done, false);
}

TEST(ReplyDecode, TextFromBinaryStringWithValidUtf8) {
  // The bytes c3 a9 form one valid two-byte UTF-8 character, so the binary string is accepted as
  // text. With c3 28 the same field fails, as in error_bytes_invalid_utf8.
  const auto r = decode(one("error").bin("boom \xc3\xa9").bytes());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->error, "boom \xc3\xa9");
}

TEST(ReplyDecode, BytesAfterTheReplyAreIgnored) {
  // The reserved byte 0xc1 would be an error if it were read as a value, so success shows that
  // decoding stops at the end of the first one.
  const auto r = decode(Mp().map(1).str("ok").boolean(true).raw({0xc1, 0xff, 0x00}).bytes());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->ok, true);
}

TEST(ReplyDecode, NestingOf1023ContainersDecodes) {
  // The reply map and 1022 arrays make 1023 containers, the deepest nesting accepted. One array
  // more gives the depth_1023_in_unknown failure, so the limit applies to skipped values as well.
  const auto r = decode(one("other").then(nested_arrays(1022)).bytes());
  EXPECT_TRUE(r.ok()) << r.error().message;
}

TEST(ReplyDecode, ChunkFields) {
  // The node carries only "id" and "exported", the two keys a node cannot do without.
  const auto r = decode(Mp().map(4).str("requestId").str("r4").str("nodes").arr(1).map(2).str("id")
                            .str("1").str("exported").boolean(false).str("done").boolean(false)
                            .str("chunkIndex").u(2).bytes());
  ASSERT_TRUE(r.ok()) << r.error().message;
  ASSERT_TRUE(r->nodes);
  EXPECT_EQ(r->nodes->size(), 1u);
  EXPECT_EQ(r->done, false);
  EXPECT_EQ(r->chunk_index, 2u);
}

// The decoder does not weigh fields against each other: an error text and an ok of true are both
// kept, so code that uses the reply has to decide which one counts.
TEST(ReplyDecode, ErrorAndOkTogetherDecodeAsSuch) {
  const auto r = decode(Mp().map(3).str("error").str("boom").str("code").str("X").str("ok").boolean(true).bytes());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->error, "boom");
  EXPECT_EQ(r->code, "X");
  EXPECT_EQ(r->ok, true);
}

}  // namespace
}  // namespace tessary::quor
