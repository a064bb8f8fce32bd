/*
 * Runs one WebSocket client: it checks the HTTP upgrade, then takes binary messages, hands one
 * request at a time to the blocking pool and writes the replies in order. phase_ steers it: a
 * message may start a request in Idle, is dealt with on the side in Running and is held back in
 * Replying, and Ended stops further work. The fields have no lock, so apart from the pool task the
 * work must stay on the stream's executor, one handler at a time. Pending operations share
 * ownership of the session and so keep it alive.
 */
#include "runtime/ws_session.h"

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <fmt/format.h>

#include "log/log.h"
#include "runtime/beast_ops.h"
#include "protocol/reply_envelope.h"
#include "protocol/request_envelope.h"
#include "runtime/ws_origin.h"

namespace quor::runtime {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

namespace {

// The view points into the request, so it lasts only while the request stays unchanged. An absent
// field gives none, which handshake_refusal() treats differently from an empty one.
std::optional<std::string_view> header(const http::request<http::string_body>& request, http::field field) {
  const auto it = request.find(field);
  if (it == request.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

std::string to_string(const protocol::ByteBuffer& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool is_cancel(const protocol::RequestEnvelope& envelope) {
  return std::holds_alternative<protocol::Request::CancelQuery>(envelope.request.command);
}

}  // namespace

WsSession::WsSession(asio::ip::tcp::socket socket, uint64_t client_number, const SessionContext& context,
                     BlockingPool& pool, WsSessionSettings settings, std::function<void()> on_end)
    : ws_(std::move(socket)),
      write_timer_(ws_.get_executor()),
      client_(client_number),
      context_(context),
      pool_(pool),
      settings_(settings),
      on_end_(std::move(on_end)) {
  state_.client_number = client_number;
}

// The end callback runs from the destructor, so whoever waits for it knows that no pending handler
// or pool task still holds the session.
WsSession::~WsSession() {
  if (on_end_) on_end_();
}

void WsSession::start() {
  log::line(fmt::format("WebSocket client {} connected", client_));
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    // This deadline covers the reading of the upgrade request: a client that connects and sends
    // nothing is dropped after 30 seconds.
    beast::get_lowest_layer(self->ws_).expires_after(std::chrono::seconds(30));
    beast_ops::async_read(self->ws_.next_layer(), self->buffer_, self->upgrade_,
                     [self](beast::error_code ec, size_t) { self->on_upgrade_request(ec); });
  });
}

// The post moves the work to the stream's executor, so the caller may be on another thread. Only
// the socket is shut down here; the pending read then fails and the usual error path cleans up,
// which still lets a running request finish and hand its state back.
void WsSession::terminate() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    if (self->phase_ == Phase::Ended) return;
    beast::error_code ignored;
    beast::get_lowest_layer(self->ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  });
}

void WsSession::on_upgrade_request(beast::error_code ec) {
  // Ends the session without clean_up(), since no request has run at this point.
  auto refuse = [this](std::string_view reason) {
    log::line(fmt::format("WebSocket upgrade failed for client {}: {}", client_, reason));
    phase_ = Phase::Ended;
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  };
  if (ec) return refuse(ec.message());
  if (!websocket::is_upgrade(upgrade_)) {
    http::response<http::string_body> bad(http::status::bad_request, upgrade_.version());
    bad.body() = "WebSocket upgrade expected\n";
    bad.prepare_payload();
    beast::error_code ignored;
    http::write(ws_.next_layer(), bad, ignored);
    return refuse("not a WebSocket upgrade request");
  }
  if (auto refusal = handshake_refusal(header(upgrade_, http::field::origin), header(upgrade_, http::field::host),
                                       settings_.listener_port, settings_.page_port)) {
    http::response<http::string_body> forbidden(http::status::forbidden, upgrade_.version());
    forbidden.body() = "Forbidden\n";
    forbidden.prepare_payload();
    beast::error_code ignored;
    http::write(ws_.next_layer(), forbidden, ignored);
    return refuse(*refusal);
  }
  // The TCP stream's own deadline must be off before the WebSocket layer's timeouts take over, or
  // it would later cut the established connection.
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  ws_.read_message_max(settings_.max_message_bytes);
  ws_.binary(true);
  beast_ops::async_accept(ws_, upgrade_, [self = shared_from_this()](beast::error_code e) { self->on_accepted(e); });
}

