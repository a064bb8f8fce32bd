// Timing of the pipeline's phases: whole milliseconds, truncated.
#pragma once

#include <chrono>
#include <cstdint>

namespace tessary::pipeline {

using SteadyClock = std::chrono::steady_clock;

// Whole milliseconds from `start` to now.
inline uint64_t ms_since(SteadyClock::time_point start) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count());
}

// Seconds from `start` to now, for the one-decimal lines shown to people.
inline double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

}  // namespace tessary::pipeline
