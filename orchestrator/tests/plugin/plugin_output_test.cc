// Validation, provenance stamps, virtual files and de-duplication of
// plugin and resolver output.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "plugin/plugin_output.h"

namespace tessary::plugin {
namespace {

using quor::WireEdge;
using quor::WireNode;

// Checks the steps that plugin output goes through: validation, provenance stamps in the metadata,
// placing of records without a file, collection of the files to replace, and removal of repeated
// virtual nodes. The functions that work on many records at once are held against the plain
// one-record functions, run on a copy of the same input, so the one-record result is the rule for
// both.
WireNode node(std::string id, std::optional<std::string> file = {}, std::optional<std::string> semantic = {}) {
  WireNode n;
  n.id = std::move(id);
  n.file = std::move(file);
  n.semantic_id = std::move(semantic);
  return n;
}

WireEdge edge(std::string src, std::string dst, std::string type) {
  return WireEdge{std::move(src), std::move(dst), std::move(type), std::nullopt};
}

TEST(ValidatePluginOutputTest, FirstEmptyFieldIsReported) {
  struct Case {
    const char* name;
    PluginOutput output;
    const char* error;  // nullptr: valid
  };
  // Nodes are checked before edges, and within an edge src comes first, then dst, then the type.
  // The edge at index 1 lacks both src and type, and only its src is reported. Indexes count from
  // zero, separately for nodes and edges.
  const Case cases[] = {
      {"valid", {{node("a")}, {edge("a", "b", "CALLS")}}, nullptr},
      {"blank text is not empty", {{node(" ")}, {edge(" ", " ", " ")}}, nullptr},
      {"empty id at the head", {{node(""), node("b")}, {}}, "Node at index 0 has an empty ID"},
      {"empty id later", {{node("a"), node("b"), node("")}, {}}, "Node at index 2 has an empty ID"},
      {"src before edge type", {{}, {edge("a", "b", "X"), edge("", "b", "")}}, "Edge at index 1 has an empty src"},
      {"dst", {{}, {edge("a", "", "X")}}, "Edge at index 0 has an empty dst"},
      {"edge type", {{}, {edge("a", "b", "")}}, "Edge at index 0 has an empty edge_type"},
      {"nodes before edges", {{node("")}, {edge("", "", "")}}, "Node at index 0 has an empty ID"},
  };
  for (const Case& c : cases) {
    const Status status = validate_plugin_output(c.output);
    if (!c.error) {
      EXPECT_TRUE(status.ok()) << c.name;
    } else {
      ASSERT_FALSE(status.ok()) << c.name;
      EXPECT_EQ(status.error().display(), c.error) << c.name;
    }
  }
}

TEST(StampRecordProvenanceTest, MetadataBecomesASortedObjectWithBothKeys) {
  struct Case {
    std::optional<std::string> metadata;
    std::string expected;
  };
  // The result whenever the old metadata is absent or is not a JSON object: the old text is
  // dropped, not kept beside the stamp.
  const std::string bare = R"({"_generation":7,"_source":"js-resolution"})";
  // Keys are sorted by byte value, in nested objects too, so "Z" comes before "_generation" and
  // "a" after "_source". Stamp keys already present are overwritten. The last case nests 127
  // arrays inside an object, 128 levels in all, and must still be kept whole.
  const Case cases[] = {
      {std::nullopt, bare},
      {"", bare},
      {"[1,2]", bare},
      {"null", bare},
      {"42", bare},
      {R"("text")", bare},
      {"not json", bare},
      {R"({"a":1} trailing)", bare},
      {R"({"b":1,"a":2,"Z":3})", R"({"Z":3,"_generation":7,"_source":"js-resolution","a":2,"b":1})"},
      {R"({"_source":"someone else","_generation":1,"k":[1.5,{"y":null,"x":true}]})",
       R"({"_generation":7,"_source":"js-resolution","k":[1.5,{"x":true,"y":null}]})"},
      {"  {\"line\": 3}\n", R"({"_generation":7,"_source":"js-resolution","line":3})"},
      {std::string(129, '[') + std::string(129, ']'), bare},
      {"{\"d\":" + std::string(127, '[') + std::string(127, ']') + "}",
       R"({"_generation":7,"_source":"js-resolution","d":)" + std::string(127, '[') + std::string(127, ']') + "}"},
  };
  for (const Case& c : cases) {
    // The stamp rewrites its argument in place, so each case works on a copy.
    std::optional<std::string> metadata = c.metadata;
    stamp_record_provenance(metadata, "js-resolution", 7);
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(*metadata, c.expected) << c.metadata.value_or("<absent>");
  }
}

TEST(StampOutputProvenanceTest, EveryRecordCarriesTheStamp) {
  PluginOutput output{{node("a"), node("b")}, {edge("a", "b", "CALLS")}};
  output.nodes[1].metadata = R"({"k":"v"})";
  // The largest unsigned 64-bit number must come out digit for digit; going through a signed or
  // floating-point number would change it. The quotes in the producer's name must be escaped for
  // the metadata to stay JSON.
  stamp_output_provenance(output, "plug \"x\"", 18446744073709551615ULL);
  EXPECT_EQ(output.nodes[0].metadata, R"({"_generation":18446744073709551615,"_source":"plug \"x\""})");
  EXPECT_EQ(output.nodes[1].metadata, R"({"_generation":18446744073709551615,"_source":"plug \"x\"","k":"v"})");
  EXPECT_EQ(output.edges[0].metadata, output.nodes[0].metadata);
}

