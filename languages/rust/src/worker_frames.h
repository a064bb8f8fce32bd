// Frames of a pooled worker: a 4-byte big-endian length and that many bytes,
// in both directions, over the worker's standard input and output.
//
// Kept small and free of the resolver's logic so that the shared worker
// library of the language programs can take it over as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tessary::rust_resolve {

// Largest frame accepted from the orchestrator (its requests carry every
// Rust node of the graph): 1 GiB.
inline constexpr uint32_t kMaxRequestFrame = 1u << 30;

// Reads one frame from `fd`. Nothing at the end of the input; an error text
// for a truncated or oversized frame.
struct FrameRead {
  std::optional<std::string> payload;
  std::string error;  // empty when the input ended cleanly or a frame was read
};
FrameRead read_frame(int fd);

// Writes one frame to `fd`; false when the write fails.
bool write_frame(int fd, const std::string& payload);

}  // namespace tessary::rust_resolve
