// The shared worker library: the id rules, frames and the daemon loop, and
// the FileAnalysis JSON the orchestrator reads.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "languages/common/file_analysis.h"
#include "languages/common/frames.h"
#include "languages/common/request_json.h"
#include "languages/common/resolver_reply.h"
#include "languages/common/semantic_id.h"
#include "languages/common/stream_request.h"
#include "languages/common/worker_main.h"

namespace tessary::lang {
namespace {

// The bracket suffix is written only when there is a scope or a hash, scope first, joined by a
// comma. An empty name still leaves the last arrow in place, so the id keeps its three parts.
TEST(SemanticId, FormsAndHashes) {
  EXPECT_EQ(module_id("lib/a.rb"), "MODULE#lib/a.rb");
  EXPECT_EQ(semantic_id("lib/a.rb", "CALL", "puts"), "lib/a.rb->CALL->puts");
  EXPECT_EQ(semantic_id("a.ts", "FUNCTION", ""), "a.ts->FUNCTION->");
  EXPECT_EQ(semantic_id("a.ts", "METHOD", "m", "Foo"), "a.ts->METHOD->m[in:Foo]");
  EXPECT_EQ(semantic_id("a.ts", "CALL", "f", std::nullopt, "78ea"), "a.ts->CALL->f[h:78ea]");
  EXPECT_EQ(semantic_id("a.ts", "CALL", "f", "Foo", "78ea"), "a.ts->CALL->f[in:Foo,h:78ea]");
  // Literal digits pin the hash function itself; comparing two calls with each other would pass
  // for any function.
  EXPECT_EQ(position_hash(1, 0), "78ea");
  EXPECT_EQ(position_hash(12, 4), "cab0");
  EXPECT_EQ(text_hash(""), "9dc5");
  EXPECT_EQ(offset_hash(7), text_hash("offset:7"));
}

TEST(SemanticId, RepeatedIdsGetOrdinalsInsideTheirSuffix) {
  struct Case {
    std::string id;
    uint32_t n;
    std::string want;
  };
  // An id with a suffix gets n: added before its closing bracket; one without gets new brackets.
  // In a[1].ts the brackets belong to the path, so deciding by the mere presence of a bracket
  // would go wrong.
  const Case cases[] = {
      {"a.ts->FUNCTION->f", 2, "a.ts->FUNCTION->f[n:2]"},
      {"a.ts->METHOD->m[in:C]", 2, "a.ts->METHOD->m[in:C,n:2]"},
      {"a.ts->CALL->f[in:C,h:0a3f]", 3, "a.ts->CALL->f[in:C,h:0a3f,n:3]"},
      {"a[1].ts->FUNCTION->f", 2, "a[1].ts->FUNCTION->f[n:2]"},  // brackets of the path are no suffix
  };
  for (const Case& c : cases) EXPECT_EQ(with_ordinal(c.id, c.n), c.want) << c.id;

  // The ordinal starts at the repeat: the first f stays bare, the second gets n:2, the third n:3.
  // The scoped m has a count of its own, so it starts bare again. The object carries this state
  // between the calls, so their order decides the results.
  FileIds ids("a.ts");
  EXPECT_EQ(ids.make("FUNCTION", "f"), "a.ts->FUNCTION->f");
  EXPECT_EQ(ids.make("FUNCTION", "f"), "a.ts->FUNCTION->f[n:2]");
  EXPECT_EQ(ids.make("FUNCTION", "f"), "a.ts->FUNCTION->f[n:3]");
  EXPECT_EQ(ids.make("METHOD", "m", "C"), "a.ts->METHOD->m[in:C]");
  EXPECT_EQ(ids.make("METHOD", "m", "C"), "a.ts->METHOD->m[in:C,n:2]");
  // An id that an earlier node took as its ordinal form is still unique.
  EXPECT_EQ(ids.claim("a.ts->FUNCTION->f[n:2]"), "a.ts->FUNCTION->f[n:2,n:2]");
}

TEST(FileAnalysisJson, WritesTheRecordTheOrchestratorReads) {
  FileAnalysis a;
  // The quotes here, and the newline and the byte 0x01 in the id, must come out escaped, or the
  // parse below would throw.
  a.file = "src/a \"q\".ts";
  a.module_id = module_id(a.file);
  Node n;
  n.id = "x\n\x01";
  n.type = "FUNCTION";
  // The byte 0xff occurs in no valid UTF-8 text, and the JSON parser rejects such input. The
  // writer has to replace it, and the check below expects U+FFFD, the bytes EF BF BD.
  n.name = std::string("bad\xff", 4);
  n.file = a.file;
  n.line = 5;
  n.end_line = 9;
  n.exported = true;
  n.metadata["kind"] = "arrow";
  a.nodes.push_back(n);
  a.edges.push_back(Edge{"s", "d", "CONTAINS", nlohmann::json::object()});
  a.exports.push_back(Export{"f", "x", "function", std::string("./b")});
  const nlohmann::json j = nlohmann::json::parse(to_json(a));
  EXPECT_EQ(j["file"], a.file);
  EXPECT_EQ(j["moduleId"], "MODULE#" + a.file);
  EXPECT_EQ(j["nodes"][0]["id"], "x\n\x01");
  EXPECT_EQ(j["nodes"][0]["name"], "bad\xEF\xBF\xBD");
  EXPECT_EQ(j["nodes"][0]["line"], 5);
  EXPECT_EQ(j["nodes"][0]["endLine"], 9);
  EXPECT_EQ(j["nodes"][0]["exported"], true);
  EXPECT_EQ(j["nodes"][0]["metadata"]["kind"], "arrow");
  EXPECT_FALSE(j["edges"][0].contains("metadata"));  // empty metadata is left out
  EXPECT_EQ(j["exports"][0]["source"], "./b");

  const nlohmann::json ok = nlohmann::json::parse(ok_reply(a));
  EXPECT_EQ(ok["status"], "ok");
  EXPECT_EQ(ok["result"]["moduleId"], a.module_id);
  const nlohmann::json err = nlohmann::json::parse(error_reply("bad \"x\""));
  EXPECT_EQ(err["status"], "error");
  EXPECT_EQ(err["error"], "bad \"x\"");
}

// Runs the daemon loop over pipes with `input` as its whole input; returns
// its exit status and everything it wrote.
std::pair<int, std::string> run_loop(const std::string& input) {
  // Feeding and draining run on threads of their own because a pipe holds a limited number of
  // bytes: one thread that wrote all input before reading any reply could block once a pipe filled
  // up.
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  // Closing the write end is what gives the loop its end of input; without it the loop would wait
  // for another frame.
  std::thread writer([&] {
    write_all(in[1], input);
    close(in[1]);
  });
  std::string written;
  std::thread reader([&] { read_all(out[0], written); });
  const int status = run_daemon(
      in[0], out[1], [](std::string_view request) { return "re:" + std::string(request); },
      [](std::string_view what) { return std::string(what); });
  // This must come before the join: a pipe reports its end only after its last write end is
  // closed, so the reader would not finish. The read end of the input stays open until the writer
  // has joined, since writing to a pipe without a reader raises SIGPIPE.
  close(out[1]);
  writer.join();
  reader.join();
  close(in[0]);
  close(out[0]);
  return {status, written};
}

// Builds the header by hand rather than with the library, so that a byte order wrong on both sides
// cannot cancel out. Three bytes of payload give 00 00 00 03 and then the text.
std::string frame(const std::string& payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         payload;
}

TEST(DaemonLoop, OneReplyPerRequestAndExitAtTheEnd) {
  // The empty payload in the middle is a request like the others and gets its reply; a loop that
  // took length zero for the end would lose bcd.
  auto [status, written] = run_loop(frame("a") + frame("") + frame("bcd"));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(written, frame("re:a") + frame("re:") + frame("re:bcd"));

  auto empty = run_loop("");
  EXPECT_EQ(empty.first, 0);
  EXPECT_EQ(empty.second, "");

  // Input that ends inside a frame: the frames before it are answered.
  auto cut = run_loop(frame("a") + frame("long").substr(0, 6));
  // The cut frame announces four bytes and brings two, lo, after its header. The status is 1 for
  // that, though the complete request before it was answered.
  EXPECT_EQ(cut.first, 1);
  EXPECT_EQ(cut.second, frame("re:a"));

  // A length over the limit ends the loop without reading the payload.
  auto huge = run_loop(std::string("\xff\xff\xff\xff", 4));
  EXPECT_EQ(huge.first, 1);
}

// JSON can escape half of a surrogate pair, but UTF-8 cannot hold one, and the JSON library
// refuses such a text. The reader puts U+FFFD in its place so that one bad escape does not lose
// the request.
TEST(RequestJson, LoneSurrogateEscapesReadAsReplacementCharacters) {
  struct Case {
    const char* text;
    const char* value;  // the string member "s" as UTF-8; nullptr: not JSON
  };
  // The pair d83d de00 is 0x10000 + 0x3d * 0x400 + 0x200 = 0x1f600, in UTF-8 f0 9f 98 80. Literals
  // are split before b and A because both are hex digits and would be read into the hex escape
  // before them.
  const Case cases[] = {
      {R"({"s": "a\ud800b"})", "a\xef\xbf\xbd" "b"},
      {R"({"s": "\udc00"})", "\xef\xbf\xbd"},
      {R"({"s": "\ud83d\ude00"})", "\xf0\x9f\x98\x80"},       // a pair stays a pair
      {R"({"s": "\ud83d\u0041"})", "\xef\xbf\xbd" "A"},         // a high one without its low one
      {R"({"s": "\\ud800"})", "\\ud800"},                         // an escaped backslash, then text
      {R"({"s": "\u00e9"})", "\xc3\xa9"},
      {R"({"s": )", nullptr},
  };
  for (const Case& c : cases) {
    const nlohmann::json parsed = parse_request_json(c.text);
    if (!c.value) {
      // Text that is no JSON gives a discarded value instead of an exception, so callers have to
      // ask for it before they read members.
      EXPECT_TRUE(parsed.is_discarded()) << c.text;
      continue;
    }
    ASSERT_FALSE(parsed.is_discarded()) << c.text;
    EXPECT_EQ(parsed["s"].get<std::string>(), c.value) << c.text;
  }
}

// The records read from a request's MessagePack events hold what the same
// nodes give when read from JSON, and every other member of the request is
// kept as JSON.
TEST(StreamRequest, ReadsNodesAsTheJsonReaderAndKeepsTheOtherMembers) {
  // The third element has nothing but empty metadata and still counts as a node. The first mixes
  // kinds inside its lists and maps, to show what the accessors leave out.
  const nlohmann::json nodes = nlohmann::json::parse(R"([
    {"id": "a", "type": "CLASS", "name": "A", "file": "src/a.kt", "line": 3, "column": 7,
     "semanticId": "src/a.kt->CLASS->A[in:Outer]",
     "metadata": {"_generation": 3, "_source": "analyzer", "kind": "object", "paramCount": 2, "local": true, "ratio": 0.5,
                  "interfaces": ["I", 4, "J"], "nested": {"x": 1, "y": [2]},
                  "methods": {"Read": "func([]byte) int", "Close": "func() error"}, "empty": null}},
    {"id": "b", "type": "METHOD", "name": "run", "file": "src/a.kt", "line": 9},
    {"metadata": {}}
  ])");
  // The JSON library writes object members in key order, so the nodes come after cmd and limit and
  // before options and workspace_packages: members on both sides of them must be kept.
  const nlohmann::json request = {{"cmd", "kotlin-all"},
                                  {"workspace_packages", {{{"name", "example.com/m"}, {"path", "."}}}},
                                  {"nodes", nodes},
                                  {"options", {{"deep", {{"x", {1, 2}}}}}},
                                  {"limit", 5}};
  const std::vector<uint8_t> bytes = nlohmann::json::to_msgpack(request);
  nlohmann::json seen;
  std::vector<StreamNode> read;
  const std::string reply = answer_stream_request(std::string(bytes.begin(), bytes.end()),
                                                  [&](const StreamRequest& r) {
                                                    seen = {{"cmd", r.cmd},
                                                            {"ws", r.field("workspace_packages")},
                                                            {"options", r.field("options")},
                                                            {"limit", r.field("limit")},
                                                            {"absent", r.field("absent")}};
                                                    read = r.nodes;
                                                    return nlohmann::json::array({{{"type", "noop"}}});
                                                  });
  EXPECT_EQ(nlohmann::json::from_msgpack(reply),
            nlohmann::json({{"status", "ok"}, {"commands", {{{"type", "noop"}}}}}));
  EXPECT_EQ(seen, nlohmann::json({{"cmd", "kotlin-all"},
                                  {"ws", request["workspace_packages"]},
                                  {"options", request["options"]},
                                  {"limit", 5},
                                  {"absent", nullptr}}));

