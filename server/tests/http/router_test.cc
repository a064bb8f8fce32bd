// The route table, its guards and the UI modes, asked through the router
// directly (without a pool, handlers run at once).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "http/router.h"
#include "runtime/growing_body.h"
#include "http/static_ui.h"
#include "http/warmup.h"
#include "http_fixture.h"

namespace quor::http {
namespace {

using namespace testing;
namespace bh = boost::beast::http;
using runtime::HttpRequest;
using runtime::HttpResponse;

// Sends requests through a router built in the test process and checks status, body and header
// fields as plain strings. Most tests commit nodes to a database fixture, build a router over its
// state and call ask(), which gathers whatever form the reply takes into one Answer. Some also
// look at the caches in that shared state to tell a kept result from a rebuilt one; there the
// order of steps matters, because each commit publishes a new version and the caches are looked up
// by version. This port is handed to the router as its own, so the Host and Origin values meant to
// pass must carry it.
constexpr uint16_t kPort = 4321;

// The reply as a client reads it: a shared or growing body stands in the
// response's (a growing body read to its end, which a build on another
// thread may still have to reach).
struct Answer {
  HttpResponse response;
  // Tells only whether the reply carried an upgrade; ask() does not run it.
  bool upgrade = false;
  std::shared_ptr<const std::string> shared_body;
  // Kept beside the copied text so that tests can compare pointers: two answers holding the same
  // object were served from one build.
  std::shared_ptr<runtime::GrowingBody> growing_body;
};

// Reads pieces by index from 0, waiting for each, until a read gives something other than a piece.
// With the single piece "whole", index 0 appends it and index 1 reports Done. A failed body also
// ends the loop, but is recorded as a test failure and the text read so far is returned.
std::string whole_text(runtime::GrowingBody& body) {
  std::string text;
  for (size_t i = 0;; ++i) {
    std::promise<void> ready;
    // The callback refers to a promise that lives for one turn of the loop, so the wait has to
    // follow before that promise goes out of scope.
    body.when_ready(i, [&] { ready.set_value(); });
    ready.get_future().wait();
    const auto next = body.read(i);
    if (next.state != runtime::GrowingBody::State::Piece) {
      EXPECT_EQ(next.state, runtime::GrowingBody::State::Done) << i << " " << body.size();
      return text;
    }
    text.append(*next.piece);
  }
}

// An empty host leaves the Host header out altogether, which the guard test uses. Headers are set
// rather than inserted, so naming a field twice would keep the later value.
Answer ask(runtime::HttpRouter& router, bh::verb verb, std::string target,
           std::vector<std::pair<bh::field, std::string>> headers = {}, std::string host = "127.0.0.1:4321") {
  HttpRequest request(verb, target, 11);
  if (!host.empty()) request.set(bh::field::host, host);
  for (auto& [f, v] : headers) request.set(f, v);
  runtime::ConnectionTracker tracker;
  Answer answer;
  // The callback writes to a local by reference, and the answer is used right after route()
  // returns. That works because the handler runs inside the call; with handlers run elsewhere this
  // helper would have to wait first.
  router.route(request, runtime::RequestContext{kPort, nullptr, &tracker}, [&](runtime::HttpReply reply) {
    answer.response = std::move(reply.response);
    answer.upgrade = static_cast<bool>(reply.upgrade);
    answer.shared_body = reply.shared_body;
    answer.growing_body = reply.growing_body;
  });
  if (answer.shared_body) answer.response.body() = *answer.shared_body;
  if (answer.growing_body) answer.response.body() = whole_text(*answer.growing_body);
  return answer;
}

// Returns a marker for an absent field, so that a missing header and one with an empty value stay
// distinguishable in a comparison.
std::string field(const HttpResponse& r, bh::field f) {
  const auto it = r.find(f);
  return it == r.end() ? "<none>" : std::string(it->value());
}

TEST(Router, MethodsFallbackPreflightAndGuards) {
  DefaultDatabase db;
  auto router = build_router(db.state(), runtime::UiMode{runtime::UiMode::Kind::Embedded, {}});

  // An unknown API path still gets the cross-origin header. This request sends no Origin, so the
  // value is the server's own address with its port.
  auto missing = ask(*router, bh::verb::get, "/api/nothing");
  EXPECT_EQ(missing.response.result(), bh::status::not_found);
  EXPECT_EQ(missing.response.body(), "");
  EXPECT_EQ(field(missing.response, bh::field::access_control_allow_origin), "http://127.0.0.1:4321");

  // The node route takes exactly one non-empty segment: an empty id and a second segment both
  // match nothing. An id that contains a slash has to arrive percent-encoded.
  for (const char* path : {"/api/node/", "/api/node/a/b"})
    EXPECT_EQ(ask(*router, bh::verb::get, path).response.result(), bh::status::not_found) << path;

  // A known path with the wrong method is 405, not 404, and Allow names the methods that do work
  // there.
  auto post = ask(*router, bh::verb::post, "/api/stats");
  EXPECT_EQ(post.response.result(), bh::status::method_not_allowed);
  EXPECT_EQ(post.response.body(), "");
  EXPECT_EQ(field(post.response, bh::field::allow), "GET, HEAD");
  EXPECT_EQ(ask(*router, bh::verb::post, "/ui/").response.result(), bh::status::method_not_allowed);

  // The Origin says localhost while the Host says 127.0.0.1. Both are accepted as names of this
  // server on port 4321, and the reply echoes the Origin that was sent, not the Host.
  auto preflight = ask(*router, bh::verb::options, "/api/stats", {{bh::field::origin, "http://localhost:4321"}});
  EXPECT_EQ(preflight.response.result(), bh::status::ok);
  EXPECT_EQ(preflight.response.body(), "");
  EXPECT_EQ(field(preflight.response, bh::field::access_control_allow_origin), "http://localhost:4321");
  EXPECT_EQ(field(preflight.response, bh::field::access_control_allow_methods), "*");
  EXPECT_EQ(field(preflight.response, bh::field::access_control_allow_headers), "*");

  // Pages of other origins, and names rebound to the loopback address, are
  // refused before any handler runs.
  struct Refused {
    std::vector<std::pair<bh::field, std::string>> headers;
    std::string host;
  };
  // Each case breaks one thing. The first three have a good Host and fail on the Origin: a foreign
  // name, another port, another scheme. The last three send no Origin and fail on the Host: a
  // foreign name, another port, none at all.
  for (const auto& c : std::vector<Refused>{{{{bh::field::origin, "http://evil.example"}}, "127.0.0.1:4321"},
                                            {{{bh::field::origin, "http://127.0.0.1:9999"}}, "127.0.0.1:4321"},
                                            {{{bh::field::origin, "https://127.0.0.1:4321"}}, "127.0.0.1:4321"},
                                            {{}, "evil.example:4321"},
                                            {{}, "127.0.0.1:9999"},
                                            {{}, ""}}) {
    // OPTIONS is tried as well because preflights have an answer of their own, which must not come
    // before the guard.
    for (const auto verb : {bh::verb::get, bh::verb::options}) {
      const auto r = ask(*router, verb, "/api/stats", c.headers, c.host);
      EXPECT_EQ(r.response.result(), bh::status::forbidden) << c.host;
      // Without this header a browser also keeps the refusal's content from the page that asked.
      EXPECT_EQ(field(r.response, bh::field::access_control_allow_origin), "<none>");
    }
  }
  // The Host guard covers the UI paths too, not just the API.
  EXPECT_EQ(ask(*router, bh::verb::get, "/ui/", {}, "evil.example:4321").response.result(), bh::status::forbidden);
  // The IPv6 loopback address, in brackets, passes as both Host and Origin.
  EXPECT_EQ(ask(*router, bh::verb::get, "/api/stats", {{bh::field::origin, "http://[::1]:4321"}}, "[::1]:4321")
                .response.result(),
            bh::status::ok);
}

TEST(Router, NodeDetailsStatisticsAndQueryRefusals) {
  DefaultDatabase db;
  const u128 max = common::kU128Max;
  // One node for each case: no metadata, metadata with unsorted keys, metadata that is not JSON,
  // the largest id, and a node without type, name or file.
  db.commit({node(7, "FUNCTION", "f", "src/a.rs"), node(42, "CLASS", "c", "b.rs", R"({"b":1,"a":[2,{"d":0,"c":1}]})"),
             node(sid("-42"), "X", "hashed", "x.rs", "not json"), node(max, "X", "top", "t.rs", "{}"),
             node(sid("mod/a.rs"), std::nullopt, std::nullopt, std::nullopt)});
  auto router = build_router(db.state(), runtime::UiMode{});
  const auto details = [&](std::string id) { return ask(*router, bh::verb::get, "/api/node/" + id).response; };
  // The id is written as a string, since a 128-bit value can exceed what a JavaScript number holds
  // exactly.
  EXPECT_EQ(details("7").body(),
            R"({"exported":false,"file":"src/a.rs","id":"7","metadata":null,"name":"f","type":"FUNCTION"})");
  EXPECT_EQ(field(details("7"), bh::field::content_type), "application/json");
  // A plus sign and leading zeros do not change the number, so all three spellings reach node 42.
  for (const char* id : {"42", "+42", "0042"})
    EXPECT_EQ(nlohmann::json::parse(details(id).body())["metadata"], nlohmann::json::parse(R"({"a":[2,{"c":1,"d":0}],"b":1})"))
        << id;
  // Looks at the raw text because comparing parsed objects ignores member order. Keys come out
  // sorted at both depths, while the array keeps its order.
  EXPECT_NE(details("42").body().find(R"("metadata":{"a":[2,{"c":1,"d":0}],"b":1})"), std::string::npos);
  // A negative number is not a node id in decimal, so the text "-42" itself is turned into an id,
  // the same one sid() gave the committed node.
  EXPECT_EQ(nlohmann::json::parse(details("-42").body())["name"], "hashed");
  // Metadata that does not parse becomes null; the rest of the node is still answered.
  EXPECT_EQ(nlohmann::json::parse(details("-42").body())["metadata"], nullptr);
  // The largest 128-bit id, 2^128 - 1, is found. The next line asks for one more, which no longer
  // fits and matches no node.
  EXPECT_EQ(nlohmann::json::parse(details("340282366920938463463374607431768211455").body())["name"], "top");
  EXPECT_EQ(details("340282366920938463463374607431768211456").body(), R"({"error":"not found"})");
  // The encoded slash does not split the path, so "mod%2Fa.rs" stays one segment and is decoded to
  // "mod/a.rs" before the lookup.
  EXPECT_EQ(nlohmann::json::parse(details("mod%2Fa.rs").body())["id"], common::u128_to_decimal(sid("mod/a.rs")));
  // %FF decodes to a byte that is not UTF-8. In a path this is refused, whereas a query value gets
  // a replacement character.
  EXPECT_EQ(details("%FF").result(), bh::status::bad_request);

  const auto stats = ask(*router, bh::verb::get, "/api/stats").response;
  // Five nodes in all: one CLASS, one FUNCTION, two X, and the node without a type counted as
  // UNKNOWN.
  EXPECT_EQ(stats.body(),
            R"({"edgeCount":0,"nodeCount":5,"nodesByType":{"CLASS":1,"FUNCTION":1,"UNKNOWN":1,"X":2}})");
  db.commit({node(8, "FUNCTION", "g", "src/a.rs")});
  const auto after = ask(*router, bh::verb::get, "/api/stats").response;
  EXPECT_NE(after.body().find(R"("FUNCTION":2)"), std::string::npos);
  // The ETag names the data version: it moves with every commit, also one
  // that leaves every count unchanged (a node replaced by one of its type).
  EXPECT_NE(field(stats, bh::field::etag), "<none>");
  EXPECT_NE(field(after, bh::field::etag), field(stats, bh::field::etag));
  // Asked again with no commit between, the route must repeat the ETag, or a client could not use
  // it to recognise unchanged data.
  EXPECT_EQ(field(ask(*router, bh::verb::get, "/api/stats").response, bh::field::etag), field(after, bh::field::etag));
  db.commit({node(8, "FUNCTION", "g2", "src/a.rs")});
  const auto same_counts = ask(*router, bh::verb::get, "/api/stats").response;
  EXPECT_EQ(same_counts.body(), after.body());
  EXPECT_NE(field(same_counts, bh::field::etag), field(after, bh::field::etag));

  struct Refusal {
    std::string target;
    std::string body;
  };
  // Query faults are answered as plain text with status 400, so a client never receives the start
  // of a stream for them.
  for (const auto& c : std::vector<Refusal>{
           {"/api/graph-stream?maxNodes=abc", "Failed to deserialize query string: invalid digit found in string"},
           {"/api/graph-stream?maxNodes=1&maxNodes=2", "Failed to deserialize query string: duplicate field `maxNodes`"},
           {"/api/edges?maxNodes=-1", "Failed to deserialize query string: invalid digit found in string"}}) {
    const auto r = ask(*router, bh::verb::get, c.target).response;
    EXPECT_EQ(r.result(), bh::status::bad_request) << c.target;
    EXPECT_EQ(r.body(), c.body);
    EXPECT_EQ(field(r, bh::field::content_type), "text/plain; charset=utf-8");
  }
  const auto streamed = ask(*router, bh::verb::get, "/api/graph-stream?view=full").response;
  EXPECT_EQ(streamed.result(), bh::status::ok);
  EXPECT_EQ(field(streamed, bh::field::content_type), "application/x-ndjson");
  EXPECT_EQ(field(streamed, bh::field::cache_control), "no-cache");
  // The last line of the stream carries the totals. Six is the first five plus node 8, whose
  // second commit replaced it and added nothing.
  EXPECT_EQ(ndjson(streamed.body()).back()["nodeCount"], 6);
}

// A build of the view writes a line with "graph-stream:" to stderr, so the captured output shows
// whether a request was served from the cache or built anew.
TEST(Router, DefaultViewIsCachedPerDatabaseVersion) {
  DefaultDatabase db;
  db.commit({node(1, "FUNCTION", "f", "a.rs")});
  auto router = build_router(db.state(), runtime::UiMode{});
  const std::string view = "/api/graph-stream?noEdges=1&noExcluded=true&maxNodes=500000";
  const std::string first = ask(*router, bh::verb::get, view).response.body();
  ::testing::internal::CaptureStderr();
  // Spelled differently and with a different maxNodes, this still gets the kept body: "yes",
  // "true" and "1" mean the same, and the cache does not go by the query text.
  EXPECT_EQ(ask(*router, bh::verb::get, "/api/graph-stream?noEdges=yes&noExcluded=1&maxNodes=1000000").response.body(),
            first);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().find("graph-stream:"), std::string::npos);  // not rebuilt
  db.commit({node(2, "FUNCTION", "g", "a.rs")});
  // The count goes from 1 to 2, so the body kept for the older version was not served after the
  // commit.
  EXPECT_EQ(ndjson(ask(*router, bh::verb::get, view).response.body()).back()["nodeCount"], 2);

