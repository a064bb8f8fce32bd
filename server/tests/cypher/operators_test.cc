// The operators one at a time, over the in-memory store double: what they
// read from the store, the order of their rows, their limits, deadline and
// cancellation, and how store failures surface.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cypher/aggregate.h"
#include "cypher/pattern_ops.h"
#include "cypher/row_ops.h"
#include "fake_graph_store.h"

namespace quor::cypher {
namespace {

using datalog::testing::FakeGraphStore;
using Clock = std::chrono::steady_clock;

// Deadline and cancel flag stay at the defaults of OperatorLimits, so a test that needs one sets
// it on the returned value. The default limit of 100000 lies far above the 5000 rows of the
// largest inputs here.
OperatorLimits limits_of(uint64_t max_results = 100000) {
  OperatorLimits l;
  l.max_results = max_results;
  return l;
}

// Pulls every row; the node ids bound to `name`, or "error: <display>".
std::string drain(CypherOperator& op, const std::string& name) {
  std::string out;
  for (;;) {
    auto r = op.next();
    // The rows pulled before a failure stay in front of its text, so one string shows both how far
    // an operator streamed and how it stopped, as in "2 3 error: Query cancelled".
    if (!r.ok()) return out + (out.empty() ? "" : " ") + "error: " + r.error().display();
    if (!r.value()) return out;
    // A name the row does not bind, or one bound to something other than a node, prints as "-", so
    // the row still shows up in the output.
    const CypherValue* v = r.value()->find(name);
    out += (out.empty() ? "" : " ");
    out += v && v->kind() == CypherValue::Kind::Node ? common::u128_to_decimal(v->as_node().id) : "-";
  }
}

// Hands out fixed rows, then the end or an error; counts its pulls.
class RowsOp final : public CypherOperator {
 public:
  // Takes its rows by value, so a test can hand the same vector to several operators. The counter
  // behind `pulls` stays with the caller and has to outlive this operator.
  explicit RowsOp(std::vector<CypherRow> rows, std::optional<CypherError> error = {}, int* pulls = nullptr)
      : rows_(std::move(rows)), error_(std::move(error)), pulls_(pulls) {}
  OpResult next() override {
    // Counted before the outcome is known, so pulls that answer with the end or the error count as
    // well as those that give a row.
    if (pulls_) ++*pulls_;
    // Rows are copied out and the position does not move back; once they are used up, every
    // further pull gives the same error or the same end.
    if (position_ < rows_.size()) return std::optional<CypherRow>(rows_[position_++]);
    if (error_) return common::fail(*error_);
    return std::optional<CypherRow>();
  }