  const std::vector<StreamNode> expected = stream_nodes_of(nodes);
  ASSERT_EQ(read.size(), 3u);
  ASSERT_EQ(expected.size(), 3u);
  for (size_t i = 0; i < read.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read[i].id, expected[i].id);
    EXPECT_EQ(read[i].type, expected[i].type);
    EXPECT_EQ(read[i].name, expected[i].name);
    EXPECT_EQ(read[i].file, expected[i].file);
    EXPECT_EQ(read[i].line, expected[i].line);
    EXPECT_EQ(read[i].column, expected[i].column);
    EXPECT_EQ(read[i].semantic_id, expected[i].semantic_id);
    // Each accessor is asked for each key, also where the kind does not fit, so both readers must
    // agree on the fallback as well. The text under kind, read as an integer, must for instance
    // give the same result from both.
    for (const char* key : {"kind", "paramCount", "local", "ratio", "interfaces", "nested", "methods", "empty"}) {
      EXPECT_EQ(meta_text(read[i], key), meta_text(expected[i], key)) << key;
      EXPECT_EQ(meta_int(read[i], key, -1), meta_int(expected[i], key, -1)) << key;
      EXPECT_EQ(meta_flag(read[i], key), meta_flag(expected[i], key)) << key;
      EXPECT_EQ(meta_list(read[i], key), meta_list(expected[i], key)) << key;
      const auto* got = meta_map(read[i], key);
      const auto* want = meta_map(expected[i], key);
      ASSERT_EQ(got == nullptr, want == nullptr) << key;
      if (got) {
        EXPECT_EQ(*got, *want) << key;
      }
    }
  }
  using Members = std::vector<std::pair<std::string, std::string>>;
  ASSERT_TRUE(meta_map(read[0], "methods"));
  EXPECT_EQ(*meta_map(read[0], "methods"), (Members{{"Close", "func() error"}, {"Read", "func([]byte) int"}}));
  ASSERT_TRUE(meta_map(read[0], "nested"));
  // Values that are no text keep their key with an empty text: x holds 1 and y a list.
  EXPECT_EQ(*meta_map(read[0], "nested"), (Members{{"x", ""}, {"y", ""}}));
  EXPECT_FALSE(meta_map(read[0], "kind"));
  EXPECT_EQ(text(read[0], "semanticId"), "src/a.kt->CLASS->A[in:Outer]");
  EXPECT_EQ(meta_text(read[0], "kind"), "object");
  EXPECT_EQ(meta_int(read[0], "paramCount"), 2);
  EXPECT_TRUE(meta_flag(read[0], "local"));
  EXPECT_EQ(meta_list(read[0], "interfaces"), (std::vector<std::string>{"I", "J"}));
  // 0.5 is no integer, so the caller's default comes back instead of a rounded 0.
  EXPECT_EQ(meta_int(read[0], "ratio", -1), -1);
  EXPECT_EQ(text(read[1], "name"), "run");
  EXPECT_EQ(text(read[1], "metadata"), "");
  // The run stamps are read by no resolver and kept by neither reader.
  for (const StreamNode* n : {static_cast<const StreamNode*>(&read[0]), &expected[0]}) {
    EXPECT_FALSE(n->find("_generation"));
    EXPECT_FALSE(n->find("_source"));
    // The metadata above has ten members; without the two stamps eight are left, the null one
    // among them.
    EXPECT_EQ(n->meta.size(), 8u);
  }
}

