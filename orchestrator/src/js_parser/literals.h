// JavaScript literal tokens to values: numbers (decimal, hexadecimal,
// octal, binary, legacy octal, separators), BigInt digits in decimal, and
// the cooked value of string and template text. Pure functions; any
// thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::js_parser {

// The value of a numeric literal token ("0x_FF" is not valid, "1_000" is).
// Not-a-number when the token has no numeric reading.
double number_value(std::string_view token);

// The decimal digits of a BigInt literal token without its "n" suffix
// ("0x10n" -> "16").
std::string bigint_digits(std::string_view token);

// The cooked value of the text between a string's quotes or of one piece
// of a template: escapes decoded (an unpaired surrogate escape kept in its
// three-byte form), line continuations dropped and, for templates, CR LF
// and lone CR read as LF. Nothing when an escape is malformed (in a
// template that makes the cooked value null).
std::optional<std::string> cook(std::string_view text, bool template_piece);

// A template piece's raw value: CR LF and lone CR read as LF.
std::string template_raw(std::string_view text);

}  // namespace tessary::js_parser
