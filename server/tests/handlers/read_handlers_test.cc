// Node lookup, query, edge and traversal handlers against an in-memory store.
#include <gtest/gtest.h>

#include "handlers/edge_handlers.h"
#include "handlers/node_handlers.h"
#include "handlers/node_ids.h"
#include "memory_store.h"
#include "response_fields.h"

namespace quor::handlers {
namespace {

using protocol::Request;
using protocol::WireEdge;
using testing::MemoryStore;
using testing::ids_of;


// The EXPECT records a failure without ending the test, so a reply of another kind comes back as
// an empty vector instead of a null dereference. Checks that expect no edges depend on that
// recorded failure to tell an empty list from a wrong reply.
std::vector<WireEdge> edges_of(const protocol::Response& r) {
  const auto* list = std::get_if<protocol::EdgeList>(&r);
  EXPECT_NE(list, nullptr);
  return list ? list->edges : std::vector<WireEdge>{};
}

// Joins each edge as "src>dst" in reply order, so one vector comparison checks direction, order
// and count together.
std::vector<std::string> endpoints(const std::vector<WireEdge>& edges) {
  std::vector<std::string> out;
  for (const WireEdge& e : edges) out.push_back(e.src + ">" + e.dst);
  return out;
}

class NodeHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nodes 42 and 7 each lack one field, to exercise the identifier fallbacks, while 8 and 9
    // differ in the case of their type. Node 9 has a name that is present but empty, which is not
    // the same as no name.
    store.put_node(42, "MODULE", "a.rs").name.reset();
    store.put_node(7, "", "a.rs").node_type.reset();
    store.put_node(8, "http:route", "b.rs").name = "parse";
    store.put_node(9, "HTTP:ROUTE", "b.rs").name = "";
    store.put_node(10, "FUNCTION", "c.rs");
    store.put_node(11, "FUNC_X", "c.rs");
  }
  MemoryStore store;
};

TEST_F(NodeHandlersTest, GetNodeReadsDecimalOrHashedIds) {
  // A leading plus or leading zeros still read as the number 42, and the reply carries the plain
  // form "42" whatever the request's spelling.
  for (const char* id : {"42", "+42", "042"}) {
    const auto r = handle_get_node(store, Request::GetNode{id});
    ASSERT_TRUE(std::get<protocol::NodeReply>(r).node.has_value()) << id;
    EXPECT_EQ(std::get<protocol::NodeReply>(r).node->id, "42");
  }
  // None of these texts reads as 42: signs without digits, a minus, surrounding spaces and
  // trailing letters are not tolerated. The answer is still a NodeReply, with its node absent, not
  // an error.
  for (const char* id : {"-42", "", "+", " 42", "42 ", "42a"}) {
    EXPECT_FALSE(std::get<protocol::NodeReply>(handle_get_node(store, Request::GetNode{id})).node) << id;
  }
}

TEST_F(NodeHandlersTest, EndpointAndIdentifierRules) {
  struct Case {
    std::string id;
    bool endpoint;
    std::optional<std::string> identifier;
  };
  // Node 9 shows that the endpoint type is compared with case and that an empty name is returned
  // as it stands. Without a name the identifier is type, colon and the id as the request spelled
  // it, hence "MODULE:+42". An id with no node gives false and no identifier.
  const Case cases[] = {
      {"8", true, "parse"}, {"9", false, ""}, {"+42", false, "MODULE:+42"},
      {"7", false, "UNKNOWN:7"}, {"999", false, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::get<protocol::Flag>(handle_is_endpoint(store, {c.id})).value, c.endpoint) << c.id;
    EXPECT_EQ(std::get<protocol::Identifier>(handle_get_node_identifier(store, {c.id})).identifier, c.identifier)
        << c.id;
  }
}

TEST_F(NodeHandlersTest, TypeQueriesAndCounts) {
  EXPECT_EQ(ids_of(handle_find_by_type(store, {"NOPE"})), std::vector<std::string>{});
  // The trailing star matches by prefix, so "FUNC*" takes both FUNCTION and FUNC_X.
  EXPECT_EQ(ids_of(handle_find_by_type(store, {"FUNC*"})), (std::vector<std::string>{"10", "11"}));
  const auto by_file = std::get<protocol::NodeList>(handle_query_nodes_by_file(store, {"c.rs"}));
  EXPECT_EQ(by_file.nodes.size(), 2u);
  EXPECT_TRUE(std::get<protocol::NodeList>(handle_query_nodes_by_file(store, {"none.rs"})).nodes.empty());
  // An empty list of types asks for nothing, while an absent list counts every type. The six
  // groups are MODULE, http:route, HTTP:ROUTE, FUNCTION, FUNC_X and one for the untyped node 7.
  EXPECT_TRUE(std::get<protocol::Counts>(handle_count_nodes_by_type(store, {std::vector<std::string>{}})).counts.empty());
  EXPECT_EQ(std::get<protocol::Counts>(handle_count_nodes_by_type(store, {})).counts.size(), 6u);
  EXPECT_TRUE(std::get<protocol::Flag>(handle_node_exists(store, {"10"})).value);
}