void WsSession::on_accepted(beast::error_code ec) {
  if (ec) {
    log::line(fmt::format("WebSocket upgrade failed for client {}: {}", client_, ec.message()));
    phase_ = Phase::Ended;
    return;
  }
  // Drops whatever the HTTP read took in beyond the request, so that the first message starts in
  // an empty buffer.
  buffer_.consume(buffer_.size());
  phase_ = Phase::Idle;
  read_next();
}

void WsSession::read_next() {
  // One read at a time: reading_ stays set through all partial reads of a message until on_read()
  // clears it.
  if (reading_ || peer_gone_ || phase_ == Phase::Ended) return;
  reading_ = true;
  read_more();
}

void WsSession::read_more() {
  constexpr size_t kReadChunk = 1u << 20;
  beast_ops::async_read_some(ws_, buffer_, kReadChunk,
                             [self = shared_from_this()](beast::error_code ec, size_t n) { self->on_read_some(ec, n); });
}

// The WebSocket layer limits messages but not frames. Each of its reads
// takes bytes of one frame only, and the size hint is then what remains of
// that frame: at a frame's first read the two add up to the frame's length,
// later they add up to less, so a frame beyond the limit is refused at its
// first read, before its payload is taken in.
void WsSession::on_read_some(beast::error_code ec, size_t bytes) {
  if (!ec && !ws_.is_message_done()) {
    // With a frame limit of 100, a frame of 150 bytes whose first read brings 40 leaves a hint of
    // 110, and the sum of 150 is refused. A frame of 90 gives 40 + 50 at first and, after 30 more
    // bytes, only 30 + 20.
    const uint64_t frame_bytes = bytes + ws_.read_size_hint(size_t{1});
    if (frame_bytes <= settings_.max_frame_bytes) {
      read_more();
      return;
    }
    frame_refusal_ = fmt::format("WebSocket frame of {} bytes exceeds the frame limit of {} bytes",
                                 frame_bytes, settings_.max_frame_bytes);
    // Set by hand, so that the refusal takes the path of a failed read and no further read is
    // started.
    ec = websocket::error::message_too_big;
  }
  on_read(ec);
}

void WsSession::on_read(beast::error_code ec) {
  reading_ = false;
  if (phase_ == Phase::Ended) return;
  if (ec) {
    if (phase_ == Phase::Running || phase_ == Phase::Replying) {
      // The reply of the running request is still attempted; the session
      // ends after it. A failed stream cannot be read again.
      if (phase_ == Phase::Running && running_cancel_) running_cancel_->store(true);
      if (frame_refusal_) log::line(fmt::format("WebSocket client {} read error: {}", client_, *frame_refusal_));
      // clean_up() has to wait: in Running, state_ is away with the pool task, and in Replying the
      // reply is still being written. This flag makes after_reply() do it.
      peer_gone_ = true;
      return;
    }
    if (ec == websocket::error::closed)
      log::line(fmt::format("WebSocket client {} disconnected (Close frame)", client_));
    else if (ec == asio::error::eof)
      log::line(fmt::format("WebSocket client {} stream closed", client_));
    else
      log::line(fmt::format("WebSocket client {} read error: {}", client_, frame_refusal_.value_or(ec.message())));
    clean_up();
    return;
  }
  const bool text = ws_.got_text();
  std::string payload = beast::buffers_to_string(buffer_.data());
  buffer_.consume(buffer_.size());
  if (phase_ == Phase::Running) {
    handle_running_message(text, payload);
  } else if (phase_ == Phase::Replying) {
    // Returning without read_next() means that no second message can arrive while one is held, so
    // a single slot is enough; after_reply() handles it and resumes reading.
    held_message_.emplace(text, std::move(payload));
    return;
  } else {
    handle_idle_message(text, std::move(payload));
  }
  read_next();
}

