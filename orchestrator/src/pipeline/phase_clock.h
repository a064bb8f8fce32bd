// Timing of the pipeline's phases: whole milliseconds, truncated.
#pragma once

#include <chrono>
#include <cstdint>

namespace tessary::pipeline {

using SteadyClock = std::chrono::steady_clock;

// Whole milliseconds of `d`.
inline uint64_t whole_ms(SteadyClock::duration d) {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// Whole milliseconds from `start` to now.
inline uint64_t ms_since(SteadyClock::time_point start) { return whole_ms(SteadyClock::now() - start); }

// Seconds from `start` to now, for the one-decimal lines shown to people.
inline double seconds_since(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

}  // namespace tessary::pipeline