// What the Rust resolver reads beside the other resolvers: lists of maps
// (a module's declared `mod` items), integer pairs (a call's receiver
// position), the node's "exported" flag and the "edges" list.
TEST(StreamRequest, KeepsListsOfMapsIntegerListsFlagsAndEdges) {
  const nlohmann::json nodes = nlohmann::json::parse(R"([
    {"id": "m", "type": "MODULE", "file": "src/lib.rs", "exported": true,
     "metadata": {"modules": [{"name": "a", "path": "x/a.rs", "visibility": "pub"}, {"name": "b", "n": 3}],
                  "receiverCallAt": [12, 4], "mixed": ["t", 7, {"k": "v"}, [1], null, "u"],
                  "supertraits": ["Base", "Other"],
                  "callbackTypes": {"0": ["Observable", "", 5, "T"], "2": [], "3": "x", "4": [{"k": "v"}]}}},
    {"id": "f", "type": "FUNCTION", "file": "src/lib.rs", "exported": "yes", "metadata": {"receiverCallAt": []}}
  ])");
  const nlohmann::json edges = nlohmann::json::parse(R"([
    {"src": "f", "dst": "m", "type": "ASSIGNED_FROM"}, "not an edge", {"src": "m", "dst": 5, "type": "CALLS", "x": [1]}
  ])");
  const std::vector<uint8_t> bytes =
      nlohmann::json::to_msgpack({{"cmd", "rust-cross-methods"}, {"nodes", nodes}, {"edges", edges}});
  StreamRequest request;
  ASSERT_EQ(read_stream_request(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), request),
            "");
  EXPECT_TRUE(request.is_map);
  EXPECT_TRUE(request.has_cmd);
  EXPECT_EQ(request.cmd, "rust-cross-methods");
  EXPECT_TRUE(request.fields.empty()) << "the nodes and edges are records, not JSON";

  const std::vector<StreamNode> expected = stream_nodes_of(nodes);
  ASSERT_EQ(request.nodes.size(), 2u);
  ASSERT_EQ(expected.size(), 2u);
  using Records = std::vector<MetaMembers>;
  const Records modules = {{{"name", "a"}, {"path", "x/a.rs"}, {"visibility", "pub"}}, {{"n", ""}, {"name", "b"}}};  // in key order, as the JSON maps hold them
  // The same checks run over both readers' nodes, the MessagePack one and the JSON one. The cast
  // gives both pointers one type, which the braced list needs.
  for (const std::vector<StreamNode>* read : {static_cast<const std::vector<StreamNode>*>(&request.nodes), &expected}) {
    const StreamNode& m = (*read)[0];
    EXPECT_TRUE(m.exported);
    EXPECT_FALSE((*read)[1].exported) << "a flag that is no boolean";
    ASSERT_TRUE(meta_records(m, "modules"));
    EXPECT_EQ(*meta_records(m, "modules"), modules);
    ASSERT_TRUE(meta_numbers(m, "receiverCallAt"));
    EXPECT_EQ(*meta_numbers(m, "receiverCallAt"), (std::vector<int64_t>{12, 4}));
    EXPECT_EQ(meta_list(m, "receiverCallAt"), std::vector<std::string>{});
    // A mixed list is sorted out by kind, each accessor giving its own: t and u as texts, 7 as a
    // number, the map with k as a record. The inner list and the null appear in none of them.
    EXPECT_EQ(meta_list(m, "mixed"), (std::vector<std::string>{"t", "u"}));
    EXPECT_EQ(*meta_numbers(m, "mixed"), std::vector<int64_t>{7});
    EXPECT_EQ(*meta_records(m, "mixed"), (Records{{{"k", "v"}}}));
    EXPECT_EQ(meta_list(m, "supertraits"), (std::vector<std::string>{"Base", "Other"}));
    // A list without maps gives an empty result, while an absent key gives a null pointer, so
    // callers can tell the two apart.
    EXPECT_TRUE(meta_records(m, "supertraits")->empty());
    EXPECT_FALSE(meta_numbers(m, "absent"));
    EXPECT_FALSE(meta_records(m, "absent"));
    // A map's lists of texts (the JavaScript resolver's callback parameter types).
    ASSERT_TRUE(meta_map(m, "callbackTypes"));
    EXPECT_EQ(*meta_map(m, "callbackTypes"), (MetaMembers{{"0", ""}, {"2", ""}, {"3", "x"}, {"4", ""}}));
    ASSERT_TRUE(meta_map_list(m, "callbackTypes", "0"));
    // Each text of the list becomes a pair under the member's name. The empty text stays as an
    // entry and the 5 is dropped, so T ends up third although it was fourth.
    EXPECT_EQ(*meta_map_list(m, "callbackTypes", "0"), (MetaMembers{{"0", "Observable"}, {"0", ""}, {"0", "T"}}));
    // None of these yields a list: 2 is empty, 3 is a text, 4 holds only a map and 5 does not
    // exist. An empty list is thus the same as none here, unlike for meta_numbers.
    for (const char* member : {"2", "3", "4", "5"}) EXPECT_FALSE(meta_map_list(m, "callbackTypes", member)) << member;
    EXPECT_FALSE(meta_map_list(m, "modules", "name"));
    ASSERT_TRUE(meta_numbers((*read)[1], "receiverCallAt"));
    EXPECT_TRUE(meta_numbers((*read)[1], "receiverCallAt")->empty());
  }
  ASSERT_EQ(request.edges.size(), 2u) << "an element that is no map is no edge";
  EXPECT_EQ(request.edges[0].src, "f");
  EXPECT_EQ(request.edges[0].dst, "m");
  EXPECT_EQ(request.edges[0].type, "ASSIGNED_FROM");
  EXPECT_EQ(request.edges[1].src, "m");
  EXPECT_EQ(request.edges[1].dst, "") << "a member that is no text";
  EXPECT_EQ(request.edges[1].type, "CALLS");
}

