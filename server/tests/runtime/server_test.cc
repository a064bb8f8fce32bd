/*
 * Starts a whole Server on real sockets and follows it through start-up, warm-up and both ways of
 * shutting down. The hooks in ServerDeps append to a shared event list instead of flushing or
 * ending the process, so a test can wait for the server and then compare the order of events. A
 * signal removes the files the server made, while the shutdown command leaves them in place. The
 * remaining tests cover the atomic port file, a slow or failing warm-up and a port that is already
 * taken.
 */
#include "runtime/server.h"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "test_dispatcher.h"
#include "unix_client.h"

namespace quor::runtime {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;
using testing::TestDispatcher;
using testing::UnixClient;

// A file that cannot be opened yields an empty text, so a comparison with the expected content
// fails without an exception.
std::string read_file_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Holds everything one server needs. The hooks capture this fixture and can run on the server's
// threads, so events_ is touched under mutex_ alone, and the server must be gone before the other
// members are.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The short directory name keeps the socket path well within the length limit of a Unix socket
    // address.
    char pattern[] = "/tmp/rtsrvXXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    options_.db_path = dir_ / "proj" / ".quor" / "graph.quor";
    options_.socket_path = (dir_ / "quor.sock").string();
    options_.data_dir = dir_ / "data";
    options_.root = dir_ / "proj";
  }
  void TearDown() override {
    // The server goes first: it still uses files in this directory and hooks that point into the
    // fixture.
    server_.reset();
    fs::remove_all(dir_);
  }

  // Builds dependencies whose exit hook merely records the status, so the test program outlives a
  // shutdown. Signal handlers are off unless asked for, because they apply to the whole process. A
  // test that needs another hook sets it between deps() and start().
  ServerDeps deps(bool signals = false) {
    ServerDeps d{dispatcher_, nullptr, {}};
    d.hooks.flush_databases = [this] { record("flush"); };
    d.hooks.after_socket_bound = [this] { record("after-bind"); };
    d.hooks.exit_process = [this](int status) { record("exit " + std::to_string(status)); };
    d.install_signal_handlers = signals;
    d.shard_registry_dir = dir_ / "shards";
    d.io_threads = 2;
    return d;
  }
  void start(ServerDeps d) {
    auto started = Server::start(options_, std::move(d));
    ASSERT_TRUE(started.ok()) << started.error().lines.front();
    server_ = std::move(started).value();
  }
  void record(std::string event) {
    std::lock_guard<std::mutex> l(mutex_);
    events_.push_back(std::move(event));
  }
  // Returns a copy taken under the lock, so the caller can compare it while the server goes on
  // recording.
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> l(mutex_);
    return events_;
  }

  fs::path dir_;
  ServerOptions options_;
  TestDispatcher dispatcher_;
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::unique_ptr<Server> server_;
};

// Sends one blocking HTTP/1.1 request (version 11) over a new connection. A failure to connect,
// write or read throws, which fails the calling test.
unsigned http_get_status(uint16_t port, const std::string& target) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  stream.expires_after(std::chrono::seconds(10));
  http::request<http::empty_body> request(http::verb::get, target, 11);
  request.set(http::field::host, "127.0.0.1");
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  return response.result_int();
}

TEST_F(ServerTest, StartsEveryListenerAndSignalCleansUp) {
  options_.ws_port = 0;  // the system picks; the command line never gives 0
  options_.http_port = 0;
  options_.federate = true;
  auto d = deps(/*signals=*/true);
  // An empty optional from the warm-up hook means success; a text would be the reason for a
  // failure.
  d.hooks.warm_up_http = [this]() -> std::optional<std::string> {
    record("warm-up");
    return std::nullopt;
  };
  start(std::move(d));
  // start() can return before the warm-up ends, so the event list is complete only after this
  // wait.
  server_->wait_for_warm_up();
  EXPECT_EQ(events(), (std::vector<std::string>{"after-bind", "warm-up"}));

  ASSERT_TRUE(server_->http_port());
  EXPECT_EQ(read_file_text(server_->port_file()), std::to_string(*server_->http_port()));
  EXPECT_EQ(server_->port_file(), dir_ / "data" / "quor-http.port");
  EXPECT_EQ(http_get_status(*server_->http_port(), "/api/stats"), 404u);
  ASSERT_TRUE(server_->registration());
  EXPECT_EQ(server_->registration()->parent_path(), dir_ / "shards");

  // Socket and WebSocket connections share one client counter.
  UnixClient a(options_.socket_path), b(options_.socket_path);
  // A batch id contains the client's number. The two socket clients take 1 and 2, so the WebSocket
  // client below must get an id beginning with "batch-3-".
  a.send({{"cmd", "beginBatch"}});
  ASSERT_TRUE(a.receive());
  b.send({{"cmd", "beginBatch"}});
  ASSERT_TRUE(b.receive());
  {
    asio::io_context io;
    beast::websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), *server_->ws_port()));
    ws.handshake("127.0.0.1:" + std::to_string(*server_->ws_port()), "/");
    const auto request = nlohmann::json::to_msgpack({{"cmd", "beginBatch"}});
    // A WebSocket message carries its own length, so the MessagePack bytes go out without the
    // length header used on the Unix socket.
    ws.binary(true);
    ws.write(asio::buffer(request.data(), request.size()));
    beast::flat_buffer buffer;
    ws.read(buffer);
    const std::string bytes = beast::buffers_to_string(buffer.data());
    const auto reply = nlohmann::json::from_msgpack(bytes.begin(), bytes.end());
    EXPECT_EQ(reply["batchId"].get<std::string>().rfind("batch-3-", 0), 0u);
    ws.close(beast::websocket::close_code::normal);
  }

  // raise runs the installed handler in this thread, but flush and exit follow separately, so
  // wait() must come before the events are compared. Without a handler the signal would end the
  // test program.
  ASSERT_EQ(::raise(SIGTERM), 0);
  server_->wait();
  EXPECT_EQ(events(), (std::vector<std::string>{"after-bind", "warm-up", "flush", "exit 0"}));
  EXPECT_FALSE(fs::exists(options_.socket_path));
  EXPECT_FALSE(fs::exists(server_->port_file()));
  EXPECT_FALSE(fs::exists(*server_->registration()));
  server_->stop();
  // The previous SIGTERM disposition is back once the server is gone.
  struct sigaction current {};
  ::sigaction(SIGTERM, nullptr, &current);
  // A null new action makes sigaction report the current handler without changing it.
  EXPECT_EQ(current.sa_handler, SIG_DFL);
}

