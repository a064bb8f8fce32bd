// Mutation handlers and the batch commit paths against an in-memory store.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "handlers/commit_handler.h"
#include "handlers/mutation_handlers.h"
#include "handlers/node_ids.h"
#include "memory_store.h"

namespace quor::handlers {
namespace {

using protocol::Request;
using testing::MemoryStore;

// Runs the mutation handlers and the commit functions against a MemoryStore and checks both the
// reply and what is left in the store. Expected failures are compared by their full text through
// error_text, which gives a placeholder for any other reply, so an unexpected success fails the
// comparison visibly. wire_node and commit_of build the batches for the generic commit and for
// build_commit_records, whose output is also checked directly. The sharded paths run through
// ScriptedBridge, whose settings script the engine's answers and whose counters show how often and
// in which state it was called.
std::string error_text(const protocol::Response& r) {
  const auto* e = std::get_if<protocol::Error>(&r);
  return e ? e->error : std::string("<not an error>");
}

TEST(MutationTest, AddEdgesResolvesEndsAndDeletesWaitForFlush) {
  MemoryStore store;
  store.put_node(5, "FUNCTION", "a.rs", "a.rs->FUNCTION->f");
  Request::AddEdges req;
  // The source text is the semantic id of stored node 5, so it must resolve to 5 and not to an id
  // derived from the text. No node is called "later", so that end gets the derived id, and the
  // edge is accepted all the same.
  req.edges.push_back({"a.rs->FUNCTION->f", "later", std::string("CALLS"), std::nullopt});
  ASSERT_TRUE(std::holds_alternative<protocol::Ok>(handle_add_edges(store, req)));
  ASSERT_EQ(store.edges().size(), 1u);
  EXPECT_TRUE(store.edges()[0].src == 5);
  EXPECT_TRUE(store.edges()[0].dst == node_id_from_semantic_id("later"));

  ASSERT_TRUE(std::holds_alternative<protocol::Ok>(handle_delete_node(store, {"5"})));
  // The handler has answered Ok, yet the node is still readable: the deletion is only recorded so
  // far.
  EXPECT_EQ(store.nodes().size(), 1u);
  ASSERT_TRUE(std::holds_alternative<protocol::Ok>(handle_flush(store)));
  EXPECT_TRUE(store.nodes().empty());
  // The edge goes with its source node 5, though no one deleted it by name.
  EXPECT_TRUE(store.edges().empty());
}

TEST(MutationTest, StoreFailuresAreNeverAnsweredAsSuccess) {
  // op is the name that MemoryStore compares in its failure check, so it must be spelled like the
  // store's method, not like the handler.
  struct Case {
    std::string op;
    std::function<protocol::Response(MemoryStore&)> run;
    std::string text;
  };
  const Case cases[] = {
      {"add_nodes", [](MemoryStore& s) { return handle_add_nodes(s, {std::vector<protocol::WireNode>(1)}); }, "IO error: injected failure"},
      {"delete_node", [](MemoryStore& s) { return handle_delete_node(s, {"1"}); }, "IO error: injected failure"},
      {"delete_edge", [](MemoryStore& s) { return handle_delete_edge(s, {"1", "2", "CALLS"}); }, "IO error: injected failure"},
      {"flush", [](MemoryStore& s) { return handle_flush(s); }, "IO error: injected failure"},
      {"begin_bulk_load", [](MemoryStore& s) { return handle_begin_bulk_load(s); }, "IO error: injected failure"},
      {"end_bulk_load", [](MemoryStore& s) { return handle_end_bulk_load(s); }, "IO error: injected failure"},
      {"compact", [](MemoryStore& s) { return handle_compact(s); }, "IO error: injected failure"},
      {"rebuild_indexes", [](MemoryStore& s) { return handle_rebuild_indexes(s); }, "Index rebuild failed: IO error: injected failure"},
      {"clear", [](MemoryStore& s) { return handle_clear(s, {}); }, "IO error: injected failure"},
  };
  for (const Case& c : cases) {
    // A fresh store for each case keeps one injected failure from reaching the next.
    MemoryStore store;
    store.fail(c.op);
    EXPECT_EQ(error_text(c.run(store)), c.text) << c.op;
  }
}

TEST(MutationTest, DeclareFieldsMapsKindsAndCounts) {
  MemoryStore store;
  Request::DeclareFields req;
  // Three declarations: a kind that is kept as it is, "Int", which is stored as "string", and one
  // with no kind at all.
  req.fields = {{"a", std::string("bool"), std::nullopt}, {"b", std::string("Int"), std::vector<std::string>{"F"}},
                {"c", std::nullopt, std::nullopt}};
  EXPECT_EQ(std::get<protocol::Count>(handle_declare_fields(store, req)).count, 3u);
  EXPECT_EQ(store.fields[0].field_type, "bool");
  EXPECT_EQ(store.fields[1].field_type, "string");
  EXPECT_EQ(store.fields[1].node_types, std::vector<std::string>{"F"});
  // A declaration replaces the earlier ones instead of adding to them, so an empty request leaves
  // no fields.
  EXPECT_EQ(std::get<protocol::Count>(handle_declare_fields(store, {})).count, 0u);
  EXPECT_TRUE(store.fields.empty());
}

class DeleteBySourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nodes 1 and 2 belong to the producer, 3 has the same type but no metadata, and 4 has another
    // type.
    store.put_node(1, "REGION", "f", {}, R"({"_source":"layout-pack"})");
    store.put_node(2, "REGION", "f", {}, R"({"_source": "layout-pack"})");  // read as JSON: same producer
    store.put_node(3, "REGION", "f");
    store.put_node(4, "FUNCTION", "f");
    // Of the three edges only 1 -> 4 names the producer. 1 -> 3 has no metadata, and 3 -> 4 has
    // metadata without a _source.
    store.put_edge(1, 4, "LAYOUT_POSITION", R"({"_source":"layout-pack"})");
    store.put_edge(1, 3, "LAYOUT_POSITION");
    store.put_edge(3, 4, "LAYOUT_POSITION", R"({"x":1})");
  }
  MemoryStore store;
};

