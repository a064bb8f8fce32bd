/*
 * Runs WebSocket sessions end to end over loopback: a blocking client sends MessagePack requests
 * to a live listener, whose sessions hand them to a dispatcher double. The fixture builds a fresh
 * listener, dispatcher, metrics and shutdown recorder for each test, so counts start at zero.
 * Tests judge a session by its replies and by what the double and the shutdown hooks recorded.
 * Those records are written on other threads, so a test first waits for a reply or polls with a
 * limit before it checks them. The origin and host rules are also checked directly, without a
 * socket.
 */
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/ws_listener.h"
#include "runtime/ws_origin.h"
#include "test_dispatcher.h"

namespace quor::runtime {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using asio::ip::tcp;
using nlohmann::json;
using testing::TestDispatcher;

// A blocking WebSocket client; every read gives up after 10 s.
class WsClient {
 public:
  // Connects and upgrades without throwing; tests look at open() afterwards. If the TCP connect
  // itself fails, handshake_error_ stays empty, so a check for upgrade_declined can't mistake an
  // unreachable server for a refusal.
  WsClient(uint16_t port, std::optional<std::string> origin = std::nullopt, std::optional<std::string> host = {})
      : ws_(io_) {
    beast::error_code ec;
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return;
    timeval tv{10, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // Must be installed before the handshake, which is when it runs. Without an origin the header
    // is left out altogether, which the server treats differently from an empty one.
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
      if (origin) request.set(http::field::origin, *origin);
    }));
    // Only the Host header changes with `host`; the connection still goes to 127.0.0.1.
    ws_.handshake(response_, host.value_or("127.0.0.1:" + std::to_string(port)), "/", ec);
    open_ = !ec;
    handshake_error_ = ec;
    ws_.binary(true);
  }
  bool open() const { return open_; }
  // upgrade_declined when the server answered with a refusal.
  beast::error_code handshake_error() const { return handshake_error_; }

  void send(const json& request) {
    const auto bytes = json::to_msgpack(request);
    ws_.binary(true);
    ws_.write(asio::buffer(bytes.data(), bytes.size()));
  }
  // Switches back to binary afterwards, because send_binary relies on the mode already being set.
  void send_text(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
    ws_.binary(true);
  }
  void send_binary(const std::string& bytes) { ws_.write(asio::buffer(bytes)); }
  // Reads one whole message into a fresh buffer; none on any read error, a closed connection
  // included.
  std::optional<json> receive() {
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    const std::string text = beast::buffers_to_string(buffer.data());
    return json::from_msgpack(text.begin(), text.end());
  }
  // Performs the closing handshake, whereas drop() cuts the TCP connection with no close frame.
  void close() {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  void drop() {
    beast::error_code ec;
    ws_.next_layer().close(ec);
  }

 private:
  // Declared before ws_, which is built on it and must be destroyed first.
  asio::io_context io_;
  websocket::stream<tcp::socket> ws_;
  websocket::response_type response_;
  bool open_ = false;
  beast::error_code handshake_error_;
};

// Member order matters: context_ is built from the dispatcher, coordinator and metrics above it,
// and listener_, declared after everything it was started with, is destroyed before them.
class WsSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port; port() then tells the clients which one.
    auto bound = WsListener::bind(runtime_, 0);
    ASSERT_TRUE(bound.ok()) << bound.error();
    listener_ = std::move(bound).value();
    WsSessionSettings settings;
    // Short, so that the test with a client that stops reading ends quickly.
    settings.write_timeout = std::chrono::milliseconds(300);
    settings.page_port = 3333;
    listener_->start(context_, counter_, pool_, settings);
    port_ = listener_->port();
  }
  void TearDown() override { listener_->stop(); }

  // Returns a copy taken under the lock, since the hooks may append while a test polls.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> l(events_mutex_);
    return events_;
  }

  TestDispatcher dispatcher_;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
  // The hooks only note their calls, so a shutdown request doesn't end the test process.
  ShutdownCoordinator shutdown_{ShutdownHooks{
      [this] {
        std::lock_guard<std::mutex> l(events_mutex_);
        events_.push_back("flush");
      },
      [this](int status) {
        std::lock_guard<std::mutex> l(events_mutex_);
        events_.push_back("exit " + std::to_string(status));
      }}};
  ServerMetrics metrics_;
  SessionContext context_{dispatcher_, shutdown_, &metrics_};
  ClientCounter counter_;
  IoRuntime runtime_{2};
  BlockingPool pool_{8};
  std::unique_ptr<WsListener> listener_;
  uint16_t port_ = 0;
};

