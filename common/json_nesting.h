// The one bound on how deeply JSON arrays and objects from outside the
// process may nest, and a scan that checks a text against it.
//
// nlohmann::json parses without recursion, but dumping, copying and
// comparing a parsed value recurse once per level, as do the walks that turn
// one into Cypher or Datalog values: a text nested 100,000 levels deep
// overflows the stack. Every JSON text that comes from a client or from disk
// is checked here before it is parsed (bounded_json.h), and the request
// handlers refuse metadata beyond the bound with an error.
#pragma once

#include <cstddef>
#include <string_view>

namespace common {

// Arrays and objects may nest this many levels deep, the outermost counting
// as the first; the next level is refused. The state files' reader applies
// the same bound.
inline constexpr size_t kMaxJsonNesting = 127;

// True when no array or object of `text` lies more than `limit` levels deep.
// Brackets inside strings (escapes honoured) do not count; the text need not
// be valid JSON. One pass, no recursion, no allocation; any thread.
bool json_nesting_within(std::string_view text, size_t limit = kMaxJsonNesting);

}  // namespace common
