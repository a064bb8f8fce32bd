// Byte vectors of every reply shape and sub-record, the envelope's request
// id, streamed chunks and the frame limit of the encoder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "protocol/reply_envelope.h"
#include "protocol/reply_record_writer.h"
#include "reply_test_fixtures.h"

namespace quor::protocol {
namespace {

using testing::B;
using testing::Bytes;
using testing::operator+;
using testing::hex;
using testing::KV;
using testing::S;

// Encodes through the envelope with the default frame limit. A failed encode is a non-fatal test
// failure and yields empty Bytes, so the caller's comparison fails as well. The error is read only
// on that path, because gtest evaluates the streamed message only when the expectation does not
// hold.
Bytes encode(const ResponseEnvelope& envelope) {
  auto out = envelope.serialize();
  EXPECT_TRUE(out.ok()) << out.error().message();
  return out.ok() ? out->to_vector() : Bytes{};
}

// Writes one record straight into a writer, with the serialize overload chosen by the record's
// type. No envelope surrounds it, so the bytes begin with the record's own map header.
template <class Record>
Bytes encode_record(const Record& record) {
  MsgpackWriter w;
  serialize(record, w);
  auto out = w.finish();
  EXPECT_TRUE(out.ok());
  return out.ok() ? out->to_vector() : Bytes{};
}

// Both sides are compared as hex text, so a mismatch prints readable bytes next to the name of the
// case.
TEST(ReplyEnvelopeTest, EveryCaseEncodesToItsBytes) {
  for (const auto& c : testing::reply_cases()) {
    EXPECT_EQ(hex(encode(c.envelope)), hex(c.bytes)) << c.name;
  }
}

// The set collects the variant index of each case, so repeated shapes count once. The sizes are
// equal only when each alternative of ResponseVariant has at least one case; an alternative added
// without a fixture fails here.
TEST(ReplyEnvelopeTest, CasesCoverEveryShape) {
  std::set<size_t> shapes;
  for (const auto& c : testing::reply_cases()) shapes.insert(c.envelope.reply.index());
  EXPECT_EQ(shapes.size(), std::variant_size_v<ResponseVariant>);
}

// The reply map's header states exactly the keys written: the shape's keys
// plus one for a request id.
TEST(ReplyEnvelopeTest, MapHeaderCountsEveryKeyWritten) {
  for (const auto& c : testing::reply_cases()) {
    const size_t keys = std::visit([](const auto& shape) { return shape.kKeys; }, c.envelope.reply);
    // The test is whether the optional holds a value, not whether the text is non-empty: an empty
    // request id still adds a key.
    const size_t expected = keys + (c.envelope.request_id ? 1 : 0);
    const Bytes bytes = encode(c.envelope);
    // encode() returns no bytes on failure, so this must stop the test before bytes[0] is read.
    ASSERT_FALSE(bytes.empty()) << c.name;
    // A first byte of 0xde is a map 16 header with a big-endian count in the next two bytes: 0xde
    // 0x01 0x2c gives 300. Any other first byte is read as a fixmap with the count in its low four
    // bits: 0x83 gives 3. A map 32 header is not decoded here.
    const size_t announced = bytes[0] == 0xde ? (size_t{bytes[1]} << 8 | bytes[2]) : (bytes[0] & 0x0f);
    EXPECT_EQ(announced, expected) << c.name;
  }
}

TEST(ReplyEnvelopeTest, RequestIdIsEchoedFirstAndOnlyWhenPresent) {
  EXPECT_EQ(hex(encode(ResponseEnvelope{std::nullopt, Flag{false}})),
            hex(B({0x81}) + KV("value", B({0xc2}))));
  // An id that is present but empty is echoed as an empty string, and the header says two keys
  // instead of one.
  EXPECT_EQ(hex(encode(ResponseEnvelope{"", Flag{false}})),
            hex(B({0x82}) + KV("requestId", S("")) + KV("value", B({0xc2}))));
  // Forty characters exceed the 31 that a one-byte string header can state, so this id needs the
  // longer str 8 header.
  const std::string long_id(40, 'i');
  EXPECT_EQ(hex(encode(ResponseEnvelope{long_id, Flag{false}})),
            hex(B({0x82}) + KV("requestId", testing::T(long_id)) + KV("value", B({0xc2}))));
}

// The two error shapes are separate variant alternatives. Without a code the key is left out
// altogether, not written as nil, so the header counts 2 keys in the first reply and 3 in the
// second, the request id included.
TEST(ReplyEnvelopeTest, ErrorRepliesWithAndWithoutCode) {
  EXPECT_EQ(hex(encode(ResponseEnvelope{"q", Error{"Query timed out"}})),
            hex(B({0x82}) + KV("requestId", S("q")) + KV("error", S("Query timed out"))));
  EXPECT_EQ(hex(encode(ResponseEnvelope{"q", CodedError{"Read-only", "READ_ONLY_MODE"}})),
            hex(B({0x83}) + KV("requestId", S("q")) + KV("error", S("Read-only")) +
                KV("code", S("READ_ONLY_MODE"))));
}

// Counts above 2^32 keep every bit in the replies that carry node and edge
// counts, including the ones whose other fields are 32-bit.
TEST(ReplyEnvelopeTest, NodeAndEdgeCountsAreNeverCutTo32Bits) {
  // The value is 0x100000005. Cut to 32 bits it would be 5 and encode as the single byte 0x05, so
  // a narrowing anywhere on the way changes the bytes.
  const uint64_t big = (uint64_t{1} << 32) + 5;
  const Bytes big_bytes = B({0xcf, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05});
  EXPECT_EQ(hex(encode(ResponseEnvelope{std::nullopt, DatabaseOpened{true, "d", "rw", big, big}})),
            hex(B({0x85}) + KV("ok", B({0xc3})) + KV("databaseId", S("d")) + KV("mode", S("rw")) +
                KV("nodeCount", big_bytes) + KV("edgeCount", big_bytes)));
  EXPECT_EQ(hex(encode(ResponseEnvelope{std::nullopt, Count{big}})),
            hex(B({0x81}) + KV("count", big_bytes)));
  // Values that fit 32 bits keep their short forms.
  EXPECT_EQ(hex(encode(ResponseEnvelope{std::nullopt, Count{4294967295ULL}})),
            hex(B({0x81}) + KV("count", B({0xce, 0xff, 0xff, 0xff, 0xff}))));
}

// Nodes can be encoded as a chunk in two ways: directly from a span, or through an envelope
// holding a NodeChunk. Both must give the same bytes, since a client cannot tell which one
// produced its reply.
TEST(ReplyEnvelopeTest, StreamedChunksMatchTheNodeChunkShapeAndRepeatTheRequestId) {
  std::vector<WireNode> nodes;
  for (int i = 0; i < 1200; ++i) nodes.push_back(WireNode{std::to_string(i), {}, "FUNCTION", {}, {}, false, {}});
  const std::span<const WireNode> all(nodes);
  uint32_t index = 0;
  // 1200 nodes in steps of 500 give parts of 500, 500 and 200 with indexes 0, 1 and 2. The min()
  // keeps the last subspan within the vector, and done turns true at start 1000 because 1500 >=
  // 1200.
  for (size_t start = 0; start < nodes.size(); start += 500, ++index) {
    const auto part = all.subspan(start, std::min<size_t>(500, nodes.size() - start));
    const bool done = start + 500 >= nodes.size();
    auto chunk = serialize_node_chunk(std::string_view("s1"), part, done, index);
    ASSERT_TRUE(chunk.ok());
    const ResponseEnvelope same{"s1", NodeChunk{{part.begin(), part.end()}, done, index}};
    EXPECT_EQ(hex(chunk->to_vector()), hex(encode(same)));
    // The four keys are requestId, nodes, done and chunkIndex. Both part sizes here need an array
    // 16 header: 500 is 0xdc 0x01 0xf4 and 200 is 0xdc 0x00 0xc8. The fixarray branch would serve
    // parts of at most 15 nodes.
    const Bytes prefix = B({0x84}) + KV("requestId", S("s1")) + S("nodes") +
                         (part.size() <= 15 ? B({static_cast<int>(0x90 | part.size())})
                                            : B({0xdc, static_cast<int>(part.size() >> 8),
                                                 static_cast<int>(part.size() & 0xff)}));
    // Keeps the iterator arithmetic below inside the buffer if a chunk comes out too short.
    ASSERT_GE(chunk->size(), prefix.size());
    EXPECT_EQ(hex(Bytes(chunk->begin(), chunk->begin() + prefix.size())), hex(prefix));
    // done and chunkIndex follow the nodes, so they are matched backwards from the end without
    // knowing how long the nodes are. The index fits one byte because it stays below 128.
    const Bytes tail = KV("done", B({done ? 0xc3 : 0xc2})) + KV("chunkIndex", B({static_cast<int>(index)}));
    EXPECT_EQ(hex(Bytes(chunk->end() - tail.size(), chunk->end())), hex(tail));
  }
  EXPECT_EQ(index, 3u);
  // An empty final chunk is still a complete message: the node list is written as an empty array,
  // and the header drops to 3 keys without the request id.
  auto without_id = serialize_node_chunk(std::nullopt, {}, true, 0);
  ASSERT_TRUE(without_id.ok());
  EXPECT_EQ(hex(without_id->to_vector()), hex(B({0x83}) + KV("nodes", B({0x90})) + KV("done", B({0xc3})) +
                                  KV("chunkIndex", B({0x00}))));
}

TEST(ReplyEnvelopeTest, ListsOf15And16RecordsTakeFixarrayAndArray16) {
  const std::vector<WireNode> fifteen(15, testing::min_node());
  const std::vector<WireNode> sixteen(16, testing::min_node());
  const Bytes b15 = encode(ResponseEnvelope{std::nullopt, NodeList{fifteen}});
  const Bytes b16 = encode(ResponseEnvelope{std::nullopt, NodeList{sixteen}});
  const Bytes head = B({0x81}) + S("nodes");
  // One byte after the key is enough for the fixarray header, 0x90 | 15 = 0x9f. Sixteen records
  // need three bytes, the marker and a 16-bit count.
  EXPECT_EQ(hex(Bytes(b15.begin(), b15.begin() + head.size() + 1)), hex(head + B({0x9f})));
  EXPECT_EQ(hex(Bytes(b16.begin(), b16.begin() + head.size() + 3)), hex(head + B({0xdc, 0x00, 0x10})));
  // The total size shows that the sixteen records follow the header back to back, with nothing
  // between or after them.
  EXPECT_EQ(b16.size(), head.size() + 3 + 16 * testing::min_node_bytes().size());
}

// A reply above the frame limit is reported, naming its size and the limit,
// so that the runtime answers with an error instead of sending it.
TEST(ReplyEnvelopeTest, ReplyAboveTheLimitIsRefusedWithItsSize) {
  const ResponseEnvelope reply{"r", IdList{{std::string(100, 'x')}}};
  // The size comes from a real encode, so the test does not depend on a hand count. Here it is 1
  // for the map, 10 + 2 for the request id, 4 for the "ids" key, 1 for the array and 2 + 100 for
  // the text, 120 in all. The limit is inclusive: 120 is accepted and 119 refused.
  const size_t size = encode(reply).size();
  EXPECT_TRUE(reply.serialize(size).ok());
  auto refused = reply.serialize(size - 1);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind(), ErrorKind::Serialization);
  EXPECT_THAT(refused.error().message(),
              ::testing::HasSubstr(fmt::format("reply of {} bytes exceeds the frame limit of {} bytes",
                                               size, size - 1)));
}

TEST(ReplyEnvelopeTest, ReplyOneByteAboveTheFrameLimitIsRefused) {
  // {"ids": [text]}: 1 + 4 ("ids") + 1 (array) + 5 (str 32 header) = 11 bytes
  // around the text.
  ResponseEnvelope reply{std::nullopt, IdList{{std::string(kMaxReplyBytes - 11, 'x')}}};
  {
    // The scope ends the life of this very large result before the second reply is encoded.
    auto accepted = reply.serialize();
    ASSERT_TRUE(accepted.ok());
    EXPECT_EQ(accepted->size(), kMaxReplyBytes);
  }
  // One more character leaves all the headers as they were, since the text already uses the str 32
  // form, so the reply grows by exactly one byte to 104857601.
  std::get<IdList>(reply.reply).ids[0].push_back('x');
  auto refused = reply.serialize();
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(),
              ::testing::HasSubstr("reply of 104857601 bytes exceeds the frame limit of 104857600 bytes"));
  // The last argument replaces the default limit. Even an empty chunk without a request id takes
  // 26 bytes, so a limit of 5 must refuse it.
  auto chunk = serialize_node_chunk(std::nullopt, {}, true, 0, 5);
  ASSERT_FALSE(chunk.ok());
  EXPECT_THAT(chunk.error().message(), ::testing::HasSubstr("of 5 bytes"));
}

