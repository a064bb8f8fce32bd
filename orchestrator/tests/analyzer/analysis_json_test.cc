// Reading what external programs send: FileAnalysis documents, daemon and
// parser replies, and a parser's whole output on the one-process road.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analyzer/file_analysis.h"
#include "analyzer/json_reader.h"
#include "analyzer/worker_replies.h"

namespace tessary::analyzer {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A document with one node object `node` (and one edge and one export).
std::string with_node(const std::string& node) {
  // The text goes in unchecked, so a case can also pass an array or a broken object in place of a
  // node.
  return R"({"file":"a.go","moduleId":"MODULE#a.go","nodes":[)" + node + R"(],"edges":[],"exports":[]})";
}
// Left without its closing brace so that a test can append members before closing it. The seven
// fields here are enough for a valid node; appending one of them again makes a duplicate.
const std::string kNode = R"({"id":"n","type":"FUNCTION","name":"f","file":"a.go","line":3,"column":1,"exported":false)";

std::string error_of(const std::string& doc) {
  auto r = FileAnalysis::deserialize(doc);
  return r.ok() ? std::string("(no error)") : r.error().display();
}

// One document mixes the accepted forms: records as objects or as arrays, optional members
// present, null or left out, and a repeated unknown key.
TEST(FileAnalysisReadTest, ReadsRecordsWithDefaultsExtrasAndOrder) {
  // Keys out of order, unknown keys, both array forms, white space around.
  const std::string doc = "\n " + std::string(R"({"nodes":[)") + kNode +
                          R"(,"semanticId":"s","kind":1,"kind":2,"metadata":{"kind":"m","k":{"x":[1,2.5,-3]}}},)" +
                          kNode + "}" + R"(],"file":"a.go","moduleId":"MODULE#a.go","extra":{"ignored":[true]},)" +
                          R"("edges":[["a","b","CALLS"],{"src":"a","dst":"c","type":"CONTAINS","edgeType":"x",)" +
                          R"("metadata":{"index":0}}],"exports":[{"name":"f","nodeId":"n","kind":"function"},)" +
                          R"(["g","m","var",null],["h","m","var","src"]]})" + "\n";
  auto read = FileAnalysis::deserialize(doc);
  ASSERT_TRUE(read.ok()) << read.error().display();
  const FileAnalysis& a = read.value();
  EXPECT_EQ(a.file, "a.go");
  ASSERT_EQ(a.nodes.size(), 2u);
  EXPECT_EQ(a.nodes[0].line, 3);
  // endLine is optional and reads as 0 when absent, unlike line and column, which a node must
  // have.
  EXPECT_EQ(a.nodes[0].end_line, 0);
  EXPECT_EQ(a.nodes[0].metadata, nlohmann::json::parse(R"({"kind":"m","k":{"x":[1,2.5,-3]}})"));
  // Unknown node members are collected in extra instead of being dropped. When one is repeated the
  // last value wins, so kind 1 then 2 gives 2, whereas a repeated known field is an error. The
  // kind inside metadata stays separate.
  EXPECT_EQ(a.nodes[0].extra, nlohmann::json::parse(R"({"semanticId":"s","kind":2})"));
  // Absent metadata becomes an empty object, not a JSON null, for nodes and for edges alike.
  EXPECT_EQ(a.nodes[1].metadata, nlohmann::json::object());
  ASSERT_EQ(a.edges.size(), 2u);
  // An edge in array form may stop after its third element, the type; the fourth is metadata.
  EXPECT_EQ(a.edges[0].type, "CALLS");
  EXPECT_EQ(a.edges[0].metadata, nlohmann::json::object());
  EXPECT_EQ(a.edges[1].dst, "c");
  EXPECT_EQ(a.edges[1].metadata, nlohmann::json::parse(R"({"index":0})"));
  ASSERT_EQ(a.exports.size(), 3u);
  // A missing source member and an explicit null in the fourth array place both mean no source.
  // The array form still needs that fourth place, as the refused three-element export below shows.
  EXPECT_FALSE(a.exports[0].source.has_value());
  EXPECT_FALSE(a.exports[1].source.has_value());
  EXPECT_EQ(a.exports[2].source, "src");
}

TEST(FileAnalysisReadTest, RefusesMalformedRecordsNamingTheProblem) {
  struct Case {
    std::string doc;
    // Only the start is compared, because the reader appends the position to each message.
    std::string message_start;
  };
  // The endLine rows pin the number rules. 3.0 and 1e2 are refused although their values are
  // whole. 9223372036854775808 is 2^63, one above the signed maximum, and is reported as out of
  // range; 18446744073709551616 is 2^64, too large even for an unsigned 64-bit integer, and is
  // reported as floating-point. In the array rows, too few elements give a count error, while one
  // too many counts as trailing characters.
  const std::vector<Case> cases = {
      {with_node(R"({"id":"n","type":"T","name":"f","file":"a","column":0})"), "missing field \"line\""},
      {with_node(R"({"id":"n","type":"T","name":"f","file":"a","line":1,"column":0})"), "missing field \"exported\""},
      {with_node(kNode + R"(,"id":"again"})"), "duplicate field \"id\""},
      {with_node(R"(["n","T"])"), "expected struct GraphNode but found a sequence"},
      {with_node(kNode + R"(,"endLine":3.0})"), "expected a signed 64-bit integer but found a floating-point number"},
      {with_node(kNode + R"(,"endLine":1e2})"), "expected a signed 64-bit integer but found a floating-point number"},
      {with_node(kNode + R"(,"endLine":9223372036854775808})"),
       "integer 9223372036854775808 is out of range for a signed 64-bit integer"},
      {with_node(kNode + R"(,"endLine":18446744073709551616})"),
       "expected a signed 64-bit integer but found a floating-point number"},
      {with_node(kNode + R"(,"endLine":null})"), "expected a signed 64-bit integer but found null"},
      {with_node(R"({"id":"n","type":"T","name":"f","file":"a","line":1,"column":0,"exported":"true"})"),
       "expected a boolean but found a string"},
      {with_node(kNode + R"(,"metadata":null})"), "expected a map but found null"},
      {R"({"file":"a","moduleId":"m","nodes":[],"edges":[["a","b"]],"exports":[]})",
       "expected struct GraphEdge with 4 elements but found 2 elements"},
      {R"({"file":"a","moduleId":"m","nodes":[],"edges":[["a","b","T",{},1]],"exports":[]})",
       "trailing characters after the value"},
      {R"({"file":"a","moduleId":"m","nodes":[],"edges":[],"exports":[["a","b","c"]]})",
       "expected struct ExportInfo with 4 elements but found 3 elements"},
      {R"({"file":"a","moduleId":"m","nodes":[],"edges":[]})", "missing field \"exports\""},
      {R"({"file":"a","moduleId":"m","nodes":null,"edges":[],"exports":[]})", "expected a sequence but found null"},
      {R"(null)", "expected struct FileAnalysis but found null"},
      {R"(["a","m",[],[]])", "expected struct FileAnalysis with 5 elements but found 4 elements"},
      {R"({"file":"a","moduleId":"m","nodes":[],"edges":[],"exports":[]} x)", "trailing characters after the value"},
      {R"({"file":"a","moduleId":"m","nodes":[],"edges":[],"exports":[]}{})", "trailing characters after the value"},
      {"", "expected struct FileAnalysis but found the end of input"},
      {R"({"file":"a\q"})", "invalid escape in string"},
      {"{\"file\":\"\xff\"}", "invalid UTF-8 in string"},
      {R"({"file":"\ud800"})", "lone surrogate in string escape"},
      {R"({"file":01})", "expected a string but found an integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    EXPECT_THAT(error_of(c.doc), StartsWith(c.message_start));
  }
  // Lines and columns count from 1, and the position is that of the offending value: two spaces,
  // six characters of key, a colon and a space put the 5 in column 11. The type error comes first,
  // so the missing closing brace is not reported.
  EXPECT_EQ(error_of("{\n  \"file\": 5"), "expected a string but found an integer at line 2 column 11");
}

// `depth` nested arrays inside a node's metadata value; the document's own
// containers are levels 1 to 4 (object, nodes, node, metadata).
std::string nested_metadata(int depth) {
  // The two closing braces end the metadata object and then the node that kNode left open.
  return with_node(kNode + R"(,"metadata":{"deep":)" + std::string(depth, '[') + std::string(depth, ']') + "}}");
}

TEST(FileAnalysisReadTest, NestingIsLimitedTo127Levels) {
  // The four outer levels plus 123 arrays make exactly 127, the deepest accepted; one more array
  // makes 128.
  EXPECT_TRUE(FileAnalysis::deserialize(nested_metadata(123)).ok());
  EXPECT_THAT(error_of(nested_metadata(124)), StartsWith("nesting deeper than 127 levels"));
  // A dropped value is only scanned: any depth passes.
  const std::string deep(20000, '[');
  EXPECT_TRUE(FileAnalysis::deserialize(R"({"skipped":)" + deep + std::string(20000, ']') +
                                        R"(,"file":"a","moduleId":"m","nodes":[],"edges":[],"exports":[]})")
                  .ok());
}

TEST(FileAnalysisReadTest, DecodesEscapesAndKeepsUnicode) {
  auto read = FileAnalysis::deserialize(
      R"({"file":"a\"b\\c\/d\n\u00e9\ud83d\ude00","moduleId":"é","nodes":[],"edges":[],"exports":[]})");
  ASSERT_TRUE(read.ok()) << read.error().display();
  EXPECT_EQ(read.value().file, "a\"b\\c/d\n\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(read.value().module_id, "\xc3\xa9");
}

TEST(WorkerReplyTest, DaemonResponsesInEveryForm) {
  const std::string analysis = R"({"file":"a","moduleId":"m","nodes":[],"edges":[],"exports":[]})";
  // Members may come in any order and the unknown v is ignored. An error text is kept even beside
  // status ok, so a caller has to decide by status.
  auto full = DaemonResponse::deserialize(R"({"error":"ignored","result":)" + analysis + R"(,"status":"ok","v":1})");
  ASSERT_TRUE(full.ok()) << full.error().display();
  EXPECT_EQ(full.value().status, "ok");
  EXPECT_TRUE(full.value().result.has_value());
  EXPECT_EQ(full.value().error, "ignored");

  // The array form needs all three places, with null for an absent one. The status is kept as
  // sent, upper case included.
  auto array = DaemonResponse::deserialize(R"([ "OK", null, null ])");
  ASSERT_TRUE(array.ok());
  EXPECT_EQ(array.value().status, "OK");
  EXPECT_FALSE(array.value().result.has_value());

  struct Case {
    std::string payload;
    std::string message_start;
  };
  // A result that is present must be a complete analysis: its own errors surface as the error of
  // the whole reply.
  for (const Case& c : std::vector<Case>{
           {R"({"result":null})", "missing field \"status\""},
           {R"({"status":"ok","status":"ok"})", "duplicate field \"status\""},
           {R"(["ok"])", "expected struct DaemonResponse with 3 elements but found 1 element"},
           {R"(["ok",null,null,null])", "trailing characters after the value"},
           {R"("ok")", "expected struct DaemonResponse but found a string"},
           {R"({"status":1})", "expected a string but found an integer"},
           {R"({"status":"ok","result":"x"})", "expected struct FileAnalysis but found a string"},
           {R"({"status":"ok","result":["a"]})", "expected struct FileAnalysis with 5 elements but found 1 element"},
           {R"({"status":"ok"} {})", "trailing characters after the value"},
       }) {
    SCOPED_TRACE(c.payload);
    auto r = DaemonResponse::deserialize(c.payload);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().display(), StartsWith(c.message_start));
  }
  // Inside "result" the limit counts from the reply: reply 1, result 2.
  std::string deep = R"({"status":"ok","result":{"file":"a","moduleId":"m","nodes":[)" + kNode +
                     R"(,"metadata":{"d":)" + std::string(122, '[') + std::string(122, ']') +
                     R"(}}],"edges":[],"exports":[]}})";
  // Reply, result, nodes, node and metadata are five levels, so 122 arrays reach the limit of 127.
  EXPECT_TRUE(DaemonResponse::deserialize(deep).ok());
  // The first "[[" lies in the metadata run, since the bracket of nodes is followed by a brace.
  // Adding one bracket on each side keeps the text balanced and gives 128 levels.
  deep.replace(deep.find("[["), 0, "[");
  deep.replace(deep.find("]]"), 0, "]");
  EXPECT_THAT(DaemonResponse::deserialize(deep).error().display(), StartsWith("nesting deeper than 127 levels"));
}

TEST(WorkerReplyTest, ParserResponsesKeepTheTreeTextExactly) {
  const std::string payload = "{ \"status\" : \"ok\" , \"ast\" :  {\"type\": \"File\",\n \"x\":[1, 2]}  }\n";
  auto reply = ParserResponse::deserialize(payload, ParserRecord::kGo);
  ASSERT_TRUE(reply.ok()) << reply.error().display();
  // The tree is the exact source text of the value: its inner spaces and line break stay, and the
  // white space around it is left out.
  EXPECT_EQ(reply.value().ast, "{\"type\": \"File\",\n \"x\":[1, 2]}");

  // A null tree and a missing one are the same to the caller: no value.
  for (const std::string& absent : {std::string(R"({"status":"ok","ast":null})"), std::string(R"({"status":"ok"})")}) {
    auto r = ParserResponse::deserialize(absent, ParserRecord::kGo);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value().ast.has_value());
  }
  auto empty_string = ParserResponse::deserialize(R"({"ast":"","status":"ok"})", ParserRecord::kGo);
  ASSERT_TRUE(empty_string.ok());
  // An empty JSON string still counts as a tree, and its text is the two quote characters.
  EXPECT_EQ(empty_string.value().ast, "\"\"");

  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const std::string deep_payload = R"({"status":"ok","ast":)" + deep + "}";  // the reply views it
  // The nesting limit does not apply to the tree, which is kept as text.
  auto deep_reply = ParserResponse::deserialize(deep_payload, ParserRecord::kSwift);
  ASSERT_TRUE(deep_reply.ok());
  EXPECT_EQ(deep_reply.value().ast, deep);

