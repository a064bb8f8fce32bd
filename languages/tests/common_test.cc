// The shared worker library: the id rules, frames and the daemon loop, and
// the FileAnalysis JSON the orchestrator reads.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "languages/common/file_analysis.h"
#include "languages/common/frames.h"
#include "languages/common/request_json.h"
#include "languages/common/semantic_id.h"
#include "languages/common/stream_request.h"
#include "languages/common/worker_main.h"

namespace tessary::lang {
namespace {

TEST(SemanticId, FormsAndHashes) {
  EXPECT_EQ(module_id("lib/a.rb"), "MODULE#lib/a.rb");
  EXPECT_EQ(semantic_id("lib/a.rb", "CALL", "puts"), "lib/a.rb->CALL->puts");
  EXPECT_EQ(semantic_id("a.ts", "FUNCTION", ""), "a.ts->FUNCTION->");
  EXPECT_EQ(semantic_id("a.ts", "METHOD", "m", "Foo"), "a.ts->METHOD->m[in:Foo]");
  EXPECT_EQ(semantic_id("a.ts", "CALL", "f", std::nullopt, "78ea"), "a.ts->CALL->f[h:78ea]");
  EXPECT_EQ(semantic_id("a.ts", "CALL", "f", "Foo", "78ea"), "a.ts->CALL->f[in:Foo,h:78ea]");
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
  const Case cases[] = {
      {"a.ts->FUNCTION->f", 2, "a.ts->FUNCTION->f[n:2]"},
      {"a.ts->METHOD->m[in:C]", 2, "a.ts->METHOD->m[in:C,n:2]"},
      {"a.ts->CALL->f[in:C,h:0a3f]", 3, "a.ts->CALL->f[in:C,h:0a3f,n:3]"},
      {"a[1].ts->FUNCTION->f", 2, "a[1].ts->FUNCTION->f[n:2]"},  // brackets of the path are no suffix
  };
  for (const Case& c : cases) EXPECT_EQ(with_ordinal(c.id, c.n), c.want) << c.id;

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
  a.file = "src/a \"q\".ts";
  a.module_id = module_id(a.file);
  Node n;
  n.id = "x\n\x01";
  n.type = "FUNCTION";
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
  int in[2], out[2];
  EXPECT_EQ(pipe(in), 0);
  EXPECT_EQ(pipe(out), 0);
  std::thread writer([&] {
    write_all(in[1], input);
    close(in[1]);
  });
  std::string written;
  std::thread reader([&] { read_all(out[0], written); });
  const int status = run_daemon(
      in[0], out[1], [](std::string_view request) { return "re:" + std::string(request); },
      [](std::string_view what) { return std::string(what); });
  close(out[1]);
  writer.join();
  reader.join();
  close(in[0]);
  close(out[0]);
  return {status, written};
}

std::string frame(const std::string& payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         payload;
}

TEST(DaemonLoop, OneReplyPerRequestAndExitAtTheEnd) {
  auto [status, written] = run_loop(frame("a") + frame("") + frame("bcd"));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(written, frame("re:a") + frame("re:") + frame("re:bcd"));

  auto empty = run_loop("");
  EXPECT_EQ(empty.first, 0);
  EXPECT_EQ(empty.second, "");

  // Input that ends inside a frame: the frames before it are answered.
  auto cut = run_loop(frame("a") + frame("long").substr(0, 6));
  EXPECT_EQ(cut.first, 1);
  EXPECT_EQ(cut.second, frame("re:a"));

  // A length over the limit ends the loop without reading the payload.
  auto huge = run_loop(std::string("\xff\xff\xff\xff", 4));
  EXPECT_EQ(huge.first, 1);
}

TEST(RequestJson, LoneSurrogateEscapesReadAsReplacementCharacters) {
  struct Case {
    const char* text;
    const char* value;  // the string member "s" as UTF-8; nullptr: not JSON
  };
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
  const nlohmann::json nodes = nlohmann::json::parse(R"([
    {"id": "a", "type": "CLASS", "name": "A", "file": "src/a.kt", "line": 3, "column": 7,
     "semanticId": "src/a.kt->CLASS->A[in:Outer]",
     "metadata": {"kind": "object", "paramCount": 2, "local": true, "ratio": 0.5,
                  "interfaces": ["I", 4, "J"], "nested": {"x": 1, "y": [2]},
                  "methods": {"Read": "func([]byte) int", "Close": "func() error"}, "empty": null}},
    {"id": "b", "type": "METHOD", "name": "run", "file": "src/a.kt", "line": 9},
    {"metadata": {}}
  ])");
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
    for (const char* key : {"kind", "paramCount", "local", "ratio", "interfaces", "nested", "methods", "empty"}) {
      EXPECT_EQ(meta_text(read[i], key), meta_text(expected[i], key)) << key;
      EXPECT_EQ(meta_int(read[i], key, -1), meta_int(expected[i], key, -1)) << key;
      EXPECT_EQ(meta_flag(read[i], key), meta_flag(expected[i], key)) << key;
      EXPECT_EQ(meta_list(read[i], key), meta_list(expected[i], key)) << key;
      const auto* got = meta_map(read[i], key);
      const auto* want = meta_map(expected[i], key);
      ASSERT_EQ(got == nullptr, want == nullptr) << key;
      if (got) EXPECT_EQ(*got, *want) << key;
    }
  }
  using Members = std::vector<std::pair<std::string, std::string>>;
  ASSERT_TRUE(meta_map(read[0], "methods"));
  EXPECT_EQ(*meta_map(read[0], "methods"), (Members{{"Close", "func() error"}, {"Read", "func([]byte) int"}}));
  ASSERT_TRUE(meta_map(read[0], "nested"));
  EXPECT_EQ(*meta_map(read[0], "nested"), (Members{{"x", ""}, {"y", ""}}));
  EXPECT_FALSE(meta_map(read[0], "kind"));
  EXPECT_EQ(text(read[0], "semanticId"), "src/a.kt->CLASS->A[in:Outer]");
  EXPECT_EQ(meta_text(read[0], "kind"), "object");
  EXPECT_EQ(meta_int(read[0], "paramCount"), 2);
  EXPECT_TRUE(meta_flag(read[0], "local"));
  EXPECT_EQ(meta_list(read[0], "interfaces"), (std::vector<std::string>{"I", "J"}));
  EXPECT_EQ(meta_int(read[0], "ratio", -1), -1);
  EXPECT_EQ(text(read[1], "name"), "run");
  EXPECT_EQ(text(read[1], "metadata"), "");
}

