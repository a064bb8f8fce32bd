/*
 * Connects a Unix-domain socket and moves bytes through it with blocking calls, gathering small
 * writes and serving small reads from two fixed buffers. Written data stays in the write buffer
 * until it no longer fits or flush() is called, so a caller must flush before waiting for an
 * answer. Reads drain the read buffer before they touch the socket, which keeps the byte order.
 * Time-outs are set on the socket itself and come back as EAGAIN, which is turned into the
 * no-progress text.
 */
#include "quor/socket_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace tessary::quor {

namespace {

// Copies the text at once, because strerror may reuse its buffer.
std::string os_error(int errnum) { return std::strerror(errnum); }

// Waits for a connect that a signal interrupted to finish, then reports its outcome.
int finish_interrupted_connect(int fd) {
  pollfd p{fd, POLLOUT, 0};
  // A further signal only restarts the wait; another poll failure is returned as its errno.
  while (::poll(&p, 1, -1) < 0) {
    if (errno != EINTR) return errno;
  }
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

}  // namespace

// Takes ownership of `fd`. The buffers start uninitialised, which is fine as only bytes below
// write_len_ and read_len_ are ever used.
UnixStream::UnixStream(int fd)
    : fd_(fd),
      write_buf_(std::make_unique_for_overwrite<uint8_t[]>(kBufferSize)),
      read_buf_(std::make_unique_for_overwrite<uint8_t[]>(kBufferSize)) {}

// The source is left with descriptor -1 and no buffers, so it may only be destroyed or assigned
// to; its destructor then closes nothing.
UnixStream::UnixStream(UnixStream&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      idle_timeout_(other.idle_timeout_),
      write_buf_(std::move(other.write_buf_)),
      write_len_(std::exchange(other.write_len_, 0)),
      read_buf_(std::move(other.read_buf_)),
      read_pos_(std::exchange(other.read_pos_, 0)),
      read_len_(std::exchange(other.read_len_, 0)) {}

UnixStream& UnixStream::operator=(UnixStream&& other) noexcept {
  // Without this check a self-move would close the socket it is meant to keep.
  if (this != &other) {
    close_socket();
    fd_ = std::exchange(other.fd_, -1);
    idle_timeout_ = other.idle_timeout_;
    write_buf_ = std::move(other.write_buf_);
    write_len_ = std::exchange(other.write_len_, 0);
    read_buf_ = std::move(other.read_buf_);
    read_pos_ = std::exchange(other.read_pos_, 0);
    read_len_ = std::exchange(other.read_len_, 0);
  }
  return *this;
}

// Does not flush: bytes still in the write buffer are dropped.
UnixStream::~UnixStream() { close_socket(); }

void UnixStream::close_socket() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_WR);
  ::close(fd_);
  // Makes a second call do nothing, so a descriptor number that the system has since reused is not
  // closed by mistake.
  fd_ = -1;
}

std::string UnixStream::timed_out() const {
  return fmt::format("{} {} ms (the peer accepted but sent or took nothing)", kNoProgress, idle_timeout_.count());
}

common::Result<UnixStream, std::string> UnixStream::connect(std::string_view path,
                                                            std::chrono::milliseconds idle_timeout) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, which leaves room for the terminating zero that the zeroed
  // address supplies.
  if (path.size() >= sizeof addr.sun_path) return common::fail(os_error(ENAMETOOLONG));
  // A zero byte inside the path would end it early and name another socket.
  if (path.find('\0') != std::string_view::npos) return common::fail(os_error(EINVAL));
  std::memcpy(addr.sun_path, path.data(), path.size());

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return common::fail(os_error(errno));
  // Owned from here on, so each early return below closes the descriptor.
  UnixStream stream(fd);
  if (idle_timeout.count() > 0) {
    // Bounds every later send and receive (and, on Unix sockets, a connect
    // to a listener whose backlog is full) without progress.
    stream.idle_timeout_ = idle_timeout;
    timeval tv{};
    // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    tv.tv_sec = static_cast<time_t>(idle_timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((idle_timeout.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
      return common::fail(os_error(errno));
    }
  }
  // Best effort: a system that caps the size below this keeps its own.
  const int send_buffer = kSendBufferBytes;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    const int err = errno == EINTR ? finish_interrupted_connect(fd) : errno;
    if ((err == EAGAIN || err == EWOULDBLOCK) && idle_timeout.count() > 0) {
      return common::fail(fmt::format("{} {} ms (the server's backlog stayed full)", kNoProgress,
                                      idle_timeout.count()));
    }
    if (err != 0) return common::fail(os_error(err));
  }
  return stream;
}

common::Result<void, std::string> UnixStream::send_all(std::span<const uint8_t> data) {
  while (!data.empty()) {
    // May take only part of the data; the loop sends the rest. After an error some bytes may
    // already have gone out, so the request cannot simply be repeated on this stream.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && idle_timeout_.count() > 0) return common::fail(timed_out());
      return common::fail(os_error(errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return {};
}

common::Result<void, std::string> UnixStream::write(std::span<const uint8_t> data) {
  // With 8000 bytes buffered, 300 more would make 8300, so the 8000 go out first. A buffer filled
  // to exactly 8192 is kept.
  if (write_len_ + data.size() > kBufferSize) TRY(flush());
  // Nothing is buffered at this point: with data this large, even one waiting byte would have
  // caused the flush above. Sending directly therefore keeps the order.
  if (data.size() >= kBufferSize) return send_all(data);
  std::memcpy(write_buf_.get() + write_len_, data.data(), data.size());
  write_len_ += data.size();
  return {};
}

common::Result<void, std::string> UnixStream::flush() {
  // The length is cleared before sending, so after a failure the same bytes are not sent again.
  const size_t n = std::exchange(write_len_, 0);
  return send_all(std::span<const uint8_t>(write_buf_.get(), n));
}

common::Result<void, std::string> UnixStream::read_exact(std::span<uint8_t> dst) {
  while (!dst.empty()) {
    if (read_pos_ < read_len_) {
      const size_t n = std::min(dst.size(), read_len_ - read_pos_);
      std::memcpy(dst.data(), read_buf_.get() + read_pos_, n);
      read_pos_ += n;
      dst = dst.subspan(n);
      continue;
    }
    // Large remainders bypass the buffer; small ones refill it.
    const bool direct = dst.size() >= kBufferSize;
    // Reached only with the read buffer empty, so reading straight into `dst` skips no bytes. For
    // 10000 bytes with 100 buffered, the remaining 9900 are read directly; once fewer than 8192
    // are left, they come through the buffer.
    uint8_t* target = direct ? dst.data() : read_buf_.get();
    const size_t want = direct ? dst.size() : kBufferSize;
    const ssize_t n = ::recv(fd_, target, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && idle_timeout_.count() > 0) return common::fail(timed_out());
      return common::fail(os_error(errno));
    }
    // `want` is never 0, so a result of 0 means the peer ended the stream. Part of `dst` may
    // already be filled.
    if (n == 0) return common::fail(std::string("early eof"));
    if (direct) {
      dst = dst.subspan(static_cast<size_t>(n));
    } else {
      read_pos_ = 0;
      read_len_ = static_cast<size_t>(n);
    }
  }
  return {};
}

}  // namespace tessary::quor