 private:
  std::vector<CypherRow> rows_;
  std::optional<CypherError> error_;
  int* pulls_;
  size_t position_ = 0;
};

CypherRow row_of(const std::string& name, CypherValue v) {
  CypherRow row;
  row.set(name, std::move(v));
  return row;
}

// The single column is "x" at index 0, which is where ints() reads.
std::vector<CypherRow> int_rows(std::initializer_list<int64_t> values) {
  std::vector<CypherRow> rows;
  for (int64_t v : values) rows.push_back(row_of("x", CypherValue::integer(v)));
  return rows;
}

// Binds the scanned nodes to "a" with no inline properties and no pushdown, so the labels alone
// choose the rows.
std::unique_ptr<NodeScanOp> scan(const graph::GraphStore& store, std::vector<std::string> labels,
                                 OperatorLimits limits = limits_of()) {
  return std::make_unique<NodeScanOp>(std::move(labels), std::vector<std::pair<std::string, CypherExpr>>{}, "a",
                                      std::move(limits), store);
}

// --- node scan ----------------------------------------------------------------

TEST(NodeScanOp, EmptyStoreThenEndForever) {
  FakeGraphStore store;
  // The one node has another type than the scan asks for, so the immediate end comes from the
  // label and not from a store without nodes.
  store.add_node(1, "CLASS");
  auto op = scan(store, {"FUNCTION"});
  EXPECT_EQ(drain(*op, "a"), "");
  // Pulling once more after the end must give the end again, not an error or a restarted scan.
  auto again = op->next();
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again.value().has_value());
}

// The scan holds ids, not rows: the rows it streams are not counted against
// the result limit (the query's result rows and buffers are).
TEST(NodeScanOp, RowsStreamPastTheResultLimit) {
  FakeGraphStore store;
  // Five nodes against a limit of 3: if streamed rows were counted, the scan could not give out
  // all five ids.
  for (u128 i = 1; i <= 5; ++i) store.add_node(i, "FUNCTION");
  EXPECT_EQ(drain(*scan(store, {"FUNCTION"}, limits_of(3)), "a"), "1 2 3 4 5");
}

// Pushed-down filters: the store filters pick a superset (this store takes
// no metadata bounds) and the predicates on the start node decide.
TEST(NodeScanOp, PushedDownFiltersPredicatesAndStop) {
  FakeGraphStore store;
  for (u128 i = 1; i <= 6; ++i) {
    // Doubled braces are fmt's escape for a literal one: node 4 gets the metadata {"size": 4} and,
    // being even, the name "even".
    store.add_node(i, "FUNCTION", i % 2 ? "odd" : "even").metadata = fmt::format(R"j({{"size": {}}})j", i);
  }
  // Each case builds a fresh operator over the same store, because the pushdown is moved in and a
  // scan is used up once it reaches its end.
  auto run = [&](ScanPushdown pushdown) {
    NodeScanOp op({"FUNCTION"}, {}, "a", limits_of(), store, std::move(pushdown));
    return drain(op, "a");
  };
  ScanPushdown by_name;
  by_name.name = "odd";
  EXPECT_EQ(run(std::move(by_name)), "1 3 5");
  // The bound size:min 3 would admit node 3, the predicate size > 3 does not. Getting 4 5 6 shows
  // that the predicate has the last word, whatever the store does with the bound.
  ScanPushdown sized;
  sized.metadata_filters = {{"size:min", "3"}};
  sized.predicates.push_back(CypherExpr::make_compare(CompareOp::Gt, CypherExpr::make_property("a", "size"),
                                                      CypherExpr::make_literal(CypherLiteral{int64_t{3}})));
  EXPECT_EQ(run(std::move(sized)), "4 5 6");
  // A partial name: "d" occurs in "odd" but not in "even", so the odd ids remain.
  ScanPushdown part;
  part.name_part = "d";
  EXPECT_EQ(run(std::move(part)), "1 3 5");
}

// The candidate list is not cut at the result limit: matches that the store
// delivers late are still found when the rows stay within the limit.
TEST(NodeScanOp, LateMatchesOnALargeGraphAreNotLost) {
  FakeGraphStore store;
  // Only the last ten of 5000 nodes carry the wanted file. Were the candidates cut at the limit of
  // 1000, with ids delivered in rising order, the scan would end at id 1000 and find none. The ten
  // result rows stay well within the limit.
  for (u128 i = 1; i <= 5000; ++i) store.add_node(i, "FUNCTION", "f", i > 4990 ? "wanted.rs" : "other.rs");
  std::vector<std::pair<std::string, CypherExpr>> props;
  props.emplace_back("file", CypherExpr::make_literal(CypherLiteral{std::string("wanted.rs")}));
  NodeScanOp op({"FUNCTION"}, std::move(props), "a", limits_of(1000), store);
  EXPECT_EQ(drain(op, "a"), "4991 4992 4993 4994 4995 4996 4997 4998 4999 5000");
}

TEST(NodeScanOp, InlinePropertiesCompareLiteralsAndNullForTheRest) {
  FakeGraphStore store;
  // Three states of the key "k": a number, an explicit JSON null, and no metadata set at all.
  store.add_node(1, "F", "a").metadata = R"({"k": 1})";
  store.add_node(2, "F", "b").metadata = R"({"k": null})";
  store.add_node(3, "F", "c");
  auto run = [&](const std::string& key, CypherExpr value) {
    std::vector<std::pair<std::string, CypherExpr>> props;
    props.emplace_back(key, std::move(value));
    NodeScanOp op({"F"}, std::move(props), "a", limits_of(), store);
    return drain(op, "a");
  };
  auto null = [] { return CypherExpr::make_literal(CypherLiteral{CypherLiteral::Null{}}); };
  EXPECT_EQ(run("name", null()), "");          // a name is never Null
  EXPECT_EQ(run("k", null()), "2 3");          // missing or JSON null
  EXPECT_EQ(run("k", CypherExpr::make_literal(CypherLiteral{int64_t{1}})), "1");
  // Numbers compare by value across types, so the float 1.0 finds the integer 1 held in the JSON.
  EXPECT_EQ(run("k", CypherExpr::make_literal(CypherLiteral{1.0})), "1");
  EXPECT_EQ(run("k", CypherExpr::make_property("b", "k")), "2 3");  // not a literal: compared as Null
  EXPECT_EQ(run("name", CypherExpr::make_literal(CypherLiteral{std::string("b")})), "2");
}

TEST(NodeScanOp, DeadlineCancelAndStoreFailures) {
  FakeGraphStore store;
  store.add_node(1, "F");
  // A deadline in the past stops the scan before any store call (the failing
  // operation would answer otherwise).
  store.fail_operation("find_by_attr_streaming");
  OperatorLimits past = limits_of();
  // One second back, so the deadline has passed before the first pull however fast the test runs.
  past.deadline = Clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(drain(*scan(store, {"F"}, past), "a"), "error: Query timed out");

  // The store still fails its streaming call here, so seeing the cancel text and not the read
  // failure shows that the flag, too, is checked first.
  OperatorLimits cancelled = limits_of();
  cancelled.cancel = std::make_shared<std::atomic<bool>>(true);
  EXPECT_EQ(drain(*scan(store, {"F"}, cancelled), "a"), "error: Query cancelled");

  // A failing store is an error, never an empty answer.
  EXPECT_EQ(drain(*scan(store, {"F"}), "a"), "error: Execution error: IO error: injected read failure");
  store.fail_operation("get_node");
  EXPECT_EQ(drain(*scan(store, {"F"}), "a"), "error: Execution error: IO error: injected read failure");
}

// --- expansions ---------------------------------------------------------------

class ExpandTest : public ::testing::Test {
 protected:
  // Node 1 is the hub: out to 2, 3 and itself, in from 4. Node 5 has no edges. The tests expect
  // outgoing rows in the order in which the edges are added here, so reordering these calls
  // changes their expected strings.
  void SetUp() override {
    for (u128 i = 1; i <= 5; ++i) store.add_node(i, "F");
    store.add_edge(1, 2, "CALLS");
    store.add_edge(1, 3, "REFS");
    store.add_edge(4, 1, "CALLS");
    store.add_edge(1, 1, "SELF");
    store.add_edge(1, 99, "CALLS");  // no node at the far end
  }
  std::string expand(RelDirection direction, std::vector<std::string> types, uint64_t max = 100000,
                     std::optional<std::string> rel = {}) {
    ExpandOp op("a", std::move(types), "b", std::move(rel), direction, limits_of(max), start(1), store);
    return drain(op, "b");
  }
  // Dereferences both the store's result and the optional in it, so the id must exist and get_node
  // must not be set to fail when this runs.
  OperatorPtr start(u128 id) {
    std::vector<CypherRow> rows;
    rows.push_back(row_of("a", CypherValue::node(cypher_node_from_engine(*store.get_node(id).value()))));
    return std::make_unique<RowsOp>(std::move(rows));
  }
  FakeGraphStore store;
};

TEST_F(ExpandTest, DirectionsTypesAndSelfLoops) {
  // The edge to 99 gives neither a row nor an error, because its target has no node; the self-loop
  // gives the start itself.
  EXPECT_EQ(expand(RelDirection::Outgoing, {}), "2 3 1");
  // Read backwards, node 4 comes from its CALLS edge and node 1 from the self-loop.
  EXPECT_EQ(expand(RelDirection::Incoming, {}), "4 1");
  EXPECT_EQ(expand(RelDirection::Both, {"SELF"}), "1 1");  // a self-loop is seen both ways
  // Several types form a union: CALLS brings 2 and REFS brings 3, while the SELF edge matches
  // neither and drops out.
  EXPECT_EQ(expand(RelDirection::Outgoing, {"CALLS", "REFS"}), "2 3");
  EXPECT_EQ(expand(RelDirection::Outgoing, {"NONE"}), "");
  EXPECT_EQ(expand(RelDirection::Outgoing, {}, 2), "2 3 1");  // streamed rows are not counted
}

TEST_F(ExpandTest, RelationshipVariableAndBoundTarget) {
  ExpandOp op("a", {"CALLS"}, "b", "r", RelDirection::Outgoing, limits_of(), start(1), store);
  auto r = op.next();
  ASSERT_TRUE(r.ok() && r.value());
  const CypherValue* rel = r.value()->find("r");
  // A relationship travels in the row as a value of kind Node whose type is the edge type and
  // whose id is 0, so its kind alone does not tell it from a real node.
  ASSERT_TRUE(rel && rel->kind() == CypherValue::Kind::Node);
  EXPECT_EQ(rel->as_node().type, "CALLS");
  EXPECT_EQ(rel->as_node().id, 0u);

  // A target already bound to a node constrains the hop; a non-node binding
  // does not and is overwritten.
  CypherRow bound = row_of("a", CypherValue::node(cypher_node_from_engine(*store.get_node(1).value())));
  bound.set("b", CypherValue::node(cypher_node_from_engine(*store.get_node(3).value())));
  CypherRow loose = row_of("a", CypherValue::node(cypher_node_from_engine(*store.get_node(1).value())));
  loose.set("b", CypherValue::integer(7));
  // Of the edges out of 1, the first row keeps just the one to 3; the second, with 7 in "b", gives
  // the full "2 3 1". Together that makes "3 2 3 1".
  ExpandOp constrained("a", {}, "b", {}, RelDirection::Outgoing, limits_of(),
                       std::make_unique<RowsOp>(std::vector<CypherRow>{bound, loose}), store);
  EXPECT_EQ(drain(constrained, "b"), "3 2 3 1");
}

TEST_F(ExpandTest, SourceMustBeANodeAndFailuresSurface) {
  // Three ways for "a" to be no node: a row without bindings, a string in its place, and a row
  // that binds another name. One message covers them all.
  const std::vector<CypherRow> bad_rows[] = {{CypherRow{}}, {row_of("a", CypherValue::string("x"))},
                                             {row_of("z", CypherValue::integer(1))}};
  for (const auto& rows : bad_rows) {
    ExpandOp op("a", {}, "b", {}, RelDirection::Outgoing, limits_of(), std::make_unique<RowsOp>(rows), store);
    EXPECT_EQ(drain(op, "b"), "error: Execution error: variable 'a' is not a node");
  }
  // The input fails before its first row. Its error must pass through as it is, without the
  // "Execution error" prefix seen in the cases above.
  ExpandOp upstream("a", {}, "b", {}, RelDirection::Outgoing, limits_of(),
                    std::make_unique<RowsOp>(std::vector<CypherRow>{}, CypherError::cancelled()), store);
  EXPECT_EQ(drain(upstream, "b"), "error: Query cancelled");

  // Outgoing edges can still be read, yet no id precedes the error: for one input row, the
  // incoming edges are fetched before the first hop is given out.
  store.fail_operation("get_incoming_edges");
  EXPECT_EQ(expand(RelDirection::Both, {}), "error: Execution error: IO error: injected read failure");
}

class VarLengthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 1 -> 2 -> 3 -> 1 (a cycle), 2 -> 4 twice (parallel edges), 4 -> 5.
    for (u128 i = 1; i <= 5; ++i) store.add_node(i, "F");
    store.add_edge(1, 2, "CALLS");
    store.add_edge(2, 3, "CALLS");
    store.add_edge(3, 1, "CALLS");
    store.add_edge(2, 4, "CALLS");
    store.add_edge(2, 4, "REFS");
    store.add_edge(4, 5, "CALLS");
  }
  // Each call starts a new search at node 1, so the visited nodes of one case do not carry over
  // into the next.
  std::string reach(uint32_t min, uint32_t max, RelDirection direction = RelDirection::Outgoing,
                    OperatorLimits limits = limits_of(), std::vector<std::string> types = {}) {
    std::vector<CypherRow> rows;
    rows.push_back(row_of("a", CypherValue::node(cypher_node_from_engine(*store.get_node(1).value()))));
    VarLengthExpandOp op("a", std::move(types), "b", min, max, direction, std::move(limits),
                         std::make_unique<RowsOp>(std::move(rows)), store);
    return drain(op, "b");
  }
  FakeGraphStore store;
};

