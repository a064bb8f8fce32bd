// Frames of the Unix-socket protocol: a 4-byte big-endian payload length,
// then that many bytes holding one MessagePack value.
//
// read_frame and write_frame block on a connected stream socket and are meant
// for the one session thread that owns the connection. No state survives a
// failed frame: the caller closes the connection rather than resynchronise.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quor::protocol {

// The largest payload accepted: 100 MiB. A frame of exactly this length is
// read; a longer announcement is refused before any payload byte is read.
inline constexpr uint32_t kMaxFrameLength = 104'857'600;

enum class FrameErrorKind : uint8_t {
  Disconnected,   // the stream ended before or inside the 4-byte header
  UnexpectedEof,  // the stream ended inside the payload
  TooLarge,       // the announced length is above kMaxFrameLength
  Io,             // a system error while reading or writing (os_error)
  WriteZero,      // a send accepted no byte
  Stalled,        // inside a frame, nothing arrived for the stall time-out
};

struct FrameError {
  FrameErrorKind kind;
  int os_error = 0;  // errno for Io
  // "failed to fill whole buffer", "Message too large: {} bytes", "failed to
  // write whole buffer", "read time-out: no data for {} s inside a frame",
  // or the system's description of os_error.
  std::string text;
};

// The payload of one frame, owned. The block is allocated once at its final
// size and left unfilled: the reader writes every byte before anything reads
// it, so zeroing a large frame would only cost a pass over it, and the pages
// of a large announced frame are committed as its bytes actually arrive.
class FrameBuffer {
 public:
  FrameBuffer() = default;
  explicit FrameBuffer(size_t size);

  bool allocated() const { return size_ == 0 || data_ != nullptr; }
  uint8_t* data() { return data_.get(); }
  size_t size() const { return size_; }
  std::string_view view() const {
    return size_ == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data_.get()), size_);
  }

 private:
  struct Free {
    void operator()(uint8_t* p) const { std::free(p); }
  };
  std::unique_ptr<uint8_t, Free> data_;
  size_t size_ = 0;
};

// Reads one frame: exactly 4 header bytes, the limit check, then exactly
// `length` payload bytes. Interrupted calls are repeated.
common::Result<FrameBuffer, FrameError> read_frame(int fd);

// Reads the frames of one connection through a buffer of its own: one
// receive call usually brings a small frame's header and payload at once
// (and whatever the peer sent after them), where read_frame needs a call for
// each. A payload longer than what the buffer holds is read straight into
// its own block. Same results and errors as read_frame, except that bytes
// after an oversize header may already have been taken off the socket; like
// read_frame, it is not to be used again after an error.
//
// With a non-zero stall time-out, a peer that has sent part of a frame (part
// of the header, or of the payload) and then nothing for that long fails the
// read with Stalled, so that it cannot hold the session for ever; waiting
// between frames has no time limit.
class FrameReader {
 public:
  explicit FrameReader(int fd, std::chrono::milliseconds stall_timeout = std::chrono::milliseconds(0));
  ~FrameReader();
  FrameReader(const FrameReader&) = delete;
  FrameReader& operator=(const FrameReader&) = delete;
  common::Result<FrameBuffer, FrameError> next();

 private:
  static constexpr size_t kCapacity = 64 * 1024;
  // How long fill asks without waiting before a blocking receive.
  static constexpr std::chrono::microseconds kSpin{50};
  // Receives more bytes after the buffered ones; false at the end of the
  // stream, an error for a failed call.
  common::Result<bool, FrameError> fill();
  // fill's receives without waiting, for up to kSpin: what fill returns when
  // one of them received or failed, nothing when none did or the machine's
  // sessions leave no room to spin (see g_spin_room).
  common::Result<std::optional<bool>, FrameError> spin_fill();

  int fd_;
  std::chrono::milliseconds stall_timeout_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t begin_ = 0;  // the first byte not yet handed out
  size_t end_ = 0;    // one past the last byte received
  bool spin_next_ = true;  // whether the next fill spins first
};

// Writes the 4-byte length and then the payload, with MSG_NOSIGNAL so that a
// vanished peer gives an error (broken pipe) rather than a signal. The
// payload must be shorter than 2^32 bytes; no frame limit is applied here.
common::Result<void, FrameError> write_frame(int fd, std::string_view payload);

}  // namespace quor::protocol
