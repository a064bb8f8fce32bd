// Recognises metadata texts that are already in the engine's canonical JSON
// form, so that a read can hand the stored bytes out instead of parsing and
// re-encoding them.
#pragma once

#include <string_view>

namespace quor::graph {

// True only when `text` is a non-empty JSON object that nlohmann::json
// would parse and dump back (compact, keys in ascending byte order) to the
// very same bytes, and its top-level object has no member named
// `absent_key`. False says nothing: the caller then takes the slow path.
//
// The accepted form is deliberately narrow: no whitespace outside strings;
// keys without escapes, strictly ascending in each object; string escapes
// only \" \\ \b \f \n \r \t; integers of at most 18 digits without a
// leading zero and not "-0"; no fractions or exponents. Bytes of 0x80 and
// above pass through: the parser either takes them as they are or rejects
// the text, and a rejected text is handed out as it is stored too.
// Stateless; callable from any thread.
bool dumps_as_itself(std::string_view text, std::string_view absent_key);

}  // namespace quor::graph
