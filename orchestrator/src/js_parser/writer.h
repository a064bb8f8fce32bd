// The compact JSON text of a TypeScript-ESTree tree, written in one pass.
//
// Every node object begins with "type" and ends with "start" and "end"
// (byte offsets); keys between them follow the node tables. Strings use the
// standard JSON escapes and \u00XX for other control characters; other
// characters are written as their UTF-8 bytes (an unpaired surrogate, kept
// in its three-byte form in decoded string values, as its \u escape).
// Numbers are written as ECMAScript prints them; NaN is null, infinities
// 1e+400 and -1e+400.
#pragma once

#include <string>

#include "js_parser/estree.h"

namespace tessary::js_parser {

// The "#!" line at the start of a file: the text after "#!" up to the line
// end, and the line's span.
struct Hashbang {
  std::string_view value;
  uint32_t start = 0;
  uint32_t end = 0;
};

// The Program node's text: "type", "body", "sourceType", "hashbang" (null
// when `hashbang` is), "start", "end", in that order. `reserve` bytes are
// reserved up front.
std::string write_program(const Tree& tree, NodeRef program, const Hashbang* hashbang, size_t reserve);

// Appends `value` in ECMAScript's Number-to-String form (shortest digits
// that read back to the same double; exponent form from 1e21 up and below
// 1e-6), with the JSON stand-ins for NaN and the infinities.
void append_ecmascript_number(std::string& out, double value);

}  // namespace tessary::js_parser
