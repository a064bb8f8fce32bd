// The live layout run and its WebSocket, and the HTTP listener under them:
// asynchronous replies, HEAD answers, the upgrade hand-over, refused origins,
// statuses for requests that cannot be read, and accepting again after
// running out of file descriptors.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <future>
#include <limits>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "http/layout_live_endpoint.h"
#include "http/live_layout.h"
#include "http/router.h"
#include "http_fixture.h"
#include "runtime/http_compression.h"

namespace quor::http {
namespace {

using namespace testing;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;

TEST(ReportChannel, LatestValueVersionsAndEnds) {
  ReportChannel channel;
  EXPECT_FALSE(channel.poll(0).report);
  bool woken = false;
  EXPECT_TRUE(channel.wake_on_change(0, [&] { woken = true; }));
  LiveLayoutReport r;
  r.iteration = 1;
  EXPECT_TRUE(channel.publish(r));
  EXPECT_TRUE(woken);
  r.iteration = 2;
  EXPECT_TRUE(channel.publish(r));  // replaces the unread report
  const auto p = channel.poll(0);
  ASSERT_TRUE(p.report);
  EXPECT_EQ(p.report->iteration, 2u);
  EXPECT_EQ(p.version, 2u);
  EXPECT_FALSE(channel.wake_on_change(0, [] {}));  // something newer is there already
  channel.close_sender();
  EXPECT_TRUE(channel.poll(0).report);  // the last report before the end
  EXPECT_TRUE(channel.poll(2).closed);
  channel.close_receiver();
  EXPECT_FALSE(channel.publish(r));
  EXPECT_EQ(pack_position(7, -1, 2), 7ull | (0xFFFFull << 32) | (2ull << 48));
  EXPECT_EQ(pack_position(0, 40000, 0), (static_cast<uint64_t>(static_cast<uint16_t>(40000)) << 32));
}

// Runs one live layout on this thread and returns its last report.
LiveLayoutReport run(DefaultDatabase& db, uint64_t max_nodes, const std::atomic<bool>& stop,
                     std::optional<std::vector<std::string>> packages = std::nullopt) {
  ReportChannel channel;
  run_live_layout(packages, db.manager(), channel, max_nodes, stop);
  EXPECT_TRUE(channel.poll(UINT64_MAX).closed);
  return channel.poll(0).report.value_or(LiveLayoutReport{});
}

TEST(LiveLayoutRun, EndsInEveryCase) {
  DefaultDatabase db;
  const std::atomic<bool> go{false};
  EXPECT_TRUE(run(db, 0, go).settled);  // nothing loaded: initial and final report only
  // Three nodes in three packages and no level with two containers: every
  // group has one member, no proposal is ever possible, the run still ends.
  db.commit({node(1, "FUNCTION", "f", "a.rs"), node(2, "FUNCTION", "g", "b.rs"), node(3, "FUNCTION", "h", "c.rs")},
            {edge(1, 2, "CALLS")});
  const auto singles = run(db, 100, go);
  EXPECT_TRUE(singles.settled);
  EXPECT_EQ(singles.iteration, 0u);
  EXPECT_EQ(singles.positions.size(), 3u);

  // Two packages of three: the run evaluates its quota and settles.
  db.commit({node(4, "FUNCTION", "i", "a.rs"), node(5, "FUNCTION", "j", "b.rs"), node(6, "FUNCTION", "k", "a.rs"),
             node(7, "FUNCTION", "l", "b.rs")},
            {edge(4, 5, "CALLS"), edge(6, 7, "CALLS")});
  const auto settled = run(db, 100, go, std::vector<std::string>{"a.rs", "b.rs"});
  EXPECT_TRUE(settled.settled);
  EXPECT_GE(settled.iteration, 6u * 3000u);
  EXPECT_EQ(settled.positions.size(), 6u);
  for (uint32_t i = 0; i < settled.positions.size(); ++i) EXPECT_EQ(settled.positions[i] & 0xFFFFFFFFu, i);

  const std::atomic<bool> stop{true};
  EXPECT_LT(run(db, 100, stop).iteration, 6u * 3000u);  // a stopped run ends after its first batch at most
}

// A listener serving the HTTP side on a private runtime.
class LiveServer {
 public:
  explicit LiveServer(const HttpState& state)
      : router_(build_router(state, runtime::UiMode{})), compressing_(*router_) {
    auto bound = runtime::HttpListener::bind(io_, 0);
    EXPECT_TRUE(bound.ok());
    listener_ = std::move(bound).value();
    listener_->start(compressing_, pool_);
  }
  ~LiveServer() { listener_->stop(); }
  uint16_t port() const { return listener_->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  runtime::IoRuntime io_{2};
  runtime::BlockingPool pool_{8};
  std::unique_ptr<runtime::HttpRouter> router_;
  runtime::CompressingRouter compressing_;
  std::unique_ptr<runtime::HttpListener> listener_;
};

bh::response<bh::string_body> fetch(const LiveServer& server, bh::verb verb, const std::string& target) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  stream.expires_after(std::chrono::seconds(20));
  bh::request<bh::empty_body> request(verb, target, 11);
  request.set(bh::field::host, server.host());
  bh::write(stream, request);
  beast::flat_buffer buffer;
  bh::response_parser<bh::string_body> parser;
  parser.skip(verb == bh::verb::head);
  bh::read(stream, buffer, parser);
  return parser.release();
}

TEST(LiveSocket, FramesOfARunThenCloseNormal) {
  DefaultDatabase db;
  db.commit({node(1, "FUNCTION", "f", "a.rs"), node(2, "FUNCTION", "g", "a.rs")}, {edge(1, 2, "CALLS")});
  LiveServer server(db.state());

  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& r) { r.set(bh::field::origin, "http://" + server.host()); }));
  ws.handshake(server.host(), "/api/layout-live?packages=a.rs");
  std::vector<std::pair<bool, std::string>> frames;
  beast::error_code ec;
  for (;;) {
    beast::flat_buffer buffer;
    ws.read(buffer, ec);
    if (ec) break;
    frames.emplace_back(ws.got_text(), beast::buffers_to_string(buffer.data()));
  }
  EXPECT_EQ(ec, websocket::error::closed);
  EXPECT_EQ(ws.reason().code, websocket::close_code::normal);
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frames.front(), std::make_pair(true, std::string(R"({"type":"started"})")));
  EXPECT_EQ(frames.back(), std::make_pair(true, std::string(R"({"type":"settled"})")));
  for (size_t i = 1; i + 1 < frames.size(); i += 2) {
    const auto progress = nlohmann::json::parse(frames[i].second);
    EXPECT_TRUE(frames[i].first);
    EXPECT_EQ(progress["type"], "progress");
    EXPECT_FALSE(frames[i + 1].first);
    EXPECT_EQ(frames[i + 1].second.size(), 16u);  // two items, eight bytes each
  }
  const auto last = nlohmann::json::parse(frames[frames.size() - 3].second);
  EXPECT_EQ(last["settled"], true);
  // Keys in byte order; the first report seen may be a later one than the
  // initial one, which a newer report can replace before it is sent.
  EXPECT_EQ(frames[1].second.rfind(R"({"cost":)", 0), 0u);
  EXPECT_NE(frames[1].second.find(R"(,"type":"progress"})"), std::string::npos);
}