void WsSession::handle_idle_message(bool text, std::string payload) {
  if (text) {
    log::line(fmt::format("WebSocket client {} sent text frame (expected binary), ignoring", client_));
    return;
  }
  // A batch commit keeps views into the message, so the message is shared with it.
  auto owner = std::make_shared<const std::string>(std::move(payload));
  auto decoded = protocol::RequestEnvelope::deserialize_shared(owner, *owner);
  if (!decoded.ok()) {
    log::line(fmt::format("WebSocket client {} invalid MessagePack: {}", client_, decoded.error().text));
    send_ack(std::nullopt, protocol::Error{fmt::format("Invalid request: {}", decoded.error().text)});
    return;
  }
  // No request is running in this phase, so a cancel has nothing to stop and is simply
  // acknowledged.
  if (is_cancel(*decoded)) {
    send_ack(decoded->request_id, protocol::Ok{});
    return;
  }
  run_request(std::move(decoded).value());
}

void WsSession::handle_running_message(bool text, const std::string& payload) {
  if (text) return;
  // Requests run one at a time; every other message still gets its one
  // reply, so that a client waiting on a request id is never left hanging.
  auto decoded = protocol::RequestEnvelope::deserialize(payload);
  if (!decoded.ok()) {
    send_ack(std::nullopt, protocol::Error{fmt::format("Invalid request: {}", decoded.error().text)});
    return;
  }
  if (!is_cancel(*decoded)) {
    send_ack(decoded->request_id, protocol::Error{"Request refused: another request is still running on this "
                                                  "connection"});
    return;
  }
  // run_request() sets running_cancel_ and it is reset only on leaving Running, so it is not null
  // here. The Ok below confirms the signal alone; the cancelled request still gets its own reply.
  running_cancel_->store(true);
  log::line(fmt::format("WebSocket client {}: cancel signal sent", client_));
  send_ack(decoded->request_id, protocol::Ok{});
}

// state_ is moved into the task and comes back through on_task_done(), so nothing on the executor
// may use it in between. What the reply, the metrics and the shutdown need later is put into the
// running_ fields first, because the envelope is taken apart here.
void WsSession::run_request(protocol::RequestEnvelope envelope) {
  phase_ = Phase::Running;
  running_start_ = std::chrono::steady_clock::now();
  running_operation_ = envelope.request.internal_name();
  running_shutdown_ = std::holds_alternative<protocol::Request::Shutdown>(envelope.request.command);
  running_request_id_ = std::move(envelope.request_id);
  running_cancel_ = make_cancel_flag();
  pool_.submit([self = shared_from_this(), request = std::move(envelope.request), state = std::move(state_),
                cancel = running_cancel_]() mutable {
    std::optional<std::string> failure;
    protocol::Response reply = protocol::Ok{};
    // An exception must not escape the task: on_task_done() would then not be posted, and the
    // session would stay in Running without its state.
    try {
      reply = self->context_.dispatcher.handle_request(state, std::move(request), cancel);
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown failure";
    }
    asio::post(self->ws_.get_executor(), [self, reply = std::move(reply), state = std::move(state),
                                          failure = std::move(failure)]() mutable {
      self->on_task_done(std::move(reply), std::move(state), std::move(failure));
    });
  });
}

void WsSession::on_task_done(protocol::Response reply, ConnectionState state, std::optional<std::string> failure) {
  phase_ = Phase::Replying;
  running_cancel_.reset();
  state_ = std::move(state);
  if (failure) {
    // The request still gets its one reply; the session keeps its state.
    log::line(fmt::format("WebSocket client {} handler panic: {}", client_, *failure));
    reply = protocol::Error{fmt::format("Internal error: {}", *failure)};
    running_shutdown_ = false;
  }
  if (context_.metrics) {
    const uint64_t ms = elapsed_ms(running_start_);
    // Done while reply still holds its value, since the envelope below takes it over.
    count_request(*context_.metrics, running_operation_, ms, uncoded_error_text(reply));
    if (ms >= ServerMetrics::kSlowMs)
      log::line(fmt::format("{} {}: {}ms (ws client {})", kSlowTag, running_operation_, ms, client_));
  }
  auto bytes = protocol::ResponseEnvelope{running_request_id_, std::move(reply)}.serialize();
  if (bytes.ok()) {
    enqueue(Outgoing{to_string(*bytes), true, running_shutdown_});
    return;
  }
  const std::string why = bytes.error().message();
  log::line(fmt::format("WebSocket client {} serialize error: {}", client_, why));
  auto fallback = protocol::ResponseEnvelope{
      running_request_id_, protocol::Error{fmt::format("Response serialization failed: {}", why)}}
                      .serialize();
  if (!fallback.ok()) {
    log::line(fmt::format("WebSocket client {} fallback serialize also failed: {}", client_,
                          fallback.error().message()));
    clean_up();
    return;
  }
  // The fallback is queued like an ack, without write timeout or shutdown, so on_written() will
  // not call after_reply() for it; that has to happen here.
  enqueue(Outgoing{to_string(*fallback), false, false});
  after_reply();
}

