// A blocking test client of the Unix socket: framed MessagePack requests
// built from JSON values, replies decoded back to JSON.
#pragma once

#include <optional>
#include <string>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include <nlohmann/json.hpp>

#include "protocol/frame.h"

namespace quor::runtime::testing {

class UnixClient {
 public:
  explicit UnixClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    timeval tv{10, 0};  // no test waits for ever
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  ~UnixClient() { close(); }

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void send(const nlohmann::json& request) {
    const auto bytes = nlohmann::json::to_msgpack(request);
    send_raw(std::string(bytes.begin(), bytes.end()));
  }
  void send_raw(const std::string& payload) {
    (void)protocol::write_frame(fd_, payload);
  }
  // The next reply, or none when the connection ended (or 10 s passed).
  std::optional<nlohmann::json> receive() {
    auto frame = protocol::read_frame(fd_);
    if (!frame.ok()) return std::nullopt;
    const auto v = frame->view();
    return nlohmann::json::from_msgpack(v.begin(), v.end());
  }
  // True when the server closed the connection without sending anything.
  bool closed_by_server() {
    char byte;
    return ::recv(fd_, &byte, 1, 0) == 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace quor::runtime::testing
