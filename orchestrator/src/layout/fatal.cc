/*
 * Ends the process after printing one line to standard error; the index variant only formats its
 * message and delegates.
 */
#include "layout/fatal.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace tessary::layout {

void fatal(std::string_view message) {
  fmt::print(stderr, "{}\n", message);
  std::fflush(stderr);
  std::abort();
}

void index_out_of_range(std::string_view what, size_t index, size_t size) {
  fatal(fmt::format("{}: index {} out of range (size {})", what, index, size));
}

}  // namespace tessary::layout
