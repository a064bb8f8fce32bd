// What a file's analysis goes through before the commit: root-relative
// paths, URI ids, repairs, conversion to client records, the ISSUE, METRIC
// and package nodes, and the node objects handed to plugins.
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analyzer/graph_facts.h"
#include "analyzer/node_json.h"
#include "analyzer/result_ids.h"
#include "analyzer/result_repairs.h"
#include "blake3_hash.h"
#include "gc/metadata_stamp.h"
#include "temp_dir.h"

namespace tessary::analyzer {
namespace {

using nlohmann::json;

// Builds a node whose name equals its id. The name is copied from n.id because the parameter has
// already been moved from. The fixed file "f" is for tests that don't look at it.
GraphNode node(std::string id, std::string type, int64_t line = 0, int64_t column = 0) {
  GraphNode n;
  n.id = std::move(id);
  n.type = std::move(type);
  n.name = n.id;
  n.file = "f";
  n.line = line;
  n.column = column;
  return n;
}

// The root is removed at the start of the text or right after a '#', the two places where these
// ids carry a path.
TEST(ResultIdsTest, StripsTheRootOnce) {
  struct Case {
    std::string root, text, want;
  };
  // A root with or without its final slash gives the same result. The prefix includes a slash, so
  // "/work/shop" does not cut into "/work/shopping". The root "." removes "./", and an empty root
  // removes the leading slash. A '#' later in a name, as in "f#x", doesn't disturb the cut at the
  // start.
  for (const Case& c : std::vector<Case>{
           {"/work/shop", "MODULE#/work/shop/src/a.ts", "MODULE#src/a.ts"},
           {"/work/shop/", "/work/shop/src/a.ts->FUNCTION->main", "src/a.ts->FUNCTION->main"},
           {"/work/shop", "/work/shopping/a.ts", "/work/shopping/a.ts"},
           {"/work/shop", "MODULE#src/a.ts", "MODULE#src/a.ts"},
           {"/work/shop", "/work/shop/a.ts->FUNCTION->f#x", "a.ts->FUNCTION->f#x"},
           {".", "./src/a.ts", "src/a.ts"},
           {".", "MODULE#./src/a.ts", "MODULE#src/a.ts"},
           {"", "/abs/a.ts", "abs/a.ts"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(strip_root_after_hash(c.text, root_prefix(c.root)), c.want);
  }
}

// The id of an entity inside another names that one by its id: neither part
// may keep the checkout's path, so that ids agree in every checkout.
TEST(ResultIdsTest, StripsTheRootFromEnclosingIdsToo) {
  struct Case {
    std::string root, text, want;
  };
  // Every enclosing id is handled, two levels deep in the second row. "/w/pq" stays because it
  // merely begins like the root. With an empty root only the first slash goes: removing "/"
  // further inside would be too loose a match.
  for (const Case& c : std::vector<Case>{
           {"/w/p", "/w/p/src/a.rs->CALL->g[in:/w/p/src/a.rs->FUNCTION->f,h:1e00]",
            "src/a.rs->CALL->g[in:src/a.rs->FUNCTION->f,h:1e00]"},
           {"/w/p", "/w/p/a.rs->PARAMETER->x[in:/w/p/a.rs->FUNCTION->f[in:/w/p/a.rs->IMPL_BLOCK->S]]",
            "a.rs->PARAMETER->x[in:a.rs->FUNCTION->f[in:a.rs->IMPL_BLOCK->S]]"},
           {"/w/p", "/w/p/a.rb->SCOPE->x[in:MODULE#/w/p/a.rb]", "a.rb->SCOPE->x[in:MODULE#a.rb]"},
           {"/w/p", "/w/p/a.rs->CALL->g[in:/w/pq/a.rs->FUNCTION->f]", "a.rs->CALL->g[in:/w/pq/a.rs->FUNCTION->f]"},
           {"", "/a.rs->CALL->g[in:/a.rs->FUNCTION->f]", "a.rs->CALL->g[in:/a.rs->FUNCTION->f]"},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(strip_root_in_id(c.text, root_prefix(c.root)), c.want);
  }
  // Runs a whole analysis through the same rule. The call node's id contains its function's id, so
  // the root occurs twice in it.
  FileAnalysis a;
  a.file = "/r/a.rs";
  a.module_id = "MODULE#/r/a.rs";
  a.nodes = {node("/r/a.rs->CALL->g[in:/r/a.rs->FUNCTION->f,h:1e00]", "CALL")};
  a.edges = {GraphEdge{"/r/a.rs->FUNCTION->f", "/r/a.rs->CALL->g[in:/r/a.rs->FUNCTION->f,h:1e00]", "CONTAINS",
                       json::object()}};
  relativize_result_paths(a, "/r");
  EXPECT_EQ(a.nodes[0].id, "a.rs->CALL->g[in:a.rs->FUNCTION->f,h:1e00]");
  // Node ids and edge ends must be stripped alike, or the edge would point at an id that no node
  // has.
  EXPECT_EQ(a.edges[0].dst, a.nodes[0].id);
}

// What precedes the first "->" becomes the path of the URI and the rest its fragment. MODULE ids
// are turned round: "MODULE#src/a.ts" ends as "src/a.ts#MODULE".
TEST(ResultIdsTest, SemanticIdsBecomeProjectUris) {
  struct Case {
    std::string id, uri;
  };
  // In the fragment '>', '[', ']' and '#' are escaped, while '%' and non-ASCII letters stay as
  // they are, so the fragment can't simply be decoded as percent-encoding. A '#' in the path stays
  // too. Ids with an empty path, or a first part like "Makefile" with neither dot nor slash, go
  // whole under "_/".
  for (const Case& c : std::vector<Case>{
           {"MODULE#src/a.ts", "tessary://acme/shop/src/a.ts#MODULE"},
           {"MODULE#", "tessary://acme/shop/#MODULE"},
           {"src/a.ts->FUNCTION->main", "tessary://acme/shop/src/a.ts#FUNCTION-%3Emain"},
           {"src/a.ts->CLASS->A[2]", "tessary://acme/shop/src/a.ts#CLASS-%3EA%5B2%5D"},
           {"src/#x.ts->FUNCTION->f", "tessary://acme/shop/src/#x.ts#FUNCTION-%3Ef"},
           {"Makefile->TARGET->all", "tessary://acme/shop/_/Makefile-%3ETARGET-%3Eall"},
           {"->FUNCTION->f", "tessary://acme/shop/_/-%3EFUNCTION-%3Ef"},
           {"main", "tessary://acme/shop/_/main"},
           {"a.rb->X->%#é", "tessary://acme/shop/a.rb#X-%3E%%23é"},
       }) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(semantic_id_to_uri(c.id, "acme/shop"), c.uri);
  }
}

TEST(ResultIdsTest, RewritesTouchTheirFieldsOnly) {
  FileAnalysis a;
  a.file = "/r/src/a.go";
  a.module_id = "MODULE#/r/src/a.go";
  // The name is set to the file's path on purpose, to show which of the two rewrites touches it.
  GraphNode n = node("/r/src/a.go->FUNCTION->f", "FUNCTION");
  n.name = "/r/src/a.go";
  n.file = "/r/src/a.go";
  a.nodes = {n};
  a.edges = {GraphEdge{"MODULE#/r/src/a.go", "/r/src/a.go->FUNCTION->f", "CONTAINS", json::object()}};
  a.exports = {ExportInfo{"f", "/r/src/a.go->FUNCTION->f", "function", std::nullopt}};
  // Relative paths come first: the second step builds URIs from the ids as it finds them, so a
  // root still in place would end up inside the URIs.
  relativize_result_paths(a, "/r");
  rewrite_semantic_ids(a, "p");
  EXPECT_EQ(a.file, "src/a.go");
  EXPECT_EQ(a.module_id, "tessary://p/src/a.go#MODULE");
  EXPECT_EQ(a.nodes[0].id, "tessary://p/src/a.go#FUNCTION-%3Ef");
  // Name and file lose the root but do not become URIs; only ids and references to ids do.
  EXPECT_EQ(a.nodes[0].name, "src/a.go");
  EXPECT_EQ(a.nodes[0].file, "src/a.go");
  // Edges and exports refer to nodes by id, so they are compared with the rewritten ids themselves
  // and not with texts of their own.
  EXPECT_EQ(a.edges[0].src, a.module_id);
  EXPECT_EQ(a.edges[0].dst, a.nodes[0].id);
  EXPECT_EQ(a.exports[0].node_id, a.nodes[0].id);

  // A path outside the root stays absolute, the root itself becomes empty, and a byte that is not
  // UTF-8 becomes the replacement character. The output keeps one entry for each input, in the
  // same order.
  EXPECT_EQ(relative_path_texts({"/work/app/src/a.rb", "/work/application/a.rb", "/work/app/", "rel/a.rb",
                                 std::string("/work/app/\xff.rb")},
                                "/work/app/"),
            (std::vector<std::string>{"src/a.rb", "/work/application/a.rb", "", "rel/a.rb", "\xef\xbf\xbd.rb"}));
}

// For JavaScript and TypeScript the line fields arrive holding byte offsets. They are turned into
// lines counted from 1 and columns counted from 0 by reading the source file.
TEST(ResultRepairsTest, JsOffsetsBecomeLinesAndColumnsFromByteZero) {
  testing_support::TempDir dir;
  const std::string path = dir.write("a.ts", "ab\r\ncd\nef");  // lines start at 0, 4, 7
  FileAnalysis a;
  // The offset goes into the line field; the column 99 is a filler that the conversion must
  // replace.
  for (int64_t offset : {0, 1, 3, 4, 9, 30, -2}) a.nodes.push_back(node("n", "X", offset, 99));
  a.nodes[0].end_line = 6;
  a.nodes[0].end_column = 99;
  fill_line_columns(a, path);
  struct Want {
    int64_t line, column;
  };
  const std::vector<Want> want = {{1, 0}, {1, 1}, {1, 3}, {2, 0}, {3, 2}, {3, 23}, {-2, 99}};
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(a.nodes[i].line, want[i].line);
    EXPECT_EQ(a.nodes[i].column, want[i].column);
  }
  EXPECT_EQ(a.nodes[0].end_line, 2);
  EXPECT_EQ(a.nodes[0].end_column, 2);

  // Without the source the offsets can't be turned into lines, so the node keeps its numbers and
  // no error is raised.
  FileAnalysis untouched;
  untouched.nodes.push_back(node("n", "X", 5, 7));
  fill_line_columns(untouched, dir.at("deleted.ts"));
  EXPECT_EQ(untouched.nodes[0].line, 5);
  EXPECT_EQ(untouched.nodes[0].column, 7);

  // Only the last extension counts, in lower case, and it needs a name before it: ".ts" by itself
  // is refused, as is a directory called "dir.ts".
  for (const auto& [p, js] : std::vector<std::pair<std::string, bool>>{
           {"src/a.js", true}, {"b.mts", true}, {"c.tsx", true}, {"a.JS", false}, {".ts", false},
           {"dir.ts/a", false}, {"a.ts.bak", false}, {"noext", false}}) {
    EXPECT_EQ(is_js_ts_path(p), js) << p;
  }
}

// Three repairs run on one analysis. Each adds only what is missing, so nodes that are already
// right serve as the counter-examples.
TEST(ResultRepairsTest, AddsMissingContainsAndScopeEdgesAndExportFlags) {
  FileAnalysis a;
  a.module_id = "MODULE#m";
  // f2 already has a container, and methods and classes get no module edge, which leaves f1.
  // Scopes are matched by the ":scope" ending: C and f1 own theirs, but the method m1 gets no
  // edge, and "x" has no owner to name.
  a.nodes = {node("f1", "FUNCTION"), node("f2", "FUNCTION"), node("m1", "METHOD"), node("C", "CLASS"),
             node("C:scope", "SCOPE"), node("f1:scope", "SCOPE"), node("m1:scope", "SCOPE"), node("x", "SCOPE")};
  a.edges = {GraphEdge{"C", "f2", "CONTAINS", json::object()}};
  // f1 is listed twice and "gone" names no node. C is exported already, so of four entries only
  // one changes a flag.
  a.exports = {ExportInfo{"f1", "f1", "function", {}}, ExportInfo{"f1", "f1", "function", {}},
               ExportInfo{"gone", "nothing", "function", {}}};
  a.nodes[3].exported = true;
  a.exports.push_back(ExportInfo{"C", "C", "class", {}});
  add_missing_contains_edges(a);
  add_has_scope_edges(a);
  std::vector<config::LogEvent> events;
  fix_exported_flags(a, [&](const config::LogEvent& e) { events.push_back(e); });

  std::vector<std::string> edges;
  for (const GraphEdge& e : a.edges) edges.push_back(e.src + " " + e.type + " " + e.dst);
  // Existing edges stay in front and new ones are appended, in the order of the calls above.
  EXPECT_EQ(edges, (std::vector<std::string>{"C CONTAINS f2", "MODULE#m CONTAINS f1", "C HAS_SCOPE C:scope",
                                             "f1 HAS_SCOPE f1:scope"}));
  EXPECT_TRUE(a.nodes[0].exported);
  EXPECT_FALSE(a.nodes[1].exported);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "Fixed exported flags from exports list");
  // Counts the flags that changed, not the export entries: the second f1 finds the flag already
  // set.
  EXPECT_EQ(events[0].field("fixed"), "1");

  // The ending alone is not enough: without a node called "a", no edge is made that would start
  // nowhere.
  FileAnalysis no_owners;
  no_owners.nodes = {node("a:scope", "SCOPE")};
  add_has_scope_edges(no_owners);
  EXPECT_TRUE(no_owners.edges.empty());
}

TEST(ResultRepairsTest, ConversionCarriesAttributesAndPosition) {
  GraphNode n = node("id", "FUNCTION", 3, 4);
  n.end_line = -1;
  // Both clashes are deliberate. The node's own position replaces a "line" in the metadata, and a
  // metadata key wins over the same key in extra. Keys found only in extra are carried over.
  n.metadata = {{"line", "text"}, {"kind", "meta"}, {"a", 1}};
  n.extra = {{"kind", "extra"}, {"semanticId", "s"}};
  const quor::WireNode wire = into_wire_node(n);
  EXPECT_EQ(wire.id, "id");
  EXPECT_EQ(wire.semantic_id, "id");
  EXPECT_EQ(wire.node_type, "FUNCTION");
  // Compared as parsed JSON, so the order of keys is not fixed here. Unset positions are written
  // as 0, and -1 is passed on as it is.
  EXPECT_EQ(json::parse(*wire.metadata), json::parse(R"({"line":3,"column":4,"endLine":-1,"endColumn":0,
                                                          "kind":"meta","a":1,"semanticId":"s"})"));
  // An empty object becomes no metadata at all, not the text "{}".
  EXPECT_FALSE(into_wire_edge(GraphEdge{"a", "b", "CALLS", json::object()}).metadata.has_value());
  EXPECT_EQ(into_wire_edge(GraphEdge{"a", "b", "CALLS", {{"index", 2}}}).metadata, R"({"index":2})");
}

// The committed texts are made in one encoding with their stamp: they must
// equal the plain record's text stamped afterwards (read, keys added,
// written again), whatever the metadata holds.
TEST(ResultRepairsTest, StampedConversionEqualsConversionThenStamp) {
  const RecordStamp stamp{42, "analyzer"};
  struct NodeCase {
    const char* label;
    json metadata;
    json extra;
  };
  // Each row is a way in which direct writing could drift from parsing and writing again: metadata
  // that is an array, stamp keys to be replaced, the largest unsigned 64-bit number, keys that
  // need escaping or hold invalid UTF-8, and extra keys that clash with positions.
  const std::vector<NodeCase> node_cases = {
      {"plain", json::object(), json::object()},
      {"metadata and extra keys", {{"kind", "meta"}, {"z", {1, 2.5, nullptr}}}, {{"kind", "x"}, {"semanticId", "s"}}},
      {"not an object", json::array({1, 2}), json::object()},
      {"stamp keys already present", {{"_generation", 1}, {"_source", "old"}}, json::object()},
      {"text and numbers", {{"name", "caf\u00e9 \u2192 \"q\""}, {"big", 18446744073709551615ull}, {"neg", -7},
                            {"f", 0.1}}, json::object()},
      {"keys to escape, nested values, positions in extra",
       {{"t\"ab\n", 1}, {"cl\u00e9", "v"}, {"bad\xff", 2}, {"nested", {{"b", 1}, {"a", json::object()}}}},
       {{"line", 99}, {"endColumn", "x"}, {"Zed", true}, {"cl\u00e9", "extra"}}},
  };
  // The slow way gives the expected record: convert, then stamp the finished text. Metadata is
  // compared as text here, so key order and number format must agree as well.
  for (const NodeCase& c : node_cases) {
    GraphNode n = node("tessary://p/a.rs#FUNCTION:f", "FUNCTION", 3, 4);
    n.metadata = c.metadata;
    n.extra = c.extra;
    n.exported = true;
    quor::WireNode expected = into_wire_node(n);
    gc::stamp_metadata(expected.metadata, stamp.generation, stamp.source);
    EXPECT_EQ(into_stamped_wire_node(n, stamp), expected) << c.label;
  }
  for (const json& metadata : {json::object(), json{{"index", 2}}, json::array({1}), json(nullptr),
                               json{{"_source", "old"}, {"\u00c9lan", {1, "two"}}, {"A", nullptr}}}) {
    const GraphEdge e{"a", "b", "CALLS", metadata};
    quor::WireEdge expected = into_wire_edge(e);
    gc::stamp_metadata(expected.metadata, stamp.generation, stamp.source);
    EXPECT_EQ(into_stamped_wire_edge(e, stamp), expected) << metadata.dump();
  }
}

// Issues become nodes of their own, each tied to the file's module by a CONTAINS edge. The last
// argument says whether the module node is to be produced too.
TEST(GraphFactsTest, IssueNodesLiveInTheirModule) {
  // The two issues are identical and carry an absolute path. The nodes must take the relative path
  // passed to the call instead.
  const std::vector<AnalysisIssue> issues = {{"oversized_source", "warning", "too big", "/abs/a.go"},
                                             {"oversized_source", "warning", "too big", "/abs/a.go"}};
  const GraphFacts without = emit_issue_nodes(issues, "src/a.go", "p", true);
  ASSERT_EQ(without.nodes.size(), 3u);
  EXPECT_EQ(without.nodes[0].id, "tessary://p/src/a.go#MODULE");
  EXPECT_EQ(without.nodes[0].node_type, "MODULE");
  EXPECT_FALSE(without.nodes[0].metadata.has_value());
  // The id ends in the first 8 hex digits of the message's hash, so equal category and message in
  // one file give equal ids. That keeps ids stable between runs; the duplicates are not merged
  // here.
  const std::string tag = blake3::hex(blake3::hash("too big")).substr(0, 8);
  EXPECT_EQ(without.nodes[1].id, "tessary://p/src/a.go#ISSUE-%3Eoversized_source::" + tag);
  EXPECT_EQ(without.nodes[1].id, without.nodes[2].id);
  EXPECT_EQ(without.nodes[1].name, "oversized_source: warning");
  EXPECT_EQ(without.nodes[1].file, "src/a.go");
  EXPECT_EQ(json::parse(*without.nodes[1].metadata),
            json::parse(R"({"category":"oversized_source","severity":"warning","message":"too big"})"));
  // One edge for each issue, including the one that shares its id.
  ASSERT_EQ(without.edges.size(), 2u);
  EXPECT_EQ(without.edges[0].src, "tessary://p/src/a.go#MODULE");
  EXPECT_EQ(without.edges[0].edge_type, "CONTAINS");
  EXPECT_EQ(emit_issue_nodes(issues, "src/a.go", "p", false).nodes.size(), 2u);
  // Without issues there is no module node either, although one was asked for.
  EXPECT_TRUE(emit_issue_nodes({}, "src/a.go", "p", true).nodes.empty());
}

TEST(GraphFactsTest, MetricNodesForNonZeroFiguresOnly) {
  // A figure of zero counts as not measured, so default metrics give no nodes at all.
  EXPECT_TRUE(emit_parse_metric_nodes(FileMetrics{}, "a.go", "p").nodes.empty());
  FileMetrics m;
  m.total_ms = 7;
  m.file_size_bytes = 120;
  const GraphFacts facts = emit_parse_metric_nodes(m, "a.go", "p");
  // Two figures were set, so there are two nodes. The module they point at is not among them; the
  // edges only name its id.
  ASSERT_EQ(facts.nodes.size(), 2u);
  EXPECT_EQ(facts.nodes[0].id, "tessary://p/a.go#METRIC-%3Etotal_ms");
  EXPECT_EQ(json::parse(*facts.nodes[0].metadata), json::parse(R"({"value":7,"unit":"ms","source":"orchestrator"})"));
  EXPECT_EQ(facts.nodes[1].name, "file_size_bytes");
  EXPECT_EQ(json::parse(*facts.nodes[1].metadata)["unit"], "bytes");
  ASSERT_EQ(facts.edges.size(), 2u);
  // The edge runs from the metric to the module, the opposite direction to the CONTAINS edge of an
  // issue.
  EXPECT_EQ(facts.edges[0].src, facts.nodes[0].id);
  EXPECT_EQ(facts.edges[0].dst, "tessary://p/a.go#MODULE");
  EXPECT_EQ(facts.edges[0].edge_type, "OBSERVES");

  // Built stamped, the records equal the plain ones stamped afterwards.
  const GraphFacts stamped = emit_parse_metric_nodes(m, "a.go", "p", BuildStamp{9, "orchestrator-metrics"});
  GraphFacts plain = emit_parse_metric_nodes(m, "a.go", "p");
  for (quor::WireNode& n : plain.nodes) gc::stamp_metadata(n.metadata, 9, "orchestrator-metrics");
  for (quor::WireEdge& e : plain.edges) gc::stamp_metadata(e.metadata, 9, "orchestrator-metrics");
  EXPECT_EQ(stamped.nodes, plain.nodes);
  EXPECT_EQ(stamped.edges, plain.edges);

  // The zero entry is dropped, which puts "ms" at index 1. Phases belong to no source file, so
  // they get a made-up path and no edge to a module.
  const GraphFacts phases = emit_phase_metric_nodes(
      {{"commit", "batches", 3, "count"}, {"commit", "skipped", 0, "count"}, {"commit", "ms", 9, "ms"}}, "p");
  ASSERT_EQ(phases.nodes.size(), 2u);
  EXPECT_EQ(phases.nodes[0].file, "__tessary_perf/commit");
  EXPECT_EQ(phases.nodes[0].id, "tessary://p/__tessary_perf/commit#METRIC-%3Ebatches");
  EXPECT_EQ(json::parse(*phases.nodes[1].metadata)["phase"], "commit");
  EXPECT_TRUE(phases.edges.empty());
}

TEST(GraphFactsTest, PackagesAndUnresolvedReferences) {
  // The second package has no entry file. Its id then begins with "->" and so lands under "_/", by
  // the same rule as other ids with an empty path.
  const auto packages =
      emit_workspace_package_nodes({{"web", "apps/web/index.ts", "apps/web"}, {"bare", "", "bare"}}, "p");
  ASSERT_EQ(packages.size(), 2u);
  EXPECT_EQ(packages[0].id, "tessary://p/apps/web/index.ts#WORKSPACE_PACKAGE-%3Eweb");
  EXPECT_EQ(packages[0].metadata, R"({"package_dir":"apps/web"})");
  EXPECT_EQ(packages[1].id, "tessary://p/_/-%3EWORKSPACE_PACKAGE-%3Ebare");

  struct Case {
    std::string symbol;
    std::set<std::string> modules;
    std::string category;
  };
  // Leading "./" and "../" are removed, then the rest is looked for inside each module path. "../"
  // leaves an empty text, which a path always contains, but with no modules there is nothing to
  // contain it. "x.rsl" and "rslib" would fit only across the seam of two joined paths and must
  // not count. The last row puts a zero byte inside a path, so that byte can't be relied on as a
  // separator.
  for (const Case& c : std::vector<Case>{{"./utils", {"src/utils.ts"}, "unresolved_internal"},
                                         {"./../lib/x", {"lib/x.ts"}, "unresolved_internal"},
                                         {"extlib", {"src/a.ts"}, "unresolved_external"},
                                         {"../", {"src/a.ts"}, "unresolved_internal"},
                                         {"./utils", {}, "unresolved_external"},
                                         // among several modules: inside one path, at its start or end, or in none
                                         {"b/c", {"a/b/c.rs", "z.rs"}, "unresolved_internal"},
                                         {"src/m", {"lib/x.rs", "src/mod.rs", "src/n.rs"}, "unresolved_internal"},
                                         {".rs", {"lib/x.rs", "src/mod.rs"}, "unresolved_internal"},
                                         {"x.rsl", {"lib/x.rs", "lib/y.rs"}, "unresolved_external"},
                                         {"rslib", {"lib/x.rs", "lib/y.rs"}, "unresolved_external"},
                                         {"aaab", {"aaa", "aab"}, "unresolved_external"},
                                         // one path the start of another: the longer one holds it
                                         {"a.rs.b", {"src/a.rs", "src/a.rs.bak"}, "unresolved_internal"},
                                         {"rs.bak.x", {"src/a.rs", "src/a.rs.bak"}, "unresolved_external"},
                                         {std::string("x\0y", 3), {std::string("ax\0yb", 5)}, "unresolved_internal"}}) {
    SCOPED_TRACE(c.symbol);
    const GraphFacts facts = emit_unresolved_import_diagnostics({{"n1", c.symbol, "src/a.ts"}}, c.modules, "p");
    // One virtual module node comes first, then one node for each reference; the indices below
    // rely on that.
    ASSERT_EQ(facts.nodes.size(), 2u);
    EXPECT_EQ(facts.nodes[0].id, "tessary://p/__tessary_virtual/unresolved-diagnostics#MODULE");
    const json meta = json::parse(*facts.nodes[1].metadata);
    EXPECT_EQ(meta["category"], c.category);
    EXPECT_EQ(meta["severity"], c.category == "unresolved_internal" ? "warning" : "info");
    EXPECT_EQ(meta["symbol_name"], c.symbol);
    EXPECT_EQ(meta["source_node"], "n1");
    // The message quotes the symbol as it was written, leading dots included, although the search
    // drops them.
    EXPECT_THAT(meta["message"].get<std::string>(), ::testing::StartsWith("Unresolved symbol '" + c.symbol +
                                                                         "' in file 'src/a.ts': target"));
  }
  // With no unresolved references the virtual module is left out as well.
  EXPECT_TRUE(emit_unresolved_import_diagnostics({}, {"a"}, "p").nodes.empty());

  // Many symbols in one call, asked twice each: the later ones are answered
  // by the sorted suffixes, as the first ones by a search of every path.
  const std::set<std::string> modules = {"src/mod002/file00020.rs", "x/mod000/file000300.rs", "file000310.rs.bak"};
  std::vector<UnresolvedReference> rows;
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 400; ++i) {
      // Varies the symbols by remainders. For 300 this gives "mod000/file000300.rs", which is
      // inside the second path. For 310 it gives "file000310.rs", which begins the third.
      const std::string symbol = std::string(i % 2 ? "./" : "") +
                                 (i % 3 == 0 ? "mod00" + std::to_string(i % 4) + "/" : std::string()) + "file000" +
                                 std::to_string(i) + (i % 5 == 0 ? ".rs" : "");
      rows.push_back({"n" + std::to_string(i) + "_" + std::to_string(round), symbol, "s.rs"});
    }
  }
  size_t internal_count = 0;
  const GraphFacts many = emit_unresolved_import_diagnostics(rows, modules, "p");
  ASSERT_EQ(many.nodes.size(), rows.size() + 1);
  for (size_t i = 0; i < rows.size(); ++i) {
    // Works out the expected answer by plain search in each path. These symbols only ever start
    // with "./", so nothing else has to be removed.
    std::string_view needle = rows[i].symbol;
    while (needle.starts_with("./")) needle.remove_prefix(2);
    const bool internal = std::any_of(modules.begin(), modules.end(),
                                      [&](const std::string& m) { return m.find(needle) != std::string::npos; });
    EXPECT_EQ(json::parse(*many.nodes[i + 1].metadata)["category"],
              internal ? "unresolved_internal" : "unresolved_external")
        << rows[i].symbol;
    // Counts the first round from row 256 on. Without this, a run in which both answers were
    // always external would pass unnoticed.
    if (i >= 256 && i < 400) internal_count += internal ? 1 : 0;
  }
  EXPECT_EQ(internal_count, 2u);  // file000300.rs and file000310.rs, past the direct searches
}