// With a key set, a node keeps only those metadata members, in their order,
// and the ones passed over are still checked.
TEST(StreamRequest, KeepsOnlyTheMetadataMembersAsked) {
  const nlohmann::json nodes = nlohmann::json::parse(R"([
    {"id": "c", "type": "CALL", "file": "a.kt", "line": 3,
     "metadata": {"_generation": 4, "line": 3, "method": "go", "column": 7, "receiver": "x",
                  "positions": [{"a": 1}], "argCount": 2, "endLine": 3}},
    {"id": "m", "type": "MODULE", "file": "a.kt", "metadata": {"endLine": 9}},
    {"id": "f", "type": "FUNCTION", "file": "a.kt"}
  ])");
  const MetaKeys keep = {"method", "receiver", "argCount", "package"};
  const std::vector<uint8_t> bytes = nlohmann::json::to_msgpack({{"cmd", "kotlin-all"}, {"nodes", nodes}});
  const std::string_view payload(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  StreamRequest request;
  ASSERT_EQ(read_stream_request(payload, request, &keep), "");
  ASSERT_EQ(request.nodes.size(), 3u);
  std::vector<std::string> kept;
  for (const auto& [key, value] : request.nodes[0].meta) kept.push_back(key);
  EXPECT_EQ(kept, (std::vector<std::string>{"argCount", "method", "receiver"}));  // the JSON map's key order
  EXPECT_EQ(meta_text(request.nodes[0], "method"), "go");
  EXPECT_EQ(meta_int(request.nodes[0], "argCount", -1), 2);
  EXPECT_EQ(request.nodes[0].line, 3) << "the fixed members are not metadata";
  EXPECT_TRUE(request.nodes[1].meta.empty());
  EXPECT_TRUE(request.nodes[2].meta.empty());

  // Without a key set every member but the run stamps is kept.
  StreamRequest all;
  ASSERT_EQ(read_stream_request(payload, all), "");
  // Eight members are in the first node's metadata, and only _generation is left out.
  EXPECT_EQ(all.nodes[0].meta.size(), 7u);

  // A cut request is refused whether or not the cut falls in a member passed over.
  for (size_t cut = 1; cut < bytes.size(); cut += 7) {
    StreamRequest partial;
    EXPECT_NE(read_stream_request(payload.substr(0, bytes.size() - cut), partial, &keep), "") << cut;
  }
}

