// AcceptLoop: the accept side of a TCP listener on the I/O runtime.
//
// Owns a bound acceptor and accepts one connection at a time, each socket on
// a strand of its own, handing it to the listener's callback, until stop().
// stop() closes the acceptor and waits until the loop has ended, so that the
// listener can then close its connections knowing no new one arrives. The
// WebSocket and HTTP listeners share it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace quor::runtime {

class AcceptLoop {
 public:
  using OnSocket = std::function<void(boost::asio::ip::tcp::socket)>;

  // error_label names the listener in the log line of a failed accept
  // ("WebSocket accept error: …"); empty: failed accepts are retried silently.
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

  boost::asio::io_context& io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  const std::string error_label_;
  OnSocket on_socket_;

  std::mutex mutex_;
  std::condition_variable accept_done_;
  bool accepting_ = false;
  bool stopped_ = false;
};

}  // namespace quor::runtime