// A resolver's whole output is stamped in pieces: each record as alone.
TEST(StampOutputProvenanceTest, AWholeProjectsRecordsAreStampedEachAsAlone) {
  const std::vector<std::optional<std::string>> texts = {
      std::nullopt, "", R"({"rule":"call","resolvedVia":"kotlin-resolution"})", "[1]", R"({"_generation":1})",
      "not json"};
  PluginOutput output;
  // Gives 20011 edges cycling through all six texts, and a node for every third one, 6671 in all.
  // As i is then a multiple of 3, the nodes alternate between the empty text and the one with an
  // old generation.
  for (size_t i = 0; i < 20011; ++i) {
    output.edges.push_back(edge(std::to_string(i), "d", "CALLS"));
    output.edges.back().metadata = texts[i % texts.size()];
    if (i % 3 == 0) {
      output.nodes.push_back(node(std::to_string(i)));
      output.nodes.back().metadata = texts[(i + 1) % texts.size()];
    }
  }
  // Must be copied before the stamping, so that both sides start from the same bare records.
  PluginOutput alone = output;
  stamp_output_provenance(output, "kotlin-resolution", 9);
  for (quor::WireEdge& e : alone.edges) stamp_record_provenance(e.metadata, "kotlin-resolution", 9);
  for (quor::WireNode& n : alone.nodes) stamp_record_provenance(n.metadata, "kotlin-resolution", 9);
  ASSERT_EQ(output.edges.size(), alone.edges.size());
  // ASSERT stops at the first difference; a fault in the stamping could otherwise print thousands
  // of failures.
  for (size_t i = 0; i < output.edges.size(); ++i) ASSERT_EQ(output.edges[i].metadata, alone.edges[i].metadata) << i;
  for (size_t i = 0; i < output.nodes.size(); ++i) ASSERT_EQ(output.nodes[i].metadata, alone.nodes[i].metadata) << i;
}

// Working each distinct text out once gives every edge the text stamping
// and placing it one by one gives: texts of every kind, repeated (also
// after the first use was changed in place), and more distinct texts than
// are remembered.
TEST(StampAndPlaceEdgesTest, EveryEdgeGetsTheTextOfStampingThenPlacingIt) {
  // Beside plain objects and texts that are no object, these hold an object that already carries
  // the keys to be written, numbers whose form is easily lost, a key given twice, a byte that is
  // not UTF-8 and very deep nesting.
  const std::vector<std::optional<std::string>> kinds = {
      std::nullopt, "", "[1,2]", "not json", R"({"rule":"import","resolvedVia":"js-resolution"})",
      R"({"_source":"x","_generation":1,"__file_context":"old","k":[1.5,-0.0,1e300]})",
      R"({"dup":1,"dup":2})", "{\"bad\":\"\xff\"}", std::string(129, '[') + std::string(129, ']')};
  std::vector<WireEdge> edges;
  for (int round = 0; round < 3; ++round) {
    for (const auto& metadata : kinds) {
      edges.push_back(edge("a", "b", "CALLS"));
      edges.back().metadata = metadata;
    }
  }
  for (int i = 0; i < 4200; ++i) {
    edges.push_back(edge("a", "b", "CALLS"));
    edges.back().metadata = fmt::format(R"({{"line":{}}})", i % 4150);
  }
  std::vector<WireEdge> one_by_one = edges;
  // The reference result: every edge is stamped first and placed second, on a copy taken before
  // the combined call changes the originals.
  for (WireEdge& e : one_by_one) stamp_record_provenance(e.metadata, "js-resolution", 9);
  place_edges_under(one_by_one, "__tessary_edges/js-resolution");
  stamp_and_place_edges(edges, "js-resolution", 9, "__tessary_edges/js-resolution");
  ASSERT_EQ(edges.size(), one_by_one.size());
  for (size_t i = 0; i < edges.size(); ++i) EXPECT_EQ(edges[i].metadata, one_by_one[i].metadata) << i;
}

