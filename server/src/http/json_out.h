// Compact JSON text written by hand for the HTTP side's records.
//
// The graph stream and its siblings write millions of small objects whose
// keys are fixed, so they append text directly instead of building JSON
// values: callers write the keys of every object in ascending byte order
// themselves. Strings are escaped as JSON requires (quotation mark, reverse
// solidus, control characters); other characters are copied, except that
// bytes which are not valid UTF-8 become U+FFFD so that the output is always
// valid JSON. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/u128.h"

namespace quor::http {

// Appends text as a JSON string, quotes included.
void append_json_string(std::string& out, std::string_view text);

// Appends an unsigned or signed integer in decimal.
void append_uint(std::string& out, uint64_t value);
void append_int(std::string& out, int64_t value);

// Appends a 64-bit float as the shortest decimal that reads back exactly,
// with ".0" for whole values, or null when it is not finite.
void append_double(std::string& out, double value);

// A 128-bit id as lowercase hexadecimal without prefix or leading zeros
// ("0" for zero).
std::string u128_hex(common::u128 value);

// A 128-bit id as decimal text.
std::string u128_decimal(common::u128 value);

// The deepest nesting of arrays and objects in a JSON text, brackets inside
// strings not counted; callers refuse texts nested too deep to parse safely
// before handing them to a recursive parser.
size_t json_nesting_depth(std::string_view text);

}  // namespace quor::http
