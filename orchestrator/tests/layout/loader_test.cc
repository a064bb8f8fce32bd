// The loader's build on hand-made query replies: which nodes become
// leaves, how rows become weighted links, and what it logs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "layout/loader.h"

namespace tessary::layout::loader {
namespace {

using ::testing::ElementsAre;

// Feeds build_layout_input with node lists, link rows and CONTAINS rows made by hand, then checks
// the leaves, links, degrees and log events that come out. node and row make the replies, a Graph
// gathers them by type name, and its build passes them on in the order of the placeable and link
// type lists while it keeps the log events. Leaf numbers follow that order, so a test can name a
// link by two small indexes in the map that links_of returns.
quor::WireNode node(std::string id, std::optional<std::string> file) {
  quor::WireNode n;
  n.id = std::move(id);
  n.file = std::move(file);
  return n;
}

// A null argument leaves its binding out altogether, so row(nullptr, "x") is a reply with Dst
// alone. The arguments are JSON so that a test can also bind a number.
quor::DatalogResult row(nlohmann::json src, nlohmann::json dst) {
  quor::DatalogResult r;
  if (!src.is_null()) r.bindings["Src"] = std::move(src);
  if (!dst.is_null()) r.bindings["Dst"] = std::move(dst);
  return r;
}

// A graph: nodes by type, link rows by type, CONTAINS rows.
struct Graph {
  std::map<std::string, std::vector<quor::WireNode>> nodes;
  std::map<std::string, std::vector<quor::DatalogResult>> links;
  std::vector<quor::DatalogResult> contains;
  std::vector<config::LogEvent> events;

  // The map lookups add an empty list for a type the test did not fill, so the loader gets an
  // entry for every type. Events pile up in the graph, so each test builds once and reads messages
  // or summary afterwards.
  LayoutInput build() {
    std::vector<TypedNodes> node_lists;
    for (std::string_view type : kPlaceableTypes) node_lists.push_back({type, nodes[std::string(type)]});
    std::vector<TypedRows> rows;
    for (std::string_view type : kLinkTypes) rows.push_back({type, links[std::string(type)]});
    return build_layout_input(node_lists, rows, contains, [&](const config::LogEvent& e) { events.push_back(e); });
  }
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.message);
    return out;
  }
  const config::LogEvent& summary() const {
    // Warnings about rows come earlier in the log, so the summary is found by how its text starts.
    // The reference points into events and holds only while that vector is unchanged.
    for (const auto& e : events) {
      if (e.message.starts_with("layout loader: collected")) return e;
    }
    throw std::runtime_error("no summary");
  }
};

// (a, b, weight) of the edges, as sorted pairs.
std::map<std::pair<uint32_t, uint32_t>, float> links_of(const LayoutInput& input) {
  std::map<std::pair<uint32_t, uint32_t>, float> out;
  for (const LayoutEdge& e : input.edges) {
    // With the smaller leaf first a pair has one possible key, so a test finds {0, 1} whichever
    // way the rows ran.
    EXPECT_LT(e.a, e.b);
    out[{e.a, e.b}] = e.weight;
  }
  return out;
}

// The key is made of the first 16 digest bytes: 64 37 b3 ac 38 46 51 33 give the low word
// 0x33514638acb33764, and the next eight give the high word, which make_u128 takes first.
TEST(LoaderTest, NodeKeysAndQueryTexts) {
  // BLAKE3("abc") = 6437b3ac38465133ffb63b75273a8db5..., read little-endian.
  EXPECT_EQ(node_key("abc"), common::make_u128(0xb58d3a27753bb6ffull, 0x33514638acb33764ull));
  EXPECT_EQ(link_program("CALLS"), "lift(Src, Dst) :- edge(Src, Dst, \"CALLS\").");
  EXPECT_EQ(kContainsProgram.size(), 49u);
  EXPECT_EQ(kPlaceableTypes.front(), "MODULE");
  EXPECT_EQ(kPlaceableTypes.back(), "CONSTRUCTOR");
  EXPECT_EQ(kLinkTypes.back(), "CATCHES");
}

