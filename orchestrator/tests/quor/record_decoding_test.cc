// Decoding of the records nested in replies (WireNode, CommitDelta,
// DatalogResult) and of Datalog binding values, through whole replies as
// the client reads them.
#include <gtest/gtest.h>

#include <limits>

#include "msgpack_oracle.h"
#include "quor/raw_response.h"

namespace tessary::quor {
namespace {

using testing::Mp;
using testing::nested_arrays;

// Takes the builder itself, so payloads can be composed from nested Mp values and turned into
// bytes once, at the end.
DecodeResult<RawResponse> decode(const Mp& m) { return RawResponse::deserialize(m.bytes()); }

// {"nodes": [node]}
Mp nodes_reply(const Mp& node) { return std::move(Mp().map(1).str("nodes").arr(1).then(node)); }
// {"delta": delta}
Mp delta_reply(const Mp& delta) { return std::move(Mp().map(1).str("delta").then(delta)); }
// {"results": [row]}
Mp row_reply(const Mp& row) { return std::move(Mp().map(1).str("results").arr(1).then(row)); }
// {"results": [{"bindings": {"v": value}}]}
Mp binding_reply(const Mp& value) {
  // Puts four containers around the value: the reply map, the results list, the row and its
  // bindings map. The nesting cases below depend on that number.
  return row_reply(Mp().map(1).str("bindings").map(1).str("v").then(value));
}

// Like the reply table's row, but it keeps the builder instead of bytes. Copying a row is sound
// because Mp's copy constructor binds the new packer to the new buffer.
struct RecordFailCase {
  const char* name;
  Mp payload;
  const char* message;
};

// Runs each malformed record inside a complete reply, so the expected text is the one that reaches
// the caller of deserialize.
class RecordDecodeFailure : public ::testing::TestWithParam<RecordFailCase> {};

TEST_P(RecordDecodeFailure, FailsWithFixedText) {
  const auto result = decode(GetParam().payload);
  // A decoded result has no error to compare, so the test stops here if the payload was accepted.
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().message, GetParam().message);
}

// Supplies the required "id" and "exported" first, so a failure can come only from the third entry
// and not from a missing field.
Mp node_with(const char* key, const Mp& value) {
  return std::move(Mp().map(3).str("id").str("1").str("exported").boolean(false).str(key).then(value));
}


// Expected texts for records that break one rule each. Where a payload breaks two, the row fixes
// which one is reported: a node without "id" and "exported" names "id", and a repeated
// "semanticId" is reported although both required keys are missing too, since missing fields are
// looked for only after the entries.
std::vector<RecordFailCase> record_failure_cases() {
  // Seven elements that would make a valid node, plus one nil too many.
  Mp node8;
  node8.arr(8).str("1").nil().str("T").str("n").str("f").boolean(true).nil().nil();
  // Four counts and two lists fill the six positions of a delta; the seventh element is the
  // surplus.
  Mp delta7;
  delta7.arr(7).u(0).u(0).u(0).u(0).arr(0).arr(0).u(0);
  // Nil is not accepted everywhere: it means absent for a node's optional texts, but a delta's
  // counts and lists refuse it. In delta_fifth_byte the bytes 1 to 4 fill the counts and 5 meets a
  // list. Inside a binding value the first key of a map has its own wording, "a string key", while
  // later keys give "a string". Four containers around 1020 arrays make 1024, one past the limit.
  return {
      {"node_metadata_map", nodes_reply(node_with("metadata", Mp().map(0))), "invalid type: map, expected a string"},
      {"node_without_id_and_exported", nodes_reply(Mp().map(1).str("name").str("x")), "missing field `id`"},
      {"node_without_exported", nodes_reply(Mp().map(1).str("id").str("1")), "missing field `exported`"},
      {"node_exported_integer", nodes_reply(Mp().map(2).str("id").str("1").str("exported").u(1)),
       "invalid type: integer `1`, expected a boolean"},
      {"node_exported_text", nodes_reply(Mp().map(2).str("id").str("1").str("exported").str("yes")),
       "wrong msgpack marker FixStr(3)"},
      {"node_exported_nil", nodes_reply(Mp().map(2).str("id").str("1").str("exported").nil()),
       "invalid type: unit value, expected a boolean"},
      {"node_id_nil", nodes_reply(Mp().map(2).str("id").nil().str("exported").boolean(true)),
       "invalid type: unit value, expected a string"},
      {"node_name_twice", nodes_reply(Mp().map(4).str("id").str("1").str("name").nil().str("name").str("b")
                                          .str("exported").boolean(true)),
       "duplicate field `name`"},
      {"node_semantic_id_twice_by_position",
       nodes_reply(Mp().map(2).str("semanticId").str("a").u(1).str("b")), "duplicate field `semanticId`"},
      {"node_array_of_six", nodes_reply(Mp().arr(6).str("1").nil().str("T").str("n").str("f").boolean(true)),
       "invalid length 6, expected struct WireNode with 7 elements"},
      {"node_array_of_eight", nodes_reply(node8), "array had incorrect length, expected 7"},
      {"node_integer", nodes_reply(Mp().u(5)), "invalid type: integer `5`, expected struct WireNode"},
      {"node_nil", nodes_reply(Mp().nil()), "invalid type: unit value, expected struct WireNode"},
      {"node_empty_bytes", nodes_reply(Mp().bin("")), "invalid length 0, expected struct WireNode with 7 elements"},
      {"node_bytes", nodes_reply(Mp().bin("\x02\x03")), "invalid type: integer `2`, expected a string"},
      {"delta_negative", delta_reply(Mp().map(1).str("nodesAdded").i(-1)), "invalid value: integer `-1`, expected u64"},
      {"delta_nil_count", delta_reply(Mp().map(1).str("nodesAdded").nil()), "invalid type: unit value, expected u64"},
      {"delta_seven_elements", delta_reply(delta7), "array had incorrect length, expected 6"},
      {"delta_types_nil", delta_reply(Mp().map(1).str("changedNodeTypes").nil()),
       "invalid type: unit value, expected a sequence"},
      {"delta_fifth_byte", delta_reply(Mp().bin(std::string("\x01\x02\x03\x04\x05", 5))),
       "invalid type: integer `5`, expected a sequence"},
      {"delta_twice", delta_reply(Mp().map(2).str("edgesAdded").u(1).str("edgesAdded").u(2)),
       "duplicate field `edgesAdded`"},
      {"row_nil", row_reply(Mp().nil()), "invalid type: unit value, expected struct DatalogResult"},
      {"row_empty_map", row_reply(Mp().map(0)), "missing field `bindings`"},
      {"row_bindings_nil", row_reply(Mp().map(1).str("bindings").nil()), "invalid type: unit value, expected a map"},
      {"row_bindings_array", row_reply(Mp().map(1).str("bindings").arr(0)), "invalid type: sequence, expected a map"},
      {"row_bindings_bytes", row_reply(Mp().map(1).str("bindings").bin("")), "invalid type: byte array, expected a map"},
      {"row_bindings_twice", row_reply(Mp().map(2).str("bindings").map(0).str("bindings").map(0)),
       "duplicate field `bindings`"},
      {"row_name_integer", row_reply(Mp().map(1).str("bindings").map(1).u(1).str("x")),
       "invalid type: integer `1`, expected a string"},
      {"row_empty_array", row_reply(Mp().arr(0)), "invalid length 0, expected struct DatalogResult with 1 element"},
      {"row_empty_bytes", row_reply(Mp().bin("")), "invalid length 0, expected struct DatalogResult with 1 element"},
      {"row_bytes", row_reply(Mp().bin("\x04")), "invalid type: integer `4`, expected a map"},
      {"row_array_of_two", row_reply(Mp().arr(2).map(0).map(0)), "array had incorrect length, expected 1"},
      {"row_text", row_reply(Mp().str("r")), "invalid type: string \"r\", expected struct DatalogResult"},
      {"value_bytes", binding_reply(Mp().bin("ab")), "invalid type: byte array, expected any valid JSON value"},
      {"value_extension", binding_reply(Mp().ext(2, "ab")), "invalid type: newtype struct, expected any valid JSON value"},
      {"value_reserved", binding_reply(Mp().raw({0xc1})), "wrong msgpack marker Reserved"},
      {"value_invalid_utf8", binding_reply(Mp().str("\xc0\x80")),
       "string found to be invalid utf8: invalid utf-8 sequence of 1 bytes from index 0"},
      {"value_first_key_integer", binding_reply(Mp().map(1).u(1).str("x")),
       "invalid type: integer `1`, expected a string key"},
      {"value_first_key_bytes", binding_reply(Mp().map(1).bin("a").str("x")),
       "invalid type: byte array, expected a string key"},
      {"value_later_key_integer", binding_reply(Mp().map(2).str("a").u(1).u(2).u(3)),
       "invalid type: integer `2`, expected a string"},
      {"value_1020_nested_arrays", binding_reply(nested_arrays(1020)), "depth limit exceeded"},
  };
}

// Builds the table once when the tests are registered and uses each row's name as the test's
// suffix.
INSTANTIATE_TEST_SUITE_P(Texts, RecordDecodeFailure, ::testing::ValuesIn(record_failure_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Unwraps the one node of a reply. It uses EXPECT because gtest's ASSERT macros return without a
// value and so cannot be used in a function that returns one.
WireNode only_node(const Mp& reply) {
  const auto r = decode(reply);
  EXPECT_TRUE(r.ok()) << r.error().message;
  // Avoids reading through an absent or empty list. The default node lets the calling test carry
  // on to its own comparison.
  if (!r.ok() || !r->nodes || r->nodes->size() != 1) return {};
  return r->nodes->front();
}

TEST(WireNodeDecode, RequiredKeysOnly) {
  const WireNode n = only_node(nodes_reply(Mp().map(2).str("id").str("42").str("exported").boolean(false)));
  // Compares the whole struct, so the five optional fields are shown to be empty as well. The
  // initializer follows the order of the fields, the same one the array form uses.
  EXPECT_EQ(n, (WireNode{"42", {}, {}, {}, {}, false, {}}));
}

TEST(WireNodeDecode, NilIsAbsentAndEmptyTextStaysEmpty) {
  const WireNode n = only_node(nodes_reply(
      Mp().map(4).str("id").str("1").str("semanticId").nil().str("name").str("").str("exported").boolean(true)));
  // Nil and "" must stay distinct: the first gives no value, the second a value that is an empty
  // string.
  EXPECT_FALSE(n.semantic_id);
  EXPECT_EQ(n.name, "");
}

TEST(WireNodeDecode, MetadataTextKeptAsReceived) {
  // Metadata that happens to be JSON remains plain text and is not parsed, so "{}" comes back as
  // two characters. A real map in its place is an error, as node_metadata_map shows.
  EXPECT_EQ(only_node(nodes_reply(node_with("metadata", Mp().str("{}")))).metadata, "{}");
}

TEST(WireNodeDecode, UnknownKeysSkippedIntegerKeysByPosition) {
  Mp node;
  // The count of 6 covers the two required keys, the two unknown names and the two integer keys
  // added below. It must match them exactly, or the decoder would stop early or run past the end.
  node.map(6).str("id").str("1").str("exported").boolean(false);
  node.str("Name").arr(2).map(1).str("x").arr(0).nil();   // differs from "name" only in case
  node.str("extra").map(1).str("k").arr(1).f64(1.0);
  // Position 6 is the last of the seven node fields, metadata.
  node.u(6).str("{\"a\":1}");
  // Position 7 is one past the last field, so its value is skipped and does not replace the
  // metadata.
  node.u(7).str("skipped");
  const WireNode n = only_node(nodes_reply(node));
  EXPECT_FALSE(n.name);
  EXPECT_EQ(n.metadata, "{\"a\":1}");
}

TEST(WireNodeDecode, ArrayOfSevenElements) {
  // In array form a node needs all seven elements, so absent fields are written as nil, here at
  // positions 1 and 6. Leaving off the last nil would give the "invalid length 6" failure.
  const WireNode n = only_node(
      nodes_reply(Mp().arr(7).str("9").nil().str("FUNCTION").str("f").str("a.rs").boolean(true).nil()));
  EXPECT_EQ(n, (WireNode{"9", {}, "FUNCTION", "f", "a.rs", true, {}}));
}

TEST(WireNodeDecode, ServerOrderedMapWithAllKeys) {
  // Each text differs from the others, so two fields swapped by the decoder would break the
  // comparison.
  const WireNode n = only_node(nodes_reply(
      Mp().map(7).str("id").str("1").str("semanticId").str("s").str("nodeType").str("T").str("name")
          .str("n").str("file").str("f").str("exported").boolean(true).str("metadata").str("{}")));
  EXPECT_EQ(n, (WireNode{"1", "s", "T", "n", "f", true, "{}"}));
}

// Unwraps the delta of a reply and, on failure, returns one that cannot be mistaken for a good
// result.
CommitDelta only_delta(const Mp& delta) {
  const auto r = decode(delta_reply(delta));
  EXPECT_TRUE(r.ok()) << r.error().message;
  CommitDelta failed;
  // A default delta is exactly what some tests expect, so the fallback needs a count that no test
  // uses.
  failed.nodes_added = 99;
  return r.ok() && r->delta ? *r->delta : failed;
}

TEST(CommitDeltaDecode, DefaultsForMissingKeys) {
  // Unlike a node, a delta has no required field: an unknown key alone, an empty map, an empty
  // array and an empty binary string all leave the counts at 0 and the lists empty.
  for (const auto& delta : {Mp().map(1).str("changedFiles").arr(1).str("a"), Mp().map(0), Mp().arr(0), Mp().bin("")}) {
    EXPECT_EQ(only_delta(delta), CommitDelta{});
  }
}

TEST(CommitDeltaDecode, CountsAndLists) {
  // The initializer follows the array positions, so "edgesAdded" is the third number. Keys that
  // are not sent keep their zero.
  EXPECT_EQ(only_delta(Mp().map(2).str("nodesAdded").u(3).str("edgesAdded").u(5)), (CommitDelta{3, 0, 5, 0, {}, {}}));
  EXPECT_EQ(only_delta(Mp().map(1).str("nodesAdded").fix_i8(3)).nodes_added, 3u);
  // A short array is accepted here and fills the fields from the front.
  EXPECT_EQ(only_delta(Mp().arr(2).u(1).u(2)), (CommitDelta{1, 2, 0, 0, {}, {}}));
  // Each byte of the binary string acts as one integer element: 1, 2 and 3 become the first three
  // counts.
  EXPECT_EQ(only_delta(Mp().bin("\x01\x02\x03")), (CommitDelta{1, 2, 3, 0, {}, {}}));
  // The names are sent out of alphabetical order to show that the list keeps wire order and is not
  // sorted.
  EXPECT_EQ(only_delta(Mp().map(1).str("changedNodeTypes").arr(2).str("B").str("A")).changed_node_types,
            (std::vector<std::string>{"B", "A"}));
}

// Takes the row as sent, so callers can try both its map form and its array form, and returns the
// bindings by value because the decoded reply ends with this function.
std::map<std::string, nlohmann::json> only_bindings(const Mp& row) {
  const auto r = decode(row_reply(row));
  EXPECT_TRUE(r.ok()) << r.error().message;
  if (!r.ok() || !r->results || r->results->size() != 1) return {};
  return r->results->front().bindings;
}

TEST(DatalogResultDecode, Bindings) {
  const auto two = only_bindings(Mp().map(1).str("bindings").map(2).str("X").str("12").str("Name").str("main"));
  EXPECT_EQ(two, (std::map<std::string, nlohmann::json>{{"X", "12"}, {"Name", "main"}}));
  EXPECT_TRUE(only_bindings(Mp().map(1).str("bindings").map(0)).empty());
  // A repeated variable name is no error and the later value wins. That differs from record
  // fields, where a second "bindings" key is refused as a duplicate.
  const auto later = only_bindings(Mp().map(1).str("bindings").map(2).str("X").str("a").str("X").str("b"));
  EXPECT_EQ(later.at("X"), "b");
  // The array form holds the bindings map as its only element. The variable name arrives as a
  // binary string, which is accepted as text.
  EXPECT_EQ(only_bindings(Mp().arr(1).map(1).bin("Y").u(1)).at("Y"), 1u);
}

nlohmann::json only_value(const Mp& value) {
  const auto r = decode(binding_reply(value));
  EXPECT_TRUE(r.ok()) << r.error().message;
  // The fallback is a text that no test expects, so a failed decode also fails the comparison in
  // the caller, including those that look for null.
  if (!r.ok() || !r->results || r->results->empty()) return "<failed>";
  return r->results->front().bindings.at("v");
}

TEST(BindingValueDecode, ScalarsMapExactly) {
  // Marker 0xcc is an unsigned 8-bit integer, while fix_i8 writes a signed one. Both must end up
  // as the unsigned JSON kind, so the wire encoding of a non-negative number leaves no trace.
  const nlohmann::json five_u = only_value(Mp().raw({0xcc, 0x05}));
  const nlohmann::json five_i = only_value(Mp().fix_i8(5));
  EXPECT_TRUE(five_u.is_number_unsigned());
  EXPECT_TRUE(five_i.is_number_unsigned());
  EXPECT_EQ(five_u, five_i);
  const nlohmann::json minus = only_value(Mp().i(-1));
  // nlohmann's is_number_integer() is also true for unsigned values, so the second condition is
  // needed to prove that -1 is stored as signed.
  EXPECT_TRUE(minus.is_number_integer() && !minus.is_number_unsigned());
  EXPECT_EQ(minus.get<int64_t>(), -1);
  EXPECT_EQ(only_value(Mp().u(18446744073709551615ull)).get<uint64_t>(), 18446744073709551615ull);
  // 1.5 has an exact binary form, so widening it from float to double allows an exact comparison.
  EXPECT_EQ(only_value(Mp().f32(1.5f)).get<double>(), 1.5);
  // JSON has no notation for NaN or infinity, so both become null, from either float width.
  EXPECT_TRUE(only_value(Mp().f64(std::numeric_limits<double>::quiet_NaN())).is_null());
  EXPECT_TRUE(only_value(Mp().f32(std::numeric_limits<float>::infinity())).is_null());
  EXPECT_TRUE(only_value(Mp().nil()).is_null());
  EXPECT_EQ(only_value(Mp().boolean(true)), true);
  EXPECT_EQ(only_value(Mp().str("t")), "t");
}

TEST(BindingValueDecode, ArraysAndObjects) {
  EXPECT_EQ(only_value(Mp().arr(3).u(1).str("x").nil()), (nlohmann::json{1, "x", nullptr}));
  EXPECT_EQ(only_value(Mp().arr(0)), nlohmann::json::array());
  const nlohmann::json obj = only_value(Mp().map(2).str("b").u(1).str("a").u(2));
  // nlohmann::json keeps object keys sorted by default, so "a" is printed first although "b" was
  // sent first; wire order is not preserved here.
  EXPECT_EQ(obj.dump(), R"({"a":2,"b":1})");
  // Within an object the later of two equal keys wins, the same rule as for variable names.
  EXPECT_EQ(only_value(Mp().map(2).str("a").u(1).str("a").u(2)), (nlohmann::json{{"a", 2}}));
  // A binary key is accepted after the first entry. The same key in first place is an error, as in
  // value_first_key_bytes.
  EXPECT_EQ(only_value(Mp().map(2).str("a").u(1).bin("b").u(2)), (nlohmann::json{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(only_value(Mp().map(0)), nlohmann::json::object());
}

// The largest nesting a binding value can have. One more array gives the value_1020_nested_arrays
// failure, so any container added around a value lowers what is left for the value itself.
TEST(BindingValueDecode, NestingBudgetCountsTheWholeReply) {
  // Reply map, results list, row, bindings map and 1019 arrays: 1023 containers.
  const auto r = decode(binding_reply(nested_arrays(1019)));
  EXPECT_TRUE(r.ok()) << r.error().message;
}

}  // namespace
}  // namespace tessary::quor