  // After a commit, requests that arrive together share one build: each
  // reads the body of the one build while it grows, or the same pieces,
  // kept, once it is done.
  db.commit({node(3, "FUNCTION", "h", "a.rs")});
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> clients;
  // Sized before the threads start and never grown, so each thread can write its own slot without
  // a lock.
  std::vector<Answer> answers(16);
  for (size_t i = 0; i < answers.size(); ++i) clients.emplace_back([&, i] { answers[i] = ask(*router, bh::verb::get, view); });
  for (auto& c : clients) c.join();
  const std::string log = ::testing::internal::GetCapturedStderr();
  // Equal first and last positions mean the line appears at most once. That a build did happen
  // follows from the count of 3 further down, which no earlier body could contain.
  EXPECT_EQ(log.find("graph-stream:"), log.rfind("graph-stream:")) << log;  // built once
  std::set<const void*> bodies;
  for (const Answer& a : answers) {
    ASSERT_TRUE(a.growing_body);
    EXPECT_EQ(a.response.body(), answers[0].response.body());
    // Collects addresses, not contents: sixteen answers must leave a single entry in the set.
    bodies.insert(a.growing_body.get());
  }
  EXPECT_EQ(bodies.size(), 1u);  // the growing body is the kept one
  EXPECT_EQ(ndjson(answers[0].response.body()).back()["nodeCount"], 3);
}

// A default view built from a version that a commit superseded while it was
// being built is sent whole but not kept (no later request opens that
// version), and the kept body of an older version goes too; a build of the
// version still published is kept and serves the next request.
TEST(Router, DefaultViewOfASupersededVersionIsNotKept) {
  DefaultDatabase db;
  db.commit({node(1, "FUNCTION", "f", "a.rs")});
  auto router = build_router(db.state(), runtime::UiMode{});
  const std::string target = "/api/graph-stream?noEdges=1&noExcluded=1&maxNodes=500000";
  ASSERT_EQ(ask(*router, bh::verb::get, target).response.result(), bh::status::ok);
  const std::optional<DataVersion> first = db.view().version();
  // Makes sure there is an entry to lose; otherwise the later check that it is gone would hold
  // without proving anything.
  ASSERT_NE(db.state().stream_cache->find(first), nullptr);

  db.commit({node(2, "FUNCTION", "g", "a.rs")});
  // Opening the view before the next commit leaves it on the version with two nodes. This stages a
  // build overtaken by a commit without depending on thread timing.
  const ReadView older = db.view();
  db.commit({node(3, "FUNCTION", "h", "b.rs")});
  std::shared_ptr<runtime::GrowingBody> body;
  bool built = false;
  // An empty result means no error. The callback receives the body and whether this call is the
  // one building it, as opposed to joining a build already under way.
  EXPECT_EQ(serve_default_view(db.state(), older,
                               [&](std::shared_ptr<runtime::GrowingBody> b, bool here) {
                                 body = std::move(b);
                                 built = here;
                               }),
            std::nullopt);
  ASSERT_TRUE(body && built);
  // Two nodes, not three: the build reads the version its view was opened on, even though a newer
  // one is published.
  EXPECT_EQ(ndjson(whole_text(*body)).back()["nodeCount"], 2);
  EXPECT_EQ(db.state().stream_cache->find(older.version()), nullptr);
  EXPECT_EQ(db.state().stream_cache->find(first), nullptr);

  const Answer now = ask(*router, bh::verb::get, target);
  EXPECT_EQ(ndjson(now.response.body()).back()["nodeCount"], 3);
  const auto kept = db.state().stream_cache->find(db.view().version());
  ASSERT_NE(kept, nullptr);
  // The cache holds the very object this request was given, and the repeated request below gets it
  // once more instead of a new build.
  EXPECT_EQ(kept->body, now.growing_body);
  EXPECT_EQ(ask(*router, bh::verb::get, target).growing_body, now.growing_body);
}

// A view build counts the statistics of the version it reads beside it, so
// that they are known when a commit follows: after the default view and
// after an edge stream, each of a version of its own, /api/stats of that
// version is answered from the kept count, and it is the count the route
// gives.
TEST(Router, ViewBuildsCountTheirVersionsStatistics) {
  DefaultDatabase db;
  db.commit({node(1, "FUNCTION", "f", "a.rs"), node(2, "CLASS", "C", "a.rs")}, {edge(1, 2, "CALLS")});
  auto router = build_router(db.state(), runtime::UiMode{});
  // The commit at the end of the first turn adds node 3 and moves to a new version, so the edge
  // stream starts without kept statistics, and the expected count is 2 in the first turn and 3 in
  // the second.
  for (const std::string target : {"/api/graph-stream?noEdges=1&noExcluded=1&maxNodes=500000", "/api/edges"}) {
    // With nothing kept beforehand, the entry found after the request must come from the view
    // build. For the same reason /api/stats is asked only after that lookup, as it might fill the
    // cache itself.
    EXPECT_EQ(db.state().stats_cache->find(db.view().version()), nullptr) << target;
    ASSERT_EQ(ask(*router, bh::verb::get, target).response.result(), bh::status::ok) << target;
    const auto kept = db.state().stats_cache->find(db.view().version());
    ASSERT_NE(kept, nullptr) << target;
    EXPECT_EQ(ask(*router, bh::verb::get, "/api/stats").response.body(), *kept);
    EXPECT_EQ(nlohmann::json::parse(*kept)["nodeCount"], target == "/api/edges" ? 3 : 2) << target;
    db.commit({node(3, "FUNCTION", "g", "b.rs")});
  }
}

// The statistics counted beside a default view's build run inside that
// build's turn: while every turn is taken, the build waits (its readers
// already hold the growing body) and nothing of it is counted yet.
TEST(Router, DefaultViewCountsItsStatisticsOnlyInItsTurn) {
  DefaultDatabase db;
  db.commit({node(1, "FUNCTION", "f", "a.rs"), node(2, "CLASS", "C", "a.rs")}, {edge(1, 2, "CALLS")});
  const ReadView view = db.view();
  // Takes every turn there is, so that the build started below has to wait until they are
  // released.
  for (int i = 0; i < kMaxViewBuilds; ++i) db.state().view_builds->acquire();
  std::promise<std::shared_ptr<runtime::GrowingBody>> answered;
  // Runs on another thread because the call waits for a turn, and the turns are released further
  // down on this one. Called directly, it would never return.
  auto serving = std::async(std::launch::async, [&] {
    return serve_default_view(db.state(), view, [&](std::shared_ptr<runtime::GrowingBody> body, bool built_here) {
      EXPECT_TRUE(built_here);
      answered.set_value(std::move(body));
    });
  });
  // Returns while the build is still waiting, because the body is handed out before a turn is
  // obtained.
  const auto body = answered.get_future().get();
  // Long enough for a counting that had started to have ended; it must not have.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(db.state().stats_cache->find(view.version()), nullptr);
  EXPECT_EQ(body->size(), 0u);
  // Has to come before serving.get(), which would otherwise wait for a build that cannot start.
  db.state().view_builds->release(kMaxViewBuilds);
  // Waiting for the call to end also orders the checks below: the statistics must be in the cache
  // by the time it returns.
  EXPECT_EQ(serving.get(), std::nullopt);
  ASSERT_NE(db.state().stats_cache->find(view.version()), nullptr);
  EXPECT_EQ(ndjson(whole_text(*body)).back()["nodeCount"], 2);
}

// The two JSON routes name the problem in the body, and the node route does so with status 200.
// The two stream routes fail with 500 and a longer text.
TEST(Router, ErrorsBeforeTheDefaultDatabaseIsOpen) {
  graph::DatabaseManager manager(std::filesystem::temp_directory_path());
  auto router = build_router(HttpState::create(std::nullopt, manager), runtime::UiMode{});
  EXPECT_EQ(ask(*router, bh::verb::get, "/api/stats").response.body(), R"({"error":"Database 'default' not found"})");
  EXPECT_EQ(ask(*router, bh::verb::get, "/api/node/1").response.result(), bh::status::ok);
  for (const char* path : {"/api/graph-stream", "/api/edges"}) {
    const auto r = ask(*router, bh::verb::get, path).response;
    EXPECT_EQ(r.result(), bh::status::internal_server_error) << path;
    EXPECT_EQ(r.body(), R"({"error":"default database unavailable: Database 'default' not found"})");
    EXPECT_EQ(field(r, bh::field::content_type), "application/json");
    // The no-cache header belongs to a stream that was started; an error reply goes without it.
    EXPECT_EQ(field(r, bh::field::cache_control), "<none>");
  }
}

TEST(Router, LayoutLiveRefusals) {
  DefaultDatabase db;
  auto router = build_router(db.state(), runtime::UiMode{});
  using H = std::vector<std::pair<bh::field, std::string>>;
  // A complete handshake. Connection is a list of which one item counts, and "Upgrade" and
  // "WebSocket" are recognised whatever their case.
  const H good = {{bh::field::connection, "keep-alive, Upgrade"},
                  {bh::field::upgrade, "WebSocket"},
                  {bh::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ=="},
                  {bh::field::sec_websocket_version, "13"}};
  // Copies the good headers less one, so that a case built with it fails for that single reason.
  const auto without = [&](bh::field f) {
    H h;
    for (const auto& p : good)
      if (p.first != f) h.push_back(p);
    return h;
  };
  H v8 = without(bh::field::sec_websocket_version);
  v8.emplace_back(bh::field::sec_websocket_version, "8");
  struct Case {
    bh::verb verb;
    std::string target;
    H headers;
    bh::status status;
    std::string body;
  };
  // Some cases break two rules, which fixes the order of the checks: with no headers at all the
  // Connection fault is reported, and a missing key is reported ahead of the bad maxNodes. The
  // query is judged once the handshake is complete, as the last case shows.
  for (const auto& c : std::vector<Case>{
           {bh::verb::head, "/api/layout-live", good, bh::status::method_not_allowed, "Request method must be `GET`"},
           {bh::verb::get, "/api/layout-live", {}, bh::status::bad_request, "Connection header did not include 'upgrade'"},
           {bh::verb::get, "/api/layout-live", without(bh::field::upgrade), bh::status::bad_request,
            "`Upgrade` header did not include 'websocket'"},
           {bh::verb::get, "/api/layout-live?maxNodes=x", without(bh::field::sec_websocket_key), bh::status::bad_request,
            "`Sec-WebSocket-Key` header missing"},
           {bh::verb::get, "/api/layout-live", v8, bh::status::bad_request,
            "`Sec-WebSocket-Version` header did not include '13'"},
           {bh::verb::get, "/api/layout-live?maxNodes=1.5", good, bh::status::bad_request,
            "Failed to deserialize query string: invalid digit found in string"}}) {
    const auto r = ask(*router, c.verb, c.target, c.headers);
    EXPECT_FALSE(r.upgrade);
    EXPECT_EQ(r.response.result(), c.status) << c.body;
    EXPECT_EQ(r.response.body(), c.body);
  }
  // Zero is a valid number here, so the connection is upgraded rather than refused.
  EXPECT_TRUE(ask(*router, bh::verb::get, "/api/layout-live?maxNodes=0", good).upgrade);
  // POST gets an empty body, as on the other routes, while HEAD in the table above gets a text
  // that names GET.
  EXPECT_EQ(ask(*router, bh::verb::post, "/api/layout-live", good).response.body(), "");
}

// A build that throws (out of memory, say) still ends its body, so that the
// clients reading it stop instead of waiting for a piece that never comes.
TEST(GrowingBodyEnd, EndsTheBodyHoweverTheProducerLeaves) {
  // Declared outside the try block so that it is still there to be read after the guard has been
  // destroyed.
  auto thrown = std::make_shared<runtime::GrowingBody>();
  try {
    // Unwinding destroys this guard without finish() having been called, and that is what marks
    // the body as failed.
    runtime::GrowingBodyEnd end(thrown);
    thrown->append("first");
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  // A failed body stops every reader, at whatever piece it is.
  EXPECT_EQ(thrown->read(0).state, runtime::GrowingBody::State::Failed);
  EXPECT_EQ(thrown->read(1).state, runtime::GrowingBody::State::Failed);

  auto finished = std::make_shared<runtime::GrowingBody>();
  {
    // The inner scope ends the guard before the checks. Since finish() was called, its end leaves
    // the body Done instead of Failed.
    runtime::GrowingBodyEnd end(finished);
    finished->append("whole");
    end.finish();
  }
  // The one piece has index 0, so index 1 is just past the end and reports Done.
  EXPECT_EQ(finished->read(1).state, runtime::GrowingBody::State::Done);
  EXPECT_EQ(whole_text(*finished), "whole");
}

TEST(StaticUi, EmbeddedPlaceholderAndModes) {
  DefaultDatabase db;
  auto embedded = build_router(db.state(), runtime::UiMode{runtime::UiMode::Kind::Embedded, {}});
  // The normal build embeds the code map of ui/; a build configured to
  // leave it out embeds the placeholder, which names how to get the map.
  const auto index = static_ui::lookup_embedded("index.html");
  ASSERT_TRUE(index);
  // Which branch runs depends on how the tested binary was configured, so one build exercises just
  // one of them.
  if (static_ui::embedded_kind() == "map") {
    EXPECT_NE(index->bytes.find("<title>Tessary code map</title>"), std::string::npos);
    const auto script = ask(*embedded, bh::verb::get, "/ui/js/main.js").response;
    EXPECT_EQ(field(script, bh::field::content_type), "application/javascript; charset=utf-8");
    EXPECT_EQ(field(script, bh::field::cache_control), "no-cache");
    EXPECT_NE(script.body().find("/api/graph-stream"), std::string::npos);
  } else if (static_ui::embedded_kind() == "placeholder") {
    EXPECT_NE(index->bytes.find("<title>Tessary UI not built</title>"), std::string::npos);
    EXPECT_NE(index->bytes.find("\xE2\x9A\xA0 UI bundle not built"), std::string::npos);
    EXPECT_NE(index->bytes.find("QUOR_EMBED_UI"), std::string::npos);
    EXPECT_EQ(index->bytes.find("--features=ui"), std::string::npos);
  }
  // In embedded mode a path that names no embedded file gets the index page with status 200, even
  // one that looks like a script. Paths handled inside the page thus survive a reload; directory
  // mode answers 404 for a missing file instead.
  for (const char* path : {"/ui", "/ui/", "/ui/index.html", "/ui/graph/settings", "/ui/assets/app.js", "/ui//x"}) {
    const auto r = ask(*embedded, bh::verb::get, path).response;
    EXPECT_EQ(r.result(), bh::status::ok) << path;
    EXPECT_EQ(r.body(), index->bytes) << path;
    EXPECT_EQ(field(r, bh::field::cache_control), "no-cache");
    EXPECT_EQ(field(r, bh::field::content_type), "text/html; charset=utf-8");
    // UI pages go without the cross-origin header that API replies carry.
    EXPECT_EQ(field(r, bh::field::access_control_allow_origin), "<none>");
  }
  auto disabled = build_router(db.state(), runtime::UiMode{runtime::UiMode::Kind::Disabled, {}});
  EXPECT_EQ(ask(*disabled, bh::verb::get, "/ui/").response.result(), bh::status::not_found);

  struct Type {
    const char* path;
    const char* type;
  };
  // The extension is compared with its case, so "APP.JS" gets the general binary type, just like a
  // name without an extension.
  for (const auto& t : std::vector<Type>{{"a/app.js", "application/javascript; charset=utf-8"},
                                         {"x.woff2", "font/woff2"},
                                         {"APP.JS", "application/octet-stream"},
                                         {"README", "application/octet-stream"},
                                         {"logo.svg", "image/svg+xml"}})
    EXPECT_EQ(static_ui::content_type_for(t.path), t.type) << t.path;
  EXPECT_TRUE(static_ui::lookup_embedded("index.html"));
  // Taken as separators, the backslashes would lead back to index.html; the lookup must find
  // nothing.
  EXPECT_TRUE(static_ui::lookup_embedded("index\\..\\index.html") == std::nullopt);
}

TEST(StaticUi, DirectoryModeStaysInsideItsDirectory) {
  TempDir dir;
  const auto root = dir.path() / "site";
  std::filesystem::create_directories(root / "sub");
  std::ofstream(root / "index.html") << "<p>root</p>";
  std::ofstream(root / "sub" / "index.html") << "<p>sub</p>";
  std::ofstream(root / "app.js") << "let x = 1;";
  std::ofstream(dir.path() / "secret.txt") << "secret";
  // Both links sit inside the served directory by name but lead out of it: this one to a file, the
  // next to the parent directory. Checking the path text alone would let them through.
  std::filesystem::create_symlink(dir.path() / "secret.txt", root / "link.txt");
  std::filesystem::create_symlink(dir.path(), root / "up");
  DefaultDatabase db;
  auto router = build_router(db.state(), runtime::UiMode{runtime::UiMode::Kind::Directory, root});
  struct Case {
    std::string path;
    bh::status status;
    std::string body;
  };
  // Percent escapes are decoded before the lookup: %61 is "a", so "%61pp.js" finds app.js, and
  // %2e%2e is "..", refused like the plain form. Everything that leads outside gets the same empty
  // 404 as a missing file.
  for (const auto& c : std::vector<Case>{{"/ui", bh::status::ok, "<p>root</p>"},
                                         {"/ui/", bh::status::ok, "<p>root</p>"},
                                         {"/ui/sub/", bh::status::ok, "<p>sub</p>"},
                                         {"/ui/app.js", bh::status::ok, "let x = 1;"},
                                         {"/ui/%61pp.js", bh::status::ok, "let x = 1;"},
                                         {"/ui/missing.js", bh::status::not_found, ""},
                                         {"/ui/../secret.txt", bh::status::not_found, ""},
                                         {"/ui/%2e%2e/secret.txt", bh::status::not_found, ""},
                                         {"/ui/link.txt", bh::status::not_found, ""},
                                         {"/ui/up/secret.txt", bh::status::not_found, ""},
                                         {"/ui/sub", bh::status::temporary_redirect, ""}}) {
    const auto r = ask(*router, bh::verb::get, c.path).response;
    EXPECT_EQ(r.result(), c.status) << c.path;
    EXPECT_EQ(r.body(), c.body) << c.path;
  }
  // The redirect adds the final slash, so that relative links in the page resolve below /ui/sub/
  // and not below /ui/.
  EXPECT_EQ(field(ask(*router, bh::verb::get, "/ui/sub").response, bh::field::location), "/ui/sub/");
  EXPECT_EQ(field(ask(*router, bh::verb::get, "/ui/app.js").response, bh::field::content_type),
            "application/javascript; charset=utf-8");
}

TEST(StaticUi, DirectoryModeNeverWaitsOnAFifo) {
  // Opening a FIFO for reading waits for a writer; the request must be
  // answered 404 at once instead.
  TempDir dir;
  // Stops the test if the pipe cannot be made, because a missing file would also give 404 and
  // prove nothing.
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  // The index is a pipe as well, since "/ui" and "/ui/" open the index and not a file named in the
  // path.
  ASSERT_EQ(::mkfifo((dir.path() / "index.html").c_str(), 0600), 0);
  DefaultDatabase db;
  auto router = build_router(db.state(), runtime::UiMode{runtime::UiMode::Kind::Directory, dir.path()});
  for (const char* path : {"/ui/pipe", "/ui/", "/ui"}) {
    std::promise<unsigned> answered;
    auto status = answered.get_future();
    // Detached, because joining a stuck thread, or destroying a future from std::async, would
    // block and the time limit below could never report anything.
    std::thread([&router, &answered, path] { answered.set_value(ask(*router, bh::verb::get, path).response.result_int()); })
        .detach();
    // The limit matters only when the request is stuck; an answer ends the wait at once.
    if (status.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      // Let the stuck open return before the test's objects go away.
      std::ofstream(dir.path() / (std::string(path) == "/ui/pipe" ? "pipe" : "index.html")) << "";
      // The detached thread refers to the router and the promise, and FAIL() leaves the test, so
      // the thread has to have answered before that.
      status.wait();
      FAIL() << path << " waited on the FIFO";
    }
    EXPECT_EQ(status.get(), 404u) << path;
  }
}

}  // namespace
}  // namespace quor::http