TEST_F(VarLengthTest, BreadthFirstEachNodeOnceAtItsShortestDistance) {
  // Zero hops match the start with itself; the start comes out only when the minimum is 0.
  EXPECT_EQ(reach(0, 0), "1");
  EXPECT_EQ(reach(1, 1), "2");
  EXPECT_EQ(reach(1, UNBOUNDED_HOPS), "2 3 4 5");  // the start is visited at depth 0, never emitted
  // Two hops reach 3 and 4. The parallel edges from 2 to 4 still give a single 4, as a node
  // already visited is not taken again.
  EXPECT_EQ(reach(2, 2), "3 4");
  EXPECT_EQ(reach(0, 2), "1 2 3 4");
  EXPECT_EQ(reach(1, 1, RelDirection::Incoming), "3");
  // Ignoring direction, 2 and 3 are both one hop from 1, and 4 is two hops away through 2; 5 would
  // need a third hop.
  EXPECT_EQ(reach(1, 2, RelDirection::Both), "2 3 4");
  // The one REFS edge leaves node 2, and the type filter applies to the first hop as well, so the
  // search cannot get past 1 to use it.
  EXPECT_EQ(reach(1, 3, RelDirection::Outgoing, limits_of(), {"REFS"}), "");
}

// The visited set is what the search holds: it is bounded by the result
// limit. The search is lazy, so the rows found before the bound come first.
TEST_F(VarLengthTest, SearchIsBoundedByTheResultLimit) {
  // The start counts as visited: 1, 2, 3 and 4 fill the limit of 4, and finding 5 breaks it. With
  // a limit of 5 the whole graph fits.
  EXPECT_EQ(reach(1, UNBOUNDED_HOPS, RelDirection::Outgoing, limits_of(4)),
            "2 3 4 error: Execution error: Intermediate result limit exceeded (4)");
  EXPECT_EQ(reach(1, UNBOUNDED_HOPS, RelDirection::Outgoing, limits_of(5)), "2 3 4 5");
  // Nodes found below the minimum count too: the search holds them.
  EXPECT_EQ(reach(3, 3, RelDirection::Outgoing, limits_of(3)),
            "error: Execution error: Intermediate result limit exceeded (3)");
}