// The status of an upgrade request with the given Origin.
unsigned upgrade_status(const LiveServer& server, const std::string& origin) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  stream.expires_after(std::chrono::seconds(20));
  bh::request<bh::empty_body> request(bh::verb::get, "/api/layout-live?maxNodes=0", 11);
  request.set(bh::field::host, server.host());
  request.set(bh::field::connection, "Upgrade");
  request.set(bh::field::upgrade, "websocket");
  request.set(bh::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  request.set(bh::field::sec_websocket_version, "13");
  request.set(bh::field::origin, origin);
  bh::write(stream, request);
  beast::flat_buffer buffer;
  bh::response<bh::string_body> response;
  bh::read(stream, buffer, response);
  return response.result_int();
}

TEST(LiveSocket, RefusedOriginsAndTheRunLimit) {
  DefaultDatabase db;
  LiveServer server(db.state());
  EXPECT_EQ(upgrade_status(server, "http://evil.example"), 403u);
  EXPECT_EQ(upgrade_status(server, "http://localhost:1"), 403u);
  EXPECT_EQ(upgrade_status(server, "http://" + server.host()), 101u);
  // With every run slot taken, a new session is refused before the upgrade
  // (one above the limit: the session just accepted may still end and give
  // its slot back).
  db.state().live_runs->store(kMaxLiveRuns + 1);
  EXPECT_EQ(upgrade_status(server, "http://" + server.host()), 503u);
  db.state().live_runs->store(0);
}

