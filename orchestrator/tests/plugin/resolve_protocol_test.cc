// The resolver exchange byte for byte: request encoding, reply decoding
// with every failure text, interpretation of a reply, and python3-msgpack
// as an independent reader and writer of the same bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "plugin/resolve_protocol.h"

namespace tessary::plugin {
namespace {

using Bytes = std::vector<uint8_t>;
using nlohmann::json;

// Turns lowercase hex digits into bytes, two digits to a byte, and skips every other character, so
// spaces are free. Uppercase digits count as other characters and vanish without an error, so
// write the tables in lowercase. For "cc 80" the two c digits give 12 * 16 + 12 = 204, which is
// 0xcc, and then 8 * 16 + 0 = 128.
Bytes hex(std::string_view text) {
  Bytes out;
  // Holds the high half of a byte until its low half arrives, with -1 meaning none is waiting. A
  // single digit left at the end of the text produces no byte.
  int nibble = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else continue;
    if (nibble < 0) {
      nibble = v;
    } else {
      out.push_back(static_cast<uint8_t>(nibble * 16 + v));
      nibble = -1;
    }
  }
  return out;
}

// A fixstr: the marker with the length, then the bytes.
Bytes str_bytes(std::string_view s) {
  Bytes out(s.begin(), s.end());
  // The length shares the marker byte, so this holds for at most 31 bytes: "cmd" gets 0xa3 and a
  // 16-byte path 0xb0. At 32 the length bit already lies in 0xa0, and the marker would announce an
  // empty string.
  out.insert(out.begin(), static_cast<uint8_t>(0xa0 | s.size()));
  return out;
}

// Joins the parts without adding a head of its own. The caller's map or array marker has to match
// what follows: hex("83") must be followed by three keys, each with its value.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The bytes of one JSON value in the request's form.
Bytes encoded(const json& value) {
  // The result serves as the expected side of the form tests and also as input for
  // add_encoded_node, which takes a node that is already in MessagePack form.
  quor::MsgpackWriter out;
  write_json_value(out, value);
  return out.take();
}

TEST(ResolveRequestTest, WritesItsKeysInOrder) {
  // Without edges and packages their keys are left out, while nodes is written even when empty:
  // 0x82 announces two entries, and the final 0x90 is the empty node list.
  ResolveRequest bare{"resolve-file", {}, {}, {}};
  EXPECT_EQ(bare.serialize(), hex("82 a3 63 6d 64 ac 72 65 73 6f 6c 76 65 2d 66 69 6c 65 a5 6e 6f 64 65 73 90"));

  // One edge is enough to bring in the edges key, even an empty object: 0x91 is a list of one and
  // 0x80 the empty map in it. The key comes after nodes.
  ResolveRequest with_edges{"c", {}, {json::object()}, {}};
  EXPECT_EQ(with_edges.serialize(),
            concat({hex("83"), str_bytes("cmd"), str_bytes("c"), str_bytes("nodes"), hex("90"),
                    str_bytes("edges"), hex("91 80")}));

  // With no edges, workspace_packages follows nodes directly. A package is a map of three entries,
  // written in the order name, entry_point, package_dir.
  ResolveRequest with_packages{"c", {json(1)}, {}, {{"pkg", "svc/src/index.ts", "svc"}}};
  EXPECT_EQ(with_packages.serialize(),
            concat({hex("83"), str_bytes("cmd"), str_bytes("c"), str_bytes("nodes"), hex("91 01"),
                    str_bytes("workspace_packages"), hex("91 83"), str_bytes("name"), str_bytes("pkg"),
                    str_bytes("entry_point"), str_bytes("svc/src/index.ts"), str_bytes("package_dir"),
                    str_bytes("svc")}));

  // A null edge still makes the list non-empty, so all four keys are present and the first byte is
  // 0x80 | 4 = 0x84. The ASSERT stops the test before bytes[0] is read from an empty vector.
  ResolveRequest all{"c", {}, {json(nullptr)}, {{"a", "b", "c"}}};
  const Bytes bytes = all.serialize();
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes[0], 0x84);
}