// Binding rows cut into chunks: every chunk within the limit, rows in order
// across the chunks, indexes without gaps, done only on the last, and a row
// that no chunk can hold refused after the chunks before it.
TEST(ReplyEnvelopeTest, RowChunksStayWithinTheLimitAndKeepEveryRowInOrder) {
  struct Case {
    const char* name;
    size_t rows;
    size_t value_bytes;
    size_t limit;
    size_t oversized_row;  // index of a row too large for any chunk, or SIZE_MAX
    // A lower bound, as the exact number depends on the framing. For 3000 rows of 20 bytes the
    // values alone are 60000 bytes, which at 4096 per chunk needs at least 15. Two 3000-byte rows
    // never share a chunk, so five rows need 5.
    size_t min_chunks;
  };
  const Case cases[] = {
      {"no rows", 0, 1, 1000, SIZE_MAX, 1},
      {"one chunk", 10, 5, 1000, SIZE_MAX, 1},
      {"many small chunks", 3000, 20, 4096, SIZE_MAX, 15},
      {"rows of one chunk each", 5, 3000, 4096, SIZE_MAX, 5},
      {"a row too large", 50, 10, 4096, 30, 1},
  };
  for (const Case& c : cases) {
    std::vector<DatalogResult> rows;
    for (size_t i = 0; i < c.rows; ++i) {
      std::string value = std::to_string(i);
      // Each value starts with its row number, which makes rows distinguishable, and is padded
      // with dots: row 7 at 5 bytes is "7....". The max() prevents the padding from cutting the
      // number. The oversized value is as long as the limit itself, so with its key and headers it
      // cannot fit any chunk.
      value.resize(i == c.oversized_row ? c.limit : std::max(c.value_bytes, value.size()), '.');
      rows.push_back(DatalogResult{{{"X", value}}});
    }
    std::vector<nlohmann::json> chunks;
    // The callback receives each finished chunk in turn and returns true to ask for the next.
    // Chunks are decoded and kept, so the checks below can look at the whole sequence.
    const auto sent = serialize_row_chunks("q1", "violations", rows, [&](ByteBuffer bytes) {
      EXPECT_LE(bytes.size(), c.limit) << c.name;
      const auto v = bytes.to_vector();
      chunks.push_back(nlohmann::json::from_msgpack(v));
      return true;
    }, c.limit);
    EXPECT_EQ(sent.ok(), c.oversized_row == SIZE_MAX) << c.name;
    // With no rows at all one chunk is still expected, so that the receiver gets a message with
    // done set.
    EXPECT_GE(chunks.size(), c.min_chunks) << c.name;
    // Runs on across chunk borders, so a row that is lost, repeated or out of order shifts all
    // later comparisons.
    size_t next = 0;
    for (size_t k = 0; k < chunks.size(); ++k) {
      const nlohmann::json& chunk = chunks[k];
      ASSERT_EQ(chunk.size(), 4u) << c.name << " " << chunk.dump().substr(0, 200);
      EXPECT_EQ(chunk["requestId"], "q1") << c.name;
      EXPECT_EQ(chunk["chunkIndex"], k) << c.name;
      // After a refused row no chunk carries done, so a receiver cannot take the rows it has for
      // the full result.
      EXPECT_EQ(chunk["done"], sent.ok() && k + 1 == chunks.size()) << c.name;
      for (const auto& row : chunk["violations"]) {
        EXPECT_EQ(row["bindings"]["X"], rows[next].bindings["X"]) << c.name << " row " << next;
        ++next;
      }
    }
    // With row 30 oversized, rows 0 to 29 must still have arrived.
    EXPECT_EQ(next, c.oversized_row == SIZE_MAX ? c.rows : c.oversized_row) << c.name;
  }
  // A sender that stops ends the chunks.
  std::vector<DatalogResult> rows(100, DatalogResult{{{"X", std::string(100, 'y')}}});
  size_t calls = 0;
  // The callback returns true on its first call and false on its second. The rows hold 10000 bytes
  // of text against a limit of 1000, so more chunks were due; stopping early is reported as a
  // failure and no third call is made.
  EXPECT_FALSE(serialize_row_chunks(std::nullopt, "results", rows, [&](ByteBuffer) { return ++calls < 2; }, 1000).ok());
  EXPECT_EQ(calls, 2u);
}

