#include "protocol/frame.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include <fmt/format.h>

namespace quor::protocol {

namespace {

constexpr std::string_view kFillFailed = "failed to fill whole buffer";

FrameError system_error(int err) {
  return FrameError{FrameErrorKind::Io, err, std::strerror(err)};
}

// Waits until fd has bytes to read (or its end, or an error, which the
// receive that follows reports), for at most `limit` (none when 0).
common::Result<void, FrameError> await_bytes(int fd, std::chrono::milliseconds limit) {
  if (limit.count() <= 0) return {};
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(limit.count(), INT32_MAX)));
    if (ready > 0) return {};
    if (ready == 0) {
      return common::fail(FrameError{FrameErrorKind::Stalled, 0,
                                     fmt::format("read time-out: no data for {} s inside a frame",
                                                 std::chrono::duration<double>(limit).count())});
    }
    if (errno != EINTR) return common::fail(system_error(errno));
  }
}

// Reads exactly `n` bytes. `eof_kind` is the error when the peer closes
// first; `stall` (0: none) bounds each wait for more bytes.
common::Result<void, FrameError> read_exact(int fd, uint8_t* out, size_t n, FrameErrorKind eof_kind,
                                            std::chrono::milliseconds stall = std::chrono::milliseconds(0)) {
  size_t done = 0;
  while (done < n) {
    TRY(await_bytes(fd, stall));
    const ssize_t got = ::recv(fd, out + done, n - done, 0);
    if (got > 0) {
      done += static_cast<size_t>(got);
    } else if (got == 0) {
      return common::fail(FrameError{eof_kind, 0, std::string(kFillFailed)});
    } else if (errno != EINTR) {
      return common::fail(system_error(errno));
    }
  }
  return {};
}

// Sends the header and the payload as one stream write (more calls only when
// the socket takes part of it): a peer blocked on the frame wakes once per
// frame, not once for the header and again for the payload.
common::Result<void, FrameError> write_all(int fd, const uint8_t* header, size_t header_size,
                                           const uint8_t* payload, size_t payload_size) {
  iovec parts[2] = {{const_cast<uint8_t*>(header), header_size}, {const_cast<uint8_t*>(payload), payload_size}};
  size_t first = 0;  // the first part not wholly sent
  while (first < 2) {
    msghdr message{};
    message.msg_iov = parts + first;
    message.msg_iovlen = 2 - first;
    const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return common::fail(system_error(errno));
    }
    if (sent == 0) return common::fail(FrameError{FrameErrorKind::WriteZero, 0, "failed to write whole buffer"});
    auto left = static_cast<size_t>(sent);
    while (first < 2 && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < 2) {
      parts[first].iov_base = static_cast<uint8_t*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  return {};
}

}  // namespace

FrameBuffer::FrameBuffer(size_t size)
    : data_(size == 0 ? nullptr : static_cast<uint8_t*>(std::malloc(size))), size_(size) {}

