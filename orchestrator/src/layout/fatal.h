// Stops the program on a broken invariant of the layout's own data (a leaf
// placed twice, an empty cell handed to a swap, an index outside its
// table). These are programming errors, never input errors: correct callers
// never reach them.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessary::layout {

// Writes the message and a line feed to standard error and aborts.
[[noreturn]] void fatal(std::string_view message);

// fatal("{what}: index {index} out of range (size {size})").
[[noreturn]] void index_out_of_range(std::string_view what, size_t index, size_t size);

inline void check_index(size_t index, size_t size, std::string_view what) {
  if (index >= size) [[unlikely]] {
    index_out_of_range(what, index, size);
  }
}

}  // namespace tessary::layout
