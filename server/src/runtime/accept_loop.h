// AcceptLoop: the accept side of a TCP listener on the I/O runtime.
//
// Owns a bound acceptor and accepts one connection at a time, each socket on
// a strand of its own, handing it to the listener's callback, until stop().
// A failed accept (for example EMFILE when the process is out of file
// descriptors) is logged and the loop waits before it tries again, 10 ms at
// first and twice as long after every further failure, at most one second,
// so that it neither spins nor stops accepting. stop() closes the acceptor
// and waits until the loop has ended, so that the listener can then close
// its connections knowing no new one arrives. The WebSocket and HTTP
// listeners share it. Every operation on the acceptor and the back-off timer
// runs on one strand.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace quor::runtime {

class AcceptLoop {
 public:
  using OnSocket = std::function<void(boost::asio::ip::tcp::socket)>;
  static constexpr std::chrono::milliseconds kFirstBackoff{10};
  static constexpr std::chrono::milliseconds kMaxBackoff{1000};

  // error_label names the listener in the log line of a failed accept
  // ("WebSocket accept error: …").
  AcceptLoop(boost::asio::io_context& io, boost::asio::ip::tcp::acceptor acceptor, std::string error_label);
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  // Starts accepting; on_socket runs on the I/O runtime for every connection.
  void start(OnSocket on_socket);

  // Closes the acceptor and waits for the loop to end. Returns false when the
  // loop was stopped before (nothing done), true the first time.
  bool stop();

 private:
  void accept_next();
  void end_loop();

  boost::asio::io_context& io_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::steady_timer backoff_timer_;
  std::chrono::milliseconds backoff_{0};
  const std::string error_label_;
  OnSocket on_socket_;

  std::mutex mutex_;
  std::condition_variable accept_done_;
  bool accepting_ = false;
  bool stopped_ = false;
};

}  // namespace quor::runtime