// Raises the cancel flag on the n-th edge query, to show that the search
// itself, not only the next input row, watches the flag.
class CancellingStore final : public graph::GraphStore {
 public:
  // Keeps a reference to the inner store, which must outlive this one, and shares the flag with
  // the limits of the operator under test.
  CancellingStore(const FakeGraphStore& inner, std::shared_ptr<std::atomic<bool>> flag, int after)
      : inner_(inner), flag_(std::move(flag)), after_(after) {}
  GraphResult<std::vector<graph::EngineEdge>> get_outgoing_edges(
      u128 id, const std::optional<std::vector<std::string>>& types) const override {
    // The flag goes up before the call is forwarded, so the n-th query still returns its edges and
    // the stop has to come from the operator's own check.
    if (++calls == after_) flag_->store(true);
    return inner_.get_outgoing_edges(id, types);
  }
  GraphResult<std::optional<graph::EngineNode>> get_node(u128 id) const override { return inner_.get_node(id); }
  GraphResult<std::vector<graph::EngineEdge>> get_incoming_edges(
      u128 id, const std::optional<std::vector<std::string>>& types) const override {
    return inner_.get_incoming_edges(id, types);
  }
  // Mutable because the counted query is const in the GraphStore interface; the test reads it to
  // see how many nodes had their edges fetched.
  mutable int calls = 0;

