/*
 * Runs a scripted peer on a Unix stream socket so a client can be tested against exact bytes. The
 * server listens before its thread starts, so a client can connect once the constructor returns.
 * The thread takes one connection, hands it to the script as a peer, then keeps the frames that
 * peer read. Those frames may be looked at only through join(), which waits for the thread to
 * finish.
 */
#include "fake_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tessary::quor::testing {

namespace {
constexpr int kTimeoutMs = 10'000;
}

// True only if all n bytes arrived; end of stream, an error or a receive timeout gives false. With
// n at 0 it succeeds without touching the socket, so an empty frame is valid.
bool FakePeer::read_exact(uint8_t* dst, size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd_, dst, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    dst += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Unlike read_frame(), keeps a short read and returns what came, and adds nothing to received.
std::vector<uint8_t> FakePeer::read_raw(size_t n) {
  std::vector<uint8_t> out(n);
  size_t got = 0;
  while (got < n) {
    const ssize_t k = ::recv(fd_, out.data() + got, n - got, 0);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) break;
    got += static_cast<size_t>(k);
  }
  out.resize(got);
  return out;
}

std::optional<std::vector<uint8_t>> FakePeer::read_frame() {
  uint8_t header[4];
  if (!read_exact(header, 4)) return std::nullopt;
  // The length is big-endian and excludes the header: bytes 0, 0, 1, 44 give 256 + 44 = 300.
  const uint32_t n = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                     (uint32_t{header[2]} << 8) | header[3];
  std::vector<uint8_t> payload(n);
  if (!read_exact(payload.data(), n)) return std::nullopt;
  received.push_back(payload);
  return payload;
}

std::string FakePeer::read_request_id() {
  auto frame = read_frame();
  if (!frame) return {};
  return Unpacked(*frame).text("requestId").value_or("");
}

void FakePeer::send_raw(const std::vector<uint8_t>& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // Without MSG_NOSIGNAL, a client that has hung up would raise SIGPIPE and end the whole test
    // process.
    const ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

void FakePeer::send_frame(const std::vector<uint8_t>& payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> frame = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                                static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  frame.insert(frame.end(), payload.begin(), payload.end());
  send_raw(frame);
}

void FakePeer::answer_hello(std::vector<std::string> features) {
  const std::string id = read_request_id();
  Mp reply;
  // The map count must match the key/value pairs that follow, here five, ending with features.
  reply.map(5).str("requestId").str(id).str("ok").boolean(true).str("protocolVersion").u(3);
  reply.str("serverVersion").str("0.1.0-test").str("features").arr(static_cast<uint32_t>(features.size()));
  for (const auto& f : features) reply.str(f);
  send_frame(reply.bytes());
}

void FakePeer::answer_ok() { send_frame(ok_reply(read_request_id())); }

bool FakePeer::readable(int ms) {
  pollfd p{fd_, POLLIN, 0};
  // End of stream also sets POLLIN, so true does not prove that data is waiting.
  return ::poll(&p, 1, ms) > 0 && (p.revents & POLLIN) != 0;
}

std::vector<uint8_t> ok_reply(const std::string& id) {
  return Mp().map(2).str("requestId").str(id).str("ok").boolean(true).bytes();
}

FakeServer::FakeServer(Script script) {
  // Under /tmp itself, so the socket path fits in a socket address.
  std::string templ = "/tmp/quor-client-XXXXXX";
  // mkdtemp replaces the X's in place, so templ then holds the real directory name.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = templ;
  path_ = dir_ + "/quor.sock";
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 4) != 0) {
    throw std::runtime_error("bind/listen failed");
  }
  thread_ = std::thread([this, script = std::move(script)] {
    pollfd p{listen_fd_, POLLIN, 0};
    // The wait is bounded so that join() returns even if no client ever connects.
    if (::poll(&p, 1, kTimeoutMs) != 1) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    timeval tv{kTimeoutMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    FakePeer peer(fd);
    script(peer);
    received_ = std::move(peer.received);
    ::close(fd);
  });
}

const std::vector<std::vector<uint8_t>>& FakeServer::join() {
  if (!joined_) {
    thread_.join();
    joined_ = true;
  }
  return received_;
}

FakeServer::~FakeServer() {
  // The thread uses listen_fd_, so it must end before the close; the socket file goes before
  // rmdir, which needs an empty directory.
  join();
  ::close(listen_fd_);
  ::unlink(path_.c_str());
  ::rmdir(dir_.c_str());
}

}  // namespace tessary::quor::testing
