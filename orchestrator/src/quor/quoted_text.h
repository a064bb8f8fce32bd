// Quoted, escaped rendering of texts inside error messages.
//
// Decode failures and the debug form of client errors show texts between
// double quotes with control characters, quotes and backslashes escaped, so a
// message always stays on one line whatever bytes the peer sent.
#pragma once

#include <string>
#include <string_view>

namespace tessary::quor {

// Returns `text` (valid UTF-8) between double quotes, with \" \\ \t \r \n \0
// escaped and other control characters written as \u{hex}. Pure function.
std::string quoted_text(std::string_view text);

}  // namespace tessary::quor