  // Not used by the expansion.
  GraphStatus add_nodes(std::vector<graph::EngineNode>) override { return unused(); }
  GraphStatus delete_node(u128) override { return unused(); }
  GraphResult<bool> node_exists(u128) const override { return unused(); }
  GraphResult<std::optional<std::string>> get_node_identifier(u128) const override { return unused(); }
  GraphResult<std::vector<u128>> find_by_attr(const graph::AttrQuery&) const override { return unused(); }
  GraphStatus find_by_attr_streaming(const graph::AttrQuery&, size_t, const graph::NodeIdSink&) const override {
    return unused();
  }
  GraphResult<std::vector<u128>> find_by_type(const std::string&) const override { return unused(); }
  GraphStatus add_edges(std::vector<graph::EngineEdge>, bool) override { return unused(); }
  GraphStatus delete_edge(u128, u128, const std::string&) override { return unused(); }
  GraphResult<std::vector<u128>> neighbors(u128, const std::vector<std::string>&) const override { return unused(); }
  GraphResult<std::vector<graph::EngineEdge>> get_all_edges() const override { return unused(); }
  GraphResult<std::vector<graph::EngineEdge>> get_edges_by_type(const std::string&) const override {
    return unused();
  }
  GraphResult<std::map<std::string, uint64_t>> count_nodes_by_type(
      const std::optional<std::vector<std::string>>&) const override {
    return unused();
  }
  GraphResult<std::map<std::string, uint64_t>> count_edges_by_type(
      const std::optional<std::vector<std::string>>&) const override {
    return unused();
  }
  GraphResult<std::vector<u128>> bfs(const std::vector<u128>&, uint32_t,
                                     const std::vector<std::string>&) const override {
    return unused();
  }
  GraphStatus flush() override { return unused(); }
  GraphStatus flush_if_needed() override { return unused(); }
  GraphStatus rebuild_indexes() override { return unused(); }
  GraphStatus begin_bulk_load() override { return unused(); }
  GraphStatus end_bulk_load() override { return unused(); }
  GraphStatus compact() override { return unused(); }
  GraphResult<uint64_t> node_count() const override { return unused(); }
  GraphResult<uint64_t> edge_count() const override { return unused(); }
  GraphStatus clear() override { return unused(); }
  // The return types from here on carry no error, so these give neutral values instead.
  void declare_fields(std::vector<graph::FieldDecl>) override {}
  std::vector<graph::ShardDiagnostics> shard_diagnostics() const override { return {}; }
  uint64_t disk_bytes() const override { return 0; }
  const graph::GraphEngineV2* as_any() const override { return nullptr; }
  graph::GraphEngineV2* as_any_mut() override { return nullptr; }