TEST(ReplyRecordTest, NodesLeaveOutAbsentFieldsAndKeepEmptyOnes) {
  EXPECT_EQ(hex(encode_record(testing::min_node())), hex(testing::min_node_bytes()));
  EXPECT_EQ(hex(encode_record(testing::full_node())), hex(testing::full_node_bytes()));
  EXPECT_EQ(hex(encode_record(testing::empty_name_node())), hex(testing::empty_name_node_bytes()));
  // "exported" stands between "file" and "metadata" whatever is present.
  const WireNode only_meta{"9", {}, {}, {}, {}, true, "m"};
  // The three keys are the id, the flag and the metadata; the absent fields add neither a key nor
  // a nil.
  EXPECT_EQ(hex(encode_record(only_meta)),
            hex(B({0x83}) + KV("id", S("9")) + KV("exported", B({0xc3})) + KV("metadata", S("m"))));
}

// A MessagePack map states its size before its entries, so the number of optional fields present
// must be known before the first one is written.
TEST(ReplyRecordTest, EdgesCountTheirOptionalFields) {
  EXPECT_EQ(hex(encode_record(testing::typed_edge())), hex(testing::typed_edge_bytes()));
  EXPECT_EQ(hex(encode_record(testing::meta_edge())), hex(testing::meta_edge_bytes()));
  EXPECT_EQ(hex(encode_record(testing::bare_edge())), hex(testing::bare_edge_bytes()));
}

