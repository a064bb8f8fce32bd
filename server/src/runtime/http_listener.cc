#include "runtime/http_listener.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/span_body.hpp>
#include <fmt/format.h>

#include "log/log.h"
#include "runtime/beast_ops.h"
#include "runtime/ws_listener.h"

namespace quor::runtime {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using asio::ip::tcp;

namespace {

// How long a connection may take to send a request or to take a reply.
constexpr std::chrono::seconds kReadTimeout{60};
constexpr std::chrono::seconds kWriteTimeout{300};
// The largest request head (request line and header fields) and body read.
// Every route is a GET, so bodies are only read to be dropped.
constexpr uint32_t kHeaderLimit = 8 * 1024;
constexpr uint64_t kBodyLimit = 1024 * 1024;
// After refusing a request the connection reads and drops what the client
// still sends, for at most this long and this much, before closing: closing
// with unread data would reset the connection and lose the answer.
constexpr std::chrono::seconds kLingerTime{2};
constexpr size_t kLingerBytes = 4 * 1024 * 1024;

// The answer to a request that could not be read, or none when the client
// only went away (or took too long) and nothing is to be answered.
std::optional<std::pair<http::status, std::string_view>> refusal_for(const beast::error_code& ec) {
  if (ec.category() != beast::http::make_error_code(http::error::end_of_stream).category()) return std::nullopt;
  switch (static_cast<http::error>(ec.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message:
      return std::nullopt;
    case http::error::header_limit:
      return std::make_pair(http::status::request_header_fields_too_large,
                            "Request header fields too large: the request line and headers may take 8 KiB "
                            "(a browser sending many cookies for this host may need them cleared)\n");
    case http::error::body_limit:
      return std::make_pair(http::status::payload_too_large, "Request body too large: at most 1 MiB\n");
    default:
      return std::make_pair(http::status::bad_request, "Malformed HTTP request\n");
  }
}

// One HTTP connection: read a request, answer it, repeat while kept alive.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(tcp::socket socket, HttpRouter& router, RequestContext context)
      : stream_(std::move(socket)), executor_(stream_.get_executor()), router_(router), context_(context) {}
  ~HttpConnection() {
    if (on_end_) on_end_();
  }
  void set_on_end(std::function<void()> on_end) { on_end_ = std::move(on_end); }

  void start() { read_next(); }
  void close() {
    asio::post(executor_, [self = shared_from_this()] {
      if (self->upgraded_) return;
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    });
  }

 private:
  void read_next() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kReadTimeout);
    beast_ops::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->refuse(ec);
      self->request_ = self->parser_->release();
      self->parser_.reset();
      self->respond();
    });
  }
  // A request that cannot be read is answered with its status and the
  // connection closed; a client that went away is only closed.
  void refuse(const beast::error_code& ec) {
    const auto refusal = refusal_for(ec);
    if (!refusal) return finish();
    response_ = HttpResponse(refusal->first, 11);
    response_.set(http::field::content_type, "text/plain; charset=utf-8");
    response_.body() = std::string(refusal->second);
    response_.keep_alive(false);
    response_.prepare_payload();
    stream_.expires_after(std::chrono::seconds(10));
    beast_ops::async_write(stream_, response_, [self = shared_from_this()](beast::error_code, size_t) { self->linger(); });
  }
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    lingered_ = 0;
    stream_.expires_after(kLingerTime);
    drain();
  }
  void drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(64 * 1024), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->lingered_ += n;
      if (ec || self->lingered_ >= kLingerBytes) return self->stream_.close();
      self->buffer_.commit(n);
      self->drain();
    });
  }
  void respond() {
    stream_.expires_never();
    router_.route(request_, context_, [self = shared_from_this()](HttpReply reply) {
      asio::post(self->executor_,
                 [self, reply = std::move(reply)]() mutable { self->on_reply(std::move(reply)); });
    });
  }
  void on_reply(HttpReply reply) {
    if (reply.upgrade) {
      upgraded_ = true;
      reply.upgrade(UpgradedConnection{std::move(stream_), std::move(request_)});
      return;
    }
    response_ = std::move(reply.response);
    response_.version(request_.version());
    response_.keep_alive(request_.keep_alive());
    if (reply.growing_body) return write_growing(std::move(reply.growing_body));
    if (reply.shared_body) return write_shared(std::move(reply.shared_body));
    if (request_.method() == http::verb::head) {
      // The headers of the GET answer, its length included, without the body.
      const size_t length = response_.body().size();
      response_.body().clear();
      response_.content_length(length);
    } else {
      response_.prepare_payload();
    }
    stream_.expires_after(kWriteTimeout);
    beast_ops::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec || !self->response_.keep_alive()) return self->finish();
      self->read_next();
    });
  }
  // The head of response_ with the shared text as its body (none for HEAD).
  void write_shared(std::shared_ptr<const std::string> body) {
    shared_body_ = std::move(body);
    shared_response_ = http::response<http::span_body<const char>>(std::move(response_.base()));
    const bool head = request_.method() == http::verb::head;
    shared_response_.content_length(shared_body_->size());
    if (!head)
      shared_response_.body() = http::span_body<const char>::value_type(shared_body_->data(), shared_body_->size());
    stream_.expires_after(kWriteTimeout);
    auto done = [self = shared_from_this()](beast::error_code ec, size_t) {
      const bool keep = self->shared_response_.keep_alive();
      self->shared_serializer_.reset();
      self->shared_response_ = {};
      self->shared_body_.reset();
      if (ec || !keep) return self->finish();
      self->read_next();
    };
    if (head) {
      shared_serializer_.emplace(shared_response_);
      beast_ops::async_write_header(stream_, *shared_serializer_, std::move(done));
    } else {
      beast_ops::async_write(stream_, shared_response_, std::move(done));
    }
  }
  // The head of response_ at once, then every piece of the body as a chunk
  // as soon as it exists, then the last chunk. HEAD waits for the whole body
  // and answers its length.
  void write_growing(std::shared_ptr<GrowingBody> body) {
    growing_ = std::move(body);
    growing_index_ = 0;
    growing_head_ = http::response<http::empty_body>(std::move(response_.base()));
    if (request_.method() == http::verb::head) return wait_growing_for_head();
    // A body that is whole already (a kept one) goes out with its length, in
    // one gathered write.
    if (auto pieces = growing_->whole()) return write_growing_whole(std::move(*pieces));
    // HTTP/1.0 knows no chunks: the body runs to the end of the connection.
    growing_chunked_ = request_.version() >= 11;
    if (growing_chunked_) {
      growing_head_.chunked(true);
    } else {
      growing_head_.keep_alive(false);
    }
    growing_serializer_.emplace(growing_head_);
    stream_.expires_after(kWriteTimeout);
    beast_ops::async_write_header(stream_, *growing_serializer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->end_growing(false);
      self->pump_growing();
    });
  }
  void write_growing_whole(std::vector<std::shared_ptr<const std::string>> pieces) {
    growing_whole_ = std::move(pieces);
    growing_head_.content_length(growing_->size());
    growing_serializer_.emplace(growing_head_);
    stream_.expires_after(kWriteTimeout);
    beast_ops::async_write_header(stream_, *growing_serializer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->end_growing(false);
      std::vector<asio::const_buffer> buffers;
      buffers.reserve(self->growing_whole_.size());
      for (const auto& piece : self->growing_whole_) buffers.emplace_back(piece->data(), piece->size());
      self->stream_.expires_after(kWriteTimeout);
      beast_ops::async_write(self->stream_, buffers, [self](beast::error_code ec2, size_t) { self->end_growing(!ec2); });
    });
  }
  void pump_growing() {
    const GrowingBody::Read next = growing_->read(growing_index_);
    switch (next.state) {
      case GrowingBody::State::Waiting:
        // No I/O is pending meanwhile: the deadline is for writes only.
        stream_.expires_never();
        growing_->when_ready(growing_index_, [self = shared_from_this()] {
          asio::post(self->executor_, [self] { self->pump_growing(); });
        });
        return;
      case GrowingBody::State::Failed:
        return end_growing(false);
      case GrowingBody::State::Done:
        if (!growing_chunked_) return end_growing(true);
        stream_.expires_after(kWriteTimeout);
        beast_ops::async_write_last_chunk(stream_, [self = shared_from_this()](beast::error_code ec, size_t) {
          self->end_growing(!ec);
        });
        return;
      case GrowingBody::State::Piece:
        break;
    }
    growing_piece_ = next.piece;
    ++growing_index_;
    stream_.expires_after(kWriteTimeout);
    auto wrote = [self = shared_from_this()](beast::error_code ec, size_t) {
      self->growing_piece_.reset();
      if (ec) return self->end_growing(false);
      self->pump_growing();
    };
    const asio::const_buffer piece(growing_piece_->data(), growing_piece_->size());
    if (growing_chunked_) {
      beast_ops::async_write_chunk(stream_, piece, std::move(wrote));
    } else {
      beast_ops::async_write(stream_, piece, std::move(wrote));
    }
  }
  void wait_growing_for_head() {
    const GrowingBody::Read next = growing_->read(growing_index_);
    if (next.state == GrowingBody::State::Failed) return end_growing(false);
    if (next.state != GrowingBody::State::Done) {
      // Pieces are skipped, not kept: only the length is answered.
      if (next.state == GrowingBody::State::Piece) {
        ++growing_index_;
        return wait_growing_for_head();
      }
      growing_->when_ready(growing_index_, [self = shared_from_this()] {
        asio::post(self->executor_, [self] { self->wait_growing_for_head(); });
      });
      return;
    }
    growing_head_.content_length(growing_->size());
    growing_serializer_.emplace(growing_head_);
    stream_.expires_after(kWriteTimeout);
    beast_ops::async_write_header(stream_, *growing_serializer_, [self = shared_from_this()](beast::error_code ec, size_t) {
      self->end_growing(!ec);
    });
  }
  void end_growing(bool whole) {
    const bool keep = whole && growing_head_.keep_alive();
    growing_serializer_.reset();
    growing_head_ = {};
    growing_.reset();
    growing_piece_.reset();
    growing_whole_.clear();
    if (!keep) return finish();
    read_next();
  }
  void finish() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  const beast::tcp_stream::executor_type executor_;
  HttpRouter& router_;
  const RequestContext context_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  size_t lingered_ = 0;
  HttpRequest request_;
  HttpResponse response_;
  std::shared_ptr<const std::string> shared_body_;
  http::response<http::span_body<const char>> shared_response_;
  std::optional<http::response_serializer<http::span_body<const char>>> shared_serializer_;
  std::shared_ptr<GrowingBody> growing_;
  size_t growing_index_ = 0;
  bool growing_chunked_ = true;
  std::shared_ptr<const std::string> growing_piece_;
  std::vector<std::shared_ptr<const std::string>> growing_whole_;  // a whole body's pieces while written
  http::response<http::empty_body> growing_head_;
  std::optional<http::response_serializer<http::empty_body>> growing_serializer_;
  bool upgraded_ = false;
  std::function<void()> on_end_;
};

}  // namespace