TEST_F(DeleteBySourceTest, EdgesOfTheProducerGoAndOthersStay) {
  const auto r = handle_delete_edges_by_type_and_source(store, {"LAYOUT_POSITION", "layout-pack"});
  // Only 1 -> 4 is deleted. The two edges without a _source are neither deleted nor treated as a
  // collision.
  EXPECT_EQ(std::get<protocol::EdgesDeleted>(r).deleted, 1u);
  EXPECT_EQ(store.edges().size(), 2u);
  // The handler flushes by itself, which is why the deletion already shows in the store.
  EXPECT_EQ(store.flushes, 1);
  // A type that no edge has is answered with a count of zero, not with an error.
  EXPECT_EQ(std::get<protocol::EdgesDeleted>(handle_delete_edges_by_type_and_source(store, {"NONE", "x"})).deleted, 0u);
}

TEST_F(DeleteBySourceTest, NodesGoWithTheirOutgoingEdges) {
  const auto r = std::get<protocol::NodesDeleted>(handle_delete_nodes_by_type_and_source(store, {"REGION", "layout-pack"}));
  EXPECT_EQ(r.deleted_nodes, 2u);
  // Both edges leave node 1 (1 -> 4 and 1 -> 3); node 2 has none. The edge 1 -> 3 counts although
  // it names no producer, because it goes with its source node.
  EXPECT_EQ(r.deleted_outgoing_edges, 2u);
  // Nodes 3 and 4 remain: one has no producer, the other has a different type.
  EXPECT_EQ(store.nodes().size(), 2u);
}

TEST_F(DeleteBySourceTest, AForeignProducerRefusesTheWholeCommand) {
  // The producer's name contains a quote, so the message must escape it again when it prints the
  // name.
  store.put_edge(4, 1, "LAYOUT_POSITION", R"({"_source":"plug\"in"})");
  EXPECT_EQ(error_text(handle_delete_edges_by_type_and_source(store, {"LAYOUT_POSITION", "layout-pack"})),
            "delete_edges_by_type_and_source: collision \u2014 edge_type=LAYOUT_POSITION has edge with "
            "_source=\"plug\\\"in\" (expected \"layout-pack\" or absent); refusing to proceed");
  // Edge 1 -> 4 does match the request, but nothing may be recorded for it: all edges are checked
  // before the first deletion.
  EXPECT_EQ(store.pending_deletions(), 0u);
  EXPECT_EQ(store.flushes, 0);
  // "REG*" reaches node 9 as well as 1, 2 and 3, and the message repeats the pattern as it was
  // sent, not the type of the node found.
  store.put_node(9, "REGION", "f", {}, R"({"_source":"other"})");
  EXPECT_EQ(error_text(handle_delete_nodes_by_type_and_source(store, {"REG*", "layout-pack"})),
            "delete_nodes_by_type_and_source: collision \u2014 node_type=REG* has node with "
            "_source=\"other\" (expected \"layout-pack\" or absent); refusing to proceed");
  EXPECT_EQ(store.pending_deletions(), 0u);
}

