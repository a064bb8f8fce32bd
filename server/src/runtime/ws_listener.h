// WsListener: the WebSocket listener on 127.0.0.1 and its accept loop.
//
// Bound with address reuse and a backlog of 128; connections wait in the
// backlog until start(). Every accepted connection gets a WsSession. stop()
// (and the destructor) closes the listener, ends every live session and
// waits for them; the I/O runtime must still run while it does.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "common/result.h"
#include "runtime/accept_loop.h"
#include "runtime/client_counter.h"
#include "runtime/connection_tracker.h"
#include "runtime/io_runtime.h"
#include "runtime/session_context.h"
#include "runtime/ws_session.h"

namespace quor::runtime {

// Binds a TCP listener to 127.0.0.1:port (0: the system picks) with
// SO_REUSEADDR and a backlog of 128; fails with the system error text.
common::Result<boost::asio::ip::tcp::acceptor, std::string> bind_loopback(boost::asio::io_context& io,
                                                                          uint16_t port);

class WsListener {
 public:
  static common::Result<std::unique_ptr<WsListener>, std::string> bind(IoRuntime& runtime, uint16_t port);
  ~WsListener();
  WsListener(const WsListener&) = delete;
  WsListener& operator=(const WsListener&) = delete;

  uint16_t port() const { return port_; }

  // `context`, `counter` and `pool` must outlive the listener.
  void start(const SessionContext& context, ClientCounter& counter, BlockingPool& pool,
             WsSessionSettings settings = {});
  void stop();

 private:
  WsListener(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor acceptor, uint16_t port);
  void on_accepted(boost::asio::ip::tcp::socket socket);

  AcceptLoop loop_;
  const uint16_t port_;
  const SessionContext* context_ = nullptr;
  ClientCounter* counter_ = nullptr;
  BlockingPool* pool_ = nullptr;
  WsSessionSettings settings_;
  ConnectionTracker sessions_;
};

}  // namespace quor::runtime