void NotFoundRouter::route(const HttpRequest& request, const RequestContext&, Reply reply) {
  HttpResponse response(http::status::not_found, request.version());
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = "Not Found";
  reply(HttpReply{std::move(response), {}});
}

UiMode ui_mode_from_environment() {
  const char* no_ui = std::getenv("QUOR_NO_UI");
  if (no_ui && std::string_view(no_ui) == "1") return UiMode{UiMode::Kind::Disabled, {}};
  if (const char* dir = std::getenv("QUOR_STATIC_DIR")) return UiMode{UiMode::Kind::Directory, dir};
  return UiMode{UiMode::Kind::Embedded, {}};
}

std::filesystem::path port_file_path(const std::filesystem::path& data_dir) {
  return data_dir / "quor-http.port";
}

// Written under a temporary name and renamed into place, so that a client
// that finds the file reads the whole port: written in place, the file is
// there, empty, before its digits are.
std::optional<std::string> write_port_file(const std::filesystem::path& file, uint16_t port) {
  std::error_code ignored;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ignored);
  std::filesystem::path temporary = file;
  temporary += ".tmp";
  // A stale temporary, or anything planted under its name, is removed rather
  // than opened: unlink never follows a symbolic link.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return std::string(std::strerror(errno));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return std::string(std::strerror(errno));
  const std::string text = fmt::format("{}", port);
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int err = errno;
  ::close(fd);
  std::optional<std::string> failure;
  if (n != static_cast<ssize_t>(text.size())) {
    failure = std::strerror(n < 0 ? err : EIO);
  } else if (::rename(temporary.c_str(), file.c_str()) != 0) {
    failure = std::strerror(errno);
  }
  if (failure) std::filesystem::remove(temporary, ignored);
  return failure;
}