// Enough rows to be built on several threads: each row's issue and edge
// still sit at the row's place, the issues of rows that differ only past a
// thread's range are told apart, and the internal ones are those found.
TEST(GraphFactsTest, DiagnosticsBuiltOnThreadsKeepTheRowOrder) {
  // 3 * 2048 + 7 = 6151 rows, so the work does not divide evenly. Each thousandth row names the
  // one known module.
  const std::set<std::string> modules = {"src/kept.kt"};
  std::vector<UnresolvedReference> rows;
  for (int i = 0; i < 3 * 2048 + 7; ++i) {
    // Symbols repeat after 3000 rows: "gone1" occurs in rows 1, 3001 and 6001, in the same file
    // each time. Only the node tells such rows apart.
    rows.push_back({"n" + std::to_string(i), i % 1000 == 0 ? "kept" : "gone" + std::to_string(i % 3000), "a.kt"});
  }
  const GraphFacts facts = emit_unresolved_import_diagnostics(rows, modules, "p", BuildStamp{7, "unresolved-diagnostics"});
  ASSERT_EQ(facts.nodes.size(), rows.size() + 1);
  ASSERT_EQ(facts.edges.size(), rows.size());
  std::set<std::string> ids;
  for (size_t i = 0; i < rows.size(); ++i) {
    const json meta = json::parse(*facts.nodes[i + 1].metadata);
    // Rows and nodes are matched by position, so a range written to the wrong place fails at its
    // first row, and ASSERT stops there instead of reporting thousands more.
    ASSERT_EQ(meta["source_node"], rows[i].node) << i;
    EXPECT_EQ(meta["category"], i % 1000 == 0 ? "unresolved_internal" : "unresolved_external") << i;
    EXPECT_EQ(meta["_generation"], 7);
    EXPECT_EQ(facts.edges[i].src, facts.nodes[0].id);
    EXPECT_EQ(facts.edges[i].dst, facts.nodes[i + 1].id);
    EXPECT_EQ(facts.edges[i].metadata, facts.nodes[0].metadata);
    ids.insert(facts.nodes[i + 1].id);
  }
  // A set drops duplicates, so equal sizes mean that no two issues share an id, not even those
  // with the same symbol and file.
  EXPECT_EQ(ids.size(), rows.size());
}

