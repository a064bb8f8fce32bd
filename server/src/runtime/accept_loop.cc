#include "runtime/accept_loop.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "log/log.h"

namespace quor::runtime {

namespace asio = boost::asio;
using asio::ip::tcp;

AcceptLoop::AcceptLoop(asio::io_context& io, tcp::acceptor acceptor, std::string error_label)
    : io_(io), acceptor_(std::move(acceptor)), error_label_(std::move(error_label)) {}

void AcceptLoop::start(OnSocket on_socket) {
  on_socket_ = std::move(on_socket);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    accepting_ = true;
  }
  asio::post(acceptor_.get_executor(), [this] { accept_next(); });
}

void AcceptLoop::accept_next() {
  acceptor_.async_accept(asio::make_strand(io_), [this](boost::system::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) {
      std::lock_guard<std::mutex> lock(mutex_);
      accepting_ = false;
      accept_done_.notify_all();
      return;
    }
    if (ec) {
      if (!error_label_.empty()) log::line(fmt::format("{} accept error: {}", error_label_, ec.message()));
    } else {
      on_socket_(std::move(socket));
    }
    accept_next();
  });
}

bool AcceptLoop::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return false;
    stopped_ = true;
  }
  asio::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  });
  std::unique_lock<std::mutex> lock(mutex_);
  accept_done_.wait(lock, [this] { return !accepting_; });
  return true;
}

}  // namespace quor::runtime