// The records of each node, member by member.
void expect_same_node(const StreamNode& got, const StreamNode& want) {
  EXPECT_EQ(got.id, want.id);
  EXPECT_EQ(got.type, want.type);
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.file, want.file);
  EXPECT_EQ(got.semantic_id, want.semantic_id);
  EXPECT_EQ(got.line, want.line);
  EXPECT_EQ(got.column, want.column);
  EXPECT_EQ(got.exported, want.exported);
  // An ASSERT leaves only this helper, not the test that called it; the caller has to look at the
  // failure flags itself.
  ASSERT_EQ(got.meta.size(), want.meta.size());
  for (size_t m = 0; m < got.meta.size(); ++m) {
    const auto& [key, value] = got.meta[m];
    EXPECT_EQ(key, want.meta[m].first);
    // Members unused by the value's kind are compared as well, so both sides must leave them
    // alike.
    const MetaValue& other = want.meta[m].second;
    EXPECT_EQ(value.kind, other.kind) << key;
    EXPECT_EQ(value.text, other.text) << key;
    EXPECT_EQ(value.number, other.number) << key;
    EXPECT_EQ(value.flag, other.flag) << key;
    EXPECT_EQ(value.list, other.list) << key;
    EXPECT_EQ(value.numbers, other.numbers) << key;
    EXPECT_EQ(value.records, other.records) << key;
    EXPECT_EQ(value.members, other.members) << key;
  }
}