// Diagnostics stamped as they are built carry exactly the records that
// stamping the built records afterwards gives.
TEST(GraphFactsTest, DiagnosticsStampedWhileBuiltEqualStampedAfterwards) {
  // The texts hold what a direct JSON writer has to treat specially: quotes, a backslash, a tab, a
  // two-byte letter, a byte that is not UTF-8, and nothing at all.
  const std::vector<UnresolvedReference> rows = {{"n1", "./utils", "src/a.ts"},
                                                 {"n2", "extlib", "src/b.ts"},
                                                 {"n3", "q\"uote\\slash", "tab\there.ts"},
                                                 {"n4", "caf\xc3\xa9", "bad\xff.ts"},
                                                 {"n5", "", ""}};
  const std::set<std::string> modules = {"src/utils.ts", "src/a.ts"};
  // The smallest stamp used here and the largest 64-bit value, which has 20 digits and does not
  // fit a signed number.
  for (const uint64_t generation : {uint64_t{1}, uint64_t{18'446'744'073'709'551'615u}}) {
    SCOPED_TRACE(generation);
    GraphFacts after = emit_unresolved_import_diagnostics(rows, modules, "p");
    for (quor::WireNode& node : after.nodes) gc::stamp_metadata(node.metadata, generation, "unresolved-diagnostics");
    for (quor::WireEdge& edge : after.edges) gc::stamp_metadata(edge.metadata, generation, "unresolved-diagnostics");
    const GraphFacts built =
        emit_unresolved_import_diagnostics(rows, modules, "p", BuildStamp{generation, "unresolved-diagnostics"});
    // Equal sizes are required first, because the loops index both lists by the same number.
    ASSERT_EQ(built.nodes.size(), after.nodes.size());
    ASSERT_EQ(built.edges.size(), after.edges.size());
    for (size_t i = 0; i < built.nodes.size(); ++i) {
      // Compared field by field, so that a mismatch names the field at fault.
      EXPECT_EQ(built.nodes[i].id, after.nodes[i].id);
      EXPECT_EQ(built.nodes[i].semantic_id, after.nodes[i].semantic_id);
      EXPECT_EQ(built.nodes[i].node_type, after.nodes[i].node_type);
      EXPECT_EQ(built.nodes[i].name, after.nodes[i].name);
      EXPECT_EQ(built.nodes[i].file, after.nodes[i].file);
      EXPECT_EQ(built.nodes[i].metadata, after.nodes[i].metadata);
    }
    for (size_t i = 0; i < built.edges.size(); ++i) {
      EXPECT_EQ(built.edges[i].src, after.edges[i].src);
      EXPECT_EQ(built.edges[i].dst, after.edges[i].dst);
      EXPECT_EQ(built.edges[i].edge_type, after.edges[i].edge_type);
      EXPECT_EQ(built.edges[i].metadata, after.edges[i].metadata);
    }
  }
}