void WsSession::send_ack(std::optional<std::string> request_id, protocol::Response reply) {
  auto bytes = protocol::ResponseEnvelope{std::move(request_id), std::move(reply)}.serialize();
  if (bytes.ok()) enqueue(Outgoing{to_string(*bytes), false, false});
}

void WsSession::enqueue(Outgoing out) {
  outgoing_.push_back(std::move(out));
  write_next();
}

void WsSession::write_next() {
  // One write at a time: on_written() calls again for the next entry, which keeps the messages in
  // the order they were queued.
  if (writing_ || outgoing_.empty() || phase_ == Phase::Ended) return;
  writing_ = true;
  write_timed_out_ = false;
  if (outgoing_.front().is_reply) {
    write_timer_.expires_after(settings_.write_timeout);
    write_timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      // A cancelled timer arrives with an error, and a write may finish just before this handler
      // runs; in both cases there is nothing to stop. Otherwise cancel() makes the write complete
      // with an error, and the flag tells on_written() why.
      if (ec || !self->writing_) return;
      self->write_timed_out_ = true;
      beast::get_lowest_layer(self->ws_).cancel();
    });
  }
  // The buffer refers to the bytes inside outgoing_, so the front entry must stay there until
  // on_written() removes it.
  beast_ops::async_write(ws_, asio::buffer(outgoing_.front().bytes), [self = shared_from_this()](beast::error_code ec, size_t) {
    self->on_written(ec, self->write_timed_out_);
  });
}

void WsSession::on_written(beast::error_code ec, bool timed_out) {
  writing_ = false;
  write_timer_.cancel();
  const Outgoing done = std::move(outgoing_.front());
  outgoing_.pop_front();
  if (phase_ == Phase::Ended) return;
  if (done.is_reply) {
    if (ec) {
      if (timed_out)
        log::line(fmt::format("WebSocket client {} write timeout ({}s) - closing connection", client_,
                              std::chrono::duration_cast<std::chrono::seconds>(settings_.write_timeout).count()));
      else
        log::line(fmt::format("WebSocket client {} write error: {}", client_, ec.message()));
      clean_up();
      return;
    }
    if (done.then_shutdown) {
      // Reached only once the reply is written without error. The task captures the shutdown
      // object and the client number, not the session, and runs on the pool so that the flush does
      // not hold up this executor.
      pool_.submit([&shutdown = context_.shutdown, client = client_] {
        shutdown.shutdown_requested(fmt::format("Shutdown requested by WebSocket client {}, flushing...", client));
      });
    }
    after_reply();
    if (phase_ == Phase::Ended) return;
  }
  write_next();
}

void WsSession::after_reply() {
  if (peer_gone_) {
    clean_up();
    return;
  }
  phase_ = Phase::Idle;
  // The held message may start the next request; the read_next() after it goes on reading, so that
  // this request can be cancelled too.
  if (held_message_) {
    auto [text, payload] = std::move(*held_message_);
    held_message_.reset();
    handle_idle_message(text, std::move(payload));
  }
  read_next();
}

void WsSession::clean_up() {
  if (phase_ == Phase::Ended) return;
  // Set before the socket is closed, so that a read or write failing because of the close finds
  // Ended and returns without cleaning up again.
  phase_ = Phase::Ended;
  context_.dispatcher.release_database(state_);
  log::line(fmt::format("WebSocket client {} cleaned up", client_));
  write_timer_.cancel();
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws_).socket().close(ignored);
}

}  // namespace quor::runtime
