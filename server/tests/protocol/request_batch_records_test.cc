// The records of a batch commit are decoded as views, and their common form
// is read straight from the bytes (on the walk of the request map when a
// holder keeps the bytes alive). Every form must give what the general field
// rules give for the same records sent with addNodes/addEdges: the same
// records or the same error text. The views must live as long as the command.
#define MSGPACK_NO_BOOST
#include <msgpack.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/request_envelope.h"

namespace quor::protocol {
namespace {

using Packer = msgpack::packer<msgpack::sbuffer>;
using Fill = std::function<void(Packer&)>;

// The packer doesn't check that an announced count matches what follows, so `fill` must write
// complete values. The size is passed to the string because packed bytes can hold zeros, as the
// map 16 header de 00 01 does.
std::string batch_bytes(const Fill& fill) {
  msgpack::sbuffer buf;
  Packer p(&buf);
  fill(p);
  return std::string(buf.data(), buf.size());
}

// `pack` writes C strings and std::string in the str family, so bin text needs its own header and
// body calls. The length in the header must equal the body written: "1" becomes c4 01 31.
void pack_bin_text(Packer& p, std::string_view bytes) {
  p.pack_bin(static_cast<uint32_t>(bytes.size()));
  p.pack_bin_body(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// A record in the common form, put beside each case so that the case is
// read both after records that were read straight and before them.
void plain_node(Packer& p) {
  // The count is written before the pairs and must match them; a larger one would make the reader
  // take the next record as part of this one.
  p.pack_map(3);
  p.pack("id"); p.pack("7");
  p.pack("nodeType"); p.pack("FUNCTION");
  p.pack("file"); p.pack("a.rb");
}

void plain_edge(Packer& p) {
  p.pack_map(3);
  p.pack("src"); p.pack("1");
  p.pack("dst"); p.pack("2");
  p.pack("edgeType"); p.pack("CALLS");
}

// A request holding `records` under "nodes" or "edges", for `cmd`.
std::string request_with(std::string_view cmd, std::string_view list_key, const std::vector<Fill>& records) {
  return batch_bytes([&](Packer& p) {
    const bool batch = cmd == "commitBatch";
    // A batch carries "cmd", "changedFiles", the other list and the list under test, so 4 pairs. A
    // general command has just "cmd" and its list, so 2.
    p.pack_map(batch ? 4 : 2);
    p.pack("cmd"); p.pack(std::string(cmd));
    if (batch) {
      p.pack("changedFiles"); p.pack_array(1); p.pack("a.rb");
      // The list not under test is sent empty, so the records in the result come from `records`
      // alone.
      p.pack(list_key == "nodes" ? "edges" : "nodes"); p.pack_array(0);
    }
    p.pack(std::string(list_key));
    p.pack_array(static_cast<uint32_t>(records.size()));
    // Each Fill must write exactly one value, since the array header has already announced
    // records.size() of them.
    for (const Fill& r : records) r(p);
  });
}

// Absent and empty stay apart: nullopt gives nullopt, while a view of "" gives an empty string, so
// a comparison can tell a nil field from an empty one.
std::optional<std::string> owned(const std::optional<std::string_view>& v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

// Copies the views into the owning type so that the result can be compared with what the general
// command holds. Values are matched by position and five of them are optional strings, so a
// swapped pair would still compile.
WireNode owned_node(const WireNodeView& v) {
  return WireNode{std::string(v.id), owned(v.semantic_id), owned(v.node_type), owned(v.name), owned(v.file),
                  v.exported, owned(v.metadata)};
}

// `src` and `dst` have the same type and are told apart by position alone, so their order here
// decides the direction of the edge.
WireEdge owned_edge(const WireEdgeView& v) {
  return WireEdge{std::string(v.src), std::string(v.dst), owned(v.edge_type), owned(v.metadata)};
}

// Both ways of decoding a batch commit: from bytes only the caller holds
// (the command copies them) and from bytes a holder keeps alive.
std::vector<DecodeResult<RequestEnvelope>> decode_both_ways(const std::string& bytes) {
  // Index 0 is the copying decode and index 1 the shared one; the truncation test relies on this
  // order.
  std::vector<DecodeResult<RequestEnvelope>> out;
  out.push_back(RequestEnvelope::deserialize(bytes));
  // `owner` is local and goes away on return, so the second result stays readable only if the
  // command took its own share. The view passed below comes from `*owner`, not from `bytes`,
  // because it must lie in the memory the holder keeps alive.
  auto owner = std::make_shared<const std::string>(bytes);
  out.push_back(RequestEnvelope::deserialize_shared(owner, *owner));
  return out;
}

struct RecordCase {
  const char* name;
  // Writes one MessagePack value in the record's place; it need not be a valid record, as "nil
  // record" shows.
  Fill record;
};

// Text of up to 31 bytes gets a fixstr header and up to 255 bytes a str 8 header, so 300 is long
// enough to need two length bytes.
const std::string kLong(300, 'm');  // str 16 on the wire

// `sample_batch` picks entries 0 and 2 by position, and the lifetime test reads the long texts of
// entry 0, so a new case must not shift these two.
const std::vector<RecordCase> kNodeCases = {
    {"every field", [](Packer& p) {
       p.pack_map(7);
       p.pack("id"); p.pack("1");
       // At 44 bytes this text is past the fixstr limit of 31 and goes out as str 8. With the
       // short fields as fixstr and `kLong` as str 16, one record covers three string headers.
       p.pack("semanticId"); p.pack("a.rb->FUNCTION->some_rather_long_method_name");
       p.pack("nodeType"); p.pack("FUNCTION");
       p.pack("name"); p.pack("f");
       p.pack("file"); p.pack("a.rb");
       p.pack("exported"); p.pack(true);
       p.pack("metadata"); p.pack(kLong);
     }},
    {"id only", [](Packer& p) { p.pack_map(1); p.pack("id"); p.pack("1"); }},
    {"nil optionals", [](Packer& p) {
       p.pack_map(4);
       p.pack("id"); p.pack("1");
       p.pack("name"); p.pack_nil();
       p.pack("metadata"); p.pack_nil();
       p.pack("exported"); p.pack(false);
     }},
    {"multibyte text", [](Packer& p) { p.pack_map(2); p.pack("id"); p.pack("1"); p.pack("name"); p.pack("na\xc3\xafve \xe2\x86\x92"); }},
    {"ill-formed UTF-8", [](Packer& p) { p.pack_map(2); p.pack("id"); p.pack("1"); p.pack("name"); p.pack("a\xff"); }},
    {"ill-formed UTF-8 id", [](Packer& p) { p.pack_map(1); p.pack("id"); p.pack("\xed\xa0\x80"); }},
    {"duplicate field", [](Packer& p) {
       // The first "name" is nil, which leaves the field as empty as if it had not been sent. A
       // duplicate check that only looked for a value already set would miss the second one.
       p.pack_map(3); p.pack("id"); p.pack("1"); p.pack("name"); p.pack_nil(); p.pack("name"); p.pack("x");
     }},
    {"missing id", [](Packer& p) { p.pack_map(1); p.pack("name"); p.pack("x"); }},
    {"unknown key with nested value", [](Packer& p) {
       // The unknown value is {"k": [1, {}]}. Skipping it means walking through both inner
       // containers, or the record after it would be read from the wrong byte.
       p.pack_map(2); p.pack("id"); p.pack("1"); p.pack("extra"); p.pack_map(1); p.pack("k"); p.pack_array(2);
       p.pack(1); p.pack_map(0);
     }},
    {"key differing in case", [](Packer& p) { p.pack_map(2); p.pack("id"); p.pack("1"); p.pack("Name"); p.pack(5); }},
    {"integer key", [](Packer& p) { p.pack_map(2); p.pack_fix_uint8(0); p.pack("1"); p.pack("name"); p.pack("x"); }},
    {"uint 16 key", [](Packer& p) { p.pack_map(1); p.pack_fix_uint16(0); p.pack("1"); }},
    {"array form", [](Packer& p) { p.pack_array(2); p.pack("1"); p.pack("s"); }},
    {"short array form", [](Packer& p) { p.pack_array(1); p.pack("1"); }},
    {"bin text", [](Packer& p) { p.pack_map(2); p.pack("id"); pack_bin_text(p, "1"); p.pack("file"); pack_bin_text(p, "a.rb"); }},
    {"bin key", [](Packer& p) { p.pack_map(1); pack_bin_text(p, "id"); p.pack("1"); }},
    {"exported as integer", [](Packer& p) { p.pack_map(2); p.pack("id"); p.pack("1"); p.pack("exported"); p.pack(1); }},
    {"exported nil", [](Packer& p) { p.pack_map(2); p.pack("id"); p.pack("1"); p.pack("exported"); p.pack_nil(); }},
    {"id nil", [](Packer& p) { p.pack_map(1); p.pack("id"); p.pack_nil(); }},
    {"node type as integer", [](Packer& p) { p.pack_map(2); p.pack("id"); p.pack("1"); p.pack("nodeType"); p.pack(3); }},
    {"not a record", [](Packer& p) { p.pack("1"); }},
    {"nil record", [](Packer& p) { p.pack_nil(); }},
};

// The comparison of held records uses entry 0 by position and spells out the same values by hand,
// so the two must change together.
const std::vector<RecordCase> kEdgeCases = {
    {"every field", [](Packer& p) {
       p.pack_map(4); p.pack("src"); p.pack("1"); p.pack("dst"); p.pack("2"); p.pack("edgeType"); p.pack("CALLS");
       p.pack("metadata"); p.pack(kLong);
     }},
    {"ends only", [](Packer& p) { p.pack_map(2); p.pack("dst"); p.pack("2"); p.pack("src"); p.pack("1"); }},
    {"missing dst", [](Packer& p) { p.pack_map(1); p.pack("src"); p.pack("1"); }},
    {"nil type", [](Packer& p) { p.pack_map(3); p.pack("src"); p.pack("1"); p.pack("dst"); p.pack("2"); p.pack("edgeType"); p.pack_nil(); }},
    {"nil src", [](Packer& p) { p.pack_map(2); p.pack("src"); p.pack_nil(); p.pack("dst"); p.pack("2"); }},
    {"duplicate src", [](Packer& p) { p.pack_map(3); p.pack("src"); p.pack("1"); p.pack("src"); p.pack("1"); p.pack("dst"); p.pack("2"); }},
    {"array form", [](Packer& p) { p.pack_array(4); p.pack("1"); p.pack("2"); p.pack_nil(); p.pack("{}"); }},
    {"ill-formed UTF-8 type", [](Packer& p) { p.pack_map(3); p.pack("src"); p.pack("1"); p.pack("dst"); p.pack("2"); p.pack("edgeType"); p.pack("\xc0\xaf"); }},
    {"metadata as map", [](Packer& p) { p.pack_map(3); p.pack("src"); p.pack("1"); p.pack("dst"); p.pack("2"); p.pack("metadata"); p.pack_map(0); }},
};

// Each case before and after a record in the common form. `general_list`
// takes the records from the general command, `batch_list` from the batch
// (as owned records).
template <class General, class Batch>
void check_cases(const std::vector<RecordCase>& cases, std::string_view list_key, std::string_view general_cmd,
                 General general_list, Batch batch_list) {
  const Fill plain = list_key == "nodes" ? Fill(plain_node) : Fill(plain_edge);
  for (const RecordCase& c : cases) {
    // Two lists per case, {case, plain} and {plain, case}: a wrong end position after the case
    // spoils the plain record behind it, and a refusal must also work once a record has been
    // accepted.
    for (const auto& records : {std::vector<Fill>{c.record, plain}, std::vector<Fill>{plain, c.record}}) {
      SCOPED_TRACE(c.name);
      // The general command supplies the expected outcome, so a new case in the tables needs no
      // result written down; whether it is accepted or refused is decided here.
      const auto general = RequestEnvelope::deserialize(request_with(general_cmd, list_key, records));
      for (const auto& batch : decode_both_ways(request_with("commitBatch", list_key, records))) {
        // When the general rules refuse the records there is nothing to compare but the error
        // text, and the loop goes on to the other way of decoding.
        if (!general.ok()) {
          ASSERT_FALSE(batch.ok());
          EXPECT_EQ(batch.error().text, general.error().text);
          continue;
        }
        // A fatal check, because the next line reaches into the result, which holds a command only
        // on success.
        ASSERT_TRUE(batch.ok()) << batch.error().text;
        EXPECT_EQ(batch_list(std::get<Request::CommitBatch>(batch->request.command)),
                  general_list(general->request.command));
      }
    }
  }
}

TEST(BatchRecords, NodesDecodeAsTheGeneralRulesDecodeThem) {
  check_cases(
      kNodeCases, "nodes", "addNodes", [](const Request::Command& c) { return std::get<Request::AddNodes>(c).nodes; },
      [](const Request::CommitBatch& b) {
        std::vector<WireNode> out;
        for (const WireNodeView& v : b.nodes) out.push_back(owned_node(v));
        return out;
      });
}

TEST(BatchRecords, EdgesDecodeAsTheGeneralRulesDecodeThem) {
  check_cases(
      kEdgeCases, "edges", "addEdges", [](const Request::Command& c) { return std::get<Request::AddEdges>(c).edges; },
      [](const Request::CommitBatch& b) {
        std::vector<WireEdge> out;
        for (const WireEdgeView& v : b.edges) out.push_back(owned_edge(v));
        return out;
      });
}

// Three nodes: one with every field, one plain and one with nil optionals. The tests below use it
// both for its nesting and for its long texts.
std::string sample_batch() {
  return request_with("commitBatch", "nodes", {kNodeCases[0].record, plain_node, kNodeCases[2].record});
}

TEST(BatchRecords, TruncationAndNestingErrorsAreTheSameEitherWay) {
  const std::string bytes = sample_batch();
  // Runs over every proper prefix, from no bytes to one byte short. The outer map is incomplete in
  // each, so both ways must fail, and at the same point, as the equal texts show.
  for (size_t len = 0; len < bytes.size(); ++len) {
    SCOPED_TRACE(len);
    const auto results = decode_both_ways(bytes.substr(0, len));
    ASSERT_FALSE(results[0].ok());
    ASSERT_FALSE(results[1].ok());
    EXPECT_EQ(results[1].error().text, results[0].error().text);
  }
  // The sample nests three containers: the request map, the "nodes" array and a record map. Limits
  // from 0 to 5 therefore lie on both sides of that depth; the test asks only that both ways agree
  // at each.
  for (uint32_t limit = 0; limit <= 5; ++limit) {
    SCOPED_TRACE(limit);
    const auto copied = RequestEnvelope::deserialize(bytes, limit);
    auto owner = std::make_shared<const std::string>(bytes);
    const auto shared = RequestEnvelope::deserialize_shared(owner, *owner, limit);
    ASSERT_EQ(shared.ok(), copied.ok());
    if (!copied.ok()) {
      EXPECT_EQ(shared.error().text, copied.error().text);
    }
  }
  // A batch whose second "nodes" entry is the duplicate: the first is read
  // on the walk, the second is refused by the field rules.
  const std::string twice = batch_bytes([](Packer& p) {
    p.pack_map(5);
    p.pack("cmd"); p.pack("commitBatch");
    p.pack("changedFiles"); p.pack_array(0);
    p.pack("nodes"); p.pack_array(1); plain_node(p);
    p.pack("edges"); p.pack_array(0);
    p.pack("nodes"); p.pack_array(1); plain_node(p);
  });
  for (const auto& r : decode_both_ways(twice)) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "duplicate field `nodes`");
  }
}

TEST(BatchRecords, AMapAnnouncedInTheLongerFormIsReadLikeAnyOther) {
  // {"cmd": "commitBatch", "changedFiles": [], "nodes": [map16 {"id": "1"}], "edges": []}
  std::string bytes = batch_bytes([](Packer& p) {
    p.pack_map(4);
    p.pack("cmd"); p.pack("commitBatch");
    p.pack("changedFiles"); p.pack_array(0);
    p.pack("edges"); p.pack_array(0);
    // Announces one record but writes none: "nodes" is the last key, so the bytes appended below
    // become its single element.
    p.pack("nodes"); p.pack_array(1);
  });
  // The packer would write a one-pair map as fixmap, so map 16 is spelled out. The length 8 is
  // needed because the text has a zero byte, and the literal is split so that the digit 1 is not
  // read as part of \xa1.
  bytes += std::string("\xde\x00\x01\xa2id\xa1" "1", 8);
  for (const auto& r : decode_both_ways(bytes)) {
    ASSERT_TRUE(r.ok()) << r.error().text;
    const auto& cmd = std::get<Request::CommitBatch>(r->request.command);
    ASSERT_EQ(cmd.nodes.size(), 1u);
    EXPECT_EQ(cmd.nodes[0].id, "1");
  }
}

TEST(BatchRecords, ViewsLiveAsLongAsTheCommand) {
  // Declared outside the blocks so that it outlives both the request bytes and the decoded result
  // it is copied from.
  std::optional<Request::CommitBatch> kept;
  {
    // The caller's bytes go away: the command holds a copy.
    auto decoded = RequestEnvelope::deserialize(std::string(sample_batch()));
    ASSERT_TRUE(decoded.ok());
    kept = std::get<Request::CommitBatch>(decoded->request.command);
  }
  ASSERT_EQ(kept->nodes.size(), 3u);
  EXPECT_EQ(kept->nodes[0].metadata, std::optional<std::string_view>(kLong));
  {
    // The holder is dropped by the caller: the command shares it.
    auto owner = std::make_shared<const std::string>(sample_batch());
    auto decoded = RequestEnvelope::deserialize_shared(owner, *owner);
    // Dropped before anything is read, so from here on only the decoded command can keep the bytes
    // alive.
    owner.reset();
    ASSERT_TRUE(decoded.ok());
    const Request::CommitBatch copy = std::get<Request::CommitBatch>(decoded->request.command);
    decoded = RequestEnvelope::deserialize("\x80");  // the first result is gone
    // The two commands view different buffers with the same content, so equality has to go by text
    // and not by address.
    EXPECT_TRUE(copy == *kept);
    EXPECT_EQ(copy.nodes[0].semantic_id, std::optional<std::string_view>("a.rb->FUNCTION->some_rather_long_method_name"));
  }
}

TEST(BatchRecords, HeldRecordsCompareEqualToDecodedOnes) {
  auto decoded = RequestEnvelope::deserialize(
      request_with("commitBatch", "edges", {kEdgeCases[0].record, plain_edge}));
  ASSERT_TRUE(decoded.ok());
  Request::CommitBatch held;
  // `request_with` puts "a.rb" into every batch, so the command built by hand needs it too in
  // order to compare equal.
  held.changed_files = {"a.rb"};
  held.hold_records({}, {WireEdge{"1", "2", "CALLS", kLong}, WireEdge{"1", "2", "CALLS", std::nullopt}});
  EXPECT_TRUE(held == std::get<Request::CommitBatch>(decoded->request.command));
  // `other` starts as a copy and then gets new records. The last check reads `held` again to show
  // that replacing the records of a copy leaves the views of the source intact.
  Request::CommitBatch other = held;
  other.hold_records({}, {WireEdge{"1", "2", "CALLS", std::nullopt}});
  EXPECT_FALSE(other == held);
  EXPECT_EQ(held.edges[0].metadata, std::optional<std::string_view>(kLong));
}

}  // namespace
}  // namespace quor::protocol