TEST(LoaderTest, EmptyGraphStillWarnsAboutBadRows) {
  Graph g;
  // The third row lacks both bindings but is reported once, for Src, because Src is looked at
  // before Dst.
  g.links["CALLS"] = {row(nullptr, "x"), row("x", nullptr), quor::DatalogResult{}};
  const LayoutInput input = g.build();
  EXPECT_EQ(input.leaf_count, 0u);
  // The root folder exists even without leaves.
  EXPECT_EQ(input.tree.folders.size(), 1u);
  EXPECT_TRUE(input.edges.empty());
  ASSERT_TRUE(input.semantic_ids && input.quor_ids && input.degrees);
  EXPECT_TRUE(input.semantic_ids->empty());
  EXPECT_THAT(g.messages(), ElementsAre("edge row has no Src binding — skipping", "edge row has no Dst binding — skipping",
                                        "edge row has no Src binding — skipping",
                                        "layout loader: collected 0 edges (0 direct + 0 lifted via CONTAINS-parent)"));
  EXPECT_EQ(g.events[0].field("edge_type"), "CALLS");
  EXPECT_EQ(g.events[0].field("bindings"), "{\"Dst\":\"x\"}");
}

TEST(LoaderTest, WhichNodesBecomeLeaves) {
  Graph g;
  // Only m survives here. The HEX:: node has two reasons to be skipped, and the order of the
  // checks decides which one is logged.
  g.nodes["MODULE"] = {node("m", "src/a.rs"), node("nofile", std::nullopt), node("REGION::0::.", "x"),
                       node("dir", "src/"), node("empty", ""), node("HEX::", std::nullopt)};
  // The prefix needs both colons: GLOBAL::g is skipped, while GLOBAL: becomes leaf 2.
  g.nodes["FUNCTION"] = {node("f", "src/a.rs"), node("GLOBAL::g", "src/a.rs"), node("GLOBAL:", "src/b.rs")};
  g.nodes["METHOD"] = {node("f", "src/b.rs")};
  const LayoutInput input = g.build();
  EXPECT_THAT(*input.semantic_ids, ElementsAre("m", "f", "GLOBAL:"));
  EXPECT_THAT(input.paths, ElementsAre("src/a.rs", "src/a.rs", "src/b.rs"));
  EXPECT_EQ((*input.quor_ids)[1], node_key("f"));
  const std::vector<std::pair<config::LogLevel, std::string>> expected = {
      {config::LogLevel::kWarn, "placeable node missing file field — skipping"},
      {config::LogLevel::kDebug, "skipping node with virtual semantic-id prefix"},
      {config::LogLevel::kDebug, "skipping node with empty or directory-sentinel file path"},
      {config::LogLevel::kDebug, "skipping node with empty or directory-sentinel file path"},
      // A missing file is reported first, whatever the id.
      {config::LogLevel::kWarn, "placeable node missing file field — skipping"},
      {config::LogLevel::kDebug, "skipping node with virtual semantic-id prefix"},
      {config::LogLevel::kWarn, "duplicate QUOR id across placeable types — keeping first"},
  };
  // The loader logs its summary after these seven, so there may be more events than expected ones.
  ASSERT_GE(g.events.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(g.events[i].level, expected[i].first) << i;
    EXPECT_EQ(g.events[i].message, expected[i].second) << i;
  }
  EXPECT_EQ(g.events[0].field("node_type"), "MODULE");
  EXPECT_EQ(g.events[6].field("node_id"), "f");
  // Each file is a folder of its own.
  EXPECT_THAT(input.tree.folders[input.tree.path_index.at("src/a.rs")].members, ElementsAre(1u, 0u));
}