TEST_F(DeleteBySourceTest, AFailedFlushIsReported) {
  // The deletion itself is accepted, and only the handler's own flush fails, so the reply must not
  // report a count.
  store.fail("flush");
  EXPECT_EQ(error_text(handle_delete_edges_by_type_and_source(store, {"LAYOUT_POSITION", "layout-pack"})),
            "flush failed: IO error: injected failure");
}

TEST(MemoryFigureTest, ZeroTotalGivesZero) {
  // A total of zero must not reach the division.
  EXPECT_EQ(memory_percent_of(0, 0), 0.0f);
  // The second figure is the part not in use: (200 - 50) / 200 gives 75 percent.
  EXPECT_FLOAT_EQ(memory_percent_of(200, 50), 75.0f);
  // A live reading differs from run to run, so only its range can be checked.
  const float now = system_memory_percent();
  EXPECT_GE(now, 0.0f);
  EXPECT_LE(now, 100.0f);
}

// ---- the generic commit path ----

protocol::WireNode wire_node(std::string id, std::optional<std::string> semantic = {},
                             std::optional<std::string> type = {}, std::optional<std::string> file = {},
                             bool exported = false, std::optional<std::string> metadata = {}) {
  protocol::WireNode n;
  n.id = std::move(id);
  n.semantic_id = std::move(semantic);
  n.node_type = std::move(type);
  n.file = std::move(file);
  n.exported = exported;
  n.metadata = std::move(metadata);
  return n;
}

// A batch commit that owns its records, as a decoded one owns its frame.
Request::CommitBatch commit_of(std::vector<std::string> files, std::vector<protocol::WireNode> nodes = {},
                               std::vector<protocol::WireEdge> edges = {}) {
  Request::CommitBatch req;
  req.changed_files = std::move(files);
  // Both lists are moved into the request, so it stays usable after the arguments are gone.
  req.hold_records(std::move(nodes), std::move(edges));
  return req;
}

TEST(GenericCommitTest, ChangedFilesReplaceOldDataAndProtectedTypesStay) {
  MemoryStore store;
  // Node 1 is to be replaced, node 2 lies in the same file but has a protected type, and node 3
  // lies in a file that the commit does not touch.
  store.put_node(1, "FUNCTION", "a.rs");
  store.put_node(2, "MODULE", "a.rs");
  store.put_node(3, "FUNCTION", "b.rs");
  store.put_edge(1, 3, "CALLS");
  store.put_edge(3, 1, "CALLS");
  Request::CommitBatch req =
      commit_of({"a.rs"}, {wire_node("10", {}, "CLASS", "a.rs")}, {{"10", "3", std::string("CALLS"), std::nullopt}});
  req.protected_types = {"MODULE"};
  // This file is not among the changed files of the request, so its place in the delta below comes
  // from the context alone.
  req.file_context = "x.rs";
  const auto delta = std::get<protocol::BatchCommitted>(commit_generic(store, req)).delta;
  EXPECT_EQ(delta.changed_files, (std::vector<std::string>{"a.rs", "x.rs"}));
  EXPECT_EQ(delta.nodes_removed, 1u);
  // Two edges touch node 1, but the delta counts one of them.
  EXPECT_EQ(delta.edges_removed, 1u);
  EXPECT_EQ(delta.nodes_added, 1u);
  EXPECT_EQ(delta.edges_added, 1u);
  // Covers removed and added types alike: FUNCTION from node 1, CLASS from node 10. MODULE is
  // absent because its node stayed.
  EXPECT_EQ(delta.changed_node_types, (std::vector<std::string>{"CLASS", "FUNCTION"}));
  EXPECT_EQ(store.flushes, 1);
  std::vector<u128> ids;
  for (const auto& n : store.nodes()) ids.push_back(n.id);
  EXPECT_EQ(ids.size(), 3u);  // MODULE 2 kept, 3 kept, 10 added
  bool stamped = false;
  // The edge was sent without metadata, so the stamp is all it holds. The loop searches for it and
  // does not rely on its position.
  for (const auto& e : store.edges()) stamped |= e.src == 10 && e.metadata == R"({"__file_context":"x.rs"})";
  EXPECT_TRUE(stamped);
}