TEST(HttpListener, HeadAnswersAndAcceptingAfterRunningOutOfDescriptors) {
  DefaultDatabase db;
  LiveServer server(db.state());
  const auto get = fetch(server, bh::verb::get, "/api/stats");
  const auto head = fetch(server, bh::verb::head, "/api/stats");
  EXPECT_EQ(head.result(), bh::status::ok);
  EXPECT_EQ(head.body(), "");
  EXPECT_EQ(head[bh::field::content_length], std::to_string(get.body().size()));
  // Stream bodies are written from the shared text, HEAD with its length.
  db.commit({node(1, "FUNCTION", "f", "a.rs")});
  for (const char* target : {"/api/graph-stream", "/api/graph-stream?noEdges=1&noExcluded=1&maxNodes=500000"}) {
    const auto stream = fetch(server, bh::verb::get, target);
    const auto stream_head = fetch(server, bh::verb::head, target);
    EXPECT_NE(stream.body().find("\"name\":\"f\""), std::string::npos) << target;
    EXPECT_EQ(stream_head.body(), "");
    // A view built for each request ends with its build time ("elapsed"),
    // which may take another number of digits the second time: the lengths
    // agree but for that number.
    const std::string& body = stream.body();
    const size_t at = body.rfind("\"elapsed\":");
    ASSERT_NE(at, std::string::npos) << target;
    const size_t digits = body.find_first_not_of("0123456789", at + 10) - (at + 10);
    const size_t head_length = std::stoul(std::string(stream_head[bh::field::content_length]));
    EXPECT_GE(head_length, body.size() - digits + 1) << target;
    EXPECT_LE(head_length, body.size() - digits + 6) << target;
  }

  // Clients connect (the kernel queues them) while the process may open no
  // further descriptor: accepting fails, is logged, and resumes once
  // descriptors are free again.
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(std::make_unique<tcp::socket>(io));
    clients.back()->open(tcp::v4());
  }
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int probe = ::dup(0);
  ASSERT_GE(probe, 0);
  ::close(probe);
  ::testing::internal::CaptureStderr();
  struct rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(probe);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  for (auto& c : clients) c->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  // Each client now waits for an accept that fails until the limit is back.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("HTTP accept error: Too many open files (retrying in "), std::string::npos) << log;
  for (auto& c : clients) {
    bh::request<bh::empty_body> request(bh::verb::get, "/api/stats", 11);
    request.set(bh::field::host, server.host());
    bh::write(*c, request);
    beast::flat_buffer buffer;
    bh::response<bh::string_body> response;
    bh::read(*c, buffer, response);
    EXPECT_EQ(response.result(), bh::status::ok);
  }
}

// Sends `bytes` as they are (a write the server cuts short is fine) and
// reads the answer; 0 when the connection ended without one.
unsigned raw_status(const LiveServer& server, const std::string& bytes, std::string* body = nullptr) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  stream.expires_after(std::chrono::seconds(60));
  beast::error_code ec;
  asio::write(stream, asio::buffer(bytes), ec);
  beast::flat_buffer buffer;
  bh::response_parser<bh::string_body> parser;
  bh::read(stream, buffer, parser, ec);
  if (!parser.is_header_done()) return 0;
  if (body) *body = parser.get().body();
  return parser.get().result_int();
}