std::string msgpack_text(const nlohmann::json& value) {
  const std::vector<uint8_t> bytes = nlohmann::json::to_msgpack(value);
  return std::string(bytes.begin(), bytes.end());
}

// A request of one node.
std::string request_of(const nlohmann::json& node) {
  return msgpack_text({{"cmd", "x"}, {"nodes", nlohmann::json::array({node})}});
}

// The bytes with the first `from` replaced by `to` (MessagePack counts
// entries, not bytes, so a value may be swapped for one of another size).
std::string patched(std::string bytes, std::string_view from, std::string_view to) {
  const size_t at = bytes.find(from);
  EXPECT_NE(at, std::string::npos);
  // replace throws when the position is npos, so a missing pattern is reported above and the bytes
  // go back unchanged.
  if (at != std::string::npos) bytes.replace(at, from.size(), to);
  return bytes;
}

// A project's nodes are many: they are read in pieces beside each other,
// and must come out as a request of each node alone reads it, in order,
// whatever the set of metadata members kept. A fault anywhere fails the
// request with the text a request of the faulty node alone gives.
TEST(StreamRequest, AProjectsNodesReadAsEachNodeAloneReadsThem) {
  nlohmann::json nodes = nlohmann::json::array();
  // The values vary by different divisors, so neighbouring nodes differ, and a piece joined out of
  // order shows up. The id and the method are unique to each node.
  for (int i = 0; i < 9011; ++i) {
    nlohmann::json node = {{"id", std::to_string(100000000000 + i)},
                           {"type", i % 3 == 0 ? "CALL" : "METHOD"},
                           {"name", "n" + std::to_string(i % 97)},
                           {"file", "src/f" + std::to_string(i / 40) + ".kt"},
                           {"line", i % 500},
                           {"metadata", {{"_generation", 2}, {"method", "m" + std::to_string(i)}, {"argCount", i % 5},
                                         {"interfaces", {"I", i, {{"k", "v"}}}}, {"local", i % 2 == 0},
                                         {"nested", {{"x", "y"}, {"l", {"a", "b"}}}}}}};
    if (i % 7 == 0) node["semanticId"] = "tessary://p/src/f.kt->CALL->c" + std::to_string(i);
    if (i % 11 == 0) node["exported"] = true;
    nodes.push_back(std::move(node));
    // Numbers go in after nodes 17 and 5017, so the array has 9013 elements for 9011 nodes.
    if (i % 5000 == 17) nodes.push_back(i);  // no map: passed over, as one read passes it over
  }
  const std::string payload = msgpack_text({{"cmd", "kotlin-all"}, {"nodes", nodes}, {"limit", 3}});
  const MetaKeys keep = {"method", "interfaces", "nested"};
  for (const MetaKeys* keys : {static_cast<const MetaKeys*>(nullptr), &keep}) {
    SCOPED_TRACE(keys ? "some members kept" : "every member kept");
    StreamRequest request;
    ASSERT_EQ(read_stream_request(payload, request, keys), "");
    EXPECT_EQ(request.field("limit"), 3);
    size_t next = 0;
    // Each element is read again in a request of its own. For one of the numbers that request has
    // no nodes, so the inner loop does not run and next stays in step.
    for (const nlohmann::json& node : nodes) {
      StreamRequest alone;
      ASSERT_EQ(read_stream_request(request_of(node), alone, keys), "");
      for (const StreamNode& want : alone.nodes) {
        ASSERT_LT(next, request.nodes.size());
        SCOPED_TRACE(next);
        expect_same_node(request.nodes[next++], want);
        // Stops at the first difference; otherwise one shift could report thousands of later
        // nodes.
        if (HasFatalFailure() || HasNonfatalFailure()) return;
      }
    }
    EXPECT_EQ(next, request.nodes.size());
  }

  struct Fault {
    const char* name;
    size_t node;
    std::string from, to;
  };
  // Patterns include the header of the text: 0xa5 starts a text of five bytes such as m7001. 0xc1
  // is the one byte MessagePack never uses.
  const Fault faults[] = {
      {"a byte no value starts with", 7001, "\xa5" "m7001", "\xc1"},
      {"a key that is no text (the pass over the nodes takes it)", 3001, "\xa6" "method" "\xa5" "m3001",
       "\x05" "\xa5" "m3001"},
      {"a value cut short of its bytes", 9010, "\xa5" "m9010", "\xdb\x00\x10\x00\x00"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.name);
    // Searched by its method because the inserted numbers shift the places: node 7001 is at index
    // 7003. is_object comes first, as taking a member of a number would throw.
    const auto node = std::find_if(nodes.begin(), nodes.end(), [&](const nlohmann::json& n) {
      return n.is_object() && n["metadata"]["method"] == "m" + std::to_string(f.node);
    });
    ASSERT_NE(node, nodes.end());
    StreamRequest alone;
    // The same patch is applied to the single node and to the whole payload. Since both texts must
    // be equal, an error text cannot name a place in the request.
    const std::string expected = read_stream_request(patched(request_of(*node), f.from, f.to), alone, &keep);
    ASSERT_NE(expected, "");
    StreamRequest whole;
    EXPECT_EQ(read_stream_request(patched(payload, f.from, f.to), whole, &keep), expected);
  }
}