TEST(GenericCommitTest, FileContextAlreadyListedIsNotRepeatedAndDeferIndexSkipsTheFlush) {
  MemoryStore store;
  Request::CommitBatch req = commit_of({"x.rs"});
  req.file_context = "x.rs";
  req.defer_index = true;
  EXPECT_EQ(std::get<protocol::BatchCommitted>(commit_generic(store, req)).delta.changed_files,
            std::vector<std::string>{"x.rs"});
  // With the index deferred, the commit leaves the flush to a later step.
  EXPECT_EQ(store.flushes, 0);
}

TEST(GenericCommitTest, FailuresAreErrorReplies) {
  MemoryStore store;
  store.fail("flush");
  // The batch has no records at all, and the flush is still attempted and its failure reported.
  EXPECT_EQ(error_text(commit_generic(store, commit_of({"a.rs"}))), "Flush failed during commit: IO error: injected failure");
  // "[1]" is valid JSON but an array, so the file context cannot be added to it as a key.
  Request::CommitBatch bad = commit_of({}, {}, {{"1", "2", std::string("CALLS"), std::string("[1]")}});
  bad.file_context = "x.rs";
  // The store still fails its flush here, so getting this message shows that the records are built
  // before the flush is reached.
  EXPECT_EQ(error_text(commit_generic(store, bad)), "Invalid file format: existing_metadata is not a JSON object");
}

TEST(CommitRecordsTest, NodeIdsExportedMarkerAndFileContext) {
  Request::CommitBatch req = commit_of(
      {"a.rs"}, {wire_node("42", "a.rs->FUNCTION->f", {}, {}, true, R"({"line":3})"), wire_node("+42"), wire_node("-42")},
      {{"1", "2", std::nullopt, std::string(R"({"line":3,"kind":1})")}});
  req.file_context = "x.rs";
  const CommitRecords r = build_commit_records(req).value();
  // The semantic id decides, even though the id text "42" is a number.
  EXPECT_TRUE(r.nodes[0].id == node_id_from_semantic_id("a.rs->FUNCTION->f"));
  // The marker is appended after the existing keys, whose order is kept.
  EXPECT_EQ(r.nodes[0].metadata, R"({"line":3,"__exported":true})");
  // Without a semantic id the text itself is resolved: "+42" reads as the number 42, while the
  // record keeps the text as sent.
  EXPECT_TRUE(r.nodes[1].id == 42);
  EXPECT_EQ(r.nodes[1].semantic_id, "+42");
  // A minus sign makes no valid id, so "-42" is treated as a name and gets an id derived from the
  // text.
  EXPECT_TRUE(r.nodes[2].id == node_id_from_semantic_id("-42"));
  // Adding the file context writes the keys in sorted order: "line" came first in the input and is
  // last here.
  EXPECT_EQ(r.edges[0].metadata, R"({"__file_context":"x.rs","kind":1,"line":3})");
  EXPECT_EQ(r.changed_files, (std::vector<std::string>{"a.rs", "x.rs"}));
}

