// The WebSocket client session: one client of the WebSocket listener, run as
// asynchronous handlers on the I/O runtime.
//
// After the opening handshake (refused unless Origin, when present, is one
// of the server's own pages and Host names the loopback listener) every binary message is
// one request envelope and every answer one binary message. Requests run one
// at a time on the blocking pool through the dispatcher; while one runs, a
// cancelQuery, a close message or the end of the stream raises its cancel
// flag, and other requests are dropped. Each reply is written within 60
// seconds or the session ends. The session attaches no database by itself.
//
// Lifetime: shared; the session keeps itself alive while any operation or
// task is pending and calls `on_end` from its destructor. All state is
// touched only on the session's strand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "protocol/command.h"
#include "protocol/request_envelope.h"
#include "protocol/reply_shapes.h"
#include "runtime/beast_ops.h"
#include "runtime/io_runtime.h"
#include "runtime/session_context.h"

namespace quor::runtime {

struct WsSessionSettings {
  uint16_t listener_port = 0;  // the port Host must name
  // The HTTP listener whose pages may connect (a request with an Origin is
  // refused without one).
  std::optional<uint16_t> page_port;
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  size_t max_message_bytes = 64u << 20;
  uint64_t max_frame_bytes = 16u << 20;  // one frame of a message
};

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(boost::asio::ip::tcp::socket socket, uint64_t client_number, const SessionContext& context,
            BlockingPool& pool, WsSessionSettings settings, std::function<void()> on_end);
  ~WsSession();

  // Sets the action run when the session has ended; before start() only.
  void set_on_end(std::function<void()> on_end) { on_end_ = std::move(on_end); }

  // Writes the connected line and starts the handshake.
  void start();
  // Closes the connection from outside (server stop); the session ends as
  // if the peer had gone, after a running request has finished.
  void terminate();

 private:
  using Stream = beast_ops::WsStream;
  enum class Phase { Handshake, Idle, Running, Replying, Ended };
  struct Outgoing {
    std::string bytes;
    bool is_reply = false;     // a reply to a request that ran (errors end the session)
    bool then_shutdown = false;
  };

  void on_upgrade_request(boost::beast::error_code ec);
  void on_accepted(boost::beast::error_code ec);
  void read_next();
  void read_more();
  void on_read_some(boost::beast::error_code ec, size_t bytes);
  void on_read(boost::beast::error_code ec);
  void handle_idle_message(bool text, std::string payload);
  void handle_running_message(bool text, const std::string& payload);
  void run_request(protocol::RequestEnvelope envelope);
  void on_task_done(protocol::Response reply, ConnectionState state, std::optional<std::string> failure);
  void send_ack(std::optional<std::string> request_id, protocol::Response reply);
  void enqueue(Outgoing out);
  void write_next();
  void on_written(boost::beast::error_code ec, bool timed_out);
  void after_reply();
  void clean_up();

  Stream ws_;
  boost::beast::flat_buffer buffer_;
  boost::beast::http::request<boost::beast::http::string_body> upgrade_;
  boost::asio::steady_timer write_timer_;
  const uint64_t client_;
  const SessionContext& context_;
  BlockingPool& pool_;
  const WsSessionSettings settings_;
  std::function<void()> on_end_;

  // Why the last read failed when the session refused a frame itself.
  std::optional<std::string> frame_refusal_;
  Phase phase_ = Phase::Handshake;
  ConnectionState state_;
  CancelFlag running_cancel_;
  std::optional<std::string> running_request_id_;
  std::string running_operation_;
  bool running_shutdown_ = false;
  std::chrono::steady_clock::time_point running_start_;
  bool reading_ = false;
  bool peer_gone_ = false;
  std::optional<std::pair<bool, std::string>> held_message_;  // read while replying
  std::deque<Outgoing> outgoing_;
  bool writing_ = false;
  bool write_timed_out_ = false;
};

}  // namespace quor::runtime