common::Result<FrameBuffer, FrameError> read_frame(int fd) {
  uint8_t header[4];
  TRY(read_exact(fd, header, sizeof header, FrameErrorKind::Disconnected));
  const uint32_t length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                          (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  if (length > kMaxFrameLength) {
    return common::fail(FrameError{FrameErrorKind::TooLarge, 0,
                                   fmt::format("Message too large: {} bytes", length)});
  }
  FrameBuffer payload(length);
  if (!payload.allocated()) return common::fail(system_error(ENOMEM));
  TRY(read_exact(fd, payload.data(), length, FrameErrorKind::UnexpectedEof));
  return payload;
}

namespace {

// Spinning pays only while processors would otherwise idle. Counted here:
// the readers that exist, those inside fill (spinning or blocked) and those
// spinning. A session spins only while fewer than half the processors'
// worth of sessions spin and fewer than half are busy with requests (the
// readers not inside fill), so that where clients and requests keep the
// machine busy, sessions block as before.
std::atomic<unsigned> g_readers{0};
std::atomic<unsigned> g_filling{0};
std::atomic<unsigned> g_spinning{0};
const unsigned g_spin_room = std::max(1u, std::thread::hardware_concurrency() / 2);

}  // namespace

FrameReader::FrameReader(int fd, std::chrono::milliseconds stall_timeout)
    : fd_(fd), stall_timeout_(stall_timeout), buffer_(new uint8_t[kCapacity]) {
  g_readers.fetch_add(1, std::memory_order_relaxed);
}

FrameReader::~FrameReader() { g_readers.fetch_sub(1, std::memory_order_relaxed); }

common::Result<bool, FrameError> FrameReader::fill() {
  // Bytes left over are the start of a frame's header: the wait for the rest
  // is bounded.
  const bool inside_frame = begin_ != end_;
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (end_ == kCapacity) {
    std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  g_filling.fetch_add(1, std::memory_order_relaxed);
  struct Leave {
    ~Leave() { g_filling.fetch_sub(1, std::memory_order_relaxed); }
  } leave;
  if (spin_next_) {
    TRY_ASSIGN(const std::optional<bool> spun, spin_fill());
    if (spun) return *spun;
  } else {
    spin_next_ = true;
  }
  for (;;) {
    if (inside_frame) TRY(await_bytes(fd_, stall_timeout_));
    const ssize_t got = ::recv(fd_, buffer_.get() + end_, kCapacity - end_, 0);
    if (got > 0) {
      end_ += static_cast<size_t>(got);
      return true;
    }
    if (got == 0) return false;
    if (errno != EINTR) return common::fail(system_error(errno));
  }
}

common::Result<std::optional<bool>, FrameError> FrameReader::spin_fill() {
  // A client that sends its requests one after another sends the next soon
  // after it reads a reply. Asking without waiting, for a short while, takes
  // that request without the sleep and wake-up of a blocking call, which on
  // virtual machines whose idle processors halt costs tens of microseconds a
  // round trip. A session whose spin found nothing waits at once the next
  // time, so that one whose client pauses between requests spins before
  // every other one only.
  const unsigned readers = g_readers.load(std::memory_order_relaxed);
  const unsigned filling = g_filling.load(std::memory_order_relaxed);
  if (readers > filling && readers - filling >= g_spin_room) return std::optional<bool>();
  if (g_spinning.fetch_add(1, std::memory_order_relaxed) >= g_spin_room) {
    g_spinning.fetch_sub(1, std::memory_order_relaxed);
    return std::optional<bool>();
  }
  struct Leave {
    ~Leave() { g_spinning.fetch_sub(1, std::memory_order_relaxed); }
  } leave;
  const auto until = std::chrono::steady_clock::now() + kSpin;
  do {
    const ssize_t got = ::recv(fd_, buffer_.get() + end_, kCapacity - end_, MSG_DONTWAIT);
    if (got > 0) {
      end_ += static_cast<size_t>(got);
      return std::optional<bool>(true);
    }
    if (got == 0) return std::optional<bool>(false);
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return common::fail(system_error(errno));
    sched_yield();
  } while (std::chrono::steady_clock::now() < until);
  spin_next_ = false;
  return std::optional<bool>();
}

common::Result<FrameBuffer, FrameError> FrameReader::next() {
  while (end_ - begin_ < 4) {
    TRY_ASSIGN(const bool more, fill());
    if (!more) return common::fail(FrameError{FrameErrorKind::Disconnected, 0, std::string(kFillFailed)});
  }
  const uint8_t* header = buffer_.get() + begin_;
  const uint32_t length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                          (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  if (length > kMaxFrameLength) {
    return common::fail(FrameError{FrameErrorKind::TooLarge, 0,
                                   fmt::format("Message too large: {} bytes", length)});
  }
  begin_ += 4;
  FrameBuffer payload(length);
  if (!payload.allocated()) return common::fail(system_error(ENOMEM));
  const size_t buffered = std::min<size_t>(length, end_ - begin_);
  if (buffered > 0) std::memcpy(payload.data(), buffer_.get() + begin_, buffered);
  begin_ += buffered;
  if (buffered < length) {
    TRY(read_exact(fd_, payload.data() + buffered, length - buffered, FrameErrorKind::UnexpectedEof,
                   stall_timeout_));
  }
  return payload;
}

common::Result<void, FrameError> write_frame(int fd, std::string_view payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  const uint8_t header[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                             static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  return write_all(fd, header, sizeof header, reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
}

}  // namespace quor::protocol