// Edges name their ends by text: those of the batch's nodes, found through
// the batch's table (thousands of them, so that its probes collide), and
// others, resolved as such. Either way an end is the id its text resolves to.
// Small and large batches (the latter's records are made on several
// threads) give every record, with its type and metadata, at its own position.
TEST(CommitRecordsTest, EdgeEndsAreTheIdsOfTheirTexts) {
  // The first size stays on the small path; the second lies above the bound at which the work is
  // split.
  for (const int count : {300, static_cast<int>(kParallelCommitRecords) + 300}) {
    std::vector<protocol::WireNode> nodes;
    std::vector<protocol::WireEdge> edges;
    std::vector<std::pair<std::string, std::string>> ends;
    for (int i = 0; i < count; ++i) {
      const std::string text = fmt::format("src/m.rs->FUNCTION->fn_{}", i);
      // Every seventh node is named by a bare number and has no semantic id: i = 7 gives "1007",
      // while i = 8 gives "src/m.rs->FUNCTION->fn_8".
      nodes.push_back(i % 7 == 0 ? wire_node(std::to_string(1000 + i)) : wire_node(text, text));
    }
    const auto text_of = [&](int i) { return i % 7 == 0 ? std::to_string(1000 + i) : nodes[i].id; };
    for (int i = 0; i < count; ++i) {
      // Sources run in node order while targets jump about: with 300 nodes, i = 30 points to node
      // (390 + 5) % 300 = 95.
      ends.emplace_back(text_of(i), text_of((i * 13 + 5) % count));
      // Neither target is in the batch: one is a name from another file, the other a number below
      // 1000, where the batch's numbers start.
      ends.emplace_back(text_of(i), i % 2 == 0 ? "src/other.rs->CLASS->C" : std::string("77"));
      ends.emplace_back("", text_of(i));
    }
    // Some edges without a type, some with metadata: each record holds its own.
    const auto type_of = [](size_t k) { return k % 5 == 0 ? std::optional<std::string>() : std::string("CALLS"); };
    // With the divisors 3 and 5 all four combinations occur: k = 0 has metadata only, 1 a type
    // only, 3 both and 5 neither. A record filled from a neighbour's data would show up.
    const auto metadata_of = [](size_t k) {
      return k % 3 == 0 ? std::optional<std::string>(fmt::format(R"({{"line":{}}})", k)) : std::nullopt;
    };
    for (size_t k = 0; k < ends.size(); ++k) {
      edges.push_back({ends[k].first, ends[k].second, type_of(k), metadata_of(k)});
    }
    // The lists are passed as copies because the checks below still read the originals, text_of
    // included.
    const CommitRecords r = build_commit_records(commit_of({"src/m.rs"}, nodes, edges)).value();
    ASSERT_EQ(r.nodes.size(), nodes.size());
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(r.nodes[i].id == resolve_node_id(text_of(i))) << text_of(i);
      // A node sent without a semantic id, such as "1007", gets its id text in that field.
      EXPECT_EQ(r.nodes[i].semantic_id, text_of(i));
    }
    ASSERT_EQ(r.edges.size(), ends.size());
    for (size_t k = 0; k < ends.size(); ++k) {
      EXPECT_TRUE(r.edges[k].src == resolve_node_id(ends[k].first)) << ends[k].first;
      EXPECT_TRUE(r.edges[k].dst == resolve_node_id(ends[k].second)) << ends[k].second;
      // A missing type or missing metadata arrives in the record as an empty string.
      EXPECT_EQ(r.edges[k].edge_type, type_of(k).value_or(""));
      EXPECT_EQ(r.edges[k].metadata, metadata_of(k).value_or(""));
    }
  }
}

// Of several edges whose metadata cannot take the file context, the first
// in batch order names the error, however many edges the batch holds.
TEST(CommitRecordsTest, TheFirstBadEdgeNamesTheError) {
  for (const size_t count : {size_t{10}, kParallelCommitRecords + 10}) {
    std::vector<protocol::WireEdge> edges(count, {"1", "2", std::string("CALLS"), std::string(R"({"line":1})")});
    // In a batch of 10 the bad edges are 5 and 9, broken in different ways: this one is JSON but
    // no object, the last one is not JSON. The error must belong to this one.
    edges[count / 2].metadata = std::string("[1]");
    edges[count - 1].metadata = std::string("{not json");
    Request::CommitBatch req = commit_of({"a.rs"}, {}, edges);
    req.file_context = "x.rs";
    const auto records = build_commit_records(req);
    ASSERT_FALSE(records.ok());
    EXPECT_EQ(records.error().message(), "Invalid file format: existing_metadata is not a JSON object") << count;
  }
}