TEST(HttpListener, RequestsThatCannotBeReadGetAStatus) {
  DefaultDatabase db;
  LiveServer server(db.state());
  const std::string head = "GET /api/stats HTTP/1.1\r\nHost: " + server.host() + "\r\n";
  std::string many_headers;
  for (int i = 0; i < 2000; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
  struct Case {
    std::string name;
    std::string bytes;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"a 10 KB header", head + "Cookie: " + std::string(10 * 1024, 'c') + "\r\n\r\n", 431},
      {"2,000 headers", head + many_headers + "\r\n", 431},
      {"a 2 MB body", head + "Content-Length: 2097152\r\n\r\n" + std::string(2 * 1024 * 1024, 'b'), 413},
      {"conflicting lengths", head + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
      {"a length that is no number", head + "Content-Length: five\r\n\r\n", 400},
      {"no request line", "\x01\x02 nonsense\r\n\r\n", 400},
      {"a header line without a colon", head + "Broken header\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    std::string body;
    EXPECT_EQ(raw_status(server, c.bytes, &body), c.status) << c.name;
    EXPECT_FALSE(body.empty()) << c.name;
  }
  // A header just under the limit is read, and the listener still serves.
  EXPECT_EQ(raw_status(server, head + "Cookie: " + std::string(7 * 1024, 'c') + "\r\n\r\n"), 200u);
  EXPECT_EQ(fetch(server, bh::verb::get, "/api/stats").result(), bh::status::ok);
}

// Answers every request with the body the test holds, which it grows.
class GrowingRouter : public runtime::HttpRouter {
 public:
  void route(const runtime::HttpRequest&, const runtime::RequestContext&, Reply reply) override {
    runtime::HttpResponse head(bh::status::ok, 11);
    head.set(bh::field::content_type, "application/x-ndjson");
    reply(runtime::HttpReply{std::move(head), {}, nullptr, body});
  }
  std::shared_ptr<runtime::GrowingBody> body = std::make_shared<runtime::GrowingBody>();
};

class GrowingServer {
 public:
  GrowingServer() : compressing_(router_) {
    listener_ = std::move(runtime::HttpListener::bind(io_, 0)).value();
    listener_->start(compressing_, pool_);
  }
  ~GrowingServer() { listener_->stop(); }
  GrowingRouter& router() { return router_; }
  uint16_t port() const { return listener_->port(); }

 private:
  runtime::IoRuntime io_{2};
  runtime::BlockingPool pool_{2};
  GrowingRouter router_;
  runtime::CompressingRouter compressing_;
  std::unique_ptr<runtime::HttpListener> listener_;
};

// A client connection that reads a reply step by step.
struct Reading {
  asio::io_context io;
  beast::tcp_stream stream{io};
  beast::flat_buffer buffer;
  bh::response_parser<bh::string_body> parser;

  Reading(uint16_t port, bh::verb verb, unsigned version, std::string accept_encoding = "") {
    stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    stream.expires_after(std::chrono::seconds(120));
    bh::request<bh::empty_body> request(verb, "/", version);
    request.set(bh::field::host, "127.0.0.1:" + std::to_string(port));
    if (!accept_encoding.empty()) request.set(bh::field::accept_encoding, accept_encoding);
    bh::write(stream, request);
    // No limit (Beast's own "none" refuses every body of a known length).
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.skip(verb == bh::verb::head);
  }
  // Reads until the body holds at least `bytes` bytes or the reply ends.
  beast::error_code read_body(size_t bytes) {
    beast::error_code ec;
    if (!parser.is_header_done()) bh::read_header(stream, buffer, parser, ec);
    while (!ec && !parser.is_done() && parser.get().body().size() < bytes) bh::read_some(stream, buffer, parser, ec);
    return ec;
  }
};

TEST(HttpListener, GrowingBodiesAreSentAsTheyGrow) {
  const std::string first = std::string(100'000, 'a') + "\n";
  const std::string second = "{\"type\":\"done\"}\n";
  {
    // A chunked reply: the head and the first piece arrive before the body
    // is done; the connection is kept for the next request.
    GrowingServer server;
    server.router().body->append(first);
    Reading get(server.port(), bh::verb::get, 11);
    ASSERT_FALSE(get.read_body(first.size()));
    EXPECT_EQ(get.parser.get()[bh::field::transfer_encoding], "chunked");
    EXPECT_EQ(get.parser.get().body(), first);
    EXPECT_FALSE(get.parser.is_done());
    Reading head(server.port(), bh::verb::head, 11);  // waits for the whole body
    server.router().body->append(second);
    server.router().body->finish();
    ASSERT_FALSE(get.read_body(SIZE_MAX));
    EXPECT_TRUE(get.parser.is_done());
    EXPECT_EQ(get.parser.get().body(), first + second);
    ASSERT_FALSE(head.read_body(0));
    EXPECT_EQ(head.parser.get()[bh::field::content_length], std::to_string(first.size() + second.size()));
    bh::request<bh::empty_body> again(bh::verb::get, "/", 11);
    again.set(bh::field::host, "127.0.0.1:" + std::to_string(server.port()));
    bh::write(get.stream, again);
    bh::response<bh::string_body> reply;
    bh::read(get.stream, get.buffer, reply);
    EXPECT_EQ(reply.body(), first + second);
    // A body that is whole when it is asked for goes out with its length.
    EXPECT_EQ(reply[bh::field::content_length], std::to_string(first.size() + second.size()));
    EXPECT_EQ(reply.find(bh::field::transfer_encoding), reply.end());

    // HTTP/1.0 knows no chunks: the body runs to the end of the connection.
    Reading old(server.port(), bh::verb::get, 10);
    beast::error_code ec = old.read_body(SIZE_MAX);
    EXPECT_TRUE(!ec || ec == bh::error::end_of_stream) << ec.message();
    EXPECT_EQ(old.parser.get().body(), first + second);
  }
  {
    // A body that fails after its first piece is cut off: the client sees a
    // reply that did not end, not a short one.
    GrowingServer server;
    server.router().body->append(first);
    Reading get(server.port(), bh::verb::get, 11);
    ASSERT_FALSE(get.read_body(first.size()));
    server.router().body->fail();
    const beast::error_code ec = get.read_body(SIZE_MAX);
    EXPECT_TRUE(ec == bh::error::partial_message || ec == asio::error::connection_reset) << ec.message();
    EXPECT_FALSE(get.parser.is_done());
  }
  for (const char* coding : {"gzip", "br"}) {
    // Compressed once per coding as it grows; each piece is flushed, so the
    // first one can be read before the body is done.
    GrowingServer server;
    server.router().body->append(first);
    Reading early(server.port(), bh::verb::get, 11, coding);
    ASSERT_FALSE(early.read_body(1));
    EXPECT_EQ(early.parser.get()[bh::field::content_encoding], coding);
    const std::string early_bytes = early.parser.get().body();
    Reading late(server.port(), bh::verb::get, 11, coding);
    ASSERT_FALSE(late.read_body(early_bytes.size()));
    EXPECT_EQ(late.parser.get().body().substr(0, early_bytes.size()), early_bytes);  // one coder for both
    server.router().body->append(second);
    server.router().body->finish();
    ASSERT_FALSE(early.read_body(SIZE_MAX));
    ASSERT_FALSE(late.read_body(SIZE_MAX));
    EXPECT_EQ(early.parser.get().body(), late.parser.get().body());
    EXPECT_LT(early.parser.get().body().size(), 2000u) << coding;
  }
}

}  // namespace
}  // namespace quor::http
