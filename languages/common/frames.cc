/*
 * Moves length-prefixed payloads over a file descriptor with plain read and write calls, either of
 * which may transfer fewer bytes than asked or be interrupted by a signal. The loops underneath
 * repeat until the full count is done, so the frame functions can treat a header or payload as one
 * unit. Nothing is buffered between calls; after kError the descriptor may stand inside a frame,
 * so no further frame can be read from it.
 */
#include "languages/common/frames.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tessary::lang {
namespace {

// Reads exactly `n` bytes; returns how many were read before the end.
size_t read_exact(int fd, char* out, size_t n, bool& failed) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      failed = true;
      return got;
    }
    // End of input is not a failure: the short count with `failed` unset lets read_frame tell a
    // clean end (0 header bytes) from a cut-off header (1 to 3).
    if (r == 0) return got;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace

FrameRead read_frame(int fd, std::string& payload, size_t max_bytes) {
  unsigned char header[4];
  bool failed = false;
  const size_t got = read_exact(fd, reinterpret_cast<char*>(header), 4, failed);
  if (failed) return FrameRead::kError;
  if (got == 0) return FrameRead::kEnd;
  if (got < 4) return FrameRead::kError;
  // Bytes 00 00 01 02 give 258. Each byte is widened first, because a promoted int could not hold
  // 0x80 or more shifted by 24.
  const uint32_t length = (uint32_t{header[0]} << 24) | (uint32_t{header[1]} << 16) |
                          (uint32_t{header[2]} << 8) | uint32_t{header[3]};
  // Tested before the resize, so an oversized length allocates nothing.
  if (length > max_bytes) return FrameRead::kError;
  payload.resize(length);
  if (read_exact(fd, payload.data(), length, failed) != length || failed) return FrameRead::kError;
  return FrameRead::kFrame;
}

bool write_all(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure, since retrying it could loop forever.
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

bool write_frame(int fd, std::string_view payload) {
  // Also keeps the cast to 32 bits lossless; nothing has been written yet.
  if (payload.size() > kMaxFrameBytes) return false;
  const auto n = static_cast<uint32_t>(payload.size());
  const char header[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                          static_cast<char>(n)};
  return write_all(fd, std::string_view(header, 4)) && write_all(fd, payload);
}

bool read_all(int fd, std::string& out) {
  char buffer[65536];
  for (;;) {
    const ssize_t r = ::read(fd, buffer, sizeof buffer);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) return true;
    out.append(buffer, static_cast<size_t>(r));
  }
}

}  // namespace tessary::lang