TEST(VirtualFilesTest, FileLessNodesGoToTheProducersFileAndOnlyReplaceableFilesAreCollected) {
  // An absent and an empty file both count as no file, so "a" and "b" are moved to the producer's
  // file while the others keep theirs. Of the files then present, src/app.js is the one not
  // collected, being a real source file.
  PluginOutput output{{node("a"), node("b", ""), node("c", "src/app.js"), node("d", "<builtin>"),
                       node("e", "__tessary_virtual/other")},
                      {edge("a", "b", "X")}};
  assign_virtual_file(output, "js-resolution");
  EXPECT_EQ(output.nodes[0].file, "__tessary_virtual/js-resolution");
  EXPECT_EQ(output.nodes[1].file, "__tessary_virtual/js-resolution");
  EXPECT_EQ(output.nodes[2].file, "src/app.js");
  EXPECT_EQ(output.nodes[3].file, "<builtin>");
  const auto files = collect_virtual_files(output.nodes);
  EXPECT_EQ(files, (std::unordered_set<std::string>{"__tessary_virtual/js-resolution", "<builtin>",
                                                     "__tessary_virtual/other"}));
  EXPECT_TRUE(collect_virtual_files({}).empty());
}

TEST(ReplacedFilesTest, EachFileIsNamedByTheFirstCommitThatCarriesIt) {
  ReplacedFiles replaced({"__tessary_virtual/js-resolution"});
  // The order of the returned names is not part of the contract, so they are sorted before
  // comparing.
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  // The name given to the constructor goes out with the first call, added to that call's own
  // files. Later calls return just the names not yet handed out, so repeating both gives an empty
  // list.
  EXPECT_EQ(sorted(replaced.take_new({"<builtin>"})),
            (std::vector<std::string>{"<builtin>", "__tessary_virtual/js-resolution"}));
  EXPECT_EQ(replaced.take_new({"<builtin>", "__tessary_virtual/js-resolution"}), std::vector<std::string>{});
  EXPECT_EQ(replaced.take_new({"<other>", "<builtin>"}), std::vector<std::string>{"<other>"});
}

TEST(DedupVirtualNodesTest, RepeatedVirtualSemanticIdsGo) {
  // The first node with a semantic id stays: "2" repeats "1", "4" repeats "3" from another virtual
  // file, and "10" repeats "1". Nodes in source files, in "<builtin>" or without a semantic id are
  // kept, even when the id was seen before, as with "7".
  PluginOutput output{{node("1", {}, "s"), node("2", "", "s"), node("3", "__tessary_virtual/a", "t"),
                       node("4", "__tessary_virtual/b", "t"), node("5", "src/a.js", "u"),
                       node("6", "src/b.js", "u"), node("7", "<builtin>", "s"), node("8"), node("9"),
                       node("10", "__tessary_virtual/a", "s")},
                      {edge("1", "2", "X")}};
  dedup_virtual_nodes(output);
  std::vector<std::string> ids;
  for (const WireNode& n : output.nodes) ids.push_back(n.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "3", "5", "6", "7", "8", "9"}));
  // Edges are left alone, even this one, whose target "2" has just been removed.
  EXPECT_EQ(output.edges.size(), 1u);
}

}  // namespace
}  // namespace tessary::plugin