TEST(LoaderTest, RowsBecomeWeightedLinks) {
  Graph g;
  for (const char* id : {"a", "b", "c", "d", "e"}) g.nodes["FUNCTION"].push_back(node(id, "f.rs"));
  // a-b: CALLS both ways, count 2, degrees 2 and 2.
  g.links["CALLS"] = {row("a", "b"), row("b", "a"), row("c", "d"), row("c", "d"), row("e", "e"),
                      row(5, "a"), row("a", "nowhere")};
  // c-d: CALLS once (the repeat is the same triple) and READS_FROM once.
  g.links["READS_FROM"] = {row("c", "d")};
  const LayoutInput input = g.build();
  const auto links = links_of(input);
  ASSERT_EQ(links.size(), 2u);
  // Exact equality pins the order of the float arithmetic: the count times the reciprocal of the
  // root, not the count divided by the root.
  EXPECT_EQ(links.at({0, 1}), 2.0f * (1.0f / std::sqrt(2.0f)));
  EXPECT_FLOAT_EQ(links.at({0, 1}), 1.4142135f);
  EXPECT_FLOAT_EQ(links.at({2, 3}), 1.4142135f);
  // The link from e to itself adds nothing to its degree; it shows up only in
  // self_loop_after_lift.
  EXPECT_THAT(*input.degrees, ElementsAre(2u, 2u, 2u, 2u, 0u));
  const config::LogEvent& summary = g.summary();
  EXPECT_EQ(summary.message, "layout loader: collected 4 edges (4 direct + 0 lifted via CONTAINS-parent)");
  EXPECT_EQ(summary.field("self_loop_after_lift"), "1");
  // The row from a to the unknown id gives no link, yet this counter does not include it.
  EXPECT_EQ(summary.field("dropped_unreachable"), "0");
  EXPECT_THAT(g.messages(), ::testing::Contains("edge row has no Src binding — skipping"));
}

TEST(LoaderTest, WeightsFollowTheBusierLeaf) {
  Graph g;
  // Hub h is linked to 9 leaves, so each of its pairs weighs 1/sqrt(9);
  // x-y is counted twice and y has degree 4: 2/sqrt(4).
  std::vector<std::string> ids = {"h", "x", "y", "p", "q", "r", "s", "t", "u", "v", "w"};
  for (const auto& id : ids) g.nodes["CLASS"].push_back(node(id, "c.rs"));
  // Indexes 1 to 9 run from x to v, so w stays without links and h ends with degree 9.
  for (size_t i = 1; i <= 9; ++i) g.links["DEPENDS_ON"].push_back(row("h", ids[i]));
  g.links["CALLS"] = {row("x", "y"), row("y", "x"), row("y", "p")};
  const LayoutInput input = g.build();
  const auto links = links_of(input);
  EXPECT_FLOAT_EQ(links.at({0, 1}), 1.0f / 3.0f);  // degree 9 at h
  EXPECT_EQ(links.at({1, 2}), 2.0f * 0.5f);        // y: h, x twice, p = 4
  EXPECT_EQ((*input.degrees)[2], 4u);
  // The pair h-y has degrees 9 and 4 and weighs 1/sqrt(9); the smaller degree has no say.
  EXPECT_FLOAT_EQ(links.at({0, 2}), 1.0f / 3.0f);
}

TEST(LoaderTest, LinksFromInsideAPlaceableNodeAreLifted) {
  Graph g;
  g.nodes["FUNCTION"] = {node("F", "a.rs"), node("G", "b.rs"), node("H", "b.rs")};
  g.contains = {row("F", "C"),  row("F", "S"), row("S", "C2"),  // C inside F; C2 inside a scope inside F
                row("G", "C3"), row("H", "C3"),                 // C3 has two containers: the first wins
                row("F", "CG"), row(7, "C4"), quor::DatalogResult{}};
  // C, C3 and CG are each replaced by the node that directly contains them. CG calls F from inside
  // F and so becomes a self loop, and the repeated C row counts once.
  g.links["CALLS"] = {row("C", "G"), row("C", "G"), row("C2", "G"), row("C3", "F"), row("CG", "F")};
  g.links["RETURNS"] = {row("C", "G")};
  const LayoutInput input = g.build();
  const auto links = links_of(input);
  // Had H won C3, its call to F would have made a second pair, F-H.
  ASSERT_EQ(links.size(), 1u);
  EXPECT_TRUE(links.count({0, 1}));  // F-G: CALLS and RETURNS lifted from C, and C3 (in G) calls F
  const config::LogEvent& summary = g.summary();
  EXPECT_EQ(summary.message, "layout loader: collected 3 edges (0 direct + 3 lifted via CONTAINS-parent)");
  // This is C2: its container S is no placeable node, and the lift goes up one level only.
  EXPECT_EQ(summary.field("dropped_unreachable"), "1");
  EXPECT_EQ(summary.field("self_loop_after_lift"), "1");
  EXPECT_EQ(summary.field("parent_collisions"), "1");
  // The entries are C, S, C3 and CG. C2 has none because S is not placeable, and the rows without
  // a usable Src add none.
  EXPECT_EQ(summary.field("parent_index_size"), "4");
}

}  // namespace
}  // namespace tessary::layout::loader