TEST(StreamRequest, AnswersErrorsForWhatIsNoRequest) {
  const std::vector<uint8_t> array = nlohmann::json::to_msgpack(nlohmann::json::array({1, 2}));
  const std::vector<uint8_t> no_cmd = nlohmann::json::to_msgpack({{"nodes", nlohmann::json::array()}});
  const std::vector<uint8_t> ok = nlohmann::json::to_msgpack({{"cmd", "x"}});
  const struct {
    std::string payload;
    bool throws;
    std::string error_starts;
  } cases[] = {
      {std::string(array.begin(), array.end()), false, "invalid request: not a map with \"cmd\""},
      {std::string(no_cmd.begin(), no_cmd.end()), false, "invalid request: not a map with \"cmd\""},
      {"\xc1", false, "invalid request: "},
      {std::string("\x81\xa3", 2), false, "invalid request: "},  // a map cut inside its first key
      {std::string(ok.begin(), ok.end()), true, "invalid request: handler failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload.size());
    const nlohmann::json reply = nlohmann::json::from_msgpack(
        answer_stream_request(c.payload, [&](const StreamRequest&) -> nlohmann::json {
          if (c.throws) throw std::runtime_error("handler failed");
          return nlohmann::json::array();
        }));
    EXPECT_EQ(reply["status"], "error");
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.error_starts)) << reply["error"];
  }
}

}  // namespace
}  // namespace tessary::lang