// A payload's request is the request of its values, whether it is made as
// a copy (for_command) or from the payload's own bytes (into_command), with
// room taken for its nodes or not, too little or enough.
TEST(ResolveRequestTest, APayloadGivesTheRequestOfItsValuesWithOrWithoutACopy) {
  struct Case {
    const char* name;
    size_t nodes;
    size_t edges;
    std::vector<config::WorkspacePackage> packages;
    std::optional<size_t> room;  // reserve_nodes(room) before the nodes
  };
  // A node built below encodes to at most 36 bytes. Counted in bytes, 64 for each node therefore
  // leaves spare room, while 100 is used up after two nodes and the payload has to grow beyond
  // what was reserved.
  const Case cases[] = {
      {"nothing", 0, 0, {}, std::nullopt},
      {"nodes", 5, 0, {}, std::nullopt},
      {"nodes past the first buffer", 4000, 0, {}, std::nullopt},
      {"nodes in room taken for them", 4000, 0, {}, 4000 * 64},
      {"nodes in too little room", 4000, 0, {}, 100},
      {"nodes, edges and packages", 300, 70, {{"pkg", "svc/src/index.ts", "svc"}, {"b", "", ""}}, 300 * 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResolveRequest request{"kotlin-all", {}, {}, c.packages};
    ResolvePayload payload;
    if (c.room) payload.reserve_nodes(*c.room);
    for (size_t i = 0; i < c.nodes; ++i) {
      // nlohmann reads a brace list as an object when each element is a pair starting with a
      // string, and as an array otherwise. The outer list thus becomes an object, while {1, "y"}
      // stays an array because it starts with a number. Line numbers from 0 upward pass through
      // the one-, two- and three-byte integer forms.
      request.nodes.push_back({{"id", std::to_string(1000000 + i)}, {"type", "CALL"}, {"line", i}, {"x", {1, "y"}}});
      // The payload receives the node's bytes, whereas edges are handed over as JSON values
      // further down. Both ways must end in what serialize() writes for the same values.
      payload.add_encoded_node(encoded(request.nodes.back()));
    }
    for (size_t i = 0; i < c.edges; ++i) {
      request.edges.push_back({{"src", std::to_string(i)}, {"dst", "d"}, {"type", "CALLS"}});
      payload.add_edge(request.edges.back());
    }
    const Bytes expected = request.serialize();
    // The copying call has to come first: it leaves the payload filled, while into_command on the
    // next line consumes it. Both are compared with the same expected bytes.
    EXPECT_EQ(payload.for_command("kotlin-all", c.packages), expected);
    EXPECT_EQ(std::move(payload).into_command("kotlin-all", c.packages), expected);
    // Reading the payload after the move is intended here: into_command must leave it with no
    // nodes and no edges counted.
    EXPECT_EQ(payload.node_count(), 0u);
    EXPECT_EQ(payload.edge_count(), 0u);
  }
}

TEST(ResolveRequestTest, JsonValuesTakeTheirShortestForms) {
  struct Case {
    json value;
    const char* bytes;
  };
  json members = json::object();
  // Inserted as b, then a, but nlohmann's default object keeps its keys sorted. The expected bytes
  // therefore hold a (61) with 2 before b (62) with 1.
  members["b"] = 1;
  members["a"] = 2;
  // The values sit on both sides of the points where the form changes. Non-negative numbers take
  // the unsigned markers even when the JSON value came from a signed int, as 128 does with cc 80.
  // Negative ones are two's complement: -32 still fits one byte (e0), -33 needs d0 and 256 - 33 =
  // 223 = df, and -129 needs d1 and 65536 - 129 = ff 7f. A double stays a double even when it is
  // whole, so 2.0 is not written as 02.
  const Case cases[] = {
      {json(nullptr), "c0"},
      {json(false), "c2"},
      {json(true), "c3"},
      {json(0), "00"},
      {json(127), "7f"},
      {json(128), "cc 80"},
      {json(255), "cc ff"},
      {json(256), "cd 01 00"},
      {json(65535), "cd ff ff"},
      {json(65536), "ce 00 01 00 00"},
      {json(4294967296ULL), "cf 00 00 00 01 00 00 00 00"},
      {json(18446744073709551615ULL), "cf ff ff ff ff ff ff ff ff"},
      {json(-1), "ff"},
      {json(-32), "e0"},
      {json(-33), "d0 df"},
      {json(-128), "d0 80"},
      {json(-129), "d1 ff 7f"},
      {json(-32769), "d2 ff ff 7f ff"},
      {json(-2147483649LL), "d3 ff ff ff ff 7f ff ff ff"},
      {json(2.0), "cb 40 00 00 00 00 00 00 00"},
      {json(-0.5), "cb bf e0 00 00 00 00 00 00"},
      {members, "82 a1 61 02 a1 62 01"},
      {json::array({1, "x", nullptr}), "93 01 a1 78 c0"},
  };
  for (const Case& c : cases) EXPECT_EQ(encoded(c.value), hex(c.bytes)) << c.value.dump();
}

TEST(ResolveRequestTest, LengthsTakeTheirShortestForms) {
  // The head is the marker with its length bytes, without the contents that follow it.
  struct Case {
    size_t length;
    const char* head;
  };
  // A string of 31 bytes still fits the marker (a0 | 1f = bf). From 32 the length takes one byte
  // after d9, from 256 two bytes after da, and from 65536 four bytes after db, high byte first.
  const Case strings[] = {{31, "bf"}, {32, "d9 20"}, {255, "d9 ff"}, {256, "da 01 00"}, {65536, "db 00 01 00 00"}};
  for (const Case& c : strings) {
    const Bytes bytes = encoded(json(std::string(c.length, 'x')));
    const Bytes head = hex(c.head);
    // This must be fatal, because std::equal below reads head.size() bytes from the result without
    // checking its end. It also pins the total: the head and the text, with nothing in between or
    // after.
    ASSERT_EQ(bytes.size(), head.size() + c.length) << c.length;
    EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin())) << c.length;
  }
  // Arrays have no form with a one-byte length: 15 elements fit the marker (90 | 0f = 9f), and 16
  // go straight to dc with two length bytes.
  const Case containers[] = {{15, "9f"}, {16, "dc 00 10"}, {65536, "dd 00 01 00 00"}};
  for (const Case& c : containers) {
    const Bytes bytes = encoded(json(std::vector<int>(c.length, 0)));
    const Bytes head = hex(c.head);
    EXPECT_TRUE(std::equal(head.begin(), head.end(), bytes.begin())) << c.length;
  }
  json map = json::object();
  for (int i = 0; i < 16; ++i) map[fmt::format("k{:02}", i)] = i;
  // Sixteen entries are one more than a map's one-byte marker can hold, so the head is de 00 10.
  // Byte 0 is the marker and byte 2 the low half of the length.
  EXPECT_EQ(encoded(map)[0], 0xde);
  EXPECT_EQ(encoded(map)[2], 0x10);
}