// A map of more than 15 entries no longer fits the one-byte header and takes 0xde with a two-byte
// count.
TEST(ReplyRecordTest, ShardStatsUseAMap16Header) {
  EXPECT_EQ(hex(encode_record(testing::shard_300())), hex(testing::shard_300_bytes()));
}

// Zero and empty values are written, not dropped: a timestamp of 0 is the byte 0x00 and a result
// without bindings still has its key with an empty map.
TEST(ReplyRecordTest, QueryStatAndDatalogResult) {
  EXPECT_EQ(hex(encode_record(QueryStat{"Bfs", 100, 0})),
            hex(B({0x83}) + KV("operation", S("Bfs")) + KV("durationMs", B({0x64})) +
                KV("timestampMs", B({0x00}))));
  EXPECT_EQ(hex(encode_record(DatalogResult{})), hex(B({0x81}) + KV("bindings", B({0x80}))));
}

TEST(ReplyRecordTest, CypherCellsByKind) {
  struct CellCase {
    nlohmann::json cell;
    Bytes bytes;
  };
  // The JSON kind picks the form, then the value picks the width. Non-negative integers use the
  // unsigned forms whether JSON holds them as signed or unsigned, and 2^63, which no int64 can
  // hold, must stay unsigned. Floats remain 64-bit even when whole, so 1.0 does not become the
  // integer 1.
  const CellCase cases[] = {
      {nullptr, B({0xc0})},
      {false, B({0xc2})},
      {1, B({0x01})},
      {127u, B({0x7f})},
      {128, B({0xcc, 0x80})},
      {uint64_t{1} << 63, B({0xcf, 0x80, 0, 0, 0, 0, 0, 0, 0})},
      {-1, B({0xff})},
      {-32, B({0xe0})},
      {-33, B({0xd0, 0xdf})},
      {-32769, B({0xd2, 0xff, 0xff, 0x7f, 0xff})},
      {INT64_MIN, B({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0})},
      {1.0, B({0xcb, 0x3f, 0xf0, 0, 0, 0, 0, 0, 0})},
      {1.5, B({0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0})},
      {0.0, B({0xcb, 0, 0, 0, 0, 0, 0, 0, 0})},
      {"", B({0xa0})},
      {nlohmann::json::array(), B({0x90})},
      {nlohmann::json::object(), B({0x80})},
      // Keys in ascending byte order: "B" (0x42) < "a" (0x61) < "\xc3\xa9".
      {nlohmann::json::parse(R"({"\u00e9": 3, "a": 2, "B": 1})"),
       B({0x83}) + KV("B", B({0x01})) + KV("a", B({0x02})) + KV("\xc3\xa9", B({0x03}))},
  };
  for (const auto& c : cases) {
    MsgpackWriter w;
    serialize_cypher_value(c.cell, w);
    auto out = w.finish();
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(hex(out->to_vector()), hex(c.bytes)) << c.cell.dump();
  }
}

}  // namespace
}  // namespace quor::protocol
