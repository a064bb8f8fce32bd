// The shared worker library: the id rules, frames and the daemon loop, and
// the FileAnalysis JSON the orchestrator reads.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "languages/common/file_analysis.h"
#include "languages/common/frames.h"
#include "languages/common/semantic_id.h"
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

}  // namespace
}  // namespace tessary::lang
