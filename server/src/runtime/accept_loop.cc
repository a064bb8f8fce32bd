/*
 * Accepting runs as a chain: each completion handler starts the next accept or, after a failure,
 * the back-off timer that does so. The chain ends in end_loop(), which releases a waiting stop().
 * The mutex guards the two flags, while the strand serialises the acceptor, the timer and the
 * back-off.
 */
#include "runtime/accept_loop.h"

#include <algorithm>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "log/log.h"

namespace quor::runtime {

namespace asio = boost::asio;
using asio::ip::tcp;

AcceptLoop::AcceptLoop(asio::io_context& io, tcp::acceptor acceptor, std::string error_label)
    : io_(io),
      strand_(asio::make_strand(io)),
      acceptor_(std::move(acceptor)),
      backoff_timer_(strand_),
      error_label_(std::move(error_label)) {}

void AcceptLoop::start(OnSocket on_socket) {
  on_socket_ = std::move(on_socket);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set before the post, so that a stop() right after start() waits for the loop.
    accepting_ = true;
  }
  asio::post(strand_, [this] { accept_next(); });
}

void AcceptLoop::end_loop() {
  std::lock_guard<std::mutex> lock(mutex_);
  accepting_ = false;
  accept_done_.notify_all();
}

void AcceptLoop::accept_next() {
  if (!acceptor_.is_open()) return end_loop();
  acceptor_.async_accept(
      asio::make_strand(io_), asio::bind_executor(strand_, [this](boost::system::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return end_loop();
        if (!ec) {
          // The next failure clamps 0 up to 10 ms; a run of them waits 10, 20 and so on to 640,
          // then 1280 cut to 1000.
          backoff_ = std::chrono::milliseconds(0);
          on_socket_(std::move(socket));
          return accept_next();
        }
        // Out of descriptors or a similar passing condition: retrying at once
        // would spin on the same error, so wait a little longer each time.
        backoff_ = std::clamp(backoff_ * 2, kFirstBackoff, kMaxBackoff);
        log::line(fmt::format("{} accept error: {} (retrying in {}ms)", error_label_, ec.message(), backoff_.count()));
        backoff_timer_.expires_after(backoff_);
        // The error code is ignored: a wait cancelled by stop() also reaches accept_next(), which
        // finds the acceptor closed and ends the loop.
        backoff_timer_.async_wait([this](boost::system::error_code) { accept_next(); });
      }));
}

bool AcceptLoop::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return false;
    stopped_ = true;
  }
  asio::post(strand_, [this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    backoff_timer_.cancel();
  });
  std::unique_lock<std::mutex> lock(mutex_);
  // Blocks until the strand has run end_loop(), so stop() must not be called from that strand.
  accept_done_.wait(lock, [this] { return !accepting_; });
  return true;
}

}  // namespace quor::runtime