// One row of the reply table. The expected variant is compared by alternative as well as by
// content, so a row with Ok{} demands success with no nodes and no edges and does not match a
// failure with an empty text.
struct ReplyCase {
  const char* name;
  Bytes payload;
  // The node ids and edge types decoded, or the failure text.
  std::variant<std::pair<std::vector<std::string>, std::vector<std::string>>, std::string> expected;
};

// What a payload yields after decoding and interpretation.
std::variant<std::pair<std::vector<std::string>, std::vector<std::string>>, std::string> outcome(const Bytes& p) {
  // Two stages can fail, and the prefix tells them apart: "decode: " for bytes that do not form a
  // reply, "status: " for a well-formed reply that reports a failure. Decoding covers the whole
  // reply first, so a malformed second command fails the case even though the first one was good
  // and the status ok.
  auto decoded = ResolveResponse::deserialize(p);
  if (!decoded.ok()) return "decode: " + decoded.error().message;
  // into_output is called on an rvalue and takes the decoded reply apart, so its result is the one
  // thing used from here on.
  auto output = std::move(decoded).value().into_output();
  if (!output.ok()) return "status: " + output.error();
  std::pair<std::vector<std::string>, std::vector<std::string>> got;
  for (const auto& n : output->nodes) got.first.push_back(n.id);
  for (const auto& e : output->edges) got.second.push_back(e.edge_type);
  return got;
}

