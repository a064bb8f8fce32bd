// UnixStream: one connected Unix-domain stream socket with an 8192-byte
// read buffer and an 8192-byte write buffer.
//
// The stream owns the socket: the destructor shuts the write side down and
// closes it. Every call blocks the calling thread, for at most the idle
// time-out without progress when one is given: a send or receive that moves
// no byte for that long fails with the text of kNoProgress, so a peer that
// accepts and never answers, or stops inside a frame, cannot hold the
// caller for ever.
// Writes never raise SIGPIPE (a vanished peer is an error value). Failures
// are returned as texts (the operating-system error, or "early eof" when the
// peer ended the stream inside an exact read). Movable, not copyable, and
// not thread-safe: one owner uses it at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace tessary::quor {

class UnixStream {
 public:
  static constexpr size_t kBufferSize = 8192;
  // The socket's send buffer asked for (the kernel grants at most
  // net.core.wmem_max, and doubles what it grants for its own
  // bookkeeping): room for two whole commit requests, so that the request
  // written while the server still commits the one before lies complete in
  // the socket when the server turns to it, instead of being handed over a
  // default buffer's worth (about 200 KB) at a time, each refill waiting
  // for this process to be scheduled.
  static constexpr int kSendBufferBytes = 2 << 20;
  // How a wait that ran out of time begins its error text.
  static constexpr std::string_view kNoProgress = "no progress for";

  // Connects to the socket at `path`; fails with the operating-system error
  // text (a path too long for a socket address fails as ENAMETOOLONG).
  // `idle_timeout` 0 waits without limit.
  static common::Result<UnixStream, std::string> connect(std::string_view path,
                                                         std::chrono::milliseconds idle_timeout = {});

  UnixStream(UnixStream&& other) noexcept;
  UnixStream& operator=(UnixStream&& other) noexcept;
  UnixStream(const UnixStream&) = delete;
  UnixStream& operator=(const UnixStream&) = delete;
  ~UnixStream();

  int fd() const { return fd_; }
  std::chrono::milliseconds idle_timeout() const { return idle_timeout_; }

  // Buffers `data`, sending whatever no longer fits; large writes go straight
  // to the socket.
  common::Result<void, std::string> write(std::span<const uint8_t> data);
  // Sends everything buffered.
  common::Result<void, std::string> flush();

  // Reads exactly dst.size() bytes; fails with "early eof" when the stream
  // ends first.
  common::Result<void, std::string> read_exact(std::span<uint8_t> dst);

 private:
  explicit UnixStream(int fd);
  common::Result<void, std::string> send_all(std::span<const uint8_t> data);
  void close_socket();

  std::string timed_out() const;

  int fd_ = -1;
  std::chrono::milliseconds idle_timeout_{0};
  std::unique_ptr<uint8_t[]> write_buf_;
  size_t write_len_ = 0;
  std::unique_ptr<uint8_t[]> read_buf_;
  size_t read_pos_ = 0;
  size_t read_len_ = 0;
};

}  // namespace tessary::quor
