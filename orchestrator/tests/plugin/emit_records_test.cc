// Decoding of emitted records from a streaming plugin's JSON lines, and the
// shared record rules seen through MessagePack-built content.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "plugin/emit_records.h"

namespace tessary::plugin {
namespace {

using quor::WireEdge;
using quor::WireNode;

// Decodes single JSON lines into wire records or error texts, and then applies the record rules to
// content trees built by hand. Each line goes through decode, which folds success and failure into
// one variant, so a single table can hold both kinds of expectation. The second half skips the
// JSON reader and hands Content values straight to EmitNode and EmitEdge, since key kinds matter
// there that JSON has no way to write. Nearly all error texts are compared whole, so a changed
// word or column in a message fails a case.
struct LineCase {
  const char* name;
  std::string line;
  std::variant<WireNode, WireEdge, std::string> expected;  // a record, or the error text
};

// The error text is taken first, because the record may only be read from a successful result.
// What is not an EmitNode must be an EmitEdge; std::get would throw on anything else. The record
// is moved out, as into_wire is called on an rvalue.
std::variant<WireNode, WireEdge, std::string> decode(const std::string& line) {
  auto emitted = PluginEmit::deserialize(line);
  if (!emitted.ok()) return emitted.error().message;
  if (auto* node = std::get_if<EmitNode>(&emitted->record)) return std::move(*node).into_wire();
  return std::move(std::get<EmitEdge>(emitted->record)).into_wire();
}

// The braces fill the fields by position: semantic id, type, name, file and metadata stay absent
// and exported is false. This is what a line carrying nothing but an id has to decode to.
WireNode id_node(std::string id) { return WireNode{std::move(id), {}, {}, {}, {}, false, {}}; }

TEST(PluginEmitTest, LinesDecodeOrFailWithTheirText) {
  // Follows the element order of the array form after its tag, so the "array form, every field"
  // case checks that order too.
  WireNode full{"m1", std::nullopt, "FUNCTION", "f", "a.js", true, "{}"};
  WireNode with_semantic{"m1", "sem", "FUNCTION", {}, {}, false, R"({"k":1})"};
  // Present but empty metadata is not the same as absent metadata: "" must decode to this node,
  // while null must decode to the plain id_node.
  WireNode empty_metadata = id_node("m1");
  empty_metadata.metadata = "";
  // Errors about the tag carry a position at the end of the whole value: the line with EMIT_NODE
  // is 29 characters long and reports column 29. Errors about a record's fields carry none. They
  // also come before the check for trailing text, whose column is that of the first extra
  // character: a 29-character object and a space put it at 31. Array lengths leave out the tag, so
  // ["emit_edge","a","b"] has length 2. A node array may stop after its id, but an edge needs its
  // type as well.
  const LineCase cases[] = {
      {"edge with camel-case type key", R"({"type":"emit_edge","src":"a","dst":"b","edgeType":"CALLS"})",
       WireEdge{"a", "b", "CALLS", {}}},
      {"both edge type keys", R"({"type":"emit_edge","src":"a","dst":"b","edge_type":"X","edgeType":"CALLS"})",
       "duplicate field `edge_type`"},
      {"node type keys in both forms", R"({"type":"emit_node","id":"m","nodeType":"A","node_type":"B"})",
       "duplicate field `node_type`"},
      {"tag last", R"({"id":"m1","type":"emit_node"})", id_node("m1")},
      {"unknown keys dropped, semanticId is not a key",
       R"({"type":"emit_node","id":"m1","semanticId":"x","extra":[{"a":[1,{"b":null}]}]})", id_node("m1")},
      {"every node field by name",
       R"({"type":"emit_node","id":"m1","semantic_id":"sem","node_type":"FUNCTION","metadata":"{\"k\":1}"})",
       with_semantic},
      {"metadata as an object", R"({"type":"emit_node","id":"m1","metadata":{"k":1}})",
       "invalid type: map, expected a string"},
      {"metadata null", R"({"type":"emit_node","id":"m1","metadata":null})", id_node("m1")},
      {"metadata empty", R"({"type":"emit_node","id":"m1","metadata":""})", empty_metadata},
      {"exported null", R"({"type":"emit_node","id":"m1","exported":null})",
       "invalid type: unit value, expected a boolean"},
      {"exported as text", R"({"type":"emit_node","id":"m1","exported":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {"exported as number", R"({"type":"emit_node","id":"m1","exported":1})",
       "invalid type: integer `1`, expected a boolean"},
      {"id as number", R"({"type":"emit_node","id":-5})", "invalid type: integer `-5`, expected a string"},
      {"name as float", R"({"type":"emit_node","id":"m","name":2.0})",
       "invalid type: floating point `2.0`, expected a string"},
      {"node without id", R"({"type":"emit_node","name":"f"})", "missing field `id`"},
      {"edge with only src", R"({"type":"emit_edge","src":"a"})", "missing field `dst`"},
      {"edge without type", R"({"type":"emit_edge","src":"a","dst":"b"})", "missing field `edge_type`"},
      {"tag in capitals", R"({"type":"EMIT_NODE","id":"m"})",
       "unknown variant `EMIT_NODE`, expected `emit_node` or `emit_edge` at line 1 column 29"},
      {"tag as number", R"({"type":0,"id":"m"})",
       "invalid type: integer `0`, expected variant identifier at line 1 column 19"},
      {"tag as null", R"({"id":"m","type":null})",
       "invalid type: unit value, expected variant identifier at line 1 column 22"},
      {"tag twice", R"({"type":"emit_node","type":"emit_node","id":"m"})",
       "duplicate field `type` at line 1 column 48"},
      {"empty object", "{}", "missing field `type` at line 1 column 2"},
      {"empty array", "[]", "missing field `type` at line 1 column 2"},
      {"neither object nor array", "\"emit_node\"",
       "invalid type: string \"emit_node\", expected internally tagged enum PluginEmit at line 1 column 11"},
      {"array holding only the tag", R"(["emit_node"])",
       "invalid length 0, expected struct EmitNode with 7 elements"},
      {"array form, id only", R"(["emit_node","m1"])", id_node("m1")},
      {"array form, every field", R"(["emit_node","m1",null,"FUNCTION","f","a.js",true,"{}"])", full},
      {"array form, one element too many", R"(["emit_node","m1",null,"F","f","a.js",true,"{}",1])",
       "invalid length 8, expected 7 elements in sequence"},
      {"edge array too short", R"(["emit_edge","a","b"])",
       "invalid length 2, expected struct EmitEdge with 4 elements"},
      {"edge array too long", R"(["emit_edge","a","b","CALLS","{}",0])",
       "invalid length 5, expected 4 elements in sequence"},
      {"edge array field of the wrong kind before the length", R"(["emit_edge","a",true])",
       "invalid type: boolean `true`, expected a string"},
      {"two values on a line", R"({"type":"emit_node","id":"a"} {"type":"emit_node","id":"b"})",
       "trailing characters at line 1 column 31"},
      {"record error before trailing text", R"({"type":"emit_node"} x)", "missing field `id`"},
      {"white space around the value", " \t{\"type\":\"emit_node\",\"id\":\"m1\"}\r ", id_node("m1")},
      {"empty ids decode (validation rejects them later)", R"({"type":"emit_edge","src":"","dst":"","edge_type":""})",
       WireEdge{"", "", "", {}}},
      {"escaped text", R"({"type":"emit_node","id":"a\"\u00e9\ud83d\ude00"})", id_node("a\"\xc3\xa9\xf0\x9f\x98\x80")},
  };
  // Variants are equal only if they hold the same alternative, so an error text can't pass for a
  // record. EXPECT lets the remaining cases run after a mismatch, and the name tells which one
  // failed.
  for (const LineCase& c : cases) EXPECT_EQ(decode(c.line), c.expected) << c.name;
}

