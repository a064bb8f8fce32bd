/*
 * Moves length-prefixed messages over file descriptors, looping because one read or write call may
 * transfer only part of the bytes asked for. The reader takes the four length bytes first and
 * checks them against the limit before it allocates the payload, so an oversized length costs no
 * memory. The writer joins header and payload in one buffer and sends from it until nothing is
 * left.
 */
#include "worker_frames.h"

#include <unistd.h>

#include <cerrno>

namespace tessary::rust_resolve {
namespace {

// Reads exactly `size` bytes; the count read before the input ended.
size_t read_exact(int fd, char* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

FrameRead read_frame(int fd) {
  unsigned char header[4];
  const size_t got = read_exact(fd, reinterpret_cast<char*>(header), 4);
  // Neither member is set here, which differs from a zero-length frame: that one returns a payload
  // that is set but empty.
  if (got == 0) return {};
  if (got < 4) return {std::nullopt, "truncated frame header"};
  const uint32_t size = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) | (uint32_t{header[2]} << 8) |
                        uint32_t{header[3]};
  if (size > kMaxRequestFrame) return {std::nullopt, "frame larger than 1 GiB"};
  std::string payload(size, '\0');
  if (read_exact(fd, payload.data(), size) < size) return {std::nullopt, "truncated frame"};
  return {std::move(payload), ""};
}

bool write_frame(int fd, const std::string& payload) {
  const uint32_t size = static_cast<uint32_t>(payload.size());
  std::string frame;
  frame.reserve(payload.size() + 4);
  frame.push_back(static_cast<char>(size >> 24));
  frame.push_back(static_cast<char>(size >> 16));
  frame.push_back(static_cast<char>(size >> 8));
  frame.push_back(static_cast<char>(size));
  frame += payload;
  size_t done = 0;
  while (done < frame.size()) {
    const ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace tessary::rust_resolve
