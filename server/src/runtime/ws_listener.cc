/*
 * Opens a loopback TCP listener and turns each accepted connection into a WsSession. bind() only
 * claims the port; start() stores what the sessions need before it starts the accept loop, because
 * on_accepted() reads those fields. Sessions stay alive through their own pending operations,
 * while sessions_ holds a way to end each of them until it is destroyed.
 */
#include "runtime/ws_listener.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "log/log.h"

namespace quor::runtime {

namespace asio = boost::asio;
using asio::ip::tcp;

common::Result<tcp::acceptor, std::string> bind_loopback(asio::io_context& io, uint16_t port) {
  tcp::acceptor acceptor(asio::make_strand(io));
  boost::system::error_code ec;
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  // Each step runs only if those before it succeeded, so ec still holds the first failure at the
  // end.
  if (!ec) acceptor.listen(128, ec);
  if (ec) return common::fail(ec.message());
  return acceptor;
}

common::Result<std::unique_ptr<WsListener>, std::string> WsListener::bind(IoRuntime& runtime, uint16_t port) {
  auto acceptor = bind_loopback(runtime.context(), port);
  if (!acceptor.ok()) return common::fail(acceptor.error());
  // Asked of the socket, since a requested port of 0 is replaced by one the system picks.
  const uint16_t bound = acceptor->local_endpoint().port();
  return std::unique_ptr<WsListener>(new WsListener(runtime.context(), std::move(acceptor).value(), bound));
}

WsListener::WsListener(asio::io_context& io, tcp::acceptor acceptor, uint16_t port)
    : loop_(io, std::move(acceptor), "WebSocket"), port_(port) {}

WsListener::~WsListener() { stop(); }

void WsListener::start(const SessionContext& context, ClientCounter& counter, BlockingPool& pool,
                       WsSessionSettings settings) {
  context_ = &context;
  counter_ = &counter;
  pool_ = &pool;
  settings_ = settings;
  // Overrides the caller's value: the handshake's Host check needs the port really bound.
  settings_.listener_port = port_;
  loop_.start([this](tcp::socket socket) { on_accepted(std::move(socket)); });
}

void WsListener::on_accepted(tcp::socket socket) {
  boost::system::error_code peer_ec;
  const auto peer = socket.remote_endpoint(peer_ec);
  log::line(fmt::format("WebSocket connection from {}:{}", peer.address().to_string(), peer.port()));
  const uint64_t client = counter_->take();
  auto session = std::make_shared<WsSession>(std::move(socket), client, *context_, *pool_, settings_, nullptr);
  // The weak pointer keeps the tracker from prolonging the session's life. The key exists only
  // after add(), and the end callback that uses it must be in place before start() lets the
  // session run.
  const uint64_t key = sessions_.add([weak = std::weak_ptr<WsSession>(session)] {
    if (auto s = weak.lock()) s->terminate();
  });
  session->set_on_end([this, key] { sessions_.remove(key); });
  session->start();
}

void WsListener::stop() {
  if (loop_.stop()) sessions_.close_all_and_wait();
}

}  // namespace quor::runtime