TEST(PluginEmitTest, SyntaxErrorsCarryAPosition) {
  // In turn: a missing value, a missing colon, an empty array element, an unknown escape, a
  // cut-off literal, an unclosed string and a lone surrogate. Only the presence of a position is
  // checked, not the wording.
  const std::string broken[] = {R"({"type":"emit_node","id":)", R"({"type" "emit_node"})", "[1,,2]",
                                R"({"id":"\q"})", "tru", R"({"id":"a)", R"({"id":"\ud800"})"};
  for (const std::string& line : broken) {
    auto result = decode(line);
    // Must be an ASSERT: std::get below throws if the line decoded to a record after all.
    ASSERT_TRUE(std::holds_alternative<std::string>(result)) << line;
    EXPECT_NE(std::get<std::string>(result).find(" at line 1 column "), std::string::npos)
        << line << " -> " << std::get<std::string>(result);
  }
  // The brackets are never closed, so without a depth limit this would fail as an early end of
  // input. Finding "nesting" in the text shows that the limit was reached first.
  std::string deep(200, '[');
  EXPECT_NE(std::get<std::string>(decode(deep)).find("nesting"), std::string::npos);
}

// Record rules on content as the MessagePack reader builds it: byte-string
// and unsigned-integer keys, which JSON cannot express.
TEST(EmitRecordContentTest, BinaryAndIntegerKeys) {
  // Str and Bytes content share the text member, so the kind alone tells them apart.
  auto text = [](Content::Kind kind, std::string s) {
    Content c;
    c.kind = kind;
    c.text = std::move(s);
    return c;
  };
  auto uint = [](uint64_t v) {
    Content c;
    c.kind = Content::Kind::UInt;
    c.uint = v;
    return c;
  };
  // The same number can arrive as Int or UInt, each with its own member. The record rules treat
  // the two differently as keys, which is why there are two helpers.
  auto sint = [](int64_t v) {
    Content c;
    c.kind = Content::Kind::Int;
    c.sint = v;
    return c;
  };
  auto map = [](std::vector<std::pair<Content, Content>> entries) {
    Content c;
    c.kind = Content::Kind::Map;
    c.entries = std::move(entries);
    return c;
  };
  using K = Content::Kind;

  // Byte strings serve both as the field name and as the value of a string field.
  auto by_bytes = EmitNode::deserialize(map({{text(K::Bytes, "id"), text(K::Bytes, "m1")}}));
  ASSERT_TRUE(by_bytes.ok()) << by_bytes.error().message;
  EXPECT_EQ(by_bytes->id, "m1");

  // An unsigned key is the field's position: 0 is the id. A node has seven fields, so 9 names none
  // of them and its entry is dropped like an unknown name.
  auto by_index = EmitNode::deserialize(map({{uint(0), text(K::Str, "m1")}, {uint(9), uint(1)}}));
  ASSERT_TRUE(by_index.ok()) << by_index.error().message;
  EXPECT_EQ(by_index->id, "m1");

  // The same position as a signed integer is refused, although the number is equal.
  auto signed_key = EmitNode::deserialize(map({{sint(0), text(K::Str, "m1")}}));
  ASSERT_FALSE(signed_key.ok());
  EXPECT_EQ(signed_key.error().message, "invalid type: integer `0`, expected field identifier");

  // The byte 0xff occurs in no valid UTF-8, so these bytes can't become a string. The message
  // therefore speaks of an invalid value, not of an invalid type.
  auto bad_utf8 = EmitNode::deserialize(map({{text(K::Str, "id"), text(K::Bytes, "\xff")}}));
  ASSERT_FALSE(bad_utf8.ok());
  EXPECT_EQ(bad_utf8.error().message, "invalid value: byte array, expected a string");

  // A bare number is no record at all, and the error names the struct that was wanted.
  auto not_a_record = EmitEdge::deserialize(uint(3));
  ASSERT_FALSE(not_a_record.ok());
  EXPECT_EQ(not_a_record.error().message, "invalid type: integer `3`, expected struct EmitEdge");
}

}  // namespace
}  // namespace tessary::plugin