// Builds one-element arrays inside each other around a nil: depth 2 gives 91 91 c0. In the table
// the reply's own map counts as a level too, so 1022 arrays make 1023 levels, which pass, and 1023
// arrays make 1024, which exceed the limit.
Bytes nested_arrays(int depth) {
  Bytes out(static_cast<size_t>(depth), 0x91);
  out.push_back(0xc0);
  return out;
}

TEST(ResolveResponseTest, RepliesDecodeOrFailWithTheirText) {
  using Ok = std::pair<std::vector<std::string>, std::vector<std::string>>;
  // A key with its value but no map head, so that it can be placed anywhere in a map. The head in
  // front of it must count it as one entry.
  const Bytes status_ok = concat({str_bytes("status"), str_bytes("ok")});
  const Bytes node_cmd = concat({hex("82"), str_bytes("type"), str_bytes("emit_node"), str_bytes("id"), str_bytes("n1")});
  // The same node with its tag after the id: the decoder meets a field before it knows which kind
  // of command it is reading, and must still give the same result.
  const Bytes node_cmd_tag_last = concat({hex("82"), str_bytes("id"), str_bytes("n1"), str_bytes("type"), str_bytes("emit_node")});
  // A command as an array: 94 counts four elements, the first being the variant's index (1 for an
  // edge) in place of its name, followed by source, target and edge type by position.
  const Bytes edge_by_index = concat({hex("94 01"), str_bytes("a"), str_bytes("b"), str_bytes("CALLS")});
  auto with_commands = [&](std::initializer_list<Bytes> commands) {
    Bytes out = concat({hex("82"), status_ok, str_bytes("commands")});
    // The count sits in the marker's low four bits, so at most 15 commands fit. Each one must be a
    // single complete value, or the decoder would take the following bytes for the wrong command.
    out.push_back(static_cast<uint8_t>(0x90 | commands.size()));
    for (const Bytes& c : commands) out.insert(out.end(), c.begin(), c.end());
    return out;
  };
  auto one_command = [&](const Bytes& c) { return with_commands({c}); };

  // Integer keys stand for fields by position: 00 is status and 01 commands, while 07 lies beyond
  // the fields and is skipped with its value. The marker matters, not just the number: d0 00 is
  // also zero but signed, and is refused. A nil counts as a field given, so commands as c0 and
  // then as 90 is a duplicate. A status other than exactly "ok" fails with the error text, even an
  // empty one, or with "unknown error" when there is none.
  const ReplyCase cases[] = {
      {"status only", hex("81 a6 73 74 61 74 75 73 a2 6f 6b"), Ok{}},
      {"array form", hex("93 a2 6f 6b 90 c0"), Ok{}},
      {"array form with two elements", hex("92 a2 6f 6b 90"),
       "decode: invalid length 2, expected struct ResolveResponse with 3 elements"},
      {"array form with four elements", hex("94 a2 6f 6b 90 c0 c0"), "decode: array had incorrect length, expected 3"},
      {"empty array", hex("90"), "decode: invalid length 0, expected struct ResolveResponse with 3 elements"},
      {"empty map", hex("80"), "decode: missing field `status`"},
      {"extra key with a nested value",
       concat({hex("82"), str_bytes("extra"), hex("82 a1 61 93 01 c3 80 a1 62 c7 02 05 aa bb"), status_ok}), Ok{}},
      {"integer keys", concat({hex("82 00"), str_bytes("ok"), hex("01 91"), node_cmd}), Ok{{"n1"}, {}}},
      {"integer key beyond the fields", concat({hex("82 cc 07 c0"), status_ok}), Ok{}},
      {"binary keys", concat({hex("81 c4 06"), Bytes{'s', 't', 'a', 't', 'u', 's'}, str_bytes("ok")}), Ok{}},
      {"signed key", concat({hex("81 d0 00"), str_bytes("ok")}),
       "decode: invalid type: integer `0`, expected field identifier"},
      {"nil key", concat({hex("81 c0"), str_bytes("ok")}), "decode: invalid type: unit value, expected field identifier"},
      {"float key", concat({hex("81 cb 3f f8 00 00 00 00 00 00"), str_bytes("ok")}),
       "decode: invalid type: floating point `1.5`, expected field identifier"},
      {"status twice", concat({hex("82"), status_ok, status_ok}), "decode: duplicate field `status`"},
      {"commands twice", concat({hex("83"), status_ok, str_bytes("commands"), hex("c0"), str_bytes("commands"), hex("90")}),
       "decode: duplicate field `commands`"},
      {"status nil", concat({hex("81"), str_bytes("status"), hex("c0")}),
       "decode: invalid type: unit value, expected a string"},
      {"status as binary text", concat({hex("81"), str_bytes("status"), hex("c4 02 6f 6b")}), Ok{}},
      {"status as binary non-text", concat({hex("81"), str_bytes("status"), hex("c4 01 ff")}),
       "decode: invalid value: byte array, expected a string"},
      {"commands not a list", concat({hex("82"), status_ok, str_bytes("commands"), hex("05")}),
       "decode: invalid type: integer `5`, expected a sequence"},
      {"command not a record", one_command(hex("05")),
       "decode: invalid type: integer `5`, expected internally tagged enum ResolveCommand"},
      {"tag first and last alike", with_commands({node_cmd, node_cmd_tag_last}), Ok{{"n1", "n1"}, {}}},
      {"tag index 1 is an edge", one_command(edge_by_index), Ok{{}, {"CALLS"}}},
      {"tag index 2", one_command(hex("92 02 a1 61")), "decode: invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"unknown tag text", one_command(concat({hex("81"), str_bytes("type"), str_bytes("emit_fact")})),
       "decode: unknown variant `emit_fact`, expected `emit_node` or `emit_edge`"},
      {"nil tag", one_command(concat({hex("81"), str_bytes("type"), hex("c0")})),
       "decode: invalid type: unit value, expected variant identifier"},
      {"signed tag", one_command(hex("92 d0 01 a1 61")), "decode: invalid type: integer `1`, expected variant identifier"},
      {"boolean tag", one_command(hex("92 c3 a1 61")), "decode: invalid type: boolean `true`, expected variant identifier"},
      {"command without tag", one_command(concat({hex("81"), str_bytes("id"), str_bytes("n1")})),
       "decode: missing field `type`"},
      {"command with two tags",
       one_command(concat({hex("83"), str_bytes("type"), str_bytes("emit_node"), str_bytes("id"), str_bytes("n"),
                           str_bytes("type"), str_bytes("emit_node")})),
       "decode: duplicate field `type`"},
      {"empty command array", one_command(hex("90")), "decode: missing field `type`"},
      {"array command", one_command(concat({hex("92"), str_bytes("emit_node"), str_bytes("n2")})), Ok{{"n2"}, {}}},
      {"record with binary keys",
       one_command(concat({hex("82 c4 04"), Bytes{'t', 'y', 'p', 'e'}, str_bytes("emit_node"), hex("c4 02"),
                           Bytes{'i', 'd'}, str_bytes("n3")})),
       Ok{{"n3"}, {}}},
      {"record with integer keys", one_command(concat({hex("83"), str_bytes("type"), hex("00 00"), str_bytes("n4"), hex("09 c3")})),
       Ok{{"n4"}, {}}},
      {"ok ignores an error text", concat({hex("82"), status_ok, str_bytes("error"), str_bytes("ignored")}), Ok{}},
      {"other case of ok", hex("81 a6 73 74 61 74 75 73 a2 4f 4b"), "status: unknown error"},
      {"empty status", concat({hex("81"), str_bytes("status"), hex("a0")}), "status: unknown error"},
      {"failure with text",
       concat({hex("83"), str_bytes("status"), str_bytes("error"), str_bytes("commands"), hex("91"), node_cmd,
               str_bytes("error"), str_bytes("boom")}),
       "status: boom"},
      {"failure with an empty text", concat({hex("82"), str_bytes("status"), str_bytes("no"), str_bytes("error"), hex("a0")}),
       "status: "},
      {"second command malformed", with_commands({node_cmd, hex("81 a4 74 79 70 65 c0")}),
       "decode: invalid type: unit value, expected variant identifier"},
      {"bytes after the value", concat({hex("81 a6 73 74 61 74 75 73 a2 6f 6b"), hex("c1 ff 00")}), Ok{}},
      {"empty payload", {}, "decode: IO error while reading marker: failed to fill whole buffer"},
      {"map ends early", hex("82 a6 73 74 61 74 75 73 a2 6f 6b"),
       "decode: IO error while reading marker: failed to fill whole buffer"},
      {"number cut short", hex("cd 01"), "decode: IO error while reading data: failed to fill whole buffer"},
      {"string cut short", hex("81 a6 73 74"), "decode: IO error while reading data: unexpected end of file"},
      {"reserved marker", hex("c1"), "decode: wrong msgpack marker Reserved"},
      {"a string", hex("a1 78"), "decode: invalid type: string \"x\", expected struct ResolveResponse"},
      {"1023 levels", concat({hex("82"), status_ok, str_bytes("x"), nested_arrays(1022)}), Ok{}},
      {"1024 levels", concat({hex("82"), status_ok, str_bytes("x"), nested_arrays(1023)}), "decode: depth limit exceeded"},
  };
  for (const ReplyCase& c : cases) EXPECT_EQ(outcome(c.payload), c.expected) << c.name;
}

