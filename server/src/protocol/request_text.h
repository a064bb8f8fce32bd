// Text helpers of the request decoder: UTF-8 checks and the renderings that
// decoding errors and attribute filters put into texts. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace quor::protocol {

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 with every ill-formed sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The text between double quotes in debug notation: backslash before '"' and
// '\\', "\t" "\n" "\r" "\0" escapes, and "\u{hex}" for other control and
// invisible format characters. Input must be valid UTF-8.
std::string debug_quoted(std::string_view text);

// A double as error texts show it: the shortest decimal that reads back to
// the same value, never with an exponent, with ".0" added to whole numbers;
// "NaN", "inf" and "-inf" as they are.
std::string float_plain_text(double value);

// A double as the JSON writer gives it: shortest round-trip digits, plain
// notation (keeping ".0" for whole values) when the decimal exponent of the
// first digit lies in -5..15, otherwise exponent notation with a signed
// exponent ("1e+16", "1e-6", "1.5e+20"). Not for NaN or infinities.
std::string float_json_text(double value);

}  // namespace quor::protocol
