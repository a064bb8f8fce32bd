// The JSON file written by `layout --dump-json`: every leaf path with its
// cell and the run's statistics, as indented JSON whose bytes follow only
// from the inputs.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.h"
#include "layout/runner.h"
#include "layout/state.h"

namespace tessary::layout::json_dump {

struct LeafEntry {
  uint32_t leaf = 0;
  std::string_view path;
};

// Writes the whole file to fd, which it takes over and closes on every
// path. One "coords" member per distinct path in byte order (the last leaf
// with a path wins), then "stats". Returns the first write error: the
// operating system's text, or "failed to write whole buffer" for a write
// that accepted nothing. A leaf index at or beyond coords stops the program.
common::Result<void, std::string> dump_json(std::span<const LeafEntry> leaves, std::span<const HexCoord> coords,
                                            const runner::LayoutStats& stats, int fd);

// The dump's JSON string form of text (quotes included).
std::string json_string(std::string_view text);

// The dump's form of a double: the shortest digits that read back the
// same; plain for magnitudes from 1e-5 up to 1e16 (with ".0" when there is
// no fraction), else digits, "e" and the exponent (1e16, 2.5e-7); "null"
// when not finite.
std::string json_double(double value);

}  // namespace tessary::layout::json_dump