TEST(ResolveResponseTest, CommandsBecomeRecordsFieldForField) {
  // 92 opens a list of two commands and 88 the first one's eight entries; the second starts at the
  // 84 further on. The key spellings are mixed, nodeType beside semantic_id and edge_type, and
  // have to stay exactly so.
  const Bytes reply = concat({hex("82"), str_bytes("status"), str_bytes("ok"), str_bytes("commands"), hex("92 88"),
                              str_bytes("type"), str_bytes("emit_node"), str_bytes("id"), str_bytes("n1"),
                              str_bytes("semantic_id"), str_bytes("s1"), str_bytes("nodeType"), str_bytes("CALL"),
                              str_bytes("name"), str_bytes("f"), str_bytes("file"), hex("c0"), str_bytes("exported"),
                              hex("c3"), str_bytes("metadata"), str_bytes("{}"), hex("84"), str_bytes("type"),
                              str_bytes("emit_edge"), str_bytes("src"), str_bytes("n1"), str_bytes("dst"),
                              str_bytes("n2"), str_bytes("edge_type"), str_bytes("CALLS")});
  auto output = decode_resolve_response(reply, "resolve-file");
  ASSERT_TRUE(output.ok()) << output.error().chain();
  ASSERT_EQ(output->nodes.size(), 1u);
  // The extra parentheses keep the preprocessor from splitting the braced value at its commas into
  // more macro arguments.
  EXPECT_EQ(output->nodes[0], (quor::WireNode{"n1", "s1", "CALL", "f", std::nullopt, true, "{}"}));
  ASSERT_EQ(output->edges.size(), 1u);
  EXPECT_EQ(output->edges[0], (quor::WireEdge{"n1", "n2", "CALLS", std::nullopt}));
}