 private:
  // A bare Unexpected converts to the GraphStatus and GraphResult types above, so one helper
  // serves them all. Being an error and not an empty answer, it makes an unplanned call visible as
  // a failure.
  static common::Unexpected<GraphError> unused() { return common::fail(GraphError::io_message("unused")); }
  const FakeGraphStore& inner_;
  std::shared_ptr<std::atomic<bool>> flag_;
  int after_;
};

TEST_F(VarLengthTest, SearchWatchesCancelAndDeadlinePerExpandedNode) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Query 1 reads the edges of node 1; query 2 reads those of node 2 and raises the flag. That
  // second answer holds both 3 and 4, but the cancellation arrives before 4 is given out.
  CancellingStore cancelling(store, flag, 2);
  OperatorLimits limits = limits_of();
  // Store and operator must hold the same flag object, or the operator would not see the store
  // raise it.
  limits.cancel = flag;
  std::vector<CypherRow> rows;
  rows.push_back(row_of("a", CypherValue::node(cypher_node_from_engine(*store.get_node(1).value()))));
  VarLengthExpandOp op("a", {}, "b", 1, UNBOUNDED_HOPS, RelDirection::Outgoing, limits,
                       std::make_unique<RowsOp>(std::move(rows)), cancelling);
  EXPECT_EQ(drain(op, "b"), "2 3 error: Query cancelled");
  EXPECT_EQ(cancelling.calls, 2);  // stopped at the next node it would expand

  // With the deadline gone from the start, not even node 2, one hop away, is emitted.
  OperatorLimits past = limits_of();
  past.deadline = Clock::now() - std::chrono::seconds(1);
  EXPECT_EQ(reach(1, 2, RelDirection::Outgoing, past), "error: Query timed out");
}

// --- row operators ------------------------------------------------------------

std::string ints(CypherOperator& op) {
  std::string out;
  for (;;) {
    auto r = op.next();
    if (!r.ok()) return out + (out.empty() ? "" : " ") + "error: " + r.error().display();
    if (!r.value()) return out;
    const CypherValue& v = r.value()->value_at(0);
    out += (out.empty() ? "" : " ");
    out += v.is_null() ? "null" : fmt::format("{}", v.as_int());
  }
}

TEST(SortOp, NullsLastAscendingFirstDescendingAndLimit) {
  std::vector<CypherRow> rows = int_rows({3, 1, 2});
  // The input becomes 3, null, 1, 2, so the null has to move in either direction of the sort.
  rows.insert(rows.begin() + 1, row_of("x", CypherValue::null()));
  auto sorted = [&](bool descending, uint64_t max) {
    std::vector<SortKey> keys;
    keys.push_back(SortKey{CypherExpr::make_variable("x"), descending});
    // Copies the rows, so each of the four sorts gets the same unsorted input.
    SortOp op(std::move(keys), max, std::make_unique<RowsOp>(rows));
    return ints(op);
  };
  EXPECT_EQ(sorted(false, 100), "1 2 3 null");
  EXPECT_EQ(sorted(true, 100), "null 3 2 1");
  EXPECT_EQ(sorted(false, 4), "1 2 3 null");
  // Without a bound on the rows to keep, the sort holds its whole input: four rows fit a limit of
  // 4 and break a limit of 3, and no row comes out before the error.
  EXPECT_EQ(sorted(false, 3), "error: Execution error: Sort intermediate result limit exceeded (3)");
}