// A client polling for the port file finds no file or the whole port while
// the server writes it, never an empty or cut one; no temporary is left.
TEST_F(ServerTest, ThePortFileIsReadWholeOrNotAtAll) {
  const fs::path file = dir_ / "data" / "quor-http.port";
  std::atomic<bool> writing{true};
  // Filled by the reader thread alone and looked at after join, so it needs no lock.
  std::vector<std::string> seen_wrong;
  std::thread reader([&] {
    while (writing.load()) {
      std::ifstream in(file);
      if (!in) continue;
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // The two ports differ in length, which exposes an overwrite in place: 8001 written over
      // 65001 would leave "80011" for a moment.
      if (text != "8001" && text != "65001") seen_wrong.push_back(text);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    // The first call also has to create the data directory, since SetUp makes only its parent. The
    // last round has i = 1999, which is odd, so 65001 is the final content.
    ASSERT_EQ(write_port_file(file, i % 2 == 0 ? 8001 : 65001), std::nullopt);
  }
  writing = false;
  reader.join();
  // The message is evaluated only on failure, so front() is never called on an empty list.
  EXPECT_TRUE(seen_wrong.empty()) << seen_wrong.size() << " reads, the first '" << seen_wrong.front() << "'";
  EXPECT_EQ(read_file_text(file), "65001");
  // The appended suffix changes a copy of the path; file itself stays as it is.
  EXPECT_FALSE(fs::exists(fs::path(file) += ".tmp"));
}

TEST_F(ServerTest, ShutdownCommandFlushesAndKeepsTheFiles) {
  options_.http_port = 0;
  start(deps());
  UnixClient c(options_.socket_path);
  c.send({{"cmd", "shutdown"}});
  ASSERT_TRUE(c.receive());
  server_->wait();
  EXPECT_EQ(events(), (std::vector<std::string>{"after-bind", "flush", "exit 0"}));
  EXPECT_TRUE(fs::exists(options_.socket_path));
  EXPECT_TRUE(fs::exists(server_->port_file()));
  // Copied out before stop(), for the connection attempt afterwards.
  const uint16_t http_port = *server_->http_port();
  server_->stop();
  // The socket file is still there, but with no listener behind it the connection is refused.
  EXPECT_FALSE(UnixClient(options_.socket_path).connected());
  asio::io_context io;
  tcp::socket probe(io);
  boost::system::error_code ec;
  probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), http_port), ec);
  EXPECT_TRUE(ec);  // the HTTP listener is closed too
}

TEST_F(ServerTest, HttpServesWhileTheWarmUpRuns) {
  options_.http_port = 0;
  auto d = deps();
  std::promise<void> release;
  // A shared future can be copied into the hook; a plain one could only be moved. The hook blocks
  // on it until the test has had its HTTP answer.
  auto released = release.get_future().share();
  d.hooks.warm_up_http = [released]() -> std::optional<std::string> {
    released.wait();
    return std::nullopt;
  };
  ::testing::internal::CaptureStderr();
  start(std::move(d));
  // The port is open and answers although the warm-up has not ended.
  EXPECT_EQ(http_get_status(*server_->http_port(), "/"), 404u);
  release.set_value();
  server_->wait_for_warm_up();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_LT(err.find("[quor-server] HTTP listening on port"), err.find("[quor-server] warmup complete in"));
}

TEST_F(ServerTest, FailedWarmUpStillStartsHttp) {
  options_.http_port = 0;
  auto d = deps();
  // A returned text reports a failed warm-up. It is logged, and HTTP keeps serving.
  d.hooks.warm_up_http = []() -> std::optional<std::string> { return "cache exploded"; };
  ::testing::internal::CaptureStderr();
  start(std::move(d));
  server_->wait_for_warm_up();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[quor-server] warmup task failed: cache exploded (HTTP is serving already)\n"),
            std::string::npos);
  EXPECT_NE(err.find("[quor-server] HTTP listening on port " + std::to_string(*server_->http_port())),
            std::string::npos);
  EXPECT_EQ(http_get_status(*server_->http_port(), "/"), 404u);
}

TEST_F(ServerTest, BusyWebSocketPortFailsStartUp) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor stays open for the whole test, so the
  // server's own bind to that port must fail.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  options_.ws_port = taken.local_endpoint().port();
  ::testing::internal::CaptureStderr();
  // Server::start is called directly because the fixture's start() requires success.
  auto started = Server::start(options_, deps());
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(started.ok());
  ASSERT_EQ(started.error().lines.size(), 2u);
  EXPECT_EQ(started.error().lines[0], fmt::format("ERROR: Failed to bind WebSocket port {}: Address already in use",
                                                  *options_.ws_port));
  EXPECT_EQ(started.error().lines[1], "Hint: Port may be in use. Try a different port.");
}

}  // namespace
}  // namespace quor::runtime
