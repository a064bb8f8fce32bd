// Unicode white space in UTF-8 text (the characters with the White_Space
// property), for the places where the HTTP side trims or splits at any
// white space rather than ASCII blanks only.
#pragma once

#include <cstddef>
#include <string_view>

namespace quor::http {

// The byte length of the white-space character that starts at text[i], or 0.
size_t unicode_space_at(std::string_view text, size_t i);

// The text without white space at either end.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace quor::http
