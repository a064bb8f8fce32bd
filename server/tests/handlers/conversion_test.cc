// Node ids on the wire and the conversions between wire and engine records.
#include <gtest/gtest.h>

#include "blake3_hash.h"
#include "handlers/node_ids.h"
#include "handlers/wire_convert.h"
#include "memory_store.h"

namespace quor::handlers {
namespace {

using testing::MemoryStore;

// Gives the id expected of a text that is no decimal id.
// SemanticIdHashIsTheLittleEndianDigestPrefix pins the hash itself, so the other tests can lean on
// this.
u128 hashed(std::string_view text) { return node_id_from_semantic_id(text); }

TEST(NodeIdTest, DecimalTextsAreIdsAndEverythingElseIsHashed) {
  const std::string max = "340282366920938463463374607431768211455";
  // One past the largest u128. It must fall through to the hash rather than wrap round to 0.
  const std::string over = "340282366920938463463374607431768211456";
  struct Case {
    std::string text;
    u128 expected;
  };
  // One leading plus and leading zeros are accepted, so "+42", "042" and "42" name the same node.
  // A minus, a space, a second plus or a trailing letter sends the whole text to the hash.
  const Case cases[] = {
      {"42", 42},        {"+42", 42},           {"042", 42},           {max, common::kU128Max},
      {over, hashed(over)}, {"-42", hashed("-42")}, {"", hashed("")},      {"+", hashed("+")},
      {" 42", hashed(" 42")}, {"42 ", hashed("42 ")}, {"42a", hashed("42a")}, {"++42", hashed("++42")},
  };
  // Compared with == because the test framework cannot print a 128-bit value; the streamed text
  // names the failing case.
  for (const Case& c : cases) EXPECT_TRUE(resolve_node_id(c.text) == c.expected) << c.text;
}

TEST(NodeIdTest, SemanticIdHashIsTheLittleEndianDigestPrefix) {
  const blake3::Digest d = blake3::hash("a.rs->FUNCTION->f");
  u128 expected = 0;
  // Folds bytes 15 down to 0, so d[0] ends in the lowest eight bits: a prefix of 01 02 followed by
  // zeros would give 0x0201.
  for (int i = 15; i >= 0; --i) expected = (expected << 8) | d[i];
  EXPECT_TRUE(node_id_from_semantic_id("a.rs->FUNCTION->f") == expected);
  EXPECT_EQ(id_list_to_texts({0, 7, common::kU128Max}),
            (std::vector<std::string>{"0", "7", "340282366920938463463374607431768211455"}));
}

TEST(WireConvertTest, NodeIdComesFromSemanticIdWhenGiven) {
  std::vector<protocol::WireNode> wire(3);
  wire[0].id = "42";
  wire[1].id = "42";
  // The semantic id wins although "42" is a valid decimal id.
  wire[1].semantic_id = "a.rs->FUNCTION->f";
  wire[2].id = "f";
  wire[2].exported = true;
  wire[2].metadata = "{}";
  const std::vector<graph::EngineNode> nodes = wire_nodes_to_engine_nodes(wire);
  EXPECT_TRUE(nodes[0].id == 42);
  EXPECT_TRUE(nodes[1].id == hashed("a.rs->FUNCTION->f"));
  EXPECT_EQ(nodes[1].semantic_id, "a.rs->FUNCTION->f");
  EXPECT_TRUE(nodes[2].id == hashed("f"));
  EXPECT_TRUE(nodes[2].exported);
  EXPECT_EQ(nodes[2].metadata, "{}");
}

TEST(WireConvertTest, RecordsKeepAbsentAndEmptyApart) {
  graph::EngineNode n;
  n.id = 9;
  n.name = "";
  n.exported = true;
  const protocol::WireNode w = wire_node_from_record(n);
  EXPECT_EQ(w.id, "9");
  EXPECT_EQ(w.name, std::optional<std::string>(""));
  EXPECT_FALSE(w.node_type.has_value());
  EXPECT_TRUE(w.exported);
  const protocol::WireEdge e = wire_edge_from_record(graph::EngineEdge{1, 2, std::nullopt, "{}"});
  EXPECT_EQ(e.src, "1");
  EXPECT_EQ(e.dst, "2");
  EXPECT_FALSE(e.edge_type.has_value());
  EXPECT_EQ(e.metadata, "{}");
}

// The merge keeps the text as written: "{ }" keeps its space, and an existing flag of the node
// stays even when it is false. Empty input becomes a new object, and text that is no object comes
// back unchanged.
TEST(WireConvertTest, ExportedFlagMergesIntoMetadata) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"({"__exported":true})"},
      {"{}", R"({"__exported":true})"},
      {R"({"line":3})", R"({"line":3,"__exported":true})"},
      {"{ }", R"({ "__exported":true})"},
      {R"({"__exported":true})", R"({"__exported":true})"},
      {R"({"line":3, "__exported": false})", R"({"line":3, "__exported": false})"},
      // The name as a value or inside a nested object is no flag of the node.
      {R"({"note":"__exported"})", R"({"note":"__exported","__exported":true})"},
      {R"({"a":{"__exported":true}})", R"({"a":{"__exported":true},"__exported":true})"},
      {R"({"__exported_by":"x"})", R"({"__exported_by":"x","__exported":true})"},
      {"no brace", "no brace"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(merge_exported_flag(in), out) << in;
}

TEST(WireConvertTest, EdgeEndsResolveByIdHashOrScan) {
  MemoryStore store;
  store.put_node(hashed("a.rs->FUNCTION->f"), "FUNCTION", "a.rs", "a.rs->FUNCTION->f");
  // Stored under 77 and not under the hash of its semantic id, so the lookup by hash misses it and
  // the scan has to find it.
  store.put_node(77, "FUNCTION", "b.rs", "b.rs->FUNCTION->g");
  EXPECT_TRUE(resolve_edge_end("12345", store).value() == 12345);  // taken as is, no node needed
  EXPECT_TRUE(resolve_edge_end("a.rs->FUNCTION->f", store).value() == hashed("a.rs->FUNCTION->f"));
  EXPECT_TRUE(resolve_edge_end("b.rs->FUNCTION->g", store).value() == 77);
  EXPECT_TRUE(resolve_edge_end("nowhere", store).value() == hashed("nowhere"));
  // With the scan failing, the error must come back instead of the hash that an empty scan result
  // gives.
  store.fail("find_by_attr");
  EXPECT_FALSE(resolve_edge_end("nowhere", store).ok());
}

TEST(WireConvertTest, AttrQueryFromWireKeepsFlagsAndFilterTexts) {
  protocol::WireAttrQuery wire;
  wire.node_type = "FUNC*";
  wire.name = "f";
  wire.substring_match = true;
  // The null filter is dropped while true and 3 are kept, hence two filters from three entries.
  wire.extra = {{"async", true}, {"line", 3}, {"skip", nullptr}};
  const graph::AttrQuery q = attr_query_from_wire(wire);
  EXPECT_EQ(q.node_type, "FUNC*");
  EXPECT_TRUE(q.substring_match);
  EXPECT_TRUE(q.fuzzy_name_fallback);  // absent counts as on
  EXPECT_EQ(q.extra_filters.size(), 2u);
  wire.fuzzy_name_fallback = false;
  EXPECT_FALSE(attr_query_from_wire(wire).fuzzy_name_fallback);
}

}  // namespace
}  // namespace quor::handlers