common::Result<std::unique_ptr<HttpListener>, std::string> HttpListener::bind(IoRuntime& runtime, uint16_t port) {
  auto acceptor = bind_loopback(runtime.context(), port);
  if (!acceptor.ok()) return common::fail(acceptor.error());
  const uint16_t bound = acceptor->local_endpoint().port();
  return std::unique_ptr<HttpListener>(new HttpListener(runtime.context(), std::move(acceptor).value(), bound));
}

HttpListener::HttpListener(asio::io_context& io, tcp::acceptor acceptor, uint16_t port)
    : loop_(io, std::move(acceptor), "HTTP"), port_(port) {}

HttpListener::~HttpListener() { stop(); }

void HttpListener::start(HttpRouter& router, BlockingPool& pool) {
  router_ = &router;
  pool_ = &pool;
  loop_.start([this](tcp::socket socket) {
    const RequestContext context{port_, pool_, &connections_};
    auto connection = std::make_shared<HttpConnection>(std::move(socket), *router_, context);
    const uint64_t key = connections_.add([weak = std::weak_ptr<HttpConnection>(connection)] {
      if (auto c = weak.lock()) c->close();
    });
    connection->set_on_end([this, key] { connections_.remove(key); });
    connection->start();
  });
}

void HttpListener::stop() {
  if (loop_.stop()) connections_.close_all_and_wait();
}

}  // namespace quor::runtime
