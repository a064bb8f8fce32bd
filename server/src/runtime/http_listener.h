// HttpListener: the HTTP listener on 127.0.0.1, its port file and the router
// seam through which the HTTP interface answers.
//
// Each connection is served by asynchronous handlers on the I/O runtime
// (keep-alive honoured): it reads one request, hands it to the router and
// writes the router's reply whenever that comes, then reads the next one. A
// reply may instead hand the connection over (a WebSocket upgrade): the
// connection then leaves the listener's care and its new owner registers
// itself in the listener's connection tracker. HEAD requests are answered
// with the headers of the GET answer and no body. stop() closes the listener
// and every connection and waits for them while the runtime still runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/result.h"
#include "runtime/accept_loop.h"
#include "runtime/connection_tracker.h"
#include "runtime/growing_body.h"
#include "runtime/io_runtime.h"

namespace quor::runtime {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// A connection taken over after its request: the stream (no deadline set)
// and the request that asked for it.
struct UpgradedConnection {
  boost::beast::tcp_stream stream;
  HttpRequest request;
};
using UpgradeHandler = std::function<void(UpgradedConnection)>;

// What a router answers: a response to write, or, when `upgrade` is set, the
// hand-over of the connection to it (`response` is then unused). A reply
// may carry its body as `shared_body` instead of in `response`: the text
// is then written from where it is, without a copy per request, so that
// many clients of one large cached body cost one body between them. Or it
// may carry a `growing_body` that is still being made: the head of
// `response` is then written at once with chunked transfer coding, and each
// piece as a chunk when it exists; a body that fails is cut off (the
// connection closes without the last chunk, so that no client takes a part
// for the whole). A HEAD request for a growing body is answered when the
// body is done, with its length.
struct HttpReply {
  HttpResponse response;
  UpgradeHandler upgrade;
  std::shared_ptr<const std::string> shared_body;
  std::shared_ptr<GrowingBody> growing_body;
};

// What a connection tells the router about itself. The pool and the tracker
// outlive every request of the listener.
struct RequestContext {
  uint16_t listener_port = 0;  // the port the request came in on
  BlockingPool* pool = nullptr;  // for long work off the I/O threads
  ConnectionTracker* tracker = nullptr;  // where upgraded connections register
};

// Answers HTTP requests; called from I/O threads, many at once, so an
// implementation must be thread-safe and must not throw.
class HttpRouter {
 public:
  using Reply = std::function<void(HttpReply)>;
  virtual ~HttpRouter() = default;
  // Answers `request` by calling `reply` exactly once, at once or later and
  // from any thread. `request` stays valid until `reply` has been called.
  virtual void route(const HttpRequest& request, const RequestContext& context, Reply reply) = 0;
};

// Every path: 404 "Not Found".
class NotFoundRouter : public HttpRouter {
 public:
  void route(const HttpRequest& request, const RequestContext& context, Reply reply) override;
};

// How the HTTP side serves its user interface.
struct UiMode {
  enum class Kind { Disabled, Embedded, Directory };
  Kind kind = Kind::Embedded;
  std::filesystem::path directory;  // for Directory

  bool operator==(const UiMode&) const = default;
};

// Disabled when QUOR_NO_UI is exactly "1"; otherwise Directory when
// QUOR_STATIC_DIR is set (to any value, even empty); otherwise Embedded.
UiMode ui_mode_from_environment();

// The port file "quor-http.port" in `data_dir`.
std::filesystem::path port_file_path(const std::filesystem::path& data_dir);

// Creates the port file's directory (a failure is ignored) and writes the
// port as decimal digits without a line feed, under the file's name with
// ".tmp" added and then renamed into place: a reader finds no file or the
// whole port, never a part of it. Returns the system error text on failure.
std::optional<std::string> write_port_file(const std::filesystem::path& file, uint16_t port);

class HttpListener {
 public:
  static common::Result<std::unique_ptr<HttpListener>, std::string> bind(IoRuntime& runtime, uint16_t port);
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  uint16_t port() const { return port_; }

  // Serves `router` until stop(). The router and the pool must outlive the
  // listener.
  void start(HttpRouter& router, BlockingPool& pool);
  void stop();

 private:
  HttpListener(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor acceptor, uint16_t port);
  AcceptLoop loop_;
  const uint16_t port_;
  HttpRouter* router_ = nullptr;
  BlockingPool* pool_ = nullptr;
  ConnectionTracker connections_;
};

}  // namespace quor::runtime