TEST_F(NodeHandlersTest, CountsAreNotCutTo32Bits) {
  // The number is 2^32 + 5, so a count narrowed to 32 bits would come out as 5.
  store.count_override = 4294967301ull;
  EXPECT_EQ(std::get<protocol::Count>(handle_node_count(store)).count, 4294967301ull);
}

TEST_F(NodeHandlersTest, StoreFailuresAreErrorReplies) {
  store.fail("get_node");
  EXPECT_TRUE(std::holds_alternative<protocol::Error>(handle_get_node(store, {"42"})));
  // The get_node failure set above is still in force, and the file query must report it instead of
  // answering with a shorter list.
  EXPECT_TRUE(std::holds_alternative<protocol::Error>(handle_query_nodes_by_file(store, {"a.rs"})));
  store.fail("find_by_attr");
  EXPECT_TRUE(std::holds_alternative<protocol::Error>(handle_find_by_type(store, {"MODULE"})));
}

// A -> C, A -> D, A -> E; B; C -> A; D -> Z (no node); X -> A.
class TraversalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cast selects a std::to_string overload, as there is none for a 128-bit id; the ids stop
    // at 6, so nothing is lost. Node 3 alone sits in b.rs.
    for (u128 id : {1, 2, 3, 4, 5, 6}) store.put_node(id, "FUNCTION", id == 3 ? "b.rs" : "a.rs", "sem" + std::to_string(static_cast<int>(id)));
    // Insertion order matters here: the expected edge lists and the depth-first order below follow
    // 3, 4, 5 for the edges leaving node 1.
    store.put_edge(1, 3, "CALLS");
    store.put_edge(1, 4, "CALLS");
    store.put_edge(1, 5, "IMPORTS_FROM");
    store.put_edge(3, 1, "CALLS");
    store.put_edge(4, 99, "CALLS", R"({"line":3})");
    store.put_edge(6, 1, std::nullopt);
  }
  MemoryStore store;
};