TEST(WsHandshakeChecks, OriginAndHost) {
  // The listener is on 7474, the server's HTTP pages on 3333.
  struct Case {
    std::optional<std::string> origin;
    std::string host;
    bool allowed;
  };
  // Host must be a loopback name, in any case, with the listener's port 7474. An Origin, if sent,
  // must be http, a loopback name and exactly port 3333, with no path. "null" and "" count as an
  // Origin that was sent and are refused, unlike nullopt.
  const std::vector<Case> cases = {
      {std::nullopt, "127.0.0.1:7474", true},
      {std::nullopt, "localhost:7474", true},
      {std::nullopt, "[::1]:7474", true},
      {std::nullopt, "LOCALHOST:7474", true},
      {"http://localhost:3333", "127.0.0.1:7474", true},
      {"http://127.0.0.1:3333", "127.0.0.1:7474", true},
      {"HTTP://[::1]:3333", "127.0.0.1:7474", true},
      // Other local pages: another port, no port, another scheme.
      {"http://127.0.0.1:3334", "127.0.0.1:7474", false},
      {"http://localhost:7474", "127.0.0.1:7474", false},
      {"https://127.0.0.1:3333", "127.0.0.1:7474", false},
      {"http://[::1]:8080", "127.0.0.1:7474", false},
      {"HTTP://LocalHost", "127.0.0.1:7474", false},
      {"http://evil.example", "127.0.0.1:7474", false},
      {"http://evil.example:3333", "127.0.0.1:7474", false},
      {"null", "127.0.0.1:7474", false},
      {"", "127.0.0.1:7474", false},
      {"http://localhost.evil.example:3333", "127.0.0.1:7474", false},
      {"http://127.0.0.1:3333/path", "127.0.0.1:7474", false},
      {"http://localhost:", "127.0.0.1:7474", false},
      {"http://localhost:3333", "evil.example:7474", false},
      {std::nullopt, "evil.example:7474", false},
      {std::nullopt, "127.0.0.1:7475", false},
      {std::nullopt, "127.0.0.1", false},
      {std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("<none>") + " / " + c.host);
    std::optional<std::string_view> origin;
    if (c.origin) origin = *c.origin;
    EXPECT_EQ(!handshake_refusal(origin, c.host, 7474, 3333).has_value(), c.allowed);
    // Without an HTTP listener no page is the server's own.
    EXPECT_EQ(!handshake_refusal(origin, c.host, 7474, std::nullopt).has_value(), c.allowed && !c.origin);
  }
  // A missing Host is refused even when there is no Origin.
  EXPECT_TRUE(handshake_refusal(std::nullopt, std::nullopt, 7474, 3333).has_value());
  // The default port is left out of an Origin.
  EXPECT_FALSE(handshake_refusal("http://127.0.0.1", "127.0.0.1:7474", 7474, 80).has_value());
  // No port means 80, which is not the page port 3333.
  EXPECT_TRUE(handshake_refusal("http://127.0.0.1", "127.0.0.1:7474", 7474, 3333).has_value());
}

TEST_F(WsSessionTest, AnswersBinaryRequestsAndRefusesForeignPages) {
  WsClient local(port_, "http://localhost:3333");
  ASSERT_TRUE(local.open());
  local.send({{"requestId", "a"}, {"cmd", "ping"}});
  auto r = local.receive();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["requestId"], "a");
  EXPECT_EQ((*r)["pong"], true);

  WsClient foreign(port_, "http://evil.example");
  EXPECT_FALSE(foreign.open());
  EXPECT_EQ(foreign.handshake_error(), websocket::error::upgrade_declined);
  WsClient other_port(port_, "http://localhost:3334");  // a page on another local port
  EXPECT_FALSE(other_port.open());
  EXPECT_EQ(other_port.handshake_error(), websocket::error::upgrade_declined);
  // Sends no Origin, so only the Host check can refuse it.
  WsClient rebound(port_, std::nullopt, "attacker.example:" + std::to_string(port_));
  EXPECT_FALSE(rebound.open());
  EXPECT_EQ(rebound.handshake_error(), websocket::error::upgrade_declined);
  EXPECT_EQ(dispatcher_.attached.load(), 0);  // no database is attached by the session
}

TEST_F(WsSessionTest, TextIgnoredEmptyBinaryRefusedIdleCancelAcknowledged) {
  WsClient c(port_);
  ASSERT_TRUE(c.open());
  c.send_text("hello?");
  c.send_binary("");
  // The repeated key collapses into one member of the JSON object. No query is running, yet the
  // cancel is still acknowledged.
  c.send({{"requestId", "c"}, {"cmd", "cancelQuery"}, {"requestId", "c"}});
  // Streaming would yield ids counting up from 0; the single "unstreamed" node shows that
  // handle_request answered.
  c.send({{"cmd", "queryNodes"}, {"query", {{"nodeType", "1000"}}}});
  // The initializers run left to right, so the names follow the order of the replies. The text
  // message gets none, which makes the first reply the one to the empty binary message.
  auto invalid = c.receive(), ack = c.receive(), nodes = c.receive();
  ASSERT_TRUE(invalid && ack && nodes);
  EXPECT_EQ((*invalid)["error"].get<std::string>().rfind("Invalid request: ", 0), 0u);
  // An empty payload has no id to echo.
  EXPECT_FALSE(invalid->contains("requestId"));
  EXPECT_EQ((*ack)["ok"], true);
  EXPECT_EQ((*ack)["requestId"], "c");
  EXPECT_EQ((*nodes)["nodes"][0]["id"], "unstreamed");  // never streamed over the WebSocket
}