// Every MessagePack form a writer may choose for a value reads as the
// library's own MessagePack decoder reads it.
TEST(StreamRequest, ReadsEveryMessagePackFormAsTheLibraryDecoderDoes) {
  using Bytes = std::string;
  // The bytes are written by hand because the library's writer picks the shortest form for a
  // value, so a str32 of three letters would not come from it. The lengths are given since many
  // values contain zero bytes, where a plain literal would end.
  const std::vector<std::pair<std::string, Bytes>> values = {
      {"str8", Bytes("\xd9\x03" "abc", 5)},
      {"str16", Bytes("\xda\x00\x03" "abc", 6)},
      {"str32", Bytes("\xdb\x00\x00\x00\x03" "abc", 8)},
      {"fixint", Bytes("\x7f", 1)},
      {"uint8", Bytes("\xcc\xff", 2)},
      {"uint16", Bytes("\xcd\x01\x00", 3)},
      {"uint32", Bytes("\xce\x00\x01\x00\x00", 5)},
      {"uint64", Bytes("\xcf\x00\x00\x00\x01\x00\x00\x00\x00", 9)},
      {"negfixint", Bytes("\xe0", 1)},
      {"int8", Bytes("\xd0\xff", 2)},
      {"int16", Bytes("\xd1\xff\x00", 3)},
      {"int32", Bytes("\xd2\xff\xff\xff\x00", 5)},
      {"int64", Bytes("\xd3\xff\xff\xff\xff\xff\xff\xff\xfe", 9)},
      {"float32", Bytes("\xca\x3f\x80\x00\x00", 5)},
      {"float64", Bytes("\xcb\x3f\xf0\x00\x00\x00\x00\x00\x00", 9)},
      {"bin8", Bytes("\xc4\x02\x01\x02", 4)},
      {"ext8", Bytes("\xc7\x01\x05\xaa", 4)},
      {"fixext1", Bytes("\xd4\x05\xaa", 3)},
      {"nil", Bytes("\xc0", 1)},
      {"false", Bytes("\xc2", 1)},
      {"true", Bytes("\xc3", 1)},
      {"array16", Bytes("\xdc\x00\x02\xa1" "a" "\xa1" "b", 7)},
      {"array32", Bytes("\xdd\x00\x00\x00\x01\xa1" "c", 7)},
      {"emptyarray", Bytes("\x90", 1)},
      {"map16", Bytes("\xde\x00\x01\xa1" "k" "\xa1" "v", 7)},
      {"map32", Bytes("\xdf\x00\x00\x00\x02\xa1" "k" "\x01\xa1" "l" "\xa1" "w", 12)},
      {"nested", Bytes("\x91\x91\x81\xa1" "x" "\x90", 6)},
  };
  // 0xa0 plus the length is the header for texts up to 31 bytes; the longest key here, emptyarray,
  // has 10.
  auto fixstr = [](const std::string& t) { return Bytes(1, static_cast<char>(0xa0 | t.size())) + t; };
  // 27 members do not fit the one-byte map header, which ends at 15, so this is a map16. Its high
  // count byte is a fixed zero, which holds for tables of up to 255 values.
  Bytes meta = Bytes("\xde\x00", 2) + static_cast<char>(values.size());
  for (const auto& [key, value] : values) meta += fixstr(key) + value;
  // 0x82 is a map of two members and 0x91 a list of one: the request holds cmd and nodes, the node
  // holds id and metadata.
  const Bytes payload = "\x82" + fixstr("cmd") + fixstr("x") + fixstr("nodes") + "\x91\x82" + fixstr("id") +
                        fixstr("n") + fixstr("metadata") + meta;
  const std::vector<StreamNode> expected =
      stream_nodes_of(nlohmann::json::from_msgpack(payload)["nodes"]);
  std::vector<StreamNode> read;
  const nlohmann::json reply = nlohmann::json::from_msgpack(answer_stream_request(payload, [&](const StreamRequest& r) {
    read = r.nodes;
    return nlohmann::json::array();
  }));
  EXPECT_EQ(reply["status"], "ok") << reply;
  ASSERT_EQ(read.size(), 1u);
  ASSERT_EQ(expected.size(), 1u);
  EXPECT_EQ(read[0].id, "n");
  EXPECT_EQ(read[0].meta.size(), values.size());
  for (const auto& [key, value] : values) {
    SCOPED_TRACE(key);
    EXPECT_EQ(meta_text(read[0], key), meta_text(expected[0], key));
    // No integer in the table is 7, so that result means no integer was found. With -1 a lost int8
    // would go unnoticed, because 0xff there is -1.
    EXPECT_EQ(meta_int(read[0], key, 7), meta_int(expected[0], key, 7));
    EXPECT_EQ(meta_flag(read[0], key), meta_flag(expected[0], key));
    EXPECT_EQ(meta_list(read[0], key), meta_list(expected[0], key));
    const auto* got = meta_map(read[0], key);
    const auto* want = meta_map(expected[0], key);
    ASSERT_EQ(got == nullptr, want == nullptr);
    if (got) {
      EXPECT_EQ(*got, *want);
    }
  }
  // These fixed values check the sign: fe after seven ff bytes is -2, and ff 00 is -256. The
  // comparison above alone would pass if both ways of reading were wrong.
  EXPECT_EQ(meta_int(read[0], "int64"), -2);
  EXPECT_EQ(meta_int(read[0], "int16"), -256);
  EXPECT_EQ(meta_text(read[0], "str32"), "abc");
}

