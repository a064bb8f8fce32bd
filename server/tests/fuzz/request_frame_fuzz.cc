// Fuzz harness: a byte stream as a client would send it on the socket, read
// frame by frame with the session's frame reader until the stream ends or a
// frame is refused; every payload read goes through the request decoder.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "protocol/frame.h"
#include "protocol/request_envelope.h"

namespace {

// The socket pair's send buffer holds this much without a reader.
constexpr size_t kMaxStream = 64 * 1024;

bool send_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Whether a frame of the stream announces more than the stream could ever
// hold while staying within the limit. The reader allocates such a frame's
// buffer whole before it meets the end of the stream; under the sanitizers
// that costs tens of milliseconds per input for a path that the frame tests
// cover, so those streams are left out.
bool announces_unreachable_frame(const uint8_t* data, size_t size) {
  size_t at = 0;
  while (size - at >= 4) {
    const uint32_t length = (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) |
                            (uint32_t{data[at + 2]} << 8) | uint32_t{data[at + 3]};
    if (length > quor::protocol::kMaxFrameLength) return false;  // refused before any allocation
    if (length > kMaxStream) return true;
    at += 4;
    if (length > size - at) return false;
    at += length;
  }
  return false;
}

}  // namespace

int fuzz_request_frame(const uint8_t* data, size_t size) {
  if (size > kMaxStream || announces_unreachable_frame(data, size)) return 0;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  const int buffer = 4 * kMaxStream;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  if (send_all(fds[0], data, size)) {
    ::shutdown(fds[0], SHUT_WR);
    size_t consumed = 0;
    for (;;) {
      auto frame = quor::protocol::read_frame(fds[1]);
      if (!frame.ok()) break;
      consumed += 4 + frame->size();
      if (consumed > size) __builtin_trap();  // a frame cannot hold more than was sent
      (void)quor::protocol::RequestEnvelope::deserialize(frame->view());
    }
  }
  ::close(fds[0]);
  ::close(fds[1]);
  return 0;
}