TEST(NodeJsonTest, PositionIsLiftedOutOfTheMetadata) {
  // Without a semantic id the plain id is used. The line is a text and is passed on as a text, not
  // turned into a number. Positions that are absent become 0, and "k" is all that stays in the
  // metadata.
  quor::WireNode full{"id", std::nullopt, "FUNCTION", "f", "a.go", true, R"({"line":"7","k":1,"endLine":9})"};
  EXPECT_EQ(node_to_json(full).dump(),
            R"({"column":0,"endColumn":0,"endLine":9,"exported":true,"file":"a.go","id":"id","line":"7",)"
            R"("metadata":{"k":1},"name":"f","semanticId":"id","type":"FUNCTION"})");
  // Absent metadata, an array, null and broken JSON are treated alike: positions of 0 and an empty
  // object, with no error.
  for (const std::optional<std::string>& meta :
       {std::optional<std::string>(), std::optional<std::string>("[1]"), std::optional<std::string>("null"),
        std::optional<std::string>("{broken")}) {
    // Absent type, name and file are written as null instead of being left out, so a plugin finds
    // the same keys in each node object.
    quor::WireNode bare{"id", "s", std::nullopt, std::nullopt, std::nullopt, false, meta};
    EXPECT_EQ(node_to_json(bare).dump(),
              R"({"column":0,"endColumn":0,"endLine":0,"exported":false,"file":null,"id":"id","line":0,)"
              R"("metadata":{},"name":null,"semanticId":"s","type":null})");
  }
}

}  // namespace
}  // namespace tessary::analyzer