// Metadata nested past the bound is refused before any other failure: the
// first such node in batch order names the error, else the first such edge,
// even where an earlier edge's metadata cannot take the file context, and
// in batches whose records are made on several threads alike.
TEST(CommitRecordsTest, TheFirstTooDeepMetadataNamesTheError) {
  // An object around 200 nested arrays. The text is well-formed, so its depth is the only thing to
  // refuse.
  const std::string deep = "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}";
  struct Case {
    std::string what;
    size_t count;
    // When set, nodes carry the deep metadata as well as the edges, and a node has to be named.
    bool deep_node;
    std::string expected;
  };
  constexpr size_t kLarge = kParallelCommitRecords + 100;
  // Places the first deep edge in the last fifth of the batch, far from the start, while the very
  // last edge is deep as well.
  constexpr size_t kLargeBadEdge = kLarge * 4 / 5;
  const std::vector<Case> cases = {
      {"small, node and edge", 10, true, "metadata of node \"n7\" nests deeper"},
      {"large, node and edge", kLarge, true, fmt::format("metadata of node \"n{}\" nests deeper", kLarge - 1)},
      {"small, edges only", 10, false, "metadata of edge 5 -> 6 nests deeper"},
      {"large, edges only", kLarge, false,
       fmt::format("metadata of edge {} -> {} nests deeper", kLargeBadEdge, kLargeBadEdge + 1)},
  };
  for (const Case& c : cases) {
    std::vector<protocol::WireNode> nodes;
    for (size_t i = 0; i < c.count; ++i) nodes.push_back(wire_node("n" + std::to_string(i)));
    std::vector<protocol::WireEdge> edges(c.count, {"1", "2", std::string("CALLS"), std::string(R"({"line":1})")});
    // An earlier edge whose metadata cannot take the file context.
    edges[0].metadata = std::string("[1]");
    const size_t bad_edge = c.count == 10 ? 5 : kLargeBadEdge;
    // The ends are set to the edge's own index and the next, such as 5 -> 6, so the message shows
    // which edge was reported.
    edges[bad_edge] = {std::to_string(bad_edge), std::to_string(bad_edge + 1), std::string("CALLS"), deep};
    // This later deep edge keeps the ends 1 -> 2, so naming it by mistake would give a different
    // text.
    edges[c.count - 1].metadata = deep;
    if (c.deep_node) {
      // In the small batch nodes 7 and 9 are deep and 7 must be named. In the large one only the
      // last node is, and it must still win over every deep edge.
      nodes[c.count == 10 ? 7 : kLarge - 1].metadata = deep;
      if (c.count == 10) nodes[9].metadata = deep;
    }
    Request::CommitBatch req = commit_of({"a.rs"}, nodes, edges);
    req.file_context = "x.rs";
    const auto records = build_commit_records(req);
    ASSERT_FALSE(records.ok()) << c.what;
    // Only the part that names the record is compared; the rest of the message is left open.
    EXPECT_NE(records.error().message().find(c.expected), std::string::npos)
        << c.what << ": " << records.error().message();
  }
}

// ---- the sharded paths through a scripted bridge ----

class ScriptedBridge final : public EngineBridge {
 public:
  // Every store is reported as sharded and disk-backed, whatever it is.
  bool is_sharded_engine(const graph::GraphStore&) const override { return true; }
  bool is_disk_backed(const graph::GraphStore&) const override { return true; }
  bool in_bulk_load(const graph::GraphStore&) const override { return bulk; }
  bool has_pending_deletions(const graph::GraphStore& s) const override {
    // The cast is unchecked, so this bridge must only be used with a MemoryStore.
    return static_cast<const MemoryStore&>(s).pending_deletions() > 0;
  }
  GraphResult<storage::IngestResult> ingest(graph::GraphStore& s, CommitRecords records) override {
    // Read at the moment of the call, this shows whether the deletions were flushed before the
    // ingest and not merely by the end of the commit.
    pending_at_ingest = static_cast<MemoryStore&>(s).pending_deletions();
    return outcome(std::move(records));
  }
  GraphResult<storage::IngestResult> commit_concurrent(graph::GraphStore&, CommitRecords records,
                                                       const BackgroundHold&) override {
    ++attempts;
    // Each conflict uses up one of the scripted number: with 1 left, the first attempt fails and
    // the second succeeds.
    if (conflicts_left > 0) {
      --conflicts_left;
      return common::fail(GraphError::conflicted_commit({"a.rs"}, 3, 4));
    }
    return outcome(std::move(records));
  }
  GraphStatus compact_level0(graph::GraphStore&) override {
    ++compactions;
    return {};
  }
  // Compared by the commit path with level0_segments, which the tests set just below and at this
  // value.
  uint64_t compaction_threshold(const graph::GraphStore&) const override { return 8; }
  uint64_t most_level0_segments(const graph::GraphStore&) const override { return level0_segments; }
  GraphStatus durable_clear(graph::GraphStore&) override { return {}; }
  std::optional<ManifestAccess> manifests(graph::GraphStore&) override { return std::nullopt; }