// The command's name is part of both messages, but the detail sits in different places: a decoding
// failure keeps its text as a separate cause, while a refusal by the worker has its text in the
// message itself.
TEST(ResolveResponseTest, FailuresNameTheCommand) {
  auto undecodable = decode_resolve_response(hex("c1"), "haskell-imports");
  ASSERT_FALSE(undecodable.ok());
  EXPECT_EQ(undecodable.error().display(), "Failed to decode resolve response for cmd 'haskell-imports'");
  EXPECT_EQ(undecodable.error().causes, std::vector<std::string>{"wrong msgpack marker Reserved"});

  auto refused = decode_resolve_response(
      concat({hex("82"), str_bytes("status"), str_bytes("error"), str_bytes("error"), str_bytes("no such file")}),
      "resolve-file");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), "Resolve daemon error for cmd 'resolve-file': no such file");
}

// python3-msgpack reads a written request back as the same JSON document
// with its keys in the written order, and writes a reply that we decode.
TEST(ResolveProtocolOracleTest, Python3MsgpackAgrees) {
  std::string templ = ::testing::TempDir() + "resolve_oracle_XXXXXX";
  // mkdtemp replaces the six X in place, which is why it gets the string's own writable buffer.
  // The path is valid only after this call, so dir is made from it afterwards.
  ASSERT_NE(mkdtemp(templ.data()), nullptr);
  const std::filesystem::path dir = templ;

  // The values reach many encodings in one request: -40 needs a signed byte, 70000 four bytes and
  // 4294967296 eight, -129 two signed bytes, and the é is two bytes of UTF-8 within a string.
  json node = json::parse(R"({"id":"1","semanticId":"s","type":"FUNCTION","name":"f","file":"a.js",
      "line":3,"column":-40,"endLine":70000,"endColumn":4294967296,"exported":true,
      "metadata":{"z":[1.5,null,false,"é"],"a":{"nested":-129}}})");
  ResolveRequest request{"resolve-file", {node, json::object()}, {json::parse(R"({"src":"1","dst":"2","type":"X"})")},
                         {{"pkg", "svc/index.ts", "svc"}}};
  {
    const Bytes bytes = request.serialize();
    // The enclosing block ends the stream's life here, which flushes and closes the file before
    // the script opens it.
    std::ofstream out(dir / "request.msgpack", std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Put together from the values and not from the written bytes, so it is a check independent of
  // serialize(). Its dump has the keys sorted, with edges before nodes, unlike the request, so the
  // order of the keys cannot be read from this file.
  json expected = {{"cmd", request.cmd},
                   {"nodes", request.nodes},
                   {"edges", request.edges},
                   {"workspace_packages", json::array({{{"name", "pkg"}, {"entry_point", "svc/index.ts"}, {"package_dir", "svc"}}})}};
  // The temporary stream is destroyed at the end of this statement, so the file is complete when
  // the script starts.
  std::ofstream(dir / "expected.json") << expected.dump();

  // Errors are joined to the normal output, so that a Python traceback ends up in the text printed
  // when an expectation fails.
  const std::string command = std::string(TESSARY_TEST_PYTHON) + " " + TESSARY_RESOLVE_ORACLE_SCRIPT + " " +
                              dir.string() + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string printed;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) printed.append(buffer, n);
  // The output was read to its end before this, so the script cannot hang on a full pipe. pclose
  // waits for it to exit, and only then is its reply file read below.
  EXPECT_EQ(pclose(pipe), 0) << printed;
  // An exit code of 0 alone would also be accepted from a script that compared nothing; this line
  // of output is required as well.
  EXPECT_NE(printed.find("request matches"), std::string::npos) << printed;

  std::ifstream in(dir / "reply.msgpack", std::ios::binary);
  // The parentheses around the first iterator keep the statement from being parsed as a function
  // declaration. The empty braces are the end-of-stream iterator.
  const Bytes reply((std::istreambuf_iterator<char>(in)), {});
  auto output = decode_resolve_response(reply, "resolve-file");
  ASSERT_TRUE(output.ok()) << output.error().chain();
  ASSERT_EQ(output->nodes.size(), 2u);
  EXPECT_EQ(output->nodes[0], (quor::WireNode{"n1", "s1", "FUNCTION", "f", std::nullopt, true, R"({"a":1})"}));
  EXPECT_EQ(output->nodes[1], (quor::WireNode{"n3", std::nullopt, std::nullopt, std::nullopt, std::nullopt, false, std::nullopt}));
  ASSERT_EQ(output->edges.size(), 1u);
  EXPECT_EQ(output->edges[0], (quor::WireEdge{"n1", "n2", "CALLS", std::nullopt}));

  std::error_code ignored;
  // With an error code passed in, a failed removal does not throw and does not fail the test. An
  // ASSERT that fails earlier returns before this point and leaves the directory with its files in
  // place.
  std::filesystem::remove_all(dir, ignored);
}

}  // namespace
}  // namespace tessary::plugin
