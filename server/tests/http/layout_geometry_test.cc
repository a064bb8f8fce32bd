// Container hierarchy, region hulls and the annealing layout's build: pure
// computations over small inputs whose answers are known by hand.
#include <gtest/gtest.h>

#include <cmath>

#include <fmt/format.h>

#include "http/container_hierarchy.h"
#include "http/hulls.h"
#include "http/json_out.h"
#include "http/sa_layout.h"

namespace quor {
namespace {

using container_hierarchy::ContainerLevel;
using http::HexCell;
using http::IndexedNode;

// Gives each node its position as index. The tests read node_keys by that position and pass the
// index to container_of, so nodes from item(), which all carry index 0, must go through here
// before build.
std::vector<IndexedNode> numbered(std::vector<IndexedNode> nodes) {
  for (uint32_t i = 0; i < nodes.size(); ++i) nodes[i].index = i;
  return nodes;
}

// The parameters run name, file, while the struct is filled file, name. Both are strings, so a
// swap would still compile. The index stays 0 until numbered() sets it.
IndexedNode item(std::string type, std::string name, std::string file, std::optional<std::string> metadata = {}) {
  return IndexedNode{0, std::move(type), std::move(file), std::move(name), std::move(metadata), 0};
}

TEST(ContainerHierarchy, KeysByLevelKind) {
  namespace ch = container_hierarchy;
  struct Case {
    ch::LevelKind kind;
    std::string file;
    std::string key;
  };
  // PathPrefix{2} keeps at most two segments, so a bare file name is its own key. Directory cuts
  // at the last slash: no slash gives "_root", but "/x.rs" has its slash at position 0 and gives
  // an empty key.
  const std::vector<Case> cases = {
      {ch::PathPrefix{2}, "a.rs", "a.rs"},         {ch::Directory{}, "a.rs", "_root"},
      {ch::PathPrefix{2}, "src/core/x.rs", "src/core"}, {ch::Directory{}, "src/core/x.rs", "src/core"},
      {ch::PathPrefix{2}, "/x.rs", "/x.rs"},       {ch::Directory{}, "/x.rs", ""},
      {ch::PathPrefix{2}, "", ""},                 {ch::Directory{}, "", "_root"},
  };
  for (const auto& c : cases) EXPECT_EQ(ch::key_at(c.kind, item("FUNCTION", "f", c.file), nullptr), c.key) << c.file;

  const ch::LevelKind team = ch::MetadataField{"team"};
  struct MetaCase {
    std::optional<std::string> metadata;
    std::string key;
  };
  // Only a string field of a JSON object yields a key, and an empty string counts as a value.
  // After the object, spaces are accepted and other text is not. The last row nests 130 arrays and
  // must still come back as "_unknown".
  for (const auto& c : std::vector<MetaCase>{{R"({"team":"core"})", "core"},
                                             {R"({"team":""})", ""},
                                             {R"({"team":3})", "_unknown"},
                                             {R"(["team"])", "_unknown"},
                                             {R"({"team":"core"} x)", "_unknown"},
                                             {R"({"team":"core"}  )", "core"},
                                             {std::nullopt, "_unknown"},
                                             {std::string(130, '[') + std::string(130, ']'), "_unknown"}}) {
    EXPECT_EQ(ch::key_at(team, item("F", "f", "a", c.metadata), nullptr), c.key) << c.metadata.value_or("none");
  }
}

TEST(ContainerHierarchy, LiveLevelsParentsAndDefaultLevel) {
  namespace ch = container_hierarchy;
  const std::vector<ContainerLevel> live = {{ch::PathPrefix{2}, "package"},
                                            {ch::Directory{}, "directory"},
                                            {ch::NodeTypes{{"MODULE"}}, "file"},
                                            {ch::NodeTypes{{"FUNCTION", "CLASS", "METHOD", "VARIABLE", "INTERFACE"}}, "symbol"}};
  const auto nodes = numbered({item("FUNCTION", "f", "lib/a.rs"), item("MODULE", "m", "lib/a.rs")});
  const auto h = ch::build(live, nodes);
  // A node whose type a level does not list takes over its key from the level above. The function
  // matches no MODULE level, so it repeats "lib" there; the module matches no symbol level, so it
  // repeats "MODULE:m".
  EXPECT_EQ(h.node_keys[0], (std::vector<std::string>{"lib/a.rs", "lib", "lib", "FUNCTION:f"}));
  EXPECT_EQ(h.node_keys[1], (std::vector<std::string>{"lib/a.rs", "lib", "MODULE:m", "MODULE:m"}));
  // The key taken over at level 2 forms a container there too, whose parent is the container of
  // the same name at level 1.
  EXPECT_EQ(h.containers_at(2).at("lib").parent, "lib");
  EXPECT_EQ(h.containers_at(0).at("lib/a.rs").count, 2u);
  EXPECT_FALSE(h.containers_at(0).at("lib/a.rs").parent.has_value());

  // Two nodes sharing a key at level 1 after different keys at level 0: the
  // first node's key is the parent.
  const auto shared = ch::build({{ch::PathPrefix{1}, "top"}, {ch::NodeTypes{{"X"}}, "x"}},
                                numbered({item("X", "n", "a/f"), item("X", "n", "b/f")}));
  EXPECT_EQ(shared.containers_at(1).at("X:n").count, 2u);
  EXPECT_EQ(shared.containers_at(1).at("X:n").parent, "a");

  // Default level: the deepest with 2..half containers.
  const auto by_names = [](std::vector<std::vector<std::string>> per_level) {
    std::vector<ContainerLevel> levels;
    std::vector<IndexedNode> nodes;
    for (size_t i = 0; i < per_level[0].size(); ++i) nodes.push_back(item("T", "n", ""));
    for (size_t l = 0; l < per_level.size(); ++l) {
      levels.push_back({ch::MetadataField{"k" + std::to_string(l)}, "l"});
    }
    for (size_t i = 0; i < nodes.size(); ++i) {
      // Writes one field per level. In the first call below, node 1 gets {"k0":"a","k1":"b"}.
      std::string meta = "{";
      for (size_t l = 0; l < per_level.size(); ++l)
        meta += (l ? "," : "") + fmt::format(R"("k{}":"{}")", l, per_level[l][i]);
      nodes[i].metadata = meta + "}";
    }
    return ch::build(levels, numbered(nodes)).default_level;
  };
  EXPECT_EQ(by_names({{"a", "a", "a"}, {"a", "b", "c"}}), 0u);  // 3 nodes: half is 1
  // Four nodes allow 2 to 2 containers. The levels have 1, 2 and 4, so level 1 is chosen.
  EXPECT_EQ(by_names({{"a", "a", "a", "a"}, {"a", "a", "b", "b"}, {"a", "b", "c", "d"}}), 1u);
  // Ten nodes allow 2 to 5 containers. The levels have 1, 3, 5 and 9: level 3 is over the limit,
  // and level 2 wins over level 1 because it is deeper.
  EXPECT_EQ(by_names({{"a", "a", "a", "a", "a", "a", "a", "a", "a", "a"},
                      {"a", "a", "a", "b", "b", "b", "c", "c", "c", "c"},
                      {"a", "a", "b", "b", "c", "c", "d", "d", "e", "e"},
                      {"a", "b", "c", "d", "e", "f", "g", "h", "i", "i"}}),
            2u);
  EXPECT_EQ(ch::build({}, numbered({item("T", "n", "")})).default_level, 0u);
  EXPECT_TRUE(ch::build(live, {}).node_keys.empty());
}

// Turns a ring into plain pairs that gtest can compare and print. The ring must exist, as the
// index is not checked.
std::vector<std::pair<double, double>> ring_points(const hulls::RegionHull& hull, size_t ring) {
  std::vector<std::pair<double, double>> out;
  for (const auto& p : hull.polys[ring]) out.emplace_back(p.x, p.y);
  return out;
}

TEST(RegionHulls, AreasAndRings) {
  struct Case {
    std::vector<HexCell> cells;
    uint64_t area;
    std::vector<size_t> ring_sizes;
  };
  std::vector<HexCell> six, twelve;
  for (const HexCell d : {HexCell{1, 0}, {1, -1}, {0, -1}, {-1, 0}, {-1, 1}, {0, 1}}) six.push_back(d);
  // Keeps the cells exactly two steps from the centre. (1,1) stays because its sum is 2; (2,1)
  // goes because its sum is 3.
  for (int q = -2; q <= 2; ++q)
    for (int r = -2; r <= 2; ++r)
      if (std::max({std::abs(q), std::abs(r), std::abs(q + r)}) == 2) twelve.push_back({q, r});
  // A ring repeats its first corner, so one cell has 6 + 1 points. Cells (0,0) and (2,0) are
  // joined through (1,0): area 3, and 18 sides less 4 shared make 14 + 1 points. Enclosed cells
  // are filled, so six cells count 7 and twelve count 19. Distant cells keep separate rings, and a
  // repeated cell counts once.
  const std::vector<Case> cases = {
      {{{0, 0}}, 1, {7}},
      {{{0, 0}, {2, 0}}, 3, {15}},
      {six, 7, {19}},
      {twelve, 19, {31}},
      {{{0, 0}, {10, 0}}, 2, {7, 7}},
      {{{0, 0}, {0, 0}}, 1, {7}},
  };
  for (const auto& c : cases) {
    const auto hull = hulls::hull_of_cells(c.cells);
    EXPECT_EQ(hull.area, c.area);
    std::vector<size_t> sizes;
    for (const auto& ring : hull.polys) sizes.push_back(ring.size());
    EXPECT_EQ(sizes, c.ring_sizes);
  }
  const auto one = hulls::hull_of_cells({{0, 0}});
  EXPECT_EQ(ring_points(one, 0).front(), std::make_pair(3.0, 0.0));
  EXPECT_EQ(ring_points(one, 0).back(), std::make_pair(3.0, 0.0));
  const auto two = hulls::hull_of_cells({{0, 0}, {10, 0}});
  // Cell (10,0) has its centre at x = 10 * 4.5 = 45, and the first corner lies 3 to the right of
  // it.
  EXPECT_EQ(ring_points(two, 1).front(), std::make_pair(48.0, 25.980762481689453));
  EXPECT_TRUE(hulls::hull_of_cells({}).polys.empty());

  std::string json;
  http::emit_hull(json, 42, one);
  // The id is written in hex: 42 is 2 * 16 + 10, "2a". Coordinates are not rounded, so the rest
  // left by 3 * sin(pi) shows as 3.67e-16, and whole numbers keep their ".0".
  EXPECT_EQ(json,
            "{\"area\":1,\"polys\":[[[3.0,0.0],[1.5,2.598076105117798],[-1.5,2.598076105117798],"
            "[-3.0,3.6739402930577075e-16],[-1.5,-2.598076105117798],[1.5,-2.598076105117798],[3.0,0.0]]],"
            "\"rid\":\"2a\"}");
}

TEST(RegionHulls, SubtreesListedRegionsAndCycles) {
  const std::vector<http::LayoutRegion> regions = {{1, "a", "folder", "a", 0}, {2, "a/b", "file", "b", 1},
                                                   {3, "empty", "folder", "", 0}, {1, "a", "folder", "a", 0}};
  http::U128Map contains = {{1, {2, 99}}, {2, {1}}};  // 99: a member symbol; 2 -> 1: a cycle
  hulls::CellsByRegion cells = {{2, {{0, 0}}}, {99, {{5, 5}}}};
  const hulls::IdSet listed = {1, 2, 3};
  // Region 1 has no cells of its own and gets its area from region 2 below it. Symbol 99 is not in
  // the listed set, so its cell adds nothing; otherwise the area would be 2. The walk must also
  // end although 2 leads back to 1.
  const auto result = hulls::compute_hulls(regions, contains, cells, listed);
  ASSERT_EQ(result.size(), 2u);  // the empty region has none; region 1 listed twice keeps one entry
  EXPECT_EQ(result[0].first, 1u);
  EXPECT_EQ(result[0].second.area, 1u);  // the symbol's own cells are not the parent's
  EXPECT_EQ(result[1].first, 2u);
}

TEST(SaLayoutBuild, PlacementAndParameters) {
  namespace ch = container_hierarchy;
  const auto build = [](const std::vector<std::string>& groups, const std::vector<sa_layout::SaEdge>& edges) {
    std::vector<IndexedNode> nodes;
    // Doubled braces are fmt's escape for literal ones, so group "a" gives {"g":"a"}. Names go in
    // unescaped and must not contain quotes or backslashes.
    for (const auto& g : groups) nodes.push_back(item("T", "n", "", fmt::format(R"({{"g":"{}"}})", g)));
    nodes = numbered(nodes);
    const auto h = ch::build({{ch::MetadataField{"g"}, "g"}}, nodes);
    std::vector<sa_layout::SaItem> items;
    for (const auto& n : nodes) items.push_back({h.container_of(n.index, 0), n.index, 0});
    return sa_layout::SaLayout::build(items, edges, h);
  };
  using sa_layout::Cell;
  // A lone group of seven fills the centre and its ring.
  const auto seven = build({"a", "a", "a", "a", "a", "a", "a"}, {});
  // Within a ring the cells are filled by ascending q, then r, which is not the walking order that
  // ring() returns.
  EXPECT_EQ(seven.positions, (std::vector<Cell>{{0, 0}, {-1, 0}, {-1, 1}, {0, -1}, {0, 1}, {1, -1}, {1, 0}}));

  // Two linked groups: b is anchored on a's seed and kept one cell away.
  const auto two = build({"a", "a", "a", "b", "b", "b"}, {{"CALLS", 0, 3}});
  // Around b's seed (0,-2), the cell (-1,-1) would come second but touches a's (-1,0). It is
  // passed over and the third member goes to (0,-3).
  EXPECT_EQ(two.positions, (std::vector<Cell>{{0, 0}, {-1, 0}, {-1, 1}, {0, -2}, {-1, -2}, {0, -3}}));
  // An edge costs the hex distance between its ends, here from (0,0) to (0,-2).
  EXPECT_EQ(two.total_cost(), 2);
  EXPECT_EQ(two.item_cost(0), 2);

  const auto prefixed = build({"src/x", "src/x", "src/x", "lib/y", "lib/y", "lib/y"}, {});
  // Groups of equal size are placed in key order, not input order: "lib/y" takes the centre
  // although its items come last.
  EXPECT_EQ(prefixed.positions[3], (Cell{0, 0}));
  EXPECT_EQ(prefixed.positions[0], (Cell{0, -2}));

  // Containment edges, self-loops and out-of-range ends.
  const auto edges = build({"a", "a", "a"}, {{"CONTAINS", 0, 1}, {"HAS_SCOPE", 0, 1}, {"HAS_SCOPE_X", 0, 1},
                                             {"contains", 1, 2}, {"CALLS", 2, 2}, {"CALLS", 0, 3}, {"CALLS", 0, 1}});
  // Of the four edges between 0 and 1, CONTAINS and HAS_SCOPE are dropped. The match is exact and
  // case-sensitive, so HAS_SCOPE_X and "contains" stay.
  EXPECT_EQ(edges.adjacency[0], (std::vector<uint32_t>{1, 1}));
  // A self-loop is entered once for each end, so 2 appears twice. It adds no cost, as its length
  // is 0.
  EXPECT_EQ(edges.adjacency[2], (std::vector<uint32_t>{1, 2, 2}));
  EXPECT_EQ(edges.item_cost(2), 1);
  // The seed depends only on the input sizes, so equal input gives equal runs: 3 items, 7 edges
  // and 1 group. The edges are counted as given, including the dropped ones.
  EXPECT_EQ(edges.rng_state, 31u * 3 + 37u * 7 + 41u * 1);

  const auto empty = build({}, {{"CALLS", 0, 1}});
  EXPECT_EQ(empty.total_cost(), 0);
  EXPECT_EQ(empty.cooling, 0.0);
  EXPECT_EQ(empty.rng_state, 37u);
  const auto one = build({"a"}, {});
  EXPECT_EQ(one.positions[0], (Cell{0, 0}));
  // After 3000 steps, a start of 8.0 would have cooled to 8.0 * 0.00125 = 0.01.
  EXPECT_NEAR(std::pow(one.cooling, 3000), 0.00125, 1e-12);
  EXPECT_EQ(seven.temperature, 8.0);

  // Each cell of the ring touches the next, and the last touches the first. At radius 2 the final
  // cell (-1,-1) is likewise one step from (0,-2).
  EXPECT_EQ(sa_layout::ring({0, 0}, 1), (std::vector<Cell>{{0, -1}, {1, -1}, {1, 0}, {0, 1}, {-1, 1}, {-1, 0}}));
  EXPECT_EQ(sa_layout::ring({0, 0}, 2).back(), (Cell{-1, -1}));
}

}  // namespace
}  // namespace quor