TEST_F(TraversalTest, DepthZeroAnswersTheDistinctStartIds) {
  EXPECT_EQ(ids_of(handle_bfs(store, {{"1", "2", "1"}, 0, {}})), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(ids_of(handle_dfs(store, {{"1", "2", "1"}, 0, {}})), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(ids_of(handle_reachability(store, {{"1", "1"}, 0, {}, true})), (std::vector<std::string>{"1"}));
  // Start id 404 has no node, so it drops out of the subgraph's nodes, whereas the id-list walks
  // echo an unknown start id.
  const auto sub = std::get<protocol::Subgraph>(handle_subgraph(store, {{"1", "404"}, "both", {}, 0}, 1));
  EXPECT_EQ(sub.nodes.size(), 1u);
  EXPECT_TRUE(sub.edges.empty());
  EXPECT_TRUE(sub.frontier.empty());
}

TEST_F(TraversalTest, DfsVisitsTheLastStartAndLastNeighbourFirst) {
  // The walk behaves like a stack: 2 is taken before 1, then 1 pushes 3, 4, 5 and they come off as
  // 5, 4, 3. Node 99 has no record and is left out although the depth would allow it.
  EXPECT_EQ(ids_of(handle_dfs(store, {{"1", "2"}, 5, {}})), (std::vector<std::string>{"2", "1", "5", "4", "3"}));
  EXPECT_EQ(ids_of(handle_dfs(store, {{"404"}, 3, {}})), (std::vector<std::string>{"404"}));
}

TEST_F(TraversalTest, BackwardReachabilityWithNoTypesFollowsEveryType) {
  const auto forward = ids_of(handle_reachability(store, {{"1"}, 1, {}, false}));
  EXPECT_EQ(forward, (std::vector<std::string>{"1", "3", "4", "5"}));
  // Node 6 reaches 1 through an untyped edge, so it appears when the type list is empty and
  // disappears once the list names CALLS.
  EXPECT_EQ(ids_of(handle_reachability(store, {{"1"}, 1, {}, true})), (std::vector<std::string>{"1", "3", "6"}));
  EXPECT_EQ(ids_of(handle_reachability(store, {{"1"}, 1, {"CALLS"}, true})), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(ids_of(handle_reachability(store, {{"404"}, 2, {}, true})), (std::vector<std::string>{"404"}));
}

TEST_F(TraversalTest, SubgraphReportsEdgesWithTheirOwnEndpoints) {
  const auto sub = std::get<protocol::Subgraph>(handle_subgraph(store, {{"1"}, "backward", {}, 1}, 1));
  // Found from 1 through incoming lookups, the edges still read 3 -> 1 and 6 -> 1.
  EXPECT_EQ(endpoints(sub.edges), (std::vector<std::string>{"3>1", "6>1"}));
  EXPECT_EQ(sub.edges[1].edge_type, "");  // an untyped edge reads as the empty type
  EXPECT_FALSE(sub.edges[0].metadata.has_value());
}

TEST_F(TraversalTest, SubgraphFrontierHoldsEdgesToMissingNodes) {
  // The last argument is the protocol version: with 3 the existing node 4 is named "sem4", while
  // 99, having no node to take a name from, stays decimal.
  const auto sub = std::get<protocol::Subgraph>(handle_subgraph(store, {{"4"}, "forward", {}, 2}, 3));
  ASSERT_EQ(sub.frontier.size(), 1u);
  EXPECT_EQ(sub.frontier[0].src, "sem4");
  EXPECT_EQ(sub.frontier[0].dst, "99");
  EXPECT_EQ(sub.frontier[0].metadata, R"({"line":3})");
  // An unknown direction is not an error; it follows no edges, so just the start node remains.
  const auto odd = std::get<protocol::Subgraph>(handle_subgraph(store, {{"1"}, "sideways", {}, 3}, 1));
  EXPECT_EQ(odd.nodes.size(), 1u);
  EXPECT_TRUE(odd.edges.empty());
}

TEST_F(TraversalTest, EdgeListsNameEndpointsFromVersionThree) {
  const Request::GetOutgoingEdges req{"1", std::nullopt};
  EXPECT_EQ(endpoints(edges_of(handle_get_outgoing_edges(store, req, 1))),
            (std::vector<std::string>{"1>3", "1>4", "1>5"}));
  EXPECT_EQ(endpoints(edges_of(handle_get_outgoing_edges(store, req, 3))),
            (std::vector<std::string>{"sem1>sem3", "sem1>sem4", "sem1>sem5"}));
  // An empty type list selects no edges, unlike the absent list in req, which selects all types.
  // The walks above differ: for them an empty list means no filter.
  EXPECT_TRUE(edges_of(handle_get_outgoing_edges(store, {"1", std::vector<std::string>{}}, 3)).empty());
  // queryEdges keeps decimal ids, outgoing first then incoming.
  EXPECT_EQ(endpoints(edges_of(handle_query_edges(store, {"1", "both", std::nullopt, std::nullopt}))),
            (std::vector<std::string>{"1>3", "1>4", "1>5", "3>1", "6>1"}));
  // The limit spans both directions: the first two outgoing edges use it up and no incoming edge
  // is reached.
  EXPECT_EQ(endpoints(edges_of(handle_query_edges(store, {"1", "both", std::nullopt, 2u}))),
            (std::vector<std::string>{"1>3", "1>4"}));
  // A dangling endpoint stays decimal while the other is named.
  EXPECT_EQ(endpoints(edges_of(handle_get_outgoing_edges(store, {"4", std::nullopt}, 3))),
            (std::vector<std::string>{"sem4>99"}));
}

TEST_F(TraversalTest, EdgesByTypeFilterBySourceTextThenLimit) {
  const auto all = edges_of(handle_get_edges_by_type(store, {"CALLS", std::nullopt, std::nullopt}, 1));
  // The four are 1>3, 1>4, 3>1 and 4>99; an edge whose target has no node still counts.
  EXPECT_EQ(all.size(), 4u);
  EXPECT_EQ(endpoints(edges_of(handle_get_edges_by_type(store, {"CALLS", std::vector<std::string>{"1"}, 1u}, 1))),
            (std::vector<std::string>{"1>3"}));
  // Sources are compared as text with the decimal id, so "+1" does not match here even though a
  // node lookup accepts a leading plus.
  EXPECT_TRUE(edges_of(handle_get_edges_by_type(store, {"CALLS", std::vector<std::string>{"+1", "sem1"}, {}}, 1)).empty());
  EXPECT_TRUE(edges_of(handle_get_edges_by_type(store, {"CALLS", std::vector<std::string>{}, {}}, 1)).empty());
}

TEST_F(TraversalTest, DependentFilesAreSortedAndDistinct) {
  // Node 4 is now called from node 1 in a.rs and node 20 in b.rs, which gives the two files
  // expected.
  store.put_node(20, "FUNCTION", "b.rs");
  store.put_edge(20, 4, "CALLS");
  const auto files = std::get<protocol::FileList>(handle_find_dependent_files(store, {"4", std::nullopt}));
  EXPECT_EQ(files.files, (std::vector<std::string>{"a.rs", "b.rs"}));
  EXPECT_TRUE(std::get<protocol::FileList>(handle_find_dependent_files(store, {"4", std::vector<std::string>{}})).files.empty());
}

TEST_F(TraversalTest, StoreFailuresDuringWalksAreErrorReplies) {
  store.fail("get_incoming_edges");
  EXPECT_TRUE(std::holds_alternative<protocol::Error>(handle_reachability(store, {{"1"}, 2, {}, true})));
  // Direction "both" needs incoming edges too, so their failure turns the whole reply into an
  // error instead of a subgraph of the outgoing half.
  EXPECT_TRUE(std::holds_alternative<protocol::Error>(handle_subgraph(store, {{"1"}, "both", {}, 2}, 3)));
  store.fail("neighbors");
  EXPECT_TRUE(std::holds_alternative<protocol::Error>(handle_dfs(store, {{"1"}, 2, {}})));
}

}  // namespace
}  // namespace quor::handlers