  // The record argument picks the struct name used in the message.
  auto kotlin = ParserResponse::deserialize(R"("tree")", ParserRecord::kJava);
  ASSERT_FALSE(kotlin.ok());
  EXPECT_EQ(kotlin.error().display(), "expected struct JavaParserResponse but found a string at line 1 column 1");
  auto short_array = ParserResponse::deserialize(R"(["ok",{}])", ParserRecord::kObjc);
  ASSERT_FALSE(short_array.ok());
  EXPECT_THAT(short_array.error().display(),
              StartsWith("expected struct ObjcParserResponse with 3 elements but found 2 elements"));
  // Although the tree stays text, its syntax is checked: a member without a value fails the whole
  // reply.
  auto bad_tree = ParserResponse::deserialize(R"({"status":"ok","ast":{"a":}})", ParserRecord::kGo);
  EXPECT_FALSE(bad_tree.ok());
}

TEST(WorkerReplyTest, ParserOutputTakesOnlyItsThreeMembers) {
  // Unlike a daemon reply, a status of the wrong type is no error here and just reads as absent. A
  // null ast is kept as the text null, where ParserResponse gives no value.
  auto object = ParserOutput::read(R"( {"status":1,"ast":null,"error":"e","other":[{}]} )");
  ASSERT_TRUE(object.ok());
  EXPECT_TRUE(object.value().is_object);
  EXPECT_EQ(object.value().ast, "null");
  EXPECT_FALSE(object.value().status.has_value());
  EXPECT_EQ(object.value().error, "e");
  EXPECT_EQ(object.value().value, R"({"status":1,"ast":null,"error":"e","other":[{}]})");

  // Output that is not an object is accepted too, and value then holds all of it without the final
  // newline.
  auto bare = ParserOutput::read("[1,2]\n");
  ASSERT_TRUE(bare.ok());
  EXPECT_FALSE(bare.value().is_object);
  EXPECT_EQ(bare.value().value, "[1,2]");

  // The output must be exactly one JSON value, so empty output, a log line after the value and a
  // second value are all refused.
  for (const char* bad : {"", "{} log line", "{\"a\":1}{}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParserOutput::read(bad).ok());
  }
}

TEST(JsonStringTest, EscapesOnlyWhatJsonRequires) {
  // The slash, 0x7f and the UTF-8 bytes of the accented letter pass through unchanged; control
  // characters without a short escape get four lower-case hex digits.
  EXPECT_EQ(json_string("a\"b\\c/\b\t\n\f\r\x01\x1f\x7f\xc3\xa9"), "\"a\\\"b\\\\c/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xc3\xa9\"");
}

}  // namespace
}  // namespace tessary::analyzer