TEST(StreamRequest, AnswersErrorsForWhatIsNoRequest) {
  const std::vector<uint8_t> array = nlohmann::json::to_msgpack(nlohmann::json::array({1, 2}));
  const std::vector<uint8_t> no_cmd = nlohmann::json::to_msgpack({{"nodes", nlohmann::json::array()}});
  const std::vector<uint8_t> ok = nlohmann::json::to_msgpack({{"cmd", "x"}});
  // Only the start of the error is compared, which leaves the rest of the text free. Literals are
  // split after the a3 header because the c of cmd is a hex digit and would be read into the
  // escape.
  const struct {
    std::string payload;
    bool throws;
    std::string error_starts;
  } cases[] = {
      {std::string(array.begin(), array.end()), false, "invalid request: not a map with \"cmd\""},
      {std::string(no_cmd.begin(), no_cmd.end()), false, "invalid request: not a map with \"cmd\""},
      {"\xc1", false, "invalid request: "},
      {std::string("\x81\xa3", 2), false, "invalid request: "},  // a map cut inside its first key
      {std::string("\x81\xa3" "cmd" "\xd9\x05" "ab", 8), false, "invalid request: "},  // a str8 cut short
      {std::string("\x81\xa3" "cmd" "\xce\x00\x01", 7), false, "invalid request: "},  // a uint32 cut short
      {std::string("\x81\xa3" "cmd" "\xdd\xff\xff\xff\xff", 9), false, "invalid request: "},  // a count past the end
      {std::string("\x81\x01\xa1" "x", 4), false, "invalid request: "},  // a key that is no string
      {std::string(ok.begin(), ok.end()) + "\xc0", false, "invalid request: "},  // bytes after the request
      {std::string(ok.begin(), ok.end()), true, "invalid request: handler failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.size());
    const nlohmann::json reply = nlohmann::json::from_msgpack(
        answer_stream_request(c.payload, [&](const StreamRequest&) -> nlohmann::json {
          // An exception from the handler becomes an error reply with the same prefix instead of
          // leaving the call.
          if (c.throws) throw std::runtime_error("handler failed");
          return nlohmann::json::array();
        }));
    EXPECT_EQ(reply["status"], "error");
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.error_starts)) << reply["error"];
  }
}

// A request read as JSON reads as the library's own MessagePack decoder
// reads it, and what is no request gets the error reply.
TEST(ResolveRequestJson, ReadsAsTheLibraryDecoderAndRefusesWhatIsNoRequest) {
  // The values need wide forms: 300 letters pass the 255 of str8, 70000 passes the 65535 of
  // uint16, and 1 << 63 is one more than the largest signed 64-bit integer, so it must stay
  // unsigned.
  const nlohmann::json request = {
      {"cmd", "resolve-file"},
      {"nodes", {{{"id", std::string(300, 'x')}, {"line", 70000}, {"exported", true},
                  {"metadata", {{"callbackTypes", {{"cb", {"A", nullptr, "B"}}}}, {"ratio", 0.5}, {"big", 1ull << 63},
                                {"negative", -5}}}}}},
      {"empty", nlohmann::json::object()}};
  const std::vector<uint8_t> bytes = nlohmann::json::to_msgpack(request);
  const std::string payload(bytes.begin(), bytes.end());
  nlohmann::json seen;
  const nlohmann::json reply = nlohmann::json::from_msgpack(answer_resolve_request(payload, [&](const nlohmann::json& r) {
    seen = r;
    return nlohmann::json::array();
  }));
  EXPECT_EQ(reply["status"], "ok") << reply;
  EXPECT_EQ(seen, nlohmann::json::from_msgpack(bytes));
  // Equality in the library lets 5 and 5.0 count as the same; the written text does not, so this
  // also checks that each number kept its kind.
  EXPECT_EQ(seen.dump(), request.dump());

  const std::vector<uint8_t> no_cmd = nlohmann::json::to_msgpack({{"nodes", nlohmann::json::array()}});
  // Here the whole error is compared, unlike in the stream test above. The 0xc1 case counts six
  // bytes: the map, the key header, three letters and the bad byte.
  const struct {
    std::string payload;
    std::string error;
  } bad[] = {
      {std::string(no_cmd.begin(), no_cmd.end()), "invalid request: not a map with \"cmd\""},
      {payload.substr(0, payload.size() / 2), "invalid request: unexpected end of request"},
      {payload + "\xc0", "invalid request: bytes after the request"},
      {std::string("\x81\xa3" "cmd\xc1", 6), "invalid request: invalid MessagePack byte 0xc1"},
      {std::string("\x81\x01\xa1" "x", 4), "invalid request: a map key that is not a text"},
  };
  for (const auto& b : bad) {
    const nlohmann::json answer = nlohmann::json::from_msgpack(
        answer_resolve_request(b.payload, [](const nlohmann::json&) { return nlohmann::json::array(); }));
    EXPECT_EQ(answer["status"], "error");
    EXPECT_EQ(answer["error"], b.error);
  }
}

}  // namespace
}  // namespace tessary::lang
