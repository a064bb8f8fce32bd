// The bytes of the client's requests, checked byte for byte and against
// msgpack-cxx as an independent reader.
#include "quor/request_encoding.h"

#include <gtest/gtest.h>

#include <limits>

#include "msgpack_oracle.h"

namespace tessary::quor {
namespace {

using testing::hex;
using testing::Mp;
using testing::to_hex;
using testing::Unpacked;

// Encodes a request and hands back its bytes for the tests below. The check inside is EXPECT
// because GoogleTest's ASSERT macros work only in functions returning void; a failed encoding is
// recorded and yields an empty vector.
std::vector<uint8_t> envelope(const std::string& id, const std::string& cmd, const nlohmann::json& params) {
  auto bytes = encode_request(id, cmd, params);
  EXPECT_TRUE(bytes.ok());
  return bytes.ok() ? *bytes : std::vector<uint8_t>{};
}

TEST(RequestEncoding, EnvelopeWithoutParametersIsTwoEntries) {
  const auto bytes = envelope("r7", "beginBulkLoad", nlohmann::json::object());
  EXPECT_EQ(to_hex(bytes),
            to_hex(Mp().map(2).str("requestId").str("r7").str("cmd").str("beginBulkLoad").bytes()));
  // The offsets follow from the text lengths. The map header is byte 0 and the header of
  // "requestId" byte 1, with its text in bytes 2 to 10; "r7" has its header at 11 and text in 12
  // and 13; "cmd" has its header at 14 and text in 15 to 17, which puts the command's header at
  // 18.
  EXPECT_EQ(bytes[0], 0x82);
  EXPECT_EQ(bytes[1], 0xa9);                       // "requestId": fixstr of 9
  EXPECT_EQ(bytes[11], 0xa2);                      // "r7": fixstr of 2
  EXPECT_EQ(bytes[14], 0xa3);                      // "cmd": fixstr of 3
  EXPECT_EQ(bytes[18], 0xad);                      // "beginBulkLoad": fixstr of 13
  // Null parameters must encode exactly like an empty object: still two entries, with no key
  // written for the missing parameters.
  EXPECT_EQ(envelope("r7", "beginBulkLoad", nullptr), bytes);
}

TEST(RequestEncoding, HelloKeysInOrderWithVersionAsOneByte) {
  // Written here with protocolVersion first, yet expected after clientId: the parameters follow in
  // sorted key order, behind requestId and cmd, which keep their fixed places at the front.
  const nlohmann::json params = {{"protocolVersion", 3}, {"clientId", "tessary-orchestrator"}};
  const auto bytes = envelope("r0", "hello", params);
  const Unpacked u(bytes);
  EXPECT_EQ(u.keys(), (std::vector<std::string>{"requestId", "cmd", "clientId", "protocolVersion"}));
  EXPECT_EQ(bytes[0], 0x84);
  EXPECT_EQ(bytes.back(), 0x03);
  // Counted from the end: one byte for the value 3, fifteen for the key's text and one for the
  // key's header make 17.
  EXPECT_EQ(bytes[bytes.size() - 17], 0xaf);  // "protocolVersion": fixstr of 15
}

TEST(RequestEncoding, ParametersInByteOrderOfKeys) {
  // The keys tell byte order from a case-blind or signed one. Upper-case "Zeta" starts with 0x5a
  // and so precedes "mode" at 0x6d, and the two-byte UTF-8 key starts with 0xc3, which sorts last
  // only if bytes compare as unsigned.
  const nlohmann::json params = {{"name", "default"}, {"mode", "rw"}, {"Zeta", 1}, {"\xc3\xa9", 2}};
  const Unpacked u(envelope("r1", "openDatabase", params));
  EXPECT_EQ(u.keys(),
            (std::vector<std::string>{"requestId", "cmd", "Zeta", "mode", "name", "\xc3\xa9"}));
}

// One JSON value and its expected encoding. The name becomes part of the test's name, so it must
// be unique and made of letters, digits and underscores; the bytes are hex text with spaces for
// reading.
struct JsonCase {
  const char* name;
  nlohmann::json value;
  const char* bytes;
};

class JsonToMsgpack : public ::testing::TestWithParam<JsonCase> {};

TEST_P(JsonToMsgpack, ShortestForm) {
  MsgpackWriter w;
  ASSERT_TRUE(write_json_value(w, GetParam().value).ok());
  // Both sides go through to_hex, so the spacing in the table does not matter and a mismatch
  // prints as readable hex.
  EXPECT_EQ(to_hex(w.bytes()), to_hex(hex(GetParam().bytes)));
}

// 31 bytes is the longest string whose length fits into the one-byte header; 32 is the first that
// needs a separate length byte.
const std::string k31(31, 'x');
const std::string k32(32, 'x');

// The integers sit on both sides of the points where the form changes: 127 is still a single byte
// while 128 needs the cc prefix, and -32 is a single byte while -33 needs d0. Multi-byte values
// are big-endian, so 300, or 0x012c, becomes cd 01 2c. Fractions are written as 64-bit floats,
// even 1.5, which a 32-bit float could hold exactly.
INSTANTIATE_TEST_SUITE_P(
    Values, JsonToMsgpack,
    ::testing::Values(
        JsonCase{"null", nullptr, "c0"},
        JsonCase{"false", false, "c2"},
        JsonCase{"true", true, "c3"},
        JsonCase{"zero", 0, "00"},
        JsonCase{"fixint_max", 127, "7f"},
        JsonCase{"uint8", 128, "cc 80"},
        JsonCase{"uint8_max", 255, "cc ff"},
        JsonCase{"uint16", 300, "cd 01 2c"},
        JsonCase{"uint32", 65536, "ce 00 01 00 00"},
        JsonCase{"uint64", 4294967296ull, "cf 00 00 00 01 00 00 00 00"},
        JsonCase{"uint64_max", std::numeric_limits<uint64_t>::max(), "cf ff ff ff ff ff ff ff ff"},
        JsonCase{"minus_one", -1, "ff"},
        JsonCase{"negfix_min", -32, "e0"},
        JsonCase{"int8", -33, "d0 df"},
        JsonCase{"int16", -129, "d1 ff 7f"},
        JsonCase{"int32", -32769, "d2 ff ff 7f ff"},
        JsonCase{"int64", std::numeric_limits<int64_t>::min(), "d3 80 00 00 00 00 00 00 00"},
        JsonCase{"float", 1.5, "cb 3f f8 00 00 00 00 00 00"},
        JsonCase{"empty_string", "", "a0"},
        JsonCase{"empty_array", nlohmann::json::array(), "90"},
        JsonCase{"empty_object", nlohmann::json::object(), "80"},
        JsonCase{"object_sorted", nlohmann::json{{"b", 1}, {"a", nullptr}}, "82 a1 61 c0 a1 62 01"},
        JsonCase{"array", nlohmann::json{1, "x", nullptr}, "93 01 a1 78 c0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RequestEncoding, HeaderLengthBoundaries) {
  // A value and the header bytes its encoding must begin with; the contents behind the header are
  // not compared.
  struct Case {
    nlohmann::json value;
    std::vector<uint8_t> prefix;
  };
  // Arrays of 15 elements are the last to carry their count in the header byte (0x90 + 15 = 0x9f);
  // with 16 the count moves into two bytes of its own.
  nlohmann::json array15 = nlohmann::json::array(), array16 = nlohmann::json::array();
  for (int i = 0; i < 15; ++i) array15.push_back(0);
  array16 = array15;
  array16.push_back(0);
  nlohmann::json object16 = nlohmann::json::object();
  // The keys run from "a" to "p". They have to differ, since a repeated key would overwrite its
  // entry and leave the object below 16.
  for (int i = 0; i < 16; ++i) object16[std::string(1, static_cast<char>('a' + i))] = 0;
  const Case cases[] = {
      {k31, {0xbf}},
      {k32, {0xd9, 0x20}},
      {std::string(256, 'y'), {0xda, 0x01, 0x00}},
      {std::string(65536, 'y'), {0xdb, 0x00, 0x01, 0x00, 0x00}},
      {array15, {0x9f}},
      {array16, {0xdc, 0x00, 0x10}},
      {object16, {0xde, 0x00, 0x10}},
  };
  for (const auto& c : cases) {
    MsgpackWriter w;
    ASSERT_TRUE(write_json_value(w, c.value).ok());
    const auto head = w.bytes().first(c.prefix.size());
    // The value's text is cut to 40 characters because the longest case is a string of 65,536.
    EXPECT_EQ(to_hex(head), to_hex(c.prefix)) << c.value.dump().substr(0, 40);
    // msgpack-cxx must read back the same value.
    const Unpacked u(w.bytes());
    // The table holds strings, arrays and objects and nothing else, so whatever is neither of the
    // first two must read back as a map.
    EXPECT_EQ(u.root().type, c.value.is_string()  ? msgpack::type::STR
                             : c.value.is_array() ? msgpack::type::ARRAY
                                                  : msgpack::type::MAP);
  }
}

TEST(RequestEncoding, DiscardedValueIsAnEncoderError) {
  // A discarded value is what nlohmann's parser leaves when it rejects its input. Here it sits
  // inside the parameters, so the error has to travel from the nested value out through
  // encode_request.
  const nlohmann::json params = {{"bad", nlohmann::json(nlohmann::json::value_t::discarded)}};
  auto bytes = encode_request("r1", "x", params);
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error(), "a discarded JSON value has no MessagePack form");
}

// A node with every optional field set, so that it encodes to all seven keys. The metadata is JSON
// kept as text: it goes out as a string, not as a nested map.
WireNode full_node() {
  return WireNode{"n1", "sem", "FUNCTION", "main", "src/a.rs", true, R"({"k":1})"};
}

TEST(RequestEncoding, WireNodeLeavesOutAbsentKeys) {
  // The id and the exported flag are written in any case, even when the flag is false; an absent
  // optional field drops its key altogether instead of sending null.
  MsgpackWriter minimal;
  write_wire_node(minimal, WireNode{"n1", {}, {}, {}, {}, false, {}});
  EXPECT_EQ(to_hex(minimal.bytes()),
            to_hex(Mp().map(2).str("id").str("n1").str("exported").boolean(false).bytes()));

  MsgpackWriter full;
  write_wire_node(full, full_node());
  EXPECT_EQ(to_hex(full.bytes()),
            to_hex(Mp().map(7).str("id").str("n1").str("semanticId").str("sem").str("nodeType")
                       .str("FUNCTION").str("name").str("main").str("file").str("src/a.rs")
                       .str("exported").boolean(true).str("metadata").str(R"({"k":1})").bytes()));

  // With some fields absent the remaining keys keep their relative order, and the map header has
  // to count just the four that are written.
  MsgpackWriter some;
  write_wire_node(some, WireNode{"n2", {}, "CLASS", {}, "f", false, {}});
  EXPECT_EQ(Unpacked(some.bytes()).keys(),
            (std::vector<std::string>{"id", "nodeType", "file", "exported"}));
}

TEST(RequestEncoding, WireEdgeMetadataOnlyWhenPresent) {
  MsgpackWriter plain;
  write_wire_edge(plain, WireEdge{"a", "b", "CALLS", {}});
  EXPECT_EQ(to_hex(plain.bytes()), to_hex(Mp().map(3).str("src").str("a").str("dst").str("b")
                                              .str("edgeType").str("CALLS").bytes()));
  MsgpackWriter with;
  write_wire_edge(with, WireEdge{"a", "b", "CALLS", "{}"});
  // 0x84 is a map of four entries: the metadata must raise the count in the header as well as add
  // its key.
  EXPECT_EQ(with.bytes()[0], 0x84);
  EXPECT_EQ(Unpacked(with.bytes()).text("metadata"), "{}");
}

TEST(RequestEncoding, CommitBatchRequestShape) {
  const std::vector<std::string> none;
  for (const bool defer : {false, true}) {
    const auto bytes = encode_commit_batch("r3", none, {}, {}, defer);
    // Empty lists are still sent as empty arrays, so the request has six entries whatever it
    // carries. 0x90 is the array of no elements, 0xc3 true and 0xc2 false.
    EXPECT_EQ(to_hex(bytes),
              to_hex(Mp().map(6).str("requestId").str("r3").str("cmd").str("commitBatch")
                         .str("changedFiles").raw({0x90}).str("nodes").arr(0).str("edges").arr(0)
                         .str("deferIndex").raw({static_cast<uint8_t>(defer ? 0xc3 : 0xc2)}).bytes()));
  }
}

TEST(RequestEncoding, CommitBatchMatchesIndependentEncoder) {
  const std::vector<std::string> files = {"src/a.rs", "src/b.rs"};
  std::vector<WireNode> nodes;
  // Twenty nodes exceed the 15 that fit a one-byte array header, so the longer header is covered
  // too. Dropping the metadata of odd nodes makes maps of seven and six entries alternate.
  for (int i = 0; i < 20; ++i) {
    WireNode n = full_node();
    n.id = "n" + std::to_string(i);
    if (i % 2) n.metadata.reset();
    nodes.push_back(n);
  }
  const std::vector<WireEdge> edges = {{"n0", "n1", "CALLS", {}}, {"n1", "n2", "CONTAINS", "{}"}};
  const auto bytes = encode_commit_batch("r9", files, nodes, edges, true);

  // The expected bytes are put together key by key with the test's own builder, so an error in the
  // encoder's key order or counts cannot cancel itself out.
  Mp expected;
  expected.map(6).str("requestId").str("r9").str("cmd").str("commitBatch");
  expected.str("changedFiles").arr(2).str("src/a.rs").str("src/b.rs");
  expected.str("nodes").arr(20);
  for (const auto& n : nodes) {
    expected.map(n.metadata ? 7 : 6).str("id").str(n.id).str("semanticId").str("sem")
        .str("nodeType").str("FUNCTION").str("name").str("main").str("file").str("src/a.rs")
        .str("exported").boolean(true);
    if (n.metadata) expected.str("metadata").str(*n.metadata);
  }
  expected.str("edges").arr(2);
  expected.map(3).str("src").str("n0").str("dst").str("n1").str("edgeType").str("CALLS");
  expected.map(4).str("src").str("n1").str("dst").str("n2").str("edgeType").str("CONTAINS")
      .str("metadata").str("{}");
  expected.str("deferIndex").boolean(true);
  EXPECT_EQ(to_hex(bytes), to_hex(expected.bytes()));
  EXPECT_EQ(Unpacked(bytes).array_size("nodes"), 20u);
}

// A request written from records encoded ahead in runs (the frame's head,
// the node runs, its middle, the edge runs, its tail) is the request
// encode_commit_batch writes, whatever the runs' sizes and wherever the
// record counts change the arrays' header forms (16 and 65,536 entries).
TEST(RequestEncoding, CommitFromEncodedRunsMatchesWholeEncoding) {
  const std::vector<std::string> files = {"src/a.rs"};
  struct Case {
    size_t nodes;
    size_t edges;
    size_t run;  // records per run
  };
  // The first case has no runs at all, the next three put the counts at 15, 16 and 17 around the
  // first header change, and 70,000 nodes pass 65,535 and need a 32-bit count. The run sizes also
  // leave short last runs, such as 16 and 1 for 17 edges.
  for (const Case c : {Case{0, 0, 1}, Case{1, 15, 1}, Case{15, 16, 4}, Case{16, 17, 16}, Case{70'000, 3, 30'000}}) {
    std::vector<WireNode> nodes;
    for (size_t i = 0; i < c.nodes; ++i) {
      WireNode n = full_node();
      n.id = "n" + std::to_string(i);
      // Every third node goes without metadata, so runs mix both map sizes.
      if (i % 3 == 0) n.metadata.reset();
      nodes.push_back(std::move(n));
    }
    std::vector<WireEdge> edges;
    for (size_t i = 0; i < c.edges; ++i) edges.push_back({"n" + std::to_string(i), "n0", "CALLS", {}});
    EncodedRecords records;
    records.node_count = nodes.size();
    records.edge_count = edges.size();
    // The last run takes what is left: 15 nodes in runs of 4 start at 0, 4, 8 and 12, and the run
    // at 12 holds min(4, 3) = 3. Without the minimum, subspan would reach past the end.
    for (size_t at = 0; at < nodes.size(); at += c.run) {
      records.node_runs.push_back(
          encode_node_run(std::span<const WireNode>(nodes).subspan(at, std::min(c.run, nodes.size() - at))));
    }
    for (size_t at = 0; at < edges.size(); at += c.run) {
      records.edge_runs.push_back(
          encode_edge_run(std::span<const WireEdge>(edges).subspan(at, std::min(c.run, edges.size() - at))));
    }
    // The frame needs the total counts up front, because an array's header precedes its records
    // and the runs themselves carry no header.
    const CommitFrame frame = encode_commit_frame("r4", files, records.node_count, records.edge_count, true);
    std::vector<uint8_t> joined = frame.head;
    for (const auto& run : records.node_runs) joined.insert(joined.end(), run.begin(), run.end());
    joined.insert(joined.end(), frame.middle.begin(), frame.middle.end());
    for (const auto& run : records.edge_runs) joined.insert(joined.end(), run.begin(), run.end());
    joined.insert(joined.end(), frame.tail.begin(), frame.tail.end());
    // Compared as a plain bool, so a failure names the case through the streamed text instead of
    // printing the byte vectors.
    EXPECT_TRUE(joined == encode_commit_batch("r4", files, nodes, edges, true))
        << c.nodes << " nodes, " << c.edges << " edges in runs of " << c.run;
  }
}

}  // namespace
}  // namespace tessary::quor