  bool bulk = false;
  uint64_t level0_segments = 0;
  int conflicts_left = 0;
  int attempts = 0;
  int compactions = 0;
  // Starts at a value that no test expects, so a 0 proves that ingest ran and found nothing
  // pending.
  size_t pending_at_ingest = 99;

 private:
  // Reports the files and the node count of the records it was given, without storing anything. It
  // gives no edge count.
  static storage::IngestResult outcome(CommitRecords records) {
    storage::IngestResult r;
    r.changed_files = records.changed_files;
    r.nodes_added = records.nodes.size();
    r.changed_node_types = {"FUNCTION"};
    return r;
  }
};

TEST(ShardedCommitTest, DeletionsAnsweredOkAreFlushedBeforeTheCommit) {
  MemoryStore store;
  // The node lies in a file that the commit does not name, so only the earlier deletion can remove
  // it.
  store.put_node(7, "FUNCTION", "z.rs");
  ASSERT_TRUE(std::holds_alternative<protocol::Ok>(handle_delete_node(store, {"7"})));
  ScriptedBridge bridge;
  const auto r = commit_serial_sharded(bridge, store, commit_of({"a.rs"}));
  ASSERT_TRUE(std::holds_alternative<protocol::BatchCommitted>(r));
  // The commit has to flush before it ingests; otherwise one deletion would still be pending here.
  EXPECT_EQ(bridge.pending_at_ingest, 0u);
  EXPECT_TRUE(store.nodes().empty());  // the deletion reached the store
}

TEST(ShardedCommitTest, BulkLoadCompactsAtTheThreshold) {
  MemoryStore store;
  ScriptedBridge bridge;
  bridge.bulk = true;
  // One below the threshold of 8, so no compaction may run.
  bridge.level0_segments = 7;
  (void)commit_serial_sharded(bridge, store, commit_of({"a.rs"}));
  EXPECT_EQ(bridge.compactions, 0);
  bridge.level0_segments = 8;
  (void)commit_serial_sharded(bridge, store, commit_of({"a.rs"}));
  // Reaching the threshold is enough; it need not be exceeded.
  EXPECT_EQ(bridge.compactions, 1);
  // The segment count is still 8, so the bulk flag alone makes the difference.
  bridge.bulk = false;  // outside a bulk load the threshold does not matter
  (void)commit_serial_sharded(bridge, store, commit_of({"a.rs"}));
  EXPECT_EQ(bridge.compactions, 1);
}

TEST(ShardedCommitTest, ConflictsAreRetriedUpToEightAttempts) {
  MemoryStore store;
  ScriptedBridge bridge;
  bridge.conflicts_left = 1;
  Request::CommitBatch req = commit_of({"a.rs"}, {}, {{"1", "2", std::string("CALLS"), std::nullopt}});
  const auto ok = std::get<protocol::BatchCommitted>(commit_batch_concurrent(bridge, store, req));
  EXPECT_EQ(bridge.attempts, 2);
  // The bridge reports no edge count, so this 1 comes from the commit path itself.
  EXPECT_EQ(ok.delta.edges_added, 1u);
  // The counter adds up over calls, so it is reset before the second run. The same request is used
  // again, which means that the first commit must leave its records intact.
  bridge.attempts = 0;
  // More conflicts than the commit path will try, so it has to give up by itself.
  bridge.conflicts_left = 100;
  EXPECT_EQ(error_text(commit_batch_concurrent(bridge, store, req)),
            "Commit conflict on [\"a.rs\"]: exhausted 8 retries (same-file concurrent writes \u2014 partition work "
            "by file)");
  // The eight include the first attempt: the bridge is not called a ninth time.
  EXPECT_EQ(bridge.attempts, 8);
}

}  // namespace
}  // namespace quor::handlers