// With a LIMIT above, the sort keeps only the first rows of the order: the
// same rows, in the same stable order, as a full sort cut afterwards, while
// it holds far fewer than its input (the held count stays under the limit).
TEST(SortOp, KeepsOnlyTheFirstRowsForALimit) {
  std::vector<CypherRow> rows;
  for (int64_t i = 0; i < 5000; ++i) {
    CypherRow row;
    row.set("x", CypherValue::integer(i));
    // 7919 shares no factor with 1000, so every key from 0 to 999 comes up once per 1000 rows,
    // five times in all. The highest key, 999, sits at rows 321, 1321, 2321, 3321 and 4321; a
    // stable descending sort cut at 3 must give the first three of them.
    row.set("k", CypherValue::integer((i * 7919) % 1000));
    rows.push_back(row);
  }
  auto top = [&](std::optional<uint64_t> keep, uint64_t max) {
    std::vector<SortKey> keys;
    keys.push_back(SortKey{CypherExpr::make_variable("k"), true});
    // The limit above is 3 in every run. `keep` tells the sort how many leading rows will be asked
    // for, so it must not be smaller than that limit; nullopt makes it sort everything.
    LimitOp limit(3, std::make_unique<SortOp>(std::move(keys), max, std::make_unique<RowsOp>(rows), keep));
    return ints(limit);
  };
  EXPECT_EQ(top(std::nullopt, 100000), top(3, 100000));
  // The bounded sort gets 5000 rows through a limit of 2000, as it can drop rows that will not
  // reach the top three; the full sort has to hold them all and fails at the same limit.
  EXPECT_EQ(top(3, 2000), top(std::nullopt, 100000));
  EXPECT_EQ(top(std::nullopt, 2000), "error: Execution error: Sort intermediate result limit exceeded (2000)");

  // Two keys, ties on both and nulls in the second: every cut of the kept
  // sort is the full sort's.
  std::vector<CypherRow> pairs;
  for (int64_t i = 0; i < 5000; ++i) {
    CypherRow row;
    row.set("x", CypherValue::integer(i));
    // k repeats every 100 rows and j, apart from its nulls, every 7, so rows 700 apart can tie on
    // both: 1, 701 and 1401 all have k 19 and j 2. Nothing but their input order separates them.
    row.set("k", CypherValue::integer((i * 7919) % 100));
    row.set("j", i % 13 == 0 ? CypherValue::null() : CypherValue::integer((i * 104729) % 7));
    pairs.push_back(row);
  }
  for (const bool first_descending : {false, true}) {
    for (const bool second_descending : {false, true}) {
      // 0 asks for nothing, 1 and 10 end inside the first group of 50 rows with equal k, and 1500
      // takes in 30 such groups whole.
      for (const uint64_t n : {0, 1, 10, 1500}) {
        auto cut = [&](std::optional<uint64_t> keep) {
          std::vector<SortKey> keys;
          keys.push_back(SortKey{CypherExpr::make_variable("k"), first_descending});
          keys.push_back(SortKey{CypherExpr::make_variable("j"), second_descending});
          LimitOp limit(n, std::make_unique<SortOp>(std::move(keys), 100000, std::make_unique<RowsOp>(pairs), keep));
          return ints(limit);
        };
        // On a mismatch the message runs both directions and n together: "0110" is ascending,
        // descending, n = 10.
        EXPECT_EQ(cut(n), cut(std::nullopt)) << first_descending << second_descending << n;
      }
    }
  }
}

TEST(SortOp, EqualKeysKeepTheirInputOrder) {
  std::vector<CypherRow> rows;
  const std::pair<int64_t, int64_t> input[] = {{1, 2}, {2, 1}, {3, 2}, {4, 1}};  // (row, key)
  for (const auto& [id, key] : input) {
    CypherRow row;
    row.set("x", CypherValue::integer(id));
    row.set("k", CypherValue::integer(key));
    rows.push_back(row);
  }
  std::vector<SortKey> keys;
  // Rows 2 and 4 share key 1, rows 1 and 3 share key 2; within each pair the earlier row comes
  // first, which gives 2 4 1 3.
  keys.push_back(SortKey{CypherExpr::make_variable("k"), false});
  SortOp op(std::move(keys), 100, std::make_unique<RowsOp>(rows));
  EXPECT_EQ(ints(op), "2 4 1 3");
}

TEST(LimitOp, CountsRowsAndZeroNeverPulls) {
  int pulls = 0;
  // The input would give a row and then an error. With a limit of 0 neither may show, and the
  // counter proves that the input was not touched.
  LimitOp zero(0, std::make_unique<RowsOp>(int_rows({1}), CypherError::execution("boom"), &pulls));
  EXPECT_EQ(ints(zero), "");
  EXPECT_EQ(pulls, 0);
  LimitOp two(2, std::make_unique<RowsOp>(int_rows({1, 2, 3})));
  EXPECT_EQ(ints(two), "1 2");
  // One row does not reach the limit of 5, so the next pull goes on to the input and its error is
  // passed up.
  LimitOp failing(5, std::make_unique<RowsOp>(int_rows({1}), CypherError::execution("boom")));
  EXPECT_EQ(ints(failing), "1 error: Execution error: boom");
}