TEST_F(WsSessionTest, CancelWhileRunningIsAcknowledgedFirstAndOthersAreRefused) {
  WsClient c(port_);
  ASSERT_TRUE(c.open());
  c.send({{"requestId", "q"}, {"cmd", "datalogQuery"}, {"query", "wait-cancel"}});
  // Gives the query time to start; the ping is refused only while it runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  c.send({{"requestId", "busy"}, {"cmd", "ping"}});
  c.send({{"requestId", "k"}, {"cmd", "cancelQuery"}, {"requestId", "k"}});
  auto busy = c.receive(), ack = c.receive(), reply = c.receive();
  ASSERT_TRUE(busy && ack && reply);
  EXPECT_EQ((*busy)["requestId"], "busy");
  EXPECT_EQ((*busy)["error"], "Request refused: another request is still running on this connection");
  EXPECT_EQ((*ack)["requestId"], "k");
  EXPECT_EQ((*ack)["ok"], true);
  EXPECT_EQ((*reply)["requestId"], "q");
  EXPECT_EQ((*reply)["error"], "Query cancelled by client");
  c.send({{"requestId", "after"}, {"cmd", "ping"}});
  auto after = c.receive();
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)["requestId"], "after");
  // run_query records its outcome before it returns, so the entry is there once the reply has
  // arrived.
  ASSERT_EQ(dispatcher_.outcomes.size(), 1u);
  EXPECT_EQ(dispatcher_.outcomes[0], "cancelled");
  const auto s = metrics_.snapshot();
  EXPECT_EQ(s.cancelled_count, 1u);
  // Four requests were sent, but only two are counted.
  EXPECT_EQ(s.query_count, 2u);
}

TEST_F(WsSessionTest, AFailingHandlerIsAnsweredWithAnErrorAndTheSessionGoesOn) {
  WsClient c(port_);
  ASSERT_TRUE(c.open());
  // The double throws a runtime_error for this text; its message must come back after "Internal
  // error: ".
  c.send({{"requestId", "t"}, {"cmd", "datalogQuery"}, {"query", "throw"}});
  auto failed = c.receive();
  ASSERT_TRUE(failed);
  EXPECT_EQ((*failed)["requestId"], "t");
  EXPECT_EQ((*failed)["error"], "Internal error: handler failed");
  c.send({{"requestId", "next"}, {"cmd", "ping"}});
  auto next = c.receive();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)["requestId"], "next");
}

TEST_F(WsSessionTest, ClosingDuringAQueryRaisesItsCancelFlag) {
  {
    WsClient c(port_);
    ASSERT_TRUE(c.open());
    c.send({{"cmd", "datalogQuery"}, {"query", "wait-cancel"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    c.drop();
  }
  // Waits for both the outcome and the release. Without the flag the query would run its full 10 s
  // and record "not-cancelled".
  ASSERT_TRUE(dispatcher_.wait_for([&] { return !dispatcher_.outcomes.empty() && dispatcher_.released == 1; }));
  EXPECT_EQ(dispatcher_.outcomes[0], "cancelled");
}

TEST_F(WsSessionTest, StateCarriesOverBetweenRequests) {
  WsClient c(port_);
  ASSERT_TRUE(c.open());
  c.send({{"cmd", "beginBatch"}});
  auto first = c.receive();
  c.send({{"cmd", "beginBatch"}});
  auto second = c.receive();
  ASSERT_TRUE(first && second);
  // The open batch lives in the connection's state, so the second request meets the id that the
  // first one set.
  EXPECT_EQ((*second)["error"], "Batch already in progress: " + (*first)["batchId"].get<std::string>());
  c.close();
  EXPECT_TRUE(dispatcher_.wait_for([&] { return dispatcher_.released == 1; }));
}

TEST_F(WsSessionTest, ShutdownIsAnsweredThenFlushesAndExits) {
  WsClient c(port_);
  ASSERT_TRUE(c.open());
  c.send({{"requestId", "s"}, {"cmd", "shutdown"}});
  auto r = c.receive();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["ok"], true);
  // The reply comes before the hooks have run, so this polls for up to 500 x 10 ms = 5 s.
  for (int i = 0; i < 500 && events().size() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(events(), (std::vector<std::string>{"flush", "exit 0"}));
}

TEST_F(WsSessionTest, AClientThatStopsReadingIsDroppedAfterTheWriteLimit) {
  WsClient c(port_);
  ASSERT_TRUE(c.open());
  ::testing::internal::CaptureStderr();
  // The 32 MiB reply is never read, so it fills the socket buffers and the server's write stalls
  // until the 300 ms limit.
  c.send({{"cmd", "datalogQuery"}, {"query", "huge"}});
  const bool ended = dispatcher_.wait_for([&] { return dispatcher_.released == 1; });
  // Taken before the assertion, which could return early and leave stderr captured.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  // The limit is printed in whole seconds, so 300 ms shows as 0s. The client number is 1 because
  // each test has its own counter.
  EXPECT_NE(err.find("[quor-server] WebSocket client 1 write timeout (0s) - closing connection"), std::string::npos)
      << err.substr(0, 2000);
}

}  // namespace
}  // namespace quor::runtime
