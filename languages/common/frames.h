// Length-prefixed frames on a pair of file descriptors: a 4-byte unsigned
// big-endian length followed by that many bytes. The orchestrator's worker
// pools speak this framing to every worker program.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessary::lang {

// Largest payload a worker accepts or writes, as the orchestrator's pools do.
inline constexpr size_t kMaxFrameBytes = 209'715'200;

enum class FrameRead {
  kFrame,  // a whole frame was read into the buffer
  kEnd,    // the input ended cleanly before a new frame began
  kError,  // the input ended inside a frame, a read failed, or the length is over the limit
};

// Reads one frame from `fd` into `payload` (replacing its content). Blocks
// until a whole frame or the end of input. Retries interrupted reads.
FrameRead read_frame(int fd, std::string& payload, size_t max_bytes = kMaxFrameBytes);

// Writes `payload` to `fd` as one frame. False when the payload is over
// kMaxFrameBytes or a write fails (the peer went away).
bool write_frame(int fd, std::string_view payload);

// Reads everything `fd` delivers until its end. False when a read fails.
bool read_all(int fd, std::string& out);

// Writes all of `bytes` to `fd`. False when a write fails.
bool write_all(int fd, std::string_view bytes);

}  // namespace tessary::lang