TEST(FilterOp, KeepsOnlyTrueRows) {
  std::vector<CypherRow> rows = int_rows({0, 5, 20});
  // Comparing null with a number does not give true, so this row is dropped without an error.
  rows.push_back(row_of("x", CypherValue::null()));
  std::vector<CypherExpr> preds;
  // The predicates are joined by "and": 0 fails x > 1, 20 fails x < 10, and 5 alone passes both.
  preds.push_back(CypherExpr::make_compare(CompareOp::Gt, CypherExpr::make_variable("x"),
                                           CypherExpr::make_literal(CypherLiteral{int64_t{1}})));
  preds.push_back(CypherExpr::make_compare(CompareOp::Lt, CypherExpr::make_variable("x"),
                                           CypherExpr::make_literal(CypherLiteral{int64_t{10}})));
  FilterOp op(std::move(preds), std::make_unique<RowsOp>(rows));
  EXPECT_EQ(ints(op), "5");
}

TEST(AggregateOp, LimitsAndFunctionNames) {
  // The item is cloned into each list below, so both can use the same COUNT call without sharing
  // its expression.
  ReturnItem count{std::nullopt, CypherExpr::make_call("COUNT", {})};
  std::vector<ReturnItem> items;
  items.push_back(count.clone());
  // Rows stream: eleven rows of one group pass a limit of 10 ...
  AggregateOp streamed(AggregatePlan::of(items), 10,
                       std::make_unique<RowsOp>(int_rows({1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1})));
  EXPECT_EQ(ints(streamed), "11");
  // ... and the groups held are counted.
  std::vector<ReturnItem> keyed;
  keyed.push_back(ReturnItem{std::nullopt, CypherExpr::make_variable("x")});
  keyed.push_back(count.clone());
  // Eleven different keys make eleven groups, one over the limit. No key comes before the error,
  // since no group is given out until the input has been read.
  AggregateOp limited(AggregatePlan::of(keyed), 10,
                      std::make_unique<RowsOp>(int_rows({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11})));
  EXPECT_EQ(ints(limited), "error: Execution error: Aggregate intermediate result limit exceeded (10)");
  // Eleven rows again, but the last repeats key 1, so ten groups are held and the limit is met
  // exactly. ints() shows the key column, not the counts.
  AggregateOp exact(AggregatePlan::of(keyed), 10,
                    std::make_unique<RowsOp>(int_rows({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 1})));
  EXPECT_EQ(ints(exact), "1 2 3 4 5 6 7 8 9 10");

  int pulls = 0;
  std::vector<ReturnItem> unknown;
  unknown.push_back(ReturnItem{std::nullopt, CypherExpr::make_call("MEDIAN", {})});
  // The name is refused at the first pull, before the input is asked for a row; building the plan
  // and the operator reports nothing yet.
  AggregateOp refused(AggregatePlan::of(unknown), 10, std::make_unique<RowsOp>(int_rows({1}), std::nullopt, &pulls));
  EXPECT_EQ(ints(refused), "error: Execution error: Unsupported aggregate function: MEDIAN");
  EXPECT_EQ(pulls, 0);
}

TEST(AggregateOp, GroupKeyTexts) {
  // The leading mark keeps types apart, so the string "5" cannot fall into the group of the number
  // 5. Integers and floats share "#", and 3.0 is written as 3, which puts it with the integer 3.
  // Large floats are written out without an exponent. NaN has a text of its own, so it can serve
  // as a key although it does not equal itself.
  const std::pair<CypherValue, const char*> cases[] = {
      {CypherValue::null(), "N"},          {CypherValue::boolean(true), "Btrue"},
      {CypherValue::integer(-3), "#-3"},   {CypherValue::floating(3.0), "#3"},
      {CypherValue::floating(-0.0), "#-0"}, {CypherValue::floating(0.5), "#0.5"},
      {CypherValue::floating(1e20), "#100000000000000000000"},
      {CypherValue::floating(std::nan("")), "#NaN"},
      {CypherValue::floating(-std::numeric_limits<double>::infinity()), "#-inf"},
      {CypherValue::string("5"), "S5"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(group_key_text(value), text);
}

}  // namespace
}  // namespace quor::cypher
