// Python 3 literal tokens to values: numbers (integers of any size as
// decimal text, floats, imaginary numbers), string prefixes and the
// decoding of string and bytes literal text (escapes, line ends).
//
// The grammar's tokens are laxer than Python's (trailing underscores, the
// long suffix, leading zeros, any prefix letters), so every function here
// checks the token against Python 3's rules and says what is wrong when it
// breaks them. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "support/digits.h"

namespace tessary::python_parser {

// A syntax error inside a token: what is wrong and the offset from the
// start of the text that was handed in.
struct LiteralError {
  std::string message;
  size_t offset = 0;
};

// The value of a number token.
struct Number {
  enum class Kind { kInteger, kFloat, kImaginary };
  Kind kind = Kind::kInteger;
  std::string decimal;  // kInteger: the decimal digits, no sign, no leading zeros
  double value = 0;     // kFloat: the value; kImaginary: the imaginary part
};

// Reads an integer, float or imaginary token ("0x_FF", "1_000", "1e-3",
// "2j"). The token carries no sign.
common::Result<Number, LiteralError> parse_number(std::string_view token);

// The digits of `digits` (no prefix, no underscores, each a valid digit of
// `base`: 2, 8, 10 or 16) as decimal text without leading zeros.
using support::to_decimal;

// The letters before a string literal's opening quote.
struct StringPrefix {
  bool raw = false;
  bool bytes = false;
  bool format = false;
  bool unicode = false;      // the u or U prefix
  bool kind_marker = false;  // a lower-case u, which a string constant reports as its kind
};

// Reads a prefix ("", "r", "Rb", "f", "u", ...); nothing when Python does
// not accept the combination.
std::optional<StringPrefix> parse_string_prefix(std::string_view letters);

// Appends the value of literal text `text` (the characters between the
// quotes of one literal, or one literal piece of a formatted string) to
// `out`. A string's value is UTF-8 in which an unpaired surrogate keeps its
// three-byte form; a bytes literal's value is its bytes. Every line end
// inside the text (CR LF, lone CR or LF) reads as one line feed, as Python
// reads its source. In formatted-string pieces ("{{" and "}}" read as one
// brace). Fails at the first escape or character that Python rejects.
std::optional<LiteralError> decode_literal(std::string_view text, const StringPrefix& prefix, bool format_piece,
                                           std::string& out);

// The code point a \N{...} escape names: a Unicode character name or name
// alias, letter case ignored. Nothing for an unknown name.
std::optional<uint32_t> code_point_for_name(std::string_view name);

}  // namespace tessary::python_parser
